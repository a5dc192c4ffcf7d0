// The reader: one pass over the input, an explicit stack of open containers (no
// recursion), nodes appended in preorder, text copied into one arena per document.
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

#include "tpjson.h"
#include "utf8.h"

namespace tpjson {

namespace {

// Storage for the node array and the text arena. A big document touches every page of
// them once, and with 4 KiB pages the page faults cost more than the parsing: large
// blocks are mapped directly with huge pages requested, and grow by remapping.
struct Block {
  // Requests below 4 MiB stay on the heap through realloc; from there on the block is mapped, in
  // whole steps of 2 MiB.
  static constexpr size_t kMapMin = size_t(4) << 20;
  static constexpr size_t kHuge = size_t(2) << 20;
  char* p = nullptr;
  size_t bytes = 0;
  // Tells release() whether p came from mmap or from realloc. It must change together with p,
  // since the two need different calls to give the memory back.
  bool mapped = false;

  Block() = default;
  // The block owns its memory, so a copy would lead to a second release. Ownership moves through
  // swap().
  Block(const Block&) = delete;
  Block& operator=(const Block&) = delete;
  ~Block() { release(); }

  // Grows to at least n bytes, keeping the contents.
  void reserve(size_t n) {
    // A block never shrinks here. A mapped one holds at least 4 MiB, so it never gets as far as
    // the realloc branch below.
    if (n <= bytes) return;
    if (n < kMapMin) {
      // On failure realloc leaves the old memory valid and p still owns it, so the destructor can
      // release it after the throw.
      void* q = std::realloc(p, n);
      if (!q) throw std::bad_alloc();
      p = static_cast<char*>(q);
      bytes = n;
      return;
    }
    // Rounds up to a multiple of 2 MiB, for example 5 MiB to 6 MiB. The caller reads the real size
    // from bytes.
    size_t nb = (n + kHuge - 1) & ~(kHuge - 1);
    void* q;
    if (mapped) {
      // The mapping may move, so pointers into the block are stale after this call although its
      // contents are kept.
      q = mremap(p, bytes, nb, MREMAP_MAYMOVE);
      if (q == MAP_FAILED) throw std::bad_alloc();
    } else {
      q = mmap(nullptr, nb, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (q == MAP_FAILED) throw std::bad_alloc();
      madvise(q, nb, MADV_HUGEPAGE);  // a hint: failure is harmless
      // The first step from heap to mapping copies the old contents by hand. The heap copy is
      // freed only after that, and a failed mmap leaves it untouched.
      if (bytes) std::memcpy(q, p, bytes);
      std::free(p);
    }
    p = static_cast<char*>(q);
    bytes = nb;
    mapped = true;
  }

  void release() {
    if (mapped)
      munmap(p, bytes);
    else
      std::free(p);
    // Resetting the fields makes a second release, such as the one in the destructor, do nothing.
    p = nullptr;
    bytes = 0;
    mapped = false;
  }

  void swap(Block& o) {
    std::swap(p, o.p);
    std::swap(bytes, o.bytes);
    std::swap(mapped, o.mapped);
  }
};

}  // namespace

// Everything a parsed document refers to: the nodes live in node_block and their text in
// arena_block. Values handed out point into the nodes, so they stop being valid when the document
// is parsed again or destroyed.
struct Document::Impl {
  Block node_block;
  Block arena_block;
  Node* nodes = nullptr;
  size_t count = 0;
  bool ok = false;
  size_t error_pos = 0;
  // Points to string literals, so it needs no release and outlives the parser that reported it.
  const char* error_msg = "";
  size_t end_pos = 0;

  void release() {
    node_block.release();
    arena_block.release();
    nodes = nullptr;
    count = 0;
  }
};

namespace {

// Character classes, one table: bit 1 whitespace, bit 2 plain in a "..." string,
// bit 4 plain in a '...' string, bit 8 unquoted member name.
enum : uint8_t { C_WS = 1, C_DQ = 2, C_SQ = 4, C_NAME = 8 };

struct Classes {
  uint8_t t[256];
  constexpr Classes() : t() {
    for (int c = 0; c < 256; ++c) {
      uint8_t v = 0;
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') v |= C_WS;
      // Bytes from 0x80 on are left out on purpose: they leave the fast copy loop so that their
      // UTF-8 form gets checked.
      if (c >= 0x20 && c < 0x80 && c != '\\') {
        if (c != '"') v |= C_DQ;
        if (c != '\'') v |= C_SQ;
      }
      // Non-ASCII bytes count as name characters here and are validated later by read_name. A
      // digit may also begin a name.
      if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$' ||
          c >= 0x80)
        v |= C_NAME;
      t[c] = v;
    }
  }
};
constexpr Classes kClass;

// A character below '0' wraps to a huge unsigned value, so one comparison covers both ends.
inline bool is_digit(unsigned char c) { return unsigned(c - '0') < 10; }

inline int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  // Setting bit 0x20 turns 'A'-'F' into 'a'-'f'. Digits were handled above, so the change cannot
  // affect them.
  c |= 0x20;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The word must be given in lower case, because only the input side is folded.
inline bool ieq(const unsigned char* p, const unsigned char* end, const char* word) {
  size_t n = std::strlen(word);
  if (size_t(end - p) < n) return false;
  for (size_t i = 0; i < n; ++i)
    if ((p[i] | 0x20) != static_cast<unsigned char>(word[i])) return false;
  return true;
}

// High bit set in each byte of the result that was zero in v (and possibly in bytes
// above one that was: only the lowest flagged byte is used).
inline uint64_t has_zero_byte(uint64_t v) { return (v - 0x0101010101010101ull) & ~v & 0x8080808080808080ull; }

// State for one parse. The input and the arena belong to others, while the node block is owned
// here until Document::parse takes it over. If parsing fails or throws, the nodes go away with
// this object.
struct Parser {
  const unsigned char* beg;
  const unsigned char* p;
  const unsigned char* end;
  uint32_t flags;

  Block node_block;
  Node* nodes = nullptr;
  size_t count = 0;
  size_t cap = 0;
  char* out = nullptr;  // arena cursor
  // Holds node indexes, not pointers, because push() may move the node array while containers are
  // still open.
  std::vector<size_t> stack;

  const char* err = nullptr;
  size_t err_pos = 0;

  // Records the message and the byte offset, and returns false so that a caller can fail and leave
  // in one statement.
  bool fail(const char* msg, const unsigned char* at) {
    err = msg;
    err_pos = size_t(at - beg);
    return false;
  }
  bool fail_end() { return fail("unexpected end of data", end); }

  // Appends an uninitialised node, whose fields the caller has to fill. The returned pointer is
  // good only until the next push, which may move the array.
  Node* push() {
    if (count == cap) {
      node_block.reserve((cap ? cap * 2 : 64) * sizeof(Node));
      nodes = reinterpret_cast<Node*>(node_block.p);
      // Capacity is taken from the block's real size, since a mapped block may be larger than
      // requested.
      cap = node_block.bytes / sizeof(Node);
    }
    return &nodes[count++];
  }

  bool skip_comment() {
    // p at '/', comments allowed
    const unsigned char* start = p;
    // Returning true without moving p is the sign for "no comment here", which skip_ws recognises
    // by comparing positions.
    if (end - p < 2) return true;
    if (p[1] == '/') {
      // Stops at the newline without consuming it; skip_ws then takes it as whitespace. The end of
      // the input closes such a comment as well.
      p += 2;
      while (p < end && *p != '\n') ++p;
      return true;
    }
    if (p[1] == '*') {
      p += 2;
      for (;;) {
        const void* star = std::memchr(p, '*', size_t(end - p));
        if (!star) return fail("unclosed comment", start);
        p = static_cast<const unsigned char*>(star) + 1;
        if (p < end && *p == '/') {
          ++p;
          return true;
        }
      }
    }
    return true;
  }

  // Skips whitespace (and comments when allowed). False on an unclosed comment.
  inline bool skip_ws() {
    for (;;) {
      while (p < end && (kClass.t[*p] & C_WS)) ++p;
      if (p < end && *p == '/' && (flags & READ_ALLOW_COMMENTS)) {
        const unsigned char* before = p;
        if (!skip_comment()) return false;
        if (p == before) return true;  // a lone '/', left for the caller to refuse
        continue;
      }
      return true;
    }
  }

  // Fills a leaf node whose text lies in the arena. The length does not include the terminator and
  // is the one to trust, since an escaped zero can put a NUL inside the text.
  void set_text(Node* n, Type t, const char* s, size_t len) {
    n->type = t;
    n->flags = 0;
    n->pad = 0;
    n->len = len;
    n->span = 1;
    n->v.s = s;
  }

  // Reads a quoted string (p at the opening quote) into the arena.
  bool read_string(Node* n) {
    const unsigned char q = *p;
    const uint8_t plain = q == '"' ? C_DQ : C_SQ;
    const bool allow_invalid = flags & READ_ALLOW_INVALID_UNICODE;
    char* const start = out;
    ++p;
    // The quote repeated in all eight bytes: XOR with a word of input gives a zero byte wherever
    // the quote occurs.
    const uint64_t quote8 = 0x0101010101010101ull * q;
    for (;;) {
      // Plain ASCII runs are the common case: copy eight bytes at a time until one of
      // them needs a look (a quote, a backslash, a control or a non-ASCII byte). The
      // arena cursor never runs ahead of the input's by more than one byte and the
      // arena has 16 to spare, so the eight bytes stored here stay inside it.
      while (end - p >= 8) {
        uint64_t v;
        std::memcpy(&v, p, 8);
        std::memcpy(out, &v, 8);
        // Four conditions are merged: a quote, a backslash, a byte below 0x20, and, through v
        // itself, a byte with its high bit set. Borrows can flag later bytes wrongly, but never
        // one before the first true match.
        uint64_t special = has_zero_byte(v ^ quote8) | has_zero_byte(v ^ 0x5C5C5C5C5C5C5C5Cull) |
                           ((v - 0x2020202020202020ull) & ~v) | v;
        special &= 0x8080808080808080ull;
        if (special) {
          // The lowest flagged byte is the first in the input on a little-endian machine. For
          // ab"cdefg the lowest flag is bit 23, and 23 / 8 gives 2 plain characters.
          size_t k = size_t(__builtin_ctzll(special)) / 8;
          // All eight bytes were already stored, but the cursors advance over the plain ones
          // alone; what follows overwrites the rest.
          p += k;
          out += k;
          break;
        }
        p += 8;
        out += 8;
      }
      while (p < end && (kClass.t[*p] & plain)) *out++ = char(*p++);
      if (p == end) return fail_end();
      unsigned char c = *p;
      if (c == q) {
        ++p;
        break;
      }
      if (c == '\\') {
        if (!read_escape()) return false;
      } else if (c < 0x20) {
        return fail("control character in string", p);
      } else if (c >= 0x80) {
        bool valid;
        // The whole sequence is copied at once. When invalid input is allowed, its bytes pass
        // through unchanged.
        size_t len = detail::utf8_seq(p, size_t(end - p), &valid);
        if (!valid && !allow_invalid) return fail("invalid UTF-8", p);
        std::memcpy(out, p, len);
        out += len;
        p += len;
      } else {
        *out++ = char(c);  // the other quote character
        ++p;
      }
    }
    // Measured before the terminator is written, so the NUL is not counted.
    size_t len = size_t(out - start);
    *out++ = '\0';
    set_text(n, Type::String, start, len);
    return true;
  }

  bool read_hex4(const unsigned char* at, uint32_t* cu) {
    // With fewer than four bytes left, a wrong character is still reported as a bad escape. The
    // input counts as cut short only if all that remains is hex digits.
    if (end - at < 4) {
      for (const unsigned char* h = at; h < end; ++h)
        if (hex_value(*h) < 0) return fail("invalid escape sequence", at - 2);
      return fail_end();
    }
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      int h = hex_value(at[i]);
      // at points behind the 'u', so at - 2 is the backslash where the escape began.
      if (h < 0) return fail("invalid escape sequence", at - 2);
      v = v << 4 | uint32_t(h);
    }
    *cu = v;
    return true;
  }

  // Decodes one escape with p at the backslash and leaves p behind it. The output is shorter than
  // the source, which the fixed arena size relies on.
  bool read_escape() {
    const unsigned char* bs = p;  // at '\\'
    if (end - p < 2) return fail_end();
    unsigned char e = p[1];
    p += 2;
    switch (e) {
      case '"': *out++ = '"'; return true;
      case '\\': *out++ = '\\'; return true;
      case '/': *out++ = '/'; return true;
      case 'b': *out++ = '\b'; return true;
      case 'f': *out++ = '\f'; return true;
      case 'n': *out++ = '\n'; return true;
      case 'r': *out++ = '\r'; return true;
      case 't': *out++ = '\t'; return true;
      case '\'':
        if (flags & READ_ALLOW_SINGLE_QUOTES) {
          *out++ = '\'';
          return true;
        }
        return fail("invalid escape sequence", bs);
      case 'u': break;
      default: return fail("invalid escape sequence", bs);
    }
    uint32_t cu;
    if (!read_hex4(p, &cu)) return false;
    p += 4;
    if (cu >= 0xD800 && cu <= 0xDBFF) {
      uint32_t lo;
      if (end - p >= 6 && p[0] == '\\' && p[1] == 'u' && read_hex4(p + 2, &lo) && lo >= 0xDC00 && lo <= 0xDFFF) {
        p += 6;
        out = detail::utf8_encode(out, 0x10000 + ((cu - 0xD800) << 10) + (lo - 0xDC00));
        return true;
      }
      err = nullptr;  // a bad second escape is reported when it is read on its own
      if (!(flags & READ_ALLOW_INVALID_UNICODE)) return fail("lone surrogate escape", bs);
    } else if (cu >= 0xDC00 && cu <= 0xDFFF) {
      if (!(flags & READ_ALLOW_INVALID_UNICODE)) return fail("lone surrogate escape", bs);
    }
    // A lone surrogate gets this far only when invalid Unicode is allowed, and is then encoded as
    // it stands.
    out = detail::utf8_encode(out, cu);
    return true;
  }

  bool read_name(Node* n) {
    // An unquoted member name: p at a name character.
    const bool allow_invalid = flags & READ_ALLOW_INVALID_UNICODE;
    char* const start = out;
    // The run ends at the first byte outside the name class. That byte is not consumed, so run()
    // can look for the colon there.
    while (p < end && (kClass.t[*p] & C_NAME)) {
      if (*p >= 0x80) {
        bool valid;
        size_t len = detail::utf8_seq(p, size_t(end - p), &valid);
        if (!valid && !allow_invalid) return fail("invalid UTF-8", p);
        std::memcpy(out, p, len);
        out += len;
        p += len;
      } else {
        *out++ = char(*p++);
      }
    }
    size_t len = size_t(out - start);
    *out++ = '\0';
    set_text(n, Type::String, start, len);
    return true;
  }

  // Keeps the number exactly as written, from s up to p with its sign, so no digits are lost to
  // conversion.
  void set_raw(Node* n, const unsigned char* s) {
    size_t len = size_t(p - s);
    std::memcpy(out, s, len);
    set_text(n, Type::Raw, out, len);
    out += len;
    *out++ = '\0';
  }

  void set_real(Node* n, double d) {
    n->type = Type::Real;
    n->flags = 0;
    n->pad = 0;
    n->len = 0;
    n->span = 1;
    n->v.d = d;
  }

  // NaN / Infinity and friends, p at the first letter; s where the literal (sign included) began.
  bool read_inf_nan(Node* n, const unsigned char* s, bool neg) {
    double d;
    const size_t left = size_t(end - p);
    // Catches input that ends within "infinity" after the first three letters. Without it "Infin"
    // would match "inf" below and leave "in" as stray text. Exactly three letters are a complete
    // "Inf".
    if (left < 8 && left > 3 && ieq(p, end, std::string("infinity", left).c_str())) return fail_end();
    // The long word has to be tried before "inf", which is its prefix.
    if (ieq(p, end, "infinity")) {
      p += 8;
      d = std::numeric_limits<double>::infinity();
    } else if (ieq(p, end, "inf")) {
      p += 3;
      d = std::numeric_limits<double>::infinity();
    } else if (ieq(p, end, "nan")) {
      p += 3;
      d = std::numeric_limits<double>::quiet_NaN();
    } else {
      // Cut short inside a word ("Infin") is the end of the data, anything else a bad character.
      size_t n = size_t(end - p);
      bool prefix = n < 8 && (ieq(p, end, std::string("infinity", n).c_str()) || (n < 3 && ieq(p, end, std::string("nan", n).c_str())));
      return fail(prefix ? "unexpected end of data" : "unexpected character", prefix ? end : p);
    }
    if (flags & READ_NUMBER_AS_RAW) {
      set_raw(n, s);
    } else {
      set_real(n, neg ? -d : d);
    }
    return true;
  }

  // Checks the JSON number grammar by hand while adding up the integer part, then chooses the node
  // type. p must be at a digit or a minus sign.
  bool read_number(Node* n) {
    const unsigned char* s = p;
    bool neg = false;
    if (*p == '-') {
      neg = true;
      ++p;
      if (p == end) return fail_end();
      if (!is_digit(*p)) {
        if (flags & READ_ALLOW_INF_NAN) {
          unsigned char c = *p | 0x20;
          if (c == 'i' || c == 'n') return read_inf_nan(n, s, true);
        }
        return fail("invalid number", p);
      }
    }
    uint64_t mag = 0;
    bool overflow = false;
    // A leading zero must stand alone before the fraction or exponent: "0.5" passes, "01" is
    // refused at the 1.
    if (*p == '0') {
      ++p;
      if (p < end && is_digit(*p)) return fail("invalid number", p);
    } else {
      // Scanning goes on after an overflow to find the end of the number. 18446744073709551615
      // still fits; one more sets the flag, and the number is then read as a double.
      while (p < end && is_digit(*p)) {
        unsigned d = unsigned(*p - '0');
        if (__builtin_mul_overflow(mag, 10u, &mag) || __builtin_add_overflow(mag, d, &mag)) overflow = true;
        ++p;
      }
    }
    bool integer = true;
    if (p < end && *p == '.') {
      integer = false;
      ++p;
      if (p == end) return fail_end();
      if (!is_digit(*p)) return fail("invalid number", p);
      while (p < end && is_digit(*p)) ++p;
    }
    if (p < end && (*p == 'e' || *p == 'E')) {
      integer = false;
      ++p;
      if (p < end && (*p == '+' || *p == '-')) ++p;
      if (p == end) return fail_end();
      if (!is_digit(*p)) return fail("invalid number", p);
      while (p < end && is_digit(*p)) ++p;
    }
    // Raw mode leaves here, after the grammar check but before any conversion, so size does not
    // matter to it.
    if (flags & READ_NUMBER_AS_RAW) {
      set_raw(n, s);
      return true;
    }
    n->flags = 0;
    n->pad = 0;
    n->len = 0;
    n->span = 1;
    if (integer && !overflow) {
      if (!neg) {
        n->type = Type::Uint;
        n->v.u = mag;
        return true;
      }
      // A magnitude of exactly 2^63 is still allowed: 0 - mag wraps in unsigned arithmetic to the
      // bit pattern of INT64_MIN. Larger negative magnitudes fall through to the double.
      if (mag <= uint64_t(1) << 63) {
        n->type = Type::Sint;
        n->v.i = int64_t(0 - mag);
        return true;
      }
    }
    double d;
    auto r = std::from_chars(reinterpret_cast<const char*>(s), reinterpret_cast<const char*>(p), d,
                             std::chars_format::general);
    // from_chars does not store a value when out of range, so d must be set on both paths below:
    // 1e400 becomes infinity or an error, 1e-400 becomes zero.
    if (r.ec == std::errc::result_out_of_range) {
      if (overflows(s)) {
        if (!(flags & READ_ALLOW_INF_NAN)) return fail("number out of range", s);
        d = std::numeric_limits<double>::infinity();
      } else {
        d = 0.0;
      }
      // Needed only here, since from_chars has already applied the sign to values it could
      // convert.
      if (neg) d = -d;
    } else if (r.ec != std::errc() || r.ptr != reinterpret_cast<const char*>(p)) {
      return fail("invalid number", s);  // cannot happen for text that passed the grammar
    }
    set_real(n, d);
    return true;
  }

  // For a number from_chars found out of range (p just past it): too big, or too small?
  bool overflows(const unsigned char* s) const {
    // Meaningful only for a number already known to be out of range. "1e400" gives 1 + 400, which
    // is positive and so too big; "0.001e-400" gives -2 - 400, so too small.
    const unsigned char* q = s;
    if (*q == '-') ++q;
    long long magnitude = 0;  // decimal exponent of the first significant digit, plus one
    bool seen = false, frac = false;
    for (; q < p && *q != 'e' && *q != 'E'; ++q) {
      if (*q == '.') {
        frac = true;
        continue;
      }
      if (!seen) {
        if (*q != '0') {
          seen = true;
          if (!frac) ++magnitude;
        } else if (frac) {
          --magnitude;
        }
      } else if (!frac) {
        ++magnitude;
      }
    }
    long long e = 0;
    if (q < p) {
      ++q;
      bool eneg = false;
      if (*q == '+' || *q == '-') eneg = *q++ == '-';
      for (; q < p; ++q) {
        // Further digits are ignored once the exponent reaches 100000000, which keeps e below 10^9
        // and clear of overflow however long the text is.
        if (e < 100000000) e = e * 10 + (*q - '0');
      }
      if (eneg) e = -e;
    }
    return magnitude + e > 0;
  }

  bool literal(const char* word, size_t n) {
    if (size_t(end - p) >= n && std::memcmp(p, word, n) == 0) {
      p += n;
      return true;
    }
    // Report where the literal goes wrong.
    const unsigned char* q = p;
    // Walks the matching part to find the exact spot: "trxe" is reported at the x, while "tru" at
    // the end of the input counts as cut short.
    for (size_t i = 0; i < n && q < end && *q == static_cast<unsigned char>(word[i]); ++i) ++q;
    return fail(q == end ? "unexpected end of data" : "invalid literal", q);
  }

  void set_scalar(Node* n, Type t, uint8_t fl) {
    n->type = t;
    n->flags = fl;
    n->pad = 0;
    n->len = 0;
    n->span = 1;
    n->v.u = 0;
  }

  void open(Type t) {
    // The index is taken before push() and stored for close(), because the pointer n may be stale
    // by then.
    size_t idx = count;
    Node* n = push();
    n->type = t;
    n->flags = 0;
    n->pad = 0;
    n->len = 0;
    n->span = 1;
    n->v.u = 0;
    stack.push_back(idx);
  }

  void close() {
    size_t idx = stack.back();
    stack.pop_back();
    // The span counts the container itself and all nodes below it, so idx + span is the next node
    // after it. For [1,[2]] the inner array gets 2 and the outer one 4.
    nodes[idx].span = count - idx;
  }

  // A state machine built from labels: value reads one value, after decides what may follow it in
  // the innermost open container, key reads a member name and its colon. Nesting costs an entry in
  // stack and not a call, so deep input cannot exhaust the call stack.
  bool run() {
    if (end - p >= 3 && p[0] == 0xEF && p[1] == 0xBB && p[2] == 0xBF) {
      if (!(flags & READ_ALLOW_BOM)) return fail("byte order mark not allowed", p);
      p += 3;
    }
    if (!skip_ws()) return false;
    if (p == end) return fail("empty input", p);

  value:
    if (p == end) return fail_end();
    switch (*p) {
      case '{':
        open(Type::Object);
        ++p;
        if (!skip_ws()) return false;
        if (p < end && *p == '}') {
          ++p;
          close();
          goto after;
        }
        goto key;
      case '[':
        open(Type::Array);
        ++p;
        if (!skip_ws()) return false;
        if (p < end && *p == ']') {
          ++p;
          close();
          goto after;
        }
        // An array counts an element as soon as one is due: 1 here, then one more after each comma
        // that is not a trailing one.
        nodes[stack.back()].len = 1;
        goto value;
      case '"':
        if (!read_string(push())) return false;
        goto after;
      case 't':
        if (!literal("true", 4)) return false;
        set_scalar(push(), Type::Bool, 1);
        goto after;
      case 'f':
        if (!literal("false", 5)) return false;
        set_scalar(push(), Type::Bool, 0);
        goto after;
      case 'n':
        // With NaN allowed, 'n' may begin either word, and a following 'u' decides for null. A
        // lone 'n' at the end goes to read_inf_nan, which reports the end of the data.
        if ((flags & READ_ALLOW_INF_NAN) && !(end - p >= 2 && p[1] == 'u')) {
          if (!read_inf_nan(push(), p, false)) return false;
          goto after;
        }
        if (!literal("null", 4)) return false;
        set_scalar(push(), Type::Null, 0);
        goto after;
      case '-':
      case '0': case '1': case '2': case '3': case '4':
      case '5': case '6': case '7': case '8': case '9':
        if (!read_number(push())) return false;
        goto after;
      case '\'':
        if (!(flags & READ_ALLOW_SINGLE_QUOTES)) break;
        if (!read_string(push())) return false;
        goto after;
      case 'N': case 'I': case 'i':
        if (!(flags & READ_ALLOW_INF_NAN)) break;
        if (!read_inf_nan(push(), p, false)) return false;
        goto after;
      default:
        break;
    }
    return fail("unexpected character", p);

  after:
    // Leaves before skipping whitespace, so p stays directly behind the top-level value.
    // READ_STOP_WHEN_DONE depends on that for its end position.
    if (stack.empty()) goto done;
    if (!skip_ws()) return false;
    if (p == end) return fail_end();
    if (nodes[stack.back()].type == Type::Array) {
      if (*p == ',') {
        // Remembered so that the error for a trailing comma points at the comma and not at the
        // bracket.
        const unsigned char* comma = p;
        ++p;
        if (!skip_ws()) return false;
        if (p < end && *p == ']') {
          if (!(flags & READ_ALLOW_TRAILING_COMMAS)) return fail("trailing comma not allowed", comma);
          ++p;
          close();
          goto after;
        }
        ++nodes[stack.back()].len;
        goto value;
      }
      if (*p == ']') {
        ++p;
        close();
        goto after;
      }
      return fail("expected ',' or ']'", p);
    }
    if (*p == ',') {
      const unsigned char* comma = p;
      ++p;
      if (!skip_ws()) return false;
      if (p < end && *p == '}') {
        if (!(flags & READ_ALLOW_TRAILING_COMMAS)) return fail("trailing comma not allowed", comma);
        ++p;
        close();
        goto after;
      }
      goto key;
    }
    if (*p == '}') {
      ++p;
      close();
      goto after;
    }
    return fail("expected ',' or '}'", p);

  key:
    if (p == end) return fail_end();
    if (*p == '"' || (*p == '\'' && (flags & READ_ALLOW_SINGLE_QUOTES))) {
      if (!read_string(push())) return false;
    } else if ((flags & READ_ALLOW_UNQUOTED_NAMES) && (kClass.t[*p] & C_NAME)) {
      if (!read_name(push())) return false;
    } else {
      return fail("expected member name", p);
    }
    // Objects count members, not nodes: a name and its value add 1. The container is looked up by
    // index again, because the push for the name may have moved the array.
    ++nodes[stack.back()].len;
    if (!skip_ws()) return false;
    if (p == end) return fail_end();
    if (*p != ':') return fail("expected ':'", p);
    ++p;
    if (!skip_ws()) return false;
    goto value;

  done:
    return true;
  }
};

}  // namespace

Document::Document() : impl_(new Impl) {}
Document::~Document() { delete impl_; }
// The source is left without an Impl. The accessors check for that, and a later parse creates a
// new one.
Document::Document(Document&& o) noexcept : impl_(o.impl_) { o.impl_ = nullptr; }
Document& Document::operator=(Document&& o) noexcept {
  if (this != &o) {
    delete impl_;
    impl_ = o.impl_;
    o.impl_ = nullptr;
  }
  return *this;
}

bool Document::parse(const char* data, size_t len, uint32_t flags) {
  if (!impl_) impl_ = new Impl;
  Impl& d = *impl_;
  // Results of an earlier parse are dropped first, so values taken from them become invalid even
  // if this parse fails.
  d.release();
  d.ok = false;
  d.error_pos = 0;
  d.error_msg = "";
  d.end_pos = 0;
  // A null pointer is treated as empty input and ends in the error "empty input", whatever length
  // was passed.
  if (!data) len = 0;

  Parser ps;
  ps.beg = reinterpret_cast<const unsigned char*>(data);
  ps.p = ps.beg;
  ps.end = ps.beg + len;
  ps.flags = flags;
  // Unescaped text never outgrows its source; numbers and unquoted names are followed
  // by a delimiter byte that their terminating NUL can stand for, except at the very end.
  d.arena_block.reserve(len + 16);
  // The arena is sized once and does not grow during the parse: string nodes hold plain pointers
  // into it, which a move would break.
  ps.out = d.arena_block.p;
  // Starts from a guess of one node per eight input bytes plus 16, so 800 bytes get room for at
  // least 116. push() enlarges it when the input is denser.
  ps.node_block.reserve((len / 8 + 16) * sizeof(Node));
  ps.nodes = reinterpret_cast<Node*>(ps.node_block.p);
  ps.cap = ps.node_block.bytes / sizeof(Node);

  bool good;
  try {
    good = ps.run();
    if (good) {
      // The position directly behind the value, which is final when the caller wants to stop
      // there. Otherwise whitespace and permitted comments may follow, and it becomes len.
      d.end_pos = size_t(ps.p - ps.beg);
      if (!(flags & READ_STOP_WHEN_DONE)) {
        if (!ps.skip_ws()) {
          good = false;
        } else if (ps.p != ps.end) {
          good = ps.fail("unexpected content after document", ps.p);
        } else {
          d.end_pos = len;
        }
      }
    }
  } catch (...) {
    // An allocation can throw during the parse. The arena is released and ok is still false, so
    // the document stays usable, and the parser's destructor frees the nodes.
    d.release();
    throw;
  }
  if (!good) {
    d.release();
    d.error_msg = ps.err;
    d.error_pos = ps.err_pos;
    d.end_pos = 0;
    return false;
  }
  // Ownership of the nodes passes over without copying, so ps.nodes stays correct for the
  // document. The parser is left with the document's empty block.
  d.node_block.swap(ps.node_block);
  d.nodes = ps.nodes;
  d.count = ps.count;
  d.ok = true;
  return true;
}

// Nodes are stored in preorder, so the first one is the root. Without a successful parse the
// result is an empty Value.
Value Document::root() const { return impl_ && impl_->ok ? Value(impl_->nodes) : Value(); }
bool Document::ok() const { return impl_ && impl_->ok; }
size_t Document::error_pos() const { return impl_ ? impl_->error_pos : 0; }
const char* Document::error_msg() const { return impl_ ? impl_->error_msg : ""; }
size_t Document::end_pos() const { return impl_ ? impl_->end_pos : 0; }

}  // namespace tpjson
