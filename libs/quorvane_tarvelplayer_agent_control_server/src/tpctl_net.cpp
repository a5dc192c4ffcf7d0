// IPv4 listener, accept thread and one worker thread per connection (at most 16).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <system_error>

#include "tpctl_internal.h"

namespace {

const int kBacklog = 32;
const int kSliceMs = 100;
const size_t kReadChunk = 4096;
// A connection that has not sent its whole request head by then is dropped, so that
// sixteen idle ones cannot keep every other client at 503 for the whole I/O timeout.
const int64_t kHeadTimeoutMs = 3000;

void send_all(int fd, const char* data, size_t len) {
  while (len) {
    ssize_t n = ::send(fd, data, len, MSG_NOSIGNAL);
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

// Waits at most one slice (or `left` ms, when sooner) for bytes and reads what came: the
// count, 0 when nothing came yet (the caller checks its deadline and stop), -1 at the end
// of the connection or on an error.
ssize_t recv_slice(int fd, char* buf, size_t len, int64_t left) {
  pollfd p{fd, POLLIN, 0};
  int r = ::poll(&p, 1, int(left < kSliceMs ? left : kSliceMs));
  if (r < 0) return errno == EINTR ? 0 : -1;
  if (r == 0) return 0;
  ssize_t n = ::recv(fd, buf, len, 0);
  if (n < 0) return errno == EINTR ? 0 : -1;
  return n == 0 ? -1 : n;
}

bool stopping(tpctl_server* s) {
  std::lock_guard<std::mutex> g(s->net_mu);
  return s->stopping != 0;
}

void worker_thread_proc(tpctl_worker* slot) {
  tpctl_server* s = slot->server;
  int fd;
  bool loopback;
  {
    std::lock_guard<std::mutex> g(s->net_mu);
    fd = slot->socket;
    loopback = slot->peer_loopback != 0;
  }
  size_t max_body;
  uint32_t timeout;
  {
    std::lock_guard<std::mutex> g(s->cfg_mu);
    max_body = s->cfg.max_body_bytes ? s->cfg.max_body_bytes : TPCTL_DEFAULT_BODY;
    timeout = s->cfg.io_timeout_ms ? s->cfg.io_timeout_ms : TPCTL_DEFAULT_TIMEOUT;
  }
  const int64_t start = tpctl_now_ms(s);
  const int64_t deadline = start + int64_t(timeout);
  const int64_t head_deadline = start + (int64_t(timeout) < kHeadTimeoutMs ? int64_t(timeout) : kHeadTimeoutMs);
  bool head_done = false;
  tpctl_buf in, out;
  tpctl_buf_init(&in);
  tpctl_buf_init(&out);
  char chunk[kReadChunk];
  for (;;) {
    if (stopping(s)) break;
    const int64_t now = tpctl_now_ms(s);
    if (!head_done && now >= head_deadline) break;
    int64_t left = (head_done ? deadline : head_deadline) - now;
    if (left <= 0) break;
    ssize_t n = recv_slice(fd, chunk, sizeof chunk, left);
    if (n == 0) continue;
    if (n < 0) break;
    if (tpctl_buf_append(&in, chunk, size_t(n)) != 0) break;
    if (!head_done) head_done = std::string_view(in.data, in.length).find("\r\n\r\n") != std::string_view::npos;
    if (tpctl_request_complete(in.data, in.length, max_body) || in.length >= max_body + 81920) break;
  }
  // A late head is answered like one cut at the deadline: nothing when nothing came.
  bool refused = false;
  if (in.length > 0) {
    std::unique_ptr<tpctl_http_req> req(new (std::nothrow) tpctl_http_req);
    int status = 500;
    const char* msg = "Out of memory";
    if (req && tpctl_http_parse(in.data, in.length, max_body, req.get(), &status, &msg) == 0) {
      req->peer_loopback = loopback ? 1 : 0;
      sockaddr_in local{};
      socklen_t sl = sizeof local;
      if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &sl) == 0 && local.sin_family == AF_INET) {
        req->local_port = ntohs(local.sin_port);
        inet_ntop(AF_INET, &local.sin_addr, req->local_addr, sizeof req->local_addr);
      }
      tpctl_handle_http_request(s, req.get(), &out);
      tpctl_http_req_free(req.get());
    } else {
      tpctl_http_build_json_err(&out, status, "http_error", msg ? msg : "Bad Request", nullptr);
      refused = true;
    }
    if (out.length) send_all(fd, out.data, out.length);
  }
  // A refused request (a body too large) may still be arriving: closing now would reset
  // the connection and lose the answer at the client. Our side ends, and the rest is read
  // and dropped until the client closes, within the deadline and a byte budget.
  if (refused) {
    ::shutdown(fd, SHUT_WR);
    const int64_t drain_end = tpctl_now_ms(s) + (int64_t(timeout) < 5000 ? int64_t(timeout) : 5000);
    size_t dropped = 0;
    while (!stopping(s) && dropped < (size_t(64) << 20)) {
      int64_t left = drain_end - tpctl_now_ms(s);
      if (left <= 0) break;
      ssize_t n = recv_slice(fd, chunk, sizeof chunk, left);
      if (n == 0) continue;
      if (n < 0) break;
      dropped += size_t(n);
    }
  }
  tpctl_buf_free(&in);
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

void refuse_busy(int fd) {
  tpctl_buf b;
  tpctl_buf_init(&b);
  if (tpctl_http_build_json_err(&b, 503, "server_busy", "Too many concurrent connections", nullptr) == 0)
    send_all(fd, b.data, b.length);
  tpctl_buf_free(&b);
  ::close(fd);
}

void accept_thread_proc(tpctl_server* s) {
  for (;;) {
    reap(s);
    int lfd, pfd;
    {
      std::lock_guard<std::mutex> g(s->net_mu);
      if (s->stopping || s->listen_socket < 0) break;
      lfd = s->listen_socket;
      pfd = s->stop_pipe[0];
    }
    pollfd p[2] = {{lfd, POLLIN, 0}, {pfd, POLLIN, 0}};
    int r = ::poll(p, 2, kSliceMs);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) break;
    if (r == 0) continue;
    if (p[1].revents) break;
    if (!(p[0].revents & POLLIN)) continue;
    sockaddr_in peer{};
    socklen_t pl = sizeof peer;
    int fd = ::accept4(lfd, reinterpret_cast<sockaddr*>(&peer), &pl, SOCK_CLOEXEC);
    if (fd < 0) continue;
    bool loopback = peer.sin_family == AF_INET && (ntohl(peer.sin_addr.s_addr) >> 24) == 127;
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
        slot->socket = fd;
        slot->peer_loopback = loopback ? 1 : 0;
        slot->server = s;
      }
    }
    if (!slot) {
      refuse_busy(fd);
      continue;
    }
    try {
      std::thread t(worker_thread_proc, slot);
      std::lock_guard<std::mutex> g(s->net_mu);
      slot->thread = std::move(t);
    } catch (const std::system_error&) {
      {
        std::lock_guard<std::mutex> g(s->net_mu);
        slot->active = 0;
        slot->joinable = 0;
        slot->socket = -1;
      }
      ::close(fd);
    }
  }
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
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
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
