// Buffers, warnings, UTF-8, header checks, base64, URLs, paths, percent codes,
// dates and random bytes: the small routines the rest of the client leans on.
#include <sys/random.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tpwd_internal.h"

// The buffer keeps a zero byte after its content, so data can be read as a C string once any add
// has succeeded; adding zero bytes to an empty buffer still allocates, and several callers use
// that to get "" instead of NULL. Capacity starts at 64 and doubles: 100 bytes into an empty
// buffer need 101, so 64 grows to 128. On failure the old content and length stay as they were and
// still have to be freed. The bytes must not lie inside the buffer itself, because realloc may
// move it.
int tpwd_buf_add(tpwd_buf* b, const void* bytes, uint64_t len) {
  if (!b) return -1;
  // Written as a subtraction so that the sum below, terminator included, cannot wrap around.
  if (len > UINT64_MAX - b->len - 1) return -1;
  uint64_t need = b->len + len + 1;
  if (need > b->cap) {
    uint64_t cap = b->cap ? b->cap : 64;
    while (cap < need) {
      if (cap > UINT64_MAX / 2) return -1;
      cap *= 2;
    }
    if (cap > SIZE_MAX) return -1;
    char* p = static_cast<char*>(realloc(b->data, size_t(cap)));
    if (!p) return -1;
    b->data = p;
    b->cap = cap;
  }
  // With len 0 the source pointer is not touched, so it may be null.
  if (len) memcpy(b->data + b->len, bytes, size_t(len));
  b->len += len;
  b->data[b->len] = 0;
  return 0;
}

int tpwd_buf_addc(tpwd_buf* b, int c) {
  char ch = char(c);
  return tpwd_buf_add(b, &ch, 1);
}

int tpwd_buf_adds(tpwd_buf* b, const char* text) { return tpwd_buf_add(b, text ? text : "", text ? strlen(text) : 0); }

// Resets the struct to its empty state, so the buffer can be filled again or freed a second time.
void tpwd_buf_free(tpwd_buf* b) {
  if (!b) return;
  free(b->data);
  *b = tpwd_buf{};
}

// The copy belongs to the caller and is released with free(). A null result means either a null
// input or a failed malloc.
char* tpwd_strdup(const char* s) {
  if (!s) return nullptr;
  size_t n = strlen(s) + 1;
  char* p = static_cast<char*>(malloc(n));
  if (p) memcpy(p, s, n);
  return p;
}

// Keeps the text of the first TPWD_WARN_KEEP warnings, each cut to TPWD_WARN_LEN - 1 characters,
// and merely counts the later ones; total - kept is the number whose text was dropped. Both
// counters must be zero before the first call.
void tpwd_warn(tpwd_warnings* w, const char* fmt, ...) {
  if (!w) return;
  if (w->kept < TPWD_WARN_KEEP) {
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(w->text[w->kept], TPWD_WARN_LEN, fmt, ap);
    va_end(ap);
    w->kept++;
  }
  w->total++;
}

// Folds A to Z alone, whatever the locale; bytes from 0x80 up compare as they are.
static int fold(unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; }

int tpwd_ascii_ncasecmp(const char* a, const char* b, size_t n) {
  for (size_t i = 0; i < n; i++) {
    int x = fold(static_cast<unsigned char>(a[i])), y = fold(static_cast<unsigned char>(b[i]));
    if (x != y) return x - y;
    // Both strings end here, as x equals y. This stop is what lets tpwd_ascii_casecmp pass
    // SIZE_MAX as the limit.
    if (!x) break;
  }
  return 0;
}

int tpwd_ascii_casecmp(const char* a, const char* b) { return tpwd_ascii_ncasecmp(a, b, SIZE_MAX); }

// Length of the well-formed sequence at p (at most left bytes), 0 when there is none.
static int utf8_seq(const unsigned char* p, uint64_t left) {
  // Needs left to be at least 1, since the first byte is read before left is looked at.
  unsigned c = p[0];
  if (c < 0x80) return 1;
  int n;
  uint32_t v, min;
  // 0xC0 and 0xC1 could only begin overlong forms of ASCII, and lead bytes above 0xF4 only values
  // beyond U+10FFFF, so neither is accepted as a lead.
  if (c >= 0xC2 && c <= 0xDF) n = 2, v = c & 0x1F, min = 0x80;
  else if (c >= 0xE0 && c <= 0xEF) n = 3, v = c & 0x0F, min = 0x800;
  else if (c >= 0xF0 && c <= 0xF4) n = 4, v = c & 0x07, min = 0x10000;
  else return 0;
  if (left < uint64_t(n)) return 0;
  for (int i = 1; i < n; i++) {
    if ((p[i] & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: E2 82 AC starts with v = 2, becomes 0x82, then 0x20AC.
    v = (v << 6) | (p[i] & 0x3F);
  }
  // The check against min refuses overlong forms: E0 80 80 yields 0, below the 0x800 a three-byte
  // sequence must reach. Surrogates are refused too.
  if (v < min || (v >= 0xD800 && v <= 0xDFFF) || v > 0x10FFFF) return 0;
  return n;
}

int tpwd_utf8_valid(const void* bytes, uint64_t len) {
  const unsigned char* p = static_cast<const unsigned char*>(bytes);
  for (uint64_t i = 0; i < len;) {
    int n = utf8_seq(p + i, len - i);
    if (!n) return 0;
    i += uint64_t(n);
  }
  return 1;
}

// Appends to out without clearing it, and adds to count without resetting it. Valid stretches are
// gathered in [run, i) and copied in one go. A bad byte becomes one U+FFFD and reading resumes at
// the very next byte, so a three-byte sequence cut to E2 82 gives two replacements. On -1, out may
// hold part of the result.
int tpwd_utf8_sanitize(const void* bytes, uint64_t len, tpwd_buf* out, uint32_t* count) {
  const unsigned char* p = static_cast<const unsigned char*>(bytes);
  uint64_t i = 0, run = 0;
  while (i < len) {
    int n = utf8_seq(p + i, len - i);
    if (n) {
      i += uint64_t(n);
      continue;
    }
    if (tpwd_buf_add(out, p + run, i - run) != 0 || tpwd_buf_add(out, "\xEF\xBF\xBD", 3) != 0) return -1;
    if (count) (*count)++;
    i++;
    run = i;
  }
  if (tpwd_buf_add(out, p + run, i - run) != 0) return -1;
  return 0;
}

// Refusing control characters keeps CR and LF out, so a value cannot end its header line and begin
// another. Tab, bytes from 0x80 up and the empty string pass.
int tpwd_header_value_ok(const char* text) {
  if (!text) return 0;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; p++)
    if ((*p < 0x20 && *p != '\t') || *p == 0x7F) return 0;
  return 1;
}

static bool tchar(unsigned char c) {
  // strchr also finds the terminating zero of its list, hence the test of c before it.
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         (c && strchr("!#$%&'*+-.^_`|~", c));
}

int tpwd_header_name_ok(const char* text) {
  if (!text || !*text) return 0;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; p++)
    if (!tchar(*p)) return 0;
  return 1;
}

// Appends to out. The one or two bytes left over at the end are padded with '=': "Ma" gives v =
// 0x4D6100, the indexes 19, 22 and 4, and so "TWE=".
int tpwd_base64(const void* bytes, uint64_t len, tpwd_buf* out) {
  static const char k[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const unsigned char* p = static_cast<const unsigned char*>(bytes);
  for (uint64_t i = 0; i < len; i += 3) {
    uint32_t v = uint32_t(p[i]) << 16;
    if (i + 1 < len) v |= uint32_t(p[i + 1]) << 8;
    if (i + 2 < len) v |= p[i + 2];
    char q[4] = {k[(v >> 18) & 63], k[(v >> 12) & 63], i + 1 < len ? k[(v >> 6) & 63] : '=',
                 i + 2 < len ? k[v & 63] : '='};
    if (tpwd_buf_add(out, q, 4) != 0) return -1;
  }
  // Empty input never enters the loop; this gives the caller a terminated empty string rather than
  // a null pointer.
  if (len == 0 && tpwd_buf_add(out, "", 0) != 0) return -1;
  return 0;
}

// Works on a local copy and assigns *out at the very end, so a refused URL leaves the caller's
// struct untouched. The path is stored as written, neither decoded nor normalised, and is empty
// when nothing follows the authority.
int tpwd_url_parse(const char* url, tpwd_url* out) {
  if (!url || !out) return TPWD_ERR_INVALID_ARG;
  tpwd_url u{};
  const char* p;
  if (tpwd_ascii_ncasecmp(url, "http://", 7) == 0) {
    strcpy(u.scheme, "http");
    u.port = 80;
    p = url + 7;
  } else if (tpwd_ascii_ncasecmp(url, "https://", 8) == 0) {
    strcpy(u.scheme, "https");
    u.port = 443;
    p = url + 8;
  } else {
    return TPWD_ERR_INVALID_ARG;
  }
  size_t alen = strcspn(p, "/?#");
  // Only the authority is searched, so user information before the host is refused while '@' in
  // the path is allowed.
  for (size_t i = 0; i < alen; i++)
    if (p[i] == '@') return TPWD_ERR_INVALID_ARG;
  size_t hlen;
  if (alen && p[0] == '[') {
    const char* close = static_cast<const char*>(memchr(p, ']', alen));
    if (!close) return TPWD_ERR_INVALID_ARG;
    // The brackets of an IPv6 literal stay part of host, and the colons inside them are not taken
    // for a port separator.
    hlen = size_t(close - p) + 1;
  } else {
    const char* colon = static_cast<const char*>(memchr(p, ':', alen));
    hlen = colon ? size_t(colon - p) : alen;
  }
  if (hlen < 1 || hlen > 255) return TPWD_ERR_INVALID_ARG;
  for (size_t i = 0; i < hlen; i++) {
    unsigned char c = static_cast<unsigned char>(p[i]);
    if (c <= 0x20 || c == '%' || c == '\\' || c == 0x7F) return TPWD_ERR_INVALID_ARG;
  }
  memcpy(u.host, p, hlen);
  u.host[hlen] = 0;
  if (hlen < alen) {
    if (p[hlen] != ':') return TPWD_ERR_INVALID_ARG;
    size_t i = hlen + 1;
    if (i >= alen) return TPWD_ERR_INVALID_ARG;
    long v = 0;
    for (; i < alen; i++) {
      if (p[i] < '0' || p[i] > '9') return TPWD_ERR_INVALID_ARG;
      v = v * 10 + (p[i] - '0');
      // Checked after each digit, so v stays small however many digits follow. Port 0 is refused
      // after the loop, and so is a colon with no digits before it.
      if (v > 65535) return TPWD_ERR_INVALID_ARG;
    }
    if (v < 1) return TPWD_ERR_INVALID_ARG;
    u.port = int32_t(v);
    u.explicit_port = 1;
  }
  const char* path = p + alen;
  size_t plen = strlen(path);
  if (plen > 4095) return TPWD_ERR_INVALID_ARG;
  for (size_t i = 0; i < plen; i++) {
    unsigned char c = static_cast<unsigned char>(path[i]);
    // A query or fragment is refused rather than dropped. One that follows the host directly is
    // caught here as well, since path then starts at that '?' or '#'.
    if (c == '?' || c == '#' || c < 0x20 || c == 0x7F) return TPWD_ERR_INVALID_ARG;
  }
  memcpy(u.path, path, plen + 1);
  *out = u;
  return 0;
}

// Collapses runs of slashes, drops the final one and reports it through trailing: "//a///b/"
// becomes "/a/b" with trailing 1. An empty path, or one of slashes alone, becomes "/" with
// trailing 1. On an error out may hold an unterminated part of the path and trailing is not set,
// so neither may be used.
int tpwd_path_norm(const char* path, char* out, size_t size, int* trailing) {
  if (!path || !out || size <= 1) return TPWD_ERR_INVALID_ARG;
  size_t n = strlen(path);
  if (n >= 4096) return TPWD_ERR_INVALID_ARG;
  int trail = n > 0 && path[n - 1] == '/';
  // Written straight into out; a path that does not fit is still checked to its end,
  // so an unsafe segment wins over the length.
  size_t o = 0;
  bool fits = true;
  size_t i = 0;
  while (i < n) {
    while (i < n && path[i] == '/') i++;
    size_t s = i;
    while (i < n && path[i] != '/') i++;
    if (i == s) break;
    std::string_view seg(path + s, i - s);
    if (seg == "." || seg == "..") return TPWD_ERR_UNSAFE_PATH;
    for (char ch : seg) {
      unsigned char c = static_cast<unsigned char>(ch);
      if ((c >= 0x01 && c <= 0x1F) || c == '\\' || c == 0x7F) return TPWD_ERR_UNSAFE_PATH;
    }
    // The two extra bytes are the leading slash and the terminator. Once a segment has not fitted,
    // later shorter ones are not appended either, which would otherwise yield a different path.
    if (fits && o + 1 + seg.size() + 1 <= size) {
      out[o++] = '/';
      memcpy(out + o, seg.data(), seg.size());
      o += seg.size();
    } else {
      fits = false;
    }
  }
  if (!fits) return TPWD_ERR_INVALID_ARG;
  if (o == 0) {
    out[o++] = '/';
    trail = 1;
  }
  out[o] = 0;
  if (trailing) *trailing = trail;
  return 0;
}

// Appends text with all but unreserved characters and '/' escaped byte by byte. '%' is escaped
// too, so the input must not be encoded already: "a b%" gives "a%20b%25". Null counts as empty.
int tpwd_path_encode(const char* text, tpwd_buf* out) {
  static const char hex[] = "0123456789ABCDEF";
  if (tpwd_buf_add(out, "", 0) != 0) return -1;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text ? text : ""); *p; p++) {
    unsigned char c = *p;
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                c == '.' || c == '_' || c == '~' || c == '/';
    if (keep) {
      if (tpwd_buf_addc(out, c) != 0) return -1;
    } else {
      char e[3] = {'%', hex[c >> 4], hex[c & 15]};
      if (tpwd_buf_add(out, e, 3) != 0) return -1;
    }
  }
  return 0;
}

static int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Appends to out and leaves its earlier content alone. An incomplete or non-hex escape stays as it
// is, and '+' is not turned into a space. "%00" decodes to a zero byte, so the length of the
// result is out->len, not strlen.
int tpwd_pct_decode(const char* text, size_t len, tpwd_buf* out) {
  // Copied whole, then decoded in place: decoding never lengthens the text.
  uint64_t at = out->len;
  if (tpwd_buf_add(out, text, len) != 0) return -1;
  char* d = out->data + at;
  size_t w = 0;
  for (size_t i = 0; i < len; i++) {
    if (d[i] == '%' && i + 2 < len) {
      int a = hexval(d[i + 1]), b = hexval(d[i + 2]);
      if (a >= 0 && b >= 0) {
        d[w++] = char(a * 16 + b);
        i += 2;
        continue;
      }
    }
    d[w++] = d[i];
  }
  out->len = at + w;
  out->data[out->len] = 0;
  return 0;
}

// ---- dates ----------------------------------------------------------------------

static int64_t days_from_civil(int64_t y, int m, int d) {
  // January and February count as the end of the previous year, so the leap day comes last. For
  // 1970-01-01, y = 1969, era = 4, yoe = 369, doy = 306 and doe = 135080; 4 * 146097 + 135080 -
  // 719468 = 0.
  y -= m <= 2;
  int64_t era = (y >= 0 ? y : y - 399) / 400;
  int64_t yoe = y - era * 400;
  int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

static bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Milliseconds since the epoch of a civil UTC time; -1 for a value out of range.
static int64_t mk_ms(int y, int mo, int d, int h, int mi, int s, int ms) {
  static const int mdays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // INT64_MIN marks a bad field, apart from real times before 1970, which are negative here and
  // are turned away later by finish.
  if (y < 1601 || y > 9999 || mo < 1 || mo > 12) return INT64_MIN;
  int ml = mdays[mo - 1] + (mo == 2 && leap(y));
  if (d < 1 || d > ml || h < 0 || h > 23 || mi < 0 || mi > 59 || s < 0 || s > 60) return INT64_MIN;
  // A leap second is folded into the second before it.
  if (s == 60) s = 59;
  return ((days_from_civil(y, mo, d) * 24 + h) * 60 + mi) * 60000 + int64_t(s) * 1000 + ms;
}

static int month_of(const char* p) {
  static const char* k[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  for (int i = 0; i < 12; i++)
    if (strncmp(p, k[i], 3) == 0) return i + 1;
  return 0;
}

static bool dig(char c) { return c >= '0' && c <= '9'; }

// Stops at the first byte that is not a digit, the terminator included, so a short string is not
// read past its end. *v is set only on success.
static bool digits(const char* p, int n, int* v) {
  int r = 0;
  for (int i = 0; i < n; i++) {
    if (!dig(p[i])) return false;
    r = r * 10 + (p[i] - '0');
  }
  *v = r;
  return true;
}

// Checks shape alone; mk_ms checks the ranges. p moves past the eight characters only on a match.
static bool hms(const char*& p, int* h, int* m, int* s) {
  if (!digits(p, 2, h) || p[2] != ':' || !digits(p + 3, 2, m) || p[5] != ':' || !digits(p + 6, 2, s)) return false;
  p += 8;
  return true;
}

static const char* skip_blank(const char* p) {
  while (*p == ' ' || *p == '\t') p++;
  return p;
}

// Wants at least one blank before the zone and moves p only on a match.
static bool gmt_zone(const char*& p) {
  const char* q = skip_blank(p);
  if (q == p) return false;
  if (strncmp(q, "GMT", 3) == 0 || strncmp(q, "UTC", 3) == 0) q += 3;
  else if (strncmp(q, "+0000", 5) == 0) q += 5;
  else return false;
  p = q;
  return true;
}

// Last step of the date parsers: text left over after trailing blanks, a bad field or a time
// before 1970 all come out as -1.
static int64_t finish(int64_t v, const char* rest) {
  if (*skip_blank(rest)) return -1;
  if (v == INT64_MIN || v < 0) return -1;
  return v;
}

// Picks the format by where the first comma stands: three characters in for "Sun, 06 Nov 1994
// 08:49:37 GMT", further in for a full weekday name with a two-digit year, otherwise asctime. The
// first example gives 784111777000 ms. The weekday is not checked against the date.
int64_t tpwd_parse_http_date(const char* text) {
  if (!text) return -1;
  const char* p = skip_blank(text);
  const char* comma = strchr(p, ',');
  int d = 0, y = 0, h = 0, mi = 0, s = 0, mo = 0;
  if (comma && comma - p == 3) {
    const char* q = skip_blank(comma + 1);
    if (!dig(q[0])) return -1;
    int dl = dig(q[1]) ? 2 : 1;
    digits(q, dl, &d);
    q += dl;
    if (*q++ != ' ') return -1;
    if (!(mo = month_of(q))) return -1;
    q += 3;
    if (*q++ != ' ') return -1;
    if (!digits(q, 4, &y)) return -1;
    q += 4;
    if (*q++ != ' ') return -1;
    if (!hms(q, &h, &mi, &s)) return -1;
    if (!gmt_zone(q)) return -1;
    return finish(mk_ms(y, mo, d, h, mi, s, 0), q);
  }
  if (comma && comma - p > 3) {
    const char* q = skip_blank(comma + 1);
    if (!digits(q, 2, &d) || q[2] != '-') return -1;
    q += 3;
    if (!(mo = month_of(q)) || q[3] != '-') return -1;
    q += 4;
    if (!digits(q, 2, &y)) return -1;
    // Two-digit years pivot at 70: 69 means 2069 and 70 means 1970.
    y += y < 70 ? 2000 : 1900;
    q += 2;
    if (*q++ != ' ') return -1;
    if (!hms(q, &h, &mi, &s)) return -1;
    if (!gmt_zone(q)) return -1;
    return finish(mk_ms(y, mo, d, h, mi, s, 0), q);
  }
  // asctime
  if (strlen(p) < 24 || p[3] != ' ') return -1;
  if (!(mo = month_of(p + 4)) || p[7] != ' ') return -1;
  const char* q = p + 8;
  // asctime pads a one-digit day with a second space.
  if (*q == ' ') q++;
  if (!dig(q[0])) return -1;
  int dl = dig(q[1]) ? 2 : 1;
  digits(q, dl, &d);
  q += dl;
  if (*q++ != ' ') return -1;
  if (!hms(q, &h, &mi, &s)) return -1;
  if (*q++ != ' ') return -1;
  if (!digits(q, 4, &y)) return -1;
  q += 4;
  return finish(mk_ms(y, mo, d, h, mi, s, 0), q);
}

// Wants a full date and time; a date alone gives -1. A time without a zone is read as UTC and sets
// *no_zone, so the caller can tell.
int64_t tpwd_parse_iso8601(const char* text, int* no_zone) {
  if (no_zone) *no_zone = 0;
  if (!text) return -1;
  const char* q = skip_blank(text);
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, ms = 0;
  if (!digits(q, 4, &y) || q[4] != '-' || !digits(q + 5, 2, &mo) || q[7] != '-' || !digits(q + 8, 2, &d)) return -1;
  q += 10;
  if (*q != 'T' && *q != 't' && *q != ' ') return -1;
  q++;
  if (!hms(q, &h, &mi, &s)) return -1;
  if ((*q == '.' || *q == ',') && dig(q[1])) {
    q++;
    int n = 0;
    while (dig(*q)) {
      // Digits after the third are skipped, not rounded. Shorter fractions are scaled below, so
      // ".5" means 500 ms.
      if (n < 3) ms = ms * 10 + (*q - '0');
      n++;
      q++;
    }
    if (n == 1) ms *= 100;
    else if (n == 2) ms *= 10;
  }
  int64_t off = 0;
  if (*q == 'Z' || *q == 'z') {
    q++;
  } else if (*q == '+' || *q == '-') {
    int sign = *q == '-' ? -1 : 1, zh, zm;
    q++;
    if (!digits(q, 2, &zh) || zh > 23) return -1;
    q += 2;
    if (*q == ':') q++;
    if (!digits(q, 2, &zm) || zm > 59) return -1;
    q += 2;
    off = sign * (int64_t(zh) * 60 + zm) * 60000;
  } else {
    if (no_zone) *no_zone = 1;
  }
  int64_t v = mk_ms(y, mo, d, h, mi, s, ms);
  if (v == INT64_MIN) return -1;
  // Local time minus its offset is UTC: 02:00 at +02:00 takes off 7200000 ms and gives midnight.
  return finish(v - off, q);
}

// A short read counts as failure, and out may then be partly filled.
int tpwd_random(void* out, size_t len) {
  FILE* f = fopen("/dev/urandom", "rb");
  if (!f) return -1;
  size_t n = fread(out, 1, len, f);
  fclose(f);
  return n == len ? 0 : -1;
}

int tpwd_json_add_str(tpjson::Writer& w, const char* key, const char* text) {
  const char* t = text ? text : "";
  size_t n = strlen(t);
  w.key(key);
  // Valid text is passed straight on, and a repaired copy is built only for the rest.
  if (tpwd_utf8_valid(t, n)) {
    w.string(std::string_view(t, n));
  } else {
    tpwd_buf b;
    if (tpwd_utf8_sanitize(t, n, &b, nullptr) != 0) {
      tpwd_buf_free(&b);
      return -1;
    }
    w.string(std::string_view(b.data, size_t(b.len)));
    tpwd_buf_free(&b);
  }
  return w.ok() ? 0 : -1;
}
