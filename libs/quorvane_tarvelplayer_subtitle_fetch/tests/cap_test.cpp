// Answers that never end: every provider stops reading at 16 MiB as the bytes arrive.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "quorvane_http_helpers.h"
#include "tpsubfetch.h"

namespace {

struct Endless {
  uint64_t delivered = 0;
};
Endless g_endless;

// A server that answers 200 with up to 300 MB in 64 KiB pieces, stopping only when the
// reader refuses a piece (as libcurl does on a refusing body callback).
int endless_request(void*, const quorvane_http_request* req, int64_t* status, char** err) {
  quorvane_on_header_fn on_header;
  quorvane_on_body_fn on_body;
  void* user;
  quorvane_http_request_callbacks(req, &on_header, &on_body, &user);
  *status = 200;
  *err = nullptr;
  if (on_header) on_header(user, ":status", "200");
  static const std::string piece(65536, '[');
  for (uint64_t sent = 0; sent < 300000000; sent += piece.size()) {
    g_endless.delivered += piece.size();
    if (on_body(user, piece.data(), piece.size()) != 0) {
      *err = strdup("Failure writing output to destination");
      return -1;
    }
  }
  return 0;
}
void endless_free(void*, void* p) { free(p); }

TEST(SubfetchCap, EndlessAnswersAreCutAt16MiB) {
  static quorvane_http table{};
  table.struct_size = QUORVANE_HTTP_SIZE;
  table.abi = QUORVANE_HTTP_ABI;
  table.request = endless_request;
  table.free_buf = endless_free;
  struct C {
    const char* what;
    int (*run)();
  } cases[] = {
      {"shooter", [] { return int(tpsubfetch_search("abc", nullptr, 0, nullptr, nullptr, TPSF_P_SHOOTER)); }},
      {"osdb", [] { return int(tpsubfetch_search(nullptr, nullptr, 0, "a.mkv", nullptr, TPSF_P_OSDB)); }},
      {"subvault", [] { return int(tpsubfetch_search_subvault(2, "a", 0, nullptr)); }},
      {"lyrics", [] { return int(tpsubfetch_search_by_title("a", "b", nullptr)); }},
  };
  for (const C& c : cases) {
    tpsubfetch_shutdown();
    tpsubfetch_set_io(quorvane_io_over_http(&table, nullptr));
    g_endless = {};
    EXPECT_EQ(c.run(), TPSF_ERR_PARSE) << c.what;
    EXPECT_NE(std::string(tpsubfetch_last_error()).find("answer larger than 16 MiB, refused"), std::string::npos)
        << c.what << ": " << tpsubfetch_last_error();
    EXPECT_LE(g_endless.delivered, 16u * 1024 * 1024 + 2 * 65536) << c.what;
  }
  tpsubfetch_shutdown();
}

}  // namespace
