// The shared library over real sockets on 127.0.0.1: lifecycle, bind rules, the
// connection limit, deadlines, stop, a curl session, a python client and a load run.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "tp_testsupport.h"

namespace {

// rcvbuf: a receive buffer of that size (0: the system's).
int connect_to(int port, int rcvbuf = 0) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // The receive buffer must be set before connect, because TCP settles its window scaling in the
  // handshake; a later change would not limit it in the same way.
  if (rcvbuf) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  // A safety net against a hung server, not a measurement.
  timeval tv{60, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The descriptor is closed on failure, so a caller owns a socket only when the result is 0 or
  // more.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Loops because send may take only part of the data. MSG_NOSIGNAL turns a write to a closed
// connection into an error instead of a SIGPIPE that would end the whole test process. An error
// just ends the sending, so the caller can still read whatever the server answered.
void send_str(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += size_t(n);
  }
}

// Collects bytes until the server closes, the connection fails or the 60 second receive timeout of
// connect_to passes. The result is what arrived up to then; it does not tell these endings apart.
std::string read_all(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // A signal that interrupts recv is not the end of the stream, so the read is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, size_t(n));
  }
  return out;
}

// One connection carries one request: the answer is complete when the server closes, so this
// relies on the server closing after each answer. A failed connect gives a default Resp, which
// leaves it to the caller's check to report the failure.
Resp roundtrip(int port, const std::string& raw) {
  int fd = connect_to(port);
  if (fd < 0) return Resp();
  send_str(fd, raw);
  std::string text = read_all(fd);
  ::close(fd);
  return split_response(text);
}

// Ties a library handle to a scope: created with the fake backend and the given JSON settings,
// destroyed at the end of the test even when an ASSERT returns early. The constructor and start
// use EXPECT because the ASSERT macros need a function returning void. Nothing listens until start
// is called, so a test can still change the settings or the backend before that.
struct Server {
  explicit Server(const char* json) {
    s = tpctl_create();
    EXPECT_EQ(tpctl_install_fake_backend(s), 0);
    EXPECT_EQ(tpctl_set_config_json(s, json), 0) << tpctl_last_error(s);
  }
  ~Server() { tpctl_destroy(s); }
  // Gives the port actually bound, which the tests need since they let the system choose one. A
  // failed start is recorded but does not end the test, hence the ASSERT_GT checks on the port in
  // some callers.
  int start() {
    EXPECT_EQ(tpctl_start(s), 0) << tpctl_last_error(s);
    return tpctl_bound_port(s);
  }
  tpctl_server* s;
};

// Merges stderr into the captured text, so a failing script's own messages show up in the test's
// failure output.
std::string run_command(const std::string& cmd, int* rc) { return tp_test::run_command(cmd + " 2>&1", rc); }

TEST(TpctlLifecycle, SelfTest) { EXPECT_EQ(tpctl_selftest(), 0); }

TEST(TpctlLifecycle, ConfigRecordRules) {
  tpctl_server* s = tpctl_create();
  tpctl_config c;
  tpctl_config_init(&c);
  EXPECT_EQ(c.struct_size, 104u);
  EXPECT_EQ(c.require_auth, -1);
  // The record carries its own size so that a caller built with another layout is refused. The
  // message gives the caller's size first, then the expected one.
  c.struct_size = 100;
  EXPECT_EQ(tpctl_set_config(s, &c), -1);
  EXPECT_STREQ(tpctl_last_error(s), "tpctl_set_config: struct_size mismatch (100 != 104)");
  // Each case starts from a fresh record, so exactly one field is wrong at a time. 65536 is the
  // first value past the 16-bit port range.
  tpctl_config_init(&c);
  c.port = 65536;
  EXPECT_EQ(tpctl_set_config(s, &c), -1);
  EXPECT_STREQ(tpctl_last_error(s), "tpctl_set_config: invalid port 65536");
  tpctl_config_init(&c);
  c.require_auth = 2;
  EXPECT_EQ(tpctl_set_config(s, &c), -1);
  // Either argument may be null without a crash. With no handle to hold the message, the error is
  // read back by passing null to tpctl_last_error.
  EXPECT_EQ(tpctl_set_config(s, nullptr), -1);
  EXPECT_EQ(tpctl_set_config(nullptr, &c), -1);
  EXPECT_STREQ(tpctl_last_error(nullptr), "tpctl_set_config: NULL argument");

  tpctl_config_init(&c);
  c.bind_host = nullptr;
  c.server_name = "";
  c.max_body_bytes = 100000000;
  c.io_timeout_ms = 0;
  c.enable_mcp = 5;
  std::string long_token(200, 't');
  c.static_bearer_token = long_token.c_str();
  ASSERT_EQ(tpctl_set_config(s, &c), 0);
  // Comparing the whole string also fixes the order and spelling of the keys, so a new status
  // field has to be added here too.
  EXPECT_STREQ(tpctl_status_json(s),
               "{\"ok\":true,\"version\":\"1.0.0\",\"abi_version\":1,\"running\":false,\"bind_host\":\"127.0.0.1\","
               "\"bound_port\":0,\"mcp_enabled\":true,\"read_only\":false,\"auth_required\":false,\"has_backend\":false,"
               "\"requests_total\":0,\"mcp_requests_total\":0,\"active_tokens\":1}");
  // The static token was cut to 127 bytes.
  Resp r = dispatch(s, "GET", "/api/v1/state", bearer(std::string(127, 't')), nullptr);
  EXPECT_EQ(r.status, 501);  // authenticated, no backend
  tpctl_destroy(s);
}

TEST(TpctlLifecycle, ConfigJson) {
  Server srv("{}");
  tpctl_server* s = srv.s;
  // Text that is not a JSON object gives -12, while a well-formed object with a value out of range
  // gives -1. 4294967297 is 2^32 + 1 and would turn into a valid 1 if it were cut to 32 bits
  // before the range check.
  struct Case {
    const char* json;
    int rc;
    const char* error;
  } cases[] = {
      {"[1]", -12, "tpctl_set_config_json: invalid JSON object"},
      {"not json", -12, "tpctl_set_config_json: invalid JSON object"},
      {"{\"port\":1,}", -12, "tpctl_set_config_json: invalid JSON object"},
      {"{\"port\":-1}", -1, "tpctl_set_config: invalid port -1"},
      {"{\"port\":65536}", -1, "tpctl_set_config: invalid port 65536"},
      {"{\"require_auth\":2}", -1, "tpctl_set_config: require_auth must be -1, 0, or 1"},
      {"{\"require_auth\":4294967297}", -1, "tpctl_set_config: require_auth must be -1, 0, or 1"},
      {"{}", 0, nullptr},
      {"{\"max_body_bytes\":-5,\"port\":\"80\",\"enable_mcp\":\"yes\"}", 0, nullptr},
  };
  // The cases run in order on one handle, and the check after the loop depends on the last of
  // them.
  for (const Case& c : cases) {
    EXPECT_EQ(tpctl_set_config_json(s, c.json), c.rc) << c.json;
    if (c.error) {
      EXPECT_STREQ(tpctl_last_error(s), c.error);
    }
  }
  // The last case passed the string "yes" for enable_mcp: a value of the wrong type is no error,
  // and MCP is off afterwards.
  EXPECT_NE(std::string(tpctl_status_json(s)).find("\"mcp_enabled\":false"), std::string::npos);
  // Flags may be given as booleans or numbers, with 2 counting as true, and a repeated key is
  // accepted. The server is not started here, so the test does not settle which of the two ports
  // wins.
  ASSERT_EQ(tpctl_set_config_json(s, "{\"require_auth\":true,\"enable_mcp\":2,\"read_only\":0,\"port\":0,"
                                     "\"port\":9,\"bind_host\":\"localhost\"}"),
            0);
  std::string st = tpctl_status_json(s);
  EXPECT_NE(st.find("\"auth_required\":true"), std::string::npos);
  EXPECT_NE(st.find("\"mcp_enabled\":true"), std::string::npos);
  EXPECT_NE(st.find("\"bind_host\":\"localhost\""), std::string::npos);
  EXPECT_EQ(tpctl_set_config_json(s, nullptr), -1);
}

// While the server runs, settings and backend are frozen and each attempt to change them gives -4.
// After a stop the same calls succeed, and the handle can be started again.
TEST(TpctlLifecycle, RunningRefusesReconfigurationAndBackendChanges) {
  Server srv("{\"port\":0}");
  tpctl_server* s = srv.s;
  int port = srv.start();
  ASSERT_GT(port, 0);
  EXPECT_EQ(tpctl_is_running(s), 1);
  EXPECT_EQ(tpctl_start(s), -4);
  EXPECT_STREQ(tpctl_last_error(s), "Server is already running");
  EXPECT_EQ(tpctl_set_config_json(s, "{\"read_only\":true}"), -4);
  EXPECT_STREQ(tpctl_last_error(s), "Cannot reconfigure while server is running");
  // Replacing or removing the table under running workers is refused.
  EXPECT_EQ(tpctl_set_backend(s, nullptr), -4);
  EXPECT_STREQ(tpctl_last_error(s), "Cannot replace backend while server is running");
  EXPECT_EQ(tpctl_install_fake_backend(s), -4);
  EXPECT_EQ(roundtrip(port, "GET /api/v1/state HTTP/1.1\r\n\r\n").status, 200);
  // Stopping twice is fine: the second call finds nothing to stop and still returns 0.
  EXPECT_EQ(tpctl_stop(s), 0);
  EXPECT_EQ(tpctl_stop(s), 0);
  EXPECT_EQ(tpctl_bound_port(s), 0);
  EXPECT_EQ(tpctl_set_config_json(s, "{\"read_only\":true}"), 0);
  EXPECT_EQ(tpctl_set_backend(s, nullptr), 0);
  EXPECT_NE(std::string(tpctl_status_json(s)).find("\"has_backend\":false"), std::string::npos);
  tpctl_backend b;
  std::memset(&b, 0, sizeof b);
  // The size is right and only the version is wrong here. Below, the size is changed to 100 while
  // the version stays wrong, and the message is about the size: the size is checked first.
  b.struct_size = 272;
  b.abi_version = 2;
  EXPECT_EQ(tpctl_set_backend(s, &b), -1);
  EXPECT_STREQ(tpctl_last_error(s), "tpctl_set_backend: unsupported abi_version 2");
  b.struct_size = 100;
  EXPECT_EQ(tpctl_set_backend(s, &b), -1);
  EXPECT_STREQ(tpctl_last_error(s), "tpctl_set_backend: struct_size mismatch (100 != 272)");
  // Start, stop, start again: served on the new port.
  int again = srv.start();
  ASSERT_GT(again, 0);
  // The restart happens with no backend, since it was removed and both replacements were refused.
  // Health still answers, and it shows the read_only set between the two runs.
  EXPECT_EQ(roundtrip(again, "GET /api/v1/health HTTP/1.1\r\n\r\n").json("read_only"), "true");
}

TEST(TpctlLifecycle, BindRules) {
  {
    // An address reachable from outside with authentication explicitly off is refused with -5
    // before anything listens.
    Server srv("{\"bind_host\":\"0.0.0.0\",\"require_auth\":0}");
    EXPECT_EQ(tpctl_start(srv.s), -5);
    EXPECT_STREQ(tpctl_last_error(srv.s),
                 "Refusing to bind non-loopback '0.0.0.0' without authentication (set require_auth=1 or "
                 "allow_unauth_lan=1)");
    EXPECT_EQ(tpctl_is_running(srv.s), 0);
  }
  {
    Server srv("{\"bind_host\":\"0.0.0.0\",\"require_auth\":-1}");
    int port = srv.start();
    Resp r = roundtrip(port, "GET /api/v1/state HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n");
    EXPECT_EQ(r.status, 401);
  }
  {
    // The host must be an IPv4 address or localhost, so even the IPv6 loopback address fails with
    // -3.
    Server srv("{\"bind_host\":\"::1\"}");
    EXPECT_EQ(tpctl_start(srv.s), -3);
    EXPECT_STREQ(tpctl_last_error(srv.s), "Invalid IPv4 bind_host '::1'");
  }
  Server a("{\"bind_host\":\"LocalHost\"}");
  int port = a.start();
  ASSERT_GT(port, 0);
  EXPECT_EQ(roundtrip(port, "GET /api/v1/health HTTP/1.1\r\nHost: localhost:" + std::to_string(port) + "\r\n\r\n").status,
            200);
  // The first server has to stay alive here, as it holds the port that the second one fails to
  // bind. The second gives no host, and the message shows the default 127.0.0.1.
  Server b(("{\"port\":" + std::to_string(port) + "}").c_str());
  EXPECT_EQ(tpctl_start(b.s), -3);
  EXPECT_EQ(std::string(tpctl_last_error(b.s)), "bind(127.0.0.1:" + std::to_string(port) + ") failed");
}

// A Host header passes only if it names a loopback host together with the bound port. Either part
// being wrong gives 403, while [::1] passes although the socket itself is IPv4.
TEST(TpctlSockets, HostMustNameTheBoundPort) {
  Server srv("{}");
  int port = srv.start();
  std::string p = std::to_string(port);
  EXPECT_EQ(roundtrip(port, "GET /api/v1/health HTTP/1.1\r\nHost: 127.0.0.1:" + p + "\r\n\r\n").status, 200);
  EXPECT_EQ(roundtrip(port, "GET /api/v1/health HTTP/1.1\r\nHost: [::1]:" + p + "\r\n\r\n").status, 200);
  EXPECT_EQ(roundtrip(port, "GET /api/v1/health HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port + 1) + "\r\n\r\n").status,
            403);
  EXPECT_EQ(roundtrip(port, "GET /api/v1/health HTTP/1.1\r\nHost: attacker.example:" + p + "\r\n\r\n").status, 403);
  // A second Host header, in either order or spelling, is refused outright.
  for (const std::string& hosts : {"Host: 127.0.0.1:" + p + "\r\nHost: attacker.example",
                                   "host: attacker.example\r\nHOST: 127.0.0.1:" + p,
                                   "Host: 127.0.0.1:" + p + "\r\nHost: 127.0.0.1:" + p}) {
    // The third value repeats one valid header word for word, so it is the second header itself
    // that is refused, not a disagreement between the two.
    Resp r = roundtrip(port, "GET /api/v1/health HTTP/1.1\r\n" + hosts + "\r\n\r\n");
    EXPECT_EQ(r.status, 400) << hosts;
    EXPECT_NE(r.raw.find("Duplicate Host header"), std::string::npos) << r.raw;
  }
}

// Linux lists one directory per thread of the process there. The server runs inside the test
// process, so its threads are included.
int thread_count() {
  int n = 0;
  for (auto& e : std::filesystem::directory_iterator("/proc/self/task")) n += e.is_directory() ? 1 : 0;
  return n;
}

// Hundreds of connections that never finish their request head take no worker: a token
// holder is served at once meanwhile, and each of them ends at the head time.
TEST(TpctlSockets, UnfinishedHeadsHoldNoWorker) {
  Server srv("{\"io_timeout_ms\":60000,\"require_auth\":1,\"static_bearer_token\":\"tok\"}");
  int port = srv.start();
  // Taken after the start, so the server's own threads are already in the base figure.
  const int base = thread_count();
  // None of these holds the blank line that ends a head: nothing at all, one byte, a lone request
  // line, and a header line cut short. With 200 connections each form is used 50 times.
  const std::string partial[] = {"", "G", "GET /api/v1/health HTTP/1.1\r\n", "GET /api/v1/health HTTP/1.1\r\nHost: x"};
  std::vector<int> idle;
  for (int i = 0; i < 200; ++i) {
    int fd = connect_to(port);
    ASSERT_GE(fd, 0);
    send_str(fd, partial[i % 4]);
    idle.push_back(fd);
  }
  // All 200 connections are still open during these requests, so a worker tied up by each of them
  // would leave none for the token holder.
  int served = 0;
  for (int i = 0; i < 20; ++i)
    served += roundtrip(port, "GET /api/v1/state HTTP/1.1\r\n" + bearer("tok") + "\r\n").status == 200;
  EXPECT_EQ(served, 20);
  EXPECT_LT(thread_count(), base + 4) << "a thread per waiting connection";
  for (size_t i = 0; i < idle.size(); ++i) {
    // A silent one is closed without a word, a half-sent one with a 400.
    Resp r = split_response(read_all(idle[i]));
    // split_response gives status 0 for empty text, which is what the silent connections at i = 0,
    // 4, 8 and so on must show.
    EXPECT_EQ(r.status, partial[i % 4].empty() ? 0 : 400) << i;
    if (r.status) {
      EXPECT_EQ(r.json("error"), "Incomplete HTTP headers");
    }
    ::close(idle[i]);
  }
}

// A backend whose frame capture answers `size` bytes and counts its calls.
struct BigCapture {
  // Guards size and calls, which the server's workers and the test thread share.
  std::mutex mu;
  std::condition_variable cv;
  size_t size = 136;
  int calls = 0;
  // One shared instance, because capture is a plain function pointer that ignores its first
  // argument and so needs a fixed place to find its state.
  static BigCapture& it() {
    static BigCapture c;
    return c;
  }
  // Runs on the server's threads. The reply is allocated with malloc and handed over through the
  // out parameter; nothing here frees it. The lock is held until the end, so the size allocated,
  // filled and reported is the same.
  static int capture(void*, char** reply, size_t* len) {
    BigCapture& c = it();
    std::unique_lock<std::mutex> l(c.mu);
    ++c.calls;
    c.cv.notify_all();
    *reply = static_cast<char*>(std::malloc(c.size));
    std::memset(*reply, 'p', c.size);
    *len = c.size;
    return 0;
  }
  // Zeroing the table leaves every entry but the capture null. Call it before start, since a
  // running server refuses a new table. A failed ASSERT leaves only this function, not the calling
  // test.
  void install(tpctl_server* s) {
    tpctl_backend b;
    std::memset(&b, 0, sizeof b);
    b.struct_size = TPCTL_BACKEND_SIZE;
    b.abi_version = TPCTL_BACKEND_ABI;
    b.capture_frame_png = capture;
    ASSERT_EQ(tpctl_set_backend(s, &b), 0);
  }
  // Waits on the counter and not on the signal alone, so calls made before the wait began are
  // counted too. Returns false if the number is not reached within 60 seconds.
  bool wait_calls(int n) {
    std::unique_lock<std::mutex> l(mu);
    return cv.wait_for(l, std::chrono::seconds(60), [&] { return calls >= n; });
  }
};

// Clients that ask for a large answer and never read it hold their workers only for the
// I/O timeout: then they are cut off, and others are served again.
TEST(TpctlSockets, ClientsThatDoNotReadAreCutOff) {
  Server srv("{\"io_timeout_ms\":1500}");
  BigCapture& cap = BigCapture::it();
  // Used when the system's limits cannot be read: 4 MiB.
  size_t wmem = 4 << 20;
  {
    // The three numbers are the minimum, default and maximum size of a TCP send buffer. The
    // maximum matters, because the kernel can grow the buffer up to it by itself.
    std::ifstream f("/proc/sys/net/ipv4/tcp_wmem");
    size_t lo, def, hi;
    if (f >> lo >> def >> hi) wmem = hi;
  }
  {
    // The instance outlives a single test run, so the count has to start from zero again. With a 4
    // MiB maximum the size comes to 2 * 4 + 4 = 12 MiB.
    std::lock_guard<std::mutex> l(cap.mu);
    cap.calls = 0;
    cap.size = 2 * wmem + (4 << 20);  // well past what the kernel buffers on both sides
  }
  cap.install(srv.s);
  int port = srv.start();
  std::vector<int> stalled;
  for (int i = 0; i < 16; ++i) {
    // A tiny receive buffer keeps the client's side from swallowing much of the answer, so the
    // server's writes soon stall.
    int fd = connect_to(port, 4096);
    ASSERT_GE(fd, 0);
    send_str(fd, "GET /api/v1/debug/frame.png HTTP/1.1\r\n\r\n");
    stalled.push_back(fd);
  }
  // Every one of the 16 requests has reached the backend before the test starts waiting for the
  // cut-off.
  ASSERT_TRUE(cap.wait_calls(16));
  for (int fd : stalled) {
    // Cut off: the connection is reset without the client reading a byte.
    pollfd p{fd, 0, 0};  // the unread answer keeps it readable: wait for the end alone
    ::poll(&p, 1, 60000);
    // poll reports these two conditions even though no events were asked for, so data waiting to
    // be read does not wake it early.
    ASSERT_TRUE(p.revents & (POLLERR | POLLHUP)) << "still connected";
    const size_t got = split_response(read_all(fd)).body.size();
    EXPECT_LT(got, cap.size) << "a whole answer of " << cap.size << " bytes";
    ::close(fd);
  }
  // Workers may still be busy giving up on their stalled clients, so the request is repeated: up
  // to 3000 times with 10 ms pauses, about 30 seconds of waiting.
  Resp served;
  for (int attempt = 0; attempt < 3000 && served.status != 200; ++attempt) {
    served = roundtrip(port, "GET /api/v1/health HTTP/1.1\r\n\r\n");
    if (served.status != 200) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(served.status, 200) << "the workers stay with clients that do not read";
}

TEST(TpctlSockets, PartialRequestAnsweredAtDeadline) {
  Server srv("{\"io_timeout_ms\":1000}");
  int port = srv.start();
  // The client neither closes nor shuts down its sending side, so the server can learn that
  // nothing more is coming only from the deadline.
  Resp r = roundtrip(port, "GET /api/v1/health HTTP/1.1\r\n");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.json("error"), "Incomplete HTTP headers");
  // The body is 13 bytes against a declared 30, so the head is complete and the error is about the
  // body instead.
  Resp t = roundtrip(port, "POST /api/v1/seek HTTP/1.1\r\nContent-Length: 30\r\n\r\n{\"seconds\":1}");
  EXPECT_EQ(t.status, 400);
  EXPECT_EQ(t.json("error"), "Truncated request body");
  // A silent client gets nothing and is closed.
  int fd = connect_to(port);
  EXPECT_EQ(read_all(fd), "");
  ::close(fd);
}

TEST(TpctlSockets, BodyInTwoPackets) {
  Server srv("{\"io_timeout_ms\":30000}");
  int port = srv.start();
  int fd = connect_to(port);
  ASSERT_GE(fd, 0);
  // The first part has 11 bytes and the second 9, four of them trailing spaces, which together
  // make the declared 20. Answering after the first packet would mean parsing half an object.
  send_str(fd, "POST /api/v1/seek HTTP/1.1\r\nContent-Length: 20\r\n\r\n{\"seconds\":");
  // The pause keeps the two parts from arriving together; it is far below the 30 second timeout.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  send_str(fd, "12.5}    ");
  Resp r = split_response(read_all(fd));
  ::close(fd);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.json("position_sec"), "12.5");
}

TEST(TpctlSockets, OversizedBodyStillGets413) {
  Server srv("{\"max_body_bytes\":65536}");
  int port = srv.start();
  int fd = connect_to(port);
  ASSERT_GE(fd, 0);
  // 8 << 20 is 8388608, the declared length, against a limit of 65536. Closing a socket that still
  // has unread input makes TCP send a reset, which can destroy an answer the client has not read
  // yet; the test checks that the 413 gets through all the same.
  std::string body(8 << 20, 'x');
  // The whole body goes out before the answer is read, as a simple client does it;
  // the answer comes from the headers alone.
  send_str(fd, "POST /api/v1/seek HTTP/1.1\r\nContent-Length: 8388608\r\n\r\n" + body);
  Resp r = split_response(read_all(fd));
  ::close(fd);
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(r.json("error"), "Request body exceeds max_body_bytes");
}

TEST(TpctlSockets, StopEndsSilentConnections) {
  // Ten minutes, far longer than the client's own 60 second limit, so the timeout cannot be what
  // ends the connection: stop has to do it.
  Server srv("{\"io_timeout_ms\":600000}");
  int port = srv.start();
  int fd = connect_to(port);
  ASSERT_GE(fd, 0);
  // Make sure a worker holds it: a complete exchange on another connection goes through after it.
  EXPECT_EQ(roundtrip(port, "GET /api/v1/health HTTP/1.1\r\n\r\n").status, 200);
  EXPECT_EQ(tpctl_stop(srv.s), 0);
  EXPECT_EQ(tpctl_is_running(srv.s), 0);
  EXPECT_EQ(read_all(fd), "");
  ::close(fd);
}

TEST(TpctlScripted, CurlSession) {
  const std::string curl = TPCTL_CURL, scripts = TPCTL_SCRIPTS;
  ASSERT_TRUE(std::filesystem::exists(curl)) << "curl is required: " << curl;
  Server srv("{\"require_auth\":1,\"enable_mcp\":true}");
  int port = srv.start();
  char code[16];
  ASSERT_EQ(tpctl_pair_begin(srv.s, code, sizeof code, 120), 0);
  // Tokens can be added while the server runs, unlike settings and backend.
  ASSERT_EQ(tpctl_add_token(srv.s, "readonly-token", "viewer", 1), 0);
  // The directory must outlive the script, and dir below refers into this object.
  tp_test::TempDir tmp("tpctl-curl");
  ASSERT_FALSE(tmp.path.empty());
  const std::string& dir = tmp.path;
  int rc = 0;
  std::string out = run_command("CURL='" + curl + "' BASE='http://127.0.0.1:" + std::to_string(port) + "' CODE=" + code +
                                    " RO_TOKEN=readonly-token OUT='" + dir + "' bash '" + scripts + "/curl_session.sh'",
                                &rc);
  // Both checks are needed: a script that ended early with status 0 would pass the first but not
  // print its closing line.
  EXPECT_EQ(rc, 0) << out;
  EXPECT_NE(out.find("curl session ok"), std::string::npos) << out;
}

TEST(TpctlScripted, PythonJsonRpcClient) {
  const std::string python = TPCTL_PYTHON3, scripts = TPCTL_SCRIPTS;
  ASSERT_TRUE(std::filesystem::exists(python)) << "python3 is required: " << python;
  Server srv("{\"require_auth\":1,\"enable_mcp\":true}");
  int port = srv.start();
  ASSERT_EQ(tpctl_add_token(srv.s, "python-token", "py", 0), 0);
  int rc = 0;
  // The call blocks this thread until the client exits; the server meanwhile answers from its own
  // threads.
  std::string out = run_command("'" + python + "' '" + scripts + "/mcp_client.py' http://127.0.0.1:" +
                                    std::to_string(port) + " python-token",
                                &rc);
  EXPECT_EQ(rc, 0) << out;
  EXPECT_NE(out.find("mcp client ok"), std::string::npos) << out;
}

TEST(TpctlLoad, SixteenConcurrentClients) {
  Server srv("{\"require_auth\":1,\"enable_mcp\":true,\"static_bearer_token\":\"load\"}");
  int port = srv.start();
  // 16 clients with 40 requests each make 640, the number the server's own counter must show at
  // the end.
  const int kClients = 16, kEach = 40;
  std::atomic<int> errors{0}, done{0};
  std::vector<std::thread> clients;
  // The text is a whole header line with its line ending, so one more \r\n after it closes the
  // head.
  const std::string auth = bearer("load");
  const std::string rpc = "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"tools/call\",\"params\":{\"name\":\"player_get_state\"}}";
  for (int c = 0; c < kClients; ++c) {
    // c is copied, because the loop changes it while the threads run; the rest is shared by
    // reference and is either constant or atomic.
    clients.emplace_back([&, c] {
      for (int i = 0; i < kEach; ++i) {
        std::string req;
        // Shifting by the client number mixes the four kinds at every moment: in each round four
        // clients send each kind, and each client sends every kind ten times.
        switch ((c + i) % 4) {
          case 0: req = "GET /api/v1/state HTTP/1.1\r\n" + auth + "\r\n"; break;
          case 1: {
            std::string body = "{\"seconds\":" + std::to_string(i) + "}";
            req = "POST /api/v1/seek HTTP/1.1\r\n" + auth + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                  body;
            break;
          }
          case 2:
            req = "POST /mcp HTTP/1.1\r\n" + auth + "Content-Length: " + std::to_string(rpc.size()) + "\r\n\r\n" + rpc;
            break;
          default: req = "GET /api/v1/debug/frame.png HTTP/1.1\r\n" + auth + "\r\n"; break;
        }
        Resp r = roundtrip(port, req);
        // A refused connection also ends up here, since a Resp without an answer does not carry
        // 200.
        if (r.status != 200) ++errors;
        ++done;
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(done.load(), kClients * kEach);
  EXPECT_EQ(errors.load(), 0);
  // MCP calls count in this total as well, as they are a quarter of the 640.
  std::string st = tpctl_status_json(srv.s);
  EXPECT_NE(st.find("\"requests_total\":" + std::to_string(kClients * kEach)), std::string::npos) << st;
}

}  // namespace
