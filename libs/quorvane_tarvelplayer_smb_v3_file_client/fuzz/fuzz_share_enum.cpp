// The NetShareEnumAll answer of the srvsvc pipe.
#include "src/tp3c_sess.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> names;
  tp3c_parse_share_enum(data, size, &names);
  return 0;
}
