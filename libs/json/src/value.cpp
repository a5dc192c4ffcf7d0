// Read access to document nodes, and the owning tree.
#include <cstring>
#include <limits>

#include "tpjson.h"

namespace tpjson {

// Reads a parsed document held as a flat preorder array of nodes, and implements the owning,
// editable tree. A container node is followed directly by its contents; span, the number of nodes
// in a subtree including its root, lets lookups jump from sibling to sibling, and in an object a
// key node precedes each value. Getters that return their result directly give a neutral one on a
// type mismatch, while get_int64 and get_uint64 return false. MValue::from builds the tree from
// the nodes. Building, copying and destroying trees use explicit work lists instead of recursion,
// so deep nesting does not use up the call stack.
Type Value::type() const { return n_ ? n_->type : Type::Null; }
bool Value::is_true() const { return is_bool() && n_->flags != 0; }
bool Value::is_false() const { return is_bool() && n_->flags == 0; }
bool Value::get_bool() const { return is_true(); }
uint64_t Value::get_uint() const { return is_uint() ? n_->v.u : 0; }

// An unsigned value above INT64_MAX gives 0, just like a stored 0 or a wrong type; get_int64 tells
// these cases apart.
int64_t Value::get_sint() const {
  if (is_sint()) return n_->v.i;
  if (is_uint() && n_->v.u <= uint64_t(std::numeric_limits<int64_t>::max())) return int64_t(n_->v.u);
  return 0;
}

double Value::get_real() const { return is_real() ? n_->v.d : 0.0; }

// Integers beyond 2^53 may be rounded: 9007199254740993 comes back as 9007199254740992.
double Value::get_num() const {
  if (!n_) return 0.0;
  switch (n_->type) {
    case Type::Uint: return double(n_->v.u);
    case Type::Sint: return double(n_->v.i);
    case Type::Real: return n_->v.d;
    default: return 0.0;
  }
}

bool Value::get_int64(int64_t* out) const {
  if (is_sint()) {
    *out = n_->v.i;
    return true;
  }
  if (is_uint() && n_->v.u <= uint64_t(std::numeric_limits<int64_t>::max())) {
    *out = int64_t(n_->v.u);
    return true;
  }
  return false;
}

bool Value::get_uint64(uint64_t* out) const {
  if (is_uint()) {
    *out = n_->v.u;
    return true;
  }
  if (is_sint() && n_->v.i >= 0) {
    *out = uint64_t(n_->v.i);
    return true;
  }
  return false;
}

std::string_view Value::get_str() const {
  if (is_str() || is_raw()) return std::string_view(n_->v.s, n_->len);
  return {};
}

// For an object len counts key/value pairs, not nodes.
size_t Value::size() const { return is_ctn() ? n_->len : 0; }

Value Value::at(size_t i) const {
  if (!is_arr() || i >= n_->len) return Value();
  // Takes time linear in i, as each step skips one sibling subtree. In [[1,2],3] the inner array
  // has span 3, so at(1) moves from n_ + 1 to n_ + 4, where the 3 is.
  const Node* c = n_ + 1;
  while (i--) c += c->span;
  return Value(c);
}

Value Value::get(std::string_view key) const {
  if (!is_obj()) return Value();
  const Node* c = n_ + 1;
  for (size_t left = n_->len; left; --left) {
    if (c->len == key.size() && std::memcmp(c->v.s, key.data(), key.size()) == 0) return Value(c + 1);
    // One step for the key node plus the whole subtree of its value. With duplicate keys the first
    // match wins here and the last in get_last.
    c += 1 + c[1].span;
  }
  return Value();
}

Value Value::get_last(std::string_view key) const {
  if (!is_obj()) return Value();
  const Node* c = n_ + 1;
  const Node* found = nullptr;
  for (size_t left = n_->len; left; --left) {
    if (c->len == key.size() && std::memcmp(c->v.s, key.data(), key.size()) == 0) found = c + 1;
    c += 1 + c[1].span;
  }
  return Value(found);
}

Value::ElementRange Value::elements() const {
  return is_arr() ? ElementRange(n_ + 1, n_->len) : ElementRange(nullptr, 0);
}

Value::MemberRange Value::members() const {
  return is_obj() ? MemberRange(n_ + 1, n_->len) : MemberRange(nullptr, 0);
}

// ---- MValue ----------------------------------------------------------------

namespace {

bool has_children(const MValue& m) { return !m.arr.empty() || !m.obj.empty(); }

// The node without its children.
MValue shallow(const MValue& m) {
  MValue c;
  c.type = m.type;
  c.b = m.b;
  c.u = m.u;
  c.i = m.i;
  c.d = m.d;
  c.s = m.s;
  return c;
}

}  // namespace

MValue::MValue(const MValue& o) : type(o.type), b(o.b), u(o.u), i(o.i), d(o.d), s(o.s) {
  std::vector<std::pair<const MValue*, MValue*>> work{{&o, this}};
  while (!work.empty()) {
    auto [src, dst] = work.back();
    work.pop_back();
    dst->arr.reserve(src->arr.size());
    for (const MValue& c : src->arr) dst->arr.push_back(shallow(c));
    dst->obj.reserve(src->obj.size());
    for (const auto& kv : src->obj) dst->obj.emplace_back(kv.first, shallow(kv.second));
    // Pointers are taken only once both child vectors are complete. Nothing is added to them
    // afterwards, so the queued addresses stay valid.
    for (size_t k = 0; k < src->arr.size(); ++k)
      if (has_children(src->arr[k])) work.push_back({&src->arr[k], &dst->arr[k]});
    for (size_t k = 0; k < src->obj.size(); ++k)
      if (has_children(src->obj[k].second)) work.push_back({&src->obj[k].second, &dst->obj[k].second});
  }
}

MValue& MValue::operator=(const MValue& o) {
  if (this != &o) {
    // The copy is finished before the old content goes, so o may be a node of this tree, and a
    // failed allocation leaves the tree unchanged.
    MValue copy(o);
    *this = std::move(copy);
  }
  return *this;
}

MValue& MValue::operator=(MValue&& o) noexcept {
  if (this != &o) {
    // o may live inside this tree: keep the old tree alive until o has been moved out.
    MValue old(std::move(*this));
    type = o.type;
    b = o.b;
    u = o.u;
    i = o.i;
    d = o.d;
    s = std::move(o.s);
    arr = std::move(o.arr);
    obj = std::move(o.obj);
    o.arr.clear();
    o.obj.clear();
  }
  return *this;
}

MValue::~MValue() {
  // This exit ends the recursion: nodes that were detached below come through here when they are
  // destroyed.
  if (!has_children(*this)) return;
  // Move every subtree that has children onto a work list before its parent goes, so
  // each destructor below only ever sees a node without children.
  std::vector<MValue> work;
  auto detach = [&work](MValue& m) {
    for (MValue& c : m.arr)
      if (has_children(c)) work.push_back(std::move(c));
    for (auto& kv : m.obj)
      if (has_children(kv.second)) work.push_back(std::move(kv.second));
    m.arr.clear();
    m.obj.clear();
  };
  detach(*this);
  while (!work.empty()) {
    // Moved out before detach runs, because detach pushes onto work and may reallocate it.
    MValue m = std::move(work.back());
    work.pop_back();
    detach(m);
  }
}

MValue MValue::sint_value(int64_t v) {
  // Non-negative numbers are stored as Uint, so 5 has the same form whichever factory made it.
  if (v >= 0) return uint_value(uint64_t(v));
  MValue m;
  m.type = Type::Sint;
  m.i = v;
  return m;
}

static MValue scalar_from(const Node* n) {
  switch (n->type) {
    case Type::Null: return MValue();
    case Type::Bool: return MValue::boolean(n->flags != 0);
    case Type::Uint: return MValue::uint_value(n->v.u);
    case Type::Sint: {
      // Filled in by hand because sint_value would turn a non-negative Sint into a Uint.
      MValue m;
      m.type = Type::Sint;
      m.i = n->v.i;
      return m;
    }
    case Type::Real: return MValue::real(n->v.d);
    case Type::Raw: return MValue::raw(std::string(n->v.s, n->len));
    case Type::String: return MValue::string(std::string(n->v.s, n->len));
    case Type::Array: return MValue::array();
    case Type::Object: return MValue::object();
  }
  return MValue();
}

MValue MValue::from(const Value& v) {
  if (!v) return MValue();
  const Node* n = v.node();
  MValue root = scalar_from(n);
  if (!v.is_ctn()) return root;
  // Walk the preorder nodes with an explicit stack; children vectors are reserved to
  // their final size first, so pointers into them stay valid.
  struct Open {
    MValue* m;
    const Node* end;
  };
  std::vector<Open> stack;
  if (n->type == Type::Array) root.arr.reserve(n->len); else root.obj.reserve(n->len);
  stack.push_back({&root, n + n->span});
  ++n;
  while (!stack.empty()) {
    Open& top = stack.back();
    // n is not advanced here, since one position can close several containers: in [[1]] both
    // arrays end at node 3.
    if (n == top.end) {
      stack.pop_back();
      continue;
    }
    MValue* slot;
    if (top.m->type == Type::Object) {
      top.m->obj.emplace_back(std::string(n->v.s, n->len), MValue());
      ++n;
      slot = &top.m->obj.back().second;
    } else {
      top.m->arr.emplace_back();
      slot = &top.m->arr.back();
    }
    *slot = scalar_from(n);
    if (n->type == Type::Array || n->type == Type::Object) {
      if (n->type == Type::Array) slot->arr.reserve(n->len); else slot->obj.reserve(n->len);
      stack.push_back({slot, n + n->span});
    }
    ++n;
  }
  return root;
}

MValue* MValue::find(std::string_view key) {
  if (type != Type::Object) return nullptr;
  for (auto& kv : obj)
    if (kv.first == key) return &kv.second;
  return nullptr;
}

const MValue* MValue::find(std::string_view key) const { return const_cast<MValue*>(this)->find(key); }

MValue& MValue::set(std::string_view key, MValue v) {
  // Whatever a non-object held before is discarded. If the key occurs more than once, only the
  // first occurrence is replaced.
  if (type != Type::Object) *this = object();
  if (MValue* m = find(key)) {
    *m = std::move(v);
    return *m;
  }
  obj.emplace_back(std::string(key), std::move(v));
  return obj.back().second;
}

MValue& MValue::push(MValue v) {
  if (type != Type::Array) *this = array();
  arr.push_back(std::move(v));
  return arr.back();
}

size_t MValue::erase(std::string_view key) {
  if (type != Type::Object) return 0;
  size_t before = obj.size();
  // Removes every member with this key, duplicates included, and returns how many went.
  std::erase_if(obj, [&](const std::pair<std::string, MValue>& kv) { return kv.first == key; });
  return before - obj.size();
}

}  // namespace tpjson
