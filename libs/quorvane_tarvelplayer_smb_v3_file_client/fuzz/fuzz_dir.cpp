// A QUERY_DIRECTORY page of FileIdBothDirectoryInformation entries.
#include "src/tp3c_sess.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tp3c_sess s;
  tp3c_listing l{};
  tp3c_parse_query_directory(&s, data, size, &l);
  return 0;
}
