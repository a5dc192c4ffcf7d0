// The server's JSON answers through the in-memory server: a version answer, the shared
// folders, and a JSON listing page whose next cursor names a second page of the same
// bytes. The first input byte picks the cursor's page; the rest is the body. Every item
// handed out must read back as a strict object.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tpfsc.h"
#include "tpjson.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = (tpfsc_use_fake(), true);
  (void)ready;
  // Bodies are NUL-terminated texts: the input up to its first NUL.
  std::string body(reinterpret_cast<const char*>(data), strnlen(reinterpret_cast<const char*>(data), size));
  const std::string base = "http://srv:8080", page = base + "/F/?format=json&limit=1000";
  tpfsc_fake_reset();
  tpfsc_set_key(nullptr);
  tpfsc_fake_set((base + "/api/Version").c_str(), 200, nullptr, body.c_str());
  tpfsc_fake_set((base + "/api/Folders").c_str(), 200, nullptr, body.c_str());
  tpfsc_fake_set(page.c_str(), 200, "Content-Type: application/json", body.c_str());
  for (const char* cursor : {"0", "1", "c", ""})
    tpfsc_fake_set((page + "&cursor=" + cursor).c_str(), 200, nullptr, body.c_str());
  tpfsc_validate(base.c_str(), 0);
  auto items = [] {
    for (int i = 0, n = tpfsc_count(); i < n && i < 64; ++i) {
      const char* j = tpfsc_item_json(i);
      if (!j) abort();
      // Each item is one strict object whose path ends in its own name.
      tpjson::Document d;
      if (!d.parse(j, tpjson::MODE_STRICT) || !d.root().is_obj()) abort();
      const std::string_view name = d.root().get("name").get_str(), path = d.root().get("path").get_str();
      if (name.empty() || path.size() <= name.size() || path.substr(path.size() - name.size()) != name ||
          path[path.size() - name.size() - 1] != '/')
        abort();
    }
    if (!tpfsc_result_json()) abort();
  };
  if (tpfsc_folders(base.c_str()) >= 0) items();
  if (tpfsc_list(base.c_str(), "F", "/") >= 0) items();
  return 0;
}
