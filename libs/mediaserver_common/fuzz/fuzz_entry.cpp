// Entry texts and settings documents of both plug-ins, and the redaction of
// whatever text ends up in a message.
#include <cstddef>
#include <cstdint>
#include <string>

#include "ms_impl.h"
#include "ms_traits.h"

template <class T>
static void run(const std::string& text) {
  using M = ms::Ms<T>;
  std::string id, err;
  if (M::entry_id(text.c_str(), &id, &err) == 0 && !ms::id_ok(id)) __builtin_trap();
  ms::Cfg c;
  M::cfg_parse(text.c_str(), true, &c, &err);
  std::string r = ms::redact(text);
  ms::scrub_one(r, "secret");
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text((const char*)data, size);
  run<ms::JellyTraits>(text);
  run<ms::EmbyTraits>(text);
  return 0;
}
