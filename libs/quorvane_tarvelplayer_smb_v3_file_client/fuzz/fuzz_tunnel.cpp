// The host transport's answers to tunnel posts: first byte picks the status.
#include "src/tp3c_net.h"

#include <cstdlib>
#include <cstring>
#include <string>

namespace {
// post ignores its context argument, so the input reaches it through these two, set at the start
// of each run.
const uint8_t* g_data;
size_t g_size;

int post(void*, const char*, const char*, const char*, char** out, int64_t* status, char** err) {
  // The low three bits of the first byte choose the status, bit 8 a null body and bit 16 a failing
  // return: 0x0B gives 401, no body and return 0.
  static const int64_t kStatus[] = {200, 200, 200, 401, 403, 500, 0, 302};
  *status = g_size ? kStatus[g_data[0] & 7] : 200;
  // The body starts at the second byte, and strdup ends it at the first zero byte.
  std::string body(reinterpret_cast<const char*>(g_data) + (g_size ? 1 : 0), g_size ? g_size - 1 : 0);
  *out = (g_size && (g_data[0] & 8)) ? nullptr : strdup(body.c_str());
  *err = nullptr;
  return g_size && (g_data[0] & 16) ? 1 : 0;
}
// Pairs with the strdup in post.
void release(void*, void* p) { std::free(p); }
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  g_data = data;
  g_size = size;
  quorvane_io io{nullptr, nullptr, post, release};
  tp3c_net net;
  if (tp3c_net_io_from_quorvane(&net, &io) != 0) return 0;
  tp3c_buf reply{};
  static const unsigned char kMsg[64] = {0xFE, 'S', 'M', 'B', 64};
  tp3c_net_frame(&net, kMsg, sizeof kMsg, &reply, 10);
  tp3c_buf_free(&reply);
  tp3c_net_close(&net);
  return 0;
}
