// Dispatch: select the records of a settings' runtime type, call them in a
// guarded buffer that grows on demand, and check what they wrote.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "internal.h"
#include "tpjson.h"

namespace tprch {
namespace {

// Runs one settings-driven operation against the registered records and stores the answer as the
// current result. The exported calls pass through guarded_dispatch to dispatch, which parses the
// settings into a Ctx, gets candidate slots from matches and tries them in slot order. A record
// writes into a zeroed buffer; a too-small buffer leads to a larger retry, -6 moves on to the next
// candidate, and other outcomes end the search. check_output must accept an answer before it
// becomes the result, and failures that may echo settings go through fail_scrubbed_code.
// tprch_route does the matching alone and calls no record.
enum Op { OP_VALIDATE = 0, OP_LIST = 1, OP_STREAM = 2, OP_DOWNLOAD = 3 };
// This table and k_opcap are indexed by Op, so their entries must stay in the order of the enum
// values.
const char* const k_opname[4] = {"validate", "list", "stream_url", "download"};
const uint32_t k_opcap[4] = {TPRCH_CAP_VALIDATE, TPRCH_CAP_LIST, TPRCH_CAP_STREAM_URL, TPRCH_CAP_DOWNLOAD};

// Guard bytes placed directly after the capacity a record is told about. The allocation is this
// much longer than cap, and the record never learns of the extra room.
constexpr size_t kCanary = 64;
const unsigned char k_canary[kCanary] = {
    0xA5, 0x5A, 0x00, 0xFF, 0xC3, 0x3C, 0x7E, 0x81, 0x13, 0x37, 0xDE, 0xAD, 0xBE, 0xEF, 0x42, 0x99,
    0x01, 0xFE, 0x6B, 0xB6, 0x2D, 0xD2, 0x58, 0x85, 0xE7, 0x7E, 0x0F, 0xF0, 0x9C, 0xC9, 0x31, 0x13,
    0xA5, 0x00, 0x5A, 0xFF, 0x3C, 0xC3, 0x81, 0x7E, 0x37, 0x13, 0xAD, 0xDE, 0xEF, 0xBE, 0x99, 0x42,
    0xFE, 0x01, 0xB6, 0x6B, 0xD2, 0x2D, 0x85, 0x58, 0x7E, 0xE7, 0xF0, 0x0F, 0xC9, 0x9C, 0x13, 0x31};
// Size of the first attempt, terminator included. A retry multiplies it by four, so 65536 is
// followed by 262144 and then 1048576.
constexpr size_t kFirstCap = 65536;
constexpr size_t kGrowLimit = 8388608;

// Slots are in ascending order, which is also the order dispatch tries them. An empty slots list
// means nothing matched, and then name is empty too.
struct Match {
  std::vector<int> slots;
  std::string name;  // runtime type that matched
  bool alias = false;
};

// Compares the type exactly, case included, and collects all slots that carry it, since several
// records may share one type.
Match matches(std::string_view rt) {
  Match m;
  for (int i = 0; i < handler_count(); i++)
    if (rt == handler_at(i)->runtime_type) m.slots.push_back(i);
  if (!m.slots.empty()) {
    m.name = std::string(rt);
  } else if (rt == "ONEDRIVEB") {
    // Reached only when ONEDRIVEB has no record of its own. With ONEDRIVE in slots 0 and 3 this
    // gives slots {0, 3}, name ONEDRIVE and alias true, while the caller's Ctx keeps ONEDRIVEB as
    // the requested type.
    for (int i = 0; i < handler_count(); i++)
      if (strcmp(handler_at(i)->runtime_type, "ONEDRIVE") == 0) m.slots.push_back(i);
    if (!m.slots.empty()) {
      m.name = "ONEDRIVE";
      m.alias = true;
    }
  }
  return m;
}

// The "error" text of a failing record's answer, when it wrote one.
std::string record_error(const char* out, size_t cap) {
  size_t n = strnlen(out, cap);
  // A failing record's answer is not retried for missing termination, so n can equal cap here.
  // Such text, like an empty answer, yields no detail, and the caller reports the code's own text
  // alone.
  if (n == cap || n == 0) return {};
  tpjson::Document doc;
  if (!doc.parse(out, n)) return {};
  tpjson::Value root = doc.root();
  if (!root.is_obj() || root.size() == 0) return {};
  tpjson::Value e = root.get("error");
  if (!e.is_str()) return {};
  std::string_view s = e.get_str();
  return std::string(s.substr(0, 511));
}

bool is_integer(const tpjson::Value& v) { return v.is_int(); }

// Returns the first broken rule as a static string, or nullptr for a good item. Name and path are
// required; the other fields may be absent, and all of these but folder may also be null.
const char* item_problem(const tpjson::Value& it) {
  if (!it.is_obj()) return "item is not an object";
  tpjson::Value name = it.get("name");
  if (!name.is_str() || name.get_str().empty()) return "item has no name";
  if (name.get_str().find('/') != std::string_view::npos) return "item name contains '/'";
  if (!utf8_valid(name.get_str())) return "item name is not UTF-8";
  if (!it.get("path").is_str()) return "item has no path";
  tpjson::Value v = it.get("folder");
  if (v && !v.is_bool()) return "item folder is not a bool";
  v = it.get("size");
  // The size has to be readable as an int64_t. -1 is allowed and is what the reference records
  // write when they have no usable size.
  if (v && !v.is_null()) {
    int64_t n;
    if (!is_integer(v) || !v.get_int64(&n) || n < -1) return "item size is not an integer >= -1";
  }
  v = it.get("mtime_ms");
  if (v && !v.is_null() && !is_integer(v)) return "item mtime_ms is not an integer";
  v = it.get("year");
  if (v && !v.is_null() && !is_integer(v)) return "item year is not an integer";
  v = it.get("title");
  if (v && !v.is_null() && !v.is_str()) return "item title is not a string";
  v = it.get("id");
  if (v && !v.is_null() && !v.is_str()) return "item id is not a string";
  v = it.get("locator");
  if (v && !v.is_null() && !v.is_str()) return "item locator is not a string";
  return nullptr;
}

// True when every number under v is an integer whose text is its decimal form: the
// reader keeps -0 as a signed 0, and reads fractions, exponents and integers beyond
// 64 bits as reals.
bool integers_only(const tpjson::Value& v) {
  // A value and all that lies beneath it sit side by side in the node array, span nodes long, so
  // one flat scan visits the whole subtree without recursion.
  const tpjson::Node* n = v.node();
  for (const tpjson::Node* end = n + n->span; n < end; ++n)
    if (n->type == tpjson::Type::Real || (n->type == tpjson::Type::Sint && n->v.i == 0)) return false;
  return true;
}

// True when writing the items again would give out byte for byte: a top-level array in
// compact form, its strings without escapes, no reals and no -0.
bool written_as_read(const char* out, size_t len, const tpjson::Value& root) {
  // An answer of the form {"items":[...]} stops here, because its result is the inner array and
  // not the text as a whole.
  if (!root.is_arr()) return false;
  const tpjson::Node* n = root.node();
  for (const tpjson::Node* end = n + n->span; n < end; ++n)
    if (n->type == tpjson::Type::Real) return false;
  // Spaces count against the text only outside strings: [{"name":"a b"}] passes, while [
  // {"name":"a"}] does not. Since a backslash ends the scan at once, a quote met inside a string
  // is certain to close it.
  bool in_string = false;
  for (size_t i = 0; i < len; ++i) {
    const char c = out[i];
    if (in_string) {
      if (c == '\\') return false;
      if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || (c == '-' && i + 1 < len && out[i + 1] == '0')) {
      return false;
    }
  }
  return true;
}

// State of one dispatch. The parsed settings serve as the base for a validate merge and also tell
// scrub what to remove from messages.
struct Ctx {
  Op op;
  std::string rt;  // requested runtime type
  Dict settings;
  bool have_settings = false;
};

// Builds the failure text for messages that may contain settings values or a record's own words.
// If scrubbing runs out of memory, the fixed text "(error)" is stored, so the unscrubbed message
// never takes its place.
int fail_scrubbed_code(const Ctx& c, int code, const std::string& msg) {
  try {
    std::string s = scrub(msg.substr(0, 1023), c.settings);
    return fail_text(code, s);
  } catch (const std::bad_alloc&) {
    return fail_text(code, "(error)");
  }
}

std::string fmt(const char* f, ...) __attribute__((format(printf, 1, 2)));
// Output beyond 1023 bytes is cut by vsnprintf, which still terminates the buffer.
std::string fmt(const char* f, ...) {
  char buf[1024];
  va_list ap;
  va_start(ap, f);
  vsnprintf(buf, sizeof buf, f, ap);
  va_end(ap);
  return buf;
}

// Checks a successful answer and sets the result; returns the call's code.
int check_output(Ctx& c, const tprch_handler* h, const char* out, size_t len) {
  const char* rt = h->runtime_type;
  const char* opn = k_opname[c.op];
  if (c.op == OP_VALIDATE) {
    Dict delta;
    const char* msg;
    if (!dict_parse(std::string_view(out, len), &delta, &msg))
      return fail_scrubbed_code(c, -5, fmt("%s.validate: output is not a settings object: %s", rt, msg));
    // A validate answer holds changes, not the full settings. They are laid over a copy of the
    // input and win on equal keys: {"A":"1","B":"2"} with an answer of {"A":"3"} becomes A=3, B=2.
    // A null in the answer is stored as null.
    Dict merged = c.settings;
    for (const Entry& e : delta.entries())
      if (!merged.set(e.key, e.value, e.is_null)) return fail(-8, "out of memory / too many keys");
    // get returns nullptr for a null value as well as for a missing key, so absent, null and empty
    // are all filled with the requested type. A nonempty type chosen by the record stays.
    const std::string* v = merged.get("RuntimeType");
    if (!v || v->empty())
      if (!merged.set("RuntimeType", c.rt, false)) return fail(-8, "out of memory / too many keys");
    // An ID that is already set survives repeated validation; a new one is generated just when it
    // is absent, null or empty.
    v = merged.get("ID");
    if (!v || v->empty())
      if (!merged.set("ID", new_guid(), false)) return fail(-8, "out of memory / too many keys");
    if (!set_result(dict_json(merged, false))) return fail(-8, "out of memory");
    return 0;
  }
  tpjson::Document doc;
  if (!doc.parse(out, len)) return fail_scrubbed_code(c, -5, fmt("%s.%s: handler output is not JSON", rt, opn));
  tpjson::Value root = doc.root();
  if (c.op == OP_LIST) {
    // Both a bare array and an object with an "items" array are accepted. The stored result is the
    // array in either case.
    tpjson::Value items = root.is_arr() ? root : root.get("items");
    if (!items.is_arr()) return fail_scrubbed_code(c, -5, fmt("%s.%s: list output is not an items array", rt, opn));
    size_t i = 0;
    for (tpjson::Value it : items.elements()) {
      // One bad item rejects the whole list, and the message gives its zero-based index.
      if (const char* p = item_problem(it))
        return fail_scrubbed_code(c, -5, fmt("%s.list: item %lu: %s", rt, (unsigned long)i, p));
      i++;
    }
    // Written back with the numbers' own text, so 1.50 stays 1.50. Integers other than
    // -0 are written as they were read; only items with other numbers are read again
    // keeping each number's text.
    if (written_as_read(out, len, root)) {
      if (!set_result(std::string_view(out, len))) return fail(-8, "out of memory");
      return 0;
    }
    bool ok = false;
    std::string text;
    if (integers_only(items)) {
      text = tpjson::to_string(items, tpjson::Utf8::Pass, &ok);
    } else {
      tpjson::Document raw;
      // The same text is parsed a second time, now with numbers kept as text, because the first
      // document has already turned 1.50 into a real and lost its spelling.
      raw.parse(out, len, tpjson::READ_NUMBER_AS_RAW);
      tpjson::Value r = raw.root();
      text = tpjson::to_string(r.is_arr() ? r : r.get("items"), tpjson::Utf8::Pass, &ok);
    }
    if (!ok || !set_result(text)) return fail(-8, "out of memory");
    return 0;
  }
  if (c.op == OP_STREAM) {
    if (!root.is_obj()) return fail_scrubbed_code(c, -5, fmt("%s.%s: stream_url output is not an object", rt, opn));
    tpjson::Value url = root.get("url");
    if (!url.is_str() || url.get_str().empty())
      return fail_scrubbed_code(c, -5, fmt("%s.%s: stream_url output has no url", rt, opn));
    tpjson::Value hd = root.get("headers");
    // Headers may be absent or null. When present they must be an object whose values are all
    // strings; a number such as {"X":1} is refused.
    if (hd && !hd.is_null()) {
      if (!hd.is_obj()) return fail_scrubbed_code(c, -5, fmt("%s.%s: stream_url headers is not an object", rt, opn));
      for (tpjson::Member m : hd.members())
        if (!m.value.is_str())
          return fail_scrubbed_code(c, -5, fmt("%s.%s: stream_url header value is not a string", rt, opn));
    }
  } else {
    if (!root.is_obj()) return fail_scrubbed_code(c, -5, fmt("%s.%s: download output is not an object", rt, opn));
    tpjson::Value u = root.get("InstantURL");
    if (!u.is_str() || u.get_str().empty())
      return fail_scrubbed_code(c, -5, fmt("%s.%s: download output has no InstantURL", rt, opn));
    tpjson::Value sz = root.get("InstantSize");
    if (sz && !sz.is_null() && !is_integer(sz))
      return fail_scrubbed_code(c, -5, fmt("%s.%s: download InstantSize is not an integer", rt, opn));
  }
  // Stream and download answers are stored exactly as written, so members not checked above reach
  // the caller unchanged. The text ends at the first zero byte, which is where len was measured.
  if (!set_result(std::string_view(out, len))) return fail(-8, "out of memory");
  return 0;
}

// The cap passed on excludes the guard bytes. Validate takes no argument, so arg is ignored for
// it.
int call_record(const tprch_handler* h, Op op, const quorvane_io* io, const char* st, const char* arg, char* out,
                int cap) {
  switch (op) {
    case OP_VALIDATE: return h->validate(io, st, out, cap);
    case OP_LIST: return h->list(io, st, arg, out, cap);
    case OP_STREAM: return h->stream_url(io, st, arg, out, cap);
    default: return h->download(io, st, arg, out, cap);
  }
}

// Must pick the same member as call_record for each Op, since dispatch uses this pointer to decide
// whether that call can be made.
void* record_fn(const tprch_handler* h, Op op) {
  switch (op) {
    case OP_VALIDATE: return (void*)h->validate;
    case OP_LIST: return (void*)h->list;
    case OP_STREAM: return (void*)h->stream_url;
    default: return (void*)h->download;
  }
}

// The previous error and result are dealt with before anything can fail, so an early return does
// not leave the old error in place.
int dispatch(Op op, const char* settings, const char* arg) {
  clear_error();
  rotate_result();
  const char* opn = k_opname[op];
  Ctx c;
  c.op = op;
  const char* msg;
  if (!dict_parse_c(settings, &c.settings, &msg)) return fail(-8, "%s: settings: %s", opn, msg);
  const std::string* rtv = c.settings.get("RuntimeType");
  if (!rtv || rtv->empty()) return fail(-8, "%s: settings have no RuntimeType", opn);
  if (rtv->size() > 64) return fail(-8, "%s: RuntimeType longer than 64 bytes", opn);
  c.rt = *rtv;
  Match m = matches(c.rt);
  // The message repeats a value from the settings, so it takes the scrubbing path, unlike the
  // fixed texts above.
  if (m.slots.empty())
    return fail_scrubbed_code(c, -8, fmt("%s: no handler registered for RuntimeType '%s'", opn, c.rt.c_str()));
  if (op == OP_STREAM || op == OP_DOWNLOAD) {
    if (!arg || !*arg) return fail(-8, "%s: %s JSON is empty", opn, op == OP_STREAM ? "entry" : "config");
  }
  // A list without a path is valid and reaches the record as an empty string instead of NULL.
  if (op == OP_LIST && !arg) arg = "";
  // Records receive the settings written out again from the parsed dictionary, not the caller's
  // text. One copy serves all candidates and retries.
  std::string norm = dict_json(c.settings, false);
  // Fetched once, so all records and retries within this dispatch use the same transport table.
  const quorvane_io* io = current_io();
  for (int slot : m.slots) {
    const tprch_handler* h = handler_at(slot);
    // A record needs both the capability bit and a function pointer. One that lacks either is
    // passed over without being an error.
    if (!(h->caps & k_opcap[op]) || !record_fn(h, op)) continue;
    size_t cap = kFirstCap;
    for (;;) {
      // Zeroed by calloc: a large buffer then comes as fresh zero pages, not written twice.
      char* buf = (char*)calloc(1, cap + kCanary);
      if (!buf) return fail(-8, "out of memory");
      memcpy(buf + cap, k_canary, kCanary);
      int rc = call_record(h, op, io, norm.c_str(), arg, buf, (int)cap);
      // Checked before the return code or the text is looked at: once the guard bytes have
      // changed, nothing the record reported is used, not even a success.
      if (memcmp(buf + cap, k_canary, kCanary) != 0) {
        free(buf);
        return fail(-5, "%s.%s: handler wrote past its buffer (cap %lu)", h->runtime_type, opn, (unsigned long)cap);
      }
      // As the buffer began zeroed, a record that wrote nothing has length 0. A length equal to
      // cap means no terminator was found, and with code 0 that is handled like -9, as the text
      // may have been cut.
      size_t len = strnlen(buf, cap);
      if (rc == -9 || (rc == 0 && len == cap)) {
        free(buf);
        if (cap < kGrowLimit) {
          cap *= 4;
          continue;
        }
        return fail(-9, "%s.%s: output larger than %u bytes", h->runtime_type, opn, (unsigned)kGrowLimit);
      }
      // The record declines this request, so the break leaves the retry loop and the next slot
      // gets its turn. If all candidates decline or are skipped, the -6 after the loop is
      // returned.
      if (rc == -6) {
        free(buf);
        break;
      }
      // These are the record's own failures and are final: later slots are not tried. The error
      // text is copied out before the buffer is freed.
      if (rc >= -8 && rc <= -1) {
        std::string et = record_error(buf, cap);
        free(buf);
        return fail_scrubbed_code(c, rc,
                                  fmt("%s.%s: %s%s%s", h->runtime_type, opn, tprch_strerror(rc),
                                      et.empty() ? "" : ": ", et.c_str()));
      }
      if (rc != 0) {
        free(buf);
        return fail(-5, "%s.%s: handler returned an undefined code %d", h->runtime_type, opn, rc);
      }
      int r;
      try {
        // Checking allocates and may throw. The buffer is a plain calloc block, so it is freed
        // here before the exception goes on to guarded_dispatch.
        r = check_output(c, h, buf, len);
      } catch (...) {
        free(buf);
        throw;
      }
      free(buf);
      return r;
    }
  }
  return fail_scrubbed_code(c, -6,
                            fmt("%s: no handler for RuntimeType '%s' supports %s", opn, c.rt.c_str(), opn));
}

// Keeps std::bad_alloc from crossing the C interface by turning it into -8.
int guarded_dispatch(Op op, const char* settings, const char* arg) {
  try {
    return dispatch(op, settings, arg);
  } catch (const std::bad_alloc&) {
    return fail(-8, "out of memory");
  }
}

}  // namespace
}  // namespace tprch

using namespace tprch;

extern "C" {

TPRCH_API int tprch_validate(const char* settings) { return guarded_dispatch(OP_VALIDATE, settings, nullptr); }
TPRCH_API int tprch_list(const char* settings, const char* path) { return guarded_dispatch(OP_LIST, settings, path); }
TPRCH_API int tprch_stream_url(const char* settings, const char* entry_json) {
  return guarded_dispatch(OP_STREAM, settings, entry_json);
}
TPRCH_API int tprch_download(const char* settings, const char* config_json) {
  return guarded_dispatch(OP_DOWNLOAD, settings, config_json);
}

// Returns the number of matching slots and stores a JSON description. If ONEDRIVEB falls back to a
// record in slot 2, the result is
// {"runtime_type":"ONEDRIVEB","matched":"ONEDRIVE","alias":true,"handlers":[2]} and the return
// value is 1.
TPRCH_API int tprch_route(const char* settings) {
  try {
    clear_error();
    rotate_result();
    Dict d;
    const char* msg;
    if (!dict_parse_c(settings, &d, &msg)) return fail(-8, "route: settings: %s", msg);
    const std::string* rt = d.get("RuntimeType");
    if (!rt || rt->empty()) return fail(-8, "route: settings have no RuntimeType");
    Match m = matches(*rt);
    std::string out = "{\"runtime_type\":";
    json_str(out, *rt);
    out += ",\"matched\":";
    if (m.slots.empty())
      out += "null";
    else
      json_str(out, m.name);
    out += m.alias ? ",\"alias\":true,\"handlers\":[" : ",\"alias\":false,\"handlers\":[";
    for (size_t i = 0; i < m.slots.size(); i++) {
      if (i) out += ',';
      out += std::to_string(m.slots[i]);
    }
    out += "]}";
    // Stored before the no-match failure below, so the description with "matched":null has already
    // been set when -8 is returned.
    if (!set_result(out)) return fail(-8, "out of memory");
    if (m.slots.empty()) return fail(-8, "route: no handler registered for this RuntimeType");
    return (int)m.slots.size();
  } catch (const std::bad_alloc&) {
    return fail(-8, "out of memory");
  }
}

}  // extern "C"
