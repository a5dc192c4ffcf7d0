// Rendering a template or one page of it into a flat node list, node fields, result JSON.
#include <charconv>
#include <cstring>

#include "internal.h"
#include "tpjson.h"

namespace tptpl {

namespace {

SV key_of(const Obj* o) { return obj_get(o, "Key"); }

// Appends visible sections and items to G.nodes in display order, with each item followed by the
// contents of its nested group.
struct Emitter {
  const char* name;
  bool oom = false;

  // Nodes hold raw pointers into the parsed tree, so that tree must outlive them. The parent is an
  // index and not a pointer, because the vector moves its elements when it grows.
  bool push_node(int kind, const Obj* obj, const Obj* section, int depth, int parent, SV verdict) {
    Node n{kind, obj, section, depth, parent, verdict, std::string()};
    if (parent >= 0) n.path = G.nodes[parent].path;
    // Only items extend the path; a section carries the path of the item that owns its group. Item
    // b in the group of item a gets "a/b".
    if (kind == 1) {
      SV k = key_of(obj);
      if (!n.path.empty()) n.path.push_back('/');
      // An embedded NUL ends the key here, so the path holds only the part before it.
      if (k.present()) n.path.append(k.p, strnlen(k.p, k.n));
    }
    if (G.nodes.capacity() == G.nodes.size()) G.nodes.reserve(G.nodes.empty() ? 256 : G.nodes.size() * 2);
    G.nodes.push_back(std::move(n));
    return true;
  }

  // Recursion follows Group nesting, which the model bounds.
  void emit_group(const Obj* group, int depth, int parent, const char* filter) {
    const List* settings = obj_list(group, L_SETTINGS);
    if (!settings || !settings->present || settings->count == 0) return;
    for (uint32_t i = 0; i < settings->count; ++i) {
      const Obj* sec = settings->el[i];
      if (!sec) {
        G.warnings.add("%s: Settings[%d] is null (legacy Clean throws NullReferenceException) — skipped", name, int(i));
        continue;
      }
      // The filter applies to the sections of the starting group only, since the recursive call
      // passes null.
      if (filter && !key_of(sec).is(filter)) continue;
      const List* items = obj_list(sec, L_ITEMS);
      // A section counts as empty when none of its items is visible, not just when the list has no
      // elements. Such sections are left out only if G.clean_empty is set.
      bool empty = true;
      if (items->present) {
        for (uint32_t j = 0; j < items->count && empty; ++j) {
          if (items->el[j] && verdict_visible(item_verdict(items->el[j], G.ctx))) empty = false;
        }
      }
      if (G.clean_empty && empty) continue;
      // Items get the same depth and parent as their section. They follow it in the list but are
      // not its children; the link is kept in Node::section.
      push_node(0, sec, sec, depth, parent, SV{});
      if (!items->present) continue;
      for (uint32_t j = 0; j < items->count; ++j) {
        const Obj* it = items->el[j];
        if (!it) {
          G.warnings.add("%s: Settings[%d].Items[%d] is null (legacy throws NullReferenceException) — skipped", name,
                         int(i), int(j));
          continue;
        }
        SV v = item_verdict(it, G.ctx);
        if (!verdict_visible(v)) continue;
        push_node(1, it, sec, depth, parent, v);
        const Obj* g = obj_child(it, C_GROUP);
        // A negative max_depth means no limit, and 0 keeps only the starting group.
        if (g && (G.max_depth < 0 || depth < G.max_depth)) {
          // The item was pushed just above, so the last index is the parent for its group. It is
          // computed before the recursion adds more nodes.
          emit_group(g, depth + 1, int(G.nodes.size()) - 1, nullptr);
        }
      }
    }
  }
};

// Clears the previous nodes, JSON and warnings first, so a failed render leaves no old output
// behind. Returns 0 on success.
int do_render(const char* name, const char* page, const char* section) {
  drop_nodes();
  G.result_json.reset();
  G.warnings.clear();
  int code = 0;
  Entry* e = nullptr;
  Obj* root = get_parsed(name, &code, &e);
  // Parse warnings are copied even when there is no root, so a failed load still explains itself.
  if (e) {
    for (const auto& w : e->warnings.list) G.warnings.add_text(w);
  }
  if (!root) return code;
  const Obj* group = root;
  // Walks the page path one segment at a time. For "a/b" it finds item a in any section of the
  // root group, enters its Group, and looks for b there. An empty page means the root group.
  if (page && *page) {
    const char* seg = page;
    for (;;) {
      const char* end = std::strchr(seg, '/');
      size_t len = end ? size_t(end - seg) : std::strlen(seg);
      std::string_view want(seg, len);
      const Obj* found = nullptr;
      const List* settings = obj_list(group, L_SETTINGS);
      for (uint32_t i = 0; settings->present && i < settings->count && !found; ++i) {
        const Obj* sec = settings->el[i];
        if (!sec) continue;
        const List* items = obj_list(sec, L_ITEMS);
        for (uint32_t j = 0; items->present && j < items->count; ++j) {
          const Obj* it = items->el[j];
          // Items without a Group can't be pages and are passed over even if the key matches. The
          // first match in section order wins.
          if (it && obj_child(it, C_GROUP) && key_of(it).is(want)) {
            found = it;
            break;
          }
        }
      }
      if (!found) return fail(1, "page '%s' not found in %s", page, name);
      group = obj_child(found, C_GROUP);
      // A hidden page is rendered all the same, with a warning for each hidden segment on the way.
      if (!verdict_visible(item_verdict(found, G.ctx))) {
        G.warnings.add("page '%.*s' is hidden on this platform/flags; rendered anyway", int(len), seg);
      }
      // A single trailing slash is ignored, so "a/" opens the same page as "a".
      if (!end || end[1] == 0) break;
      seg = end + 1;
    }
  }
  Emitter em{name};
  try {
    em.emit_group(group, 0, -1, section);
  } catch (const std::bad_alloc&) {
    // Nodes added before the allocation failed are removed, so callers never see half a page.
    drop_nodes();
    return fail(-1, "out of memory");
  }
  G.page_group = group;
  tv_invalidate();
  return 0;
}

// A field value: text with length (absent when p is null), or a number.
struct Field {
  bool valid = false;  // false: no such field
  SV text;
  std::string own;     // storage for translated or formatted texts
  bool owned = false;
  // For owned text the view points into this Field, so the Field must outlive it. Building the
  // view on demand keeps it correct after the Field is moved or copied.
  SV get() const { return owned ? SV{own.data(), own.size()} : text; }
};

void set_own(Field* f, std::string s) {
  f->valid = true;
  f->own = std::move(s);
  f->owned = true;
}

void set_num(Field* f, long long v) {
  // The longest long long takes 20 characters including the sign, so the conversion can't run out
  // of room.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  set_own(f, std::string(buf, r.ptr));
}

bool starts(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

}  // namespace

// Tries the translated key, then DisplayName, then the raw key. The result may point into
// *storage, which the caller has to keep alive. Keys with an embedded NUL are not sent for
// translation.
SV translatable_text(const Obj* o, std::string* storage) {
  if (!o) return SV{};
  SV key = key_of(o);
  if (key.present() && key.n && !std::memchr(key.p, 0, key.n)) {
    std::string t = translate_key(key.view());
    // Getting the key back unchanged is taken as having no translation.
    if (t != key.view()) {
      *storage = std::move(t);
      return SV{storage->data(), storage->size()};
    }
  }
  SV d = obj_get(o, "DisplayName");
  return d.present() ? d : key;
}

// Fields resolved against an object (an item, a section or a Values element).
static Field object_field(const Obj* o, std::string_view name) {
  Field f;
  f.valid = true;
  const Obj* ext = obj_child(o, C_EXT);
  auto caption = [&](const Obj* x) {
    std::string s;
    SV t = translatable_text(x, &s);
    // Equal pointers mean the text lives in the local string, which dies with the lambda, so
    // ownership passes to the Field. Other text lies in the parsed tree and is only referenced.
    if (t.present() && t.p == s.data()) {
      set_own(&f, std::move(s));
    } else {
      f.text = t;
    }
  };
  if (name == "key") f.text = key_of(o);
  else if (name == "type") f.text = obj_get(o, "Type");
  else if (name == "display") f.text = obj_get(o, "DisplayName");
  else if (name == "text") caption(o);
  else if (name == "default") f.text = obj_get(o, "DefaultValue");
  else if (name == "subtitle") caption(obj_child(o, C_SUBTITLE));
  else if (name == "placeholder") caption(obj_child(o, C_PLACEHOLDER));
  else if (name == "icon") f.text = obj_get(obj_child(ext, plat_slot(G.ctx.platform)), "Icon");
  else if (name == "fallback_icon_url") f.text = obj_get(ext, "FallbackIconUrl");
  else if (name == "feature_flag") f.text = obj_get(ext, "FeatureFlag");
  else if (name == "enabled") f.text = obj_get(obj_child(ext, C_IOS), "Enabled");
  else if (name == "url") f.text = obj_get(obj_child(o, C_AM), "Url");
  else if (name == "handler") {
    SV t = obj_get(o, "Type");
    // Any Type that begins with these 13 characters takes its handler from DefaultValue; the rest
    // use NativeHandlerCode from AdvanceMenu.
    if (t.present() && t.n >= 13 && std::memcmp(t.p, "NativeHandler", 13) == 0) {
      f.text = obj_get(o, "DefaultValue");
    } else {
      f.text = obj_get(obj_child(o, C_AM), "NativeHandlerCode");
    }
  } else if (name == "has_group") f.text = sv_of(obj_child(o, C_GROUP) ? "1" : "0");
  else if (name == "group_key") f.text = key_of(obj_child(o, C_GROUP));
  else if (name == "group_text") caption(obj_child(o, C_GROUP));
  else if (name == "group_type") f.text = obj_get(obj_child(o, C_GROUP), "Type");
  else if (name == "group_use_grid") f.text = obj_get(obj_child(o, C_GROUP), "UseGrid");
  else if (name == "values_count") {
    const List* l = obj_list(o, L_VALUES);
    set_num(&f, l && l->present ? l->count : 0);
  } else if (starts(name, "ext.")) {
    std::string_view rest = name.substr(4);
    size_t dot = rest.find('.');
    // "ext.Name" reads the Extension itself, and "ext.iOS.Icon" reads a platform block. Only the
    // first dot splits, so later dots belong to the property name. An unknown platform gives a
    // valid but null field, whereas a platform part of 32 or more characters is no field at all.
    if (dot == std::string_view::npos) {
      f.text = obj_get(ext, rest);
    } else {
      if (dot >= 32) return Field{};
      f.text = obj_get(ext_plat(ext, rest.substr(0, dot)), rest.substr(dot + 1));
    }
  } else if (starts(name, "rs.")) f.text = obj_get(obj_child(o, C_RS), name.substr(3));
  else if (starts(name, "am.")) f.text = obj_get(obj_child(o, C_AM), name.substr(3));
  else return Field{};
  return f;
}

static Field node_field(int index, const char* field) {
  // An invalid Field covers a bad index and a null name as well as an unknown name, so callers
  // can't tell these apart.
  if (!field || index < 0 || size_t(index) >= G.nodes.size()) return Field{};
  const Node& n = G.nodes[index];
  std::string_view name(field);
  Field f;
  f.valid = true;
  if (name == "kind") f.text = sv_of(n.kind ? "item" : "section");
  else if (name == "depth") set_num(&f, n.depth);
  else if (name == "parent") set_num(&f, n.parent);
  else if (name == "path") f.text = SV{n.path.data(), n.path.size()};
  else if (name == "verdict") f.text = n.verdict;
  else if (name == "section") f.text = key_of(n.section);
  else if (name == "section_text") {
    std::string s;
    SV t = translatable_text(n.section, &s);
    if (t.present() && t.p == s.data()) set_own(&f, std::move(s));
    else f.text = t;
  } else {
    // Names not handled above are resolved against the node's own object, which for a section node
    // is the section itself.
    return object_field(n.obj, name);
  }
  return f;
}

}  // namespace tptpl

using namespace tptpl;

extern "C" {

int tptpl_render(const char* name, const char* page) {
  ensure();
  return do_render(name, page, nullptr);
}

int tptpl_render_section(const char* name, const char* page, const char* section) {
  ensure();
  // A null section would mean no filter in do_render, so it is refused here instead of rendering
  // everything.
  if (!section) return fail(-1, "section is NULL");
  return do_render(name, page, section);
}

int tptpl_node_count(void) {
  ensure();
  return int(G.nodes.size());
}

const char* tptpl_node_field(int index, const char* field) {
  ensure();
  try {
    Field f = node_field(index, field);
    if (!f.valid) return nullptr;
    return ret_ss(f.get());
  } catch (const std::bad_alloc&) {
    return "";
  }
}

// Returns -1 for a bad index or unknown field, 1 for a null value and 0 for a present one,
// including an empty string.
int tptpl_node_field_is_null(int index, const char* field) {
  ensure();
  try {
    Field f = node_field(index, field);
    if (!f.valid) return -1;
    return f.get().absent() ? 1 : 0;
  } catch (const std::bad_alloc&) {
    return 1;
  }
}

int tptpl_node_value_count(int index) {
  ensure();
  // A bad index gives -1, while a section node gives 0 because only items have Values.
  if (index < 0 || size_t(index) >= G.nodes.size()) return -1;
  const Node& n = G.nodes[index];
  if (n.kind == 0) return 0;
  const List* l = obj_list(n.obj, L_VALUES);
  return l->present ? int(l->count) : 0;
}

const char* tptpl_node_value_field(int index, int value_index, const char* field) {
  ensure();
  if (!field || index < 0 || size_t(index) >= G.nodes.size()) return nullptr;
  const Node& n = G.nodes[index];
  if (n.kind == 0) return nullptr;
  const List* l = obj_list(n.obj, L_VALUES);
  if (!l->present || value_index < 0 || uint32_t(value_index) >= l->count) return nullptr;
  const Obj* el = l->el[value_index];
  try {
    // Check the name against a stand-in when the element is empty.
    static const Obj empty{};
    Field f = object_field(el ? el : &empty, field);
    if (!f.valid) return nullptr;
    // A null element answers each known field with an empty string, and null stays reserved for
    // unknown names.
    if (!el) return ret_ss(sv_of(""));
    return ret_ss(f.get());
  } catch (const std::bad_alloc&) {
    return "";
  }
}

// Serialises the current nodes as a flat array; nesting is expressed through depth and parent. The
// returned text belongs to G.result_json and is lost at the next call or the next render.
const char* tptpl_result_json(void) {
  ensure();
  G.result_json.reset();
  try {
    tpjson::Writer w(tpjson::Utf8::Pass);
    w.begin_array();
    static constexpr const char* kFields[] = {"key", "type", "display", "text", "subtitle", "placeholder",
                                              "default", "icon", "fallback_icon_url", "handler", "url",
                                              "feature_flag", "section", "path", "group_key", "group_type",
                                              "group_use_grid"};
    static constexpr const char* kValueFields[] = {"key", "type", "display", "text", "default", "enabled", "icon"};
    for (size_t i = 0; i < G.nodes.size(); ++i) {
      const Node& n = G.nodes[i];
      w.begin_object();
      w.member("kind", n.kind ? "item" : "section");
      w.member("depth", int64_t(n.depth));
      w.member("parent", int64_t(n.parent));
      for (const char* name : kFields) {
        Field f = node_field(int(i), name);
        // Null and empty fields are both left out, so a reader of the JSON can't distinguish them.
        if (SV t = f.get(); t.present() && t.n) w.key(name).string(t.view());
      }
      if (n.kind == 1) {
        if (obj_child(n.obj, C_GROUP)) w.member("has_group", true);
        const List* l = obj_list(n.obj, L_VALUES);
        if (l->present && l->count) {
          w.key("values").begin_array();
          for (uint32_t j = 0; j < l->count; ++j) {
            w.begin_object();
            // A null element is written as an empty object, which keeps the positions the same as
            // in tptpl_node_value_field.
            if (const Obj* el = l->el[j]) {
              for (const char* name : kValueFields) {
                Field f = object_field(el, name);
                if (SV t = f.get(); t.present() && t.n) w.key(name).string(t.view());
              }
            }
            w.end_object();
          }
          w.end_array();
        }
      }
      w.end_object();
    }
    w.end_array();
    if (!w.ok()) return nullptr;
    G.result_json = w.take();
    return G.result_json->c_str();
  } catch (const std::bad_alloc&) {
    G.result_json.reset();
    return nullptr;
  }
}

}  // extern "C"
