// quorvane_http_range against real servers on 127.0.0.1: python3's
// http.server ignores Range (200), nginx honours it (206, 416).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "curl_transport.h"
#include "quorvane_http_helpers.h"
#include "tp_http_servers.h"
#include "tp_testsupport.h"

namespace {

namespace fs = std::filesystem;

// A fixed seed makes the bytes the same in every run. The unsigned arithmetic wraps by design, and
// bits 16 to 23 are used because the low bits of such a generator repeat quickly.
std::string content(size_t n) {
  std::string s(n, '\0');
  uint32_t x = 12345;
  for (auto& c : s) {
    x = x * 1103515245u + 12345u;
    c = char(x >> 16);
  }
  return s;
}

std::string body(const quorvane_collect& c) {
  return c.body.data ? std::string(reinterpret_cast<char*>(c.body.data), c.body.len) : std::string();
}

// Holds copies of everything, since the collector that produced the data is freed before the
// result is returned.
struct Result {
  int rc;
  int64_t status;
  std::string body;
  std::string content_range;
  int truncated;
};

Result ranged(const std::string& url, int64_t first, int64_t last, uint64_t cap) {
  quorvane_collect c;
  quorvane_collect_init(&c, cap);
  int64_t status = 0;
  char* err = nullptr;
  Result r;
  r.rc = quorvane_http_range(test_curl_http(), url.c_str(), first, last, &c, &status, &err);
  // ADD_FAILURE records the error without leaving the function, so the cleanup below still runs.
  if (err) ADD_FAILURE() << err;
  std::free(err);
  r.status = status;
  r.body = body(c);
  // The pointer leads into the collector's header block, so the text must be copied before the
  // free call. A missing header becomes an empty string.
  const char* cr = quorvane_hdrs_get(&c.headers, "content-range");
  r.content_range = cr ? cr : "";
  r.truncated = c.truncated;
  quorvane_collect_free(&c);
  return r;
}

TEST(HttpRealServers, PythonHttpServerIgnoresRange) {
  tp_test::TempDir dir("tphttp");
  ASSERT_FALSE(dir.path.empty());
  const std::string data = content(300000);
  fs::create_directories(dir.path + "/www");
  // The stream is a temporary, destroyed at the end of this statement. That flushes and closes the
  // file before the server starts.
  std::ofstream(dir.path + "/www/media.bin", std::ios::binary).write(data.data(), std::streamsize(data.size()));

  tp_test::PythonHttpServer py;
  ASSERT_TRUE(py.start(dir.path + "/www", dir.path + "/server.log")) << "python3 http.server did not start";
  const std::string url = py.url("/media.bin");

  // The answer is the whole file (200); the collector starts at the first
  // requested byte, and the cap counts only bytes from there.
  Result r = ranged(url, 100000, 100099, 100);
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, data.substr(100000, 100));
  // From byte 100000 on the file still has 200000 bytes and the cap takes 100 of them, so the flag
  // must be set.
  EXPECT_EQ(r.truncated, 1);

  // The range runs past the end, and with no cap the result is the 10 bytes that remain.
  r = ranged(url, 299990, 300500, 0);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, data.substr(299990));

  // With a first byte of 0 nothing is skipped, and the cap alone cuts the answer.
  r = ranged(url, 0, 9, 10);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, data.substr(0, 10));

  r = ranged(url, 400000, 400009, 10);  // past the end: none of the bytes
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");
}

TEST(HttpRealServers, NginxPartialAndUnsatisfiable) {
  tp_test::TempDir dir("tphttp");
  ASSERT_FALSE(dir.path.empty());
  fs::create_directories(dir.path + "/www");
  const std::string data = content(70000);
  std::ofstream(dir.path + "/www/media.bin", std::ios::binary).write(data.data(), std::streamsize(data.size()));

  tp_test::Nginx nginx;
  // The assignment of the error text to the failure message matters, because without a running
  // server nothing below means anything.
  ASSERT_TRUE(nginx.start(dir.path, tp_test::Nginx::site(dir.path + "/www"))) << nginx.error;
  const std::string url = nginx.url("/media.bin");

  Result r = ranged(url, 1000, 1999, 0);
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.status, 206);
  EXPECT_EQ(r.content_range, "bytes 1000-1999/70000");
  EXPECT_EQ(r.body, data.substr(1000, 1000));

  // The last byte of a 70000 byte file is 69999, so 69990-80000 shrinks to 10 bytes.
  r = ranged(url, 69990, 80000, 0);  // end clamped by the server
  EXPECT_EQ(r.status, 206);
  EXPECT_EQ(r.content_range, "bytes 69990-69999/70000");
  EXPECT_EQ(r.body, data.substr(69990));

  r = ranged(url, 100, 199, 50);  // the cap still applies to a partial answer
  EXPECT_EQ(r.status, 206);
  EXPECT_EQ(r.body, data.substr(100, 50));
  EXPECT_EQ(r.truncated, 1);

  // Offset 70000 is one past the last byte, the smallest start that cannot be satisfied. The call
  // still returns 0, and the status carries the refusal.
  r = ranged(url, 70000, 70010, 0);
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.status, 416);
  EXPECT_EQ(r.content_range, "bytes */70000");
  int64_t f, l, t;
  // The '*' form has no first or last byte, yet it parses and still gives the total size.
  EXPECT_EQ(quorvane_content_range(r.content_range.c_str(), &f, &l, &t), 0);
  EXPECT_EQ(t, 70000);
}

}  // namespace
