// Operations on the open backend: open/close, paged listings, stat, locator, result JSON.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "internal.h"
#include "tpjson.h"

namespace tpffa_internal {

// Bounds on one whole-folder listing, so a backend that keeps answering "more" cannot
// hold the caller's queue for ever.
constexpr int kMaxEmptyPages = 64;
// This is 4,194,304 entries, accepted and rejected together. fetch_page tests it before asking for
// a page, so the total can pass it by up to one page.
constexpr size_t kMaxEntries = size_t{1} << 22;

// The label points into the state's own buffer rather than at the caller's string. A registered id
// has at most 32 characters, so it fits the 40 bytes uncut.
void set_label(const char* id) {
  State& s = st();
  snprintf(s.label_buf, sizeof s.label_buf, "%s", id ? id : "");
  s.label = s.label_buf;
}

// Entry texts belong to the arena, so entries are dropped without item_free, which would pass
// free() a pointer into a chunk. Pointers handed out by tpffa_item_at die here.
void clear_listing() {
  State& s = st();
  s.texts.clear();
  free(s.items);
  s.items = nullptr;
  s.count = s.cap = s.rejected = 0;
  s.more = 0;
  free(s.list_path);
  s.list_path = nullptr;
  free(s.cursor);
  s.cursor = nullptr;
  s.listing = 0;
  s.label = "";
}

// Unlike listing entries, this item was copied with malloc, so item_free is the right release.
static void clear_got() {
  State& s = st();
  if (s.have_got || s.got.name) item_free(&s.got);
  s.have_got = 0;
}

// Codes 0 to 10 pass unchanged. A backend answering 12 gives 5 here with the message already
// written; callers notice this by comparing the raw answer with the result and then keep that
// message.
int backend_code(const char* fn, int rc) {
  if (rc < 0 || rc > 10) {
    set_err(5, "backend %s returned out-of-taxonomy code %d", fn, rc);
    return 5;
  }
  return rc;
}

// True when the backend recorded a message with this code during its call.
static bool backend_wrote(uint64_t seq_before, int rc) {
  State& s = st();
  // The code has to match as well: a message recorded under another code does not explain this
  // answer, so the caller writes its own text.
  return s.err_seq != seq_before && s.err_code == rc;
}

static bool cancelled() { return st().cancel.load(std::memory_order_acquire) != 0; }

// A rejected entry does not fail the page: it is counted, its reason is kept as the last message
// with code 0, and the listing goes on.
int take_entry(const tpffa_item* it, const char* listed_path) {
  State& s = st();
  const char* why = validate(it, listed_path, true);
  if (why) {
    ++s.rejected;
    set_err(0, "rejected entry: %s", why);
    return 0;
  }
  if (s.count == s.cap) {
    size_t ncap = s.cap ? s.cap * 2 : 64;
    // The result goes to a separate pointer first, because a failed realloc leaves the old array
    // alive and s.items must still own it. Capacity runs 64, 128, 256 and so on.
    void* p = realloc(s.items, ncap * sizeof(tpffa_item));
    if (!p) return TPFFA_OOM;
    s.items = static_cast<tpffa_item*>(p);
    s.cap = ncap;
  }
  if (item_copy(&s.items[s.count], it, &s.texts) != 0) return TPFFA_OOM;
  // Counted only after the copy succeeded, so a failed copy never becomes a visible entry.
  ++s.count;
  return 0;
}

// Asks the backend for one page, starting at s.cursor (null for the first page), checks the answer
// and appends its entries to the listing. Returns 0 or a positive code. The cursor and the more
// flag move on only at the very end, so after a failure they still describe the page that was
// asked for.
static int fetch_page() {
  State& s = st();
  if (cancelled()) {
    set_err(7, "cancelled");
    return 7;
  }
  if (s.count + s.rejected >= kMaxEntries) {
    set_err(5, "list '%s': stopped after %zu entries", s.list_path, kMaxEntries);
    return 5;
  }
  const Slot& sl = s.reg[s.open];
  size_t n = s.page_size;
  tpffa_item* items = static_cast<tpffa_item*>(malloc((n + kGuardItems) * sizeof(tpffa_item)));
  if (!items) {
    set_err(10, "out of memory (page of %lu)", static_cast<unsigned long>(n));
    return 10;
  }
  for (size_t i = 0; i < n + kGuardItems; ++i) item_prepare(&items[i]);
  // Sentinels follow the usable entries: with a page size of 256, items 0..255 are the backend's
  // and 256..271 carry the address of kGuard. A changed name pointer there shows that the backend
  // ignored cap.
  for (size_t i = n; i < n + kGuardItems; ++i) items[i].name = const_cast<char*>(kGuard);

  tpffa_page page;
  memset(&page, 0, sizeof page);
  page.struct_size = TPFFA_PAGE_V1_SIZE;
  page.cursor = s.cursor;
  page.items = items;
  page.cap = n;
  page.cancel = reinterpret_cast<const int*>(&s.cancel);

  uint64_t seq = s.err_seq;
  int raw = sl.d.list(sl.d.ctx, s.list_path, &page);
  int rc = backend_code("list", raw);
  char* next = nullptr;
  // These values differ only when backend_code replaced an out-of-range answer.
  if (rc == 5 && raw != 5) {
    // message already written
  } else if (rc == 7) {
    set_err(7, "cancelled (backend)");
  } else if (rc != 0) {
    // The backend's own message is more precise, so the generic text is written only when it
    // recorded none for this code.
    if (!backend_wrote(seq, rc)) set_err(rc, "list '%s': %s", s.list_path, tpffa_strerror(rc));
  } else if (cancelled()) {
    rc = 7;
    set_err(7, "cancelled during page");
  } else {
    for (size_t i = n; i < n + kGuardItems; ++i) {
      if (items[i].name != kGuard) {
        rc = 5;
        set_err(5, "backend wrote past cap %lu", static_cast<unsigned long>(n));
        break;
      }
    }
    // The copy loop below runs to page.count, so a count above cap has to be refused before it
    // starts.
    if (rc == 0 && page.count > page.cap) {
      rc = 5;
      set_err(5, "backend returned %lu entries for cap %lu", static_cast<unsigned long>(page.count),
              static_cast<unsigned long>(n));
    }
    // The cursor is checked and copied before any entry is taken, so a bad or uncopyable cursor
    // adds nothing to the listing.
    if (rc == 0 && page.more) {
      if (!page.next_cursor || !page.next_cursor[0]) {
        rc = 5;
        set_err(5, "backend set more without next_cursor");
      } else if (!(next = strdup(page.next_cursor))) {
        rc = 10;
        set_err(10, "out of memory");
      }
    }
    if (rc == 0) {
      // A cancel during the copy takes back the whole page: counters and arena return to these
      // values, so the listing ends at the previous page's last entry.
      size_t count0 = s.count, rejected0 = s.rejected;
      Arena::Mark mark = s.texts.mark();
      for (size_t i = 0; i < page.count; ++i) {
        if (cancelled()) {
          s.texts.rollback(mark);
          s.count = count0;
          s.rejected = rejected0;
          rc = 7;
          set_err(7, "cancelled during copy");
          break;
        }
        if (take_entry(&items[i], s.list_path) != 0) {
          rc = 10;
          set_err(10, "out of memory copying entries");
          break;
        }
      }
    }
  }
  free(items);
  if (rc != 0) {
    free(next);
    return rc;
  }
  // Commit point. On the last page next is null, which leaves no cursor behind.
  free(s.cursor);
  s.cursor = next;
  s.more = page.more ? 1 : 0;
  return 0;
}

}  // namespace tpffa_internal

using namespace tpffa_internal;

extern "C" {

// Ends the session and drops the listing and the stat result; with nothing open it only does the
// clearing.
void tpffa_close(void) {
  State& s = st();
  if (s.open >= 0) {
    const Slot& sl = s.reg[s.open];
    // Marked closed before the callback runs, so a nested tpffa_close from inside it finds nothing
    // open and cannot close the backend twice.
    s.open = -1;
    sl.d.close(sl.d.ctx);
  }
  clear_listing();
  clear_got();
  s.res_kind = 0;
}

// The previous backend is closed first, even if the new id turns out to be unknown, so after any
// failure here no backend is open.
int tpffa_open(const char* id, const char* config_json) {
  State& s = st();
  tpffa_close();
  s.cancel.store(0);
  int i = find_slot(id);
  if (i < 0) {
    set_err(1, "no backend '%s'", id ? id : "(null)");
    return 1;
  }
  const char* cfg = config_json ? config_json : "{}";
  try {
    tpjson::Document doc;
    // The parse only checks the form; the backend receives the text itself.
    if (!doc.parse(cfg, strlen(cfg), tpjson::MODE_STRICT) || !doc.root().is_obj()) {
      set_err(8, "config must be a JSON object");
      return 8;
    }
  } catch (const std::bad_alloc&) {
    set_err(10, "out of memory");
    return 10;
  }
  const Slot& sl = s.reg[i];
  uint64_t seq = s.err_seq;
  int raw = sl.d.open(sl.d.ctx, cfg);
  int rc = backend_code("open", raw);
  if (rc != 0) {
    if (rc == raw && !backend_wrote(seq, rc)) set_err(rc, "open '%s': %s", sl.id_copy, tpffa_strerror(rc));
    return rc;
  }
  // Set only after the backend accepted, so a failed open is never followed by its close callback.
  s.open = i;
  clear_err();
  return 0;
}

// A refused value leaves the old size in force. A new one applies from the next page fetched, even
// in the middle of a listing.
int tpffa_set_page_size(unsigned n) {
  if (n == 0 || n > TPFFA_MAX_PAGE_SIZE) {
    set_err(9, "page size must be 1..%d", static_cast<int>(TPFFA_MAX_PAGE_SIZE));
    return 9;
  }
  st().page_size = n;
  return 0;
}

// Starts a new listing and fetches its first page. The old listing is gone even if this call fails
// at its first check.
int tpffa_list(const char* path) {
  State& s = st();
  clear_listing();
  s.res_kind = 0;
  // A cancel made before this call is forgotten. tpffa_list_next does not reset the flag, so a
  // cancel between two pages stops the next one.
  s.cancel.store(0);
  if (s.open < 0) {
    set_err(2, "no open backend");
    return 2;
  }
  if (!path) {
    set_err(9, "path is NULL");
    return 9;
  }
  if (strnlen(path, TPFFA_MAX_PATH + 1) > TPFFA_MAX_PATH) {
    set_err(9, "path too long");
    return 9;
  }
  if (!(s.list_path = strdup(path))) {
    set_err(10, "out of memory");
    return 10;
  }
  s.listing = 1;
  set_label(s.reg[s.open].id_copy);
  // Cleared before the fetch rather than after it, so the reason for a rejected entry can still be
  // read after a successful call.
  clear_err();
  int rc = fetch_page();
  if (rc != 0) s.more = 0;
  return rc;
}

// Returns 1 while more pages remain, 0 at the end or without a listing, and the negated code on
// failure, such as -7 for cancelled. A failed page keeps its cursor, so calling again asks for the
// same page.
int tpffa_list_next(void) {
  State& s = st();
  if (s.open < 0) {
    set_err(2, "no open backend");
    return -2;
  }
  if (!s.listing || !s.more) return 0;
  int rc = fetch_page();
  return rc ? -rc : s.more;
}

// Follows the cursors until the backend reports no more pages. Entries gathered before a failure
// stay in the listing.
int tpffa_list_all(const char* path) {
  State& s = st();
  int rc = tpffa_list(path);
  int empty_run = 0;
  while (rc == 0 && s.open >= 0 && s.listing && s.more) {
    // Remember what the backend was asked with, to catch a page that does not advance.
    std::string asked = s.cursor ? s.cursor : "";
    // Rejected entries count as progress too, so a page whose entries all break the rules is not
    // taken for an empty one.
    size_t seen = s.count + s.rejected;
    int r = tpffa_list_next();
    if (r < 0) {
      rc = -r;
      break;
    }
    if (!s.more || s.count + s.rejected != seen) {
      empty_run = 0;
      continue;
    }
    // A page without entries: the same cursor again can never advance; new cursors get
    // a bounded number of tries.
    if (s.cursor && asked == s.cursor) {
      rc = 5;
      set_err(5, "list '%s': backend repeated cursor '%.64s' without entries", s.list_path, s.cursor);
    } else if (++empty_run >= kMaxEmptyPages) {
      rc = 5;
      set_err(5, "list '%s': %d empty pages in a row", s.list_path, empty_run);
    }
  }
  return rc;
}

int tpffa_more(void) { return st().more; }
int tpffa_count(void) { return static_cast<int>(st().count); }
// The pointer leads into the growing array, so fetching another page may move it and a new listing
// or a close frees it.
const tpffa_item* tpffa_item_at(int i) {
  State& s = st();
  return (i >= 0 && static_cast<size_t>(i) < s.count) ? &s.items[i] : nullptr;
}
int tpffa_rejected(void) { return static_cast<int>(st().rejected); }
// Only raises the flag; it stays raised until the next open, list or get lowers it.
void tpffa_cancel(void) { st().cancel.store(1, std::memory_order_release); }

int tpffa_get(const char* path, tpffa_item* out) {
  State& s = st();
  clear_got();
  // From here tpffa_result_json reports the stat result, with a null item if this call fails.
  s.res_kind = 1;
  s.cancel.store(0);
  if (s.open < 0) {
    set_err(2, "no open backend");
    return 2;
  }
  if (!path) {
    set_err(9, "path is NULL");
    return 9;
  }
  const Slot& sl = s.reg[s.open];
  if (!(sl.d.caps & TPFFA_CAP_STAT) || !sl.d.stat) {
    set_err(6, "backend '%s' cannot stat", sl.id_copy);
    return 6;
  }
  tpffa_item it;
  item_prepare(&it);
  uint64_t seq = s.err_seq;
  int raw = sl.d.stat(sl.d.ctx, path, &it);
  int rc = backend_code("stat", raw);
  if (rc != 0) {
    if (rc == raw && !backend_wrote(seq, rc)) set_err(rc, "stat '%s': %s", path, tpffa_strerror(rc));
    return rc;
  }
  // Listing mode is off, so an empty name is allowed and no listed folder is compared.
  if (const char* why = validate(&it, nullptr, false)) {
    set_err(5, "stat returned an invalid item: %s", why);
    return 5;
  }
  if (item_copy(&s.got, &it) != 0) {
    set_err(10, "out of memory");
    return 10;
  }
  s.have_got = 1;
  if (out) {
    // The caller states how many bytes its struct has; 0 or too large a number means the v1 size.
    // With 8, only the first 8 bytes are copied and struct_size is set back to 8, since the copy
    // overwrote it. The text pointers still belong to s.got and last until the next get or close.
    uint32_t n = out->struct_size;
    if (n == 0 || n > TPFFA_ITEM_V1_SIZE) n = TPFFA_ITEM_V1_SIZE;
    memcpy(out, &s.got, n);
    if (n >= sizeof(uint32_t)) out->struct_size = n;
  }
  clear_err();
  return 0;
}

const tpffa_item* tpffa_got(void) {
  State& s = st();
  return s.have_got ? &s.got : nullptr;
}

// The result lives in one shared buffer that the next call overwrites; null means failure, with
// the reason in the error slot.
const char* tpffa_locator(const char* path) {
  State& s = st();
  s.locator[0] = 0;
  if (s.open < 0) {
    set_err(2, "no open backend");
    return nullptr;
  }
  if (!path) {
    set_err(9, "path is NULL");
    return nullptr;
  }
  const Slot& sl = s.reg[s.open];
  uint64_t seq = s.err_seq;
  int raw = sl.d.locator(sl.d.ctx, path, s.locator, kLocatorCap);
  // Ends the text even if the backend filled the buffer to its last byte.
  s.locator[kLocatorCap - 1] = 0;
  int rc = backend_code("locator", raw);
  if (rc != 0) {
    if (rc == raw && !backend_wrote(seq, rc)) set_err(rc, "locator '%s': %s", path, tpffa_strerror(rc));
    s.locator[0] = 0;
    return nullptr;
  }
  if (!s.locator[0] || !utf8_ok(s.locator)) {
    set_err(5, "backend returned an empty or non-UTF-8 locator");
    s.locator[0] = 0;
    return nullptr;
  }
  clear_err();
  return s.locator;
}

}  // extern "C"

namespace {

// Unknown size and time are written as -1, while title, year, id and locator are left out when
// their bit is not set.
void item_to_json(tpjson::Writer& w, const tpffa_item* it) {
  w.begin_object();
  w.member("name", it->name ? it->name : "");
  w.member("path", it->path ? it->path : "");
  w.member("folder", it->is_folder != 0);
  w.member("size", static_cast<int64_t>((it->fields & TPFFA_F_SIZE) ? it->size : -1));
  w.member("mtime_ms", static_cast<int64_t>((it->fields & TPFFA_F_MTIME) ? it->mtime_ms : -1));
  if ((it->fields & TPFFA_F_TITLE) && it->title) w.member("title", it->title);
  if (it->fields & TPFFA_F_YEAR) w.member("year", static_cast<int64_t>(it->year));
  if ((it->fields & TPFFA_F_ID) && it->id) w.member("id", it->id);
  if ((it->fields & TPFFA_F_LOCATOR) && it->locator) w.member("locator", it->locator);
  w.end_object();
}

}  // namespace

// The library owns the returned text. A built report is freed by the next build or by tpffa_reset,
// so callers must copy what they want to keep. When building fails, the answer is the literal
// "{}".
extern "C" const char* tpffa_result_json(void) {
  State& s = st();
  if (s.res_kind == 2 && s.res_owned) return s.res_owned;
  free(s.res_built);
  s.res_built = nullptr;
  try {
    // Backend texts are checked UTF-8; a caller's path need not be, and must not lose the report.
    tpjson::Writer w(tpjson::Utf8::Replace);
    w.begin_object();
    if (s.res_kind == 1) {
      w.member("backend", s.open >= 0 ? s.reg[s.open].id_copy : "");
      w.key("item");
      if (s.have_got) {
        item_to_json(w, &s.got);
      } else {
        w.null();
      }
    } else {
      w.member("backend", s.label);
      w.member("path", s.list_path ? s.list_path : "");
      w.member("count", static_cast<uint64_t>(s.count));
      w.member("more", s.more != 0);
      w.member("rejected", static_cast<uint64_t>(s.rejected));
      w.key("items").begin_array();
      for (size_t i = 0; i < s.count; ++i) item_to_json(w, &s.items[i]);
      w.end_array();
    }
    w.end_object();
    if (!w.ok()) return "{}";
    const std::string& out = w.str();
    s.res_built = static_cast<char*>(malloc(out.size() + 1));
    if (!s.res_built) return "{}";
    // The extra byte copies the terminating zero that std::string keeps after its data.
    memcpy(s.res_built, out.data(), out.size() + 1);
    return s.res_built;
  } catch (const std::bad_alloc&) {
    return "{}";
  }
}
