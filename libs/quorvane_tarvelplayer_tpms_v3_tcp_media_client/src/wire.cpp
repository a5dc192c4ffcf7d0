// What travels on a TPMS connection: big-endian numbers, counted strings, raw bytes.
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>

#include "internal.h"
#include "tpjson.h"

namespace tpms3c {
namespace {

using Clock = std::chrono::steady_clock;

// Moves exact byte counts over a connection and builds the TPMS number and string formats on top
// of that. Sends and receives go through the hook when one is set, and otherwise through
// non-blocking socket calls that poll only when they would block. An exchange deadline, kept per
// thread, shrinks each of those waits to the time remaining. Failures come back as -1 and may
// leave an item half transferred, so the stream position is then unknown. The handshake parser
// works on text already received and touches no socket.
std::atomic<const Hook*> g_hook{nullptr};

// The end of this thread's current exchange; without one each wait has the whole time-out.
thread_local bool t_bounded = false;
thread_local Clock::time_point t_deadline;

// With a 300 ms exchange of which 250 ms have passed, a wait gets 50 ms; once the deadline is
// reached it gets 0.
int wait_ms(int timeout_ms) {
  if (!t_bounded) return timeout_ms;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(t_deadline - Clock::now()).count();
  return left > 0 ? int(std::min<long long>(left, timeout_ms)) : 0;
}

bool wait_for(int fd, short events, int timeout_ms) {
  for (;;) {
    int ms = wait_ms(timeout_ms);
    if (ms <= 0 && t_bounded) return false;
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, ms);
    // A signal restarts the loop, which computes the remaining time afresh.
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    // An error or hang-up counts as ready, so the caller's next send or recv reports the real
    // outcome.
    return (p.revents & (events | POLLERR | POLLHUP)) != 0;
  }
}

// Each call is tried at once and waits only when the socket has no room or no bytes:
// one system call per piece while data flows, the time-out still bounding every wait.
int sock_send(int fd, const void* data, size_t n, int timeout_ms) {
  auto* p = static_cast<const uint8_t*>(data);
  while (n > 0) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE that
    // could end the process.
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (w < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
      if (!wait_for(fd, POLLOUT, timeout_ms)) return -1;
      continue;
    }
    p += w;
    n -= size_t(w);
  }
  return 0;
}

int sock_recv(int fd, void* data, size_t n, int timeout_ms) {
  auto* p = static_cast<uint8_t*>(data);
  while (n > 0) {
    ssize_t r = ::recv(fd, p, n, MSG_DONTWAIT);
    if (r < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
      if (!wait_for(fd, POLLIN, timeout_ms)) return -1;
      continue;
    }
    // The peer closed before all n bytes arrived, so the item is incomplete.
    if (r == 0) return -1;
    p += r;
    n -= size_t(r);
  }
  return 0;
}

int put(int fd, const void* data, size_t n, int timeout_ms) {
  if (n == 0) return 0;
  // Loaded once, so the test and the call use the same hook even if another thread swaps it.
  const Hook* h = g_hook.load();
  return h ? h->send(fd, data, n, timeout_ms) : sock_send(fd, data, n, timeout_ms);
}

}  // namespace

// Only the pointer is stored, so the hook must outlive its use.
void wire_set_hook(const Hook* hook) { g_hook.store(hook); }

// Only the outermost object on a thread sets the deadline and later clears it; a nested one
// neither extends nor ends the running exchange.
ExchangeDeadline::ExchangeDeadline(int timeout_ms) : outer_(!t_bounded) {
  if (!outer_) return;
  t_bounded = true;
  t_deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
}
ExchangeDeadline::~ExchangeDeadline() {
  if (outer_) t_bounded = false;
}

bool wire_out_of_step(int fd) {
  if (g_hook.load()) return false;  // the in-memory transport queues the whole server side ahead
  pollfd p{fd, POLLIN, 0};
  int r;
  do r = ::poll(&p, 1, 0);
  while (r < 0 && errno == EINTR);
  if (r <= 0) return false;
  char c;
  ssize_t n;
  // Readability alone also covers the end of the stream, so one byte is peeked to tell them apart;
  // peeking leaves it in place.
  do n = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
  while (n < 0 && errno == EINTR);
  return n > 0;  // the end of the stream or an error is left to the exchange, which then fails
}

int wire_recv_exact(int fd, void* buf, size_t n, int timeout_ms) {
  if (n == 0) return 0;
  const Hook* h = g_hook.load();
  return h ? h->recv(fd, buf, n, timeout_ms) : sock_recv(fd, buf, n, timeout_ms);
}

int wire_send_bytes(int fd, const void* data, size_t n, int timeout_ms) { return put(fd, data, n, timeout_ms); }

int wire_send_u32(int fd, uint32_t v, int timeout_ms) {
  uint8_t b[4] = {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
  return put(fd, b, 4, timeout_ms);
}

int wire_send_action(int fd, uint32_t action, int timeout_ms) { return wire_send_u32(fd, action, timeout_ms); }

int wire_send_u64(int fd, uint64_t v, int timeout_ms) {
  uint8_t b[8];
  // Shifts run from 56 down to 0, putting the highest byte first.
  for (int i = 0; i < 8; ++i) b[i] = uint8_t(v >> (56 - 8 * i));
  return put(fd, b, 8, timeout_ms);
}

// "abc" travels as 00 00 00 03 61 62 63; an empty string is just four zero bytes.
int wire_send_string(int fd, std::string_view s, int timeout_ms) {
  if (s.size() > UINT32_MAX) return -1;
  if (wire_send_u32(fd, uint32_t(s.size()), timeout_ms) != 0) return -1;
  return put(fd, s.data(), s.size(), timeout_ms);
}

int wire_recv_u32(int fd, uint32_t* out, int timeout_ms) {
  uint8_t b[4];
  if (wire_recv_exact(fd, b, 4, timeout_ms) != 0) return -1;
  *out = (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | b[3];
  return 0;
}

int wire_recv_u64(int fd, uint64_t* out, int timeout_ms) {
  uint8_t b[8];
  if (wire_recv_exact(fd, b, 8, timeout_ms) != 0) return -1;
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | b[i];
  *out = v;
  return 0;
}

int wire_recv_string(int fd, size_t limit, std::string* out, int timeout_ms) {
  uint32_t n = 0;
  if (wire_recv_u32(fd, &n, timeout_ms) != 0) return -1;
  // Checked before allocating, so an announced length cannot force a huge buffer. The text stays
  // unread, and the connection cannot serve another answer afterwards.
  if (n > limit) return -1;
  try {
    out->resize(n);
  } catch (const std::bad_alloc&) {
    return -1;
  }
  return wire_recv_exact(fd, out->data(), n, timeout_ms);
}

const char* wire_dialect_name(int id) {
  switch (id) {
    case 1: return "core";
    case 2: return "cli";
    case 3: return "store";
    case 4: return "unknown";
    default: return "none";
  }
}

// A numeric Version decides first: {"Version":3,"Platform":"Linux"} gives core, and the same with
// Windows_Desktop gives store. Without one, exactly OK means cli and anything else is unknown.
Handshake parse_handshake(std::string_view answer) {
  Handshake h;
  bool by_version = false;
  tpjson::Document doc;
  if (doc.parse(answer) && doc.root().is_obj() && doc.root().size() > 0) {
    tpjson::Value root = doc.root();
    tpjson::Value v = root.get("Version");
    int64_t iv = 0;
    uint64_t uv = 0;
    if (v.is_sint() && v.get_int64(&iv)) {
      h.version = int32_t(iv);
      by_version = true;
    } else if (v.is_uint() && v.get_uint64(&uv)) {
      h.version = int32_t(uint32_t(uv));
      by_version = true;
    }
    tpjson::Value p = root.get("Platform");
    if (p.is_str()) h.platform = std::string(p.get_str().substr(0, 127));
  }
  if (by_version) {
    h.dialect = h.platform == "Windows_Desktop" ? TPMS3C_DIALECT_STORE : TPMS3C_DIALECT_CORE;
  } else {
    h.dialect = answer == "OK" ? TPMS3C_DIALECT_CLI : TPMS3C_DIALECT_UNKNOWN;
  }
  return h;
}

}  // namespace tpms3c
