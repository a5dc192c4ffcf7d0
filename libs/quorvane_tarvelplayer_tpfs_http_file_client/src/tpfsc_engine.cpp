// The TPFS HTTP interface as the client uses it: version check, shared
// folders, folder pages (JSON with a cursor, or an HTML index) and the
// listing and item documents.
#include <charconv>
#include <cstring>

#include "tpjson.h"
#include "tpfsc_internal.h"

using std::string;
using std::string_view;

namespace {

constexpr uint64_t MiB = 1024 * 1024;

// Duplicate names of one listing: open addressing over item indexes.
struct NameSet {
  // Each used slot holds an item index plus one, so 0 can mean free. The size starts at 256 and
  // only doubles; the masks below depend on it being a power of two.
  std::vector<uint32_t> slots;
  // Borrowed, and to be set before the first find: lookups and regrowth read the names through it,
  // so the listing must not be moved while the set is still in use.
  const std::vector<tpfsc_item_rec>* items;
  size_t count = 0;
  // FNV-1a over bytes taken as unsigned, so names with bytes above 0x7F hash the same whether or
  // not plain char is signed.
  static uint64_t fnv(string_view s) {
    uint64_t h = 0xcbf29ce484222325ull;
    for (unsigned char c : s) { h ^= c; h *= 0x100000001b3ull; }
    return h;
  }
  // Makes room for one more name, then looks n up: true when it is in; otherwise *at is
  // the free slot where it goes (put_at, once the item is appended).
  bool find(string_view n, size_t* at) {
    if (slots.empty()) slots.assign(256, 0);
    // Keeps the table at most half full: with 256 slots the 128th name still fits, and the lookup
    // after it doubles the table to 512. The probe loops end only at a free slot, so one must
    // exist.
    if (2 * count + 2 > slots.size()) {
      std::vector<uint32_t> g(slots.size() * 2, 0);
      for (uint32_t v : slots)
        if (v) {
          // Stored names are already distinct, so regrowth only looks for a free slot and compares
          // nothing. Positions must be recomputed because the mask changed.
          size_t m = g.size() - 1, k = fnv((*items)[v - 1].name) & m;
          while (g[k]) k = (k + 1) & m;
          g[k] = v;
        }
      slots.swap(g);
    }
    // Equal hashes don't prove equal names, so each occupied slot on the probe path is compared by
    // text until a free one ends the search.
    size_t m = slots.size() - 1, k = fnv(n) & m;
    for (; slots[k]; k = (k + 1) & m)
      if ((*items)[slots[k] - 1].name == n) return true;
    *at = k;
    return false;
  }
  // Call it with the slot from the latest find and after the item is appended: another find may
  // regrow the table, which makes the slot stale and reads the item of each used slot.
  void put_at(size_t at, size_t idx) {
    slots[at] = uint32_t(idx + 1);
    ++count;
  }
};

// f is the format itself, so callers pass literals and put outside text only in a and b. Results
// over 1023 bytes are cut by snprintf; b may stay null only when f has a single %s.
string fmt(const char* f, const string& a, const char* b = nullptr) {
  char tmp[1024];
  snprintf(tmp, sizeof tmp, f, a.c_str(), b);
  return tmp;
}

void add_int(string& o, int64_t v) {
  // The longest int64_t, -9223372036854775808, takes 20 characters, so to_chars cannot run out of
  // room and its error code needs no check.
  char b[24];
  o.append(b, size_t(std::to_chars(b, b + sizeof b, v).ptr - b));
}

string cut511(string m) {
  if (m.size() > 511) m.resize(511);
  return m;
}

// The body outweighs the header: a leading '{' is JSON under any content type, and a leading '<'
// is not JSON even when the type says so. With a JSON type, an empty body still counts as JSON and
// is left for json_step to judge.
bool is_json_body(const tpfsc_resp& r) {
  size_t i = 0;
  while (i < r.body.size() && (r.body[i] == ' ' || r.body[i] == '\t' || r.body[i] == '\r' || r.body[i] == '\n')) ++i;
  char first = i < r.body.size() ? r.body[i] : 0;
  if (first == '{') return true;
  return r.content_type.find("json") != string::npos && first != '<';
}

string dir_of(const string& u) {
  size_t q = u.find_first_of("?#");
  string s = u.substr(0, q);
  size_t k = s.rfind('/');
  if (k == string::npos) return "";
  return s.substr(0, k + 1);
}

// The parser's page into a listing; expected may be null.
int html_step(const string& page_url, const char* body, size_t len, int hint, const string* expected,
              tpfsc_listing* l, string* msg) {
  tpdlp_limits lim{};
  lim.max_page_bytes = 67108864;
  lim.max_entries = 1000000;
  lim.date_order_hint = hint;
  tpdlp_result res;
  int rc = tpdlp_parse(body, len, page_url.c_str(), &lim, &res);
  string red = tpfsc_redacted(page_url);
  if (rc == -1) {
    *msg = fmt("GET %s: the page is neither a JSON listing nor a DirectoryBrowser index", red);
    return -5;
  }
  if (rc != 0) {
    const char* why = rc == -2 ? "page too large" : rc == -3 ? "more than 1000000 entries" : rc == -4 ? "out of memory" : "bad page URL";
    *msg = fmt("GET %s: listing rejected (%s)", red, why);
    return -5;
  }
  // Compares only the end of the title, so a server may show a longer path: "/srv/Media/Films/"
  // passes for "/Media/Films". The leading slash in expected pins the match to a whole component,
  // so "/OtherMedia/Films" fails. A page without a title path is not checked.
  if (expected && res.title_path) {
    string tp = res.title_path;
    while (!tp.empty() && tp.back() == '/') tp.pop_back();
    if (tp.size() < expected->size() || tp.compare(tp.size() - expected->size(), expected->size(), *expected) != 0) {
      char tmp[1024];
      snprintf(tmp, sizeof tmp, "GET %s: the server answered with the listing of another folder (Index of %.200s)",
               red.c_str(), res.title_path);
      *msg = tmp;
      // Freed only after the message is built, since the message reads title_path out of res.
      tpdlp_free(&res);
      return -5;
    }
  }
  l->dialect = res.dialect;
  l->date_order = res.date_order;
  l->date_hinted = res.date_hinted != 0;
  l->rejected += res.rejected;
  l->skipped += res.skipped;
  // Caught here and not left to the callers' handlers, because only this function can release res
  // when an allocation fails halfway through the copy.
  try {
    l->items.reserve(l->items.size() + size_t(res.count));
    for (int64_t i = 0; i < res.count; ++i) {
      const tpdlp_entry& e = res.entries[i];
      tpfsc_item_rec it;
      it.name = e.name;
      it.folder = e.is_folder != 0;
      it.size = it.folder ? -1 : e.size;
      it.mtime_ms = e.mtime_ms;
      l->items.push_back(std::move(it));
    }
  } catch (...) {
    tpdlp_free(&res);
    *msg = "out of memory";
    return -5;
  }
  tpdlp_free(&res);
  return 0;
}

// Builds base + "/" + name for each item, with a closing slash for folders: base "/Media/Films"
// and folder "A" give "/Media/Films/A/". base therefore carries no trailing slash itself.
void set_legacy(tpfsc_listing* l, const string& base) {
  string t;
  for (auto& it : l->items) {
    t.assign(base).append("/").append(it.name);
    if (it.folder) t += '/';
    it.legacy_id = tpfsc_legacy_pq(t);
  }
}

// One JSON page; cursor set when the page names a next one.
int json_step(const string& red, const tpfsc_resp& r, tpfsc_listing* l, NameSet& names, string* cursor,
              bool* has_cursor, string* msg) {
  *has_cursor = false;
  // The first page is fetched with the larger HTML allowance, before its kind is known, so the
  // JSON limit has to be enforced again here.
  if (r.body.size() > 8388608) { *msg = fmt("GET %s: a JSON page is larger than 8 MiB", red); return -5; }
  tpjson::Document doc;
  doc.parse(r.body.data(), r.body.size(), tpjson::MODE_STRICT);
  tpjson::Value root = doc.root();
  tpjson::Value items = root.is_obj() ? root.get("items") : tpjson::Value();
  if (!root.is_obj() || root.size() == 0 || !items.is_arr()) {
    *msg = fmt("GET %s: the JSON listing has no \"items\" array", red);
    return -5;
  }
  // Counts every element of the page, even ones that would be rejected below, and runs before any
  // is added: 999,500 items plus a page of 1,000 fails.
  if (l->items.size() + items.size() > 1000000) { *msg = fmt("GET %s: more than 1000000 entries", red); return -5; }
  for (tpjson::Value e : items.elements()) {
    // One walk over the members; the first of a name counts.
    tpjson::Value kind, name, size, mtime;
    if (e.is_obj())
      for (const tpjson::Member& m : e.members()) {
        tpjson::Value* slot = m.key == "name" ? &name : m.key == "kind" ? &kind : m.key == "size" ? &size
                              : m.key == "mtime_unix" ? &mtime : nullptr;
        if (slot && !slot->exists()) *slot = m.value;
      }
    bool folder;
    // A bad entry only raises the rejected count; the rest of the page is still used.
    if (!e.is_obj() || !kind.is_str() || !name.is_str()) { ++l->rejected; continue; }
    string_view k = kind.get_str(), n = name.get_str();
    if (k == "dir" || k == "directory" || k == "folder") folder = true;
    else if (k == "file") folder = false;
    else { ++l->rejected; continue; }
    size_t at;
    // The name set spans all pages of a listing, so a name seen on page 1 is rejected again on
    // page 2 and the first one stays. The lookup comes last because it yields the slot put_at
    // needs.
    if (memchr(n.data(), 0, n.size()) || !tpfsc_name_ok_sv(n) || names.find(n, &at)) { ++l->rejected; continue; }
    tpfsc_item_rec it;
    it.name = string(n);
    it.folder = folder;
    int64_t v;
    // A missing, negative or non-integer size leaves the field at the record's default and keeps
    // the entry. Folders never take a size from the page.
    if (!folder && size.get_int64(&v) && v >= 0) it.size = v;
    // Seconds become milliseconds, 1700000000 to 1700000000000; the upper bound also keeps the
    // product far inside int64_t.
    if (mtime.get_int64(&v) && v >= 0 && v <= 253402300799LL) it.mtime_ms = v * 1000;
    l->items.push_back(std::move(it));
    names.put_at(at, l->items.size() - 1);
  }
  tpjson::Value next = root.get("next");
  // A cursor may be text or an integer, and the integer 42 is carried on as "42". A missing, null
  // or empty next, or one of another type, ends the listing.
  string c;
  if (next.is_str() && !next.get_str().empty()) c = string(next.get_str());
  else if (next.is_uint()) c = std::to_string(next.get_uint());
  else if (next.is_sint()) c = std::to_string(next.get_sint());
  else return 0;
  if (c.size() > 1024) { *msg = fmt("GET %s: the \"next\" cursor is longer than 1024 bytes", red); return -5; }
  *cursor = std::move(c);
  *has_cursor = true;
  return 0;
}

}  // namespace

void tpfsc_listing_free(tpfsc_listing* l) { *l = tpfsc_listing{}; }

// Returns the code of tpfsc_get when the fetch fails and -5 for a bad or too old version. *version
// is written only on success, but key_sent and nums may already be filled when -5 comes back.
int tpfsc_do_version(const tpfsc_ctx* c, const string& base, string* version, int64_t nums[4], bool* key_sent,
                     string* msg) {
  try {
    string url = base + "/api/Version";
    tpfsc_resp r;
    int rc = tpfsc_get(c, url.c_str(), "text/plain, */*;q=0.5", MiB, &r, msg);
    if (rc != 0) {
      if (rc == -2) *msg += " (not an TPFS server)";
      *msg = cut511(*msg);
      return rc;
    }
    *key_sent = r.key_sent;
    char text[64];
    string red = tpfsc_redacted(url);
    if (tpfsc_parse_version(r.body.data(), r.body.size(), nums, text, sizeof text) != 0) {
      // Quotes at most 40 bytes of the body, with control bytes, non-ASCII, quotes and backslashes
      // turned into dots, so the message stays on one line: <a "b"> shows as <a .b.>.
      string ex;
      for (size_t i = 0; i < r.body.size() && i < 40; ++i) {
        unsigned char ch = (unsigned char)r.body[i];
        ex += (ch < 0x20 || ch > 0x7E || ch == '"' || ch == '\\') ? '.' : char(ch);
      }
      if (r.body.size() > 40) ex += "...";
      *msg = cut511(fmt("GET %s: not an TPFS server (the body \"%s\" is not a version)", red, ex.c_str()));
      // The message repeats text sent by the server, which could echo the key, so it goes through
      // the scrub.
      tpfsc_scrub(*msg, c->key);
      return -5;
    }
    if (!tpfsc_version_ok(nums)) {
      *msg = cut511(fmt("GET %s: server version %s is older than 1.1.0.0", red, text));
      tpfsc_scrub(*msg, c->key);
      return -5;
    }
    *version = text;
    return 0;
  } catch (...) {
    *msg = "out of memory";
    return -5;
  }
}

int tpfsc_do_folders(const tpfsc_ctx* c, const string& base, tpfsc_listing* out, string* msg) {
  // Filled locally and moved out at the very end, so a failure leaves *out untouched.
  tpfsc_listing l;
  try {
    l.server_url = base;
    l.base_url = base + "/";
    // This value steers tpfsc_item_append_json: items marked "api" get a path of just "/name" and
    // an id made from the name alone.
    l.source = "api";
    string url = base + "/api/Folders";
    tpfsc_resp r;
    int rc = tpfsc_get(c, url.c_str(), "application/json", MiB, &r, msg);
    if (rc != 0) { *msg = cut511(*msg); return rc; }
    l.pages = 1;
    l.redirects = r.redirects;
    l.key_sent = r.key_sent;
    l.final_url = tpfsc_redacted(r.final_url).substr(0, 511);
    string red = tpfsc_redacted(url);
    tpjson::Document doc;
    doc.parse(r.body.data(), r.body.size(), tpjson::MODE_STRICT);
    tpfsc_wipe(r.body);
    tpjson::Value root = doc.root();
    if (!root.is_obj()) { *msg = fmt("GET %s: the body is not a JSON object of shared folders", red); tpfsc_scrub(*msg, c->key); return -5; }
    if (root.size() > 4096) { *msg = fmt("GET %s: more than 4096 shared folders", red); tpfsc_scrub(*msg, c->key); return -5; }
    NameSet names;
    names.items = &l.items;
    // Only the member names matter here; their values are never read. A repeated or unusable name
    // is counted as rejected.
    for (tpjson::Member m : root.members()) {
      size_t at;
      if (memchr(m.key.data(), 0, m.key.size()) || !tpfsc_name_ok_sv(m.key) || names.find(m.key, &at)) {
        ++l.rejected;
        continue;
      }
      tpfsc_item_rec it;
      it.name = string(m.key);
      it.folder = true;
      l.items.push_back(std::move(it));
      names.put_at(at, l.items.size() - 1);
    }
    *out = std::move(l);
    return 0;
  } catch (...) {
    *msg = "out of memory";
    return -5;
  }
}

// rel is either empty or starts with a slash, as the joins here and the id code in
// tpfsc_item_append_json assume. Bad arguments give -2 or -8, a failed fetch gives the code of
// tpfsc_get, the other failures -5.
int tpfsc_do_list(const tpfsc_ctx* c, const string& base, const string& folder, const string& rel, int hint,
                  tpfsc_listing* out, string* msg) {
  try {
    if (!tpfsc_name_ok_sv(folder)) { *msg = "the folder key is not a usable name"; return -2; }
    string furl = base + "/";
    tpfsc_pct_encode(furl, folder);
    tpfsc_add_enc_path(furl, rel);
    furl += '/';
    if (furl.size() > 8192) { *msg = "the folder URL is longer than 8192 bytes"; return -8; }
    // The unencoded path, kept beside the encoded furl: it is matched against the HTML title and
    // is the base of the legacy ids.
    string expected = "/" + folder + rel;
    tpfsc_listing l;
    l.server_url = base;
    l.folder = folder;
    l.rel = rel;
    l.base_url = furl;
    l.source = "html";
    NameSet names;
    names.items = &l.items;
    string cursor, prev_cursor, page_dir;
    bool pending = false, had_prev = false;
    for (int page = 1;; ++page) {
      // page_dir has lost its query, so the parameters are added afresh each time, giving for
      // example ".../Media/?format=json&limit=1000&cursor=abc".
      string url = page == 1 ? furl : page_dir;
      url += "?format=json&limit=1000";
      if (pending) {
        url += "&cursor=";
        tpfsc_pct_encode(url, cursor);
      }
      string red = tpfsc_redacted(url);
      tpfsc_resp r;
      // Later pages come from where page 1 ended up, which may be another origin: the key
      // still goes only to the configured one.
      tpfsc_ctx pc = *c;
      // Set on a copy, so the caller's context keeps its own value. It borrows furl's buffer,
      // which must not change during the call.
      pc.key_origin = furl.c_str();
      int rc = tpfsc_get(&pc, url.c_str(), "application/json, text/html;q=0.9", page == 1 ? 64 * MiB : 8 * MiB, &r, msg);
      if (rc != 0) { *msg = cut511(*msg); return rc; }
      ++l.pages;
      // Sticky over pages: one request that carried the key is enough to report it.
      l.key_sent = l.key_sent || r.key_sent;
      if (page == 1) {
        l.redirects = r.redirects;
        l.final_url = tpfsc_redacted(r.final_url).substr(0, 511);
        // Taken from the unredacted final URL because it is requested again; the redacted copy
        // above is only for reporting.
        page_dir = dir_of(r.final_url);
        if (page_dir.empty()) { *msg = fmt("GET %s: the final URL is unusable", red); tpfsc_scrub(*msg, c->key); return -5; }
        // Item URLs are built on base_url, so after a redirect they point to where the listing was
        // really served.
        l.base_url = page_dir;
        // An HTML index is complete in one page, so this branch finishes the listing and never
        // loops.
        if (!is_json_body(r)) {
          l.source = "html";
          rc = html_step(page_dir, r.body.data(), r.body.size(), hint, &expected, &l, msg);
          if (rc != 0) { tpfsc_scrub(*msg, c->key); *msg = cut511(*msg); return rc; }
          set_legacy(&l, expected);
          *out = std::move(l);
          return 0;
        }
      } else if (!is_json_body(r)) {
        *msg = cut511(fmt("GET %s: a JSON listing continued as HTML", red));
        tpfsc_scrub(*msg, c->key);
        return -5;
      }
      l.source = "json";
      bool has = false;
      string next;
      rc = json_step(red, r, &l, names, &next, &has, msg);
      if (rc != 0) { tpfsc_scrub(*msg, c->key); *msg = cut511(*msg); return rc; }
      if (!has) break;
      // Catches a cursor that comes twice in a row, as when pages 1 and 2 both answer "A". A
      // longer cycle, A, B, A, is stopped only by the page limit below or the entry limit.
      if (had_prev && next == prev_cursor) {
        *msg = cut511(fmt("GET %s: the server repeated the same \"next\" cursor", red));
        tpfsc_scrub(*msg, c->key);
        return -5;
      }
      // Reached only when yet another page is announced, so a listing of exactly 10000 pages still
      // succeeds.
      if (page >= 10000) { *msg = "more than 10000 JSON pages in one folder"; return -5; }
      prev_cursor = next;
      had_prev = true;
      cursor = next;
      pending = true;
    }
    set_legacy(&l, expected);
    *out = std::move(l);
    return 0;
  } catch (...) {
    *msg = "out of memory";
    return -5;
  }
}

// Works on a page the caller already has and sends no request. Unusable arguments give -8, a page
// the parser refuses gives -5.
int tpfsc_do_parse_html(const char* html, size_t len, const char* page_url, tpfsc_listing* out, string* msg) {
  if (!html || !page_url || !tpfsc_url_is_http(page_url)) {
    *msg = "html and an absolute http(s) page_url are required";
    return -8;
  }
  try {
    string dir = dir_of(page_url);
    size_t sch = dir.find("://");
    if (dir.empty() || sch == string::npos || dir.find('/', sch + 3) == string::npos) {
      *msg = "page_url has no path";
      return -8;
    }
    string raw = dir.substr(dir.find('/', sch + 3)), rel;
    for (size_t i = 0; i < raw.size(); ++i) {
      // Value of a hex digit or -1; setting bit 32 folds A-F onto a-f.
      auto hv = [](char ch) {
        return ch >= '0' && ch <= '9' ? ch - '0' : (ch | 32) >= 'a' && (ch | 32) <= 'f' ? (ch | 32) - 'a' + 10 : -1;
      };
      // "/A%20B/" becomes "/A B/" as 2 * 16 + 0 is the space. An incomplete or non-hex escape such
      // as "%zz" is copied as it stands.
      if (raw[i] == '%' && i + 2 < raw.size() && hv(raw[i + 1]) >= 0 && hv(raw[i + 2]) >= 0) {
        rel += char(hv(raw[i + 1]) * 16 + hv(raw[i + 2]));
        i += 2;
      } else {
        rel += raw[i];
      }
    }
    while (!rel.empty() && rel.back() == '/') rel.pop_back();
    tpfsc_listing l;
    l.rel = rel;
    l.base_url = dir;
    l.source = "html";
    l.pages = 1;
    l.redirects = 0;
    l.final_url = tpfsc_redacted(page_url).substr(0, 511);
    // No title check and no date hint, as there is no requested folder to compare with. The whole
    // URL path lands in rel, and folder is not set.
    int rc = html_step(dir, html, len, 0, nullptr, &l, msg);
    if (rc != 0) { *msg = cut511(*msg); return rc; }
    set_legacy(&l, rel);
    *out = std::move(l);
    return 0;
  } catch (...) {
    *msg = "out of memory";
    return -5;
  }
}

// Appends one object without a separator, so the caller places the commas. Allocation failures
// pass through to the caller, and o may then end in half an object.
bool tpfsc_item_append_json(string& o, const tpfsc_listing& l, size_t i) {
  const tpfsc_item_rec& it = l.items[i];
  const bool api = l.source == "api";
  // Written straight into the output: escaping a joined text is joining its escaped texts.
  o += "{\"name\":";
  tpfsc_json_str(o, it.name);
  o += ",\"path\":\"";
  // Folder "Media", rel "/A" and name "x.mkv" give "/Media/A/x.mkv"; with an empty rel it is
  // "/Media/x.mkv".
  if (!api && !l.folder.empty()) {
    o += '/';
    tpfsc_json_body(o, l.folder);
  }
  if (!api) tpfsc_json_body(o, l.rel);
  o += '/';
  tpfsc_json_body(o, it.name);
  o += it.folder ? "\",\"folder\":true,\"kind\":\"dir\"" : "\",\"folder\":false,\"kind\":\"file\"";
  o += ",\"size\":";
  add_int(o, it.size);
  o += ",\"mtime_ms\":";
  add_int(o, it.mtime_ms);
  o += ",\"mtime_unix\":";
  // A negative time is mapped by hand because -1 / 1000 is 0 in C++, which would turn an unknown
  // time into a real one.
  add_int(o, it.mtime_ms < 0 ? -1 : it.mtime_ms / 1000);
  o += ",\"url\":\"";
  tpfsc_json_body(o, l.base_url);
  tpfsc_pct_encode(o, it.name);  // only unreserved bytes and %XX: nothing to escape
  o += it.folder ? "/\"" : "\"";
  // The path inside the folder: rel + "/" + name without its first byte.
  uint64_t id;
  // The id covers the folder and the path inside it. For rel "/A" the pieces "A", "/" and the name
  // are fed in turn, which avoids building a joined string for each item.
  if (api) id = tpfsc_item_id(it.name, "");
  else if (l.rel.empty()) id = tpfsc_item_id(l.folder, it.name);
  else id = tpfsc_item_id_more(tpfsc_item_id_more(tpfsc_item_id(l.folder, string_view(l.rel).substr(1)), "/"), it.name);
  static const char hx[] = "0123456789abcdef";
  char hex[16];
  // Highest four bits first, shifting by 60 down to 0, so leading zeros stay and the text always
  // has 16 digits: 31 ends in "1f" after fourteen zeros.
  for (int k = 0; k < 16; ++k) hex[k] = hx[(id >> (60 - 4 * k)) & 15];
  o += ",\"id\":\"";
  o.append(hex, 16);
  o += "\",\"legacy_id\":";
  if (it.legacy_id == -1) o += "null";
  else add_int(o, it.legacy_id);
  o += '}';
  return true;
}

// header and items choose the parts independently; items alone gives {"items":[...]}. On false, o
// may hold an unfinished document and must be discarded.
bool tpfsc_listing_json(string& o, const tpfsc_listing& l, bool header, bool items) {
  try {
    o += '{';
    if (header) {
      o += "\"op\":";
      o += l.source == "api" ? "\"folders\"" : "\"list\"";
      o += ",\"code\":0,\"source\":";
      tpfsc_json_str(o, l.source);
      o += ",\"folder\":";
      tpfsc_json_str(o, l.folder);
      o += ",\"rel\":";
      tpfsc_json_str(o, l.rel);
      o += ",\"final_url\":";
      tpfsc_json_str(o, l.final_url);
      o += ",\"pages\":" + std::to_string(l.pages);
      o += ",\"count\":" + std::to_string(l.items.size());
      o += ",\"rejected\":" + std::to_string(l.rejected);
      o += ",\"skipped\":" + std::to_string(l.skipped);
      o += ",\"redirects\":" + std::to_string(l.redirects);
      o += l.key_sent ? ",\"key_sent\":true" : ",\"key_sent\":false";
      if (l.source == "html") {
        static const char* const orders[] = {"none", "ymd", "dmy", "mdy", "ambiguous"};
        o += ",\"dialect\":\"";
        o += tpdlp_dialect_name(l.dialect);
        o += "\",\"date_order\":\"";
        // Values outside the table fall back to "none" and never index past it.
        o += orders[l.date_order >= 0 && l.date_order <= 4 ? l.date_order : 0];
        o += l.date_hinted ? "\",\"date_hinted\":true" : "\",\"date_hinted\":false";
      }
    }
    if (items) {
      if (header) o += ',';
      o += "\"items\":[";
      for (size_t i = 0; i < l.items.size(); ++i) {
        if (i) o += ',';
        tpfsc_item_append_json(o, l, i);
      }
      o += ']';
    }
    o += '}';
    return true;
  } catch (...) {
    return false;
  }
}
