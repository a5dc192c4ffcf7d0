// SSH transport: TCP connect, version exchange, algorithm choice, curve25519 and
// Diffie-Hellman key exchange, strict KEX, host-key check and the dispatcher.
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "tpssh/conn.h"
#include "tpssh/keys.h"
#include "tpssh/plat.h"
#include "tpssh/selftest.h"

namespace {

// The exact bytes matter beyond the greeting: send_banner puts CR LF after this text, while
// handle_kex_reply hashes it without them. Changing it in one place but not the other would make
// the host-key signature fail.
const char kVersion[] = "SSH-2.0-tpsshc_1.0";
// Order is preference, so curve25519 comes before the Diffie-Hellman groups. The last two entries
// are markers that announce strict KEX and extension-info support; handle_kexinit refuses them if
// they come out as the choice. A method added here also needs a number there and a branch in
// send_kex_init and handle_kex_reply.
const char kKexList[] =
    "curve25519-sha256,curve25519-sha256@libssh.org,diffie-hellman-group14-sha256,"
    "diffie-hellman-group16-sha512,kex-strict-c-v00@openssh.com,ext-info-c";
const char kHostKeyList[] = "ssh-ed25519,rsa-sha2-512,rsa-sha2-256";
// Each name here needs a matching case in cipher_code and cipher_name; otherwise a negotiated
// cipher would turn into code 0 and be reported as "none".
const char kCipherList[] =
    "chacha20-poly1305@openssh.com,aes128-gcm@openssh.com,aes256-gcm@openssh.com,aes128-ctr,aes256-ctr";
const char kMacList[] = "hmac-sha2-256-etm@openssh.com,hmac-sha2-256";

const char kGroup14[] =
    "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74020BBEA63B139B22514A08798E3404DD"
    "EF9519B3CD3A431B302B0A6DF25F14374FE1356D6D51C245E485B576625E7EC6F44C42E9A637ED6B0BFF5CB6F406B7ED"
    "EE386BFB5A899FA5AE9F24117C4B1FE649286651ECE45B3DC2007CB8A163BF0598DA48361C55D39A69163FA8FD24CF5F"
    "83655D23DCA3AD961C62F356208552BB9ED529077096966D670C354E4ABC9804F1746C08CA18217C32905E462E36CE3B"
    "E39E772C180E86039B2783A2EC07A28FB5C55DF06F4C52C9DE2BCBF6955817183995497CEA956AE515D2261898FA0510"
    "15728E5A8AACAA68FFFFFFFFFFFFFFFF";
const char kGroup16[] =
    "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74020BBEA63B139B22514A08798E3404DD"
    "EF9519B3CD3A431B302B0A6DF25F14374FE1356D6D51C245E485B576625E7EC6F44C42E9A637ED6B0BFF5CB6F406B7ED"
    "EE386BFB5A899FA5AE9F24117C4B1FE649286651ECE45B3DC2007CB8A163BF0598DA48361C55D39A69163FA8FD24CF5F"
    "83655D23DCA3AD961C62F356208552BB9ED529077096966D670C354E4ABC9804F1746C08CA18217C32905E462E36CE3B"
    "E39E772C180E86039B2783A2EC07A28FB5C55DF06F4C52C9DE2BCBF6955817183995497CEA956AE515D2261898FA0510"
    "15728E5A8AAAC42DAD33170D04507A33A85521ABDF1CBA64ECFB850458DBEF0A8AEA71575D060C7DB3970F85A6E1E4C7"
    "ABF5AE8CDB0933D71E8C94E04A25619DCEE3D2261AD2EE6BF12FFA06D98A0864D87602733EC86A64521F2B18177B200C"
    "BBE117577A615D6C770988C0BAD946E208E24FA074E5AB3143DB5BFCE0FD108E4B82D120A92108011A723C12A787E6D7"
    "88719A10BDBA5B2699C327186AF4E23C1A946834B6150BDA2583E9CA2AD44CE8DBBBC2DB04DE8EF92E8EFC141FBECAA6"
    "287C59474E6BC05D99B2964FA090C3A2233BA186515BE7ED1F612970CEE2D7AFB81BDD762170481CD0069127D5B05AA9"
    "93B4EA988D8FDDC186FFB7DC90A6C08F4DF435C934063199FFFFFFFFFFFFFFFF";

// Returns a modulus with static storage that callers must not free. Both groups are parsed
// together on first use, and pthread_once lets connections on several threads make that first call
// at the same moment. Method 3 selects group 16; any other value gives group 14.
const tp_bn* dh_modulus(uint32_t method) {
  static tp_bn g14, g16;
  static pthread_once_t once = PTHREAD_ONCE_INIT;
  pthread_once(&once, [] {
    auto load = [](tp_bn* bn, const char* hex) {
      // Large enough for the bigger group: 1024 hex digits give 512 bytes, and group 14 fills 256
      // of them.
      uint8_t b[512];
      size_t n = std::strlen(hex) / 2;
      for (size_t i = 0; i < n; ++i) {
        // Handles digits and uppercase A to F, so the constants must stay uppercase. For example
        // 'C' gives 12 and '9' gives 9, which makes "C9" the byte 0xC9.
        auto nib = [](char ch) { return ch <= '9' ? ch - '0' : ch - 'A' + 10; };
        b[i] = uint8_t(nib(hex[2 * i]) << 4 | nib(hex[2 * i + 1]));
      }
      tp_bn_from_bytes(bn, b, n);
    };
    load(&g14, kGroup14);
    load(&g16, kGroup16);
  });
  return method == 3 ? &g16 : &g14;
}

// Holds the connection lock and sends error text to this connection's buffer for the lifetime of
// the object. The destructor undoes both, so an early return needs no cleanup; the previous error
// target comes back after the lock is released.
struct Scope {
  tpsshc_conn* c;
  char* prev;
  explicit Scope(tpsshc_conn* conn) : c(conn), prev(tpssh_err_scope(conn->err)) { conn_lock(c); }
  ~Scope() {
    conn_unlock(c);
    tpssh_err_scope(prev);
  }
};

int cipher_code(const char* n) {
  if (!std::strcmp(n, "chacha20-poly1305@openssh.com")) return CIPHER_CHACHAPOLY;
  if (!std::strcmp(n, "aes128-gcm@openssh.com")) return CIPHER_AES128_GCM;
  if (!std::strcmp(n, "aes256-gcm@openssh.com")) return CIPHER_AES256_GCM;
  if (!std::strcmp(n, "aes128-ctr")) return CIPHER_AES128_CTR;
  if (!std::strcmp(n, "aes256-ctr")) return CIPHER_AES256_CTR;
  return 0;
}
const char* cipher_name(uint32_t c) {
  switch (c) {
    case CIPHER_CHACHAPOLY: return "chacha20-poly1305@openssh.com";
    case CIPHER_AES128_GCM: return "aes128-gcm@openssh.com";
    case CIPHER_AES256_GCM: return "aes256-gcm@openssh.com";
    case CIPHER_AES128_CTR: return "aes128-ctr";
    case CIPHER_AES256_CTR: return "aes256-ctr";
    default: return "none";
  }
}
// The CTR modes have no built-in authentication, so these are the ciphers that need a separately
// negotiated MAC. The other three authenticate their own packets.
bool is_ctr(uint32_t c) { return c == CIPHER_AES128_CTR || c == CIPHER_AES256_CTR; }

// Callback for the packet layer that tells the server why we are closing: a DISCONNECT with code,
// text and an empty language tag. Before the server's version line has been read nothing is sent,
// because the peer is not yet known to speak the binary packet protocol.
void on_close(void* user, int code, const char* reason) {
  auto* c = static_cast<tpsshc_conn*>(user);
  if (!c->version_received) return;
  wbuf m;
  wb_init(&m, 0);
  wb_u8(&m, 1);
  wb_u32(&m, uint32_t(code));
  wb_cstr(&m, reason);
  wb_cstr(&m, "");
  if (!m.failed) send_raw_packet(&c->p, m.data, m.len);
  wb_free(&m);
}

int dispatch_cb(void* user, const uint8_t* p, size_t n) { return conn_dispatch(static_cast<tpsshc_conn*>(user), p, n); }

// Wipes the full capacity and not just the current length, since a buffer that once held longer
// contents can still carry old secret bytes past its end. The buffer is left empty and ready for
// reuse.
void wipe_buf(wbuf* b) {
  if (b->data) tp_wipe(b->data, b->cap);
  wb_free(b);
  wb_init(b, 0);
}

// Everything of one connection's protocol state, fresh; settings and remembered
// credentials stay.
void reset_protocol(tpsshc_conn* c) {
  // pkt_init starts the packet state over, so the I/O timeout is carried across by hand and the
  // callbacks are installed again below. Without them, decoded packets would have no route to
  // conn_dispatch.
  uint32_t io = c->io_timeout_ms;
  pkt_free(&c->p);
  pkt_init(&c->p);
  c->p.io_timeout_ms = io;
  c->p.dispatch = dispatch_cb;
  c->p.on_close = on_close;
  c->p.user = c;
  c->connected = 0;
  c->version_received = 0;
  c->lines_before_version = 0;
  c->server_kexinit = c->newkeys_received = c->reply_processed = 0;
  wipe_buf(&c->ic);
  wipe_buf(&c->is);
  wipe_buf(&c->shared_secret);
  wipe_buf(&c->dh_e);
  c->kex_method = 0;
  c->hostkey_alg[0] = 0;
  c->cipher_out = c->cipher_in = c->mac_out = c->mac_in = 0;
  // The session id is fixed by the first key exchange of a connection, so a reconnect must start
  // without one and take it from its own first exchange.
  tp_wipe(c->session_id, sizeof c->session_id);
  c->session_id_len = 0;
  tp_wipe(c->hash, sizeof c->hash);
  c->hash_len = 0;
  tp_wipe(c->x_priv, sizeof c->x_priv);
  tp_wipe(&c->dh_x, sizeof c->dh_x);
  c->negotiated[0] = 0;
  c->fingerprint[0] = 0;
  c->server_version[0] = 0;
  conn_reset_session(c);
}

// Builds our KEXINIT: a random cookie, ten name lists, the flag for a guessed first packet (0) and
// a reserved word. Ciphers, MACs and compression appear twice, once for each direction, and the
// two language lists are empty.
void send_kexinit(tpsshc_conn* c) {
  wbuf m;
  wb_init(&m, 0);
  uint8_t cookie[16];
  tp_random(cookie, sizeof cookie);
  wb_u8(&m, 20);
  wb_put(&m, cookie, 16);
  wb_cstr(&m, kKexList);
  wb_cstr(&m, kHostKeyList);
  wb_cstr(&m, kCipherList);
  wb_cstr(&m, kCipherList);
  wb_cstr(&m, kMacList);
  wb_cstr(&m, kMacList);
  wb_cstr(&m, "none");
  wb_cstr(&m, "none");
  wb_cstr(&m, "");
  wb_cstr(&m, "");
  wb_u8(&m, 0);
  wb_u32(&m, 0);
  // The unframed payload is kept because handle_kex_reply hashes it. It must be byte for byte what
  // was sent, so rebuilding it later with a new cookie would break the signature check.
  wb_reset(&c->ic);
  wb_put(&c->ic, m.data, m.len);
  c->p.kexinit_sent = 1;
  send_raw_packet(&c->p, m.data, m.len);
  wb_free(&m);
}

// Sends message 30 with our public value for the chosen method. The private half stays in the
// connection until handle_kex_reply combines it with the server's value, so this must run after
// kex_method is set and before the reply arrives.
void send_kex_init(tpsshc_conn* c) {
  wbuf m;
  wb_init(&m, 0);
  wb_u8(&m, 30);
  if (c->kex_method == 1) {
    tp_random(c->x_priv, 32);
    tp_x25519_public_key(c->x_pub, c->x_priv);
    wb_str(&m, c->x_pub, 32);
  } else {
    // The private exponent has 32 random bytes for group 14 and 64 for group 16, far shorter than
    // the modulus, which keeps the modular exponentiation cheap.
    size_t xl = c->kex_method == 3 ? 64 : 32;
    uint8_t x[64];
    tp_random(x, xl);
    // The bytes are read with the most significant first, so setting a bit in x[0] keeps the top
    // byte from being zero. The exponent therefore has its full byte length and cannot be zero.
    x[0] |= 1;
    tp_bn two, e;
    tp_bn_set_u32(&two, 2);
    tp_bn_from_bytes(&c->dh_x, x, xl);
    tp_wipe(x, sizeof x);
    const tp_bn* mod = dh_modulus(c->kex_method);
    if (tp_bn_modexp(&e, &two, &c->dh_x, mod) != 0) {
      wb_free(&m);
      conn_close(c, 3, "DH modexp failed");
      return;
    }
    size_t el = tp_bn_bytes(mod);
    uint8_t eb[512];
    tp_bn_to_bytes(&e, eb, el);
    // The public value is encoded twice: once into the outgoing message and once into a buffer
    // that lives on, because the exchange hash needs the same mpint when the reply comes.
    wb_reset(&c->dh_e);
    wb_mpint(&c->dh_e, eb, el);
    wb_mpint(&m, eb, el);
    if (c->dh_e.failed) {
      wb_free(&m);
      conn_close(c, 2, "oom");
      return;
    }
  }
  if (m.failed) {
    wb_free(&m);
    conn_close(c, 2, "oom");
    return;
  }
  send_raw_packet(&c->p, m.data, m.len);
  wb_free(&m);
}

// Closes the connection and returns -1, so that a handler can reject a message in a single return
// statement.
int fail(tpsshc_conn* c, int code, const char* why) {
  conn_close(c, code, why);
  return -1;
}

// The server's DISCONNECT: closed, nothing sent back.
int peer_gone(tpsshc_conn* c) {
  // A close that was already recorded keeps its own reason; the server's farewell does not
  // overwrite it.
  if (!c->p.closed) {
    std::snprintf(c->p.close_reason, sizeof c->p.close_reason, "server disconnected");
    c->p.closed = 1;
  }
  return -1;
}

// Settles the algorithms from the server's KEXINIT and then starts our half of the exchange. The
// whole message is parsed before any state changes, and every category must have a common choice
// before send_kex_init runs. Returns -1 once the connection is closed.
int handle_kexinit(tpsshc_conn* c, const uint8_t* p, size_t n) {
  rbuf r;
  rb_init(&r, p, n);
  rb_u8(&r);
  rb_raw(&r, 16);
  const uint8_t* lists[10];
  size_t lens[10];
  for (int i = 0; i < 10; ++i) {
    lists[i] = rb_str(&r, &lens[i]);
    // The limit of 4096 bytes is what lets each list fit, with its terminator, in the 4097-byte
    // rows below.
    if (!lists[i] || lens[i] > 4096) return fail(c, 2, "bad KEXINIT");
  }
  rb_u8(&r);
  rb_u32(&r);
  if (r.failed) return fail(c, 2, "bad KEXINIT");
  if (c->server_kexinit) return fail(c, 2, "duplicate KEXINIT");
  // When the server starts a rekey, our own KEXINIT has not gone out yet and must be sent now,
  // since both payloads enter the hash. On the first exchange version_phase has normally sent it
  // already.
  if (!c->p.kexinit_sent) send_kexinit(c);
  // nl_pick wants terminated server lists.
  char sl[10][4097];
  for (int i = 0; i < 10; ++i) {
    std::memcpy(sl[i], lists[i], lens[i]);
    sl[i][lens[i]] = 0;
  }
  // The server's strict marker counts in the first exchange alone, and the result then holds for
  // the whole connection. A later KEXINIT can neither switch strict mode on nor off.
  if (c->p.exchanges == 0) c->p.strict = uint32_t(nl_contains(sl[0], lens[0], "kex-strict-s-v00@openssh.com"));
  wb_reset(&c->is);
  wb_put(&c->is, p, n);
  if (c->is.failed) return fail(c, 2, "oom");
  c->server_kexinit = 1;
  char kex[128], hk[32], co[64], ci[64], mo[64], mi[64], comp[16];
  // Only real methods: the markers in our list are never a choice.
  if (nl_pick(kKexList, std::strlen(kKexList), sl[0], kex, sizeof kex) != 0 || !std::strncmp(kex, "kex-strict", 10) ||
      !std::strcmp(kex, "ext-info-c"))
    return fail(c, 3, "no common kex algorithm");
  // Numbers the method for the rest of the exchange: 1 is curve25519 under either of its names, 2
  // is group 14 and 3 is group 16. Methods 1 and 2 hash with SHA-256, method 3 with SHA-512.
  c->kex_method = !std::strncmp(kex, "curve25519", 10) ? 1 : !std::strcmp(kex, "diffie-hellman-group14-sha256") ? 2 : 3;
  if (nl_pick(kHostKeyList, std::strlen(kHostKeyList), sl[1], hk, sizeof hk) != 0)
    return fail(c, 1, "no common host key algorithm");
  std::snprintf(c->hostkey_alg, sizeof c->hostkey_alg, "%s", hk);
  if (nl_pick(kCipherList, std::strlen(kCipherList), sl[2], co, sizeof co) != 0 ||
      nl_pick(kCipherList, std::strlen(kCipherList), sl[3], ci, sizeof ci) != 0)
    return fail(c, 3, "no common cipher");
  c->cipher_out = uint32_t(cipher_code(co));
  c->cipher_in = uint32_t(cipher_code(ci));
  // Zero means no separate MAC, and derive then skips the MAC key. Each direction is decided on
  // its own, so the server's MAC lists matter just for a direction that chose a CTR cipher.
  c->mac_out = c->mac_in = 0;
  if (is_ctr(c->cipher_out)) {
    if (nl_pick(kMacList, std::strlen(kMacList), sl[4], mo, sizeof mo) != 0) return fail(c, 3, "no common MAC");
    c->mac_out = !std::strcmp(mo, "hmac-sha2-256") ? MAC_HMAC_SHA256 : MAC_HMAC_SHA256_ETM;
  }
  if (is_ctr(c->cipher_in)) {
    if (nl_pick(kMacList, std::strlen(kMacList), sl[5], mi, sizeof mi) != 0) return fail(c, 3, "no common MAC");
    c->mac_in = !std::strcmp(mi, "hmac-sha2-256") ? MAC_HMAC_SHA256 : MAC_HMAC_SHA256_ETM;
  }
  if (nl_pick("none", 4, sl[6], comp, sizeof comp) != 0 || nl_pick("none", 4, sl[7], comp, sizeof comp) != 0)
    return fail(c, 3, "no common compression (only none)");
  send_kex_init(c);
  return c->p.closed ? -1 : 0;
}

// Key material for one letter (RFC 4253 7.2), extended to `need` bytes.
void derive_one(tpsshc_conn* c, char letter, uint8_t* out, size_t need) {
  const int sel = c->kex_method == 3 ? 1 : 0;
  const size_t hl = tp_hash_len(sel);
  // Whole digests are written here before the copy, so this must hold `need` rounded up to the
  // digest length. The largest request today is 64 bytes.
  uint8_t mat[192];
  size_t have = 0;
  tp_hash_ctx h;
  tp_hash_init(&h, sel);
  tp_hash_update(&h, c->shared_secret.data, c->shared_secret.len);
  tp_hash_update(&h, c->hash, size_t(c->hash_len));
  tp_hash_update(&h, &letter, 1);
  tp_hash_update(&h, c->session_id, size_t(c->session_id_len));
  tp_hash_final(&h, mat);
  have = hl;
  while (have < need) {
    tp_hash_init(&h, sel);
    tp_hash_update(&h, c->shared_secret.data, c->shared_secret.len);
    tp_hash_update(&h, c->hash, size_t(c->hash_len));
    tp_hash_update(&h, mat, have);
    tp_hash_final(&h, mat + have);
    have += hl;
  }
  std::memcpy(out, mat, need);
  tp_wipe(mat, sizeof mat);
}

// Prepares both directions without activating them. Letters A, C and E are the client-to-server
// IV, cipher key and MAC key; B, D and F are the same for server-to-client. The results wait in
// next_out and next_in until the matching NEWKEYS, and the shared local buffers are wiped at the
// end.
void derive(tpsshc_conn* c) {
  uint8_t iv[16], key[64], mk[32];
  derive_one(c, 'A', iv, 16);
  derive_one(c, 'C', key, 64);
  if (c->mac_out) derive_one(c, 'E', mk, 32);
  setup_dir(&c->p.next_out, int(c->cipher_out), int(c->mac_out), iv, key, c->mac_out ? mk : nullptr);
  derive_one(c, 'B', iv, 16);
  derive_one(c, 'D', key, 64);
  if (c->mac_in) derive_one(c, 'F', mk, 32);
  setup_dir(&c->p.next_in, int(c->cipher_in), int(c->mac_in), iv, key, c->mac_in ? mk : nullptr);
  tp_wipe(iv, sizeof iv);
  tp_wipe(key, sizeof key);
  tp_wipe(mk, sizeof mk);
}

// Hashes an SSH string: a 4-byte big-endian length, then the bytes. The length keeps neighbouring
// fields apart; our 18-byte version text is preceded by 00 00 00 12.
void hash_str(tp_hash_ctx* h, const void* p, size_t n) {
  uint8_t l[4] = {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)};
  tp_hash_update(h, l, 4);
  tp_hash_update(h, p, n);
}

// Finishes the exchange: computes the shared secret, builds the exchange hash, checks the server's
// signature over it and then switches the outgoing direction to new keys. It accepts one reply per
// exchange, and only after the server's KEXINIT. Incoming traffic stays on the old keys until
// handle_newkeys.
int handle_kex_reply(tpsshc_conn* c, const uint8_t* p, size_t n) {
  if (!c->server_kexinit || c->reply_processed) return fail(c, 2, "unexpected KEX_REPLY");
  rbuf r;
  rb_init(&r, p, n);
  rb_u8(&r);
  size_t kl = 0, fl = 0, sgl = 0;
  const uint8_t* ks = rb_str(&r, &kl);
  const uint8_t* f = rb_str(&r, &fl);
  const uint8_t* sig = rb_str(&r, &sgl);
  if (!ks || !f || !sig) return fail(c, 2, "bad KEX_REPLY");
  wb_reset(&c->shared_secret);
  wbuf fm;  // f as an mpint, for the hash
  wb_init(&fm, 0);
  if (c->kex_method == 1) {
    if (fl != 32) return fail(c, 3, "bad server curve25519 public key");
    uint8_t x[32];
    // A failure here means the result was all zero, as a low-order server point would produce;
    // such a secret does not depend on our private key, so the exchange stops.
    if (tp_x25519(x, c->x_priv, f) != 0) {
      tp_wipe(x, sizeof x);
      return fail(c, 3, "curve25519 shared secret is zero");
    }
    wb_mpint(&c->shared_secret, x, 32);
    tp_wipe(x, sizeof x);
  } else {
    const tp_bn* mod = dh_modulus(c->kex_method);
    // f arrives as an mpint: no sign bit, leading zeros dropped.
    rbuf fr;
    // rb_str has already removed the length prefix, but rb_mpint reads a complete mpint. The
    // prefix is put back in a temporary buffer so that the same bytes can be parsed again as a
    // number.
    uint8_t l4[4] = {uint8_t(fl >> 24), uint8_t(fl >> 16), uint8_t(fl >> 8), uint8_t(fl)};
    wbuf tmp;
    wb_init(&tmp, 0);
    wb_put(&tmp, l4, 4);
    wb_put(&tmp, f, fl);
    rb_init(&fr, tmp.data, tmp.len);
    size_t vl = 0;
    const uint8_t* v = rb_mpint(&fr, &vl);
    tp_bn fb, k;
    // The order of these tests matters: the length is checked before conversion, and the value is
    // compared after it. What passes lies between 1 and the modulus minus 1.
    bool bad = !v || vl > TP_BN_MAX_BYTES || tp_bn_from_bytes(&fb, v, vl) != 0 || tp_bn_is_zero(&fb) ||
               tp_bn_cmp(&fb, mod) >= 0;
    if (!bad) wb_mpint(&fm, v, vl);
    wb_free(&tmp);
    if (bad) {
      wb_free(&fm);
      return fail(c, 3, "bad DH f");
    }
    if (tp_bn_modexp(&k, &fb, &c->dh_x, mod) != 0) {
      wb_free(&fm);
      return fail(c, 3, "DH modexp failed");
    }
    size_t ml = tp_bn_bytes(mod);
    uint8_t kb[512];
    tp_bn_to_bytes(&k, kb, ml);
    wb_mpint(&c->shared_secret, kb, ml);
    tp_wipe(kb, sizeof kb);
    tp_wipe(&k, sizeof k);
    tp_wipe(&c->dh_x, sizeof c->dh_x);
  }
  if (c->shared_secret.failed || fm.failed) {
    wb_free(&fm);
    return fail(c, 2, "oom");
  }
  const int sel = c->kex_method == 3 ? 1 : 0;
  tp_hash_ctx h;
  tp_hash_init(&h, sel);
  // The order is fixed by the protocol: client version, server version, client KEXINIT, server
  // KEXINIT, host key, client public value, server public value, shared secret. The server signed
  // the same sequence, so moving or omitting one field makes every signature fail.
  hash_str(&h, kVersion, std::strlen(kVersion));
  hash_str(&h, c->server_version, std::strlen(c->server_version));
  hash_str(&h, c->ic.data, c->ic.len);
  hash_str(&h, c->is.data, c->is.len);
  hash_str(&h, ks, kl);
  // Curve25519 public values enter the hash as plain 32-byte strings, while Diffie-Hellman values
  // enter as mpints that already carry their length.
  if (c->kex_method == 1) {
    hash_str(&h, c->x_pub, 32);
    hash_str(&h, f, 32);
  } else {
    tp_hash_update(&h, c->dh_e.data, c->dh_e.len);
    tp_hash_update(&h, fm.data, fm.len);
  }
  wb_free(&fm);
  tp_hash_update(&h, c->shared_secret.data, c->shared_secret.len);
  tp_hash_final(&h, c->hash);
  c->hash_len = tp_hash_len(sel);
  tp_wipe(c->x_priv, sizeof c->x_priv);
  // The key's own type first; then the negotiated name (rsa-sha2-* over an ssh-rsa key).
  rbuf kr;
  rb_init(&kr, ks, kl);
  char ktype[32];
  bool own = rb_cstr(&kr, ktype, sizeof ktype) == 0 &&
             key_verify(ks, kl, ktype, sig, sgl, c->hash, size_t(c->hash_len)) == 0;
  if (!own && key_verify(ks, kl, c->hostkey_alg, sig, sgl, c->hash, size_t(c->hash_len)) != 0)
    return fail(c, 1, "host key signature invalid");
  if (own) std::snprintf(c->hostkey_alg, sizeof c->hostkey_alg, "%s", ktype);
  key_fingerprint(ks, kl, c->fingerprint, sizeof c->fingerprint);
  // The first exchange hash becomes the session id and stays the same through later rekeys,
  // although each rekey computes a new hash. Key derivation uses both values.
  if (c->p.exchanges == 0) {
    std::memcpy(c->session_id, c->hash, size_t(c->hash_len));
    c->session_id_len = c->hash_len;
  }
  c->reply_processed = 1;
  // NEWKEYS must still leave under the old keys, so it is sent before the switch. The new keys are
  // derived next, then the outgoing side changes over, and packets held back during the exchange
  // are flushed last so that they travel under the new keys.
  const uint8_t nk = 21;
  send_raw_packet(&c->p, &nk, 1);
  c->p.newkeys_sent = 1;
  derive(c);
  pkt_switch_out(&c->p);
  // Strict mode restarts numbering after each NEWKEYS. The reset comes after NEWKEYS is sent and
  // before the flush, so the first packet under the new keys has number 0.
  if (c->p.strict) c->p.seq_out = 0;
  flush_held(&c->p);
  return c->p.closed ? -1 : 0;
}

// Completes the exchange when the server's NEWKEYS arrives. Ours must have gone out first, because
// handle_kex_reply derives the incoming keys in the same step. Raising the exchange count is what
// ends the handshake loop in tpsshc_connect, and clearing the flags allows the next rekey.
int handle_newkeys(tpsshc_conn* c) {
  if (!c->p.newkeys_sent || c->newkeys_received) return fail(c, 2, "unexpected NEWKEYS");
  pkt_switch_in(&c->p);
  if (c->p.strict) c->p.seq_in = 0;
  c->p.exchanges++;
  c->p.kexinit_sent = c->p.newkeys_sent = 0;
  c->server_kexinit = c->reply_processed = c->newkeys_received = 0;
  c->p.bytes_since_kex = 0;
  const char* kex = c->kex_method == 1 ? "curve25519-sha256"
                    : c->kex_method == 2 ? "diffie-hellman-group14-sha256"
                                         : "diffie-hellman-group16-sha512";
  std::snprintf(c->negotiated, sizeof c->negotiated, "kex=%s,hostkey=%s,c2s=%s,s2c=%s", kex, c->hostkey_alg,
                cipher_name(c->cipher_out), cipher_name(c->cipher_in));
  return 0;
}

// Reads lines until the server's version appears and skips other text before it. Returns 0 both
// when more input is needed and when the version is complete, so callers must look at
// version_received. Bytes after the version line stay in the input buffer for the packet parser.
int version_phase(tpsshc_conn* c) {
  while (!c->version_received && !c->p.closed) {
    wbuf& in = c->p.input;
    const uint8_t* lf = in.len ? static_cast<const uint8_t*>(std::memchr(in.data, '\n', in.len)) : nullptr;
    if (!lf) {
      if (in.len < 256) return 0;
      return fail(c, 2, "version line too long");
    }
    size_t pos = size_t(lf - in.data);
    if (pos >= 256) return fail(c, 2, "version line too long");
    size_t n = pos;
    if (n >= 4 && std::memcmp(in.data, "SSH-", 4) == 0) {
      // The CR is dropped because the version is hashed without its line ending. For
      // "SSH-2.0-X\r\n" the LF is at 10, the stored text has 9 bytes, and 11 bytes are consumed.
      if (n && in.data[n - 1] == '\r') --n;
      // A zero byte is refused because the version is later measured with strlen; the hash would
      // then cover less than the server sent. "SSH-1.99-" also fails here, as the prefix must
      // match exactly.
      if (n < 8 || std::memcmp(in.data, "SSH-2.0-", 8) != 0 || std::memchr(in.data, 0, n))
        return fail(c, 8, "only SSH-2.0 is supported");
      std::memcpy(c->server_version, in.data, n);
      c->server_version[n] = 0;
      wb_consume(&in, pos + 1);
      c->version_received = 1;
      if (!c->p.kexinit_sent) send_kexinit(c);
      break;
    }
    wb_consume(&in, pos + 1);
    // Up to 32 other lines are tolerated; the 33rd closes the connection.
    if (++c->lines_before_version >= 33) return fail(c, 2, "too many lines before version");
  }
  return c->p.closed ? -1 : 0;
}

// Waits up to 50 ms and makes at most one read. Returns 1 when bytes were added, 0 when nothing
// came, -1 when the socket is unusable or the peer has gone, and -2 when we closed because the
// input buffer could not grow.
int sock_read_some(tpsshc_conn* c) {
  if (c->p.sock < 0) return -1;
  int ev = plat_poll1(c->p.sock, 1, 50);
  if (ev < 0) return -1;
  if (ev == 0) return 0;
  size_t step = c->recv_step ? c->recv_step : 8192;
  wbuf& in = c->p.input;
  if (wb_reserve(&in, step) != 0) {
    in.failed = 0;
    conn_close(c, 2, "input buffer overflow");
    return -2;
  }
  long got = long(recv(c->p.sock, in.data + in.len, step, 0));
  if (got < 0 && plat_would_block()) return 0;
  if (got <= 0) {
    // The peer is gone: later operations report it without touching the socket.
    if (!c->p.closed) {
      std::snprintf(c->p.close_reason, sizeof c->p.close_reason, "connection closed by peer");
      c->p.closed = 1;
    }
    return -1;
  }
  in.len += size_t(got);
  return 1;
}

void close_socket(tpsshc_conn* c) {
  plat_sock_close(c->p.sock);
  c->p.sock = -1;
}

// Sends the version line on a non-blocking socket, so a partial write is continued from `off`.
// Each wait is capped at 100 ms, which makes the loop look at the deadline again even if the
// socket stays unwritable.
int send_banner(tpsshc_conn* c, uint64_t deadline) {
  char line[64];
  int n = std::snprintf(line, sizeof line, "%s\r\n", kVersion);
  int off = 0;
  while (off < n) {
    int left = int(deadline - plat_now_ms());
    if (plat_now_ms() >= deadline) return -1;
    int ev = plat_poll1(c->p.sock, 2, left < 100 ? left : 100);
    if (ev < 0) return -1;
    if (!(ev & 2)) continue;
    long s = plat_send(c->p.sock, line + off, size_t(n - off));
    if (s < 0 && plat_would_block()) continue;
    if (s <= 0) return -1;
    off += int(s);
  }
  return 0;
}

}  // namespace

extern "C" {

// The mutex has to be recursive: tpsshc_connect and tpsshc_test_skip_kex call tpsshc_disconnect
// while holding it, and that function takes it again.
void conn_lock(tpsshc_conn* c) { pthread_mutex_lock(&c->lock); }
void conn_unlock(tpsshc_conn* c) { pthread_mutex_unlock(&c->lock); }

// The one place where callers' failed buffers are caught: a message that ran out of memory while
// being built closes the connection instead of going out truncated.
void conn_send(tpsshc_conn* c, const wbuf* m) {
  if (m->failed) {
    conn_close(c, 2, "oom");
    return;
  }
  send_raw_packet(&c->p, m->data, m->len);
}

void conn_close(tpsshc_conn* c, int code, const char* reason) { pkt_fail(&c->p, code, reason); }

// Routes buffered input by phase. Until the version line is complete the bytes are text; from then
// on, including in the same call, the remainder goes to the packet parser.
int conn_feed_all(tpsshc_conn* c) {
  if (!c->version_received && version_phase(c) != 0) return -1;
  if (!c->version_received) return 0;
  return conn_feed(&c->p);
}

// One round of reading and processing. The result tells the caller whose fault an end was: -1 for
// a lost socket, -2 for a protocol failure whose text is in close_reason, and 0 to carry on, even
// if nothing arrived.
int conn_step(tpsshc_conn* c) {
  int r = sock_read_some(c);
  if (r == -2) return -2;
  if (r < 0) return -1;
  if (r > 0 && conn_feed_all(c) != 0) return -2;
  return 0;
}

// Decides by message number and exchange state what may be handled now. Transport numbers here are
// 20, 21 and 30 to 49. User authentication and channel messages are reached only after the first
// exchange is complete and while no rekey is running.
int conn_dispatch(tpsshc_conn* c, const uint8_t* p, size_t n) {
  if (n == 0) return fail(c, 2, "empty packet");
  const uint8_t m = p[0];
  const bool transport = m == 20 || m == 21 || (m >= 30 && m <= 49);
  if (c->p.exchanges == 0) {
    // The strict flag is set by the server's first KEXINIT, so this applies from the message after
    // it. Even an IGNORE (2) then ends the connection, since stray packets would shift the
    // sequence numbers before encryption starts.
    if (c->p.strict && !transport) return fail(c, 2, "strict KEX: unexpected message during initial key exchange");
    if (!c->server_kexinit && !transport && !(m >= 1 && m <= 4)) return fail(c, 2, "message before KEXINIT");
  }
  // From the server's KEXINIT until its NEWKEYS, the server may send just transport messages.
  // IGNORE, UNIMPLEMENTED and DEBUG are tolerated here and dropped.
  if (c->server_kexinit) {
    if (m == 1) return peer_gone(c);
    if (m >= 2 && m <= 4) return 0;
    if (!transport) return fail(c, 2, "non-transport message during key exchange");
  }
  switch (m) {
    case 1:
      return peer_gone(c);
    case 2:
    case 3:
    case 4:
    case 7:
      return 0;
    case 20:
      return handle_kexinit(c, p, n);
    case 21:
      return handle_newkeys(c);
    case 31:
      return handle_kex_reply(c, p, n);
    default:
      break;
  }
  if (m >= 30 && m <= 49) return fail(c, 2, "unexpected KEX message");
  if (c->p.exchanges == 0) return fail(c, 2, "message before key exchange");
  if (m == 6) return handle_service_accept(c, p, n);
  if (m >= 50 && m <= 79) return handle_userauth_reply(c, p, n);
  if (m >= 80) return handle_connection_msg(c, p, n);
  // Numbers without a handler are answered with UNIMPLEMENTED, which names the rejected packet by
  // its sequence number. The counter already points at the next packet, hence the minus one.
  wbuf u;
  wb_init(&u, 0);
  wb_u8(&u, 3);
  wb_u32(&u, c->p.seq_in - 1);
  conn_send(c, &u);
  wb_free(&u);
  return c->p.closed ? -1 : 0;
}

// Returns a closed, unconnected object, or null when memory runs out. The buffers and packet state
// are initialised before reset_protocol because that function frees them first. The caller
// releases the object with tpsshc_free.
tpsshc_conn* tpsshc_new(void) {
  plat_net_init();
  auto* c = static_cast<tpsshc_conn*>(std::calloc(1, sizeof(tpsshc_conn)));
  if (!c) return nullptr;
  plat_mutex_init_shared(&c->lock);
  wb_init(&c->ic, 0);
  wb_init(&c->is, 0);
  wb_init(&c->shared_secret, 0);
  wb_init(&c->dh_e, 0);
  wb_init(&c->cmd_out, 0);
  wb_init(&c->cmd_err, 0);
  for (auto& ch : c->ch) wb_init(&ch.data, 0);
  pkt_init(&c->p);
  c->connect_timeout_ms = 20000;
  c->io_timeout_ms = 30000;
  c->rekey_interval_s = 3600;
  c->rekey_limit = 1073741824ull;
  c->recv_step = 65536;
  reset_protocol(c);
  c->p.closed = 1;
  return c;
}

// Accepts null. The disconnect comes first because it needs the lock and a working packet layer;
// the mutex is destroyed after the last use, and the whole object is wiped before its memory is
// returned. No other thread may still be using it.
void tpsshc_free(tpsshc_conn* c) {
  if (!c) return;
  tpsshc_disconnect(c);
  pkt_free(&c->p);
  wipe_buf(&c->ic);
  wipe_buf(&c->is);
  wipe_buf(&c->shared_secret);
  wipe_buf(&c->dh_e);
  wb_free(&c->ic);
  wb_free(&c->is);
  wb_free(&c->shared_secret);
  wb_free(&c->dh_e);
  conn_reset_session(c);
  wb_free(&c->cmd_out);
  wb_free(&c->cmd_err);
  for (auto& ch : c->ch) wb_free(&ch.data);
  if (c->key_text) {
    tp_wipe(c->key_text, std::strlen(c->key_text));
    std::free(c->key_text);
  }
  pthread_mutex_destroy(&c->lock);
  tp_wipe(c, sizeof *c);
  std::free(c);
}

// Returns 0 when connected, -1 for bad arguments or an unresolved host, -2 if already connected,
// -3 for network or handshake failures, -4 for a host key that differs from the pin, and -10 when
// the TCP connect times out. A null or empty pin accepts whichever key the server proves it holds.
int tpsshc_connect(tpsshc_conn* c, const char* host, int port, const char* pin, int timeout_ms) {
  if (!c) return -1;
  char* prev = tpssh_err_scope(c->err);
  struct Restore {
    char* p;
    ~Restore() { tpssh_err_scope(p); }
  } restore{prev};
  if (!host || !*host) {
    set_err("connect: empty host");
    return -1;
  }
  if (port < 1 || port > 65535) {
    set_err("connect: port %d out of range 1..65535", port);
    return -1;
  }
  if (std::strlen(host) >= 256) {
    set_err("connect: host too long");
    return -1;
  }
  if (pin && *pin && (std::strncmp(pin, "SHA256:", 7) != 0 || std::strlen(pin) >= 65)) {
    set_err("connect: pin must be \"SHA256:...\" (got %.12s)", pin);
    return -1;
  }
  conn_lock(c);
  if (timeout_ms <= 0) timeout_ms = int(c->connect_timeout_ms);
  if (c->connected && !c->p.closed) {
    conn_unlock(c);
    set_err("connect: already connected");
    return -2;
  }
  tpsshc_disconnect(c);
  reset_protocol(c);
  // Cleared last, because the disconnect above leaves the state marked closed and version_phase
  // does no work while it is.
  c->p.closed = 0;
  conn_unlock(c);
  // One deadline for the whole connect: TCP, banner and the first key exchange.
  const uint64_t deadline = plat_now_ms() + uint32_t(timeout_ms);

  char ports[8];
  std::snprintf(ports, sizeof ports, "%d", port);
  struct addrinfo hints = {}, *ai = nullptr;
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  if (getaddrinfo(host, ports, &hints, &ai) != 0 || !ai) {
    set_err("connect: cannot resolve %s", host);
    c->p.closed = 1;
    return -1;
  }
  int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
  if (fd < 0) {
    freeaddrinfo(ai);
    set_err("connect: socket() failed");
    c->p.closed = 1;
    return -3;
  }
  plat_sock_nonblock(fd);
  // Requests are small and answered at once: do not let Nagle hold them for an ACK.
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
  freeaddrinfo(ai);
  // On a non-blocking socket EINPROGRESS is the usual answer, and after EINTR the attempt also
  // goes on in the background. Both are followed by the wait for writability below.
  if (rc != 0 && errno != EINPROGRESS && errno != EINTR) {
    plat_sock_close(fd);
    set_err("connect: refused");
    c->p.closed = 1;
    return -3;
  }
  if (rc != 0) {
    for (;;) {
      uint64_t now = plat_now_ms();
      if (now >= deadline) {
        plat_sock_close(fd);
        set_err("connect: timed out");
        c->p.closed = 1;
        return -10;
      }
      int left = int(deadline - now);
      int ev = plat_poll1(fd, 2, left < 100 ? left : 100);
      if (ev < 0) {
        plat_sock_close(fd);
        set_err("connect: poll failed");
        c->p.closed = 1;
        return -3;
      }
      if (ev) break;
    }
    // Becoming writable says only that the attempt has ended, not how. SO_ERROR gives the outcome,
    // for example a refused connection.
    int soerr = 0;
    socklen_t sl = sizeof soerr;
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &sl);
    if (soerr != 0) {
      plat_sock_close(fd);
      set_err("connect: %s", std::strerror(soerr));
      c->p.closed = 1;
      return -3;
    }
  }
  conn_lock(c);
  c->p.sock = fd;
  std::snprintf(c->host, sizeof c->host, "%s", host);
  c->port = port;
  std::snprintf(c->pin, sizeof c->pin, "%s", pin ? pin : "");
  conn_unlock(c);
  c->p.deadline_ms = deadline;
  if (send_banner(c, deadline) != 0) {
    c->p.deadline_ms = 0;
    close_socket(c);
    c->p.closed = 1;
    set_err("connect: failed to send banner");
    return -3;
  }
  const char* why = nullptr;
  while (c->p.exchanges == 0) {
    if (c->p.closed) {
      why = c->p.close_reason[0] ? c->p.close_reason : "protocol error";
      break;
    }
    if (plat_now_ms() >= deadline) {
      why = "timed out";
      break;
    }
    int r = conn_step(c);
    if (r == -1) {
      why = "connection closed by peer";
      break;
    }
    if (r == -2) {
      why = c->p.close_reason[0] ? c->p.close_reason : "protocol error";
      break;
    }
  }
  // The connect deadline must not limit later operations; with 0, conn_deadline falls back to the
  // I/O timeout.
  c->p.deadline_ms = 0;
  if (why) {
    set_err("connect: %s", why);
    // The fingerprint is known once the reply's signature has been checked, which is before
    // NEWKEYS. If the handshake breaks off between the two, a key that differs from the pin is
    // still reported as -4 and not as a general failure.
    int code = (c->pin[0] && c->fingerprint[0] && std::strcmp(c->pin, c->fingerprint) != 0) ? -4 : -3;
    conn_lock(c);
    close_socket(c);
    c->connected = 0;
    c->p.closed = 1;
    conn_unlock(c);
    // A time-out is still reported as a failed handshake.
    return code;
  }
  conn_lock(c);
  // The pin is compared after the signature check has proved that the server holds the key, and
  // before `connected` is set, so a mismatch stops the connection ahead of user authentication.
  if (c->pin[0] && std::strcmp(c->pin, c->fingerprint) != 0) {
    set_err("HOSTKEY_CHANGED: pinned %s but server presented %s", c->pin, c->fingerprint);
    close_socket(c);
    c->connected = 0;
    c->p.closed = 1;
    std::snprintf(c->p.close_reason, sizeof c->p.close_reason, "host key changed");
    conn_unlock(c);
    return -4;
  }
  c->connected = 1;
  c->p.closed = 0;
  conn_unlock(c);
  return 0;
}

// Can be called in any state, and repeatedly. A farewell is sent if the connection is live and has
// a real peer; after that the socket, channels, packet state and key-exchange buffers are
// released. The error text and fingerprint remain readable.
void tpsshc_disconnect(tpsshc_conn* c) {
  if (!c) return;
  conn_lock(c);
  if (c->connected && !c->p.closed && !c->p.loopback) {
    wbuf m;
    wb_init(&m, 0);
    wb_u8(&m, 1);
    wb_u32(&m, 11);
    wb_cstr(&m, "bye");
    wb_cstr(&m, "");
    conn_send(c, &m);
    wb_free(&m);
  }
  c->connected = 0;
  c->p.closed = 1;
  close_socket(c);
  conn_release_channels(c);
  // Keep the close state for later operations while the buffers go.
  char reason[160];
  std::memcpy(reason, c->p.close_reason, sizeof reason);
  uint32_t io = c->p.io_timeout_ms;
  pkt_free(&c->p);
  pkt_init(&c->p);
  c->p.io_timeout_ms = io;
  c->p.dispatch = dispatch_cb;
  c->p.on_close = on_close;
  c->p.user = c;
  c->p.closed = 1;
  std::memcpy(c->p.close_reason, reason, sizeof reason);
  wipe_buf(&c->ic);
  wipe_buf(&c->is);
  wipe_buf(&c->shared_secret);
  wipe_buf(&c->dh_e);
  wipe_buf(&c->cmd_out);
  wipe_buf(&c->cmd_err);
  conn_unlock(c);
}

// Stores an absolute time, so one budget covers all operations that follow until it is changed.
// Zero or a negative value removes the limit.
int tpsshc_set_deadline(tpsshc_conn* c, int timeout_ms) {
  if (!c) return -1;
  conn_lock(c);
  c->p.deadline_ms = timeout_ms > 0 ? plat_now_ms() + uint32_t(timeout_ms) : 0;
  conn_unlock(c);
  return 0;
}

// Picks the earlier of the I/O timeout and the caller's deadline. At time 1000 with a 30000 ms
// timeout, a deadline of 5000 gives 5000, while one of 60000 gives 31000.
uint64_t conn_deadline(const tpsshc_conn* c) {
  uint64_t d = plat_now_ms() + c->io_timeout_ms;
  return c->p.deadline_ms && c->p.deadline_ms < d ? c->p.deadline_ms : d;
}

// Drops the socket without a farewell and, unlike tpsshc_disconnect, leaves buffers and cipher
// state in place. Returns 1 if a cipher or MAC context still exists in the active or prepared
// state of either direction.
int tpsshc_abandon(tpsshc_conn* c) {
  if (!c) return 0;
  conn_lock(c);
  c->connected = 0;
  c->p.closed = 1;
  close_socket(c);
  const dir_state* dirs[] = {&c->p.in, &c->p.out, &c->p.next_in, &c->p.next_out};
  int keys = 0;
  for (const dir_state* d : dirs)
    if (d->gcm.evp || d->ctr.evp || d->hmac.mac) keys = 1;
  conn_unlock(c);
  return keys;
}

// This and the next two return pointers into the connection, not copies. The text can change with
// later calls and is gone after tpsshc_free.
const char* tpsshc_last_error(tpsshc_conn* c) { return c ? c->err : ""; }
const char* tpsshc_host_fingerprint(tpsshc_conn* c) { return c ? c->fingerprint : ""; }
const char* tpsshc_negotiated(tpsshc_conn* c) { return c ? c->negotiated : ""; }

int tpsshc_is_connected(tpsshc_conn* c) {
  if (!c) return 0;
  conn_lock(c);
  int r = c->connected && !c->p.closed;
  conn_unlock(c);
  return r;
}

int tpsshc_version(tpsshc_conn* c, int* major, int* minor, int* patch) {
  if (!major || !minor || !patch) {
    if (c) std::snprintf(c->err, sizeof c->err, "version: bad argument");
    return -1;
  }
  *major = 1;
  *minor = 0;
  *patch = 0;
  return 0;
}
const char* tpsshc_version_string(void) { return "1.0.0"; }
int tpsshc_read_only(void) { return 1; }

int tpsshc_selftest(tpsshc_conn* c) {
  if (!c) return tp_selftest_kats();
  Scope s(c);
  return tp_selftest_kats();
}

// Puts the connection into the state that follows a completed key exchange, without a socket or
// encryption, so that upper layers can run in loopback.
int tpsshc_test_skip_kex(tpsshc_conn* c, int authenticated, const char* user) {
  if (!c) return -1;
  Scope s(c);
  tpsshc_disconnect(c);
  reset_protocol(c);
  c->p.loopback = 1;
  c->p.plain = 1;
  c->version_received = 1;
  std::snprintf(c->server_version, sizeof c->server_version, "SSH-2.0-loopback");
  // A count of 1 is what makes conn_dispatch accept service, authentication and channel messages.
  c->p.exchanges = 1;
  c->service_accepted = 1;
  c->authenticated = authenticated ? 1 : 0;
  std::snprintf(c->user, sizeof c->user, "%s", user ? user : "");
  std::snprintf(c->hostkey_alg, sizeof c->hostkey_alg, "ssh-ed25519");
  std::snprintf(c->negotiated, sizeof c->negotiated, "kex=curve25519-sha256,hostkey=ssh-ed25519,c2s=none,s2c=none");
  c->connected = 1;
  c->p.closed = 0;
  c->p.close_reason[0] = 0;
  return 0;
}

// Installs the same keys in both directions, so that a loopback connection can decrypt its own
// output. The material holds the cipher key from byte 0, the MAC key at 16 to 47 for ciphers 4 and
// 5, and the IV in the last 16 bytes.
int tpsshc_test_set_keys(tpsshc_conn* c, int cipher, int mac, const uint8_t material[64]) {
  if (!c || !material || cipher < 0 || cipher > 5 || mac < 0 || mac > 2) return -1;
  Scope s(c);
  uint8_t key[64];
  uint8_t iv[16];
  std::memcpy(key, material, 64);
  if (cipher == CIPHER_CHACHAPOLY) {  // given as K_1 then K_2; the direction setup wants K_2 first
    std::memcpy(key, material + 32, 32);
    std::memcpy(key + 32, material, 32);
  }
  std::memcpy(iv, material + 48, 16);
  const uint8_t* mk = (cipher == 4 || cipher == 5) && mac ? material + 16 : nullptr;
  setup_dir(&c->p.in, cipher, mac, iv, key, mk);
  setup_dir(&c->p.out, cipher, mac, iv, key, mk);
  c->p.plain = 0;
  tp_wipe(key, sizeof key);
  return 0;
}

}  // extern "C"
