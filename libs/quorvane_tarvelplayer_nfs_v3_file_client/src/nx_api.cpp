// The stream exports: one process-wide session, its settings, 64 file handles, the
// listing and diagnostic exports and the fake-server switches.
#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <mutex>
#include <string>

#include "nx_plug.h"
#include "tpjson.h"
#include "tpnfsc.h"

namespace {

// Callers see slot index plus one, so valid handles run from 1 to 64 and 0 never names a file.
constexpr int kHandles = 64;

// An all-zero slot is a free slot. Slots are cleared with memset, so the members must stay plain
// data.
struct Handle {
  nx_fh fh;
  // Taken from the attributes at open. Reads starting at or past it return 0 without a call to the
  // server.
  uint64_t size;
  // Heap copy owned by the slot, released with free when the handle is closed or all handles are
  // dropped.
  char* path;
  int in_use;
  // Read-ahead of sequential reads; dropped on a seek.
  nx_stream st;
  // Where the last successful read ended; a read that starts here while run is above zero counts
  // as sequential.
  uint64_t next_off;
  uint64_t run;  // bytes read back to back since the last seek
};

// State behind the exports, all of it guarded by mu. Functions that take an Api& expect the caller
// to hold that lock already, and it is not recursive, so they must not lock it again.
struct Api {
  std::mutex mu;  // the session, its handles, listing and g_str
  nx_sess s;
  bool init = false;
  // Kept apart from the session because connect_locked builds a fresh nx_sess each time and copies
  // these into it. The setters write both places, so a change reaches the live session and also
  // survives a reconnect.
  int charset = 0, cache = 0, mport = 0, nport = 0, rsize = 0, pipeline = 8, hmode = 1;
  Handle h[kHandles] = {};
  // Backs the strings handed out through keep and empty. The next export that uses either one
  // overwrites it, so a caller has to copy the text before then.
  std::string str;
  // Owned array from the last successful listing. Only the first nitems entries count, because
  // tpnfsc_list squeezes the hidden ones out.
  nx_entry* items = nullptr;
  int nitems = 0;
  char* listed = nullptr;
  int hidden = 0, pages = 0, plus = 0;
  nx_export* ex = nullptr;
  int nex = 0;
};

// Created on first use and not deleted, so no destructor tears down the mutex or the session at
// process exit while another thread may still be inside an export.
Api& api() {
  static Api* a = new Api;
  return *a;
}

// The transport mode, read by every session that is made.
std::mutex g_mode_mu;
// 0 picks sockets, 1 the caller's quorvane_io, 2 the fake server. A change affects the next
// session made, which is why the switching exports disconnect first.
int g_mode = 0;
// The pointer is stored, not the struct behind it, so the caller's table must stay valid for as
// long as connections may be made in mode 1.
const quorvane_io* g_io = nullptr;

// Sets the session up on first use. The init flag has no protection of its own, so a.mu must be
// held.
nx_sess* sess(Api& a) {
  if (!a.init) {
    nx_sess_init(&a.s);
    a.init = true;
  }
  return &a.s;
}

// Resetting the pointers and count makes tpnfsc_item_json see every index as out of range instead
// of reaching freed entries. pages and plus stay, and tpnfsc_list overwrites them.
void drop_listing(Api& a) {
  nx_entries_free(a.items, a.nitems);
  a.items = nullptr;
  a.nitems = 0;
  a.hidden = 0;
  free(a.listed);
  a.listed = nullptr;
}

// Makes every handle number invalid at once. The streams are released through the session, so this
// has to run before that session is freed.
void drop_handles(Api& a) {
  for (Handle& h : a.h) {
    nx_stream_forget(sess(a), &h.st);
    nx_stream_free(sess(a), &h.st);
    free(h.path);
    memset(&h, 0, sizeof h);
  }
}

void drop_exports(Api& a) {
  nx_exports_free(a.ex, a.nex);
  a.ex = nullptr;
  a.nex = 0;
}

// Order matters: whatever was obtained through the session goes first, then the mount, then the
// session itself. The configured settings remain in Api and reach the next session through
// connect_locked.
void disconnect_locked(Api& a) {
  nx_sess* s = sess(a);
  drop_listing(a);
  drop_handles(a);
  drop_exports(a);
  if (s->mounted) nx_umount(s);
  // Saved after the unmount and put back after the reset, so tpnfsc_last_error and
  // tpnfsc_last_code still answer once the session has been replaced.
  int code = s->last_code;
  char msg[sizeof s->last_error];
  memcpy(msg, s->last_error, sizeof msg);
  nx_sess_free(s);
  nx_sess_init(s);
  s->last_code = code;
  memcpy(s->last_error, msg, sizeof msg);
}

// The returned pointer stays usable after the lock is released, but only until the next keep or
// empty.
const char* keep(Api& a, std::string text) {
  a.str = std::move(text);
  return a.str.c_str();
}

// String exports answer failure with "" instead of null. This also overwrites whatever string was
// returned before.
const char* empty(Api& a) {
  a.str.clear();
  return a.str.c_str();
}

// ---- settings values -------------------------------------------------------------
// A settings value as text; absent for null, fractions, arrays and objects.
bool sval(const tpjson::Value& v, std::string* out) {
  if (v.is_str()) {
    *out = std::string(v.get_str());
    return true;
  }
  int64_t i;
  uint64_t u;
  if (v.is_sint() && v.get_int64(&i)) {
    *out = std::to_string(i);
    return true;
  }
  if (v.is_uint() && v.get_uint64(&u)) {
    *out = std::to_string(u);
    return true;
  }
  // Spelled like the text form of the settings, so JSON true and the string "True" both pass
  // parse_bool, while parse_int refuses either at its digit test.
  if (v.is_bool()) {
    *out = v.is_true() ? "True" : "False";
    return true;
  }
  return false;
}

// 0 ok, -1 not an integer.
int parse_int(const tpjson::Value& v, int def, int* out) {
  std::string t;
  // A value sval cannot render, such as null or a fraction, takes the default instead of failing,
  // and so does an empty string. Text made of blanks alone is not empty and fails at the digit
  // test below.
  if (!sval(v, &t) || t.empty()) {
    *out = def;
    return 0;
  }
  const char* p = t.c_str();
  while (isspace((unsigned char)*p)) ++p;
  bool neg = false;
  // Takes one sign at most; in "--5" the second dash fails the digit test.
  if (*p == '+' || *p == '-') neg = *p++ == '-';
  if (!isdigit((unsigned char)*p)) return -1;
  long long n = 0;
  while (isdigit((unsigned char)*p)) {
    n = n * 10 + (*p++ - '0');
    // Checked after each digit, so n cannot overflow however long the text is: 2147483648 is
    // refused on its last digit. The limit applies to the magnitude, so -2147483648 is refused
    // too.
    if (n > 2147483647LL) return -1;
  }
  while (*p == ' ') ++p;
  // Only spaces may follow the number: "42 " gives 42, "42x" is an error.
  if (*p) return -1;
  *out = int(neg ? -n : n);
  return 0;
}

// Unlike parse_int, text made only of whitespace also takes the default. Numbers are not accepted,
// so 1 and 0 return -1.
int parse_bool(const tpjson::Value& v, int def, int* out) {
  std::string t;
  if (!sval(v, &t)) {
    *out = def;
    return 0;
  }
  size_t b = 0;
  while (b < t.size() && isspace((unsigned char)t[b])) ++b;
  if (b == t.size()) {
    *out = def;
    return 0;
  }
  std::string w;
  // Lower-cases the word, and the next step trims its tail, so " TRUE " is compared as "true".
  for (size_t i = b; i < t.size() && w.size() < 15; ++i) w.push_back(char(tolower((unsigned char)t[i])));
  while (!w.empty() && isspace((unsigned char)w.back())) w.pop_back();
  if (w == "true") *out = 1;
  else if (w == "false") *out = 0;
  else return -1;
  return 0;
}

// Hands the code back so that a caller can record the message and return in one statement. The
// format may use at most one string argument, and a null or zero-sized buffer skips the text.
int set_msg(char* msg, size_t n, int code, const char* fmt, const char* arg = nullptr) {
  if (msg && n) snprintf(msg, n, fmt, arg);
  return code;
}

// Copies at most max bytes and never more than cap - 1, then terminates the result. cap must be at
// least 1, since cap - 1 would wrap at zero.
void cut_copy(char* dst, size_t cap, const std::string& src, size_t max) {
  size_t n = src.size() < max ? src.size() : max;
  if (n >= cap) n = cap - 1;
  memcpy(dst, src.data(), n);
  dst[n] = 0;
}

}  // namespace

// Stops at the first bad setting, so after a failure st is only partly filled and must not be
// used. msg is written only on failure.
int nx_settings_parse(const char* json, nx_settings* st, char* msg, size_t n) {
  memset(st, 0, sizeof *st);
  if (!json) return set_msg(msg, n, NX_EINVAL, "settings: NULL");
  tpjson::Document doc;
  if (!doc.parse(json, strlen(json))) return set_msg(msg, n, NX_EINVAL, "settings: not JSON");
  tpjson::Value o = doc.root();
  if (!o.is_obj()) return set_msg(msg, n, NX_EINVAL, "settings: not an object");
  std::string t;
  if (!sval(o.get("HostName"), &t) || t.empty()) return set_msg(msg, n, NX_EINVAL, "settings: HostName is required");
  size_t b = t.find_first_not_of(' ');
  t = b == std::string::npos ? std::string() : t.substr(b);
  // Tested once leading spaces are gone but before trailing ones are, so trailing spaces count
  // towards the limit.
  if (t.size() >= 256) return set_msg(msg, n, NX_EINVAL, "settings: HostName too long");
  while (!t.empty() && t.back() == ' ') t.pop_back();
  cut_copy(st->host, sizeof st->host, t, 255);
  st->host_set = 1;
  // The comparison below is exact. A JSON number 3 passes because sval turns it into "3", while
  // "V3" is refused.
  if (!sval(o.get("NFSVersion"), &t)) t = "v3";
  cut_copy(st->version, sizeof st->version, t, 15);
  if (strcmp(st->version, "3") != 0 && strcmp(st->version, "v3") != 0)
    return set_msg(msg, n, NX_EUNSUPP, "NFS version '%s' is not supported: this client speaks NFS v3 only",
                   st->version);
  // sval leaves its output alone when it fails, so without the clear an absent Path would inherit
  // the version text still in t. An empty path later means connect without mounting.
  if (!sval(o.get("Path"), &t)) t.clear();
  if (t.size() >= 1024) return set_msg(msg, n, NX_EINVAL, "settings: Path too long");
  cut_copy(st->path, sizeof st->path, t, 1023);
  // Without ids the process's own are sent, as the system's NFS client sends them.
  if (parse_int(o.get("UserID"), int(getuid()), &st->uid))
    return set_msg(msg, n, NX_EINVAL, "settings: UserID is not an integer");
  if (parse_int(o.get("GroupID"), int(getgid()), &st->gid))
    return set_msg(msg, n, NX_EINVAL, "settings: GroupID is not an integer");
  if (parse_int(o.get("CommandTimeout"), 60000, &st->timeout_ms) || st->timeout_ms <= 0)
    return set_msg(msg, n, NX_EINVAL, "settings: CommandTimeout is not a positive integer");
  // The key is looked up in exactly this spelling. Any other spelling goes unnoticed and leaves
  // the default of 1.
  if (parse_bool(o.get("UseSecuePort"), 1, &st->reserved_port))
    return set_msg(msg, n, NX_EINVAL, "settings: UseSecuePort is not True/False");
  if (parse_bool(o.get("UseCache"), 0, &st->use_cache))
    return set_msg(msg, n, NX_EINVAL, "settings: UseCache is not True/False");
  if (parse_int(o.get("MountPort"), 0, &st->mount_port) || st->mount_port < 0 || st->mount_port > 65535)
    return set_msg(msg, n, NX_EINVAL, "settings: MountPort out of range");
  if (parse_int(o.get("NFSPort"), 0, &st->nfs_port) || st->nfs_port < 0 || st->nfs_port > 65535)
    return set_msg(msg, n, NX_EINVAL, "settings: NFSPort out of range");
  if (!sval(o.get("Encoding"), &t)) t = "utf-8";
  cut_copy(st->encoding, sizeof st->encoding, t, 63);
  // Refusing an unknown encoding here lets tpnfsc_connect_json and nx_sess_from_settings store the
  // charset id without testing it again. A codepage given as a JSON number arrives as its decimal
  // text.
  if (nx_charset_id(st->encoding) < 0)
    return set_msg(msg, n, NX_ECHARSET,
                   "settings: unsupported Encoding '%.40s' (utf-8, gbk, big5, latin1, ascii or a codepage number)",
                   st->encoding);
  return 0;
}

// Expects settings that nx_settings_parse accepted. It only connects; mounting st->path is left to
// the caller.
int nx_sess_from_settings(nx_sess* s, const nx_settings* st) {
  s->charset = nx_charset_id(st->encoding);
  s->use_cache = st->use_cache;
  s->mount_port_cfg = st->mount_port;
  s->nfs_port_cfg = st->nfs_port;
  if (s->tx) s->tx->reserved_port = st->reserved_port;
  return nx_connect(s, st->host, uint32_t(st->uid), uint32_t(st->gid), st->timeout_ms, st->reserved_port);
}

// connect_locked calls this with a.mu held, so the lock order is a.mu first, then g_mode_mu. Code
// that holds g_mode_mu must not take a.mu, which is why the switching exports finish their
// disconnect before locking the mode.
nx_tx* nx_make_tx() {
  int mode;
  const quorvane_io* io;
  {
    // Mode and io are read together under the lock, so a switch on another thread cannot pair a
    // new mode with an old pointer.
    std::lock_guard<std::mutex> lk(g_mode_mu);
    mode = g_mode;
    io = g_io;
  }
  if (mode == 1) return nx_tx_io(io);
  if (mode == 2) return nx_tx_fake();
  return nx_tx_sockets();
}

namespace {

// A failed connect or mount leaves the session as it was, with the failure recorded.
int connect_locked(Api& a, const char* host, uint32_t uid, uint32_t gid, int timeout_ms, int reserved_port) {
  nx_sess* s = sess(a);
  // The new session is built aside in t, so the live one keeps its mount and handles until the
  // connect has succeeded.
  nx_sess t;
  nx_sess_init(&t);
  t.tx = nx_make_tx();
  if (!t.tx) return nx_fail(s, NX_ENOMEM, "out of memory");
  t.owns_tx = 1;
  t.tx->reserved_port = reserved_port != 0;
  t.charset = a.charset;
  t.rsize = a.rsize;
  t.pipeline = a.pipeline;
  t.hidden_mode = a.hmode;
  t.use_cache = a.cache;
  t.mount_port_cfg = a.mport;
  t.nfs_port_cfg = a.nport;
  int rc = nx_connect(&t, host ? host : "", uid, gid, timeout_ms, reserved_port);
  if (rc) {
    // The failure was recorded in t, so it has to be copied to the live session before t is freed
    // for the last-error exports to report it.
    s->last_code = t.last_code;
    memcpy(s->last_error, t.last_error, sizeof s->last_error);
    nx_sess_free(&t);
    return rc;
  }
  // A successful connect closes every open handle along with the old mount. disconnect_locked
  // leaves a freshly initialised session, which is freed in turn before t is copied over it. After
  // that copy s owns what t held, so t must not be freed.
  disconnect_locked(a);
  nx_sess_free(s);
  *s = t;
  return 0;
}

const char kPrivMessage[] =
    "mount refused: UseSecuePort is on but this process may not bind a port < 1024 (needs "
    "root/CAP_NET_BIND_SERVICE); the export probably has the 'secure' option";

int mount_locked(Api& a, const char* exp) {
  nx_sess* s = sess(a);
  int r = nx_mount(s, exp ? exp : "");
  // True when a reserved port was asked for but could not be bound. Only then is a denied mount
  // reported as a privilege problem; otherwise NX_EACCES stands.
  bool fell_back = s->tx && s->tx->reserved_port && s->tx->bind_failed;
  if (r == NX_EACCES && fell_back) r = nx_fail(s, NX_EPRIVPORT, "%s", kPrivMessage);
  // Some servers grant MNT from any port and refuse the NFS calls that follow as too
  // weak: say so now rather than at the first read.
  if (r == 0 && fell_back && !s->fsinfo_valid && nx_fsinfo(s) == NX_EPRIVPORT) {
    // Undone so that a mount whose reads would be refused is not left in place behind an error
    // return.
    nx_umount(s);
    r = nx_fail(s, NX_EPRIVPORT, "%s", kPrivMessage);
  }
  // Handles and listing belong to the export mounted before. A failed mount leaves them untouched.
  if (r == 0) {
    drop_listing(a);
    drop_handles(a);
  }
  return r;
}

// Returns null for 0, for numbers above 64 and for free slots. The test for h < 1 comes first, so
// h - 1 is not used as an index when h is 0.
Handle* handle_of(Api& a, uint32_t h) {
  if (h < 1 || h > kHandles || !a.h[h - 1].in_use) return nullptr;
  return &a.h[h - 1];
}

// The read-ahead starts only once this much has been read back to back: a reader that
// seeks and takes a block or two (a player probing an index) costs no window.
constexpr uint64_t kStreamAfter = 1 << 20;

// Sequential calls below this size go through the read-ahead; larger ones are a
// pipelined batch of their own.
uint32_t ra_window(const nx_sess* s) {
  // Multiplied in 64 bits, then held between 256 KiB and 8 MiB. A read size of 65536 with depth 8
  // gives 524288 as it is; 4096 with depth 8 gives 32768 and is raised to 262144; 1048576 with
  // depth 32 is cut to 8388608.
  uint64_t w = uint64_t(nx_rsize(s)) * uint64_t(s->pipeline < 1 ? 1 : s->pipeline);
  if (w < 262144) w = 262144;
  if (w > 8388608) w = 8388608;
  return uint32_t(w);
}

// Type 2 is a directory, whose size is written as -1. A null name or path leaves that member out
// of the object.
void entry_obj(tpjson::Writer& w, const char* name, const char* path, const nx_fattr& a, int hidden) {
  w.begin_object();
  if (name) w.member("name", name);
  if (path) w.member("path", path);
  w.member("folder", a.type == 2);
  w.member("kind", nx_kind(a.type));
  w.member("size", a.type == 2 ? int64_t(-1) : int64_t(a.size));
  w.member("mtime_ms", int64_t(nx_mtime_ms(&a)));
  w.member("fileid", uint64_t(a.fileid));
  w.member("hidden", hidden != 0);
  // Keeps the low twelve bits, the permissions with setuid, setgid and sticky: octal 100644
  // becomes 0644, written in decimal as 420.
  w.member("mode", unsigned(a.mode & 0xFFF));
  w.end_object();
}

}  // namespace

// Builds a path without a leading slash: "/movies/" and "a.mkv" give "movies/a.mkv", while "/" or
// a null folder gives just "a.mkv".
std::string join_rel(const char* listed, const char* name) {
  std::string p = listed ? listed : "";
  size_t b = p.find_first_not_of('/');
  p = b == std::string::npos ? std::string() : p.substr(b);
  while (!p.empty() && p.back() == '/') p.pop_back();
  return p.empty() ? std::string(name) : p + "/" + name;
}

// Takes a.mu itself, so calling it from code that runs under an export's lock would deadlock. It
// replaces the text only; last_code keeps its value.
void nx_note_last_error(const char* text) {
  Api& a = api();
  std::lock_guard<std::mutex> lk(a.mu);
  snprintf(sess(a)->last_error, sizeof sess(a)->last_error, "%s", text ? text : "");
}

extern "C" {

TPNFSC_API const char* tpnfsc_version(void) { return "1.0.0"; }

TPNFSC_API const char* tpnfsc_strerror(int code) {
  static const char* const texts[] = {"ok",
                                      "network error",
                                      "protocol error",
                                      "authentication error",
                                      "access denied",
                                      "not found",
                                      "stale file handle",
                                      "not a directory",
                                      "is a directory",
                                      "unsupported",
                                      "invalid argument",
                                      "not connected",
                                      "reserved port required",
                                      "limit exceeded",
                                      "out of memory",
                                      "server error",
                                      "program not registered",
                                      "unsafe path",
                                      "charset error"};
  // Codes run from 0 down to -18 and index the table by their negation, so -5 gives "not found". A
  // new text needs this bound moved with it.
  if (code > 0 || code < -18) return "unknown error";
  return texts[-code];
}

TPNFSC_API const char* tpnfsc_last_error(void) {
  Api& a = api();
  std::lock_guard<std::mutex> lk(a.mu);
  // Points into the session's own buffer, not Api's string, so a later failure changes the text
  // under the caller.
  return sess(a)->last_error;
}

TPNFSC_API int tpnfsc_last_code(void) {
  Api& a = api();
  std::lock_guard<std::mutex> lk(a.mu);
  return sess(a)->last_code;
}

TPNFSC_API int tpnfsc_connect(const char* host, uint32_t uid, uint32_t gid, int timeout_ms, int reserved_port) {
  Api& a = api();
  std::lock_guard<std::mutex> lk(a.mu);
  return connect_locked(a, host, uid, gid, timeout_ms, reserved_port);
}

TPNFSC_API int tpnfsc_connect_json(const char* json) {
  Api& a = api();
  std::lock_guard<std::mutex> lk(a.mu);
  nx_settings st;
  char msg[256];
  int rc = nx_settings_parse(json, &st, msg, sizeof msg);
  if (rc) return nx_fail(sess(a), rc, "%s", msg);
  // These stay in Api even if the connect below fails, so a later plain tpnfsc_connect uses them
  // too. Read size, pipeline depth and hidden mode are not part of the JSON and keep their values.
  a.charset = nx_charset_id(st.encoding);
  a.cache = st.use_cache;
  a.mport = st.mount_port;
  a.nport = st.nfs_port;
  rc = connect_locked(a, st.host, uint32_t(st.uid), uint32_t(st.gid), st.timeout_ms, st.reserved_port);
  // When the mount fails its code is returned, but the new connection is not closed here.
  if (rc == 0 && st.path[0]) return mount_locked(a, st.path);
  return rc;
}

TPNFSC_API int tpnfsc_is_connected(void) {
  Api& a = api();
  std::lock_guard<std::mutex> lk(a.mu);
  return sess(a)->connected;
}

TPNFSC_API int tpnfsc_mount(const char* exp) {
  Api& a = api();
  std::lock_guard<std::mutex> lk(a.mu);
  return mount_locked(a, exp);
}

TPNFSC_API const char* tpnfsc_mounted(void) {
  Api& a = api();
  std::lock_guard<std::mutex> lk(a.mu);
  nx_sess* s = sess(a);
  return s->mounted && s->export_path ? s->export_path : "";
}

TPNFSC_API void tpnfsc_disconnect(void) {
  Api& a = api();
  std::lock_guard<std::mutex> lk(a.mu);
  disconnect_locked(a);
}

TPNFSC_API int tpnfsc_set_charset(const char* name) {
  Api& a = api();
  std::lock_guard<std::mutex> lk(a.mu);
  int id = name ? nx_charset_id(name) : -1;
  if (id < 0) return nx_fail(sess(a), NX_ECHARSET, "unknown charset");
  a.charset = id;
  sess(a)->charset = id;
  return 0;
}

TPNFSC_API int tpnfsc_set_ports(uint32_t mport, uint32_t nport) {
  Api& a = api();
  std::lock_guard<std::mutex> lk(a.mu);
  // The arguments are unsigned, so a caller passing -1 arrives as 4294967295 and is caught by the
  // upper bound.
  if (mport > 65535 || nport > 65535) return nx_fail(sess(a), NX_EINVAL, "port out of range");
  a.mport = int(mport);
  a.nport = int(nport);
  sess(a)->mount_port_cfg = int(mport);
  sess(a)->nfs_port_cfg = int(nport);
  return 0;
}

TPNFSC_API int tpnfsc_set_rsize(uint32_t v) {
  Api& a = api();
  std::lock_guard<std::mutex> lk(a.mu);
  if (v != 0 && (v < 512 || v > 1048576)) return nx_fail(sess(a), NX_EINVAL, "rsize must be 0 or 512..1048576");
  a.rsize = int(v);
  sess(a)->rsize = int(v);
  return 0;
}

TPNFSC_API int tpnfsc_set_pipeline(uint32_t v) {
  Api& a = api();
  std::lock_guard<std::mutex> lk(a.mu);
  if (v < 1 || v > 32) return nx_fail(sess(a), NX_EINVAL, "pipeline depth must be 1..32");
  a.pipeline = int(v);
  sess(a)->pipeline = int(v);
  return 0;
}

TPNFSC_API int tpnfsc_set_hidden_mode(uint32_t v) {
  Api& a = api();
  std::lock_guard<std::mutex> lk(a.mu);
  if (v > 2) return nx_fail(sess(a), NX_EINVAL, "hidden mode must be 0, 1 or 2");
  a.hmode = int(v);
  sess(a)->hidden_mode = int(v);
  return 0;
}

TPNFSC_API int tpnfsc_set_cache(int on) {
  Api& a = api();
  std::lock_guard<std::mutex> lk(a.mu);
  a.cache = on != 0;
  sess(a)->use_cache = on != 0;
  return 0;
}

TPNFSC_API int tpnfsc_use_sockets(void) {
  tpnfsc_disconnect();
  std::lock_guard<std::mutex> lk(g_mode_mu);
  g_mode = 0;
  g_io = nullptr;
  return 0;
}

// The disconnect comes before the check, so a refused io still ends the current session, while the
// transport mode stays as it was.
TPNFSC_API int tpnfsc_use_io(const quorvane_io* io) {
  tpnfsc_disconnect();
  if (!io || !io->http_post) {
    Api& a = api();
    std::lock_guard<std::mutex> lk(a.mu);
    return nx_fail(sess(a), NX_EINVAL, "io without http_post");
  }
  std::lock_guard<std::mutex> lk(g_mode_mu);
  g_mode = 1;
  g_io = io;
  return 0;
}

TPNFSC_API const quorvane_io* tpnfsc_io_socket(void) { return nx_io_socket(); }

TPNFSC_API int tpnfsc_open(const char* path) {
  Api& a = api();
  std::lock_guard<std::mutex> lk(a.mu);
  nx_sess* s = sess(a);
  nx_fh fh;
  nx_fattr at;
  int rc = nx_resolve(s, path ? path : "", &fh, &at);
  if (rc) return rc;
  // Type 1 is a regular file and type 2 a directory. Links, devices and other kinds are refused as
  // well.
  if (at.type == 2) return nx_fail(s, NX_EISDIR, "is a directory");
  if (at.type != 1) return nx_fail(s, NX_EINVAL, "not a regular file (%s)", nx_kind(at.type));
  // The first free slot wins, so a number closed earlier can come back for a different file.
  for (int i = 0; i < kHandles; ++i) {
    Handle& h = a.h[i];
    if (h.in_use) continue;
    // The path is copied before the slot is touched, so running out of memory leaves the slot
    // free.
    char* p = nx_strdup(path ? path : "");
    if (!p) return nx_fail(s, NX_ENOMEM, "out of memory");
    memset(&h, 0, sizeof h);
    h.in_use = 1;
    h.fh = fh;
    h.size = at.size;
    h.path = p;
    return i + 1;
  }
  return nx_fail(s, NX_ELIMIT, "too many open files (%d)", kHandles);
}

TPNFSC_API int64_t tpnfsc_size(uint32_t handle) {
  Api& a = api();
  std::lock_guard<std::mutex> lk(a.mu);
  Handle* h = handle_of(a, handle);
  if (!h) return nx_fail(sess(a), NX_EINVAL, "bad handle");
  return int64_t(h->size);
}

// Returns the number of bytes read, 0 at the end of the file or for a zero count, or a negative
// code.
TPNFSC_API int32_t tpnfsc_read_at(uint32_t handle, int64_t offset, void* buffer, int32_t count) {
  Api& a = api();
  // Held across the network call, so reads of different handles run one after another.
  std::lock_guard<std::mutex> lk(a.mu);
  nx_sess* s = sess(a);
  Handle* h = handle_of(a, handle);
  if (!h) return nx_fail(s, NX_EINVAL, "bad handle");
  if (offset < 0 || count < 0 || (!buffer && count > 0)) return nx_fail(s, NX_EINVAL, "bad offset, count or buffer");
  if (!s->mounted) return nx_fail(s, NX_ENOTCONN, "not mounted");
  uint64_t off = uint64_t(offset);
  if (count == 0 || off >= h->size) return 0;
  // With 64 KiB reads from offset 0, the first has run 0 and is not sequential. Sixteen direct
  // reads bring run to 1048576, which is kStreamAfter, so the seventeenth is the first to go
  // through the read-ahead.
  bool sequential = h->run > 0 && off == h->next_off;
  // An offset already inside the window is served from it even after a jump, and whatever the
  // count.
  if (nx_stream_holds(&h->st, off) ||
      (sequential && h->run >= kStreamAfter && uint32_t(count) < ra_window(s))) {
    int64_t n = nx_stream_read(s, &h->st, &h->fh, h->size, off, buffer, uint32_t(count), h->path, &h->fh);
    if (n < 0) return int32_t(n);
    h->next_off = off + uint64_t(n);
    h->run += uint64_t(n);
    return int32_t(n);
  }
  // A seek (or a large call) drops the window.
  nx_stream_drop(s, &h->st);
  // A large sequential call keeps its run, so smaller reads that follow on can use the read-ahead
  // straight away.
  if (!sequential) h->run = 0;
  int64_t n = nx_read(s, &h->fh, h->size, off, buffer, uint32_t(count), h->path, &h->fh);
  if (n < 0) {
    // After a failure the next read is not treated as sequential, and the read-ahead has to be
    // earned again.
    h->run = 0;
    return int32_t(n);
  }
  h->run += uint64_t(n);
  h->next_off = off + uint64_t(n);
  return int32_t(n);
}

TPNFSC_API void tpnfsc_close(uint32_t handle) {
  Api& a = api();
  std::lock_guard<std::mutex> lk(a.mu);
  Handle* h = handle_of(a, handle);
  // Closing an unknown or already closed handle does nothing.
  if (!h) return;
  nx_stream_free(sess(a), &h->st);
  free(h->path);
  memset(h, 0, sizeof *h);
}

TPNFSC_API int tpnfsc_exports(void) {
  Api& a = api();
  std::lock_guard<std::mutex> lk(a.mu);
  drop_exports(a);
  int rc = nx_exports(sess(a), &a.ex, &a.nex);
  if (rc) {
    // Reset after a failure so that tpnfsc_export_json finds an empty list, whatever the call left
    // in the outputs.
    a.ex = nullptr;
    a.nex = 0;
    return rc;
  }
  return a.nex;
}

TPNFSC_API const char* tpnfsc_export_json(int index) {
  Api& a = api();
  std::lock_guard<std::mutex> lk(a.mu);
  if (index < 0 || index >= a.nex) return empty(a);
  tpjson::Writer w(tpjson::Utf8::Replace);
  w.begin_object().member("path", a.ex[index].path).key("groups").begin_array();
  for (int i = 0; i < a.ex[index].group_count; ++i) w.string(a.ex[index].groups[i]);
  w.end_array().end_object();
  return w.ok() ? keep(a, w.take()) : empty(a);
}

TPNFSC_API int tpnfsc_list(const char* path) {
  Api& a = api();
  std::lock_guard<std::mutex> lk(a.mu);
  // The old listing goes first, so after a failed call there are no items instead of those of
  // another folder.
  drop_listing(a);
  nx_entry* e = nullptr;
  int n = 0, pages = 0, plus = 0;
  int rc = nx_list(sess(a), path ? path : "", &e, &n, &pages, &plus);
  // Stored before the result is checked, so the two diagnostic exports describe a failed listing
  // too.
  a.pages = pages;
  a.plus = plus;
  if (rc) return rc;
  // Compacts in place. With five entries of which the second and fourth are hidden, entries 0, 2
  // and 4 move to 0, 1 and 2, kept ends at 3 and a.hidden at 2. Slots past kept hold stale copies,
  // so nitems has to be kept and not n.
  int kept = 0;
  for (int i = 0; i < n; ++i) {
    if (e[i].hidden) {
      nx_entry_names_free(&e[i]);
      ++a.hidden;
      continue;
    }
    e[kept++] = e[i];
  }
  a.items = e;
  a.nitems = kept;
  a.listed = nx_strdup(path ? path : "");
  return kept;
}

TPNFSC_API int tpnfsc_list_hidden_count(void) {
  Api& a = api();
  std::lock_guard<std::mutex> lk(a.mu);
  return a.hidden;
}

TPNFSC_API int tpnfsc_list_pages(void) {
  Api& a = api();
  std::lock_guard<std::mutex> lk(a.mu);
  return a.pages;
}

TPNFSC_API int tpnfsc_list_used_plus(void) {
  Api& a = api();
  std::lock_guard<std::mutex> lk(a.mu);
  return a.plus;
}

TPNFSC_API const char* tpnfsc_item_json(int index) {
  Api& a = api();
  std::lock_guard<std::mutex> lk(a.mu);
  if (index < 0 || index >= a.nitems) return empty(a);
  tpjson::Writer w(tpjson::Utf8::Replace);
  const nx_entry& e = a.items[index];
  // The string from join_rel is a temporary that lives until this statement ends, long enough for
  // entry_obj to write it.
  entry_obj(w, e.name, join_rel(a.listed, e.name).c_str(), e.attr, e.hidden);
  return w.ok() ? keep(a, w.take()) : empty(a);
}

TPNFSC_API const char* tpnfsc_list_json(void) {
  Api& a = api();
  std::lock_guard<std::mutex> lk(a.mu);
  tpjson::Writer w(tpjson::Utf8::Replace);
  w.begin_object().member("path", a.listed ? a.listed : "").key("items").begin_array();
  for (int i = 0; i < a.nitems; ++i)
    entry_obj(w, a.items[i].name, join_rel(a.listed, a.items[i].name).c_str(), a.items[i].attr, a.items[i].hidden);
  // Here hidden is the number of entries left out, while inside an item it is a flag.
  w.end_array().member("hidden", a.hidden).member("pages", a.pages).member("readdirplus", a.plus != 0).end_object();
  return w.ok() ? keep(a, w.take()) : empty(a);
}

TPNFSC_API const char* tpnfsc_stat_json(const char* path) {
  Api& a = api();
  std::lock_guard<std::mutex> lk(a.mu);
  const char* p = path ? path : "";
  nx_fattr at;
  if (nx_resolve(sess(a), p, nullptr, &at) != 0) return empty(a);
  // Takes the last component once trailing slashes are gone: "/a/b/" gives "b", and both "" and
  // "/" give "/". The path member still carries the caller's text unchanged.
  std::string name = p;
  while (name.size() > 1 && name.back() == '/') name.pop_back();
  size_t cut = name.rfind('/');
  if (name.empty()) name = "/";
  else if (cut != std::string::npos && cut + 1 < name.size()) name = name.substr(cut + 1);
  // Directories are tested by name in every mode, other types only in mode 2.
  int hidden = (at.type == 2 || a.hmode == 2) ? nx_hidden_name(name.c_str()) : 0;
  tpjson::Writer w(tpjson::Utf8::Replace);
  entry_obj(w, name.c_str(), p, at, hidden);
  return w.ok() ? keep(a, w.take()) : empty(a);
}

TPNFSC_API const char* tpnfsc_readlink(const char* path) {
  Api& a = api();
  std::lock_guard<std::mutex> lk(a.mu);
  char* t = nullptr;
  if (nx_readlink(sess(a), path ? path : "", &t) != 0) return empty(a);
  std::string v = t;
  free(t);
  return keep(a, std::move(v));
}

// Either value below 8001 gives 8000, and both at 65337 or more give 65336. Otherwise it is the
// smaller less 200: 32768 with 1048576 gives 32568. It takes no lock, so tpnfsc_fsinfo_json can
// call it while holding a.mu.
TPNFSC_API int tpnfsc_legacy_block_size(int rtpref, int wtpref) {
  if (rtpref < 8001 || wtpref < 8001) return 8000;
  if (uint32_t(rtpref) >= 65337 && uint32_t(wtpref) >= 65337) return 65336;
  return (rtpref < wtpref ? rtpref : wtpref) - 200;
}

TPNFSC_API const char* tpnfsc_fsinfo_json(void) {
  Api& a = api();
  std::lock_guard<std::mutex> lk(a.mu);
  nx_sess* s = sess(a);
  if (!s->mounted) {
    nx_fail(s, NX_ENOTCONN, "not mounted");
    return empty(a);
  }
  // The server is asked only while the session holds no valid answer.
  if (!s->fsinfo_valid && nx_fsinfo(s) != 0) return empty(a);
  tpjson::Writer w;
  w.begin_object()
      .member("rtmax", unsigned(s->rtmax))
      .member("rtpref", unsigned(s->rtpref))
      .member("rtmult", unsigned(s->rtmult))
      .member("wtmax", unsigned(s->wtmax))
      .member("wtpref", unsigned(s->wtpref))
      .member("dtpref", unsigned(s->dtpref))
      .member("maxfilesize", uint64_t(s->maxfilesize))
      .member("properties", unsigned(s->properties))
      .member("rsize", unsigned(nx_rsize(s)))
      .member("pipeline", s->pipeline)
      .member("legacy_block", tpnfsc_legacy_block_size(int(s->rtpref), int(s->wtpref)))
      .member("mount_port", s->mount_port)
      .member("nfs_port", s->nfs_port)
      .member("secure_port_fell_back", s->tx ? s->tx->bind_failed != 0 : false)
      .end_object();
  return w.ok() ? keep(a, w.take()) : empty(a);
}

TPNFSC_API const char* tpnfsc_proc_table_json(void) {
  Api& a = api();
  // The table needs no session; the lock is for the shared result string that keep and empty
  // write.
  std::lock_guard<std::mutex> lk(a.mu);
  tpjson::Writer w;
  w.begin_array();
  for (int i = 0; i < nx_nprocs; ++i)
    w.begin_object()
        .member("prog", unsigned(nx_procs[i].program))
        .member("vers", unsigned(nx_procs[i].version))
        .member("proc", unsigned(nx_procs[i].procedure))
        .member("name", nx_procs[i].name)
        .end_object();
  w.end_array();
  return w.ok() ? keep(a, w.take()) : empty(a);
}

// The programs are the port mapper (100000), the mount service (100005) and NFS (100003). Counted
// as writes are SET and UNSET, UMNTALL, and for NFS v3 SETATTR, WRITE to LINK (7 to 15) and COMMIT
// (21). Any other program gives 0.
TPNFSC_API int tpnfsc_proc_is_write(int program, uint32_t p) {
  if (program == 100000) return p == 1 || p == 2;
  if (program == 100005) return p == 4;
  if (program == 100003) return p == 2 || (p >= 7 && p <= 15) || p == 21;
  return 0;
}

TPNFSC_API uint64_t tpnfsc_rpc_count(void) {
  Api& a = api();
  std::lock_guard<std::mutex> lk(a.mu);
  // The count belongs to the session, so it does not carry over a reconnect.
  return sess(a)->rpc_count;
}

TPNFSC_API const char* tpnfsc_decode_filename(const void* bytes, int length, const char* charset) {
  Api& a = api();
  std::lock_guard<std::mutex> lk(a.mu);
  nx_sess* s = sess(a);
  if (!bytes || length < 0) {
    nx_fail(s, NX_EINVAL, "NULL bytes or negative length");
    return empty(a);
  }
  // A null charset is an error; the one set for the session is not used in its place.
  int id = charset ? nx_charset_id(charset) : -1;
  if (id < 0) {
    nx_fail(s, NX_ECHARSET, "unknown charset");
    return empty(a);
  }
  char* t = nx_to_utf8(bytes, size_t(length), id);
  if (!t) return empty(a);
  std::string v = t;
  free(t);
  return keep(a, std::move(v));
}

TPNFSC_API int tpnfsc_is_hidden_name(const char* name) { return name ? nx_hidden_name(name) : 0; }

TPNFSC_API int tpnfsc_use_fake(const char* tree) {
  tpnfsc_disconnect();
  // The tree is loaded before the mode changes, so invalid JSON leaves the earlier transport
  // selected, though the session is already closed.
  if (nx_fake_load(tree) != 0) {
    Api& a = api();
    std::lock_guard<std::mutex> lk(a.mu);
    return nx_fail(sess(a), NX_EINVAL, "fake tree JSON is invalid");
  }
  std::lock_guard<std::mutex> lk(g_mode_mu);
  g_mode = 2;
  g_io = nullptr;
  return 0;
}

TPNFSC_API const quorvane_io* tpnfsc_io_fake(void) { return nx_io_fake(); }

// The failure comes back only as the return value; the session's last error is not set.
TPNFSC_API int tpnfsc_fake_set_fault(const char* name, int value) {
  return nx_fake_fault(name, value) == 0 ? 0 : NX_EINVAL;
}

TPNFSC_API long long tpnfsc_fake_calls(int program, int procedure) {
  // Answers -1 for programs other than the port mapper, mount and NFS, and for procedures outside
  // 0 to 31.
  if ((program != 100000 && program != 100005 && program != 100003) || procedure < 0 || procedure > 31) return -1;
  return nx_fake_count(uint32_t(program), uint32_t(procedure));
}

}  // extern "C"
