// Playlists, bookmarks, favourites, item key and item properties.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "internal.h"
#include "tpjson.h"

namespace tpis {

// Stable-hash form of the last favourite token looked up.
static char g_fav_hash_form[16];

// The public functions below keep playlists and bookmarks in scope 1 and favourites and item
// properties in scope 0. Using the wrong number finds a different, unrelated map.
static om* map(int sc, ScopeMap m) { return &g.scopes[sc].maps[m]; }

// Clears the last error, so whatever is set after a call belongs to that call. Several of the
// index readers call just tpis_init_once() and leave an earlier error standing.
static void begin() {
  tpis_init_once();
  tpis_clear_err();
}

// Removes file_hash from the contents list of playlist_id, dropping an emptied list.
static void contents_remove(scope* s, const char* playlist_id, const char* file_hash) {
  sl* l = static_cast<sl*>(om_get(&s->maps[M_PL_CONTENTS], playlist_id));
  if (!l) return;
  sl_remove(l, file_hash);
  if (l->count == 0) om_del(&s->maps[M_PL_CONTENTS], playlist_id);
}

// Puts a file into a playlist and keeps two maps in step: file to playlist id, and playlist id to
// list of files. A file belongs to at most one playlist, so with X in A, inserting X into B first
// takes X out of A's list. Callers check beforehand that the playlist exists.
int member_insert(scope* s, const char* file_hash, const char* playlist_id) {
  // Copied first because playlist_id may be the very text that is taken out of the map and freed
  // below.
  char* pid = tpis_strdup(playlist_id);
  if (!pid) return tpis_err(TPIS_ERR_OOM, "out of memory");
  // om_take passes ownership of the old id to us, so it is still readable for contents_remove and
  // must be freed here.
  char* old = static_cast<char*>(om_take(&s->maps[M_PL_MEMBERS], file_hash));
  if (old) {
    contents_remove(s, old, file_hash);
    std::free(old);
  }
  sl* l = static_cast<sl*>(om_get(&s->maps[M_PL_CONTENTS], pid));
  bool created = false;
  if (!l) {
    l = sl_new();
    // A successful om_put gives the list to the map. After a failed one it is still ours to free.
    if (!l || om_put(&s->maps[M_PL_CONTENTS], pid, l) != 0) {
      sl_free_v(l);
      std::free(pid);
      return tpis_err(TPIS_ERR_OOM, "out of memory");
    }
    created = true;
  }
  if (sl_push(l, file_hash) != 0) {
    // Removes the list just created, so that no empty list stays behind.
    if (created) om_del(&s->maps[M_PL_CONTENTS], pid);
    std::free(pid);
    return tpis_err(TPIS_ERR_OOM, "out of memory");
  }
  // On success the map owns pid. On failure the push is undone through playlist_id, because pid
  // has been freed by then.
  if (om_put(&s->maps[M_PL_MEMBERS], file_hash, pid) != 0) {
    std::free(pid);
    contents_remove(s, playlist_id, file_hash);
    return tpis_err(TPIS_ERR_OOM, "out of memory");
  }
  return 0;
}

// Takes key out of the file list of its bookmark record's file.
static void bm_detach(scope* s, const char* key, const bm* rec) {
  sl* l = static_cast<sl*>(om_get(&s->maps[M_BM_FILES], rec->file));
  if (!l) return;
  sl_remove(l, key);
  // Reads rec->file again, so the record must still be alive during the whole call.
  if (l->count == 0) om_del(&s->maps[M_BM_FILES], rec->file);
}

// Takes ownership of rec on every path: the map holds it on success and it is freed on failure, so
// a caller must not touch it after an error. An existing bookmark with the same key is replaced,
// even if it belonged to another file.
int bm_insert(scope* s, const char* key_in, bm* rec) {
  // The key may belong to the record being replaced: work on a copy.
  char* key = tpis_strdup(key_in);
  if (!key) {
    bm_free(rec);
    return tpis_err(TPIS_ERR_OOM, "out of memory");
  }
  bm* old = static_cast<bm*>(om_get(&s->maps[M_BOOKMARKS], key));
  if (old) {
    // Detaching needs old->file, so it has to come before om_del drops the record.
    bm_detach(s, key, old);
    om_del(&s->maps[M_BOOKMARKS], key);
  }
  // Looked up after the detach on purpose. Replacing a file's sole bookmark deletes its list
  // there, and a pointer fetched earlier would dangle.
  sl* l = static_cast<sl*>(om_get(&s->maps[M_BM_FILES], rec->file));
  bool created = false;
  if (!l) {
    l = sl_new();
    if (!l || om_put(&s->maps[M_BM_FILES], rec->file, l) != 0) {
      sl_free_v(l);
      bm_free(rec);
      std::free(key);
      return tpis_err(TPIS_ERR_OOM, "out of memory");
    }
    created = true;
  }
  if (sl_push(l, key) != 0) {
    if (created) om_del(&s->maps[M_BM_FILES], rec->file);
    bm_free(rec);
    std::free(key);
    return tpis_err(TPIS_ERR_OOM, "out of memory");
  }
  if (om_put(&s->maps[M_BOOKMARKS], key, rec) != 0) {
    // Takes the key back out of the file list, which would otherwise name a bookmark that does not
    // exist.
    sl_remove(l, key);
    if (l->count == 0) om_del(&s->maps[M_BM_FILES], rec->file);
    bm_free(rec);
    std::free(key);
    return tpis_err(TPIS_ERR_OOM, "out of memory");
  }
  std::free(key);
  return 0;
}

// Shared by both public add functions: kind 0 is an A-B range and kind 1 a single point. Returns
// the bookmark's key, which is a new UUID when the caller passes null.
static const char* bm_add(const char* file_hash, int32_t kind, int64_t start, int64_t end, const char* key) {
  begin();
  if (tpis_check_name(file_hash, "file_hash")) return nullptr;
  if (start < 0 || end < 0) {
    tpis_err(TPIS_ERR_INVALID_ARG, "negative time");
    return nullptr;
  }
  // Points are stored with end 0, so the order is checked for ranges alone. A range with equal
  // ends is accepted.
  if (kind == 0 && end < start) {
    tpis_err(TPIS_ERR_INVALID_ARG, "AB bookmark with end < start");
    return nullptr;
  }
  char idbuf[64];
  if (!key) {
    if (tpis_new_uuid(idbuf, sizeof idbuf)) return nullptr;
    key = idbuf;
  } else if (tpis_check_name(key, "bookmark key")) {
    return nullptr;
  }
  bm* rec = static_cast<bm*>(std::calloc(1, sizeof(bm)));
  if (!rec || !(rec->file = tpis_strdup(file_hash))) {
    std::free(rec);
    tpis_err(TPIS_ERR_OOM, "out of memory");
    return nullptr;
  }
  rec->kind = kind;
  rec->start_ms = start;
  rec->end_ms = end;
  // key may point at idbuf on this stack or at the caller's text, so the event and the returned
  // value use a heap copy.
  char* k = tpis_strdup(key);
  if (!k) {
    bm_free(rec);
    tpis_err(TPIS_ERR_OOM, "out of memory");
    return nullptr;
  }
  // bm_insert has already freed rec when it fails, which leaves k as the one thing to release.
  if (bm_insert(&g.scopes[1], k, rec) != 0) {
    std::free(k);
    return nullptr;
  }
  // The last argument is 1 for an addition or change and 2 for a removal, here and in the other
  // events of these collections.
  fire(1, "BookmarkService", k, 1);
  return tpis_ret(k);
}

// The returned record still belongs to the map and is valid until that bookmark is replaced or
// removed. A miss sets the error, so callers just return.
static bm* bm_find(const char* key) {
  bm* b = static_cast<bm*>(om_get(map(1, M_BOOKMARKS), key));
  if (!b) tpis_err(TPIS_ERR_NO_SUCH_KEY, "no bookmark '%.200s'", key);
  return b;
}

// Expands a time pattern; false when the output would exceed 255 bytes.
static bool fmt_time(const char* pat, int64_t t, char out[256]) {
  // Each unit is a running total, and the smaller fields subtract the larger ones. For t =
  // 93784005, days is 1, hours 26, minutes 1563 and seconds 93784, so HH gives 26, hh 02, mm 1563
  // - 1560 = 03, ss 04 and fff 005.
  long long days = t / 86400000, hours = t / 3600000, minutes = t / 60000, seconds = t / 1000;
  size_t n = 0;
  auto emit = [&](const char* s) {
    size_t k = std::strlen(s);
    // The limit of 255 keeps the last of the 256 bytes free for the terminator.
    if (n + k > 255) return false;
    std::memcpy(out + n, s, k);
    n += k;
    return true;
  };
  char tmp[32];
  for (const char* p = pat; *p;) {
    if (p[0] == 'H' && p[1] == 'H') {
      std::snprintf(tmp, sizeof tmp, "%02lld", hours);
      p += 2;
    } else if (p[0] == 'h' && p[1] == 'h') {
      std::snprintf(tmp, sizeof tmp, "%02lld", hours - days * 24);
      p += 2;
    } else if (p[0] == 'm' && p[1] == 'm') {
      std::snprintf(tmp, sizeof tmp, "%02lld", minutes - hours * 60);
      p += 2;
    } else if (p[0] == 's' && p[1] == 's') {
      std::snprintf(tmp, sizeof tmp, "%02lld", seconds - minutes * 60);
      p += 2;
    } else if (p[0] == 'f' && p[1] == 'f' && p[2] == 'f') {
      std::snprintf(tmp, sizeof tmp, "%03lld", static_cast<long long>(t % 1000));
      p += 3;
    } else if (p[0] == 'd') {
      std::snprintf(tmp, sizeof tmp, "%lld", days);
      p += 1;
    } else {
      // Other bytes, including a lone h, m, s or f, are copied as they are. There is no escape for
      // d, so the pattern "end" on day 0 yields "en0".
      tmp[0] = *p++;
      tmp[1] = 0;
    }
    if (!emit(tmp)) return false;
  }
  out[n] = 0;
  return true;
}

// Looks a favourite token up in raw, then stable-hash form; the stored form or null.
static const char* fav_form(const char* token) {
  // The result is either the caller's own pointer or the static buffer, which the next hashed
  // lookup overwrites. Copy it before keeping it.
  if (om_has(map(0, M_FAVOURITES), token)) return token;
  int32_t h;
  if (tpis_stable_hash_i(token, &h) != 0) return nullptr;
  // The longest 32-bit value, -2147483648, takes 11 characters plus the terminator and fits the 16
  // bytes.
  std::snprintf(g_fav_hash_form, sizeof g_fav_hash_form, "%ld", static_cast<long>(h));
  return om_has(map(0, M_FAVOURITES), g_fav_hash_form) ? g_fav_hash_form : nullptr;
}

// Reads by position without clearing the last error. The entry belongs to the map.
static const om_entry* fav_at(int index) {
  tpis_init_once();
  return om_at(map(0, M_FAVOURITES), index);
}

}  // namespace tpis

using namespace tpis;

extern "C" {

// ---- playlists ----------------------------------------------------------------------

int tpis_playlist_add(const char* id, const char* name) {
  begin();
  int rc = tpis_check_name(id, "playlist id");
  if (rc) return rc;
  rc = tpis_check_text(name, "playlist name");
  if (rc) return rc;
  char* n = tpis_strdup(name);
  // The map owns the copied name once om_put succeeds; until then it is freed here.
  if (!n || om_put(map(1, M_PLAYLISTS), id, n) != 0) {
    std::free(n);
    return tpis_err(TPIS_ERR_OOM, "out of memory");
  }
  fire(1, "PlaylistService", id, 1);
  return 0;
}

// Creates a playlist under a fresh UUID and returns that id, relying on tpis_playlist_add for the
// insert and the event.
const char* tpis_playlist_new(const char* name) {
  begin();
  if (tpis_check_text(name, "playlist name")) return nullptr;
  char id[64];
  if (tpis_new_uuid(id, sizeof id)) return nullptr;
  if (tpis_playlist_add(id, name)) return nullptr;
  // id is a stack buffer, so a copy has to be returned.
  return tpis_ret_copy(id);
}

// Removes the playlist together with both directions of its membership. One playlist event is
// sent, with no separate event for each file.
int tpis_playlist_remove(const char* id) {
  begin();
  int rc = tpis_check_name(id, "playlist id");
  if (rc) return rc;
  scope* s = &g.scopes[1];
  if (!om_has(&s->maps[M_PLAYLISTS], id)) return tpis_err(TPIS_ERR_NO_SUCH_KEY, "no playlist '%.200s'", id);
  char* pid = tpis_strdup(id);  // id may be one of our own texts
  if (!pid) return tpis_err(TPIS_ERR_OOM, "out of memory");
  // The list is walked to delete each file's back reference before the list itself goes; in the
  // other order there would be nothing left to walk.
  sl* l = static_cast<sl*>(om_get(&s->maps[M_PL_CONTENTS], pid));
  if (l)
    for (size_t i = 0; i < l->count; ++i) om_del(&s->maps[M_PL_MEMBERS], l->items[i]);
  // A playlist without files has no contents entry, so this may find nothing.
  om_del(&s->maps[M_PL_CONTENTS], pid);
  om_del(&s->maps[M_PLAYLISTS], pid);
  fire(1, "PlaylistService", pid, 2);
  std::free(pid);
  return 0;
}

int tpis_playlist_count(void) {
  tpis_init_once();
  return static_cast<int>(om_count(map(1, M_PLAYLISTS)));
}

const char* tpis_playlist_id(int index) {
  tpis_init_once();
  const om_entry* e = om_at(map(1, M_PLAYLISTS), index);
  return e ? tpis_ret_copy(e->key) : nullptr;
}

const char* tpis_playlist_name(const char* id) {
  begin();
  if (tpis_check_name(id, "playlist id")) return nullptr;
  const char* n = static_cast<const char*>(om_get(map(1, M_PLAYLISTS), id));
  if (!n) {
    tpis_err(TPIS_ERR_NO_SUCH_KEY, "no playlist '%.200s'", id);
    return nullptr;
  }
  return tpis_ret_copy(n);
}

int tpis_playlist_assign(const char* file_hash, const char* id) {
  begin();
  int rc = tpis_check_name(file_hash, "file_hash");
  if (rc) return rc;
  rc = tpis_check_name(id, "playlist id");
  if (rc) return rc;
  // member_insert does not check this, and without it a file could point to a playlist that does
  // not exist.
  if (!om_has(map(1, M_PLAYLISTS), id)) return tpis_err(TPIS_ERR_NO_SUCH_KEY, "no playlist '%.200s'", id);
  // file_hash may be text held in a list that member_insert is about to change, and it is needed
  // again for the event.
  char* fh = tpis_strdup(file_hash);
  if (!fh) return tpis_err(TPIS_ERR_OOM, "out of memory");
  rc = member_insert(&g.scopes[1], fh, id);
  if (rc == 0) fire(1, "PlaylistServiceContent", fh, 1);
  std::free(fh);
  return rc;
}

int tpis_playlist_unassign(const char* file_hash) {
  begin();
  int rc = tpis_check_name(file_hash, "file_hash");
  if (rc) return rc;
  scope* s = &g.scopes[1];
  char* fh = tpis_strdup(file_hash);
  if (!fh) return tpis_err(TPIS_ERR_OOM, "out of memory");
  // Taking the entry out instead of deleting it keeps the playlist id alive for the contents
  // update below.
  char* pid = static_cast<char*>(om_take(&s->maps[M_PL_MEMBERS], fh));
  if (!pid) {
    std::free(fh);
    return tpis_err(TPIS_ERR_NO_SUCH_KEY, "file '%.200s' is in no playlist", file_hash);
  }
  contents_remove(s, pid, fh);
  std::free(pid);
  fire(1, "PlaylistServiceContent", fh, 2);
  std::free(fh);
  return 0;
}

const char* tpis_playlist_of(const char* file_hash) {
  begin();
  if (tpis_check_name(file_hash, "file_hash")) return nullptr;
  const char* pid = static_cast<const char*>(om_get(map(1, M_PL_MEMBERS), file_hash));
  // A file in no playlist gives null with the error clear, unlike an invalid file_hash, which sets
  // one.
  return pid ? tpis_ret_copy(pid) : nullptr;
}

int tpis_playlist_member_count(const char* id) {
  begin();
  int rc = tpis_check_name(id, "playlist id");
  if (rc) return rc;
  const sl* l = static_cast<const sl*>(om_get(map(1, M_PL_CONTENTS), id));
  // An unknown playlist also gives 0, since empty playlists have no list either.
  return l ? static_cast<int>(l->count) : 0;
}

const char* tpis_playlist_member(const char* id, int index) {
  tpis_init_once();
  if (tpis_check_name(id, "playlist id")) return nullptr;
  const sl* l = static_cast<const sl*>(om_get(map(1, M_PL_CONTENTS), id));
  // The sign is tested before the cast, because a negative index would turn into a huge size_t.
  if (!l || index < 0 || static_cast<size_t>(index) >= l->count) return nullptr;
  return tpis_ret_copy(l->items[index]);
}

// Builds "<hash of file_hash>_<id>" from the arguments alone, without looking at whether the
// playlist or the membership exists.
const char* tpis_playlist_token(const char* file_hash, const char* id) {
  begin();
  if (tpis_check_name(file_hash, "file_hash")) return nullptr;
  if (tpis_check_name(id, "playlist id")) return nullptr;
  int32_t h;
  if (tpis_stable_hash_i(file_hash, &h) != 0) {
    tpis_err(TPIS_ERR_OOM, "out of memory");
    return nullptr;
  }
  // Sixteen extra bytes cover the longest hash at 11 characters, the underscore and the
  // terminator, 13 in all.
  size_t n = std::strlen(id) + 16;
  char* t = static_cast<char*>(std::malloc(n));
  if (!t) {
    tpis_err(TPIS_ERR_OOM, "out of memory");
    return nullptr;
  }
  std::snprintf(t, n, "%ld_%s", static_cast<long>(h), id);
  return tpis_ret(t);
}

// ---- bookmarks ------------------------------------------------------------------------

const char* tpis_bookmark_add_point(const char* file_hash, int64_t start_ms, const char* key) {
  // A point has no end, so 0 is stored for it.
  return bm_add(file_hash, 1, start_ms, 0, key);
}

const char* tpis_bookmark_add_ab(const char* file_hash, int64_t start_ms, int64_t end_ms, const char* key) {
  return bm_add(file_hash, 0, start_ms, end_ms, key);
}

int tpis_bookmark_remove(const char* key_in) {
  begin();
  int rc = tpis_check_name(key_in, "bookmark key");
  if (rc) return rc;
  bm* b = bm_find(key_in);
  if (!b) return TPIS_ERR_NO_SUCH_KEY;
  // key_in may be the map's own key text, which does not outlive the delete, and the event still
  // needs it.
  char* key = tpis_strdup(key_in);
  if (!key) return tpis_err(TPIS_ERR_OOM, "out of memory");
  scope* s = &g.scopes[1];
  // Must precede om_del, because b->file says which list to clean.
  bm_detach(s, key, b);
  om_del(&s->maps[M_BOOKMARKS], key);
  fire(1, "BookmarkService", key, 2);
  std::free(key);
  return 0;
}

int tpis_bookmark_count(const char* file_hash) {
  begin();
  // A null file_hash means the bookmarks of all files together.
  if (!file_hash) return static_cast<int>(om_count(map(1, M_BOOKMARKS)));
  int rc = tpis_check_name(file_hash, "file_hash");
  if (rc) return rc;
  const sl* l = static_cast<const sl*>(om_get(map(1, M_BM_FILES), file_hash));
  return l ? static_cast<int>(l->count) : 0;
}

// With a null file_hash the index runs over the whole bookmark map, otherwise over that file's
// list, so the same index can name different bookmarks. Out of range gives null.
const char* tpis_bookmark_key(const char* file_hash, int index) {
  tpis_init_once();
  if (!file_hash) {
    const om_entry* e = om_at(map(1, M_BOOKMARKS), index);
    return e ? tpis_ret_copy(e->key) : nullptr;
  }
  const sl* l = static_cast<const sl*>(om_get(map(1, M_BM_FILES), file_hash));
  if (!l || index < 0 || static_cast<size_t>(index) >= l->count) return nullptr;
  return tpis_ret_copy(l->items[index]);
}

const char* tpis_bookmark_file(const char* key) {
  begin();
  if (tpis_check_name(key, "bookmark key")) return nullptr;
  bm* b = bm_find(key);
  return b ? tpis_ret_copy(b->file) : nullptr;
}

int tpis_bookmark_type(const char* key) {
  begin();
  int rc = tpis_check_name(key, "bookmark key");
  if (rc) return rc;
  bm* b = bm_find(key);
  // The kind and the error code share the return value: 0 is a range, 1 a point, and bm_find has
  // already set the message on a miss.
  return b ? b->kind : TPIS_ERR_NO_SUCH_KEY;
}

int64_t tpis_bookmark_start_ms(const char* key) {
  begin();
  if (tpis_check_name(key, "bookmark key")) return -1;
  bm* b = bm_find(key);
  // bm_add refuses negative times, so -1 cannot be mistaken for a start it stored.
  return b ? b->start_ms : -1;
}

int64_t tpis_bookmark_end_ms(const char* key) {
  begin();
  if (tpis_check_name(key, "bookmark key")) return -1;
  bm* b = bm_find(key);
  // A point bookmark added here reports 0, the value stored for it, while -1 stands for an error.
  return b ? b->end_ms : -1;
}

// Formats a bookmark as "[start]" or "[start - end]". A range from 65000 to 125000 ms with the
// default pattern gives "[00:01:05 - 00:02:05]".
const char* tpis_bookmark_label(const char* key, const char* fmt) {
  begin();
  if (tpis_check_name(key, "bookmark key")) return nullptr;
  bm* b = bm_find(key);
  if (!b) return nullptr;
  if (!fmt) fmt = "hh:mm:ss";
  // strnlen stops after 65 bytes, so an overlong pattern is refused without being read to its end.
  if (strnlen(fmt, 65) > 64 || tpis_check_text(fmt, "fmt")) {
    tpis_err(TPIS_ERR_INVALID_ARG, "fmt too long or invalid");
    return nullptr;
  }
  char s[256], e[256];
  // For a point the end is formatted as 0 merely to fill e; the label leaves it out.
  if (!fmt_time(fmt, b->start_ms, s) || !fmt_time(fmt, b->kind == 1 ? 0 : b->end_ms, e)) {
    tpis_err(TPIS_ERR_INVALID_ARG, "fmt expands too long");
    return nullptr;
  }
  // Two times of at most 255 bytes, five bytes of brackets and separator and the terminator come
  // to 516.
  char* out = static_cast<char*>(std::malloc(520));
  if (!out) {
    tpis_err(TPIS_ERR_OOM, "out of memory");
    return nullptr;
  }
  if (b->kind == 1)
    std::snprintf(out, 520, "[%s]", s);
  else
    std::snprintf(out, 520, "[%s - %s]", s, e);
  return tpis_ret(out);
}

// Writes the bookmarks as a JSON array, optionally limited to one file and one kind, where -1
// means both kinds.
const char* tpis_bookmarks_json(const char* file_hash, int kind) {
  begin();
  if (file_hash && tpis_check_name(file_hash, "file_hash")) return nullptr;
  if (kind < -1 || kind > 1) {
    tpis_err(TPIS_ERR_INVALID_ARG, "type must be -1, 0 or 1");
    return nullptr;
  }
  // No exception may escape through the C interface, so all of them end as an error code and null.
  try {
    tpjson::Writer w(tpjson::Utf8::Refuse);
    w.begin_array();
    auto one = [&](const char* key, const bm* b) {
      if (kind != -1 && b->kind != kind) return;
      w.begin_object();
      w.member("key", key).member("file", b->file);
      w.member("type", static_cast<int64_t>(b->kind));
      w.member("start_ms", b->start_ms).member("end_ms", b->end_ms);
      w.end_object();
    };
    om* bms = map(1, M_BOOKMARKS);
    if (file_hash) {
      const sl* l = static_cast<const sl*>(om_get(map(1, M_BM_FILES), file_hash));
      // The test on l sits in the loop condition, so a file without bookmarks yields an empty
      // array and no error.
      for (size_t i = 0; l && i < l->count; ++i) {
        const bm* b = static_cast<const bm*>(om_get(bms, l->items[i]));
        if (b) one(l->items[i], b);
      }
    } else {
      for (long i = 0; i < static_cast<long>(om_count(bms)); ++i) {
        const om_entry* e = om_at(bms, i);
        one(e->key, static_cast<const bm*>(e->value));
      }
    }
    w.end_array();
    // Any failure the writer reports takes the same path and comes out as out of memory.
    if (!w.ok()) throw std::bad_alloc();
    // The writer's string goes away with w, so the result needs its own copy.
    char* t = tpis_strndup(w.str().data(), w.str().size());
    if (!t) throw std::bad_alloc();
    return tpis_ret(t);
  } catch (...) {
    tpis_err(TPIS_ERR_OOM, "out of memory");
    return nullptr;
  }
}

// ---- favourites -----------------------------------------------------------------------

int tpis_fav_add(const char* token, const char* metadata, const char* display_name) {
  begin();
  // Null texts are stored as empty strings, so "no metadata" and "empty metadata" are the same
  // thing.
  if (!metadata) metadata = "";
  if (!display_name) display_name = "";
  int rc = tpis_check_name(token, "token");
  if (rc) return rc;
  rc = tpis_check_text(metadata, "metadata");
  if (rc) return rc;
  rc = tpis_check_text(display_name, "display_name");
  if (rc) return rc;
  // Zeroed memory leaves both text pointers null, so the shared failure branch can tell which
  // copies were made.
  fav* f = static_cast<fav*>(std::calloc(1, sizeof(fav)));
  if (f) {
    f->metadata = tpis_strdup(metadata);
    f->name = tpis_strdup(display_name);
  }
  if (!f || !f->metadata || !f->name || om_put(map(0, M_FAVOURITES), token, f) != 0) {
    fav_free(f);
    return tpis_err(TPIS_ERR_OOM, "out of memory");
  }
  fire(0, "FutureAccessList", token, 1);
  return 0;
}

int tpis_fav_remove(const char* token) {
  begin();
  int rc = tpis_check_name(token, "token");
  if (rc) return rc;
  const char* form = fav_form(token);
  if (!form) return tpis_err(TPIS_ERR_NO_SUCH_KEY, "no favourite '%.200s' (raw or stable-hash form)", token);
  // form may be the caller's token or the static buffer. The copy holds the stored key for both
  // the delete and the event, which therefore reports the form found, not the token passed in.
  char* k = tpis_strdup(form);
  if (!k) return tpis_err(TPIS_ERR_OOM, "out of memory");
  om_del(map(0, M_FAVOURITES), k);
  fire(0, "FutureAccessList", k, 2);
  std::free(k);
  return 0;
}

int tpis_fav_contains(const char* token) {
  begin();
  if (tpis_check_name(token, "token")) return 0;
  // An invalid token also returns 0, but with the error set.
  return fav_form(token) ? 1 : 0;
}

// Returns the key under which the favourite is stored: the token itself, or its hash in decimal
// when just that form is present. Not found gives null without an error.
const char* tpis_fav_resolve(const char* token) {
  begin();
  if (tpis_check_name(token, "token")) return nullptr;
  const char* form = fav_form(token);
  return form ? tpis_ret_copy(form) : nullptr;
}

// Null counts all favourites. Any other value is compared exactly in a scan of the whole map, and
// "" counts those without metadata.
int tpis_fav_count(const char* metadata) {
  tpis_init_once();
  om* favs = map(0, M_FAVOURITES);
  if (!metadata) return static_cast<int>(om_count(favs));
  int n = 0;
  for (long i = 0; i < static_cast<long>(om_count(favs)); ++i) {
    const fav* f = static_cast<const fav*>(om_at(favs, i)->value);
    if (std::strcmp(f->metadata ? f->metadata : "", metadata) == 0) ++n;
  }
  return n;
}

const char* tpis_fav_token(int index) {
  const om_entry* e = fav_at(index);
  return e ? tpis_ret_copy(e->key) : nullptr;
}

const char* tpis_fav_metadata(int index) {
  const om_entry* e = fav_at(index);
  if (!e) return nullptr;
  const fav* f = static_cast<const fav*>(e->value);
  return tpis_ret_copy(f->metadata ? f->metadata : "");
}

const char* tpis_fav_display_name(int index) {
  const om_entry* e = fav_at(index);
  if (!e) return nullptr;
  const fav* f = static_cast<const fav*>(e->value);
  return tpis_ret_copy(f->name ? f->name : "");
}

// ---- item key and properties -------------------------------------------------------------

const char* tpis_item_hash_key(const char* name, const char* uri, int64_t number) {
  begin();
  if (!name) name = "";
  if (!uri) uri = "";
  if (tpis_check_text(name, "name") || tpis_check_text(uri, "uri")) return nullptr;
  size_t nl = std::strlen(name), ul = std::strlen(uri);
  // "v1:" + two lengths and separators + the number: far below 96 bytes of overhead.
  if (nl + ul > kNameMax) {
    tpis_err(TPIS_ERR_INVALID_ARG, "item key longer than %u bytes", unsigned(kNameMax));
    return nullptr;
  }
  size_t cap = nl + ul + 96;
  char* k = static_cast<char*>(std::malloc(cap));
  if (!k) {
    tpis_err(TPIS_ERR_OOM, "out of memory");
    return nullptr;
  }
  int n = std::snprintf(k, cap, "v1:%lu:%s|%lu:%s|%lld", static_cast<unsigned long>(nl), name,
                        static_cast<unsigned long>(ul), uri, static_cast<long long>(number));
  // The prefix, lengths and number count towards the limit as well, so a key that passed the first
  // check can still be too long here.
  if (n < 0 || static_cast<size_t>(n) > kNameMax) {
    std::free(k);
    tpis_err(TPIS_ERR_INVALID_ARG, "item key longer than %u bytes", unsigned(kNameMax));
    return nullptr;
  }
  return tpis_ret(k);
}

// Sets one property of an item, or deletes it when val is null. Properties sit in a map of their
// own per item, which is created with the first property and dropped with the last.
int tpis_item_prop_set(const char* item_key, const char* prop, const char* val) {
  begin();
  int rc = tpis_check_name(item_key, "item_key");
  if (rc) return rc;
  rc = tpis_check_name(prop, "prop");
  if (rc) return rc;
  om* items = map(0, M_ITEM_PROPS);
  om* props = static_cast<om*>(om_get(items, item_key));
  if (!val) {
    if (!props || !om_has(props, prop)) return tpis_err(TPIS_ERR_NO_SUCH_KEY, "no property '%.200s'", prop);
    // item_key may be the outer map's own key, which goes away if the item's last property is
    // deleted, and the event is sent after that.
    char* k = tpis_strdup(item_key);
    if (!k) return tpis_err(TPIS_ERR_OOM, "out of memory");
    om_del(props, prop);
    if (om_count(props) == 0) om_del(items, k);
    fire(0, "item_props", k, 2);
    std::free(k);
    return 0;
  }
  rc = tpis_check_text(val, "value");
  if (rc) return rc;
  // Copied before either map is changed, so running out of memory here leaves the stored data as
  // it was.
  char* v = tpis_strdup(val);
  if (!v) return tpis_err(TPIS_ERR_OOM, "out of memory");
  bool created = false;
  if (!props) {
    props = static_cast<om*>(std::malloc(sizeof(om)));
    if (!props) {
      std::free(v);
      return tpis_err(TPIS_ERR_OOM, "out of memory");
    }
    // The inner map releases its values with free, so they must come from malloc, as v does.
    om_init(props, std::free);
    if (om_put(items, item_key, props) != 0) {
      std::free(props);
      std::free(v);
      return tpis_err(TPIS_ERR_OOM, "out of memory");
    }
    created = true;
  }
  if (om_put(props, prop, v) != 0) {
    std::free(v);
    // Without this a failed first property would leave the item with an empty map.
    if (created) om_del(items, item_key);
    return tpis_err(TPIS_ERR_OOM, "out of memory");
  }
  fire(0, "item_props", item_key, 1);
  return 0;
}

const char* tpis_item_prop_get(const char* item_key, const char* prop) {
  begin();
  if (tpis_check_name(item_key, "item_key") || tpis_check_name(prop, "prop")) return nullptr;
  om* props = static_cast<om*>(om_get(map(0, M_ITEM_PROPS), item_key));
  // An unknown item and an unknown property of a known item end in the same error.
  const char* v = props ? static_cast<const char*>(om_get(props, prop)) : nullptr;
  if (!v) {
    tpis_err(TPIS_ERR_NO_SUCH_KEY, "no property '%.200s'", prop);
    return nullptr;
  }
  return tpis_ret_copy(v);
}

}  // extern "C"
