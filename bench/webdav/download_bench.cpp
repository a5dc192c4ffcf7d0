// Downloads a 256 MiB file from nginx to disk through the process-wide client
// over the libcurl test table, beside the curl program fetching the same file,
// and shows that the peak memory does not grow with the file size.
#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "curl_transport.h"
#include "tp_testsupport.h"
#include "tpwd.h"

using std::string;
namespace fs = std::filesystem;

namespace {

// Serves a 64 MiB and a 256 MiB file from a private nginx and times fetching each to disk, through
// tpwd_download_to_file and through curl in turn, keeping the fastest of three. main writes the
// files and the configuration, waits for the port, then sets the HTTP table and server address
// before the first download. A failed or wrong-sized download ends the program with status 1.
double now_s() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// On Linux this is a high-water mark in KiB that never falls. It covers this process alone, so
// nginx and curl do not add to it.
long peak_kib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

bool wait_port(int port) {
  for (int i = 0; i < 500; i++) {
    if (tp_test::can_connect(port)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Writes the same 1 MiB block over and over, changing every eighth byte, so memory use does not
// depend on mib. The bytes written depend on i + j, so neighbouring blocks differ.
void make_file(const string& path, uint64_t mib) {
  std::ofstream f(path, std::ios::binary);
  string block(1 << 20, '\0');
  for (uint64_t i = 0; i < mib; i++) {
    for (size_t j = 0; j < block.size(); j += 8) block[j] = char(i + j);
    f.write(block.data(), std::streamsize(block.size()));
  }
  f.close();
  chmod(path.c_str(), 0644);
}

}  // namespace

int main() {
  tp_test::TempDir dir{"tpwd-bench-dl"};
  // nginx's workers run as www-data and must be able to pass through this directory to the files.
  chmod(dir.path.c_str(), 0755);
  string root = dir / "root", n = dir / "nginx", out = dir / "out.bin";
  fs::create_directories(root);
  fs::create_directories(n + "/tmp");
  chmod(root.c_str(), 0755);
  // The smaller size goes first: as the peak never falls, growth shown for 256 MiB is only what
  // exceeds the peak already reached.
  const uint64_t sizes[] = {64, 256};
  for (uint64_t s : sizes) make_file(root + "/f" + std::to_string(s) + ".bin", s);
  int port = tp_test::free_port();
  {
    std::ofstream conf(n + "/nginx.conf");
    conf << "daemon off; user www-data; worker_processes 1;\npid " << n << "/nginx.pid; error_log " << n
         << "/error.log warn;\nevents { worker_connections 64; }\nhttp { access_log off; sendfile on;\n"
         << "  client_body_temp_path " << n << "/tmp/body; proxy_temp_path " << n << "/tmp/proxy; fastcgi_temp_path "
         << n << "/tmp/fcgi;\n  uwsgi_temp_path " << n << "/tmp/uwsgi; scgi_temp_path " << n << "/tmp/scgi;\n"
         << "  server { listen 127.0.0.1:" << port << "; root " << root << "; }\n}\n";
  }
  tp_test::Child nginx;
  if (!nginx.start({"nginx", "-e", n + "/error.log", "-p", n, "-c", n + "/nginx.conf"}) || !wait_port(port)) {
    fprintf(stderr, "nginx did not start\n");
    return 1;
  }
  string base = "http://127.0.0.1:" + std::to_string(port);
  tpwd_set_http(test_curl_http());
  tpwd_set_server(base.c_str());
  printf("download to disk from nginx (best of 3)\n");
  for (uint64_t s : sizes) {
    string name = "/f" + std::to_string(s) + ".bin";
    double ours = 1e9, theirs = 1e9;
    long before = peak_kib();
    for (int run = 0; run < 3; run++) {
      fs::remove(out);
      double t0 = now_s();
      if (tpwd_download_to_file(name.c_str(), out.c_str()) != 0) {
        fprintf(stderr, "download failed: %s\n", tpwd_last_error());
        return 1;
      }
      ours = std::min(ours, now_s() - t0);
      if (fs::file_size(out) != s << 20) return 1;
      fs::remove(out);
      // The curl time includes starting the program.
      t0 = now_s();
      int rc = 0;
      tp_test::run_command("curl -s -o " + out + " " + base + name, &rc);
      theirs = std::min(theirs, now_s() - t0);
      if (rc != 0) return 1;
    }
    long grown = peak_kib() - before;
    // The ratio divides curl's time by ours, so above 1 means ours was faster: 0.25 s against 0.20
    // s prints 1.25.
    printf("  %4llu MiB: ours %8.1f MB/s   curl %8.1f MB/s   ratio %.2f   peak RSS growth %ld KiB\n",
           (unsigned long long)s, double(s << 20) / 1e6 / ours, double(s << 20) / 1e6 / theirs, theirs / ours,
           grown);
  }
  return 0;
}
