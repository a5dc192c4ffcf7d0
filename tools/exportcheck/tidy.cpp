// Inline functions, templates, instrumented globals and the JSON module would all be
// exported by default; here only the tpdemo_ names may be.
#include <string>

#include "tpjson.h"

extern "C" {
__attribute__((visibility("default"))) int tpdemo_calls = 0;

__attribute__((visibility("default"))) int tpdemo_ok(const char* text) {
  ++tpdemo_calls;
  tpjson::Document d;
  if (!d.parse(text, tpjson::MODE_STRICT)) return -1;
  return int(tpjson::to_string(d.root()).size());
}
}

std::string demo_label = "tpdemo";  // a C++ global with a constructor
