// Shared state and helpers of the handler registry (library-internal).
#ifndef TPNH_INTERNAL_H
#define TPNH_INTERNAL_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "tpjson.h"
#include "tpnh.h"

#define TPNH_API extern "C" __attribute__((visibility("default")))

namespace tpnh {

constexpr size_t kMaxName = 1024;
constexpr size_t kMaxKey = 65536;
constexpr size_t kMaxValue = 16777216;
constexpr size_t kMaxKeys = 4096;
constexpr size_t kMaxJson = 67108864;
constexpr size_t kMaxList = 4096;
constexpr size_t kMaxWarnings = 256;
constexpr int kScanDepth = 512;

// An owned, heap-allocated, NUL-terminated text whose address never changes while it
// lives (moving a Str moves the pointer, not the bytes), so returned pointers survive
// container growth. A null Str is an absent value; an empty text is present.
class Str {
 public:
  Str() = default;
  explicit Str(std::string_view s) : p_(new char[s.size() + 1]), n_(s.size()) {
    if (n_) std::memcpy(p_, s.data(), n_);
    p_[n_] = '\0';
  }
  static Str of(const char* s) { return s ? Str(std::string_view(s)) : Str(); }
  Str(Str&& o) noexcept : p_(o.p_), n_(o.n_) { o.p_ = nullptr; o.n_ = 0; }
  Str& operator=(Str&& o) noexcept {
    if (this != &o) {
      delete[] p_;
      p_ = o.p_; n_ = o.n_;
      o.p_ = nullptr; o.n_ = 0;
    }
    return *this;
  }
  Str(const Str&) = delete;
  Str& operator=(const Str&) = delete;
  ~Str() { delete[] p_; }

  Str clone() const { return p_ ? Str(view()) : Str(); }
  void reset() { delete[] p_; p_ = nullptr; n_ = 0; }
  bool present() const { return p_ != nullptr; }
  const char* c_str() const { return p_; }  // NULL when absent
  size_t size() const { return n_; }
  std::string_view view() const { return p_ ? std::string_view(p_, n_) : std::string_view(); }

 private:
  char* p_ = nullptr;
  size_t n_ = 0;
};

// Equality of optional texts: two absent values are equal, absent and present differ.
inline bool same_value(const Str& a, const Str& b) {
  if (a.present() != b.present()) return false;
  return a.view() == b.view();
}

// Ordered key/value map with unique keys (exact bytes), linear lookup, at most 4096 keys.
struct KvEntry {
  Str key;
  Str value;
};

class KvMap {
 public:
  enum SetResult { SET_OK, SET_FULL };
  KvEntry* find(std::string_view key);
  const KvEntry* find(std::string_view key) const;
  // Replaces a present key's value in place, else appends. Throws std::bad_alloc, leaving
  // the map unchanged.
  SetResult set(std::string_view key, const char* value, size_t value_len);
  SetResult set(std::string_view key, const Str& value) {
    return set(key, value.c_str(), value.size());
  }
  bool erase(std::string_view key);
  void clear() { v_.clear(); }
  KvMap clone() const;
  size_t size() const { return v_.size(); }
  const KvEntry& at(size_t i) const { return v_[i]; }

 private:
  std::vector<KvEntry> v_;
};

struct Handler {
  Str name;
  tpnh_handler_fn fn = nullptr;
  void* user = nullptr;
  bool builtin = false;
};

struct ScanSlot {
  Str name;
  int64_t refs = 0;
};

struct CachedList {
  bool valid = false;
  uint64_t scan_gen = 0;
  uint64_t reg_gen = 0;
  std::vector<Str> names;
  void drop() { valid = false; names.clear(); }
};

struct ScanData {
  std::vector<ScanSlot> table;  // open addressing; capacity is a power of two, or 0
  size_t distinct = 0;
  int64_t nodes = 0;
  int64_t empty = 0;
  uint64_t gen = 0;
  CachedList required;
  CachedList missing;
};

struct LogLine {
  Str key;
  Str text;
};

struct Result {
  bool ok = false, dismiss = false, go_back = false, reload = false, close = false;
  bool has_result = false;
  Str message_key;
  Str message;
  Str new_page;
  Str item;
  std::vector<Str> settings;
  std::vector<LogLine> log;
  std::vector<Str> alerts;
  int last_code = 0;
};

struct Callbacks {
  tpnh_alert_cb alert = nullptr;
  void* alert_user = nullptr;
  tpnh_translate_cb translate = nullptr;
  void* translate_user = nullptr;
  tpnh_indicator_cb indicator = nullptr;
  void* indicator_user = nullptr;
  tpnh_uuid_cb uuid = nullptr;
  void* uuid_user = nullptr;
  tpnh_validation_cb validation = nullptr;
  void* validation_user = nullptr;
};

struct State {
  bool initialised = false;
  std::vector<Handler> registry;
  uint64_t reg_gen = 0;
  Callbacks cb;
  KvMap context;
  ScanData scan;
  // invocation
  bool begun = false;
  bool inside = false;
  bool invoked = false;
  Str handler_name;
  KvMap settings;
  KvMap before;
  std::unique_ptr<tpjson::MValue> item;
  Result result;
  // returned-text slots
  Str ret_result_json;
  Str ret_settings_json;
  Str ret_item_json;
  Str ret_item_get;
  Str ret_mint_id;
};

State& st();

// Errors and warnings.
int fail(int code, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void clear_error();
void warn(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void clear_warnings();
int oom();

// Reads a JSON text under the size limit; on failure writes the error with the label and
// returns false.
bool parse_json(const char* text, const char* label, uint32_t flags, tpjson::Document& doc);
// A scalar's text: string bytes, a number's source text, "true"/"false"; absent for null.
// False for objects and arrays.
bool scalar_text(const tpjson::Value& v, Str& out);
// Case-insensitive (ASCII) member lookup; the last match wins.
tpjson::Value prop_ci(const tpjson::Value& obj, std::string_view name);
bool eq_ci(std::string_view a, std::string_view b);

// Invocation helpers shared by the result calls and the built-ins.
int bounded_set(KvMap& map, const char* key, const char* value);
int settings_merge_obj(const tpjson::Value& root, bool inside_handler);
std::string settings_json(const KvMap& map);  // throws std::bad_alloc
void result_reset();
int init_if_needed();

// Library-internal services of the built-in handlers.
void alert(const char* key, const char* text);
// 0 with *answer set, 1 when the callback gave no answer, or a negative code.
int validation(const char* kind, const char* request, std::unique_ptr<char[]>* answer);
void clear_settings();
const char* ctx(const char* key);  // NULL when absent or empty

// Translation of a key and a display text (either may be NULL); throws std::bad_alloc.
Str translate(const char* key, const char* display);

// Built-in and known-handler tables.
struct BuiltinRow {
  const char* name;
  tpnh_handler_fn fn;
};
extern const BuiltinRow builtin_tab[];
extern const size_t builtin_n;

struct KnownRow {
  const char* name;
  const char* kind;
};
extern const KnownRow known_tab[];
extern const size_t known_n;


}  // namespace tpnh

#endif
