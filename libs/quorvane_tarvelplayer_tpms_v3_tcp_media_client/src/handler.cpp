// The runtime-config handler record: validate, list and stream URLs of TPMS sources.
#include <charconv>
#include <cstring>
#include <string>

#include "internal.h"
#include "tpjson.h"
#include "tprch.h"

namespace tpms3c {

// Offers the client as a table of callbacks that take JSON and write JSON into the caller's
// buffer. Validating and listing read the settings, reuse or replace the shared connection, and
// translate client codes into handler codes; building a stream URL sends nothing. Output is all or
// nothing, so a buffer that is too small never receives cut JSON. A port that is neither an
// integer nor text keeps the default, while a bad number or text gives -1.
int port_setting(tpjson::Value p) {
  long long port = TPMS3C_DEFAULT_PORT;
  int64_t iv = 0;
  if (p.is_int()) {
    port = p.get_int64(&iv) ? iv : -1;
  } else if (p.is_str()) {
    std::string_view t = p.get_str();
    auto r = std::from_chars(t.data(), t.data() + t.size(), port);
    if (r.ec != std::errc() || r.ptr != t.data() + t.size()) port = -1;
  }
  return port < 1 || port > 65535 ? -1 : int(port);
}

namespace {

struct Settings {
  std::string host;
  int port = TPMS3C_DEFAULT_PORT;
};

// 0, or -8 with the failure text in *err.
int load_settings(const char* json, Settings* out, std::string* err) {
  if (!json) {
    *err = "settings JSON is NULL";
    return -8;
  }
  tpjson::Document doc;
  if (!doc.parse(json, std::strlen(json)) || !doc.root().is_obj()) {
    *err = "settings are not a JSON object";
    return -8;
  }
  tpjson::Value root = doc.root();
  // The first key holding a non-empty text wins, so an empty Host with Server set to "nas" gives
  // "nas".
  for (const char* key : {"Host", "Server", "IP", "ServerHost", "RemoteHostName"}) {
    tpjson::Value v = root.get(key);
    if (v.is_str() && !v.get_str().empty()) {
      // The cut keeps the name within what tpms3c_connect accepts, which is fewer than 256 bytes.
      out->host = std::string(v.get_str().substr(0, 255));
      break;
    }
  }
  if (out->host.empty()) {
    *err = "settings key Host is missing (the TPMS source needs the server address)";
    return -8;
  }
  int port = port_setting(root.get("Port"));
  if (port < 0) {
    *err = "Port is not a TCP port (1..65535)";
    return -8;
  }
  out->port = port;
  return 0;
}

// Writes text when it fits with its NUL; otherwise an empty text (when there is room for one).
int put_out(const std::string& text, char* out, int cap) {
  // The NUL counts too: a text of 10 bytes needs a cap of 11.
  if (!out || cap <= 0) return -9;
  if (text.size() + 1 > size_t(cap)) {
    out[0] = 0;
    return -9;
  }
  std::memcpy(out, text.c_str(), text.size() + 1);
  return 0;
}

// When the message does not fit, the buffer is left as it was; the caller's return code still
// reports the failure.
void put_error(const std::string& text, char* out, int cap) {
  tpjson::Writer w(tpjson::Utf8::Replace);
  w.begin_object().member("error", text).end_object();
  if (out && cap > 0 && w.str().size() + 1 <= size_t(cap)) std::memcpy(out, w.str().c_str(), w.str().size() + 1);
}

// Connects for a call unless already connected to the same server. 0 or a handler code.
int ensure_connection(const Settings& st) {
  if (connected_to(st.host, st.port)) return 0;
  // tpms3c_connect refuses while a connection exists, so one to another server has to be dropped
  // first. That also clears its items and open file.
  tpms3c_disconnect();
  int32_t r = tpms3c_connect(st.host.c_str(), st.port, timeout_now());
  // Only a refused argument counts as a settings error; other connect failures are reported as -4.
  if (r == -1) return -8;
  if (r < 0) return -4;
  return 0;
}

// Reads the code recorded by the latest client call, so it must run directly after the failed
// listing, before another call can replace it.
int listing_code() {
  switch (tpms3c_last_code()) {
    case -4: return -2;
    case -3:
    case -2: return -4;
    default: return -5;
  }
}

// Validation goes beyond the settings: it needs a completed handshake, unless the same server is
// already connected. On success the connection stays open for a listing to reuse.
int h_validate(const quorvane_io*, const char* settings, char* out, int cap) {
  Settings st;
  std::string err;
  if (int rc = load_settings(settings, &st, &err)) {
    put_error(err, out, cap);
    return rc;
  }
  if (int rc = ensure_connection(st)) return rc;
  std::string platform;
  int32_t version = 0;
  int dialect = 0;
  {
    // The three values are copied under one lock, so that they describe the same connection.
    State& s = state();
    std::lock_guard<std::mutex> lk(s.mu);
    platform = s.platform;
    version = s.version;
    dialect = s.connected ? s.dialect : 0;
  }
  std::string text;
  try {
    tpjson::Writer w(tpjson::Utf8::Replace);
    w.begin_object()
        .member("RuntimeType", "TPMS")
        .member("Host", st.host)
        .member("Port", std::to_string(st.port))
        .member("Dialect", wire_dialect_name(dialect))
        .member("Version", std::to_string(version));
    if (!platform.empty()) w.member("ServerPlatform", platform);
    w.end_object();
    text = w.take();
  } catch (const std::bad_alloc&) {
    tpms3c_disconnect();
    return -5;
  }
  // Without a buffer the caller only wants the verdict, and the connection has already given it.
  if (!out || cap <= 0) return 0;
  if (put_out(text, out, cap) != 0) {
    tpms3c_disconnect();
    return -9;
  }
  return 0;
}

int h_list(const quorvane_io*, const char* settings, const char* path, char* out, int cap) {
  Settings st;
  std::string err;
  int settings_rc = load_settings(settings, &st, &err);
  if (settings_rc != 0) {
    // Unusable settings also end the connection left from an earlier call, which h_validate does
    // not do.
    tpms3c_disconnect();
    put_error(err, out, cap);
    return settings_rc;
  }
  if (int rc = ensure_connection(st)) return rc;
  int32_t n;
  bool root = !path || !*path;
  if (root) {
    n = tpms3c_folders();
    if (n == 0) n = tpms3c_open_folder("");
  } else {
    n = tpms3c_subfolders(path);
    // A folder without subfolders is opened instead, so its own entries are listed; if that is
    // empty too, the result is -2.
    if (n == 0) {
      n = tpms3c_open_folder(path);
      if (n == 0) return -2;
    }
  }
  if (n < 0) return listing_code();
  // Copies taken under the lock: another thread may replace the list meanwhile.
  std::vector<std::string> items = items_snapshot();
  std::string text;
  try {
    tpjson::Writer w(tpjson::Utf8::Replace);
    w.begin_array();
    for (const std::string& item : items) {
      // name and fpath are only views, so the entry has to be written while this document is still
      // in scope.
      tpjson::Document doc;
      std::string_view name, fpath;
      bool folder = false;
      if (doc.parse(item) && doc.root().is_obj()) {
        tpjson::Value v = doc.root();
        if (v.get("Name").is_str()) name = v.get("Name").get_str();
        if (v.get("FullName").is_str()) fpath = v.get("FullName").get_str();
        folder = v.get("HasSubFolder").is_bool();
      }
      // An item that is not an object still produces an entry, with empty name and path, so
      // entries match items one for one. The size is given as -1 for all of them.
      w.begin_object().member("name", name).member("path", fpath).member("folder", folder).member("size", -1).end_object();
    }
    w.end_array();
    text = w.take();
  } catch (const std::bad_alloc&) {
    return -5;
  }
  return put_out(text, out, cap);
}

int h_stream_url(const quorvane_io*, const char*, const char* entry, char* out, int cap) {
  tpjson::Document doc;
  if (!entry || !doc.parse(entry, std::strlen(entry)) || !doc.root().is_obj()) return -8;
  tpjson::Value e = doc.root();
  std::string_view path;
  // An entry written by h_list carries path; FullName is the fallback for an item in the server's
  // own form.
  if (e.get("path").is_str() && !e.get("path").get_str().empty()) {
    path = e.get("path").get_str();
  } else if (e.get("FullName").is_str()) {
    path = e.get("FullName").get_str();
  }
  if (path.empty()) return -8;
  std::string url = "tpms://" + dialect_name_now() + "/";
  url.append(path);
  if (url.size() > 1535) {
    // Steps back over UTF-8 continuation bytes so that no character is split. If a 3-byte
    // character starts at 1534, byte 1535 is a continuation, the cut moves to 1534 and the whole
    // character goes.
    size_t cut = 1535;
    while (cut > 0 && (static_cast<unsigned char>(url[cut]) & 0xC0) == 0x80) --cut;
    url.resize(cut);
  }
  tpjson::Writer w(tpjson::Utf8::Replace);
  w.begin_object().member("url", url).end_object();
  return put_out(w.str(), out, cap);
}

// Always refuses, in line with the capability flags below, which name only listing, stream URLs
// and validation.
int h_download(const quorvane_io*, const char*, const char*, char*, int) { return -6; }

const tprch_handler kHandler = {
    "TPMS", TPRCH_CAP_LIST | TPRCH_CAP_STREAM_URL | TPRCH_CAP_VALIDATE, h_validate, h_list, h_stream_url, h_download,
};

}  // namespace
}  // namespace tpms3c

extern "C" {
// Both exports return the same static record, so the caller must not free it.
TPMS3C_API const struct tprch_handler* tprch_get(void) { return &tpms3c::kHandler; }
TPMS3C_API const struct tprch_handler* tpms3c_tprch(void) { return &tpms3c::kHandler; }
}
