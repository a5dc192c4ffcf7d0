/*
 * Builds the client's NTLM NEGOTIATE and AUTHENTICATE messages, wraps them in SPNEGO tokens, finds
 * and parses the server's CHALLENGE, and checks an AUTHENTICATE message from the server's side. A
 * sign-in runs type 1, wrap, unwrap of the answer, type 2, type 3, wrap; the type 3 step also
 * yields the session key. Builder and verifier take their hashes from the same function, so a
 * change there moves both ends together. The verifier depends on a challenge stored beforehand in
 * a variable shared by the whole process.
 */
#include "tp3c_ntlm.h"

#include "tp3c_crypto.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

const unsigned char kSig[8] = {'N', 'T', 'L', 'M', 'S', 'S', 'P', 0};
const char kWorkstation[] = "TARVELPLAYER";

// Has to be stored before tp3c_ntlm_verify_type3 runs. There is one value for the process, so the
// challenge stored last is the one a check uses.
unsigned char g_server_challenge[8];

uint16_t rd16(const unsigned char *p) { return uint16_t(p[0] | p[1] << 8); }
uint32_t rd32(const unsigned char *p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

void put16(tp3c_buf *b, unsigned v) {
  tp3c_buf_byte(b, int(v & 0xFF));
  tp3c_buf_byte(b, int((v >> 8) & 0xFF));
}
void put32(tp3c_buf *b, uint32_t v) {
  put16(b, v & 0xFFFF);
  put16(b, v >> 16);
}
// Writes an 8-byte field descriptor: the length, the same value again as the maximum length, and
// the offset counted from the start of the message.
void put_fields(tp3c_buf *b, size_t len, size_t off) {
  put16(b, unsigned(len));
  put16(b, unsigned(len));
  put32(b, uint32_t(off));
}

// Bytes that a DER tag and length take in front of x content bytes: 127 gives 2, 128 gives 3, 256
// gives 4. This has to agree with der_tag, or the enclosing lengths come out wrong. Both hold for
// content up to 65535 bytes.
size_t der_hdr(size_t x) { return x < 128 ? 2 : x < 256 ? 3 : 4; }
void der_tag(tp3c_buf *b, int tag, size_t len) {
  tp3c_buf_byte(b, tag);
  if (len < 128) {
    tp3c_buf_byte(b, int(len));
  } else if (len < 256) {
    tp3c_buf_byte(b, 0x81);
    tp3c_buf_byte(b, int(len));
  } else {
    tp3c_buf_byte(b, 0x82);
    tp3c_buf_byte(b, int((len >> 8) & 0xFF));
    tp3c_buf_byte(b, int(len & 0xFF));
  }
}

// Reads a DER length at p (below end): short form or 0x80 | k with k length bytes
// (k up to max_bytes; 0 bytes mean length 0). Returns false when it does not fit.
bool der_len(const unsigned char *p, const unsigned char *end, int max_bytes, size_t *len, size_t *used) {
  if (p >= end) return false;
  if (*p < 0x80) {
    *len = *p;
    *used = 1;
    return true;
  }
  int k = *p & 0x7F;
  // Tested before the loop so that no length byte is read at or past end; p < end holds here, so
  // the subtraction cannot go below zero.
  if (k > max_bytes || end - p - 1 < k) return false;
  size_t v = 0;
  // Big-endian: the bytes 82 01 0A give k = 2 and a length of 266.
  for (int i = 0; i < k; ++i) v = v << 8 | p[1 + i];
  *len = v;
  *used = size_t(k) + 1;
  return true;
}

bool trace_on() { return std::getenv(TP3C_ENV("TRACE")) != nullptr; }

// UTF-16LE of text into out (cap bytes); false when it does not convert or fit.
bool to16(const char *text, unsigned char *out, size_t cap, size_t *n) {
  *n = 0;
  return text && tp3c_utf8_to_utf16le(text, out, cap, n) == 0;
}

}  // namespace

extern "C" {

// Gives a fixed 32 bytes: signature, message type, flags and two empty descriptors, so no domain
// or workstation is named at this stage.
int tp3c_ntlm_build_type1(tp3c_buf *buf) {
  tp3c_buf_put(buf, kSig, 8);
  put32(buf, 1);
  uint32_t flags = 0xA0080401u;
#ifndef TPSMBC_SMB2_ONLY
  // Key exchange has to be asked for here, or the server's CHALLENGE will not offer it.
  if (std::getenv(TP3C_ENV("KEYEXCH"))) flags |= 0x40000010u;
#endif
  put32(buf, flags);
  put_fields(buf, 0, 0);
  put_fields(buf, 0, 0);
  return 0;
}

int tp3c_spnego_wrap_type1(const unsigned char *token, size_t n, tp3c_buf *buf) {
  static const unsigned char kSpnegoOid[8] = {0x06, 0x06, 0x2B, 0x06, 0x01, 0x05, 0x05, 0x02};
  static const unsigned char kMechTypes[16] = {0xA0, 0x0E, 0x30, 0x0C, 0x06, 0x0A, 0x2B, 0x06,
                                               0x01, 0x04, 0x01, 0x82, 0x37, 0x02, 0x02, 0x0A};
  // DER puts each length before its content, so the sizes are worked out from the inside outwards
  // and then written from the outside inwards. For n = 32 they are 34, 36, 52, 54 and 64, which
  // makes a token of 66 bytes.
  size_t octet = n + der_hdr(n);
  size_t a2 = octet + der_hdr(octet);
  size_t seq_c = 16 + a2;
  size_t seq = seq_c + der_hdr(seq_c);
  size_t outer_c = 8 + seq + der_hdr(seq);
  der_tag(buf, 0x60, outer_c);
  tp3c_buf_put(buf, kSpnegoOid, 8);
  der_tag(buf, 0xA0, seq);
  der_tag(buf, 0x30, seq_c);
  tp3c_buf_put(buf, kMechTypes, 16);
  der_tag(buf, 0xA2, octet);
  der_tag(buf, 0x04, n);
  tp3c_buf_put(buf, token, n);
  return 0;
}

int tp3c_spnego_wrap_type3(const unsigned char *token, size_t n, tp3c_buf *buf) {
  // The answer token has fewer layers than the first one, with no object identifier and no
  // mechanism list. For n = 200 the sizes are 203, 206 and 209, as each header takes 3 bytes.
  size_t octet = n + der_hdr(n);
  size_t a2 = octet + der_hdr(octet);
  size_t seq = a2 + der_hdr(a2);
  der_tag(buf, 0xA1, seq);
  der_tag(buf, 0x30, a2);
  der_tag(buf, 0xA2, octet);
  der_tag(buf, 0x04, n);
  tp3c_buf_put(buf, token, n);
  return 0;
}

int tp3c_spnego_unwrap_resp(const unsigned char *data, size_t n, const unsigned char **token,
                            size_t *token_len, int *raw) {
  // The outputs are cleared first, so a caller that gets -1 holds no stale pointer. On success the
  // token points into data and is valid just as long as data is.
  if (token) *token = nullptr;
  if (token_len) *token_len = 0;
  if (raw) *raw = 0;
  if (!data || n < 8 || !token || !token_len || !raw) return -1;
  // An answer may be the bare NTLM message without SPNEGO around it; raw tells the two apart.
  if (!std::memcmp(data, kSig, 8)) {
    *token = data;
    *token_len = n;
    *raw = 1;
    return 0;
  }
  const unsigned char *end = data + n;
  size_t len, used;
  if (data[0] != 0xA1 || !der_len(data + 1, end, 4, &len, &used)) return -1;
  const unsigned char *p = data + 1 + used;
  // der_len has checked that p does not pass end, so the difference is never negative and the
  // unsigned comparison holds.
  if (len > size_t(end - p)) return -1;
  if (p >= end || *p != 0x30 || !der_len(p + 1, end, 4, &len, &used)) return -1;
  const unsigned char *seq = p + 1 + used;
  if (len > size_t(end - seq) || len < 2) return -1;
  const unsigned char *seq_end = seq + len;
  const unsigned char *found = nullptr;
  size_t found_len = 0;
  // Walks the elements of the sequence. Each step moves at least two bytes on, a tag and a length,
  // so the loop ends even on empty elements; when several 0xA2 elements qualify, the last one is
  // used.
  for (const unsigned char *q = seq; q < seq_end;) {
    int tag = *q;
    if (!der_len(q + 1, seq_end, 4, &len, &used)) return -1;
    const unsigned char *c = q + 1 + used;
    if (len > size_t(seq_end - c)) return -1;
    if (tag == 0xA2 && len >= 2 && c[0] == 0x04) {
      size_t slen, sused;
      if (der_len(c + 1, seq_end, int(sizeof(size_t)), &slen, &sused)) {
        const unsigned char *s = c + 1 + sused;
        if (slen <= size_t(seq_end - s)) {
          found = s;
          found_len = slen;
        }
      }
    }
    q = c + len;
  }
  if (!found || found_len < 8 || std::memcmp(found, kSig, 8)) return -1;
  *token = found;
  *token_len = found_len;
  return 0;
}

int tp3c_ntlm_parse_type2(const unsigned char *msg, size_t n, tp3c_ntlm_challenge *ch) {
  if (!ch) return -1;
  // Zeroed before any check, so no field keeps a value from an earlier challenge.
  std::memset(ch, 0, sizeof *ch);
  if (!msg || n < 32 || std::memcmp(msg, kSig, 8) || rd32(msg + 8) != 2) return -1;
  ch->flags = rd32(msg + 20);
  std::memcpy(ch->server_challenge, msg + 24, 8);
  if (n < 48) return -1;
  uint32_t ti_len = rd16(msg + 40), ti_off = rd32(msg + 44);
  // A challenge without target information is valid; the answer's blob is then 28 + 0 + 4 = 32
  // bytes long.
  if (ti_len == 0) return 0;
  // 512 is the size of target_info. The sum is taken in 64 bits, because an offset such as
  // 0xFFFFFFF0 plus 0x20 would wrap in 32 bits and pass.
  if (ti_off == 0 || ti_len > 512 || uint64_t(ti_off) + ti_len > n) return -1;
  std::memcpy(ch->target_info, msg + ti_off, ti_len);
  ch->target_info_len = ti_len;
  return 0;
}

void tp3c_ntlm_hashes_dom(const char *user, const char *domain, const char *password,
                          unsigned char nt_hash[16], unsigned char ntlmv2_hash[16]) {
  unsigned char pw16[514];
  size_t pw_n;
  // A password that does not convert or fit leaves both hashes zeroed instead of hashing a
  // shortened password.
  if (!to16(password ? password : "", pw16, sizeof pw16, &pw_n)) {
    std::memset(nt_hash, 0, 16);
    std::memset(ntlmv2_hash, 0, 16);
    tp3c_wipe(pw16, sizeof pw16);
    return;
  }
  // The NT hash is MD4 over the UTF-16LE password. It is then the HMAC-MD5 key over the
  // upper-cased user name followed by the domain, which keeps its case.
  tp3c_md4(pw16, pw_n, nt_hash);
  tp3c_wipe(pw16, sizeof pw16);

  // Zero-filled and one byte longer than the copy, so a name of 128 bytes or more still ends in a
  // null after strncpy.
  char u[129] = {}, d[129] = {};
  if (user) std::strncpy(u, user, 128);
  if (domain) std::strncpy(d, domain, 128);
  for (char *c = u; *c; ++c)
    if (*c >= 'a' && *c <= 'z') *c = char(*c - 32);
  unsigned char id[264];
  size_t un = 0, dn = 0;
  if (!to16(u, id, sizeof id, &un)) un = 0;
  if (d[0] && !to16(d, id + un, sizeof id - un, &dn)) dn = 0;
  tp3c_hmacmd5(nt_hash, 16, id, un + dn, ntlmv2_hash);
}

void tp3c_ntlm_hashes(const char *user, const char *password, unsigned char nt_hash[16],
                      unsigned char ntlmv2_hash[16]) {
  tp3c_ntlm_hashes_dom(user, "", password, nt_hash, ntlmv2_hash);
}

int tp3c_ntlm_build_type3(const tp3c_ntlm_challenge *ch, const char *domain, const char *user,
                          const char *password, int64_t unix_time, tp3c_buf *buf,
                          unsigned char session_key[16]) {
  if (!ch || !user || !password || !buf || !session_key) return -1;
  int rc = -1;
  unsigned char nt[16], v2[16], proof[16], base[16], rkey[16], enc_key[16];
  unsigned char blob[28 + 512 + 4];
  unsigned char dom16[258], user16[258], ws16[258];
  size_t dom_n = 0, user_n = 0, ws_n = 0;
  bool with_pw = password[0] != 0;
  bool kex = false;
  // The blob is 28 fixed bytes, the server's target information and 4 closing zero bytes: 100
  // bytes of target information make 132. The length is used only after the limit of 512 has been
  // checked.
  size_t blob_n = 28 + ch->target_info_len + 4;
  // Seconds since 1970 become 100-nanosecond steps since 1601: a unix_time of 1 gives
  // 116444736010000000.
  uint64_t ts = uint64_t(unix_time) * 10000000ull + 116444736000000000ull;
  uint32_t flags;

  tp3c_ntlm_hashes_dom(user, domain ? domain : "", password, nt, v2);
  std::memset(blob, 0, sizeof blob);
  if (ch->target_info_len > 512) goto done;
  blob[0] = 1;
  blob[1] = 1;
  for (int i = 0; i < 8; ++i) blob[8 + i] = static_cast<unsigned char>(ts >> (8 * i));
  // A logon with a predictable client challenge or key is worse than none.
  if (tp3c_random(blob + 16, 8)) goto done;
  std::memcpy(blob + 28, ch->target_info, ch->target_info_len);

  // The proof covers the server's challenge and the whole blob, which ties the answer to this one
  // sign-in. The verifier repeats the calculation over the bytes it received.
  if (with_pw) {
    tp3c_hmacmd5_ctx h;
    tp3c_hmacmd5_init(&h, v2, 16);
    tp3c_hmacmd5_update(&h, ch->server_challenge, 8);
    tp3c_hmacmd5_update(&h, blob, blob_n);
    tp3c_hmacmd5_final(&h, proof);
  } else {
    // This proof is not sent, since the NT response stays empty. It serves to derive the key, and
    // the verifier's branch for an empty response takes the same steps.
    tp3c_hmacmd5(v2, 16, ch->server_challenge, 8, proof);
  }
  tp3c_hmacmd5(v2, 16, proof, 16, base);
  std::memcpy(session_key, base, 16);

  if (domain && domain[0] && !to16(domain, dom16, sizeof dom16, &dom_n)) dom_n = 0;
  if (!to16(user, user16, sizeof user16, &user_n)) goto done;
  to16(kWorkstation, ws16, sizeof ws16, &ws_n);

#ifndef TPSMBC_SMB2_ONLY
  kex = with_pw && std::getenv(TP3C_ENV("KEYEXCH")) != nullptr && (ch->flags & 0x40000000u);
#endif
  if (kex) {
    // With key exchange the session key is random. It travels encrypted with RC4 under the derived
    // key, while the plain copy goes to the caller.
    if (tp3c_random(rkey, 16)) goto done;
    tp3c_rc4_state rc4;
    std::memcpy(enc_key, rkey, 16);
    tp3c_rc4_init(&rc4, base, 16);
    tp3c_rc4(&rc4, enc_key, 16);
    tp3c_wipe(&rc4, sizeof rc4);
    std::memcpy(session_key, rkey, 16);
  }
  // The two password values differ just in 0x40000000, the bit by which the verifier knows that an
  // encrypted key follows.
  flags = !with_pw ? 0xA0008A11u : kex ? 0xE0088611u : 0xA0088611u;

  {
    size_t nt_n = with_pw ? 16 + blob_n : 0;
    // The header is 8 + 4 + 6 * 8 + 4 = 64 bytes, and the payload follows in the order NT
    // response, domain, user, workstation, key. The puts below must keep this order, or the
    // offsets point at the wrong field.
    size_t off = 64;
    size_t nt_off = off;
    off += nt_n;
    size_t dom_off = off;
    off += dom_n;
    size_t user_off = off;
    off += user_n;
    size_t ws_off = off;
    off += ws_n;
    size_t key_off = off;
    size_t key_n = kex ? 16 : 0;

    tp3c_buf_put(buf, kSig, 8);
    put32(buf, 3);
    put_fields(buf, 0, 0);
    put_fields(buf, nt_n, nt_off);
    put_fields(buf, dom_n, dom_off);
    put_fields(buf, user_n, user_off);
    put_fields(buf, ws_n, ws_off);
    put_fields(buf, key_n, key_off);
    put32(buf, flags);
    if (nt_n) {
      tp3c_buf_put(buf, proof, 16);
      tp3c_buf_put(buf, blob, blob_n);
    }
    tp3c_buf_put(buf, dom16, dom_n);
    tp3c_buf_put(buf, user16, user_n);
    tp3c_buf_put(buf, ws16, ws_n);
    if (key_n) tp3c_buf_put(buf, enc_key, 16);
  }
  rc = 0;
done:
  // A failed build hands out no key, and the secrets on the stack are wiped on success and failure
  // alike.
  if (rc) std::memset(session_key, 0, 16);
  tp3c_wipe(nt, sizeof nt);
  tp3c_wipe(v2, sizeof v2);
  tp3c_wipe(proof, sizeof proof);
  tp3c_wipe(base, sizeof base);
  tp3c_wipe(rkey, sizeof rkey);
  tp3c_wipe(enc_key, sizeof enc_key);
  return rc;
}

void tp3c_ntlm_set_server_challenge(const unsigned char challenge[8]) {
  std::memcpy(g_server_challenge, challenge, 8);
}

int tp3c_ntlm_verify_type3(const unsigned char *msg, size_t n, const char *expected_user,
                           const char *password, unsigned char session_key[16]) {
  if (session_key) std::memset(session_key, 0, 16);
  if (!msg || !session_key || n < 72 || std::memcmp(msg, kSig, 8) || rd32(msg + 8) != 3) return -1;
  if (!password) password = "";
  struct Field {
    uint32_t len, max, off;
    bool ok;
  };
  auto field = [&](size_t at) {
    Field f{rd16(msg + at), rd16(msg + at + 2), rd32(msg + at + 4), false};
    // Added in 64 bits so that a large offset cannot wrap. A field outside the message is merely
    // marked here; the code below decides which ones matter.
    f.ok = uint64_t(f.off) + f.len <= n;
    if (!f.ok && trace_on())
      std::fprintf(stderr, "[t3field] off=%u ln=%u msglen=%zu hi=%u\n", f.off, f.len, n, f.max);
    return f;
  };
  Field lm = field(12), ntf = field(20), dom = field(28), usr = field(36), ws = field(44), key = field(52);
  (void)lm;
  (void)ws;
  if (!ntf.ok || ntf.off == 0) return -1;
  if (usr.ok && usr.off == 0 && usr.len) return -1;
  bool have_dom = dom.ok && dom.off != 0 && dom.len;
  bool have_usr = usr.ok && usr.off != 0 && usr.len;
  bool have_key = key.ok && key.off != 0 && key.len;
  uint32_t flags = rd32(msg + 60);

  char user[129] = {}, domain[129] = {};
  unsigned char nt[16], v2[16], proof[16], base[16];
  int rc;
  if (ntf.len) {
    // The least length is the 16-byte proof plus the 28 fixed bytes of the blob.
    if (ntf.len < 44 || ntf.len > 1040) return -1;
    const unsigned char *resp = msg + ntf.off;
    if (resp[16] != 1 || resp[17] != 1) return -1;
    if (have_usr && tp3c_utf16_to_utf8(msg + usr.off, usr.len, user, sizeof user) < 0) return -1;
    if (have_dom && tp3c_utf16_to_utf8(msg + dom.off, dom.len, domain, sizeof domain) < 0) domain[0] = 0;
    if (!user[0]) return 1;
    if (expected_user && expected_user[0] && tp3c_casecmp(expected_user, user) != 0) return 1;
    tp3c_ntlm_hashes_dom(user, domain, password, nt, v2);
    tp3c_hmacmd5_ctx h;
    tp3c_hmacmd5_init(&h, v2, 16);
    tp3c_hmacmd5_update(&h, g_server_challenge, 8);
    // Hashes the blob exactly as received, so this side need not rebuild the client's time, random
    // bytes or target information.
    tp3c_hmacmd5_update(&h, resp + 16, ntf.len - 16);
    tp3c_hmacmd5_final(&h, proof);
    if (!tp3c_ct_equal(proof, resp, 16)) {
      rc = 1;
    } else {
      tp3c_hmacmd5(v2, 16, proof, 16, base);
      rc = 0;
      if (flags & 0x40000000u) {
        if (!have_key || key.len != 16) {
          rc = -1;
        } else {
          unsigned char k[16];
          std::memcpy(k, msg + key.off, 16);
          tp3c_rc4_state rc4;
          tp3c_rc4_init(&rc4, base, 16);
          tp3c_rc4(&rc4, k, 16);
          tp3c_wipe(&rc4, sizeof rc4);
          std::memcpy(session_key, k, 16);
          tp3c_wipe(k, sizeof k);
        }
      } else {
        std::memcpy(session_key, base, 16);
      }
    }
  } else {
    // Without an NT response, names that do not convert count as empty and do not fail the
    // message; the result 2 leaves it to the caller whether an anonymous sign-in is welcome.
    if (have_usr && tp3c_utf16_to_utf8(msg + usr.off, usr.len, user, sizeof user) < 0) user[0] = 0;
    if (have_dom && tp3c_utf16_to_utf8(msg + dom.off, dom.len, domain, sizeof domain) < 0) domain[0] = 0;
    tp3c_ntlm_hashes_dom(user, domain, "", nt, v2);
    tp3c_hmacmd5(v2, 16, g_server_challenge, 8, proof);
    tp3c_hmacmd5(v2, 16, proof, 16, session_key);
    rc = 2;
  }
  tp3c_wipe(nt, sizeof nt);
  tp3c_wipe(v2, sizeof v2);
  tp3c_wipe(proof, sizeof proof);
  tp3c_wipe(base, sizeof base);
  return rc;
}

}  // extern "C"
