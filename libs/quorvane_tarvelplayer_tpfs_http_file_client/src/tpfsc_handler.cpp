// The client in the shape of a source handler record: settings in, one JSON
// text out, outcome on the result channel.
#include <strings.h>

#include <cstring>

#include "tprch.h"
#include "tpjson.h"
#include "tpfsc_internal.h"

using std::string;
using std::string_view;

namespace {

// Implements the four calls of a source handler: each takes settings as JSON, writes one JSON text
// to the caller's buffer and publishes its outcome. load_cfg reads the settings into a Cfg,
// base_of or tpfsc_h_validate picks the server address, and ctx_for prepares the request context.
// Validation and listing then use the engine, while stream URLs are built without any request.
// Results leave through done and errors through fail, so buffer and result channel are filled
// together. kHandler gathers the calls for tprch_get.
struct Cfg {
  bool has_server = false, has_port = false, has_full = false, has_id = false;
  string server, port, full, key, date_order;
  bool https = false;
  // Wipes the key on every way out of a handler call, early returns and exceptions included.
  ~Cfg() { tpfsc_wipe(key); }
};

// Accepts numbers and booleans as well as strings, so a port given as 8080 or "8080" reads the
// same. Other kinds, such as null, return false and leave out untouched.
bool read_text(tpjson::Value v, string* out) {
  if (v.is_str()) { *out = string(v.get_str()); return true; }
  if (v.is_uint()) { *out = std::to_string(v.get_uint()); return true; }
  if (v.is_sint()) { *out = std::to_string(v.get_sint()); return true; }
  if (v.is_bool()) { *out = v.get_bool() ? "True" : "False"; return true; }
  return false;
}

bool blank(const string& s) {
  for (char c : s)
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\v' && c != '\f') return false;
  return true;
}

// The error JSON goes to the buffer as well as the result channel. If it does not fit, the buffer
// gets an empty string instead of cut JSON, and the caller still has the code.
int fail(int code, string_view msg, char* out, int cap) {
  string m(msg.substr(0, 511));
  string ej = "{\"error\":";
  tpfsc_json_str(ej, m);
  ej += ",\"code\":" + std::to_string(code) + "}";
  if (out && cap > 0) {
    if (ej.size() + 1 <= size_t(cap)) memcpy(out, ej.c_str(), ej.size() + 1);
    else out[0] = 0;
  }
  tpfsc_publish_raw(m, ej);
  return code;
}

int done(string& output, const string& result, char* out, int cap) {
  // The terminating NUL counts too: 100 bytes of output need a cap of 101.
  if (out && cap > 0 && output.size() + 1 <= size_t(cap)) {
    memcpy(out, output.c_str(), output.size() + 1);
    tpfsc_publish_ok(result);
    // The output of a stream URL call can contain the key in its Authorization header, so it is
    // wiped once copied.
    tpfsc_wipe(output);
    return 0;
  }
  if (out && cap > 0) out[0] = 0;
  char m[96];
  snprintf(m, sizeof m, "output buffer too small: %lu bytes needed", (unsigned long)(output.size() + 1));
  // Publishes the error next to the full result, where tpfsc_publish_fail would replace that
  // result with error JSON. The call did its work and only the buffer was short.
  tpfsc_publish_raw(m, result);
  tpfsc_wipe(output);
  return -9;
}

int load_cfg(const char* settings, Cfg* c, string* msg) {
  if (!settings) { *msg = "settings JSON is NULL"; return -8; }
  tpjson::Document d;
  d.parse(settings, strlen(settings), tpjson::MODE_STRICT);
  tpjson::Value root = d.root();
  if (!root.is_obj()) { *msg = "settings are not a JSON object"; return -8; }
  c->has_server = read_text(root.get("ServerUrl"), &c->server);
  c->has_port = read_text(root.get("ServerPort"), &c->port);
  c->has_full = read_text(root.get("FullUrl"), &c->full);
  string flag;
  if (read_text(root.get("UseHttps"), &flag)) {
    size_t i = 0;
    while (i < flag.size() && strchr(" \t\n\r\v\f", flag[i]) && flag[i]) ++i;
    // Skips leading whitespace, compares without case and allows only whitespace after the word: "
    // TRUE " turns https on, "true1" does not.
    string_view rest = string_view(flag).substr(i);
    if (rest.size() >= 4 && strncasecmp(rest.data(), "true", 4) == 0) {
      c->https = true;
      // strchr also matches its string's terminating NUL, so a NUL inside the value needs the
      // separate test.
      for (char ch : rest.substr(4))
        if (!strchr(" \t\n\r\v\f", ch) || !ch) c->https = false;
    }
  }
  string key;
  if (read_text(root.get("ServerKey"), &key)) {
    size_t a = 0, b = key.size();
    while (a < b && (key[a] == ' ' || key[a] == '\t')) ++a;
    while (b > a && (key[b - 1] == ' ' || key[b - 1] == '\t')) --b;
    // Only spaces and tabs are trimmed. A trailing newline stays and is refused by the printable
    // check below, since it would break the header line.
    c->key = key.substr(a, b - a);
    tpfsc_wipe(key);
  }
  if (c->key.size() > 4096) { *msg = "ServerKey is longer than 4096 bytes"; return -8; }
  for (unsigned char ch : c->key)
    if (ch < 0x20 || ch > 0x7E) { *msg = "ServerKey must be printable ASCII (it travels in an HTTP header)"; return -8; }
  tpjson::Value id = root.get("ID");
  // An ID that is empty or not a string counts as missing, and validation then creates a new one.
  c->has_id = id.is_str() && !id.get_str().empty();
  read_text(root.get("DateOrder"), &c->date_order);
  return 0;
}

const char* kNoAddress = "settings key ServerUrl is missing (the TPFS source needs the server address)";

// Base for list and stream URL: a usable FullUrl wins.
int base_of(const Cfg& c, string* base, string* msg) {
  bool server = c.has_server && !blank(c.server), full = c.has_full && !blank(c.full);
  // A FullUrl that is present but invalid is an error; there is no fallback to ServerUrl.
  if (full) return tpfsc_norm_base(c.full.c_str(), base, msg) == 0 ? 0 : -8;
  if (server)
    return tpfsc_build_full_url(c.server.c_str(), c.has_port ? c.port.c_str() : nullptr, c.https, base, msg) == 0 ? 0 : -8;
  *msg = kNoAddress;
  return -8;
}

tpfsc_ctx ctx_for(const quorvane_io* io, const Cfg& c, int64_t timeout) {
  tpfsc_ctx x;
  x.io = io;
  x.http = tpfsc_http_for(io);
  // Points into the Cfg, which must outlive the context.
  x.key = c.key.empty() ? nullptr : c.key.c_str();
  x.timeout_ms = timeout;
  return x;
}

}  // namespace

int tpfsc_h_validate(const quorvane_io* io, const char* settings, char* out, int cap) {
  try {
    Cfg c;
    string msg, base;
    if (int rc = load_cfg(settings, &c, &msg)) return fail(rc, msg, out, cap);
    // The reverse of the order in base_of: here ServerUrl wins, so the returned FullUrl is built
    // afresh from the server, port and https settings.
    if (c.has_server && !blank(c.server)) {
      if (tpfsc_build_full_url(c.server.c_str(), c.has_port ? c.port.c_str() : nullptr, c.https, &base, &msg))
        return fail(-8, msg, out, cap);
    } else if (c.has_full && !blank(c.full)) {
      if (tpfsc_norm_base(c.full.c_str(), &base, &msg)) return fail(-8, msg, out, cap);
    } else {
      return fail(-8, kNoAddress, out, cap);
    }
    // Checked after the settings, so a mistake there is reported even when no transport is
    // installed.
    if (!io || !io->http_get) return fail(-8, "no quorvane_io transport", out, cap);
    tpfsc_ctx x = ctx_for(io, c, 5000);
    string version;
    int64_t nums[4];
    bool sent = false;
    if (int rc = tpfsc_do_version(&x, base, &version, nums, &sent, &msg)) return fail(rc, msg, out, cap);
    tpfsc_listing l;
    string fmsg;
    int frc = tpfsc_do_folders(&x, base, &l, &fmsg);
    // Only -1, which tpfsc_map_status gives for 401, 403 and 407, fails the validation. Other
    // folder errors are recorded in the result as folders_error, because the version request
    // already succeeded.
    if (frc == -1) return fail(-1, fmsg, out, cap);
    string output = "{\"FullUrl\":";
    tpfsc_json_str(output, base);
    output += ",\"RuntimeType\":\"TPFS\"";
    if (!c.has_id) {
      // 36 characters of text and the terminating NUL.
      char g[37];
      tpfsc_guid(g);
      output += ",\"ID\":\"";
      output += g;
      output += '"';
    }
    output += '}';
    string res = "{\"op\":\"validate\",\"code\":0,\"full_url\":";
    tpfsc_json_str(res, base);
    res += ",\"version\":";
    tpfsc_json_str(res, version);
    res += c.key.empty() ? ",\"key_configured\":false" : ",\"key_configured\":true";
    res += sent ? ",\"key_sent\":true" : ",\"key_sent\":false";
    res += x.http ? ",\"transport\":\"quorvane_http\"" : ",\"transport\":\"quorvane_io\"";
    if (frc == 0) res += ",\"folders\":" + std::to_string(l.items.size());
    else {
      res += ",\"folders\":null,\"folders_error\":";
      tpfsc_json_str(res, fmsg);
    }
    res += ",\"settings\":" + output + "}";
    return done(output, res, out, cap);
  } catch (...) {
    return fail(-5, "out of memory", out, cap);
  }
}

int tpfsc_h_list(const quorvane_io* io, const char* settings, const char* folder_id, char* out, int cap) {
  try {
    Cfg c;
    string msg, base, norm;
    if (int rc = load_cfg(settings, &c, &msg)) return fail(rc, msg, out, cap);
    if (int rc = base_of(c, &base, &msg)) return fail(rc, msg, out, cap);
    if (!io || !io->http_get) return fail(-8, "no quorvane_io transport", out, cap);
    if (tpfsc_path_norm(folder_id, &norm) != 0)
      return fail(-2, "folder_id is not a valid path (., .., control characters or invalid UTF-8)", out, cap);
    tpfsc_ctx x = ctx_for(io, c, 120000);
    tpfsc_listing l;
    int rc;
    // An empty path is the root, whose entries are the shared folders themselves.
    if (norm.empty()) {
      rc = tpfsc_do_folders(&x, base, &l, &msg);
    } else {
      // Starts at 1 to skip the leading slash. For "/Media/a/b" the slash is at 6, giving folder
      // "Media" and rel "/a/b"; for "/Media" none is found and rel is empty.
      size_t e = norm.find('/', 1);
      string folder = norm.substr(1, e == string::npos ? string::npos : e - 1);
      string rel = e == string::npos ? "" : norm.substr(e);
      // 0 leaves the date order to the engine; unknown DateOrder values end up there too.
      int hint = c.date_order == "dmy" ? 2 : c.date_order == "mdy" ? 3 : 0;
      rc = tpfsc_do_list(&x, base, folder, rel, hint, &l, &msg);
    }
    if (rc != 0) return fail(rc, msg, out, cap);
    string output, res;
    // The caller's buffer gets the items alone, while the result channel gets the header as well.
    if (!tpfsc_listing_json(output, l, false, true) || !tpfsc_listing_json(res, l, true, true))
      return fail(-5, "out of memory building the listing JSON", out, cap);
    return done(output, res, out, cap);
  } catch (...) {
    return fail(-5, "out of memory", out, cap);
  }
}

// Sends no request, so a URL comes back even if the file does not exist on the server.
int tpfsc_h_stream_url(const quorvane_io* io, const char* settings, const char* entry, char* out, int cap) {
  try {
    Cfg c;
    string msg, base, norm;
    if (int rc = load_cfg(settings, &c, &msg)) return fail(rc, msg, out, cap);
    if (int rc = base_of(c, &base, &msg)) return fail(rc, msg, out, cap);
    tpjson::Document d;
    d.parse(entry ? entry : "", entry ? strlen(entry) : 0, tpjson::MODE_STRICT);
    tpjson::Value root = d.root();
    if (!root.is_obj()) return fail(-8, "entry is not a JSON object", out, cap);
    tpjson::Value path = root.get("path");
    if (!path.is_str()) return fail(-8, "entry has no \"path\" string", out, cap);
    if (root.get("folder").is_true()) return fail(-2, "entry is a folder: a folder has no stream URL", out, cap);
    string p(path.get_str());
    // The NUL test comes first because c_str() would end the path there and the rest would go
    // unnoticed. The last test needs a second slash: "/Media/a.mkv" passes, "/Media" does not.
    if (p.find('\0') != string::npos || tpfsc_path_norm(p.c_str(), &norm) != 0 || norm.find('/', 1) == string::npos)
      return fail(-2, "entry path is not a file inside a shared folder (\"/<folder>/<file>\")", out, cap);
    string url = base;
    tpfsc_add_enc_path(url, norm);
    if (url.size() > 8192) return fail(-8, "file URL longer than 8192 bytes", out, cap);
    string output = "{\"url\":";
    tpfsc_json_str(output, url);
    if (!c.key.empty()) {
      output += ",\"headers\":{\"Authorization\":";
      tpfsc_json_str(output, "Bearer " + c.key);
      output += '}';
    }
    output += '}';
    string res = "{\"op\":\"stream_url\",\"code\":0,\"url\":";
    tpfsc_json_str(res, url);
    // Notes only whether a header was added, which keeps the key itself out of the published
    // result.
    res += c.key.empty() ? ",\"auth_header\":false}" : ",\"auth_header\":true}";
    return done(output, res, out, cap);
  } catch (...) {
    return fail(-5, "out of memory", out, cap);
  }
}

// Ignores its inputs and refuses with -6, but still fills the buffer and the error channel like
// any other failure.
int tpfsc_h_download(const quorvane_io*, const char*, const char*, char* out, int cap) {
  return fail(-6,
              "TPFS is a read-only file source: download is not supported (the server's own download call "
              "returns nothing)",
              out, cap);
}

// Filled by position, so the entries must keep the order of the tprch_handler fields.
static const tprch_handler kHandler = {"TPFS", 35u, tpfsc_h_validate, tpfsc_h_list, tpfsc_h_stream_url,
                                       tpfsc_h_download};

extern "C" const tprch_handler* tprch_get(void) { return &kHandler; }
