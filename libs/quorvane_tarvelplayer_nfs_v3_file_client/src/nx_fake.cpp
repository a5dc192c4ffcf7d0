// In-process fake server: portmapper, MOUNT v3 and read-only NFS v3 over a JSON tree,
// with fault switches and per-procedure call counters.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "nx.h"
#include "tpjson.h"

namespace {

// Answers RPC calls from memory, so a client can be run without a network. Loading a JSON
// description builds a tree of nodes for each export; a call is then decoded, passed through the
// fault switches, counted and handed to the portmapper, mount or NFS code, which writes an XDR
// reply. Two front ends lead to the same handler: a transport object taking raw calls, and an I/O
// table taking base64 bodies by POST. All of them share one global state behind one mutex, and
// nothing is answered until a load has succeeded.
struct Node {
  std::string name;
  uint32_t kind = 1;
  uint64_t size = 0;
  uint32_t mtime = 1700000000;
  uint64_t id = 0;
  bool has_text = false;
  std::string text;
  std::string target;
  bool deny = false;
  std::vector<Node*> children;
  Node* parent = nullptr;
};

// The root is a borrowed pointer; the node registry in State owns it.
struct Export {
  std::string path;
  std::vector<std::string> groups;
  Node* root = nullptr;
};

// drop, garbage, jukebox and stale count down by one for each call they spoil. page caps the
// entries in one directory reply, and the flags stay on until changed.
struct Faults {
  long long drop = 0, garbage = 0, jukebox = 0, stale = 0, page = 50;
  bool noplus = false, tooweak = false, verf_change = false, mount_deny = false, bad_count = false,
       huge_len = false, pmap_dead = false, nfs_v4_only = false;
};

// The default member values are the reset state, so a new load also clears faults and call counts.
struct State {
  bool loaded = false;
  std::vector<Export> exports;
  std::vector<std::unique_ptr<Node>> nodes;  // the registry; index = id - 1001
  uint64_t next_id = 1001;
  int mount_port = 20048;
  int nfs_port = 2049;
  uint32_t verf_seed = 0x5EED0001u;
  Faults f;
  uint64_t counts[3][32] = {};
};

std::mutex g_mu;  // one fake per process, reachable from several sessions
State g;

// The id and the registry slot must advance together, because find_node computes the slot from the
// id. Nodes are held by pointer, so a returned Node* stays valid when the vector grows, until the
// next reset.
Node* new_node() {
  auto n = std::make_unique<Node>();
  n->id = g.next_id++;
  g.nodes.push_back(std::move(n));
  return g.nodes.back().get();
}

Node* find_node(uint64_t id) {
  if (id < 1001 || id - 1001 >= g.nodes.size()) return nullptr;
  return g.nodes[size_t(id - 1001)].get();
}

// Turns digit pairs into raw bytes, which lets a JSON tree hold names that are not valid UTF-8.
// Any bad digit empties the whole result; a valid odd digit at the end is dropped, so "c3a" gives
// the single byte C3.
std::string hex_name(std::string_view s) {
  std::string out;
  auto hv = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i + 1 < s.size(); i += 2) {
    int a = hv(s[i]), b = hv(s[i + 1]);
    if (a < 0 || b < 0) return std::string();
    out.push_back(char(a << 4 | b));
  }
  if (s.size() % 2 && hv(s.back()) < 0) return std::string();
  return out;
}

// Fills a node (already registered) from its JSON description.
void fill(Node* n, const tpjson::Value& v) {
  if (!v.is_obj()) return;
  tpjson::Value name = v.get("name");
  if (name.is_str()) {
    std::string_view s = name.get_str();
    n->name = s.substr(0, 4) == "hex:" ? hex_name(s.substr(4)) : std::string(s);
  }
  int64_t mt;
  // An absent or non-integer value leaves the node's default time in place.
  if (v.get("mtime").get_int64(&mt)) n->mtime = uint32_t(mt);
  n->deny = v.get("deny").is_true();
  tpjson::Value children = v.get("children"), link = v.get("symlink"), text = v.get("text"),
                size = v.get("size");
  int64_t sz;
  // The first match decides the kind: children, then symlink, then text, then a bare size. Kinds
  // are the NFS v3 file types 1 (file), 2 (directory) and 5 (symlink).
  if (children.is_arr()) {
    n->kind = 2;
    for (tpjson::Value c : children.elements()) {
      // Registered before the recursion, so a child's id is lower than those of its own
      // descendants.
      Node* k = new_node();
      k->parent = n;
      fill(k, c);
      n->children.push_back(k);
    }
  } else if (link.is_str()) {
    n->kind = 5;
    n->target = std::string(link.get_str());
    n->size = n->target.size();
  } else if (text.is_str()) {
    n->has_text = true;
    n->text = std::string(text.get_str());
    n->size = n->text.size();
  } else if (size.get_int64(&sz) && sz >= 0) {
    n->size = uint64_t(sz);
  }
  int64_t gen;
  // Needs a "children" array, even an empty one, since only that sets kind 2. Generated files
  // follow the listed ones: entry 3 with the default prefix is "f000003.bin", 3 bytes long.
  if (n->kind == 2 && v.get("generate").get_int64(&gen) && gen > 0) {
    if (gen > 200000) gen = 200000;
    tpjson::Value pv = v.get("prefix");
    std::string prefix = pv.is_str() ? std::string(pv.get_str()) : "f";
    char buf[64];
    for (long long i = 0; i < gen; ++i) {
      Node* k = new_node();
      k->parent = n;
      snprintf(buf, sizeof buf, "%06lld.bin", i);
      k->name = prefix + buf;
      k->size = uint64_t(i);
      k->mtime = uint32_t(1700000000 + i);
      n->children.push_back(k);
    }
  }
}

// Destroys and rebuilds the state in place, which invalidates every Node*. The caller must hold
// g_mu, which lives outside State so that the lock survives this.
void reset_state() {
  g.~State();
  new (&g) State();
}

// Content for files without text depends only on offset and id, so overlapping reads agree. For id
// 1001, offset 0 gives 31031 % 256 = 55 and offset 256 gives 56.
uint8_t gen_byte(uint64_t i, uint64_t id) { return uint8_t((7 * i + i / 256 + 31 * id) % 256); }

// ---- reply writing ----------------------------------------------------------

struct W {
  // Borrowed reply buffer. The xe_ writers take an nbuf**, hence the address of this member.
  nbuf* b;
  nbuf** w() { return &b; }
  void u32(uint32_t v) { xe_u32(&b, v); }
  void u64(uint64_t v) { xe_u64(&b, v); }
  void opaque(const void* p, size_t n) { xe_opaque(&b, p, n); }
};

// A handle is the tag, two zero bytes and the id in big-endian order; id 1001 ends in 03 E9.
// serve_nfs takes it apart the same way, so change both together.
void put_fh(W& w, const Node* n) {
  uint8_t fh[16] = {'F', 'A', 'K', 'E', 'F', 'H', 0, 0};
  for (int i = 0; i < 8; ++i) fh[8 + i] = uint8_t(n->id >> (56 - 8 * i));
  w.opaque(fh, 16);
}

// Writes the 84 bytes of an NFS v3 fattr3 in wire order: type, mode, link count, owner, group,
// size, used, device, file system id, file id, then access, modify and change times.
void put_fattr(W& w, const Node* n) {
  bool dir = n->kind == 2;
  w.u32(n->kind);
  w.u32(dir ? 0755 : n->kind == 5 ? 0777 : 0644);
  w.u32(dir ? 2 : 1);
  w.u32(0);
  w.u32(0);
  w.u64(dir ? 4096 : n->size);
  w.u64(dir ? 0 : n->size);
  w.u32(0);
  w.u32(0);
  w.u64(42);
  w.u64(n->id);
  w.u32(n->mtime);
  w.u32(0);
  w.u32(n->mtime);
  // Only the modify time has a fraction, 0.123 s, which shows whether a client reads the
  // nanosecond field and takes it from the right timestamp.
  w.u32(123000000);
  w.u32(n->mtime);
  w.u32(0);
}

// The leading 1 says that attributes follow, as XDR optional data requires.
void put_attr(W& w, const Node* n) {
  w.u32(1);
  put_fattr(w, n);
}

// Header of an accepted RPC reply with an empty verifier. Status 0 is success, 2 version mismatch,
// 3 unknown procedure and 4 undecodable arguments; results may follow only after 0, and the
// version range after 2.
void accepted(W& w, uint32_t xid, uint32_t status) {
  w.u32(xid);
  w.u32(1);
  w.u32(0);
  w.u32(0);
  w.u32(0);
  w.u32(status);
}

void serve_mount(W& w, uint32_t xid, uint32_t proc, xdr_reader* r) {
  if (proc == 0) {
    accepted(w, xid, 0);
    return;
  }
  // The export list is an XDR linked list: 1 precedes each entry and 0 ends it, with the groups
  // nested in the same form.
  if (proc == 5) {
    accepted(w, xid, 0);
    bool first = true;
    for (auto& e : g.exports) {
      w.u32(1);
      if (first && g.f.huge_len) {
        // Announces a path of nearly 2 GiB and stops there, so a client that trusts the length
        // runs past the reply.
        w.u32(0x7FFFFFF0u);
        return;
      }
      first = false;
      w.opaque(e.path.data(), e.path.size());
      for (auto& gr : e.groups) {
        w.u32(1);
        w.opaque(gr.data(), gr.size());
      }
      w.u32(0);
    }
    w.u32(0);
    return;
  }
  if (proc == 1 || proc == 3) {
    uint32_t n = 0;
    const uint8_t* p = xd_opaque(r, &n, 1024);
    if (!p) {
      accepted(w, xid, 4);
      return;
    }
    accepted(w, xid, 0);
    // Unmount succeeds for any decodable path, since no mounts are recorded.
    if (proc == 3) return;
    if (g.f.mount_deny) {
      w.u32(13);
      return;
    }
    // Paths are compared byte for byte, so "/a" and "/a/" are different exports.
    for (auto& e : g.exports)
      if (e.path.size() == n && memcmp(e.path.data(), p, n) == 0) {
        w.u32(0);
        put_fh(w, e.root);
        // One accepted authentication flavour follows, number 1 (AUTH_SYS), the same one
        // handle_locked insists on.
        w.u32(1);
        w.u32(1);
        return;
      }
    w.u32(2);
    return;
  }
  accepted(w, xid, 3);
}

void serve_nfs(W& w, uint32_t xid, uint32_t proc, xdr_reader* r) {
  // Procedure 4 (ACCESS) is served in addition to whatever nx_proc_allowed admits.
  if (!nx_proc_allowed(NX_NFS, 3, proc) && proc != 4) {
    accepted(w, xid, 3);
    return;
  }
  if (proc == 0) {
    accepted(w, xid, 0);
    return;
  }
  uint32_t fl = 0;
  const uint8_t* fh = xd_opaque(r, &fl, 64);
  if (!fh) {
    accepted(w, xid, 4);
    return;
  }
  Node* n = nullptr;
  // A handle of another length or tag leaves n null and is answered as stale further down, not as
  // a decoding error.
  if (fl == 16 && memcmp(fh, "FAKEFH", 6) == 0) {
    uint64_t id = 0;
    for (int i = 0; i < 8; ++i) id = id << 8 | fh[8 + i];
    n = find_node(id);
  }
  accepted(w, xid, 0);
  auto fail_absent = [&](uint32_t st) {
    w.u32(st);
    w.u32(0);
    if (proc == 3) w.u32(0);
  };
  // Comes before the handle check, so even a call with an unknown handle uses up one count. 10008
  // is the "try again later" status.
  if (g.f.jukebox > 0) {
    g.f.jukebox--;
    fail_absent(10008);
    return;
  }
  // Hits only READ (6) and READDIRPLUS (17), so lookups and mounts keep working while a handle
  // appears to go stale.
  if (g.f.stale > 0 && (proc == 6 || proc == 17)) {
    g.f.stale--;
    fail_absent(70);
    return;
  }
  if (!n) {
    fail_absent(70);
    return;
  }
  // Dereferences n, so it may only be used after the null check above.
  auto fail_attr = [&](uint32_t st) {
    w.u32(st);
    put_attr(w, n);
  };
  switch (proc) {
    case 1:
      w.u32(0);
      put_fattr(w, n);
      return;
    case 3: {
      uint32_t nl = 0;
      const uint8_t* name = xd_opaque(r, &nl, 1024);
      if (!name) {
        w.u32(22);
        w.u32(0);
        return;
      }
      if (n->kind != 2) {
        fail_attr(20);
        return;
      }
      Node* found = nullptr;
      // "." and ".." are resolved here because they are not stored as children. The parent of an
      // export root is the root itself.
      if (nl == 1 && name[0] == '.') found = n;
      else if (nl == 2 && name[0] == '.' && name[1] == '.') found = n->parent ? n->parent : n;
      else
        for (Node* c : n->children)
          if (c->name.size() == nl && memcmp(c->name.data(), name, nl) == 0) {
            found = c;
            break;
          }
      if (!found) {
        fail_attr(2);
        return;
      }
      w.u32(0);
      put_fh(w, found);
      put_attr(w, found);
      put_attr(w, n);
      return;
    }
    case 4:
      w.u32(0);
      put_attr(w, n);
      // Grants read and lookup (1 + 2) whatever was asked for, even on a denied node; the refusal
      // comes with the READ or directory call.
      w.u32(3);
      return;
    case 5:
      if (n->kind != 5) {
        fail_attr(22);
        return;
      }
      w.u32(0);
      put_attr(w, n);
      w.opaque(n->target.data(), n->target.size());
      return;
    case 6: {
      uint64_t off = xd_u64(r);
      uint32_t count = xd_u32(r);
      if (n->kind == 2) return fail_attr(21);
      if (n->kind != 1) return fail_attr(22);
      if (n->deny) return fail_attr(13);
      if (count > 1048576) count = 1048576;
      // Testing the offset first keeps size - off from wrapping. With size 10, offset 8 and count
      // 4, m is 2 and the end flag below is set.
      uint64_t m = off >= n->size ? 0 : std::min<uint64_t>(count, n->size - off);
      w.u32(0);
      put_attr(w, n);
      w.u32(uint32_t(m));
      // The reply claims 100 bytes more than were requested and carries none, to exercise the
      // client's length checks.
      if (g.f.bad_count) {
        w.u32(0);
        w.u32(count + 100);
        return;
      }
      w.u32(off + m >= n->size ? 1 : 0);
      w.u32(uint32_t(m));
      std::vector<uint8_t> bytes(static_cast<size_t>(m));
      // The length word is already written above, so the data goes out without a second one.
      for (uint64_t i = 0; i < m; ++i)
        bytes[size_t(i)] = n->has_text ? uint8_t(n->text[size_t(off + i)]) : gen_byte(off + i, n->id);
      xe_opaque_fixed(w.w(), bytes.data(), bytes.size());
      return;
    }
    case 16:
    case 17: {
      // The client's size limits that follow the verifier are not read; the page setting alone
      // bounds the reply.
      uint64_t cookie = xd_u64(r);
      const uint8_t* verf = xd_opaque_fixed(r, 8);
      if (proc == 17 && g.f.noplus) return fail_attr(10004);
      if (n->kind != 2) return fail_attr(20);
      if (n->deny) return fail_attr(13);
      // With verf_change the last byte moves with the cookie: 01 for cookie 0 and 33 hex for
      // cookie 50. A client that returns the first verifier with cookie 50 then gets 10003 (bad
      // cookie).
      uint8_t want[8] = {0, 0, 0, 0, 0, 0, 0, uint8_t(g.verf_seed + (g.f.verf_change ? cookie : 0))};
      if (g.f.verf_change && cookie != 0 && (!verf || memcmp(verf, want, 8) != 0)) return fail_attr(10003);
      w.u32(0);
      put_attr(w, n);
      xe_opaque_fixed(w.w(), want, 8);
      // A cookie is the position of the next entry: 0 is ".", 1 is "..", and children start at 2.
      // With 250 children and page 50, the first reply ends with cookie 50 and six calls cover all
      // 252 entries.
      uint64_t total = 2 + n->children.size();
      uint64_t pos = cookie;
      long long written = 0;
      while (pos < total && written < g.f.page) {
        const Node* e = pos == 0 ? n : pos == 1 ? (n->parent ? n->parent : n) : n->children[size_t(pos - 2)];
        std::string name = pos == 0 ? "." : pos == 1 ? ".." : e->name;
        w.u32(1);
        w.u64(e->id);
        w.opaque(name.data(), name.size());
        w.u64(pos + 1);
        // READDIRPLUS adds attributes and a handle to each entry, both behind a presence flag.
        if (proc == 17) {
          put_attr(w, e);
          w.u32(1);
          put_fh(w, e);
        }
        ++pos;
        ++written;
      }
      // Ends the entry list; the end-of-directory flag follows. A cookie past the end gives no
      // entries and a set flag.
      w.u32(0);
      w.u32(pos >= total ? 1 : 0);
      return;
    }
    case 19:
      w.u32(0);
      put_attr(w, n);
      // Read limits come first, then write limits, each as maximum, preferred and multiple. The
      // read maximum equals the clamp in READ, so raise both together.
      w.u32(1048576);
      w.u32(131072);
      w.u32(4096);
      w.u32(1048576);
      w.u32(131072);
      w.u32(4096);
      w.u32(32768);
      w.u64((uint64_t(1) << 48) - 1);
      w.u32(0);
      w.u32(1);
      w.u32(27);
      return;
  }
}

// Returns 0 with a reply, -1 for a refused connection and 1 for no answer; fake_err words its
// message by that sign. The caller holds g_mu.
int handle_locked(int port, const uint8_t* call, size_t length, nbuf* reply) {
  // Clears old content first, so a reused buffer never shows an earlier reply when this call
  // fails.
  reply->length = 0;
  if (reply->data) reply->data[0] = 0;
  if (!g.loaded) return -1;
  // Takes effect before decoding, so dropped calls do not appear in the counters.
  if (g.f.drop > 0) {
    g.f.drop--;
    return -1;
  }
  xdr_reader r;
  xd_init(&r, call, length);
  uint32_t xid = xd_u32(&r), mtype = xd_u32(&r), rpcv = xd_u32(&r);
  uint32_t prog = xd_u32(&r), vers = xd_u32(&r), proc = xd_u32(&r);
  uint32_t cred = xd_u32(&r);
  uint32_t n;
  xd_opaque(&r, &n, 400);
  xd_u32(&r);
  xd_opaque(&r, &n, 400);
  if (!xd_ok(&r) || mtype != 0 || rpcv != 2) return 1;
  int row = prog == NX_PMAP ? 0 : prog == NX_MOUNT ? 1 : prog == NX_NFS ? 2 : -1;
  // Counted before the port, credential and garbage checks, so calls those turn away are included.
  if (row >= 0 && proc < 32) g.counts[row][proc]++;
  if (g.f.garbage > 0) {
    g.f.garbage--;
    nbuf_put(reply, "\0\0garbage", 9);
    return 0;
  }
  W w{reply};
  if (prog == NX_PMAP) {
    if (port != 111 || g.f.pmap_dead) return -1;
    if (proc == 3) {
      // Port 0 is the portmapper's way of saying "not registered". NFS is offered only for version
      // 3 over TCP (protocol 6), while mount ignores the protocol.
      uint32_t p = xd_u32(&r), v = xd_u32(&r), proto = xd_u32(&r);
      xd_u32(&r);
      uint32_t ans = 0;
      if (p == NX_MOUNT && v == 3) ans = uint32_t(g.mount_port);
      else if (p == NX_NFS && v == 3 && proto == 6 && !g.f.nfs_v4_only) ans = uint32_t(g.nfs_port);
      accepted(w, xid, 0);
      w.u32(ans);
    } else {
      accepted(w, xid, proc == 0 ? 0 : 3);
    }
    return 0;
  }
  if ((prog == NX_MOUNT && port != g.mount_port) || (prog == NX_NFS && port != g.nfs_port) ||
      (prog != NX_MOUNT && prog != NX_NFS))
    return -1;
  // A denied reply has a shorter form than accepted() writes: denied, authentication error, reason
  // 5 (too weak). The portmapper has already answered by now and needs no credentials.
  if (g.f.tooweak || cred != 1) {
    w.u32(xid);
    w.u32(1);
    w.u32(1);
    w.u32(1);
    w.u32(5);
    return 0;
  }
  if (vers != 3) {
    accepted(w, xid, 2);
    w.u32(3);
    w.u32(3);
    return 0;
  }
  if (prog == NX_MOUNT) serve_mount(w, xid, proc, &r);
  else serve_nfs(w, xid, proc, &r);
  return reply->failed ? 1 : 0;
}

}  // namespace

int nx_fake_load(const char* json) {
  std::lock_guard<std::mutex> lock(g_mu);
  // The old tree goes before the new text is parsed, so a failed load leaves the fake refusing
  // every call.
  reset_state();
  if (!json) return -1;
  tpjson::Document doc;
  if (!doc.parse(json, tpjson::MODE_STRICT)) return -1;
  tpjson::Value exports = doc.root().get("exports");
  if (!exports.is_arr()) return -1;
  for (tpjson::Value ev : exports.elements()) {
    Export e;
    e.path = "/";
    e.root = new_node();
    if (ev.is_obj()) {
      tpjson::Value p = ev.get("path");
      if (p.is_str()) e.path = std::string(p.get_str());
      for (tpjson::Value gv : ev.get("groups").elements())
        if (gv.is_str()) e.groups.emplace_back(gv.get_str());
    }
    e.root->kind = 2;
    tpjson::Value root = ev.get("root");
    if (root.is_arr()) {
      for (tpjson::Value c : root.elements()) {
        Node* k = new_node();
        k->parent = e.root;
        fill(k, c);
        e.root->children.push_back(k);
      }
    } else if (root.is_obj()) {
      // The object only carries the root's children; it takes an id but is no node of the tree.
      Node* holder = new_node();
      fill(holder, root);
      // Re-parented so that ".." leads to the export root and not to the holder.
      for (Node* c : holder->children) c->parent = e.root;
      e.root->children = std::move(holder->children);
      holder->children.clear();
    }
    g.exports.push_back(std::move(e));
  }
  g.loaded = true;
  return 0;
}

// Returns -1 for null or an unknown name. Set faults after nx_fake_load, which resets them;
// "reset_counts" ignores the value.
int nx_fake_fault(const char* name, long long value) {
  if (!name) return -1;
  std::lock_guard<std::mutex> lock(g_mu);
  Faults& f = g.f;
  std::string n(name);
  if (n == "drop") f.drop = value;
  else if (n == "garbage") f.garbage = value;
  else if (n == "jukebox") f.jukebox = value;
  else if (n == "stale") f.stale = value;
  else if (n == "noplus") f.noplus = value != 0;
  else if (n == "tooweak") f.tooweak = value != 0;
  else if (n == "page") f.page = value;
  else if (n == "verf_change") f.verf_change = value != 0;
  else if (n == "mount_deny") f.mount_deny = value != 0;
  else if (n == "bad_count") f.bad_count = value != 0;
  else if (n == "huge_len") f.huge_len = value != 0;
  else if (n == "pmap_dead") f.pmap_dead = value != 0;
  else if (n == "nfs_v4_only") f.nfs_v4_only = value != 0;
  else if (n == "reset_counts") memset(g.counts, 0, sizeof g.counts);
  else return -1;
  return 0;
}

// Gives -1 for an unknown program or a procedure of 32 and up, so 0 really means "not called".
long long nx_fake_count(uint32_t program, uint32_t procedure) {
  int row = program == NX_PMAP ? 0 : program == NX_MOUNT ? 1 : program == NX_NFS ? 2 : -1;
  if (row < 0 || procedure >= 32) return -1;
  std::lock_guard<std::mutex> lock(g_mu);
  return (long long)g.counts[row][procedure];
}

// Takes the lock for a single call, so calls from several sessions may interleave.
int nx_fake_handle(int port, const uint8_t* call, size_t length, nbuf* reply) {
  std::lock_guard<std::mutex> lock(g_mu);
  return handle_locked(port, call, length, reply);
}

static void fake_err(nx_tx* t, int rc, int port) {
  if (rc < 0) snprintf(t->error, sizeof t->error, "fake: connection to port %d refused", port);
  else snprintf(t->error, sizeof t->error, "fake: no reply (timeout)");
}

static int fake_call(nx_tx* t, const char*, int port, int, int, const uint8_t* call, size_t len, nbuf* reply) {
  int rc = nx_fake_handle(port, call, len, reply);
  if (rc == 0) return 0;
  fake_err(t, rc, port);
  return -1;
}

static int fake_callv(nx_tx* t, const char*, int port, int, const uint8_t* const* calls, const size_t* lens,
                      int count, nbuf* replies) {
  // Serves the batch backwards while storing each reply at its call's index, so a client can't
  // rely on calls arriving in order. A countdown fault therefore hits the last call first, and a
  // failure leaves lower-index replies untouched.
  for (int i = count - 1; i >= 0; --i) {
    int rc = nx_fake_handle(port, calls[i], lens[i], &replies[i]);
    if (rc != 0) {
      fake_err(t, rc, port);
      return -1;
    }
  }
  return 0;
}

static void fake_destroy(nx_tx* t) { free(t); }

nx_tx* nx_tx_fake() {
  // Zeroed so that the members not set below start empty; fake_destroy releases it with the
  // matching free.
  nx_tx* t = (nx_tx*)calloc(1, sizeof(nx_tx));
  if (!t) return nullptr;
  t->call = fake_call;
  t->callv = fake_callv;
  t->destroy = fake_destroy;
  return t;
}

static int fio_get(void*, const char*, char** body_out, int64_t* status_out, char** err_out) {
  if (body_out) *body_out = nullptr;
  if (status_out) *status_out = 0;
  if (err_out) *err_out = nx_strdup("GET not used");
  return -1;
}

static int fio_post(void*, const char* url, const char* body, const char*, char** body_out, int64_t* status_out,
                    char** err_out) {
  if (body_out) *body_out = nullptr;
  if (status_out) *status_out = 0;
  if (err_out) *err_out = nullptr;
  static const char scheme[] = "nfsrpc://";
  const char* slash = url && strncmp(url, scheme, 9) == 0 ? strchr(url + 9, '/') : nullptr;
  const char* colon = nullptr;
  if (slash)
    for (const char* p = url + 9; p < slash; ++p)
      if (*p == ':') colon = p;
  long port = -1;
  if (colon && colon + 1 < slash) {
    port = 0;
    // The bound keeps a long digit string from overflowing, and any non-digit turns the port into
    // -1, which ends the loop.
    for (const char* p = colon + 1; p < slash && port >= 0; ++p)
      port = *p >= '0' && *p <= '9' && port < 100000 ? port * 10 + (*p - '0') : -1;
  }
  if (port < 0) {
    if (err_out) *err_out = nx_strdup("bad url");
    return -1;
  }
  nbuf call;
  nbuf_init(&call);
  if (nx_b64dec(body ? body : "", &call) != 0) {
    nbuf_free(&call);
    if (err_out) *err_out = nx_strdup("bad body");
    return -1;
  }
  nbuf reply;
  nbuf_init(&reply);
  int rc = nx_fake_handle(int(port), call.data, call.length, &reply);
  nbuf_free(&call);
  // Refusal and timeout both end up as the same message here, unlike in fake_err.
  if (rc != 0) {
    nbuf_free(&reply);
    if (err_out) *err_out = nx_strdup("connection refused");
    return -1;
  }
  char* out = nx_b64enc(reply.data, reply.length);
  nbuf_free(&reply);
  if (!out) return -1;
  // The encoded text passes to the caller, who gives it back through fio_free.
  if (body_out) *body_out = out;
  else free(out);
  // Reports only that the exchange worked; an RPC or NFS error is inside the body.
  if (status_out) *status_out = 200;
  return 0;
}

static void fio_free(void*, void* p) { free(p); }

// The table is static and must not be freed. Its context is null because the callbacks work on the
// global state.
const quorvane_io* nx_io_fake() {
  static const quorvane_io table = {nullptr, fio_get, fio_post, fio_free};
  return &table;
}
