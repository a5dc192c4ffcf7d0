// Playlist bytes through the parser in every format, then through the
// channel table. The first byte picks the format.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  int32_t format = int32_t(data[0] % 6) - 1;  // -1 .. 3, and 4 (unknown)
  const uint8_t* text = data + 1;
  size_t len = size - 1;
  tpplp_parse(text, len, format);
  for (int32_t i = 0; i < tpplp_item_count(); ++i) {
    (void)tpplp_item_location(i);
    (void)tpplp_item_title(i);
    (void)tpplp_item_attr(i, "group-title");
  }
  tpplp_clear();

  char* body = static_cast<char*>(std::malloc(len + 1));
  if (!body) return 0;
  std::memcpy(body, text, len);
  body[len] = 0;
  tpiptv_playlist* p = nullptr;
  char err[400];
  if (parse_body("http://h/f.m3u", body, len, 0, &p, err, sizeof err) == 0) {
    for (const auto& g : p->groups) (void)group_find(p, p->str(g.name));
    playlist_free(p);
  }
  return 0;
}
