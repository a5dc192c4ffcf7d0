// The flat settings dictionary: strict reader, normalised and redacted writers,
// key edits, secret detection and scrubbing.
#include <cstring>
#include <new>

#include "internal.h"

namespace tprch {

// The pointer refers into e_, so a later set or remove can invalidate it. A key stored as null is
// still found.
const Entry* Dict::find(std::string_view key) const {
  auto it = idx_.find(std::string(key));
  return it == idx_.end() ? nullptr : &e_[it->second];
}

// Treats an absent key and a null one alike; use find where the difference matters.
const std::string* Dict::get(std::string_view key) const {
  const Entry* e = find(key);
  return e && !e->is_null ? &e->value : nullptr;
}

// Overwriting keeps the key's position: setting a in a, b leaves the order a, b. A null entry
// always stores an empty value, whatever value was passed.
bool Dict::set(std::string_view key, std::string_view value, bool is_null) {
  auto it = idx_.find(std::string(key));
  if (it != idx_.end()) {
    Entry& e = e_[it->second];
    e.value.assign(is_null ? std::string_view() : value);
    e.is_null = is_null;
    return true;
  }
  // The limit applies only to new keys; existing ones can be changed even when the dictionary is
  // full.
  if (e_.size() >= kMaxKeys) return false;
  if (e_.capacity() == 0) e_.reserve(16);
  e_.push_back(Entry{std::string(key), std::string(is_null ? std::string_view() : value), is_null});
  idx_.emplace(std::string(key), e_.size() - 1);
  return true;
}

void Dict::remove(std::string_view key) {
  auto it = idx_.find(std::string(key));
  if (it == idx_.end()) return;
  e_.erase(e_.begin() + (std::ptrdiff_t)it->second);
  // Erasing shifts each later entry down by one, so the stored positions are stale and the index
  // is rebuilt.
  idx_.clear();
  for (size_t i = 0; i < e_.size(); i++) idx_.emplace(e_[i].key, i);
}

namespace {

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Cursor over text that need not end in NUL, so each read checks p against end first. Parsing
// methods return false on failure.
struct Reader {
  const char* p;
  const char* end;
  const char* msg = nullptr;

  void skip() {
    while (p < end && blank(*p)) p++;
  }
  bool bad(const char* m) {
    // Keeps the first message, which is the one nearest the cause.
    if (!msg) msg = m;
    return false;
  }
  static int hexval(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }
  // Moves p and writes the value only when all four digits are good.
  bool hex4(uint32_t* v) {
    if (end - p < 4) return false;
    uint32_t r = 0;
    for (int i = 0; i < 4; i++) {
      int h = hexval(p[i]);
      if (h < 0) return false;
      r = (r << 4) | (uint32_t)h;
    }
    p += 4;
    *v = r;
    return true;
  }
  // Appends one code point as UTF-8. For example, 0x20AC takes the three-byte branch and gives E2
  // 82 AC.
  static void put_cp(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
      out += (char)cp;
    } else if (cp < 0x800) {
      out += (char)(0xC0 | (cp >> 6));
      out += (char)(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += (char)(0xE0 | (cp >> 12));
      out += (char)(0x80 | ((cp >> 6) & 0x3F));
      out += (char)(0x80 | (cp & 0x3F));
    } else {
      out += (char)(0xF0 | (cp >> 18));
      out += (char)(0x80 | ((cp >> 12) & 0x3F));
      out += (char)(0x80 | ((cp >> 6) & 0x3F));
      out += (char)(0x80 | (cp & 0x3F));
    }
  }
  // At the opening quote.
  bool str(std::string& out) {
    // Appends to out, so callers pass an empty string. Stretches without escapes are copied in one
    // go, raw control characters included; json_str escapes those on the way out.
    p++;
    for (;;) {
      const char* q = p;
      while (q < end && *q != '"' && *q != '\\') q++;
      out.append(p, (size_t)(q - p));
      p = q;
      if (p >= end) return bad("unterminated string");
      if (*p == '"') {
        p++;
        return true;
      }
      p++;  // backslash
      if (p >= end) return bad("bad escape");
      char c = *p++;
      switch (c) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        // Not a standard JSON escape, but accepted here.
        case '\'': out += '\''; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          uint32_t cp;
          if (!hex4(&cp)) return bad("bad \\u escape");
          // A high surrogate needs a low one straight after it. D83D followed by DE00 gives
          // 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (end - p >= 2 && p[0] == '\\' && p[1] == 'u') {
              const char* save = p;
              p += 2;
              uint32_t lo;
              if (!hex4(&lo)) return bad("bad \\u escape");
              if (lo >= 0xDC00 && lo <= 0xDFFF) {
                put_cp(out, 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00));
                // Leaves the switch, skipping the replacement character below.
                break;
              }
              // For example, an escaped D83D followed by an escaped 0041 yields U+FFFD and then
              // the letter A.
              p = save;  // the following escape is read on its own
            }
            put_cp(out, 0xFFFD);
          } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            put_cp(out, 0xFFFD);
          } else {
            put_cp(out, cp);
          }
          break;
        }
        default:
          return bad("bad escape");
      }
    }
  }
  static bool digit(char c) { return c >= '0' && c <= '9'; }
  // Checks the JSON number grammar but keeps the source text, so 1.50 stays 1.50 and no precision
  // is lost. For 01 it stops after the 0, and object then refuses the leftover 1.
  bool number(std::string& out) {
    const char* s = p;
    if (p < end && *p == '-') p++;
    if (p < end && *p == '0') {
      p++;
    } else if (p < end && *p >= '1' && *p <= '9') {
      while (p < end && digit(*p)) p++;
    } else {
      return bad("bad number");
    }
    if (p < end && *p == '.') {
      p++;
      if (!(p < end && digit(*p))) return bad("bad number");
      while (p < end && digit(*p)) p++;
    }
    if (p < end && (*p == 'e' || *p == 'E')) {
      p++;
      if (p < end && (*p == '+' || *p == '-')) p++;
      if (!(p < end && digit(*p))) return bad("bad number");
      while (p < end && digit(*p)) p++;
    }
    out.assign(s, (size_t)(p - s));
    return true;
  }
  // Matches a prefix only. With trueish the rest, ish, is left for object to refuse.
  bool lit(const char* w) {
    size_t n = strlen(w);
    if ((size_t)(end - p) >= n && memcmp(p, w, n) == 0) {
      p += n;
      return true;
    }
    return false;
  }
  // Scalars are all reduced to text, so 1 and "1" become the same entry; only null is kept apart,
  // through the flag.
  bool value(std::string& out, bool* is_null) {
    *is_null = false;
    if (p >= end) return bad("expected a value");
    char c = *p;
    if (c == '"') return str(out);
    if (c == '-' || digit(c)) return number(out);
    if (c == '{' || c == '[') return bad("nested object/array values are not settings (C# throws too)");
    if (lit("true")) {
      out = "true";
      return true;
    }
    if (lit("false")) {
      out = "false";
      return true;
    }
    if (lit("null")) {
      *is_null = true;
      return true;
    }
    return bad("bad value");
  }
  bool object(Dict* d) {
    skip();
    // Nothing but blanks, or a bare null ending the text, gets its own message instead of the
    // general one about objects.
    if (p >= end || (end - p == 4 && memcmp(p, "null", 4) == 0))
      return bad("settings are empty (no dictionary)");
    if (*p != '{') return bad("settings must be a JSON object");
    p++;
    skip();
    if (p < end && *p == '}') {
      p++;
    } else {
      for (;;) {
        if (p >= end || *p != '"') return bad("expected a quoted key");
        std::string key, val;
        if (!str(key)) return false;
        skip();
        if (p >= end || *p != ':') return bad("expected ':'");
        p++;
        skip();
        bool is_null;
        if (!value(val, &is_null)) return false;
        // A repeated key goes through set, so the last value wins and the first position is kept.
        if (!d->set(key, val, is_null)) return bad("too many keys or out of memory");
        skip();
        if (p < end && *p == ',') {
          p++;
          // The loop now demands a quoted key, which is why a trailing comma is refused.
          skip();
          continue;
        }
        if (p < end && *p == '}') {
          p++;
          break;
        }
        return bad("expected ',' or '}'");
      }
    }
    skip();
    if (p != end) return bad("trailing characters after the settings object");
    return true;
  }
};

// Folds only ASCII letters, and only in hay, so the needle must be given in lower case.
bool contains_folded(std::string_view hay, const char* needle) {
  size_t n = strlen(needle);
  if (hay.size() < n) return false;
  for (size_t i = 0; i + n <= hay.size(); i++) {
    size_t k = 0;
    while (k < n) {
      char c = hay[i + k];
      if (c >= 'A' && c <= 'Z') c = (char)(c + 32);
      if (c != needle[k]) break;
      k++;
    }
    if (k == n) return true;
  }
  return false;
}

bool equals_folded(std::string_view s, const char* w) {
  size_t n = strlen(w);
  if (s.size() != n) return false;
  for (size_t i = 0; i < n; i++) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = (char)(c + 32);
    if (c != w[i]) return false;
  }
  return true;
}

// Non-overlapping left-to-right replacement by "***"; short needles are left alone.
void scrub_one(std::string& text, std::string_view needle) {
  if (needle.size() < 3) return;
  size_t pos = text.find(needle);
  if (pos == std::string::npos) return;
  std::string out;
  size_t from = 0;
  while (pos != std::string::npos) {
    out.append(text, from, pos - from);
    out += "***";
    // The search resumes in the original text after the match, so inserted stars are not scanned
    // again. Replacing aaa in aaaa gives ***a.
    from = pos + needle.size();
    pos = text.find(needle, from);
  }
  out.append(text, from, std::string::npos);
  text.swap(out);
}

// Removes each secret value in the forms it may take in a log or request: as stored,
// percent-encoded and JSON-escaped. Values that are themselves settings objects are opened and
// their own secrets removed too.
void scrub_into(std::string& text, const Dict& d, int depth) {
  for (const Entry& e : d.entries()) {
    if (!is_secret_value(e)) continue;
    scrub_one(text, e.value);
    // Covers secrets placed in a URL: "a b/c" is also searched for as a%20b%2Fc. The comparison
    // avoids a second pass when encoding changes nothing.
    std::string pe = percent_encode(e.value);
    if (pe != e.value) scrub_one(text, pe);
    std::string js;
    json_str(js, e.value);
    // Drops the two quotes json_str always adds, leaving the escaped text alone.
    std::string_view inner(js.data() + 1, js.size() - 2);
    if (inner != e.value) scrub_one(text, inner);
    // The depth limit bounds recursion for objects nested inside string values.
    if (!e.value.empty() && e.value[0] == '{' && depth < 64) {
      Dict sub;
      const char* msg;
      if (dict_parse(e.value, &sub, &msg)) scrub_into(text, sub, depth + 1);
    }
  }
}

}  // namespace

// Empties out first and again on failure, so callers never see a half-read dictionary. The message
// is set only on failure and points to static text.
bool dict_parse(std::string_view text, Dict* out, const char** msg) {
  *out = Dict();
  if (text.size() > kMaxSettingsBytes) {
    *msg = "settings too large";
    return false;
  }
  // Checked up front because Reader copies string bytes without examining them.
  if (!utf8_valid(text)) {
    *msg = "settings are not valid UTF-8";
    return false;
  }
  Reader r{text.data(), text.data() + text.size()};
  bool ok;
  try {
    ok = r.object(out);
  } catch (const std::bad_alloc&) {
    ok = false;
    // Assigned directly rather than through bad, so it replaces any earlier message.
    r.msg = "out of memory";
  }
  if (!ok) {
    *out = Dict();
    *msg = r.msg ? r.msg : "invalid JSON";
    return false;
  }
  return true;
}

bool dict_parse_c(const char* text, Dict* out, const char** msg) {
  if (!text) {
    *out = Dict();
    *msg = "settings are NULL";
    return false;
  }
  // strnlen bounds the scan so an oversized text is refused without reading all of it.
  size_t n = strnlen(text, kMaxSettingsBytes + 1);
  // The scan goes one byte past the limit, so an oversized text arrives here as limit + 1 bytes
  // and dict_parse refuses it by size.
  return dict_parse(std::string_view(text, n), out, msg);
}

// Appends the quoted form to out without clearing it. Besides what JSON requires, it escapes the
// line separators U+0085, U+2028 and U+2029; other non-ASCII bytes pass through unchanged.
void json_str(std::string& out, std::string_view s) {
  static const char hex[] = "0123456789abcdef";
  out += '"';
  for (size_t i = 0; i < s.size(); i++) {
    unsigned char c = (unsigned char)s[i];
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\b': out += "\\b"; continue;
      case '\t': out += "\\t"; continue;
      case '\n': out += "\\n"; continue;
      case '\f': out += "\\f"; continue;
      case '\r': out += "\\r"; continue;
      default: break;
    }
    if (c < 0x20) {
      out += "\\u00";
      out += hex[c >> 4];
      out += hex[c & 15];
    } else if (c == 0xE2 && i + 2 < s.size() && (unsigned char)s[i + 1] == 0x80 &&
               ((unsigned char)s[i + 2] == 0xA8 || (unsigned char)s[i + 2] == 0xA9)) {
      out += (unsigned char)s[i + 2] == 0xA8 ? "\\u2028" : "\\u2029";
      // Skips the two continuation bytes; the loop's own step covers the first byte.
      i += 2;
    } else if (c == 0xC2 && i + 1 < s.size() && (unsigned char)s[i + 1] == 0x85) {
      out += "\\u0085";
      i += 1;
    } else {
      out += (char)c;
    }
  }
  out += '"';
}

// Works byte by byte and keeps only the unreserved URL characters, so the two-byte letter é
// becomes %C3%A9.
std::string percent_encode(std::string_view s) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += (char)c;
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Writes entries in stored order without spaces, and every non-null value as a string, so a 1 read
// as a number comes out as "1".
std::string dict_json(const Dict& d, bool redact) {
  std::string out = "{";
  bool first = true;
  for (const Entry& e : d.entries()) {
    if (!first) out += ',';
    first = false;
    json_str(out, e.key);
    out += ':';
    if (e.is_null)
      out += "null";
    else if (redact && is_secret_value(e))
      out += "\"***\"";
    else
      json_str(out, e.value);
  }
  out += '}';
  return out;
}

// The first list matches anywhere in the name, the second only the whole name. So accessToken is
// secret through token, while keyboard is not, since key must match entirely.
bool is_secret_key(std::string_view k) {
  static const char* const parts[] = {"password", "passwd", "passcode", "secret", "token"};
  static const char* const whole[] = {"apikey", "api_key", "serverkey", "pwd", "key", "authorization", "cookie"};
  for (const char* w : parts)
    if (contains_folded(k, w)) return true;
  for (const char* w : whole)
    if (equals_folded(k, w)) return true;
  return false;
}

// Looks for a JSON object stored as text inside a value. If it parses, only its direct keys with
// non-empty values count, so {"token":""} hides nothing.
bool value_hides_secret(std::string_view v) {
  if (v.size() < 2) return false;
  size_t i = 0;
  while (i < v.size() && blank(v[i])) i++;
  if (i >= v.size() || v[i] != '{') return false;
  Dict sub;
  const char* msg;
  if (dict_parse(v, &sub, &msg)) {
    for (const Entry& e : sub.entries())
      if (!e.is_null && !e.value.empty() && is_secret_key(e.key)) return true;
    return false;
  }
  // Text that starts like an object but does not parse, such as one holding an array, is judged by
  // words alone, erring towards secret.
  return contains_folded(v, "\"key\"") || contains_folded(v, "token") || contains_folded(v, "secret") ||
         contains_folded(v, "password") || contains_folded(v, "apikey");
}

// The one test shared by redaction and scrubbing; a change here affects both.
bool is_secret_value(const Entry& e) {
  return !e.is_null && !e.value.empty() && (is_secret_key(e.key) || value_hides_secret(e.value));
}

std::string scrub(std::string_view text, const Dict& d) {
  std::string out(text);
  scrub_into(out, d, 0);
  return out;
}

}  // namespace tprch

using namespace tprch;

namespace {

// Common prologue: clear the error, rotate the result, parse the settings.
bool parse_arg(const char* name, const char* settings, Dict* d) {
  clear_error();
  // Rotation retires the previous result rather than freeing it, so a caller may pass
  // tprch_result() straight back in as the settings of the next call.
  rotate_result();
  const char* msg;
  if (!dict_parse_c(settings, d, &msg)) {
    fail(-8, "%s: %s", name, msg);
    return false;
  }
  return true;
}

int result_or_oom(const std::string& s) {
  if (!set_result(s)) return fail(-8, "out of memory");
  return 0;
}

// Turns a failed allocation into an error code, so that it does not cross the C interface as an
// exception. Each entry point that builds a Dict runs inside it.
template <class F>
int guarded(F&& f) {
  try {
    return f();
  } catch (const std::bad_alloc&) {
    return fail(-8, "out of memory");
  }
}

}  // namespace

extern "C" {

// For example, {"a": 1, "a": true} is returned as {"a":"true"}.
TPRCH_API int tprch_settings_normalize(const char* settings) {
  return guarded([&] {
    Dict d;
    if (!parse_arg("normalize", settings, &d)) return -8;
    return result_or_oom(dict_json(d, false));
  });
}

TPRCH_API int tprch_settings_redact(const char* settings) {
  return guarded([&] {
    Dict d;
    if (!parse_arg("redact", settings, &d)) return -8;
    return result_or_oom(dict_json(d, true));
  });
}

// The count is the return value and no result text is set; a negative value means the settings
// were refused.
TPRCH_API int tprch_settings_count(const char* settings) {
  return guarded([&] {
    Dict d;
    if (!parse_arg("count", settings, &d)) return -8;
    return (int)d.size();
  });
}

TPRCH_API int tprch_settings_keys(const char* settings) {
  return guarded([&] {
    Dict d;
    if (!parse_arg("keys", settings, &d)) return -8;
    std::string out = "[";
    for (size_t i = 0; i < d.size(); i++) {
      if (i) out += ',';
      json_str(out, d.entries()[i].key);
    }
    out += ']';
    return result_or_oom(out);
  });
}

TPRCH_API int tprch_settings_has(const char* settings, const char* key) {
  return guarded([&] {
    Dict d;
    if (!parse_arg("has", settings, &d)) return -8;
    if (!key) return fail(-8, "has: NULL key");
    // A key whose value is null counts as present.
    return d.find(key) ? 1 : 0;
  });
}

TPRCH_API int tprch_settings_get(const char* settings, const char* key) {
  return guarded([&] {
    Dict d;
    if (!parse_arg("get", settings, &d)) return -8;
    if (!key) return fail(-8, "get: NULL key");
    const Entry* e = d.find(key);
    // Null and absent share the code -2 and differ only in the message.
    if (!e || e->is_null) return fail(-2, "get: key '%s' is %s", key, e ? "null" : "absent");
    // Hands back the bare value, neither quoted nor escaped.
    return result_or_oom(e->value);
  });
}

// A NULL value stores JSON null, while an empty string stores "".
TPRCH_API int tprch_settings_set(const char* settings, const char* key, const char* value) {
  return guarded([&] {
    Dict d;
    if (!parse_arg("set", settings, &d)) return -8;
    // These arguments do not pass through dict_parse, so their UTF-8 is checked here; json_str
    // would copy bad bytes into the output.
    if (!key || !utf8_valid(key) || (value && !utf8_valid(value)))
      return fail(-8, "set: key/value must be non-NULL UTF-8");
    if (!d.set(key, value ? value : "", value == nullptr)) return fail(-8, "set: too many keys or out of memory");
    return result_or_oom(dict_json(d, false));
  });
}

// Removing an absent key is not an error; the normalised settings are returned either way.
TPRCH_API int tprch_settings_remove(const char* settings, const char* key) {
  return guarded([&] {
    Dict d;
    if (!parse_arg("remove", settings, &d)) return -8;
    if (!key) return fail(-8, "remove: NULL key");
    d.remove(key);
    return result_or_oom(dict_json(d, false));
  });
}

// Values in delta overwrite base in place and new keys go to the end. A null in delta is stored,
// not taken as a removal: a=1, b=2 merged with b=null, c=3 gives a=1, b=null, c=3.
TPRCH_API int tprch_settings_merge(const char* base, const char* delta) {
  return guarded([&] {
    Dict d, dd;
    if (!parse_arg("merge base", base, &d)) return -8;
    const char* msg;
    // Not parse_arg: a second rotation would free the previous result, which delta may point to.
    if (!dict_parse_c(delta, &dd, &msg)) return fail(-8, "merge delta: %s", msg);
    for (const Entry& e : dd.entries())
      if (!d.set(e.key, e.value, e.is_null)) return fail(-8, "merge: too many keys or out of memory");
    return result_or_oom(dict_json(d, false));
  });
}

// Leaves the error and result slots untouched, so it can be called between other calls.
TPRCH_API int tprch_is_secret_key(const char* key) { return key && is_secret_key(key) ? 1 : 0; }

// The settings say what is secret. If they cannot be parsed the call fails and sets no result, so
// the text is not returned unscrubbed. A NULL text is treated as empty.
TPRCH_API int tprch_scrub(const char* text, const char* settings) {
  return guarded([&] {
    Dict d;
    if (!parse_arg("scrub", settings, &d)) return -8;
    return result_or_oom(scrub(text ? text : "", d));
  });
}

}  // extern "C"
