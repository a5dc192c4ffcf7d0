// Any inputs document, then every reader of the result.
#include <cstddef>
#include <cstdint>
#include <string>

#include "tphrm.h"

// Hands the fuzzer's bytes to the loader as one terminated string, runs the row, item and detail
// readers on whatever state results, then two setters. The closing shutdown empties the global
// model for the next input.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  tphrm_load_inputs(text.c_str());
  tphrm_result_json();
  for (int r = 0; r < tphrm_row_count(); ++r) {
    tphrm_row_json(r);
    tphrm_row_cell_json(r, 0);
  }
  if (tphrm_item_count() > 0) {
    tphrm_select_item(tphrm_item_id(0));
    tphrm_detail_json();
    tphrm_detail_best_source_url();
    tphrm_detail_autoplay_json();
    tphrm_item_json(0);
  }
  tphrm_set_server_home(text.c_str());
  tphrm_set_watch(text.c_str());
  tphrm_shutdown();
  return 0;
}
