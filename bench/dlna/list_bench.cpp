// A 10,000-item minidlna container (hard links of one clip) listed through the
// handler registry, with the plug-in loaded as the application loads it. The
// reference is one raw Browse of the whole container by curl(1) in the same
// namespace: the server's own cost with no parsing on our side.
#include <dlfcn.h>
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "curl_transport.h"
#include "quorvane_http_helpers.h"
#include "tp_testsupport.h"
#include "tprch.h"

static double now_s() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

int main() {
  int rc;
  std::string ns = "tpdmcb" + std::to_string(getpid());
  tp_test::run_command("ip netns add " + ns + " && ip netns exec " + ns + " ip link set lo up", &rc);
  if (rc) return std::printf("cannot make a namespace\n"), 1;
  struct Cleanup {
    std::string ns;
    ~Cleanup() {
      int r;
      tp_test::run_command("ip netns del " + ns + " 2>/dev/null", &r);
    }
  } cleanup{ns};
  int fd = open(("/run/netns/" + ns).c_str(), O_RDONLY);
  if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) return std::printf("setns failed\n"), 1;
  close(fd);
  tp_test::TempDir d("tpdmc-bench");
  tp_test::run_command("mkdir -p " + (d / "media/Big") + " " + (d / "db") + " " + (d / "log") + " && chmod -R 755 " +
                           d.path + " && ffmpeg -v error -f lavfi -i testsrc2=size=160x90:rate=10 -t 1 -c:v libx264 " +
                           "-pix_fmt yuv420p " + (d / "clip.mp4") + " && cd " + (d / "media/Big") +
                           " && for i in $(seq -w 1 10000); do ln ../../clip.mp4 c$i.mp4; done",
                       &rc);
  if (rc) return std::printf("media setup failed\n"), 1;
  FILE* f = fopen((d / "minidlna.conf").c_str(), "w");
  std::fprintf(f, "media_dir=V,%s\ndb_dir=%s\nlog_dir=%s\nport=8200\nnetwork_interface=lo\ninotify=no\n",
               (d / "media").c_str(), (d / "db").c_str(), (d / "log").c_str());
  fclose(f);
  tp_test::Child server;
  if (!server.start({"minidlnad", "-S", "-f", d / "minidlna.conf", "-P", d / "pid"}, d / "err.log"))
    return std::printf("minidlna did not start\n"), 1;
  for (int i = 0; i < 1200; ++i) {
    if (tp_test::read_file(d / "log/minidlna.log").find("finished") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::string desc = tp_test::run_command("curl -s http://127.0.0.1:8200/rootDesc.xml", &rc);
  size_t p = desc.find("<UDN>");
  if (p == std::string::npos) return std::printf("no description\n"), 1;
  std::string udn = desc.substr(p + 5, desc.find('<', p + 5) - p - 5);

  void* h = dlopen(TPDMC_PLUGIN, RTLD_NOW | RTLD_LOCAL);
  if (!h) return std::printf("dlopen: %s\n", dlerror()), 1;
  auto get = reinterpret_cast<tprch_get_fn>(dlsym(h, "tprch_get"));
  auto cache_clear = reinterpret_cast<void (*)()>(dlsym(h, "tpdmc_cache_clear"));
  if (tprch_register(get()) != 0) return std::printf("register: %s\n", tprch_last_error()), 1;
  tprch_set_io(quorvane_io_over_http(test_curl_http(), nullptr));
  std::string s = "{\"RuntimeType\":\"DLNA\",\"UDN\":\"" + udn +
                  "\",\"Location\":\"http://127.0.0.1:8200/rootDesc.xml\"}";
  // Find the folder: root "64" holds "Big".
  if (tprch_list(s.c_str(), "64") != 0) return std::printf("list 64: %s\n", tprch_last_error()), 1;
  std::string l = tprch_result();
  size_t at = l.find("\"name\":\"Big\"");
  if (at == std::string::npos) return std::printf("no Big folder: %s\n", l.c_str()), 1;
  size_t pp = l.find("\"path\":\"", at) + 8;
  std::string big = l.substr(pp, l.find('"', pp) - pp);

  double best = 1e9;
  int items = 0;
  for (int round = 0; round < 5; ++round) {
    cache_clear();
    double t0 = now_s();
    int r = tprch_list(s.c_str(), big.c_str());
    double t1 = now_s();
    if (r != 0) return std::printf("list failed: %s\n", tprch_last_error()), 1;
    if (t1 - t0 < best) best = t1 - t0;
    items = 0;
    for (const char* q = tprch_result(); (q = std::strstr(q, "\"backend_id\"")); ++q) items++;
  }
  std::string body =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
      "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:Browse "
      "xmlns:u=\"urn:schemas-upnp-org:service:ContentDirectory:1\"><ObjectID>" + big +
      "</ObjectID><BrowseFlag>BrowseDirectChildren</BrowseFlag><Filter>*</Filter><StartingIndex>0</StartingIndex>"
      "<RequestedCount>0</RequestedCount><SortCriteria></SortCriteria></u:Browse></s:Body></s:Envelope>";
  FILE* bf = fopen((d / "browse.xml").c_str(), "w");
  fputs(body.c_str(), bf);
  fclose(bf);
  double ref = 1e9;
  for (int round = 0; round < 5; ++round) {
    double t0 = now_s();
    tp_test::run_command("curl -s -o /dev/null -X POST -H 'Content-Type: text/xml; charset=\"utf-8\"' -H "
                         "'SOAPACTION: \"urn:schemas-upnp-org:service:ContentDirectory:1#Browse\"' --data-binary @" +
                             (d / "browse.xml") + " http://127.0.0.1:8200/ctl/ContentDir",
                         &rc);
    double t1 = now_s();
    if (t1 - t0 < ref) ref = t1 - t0;
  }
  std::printf("dlna list of %d items through the registry: ours %.3f s (goal < 1 s), reference raw Browse by curl "
              "%.3f s\n",
              items, best, ref);
  server.close_out();
  return best < 1.0 ? 0 : 2;
}
