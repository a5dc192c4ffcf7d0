// Two sessions at once: the stream's reads keep their bytes while another session lists.
#include "live.h"

#include "src/tp3c_client.h"
#include "tpsmb3c.h"

#include <tpffa.h>
#include <tprch.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

using namespace tp3c_test;

// The exported calls share one session, while browser lists on a tp3c_sess of its own. prober
// competes for the exported session during the reads.
TEST(Tp3cThreads, StreamReadWhileAnotherSessionLists) {
  Smbd server;
  TP3C_START_SMBD(server, "", "");
  ASSERT_EQ(tpsmb3c_connect("127.0.0.1", server.port, "", "smbtest", "Secret123"), 0)
      << tpsmb3c_last_error();
  std::atomic<bool> done{false};
  std::atomic<int> listings{0}, list_errors{0};
  // A failed ASSERT only returns from the function it stands in, so the threads count their errors
  // in atomics and the main thread checks the totals after joining.
  std::thread browser([&] {
    tp3c_sess other;
    // Declared after other and therefore destroyed before it, while the session it points to still
    // exists.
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
    // A read may return less than was asked, so off moves by n. Zero counts as a failure, because
    // the loop only runs while bytes are still due.
    int64_t n = tpsmb3c_read_at(h, off, got.data() + off, 65536);
    ASSERT_GT(n, 0) << tpsmb3c_last_error();
    off += n;
  }
  // The threads loop until they see done, so it must be set before the joins, which would
  // otherwise wait for ever.
  done = true;
  browser.join();
  prober.join();
  EXPECT_EQ(sha256_hex(got.data(), got.size()), sha256_hex(pattern_bytes(kBig, 1).data(), kBig));
  EXPECT_GT(listings.load(), 0);
  EXPECT_EQ(list_errors.load(), 0);
  tpsmb3c_disconnect();
}

// The application's two queues: the player streams through the exports while the engine
// validates sources through the handler and pages the folder backend.
TEST(Tp3cThreads, StreamKeepsItsBytesWhileHandlerAndBackendWork) {
  Smbd server;
  TP3C_START_SMBD(server, "", "");
  // The same settings serve the exported session, the handler's validate and the backend's open,
  // so all three reach one server. The thread reads the string by reference; it is not changed
  // once the thread runs.
  std::string settings = "{\"HostName\":\"127.0.0.1\",\"Port\":\"" + std::to_string(server.port) +
                         "\",\"UserName\":\"smbtest\",\"Password\":\"Secret123\",\"Path\":\"media\"}";
  ASSERT_EQ(tpsmb3c_connect_json(settings.c_str()), 0) << tpsmb3c_last_error();
  std::atomic<bool> done{false};
  std::atomic<int> rounds{0}, errors{0};
  std::thread engine([&] {
    const tprch_handler* h = tprch_get();
    const tpffa_backend* b = tpsmb3c_tpffa_backend();
    std::vector<char> out(1 << 16);
    // Two items a page make any longer folder come back in several pages, which puts the cursor
    // loop to work.
    std::vector<tpffa_item> items(2);
    while (!done) {
      if (h->validate(nullptr, settings.c_str(), out.data(), int(out.size())) != 0) ++errors;
      if (b->open(b->ctx, settings.c_str()) != 0) {
        ++errors;
        continue;
      }
      tpffa_page page{};
      page.struct_size = TPFFA_PAGE_V1_SIZE;
      page.items = items.data();
      page.cap = items.size();
      std::string cursor;
      do {
        // The first call passes no cursor. Later ones pass the copy in cursor, which does not
        // depend on the page that the call fills again.
        page.cursor = cursor.empty() ? nullptr : cursor.c_str();
        if (b->list(b->ctx, "dir", &page) != 0) {
          ++errors;
          break;
        }
        cursor = page.more ? page.next_cursor : "";
      } while (page.more);
      // Reached after a failed listing too, since break leaves only the inner loop: each
      // successful open gets its close.
      b->close(b->ctx);
      ++rounds;
    }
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
  // At least one full round of the engine while the stream was open.
  while (rounds.load() == 0 && errors.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  done = true;
  engine.join();
  EXPECT_EQ(sha256_hex(got.data(), got.size()), sha256_hex(pattern_bytes(kBig, 1).data(), kBig));
  EXPECT_GT(rounds.load(), 0);
  EXPECT_EQ(errors.load(), 0);
  EXPECT_EQ(tpsmb3c_close(h), 0);
  tpsmb3c_disconnect();
}
