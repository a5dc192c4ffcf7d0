// Reads a DAV multistatus document into items: tolerant where servers differ
// (namespaces ignored, two date forms, three collection signals), strict where
// input could hurt (response count, property size), and every tolerated oddity
// becomes a warning.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "tpwd_internal.h"

// ---- item list ------------------------------------------------------------------

// Room for one more element in a realloc'd array, doubling from `first`. false when memory runs out.
template <typename T>
static bool room_for_one(T*& v, uint64_t count, uint64_t& cap, uint64_t first) {
  if (count < cap) return true;
  uint64_t want = cap ? cap * 2 : first;
  // The old pointer stays in v until realloc has succeeded, so a failure leaves the array intact
  // for tpwd_items_free. Elements are moved as raw bytes and must be plain data. With first 64 the
  // capacity goes 64, 128, 256.
  void* p = realloc(v, size_t(want) * sizeof(T));
  if (!p) return false;
  v = static_cast<T*>(p);
  cap = want;
  return true;
}

// Text offsets, length and dates start at -1 for absent, the flags at 0. The returned pointer is
// valid until the next push, which may move the array.
tpwd_item* tpwd_items_push(tpwd_items* it) {
  if (!room_for_one(it->v, it->count, it->cap, 64)) return nullptr;
  tpwd_item* r = &it->v[it->count++];
  memset(r, 0, sizeof *r);
  r->raw_href = r->href = r->path = r->name = r->content_type = r->etag = r->displayname = -1;
  r->content_length = r->last_modified = r->creation_date = -1;
  return r;
}

// Appends a NUL-terminated copy and returns its offset, not a pointer, because the pool moves as
// it grows. In an empty pool "abc" needs 4 bytes, gets offset 0 and leaves the next text at offset
// 4. Returns -1 without changing the pool when memory runs out.
int64_t tpwd_items_str(tpwd_items* it, const char* text, uint64_t len) {
  uint64_t need = it->pool_len + len + 1;
  if (need > it->pool_cap) {
    uint64_t cap = it->pool_cap ? it->pool_cap : 64;
    while (cap < need) cap *= 2;
    void* p = realloc(it->pool, size_t(cap));
    if (!p) return -1;
    it->pool = static_cast<char*>(p);
    it->pool_cap = cap;
  }
  int64_t off = int64_t(it->pool_len);
  if (len) memcpy(it->pool + it->pool_len, text, size_t(len));
  it->pool[it->pool_len + len] = 0;
  it->pool_len = need;
  return off;
}

// The pointer is valid until the next text is added. An offset of -1 reads as "".
const char* tpwd_items_get(const tpwd_items* it, int64_t off) {
  if (off < 0 || !it->pool || uint64_t(off) >= it->pool_len) return "";
  return it->pool + off;
}

static int refusal_push(tpwd_items* it, const std::string& href, int status) {
  if (!room_for_one(it->refused, it->refused_count, it->refused_cap, 8)) return TPWD_ERR_OOM;
  int64_t off = tpwd_items_str(it, href.data(), href.size());
  if (off < 0) return TPWD_ERR_OOM;
  // Counted after both allocations have succeeded, so a failure leaves no half-filled entry.
  it->refused[it->refused_count++] = tpwd_refusal{off, int32_t(status)};
  return 0;
}

// Leaves an empty list that can be filled or freed again.
void tpwd_items_free(tpwd_items* it) {
  free(it->v);
  free(it->pool);
  free(it->refused);
  *it = tpwd_items{};
}

// ---- reader ---------------------------------------------------------------------------

namespace {

// The order matters: codes from K_LENGTH up to K_N are the properties of a propstat, which
// is_field and the merge loop in read_events rely on. The codes must stay below 20, where the
// structural names start.
enum { K_HREF = 1, K_RSTATUS = 2, K_PSTATUS = 3, K_LENGTH = 4, K_TYPE = 5, K_ETAG = 6, K_DISPLAY = 7,
       K_MODIFIED = 8, K_CREATED = 9, K_ISCOLL = 10, K_HIDDEN = 11, K_N = 12 };

struct Props {
  std::string val[K_N];
  // Kept apart from val because a present but empty element differs from a missing one; an empty
  // hidden element means hidden.
  bool had[K_N] = {};
  bool rt_seen = false;
  bool collection = false;
  void clear() {
    for (auto& v : val) v.clear();
    for (bool& h : had) h = false;
    rt_seen = collection = false;
  }
};

// Element names the reader acts on: the fields' own K_ codes, then the structure.
enum { N_MULTISTATUS = 20, N_RESPONSE, N_HREF, N_STATUS, N_PROPSTAT, N_PROP, N_RESOURCETYPE, N_COLLECTION,
       N_RESPONSEDESCRIPTION, N_SYNC_TOKEN };

// The code of a lower-case local name, 0 for the rest.
int name_code(const char* n, size_t len) {
  // Compares len bytes, so a word must stand under the case of its own length; a shorter one would
  // be read past its end.
  auto is = [&](const char* w) { return memcmp(n, w, len) == 0; };
  switch (len) {
    case 4: return is("href") ? N_HREF : is("prop") ? N_PROP : 0;
    case 6: return is("status") ? N_STATUS : is("hidden") ? K_HIDDEN : 0;
    case 7: return is("getetag") ? K_ETAG : 0;
    case 8: return is("response") ? N_RESPONSE : is("propstat") ? N_PROPSTAT : is("ishidden") ? K_HIDDEN : 0;
    case 10: return is("collection") ? N_COLLECTION : is("sync-token") ? N_SYNC_TOKEN : 0;
    case 11: return is("displayname") ? K_DISPLAY : is("multistatus") ? N_MULTISTATUS : 0;
    case 12:
      return is("resourcetype") ? N_RESOURCETYPE : is("creationdate") ? K_CREATED : is("iscollection") ? K_ISCOLL : 0;
    case 14: return is("getcontenttype") ? K_TYPE : 0;
    case 15: return is("getlastmodified") ? K_MODIFIED : 0;
    case 16: return is("getcontentlength") ? K_LENGTH : 0;
    case 19: return is("responsedescription") ? N_RESPONSEDESCRIPTION : 0;
    default: return 0;
  }
}

bool is_field(int code) { return code >= K_LENGTH && code < K_N; }

bool space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Returns a view into s, which must outlive it.
std::string_view trimmed(std::string_view s) {
  size_t a = 0, b = s.size();
  while (a < b && space(s[a])) a++;
  while (b > a && space(s[b - 1])) b--;
  return s.substr(a, b - a);
}

std::string trim(const std::string& s) { return std::string(trimmed(s)); }

// Writes *v only when the text is readable; the caller must not use it after false.
bool bool_text(const std::string& raw, int* v) {
  std::string t = trim(raw);
  if (tpwd_ascii_casecmp(t.c_str(), "true") == 0 || t == "1") return *v = 1, true;
  if (tpwd_ascii_casecmp(t.c_str(), "false") == 0 || t == "0") return *v = 0, true;
  return false;
}

// Status code of a line such as "HTTP/1.1 200 OK"; -1 when unreadable.
int status_of(const std::string& s) {
  // For "HTTP/1.1 404 Not Found" the space is at 8, the digits start at 9 and the result is 404. A
  // bare "200 OK" fails, since just two characters follow its space.
  size_t sp = s.find(' ');
  if (sp == std::string::npos) return -1;
  while (sp < s.size() && s[sp] == ' ') sp++;
  if (s.size() - sp < 3) return -1;
  int v = 0;
  for (int i = 0; i < 3; i++) {
    char c = s[sp + i];
    if (c < '0' || c > '9') return -1;
    v = v * 10 + (c - '0');
  }
  return v;
}

// The position in the document plus what has been collected for the current response. It lives
// across feeds, so a document may break off between any two events and go on later.
struct Reader {
  tpwd_items* items;
  tpwd_warnings* w;
  int depth = 0;
  // Each holds the depth at which that element was opened, 0 when outside it. In a usual document
  // these are 2, 3, 4 and 5.
  int response = 0, propstat = 0, prop = 0, rtype = 0;
  // The K_ code of the element whose text is being collected, and its depth; 0 when none is.
  int capture = 0, capture_depth = 0;
  std::string cap;
  bool overflow = false;
  // ps gathers the open propstat, rs the whole response. ps goes into rs once the propstat is
  // known to have succeeded.
  Props rs, ps;
  int pstatus = 0, rstatus = 0;
  bool propstat_ok = false;  // the response has a propstat that did not fail
  int propstat_failed = 0;   // else the status of its first failed one
  uint64_t responses = 0;
  bool warned_outside = false;
};

const char* H(const std::string& href) { return href.c_str(); }

// -3 too many responses, -11 out of memory, 0 otherwise.
int end_response(Reader& r, char* err, size_t err_size) {
  static const std::string none;
  const std::string& href = r.rs.had[K_HREF] ? r.rs.val[K_HREF] : none;
  if (href.empty()) {
    tpwd_warn(r.w, "response without href dropped");
    return 0;
  }
  if (r.rstatus != 0 && (r.rstatus < 200 || r.rstatus > 299)) {
    tpwd_warn(r.w, "response %.120s has status %d: dropped", H(href), r.rstatus);
    return refusal_push(r.items, href, r.rstatus);
  }
  // When no propstat succeeded the refusal is recorded, but the resource exists and still becomes
  // an item, without properties.
  if (!r.propstat_ok && r.propstat_failed)
    if (int e = refusal_push(r.items, href, r.propstat_failed)) return e;
  // Dropped responses do not reach this count.
  if (++r.responses > TPWD_DAV_MAX_RESPONSES) {
    snprintf(err, err_size, "more than %d responses", TPWD_DAV_MAX_RESPONSES);
    return TPWD_ERR_XML;
  }
  tpwd_item* it = tpwd_items_push(r.items);
  if (!it) return TPWD_ERR_OOM;
  // it stays valid to the end of the function because only the text pool grows from here on. The
  // other address fields, href, path and name, are left at -1.
  if ((it->raw_href = tpwd_items_str(r.items, href.data(), href.size())) < 0) return TPWD_ERR_OOM;
  const Props& p = r.rs;
  if (p.had[K_ISCOLL]) {
    int v;
    if (bool_text(p.val[K_ISCOLL], &v)) it->has_iscollection = 1, it->iscollection = uint8_t(v);
    else tpwd_warn(r.w, "%.120s: unparseable iscollection ignored", H(href));
  }
  // An empty resourcetype is an answer too: it says file, so "/a/" with one is not taken for a
  // folder. iscollection is asked next, and the trailing slash counts when neither was given.
  if (p.rt_seen) {
    it->has_resourcetype = 1;
    it->rt_collection = p.collection;
    it->collection = p.collection;
    it->signal = TPWD_SIG_RESOURCETYPE;
    if (it->has_iscollection && it->iscollection != it->rt_collection)
      tpwd_warn(r.w, "%.120s: resourcetype and iscollection disagree; resourcetype wins", H(href));
  } else if (it->has_iscollection) {
    it->collection = it->iscollection;
    it->signal = TPWD_SIG_ISCOLLECTION;
  } else if (href.back() == '/') {
    it->collection = 1;
    it->signal = TPWD_SIG_HREF_SLASH;
  }
  if (p.had[K_LENGTH] && !p.val[K_LENGTH].empty()) {
    const std::string& v = p.val[K_LENGTH];
    // 19 digits reach at most 9999999999999999999, which still fits uint64_t, so n has not wrapped
    // when it is compared with INT64_MAX. Longer input may wrap n but is already rejected.
    bool ok = v.size() <= 19;
    uint64_t n = 0;
    for (char c : v) {
      if (c < '0' || c > '9') ok = false;
      else n = n * 10 + uint64_t(c - '0');
    }
    if (ok && n <= uint64_t(INT64_MAX)) {
      it->content_length = int64_t(n);
      it->has_length = 1;
    } else {
      tpwd_warn(r.w, "%.120s: getcontentlength '%.30s' rejected", H(href), v.c_str());
    }
  }
  if (p.had[K_MODIFIED] && !p.val[K_MODIFIED].empty()) {
    const char* v = p.val[K_MODIFIED].c_str();
    int64_t t = tpwd_parse_http_date(v);
    if (t < 0) {
      // The expected form is tried first and the other is the fallback with a warning.
      // creationdate below does the same in reverse order. A negative t, stored when both fail,
      // means unknown.
      t = tpwd_parse_iso8601(v, nullptr);
      if (t >= 0) tpwd_warn(r.w, "%.120s: getlastmodified is ISO 8601, not RFC 1123", H(href));
      else tpwd_warn(r.w, "%.120s: getlastmodified '%.40s' rejected", H(href), v);
    }
    it->last_modified = t;
  }
  if (p.had[K_CREATED] && !p.val[K_CREATED].empty()) {
    const char* v = p.val[K_CREATED].c_str();
    int no_zone = 0;
    int64_t t = tpwd_parse_iso8601(v, &no_zone);
    if (t >= 0) {
      if (no_zone) tpwd_warn(r.w, "%.120s: creationdate without a zone, taken as UTC", H(href));
    } else {
      t = tpwd_parse_http_date(v);
      if (t >= 0) tpwd_warn(r.w, "%.120s: creationdate is RFC 1123, not ISO 8601", H(href));
      else tpwd_warn(r.w, "%.120s: creationdate '%.40s' rejected", H(href), v);
    }
    it->creation_date = t;
  }
  if (p.had[K_HIDDEN]) {
    int v;
    // An empty or unreadable value counts as hidden; a readable false or 0 makes the item visible.
    it->hidden = p.val[K_HIDDEN].empty() ? 1 : bool_text(p.val[K_HIDDEN], &v) ? uint8_t(v) : 1;
  }
  struct {
    int k;
    int64_t* off;
  } texts[] = {{K_TYPE, &it->content_type}, {K_ETAG, &it->etag}, {K_DISPLAY, &it->displayname}};
  for (auto& t : texts) {
    // An empty text is treated like a missing one and keeps its offset of -1.
    if (!p.had[t.k] || p.val[t.k].empty()) continue;
    if ((*t.off = tpwd_items_str(r.items, p.val[t.k].data(), p.val[t.k].size())) < 0) return TPWD_ERR_OOM;
  }
  return 0;
}

}  // namespace

// Carries one reading from tpwd_dav_begin to tpwd_dav_end. The message is kept here because
// tpwd_dav_feed hands it out with the final feed, which may come well after the failure.
struct tpwd_dav_stream {
  Reader r;
  tpwd_xml x{};
  bool started = false;     // x reads the document
  bool whole_only = false;  // its start did not read as a prefix, or it was transcoded
  bool done = false;
  int rc = 0;
  uint64_t pending = 0;     // bytes of the last feed not read yet
  char err[200] = "";
};

namespace {

// Reads the events the document holds so far; rc and err when reading ends in a refusal.
int read_events(tpwd_dav_stream* st, char* err, size_t err_size) {
  Reader& r = st->r;
  tpwd_xml& x = st->x;
  tpwd_warnings* warnings = r.w;
  int rc = 0;
  auto oom = [&]() {
    snprintf(err, err_size, "out of memory");
    return TPWD_ERR_OOM;
  };
  try {
    while (rc == 0) {
      int ev = tpwd_xml_next(&x);
      // Not an error: the state stays in r, rc stays 0 and the next feed continues from here.
      if (ev == TPWD_XML_MORE) break;
      if (ev == TPWD_XML_ERROR) {
        snprintf(err, err_size, "XML: %s", x.error);
        rc = TPWD_ERR_XML;
        break;
      }
      if (ev == TPWD_XML_EOF) {
        if (x.bad_utf8) tpwd_warn(warnings, "%u invalid UTF-8 sequence(s) replaced by U+FFFD", x.bad_utf8);
        break;
      }
      // The local name in lower case; longer names match nothing.
      char name[23];
      name[0] = 0;
      int code = 0;
      // 22 characters and the NUL fill name exactly. The longest known name, responsedescription,
      // has 19. For a longer name the buffer stays empty, and so does the name in the warning
      // below.
      if (ev == TPWD_XML_START && x.name_len <= 22) {
        for (uint32_t i = 0; i < x.name_len; i++) {
          char c = x.name[i];
          name[i] = c >= 'A' && c <= 'Z' ? char(c + 32) : c;
        }
        name[x.name_len] = 0;
        code = name_code(name, x.name_len);
      }
      if (ev == TPWD_XML_START) {
        int d = ++r.depth;
        if (d == 1) {
          if (code != N_MULTISTATUS) {
            snprintf(err, err_size, "XML: root element is not a DAV multistatus");
            rc = TPWD_ERR_XML;
          }
          continue;
        }
        // Elements inside a captured one are skipped, but depth has already counted them, so their
        // ends still pair up.
        if (r.capture) continue;
        if (code == N_RESPONSE) {
          if (r.response) {
            // r.response keeps the outer depth, so the children of the inner response match none
            // of the levels below and cannot alter the outer one.
            tpwd_warn(warnings, "nested response ignored");
          } else {
            r.response = d;
            r.rs.clear();
            r.rstatus = 0;
            r.propstat_ok = false;
            r.propstat_failed = 0;
          }
          continue;
        }
        if (!r.response) {
          // These two names are expected beside the responses. Anything else is reported once per
          // document, not once per element.
          if (code != N_RESPONSEDESCRIPTION && code != N_SYNC_TOKEN && !r.warned_outside) {
            tpwd_warn(warnings, "element <%s> outside any response ignored", name);
            r.warned_outside = true;
          }
          continue;
        }
        // Elements count at exactly one level below their parent. That is how a status directly in
        // the response is told from one in a propstat, and why the same name elsewhere is ignored.
        if (d == r.response + 1) {
          if (code == N_HREF) r.capture = K_HREF;
          else if (code == N_STATUS) r.capture = K_RSTATUS;
          else if (code == N_PROPSTAT) {
            r.propstat = d;
            r.ps.clear();
            r.pstatus = 0;
          }
        } else if (r.propstat && d == r.propstat + 1) {
          if (code == N_STATUS) r.capture = K_PSTATUS;
          else if (code == N_PROP && !r.prop) r.prop = d;
        } else if (r.prop && d == r.prop + 1) {
          if (code == N_RESOURCETYPE) {
            r.rtype = d;
            r.ps.rt_seen = true;
          } else if (is_field(code)) {
            r.capture = code;
            // Marked present at its start, so a value later dropped for its length leaves an empty
            // one behind, which end_response reads as hidden.
            if (code == K_HIDDEN) {
              r.ps.val[code].clear();
              r.ps.had[code] = true;
            }
          }
        } else if (r.rtype && d == r.rtype + 1) {
          if (code == N_COLLECTION) r.ps.collection = true;
        }
        if (r.capture) {
          r.capture_depth = d;
          r.cap.clear();
          r.overflow = false;
        }
        continue;
      }
      if (ev == TPWD_XML_TEXT) {
        // Text can arrive in several pieces, so it is appended, and text of inner elements is left
        // out by the depth test. A value of exactly TPWD_DAV_MAX_PROP bytes still passes; beyond
        // that the whole value is given up instead of being cut.
        if (r.capture && r.depth == r.capture_depth && !r.overflow) {
          if (r.cap.size() + x.text.len > TPWD_DAV_MAX_PROP) r.overflow = true;
          else r.cap.append(x.text.data, size_t(x.text.len));
        }
        continue;
      }
      // element end
      int d = r.depth--;
      if (r.capture && d == r.capture_depth) {
        int k = r.capture;
        r.capture = 0;
        if (r.overflow) {
          tpwd_warn(warnings, "property value longer than %u bytes ignored", TPWD_DAV_MAX_PROP);
          // A cut address would name another resource. Unless a later href follows, end_response
          // drops the response.
          if (k == K_HREF) {
            r.rs.val[K_HREF].clear();
            r.rs.had[K_HREF] = false;
          }
          continue;
        }
        if (k == K_HREF) {
          if (r.rs.had[K_HREF]) {
            tpwd_warn(warnings, "second href in one response ignored");
          } else {
            std::string_view t = trimmed(r.cap);
            r.rs.val[K_HREF].assign(t.data(), t.size());
            r.rs.had[K_HREF] = true;
          }
        } else if (k == K_RSTATUS) {
          int s = status_of(r.cap);
          r.rstatus = s < 0 ? 0 : s;
        } else if (k == K_PSTATUS) {
          int s = status_of(r.cap);
          // 999 marks a status that was present but unreadable: it fails the 2xx test, so the
          // properties are not used, and it becomes 0 again below, so no made-up status reaches a
          // refusal.
          r.pstatus = s <= 0 ? 999 : s;
        } else {
          // Spaces around a display name may belong to it, so this value is not trimmed.
          std::string_view t = k == K_DISPLAY ? std::string_view(r.cap) : trimmed(r.cap);
          r.ps.val[k].assign(t.data(), t.size());
          r.ps.had[k] = true;
        }
        continue;
      }
      // Depths start at 1, so a field that is 0 because its element is not open cannot match here.
      if (d == r.rtype) r.rtype = 0;
      else if (d == r.prop) r.prop = 0;
      else if (d == r.propstat) {
        r.propstat = 0;
        r.prop = r.rtype = 0;
        // The status may follow the prop it belongs to, so the properties wait in ps until the
        // propstat closes. A propstat without a status counts as successful, and a later
        // successful one overwrites the values of an earlier one.
        if (r.pstatus == 0 || (r.pstatus >= 200 && r.pstatus <= 299)) {
          r.propstat_ok = true;
          for (int k = K_LENGTH; k < K_N; k++)
            if (r.ps.had[k]) r.rs.val[k] = r.ps.val[k], r.rs.had[k] = true;
          if (r.ps.rt_seen) r.rs.rt_seen = true, r.rs.collection = r.ps.collection;
        } else if (!r.propstat_failed) {
          r.propstat_failed = r.pstatus == 999 ? 0 : r.pstatus;
        }
      } else if (d == r.response) {
        r.response = r.propstat = r.prop = r.rtype = 0;
        int e = end_response(r, err, err_size);
        // Out of memory has no text yet, so oom() writes it; the limit error has already written
        // its own.
        if (e == TPWD_ERR_OOM) rc = oom();
        else if (e) rc = e;
      }
    }
  } catch (const std::bad_alloc&) {
    rc = oom();
  }
  return rc;
}

}  // namespace

// items and warnings are borrowed and must outlive the stream. Returns null when memory runs out.
tpwd_dav_stream* tpwd_dav_begin(tpwd_items* items, tpwd_warnings* warnings) {
  tpwd_dav_stream* st = new (std::nothrow) tpwd_dav_stream{};
  if (!st) return nullptr;
  st->r.items = items;
  st->r.w = warnings;
  return st;
}

// data holds the document from its first byte each time, not just the new part: the reader keeps
// its position and gets the longer buffer. The buffer may move between feeds, but bytes already
// read must not change. An error ends the stream, and later feeds return the same code again.
int tpwd_dav_feed(tpwd_dav_stream* st, const void* data, uint64_t len, int final, char* err, size_t err_size) {
  auto out = [&](int rc) {
    if (rc) st->done = true;
    if (final) st->done = true;
    st->rc = rc;
    if (final && err && err_size) snprintf(err, err_size, "%s", st->err);
    return rc;
  };
  if (st->done) return out(st->rc);
  if (!final && (st->whole_only || len < 512)) return 0;  // a start long enough for the XML declaration
  if (!st->started) {
    int ir = tpwd_xml_init(&st->x, data, len);
    // A document that cannot be read piece by piece is set aside. started stays false, so the
    // final feed starts afresh with all the bytes.
    if (!final && (ir == TPWD_XML_ERROR || st->x.owned)) {
      tpwd_xml_free(&st->x);
      st->whole_only = true;
      return 0;
    }
    st->started = true;
    if (ir == TPWD_XML_ERROR) {
      snprintf(st->err, sizeof st->err, "XML: %s", st->x.error);
      return out(TPWD_ERR_XML);
    }
  } else {
    st->x.data = static_cast<const unsigned char*>(data);
    st->x.len = len;
  }
  // Tells the XML reader that the end of the bytes is not yet the end of the document, so it asks
  // for more instead of failing.
  st->x.partial = !final;
  int rc = read_events(st, st->err, sizeof st->err);
  st->pending = st->x.len - st->x.pos;
  return out(rc);
}

uint64_t tpwd_dav_pending(const tpwd_dav_stream* st) { return st->pending; }

void tpwd_dav_end(tpwd_dav_stream* st) {
  if (!st) return;
  // Without started there is nothing to free, since a start that was set aside has released its
  // reader already.
  if (st->started) tpwd_xml_free(&st->x);
  delete st;
}

// Reads a complete document as one final feed. After a failure items still holds what was read
// before it, and the caller has to free that.
int tpwd_dav_parse(const void* data, uint64_t len, tpwd_items* items, tpwd_warnings* warnings, char* err,
                   size_t err_size) {
  if (err && err_size) err[0] = 0;
  tpwd_dav_stream* st = tpwd_dav_begin(items, warnings);
  if (!st) {
    if (err && err_size) snprintf(err, err_size, "out of memory");
    return TPWD_ERR_OOM;
  }
  int rc = tpwd_dav_feed(st, data, len, 1, err, err_size);
  tpwd_dav_end(st);
  return rc;
}
