// Texts, the id index and the lenient readers that turn loosely typed JSON into fields.
#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>
#include <locale.h>

#include "keys.h"
#include "model.h"

namespace tphrm {

// Holds the owned text type, a hash index over borrowed texts, and the conversions from loosely
// typed JSON to fixed fields. Each read function walks its names in order, fetches a value with
// Obj::get and hands it to a converter; a false result moves on to the next name, and if all fail
// the output keeps its earlier value. That is why the record defaults of -1 and null text survive
// missing members. parse_source drives these readers from the key tables, and rank_sources then
// orders the parsed sources. The duration and date parsers work on NUL-terminated text and share
// the saturating integer parser.
std::string_view cut_text(std::string_view s) {
  size_t nul = s.find('\0');
  if (nul != std::string_view::npos) s = s.substr(0, nul);
  if (s.size() <= kTextMax) return s;
  // Back off to the start of a UTF-8 sequence so the kept text stays valid.
  size_t n = kTextMax;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

// An empty view still allocates one byte, so the result is an empty text and not a null one.
void Text::assign(std::string_view s) {
  s = cut_text(s);
  char* p = static_cast<char*>(std::malloc(s.size() + 1));
  if (!p) throw std::bad_alloc();
  std::memcpy(p, s.data(), s.size());
  p[s.size()] = 0;
  // The old block is freed only after the copy, so s may point into this very Text, and a failed
  // allocation leaves the old content in place.
  std::free(p_);
  p_ = p;
  n_ = uint32_t(s.size());
}

// A null text equals only another null; it differs from an empty text although both have an empty
// view.
bool operator==(const Text& a, const Text& b) {
  if (a.null() || b.null()) return a.null() && b.null();
  return a.view() == b.view();
}

// ---- index ----

uint32_t Index::hash(std::string_view k) {
  uint32_t h = 2166136261u;
  for (unsigned char c : k) h = (h ^ c) * 16777619u;
  return h;
}

// n counts slots, not entries. With 16 slots the 13th entry already triggers growth, because 4 *
// 13 exceeds 3 * 16.
void Index::reset(size_t n) {
  slots_.assign(std::max<size_t>(16, n), Slot{});
  used_ = 0;
}

// A slot position depends on the table size, so every entry must be placed again after doubling.
// The keys are known to be distinct, so no comparison is needed, and used_ does not change.
void Index::grow() {
  std::vector<Slot> old(slots_.size() * 2);
  old.swap(slots_);
  for (const Slot& s : old) {
    if (!s.p) continue;
    size_t i = hash({s.p, s.n}) % slots_.size();
    while (slots_[i].p) i = (i + 1) % slots_.size();
    slots_[i] = s;
  }
}

void Index::put(std::string_view key, int value) {
  // An index that was never sized, or was cleared, starts with 64 slots; the modulo below would
  // divide by zero on an empty table.
  if (slots_.empty()) slots_.assign(64, Slot{});
  size_t i = hash(key) % slots_.size();
  while (slots_[i].p) {
    if (std::string_view(slots_[i].p, slots_[i].n) == key) return;  // first value stays
    i = (i + 1) % slots_.size();
  }
  // Keys are views of owned texts, which are never null pointers.
  slots_[i] = Slot{key.data() ? key.data() : "", uint32_t(key.size()), value};
  ++used_;
  // Growing past three quarters full guarantees an empty slot, which is what ends the probing
  // loops here and in find. With 64 slots the 49th entry doubles the table.
  if (4 * used_ > 3 * slots_.size()) grow();
}

int Index::find(std::string_view key) const {
  if (slots_.empty()) return -1;
  size_t i = hash(key) % slots_.size();
  // There is no removal of single entries, so the first empty slot proves the key is absent.
  while (slots_[i].p) {
    if (std::string_view(slots_[i].p, slots_[i].n) == key) return slots_[i].value;
    i = (i + 1) % slots_.size();
  }
  return -1;
}

// ---- member lookup ----

static inline unsigned char lower(unsigned char c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; }

// Only A to Z are folded; bytes of non-ASCII characters must match exactly.
bool ci_eq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

// Exact name first, then the name ignoring ASCII case; the earlier member wins.
// One walk: the first exact match ends it, the first case-blind match is kept.
tpjson::Value Obj::get(std::string_view key) const {
  // Without a first object the result is empty, even if b is one.
  if (!a.is_obj()) return {};
  tpjson::Value folded;
  for (tpjson::Value o : {a, b}) {
    if (!o.is_obj()) continue;
    for (tpjson::Member m : o.members()) {
      if (m.key.size() != key.size()) continue;
      if (m.key == key) return m.value;
      // A case-blind match is only remembered, since a later exact one still wins, even across
      // objects: with "Size" in a and "size" in b, asking for "size" returns the member of b.
      if (!folded && ci_eq(m.key, key)) folded = m.value;
    }
  }
  return folded;
}

tpjson::Value obj_get(tpjson::Value obj, std::string_view key) { return Obj(obj).get(key); }

// ---- number texts (the C locale, whatever the process locale) ----

static locale_t c_locale() {
  // Created once and kept for the life of the process. A process locale with a decimal comma would
  // otherwise make strtod stop at the point in "1.5".
  static locale_t loc = newlocale(LC_ALL_MASK, "C", locale_t(0));
  return loc;
}

static bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Takes leading blanks, one sign and digits, and ignores what follows, so "12abc" gives 12. Values
// out of range saturate, and without a digit *out is left untouched.
bool parse_ll_prefix(const char* s, int64_t* out) {
  const char* p = s;
  while (is_space(*p)) ++p;
  bool neg = false;
  if (*p == '+' || *p == '-') neg = *p++ == '-';
  if (*p < '0' || *p > '9') return false;
  uint64_t mag = 0;
  bool over = false;
  // mag is meaningless after an overflow, so the flag alone then decides the result.
  for (; *p >= '0' && *p <= '9'; ++p) {
    if (!over && (__builtin_mul_overflow(mag, 10u, &mag) || __builtin_add_overflow(mag, uint64_t(*p - '0'), &mag)))
      over = true;
  }
  // The negative side reaches one further, to 2^63. Negating in unsigned arithmetic avoids the
  // signed overflow that value would cause.
  if (neg)
    *out = (over || mag > uint64_t(INT64_MAX) + 1) ? INT64_MIN : int64_t(0 - mag);
  else
    *out = (over || mag > uint64_t(INT64_MAX)) ? INT64_MAX : int64_t(mag);
  return true;
}

bool parse_double_prefix(const char* s, double* out) {
  char* end = nullptr;
  double d = strtod_l(s, &end, c_locale());
  // strtod reports "no number" by leaving end at the start; trailing text is accepted.
  if (end == s) return false;
  *out = d;
  return true;
}

static std::string g17(double d) {
  char buf[64];
  // 17 significant digits are enough to read the same double back. Whole values stay short: 5.0
  // gives "5".
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::general, 17);
  return std::string(buf, r.ptr);
}

// ---- value readers ----

bool text_of(tpjson::Value v, Text* out) {
  // An absent value is handled as null, so like null, arrays and objects it returns false and lets
  // the next name be tried.
  switch (v ? v.type() : tpjson::Type::Null) {
    case tpjson::Type::String: out->assign(v.get_str()); return true;
    case tpjson::Type::Uint:
    case tpjson::Type::Sint:
    case tpjson::Type::Real: out->assign(g17(v.get_num())); return true;
    case tpjson::Type::Bool: out->assign(v.get_bool() ? "true" : "false"); return true;
    default: return false;
  }
}

bool read_text(const Obj& obj, Keys keys, Text* out) {
  for (const char* k : keys)
    if (text_of(obj.get(k), out)) return true;
  return false;
}

static bool int_of(tpjson::Value v, int32_t* out) {
  // Texts and numbers differ when out of range: a text keeps its low 32 bits, so "4294967297"
  // gives 1, while the same JSON number gives 0.
  if (v.is_str()) {
    int64_t x;
    if (!parse_ll_prefix(v.get_str().data(), &x)) return false;
    *out = int32_t(uint32_t(uint64_t(x)));
    return true;
  }
  if (v.is_bool()) { *out = v.get_bool(); return true; }
  if (v.is_uint()) { *out = v.get_uint() <= uint64_t(INT32_MAX) ? int32_t(v.get_uint()) : 0; return true; }
  if (v.is_sint()) { int64_t i = v.get_sint(); *out = i >= INT32_MIN ? int32_t(i) : 0; return true; }
  if (v.is_real()) {
    // Truncating before the range check lets 2147483647.5 through as 2147483647. NaN fails both
    // comparisons and gives 0.
    double t = std::trunc(v.get_real());
    *out = (t >= double(INT32_MIN) && t <= double(INT32_MAX)) ? int32_t(t) : 0;
    return true;
  }
  return false;
}

bool read_int(const Obj& obj, Keys keys, int32_t* out) {
  for (const char* k : keys)
    if (int_of(obj.get(k), out)) return true;
  return false;
}

static bool ll_of(tpjson::Value v, int64_t* out) {
  if (v.is_str()) return parse_ll_prefix(v.get_str().data(), out);
  if (v.is_uint()) { *out = v.get_uint() <= uint64_t(INT64_MAX) ? int64_t(v.get_uint()) : INT64_MAX; return true; }
  if (v.is_sint()) { *out = v.get_sint(); return true; }
  if (v.is_real()) {
    double d = v.get_real();
    // Converting a double outside the int64_t range is undefined, so the bounds are tested first.
    // INT64_MAX has no exact double, hence the comparison with 2^63 itself. NaN also lands on the
    // maximum.
    if (std::isnan(d) || d >= 9223372036854775808.0) *out = INT64_MAX;
    else if (d < -9223372036854775808.0) *out = INT64_MIN;
    else *out = int64_t(d);
    return true;
  }
  return false;
}

bool read_ll(const Obj& obj, Keys keys, int64_t* out) {
  for (const char* k : keys)
    if (ll_of(obj.get(k), out)) return true;
  return false;
}

static bool double_of(tpjson::Value v, double* out) {
  if (v.is_num()) { *out = v.get_num(); return true; }
  if (v.is_str()) return parse_double_prefix(v.get_str().data(), out);
  return false;
}

bool read_double(const Obj& obj, Keys keys, double* out) {
  for (const char* k : keys)
    if (double_of(obj.get(k), out)) return true;
  return false;
}

static bool bool_of(tpjson::Value v, int32_t* out) {
  if (v.is_bool()) { *out = v.get_bool(); return true; }
  if (v.is_num()) { *out = v.get_num() != 0; return true; }
  // Any other text, such as "no" or an empty one, is a readable 0 and not a failure, so later
  // names are not tried.
  if (v.is_str()) {
    std::string_view s(v.get_str().data());  // up to a NUL, as a C text
    *out = ci_eq(s, "true") || ci_eq(s, "yes") || ci_eq(s, "on") || s == "1";
    return true;
  }
  return false;
}

bool read_bool(const Obj& obj, Keys keys, int32_t* out) {
  for (const char* k : keys)
    if (bool_of(obj.get(k), out)) return true;
  return false;
}

bool read_text_array(const Obj& obj, const char* key, std::vector<Text>* out) {
  tpjson::Value a = obj.get(key);
  if (!a.is_arr()) return false;
  // Cleared only once an array is found, so any other value leaves the earlier list alone.
  // Elements that are neither text nor number are skipped, which can make the list shorter than
  // the array.
  out->clear();
  out->reserve(a.size());
  for (tpjson::Value e : a.elements()) {
    if (e.is_str()) out->emplace_back(e.get_str());
    else if (e.is_num()) out->emplace_back(g17(e.get_num()));
  }
  return true;
}

// ---- kinds ----

int kind_of(tpjson::Value v) {
  if (v.is_num()) {
    // Fractions are dropped first, so 4.9 is kind 4; NaN and numbers outside 0 to 4 become 5.
    double t = std::trunc(v.get_num());
    return (t >= 0 && t <= 4) ? int(t) : 5;
  }
  if (!v.is_str()) return 5;
  std::string_view s(v.get_str().data());
  for (const char* w : {"movie", "film"}) if (ci_eq(s, w)) return 0;
  for (const char* w : {"show", "series", "tvshow", "tv", "tv_series"}) if (ci_eq(s, w)) return 1;
  if (ci_eq(s, "episode")) return 2;
  if (ci_eq(s, "file")) return 3;
  for (const char* w : {"folder", "dir", "directory"}) if (ci_eq(s, w)) return 4;
  return 5;
}

// An unknown text gives 4, but a missing value or another type gives 5, the same as the default in
// Item.
int library_of(tpjson::Value v) {
  if (v.is_num()) {
    double t = std::trunc(v.get_num());
    return (t >= 0 && t <= 5) ? int(t) : 5;
  }
  if (!v.is_str()) return 5;
  std::string_view s(v.get_str().data());
  for (const char* w : {"tarvel_plus", "tarvelplus", "tarvel+"}) if (ci_eq(s, w)) return 0;
  for (const char* w : {"media_citadel", "citadel", "tpfs"}) if (ci_eq(s, w)) return 1;
  for (const char* w : {"debrid", "rd", "realdebrid"}) if (ci_eq(s, w)) return 2;
  if (ci_eq(s, "local")) return 3;
  return 4;
}

// ---- sources ----

// With a "theFile" object the merged view is read: the file's members first, then
// the element's, the first of a name winning.
bool parse_source(tpjson::Value elem, Source* out) {
  if (!elem.is_obj()) return false;
  tpjson::Value file = obj_get(elem, "theFile");
  Obj o = file.is_obj() ? Obj(file, elem) : Obj(elem);
  // Filled aside and moved out at the end, so *out is replaced as a whole. The readers' results
  // are ignored: any object is accepted, even an empty one, and missing fields keep their
  // defaults.
  Source s;
#define X(f, ...) read_text(o, {__VA_ARGS__}, &s.f);
  TPHRM_SOURCE_TEXTS(X)
#undef X
#define X(f, ...) read_bool(o, {__VA_ARGS__}, &s.f);
  TPHRM_SOURCE_BOOLS(X)
#undef X
#define X(f, ...) read_int(o, {__VA_ARGS__}, &s.f);
  TPHRM_SOURCE_INTS(X)
#undef X
#define X(f, ...) read_ll(o, {__VA_ARGS__}, &s.f);
  TPHRM_SOURCE_LLS(X)
#undef X
  *out = std::move(s);
  return true;
}

// Lower is better. Saturated to 32 bits so absurd sizes cannot wrap into the best rank.
static int32_t rank_of(const Source& s) {
  int64_t r = 0;
  // An unknown state of -1 is not penalised, only an explicit 0.
  if (s.active == 0) r += 1000000;
  if (s.content_source == 3) r -= 500000;
  // More pixels give a lower rank: 1920x1080 adds 1997926 and 3840x2160 adds 1991705. An unknown
  // size adds 2000000, more than any known one.
  if (s.width < 1 || s.height < 1)
    r += 2000000;
  else
    r += (2000000000LL - int64_t(s.width) * int64_t(s.height)) / 1000;
  if (s.hdr == 1) r -= 40;
  if (s.dolby == 1) r -= 30;
  if (s.hevc == 1) r -= 20;
  // One point per full 100000000 bytes, so 5000000000 bytes take off 50, more than the 40 for hdr.
  if (s.size > 0) r -= s.size / 100000000;
  return int32_t(std::clamp<int64_t>(r, INT32_MIN, INT32_MAX));
}

void rank_sources(std::vector<Source>& v) {
  for (Source& s : v) s.rank = rank_of(s);
  // The sort is stable, so sources of equal rank keep their input order.
  std::stable_sort(v.begin(), v.end(), [](const Source& x, const Source& y) { return x.rank < y.rank; });
}

// ---- id lists ----

std::vector<std::string_view> split_ids(std::string_view text) {
  // The pieces are views into text, which must outlive the result. Empty pieces are dropped and
  // duplicates kept: " tt1, ,tt2" gives tt1 and tt2.
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    size_t end = comma == std::string_view::npos ? text.size() : comma;
    std::string_view piece = text.substr(start, end - start);
    while (!piece.empty() && piece.front() == ' ') piece.remove_prefix(1);
    while (!piece.empty() && (piece.back() == ' ' || piece.back() == '\t' || piece.back() == '\n' ||
                              piece.back() == '\r'))
      piece.remove_suffix(1);
    if (!piece.empty()) out.push_back(piece);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

// ---- server texts: durations and dates ----

// strtol-like: blanks, a sign, digits. False (and *end = s) without digits.
static bool read_long(const char* s, const char** end, int64_t* out) {
  const char* p = s;
  while (is_space(*p)) ++p;
  const char* q = p;
  if (*q == '+' || *q == '-') ++q;
  if (*q < '0' || *q > '9') { *end = s; *out = 0; return false; }
  // Parsing starts at the sign, while q moves on separately to find the end, because
  // parse_ll_prefix does not report where it stopped.
  parse_ll_prefix(p, out);
  while (*q >= '0' && *q <= '9') ++q;
  *end = q;
  return true;
}

// "5400", "01:30:00", "1.02:00:00", "00:00:05.25": days.hours:minutes:seconds.fraction.
double parse_duration(const char* s) {
  if (!s || !*s) return -1;
  const char* p;
  int64_t n;
  // The result is ignored on purpose of the flow below: without digits n is 0 and p stays at the
  // start, so ":30" still reads as zero hours and 30 minutes.
  read_long(s, &p, &n);
  if (*p != ':' && *p != '.') return double(n);
  double days = 0, hours = 0, minutes = 0, seconds = 0, frac = 0;
  int64_t v;
  // A point straight after the first number marks it as days: "1.02:00:00" is 86400 + 7200 = 93600
  // seconds.
  if (*p == '.') {
    days = double(n);
    if (!read_long(p + 1, &p, &v)) return -1;
    hours = double(v);
  } else {
    hours = double(n);
  }
  if (*p == ':') {
    if (!read_long(p + 1, &p, &v)) return -1;
    minutes = double(v);
    if (*p == ':') {
      if (!read_long(p + 1, &p, &v)) return -1;
      seconds = double(v);
      if (*p == '.') {
        // Each digit weighs a tenth of the one before, so ".25" adds 0.2 + 0.05.
        double w = 0.1;
        for (++p; *p >= '0' && *p <= '9'; ++p, w /= 10) frac += (*p - '0') * w;
      }
    }
  }
  return days * 86400 + hours * 3600 + minutes * 60 + seconds + frac;
}

// Days since 1970-01-01 of a proleptic Gregorian date.
static int64_t days_from_civil(int64_t y, int64_t m, int64_t d) {
  // Years are counted from March, so January and February belong to the year before and a leap day
  // falls at its end. 1970-01-01 becomes year 1969 with doy 306, and the sum 719468 less the same
  // constant gives 0.
  y -= m <= 2;
  // Division truncates towards zero, so negative years are shifted to round down.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// Reads up to max digits.
static int64_t read_digits(const char*& p, int max) {
  int64_t v = 0;
  for (int k = 0; k < max && *p >= '0' && *p <= '9'; ++k, ++p) v = v * 10 + (*p - '0');
  return v;
}

// "2024-03-01T10:00:00+02:00" to ms since 1970 UTC; no zone means UTC; -1 when unreadable.
int64_t parse_updated(const char* s) {
  if (!s || !*s) return -1;
  const char* p = s;
  int64_t y, mo, d, h = 0, mi = 0, sec = 0;
  if (!read_long(p, &p, &y)) return -1;
  // The separator must be skipped first, or read_long would take the '-' as a sign and read month
  // 03 as -3.
  if (*p == '-' || *p == 'T') ++p;
  if (!read_long(p, &p, &mo)) return -1;
  if (*p == '-' || *p == 'T') ++p;
  if (!read_long(p, &p, &d)) return -1;
  if (y < 1970 || y > 9999 || mo < 1 || mo > 12 || d < 1 || d > 31) return -1;
  if (*p == 'T' || *p == 't') {
    // A missing number is tolerated here and in the minutes and seconds: the field becomes 0 and
    // reading goes on from the same place.
    read_long(p + 1, &p, &h);
    if (*p == ':') {
      read_long(p + 1, &p, &mi);
      if (*p == ':') {
        read_long(p + 1, &p, &sec);
        // Fractional seconds are not kept, but the zone after them still counts.
        if ((*p == '.' || *p == ',') && p[1] >= '0' && p[1] <= '9')
          for (++p; *p >= '0' && *p <= '9';) ++p;
      }
    }
  }
  int64_t zone_s = 0;
  // Any other character, 'Z' included, leaves the offset at 0, which means UTC.
  if (*p == '+' || *p == '-') {
    int sign = *p == '+' ? 1 : -1;
    ++p;
    // "+02:00", "+0200" and "+02" all name two hours.
    int64_t zh = read_digits(p, 2), zm = 0;
    if (*p == ':') ++p;
    zm = read_digits(p, 2);
    // The offset is subtracted below, as a zone ahead of UTC reaches a given hour earlier: 10:00
    // at +02:00 is 36000 - 7200 = 28800 seconds, or 08:00 UTC.
    zone_s = sign * (zh * 3600 + zm * 60);
  }
  // Clock fields are not range-checked; keep their arithmetic from overflowing.
  auto clampf = [](int64_t v) { return std::clamp<int64_t>(v, -1000000000LL, 1000000000LL); };
  __int128 ms = (__int128)days_from_civil(y, mo, d) * 86400000 +
                ((__int128)clampf(h) * 3600 + (__int128)clampf(mi) * 60 + clampf(sec) - zone_s) * 1000;
  if (ms > INT64_MAX) return INT64_MAX;
  if (ms < INT64_MIN) return INT64_MIN;
  return int64_t(ms);
}

}  // namespace tphrm
