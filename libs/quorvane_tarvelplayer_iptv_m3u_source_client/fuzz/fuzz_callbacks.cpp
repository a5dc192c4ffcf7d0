// Response headers and body pieces as a server sends them, then the
// redirect resolution and the URL scrubbing over the same bytes.
#include <cstdint>
#include <cstring>
#include <string>

#include "internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tpiptv_response r;
  std::memset(&r, 0, sizeof r);
  // Lines: "H name\tvalue" is a header, "B text" a body piece.
  std::string in(reinterpret_cast<const char*>(data), size);
  size_t pos = 0;
  std::string last_value;
  while (pos < in.size()) {
    size_t eol = in.find('\n', pos);
    if (eol == std::string::npos) eol = in.size();
    std::string line = in.substr(pos, eol - pos);
    pos = eol + 1;
    if (line.size() < 2) continue;
    std::string rest = line.substr(2);
    if (line[0] == 'H') {
      size_t tab = rest.find('\t');
      std::string name = rest.substr(0, tab), value = tab == std::string::npos ? "" : rest.substr(tab + 1);
      if (on_header(&r, name.c_str(), value.c_str())) break;
      last_value = value;
    } else if (line[0] == 'B') {
      if (on_body(&r, rest.data(), rest.size())) break;
    }
  }
  std::string base = "http://h/dir/a.m3u?x=1";
  std::string out;
  if (tpiptv_resolve_url(base, last_value, &out, TPIPTV_URL_MAX)) (void)tpiptv_url_is_http(out.c_str());
  char red[512];
  tpiptv_redact_url(last_value.c_str(), red, sizeof red);
  (void)tpiptv_scrub(in.c_str(), last_value.c_str(), red);
  response_free(&r);
  return 0;
}
