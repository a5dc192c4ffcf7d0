// The two reference records: a media server ("JELLYFIN") and a debrid service
// ("ALLDEBRID"), both over the host transport.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "internal.h"
#include "tpjson.h"

namespace tprch {

// Implements two records that turn remote JSON answers into the forms dispatch accepts. Their
// functions parse the settings, make any requests through io_get and write the answer with ob_sb
// or directly; on most failures herr leaves an {"error":...} object beside the returned code.
// Media validation produces the FullUrl that listing and streaming require. The debrid functions
// start with ad_key and send their requests through ad_call, which unwraps the service's envelope.
// herr stores an empty string when its object does not fit.
void herr(char* out, int cap, std::string_view message) {
  std::string t = "{\"error\":";
  json_str(t, message);
  t += '}';
  if (t.size() < (size_t)(cap > 0 ? cap : 0)) {
    memcpy(out, t.c_str(), t.size() + 1);
  } else if (cap > 0) {
    out[0] = 0;
  }
}

namespace {
// Buffers from the transport go back through its own free_buf; plain free is used when the table
// has none.
void release(const quorvane_io* io, void* p) {
  if (!p) return;
  if (io->free_buf)
    io->free_buf(io->ctx, p);
  else
    free(p);
}
}  // namespace

// Converts a transport failure or an HTTP status into a record code: 401 and 403 become AUTH, 404
// NOTFOUND, 429 RATELIMIT, 503 NETWORK, and a leftover such as 302 PROTOCOL. The body is changed
// only for a 2xx answer.
int io_get(const quorvane_io* io, const std::string& url, std::string* body) {
  if (!io || !io->http_get) return TPRCH_E_NETWORK;
  char* b = nullptr;
  char* err = nullptr;
  int64_t status = 0;
  int rc = io->http_get(io->ctx, url.c_str(), &b, &status, &err);
  // The transport's error text is not passed on. It is released before the result is examined, so
  // that no later return can leak it.
  release(io, err);
  if (rc != 0) {
    release(io, b);
    return TPRCH_E_NETWORK;
  }
  if (status < 200 || status > 299) {
    release(io, b);
    if (status == 401 || status == 403) return TPRCH_E_AUTH;
    if (status == 404) return TPRCH_E_NOTFOUND;
    if (status == 429) return TPRCH_E_RATELIMIT;
    if (status >= 500) return TPRCH_E_NETWORK;
    return TPRCH_E_PROTOCOL;
  }
  try {
    // The copy may throw, and b is not owned by any object, so the handler below has to release
    // it. A null body counts as empty.
    body->assign(b ? b : "");
  } catch (const std::bad_alloc&) {
    release(io, b);
    return TPRCH_E_NETWORK;
  }
  release(io, b);
  return 0;
}

// The terminator needs a byte too, so "{}" requires a cap of at least 3. Nothing is written when
// the text does not fit.
int ob_sb(char* out, int cap, const std::string& text) {
  if (cap <= 0 || text.size() >= (size_t)cap) return TPRCH_E_BUFFER;
  memcpy(out, text.c_str(), text.size() + 1);
  return 0;
}

namespace {

std::string setting(const Dict& d, const char* key) {
  const std::string* v = d.get(key);
  return v ? *v : std::string();
}

// Records are called through plain function pointers, and dispatch frees its buffer after the call
// returns, so running out of memory must come back as a code and not as an exception.
template <class F>
int guarded(char* out, int cap, F&& f) {
  try {
    return f();
  } catch (const std::bad_alloc&) {
    herr(out, cap, "out of memory");
    return TPRCH_E_CONFIG;
  }
}

// ---- media server ----------------------------------------------------------------

int media_validate(const quorvane_io* io, const char* settings, char* out, int cap) {
  return guarded(out, cap, [&] {
    Dict d;
    const char* msg;
    if (!dict_parse_c(settings, &d, &msg)) {
      herr(out, cap, "settings are not a JSON object");
      return -8;
    }
    std::string su = setting(d, "ServerUrl"), host;
    size_t p = su.find("://");
    if (p != std::string::npos) {
      std::string rest = su.substr(p + 3);
      host = rest.substr(0, rest.find_first_of(":/?#"));
    } else {
      host = su;
    }
    if (host.empty() || host.size() > 255) {
      herr(out, cap, "ServerUrl is empty");
      return -8;
    }
    std::string h = setting(d, "UseHttps");
    // Surrounding blanks and letter case do not matter: " True " becomes "true" and selects https.
    // Any other value, "1" included, selects http.
    size_t a = h.find_first_not_of(" \t\r\n"), b = h.find_last_not_of(" \t\r\n");
    h = a == std::string::npos ? std::string() : h.substr(a, b - a + 1);
    for (size_t i = 0; i < h.size() && i < 7; i++)
      if (h[i] >= 'A' && h[i] <= 'Z') h[i] = (char)(h[i] + 32);
    std::string scheme = h == "true" ? "https" : "http";
    std::string port = setting(d, "ServerPort");
    if (port.empty()) port = "8096";
    std::string full = scheme + "://" + host + ":" + port;
    std::string body;
    int rc = io_get(io, full + "/System/Info/Public", &body);
    if (rc != 0) {
      herr(out, cap, "server did not answer /System/Info/Public");
      return rc;
    }
    // A plain text search for the quoted key, so the answer is not parsed as JSON at this point.
    if (body.find("\"Version\"") == std::string::npos) {
      herr(out, cap, "no Version in /System/Info/Public");
      return -5;
    }
    // This is a set of changes that check_output merges into the settings. FullUrl has to be kept
    // by the caller, because media_list and media_stream read it from there.
    std::string t = "{\"FullUrl\":";
    json_str(t, full);
    t += ",\"RuntimeType\":\"JELLYFIN\"}";
    // The buffer is emptied first, and -9 then makes dispatch call again with a larger one, which
    // repeats the server request.
    if (ob_sb(out, cap, t) != 0) {
      if (cap > 0) out[0] = 0;
      return -9;
    }
    return 0;
  });
}

int media_list(const quorvane_io* io, const char* settings, const char* path, char* out, int cap) {
  return guarded(out, cap, [&] {
    Dict d;
    const char* msg;
    if (!dict_parse_c(settings, &d, &msg)) {
      herr(out, cap, "settings are not a JSON object");
      return -8;
    }
    std::string full = setting(d, "FullUrl");
    if (full.empty()) {
      herr(out, cap, "FullUrl is empty: validate first");
      return -8;
    }
    std::string key = percent_encode(setting(d, "APIKey"));
    std::string pth = path ? path : "";
    // An empty path asks for the top level by leaving ParentId out.
    std::string url = pth.empty() ? full + "/Items?api_key=" + key
                                  : full + "/Items?ParentId=" + percent_encode(pth) + "&api_key=" + key;
    if (url.size() > 1199) {
      // A cut URL would ask for another folder.
      herr(out, cap, "request URL too long");
      return -8;
    }
    std::string body;
    int rc = io_get(io, url, &body);
    if (rc != 0) {
      herr(out, cap, rc == -2 ? "folder not found" : "Items request failed");
      return rc;
    }
    tpjson::Document doc;
    tpjson::Value items;
    // If parsing fails, items stays empty and takes the same error path as an answer without an
    // Items array.
    if (doc.parse(body)) items = doc.root().get("Items");
    if (!items.is_arr()) {
      herr(out, cap, "Items is not an array");
      return -5;
    }
    tpjson::Writer w;
    w.begin_array();
    for (tpjson::Value it : items.elements()) {
      if (!it.is_obj() || it.size() == 0) continue;
      tpjson::Value name = it.get("Name"), id = it.get("Id");
      // Items without a usable name are dropped here, since item_problem would otherwise reject
      // the complete list because of one of them.
      if (!name.is_str() || name.get_str().empty() || name.get_str().find('/') != std::string_view::npos) continue;
      if (!id.is_str()) continue;
      std::string sid(id.get_str());
      w.begin_object();
      w.member("name", name.get_str());
      w.member("path", "/" + sid);
      w.member("folder", it.get("IsFolder").is_true());
      int64_t size = -1;
      tpjson::Value sz = it.get("Size");
      // A missing, non-integer or out-of-range Size is reported as -1, the lowest value
      // item_problem accepts.
      if (!sz.is_int() || !sz.get_int64(&size)) size = -1;
      w.member("size", size);
      w.member("title", name.get_str());
      tpjson::Value y = it.get("ProductionYear");
      int64_t year;
      // Year is left out when it cannot be read, whereas size is written in every case.
      if (y.is_int() && y.get_int64(&year)) w.member("year", year);
      w.member("id", sid);
      w.end_object();
    }
    w.end_array();
    return ob_sb(out, cap, w.str());
  });
}

// Makes no request: the address is put together from FullUrl and the id that media_list wrote. The
// API key travels in the X-Emby-Token header and is not part of the URL.
int media_stream(const quorvane_io* io, const char* settings, const char* entry, char* out, int cap) {
  return guarded(out, cap, [&] {
    Dict d;
    const char* msg;
    if (!dict_parse_c(settings, &d, &msg)) {
      herr(out, cap, "settings are not a JSON object");
      return -8;
    }
    std::string full = setting(d, "FullUrl");
    if (full.empty()) {
      herr(out, cap, "FullUrl is empty");
      return -8;
    }
    tpjson::Document doc;
    tpjson::Value id;
    if (entry && doc.parse(entry, strlen(entry)) && doc.root().is_obj()) id = doc.root().get("id");
    if (!id.is_str() || id.get_str().empty()) {
      herr(out, cap, "entry has no id");
      return -2;
    }
    std::string url = full + "/Videos/" + percent_encode(id.get_str()) + "/stream?static=true";
    std::string t = "{\"url\":";
    json_str(t, url);
    t += ",\"headers\":{\"X-Emby-Token\":";
    json_str(t, setting(d, "APIKey"));
    t += "}}";
    return ob_sb(out, cap, t);
  });
}

// The null pointer stands for download. Dispatch tests it as well as the capability bits, so a
// download request passes this record over.
const tprch_handler k_fake_media = {"JELLYFIN", 0x33, media_validate, media_list, media_stream, nullptr};

// ---- debrid service ---------------------------------------------------------------

constexpr const char* kDefaultOrigin = "https://api.alldebrid.com";

// Holds what the debrid calls share. The key is already percent-encoded and can be placed in a
// query as it is; encoding it again would change it.
struct Ad {
  Dict d;
  std::string key;     // percent-encoded
  std::string origin;
};

// Writes its own error text, so callers just return a nonzero code. Unreadable settings and a
// missing APIKey give the same message.
int ad_key(const char* settings, Ad* ad, char* out, int cap) {
  const char* msg;
  if (!dict_parse_c(settings, &ad->d, &msg) || setting(ad->d, "APIKey").empty()) {
    herr(out, cap, "APIKey is empty");
    return -8;
  }
  ad->key = percent_encode(setting(ad->d, "APIKey"));
  ad->origin = setting(ad->d, "ApiOrigin");
  // An empty or missing ApiOrigin selects the default; any other value is put before the request
  // paths unchanged.
  if (ad->origin.empty()) ad->origin = kDefaultOrigin;
  return 0;
}

// One GET with the service's answer envelope; on 0 *data is its "data" member.
int ad_call(const quorvane_io* io, const std::string& url, tpjson::Document* doc, tpjson::Value* data) {
  std::string body;
  int rc = io_get(io, url, &body);
  if (rc != 0) return rc;
  if (!doc->parse(body)) return -5;
  tpjson::Value root = doc->root();
  if (!root.is_obj() || root.size() == 0) return -5;
  tpjson::Value st = root.get("status");
  if (!st.is_str()) return -5;
  if (st.get_str() == "success") {
    *data = root.get("data");
    return 0;
  }
  // Stays empty when the error has no string code, which leads to the general -5 at the end.
  // Prefixes decide the other cases: a code such as AUTH_X gives -1.
  std::string_view code;
  tpjson::Value err = root.get("error");
  if (err.is_obj() && err.get("code").is_str()) code = err.get("code").get_str();
  if (code.substr(0, 5) == "AUTH_") return -1;
  if (code.substr(0, 14) == "MAGNET_INVALID") return -2;
  if (code == "LINK_HOST_NOT_SUPPORTED") return -2;
  return -5;
}

// The result already contains a query, so callers add further parameters with "&".
std::string ad_url(const Ad& ad, const char* path) {
  return ad.origin + path + "?agent=tarvelplayer&apikey=" + ad.key;
}

int ad_validate(const quorvane_io* io, const char* settings, char* out, int cap) {
  return guarded(out, cap, [&] {
    Ad ad;
    if (int rc = ad_key(settings, &ad, out, cap)) return rc;
    tpjson::Document doc;
    tpjson::Value data;
    int rc = ad_call(io, ad_url(ad, "/v4/user"), &doc, &data);
    if (rc != 0) {
      herr(out, cap, "user request failed");
      return rc;
    }
    if (cap < 3) return -9;
    // An empty object means no changes. After the merge in check_output the settings keep their
    // values, apart from a RuntimeType or ID that has to be filled in.
    memcpy(out, "{}", 3);
    return 0;
  });
}

// False for a missing value, a non-integer or an integer outside int64_t. The callers then skip
// the entry, fail or use a substitute.
bool read_int(const tpjson::Value& v, int64_t* out) { return v.is_int() && v.get_int64(out); }

// Without a path it lists the magnets as folders; with one it lists the links of that single
// magnet. Both use the same status request, and the selection happens here.
int ad_list(const quorvane_io* io, const char* settings, const char* path, char* out, int cap) {
  return guarded(out, cap, [&] {
    Ad ad;
    if (int rc = ad_key(settings, &ad, out, cap)) return rc;
    bool one = path && *path;
    long long want = 0;
    if (one) {
      const char* p = path;
      // "m12" selects id 12. A lone "m" must be refused separately, because strtoll would read the
      // empty rest as 0 and report no error.
      bool ok = p[0] == 'm' && p[1] != 0;
      if (ok) {
        char* end = nullptr;
        // strtoll sets errno on overflow but does not clear it on success, so an old value would
        // make a good number look bad.
        errno = 0;
        want = strtoll(p + 1, &end, 10);
        ok = errno == 0 && end && *end == 0 && want >= 0;
      }
      if (!ok) {
        herr(out, cap, "no such folder");
        return -2;
      }
    }
    tpjson::Document doc;
    tpjson::Value data;
    int rc = ad_call(io, ad_url(ad, "/v4/magnet/status"), &doc, &data);
    if (rc != 0) {
      herr(out, cap, "magnet/status failed");
      return rc;
    }
    tpjson::Value mags = data.get("magnets");
    if (!mags.is_arr()) {
      herr(out, cap, "magnets is not an array");
      return -5;
    }
    tpjson::Writer w;
    w.begin_array();
    bool found = false;
    for (tpjson::Value m : mags.elements()) {
      if (!m.is_obj() || m.size() == 0) continue;
      int64_t id;
      if (!read_int(m.get("id"), &id)) continue;
      if (!one) {
        tpjson::Value fn = m.get("filename");
        if (!fn.is_str() || fn.get_str().empty()) continue;
        int64_t size;
        if (!read_int(m.get("size"), &size)) size = -1;
        w.begin_object();
        w.member("name", fn.get_str());
        w.member("path", "/m" + std::to_string(id));
        w.member("folder", true);
        w.member("size", size);
        w.end_object();
        continue;
      }
      if (id != want) continue;
      // Set before the links are checked. A known magnet without a links array therefore gives an
      // empty list, while an unknown id gives -2.
      found = true;
      tpjson::Value links = m.get("links");
      if (!links.is_arr()) continue;
      unsigned long n = 0;
      for (tpjson::Value l : links.elements()) {
        // Counted before any link is skipped, so the number in the path is the position in the
        // service's own array. If link 0 of magnet 7 is unusable, link 1 is still "/m7/1".
        unsigned long pos = n++;
        if (!l.is_obj() || l.size() == 0) continue;
        tpjson::Value fn = l.get("filename"), link = l.get("link");
        if (!fn.is_str() || fn.get_str().empty() || fn.get_str().find('/') != std::string_view::npos) continue;
        if (!link.is_str()) continue;
        int64_t size;
        if (!read_int(l.get("size"), &size)) size = -1;
        w.begin_object();
        w.member("name", fn.get_str());
        w.member("path", "/m" + std::to_string(id) + "/" + std::to_string(pos));
        w.member("folder", false);
        w.member("size", size);
        // ad_stream reads this member back from the entry and unlocks it.
        w.member("locator", link.get_str());
        w.end_object();
      }
    }
    w.end_array();
    if (one && !found) {
      herr(out, cap, "no such folder");
      return -2;
    }
    return ob_sb(out, cap, w.str());
  });
}

int ad_unlock(const quorvane_io* io, const Ad& ad, std::string_view link, tpjson::Document* doc,
              tpjson::Value* data) {
  return ad_call(io, ad_url(ad, "/v4/link/unlock") + "&link=" + percent_encode(link), doc, data);
}

int ad_stream(const quorvane_io* io, const char* settings, const char* entry, char* out, int cap) {
  return guarded(out, cap, [&] {
    Ad ad;
    if (int rc = ad_key(settings, &ad, out, cap)) return rc;
    tpjson::Document edoc;
    tpjson::Value loc;
    if (entry && edoc.parse(entry, strlen(entry)) && edoc.root().is_obj()) loc = edoc.root().get("locator");
    // The locator comes from a file entry of ad_list. A folder entry has none and ends here with
    // -2, before any unlock request is sent.
    if (!loc.is_str() || loc.get_str().empty()) {
      herr(out, cap, "entry has no locator");
      return -2;
    }
    tpjson::Document doc;
    tpjson::Value data;
    int rc = ad_unlock(io, ad, loc.get_str(), &doc, &data);
    if (rc != 0) {
      herr(out, cap, "link/unlock failed");
      return rc;
    }
    tpjson::Value link = data.get("link");
    if (!link.is_str() || link.get_str().empty()) {
      herr(out, cap, "unlock has no link");
      return -5;
    }
    std::string t = "{\"url\":";
    json_str(t, link.get_str());
    t += '}';
    return ob_sb(out, cap, t);
  });
}

// Uploads the magnet, requires it to be ready, reads its links, picks the largest and unlocks that
// one. Each request needs a value from the one before, so the order is fixed, and a failure stops
// the sequence.
int ad_download(const quorvane_io* io, const char* settings, const char* config, char* out, int cap) {
  return guarded(out, cap, [&] {
    Ad ad;
    if (int rc = ad_key(settings, &ad, out, cap)) return rc;
    tpjson::Document cdoc;
    tpjson::Value link;
    bool keep_instant_only = false;
    if (config && cdoc.parse(config, strlen(config)) && cdoc.root().is_obj()) {
      link = cdoc.root().get("Link");
      keep_instant_only = cdoc.root().get("KeepInstantOnly").is_true();
    }
    if (!link.is_str() || link.get_str().empty()) {
      herr(out, cap, "config has no Link");
      return -8;
    }
    std::string enc = percent_encode(link.get_str());
    // The limit applies to the encoded text, which can be longer than the Link in the config.
    if (enc.size() > 3000) {
      herr(out, cap, "Link too long");
      return -8;
    }
    tpjson::Document udoc;
    tpjson::Value udata;
    int rc = ad_call(io, ad_url(ad, "/v4/magnet/upload") + "&magnets[]=" + enc, &udoc, &udata);
    if (rc != 0) {
      herr(out, cap, "magnet/upload failed");
      return rc;
    }
    // One magnet was sent, so only the first entry of the answer matters. The test below also
    // covers an answer with no entries.
    tpjson::Value first = udata.get("magnets").at(0);
    int64_t id;
    if (!first.is_obj() || first.size() == 0 || !read_int(first.get("id"), &id)) {
      herr(out, cap, "upload has no magnet id");
      return -5;
    }
    std::string ids = std::to_string(id);
    if (!first.get("ready").is_true()) {
      // By default the magnet stays in the account although the call fails with -2. Only
      // KeepInstantOnly set to true leads to the delete request.
      if (!keep_instant_only) {
        herr(out, cap, "not instantly available (kept)");
        return -2;
      }
      tpjson::Document ddoc;
      tpjson::Value ddata;
      // The outcome of the delete is not looked at. The caller gets -2 either way, since the
      // magnet was not ready.
      ad_call(io, ad_url(ad, "/v4/magnet/delete") + "&id=" + ids, &ddoc, &ddata);
      herr(out, cap, "not instantly available (deleted, KeepInstantOnly)");
      return -2;
    }
    tpjson::Document sdoc;
    tpjson::Value sdata;
    rc = ad_call(io, ad_url(ad, "/v4/magnet/status") + "&id=" + ids, &sdoc, &sdata);
    if (rc != 0) {
      herr(out, cap, "magnet/status failed");
      return rc;
    }
    // With an id in the request, magnets is read as one object that holds links, whereas ad_list
    // reads an array of magnets.
    tpjson::Value links = sdata.get("magnets").get("links");
    tpjson::Value best;
    int64_t best_size = -1;
    for (tpjson::Value l : links.elements()) {
      int64_t size;
      if (!l.get("link").is_str() || !read_int(l.get("size"), &size) || size < 0) continue;
      // The comparison is strict, so the earlier link wins a tie: sizes 700, 900, 900 select the
      // second. Links without a readable size of at least 0 were skipped above.
      if (!best || size > best_size) {
        best = l;
        best_size = size;
      }
    }
    if (!best) {
      herr(out, cap, "ready magnet has no links");
      return -5;
    }
    tpjson::Document ldoc;
    tpjson::Value ldata;
    rc = ad_unlock(io, ad, best.get("link").get_str(), &ldoc, &ldata);
    if (rc != 0) {
      herr(out, cap, "link/unlock failed");
      return rc;
    }
    tpjson::Value url = ldata.get("link");
    if (!url.is_str()) {
      herr(out, cap, "unlock has no link");
      return -5;
    }
    int64_t size;
    // Prefers the size reported by the unlock and falls back to the one from the status answer,
    // which is known to be 0 or more.
    if (!read_int(ldata.get("filesize"), &size)) size = best_size;
    std::string t = "{\"InstantURL\":";
    json_str(t, url.get_str());
    t += ",\"InstantName\":";
    tpjson::Value fn = ldata.get("filename");
    if (fn.is_str())
      json_str(t, fn.get_str());
    else
      t += "null";
    // The magnet id goes into Payload as a number. InstantName is null when the service gave no
    // filename.
    t += ",\"InstantSize\":" + std::to_string(size) + ",\"Payload\":{\"id\":" + ids + "}}";
    return ob_sb(out, cap, t);
  });
}

const tprch_handler k_fake_debrid = {"ALLDEBRID", 0x27, ad_validate, ad_list, ad_stream, ad_download};

}  // namespace
}  // namespace tprch

using namespace tprch;

extern "C" {

// Returns pointers to constant static records, so the caller can register them without copying and
// must not free them. Any number other than 0 or 1 gives nullptr.
TPRCH_API const tprch_handler* tprch_fake_handler(int which) {
  if (which == 0) return &k_fake_media;
  if (which == 1) return &k_fake_debrid;
  return nullptr;
}

}  // extern "C"
