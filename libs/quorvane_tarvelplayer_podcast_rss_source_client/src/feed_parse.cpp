// The feed reader's own XML scanner: UTF-8 only, no DTD, no entities beyond
// the five predefined ones and character references, fixed limits throughout.
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "internal.h"
#include "tppod.h"

namespace {

// Reads an RSS, RDF or Atom document from memory into a tppod_feed. tppod_feed_parse checks size
// and UTF-8, parse_doc takes the prolog and the root, and then p_children and start_tag call each
// other for nested elements. They share one State with the cursor, the stack of open elements, the
// current episode and the first error. Text gathers in the innermost capturing element, and
// deliver files it in the episode or the feed when that element closes. A false result travels up
// to tppod_feed_parse, which releases the feed and reports the message.
constexpr int kMaxDepth = 32;
// Attributes beyond this number are still checked for syntax, then dropped.
constexpr int kMaxAttrs = 16;
// 64 MiB for the whole document, counted over captured text and CDATA but not over attribute
// values.
constexpr uint64_t kTextBudget = 67108864;

// An open element. Its name is kept to match the close tag, and capture is settled when it opens.
struct Elem {
  std::string name;
  std::string text;
  bool capture = false;
};

using Attrs = std::vector<std::pair<std::string, std::string>>;

// The cursor p moves forward only and stops at end. ep points into feed->episodes and owns
// nothing; it is null outside an episode. err holds a string literal, and depth equals the size of
// stack.
struct State {
  const char* p;
  const char* end;
  uint64_t budget = kTextBudget;
  const char* err = nullptr;
  std::vector<Elem> stack;
  int depth = 0;
  tppod_feed* feed;
  tppod_episode* ep = nullptr;
  bool atom = false;
};

bool ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool ieq(const std::string& a, const char* b) { return strcasecmp(a.c_str(), b) == 0; }
// Keeps the first message, so a caller may fail again without hiding the cause, and returns false
// so that it can end a function directly.
bool fail(State& s, const char* m) {
  if (!s.err) s.err = m;
  return false;
}
void skip_ws(State& s) {
  while (s.p < s.end && ws(*s.p)) ++s.p;
}
// The length is compared first, so a literal longer than the rest of the input is a plain mismatch
// and nothing past end is read.
bool at(State& s, const char* lit) {
  size_t n = std::strlen(lit);
  return size_t(s.end - s.p) >= n && std::memcmp(s.p, lit, n) == 0;
}
const char* find(const char* from, const char* end, const char* lit) {
  size_t n = std::strlen(lit);
  for (const char* q = from; q + n <= end; ++q)
    if (std::memcmp(q, lit, n) == 0) return q;
  return nullptr;
}

// Returns null when the bytes pass and a message otherwise. It runs over the whole body before
// scanning, so the scanner itself works byte by byte without decoding.
const char* check_utf8(const unsigned char* p, const unsigned char* e) {
  while (p < e) {
    unsigned c = *p;
    int n;
    if (c < 0x80) n = 0;
    else if (c >= 0xc2 && c <= 0xdf) n = 1;
    else if (c >= 0xe0 && c <= 0xef) n = 2;
    else if (c >= 0xf0 && c <= 0xf4) n = 3;
    else return "invalid UTF-8 byte (UTF-8 only, SPEC D10)";
    // A character needs n + 1 bytes: a lone C3 at the end has n = 1 with one byte left and counts
    // as truncated.
    if (e - p <= n) return n ? "truncated UTF-8 sequence" : nullptr;
    for (int i = 1; i <= n; ++i)
      if ((p[i] & 0xc0) != 0x80) return "invalid UTF-8 continuation byte";
    p += n + 1;
  }
  return nullptr;
}

// Names are ASCII only, and a digit may not come first.
bool name_char(char c, bool first) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '.' || c == ':' || c == '_') return true;
  return !first && c >= '0' && c <= '9';
}

bool p_name(State& s, std::string* out) {
  const char* b = s.p;
  if (s.p >= s.end || !name_char(*s.p, true)) return fail(s, "malformed element name");
  while (s.p < s.end && name_char(*s.p, false)) ++s.p;
  out->assign(b, s.p - b);
  return true;
}

// Writes one code point as one to four bytes. For U+00E9 the upper bits give C0 | 3 = C3 and the
// lower six give 80 | 29 = A9 (hex).
void put_utf8(std::string* o, unsigned long cp) {
  if (cp < 0x80) *o += char(cp);
  else if (cp < 0x800) *o += char(0xc0 | (cp >> 6)), *o += char(0x80 | (cp & 0x3f));
  else if (cp < 0x10000)
    *o += char(0xe0 | (cp >> 12)), *o += char(0x80 | ((cp >> 6) & 0x3f)), *o += char(0x80 | (cp & 0x3f));
  else
    *o += char(0xf0 | (cp >> 18)), *o += char(0x80 | ((cp >> 12) & 0x3f)), *o += char(0x80 | ((cp >> 6) & 0x3f)),
        *o += char(0x80 | (cp & 0x3f));
}

// Takes the text between '&' and ';' and appends what it stands for. "#x41" runs v through 4 and 4
// * 16 + 4 - 3 = 65, which is 'A'. Names other than the five, such as "nbsp", return false.
bool decode_ref(const char* r, size_t n, std::string* out) {
  static const struct {
    const char* n;
    char c;
  } named[] = {{"lt", '<'}, {"gt", '>'}, {"amp", '&'}, {"apos", '\''}, {"quot", '"'}};
  for (auto& e : named)
    if (std::strlen(e.n) == n && strncasecmp(r, e.n, n) == 0) {
      *out += e.c;
      return true;
    }
  if (n < 2 || r[0] != '#' || n > 12) return false;
  size_t i = 1;
  int base = 10;
  if (r[1] == 'x' || r[1] == 'X') base = 16, i = 2;
  if (i >= n) return false;
  unsigned long v = 0;
  for (; i < n; ++i) {
    char c = r[i];
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return false;
    v = v * base + d;
    // Tested after each digit, so v stays small enough that the next multiplication cannot
    // overflow.
    if (v > 0x10ffff) return false;
  }
  // Zero is refused, since the results end up in C strings that a NUL would cut short.
  if (v < 1) return false;
  put_utf8(out, v);
  return true;
}

// Decodes [b, e) with references into out; budget applies when counted.
bool decode_run(State& s, const char* b, const char* e, std::string* out, bool counted) {
  while (b < e) {
    const char* amp = static_cast<const char*>(std::memchr(b, '&', e - b));
    const char* plain_end = amp ? amp : e;
    size_t plain = plain_end - b;
    if (counted) {
      // Compared before subtracting, because the unsigned budget would otherwise wrap around.
      if (plain > s.budget) return fail(s, "decoded text budget exceeded (SPEC D10)");
      s.budget -= plain;
    }
    out->append(b, plain);
    if (!amp) break;
    const char* semi = static_cast<const char*>(std::memchr(amp, ';', e - amp));
    if (!semi) return fail(s, "unterminated entity reference");
    size_t n = semi - amp - 1;
    if (n > 15) return fail(s, "entity reference too long");
    size_t before = out->size();
    if (!decode_ref(amp + 1, n, out)) return fail(s, "undeclared entity reference (forbidden, SPEC D10)");
    if (counted) {
      // Counts the bytes produced, not those read: "&amp;" costs 1.
      size_t got = out->size() - before;
      if (got > s.budget) return fail(s, "decoded text budget exceeded (SPEC D10)");
      s.budget -= got;
    }
    b = semi + 1;
  }
  return true;
}

// Starts right after the element name and consumes everything up to and including '>' or '/>'.
bool p_attrs(State& s, Attrs* attrs, bool* self_close) {
  for (;;) {
    skip_ws(s);
    if (s.p >= s.end) return fail(s, "unexpected end of input");
    if (*s.p == '>') {
      ++s.p;
      *self_close = false;
      return true;
    }
    if (*s.p == '/' && s.p + 1 < s.end && s.p[1] == '>') {
      s.p += 2;
      *self_close = true;
      return true;
    }
    char c = *s.p;
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' || c == '-' || c == '.'))
      return fail(s, "malformed attribute list");
    const char* nb = s.p;
    while (s.p < s.end && name_char(*s.p, false)) ++s.p;
    std::string name(nb, s.p - nb), value;
    skip_ws(s);
    // An attribute without '=' is accepted and gets an empty value.
    if (s.p < s.end && *s.p == '=') {
      ++s.p;
      skip_ws(s);
      if (s.p >= s.end || (*s.p != '"' && *s.p != '\'')) return fail(s, "attribute value must be quoted");
      char q = *s.p++;
      // Only the opening kind of quote ends the value, so '>' and the other quote may stand inside
      // it.
      const char* ve = static_cast<const char*>(std::memchr(s.p, q, s.end - s.p));
      if (!ve) return fail(s, "unterminated attribute value");
      if (!decode_run(s, s.p, ve, &value, false)) return false;
      s.p = ve + 1;
    }
    if (attrs->size() < size_t(kMaxAttrs)) attrs->emplace_back(std::move(name), std::move(value));
  }
}

const std::string* attr_first(const Attrs& a, const char* n) {
  for (auto& kv : a)
    if (ieq(kv.first, n)) return &kv.second;
  return nullptr;
}
// With duplicate attributes the last one wins here, while attr_first takes the first.
const std::string* attr_last(const Attrs& a, const char* n) {
  const std::string* r = nullptr;
  for (auto& kv : a)
    if (ieq(kv.first, n)) r = &kv.second;
  return r;
}

// Names whose text deliver can use. Text outside such elements is skipped without being decoded.
bool captures(const std::string& n, bool atom) {
  static const char* names[] = {"title", "guid",    "link",   "itunes:duration", "duration", "pubdate",
                                "published", "issued", "updated", "url"};
  for (auto* x : names)
    if (ieq(n, x)) return true;
  return atom && ieq(n, "id");
}

// The first non-empty value stays; an empty one leaves the slot free for a later element.
void set_once(char** slot, const std::string& v) {
  if (!*slot && !v.empty()) *slot = xstrdup_u(v.c_str());
}

// Innermost first, so text in an uncaptured child such as <b> inside a title still reaches the
// title.
Elem* capturing(State& s) {
  for (size_t i = s.stack.size(); i-- > 0;)
    if (s.stack[i].capture) return &s.stack[i];
  return nullptr;
}

// Called after the element has left the stack, so s.stack.back() is its parent. Text that is blank
// after trimming is ignored.
void deliver(State& s, Elem& e) {
  std::string& t = e.text;
  size_t b = 0, n = t.size();
  while (b < n && ws(t[b])) ++b;
  while (n > b && ws(t[n - 1])) --n;
  if (b == n) return;
  std::string v = t.substr(b, n - b);
  const std::string& nm = e.name;
  if (s.ep) {
    if (ieq(nm, "title")) set_once(&s.ep->title, v);
    else if (ieq(nm, "guid") || (s.atom && ieq(nm, "id"))) set_once(&s.ep->guid, v);
    else if (s.atom && ieq(nm, "link")) set_once(&s.ep->enclosure_url, v);
    else if (ieq(nm, "itunes:duration") || ieq(nm, "duration")) {
      int64_t d = tppod_parse_duration(v.c_str());
      // Unlike the other fields, a later valid duration replaces an earlier one.
      if (d >= 0) s.ep->duration = d;
    } else if (ieq(nm, "pubdate") || ieq(nm, "published") || ieq(nm, "issued") || ieq(nm, "updated")) {
      // -1 means unset, so when one date yields -1 the next date element gets its turn.
      if (s.ep->published == -1) s.ep->published = tppod_parse_date(v.c_str());
    }
    // Inside an episode nothing falls through, so its title or link cannot end up in the feed's
    // fields.
    return;
  }
  // Outside an episode, url and link count only directly below an image element, where they supply
  // the feed image.
  if (ieq(nm, "title")) set_once(&s.feed->title, v);
  else if ((ieq(nm, "url") || ieq(nm, "link")) && !s.stack.empty() && ieq(s.stack.back().name, "image"))
    set_once(&s.feed->image, v);
}

bool skip_pi(State& s) {
  // s.p at "<?"
  const char* q = static_cast<const char*>(std::memchr(s.p + 2, '?', s.end - s.p - 2));
  if (!q || q == s.p + 2 || q + 1 >= s.end || q[1] != '>') return fail(s, "malformed processing instruction");
  s.p = q + 2;
  return true;
}

// Declared ahead because start_tag and p_children call each other.
bool start_tag(State& s);

// Content of the top element, up to and including its close tag.
bool p_children(State& s) {
  for (;;) {
    // White space that opens a text run is dropped even between pieces: a title of "a <b>c</b> d"
    // is gathered as "a cd".
    skip_ws(s);
    if (s.p >= s.end) return fail(s, "unexpected end of input");
    // Comments and CDATA must be tested before the bare "<!", which would refuse them as
    // declarations.
    if (at(s, "<!--")) {
      const char* q = find(s.p + 4, s.end, "-->");
      if (!q) return fail(s, "unterminated comment");
      s.p = q + 3;
    } else if (at(s, "<![CDATA[")) {
      const char* b = s.p + 9;
      const char* q = find(b, s.end, "]]>");
      if (!q) return fail(s, "unterminated CDATA section");
      if (Elem* c = capturing(s)) {
        size_t n = q - b;
        if (n > s.budget) return fail(s, "decoded text budget exceeded (SPEC D10)");
        // CDATA is taken without decoding references, but it draws on the same budget as other
        // text.
        s.budget -= n;
        c->text.append(b, n);
      }
      s.p = q + 3;
    } else if (at(s, "<!")) {
      return fail(s, "DTD / DOCTYPE / ENTITY declarations are forbidden (SPEC D10)");
    } else if (at(s, "<?")) {
      if (!skip_pi(s)) return false;
    } else if (at(s, "</")) {
      s.p += 2;
      std::string name;
      if (!p_name(s, &name)) return false;
      skip_ws(s);
      if (s.p >= s.end || *s.p != '>') return fail(s, "malformed close tag");
      ++s.p;
      // The stack is not empty here, since p_children is entered only after a push. Case is
      // ignored, so <Title> may be closed by </title>.
      if (strcasecmp(name.c_str(), s.stack.back().name.c_str()) != 0) return fail(s, "mismatched close tag");
      Elem e = std::move(s.stack.back());
      s.stack.pop_back();
      --s.depth;
      // Any closing item or entry ends the episode, a nested one too, although a nested one opens
      // no episode of its own.
      if (s.ep && (ieq(e.name, "item") || ieq(e.name, "entry"))) s.ep = nullptr;
      if (e.capture) deliver(s, e);
      return true;
    } else if (*s.p == '<') {
      if (!start_tag(s)) return false;
    } else {
      const char* lt = static_cast<const char*>(std::memchr(s.p, '<', s.end - s.p));
      if (!lt) return fail(s, "unclosed element");
      // Without a capturing element the run is skipped undecoded, so an unknown reference in a
      // description does not reject the feed.
      if (Elem* c = capturing(s))
        if (!decode_run(s, s.p, lt, &c->text, true)) return false;
      s.p = lt;
    }
  }
}

bool start_tag(State& s) {
  // The root counts as depth 1, so at most 32 elements are open at once, which also bounds the
  // recursion. The test comes before the tag is read, so an empty-element tag at that depth is
  // refused as well.
  if (s.depth >= kMaxDepth) return fail(s, "nesting deeper than 32 (SPEC D10)");
  ++s.p;
  std::string name;
  if (!p_name(s, &name)) return false;
  Attrs attrs;
  bool self_close = false;
  if (!p_attrs(s, &attrs, &self_close)) return false;
  tppod_feed* f = s.feed;
  bool opened_episode = false;
  // An item inside an open episode, or one past kMaxEpisodes, starts no new entry.
  if (!s.ep && (s.atom ? ieq(name, "entry") : ieq(name, "item")) && f->count < kMaxEpisodes) {
    tppod_episode* e = &f->episodes[f->count];
    *e = tppod_episode{};
    // -1 marks length, date and duration as unknown.
    e->length = e->published = e->duration = -1;
    e->index = f->count++;
    s.ep = e;
    opened_episode = true;
  }
  // Each field keeps its first non-empty value, so with several enclosures the URL and the type
  // are settled separately.
  if (s.ep && ieq(name, "enclosure")) {
    const std::string* u = attr_first(attrs, "url");
    const std::string* t = attr_first(attrs, "type");
    const std::string* l = attr_first(attrs, "length");
    if (u) set_once(&s.ep->enclosure_url, *u);
    if (t) set_once(&s.ep->enclosure_type, *t);
    if (l) {
      long long v = std::strtoll(l->c_str(), nullptr, 10);
      // strtoll gives 0 for text without digits and LLONG_MAX on overflow; both fall outside the
      // range and leave length at its earlier value.
      if (v >= 1 && v <= 4611686018427387903LL) s.ep->length = v;
    }
  }
  if (s.ep && s.atom && ieq(name, "link")) {
    const std::string* rel = attr_first(attrs, "rel");
    const std::string* href = attr_last(attrs, "href");
    // A link without rel is accepted like rel="enclosure"; other values, such as "alternate", are
    // passed over.
    if (href && (!rel || ieq(*rel, "enclosure"))) set_once(&s.ep->enclosure_url, *href);
  }
  if (!s.ep && ieq(name, "itunes:image")) {
    for (auto& kv : attrs)
      if (ieq(kv.first, "href") && !kv.second.empty()) {
        // Copied before the old image is freed, so a failed copy leaves the feed intact. The last
        // such href wins, and it replaces an image taken from an image element.
        char* c = xstrdup_u(kv.second.c_str());
        if (!c) return fail(s, "out of memory");
        std::free(f->image);
        f->image = c;
      }
  }
  if (self_close) {
    // An empty <item/> or <entry/> is an episode of its own: what follows is not part of it.
    if (opened_episode) s.ep = nullptr;
    return true;
  }
  Elem e;
  e.name = std::move(name);
  // Reads e.name because name has been moved from.
  e.capture = captures(e.name, s.atom);
  s.stack.push_back(std::move(e));
  ++s.depth;
  return p_children(s);
}

// Stops at the close tag of the root, so whatever follows it is not looked at.
bool parse_doc(State& s) {
  for (;;) {
    skip_ws(s);
    if (s.p >= s.end) return fail(s, "empty document");
    if (at(s, "<?")) {
      if (!skip_pi(s)) return false;
    } else if (at(s, "<!--")) {
      // Generated feeds often open with a comment; it is as harmless here as inside the root.
      const char* q = find(s.p + 4, s.end, "-->");
      if (!q) return fail(s, "unterminated comment");
      s.p = q + 3;
    } else {
      break;
    }
  }
  if (*s.p != '<') return fail(s, "missing root element");
  if (at(s, "<!")) return fail(s, "DTD / DOCTYPE is forbidden (SPEC D10)");
  ++s.p;
  std::string name;
  if (!p_name(s, &name)) return false;
  Attrs attrs;
  bool self_close = false;
  if (!p_attrs(s, &attrs, &self_close)) return false;
  int kind = ieq(name, "rss") ? 1 : ieq(name, "rdf:RDF") ? 2 : ieq(name, "feed") ? 3 : 0;
  if (!kind) return fail(s, "root element is not <rss>, <rdf:RDF> or <feed> (SPEC D11)");
  if (self_close) return fail(s, "self-closing root");
  // Has to be set before the children are read, since captures, deliver and start_tag choose their
  // names by it.
  s.atom = kind == 3;
  s.feed->kind = kind;
  Elem root;
  root.name = std::move(name);
  s.stack.push_back(std::move(root));
  s.depth = 1;
  return p_children(s);
}

void copy_err(char* err, size_t cap, const char* m) {
  if (err && cap) std::snprintf(err, cap, "%s", m);
}

}  // namespace

// Accepts null, and clears the struct at the end, so a second call finds nothing left to free.
void tppod_feed_free(tppod_feed* f) {
  if (!f) return;
  std::free(f->title);
  std::free(f->image);
  if (f->episodes)
    for (int i = 0; i < f->count; ++i) {
      tppod_episode& e = f->episodes[i];
      std::free(e.title);
      std::free(e.guid);
      std::free(e.enclosure_url);
      std::free(e.enclosure_type);
    }
  std::free(f->episodes);
  *f = tppod_feed{};
}

// Returns 0, or -1 with *feed empty and a message in err. The old content of *feed is overwritten
// without being freed, so release a used one first.
int tppod_feed_parse(const char* body, uint64_t len, tppod_feed* feed, char* err, size_t err_cap) {
  if (err && err_cap) err[0] = 0;
  if (!feed) return -1;
  *feed = tppod_feed{};
  if (!body || !len) return copy_err(err, err_cap, "empty feed body"), -1;
  if (len > kMaxFeedBytes) return copy_err(err, err_cap, "feed larger than 16 MB (SPEC D10)"), -1;
  // Allocated at full size once, so the State's ep pointer stays valid while count grows.
  feed->episodes = static_cast<tppod_episode*>(std::calloc(kMaxEpisodes, sizeof(tppod_episode)));
  if (!feed->episodes) return copy_err(err, err_cap, "out of memory"), -1;
  const char* b = body;
  const char* e = body + len;
  // A UTF-8 byte order mark is passed over, as the root test expects '<'.
  if (len >= 3 && std::memcmp(b, "\xEF\xBB\xBF", 3) == 0) b += 3;
  if (const char* m = check_utf8(reinterpret_cast<const unsigned char*>(b), reinterpret_cast<const unsigned char*>(e))) {
    tppod_feed_free(feed);
    return copy_err(err, err_cap, m), -1;
  }
  State s;
  s.p = b;
  s.end = e;
  s.feed = feed;
  s.stack.reserve(kMaxDepth + 2);
  bool ok;
  try {
    ok = parse_doc(s);
  } catch (const std::bad_alloc&) {
    ok = fail(s, "out of memory");
  }
  if (!ok) {
    tppod_feed_free(feed);
    copy_err(err, err_cap, s.err ? s.err : "out of memory");
    return -1;
  }
  for (int i = 0; i < feed->count; ++i) {
    tppod_episode& ep = feed->episodes[i];
    // Done after the whole document is read, because a guid may follow the enclosure. The same URL
    // gives the same guid on each parse.
    if ((!ep.guid || !*ep.guid) && ep.enclosure_url && *ep.enclosure_url) {
      // "enc:", 16 hex digits and the NUL take 21 bytes.
      char g[24];
      std::snprintf(g, sizeof g, "enc:%016llx",
                    (unsigned long long)tppod_fnv1a(ep.enclosure_url, std::strlen(ep.enclosure_url), kFnvBasis));
      std::free(ep.guid);
      ep.guid = xstrdup_u(g);
      ep.guid_fallback = 1;
    }
  }
  return 0;
}
