// Parse and write speed on a 16 MiB folder-listing document, beside RapidJSON on the
// same input. Run a Release build: build-bench/bench/json/json_bench
#include <benchmark/benchmark.h>

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "tpjson.h"

namespace {

// Compares tpjson with RapidJSON at parsing and writing one generated folder listing. listing()
// builds the text once from the rnd() sequence, and the benchmarks all read that same string. The
// parse benchmarks time building a document from it; the write benchmarks parse it once beforehand
// and time only the output.
uint64_t rng_state = 42;
// Adds a fixed step to the state and mixes the result by shifts and multiplications; the constant
// seed gives the same sequence in each run.
uint64_t rnd() {
  uint64_t z = (rng_state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

std::string word() {
  // Several words hold multi-byte UTF-8, so the strings are not plain ASCII.
  static const char* const words[] = {"Holiday", "Concert", "Season", "Episode", "Trailer", "Family", "Beach",
                                      "Mountain", "Live", "Remaster", "Director's Cut", "Été", "日本", "Ölbild"};
  return words[rnd() % std::size(words)];
}

// An array of entries as a file service would list them.
const std::string& listing() {
  // The static is initialised on the first call, which each benchmark makes before its timed loop,
  // so generation is not measured.
  static const std::string text = [] {
    tpjson::Writer w;
    w.begin_array();
    std::string name;
    // The size is tested before each entry, so the text passes 16 MiB by less than one entry plus
    // the closing bracket.
    for (uint64_t i = 0; w.str().size() < (16u << 20); ++i) {
      name = word() + " " + word() + " (" + std::to_string(1990 + rnd() % 36) + ")";
      bool dir = rnd() % 8 == 0;
      if (!dir) name += rnd() % 2 ? ".mkv" : ".mp4";
      char date[32];
      // Days stop at 28 so that each month is valid. The order in which the rnd() arguments are
      // evaluated is left to the compiler, so another compiler may produce a different text.
      std::snprintf(date, sizeof date, "20%02u-%02u-%02uT%02u:%02u:%02uZ", unsigned(rnd() % 27), unsigned(1 + rnd() % 12),
                    unsigned(1 + rnd() % 28), unsigned(rnd() % 24), unsigned(rnd() % 60), unsigned(rnd() % 60));
      w.begin_object()
          .member("name", name)
          .member("path", "/media/library/" + std::to_string(i % 97) + "/" + name)
          .member("size", uint64_t(dir ? 0 : rnd() % 40000000000ull))
          .member("modified", date)
          .member("mtime", double(1600000000 + rnd() % 200000000) + double(rnd() % 1000) / 1000)
          .member("is_dir", dir)
          .member("hidden", rnd() % 20 == 0)
          .member("readonly", false);
      if (!dir) w.member("duration", double(rnd() % 1000000) / 100).member("mime", "video/x-matroska");
      // The shift drops the top bit, so the id fits int64_t and is never negative.
      w.key("id").int64(int64_t(rnd() >> 1)).end_object();
    }
    w.end_array();
    return w.take();
  }();
  return text;
}

void set_rate(benchmark::State& state, size_t bytes) {
  state.SetBytesProcessed(int64_t(state.iterations() * bytes));
  // MB here means 1e6 bytes; kIsRate divides the total by the elapsed time.
  state.counters["MB/s"] = benchmark::Counter(double(state.iterations()) * double(bytes) / 1e6,
                                              benchmark::Counter::kIsRate);
}

void BM_Parse_tpjson(benchmark::State& state) {
  const std::string& text = listing();
  for (auto _ : state) {
    // Created inside the loop, so each iteration also pays for freeing the document.
    tpjson::Document d;
    if (!d.parse(text.data(), text.size())) state.SkipWithError(d.error_msg());
    benchmark::DoNotOptimize(d.root().size());
  }
  set_rate(state, text.size());
}

template <unsigned Flags>
void BM_Parse_RapidJSON(benchmark::State& state) {
  const std::string& text = listing();
  for (auto _ : state) {
    rapidjson::Document d;
    d.Parse<Flags>(text.data(), text.size());
    if (d.HasParseError()) state.SkipWithError("rapidjson parse error");
    benchmark::DoNotOptimize(d.Size());
  }
  set_rate(state, text.size());
}

void BM_Write_tpjson(benchmark::State& state) {
  const std::string& text = listing();
  tpjson::Document d;
  // Parsed outside the loop, so only writing is timed.
  d.parse(text.data(), text.size());
  size_t out = 0;
  for (auto _ : state) {
    tpjson::Writer w;
    w.value(d.root());
    out = w.str().size();
    benchmark::DoNotOptimize(out);
  }
  // The rate counts bytes written, which may differ from the size of the input.
  set_rate(state, out);
}

void BM_Write_RapidJSON(benchmark::State& state) {
  const std::string& text = listing();
  rapidjson::Document d;
  // Full precision reads the doubles exactly, so the writer gets the values the text stands for.
  d.Parse<rapidjson::kParseFullPrecisionFlag>(text.data(), text.size());
  size_t out = 0;
  for (auto _ : state) {
    rapidjson::StringBuffer buf;
    rapidjson::Writer<rapidjson::StringBuffer> w(buf);
    d.Accept(w);
    out = buf.GetSize();
    benchmark::DoNotOptimize(out);
  }
  set_rate(state, out);
}

BENCHMARK(BM_Parse_tpjson)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Parse_RapidJSON<rapidjson::kParseDefaultFlags>)->Name("BM_Parse_RapidJSON")->Unit(benchmark::kMillisecond);
// The default flags give up some last-digit accuracy of doubles and skip encoding checks for
// speed; this variant turns both on and shows their cost.
BENCHMARK(BM_Parse_RapidJSON<rapidjson::kParseFullPrecisionFlag | rapidjson::kParseValidateEncodingFlag>)
    ->Name("BM_Parse_RapidJSON_exact_validating")
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Write_tpjson)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Write_RapidJSON)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
