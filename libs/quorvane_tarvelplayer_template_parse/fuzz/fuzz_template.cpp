// Loads the input as a bundle (plain or zlib) or, with a leading '#', as one template,
// then renders every template, reads the nodes and walks the focus model.
#include <cstddef>
#include <cstdint>
#include <string>

#include "tptpl.h"

// Drives the parser the way a host would: each input begins with tptpl_init, sets a fixed platform
// and version, fills the entry store, then renders, queries and navigates at most eight templates
// before tptpl_cleanup. The library state is process-wide, so the init and cleanup pair keeps one
// input from influencing the next.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tptpl_init();
  tptpl_set_platform("iOS");
  tptpl_set_app_version("2.0");
  if (size > 0 && data[0] == '#') {
    // The input has no terminating NUL, so the text after '#' is copied; c_str() then ends the
    // template at its first NUL byte.
    std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    tptpl_add_template("f.json", text.c_str());
    tptpl_add_template("strings.json", R"({"en":{"k":"K"}})");
  } else {
    tptpl_load_bundle_bytes(data, size);
  }
  static const char* fields[] = {"kind", "path", "text", "icon", "handler", "section_text", "ext.iOS.Icon", "rs.x"};
  for (int t = 0; t < tptpl_template_count() && t < 8; ++t) {
    // Copied because the returned text sits in a shared buffer that later calls overwrite.
    std::string name = tptpl_template_name(t);
    if (tptpl_render(name.c_str(), nullptr) != 0) continue;
    for (int i = 0; i < tptpl_node_count(); ++i) {
      for (const char* f : fields) tptpl_node_field(i, f);
      for (int v = 0; v < tptpl_node_value_count(i); ++v) tptpl_node_value_field(i, v, "text");
    }
    tptpl_result_json();
    if (tptpl_focus_build(name.c_str(), nullptr) != 0) continue;
    tptpl_focus_json();
    tptpl_tv_layout_json();
    tptpl_focus_unreachable_count();
    static const char* actions[] = {"nav_down", "nav_right", "confirm", "page_down", "back", "confirm", "home"};
    for (const char* a : actions) tptpl_focus_apply(a);
    for (int k = 0; k < tptpl_focus_count() && k < 16; ++k) tptpl_focus_field(k, "child_page");
  }
  tptpl_use_bundle_feature_flags();
  tptpl_cleanup();
  return 0;
}
