// Feed bytes through the scanner; where expat also accepts the document, the
// feed and episode titles must agree with what expat's events give.
#include <expat.h>
#include <strings.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "internal.h"
#include "tppod.h"

namespace {

// Runs the same bytes through tppod_feed_parse and through expat, and aborts when the feed title,
// the episode count or an episode title differs. Oracle is the user data of the expat callbacks:
// start pushes an element, chars adds text to the nearest capturing one, and end pops it and files
// a title. The flags in it imitate how the scanner trims text and opens and closes episodes, so a
// change to those rules in the scanner has to be made here too. The comparison needs a document
// that both parsers accept.
struct Oracle {
  struct E {
    std::string name, text;
    bool capture;
    bool opened_episode;
  };
  std::vector<E> stack;
  bool atom = false, in_ep = false, in_cdata = false, run_open = false;
  int count = 0;
  std::string feed_title;
  std::vector<std::string> titles;
  XML_Parser p;
  // The input itself, kept so that chars can look up the byte an expat event began at.
  const char* src;

  static bool ieq(const std::string& a, const char* b) { return strcasecmp(a.c_str(), b) == 0; }
  bool captures(const std::string& n) const {
    for (const char* x : {"title", "guid", "link", "itunes:duration", "duration", "pubdate", "published", "issued",
                          "updated", "url"})
      if (ieq(n, x)) return true;
    return atom && ieq(n, "id");
  }
  // Searches from the innermost element outwards, so in <title>a<b>c</b></title> the "c" also goes
  // to the title.
  E* capturing() {
    for (size_t i = stack.size(); i-- > 0;)
      if (stack[i].capture) return &stack[i];
    return nullptr;
  }
  static void start(void* u, const XML_Char* name, const XML_Char**) {
    auto* o = static_cast<Oracle*>(u);
    o->run_open = false;
    std::string n(name);
    bool opened = false;
    // Only the root, met while the stack is empty, decides between Atom and RSS names.
    if (o->stack.empty()) o->atom = ieq(n, "feed");
    else if (!o->in_ep && (o->atom ? ieq(n, "entry") : ieq(n, "item")) && o->count < 500) {
      o->in_ep = opened = true;
      o->titles.emplace_back();
      ++o->count;
    }
    o->stack.push_back(E{n, "", !o->stack.empty() && o->captures(n), opened});
  }
  static void end(void* u, const XML_Char*) {
    auto* o = static_cast<Oracle*>(u);
    o->run_open = false;
    E e = std::move(o->stack.back());
    o->stack.pop_back();
    // A close tag of any item or entry ends the episode; an empty-element tag (no bytes of
    // its own in expat's end event) ends only the episode it began, not the one it is in.
    bool empty_tag = XML_GetCurrentByteCount(o->p) == 0;
    if (o->in_ep && (ieq(e.name, "item") || ieq(e.name, "entry")) && (!empty_tag || e.opened_episode))
      o->in_ep = false;
    if (!e.capture || !ieq(e.name, "title")) return;
    std::string& t = e.text;
    size_t b = 0, n = t.size();
    auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (b < n && ws(t[b])) ++b;
    while (n > b && ws(t[n - 1])) --n;
    // A blank title leaves the slot empty, so a later title may still fill it; otherwise the first
    // one stays.
    if (b == n) return;
    std::string v = t.substr(b, n - b);
    if (o->in_ep) {
      if (o->titles.back().empty()) o->titles.back() = v;
    } else if (o->feed_title.empty()) {
      o->feed_title = v;
    }
  }
  static void chars(void* u, const XML_Char* s, int len) {
    auto* o = static_cast<Oracle*>(u);
    E* c = o->capturing();
    std::string piece(s, size_t(len));
    long idx = XML_GetCurrentByteIndex(o->p);
    // For a reference expat's event starts at the '&', so white space written as &#32; opens the
    // run and is kept.
    if (!o->in_cdata && !o->run_open && idx >= 0 && o->src[idx] == '&') o->run_open = true;
    if (!o->in_cdata && !o->run_open) {
      // The scanner drops the white space that opens each text run (not a reference's).
      size_t k = 0;
      while (k < piece.size() && (piece[k] == ' ' || piece[k] == '\t' || piece[k] == '\n' || piece[k] == '\r')) ++k;
      piece.erase(0, k);
      // A piece of nothing but white space leaves the run unopened, because expat may deliver one
      // run in several pieces and the next must be trimmed too.
      if (!piece.empty()) o->run_open = true;
    }
    if (c) c->text += piece;
  }
  static void cdata_start(void* u) {
    auto* o = static_cast<Oracle*>(u);
    o->in_cdata = true;
    o->run_open = false;
  }
  static void cdata_end(void* u) {
    auto* o = static_cast<Oracle*>(u);
    o->in_cdata = false;
    o->run_open = false;
  }
  // A comment ends the text run, as the scanner skips white space again after it.
  static void breaks_run(void* u, const XML_Char*) { static_cast<Oracle*>(u)->run_open = false; }
  static void pi(void* u, const XML_Char*, const XML_Char*) { static_cast<Oracle*>(u)->run_open = false; }
  static void doctype(void* u, const XML_Char*, const XML_Char*, const XML_Char*, int) {
    // A stop that cannot be resumed makes XML_Parse report an error, so such a document is not
    // compared.
    XML_StopParser(static_cast<Oracle*>(u)->p, XML_FALSE);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* text = reinterpret_cast<const char*>(data);
  // Needs no initial value: the parser clears it before any other use and leaves it empty on
  // failure.
  tppod_feed f;
  char err[160];
  int rc = tppod_feed_parse(text, size, &f, err, sizeof err);
  char* json = nullptr;
  if (tppod_parse_feed(text, size, &json, err, sizeof err) == 0) std::free(json);
  // expat turns CR LF into LF and knows no limits of ours: compare plain, small documents only.
  if (rc == 0 && !std::memchr(text, '\r', size)) {
    Oracle o;
    o.p = XML_ParserCreate("UTF-8");
    o.src = text;
    XML_SetUserData(o.p, &o);
    XML_SetElementHandler(o.p, Oracle::start, Oracle::end);
    XML_SetCharacterDataHandler(o.p, Oracle::chars);
    XML_SetCdataSectionHandler(o.p, Oracle::cdata_start, Oracle::cdata_end);
    XML_SetCommentHandler(o.p, Oracle::breaks_run);
    XML_SetProcessingInstructionHandler(o.p, Oracle::pi);
    XML_SetStartDoctypeDeclHandler(o.p, Oracle::doctype);
    bool ok = XML_Parse(o.p, text, int(size), XML_TRUE) == XML_STATUS_OK;
    XML_ParserFree(o.p);
    if (ok) {
      // The scanner leaves a missing title null, which counts here as the empty string.
      if (o.feed_title != (f.title ? f.title : "")) std::abort();
      if (o.count != f.count) std::abort();
      for (int i = 0; i < f.count; ++i)
        if (o.titles[size_t(i)] != (f.episodes[i].title ? f.episodes[i].title : "")) std::abort();
    }
  }
  tppod_feed_free(&f);
  return 0;
}
