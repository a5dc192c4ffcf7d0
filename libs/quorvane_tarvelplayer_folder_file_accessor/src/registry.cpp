// Registry, error slot, item rules and item reading.
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "internal.h"
#include "tpjson.h"

namespace tpffa_internal {

// Built on first use, so it is ready even for calls made during static initialisation. Only the
// cancel flag is atomic; the other members rely on calls not overlapping.
State& st() {
  static State s;
  return s;
}

// Its address is the mark, not its text: fetch_page compares pointers, so a backend entry really
// named "guard" is no false alarm.
const char kGuard[] = "guard";

// Texts beyond 1023 characters are cut. The sequence number grows even if the same message is
// written twice, which is how backend_wrote sees a fresh one.
void set_err(int code, const char* fmt, ...) {
  State& s = st();
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(s.err, sizeof s.err, fmt, ap);
  va_end(ap);
  s.err_code = code;
  ++s.err_seq;
}

// err_seq stays as it is: clearing is not a message.
void clear_err() {
  State& s = st();
  s.err[0] = 0;
  s.err_code = 0;
}

bool utf8_ok(const char* s) { return s && tpjson::is_valid_utf8(s); }

// Trailing slashes do not count: "/music/" equals "/music", and "/" equals "" because both shrink
// to length 0. Neither argument may be null.
bool path_eq(const char* a, const char* b) {
  size_t la = strlen(a), lb = strlen(b);
  while (la && a[la - 1] == '/') --la;
  while (lb && b[lb - 1] == '/') --lb;
  return la == lb && memcmp(a, b, la) == 0;
}

// The first broken rule decides the reason, and the null checks come first because the later tests
// read the strings. Optional values are judged only when their field bit is set: year 0 without
// the bit passes, year 1799 with it fails.
const char* validate(const tpffa_item* it, const char* listed_path, bool listing_mode) {
  if (!it) return "null item";
  if (!it->name) return "name is NULL";
  if (listing_mode && !it->name[0]) return "empty name";
  if (!strcmp(it->name, ".") || !strcmp(it->name, "..")) return "name is '.' or '..' (cycle)";
  if (strchr(it->name, '/')) return "name contains '/'";
  if (!utf8_ok(it->name)) return "name is not valid UTF-8";
  if (!it->path || !it->path[0]) return "path is empty";
  if (!utf8_ok(it->path)) return "path is not valid UTF-8";
  // Such an entry would send a caller that descends into folders round the same one for ever.
  if (listing_mode && listed_path && path_eq(it->path, listed_path))
    return "path equals the listed folder (self-loop)";
  if (it->is_folder > 1) return "is_folder not 0/1";
  uint32_t f = it->fields;
  if ((f & TPFFA_F_SIZE) && it->size < 0) return "F_SIZE with negative size";
  if ((f & TPFFA_F_MTIME) && it->mtime_ms < 0) return "F_MTIME with negative mtime";
  if ((f & TPFFA_F_YEAR) && (it->year < 1800 || it->year > 9999)) return "F_YEAR outside 1800..9999";
  if (f & TPFFA_F_TITLE) {
    if (!it->title) return "F_TITLE with NULL title";
    if (!utf8_ok(it->title)) return "title is not valid UTF-8";
  }
  if (f & TPFFA_F_ID) {
    if (!it->id) return "F_ID with NULL id";
    if (!utf8_ok(it->id)) return "id is not valid UTF-8";
  }
  if (f & TPFFA_F_LOCATOR) {
    if (!it->locator) return "F_LOCATOR with NULL locator";
    if (!utf8_ok(it->locator)) return "locator is not valid UTF-8";
  }
  return nullptr;
}

// Sets the unknown state: -1 for size and time, null for the texts. An entry the backend counted
// but never filled is then rejected for its null name.
void item_prepare(tpffa_item* it) {
  memset(it, 0, sizeof *it);
  it->struct_size = TPFFA_ITEM_V1_SIZE;
  it->size = -1;
  it->mtime_ms = -1;
}

// Hands out the next n bytes of the top chunk, or opens a new chunk when they do not fit. A
// request of 300,000 bytes exceeds the usual 262,144 and gets a chunk of exactly its own size.
// Nothing is aligned, so this serves character data only.
char* Arena::alloc(size_t n) {
  constexpr size_t kChunk = 256 * 1024;
  if (!top || top->cap - top->used < n) {
    size_t cap = n > kChunk ? n : kChunk;
    Chunk* c = static_cast<Chunk*>(malloc(offsetof(Chunk, data) + cap));
    if (!c) return nullptr;
    c->prev = top;
    c->cap = cap;
    c->used = 0;
    top = c;
  }
  char* p = top->data + top->used;
  top->used += n;
  return p;
}

// Frees the chunks opened after the mark, then sets the marked chunk's fill level back. The mark's
// chunk must still be in the chain; a null one frees everything, which is how clear() works.
void Arena::rollback(Mark m) {
  while (top && top != m.top) {
    Chunk* prev = top->prev;
    free(top);
    top = prev;
  }
  if (top) top->used = m.used;
}

// Measures all texts, takes one block and packs them in order. For the name "a.flac" and path
// "/music/a.flac" without other texts that is 7 + 14 = 21 bytes. Missing names and paths become
// "", so the block is never empty and a copied item always has a name pointer.
int item_copy(tpffa_item* dst, const tpffa_item* src, Arena* arena) {
  // Bits outside the known six are dropped, so the copy claims no field that was not copied.
  uint32_t f = src->fields & kKnownFields;
  const char* texts[5] = {src->name ? src->name : "", src->path ? src->path : "",
                          (f & TPFFA_F_TITLE) ? src->title : nullptr, (f & TPFFA_F_ID) ? src->id : nullptr,
                          (f & TPFFA_F_LOCATOR) ? src->locator : nullptr};
  size_t lens[5], total = 0;
  for (int k = 0; k < 5; ++k) {
    lens[k] = texts[k] ? strlen(texts[k]) + 1 : 0;
    total += lens[k];
  }
  // One block per item: the name comes first, so freeing the name frees the texts.
  char* block = arena ? arena->alloc(total) : static_cast<char*>(malloc(total));
  if (!block) {
    // Zeroed so that item_free on a failed copy does nothing.
    memset(dst, 0, sizeof *dst);
    return TPFFA_OOM;
  }
  char* out[5];
  char* p = block;
  for (int k = 0; k < 5; ++k) {
    if (!texts[k]) {
      out[k] = nullptr;
      continue;
    }
    memcpy(p, texts[k], lens[k]);
    out[k] = p;
    p += lens[k];
  }
  dst->struct_size = TPFFA_ITEM_V1_SIZE;
  dst->fields = f;
  dst->name = out[0];
  dst->path = out[1];
  dst->is_folder = src->is_folder;
  // Values without their bit are replaced by the unknown marks, whatever the source held there.
  dst->year = (f & TPFFA_F_YEAR) ? src->year : 0;
  dst->size = (f & TPFFA_F_SIZE) ? src->size : -1;
  dst->mtime_ms = (f & TPFFA_F_MTIME) ? src->mtime_ms : -1;
  dst->title = out[2];
  dst->id = out[3];
  dst->locator = out[4];
  return 0;
}

// For malloc copies only: the name pointer is the start of the block, so freeing it frees all five
// texts. Zeroing makes a second call harmless.
void item_free(tpffa_item* it) {
  free(it->name);
  memset(it, 0, sizeof *it);
}

// The index holds only until the next unregister, which shifts later slots down.
int find_slot(const char* id) {
  if (!id) return -1;
  State& s = st();
  for (int i = 0; i < s.reg_n; ++i)
    if (!strcmp(s.reg[i].id_copy, id)) return i;
  return -1;
}

void unregister(const char* id) {
  State& s = st();
  int i = find_slot(id);
  if (i < 0) return;
  // The close callback needs the slot's functions and context, so it runs before the slot goes
  // away. When a later slot is open its index follows the shift: open 3 becomes 2 after removing
  // 1.
  if (s.open == i) {
    tpffa_close();
  } else if (s.open > i) {
    --s.open;
  }
  free(s.reg[i].id_copy);
  for (int k = i; k + 1 < s.reg_n; ++k) s.reg[k] = s.reg[k + 1];
  --s.reg_n;
  // The last slot still holds the pointers just moved down, so it is zeroed to leave each id with
  // one owner.
  memset(&s.reg[s.reg_n], 0, sizeof(Slot));
}

static bool id_form_ok(const char* id) {
  if (!id) return false;
  // Reading up to 33 characters is enough to tell a 32-character id from one that is too long.
  size_t n = strnlen(id, 33);
  if (n < 1 || n > 32) return false;
  for (size_t i = 0; i < n; ++i) {
    char c = id[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || (i > 0 && c == '-');
    if (!ok) return false;
  }
  return true;
}

}  // namespace tpffa_internal

using namespace tpffa_internal;

extern "C" {

const char* tpffa_version(void) { return "1.0.0"; }
const char* tpffa_last_error(void) { return st().err; }
int tpffa_last_code(void) { return st().err_code; }

const char* tpffa_strerror(int code) {
  static const char* const texts[] = {"ok",        "no_backend",  "not_open",  "not_found",
                                      "access",    "transport",   "unsupported", "cancelled",
                                      "bad_config", "invalid_arg", "oom"};
  // Signs are ignored, so -7 from tpffa_list_next gives "cancelled" as 7 does. The wider type lets
  // even the smallest int be negated.
  long long v = code;
  if (v < 0) v = -v;
  return v <= 10 ? texts[v] : "unknown";
}

// All checks and the id copy come before the slot is counted, so a refused descriptor leaves the
// registered backends as they were.
int tpffa_register(const tpffa_backend* b) {
  State& s = st();
  if (!b) {
    set_err(9, "register: NULL backend");
    return 9;
  }
  // A larger struct is accepted, but only its v1 part is copied below.
  if (b->struct_size < TPFFA_BACKEND_V1_SIZE) {
    set_err(9, "register: struct_size %u < v1 size %u", b->struct_size, TPFFA_BACKEND_V1_SIZE);
    return 9;
  }
  if (!id_form_ok(b->id)) {
    set_err(9, "register: id must match [a-z0-9][a-z0-9-]{0,31}");
    return 9;
  }
  if (!b->open || !b->list || !b->locator || !b->close) {
    set_err(9, "register '%s': open/list/locator/close required", b->id);
    return 9;
  }
  if (b->caps >= 0x20) {
    set_err(9, "register '%s': unknown capability bits 0x%x", b->id, b->caps & ~0x1fu);
    return 9;
  }
  if ((b->caps & TPFFA_CAP_STAT) && !b->stat) {
    set_err(9, "register '%s': CAP_STAT without stat()", b->id);
    return 9;
  }
  if (find_slot(b->id) >= 0) {
    set_err(9, "register: id '%s' already registered", b->id);
    return 9;
  }
  if (s.reg_n >= kSlots) {
    set_err(10, "register: registry full (%d)", kSlots);
    return 10;
  }
  Slot& sl = s.reg[s.reg_n];
  memset(&sl, 0, sizeof sl);
  char* idc = strdup(b->id);
  if (!idc) {
    set_err(10, "out of memory");
    return 10;
  }
  memcpy(&sl.d, b, TPFFA_BACKEND_V1_SIZE);
  sl.d.struct_size = TPFFA_BACKEND_V1_SIZE;
  sl.id_copy = idc;
  // The stored descriptor uses the registry's own id, so the caller's string need not outlive this
  // call.
  sl.d.id = idc;
  // Without the capability bit a supplied stat function is dropped and never called.
  if (!(sl.d.caps & TPFFA_CAP_STAT)) sl.d.stat = nullptr;
  ++s.reg_n;
  clear_err();
  return 0;
}

void tpffa_reset(void) {
  State& s = st();
  // Has to come first: closing still reads the slot that the lines below wipe.
  tpffa_close();
  for (int i = 0; i < s.reg_n; ++i) free(s.reg[i].id_copy);
  memset(s.reg, 0, sizeof s.reg);
  s.reg_n = 0;
  s.page_size = kDefaultPageSize;
  free(s.res_built);
  s.res_built = nullptr;
  free(s.res_owned);
  s.res_owned = nullptr;
  s.res_kind = 0;
  clear_err();
}

int tpffa_backend_count(void) { return st().reg_n; }

const char* tpffa_backend_id(int i) {
  State& s = st();
  return (i >= 0 && i < s.reg_n) ? s.reg[i].id_copy : "";
}

int tpffa_backend_caps(int i) {
  State& s = st();
  return (i >= 0 && i < s.reg_n) ? static_cast<int>(s.reg[i].d.caps) : -1;
}

// Applies the listing rules, so an empty name is refused here. The code is 9 because the item came
// from the caller; a pass leaves the last error untouched.
int tpffa_validate_item(const tpffa_item* item, const char* listed_path) {
  const char* why = validate(item, listed_path, true);
  if (!why) return 0;
  set_err(9, "item rejected: %s", why);
  return 9;
}

// These readers accept a null item and return a fallback instead: "", 0 or -1. For optional fields
// the bit decides, so a value stored without its bit reads as absent.
const char* tpffa_item_name(const tpffa_item* it) { return it && it->name ? it->name : ""; }
const char* tpffa_item_path(const tpffa_item* it) { return it && it->path ? it->path : ""; }
int tpffa_item_is_folder(const tpffa_item* it) { return it ? static_cast<int>(it->is_folder) : 0; }
int64_t tpffa_item_size(const tpffa_item* it) { return it && (it->fields & TPFFA_F_SIZE) ? it->size : -1; }
int64_t tpffa_item_mtime_ms(const tpffa_item* it) {
  return it && (it->fields & TPFFA_F_MTIME) ? it->mtime_ms : -1;
}
int tpffa_item_year(const tpffa_item* it) { return it && (it->fields & TPFFA_F_YEAR) ? it->year : 0; }
const char* tpffa_item_title(const tpffa_item* it) {
  return it && (it->fields & TPFFA_F_TITLE) && it->title ? it->title : "";
}
const char* tpffa_item_backend_id(const tpffa_item* it) {
  return it && (it->fields & TPFFA_F_ID) && it->id ? it->id : "";
}
const char* tpffa_item_locator(const tpffa_item* it) {
  return it && (it->fields & TPFFA_F_LOCATOR) && it->locator ? it->locator : "";
}
uint32_t tpffa_item_fields(const tpffa_item* it) { return it ? it->fields : 0; }
// All requested bits must be set, and asking for none gives 0.
int tpffa_item_has(const tpffa_item* it, uint32_t bits) {
  return it && bits && (it->fields & bits) == bits ? 1 : 0;
}

}  // extern "C"
