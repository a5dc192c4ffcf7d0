// The two source adapters: the registry handler (sessions per call, over the registry's
// transport as a tunnel) and the folder/file backend (one session under its own lock),
// both over one virtual tree whose root holds the server's exports.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <mutex>
#include <string>

#include "nx_plug.h"
#include "tpffa.h"
#include "tpjson.h"
#include "tpnfsc.h"
#include "tprch.h"

namespace {

// A null pointer, "" and "/" all name the virtual root, so callers may pass a path on without a
// null check of their own.
bool is_root_text(const char* p) { return !p || !*p || strcmp(p, "/") == 0; }

// Strips separators from both ends only: "/a//b/" becomes "a//b", and a text of nothing but
// slashes becomes empty.
std::string trim_seps(const std::string& p) {
  size_t b = p.find_first_not_of('/');
  if (b == std::string::npos) return std::string();
  size_t e = p.find_last_not_of('/');
  return p.substr(b, e - b + 1);
}

}  // namespace

// Splits "<export>//<path inside it>" at the first double slash: "/srv/media//Films/a.mkv" gives
// exp "/srv/media" and rel "Films/a.mkv". The result is 0 or NX_ENOENT, and nothing here contacts
// the server.
int vp_parse(const char* vp, const nx_settings* st, nx_vpath* out) {
  out->exp.clear();
  out->rel.clear();
  out->is_root = 0;
  if (is_root_text(vp)) {
    // With an export fixed in the settings the root is that export's top folder, so the list of
    // exports is never shown and is_root stays 0.
    if (st->path[0]) out->exp = st->path;
    else out->is_root = 1;
    return 0;
  }
  if (vp[0] != '/') return NX_ENOENT;
  // The search starts one byte in so that the export "/" works: its path is "///", which splits
  // into exp "/" and an empty rel. Searching from the first byte would leave exp empty.
  const char* sep = strstr(vp + 1, "//");
  if (!sep) return NX_ENOENT;
  out->exp.assign(vp, size_t(sep - vp));
  out->rel = sep + 2;
  // A fixed export also shuts out paths into other exports. The comparison is byte for byte.
  if (st->path[0] && out->exp != st->path) return NX_ENOENT;
  return 0;
}

// Makes one path component out of an export path: leading slashes go and the others become U+2215,
// a character that looks like a slash but separates nothing. "/srv/media" shows as "srv∕media".
// This is for display only; the item's path keeps the real export text.
std::string export_display(const std::string& exp) {
  size_t b = exp.find_first_not_of('/');
  // An export of slashes alone, such as "/", would otherwise have an empty name.
  if (b == std::string::npos) return "\xE2\x88\x95";
  std::string out;
  for (size_t i = b; i < exp.size(); ++i) {
    if (exp[i] == '/') out += "\xE2\x88\x95";
    else out.push_back(exp[i]);
  }
  return out;
}

namespace {

// The bytes of one component, percent-encoded but for the unreserved ones.
void put_encoded(std::string& u, const char* p, size_t n) {
  static const char hex[] = "0123456789ABCDEF";
  for (size_t i = 0; i < n; ++i) {
    // The byte must be unsigned before the shifts below: a negative char would give a negative
    // index into hex. A space becomes %20 and the byte 0xE4 becomes %E4.
    unsigned char c = (unsigned char)p[i];
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      u.push_back(char(c));
    } else {
      u += '%';
      u += hex[c >> 4];
      u += hex[c & 15];
    }
  }
}

// Each component of part as "/" and its encoded bytes; only '/' separates components
// ('\' is a byte of a name) and empty ones are dropped.
void put_components(std::string& u, const char* part) {
  // A null part adds nothing. "/srv//media/" adds "/srv/media", so callers need not trim first.
  if (!part) return;
  const char* p = part;
  while (*p) {
    const char* e = strchr(p, '/');
    size_t n = e ? size_t(e - p) : strlen(p);
    if (n) {
      u += '/';
      put_encoded(u, p, n);
    }
    p += n;
    if (*p == '/') ++p;
  }
}

// "nfs://host[:port]", the part before any path component.
std::string locator_base(const nx_settings* st) {
  std::string u = "nfs://";
  // A colon in the host can only be an IPv6 literal, whose brackets keep its own colons apart from
  // the one before the port.
  bool v6 = strchr(st->host, ':') != nullptr;
  if (v6) u += "[";
  u += st->host;
  if (v6) u += "]";
  if (st->nfs_port) {
    char num[32];
    snprintf(num, sizeof num, ":%d", st->nfs_port);
    u += num;
  }
  return u;
}

// Settings that are zero are left out, and with all four zero the text is empty. A mount port of
// 20048 and a uid of 1000 give "?mountport=20048&uid=1000"; sepc turns from "?" to "&" after the
// first one written.
std::string locator_query(const nx_settings* st) {
  std::string u;
  const char* sepc = "?";
  struct Q {
    const char* name;
    int v;
  } qs[] = {{"mountport", st->mount_port}, {"nfsport", st->nfs_port}, {"uid", st->uid}, {"gid", st->gid}};
  for (const Q& q : qs) {
    if (!q.v) continue;
    char b[64];
    snprintf(b, sizeof b, "%s%s=%d", sepc, q.name, q.v);
    u += b;
    sepc = "&";
  }
  return u;
}

// t as the JSON writer writes it (each invalid UTF-8 sequence replaced).
std::string writable(std::string_view t) {
  return tpjson::is_valid_utf8(t) ? std::string(t) : tpjson::sanitize_utf8(t);
}

// Appends lead (already writable, ending in an ASCII byte) and tail, NUL-ended; the offset.
size_t put_text(std::string& arena, const std::string& lead, std::string_view tail = {}) {
  // Callers keep an offset and not a pointer, because a later append may move the arena's storage.
  size_t at = arena.size();
  arena += lead;
  if (tpjson::is_valid_utf8(tail)) arena.append(tail);
  else arena += tpjson::sanitize_utf8(tail);
  arena.push_back('\0');
  return at;
}

}  // namespace

char* nx_locator(const nx_settings* st, const char* exp, const char* rel) {
  std::string u = locator_base(st);
  put_components(u, exp);
  put_components(u, rel);
  u += locator_query(st);
  return nx_strdup(u.c_str());
}

// Fills out with the exports at the virtual root, or with the entries of a folder inside one
// export. Returns 0 or an NX_ code whose text is in the session. The old contents are cleared
// first, so a failed call leaves out empty.
int nx_vpath_list(nx_sess* s, const nx_settings* st, const char* vpath, nx_listing* out) {
  out->text.clear();
  out->items.clear();
  nx_vpath vp;
  int rc = vp_parse(vpath, st, &vp);
  if (rc) return nx_fail(s, rc, "no such folder");
  constexpr size_t npos = std::string::npos;
  std::string& arena = out->text;
  if (vp.is_root) {
    nx_export* ex = nullptr;
    int n = 0;
    rc = nx_exports(s, &ex, &n);
    if (rc) return rc;
    out->items.reserve(size_t(n));
    for (int i = 0; i < n; ++i) {
      nx_listed it{};
      it.name = put_text(arena, std::string(), export_display(ex[i].path));
      // The trailing "//" makes this path one that vp_parse reads back as the export's top folder.
      it.path = put_text(arena, std::string(), std::string(ex[i].path) + "//");
      // npos marks an item without a locator; the JSON writer and f_list both test for it.
      it.locator = npos;
      it.folder = true;
      it.size = -1;
      it.mtime_ms = -1;
      out->items.push_back(it);
    }
    nx_exports_free(ex, n);
    return 0;
  }
  std::string rel = trim_seps(vp.rel);
  // Mounts only when the session is not already on this export, so paging or browsing within one
  // export does not repeat the MOUNT call.
  if (!(s->mounted && s->export_path && vp.exp == s->export_path)) {
    rc = nx_mount(s, vp.exp.c_str());
    if (rc) return rc;
  }
  nx_entry* e = nullptr;
  int n = 0;
  rc = nx_list(s, rel.c_str(), &e, &n, nullptr, nullptr);
  if (rc) return rc;
  // What every entry's path and locator start with, each ending in '/' so that an entry's
  // name (valid UTF-8) joins it as the writer would write the whole text.
  const std::string path_lead = writable(vp.exp + "//" + (rel.empty() ? std::string() : rel + "/"));
  std::string loc_lead = locator_base(st);
  put_components(loc_lead, vp.exp.c_str());
  put_components(loc_lead, rel.c_str());
  // The slash is added here because put_components writes none after the last component.
  loc_lead = writable(loc_lead + "/");
  const std::string query = locator_query(st);
  size_t need = 0;
  for (int i = 0; i < n; ++i) need += 3 * strlen(e[i].name) + 3;
  // An estimate: room for three copies of each name with their terminators, plus the shared leads.
  // Percent-encoding can exceed it, since one byte may become three; the arena then grows, and the
  // stored offsets still hold.
  arena.reserve(need + size_t(n) * (path_lead.size() + loc_lead.size() + query.size() + 3));
  out->items.reserve(size_t(n));
  for (int i = 0; i < n; ++i) {
    // Hidden entries are skipped, so out may hold fewer items than the n that was reserved for.
    if (e[i].hidden) continue;
    nx_listed it{};
    const std::string_view name(e[i].name);
    // In NFSv3 type 2 is a directory and type 1 a regular file. Only type 1 gets a locator below;
    // other types are listed as non-folders without one.
    it.folder = e[i].attr.type == 2;
    it.size = it.folder ? int64_t(-1) : int64_t(e[i].attr.size);
    it.mtime_ms = int64_t(nx_mtime_ms(&e[i].attr));
    it.has_mtime = true;
    it.name = put_text(arena, std::string(), name);
    it.path = put_text(arena, path_lead, name);
    it.locator = npos;
    if (e[i].attr.type == 1) {
      it.locator = arena.size();
      arena += loc_lead;
      // Encoded bytes are plain ASCII, so this text is appended directly, without the UTF-8 check
      // that put_text makes.
      put_encoded(arena, name.data(), name.size());
      arena += query;
      arena.push_back('\0');
    }
    out->items.push_back(it);
  }
  // Freed only after the loop, because name is a view into the entry until its bytes are in the
  // arena.
  nx_entries_free(e, n);
  return 0;
}

// Optional members are left out when unknown: an export has no mtime_ms, and only items with a
// locator carry one. A folder's size is written as -1. ok must not be null; it tells a failed
// writer apart from a finished text.
std::string nx_listing_json(const char* vpath, const nx_listing& l, bool* ok) {
  tpjson::Writer w(tpjson::Utf8::Replace);
  w.begin_object().member("path", vpath ? vpath : "").key("items").begin_array();
  for (const nx_listed& it : l.items) {
    w.begin_object()
        .member("name", l.at(it.name))
        .member("path", l.at(it.path))
        .member("folder", it.folder)
        .member("size", it.size);
    if (it.has_mtime) w.member("mtime_ms", it.mtime_ms);
    if (it.locator != std::string::npos) w.member("locator", l.at(it.locator));
    w.end_object();
  }
  w.end_array().end_object();
  *ok = w.ok();
  return w.ok() ? w.take() : std::string();
}

// Resolves one virtual path to its attributes, mounting its export if needed. exp and rel may be
// null and are written only on success. "/srv//" has an empty rel and resolves to the export's own
// top folder.
int nx_vpath_stat(nx_sess* s, const nx_settings* st, const char* vpath, nx_fattr* attr, std::string* exp,
                  std::string* rel) {
  nx_vpath vp;
  int rc = vp_parse(vpath, st, &vp);
  if (rc) return nx_fail(s, rc, "no such item");
  // The list of exports has no object on the server to ask about, so the root is refused here;
  // f_stat answers it before calling.
  if (vp.is_root) return nx_fail(s, NX_EISDIR, "the root is not a file");
  std::string r = trim_seps(vp.rel);
  if (!(s->mounted && s->export_path && vp.exp == s->export_path)) {
    rc = nx_mount(s, vp.exp.c_str());
    if (rc) return rc;
  }
  rc = nx_resolve(s, r.c_str(), nullptr, attr);
  if (rc) return rc;
  if (exp) *exp = vp.exp;
  if (rel) *rel = r;
  return 0;
}

// The case values are the NX_ codes of nx.h written as numbers, so both must change together.
// Codes not listed, such as NX_ENOMEM (-14) and NX_ESTALE (-6), come out as network errors.
int nx_handler_code(int c) {
  switch (c) {
    case 0: return 0;
    case -18: case -10: case -9: return TPRCH_E_CONFIG;
    case -17: case -8: case -7: case -5: return TPRCH_E_NOTFOUND;
    case -13: case -2: return TPRCH_E_PROTOCOL;
    case -12: case -4: case -3: return TPRCH_E_AUTH;
    default: return TPRCH_E_NETWORK;
  }
}

// A nonzero stat changes one case: NX_EISDIR (-8) is "not found" for a stat but a bad argument for
// a list or locator call. Codes not listed become transport errors.
int nx_accessor_code(int c, int stat) {
  switch (c) {
    case 0: return TPFFA_OK;
    case -18: return TPFFA_BAD_CONFIG;
    case -17: case -10: return TPFFA_INVALID_ARG;
    case -8: return stat ? TPFFA_NOT_FOUND : TPFFA_INVALID_ARG;
    case -14: return TPFFA_OOM;
    case -12: case -4: case -3: return TPFFA_ACCESS;
    case -9: return TPFFA_UNSUPPORTED;
    case -7: case -5: return TPFFA_NOT_FOUND;
    default: return TPFFA_TRANSPORT;
  }
}

namespace {

// ---- handler -----------------------------------------------------------------------

void put_err(const char* text, char* out, int cap) {
  // When the error does not fit, out is left as it was and the caller has only the return code to
  // go by.
  if (!out || cap <= 0) return;
  tpjson::Writer w(tpjson::Utf8::Replace);
  w.begin_object().member("error", text ? text : "error").end_object();
  if (w.ok() && w.str().size() + 1 <= size_t(cap)) memcpy(out, w.str().c_str(), w.str().size() + 1);
}

// An answer is copied whole or not at all. The terminator counts, so a text of 10 bytes needs a
// cap of 11.
int put_answer(const std::string& text, char* out, int cap) {
  if (!out || cap <= 0 || text.size() + 1 > size_t(cap)) return TPRCH_E_BUFFER;
  memcpy(out, text.c_str(), text.size() + 1);
  return 0;
}

struct Call {
  nx_settings st;
  nx_sess s;
  // Set once s is initialised. Until then the destructor must not touch s, whose fields hold no
  // defined values after a settings error.
  bool live = false;
  ~Call() {
    if (live) {
      // The unmount still needs the session and its transport, so it comes before the free.
      if (s.mounted) nx_umount(&s);
      nx_sess_free(&s);
    }
  }
};

// Takes both code and text from the session, so c.s must be initialised and the failure already
// recorded there, by the failing call or by nx_fail.
int fail_call(Call& c, char* out, int cap) {
  int code = nx_handler_code(c.s.last_code);
  put_err(c.s.last_error, out, cap);
  return code;
}

// Common start of the handler calls that need a session: settings, then transport, then session.
// On a nonzero return the error is already in out and the caller just returns; Call's destructor
// does the cleanup.
int h_setup(const quorvane_io* io, const char* settings, Call& c, char* out, int cap) {
  char msg[256];
  if (nx_settings_parse(settings, &c.st, msg, sizeof msg) != 0) {
    put_err(msg, out, cap);
    return TPRCH_E_CONFIG;
  }
  if (!io || !io->http_post) {
    put_err("no transport installed", out, cap);
    return TPRCH_E_NETWORK;
  }
  nx_sess_init(&c.s);
  c.live = true;
  c.s.tx = nx_tx_io(io);
  if (!c.s.tx) {
    nx_fail(&c.s, NX_ENOMEM, "out of memory");
    return fail_call(c, out, cap);
  }
  c.s.owns_tx = 1;
  if (nx_sess_from_settings(&c.s, &c.st) != 0) return fail_call(c, out, cap);
  return 0;
}

uint64_t g_guid_ctr = 0;
std::mutex g_guid_mu;

std::string new_guid() {
  char buf[40];
  uint64_t ctr;
  {
    // Handler calls may overlap, and the counter gives each its own seed term even within the same
    // clock tick.
    std::lock_guard<std::mutex> lk(g_guid_mu);
    ctr = ++g_guid_ctr;
  }
  uint64_t x = uint64_t(time(nullptr)) ^ (uint64_t(uintptr_t(buf)) << 7) ^ (uint64_t(clock()) << 20) ^
               (0x9E3779B97F4A7C15ull * ctr);
  uint8_t b[16];
  // The steps of xorshift64*, taking the top byte of each product.
  for (uint8_t& v : b) {
    x ^= x >> 12;
    x ^= x << 25;
    x ^= x >> 27;
    v = uint8_t((x * 0x2545F4914F6CDD1Dull) >> 56);
  }
  // Sets the version 4 and variant bits of a random UUID: 0xAB in b[6] becomes 0x4B, and 0xFF in
  // b[8] becomes 0xBF.
  b[6] = uint8_t((b[6] & 0x0F) | 0x40);
  b[8] = uint8_t((b[8] & 0x3F) | 0x80);
  snprintf(buf, sizeof buf, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1], b[2],
           b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return buf;
}

// Asks for the export list as the test of the settings, without mounting anything. The answer
// holds the fields for the host to add.
int h_validate(const quorvane_io* io, const char* settings, char* out, int cap) {
  Call c;
  int rc = h_setup(io, settings, c, out, cap);
  if (rc) return rc;
  nx_export* ex = nullptr;
  int n = 0;
  if (nx_exports(&c.s, &ex, &n) != 0) return fail_call(c, out, cap);
  nx_exports_free(ex, n);
  // A server that answers with an empty list is still a failure, as there would be nothing to
  // browse.
  if (n == 0) {
    put_err("the server exports nothing to this client", out, cap);
    return TPRCH_E_NOTFOUND;
  }
  bool has_id = false;
  tpjson::Document doc;
  if (doc.parse(settings, strlen(settings)) && doc.root().get("ID").is_str() && !doc.root().get("ID").get_str().empty())
    has_id = true;
  tpjson::Writer w;
  w.begin_object().member("RuntimeType", "NFS");
  // An ID is minted only when the settings have no non-empty string there, so an existing
  // connection keeps its own.
  if (!has_id) w.member("ID", new_guid());
  w.end_object();
  if (!w.ok()) return TPRCH_E_PROTOCOL;
  return put_answer(w.str(), out, cap);
}

int h_list(const quorvane_io* io, const char* settings, const char* path, char* out, int cap) {
  Call c;
  int rc = h_setup(io, settings, c, out, cap);
  if (rc) return rc;
  nx_listing l;
  if (nx_vpath_list(&c.s, &c.st, path ? path : "", &l) != 0) return fail_call(c, out, cap);
  bool ok = false;
  std::string doc = nx_listing_json(path ? path : "", l, &ok);
  if (!ok) {
    nx_fail(&c.s, NX_ENOMEM, "out of memory");
    return fail_call(c, out, cap);
  }
  return put_answer(doc, out, cap);
}

// entry is a JSON object with a string "path", such as an item that h_list wrote. The file is
// looked up again, so size and time are current and not those of the listing.
int h_stream(const quorvane_io* io, const char* settings, const char* entry, char* out, int cap) {
  Call c;
  int rc = h_setup(io, settings, c, out, cap);
  if (rc) return rc;
  tpjson::Document doc;
  if (!entry || !doc.parse(entry, strlen(entry)) || !doc.root().is_obj() || !doc.root().get("path").is_str()) {
    put_err("entry has no path", out, cap);
    return TPRCH_E_CONFIG;
  }
  std::string path(doc.root().get("path").get_str());
  nx_fattr a;
  std::string exp, rel;
  if (nx_vpath_stat(&c.s, &c.st, path.c_str(), &a, &exp, &rel) != 0) return fail_call(c, out, cap);
  if (a.type != 1) {
    // Recorded through nx_fail so that fail_call can map it: a directory ends as "not found", any
    // other non-regular type as a configuration error.
    nx_fail(&c.s, a.type == 2 ? NX_EISDIR : NX_EINVAL, "not a regular file");
    return fail_call(c, out, cap);
  }
  char* loc = nx_locator(&c.st, exp.c_str(), rel.c_str());
  if (!loc) return TPRCH_E_PROTOCOL;
  tpjson::Writer w;
  w.begin_object()
      .member("url", loc)
      .member("size", int64_t(a.size))
      .member("mtime_ms", int64_t(nx_mtime_ms(&a)))
      .end_object();
  free(loc);
  if (!w.ok()) return TPRCH_E_PROTOCOL;
  return put_answer(w.str(), out, cap);
}

int h_download(const quorvane_io*, const char*, const char*, char* out, int cap) {
  put_err("NFS has no download capability", out, cap);
  return TPRCH_E_NOTSUPPORTED;
}

const tprch_handler g_handler = {"NFS", 0x23u, h_validate, h_list, h_stream, h_download};

// ---- backend -----------------------------------------------------------------------

struct Backend {
  std::mutex mu;  // its own session, apart from the stream exports'
  int open = 0;
  nx_settings st;
  nx_sess s;
  nx_listing* listing = nullptr;  // the folder being paged through
  // The path that listing was made for; a cursor is honoured against the kept listing only when
  // this matches.
  std::string listed;
  uint64_t count = 0;
  // Storage behind page->next_cursor, overwritten by the next f_list that leaves items over.
  char cursor[32] = {};
  // Storage behind the texts f_stat hands out, valid until the next f_stat, open or close.
  std::string stat_name, stat_path, stat_loc;
};

Backend& bk() {
  // Allocated once and never destroyed, so calls made while the process is exiting still find a
  // live mutex.
  static Backend* b = new Backend;
  return *b;
}

// The caller holds mu. Kept apart from f_close because f_open needs the same work under its own
// lock, and std::mutex cannot be locked twice by one thread. Calling it when nothing is open is
// harmless.
void close_locked(Backend& b) {
  delete b.listing;
  b.listing = nullptr;
  b.listed.clear();
  b.count = 0;
  b.stat_name.clear();
  b.stat_path.clear();
  b.stat_loc.clear();
  if (b.open) {
    if (b.s.mounted) nx_umount(&b.s);
    nx_sess_free(&b.s);
  }
  b.open = 0;
}

void f_close(void*) {
  Backend& b = bk();
  std::lock_guard<std::mutex> lk(b.mu);
  close_locked(b);
}

int f_open(void*, const char* config) {
  Backend& b = bk();
  std::lock_guard<std::mutex> lk(b.mu);
  // Opening again replaces the previous session, and it is closed even if the new settings then
  // fail to parse.
  close_locked(b);
  char msg[256];
  if (nx_settings_parse(config, &b.st, msg, sizeof msg) != 0) {
    nx_note_last_error(msg);
    return TPFFA_BAD_CONFIG;
  }
  nx_sess_init(&b.s);
  b.s.tx = nx_make_tx();
  if (!b.s.tx) return TPFFA_OOM;
  b.s.owns_tx = 1;
  int rc = nx_sess_from_settings(&b.s, &b.st);
  if (rc) {
    nx_note_last_error(b.s.last_error);
    // open is still 0 here, so close_locked would not free this session later.
    nx_sess_free(&b.s);
    return nx_accessor_code(rc, 0);
  }
  b.open = 1;
  return TPFFA_OK;
}

bool all_digits(const char* t) {
  if (!t || !*t) return false;
  for (; *t; ++t)
    if (*t < '0' || *t > '9') return false;
  return true;
}

// Hands out a folder in pages. The cursor is a decimal index into the kept listing: 250 items with
// a cap of 100 give items 0-99 and cursor "100", then 100-199 and "200", then 200-249 with more at
// 0. A start past the end gives an empty last page.
int f_list(void*, const char* path, tpffa_page* page) {
  Backend& b = bk();
  std::lock_guard<std::mutex> lk(b.mu);
  // The three spellings of the root become one, so a cursor from a listing of "/" also matches a
  // call with null.
  std::string p = is_root_text(path) ? std::string() : std::string(path);
  if (!b.open) return TPFFA_NOT_OPEN;
  if (!page || !page->items) return TPFFA_INVALID_ARG;
  uint64_t start = 0;
  bool has_cursor = page->cursor && *page->cursor;
  if (has_cursor) start = strtoull(page->cursor, nullptr, 10);
  // Without a cursor the folder is read afresh, which is how a caller sees changes. A cursor whose
  // listing is gone, for instance because another folder was listed in between, makes a new
  // listing and goes on at the same index.
  if (!(has_cursor && all_digits(page->cursor) && b.listing && b.listed == p)) {
    delete b.listing;
    b.listing = nullptr;
    b.listed.clear();
    b.count = 0;
  }
  if (!b.listing) {
    nx_listing* l = new (std::nothrow) nx_listing;
    if (!l) return TPFFA_OOM;
    int rc = nx_vpath_list(&b.s, &b.st, p.c_str(), l);
    if (rc) {
      delete l;
      nx_note_last_error(b.s.last_error);
      return nx_accessor_code(rc, 0);
    }
    b.listing = l;
    b.listed = p;
    b.count = l->items.size();
  }
  const nx_listing& l = *b.listing;
  page->count = 0;
  page->more = 0;
  page->next_cursor = nullptr;
  for (uint64_t i = start; i < b.count; ++i) {
    // Tested before an item is filled, so more is set only when item i really is left over: 100
    // items with a cap of 100 end with more at 0.
    if (page->count >= page->cap) {
      page->more = 1;
      snprintf(b.cursor, sizeof b.cursor, "%llu", (unsigned long long)i);
      page->next_cursor = b.cursor;
      return TPFFA_OK;
    }
    // The kept listing survives a cancel, so a repeated call with the same cursor need not ask the
    // server again.
    if (page->cancel && *page->cancel) return TPFFA_CANCELLED;
    const nx_listed& v = l.items[i];
    tpffa_item& it = page->items[page->count];
    // Cleared first because the flags below are only ever added, and the caller's item may hold
    // old ones.
    it.fields = 0;
    // Texts inside the kept listing, valid until the next list or close.
    it.name = const_cast<char*>(l.at(v.name));
    it.path = const_cast<char*>(l.at(v.path));
    it.is_folder = v.folder ? 1 : 0;
    it.size = -1;
    it.mtime_ms = -1;
    if (v.size >= 0) {
      it.size = v.size;
      it.fields |= TPFFA_F_SIZE;
    }
    if (v.has_mtime && v.mtime_ms >= 0) {
      it.mtime_ms = v.mtime_ms;
      it.fields |= TPFFA_F_MTIME;
    }
    if (v.locator != std::string::npos) {
      it.locator = const_cast<char*>(l.at(v.locator));
      it.fields |= TPFFA_F_LOCATOR;
    }
    page->count++;
  }
  return TPFFA_OK;
}

int f_stat(void*, const char* path, tpffa_item* item) {
  Backend& b = bk();
  std::lock_guard<std::mutex> lk(b.mu);
  if (!b.open) return TPFFA_NOT_OPEN;
  b.stat_name.clear();
  b.stat_path.clear();
  b.stat_loc.clear();
  if (!item) return TPFFA_INVALID_ARG;
  // The root is answered without asking the server, with an empty name and no optional fields.
  if (is_root_text(path)) {
    b.stat_path = "/";
    item->name = const_cast<char*>(b.stat_name.c_str());
    item->path = const_cast<char*>(b.stat_path.c_str());
    item->is_folder = 1;
    item->fields = 0;
    item->size = -1;
    item->mtime_ms = -1;
    return TPFFA_OK;
  }
  nx_fattr a;
  std::string exp, rel;
  int rc = nx_vpath_stat(&b.s, &b.st, path, &a, &exp, &rel);
  if (rc) {
    nx_note_last_error(b.s.last_error);
    return nx_accessor_code(rc, 1);
  }
  size_t cut = rel.rfind('/');
  // The name is the last component: "Films/a.mkv" gives "a.mkv". An empty rel is the export
  // itself, which gets the same display name as in the root listing.
  b.stat_name = rel.empty() ? export_display(exp) : cut == std::string::npos ? rel : rel.substr(cut + 1);
  b.stat_path = path;
  item->name = const_cast<char*>(b.stat_name.c_str());
  item->path = const_cast<char*>(b.stat_path.c_str());
  item->is_folder = a.type == 2 ? 1 : 0;
  item->fields = TPFFA_F_MTIME;
  item->mtime_ms = int64_t(nx_mtime_ms(&a));
  item->size = -1;
  if (a.type != 2) {
    item->size = int64_t(a.size);
    item->fields |= TPFFA_F_SIZE;
  }
  if (a.type == 1) {
    char* loc = nx_locator(&b.st, exp.c_str(), rel.c_str());
    if (!loc) return TPFFA_OOM;
    b.stat_loc = loc;
    free(loc);
    item->locator = const_cast<char*>(b.stat_loc.c_str());
    item->fields |= TPFFA_F_LOCATOR;
  }
  return TPFFA_OK;
}

// Copies the locator into the caller's buffer, so unlike f_stat's texts it outlives later calls.
// Folders, the root and a buffer too small for text and terminator all give TPFFA_INVALID_ARG,
// with out untouched.
int f_locator(void*, const char* path, char* out, size_t cap) {
  Backend& b = bk();
  std::lock_guard<std::mutex> lk(b.mu);
  if (!b.open) return TPFFA_NOT_OPEN;
  if (!out || cap == 0) return TPFFA_INVALID_ARG;
  nx_fattr a;
  std::string exp, rel;
  int rc = nx_vpath_stat(&b.s, &b.st, path, &a, &exp, &rel);
  if (rc) return nx_accessor_code(rc, 0);
  if (a.type == 2) return TPFFA_INVALID_ARG;
  char* loc = nx_locator(&b.st, exp.c_str(), rel.c_str());
  if (!loc) return TPFFA_OOM;
  size_t n = strlen(loc);
  int res = TPFFA_INVALID_ARG;
  if (n + 1 <= cap) {
    memcpy(out, loc, n + 1);
    res = TPFFA_OK;
  }
  free(loc);
  return res;
}

tpffa_backend g_backend;

}  // namespace

extern "C" {

TPNFSC_API const struct tprch_handler* tprch_get(void) { return &g_handler; }

TPNFSC_API const struct tpffa_backend* tpnfsc_tpffa_backend(void) {
  // Filled on each call with the same values; the caller gets a pointer to one static table and
  // must not free it.
  g_backend.struct_size = TPFFA_BACKEND_V1_SIZE;
  g_backend.id = "nfs";
  g_backend.caps = TPFFA_CAP_STAT;
  g_backend.ctx = &bk();
  g_backend.open = f_open;
  g_backend.list = f_list;
  g_backend.stat = f_stat;
  g_backend.locator = f_locator;
  g_backend.close = f_close;
  return &g_backend;
}

// Returns 0, or the number of the first check that failed. Checks 1 to 12 share the buffer b,
// which the fail lambda frees on the way out.
TPNFSC_API int tpnfsc_xdr_selftest(void) {
  nbuf b;
  nbuf_init(&b);
  nbuf* w = &b;
  int step = 0;
  auto fail = [&](int n) {
    nbuf_free(&b);
    return n;
  };
  xe_u32(&w, 0x01020304u);
  if (b.length != 4 || b.data[0] != 1 || b.data[3] != 4) return fail(1);
  xe_u64(&w, 0x1122334455667788ull);
  if (b.length != 12 || b.data[4] != 0x11 || b.data[11] != 0x88) return fail(2);
  xe_opaque(&w, "abcde", 5);
  // 12 bytes so far, then a 4-byte length, 5 bytes of text and 3 zero bytes of padding up to a
  // multiple of four make 24. The empty string adds only its length word, for 28.
  if (b.length != 24 || b.data[16] != 'a' || b.data[21] || b.data[22] || b.data[23]) return fail(3);
  xe_string(&w, "");
  if (b.length != 28) return fail(4);
  xdr_reader r;
  xd_init(&r, b.data, b.length);
  if (xd_u32(&r) != 0x01020304u || xd_u64(&r) != 0x1122334455667788ull) return fail(5);
  uint32_t n = 0;
  const uint8_t* p = xd_opaque(&r, &n, 16);
  if (!p || n != 5 || memcmp(p, "abcde", 5) != 0) return fail(6);
  p = xd_opaque(&r, &n, 16);
  if (!p || n != 0 || !xd_ok(&r) || r.position != 28) return fail(7);
  // All 28 bytes are used up, so one more read must put the reader in error.
  xd_u32(&r);
  if (xd_ok(&r)) return fail(8);
  // Starts again at the "abcde" item with a limit of 4: its length of 5 must give error 2, the
  // code for a length above the limit.
  xd_init(&r, b.data + 12, 16);
  if (xd_opaque(&r, &n, 4) || r.error != 2) return fail(9);
  // Claims 100 bytes (0x64) where only 4 follow.
  static const uint8_t t10[8] = {0, 0, 0, 0x64, 0x78, 0x79, 0, 0};
  xd_init(&r, t10, 8);
  if (xd_opaque(&r, &n, 1000) || xd_ok(&r)) return fail(10);
  // Rounding this length up to a multiple of four wraps to 0 in 32 bits, so a decoder that added
  // the padding in 32 bits would accept it.
  static const uint8_t t11[8] = {0xFF, 0xFF, 0xFF, 0xFF, 1, 2, 3, 4};
  xd_init(&r, t11, 8);
  if (xd_opaque(&r, &n, 0xFFFFFFFFu) || xd_ok(&r)) return fail(11);
  // An XDR boolean is 0 or 1; 2 must be refused.
  static const uint8_t t12[4] = {0, 0, 0, 2};
  xd_init(&r, t12, 4);
  xd_bool(&r);
  if (xd_ok(&r)) return fail(12);
  nbuf_free(&b);
  step = 13;
  static const uint8_t t13[6] = {0x00, 0xFF, 0x10, 0x72, 0x70, 0x63};
  char* e = nx_b64enc(t13, 6);
  nbuf d;
  nbuf_init(&d);
  bool ok13 = e && nx_b64dec(e, &d) == 0 && d.length == 6 && memcmp(d.data, t13, 6) == 0;
  free(e);
  nbuf_free(&d);
  if (!ok13) return step;
  auto conv = [](const char* bytes, size_t len, const char* cs, const char* want) {
    char* t = nx_to_utf8(bytes, len, nx_charset_id(cs));
    bool ok = t && strcmp(t, want) == 0;
    free(t);
    return ok;
  };
  // The GBK bytes here and the Big5 bytes below spell the same two characters, so both must give
  // the same UTF-8.
  if (!conv("\xD6\xD0\xCE\xC4", 4, "gbk", "\xE4\xB8\xAD\xE6\x96\x87")) return 14;
  if (!conv("\xA4\xA4\xA4\xE5", 4, "big5", "\xE4\xB8\xAD\xE6\x96\x87")) return 15;
  // 0xFF never occurs in UTF-8 and must become U+FFFD. The literals are split because "b" is a hex
  // digit and would otherwise join the escape before it.
  if (!conv("a\xFF" "b", 3, "utf-8", "a\xEF\xBF\xBD" "b")) return 16;
  size_t gl = 0;
  char* g = nx_from_utf8("\xE4\xB8\xAD\xE6\x96\x87.mkv", nx_charset_id("gbk"), &gl);
  bool ok17 = g && gl == 8 && memcmp(g, "\xD6\xD0\xCE\xC4.mkv", 8) == 0;
  free(g);
  if (!ok17) return 17;
  for (int i = 0; i < nx_nprocs; ++i)
    if (tpnfsc_proc_is_write(int(nx_procs[i].program), nx_procs[i].procedure)) return 18;
  // The NFSv3 procedures that change the server, from SETATTR (2) and WRITE (7) to COMMIT (21),
  // must all be refused by the allow list.
  for (uint32_t q : {2u, 7u, 8u, 9u, 10u, 11u, 12u, 13u, 14u, 15u, 21u})
    if (nx_proc_allowed(100003, 3, q)) return 18;
  return 0;
}

}  // extern "C"
