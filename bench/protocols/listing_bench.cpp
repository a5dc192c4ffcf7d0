// 10,000-entry folders listed on the player's path, SourceManager::browse with its
// connect, beside the reference clients on the same servers: smbclient `ls` on smbd,
// OpenSSH's sftp `ls` on sshd, nfs-ls on nfs-ganesha, and curl on the HTTP kinds with
// the requests our clients send: one PROPFIND (Depth 1) on nginx's WebDAV, the
// description and the same 256-item SOAP Browse pages on minidlna, the same 1,000-entry
// JSON pages of a TPFS folder served by nginx. Each side is timed as a whole process
// (this program runs itself with --list for ours); rounds alternate; medians. The curl
// rows also show both sides without their process start: our browse call beside curl's
// own transfer times, connect included on both. Runs
// inside the NFS live script's namespace, which it starts (minidlna's SSDP stays in it).
// TP_LISTING_ONLY="NFS,DLNA" runs only the rows whose label starts with one of the words;
// TP_LISTING_ROUNDS sets the rounds (5 by default, fewer are not taken).
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_util.h"
#include "smbd.h"
#include "sshd.h"
#include "source_manager.h"
#include "tp_http_servers.h"
#include "tp_testsupport.h"

extern char** environ;
using namespace tpshell;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kEntries = 10000;
int rounds() {
  const char* r = std::getenv("TP_LISTING_ROUNDS");
  const int n = r ? std::atoi(r) : 0;
  return n > 5 ? n : 5;
}

// Ours, in a process of its own: one browse, its item count on stdout (and the items
// with --names). An empty settings text is built from the URL and folder.
int listOnce(const char* type, const char* url, const char* folder, const char* settings, const char* path,
             bool names) {
  int argc = 1;
  char name[] = "listing";
  char* argv[] = {name, nullptr};
  QCoreApplication app(argc, argv);
  tp_test::TempDir tmp("tp-listing");
  auto store = StoreEngine::create(tmp / "store");
  store->open();
  FileClient files;
  SourceManager mgr(store, &files, std::make_shared<MemoryCredentialStore>(true));
  MediaSource src("L", "bench", type, url, folder, "", "", std::nullopt,
                  *settings ? std::optional<std::string>(settings) : std::nullopt);
  const auto t0 = Clock::now();
  BrowseOutcome out = mgr.browse(src, path, "");
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  if (out.error) {
    std::fprintf(stderr, "%s\n", out.error->c_str());
    return 1;
  }
  std::printf("%zu\nT=%.6f\n", out.items.size(), secs);
  if (names)
    for (const BrowseItem& b : out.items) std::printf("%s\t%s\t%s\n", b.name.c_str(), b.path.c_str(), b.rawJSON.c_str());
  return 0;
}

// Runs argv to its end with stdout to a file; the wall time in ms, -1 on failure.
double runTimed(const std::vector<std::string>& args, std::string* output) {
  char tmpl[] = "/tmp/tp-listing-out-XXXXXX";
  int fd = mkstemp(tmpl);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fd, 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> av;
  for (const std::string& a : args) av.push_back(const_cast<char*>(a.c_str()));
  av.push_back(nullptr);
  auto t0 = Clock::now();
  pid_t pid;
  int st = -1;
  if (posix_spawnp(&pid, av[0], &fa, nullptr, av.data(), environ) == 0) waitpid(pid, &st, 0);
  double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  posix_spawn_file_actions_destroy(&fa);
  ::close(fd);
  std::ifstream in(tmpl);
  output->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  unlink(tmpl);
  return WIFEXITED(st) && WEXITSTATUS(st) == 0 ? ms : -1;
}

// The sum of the "T=<seconds>" lines, in ms: our browse call, or curl's time of each
// transfer (-w); both connect included, process start left out. -1 when there are none.
double sumTimes(const std::string& s) {
  double sum = 0;
  bool any = false;
  for (size_t p = 0; (p = s.find("T=", p)) != std::string::npos; p += 2)
    if (p == 0 || s[p - 1] == '\n') {
      sum += std::atof(s.c_str() + p + 2);
      any = true;
    }
  return any ? sum * 1000 : -1;
}

constexpr const char* kCurlTime = "\\nT=%{time_total}\\n";

int countLines(const std::string& s, const char* mark) {
  int n = 0;
  for (size_t p = 0; (p = s.find(mark, p)) != std::string::npos; ++p) ++n;
  return n;
}

struct Row {
  std::string what;
  std::vector<std::string> ours, ref;
  const char* refMark;  // one per listed entry in the reference's output
};

bool wanted(const char* what) {
  const char* only = std::getenv("TP_LISTING_ONLY");
  if (!only || !*only) return true;
  std::string list = std::string(",") + only + ",";
  std::string word(what, std::strcspn(what, " "));
  return list.find("," + word + ",") != std::string::npos;
}

std::vector<std::string> ourArgs(const char* self, const char* type, const std::string& url,
                                 const std::string& folder, const std::string& settings, const std::string& path) {
  return {self, "--list", type, url, folder, settings, path};
}

void makeFiles(const std::string& dir) {
  std::filesystem::create_directories(dir);
  for (int i = 0; i < kEntries; ++i) std::ofstream(dir + "/item" + std::to_string(i) + ".mkv");
}

// The servers live as long as the rows: every one of them is kept here.
struct Servers {
  tp3c_test::Smbd smbd;
  sftpc_test::Sshd sshd;
  tp_test::TempDir http{"tp-listing-http"};
  tp_test::Nginx nginx;
  tp_test::TempDir dlna{"tp-listing-dlna"};
  tp_test::Child minidlna;
};

bool addSmb(const char* self, Servers& s, std::vector<Row>* rows) {
  if (!s.smbd.start()) {
    std::fprintf(stderr, "smbd: %s\n", s.smbd.error.c_str());
    return false;
  }
  makeFiles(s.smbd.share_dir() + "/many");
  const std::string port = std::to_string(s.smbd.port);
  const std::string settings =
      R"({"HostName":"127.0.0.1","Port":)" + port + R"(,"UserName":"smbtest","Password":"Secret123"})";
  rows->push_back({"SMB 3 (smbclient ls)", ourArgs(self, "SMB3", "", "", settings, "/media/many"),
                   {"smbclient", "//127.0.0.1/media", "-p", port, "-U", "smbtest%Secret123", "-c", "ls many/*"},
                   ".mkv"});
  return true;
}

// sshd with a password login; the reference answers its password through SSH_ASKPASS.
bool addSftp(const char* self, Servers& s, std::vector<Row>* rows) {
  const std::string fp = sftpc_test::make_host_key(s.sshd.run / "host_ed25519");
  if (fp.empty() || !s.sshd.start(s.sshd.run / "host_ed25519")) {
    std::fprintf(stderr, "sshd did not start\n");
    return false;
  }
  const std::string dir = s.sshd.run / "many";
  makeFiles(dir);
  chmod(dir.c_str(), 0755);
  const std::string askpass = s.sshd.run / "askpass";
  std::ofstream(askpass) << "#!/bin/sh\necho " << sftpc_test::kPass << "\n";
  chmod(askpass.c_str(), 0755);
  const std::string batch = s.sshd.run / "batch";
  std::ofstream(batch) << "ls -1 " << dir << "\n";
  setenv("SSH_ASKPASS", askpass.c_str(), 1);
  setenv("SSH_ASKPASS_REQUIRE", "force", 1);
  const std::string port = std::to_string(s.sshd.port);
  const std::string settings = R"({"HostName":"127.0.0.1","ServerPort":)" + port +
                               R"(,"UserName":"sshtest","Password":"SshPass123","HostFingerprint":")" + fp + R"("})";
  rows->push_back({"SFTP (OpenSSH sftp ls)", ourArgs(self, "SFTP", "", "", settings, dir),
                   {"sftp", "-o", "BatchMode=no", "-b", batch, "-P", port, "-o", "PubkeyAuthentication=no", "-o",
                    "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "sshtest@127.0.0.1"},
                   ".mkv"});
  return true;
}

// One nginx for WebDAV (dav_ext's PROPFIND) and a TPFS folder: its version, and the
// folder's JSON pages of 1,000 entries chained by their "next" cursor.
bool addHttp(const char* self, Servers& s, std::vector<Row>* rows) {
  const std::string www = s.http / "www";
  makeFiles(www + "/dav/many");
  std::filesystem::create_directories(www + "/pages");
  constexpr int kPage = 1000;
  for (int p = 0; p * kPage < kEntries; ++p) {
    std::ofstream f(www + "/pages/p" + (p ? std::to_string(p) : std::string()) + ".json");
    f << "{\"items\":[";
    for (int i = p * kPage; i < (p + 1) * kPage && i < kEntries; ++i)
      f << (i > p * kPage ? "," : "") << "{\"name\":\"item" << i << ".mkv\",\"kind\":\"file\",\"size\":" << 1000 + i
        << ",\"mtime_unix\":" << 1700000000 + i << "}";
    f << "]";
    if ((p + 1) * kPage < kEntries) f << ",\"next\":\"" << p + 1 << "\"";
    f << "}";
  }
  s.nginx.main_lines = "load_module /usr/lib/nginx/modules/ngx_http_dav_ext_module.so;\n";
  if (!s.nginx.start(s.http.path, "  access_log off;\n" +
                                      tp_test::Nginx::site(www,
                                                           "    location /dav/ { dav_ext_methods PROPFIND OPTIONS; }\n"
                                                           "    location = /api/Version { default_type text/plain; "
                                                           "return 200 \"1.2.0.0\"; }\n"
                                                           "    location /Big/ { default_type application/json;\n"
                                                           "      try_files /pages/p$arg_cursor.json =404; }\n"))) {
    std::fprintf(stderr, "nginx: %s\n", s.nginx.error.c_str());
    return false;
  }
  if (wanted("WebDAV"))
    rows->push_back({"WebDAV (curl PROPFIND)", ourArgs(self, "WebDAV", s.nginx.url("/dav/"), "", "", "/many"),
                     {"curl", "-s", "-w", kCurlTime, "-X", "PROPFIND", "-H", "Depth: 1", s.nginx.url("/dav/many/")},
                     ".mkv</D:href>"});
  if (wanted("TPFS")) {
    Row r{"TPFS (curl JSON pages)", ourArgs(self, "TPFS", s.nginx.url(""), "", "", "Big"),
          {"curl", "-s", "-w", kCurlTime}, "\"name\""};
    for (int p = 0; p * kPage < kEntries; ++p)
      r.ref.push_back(s.nginx.url("/Big/?format=json&limit=1000" + (p ? "&cursor=" + std::to_string(p) : "")));
    rows->push_back(r);
  }
  return true;
}

// minidlna over 10,000 hard links of one clip. The reference fetches the description
// and sends the same Browse pages our client sends, all in one curl process.
bool addDlna(const char* self, Servers& s, std::vector<Row>* rows) {
  const tp_test::TempDir& d = s.dlna;
  int rc = -1;
  tp_test::run_command("mkdir -p " + (d / "media/Big") + " " + (d / "db") + " " + (d / "log") + " && chmod -R 755 " +
                           d.path + " && ffmpeg -v error -f lavfi -i testsrc2=size=160x90:rate=10 -t 1 -c:v libx264 " +
                           "-pix_fmt yuv420p " + (d / "clip.mp4") + " && cd " + (d / "media/Big") +
                           " && for i in $(seq -w 1 " + std::to_string(kEntries) + "); do ln ../../clip.mp4 c$i.mp4; done",
                       &rc);
  if (rc) return std::fprintf(stderr, "DLNA media setup failed\n"), false;
  const int port = tp_test::free_port();
  std::ofstream(d / "minidlna.conf") << "media_dir=V," << (d / "media") << "\ndb_dir=" << (d / "db")
                                     << "\nlog_dir=" << (d / "log") << "\nport=" << port
                                     << "\nnetwork_interface=lo\ninotify=no\n";
  if (!s.minidlna.start({"minidlnad", "-S", "-f", d / "minidlna.conf", "-P", d / "pid"}, d / "err.log"))
    return std::fprintf(stderr, "minidlna did not start\n"), false;
  bool scanned = false;
  for (int i = 0; i < 1800 && !scanned; ++i) {
    scanned = tp_test::read_file(d / "log/minidlna.log").find("finished") != std::string::npos;
    if (!scanned) usleep(100000);
  }
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  const std::string desc = tp_test::run_command("curl -s " + base + "/rootDesc.xml", &rc);
  const size_t at = desc.find("<UDN>");
  if (!scanned || at == std::string::npos) return std::fprintf(stderr, "minidlna: no scan or description\n"), false;
  const std::string udn = desc.substr(at + 5, desc.find('<', at + 5) - at - 5);
  size_t ctl = desc.find("ContentDirectory:1");
  ctl = desc.find("<controlURL>", ctl);
  if (ctl == std::string::npos) return std::fprintf(stderr, "minidlna: no ContentDirectory\n"), false;
  const std::string control = base + desc.substr(ctl + 12, desc.find('<', ctl + 12) - ctl - 12);

  auto post = [&](std::vector<std::string>* av, const std::string& body) {
    for (const char* a : {"--next", "-s", "-w", kCurlTime, "-X", "POST", "-H", "Content-Type: text/xml; charset=\"utf-8\"", "-H",
                          "SOAPACTION: \"urn:schemas-upnp-org:service:ContentDirectory:1#Browse\"", "--data-binary"})
      av->push_back(a);
    av->push_back(body);
    av->push_back(control);
  };
  // The folder "Big" is the only child of the folders' view ("64").
  std::vector<std::string> find{"curl", "-s", "-o", "/dev/null", base + "/rootDesc.xml"};
  post(&find, tpbench::browseRequest("64", 0, 16));
  std::string found;
  runTimed(find, &found);
  const size_t c = found.find("container id=\"");
  if (c == std::string::npos) return std::fprintf(stderr, "minidlna: no folder in 64: %s\n", found.c_str()), false;
  const std::string big = found.substr(c + 14, found.find('"', c + 14) - c - 14);
  Row r{"DLNA (curl SOAP Browse)", ourArgs(self, "DLNA", base + "/rootDesc.xml", udn, "", big),
        {"curl", "-s", "-w", kCurlTime, base + "/rootDesc.xml"}, "&lt;item "};
  for (int start = 0; start < kEntries; start += 256) post(&r.ref, tpbench::browseRequest(big, start, 256));
  rows->push_back(r);
  return true;
}

int runInside(const char* self) {
  Servers servers;
  std::vector<Row> rows;
  if (wanted("SMB") && !addSmb(self, servers, &rows)) return 1;
  if (wanted("SFTP") && !addSftp(self, servers, &rows)) return 1;
  if (wanted("NFS"))
    rows.push_back({"NFS 3 (nfs-ls)",
                    ourArgs(self, "NFS", "", "", R"({"HostName":"127.0.0.1","UseSecuePort":false})", "/bench//folder"),
                    {"nfs-ls", "nfs://127.0.0.1/bench/folder"},
                    ".mkv"});
  if ((wanted("WebDAV") || wanted("TPFS")) && !addHttp(self, servers, &rows)) return 1;
  if (wanted("DLNA") && !addDlna(self, servers, &rows)) return 1;
  std::printf("%d-entry folders, whole processes, connect included, median of %d alternating rounds (load %s)\n",
              kEntries, rounds(), tpbench::loadavg().c_str());
  for (const Row& r : rows) {
    std::vector<double> ours, ref, oursIn, refIn;
    std::string out;
    int oursItems = 0, refItems = 0;
    for (int i = 0, n = rounds(); i < n; ++i) {
      ours.push_back(runTimed(r.ours, &out));
      oursItems = std::atoi(out.c_str());
      oursIn.push_back(sumTimes(out));
      ref.push_back(runTimed(r.ref, &out));
      refItems = countLines(out, r.refMark);
      refIn.push_back(sumTimes(out));
    }
    double o = tpbench::median(ours), f = tpbench::median(ref);
    std::printf("%-24s SourceManager::browse %7.1f ms (%d items)   reference %7.1f ms (%d entries)   %.2fx   "
                "(goal <= 1.5x; load %s)\n",
                r.what.c_str(), o, oursItems, f, refItems, o / f, tpbench::loadavg().c_str());
    // curl tells its own transfer times: both sides then also without their process start.
    if (const double oi = tpbench::median(oursIn), fi = tpbench::median(refIn); oi > 0 && fi > 0)
      std::printf("%-24s   after process start: browse %7.1f ms   curl's transfers %7.1f ms   %.2fx\n", "", oi, fi,
                  oi / fi);
    std::fflush(stdout);
  }
  std::printf("load after: %s\n", tpbench::loadavg().c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // --list TYPE URL FOLDER SETTINGS PATH [--names]
  if (argc >= 7 && std::strcmp(argv[1], "--list") == 0)
    return listOnce(argv[2], argv[3], argv[4], argv[5], argv[6], argc > 7 && std::strcmp(argv[7], "--names") == 0);
  if (std::getenv("TPNFS_LIVE_DIR")) return runInside(argv[0]);
  std::string cmd = std::string("bash ") + TPNFS_LIVE_SCRIPT + " --bench -- " + argv[0];
  return std::system(cmd.c_str()) == 0 ? 0 : 1;
}
