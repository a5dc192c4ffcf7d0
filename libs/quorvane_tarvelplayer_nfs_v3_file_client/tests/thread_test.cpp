// The stream exports and the accessor backend on two threads at once: each keeps its
// own session, so neither sees the other's mount, handles or listing.
#include <gtest/gtest.h>

#include <string.h>

#include <atomic>
#include <thread>
#include <vector>

#include "tpffa.h"
#include "tpnfsc.h"

// The main thread reads through the stream exports, mounted on /a, while the second thread lists
// /b through the backend table. The worker counts failures in an atomic, which is read only after
// join.
TEST(NfsThreads, StreamReadsWhileBackendLists) {
  ASSERT_EQ(tpnfsc_use_fake(R"({"exports":[
    {"path":"/a","root":[{"name":"f","size":400000}]},
    {"path":"/b","root":[{"name":"d","children":[],"generate":300}]}]})"),
            0);
  ASSERT_EQ(tpnfsc_connect_json(R"({"HostName":"fake","Path":"/a","UseSecuePort":false})"), 0) << tpnfsc_last_error();
  int h = tpnfsc_open("f");
  ASSERT_GT(h, 0);
  const tpffa_backend* b = tpnfsc_tpffa_backend();
  ASSERT_EQ(b->open(b->ctx, R"({"HostName":"fake","UseSecuePort":false})"), 0);

  std::atomic<int> bad{0};
  std::thread lister([&] {
    std::vector<tpffa_item> items(64);
    for (int round = 0; round < 5; ++round) {
      tpffa_page page{};
      page.struct_size = TPFFA_PAGE_V1_SIZE;
      page.items = items.data();
      page.cap = items.size();
      size_t total = 0;
      std::string cursor;
      // Each page holds at most 64 items, so 300 entries take at least five calls (4 * 64 = 256,
      // then 44). The cursor is copied into a string of its own because the next call fills the
      // same page again.
      do {
        memset(items.data(), 0, items.size() * sizeof(tpffa_item));
        page.cursor = cursor.empty() ? nullptr : cursor.c_str();
        if (b->list(b->ctx, "/b//d", &page) != 0) {
          ++bad;
          return;
        }
        total += page.count;
        cursor = page.more ? page.next_cursor : "";
      } while (page.more);
      if (total != 300) ++bad;
    }
  });
  std::vector<uint8_t> chunk(65536);
  for (int round = 0; round < 5; ++round)
    for (int64_t off = 0; off < 400000;) {
      int32_t n = tpnfsc_read_at(uint32_t(h), off, chunk.data(), 65536);
      ASSERT_GT(n, 0) << tpnfsc_last_error();
      for (int32_t i = 0; i < n; i += 4099) {
        uint64_t p = uint64_t(off + i);
        // The expected byte depends only on the file offset, so data from another offset shows up:
        // offset 0 gives 31062 % 256 = 86, offset 4099 gives 59771 % 256 = 123.
        if (chunk[size_t(i)] != uint8_t((7 * p + p / 256 + 31 * 1002) % 256)) ++bad;
      }
      off += n;
    }
  lister.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_STREQ(tpnfsc_mounted(), "/a");
  b->close(b->ctx);
  tpnfsc_disconnect();
}
