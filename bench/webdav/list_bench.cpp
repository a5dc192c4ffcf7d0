// Lists a 10,000-file folder from Apache and from nginx through the registry
// (tprch_list, with the plug-in loaded by dlopen as the application does),
// beside the raw PROPFIND transfer and expat reading the same answer.
#include <dlfcn.h>
#include <expat.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "curl_transport.h"
#include "quorvane_http_helpers.h"
#include "tp_testsupport.h"
#include "tprch.h"
#include "tpwd_internal.h"

using std::string;
namespace fs = std::filesystem;

namespace {

// Fills a folder with tiny files, serves it from Apache and nginx, and measures the listing layer
// by layer. For each server main times a raw PROPFIND and gives the body it returned to both expat
// and tpwd_dav_parse, so the parsers see identical bytes. It then times tprch_list, which asks the
// server again. That path runs through g_counting, which counts requests on their way to the curl
// table, so the plug-in must be registered and the io set before it.
const int kFiles = 10000;
const int kRuns = 5;

double now_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Counts the requests that reach the curl table.
int g_requests = 0;
// Forwards with the curl table's own context, since the ctx passed in belongs to g_counting and is
// null.
int counting_request(void* ctx, const quorvane_http_request* req, int64_t* st, char** err) {
  g_requests++;
  const quorvane_http* c = test_curl_http();
  return c->request(c->ctx, req, st, err);
}
void counting_free(void*, void* p) { free(p); }
const quorvane_http g_counting = {32, 1, nullptr, counting_request, counting_free};

// 500 tries with 10 ms pauses give a server about five seconds to open its port.
bool wait_port(int port) {
  for (int i = 0; i < 500; i++) {
    if (tp_test::can_connect(port)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// "Depth: 1" asks for the folder and its direct children, so one answer describes the whole
// listing.
string propfind(const string& url) {
  const char* lines[] = {"Depth: 1", "Content-Type: text/xml"};
  static const char body[] = "<?xml version=\"1.0\" encoding=\"utf-8\" ?><propfind xmlns=\"DAV:\"><allprop/></propfind>";
  string out;
  quorvane_http_request req{};
  req.struct_size = QUORVANE_HTTP_REQUEST_SIZE;
  req.method = "PROPFIND";
  req.url = url.c_str();
  req.headers = lines;
  req.header_count = 2;
  req.body = body;
  // sizeof counts the terminating NUL, which must not be sent.
  req.body_len = sizeof body - 1;
  req.on_header = [](void*, const char*, const char*) { return 0; };
  // The lambdas capture nothing, so they can serve as plain function pointers; the output string
  // reaches this one through ctx. The body may arrive in pieces, hence append.
  req.on_body = [](void* ctx, const void* d, uint64_t n) {
    static_cast<string*>(ctx)->append(static_cast<const char*>(d), size_t(n));
    return 0;
  };
  req.ctx = &out;
  int64_t st = 0;
  char* err = nullptr;
  const quorvane_http* c = test_curl_http();
  c->request(c->ctx, &req, &st, &err);
  free(err);
  return out;
}

// Counts start tags. The empty end-tag and text handlers make expat deliver those events too, so
// its time includes the callbacks. The last argument of XML_Parse marks the buffer as the final
// one.
int expat_elements(const string& body) {
  XML_Parser p = XML_ParserCreate("UTF-8");
  int n = 0;
  XML_SetUserData(p, &n);
  XML_SetElementHandler(p, [](void* u, const XML_Char*, const XML_Char**) { ++*static_cast<int*>(u); },
                        [](void*, const XML_Char*) {});
  XML_SetCharacterDataHandler(p, [](void*, const XML_Char*, int) {});
  XML_Parse(p, body.data(), int(body.size()), 1);
  XML_ParserFree(p);
  return n;
}

// The minimum is kept because other load on the machine can only add time. Whatever f assigns to
// captured variables is left from the last run, not from the fastest.
template <class F>
double best_of(F f) {
  double best = 1e18;
  for (int i = 0; i < kRuns; i++) {
    double t = now_ms();
    f();
    best = std::min(best, now_ms() - t);
  }
  return best;
}

}  // namespace

int main() {
  tp_test::TempDir dir("tpwd-bench");
  chmod(dir.path.c_str(), 0755);
  string media = dir / "media", big = media + "/big";
  fs::create_directories(big);
  for (int i = 0; i < kFiles; i++) {
    char name[64];
    // The number is padded to five digits, as in "/Episode 00042 - A Title.mkv", so all names have
    // the same length. The leading slash joins the name to the folder path.
    snprintf(name, sizeof name, "/Episode %05d - A Title.mkv", i);
    std::ofstream(big + name) << "x";
  }
  int crc;
  // Capital X adds the execute bit to directories but not to ordinary files, so www-data can enter
  // the folders and read what is in them.
  tp_test::run_command("chmod -R a+rX " + media, &crc);
  // Apache
  int ap = tp_test::free_port(), np = tp_test::free_port();
  string a = dir / "apache";
  fs::create_directories(a + "/run");
  // Apache's workers run as www-data, and the DAV lock database is placed in this directory.
  tp_test::run_command("chown www-data " + a + "/run", &crc);
  {
    std::ofstream conf(a + "/httpd.conf");
    conf << "ServerRoot " << a << "\nDefaultRuntimeDir " << a << "/run\nPidFile " << a << "/run/httpd.pid\nListen 127.0.0.1:"
         << ap << "\nServerName 127.0.0.1\nErrorLog " << a << "/error.log\n";
    // dav comes before dav_fs, which builds on it.
    for (const char* m : {"mpm_event", "authz_core", "mime", "dav", "dav_fs"})
      conf << "LoadModule " << m << "_module /usr/lib/apache2/modules/mod_" << m << ".so\n";
    conf << "TypesConfig /etc/mime.types\nUser www-data\nGroup www-data\nDavLockDB " << a << "/run/davlock\nDocumentRoot "
         << media << "\n<Directory " << media << ">\n  Dav On\n  Require all granted\n</Directory>\n";
  }
  string n = dir / "nginx";
  fs::create_directories(n + "/tmp");
  tp_test::run_command("chown www-data " + n + "/tmp", &crc);
  {
    std::ofstream conf(n + "/nginx.conf");
    // load_module has to stand before the events block. The loaded module is what lets nginx
    // answer PROPFIND, through dav_ext_methods below.
    conf << "load_module /usr/lib/nginx/modules/ngx_http_dav_ext_module.so;\ndaemon off; user www-data; "
         << "worker_processes 1;\npid " << n << "/nginx.pid; error_log " << n << "/error.log warn;\n"
         << "events { worker_connections 64; }\nhttp { include /etc/nginx/mime.types; access_log off;\n"
         << "  client_body_temp_path " << n << "/tmp/b; proxy_temp_path " << n << "/tmp/p; fastcgi_temp_path " << n
         << "/tmp/f; uwsgi_temp_path " << n << "/tmp/u; scgi_temp_path " << n << "/tmp/s;\n"
         << "  server { listen 127.0.0.1:" << np << "; root " << media
         << "; location / { dav_ext_methods PROPFIND OPTIONS; } } }\n";
  }
  tp_test::Child apache, nginx;
  // -DFOREGROUND here and "daemon off" in the nginx configuration keep both servers as direct
  // children, which the Child objects can hold on to.
  if (!apache.start({"apache2", "-f", a + "/httpd.conf", "-DFOREGROUND"}) || !wait_port(ap) ||
      !nginx.start({"nginx", "-e", n + "/error.log", "-p", n, "-c", n + "/nginx.conf"}) || !wait_port(np)) {
    fprintf(stderr, "servers did not start\n");
    return 1;
  }

  // RTLD_NOW resolves all symbols at once, so a missing one fails here and not in the middle of a
  // measurement.
  void* lib = dlopen(TPWD_PLUGIN, RTLD_NOW | RTLD_LOCAL);
  auto get = lib ? reinterpret_cast<tprch_get_fn>(dlsym(lib, "tprch_get")) : nullptr;
  if (!get) {
    fprintf(stderr, "cannot load %s\n", TPWD_PLUGIN);
    return 1;
  }
  tprch_reset();
  tprch_register(get());
  tprch_set_io(quorvane_io_over_http(&g_counting, nullptr));

  printf("listing a folder of %d files, best of %d runs\n", kFiles, kRuns);
  for (auto [name, port] : {std::pair<const char*, int>{"apache", ap}, {"nginx", np}}) {
    string base = "http://127.0.0.1:" + std::to_string(port);
    string body;
    // Each run replaces body, and the last answer is what both parsers read below.
    double raw = best_of([&] { body = propfind(base + "/big/"); });
    double exp = best_of([&] { expat_elements(body); });
    double ours_parse = best_of([&] {
      tpwd_items items;
      tpwd_warnings* w = new tpwd_warnings();
      tpwd_dav_parse(body.data(), body.size(), &items, w, nullptr, 0);
      // Freeing happens inside the timed function, so the figure covers building the items and
      // releasing them.
      tpwd_items_free(&items);
      delete w;
    });
    string settings = "{\"RuntimeType\":\"WebDAV\",\"FullUrl\":\"" + base + "\"}";
    int rc = 0, requests = 0;
    double list = best_of([&] {
      // Reset in each run, so requests holds the count of the last listing; otherwise five runs of
      // one request each would be reported as 5.
      g_requests = 0;
      rc = tprch_list(settings.c_str(), "/big");
      requests = g_requests;
    });
    // This is the length of the result text in bytes, not a number of entries, and is 0 when the
    // listing failed.
    size_t items = rc == 0 ? string(tprch_result()).size() : 0;
    printf("%-6s answer %7zu bytes | PROPFIND alone %7.1f ms | parse: ours %6.1f ms, expat %6.1f ms | "
           "tprch_list %7.1f ms (rc %d, %d PROPFIND%s, result %zu bytes) | goal < 1000 ms: %s\n",
           name, body.size(), raw, ours_parse, exp, list, rc, requests, requests == 1 ? "" : "s", items,
           rc == 0 && list < 1000 ? "met" : "MISSED");
  }
  tprch_set_io(nullptr);
  tprch_reset();
  return 0;
}
