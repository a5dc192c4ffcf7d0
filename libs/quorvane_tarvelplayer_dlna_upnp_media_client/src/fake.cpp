// In-memory fake transport and injected SSDP packets, for tests.
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "internal.h"
#include "tpdmc.h"

namespace tpdmc {
namespace {

// Stands in for the network by answering GET and POST from a table of canned routes, matched by
// exact URL. tpdmc_use_fake installs it as the transport, tpdmc_fake_set and tpdmc_fake_fail fill
// the table, and both request kinds end in answer. Injected SSDP packets take the same parse and
// cache path as live ones, so the route for a new device's description must be set before its
// packet is injected.
struct route {
  std::string url;
  int status = 0;
  std::string body;
  bool fail = false;
  std::string failure;
  int hits = 0;
};
std::vector<route> g_routes;
int g_total = 0;

// The pointer goes stale once a route is added or the table is reset, because the vector may move
// its elements.
route* find_route(const char* url) {
  for (auto& r : g_routes)
    if (r.url == url) return &r;
  return nullptr;
}

// Allocates with malloc because the receiver releases the text through fake_free, which calls
// free.
char* dup(const std::string& s) {
  char* p = static_cast<char*>(malloc(s.size() + 1));
  if (p) memcpy(p, s.c_str(), s.size() + 1);
  return p;
}

int answer(const char* url, char** body, int64_t* status, char** error) {
  *body = nullptr;
  *error = nullptr;
  *status = 0;
  route* r = url ? find_route(url) : nullptr;
  if (!r) {
    *error = dup("fake: no route for this URL");
    return -1;
  }
  // Counts scripted failures too, but not requests without a route.
  g_total++;
  r->hits++;
  if (r->fail) {
    *error = dup(r->failure);
    return -1;
  }
  *body = dup(r->body);
  if (!*body) {
    *error = dup("fake: oom");
    return -1;
  }
  *status = r->status;
  return 0;
}

int fake_get(void*, const char* url, char** body, int64_t* status, char** error) {
  return answer(url, body, status, error);
}
int fake_post(void*, const char* url, const char*, const char*, char** body, int64_t* status, char** error) {
  return answer(url, body, status, error);
}
void fake_free(void*, void* p) { free(p); }

const quorvane_io g_fake_io = {nullptr, fake_get, fake_post, fake_free};

}  // namespace
}  // namespace tpdmc

using namespace tpdmc;

extern "C" {

int tpdmc_use_fake(void) {
  startup();
  io_install_table(&g_fake_io);
  std::lock_guard<std::recursive_mutex> g(lock());
  // Set along with the fake transport so that ssdp_disable is on while requests are answered from
  // memory.
  g_cfg.ssdp_disable = true;
  return 0;
}
void tpdmc_fake_reset(void) {
  g_routes.clear();
  g_total = 0;
}
int tpdmc_fake_set(const char* url, int status, const char* body) {
  startup();
  if (!url || !body) {
    set_err("fake_set: null arg");
    return -1;
  }
  route* r = find_route(url);
  if (!r) {
    g_routes.emplace_back();
    r = &g_routes.back();
    r->url = url;
  }
  // Setting a route again replaces its answer and lifts an earlier failure, but keeps its hit
  // count.
  r->status = status;
  r->body = body;
  r->fail = false;
  return 0;
}
int tpdmc_fake_fail(const char* url, const char* message) {
  startup();
  if (!url) {
    set_err("fake_fail: null arg");
    return -1;
  }
  route* r = find_route(url);
  if (!r) {
    g_routes.emplace_back();
    r = &g_routes.back();
    r->url = url;
  }
  r->fail = true;
  r->failure = message ? message : "fake: transport failure";
  r->body.clear();
  return 0;
}
int tpdmc_fake_calls(const char* url) {
  // Null asks for the total over all routes; an unknown URL gives 0.
  if (!url) return g_total;
  route* r = find_route(url);
  return r ? r->hits : 0;
}
// Returns 0 on success, -1 for a null or unusable packet and -9 when the device could not be
// added.
int tpdmc_fake_ssdp(const char* packet) {
  startup();
  if (!packet) {
    set_err("fake_ssdp: null packet");
    return -1;
  }
  ssdp_packet p;
  int k = ssdp_parse_packet(packet, strlen(packet), &p);
  if (k != 1 && k != 2 && k != 3) {
    set_err("fake_ssdp: not a reply or alive NOTIFY (%d)", k);
    return -1;
  }
  if (k == 3) {
    char key[80];
    device_key(p.usn[0] ? p.usn : p.st, key, sizeof key);
    // A byebye succeeds even if the device was not cached.
    devices_remove_key(key);
    return 0;
  }
  char err[1024];
  // The null source skips the check that LOCATION lies on the sender, as an injected packet has
  // none.
  if (devices_add_from_reply(&p, nullptr, err, sizeof err) != 0) {
    set_err("%s", err);
    return -9;
  }
  return 0;
}
int tpdmc_fake_ssdp_sent(void) { return 0; }

}  // extern "C"
