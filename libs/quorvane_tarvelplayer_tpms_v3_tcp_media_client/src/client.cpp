// The TPMS client: one process-wide connection, open file and item list.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "internal.h"
#include "tpjson.h"

namespace tpms3c {

// Turns calls into requests and answers on one shared connection, with all of its state behind one
// mutex. Functions ending in _locked expect the caller to hold that mutex, which is not recursive.
// Answers are matched to requests only by their order, so a request first drains the reads asked
// ahead, and an exchange that breaks midway closes the connection. A file must be opened after
// connecting and before reading, and sequential reads then keep a further range requested in
// advance.
State& state() {
  static State s;
  return s;
}

// Cuts the text to 1023 bytes so the NUL always fits, and returns the code so that callers can
// record and return a failure in one statement.
int32_t fail_locked(State& s, int32_t code, std::string text) {
  s.last_code = code;
  size_t n = std::min(text.size(), sizeof s.last_error - 1);
  std::memcpy(s.last_error, text.data(), n);
  s.last_error[n] = 0;
  return code;
}

void ok_locked(State& s) {
  s.last_code = 0;
  s.last_error[0] = 0;
}

// Leaves last_code and last_error alone, which lets broken_locked record its failure first and
// close afterwards. The fake transport's token is 1, a real descriptor number in any process, so
// it must not reach close(). Queued reads are forgotten because their answers end with the socket.
void disconnect_locked(State& s) {
  if (s.fd >= 0 && !s.fake) ::close(s.fd);
  s.fd = -1;
  s.fake = false;
  s.connected = false;
  s.dialect = 0;
  s.items.clear();
  s.listing.clear();
  s.subtitles.clear();
  s.file_open = false;
  s.file_size = 0;
  s.position = 0;
  s.run = 0;
  s.aheadCount = 0;
}

std::vector<std::string> items_snapshot() {
  State& s = state();
  std::lock_guard<std::mutex> lk(s.mu);
  return s.items;
}

std::string dialect_name_now() {
  State& s = state();
  std::lock_guard<std::mutex> lk(s.mu);
  return wire_dialect_name(s.connected ? s.dialect : 0);
}

// Compares the host as text, so a name and the numeric address it resolves to count as different
// servers.
bool connected_to(const std::string& host, int port) {
  State& s = state();
  std::lock_guard<std::mutex> lk(s.mu);
  return s.connected && s.host == host && s.port == port;
}

int timeout_now() {
  State& s = state();
  std::lock_guard<std::mutex> lk(s.mu);
  return s.timeout_ms;
}

namespace {

// A failed exchange leaves unread answer bytes in the socket, so the next exchange
// would read them as its own: end the connection instead.
int32_t broken_locked(State& s, int32_t code, const char* text) {
  fail_locked(s, code, text);
  disconnect_locked(s);
  return code;
}

// The oldest answer asked for ahead: into buf when given, else read and dropped.
// 0, or a nonzero code with the connection closed. Sets *got to the bytes of the answer.
int32_t take_ahead_locked(State& s, uint8_t* buf, uint32_t* got) {
  // Needs at least one queued read. The entry leaves the queue before its bytes are read; if
  // reading then fails, the connection closes and the queue is emptied with it.
  const uint32_t asked = s.ahead[0].count;
  for (int i = 1; i < s.aheadCount; ++i) s.ahead[i - 1] = s.ahead[i];
  --s.aheadCount;
  uint32_t n = asked;
  // In this dialect a 4-byte count precedes the data and may be lower than what was asked.
  // Otherwise exactly the asked number of bytes follows, with no count.
  if (s.dialect == TPMS3C_DIALECT_CLI) {
    if (wire_recv_u32(s.fd, &n, s.timeout_ms) != 0) return broken_locked(s, -3, "read failed");
    // The caller's buffer only has room for the asked count, so a larger one must be refused
    // before any data is read.
    if (n > asked) return broken_locked(s, -7, "read failed");
  }
  *got = n;
  if (buf) return n > 0 && wire_recv_exact(s.fd, buf, n, s.timeout_ms) != 0 ? broken_locked(s, -3, "read failed") : 0;
  uint8_t sink[65536];
  // Dropped data passes through the fixed buffer in pieces: 150000 bytes go as 65536, 65536 and
  // 18928.
  for (uint32_t left = n; left > 0;) {
    uint32_t part = std::min<uint32_t>(left, sizeof sink);
    if (wire_recv_exact(s.fd, sink, part, s.timeout_ms) != 0) return broken_locked(s, -3, "read failed");
    left -= part;
  }
  return 0;
}

// Before a request: reads asked for ahead are taken off the connection first. Then
// bytes already waiting mean an answer came unasked or ran long, and every later
// answer would be read shifted. Nonzero (the connection closed) then.
int32_t out_of_step_locked(State& s) {
  if (s.aheadCount > 0) {
    // One time limit covers the draining of all queued answers, not one limit for each.
    ExchangeDeadline deadline(s.timeout_ms);
    uint32_t got = 0;
    while (s.aheadCount > 0)
      if (int32_t rc = take_ahead_locked(s, nullptr, &got)) return rc;
  }
  // The fake transport has no socket to probe, so only its queued reads are checked.
  if (s.fake || !wire_out_of_step(s.fd)) return 0;
  return broken_locked(s, -7, "stream out of step (unread bytes from the server before a request)");
}

// One file read request, all its elements in one send.
int send_read_locked(State& s, uint64_t offset, uint32_t n) {
  uint8_t b[20];
  // Writes the lowest bytes of v in big-endian order: the action 7 in 4 bytes becomes 0, 0, 0, 7.
  auto be = [&b](size_t at, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) b[at + size_t(i)] = uint8_t(v >> (8 * (bytes - 1 - i)));
  };
  // This dialect needs a seek with an 8-byte offset followed by a read with a 4-byte count, 20
  // bytes together. The other form is a single 16-byte request, in which the count comes before
  // the offset.
  if (s.dialect == TPMS3C_DIALECT_CLI) {
    be(0, kActSeek, 4);
    be(4, offset, 8);
    be(12, kActRead, 4);
    be(16, n, 4);
    return wire_send_bytes(s.fd, b, 20, s.timeout_ms);
  }
  be(0, kActReadAt, 4);
  be(4, n, 4);
  be(8, offset, 8);
  return wire_send_bytes(s.fd, b, 16, s.timeout_ms);
}

// A per-thread copy of a text, valid until this thread's next call of the same function.
const char* hand_out(std::string& slot, const std::string& text) {
  try {
    slot = text;
  } catch (const std::bad_alloc&) {
    // The literal has static storage, so the caller still gets a valid pointer when the copy
    // cannot be allocated.
    return "";
  }
  return slot.c_str();
}

// Accepts only a text that is a number from end to end: an empty text, "12x", "+5", a leading
// space and an overflowing value all fail. After "12x" *out already holds 12, so it must be
// ignored when the result is false.
bool parse_long(const char* v, long long* out) {
  if (!v || !*v) return false;
  const char* end = v + std::strlen(v);
  auto r = std::from_chars(v, end, *out);
  return r.ec == std::errc() && r.ptr == end;
}

// An answer that does not parse, or is not an array, leaves the item list empty but is still kept
// as the raw listing.
void replace_items_locked(State& s, std::string answer) {
  s.items.clear();
  tpjson::Document doc;
  if (doc.parse(answer) && doc.root().is_arr()) {
    s.items.reserve(doc.root().size());
    for (tpjson::Value v : doc.root().elements()) s.items.push_back(tpjson::to_string(v, tpjson::Utf8::Pass));
  }
  s.listing = std::move(answer);
}

// Returns the number of items now held, or a negative code. Zero can mean an empty array as well
// as an answer that was not an array.
int32_t list_exchange(uint32_t action, const char* arg) {
  State& s = state();
  std::lock_guard<std::mutex> lk(s.mu);
  if (!s.connected) return fail_locked(s, -2, "not connected");
  if (int32_t rc = out_of_step_locked(s)) return rc;
  ExchangeDeadline deadline(s.timeout_ms);
  // The text element follows the action only when there is one: listing folders sends just the
  // action, opening folder "f" sends the action and then "f".
  bool send_ok = wire_send_action(s.fd, action, s.timeout_ms) == 0 &&
                 (!arg || !*arg || wire_send_string(s.fd, arg, s.timeout_ms) == 0);
  if (!send_ok) return broken_locked(s, -3, "send failed");
  std::string answer;
  // An answer longer than max_string is refused with its bytes still unread, so it ends the
  // connection just as a timeout does.
  if (wire_recv_string(s.fd, s.max_string, &answer, s.timeout_ms) != 0)
    return broken_locked(s, -3, "no reply (connection closed or timeout)");
  try {
    replace_items_locked(s, std::move(answer));
  } catch (const std::bad_alloc&) {
    // The answer was read completely, so the connection is still in step and stays open; only the
    // half-built list is thrown away.
    s.items.clear();
    return fail_locked(s, -5, "out of memory");
  }
  return int32_t(s.items.size());
}

// Touches no shared state, which is what allows the caller to run it without the lock. Gives a
// connected, blocking descriptor that the caller owns, or -1 with the reason in *err.
int connect_socket(const char* host, int port, int timeout_ms, std::string* err) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *err = "socket() failed";
    return -1;
  }
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(uint16_t(port));
  // A numeric IPv4 address is used directly and only other texts go to the resolver. timeout_ms
  // bounds the wait for the connection further down, not this look-up.
  if (inet_pton(AF_INET, host, &sa.sin_addr) != 1) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &res) != 0 || !res) {
      ::close(fd);
      *err = std::string("cannot resolve ") + host;
      return -1;
    }
    // The hints restrict results to IPv4, which makes the cast valid. Only the first address is
    // tried.
    sa.sin_addr = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr;
    freeaddrinfo(res);
  }
  // The socket is non-blocking just for the connect, so that poll can limit the wait; the saved
  // flags are put back on success.
  int flags = fcntl(fd, F_GETFL, 0);
  fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  bool ok = false;
  int r = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  if (r == 0) {
    ok = true;
  } else if (errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    int pr;
    // A signal can interrupt poll without saying anything about the connection, so the wait is
    // started again.
    do pr = ::poll(&p, 1, timeout_ms);
    while (pr < 0 && errno == EINTR);
    int soerr = 0;
    socklen_t len = sizeof soerr;
    // Becoming writable only says that the attempt has ended; SO_ERROR tells whether it succeeded.
    // An error or hang-up flag beside POLLOUT also counts as failure.
    ok = pr == 1 && p.revents == POLLOUT && getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len) == 0 && soerr == 0;
  }
  if (!ok) {
    ::close(fd);
    *err = "connect failed";
    return -1;
  }
  fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  int one = 1;
  // Requests are small, and a text often follows its action in a separate send. Without this
  // option the second could be held back until the first is acknowledged.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// With the lock held and s.fd set: the handshake and the bookkeeping of a new connection.
int32_t finish_connect_locked(State& s, const char* host, int port, int timeout_ms) {
  ExchangeDeadline deadline(timeout_ms);
  if (wire_send_action(s.fd, kActHandshake, timeout_ms) != 0) {
    // connected is not set yet at this point, so undoing the attempt only takes the descriptor and
    // the fake flag.
    if (!s.fake) ::close(s.fd);
    s.fd = -1;
    s.fake = false;
    return fail_locked(s, -3, "handshake send failed");
  }
  std::string answer;
  if (wire_recv_string(s.fd, s.max_string, &answer, timeout_ms) != 0) {
    if (!s.fake) ::close(s.fd);
    s.fd = -1;
    s.fake = false;
    return fail_locked(s, -3, "no handshake reply");
  }
  Handshake h = parse_handshake(answer);
  // Keeps at most 1023 bytes of the answer; the parsing above has already seen all of it.
  s.handshake_raw = answer.substr(0, 1023);
  s.connected = true;
  s.dialect = h.dialect;
  s.version = h.version;
  s.platform = h.platform;
  s.host = host;
  s.port = port;
  s.items.clear();
  s.listing.clear();
  s.file_open = false;
  s.file_size = 0;
  s.position = 0;
  s.subtitles.clear();
  ok_locked(s);
  return h.dialect;
}

}  // namespace

}  // namespace tpms3c

using namespace tpms3c;

extern "C" {

TPMS3C_API const char* tpms3c_version(void) { return "1.0.0"; }

TPMS3C_API int32_t tpms3c_last_code(void) {
  State& s = state();
  std::lock_guard<std::mutex> lk(s.mu);
  return s.last_code;
}

// The text lives in the shared state and not in a per-thread copy like those from hand_out, so it
// holds only until a later call records its own result.
TPMS3C_API const char* tpms3c_last_error(void) {
  State& s = state();
  std::lock_guard<std::mutex> lk(s.mu);
  return s.last_error;
}

// A NULL value restores the default of a known key, and a refused value leaves the earlier setting
// in place. For timeout_ms, "100" is accepted and "99" is not.
TPMS3C_API int32_t tpms3c_config(const char* key, const char* value) {
  State& s = state();
  std::lock_guard<std::mutex> lk(s.mu);
  if (!key) return fail_locked(s, -1, "key is NULL");
  std::string k = key;
  long long v = 0;
  if (k == "timeout_ms") {
    // The comma expression stores the default and then returns 0; the other keys use the same
    // form.
    if (!value) return s.timeout_ms = 10000, 0;
    if (!parse_long(value, &v) || v < 100 || v > 3600000) return fail_locked(s, -1, "timeout_ms out of range (100..3600000)");
    s.timeout_ms = int(v);
  } else if (k == "max_string") {
    if (!value) return s.max_string = 8388608, 0;
    if (!parse_long(value, &v) || v < 1024 || v > 67108864) return fail_locked(s, -1, "max_string out of range (1024..64MiB)");
    s.max_string = size_t(v);
  } else if (k == "max_read") {
    if (!value) return s.max_read = 4194304, 0;
    if (!parse_long(value, &v) || v < 1 || v > 33554432) return fail_locked(s, -1, "max_read out of range (1..32MiB)");
    s.max_read = int32_t(v);
  } else if (k == "auto_open") {
    if (!value) return s.auto_open = 1, 0;
    if (!parse_long(value, &v)) return fail_locked(s, -1, "unknown config key " + k);
    s.auto_open = int(v);
  } else {
    return fail_locked(s, -1, "unknown config key " + k);
  }
  return 0;
}

// Returns the dialect on success, -1 for a bad argument, -2 when a connection already exists and
// -3 when the network or the handshake fails.
TPMS3C_API int32_t tpms3c_connect(const char* host, int32_t port, int32_t timeout_ms) {
  State& s = state();
  if (!host || !*host) {
    std::lock_guard<std::mutex> lk(s.mu);
    return fail_locked(s, -1, "host is empty");
  }
  if (std::strlen(host) >= 256) {
    std::lock_guard<std::mutex> lk(s.mu);
    return fail_locked(s, -1, "host too long");
  }
  if (port < 1 || port > 65535) {
    std::lock_guard<std::mutex> lk(s.mu);
    return fail_locked(s, -1, "port out of range");
  }
  if (fake_installed()) {
    std::lock_guard<std::mutex> lk(s.mu);
    if (s.connected || s.fd >= 0) return fail_locked(s, -2, "already connected");
    s.fd = kFakeToken;
    s.fake = true;
    // The fake path uses the configured timeout and ignores the argument.
    return finish_connect_locked(s, host, port, s.timeout_ms);
  }
  int t;
  {
    std::lock_guard<std::mutex> lk(s.mu);
    // Zero or a negative argument means the configured timeout.
    t = timeout_ms > 0 ? timeout_ms : s.timeout_ms;
  }
  std::string err;
  // Resolving and connecting can take long, so they run without the lock and other threads' calls
  // are not held up.
  int fd = connect_socket(host, port, t, &err);
  std::lock_guard<std::mutex> lk(s.mu);
  if (fd < 0) return fail_locked(s, -3, err);
  // On the socket path an existing connection is noticed only here, because another thread may
  // have connected while the lock was free. The new socket is then surplus and gets closed.
  if (s.fd >= 0) {
    ::close(fd);
    return fail_locked(s, -2, "already connected");
  }
  s.fd = fd;
  s.fake = false;
  int32_t r = finish_connect_locked(s, host, port, t);
  // A successful connect makes its timeout the setting for later exchanges, and it outlasts a
  // disconnect. A failed one leaves the setting alone.
  if (r > 0) s.timeout_ms = t;
  return r;
}

TPMS3C_API void tpms3c_disconnect(void) {
  State& s = state();
  std::lock_guard<std::mutex> lk(s.mu);
  disconnect_locked(s);
}

TPMS3C_API int32_t tpms3c_is_connected(void) {
  State& s = state();
  std::lock_guard<std::mutex> lk(s.mu);
  return s.connected ? 1 : 0;
}

TPMS3C_API int32_t tpms3c_dialect(void) {
  State& s = state();
  std::lock_guard<std::mutex> lk(s.mu);
  return s.connected ? s.dialect : 0;
}

// After a disconnect the version, platform, host and port of the last server are still reported,
// with dialect 0 and connected false.
TPMS3C_API const char* tpms3c_server_info_json(void) {
  State& s = state();
  std::lock_guard<std::mutex> lk(s.mu);
  int d = s.connected ? s.dialect : 0;
  tpjson::Writer w(tpjson::Utf8::Replace);
  w.begin_object()
      .member("dialect", wire_dialect_name(d))
      .member("dialect_id", d)
      .member("version", int64_t(s.version))
      .member("platform", s.platform)
      .member("host", s.host)
      .member("port", s.port)
      .member("connected", s.connected)
      .end_object();
  const std::string& t = w.str();
  // A text that does not fit with its NUL becomes empty rather than cut-off JSON: 639 bytes fit,
  // 640 do not.
  size_t n = t.size() < sizeof s.info ? t.size() : 0;
  std::memcpy(s.info, t.data(), n);
  s.info[n] = 0;
  return s.info;
}

TPMS3C_API const char* tpms3c_handshake_raw(void) {
  thread_local std::string mine;
  State& s = state();
  std::lock_guard<std::mutex> lk(s.mu);
  return hand_out(mine, s.handshake_raw);
}

TPMS3C_API int32_t tpms3c_folders(void) { return list_exchange(kActFolders, nullptr); }
TPMS3C_API int32_t tpms3c_files(void) { return list_exchange(kActFiles, nullptr); }

TPMS3C_API int32_t tpms3c_subfolders(const char* full_name) {
  // list_exchange leaves an empty text out, which would send the action without the name it needs,
  // so the call is refused here.
  if (!full_name || !*full_name) {
    State& s = state();
    std::lock_guard<std::mutex> lk(s.mu);
    return fail_locked(s, -1, "fullname is empty");
  }
  return list_exchange(kActSubFolders, full_name);
}

TPMS3C_API int32_t tpms3c_open_folder(const char* folder_id) {
  if (!folder_id || !*folder_id) {
    State& s = state();
    std::lock_guard<std::mutex> lk(s.mu);
    return fail_locked(s, -1, "folder id is empty");
  }
  return list_exchange(kActOpenFolder, folder_id);
}

TPMS3C_API int32_t tpms3c_item_count(void) {
  State& s = state();
  std::lock_guard<std::mutex> lk(s.mu);
  return int32_t(s.items.size());
}

// Never returns NULL: a bad index gives an empty text and records -1.
TPMS3C_API const char* tpms3c_item_json(int32_t index) {
  thread_local std::string mine;
  State& s = state();
  std::lock_guard<std::mutex> lk(s.mu);
  if (index < 0 || size_t(index) >= s.items.size()) {
    fail_locked(s, -1, "item index out of range");
    return "";
  }
  return hand_out(mine, s.items[size_t(index)]);
}

TPMS3C_API int32_t tpms3c_open(const char* file_json) {
  State& s = state();
  std::lock_guard<std::mutex> lk(s.mu);
  if (!s.connected) return fail_locked(s, -2, "not connected");
  if (!file_json || !*file_json) return fail_locked(s, -1, "file_json is empty");
  if (int32_t rc = out_of_step_locked(s)) return rc;
  ExchangeDeadline deadline(s.timeout_ms);
  // The previous file is forgotten before the request goes out, so a failure further on leaves no
  // file open.
  s.file_open = false;
  s.file_size = 0;
  s.position = 0;
  if (wire_send_action(s.fd, kActOpenFile, s.timeout_ms) != 0 ||
      wire_send_string(s.fd, file_json, s.timeout_ms) != 0)
    return broken_locked(s, -3, "OpenFile send failed");
  // Only this dialect answers the open request itself, and its length is used just to test for
  // zero. The size that counts comes from the separate Size request.
  if (s.dialect == TPMS3C_DIALECT_CLI) {
    uint64_t len = 0;
    if (wire_recv_u64(s.fd, &len, s.timeout_ms) != 0)
      return broken_locked(s, -3, "OpenFile reply missing (connection closed)");
    // The reply has been read whole, so a missing file is an ordinary failure and the connection
    // remains usable.
    if (len == 0) return fail_locked(s, -4, "server reports no such file (OpenFile length 0)");
  }
  if (wire_send_action(s.fd, kActSize, s.timeout_ms) != 0) return broken_locked(s, -3, "Size send failed");
  uint64_t size = 0;
  if (wire_recv_u64(s.fd, &size, s.timeout_ms) != 0) return broken_locked(s, -3, "no Size reply");
  // Offsets and sizes are handed out as signed 64-bit values, so a larger size could not be
  // represented.
  if (size > uint64_t(INT64_MAX)) return broken_locked(s, -3, "no Size reply");
  s.file_open = true;
  s.file_size = size;
  s.position = 0;
  // With run at zero the first read is never taken as in order, so reading ahead starts with the
  // second read at the earliest.
  s.run = 0;
  ok_locked(s);
  return 0;
}

TPMS3C_API int64_t tpms3c_size(void) {
  State& s = state();
  std::lock_guard<std::mutex> lk(s.mu);
  return s.file_open ? int64_t(s.file_size) : -1;
}

TPMS3C_API int64_t tpms3c_position(void) {
  State& s = state();
  std::lock_guard<std::mutex> lk(s.mu);
  return s.file_open ? s.position : -1;
}

// Returns the bytes placed in buf, which can be fewer than count, 0 at the end of the file, or a
// negative code.
TPMS3C_API int32_t tpms3c_read_at(int64_t offset, uint8_t* buf, int32_t count) {
  State& s = state();
  std::lock_guard<std::mutex> lk(s.mu);
  if (!s.connected) return fail_locked(s, -2, "not connected");
  if (!s.file_open) return fail_locked(s, -2, "no open file");
  if (!buf || count < 0) return fail_locked(s, -1, "bad buffer/count");
  if (count == 0) return 0;
  if (count > s.max_read) return fail_locked(s, -1, "count over max_read");
  int64_t size = int64_t(s.file_size);
  // A negative offset reads from the start, and one beyond the end becomes the end and returns 0
  // without asking the server.
  offset = std::clamp<int64_t>(offset, 0, size);
  if (offset == size) {
    ok_locked(s);
    return 0;
  }
  // Never asks beyond the end: with a size of 100, offset 90 and count 4096, n is 10.
  uint32_t n = uint32_t(std::min<int64_t>(count, size - offset));
  // In order means that earlier reads returned data and this one starts exactly where the last
  // ended, such as offset 4096 after 4096 bytes from 0.
  const bool in_order = s.run > 0 && offset == s.position;
  ExchangeDeadline deadline(s.timeout_ms);
  // The queued answer is usable only if it covers exactly this range. Both sides shorten the last
  // range alike: in a file of 10000 bytes read by 4096, the range asked ahead at 8192 has 1808
  // bytes, and so has n.
  if (s.aheadCount == 0 || s.ahead[0].offset != uint64_t(offset) || s.ahead[0].count != n) {
    // A seek, another size or the first read: what was asked ahead is dropped, and
    // nothing else may be waiting before this request.
    if (int32_t rc = out_of_step_locked(s)) return rc;
    if (send_read_locked(s, uint64_t(offset), n) != 0) return broken_locked(s, -3, "read failed");
    // out_of_step_locked has emptied the queue, so this request becomes the oldest entry, the one
    // taken below.
    s.ahead[s.aheadCount++] = State::Asked{uint64_t(offset), n};
  }
  // Reads in order keep the next ranges asked for before this answer is read, so the
  // server works on them while the caller uses this one.
  while (in_order && !s.fake && s.aheadCount < State::kAheadMax) {
    // The range being read now holds one of the two slots, so one following range at most is added
    // for each call.
    const State::Asked& last = s.ahead[s.aheadCount - 1];
    uint64_t next = last.offset + last.count;
    if (next >= s.file_size) break;
    uint32_t m = uint32_t(std::min<uint64_t>(n, s.file_size - next));
    if (send_read_locked(s, next, m) != 0) return broken_locked(s, -3, "read failed");
    s.ahead[s.aheadCount++] = State::Asked{next, m};
  }
  uint32_t got = 0;
  if (int32_t rc = take_ahead_locked(s, buf, &got)) return rc;
  if (got < n) {
    // The server has no more here (cli): what was asked beyond it is dropped.
    if (int32_t rc = out_of_step_locked(s)) return rc;
  }
  s.position = offset + got;
  // A read elsewhere starts the run again with its own bytes, so reading ahead resumes only when
  // the next read continues from there.
  s.run = in_order ? s.run + got : got;
  ok_locked(s);
  return int32_t(got);
}

// An empty result can be a failure or an empty answer from the server; last_code tells them apart,
// being 0 after a completed exchange.
TPMS3C_API const char* tpms3c_subtitles(const char* file_json) {
  thread_local std::string mine;
  State& s = state();
  std::lock_guard<std::mutex> lk(s.mu);
  if (!s.connected) {
    fail_locked(s, -2, "not connected");
    return "";
  }
  if (!file_json || !*file_json) {
    fail_locked(s, -1, "file_json is empty");
    return "";
  }
  // The failure is already recorded and the connection closed, so only the empty text is left to
  // return.
  if (out_of_step_locked(s)) return "";
  ExchangeDeadline deadline(s.timeout_ms);
  std::string answer;
  if (wire_send_action(s.fd, kActSubtitles, s.timeout_ms) != 0 || wire_send_string(s.fd, file_json, s.timeout_ms) != 0 ||
      wire_recv_string(s.fd, s.max_string, &answer, s.timeout_ms) != 0) {
    broken_locked(s, -3, "Subtitle exchange failed");
    return "";
  }
  s.subtitles = std::move(answer);
  ok_locked(s);
  return hand_out(mine, s.subtitles);
}

TPMS3C_API void tpms3c_close(void) {
  State& s = state();
  std::lock_guard<std::mutex> lk(s.mu);
  if (s.connected) {
    ExchangeDeadline deadline(s.timeout_ms);
    // The result does not matter because the connection ends either way, and no reply is awaited,
    // so queued reads need no draining. tpms3c_disconnect skips this message.
    wire_send_action(s.fd, kActClose, s.timeout_ms);
  }
  disconnect_locked(s);
}

}  // extern "C"
