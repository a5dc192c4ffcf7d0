// Handler calls from several threads at once: each call owns its client, the
// last outcome is shared under its lock, and the bind table under its own.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "quorvane_http_helpers.h"
#include "tprch.h"
#include "tpwd.h"
#include "tpwd_internal.h"

namespace {

// Runs the client from many threads to check that its shared state holds up. The first test goes
// through the handler table with settings passed per call, the second through the process-wide
// client set up once beforehand. Both script the fake server before any thread starts, count
// mismatches in an atomic, and judge that count only after the joins.
TEST(WebdavThreads, ConcurrentHandlerCallsAndBinding) {
  tpwd_fake_reset();
  const char* body =
      "<D:multistatus xmlns:D=\"DAV:\"><D:response><D:href>/d/a.mkv</D:href><D:propstat><D:prop><D:resourcetype/>"
      "<D:getcontentlength>3</D:getcontentlength></D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat>"
      "</D:response></D:multistatus>";
  ASSERT_EQ(tpwd_fake_set("PROPFIND", "http://host/d/", 207, "", body), 0);
  ASSERT_EQ(tpwd_fake_set("PROPFIND", "http://host/d/a.mkv", 207, "", body), 0);
  const quorvane_io* io = tpwd_io_fake();  // the wrapper is re-pointed per call: take it once
  const char* settings = R"({"FullUrl":"http://host/d","UserName":"u","Password":"p"})";
  const tprch_handler* h = tprch_get();
  std::atomic<int> bad{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; t++)
    ts.emplace_back([&, t] {
      quorvane_io mine{};
      for (int i = 0; i < 50; i++) {
        char out[4096];
        // Odd threads list and even ones resolve a stream, so both handler entry points run
        // against each other and send one PROPFIND apiece.
        if (t % 2) {
          if (h->list(io, settings, "/", out, sizeof out) != 0 || !strstr(out, "\"a.mkv\"")) bad++;
        } else {
          if (h->stream_url(io, settings, R"({"path":"/a.mkv"})", out, sizeof out) != 0 || !strstr(out, "\"size\":3"))
            bad++;
        }
        // Settings without FullUrl must fail with -8 before a request goes out; the exact total of
        // 400 calls below depends on that.
        if (h->list(io, "{}", "/", out, sizeof out) != -8) bad++;
        if (tpwd_bind_http(&mine, quorvane_http_fake()) != 0 || tpwd_bind_http(&mine, nullptr) != 0) bad++;
        char err[512];
        int64_t http;
        // The outcome read here may come from another thread's call, so its content is not
        // checked.
        tpwd_h_last(err, sizeof err, &http);
      }
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(tpwd_fake_calls(nullptr, nullptr), 8 * 50);
}

TEST(WebdavThreads, ProcessWideClientSerialisesOperationsAndAccessors) {
  tpwd_fake_reset();
  const char* body =
      "<D:multistatus xmlns:D=\"DAV:\"><D:response><D:href>/d/a.mkv</D:href><D:propstat><D:prop><D:resourcetype/>"
      "<D:getcontentlength>10</D:getcontentlength></D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat>"
      "</D:response></D:multistatus>";
  ASSERT_EQ(tpwd_fake_set("PROPFIND", "http://host/d/", 207, "", body), 0);
  ASSERT_EQ(tpwd_fake_file("http://host/d/a.mkv", "0123456789", 10, 1), 0);
  // The transport and server are shared by the process, so both are set before the first thread
  // starts.
  ASSERT_EQ(tpwd_use_fake(), 0);
  ASSERT_EQ(tpwd_set_server("http://host/d"), 0);
  std::atomic<int> bad{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < 6; t++)
    ts.emplace_back([&, t] {
      char out[4096];
      for (int i = 0; i < 40; i++) {
        // Returned texts live until the next call of the same kind, so only
        // the one thread that lists reads them.
        if (t == 0) {
          if (tpwd_list("/", 1) != 0) bad++;
          if (tpwd_item_count() != 1 || std::string(tpwd_item_path(0)) != "/a.mkv") bad++;
        } else if (t == 1) {
          if (tpwd_download_range("/a.mkv", 2, 4) != 0) bad++;
          int64_t n = 0;
          // The pointer is dropped unread, as another call could replace the bytes behind it.
          tpwd_data(&n);
        } else {
          if (tpwd_tprch_list(R"({"FullUrl":"http://host/d"})", "", out, sizeof out) != 0) bad++;
          tpwd_last_error();
          tpwd_warning_count();
        }
      }
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
