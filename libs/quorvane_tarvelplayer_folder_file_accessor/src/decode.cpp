// Listing decoder (a listing JSON text back into the current listing) and path join.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "internal.h"
#include "tpjson.h"

using namespace tpffa_internal;

namespace {

// A text member: absent or null leaves *out null; a string sets it; anything else is a bad shape.
// Strings holding a NUL cannot cross the C interface intact, so they are a bad shape too.
bool read_text(tpjson::Value o, const char* key, std::string& buf, bool& set) {
  set = false;
  tpjson::Value v = o.get(key);
  if (!v || v.is_null()) return true;
  if (!v.is_str()) return false;
  std::string_view s = v.get_str();
  if (s.find('\0') != std::string_view::npos) return false;
  // The copy gives the item a writable, terminated string, which a view into the document does not
  // promise.
  buf.assign(s);
  set = true;
  return true;
}

// "size"/"mtime_ms": absent, null or exactly -1 leave it unset; a non-negative integer sets it.
bool read_count(tpjson::Value o, const char* key, int64_t& out, bool& set) {
  set = false;
  tpjson::Value v = o.get(key);
  if (!v || v.is_null()) return true;
  // Tested before the unsigned check, which would refuse it: -1 means unset, -2 is a bad shape and
  // 0 is a real value.
  if (v.is_sint() && v.get_sint() == -1) return true;
  int64_t iv;
  if (!v.is_uint() || !v.get_int64(&iv)) return false;
  out = iv;
  set = true;
  return true;
}

// Fills the item with pointers into t, so they hold only until the next element reuses those
// strings. False means a bad shape, and the item may then be partly filled.
bool read_element(tpjson::Value e, tpffa_item& it, std::string (&t)[5]) {
  if (!e.is_obj()) return false;
  static const char* const keys[5] = {"name", "path", "title", "id", "locator"};
  // Name and path have no presence bit, so their 0 leaves the mask unchanged.
  static const uint32_t bits[5] = {0, 0, TPFFA_F_TITLE, TPFFA_F_ID, TPFFA_F_LOCATOR};
  char** fields[5] = {&it.name, &it.path, &it.title, &it.id, &it.locator};
  for (int k = 0; k < 5; ++k) {
    bool set;
    if (!read_text(e, keys[k], t[k], set)) return false;
    if (set) {
      *fields[k] = t[k].data();
      it.fields |= bits[k];
    }
  }
  tpjson::Value fo = e.get("folder");
  // Unlike the other optional members, a null here is a bad shape. An absent one leaves the
  // prepared value.
  if (fo) {
    if (!fo.is_bool()) return false;
    it.is_folder = fo.is_true() ? 1 : 0;
  }
  bool set;
  if (!read_count(e, "size", it.size, set)) return false;
  if (set) it.fields |= TPFFA_F_SIZE;
  if (!read_count(e, "mtime_ms", it.mtime_ms, set)) return false;
  if (set) it.fields |= TPFFA_F_MTIME;
  tpjson::Value yr = e.get("year");
  if (yr && !yr.is_null()) {
    int64_t y;
    // The lowest 32-bit value, -2147483648, lies outside the accepted range.
    if (!yr.is_int() || !yr.get_int64(&y) || y < -2147483647 || y > 2147483647) return false;
    it.year = static_cast<int32_t>(y);
    it.fields |= TPFFA_F_YEAR;
  }
  return true;
}

// Drops the current listing before looking at the input, so a failed decode does not bring the old
// one back. One bad entry does not fail the call: {"items":[{"name":5}]} returns 0 with one
// rejected.
int decode(const char* json) {
  State& s = st();
  clear_listing();
  s.res_kind = 0;
  if (!json) {
    set_err(9, "decode: NULL");
    return 9;
  }
  tpjson::Document doc;
  if (!doc.parse(json, strlen(json), tpjson::MODE_STRICT)) {
    set_err(9, "decode: not JSON");
    return 9;
  }
  tpjson::Value root = doc.root();
  // A root that is not an object gives an empty value, so it ends in the same error as a missing
  // items array.
  tpjson::Value items = root.is_obj() ? root.get("items") : tpjson::Value();
  if (!items.is_arr()) {
    set_err(9, "decode: expected an items array");
    return 9;
  }
  tpjson::Value pv = root.get("path");
  bool have_path = pv.is_str();
  std::string_view path = have_path ? pv.get_str() : std::string_view();
  // The view belongs to the document, which ends with this function, so the path is copied. The
  // extra byte also keeps the request above zero for an empty path.
  s.list_path = static_cast<char*>(malloc(path.size() + 1));
  if (!s.list_path) {
    set_err(10, "out of memory");
    return 10;
  }
  if (!path.empty()) memcpy(s.list_path, path.data(), path.size());
  s.list_path[path.size()] = 0;
  s.label = "decoded";
  // Null tells take_entry that the text named no path, which differs from an empty one.
  const char* listed = have_path ? s.list_path : nullptr;
  size_t i = 0;
  std::string t[5];
  for (tpjson::Value e : items.elements()) {
    tpffa_item it;
    item_prepare(&it);
    if (!read_element(e, it, t)) {
      ++s.rejected;
      set_err(0, "rejected entry %lu: bad JSON shape", static_cast<unsigned long>(i));
    } else if (take_entry(&it, listed) != 0) {
      set_err(10, "out of memory");
      return 10;
    }
    // Rejected entries are counted too, so the index in a message is the position in the input
    // array.
    ++i;
  }
  return 0;
}

}  // namespace

extern "C" {

int tpffa_decode(const char* json) {
  try {
    return decode(json);
  } catch (const std::bad_alloc&) {
    set_err(10, "out of memory");
    return 10;
  }
}

// The result lies in one shared buffer that the next join overwrites. A refused call returns null
// and leaves the buffer as it was.
const char* tpffa_path_join(const char* dir, const char* name) {
  if (!dir || !name) {
    set_err(9, "join: NULL argument");
    return nullptr;
  }
  if (!name[0] || !strcmp(name, ".") || !strcmp(name, "..") || strchr(name, '/')) {
    set_err(9, "join: name must be one segment, not '.', '..' or empty");
    return nullptr;
  }
  if (!utf8_ok(name) || !utf8_ok(dir)) {
    set_err(9, "join: not valid UTF-8");
    return nullptr;
  }
  // Trailing slashes of dir are dropped before one is added: "/x//" and "b" give "/x/b", while "/"
  // or an empty dir with "a" gives "/a".
  size_t dl = strlen(dir), nl = strlen(name);
  while (dl && dir[dl - 1] == '/') --dl;
  // Counts dir, slash and name without the terminator, so a result of exactly TPFFA_MAX_PATH bytes
  // is accepted.
  if (dl + 1 + nl > TPFFA_MAX_PATH) {
    set_err(9, "join: result longer than %d", TPFFA_MAX_PATH);
    return nullptr;
  }
  char* out = st().join;
  // dir may be the pointer an earlier join returned, which is this same buffer, so the copy has to
  // allow overlap.
  memmove(out, dir, dl);
  out[dl] = '/';
  memcpy(out + dl + 1, name, nl + 1);
  return out;
}

}  // extern "C"
