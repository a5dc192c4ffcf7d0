// Rows for a library of 200,000 items: time of the load and of a rebuild, peak
// resident memory, and a digest of every document. The program built from the
// earlier model (its sources taken from git history, see CMakeLists.txt) runs first
// in its own process, from the same inputs; its figures are printed beside ours and
// the digests must match.
#include <sys/resource.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tphrm.h"

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// Processor time of this process: steadier than the wall clock on a busy machine.
double cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

// The high-water mark over the life of the process, in KiB as Linux reports it. It never falls, so
// one reading at the end covers building the inputs, the load and the rebuild.
long peak_kib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

// Folds one string into h byte by byte. The extra multiplication at the end marks where a string
// stops, so "ab" then "c" hashes unlike "a" then "bc". The cast keeps bytes above 127 from being
// sign-extended.
uint64_t fnv(uint64_t h, const char* s) {
  for (; *s; ++s) h = (h ^ uint8_t(*s)) * 1099511628211ull;
  return h * 1099511628211ull;
}

// Every document and row text the model hands out.
uint64_t digest() {
  uint64_t h = 1469598103934665603ull;
  for (const char* d : {tphrm_result_json(), tphrm_stats_json(), tphrm_server_flags_json(), tphrm_watchlist_json(),
                        tphrm_browse_history_json()})
    h = fnv(h, d);
  for (int r = 0; r < tphrm_row_count(); ++r) h = fnv(h, tphrm_row_json(r));
  // One item in 97 is sampled: 200,000 items take 2,062 calls.
  for (int i = 0; i < tphrm_item_count(); i += 97) h = fnv(h, tphrm_item_json(i));
  return h;
}

// Movies, then series of 20 episodes; every tenth item has watch progress and
// every twentieth a library entry.
std::string inputs(int n) {
  std::string items, watch, library, list;
  items.reserve(size_t(n) * 300 + 65536);
  char buf[512];
  for (int i = 0; i < n; ++i) {
    // Odd numbers are episodes, even ones movies. Each block of 40 numbers holds the 20 episodes
    // of one series: item 27 has i / 2 = 13, which makes it season 2, episode 4 of tt1000000.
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
    // Multiples of ten are even, so watch progress falls on movies. Item 10 is marked server and
    // item 20 local_store.
    if (i % 10 == 0) {
      std::snprintf(buf, sizeof buf, R"({"item_id":"item-%d","position_s":%d,"updated_ms":%d,"source":"%s"})", i,
                    60 + i % 3000, 1700000000 + i, i % 20 ? "server" : "local_store");
      if (!watch.empty()) watch += ',';
      watch += buf;
    }
    // Files and folders alternate: item 20 gives a folder entry, item 40 a file.
    if (i % 20 == 0) {
      std::snprintf(buf, sizeof buf, R"({"id":"lib-%d","title":"Folder %d","kind":"%s","path":"/media/%d","added":%d})", i,
                    i, i % 40 ? "folder" : "file", i, i);
      if (!library.empty()) library += ',';
      library += buf;
    }
  }
  // Twenty lists of 300 ids. The factor 2 keeps to even numbers, which are movies, so the ids
  // match loaded items once n reaches 11,999. List 1 starts with tt5000600, the movie item-600.
  for (int l = 0; l < 20; ++l) {
    std::string ids;
    for (int k = 0; k < 300; ++k) {
      if (k) ids += ',';
      ids.append("tt").append(std::to_string(5000000 + 2 * (l * 300 + k)));
    }
    if (l) list += ',';
    list.append(R"({"Id":"List)").append(std::to_string(l)).append(R"(","Value":")").append(ids).append("\"}");
  }
  // The watch and library texts grew beside the items in one pass; here they are joined around
  // them into a single inputs object.
  std::string head = R"({"server_home":{"List":[)" + list + R"(]},"items":[)";
  items.insert(0, head);
  items.append(R"(],"watch":[)").append(watch).append(R"(],"library":[)").append(library).append("]}");
  return items;
}

struct Figures {
  double load_ms = 0, load_cpu_ms = 0, rebuild_ms = 0, peak_mib = 0, input_mib = 0;
  unsigned long long digest_load = 0, digest_rebuild = 0;
};

// Builds the input before the clock starts and takes both digests outside the timed spans. The
// first digest has to come before the setter, which changes the model. The input text stays alive
// to the end, so it is part of the peak.
int measure(int n, Figures* f) {
  std::string in = inputs(n);
  f->input_mib = in.size() / 1048576.0;
  auto t0 = Clock::now();
  double c0 = cpu_ms();
  if (tphrm_load_inputs(in.c_str()) != 0) {
    std::fprintf(stderr, "load failed: %s\n", tphrm_last_error());
    return 1;
  }
  f->load_ms = ms_since(t0);
  f->load_cpu_ms = cpu_ms() - c0;
  f->digest_load = digest();
  t0 = Clock::now();
  tphrm_set_store(R"({"favourites":[{"token":"item-2","display_name":"Fav"}]})");
  f->rebuild_ms = ms_since(t0);
  f->digest_rebuild = digest();
  f->peak_mib = peak_kib() / 1024.0;
  tphrm_shutdown();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int n = argc > 1 ? std::atoi(argv[1]) : 200000;
  Figures ours;
  bool raw = argc > 2 && std::strcmp(argv[2], "--raw") == 0;
#ifdef TPHRM_BENCH_REFERENCE
  Figures ref;
  if (raw) return 2;  // only the reference program answers --raw
  std::string cmd = std::string(TPHRM_BENCH_REFERENCE) + " " + std::to_string(n) + " --raw";
  FILE* p = popen(cmd.c_str(), "r");
  // The seven figures must stand in the order in which the --raw branch below prints them. A line
  // that is short or does not parse gives a smaller count and ends the run.
  if (!p || std::fscanf(p, "%lf %lf %lf %lf %lf %llu %llu", &ref.load_ms, &ref.load_cpu_ms, &ref.rebuild_ms,
                        &ref.peak_mib, &ref.input_mib, &ref.digest_load, &ref.digest_rebuild) != 7) {
    std::fprintf(stderr, "the reference program did not run\n");
    return 1;
  }
  pclose(p);
#endif
  // The reference process has ended by now, so the two do not compete for processor or memory
  // while ours is measured.
  if (measure(n, &ours) != 0) return 1;
  if (raw) {
    std::printf("%f %f %f %f %f %llu %llu\n", ours.load_ms, ours.load_cpu_ms, ours.rebuild_ms, ours.peak_mib,
                ours.input_mib, ours.digest_load, ours.digest_rebuild);
    return 0;
  }
  std::printf("items %d, inputs %.1f MiB\n", n, ours.input_mib);
#ifdef TPHRM_BENCH_REFERENCE
  std::printf("%-40s %12s %12s\n", "", "reference", "ours");
  std::printf("%-40s %9.0f ms %9.0f ms\n", "load (parse, read, rows, documents)", ref.load_ms, ours.load_ms);
  std::printf("%-40s %9.0f ms %9.0f ms\n", "  its processor time", ref.load_cpu_ms, ours.load_cpu_ms);
  std::printf("%-40s %9.0f ms %9.0f ms\n", "rebuild after one setter", ref.rebuild_ms, ours.rebuild_ms);
  std::printf("%-40s %8.0f MiB %8.0f MiB\n", "peak RSS (input included)", ref.peak_mib, ours.peak_mib);
  // Relates the peak to the input size: 300 MiB for an input of 60 MiB prints as 5.0x.
  std::printf("%-40s %11.1fx %11.1fx\n", "peak RSS / input", ref.peak_mib / ref.input_mib,
              ours.peak_mib / ours.input_mib);
  bool same = ref.digest_load == ours.digest_load && ref.digest_rebuild == ours.digest_rebuild;
  std::printf("documents: %s (%016llx, %016llx)\n", same ? "identical" : "DIFFERENT", ours.digest_load,
              ours.digest_rebuild);
  // The exit status follows the digests alone; a slower or larger result still returns 0.
  return same ? 0 : 1;
#else
  std::printf("load %.0f ms, rebuild %.0f ms, peak RSS %.0f MiB\n", ours.load_ms, ours.rebuild_ms, ours.peak_mib);
  return 0;
#endif
}
