// minidlna inside a network namespace made here; this process joins it, so
// 127.0.0.1 below is the namespace's own loopback.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "curl_transport.h"
#include "dlna_fixture.h"
#include "quorvane_http_helpers.h"
#include "tp_testsupport.h"
#include "tprch.h"

using namespace dlnatest;

namespace {

struct Namespace {
  std::string name;
  bool ok = false;
  Namespace() {
    name = "tpdmc" + std::to_string(getpid());
    int rc;
    tp_test::run_command("ip netns add " + name + " && ip netns exec " + name + " ip link set lo up", &rc);
    if (rc != 0) return;
    int fd = open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    ok = setns(fd, CLONE_NEWNET) == 0;
    close(fd);
  }
  ~Namespace() {
    int rc;
    tp_test::run_command("ip netns del " + name + " 2>/dev/null", &rc);
  }
};

bool wait_for(const std::function<bool()>& f, int ms) {
  for (int i = 0; i < ms / 50; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return f();
}

std::string member(const std::string& json, const std::string& key, size_t from = 0) {
  size_t p = json.find("\"" + key + "\":\"", from);
  if (p == std::string::npos) return "";
  p += key.size() + 4;
  return json.substr(p, json.find('"', p) - p);
}

TEST(DlnaLive, MinidlnaThroughLocationAndInjectedReply) {
  Namespace ns;
  ASSERT_TRUE(ns.ok) << "cannot make a network namespace";
  tp_test::TempDir d("tpdmc-live");
  ASSERT_FALSE(d.path.empty());
  int rc;
  std::string media = d / "media", big = d / "media/Big";
  tp_test::run_command("mkdir -p " + big + " " + (d / "db") + " " + (d / "log") + " && chmod -R 755 " + d.path, &rc);
  tp_test::run_command("ffmpeg -v error -f lavfi -i testsrc2=size=160x90:rate=10 -t 1 -c:v libx264 -pix_fmt yuv420p " +
                           (d / "clip.mp4") + " && for i in $(seq -w 1 300); do ln " + (d / "clip.mp4") + " " + big +
                           "/c$i.mp4; done",
                       &rc);
  ASSERT_EQ(rc, 0) << "ffmpeg could not make the clip";
  std::string conf = "media_dir=V," + media + "\ndb_dir=" + (d / "db") + "\nlog_dir=" + (d / "log") +
                     "\nport=8200\nnetwork_interface=lo\nfriendly_name=TestDLNA\ninotify=no\n";
  FILE* f = fopen((d / "minidlna.conf").c_str(), "w");
  ASSERT_TRUE(f);
  fputs(conf.c_str(), f);
  fclose(f);
  tp_test::Child server;
  ASSERT_TRUE(server.start({"minidlnad", "-S", "-f", d / "minidlna.conf", "-P", d / "minidlna.pid"}, d / "err.log"));
  ASSERT_TRUE(wait_for([] { return tp_test::can_connect(8200); }, 10000)) << "minidlna did not start";
  ASSERT_TRUE(wait_for(
      [&] { return tp_test::read_file(d / "log/minidlna.log").find("finished") != std::string::npos; }, 20000))
      << "minidlna did not finish scanning";

  reset_library();
  const quorvane_io* io = quorvane_io_over_http(test_curl_http(), nullptr);
  ASSERT_TRUE(io);
  std::string desc = tp_test::run_command("curl -s http://127.0.0.1:8200/rootDesc.xml", &rc);
  std::string udn = desc.substr(desc.find("<UDN>") + 5);
  udn = udn.substr(0, udn.find('<'));
  ASSERT_EQ(udn.rfind("uuid:", 0), 0u) << desc;

  const tprch_handler* h = tprch_get();
  static char out[1 << 20];
  std::string settings = "{\"UDN\":\"" + udn + "\",\"Location\":\"http://127.0.0.1:8200/rootDesc.xml\"}";
  ASSERT_EQ(h->list(io, settings.c_str(), "", out, sizeof out), 0) << tpdmc_last_error();
  std::string root = out;
  EXPECT_NE(root.find("\"path\":\"64\""), std::string::npos) << root;
  ASSERT_EQ(h->list(io, settings.c_str(), "64", out, sizeof out), 0) << tpdmc_last_error();
  std::string folders = out;
  size_t at = folders.find("\"name\":\"Big\"");
  ASSERT_NE(at, std::string::npos) << folders;
  std::string big_id = member(folders, "path", at);
  ASSERT_EQ(h->list(io, settings.c_str(), big_id.c_str(), out, sizeof out), 0) << tpdmc_last_error();
  std::string items = out;
  EXPECT_EQ(tpdmc_item_count(), 300);
  EXPECT_EQ(tpdmc_total_matches(), 300);

  // The stream URL opens.
  std::string id = member(items, "path");
  char url[2048];
  std::string entry = "{\"id\":\"" + id + "\"}";
  ASSERT_EQ(h->stream_url(io, settings.c_str(), entry.c_str(), url, sizeof url), 0);
  std::string u = member(url, "url");
  std::string probe = tp_test::run_command("ffprobe -v error -show_entries format=format_name -of csv=p=0 '" + u + "'", &rc);
  EXPECT_EQ(rc, 0);
  EXPECT_NE(probe.find("mp4"), std::string::npos) << probe;

  // An unknown ObjectID is not found, not a network error.
  EXPECT_EQ(h->list(io, settings.c_str(), "no$such", out, sizeof out), TPRCH_E_NOTFOUND) << tpdmc_last_error();

  // The same server through an injected search answer.
  tpdmc_devices_clear();
  tpdmc_cache_clear();
  tpdmc_set_io(io);
  std::string reply = "HTTP/1.1 200 OK\r\nST: urn:schemas-upnp-org:device:MediaServer:1\r\nUSN: " + udn +
                      "::urn:schemas-upnp-org:device:MediaServer:1\r\nLOCATION: http://127.0.0.1:8200/rootDesc.xml\r\n\r\n";
  ASSERT_EQ(tpdmc_fake_ssdp(reply.c_str()), 0) << tpdmc_last_error();
  std::string plain = "{\"UDN\":\"" + udn + "\"}";
  ASSERT_EQ(h->list(io, plain.c_str(), big_id.c_str(), out, sizeof out), 0) << tpdmc_last_error();
  EXPECT_EQ(tpdmc_item_count(), 300);

  // The server goes away mid-use: one clear failure, the device stays as discovery left it.
  kill(server.pid, SIGTERM);
  waitpid(server.pid, nullptr, 0);
  server.pid = -1;
  tpdmc_cache_clear();
  EXPECT_EQ(h->list(io, plain.c_str(), big_id.c_str(), out, sizeof out), TPRCH_E_NETWORK);
  EXPECT_NE(std::string(tpdmc_last_error()).find("transport: "), std::string::npos) << tpdmc_last_error();
  tpdmc_set_io(nullptr);
}

}  // namespace
