/*
 * Checks that C and C++ agree on the transport record layouts, that the probes return a table only
 * when every condition holds, and that callbacks are read from the offsets the record size
 * selects. Small C functions supply sizes, an offset and a probe compiled as C, which the tests
 * compare with the C++ results. No transport runs: the stub functions serve only as addresses.
 */
#include "quorvane_transport.h"

#include <gtest/gtest.h>

#include <cstring>

extern "C" {
// Repeated by hand from the C source. C linkage carries no parameter types, so the linker won't
// notice if a signature drifts apart.
size_t transport_c_request_size(void);
size_t transport_c_short_size(void);
size_t transport_c_on_body_offset(void);
const quorvane_http* transport_c_probe(const quorvane_io* io);
}

namespace {

int dummy_request(void*, const quorvane_http_request*, int64_t*, char**) { return 0; }
int hdr_a(void*, const char*, const char*) { return 1; }
int body_a(void*, const void*, uint64_t) { return 2; }

TEST(TransportTables, CLayoutMatchesCxx) {
  EXPECT_EQ(transport_c_request_size(), 128u);
  EXPECT_EQ(transport_c_short_size(), 104u);
  EXPECT_EQ(transport_c_on_body_offset(), 112u);
}

TEST(TransportTables, ProbeConditions) {
  // Each failing row breaks one condition and keeps the rest valid, so no other check can hide a
  // lost one. Larger sizes pass because readers ask for a minimum.
  struct Case {
    const char* what;
    uint32_t magic, ctx_size, http_size, abi;
    bool has_http, has_request, ok;
  };
  const Case cases[] = {
      {"valid", QUORVANE_IO_HTTP_CTX_MAGIC, 24, 32, 1, true, true, true},
      {"larger records", QUORVANE_IO_HTTP_CTX_MAGIC, 40, 64, 1, true, true, true},
      {"wrong magic", 0x48584853u, 24, 32, 1, true, true, false},
      {"ctx size 16", QUORVANE_IO_HTTP_CTX_MAGIC, 16, 32, 1, true, true, false},
      {"no http", QUORVANE_IO_HTTP_CTX_MAGIC, 24, 32, 1, false, true, false},
      {"http size 24", QUORVANE_IO_HTTP_CTX_MAGIC, 24, 24, 1, true, true, false},
      {"abi 2", QUORVANE_IO_HTTP_CTX_MAGIC, 24, 32, 2, true, true, false},
      {"abi 0", QUORVANE_IO_HTTP_CTX_MAGIC, 24, 32, 0, true, true, false},
      {"no request", QUORVANE_IO_HTTP_CTX_MAGIC, 24, 32, 1, true, false, false},
  };
  for (const Case& c : cases) {
    quorvane_http h{};
    h.struct_size = c.http_size;
    h.abi = c.abi;
    h.request = c.has_request ? dummy_request : nullptr;
    QuorvaneIoHttpCtx ctx{c.magic, c.ctx_size, c.has_http ? &h : nullptr, nullptr};
    quorvane_io io{&ctx, nullptr, nullptr, nullptr};
    const quorvane_http* want = c.ok ? &h : nullptr;
    EXPECT_EQ(quorvane_http_from_ctx(&ctx), want) << c.what;
    EXPECT_EQ(quorvane_http_of(&io), want) << c.what;
    EXPECT_EQ(transport_c_probe(&io), want) << c.what;
  }
  EXPECT_EQ(quorvane_http_of(nullptr), nullptr);
  EXPECT_EQ(quorvane_http_from_ctx(nullptr), nullptr);
  quorvane_io bare{};
  EXPECT_EQ(quorvane_http_of(&bare), nullptr);
  // A ctx that is some other object (its first word is not the magic).
  uint64_t other[4] = {7, 7, 7, 7};
  // The probe reads the first word, finds no magic and stops before treating later words as a
  // pointer.
  quorvane_io foreign{other, nullptr, nullptr, nullptr};
  EXPECT_EQ(quorvane_http_of(&foreign), nullptr);
}

TEST(TransportTables, CallbacksFollowRecordSize) {
  int marker = 0;
  // Long form: the callbacks sit after the extension words; those change nothing.
  quorvane_http_request longreq{};
  longreq.struct_size = 128;
  longreq.ext1 = 15000;
  longreq.ext2 = 1;
  longreq.on_header = hdr_a;
  longreq.on_body = body_a;
  longreq.ctx = &marker;
  quorvane_on_header_fn h = nullptr;
  quorvane_on_body_fn b = nullptr;
  void* ctx = nullptr;
  quorvane_http_request_callbacks(&longreq, &h, &b, &ctx);
  EXPECT_EQ(h, &hdr_a);
  EXPECT_EQ(b, &body_a);
  EXPECT_EQ(ctx, &marker);

  // Short form, and 112 which is read as the short form.
  for (uint32_t size : {104u, 112u}) {
    // Only 104 bytes are filled. A reader wrongly using the long offsets would find zeros inside
    // this 128-byte buffer and fail the comparisons, not read past the end.
    unsigned char raw[128];
    std::memset(raw, 0, sizeof raw);
    quorvane_http_request_short s{};
    s.struct_size = size;
    s.on_header = hdr_a;
    s.on_body = body_a;
    s.ctx = &marker;
    std::memcpy(raw, &s, sizeof s);
    // Cleared so that results from the previous call can't satisfy the checks.
    h = nullptr;
    b = nullptr;
    ctx = nullptr;
    quorvane_http_request_callbacks(reinterpret_cast<const quorvane_http_request*>(raw), &h, &b, &ctx);
    EXPECT_EQ(h, &hdr_a) << size;
    EXPECT_EQ(b, &body_a) << size;
    EXPECT_EQ(ctx, &marker) << size;
  }
}

}  // namespace
