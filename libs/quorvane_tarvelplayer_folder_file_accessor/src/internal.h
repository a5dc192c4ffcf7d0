// State and helpers shared by the accessor's sources. Everything here is hidden:
// each library that compiles these sources keeps its own copy.
#ifndef TPFFA_INTERNAL_H
#define TPFFA_INTERNAL_H

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "../tpffa.h"

namespace tpffa_internal {

constexpr int kSlots = 64;
constexpr unsigned kDefaultPageSize = 256;
constexpr size_t kGuardItems = 16;
constexpr size_t kLocatorCap = 8192;
constexpr uint32_t kKnownFields = 0x3f;

// Texts of the listing's entries live in chunks that are freed together with the
// listing: one bump per entry instead of one malloc, and less memory per entry.
struct Arena {
  struct Chunk {
    Chunk* prev;
    size_t cap;
    size_t used;
    char data[1];
  };
  struct Mark {
    Chunk* top;
    size_t used;
  };
  Chunk* top = nullptr;

  char* alloc(size_t n);  // null when out of memory
  Mark mark() const { return {top, top ? top->used : 0}; }
  void rollback(Mark m);
  void clear() { rollback({nullptr, 0}); }
};

struct Slot {
  tpffa_backend d;  // the descriptor's first 72 bytes; d.id points at id_copy
  char* id_copy;
};

struct State {
  Slot reg[kSlots];
  int reg_n = 0;
  char err[1024] = {0};
  int err_code = 0;
  uint64_t err_seq = 0;  // bumped by every message, so a call can tell whether it wrote one

  int open = -1;
  unsigned page_size = kDefaultPageSize;
  std::atomic<int> cancel{0};

  tpffa_item* items = nullptr;
  Arena texts;  // the listing's entry texts
  size_t count = 0;
  size_t cap = 0;
  size_t rejected = 0;
  int more = 0;
  char* list_path = nullptr;
  char* cursor = nullptr;
  int listing = 0;
  const char* label = "";
  char label_buf[40] = {0};

  tpffa_item got{};
  int have_got = 0;

  char locator[kLocatorCap] = {0};

  int res_kind = 0;
  char* res_built = nullptr;
  char* res_owned = nullptr;

  char join[TPFFA_MAX_PATH + 1] = {0};
};

State& st();
extern const char kGuard[];

void set_err(int code, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void clear_err();

bool utf8_ok(const char* s);
bool path_eq(const char* a, const char* b);
// Reason text when the item breaks the rules, null when it passes.
const char* validate(const tpffa_item* it, const char* listed_path, bool listing_mode);
void item_prepare(tpffa_item* it);
// Owned copy with all texts in one block (name first), from the arena when one is given,
// else from malloc (release it with item_free); 10 on allocation failure with *dst zeroed.
int item_copy(tpffa_item* dst, const tpffa_item* src, Arena* arena = nullptr);
void item_free(tpffa_item* it);

int find_slot(const char* id);
void unregister(const char* id);

void clear_listing();
// Tests a candidate in listing mode and appends an owned copy, or counts it as rejected.
// Returns 0, or 10 when the copy could not be made.
int take_entry(const tpffa_item* it, const char* listed_path);
void set_label(const char* id);
// Maps a backend's answer: out-of-taxonomy codes become 5 with their own message.
int backend_code(const char* fn, int rc);


}  // namespace tpffa_internal

#endif
