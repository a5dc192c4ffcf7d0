// The compact writer and its text helpers.
#include <charconv>
#include <cmath>
#include <cstring>

#include "tpjson.h"
#include "utf8.h"

namespace tpjson {

namespace {

// Bytes a string can carry unchanged: printable ASCII other than '"' and '\\'.
struct Plain {
  // Indexed by byte value. Bytes from 0x80 up are false, which sends them to the UTF-8 check; 0x7F
  // counts as plain and is written unescaped.
  bool t[256];
  constexpr Plain() : t() {
    for (int c = 0; c < 256; ++c) t[c] = c >= 0x20 && c < 0x80 && c != '"' && c != '\\';
  }
};
constexpr Plain kPlain;

const char kHex[] = "0123456789abcdef";

// True when none of the eight bytes at p needs escaping or a UTF-8 check.
inline bool plain8(const unsigned char* p) {
  // Copying through memcpy allows p to have any alignment. Byte order does not matter, because
  // only the presence of a special byte is tested.
  uint64_t v;
  std::memcpy(&v, p, 8);
  // Sets the top bit of each zero byte. A borrow can also mark the byte above, but only if a lower
  // byte really was zero, so the yes or no answer stays exact.
  auto zero = [](uint64_t x) { return (x - 0x0101010101010101ull) & ~x; };
  // XOR turns a quote or backslash into a zero byte. The subtraction of 0x20 catches control
  // characters, and v itself contributes the top bit of non-ASCII bytes.
  uint64_t special = zero(v ^ 0x2222222222222222ull) | zero(v ^ 0x5C5C5C5C5C5C5C5Cull) |
                     ((v - 0x2020202020202020ull) & ~v) | v;
  return (special & 0x8080808080808080ull) == 0;
}

void append_u_escape(std::string& out, uint32_t cu) {
  // Writes exactly four digits, so cu must fit in 16 bits; larger code points are split by
  // append_escaped_cp first.
  char b[6] = {'\\', 'u', kHex[(cu >> 12) & 15], kHex[(cu >> 8) & 15], kHex[(cu >> 4) & 15], kHex[cu & 15]};
  out.append(b, 6);
}

void append_escaped_cp(std::string& out, uint32_t cp) {
  if (cp >= 0x10000) {
    // Code points beyond 16 bits become a surrogate pair. U+1F600 leaves 0xF600, whose upper part
    // 0x3D gives d83d and whose lower ten bits 0x200 give de00.
    cp -= 0x10000;
    append_u_escape(out, 0xD800 + (cp >> 10));
    append_u_escape(out, 0xDC00 + (cp & 0x3FF));
  } else {
    append_u_escape(out, cp);
  }
}

// A surrogate kept as three bytes (ED A0..BF 80..BF): what the reader stores for a
// lone surrogate escape in relaxed modes.
bool is_kept_surrogate(const unsigned char* p, size_t n) {
  return n >= 3 && p[0] == 0xED && p[1] >= 0xA0 && p[1] <= 0xBF && p[2] >= 0x80 && p[2] <= 0xBF;
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    if (*p < 0x80) {
      ++p;
      continue;
    }
    bool valid;
    size_t len = detail::utf8_seq(p, size_t(end - p), &valid);
    if (!valid) return false;
    p += len;
  }
  return true;
}

std::string sanitize_utf8(std::string_view s) {
  std::string out;
  // Only a starting size: a single bad byte grows to the three bytes of U+FFFD.
  out.reserve(s.size());
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    const auto* run = p;
    while (p < end && *p < 0x80) ++p;
    out.append(reinterpret_cast<const char*>(run), size_t(p - run));
    if (p == end) break;
    bool valid;
    size_t len = detail::utf8_seq(p, size_t(end - p), &valid);
    if (valid)
      out.append(reinterpret_cast<const char*>(p), len);
    else
      out.append("\xEF\xBF\xBD", 3);
    p += len;
  }
  return out;
}

bool append_string(std::string& out, std::string_view s, Utf8 policy, uint32_t flags) {
  // Remembers where this string starts, so that a refusal can remove everything it added, the
  // opening quote included.
  const size_t mark = out.size();
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  const bool esc_unicode = flags & WRITE_ESCAPE_UNICODE;
  const bool esc_slash = flags & WRITE_ESCAPE_SLASHES;
  out.push_back('"');
  while (p < end) {
    // Gathers the longest stretch that needs no escape, eight bytes at a time and then singly, and
    // copies it with one append.
    const auto* run = p;
    while (end - p >= 8 && plain8(p)) p += 8;
    while (p < end && kPlain.t[*p]) ++p;
    // The slash counts as plain in the table, so the run is searched again only when this flag is
    // set. For a/b this writes a and the escaped slash, and leaves run at b for the append below.
    if (esc_slash) {
      // Split the run at each '/'.
      for (const auto* q = run; q < p; ++q) {
        if (*q == '/') {
          out.append(reinterpret_cast<const char*>(run), size_t(q - run));
          out.append("\\/", 2);
          run = q + 1;
        }
      }
    }
    out.append(reinterpret_cast<const char*>(run), size_t(p - run));
    if (p == end) break;
    unsigned char c = *p;
    if (c < 0x80) {
      // Only quotes, backslashes and control characters get here, because the other ASCII bytes
      // are part of the run.
      switch (c) {
        case '"': out.append("\\\"", 2); break;
        case '\\': out.append("\\\\", 2); break;
        case '\b': out.append("\\b", 2); break;
        case '\f': out.append("\\f", 2); break;
        case '\n': out.append("\\n", 2); break;
        case '\r': out.append("\\r", 2); break;
        case '\t': out.append("\\t", 2); break;
        default: append_u_escape(out, c); break;
      }
      ++p;
      continue;
    }
    bool valid;
    size_t len = detail::utf8_seq(p, size_t(end - p), &valid);
    if (valid) {
      if (esc_unicode)
        append_escaped_cp(out, detail::utf8_decode(p, len));
      else
        out.append(reinterpret_cast<const char*>(p), len);
      p += len;
      continue;
    }
    switch (policy) {
      case Utf8::Refuse:
        out.resize(mark);
        return false;
      case Utf8::Replace:
        if (esc_unicode)
          append_u_escape(out, 0xFFFD);
        else
          out.append("\xEF\xBF\xBD", 3);
        p += len;
        break;
      case Utf8::Pass:
        // utf8_seq rejects ED A0 80 after its first byte, so the full three bytes are tested here.
        // They decode to 0xD800 and come out as one escape; other bad bytes are copied unchanged
        // even when escaping is on.
        if (esc_unicode && is_kept_surrogate(p, size_t(end - p))) {
          append_u_escape(out, detail::utf8_decode(p, 3));
          p += 3;
        } else {
          out.append(reinterpret_cast<const char*>(p), len);
          p += len;
        }
        break;
    }
  }
  out.push_back('"');
  return true;
}

bool append_real(std::string& out, double d) {
  // NaN and infinities have no JSON number form. Nothing has been appended yet, so put_real can
  // still choose a substitute.
  if (!std::isfinite(d)) return false;
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, d);
  size_t n = size_t(r.ptr - buf);
  bool whole = true;
  for (size_t i = 0; i < n; ++i) {
    if (buf[i] == '.' || buf[i] == 'e') {
      whole = false;
      break;
    }
  }
  out.append(buf, n);
  // to_chars gives the shortest text that reads back as the same double, which for 1.0 is just 1.
  // The suffix keeps it recognisable as a real; 1e+30 already has an exponent and stays as it is.
  if (whole) out.append(".0", 2);
  return true;
}

void append_uint(std::string& out, uint64_t u) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, u);
  out.append(buf, size_t(r.ptr - buf));
}

void append_int(std::string& out, int64_t i) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, i);
  out.append(buf, size_t(r.ptr - buf));
}

// ---- Writer -----------------------------------------------------------------

namespace {
// One such byte is kept per open container. An array is marked by the absence of S_OBJECT, and
// S_HAS_ITEM says that the next item needs a comma.
enum : uint8_t { S_OBJECT = 1, S_HAS_ITEM = 2 };
}

Writer::Writer(Utf8 policy, uint32_t flags) : policy_(policy), flags_(flags) {}

void Writer::clear() {
  // The policy and flags are kept, so the writer can be reused with the same settings.
  out_.clear();
  error_.clear();
  stack_.clear();
  after_key_ = false;
  done_ = false;
}

void Writer::fail(const char* msg) {
  // Keeps the first message, which names the original cause.
  if (error_.empty()) error_ = msg;
}

// Places the comma before a value, or refuses a value where none may go.
void Writer::before_value() {
  // An empty stack means root level, where a second value is refused once done_ is set.
  if (stack_.empty()) {
    if (done_) fail("more than one root value");
    return;
  }
  uint8_t& top = stack_.back();
  if (top & S_OBJECT) {
    // Inside an object key() has already written the comma, so only the pairing is checked.
    // Clearing after_key_ lets the next key in.
    if (!after_key_) fail("value without a key");
    after_key_ = false;
    return;
  }
  if (top & S_HAS_ITEM) out_.push_back(',');
  top |= S_HAS_ITEM;
}

Writer& Writer::begin_object() {
  if (!ok()) return *this;
  before_value();
  out_.push_back('{');
  stack_.push_back(S_OBJECT);
  return *this;
}

Writer& Writer::end_object() {
  if (!ok()) return *this;
  // The after_key_ test refuses to close an object whose last key has no value yet.
  if (stack_.empty() || !(stack_.back() & S_OBJECT) || after_key_) {
    fail("end_object without an open object");
    return *this;
  }
  out_.push_back('}');
  stack_.pop_back();
  if (stack_.empty()) done_ = true;
  return *this;
}

Writer& Writer::begin_array() {
  if (!ok()) return *this;
  before_value();
  out_.push_back('[');
  stack_.push_back(0);
  return *this;
}

Writer& Writer::end_array() {
  if (!ok()) return *this;
  if (stack_.empty() || (stack_.back() & S_OBJECT) || after_key_) {
    fail("end_array without an open array");
    return *this;
  }
  out_.push_back(']');
  stack_.pop_back();
  if (stack_.empty()) done_ = true;
  return *this;
}

Writer& Writer::key(std::string_view k) {
  if (!ok()) return *this;
  if (stack_.empty() || !(stack_.back() & S_OBJECT) || after_key_) {
    fail("key outside an object");
    return *this;
  }
  uint8_t& top = stack_.back();
  // The comma of a member goes before its key, so before_value adds none for the value that
  // follows.
  if (top & S_HAS_ITEM) out_.push_back(',');
  top |= S_HAS_ITEM;
  if (!append_string(out_, k, policy_, flags_)) {
    fail("invalid UTF-8 in a key");
    return *this;
  }
  out_.push_back(':');
  after_key_ = true;
  return *this;
}

// Shared start of the scalar methods; it returns from the calling method on error. The second ok()
// check catches a refusal by before_value, and done_ is set only afterwards because before_value
// reads its old state to detect a second root.
#define TPJSON_SCALAR_PROLOGUE \
  if (!ok()) return *this;     \
  before_value();              \
  if (!ok()) return *this;     \
  if (stack_.empty()) done_ = true;

Writer& Writer::null() {
  TPJSON_SCALAR_PROLOGUE
  out_.append("null", 4);
  return *this;
}

Writer& Writer::boolean(bool b) {
  TPJSON_SCALAR_PROLOGUE
  if (b)
    out_.append("true", 4);
  else
    out_.append("false", 5);
  return *this;
}

Writer& Writer::uint64(uint64_t u) {
  TPJSON_SCALAR_PROLOGUE
  append_uint(out_, u);
  return *this;
}

Writer& Writer::int64(int64_t i) {
  TPJSON_SCALAR_PROLOGUE
  append_int(out_, i);
  return *this;
}

bool Writer::put_real(double d) {
  if (append_real(out_, d)) return true;
  // If both flags are set, null wins over the NaN and Infinity spellings.
  if (flags_ & WRITE_INF_NAN_AS_NULL) {
    out_.append("null", 4);
  } else if (flags_ & WRITE_ALLOW_INF_NAN) {
    out_.append(std::isnan(d) ? "NaN" : d > 0 ? "Infinity" : "-Infinity");
  } else {
    fail("non-finite number");
    return false;
  }
  return true;
}

Writer& Writer::real(double d) {
  TPJSON_SCALAR_PROLOGUE
  put_real(d);
  return *this;
}

Writer& Writer::string(std::string_view s) {
  TPJSON_SCALAR_PROLOGUE
  if (!append_string(out_, s, policy_, flags_)) fail("invalid UTF-8 in a string");
  return *this;
}

Writer& Writer::raw(std::string_view text) {
  TPJSON_SCALAR_PROLOGUE
  out_.append(text);
  return *this;
}

#undef TPJSON_SCALAR_PROLOGUE

Writer& Writer::value(const Value& v) {
  if (!ok()) return *this;
  if (!v) return null();
  before_value();
  if (!ok()) return *this;
  const Node* n = v.node();
  const Node* const stop = n + n->span;
  // One pass over the nodes sizes the output closely, so it grows without copies.
  size_t estimate = 0;
  // Steps node by node rather than by span, so nested values and keys are counted too. A string is
  // charged two quotes and a separator; escapes are not counted, and the buffer can still grow if
  // there are many.
  for (const Node* c = n; c < stop; ++c) {
    switch (c->type) {
      case Type::String:
      case Type::Raw: estimate += c->len + 3; break;
      case Type::Uint:
      case Type::Sint:
      case Type::Real: estimate += 24; break;
      default: estimate += 6; break;
    }
  }
  out_.reserve(out_.size() + estimate + estimate / 16);
  // A read subtree is well formed, so it is written straight out: the writer's own
  // checks are only needed where it joins what was written before.
  struct Open {
    const Node* end;
    bool object;
    bool first;
  };
  std::vector<Open> open;
  for (;;) {
    // Runs before the stop test because the root container closes exactly at stop. It loops
    // because several containers can end at the same node, as in [[1]].
    while (!open.empty() && n == open.back().end) {
      out_.push_back(open.back().object ? '}' : ']');
      open.pop_back();
    }
    if (n == stop) break;
    if (!open.empty()) {
      Open& o = open.back();
      if (!o.first) out_.push_back(',');
      o.first = false;
      if (o.object) {
        if (!append_string(out_, std::string_view(n->v.s, n->len), policy_, flags_)) {
          fail("invalid UTF-8 in a key");
          return *this;
        }
        out_.push_back(':');
        // Moves from the key node to its value, which the switch below writes in the same pass.
        ++n;
      }
    }
    switch (n->type) {
      case Type::Null: out_.append("null", 4); break;
      case Type::Bool:
        if (n->flags)
          out_.append("true", 4);
        else
          out_.append("false", 5);
        break;
      case Type::Uint: append_uint(out_, n->v.u); break;
      case Type::Sint: append_int(out_, n->v.i); break;
      case Type::Real:
        // put_real has already recorded the error.
        if (!put_real(n->v.d)) return *this;
        break;
      case Type::Raw: out_.append(n->v.s, n->len); break;
      case Type::String:
        if (!append_string(out_, std::string_view(n->v.s, n->len), policy_, flags_)) {
          fail("invalid UTF-8 in a string");
          return *this;
        }
        break;
      case Type::Array:
        out_.push_back('[');
        // An empty array has its end right after itself, so the next pass closes it at once and
        // gives [].
        open.push_back({n + n->span, false, true});
        break;
      case Type::Object:
        out_.push_back('{');
        open.push_back({n + n->span, true, true});
        break;
    }
    ++n;
  }
  if (stack_.empty()) done_ = true;
  return *this;
}

// ---- trees ----------------------------------------------------------------------

Writer& write(Writer& w, const MValue& v) {
  struct Open {
    const MValue* m;
    // Index of the child to visit next; the children before it are already written or in progress.
    size_t next;
  };
  std::vector<Open> open;
  const MValue* cur = &v;
  for (;;) {
    // Stops the walk at the first error, whichever writer call in the previous pass caused it.
    if (!w.ok()) return w;
    if (cur) {
      switch (cur->type) {
        case Type::Null: w.null(); break;
        case Type::Bool: w.boolean(cur->b); break;
        case Type::Uint: w.uint64(cur->u); break;
        case Type::Sint: w.int64(cur->i); break;
        case Type::Real: w.real(cur->d); break;
        case Type::Raw: w.raw(cur->s); break;
        case Type::String: w.string(cur->s); break;
        case Type::Array:
          w.begin_array();
          open.push_back({cur, 0});
          break;
        case Type::Object:
          w.begin_object();
          open.push_back({cur, 0});
          break;
      }
      // A null cur means the value is written or its container opened, so the next step comes from
      // the innermost open container.
      cur = nullptr;
    }
    if (open.empty()) return w;
    Open& top = open.back();
    if (top.m->type == Type::Array) {
      if (top.next < top.m->arr.size()) {
        // The index moves on before the child is visited, because opening that child may
        // reallocate the stack and invalidate top.
        cur = &top.m->arr[top.next++];
      } else {
        w.end_array();
        open.pop_back();
      }
    } else {
      if (top.next < top.m->obj.size()) {
        const auto& kv = top.m->obj[top.next++];
        w.key(kv.first);
        cur = &kv.second;
      } else {
        w.end_object();
        open.pop_back();
      }
    }
  }
}

std::string to_string(const MValue& v, Utf8 policy, bool* ok) {
  Writer w(policy);
  write(w, v);
  if (ok) *ok = w.ok();
  // Partial output is dropped on failure and an empty string returned; ok may be null if the
  // caller does not need the result.
  return w.ok() ? w.take() : std::string();
}

std::string to_string(const Value& v, Utf8 policy, bool* ok) {
  Writer w(policy);
  // A null Value is no error here: it is written as null.
  w.value(v);
  if (ok) *ok = w.ok();
  return w.ok() ? w.take() : std::string();
}

}  // namespace tpjson
