// Any listing text: loading never crashes, and a loaded listing sorts under every key,
// gives ids and keys, and writes a result document that is valid JSON.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "tpjson.h"
#include "tpplfm.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  tpplfm_set_backend_id(size % 2 ? "local" : "smb-1");
  tpplfm_set_folder_path("/media/x");
  if (tpplfm_load_listing(text.c_str()) != 0) {
    if (tpplfm_count() != 0 || tpplfm_name(0) != nullptr) std::abort();
    return 0;
  }
  for (uint32_t key = 0; key < 4; ++key)
    if (tpplfm_sort(key, key & 1) != 0) std::abort();
  int32_t n = tpplfm_count();
  char buf[32];
  for (int32_t i = 0; i < n && i < 64; ++i) {
    if (!tpplfm_name(i)) std::abort();
    if (tpplfm_item_id(i, buf, sizeof buf) != 0 || tpplfm_item_legacy_id(i, buf, sizeof buf) != 0) std::abort();
  }
  char key[8192];
  if (tpplfm_resume_key(key, sizeof key) != 0 || tpplfm_legacy_resume_key(key, sizeof key) != 0) std::abort();
  int d = tpplfm_decide(1);
  if (d < 1 || d > 5) std::abort();
  const char* doc = tpplfm_result_json();
  tpjson::Document parsed;
  if (!doc || !parsed.parse(doc, tpjson::MODE_STRICT) || !parsed.root().is_obj()) std::abort();
  return 0;
}
