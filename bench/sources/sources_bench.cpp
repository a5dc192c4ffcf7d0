// 100,000 listed entries into browse items (folders first, the folder model
// filtering the files) beside a plain sort of the same names; and the shell
// side of a home screen of 200,000 items (the inputs document, resume keys and lookup) beside the
// model's own load of it.
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "engine_call.h"
#include "home_engine.h"
#include "source_manager.h"
#include "tp_testsupport.h"
#include "tphrm.h"
#include "tpis.h"

using namespace tpshell;
using Clock = std::chrono::steady_clock;

namespace {

// Builds listings in memory and times two pieces of shell work over them, printing each figure
// beside a stated goal without failing when it is missed. main first orders one folder of mixed
// entries, then turns a second listing into files only and passes it through homeInputs, the
// model's loader and HomeEngine. Positions are written to the store between the two home runs, so
// the second line shows the same steps with stored positions to find.
double msSince(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

std::vector<BrowseItem> entries(int n) {
  std::vector<BrowseItem> v;
  v.reserve(size_t(n));
  for (int i = 0; i < n; ++i) {
    BrowseItem b;
    b.isFolder = i % 10 == 0;
    // 7919 shares no factor with the counts used here, so the numbers are a shuffled,
    // duplicate-free range: with n = 100000, i = 13 gives 102947 % 100000 = 2947. At 200,000
    // entries the product peaks near 1.58 billion, which still fits an int.
    b.name = (b.isFolder ? "Season " : "Episode ") + std::to_string((i * 7919) % n) + (b.isFolder ? "" : ".mkv");
    b.path = "/share/" + b.name;
    b.size = 1000000 + i;
    b.mtimeUnix = 1700000000 + i;
    b.runtimeType = "SMB2";
    b.sourceID = "S";
    v.push_back(std::move(b));
  }
  return v;
}

}  // namespace

int main() {
  const std::vector<BrowseItem> listed = entries(100000);
  auto t0 = Clock::now();
  std::vector<BrowseItem> ordered = SourceManager::order(listed, "smb2", true);
  const double ours = msSince(t0);
  // The copy is made before the clock restarts, so the reference times the sort alone, while the
  // figure for order includes building the vector it returns.
  std::vector<BrowseItem> plain = listed;
  t0 = Clock::now();
  std::stable_sort(plain.begin(), plain.end(), [](const BrowseItem& a, const BrowseItem& b) { return a.name < b.name; });
  const double ref = msSince(t0);
  std::printf("browse items: 100000 entries ordered in %.1f ms (goal < 500 ms, %zu kept); plain byte sort %.1f ms\n",
              ours, ordered.size(), ref);

  tp_test::TempDir tmp("tp-sources-bench");
  auto store = StoreEngine::create(tmp / "store");
  store->open();
  const MediaSource smb("S", "NAS", "SMB2", "smb://127.0.0.1/share", "", "", "", std::nullopt);
  std::vector<BrowseItem> all = entries(200000);
  for (BrowseItem& b : all) b.isFolder = false;
  const Listing files = std::make_shared<const std::vector<BrowseItem>>(std::move(all));
  HomeEngine home;
  auto run = [&](const char* what) {
    auto t = Clock::now();
    const HomeInputs in = homeInputs(files, smb, "/share", *store);
    const double shell = msSince(t);
    t = Clock::now();
    const int rc = tphrm_load_inputs(in.json.c_str());
    const double model = msSince(t);
    t = Clock::now();
    home.load(in.json);
    const double both = msSince(t);
    std::printf("home: 200000 items %s: shell side %.1f ms (goal < 200 ms: inputs document, resume keys and "
                "positions, lookup); model load %.1f ms (rc %d); engine load with rows read %.1f ms; %zu rows, "
                "%lld items, %lld watched, %zu bytes\n",
                what, shell, model, rc, both, home.rows.size(), static_cast<long long>(home.itemCount),
                static_cast<long long>(home.watchCount), in.json.size());
  };
  run("(no stored positions)");
  // Every 100th file resumed: the store is asked for every file's position.
  onEngine(EngineQueue::Lib::ItemStore, [&] {
    // A step of 100 over 200,000 files stores 2,000 positions, the 1% named in the next run's
    // label.
    for (size_t i = 0; i < files->size(); i += 100) {
      const BrowseItem& b = (*files)[i];
      const std::string key = store->resumeKey(b.name, "smb2://" + b.path, b.size);
      tpis_item_prop_set(key.c_str(), "resume.position_ms", "61500");
    }
  });
  run("(1% resumed)");
  return 0;
}
