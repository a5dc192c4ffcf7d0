// Directory listing (READDIRPLUS with a READDIR fallback) and pipelined READs.
#include <stdlib.h>
#include <string.h>

#include <unordered_set>

#include "nx.h"

namespace {

// Lists a directory into one sorted array, and reads a byte range of a file with a batch of READ
// calls at a time. nx_list resolves the path, fetches pages until EOF and decodes them with
// nx_dec_dirpage, which hands entries to gather_one; Gather holds the array, the resume cookie and
// the totals that bound a listing. Entries without attributes are then completed by LOOKUP, before
// sorting and marking hidden names. nx_read encodes its own calls with build_call and copies the
// replies in offset order. Both recover once from a stale handle by clearing the session's lookup
// cache and resolving the path again.
constexpr uint32_t kNameMax = 1020;
constexpr int kPageEntriesMax = 100000;
constexpr int kEntriesMax = 2000000;
constexpr int kPagesMax = 1000000;
constexpr size_t kListBytesMax = size_t(64) << 20;  // entries, names and cookies of one listing
constexpr uint32_t kReadDataMax = 4u * 1024 * 1024;
constexpr uint32_t kJukebox = 10008;
constexpr int kBatchMax = 32;

// Frees its buffer on every way out of a scope, early returns and gotos included. The xe_ writers
// take an nbuf**, so w points at the object's own b; a copy would point into the other object,
// hence no copying.
struct Buf {
  nbuf b;
  nbuf* w;
  Buf() {
    nbuf_init(&b);
    w = &b;
  }
  ~Buf() { nbuf_free(&b); }
  Buf(const Buf&) = delete;
  Buf& operator=(const Buf&) = delete;
};

struct Gather {
  nx_sess* s;
  int charset;
  const char* op = "";
  nx_entry* items = nullptr;
  int count = 0;
  int capacity = 0;
  uint64_t cookie = 0;
  int failed = 0;  // library code that stopped the page
  // Bounds on what a server can make us hold or loop over: every entry read (kept or
  // not), "." and ".." once each, the memory held, the cookies asked with.
  int read = 0;
  int dots = 0;
  size_t names = 0;
  std::unordered_set<uint64_t> asked;
  // An estimate, not a measurement: each cookie in the set is charged a flat 32 bytes, and the
  // array counts by its capacity, not by the entries in use.
  size_t bytes() const { return size_t(capacity) * sizeof(nx_entry) + names + asked.size() * 32; }
};

// Also resets the totals and the asked cookies, so a restarted listing may ask with cookie 0
// again. It leaves failed alone, because nx_list returns g.failed after calling this.
void free_items(Gather* g) {
  nx_entries_free(g->items, g->count);
  g->items = nullptr;
  g->count = g->capacity = 0;
  g->read = g->dots = 0;
  g->names = 0;
  g->asked.clear();
}

// Returns the code it stores, so gather_one can pass it straight back as the nonzero value that
// stops the page.
int over_budget(Gather* g) {
  return g->failed = nx_fail(g->s, NX_ELIMIT, "directory listing needs more than %zu MiB", kListBytesMax >> 20);
}

// Names the engine could never resolve again are no files of ours.
bool keep_name(const uint8_t* p, uint32_t n) {
  if (n == 0 || (n == 1 && p[0] == '.') || (n == 2 && p[0] == '.' && p[1] == '.')) return false;
  for (uint32_t i = 0; i < n; ++i)
    if (p[i] == '/' || p[i] == 0) return false;
  return true;
}

// Tests for the same bytes that nx_resolve refuses in a path component: below 0x20, and 0x7f.
bool has_control(const char* t) {
  for (; *t; ++t)
    if ((unsigned char)*t < 0x20 || *t == 0x7f) return true;
  return false;
}

bool is_dot(const uint8_t* p, uint32_t n) {
  return (n == 1 && p[0] == '.') || (n == 2 && p[0] == '.' && p[1] == '.');
}

// Callback for nx_dec_dirpage: 0 goes on to the next entry, also when this one was skipped, and
// nonzero stops the page with the reason in g->failed. Names are copied, since the reply buffer is
// reused for the next page.
int gather_one(void* ctx, const nx_dirent_raw* e) {
  Gather* g = (Gather*)ctx;
  // Taken before any filter: if the last entry of a page is skipped, the next page must still
  // start after it and not after the last kept one.
  g->cookie = e->cookie;
  if (++g->read > kEntriesMax) {
    g->failed = nx_fail(g->s, NX_ELIMIT, "directory has more than %d entries", kEntriesMax);
    return 1;
  }
  if (is_dot(e->name, e->name_len) && ++g->dots > 2) {
    g->failed = nx_fail(g->s, NX_EPROTO, "%s: the server lists . or .. again", g->op);
    return 1;
  }
  if (!keep_name(e->name, e->name_len)) return 0;
  char* name;
  char* raw;
  if (nx_name_is_plain(e->name, e->name_len, g->charset)) {
    // Its own name: no conversion, no check that it leads back, one copy for both.
    name = raw = nx_strndup((const char*)e->name, e->name_len);
    if (!name) {
      g->failed = nx_fail(g->s, NX_ENOMEM, "out of memory");
      return 1;
    }
  } else {
    name = nx_to_utf8(e->name, e->name_len, g->charset);
    if (!name) {
      g->failed = nx_fail(g->s, NX_ENOMEM, "out of memory");
      return 1;
    }
    // Only names that lead back to the same bytes can be opened by what we list.
    size_t back_len = 0;
    char* back = has_control(name) ? nullptr : nx_from_utf8(name, g->charset, &back_len);
    bool same = back && back_len == e->name_len && memcmp(back, e->name, back_len) == 0;
    free(back);
    if (!same) {
      free(name);
      return 0;
    }
    raw = nx_strndup((const char*)e->name, e->name_len);
    if (!raw) {
      free(name);
      g->failed = nx_fail(g->s, NX_ENOMEM, "out of memory");
      return 1;
    }
  }
  // Until the entry is stored in items, free_items can't reach these strings, so each failure from
  // here on has to release them itself.
  auto drop = [&] {
    if (raw != name) free(raw);
    free(name);
  };
  // Charged as two NUL-ended copies even when name and raw are shared: a plain 5-byte name adds 5
  // + 5 + 2 = 12.
  g->names += strlen(name) + e->name_len + 2;
  if (g->bytes() > kListBytesMax) {
    drop();
    return over_budget(g);
  }
  if (g->count == g->capacity) {
    int cap = g->capacity ? g->capacity * 2 : 64;
    // Checks the budget for the larger array before asking for it. Capacity goes 64, 128, 256 and
    // so on, and bytes() already holds the old capacity, so just the difference is added.
    if (g->bytes() + size_t(cap - g->capacity) * sizeof(nx_entry) > kListBytesMax) {
      drop();
      return over_budget(g);
    }
    nx_entry* grown = (nx_entry*)realloc(g->items, sizeof(nx_entry) * size_t(cap));
    if (!grown) {
      drop();
      g->failed = nx_fail(g->s, NX_ENOMEM, "out of memory");
      return 1;
    }
    g->items = grown;
    g->capacity = cap;
  }
  // Must come after the growth above, since realloc may move the array and leave an earlier
  // reference dangling.
  nx_entry& it = g->items[g->count++];
  memset(&it, 0, sizeof it);
  it.name = name;
  it.raw = raw;
  it.raw_len = e->name_len;
  it.has_attr = e->has_attr;
  // Without attributes just the fileid from the entry is known; nx_list fills in the rest later
  // and keeps this id.
  if (e->has_attr) it.attr = e->attr;
  else it.attr.fileid = e->fileid;
  it.has_fh = e->has_fh;
  if (e->has_fh) it.fh = e->fh;
  return 0;
}

// Callback for the look-ahead pass: each entry overwrites the value, so the last cookie of the
// page is what remains.
int last_cookie(void* ctx, const nx_dirent_raw* e) {
  *(uint64_t*)ctx = e->cookie;
  return 0;
}

// The two procedures share handle, cookie and verifier, and differ in the size limits at the end:
// READDIRPLUS takes one for the names part and one for the whole reply, READDIR a single one.
void put_dir_args(Buf* args, const nx_fh& dir, uint64_t cookie, const uint8_t verf[8], bool plus) {
  xe_opaque(&args->w, dir.bytes, dir.length);
  xe_u64(&args->w, cookie);
  xe_opaque_fixed(&args->w, verf, 8);
  if (plus) {
    xe_u32(&args->w, 32768);
    xe_u32(&args->w, 262144);
  } else {
    xe_u32(&args->w, 65536);
  }
}

}  // namespace

// Returns 0 for a decoded page, -1 for a reply that doesn't decode (r->error is 2 when a limit was
// hit), or the callback's nonzero value. A nonzero NFS status also gives 0, with no entries and
// verf_out unwritten, so the caller must test the status itself. The callback may be null.
int nx_dec_dirpage(xdr_reader* r, uint32_t status, int plus, uint8_t verf_out[8], int* out_eof, int* out_entries,
                   nx_dirent_fn each, void* ctx) {
  *out_eof = 0;
  *out_entries = 0;
  // The directory's attributes come before the results in failed replies too, so they are read
  // ahead of the status test.
  if (dec_post_attr(r, nullptr) < 0) return -1;
  if (status != 0) return 0;
  const uint8_t* verf = xd_opaque_fixed(r, 8);
  if (!verf) return -1;
  memcpy(verf_out, verf, 8);
  for (;;) {
    int more = xd_bool(r);
    if (!xd_ok(r)) return -1;
    if (!more) break;
    if (*out_entries >= kPageEntriesMax) {
      r->error = 2;
      return -1;
    }
    nx_dirent_raw e;
    memset(&e, 0, sizeof e);
    e.fileid = xd_u64(r);
    e.name = xd_opaque(r, &e.name_len, kNameMax);
    if (!e.name) return -1;
    e.cookie = xd_u64(r);
    if (plus) {
      int a = dec_post_attr(r, &e.attr);
      if (a < 0) return -1;
      // dec_post_attr gives 1 or 0 once -1 is ruled out, which is just what has_attr needs.
      e.has_attr = a;
      int hf = xd_bool(r);
      if (!xd_ok(r)) return -1;
      if (hf) {
        if (dec_fh(r, &e.fh) != 0) return -1;
        e.has_fh = 1;
      }
    }
    if (!xd_ok(r)) return -1;
    ++*out_entries;
    if (each) {
      int rc = each(ctx, &e);
      if (rc) return rc;
    }
  }
  int eof = xd_bool(r);
  if (!xd_ok(r)) return -1;
  *out_eof = eof;
  return 0;
}

// Returns 0 when the reply decodes, which includes a nonzero status (outputs are left as the
// caller set them) and a length that differs from the count (out_data is null). The caller has to
// check both before it touches the data.
int nx_dec_read(xdr_reader* r, uint32_t status, uint32_t* out_count, int* out_eof, const uint8_t** out_data,
                uint32_t* out_len) {
  if (dec_post_attr(r, nullptr) < 0) return -1;
  if (status != 0) return 0;
  *out_count = xd_u32(r);
  *out_eof = xd_bool(r);
  *out_len = xd_u32(r);
  *out_data = nullptr;
  if (!xd_ok(r)) return -1;
  if (*out_len > kReadDataMax) {
    r->error = 2;
    return -1;
  }
  // A length that disagrees with the count is the caller's to report; no data is read.
  if (*out_len != *out_count) return 0;
  *out_data = xd_opaque_fixed(r, *out_len);
  // An empty block is valid whatever pointer comes back; with a length above 0 a null pointer
  // means the data was cut short.
  return *out_data || *out_len == 0 ? 0 : -1;
}

// Frees a shared name once, and clears both pointers so that a second call on the same entry does
// nothing.
void nx_entry_names_free(nx_entry* e) {
  if (e->raw != e->name) free(e->raw);
  free(e->name);
  e->name = e->raw = nullptr;
}

void nx_entries_free(nx_entry* entries, int count) {
  if (!entries) return;
  for (int i = 0; i < count; ++i) nx_entry_names_free(&entries[i]);
  free(entries);
}

// strcmp compares bytes as unsigned values, so UTF-8 names sort by code point, with upper case
// ahead of lower case.
int by_name(const void* a, const void* b) {
  return strcmp(((const nx_entry*)a)->name, ((const nx_entry*)b)->name);
}

// On success the caller owns *out and releases it with nx_entries_free; an empty directory gives
// null and 0. On failure both stay null and 0 and the error code is returned.
int nx_list(nx_sess* s, const char* path, nx_entry** out, int* out_count, int* out_pages, int* out_plus) {
  *out = nullptr;
  *out_count = 0;
  if (out_pages) *out_pages = 0;
  if (out_plus) *out_plus = 0;
  Gather g;
  g.s = s;
  g.charset = s->charset;
  bool stale_spent = false;
  int pages = 0;
  bool plus = false;
  nx_fh dir;
  Buf reply;  // one buffer for every page: a page's entries are copied out of it
  bool ahead = false;  // the next page's call is posted
  uint32_t ahead_xid = 0;
  uint64_t ahead_cookie = 0;
restart:
  {
    nx_fattr da;
    int rc = nx_resolve(s, path ? path : "", &dir, &da);
    if (rc) return rc;
    if (da.type != 2) return nx_fail(s, NX_ENOTDIR, "not a directory");
  }
  plus = !s->no_readdirplus;
restart_pages:
  free_items(&g);
  g.cookie = 0;
  pages = 0;
  ahead = false;
  {
    // A listing starts with cookie 0 and a zero verifier; later calls send back the verifier of
    // the page before, together with its last cookie.
    uint8_t verf[8] = {0};
    for (;;) {
      const char* op = plus ? "READDIRPLUS" : "READDIR";
      g.op = op;
      // A cookie asked with before leads to the same pages again.
      if (!g.asked.insert(g.cookie).second) {
        free_items(&g);
        return nx_fail(s, NX_EPROTO, "%s: the server's cookies do not advance", op);
      }
      if (g.bytes() > kListBytesMax) {
        free_items(&g);
        return over_budget(&g);
      }
      const uint32_t proc = plus ? NFS3_READDIRPLUS : NFS3_READDIR;
      xdr_reader r;
      uint32_t st = 0;
      int rc = 1;
      if (ahead) {
        // This page was asked for while the last one was read.
        ahead = false;
        if (ahead_cookie == g.cookie) rc = nfs_take(s, ahead_xid, &reply.b, &r, &st);
      }
      // rc is still 1 when nothing was posted or nfs_take could not deliver, so the page is asked
      // for in the ordinary way. The buffer is emptied first because it may hold the previous
      // page.
      if (rc == 1) {
        Buf args;
        put_dir_args(&args, dir, g.cookie, verf, plus);
        reply.b.length = 0;
        reply.b.failed = 0;
        rc = nfs_rpc(s, proc, &args.b, &reply.b, &r, &st);
      }
      int code = rc;
      if (!rc && st) code = nx_code_from_nfsstat(st);
      // Met on the first page, by status or by an RPC-level refusal, this turns READDIRPLUS off
      // for the session until the next nx_connect. After a page has been read, a switch would mix
      // two listings, so there it is an error.
      if (code == NX_EUNSUPP && plus && pages == 0) {
        s->no_readdirplus = 1;
        plus = false;
        goto restart_pages;
      }
      // The handle may come from the lookup cache, so that is cleared and the path resolved again.
      // stale_spent allows this once per listing, which keeps a server that answers stale each
      // time from looping us.
      if (code == NX_ESTALE && !stale_spent) {
        stale_spent = true;
        cache_clear(s);
        free_items(&g);
        goto restart;
      }
      if (rc) {
        free_items(&g);
        return rc;
      }
      // Ask for the next page before reading this one's entries, so the server builds it
      // meanwhile: a first pass finds the last cookie; the pass below checks it all.
      if (st == 0 && pages + 1 < kPagesMax) {
        // A copy of the reader: the look-ahead pass moves first along, while r stays at the start
        // of the page for the real pass.
        xdr_reader first = r;
        uint8_t fverf[8];
        uint64_t last = 0;
        int feof = 0, fn = 0;
        if (nx_dec_dirpage(&first, st, plus, fverf, &feof, &fn, last_cookie, &last) == 0 && !feof && fn > 0 &&
            !g.asked.count(last)) {
          Buf next;
          put_dir_args(&next, dir, last, fverf, plus);
          if (nfs_post(s, proc, &next.b, &ahead_xid) == 0) {
            ahead = true;
            ahead_cookie = last;
          }
        }
      }
      uint8_t nverf[8];
      int eof = 0, n = 0;
      g.failed = 0;
      int dr = nx_dec_dirpage(&r, st, plus, nverf, &eof, &n, gather_one, &g);
      // Tested before dr, because a stop by gather_one also makes dr nonzero and would otherwise
      // be reported as a malformed reply.
      if (g.failed) {
        free_items(&g);
        return g.failed;
      }
      if (dr) {
        free_items(&g);
        return limit_or_proto(s, &r, op);
      }
      if (st == 10003) {
        free_items(&g);
        return nx_fail(s, NX_EPROTO, "directory changed while listing (NFS3ERR_BAD_COOKIE)");
      }
      if (st) {
        free_items(&g);
        return nx_fail(s, code, "%s: %s", op, nx_nfsstat_name(st));
      }
      if (pages >= kPagesMax) {
        free_items(&g);
        return nx_fail(s, NX_ELIMIT, "too many READDIR pages");
      }
      ++pages;
      memcpy(verf, nverf, 8);
      // Without entries there is no new cookie to go on from, so the next call would ask for the
      // same page.
      if (n == 0 && !eof) {
        free_items(&g);
        return nx_fail(s, NX_EPROTO, "server returned an empty page without EOF");
      }
      if (eof) break;
    }
  }
  // Entries that came without attributes: one LOOKUP each; a vanished one is dropped.
  int kept = 0;
  // Compacts in place: kept is the next free slot and never runs ahead of i. Entries that have
  // attributes but no handle are left as they are.
  for (int i = 0; i < g.count; ++i) {
    nx_entry& e = g.items[i];
    if (!e.has_attr) {
      nx_fh fh;
      nx_fattr a;
      int rc = lookup_raw(s, &dir, e.raw, e.raw_len, &fh, &a);
      if (rc == NX_ENOENT) {
        nx_entry_names_free(&e);
        continue;
      }
      if (rc) {
        // Slots from kept to i - 1 were freed or moved down, so just i onwards is released here;
        // setting count to kept lets free_items release the rest. With i = 5 and kept = 4, slot 4
        // is not freed again.
        for (int k = i; k < g.count; ++k) nx_entry_names_free(&g.items[k]);
        g.count = kept;
        free_items(&g);
        return rc;
      }
      uint64_t id = e.attr.fileid;
      e.attr = a;
      e.attr.fileid = id;
      e.has_attr = 1;
      e.fh = fh;
      e.has_fh = 1;
    }
    g.items[kept++] = e;
  }
  g.count = kept;
  if (g.count > 1) qsort(g.items, size_t(g.count), sizeof(nx_entry), by_name);
  for (int i = 0; i < g.count; ++i) {
    nx_entry& e = g.items[i];
    // Mode 2 marks files and folders alike, mode 1 just folders (type 2), and other modes mark
    // nothing. The entries stay in the list either way.
    e.hidden = s->hidden_mode == 2 ? nx_hidden_name(e.name)
               : s->hidden_mode == 1 ? (e.attr.type == 2 && nx_hidden_name(e.name))
                                     : 0;
  }
  if (g.count == 0) free_items(&g);
  *out = g.items;
  *out_count = g.count;
  if (out_pages) *out_pages = pages;
  if (out_plus) *out_plus = plus ? 1 : 0;
  return 0;
}

// Returns the number of bytes placed in buffer, or an nx_fail code. The count is short when the
// file ends early, and 0 at or past file_size. If a stale handle had to be replaced, the new one
// goes to out_new so the caller can keep using it.
int64_t nx_read(nx_sess* s, const nx_fh* handle, uint64_t file_size, uint64_t offset, void* buffer,
                uint32_t length, const char* path, nx_fh* out_new) {
  if (offset >= file_size || length == 0) return 0;
  if (!s->tx) return nx_fail(s, NX_ENOTCONN, "not connected");
  nx_stream_settle(s);
  uint64_t rsize = nx_rsize(s);
  // Clamped to 1..32, since the arrays below have kBatchMax slots and nx_sess_free releases 32
  // read buffers.
  int depth = s->pipeline < 1 ? 1 : s->pipeline > kBatchMax ? kBatchMax : s->pipeline;
  uint64_t end = offset + length;
  // end < offset means that offset + length wrapped around; the range then runs to the end of the
  // file, as it does when it reaches past it.
  if (end < offset || end > file_size) end = file_size;
  nx_fh fh = *handle;
  uint64_t pos = offset;
  int busy = 0;
  bool stale_spent = false, empty_spent = false;
  uint8_t* out = (uint8_t*)buffer;
  nbuf* calls = s->read_calls;
  nbuf* replies = s->read_replies;
  int64_t result = 0;
  while (pos < end) {
    uint64_t offs[kBatchMax];
    uint32_t counts[kBatchMax], xids[kBatchMax];
    const uint8_t* ptrs[kBatchMax];
    size_t lens[kBatchMax];
    int k = 0;
    // Cuts the rest of the range into blocks. With 100000 bytes left, an rsize of 32768 and a
    // depth of 8, it makes three full blocks and one of 1696.
    for (uint64_t p = pos; p < end && k < depth; ++k) {
      uint64_t c = end - p < rsize ? end - p : rsize;
      Buf args;
      xe_opaque(&args.w, fh.bytes, fh.length);
      xe_u64(&args.w, p);
      xe_u32(&args.w, uint32_t(c));
      if (args.b.failed) {
        result = nx_fail(s, NX_ENOMEM, "out of memory");
        goto done;
      }
      // build_call resets the length but not the failed flag, so a failure from an earlier read
      // would stick to these reused buffers.
      calls[k].failed = 0;
      replies[k].failed = 0;
      int rc = build_call(s, &calls[k], NX_NFS, NFS3_READ, &args.b, &xids[k]);
      if (rc) {
        result = rc;
        goto done;
      }
      offs[k] = p;
      counts[k] = uint32_t(c);
      ptrs[k] = calls[k].data;
      lens[k] = calls[k].length;
      p += c;
    }
    s->rpc_count += uint64_t(k);
    s->tx->error[0] = 0;
    if (k > 1 && s->tx->callv) {
      int rc = s->tx->callv(s->tx, s->host, s->nfs_port, s->timeout_ms, ptrs, lens, k, replies);
      if (rc) {
        result = nx_tx_code(s, rc);
        goto done;
      }
    } else {
      for (int i = 0; i < k; ++i) {
        int rc = s->tx->call(s->tx, s->host, s->nfs_port, 0, s->timeout_ms, ptrs[i], lens[i], &replies[i]);
        if (rc) {
          result = nx_tx_code(s, rc);
          goto done;
        }
      }
    }
    // Where the next batch starts if each block comes back full; the cases below that end the loop
    // early move it back.
    uint64_t next = offs[k - 1] + counts[k - 1];
    for (int i = 0; i < k; ++i) {
      xdr_reader r;
      int rc = check_reply(s, &replies[i], xids[i], &r);
      if (rc) {
        result = rc;
        goto done;
      }
      uint32_t st = xd_u32(&r);
      if (!xd_ok(&r)) {
        result = limit_or_proto(s, &r, "READ");
        goto done;
      }
      if (st == kJukebox) {
        // busy counts over the whole read, not per block. At a base of 50 ms the waits go 50, 100,
        // 200, 400, 800 and level off at 1600.
        if (busy >= s->jukebox_retries) {
          result = nx_fail(s, NX_ESERVER, "READ: %s", nx_nfsstat_name(st));
          goto done;
        }
        nx_sleep_ms(s->jukebox_base_ms << (busy < 5 ? busy : 5));
        ++busy;
        // Blocks before i are already in the buffer. Replies after it are dropped and their blocks
        // asked for again.
        next = offs[i];
        break;
      }
      uint32_t count = 0, dlen = 0;
      int eof = 0;
      const uint8_t* data = nullptr;
      if (nx_dec_read(&r, st, &count, &eof, &data, &dlen) != 0) {
        result = limit_or_proto(s, &r, "READ");
        goto done;
      }
      if (st) {
        int code = nx_code_from_nfsstat(st);
        if (code == NX_ESTALE && path && !stale_spent) {
          stale_spent = true;
          cache_clear(s);
          nx_fh nfh;
          nx_fattr na;
          if (nx_resolve(s, path, &nfh, &na) != 0) {
            result = nx_fail(s, NX_ESTALE, "READ: %s", nx_nfsstat_name(st));
            goto done;
          }
          fh = nfh;
          if (out_new) *out_new = nfh;
          next = offs[i];
          break;
        }
        result = nx_fail(s, code, "READ: %s", nx_nfsstat_name(st));
        goto done;
      }
      // Must precede the copy: when length and count differ, nx_dec_read leaves data null, and a
      // longer block would overrun the caller's buffer.
      if (dlen != count || dlen > counts[i]) {
        result = nx_fail(s, NX_EPROTO, "READ: server returned more data than asked (%lu > %u)", (unsigned long)dlen,
                         counts[i]);
        goto done;
      }
      if (dlen) memcpy(out + (offs[i] - offset), data, dlen);
      if (dlen < counts[i]) {
        if (eof) {
          // The file is shorter than file_size said. A block of 32768 at offset 65536 that returns
          // 100 bytes with EOF sets end to 65636, which also ends the outer loop.
          end = offs[i] + dlen;
          next = end;
        } else if (dlen == 0) {
          // Nothing and no end of file below the size we know: once more, then give up
          // rather than end the file early.
          if (empty_spent) {
            result = nx_fail(s, NX_EPROTO, "READ: server returned no data before end of file");
            goto done;
          }
          empty_spent = true;
          next = offs[i];
        } else {
          // A short block before EOF leaves a gap ahead of the blocks that follow, so reading
          // resumes right after the bytes received.
          next = offs[i] + dlen;
        }
        break;
      }
    }
    // Between batches, the bytes from offset up to pos are in the buffer without gaps.
    pos = next;
  }
  result = int64_t(end - offset);
done:
  return result;
}
