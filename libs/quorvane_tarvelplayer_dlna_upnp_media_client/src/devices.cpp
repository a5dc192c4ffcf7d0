// SSDP packets, device descriptions and the device cache.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "internal.h"

namespace tpdmc {

// Discovers UPnP devices and keeps them in a fixed table whose first g_ndev entries are live. A
// search or an injected packet goes through ssdp_parse_packet to devices_add_from_reply, which
// refreshes a known key or fetches and parses the description before append_device stores it. The
// table is shared under the recursive lock(). Functions ending in _locked expect the caller to
// hold it, while fetching and parsing run without it, so the table is looked up again afterwards.
// Keys must come from device_key, because lookups are exact string compares.
static device g_dev[kMaxDevices];
static int g_ndev = 0;


// Header value of the first line "name:" (any case); false when absent.
static bool hdr(const char* text, size_t len, const char* name, char* out, size_t cap, size_t* full_len) {
  size_t nl = strlen(name);
  const char* p = text;
  const char* end = text + len;
  while (p < end) {
    // The text is bounded by len rather than by a terminator, so the last line may end at end
    // without a newline.
    const char* e = static_cast<const char*>(memchr(p, '\n', static_cast<size_t>(end - p)));
    if (!e) e = end;
    if (static_cast<size_t>(e - p) > nl && strncasecmp(p, name, nl) == 0 && p[nl] == ':') {
      const char* v = p + nl + 1;
      while (v < e && (*v == ' ' || *v == '\t')) ++v;
      const char* ve = e;
      while (ve > v && (ve[-1] == ' ' || ve[-1] == '\r')) --ve;
      *full_len = static_cast<size_t>(ve - v);
      copy_cutn(out, cap, v, *full_len);
      return true;
    }
    p = e + 1;
  }
  *full_len = 0;
  if (cap) out[0] = 0;
  return false;
}

static const char* memfind(const char* h, size_t n, const char* needle) {
  size_t k = strlen(needle);
  // Writing the bound as i + k <= n avoids the unsigned wrap that n - k would give when the needle
  // is longer than the text.
  for (size_t i = 0; i + k <= n; ++i)
    if (memcmp(h + i, needle, k) == 0) return h + i;
  return nullptr;
}

// Returns the packet kind (1 search answer, 2 alive, 3 byebye), 0 for a packet to ignore, and -1
// for a 200 answer whose ST, USN or LOCATION is missing or does not fit. On 0 or -1 out may be
// partly filled and must not be used.
int ssdp_parse_packet(const char* text, size_t len, ssdp_packet* out) {
  memset(out, 0, sizeof *out);
  out->max_age = 1800;
  // The minimum of 8 bytes keeps the 7-byte prefix compares below inside the text.
  if (!text || len < 8 || len > 4096) return 0;
  // An embedded NUL would make the copied C strings end earlier than the lengths measured by hdr.
  if (memchr(text, 0, len)) return 0;
  size_t n;
  // An overlong value is treated like a missing one instead of being kept truncated, since a cut
  // USN or URL would name something else. With a 160-byte st, 159 bytes pass and 160 fail. lo is
  // the shortest length accepted: 0 lets an empty ST through, 1 demands a non-empty LOCATION.
  auto field = [&](const char* name, char* dst, size_t cap, size_t lo, bool required) -> int {
    bool has = hdr(text, len, name, dst, cap, &n);
    if (!has || n < lo || n >= cap) {
      if (cap) dst[0] = 0;
      return required ? -1 : 0;
    }
    return 1;
  };
  auto max_age = [&]() {
    char cc[128];
    if (hdr(text, len, "CACHE-CONTROL", cc, sizeof cc, &n)) {
      const char* eq = strchr(cc, '=');
      if (eq) {
        long v = strtol(eq + 1, nullptr, 10);
        // Reads the number after the first '='. Values outside 60 to 86400 leave the default, so
        // "max-age=30" yields 1800 and "max-age=300" yields 300.
        if (v >= 60 && v <= 86400) out->max_age = static_cast<int>(v);
      }
    }
  };
  if (strncasecmp(text, "HTTP/1.", 7) == 0) {
    if (!memfind(text, len, " 200 ")) return 0;
    if (field("ST", out->st, sizeof out->st, 0, true) < 0) return -1;
    if (field("USN", out->usn, sizeof out->usn, 0, true) < 0) return -1;
    if (field("LOCATION", out->location, sizeof out->location, 1, true) < 0) return -1;
    out->kind = 1;
    max_age();
    return 1;
  }
  if (strncasecmp(text, "NOTIFY ", 7) == 0) {
    char nts[64];
    if (!hdr(text, len, "NTS", nts, sizeof nts, &n)) return 0;
    bool alive = strcasecmp(nts, "ssdp:alive") == 0, bye = strcasecmp(nts, "ssdp:byebye") == 0;
    if (!alive && !bye) return 0;
    // For a NOTIFY the NT header takes the place of ST, so st serves both packet forms.
    if (field("NT", out->st, sizeof out->st, 0, true) < 0) return 0;
    field("USN", out->usn, sizeof out->usn, 0, false);
    if (alive) {
      // An alive packet without a LOCATION is still reported. It can refresh a device already
      // cached, which needs no fetch.
      field("LOCATION", out->location, sizeof out->location, 1, false);
      out->kind = 2;
      max_age();
      return 2;
    }
    out->kind = 3;
    return 3;
  }
  return 0;
}

// Turns a USN or UDN into the lower-case cache key by cutting at the first "::".
// "uuid:AB-1::upnp:rootdevice" and "uuid:AB-1" both give "uuid:ab-1", so all announcements of one
// device share a key. Null gives an empty key; cap must be at least 1.
void device_key(const char* text, char* out, size_t cap) {
  if (!text) {
    out[0] = 0;
    return;
  }
  const char* s = text;
  // The search starts one character in, so a leading "uuid:" stays part of the key, while one
  // found later is dropped with everything before it.
  const char* u = strstr(text + (text[0] ? 1 : 0), "uuid:");
  if (u && u != text) s = u + 5;
  const char* e = strstr(s, "::");
  size_t n = e ? static_cast<size_t>(e - s) : strlen(s);
  copy_cutn(out, cap, s, n);
  for (char* p = out; *p; ++p)
    if (*p >= 'A' && *p <= 'Z') *p = static_cast<char>(*p - 'A' + 'a');
}

// Splits off the scheme and the lower-cased host. It fails rather than truncates when either does
// not fit, because a shortened host could compare equal to a different one.
bool url_host(const char* url, char* scheme, size_t scap, char* host, size_t hcap) {
  const char* sep = strstr(url, "://");
  if (!sep || static_cast<size_t>(sep - url) >= scap || sep == url) return false;
  copy_cutn(scheme, scap, url, static_cast<size_t>(sep - url));
  const char* h = sep + 3;
  const char* at = h;
  // user information never counts as the host
  const char* slash = strchr(h, '/');
  const char* atsign = strchr(h, '@');
  if (atsign && (!slash || atsign < slash)) return false;
  size_t n = strcspn(at, ":/?#");
  if (n == 0 || n >= hcap) return false;
  copy_cutn(host, hcap, at, n);
  for (char* p = host; *p; ++p)
    if (*p >= 'A' && *p <= 'Z') *p = static_cast<char>(*p - 'A' + 'a');
  return true;
}

bool same_host(const char* a, const char* b) {
  char sa[16], ha[256], sb_[16], hb[256];
  if (!url_host(a, sa, sizeof sa, ha, sizeof ha) || !url_host(b, sb_, sizeof sb_, hb, sizeof hb)) return false;
  return strcmp(ha, hb) == 0;
}

int resolve_url(const char* base, const char* rel, char* out, size_t cap, char* err, size_t err_size) {
  if (!base || !rel || !*base) {
    snprintf(err, err_size, "resolve: null url");
    return -1;
  }
  if (strstr(rel, "://")) {
    copy_cut(out, cap, rel);
    return 0;
  }
  const char* sep = strstr(base, "://");
  // The limits here and below (15, 255 and 1023) are the local buffer sizes less the terminator,
  // so an oversized base is refused rather than cut.
  if (!sep || sep == base || sep - base > 15) {
    snprintf(err, err_size, "resolve: bad base url");
    return -1;
  }
  char scheme[16], host[256], path[1024];
  copy_cutn(scheme, sizeof scheme, base, static_cast<size_t>(sep - base));
  const char* h = sep + 3;
  size_t hn = strcspn(h, ":/");
  if (hn == 0 || hn > 255) {
    snprintf(err, err_size, "resolve: bad base url");
    return -1;
  }
  copy_cutn(host, sizeof host, h, hn);
  const char* p = h + hn;
  long port;
  if (*p == ':') {
    char* e;
    port = strtol(p + 1, &e, 10);
    if (e == p + 1) {
      snprintf(err, err_size, "resolve: bad base url");
      return -1;
    }
    p = e;
  } else {
    // The fifth letter tells https from http: port 443 for "https", 80 for "http".
    port = (scheme[0] == 'h' && strlen(scheme) >= 5 && scheme[4] == 's') ? 443 : 80;
  }
  if (*p && *p != '/') {
    snprintf(err, err_size, "resolve: bad base url");
    return -1;
  }
  if (strlen(p) > 1023) {
    snprintf(err, err_size, "resolve: bad base url");
    return -1;
  }
  copy_cut(path, sizeof path, *p ? p : "/");
  char buf[4096];
  if (rel[0] == '/') {
    snprintf(buf, sizeof buf, "%s://%s:%ld%s", scheme, host, port, rel);
  } else {
    char* last = strrchr(path, '/');
    // Drops the base's last path segment but keeps its slash, which the relative part is then
    // appended to.
    if (last) last[1] = 0;
    snprintf(buf, sizeof buf, "%s://%s:%ld%s%s", scheme, host, port, path, rel);
  }
  copy_cut(out, cap < 1280 ? cap : 1280, buf);
  return 0;
}

// Fills d from the XML event stream, then requires a UDN and a deviceType, resolves control URLs
// and derives key and kind. d is cleared first, so after a failure it holds at most partial data.
// The caller still has to set max_age and last_seen.
int desc_parse(const char* text, size_t len, const char* location, device* d, char* err, size_t err_size) {
  memset(d, 0, sizeof *d);
  if (!text || !len) {
    snprintf(err, err_size, "empty description");
    return -1;
  }
  int maxb;
  {
    // The limit is copied out so that parsing runs without the lock.
    std::lock_guard<std::recursive_mutex> g(lock());
    maxb = g_cfg.desc_max_bytes;
  }
  if (len > static_cast<size_t>(maxb)) {
    snprintf(err, err_size, "description over desc_max_bytes");
    return -1;
  }
  xml* r = xml_open(text, len, err, err_size);
  if (!r) return -1;
  copy_cut(d->location, sizeof d->location, location);
  // Destination for the next text event, or null when the current element is of no interest. A tag
  // of either sort resets it, so text between elements is never stored.
  char* target = nullptr;
  size_t tcap = 0;
  bool in_service = false;
  service cur{};
  const char* s;
  size_t n;
  for (;;) {
    int ev = xml_next(r, &s, &n);
    // Zero is the end of the document and a negative event is an error. Both stop the loop, and
    // the fields gathered so far are judged by the checks after it.
    if (ev <= 0) break;
    if (ev == XML_START) {
      target = nullptr;
      struct {
        const char* name;
        char* dst;
        size_t cap;
      } top[] = {{"deviceType", d->device_type, sizeof d->device_type},
                 {"friendlyName", d->name, sizeof d->name},
                 {"manufacturer", d->manufacturer, sizeof d->manufacturer},
                 {"modelName", d->model, sizeof d->model},
                 {"UDN", d->udn, sizeof d->udn},
                 {"URLBase", d->url_base, sizeof d->url_base}};
      for (auto& t : top)
        if (strcmp(s, t.name) == 0) {
          target = t.dst;
          tcap = t.cap;
        }
      if (strcmp(s, "service") == 0) {
        in_service = true;
        cur = service{};
      } else if (in_service && strcmp(s, "serviceType") == 0) {
        target = cur.type;
        tcap = sizeof cur.type;
      } else if (in_service && strcmp(s, "controlURL") == 0) {
        target = cur.control;
        tcap = sizeof cur.control;
      }
    } else if (ev == XML_TEXT) {
      if (target) {
        copy_cutn(target, tcap, s, n);
        // Takes only the first text event of an element; a CDATA section delivered in several
        // pieces would otherwise overwrite the field with its last piece.
        target = nullptr;
      }
    } else if (ev == XML_ENDTAG) {
      target = nullptr;
      if (strcmp(s, "service") == 0 && in_service) {
        in_service = false;
        // A service is kept only with both type and control URL, and those past the eighth are
        // ignored because svc has 8 slots.
        if (cur.type[0] && cur.control[0] && d->nsvc < 8) d->svc[d->nsvc++] = cur;
      }
    }
  }
  xml_close(r);
  if (!d->udn[0]) {
    snprintf(err, err_size, "description has no UDN");
    return -1;
  }
  if (!d->device_type[0]) {
    snprintf(err, err_size, "description has no deviceType");
    return -1;
  }
  // Without a URLBase, relative control URLs resolve against the address the description came
  // from.
  if (!d->url_base[0]) copy_cut(d->url_base, sizeof d->url_base, d->location);
  for (int i = 0; i < d->nsvc; ++i) {
    if (strstr(d->svc[i].control, "://")) continue;
    char out[1280], e2[128];
    // A control URL that cannot be resolved stays relative; fetch_description later drops it
    // because same_host finds no host in it.
    if (resolve_url(d->url_base, d->svc[i].control, out, sizeof out, e2, sizeof e2) == 0)
      copy_cut(d->svc[i].control, sizeof d->svc[i].control, out);
  }
  device_key(d->udn, d->key, sizeof d->key);
  // The match ends at the colon before the version, so each version of the type qualifies.
  // Anything else keeps kind 0, which append_device refuses.
  if (strstr(d->device_type, "device:MediaRenderer:")) d->kind = 2;
  else if (strstr(d->device_type, "device:MediaServer:")) d->kind = 1;
  return 0;
}

void device_json_from(const device* d, sb* o) {
  sb_puts(o, "{\"udn\":");
  json_str(o, d->udn);
  sb_printf(o, ",\"kind\":%d,\"name\":", d->kind);
  json_str(o, d->name);
  sb_puts(o, ",\"manufacturer\":");
  json_str(o, d->manufacturer);
  sb_puts(o, ",\"model\":");
  json_str(o, d->model);
  sb_puts(o, ",\"location\":");
  json_str(o, d->location);
  sb_puts(o, ",\"device_type\":");
  json_str(o, d->device_type);
  // Milliseconds left until expiry: a max_age of 1800 seen 10 seconds ago gives 1790000. It is
  // negative for an expired entry not yet purged, and -1 when no lifetime is set.
  long long exp = d->max_age > 0 ? d->last_seen + d->max_age * 1000LL - now_ms() : -1;
  sb_printf(o, ",\"expires_ms\":%lld,\"services\":[", exp);
  for (int i = 0; i < d->nsvc; ++i) {
    if (i) sb_putc(o, ',');
    sb_puts(o, "{\"type\":");
    json_str(o, d->svc[i].type);
    sb_puts(o, ",\"control\":");
    json_str(o, d->svc[i].control);
    sb_putc(o, '}');
  }
  sb_puts(o, "]}");
}

// The index holds only while the lock is kept, since removals move entries.
int find_device_locked(const char* key) {
  for (int i = 0; i < g_ndev; ++i)
    if (strcmp(g_dev[i].key, key) == 0) return i;
  return -1;
}
bool device_copy(const char* udn, device* out) {
  char key[80];
  device_key(udn, key, sizeof key);
  std::lock_guard<std::recursive_mutex> g(lock());
  int i = find_device_locked(key);
  if (i < 0) return false;
  *out = g_dev[i];
  return true;
}
int device_count_locked() { return g_ndev; }
device* device_at_locked(int i) { return i >= 0 && i < g_ndev ? &g_dev[i] : nullptr; }

static void remove_at_locked(int i) {
  // Fills the gap with the last entry, so removal takes one copy but does not keep the order.
  g_dev[i] = g_dev[g_ndev - 1];
  g_ndev--;
}
void devices_remove_key(const char* key) {
  std::lock_guard<std::recursive_mutex> g(lock());
  int i = find_device_locked(key);
  if (i >= 0) remove_at_locked(i);
}
void devices_clear() {
  std::lock_guard<std::recursive_mutex> g(lock());
  // Only the count is reset; the old entries stay in memory but out of reach until overwritten.
  g_ndev = 0;
}
void devices_purge() {
  std::lock_guard<std::recursive_mutex> g(lock());
  int64_t now = now_ms();
  for (int i = 0; i < g_ndev;) {
    // After a removal the index stays put, because the former last entry now sits there and has
    // not been checked. Entries with a max_age of 0 or less never expire.
    if (g_dev[i].max_age > 0 && now >= g_dev[i].last_seen + g_dev[i].max_age * 1000LL) remove_at_locked(i);
    else ++i;
  }
}

// Fetches and parses; checks the control URLs stay on the description's host.
static int fetch_description(const char* location, device* d, char* err, size_t err_size) {
  size_t maxb;
  {
    std::lock_guard<std::recursive_mutex> g(lock());
    maxb = static_cast<size_t>(g_cfg.desc_max_bytes);
  }
  char* body = nullptr;
  size_t len = 0;
  int64_t status = 0;
  char e[512];
  int rc = http_get_bounded(location, maxb, &body, &len, &status, e, sizeof e);
  // For -3 the transport's own message is passed on without the usual prefix.
  if (rc == -3) {
    snprintf(err, err_size, "%s", e);
    return -1;
  }
  if (rc == -2) {
    snprintf(err, err_size, "description over desc_max_bytes");
    return -1;
  }
  if (rc != 0) {
    snprintf(err, err_size, "description fetch failed: %s", e);
    return -1;
  }
  // A status of 0 is accepted along with 2xx. From here on this function owns body and frees it on
  // each path.
  if (status != 0 && (status < 200 || status > 299)) {
    free(body);
    snprintf(err, err_size, "description fetch failed: HTTP %lld", static_cast<long long>(status));
    return -1;
  }
  rc = desc_parse(body, len, location, d, err, err_size);
  free(body);
  if (rc != 0) return -1;
  // Control URLs elsewhere than the description's host are dropped.
  int k = 0;
  // Compacts the array in place; k never passes i, so no unread entry is overwritten.
  for (int i = 0; i < d->nsvc; ++i)
    if (same_host(d->svc[i].control, location)) d->svc[k++] = d->svc[i];
  d->nsvc = k;
  return 0;
}

static int append_device(device* d, int max_age, char* err, size_t err_size) {
  if (d->kind == 0) {
    snprintf(err, err_size, "%s is %s: not a media device (Hue-style false positive dropped)",
             d->name[0] ? d->name : d->udn, d->device_type);
    return -1;
  }
  std::lock_guard<std::recursive_mutex> g(lock());
  // Looks the key up again even after devices_add_from_reply did, since the lock was released
  // during the fetch and another thread may have added the device. An existing entry only has its
  // lifetime renewed; the newly parsed details are discarded.
  int i = find_device_locked(d->key);
  d->max_age = max_age;
  d->last_seen = now_ms();
  if (i >= 0) {
    g_dev[i].max_age = max_age;
    g_dev[i].last_seen = d->last_seen;
    return 0;
  }
  // device_max can lower the limit but not raise it above the table size: 100 still gives 64.
  int cap = g_cfg.device_max < kMaxDevices ? g_cfg.device_max : kMaxDevices;
  if (g_ndev >= cap) {
    snprintf(err, err_size, "device cache full (%d)", cap);
    return -1;
  }
  g_dev[g_ndev++] = *d;
  return 0;
}

static bool http_location_from(const char* location, const char* src_ip) {
  if (strncmp(location, "http://", 7) != 0) return false;
  char s[16], h[256];
  if (!url_host(location, s, sizeof s, h, sizeof h)) return false;
  // A textual compare with the sender's dotted address, so a LOCATION that uses a host name is
  // refused.
  return strcmp(h, src_ip) == 0;
}

// Returns 0 when the device was refreshed or added, -1 with a message otherwise. A null src_ip
// skips the sender check on LOCATION.
int devices_add_from_reply(const ssdp_packet* p, const char* src_ip, char* err, size_t err_size) {
  char key[80];
  device_key(p->usn[0] ? p->usn : p->st, key, sizeof key);
  if (!key[0]) {
    snprintf(err, err_size, "no UDN in reply");
    return -1;
  }
  {
    std::lock_guard<std::recursive_mutex> g(lock());
    // A known device is refreshed without a fetch, so repeated answers cost no network traffic.
    // The full-cache test also comes before the fetch.
    int i = find_device_locked(key);
    if (i >= 0) {
      g_dev[i].max_age = p->max_age;
      g_dev[i].last_seen = now_ms();
      return 0;
    }
    int cap = g_cfg.device_max < kMaxDevices ? g_cfg.device_max : kMaxDevices;
    if (g_ndev >= cap) {
      snprintf(err, err_size, "device cache full (%d)", cap);
      return -1;
    }
  }
  if (src_ip && !http_location_from(p->location, src_ip)) {
    snprintf(err, err_size, "LOCATION is not http on the sender %s", src_ip);
    return -1;
  }
  // The struct is close to 5 KB, so it goes on the heap; append_device copies it into the table
  // and the temporary is deleted on success and failure alike.
  device* d = new device;
  int rc = fetch_description(p->location, d, err, err_size);
  if (rc == 0) rc = append_device(d, p->max_age, err, err_size);
  delete d;
  return rc;
}

bool device_keys_match(const char* a, const char* b) {
  // "uuid:ab-1" and "ab-1" match. The compare is case-sensitive and relies on both keys having
  // been lower-cased.
  auto bare = [](const char* k) { return strncmp(k, "uuid:", 5) == 0 ? k + 5 : k; };
  return strcmp(bare(a), bare(b)) == 0;
}

int devices_add_from_location(const char* location, const char* want_key, char* err, size_t err_size,
                              char* udn_out, size_t udn_cap) {
  if (strncmp(location, "http://", 7) != 0 && strncmp(location, "https://", 8) != 0) {
    snprintf(err, err_size, "Location is not an http(s) URL");
    return -1;
  }
  device* d = new device;
  int rc = fetch_description(location, d, err, err_size);
  // The identity check precedes append_device, so a mismatching device is never cached.
  if (rc == 0 && want_key && want_key[0] && !device_keys_match(d->key, want_key)) {
    snprintf(err, err_size, "device at Location is %s, not %s", d->udn, want_key);
    rc = -1;
  }
  // No SSDP packet supplies a lifetime here, so the parser's default of 1800 seconds is used.
  if (rc == 0) rc = append_device(d, 1800, err, err_size);
  if (rc == 0 && udn_out) copy_cut(udn_out, udn_cap, d->udn);
  delete d;
  return rc;
}

// ---- live search ----
static int wait_readable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  int r = poll(&p, 1, ms);
  // An interrupted wait counts as nothing to read, which lets the caller's loop go on to its
  // deadline.
  if (r < 0) return errno == EINTR ? 0 : -1;
  return r > 0 ? 1 : 0;
}

// Sends searches from tx, which also receives the direct answers, and listens on rx for multicast
// NOTIFYs. Returns 0 even when nothing was found, -1 for a bad ssdp_if and -3 for a socket
// failure. It blocks for the whole timeout, and description fetches inside the loop can stretch
// that.
int ssdp_discover_live(int kind, int timeout_ms, char* err, size_t err_size) {
  // This changes SIGPIPE for the whole process, not just for this call.
  signal(SIGPIPE, SIG_IGN);
  config cfg;
  {
    std::lock_guard<std::recursive_mutex> g(lock());
    // Works on a copy so the lock is not held through the search.
    cfg = g_cfg;
  }
  // Left at zero, this is INADDR_ANY and the system picks the interface.
  in_addr ifaddr{};
  if (cfg.ssdp_if[0] && inet_pton(AF_INET, cfg.ssdp_if, &ifaddr) != 1) {
    snprintf(err, err_size, "bad ssdp_if");
    return -1;
  }
  int tx = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (tx < 0) {
    snprintf(err, err_size, "socket: %d", errno);
    return -3;
  }
  // With loopback off, our own searches do not come back to rx, which is bound to the same port.
  unsigned char ttl = static_cast<unsigned char>(cfg.ssdp_ttl), loop = 0;
  setsockopt(tx, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
  setsockopt(tx, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop);
  setsockopt(tx, IPPROTO_IP, IP_MULTICAST_IF, &ifaddr, sizeof ifaddr);
  int rx = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (rx < 0) {
    snprintf(err, err_size, "socket: %d", errno);
    close(tx);
    return -3;
  }
  int one = 1;
  // Must precede bind, so the SSDP port can be shared with other programs that also set it.
  setsockopt(rx, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(cfg.ssdp_port));
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  if (bind(rx, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    snprintf(err, err_size, "bind %d: %d", cfg.ssdp_port, errno);
    close(tx);
    close(rx);
    return -3;
  }
  ip_mreq m{};
  inet_pton(AF_INET, cfg.ssdp_group, &m.imr_multiaddr);
  m.imr_interface = ifaddr;
  if (setsockopt(rx, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) != 0) {
    // When the join fails on the chosen interface, it is tried once more on loopback before giving
    // up.
    inet_pton(AF_INET, "127.0.0.1", &m.imr_interface);
    if (setsockopt(rx, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) != 0) {
      snprintf(err, err_size, "join: %d", errno);
      close(tx);
      close(rx);
      return -3;
    }
  }
  const char* targets[3];
  int nt = 0;
  // kind is a bit mask: 1 servers, 2 renderers, 3 both. "ssdp:all" is always sent as well, so at
  // most three targets are used.
  if (kind & 1) targets[nt++] = "urn:schemas-upnp-org:device:MediaServer:1";
  if (kind & 2) targets[nt++] = "urn:schemas-upnp-org:device:MediaRenderer:1";
  targets[nt++] = "ssdp:all";
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(cfg.ssdp_port));
  inet_pton(AF_INET, cfg.ssdp_group, &to.sin_addr);
  // UDP may lose packets, so the whole set is sent twice, about 100 ms apart.
  for (int burst = 0; burst < 2; ++burst) {
    for (int i = 0; i < nt; ++i) {
      char req[512];
      int n = snprintf(req, sizeof req, "M-SEARCH * HTTP/1.1\r\nHOST: %s:%d\r\nMAN: \"ssdp:discover\"\r\nMX: 3\r\nST: %s\r\n\r\n",
                       cfg.ssdp_group, cfg.ssdp_port, targets[i]);
      sendto(tx, req, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
    if (burst == 0) {
      int64_t until = now_ms() + 100;
      while (now_ms() < until) usleep(static_cast<useconds_t>((until - now_ms()) * 1000));
    }
  }
  int64_t until = now_ms() + timeout_ms;
  while (now_ms() < until) {
    int fd = -1;
    // Direct answers on tx are looked at first. The short waits of 10 and 15 ms keep either socket
    // from starving the other and let the deadline be checked often.
    if (wait_readable(tx, 10) == 1) fd = tx;
    else if (wait_readable(rx, 15) == 1) fd = rx;
    if (fd < 0) continue;
    char buf[4096];
    sockaddr_in from{};
    socklen_t fl = sizeof from;
    // Reads at most 4095 bytes to leave room for the terminator written below.
    ssize_t got = recvfrom(fd, buf, 4095, 0, reinterpret_cast<sockaddr*>(&from), &fl);
    if (got <= 0) continue;
    buf[got] = 0;
    ssdp_packet p;
    int k = ssdp_parse_packet(buf, static_cast<size_t>(got), &p);
    // Byebye packets are passed over during a search; only answers and alive notices lead to the
    // cache.
    if (k != 1 && k != 2) continue;
    char ip[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &from.sin_addr, ip, sizeof ip);
    char e2[512];
    // The result is ignored on purpose of the loop: one refused device must not end the search for
    // the others.
    devices_add_from_reply(&p, ip, e2, sizeof e2);
  }
  close(tx);
  close(rx);
  devices_purge();
  return 0;
}

}  // namespace tpdmc
