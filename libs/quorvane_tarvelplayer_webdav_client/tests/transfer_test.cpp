// Transfers and writes over the in-memory fake server: ranged reads in the
// three range modes, Content-Range reading, downloads through ".part", the
// upload rules with the Content-Range probe, and the write requests.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "quorvane_http_helpers.h"
#include "tp_testsupport.h"
#include "tpwd_internal.h"

namespace fs = std::filesystem;
using std::string;

namespace {

// Tests transfers and writes by putting a recording transport between the client and the in-memory
// fake server. The fixture points the client at g_spy, whose request function copies what it is
// given into g_reqs and then either answers a range-probe URL from g_scratch or passes the request
// on to the fake. A test scripts the fake, runs a client operation, and compares the return code,
// the result and the recorded requests. The recorder, the scratch store and the probe mode are
// globals, so SetUp clears them before each fixture test.
struct Req {
  string method, url;
  std::vector<string> headers;
  string body;
  bool has(const string& h) const {
    for (const string& x : headers)
      if (x == h) return true;
    return false;
  }
};
// Requests in the order they were sent, probe traffic included; tests rely on that order through
// back() and fixed indexes.
std::vector<Req> g_reqs;

// A scratch-file store standing in for the server's answer to the probe: 0
// honours Content-Range, 1 ignores it (replaces the file), 2 answers 400.
int g_probe_kind = 0;
// Probe files by full URL. An empty map after an upload shows that the client deleted its scratch
// file.
std::map<string, string> g_scratch;

// Records the request first, so even one that the fake then fails is seen. Strings and body are
// copied because the tests look at them after the call has returned.
int spy_request(void*, const quorvane_http_request* req, int64_t* status, char** err) {
  Req r{req->method, req->url, {}, {}};
  for (uint64_t i = 0; i < req->header_count; i++) r.headers.push_back(req->headers[i]);
  if (req->body) r.body.assign(static_cast<const char*>(req->body), size_t(req->body_len));
  g_reqs.push_back(r);
  // Probe files are recognised by the fixed part of their name, which is all the tests know of it,
  // so they are answered here and not scripted in the fake.
  if (r.url.find(".tpwd-range-probe-") != string::npos) {
    int64_t st = 404;
    string body;
    bool ranged = false;
    // rfind with position 0 is a prefix test: it matches only a header that begins with the name.
    for (const string& h : r.headers) ranged |= h.rfind("Content-Range:", 0) == 0;
    // A PUT without Content-Range is stored in all three modes, so the modes differ only on the
    // ranged PUT after it. The honouring branch always patches two bytes at offset 2 and does not
    // read the range: "abcdef" patched with "XY" becomes "abXYef". A probe that used another range
    // would need this changed too. The comma joins the status and the store into one branch.
    if (r.method == "PUT" && !ranged) st = 201, g_scratch[r.url] = r.body;
    else if (r.method == "PUT" && g_probe_kind == 2) st = 400;
    else if (r.method == "PUT" && g_probe_kind == 1) st = 204, g_scratch[r.url] = r.body;
    else if (r.method == "PUT") st = 204, g_scratch[r.url].replace(2, 2, r.body);
    else if (r.method == "DELETE") st = g_scratch.erase(r.url) ? 204 : 404;
    else if (r.method == "PROPFIND" && g_scratch.count(r.url)) {
      // The reported size is what separates a patched file from a replaced one: six bytes patched
      // with two stay six, while a replacement leaves two. A file not in the store falls through
      // to 404.
      st = 207;
      string path = r.url.substr(r.url.find("/dav/") + 4);
      body = "<D:multistatus xmlns:D=\"DAV:\"><D:response><D:href>/dav" + path +
             "</D:href><D:propstat><D:prop><D:getcontentlength>" + std::to_string(g_scratch[r.url].size()) +
             "</D:getcontentlength></D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response>"
             "</D:multistatus>";
    }
    quorvane_on_header_fn oh;
    quorvane_on_body_fn ob;
    void* ctx;
    // The spy has to deliver its answer as a transport does, through the callbacks held by the
    // request; either may be null and is then skipped.
    quorvane_http_request_callbacks(req, &oh, &ob, &ctx);
    string code = std::to_string(st);
    // The status goes out twice, as a ":status" header here and through the out parameter below.
    if (oh) oh(ctx, ":status", code.c_str());
    if (ob && !body.empty()) ob(ctx, body.data(), body.size());
    *status = st;
    *err = nullptr;
    // Zero means that an answer arrived, even if that answer is 400 or 404.
    return 0;
  }
  // Everything else goes to the fake unchanged, including its error text and return code.
  const quorvane_http* f = quorvane_http_fake();
  return f->request(f->ctx, req, status, err);
}
// An error text set by the fake is handed on as it is, so releasing it through this table ends in
// free().
void spy_free(void*, void* p) { free(p); }
const quorvane_http g_spy = {32, 1, nullptr, spy_request, spy_free};

// Builds a PROPFIND answer with a single file entry, used to script the size that a later stat
// will see.
string propfind_len(const string& href, int64_t len) {
  return "<D:multistatus xmlns:D=\"DAV:\"><D:response><D:href>" + href +
         "</D:href><D:propstat><D:prop><D:resourcetype/><D:getcontentlength>" + std::to_string(len) +
         "</D:getcontentlength></D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response>"
         "</D:multistatus>";
}

// Makes repeatable test bytes whose letters depend on their position. Each step moves five letters
// on (A, F, K), which repeats after 26 bytes; the i / 251 term shifts the sequence by one letter
// every 251 bytes, so long files are not one plain cycle.
string pattern(size_t n) {
  string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = char('A' + (i * 31 + i / 251) % 26);
  return s;
}

struct WebdavTransfer : ::testing::Test {
  tpwd_client c;
  tpwd_result r;
  tp_test::TempDir dir{"tpwd-transfer"};
  void SetUp() override {
    quorvane_fake_reset();
    g_reqs.clear();
    g_scratch.clear();
    g_probe_kind = 0;
    tpwd_client_init(&c);
    tpwd_result_init(&r);
    // The spy is used instead of the fake itself so that g_reqs sees each request.
    c.http = &g_spy;
    // A fatal failure here makes gtest skip the test body, so no test runs against a client
    // without a server.
    ASSERT_EQ(tpwd_c_set_server(&c, "http://host/dav", &r), 0);
  }
  void TearDown() override {
    tpwd_client_free(&c);
    tpwd_result_free(&r);
    quorvane_fake_reset();
  }
  // Called before an operation so that the error, data and warnings of the previous row cannot
  // satisfy the checks of the next one.
  void reset(const char* op = "t") { tpwd_result_reset(&r, op); }
  string data() const { return string(reinterpret_cast<const char*>(r.data), size_t(r.data_len)); }
  // Looks for a fragment among the kept warning texts; the total count is a separate field, used
  // where no warning at all is expected.
  bool warned(const string& t) const {
    for (uint32_t i = 0; i < r.warnings.kept; i++)
      if (string(r.warnings.text[i]).find(t) != string::npos) return true;
    return false;
  }
};

// Checks that the unit is matched without regard to case, that spaces after it are optional, and
// that "*" gives -1 for the part it replaces. A trailing space, a missing total or a number too
// big for 64 bits fails the whole text.
TEST(WebdavContentRange, ParseTable) {
  struct Row {
    const char* text;
    int rc;
    int64_t start, end, total;
  } rows[] = {
      {"bytes 0-9/100", 0, 0, 9, 100},     {"BYTES   5-5/6", 0, 5, 5, 6},   {"bytes */150", 0, -1, -1, 150},
      {"bytes 1-2/*", 0, 1, 2, -1},        {"bytes */*", 0, -1, -1, -1},   {"bytes1-2/3", 0, 1, 2, 3},
      {"bits 0-1/2", -1, -1, -1, -1},      {"bytes 0-/5", -1, -1, -1, -1}, {"bytes -1-2/3", -1, -1, -1, -1},
      {"bytes 0-1/", -1, -1, -1, -1},      {"bytes 0-1", -1, -1, -1, -1},  {"bytes 0-1/2 ", -1, -1, -1, -1},
      {"bytes 0-99999999999999999999/1", -1, -1, -1, -1},                   {"", -1, -1, -1, -1},
  };
  for (const Row& w : rows) {
    // Seeded with 7 so that a failed parse has to be seen overwriting all three outputs with -1,
    // not leaving them alone.
    int64_t s = 7, e = 7, t = 7;
    EXPECT_EQ(tpwd_parse_content_range(w.text, &s, &e, &t), w.rc) << w.text;
    EXPECT_EQ(s, w.start) << w.text;
    EXPECT_EQ(e, w.end) << w.text;
    EXPECT_EQ(t, w.total) << w.text;
  }
}

// Mode 0 sends the whole file whatever the range, mode 1 cuts the end to the file size, and mode 2
// refuses an end beyond it. For 100-199 of a 150-byte file all three must give the same 50 bytes:
// by skipping 100, by one short answer, and by a second GET ending at 149. A start past the end
// differs: mode 0 succeeds with no data, the others give -2.
TEST_F(WebdavTransfer, RangeReadsInEachRangeMode) {
  const string file = pattern(150);
  struct Row {
    int mode;
    int64_t start, end;
    int code;
    size_t off, len;  // expected bytes of the file
    // The file size must be known even when the read fails, since a 416 answer still carries it.
    int64_t total;
    const char* warning;
    // Two only where the end had to be corrected. A start at or beyond the size is not retried, as
    // no smaller end could help.
    int gets;
  } rows[] = {
      {0, 10, 19, 0, 10, 10, 150, "skipped 10 bytes", 1},
      {1, 10, 19, 0, 10, 10, 150, nullptr, 1},
      {2, 10, 19, 0, 10, 10, 150, nullptr, 1},
      {0, 100, 199, 0, 100, 50, 150, "skipped 100 bytes", 1},
      {1, 100, 199, 0, 100, 50, 150, nullptr, 1},
      {2, 100, 199, 0, 100, 50, 150, "retried with end 149", 2},
      {0, 200, 210, 0, 0, 0, 150, "skipped 150 bytes", 1},
      {1, 200, 210, -2, 0, 0, 150, nullptr, 1},
      {2, 150, 150, -2, 0, 0, 150, nullptr, 1},
  };
  for (const Row& w : rows) {
    SCOPED_TRACE(std::to_string(w.mode) + ": " + std::to_string(w.start) + "-" + std::to_string(w.end));
    // Also sets the call counts back to zero, so the GET count below belongs to this row alone.
    quorvane_fake_reset();
    ASSERT_EQ(quorvane_fake_file("http://host/dav/f.bin", file.data(), file.size(), w.mode), 0);
    reset();
    EXPECT_EQ(tpwd_c_range(&c, &r, "/f.bin", w.start, w.end), w.code) << r.error;
    EXPECT_EQ(r.total, w.total);
    EXPECT_EQ(quorvane_fake_calls("GET", "http://host/dav/f.bin"), w.gets);
    if (w.code == 0) EXPECT_EQ(data(), file.substr(w.off, w.len));
    else EXPECT_EQ(string(r.error), "GET /f.bin: HTTP 416 range not satisfiable (file size 150)");
    // A row without a warning text demands that there were no warnings, not merely that a certain
    // one is absent.
    if (w.warning) EXPECT_TRUE(warned(w.warning)) << r.warnings.text[0];
    else EXPECT_EQ(r.warnings.total, 0u);
  }
  // The request carries the range and "translate: f", and no trailing slash.
  reset();
  // The file from the last row, in mode 2, is still served, and 3-4 lies well inside it, so no
  // retry follows and back() is the only GET of this call.
  ASSERT_EQ(tpwd_c_range(&c, &r, "/f.bin/", 3, 4), 0);
  EXPECT_EQ(g_reqs.back().url, "http://host/dav/f.bin");
  EXPECT_TRUE(g_reqs.back().has("Range: bytes=3-4"));
  EXPECT_TRUE(g_reqs.back().has("translate: f"));
}

// The end is inclusive, so the largest range allowed from 5 ends at 5 + 16777216 - 1.
TEST_F(WebdavTransfer, RangeLimits) {
  const uint64_t mib16 = 16777216;
  string big = pattern(size_t(mib16 + 10));
  ASSERT_EQ(quorvane_fake_file("http://host/dav/big", big.data(), big.size(), 1), 0);
  reset();
  ASSERT_EQ(tpwd_c_range(&c, &r, "/big", 5, int64_t(5 + mib16 - 1)), 0) << r.error;
  EXPECT_EQ(r.data_len, mib16);
  EXPECT_EQ(data(), big.substr(5, size_t(mib16)));
  // One byte more is refused before the path is even looked at.
  reset();
  // The path is null as well, so the error text, and not only the code, shows which check came
  // first.
  EXPECT_EQ(tpwd_c_range(&c, &r, nullptr, 5, int64_t(5 + mib16)), -10);
  EXPECT_STREQ(r.error, "range must be 0 <= start <= end, at most 16777216 bytes");
  // A negative start, and an end before the start.
  for (auto se : {std::pair<int64_t, int64_t>{-1, 5}, {9, 8}}) {
    reset();
    EXPECT_EQ(tpwd_c_range(&c, &r, "/big", se.first, se.second), -10);
  }
  // Only the one accepted read may have reached the server.
  EXPECT_EQ(quorvane_fake_calls("GET", "http://host/dav/big"), 1);
}

// When the server ignores Range, the client reads and drops everything before the start, and this
// pins the limit: a start of exactly 67108864 is still served, one byte further is refused with
// -2.
TEST_F(WebdavTransfer, ServerIgnoringRangeIsSkippedUpTo64MiB) {
  const uint64_t mib64 = 67108864;
  string huge(size_t(mib64 + 8), 'x');
  // Distinct letters begin right at the limit, so skipping one byte too few or too many would
  // change "ABCD".
  memcpy(&huge[size_t(mib64)], "ABCDEFGH", 8);
  ASSERT_EQ(quorvane_fake_file("http://host/dav/huge", huge.data(), huge.size(), 0), 0);
  reset();
  ASSERT_EQ(tpwd_c_range(&c, &r, "/huge", int64_t(mib64), int64_t(mib64 + 3)), 0) << r.error;
  EXPECT_EQ(data(), "ABCD");
  // The size comes from the full body, eight bytes more than the limit, although only four bytes
  // were wanted.
  EXPECT_EQ(r.total, int64_t(mib64 + 8));
  EXPECT_TRUE(warned("skipped 67108864 bytes"));
  reset();
  EXPECT_EQ(tpwd_c_range(&c, &r, "/huge", int64_t(mib64 + 1), int64_t(mib64 + 3)), -2);
  EXPECT_STREQ(r.error, "GET /huge: server ignores Range and start is beyond 67108864 bytes");
}

// A 206 is accepted only if its Content-Range begins at the requested start. Without that header
// the client assumes the right start and warns. Other statuses map to codes: 404 to -5, 401 to -4,
// 423 to -6, and a redirect, which is not followed, to -2.
TEST_F(WebdavTransfer, PartialAnswersAndOtherStatuses) {
  struct Row {
    int status;
    const char* headers;
    int code;
    const char* error;
    const char* warning;
  } rows[] = {
      {206, "Content-Range: bytes 5-9/100", -2, "GET /p: Content-Range 'bytes 5-9/100' does not start at 0", nullptr},
      {206, "Content-Range: rubbish", -2, "GET /p: Content-Range 'rubbish' does not start at 0", nullptr},
      {206, "", 0, "", "206 without Content-Range"},
      {206, "Content-Range: bytes 0-4/100", 0, "", nullptr},
      {404, "", -5, "GET /p: HTTP 404", nullptr},
      {401, "", -4, "GET /p: HTTP 401", nullptr},
      {423, "", -6, "GET /p: HTTP 423", nullptr},
      {302, "Location: http://elsewhere/x", -2, "GET /p: HTTP 302 (redirect to http://elsewhere/x, not followed)",
       nullptr},
  };
  for (const Row& w : rows) {
    SCOPED_TRACE(w.status);
    // The body is always ten bytes while five are asked for, so the successful rows also show that
    // the surplus is cut off.
    quorvane_fake_set("GET", "http://host/dav/p", w.status, w.headers, "0123456789", 10);
    reset();
    EXPECT_EQ(tpwd_c_range(&c, &r, "/p", 0, 4), w.code);
    EXPECT_STREQ(r.error, w.error);
    if (w.code == 0) EXPECT_EQ(data(), "01234");  // never more than asked
    if (w.warning) EXPECT_TRUE(warned(w.warning));
  }
}

// A body shorter or longer than Content-Length is a failure with -1, even though the status was
// 200. With no Content-Length there is nothing to compare and any length passes. A 206 is refused
// because a whole download did not ask for a range.
TEST_F(WebdavTransfer, DownloadGoesThroughPartAndNeverLeavesAPartialFile) {
  string target = dir / "out.bin", part = target + ".part";
  struct Row {
    int status;
    const char* headers;
    string body;
    int code;
    const char* error;
  } rows[] = {
      {200, "Content-Length: 5", "hello", 0, ""},
      {200, "", "no length given", 0, ""},
      {200, "Content-Length: 100", "short", -1, "GET /d: got 5 of 100 bytes"},
      {200, "Content-Length: 2", "longer", -1, "GET /d: got 6 of 2 bytes"},
      {206, "Content-Range: bytes 0-4/9", "hello", -2, "GET /d: HTTP 206"},
      {404, "", "", -5, "GET /d: HTTP 404"},
  };
  for (const Row& w : rows) {
    SCOPED_TRACE(w.body);
    // Removed before each row, so a target found afterwards was made by this row and not by an
    // earlier success.
    fs::remove(target);
    quorvane_fake_set("GET", "http://host/dav/d", w.status, w.headers, w.body.data(), w.body.size());
    reset();
    EXPECT_EQ(tpwd_c_to_file(&c, &r, "/d", target.c_str()), w.code);
    EXPECT_STREQ(r.error, w.error);
    // The ".part" file must be gone either way, moved into place on success and deleted on
    // failure.
    EXPECT_FALSE(fs::exists(part));
    EXPECT_EQ(fs::exists(target), w.code == 0);
    if (w.code == 0) {
      EXPECT_EQ(tp_test::read_file(target), w.body);
      // The total is the number of bytes received, so it is right even when the server gave no
      // length.
      EXPECT_EQ(r.total, int64_t(w.body.size()));
    }
  }
  // An existing file is replaced whole; a failed download leaves it as it was.
  std::ofstream(target) << "an older and much longer file";
  quorvane_fake_set("GET", "http://host/dav/d", 200, "", "new", 3);
  reset();
  // The new content is shorter than the old, so any leftover tail of the older text would show in
  // the comparison.
  ASSERT_EQ(tpwd_c_to_file(&c, &r, "/d", target.c_str()), 0);
  EXPECT_EQ(tp_test::read_file(target), "new");
  quorvane_fake_fail("GET", "http://host/dav/d", "connection reset");
  reset();
  EXPECT_EQ(tpwd_c_to_file(&c, &r, "/d", target.c_str()), -1);
  EXPECT_EQ(tp_test::read_file(target), "new");
  EXPECT_FALSE(fs::exists(part));
}

// Local problems are reported with -10 before the server is asked, which the zero GET count
// confirms.
TEST_F(WebdavTransfer, DownloadLocalFailures) {
  quorvane_fake_set("GET", "http://host/dav/d", 200, "", "abc", 3);
  // The parent directories do not exist, and the download must not create them.
  string missing = dir / "no/such/dir/f";
  struct Row {
    const char* local;
    int code;
    string error;
  } rows[] = {
      {nullptr, -10, "local file is empty"},
      {"", -10, "local file is empty"},
      {missing.c_str(), -10, "cannot create " + missing + ".part"},
  };
  for (const Row& w : rows) {
    reset();
    EXPECT_EQ(tpwd_c_to_file(&c, &r, "/d", w.local), w.code);
    EXPECT_EQ(string(r.error), w.error);
  }
  EXPECT_EQ(quorvane_fake_calls("GET", "http://host/dav/d"), 0);
  // The local name is checked before the path.
  reset();
  // This path is unsafe too, which the upload rules answer with -8, so getting -10 shows which
  // argument is looked at first.
  EXPECT_EQ(tpwd_c_to_file(&c, &r, "/../x", ""), -10);

  // A file size limit makes the write fail part-way: one message, no file.
  string big = pattern(200000);
  quorvane_fake_set("GET", "http://host/dav/big", 200, "Content-Length: 200000", big.data(), big.size());
  string target = dir / "limited.bin";
  // The size limit holds for a whole process and its hard part cannot normally be raised again, so
  // it is set in a child and the parent stays unaffected.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // By default SIGXFSZ kills the process at the limit; ignored, it lets the write return an
    // error that the client can handle.
    signal(SIGXFSZ, SIG_IGN);
    // 65536 lies below the 200000 bytes of the body, so the file can be created and fails only
    // part-way through.
    struct rlimit rl = {65536, 65536};
    setrlimit(RLIMIT_FSIZE, &rl);
    reset();
    int rc = tpwd_c_to_file(&c, &r, "/big", target.c_str());
    bool ok = rc == -10 && string(r.error) == "write to " + target + ".part failed" && !fs::exists(target) &&
              !fs::exists(target + ".part");
    // The verdict travels in the exit status. Returning instead would let the child go on with
    // TearDown and the remaining tests, and a plain exit would run handlers inherited from the
    // parent.
    _exit(ok ? 0 : 1);
  }
  int st = 0;
  ASSERT_EQ(waitpid(pid, &st, 0), pid);
  // The exit status means something only after a normal exit, so a child killed by a signal counts
  // as a failure.
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
}

// For a ranged upload the length must fit the inclusive range: 0-1 is two bytes, not three. The
// range -1 to 1 does add up to three, so that row fails on its negative start alone. With ranged 0
// the start and end play no part.
TEST_F(WebdavTransfer, UploadArgumentRules) {
  struct Row {
    const char* path;
    const char* data;
    uint64_t len;
    int64_t start, end;
    int ranged;
    int code;
    const char* error;
  } rows[] = {
      {"/a", nullptr, 3, 0, 0, 0, -10, "data is NULL"},
      {"/a", "abc", 3, 0, 1, 1, -10, "upload_range needs n == end - start + 1 (end inclusive)"},
      {"/a", "abc", 3, -1, 1, 1, -10, "upload_range needs n == end - start + 1 (end inclusive)"},
      {"/a", "abc", 3, 5, 4, 1, -10, "upload_range needs n == end - start + 1 (end inclusive)"},
      {"/a/", "abc", 3, 0, 0, 0, -10, "PUT target is a collection path"},
      {"/", "abc", 3, 0, 0, 0, -10, "PUT target is a collection path"},
      {nullptr, "abc", 3, 0, 0, 0, -10, "path is NULL"},
      {"/../a", "abc", 3, 0, 0, 0, -8, "unsafe path: '..', '.', '\\' or a control byte"},
  };
  // Armed so that no row can end in the -7 refusal, which has its own test.
  c.armed = 1;
  for (const Row& w : rows) {
    reset();
    EXPECT_EQ(tpwd_c_put(&c, &r, w.path, w.data, w.len, w.start, w.end, w.ranged), w.code) << w.error;
    EXPECT_STREQ(r.error, w.error);
  }
  EXPECT_TRUE(g_reqs.empty());
  // A whole upload; an empty one may pass NULL.
  quorvane_fake_set("PUT", "http://host/dav/a%20b", 201, "", "", 0);
  reset();
  ASSERT_EQ(tpwd_c_put(&c, &r, "/a b", "abc", 3, 0, 0, 0), 0) << r.error;
  EXPECT_EQ(g_reqs.back().body, "abc");
  EXPECT_TRUE(g_reqs.back().has("Content-Type: application/octet-stream"));
  reset();
  // Null data is fine only with length 0; the first row above shows it refused with length 3.
  EXPECT_EQ(tpwd_c_put(&c, &r, "/a b", nullptr, 0, 0, 0, 0), 0);
}

// The arguments of these calls are otherwise valid, so -7 can come only from the missing arming.
// The ranged PUT is included because it would otherwise send probe requests first.
TEST_F(WebdavTransfer, DisarmedWritesSendNothing) {
  // Compared as a difference, so the count need not start at zero.
  int64_t before = quorvane_fake_writes_sent();
  struct Row {
    const char* method;
    // Lambdas without captures turn into plain function pointers, which lets calls with different
    // signatures share one table.
    int (*call)(tpwd_client*, tpwd_result*);
  } rows[] = {
      {"PUT", [](tpwd_client* c, tpwd_result* r) { return tpwd_c_put(c, r, "/a", "x", 1, 0, 0, 0); }},
      {"PUT", [](tpwd_client* c, tpwd_result* r) { return tpwd_c_put(c, r, "/a", "x", 1, 0, 0, 1); }},
      {"MKCOL", [](tpwd_client* c, tpwd_result* r) { return tpwd_c_simple(c, r, "MKCOL", "/d"); }},
      {"DELETE", [](tpwd_client* c, tpwd_result* r) { return tpwd_c_simple(c, r, "DELETE", "/d"); }},
      {"MOVE", [](tpwd_client* c, tpwd_result* r) { return tpwd_c_move_copy(c, r, "MOVE", "/a", "/b"); }},
      {"COPY", [](tpwd_client* c, tpwd_result* r) { return tpwd_c_move_copy(c, r, "COPY", "/a", "/b"); }},
  };
  for (const Row& w : rows) {
    reset();
    EXPECT_EQ(w.call(&c, &r), -7);
    EXPECT_EQ(string(r.error), string(w.method) + " refused: writes are not armed (tpwd_arm_writes)");
  }
  EXPECT_TRUE(g_reqs.empty());
  EXPECT_EQ(quorvane_fake_writes_sent(), before);
  // Armed but without a transport: -9 comes next.
  c.armed = 1;
  c.http = nullptr;
  reset();
  EXPECT_EQ(tpwd_c_simple(&c, &r, "DELETE", "/d"), -9);
}

// Before the first ranged upload the client tries Content-Range on a scratch file beside the
// target, so a server that ignores it cannot damage the real file. The verdict, good or bad, is
// kept in c.put_probe together with the server's origin.
TEST_F(WebdavTransfer, RangedUploadIsProbedOncePerServer) {
  c.armed = 1;
  quorvane_fake_set("PUT", "http://host/dav/dir/t.bin", 204, "", "", 0);
  // Size 100 covers bytes 10-11, so the size check after the upload passes and the result depends
  // on the probe alone.
  quorvane_fake_set("PROPFIND", "http://host/dav/dir/t.bin", 207, "", propfind_len("/dav/dir/t.bin", 100).c_str(),
                    propfind_len("/dav/dir/t.bin", 100).size());
  struct Row {
    int kind;
    int code;
    const char* error;
  } rows[] = {
      {0, 0, ""},
      {1, -2, "server ignores Content-Range on PUT: ranged upload refused"},
      {2, -2, "server refuses Content-Range on PUT (HTTP 400): ranged upload refused"},
  };
  for (const Row& w : rows) {
    SCOPED_TRACE(w.kind);
    g_probe_kind = w.kind;
    // Forgets the previous row's verdict; otherwise the new probe mode would never be tried.
    c.put_probe = 0;
    g_reqs.clear();
    reset();
    EXPECT_EQ(tpwd_c_put(&c, &r, "/dir/t.bin", "xy", 2, 10, 11, 1), w.code) << r.error;
    EXPECT_STREQ(r.error, w.error);
    EXPECT_TRUE(g_scratch.empty());  // the scratch file went again
    int target_puts = 0, probe_puts = 0;
    for (const Req& q : g_reqs) {
      if (q.method != "PUT") continue;
      // Sorts PUTs by URL; the prefix also checks that the probe file lies in the target's own
      // directory.
      if (q.url == "http://host/dav/dir/t.bin") target_puts++;
      else if (q.url.rfind("http://host/dav/dir/.tpwd-range-probe-", 0) == 0) probe_puts++;
    }
    // One plain PUT creates the scratch file, and a second with Content-Range tests it.
    EXPECT_EQ(probe_puts, 2);
    // After a bad verdict the real file must not be written at all.
    EXPECT_EQ(target_puts, w.code == 0 ? 1 : 0);
    // The size check is the last request, after the target's PUT.
    if (w.code == 0) EXPECT_TRUE(g_reqs.back().method == "PROPFIND");
    // The answer is kept: a second ranged upload sends no probe.
    g_reqs.clear();
    reset();
    EXPECT_EQ(tpwd_c_put(&c, &r, "/dir/t.bin", "xy", 2, 10, 11, 1), w.code);
    for (const Req& q : g_reqs) EXPECT_EQ(q.url.find("probe"), string::npos);
  }
  // Another server is probed afresh.
  c.put_probe = 1;
  // The stored verdict is good but belongs to a different origin. With the probe mode now ignoring
  // ranges, a client that trusted it would go on to upload, so -2 proves that a new probe ran.
  snprintf(c.put_probe_origin, sizeof c.put_probe_origin, "http://other:80");
  g_probe_kind = 1;
  reset();
  EXPECT_EQ(tpwd_c_put(&c, &r, "/dir/t.bin", "xy", 2, 10, 11, 1), -2);
}

// Even after a good probe, the size is read before and after the PUT. A file that ends up smaller
// than end + 1, here 30 for 20-29, means that the upload replaced it instead of patching it.
TEST_F(WebdavTransfer, RangedUploadIsVerifiedAfterwards) {
  c.armed = 1;
  c.put_probe = 1;
  snprintf(c.put_probe_origin, sizeof c.put_probe_origin, "http://host:80");
  quorvane_fake_set("PUT", "http://host/dav/t", 204, "", "", 0);
  // The fake gives the same size before and after: 10 stays below 20 + 10.
  string small = propfind_len("/dav/t", 10);
  quorvane_fake_set("PROPFIND", "http://host/dav/t", 207, "", small.data(), small.size());
  string data(10, 'z');
  reset();
  EXPECT_EQ(tpwd_c_put(&c, &r, "/t", data.data(), 10, 20, 29, 1), -2);
  EXPECT_STREQ(r.error,
               "PUT /t: the server ignored Content-Range and replaced the file (size 10 before, 10 after, expected "
               "at least 30)");
  // The last request is the size check, so the PUT is the one before it.
  EXPECT_TRUE(g_reqs[g_reqs.size() - 2].has("Content-Range: bytes 20-29/*"));
  string large = propfind_len("/dav/t", 100);
  quorvane_fake_set("PROPFIND", "http://host/dav/t", 207, "", large.data(), large.size());
  reset();
  // 100 is at least 30, so the same upload now passes.
  EXPECT_EQ(tpwd_c_put(&c, &r, "/t", data.data(), 10, 20, 29, 1), 0) << r.error;
  // If the size cannot be read, the upload still counts as done and only a warning tells that it
  // was not checked.
  quorvane_fake_set("PROPFIND", "http://host/dav/t", 500, "", "", 0);
  reset();
  EXPECT_EQ(tpwd_c_put(&c, &r, "/t", data.data(), 10, 20, 29, 1), 0);
  EXPECT_TRUE(warned("could not verify the ranged PUT (stat failed)"));
  EXPECT_EQ(r.http, 204);  // the stat's failure does not become the result
}

// MKCOL gets a trailing slash if it lacks one, while DELETE keeps the path as given. For MOVE and
// COPY a slash on either side makes both sides collections and adds "Depth: infinity". Overwrite
// is always F, so these calls never ask the server to replace an existing target.
TEST_F(WebdavTransfer, WriteRequestTable) {
  c.armed = 1;
  struct Row {
    const char* method;
    const char* a;
    const char* b;
    string url;
    std::vector<string> headers;  // engine headers, in order
  } rows[] = {
      {"MKCOL", "/new", nullptr, "http://host/dav/new/", {}},
      {"MKCOL", "/new/", nullptr, "http://host/dav/new/", {}},
      {"DELETE", "/x", nullptr, "http://host/dav/x", {}},
      {"DELETE", "/x/", nullptr, "http://host/dav/x/", {}},
      {"MOVE", "/a b", "/c#d", "http://host/dav/a%20b", {"Destination: http://host/dav/c%23d", "Overwrite: F"}},
      {"COPY", "/f", "/g", "http://host/dav/f", {"Destination: http://host/dav/g", "Overwrite: F"}},
      {"MOVE",
       "/dir/",
       "/other",
       "http://host/dav/dir/",
       {"Destination: http://host/dav/other/", "Overwrite: F", "Depth: infinity"}},
      {"COPY", "/dir", "/other/", "http://host/dav/dir/",
       {"Destination: http://host/dav/other/", "Overwrite: F", "Depth: infinity"}},
  };
  for (const Row& w : rows) {
    SCOPED_TRACE(string(w.method) + " " + w.a);
    quorvane_fake_set(w.method, w.url.c_str(), 201, "", "", 0);
    g_reqs.clear();
    reset();
    // A null second path marks the operations that take one path.
    int rc = w.b ? tpwd_c_move_copy(&c, &r, w.method, w.a, w.b) : tpwd_c_simple(&c, &r, w.method, w.a);
    EXPECT_EQ(rc, string(w.method) == "DELETE" ? -2 : 0) << r.error;  // 201 is no DELETE answer
    // Exactly one request: these operations send no check before or after.
    ASSERT_EQ(g_reqs.size(), 1u);
    EXPECT_EQ(g_reqs[0].method, w.method);
    EXPECT_EQ(g_reqs[0].url, w.url);
    EXPECT_TRUE(g_reqs[0].body.empty());
    std::vector<string> engine(g_reqs[0].headers.begin(), g_reqs[0].headers.begin() + long(w.headers.size()));
    EXPECT_EQ(engine, w.headers);
    // User-Agent must follow directly after the expected headers, so an extra engine header would
    // show up at this index.
    EXPECT_EQ(g_reqs[0].headers[w.headers.size()].rfind("User-Agent: ", 0), 0u);
  }
  // The base path is refused on either side of a move or copy, and "//" counts as the base as
  // well. No row may send a request.
  struct Bad {
    const char* method;
    const char* a;
    const char* b;
    int code;
    const char* error;
  } bad[] = {
      {"MKCOL", "/", nullptr, -8, "MKCOL of the base path itself refused"},
      {"DELETE", "//", nullptr, -8, "DELETE of the base path itself refused"},
      {"MOVE", "/", "/b", -8, "MOVE from or onto the base path itself refused"},
      {"COPY", "/a", "/", -8, "COPY from or onto the base path itself refused"},
      {"COPY", "/a", nullptr, -10, "path is NULL"},
      {"MOVE", "/a", "/../b", -8, "unsafe path: '..', '.', '\\' or a control byte"},
  };
  g_reqs.clear();
  for (const Bad& w : bad) {
    reset();
    // Chosen by method and not by a null b as above, because one COPY row passes null on purpose
    // to reach "path is NULL".
    int rc = string(w.method) == "MKCOL" || string(w.method) == "DELETE" ? tpwd_c_simple(&c, &r, w.method, w.a)
                                                                        : tpwd_c_move_copy(&c, &r, w.method, w.a, w.b);
    EXPECT_EQ(rc, w.code) << w.error;
    EXPECT_STREQ(r.error, w.error);
  }
  EXPECT_TRUE(g_reqs.empty());
}

// Some statuses depend on the method: 202 is success for DELETE but not for MKCOL, and 405 is -6
// for MKCOL but -2 for DELETE. A 207 on DELETE is a partial failure, although it is a 2xx status.
// A redirect names its target only when Location was sent.
TEST_F(WebdavTransfer, WriteStatusMaps) {
  c.armed = 1;
  struct Row {
    const char* method;
    int status;
    const char* headers;
    int code;
    const char* error;
  } rows[] = {
      {"DELETE", 200, "", 0, ""},       {"DELETE", 202, "", 0, ""},   {"DELETE", 204, "", 0, ""},
      {"MKCOL", 201, "", 0, ""},        {"MKCOL", 202, "", -2, "MKCOL /x: HTTP 202"},
      {"DELETE", 201, "", -2, "DELETE /x: HTTP 201"},
      {"DELETE", 207, "", -2, "DELETE /x: HTTP 207 partial failure"},
      {"DELETE", 401, "", -4, "DELETE /x: HTTP 401"}, {"DELETE", 403, "", -4, "DELETE /x: HTTP 403"},
      {"DELETE", 404, "", -5, "DELETE /x: HTTP 404"}, {"DELETE", 410, "", -5, "DELETE /x: HTTP 410"},
      {"DELETE", 409, "", -6, "DELETE /x: HTTP 409"}, {"DELETE", 412, "", -6, "DELETE /x: HTTP 412"},
      {"DELETE", 423, "", -6, "DELETE /x: HTTP 423"}, {"MKCOL", 405, "", -6, "MKCOL /x: HTTP 405"},
      {"DELETE", 405, "", -2, "DELETE /x: HTTP 405"}, {"DELETE", 500, "", -2, "DELETE /x: HTTP 500"},
      {"DELETE", 301, "Location: http://host/dav/x/", -2,
       "DELETE /x: HTTP 301 (redirect to http://host/dav/x/, not followed)"},
      {"DELETE", 302, "", -2, "DELETE /x: HTTP 302"},
  };
  for (const Row& w : rows) {
    SCOPED_TRACE(string(w.method) + " " + std::to_string(w.status));
    // The fake is scripted by exact URL, and MKCOL is sent with a trailing slash.
    string url = string("http://host/dav/x") + (string(w.method) == "MKCOL" ? "/" : "");
    quorvane_fake_set(w.method, url.c_str(), w.status, w.headers, "", 0);
    reset();
    EXPECT_EQ(tpwd_c_simple(&c, &r, w.method, "/x"), w.code);
    EXPECT_STREQ(r.error, w.error);
    // Several statuses share a code, such as 404 and 410 under -5, so the exact one has to stay
    // readable here.
    EXPECT_EQ(r.http, w.status);
  }
  // With no HTTP answer the code is -1, and the message gives the full URL instead of the path.
  quorvane_fake_fail("DELETE", "http://host/dav/x", "connection refused");
  reset();
  EXPECT_EQ(tpwd_c_simple(&c, &r, "DELETE", "/x"), -1);
  EXPECT_STREQ(r.error, "DELETE http://host/dav/x: transport failure: connection refused");
}

}  // namespace
