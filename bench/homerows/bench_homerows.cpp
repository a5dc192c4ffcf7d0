// Rows for a library of 200,000 items: time of the load and of a rebuild, and
// the peak resident memory (which should grow linearly with the input).
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tphrm.h"

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

long peak_kib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

// Movies, then series of 20 episodes; every tenth item has watch progress and
// every twentieth a library entry.
std::string inputs(int n) {
  std::string items, watch, library, list;
  items.reserve(size_t(n) * 260);
  char buf[512];
  for (int i = 0; i < n; ++i) {
    bool episode = i % 2 == 1;
    int series = i / 40;
    if (episode)
      std::snprintf(buf, sizeof buf,
                    R"({"id":"item-%d","title":"Episode %d","kind":"episode","imdb_id":"tt%07d","season":%d,"episode":%d,)"
                    R"("added_ms":%d,"duration_s":2400,"sources":[{"key":"k%d","url":"http://h/%d","width":1920,"height":1080},)"
                    R"({"key":"l%d","uri":"file:///%d","width":1280,"height":720}]})",
                    i, i, 1000000 + series, (i / 2) % 20 / 10 + 1, (i / 2) % 10 + 1, 1700000000 + i, i, i, i, i);
    else
      std::snprintf(buf, sizeof buf,
                    R"({"id":"item-%d","title":"Movie %d","kind":"movie","imdb_id":"tt%07d","year":%d,"added":%d,)"
                    R"("runtime_min":110,"genres":["Drama","Action"],"sources":[{"key":"k%d","url":"http://h/%d","width":3840,"height":2160,"hdr":true}]})",
                    i, i, 5000000 + i, 1950 + i % 75, 1700000000 + i, i, i);
    if (i) items += ',';
    items += buf;
    if (i % 10 == 0) {
      std::snprintf(buf, sizeof buf, R"({"item_id":"item-%d","position_s":%d,"updated_ms":%d,"source":"%s"})", i,
                    60 + i % 3000, 1700000000 + i, i % 20 ? "server" : "local_store");
      if (!watch.empty()) watch += ',';
      watch += buf;
    }
    if (i % 20 == 0) {
      std::snprintf(buf, sizeof buf, R"({"id":"lib-%d","title":"Folder %d","kind":"%s","path":"/media/%d","added":%d})", i,
                    i, i % 40 ? "folder" : "file", i, i);
      if (!library.empty()) library += ',';
      library += buf;
    }
  }
  for (int l = 0; l < 20; ++l) {
    std::string ids;
    for (int k = 0; k < 300; ++k) {
      if (k) ids += ',';
      ids.append("tt").append(std::to_string(5000000 + 2 * (l * 300 + k)));
    }
    if (l) list += ',';
    list.append(R"({"Id":"List)").append(std::to_string(l)).append(R"(","Value":")").append(ids).append("\"}");
  }
  return R"({"server_home":{"List":[)" + list + R"(]},"items":[)" + items + R"(],"watch":[)" + watch +
         R"(],"library":[)" + library + "]}";
}

}  // namespace

int main(int argc, char** argv) {
  int n = argc > 1 ? std::atoi(argv[1]) : 200000;
  long before = peak_kib();
  std::string in = inputs(n);
  std::printf("items %d, inputs %.1f MiB\n", n, in.size() / 1048576.0);
  auto t0 = Clock::now();
  if (tphrm_load_inputs(in.c_str()) != 0) {
    std::fprintf(stderr, "load failed: %s\n", tphrm_last_error());
    return 1;
  }
  double load_ms = ms_since(t0);
  t0 = Clock::now();
  tphrm_set_store(R"({"favourites":[{"token":"item-2","display_name":"Fav"}]})");
  double rebuild_ms = ms_since(t0);
  std::printf("load (parse, read, rows, result): %.0f ms\n", load_ms);
  std::printf("rebuild after one setter: %.0f ms\n", rebuild_ms);
  std::printf("rows %d, result %.1f MiB\n", tphrm_row_count(), std::string(tphrm_result_json()).size() / 1048576.0);
  std::printf("peak RSS %.0f MiB (before building the input %.0f MiB)\n", peak_kib() / 1024.0, before / 1024.0);
  tphrm_shutdown();
  return 0;
}
