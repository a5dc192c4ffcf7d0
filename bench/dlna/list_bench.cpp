// A 10,000-item minidlna container (hard links of one clip) listed on the player's path:
// the plug-ins loaded as the application loads them, with its HTTP transport, and the
// listing asked for and read through the bindings and the handler registry. The reference is curl(1) sending the same paged
// Browse requests (the plug-in's page size, over one connection) in the same namespace:
// the server's own cost with no parsing on our side. Rounds alternate; medians.
#include <dlfcn.h>
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "protocol_client.h"
#include "protocol_registry.h"
#include "tp_testsupport.h"

namespace {

constexpr int kItems = 10000;
constexpr int kPage = 256;  // the plug-in's default page
constexpr int kRounds = 7;

// Only differences between two calls mean anything, as the steady clock has no fixed epoch.
double now_s() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

int main() {
  int rc;
  // The process id keeps runs at the same time from sharing a namespace name.
  std::string ns = "tpdmcb" + std::to_string(getpid());
  tp_test::guard_netns(ns);
  // Loopback is down in a new namespace, and the server, curl and the plug-in all talk over
  // 127.0.0.1.
  tp_test::run_command("ip netns add " + ns + " && ip netns exec " + ns + " ip link set lo up", &rc);
  if (rc) return std::printf("cannot make a namespace\n"), 1;
  // Removes the namespace on every later return from main. It is declared before the temporary
  // directory and the server, so it is destroyed after them.
  struct Cleanup {
    std::string ns;
    ~Cleanup() {
      int r;
      tp_test::run_command("ip netns del " + ns + " 2>/dev/null", &r);
      tp_test::release_netns(ns);
    }
  } cleanup{ns};
  int fd = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
  // setns moves only the calling thread, so it comes before the server and the registry are
  // started: threads and children created from here on inherit the namespace.
  if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) return std::printf("setns failed\n"), 1;
  close(fd);
  tp_test::TempDir d("tpdmc-bench");
  // The clip lies outside media/, so it isn't listed as an item itself; ../../clip.mp4 is its path
  // as seen from media/Big. seq -w pads the numbers, giving c00001.mp4 to c10000.mp4.
  tp_test::run_command("mkdir -p " + (d / "media/Big") + " " + (d / "db") + " " + (d / "log") + " && chmod -R 755 " +
                           d.path + " && ffmpeg -v error -f lavfi -i testsrc2=size=160x90:rate=10 -t 1 -c:v libx264 " +
                           "-pix_fmt yuv420p " + (d / "clip.mp4") + " && cd " + (d / "media/Big") +
                           " && for i in $(seq -w 1 " + std::to_string(kItems) + "); do ln ../../clip.mp4 c$i.mp4; done",
                       &rc);
  if (rc) return std::printf("media setup failed\n"), 1;
  tp_test::Child server;
  // The configuration is written inside the callback because it has to name the port being tried.
  const int port = tp_test::start_on_free_port([&](int p) {
    FILE* f = fopen((d / "minidlna.conf").c_str(), "w");
    std::fprintf(f, "media_dir=V,%s\ndb_dir=%s\nlog_dir=%s\nport=%d\nnetwork_interface=lo\ninotify=no\n",
                 (d / "media").c_str(), (d / "db").c_str(), (d / "log").c_str(), p);
    fclose(f);
    return tp_test::start_listening(server, {"minidlnad", "-S", "-f", d / "minidlna.conf", "-P", d / "pid"}, p,
                                    d / "err.log", {d / "log/minidlna.log"});
  });
  if (port < 0) return std::printf("minidlna did not start\n"), 1;
  // Waits up to 1200 x 100 ms, two minutes, for the log to report the scan finished. Running out
  // of time is not an error here; an incomplete listing shows up in the item count at the end.
  for (int i = 0; i < 1200; ++i) {
    if (tp_test::read_file(d / "log/minidlna.log").find("finished") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  std::string desc = tp_test::run_command("curl -s " + base + "/rootDesc.xml", &rc);
  size_t p = desc.find("<UDN>");
  if (p == std::string::npos) return std::printf("no description\n"), 1;
  // Skips the five characters of "<UDN>" and stops at the next '<', so "<UDN>uuid:ab</UDN>" gives
  // "uuid:ab".
  std::string udn = desc.substr(p + 5, desc.find('<', p + 5) - p - 5);

  ProtocolRegistry::shared().boot(false);
  // The plug-in the registry loaded, for its browse cache.
  void* h = dlopen(TPDMC_PLUGIN, RTLD_NOW | RTLD_NOLOAD);
  // RTLD_NOLOAD finds the library only if boot() has already loaded it, so the cache cleared is
  // the one the listing uses. Without this function later rounds could be answered from the cache,
  // hence the early exit.
  auto cache_clear = h ? reinterpret_cast<void (*)()>(dlsym(h, "tpdmc_cache_clear")) : nullptr;
  if (!cache_clear) return std::printf("the DLNA plug-in is not loaded\n"), 1;
  const QString s = QString::fromStdString("{\"RuntimeType\":\"DLNA\",\"UDN\":\"" + udn + "\",\"Location\":\"" +
                                           base + "/rootDesc.xml\"}");
  // Find the folder: root "64" holds "Big".
  ProtocolListResult top = ProtocolClient::shared().listViaTprch(s, "64", "dlna");
  std::string big;
  // The entry's path serves as the container's object id, both for our listing and in curl's
  // Browse requests.
  for (const ProtocolEntry& e : top.entries)
    if (e.name == "Big") big = e.path;
  if (big.empty()) return std::printf("no Big folder: %s\n", qPrintable(top.error)), 1;

  // curl's requests: one config file, one section per page, all over one connection.
  std::string cfg;
  // Starts run 0, 256, ... 9984, which makes 40 requests; the last has only 16 items left to
  // return.
  for (int start = 0; start < kItems; start += kPage) {
    const std::string file = d / ("browse" + std::to_string(start) + ".xml");
    FILE* bf = fopen(file.c_str(), "w");
    fputs(tpbench::browseRequest(big, start, kPage).c_str(), bf);
    fclose(bf);
    // "next" makes curl begin a fresh set of options, so each section repeats its output, method
    // and headers.
    if (!cfg.empty()) cfg += "next\n";
    cfg += "url = \"" + base + "/ctl/ContentDir\"\noutput = \"/dev/null\"\nsilent\nrequest = \"POST\"\n"
           "header = \"Content-Type: text/xml; charset=\\\"utf-8\\\"\"\n"
           "header = \"SOAPACTION: \\\"urn:schemas-upnp-org:service:ContentDirectory:1#Browse\\\"\"\n"
           "data-binary = \"@" + file + "\"\n";
  }
  FILE* cf = fopen((d / "curl.cfg").c_str(), "w");
  fputs(cfg.c_str(), cf);
  fclose(cf);
  const std::string cfgPath = d / "curl.cfg";

  std::vector<double> ours, ref;
  int items = 0;
  for (int round = 0; round < kRounds; ++round) {
    // Outside the timed span, and needed in each round so that the listing is fetched from the
    // server again.
    cache_clear();
    double t0 = now_s();
    ProtocolListResult r = ProtocolClient::shared().listViaTprch(s, QString::fromStdString(big), "dlna");
    double t1 = now_s();
    if (!r.ok) return std::printf("list failed: %s\n", qPrintable(r.error)), 1;
    ours.push_back(t1 - t0);
    items = int(r.entries.size());
    t0 = now_s();
    // This time includes starting and ending the curl process, which our side doesn't have.
    if (!tpbench::runChild({"curl", "-K", cfgPath.c_str()}, true)) return std::printf("curl failed\n"), 1;
    ref.push_back(now_s() - t0);
  }
  const double o = tpbench::median(ours), c = tpbench::median(ref);
  std::printf("DLNA listing of %d items from minidlna on loopback, median of %d alternating rounds (load %s)\n", items,
              kRounds, tpbench::loadavg().c_str());
  // Rounds up to whole pages: (10000 + 255) / 256 = 40.
  std::printf("curl, the same %d paged Browse requests (reference) %.3f s\n", (kItems + kPage - 1) / kPage, c);
  // The ratio is curl's time over ours, so higher is better for us: 0.40 s against 0.50 s prints
  // 0.80x.
  std::printf("the bindings' listing through the registry           %.3f s  %.2fx\n", o, c / o);
  std::printf("goal: >= 0.80x curl\n");
  server.close_out();
  // 2 means the last round listed the wrong number of items; setup, listing and curl failures
  // return 1.
  return items == kItems ? 0 : 2;
}
