// Buffers, comparison, encoders and the test PNG.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <zlib.h>

#include "../src/tpctl_internal.h"

namespace {

TEST(TpctlUtil, BufferGrowth) {
  tpctl_buf b;
  tpctl_buf_init(&b);
  // Even an empty append allocates the first 256 bytes and sets the terminator, so data can be
  // read as a string. Adding 300 bytes then doubles the capacity once, to 512.
  ASSERT_EQ(tpctl_buf_append(&b, "", 0), 0);
  EXPECT_EQ(b.capacity, 256u);
  EXPECT_STREQ(b.data, "");
  std::string big(300, 'x');
  ASSERT_EQ(tpctl_buf_append(&b, big.data(), big.size()), 0);
  EXPECT_EQ(b.capacity, 512u);
  EXPECT_EQ(b.length, 300u);
  // A size this close to the maximum must fail cleanly instead of wrapping round to a small
  // allocation.
  EXPECT_EQ(tpctl_buf_reserve(&b, SIZE_MAX - 10), -1);
  tpctl_buf_free(&b);
  // The buffer is used again after the free without a new init. 511 characters and the terminator
  // fill 512 bytes exactly, and the 600 that follow force formatted output to grow the buffer.
  std::string s511(511, 'a'), s600(600, 'b');
  ASSERT_EQ(tpctl_buf_appendf(&b, "%s", s511.c_str()), 0);
  ASSERT_EQ(tpctl_buf_appendf(&b, "%s|%d", s600.c_str(), 7), 0);
  EXPECT_EQ(std::string(b.data, b.length), s511 + s600 + "|7");
  tpctl_buf_free(&b);
  // A null string counts as nothing to add: success, and unlike the empty append above, no
  // allocation.
  EXPECT_EQ(tpctl_buf_append_str(&b, nullptr), 0);
  EXPECT_EQ(b.data, nullptr);
}

TEST(TpctlUtil, Strings) {
  EXPECT_EQ(tpctl_ct_equal("abc", "abcd"), 0);
  EXPECT_EQ(tpctl_ct_equal("abcd", "abc"), 0);
  EXPECT_EQ(tpctl_ct_equal("abc", "abd"), 0);
  EXPECT_EQ(tpctl_ct_equal("abc", "abc"), 1);
  // Two empty strings are equal, but a null one matches nothing, not even an empty string.
  EXPECT_EQ(tpctl_ct_equal("", ""), 1);
  EXPECT_EQ(tpctl_ct_equal(nullptr, ""), 0);
  for (const char* h : {"localhost", "LocalHost", "127.0.0.1", "::1", ""}) EXPECT_EQ(tpctl_is_loopback_host(h), 1) << h;
  EXPECT_EQ(tpctl_is_loopback_host(nullptr), 1);
  for (const char* h : {"127.0.0.2", "0.0.0.0", "localhost.", "10.0.0.1"}) EXPECT_EQ(tpctl_is_loopback_host(h), 0) << h;
  EXPECT_EQ(tpctl_strcasecmp("ABC", "abc"), 0);
  EXPECT_LT(tpctl_strcasecmp(nullptr, "a"), 0);
  EXPECT_EQ(tpctl_strcasecmp(nullptr, nullptr), 0);
  // Seven characters cover the scheme and its space, so the differing x and y are not compared.
  EXPECT_EQ(tpctl_strncasecmp("Bearer x", "bEARER y", 7), 0);
  char* d = tpctl_strndup("hello", 3);
  EXPECT_STREQ(d, "hel");
  std::free(d);
}

TEST(TpctlUtil, Encoders) {
  const uint8_t bytes[] = {0x00, 0xFF, 0x10};
  char hex[7];
  // Two of the three bytes are encoded, so the third must leave no trace: four digits and the
  // terminator.
  tpctl_hex_encode(bytes, 2, hex);
  EXPECT_STREQ(hex, "00ff");
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"\xfb\xff", "+/8="}};
  for (const Case& c : cases) {
    // Starts at a wrong value, so the empty input shows that the length is written even when it is
    // 0.
    size_t len = 99;
    char* b64 = tpctl_base64_encode(reinterpret_cast<const uint8_t*>(c.in), std::strlen(c.in), &len);
    ASSERT_NE(b64, nullptr);
    EXPECT_STREQ(b64, c.out);
    EXPECT_EQ(len, std::strlen(c.out));
    std::free(b64);
  }
  EXPECT_EQ(tpctl_base64_encode(nullptr, 3, nullptr), nullptr);
  uint8_t rnd[32] = {0}, zero[32] = {0};
  EXPECT_EQ(tpctl_random_bytes(rnd, sizeof rnd), 0);
  EXPECT_NE(std::memcmp(rnd, zero, sizeof rnd), 0);
}

// Each byte is widened before the shift; a plain uint8_t would become a signed int, and 0x80 or
// more shifted by 24 would overflow it.
uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

TEST(TpctlUtil, SolidPng) {
  size_t len = 0;
  uint8_t* png = tpctl_make_solid_png_4x4(24, 24, 32, 255, &len);
  ASSERT_NE(png, nullptr);
  ASSERT_EQ(len, 136u);
  EXPECT_EQ(std::memcmp(png, "\x89PNG\r\n\x1a\n", 8), 0);
  // Walk the chunks, checking every CRC with zlib's.
  size_t pos = 8;
  std::string types;
  const uint8_t* idat = nullptr;
  size_t idat_len = 0;
  // A chunk is 12 bytes plus its data: length, type and CRC take 4 each.
  while (pos + 12 <= len) {
    uint32_t n = be32(png + pos);
    const uint8_t* type = png + pos + 4;
    // The CRC covers the type and the data but not the length field, hence 4 + n bytes from the
    // type on.
    EXPECT_EQ(be32(png + pos + 8 + n), uint32_t(crc32(0, type, 4 + n)));
    types.append(reinterpret_cast<const char*>(type), 4);
    if (std::memcmp(type, "IDAT", 4) == 0) {
      idat = type + 4;
      idat_len = n;
    }
    pos += 12 + n;
  }
  EXPECT_EQ(pos, len);
  EXPECT_EQ(types, "IHDRIDATIEND");
  ASSERT_NE(idat, nullptr);
  // Four rows, each a filter byte and four pixels of 4 bytes: 4 * 17 = 68.
  uint8_t raw[68];
  uLongf raw_len = sizeof raw;
  ASSERT_EQ(uncompress(raw, &raw_len, idat, idat_len), Z_OK);
  ASSERT_EQ(raw_len, 68u);
  const uint8_t* tl = raw + 1;
  // Skips three rows, a filter byte and three pixels: offset 64, the last pixel.
  const uint8_t* br = raw + 3 * 17 + 1 + 3 * 4;
  // 24, 24, 32, 255 in hex. The opposite corner has 0x28, so red and green are 16 higher there and
  // the picture is not one flat colour.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(tl), 4), std::string("\x18\x18\x20\xff", 4));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(br), 4), std::string("\x28\x28\x20\xff", 4));
  std::free(png);
}

TEST(TpctlUtil, Errors) {
  // -15 is the last known code here; the one below it and positive numbers share the fallback
  // text.
  EXPECT_STREQ(tpctl_strerror(-16), "unknown error");
  EXPECT_STREQ(tpctl_strerror(-15), "the service asked failed");
  EXPECT_STREQ(tpctl_strerror(-13), "nothing is open");
  EXPECT_STREQ(tpctl_strerror(-14), "cannot be played");
  EXPECT_STREQ(tpctl_strerror(1), "unknown error");
  EXPECT_STREQ(tpctl_strerror(-6), "rate limit exceeded");
  // Calls without a server leave their error in the place read with a null handle, and the next
  // such failure replaces it.
  EXPECT_EQ(tpctl_start(nullptr), -1);
  EXPECT_STREQ(tpctl_last_error(nullptr), "tpctl_start: NULL server");
  EXPECT_EQ(tpctl_last_error_code(nullptr), -1);
  EXPECT_EQ(tpctl_stop(nullptr), -1);
  EXPECT_STREQ(tpctl_last_error(nullptr), "tpctl_stop: NULL server");
  std::string long_msg(700, 'm');
  tpctl_server* s = tpctl_create();
  EXPECT_STREQ(tpctl_last_error(s), "");
  tpctl_set_err(s, -9, "%s", long_msg.c_str());
  // The 700 characters are cut to 511, which with the terminator makes 512 bytes.
  EXPECT_EQ(std::strlen(tpctl_last_error(s)), 511u);
  EXPECT_EQ(tpctl_last_error_code(s), -9);
  tpctl_destroy(s);
}

}  // namespace
