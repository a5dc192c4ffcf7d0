#include "engine_queue.h"
#include "quorvane_io.h"
#include "test_servers.h"
#include "tp_hostile_http.h"
#include "tp_json_helpers.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include <dlfcn.h>

#include <atomic>
#include <fstream>
#include <iostream>
#include <chrono>
#include <thread>

using namespace tp_test;

namespace {

struct Seen {
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  int bodyCalls = 0;
  int stopAfterHeaders = -1;  // on_header answers non-zero at this call (0 = ":status")
};

int onHeader(void* user, const char* name, const char* value) {
  auto* s = static_cast<Seen*>(user);
  s->headers.emplace_back(name, value);
  return int(s->headers.size()) - 1 == s->stopAfterHeaders ? 1 : 0;
}

int onBody(void* user, const void* data, uint64_t len) {
  auto* s = static_cast<Seen*>(user);
  s->body.append(static_cast<const char*>(data), len);
  ++s->bodyCalls;
  return 0;
}

std::string header(const Seen& s, const std::string& name) {
  for (auto& [n, v] : s.headers)
    if (QString::fromStdString(n).compare(QString::fromStdString(name), Qt::CaseInsensitive) == 0) return v;
  return "<none>";
}

struct Result {
  int rc = 0;
  int64_t status = 0;
  std::string error;
  Seen seen;
};

// One request through the table, in the long or the short record form.
Result request(const std::string& method, const std::string& url, std::vector<std::string> lines = {},
               const char* user = nullptr, const char* pass = nullptr, const std::string* body = nullptr,
               int64_t timeoutMs = 0, uint32_t size = QUORVANE_HTTP_REQUEST_SIZE, int stopAt = -1) {
  QuorvaneIO::shared().install();
  const quorvane_http* h = QuorvaneIO::shared().httpPointer();
  std::vector<const char*> ptrs;
  for (auto& l : lines) ptrs.push_back(l.c_str());
  Result r;
  r.seen.stopAfterHeaders = stopAt;
  char* err = nullptr;
  if (size >= QUORVANE_HTTP_REQUEST_SIZE) {
    quorvane_http_request q;
    std::memset(&q, 0, sizeof q);
    q.struct_size = size;
    q.method = method.c_str();
    q.url = url.c_str();
    q.headers = ptrs.data();
    q.header_count = ptrs.size();
    q.body = body ? body->data() : nullptr;
    q.body_len = body ? body->size() : 0;
    q.username = user;
    q.password = pass;
    q.timeout_ms = timeoutMs;
    q.on_header = onHeader;
    q.on_body = onBody;
    q.ctx = &r.seen;
    r.rc = h->request(h->ctx, &q, &r.status, &err);
  } else {
    quorvane_http_request_short q;
    std::memset(&q, 0, sizeof q);
    q.struct_size = size;
    q.method = method.c_str();
    q.url = url.c_str();
    q.headers = ptrs.data();
    q.header_count = ptrs.size();
    q.body = body ? body->data() : nullptr;
    q.body_len = body ? body->size() : 0;
    q.username = user;
    q.password = pass;
    q.timeout_ms = timeoutMs;
    q.on_header = onHeader;
    q.on_body = onBody;
    q.ctx = &r.seen;
    r.rc = h->request(h->ctx, reinterpret_cast<const quorvane_http_request*>(&q), &r.status, &err);
  }
  if (err) {
    r.error = err;
    h->free_buf(h->ctx, err);
  }
  return r;
}

struct Simple {
  int rc = 0;
  int64_t status = 0;
  bool bodyNull = true;
  std::string body, error;
};

Simple get(const std::string& url) {
  QuorvaneIO::shared().install();
  quorvane_io* io = QuorvaneIO::shared().ioPointer();
  Simple s;
  char *body = nullptr, *err = nullptr;
  s.rc = io->http_get(io->ctx, url.c_str(), &body, &s.status, &err);
  s.bodyNull = body == nullptr;
  if (body) s.body = body;
  if (err) s.error = err;
  io->free_buf(io->ctx, body);
  io->free_buf(io->ctx, err);
  return s;
}

Simple post(const std::string& url, const char* body, const char* type) {
  QuorvaneIO::shared().install();
  quorvane_io* io = QuorvaneIO::shared().ioPointer();
  Simple s;
  char *out = nullptr, *err = nullptr;
  s.rc = io->http_post(io->ctx, url.c_str(), body, type, &out, &s.status, &err);
  s.bodyNull = out == nullptr;
  if (out) s.body = out;
  if (err) s.error = err;
  io->free_buf(io->ctx, out);
  io->free_buf(io->ctx, err);
  return s;
}

// The python server's echo of a request.
struct Echo {
  QString method;
  QVariantMap headers;
  QByteArray body;
};
Echo echoOf(const std::string& json) {
  Echo e;
  auto o = tpJSONObject(QByteArray::fromStdString(json));
  if (!o) return e;
  e.method = tpStr(o->value("method")).value_or("");
  e.headers = o->value("headers").toMap();
  e.body = QByteArray::fromHex(tpStr(o->value("body")).value_or("").toLatin1());
  return e;
}

class Transport : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = new TempDir("tpbind-io");
    py = new PythonServer();
    ASSERT_TRUE(py->start(TP_HTTP_TEST_SERVER)) << "python3 test server did not start";
  }
  static void TearDownTestSuite() {
    delete py;
    delete dir;
    py = nullptr;
    dir = nullptr;
  }
  static TempDir* dir;
  static PythonServer* py;
};
TempDir* Transport::dir = nullptr;
PythonServer* Transport::py = nullptr;

}  // namespace

TEST(TransportTables, InstallFillsLinkedTablesOnceFromAnyThread) {
  std::vector<std::thread> threads;
  std::vector<quorvane_io*> seen(8);
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      QuorvaneIO::shared().install();
      seen[size_t(i)] = QuorvaneIO::shared().ioPointer();
    });
  for (auto& t : threads) t.join();
  quorvane_io* io = QuorvaneIO::shared().ioPointer();
  ASSERT_NE(io, nullptr);
  for (auto* p : seen) EXPECT_EQ(p, io);
  QuorvaneIO::shared().install();
  EXPECT_EQ(QuorvaneIO::shared().ioPointer(), io);
  const quorvane_http* h = QuorvaneIO::shared().httpPointer();
  EXPECT_EQ(quorvane_http_of(io), h);  // the probe every library uses
  EXPECT_EQ(h->struct_size, 32u);
  EXPECT_EQ(h->abi, 1u);
  EXPECT_EQ(h->ctx, &QuorvaneIO::shared());
  auto* ctx = static_cast<QuorvaneIoHttpCtx*>(io->ctx);
  EXPECT_EQ(ctx->magic, QUORVANE_IO_HTTP_CTX_MAGIC);
  EXPECT_EQ(ctx->structSize, 24u);
  EXPECT_EQ(ctx->user, &QuorvaneIO::shared());
  EXPECT_EQ(QuorvaneIO::shared().rawIOPointer(), static_cast<void*>(io));
}

TEST(TransportTables, ArgumentErrors) {
  QuorvaneIO::shared().install();
  quorvane_io* io = QuorvaneIO::shared().ioPointer();
  const quorvane_http* h = QuorvaneIO::shared().httpPointer();
  char* err = nullptr;
  char* body = reinterpret_cast<char*>(1);
  int64_t status = 7;
  EXPECT_EQ(io->http_get(nullptr, "http://127.0.0.1/", &body, &status, &err), -1);
  EXPECT_STREQ(err, "no transport ctx");
  EXPECT_EQ(body, nullptr);
  EXPECT_EQ(status, 0);
  io->free_buf(io->ctx, err);
  EXPECT_EQ(io->http_post(io->ctx, nullptr, "x", nullptr, &body, &status, &err), -1);
  EXPECT_STREQ(err, "null URL");
  io->free_buf(io->ctx, err);
  EXPECT_EQ(h->request(h->ctx, nullptr, &status, &err), -1);
  EXPECT_STREQ(err, "bad args");
  h->free_buf(h->ctx, err);
  quorvane_http_request q;
  std::memset(&q, 0, sizeof q);
  q.struct_size = 128;
  q.url = "http://127.0.0.1/";
  EXPECT_EQ(h->request(h->ctx, &q, &status, &err), -1);
  EXPECT_STREQ(err, "null method/url");
  h->free_buf(h->ctx, err);
  io->free_buf(io->ctx, nullptr);  // ignored
}

TEST(TransportTables, BadURLsAndRefusedSchemes) {
  const char* urls[] = {"", "no scheme here", "http://", "file:///etc/passwd", "gopher://127.0.0.1:70/x",
                        "ftp://127.0.0.1/", "dict://127.0.0.1:1/", "scp://127.0.0.1/x", "ldap://127.0.0.1/"};
  for (const char* u : urls) {
    Simple s = get(u);
    EXPECT_EQ(s.rc, -1) << u;
    EXPECT_EQ(s.error.rfind("bad URL: ", 0), 0u) << u << " -> " << s.error;
    Result r = request("GET", u);
    EXPECT_EQ(r.rc, -1) << u;
    EXPECT_EQ(r.error.rfind("bad URL: ", 0), 0u) << u;
    EXPECT_TRUE(r.seen.headers.empty());
  }
  // Secrets in a refused URL stay out of the message.
  Simple s = get("ftp://user:hunter2@127.0.0.1/x?api_key=K3Y#frag");
  EXPECT_EQ(s.error.find("hunter2"), std::string::npos) << s.error;
  EXPECT_EQ(s.error.find("K3Y"), std::string::npos) << s.error;
}

TEST_F(Transport, BothRecordSizesSeeStatusFirstThenHeadersThenBody) {
  for (uint32_t size : {QUORVANE_HTTP_REQUEST_SIZE_SHORT, QUORVANE_HTTP_REQUEST_SIZE, 112u}) {
    Result r = request("GET", py->url("/headers"), {}, nullptr, nullptr, nullptr, 0, size);
    ASSERT_EQ(r.rc, 0) << size << " " << r.error;
    EXPECT_EQ(r.status, 200);
    ASSERT_FALSE(r.seen.headers.empty());
    EXPECT_EQ(r.seen.headers[0], (std::pair<std::string, std::string>{":status", "200"})) << size;
    EXPECT_EQ(header(r.seen, "x-one"), "1");
    EXPECT_EQ(header(r.seen, "X-Two"), "two");  // trimmed
    EXPECT_EQ(r.seen.body, "h");
    EXPECT_EQ(r.seen.bodyCalls, 1);
  }
}

TEST_F(Transport, StopAtFirstHeaderDeliversNoBody) {
  Result r = request("GET", py->url("/bin"), {}, nullptr, nullptr, nullptr, 0, QUORVANE_HTTP_REQUEST_SIZE, 1);
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.seen.headers.size(), 2u);  // ":status" and the one that said stop
  EXPECT_EQ(r.seen.bodyCalls, 0);
}

TEST_F(Transport, StatusesAreResultsAndBodiesComeWhole) {
  Simple s = get(py->url("/status/404"));
  EXPECT_EQ(s.rc, 0);
  EXPECT_EQ(s.status, 404);
  EXPECT_EQ(s.body, "status 404");
  Simple e = get(py->url("/status/204"));
  EXPECT_EQ(e.rc, 0);
  EXPECT_FALSE(e.bodyNull);  // an empty text, never null
  EXPECT_EQ(e.body, "");

  std::string want;
  for (int i = 0; i < 1000; ++i) want.append("a\0b\0\xff\xfe", 6);
  want.append("\0end", 4);
  Result r = request("GET", py->url("/bin"));
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.seen.body.size(), want.size());
  EXPECT_EQ(r.seen.body, want);

  Result z = request("GET", py->url("/gzip"));
  EXPECT_EQ(z.seen.body, "hello gzip");  // decoded
}

TEST_F(Transport, RequestHeadersCredentialsAndBodies) {
  // Blanks trimmed, a line without a colon and a line with a break dropped,
  // a later line of the same name wins, credentials win over a caller's line.
  Result r = request("PUT", py->url("/echo"),
                     {"  X-Test  :   v  ", "NoColon", "X-Inject: 1\r\nX-Evil: 2", "x-dup: one", "X-Dup: two",
                      "Authorization: Bearer mine"},
                     "", "");
  ASSERT_EQ(r.rc, 0) << r.error;
  Echo e = echoOf(r.seen.body);
  EXPECT_EQ(e.method, "PUT");
  EXPECT_EQ(e.headers.value("x-test").toString(), "v");
  EXPECT_FALSE(e.headers.contains("nocolon"));
  EXPECT_FALSE(e.headers.contains("x-inject"));
  EXPECT_FALSE(e.headers.contains("x-evil"));
  EXPECT_EQ(e.headers.value("x-dup").toString(), "two");
  EXPECT_EQ(e.headers.value("authorization").toString(), "Basic Og==");  // Base64 of ":"

  Result u = request("GET", py->url("/echo"), {}, "Aladdin", "open sesame");
  EXPECT_EQ(echoOf(u.seen.body).headers.value("authorization").toString(), "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");

  const std::string bin("\0\x01\x02zz\0", 6);
  Result b = request("POST", py->url("/echo"), {"Content-Type: application/x-bin"}, nullptr, nullptr, &bin);
  Echo eb = echoOf(b.seen.body);
  EXPECT_EQ(eb.body, QByteArray(bin.data(), 6));
  EXPECT_EQ(eb.headers.value("content-type").toString(), "application/x-bin");

  // POST with a null body and a type: the type, no body; a body and no type: no type of ours.
  Simple p = post(py->url("/echo"), nullptr, "application/json");
  ASSERT_EQ(p.rc, 0) << p.error;
  Echo ep = echoOf(p.body);
  EXPECT_EQ(ep.method, "POST");
  EXPECT_EQ(ep.headers.value("content-type").toString(), "application/json");
  EXPECT_TRUE(ep.body.isEmpty());
  Simple q = post(py->url("/echo"), "{\"k\":1}", nullptr);
  Echo eq = echoOf(q.body);
  EXPECT_FALSE(eq.headers.contains("content-type"));
  EXPECT_EQ(eq.body, "{\"k\":1}");
}

TEST_F(Transport, RedirectsReportTheFinalHopOnly) {
  const std::string to = "/headers";
  Result r = request("GET", py->url("/redirect?code=301&to=" + to));
  ASSERT_EQ(r.rc, 0) << r.error;
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.seen.headers[0].second, "200");
  EXPECT_EQ(header(r.seen, "x-one"), "1");
  EXPECT_EQ(header(r.seen, "location"), "<none>");
  EXPECT_EQ(r.seen.body, "h");

  // 303 turns a POST into a GET without body; 307 keeps both.
  const std::string body = "payload";
  Echo e303 = echoOf(request("POST", py->url("/redirect?code=303&to=/echo"), {}, nullptr, nullptr, &body).seen.body);
  EXPECT_EQ(e303.method, "GET");
  EXPECT_TRUE(e303.body.isEmpty());
  Echo e307 = echoOf(request("POST", py->url("/redirect?code=307&to=/echo"), {}, nullptr, nullptr, &body).seen.body);
  EXPECT_EQ(e307.method, "POST");
  EXPECT_EQ(e307.body, "payload");

  // Redirects to schemes other than http(s) are refused.
  for (const char* target : {"file:///etc/passwd", "gopher://127.0.0.1:70/", "ftp://127.0.0.1/"}) {
    Result f = request("GET", py->url(std::string("/redirect?to=") + target));
    EXPECT_EQ(f.rc, -1) << target;
    EXPECT_EQ(f.error.rfind("bad URL: ", 0), 0u) << f.error;
  }
  // A loop ends with an error, not a hang.
  Result loop = request("GET", py->url("/redirect?to=/redirect%3Fto%3D%2Fredirect"));
  EXPECT_EQ(loop.rc, -1);
}

TEST_F(Transport, CredentialsAndCookiesStayWithTheirOrigin) {
  const std::string other = "http://localhost:" + std::to_string(py->port) + "/echo";
  // Same origin keeps them.
  Result same = request("GET", py->url("/redirect?to=/echo"), {"Authorization: Bearer tok", "Cookie: a=1"});
  Echo es = echoOf(same.seen.body);
  EXPECT_EQ(es.headers.value("authorization").toString(), "Bearer tok");
  EXPECT_EQ(es.headers.value("cookie").toString(), "a=1");
  // Cookies a server sets go back to it (the cookie store is on).
  Echo back = echoOf(request("GET", py->url("/setcookie?code=302&to=/echo")).seen.body);
  EXPECT_EQ(back.headers.value("cookie").toString(), "sid=s3cret");
  // Another host gets neither the caller's lines, nor Basic credentials, nor
  // the cookie the first host set on the way.
  Result cross = request("GET", py->url("/setcookie?code=302&to=" + other), {"Authorization: Bearer tok", "Cookie: a=1"},
                         "user", "pw");
  ASSERT_EQ(cross.rc, 0) << cross.error;
  Echo ec = echoOf(cross.seen.body);
  EXPECT_EQ(ec.method, "GET");
  EXPECT_FALSE(ec.headers.contains("authorization"));
  EXPECT_FALSE(ec.headers.contains("cookie")) << ec.headers.value("cookie").toString().toStdString();
}

TEST_F(Transport, MisbehavingServers) {
  // Fewer bytes than announced is a failure, more are cut at the length, a
  // trickle arrives whole.
  Result shortBody = request("GET", py->url("/short"));
  EXPECT_EQ(shortBody.rc, -1);
  EXPECT_FALSE(shortBody.error.empty());
  EXPECT_EQ(shortBody.status, 0);
  Result extra = request("GET", py->url("/extra"));
  EXPECT_EQ(extra.rc, 0);
  EXPECT_EQ(extra.seen.body, "hello");
  Result trickle = request("GET", py->url("/trickle"));
  EXPECT_EQ(trickle.rc, 0);
  EXPECT_EQ(trickle.seen.body, "ABCDEFGHIJKLMNOPQRST");
  // A server that stops sending hits the idle limit.
  auto t0 = std::chrono::steady_clock::now();
  Result stall = request("GET", py->url("/stall"), {}, nullptr, nullptr, nullptr, 800);
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(stall.rc, -1);
  EXPECT_NE(stall.error.find("Timeout"), std::string::npos) << stall.error;
  EXPECT_EQ(stall.seen.body, "0123456789");  // what came before the stall was handed over as it came
  EXPECT_LT(took, std::chrono::seconds(10));
  // Nothing listening.
  ClosedPort nobody;
  int closed = nobody.port;
  Simple refused = get("http://127.0.0.1:" + std::to_string(closed) + "/");
  EXPECT_EQ(refused.rc, -1);
  EXPECT_TRUE(refused.bodyNull);
}

TEST_F(Transport, AtMostSixRequestsPerHostAtOnce) {
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 10; ++i)
    threads.emplace_back([&] { ok += request("GET", py->url("/slow")).status == 200; });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 10);
  const int most = std::atoi(get(py->url("/most-in-flight")).body.c_str());
  EXPECT_LE(most, QuorvaneIO::kConnectionsPerHost);
  EXPECT_GE(most, 2);  // but they do run side by side
}

TEST_F(Transport, GuiThreadStaysLiveWhileABlockWaitsOnASilentServer) {
  int argc = 0;
  QCoreApplication app(argc, nullptr);
  QObject receiver;
  int ticks = 0;
  QTimer timer;
  QObject::connect(&timer, &QTimer::timeout, [&] { ++ticks; });
  timer.start(10);
  QEventLoop loop;
  Result got;
  const std::string url = py->url("/silent");
  EngineQueue::post<Result>(
      EngineQueue::Lib::Tpfs,
      [url] { return request("GET", url, {}, nullptr, nullptr, nullptr, 700); }, &receiver,
      [&](Result r) {
        got = std::move(r);
        loop.quit();
      });
  // Meanwhile a block of another library runs at once.
  EXPECT_EQ(EngineQueue::sync(EngineQueue::Lib::ItemStore, [] { return 5; }), 5);
  QTimer::singleShot(15000, &loop, &QEventLoop::quit);
  loop.exec();
  EngineQueue::waitForAsync();
  EXPECT_EQ(got.rc, -1);
  EXPECT_NE(got.error.find("Timeout"), std::string::npos) << got.error;
  EXPECT_GE(ticks, 30);  // about 70 expected over the 0.7 s or more
}

// ---- hostile servers: bodies that do not end, redirects elsewhere ----------------------

namespace {

const std::string kEndlessHead = "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/xml\r\n\r\n";

std::string base(const HostileHttpServer& s) { return "http://127.0.0.1:" + std::to_string(s.port()); }

// One request through the table whose body goes to a function as it arrives.
struct Streamed {
  int rc = 0;
  int64_t status = 0;
  std::string error;
  int64_t bytes = 0;
  int pieces = 0;
};
Streamed streamed(const std::string& url, std::function<int(int64_t total)> piece) {
  QuorvaneIO::shared().install();
  const quorvane_http* h = QuorvaneIO::shared().httpPointer();
  struct Ctx {
    Streamed* out;
    std::function<int(int64_t)>* piece;
  };
  Streamed r;
  Ctx ctx{&r, &piece};
  quorvane_http_request q;
  std::memset(&q, 0, sizeof q);
  q.struct_size = QUORVANE_HTTP_REQUEST_SIZE;
  q.method = "GET";
  q.url = url.c_str();
  q.on_body = [](void* c, const void*, uint64_t len) {
    auto* x = static_cast<Ctx*>(c);
    x->out->bytes += int64_t(len);
    ++x->out->pieces;
    return (*x->piece)(x->out->bytes);
  };
  q.ctx = &ctx;
  char* err = nullptr;
  r.rc = h->request(h->ctx, &q, &r.status, &err);
  if (err) r.error = err;
  h->free_buf(h->ctx, err);
  return r;
}

// Peak resident size since the last reset, in bytes; reset() makes the current size the peak.
struct PeakRSS {
  static void reset() { std::ofstream("/proc/self/clear_refs") << "5"; }
  static int64_t field(const char* name) {
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line))
      if (line.rfind(name, 0) == 0) return std::atoll(line.c_str() + std::strlen(name)) * 1024;
    return -1;
  }
  static int64_t now() { return field("VmRSS:"); }
  static int64_t peak() { return field("VmHWM:"); }
};

}  // namespace

TEST(TransportHostile, EndlessBodiesAreCappedWhileTheyArrive) {
  HostileHttpServer srv({{"/endless", {kEndlessHead, false, true}},
                         {"/declared", {"HTTP/1.1 200 OK\r\nContent-Length: 4294967296\r\n\r\nxx", false, true}}});
  ASSERT_GT(srv.port(), 0);
  const std::string cap = "answer larger than " + std::to_string(QuorvaneIO::kMaxBodyBytes) + " bytes";
  // A body the transport keeps ends at its cap, announced or not.
  for (const char* path : {"/endless", "/declared"}) {
    Simple s = get(base(srv) + path);
    EXPECT_EQ(s.rc, -1) << path;
    EXPECT_EQ(s.error, cap) << path;
    EXPECT_TRUE(s.bodyNull) << path;
  }
  std::string error;
  QuorvaneIO::Limits small;
  small.maxBodyBytes = 1000;
  EXPECT_FALSE(QuorvaneIO::shared().perform("GET", base(srv) + "/endless", {}, nullptr, 0, small, &error));
  EXPECT_EQ(error, "answer larger than 1000 bytes");

  // The table hands the body over in pieces as it comes; its caller's "stop" ends the
  // transfer at once, and the exchange still counts as answered.
  Streamed r = streamed(base(srv) + "/endless", [](int64_t total) { return total >= (4 << 20) ? 1 : 0; });
  EXPECT_EQ(r.rc, 0) << r.error;
  EXPECT_EQ(r.status, 200);
  EXPECT_GE(r.bytes, 4 << 20);
  EXPECT_LT(r.bytes, 8 << 20);
  EXPECT_GT(r.pieces, 1);
}

// The figure is the program's own memory: the measured run is this test again in a child
// whose sanitizer keeps no freed blocks in quarantine (they would count as resident).
TEST(TransportHostile, ListingATwoGigabyteAnswerKeepsMemoryFlat) {
  if (!std::getenv("TP_RSS_CHILD")) {
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    self[n] = 0;
    const char* asan = std::getenv("ASAN_OPTIONS");
    int rc = -1;
    const std::string out = run_command(
        std::string("TP_RSS_CHILD=1 ASAN_OPTIONS='") + (asan ? asan : "") + ":quarantine_size_mb=0' '" + self +
            "' --gtest_filter=TransportHostile.ListingATwoGigabyteAnswerKeepsMemoryFlat 2>&1",
        &rc);
    EXPECT_EQ(rc, 0) << out;
    const size_t at = out.find("peak resident size above idle");
    if (at != std::string::npos) std::cout << out.substr(at, out.find('\n', at) - at) << "\n";
    return;
  }
  HostileHttpServer srv({{"/endless", {kEndlessHead, false, true}}});
  ASSERT_GT(srv.port(), 0);
  QuorvaneIO::shared().install();
  (void)get(base(srv) + "/warm");  // the first exchange sets up libcurl's own tables
  // A WebDAV listing goes through the request table into the plug-in's own buffer.
  void* dav = dlopen(TP_WEBDAV_PLUGIN, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(dav, nullptr) << dlerror();
  auto sym = [&](const char* name) { return dlsym(dav, name); };
  reinterpret_cast<int (*)(const quorvane_http*)>(sym("tpwd_set_http"))(QuorvaneIO::shared().httpPointer());
  reinterpret_cast<int (*)(const char*)>(sym("tpwd_set_server"))(base(srv).c_str());
  auto lastError = reinterpret_cast<const char* (*)()>(sym("tpwd_last_error"));
  PeakRSS::reset();
  const int64_t idle = PeakRSS::now();
  ASSERT_GT(idle, 0);
  const int64_t twoGB = int64_t(2) << 30;
  Streamed r = streamed(base(srv) + "/endless", [&](int64_t total) { return total >= twoGB ? 1 : 0; });
  EXPECT_EQ(r.rc, 0) << r.error;
  EXPECT_GE(r.bytes, twoGB);
  Simple kept = get(base(srv) + "/endless");
  EXPECT_EQ(kept.rc, -1);
  // A multistatus that never ends: the plug-in's own cap ends the listing.
  srv.set("/", {"HTTP/1.1 207 Multi-Status\r\nConnection: close\r\nContent-Type: application/xml\r\n\r\n"
                "<?xml version=\"1.0\"?><D:multistatus xmlns:D=\"DAV:\">",
                false, true});
  EXPECT_NE(reinterpret_cast<int (*)(const char*, int)>(sym("tpwd_list"))("/", 1), 0);
  EXPECT_NE(std::string(lastError()).find("larger than"), std::string::npos) << lastError();
  const int64_t grew = PeakRSS::peak() - idle;
  std::cout << "peak resident size above idle: " << (grew >> 20) << " MiB\n";
  EXPECT_LE(grew, int64_t(128) << 20) << "peak resident size grew by " << (grew >> 20) << " MiB";
}

TEST(TransportHostile, CredentialHeadersNeverFollowARedirectToAnotherOrigin) {
  HostileHttpServer other({{"/land", {http_ok("landed", 6)}}});
  ASSERT_GT(other.port(), 0);
  HostileHttpServer home({{"/land", {http_ok("home", 4)}}});
  ASSERT_GT(home.port(), 0);
  auto to = [](const std::string& where) {
    return HostileAnswer{"HTTP/1.1 302 Found\r\nLocation: " + where + "\r\nContent-Length: 0\r\n\r\n"};
  };
  home.set("/here", to("/land"));
  home.set("/port", to(base(other) + "/land"));
  home.set("/host", to("http://localhost:" + std::to_string(home.port()) + "/land"));
  home.set("/hop", to(base(other) + "/back"));
  other.set("/back", to(base(home) + "/land"));  // back home after another origin: still none
  const std::vector<std::string> secrets = {
      "Authorization: Bearer s3cret-a",   "Proxy-Authorization: Basic s3cret-b", "Cookie: sid=s3cret-c",
      "X-Emby-Token: s3cret-d",           "X-MediaBrowser-Token: s3cret-e",
      "X-Emby-Authorization: MediaBrowser Client=\"t\", Token=\"s3cret-f\""};
  struct Case {
    const char* path;
    HostileHttpServer* lands;
    bool keeps;
  } cases[] = {{"/here", &home, true}, {"/port", &other, false}, {"/host", &home, false}, {"/hop", &home, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const size_t seen = c.lands->requests().size();
    Result r = request("GET", base(home) + c.path, secrets);
    ASSERT_EQ(r.rc, 0) << r.error;
    EXPECT_EQ(r.status, 200);
    std::vector<std::string> got = c.lands->requests();
    ASSERT_GT(got.size(), seen);
    const std::string head = got.back();
    EXPECT_EQ(head.rfind("GET /land ", 0), 0u) << head;
    for (char letter = 'a'; letter <= 'f'; ++letter) {
      const std::string secret = std::string("s3cret-") + letter;
      EXPECT_EQ(head.find(secret) != std::string::npos, c.keeps) << secret << " in\n" << head;
    }
  }
}

class NginxTransport : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = new TempDir("tpbind-nginx");
    ca = new TestCA();
    ASSERT_TRUE(ca->make(dir->path)) << "openssl could not make the test CA";
    std::filesystem::create_directories(dir->path + "/www/private");
    write_text(dir->path + "/www/small.txt", "small file\n");
    write_text(dir->path + "/www/private/secret.txt", "behind basic auth\n");
    int rc = 0;
    std::string hash = run_command("openssl passwd -apr1 'pa:ss word'", &rc);
    ASSERT_EQ(rc, 0);
    while (!hash.empty() && hash.back() == '\n') hash.pop_back();
    write_text(dir->path + "/htpasswd", "alice:" + hash + "\n");
    const std::string root = dir->path + "/www";
    const std::string servers =
        "  server {\n    listen 127.0.0.1:@PORT0@;\n    root " + root + ";\n" +
        "    location /private/ { auth_basic \"t\"; auth_basic_user_file " + dir->path + "/htpasswd; }\n  }\n" +
        "  server {\n    listen 127.0.0.1:@PORT1@ ssl;\n    root " + root + ";\n" +
        "    ssl_certificate " + ca->cert + ";\n    ssl_certificate_key " + ca->key + ";\n" +
        "    location = /to-http { return 302 http://127.0.0.1:@PORT0@/small.txt; }\n" +
        "    location = /to-self { return 302 /small.txt; }\n  }\n";
    nginx = new Nginx();
    ASSERT_TRUE(nginx->start(dir->path, servers, 2)) << "nginx did not start";
  }
  static void TearDownTestSuite() {
    delete nginx;
    delete ca;
    delete dir;
  }
  static TempDir* dir;
  static TestCA* ca;
  static Nginx* nginx;
};
TempDir* NginxTransport::dir = nullptr;
TestCA* NginxTransport::ca = nullptr;
Nginx* NginxTransport::nginx = nullptr;

TEST_F(NginxTransport, PlainRequestsAndBasicCredentials) {
  Result r = request("GET", nginx->url(0, "/small.txt"), {}, nullptr, nullptr, nullptr, 0, QUORVANE_HTTP_REQUEST_SIZE_SHORT);
  ASSERT_EQ(r.rc, 0) << r.error;
  EXPECT_EQ(r.seen.headers[0].second, "200");
  EXPECT_EQ(header(r.seen, "content-length"), "11");
  EXPECT_EQ(r.seen.body, "small file\n");

  Simple missing = get(nginx->url(0, "/nope"));
  EXPECT_EQ(missing.rc, 0);
  EXPECT_EQ(missing.status, 404);
  EXPECT_NE(missing.body.find("404 Not Found"), std::string::npos);

  EXPECT_EQ(request("GET", nginx->url(0, "/private/secret.txt")).status, 401);
  EXPECT_EQ(request("GET", nginx->url(0, "/private/secret.txt"), {}, "alice", "wrong").status, 401);
  Result ok = request("GET", nginx->url(0, "/private/secret.txt"), {}, "alice", "pa:ss word");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.seen.body, "behind basic auth\n");

  Result head = request("HEAD", nginx->url(0, "/small.txt"));
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.seen.bodyCalls, 0);
}

TEST_F(NginxTransport, HttpsVerifiesAndNeverFallsBackToHttp) {
  QuorvaneIO::shared().setCAFile({});
  Simple unverified = get(nginx->url(1, "/small.txt", true));
  EXPECT_EQ(unverified.rc, -1);  // verification stays on
  EXPECT_FALSE(unverified.error.empty());

  QuorvaneIO::shared().setCAFile(QString::fromStdString(ca->ca));
  Simple s = get(nginx->url(1, "/small.txt", true));
  EXPECT_EQ(s.rc, 0) << s.error;
  EXPECT_EQ(s.status, 200);
  EXPECT_EQ(s.body, "small file\n");
  EXPECT_EQ(get(nginx->url(1, "/to-self", true)).body, "small file\n");

  Result down = request("GET", nginx->url(1, "/to-http", true), {"Authorization: Bearer k"});
  EXPECT_EQ(down.rc, -1);
  EXPECT_NE(down.error.find("https to http"), std::string::npos) << down.error;
  EXPECT_EQ(down.status, 0);
  QuorvaneIO::shared().setCAFile({});
}
