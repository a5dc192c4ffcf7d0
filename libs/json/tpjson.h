// The tree's one JSON reader and writer, compiled privately into every library that
// speaks JSON (its symbols stay hidden in each copy).
//
// Reader: iterative (no recursion, any depth is safe), input by pointer and length
// (an embedded NUL is data), flag bits for the relaxed modes, byte-offset errors.
// The document owns all of its text: the input may be freed after parse().
// Writer: compact, members in the order written, locale-independent numbers,
// shortest round-trip reals, a per-writer UTF-8 policy.
#ifndef TPJSON_H
#define TPJSON_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace tpjson {

// ---- read flags -----------------------------------------------------------
enum : uint32_t {
  READ_STRICT = 0,
  READ_ALLOW_TRAILING_COMMAS = 1u << 0,  // [1,2,] {"a":1,}
  READ_ALLOW_COMMENTS = 1u << 1,         // // line and /* block */
  READ_ALLOW_INF_NAN = 1u << 2,          // NaN, Infinity, -Infinity (also nan, inf, any case)
  READ_NUMBER_AS_RAW = 1u << 3,          // every number is kept as its source text (Type::Raw)
  READ_ALLOW_INVALID_UNICODE = 1u << 4,  // invalid UTF-8 and lone surrogate escapes pass through
  READ_ALLOW_BOM = 1u << 5,              // a leading UTF-8 byte order mark is skipped
  READ_STOP_WHEN_DONE = 1u << 6,         // stop after the first value; end_pos() tells where
  READ_ALLOW_SINGLE_QUOTES = 1u << 7,    // 'string'
  READ_ALLOW_UNQUOTED_NAMES = 1u << 8,   // {name: 1} ([A-Za-z0-9_$] and bytes >= 0x80)
};

// The modes the libraries use.
constexpr uint32_t MODE_STRICT = READ_STRICT;
constexpr uint32_t MODE_BUNDLE = READ_ALLOW_TRAILING_COMMAS | READ_ALLOW_INVALID_UNICODE | READ_ALLOW_BOM;
constexpr uint32_t MODE_STRINGS = MODE_BUNDLE | READ_ALLOW_COMMENTS | READ_NUMBER_AS_RAW;
constexpr uint32_t MODE_TEMPLATE = READ_ALLOW_COMMENTS | READ_ALLOW_TRAILING_COMMAS | READ_ALLOW_INF_NAN |
                                   READ_NUMBER_AS_RAW | READ_ALLOW_INVALID_UNICODE | READ_ALLOW_BOM |
                                   READ_ALLOW_SINGLE_QUOTES | READ_ALLOW_UNQUOTED_NAMES |
                                   READ_STOP_WHEN_DONE;
constexpr uint32_t MODE_HANDLER_ARGS = READ_ALLOW_TRAILING_COMMAS | READ_ALLOW_COMMENTS | READ_ALLOW_INF_NAN |
                                       READ_NUMBER_AS_RAW | READ_ALLOW_INVALID_UNICODE | READ_ALLOW_BOM;
constexpr uint32_t MODE_VALIDATION = READ_ALLOW_BOM | READ_ALLOW_INVALID_UNICODE | READ_NUMBER_AS_RAW;

// ---- values ---------------------------------------------------------------
// Integers: a non-negative integer that fits 64 bits is Uint, a negative one that
// fits is Sint; other numbers (fraction, exponent, out of range) are Real.
// 1.0 is Real, -0 is Sint 0, -0.0 is Real. Reals are correctly rounded; one beyond the
// double range is refused ("number out of range") unless READ_ALLOW_INF_NAN makes it
// an infinity, one too small for it reads as 0. Raw holds a number's source text
// (READ_NUMBER_AS_RAW; NaN and Infinity literals then stay Raw too).
enum class Type : uint8_t { Null, Bool, Uint, Sint, Real, Raw, String, Array, Object };

struct Node;  // the document's preorder node array; opaque outside the module
struct Member;

class Value {
 public:
  Value() = default;
  explicit Value(const Node* n) : n_(n) {}

  // False for an absent value (a missing member, an index out of range).
  explicit operator bool() const { return n_ != nullptr; }
  bool exists() const { return n_ != nullptr; }

  Type type() const;  // Null for an absent value too; is_null() is false for it
  bool is_null() const { return n_ && type() == Type::Null; }
  bool is_bool() const { return n_ && type() == Type::Bool; }
  bool is_true() const;
  bool is_false() const;
  bool is_uint() const { return n_ && type() == Type::Uint; }
  bool is_sint() const { return n_ && type() == Type::Sint; }
  bool is_int() const { return is_uint() || is_sint(); }  // Uint or Sint
  bool is_real() const { return n_ && type() == Type::Real; }
  bool is_num() const { return is_int() || is_real(); }   // Uint, Sint or Real
  bool is_raw() const { return n_ && type() == Type::Raw; }
  bool is_str() const { return n_ && type() == Type::String; }
  bool is_arr() const { return n_ && type() == Type::Array; }
  bool is_obj() const { return n_ && type() == Type::Object; }
  bool is_ctn() const { return is_arr() || is_obj(); }

  bool get_bool() const;        // false unless Bool true
  uint64_t get_uint() const;    // the Uint value; 0 for other types
  int64_t get_sint() const;     // the Sint value, or a Uint that fits int64; 0 otherwise
  double get_real() const;      // the Real value; 0 for other types
  double get_num() const;       // Uint, Sint or Real as double; 0 otherwise
  // Checked integer reads: true when the value is an integer that fits.
  bool get_int64(int64_t* out) const;
  bool get_uint64(uint64_t* out) const;
  // String bytes (may contain NUL and, in relaxed modes, invalid UTF-8), or the
  // source text of a Raw number. Empty for other types.
  std::string_view get_str() const;

  // Array elements or object members; 0 for other types.
  size_t size() const;
  // Array element by index (linear walk); absent when out of range or not an array.
  Value at(size_t i) const;
  // First member of that name (exact bytes); absent when none or not an object.
  Value get(std::string_view key) const;
  // Last member of that name.
  Value get_last(std::string_view key) const;

  // Iteration: for (Value v : arr.elements()) ...; for (Member m : obj.members()) ...
  class ElementRange;
  class MemberRange;
  ElementRange elements() const;
  MemberRange members() const;

  const Node* node() const { return n_; }
  bool operator==(const Value& o) const { return n_ == o.n_; }

 private:
  const Node* n_ = nullptr;
};

struct Member {
  std::string_view key;
  Value value;
};

struct Node {
  Type type;
  uint8_t flags;    // bool value for Bool
  uint32_t pad;
  size_t len;       // string/raw length; element or member count for containers
  size_t span;      // nodes in this subtree, itself included (object members are key, value pairs)
  union {
    uint64_t u;
    int64_t i;
    double d;
    const char* s;  // String and Raw text (NUL-terminated copy owned by the document)
  } v;
};

class Value::ElementRange {
 public:
  class iterator {
   public:
    iterator(const Node* n, size_t left) : n_(n), left_(left) {}
    Value operator*() const { return Value(n_); }
    iterator& operator++() { n_ += n_->span; --left_; return *this; }
    bool operator!=(const iterator& o) const { return left_ != o.left_; }
   private:
    const Node* n_;
    size_t left_;
  };
  ElementRange(const Node* first, size_t count) : first_(first), count_(count) {}
  iterator begin() const { return iterator(first_, count_); }
  iterator end() const { return iterator(nullptr, 0); }
 private:
  const Node* first_;
  size_t count_;
};

class Value::MemberRange {
 public:
  class iterator {
   public:
    iterator(const Node* n, size_t left) : n_(n), left_(left) {}
    Member operator*() const { return Member{std::string_view(n_->v.s, n_->len), Value(n_ + 1)}; }
    iterator& operator++() { n_ += 1 + n_[1].span; --left_; return *this; }
    bool operator!=(const iterator& o) const { return left_ != o.left_; }
   private:
    const Node* n_;
    size_t left_;
  };
  MemberRange(const Node* first, size_t count) : first_(first), count_(count) {}
  iterator begin() const { return iterator(first_, count_); }
  iterator end() const { return iterator(nullptr, 0); }
 private:
  const Node* first_;
  size_t count_;
};

// ---- documents ------------------------------------------------------------
class Document {
 public:
  Document();
  ~Document();
  Document(Document&&) noexcept;
  Document& operator=(Document&&) noexcept;
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;

  // Parses len bytes. On failure root() is absent and error_pos()/error_msg() tell why.
  bool parse(const char* data, size_t len, uint32_t flags = READ_STRICT);
  bool parse(std::string_view text, uint32_t flags = READ_STRICT) { return parse(text.data(), text.size(), flags); }
  // A C string and flags: read up to its NUL. Without this, parse("...", MODE_X) would
  // take the flags for the length.
  template <class F>
    requires(std::is_same_v<F, uint32_t> || std::is_enum_v<F>)
  bool parse(const char* text, F flags) {
    return parse(text, text ? std::char_traits<char>::length(text) : 0, uint32_t(flags));
  }

  Value root() const;
  bool ok() const;
  size_t error_pos() const;       // byte offset of the error in the input
  // The reader's own message, "" when ok: "empty input", "unexpected end of data",
  // "unexpected character", "invalid number", "number out of range", "invalid literal",
  // "invalid escape sequence", "lone surrogate escape", "invalid UTF-8",
  // "control character in string", "trailing comma not allowed", "unclosed comment",
  // "byte order mark not allowed", "expected member name", "expected ':'",
  // "expected ',' or ']'", "expected ',' or '}'", "unexpected content after document".
  const char* error_msg() const;
  // Byte offset just past the root value (with READ_STOP_WHEN_DONE, where reading stopped);
  // the input length otherwise.
  size_t end_pos() const;

 private:
  struct Impl;
  Impl* impl_;
};

// ---- writing --------------------------------------------------------------
enum class Utf8 : uint8_t {
  Refuse,   // invalid UTF-8 in a string or key fails the writer
  Replace,  // each invalid sequence becomes U+FFFD
  Pass,     // bytes are written as they are
};

enum : uint32_t {
  WRITE_DEFAULT = 0,
  WRITE_ALLOW_INF_NAN = 1u << 0,  // write NaN / Infinity / -Infinity instead of failing
  WRITE_INF_NAN_AS_NULL = 1u << 1,
  WRITE_ESCAPE_UNICODE = 1u << 2,  // non-ASCII as \uXXXX (surrogate pairs for astral)
  WRITE_ESCAPE_SLASHES = 1u << 3,  // "/" as "\/"
};

// Compact streaming writer; commas and colons are placed automatically.
// A failed write (non-finite real, invalid UTF-8 under Refuse, misuse) makes ok() false
// and keeps the first error.
class Writer {
 public:
  explicit Writer(Utf8 policy = Utf8::Refuse, uint32_t flags = WRITE_DEFAULT);

  Writer& begin_object();
  Writer& end_object();
  Writer& begin_array();
  Writer& end_array();
  Writer& key(std::string_view k);
  Writer& null();
  Writer& boolean(bool b);
  Writer& uint64(uint64_t u);
  Writer& int64(int64_t i);
  Writer& real(double d);              // shortest round-trip text; whole numbers as "2.0"
  Writer& string(std::string_view s);
  Writer& raw(std::string_view text);  // inserted verbatim as one value (a raw number's text)
  Writer& value(const Value& v);       // a read value, its subtree in document order; null when absent

  // key + value shorthands
  Writer& member(std::string_view k, std::string_view s) { return key(k).string(s); }
  Writer& member(std::string_view k, const char* s) { return key(k).string(s); }
  Writer& member(std::string_view k, bool b) { return key(k).boolean(b); }
  Writer& member(std::string_view k, int v) { return key(k).int64(v); }
  Writer& member(std::string_view k, int64_t v) { return key(k).int64(v); }
  Writer& member(std::string_view k, uint64_t v) { return key(k).uint64(v); }
  Writer& member(std::string_view k, unsigned v) { return key(k).uint64(v); }
  Writer& member(std::string_view k, long long v) { return key(k).int64(v); }
  Writer& member(std::string_view k, unsigned long long v) { return key(k).uint64(v); }
  Writer& member(std::string_view k, double v) { return key(k).real(v); }

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  const std::string& str() const { return out_; }
  std::string take() { return std::move(out_); }
  void clear();

 private:
  void before_value();
  bool put_real(double d);
  void fail(const char* msg);
  std::string out_;
  std::string error_;
  std::vector<uint8_t> stack_;  // per open container: 'a'/'o' and whether an item was written
  bool after_key_ = false;
  bool done_ = false;
  Utf8 policy_;
  uint32_t flags_;
};

// Appends s as a quoted, escaped JSON string. False (nothing appended) when s is
// invalid UTF-8 under Utf8::Refuse.
bool append_string(std::string& out, std::string_view s, Utf8 policy = Utf8::Refuse,
                   uint32_t flags = WRITE_DEFAULT);
// Appends the shortest round-trip text of a finite double ("2.0" for whole numbers).
// False (nothing appended) for NaN and infinities.
bool append_real(std::string& out, double d);
void append_uint(std::string& out, uint64_t u);
void append_int(std::string& out, int64_t i);

// True when s is valid UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view s);
// s with each invalid UTF-8 sequence replaced by U+FFFD.
std::string sanitize_utf8(std::string_view s);

// ---- an owning, mutable tree ----------------------------------------------
// For code that edits a document (merges, inserted members) before writing it out.
struct MValue {
  Type type = Type::Null;
  bool b = false;
  uint64_t u = 0;
  int64_t i = 0;
  double d = 0;
  std::string s;                                      // String, or Raw text
  std::vector<MValue> arr;                            // Array
  std::vector<std::pair<std::string, MValue>> obj;    // Object, in order; duplicates kept

  // Copying, assigning and destroying walk the tree without recursion, so a tree as
  // deep as any document the reader accepts is safe.
  MValue() = default;
  MValue(const MValue& o);
  MValue(MValue&&) noexcept = default;
  MValue& operator=(const MValue& o);
  MValue& operator=(MValue&& o) noexcept;
  ~MValue();

  static MValue null_value() { return MValue(); }
  static MValue boolean(bool v) { MValue m; m.type = Type::Bool; m.b = v; return m; }
  static MValue uint_value(uint64_t v) { MValue m; m.type = Type::Uint; m.u = v; return m; }
  static MValue sint_value(int64_t v);  // Uint when v >= 0
  static MValue real(double v) { MValue m; m.type = Type::Real; m.d = v; return m; }
  static MValue string(std::string v) { MValue m; m.type = Type::String; m.s = std::move(v); return m; }
  static MValue raw(std::string v) { MValue m; m.type = Type::Raw; m.s = std::move(v); return m; }
  static MValue array() { MValue m; m.type = Type::Array; return m; }
  static MValue object() { MValue m; m.type = Type::Object; return m; }
  static MValue from(const Value& v);  // deep copy, order and duplicates kept

  MValue* find(std::string_view key);              // first member of that name, or null
  const MValue* find(std::string_view key) const;
  // set() and push() first turn a value of another type into an empty object / array.
  MValue& set(std::string_view key, MValue v);     // replaces the first member of that name, else appends
  MValue& push(MValue v);                          // appends to an array
  size_t erase(std::string_view key);              // removes every member of that name
};

Writer& write(Writer& w, const MValue& v);
// Serialises a tree with one call; "" and *ok=false when the writer fails.
std::string to_string(const MValue& v, Utf8 policy = Utf8::Refuse, bool* ok = nullptr);
std::string to_string(const Value& v, Utf8 policy = Utf8::Refuse, bool* ok = nullptr);

}  // namespace tpjson

#endif
