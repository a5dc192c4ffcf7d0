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

// Construction creates the namespace, brings its loopback up and moves the calling thread into it;
// ok stays false when one of these steps fails, so a test has to check it first. The destructor
// removes the name but does not move the thread back.
struct Namespace {
  std::string name;
  bool ok = false;
  Namespace() {
    // The pid in the name keeps two test processes on one machine from colliding.
    name = "tpdmc" + std::to_string(getpid());
    int rc;
    // The guard is taken before the add and released after the delete, so it spans the namespace's
    // whole life.
    tp_test::guard_netns(name);
    tp_test::run_command("ip netns add " + name + " && ip netns exec " + name + " ip link set lo up", &rc);
    if (rc != 0) return;
    int fd = open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    // setns moves only the calling thread, but children started later inherit the namespace. That
    // is how the server, curl and ffprobe come to share one loopback with the test. Membership
    // does not depend on the descriptor, which can be closed at once.
    ok = setns(fd, CLONE_NEWNET) == 0;
    close(fd);
  }
  ~Namespace() {
    int rc;
    // The error text is dropped because the namespace may not exist when the constructor gave up
    // early.
    tp_test::run_command("ip netns del " + name + " 2>/dev/null", &rc);
    tp_test::release_netns(name);
  }
};

// Waits on a peer (its start, its scan of the media) scale with the machine's load.
constexpr int kPeerMs = 120000;

// Polls f every 50 ms and returns as soon as it holds. 120000 ms gives 2400 checks and then one
// last call after the final sleep; the time f itself takes is not counted, so a slow f stretches
// the wait beyond ms.
bool wait_for(const std::function<bool()>& f, int ms) {
  for (int i = 0; i < ms / 50; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return f();
}

// Returns the string value of the first such key at or after from, or an empty string when there
// is none. This is a text search and not a JSON parser: escapes stay as written, an escaped quote
// ends the value early, and numbers and booleans do not match.
std::string member(const std::string& json, const std::string& key, size_t from = 0) {
  size_t p = json.find("\"" + key + "\":\"", from);
  if (p == std::string::npos) return "";
  // The 4 covers the two quotes round the key, the colon and the value's opening quote: for
  // "path":"64" the step is 4 + 4 = 8, which lands on the 6.
  p += key.size() + 4;
  return json.substr(p, json.find('"', p) - p);
}

// Two namespaces joined by a veth pair: the server's (198.51.100.1) and the client's
// (198.51.100.2), which this process joins. Multicast loopback is off, so live
// discovery needs the second namespace.
struct Pair {
  // veth is only a stem: the server's end of the cable adds "a", the client's end adds "b".
  std::string srv, cli, veth;
  bool ok = false;
  Pair() {
    std::string id = std::to_string(getpid());
    srv = "tpdmcs" + id;
    cli = "tpdmcc" + id;
    // Linux allows 15 characters in an interface name. With a seven-digit pid the stem has 10 and
    // each end 11, so a longer prefix needs care.
    veth = "tpv" + id;
    std::string S = "ip netns exec " + srv + " ", C = "ip netns exec " + cli + " ";
    int rc;
    tp_test::guard_netns(srv);
    tp_test::guard_netns(cli);
    // set -e makes the first failing step end the script, so rc speaks for the whole chain. The
    // order matters: the "b" end is moved to the client before it gets its address and is brought
    // up, because a move between namespaces loses both. The multicast routes come last, since they
    // need a link that is up.
    tp_test::run_command(
        "set -e; ip netns add " + srv + "; ip netns add " + cli + "; " + S + "ip link set lo up; " + C +
            "ip link set lo up; " + S + "ip link add " + veth + "a type veth peer name " + veth + "b; " + S +
            "ip link set " + veth + "b netns " + cli + "; " + S + "sysctl -qw net.ipv6.conf." + veth +
            "a.disable_ipv6=1; " + C + "sysctl -qw net.ipv6.conf." + veth + "b.disable_ipv6=1; " + S +
            "ip addr add 198.51.100.1/24 dev " + veth + "a; " + C + "ip addr add 198.51.100.2/24 dev " + veth +
            "b; " + S + "ip link set " + veth + "a up; " + C + "ip link set " + veth + "b up; " + S +
            "ip route add 224.0.0.0/4 dev " + veth + "a; " + C + "ip route add 224.0.0.0/4 dev " + veth + "b",
        &rc);
    if (rc != 0) return;
    int fd = open(("/run/netns/" + cli).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    // The test thread joins the client's side, so a server has to be started through "ip netns
    // exec" with srv to sit at the other end.
    ok = setns(fd, CLONE_NEWNET) == 0;
    close(fd);
  }
  ~Pair() {
    int rc;
    // The semicolon lets the second delete run even when the first one fails, as after a
    // half-finished setup.
    tp_test::run_command("ip netns del " + srv + " 2>/dev/null; ip netns del " + cli + " 2>/dev/null", &rc);
    tp_test::release_netns(srv);
    tp_test::release_netns(cli);
  }
};

// gerbera may hang on SIGTERM: escalate.
void stop(tp_test::Child& c) {
  // kill with 0 or -1 would signal a whole process group or every process within reach. The check
  // also makes a second call harmless, because pid is set to -1 once the child is reaped.
  if (c.pid <= 0) return;
  kill(c.pid, SIGTERM);
  // 100 polls of 50 ms give the server about five seconds to leave by itself before SIGKILL, after
  // which the blocking wait can be relied on to return.
  for (int i = 0; i < 100; ++i) {
    if (waitpid(c.pid, nullptr, WNOHANG) == c.pid) {
      c.pid = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  kill(c.pid, SIGKILL);
  waitpid(c.pid, nullptr, 0);
  c.pid = -1;
}

// Builds the tree that the servers scan: one encoded clip, hard-linked as c001.mp4 to c300.mp4 in
// media/Big. Links cost one encoding and still show up as 300 files.
bool make_media(const tp_test::TempDir& d) {
  int rc;
  std::string big = d / "media/Big";
  tp_test::run_command("mkdir -p " + big + " " + (d / "db") + " " + (d / "log") + " " + (d / "gerbera") +
                           " && chmod -R 755 " + d.path, &rc);
  if (rc) return false;
  // The clip itself lies outside media, so a scan counts the 300 links and not a 301st file. Hard
  // links need one file system, which holds because both ends are under the same temporary
  // directory.
  tp_test::run_command("ffmpeg -v error -f lavfi -i testsrc2=size=160x90:rate=10 -t 1 -c:v libx264 -pix_fmt yuv420p " +
                           (d / "clip.mp4") + " && for i in $(seq -w 1 300); do ln " + (d / "clip.mp4") + " " + big +
                           "/c$i.mp4; done",
                       &rc);
  return rc == 0;
}

// Writes the configuration and launches the server, inside netns when one is named and otherwise
// where the caller runs. True means only that the launch worked; callers still have to wait for
// the scan.
bool start_minidlna(const tp_test::TempDir& d, tp_test::Child& server, const std::string& netns,
                    const std::string& iface) {
  // The media are in place before the server starts, so its first scan finds them and inotify can
  // stay off.
  std::string conf = "media_dir=V," + (d / "media") + "\ndb_dir=" + (d / "db") + "\nlog_dir=" + (d / "log") +
                     "\nport=8200\nnetwork_interface=" + iface + "\nfriendly_name=TestDLNA\ninotify=no\n";
  FILE* f = fopen((d / "minidlna.conf").c_str(), "w");
  if (!f) return false;
  fputs(conf.c_str(), f);
  fclose(f);
  // -S keeps minidlnad in the foreground, so the child's pid stays the server's own and can be
  // signalled. "ip netns exec" keeps this true, as it replaces itself with the command.
  std::vector<std::string> argv = {"minidlnad", "-S", "-f", d / "minidlna.conf", "-P", d / "minidlna.pid"};
  if (!netns.empty()) argv.insert(argv.begin(), {"ip", "netns", "exec", netns});
  return server.start(argv, d / "err.log");
}

// The server can answer before its scan is done, and a listing taken then could fall short of 300.
// The log is read again on each poll until it says the scan has finished.
bool scanned(const tp_test::TempDir& d) {
  return wait_for([&] { return tp_test::read_file(d / "log/minidlna.log").find("finished") != std::string::npos; },
                  kPeerMs);
}

// Returns the text between the first <UDN> and the next tag, or an empty string while the
// description is not being served. The empty result lets a caller use it as a readiness probe.
std::string udn_of(const std::string& url, const std::string& netns = "") {
  int rc;
  std::string desc = tp_test::run_command(
      (netns.empty() ? "" : "ip netns exec " + netns + " ") + "curl -s " + url, &rc);
  size_t p = desc.find("<UDN>");
  if (p == std::string::npos) return "";
  std::string u = desc.substr(p + 5);
  return u.substr(0, u.find('<'));
}

// Live discovery: each round sends its searches afresh, and a loaded server may answer late.
int discover() {
  int n = 0;
  // Stops at the first round that reports a device, after ten at most. The last round's result is
  // returned as it is, so the caller's check sees a failure too.
  for (int i = 0; i < 10 && n < 1; ++i) n = tpdmc_discover(1, 3000);
  return n;
}

// Breadth-first walk to the first folder listing at least `want` entries.
std::string find_folder(const tprch_handler* h, const quorvane_io* io, const std::string& settings, int want) {
  static char out[1 << 20];
  std::vector<std::string> queue = {"0"};
  // The queue grows while it is walked, which gives the breadth-first order. Visited folders are
  // not remembered, so the limit of 80 is what ends a walk through folders that lead back to each
  // other.
  for (size_t i = 0; i < queue.size() && i < 80; ++i) {
    // A folder that cannot be listed is passed over and the walk goes on.
    if (h->list(io, settings.c_str(), queue[i].c_str(), out, sizeof out) != 0) continue;
    // Returning right here leaves this folder as the library's last listing, and callers read
    // tpdmc_item_count() on that basis.
    if (tpdmc_item_count() >= want) return queue[i];
    std::string l = out;
    for (size_t at = l.find("\"folder\":true"); at != std::string::npos; at = l.find("\"folder\":true", at + 1)) {
      // Steps back from the folder flag to the start of its own object, so that member() reads
      // this entry's path and not a neighbour's.
      size_t obj = l.rfind("{\"name\"", at);
      queue.push_back(member(l, "path", obj));
    }
  }
  return "";
}

// Runs the client against a real minidlna on loopback in three stages: found by its description
// URL, found by an injected search reply, and gone. The stages build on each other, as the udn and
// big_id read in the first are used again in the later ones.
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
  // Declared after the directory and the namespace, so it is destroyed before them, also when an
  // ASSERT leaves the test early.
  tp_test::Child server;
  ASSERT_TRUE(server.start({"minidlnad", "-S", "-f", d / "minidlna.conf", "-P", d / "minidlna.pid"}, d / "err.log"));
  ASSERT_TRUE(wait_for([] { return tp_test::can_connect(8200); }, kPeerMs)) << "minidlna did not start";
  ASSERT_TRUE(wait_for(
      [&] { return tp_test::read_file(d / "log/minidlna.log").find("finished") != std::string::npos; }, kPeerMs))
      << "minidlna did not finish scanning";

  // The library's devices, cache and last listing are reached through calls without a handle, so
  // tests in one process share them and each has to reset them first.
  reset_library();
  const quorvane_io* io = quorvane_io_over_http(test_curl_http(), nullptr);
  ASSERT_TRUE(io);
  // The expected UDN is fetched with curl, so the library is checked against a value it did not
  // produce itself.
  std::string desc = tp_test::run_command("curl -s http://127.0.0.1:8200/rootDesc.xml", &rc);
  std::string udn = desc.substr(desc.find("<UDN>") + 5);
  udn = udn.substr(0, udn.find('<'));
  // The loop below cuts five characters off to get the form without a prefix, which is right only
  // if the prefix is there.
  ASSERT_EQ(udn.rfind("uuid:", 0), 0u) << desc;

  const tprch_handler* h = tprch_get();
  static char out[1 << 20];
  std::string settings = "{\"UDN\":\"" + udn + "\",\"Location\":\"http://127.0.0.1:8200/rootDesc.xml\"}";
  // Validation reads the server's description; a path it does not serve fails.
  ASSERT_EQ(h->validate(io, settings.c_str(), out, sizeof out), 0) << tpdmc_last_error();
  // A user who has only the description URL: the UDN left empty or given as that URL, or
  // typed without "uuid:", becomes the device's own UDN.
  for (const std::string& typed : {std::string(), std::string("http://127.0.0.1:8200/rootDesc.xml"), udn.substr(5)}) {
    // Without this a later round could be answered by the device the round before had found, and
    // the typed form would go untested.
    tpdmc_devices_clear();
    std::string s = "{\"UDN\":\"" + typed + "\",\"Location\":\"http://127.0.0.1:8200/rootDesc.xml\"}";
    ASSERT_EQ(h->validate(io, s.c_str(), out, sizeof out), 0) << typed << ": " << tpdmc_last_error();
    // Validation hands back settings of its own, with the device's UDN filled in and Location left
    // out.
    EXPECT_EQ(std::string(out), "{\"RuntimeType\":\"DLNA\",\"UDN\":\"" + udn + "\"}") << typed;
    ASSERT_EQ(h->list(io, s.c_str(), "", out, sizeof out), 0) << typed << ": " << tpdmc_last_error();
    EXPECT_NE(std::string(out).find("\"path\":\"64\""), std::string::npos) << out;
  }
  std::string missing = "{\"UDN\":\"" + udn + "\",\"Location\":\"http://127.0.0.1:8200/missing.xml\"}";
  EXPECT_EQ(h->validate(io, missing.c_str(), out, sizeof out), TPRCH_E_NETWORK);
  EXPECT_NE(std::string(tpdmc_last_error()).find("description fetch failed: HTTP 404"), std::string::npos)
      << tpdmc_last_error();
  ASSERT_EQ(h->list(io, settings.c_str(), "", out, sizeof out), 0) << tpdmc_last_error();
  std::string root = out;
  EXPECT_NE(root.find("\"path\":\"64\""), std::string::npos) << root;
  ASSERT_EQ(h->list(io, settings.c_str(), "64", out, sizeof out), 0) << tpdmc_last_error();
  std::string folders = out;
  // The name comes before the path within an entry, so a search that starts at the name finds the
  // path of the same entry.
  size_t at = folders.find("\"name\":\"Big\"");
  ASSERT_NE(at, std::string::npos) << folders;
  std::string big_id = member(folders, "path", at);
  ASSERT_EQ(h->list(io, settings.c_str(), big_id.c_str(), out, sizeof out), 0) << tpdmc_last_error();
  std::string items = out;
  // Both the entries held and the server's own total have to be 300; a lost page of results would
  // make them differ.
  EXPECT_EQ(tpdmc_item_count(), 300);
  EXPECT_EQ(tpdmc_total_matches(), 300);

  // The stream URL opens.
  std::string id = member(items, "path");
  char url[2048];
  std::string entry = "{\"id\":\"" + id + "\"}";
  // The id is looked up in the last listing, so this has to come before another folder is listed.
  ASSERT_EQ(h->stream_url(io, settings.c_str(), entry.c_str(), url, sizeof url), 0);
  std::string u = member(url, "url");
  // ffprobe runs as a child in the same namespace and so reaches the server's loopback address.
  // The single quotes keep the shell from interpreting characters in the URL.
  std::string probe = tp_test::run_command("ffprobe -v error -show_entries format=format_name -of csv=p=0 '" + u + "'", &rc);
  EXPECT_EQ(rc, 0);
  EXPECT_NE(probe.find("mp4"), std::string::npos) << probe;

  // An unknown ObjectID is not found, not a network error.
  EXPECT_EQ(h->list(io, settings.c_str(), "no$such", out, sizeof out), TPRCH_E_NOTFOUND) << tpdmc_last_error();

  // The same server through an injected search answer.
  tpdmc_devices_clear();
  tpdmc_cache_clear();
  // The injected reply is passed in without an io argument, so the library needs one set
  // beforehand.
  tpdmc_set_io(io);
  std::string reply = "HTTP/1.1 200 OK\r\nST: urn:schemas-upnp-org:device:MediaServer:1\r\nUSN: " + udn +
                      "::urn:schemas-upnp-org:device:MediaServer:1\r\nLOCATION: http://127.0.0.1:8200/rootDesc.xml\r\n\r\n";
  ASSERT_EQ(tpdmc_fake_ssdp(reply.c_str()), 0) << tpdmc_last_error();
  // With no Location in these settings, the injected reply is the only source for the server's
  // address.
  std::string plain = "{\"UDN\":\"" + udn + "\"}";
  ASSERT_EQ(h->list(io, plain.c_str(), big_id.c_str(), out, sizeof out), 0) << tpdmc_last_error();
  EXPECT_EQ(tpdmc_item_count(), 300);

  // The server goes away mid-use: one clear failure, the device stays as discovery left it.
  kill(server.pid, SIGTERM);
  // Reaping the server makes sure that it has gone before the next request. Its pid may then be
  // reused, so it must not be signalled again.
  waitpid(server.pid, nullptr, 0);
  server.pid = -1;
  // A cached listing could otherwise answer for the dead server.
  tpdmc_cache_clear();
  EXPECT_EQ(h->list(io, plain.c_str(), big_id.c_str(), out, sizeof out), TPRCH_E_NETWORK);
  EXPECT_NE(std::string(tpdmc_last_error()).find("transport: "), std::string::npos) << tpdmc_last_error();
  // Nor does it validate any more, though discovery still holds it.
  EXPECT_EQ(h->validate(io, settings.c_str(), out, sizeof out), TPRCH_E_NETWORK);
  EXPECT_NE(std::string(tpdmc_last_error()).find("description fetch failed: "), std::string::npos)
      << tpdmc_last_error();
  tpdmc_set_io(nullptr);
}

}  // namespace

namespace {

// Here the server is found by a real multicast search across the veth pair, and the settings carry
// nothing but the UDN that search reported.
TEST(DlnaLive, MinidlnaLiveDiscovery) {
  Pair net;
  ASSERT_TRUE(net.ok) << "cannot make the namespaces";
  tp_test::TempDir d("tpdmc-disc");
  ASSERT_TRUE(make_media(d));
  tp_test::Child server;
  ASSERT_TRUE(start_minidlna(d, server, net.srv, net.veth + "a"));
  ASSERT_TRUE(scanned(d)) << tp_test::read_file(d / "err.log");
  reset_library();
  const quorvane_io* io = quorvane_io_over_http(test_curl_http(), nullptr);
  tpdmc_set_io(io);
  // This is the client's own end of the pair, so the searches go out on the link that leads to the
  // server.
  ASSERT_EQ(tpdmc_config("ssdp_if", "198.51.100.2"), 0);
  int n = discover();
  ASSERT_GE(n, 1) << tpdmc_last_error();
  std::string dev = tpdmc_device_json(0);
  EXPECT_NE(dev.find("\"location\":\"http://198.51.100.1:8200/rootDesc.xml\""), std::string::npos) << dev;
  std::string udn = member(dev, "udn");
  std::string settings = "{\"UDN\":\"" + udn + "\"}";
  std::string big = find_folder(tprch_get(), io, settings, 300);
  EXPECT_FALSE(big.empty());
  EXPECT_EQ(tpdmc_item_count(), 300);
  // The address disappears with the namespaces, so it must not stay configured for a later test.
  tpdmc_config("ssdp_if", nullptr);
  tpdmc_set_io(nullptr);
  stop(server);
}

TEST(DlnaLive, Gerbera) {
  Pair net;
  ASSERT_TRUE(net.ok) << "cannot make the namespaces";
  tp_test::TempDir d("tpdmc-gerbera");
  ASSERT_TRUE(make_media(d));
  tp_test::Child server;
  ASSERT_TRUE(server.start({"ip", "netns", "exec", net.srv, "gerbera", "-m", d / "gerbera", "-f", "cfg", "-e",
                            net.veth + "a", "-p", "49152", "-a", d / "media", "-l", d / "gerbera/gerbera.log"},
                           d / "err.log"));
  const std::string loc = "http://198.51.100.1:49152/description.xml";
  // The description doubles as the sign that gerbera is up. It is fetched from the client's side,
  // so the link is tested as well.
  ASSERT_TRUE(wait_for([&] { return !udn_of(loc).empty(); }, kPeerMs)) << tp_test::read_file(d / "err.log");
  std::string udn = udn_of(loc);
  reset_library();
  const quorvane_io* io = quorvane_io_over_http(test_curl_http(), nullptr);
  const tprch_handler* h = tprch_get();
  static char out[1 << 20];
  std::string settings = "{\"UDN\":\"" + udn + "\",\"Location\":\"" + loc + "\"}";
  ASSERT_EQ(h->list(io, settings.c_str(), "", out, sizeof out), 0) << tpdmc_last_error();
  std::string big;
  // The import runs on after the server answers.
  ASSERT_TRUE(wait_for(
      [&] {
        // Early rounds may see a folder that is only partly imported; without clearing the cache,
        // that short listing could be served again until the wait runs out.
        tpdmc_cache_clear();
        big = find_folder(h, io, settings, 300);
        return !big.empty();
      },
      kPeerMs));
  EXPECT_EQ(tpdmc_item_count(), 300);
  char url[2048];
  // find_folder() fills its own buffer, so the folder is listed again to get its entries into out.
  // It also makes it the last listing, which stream_url depends on.
  ASSERT_EQ(h->list(io, settings.c_str(), big.c_str(), out, sizeof out), 0);
  std::string entry = "{\"id\":\"" + member(out, "path") + "\"}";
  ASSERT_EQ(h->stream_url(io, settings.c_str(), entry.c_str(), url, sizeof url), 0);
  int rc;
  std::string probe = tp_test::run_command(
      "ffprobe -v error -show_entries format=format_name -of csv=p=0 '" + member(url, "url") + "'", &rc);
  EXPECT_EQ(rc, 0);
  EXPECT_NE(probe.find("mp4"), std::string::npos) << probe;
  // gerbera answers an unknown object with the generic 501, which is no "not found".
  EXPECT_EQ(h->list(io, settings.c_str(), "987654", out, sizeof out), TPRCH_E_NETWORK);
  EXPECT_STREQ(tpdmc_last_error(), "UPnP error 501: Action Failed");
  // Live discovery finds it too.
  tpdmc_devices_clear();
  tpdmc_set_io(io);
  tpdmc_config("ssdp_if", "198.51.100.2");
  int n = discover();
  EXPECT_GE(n, 1) << tpdmc_last_error();
  tpdmc_config("ssdp_if", nullptr);
  tpdmc_set_io(nullptr);
  stop(server);
}

}  // namespace
