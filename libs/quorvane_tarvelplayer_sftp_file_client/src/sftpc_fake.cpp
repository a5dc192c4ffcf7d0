// The in-memory read-only SFTP v3 server of test mode. Its state has its own lock, so
// sessions on several threads may feed it at once.
#include "sftpc_internal.h"

#include <tpjson.h>

#include <cstring>
#include <memory>

namespace sftpc {
namespace {

// Answers SFTP requests from a tree of nodes built out of JSON text. fake_start parses the text
// into the one shared Server; fake_feed then cuts incoming bytes into frames, counts each and
// hands it to handle_one, which appends the reply to the caller's vector. Open files and folders
// sit in a table that points into the tree, so the two are dropped together. The functions outside
// the inner namespace take the mutex, and the helpers rely on it being held. Faults must be set
// after fake_start, which clears them.
struct Node {
  std::string name, text, target;
  int kind = 1;  // 1 file, 2 folder, 3 link
  bool has_text = false, has_target = false;
  // A size of -1 is unknown: attrs leaves it out, and a file without text then has no end for
  // READ.
  int64_t size = -1, mtime = 1600000000;
  uint64_t id = 0;
  std::vector<std::unique_ptr<Node>> kids;
  Node* parent = nullptr;
};

struct FHandle {
  uint64_t num;
  Node* node;
  bool dir;
  size_t pos;
};

struct Server {
  std::mutex mu;
  bool loaded = false;
  std::unique_ptr<Node> root;
  uint64_t counts[256] = {};
  // Faults, off at 0 or below. page caps the entries of every READDIR answer; no_such and
  // short_read go down by one each time they strike.
  int page = 0, no_such = 0, short_read = 0;
  uint64_t next_handle = 1;
  std::vector<FHandle> table;
  uint64_t ids = 0;
};

Server& srv() {
  static Server s;
  return s;
}

void clear(Server& s) {
  s.loaded = false;
  s.root.reset();
  std::memset(s.counts, 0, sizeof s.counts);
  s.page = s.no_such = s.short_read = 0;
  s.next_handle = 1;
  s.table.clear();
}

bool build(Server& s, tpjson::Value v, Node* n, int depth) {
  if (depth > 64) return false;
  for (tpjson::Value e : v.elements()) {
    if (!e.is_obj() || !e.get("name").is_str()) return false;
    auto k = std::make_unique<Node>();
    k->name = std::string(e.get("name").get_str());
    k->id = ++s.ids;
    k->parent = n;
    tpjson::Value t = e.get("target"), c = e.get("children"), sz = e.get("size"), tx = e.get("text"),
                  mt = e.get("mtime");
    int64_t iv = 0;
    if (tx.is_str()) k->has_text = true, k->text = std::string(tx.get_str());
    // A given size wins over the text's length. Text "abc" with size 10 is reported as 10 bytes,
    // yet READ stops after 3.
    if (sz.is_int() && sz.get_int64(&iv) && iv >= 0) k->size = iv;
    else if (k->has_text) k->size = int64_t(k->text.size());
    if (mt.is_int() && mt.get_int64(&iv) && iv >= 0) k->mtime = iv;
    if (t.is_str()) k->kind = 3, k->has_target = true, k->target = std::string(t.get_str());
    else if (c.is_arr()) k->kind = 2;
    else if (t.exists()) k->kind = 3;
    Node* raw = k.get();
    n->kids.push_back(std::move(k));
    if (raw->kind == 2 && !build(s, c, raw, depth + 1)) return false;
  }
  return true;
}

// Walks from the root name by name; of equal names the first wins. With follow, every link on the
// way, the last included, gives way to what its target resolves to. Without it a link in the
// middle ends the search, since links have no kids.
Node* resolve(Server& s, const std::string& path, bool follow, int depth = 0) {
  if (depth > 32) return nullptr;
  char np[2048];
  if (norm_path(path.c_str(), np, sizeof np)) return nullptr;
  Node* cur = s.root.get();
  if (!std::strcmp(np, "/")) return cur;
  const char* p = np + 1;
  while (*p) {
    const char* e = std::strchr(p, '/');
    size_t l = e ? size_t(e - p) : std::strlen(p);
    if (l > 256 || cur->kids.empty()) return nullptr;
    std::string comp(p, l);
    Node* next = nullptr;
    for (auto& k : cur->kids)
      if (k->name == comp) { next = k.get(); break; }
    if (!next) return nullptr;
    if (follow && next->kind == 3 && next->has_target) {
      // A target that leads nowhere leaves the link itself in place. So does a link to itself: the
      // call at depth 33 gives null and the callers above keep the link node.
      Node* t = resolve(s, next->target, true, depth + 1);
      if (t) next = t;
    }
    cur = next;
    p += l;
    if (*p == '/') ++p;
  }
  return cur;
}

void attrs(Buf* b, const Node* n) {
  // The flags must match the fields that follow: 0xd for size, permissions and times, 0xc for the
  // same without size.
  b->u32(n->size >= 0 ? 0xd : 0xc);
  if (n->size >= 0) b->u64(uint64_t(n->size));
  b->u32(n->kind == 2 ? 040755 : n->kind == 3 ? 0120777 : 0100644);
  b->u32(uint32_t(n->mtime));
  b->u32(uint32_t(n->mtime));
}

// The length counts the type byte but not itself, so a 4-byte body gives 5. A failed Buf becomes
// an exception, which fake_feed turns into -2.
void frame(std::vector<uint8_t>* out, uint8_t type, const Buf& body) {
  Buf f;
  f.u32(uint32_t(body.size() + 1));
  f.u8(type);
  f.put(body.d.data(), body.size());
  if (f.failed) throw std::bad_alloc();
  out->insert(out->end(), f.d.begin(), f.d.end());
}

void status(std::vector<uint8_t>* out, uint32_t id, uint32_t st, const char* msg) {
  Buf b;
  b.u32(id);
  b.u32(st);
  b.cstr(msg);
  b.cstr("en");
  frame(out, FX_STATUS, b);
}

// A full table loses the entry in slot 0, which need not be the oldest because closing reorders
// entries. READ, FSTAT or READDIR on the lost handle then get status 4.
void new_handle(Server& s, std::vector<uint8_t>* out, uint32_t id, Node* n, bool dir) {
  if (s.table.size() >= kMaxHandles) {
    s.table[0] = s.table.back();
    s.table.pop_back();
  }
  FHandle h{s.next_handle++, n, dir, 0};
  s.table.push_back(h);
  Buf b;
  b.u32(id);
  b.str(&h.num, 8);
  frame(out, FX_HANDLE, b);
}

FHandle* find_handle(Server& s, const std::string& h) {
  if (h.size() != 8) return nullptr;
  uint64_t v;
  std::memcpy(&v, h.data(), 8);
  for (auto& e : s.table)
    if (e.num == v) return &e;
  return nullptr;
}

// With text, x must be below its length, which READ sees to. Otherwise the bytes are a repeatable
// pattern: for id 1, offsets 0, 1 and 256 give 31, 38 and 32, so one 256-byte block differs from
// the next.
uint8_t content_at(const Node* n, uint64_t x) {
  if (n->has_text) return uint8_t(n->text[x]);
  return uint8_t((7 * x + (x >> 8) + 31 * n->id) & 0xff);
}

void name_entry(Buf* b, const std::string& fname, const std::string& lname, const Node* n) {
  b->str(fname.data(), fname.size());
  b->str(lname.data(), lname.size());
  attrs(b, n);
}

std::string long_name(const Node* n) {
  char t[64];
  std::snprintf(t, sizeof t, "%c %8lld ", n->kind == 2 ? 'd' : n->kind == 3 ? 'l' : '-',
                (long long)(n->size < 0 ? 0 : n->size));
  return t + n->name;
}

// Each call that does not throw appends exactly one reply, errors included. p and n cover the
// frame after its type byte.
void handle_one(Server& s, uint8_t type, const uint8_t* p, size_t n, std::vector<uint8_t>* out) {
  uint32_t id = 0;
  size_t at = 0;
  if (type != FX_INIT && n >= 4) id = be32(p), at = 4;
  Rd r(p, n, at);
  size_t pl = n - at;
  // Reads a path string; returns 1 short, 2 bad, 0 ok.
  auto path_arg = [&](std::string* path) {
    if (pl < 4) return 1;
    if (!r.str(path, 2048)) return 2;
    return 0;
  };
  // min covers all arguments: 12 is a 4-byte length and 8 handle bytes, 24 adds READ's offset and
  // count. After a 0, r stands right behind the handle.
  auto handle_arg = [&](size_t min, std::string* h) {
    if (pl < min) return 1;
    uint32_t l = be32(p + at);
    if (l != 8) return 2;
    r.str(h, 8);
    return 0;
  };
  switch (type) {
    case FX_INIT: {
      if (n < 4) return status(out, 0, 5, "short INIT");
      Buf b;
      b.u32(3);
      return frame(out, FX_VERSION, b);
    }
    case FX_OPEN: {
      std::string path;
      if (pl < 8) return status(out, id, 5, "short packet");
      if (!r.str(&path, 2048)) return status(out, id, 5, "bad packet");
      uint32_t acc = r.u32();
      if (acc > 1) return status(out, id, 3, "read-only");
      Node* nd = resolve(s, path, true);
      if (!nd || nd->kind == 2) return status(out, id, 2, "no such file");
      return new_handle(s, out, id, nd, false);
    }
    case FX_CLOSE: {
      std::string h;
      int e = handle_arg(12, &h);
      if (e) return status(out, id, 5, e == 1 ? "short packet" : "bad packet");
      uint64_t v;
      std::memcpy(&v, h.data(), 8);
      for (size_t i = 0; i < s.table.size(); ++i)
        if (s.table[i].num == v) {
          s.table[i] = s.table.back();
          s.table.pop_back();
          break;
        }
      return status(out, id, 0, "");
    }
    case FX_READ: {
      std::string h;
      int e = handle_arg(24, &h);
      if (e) return status(out, id, 5, e == 1 ? "short packet" : "bad packet");
      FHandle* fh = find_handle(s, h);
      if (!fh || fh->dir) return status(out, id, 4, "bad file handle");
      uint64_t off = r.u64();
      uint32_t len = r.u32();
      if (len > kMaxReply) len = kMaxReply;
      uint64_t avail = len;
      const Node* nd = fh->node;
      // Size 100, offset 90 and length 32 leave 10 bytes; an armed short_read makes that 9.
      if (nd->size >= 0) avail = off >= uint64_t(nd->size) ? 0 : std::min<uint64_t>(len, nd->size - off);
      if (nd->has_text && off + avail > nd->text.size())
        avail = off >= nd->text.size() ? 0 : nd->text.size() - off;
      // A single byte is never cut, because 0 would be answered as end of file.
      if (s.short_read > 0 && avail >= 2) --s.short_read, --avail;
      if (avail == 0) return status(out, id, 1, "eof");
      Buf b;
      b.u32(id);
      b.u32(uint32_t(avail));
      std::vector<uint8_t> data(avail);
      for (uint64_t i = 0; i < avail; ++i) data[i] = content_at(nd, off + i);
      b.put(data.data(), data.size());
      return frame(out, FX_DATA, b);
    }
    case FX_LSTAT:
    case FX_STAT:
    case FX_OPENDIR: {
      std::string path;
      int e = path_arg(&path);
      if (e) return status(out, id, 5, e == 1 ? "short packet" : "bad packet");
      Node* nd = resolve(s, path, true);
      if (type == FX_OPENDIR) {
        if (!nd || nd->kind != 2) return status(out, id, 2, "no such directory");
        return new_handle(s, out, id, nd, true);
      }
      if (!nd) return status(out, id, 2, "no such file");
      Buf b;
      b.u32(id);
      attrs(&b, nd);
      return frame(out, FX_ATTRS, b);
    }
    case FX_FSTAT: {
      std::string h;
      int e = handle_arg(12, &h);
      if (e) return status(out, id, 5, e == 1 ? "short packet" : "bad packet");
      FHandle* fh = find_handle(s, h);
      if (!fh || fh->dir) return status(out, id, 4, "bad file handle");
      Buf b;
      b.u32(id);
      attrs(&b, fh->node);
      return frame(out, FX_ATTRS, b);
    }
    case FX_READDIR: {
      std::string h;
      int e = handle_arg(12, &h);
      if (e) return status(out, id, 5, e == 1 ? "short packet" : "bad packet");
      FHandle* fh = find_handle(s, h);
      if (!fh || !fh->dir) return status(out, id, 4, "bad directory handle");
      auto& kids = fh->node->kids;
      if (fh->pos >= kids.size()) return status(out, id, 1, "end of directory");
      size_t cnt = kids.size() - fh->pos;
      // With page at 2, five children come as 2, 2 and 1, and the next request gets the end.
      if (s.page > 0 && cnt > size_t(s.page)) cnt = size_t(s.page);
      // Entries go into one NAME answer while it stays within the frame limit.
      Buf ents;
      size_t sent = 0;
      for (; sent < cnt; ++sent) {
        const Node* k = kids[fh->pos + sent].get();
        size_t before = ents.size();
        name_entry(&ents, k->name, long_name(k), k);
        // 16 leaves room for the 13 bytes of length, type, id and count. The entry that crosses
        // the limit is taken back and starts the next answer; a first entry stays at any size, so
        // the listing moves on.
        if (ents.size() + 16 > kMaxReply && sent > 0) {
          ents.d.resize(before);
          break;
        }
      }
      Buf b;
      b.u32(id);
      b.u32(uint32_t(sent));
      b.put(ents.d.data(), ents.size());
      fh->pos += sent;
      return frame(out, FX_NAME, b);
    }
    case FX_REALPATH:
    case FX_READLINK: {
      std::string path;
      bool rp = type == FX_REALPATH;
      if (pl < 4) return status(out, id, 5, rp ? "short REALPATH" : "short READLINK");
      if (!r.str(&path, 2048)) return status(out, id, 5, rp ? "bad REALPATH" : "bad READLINK");
      if (rp && s.no_such > 0) {
        --s.no_such;
        return status(out, id, 2, "no such file");
      }
      Node* nd = resolve(s, path, rp);
      if (!nd) return status(out, id, 2, "no such path");
      if (!rp && nd->kind != 3) return status(out, id, 2, "not a symlink");
      Buf b;
      b.u32(id);
      b.u32(1);
      const std::string& t = rp ? path : nd->target;
      name_entry(&b, t, t, nd);
      return frame(out, FX_NAME, b);
    }
    case 6: case 9: case 10: case 13: case 14: case 15: case 18: case 20:
      return status(out, id, 8, "read-only engine");
    default:
      return status(out, id, 8, "unsupported packet");
  }
}

}  // namespace

// Any earlier tree goes first, so after -1 nothing is loaded. The "root" array becomes the
// children of an unnamed folder.
int fake_start(const char* tree) {
  Server& s = srv();
  std::lock_guard<std::mutex> g(s.mu);
  clear(s);
  if (!tree) return -1;
  tpjson::Document d;
  if (!d.parse(tree, std::strlen(tree)) || !d.root().is_obj() || !d.root().get("root").is_arr())
    return -1;
  try {
    // Generated content depends on the id, so counting from 0 gives equal trees equal bytes.
    s.ids = 0;
    s.root = std::make_unique<Node>();
    s.root->kind = 2;
    if (!build(s, d.root().get("root"), s.root.get(), 0)) {
      clear(s);
      return -1;
    }
  } catch (...) {
    clear(s);
    return -1;
  }
  s.loaded = true;
  return 0;
}

void fake_stop() {
  Server& s = srv();
  std::lock_guard<std::mutex> g(s.mu);
  clear(s);
}

bool fake_loaded() {
  Server& s = srv();
  std::lock_guard<std::mutex> g(s.mu);
  return s.loaded;
}

// Takes whole frames only: a bad length or an incomplete tail is dropped and the result is still
// 0, with the answers made so far.
int fake_feed(const uint8_t* p, size_t n, std::vector<uint8_t>* answer) {
  Server& s = srv();
  std::lock_guard<std::mutex> g(s.mu);
  if (!s.loaded) return -1;
  try {
    size_t at = 0;
    while (n - at > 4) {
      uint32_t l = be32(p + at);
      // Checking l against what is left keeps at from passing n, so n - at cannot wrap around. In
      // a 9-byte INIT frame l is 5, the payload is 4 bytes and at ends at 9.
      if (l < 1 || l > kMaxReply || l > n - at - 4) break;
      uint8_t type = p[at + 4];
      ++s.counts[type];
      handle_one(s, type, p + at + 5, l - 1, answer);
      at += 4 + l;
    }
  } catch (...) {
    return -2;
  }
  return 0;
}

int fake_set_fault(const char* name, int value) {
  if (!name) return E_INVALID;
  Server& s = srv();
  std::lock_guard<std::mutex> g(s.mu);
  if (!std::strcmp(name, "page")) s.page = value;
  else if (!std::strcmp(name, "no_such")) s.no_such = value;
  else if (!std::strcmp(name, "short_read")) s.short_read = value;
  else if (!std::strcmp(name, "reset_counts")) std::memset(s.counts, 0, sizeof s.counts);
  else return E_INVALID;
  return 0;
}

// Counts include malformed requests and go back to 0 at fake_start, fake_stop and reset_counts, so
// read them before stopping.
int64_t fake_calls(int type) {
  if (type < 0 || type > 255) return 0;
  Server& s = srv();
  std::lock_guard<std::mutex> g(s.mu);
  return int64_t(s.counts[type]);
}

}  // namespace sftpc
