// Small text helpers: hashing, URL tests and resolution, dates, durations.
#include <strings.h>
#include <time.h>

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "internal.h"
#include "tppod.h"

namespace {

// Tests ASCII ranges directly, so the result does not depend on the locale as isalpha does.
bool alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool digit(char c) { return c >= '0' && c <= '9'; }

// Length of the scheme at the start of t (0 when t does not start with one).
size_t scheme_len(const char* t) {
  // The length alone does not prove a scheme: callers still have to check for the colon behind it.
  if (!t || !alpha(t[0])) return 0;
  size_t i = 1;
  while (alpha(t[i]) || digit(t[i]) || t[i] == '+' || t[i] == '-' || t[i] == '.') ++i;
  return i;
}

// RFC 3986 §5.2.4.
std::string remove_dot_segments(std::string in) {
  // Moves segments from in to out. For "/a/b/../c" out grows to "/a/b", then "/../" cuts it back
  // to "/a" and leaves "/c", which gives "/a/c".
  std::string out;
  while (!in.empty()) {
    if (in.rfind("../", 0) == 0) in.erase(0, 3);
    else if (in.rfind("./", 0) == 0) in.erase(0, 2);
    else if (in.rfind("/./", 0) == 0) in.erase(0, 2);
    else if (in == "/.") in = "/";
    else if (in.rfind("/../", 0) == 0 || in == "/..") {
      in = in.size() == 3 ? "/" : in.substr(3);
      // With out already empty there is nothing to cut, so extra ".." segments cannot climb above
      // the root.
      size_t k = out.rfind('/');
      out.erase(k == std::string::npos ? 0 : k);
    } else if (in == "." || in == "..") in.clear();
    else {
      // The search starts behind a leading slash, so k is at least 1 and each pass shortens in.
      size_t k = in.find('/', in[0] == '/' ? 1 : 0);
      if (k == std::string::npos) k = in.size();
      out += in.substr(0, k);
      in.erase(0, k);
    }
  }
  return out;
}

// The flags tell an empty part from an absent one: "/p?" has an empty query and "/p" has none, and
// tppod_resolve_url restores the "?" only for the first.
struct Parts {
  std::string scheme, authority, path, query, fragment;
  bool has_scheme = false, has_auth = false, has_query = false, has_frag = false;
};

Parts split(const std::string& s) {
  Parts p;
  size_t i = 0;
  size_t sl = scheme_len(s.c_str());
  // "a/b:c" yields a length of 1, but a slash follows instead of a colon, so the whole text is
  // taken as a path.
  if (sl && sl < s.size() && s[sl] == ':') {
    p.has_scheme = true;
    p.scheme = s.substr(0, sl);
    i = sl + 1;
  }
  if (s.compare(i, 2, "//") == 0) {
    p.has_auth = true;
    size_t e = s.find_first_of("/?#", i + 2);
    if (e == std::string::npos) e = s.size();
    p.authority = s.substr(i + 2, e - i - 2);
    i = e;
  }
  size_t e = s.find_first_of("?#", i);
  if (e == std::string::npos) e = s.size();
  p.path = s.substr(i, e - i);
  i = e;
  if (i < s.size() && s[i] == '?') {
    p.has_query = true;
    e = s.find('#', i);
    if (e == std::string::npos) e = s.size();
    p.query = s.substr(i + 1, e - i - 1);
    i = e;
  }
  if (i < s.size() && s[i] == '#') {
    p.has_frag = true;
    p.fragment = s.substr(i + 1);
  }
  return p;
}

// m must be 1 to 12, which compose checks first. The year 2000 is a leap year, 2100 is not.
int days_in_month(int y, int m) {
  static const int d[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return m == 2 && leap ? 29 : d[m - 1];
}

// Returns days since 1970-01-01. Years are counted from March so that the leap day comes last. For
// 1970-01-01, y becomes 1969, era 4, yoe 369, doy 306 and doe 135080; 584388 + 135080 - 719468 is
// 0.
int64_t days_from_civil(int y, int m, int d) {
  y -= m <= 2;
  int64_t era = (y >= 0 ? y : y - 399) / 400;
  int64_t yoe = y - era * 400;
  int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// Returns UTC milliseconds, or -1 for a field out of range or a moment before 1970. Offsets east
// of UTC are positive and subtracted, so 1970-01-01 00:00 at +01:00 comes to -3600 seconds and
// yields -1. Second 60 is accepted for leap seconds.
int64_t compose(int y, int mo, int d, int h, int mi, int s, int64_t offset_s) {
  if (y < 1970 || y > 2100 || mo < 1 || mo > 12 || d < 1 || d > days_in_month(y, mo)) return -1;
  // Fields are checked before the zone shift, so late times west of UTC stay valid.
  if (h < 0 || h > 23 || mi < 0 || mi > 59 || s < 0 || s > 60) return -1;
  int64_t t = days_from_civil(y, mo, d) * 86400 + h * 3600 + mi * 60 + s - offset_s;
  return t < 0 ? -1 : t * 1000;
}

// "+hh:mm", "+hhmm" or "+hh" after the sign; false when nothing readable.
bool read_offset(const char* p, int64_t* out) {
  int sign = *p == '-' ? -1 : 1;
  ++p;
  int n = 0;
  int v[4];
  while (digit(p[n]) && n < 4) v[n] = p[n] - '0', ++n;
  if (n == 0) return false;
  int hh, mm = 0;
  if (n >= 3) {
    // Three digits such as "+530" are refused, while "+5:30" and "+0530" both read as 5 hours 30
    // minutes.
    if (n != 4) return false;
    hh = v[0] * 10 + v[1];
    mm = v[2] * 10 + v[3];
  } else {
    hh = n == 1 ? v[0] : v[0] * 10 + v[1];
    if (p[n] == ':' && digit(p[n + 1]) && digit(p[n + 2])) mm = (p[n + 1] - '0') * 10 + (p[n + 2] - '0');
  }
  if (hh > 23 || mm > 59) return false;
  *out = sign * (hh * 3600 + mm * 60);
  return true;
}

// The zone after an RFC 822 time: numeric offsets and the North American names;
// any other name counts as UTC.
int64_t rfc822_zone(const char* p) {
  while (*p == ' ' || *p == '\t') ++p;
  int64_t off = 0;
  // An unreadable offset falls through to the names, where the sign matches nothing, so the result
  // is 0.
  if ((*p == '+' || *p == '-') && read_offset(p, &off)) return off;
  static const struct {
    const char* n;
    int h;
  } zones[] = {{"EST", -5}, {"EDT", -4}, {"CST", -6}, {"CDT", -5},
               {"MST", -7}, {"MDT", -6}, {"PST", -8}, {"PDT", -7}};
  size_t n = 0;
  while (alpha(p[n])) ++n;
  for (auto& z : zones)
    if (n == 3 && strncasecmp(p, z.n, 3) == 0) return int64_t(z.h) * 3600;
  return 0;
}

}  // namespace

// Takes the running hash as h, so several pieces can be chained by passing the previous result;
// the first call starts from kFnvBasis.
uint64_t tppod_fnv1a(const void* data, size_t len, uint64_t h) {
  const unsigned char* p = static_cast<const unsigned char*>(data);
  for (size_t i = 0; i < len; ++i) h = (h ^ p[i]) * 0x100000001b3ull;
  return h;
}

// Uses the monotonic clock, so only differences between two values mean anything; it must not be
// compared with published dates.
uint64_t tppod_now_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000 + uint64_t(ts.tv_nsec) / 1000000;
}

// Requires an http or https scheme in any letter case, "//" and a non-empty authority. Control
// characters anywhere in the text make it fail, and null gives 0.
int tppod_url_is_http(const char* t) {
  size_t sl = scheme_len(t);
  if (!sl || t[sl] != ':') return 0;
  if (!((sl == 4 && strncasecmp(t, "http", 4) == 0) || (sl == 5 && strncasecmp(t, "https", 5) == 0))) return 0;
  if (std::strncmp(t + sl + 1, "//", 2) != 0) return 0;
  const char* a = t + sl + 3;
  if (!*a || *a == '/' || *a == '?' || *a == '#') return 0;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(t); *p; ++p)
    if (*p < 0x20 || *p == 0x7f) return 0;
  return 1;
}

// Prepares an address for messages by dropping user info and replacing the query or fragment with
// a marker. The result is cut to cap - 1 bytes and terminated.
void tppod_redact_url(const char* url, char* out, size_t cap) {
  if (!out || !cap) return;
  out[0] = 0;
  if (!url) return;
  std::string o;
  const char* p = url;
  size_t sl = scheme_len(p);
  if (sl && std::strncmp(p + sl, "://", 3) == 0) {
    o.assign(p, sl + 3);
    const char* a = p + sl + 3;
    size_t n = std::strcspn(a, "/?#");
    std::string auth(a, n);
    // Searching for the last "@" removes a password that itself contains one: "u:p@x@h" becomes
    // "h".
    size_t at = auth.rfind('@');
    if (at != std::string::npos) auth.erase(0, at + 1);
    o += auth;
    p = a + n;
  }
  size_t n = std::strcspn(p, "?#");
  o.append(p, n);
  if (p[n]) o += "?<redacted>";
  size_t k = o.size() < cap - 1 ? o.size() : cap - 1;
  std::memcpy(out, o.data(), k);
  out[k] = 0;
}

// RFC 3986 §5.2.2 against the page URL.
char* tppod_resolve_url(const char* ref, const char* base) {
  if (!ref || !*ref) return nullptr;
  // A complete http(s) reference is copied unchanged, dot segments included, and needs no base.
  if (tppod_url_is_http(ref)) return xstrdup_u(ref);
  if (!base) return nullptr;
  size_t bl = scheme_len(base);
  if (!bl || std::strncmp(base + bl, "://", 3) != 0) return nullptr;
  Parts b = split(base), r = split(ref), t;
  if (r.has_scheme) {
    t = r;
    t.path = remove_dot_segments(r.path);
  } else {
    if (r.has_auth) {
      t.has_auth = true;
      t.authority = r.authority;
      t.path = remove_dot_segments(r.path);
      t.has_query = r.has_query;
      t.query = r.query;
    } else {
      // A reference such as "?p=2" keeps the base path and replaces the query; one with only a
      // fragment keeps both.
      if (r.path.empty()) {
        t.path = b.path;
        t.has_query = r.has_query || b.has_query;
        t.query = r.has_query ? r.query : b.query;
      } else {
        if (r.path[0] == '/') t.path = remove_dot_segments(r.path);
        else {
          std::string merged;
          if (b.has_auth && b.path.empty()) merged = "/" + r.path;
          else {
            size_t k = b.path.rfind('/');
            // The last segment of the base path is replaced: "/a/b" with "c" gives "/a/c".
            merged = (k == std::string::npos ? std::string() : b.path.substr(0, k + 1)) + r.path;
          }
          t.path = remove_dot_segments(merged);
        }
        t.has_query = r.has_query;
        t.query = r.query;
      }
      t.has_auth = b.has_auth;
      t.authority = b.authority;
    }
    t.scheme = b.scheme;
    t.has_scheme = true;
  }
  // The fragment comes from the reference alone; one in the base is dropped.
  t.has_frag = r.has_frag;
  t.fragment = r.fragment;
  std::string s = t.scheme + ":";
  if (t.has_auth) s += "//" + t.authority;
  s += t.path;
  if (t.has_query) s += "?" + t.query;
  if (t.has_frag) s += "#" + t.fragment;
  return xstrdup_u(s.c_str());
}

// Accepts ISO style dates and RFC 822 style dates and returns UTC milliseconds, or -1 when the
// text fits neither.
int64_t tppod_parse_date(const char* text) {
  if (!text || !*text) return -1;
  while (*text == ' ' || *text == '\t') ++text;
  const char* t = text;
  auto d = [&](int i) { return digit(t[i]); };
  if (std::strlen(t) >= 10 && d(0) && d(1) && d(2) && d(3) && t[4] == '-' && d(5) && d(6) && t[7] == '-' && d(8) &&
      d(9)) {
    int y, mo, da, h, mi, s = 0;
    if (std::sscanf(t, "%d-%d-%d", &y, &mo, &da) != 3) return -1;
    const char* p = t + 10;
    if (*p == '\t' || *p == ' ' || *p == 'T') ++p;
    int n = 0;
    // %n is not counted in sscanf's result and stays 0 if matching stops earlier. The loop after
    // it skips a fraction, so "12:30:05.250Z" is read as 12:30:05.
    if (std::sscanf(p, "%d:%d:%d%n", &h, &mi, &s, &n) == 3 && n > 0) {
      p += n;
      while (digit(*p) || *p == ':' || *p == '.') ++p;
    } else if (std::sscanf(p, "%d:%d%n", &h, &mi, &n) == 2 && n > 0) {
      s = 0;
      p += n;
      while (digit(*p) || *p == ':') ++p;
    } else {
      return -1;
    }
    while (*p == ' ' || *p == '\t') ++p;
    int64_t off = 0;
    if (*p == '+' || *p == '-') read_offset(p, &off);
    return compose(y, mo, da, h, mi, s, off);
  }
  int da, y, h, mi, s, n = 0;
  char mon[8] = {0}, word[16];
  // The first pattern skips everything up to a comma, as in "Mon, 06 May"; the second takes a
  // leading word without one, as in "Mon 06 May". The widths 7 and 15 leave room for the
  // terminators of mon and word.
  if (std::sscanf(t, "%*[^,], %d %7s %d %d:%d:%d%n", &da, mon, &y, &h, &mi, &s, &n) != 6 || n == 0) {
    n = 0;
    if (std::sscanf(t, "%15s %d %7s %d %d:%d:%d%n", word, &da, mon, &y, &h, &mi, &s, &n) != 7 || n == 0) return -1;
  }
  static const char* months[] = {"jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct", "nov", "dec"};
  int mo = 0;
  for (int i = 0; i < 12; ++i)
    if (strcasecmp(mon, months[i]) == 0) mo = i + 1;
  if (!mo) return -1;
  return compose(y, mo, da, h, mi, s, rfc822_zone(t + n));
}

// Reads "mm:ss", "hh:mm:ss" or a number with an optional unit and returns whole seconds, or -1 if
// unreadable.
extern "C" int64_t tppod_parse_duration(const char* text) {
  if (!text || !*text) return -1;
  while (*text == '\t' || *text == ' ') ++text;
  int colons = 0;
  for (const char* p = text; *p; ++p) colons += *p == ':';
  if (colons >= 3) return -1;
  if (colons > 0) {
    if (std::strlen(text) >= 64) return -1;
    long v[3];
    int tokens = 0;
    const char* p = text;
    while (*p) {
      while (*p == ':') ++p;
      if (!*p) break;
      if (!digit(*p) || tokens == 3) return -1;
      v[tokens++] = std::strtol(p, nullptr, 10);
      while (*p && *p != ':') ++p;
    }
    // Runs of colons are skipped as one, so this count is what rejects "1::2" and ":30".
    if (tokens != colons + 1) return -1;
    if (v[0] >= 1000) return -1;
    for (int i = 1; i < tokens; ++i)
      if (v[i] >= 60) return -1;
    // The first field may exceed 59: "90:00" gives 5400, and "1:02:03" gives 3723.
    return colons == 1 ? v[0] * 60 + v[1] : v[0] * 3600 + v[1] * 60 + v[2];
  }
  char* end = nullptr;
  double x = std::strtod(text, &end);
  if (end == text || std::isnan(x) || x < 0 || x >= 31536000) return -1;
  while (*end == ' ') ++end;
  double unit;
  // Only the first letter of the unit counts, so "5 min" gives 300 and "1.5h" gives 5400.
  if (!*end || *end == 's') unit = 1;
  else if (*end == 'm') unit = 60;
  else if (*end == 'h') unit = 3600;
  else return -1;
  // Adding 0.5 rounds to the nearest second: 2.5 becomes 3.
  return int64_t(x * unit + 0.5);
}

// Returns a malloc'd copy to be released with free. Null comes back for a null input as well as
// for lack of memory, so callers that must tell them apart check the input first.
char* xstrdup_u(const char* s) {
  if (!s) return nullptr;
  size_t n = std::strlen(s) + 1;
  char* c = static_cast<char*>(std::malloc(n));
  if (c) std::memcpy(c, s, n);
  return c;
}
