// IPv4 listener, an accept thread that reads every request whole, and one worker thread
// per request being answered (at most 16).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <system_error>

#include "tpctl_internal.h"

namespace {

const int kBacklog = 32;
const int kSliceMs = 100;
const size_t kReadChunk = 65536;
// A connection that has not sent its whole request head by then is dropped.
const int64_t kHeadTimeoutMs = 3000;
// Requests are read here, on the accept thread, before any worker is taken: a client
// that is slow to send holds a place in this table, never a worker. When the table is
// full the oldest unfinished connection makes room.
const size_t kMaxConnections = 512;
// A refused request may still be arriving: its answer is followed by reading and dropping
// the rest for this long (and this many bytes), so that closing does not reset the
// connection and lose the answer at the client.
const int64_t kLingerMs = 5000;
const size_t kLingerBytes = size_t(64) << 20;
// What the request bodies being read may hold together.
const size_t kBodyBudget = size_t(64) << 20;

// Sends everything by the deadline; false when the peer stopped taking bytes in time or
// the connection failed. The socket may be non-blocking.
bool send_all(tpctl_server* s, int fd, const char* data, size_t len, int64_t deadline) {
  while (len) {
    ssize_t n = ::send(fd, data, len, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      int64_t left = deadline - tpctl_now_ms(s);
      if (left <= 0) return false;
      pollfd p{fd, POLLOUT, 0};
      int r = ::poll(&p, 1, int(left < kSliceMs ? left : kSliceMs));
      if (r < 0 && errno != EINTR) return false;
      if (r > 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL))) return false;
      continue;
    }
    if (n <= 0) return false;
    data += n;
    len -= size_t(n);
  }
  return true;
}

// What fits into the socket now; for the accept thread's short answers, which never wait.
void send_now(int fd, const char* data, size_t len) {
  while (len) {
    ssize_t n = ::send(fd, data, len, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data += n;
    len -= size_t(n);
  }
}

std::string_view trim(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

void worker_thread_proc(tpctl_worker* slot) {
  tpctl_server* s = slot->server;
  int fd;
  std::unique_ptr<tpctl_http_req> req;
  {
    std::lock_guard<std::mutex> g(s->net_mu);
    fd = slot->socket;
    req.reset(slot->request);
    slot->request = nullptr;
  }
  uint32_t timeout;
  {
    std::lock_guard<std::mutex> g(s->cfg_mu);
    timeout = s->cfg.io_timeout_ms ? s->cfg.io_timeout_ms : TPCTL_DEFAULT_TIMEOUT;
  }
  tpctl_buf out;
  tpctl_buf_init(&out);
  sockaddr_in local{};
  socklen_t sl = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &sl) == 0 && local.sin_family == AF_INET) {
    req->local_port = ntohs(local.sin_port);
    inet_ntop(AF_INET, &local.sin_addr, req->local_addr, sizeof req->local_addr);
  }
  tpctl_handle_http_request(s, req.get(), &out);
  tpctl_http_req_free(req.get());
  req.reset();
  // A client that does not take the answer holds this worker and the answer's memory
  // only for the I/O timeout; then the connection is reset, which also drops what the
  // kernel still holds for it.
  if (out.length && !send_all(s, fd, out.data, out.length, tpctl_now_ms(s) + int64_t(timeout))) {
    linger off{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &off, sizeof off);
  }
  tpctl_buf_free(&out);
  // Free the slot before closing, so a client that has seen the close can connect again
  // and find the slot reusable.
  {
    std::lock_guard<std::mutex> g(s->net_mu);
    slot->socket = -1;
    slot->active = 0;
  }
  ::close(fd);
}

void reap(tpctl_server* s) {
  for (auto& w : s->workers) {
    std::thread t;
    {
      std::lock_guard<std::mutex> g(s->net_mu);
      if (!w.joinable || w.active) continue;
      w.joinable = 0;
      t = std::move(w.thread);
    }
    if (t.joinable()) t.join();
  }
}

// One connection on the accept thread: reading its request, or lingering after an answer.
struct Conn {
  int fd = -1;
  bool loopback = false;
  int64_t head_deadline = 0, deadline = 0;
  std::string in;
  bool head_done = false;
  bool lingering = false;
  size_t dropped = 0;
};

struct Reception {
  tpctl_server* s;
  size_t max_body;
  int64_t timeout;
  size_t budget;
  std::vector<Conn> conns;

  void close_conn(Conn& c) {
    if (c.fd >= 0) ::close(c.fd);
    c.fd = -1;
  }

  void linger(Conn& c, int64_t now) {
    ::shutdown(c.fd, SHUT_WR);
    c.lingering = true;
    c.in.clear();
    c.in.shrink_to_fit();
    c.deadline = now + (timeout < kLingerMs ? timeout : kLingerMs);
  }

  void answer_error(Conn& c, int status, const char* code, const char* msg) {
    tpctl_buf b;
    tpctl_buf_init(&b);
    if (tpctl_http_build_json_err(&b, status, code, msg, nullptr) == 0) send_now(c.fd, b.data, b.length);
    tpctl_buf_free(&b);
  }

  // A request cut short (a deadline, the peer's end, a stop) gets the parser's answer for
  // what came, or nothing when nothing came; it is not drained.
  void cut(Conn& c) {
    if (!c.in.empty()) {
      tpctl_http_req req;
      int status = 400;
      const char* msg = nullptr;
      if (tpctl_http_parse(c.in.data(), c.in.size(), max_body, &req, &status, &msg) == 0) {
        tpctl_http_req_free(&req);
        status = 400;
        msg = "Incomplete HTTP request";
      }
      answer_error(c, status, "http_error", msg ? msg : "Bad Request");
      ::shutdown(c.fd, SHUT_WR);
    }
    close_conn(c);
  }

  // The whole request is in: refused here, or handed to a free worker.
  void dispatch(Conn& c, int64_t now) {
    std::unique_ptr<tpctl_http_req> req(new (std::nothrow) tpctl_http_req);
    int status = 500;
    const char* msg = "Out of memory";
    if (!req || tpctl_http_parse(c.in.data(), c.in.size(), max_body, req.get(), &status, &msg) != 0) {
      answer_error(c, status, "http_error", msg ? msg : "Bad Request");
      return linger(c, now);
    }
    req->peer_loopback = c.loopback ? 1 : 0;
    reap(s);
    tpctl_worker* slot = nullptr;
    {
      std::lock_guard<std::mutex> g(s->net_mu);
      if (!s->stopping)
        for (auto& w : s->workers)
          if (!w.active && !w.joinable) {
            slot = &w;
            break;
          }
      if (slot) {
        slot->active = 1;
        slot->joinable = 1;
        slot->socket = c.fd;
        slot->peer_loopback = c.loopback ? 1 : 0;
        slot->request = req.get();
        slot->server = s;
      }
    }
    if (!slot) {
      tpctl_http_req_free(req.get());
      answer_error(c, 503, "server_busy", "Too many concurrent connections");
      return linger(c, now);
    }
    try {
      std::thread t(worker_thread_proc, slot);
      std::lock_guard<std::mutex> g(s->net_mu);
      slot->thread = std::move(t);
      req.release();
      c.fd = -1;  // the worker's now
    } catch (const std::system_error&) {
      {
        std::lock_guard<std::mutex> g(s->net_mu);
        slot->active = 0;
        slot->joinable = 0;
        slot->socket = -1;
        slot->request = nullptr;
      }
      tpctl_http_req_free(req.get());
      close_conn(c);
    }
  }

  void on_readable(Conn& c, int64_t now) {
    char chunk[kReadChunk];
    // A few reads per turn, so that one fast sender does not starve the others.
    for (int round = 0; round < 4 && c.fd >= 0; ++round) {
      ssize_t n = ::recv(c.fd, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (n <= 0) {
        if (c.lingering) close_conn(c);
        else cut(c);
        return;
      }
      if (c.lingering) {
        c.dropped += size_t(n);
        if (c.dropped >= kLingerBytes) close_conn(c);
        continue;
      }
      c.in.append(chunk, size_t(n));
      if (!c.head_done) c.head_done = c.in.find("\r\n\r\n") != std::string::npos;
      if (tpctl_request_complete(c.in.data(), c.in.size(), max_body) || c.in.size() >= max_body + 81920)
        return dispatch(c, now);
    }
  }

  void on_time(Conn& c, int64_t now) {
    if (c.lingering) {
      if (now >= c.deadline) close_conn(c);
    } else if ((!c.head_done && now >= c.head_deadline) || now >= c.deadline) {
      cut(c);
    }
  }

  void add(int fd, bool loopback, int64_t now) {
    if (conns.size() >= kMaxConnections) {
      // Make room: the oldest connection still without its whole head, else the oldest
      // lingering one.
      auto victim = conns.end();
      for (auto it = conns.begin(); it != conns.end() && victim == conns.end(); ++it)
        if (!it->lingering && !it->head_done) victim = it;
      for (auto it = conns.begin(); it != conns.end() && victim == conns.end(); ++it)
        if (it->lingering) victim = it;
      if (victim == conns.end()) {
        ::close(fd);
        return;
      }
      close_conn(*victim);
      conns.erase(victim);
    }
    Conn c;
    c.fd = fd;
    c.loopback = loopback;
    c.deadline = now + timeout;
    c.head_deadline = now + (timeout < kHeadTimeoutMs ? timeout : kHeadTimeoutMs);
    conns.push_back(std::move(c));
  }

  void sweep() {
    size_t w = 0;
    for (size_t r = 0; r < conns.size(); ++r)
      if (conns[r].fd >= 0) {
        if (w != r) conns[w] = std::move(conns[r]);
        ++w;
      }
    conns.resize(w);
  }
};

void accept_thread_proc(tpctl_server* s) {
  Reception rx;
  rx.s = s;
  {
    std::lock_guard<std::mutex> g(s->cfg_mu);
    rx.max_body = s->cfg.max_body_bytes ? s->cfg.max_body_bytes : TPCTL_DEFAULT_BODY;
    rx.timeout = s->cfg.io_timeout_ms ? s->cfg.io_timeout_ms : TPCTL_DEFAULT_TIMEOUT;
  }
  rx.budget = std::max(kBodyBudget, 4 * (rx.max_body + 81920));
  std::vector<pollfd> polls;
  for (;;) {
    reap(s);
    int lfd, pfd;
    {
      std::lock_guard<std::mutex> g(s->net_mu);
      if (s->stopping || s->listen_socket < 0) break;
      lfd = s->listen_socket;
      pfd = s->stop_pipe[0];
    }
    polls.assign({{lfd, POLLIN, 0}, {pfd, POLLIN, 0}});
    // Bodies wait in the kernel once those read here reach the budget; heads are always read.
    size_t held = 0;
    for (const Conn& c : rx.conns) held += c.in.size();
    for (const Conn& c : rx.conns)
      polls.push_back({c.fd, short(held >= rx.budget && c.head_done && !c.lingering ? 0 : POLLIN), 0});
    int r = ::poll(polls.data(), nfds_t(polls.size()), kSliceMs);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) break;
    if (polls[1].revents) break;
    const int64_t now = tpctl_now_ms(s);
    for (size_t i = 0; i < rx.conns.size(); ++i) {
      Conn& c = rx.conns[i];
      if (polls[i + 2].revents) rx.on_readable(c, now);
      if (c.fd >= 0) rx.on_time(c, now);
    }
    rx.sweep();
    if (!(polls[0].revents & POLLIN)) continue;
    for (int k = 0; k < 64; ++k) {
      sockaddr_in peer{};
      socklen_t pl = sizeof peer;
      int fd = ::accept4(lfd, reinterpret_cast<sockaddr*>(&peer), &pl, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) break;
      bool loopback = peer.sin_family == AF_INET && (ntohl(peer.sin_addr.s_addr) >> 24) == 127;
      rx.add(fd, loopback, now);
    }
  }
  // Requests still arriving get the answer for what came; lingering ones just end.
  for (Conn& c : rx.conns) {
    if (c.lingering) rx.close_conn(c);
    else rx.cut(c);
  }
  rx.conns.clear();
  {
    std::lock_guard<std::mutex> g(s->net_mu);
    for (auto& w : s->workers)
      if (w.active && w.socket >= 0) ::shutdown(w.socket, SHUT_RDWR);
  }
  for (auto& w : s->workers) {
    std::thread t;
    {
      std::lock_guard<std::mutex> g(s->net_mu);
      if (!w.joinable) continue;
      w.joinable = 0;
      t = std::move(w.thread);
    }
    if (t.joinable()) t.join();
  }
}

}  // namespace

void tpctl_net_close_sock(int fd) {
  if (fd != -1) ::close(fd);
}

bool tpctl_request_complete(const char* data, size_t len, size_t max_body) {
  std::string_view buf(data, len);
  size_t end = buf.find("\r\n\r\n");
  if (end == std::string_view::npos) return len > 16388;
  std::string_view body = buf.substr(end + 4);
  std::string_view headers = buf.substr(0, end);
  size_t lf = headers.find('\n');
  headers = lf == std::string_view::npos ? std::string_view() : headers.substr(lf + 1);
  bool has_len = false, chunked = false;
  uint64_t n = 0;
  while (!headers.empty()) {
    size_t nl = headers.find('\n');
    std::string_view line = headers.substr(0, nl);
    headers = nl == std::string_view::npos ? std::string_view() : headers.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view name = line.substr(0, colon), value = trim(line.substr(colon + 1));
    if (tpctl_iequals(name, "Content-Length")) {
      if (parse_uint64_strict(value, &n) != 0) return true;
      has_len = true;
    } else if (tpctl_iequals(name, "Transfer-Encoding")) {
      chunked = tpctl_iequals(value, "chunked");
    }
  }
  if (has_len && chunked) return true;
  if (has_len) return n > max_body || body.size() >= n;
  if (chunked) {
    if (body.size() > max_body + 65536) return true;
    if (body.size() > 4 && body.substr(body.size() - 5) == "0\r\n\r\n") return true;
    return body.find("\r\n0\r\n\r\n") != std::string_view::npos;
  }
  return true;
}

int tpctl_net_start(tpctl_server* s) {
  if (!s) return TPCTL_EINVAL;
  std::string host;
  uint32_t port;
  int32_t require_auth;
  uint32_t allow_lan;
  {
    std::lock_guard<std::mutex> g(s->cfg_mu);
    host = s->cfg.bind_host;
    port = s->cfg.port;
    require_auth = s->cfg.require_auth;
    allow_lan = s->cfg.allow_unauth_lan;
  }
  if (!tpctl_is_loopback_host(host.c_str()) && require_auth == 0 && !allow_lan) {
    tpctl_set_err(s, TPCTL_EAUTH,
                  "Refusing to bind non-loopback '%s' without authentication (set require_auth=1 or "
                  "allow_unauth_lan=1)",
                  host.c_str());
    return TPCTL_EAUTH;
  }
  // Non-blocking: the accept thread takes every waiting connection in one turn.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    tpctl_set_err(s, TPCTL_EBIND, "socket() failed");
    return TPCTL_EBIND;
  }
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(uint16_t(port));
  const char* shown = host.empty() ? TPCTL_DEFAULT_HOST : host.c_str();
  if (host.empty() || tpctl_strcasecmp(host.c_str(), "localhost") == 0) {
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  } else if (host == "0.0.0.0") {
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
  } else if (inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) {
    ::close(fd);
    tpctl_set_err(s, TPCTL_EBIND, "Invalid IPv4 bind_host '%s'", host.c_str());
    return TPCTL_EBIND;
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    tpctl_set_err(s, TPCTL_EBIND, "bind(%s:%d) failed", shown, int(port));
    return TPCTL_EBIND;
  }
  if (::listen(fd, kBacklog) != 0) {
    ::close(fd);
    tpctl_set_err(s, TPCTL_EBIND, "listen() failed");
    return TPCTL_EBIND;
  }
  sockaddr_in bound{};
  socklen_t bl = sizeof bound;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &bl) != 0) {
    ::close(fd);
    tpctl_set_err(s, TPCTL_EBIND, "getsockname() failed");
    return TPCTL_EBIND;
  }
  int pipefd[2];
  if (::pipe2(pipefd, O_NONBLOCK | O_CLOEXEC) != 0) {
    ::close(fd);
    tpctl_set_err(s, TPCTL_EINTERNAL, "pipe() failed");
    return TPCTL_EINTERNAL;
  }
  {
    std::lock_guard<std::mutex> g(s->net_mu);
    if (s->running) {
      ::close(fd);
      ::close(pipefd[0]);
      ::close(pipefd[1]);
      tpctl_set_err(s, TPCTL_ESTATE, "Server is already running");
      return TPCTL_ESTATE;
    }
    s->listen_socket = fd;
    s->stop_pipe[0] = pipefd[0];
    s->stop_pipe[1] = pipefd[1];
    s->bound_port = ntohs(bound.sin_port);
    s->running = 1;
    s->stopping = 0;
    for (auto& w : s->workers) {
      w.active = 0;
      w.joinable = 0;
      w.socket = -1;
    }
  }
  try {
    std::thread t(accept_thread_proc, s);
    std::lock_guard<std::mutex> g(s->net_mu);
    s->accept_thread = std::move(t);
    s->accept_started = 1;
  } catch (const std::system_error&) {
    {
      std::lock_guard<std::mutex> g(s->net_mu);
      s->running = 0;
      s->bound_port = 0;
      s->listen_socket = -1;
      s->stop_pipe[0] = s->stop_pipe[1] = -1;
    }
    ::close(fd);
    ::close(pipefd[0]);
    ::close(pipefd[1]);
    tpctl_set_err(s, TPCTL_EINTERNAL, "Failed to start accept thread");
    return TPCTL_EINTERNAL;
  }
  return TPCTL_OK;
}

int tpctl_net_stop(tpctl_server* s) {
  if (!s) return TPCTL_EINVAL;
  int lfd, wfd;
  std::thread t;
  {
    std::lock_guard<std::mutex> g(s->net_mu);
    if (!s->running || s->stopping) return TPCTL_OK;
    s->stopping = 1;
    lfd = s->listen_socket;
    s->listen_socket = -1;
    wfd = s->stop_pipe[1];
    if (s->accept_started) t = std::move(s->accept_thread);
  }
  char one = 1;
  ssize_t ignored = ::write(wfd, &one, 1);
  (void)ignored;
  if (t.joinable()) t.join();
  int rfd;
  {
    std::lock_guard<std::mutex> g(s->net_mu);
    s->accept_started = 0;
    rfd = s->stop_pipe[0];
    s->stop_pipe[0] = s->stop_pipe[1] = -1;
  }
  tpctl_net_close_sock(lfd);
  tpctl_net_close_sock(rfd);
  tpctl_net_close_sock(wfd);
  std::lock_guard<std::mutex> g(s->net_mu);
  s->running = 0;
  s->stopping = 0;
  s->bound_port = 0;
  return TPCTL_OK;
}
