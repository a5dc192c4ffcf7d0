// A small non-validating XML pull parser for answers from arbitrary servers:
// no DTD, no entities beyond the predefined five and character references,
// nothing external, and bounded depth, names and text runs.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tpwd_internal.h"

namespace {

// Only the first error is recorded. The return value is nonzero, so the decoders can hand it back
// as a failure, with 0 as their success.
int fail(tpwd_xml* x, const char* msg, uint64_t at) {
  if (!x->error[0]) snprintf(x->error, sizeof x->error, "%s at byte %lu", msg, static_cast<unsigned long>(at));
  return TPWD_XML_ERROR;
}

// Byte classes, so that the loops over names and text test one table entry a byte.
enum : uint8_t { C_WS = 1, C_NAME_START = 2, C_NAME = 4, C_TEXT_STOP = 8, C_HIGH = 16 };
constexpr struct Classes {
  uint8_t v[256] = {};
  constexpr Classes() {
    for (int c = 0; c < 256; c++) {
      // Every byte from 0x80 up counts as a name character, so non-ASCII names pass without their
      // UTF-8 being checked.
      bool start = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == ':' || c == '_' || c >= 0x80;
      uint8_t k = 0;
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') k |= C_WS;
      if (start) k |= C_NAME_START | C_NAME;
      if ((c >= '0' && c <= '9') || c == '-' || c == '.') k |= C_NAME;
      if (c == 0 || c == '&') k |= C_TEXT_STOP;
      if (c >= 0x80) k |= C_HIGH;
      v[c] = k;
    }
  }
} k_class;

bool ws(unsigned char c) { return k_class.v[c] & C_WS; }

bool starts(const tpwd_xml* x, uint64_t at, const char* s) {
  // at must not exceed len, or the unsigned subtraction wraps.
  size_t n = strlen(s);
  return x->len - at >= n && memcmp(x->data + at, s, n) == 0;
}

// Position of the first occurrence of s at or after from, or len when none.
uint64_t find(const tpwd_xml* x, uint64_t from, const char* s) {
  size_t n = strlen(s);
  if (x->len < n) return x->len;
  for (uint64_t i = from; i + n <= x->len; i++) {
    // The search length stops where s no longer fits before len, so the memcmp below stays inside
    // the document.
    const void* hit = memchr(x->data + i, s[0], size_t(x->len - n + 1 - i));
    if (!hit) return x->len;
    i = uint64_t(static_cast<const unsigned char*>(hit) - x->data);
    if (memcmp(x->data + i, s, n) == 0) return i;
  }
  return x->len;
}

// Reads a name at *p; its length, or 0 when there is none or it is too long.
// *local is where the part after its last ':' starts.
uint32_t read_name(const tpwd_xml* x, uint64_t* p, uint32_t* local) {
  // For "D:href" the result is 6 and *local is 2. On failure neither *p nor *local is changed.
  const unsigned char* d = x->data;
  const uint64_t len = x->len;
  uint64_t s = *p;
  if (s >= len || !(k_class.v[d[s]] & C_NAME_START)) return 0;
  uint64_t e = s + 1, after_colon = d[s] == ':' ? e : s;
  for (; e < len; e++) {
    unsigned char c = d[e];
    if (!(k_class.v[c] & C_NAME)) break;
    if (c == ':') after_colon = e + 1;
  }
  if (e - s > TPWD_XML_MAX_NAME) return 0;
  *p = e;
  *local = uint32_t(after_colon - s);
  return uint32_t(e - s);
}

// Events carry the part after the prefix as a pointer into the document. It is not
// zero-terminated, so name_len must be used, and prefixes are not resolved to namespaces.
void set_name(tpwd_xml* x, const char* name, uint32_t len, uint32_t local) {
  x->name = name + local;
  x->name_len = len - local;
}

void set_local(tpwd_xml* x, const char* name, uint32_t len) {
  const char* colon = static_cast<const char*>(memrchr(name, ':', len));
  set_name(x, name, len, colon ? uint32_t(colon + 1 - name) : 0);
}

// The characters XML 1.0 allows; zero, most control characters and surrogates are out, even when
// written as references.
bool xml_char(uint32_t v) {
  return v == 0x9 || v == 0xA || v == 0xD || (v >= 0x20 && v <= 0xD7FF) || (v >= 0xE000 && v <= 0xFFFD) ||
         (v >= 0x10000 && v <= 0x10FFFF);
}

// v must have passed xml_char, as no range is checked here.
int add_utf8(tpwd_buf* b, uint32_t v) {
  char o[4];
  int n;
  if (v < 0x80) o[0] = char(v), n = 1;
  else if (v < 0x800) o[0] = char(0xC0 | (v >> 6)), o[1] = char(0x80 | (v & 0x3F)), n = 2;
  else if (v < 0x10000)
    o[0] = char(0xE0 | (v >> 12)), o[1] = char(0x80 | ((v >> 6) & 0x3F)), o[2] = char(0x80 | (v & 0x3F)), n = 3;
  else
    o[0] = char(0xF0 | (v >> 18)), o[1] = char(0x80 | ((v >> 12) & 0x3F)), o[2] = char(0x80 | ((v >> 6) & 0x3F)),
    o[3] = char(0x80 | (v & 0x3F)), n = 4;
  return tpwd_buf_add(b, o, uint64_t(n));
}

// Decodes data[s, e) into the text buffer; raw mode (CDATA) takes '&' literally.
int decode_slow(tpwd_xml* x, uint64_t s, uint64_t e, bool raw) {
  // The one buffer is reused for each decoded run, so text from an earlier event that pointed into
  // it is lost here. Bytes wait in [run, i) and are flushed before a reference: "a&lt;b" flushes
  // "a", adds '<' and goes on at 'b'. Errors give the start of the run, not the offending byte.
  tpwd_buf* out = &x->buf;
  out->len = 0;
  if (out->data) out->data[0] = 0;
  const unsigned char* d = x->data;
  uint64_t i = s, run = s;
  auto flush = [&](uint64_t upto) -> int {
    if (upto > run && tpwd_utf8_sanitize(d + run, upto - run, out, &x->bad_utf8) != 0)
      return fail(x, "out of memory", s);
    run = upto;
    if (out->len > TPWD_XML_MAX_TEXT) return fail(x, "text run too long", s);
    return 0;
  };
  while (i < e) {
    unsigned char c = d[i];
    if (c == 0) return fail(x, "NUL byte in text", s);
    if (c != '&' || raw) {
      i++;
      // Flush in chunks so an overlong run fails before it is copied whole.
      if (i - run >= 65536) {
        // Cutting inside a character would make the sanitizer replace both halves, so the cut
        // moves back to the lead byte and the whole character goes into the next chunk.
        uint64_t cut = i;  // never inside a UTF-8 sequence
        while (cut > run && cut < e && i - cut < 4 && (d[cut] & 0xC0) == 0x80) cut--;
        if (flush(cut)) return TPWD_XML_ERROR;
      }
      continue;
    }
    if (flush(i)) return TPWD_XML_ERROR;
    // The ';' must come within 15 bytes of the '&', so a stray '&' does not set off a search
    // through the whole run.
    uint64_t lim = i + 16 < e ? i + 16 : e;
    uint64_t semi = i + 1;
    while (semi < lim && d[semi] != ';') semi++;
    if (semi >= lim) return fail(x, "unterminated entity reference", s);
    const char* nm = reinterpret_cast<const char*>(d + i + 1);
    size_t nlen = size_t(semi - i - 1);
    // The shortest references have two characters between '&' and ';', such as "lt" or "#9". This
    // also makes nm[1] below readable.
    if (nlen < 2) return fail(x, "undefined entity (DTDs are not allowed)", s);
    if (nm[0] == '#') {
      // Only a lowercase 'x' introduces hexadecimal, as XML demands; "&#X41;" ends as a bad
      // character reference.
      bool hexa = nm[1] == 'x';
      size_t k = hexa ? 2 : 1;
      if (k >= nlen) return fail(x, "empty character reference", s);
      uint32_t v = 0;
      for (; k < nlen; k++) {
        int dv;
        char ch = nm[k];
        if (ch >= '0' && ch <= '9') dv = ch - '0';
        else if (hexa && ch >= 'a' && ch <= 'f') dv = ch - 'a' + 10;
        else if (hexa && ch >= 'A' && ch <= 'F') dv = ch - 'A' + 10;
        else return fail(x, "bad character reference", s);
        v = v * (hexa ? 16 : 10) + uint32_t(dv);
        // Checked after each digit, so v is at most 0x10FFFF before the next multiplication and
        // cannot overflow 32 bits.
        if (v > 0x10FFFF) return fail(x, "character reference out of range", s);
      }
      if (!xml_char(v)) return fail(x, "character reference is not an XML Char", s);
      if (add_utf8(out, v) != 0) return fail(x, "out of memory", s);
    } else {
      static const struct {
        const char* n;
        char c;
      } k[] = {{"lt", '<'}, {"gt", '>'}, {"amp", '&'}, {"quot", '"'}, {"apos", '\''}};
      int hit = -1;
      for (int j = 0; j < 5; j++)
        if (strlen(k[j].n) == nlen && memcmp(k[j].n, nm, nlen) == 0) hit = j;
      if (hit < 0) return fail(x, "undefined entity (DTDs are not allowed)", s);
      if (tpwd_buf_addc(out, k[hit].c) != 0) return fail(x, "out of memory", s);
    }
    if (out->len > TPWD_XML_MAX_TEXT) return fail(x, "text run too long", s);
    i = semi + 1;
    run = i;
  }
  if (flush(e)) return TPWD_XML_ERROR;
  // Makes sure data is a terminated string even if nothing was appended.
  if (tpwd_buf_add(out, "", 0) != 0) return fail(x, "out of memory", s);
  x->text.data = out->data;
  x->text.len = out->len;
  return 0;
}

// Text that holds no reference, no NUL and only valid UTF-8 is the document's own
// bytes: the event points at them. The rest is decoded into the buffer.
int decode_text(tpwd_xml* x, uint64_t s, uint64_t e, bool raw) {
  const unsigned char* d = x->data;
  // In CDATA '&' is an ordinary character. NUL shares its class bit, hence the separate test for
  // it in the loop.
  const uint8_t stop = raw ? 0 : C_TEXT_STOP;
  bool high = false;
  for (uint64_t i = s; i < e; i++) {
    uint8_t k = k_class.v[d[i]];
    if (!(k & (C_TEXT_STOP | C_HIGH))) continue;
    // The slow path starts again from s, and it is also what reports a NUL.
    if ((k & stop) || d[i] == 0) return decode_slow(x, s, e, raw);
    high = high || (k & C_HIGH);
  }
  if (high && !tpwd_utf8_valid(d + s, e - s)) return decode_slow(x, s, e, raw);
  if (e - s > TPWD_XML_MAX_TEXT) return fail(x, "text run too long", s);
  // No copy is made, so this text is not zero-terminated and lasts only as long as the document
  // stays where it is.
  x->text.data = reinterpret_cast<const char*>(d + s);
  x->text.len = e - s;
  return 0;
}

// Called with pos at "</". The whole name, prefix included, must equal the one recorded for the
// innermost open element, so "</d:a>" does not close "<D:a>". pos and depth change only once the
// tag has been accepted.
int end_tag(tpwd_xml* x) {
  uint64_t start = x->pos;
  uint64_t p = x->pos + 2;
  uint64_t ns = p;
  uint32_t local;
  uint32_t n = read_name(x, &p, &local);
  if (!n) return fail(x, "bad end tag name", ns);
  while (p < x->len && ws(x->data[p])) p++;
  if (p >= x->len || x->data[p] != '>') return fail(x, "unterminated end tag", p);
  if (x->depth == 0) return fail(x, "end tag without start tag", start);
  int top = x->depth - 1;
  if (x->open_len[top] != n || memcmp(x->data + x->open_at[top], x->data + ns, n) != 0)
    return fail(x, "mismatched end tag", start);
  x->depth--;
  if (x->depth == 0) x->root_closed = 1;
  set_name(x, reinterpret_cast<const char*>(x->data + ns), n, local);
  x->pos = p + 1;
  return TPWD_XML_END;
}

// Reads the whole tag before it records anything. Attributes are checked for syntax and then
// dropped: no event carries them, and references in their values are not decoded.
int start_tag(tpwd_xml* x) {
  uint64_t start = x->pos;
  if (x->root_closed) return fail(x, "second root element", start);
  // Also keeps depth a valid index into open_at and open_len.
  if (x->depth >= TPWD_XML_MAX_DEPTH) return fail(x, "nesting too deep", start);
  uint64_t p = x->pos + 1;
  uint64_t ns = p;
  uint32_t local, attr_local;
  uint32_t n = read_name(x, &p, &local);
  if (!n) return fail(x, "bad element name", ns);
  bool empty = false;
  for (;;) {
    uint64_t before = p;
    while (p < x->len && ws(x->data[p])) p++;
    if (p >= x->len) return fail(x, "unterminated start tag", p);
    unsigned char c = x->data[p];
    if (c == '>') {
      p++;
      break;
    }
    if (c == '/') {
      if (p + 1 >= x->len) return fail(x, "unterminated start tag", p + 1);
      if (x->data[p + 1] != '>') return fail(x, "bad empty-element tag", p);
      p += 2;
      empty = true;
      break;
    }
    // No blank was skipped, so something is stuck to the element name or to the previous value, as
    // in a="1"b="2".
    if (p == before) return fail(x, "missing whitespace before attribute", p);
    uint64_t as = p;
    if (!read_name(x, &p, &attr_local)) return fail(x, "bad attribute name", as);
    while (p < x->len && ws(x->data[p])) p++;
    if (p >= x->len) return fail(x, "unterminated start tag", p);
    if (x->data[p] != '=') return fail(x, "attribute without '='", p);
    p++;
    while (p < x->len && ws(x->data[p])) p++;
    if (p >= x->len) return fail(x, "unterminated start tag", p);
    unsigned char q = x->data[p];
    if (q != '"' && q != '\'') return fail(x, "unquoted attribute", p);
    p++;
    // The value is walked to its closing quote because a '>' inside it does not end the tag.
    for (;;) {
      if (p >= x->len) return fail(x, "unterminated attribute value", p);
      unsigned char v = x->data[p];
      if (v == q) break;
      if (v == '<' || v == 0) return fail(x, "'<' or NUL in attribute value", p);
      p++;
    }
    p++;
  }
  x->open_at[x->depth] = ns;
  x->open_len[x->depth] = n;
  x->depth++;
  x->root_seen = 1;
  // An empty element is left open here; the next call of next_event reports its end, so callers
  // see the same START and END pair as for "<a></a>".
  x->pending_end = empty;
  set_name(x, reinterpret_cast<const char*>(x->data + ns), n, local);
  x->pos = p;
  return TPWD_XML_START;
}

}  // namespace

// Overwrites the struct without freeing, so a used parser needs tpwd_xml_free first, and partial
// has to be set after this call. The document is borrowed and must outlive the parser, unless it
// is Latin-1, which is converted into a copy. An XML declaration must be there in full, whether or
// not more is to come. Returns 0 or TPWD_XML_ERROR, and after an error tpwd_xml_next keeps
// failing.
int tpwd_xml_init(tpwd_xml* x, const void* data, uint64_t len) {
  *x = tpwd_xml{};
  x->data = static_cast<const unsigned char*>(data ? data : "");
  x->len = data ? len : 0;
  const unsigned char* d = x->data;
  if (x->len > 1 && ((d[0] == 0xFE && d[1] == 0xFF) || (d[0] == 0xFF && d[1] == 0xFE)))
    return fail(x, "UTF-16 documents are not supported", 0);
  if (x->len >= 3 && d[0] == 0xEF && d[1] == 0xBB && d[2] == 0xBF) x->pos = 3;
  // The blank after "<?xml" is part of the test, so that "<?xml-stylesheet" is left to next_event
  // as a processing instruction.
  if (!(x->len - x->pos >= 6 && memcmp(d + x->pos, "<?xml", 5) == 0 && ws(d[x->pos + 5]))) return 0;
  uint64_t decl = x->pos;
  uint64_t end = find(x, decl, "?>");
  if (end >= x->len) return fail(x, "unterminated XML declaration", decl);
  std::string_view body(reinterpret_cast<const char*>(d + decl), size_t(end - decl));
  size_t e = body.find("encoding");
  bool latin1 = false;
  // Without an encoding the document is taken as UTF-8. The ASCII names are treated the same way,
  // so their bytes are not converted either.
  if (e != std::string_view::npos) {
    size_t i = e + 8;
    while (i < body.size() && ws(static_cast<unsigned char>(body[i]))) i++;
    if (i < body.size() && body[i] == '=') {
      i++;
      while (i < body.size() && ws(static_cast<unsigned char>(body[i]))) i++;
      if (i >= body.size() || (body[i] != '"' && body[i] != '\''))
        return fail(x, "malformed encoding declaration", decl + i);
      char q = body[i++];
      size_t close = body.find(q, i);
      if (close == std::string_view::npos) return fail(x, "malformed encoding declaration", decl + i);
      std::string v(body.substr(i, close - i));
      const char* keep[] = {"utf-8", "utf8", "us-ascii", "ascii"};
      const char* l1[] = {"iso-8859-1", "latin1", "iso8859-1", "latin-1"};
      bool known = false;
      for (const char* k : keep)
        if (tpwd_ascii_casecmp(v.c_str(), k) == 0) known = true;
      for (const char* k : l1)
        if (tpwd_ascii_casecmp(v.c_str(), k) == 0) known = latin1 = true;
      if (!known) return fail(x, "unsupported encoding (UTF-8, US-ASCII and ISO-8859-1 only)", decl);
    }
  }
  if (latin1) {
    uint64_t rest = x->len - decl;
    if (rest > (UINT64_MAX - 1) / 2) return fail(x, "out of memory", decl);
    // Each byte may turn into two, and one more is needed for the terminator.
    unsigned char* o = static_cast<unsigned char*>(malloc(size_t(rest * 2 + 1)));
    if (!o) return fail(x, "out of memory", decl);
    uint64_t n = 0;
    for (uint64_t i = decl; i < x->len; i++) {
      unsigned char b = d[i];
      if (b >= 0x80) {
        // Latin-1 bytes are the code points themselves, so two UTF-8 bytes are enough: 0xE9
        // becomes C3 A9.
        o[n++] = static_cast<unsigned char>(0xC0 | (b >> 6));
        o[n++] = static_cast<unsigned char>(0x80 | (b & 0x3F));
      } else {
        o[n++] = b;
      }
    }
    o[n] = 0;
    // From here on all offsets refer to the copy, which begins at the declaration without any byte
    // order mark. tpwd_xml_free releases it.
    x->owned = o;
    x->data = o;
    x->len = n;
    // The declaration is ASCII, so it ends at the same offset in the copy.
    x->pos = end - decl + 2;
    return 0;
  }
  x->pos = end + 2;
  return 0;
}

namespace {

int next_event(tpwd_xml* x) {
  // Second half of an empty element. depth drops first, so that open_at[depth] is the element
  // being closed.
  if (x->pending_end) {
    x->pending_end = 0;
    x->depth--;
    if (x->depth == 0) x->root_closed = 1;
    set_local(x, reinterpret_cast<const char*>(x->data + x->open_at[x->depth]), x->open_len[x->depth]);
    return TPWD_XML_END;
  }
  for (;;) {
    // A clean end needs a root element that was seen and closed.
    if (x->pos >= x->len) {
      if (x->depth == 0) return x->root_seen ? TPWD_XML_EOF : fail(x, "no root element", x->pos);
      return fail(x, "unexpected end of document", x->pos);
    }
    const unsigned char* d = x->data;
    uint64_t p = x->pos;
    if (d[p] == '<') {
      // A '<' as the last byte gives 0 here and goes to start_tag, which fails for lack of a name.
      unsigned char next = p + 1 < x->len ? d[p + 1] : 0;
      if (next != '?' && next != '!') return next == '/' ? end_tag(x) : start_tag(x);
      if (next == '?') {
        uint64_t e = find(x, p + 2, "?>");
        if (e >= x->len) return fail(x, "unterminated processing instruction", p);
        x->pos = e + 2;
        continue;
      }
      if (starts(x, p, "<!--")) {
        // The search starts after the opening "<!--", so its own dashes cannot serve as the end in
        // "<!-->".
        uint64_t e = find(x, p + 4, "-->");
        if (e >= x->len) return fail(x, "unterminated comment", p);
        x->pos = e + 3;
        continue;
      }
      if (starts(x, p, "<![CDATA[")) {
        if (x->depth == 0) return fail(x, "CDATA outside the root element", p);
        uint64_t e = find(x, p + 9, "]]>");
        if (e >= x->len) return fail(x, "unterminated CDATA section", p);
        x->pos = e + 3;
        // An empty section gives no event. Text next to a CDATA section or a comment comes as
        // separate events, so a caller that wants the full text of an element has to join them.
        if (e == p + 9) continue;
        if (decode_text(x, p + 9, e, true)) return TPWD_XML_ERROR;
        if (x->text.len == 0) continue;
        return TPWD_XML_TEXT;
      }
      // DOCTYPE ends up here, so a document cannot declare entities, and decode_slow needs to know
      // just the five predefined ones.
      return fail(x, "DTD or markup declaration rejected (XXE guard)", p);
    }
    const void* lt = memchr(d + p, '<', size_t(x->len - p));
    // Without a following '<' the run may continue in the next piece; reporting it now would split
    // it, or cut a character or reference in two. tpwd_xml_next turns this failure into
    // TPWD_XML_MORE.
    if (!lt && x->partial) return fail(x, "text may go on", p);
    uint64_t e = lt ? uint64_t(static_cast<const unsigned char*>(lt) - d) : x->len;
    uint64_t i = p;
    while (i < e && (k_class.v[d[i]] & C_WS)) i++;
    // Whitespace between tags is skipped without an event, at any depth. Only literal blanks
    // count: "&#32;" is reported as text, and so is a CDATA section of spaces.
    bool blank = i == e;
    x->pos = e;
    if (x->depth == 0) {
      if (!blank) return fail(x, "text outside the root element", p);
      continue;
    }
    if (blank) continue;
    if (decode_text(x, p, e, false)) return TPWD_XML_ERROR;
    return TPWD_XML_TEXT;
  }
}

}  // namespace

int tpwd_xml_next(tpwd_xml* x) {
  // An error is final: nothing after it is read.
  if (x->error[0]) return TPWD_XML_ERROR;
  if (!x->partial) return next_event(x);
  // Whatever fails or ends here may be a document cut short: back to where this call
  // began, to be read again with more of it.
  const uint64_t pos = x->pos;
  // These are the fields a failed attempt may have changed. open_at and open_len need no saving,
  // since start_tag writes them only when it succeeds. The text buffer is not saved, so text from
  // an earlier event must be used before the next call.
  const int depth = x->depth, pending_end = x->pending_end, root_seen = x->root_seen, root_closed = x->root_closed;
  const uint32_t bad_utf8 = x->bad_utf8;
  int ev = next_event(x);
  // EOF is held back as well, because more may follow the root element.
  if (ev != TPWD_XML_ERROR && ev != TPWD_XML_EOF) return ev;
  x->pos = pos;
  x->depth = depth;
  x->pending_end = pending_end;
  x->root_seen = root_seen;
  x->root_closed = root_closed;
  // Without this, invalid bytes in a token that is read again would be counted twice.
  x->bad_utf8 = bad_utf8;
  // Clearing the message lets the next call try again. A document that really is malformed
  // therefore keeps giving TPWD_XML_MORE until partial is cleared, and then the error is reported.
  x->error[0] = 0;
  return TPWD_XML_MORE;
}

// The caller's document is not freed. After a Latin-1 document data still points at the released
// copy, so the parser must be initialised again before use; calling this twice does no harm.
void tpwd_xml_free(tpwd_xml* x) {
  free(x->owned);
  x->owned = nullptr;
  tpwd_buf_free(&x->buf);
}
