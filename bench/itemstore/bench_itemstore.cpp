// Save and load times of item stores of 1,000 and 100,000 keys (memory backend,
// so the figures are serialisation and parsing, not disk).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tpis.h"

namespace {

using Clock = std::chrono::steady_clock;

// Measures repeated saves and loads of a filled item store and prints the median and minimum of
// each. run shuts the store down, selects the memory backend and fills it before the first timing;
// each repetition then saves and loads the same keys. A failed save or load ends the program with
// code 1.
double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// n keys across 20 containers in both scopes, mixing the four value types.
void fill(int n) {
  char cont[32], key[64], text[64];
  for (int i = 0; i < n; ++i) {
    // Scope and container both follow the parity of i, so even containers occur only in scope 0
    // and odd ones in scope 1. The value types split likewise: texts and doubles in scope 0,
    // integers and bools in scope 1.
    int scope = i & 1;
    std::snprintf(cont, sizeof cont, "container-%02d", i % 20);
    std::snprintf(key, sizeof key, "setting.%08d.value", i);
    switch (i % 4) {
      case 0:
        std::snprintf(text, sizeof text, "text value number %d with some length", i);
        tpis_set_str(scope, cont, key, text);
        break;
      case 1: tpis_set_i64(scope, cont, key, int64_t(i) * 7919); break;
      case 2: tpis_set_f64(scope, cont, key, i / 7.0); break;
      default: tpis_set_bool(scope, cont, key, i % 3); break;
    }
  }
}

// Sorts its own copy, leaving the caller's order alone. An even count gives the upper middle
// value, the sixth smallest of 10; an empty vector is not allowed.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void run(int n, int reps) {
  tpis_shutdown();
  tpis_use_memory_backend();
  fill(n);
  std::vector<double> save, load;
  for (int r = 0; r < reps; ++r) {
    auto t0 = Clock::now();
    if (tpis_save() != 0) {
      std::fprintf(stderr, "save failed: %s\n", tpis_last_error());
      std::exit(1);
    }
    save.push_back(ms_since(t0));
    t0 = Clock::now();
    if (tpis_load() != 0) {
      std::fprintf(stderr, "load failed: %s\n", tpis_last_error());
      std::exit(1);
    }
    load.push_back(ms_since(t0));
  }
  size_t bytes = std::strlen(tpis_memory_blob(0)) + std::strlen(tpis_memory_blob(1));
  // Counted from the store after the last load, so the printed number shows what came back and not
  // just n.
  int keys = 0;
  for (int s = 0; s < 2; ++s)
    for (int c = 0; c < tpis_container_count(s); ++c) keys += tpis_key_count(s, tpis_container_at(s, c));
  std::printf("%7d keys (%zu blob bytes): save median %8.3f ms (min %8.3f), load median %8.3f ms (min %8.3f)\n",
              keys, bytes, median(save), *std::min_element(save.begin(), save.end()), median(load),
              *std::min_element(load.begin(), load.end()));
}

}  // namespace

int main() {
  run(1000, 50);
  run(100000, 10);
  tpis_shutdown();
  return 0;
}
