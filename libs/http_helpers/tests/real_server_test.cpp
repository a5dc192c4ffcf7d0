// quorvane_http_range against real servers on 127.0.0.1: python3's
// http.server ignores Range (200), nginx honours it (206, 416).
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <cstring>
#include <string>
#include <vector>

#include "curl_transport.h"
#include "quorvane_http_helpers.h"
#include "tp_testsupport.h"

namespace {

namespace fs = std::filesystem;

std::string content(size_t n) {
  std::string s(n, '\0');
  uint32_t x = 12345;
  for (auto& c : s) {
    x = x * 1103515245u + 12345u;
    c = char(x >> 16);
  }
  return s;
}

using tp_test::can_connect;
using tp_test::Child;
using tp_test::free_port;

std::string body(const quorvane_collect& c) {
  return c.body.data ? std::string(reinterpret_cast<char*>(c.body.data), c.body.len) : std::string();
}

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
  if (err) ADD_FAILURE() << err;
  std::free(err);
  r.status = status;
  r.body = body(c);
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
  std::ofstream(dir.path + "/www/media.bin", std::ios::binary).write(data.data(), std::streamsize(data.size()));

  Child py;
  ASSERT_TRUE(py.start({"python3", "-u", "-m", "http.server", "0", "--bind", "127.0.0.1", "--directory",
                        dir.path + "/www"},
                       dir.path + "/server.log"));
  // It announces the port it bound: "Serving HTTP on 127.0.0.1 port N ...".
  char line[512];
  ASSERT_NE(fgets(line, sizeof line, py.out), nullptr) << "python3 http.server did not start";
  const char* p = strstr(line, " port ");
  ASSERT_NE(p, nullptr) << line;
  int port = std::atoi(p + 6);
  ASSERT_GT(port, 0);
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/media.bin";

  // The answer is the whole file (200); the collector starts at the first
  // requested byte, and the cap counts only bytes from there.
  Result r = ranged(url, 100000, 100099, 100);
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, data.substr(100000, 100));
  EXPECT_EQ(r.truncated, 1);

  r = ranged(url, 299990, 300500, 0);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, data.substr(299990));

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
  fs::create_directories(dir.path + "/tmp");
  const std::string data = content(70000);
  std::ofstream(dir.path + "/www/media.bin", std::ios::binary).write(data.data(), std::streamsize(data.size()));
  std::ofstream(dir.path + "/www/marker") << dir.path;

  // nginx cannot bind port 0 and report it: take a free port, retry on a clash.
  std::unique_ptr<Child> nginx;
  int port = -1;
  for (int attempt = 0; attempt < 20 && port < 0; ++attempt) {
    int candidate = free_port();
    ASSERT_GT(candidate, 0);
    const std::string d = dir.path;
    std::ofstream conf(d + "/nginx.conf");
    conf << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
         << "pid " << d << "/nginx.pid;\nerror_log " << d << "/error.log;\n"
         << "events { worker_connections 64; }\n"
         << "http {\n  access_log off;\n"
         << "  client_body_temp_path " << d << "/tmp/body;\n  proxy_temp_path " << d << "/tmp/proxy;\n"
         << "  fastcgi_temp_path " << d << "/tmp/fcgi;\n  uwsgi_temp_path " << d << "/tmp/uwsgi;\n"
         << "  scgi_temp_path " << d << "/tmp/scgi;\n"
         << "  server {\n    listen 127.0.0.1:" << candidate << ";\n    root " << d << "/www;\n  }\n}\n";
    conf.close();
    auto child = std::make_unique<Child>();
    ASSERT_TRUE(child->start({"nginx", "-p", d, "-e", d + "/error.log", "-c", d + "/nginx.conf"}, d + "/server.log"));
    // Ready once it serves this folder (and not some other server that took
    // the port first), or gone when it could not bind.
    for (;;) {
      if (can_connect(candidate)) {
        std::string marker = "http://127.0.0.1:" + std::to_string(candidate) + "/marker";
        if (ranged(marker, 0, 1000, 0).body == d) {
          port = candidate;
          nginx = std::move(child);
        }
        break;
      }
      int st;
      if (waitpid(child->pid, &st, WNOHANG) == child->pid) {
        child->pid = -1;
        break;
      }
      usleep(10000);
    }
  }
  ASSERT_GT(port, 0) << "nginx did not start";
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/media.bin";

  Result r = ranged(url, 1000, 1999, 0);
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.status, 206);
  EXPECT_EQ(r.content_range, "bytes 1000-1999/70000");
  EXPECT_EQ(r.body, data.substr(1000, 1000));

  r = ranged(url, 69990, 80000, 0);  // end clamped by the server
  EXPECT_EQ(r.status, 206);
  EXPECT_EQ(r.content_range, "bytes 69990-69999/70000");
  EXPECT_EQ(r.body, data.substr(69990));

  r = ranged(url, 100, 199, 50);  // the cap still applies to a partial answer
  EXPECT_EQ(r.status, 206);
  EXPECT_EQ(r.body, data.substr(100, 50));
  EXPECT_EQ(r.truncated, 1);

  r = ranged(url, 70000, 70010, 0);
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.status, 416);
  EXPECT_EQ(r.content_range, "bytes */70000");
  int64_t f, l, t;
  EXPECT_EQ(quorvane_content_range(r.content_range.c_str(), &f, &l, &t), 0);
  EXPECT_EQ(t, 70000);
}

}  // namespace
