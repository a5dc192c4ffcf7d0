// Paging a cached 10,000-entry listing through the folder backend in pages of 256,
// beside the first fetch of the same folder from smbd and `smbclient ls` of it, all in
// the same run (goal: paging under 10 ms).
#include "smbd.h"
#include "tp_testsupport.h"

#include "tpsmb3c.h"

#include <tpffa.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

using clock_type = std::chrono::steady_clock;

namespace {
double ms_since(clock_type::time_point t0) {
  return std::chrono::duration<double, std::milli>(clock_type::now() - t0).count();
}
}  // namespace

int main() {
  tp3c_test::Smbd server;
  if (!server.start("", "")) {
    std::fprintf(stderr, "smbd: %s\n", server.error.c_str());
    return 1;
  }
  std::string dir = server.share_dir() + "/many";
  std::filesystem::create_directories(dir);
  // Each stream is a temporary that creates an empty file and closes it at once, so the loop never
  // holds 10,000 descriptors open.
  for (int i = 0; i < 10000; ++i) std::ofstream(dir + "/file" + std::to_string(i) + ".mkv");
  const tpffa_backend* b = tpsmb3c_tpffa_backend();
  std::string config = "{\"HostName\":\"127.0.0.1\",\"Port\":" + std::to_string(server.port) +
                       ",\"UserName\":\"smbtest\",\"Password\":\"Secret123\",\"Path\":\"media\"}";
  if (b->open(b->ctx, config.c_str()) != 0) {
    std::fprintf(stderr, "open: %s\n", tpsmb3c_last_error());
    return 1;
  }
  std::vector<tpffa_item> items(256);
  tpffa_page page{};
  page.struct_size = TPFFA_PAGE_V1_SIZE;
  page.items = items.data();
  page.cap = items.size();
  auto t0 = clock_type::now();
  // Asks for the first page with no cursor and times that call alone. Its items are not counted,
  // since each round below starts again from the beginning.
  if (b->list(b->ctx, "many", &page) != 0) return 1;
  double fetch_ms = ms_since(t0);

  const int rounds = 20;
  // Starts far above any real round (1e9 ms is over eleven days), so the first round replaces it.
  double best = 1e9;
  size_t total = 0;
  for (int r = 0; r < rounds; ++r) {
    // Reset for each round, so after the loop it holds the last round's count and not the sum of
    // all 20.
    total = 0;
    std::string cursor;
    auto t1 = clock_type::now();
    for (;;) {
      // A null cursor asks for the start of the listing. Later calls pass our copy of the previous
      // page's next_cursor, which is read only when more is set.
      page.cursor = cursor.empty() ? nullptr : cursor.c_str();
      if (b->list(b->ctx, "many", &page) != 0) return 1;
      total += page.count;
      if (!page.more) break;
      cursor = page.next_cursor;
    }
    best = std::min(best, ms_since(t1));
  }
  b->close(b->ctx);

  int code = 0;
  auto t2 = clock_type::now();
  tp_test::run_command("smbclient -p " + std::to_string(server.port) +
                           " //127.0.0.1/media -U smbtest%Secret123 -c 'ls many/*' >/dev/null 2>&1",
                       &code);
  double smbclient_ms = ms_since(t2);
  std::printf("paging %zu cached entries in pages of 256: %.3f ms (best of %d; goal < 10 ms)\n", total,
              best, rounds);
  std::printf("first fetch of the folder from smbd (ours): %.1f ms\n", fetch_ms);
  std::printf("smbclient ls of the same folder (reference, incl. process start): %.1f ms (exit %d)\n",
              smbclient_ms, code);
  // The exit status reports whether paging returned every entry. The time goals are only printed,
  // so a slow run still exits with 0.
  return total == 10000 ? 0 : 1;
}
