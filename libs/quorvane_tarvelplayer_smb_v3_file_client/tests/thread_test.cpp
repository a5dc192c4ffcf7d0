// Two sessions at once: the stream's reads keep their bytes while another session lists.
#include "live.h"

#include "src/tp3c_client.h"
#include "tpsmb3c.h"

#include <atomic>
#include <thread>

using namespace tp3c_test;

TEST(Tp3cThreads, StreamReadWhileAnotherSessionLists) {
  Smbd server;
  TP3C_START_SMBD(server, "", "");
  ASSERT_EQ(tpsmb3c_connect("127.0.0.1", server.port, "", "smbtest", "Secret123"), 0)
      << tpsmb3c_last_error();
  std::atomic<bool> done{false};
  std::atomic<int> listings{0}, list_errors{0};
  std::thread browser([&] {
    tp3c_sess other;
    tp3c_sess_lock lock(&other);
    if (tp3c_connect(&other, "127.0.0.1", server.port, "", "smbtest", "Secret123") != 0) {
      ++list_errors;
      return;
    }
    while (!done) {
      if (tp3c_list(&other, "media", "dir") != 2) ++list_errors;
      ++listings;
    }
  });
  // A second thread on the stream's session too: its calls are serialised by the lock.
  std::thread prober([&] {
    while (!done) tpsmb3c_session_json();
  });
  int h = tpsmb3c_open("media", "big.bin");
  ASSERT_GT(h, 0) << tpsmb3c_last_error();
  std::string got(kBig, '\0');
  int64_t off = 0;
  while (off < int64_t(kBig)) {
    int64_t n = tpsmb3c_read_at(h, off, got.data() + off, 65536);
    ASSERT_GT(n, 0) << tpsmb3c_last_error();
    off += n;
  }
  done = true;
  browser.join();
  prober.join();
  EXPECT_EQ(sha256_hex(got.data(), got.size()), sha256_hex(pattern_bytes(kBig, 1).data(), kBig));
  EXPECT_GT(listings.load(), 0);
  EXPECT_EQ(list_errors.load(), 0);
  tpsmb3c_disconnect();
}
