// The built-in "fake" backend: an in-memory tree loaded from JSON, with injectable
// faults and call counters, for tests and tools.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "internal.h"
#include "tpffa_fake.h"
#include "tpjson.h"

namespace tpffa_internal {
namespace {

// Bounds the recursion of load_node. The root has depth 0, so depth 64 still loads and 65 is
// refused.
constexpr int kMaxDepth = 64;
constexpr int64_t kMaxGenerate = 1000000;

// Children are kept as indexes because the node array moves when it grows. Only name, title, id
// and kids are freed; path lies inside the name block.
struct Node {
  char* name;  // one block: name, then path
  char* path;
  char* title;
  char* id;
  uint32_t is_folder;
  int32_t year;
  uint32_t fields;
  int64_t size;
  int64_t mtime_ms;
  uint32_t* kids;
  uint32_t nkids;
  uint32_t kcap;
  size_t plen;  // strlen(path), so probing compares lengths first
};

// One state shared by each id the fake is registered under. Closing the backend keeps the tree,
// faults and counters.
struct Fake {
  Node* nodes = nullptr;
  size_t nn = 0;
  size_t ncap = 0;
  uint64_t* hash = nullptr;  // slot: hash tag << 32 | node index + 1; 0 = empty
  size_t hcap = 0;
  uint32_t caps = 0x0f;
  // Indexed by operation: 1 open, 2 list from the start, 3 list from a later offset, 4 stat, 5
  // locator. Entry 6 is not a code but the number of entries to hand out before a cancel.
  int fault[7] = {0};
  int calls[7] = {0};
  size_t page_limit = 0;
  bool is_open = false;
  char cursor_buf[32] = {0};
  char norm[TPFFA_MAX_PATH + 2] = {0};
};

Fake& fk() {
  static Fake f;
  return f;
}

// Thrown when malloc, calloc or realloc fails and turned into code 10 by load_tree, so the helpers
// between need no error returns.
struct Oom {};

uint64_t hash_path(const char* s, size_t n) {
  uint64_t h = 1469598103u;
  for (size_t i = 0; i < n; ++i) {
    h ^= static_cast<unsigned char>(s[i]);
    h *= 16777619u;
  }
  return h;
}

// Empties tree and index together, since slots refer to nodes by position. Faults, counters and
// capabilities stay.
void free_tree() {
  Fake& f = fk();
  for (size_t i = 0; i < f.nn; ++i) {
    Node& n = f.nodes[i];
    free(n.name);
    free(n.title);
    free(n.id);
    free(n.kids);
  }
  free(f.nodes);
  free(f.hash);
  f.nodes = nullptr;
  f.hash = nullptr;
  f.nn = f.ncap = f.hcap = 0;
}

// Index of the node with exactly this path, or -1. The tag (high hash bits) in each
// slot spares a visit to the node for most slots that do not match.
long lookup(const char* p, size_t len) {
  Fake& f = fk();
  // With no table the mask below would wrap round to all ones, so this case must leave first.
  if (!f.hcap) return -1;
  size_t mask = f.hcap - 1;
  uint64_t h = hash_path(p, len);
  uint64_t tag = h >> 32;
  // Probing ends at an empty slot, and the table is kept at most half full, so there is one to
  // reach.
  for (size_t i = h & mask;; i = (i + 1) & mask) {
    uint64_t v = f.hash[i];
    if (!v) return -1;
    if ((v >> 32) != tag) continue;
    const Node& q = f.nodes[(v & 0xffffffffu) - 1];
    if (q.plen == len && memcmp(q.path, p, len) == 0) return static_cast<long>((v & 0xffffffffu) - 1);
  }
}

// The node must already be in the array and the table must have a free slot, because nothing is
// resized here.
void index_insert(uint32_t idx) {
  Fake& f = fk();
  const Node& n = f.nodes[idx];
  size_t mask = f.hcap - 1;
  uint64_t h = hash_path(n.path, n.plen);
  uint64_t tag = h >> 32;
  for (size_t i = h & mask;; i = (i + 1) & mask) {
    uint64_t v = f.hash[i];
    if (!v) {
      // Adding 1 keeps the slot non-zero for node 0 with a zero tag, which would otherwise read as
      // empty.
      f.hash[i] = tag << 32 | (uint64_t{idx} + 1);
      return;
    }
    if ((v >> 32) != tag) continue;
    const Node& q = f.nodes[(v & 0xffffffffu) - 1];
    if (q.plen == n.plen && memcmp(q.path, n.path, n.plen) == 0) return;  // the first node keeps the path
  }
}

// Makes room for `nodes` nodes (rebuilding the index once) before they are added.
void index_grow(size_t nodes) {
  Fake& f = fk();
  // Keeps the table at most half full: 511 nodes need 1024 slots, while 512 need 1026 and double
  // it to 2048. Sizes stay powers of two, as the masks require.
  if (f.hcap && f.hcap >= 2 * nodes + 2) return;
  size_t cap = f.hcap ? f.hcap : 1024;
  while (cap < 2 * nodes + 2) cap *= 2;
  // Zeroed memory means empty slots. The old table is released only after this succeeds, so a
  // failure leaves it usable.
  uint64_t* h = static_cast<uint64_t*>(calloc(cap, sizeof(uint64_t)));
  if (!h) throw Oom{};
  free(f.hash);
  f.hash = h;
  f.hcap = cap;
  // Nodes go back in order of index, so the earliest of several with the same path keeps it after
  // a rebuild too.
  for (size_t i = 0; i < f.nn; ++i) index_insert(static_cast<uint32_t>(i));
}

char* dup_text(std::string_view s) {
  char* p = static_cast<char*>(malloc(s.size() + 1));
  if (!p) throw Oom{};
  memcpy(p, s.data(), s.size());
  p[s.size()] = 0;
  return p;
}

// Appends a node named `name`; its path is `path` when given, else derived from the parent.
uint32_t add_node(long parent, std::string_view name, const std::string_view* path) {
  Fake& f = fk();
  if (f.nn == f.ncap) {
    size_t cap = f.ncap ? f.ncap * 2 : 256;
    void* p = realloc(f.nodes, cap * sizeof(Node));
    if (!p) throw Oom{};
    f.nodes = static_cast<Node*>(p);
    f.ncap = cap;
  }
  if (parent >= 0) {
    // The child slot is reserved before the node exists, so a failure up to the block allocation
    // leaves no node without a link from its parent.
    Node& pn = f.nodes[parent];
    if (pn.nkids == pn.kcap) {
      uint32_t cap = pn.kcap ? pn.kcap * 2 : 8;
      void* p = realloc(pn.kids, cap * sizeof(uint32_t));
      if (!p) throw Oom{};
      pn.kids = static_cast<uint32_t*>(p);
      pn.kcap = cap;
    }
  }
  // name and path share one block
  size_t plen;
  const char* ppath = parent >= 0 ? f.nodes[parent].path : nullptr;
  size_t pplen = ppath ? strlen(ppath) : 0;
  if (path) {
    plen = path->size();
  } else if (parent < 0) {
    plen = 1;
  } else {
    // A parent path of "/" counts as empty, which gives "/a" and not "//a". For "/x" and "ab" the
    // length is 2 + 1 + 2 = 5.
    plen = (strcmp(ppath, "/") == 0 ? 0 : pplen) + 1 + name.size();
  }
  char* block = static_cast<char*>(malloc(name.size() + 1 + plen + 1));
  if (!block) throw Oom{};
  memcpy(block, name.data(), name.size());
  block[name.size()] = 0;
  char* pp = block + name.size() + 1;
  if (path) {
    memcpy(pp, path->data(), plen);
  } else if (parent < 0) {
    pp[0] = '/';
  } else {
    size_t o = strcmp(ppath, "/") == 0 ? 0 : pplen;
    memcpy(pp, ppath, o);
    pp[o] = '/';
    memcpy(pp + o + 1, name.data(), name.size());
  }
  pp[plen] = 0;
  uint32_t idx = static_cast<uint32_t>(f.nn);
  Node& n = f.nodes[f.nn++];
  memset(&n, 0, sizeof n);
  n.name = block;
  n.path = pp;
  n.plen = plen;
  // -1 stands for an unknown size or time until the loader sets one.
  n.size = -1;
  n.mtime_ms = -1;
  if (parent >= 0) {
    Node& pn = f.nodes[parent];
    pn.kids[pn.nkids++] = idx;
  }
  // The new node is already counted, so growing indexes it along with the others. Inserting it
  // separately is needed only when the table is large enough.
  if (f.hcap < 2 * f.nn + 2) {
    index_grow(f.nn);
  } else {
    index_insert(idx);
  }
  return idx;
}

// Adds the node before its children, so they can refer to its index. A failure leaves a partial
// tree, which load_tree frees.
int load_node(tpjson::Value v, long parent, int depth) {
  Fake& f = fk();
  if (depth > kMaxDepth) {
    set_err(8, "fake tree deeper than %d", kMaxDepth);
    return 8;
  }
  if (!v.is_obj()) {
    set_err(8, "fake tree: node is not an object");
    return 8;
  }
  tpjson::Value name = v.get("name");
  if (!name.is_str()) {
    set_err(8, "fake tree: node without string name");
    return 8;
  }
  tpjson::Value pathv = v.get("path");
  std::string_view pathsv;
  if (pathv.is_str()) pathsv = pathv.get_str();
  // A path given in the JSON is stored as it stands and need not lie below the parent, so a tree
  // can present inconsistent entries.
  uint32_t idx = add_node(parent, name.get_str(), pathv.is_str() ? &pathsv : nullptr);
  tpjson::Value kids = v.get("children");
  {
    Node& n = f.nodes[idx];
    // The root and any node with a children member start as folders. "folder": false does not undo
    // this, but the integer 0 does.
    if (parent < 0 || kids) n.is_folder = 1;
    tpjson::Value fo = v.get("folder");
    if (fo.is_true()) {
      n.is_folder = 1;
    } else if (fo.is_int()) {
      // Integers are kept as given, cut to 32 bits, so an entry can carry a folder value other
      // than 0 or 1: -1 becomes 4294967295.
      n.is_folder = static_cast<uint32_t>(fo.is_uint() ? fo.get_uint() : static_cast<uint64_t>(fo.get_sint()));
    }
    int64_t iv;
    tpjson::Value sz = v.get("size");
    if (sz.is_int() && sz.get_int64(&iv)) {
      n.size = iv;
      // A negative size normally counts as absent. With a raw_size member beside it, the entry
      // claims the negative value as present.
      if (iv >= 0 || v.get("raw_size")) n.fields |= TPFFA_F_SIZE;
    }
    tpjson::Value mt = v.get("mtime_ms");
    if (mt.is_int() && mt.get_int64(&iv) && iv >= 0) {
      n.mtime_ms = iv;
      n.fields |= TPFFA_F_MTIME;
    }
    tpjson::Value ti = v.get("title");
    if (ti.is_str()) {
      char* t = dup_text(ti.get_str());
      f.nodes[idx].title = t;
      f.nodes[idx].fields |= TPFFA_F_TITLE;
    }
  }
  {
    tpjson::Value yr = v.get("year");
    if (yr.is_int()) {
      Node& n = f.nodes[idx];
      uint64_t raw = yr.is_uint() ? yr.get_uint() : static_cast<uint64_t>(yr.get_sint());
      // Values outside 32 bits wrap instead of being refused: 4294967297 becomes 1.
      n.year = static_cast<int32_t>(static_cast<uint32_t>(raw));
      n.fields |= TPFFA_F_YEAR;
    }
    tpjson::Value id = v.get("id");
    if (id.is_str()) {
      char* t = dup_text(id.get_str());
      f.nodes[idx].id = t;
      f.nodes[idx].fields |= TPFFA_F_ID;
    }
  }
  if (kids) {
    if (!kids.is_arr()) {
      set_err(8, "fake tree: children is not an array");
      return 8;
    }
    for (tpjson::Value c : kids.elements()) {
      // The index is passed down because adding children can move the array and this node with it.
      int rc = load_node(c, idx, depth + 1);
      if (rc) return rc;
    }
  }
  return 0;
}

// Adds count numbered children to a folder, creating that folder when only its parent exists. It
// never creates a missing chain of parents.
int generate(tpjson::Value req) {
  Fake& f = fk();
  tpjson::Value pv = req.get("path"), cv = req.get("count");
  if (!pv.is_str() || !cv.is_int()) {
    set_err(8, "fake generate: need path + count");
    return 8;
  }
  int64_t count;
  if (!cv.get_int64(&count) || count < 0 || count > kMaxGenerate) {
    set_err(8, "fake generate: count 0..%d", static_cast<int>(kMaxGenerate));
    return 8;
  }
  int64_t size = -1, folders = 0, iv;
  if (req.get("size").get_int64(&iv)) size = iv;
  if (req.get("folders").get_int64(&iv)) folders = iv;

  std::string_view p = pv.get_str();
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  if (p.empty()) p = "/";
  if (p.size() > TPFFA_MAX_PATH) p = p.substr(0, TPFFA_MAX_PATH);
  long target = lookup(p.data(), p.size());
  if (target < 0) {
    size_t slash = p.rfind('/');
    std::string_view name = slash == std::string_view::npos ? p : p.substr(slash + 1);
    // A single-level path such as "/a" hangs under node 0, the root. For "/a/b" the parent is
    // looked up as "/a".
    long parent = (slash == std::string_view::npos || slash == 0) ? 0 : lookup(p.data(), slash);
    if (parent < 0) {
      set_err(8, "fake generate: parent of '%.*s' missing", static_cast<int>(p.size()), p.data());
      return 8;
    }
    target = add_node(parent, name, &p);
    f.nodes[target].is_folder = 1;
  }
  if (!f.nodes[target].is_folder) {
    set_err(8, "fake generate: not a folder");
    return 8;
  }
  // Grows the index once for the full count, so adding many entries does not rebuild it again and
  // again.
  index_grow(f.nn + static_cast<size_t>(count));
  char name[32];
  for (int64_t w = 0; w < count; ++w) {
    // The leading entries become folders and the numbering runs on: count 5 with folders 2 gives
    // d000000, d000001, f000002.bin, f000003.bin and f000004.bin.
    bool folder = w < folders;
    int n = snprintf(name, sizeof name, folder ? "d%06lld" : "f%06lld.bin", static_cast<long long>(w));
    uint32_t idx = add_node(target, std::string_view(name, static_cast<size_t>(n)), nullptr);
    Node& c = f.nodes[idx];
    if (folder) {
      c.is_folder = 1;
    } else if (size >= 0) {
      c.size = size;
      c.fields |= TPFFA_F_SIZE;
    }
  }
  return 0;
}

int load_tree(const char* json) {
  free_tree();  // a failed load leaves no tree
  if (!json) {
    set_err(9, "fake tree: NULL");
    return 9;
  }
  tpjson::Document doc;
  // Invalid Unicode is let through, so a tree can hold names that are not valid UTF-8.
  if (!doc.parse(json, strlen(json), tpjson::READ_ALLOW_INVALID_UNICODE)) {
    set_err(8, "fake tree: not JSON");
    return 8;
  }
  int rc;
  try {
    tpjson::Value root = doc.root();
    rc = load_node(root, -1, 0);
    // Requests are read from the root object only, and after the whole tree is loaded, because
    // they look up folders in it.
    tpjson::Value gen = root.is_obj() ? root.get("generate") : tpjson::Value();
    if (rc == 0 && gen) {
      if (!gen.is_arr()) {
        set_err(8, "fake generate: not an array");
        rc = 8;
      } else {
        for (tpjson::Value r : gen.elements()) {
          if ((rc = generate(r)) != 0) break;
        }
      }
    }
  } catch (const Oom&) {
    set_err(10, "out of memory");
    rc = 10;
  } catch (const std::bad_alloc&) {
    set_err(10, "out of memory");
    rc = 10;
  }
  if (rc) {
    free_tree();
    return rc;
  }
  clear_err();
  return 0;
}

// Trailing slashes are ignored, and a path of slashes alone or none at all means "/". The scan is
// bounded, so longer input is cut to the maximum and not read further.
long find_node(const char* path) {
  Fake& f = fk();
  size_t n = strnlen(path, TPFFA_MAX_PATH + 1);
  while (n && path[n - 1] == '/') --n;
  if (n > TPFFA_MAX_PATH) n = TPFFA_MAX_PATH;
  if (!n) return lookup("/", 1);
  memcpy(f.norm, path, n);
  f.norm[n] = 0;
  return lookup(f.norm, n);
}

// The atomic read lets another thread set the flag during a listing. A null pointer means that no
// cancel is possible.
int read_cancel(const int* p) { return p ? __atomic_load_n(p, __ATOMIC_ACQUIRE) : 0; }

// The item borrows the node's strings, so they last only until the tree is loaded again.
void fill_item(tpffa_item* it, const Node& n) {
  Fake& f = fk();
  it->fields = n.fields;
  it->name = n.name;
  it->path = n.path;
  it->is_folder = n.is_folder;
  it->year = n.year;
  it->size = n.size;
  it->mtime_ms = n.mtime_ms;
  it->title = n.title;
  it->id = n.id;
  it->locator = nullptr;
  // Only the presence bits go when a capability is off; the pointers and the year stay filled in,
  // so readers must go by the bits.
  if (!(f.caps & TPFFA_CAP_KNOWN_META)) it->fields &= ~(TPFFA_F_TITLE | TPFFA_F_YEAR);
  if (!(f.caps & TPFFA_CAP_STABLE_ID)) it->fields &= ~TPFFA_F_ID;
}

int fake_open(void*, const char* config_json) {
  Fake& f = fk();
  // Counted before the fault is applied, so a failure injected on purpose also shows in the
  // counter.
  ++f.calls[1];
  if (f.fault[1]) return f.fault[1];
  tpjson::Document doc;
  if (!config_json || !doc.parse(config_json, strlen(config_json), tpjson::MODE_STRICT)) return 8;
  f.page_limit = 0;
  tpjson::Value root = doc.root();
  if (root.is_obj()) {
    if (tpjson::Value ps = root.get("page_size")) {
      uint64_t v;
      // A page size of 0 would stop each page before its first entry with the offset unmoved, so
      // paging could never end.
      if (!ps.is_uint() || !ps.get_uint64(&v) || v == 0) return 8;
      f.page_limit = static_cast<size_t>(v);
    }
  }
  // Opening with no tree loaded builds one with just the root. A tree that is already loaded
  // stays.
  if (!f.nn && load_tree("{\"name\":\"\",\"children\":[]}") != 0) return 10;
  f.is_open = true;
  return 0;
}

void fake_close(void*) { fk().is_open = false; }

// Serves children from an offset that the cursor carries as decimal text. Each call counts under
// 2, and one that starts past 0 counts under 3 as well.
int fake_list(void*, const char* path, tpffa_page* page) {
  Fake& f = fk();
  ++f.calls[2];
  if (!f.is_open) return 2;
  if (!page || !page->items || !path || page->cap == 0) return 9;
  uint64_t off = 0;
  if (page->cursor && page->cursor[0]) {
    for (const char* c = page->cursor; *c; ++c) {
      if (*c < '0' || *c > '9') return 9;
      // Checked before multiplying: the largest value let through, times 10 plus 9, still fits in
      // 64 bits.
      if (off > 1844674407370955151ull) return 9;
      off = off * 10 + static_cast<uint64_t>(*c - '0');
    }
  }
  if (off == 0 && f.fault[2]) return f.fault[2];
  if (off > 0) {
    ++f.calls[3];
    if (f.fault[3]) return f.fault[3];
  }
  long ni = find_node(path);
  if (ni < 0) return 3;
  const Node& n = f.nodes[ni];
  if (!n.is_folder) return 9;
  // An offset equal to the child count is allowed and gives an empty last page.
  if (off > n.nkids) return 9;
  size_t limit = page->cap;
  if (f.page_limit && f.page_limit < limit) limit = f.page_limit;
  size_t w = 0;
  uint64_t i = off;
  bool stopped = false;
  for (; i < n.nkids; ++i) {
    // Tested only when another child exists, so a page that ends exactly on the last one reports
    // no more: 4 children at limit 2 take two pages, not three.
    if (w == limit) {
      stopped = true;
      break;
    }
    // With 2 set, the cancel is raised once two entries of a page are written and a third is due.
    // It is cleared first, so it fires once.
    if (f.fault[6] > 0 && static_cast<size_t>(f.fault[6]) == w) {
      f.fault[6] = 0;
      tpffa_cancel();
    }
    if (read_cancel(page->cancel)) return 7;
    tpffa_item* it = &page->items[w++];
    fill_item(it, f.nodes[n.kids[i]]);
  }
  // Covers a cancel that arrives after the last check in the loop, and an empty folder, where the
  // loop never ran.
  if (read_cancel(page->cancel)) return 7;
  page->count = w;
  page->more = stopped ? 1 : 0;
  if (stopped) {
    // The incoming cursor may be this same buffer, so it is written only after the offset has been
    // read. The next unfinished page overwrites it.
    snprintf(f.cursor_buf, sizeof f.cursor_buf, "%lu", static_cast<unsigned long>(i));
    page->next_cursor = f.cursor_buf;
  } else {
    page->next_cursor = nullptr;
  }
  return 0;
}

int fake_stat(void*, const char* path, tpffa_item* out) {
  Fake& f = fk();
  ++f.calls[4];
  if (!f.is_open) return 2;
  if (f.fault[4]) return f.fault[4];
  // The function stays registered even without the capability, so it has to refuse by itself with
  // 6.
  if (!(f.caps & TPFFA_CAP_STAT)) return 6;
  if (!path || !out) return 9;
  long ni = find_node(path);
  if (ni < 0) return 3;
  fill_item(out, f.nodes[ni]);
  return 0;
}

int fake_locator(void*, const char* path, char* out, size_t cap) {
  Fake& f = fk();
  ++f.calls[5];
  if (!f.is_open) return 2;
  if (f.fault[5]) return f.fault[5];
  if (!path || !out) return 9;
  long ni = find_node(path);
  if (ni < 0) return 3;
  const Node& n = f.nodes[ni];
  if (n.is_folder) return 9;
  size_t len = strlen(n.path);
  // Seven bytes of prefix, the path and the terminator: "/a" needs 10. Checking first leaves a
  // buffer that is too small untouched.
  if (cap < len + 8) return 9;
  memcpy(out, "fake://", 7);
  memcpy(out + 7, n.path, len + 1);
  return 0;
}

}  // namespace
}  // namespace tpffa_internal

using namespace tpffa_internal;

extern "C" {

int tpffa_fake_register(void) { return tpffa_fake_register_as("fake"); }

int tpffa_fake_register_as(const char* id) {
  if (!id) {
    set_err(9, "register: NULL id");
    return 9;
  }
  // Dropping an older registration first lets a repeated call take effect with the current
  // capabilities.
  unregister(id);
  tpffa_backend b;
  memset(&b, 0, sizeof b);
  b.struct_size = TPFFA_BACKEND_V1_SIZE;
  b.id = id;
  b.caps = fk().caps;
  b.open = fake_open;
  b.list = fake_list;
  b.stat = fake_stat;
  b.locator = fake_locator;
  b.close = fake_close;
  return tpffa_register(&b);
}

int tpffa_fake_set_caps(unsigned caps) {
  if (caps >= 32) {
    set_err(9, "unknown capability bits");
    return 9;
  }
  fk().caps = caps;
  // The registry keeps the capabilities given at registration, so "fake" is registered again.
  // Other ids keep their old bits until they are registered anew.
  if (find_slot("fake") >= 0) return tpffa_fake_register();
  return 0;
}

// Operation 0 clears the faults and the call counters together. A code of 0 for one operation
// removes just that fault.
int tpffa_fake_set_fault(int op, int code) {
  Fake& f = fk();
  if (op == 0) {
    memset(f.fault, 0, sizeof f.fault);
    memset(f.calls, 0, sizeof f.calls);
    return 0;
  }
  if (op < 1 || op > 6) {
    set_err(9, "unknown fault op %d", op);
    return 9;
  }
  f.fault[op] = code;
  return 0;
}

int tpffa_fake_calls(int op) {
  if (op < 1 || op > 6) return -1;
  // Operation 6 only schedules a cancel and has no calls of its own, so it reports 0, while an
  // unknown operation gives -1.
  return op == 6 ? 0 : fk().calls[op];
}

int tpffa_fake_load_tree(const char* json) {
  try {
    return load_tree(json);
  } catch (const std::bad_alloc&) {
    set_err(10, "out of memory");
    return 10;
  }
}

}  // extern "C"
