// Ordered string map and string list: the building blocks of every keyed collection.
// Plain malloc-based structures so every allocation failure is reported, never thrown.
#ifndef TPIS_OM_H
#define TPIS_OM_H

#include <cstddef>
#include <cstdint>

namespace tpis {

using free_fn = void (*)(void*);

struct om_entry {
  char* key;  // owned; null once dead
  void* value;
  uint32_t hash;
  int live;
};

// Insertion-ordered hash map from NUL-terminated keys to value pointers.
// Deletion is lazy (dead entries) and compacts when fewer than a quarter stay live.
struct om {
  om_entry* entries;
  size_t used;  // live and dead
  size_t cap;
  size_t live;
  int32_t* slots;  // -1 = empty
  size_t nslots;   // 0 or a power of two >= 16
  free_fn vfree;
};

void om_init(om* m, free_fn vfree);
int om_put(om* m, const char* key, void* value);  // 0, -1 out of memory (map unchanged)
void* om_get(const om* m, const char* key);
int om_has(const om* m, const char* key);
int om_del(om* m, const char* key);  // 1 removed, 0 absent
size_t om_count(const om* m);
const om_entry* om_at(om* m, long index);  // live entry by insertion position, or null
void om_compact(om* m);
void om_free(om* m);
// Detaches the value of key without freeing it (the entry is deleted). Null when absent.
void* om_take(om* m, const char* key);
uint32_t om_hash(const char* key);

struct sl {
  char** items;
  size_t count;
  size_t cap;
};

void sl_init(sl* l);
int sl_push(sl* l, const char* text);      // 0, -1 out of memory
int sl_remove(sl* l, const char* text);    // 1 removed (first equal), 0 absent
void sl_free(sl* l);                       // items only
void sl_free_v(void* l);                   // items and the record
sl* sl_new();

}  // namespace tpis

#endif
