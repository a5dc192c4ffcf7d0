/*
 * Stores values under text keys in an array that keeps insertion order, with a separate
 * open-addressed table of indexes into it for lookup. A delete marks its entry dead and leaves the
 * probe chain intact; om_compact later squeezes dead entries out and rebuilds the table. om_at may
 * itself compact, so a position holds only while nothing is deleted between calls. The map owns
 * its key copies and frees values through vfree, while om_take hands a value back unfreed. The
 * string list beside it is a growing array of owned copies.
 */
#include "om.h"

#include <cstdlib>
#include <cstring>

namespace tpis {

uint32_t om_hash(const char* key) {
  uint32_t h = 2166136261u;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(key); *p; ++p) {
    h ^= *p;
    h *= 16777619u;
  }
  return h ? h : 1;
}

void om_init(om* m, free_fn vfree) {
  std::memset(m, 0, sizeof(*m));
  m->vfree = vfree;
}

// The probe ends because om_put keeps nslots at 2 * used + 2 or more, so a free slot exists.
static void place(om* m, size_t idx) {
  size_t mask = m->nslots - 1;
  size_t s = m->entries[idx].hash & mask;
  while (m->slots[s] != -1) s = (s + 1) & mask;
  m->slots[s] = static_cast<int32_t>(idx);
}

static void rebuild_slots(om* m) {
  for (size_t i = 0; i < m->nslots; ++i) m->slots[i] = -1;
  for (size_t i = 0; i < m->used; ++i) place(m, i);
}

// Slot index of a live key, or -1.
static long find_slot(const om* m, const char* key, uint32_t h) {
  if (!m->nslots) return -1;
  size_t mask = m->nslots - 1;
  size_t s = h & mask;
  while (m->slots[s] != -1) {
    const om_entry& e = m->entries[m->slots[s]];
    // live is tested first: a dead entry still sits in the chain with a null key.
    if (e.live && e.hash == h && std::strcmp(e.key, key) == 0) return static_cast<long>(s);
    s = (s + 1) & mask;
  }
  return -1;
}

void om_compact(om* m) {
  if (m->used == m->live) return;
  size_t w = 0;
  for (size_t r = 0; r < m->used; ++r) {
    // w never passes r, so entries slide down in their order: A, dead, C becomes A, C.
    if (m->entries[r].live) m->entries[w++] = m->entries[r];
  }
  m->used = w;
  if (m->nslots) rebuild_slots(m);
}

int om_put(om* m, const char* key, void* value) {
  uint32_t h = om_hash(key);
  long s = find_slot(m, key, h);
  if (s >= 0) {
    om_entry& e = m->entries[m->slots[s]];
    // Putting back the same pointer must not free it. The entry keeps its position.
    if (e.value != value && m->vfree) m->vfree(e.value);
    e.value = value;
    return 0;
  }
  if (m->used == m->cap) {
    size_t ncap = m->cap ? m->cap * 2 : 8;
    void* p = std::realloc(m->entries, ncap * sizeof(om_entry));
    if (!p) return -1;
    m->entries = static_cast<om_entry*>(p);
    m->cap = ncap;
  }
  // Keeps the table at most half full after the insert: used = 7 needs 16 slots, used = 8 needs 18
  // and gets 32.
  size_t need = 2 * m->used + 2;
  if (m->nslots < need) {
    // Dropping dead entries may make growth unnecessary.
    if (m->used != m->live) om_compact(m);
    need = 2 * m->used + 2;
    if (m->nslots < need) {
      size_t n = 16;
      while (n < need) n *= 2;
      int32_t* t = static_cast<int32_t*>(std::malloc(n * sizeof(int32_t)));
      if (!t) return -1;
      std::free(m->slots);
      m->slots = t;
      m->nslots = n;
      rebuild_slots(m);
    }
  }
  size_t klen = std::strlen(key);
  char* k = static_cast<char*>(std::malloc(klen + 1));
  if (!k) return -1;
  std::memcpy(k, key, klen + 1);
  size_t idx = m->used;
  m->entries[idx] = om_entry{k, value, h, 1};
  place(m, idx);
  ++m->used;
  ++m->live;
  return 0;
}

void* om_get(const om* m, const char* key) {
  long s = find_slot(m, key, om_hash(key));
  return s >= 0 ? m->entries[m->slots[s]].value : nullptr;
}

int om_has(const om* m, const char* key) { return find_slot(m, key, om_hash(key)) >= 0; }

static void reset_empty(om* m) {
  std::free(m->entries);
  std::free(m->slots);
  free_fn f = m->vfree;
  om_init(m, f);
}

static int del_impl(om* m, const char* key, bool free_value, void** taken) {
  long s = find_slot(m, key, om_hash(key));
  if (s < 0) return 0;
  om_entry& e = m->entries[m->slots[s]];
  // The caller's key may be the entry's own copy: free it last.
  char* k = e.key;
  void* v = e.value;
  e.key = nullptr;
  e.value = nullptr;
  e.live = 0;
  --m->live;
  if (taken) *taken = v;
  if (free_value && m->vfree) m->vfree(v);
  std::free(k);
  if (m->live == 0) {
    reset_empty(m);
  } else if (m->live * 4 < m->used) {
    // With 10 used, 2 live entries compact (8 < 10) and 3 do not (12).
    om_compact(m);
  }
  return 1;
}

int om_del(om* m, const char* key) { return del_impl(m, key, true, nullptr); }

void* om_take(om* m, const char* key) {
  void* v = nullptr;
  del_impl(m, key, false, &v);
  return v;
}

size_t om_count(const om* m) { return m->live; }

const om_entry* om_at(om* m, long index) {
  if (index < 0 || static_cast<size_t>(index) >= m->live) return nullptr;
  // Without dead entries, array index and live position are the same.
  if (m->used != m->live) om_compact(m);
  return &m->entries[index];
}

void om_free(om* m) {
  for (size_t i = 0; i < m->used; ++i) {
    om_entry& e = m->entries[i];
    // A dead entry's key and value were already freed or handed out.
    if (!e.live) continue;
    std::free(e.key);
    if (m->vfree) m->vfree(e.value);
  }
  reset_empty(m);
}

void sl_init(sl* l) { std::memset(l, 0, sizeof(*l)); }

sl* sl_new() {
  sl* l = static_cast<sl*>(std::malloc(sizeof(sl)));
  if (l) sl_init(l);
  return l;
}

int sl_push(sl* l, const char* text) {
  if (l->count == l->cap) {
    size_t ncap = l->cap ? l->cap * 2 : 4;
    void* p = std::realloc(l->items, ncap * sizeof(char*));
    if (!p) return -1;
    l->items = static_cast<char**>(p);
    l->cap = ncap;
  }
  size_t n = std::strlen(text);
  char* c = static_cast<char*>(std::malloc(n + 1));
  if (!c) return -1;
  std::memcpy(c, text, n + 1);
  l->items[l->count++] = c;
  return 0;
}

int sl_remove(sl* l, const char* text) {
  for (size_t i = 0; i < l->count; ++i) {
    if (std::strcmp(l->items[i], text) == 0) {
      std::free(l->items[i]);
      // Closes the gap so the rest keep their order.
      std::memmove(l->items + i, l->items + i + 1, (l->count - i - 1) * sizeof(char*));
      --l->count;
      return 1;
    }
  }
  return 0;
}

void sl_free(sl* l) {
  for (size_t i = 0; i < l->count; ++i) std::free(l->items[i]);
  std::free(l->items);
  sl_init(l);
}

void sl_free_v(void* p) {
  if (!p) return;
  sl* l = static_cast<sl*>(p);
  sl_free(l);
  std::free(l);
}

}  // namespace tpis
