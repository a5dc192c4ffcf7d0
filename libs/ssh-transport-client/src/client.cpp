// SSH binary packet protocol: direction keys, the packet writer and the packet reader.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tpssh/packet.h"
#include "tpssh/plat.h"

namespace {

// The thread's own text, or the connection's while one of its operations runs.
thread_local char t_err[512];
thread_local char* t_target = nullptr;

const uint8_t kZero32[32] = {};

// Relies on the numeric order of the cipher constants: values from CIPHER_AES128_GCM up use
// 16-byte blocks, lower ones 8.
size_t block_size(uint32_t cipher) { return cipher >= CIPHER_AES128_GCM ? 16 : 8; }
size_t trailer_len(uint32_t cipher) {
  return cipher == CIPHER_NONE ? 0 : cipher <= CIPHER_AES256_GCM ? 16 : 32;
}
bool is_ctr(uint32_t cipher) { return cipher == CIPHER_AES128_CTR || cipher == CIPHER_AES256_CTR; }
// The length field is outside the block alignment (and sent in the clear or
// under its own key) for the AEAD forms and encrypt-then-MAC.
bool length_apart(const dir_state& d) {
  return (d.cipher >= CIPHER_CHACHAPOLY && d.cipher <= CIPHER_AES256_GCM) || d.mac == MAC_HMAC_SHA256_ETM;
}

uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
void put_be32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}
// The sequence number fills the last four bytes in big-endian order, so 258 becomes 00 00 00 00 00
// 00 01 02.
void seq_nonce(uint8_t n[8], uint32_t seq) {
  std::memset(n, 0, 4);
  put_be32(n + 4, seq);
}

// The sequence number is authenticated but not sent, so both ends must count packets alike; a
// dropped or reordered packet then fails the check.
void mac_of(dir_state& d, uint32_t seq, const uint8_t* p, size_t n, uint8_t out[32]) {
  uint8_t s[4];
  put_be32(s, seq);
  tp_hmac256_restart(&d.hmac);
  tp_hmac256_update(&d.hmac, s, 4);
  tp_hmac256_update(&d.hmac, p, n);
  tp_hmac256_final_keep(&d.hmac, out);
}

// Encrypting 32 zero bytes yields the raw keystream of block 0 as the one-time key. Packet bodies
// start at block 1, so the two do not overlap.
void poly_key(const dir_state& d, const uint8_t nonce[8], uint8_t key[32]) {
  tp_chacha20_djb(key, kZero32, 32, d.k2, nonce, 0);
}

// Messages that may pass while an exchange holds the rest back.
bool passes_during_kex(uint8_t msg) { return (msg >= 1 && msg <= 4) || msg == 20 || msg == 21 || (msg >= 30 && msg <= 49); }

// Blocks until all bytes are out. A timeout or send error just sets closed and returns nothing, so
// callers must look at p->closed.
void send_bytes(ssh_pkt* p, const uint8_t* data, size_t n) {
  if (p->loopback) {
    wb_put(&p->output, data, n);
    return;
  }
  if (p->sock < 0) {
    p->closed = 1;
    return;
  }
  size_t off = 0;
  while (off < n) {
    uint64_t wait = p->io_timeout_ms;
    if (p->deadline_ms) {
      uint64_t now = plat_now_ms();
      // A deadline already past gives a wait of 0, and a deadline_ms of 0 means no deadline,
      // leaving the I/O timeout alone in force.
      uint64_t left = p->deadline_ms > now ? p->deadline_ms - now : 0;
      if (left < wait) wait = left;
    }
    int ev = plat_poll1(p->sock, 2, int(wait));
    if (ev <= 0 || !(ev & 2)) {
      p->closed = 1;
      return;
    }
    long sent = plat_send(p->sock, data + off, n - off);
    if (sent <= 0) {
      if (sent < 0 && plat_would_block()) continue;
      p->closed = 1;
      return;
    }
    off += size_t(sent);
  }
}

}  // namespace

extern "C" {

// Writes up to 512 bytes, so a buffer given to tpssh_err_scope must be at least that large.
void set_err(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(t_target ? t_target : t_err, 512, fmt, ap);
  va_end(ap);
}
const char* tpssh_last_error(void) { return t_err; }
// Returns the previous target so that nested scopes can put it back.
char* tpssh_err_scope(char* target) {
  char* prev = t_target;
  t_target = target;
  return prev;
}

// The cipher contexts must be released before the wipe, which erases the handles they are reached
// through.
void dir_free(dir_state* d) {
  tp_gcm_free(&d->gcm);
  tp_aesctr_free(&d->ctr);
  tp_hmac256_free(&d->hmac);
  tp_wipe(d, sizeof *d);
}

// Frees the old state first, so d must be either zeroed or previously set up.
void setup_dir(dir_state* d, int cipher, int mac, const uint8_t iv[16], const uint8_t key[64],
               const uint8_t mac_key[32]) {
  dir_free(d);
  d->cipher = uint32_t(cipher);
  // Ciphers numbered below CIPHER_AES128_CTR carry their own tag or none, so a negotiated MAC is
  // dropped for them.
  d->mac = d->cipher >= CIPHER_AES128_CTR ? uint32_t(mac) : MAC_NONE;
  switch (d->cipher) {
    case CIPHER_CHACHAPOLY:
      // The first half of the key protects the packet body and the second half the length field.
      std::memcpy(d->k2, key, 32);
      std::memcpy(d->k1, key + 32, 32);
      break;
    case CIPHER_AES128_GCM:
    case CIPHER_AES256_GCM:
      tp_gcm_init(&d->gcm, key, cipher == CIPHER_AES128_GCM ? 128 : 256, iv);
      break;
    case CIPHER_AES128_CTR:
    case CIPHER_AES256_CTR:
      tp_aesctr_init(&d->ctr, key, cipher == CIPHER_AES128_CTR ? 128 : 256, iv);
      break;
    default:
      break;
  }
  if (d->mac != MAC_NONE && mac_key) {
    std::memcpy(d->mac_key, mac_key, 32);
    tp_hmac256_init(&d->hmac, d->mac_key, 32);
  }
}

// Clears without releasing, so it belongs on a fresh struct; a sock of -1 makes send_bytes fail at
// once unless loopback is set.
void pkt_init(ssh_pkt* p) {
  std::memset(p, 0, sizeof *p);
  p->sock = -1;
  p->io_timeout_ms = 30000;
  wb_init(&p->input, 0);
  wb_init(&p->output, 0);
  wb_init(&p->held, 0);
  wb_init(&p->tx, 0);
}

// Releases keys and buffers but leaves p->sock open.
void pkt_free(ssh_pkt* p) {
  dir_free(&p->in);
  dir_free(&p->out);
  dir_free(&p->next_in);
  dir_free(&p->next_out);
  wb_free(&p->input);
  wb_free(&p->output);
  wb_free(&p->held);
  wb_free(&p->tx);
}

// The first failure wins. The callback runs while closed is still 0, so it can still send a
// message to the peer.
void pkt_fail(ssh_pkt* p, int code, const char* reason) {
  if (p->closed) return;
  if (p->on_close) p->on_close(p->user, code, reason);
  std::snprintf(p->close_reason, sizeof p->close_reason, "%s", reason);
  p->close_code = code;
  p->closed = 1;
}

// The struct copy moves the cipher contexts, and clearing next_out leaves a single owner;
// otherwise pkt_free would release them twice. The sequence number runs on.
void pkt_switch_out(ssh_pkt* p) {
  dir_free(&p->out);
  p->out = p->next_out;
  std::memset(&p->next_out, 0, sizeof p->next_out);
}

// The next packet's first block must be opened under the new key, hence the cleared marker.
void pkt_switch_in(ssh_pkt* p) {
  dir_free(&p->in);
  p->in = p->next_in;
  std::memset(&p->next_in, 0, sizeof p->next_in);
  p->first_block_opened = 0;
}

int pkt_input(ssh_pkt* p, const void* data, size_t n) {
  wb_put(&p->input, data, n);
  // The buffer flag is cleared because the failure is now carried by the closed connection.
  if (p->input.failed) {
    p->input.failed = 0;
    pkt_fail(p, 2, "input buffer overflow");
    return -1;
  }
  return 0;
}

// Pads, encrypts and authenticates one payload in p->tx, then sends it. Errors show up as
// p->closed.
void send_raw_packet(ssh_pkt* p, const uint8_t* payload, size_t len) {
  if (p->closed) return;
  // Between our KEXINIT and our NEWKEYS, other messages are queued as length plus payload;
  // flush_held sends them later.
  if (p->kexinit_sent && !p->newkeys_sent && len > 0 && !passes_during_kex(payload[0])) {
    if (len > 0xFFFFFFFFu) return;
    wb_u32(&p->held, uint32_t(len));
    wb_put(&p->held, payload, len);
    if (p->held.failed) p->closed = 1;
    return;
  }
  dir_state& d = p->out;
  // CTR without an HMAC would go out unauthenticated, so the connection is closed instead.
  if (len > SSH_MAX_PACKET || (is_ctr(d.cipher) && d.mac != MAC_HMAC_SHA256 && d.mac != MAC_HMAC_SHA256_ETM)) {
    p->closed = 1;
    return;
  }
  const size_t b = block_size(d.cipher);
  const size_t prefix = length_apart(d) ? 0 : 4;
  // Pads to a whole block with at least 4 bytes. For len 10, block 8 and prefix 4, 15 % 8 is 7, so
  // pad is 1 and becomes 9; the packet is then 4 + 20 = 24 bytes.
  size_t pad = b - ((prefix + len + 1) % b);
  if (pad < 4) pad += b;
  const size_t plen = len + pad + 1;
  const size_t total = 4 + plen + trailer_len(d.cipher);
  wbuf& tx = p->tx;
  wb_reset(&tx);
  if (wb_reserve(&tx, total) != 0) {
    p->closed = 1;
    return;
  }
  uint8_t* pk = tx.data;
  put_be32(pk, uint32_t(plen));
  pk[4] = uint8_t(pad);
  if (len) std::memcpy(pk + 5, payload, len);
  std::memset(pk + 5 + len, 0, pad);
  uint8_t* trailer = pk + 4 + plen;
  switch (d.cipher) {
    case CIPHER_CHACHAPOLY: {
      uint8_t nonce[8], key[32];
      seq_nonce(nonce, p->seq_out);
      // Length and body are encrypted under separate keys before the tag is computed, because the
      // tag covers the ciphertext.
      tp_chacha20_djb(pk, pk, 4, d.k1, nonce, 0);
      tp_chacha20_djb(pk + 4, pk + 4, plen, d.k2, nonce, 1);
      poly_key(d, nonce, key);
      tp_poly1305(trailer, pk, 4 + plen, key);
      tp_wipe(key, sizeof key);
      break;
    }
    case CIPHER_AES128_GCM:
    case CIPHER_AES256_GCM:
      tp_gcm_seal(&d.gcm, pk, 4, pk + 4, plen, trailer);
      break;
    case CIPHER_AES128_CTR:
    case CIPHER_AES256_CTR:
      // Encrypt-then-MAC leaves the length readable and authenticates ciphertext; the other form
      // authenticates plaintext, then encrypts the length as well.
      if (d.mac == MAC_HMAC_SHA256_ETM) {
        tp_aesctr_xor(&d.ctr, pk + 4, plen);
        mac_of(d, p->seq_out, pk, 4 + plen, trailer);
      } else {
        mac_of(d, p->seq_out, pk, 4 + plen, trailer);
        tp_aesctr_xor(&d.ctr, pk, 4 + plen);
      }
      break;
    default:
      break;
  }
  tx.len = total;
  send_bytes(p, pk, total);
  p->seq_out++;
  p->bytes_since_kex += total;
}

// Replays queued messages in their original order. If the connection closes midway, the rest is
// wiped with the copy.
void flush_held(ssh_pkt* p) {
  // Walk a detached copy: the writer may append to the held buffer again.
  wbuf held = p->held;
  wb_init(&p->held, held.max);
  rbuf r;
  rb_init(&r, held.data, held.len);
  while (rb_left(&r) > 0 && !p->closed) {
    uint32_t n = rb_u32(&r);
    const uint8_t* msg = r.failed || n > SSH_MAX_HELD_PAYLOAD ? nullptr : rb_raw(&r, n);
    if (!msg) break;
    send_raw_packet(p, msg, n);
  }
  wb_free(&held);
}

// Handles every complete packet in the input and returns 0 when more bytes are needed. Keys are
// read afresh on each pass because dispatch may switch them.
int conn_feed(ssh_pkt* p) {
  while (!p->closed) {
    dir_state& d = p->in;
    const uint32_t cipher = p->plain ? CIPHER_NONE : d.cipher;
    const uint32_t mac = p->plain ? MAC_NONE : d.mac;
    const size_t b = p->plain ? 8 : block_size(cipher);
    const size_t trailer = p->plain ? 0 : trailer_len(cipher);
    const bool ctr_inplace = is_ctr(cipher) && mac != MAC_HMAC_SHA256_ETM;
    uint8_t* buf = p->input.data;
    const size_t have = p->input.len;
    uint8_t nonce[8];
    seq_nonce(nonce, p->seq_in);
    uint32_t len;
    if (cipher == CIPHER_CHACHAPOLY) {
      if (have < 4) break;
      // The length is decrypted into a copy: the tag covers the encrypted bytes, and this step may
      // run again while the rest of the packet is still arriving.
      uint8_t l[4];
      tp_chacha20_djb(l, buf, 4, d.k1, nonce, 0);
      len = be32(l);
    } else if (ctr_inplace) {
      if (have < 16) break;
      // The CTR keystream moves forward with each use, so the first block may be opened just once;
      // the marker survives calls that end with a partial packet.
      if (!p->first_block_opened) {
        tp_aesctr_xor(&d.ctr, buf, 16);
        p->first_block_opened = 16;
      }
      len = be32(buf);
    } else {
      if (have < 4) break;
      len = be32(buf);
    }
    // The smallest valid length is 5: the padding-length byte plus 4 bytes of padding. Checking
    // now avoids waiting for a body of absurd size.
    if (len < 5 || len > SSH_MAX_PACKET) {
      pkt_fail(p, 2, "bad packet length");
      return -1;
    }
    const bool apart = !p->plain && length_apart(d);
    if ((apart ? len : len + 4) % b != 0) {
      pkt_fail(p, 2, "packet length not a multiple of the block size");
      return -1;
    }
    const size_t total = 4 + size_t(len) + trailer;
    if (have < total) break;
    bool ok = true;
    uint8_t* tag = buf + 4 + len;
    switch (cipher) {
      case CIPHER_CHACHAPOLY: {
        uint8_t key[32], t[16];
        poly_key(d, nonce, key);
        tp_poly1305(t, buf, 4 + size_t(len), key);
        tp_wipe(key, sizeof key);
        ok = tp_ct_eq(t, tag, 16);
        // Nothing is decrypted in place until the tag has matched.
        if (ok) {
          tp_chacha20_djb(buf, buf, 4, d.k1, nonce, 0);
          tp_chacha20_djb(buf + 4, buf + 4, len, d.k2, nonce, 1);
        }
        break;
      }
      case CIPHER_AES128_GCM:
      case CIPHER_AES256_GCM:
        ok = tp_gcm_open(&d.gcm, buf, 4, buf + 4, len, tag) == 0;
        break;
      case CIPHER_AES128_CTR:
      case CIPHER_AES256_CTR: {
        uint8_t m[32];
        if (mac == MAC_HMAC_SHA256_ETM) {
          mac_of(d, p->seq_in, buf, 4 + size_t(len), m);
          ok = tp_ct_eq(m, tag, 32);
          if (ok) tp_aesctr_xor(&d.ctr, buf + 4, len);
        } else if (mac == MAC_HMAC_SHA256) {
          // The first 16 bytes are already open. Since len + 4 is a multiple of 16 and len is at
          // least 5, len is at least 12 and the count cannot go below zero.
          tp_aesctr_xor(&d.ctr, buf + 16, 4 + size_t(len) - 16);
          mac_of(d, p->seq_in, buf, 4 + size_t(len), m);
          ok = tp_ct_eq(m, tag, 32);
        } else {
          // CTR data without a known MAC is rejected, matching the writer.
          ok = false;
        }
        break;
      }
      default:
        break;
    }
    p->first_block_opened = 0;
    if (!ok) {
      pkt_fail(p, 5, "MAC error");
      return -1;
    }
    const uint8_t padlen = buf[4];
    // Requiring padlen < len keeps the payload size below from wrapping; padlen = len - 1 gives an
    // empty payload.
    if (padlen < 4 || padlen >= len) {
      pkt_fail(p, 2, "bad padding length");
      return -1;
    }
    if (++p->seq_in == 0 && p->strict && p->exchanges == 0) {
      pkt_fail(p, 2, "sequence wrapped during initial KEX");
      return -1;
    }
    p->bytes_since_kex += 4 + size_t(len);
    const size_t n = size_t(len) - padlen - 1;
    // Asks for at least one byte, since malloc(0) may return null and would look like a lack of
    // memory.
    auto* copy = static_cast<uint8_t*>(std::malloc(n ? n : 1));
    if (!copy) {
      p->closed = 1;
      return -1;
    }
    std::memcpy(copy, buf + 5, n);
    // The packet leaves the input before dispatch runs, so the handler works on its own copy and
    // may change the buffer or the keys.
    wb_consume(&p->input, total);
    int rc = p->dispatch ? p->dispatch(p->user, copy, n) : 0;
    tp_wipe(copy, n);
    std::free(copy);
    if (rc != 0 || p->closed) return -1;
  }
  return p->closed ? -1 : 0;
}

}  // extern "C"
