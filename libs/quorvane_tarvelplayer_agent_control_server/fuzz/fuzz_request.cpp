// Feeds arbitrary bytes to the request parser, the completeness scan and the whole
// request handler (test backend, authentication on, MCP on).
#include <cstdint>
#include <cstdlib>

#include "../src/tpctl_internal.h"

namespace {
tpctl_server* server() {
  static tpctl_server* s = [] {
    tpctl_server* srv = tpctl_create();
    tpctl_install_fake_backend(srv);
    tpctl_set_config_json(srv, "{\"enable_mcp\":true,\"require_auth\":1,\"static_bearer_token\":\"fuzz\","
                               "\"max_body_bytes\":65536,\"allowed_origins\":\"http://a.test\"}");
    return srv;
  }();
  return s;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* bytes = reinterpret_cast<const char*>(data);
  tpctl_request_complete(bytes ? bytes : "", size, 65536);
  char* out = nullptr;
  size_t len = 0;
  if (tpctl_dispatch_http(server(), bytes, size, &out, &len) == 0) tpctl_free(out);
  return 0;
}
