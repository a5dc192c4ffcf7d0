/*
 * Builds text in a growing heap buffer and reads XML as a stream of events. The buffer's append
 * calls all pass through sb_grow, whose failure flag stays set, so a caller can append many times
 * and check once. The reader keeps pointers into the caller's text, which must therefore live
 * until xml_close. xml_open_max vets the document, then each xml_next call moves the position on
 * and returns one start tag, end tag or piece of text. Names, attributes and text sit in the
 * reader and hold until the next call; after an error it reports nothing but errors.
 */
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "internal.h"

namespace tpdmc {

// Copies at most cap - 1 bytes and ends dst with a NUL whenever cap is not zero: with cap 4,
// "hello" becomes "hel". The cut counts bytes, so it can fall inside a UTF-8 character.
void copy_cutn(char* dst, size_t cap, const char* src, size_t n) {
  if (!cap) return;
  if (!src) n = 0;
  if (n > cap - 1) n = cap - 1;
  if (n) memcpy(dst, src, n);
  dst[n] = 0;
}
void copy_cut(char* dst, size_t cap, const char* src) { copy_cutn(dst, cap, src, src ? strlen(src) : 0); }

// ---- text buffer ----
void sb_init(sb* b) { *b = sb{}; }
// Goes back to the empty state, so the buffer can be used again and a second sb_free does nothing.
void sb_free(sb* b) {
  free(b->s);
  *b = sb{};
}
// Keeps the allocation for the next round of appends and lifts the failure flag.
void sb_reset(sb* b) {
  b->len = 0;
  if (b->s) b->s[0] = 0;
  b->failed = false;
}
// Makes room for extra bytes plus the closing NUL, doubling from 256: length 250 plus 10 needs 261
// and gets 512. If realloc fails, the old text stays intact and later appends are ignored until a
// reset or free.
static bool sb_grow(sb* b, size_t extra) {
  if (b->failed) return false;
  size_t need = b->len + extra + 1;
  if (need <= b->cap) return true;
  size_t cap = b->cap ? b->cap : 256;
  while (cap < need) cap *= 2;
  char* n = static_cast<char*>(realloc(b->s, cap));
  if (!n) {
    b->failed = true;
    return false;
  }
  b->s = n;
  b->cap = cap;
  return true;
}
// s must not point into b itself, because growing may move the buffer. Appending zero bytes still
// allocates, which leaves b->s a real empty string.
void sb_putn(sb* b, const char* s, size_t n) {
  if (!sb_grow(b, n)) return;
  if (n) memcpy(b->s + b->len, s, n);
  b->len += n;
  b->s[b->len] = 0;
}
void sb_puts(sb* b, const char* s) {
  if (s) sb_putn(b, s, strlen(s));
}
void sb_putc(sb* b, char c) { sb_putn(b, &c, 1); }
// Output of up to 511 bytes goes through scratch. Longer output is formatted a second time
// straight into the buffer, with the argument list started anew because the first pass used it up.
void sb_printf(sb* b, const char* fmt, ...) {
  char scratch[512];
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(scratch, sizeof scratch, fmt, ap);
  va_end(ap);
  if (n < 0) return;
  if (static_cast<size_t>(n) < sizeof scratch) {
    sb_putn(b, scratch, static_cast<size_t>(n));
    return;
  }
  if (!sb_grow(b, static_cast<size_t>(n))) return;
  va_start(ap, fmt);
  vsnprintf(b->s + b->len, static_cast<size_t>(n) + 1, fmt, ap);
  va_end(ap);
  b->len += static_cast<size_t>(n);
}
// Escapes the five special characters and drops control bytes that XML 1.0 doesn't allow. Text
// nested in XML inside XML goes through twice: "A<B" turns into "A&lt;B", then "A&amp;lt;B".
void sb_xml(sb* b, const char* s) {
  if (!s) return;
  for (; *s; ++s) {
    unsigned char c = static_cast<unsigned char>(*s);
    switch (c) {
      case '&': sb_puts(b, "&amp;"); break;
      case '<': sb_puts(b, "&lt;"); break;
      case '>': sb_puts(b, "&gt;"); break;
      case '"': sb_puts(b, "&quot;"); break;
      case '\'': sb_puts(b, "&apos;"); break;
      default:
        if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') break;
        sb_putc(b, static_cast<char>(c));
    }
  }
}
static void json_common(sb* b, const char* s, bool short_bf) {
  sb_putc(b, '"');
  for (; s && *s; ++s) {
    unsigned char c = static_cast<unsigned char>(*s);
    if (c == '"' || c == '\\') {
      sb_putc(b, '\\');
      sb_putc(b, static_cast<char>(c));
    } else if (c == '\b' && short_bf) {
      sb_puts(b, "\\b");
    } else if (c == '\f' && short_bf) {
      sb_puts(b, "\\f");
    } else if (c == '\t') {
      sb_puts(b, "\\t");
    } else if (c == '\n') {
      sb_puts(b, "\\n");
    } else if (c == '\r') {
      sb_puts(b, "\\r");
    } else if (c < 0x20) {
      sb_printf(b, "\\u%04x", c);
    } else {
      sb_putc(b, static_cast<char>(c));
    }
  }
  sb_putc(b, '"');
}
void sb_json_str(sb* b, const char* s) { json_common(b, s, true); }
void json_str(sb* b, const char* s) { json_common(b, s, false); }
// Gives "" for a buffer that was never filled. The pointer holds until the next append or free.
const char* sb_str(const sb* b) { return b->s ? b->s : ""; }

// ---- reader ----
static bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
// Looser than the XML name rules: any byte from 0x80 up counts, and a digit may come first.
static bool is_name(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '_' ||
         u == ':' || u == '-' || u == '.' || u >= 0x80;
}
static const char* find(const char* p, const char* end, const char* needle) {
  size_t n = strlen(needle);
  for (; p + n <= end; ++p)
    if (memcmp(p, needle, n) == 0) return p;
  return nullptr;
}
static bool starts(const char* p, const char* end, const char* s) {
  size_t n = strlen(s);
  return static_cast<size_t>(end - p) >= n && memcmp(p, s, n) == 0;
}

// Checks the text before allocating a reader and returns null with a message in err on refusal.
// The text is not copied.
xml* xml_open_max(const char* text, size_t len, size_t max, char* err, size_t err_size) {
  auto fail = [&](const char* m) -> xml* {
    if (err && err_size) snprintf(err, err_size, "%s", m);
    return nullptr;
  };
  if (!text) return fail("empty xml");
  if (len > max) {
    if (err && err_size) snprintf(err, err_size, "xml over %u bytes", static_cast<unsigned>(max));
    return nullptr;
  }
  // Names and values are later handled as C strings, where a NUL would silently end them early.
  if (memchr(text, 0, len)) return fail("NUL byte in xml");
  // Looks past processing instructions at the first other markup within 4096 bytes, to give a
  // clear message. A DOCTYPE that follows a comment passes here and becomes XML_ERR in xml_next.
  if (len > 8) {
    const char* p = text;
    const char* end = text + (len < 4096 ? len : 4096);
    for (;;) {
      const char* lt = static_cast<const char*>(memchr(p, '<', static_cast<size_t>(end - p)));
      if (!lt) break;
      if (starts(lt, end, "<?")) {
        const char* q = find(lt + 2, end, "?>");
        if (!q) break;
        p = q + 2;
        continue;
      }
      if (starts(lt, end, "<!DOCTYPE")) return fail("DOCTYPE not allowed");
      if (starts(lt, end, "<!ENTITY")) return fail("ENTITY not allowed");
      break;
    }
  }
  xml* r = new (std::nothrow) xml;
  if (!r) return fail("out of memory");
  memset(r, 0, sizeof *r);
  r->p = text;
  r->end = text + len;
  return r;
}
xml* xml_open(const char* text, size_t len, char* err, size_t err_size) {
  return xml_open_max(text, len, kXmlMax, err, err_size);
}
void xml_close(xml* r) { delete r; }

// Writes a code point whole or not at all, setting over when it doesn't fit. U+20AC, for example,
// becomes the three bytes E2 82 AC.
static void put_utf8(char* out, size_t* n, size_t cap, uint32_t cp, bool* over) {
  char tmp[4];
  size_t k;
  if (cp < 0x80) {
    tmp[0] = static_cast<char>(cp);
    k = 1;
  } else if (cp < 0x800) {
    tmp[0] = static_cast<char>(0xC0 | (cp >> 6));
    tmp[1] = static_cast<char>(0x80 | (cp & 0x3F));
    k = 2;
  } else if (cp < 0x10000) {
    tmp[0] = static_cast<char>(0xE0 | (cp >> 12));
    tmp[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    tmp[2] = static_cast<char>(0x80 | (cp & 0x3F));
    k = 3;
  } else {
    tmp[0] = static_cast<char>(0xF0 | (cp >> 18));
    tmp[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    tmp[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    tmp[3] = static_cast<char>(0x80 | (cp & 0x3F));
    k = 4;
  }
  if (*n + k > cap) {
    *over = true;
    return;
  }
  memcpy(out + *n, tmp, k);
  *n += k;
}

// Decodes one reference at p ('&'); returns bytes consumed or 0 on error.
static size_t decode_ref(const char* p, const char* end, uint32_t* cp) {
  // The semicolon must come within 12 bytes, enough for the longest plain form, "&#x10FFFF;", at
  // 10. A stray '&' therefore fails without a scan of the whole text.
  const char* lim = end - p > 12 ? p + 12 : end;
  const char* semi = static_cast<const char*>(memchr(p, ';', static_cast<size_t>(lim - p)));
  if (!semi) return 0;
  size_t n = static_cast<size_t>(semi - p) + 1;
  char named = 0;
  if (n == 4 && p[2] == 't' && (p[1] == 'l' || p[1] == 'g')) named = p[1] == 'l' ? '<' : '>';
  else if (n == 5 && memcmp(p, "&amp;", 5) == 0) named = '&';
  else if (n == 6 && memcmp(p, "&quot;", 6) == 0) named = '"';
  else if (n == 6 && memcmp(p, "&apos;", 6) == 0) named = '\'';
  if (named) {
    *cp = static_cast<unsigned char>(named);
    return n;
  }
  if (n < 4 || p[1] != '#') return 0;
  const char* d = p + 2;
  int base = 10;
  if (*d == 'x' || *d == 'X') {
    base = 16;
    ++d;
  }
  if (d == semi) return 0;
  uint32_t v = 0;
  for (; d < semi; ++d) {
    int dv;
    if (*d >= '0' && *d <= '9') dv = *d - '0';
    else if (base == 16 && *d >= 'a' && *d <= 'f') dv = *d - 'a' + 10;
    else if (base == 16 && *d >= 'A' && *d <= 'F') dv = *d - 'A' + 10;
    else return 0;
    v = v * static_cast<uint32_t>(base) + static_cast<uint32_t>(dv);
    // Checked after each digit, so v stays small enough that the next multiplication can't
    // overflow 32 bits.
    if (v > 0x10FFFF) return 0;
  }
  // Zero and the surrogate range are not characters, and the next line refuses control codes:
  // "&#9;" gives a tab, "&#1;" an error.
  if (v == 0 || (v >= 0xD800 && v <= 0xDFFF)) return 0;
  if (v < 0x20 && v != '\t' && v != '\n' && v != '\r') return 0;
  *cp = v;
  return n;
}

// Decodes [p,e) into out (cap bytes). mode_text: stops when out is full, reporting where.
// Returns false on a bad reference; *stop gets the first byte not consumed.
static bool decode(const char* p, const char* e, char* out, size_t cap, size_t* n, const char** stop,
                   bool* over) {
  *n = 0;
  *over = false;
  while (p < e) {
    if (*p == '&') {
      uint32_t cp = 0;
      size_t k = decode_ref(p, e, &cp);
      if (!k) return false;
      size_t before = *n;
      put_utf8(out, n, cap, cp, over);
      // The reference stays unconsumed, so the next call starts at its '&' and decodes it whole.
      if (*over) {
        *n = before;
        break;
      }
      p += k;
    } else {
      // The run up to the next reference in one copy, as far as out has room.
      const char* amp = static_cast<const char*>(memchr(p, '&', static_cast<size_t>(e - p)));
      const size_t run = static_cast<size_t>((amp ? amp : e) - p);
      const size_t room = cap - *n;
      // With cap 10, 7 bytes used and a run of 5, 3 bytes are copied and stop points at the
      // fourth.
      const size_t take = run < room ? run : room;
      memcpy(out + *n, p, take);
      *n += take;
      p += take;
      if (take < run) {
        *over = true;
        break;
      }
    }
  }
  *stop = p;
  return true;
}

// Cuts the prefix at the first colon, so "s:Fault" gives "Fault". The namespace behind the prefix
// is not looked at.
const char* local_name(const char* name) {
  const char* c = strchr(name, ':');
  return c ? c + 1 : name;
}

static int set_text(xml* r, const char* s, size_t n) {
  copy_cutn(r->text, sizeof r->text, s, n);
  r->text_len = n > kXmlText ? kXmlText : n;
  r->ev = XML_TEXT;
  return XML_TEXT;
}

static int give(xml* r, int ev, const char** out, size_t* len) {
  if (out) *out = ev == XML_TEXT ? r->text : (ev == XML_START || ev == XML_ENDTAG ? r->name : "");
  if (len) *len = ev == XML_TEXT ? r->text_len : (ev == XML_START || ev == XML_ENDTAG ? strlen(r->name) : 0);
  return ev;
}

// Sticky: xml_next tests for XML_ERR first, so a caller that goes on reading gets the error again.
static int err(xml* r) {
  r->ev = XML_ERR;
  r->p = r->end;
  r->cdata = nullptr;
  return XML_ERR;
}

int xml_next(xml* r, const char** out, size_t* len) {
  if (!r) return XML_ERR;
  if (r->ev == XML_ERR) return give(r, XML_ERR, out, len);
  r->nattr = 0;
  if (r->cdata) {
    // Long CDATA comes in further text events rather than being cut.
    size_t rest = static_cast<size_t>(r->cdata_end - r->cdata);
    size_t n = rest > kXmlText ? kXmlText : rest;
    set_text(r, r->cdata, n);
    r->cdata += n;
    // Reading resumes behind the "]]>" once the last piece is out. Until then r->p is stale, which
    // is why the pending CDATA is tested before it.
    if (r->cdata >= r->cdata_end) {
      r->p = r->cdata_resume;
      r->cdata = nullptr;
    }
    return give(r, XML_TEXT, out, len);
  }
  const char* p = r->p;
  const char* end = r->end;
  // Open elements are not checked here: text cut between two tags ends as XML_END, and the caller
  // has to notice, as soap_read_answer does with closed.
  if (p >= end) {
    r->ev = XML_END;
    return give(r, XML_END, out, len);
  }
  if (*p != '<') {
    const char* lt = static_cast<const char*>(memchr(p, '<', static_cast<size_t>(end - p)));
    const char* e = lt ? lt : end;
    size_t n;
    const char* stop;
    bool over;
    if (!decode(p, e, r->text, kXmlText, &n, &stop, &over)) return err(r);
    r->text[n] = 0;
    r->text_len = n;
    r->ev = XML_TEXT;
    // Text longer than kXmlText leaves the position inside the run, and the next call returns the
    // rest as another text event. White space between tags arrives as text too.
    r->p = stop;
    return give(r, XML_TEXT, out, len);
  }
  // markup
  if (starts(p, end, "<!--")) {
    const char* q = find(p + 4, end, "-->");
    if (!q) return err(r);
    r->p = q + 3;
    return xml_next(r, out, len);
  }
  if (starts(p, end, "<![CDATA[")) {
    const char* s = p + 9;
    const char* q = find(s, end, "]]>");
    if (!q) return err(r);
    size_t rest = static_cast<size_t>(q - s);
    size_t n = rest > kXmlText ? kXmlText : rest;
    set_text(r, s, n);
    if (n < rest) {
      r->cdata = s + n;
      r->cdata_end = q;
      r->cdata_resume = q + 3;
    } else {
      r->p = q + 3;
    }
    return give(r, XML_TEXT, out, len);
  }
  if (starts(p, end, "<?")) {
    const char* q = find(p + 2, end, "?>");
    if (!q) return err(r);
    r->p = q + 2;
    return xml_next(r, out, len);
  }
  // Comments and CDATA are handled above, so this refuses DOCTYPE and other declarations. No
  // document can define entities of its own.
  if (starts(p, end, "<!")) return err(r);
  if (starts(p, end, "</")) {
    const char* q = p + 2;
    const char* ns = q;
    while (q < end && is_name(*q)) ++q;
    copy_cutn(r->name, sizeof r->name, ns, static_cast<size_t>(q - ns));
    while (q < end && is_ws(*q)) ++q;
    if (q >= end || *q != '>') return err(r);
    r->p = q + 1;
    // Lowered before the event is returned, so an end tag reports its parent's depth.
    if (r->depth > 0) r->depth--;
    r->ev = XML_ENDTAG;
    return give(r, XML_ENDTAG, out, len);
  }
  const char* q = p + 1;
  if (q >= end || !is_name(*q)) return err(r);
  if (r->depth >= kXmlMaxDepth) return err(r);
  const char* ns = q;
  while (q < end && is_name(*q)) ++q;
  copy_cutn(r->name, sizeof r->name, ns, static_cast<size_t>(q - ns));
  bool self_close = false;
  for (;;) {
    while (q < end && is_ws(*q)) ++q;
    if (q >= end) return err(r);
    if (*q == '/') {
      if (q + 1 >= end || q[1] != '>') return err(r);
      // A self-closed element gives XML_START with no XML_ENDTAG after it, and leaves the depth as
      // it was.
      self_close = true;
      q += 2;
      break;
    }
    if (*q == '>') {
      ++q;
      break;
    }
    const char* an = q;
    while (q < end && is_name(*q)) ++q;
    if (q == an) return err(r);
    size_t anl = static_cast<size_t>(q - an);
    while (q < end && is_ws(*q)) ++q;
    if (q >= end || *q != '=') return err(r);
    ++q;
    while (q < end && is_ws(*q)) ++q;
    if (q >= end || (*q != '"' && *q != '\'')) return err(r);
    char quote = *q++;
    const char* vs = q;
    while (q < end && *q != quote) {
      if (*q == '<') return err(r);
      ++q;
    }
    if (q >= end) return err(r);
    char val[512];
    size_t vn;
    const char* stop;
    bool over;
    // An attribute value that decodes to over 511 bytes is an error rather than a cut value.
    if (!decode(vs, q, val, sizeof val - 1, &vn, &stop, &over) || over) return err(r);
    val[vn] = 0;
    ++q;
    // Attributes past the sixteenth are still checked for syntax but not kept, so xml_attr returns
    // null for them.
    if (r->nattr < 16) {
      copy_cutn(r->attrs[r->nattr].name, sizeof r->attrs[0].name, an, anl);
      memcpy(r->attrs[r->nattr].value, val, vn + 1);
      r->nattr++;
    }
  }
  r->p = q;
  if (!self_close) r->depth++;
  r->ev = XML_START;
  return give(r, XML_START, out, len);
}

int xml_event(const xml* r) { return r ? r->ev : XML_ERR; }
int xml_depth(const xml* r) { return r ? r->depth : 0; }
// Works only while the current event is a start tag. The name is compared with its prefix, as in
// "sec:type".
const char* xml_attr(const xml* r, const char* name) {
  if (!r || r->ev != XML_START || !name) return nullptr;
  for (int i = 0; i < r->nattr; ++i)
    if (strcmp(r->attrs[i].name, name) == 0) return r->attrs[i].value;
  return nullptr;
}
const char* xml_text(const xml* r) { return r && r->ev == XML_TEXT ? r->text : ""; }

}  // namespace tpdmc
