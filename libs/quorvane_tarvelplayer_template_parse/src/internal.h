// Shared internals of the template parser library.
#ifndef TPTPL_INTERNAL_H
#define TPTPL_INTERNAL_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "../tptpl.h"

namespace tptpl {

// A text with a length; p == nullptr means absent.
struct SV {
  const char* p = nullptr;
  size_t n = 0;
  bool absent() const { return p == nullptr; }
  bool present() const { return p != nullptr; }
  std::string_view view() const { return p ? std::string_view(p, n) : std::string_view(); }
  bool is(std::string_view s) const { return p && view() == s; }
};
inline SV sv_of(std::string_view s) { return SV{s.data(), s.size()}; }

bool ascii_ieq(std::string_view a, std::string_view b);
bool is_trueish(SV v);  // "true" in any case after trimming blanks and NULs

// ---- warnings ----------------------------------------------------------------
struct Warnings {
  static constexpr size_t kMax = 10000;
  std::vector<std::string> list;
  void add(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  void add_text(const std::string& s);
  void clear() { list.clear(); list.shrink_to_fit(); }
};

// ---- arena --------------------------------------------------------------------
class Arena {
 public:
  Arena() = default;
  ~Arena() { clear(); }
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;
  void* alloc(size_t n);                        // zero-filled; nullptr and oom() on failure
  char* copy(const char* s, size_t n);          // NUL-terminated copy
  void clear();
  bool oom() const { return oom_; }
  void reset_oom() { oom_ = false; }
  size_t total() const { return total_; }

 private:
  struct Block {
    Block* next;
    size_t size;
    size_t used;
  };
  Block* head_ = nullptr;
  size_t total_ = 0;
  bool oom_ = false;
};

// ---- template model --------------------------------------------------------------
enum Schema : int { S_GROUP = 0, S_SETTING = 1, S_ITEM = 2, S_EXT = 3, S_NONE = 4, S_AM = 5, S_TRANS = 6, S_DICT = 7 };
enum Slot : int {
  C_EXT = 0, C_GROUP, C_AM, C_PLACEHOLDER, C_SUBTITLE, C_RS, C_RF,
  C_COMMON, C_IOS, C_TVOS, C_UWP, C_DROID, C_SKIA, C_COUNT
};
enum ListId : int { L_SETTINGS = 0, L_ITEMS = 1, L_VALUES = 2 };

struct Obj;
struct Prop {
  const char* name;
  size_t name_len;
  const char* val;  // nullptr for null
  size_t len;
};
struct List {
  Obj** el;
  uint32_t count;
  uint32_t cap;
  int present;
};
struct Obj {
  int schema;
  uint32_t count;
  uint32_t cap;
  uint32_t index_cap;  // hash index over props once an object holds many
  Prop* props;
  uint32_t* index;
  Obj* child[C_COUNT];
  List lists[3];
};

SV obj_get(const Obj* o, std::string_view name);
inline Obj* obj_child(const Obj* o, int slot) { return o ? o->child[slot] : nullptr; }
inline const List* obj_list(const Obj* o, int l) { return o ? &o->lists[l] : nullptr; }
Obj* ext_plat(const Obj* ext, std::string_view platform);
int plat_slot(int platform);  // platform number 0..4 to its child slot
const char* plat_name(int platform);

// Parses one entry's text; nullptr with *reason on failure.
Obj* model_parse(Arena& arena, const char* text, size_t len, Warnings& w, const char** reason);

// ---- flags, context ---------------------------------------------------------------
struct Flags {
  std::vector<std::string> keys;
  std::vector<std::string> vals;
  size_t size() const { return keys.size(); }
  int find(std::string_view key) const;
  int set(std::string_view key, const char* value);  // 0, 1 (nothing to remove), -1 out of memory
  void clear() { keys.clear(); vals.clear(); }
};

struct Ctx {
  int platform = 0;
  std::optional<std::string> device, edition, app_version;
  Flags runtime;
  int global_enabled = 1;
  Flags global;
};

struct Version {
  int32_t c[4];
  int given;
};
bool ver_parse(const char* s, size_t n, Version* out);
int ver_cmp(const Version& a, const Version& b);

bool flag_has_runtime(const Ctx& ctx, SV f);
SV item_verdict(const Obj* item, const Ctx& ctx);
inline bool verdict_visible(SV v) { return v.absent() || v.is("True"); }

// ---- bundle state -------------------------------------------------------------------
struct Entry {
  std::string name;
  std::string text;
  int state = 0;  // 0 not parsed, 1 parsed, -1 failed
  Arena arena;
  Obj* root = nullptr;
  Warnings warnings;
  const char* reason = nullptr;
  void reset_parse() {
    arena.clear();
    root = nullptr;
    warnings.clear();
    state = 0;
    reason = nullptr;
  }
};

class TransTable {
 public:
  void put(std::string_view key, std::string_view text);  // may throw bad_alloc
  const std::string* get(std::string_view key) const;
  size_t size() const { return pairs_.size(); }

 private:
  void grow();
  std::vector<uint32_t> slots_;  // 0 free, else pair index + 1
  std::vector<std::pair<std::string, std::string>> pairs_;
};

struct Lang {
  std::string name;
  TransTable table;
};

struct Node {
  int kind;  // 0 section, 1 item
  const Obj* obj;
  const Obj* section;
  int depth;
  int parent;
  SV verdict;
  std::string path;
};

struct State {
  int initialised = 0;
  std::vector<std::unique_ptr<Entry>> entries;
  std::unordered_map<std::string, size_t> by_name;
  std::vector<Lang> languages;
  std::optional<std::string> language;
  Ctx ctx;
  int clean_empty = 1;
  int max_depth = -1;
  std::vector<Node> nodes;
  const Obj* page_group = nullptr;
  Warnings warnings;
  char last_error[1024] = {0};
  std::string ret;
  std::optional<std::string> result_json;
  char normalized[64] = {0};
};

extern State G;
extern int g_last_null;

void ensure();                                   // lazy initialisation
int fail(int code, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
const char* ret_s(std::string_view s);           // through the shared return buffer
const char* ret_ss(SV s);                        // same, recording whether it was absent
Entry* find_entry(std::string_view name);
// Parse on demand: the entry's model, or nullptr with *code (1 missing, -1 not a template)
// and the last error written. *found tells whether the entry exists.
Obj* get_parsed(const char* name, int* code, Entry** found);
void drop_nodes();
std::string translate_key(std::string_view key);
SV translatable_text(const Obj* o, std::string* storage);

// Focus-model hooks.
void tv_invalidate();
void tv_cleanup();

}  // namespace tptpl

#endif
