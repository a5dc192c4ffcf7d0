// Directory-index reader: one tokenising pass to recognise the page, one pass
// of the matching reader. Tokens point into the page; nothing is copied but
// the short texts collected per row.
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "tpfsc.h"
#include "tpfsc_internal.h"

using std::string;
using std::string_view;

namespace {

// Turns an HTML directory index into entries with name, folder flag, size and time. tpdlp_parse
// checks its arguments and calls parse_impl, which sniffs the page for marks of a known layout and
// then gives a fresh Lexer to the matching reader. The readers gather raw row text and feed a
// shared Sink, which keeps only usable, distinct names; where a reader supplies links, the Sink
// first resolves them and drops those that are not direct children. date_pass fills in times last,
// because day and month order is judged from the whole page. The result owns its strings until
// tpdlp_free.
constexpr int64_t kDefPage = 16777216, kDefEntries = 100000, kDefLink = 8192, kDefName = 1024;

// Folds ASCII letters only and ignores the locale, so the bytes of multi-byte UTF-8 characters
// pass through unchanged.
inline char lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c + 32) : c; }
inline bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline bool is_digit(char c) { return c >= '0' && c <= '9'; }
inline bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
inline int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool ieq(string_view a, string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}
bool istarts(string_view a, string_view p) { return a.size() >= p.size() && ieq(a.substr(0, p.size()), p); }

// Length of a Unicode space (U+00A0, U+2009, U+202F) at s, or 0.
size_t uspace(string_view s, size_t i) {
  if (i + 1 < s.size() && (unsigned char)s[i] == 0xC2 && (unsigned char)s[i + 1] == 0xA0) return 2;
  if (i + 2 < s.size() && (unsigned char)s[i] == 0xE2 && (unsigned char)s[i + 1] == 0x80 &&
      ((unsigned char)s[i + 2] == 0x89 || (unsigned char)s[i + 2] == 0xAF))
    return 3;
  return 0;
}

}  // namespace

// Strips ASCII whitespace and the spaces known to uspace from both ends. The result is a view into
// the caller's bytes and lives no longer than they do.
string_view tpdlp_trim(string_view s) {
  for (;;) {
    if (s.empty()) break;
    if (is_ws(s[0])) { s.remove_prefix(1); continue; }
    size_t u = uspace(s, 0);
    if (u) { s.remove_prefix(u); continue; }
    break;
  }
  for (;;) {
    if (s.empty()) break;
    if (is_ws(s.back())) { s.remove_suffix(1); continue; }
    // A space found two or three bytes back counts only when its length reaches exactly to the end
    // of the text.
    if (s.size() >= 2 && uspace(s, s.size() - 2) == 2) { s.remove_suffix(2); continue; }
    if (s.size() >= 3 && uspace(s, s.size() - 3) == 3) { s.remove_suffix(3); continue; }
    break;
  }
  return s;
}

// Returns 1 for well-formed UTF-8, including empty input, and 0 otherwise. The lead byte gives the
// number of continuation bytes, whose payload bits are gathered in cp for the range check.
extern "C" int tpdlp_utf8_valid(const char* bytes, size_t len) {
  const unsigned char* p = (const unsigned char*)bytes;
  size_t i = 0;
  while (i < len) {
    unsigned char b = p[i];
    if (b < 0x80) { ++i; continue; }
    size_t n;
    uint32_t cp;
    if (b >= 0xC2 && b <= 0xDF) { n = 1; cp = b & 0x1F; }
    else if (b >= 0xE0 && b <= 0xEF) { n = 2; cp = b & 0x0F; }
    else if (b >= 0xF0 && b <= 0xF4) { n = 3; cp = b & 0x07; }
    else return 0;
    for (size_t k = 1; k <= n; ++k) {
      if (i + k >= len || (p[i + k] & 0xC0) != 0x80) return 0;
      cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    // E0 80 80 gives 0 and is refused as overlong, ED A0 80 gives the surrogate 0xD800, and F4 90
    // 80 80 gives 0x110000, past the last code point. Two-byte forms need no test because leads C0
    // and C1 were refused above.
    if ((n == 2 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (n == 3 && (cp < 0x10000 || cp > 0x10FFFF)))
      return 0;
    i += n + 1;
  }
  return 1;
}

// ---- character references ------------------------------------------------------

static void put_utf8(string& o, uint32_t cp) {
  if (cp < 0x80) o += char(cp);
  else if (cp < 0x800) { o += char(0xC0 | (cp >> 6)); o += char(0x80 | (cp & 0x3F)); }
  else if (cp < 0x10000) {
    o += char(0xE0 | (cp >> 12)); o += char(0x80 | ((cp >> 6) & 0x3F)); o += char(0x80 | (cp & 0x3F));
  } else {
    o += char(0xF0 | (cp >> 18)); o += char(0x80 | ((cp >> 12) & 0x3F));
    o += char(0x80 | ((cp >> 6) & 0x3F)); o += char(0x80 | (cp & 0x3F));
  }
}

// One reference at s[i] == '&': its value and length, or 0 when it is none.
static size_t read_ref(string_view s, size_t i, uint32_t* val) {
  size_t j = i + 1;
  if (j < s.size() && s[j] == '#') {
    ++j;
    bool hex = false;
    if (j < s.size() && (s[j] == 'x' || s[j] == 'X')) { hex = true; ++j; }
    size_t start = j;
    uint64_t v = 0;
    // At most eight digits are read; a ninth stands where ';' is required, so the text is no
    // reference. For "&#x41;" v becomes 4 * 16 + 1 = 65 and the returned length is 6.
    while (j < s.size() && j - start < 8 && (hex ? hexval(s[j]) >= 0 : is_digit(s[j]))) {
      v = v * (hex ? 16 : 10) + (uint64_t)(hex ? hexval(s[j]) : s[j] - '0');
      ++j;
    }
    if (j == start || j >= s.size() || s[j] != ';') return 0;
    // Eight hex digits can reach 0xFFFFFFFF. The clamped value is still above 0x10FFFF, so the
    // caller treats it as bad.
    if (v > 2147483647u) v = 2147483647u;
    *val = (uint32_t)v;
    return j + 1 - i;
  }
  static const struct { const char* n; uint32_t v; } names[] = {
      {"amp", 0x26}, {"lt", 0x3C}, {"gt", 0x3E}, {"quot", 0x22}, {"apos", 0x27}, {"nbsp", 0xA0}};
  // Names match with case and need the closing ';', so "&AMP;" stays as written. The size test
  // keeps s[j + l] inside the view.
  for (auto& e : names) {
    size_t l = strlen(e.n);
    if (s.size() - j > l && s.compare(j, l, e.n) == 0 && s[j + l] == ';') {
      *val = e.v;
      return l + 2;
    }
  }
  return 0;
}

// Decodes in a single pass and does not rescan its output, so "&amp;lt;" becomes "&lt;". An '&'
// that starts no reference is kept. The input must not view o, which is cleared first, and bad is
// only ever raised, so the caller has to zero it.
bool tpdlp_decode_into(string_view s, string& o, int* bad) {
  o.clear();
  size_t i = 0;
  while (i < s.size()) {
    const void* amp = memchr(s.data() + i, '&', s.size() - i);
    size_t at = amp ? (size_t)((const char*)amp - s.data()) : s.size();
    o.append(s.data() + i, at - i);
    if (at >= s.size()) break;
    uint32_t v;
    size_t n = read_ref(s, at, &v);
    if (!n) { o += '&'; i = at + 1; continue; }
    i = at + n;
    // Two references may spell one character as a surrogate pair: 0xD83D then 0xDE00 gives 0x10000
    // + (0x3D << 10) + 0x200 = 0x1F600.
    if (v >= 0xD800 && v <= 0xDBFF) {
      uint32_t lo;
      size_t m = (i < s.size() && s[i] == '&') ? read_ref(s, i, &lo) : 0;
      if (m && lo >= 0xDC00 && lo <= 0xDFFF) {
        put_utf8(o, 0x10000 + ((v - 0xD800) << 10) + (lo - 0xDC00));
        i += m;
        continue;
      }
    }
    // After a high surrogate without its partner, i still stands at the text that follows, so a
    // reference there is decoded on its own in the next round.
    if (v == 0 || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) {
      put_utf8(o, 0xFFFD);
      if (bad) *bad = 1;
      continue;
    }
    put_utf8(o, v);
  }
  return true;
}

// The returned text is NUL-terminated, comes from malloc and belongs to the caller. Null text
// decodes to an empty string; a null return means memory ran out.
extern "C" char* tpdlp_html_decode(const char* text, size_t len, int* bad_ref) {
  if (bad_ref) *bad_ref = 0;
  string o;
  try {
    tpdlp_decode_into(string_view(text ? text : "", text ? len : 0), o, bad_ref);
  } catch (...) {
    return nullptr;
  }
  char* r = (char*)malloc(o.size() + 1);
  if (!r) return nullptr;
  memcpy(r, o.data(), o.size());
  r[o.size()] = 0;
  return r;
}

// ---- sizes -------------------------------------------------------------------------

// Length of a digit-group separator at s[i], or 0.
static size_t size_sep(string_view s, size_t i) {
  char c = s[i];
  if (c == ' ' || c == '\'' || c == ',' || c == '.') return 1;
  auto b = [&](size_t k) { return i + k < s.size() ? (unsigned char)s[i + k] : 0u; };
  if (b(0) == 0xC2 && b(1) == 0xA0) return 2;
  if (b(0) == 0xD9 && b(1) == 0xAC) return 2;
  if (b(0) == 0xE2 && b(1) == 0x80 && (b(2) == 0x89 || b(2) == 0x99 || b(2) == 0xAF)) return 3;
  return 0;
}

// Reads a plain byte count, optionally with digit groups, and returns -1 for anything else. Units
// are not taken: "1.2K" fails at the K, and a lone "-" fails at once.
extern "C" int64_t tpdlp_parse_size(const char* text, size_t len) {
  if (!text) return -1;
  string_view s = tpdlp_trim(string_view(text, len));
  if (s.empty()) return -1;
  std::vector<size_t> groups;
  string_view sep;
  uint64_t v = 0;
  size_t i = 0, run = 0;
  while (i < s.size()) {
    if (is_digit(s[i])) {
      uint64_t d = (uint64_t)(s[i] - '0');
      // Tested before multiplying so that v cannot wrap. The largest value accepted is INT64_MAX -
      // 1.
      if (v > ((uint64_t)INT64_MAX - 1 - d) / 10) return -1;
      v = v * 10 + d;
      ++run;
      ++i;
      continue;
    }
    size_t n = size_sep(s, i);
    if (!n || run == 0) return -1;
    // The first separator binds the rest, so "1,234.567" is refused. An empty sep means that none
    // has been seen yet.
    if (sep.empty()) sep = s.substr(i, n);
    else if (s.substr(i, n) != sep) return -1;
    groups.push_back(run);
    run = 0;
    i += n;
  }
  if (run == 0) return -1;
  groups.push_back(run);
  // Without separators up to 19 digits pass, leading zeros included. With them the group widths
  // decide: "1,234,567" has 1, 3, 3 and "12,34,567" has 2, 2, 3, and both pass; "1.5" has 1, 1 and
  // fails because the last group must have three digits.
  if (groups.size() == 1) return groups[0] <= 19 ? (int64_t)v : -1;
  if (groups[0] < 1 || groups[0] > 3 || groups.back() != 3) return -1;
  for (size_t k = 1; k + 1 < groups.size(); ++k)
    if (groups[k] != 2 && groups[k] != 3) return -1;
  return (int64_t)v;
}

// ---- dates -----------------------------------------------------------------------------

namespace {

// What date_shape saw in a text, before any number is given a meaning. Only the first n elements
// of num and digits are set, and ok becomes true only when the whole text was understood. The
// digit counts matter later: four digits mark a year.
struct Shape {
  bool ok = false;
  int n = 0;
  int64_t num[8];
  int digits[8];
  char date_sep = 0;
  bool has_zone = false;
  int zone_sec = 0;
  int ampm = 0;  // 1 am, 2 pm
  int month = 0;
};

const char* const kMonths[12] = {"january", "february", "march",     "april",   "may",      "june",
                                 "july",    "august",   "september", "october", "november", "december"};

// Expects a lowercase word and accepts the full name or its first three letters. Returns 1 to 12,
// or 0 for no month.
int month_of(string_view w) {
  for (int m = 0; m < 12; ++m) {
    string_view full = kMonths[m];
    if (w == full.substr(0, 3) || w == full) return m + 1;
  }
  return 0;
}

// Scans the text once, collecting numbers and noting month name, am/pm mark, zone and first
// separator. Any early return leaves ok false, which rejects the date. "2024-03-05 14:07" gives
// the numbers 2024, 3, 5, 14, 7 with digit counts 4, 2, 2, 2, 2.
Shape date_shape(string_view s) {
  Shape sh;
  size_t i = 0;
  bool prev_digit = false, prev_ws = false;
  char prev = 0;
  while (i < s.size()) {
    char c = s[i];
    if (is_digit(c)) {
      size_t st = i;
      int64_t v = 0;
      while (i < s.size() && is_digit(s[i])) {
        // Digits past the ninth are skipped rather than added, so v cannot overflow; the longer
        // run is then refused below.
        if (i - st < 9) v = v * 10 + (s[i] - '0');
        ++i;
      }
      if (i - st > 9 || sh.n >= 8) return sh;
      sh.num[sh.n] = v;
      sh.digits[sh.n] = int(i - st);
      ++sh.n;
      prev_digit = true;
      prev_ws = false;
      prev = '0';
      continue;
    }
    size_t u = uspace(s, i);
    if (is_ws(c) || u) {
      i += u ? u : 1;
      prev_digit = false;
      prev_ws = true;
      prev = ' ';
      continue;
    }
    // A sign is a zone offset only right after whitespace and once five numbers are known, that is
    // after a date and a time. Earlier dashes thus stay separators. "+0200" gives 2 * 3600 = 7200
    // seconds.
    if ((c == '+' || c == '-') && sh.n >= 5 && prev_ws && i + 2 < s.size() && is_digit(s[i + 1]) &&
        is_digit(s[i + 2])) {
      if (sh.has_zone) return sh;
      int hh = (s[i + 1] - '0') * 10 + (s[i + 2] - '0');
      size_t j = i + 3;
      int mm = 0;
      if (j < s.size() && s[j] == ':') ++j;
      if (j + 1 < s.size() && is_digit(s[j]) && is_digit(s[j + 1])) {
        mm = (s[j] - '0') * 10 + (s[j + 1] - '0');
        j += 2;
      }
      if (hh > 14 || mm > 59) return sh;
      sh.has_zone = true;
      sh.zone_sec = (hh * 3600 + mm * 60) * (c == '-' ? -1 : 1);
      i = j;
      prev_digit = false;
      prev_ws = false;
      prev = 'z';
      continue;
    }
    if (c == ',' || c == '-' || c == '.' || c == '/' || c == ':') {
      // Only the separator right after the first number is kept; date_pass uses it as evidence for
      // the order of day and month.
      if ((c == '-' || c == '.' || c == '/') && sh.n == 1 && prev_digit && !sh.date_sep) sh.date_sep = c;
      ++i;
      prev_digit = false;
      prev_ws = false;
      prev = c;
      continue;
    }
    // Letters and dots are gathered together so that "a.m." is one word, which loses its last dot
    // before the comparison. A lone t passes only straight after the third number, as in
    // 2024-03-05T14:07.
    if (is_alpha(c)) {
      string w;
      while (i < s.size() && (is_alpha(s[i]) || s[i] == '.')) w += lower(s[i++]);
      while (!w.empty() && w.back() == '.') w.pop_back();
      if (w == "am" || w == "a.m" || w == "pm" || w == "p.m") {
        if (sh.ampm) return sh;
        sh.ampm = (w[0] == 'a') ? 1 : 2;
      } else if (w == "utc" || w == "gmt" || w == "z") {
        if (sh.has_zone) return sh;
        sh.has_zone = true;
        sh.zone_sec = 0;
      } else if (w == "t" && sh.n == 3 && prev_digit) {
      } else if (int m = month_of(w)) {
        if (sh.month) return sh;
        sh.month = m;
        if (sh.n == 1 && !sh.date_sep && (prev == ' ' || prev == '-' || prev == '/')) sh.date_sep = prev;
      } else {
        return sh;
      }
      prev_digit = false;
      prev_ws = false;
      prev = 'a';
      continue;
    }
    // Each mark is six bytes long; the first three set am and the last three pm.
    static const char* const kMarks[6] = {"\xE5\x8D\x88\xE5\x89\x8D", "\xE4\xB8\x8A\xE5\x8D\x88",
                                          "\xEC\x98\xA4\xEC\xA0\x84", "\xE5\x8D\x88\xE5\xBE\x8C",
                                          "\xE4\xB8\x8B\xE5\x8D\x88", "\xEC\x98\xA4\xED\x9B\x84"};
    bool mark = false;
    for (int k = 0; k < 6; ++k) {
      if (s.size() - i >= 6 && memcmp(s.data() + i, kMarks[k], 6) == 0) {
        if (sh.ampm) return sh;
        sh.ampm = k < 3 ? 1 : 2;
        i += 6;
        mark = true;
        break;
      }
    }
    // A byte that fits none of the known forms makes the whole text unusable.
    if (!mark) return sh;
    prev_digit = false;
    prev_ws = false;
    prev = 'a';
  }
  sh.ok = true;
  return sh;
}

// Counts days from 1970-01-01, with years starting in March so that a leap day falls at the end.
// For 1970-03-01 era is 4, yoe 370, doy 0 and doe 135139, and 584388 + 135139 - 719468 = 59.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = (unsigned)(y - era * 400);
  // The -3 turns into a large unsigned value here, and the sum wraps round to m - 3 as intended.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + (int64_t)doe - 719468;
}

// Gives the numbers their meaning and returns milliseconds since 1970 in UTC, or -1. t is the
// index of the first number after the date, so what remains must be hours, minutes and perhaps
// seconds. A time without a zone is read as UTC.
int64_t read_shape(const Shape& sh, int order) {
  if (!sh.ok) return -1;
  int64_t y, mo, d;
  int t;
  if (sh.month) {
    if (sh.n < 2) return -1;
    mo = sh.month;
    // Beside a month name only year and day remain, and the four-digit number is the year, so
    // order is not needed.
    if (sh.digits[0] == 4 && sh.digits[1] <= 2) { y = sh.num[0]; d = sh.num[1]; }
    else if (sh.digits[0] <= 2 && sh.digits[1] == 4) { d = sh.num[0]; y = sh.num[1]; }
    else return -1;
    t = 2;
  } else {
    if (sh.n < 3) return -1;
    // A leading four-digit year fixes year, month, day whatever the order argument says.
    if (sh.digits[0] == 4) {
      if (sh.digits[1] > 2 || sh.digits[2] > 2) return -1;
      y = sh.num[0]; mo = sh.num[1]; d = sh.num[2];
    } else {
      if (sh.digits[0] > 2 || sh.digits[1] > 2 || sh.digits[2] != 4) return -1;
      // Under the DMY order 05/03/2024 is 5 March, under MDY it is 3 May. With any other order the
      // date is given up rather than guessed.
      if (order == TPDLP_ORDER_DMY) { d = sh.num[0]; mo = sh.num[1]; }
      else if (order == TPDLP_ORDER_MDY) { mo = sh.num[0]; d = sh.num[1]; }
      else return -1;
      y = sh.num[2];
    }
    t = 3;
  }
  int left = sh.n - t;
  int64_t hh = 0, mi = 0, ss = 0;
  // A single number after the date is refused, because an hour needs its minutes.
  if (left == 1 || left > 3) return -1;
  if (left >= 2) {
    if (sh.digits[t] > 2 || sh.digits[t + 1] != 2) return -1;
    hh = sh.num[t];
    mi = sh.num[t + 1];
    if (left == 3) {
      if (sh.digits[t + 2] != 2) return -1;
      ss = sh.num[t + 2];
    }
  }
  // An am or pm mark needs a time with an hour from 1 to 12. 12 am becomes 0, 12 pm stays 12 and 2
  // pm becomes 14.
  if (sh.ampm) {
    if (left == 0 || hh < 1 || hh > 12) return -1;
    if (sh.ampm == 1 && hh == 12) hh = 0;
    else if (sh.ampm == 2 && hh < 12) hh += 12;
  }
  static const int mdays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (y < 1970 || y > 9999 || mo < 1 || mo > 12) return -1;
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  int ml = mdays[mo - 1] + (mo == 2 && leap ? 1 : 0);
  if (d < 1 || d > ml || hh > 23 || mi > 59 || ss > 59) return -1;
  // The zone is subtracted because local time runs ahead of UTC by that much: 14:00 +0200 is 12:00
  // UTC.
  int64_t sec = days_from_civil(y, (unsigned)mo, (unsigned)d) * 86400 + hh * 3600 + mi * 60 + ss - sh.zone_sec;
  // A zone can push the first hours of 1970 below zero, where the result would collide with the -1
  // that means no date.
  if (sec < 0) return -1;
  return sec * 1000;
}

}  // namespace

extern "C" int64_t tpdlp_parse_date(const char* text, size_t len, int order) {
  if (!text) return -1;
  return read_shape(date_shape(string_view(text, len)), order);
}

// ---- URLs ------------------------------------------------------------------------------------

namespace {

// Views into the string given to split_url, which must outlive them. The flags tell an absent part
// from an empty one: "x?" has a query, although it is empty.
struct UrlParts {
  string_view scheme, authority, path, query, fragment;
  bool has_scheme = false, has_auth = false, has_query = false, has_frag = false;
};

// Splits without decoding or checking; any input gives some set of parts.
UrlParts split_url(string_view u) {
  UrlParts p;
  size_t i = 0;
  if (!u.empty() && is_alpha(u[0])) {
    size_t j = 1;
    while (j < u.size() && (is_alpha(u[j]) || is_digit(u[j]) || u[j] == '+' || u[j] == '-' || u[j] == '.')) ++j;
    // Without a ':' after the leading run there is no scheme, so i stays 0 and the run is read
    // again as path.
    if (j < u.size() && u[j] == ':') {
      p.scheme = u.substr(0, j);
      p.has_scheme = true;
      i = j + 1;
    }
  }
  if (u.size() - i >= 2 && u[i] == '/' && u[i + 1] == '/') {
    size_t st = i + 2, e = st;
    while (e < u.size() && u[e] != '/' && u[e] != '?' && u[e] != '#') ++e;
    p.authority = u.substr(st, e - st);
    p.has_auth = true;
    i = e;
  }
  size_t e = i;
  while (e < u.size() && u[e] != '?' && u[e] != '#') ++e;
  p.path = u.substr(i, e - i);
  i = e;
  if (i < u.size() && u[i] == '?') {
    e = i + 1;
    while (e < u.size() && u[e] != '#') ++e;
    p.query = u.substr(i + 1, e - i - 1);
    p.has_query = true;
    i = e;
  }
  if (i < u.size() && u[i] == '#') {
    p.fragment = u.substr(i + 1);
    p.has_frag = true;
  }
  return p;
}

// Removes "." and ".." segments from a path. For "/a/b/../c" out grows to "/a/b", the ".." cuts it
// back to "/a", and "/c" is added, giving "/a/c". A ".." above the root finds nothing to cut and
// is dropped.
string remove_dots(string_view in) {
  string out;
  while (!in.empty()) {
    if (in.substr(0, 3) == "../") in.remove_prefix(3);
    else if (in.substr(0, 2) == "./") in.remove_prefix(2);
    else if (in.substr(0, 3) == "/./") in.remove_prefix(2);
    else if (in == "/.") in = "/";
    else if (in.substr(0, 4) == "/../" || in == "/..") {
      // One slash is left in the input so that the next segment still starts with '/'.
      if (in.size() == 3) in = "/"; else in.remove_prefix(3);
      size_t k = out.rfind('/');
      out.resize(k == string::npos ? 0 : k);
    } else if (in == "." || in == "..") in = "";
    else {
      size_t k = in.find('/', in[0] == '/' ? 1 : 0);
      if (k == string_view::npos) k = in.size();
      out.append(in.substr(0, k));
      in.remove_prefix(k);
    }
  }
  return out;
}

}  // namespace

bool tpdlp_resolve_str(string_view base, string_view ref, string& out) {
  UrlParts b = split_url(base), r = split_url(ref);
  if (!b.has_scheme) return false;
  string_view scheme, auth, query;
  bool has_auth, has_query;
  string path;
  if (r.has_scheme) {
    scheme = r.scheme; auth = r.authority; has_auth = r.has_auth;
    path = remove_dots(r.path); query = r.query; has_query = r.has_query;
  } else {
    scheme = b.scheme;
    if (r.has_auth) {
      auth = r.authority; has_auth = true; path = remove_dots(r.path); query = r.query; has_query = r.has_query;
    } else {
      auth = b.authority; has_auth = b.has_auth;
      if (r.path.empty()) {
        path = string(b.path);
        // A link with an empty path stays on the base document, so the base query is kept unless
        // the link brings its own.
        if (r.has_query) { query = r.query; has_query = true; } else { query = b.query; has_query = b.has_query; }
      } else {
        if (r.path[0] == '/') path = remove_dots(r.path);
        else {
          string merged;
          if (b.has_auth && b.path.empty()) merged = "/";
          else {
            // The last segment of the base path is replaced by the link: "/x/y" with "z" merges to
            // "/x/z".
            size_t k = b.path.rfind('/');
            if (k != string_view::npos) merged = string(b.path.substr(0, k + 1));
          }
          merged.append(r.path);
          path = remove_dots(merged);
        }
        query = r.query; has_query = r.has_query;
      }
    }
  }
  out.clear();
  out.append(scheme).append(":");
  if (has_auth) out.append("//").append(auth);
  out.append(path);
  if (has_query) out.append("?").append(query);
  // A fragment comes from the link alone; one on the base is dropped.
  if (r.has_frag) out.append("#").append(r.fragment);
  return true;
}

// C entry to tpdlp_resolve_str. Returns -1 for null arguments, a base without scheme, no memory,
// or a result that does not fit in cap with its NUL; on failure out is not touched.
extern "C" int tpdlp_resolve(const char* base, const char* ref, char* out, size_t cap) {
  if (!base || !ref || !out || cap == 0) return -1;
  string r;
  try {
    if (!tpdlp_resolve_str(base, ref, r)) return -1;
  } catch (...) {
    return -1;
  }
  if (r.size() + 1 > cap) return -1;
  memcpy(out, r.data(), r.size() + 1);
  return 0;
}

// Decodes %XX pairs; a '%' without two hex digits after it is kept as written. The output must not
// be the storage of s.
static void pct_decode(string_view s, string& o) {
  o.clear();
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hexval(s[i + 1]) >= 0 &&
        hexval(s[i + 2]) >= 0) {
      o += char(hexval(s[i + 1]) * 16 + hexval(s[i + 2]));
      i += 2;
    } else {
      o += s[i];
    }
  }
}

bool tpfsc_name_ok_sv(string_view n);

// 1 child (name set), 0 not a child, -1 unusable name.
int tpdlp_child_str(string_view page, string_view link, string& name, bool* folder) {
  // Both URLs must be absolute, since scheme and authority are compared without regard to case
  // before any path is looked at.
  UrlParts p = split_url(page), l = split_url(link);
  if (!p.has_scheme || !p.has_auth || !l.has_scheme || !l.has_auth) return 0;
  if (l.has_query || l.has_frag) return 0;
  if (!ieq(p.scheme, l.scheme) || !ieq(p.authority, l.authority)) return 0;
  string_view pf = p.path;
  size_t k = pf.rfind('/');
  // The page's directory is its path up to the last slash, so "/x/" and "/x/index.html" both give
  // "/x/".
  pf = (k == string_view::npos) ? string_view("/") : pf.substr(0, k + 1);
  string_view lp = l.path;
  *folder = false;
  // One trailing slash marks a folder and is taken off. For "/x/sub/" last is then "sub" and dir
  // "/x/", which equals the directory of the page "/x/".
  if (!lp.empty() && lp.back() == '/') { lp.remove_suffix(1); *folder = true; }
  size_t ls = lp.rfind('/');
  if (ls == string_view::npos) return 0;
  string_view last = lp.substr(ls + 1), dir = lp.substr(0, ls + 1);
  if (last.empty()) return 0;
  // Compare the directories segment by segment, decoded.
  string a, b;
  size_t i = 0, j = 0;
  for (;;) {
    size_t ie = dir.find('/', i), je = pf.find('/', j);
    if (ie == string_view::npos || je == string_view::npos) {
      if (ie != je) return 0;
      break;
    }
    // Splitting comes before decoding, so an encoded slash (%2F) cannot pass for a separator,
    // while "%78" and "x" still compare as equal.
    pct_decode(dir.substr(i, ie - i), a);
    pct_decode(pf.substr(j, je - j), b);
    if (a != b) return 0;
    i = ie + 1;
    j = je + 1;
  }
  if (i != dir.size() || j != pf.size()) return 0;
  pct_decode(last, name);
  return tpfsc_name_ok_sv(name) ? 1 : -1;
}

// Returns what tpdlp_child_str returns, and also -1 when memory runs out. On 1 *name_out comes
// from malloc and is the caller's to free; otherwise it is null. Both output pointers may be null.
extern "C" int tpdlp_child_name(const char* page_url, const char* link_url, char** name_out, int* is_folder) {
  if (name_out) *name_out = nullptr;
  if (!page_url || !link_url) return 0;
  string name;
  bool folder = false;
  int r;
  try {
    r = tpdlp_child_str(page_url, link_url, name, &folder);
  } catch (...) {
    return -1;
  }
  if (r != 1) return r;
  if (is_folder) *is_folder = folder ? 1 : 0;
  if (name_out) {
    *name_out = (char*)malloc(name.size() + 1);
    if (!*name_out) return -1;
    memcpy(*name_out, name.c_str(), name.size() + 1);
  }
  return 1;
}

// ---- tokenizer ------------------------------------------------------------------------------

namespace {

// T_ENDTAG is a closing tag, while T_END means that the page is used up.
enum { T_END = 0, T_TEXT = 1, T_START = 2, T_ENDTAG = 3 };

struct Tok {
  int kind;
  string_view text;  // text, or the tag name
  string_view attrs;
};

// Walks the page from p up to e. Copies are independent, which lets each reader start over from
// the first byte.
struct Lexer {
  const char* p;
  const char* e;

  // memchr compares case exactly, so the needle must begin with a character that has no case, as
  // '<' does.
  const char* find_ci(const char* from, string_view needle) {
    while (from < e) {
      const char* lt = (const char*)memchr(from, needle[0], size_t(e - from));
      if (!lt) return nullptr;
      if (size_t(e - lt) >= needle.size() && ieq(string_view(lt, needle.size()), needle)) return lt;
      from = lt + 1;
    }
    return nullptr;
  }

  // Returns the next text run or tag, passing over comments, declarations and the contents of
  // script and style. Each round moves p forward, so the walk ends on any input. Text is returned
  // raw, with its character references.
  Tok next() {
    for (;;) {
      if (p >= e) return {T_END, {}, {}};
      if (*p != '<') {
        const char* lt = (const char*)memchr(p, '<', size_t(e - p));
        if (!lt) lt = e;
        Tok t{T_TEXT, string_view(p, size_t(lt - p)), {}};
        p = lt;
        return t;
      }
      size_t left = size_t(e - p);
      if (left >= 4 && memcmp(p, "<!--", 4) == 0) {
        const char* q = p + 4;
        const char* c = nullptr;
        while (q < e) {
          const char* h = (const char*)memchr(q, '-', size_t(e - q));
          if (!h) break;
          if (e - h >= 3 && h[1] == '-' && h[2] == '>') { c = h; break; }
          q = h + 1;
        }
        // A comment that is never closed swallows the rest of the page.
        if (!c) { p = e; return {T_END, {}, {}}; }
        p = c + 3;
        continue;
      }
      if (left >= 2 && (p[1] == '!' || p[1] == '?')) {
        const char* g = (const char*)memchr(p, '>', left);
        p = g ? g + 1 : e;
        continue;
      }
      bool end = left >= 2 && p[1] == '/';
      const char* n = p + (end ? 2 : 1);
      // A '<' that opens no tag comes back as one character of text. A single cell text can
      // therefore arrive in several tokens, and callers have to append.
      if (n >= e || !is_alpha(*n)) {
        Tok t{T_TEXT, string_view(p, 1), {}};
        ++p;
        return t;
      }
      const char* ne = n;
      while (ne < e && (is_alpha(*ne) || is_digit(*ne) || *ne == ':' || *ne == '-')) ++ne;
      const char* a = ne;
      char q = 0;
      while (a < e) {
        char c = *a;
        // A '>' inside a quoted value does not end the tag. A quote that is never closed runs to
        // the end of the page.
        if (q) { if (c == q) q = 0; }
        else if (c == '"' || c == '\'') q = c;
        else if (c == '>') break;
        ++a;
      }
      Tok t{end ? T_ENDTAG : T_START, string_view(n, size_t(ne - n)), string_view(ne, size_t(a - ne))};
      p = a < e ? a + 1 : e;
      // Script and style bodies are skipped here, so that markup inside their strings is not
      // mistaken for rows or links.
      if (!end && (ieq(t.text, "script") || ieq(t.text, "style"))) {
        const char* c = find_ci(p, ieq(t.text, "script") ? string_view("</script") : string_view("</style"));
        if (!c) p = e;
        else {
          const char* g = (const char*)memchr(c, '>', size_t(e - c));
          p = g ? g + 1 : e;
        }
      }
      return t;
    }
  }
};

// Finds an attribute by name, ignoring case; the first of several wins. The value is a raw view
// with its character references still in it, and it is empty for an attribute without '='.
bool get_attr(string_view attrs, string_view want, string_view* val) {
  size_t i = 0;
  while (i < attrs.size()) {
    while (i < attrs.size() && (is_ws(attrs[i]) || attrs[i] == '/')) ++i;
    size_t ns = i;
    while (i < attrs.size() && !is_ws(attrs[i]) && attrs[i] != '/' && attrs[i] != '=' && attrs[i] != '>') ++i;
    string_view name = attrs.substr(ns, i - ns);
    // A stray '=' or '>' gives an empty name; stepping over it keeps the loop moving.
    if (name.empty()) { ++i; continue; }
    size_t j = i;
    while (j < attrs.size() && is_ws(attrs[j])) ++j;
    string_view v;
    bool has_val = false;
    if (j < attrs.size() && attrs[j] == '=') {
      ++j;
      while (j < attrs.size() && is_ws(attrs[j])) ++j;
      has_val = true;
      if (j < attrs.size() && (attrs[j] == '"' || attrs[j] == '\'')) {
        char q = attrs[j++];
        size_t vs = j;
        while (j < attrs.size() && attrs[j] != q) ++j;
        v = attrs.substr(vs, j - vs);
        if (j < attrs.size()) ++j;
      } else {
        size_t vs = j;
        while (j < attrs.size() && !is_ws(attrs[j])) ++j;
        v = attrs.substr(vs, j - vs);
      }
      i = j;
    }
    if (ieq(name, want)) {
      *val = has_val ? v : string_view();
      return true;
    }
  }
  return false;
}

// Compares whole words of the class list, so "filename" does not count as "file".
bool has_class(string_view attrs, string_view want) {
  string_view v;
  if (!get_attr(attrs, "class", &v)) return false;
  size_t i = 0;
  while (i < v.size()) {
    while (i < v.size() && is_ws(v[i])) ++i;
    size_t s = i;
    while (i < v.size() && !is_ws(v[i])) ++i;
    if (i > s && ieq(v.substr(s, i - s), want)) return true;
  }
  return false;
}

// Silently drops what goes past cap bytes, so a hostile or broken page cannot grow a buffer
// without bound.
void cap_append(string& s, string_view t, size_t cap) {
  if (s.size() >= cap) return;
  s.append(t.substr(0, cap - s.size()));
}

// Recognises the column-sorting links in Apache headers, such as "?C=N;O=D". The letter at index 3
// names the column, and callers must check the length before reading it.
bool is_sort_link(string_view href) { return href.size() >= 3 && href[0] == '?' && href[1] == 'C' && href[2] == '='; }

// Collects entries for all readers and enforces the limits. A bad row only raises rejected or
// skipped and the parse goes on; err is set when the parse must stop.
struct Sink {
  const char* url;
  string page_url;
  int64_t max_entries, max_link, max_name;
  tpdlp_result* r;
  // Duplicate table: entry index + 1 (0 empty) with the name's hash beside it.
  std::vector<uint32_t> dup;
  // Keeping the hashes lets dup_grow move slots without reading the names again, and spares most
  // string comparisons in dup_find.
  std::vector<uint64_t> dup_hash;
  int err = 0;
  string tmp, tmp2;

  static uint64_t fnv(string_view s) {
    uint64_t h = 0xcbf29ce484222325ull;
    for (unsigned char c : s) { h ^= c; h *= 0x100000001b3ull; }
    return h;
  }
  // The slot holding name, or the free slot where it goes.
  size_t dup_find(string_view name, uint64_t h, bool* found) {
    // The mask works because the table size is a power of two: it starts at 256 and only doubles.
    // The probe ends because the table is kept at most about half full.
    size_t m = dup.size() - 1, k = h & m;
    *found = false;
    for (; dup[k]; k = (k + 1) & m) {
      if (dup_hash[k] == h && string_view(r->entries[dup[k] - 1].name) == name) {
        *found = true;
        break;
      }
    }
    return k;
  }
  void dup_grow() {
    std::vector<uint32_t> n(dup.size() * 2, 0);
    std::vector<uint64_t> nh(n.size(), 0);
    size_t m = n.size() - 1;
    for (size_t i = 0; i < dup.size(); ++i)
      if (dup[i]) {
        size_t k = dup_hash[i] & m;
        while (n[k]) k = (k + 1) & m;
        n[k] = dup[i];
        nh[k] = dup_hash[i];
      }
    dup.swap(n);
    dup_hash.swap(nh);
  }

  // Adds one entry; false ends the parse (err set).
  bool add_entry(const string* name, bool folder, int64_t size, const string* date) {
    // A null name is how a reader reports a row it could not use; it is counted here and the parse
    // continues.
    if (!name || (int64_t)name->size() > max_name || !tpfsc_name_ok_sv(*name)) { ++r->rejected; return true; }
    if (dup.empty()) {
      dup.assign(256, 0);
      dup_hash.assign(256, 0);
    }
    const uint64_t h = fnv(*name);
    bool found;
    dup_find(*name, h, &found);
    if (found) { ++r->rejected; return true; }
    // Tested after the duplicate check, so a page with exactly max_entries names passes, and only
    // one more distinct name ends the parse with -3.
    if (r->count >= max_entries) { err = -3; return false; }
    if (r->count == r->cap) {
      int64_t nc = r->cap ? r->cap * 2 : 32;
      // The old array stays in r->entries when realloc fails, so that tpdlp_free can still release
      // it.
      void* ne = realloc(r->entries, size_t(nc) * sizeof(tpdlp_entry));
      if (!ne) { err = -4; return false; }
      r->entries = (tpdlp_entry*)ne;
      r->cap = nc;
    }
    tpdlp_entry& e = r->entries[r->count];
    e.name = (char*)malloc(name->size() + 1);
    e.date_text = nullptr;
    // The entry is not yet counted and tpdlp_free would not see it, so a failure from here on has
    // to free its strings on the spot.
    if (!e.name) { err = -4; return false; }
    memcpy(e.name, name->c_str(), name->size() + 1);
    if (date && !date->empty()) {
      e.date_text = (char*)malloc(date->size() + 1);
      if (!e.date_text) { free(e.name); err = -4; return false; }
      memcpy(e.date_text, date->c_str(), date->size() + 1);
    }
    e.is_folder = folder ? 1 : 0;
    e.size = folder ? -1 : size;
    // date_pass overwrites this once the order of day and month is known.
    e.mtime_ms = -1;
    ++r->count;
    // Grown before the new name goes in: the 128th entry gives 2 * 128 + 2 = 258 > 256, and the
    // table doubles to 512.
    if ((uint64_t)(2 * r->count + 2) > dup.size()) dup_grow();
    // Searched again because growing may have moved the free slot.
    size_t k = dup_find(*name, h, &found);
    dup[k] = uint32_t(r->count);
    dup_hash[k] = h;
    return true;
  }

  // Turns a link into an entry. Links that lead elsewhere, such as the parent folder or a sorting
  // link, count as skipped; unusable ones count as rejected.
  bool add_href(string_view href, bool overlong, const string_view* size_text, const string_view* date_text) {
    if (overlong || (int64_t)href.size() > max_link) { ++r->rejected; return true; }
    int bad = 0;
    string link;
    // The order of decoding matters: character references go first, then the URL is resolved, and
    // percent escapes are decoded last. "&#37;41" thus becomes "%41" and finally "A".
    tpdlp_decode_into(href, link, &bad);
    if (bad) { ++r->rejected; return true; }
    string resolved;
    if (!tpdlp_resolve_str(page_url, link, resolved)) { ++r->skipped; return true; }
    string name;
    bool folder = false;
    int c = tpdlp_child_str(page_url, resolved, name, &folder);
    if (c == 0) { ++r->skipped; return true; }
    if (c < 0) { ++r->rejected; return true; }
    int64_t size = -1;
    if (size_text) {
      // A size that cannot be read becomes -1 and does not cost the entry.
      tpdlp_decode_into(*size_text, tmp, nullptr);
      size = tpdlp_parse_size(tmp.data(), tmp.size());
    }
    string date;
    if (date_text) tpdlp_decode_into(*date_text, date, nullptr);
    return add_entry(&name, folder, size, &date);
  }
};

// ---- readers -----------------------------------------------------------------------------

int read_aspnet(Lexer lx, Sink& s) {
  bool in_row = false, folder = false, in_a = false, over = false;
  int cell = 0;  // 1 name, 2 length, 3 modified
  string name, size, date;
  // The raw text is measured before decoding, and references such as "&#233;" are longer than what
  // they stand for, hence the wide margin.
  size_t name_cap = size_t(10 * s.max_name + 16);
  // Ends the open row and does nothing when none is open, so it can run at a closing tag, at the
  // next row and at the end of the page without adding a row twice.
  auto finish = [&]() -> bool {
    if (!in_row) return true;
    in_row = false;
    int bad = 0;
    string dn;
    tpdlp_decode_into(name, dn, &bad);
    if (folder && !dn.empty() && dn.back() == '/') dn.pop_back();
    bool usable = !over && !bad;
    int64_t sz = -1;
    if (!folder) {
      string ds;
      tpdlp_decode_into(size, ds, nullptr);
      sz = tpdlp_parse_size(ds.data(), ds.size());
    }
    string dd;
    tpdlp_decode_into(date, dd, nullptr);
    return s.add_entry(usable ? &dn : nullptr, folder, sz, &dd);
  };
  for (;;) {
    Tok t = lx.next();
    if (t.kind == T_END) break;
    if (t.kind == T_START && ieq(t.text, "tr")) {
      if (!finish()) return s.err;
      if (has_class(t.attrs, "file") || has_class(t.attrs, "directory")) {
        in_row = true;
        // A row that carries both classes counts as a file.
        folder = has_class(t.attrs, "directory") && !has_class(t.attrs, "file");
        name.clear(); size.clear(); date.clear();
        over = false; cell = 0; in_a = false;
      }
    } else if (t.kind == T_ENDTAG && (ieq(t.text, "tr") || ieq(t.text, "table") || ieq(t.text, "tbody"))) {
      if (!finish()) return s.err;
    } else if (!in_row) {
      continue;
    } else if (t.kind == T_START && ieq(t.text, "td")) {
      cell = has_class(t.attrs, "name") ? 1 : has_class(t.attrs, "length") ? 2 : has_class(t.attrs, "modified") ? 3 : 0;
    } else if (t.kind == T_ENDTAG && ieq(t.text, "td")) {
      cell = 0;
    } else if (t.kind == T_START && ieq(t.text, "a")) {
      in_a = true;
    } else if (t.kind == T_ENDTAG && ieq(t.text, "a")) {
      in_a = false;
    } else if (t.kind == T_TEXT) {
      if (cell == 1 && in_a) {
        // An overlong name rejects the row, because a cut name would point to a different file;
        // sizes and dates are merely cut.
        if (name.size() + t.text.size() > name_cap) over = true;
        else name.append(t.text);
      } else if (cell == 2) cap_append(size, t.text, 4096);
      else if (cell == 3) cap_append(date, t.text, 4096);
    }
  }
  if (!finish()) return s.err;
  return 0;
}

// 1 found, 0 not found, <0 error.
int read_apache_table(Lexer lx, Sink& s) {
  // Column numbers, counted from 0, outlive their row: a header row sets them and the rows below
  // use them.
  int name_col = -1, size_col = -1, date_col = -1;
  bool found = false, in_row = false, header = false, in_cell = false, over = false, has_link = false;
  int cells = 0, link_cell = -1;
  string cell_text[16];
  string_view link;
  std::vector<std::pair<int, char>> sorts;
  auto finish = [&]() -> bool {
    if (!in_row) return true;
    in_row = false;
    in_cell = false;
    // A row with any th cell is a header and adds no entry. Sorting links are trusted first:
    // "?C=N;O=D" in the second cell makes name_col 1. Only without a name column are the heading
    // texts compared.
    if (header) {
      for (auto& [c, ch] : sorts) {
        if (ch == 'N') name_col = c;
        else if (ch == 'M') date_col = c;
        else if (ch == 'S') size_col = c;
      }
      if (name_col < 0) {
        for (int i = 0; i < cells && i < 16; ++i) {
          string_view tx = tpdlp_trim(cell_text[i]);
          if (ieq(tx, "Name")) name_col = i;
          else if (ieq(tx, "Size")) size_col = i;
          else if (ieq(tx, "Last modified")) date_col = i;
        }
      }
      if (name_col >= 0) found = true;
      return true;
    }
    if (!has_link) return true;
    found = true;
    if (over) { ++s.r->rejected; return true; }
    string_view sz, dt;
    const string_view *psz = nullptr, *pdt = nullptr;
    // With no header seen, the date is expected in the cell after the link and the size in the one
    // after that. With a header, a link outside the name column gets neither.
    if (name_col < 0) {
      if (link_cell + 1 < cells && link_cell + 1 < 16) { dt = cell_text[link_cell + 1]; pdt = &dt; }
      if (link_cell + 2 < cells && link_cell + 2 < 16) { sz = cell_text[link_cell + 2]; psz = &sz; }
    } else if (link_cell == name_col) {
      if (size_col >= 0 && size_col < cells && size_col < 16) { sz = cell_text[size_col]; psz = &sz; }
      if (date_col >= 0 && date_col < cells && date_col < 16) { dt = cell_text[date_col]; pdt = &dt; }
    }
    return s.add_href(link, false, psz, pdt);
  };
  for (;;) {
    Tok t = lx.next();
    if (t.kind == T_END) break;
    if (t.kind == T_START && ieq(t.text, "tr")) {
      if (!finish()) return s.err;
      in_row = true; header = false; in_cell = false; over = false; has_link = false;
      cells = 0; link_cell = -1; sorts.clear();
      for (auto& c : cell_text) c.clear();
    } else if (t.kind == T_ENDTAG && (ieq(t.text, "tr") || ieq(t.text, "table"))) {
      if (!finish()) return s.err;
    } else if (!in_row) {
      continue;
    } else if (t.kind == T_START && (ieq(t.text, "td") || ieq(t.text, "th"))) {
      if (ieq(t.text, "th")) header = true;
      in_cell = true;
      ++cells;
    } else if (t.kind == T_ENDTAG && (ieq(t.text, "td") || ieq(t.text, "th"))) {
      in_cell = false;
    } else if (t.kind == T_START && ieq(t.text, "a") && in_cell) {
      string_view href;
      if (!get_attr(t.attrs, "href", &href)) continue;
      // cells was already raised for the open cell, so its index is cells - 1.
      if (href.size() >= 4 && is_sort_link(href)) sorts.push_back({cells - 1, href[3]});
      // Only the first link with an href in a row names the entry.
      if (!has_link) {
        has_link = true;
        link_cell = cells - 1;
        link = href;
        if ((int64_t)href.size() > s.max_link) over = true;
      }
    } else if (t.kind == T_TEXT && in_cell && cells <= 16) {
      cap_append(cell_text[cells - 1], t.text, 4096);
    }
  }
  if (!finish()) return s.err;
  return found ? 1 : 0;
}

// Reads pages where each entry is a link followed by plain text up to the line end. cols lists the
// columns after the name, M for date and S for size. It comes from preset or, when that is null,
// from the order of the sorting links in the header.
int read_pre(Lexer lx, Sink& s, const char* preset, bool* saw_pre) {
  string cols = preset ? preset : "";
  bool in_pre = false, pending = false, in_link = false, collecting = false, over = false;
  string_view link;
  string text;
  // Closes the entry opened by the last link. It runs when the next link arrives, at the closing
  // pre tag and at the end of the page.
  auto finish = [&]() -> bool {
    if (!pending) return true;
    pending = false;
    collecting = false;
    in_link = false;
    if (over) { ++s.r->rejected; return true; }
    string_view rest = text, msv, ssv;
    bool has_m = false, has_s = false;
    auto skip_ws = [&]() {
      for (;;) {
        if (rest.empty()) return;
        if (is_ws(rest[0])) { rest.remove_prefix(1); continue; }
        size_t u = uspace(rest, 0);
        if (u) { rest.remove_prefix(u); continue; }
        return;
      }
    };
    auto word = [&]() -> string_view {
      size_t i = 0;
      while (i < rest.size() && !is_ws(rest[i]) && !uspace(rest, i)) ++i;
      string_view w = rest.substr(0, i);
      rest.remove_prefix(i);
      return w;
    };
    // With cols "MS" the text "05-Mar-2024 14:07  1234" gives the date "05-Mar-2024 14:07", two
    // words in one view, and the size "1234". A D column ends the loop, as free text follows.
    for (char c : cols) {
      skip_ws();
      if (c == 'M') {
        const char* st = rest.data();
        word();
        skip_ws();
        word();
        msv = string_view(st, size_t(rest.data() - st));
        has_m = true;
      } else if (c == 'S') {
        ssv = word();
        has_s = true;
      } else {
        break;
      }
    }
    return s.add_href(link, false, has_s ? &ssv : nullptr, has_m ? &msv : nullptr);
  };
  for (;;) {
    Tok t = lx.next();
    if (t.kind == T_END) break;
    if (t.kind == T_START && ieq(t.text, "pre")) {
      in_pre = true;
      *saw_pre = true;
      continue;
    }
    if (t.kind == T_ENDTAG && ieq(t.text, "pre")) {
      if (!finish()) return s.err;
      in_pre = false;
      continue;
    }
    if (!in_pre) continue;
    if (t.kind == T_START && ieq(t.text, "a")) {
      string_view href;
      if (!get_attr(t.attrs, "href", &href)) continue;
      // Sorting links only describe the columns and open no entry.
      if (!preset && href.size() >= 4 && is_sort_link(href)) {
        char c = href[3];
        if ((c == 'D' || c == 'M' || c == 'S') && cols.size() < 7) cols += c;
        continue;
      }
      if (!finish()) return s.err;
      pending = true;
      in_link = true;
      collecting = false;
      text.clear();
      link = href;
      over = (int64_t)href.size() > s.max_link;
    } else if (t.kind == T_ENDTAG && ieq(t.text, "a")) {
      if (pending && in_link) { in_link = false; collecting = true; }
    } else if (t.kind == T_START && ieq(t.text, "br")) {
      collecting = false;
    } else if (t.kind == T_TEXT && collecting) {
      // What follows the first line feed belongs to the next line and is not collected.
      const void* lf = memchr(t.text.data(), '\n', t.text.size());
      size_t n = lf ? size_t((const char*)lf - t.text.data()) : t.text.size();
      cap_append(text, t.text.substr(0, n), 4096);
      if (lf) collecting = false;
    }
  }
  if (!finish()) return s.err;
  return 0;
}

// Takes the first link with an href in each list item. Such lists show neither size nor date, so
// both stay unknown.
int read_apache_list(Lexer lx, Sink& s) {
  bool in_li = false, taken = false;
  for (;;) {
    Tok t = lx.next();
    if (t.kind == T_END) break;
    if (t.kind == T_START && ieq(t.text, "li")) { in_li = true; taken = false; }
    else if (t.kind == T_ENDTAG && (ieq(t.text, "li") || ieq(t.text, "ul"))) in_li = false;
    else if (t.kind == T_START && ieq(t.text, "a") && in_li && !taken) {
      string_view href;
      if (!get_attr(t.attrs, "href", &href)) continue;
      taken = true;
      if (!s.add_href(href, false, nullptr, nullptr)) return s.err;
    }
  }
  return 0;
}

// Judges the order from all dates first, then converts each one. On a page with 13/04/2024 the 13
// can only be a day, so 05/04/2024 beside it is read as 5 April.
void date_pass(tpdlp_result* r, int hint) {
  bool seen = false, open = false, dmy = false, mdy = false;
  for (int64_t i = 0; i < r->count; ++i) {
    const char* d = r->entries[i].date_text;
    if (!d) continue;
    Shape sh = date_shape(d);
    if (!sh.ok) continue;
    seen = true;
    if (!sh.month && sh.n >= 3 && sh.digits[0] <= 2 && sh.digits[1] <= 2 && sh.digits[2] == 4) {
      open = true;
      // A dash or dot after the first number also counts as a sign of day first. A second number
      // above 12 can only be a day and speaks for month first.
      if (sh.num[0] > 12 || sh.date_sep == '-' || sh.date_sep == '.') dmy = true;
      if (sh.num[1] > 12) mdy = true;
    }
  }
  int order;
  // open means that some date has two short numbers before its year. Signs for both orders make
  // the page ambiguous, and the caller's hint is used only when there is no sign at all.
  if (!open) order = seen ? TPDLP_ORDER_YMD : TPDLP_ORDER_NONE;
  else if (dmy && !mdy) order = TPDLP_ORDER_DMY;
  else if (mdy && !dmy) order = TPDLP_ORDER_MDY;
  else if (dmy && mdy) order = TPDLP_ORDER_AMBIGUOUS;
  else if (hint == 2 || hint == 3) { order = hint; r->date_hinted = 1; }
  else order = TPDLP_ORDER_AMBIGUOUS;
  r->date_order = order;
  for (int64_t i = 0; i < r->count; ++i) {
    const char* d = r->entries[i].date_text;
    // Under an ambiguous order read_shape gives -1 for the open dates, while dates with a month
    // name or a leading year are still read.
    r->entries[i].mtime_ms = d ? tpdlp_parse_date(d, strlen(d), order) : -1;
  }
}

bool url_ok(const char* u) {
  string_view s(u);
  size_t k;
  if (istarts(s, "http://")) k = 7;
  else if (istarts(s, "https://")) k = 8;
  else return false;
  string_view rest = s.substr(k);
  size_t e = rest.find_first_of("/?#");
  string_view auth = rest.substr(0, e);
  size_t at = auth.rfind('@');
  if (at != string_view::npos) auth = auth.substr(at + 1);
  return !auth.empty() && auth[0] != ':';
}

}  // namespace

// Frees the strings of the first count entries, the array and the title. Zeroing the struct
// afterwards makes a second call harmless.
extern "C" void tpdlp_free(tpdlp_result* r) {
  if (!r) return;
  for (int64_t i = 0; i < r->count; ++i) {
    free(r->entries[i].name);
    free(r->entries[i].date_text);
  }
  free(r->entries);
  free(r->title_path);
  memset(r, 0, sizeof *r);
}

extern "C" const char* tpdlp_dialect_name(int d) {
  switch (d) {
    case 1: return "aspnet";
    case 2: return "nginx";
    case 3: return "apache";
    default: return "unknown";
  }
}

// Returns 0 on success, -1 for an unknown page, -2 for one that is too large, and -3 or -4 from
// the Sink for too many entries or no memory. On failure the result may be partly filled;
// tpdlp_parse cleans it up. Limits that are zero or negative mean the defaults.
static int parse_impl(const char* page, size_t len, const char* page_url, const tpdlp_limits* lim, tpdlp_result* r) {
  int64_t max_page = lim && lim->max_page_bytes > 0 ? lim->max_page_bytes : kDefPage;
  if ((uint64_t)len > (uint64_t)max_page) return -2;
  Sink s;
  s.url = page_url;
  s.page_url = page_url;
  s.max_entries = lim && lim->max_entries > 0 ? lim->max_entries : kDefEntries;
  s.max_link = lim && lim->max_link_bytes > 0 ? lim->max_link_bytes : kDefLink;
  s.max_name = lim && lim->max_name_bytes > 0 ? lim->max_name_bytes : kDefName;
  s.r = r;
  int hint = lim ? lim->date_order_hint : 0;

  // Sniffing pass.
  bool sec_main = false, tab_index = false, row_class = false, sort_link = false, link_cell = false,
       link_list = false, parent_text = false, icon_alt = false, addr_text = false, heading = false, pre = false;
  bool in_td = false, in_li = false, in_addr = false, in_h1 = false, in_title = false, title_done = false,
       in_list_a = false;
  string h1, list_a, title;
  Lexer lx{page, page + len};
  for (;;) {
    Tok t = lx.next();
    if (t.kind == T_END) break;
    if (t.kind == T_TEXT) {
      // 64 bytes are enough, as only the start of the heading is compared.
      if (in_h1) cap_append(h1, t.text, 64);
      if (in_list_a) cap_append(list_a, t.text, 64);
      if (in_title) cap_append(title, t.text, 65536);
      if (in_addr && t.text.size() > 5 && istarts(t.text, "apache")) addr_text = true;
      continue;
    }
    string_view n = t.text;
    if (t.kind == T_START) {
      string_view v;
      if (ieq(n, "section") && get_attr(t.attrs, "id", &v) && ieq(v, "main")) sec_main = true;
      else if (ieq(n, "table") && get_attr(t.attrs, "id", &v) && ieq(v, "index")) tab_index = true;
      else if (ieq(n, "tr") && (has_class(t.attrs, "file") || has_class(t.attrs, "directory"))) row_class = true;
      else if (ieq(n, "a") && get_attr(t.attrs, "href", &v)) {
        if (is_sort_link(v)) sort_link = true;
        if (in_td) link_cell = true;
        if (in_li) { link_list = true; in_list_a = true; list_a.clear(); }
      } else if (ieq(n, "img") && get_attr(t.attrs, "alt", &v) &&
                 (ieq(v, "[DIR]") || ieq(v, "[PARENTDIR]") || ieq(v, "[ICO]") || ieq(v, "Icon ") || ieq(v, "[   ]")))
        icon_alt = true;
      else if (ieq(n, "td")) in_td = true;
      else if (ieq(n, "li")) in_li = true;
      else if (ieq(n, "address")) in_addr = true;
      else if (ieq(n, "h1")) { in_h1 = true; h1.clear(); }
      else if (ieq(n, "pre")) pre = true;
      else if (ieq(n, "title") && !title_done) in_title = true;
    } else {
      if (ieq(n, "td")) in_td = false;
      else if (ieq(n, "li")) in_li = false;
      else if (ieq(n, "address")) in_addr = false;
      else if (ieq(n, "a") && in_list_a) {
        in_list_a = false;
        if (ieq(tpdlp_trim(list_a), "Parent Directory")) parent_text = true;
      } else if (ieq(n, "h1") && in_h1) {
        in_h1 = false;
        string_view h = tpdlp_trim(h1);
        if (h.size() > 8 && istarts(h, "index of ")) heading = true;
      } else if (ieq(n, "title") && in_title) {
        in_title = false;
        title_done = true;
      }
    }
  }
  {
    string_view tt = tpdlp_trim(title);
    // The prefix is nine bytes long and trimming has removed trailing spaces, so at least one byte
    // of path follows it.
    if (tt.size() > 8 && istarts(tt, "index of ")) {
      int bad = 0;
      string dec;
      tpdlp_decode_into(tt.substr(9), dec, &bad);
      if (!bad) {
        r->title_path = (char*)malloc(dec.size() + 1);
        if (!r->title_path) return -4;
        memcpy(r->title_path, dec.c_str(), dec.size() + 1);
      }
    }
  }

  // Passed by value to the readers, so each starts at the top of the page even after another has
  // run.
  Lexer body{page, page + len};
  int rc = 0;
  // The tests go from special to general. Apache pages in pre form can also have an "Index of"
  // heading, so they must be tried before the nginx branch, which asks for nothing more.
  if (row_class || (sec_main && tab_index)) {
    r->dialect = TPDLP_DIALECT_ASPNET;
    r->variant = TPDLP_VARIANT_TABLE;
    rc = read_aspnet(body, s);
  } else if (sort_link || addr_text || icon_alt || (parent_text && heading)) {
    r->dialect = TPDLP_DIALECT_APACHE;
    if (link_cell || sort_link) {
      // A return of 0 means that no row with a link was met and so nothing was added. The next
      // reader can therefore use the same Sink without finding leftovers.
      rc = read_apache_table(body, s);
      if (rc == 1) { r->variant = TPDLP_VARIANT_TABLE; rc = 0; }
    }
    if (rc == 0 && !r->variant && pre) {
      bool saw = false;
      rc = read_pre(body, s, nullptr, &saw);
      if (rc == 0 && saw) r->variant = TPDLP_VARIANT_PRE;
    }
    if (rc == 0 && !r->variant && link_list) {
      rc = read_apache_list(body, s);
      if (rc == 0) r->variant = TPDLP_VARIANT_LIST;
    }
    if (rc == 0 && !r->variant) {
      r->dialect = 0;
      return -1;
    }
  } else if (heading && pre) {
    r->dialect = TPDLP_DIALECT_NGINX;
    r->variant = TPDLP_VARIANT_PRE;
    bool saw = false;
    // No sorting links are expected here, so the columns are preset: date first, then size.
    rc = read_pre(body, s, "MS", &saw);
  } else {
    return -1;
  }
  if (rc < 0) return rc;
  date_pass(r, hint);
  return 0;
}

// On success the caller releases the result with tpdlp_free. Null arguments or a page URL without
// http or https and a host give -5.
extern "C" int tpdlp_parse(const char* page, size_t len, const char* page_url, const tpdlp_limits* limits,
                           tpdlp_result* out) {
  if (!out) return -5;
  // Zeroed before the other checks, so the result can be freed after any return that follows. The
  // readers also rely on count, cap and variant starting at 0.
  memset(out, 0, sizeof *out);
  if (!page || !page_url || !url_ok(page_url)) return -5;
  int rc;
  try {
    rc = parse_impl(page, len, page_url, limits, out);
  } catch (...) {
    rc = -4;
  }
  // A failed parse hands out no partial listing. Only the dialect survives, and for -1 not even
  // that, as no layout was recognised.
  if (rc != 0) {
    int dialect = out->dialect;
    tpdlp_free(out);
    if (rc != -1) out->dialect = dialect;
  }
  return rc;
}
