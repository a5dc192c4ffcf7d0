// Feed links announced by an HTML page: a plain scan of its tags, not an HTML parser.
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "internal.h"
#include "tppod.h"

namespace {

// Scans an HTML page for link tags that announce a feed and returns them as a JSON array of url
// and title objects. tppod_discover_feeds walks from '<' to '>', has tag_attr pull rel, type, href
// and title out of each link tag, resolves the href against the page URL and keeps http results
// not seen before. json_escape then writes both strings, so the array stays valid JSON whatever
// bytes the page holds. A page without such links gives "[]" and success.
const char* find_ci(const char* h, size_t hn, const char* n, size_t from) {
  size_t nn = std::strlen(n);
  for (size_t i = from; i + nn <= hn; ++i)
    if (strncasecmp(h + i, n, nn) == 0) return h + i;
  return nullptr;
}

// A substring test, so type="application/rss+xml; charset=utf-8" still counts as RSS.
bool contains_ci(const std::string& h, const char* n) { return find_ci(h.data(), h.size(), n, 0) != nullptr; }

// The quoted value of the first fitting occurrence of name in the tag text.
std::string tag_attr(const char* tag, size_t len, const char* name, size_t max) {
  size_t from = 0;
  size_t nl = std::strlen(name);
  while (const char* hit = find_ci(tag, len, name, from)) {
    size_t i = hit - tag + nl;
    // A hit that turns out not to fit is passed by one byte, so the search goes on behind it and
    // the loop ends.
    from = hit - tag + 1;
    while (i < len && (tag[i] == ' ' || tag[i] == '\t' || tag[i] == '\n' || tag[i] == '\r')) ++i;
    if (i >= len || tag[i] != '=') continue;
    ++i;
    while (i < len && (tag[i] == ' ' || tag[i] == '\t')) ++i;
    // Only quoted values count; for an unquoted one the search moves to the next occurrence.
    if (i >= len || (tag[i] != '"' && tag[i] != '\'')) continue;
    char q = tag[i++];
    std::string v;
    while (i < len && tag[i] != q) {
      char c = tag[i];
      if (c == '&') {
        static const struct {
          const char* n;
          char c;
        } refs[] = {{"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
        bool done = false;
        for (auto& r : refs) {
          size_t rl = std::strlen(r.n);
          if (i + rl <= len && strncasecmp(tag + i, r.n, rl) == 0) {
            // At most max - 1 bytes are kept, but scanning runs on to the closing quote.
            if (v.size() < max - 1) v += r.c;
            i += rl;
            done = true;
            break;
          }
        }
        if (done) continue;
      }
      // Any other reference, such as &#38;, is copied as it stands.
      if (v.size() < max - 1) v += c;
      ++i;
    }
    return v;
  }
  return std::string();
}

// JSON string body: quote and backslash escaped, control bytes dropped, and
// bytes that are not UTF-8 written as U+FFFD so that a Latin-1 page still yields valid JSON.
void json_escape(std::string* o, const std::string& s) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = s.size();
  for (size_t i = 0; i < n;) {
    unsigned c = p[i];
    if (c < 0x80) {
      if (c == '"' || c == '\\') *o += '\\', *o += char(c);
      else if (c >= 0x20) *o += char(c);
      ++i;
      continue;
    }
    size_t k = 0;
    // Bounds for the second byte, narrowed after E0, ED, F0 and F4 to refuse overlong forms,
    // surrogates and values above U+10FFFF. ED A0 80 fails since A0 is above 9F, and becomes three
    // U+FFFD, one per byte.
    unsigned lo = 0x80, hi = 0xbf;
    if (c >= 0xc2 && c <= 0xdf) k = 1;
    else if (c >= 0xe0 && c <= 0xef) k = 2, lo = c == 0xe0 ? 0xa0 : 0x80, hi = c == 0xed ? 0x9f : 0xbf;
    else if (c >= 0xf0 && c <= 0xf4) k = 3, lo = c == 0xf0 ? 0x90 : 0x80, hi = c == 0xf4 ? 0x8f : 0xbf;
    bool ok = k && i + k < n;
    if (ok) {
      if (p[i + 1] < lo || p[i + 1] > hi) ok = false;
      for (size_t j = 2; ok && j <= k; ++j)
        if ((p[i + j] & 0xc0) != 0x80) ok = false;
    }
    if (ok) {
      o->append(s, i, k + 1);
      i += k + 1;
    } else {
      *o += "\xEF\xBF\xBD";
      ++i;
    }
  }
}

}  // namespace

// On success the caller owns *json_out and releases it with free; on failure it stays null and
// err, if given, holds the reason.
extern "C" int tppod_discover_feeds(const char* page, int64_t len, const char* page_url, char** json_out,
                                    char* err, int32_t err_cap) {
  if (err && err_cap > 0) err[0] = 0;
  if (!json_out) return -1;
  *json_out = nullptr;
  std::string out = "[";
  if (page && len > 0) {
    if (uint64_t(len) > kMaxFeedBytes) {
      if (err && err_cap > 0) std::snprintf(err, size_t(err_cap), "page larger than 16 MB");
      return -1;
    }
    try {
      std::vector<std::string> seen;
      const char* end = page + len;
      const char* p = page;
      for (;;) {
        const char* lt = static_cast<const char*>(std::memchr(p, '<', end - p));
        if (!lt || lt + 1 >= end) break;
        // Only the '<' is passed, not the whole construct, so link tags inside an HTML comment are
        // found as well.
        if (lt[1] == '!' || lt[1] == '/' || lt[1] == '?') {
          p = lt + 1;
          continue;
        }
        const char* gt = static_cast<const char*>(std::memchr(lt + 1, '>', end - lt - 1));
        if (!gt) break;
        const char* tag = lt + 1;
        size_t tl = gt - tag;
        p = gt + 1;
        // The length test comes first so that the comparison stays inside the tag, and it asks for
        // at least one byte after "link".
        if (tl < 5 || strncasecmp(tag, "link", 4) != 0) continue;
        std::string rel = tag_attr(tag, tl, "rel", 64), type = tag_attr(tag, tl, "type", 64),
                    href = tag_attr(tag, tl, "href", 2048), title = tag_attr(tag, tl, "title", 512);
        if (!contains_ci(rel, "alternate") || href.empty()) continue;
        static const char* types[] = {"application/rss+xml", "application/atom+xml", "application/feed+json",
                                      "application/rdf+xml", "text/rss+xml"};
        bool typed = false;
        for (auto* t : types) typed = typed || contains_ci(type, t);
        if (!typed) continue;
        char* abs = tppod_resolve_url(href.c_str(), page_url);
        if (!abs) continue;
        std::string u(abs);
        std::free(abs);
        // Tested after resolving, since a relative href has no scheme of its own.
        if (!tppod_url_is_http(u.c_str())) continue;
        bool dup = false;
        // Compares resolved URLs, so "feed.xml" and its absolute form give one entry.
        for (auto& s : seen) dup = dup || s == u;
        if (dup) continue;
        // seen also tells whether an entry was written before, and so whether a comma is due.
        if (!seen.empty()) out += ',';
        out += "{\"url\":\"";
        json_escape(&out, u);
        out += "\",\"title\":\"";
        json_escape(&out, title);
        out += "\"}";
        seen.push_back(u);
      }
    } catch (const std::bad_alloc&) {
      if (err && err_cap > 0) std::snprintf(err, size_t(err_cap), "out of memory");
      return -1;
    }
  }
  out += ']';
  *json_out = xstrdup_u(out.c_str());
  if (!*json_out) {
    if (err && err_cap > 0) std::snprintf(err, size_t(err_cap), "out of memory");
    return -1;
  }
  return 0;
}
