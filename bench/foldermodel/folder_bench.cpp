// Load, natural sort and result document of a 200,000-entry listing: the whole path a
// huge folder takes between the host's listing and the shown list (goal: well under 1 s).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "tpplfm.h"

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// Takes a copy, so sorting leaves the caller's samples in their order, and needs at least one
// value. With the seven repetitions in main it returns the fourth smallest, at index 3.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Names as real folders hold them: series episodes, numbered clips, albums, with
// subtitles, pictures, system files and sub-folders mixed in, in shuffled order.
std::string make_listing(size_t n) {
  static const char* const kinds[] = {".mkv", ".mp4", ".flac", ".srt", ".jpg", ".cue", ".iso", ".nfo", ".m2ts"};
  // The fixed seed gives the same listing on each run, so timings from different runs compare like
  // with like.
  std::mt19937 rng(42);
  std::vector<std::string> items;
  items.reserve(n);
  char buf[256];
  for (size_t i = 0; i < n; ++i) {
    unsigned r = rng();
    // About one entry in 50 is a folder, and i % 40 makes the same 40 season names recur, so the
    // sort also meets equal names.
    if (r % 50 == 0) {
      std::snprintf(buf, sizeof buf, "{\"name\":\"Season %zu\",\"folder\":true}", i % 40);
    } else if (r % 97 == 0) {
      std::snprintf(buf, sizeof buf, "{\"name\":\"._Episode %zu.mkv\",\"size\":4096}", i);
    } else {
      // Bits from 8 up choose the name style, bits from 12 up the extension. Entry 65 in style 0
      // becomes S05E002, as 65 % 30 is 5 and 65 / 30 is 2. Style 1 scatters its numbers (entry 200
      // gives IMG_583797), and style 2 carries JSON escapes that the loader has to decode.
      int style = static_cast<int>(r >> 8) % 3;
      const char* ext = kinds[(r >> 12) % 9];
      char name[160];
      if (style == 0)
        std::snprintf(name, sizeof name, "Show Name S%02zuE%03zu 1080p%s", i % 30, i / 30 % 1000, ext);
      else if (style == 1)
        std::snprintf(name, sizeof name, "IMG_%zu%s", (i * 7919) % 1000003, ext);
      else
        std::snprintf(name, sizeof name, "%02zu - Track \\u00e9t\\u00e9 %zu%s", i % 99, i, ext);
      // The times fall within 100,000 seconds of one base, about 28 hours.
      std::snprintf(buf, sizeof buf, "{\"name\":\"%s\",\"size\":%u,\"mtime_ms\":%llu}", name, r % 4000000000u,
                    1600000000000ull + (r % 100000000));
    }
    items.emplace_back(buf);
  }
  std::string s = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) s += ',';
    s += items[i];
  }
  s += ']';
  return s;
}

}  // namespace

int main() {
  const size_t n = TPPLFM_MAX_ITEMS;
  std::string listing = make_listing(n);
  tpplfm_set_backend_id("local");
  tpplfm_set_folder_path("/media/library/Shows");
  tpplfm_set_hidden_rules(nullptr, 0);

  std::vector<double> load, sort, doc, size_sort, total;
  size_t doc_bytes = 0;
  int32_t shown = 0;
  for (int rep = 0; rep < 7; ++rep) {
    auto t0 = Clock::now();
    if (tpplfm_load_listing(listing.c_str()) != 0) {
      std::fprintf(stderr, "load failed: %s\n", tpplfm_last_error());
      return 1;
    }
    shown = tpplfm_count();  // builds the presented list
    load.push_back(ms_since(t0));
    auto t1 = Clock::now();
    if (tpplfm_sort(0, 0) != 0) return 1;
    sort.push_back(ms_since(t1));
    auto t2 = Clock::now();
    const char* json = tpplfm_result_json();
    // Taking the length is inside the timed span, so the document figure includes one walk over
    // the text.
    doc_bytes = std::strlen(json);
    if (!doc_bytes) return 1;
    doc.push_back(ms_since(t2));
    // The total is taken before the size sort, which therefore counts only in its own figure.
    total.push_back(ms_since(t0));
    auto t3 = Clock::now();
    if (tpplfm_sort(2, 1) != 0) return 1;
    size_sort.push_back(ms_since(t3));
  }
  std::printf("%zu entries (%zu listing bytes), %d presented, result %zu bytes\n", n, listing.size(), shown,
              doc_bytes);
  std::printf("load + presented list  median %8.2f ms\n", median(load));
  std::printf("natural sort           median %8.2f ms\n", median(sort));
  std::printf("result document        median %8.2f ms\n", median(doc));
  std::printf("load + sort + document median %8.2f ms (min %.2f)\n", median(total),
              *std::min_element(total.begin(), total.end()));
  std::printf("size sort, descending  median %8.2f ms\n", median(size_sort));
  return 0;
}
