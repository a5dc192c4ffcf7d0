// Backend conformance suite: named assertions through the accessor's operations, and
// through the backend's own functions where the accessor would hide a breach.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "internal.h"
#include "tpjson.h"

using namespace tpffa_internal;

namespace {

// Both paths name entries that the tree under test must not contain. The second lies below the
// first, so its parent is missing as well.
const char kMissingDir[] = "/__tpffa_conformance_missing__";
const char kMissingFile[] = "/__tpffa_conformance_missing__/x";

// Number of assertions evaluated by the latest run. It stays readable after the call has returned
// the failure count.
int g_last_run = 0;

struct Check {
  std::string name;
  bool ok;
  std::string detail;
};

// The counters are kept apart from the vector, so a check that cannot be stored for lack of memory
// still counts as evaluated and, if need be, as failed.
struct Recorder {
  std::vector<Check> checks;
  int evaluated = 0;
  int failed = 0;

  // The format attribute says 4 and 5 because the hidden object pointer is argument 1. The result
  // is ok itself, so a caller can record a check and stop on it in one expression.
  bool add(const char* name, bool ok, const char* fmt = nullptr, ...) __attribute__((format(printf, 4, 5))) {
    ++evaluated;
    if (!ok) ++failed;
    // Zero-filled, so a check without a format gets an empty detail, which the report then leaves
    // out. Longer texts are cut to 511 bytes.
    char buf[512] = {0};
    if (fmt) {
      va_list ap;
      va_start(ap, fmt);
      vsnprintf(buf, sizeof buf, fmt, ap);
      va_end(ap);
    }
    try {
      checks.push_back({name, ok, buf});
    } catch (const std::bad_alloc&) {
      // the entry is lost from the report, not from the counts
    }
    return ok;
  }
};

// A listing flattened into strings. The accessor holds one current listing, so an earlier one must
// be copied out before the next call replaces it.
struct Snapshot {
  int rc = 0;
  int rejected = 0;
  std::vector<std::string> rows;
};

// Lists path completely at the given page size. It leaves that page size set and its listing
// current, and run() reads the entries of its first snapshot straight from there.
Snapshot take_snapshot(const char* path, unsigned page_size) {
  Snapshot sn;
  tpffa_set_page_size(page_size);
  sn.rc = tpffa_list_all(path);
  sn.rejected = tpffa_rejected();
  try {
    int n = tpffa_count();
    sn.rows.reserve(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
      const tpffa_item* it = tpffa_item_at(i);
      char f[96];
      // The field mask is part of the row, so two entries differ when one reports a value as
      // present and the other does not, even if the values match.
      snprintf(f, sizeof f, "%d|%lld|%lld|%d|%u", tpffa_item_is_folder(it),
               static_cast<long long>(tpffa_item_size(it)), static_cast<long long>(tpffa_item_mtime_ms(it)),
               tpffa_item_year(it), tpffa_item_fields(it));
      std::string row;
      // The separator keeps neighbouring texts apart: name "ab" with path "c" must not give the
      // same row as name "a" with path "bc".
      row.append(tpffa_item_name(it)).push_back('\x1f');
      row.append(tpffa_item_path(it)).push_back('\x1f');
      row.append(f).push_back('\x1f');
      row.append(tpffa_item_title(it)).push_back('\x1f');
      row.append(tpffa_item_backend_id(it));
      sn.rows.push_back(std::move(row));
    }
  } catch (const std::bad_alloc&) {
    // A partly copied listing must not pass for a short one, so the rows are dropped and the code
    // reports out of memory.
    sn.rc = 10;
    sn.rows.clear();
  }
  return sn;
}

// Compares rows only; callers check rc themselves. first_diff is the first differing index, or the
// shorter length when one list is the start of the other: 3 rows against the same 3 plus 2 more
// gives 3 and false.
bool snap_eq(const Snapshot& a, const Snapshot& b, size_t* first_diff) {
  size_t n = a.rows.size() < b.rows.size() ? a.rows.size() : b.rows.size();
  for (size_t i = 0; i < n; ++i) {
    if (a.rows[i] != b.rows[i]) {
      *first_diff = i;
      return false;
    }
  }
  *first_diff = n;
  return a.rows.size() == b.rows.size();
}

// Entries from guard_from on carry a marker name, which shows later whether a backend wrote there.
// Passing n as guard_from marks none.
void prepare_items(tpffa_item* items, size_t n, size_t guard_from) {
  for (size_t i = 0; i < n; ++i) {
    item_prepare(&items[i]);
    if (i >= guard_from) items[i].name = const_cast<char*>("GUARD");
  }
}

const Slot* slot_of(const char* id) {
  int i = find_slot(id);
  return i < 0 ? nullptr : &st().reg[i];
}

// Runs the checks in a fixed order against one backend. A missing registration or a failed open
// ends the run early, and some checks depend on what the tree holds, so the number of evaluated
// assertions varies.
void run(Recorder& r, const char* id, const char* cfg, const char* root) {
  const Slot* sl = slot_of(id);
  if (!r.add("registration.present", sl != nullptr, "id '%s'", id ? id : "(null)")) return;
  // Copy the descriptor: opening through the accessor must not move what we call directly.
  const tpffa_backend d = sl->d;
  r.add("registration.required_slots", d.open && d.list && d.locator && d.close);
  bool cap_stat = d.caps & TPFFA_CAP_STAT;
  // Fails in both directions: a capability bit without the function, and a function without the
  // bit.
  r.add("registration.stat_iff_cap", cap_stat == (d.stat != nullptr), "caps=0x%x stat=%s", d.caps,
        d.stat ? "set" : "NULL");
  // Five capability bits are known, so 0x1f is the largest value accepted.
  r.add("registration.known_caps", d.caps < 0x20, "caps=0x%x", d.caps);

  int rc = tpffa_open(id, "{not json");
  // Tried before the real open, so the backend has to refuse bad text with code 8 and then still
  // open normally.
  r.add("open.malformed_config_rejected", rc == 8, "rc=%s", tpffa_strerror(rc));
  rc = tpffa_open(id, cfg);
  if (!r.add("open.ok", rc == 0, "rc=%s %s", tpffa_strerror(rc), tpffa_last_error())) return;

  // Reference for the paging and repeat checks below. Its large page size lets a small root arrive
  // in one page.
  Snapshot base = take_snapshot(root, 1000);
  if (r.add("root.list_ok", base.rc == 0, "rc=%s %s", tpffa_strerror(base.rc), tpffa_last_error())) {
    r.add("root.no_rejected_entries", base.rejected == 0, "rejected=%d last='%s'", base.rejected,
          tpffa_last_error());
    std::string first_folder, first_file;
    bool have_folder = false, have_file = false;
    std::vector<std::string> noted;
    int meta_breach = 0, id_breach = 0;
    // Reads the listing left by the base snapshot, so no other list call may come between the two.
    for (int i = 0; i < tpffa_count(); ++i) {
      const tpffa_item* it = tpffa_item_at(i);
      if (it->is_folder && !have_folder) {
        // Copied into a string because later listings replace the entry it comes from.
        first_folder = it->path;
        have_folder = true;
      }
      if (!it->is_folder && !have_file) {
        first_file = it->path;
        have_file = true;
      }
      // Sixteen paths at most, since the stat check lists the whole root again for each one.
      if (noted.size() < 16) noted.emplace_back(it->path);
      if (tpffa_item_has(it, TPFFA_F_TITLE) || tpffa_item_has(it, TPFFA_F_YEAR)) ++meta_breach;
      if (tpffa_item_has(it, TPFFA_F_ID)) ++id_breach;
    }
    // The counts matter only while the capability is not declared. A backend that declares it may
    // set these bits freely.
    if (d.caps & TPFFA_CAP_KNOWN_META) meta_breach = 0;
    if (d.caps & TPFFA_CAP_STABLE_ID) id_breach = 0;
    r.add("root.meta_bits_need_CAP_KNOWN_META", meta_breach == 0, "%d entries", meta_breach);
    r.add("root.id_bit_needs_CAP_STABLE_ID", id_breach == 0, "%d entries", id_breach);

    // An empty root and "/" must give the same listing; any other root has no second spelling to
    // try.
    if (!root[0] || !strcmp(root, "/")) {
      Snapshot other = take_snapshot(root[0] ? "" : "/", 1000);
      size_t fd;
      r.add("root.empty_equals_slash", other.rc == 0 && snap_eq(other, base, &fd), "rc=%s n=%lu vs %lu",
            tpffa_strerror(other.rc), static_cast<unsigned long>(other.rows.size()),
            static_cast<unsigned long>(base.rows.size()));
    }

    {
      // The array holds 64 entries while the page admits 2, so a backend that ignores the cap
      // overwrites guard entries in this array instead of memory beyond it.
      tpffa_item items[64];
      prepare_items(items, 64, 2);
      int cancel = 0;
      tpffa_page page;
      memset(&page, 0, sizeof page);
      page.struct_size = TPFFA_PAGE_V1_SIZE;
      page.items = items;
      page.cap = 2;
      page.cancel = &cancel;
      int lrc = d.list(d.ctx, root, &page);
      int guard = 1;
      for (int i = 2; i < 64; ++i)
        if (!items[i].name || strcmp(items[i].name, "GUARD") != 0) guard = 0;
      r.add("paging.raw_cap_honoured", lrc == 0 && page.count <= 2 && guard, "rc=%s count=%lu guard=%d",
            tpffa_strerror(lrc), static_cast<unsigned long>(page.count), guard);
      // Without a cursor the caller would know that entries remain but could not ask for them.
      r.add("paging.more_implies_cursor", !page.more || (page.next_cursor && page.next_cursor[0]));
      // With three or more rows a page of 2 cannot be the last. Smaller roots pass whatever the
      // flag says.
      r.add("paging.more_when_truncated", page.more || base.rows.size() < 3, "n=%lu more=%d",
            static_cast<unsigned long>(base.rows.size()), page.more);
    }

    // Size 1 puts a page boundary after each entry, and size 7 tends to leave a partly filled last
    // page: 20 rows arrive as 7, 7 and 6.
    for (unsigned ps : {1u, 7u}) {
      Snapshot sn = take_snapshot(root, ps);
      size_t fd;
      bool eq = sn.rc == 0 && snap_eq(sn, base, &fd);
      // When the listing failed, the && above skipped the comparison and fd is still unset, so it
      // is filled here for the message.
      if (sn.rc != 0) snap_eq(sn, base, &fd);
      r.add(ps == 1 ? "paging.cap1_equals_cap1000" : "paging.cap7_equals_cap1000", eq,
            "rc=%s n=%lu vs %lu first_diff=%lu", tpffa_strerror(sn.rc), static_cast<unsigned long>(sn.rows.size()),
            static_cast<unsigned long>(base.rows.size()), static_cast<unsigned long>(fd));
    }
    {
      Snapshot again = take_snapshot(root, 1000);
      size_t fd;
      bool eq = snap_eq(again, base, &fd);
      r.add("determinism.list_twice_equal", again.rc == 0 && eq, "first_diff=%lu", static_cast<unsigned long>(fd));
    }

    if (have_folder) {
      tpffa_set_page_size(256);
      int crc = tpffa_list_all(first_folder.c_str());
      r.add("child.list_ok", crc == 0, "'%s' rc=%s", first_folder.c_str(), tpffa_strerror(crc));
      // A folder that lists itself as its own child would send a recursive walk round in circles.
      int self = 0;
      if (crc == 0) {
        for (int i = 0; i < tpffa_count(); ++i)
          if (first_folder == tpffa_item_path(tpffa_item_at(i))) ++self;
      }
      r.add("child.no_self_loop_no_rejects", self == 0 && tpffa_rejected() == 0, "self=%d rejected=%d", self,
            tpffa_rejected());
    }

    if (cap_stat) {
      int agree = 0;
      for (const std::string& p : noted) {
        tpffa_set_page_size(1000);
        // Root is listed again for each path, so that `listed` points into a current listing. A
        // path that cannot be listed, found or fetched is skipped without counting, which makes
        // the total below fall short.
        if (tpffa_list_all(root) != 0) continue;
        const tpffa_item* listed = nullptr;
        for (int i = 0; i < tpffa_count() && !listed; ++i)
          if (p == tpffa_item_path(tpffa_item_at(i))) listed = tpffa_item_at(i);
        if (!listed) continue;
        tpffa_item got;
        got.struct_size = 0;
        if (tpffa_get(p.c_str(), &got) != 0) continue;
        if (!strcmp(tpffa_item_name(&got), tpffa_item_name(listed)) &&
            tpffa_item_is_folder(&got) == tpffa_item_is_folder(listed) &&
            tpffa_item_size(&got) == tpffa_item_size(listed))
          ++agree;
      }
      r.add("stat.agrees_with_listing", agree == static_cast<int>(noted.size()), "%d/%d", agree,
            static_cast<int>(noted.size()));
      int src = tpffa_get(kMissingFile, nullptr);
      r.add("stat.missing_is_not_found", src == 3, "rc=%s", tpffa_strerror(src));
    } else {
      // An empty root leaves no noted path, so root itself is asked. Either way the answer must be
      // 6, unsupported.
      int src = tpffa_get(noted.empty() ? root : noted[0].c_str(), nullptr);
      r.add("stat.unsupported_without_cap", src == 6, "rc=%s", tpffa_strerror(src));
    }

    tpffa_set_page_size(1000);
    int mrc = tpffa_list(kMissingDir);
    r.add("list.missing_is_not_found", mrc == 3, "rc=%s", tpffa_strerror(mrc));

    if (have_file) {
      const char* loc = tpffa_locator(first_file.c_str());
      r.add("locator.file_ok", loc && loc[0], "'%s' -> %s", first_file.c_str(), loc ? "ok" : tpffa_last_error());
      char buf[256];
      memset(buf, 'Z', sizeof buf);
      // The backend is told of 4 bytes while 256 exist, so a write past the limit changes one of
      // the 'Z' bytes instead of foreign memory.
      int lrc = d.locator(d.ctx, first_file.c_str(), buf, 4);
      bool canary = true;
      for (int i = 4; i < 256; ++i)
        if (buf[i] != 'Z') canary = false;
      r.add("locator.no_write_past_n", canary, "n=4, canary in out[4..255]");
      bool nul = memchr(buf, 0, 4) != nullptr;
      // Two answers pass: refusal with 9, or success with a terminator inside the 4 bytes, which
      // only a locator of up to 3 characters allows.
      r.add("locator.small_buffer_invalid_arg", lrc == 9 || (lrc == 0 && nul), "rc=%s", tpffa_strerror(lrc));
    }

    // One entry per page leaves more to fetch as soon as root has two entries. With fewer, the
    // three cancel checks are not evaluated.
    tpffa_set_page_size(1);
    if (tpffa_list(root) == 0 && tpffa_more()) {
      int before = tpffa_count();
      tpffa_cancel();
      int r1 = tpffa_list_next();
      r.add("cancel.list_next_cancelled", r1 == -7, "r=%d", r1);
      int after = tpffa_count();
      r.add("cancel.no_items_after_cancel", after == before, "%d -> %d", before, after);
      // A second call shows that the cancel stays in force and is not used up by the first
      // refusal.
      int r2 = tpffa_list_next();
      r.add("cancel.stays_cancelled", r2 == -7, "r=%d", r2);
    }

    {
      tpffa_item items[64];
      prepare_items(items, 64, 64);
      // The flag is set before the call, so a backend that polls it must answer 7 or hand over no
      // entries. An empty root cannot tell the two apart and passes.
      int cancel = 1;
      tpffa_page page;
      memset(&page, 0, sizeof page);
      page.struct_size = TPFFA_PAGE_V1_SIZE;
      page.items = items;
      page.cap = 4;
      page.cancel = &cancel;
      int lrc = d.list(d.ctx, root, &page);
      bool ok = lrc == 7 || (lrc == 0 && (page.count == 0 || base.rows.empty()));
      r.add("cancel.backend_polls_flag", ok, "rc=%s count=%lu", tpffa_strerror(lrc),
            static_cast<unsigned long>(page.count));
    }
  }

  // Reached even when root could not be listed, so a successful open is matched by a close.
  // Listing afterwards must give 2, not open.
  tpffa_close();
  rc = tpffa_list(root);
  r.add("close.list_after_close_not_open", rc == 2, "rc=%s", tpffa_strerror(rc));
}

// Returns a malloc block because the caller stores it in a field released with free(). The result
// is null when the writer or the allocation fails.
char* write_report(const Recorder& r, const char* id) {
  tpjson::Writer w(tpjson::Utf8::Replace);
  w.begin_object();
  w.member("backend", id ? id : "");
  w.member("assertions", r.evaluated);
  w.member("failed", r.failed);
  w.key("checks").begin_array();
  for (const Check& c : r.checks) {
    w.begin_object();
    w.member("check", c.name);
    w.member("ok", c.ok);
    if (!c.detail.empty()) w.member("detail", c.detail);
    w.end_object();
  }
  w.end_array();
  w.end_object();
  if (!w.ok()) return nullptr;
  const std::string& s = w.str();
  char* out = static_cast<char*>(malloc(s.size() + 1));
  if (out) memcpy(out, s.data(), s.size() + 1);
  return out;
}

}  // namespace

extern "C" {

// Returns the number of failed assertions and keeps the JSON report as the current result. A null
// config becomes "{}" and a null root becomes "/".
int tpffa_conformance(const char* id, const char* config_json, const char* root) {
  State& s = st();
  Recorder r;
  try {
    r.checks.reserve(32);
  } catch (const std::bad_alloc&) {
    set_err(10, "out of memory");
    return 10;
  }
  try {
    run(r, id, config_json ? config_json : "{}", root ? root : "/");
  } catch (const std::bad_alloc&) {
    // counted so far stays; the report says what ran
  }
  // The checks change the page size many times, so the default goes back in even when the run was
  // cut short.
  s.page_size = kDefaultPageSize;
  char* report = nullptr;
  try {
    report = write_report(r, id);
  } catch (const std::bad_alloc&) {
  }
  // The previous report is released before its pointer is replaced. The new one may be null when
  // it could not be built.
  free(s.res_owned);
  s.res_owned = report;
  s.res_kind = 2;
  g_last_run = r.evaluated;
  if (r.failed) {
    // Code 0 sets only the message, because failed assertions are reported through the return
    // value and not as an error of this call.
    set_err(0, "conformance: %d of %d assertions failed", r.failed, r.evaluated);
  } else {
    clear_err();
  }
  return r.failed;
}

int tpffa_conformance_assertions(void) { return g_last_run; }

}  // extern "C"
