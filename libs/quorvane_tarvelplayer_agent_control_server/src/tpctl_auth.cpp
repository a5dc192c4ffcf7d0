// Pairing codes, token slots and the token check of a request.
#include <cstdio>
#include <cstring>

#include "tpctl_internal.h"

namespace {
// Issues short numeric pairing codes, trades a right code for a random bearer token, and checks
// the token a request carries. tpctl_auth_pair_begin stores one code with its expiry;
// tpctl_auth_pair_verify uses it up and files a new token through add_token_locked;
// tpctl_auth_check_request then matches requests against those slots and the configured static
// token. Pairing state and slots are shared under auth_mu, while the static token belongs to the
// configuration.
const int64_t kFailureWindowMs = 60000;
const int kMaxFailures = 5;

// Writing through a volatile pointer keeps the compiler from dropping the zeroing of memory that
// is not read again. Zeroed slots and pairing state also count as free and not pending.
void wipe(void* p, size_t n) {
  volatile uint8_t* v = static_cast<volatile uint8_t*>(p);
  while (n--) *v++ = 0;
}
}  // namespace

int tpctl_auth_pair_begin(tpctl_server* s, char* code_buf, size_t cap, int ttl_seconds) {
  if (!s || !code_buf || cap < 7) {
    tpctl_set_err(s, TPCTL_EINVAL, "tpctl_pair_begin: invalid buffer (need >= 7 bytes)");
    return TPCTL_EINVAL;
  }
  uint8_t rnd[4];
  if (tpctl_random_bytes(rnd, sizeof rnd) != 0) {
    tpctl_set_err(s, TPCTL_EINTERNAL, "CSPRNG failed");
    return TPCTL_EINTERNAL;
  }
  uint32_t v = uint32_t(rnd[0]) << 24 | uint32_t(rnd[1]) << 16 | uint32_t(rnd[2]) << 8 | rnd[3];
  wipe(rnd, sizeof rnd);
  char code[16];
  // Leading zeros are kept so the code has six digits: bytes 00 0F 42 45 give 1000005, which
  // becomes "000005".
  std::snprintf(code, sizeof code, "%06u", unsigned(v % 1000000u));
  int64_t now = tpctl_now_ms(s);
  // Zero or negative means 300 seconds, and 7200 is cut to 3600.
  int64_t life = ttl_seconds <= 0 ? 300 : (ttl_seconds > 3600 ? 3600 : ttl_seconds);
  {
    std::lock_guard<std::mutex> g(s->auth_mu);
    std::memcpy(s->pairing.code, code, sizeof code);
    s->pairing.expiry = now + life * 1000;
    s->pairing.pending = 1;
    std::memcpy(code_buf, code, 7);
  }
  wipe(code, sizeof code);
  return TPCTL_OK;
}

// The caller holds auth_mu. A token already stored has its slot refreshed instead of taking a
// second one; otherwise the first free slot is used, and with all 32 taken the one with the oldest
// added time is overwritten. Tokens of 128 characters or more are refused.
int add_token_locked(tpctl_server* s, const char* token, const char* label, int read_only, int64_t now) {
  if (!token || !*token || strnlen(token, 128) >= 128) return TPCTL_EINVAL;
  int match = -1;
  for (int i = 0; i < 32; ++i) {
    int eq = tpctl_ct_equal(token, s->tokens[i].token) & int(s->tokens[i].in_use != 0);
    if (eq && match < 0) match = i;
  }
  tpctl_token_slot* slot;
  if (match >= 0) {
    slot = &s->tokens[match];
    slot->read_only = read_only ? 1 : 0;
    slot->added = now;
    tpctl_copy_field(slot->label, sizeof slot->label, label ? label : "");
    return TPCTL_OK;
  }
  int pick = -1;
  for (int i = 0; i < 32 && pick < 0; ++i)
    if (!s->tokens[i].in_use) pick = i;
  if (pick < 0) {
    pick = 0;
    for (int i = 1; i < 32; ++i)
      if (s->tokens[i].added < s->tokens[pick].added) pick = i;
  }
  slot = &s->tokens[pick];
  wipe(slot, sizeof *slot);
  slot->in_use = 1;
  slot->read_only = read_only ? 1 : 0;
  slot->added = now;
  tpctl_copy_field(slot->token, sizeof slot->token, token);
  tpctl_copy_field(slot->label, sizeof slot->label, label ? label : "");
  return TPCTL_OK;
}

int tpctl_auth_pair_verify(tpctl_server* s, const char* code, const char* label, char* token_buf, size_t cap) {
  if (!s || !code || !token_buf || cap <= 64) {
    tpctl_set_err(s, TPCTL_EINVAL, "tpctl_pair_verify: invalid arguments (need token cap >= 65)");
    return TPCTL_EINVAL;
  }
  int64_t now = tpctl_now_ms(s);
  int rc;
  {
    std::lock_guard<std::mutex> g(s->auth_mu);
    tpctl_pairing& p = s->pairing;
    int kept = 0;
    // Drops failures that are 60 seconds old or more, packing the rest in place. At now = 100000,
    // one from 30000 goes and one from 50000 stays.
    for (int i = 0; i < p.failure_count; ++i)
      if (now - p.failures[i] < kFailureWindowMs) p.failures[kept++] = p.failures[i];
    p.failure_count = kept;
    // The code is checked first: wrong guesses never keep the user's right code out.
    // Too many of them end the code instead, and the user starts pairing again.
    if (!p.pending || p.expiry < now || !tpctl_ct_equal(code, p.code)) {
      if (p.pending && p.failure_count < kMaxFailures) p.failures[p.failure_count++] = now;
      // The fifth wrong guess inside the window wipes the code, so later guesses get TPCTL_EAUTH
      // until a new pairing begins.
      if (p.pending && p.failure_count >= kMaxFailures) {
        wipe(&p, sizeof p);
        rc = TPCTL_ERATE;
      } else {
        rc = TPCTL_EAUTH;
      }
    } else {
      // The code works once: it is gone before the token is made, so a failure below also means
      // pairing again.
      wipe(&p, sizeof p);
      uint8_t rnd[32];
      char token[65];
      if (tpctl_random_bytes(rnd, sizeof rnd) != 0) {
        rc = TPCTL_EINTERNAL;
      } else {
        tpctl_hex_encode(rnd, sizeof rnd, token);
        rc = add_token_locked(s, token, label ? label : "paired", 0, now);
        if (rc == TPCTL_OK) std::memcpy(token_buf, token, 65);
      }
      wipe(rnd, sizeof rnd);
      wipe(token, sizeof token);
    }
  }
  switch (rc) {
    case TPCTL_OK: break;
    case TPCTL_ERATE: tpctl_set_err(s, rc, "Too many wrong pairing codes: the code has ended"); break;
    case TPCTL_EAUTH: tpctl_set_err(s, rc, "Invalid or expired pairing code"); break;
    case TPCTL_EINTERNAL: tpctl_set_err(s, rc, "CSPRNG failed"); break;
    default: tpctl_set_err(s, rc, "tpctl_pair_verify: failed to store token"); break;
  }
  return rc;
}

int tpctl_auth_revoke_all(tpctl_server* s) {
  std::lock_guard<std::mutex> g(s->auth_mu);
  wipe(s->tokens, sizeof s->tokens);
  wipe(&s->pairing, sizeof s->pairing);
  return TPCTL_OK;
}

// The caller holds the configuration lock (the static token lives in the configuration).
int tpctl_auth_count(tpctl_server* s) {
  int n = s->cfg.static_token.empty() ? 0 : 1;
  std::lock_guard<std::mutex> g(s->auth_mu);
  for (const auto& t : s->tokens) n += t.in_use ? 1 : 0;
  return n;
}

int tpctl_auth_is_active_cfg(const tpctl_cfg& cfg) {
  if (cfg.require_auth == 1) return 1;
  if (cfg.require_auth == 0) return 0;
  // Any setting other than 0 or 1 decides by address: a loopback host needs no token, any other
  // does.
  return tpctl_is_loopback_host(cfg.bind_host.c_str()) ? 0 : 1;
}

int tpctl_auth_is_active(tpctl_server* s) {
  if (!s) return 0;
  std::lock_guard<std::mutex> g(s->cfg_mu);
  return tpctl_auth_is_active_cfg(s->cfg);
}

int tpctl_auth_check_request(tpctl_server* s, const tpctl_view& v, const tpctl_http_req* req, int* ro_out) {
  *ro_out = 0;
  const char* h = tpctl_http_header(req, "Authorization");
  if (!h || tpctl_strncasecmp(h, "Bearer ", 7) != 0) return 0;
  const char* tok = h + 7;
  while (*tok == ' ' || *tok == '\t') ++tok;
  if (!*tok) return 0;
  int matched = 0, ro = 0;
  if (!v.cfg.static_token.empty()) matched |= tpctl_ct_equal(tok, v.cfg.static_token.c_str());
  {
    std::lock_guard<std::mutex> g(s->auth_mu);
    // The loop has no early exit and uses & instead of &&, so its length does not tell which slot
    // matched.
    for (const auto& slot : s->tokens) {
      int eq = tpctl_ct_equal(tok, slot.token) & int(slot.in_use != 0);
      matched |= eq;
      ro |= eq & int(slot.read_only != 0);
    }
  }
  if (matched) *ro_out = ro;
  return matched;
}
