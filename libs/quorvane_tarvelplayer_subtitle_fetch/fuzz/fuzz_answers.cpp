// Provider answers are outside input: the XML-RPC reader, base64, gzip and the
// lyrics text rules must take any bytes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "tpsf.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  tpsf::XValue v;
  bool fault = false;
  tpsf::xmlrpc_parse(in, v, fault);
  std::string out;
  tpsf::base64_decode(in, out);
  tpsf::gunzip(in, out);
  tpsf::clean_title(in);
  tpsf::clean_artist(in);
  tpsf::is_lrc(in);
  return 0;
}
