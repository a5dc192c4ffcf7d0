// SSH user authentication (password, public key, keyboard-interactive) and the
// connection protocol: session channels with flow control, subsystems, exec,
// keepalive and reconnect.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tpssh/conn.h"
#include "tpssh/keys.h"
#include "tpssh/plat.h"

namespace {

const size_t kChanBufMax = 16u << 20;  // a server that ignores our window cannot grow it further
// Once a receive window falls to this value or lower, tpsshc_channel_read and tpsshc_exec top it
// up.
const uint32_t kWindowLow = 1048575u;

// Sends set_err text to the connection for the length of one operation. Restoring prev lets
// operations nest, and c->err must hold the 512 bytes set_err may write.
struct ErrScope {
  char* prev;
  explicit ErrScope(tpsshc_conn* c) : prev(tpssh_err_scope(c->err)) {}
  ~ErrScope() { tpssh_err_scope(prev); }
};

// Held for short steps and released before any wait_for, so a thread waiting on the network does
// not block others on the lock.
struct Lock {
  tpsshc_conn* c;
  explicit Lock(tpsshc_conn* conn) : c(conn) { conn_lock(c); }
  ~Lock() { conn_unlock(c); }
};

enum Wait { W_DONE, W_CLOSED, W_TIMEOUT, W_READ, W_PROTO };

// Drives the connection until done() holds. The condition is tested first, so an answer that has
// already arrived wins over a closed connection or a passed deadline. With tick set, keepalives go
// out during the wait.
template <class F>
Wait wait_for(tpsshc_conn* c, uint64_t deadline, bool tick, F done) {
  for (;;) {
    if (done()) return W_DONE;
    if (c->p.closed) return W_CLOSED;
    if (plat_now_ms() >= deadline) return W_TIMEOUT;
    if (tick) conn_tick(c);
    int r = conn_step(c);
    // From conn_step, -1 means that reading failed and -2 that the protocol was broken;
    // wait_failed turns these into -3 and -6.
    if (r == -1) return W_READ;
    if (r == -2) return W_PROTO;
  }
}

const char* lost(const tpsshc_conn* c) { return c->p.close_reason[0] ? c->p.close_reason : "connection lost"; }
const char* proto(const tpsshc_conn* c) { return c->p.close_reason[0] ? c->p.close_reason : "protocol error"; }

// The error of a wait that did not end in W_DONE, its message led by what: -3 for a lost or
// closed connection, -10 for the deadline, -6 for a protocol error.
int wait_failed(const tpsshc_conn* c, Wait w, const char* what, const char* timeout_text = "timed out") {
  switch (w) {
    case W_CLOSED:
      set_err("%s: %s", what, lost(c));
      return -3;
    case W_TIMEOUT:
      set_err("%s: %s", what, timeout_text);
      return -10;
    case W_READ:
      set_err("%s: connection closed by peer", what);
      return -3;
    default:
      set_err("%s: %s", what, proto(c));
      return -6;
  }
}
bool up(const tpsshc_conn* c) { return c->connected && !c->p.closed; }

// Closes with code 2 and returns -1, so a message handler can reject bad input in one return
// statement.
int bad(tpsshc_conn* c, const char* why) {
  conn_close(c, 2, why);
  return -1;
}

// The buffer is freed before the memset, which would otherwise lose its pointer. The slot index
// doubles as our channel number on the wire.
void chan_reset(chan* ch, uint32_t idx) {
  wb_free(&ch->data);
  std::memset(ch, 0, sizeof *ch);
  wb_init(&ch->data, kChanBufMax);
  ch->in_use = 1;
  ch->local_id = idx;
  ch->recv_window = TPSSHC_WINDOW;
}

// Clearing in_use is how waiting operations learn that the channel is gone. The slot itself stays
// in the table, so their chan pointers remain valid.
void chan_release(chan* ch) {
  wb_free(&ch->data);
  std::memset(ch, 0, sizeof *ch);
  wb_init(&ch->data, kChanBufMax);
}

size_t chan_avail(const chan* ch) { return ch->data.len - ch->data_pos; }

void send_u32_msg(tpsshc_conn* c, uint8_t m, uint32_t v) {
  wbuf b;
  wb_init(&b, 0);
  wb_u8(&b, m);
  wb_u32(&b, v);
  conn_send(c, &b);
  wb_free(&b);
}

// Grants exactly what has been used since the last refill and resets the local count in the same
// step; doing one without the other would make the two sides disagree about the window.
void send_window_adjust(tpsshc_conn* c, chan* ch) {
  uint32_t inc = TPSSHC_WINDOW - ch->recv_window;
  wbuf b;
  wb_init(&b, 0);
  wb_u8(&b, 93);
  wb_u32(&b, ch->remote_id);
  wb_u32(&b, inc);
  conn_send(c, &b);
  wb_free(&b);
  ch->recv_window = TPSSHC_WINDOW;
}

// Sends EOF (96) and then CLOSE (97). The flags make a second call send nothing.
void chan_close_local(tpsshc_conn* c, chan* ch) {
  if (!ch->eof_sent) {
    send_u32_msg(c, 96, ch->remote_id);
    ch->eof_sent = 1;
  }
  if (!ch->close_sent) {
    send_u32_msg(c, 97, ch->remote_id);
    ch->close_sent = 1;
  }
}

bool chan_ok(const tpsshc_conn* c, int ch) { return ch >= 0 && ch < TPSSHC_CHANNELS && c->ch[ch].in_use; }

// First step of every sign-in: the "ssh-userauth" service.
int request_service(tpsshc_conn* c, uint64_t deadline) {
  // One acceptance serves every later sign-in attempt on this session; conn_reset_session clears
  // it.
  if (c->service_accepted) return 0;
  wbuf b;
  wb_init(&b, 0);
  wb_u8(&b, 5);
  wb_cstr(&b, "ssh-userauth");
  conn_send(c, &b);
  wb_free(&b);
  // A non-empty methods list is the sign of a refusal, so an old one must go before the wait
  // starts.
  c->methods[0] = 0;
  Wait w = wait_for(c, deadline, true, [&] { return c->service_accepted || c->methods[0]; });
  switch (w) {
    case W_DONE:
      if (c->service_accepted) return 0;
      set_err("auth refused (server offers: %s)", c->methods);
      return -5;
    default:
      return wait_failed(c, w, "auth", "timed out waiting for ssh-userauth");
  }
}

const char kKbdRefused[] = "keyboard-interactive asks for more than a password";

// Returns 0 on success, -5 if the server refused or the prompts were not acceptable, and the
// wait_failed codes otherwise. Clearing methods first makes a non-empty list mean a new refusal.
int wait_verdict(tpsshc_conn* c, uint64_t deadline) {
  c->methods[0] = 0;
  Wait w = wait_for(c, deadline, true, [&] { return c->authenticated || c->methods[0] || c->kbd_refused; });
  switch (w) {
    case W_DONE:
      if (c->authenticated) return 0;
      if (c->kbd_refused) set_err("%s", kKbdRefused);
      return -5;
    default:
      return wait_failed(c, w, "auth");
  }
}

void userauth_head(wbuf* b, const char* user, const char* method) {
  wb_u8(b, 50);
  wb_cstr(b, user);
  wb_cstr(b, "ssh-connection");
  wb_cstr(b, method);
}

// A null answer counts as an empty one. kbd_pending is raised before sending because message 60
// also serves public-key sign-in, and handle_userauth_reply uses the flag to tell them apart.
int try_kbdint(tpsshc_conn* c, const char* user, const char* answer, uint64_t deadline) {
  std::snprintf(c->kbd_answer, sizeof c->kbd_answer, "%s", answer ? answer : "");
  c->kbd_answered = c->kbd_empty_rounds = c->kbd_refused = 0;
  wbuf b;
  wb_init(&b, 0);
  userauth_head(&b, user, "keyboard-interactive");
  // The two empty strings are the language tag and the submethods hint.
  wb_cstr(&b, "");
  wb_cstr(&b, "");
  c->kbd_pending = 1;
  conn_send(c, &b);
  wb_free(&b);
  int rc = wait_verdict(c, deadline);
  c->kbd_pending = 0;
  return rc;
}

// Argument and state checks shared by the three sign-in operations; remembers the user.
int auth_begin(tpsshc_conn* c, const char* prefix) {
  Lock l(c);
  if (!up(c)) {
    set_err("%s: not connected", prefix);
    return -2;
  }
  if (c->authenticated) {
    set_err("already authenticated (disconnect + reconnect to re-auth)");
    return -2;
  }
  c->kbd_refused = 0;
  return 0;
}

// A prompt for the password itself, not for a code, a PIN or a one-time password.
bool asks_for_password(const uint8_t* p, size_t n) {
  std::string t(reinterpret_cast<const char*>(p), n);
  // The cast matters because tolower is undefined for negative char values.
  for (char& ch : t) ch = char(std::tolower(static_cast<unsigned char>(ch)));
  if (t.find("password") == std::string::npos) return false;
  for (const char* other : {"one-time", "one time", "otp"})
    if (t.find(other) != std::string::npos) return false;
  return true;
}

// Eight rounds without prompts are answered; the ninth ends the attempt.
const uint32_t kKbdEmptyRounds = 8;

// Answers one round of prompts during try_kbdint. Malformed input closes the connection, whereas
// an unsuitable prompt just ends the attempt.
int handle_info_request(tpsshc_conn* c, rbuf* r) {
  char name[128], instr[256], lang[64];
  if (rb_cstr(r, name, sizeof name) || rb_cstr(r, instr, sizeof instr) || rb_cstr(r, lang, sizeof lang))
    return bad(c, "bad USERAUTH_INFO_REQUEST");
  uint32_t n = rb_u32(r);
  if (r->failed || n > 16) return bad(c, "bad INFO_REQUEST prompts");
  // More than one prompt rules out the password, yet the loop still parses each prompt so that a
  // truncated message is caught.
  bool password_prompt = n == 1;
  for (uint32_t i = 0; i < n; ++i) {
    size_t pl = 0;
    const uint8_t* prompt = rb_str(r, &pl);
    if (!prompt) return bad(c, "bad prompt");
    uint8_t echo = rb_u8(r);
    if (r->failed) return bad(c, "bad prompt");
    if (echo || !asks_for_password(prompt, pl)) password_prompt = false;
  }
  // The password goes to one hidden password prompt, once; rounds without prompts ask
  // nothing and are answered with nothing. Anything else ends the attempt unanswered.
  if (n == 0 ? ++c->kbd_empty_rounds > kKbdEmptyRounds : !password_prompt || c->kbd_answered) {
    // Returning 0 keeps the connection usable; wait_verdict sees the flag and reports -5. A second
    // "Password:" prompt lands here because kbd_answered is already 1.
    c->kbd_refused = 1;
    return 0;
  }
  if (n) c->kbd_answered = 1;
  wbuf b;
  wb_init(&b, 0);
  wb_u8(&b, 61);
  wb_u32(&b, n);
  if (n) wb_cstr(&b, c->kbd_answer);
  conn_send(c, &b);
  tp_wipe(b.data, b.cap);
  wb_free(&b);
  return c->p.closed ? -1 : 0;
}

// Wipes the whole field first, so a shorter value leaves no tail of the old one. For that reason s
// must not point into dst; tpsshc_reconnect passes local copies.
void remember(char* dst, size_t cap, const char* s) {
  tp_wipe(dst, cap);
  std::snprintf(dst, cap, "%s", s ? s : "");
}

}  // namespace

extern "C" {

void conn_release_channels(tpsshc_conn* c) {
  for (auto& ch : c->ch) chan_release(&ch);
}

// Clears what belongs to one session. The user, password, key text, passphrase and method_used
// stay, because tpsshc_reconnect signs in again with them.
void conn_reset_session(tpsshc_conn* c) {
  c->service_accepted = c->pk_accepted = c->exit_received = 0;
  c->kbd_pending = c->pk_pending = 0;
  c->kbd_answered = c->kbd_empty_rounds = c->kbd_refused = 0;
  c->methods[0] = 0;
  tp_wipe(c->kbd_answer, sizeof c->kbd_answer);
  c->authenticated = 0;
  conn_release_channels(c);
  wb_free(&c->cmd_out);
  wb_free(&c->cmd_err);
  c->exit_code = 0;
  // Restarts the keepalive clock so the first message waits a full interval.
  c->last_keepalive_ms = plat_now_ms();
}

// Sends a keepalive once the interval has passed since the last one; other traffic does not
// postpone it.
void conn_tick(tpsshc_conn* c) {
  if (!up(c) || c->keepalive_s < 1) return;
  uint64_t now = plat_now_ms();
  if (now - c->last_keepalive_ms < uint64_t(c->keepalive_s) * 1000u) return;
  c->last_keepalive_ms = now;
  wbuf b;
  wb_init(&b, 0);
  wb_u8(&b, 80);
  wb_cstr(&b, "keepalive@openssh.com");
  // Zero asks for no reply, so a silent peer is not detected here.
  wb_u8(&b, 0);
  conn_send(c, &b);
  wb_free(&b);
}

// p[0] is the message number, so n must be at least 1 or n - 1 would wrap. The same holds for the
// two handlers below.
int handle_service_accept(tpsshc_conn* c, const uint8_t* p, size_t n) {
  rbuf r;
  rb_init(&r, p + 1, n - 1);
  char name[64];
  if (rb_cstr(&r, name, sizeof name) != 0 || std::strcmp(name, "ssh-userauth") != 0) {
    conn_close(c, 7, "unexpected service accept");
    return -1;
  }
  c->service_accepted = 1;
  return 0;
}

int handle_userauth_reply(tpsshc_conn* c, const uint8_t* p, size_t n) {
  rbuf r;
  rb_init(&r, p + 1, n - 1);
  switch (p[0]) {
    // Failure: the server's list of remaining methods is stored and its partial-success byte is
    // read but not used. Storing the list is what ends wait_verdict.
    case 51: {
      size_t ml = 0;
      const uint8_t* m = rb_str(&r, &ml);
      rb_u8(&r);
      if (!m || r.failed || ml >= 256 || std::memchr(m, 0, ml)) return bad(c, "bad USERAUTH_FAILURE");
      size_t keep = ml < sizeof c->methods - 1 ? ml : sizeof c->methods - 1;
      std::memcpy(c->methods, m, keep);
      c->methods[keep] = 0;
      // An empty list still ends the wait.
      if (keep == 0) std::snprintf(c->methods, sizeof c->methods, "%s", "none");
      return 0;
    }
    case 52:
      c->authenticated = 1;
      return 0;
    // A banner is accepted and its text dropped.
    case 53:
      return 0;
    // Message 60 is either a keyboard-interactive prompt or the acceptance of a public key; the
    // pending flags decide which. With neither set it is ignored.
    case 60:
      if (c->kbd_pending) return handle_info_request(c, &r);
      if (c->pk_pending) c->pk_accepted = 1;
      return 0;
    default:
      return bad(c, "unexpected userauth message");
  }
}

// Applies server messages to the channel table. The waiting operations see the result through
// fields such as confirmed, send_window, reply and in_use.
int handle_connection_msg(tpsshc_conn* c, const uint8_t* p, size_t n) {
  rbuf r;
  rb_init(&r, p + 1, n - 1);
  const uint8_t m = p[0];
  if (m == 80) {
    char name[128];
    if (rb_cstr(&r, name, sizeof name) != 0) return bad(c, "bad GLOBAL_REQUEST");
    int want = rb_bool(&r);
    // Global requests that want an answer get REQUEST_FAILURE (82), whatever their name.
    if (!r.failed && want) {
      const uint8_t f = 82;
      send_raw_packet(&c->p, &f, 1);
    }
    return c->p.closed ? -1 : 0;
  }
  // Channels opened by the server are refused with reason 1; this client opens its own.
  if (m == 90) {
    char type[64];
    if (rb_cstr(&r, type, sizeof type) != 0) return bad(c, "bad CHANNEL_OPEN");
    uint32_t sender = rb_u32(&r);
    if (r.failed) return bad(c, "bad CHANNEL_OPEN");
    wbuf b;
    wb_init(&b, 0);
    wb_u8(&b, 92);
    wb_u32(&b, sender);
    wb_u32(&b, 1);
    wb_cstr(&b, "administratively prohibited");
    wb_cstr(&b, "");
    conn_send(c, &b);
    wb_free(&b);
    return c->p.closed ? -1 : 0;
  }
  if (m < 91 || m > 100) return 0;
  uint32_t id = rb_u32(&r);
  // A truncated message reads as id 0, a real slot, so each case checks for a failed read before
  // touching ch. An unknown id gives null, which most cases quietly accept because messages can
  // arrive after a local close.
  chan* ch = id < TPSSHC_CHANNELS && c->ch[id].in_use ? &c->ch[id] : nullptr;
  switch (m) {
    case 91: {
      uint32_t remote = rb_u32(&r), win = rb_u32(&r);
      // The server's maximum packet size is read to check the message and then dropped.
      rb_u32(&r);
      if (r.failed || !ch) return bad(c, "bad CHANNEL_OPEN_CONFIRMATION");
      ch->remote_id = remote;
      ch->send_window = win;
      ch->confirmed = 1;
      return 0;
    }
    case 92: {
      uint32_t reason = rb_u32(&r);
      size_t dl = 0;
      rb_str(&r, &dl);
      if (r.failed) return bad(c, "bad CHANNEL_OPEN_FAILURE");
      // Releasing the slot ends the wait in chan_open_session, which then reports the refusal.
      if (ch) chan_release(ch);
      set_err("channel open failed: reason %u", reason);
      return 0;
    }
    case 93: {
      uint32_t inc = rb_u32(&r);
      if (r.failed) return bad(c, "bad WINDOW_ADJUST");
      // Saturates instead of wrapping: with a window of 0xFFFFFFF0, an increment of 0x20 exceeds
      // the 0xF left and gives 0xFFFFFFFF.
      if (ch) ch->send_window = inc > 0xFFFFFFFFu - ch->send_window ? 0xFFFFFFFFu : ch->send_window + inc;
      return 0;
    }
    case 94:
    case 95: {
      // Extended data carries a type code before its bytes; the code is skipped.
      if (m == 95) rb_u32(&r);
      size_t dl = 0;
      const uint8_t* d = rb_str(&r, &dl);
      if (!d) return bad(c, "bad CHANNEL_DATA");
      if (!ch) return 0;
      // A peer that sends more than it was granted brings the count to 0, not below it.
      ch->recv_window = dl > ch->recv_window ? 0 : ch->recv_window - uint32_t(dl);
      // Output of an exec channel goes to buffers shared by the whole connection, so two commands
      // running at once would mix their output.
      if (ch->mode == 2) {
        wbuf* to = m == 94 ? &c->cmd_out : &c->cmd_err;
        size_t lim = size_t(c->exec_cap) + 1;  // one byte past the cap marks it exceeded
        // With a cap of 100, lim is 101; if 90 bytes are stored and 50 arrive, 11 are kept. The
        // length of 101 then tells tpsshc_exec that the cap was passed.
        size_t room = to->len < lim ? lim - to->len : 0;
        wb_put(to, d, dl < room ? dl : room);
      } else if (m == 94) {
        // Moves unread bytes to the front once at least half has been read, which limits copying.
        // With 600 of 1000 read, 400 bytes move.
        if (ch->data_pos && ch->data_pos >= ch->data.len / 2) {
          wb_consume(&ch->data, ch->data_pos);
          ch->data_pos = 0;
        }
        wb_put(&ch->data, d, dl);
        if (ch->data.failed) return bad(c, "channel buffer overflow");
      }
      return 0;
    }
    case 96:
      if (r.failed) return bad(c, "bad CHANNEL_EOF");
      // EOF marks the end of the stream but leaves buffered data readable.
      if (ch) ch->peer_finished = 1;
      return 0;
    case 97:
      if (r.failed) return bad(c, "bad CHANNEL_CLOSE");
      if (ch) chan_release(ch);
      return 0;
    case 98: {
      char type[64];
      if (r.failed || !ch || rb_cstr(&r, type, sizeof type) != 0) return bad(c, "bad CHANNEL_REQUEST");
      int want = rb_bool(&r);
      if (!std::strcmp(type, "exit-status")) {
        uint32_t code = rb_u32(&r);
        if (!r.failed) {
          c->exit_code = int(code);
          c->exit_received = 1;
        }
      } else if (!std::strcmp(type, "exit-signal")) {
        // A command killed by a signal is reported as 127; the signal's name is not read.
        c->exit_code = 127;
        // Other requests that want a reply are refused with CHANNEL_FAILURE (100).
        c->exit_received = 1;
      } else if (want && !r.failed) {
        send_u32_msg(c, 100, ch->remote_id);
      }
      return c->p.closed ? -1 : 0;
    }
    default:  // 99, 100
      if (r.failed) return bad(c, "bad CHANNEL_SUCCESS");
      // Replies count just when one is awaited. tpsshc_exec does not set reply_pending, so the
      // answer to its request is ignored here.
      if (ch && ch->reply_pending) {
        ch->reply_pending = 0;
        ch->reply = m == 99 ? 1 : -1;
      }
      return 0;
  }
}

// Tries the password method and, if the server refuses it, keyboard-interactive with the same
// password. Returns 0 on success and a negative code otherwise.
int tpsshc_auth_password(tpsshc_conn* c, const char* user, const char* password) {
  if (!c) return -1;
  ErrScope es(c);
  // These limits match the stored fields of 65 and 257 bytes, so remember does not cut a value
  // that tpsshc_reconnect needs later.
  if (!user || !*user || std::strlen(user) > 64 || !password || std::strlen(password) > 256) {
    set_err("auth_password: bad user or password");
    return -1;
  }
  int rc = auth_begin(c, "auth_password");
  if (rc) return rc;
  {
    Lock l(c);
    remember(c->user, sizeof c->user, user);
    remember(c->password, sizeof c->password, password);
  }
  // One deadline covers all steps, so a slow first step leaves less time for the next.
  const uint64_t deadline = conn_deadline(c);
  if ((rc = request_service(c, deadline)) != 0) return rc;
  wbuf b;
  wb_init(&b, 0);
  userauth_head(&b, user, "password");
  // Zero marks a plain sign-in rather than a password change.
  wb_u8(&b, 0);
  wb_cstr(&b, password);
  conn_send(c, &b);
  tp_wipe(b.data, b.cap);
  wb_free(&b);
  rc = wait_verdict(c, deadline);
  // Only a refusal leads to the second method; a timeout or a lost connection does not.
  if (rc == -5) rc = try_kbdint(c, user, password, deadline);
  if (rc != 0) {
    if (c->kbd_refused) set_err("%s", kKbdRefused);
    else set_err("auth failed (server offers: %s)", c->methods);
    return rc;
  }
  Lock l(c);
  // Tells tpsshc_reconnect which sign-in to repeat: 1 for password, 2 for key, 3 for
  // keyboard-interactive.
  c->method_used = 1;
  return 0;
}

int tpsshc_auth_keyboard_interactive(tpsshc_conn* c, const char* user, const char* answer) {
  if (!c) return -1;
  ErrScope es(c);
  if (!user || !*user || std::strlen(user) > 64 || (answer && std::strlen(answer) > 256)) {
    set_err("auth_kbdint: bad user or answer");
    return -1;
  }
  int rc = auth_begin(c, "auth_kbdint");
  if (rc) return rc;
  {
    Lock l(c);
    remember(c->user, sizeof c->user, user);
    // The answer shares the password field, from which tpsshc_reconnect takes it back.
    remember(c->password, sizeof c->password, answer);
  }
  const uint64_t deadline = conn_deadline(c);
  if ((rc = request_service(c, deadline)) != 0) return rc;
  rc = try_kbdint(c, user, answer, deadline);
  if (rc == 0) {
    Lock l(c);
    c->method_used = 3;
  }
  return rc;
}

// Asks first whether the server would accept the key and signs only after a yes. The key text and
// passphrase are kept for tpsshc_reconnect once sign-in has succeeded.
int tpsshc_auth_key(tpsshc_conn* c, const char* user, const char* key_text, const char* passphrase) {
  if (!c) return -1;
  ErrScope es(c);
  if (!user || !*user || std::strlen(user) > 64) {
    set_err("auth_key: bad user");
    return -1;
  }
  if (!key_text || !*key_text) {
    set_err("auth_key: empty private key");
    return -1;
  }
  int rc = auth_begin(c, "auth_key");
  if (rc) return rc;
  ssh_key k;
  char kerr[256];
  // The key is tried as Ed25519 and then as RSA, with k released in between. If both fail, the
  // message comes from the RSA attempt.
  if (key_parse_private(key_text, "ssh-ed25519", passphrase, &k, kerr, sizeof kerr) != 0) {
    key_free(&k);
    if (key_parse_private(key_text, "ssh-rsa", passphrase, &k, kerr, sizeof kerr) != 0) {
      key_free(&k);
      set_err("auth_key: %s", kerr);
      return -8;
    }
  }
  // Releases the parsed key on every return from here on.
  struct Wipe {
    ssh_key* k;
    ~Wipe() { key_free(k); }
  } wipe{&k};
  {
    Lock l(c);
    remember(c->user, sizeof c->user, user);
  }
  const uint64_t deadline = conn_deadline(c);
  if ((rc = request_service(c, deadline)) != 0) return rc;
  const char* alg = k.type == KEY_ED25519 ? "ssh-ed25519" : "rsa-sha2-256";
  wbuf b;
  wb_init(&b, 0);
  userauth_head(&b, user, "publickey");
  // Zero means that no signature follows: this is a question, answered with 60 or 51.
  wb_u8(&b, 0);
  wb_cstr(&b, alg);
  wb_str(&b, k.blob, size_t(k.blob_len));
  c->pk_accepted = 0;
  // Raised before sending so that message 60 is taken as the key's acceptance.
  c->pk_pending = 1;
  c->methods[0] = 0;
  conn_send(c, &b);
  wb_free(&b);
  Wait w = wait_for(c, deadline, false, [&] { return c->pk_accepted || c->methods[0]; });
  c->pk_pending = 0;
  switch (w) {
    case W_DONE:
      if (c->pk_accepted) break;
      set_err("auth_key: server refused key (%s)", c->methods);
      return -5;
    default:
      return wait_failed(c, w, "auth_key");
  }
  wbuf data, sig;
  wb_init(&data, 0);
  wb_init(&sig, 0);
  // The signature covers the session id followed by the request itself, which ties it to this
  // connection.
  wb_str(&data, c->session_id, size_t(c->session_id_len));
  userauth_head(&data, user, "publickey");
  wb_u8(&data, 1);
  wb_cstr(&data, alg);
  wb_str(&data, k.blob, size_t(k.blob_len));
  if (data.failed || key_sign(&k, alg, data.data, data.len, &sig) != 0) {
    wb_free(&data);
    wb_free(&sig);
    set_err("key sign failed");
    return -8;
  }
  wb_init(&b, 0);
  // Skips the session id and its 4-byte length, so a 32-byte id means starting at offset 36. The
  // bytes sent are then the very bytes that were signed.
  wb_put(&b, data.data + 4 + c->session_id_len, data.len - 4 - size_t(c->session_id_len));
  wb_str(&b, sig.data, sig.len);
  wb_free(&data);
  wb_free(&sig);
  conn_send(c, &b);
  wb_free(&b);
  rc = wait_verdict(c, deadline);
  if (rc != 0) return rc;
  Lock l(c);
  c->method_used = 2;
  // If the caller passed the stored pointer itself, the text is already in place, and replacing it
  // would free the string being used.
  if (c->key_text != key_text) {
    char* copy = strdup(key_text);
    if (c->key_text) {
      tp_wipe(c->key_text, std::strlen(c->key_text));
      std::free(c->key_text);
    }
    c->key_text = copy;
  }
  remember(c->passphrase, sizeof c->passphrase, passphrase);
  return 0;
}

namespace {

// Returns the slot index or a negative code. The slot is found and claimed under one lock, so two
// threads cannot take the same one.
int chan_open_session(tpsshc_conn* c, uint64_t deadline) {
  int idx = -1;
  {
    Lock l(c);
    for (int i = 0; i < TPSSHC_CHANNELS && idx < 0; ++i)
      if (!c->ch[i].in_use) idx = i;
    if (idx < 0) {
      set_err("channel: table full (%d)", TPSSHC_CHANNELS);
      return -7;
    }
    chan_reset(&c->ch[idx], uint32_t(idx));
    wbuf b;
    wb_init(&b, 0);
    wb_u8(&b, 90);
    wb_cstr(&b, "session");
    wb_u32(&b, uint32_t(idx));
    wb_u32(&b, TPSSHC_WINDOW);
    wb_u32(&b, 32768);
    conn_send(c, &b);
    wb_free(&b);
    // In loopback there is no server to confirm the channel, so it confirms itself with its own
    // number as the remote id.
    if (c->p.loopback) {
      c->ch[idx].remote_id = uint32_t(idx);
      c->ch[idx].confirmed = 1;
    }
  }
  chan* ch = &c->ch[idx];
  // A refusal (92) releases the slot, so the end of in_use also ends the wait.
  Wait w = wait_for(c, deadline, false, [&] { return ch->confirmed || !ch->in_use; });
  switch (w) {
    case W_DONE:
      if (ch->in_use) return idx;
      set_err("channel open refused");
      return -2;
    default:
      return wait_failed(c, w, "channel open");
  }
}

}  // namespace

// Returns the channel index that the other channel calls expect, or a negative code.
int tpsshc_channel_open(tpsshc_conn* c) {
  if (!c) return -1;
  ErrScope es(c);
  {
    Lock l(c);
    if (!up(c)) {
      set_err("channel_open: not connected");
      return -2;
    }
  }
  return chan_open_session(c, conn_deadline(c));
}

// Opens a channel and starts the named subsystem on it, both under one deadline. The returned
// index is then used with tpsshc_channel_write and tpsshc_channel_read.
int tpsshc_subsystem_open(tpsshc_conn* c, const char* name) {
  if (!c) return -1;
  ErrScope es(c);
  if (!name || !*name || std::strlen(name) > 60) {
    set_err("subsystem_open: bad name");
    return -1;
  }
  {
    Lock l(c);
    if (!up(c)) {
      set_err("subsystem_open: not connected");
      return -2;
    }
  }
  const uint64_t deadline = conn_deadline(c);
  int idx = chan_open_session(c, deadline);
  if (idx < 0) return idx;
  chan* ch = &c->ch[idx];
  {
    Lock l(c);
    wbuf b;
    wb_init(&b, 0);
    wb_u8(&b, 98);
    wb_u32(&b, ch->remote_id);
    wb_cstr(&b, "subsystem");
    // One asks for a reply, which arrives as 99 or 100 and clears reply_pending.
    wb_u8(&b, 1);
    wb_cstr(&b, name);
    // Set before sending, because handle_connection_msg ignores replies that nobody awaits.
    ch->reply_pending = 1;
    ch->reply = 0;
    conn_send(c, &b);
    wb_free(&b);
  }
  Wait w = wait_for(c, deadline, false, [&] { return !ch->in_use || !ch->reply_pending; });
  switch (w) {
    case W_DONE:
      if (!ch->in_use) {
        set_err("subsystem: channel closed by peer");
        return -2;
      }
      if (ch->reply > 0) {
        ch->mode = 1;
        return idx;
      }
      set_err("subsystem: the server refused the %s subsystem", name);
      return -6;
    default:
      return wait_failed(c, w, "subsystem");
  }
}

// Blocks until all of len is sent and returns len. On an error some chunks may already have gone
// out, and the result does not say how many.
int tpsshc_channel_write(tpsshc_conn* c, int chn, const void* data, int len) {
  if (!c) return -1;
  ErrScope es(c);
  if (!chan_ok(c, chn)) {
    set_err("channel_write: bad channel");
    return -1;
  }
  if (len < 0 || (!data && len != 0)) {
    set_err("channel_write: bad buffer");
    return -1;
  }
  chan* ch = &c->ch[chn];
  {
    Lock l(c);
    if (!up(c)) {
      set_err("channel_write: not connected");
      return -2;
    }
    if (ch->close_sent) {
      set_err("channel_write: channel closed");
      return -2;
    }
  }
  const uint8_t* p = static_cast<const uint8_t*>(data);
  const uint64_t deadline = conn_deadline(c);
  int off = 0;
  while (off < len) {
    // An exhausted window can be reopened only by the server, so messages are processed until it
    // grows or the channel ends.
    if (ch->send_window == 0) {
      switch (wait_for(c, deadline, false, [&] { return ch->send_window > 0 || !ch->in_use; })) {
        case W_DONE:
          break;
        case W_CLOSED:
        case W_READ:
          set_err("channel_write: connection closed");
          return -3;
        case W_TIMEOUT:
          set_err("channel_write: window timed out");
          return -10;
        default:
          set_err("channel_write: %s", proto(c));
          return -6;
      }
    }
    Lock l(c);
    // Checked again under the lock, since the wait also ends when the channel is released.
    if (!ch->in_use) {
      set_err("channel_write: channel closed");
      return -2;
    }
    // Another writer may have used up the window between the wait and the lock.
    if (ch->send_window == 0) {
      set_err("channel_write: window timed out");
      return -10;
    }
    // Each chunk is the smallest of what is left, the window and TPSSHC_CHUNK. With 5000 bytes
    // left and a window of 3000, at most 3000 go out before the loop comes round again.
    uint32_t n = uint32_t(len - off);
    if (n > ch->send_window) n = ch->send_window;
    if (n > TPSSHC_CHUNK) n = TPSSHC_CHUNK;
    wbuf b;
    wb_init(&b, 0);
    wb_u8(&b, 94);
    wb_u32(&b, ch->remote_id);
    wb_str(&b, p + off, n);
    conn_send(c, &b);
    wb_free(&b);
    if (c->p.closed) {
      set_err("channel_write: connection closed");
      return -3;
    }
    ch->send_window -= n;
    off += int(n);
  }
  return len;
}

// Returns as soon as some data is available, so the count may be less than len. Zero means the
// stream has ended, or that len was 0.
int tpsshc_channel_read(tpsshc_conn* c, int chn, void* buf, int len, int timeout_ms) {
  if (!c) return -1;
  ErrScope es(c);
  if (!chan_ok(c, chn)) {
    set_err("channel_read: bad channel");
    return -1;
  }
  if (len < 0 || (!buf && len != 0)) {
    set_err("channel_read: bad buffer");
    return -1;
  }
  if (len == 0) return 0;
  chan* ch = &c->ch[chn];
  // A timeout of zero or less selects the connection's own deadline.
  uint64_t deadline = timeout_ms > 0 ? plat_now_ms() + uint32_t(timeout_ms) : conn_deadline(c);
  for (;;) {
    // Buffered data comes first, so bytes that arrived before an EOF or a lost connection are
    // still delivered.
    if (ch->in_use && chan_avail(ch) > 0) {
      size_t n = chan_avail(ch);
      if (n > size_t(len)) n = size_t(len);
      std::memcpy(buf, ch->data.data + ch->data_pos, n);
      ch->data_pos += n;
      // A fully read buffer starts again at the front and keeps its block.
      if (ch->data_pos == ch->data.len) ch->data_pos = ch->data.len = 0;
      // The window is refilled on reading, not on arrival, so a slow reader holds the server back
      // instead of filling the buffer.
      if (ch->recv_window <= kWindowLow && up(c)) {
        Lock l(c);
        send_window_adjust(c, ch);
      }
      return int(n);
    }
    if (!ch->in_use || ch->peer_finished) return 0;
    if (!up(c)) {
      set_err("channel_read: connection lost");
      return -3;
    }
    if (plat_now_ms() >= deadline) {
      set_err("channel_read: timed out");
      return -10;
    }
    int r = conn_step(c);
    if (r == -1) {
      set_err("channel_read: connection closed by peer");
      return -3;
    }
    if (r == -2) {
      set_err("channel_read: %s", proto(c));
      return -6;
    }
  }
}

// Does not wait for the server's CLOSE; the slot is free again on return and unread data is
// discarded.
void tpsshc_channel_close(tpsshc_conn* c, int chn) {
  if (!c || chn < 0 || chn >= TPSSHC_CHANNELS) return;
  ErrScope es(c);
  Lock l(c);
  chan* ch = &c->ch[chn];
  if (ch->in_use && up(c)) chan_close_local(c, ch);
  chan_release(ch);
}

// Runs one command and collects its output for tpsshc_exec_stdout and tpsshc_exec_stderr. Returns
// the remote exit code, 125 if the output passed the cap, 124 if no status came in time, or a
// negative code if the command could not be started.
int tpsshc_exec(tpsshc_conn* c, int chn, const char* command, int timeout_ms, int cap) {
  if (!c) return -1;
  ErrScope es(c);
  if (!command || !*command || std::strlen(command) > 4096) {
    set_err("exec: bad command");
    return -1;
  }
  if (!chan_ok(c, chn)) {
    set_err("exec: bad channel");
    return -1;
  }
  chan* ch = &c->ch[chn];
  size_t limit = cap > 0 ? size_t(cap) : 16u << 20;
  {
    Lock l(c);
    if (!up(c)) {
      set_err("exec: not connected");
      return -2;
    }
    // Routes incoming data to cmd_out and cmd_err, so it is set before any output can be
    // processed.
    ch->mode = 2;
    wbuf b;
    wb_init(&b, 0);
    wb_u8(&b, 98);
    wb_u32(&b, ch->remote_id);
    wb_cstr(&b, "exec");
    wb_u8(&b, 1);
    wb_cstr(&b, command);
    conn_send(c, &b);
    wb_free(&b);
    wb_reset(&c->cmd_out);
    wb_reset(&c->cmd_err);
    c->exit_received = 0;
    // This value stands unless the server sends a status, so a connection lost midway also returns
    // 124.
    c->exit_code = 124;
    c->exec_cap = limit;
  }
  uint64_t deadline = plat_now_ms() + uint32_t(timeout_ms > 0 ? timeout_ms : 30000);
  bool over = false, timed_out = false;
  for (;;) {
    // Both streams count against one limit: with a limit of 100, 60 bytes of each are too many.
    if (c->cmd_out.len + c->cmd_err.len > limit) over = true;
    if (over || c->p.closed || !ch->in_use) break;
    // The status may come before the last output: collect up to the server's EOF.
    if (c->exit_received && ch->peer_finished) break;
    if (plat_now_ms() >= deadline) {
      // Once the status is known, a missing EOF is not a timeout and the real exit code is
      // returned.
      timed_out = !c->exit_received;
      break;
    }
    // Output is consumed as it arrives: keep the server's window open.
    if (ch->recv_window <= kWindowLow) {
      Lock l(c);
      send_window_adjust(c, ch);
    }
    if (conn_step(c) != 0) break;
  }
  Lock l(c);
  // Picks up bytes that reached the channel's own buffer before mode became 2, with the same
  // one-past-the-limit room as the message handler.
  if (ch->in_use && chan_avail(ch)) {
    size_t room = limit + 1 > c->cmd_out.len ? limit + 1 - c->cmd_out.len : 0;
    size_t n = chan_avail(ch) < room ? chan_avail(ch) : room;
    wb_put(&c->cmd_out, ch->data.data + ch->data_pos, n);
    ch->data_pos = ch->data.len = 0;
    if (c->cmd_out.len + c->cmd_err.len > limit) over = true;
  }
  // A channel serves one command. Its slot is released by the server's CLOSE or by
  // tpsshc_channel_close.
  if (ch->in_use && up(c)) chan_close_local(c, ch);
  c->exit_received = 0;
  if (over) return 125;
  return timed_out ? 124 : c->exit_code;
}

// Wraps text in single quotes for a POSIX shell. A quote inside closes the string, adds an escaped
// quote and reopens it, so it's becomes 'it'\''s'. On failure out may hold an unterminated part.
int tpsshc_exec_argv_quote(const char* text, char* out, int outlen) {
  if (!text || !out || outlen < 4) return -1;
  size_t o = 0, cap = size_t(outlen);
  auto put = [&](char ch) {
    // Keeps the last byte for the terminator, so a 10-byte buffer takes 9 characters.
    if (o + 1 >= cap) return false;
    out[o++] = ch;
    return true;
  };
  if (!put('\'')) return -1;
  for (const char* s = text; *s; ++s) {
    if (*s == '\'') {
      if (!put('\'') || !put('\\') || !put('\'') || !put('\'')) return -1;
    } else if (!put(*s)) {
      return -1;
    }
  }
  if (!put('\'')) return -1;
  out[o] = 0;
  return 0;
}

// Quotes each argument and joins them with spaces, so ls and a b become 'ls' 'a b' and the remote
// shell sees the original words. A null element returns 128 and an overlong command 129.
int tpsshc_exec_argv(tpsshc_conn* c, int chn, const char* const* argv, int argc, int timeout_ms, int cap) {
  if (!c) return -1;
  {
    ErrScope es(c);
    if (!argv || argc < 1 || argc > 64) {
      set_err("exec_argv: bad argv");
      return -1;
    }
  }
  char cmd[4097];
  size_t len = 0;
  for (int i = 0; i < argc; ++i) {
    ErrScope es(c);
    if (!argv[i]) {
      set_err("exec_argv: NULL element at %d", i);
      return 128;
    }
    char q[2048];
    if (tpsshc_exec_argv_quote(argv[i], q, sizeof q) != 0) {
      set_err("exec_argv: quote failed");
      return -1;
    }
    size_t ql = std::strlen(q);
    // Counts the separating space; 4096 is also the limit of tpsshc_exec and leaves one byte of
    // cmd for the terminator.
    if (len + (i ? 1 : 0) + ql > 4096) {
      set_err("exec_argv: command too long");
      return 129;
    }
    if (i) cmd[len++] = ' ';
    std::memcpy(cmd + len, q, ql);
    len += ql;
  }
  cmd[len] = 0;
  return tpsshc_exec(c, chn, cmd, timeout_ms, cap);
}

// Returns a copy held in the connection, overwritten by the next call. Output beyond 65535 bytes
// is left out, and a zero byte ends the string early for C callers.
const char* tpsshc_exec_stdout(tpsshc_conn* c) {
  if (!c) return "";
  size_t n = c->cmd_out.len < 65535 ? c->cmd_out.len : 65535;
  if (n) std::memcpy(c->ret_out, c->cmd_out.data, n);
  c->ret_out[n] = 0;
  return c->ret_out;
}

const char* tpsshc_exec_stderr(tpsshc_conn* c) {
  if (!c) return "";
  size_t n = c->cmd_err.len < 65535 ? c->cmd_err.len : 65535;
  if (n) std::memcpy(c->ret_err, c->cmd_err.data, n);
  c->ret_err[n] = 0;
  return c->ret_err;
}

int tpsshc_set_timeouts(tpsshc_conn* c, int connect_ms, int io_ms, int rekey_interval_ms) {
  if (!c) return -1;
  ErrScope es(c);
  if (connect_ms < 0 || io_ms < 0 || rekey_interval_ms < 0) {
    set_err("set_timeouts: negative");
    return -1;
  }
  Lock l(c);
  // Zero keeps the current connect or I/O timeout, but the rekey interval is replaced on every
  // call. It is cut to whole seconds, so 1999 becomes 1 and 999 becomes 0.
  if (connect_ms) c->connect_timeout_ms = uint32_t(connect_ms);
  if (io_ms) c->io_timeout_ms = c->p.io_timeout_ms = uint32_t(io_ms);
  c->rekey_interval_s = uint32_t(rekey_interval_ms / 1000);
  return 0;
}

// An interval of 0 turns keepalives off, as conn_tick returns early below 1.
int tpsshc_keepalive(tpsshc_conn* c, unsigned interval_s) {
  if (!c) return -1;
  ErrScope es(c);
  if (interval_s > 3600) {
    set_err("keepalive: bad interval");
    return -1;
  }
  Lock l(c);
  c->keepalive_s = interval_s;
  return 0;
}

// Connects again with the remembered host, pin and sign-in data, and returns 0 at once if the
// connection is still up.
int tpsshc_reconnect(tpsshc_conn* c, int timeout_ms) {
  if (!c) return -1;
  char host[256], pin[65], user[65], secret[257], pass[257];
  int port;
  uint32_t method;
  char* key = nullptr;
  {
    ErrScope es(c);
    Lock l(c);
    // Works on copies because the sign-in calls store their arguments through remember, which
    // wipes the target field before reading the source.
    std::memcpy(host, c->host, sizeof host);
    std::memcpy(pin, c->pin, sizeof pin);
    std::memcpy(user, c->user, sizeof user);
    std::memcpy(secret, c->password, sizeof secret);
    std::memcpy(pass, c->passphrase, sizeof pass);
    port = c->port;
    method = c->method_used;
    if (method == 2 && c->key_text) key = strdup(c->key_text);
    if (!host[0]) {
      set_err("reconnect: no previous connection");
      return -2;
    }
    if (up(c)) {
      std::free(key);
      return 0;
    }
  }
  // Wipes the copied secrets on every return below; 257 is the size of both arrays.
  struct Wipe {
    char *a, *b, **k;
    ~Wipe() {
      tp_wipe(a, 257);
      tp_wipe(b, 257);
      if (*k) {
        tp_wipe(*k, std::strlen(*k));
        std::free(*k);
      }
    }
  } wipe{secret, pass, &key};
  tpsshc_disconnect(c);
  int rc = tpsshc_connect(c, host, port, pin[0] ? pin : nullptr, timeout_ms);
  if (rc != 0) return rc;
  switch (method) {
    case 3: rc = tpsshc_auth_keyboard_interactive(c, user, secret); break;
    // Without a stored key there is nothing to sign with, which gives -8, the code tpsshc_auth_key
    // uses for an unusable key.
    case 2: rc = key ? tpsshc_auth_key(c, user, key, pass[0] ? pass : nullptr) : -8; break;
    case 1: rc = tpsshc_auth_password(c, user, secret); break;
    // The earlier session had not signed in, so restoring the transport is enough.
    default: rc = 0; break;
  }
  if (rc != 0) {
    char keep[512];
    // The sign-in error is saved across the disconnect, so the caller reads why signing in failed
    // and not whatever the disconnect leaves behind.
    std::memcpy(keep, c->err, sizeof keep);
    tpsshc_disconnect(c);
    std::memcpy(c->err, keep, sizeof keep);
  }
  return rc;
}

}  // extern "C"
