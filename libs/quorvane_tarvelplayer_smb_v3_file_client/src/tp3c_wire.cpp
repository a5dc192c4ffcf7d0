/*
 * Builds and reads SMB2 frames byte by byte, and derives the keys that sign and encrypt them.
 * Signing, key derivation and the running hash take the dialect, algorithm and hash from tp3c_ws,
 * which resolves to the state bound to the calling thread, so a session has to be bound and its
 * dialect set before these are called. In a 3.1.1 handshake tp3c_preauth_update runs over the
 * messages in order first, because the key derivations mix in the hash it leaves. A request goes
 * through hdr_build, then has its body appended, then is signed or encrypted; a reply is decrypted
 * or verified, and tp3c_hdr_parse gives a view into it.
 */
#include "tp3c_wire.h"

#include "tp3c_crypto.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {
// Thread-local storage starts zeroed, so a thread with nothing bound has dialect 0 and signs with
// HMAC-SHA256.
thread_local tp3c_wire_state t_own;
thread_local tp3c_wire_state *t_cur = nullptr;
}  // namespace

// Returns the old binding so that nested users can put it back when they finish. Only the pointer
// is stored: the state must outlive its binding, and changes made to it show at once.
tp3c_wire_state *tp3c_ws_bind(tp3c_wire_state *state) {
  tp3c_wire_state *prev = t_cur;
  t_cur = state;
  return prev;
}

tp3c_wire_state *tp3c_ws_current(void) { return t_cur ? t_cur : &t_own; }

namespace {

// Looks the variable up at each call, and its mere presence counts, even with an empty value.
bool trace_on() { return std::getenv(TP3C_ENV("TRACE")) != nullptr; }

struct Name {
  uint32_t code;
  const char *name;
};
// The statuses servers answer a read-only client with, named as the standard names them.
const Name k_names[] = {
    {0x00000000, "SUCCESS"},
    {0x00000103, "PENDING"},
    {0x80000005, "BUFFER_OVERFLOW"},
    {0x80000006, "NO_MORE_FILES"},
    {0x8000002D, "STOPPED_ON_SYMLINK"},
    {0xC0000001, "UNSUCCESSFUL"},
    {0xC0000002, "NOT_IMPLEMENTED"},
    {0xC0000003, "INVALID_INFO_CLASS"},
    {0xC0000004, "INFO_LENGTH_MISMATCH"},
    {0xC0000008, "INVALID_HANDLE"},
    {0xC000000D, "INVALID_PARAMETER"},
    {0xC000000E, "NO_SUCH_DEVICE"},
    {0xC000000F, "NO_SUCH_FILE"},
    {0xC0000010, "INVALID_DEVICE_REQUEST"},
    {0xC0000011, "END_OF_FILE"},
    {0xC0000016, "MORE_PROCESSING_REQUIRED"},
    {0xC0000022, "ACCESS_DENIED"},
    {0xC0000023, "BUFFER_TOO_SMALL"},
    {0xC0000033, "OBJECT_NAME_INVALID"},
    {0xC0000034, "OBJECT_NAME_NOT_FOUND"},
    {0xC000003A, "OBJECT_PATH_NOT_FOUND"},
    {0xC000003B, "OBJECT_PATH_SYNTAX_BAD"},
    {0xC0000043, "SHARING_VIOLATION"},
    {0xC0000054, "FILE_LOCK_CONFLICT"},
    {0xC0000056, "DELETE_PENDING"},
    {0xC000005E, "NO_LOGON_SERVERS"},
    {0xC0000064, "NO_SUCH_USER"},
    {0xC000006A, "WRONG_PASSWORD"},
    {0xC000006D, "LOGON_FAILURE"},
    {0xC000006E, "ACCOUNT_RESTRICTION"},
    {0xC000006F, "INVALID_LOGON_HOURS"},
    {0xC0000070, "INVALID_WORKSTATION"},
    {0xC0000071, "PASSWORD_EXPIRED"},
    {0xC0000072, "ACCOUNT_DISABLED"},
    {0xC000009A, "INSUFFICIENT_RESOURCES"},
    {0xC00000A5, "BAD_IMPERSONATION_LEVEL"},
    {0xC00000B0, "PIPE_DISCONNECTED"},
    {0xC00000B5, "IO_TIMEOUT"},
    {0xC00000BA, "FILE_IS_A_DIRECTORY"},
    {0xC00000BB, "NOT_SUPPORTED"},
    {0xC00000BE, "BAD_NETWORK_PATH"},
    {0xC00000C3, "INVALID_NETWORK_RESPONSE"},
    {0xC00000C4, "UNEXPECTED_NETWORK_ERROR"},
    {0xC00000C9, "NETWORK_NAME_DELETED"},
    {0xC00000CA, "NETWORK_ACCESS_DENIED"},
    {0xC00000CB, "BAD_DEVICE_TYPE"},
    {0xC00000CC, "BAD_NETWORK_NAME"},
    {0xC00000D0, "REQUEST_NOT_ACCEPTED"},
    {0xC00000DF, "NO_SUCH_DOMAIN"},
    {0xC0000103, "NOT_A_DIRECTORY"},
    {0xC000011F, "TOO_MANY_OPENED_FILES"},
    {0xC0000120, "CANCELLED"},
    {0xC0000123, "FILE_DELETED"},
    {0xC0000128, "FILE_CLOSED"},
    {0xC000014B, "PIPE_BROKEN"},
    {0xC000015B, "LOGON_TYPE_NOT_GRANTED"},
    {0xC0000184, "INVALID_DEVICE_STATE"},
    {0xC0000193, "ACCOUNT_EXPIRED"},
    {0xC0000203, "USER_SESSION_DELETED"},
    {0xC0000205, "INSUFF_SERVER_RESOURCES"},
    {0xC000020C, "CONNECTION_DISCONNECTED"},
    {0xC000020D, "CONNECTION_RESET"},
    {0xC0000224, "PASSWORD_MUST_CHANGE"},
    {0xC0000225, "NOT_FOUND"},
    {0xC0000234, "ACCOUNT_LOCKED_OUT"},
    {0xC0000257, "PATH_NOT_COVERED"},
    {0xC000035C, "NETWORK_SESSION_EXPIRED"},
    {0xC0000467, "FILE_NOT_AVAILABLE"},
    {0xC000A000, "INVALID_SIGNATURE"},
};

// The signature field inside frame must already be zero, since it is part of the bytes covered.
// Both signer and verifier come through here, so a change to the choice of algorithm applies to
// both; tp3c_sig_begin repeats that choice and has to stay in step.
void compute_sig(const unsigned char key[16], const unsigned char *frame, size_t len, uint32_t role,
                 unsigned char sig[16]) {
#ifndef TPSMBC_SMB2_ONLY
  int d = tp3c_ws.dialect;
  // The GMAC nonce is the 8-byte message id at offset 24 followed by the role in little-endian
  // order. Role 1, a reply, gives 01 00 00 00 as the last four bytes, so a request and its reply
  // with the same message id get different nonces.
  if (d == 0x0311 && tp3c_ws.sign_algo == 2) {
    unsigned char nonce[12];
    std::memcpy(nonce, frame + 24, 8);
    for (int i = 0; i < 4; ++i) nonce[8 + i] = static_cast<unsigned char>(role >> (8 * i));
    tp3ck_gcm_ctx g;
    tp3ck_gcm_init(&g, key);
    tp3ck_gcm_tag_only(&g, nonce, frame, len, sig);
    tp3c_wipe(&g, sizeof g);
    return;
  }
  // Both conditions count: a 3.x dialect with sign_algo 0 falls through to HMAC below, as do the
  // 2.x dialects whatever sign_algo holds.
  if (d >= 0x0300 && tp3c_ws.sign_algo == 1) {
    tp3ck_cmac(key, frame, len, sig);
    return;
  }
#endif
  (void)role;
  // HMAC-SHA256 yields 32 bytes, but the header has room for 16, so the first half is the
  // signature.
  unsigned char mac[32];
  tp3c_hmac256(key, 16, frame, len, mac);
  std::memcpy(sig, mac, 16);
}

#ifndef TPSMBC_SMB2_ONLY
// One generator state per cipher: index 0 serves CCM and index 1 GCM, as tp3c_encrypt_frame passes
// them. Zero means not seeded yet.
uint64_t g_xs[2];

// Per-cipher xorshift, used only when the system random source fails.
void fallback_bytes(int which, unsigned char *p, size_t n) {
  uint64_t &x = g_xs[which];
  if (!x) {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // The cipher's index goes into the top byte, so that two generators seeded at the same instant
    // start from different values.
    x = (uint64_t(ts.tv_sec) * 1000000007ull) ^ uint64_t(ts.tv_nsec) ^ (uint64_t(which + 1) << 56);
    // Xorshift maps zero to zero, so a zero seed would produce nothing but zero bytes.
    if (!x) x = 0x9E3779B97F4A7C15ull;
  }
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    p[i] = static_cast<unsigned char>(x >> 32);
  }
}
#endif

}  // namespace

extern "C" {

// The writers append the low bytes of v, lowest first, and drop the rest: tp3c_w16 with 0x12345
// appends 45 23.
void tp3c_w16(tp3c_buf *buf, uint64_t v) {
  for (int i = 0; i < 2; ++i) tp3c_buf_byte(buf, int((v >> (8 * i)) & 0xFF));
}
void tp3c_w32(tp3c_buf *buf, uint64_t v) {
  for (int i = 0; i < 4; ++i) tp3c_buf_byte(buf, int((v >> (8 * i)) & 0xFF));
}
void tp3c_w64(tp3c_buf *buf, uint64_t v) {
  for (int i = 0; i < 8; ++i) tp3c_buf_byte(buf, int((v >> (8 * i)) & 0xFF));
}

// The readers take bytes one at a time, so p needs no alignment, but the caller must make sure the
// full width is there. A null pointer reads as 0; the bytes 40 00 read as 64.
uint16_t tp3c_r16(const void *p) {
  if (!p) return 0;
  const unsigned char *b = static_cast<const unsigned char *>(p);
  return uint16_t(b[0] | b[1] << 8);
}
uint32_t tp3c_r32(const void *p) {
  if (!p) return 0;
  const unsigned char *b = static_cast<const unsigned char *>(p);
  // Each byte is widened to unsigned before the shift, because a byte of 0x80 or more moved up by
  // 24 would not fit a signed int.
  return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}
uint64_t tp3c_r64(const void *p) {
  if (!p) return 0;
  const unsigned char *b = static_cast<const unsigned char *>(p);
  return uint64_t(tp3c_r32(b)) | uint64_t(tp3c_r32(b + 4)) << 32;
}

// A linear search, meant for messages rather than hot paths. The result is a string constant that
// the caller must not free.
const char *tp3c_ntstatus_name(uint32_t code) {
  for (const Name &n : k_names)
    if (n.code == code) return n.name;
  return "UNKNOWN";
}

const char *tp3c_dialect_name(int dialect) {
  switch (dialect) {
    case 0x0202: return "2.0.2";
    case 0x0210: return "2.1";
#ifndef TPSMBC_SMB2_ONLY
    case 0x0300: return "3.0";
    case 0x0302: return "3.0.2";
    case 0x0311: return "3.1.1";
#endif
    default: return "none";
  }
}

// Appends exactly 64 bytes, at the offsets tp3c_hdr_parse reads: command at 12, message id at 24,
// tree id at 36, session id at 40, signature at 48. Flags and signature are left zero for
// tp3c_sign_frame to fill in once the body has been appended.
void hdr_build(tp3c_buf *buf, uint16_t command, uint16_t credit_charge, uint32_t tree_id,
               uint64_t session_id, uint64_t message_id) {
  static const unsigned char kId[4] = {0xFE, 'S', 'M', 'B'};
  static const unsigned char kZero[16] = {};
  tp3c_buf_put(buf, kId, 4);
  tp3c_w16(buf, 64);
  tp3c_w16(buf, credit_charge);
  tp3c_w32(buf, 0);
  tp3c_w16(buf, command);
  // The number of credits asked for, one with each request.
  tp3c_w16(buf, 1);
  tp3c_w32(buf, 0);
  tp3c_w32(buf, 0);
  tp3c_w64(buf, message_id);
  // Four reserved bytes that bring the tree id to offset 36.
  tp3c_w32(buf, 0);
  tp3c_w32(buf, tree_id);
  tp3c_w64(buf, session_id);
  tp3c_buf_put(buf, kZero, 16);
}

// Clears out before the checks, so a refused frame leaves no old fields behind. The body and frame
// pointers refer into the caller's buffer and are good only while it lives and stays in place. A
// frame of exactly 64 bytes is accepted with body_len 0.
int tp3c_hdr_parse(const unsigned char *frame, size_t len, tp3c_hdr *out) {
  if (out) std::memset(out, 0, sizeof *out);
  if (!frame || !out || len < 64) return -1;
  if (frame[0] != 0xFE || frame[1] != 'S' || frame[2] != 'M' || frame[3] != 'B') return -1;
  if (tp3c_r16(frame + 4) != 64) return -1;
  out->status = tp3c_r32(frame + 8);
  out->command = tp3c_r16(frame + 12);
  out->credits = tp3c_r16(frame + 14);
  out->flags = tp3c_r32(frame + 16);
  out->message_id = tp3c_r64(frame + 24);
  out->tree_id = tp3c_r32(frame + 36);
  out->session_id = tp3c_r64(frame + 40);
  std::memcpy(out->signature, frame + 48, 16);
  out->is_signed = (out->flags & TP3C_FLAGS_SIGNED) != 0;
  out->body = frame + 64;
  out->body_len = len - 64;
  out->frame = frame;
  out->frame_len = len;
  return 0;
}

void tp3c_signing_key(int dialect, const unsigned char session_key[16],
                      const unsigned char *session_id_bytes, unsigned char out16[16]) {
  (void)session_id_bytes;
#ifndef TPSMBC_SMB2_ONLY
  if (trace_on()) {
    std::fprintf(stderr, "[signkey] dialect=0x%04x preauth=", unsigned(dialect));
    for (int i = 0; i < 8; ++i) std::fprintf(stderr, "%02x", tp3c_ws.preauth_hash[i]);
    std::fputc('\n', stderr);
  }
  if (dialect == 0x0311) {
    static const char kLabel[] = "SMBSigningKey\0";  // with the label's zero and the separator
    // The length 15 is the 13 letters of the label plus two zeros, one written out and one that
    // the compiler adds.
    tp3c_kdf_ctr_hmacsha256_lbl(session_key, 16, kLabel, 15, tp3c_ws.preauth_hash, 64, out16, 16);
    return;
  }
  if (dialect == 0x0300 || dialect == 0x0302) {
    // The context length 8 counts the 7 letters of SmbSign and its closing zero.
    tp3c_kdf3_0_ctr_hmacsha256(session_key, 16, "SMB2AESCMAC", "SmbSign", 8, out16, 16);
    return;
  }
#else
  if (trace_on()) std::fprintf(stderr, "[signkey] dialect=0x%04x\n", unsigned(dialect));
#endif
  std::memcpy(out16, session_key, 16);
}

// Must be the last change to a frame, since later edits to header or body break the signature. A
// frame shorter than a header is left as it is.
void tp3c_sign_frame(const unsigned char signing_key[16], unsigned char *frame, size_t len) {
  if (!frame || len < 64) return;
  std::memset(frame + 48, 0, 16);
  // The signed flag lies within the covered bytes, so it has to be set before the signature is
  // computed.
  uint32_t flags = tp3c_r32(frame + 16) | TP3C_FLAGS_SIGNED;
  for (int i = 0; i < 4; ++i) frame[16 + i] = static_cast<unsigned char>(flags >> (8 * i));
  unsigned char sig[16];
  compute_sig(signing_key, frame, len, (flags & TP3C_FLAGS_SERVER_TO_REDIR) ? 1 : 0, sig);
  std::memcpy(frame + 48, sig, 16);
}

// Blanks the signature field in the frame while computing and then puts the received bytes back,
// so the buffer must be writable and must not be read elsewhere meanwhile.
int tp3c_verify_frame(unsigned char *frame, size_t len, const unsigned char signing_key[16]) {
  if (!frame || len < 64 || !(tp3c_r32(frame + 16) & TP3C_FLAGS_SIGNED)) return -1;
  unsigned char got[16], want[16];
  std::memcpy(got, frame + 48, 16);
  std::memset(frame + 48, 0, 16);
  compute_sig(signing_key, frame, len, 1, want);
  std::memcpy(frame + 48, got, 16);
  return tp3c_ct_equal(got, want, 16);
}

// Works on a copy of the header so that the caller's bytes keep the received signature, which
// tp3c_sig_end needs. The algorithm is fixed here in st->kind, so later calls do not consult the
// bound state again.
void tp3c_sig_begin(tp3c_sig_stream *st, const unsigned char key[16], const unsigned char header[64]) {
  unsigned char h[64];
  std::memcpy(h, header, 64);
  std::memset(h + 48, 0, 16);
  st->kind = 0;
#ifndef TPSMBC_SMB2_ONLY
  int d = tp3c_ws.dialect;
  if (d == 0x0311 && tp3c_ws.sign_algo == 2) {
    unsigned char nonce[12];
    std::memcpy(nonce, h + 24, 8);
    nonce[8] = 1, nonce[9] = nonce[10] = nonce[11] = 0;  // a reply
    st->kind = 2;
    tp3ck_gcm_stream_begin(&st->gmac, key, nonce, 1);
    tp3ck_gcm_stream_aad(&st->gmac, h, 64);
    return;
  }
  if (d >= 0x0300 && tp3c_ws.sign_algo == 1) {
    st->kind = 1;
    tp3ck_cmac_init(&st->cmac, key);
    tp3ck_cmac_update(&st->cmac, h, 64);
    return;
  }
#endif
  tp3c_hmac256_init(&st->hmac, key, 16);
  tp3c_hmac256_update(&st->hmac, h, 64);
}

// Pieces may be cut anywhere but must come in message order. An empty piece returns early, so data
// is not looked at then.
void tp3c_sig_update(tp3c_sig_stream *st, const void *data, size_t n) {
  if (!n) return;
#ifndef TPSMBC_SMB2_ONLY
  if (st->kind == 2) return tp3ck_gcm_stream_aad(&st->gmac, data, n);
  if (st->kind == 1) return tp3ck_cmac_update(&st->cmac, data, n);
#endif
  tp3c_hmac256_update(&st->hmac, data, n);
}

// Takes the header as it was received, with its signature still in place at offset 48.
int tp3c_sig_end(tp3c_sig_stream *st, const unsigned char header[64]) {
  unsigned char want[32];
#ifndef TPSMBC_SMB2_ONLY
  if (st->kind == 2) {
    // An error from the GMAC stream counts as a mismatch.
    if (tp3ck_gcm_stream_end(&st->gmac, want) != 0) return 0;
  } else if (st->kind == 1) {
    tp3ck_cmac_final(&st->cmac, want);
  } else
#endif
  {
    tp3c_hmac256_final(&st->hmac, want);
  }
  return tp3c_ct_equal(header + 48, want, 16);
}

#ifndef TPSMBC_SMB2_ONLY
// Yields one key per direction: s2c opens replies and c2s seals requests. Both ciphers share the
// same labels, so is_gcm makes no difference. In 3.1.1 the 17 bytes are 15 letters and two zeros,
// and the hash must be complete, as for the signing key.
void tp3c_cipher_keys(int dialect, int is_gcm, const unsigned char session_key[16],
                      unsigned char s2c[16], unsigned char c2s[16]) {
  (void)is_gcm;
  if (dialect == 0x0311) {
    static const char kS2C[] = "SMBS2CCipherKey\0";
    static const char kC2S[] = "SMBC2SCipherKey\0";
    tp3c_kdf_ctr_hmacsha256_lbl(session_key, 16, kS2C, 17, tp3c_ws.preauth_hash, 64, s2c, 16);
    tp3c_kdf_ctr_hmacsha256_lbl(session_key, 16, kC2S, 17, tp3c_ws.preauth_hash, 64, c2s, 16);
    return;
  }
  tp3c_kdf3_0_ctr_hmacsha256(session_key, 16, "SMB2AESCCM", "ServerOut", 10, s2c, 16);
  // The space at the end of the context belongs to it: 8 letters, the space and the closing zero
  // make 10. Trimming it would derive a key the server does not share.
  tp3c_kdf3_0_ctr_hmacsha256(session_key, 16, "SMB2AESCCM", "ServerIn ", 10, c2s, 16);
}

// Chains the messages: the new hash is SHA-512 over the old 64-byte hash followed by the message.
// Each message must be added once, whole and in the order exchanged. Clearing preauth_known makes
// the next call start again from 64 zero bytes.
void tp3c_preauth_update(const unsigned char *message, size_t len) {
  if (!message || !len) return;
  bool tr = trace_on();
  if (tr) {
    std::fprintf(stderr, "[preauth] += %zu bytes (cmd=%u) head=", len,
                 len >= 14 ? unsigned(tp3c_r16(message + 12)) : 0u);
    for (size_t i = 0; i < len && i < 24; ++i) std::fprintf(stderr, "%02x", message[i]);
    std::fputc('\n', stderr);
  }
  if (!tp3c_ws.preauth_known) std::memset(tp3c_ws.preauth_hash, 0, 64);
  tp3c_sha512_ctx c;
  tp3c_sha512_init(&c);
  tp3c_sha512_update(&c, tp3c_ws.preauth_hash, 64);
  tp3c_sha512_update(&c, message, len);
  tp3c_sha512_final(&c, tp3c_ws.preauth_hash);
  tp3c_ws.preauth_known = 1;
  if (tr) {
    std::fprintf(stderr, "[preauth-hash] ");
    for (int i = 0; i < 8; ++i) std::fprintf(stderr, "%02x", tp3c_ws.preauth_hash[i]);
    std::fputc('\n', stderr);
  }
}

// Appends a 52-byte transform header and the encrypted message to out_buf, after whatever it
// already holds. In that header the tag is at 4, the nonce at 20, the message size at 36, the flag
// at 42 and the session id at 44.
int tp3c_encrypt_frame(const unsigned char key16[16], int is_gcm, uint64_t session_id,
                       const unsigned char *message, size_t len, uint64_t message_id,
                       tp3c_buf *out_buf) {
  (void)message_id;
  if (!out_buf || (!message && len) || len > 0xFFFFFFFFu) return -1;
  unsigned char th[52] = {0xFD, 'S', 'M', 'B'};
  // The nonce field has 16 bytes; GCM uses 12 of them and CCM 11, and the rest stay zero.
  size_t nlen = is_gcm ? 12 : 11;
  if (tp3c_random(th + 20, nlen)) fallback_bytes(is_gcm ? 1 : 0, th + 20, nlen);
  for (int i = 0; i < 4; ++i) th[36 + i] = static_cast<unsigned char>(uint64_t(len) >> (8 * i));
  th[42] = 1;
  for (int i = 0; i < 8; ++i) th[44 + i] = static_cast<unsigned char>(session_id >> (8 * i));
  size_t at = out_buf->len;
  tp3c_buf_put(out_buf, th, 52);
  tp3c_buf_put(out_buf, message, len);
  if (out_buf->failed) return -1;
  // Taken only after both appends, because growing the buffer may move it.
  unsigned char *h = out_buf->data + at;
  unsigned char tag[16];
  if (is_gcm) {
    tp3ck_gcm_ctx g;
    tp3ck_gcm_init(&g, key16);
    // The authenticated part is the 32 bytes from the nonce to the end of the header, 20 to 52.
    // The tag at 4 to 19 lies before it, so it can be filled in after sealing.
    tp3ck_gcm_seal(&g, h + 20, h + 20, 32, h + 52, len, tag);
    tp3c_wipe(&g, sizeof g);
  } else {
    tp3ck_ccm_ctx c;
    tp3ck_ccm_init(&c, key16);
    tp3ck_ccm_seal(&c, h + 20, h + 20, 32, h + 52, len, tag);
    tp3c_wipe(&c, sizeof c);
  }
  std::memcpy(h + 4, tag, 16);
  return 0;
}

// Returns the plaintext length, or -1 with the outputs cleared. They are set only once the tag has
// matched, so a caller does not get a pointer to unauthenticated data.
long tp3c_decrypt_frame(unsigned char *frame, size_t len, const unsigned char key16[16], int is_gcm,
                        uint64_t session_id, unsigned char **out_plain, size_t *out_len) {
  if (out_plain) *out_plain = nullptr;
  if (out_len) *out_len = 0;
  if (!frame || len <= 52) return -1;
  if (frame[0] != 0xFD || frame[1] != 'S' || frame[2] != 'M' || frame[3] != 'B') return -1;
  if (tp3c_r16(frame + 42) != 0x0001) return -1;
  if (session_id && tp3c_r64(frame + 44) != session_id) return -1;
  uint32_t size = tp3c_r32(frame + 36);
  // The size comes from the sender, so it is held against the bytes present: a frame of 100 bytes
  // can carry at most 48. Bytes beyond the stated size are ignored.
  if (size == 0 || size > len - 52) return -1;
  int rc;
  if (is_gcm) {
    tp3ck_gcm_ctx g;
    tp3ck_gcm_init(&g, key16);
    rc = tp3ck_gcm_open(&g, frame + 20, frame + 20, 32, frame + 52, size, frame + 4);
    tp3c_wipe(&g, sizeof g);
  } else {
    tp3ck_ccm_ctx c;
    tp3ck_ccm_init(&c, key16);
    rc = tp3ck_ccm_open(&c, frame + 20, frame + 20, 32, frame + 52, size, frame + 4);
    tp3c_wipe(&c, sizeof c);
  }
  if (rc) return -1;
  if (out_plain) *out_plain = frame + 52;
  if (out_len) *out_len = size;
  return long(size);
}
#endif

}  // extern "C"
