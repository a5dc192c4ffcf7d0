// A stream read on one thread while others validate, list and open and close the
// backend: every byte stays right, and each session keeps to its own lock.
#include <gtest/gtest.h>

#include <tpffa.h>
#include <tprch.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "tp_testsupport.h"
#include "tpsftpc.h"

namespace {

// Two browsing threads run against the fake server while the main thread reads one file through
// twice. Nothing is asserted on the browsing threads: they count failures in an atomic that is
// checked after the joins.
TEST(SftpThreads, StreamReadsWhileOthersBrowse) {
  std::string tree = R"({"root":[{"name":"movie","size":4194304},{"name":"d","children":[)";
  // A hundred children, f0 to f99, are more than the 64 slots of a page used below, so a listing
  // of d can fill its page.
  for (int i = 0; i < 100; ++i) tree += (i ? "," : "") + std::string("{\"name\":\"f") + std::to_string(i) + "\"}";
  tree += "]}]}";
  ASSERT_EQ(tpsftpc_use_fake(tree.c_str()), 0);
  const char* settings = R"({"HostName":"fake","UserName":"u","Password":"p"})";
  ASSERT_EQ(tpsftpc_connect_json(settings), 0);
  int h = tpsftpc_open("/movie");
  ASSERT_GE(h, 1);
  std::atomic<bool> done{false};
  std::atomic<int> browse_failures{0};
  std::vector<std::thread> others;
  others.emplace_back([&] {
    std::vector<char> out(65536);
    while (!done) {
      if (tprch_get()->validate(nullptr, settings, out.data(), int(out.size())) != 0) ++browse_failures;
      if (tprch_get()->list(nullptr, settings, "d", out.data(), int(out.size())) != 0) ++browse_failures;
    }
  });
  others.emplace_back([&] {
    const tpffa_backend* b = tpsftpc_tpffa_backend();
    std::vector<tpffa_item> items(64);
    while (!done) {
      if (b->open(nullptr, settings) != 0) ++browse_failures;
      tpffa_page page{};
      page.items = items.data();
      page.cap = items.size();
      // With 100 children and room for 64, the first page must come back full; any other count is
      // a failure.
      if (b->list(nullptr, "/d", &page) != 0 || page.count != 64) ++browse_failures;
      b->close(nullptr);
    }
  });
  std::vector<uint8_t> buf(65536);
  int64_t off = 0;
  bool right = true;
  for (int pass = 0; pass < 2; ++pass) {
    off = 0;
    for (;;) {
      int n = tpsftpc_read_at(h, off, buf.data(), 65536);
      ASSERT_GE(n, 0) << tpsftpc_last_error();
      if (n == 0) break;
      // The expected byte at position p is the low byte of 7p + (p >> 8) + 31: 31 at position 0,
      // and 1824 & 0xff = 32 at position 256. After a mismatch the comparing stops but the reading
      // goes on to the end.
      for (int i = 0; i < n && right; ++i)
        right = buf[i] == uint8_t((7 * (off + i) + ((off + i) >> 8) + 31) & 0xff);
      off += n;
    }
  }
  // Must precede the joins, since both loops run until they see it.
  done = true;
  for (auto& t : others) t.join();
  EXPECT_TRUE(right);
  // off restarts with each pass, so this is the length the second pass reached.
  EXPECT_EQ(off, 4194304);
  EXPECT_EQ(browse_failures.load(), 0);
  tpsftpc_close(h);
  tpsftpc_disconnect();
  tpsftpc_use_ssh();
}

// A server that takes the connection and never says a word: the stream session's connect
// waits for its greeting until a cancel from another thread ends the wait.
TEST(SftpThreads, CancelEndsAWaitOnASilentServer) {
  ASSERT_EQ(tpsftpc_use_ssh(), 0);
  int port = 0;
  const int ls = tp_test::silent_listener(&port);
  ASSERT_GE(ls, 0);
  auto connecting = std::async(std::launch::async, [port] {
    return tpsftpc_connect("127.0.0.1", port, "u", "p", nullptr, nullptr, 120000);
  });
  // Returns once the client's connection has arrived, so the cancel below meets a connect already
  // under way.
  const int peer = accept(ls, nullptr, nullptr);
  ASSERT_GE(peer, 0);
  tpsftpc_cancel(1);
  // The connect was given 120 seconds, so an end within 20 cannot be its own timeout.
  const bool ended = connecting.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  tpsftpc_cancel(0);
  // Both sockets close before the ASSERT can leave the test: the future of std::async blocks in
  // its destructor until the connect returns.
  close(peer);
  close(ls);
  ASSERT_TRUE(ended) << "the connect still waits";
  EXPECT_NE(connecting.get(), 0);
}

}  // namespace
