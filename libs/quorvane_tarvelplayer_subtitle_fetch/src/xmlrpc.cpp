// XML-RPC answer reader: just enough XML for methodResponse documents.
#include <cstring>
#include <new>

#include "tpsf.h"

namespace tpsf {

// Reads an XML-RPC methodResponse into a tree of XValue nodes by recursive descent. xmlrpc_parse
// checks the outer tags, then Reader::value fills a node and calls itself through members and
// elements for nested ones. Names and text are views into the document until decode copies them
// into the tree, so the document has to live only as long as the parse. get and str search the
// finished tree and return pointers into it, which last no longer than the tree; of duplicate
// names the first wins.
const XValue* XValue::get(std::string_view name) const {
  if (kind != Struct) return nullptr;
  for (const auto& m : members)
    if (m.name == name) return &m.value;
  return nullptr;
}

// Numbers and booleans come back as the text that was sent. An empty element gives a pointer to an
// empty string, so null means that the member is missing or is a struct or array.
const std::string* XValue::str(std::string_view name) const {
  const XValue* v = get(name);
  if (!v || v->kind == Struct || v->kind == Array) return nullptr;
  return &v->text;
}

namespace {

// Bounds the recursion from value through members or elements back to value, so a deeply nested
// document fails instead of using up the stack.
constexpr int kMaxDepth = 32;
// Applies to each struct or array on its own, not to the document as a whole.
constexpr size_t kMaxItems = 100000;

bool ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

void put_utf8(std::string& out, uint32_t cp) {
  // Zero would put a NUL inside the text, and surrogates or values above 0x10FFFF have no valid
  // UTF-8 form, so U+FFFD takes their place.
  if (cp == 0 || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = 0xFFFD;
  if (cp < 0x80) {
    out += char(cp);
  } else if (cp < 0x800) {
    out += char(0xC0 | (cp >> 6));
    out += char(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    // Example: U+20AC gives E2 82 AC.
    out += char(0xE0 | (cp >> 12));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  } else {
    out += char(0xF0 | (cp >> 18));
    out += char(0x80 | ((cp >> 12) & 0x3F));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  }
}

// Decodes entities; an unknown or malformed one stays as written.
std::string decode(std::string_view t) {
  std::string out;
  // Enough for the whole result, as no entity decodes to more bytes than it takes up in the
  // source.
  out.reserve(t.size());
  for (size_t i = 0; i < t.size(); ++i) {
    if (t[i] != '&') {
      out += t[i];
      continue;
    }
    size_t semi = t.find(';', i + 1);
    // Leaves at most 11 characters between '&' and ';'. Otherwise only the '&' is copied and the
    // scan goes on right behind it.
    if (semi == std::string_view::npos || semi - i > 12) {
      out += '&';
      continue;
    }
    std::string_view name = t.substr(i + 1, semi - i - 1);
    const char* named = nullptr;
    if (name == "lt") named = "<";
    else if (name == "gt") named = ">";
    else if (name == "amp") named = "&";
    else if (name == "quot") named = "\"";
    else if (name == "apos") named = "'";
    if (named) {
      out += named;
      // The loop's ++i then steps over the ';'. Decoded text isn't scanned again, so "&amp;lt;"
      // ends as "&lt;".
      i = semi;
      continue;
    }
    if (name.size() >= 2 && name[0] == '#') {
      bool hex = name[1] == 'x' || name[1] == 'X';
      std::string_view digits = name.substr(hex ? 2 : 1);
      // With the length limit above, at most ten digits get here, which fit 64 bits but not always
      // 32.
      uint64_t v = 0;
      bool ok = !digits.empty();
      for (char c : digits) {
        int d;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (hex && c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else if (hex && c >= 'A' && c <= 'F') d = c - 'A' + 10;
        else {
          ok = false;
          break;
        }
        v = v * (hex ? 16 : 10) + uint64_t(d);
      }
      if (ok) {
        // The range check comes before the narrowing: 4294967361 would otherwise wrap to 65 and
        // yield 'A'.
        put_utf8(out, v > 0x10FFFF ? 0xFFFD : uint32_t(v));
        i = semi;
        continue;
      }
    }
    out += '&';
  }
  return out;
}

// name points into the document and holds no attributes; empty marks the <x/> form, which has no
// closing tag to wait for.
struct Tag {
  std::string_view name;
  bool closing = false;
  bool empty = false;
};

class Reader {
 public:
  explicit Reader(std::string_view d) : p_(d.data()), end_(d.data() + d.size()) {}

  // White space, processing instructions and comments between tags.
  bool skip() {
    for (;;) {
      while (p_ < end_ && ws(*p_)) ++p_;
      if (starts("<?")) {
        if (!skip_past(2, "?>")) return false;
      } else if (starts("<!--")) {
        if (!skip_past(4, "-->")) return false;
      } else {
        return true;
      }
    }
  }

  // The position isn't put back on failure, here or in expect, so callers give up the parse after
  // false.
  bool tag(Tag& t) {
    if (!skip() || p_ >= end_ || *p_ != '<') return false;
    ++p_;
    t.closing = p_ < end_ && *p_ == '/';
    if (t.closing) ++p_;
    const char* n = p_;
    while (p_ < end_ && !ws(*p_) && *p_ != '/' && *p_ != '>') ++p_;
    t.name = std::string_view(n, size_t(p_ - n));
    const char* gt = static_cast<const char*>(std::memchr(p_, '>', size_t(end_ - p_)));
    if (!gt) return false;
    // gt > p_ makes sure that the character before '>' lies behind the name.
    t.empty = gt > p_ && gt[-1] == '/';
    p_ = gt + 1;
    return !t.name.empty();
  }

  bool expect(std::string_view name, bool closing, Tag* out = nullptr) {
    Tag t;
    if (!tag(t) || t.name != name || t.closing != closing) return false;
    if (out) *out = t;
    return true;
  }

  // Raw text up to the next '<'.
  std::string_view text() {
    const char* s = p_;
    while (p_ < end_ && *p_ != '<') ++p_;
    return std::string_view(s, size_t(p_ - s));
  }

  // After an opening, non-empty "value" tag.
  bool value(XValue& v, int depth) {
    if (depth > kMaxDepth) return false;
    // Counts as the value only if "</value>" comes next, since an untyped value is a string.
    // Before a typed element it is dropped.
    std::string_view lead = text();
    Tag t;
    if (!tag(t)) return false;
    if (t.closing) {
      if (t.name != "value") return false;
      v.kind = XValue::String;
      v.text = decode(lead);
      return true;
    }
    if (t.name == "struct") {
      v.kind = XValue::Struct;
      if (!t.empty && !members(v, depth)) return false;
    } else if (t.name == "array") {
      v.kind = XValue::Array;
      if (!t.empty && !elements(v, depth)) return false;
    } else {
      // base64 content stays encoded in text; decoding it is up to the caller.
      if (t.name == "string" || t.name == "base64") v.kind = XValue::String;
      else if (t.name == "int" || t.name == "i4" || t.name == "i8") v.kind = XValue::Int;
      else if (t.name == "double") v.kind = XValue::Double;
      else if (t.name == "boolean") v.kind = XValue::Bool;
      else if (t.name == "nil") v.kind = XValue::Nil;
      else return false;
      if (!t.empty) {
        std::string_view body = text();
        if (!expect(t.name, true)) return false;
        v.text = decode(body);
      }
    }
    return expect("value", true);
  }

 private:
  bool starts(const char* s) const {
    size_t n = std::strlen(s);
    return size_t(end_ - p_) >= n && std::memcmp(p_, s, n) == 0;
  }
  bool skip_past(size_t open_len, const char* s) {
    std::string_view rest(p_, size_t(end_ - p_));
    // The search starts behind the opener, so the "-->" inside "<!-->" doesn't close the comment.
    size_t at = rest.find(s, open_len);
    if (at == std::string_view::npos) return false;
    p_ += at + std::strlen(s);
    return true;
  }

  bool members(XValue& v, int depth) {
    for (;;) {
      Tag t;
      if (!tag(t)) return false;
      if (t.closing) return t.name == "struct";
      if (t.name != "member") return false;
      if (v.members.size() >= kMaxItems) return false;
      v.members.emplace_back();
      // The reference stays valid because v.members grows again only after this member is done;
      // nested values fill vectors of their own.
      auto& m = v.members.back();
      if (t.empty) continue;
      for (;;) {
        Tag u;
        if (!tag(u)) return false;
        if (u.closing) {
          if (u.name != "member") return false;
          break;
        }
        if (u.name == "name") {
          m.name.clear();
          if (!u.empty) {
            m.name = decode(text());
            if (!expect("name", true)) return false;
          }
        } else if (u.name == "value") {
          // A repeated value replaces the earlier one; without the reset, their members or
          // elements would pile up.
          m.value = XValue();
          if (!u.empty && !value(m.value, depth + 1)) return false;
        } else {
          return false;
        }
      }
    }
  }

  bool elements(XValue& v, int depth) {
    Tag t;
    if (!expect("data", false, &t)) return false;
    if (!t.empty) {
      for (;;) {
        Tag u;
        if (!tag(u)) return false;
        if (u.closing) {
          if (u.name != "data") return false;
          break;
        }
        if (u.name != "value" || v.elems.size() >= kMaxItems) return false;
        v.elems.emplace_back();
        if (!u.empty && !value(v.elems.back(), depth + 1)) return false;
      }
    }
    return expect("array", true);
  }

  const char* p_;
  const char* end_;
};

}  // namespace

// A fault answer also returns XMLRPC_OK, so callers must look at both the code and fault. Only the
// first param is read, and nothing after its closing value tag is checked. After a failure out may
// hold part of a tree.
int xmlrpc_parse(std::string_view doc, XValue& out, bool& fault) {
  out = XValue();
  fault = false;
  try {
    Reader r(doc);
    if (!r.expect("methodResponse", false)) return XMLRPC_BAD;
    Tag t;
    if (!r.tag(t) || t.closing) return XMLRPC_BAD;
    if (t.name == "params") {
      if (!r.expect("param", false)) return XMLRPC_BAD;
    } else if (t.name == "fault") {
      // A fault holds its value directly, with no param tag between.
      fault = true;
    } else {
      return XMLRPC_BAD;
    }
    Tag v;
    if (!r.expect("value", false, &v)) return XMLRPC_BAD;
    if (v.empty) return XMLRPC_OK;  // an empty string
    return r.value(out, 1) ? XMLRPC_OK : XMLRPC_BAD;
  } catch (const std::bad_alloc&) {
    return XMLRPC_OOM;
  }
}

}  // namespace tpsf
