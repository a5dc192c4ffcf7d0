// TV focus model over one rendered page: grid of entries, moves, reachability, JSON texts.
#include <cstdio>
#include <cstring>

#include "focus.h"

namespace tptpl {

// Turns the rendered top-level nodes of one page into a grid that a remote control can walk.
// tptpl_focus_build renders the page, groups its nodes into sections and gives each focusable node
// a row and a column; move() answers directions from those positions, and compute_unreachable
// searches over move() from the default entry. The model lives in the one state T and refers to
// G.nodes by index, so it needs a new build after another render. Changing the form, columns or
// rows drops it.
FocusState T;

void tv_ensure() {
  if (T.initialised) return;
  T = FocusState();
  T.initialised = 1;
}

// Drops what was derived from a render but keeps the settings and the template and page names.
// JSON texts handed out earlier are freed here too.
void tv_invalidate() {
  T.entries.clear();
  T.sections.clear();
  T.unreachable.reset();
  T.focus_json.reset();
  T.layout_json.reset();
  T.action_json.reset();
  T.built = 0;
  T.current = -1;
  T.def = -1;
}

void tv_cleanup() { T = FocusState(); }

// Uses its own buffer, so focus texts and the texts in G.ret do not overwrite each other, while
// two texts from here do. Unlike ret_s it returns null when out of memory.
const char* tret(std::string_view s) {
  try {
    if (T.ret.capacity() < s.size() + 1) T.ret.reserve(s.size() + 128);
    T.ret.assign(s);
    return T.ret.c_str();
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

const char* tret_i(int v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%d", v);
  return tret(buf);
}

bool ieq(const char* a, const char* b) { return a && b && ascii_ieq(a, b); }

// Reads a leading decimal or 0x number and ignores what follows: "5 columns" gives 5 and "0x10"
// gives 16. No digits or a value above 2147483647 gives -1, which looks the same as a real -1.
int parse_int(const char* s) {
  if (!s) return -1;
  while (*s == ' ' || *s == '\t') ++s;
  bool neg = false;
  if (*s == '-') {
    neg = true;
    ++s;
  }
  int base = 10;
  if (s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s += 2;
  }
  auto digit = [base](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (base == 16 && c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (base == 16 && c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (digit(*s) < 0) return -1;
  long long v = 0;
  for (int d; (d = digit(*s)) >= 0; ++s) {
    v = v * base + d;
    if (v > 2147483647) return -1;
  }
  return neg ? -int(v) : int(v);
}

// Does not return zero, which the page calculations rely on when they divide by it.
int rows_setting() { return T.rows > 0 ? T.rows : 10; }

static const char* form_name(int f) { return f == 0 ? "handheld" : f == 2 ? "tv" : "desktop"; }

static const Obj* entry_item(int index) {
  if (index < 0 || size_t(index) >= T.entries.size()) return nullptr;
  int node = T.entries[index].node;
  // Checked against the current node list, because nodes can be dropped after the build while the
  // entries still hold their indexes.
  if (node < 0 || size_t(node) >= G.nodes.size()) return nullptr;
  return G.nodes[node].obj;
}

static const Obj* cur_plat(const Obj* item) { return obj_child(obj_child(item, C_EXT), plat_slot(G.ctx.platform)); }

// Only an item with a group and a non-empty Key opens a child page; others give an empty text. On
// page "a" an entry with path "b" opens "a/b", and on the root page just "b".
std::string child_page_of(int index) {
  const Obj* item = entry_item(index);
  if (!item || !obj_child(item, C_GROUP)) return std::string();
  SV key = obj_get(item, "Key");
  if (key.absent() || key.n == 0) return std::string();
  const std::string& path = T.entries[index].path;
  if (T.page && !T.page->empty()) return *T.page + "/" + path;
  return path;
}

// An explicit column count wins. Otherwise a page without UseGrid is a single column, and a grid
// takes the iOS SuggestColumnCount if it lies in 1 to 32, whatever the current platform, or else
// 5.
static int page_columns() {
  if (T.columns > 0) return T.columns;
  const Obj* g = G.page_group;
  if (!is_trueish(obj_get(g, "UseGrid"))) return 1;
  SV s = obj_get(obj_child(obj_child(g, C_EXT), C_IOS), "SuggestColumnCount");
  if (s.present()) {
    std::string t(s.view());
    int n = parse_int(t.c_str());
    if (n >= 1 && n <= 32) return n;
  }
  return 5;
}

static int build(const char* name, const char* page) {
  // Comes first because the columns and entries below are read from what the render left in G. If
  // it fails, its code is returned before this function changes T.
  int rc = tptpl_render(name, page);
  if (rc != 0) return rc;
  try {
    T.tmpl = std::string(name);
  } catch (const std::bad_alloc&) {
    return -1;
  }
  try {
    T.page = std::string(page ? page : "");
  } catch (const std::bad_alloc&) {
    T.page.reset();
    return -1;
  }
  int cols = page_columns();
  tv_invalidate();
  if (G.nodes.empty()) {
    T.built = 1;
    return 0;
  }
  try {
    int row = 0, col = 0;
    for (size_t i = 0; i < G.nodes.size(); ++i) {
      const Node& n = G.nodes[i];
      if (n.depth != 0) continue;
      // A node of kind 0 opens a new section and restarts the grid; it does not become an entry
      // and cannot take the focus.
      if (n.kind == 0) {
        SV k = obj_get(n.obj, "Key");
        if (T.sections.capacity() == T.sections.size()) T.sections.reserve(T.sections.empty() ? 16 : T.sections.size() * 2);
        // first stays -1 and the count 0 until an entry arrives. Widths below 2 are stored as 1,
        // so later divisions by cols cannot hit zero.
        T.sections.push_back(FocusSection{std::string(k.view()), cols < 2 ? 1 : cols, -1, 0});
        row = col = 0;
        continue;
      }
      SV focusable = obj_get(cur_plat(n.obj), "Focusable");
      // Only a non-empty value other than true shuts an item out; an absent or empty Focusable
      // leaves it in.
      if (focusable.present() && focusable.n && !is_trueish(focusable)) continue;
      SV type = obj_get(n.obj, "Type");
      // Tests the end of the type name; the length check has to come first or memcmp would read
      // before the text.
      if (type.present() && type.n >= 10 && std::memcmp(type.p + type.n - 10, "PreProcess", 10) == 0) continue;
      // Entries ahead of the first section header get a section without a name, since each entry
      // needs a valid section index.
      if (T.sections.empty()) T.sections.push_back(FocusSection{std::string(), cols < 2 ? 1 : cols, -1, 0});
      int s = int(T.sections.size()) - 1;
      if (T.entries.capacity() == T.entries.size()) T.entries.reserve(T.entries.empty() ? 128 : T.entries.size() * 2);
      T.entries.push_back(FocusEntry{int(i), s, row, col, n.path});
      FocusSection& sec = T.sections[s];
      if (sec.first < 0) sec.first = int(T.entries.size()) - 1;
      ++sec.count;
      // Fills row by row: with 3 columns, five entries land at row and column 0,0 then 0,1 then
      // 0,2 then 1,0 and 1,1.
      if (++col >= sec.cols) {
        col = 0;
        ++row;
      }
    }
  } catch (const std::bad_alloc&) {
    tv_invalidate();
    return -1;
  }
  T.built = 1;
  // Entry 0 is the fallback; the first entry marked DefaultFocus replaces it, and -1 stands for a
  // page without entries.
  T.def = T.entries.empty() ? -1 : 0;
  for (size_t k = 0; k < T.entries.size(); ++k) {
    const Obj* item = G.nodes[T.entries[k].node].obj;
    if (is_trueish(obj_get(cur_plat(item), "DefaultFocus"))) {
      T.def = int(k);
      break;
    }
  }
  T.current = T.def;
  return 0;
}

// Computes the entry that a direction leads to, or -1 when there is none or no model is built. It
// changes nothing; the caller moves the focus with tptpl_focus_set.
static int move(int i, const char* dir) {
  if (!T.built || i < 0 || size_t(i) >= T.entries.size() || !dir) return -1;
  const FocusEntry& e = T.entries[i];
  const FocusSection& s = T.sections[e.section];
  const int f = s.first, n = s.count, c = s.cols;
  // Rounds up: 7 entries in 3 columns take 3 rows.
  auto rows_of = [](const FocusSection& x) { return (x.count + x.cols - 1) / x.cols; };
  if (ieq(dir, "up") || ieq(dir, "down")) {
    int d = ieq(dir, "up") ? -1 : 1;
    int r = e.row + d;
    if (r >= 0 && r < rows_of(s)) {
      int t = f + r * c + e.col;
      // A short last row sends the focus to the last entry of the section. With 5 entries in 3
      // columns, down from index 2 computes 5 and lands on 4.
      return t > f + n - 1 ? f + n - 1 : t;
    }
    // Leaving the section skips empty ones. Going down enters the first row of the next section
    // and going up the last row of the previous one; the column is clamped to the new width and
    // the result to its last entry.
    for (int k = e.section + d; k >= 0 && size_t(k) < T.sections.size(); k += d) {
      const FocusSection& o = T.sections[k];
      if (o.count <= 0) continue;
      int row = d > 0 ? 0 : rows_of(o) - 1;
      int col = e.col < o.cols - 1 ? e.col : o.cols - 1;
      int t = o.first + row * o.cols + col;
      return t > o.first + o.count - 1 ? o.first + o.count - 1 : t;
    }
    return -1;
  }
  // Left and right stay within the row and do nothing in a single-column section.
  if (ieq(dir, "left")) return c < 2 || e.col == 0 ? -1 : i - 1;
  if (ieq(dir, "right")) return c < 2 || e.col + 1 >= c || i + 1 >= f + n ? -1 : i + 1;
  if (ieq(dir, "pageup") || ieq(dir, "pagedown")) {
    // Wider than int because rows and columns are set by the caller and their product may not fit.
    // With 10 rows and 3 columns a page is 30 entries, and the clamps below keep the target inside
    // the section.
    long long step = (long long)rows_setting() * c;
    long long t = ieq(dir, "pageup") ? i - step : i + step;
    if (t < f) t = f;
    if (t > f + n - 1) t = f + n - 1;
    return int(t);
  }
  // Unlike paging, first and last span all sections.
  if (ieq(dir, "first")) return 0;
  if (ieq(dir, "last")) return int(T.entries.size()) - 1;
  return -1;
}

// Searches breadth-first from the default entry over the four arrow moves; paging, first and last
// do not count as a way in. Entries not seen are listed by ascending index. Returns false only
// when out of memory.
static bool compute_unreachable() {
  T.unreachable.reset();
  try {
    std::vector<int> list;
    if (T.built && !T.entries.empty()) {
      std::vector<char> seen(T.entries.size(), 0);
      std::vector<int> queue;
      int start = T.def;
      if (start >= 0 && size_t(start) < T.entries.size()) {
        queue.push_back(start);
        seen[start] = 1;
      }
      static const char* dirs[] = {"up", "down", "left", "right"};
      // The queue grows while it is walked. Entries are marked when they are pushed, so each is
      // queued at most once and the loop ends.
      for (size_t q = 0; q < queue.size(); ++q) {
        for (const char* d : dirs) {
          int t = move(queue[q], d);
          if (t >= 0 && size_t(t) < T.entries.size() && !seen[t]) {
            seen[t] = 1;
            queue.push_back(t);
          }
        }
      }
      for (size_t k = 0; k < seen.size(); ++k) {
        if (!seen[k]) list.push_back(int(k));
      }
    }
    T.unreachable = std::move(list);
    return true;
  } catch (const std::bad_alloc&) {
    T.unreachable.reset();
    return false;
  }
}

// JSON strings of the focus texts: control bytes escaped, everything else passed through.
void jb_str(std::string& out, std::string_view s) {
  out.push_back('"');
  // Unsigned, so that bytes from 0x80 up are not taken for negative values below 0x20 and escaped.
  for (unsigned char c : s) {
    switch (c) {
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out.push_back(char(c));
        }
    }
  }
  out.push_back('"');
}

void jb_int(std::string& out, int v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%d", v);
  out += buf;
}

}  // namespace tptpl

using namespace tptpl;

extern "C" {

int tptpl_set_form_factor(const char* name) {
  tv_ensure();
  if (!name) return -1;
  for (int f = 0; f < 3; ++f) {
    if (ascii_ieq(name, form_name(f))) {
      T.form = f;
      // Drops the built model even when the same form is set again, so a build has to follow.
      tv_invalidate();
      return 0;
    }
  }
  return 1;
}

const char* tptpl_form_factor(void) {
  tv_ensure();
  return tret(form_name(T.form));
}

int tptpl_set_tv_columns(int n) {
  tv_ensure();
  // Zero or less hands the choice back to page_columns().
  T.columns = n > 0 ? n : 0;
  tv_invalidate();
  return 0;
}

int tptpl_set_tv_rows(int n) {
  tv_ensure();
  T.rows = n > 0 ? n : 10;
  tv_invalidate();
  return 0;
}

int tptpl_set_tv_safe_inset(int n) {
  tv_ensure();
  // Clamped to 0 to 25. No entry position depends on it, so the built model stays.
  T.safe_inset = n < 0 ? 0 : n > 25 ? 25 : n;
  return 0;
}

// After a build this is the real width of the first section; before it, the setting, with the
// automatic 0 shown as 1.
int tptpl_tv_columns(void) {
  tv_ensure();
  if (T.built && !T.sections.empty()) return T.sections[0].cols;
  return T.columns < 2 ? 1 : T.columns;
}

int tptpl_tv_rows(void) {
  tv_ensure();
  return rows_setting();
}

int tptpl_focus_build(const char* name, const char* page) {
  tv_ensure();
  if (!name) return -1;
  return build(name, page);
}

int tptpl_focus_count(void) {
  tv_ensure();
  return T.built ? int(T.entries.size()) : 0;
}

int tptpl_focus_default(void) {
  tv_ensure();
  return T.built ? T.def : -1;
}

int tptpl_focus_index(void) {
  tv_ensure();
  return T.built ? T.current : -1;
}

int tptpl_focus_set(int index) {
  tv_ensure();
  if (!T.built || index < 0 || size_t(index) >= T.entries.size()) return 1;
  T.current = index;
  return 0;
}

// Returns null for an unknown field, a bad index or a missing model. Depending on the field the
// text lies in T.ret or G.ret, so copy it before the next call.
const char* tptpl_focus_field(int index, const char* field) {
  tv_ensure();
  if (!T.built || !field || index < 0 || size_t(index) >= T.entries.size()) return nullptr;
  const FocusEntry& e = T.entries[index];
  if (e.node < 0 || size_t(e.node) >= G.nodes.size()) return nullptr;
  const Obj* item = G.nodes[e.node].obj;
  const FocusSection& s = T.sections[e.section];
  std::string_view f(field);
  auto shared = [](SV v) { return ret_ss(v); };
  auto caption = [](const Obj* o) {
    std::string st;
    SV t = translatable_text(o, &st);
    // Copies the text while st, which may hold it, is still alive.
    return ret_ss(t);
  };
  const Obj* am = obj_child(item, C_AM);
  const Obj* ios = obj_child(obj_child(item, C_EXT), C_IOS);
  try {
    // "index" is the position in the rendered nodes, while "focus_index" counts entries only.
    if (f == "index") return tret_i(e.node);
    if (f == "focus_index") return tret_i(index);
    if (f == "key") return shared(obj_get(item, "Key"));
    if (f == "type") return shared(obj_get(item, "Type"));
    if (f == "display") return shared(obj_get(item, "DisplayName"));
    if (f == "text") return caption(item);
    if (f == "subtitle") return caption(obj_child(item, C_SUBTITLE));
    if (f == "placeholder") return caption(obj_child(item, C_PLACEHOLDER));
    if (f == "path") return tret(e.path);
    if (f == "section") return tret(s.key);
    if (f == "section_index") return tret_i(e.section);
    if (f == "sections") return tret_i(int(T.sections.size()));
    if (f == "row") return tret_i(e.row);
    if (f == "col") return tret_i(e.col);
    if (f == "cols") return tret_i(s.cols);
    if (f == "rows") return tret_i(rows_setting());
    // With 10 rows, row 12 is on page 1, counted from 0 within the section.
    if (f == "page") return tret_i(e.row / rows_setting());
    if (f == "grid") return tret_i(s.cols > 1 ? 1 : 0);
    if (f == "has_group") return tret_i(obj_child(item, C_GROUP) ? 1 : 0);
    if (f == "child_page") return tret(child_page_of(index));
    if (f == "handler") {
      SV t = obj_get(item, "Type");
      // Types that begin with NativeHandler carry their handler in DefaultValue; the others have
      // it in the C_AM child.
      if (t.present() && t.n >= 13 && std::memcmp(t.p, "NativeHandler", 13) == 0) return shared(obj_get(item, "DefaultValue"));
      return shared(obj_get(am, "NativeHandlerCode"));
    }
    if (f == "fake_button") return shared(obj_get(ios, "FakeButton"));
    if (f == "enabled") return shared(obj_get(ios, "Enabled"));
    if (f == "url") return shared(obj_get(am, "Url"));
    if (f == "icon") return shared(obj_get(cur_plat(item), "Icon"));
    if (f == "focused") return tret(index == T.current ? "1" : "0");
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  return nullptr;
}

const char* tptpl_focus_child_page(int index) {
  tv_ensure();
  if (!T.built || index < 0 || size_t(index) >= T.entries.size()) return nullptr;
  try {
    return tret(child_page_of(index));
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

int tptpl_focus_find(const char* path) {
  tv_ensure();
  if (!path || !T.built) return -1;
  for (size_t k = 0; k < T.entries.size(); ++k) {
    if (T.entries[k].path == path) return int(k);
  }
  return -1;
}

// Cuts the path at its last slash, so "a/b/c" looks for an entry "a/b". Gives -1 when the path has
// no slash, the prefix is longer than 511 bytes or no entry of this build has that path.
int tptpl_focus_parent(int index) {
  tv_ensure();
  if (!T.built || index < 0 || size_t(index) >= T.entries.size()) return -1;
  const std::string& p = T.entries[index].path;
  size_t slash = p.rfind('/');
  if (slash == std::string::npos || slash > 511) return -1;
  std::string_view prefix(p.data(), slash);
  for (size_t k = 0; k < T.entries.size(); ++k) {
    if (T.entries[k].path == prefix) return int(k);
  }
  return -1;
}

int tptpl_focus_move(int index, const char* direction) {
  tv_ensure();
  return move(index, direction);
}

int tptpl_focus_unreachable_count(void) {
  tv_ensure();
  if (!T.built) {
    T.unreachable.reset();
    return 0;
  }
  // Searches again on each call, whereas tptpl_focus_unreachable reuses the stored list.
  if (!compute_unreachable()) return -1;
  return int(T.unreachable->size());
}

const char* tptpl_focus_unreachable(int k) {
  tv_ensure();
  if (!T.built) return nullptr;
  if (!T.unreachable && !compute_unreachable()) return nullptr;
  if (k < 0 || size_t(k) >= T.unreachable->size()) return nullptr;
  return tret(T.entries[(*T.unreachable)[k]].path);
}

// The text stays valid until the next call or until the model is dropped. Without a build it
// returns null.
const char* tptpl_focus_json(void) {
  tv_ensure();
  T.focus_json.reset();
  if (!T.built) return nullptr;
  try {
    std::string o;
    o.reserve(256);
    o += "{\"form\":";
    const char* form = tptpl_form_factor();
    jb_str(o, form ? form : "");
    o += ",\"columns\":";
    jb_int(o, tptpl_tv_columns());
    o += ",\"rows\":";
    jb_int(o, tptpl_tv_rows());
    o += ",\"default\":";
    jb_int(o, T.def);
    o += ",\"current\":";
    jb_int(o, T.current);
    o += ",\"sections\":[";
    for (size_t i = 0; i < T.sections.size(); ++i) {
      const FocusSection& s = T.sections[i];
      if (i) o += ',';
      o += "{\"key\":";
      jb_str(o, s.key);
      o += ",\"cols\":";
      jb_int(o, s.cols);
      o += ",\"items\":";
      jb_int(o, s.count);
      o += ",\"first\":";
      jb_int(o, s.first);
      o += '}';
    }
    o += "],\"nodes\":[";
    for (size_t i = 0; i < T.entries.size(); ++i) {
      const FocusEntry& e = T.entries[i];
      if (i) o += ',';
      o += "{\"path\":";
      jb_str(o, e.path);
      o += ",\"row\":";
      jb_int(o, e.row);
      o += ",\"col\":";
      jb_int(o, e.col);
      o += ",\"section\":";
      jb_int(o, e.section);
      o += '}';
    }
    o += "]}";
    T.focus_json = std::move(o);
    return T.focus_json->c_str();
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

// Works without a build too, giving the settings and an empty section list.
const char* tptpl_tv_layout_json(void) {
  tv_ensure();
  T.layout_json.reset();
  try {
    std::string o;
    o.reserve(256);
    o += "{\"form\":";
    const char* form = tptpl_form_factor();
    jb_str(o, form ? form : "");
    o += ",\"columns\":";
    jb_int(o, tptpl_tv_columns());
    o += ",\"rows\":";
    jb_int(o, tptpl_tv_rows());
    o += ",\"safe_inset\":";
    jb_int(o, T.safe_inset);
    o += ",\"sections\":[";
    if (T.built) {
      int rows = rows_setting();
      for (size_t i = 0; i < T.sections.size(); ++i) {
        const FocusSection& s = T.sections[i];
        if (i) o += ',';
        long long per = (long long)rows * s.cols;
        // Rounds up: 31 entries at 10 rows and 3 columns fill 2 pages, and an empty section has
        // none.
        int pages = s.count > 0 ? int((s.count + per - 1) / per) : 0;
        o += "{\"key\":";
        jb_str(o, s.key);
        o += ",\"cols\":";
        jb_int(o, s.cols);
        o += ",\"rows\":";
        jb_int(o, rows);
        o += ",\"items\":";
        jb_int(o, s.count);
        o += ",\"pages\":";
        jb_int(o, pages);
        o += ",\"first\":";
        jb_int(o, s.first);
        o += '}';
      }
    }
    o += "]}";
    T.layout_json = std::move(o);
    return T.layout_json->c_str();
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

}  // extern "C"
