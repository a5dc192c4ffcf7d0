// A 10,000-item folder (20 pages of 500) from the stand-in server, listed
// through the handler registry with each plug-in loaded as the application
// loads it, over libcurl. The reference figure is the 1 s budget.
#include <dlfcn.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "curl_transport.h"
#include "quorvane_http_helpers.h"
#include "tp_testsupport.h"
#include "tprch.h"

// Makes a one-second tone, starts the server as a child process, and loads and registers each
// plug-in in turn before timing five listings of folder 2000 through it. The exit status is 0 only
// when both plug-ins list 10000 items in under 1000 ms; a failed setup step or listing ends the
// run at once with 1.
int main() {
  tp_test::TempDir dir("msbench");
  std::string media = dir / "tone.wav", log = dir / "requests.log";
  int rc = -1;
  tp_test::run_command("ffmpeg -nostdin -loglevel error -f lavfi -i sine=duration=1 -y '" + media + "' 2>&1", &rc);
  if (rc != 0) return std::printf("ffmpeg failed\n"), 1;
  tp_test::Child srv;
  if (!srv.start({"python3", MS_STANDIN_PY, "0", log, media, "10000"}, dir / "server.err"))
    return std::printf("stand-in did not start\n"), 1;
  char line[64];
  // The server's first output line carries its port: "ready 8123" passes the six-character check
  // and atoi reads 8123 from offset 6. Waiting for that line also keeps a listing from starting
  // before the server has announced itself.
  if (!fgets(line, sizeof line, srv.out) || strncmp(line, "ready ", 6) != 0)
    return std::printf("stand-in did not start\n"), 1;
  const int port = atoi(line + 6);
  tprch_set_io(quorvane_io_over_http(test_curl_http(), nullptr));
  const char* libs[][2] = {{"JELLYFIN", MS_JELLY_SO}, {"EMBY", MS_EMBY_SO}};
  int worst = 0;
  for (auto& l : libs) {
    // Both libraries are asked for the same symbol, tprch_get, so each is loaded with RTLD_LOCAL
    // and searched through its own handle. RTLD_NOW makes an unresolved symbol fail here instead
    // of during a timed listing.
    void* h = dlopen(l[1], RTLD_NOW | RTLD_LOCAL);
    if (!h) return std::printf("dlopen: %s\n", dlerror()), 1;
    auto get = (const tprch_handler* (*)())dlsym(h, "tprch_get");
    if (tprch_register(get()) != 0) return std::printf("register: %s\n", tprch_last_error()), 1;
    std::string settings = std::string("{\"RuntimeType\":\"") + l[0] + "\",\"FullUrl\":\"http://127.0.0.1:" +
                           std::to_string(port) + "\",\"APIKey\":\"standinkey77\"}";
    double best = 1e9;
    size_t items = 0;
    for (int run = 0; run < 5; ++run) {
      auto t0 = std::chrono::steady_clock::now();
      if (tprch_list(settings.c_str(), "2000") != 0) return std::printf("list: %s\n", tprch_last_error()), 1;
      double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
      if (ms < best) best = ms;
      items = 0;
      // Counts the "path" keys in the result, outside the timed span. Stepping p one character
      // past each match lets strstr find the next one.
      for (const char* p = tprch_result(); (p = strstr(p, "\"path\":")); ++p) ++items;
    }
    std::printf("%-8s list of %zu items (20 pages): ours %.1f ms (best of 5), reference budget 1000 ms\n", l[0],
                items, best);
    if (items != 10000 || best >= 1000) worst = 1;
  }
  return worst;
}
