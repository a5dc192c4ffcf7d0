// Server answers through every parser of both plug-ins. The first byte picks
// the parser and the library; the rest is the answer.
#include <cstddef>
#include <cstdint>
#include <string>

#include "ms_impl.h"
#include "ms_traits.h"

template <class T>
static void run(int which, const std::string& body) {
  using M = ms::Ms<T>;
  std::string err, tok, uid, out;
  switch (which) {
    case 0: {
      ms::Items l;
      size_t n;
      int64_t total;
      if (M::parse_items_page(body, &l, &n, &total, &err) == 0) M::items_json(out, l);
      break;
    }
    case 1: {
      ms::Item it;
      if (M::parse_item(body, &it, &err) == 0) M::item_json(out, it);
      break;
    }
    case 2: M::parse_auth(body, &tok, &uid, &err); break;
    case 3: {
      ms::Info in;
      M::parse_info(body, &in, &err);
      break;
    }
    default: {
      ms::Playback p;
      M::parse_playback(body, &p, &err);
      break;
    }
  }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::string body((const char*)data + 1, size - 1);
  int which = data[0] % 5;
  if (data[0] & 0x80) run<ms::JellyTraits>(which, body);
  else run<ms::EmbyTraits>(which, body);
  return 0;
}
