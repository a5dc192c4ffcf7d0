// A folder/file accessor backend over the TPMS client. Nothing in the player registers
// it; it is kept for hosts that browse TPMS through the accessor.
#include <charconv>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "internal.h"
#include "tpffa.h"
#include "tpjson.h"

namespace tpms3c {
namespace {

// Turns TPMS listings into the accessor's pages. Opening only checks and stores the server
// address; the first list call connects if the library is not connected yet. Each list call
// fetches the whole folder again and cuts out the page that starts at the cursor, a decimal item
// index. The item texts live in the context, so a page's pointers last until the next successful
// list or the close. Registration creates the context and hands it to every callback.
struct Ctx {
  char host[256] = {};
  int port = TPMS3C_DEFAULT_PORT;
  std::vector<std::string> names, paths;  // texts of the last page, valid until the next list
};

int b_open(void* vctx, const char* config) {
  auto* c = static_cast<Ctx*>(vctx);
  tpjson::Document doc;
  if (!config || !doc.parse(config, std::strlen(config)) || !doc.root().is_obj()) return TPFFA_BAD_CONFIG;
  tpjson::Value root = doc.root();
  tpjson::Value h = root.get("host");
  if (!h.is_str() || h.get_str().empty()) h = root.get("Host");
  // 255 characters plus the terminator exactly fill the host array.
  if (!h.is_str() || h.get_str().empty() || h.get_str().size() > 255) return TPFFA_BAD_CONFIG;
  int port = port_setting(root.get("port"));
  if (port < 0) return TPFFA_BAD_CONFIG;
  // The context is written only after every check has passed, so a refused config leaves the
  // earlier address in place.
  std::memcpy(c->host, h.get_str().data(), h.get_str().size());
  c->host[h.get_str().size()] = 0;
  c->port = port;
  return TPFFA_OK;
}

int b_list(void* vctx, const char* path, tpffa_page* page) {
  auto* c = static_cast<Ctx*>(vctx);
  // A page of zero items could not advance the cursor, and the caller would loop on the same
  // position.
  if (!page || !page->items || page->cap == 0) return TPFFA_INVALID_ARG;
  if (!tpms3c_is_connected() && tpms3c_connect(c->host, c->port, 0) < 0) return TPFFA_TRANSPORT;
  bool root = !path || !*path || std::strcmp(path, "/") == 0;
  int32_t n = root ? tpms3c_folders() : tpms3c_open_folder(path);
  // Code -4 is the one failure reported as a missing folder; the rest count as transport errors.
  if (n < 0) return tpms3c_last_code() == -4 ? TPFFA_NOT_FOUND : TPFFA_TRANSPORT;
  std::vector<std::string> items = items_snapshot();
  long long start = 0;
  if (page->cursor && *page->cursor) {
    auto r = std::from_chars(page->cursor, page->cursor + std::strlen(page->cursor), start);
    // A cursor that is not a number, is out of range or is negative restarts at the first item.
    if (r.ec != std::errc() || start < 0) start = 0;
  }
  c->names.clear();
  c->paths.clear();
  // A cursor past the end, as when the folder has shrunk, gives an empty last page.
  size_t first = std::min<size_t>(size_t(start), items.size());
  size_t count = std::min(page->cap, items.size() - first);
  // The reserve is required: the items point into these strings, and a short string keeps its
  // characters inside the object, so a reallocation would leave earlier pointers dangling.
  c->names.reserve(count);
  c->paths.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    tpjson::Document doc;
    std::string name, fpath;
    bool folder = false;
    if (doc.parse(items[first + i]) && doc.root().is_obj()) {
      tpjson::Value v = doc.root();
      if (v.get("Name").is_str()) name = std::string(v.get("Name").get_str());
      if (v.get("FullName").is_str()) fpath = std::string(v.get("FullName").get_str());
      // The presence of the key marks a folder, whatever its value.
      folder = v.get("HasSubFolder").exists();
    }
    // An entry that cannot be parsed still fills its slot, so indexes and cursors stay aligned
    // with the listing.
    if (name.empty()) name = "item";
    if (fpath.empty()) fpath = name;
    c->names.push_back(std::move(name));
    c->paths.push_back(std::move(fpath));
    tpffa_item& it = page->items[i];
    it.struct_size = TPFFA_ITEM_V1_SIZE;
    it.fields = 0;
    it.name = c->names.back().data();
    it.path = c->paths.back().data();
    it.is_folder = folder ? 1 : 0;
    it.size = -1;
    it.mtime_ms = -1;
  }
  // The cursor text must outlive this call; the next list on the same thread overwrites it.
  static thread_local std::string next;
  page->count = count;
  // With 3 items and a cap of 2, the first page holds 2 and hands out cursor "2"; the second
  // starts at 2, holds 1 and ends with a null cursor.
  page->more = first + count < items.size();
  next = std::to_string(first + count);
  page->next_cursor = page->more ? next.c_str() : nullptr;
  return TPFFA_OK;
}

int b_locator(void*, const char* path, char* out, size_t cap) {
  if (!path || !*path) return TPFFA_NOT_FOUND;
  std::string loc = std::string("tpms://") + path;
  if (!out || loc.size() + 1 > cap) return TPFFA_INVALID_ARG;
  std::memcpy(out, loc.c_str(), loc.size() + 1);
  return TPFFA_OK;
}

// The accessor may open the backend again after closing it, so the context lives as
// long as the registration and close only forgets the server and the last page.
void b_close(void* vctx) {
  auto* c = static_cast<Ctx*>(vctx);
  c->host[0] = 0;
  c->port = TPMS3C_DEFAULT_PORT;
  c->names.clear();
  c->paths.clear();
}

}  // namespace

// Registers the backend with this library's own accessor copy; 0, -5 or -6.
int32_t register_tpffa_backend() {
  Ctx* c = new (std::nothrow) Ctx;
  if (!c) {
    State& s = state();
    std::lock_guard<std::mutex> lk(s.mu);
    return fail_locked(s, -5, "out of memory");
  }
  tpffa_backend b{};
  b.struct_size = TPFFA_BACKEND_V1_SIZE;
  b.id = "tpms";
  b.caps = 0x11;
  b.ctx = c;
  b.open = b_open;
  b.list = b_list;
  b.stat = nullptr;
  b.locator = b_locator;
  b.close = b_close;
  if (tpffa_register(&b) != 0) {
    // A failed registration leaves nobody else to own the context.
    delete c;
    State& s = state();
    std::lock_guard<std::mutex> lk(s.mu);
    return fail_locked(s, -6, "tpffa_register failed");
  }
  return 0;
}

}  // namespace tpms3c
