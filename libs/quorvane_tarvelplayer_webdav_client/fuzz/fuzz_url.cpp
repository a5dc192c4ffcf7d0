// The URL parser, path normaliser, percent codes and date parsers on arbitrary
// text, with the invariants callers rely on.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tpwd_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string s(reinterpret_cast<const char*>(data), size);
  const char* t = s.c_str();  // up to the first NUL, as a C caller passes it
  tpwd_url u;
  if (tpwd_url_parse(t, &u) == 0) {
    size_t hl = strlen(u.host);
    if (hl == 0 || hl > 255 || u.port < 1 || u.port > 65535) abort();
    if (strchr(u.host, '@') || strchr(u.path, '?') || strchr(u.path, '#')) abort();
    if (!u.explicit_port && u.port != (strcmp(u.scheme, "https") == 0 ? 443 : 80)) abort();
  }
  char norm[4096];
  int trailing = 0;
  if (tpwd_path_norm(t, norm, sizeof norm, &trailing) == 0) {
    std::string n = std::string(norm) + "/";
    if (norm[0] != '/' || (n.find("//") != std::string::npos && strcmp(norm, "/") != 0)) abort();
    if (n.find("/../") != std::string::npos || n.find("/./") != std::string::npos || strchr(norm, '\\')) abort();
    // Encoding then decoding gives the path back.
    tpwd_buf enc, dec;
    if (tpwd_path_encode(norm, &enc) == 0 && tpwd_pct_decode(enc.data, size_t(enc.len), &dec) == 0 &&
        std::string(dec.data, size_t(dec.len)) != norm)
      abort();
    tpwd_buf_free(&enc);
    tpwd_buf_free(&dec);
  }
  tpwd_buf dec;
  if (tpwd_pct_decode(s.data(), s.size(), &dec) == 0 && dec.len > s.size()) abort();
  tpwd_buf_free(&dec);
  int64_t a = tpwd_parse_http_date(t);
  int no_zone = 0;
  int64_t b = tpwd_parse_iso8601(t, &no_zone);
  if (a < -1 || b < -1) abort();
  return 0;
}
