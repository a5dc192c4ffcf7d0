// The application's own share of a 10,000-entry listing through SourceManager::browse,
// with the network left out: the plug-in's answer is ready when asked for.
// - registry handlers (WebDAV, DLNA, TPMS...): the handler's JSON text read into entries;
// - accessor backends (SMB, SFTP, NFS): a backend that hands out the pages at once, the
//   accessor's pages read into entries (SMB: named inside a share, which browse puts in front);
// then in both the browse items built and ordered (folders, then the folder model).
// Wall time and the process's CPU time (steadier on a loaded machine) are both shown.
#include <time.h>

#include <QCoreApplication>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench_util.h"
#include "protocol_client.h"
#include "protocol_registry.h"
#include "source_manager.h"
#include "tp_testsupport.h"
#include "tpffa.h"

using namespace tpshell;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kEntries = 10000;
constexpr int kRounds = 7;

struct Entry {
  std::string name, path;
  bool folder;
  int64_t size, mtimeMs;
};

std::vector<Entry> makeEntries() {
  std::vector<Entry> v;
  char name[64];
  for (int i = 0; i < kEntries; ++i) {
    bool folder = i % 10 == 0;
    if (folder)
      std::snprintf(name, sizeof name, "Season %d", i);
    else
      std::snprintf(name, sizeof name, "Episode %d.mkv", (i * 7919) % kEntries);
    v.push_back({name, std::string("/media/shows/") + name, folder, folder ? -1 : 1000000000 + i,
                 1700000000000 + i});
  }
  return v;
}

std::string handlerText(const std::vector<Entry>& v) {
  std::string t = "[";
  char tail[96];
  for (const Entry& e : v) {
    if (t.size() > 1) t.push_back(',');
    t.append("{\"name\":\"").append(e.name).append("\",\"path\":\"").append(e.path).append("\",\"folder\":");
    t.append(e.folder ? "true" : "false");
    std::snprintf(tail, sizeof tail, ",\"size\":%lld,\"mtime_ms\":%lld}", (long long)e.size, (long long)e.mtimeMs);
    t.append(tail);
  }
  t.push_back(']');
  return t;
}

// An accessor backend whose pages are ready at once; inside a share (as SMB) it names its
// items relative to the share.
const std::vector<Entry>* g_entries = nullptr;
bool g_inShare = false;
std::string g_cursor;
int b_open(void*, const char*) { return 0; }
int b_list(void*, const char*, tpffa_page* page) {
  size_t from = page->cursor && *page->cursor ? size_t(std::stoul(page->cursor)) : 0;
  size_t n = 0;
  for (; n < page->cap && from + n < g_entries->size(); ++n) {
    const Entry& e = (*g_entries)[from + n];
    tpffa_item& it = page->items[n];
    std::memset(&it, 0, sizeof it);
    it.struct_size = TPFFA_ITEM_V1_SIZE;
    it.fields = e.folder ? TPFFA_F_MTIME : TPFFA_F_SIZE | TPFFA_F_MTIME;
    it.name = const_cast<char*>(e.name.c_str());
    it.path = const_cast<char*>(e.path.c_str() + (g_inShare ? std::strlen("/media/") : 0));
    it.is_folder = e.folder;
    it.size = e.size;
    it.mtime_ms = e.mtimeMs;
  }
  page->count = n;
  page->more = from + n < g_entries->size();
  g_cursor = std::to_string(from + n);
  page->next_cursor = page->more ? g_cursor.c_str() : nullptr;
  return 0;
}
int b_locator(void*, const char*, char* out, size_t cap) {
  if (cap) out[0] = 0;
  return 0;
}
void b_close(void*) {}
tpffa_backend g_backend = {TPFFA_BACKEND_V1_SIZE, "benchfs", 0, nullptr, b_open, b_list, nullptr, b_locator, b_close};

double msSince(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

double cpuMs() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

// Wall and CPU time of one call.
struct Took {
  double ms = 0, cpu = 0;
};
template <class Fn>
auto timed(Took* took, Fn fn) {
  auto t0 = Clock::now();
  double c0 = cpuMs();
  auto r = fn();
  took->cpu = cpuMs() - c0;
  took->ms = msSince(t0);
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const std::vector<Entry> entries = makeEntries();
  g_entries = &entries;
  // The handler's answer as the registry hands it over: UTF-8 text.
  const std::string text = handlerText(entries);
  ProtocolRegistry::shared().boot(false);  // the plug-ins first, as in the player; then the bench backend
  if (tpffa_register(&g_backend) != 0) {
    std::fprintf(stderr, "register: %s\n", tpffa_last_error());
    return 1;
  }
  tp_test::TempDir tmp("tp-browse-share");
  auto store = StoreEngine::create(tmp / "store");
  store->open();
  FileClient files;
  auto creds = std::make_shared<MemoryCredentialStore>(true);

  // The time inside the list call is the answer read into entries; the rest of browse
  // is building and ordering the items.
  Took inList;
  SourceManager::Network net;
  net.listViaTprch = [&](const QString&, const QString&, const QString& backend) {
    return timed(&inList, [&] {
      ProtocolListResult r;
      r.ok = true;
      r.entries = ProtocolClient::parseListingUtf8(text, backend);
      return r;
    });
  };
  net.listViaTpffa = [&](const QString&, const QString& s, const QString& p, const QString& rt, const QString& share) {
    return timed(&inList, [&] { return ProtocolClient::shared().listViaTpffa("benchfs", s, p, rt, share); });
  };
  SourceManager mgr(store, &files, creds, net);
  struct Row {
    const char* what;
    MediaSource source;
    bool inShare;
  } rows[] = {
      {"registry handler (WebDAV)", MediaSource("W", "dav", "WEBDAV", "http://127.0.0.1:1/", "", "", "", std::nullopt),
       false},
      {"accessor backend (NFS)", MediaSource("N", "nfs", "NFS", "nfs://127.0.0.1/", "", "", "", std::nullopt), false},
      {"accessor backend (SMB 3)", MediaSource("S", "smb", "SMB3", "smb://127.0.0.1/", "", "", "", std::nullopt), true},
  };
  std::printf("%d entries through SourceManager::browse, network left out, median of %d rounds (load %s)\n",
              kEntries, kRounds, tpbench::loadavg().c_str());
  // A row's name (its kind, as "WebDAV") as the argument: that row alone, for a profiler.
  const char* only = argc > 1 ? argv[1] : nullptr;
  for (const Row& r : rows) {
    if (only && !std::strstr(r.what, only)) continue;
    std::vector<double> total, totalCpu, reading, readingCpu;
    size_t items = 0;
    g_inShare = r.inShare;
    for (int i = 0; i < kRounds; ++i) {
      Took all;
      BrowseOutcome out = timed(&all, [&] { return mgr.browse(r.source, "/media/shows", ""); });
      total.push_back(all.ms);
      totalCpu.push_back(all.cpu);
      reading.push_back(inList.ms);
      readingCpu.push_back(inList.cpu);
      items = out.items.size();
      if (out.error) std::fprintf(stderr, "%s: %s\n", r.what, out.error->c_str());
    }
    const double t = tpbench::median(total), tc = tpbench::median(totalCpu);
    const double rd = tpbench::median(reading), rc = tpbench::median(readingCpu);
    std::printf("%-26s %zu items %7.2f ms (CPU %6.2f): answer into entries %6.2f (CPU %6.2f), items built and "
                "ordered %6.2f (CPU %6.2f)   (goal <= 20 ms)\n",
                r.what, items, t, tc, rd, rc, t - rd, tc - rc);
  }
  return 0;
}
