/*
 * Feeds datagram bodies to the library and checks the return code together with what stays current
 * afterwards. The tests build plain JSON, zlib streams and prefixed bodies with helpers from
 * support.h, then read the outcome through the tprc_ accessors. Secrets, caps, arming, warnings
 * and the current datagram last from one call to the next, so the order of calls inside a test
 * matters. A refusal may leave the earlier datagram current, expose the refused one or clear both.
 */
#include <cstring>

#include "support.h"

namespace {

class TprcCodec : public Tprc {};

TEST_F(TprcCodec, CommandsByNameAndNumber) {
  // Each row pairs a body with its return code and the id left in tprc_command(). A number counts
  // if its value is whole, so 1.0 selects 1 while 1.5 gives code 5 and id -1. With a repeated key
  // the first wins: Seek before Play yields 21, not 1. Names ignore case, but the key itself does
  // not.
  struct Case {
    const char* body;
    int code;
    int id;
  } cases[] = {
      {R"({"Command":"play"})", 0, 1},
      {R"({"Command":"TOGGLEPLAYPAUSE"})", 0, 0},
      {R"({"Command":1.0})", 0, 1},
      {R"({"Command":40.0,"x":1})", 9, 40},
      {R"({"Command":38})", 0, 38},
      {R"({"x":1,"Command":"Seek","Command":"Play"})", 0, 21},
      {R"({"Command":1.5})", 5, -1},
      {R"({"Command":-1})", 5, -1},
      {R"({"Command":41})", 5, -1},
      {R"({"Command":true})", 5, -1},
      {R"({"Command":"Plays"})", 5, -1},
      {R"({"command":"Play"})", 5, -1},
      {R"({"Command":null})", 5, -1},
      {R"({})", 5, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(decode(c.body), c.code);
    EXPECT_EQ(tprc_command(), c.id);
    if (c.code == 5) {
      EXPECT_TRUE(has_warning("missing or unknown Command"));
    }
  }
  EXPECT_EQ(decode(zlib_stream(R"({"Command":"Stop"})")), 0);
  EXPECT_EQ(tprc_command(), 3);
  EXPECT_EQ(tprc_negotiated_level(), 0);
}

TEST_F(TprcCodec, CommandTable) {
  EXPECT_EQ(tprc_command_count(), 41);
  EXPECT_STREQ(tprc_command_name(0), "TogglePlayPause");
  EXPECT_STREQ(tprc_command_name(30), "Open");
  EXPECT_STREQ(tprc_command_name(40), "PlayUri");
  EXPECT_EQ(tprc_command_name(41), nullptr);
  EXPECT_EQ(tprc_command_name(-1), nullptr);
  for (int i = 0; i < 41; ++i) EXPECT_EQ(tprc_command_id(tprc_command_name(i)), i);
  EXPECT_EQ(tprc_command_id("setvolume"), 27);
  EXPECT_EQ(tprc_command_id(nullptr), -1);
  EXPECT_EQ(tprc_command_id(""), -1);
}

TEST_F(TprcCodec, UriCommandsNeedArming) {
  ASSERT_EQ(decode(R"({"Command":"Ping","Uri":"a"})"), 0);
  // Kept as a std::string so that the check after the refused decode compares text, not a pointer.
  std::string before = tprc_result_json();
  EXPECT_EQ(before, R"({"Command":"Ping","Uri":"a"})");
  EXPECT_EQ(decode(R"({"Command":"PlayUri","Uri":"b"})"), 9);
  EXPECT_STREQ(tprc_last_error(), "ERR_NOT_ARMED");
  // A command that is not armed is still readable through the accessors, although the result JSON
  // stays that of the earlier Ping.
  EXPECT_EQ(tprc_command(), 40);
  EXPECT_STREQ(tprc_uri(), "b");
  EXPECT_EQ(tprc_result_json(), before);
  tprc_arm_uri_commands(1);
  EXPECT_EQ(decode(R"({"Command":"LoadSubtitle"})"), 0);
  EXPECT_STREQ(tprc_result_json(), R"({"Command":"LoadSubtitle"})");
}

TEST_F(TprcCodec, RefusedBodies) {
  ASSERT_EQ(decode(R"({"Command":"Ping","Uri":"keep"})"), 0);
  struct Case {
    std::string body;
    int code;
    // True for bodies turned away by their first bytes, even a single leading space. A body that
    // starts with '{' and then fails to parse clears the current datagram instead.
    bool keeps_current;
  } cases[] = {
      {"[1,2]", 4, true},
      {"BZh91AY", 2, true},
      {"BA", 4, true},
      {" {\"Command\":1}", 4, true},
      {"{", 4, false},
      {R"({"Command":1,})", 4, false},
      {R"({"Command":1,"v":NaN})", 4, false},
      {R"({"Command":1 /*c*/})", 4, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    // Reloads the Ping for each row, because a row that clears it would spoil the next one.
    ASSERT_EQ(decode(R"({"Command":"Ping","Uri":"keep"})"), 0);
    EXPECT_EQ(decode(c.body), c.code);
    if (c.keeps_current) {
      EXPECT_EQ(tprc_command(), 17);
      EXPECT_STREQ(tprc_uri(), "keep");
    } else {
      EXPECT_EQ(tprc_command(), -1);
      EXPECT_EQ(tprc_uri(), nullptr);
    }
  }
  EXPECT_EQ(decode("BZh9"), 2);
  EXPECT_TRUE(has_warning("bz2-refused: BZip2 datagram dropped (zlib only)"));
  // A root that parses but is no object.
  EXPECT_EQ(decode(zlib_stream("[1]")), 4);
  EXPECT_TRUE(has_warning("root is not a JSON object"));
  // Text after a NUL is not part of the body.
  EXPECT_EQ(decode(std::string("{\"Command\":2}\0garbage", 21)), 0);
  EXPECT_EQ(tprc_command(), 2);
}

TEST_F(TprcCodec, LengthLimits) {
  ASSERT_EQ(decode(R"({"Command":"Ping"})"), 0);
  EXPECT_EQ(tprc_decode(nullptr, 4), 1);
  EXPECT_EQ(tprc_decode(reinterpret_cast<const uint8_t*>("{"), 0), 1);
  EXPECT_EQ(decode("[x"), 4);
  size_t warned = tprc_warning_count();
  std::string big(65537, ' ');
  // The opening brace makes this look like a JSON body, leaving its size of 65536 + 1 bytes as the
  // reason for code 6.
  big[0] = '{';
  EXPECT_EQ(decode(big), 6);
  EXPECT_STREQ(tprc_last_error(), "ERR_TOO_LARGE");
  EXPECT_EQ(size_t(tprc_warning_count()), warned);
  EXPECT_EQ(decode(R"({"Command":"Ping"})"), 0);
  EXPECT_EQ(tprc_command(), 17);
}

TEST_F(TprcCodec, SharedSecretPrefix) {
  const std::string secret = "sesame";
  tprc_set_shared_secret(secret.c_str());
  const std::string body = R"({"Command":"Next"})";
  ASSERT_EQ(decode(with_prefix(secret, body)), 0);
  EXPECT_EQ(tprc_command(), 7);
  // The prefix is made over the compressed bytes, not over the JSON inside them.
  EXPECT_EQ(decode(with_prefix(secret, zlib_stream(R"({"Command":"Play"})"))), 0);
  EXPECT_EQ(tprc_command(), 1);

  EXPECT_EQ(decode(std::string(31, 'x')), 7);
  EXPECT_EQ(decode(body), 7);
  std::string wrong = with_prefix(secret, body);
  wrong[40] ^= 1;
  EXPECT_EQ(decode(wrong), 7);
  EXPECT_EQ(decode(with_prefix("other", body)), 7);
  EXPECT_STREQ(tprc_last_error(), "ERR_UNAUTHENTICATED");
  EXPECT_EQ(tprc_command(), 1);  // the refused datagrams left the last one current

  // Only the first 256 bytes of a secret count.
  std::string longer(300, 'k');
  tprc_set_shared_secret(longer.c_str());
  EXPECT_EQ(decode(with_prefix(longer.substr(0, 256), body)), 0);

  tprc_set_shared_secret("");
  EXPECT_EQ(decode(body), 0);
  // The bare body was accepted just before. Once authentication is required it gets 7, and so does
  // one prefixed with the first secret.
  tprc_require_auth(1);
  EXPECT_EQ(decode(body), 7);
  EXPECT_EQ(decode(with_prefix(secret, body)), 7);
}

// A plain datagram whose prefix happens to begin with the byte 2 is still plain
// while no level-2 key is registered.
TEST_F(TprcCodec, PrefixStartingWithTwoIsPlain) {
  const std::string secret = "s";
  tprc_set_shared_secret(secret.c_str());
  std::string d;
  // Varies n until the prefix happens to start with 2. If first bytes are evenly spread, one try
  // in 256 hits, so 100000 tries are ample.
  for (int i = 0; i < 100000; ++i) {
    std::string body = "{\"Command\":\"Ping\",\"n\":" + std::to_string(i) + "}";
    d = with_prefix(secret, body);
    if (uint8_t(d[0]) == 2) break;
  }
  ASSERT_EQ(uint8_t(d[0]), 2);
  EXPECT_EQ(decode(d), 0);
  EXPECT_EQ(tprc_command(), 17);
}

TEST_F(TprcCodec, InflateCaps) {
  std::string spaces = "{\"Command\":1" + std::string(5000000, ' ');
  std::string stream = zlib_stream(spaces);
  // Must stay within the datagram limit, or decode would answer 6 before inflating anything.
  ASSERT_LT(stream.size(), 65536u);
  EXPECT_EQ(decode(stream), 3);
  EXPECT_TRUE(has_warning("zlib bomb refused ("));
  tprc_set_max_inflate(63);  // ignored
  tprc_set_max_ratio(0);     // ignored
  EXPECT_EQ(decode(stream), 3);
  // 8 MiB leaves room for the 5000012 bytes that the stream inflates to.
  tprc_set_max_inflate(8388608);
  tprc_set_max_ratio(100000);
  EXPECT_EQ(decode(stream), 4);  // past the caps, not closed
  EXPECT_EQ(decode(zlib_stream(spaces + "}")), 0);

  // The ratio cap alone.
  reset_library();
  tprc_set_max_inflate(100000000);
  EXPECT_EQ(decode(stream), 3);
  // The inflate cap alone.
  reset_library();
  // Deflate cannot expand beyond roughly 1032 to 1, so this ratio is out of reach and the inflate
  // cap has to refuse.
  tprc_set_max_ratio(1000000);
  tprc_set_max_inflate(100000);
  EXPECT_EQ(decode(stream), 3);
  EXPECT_STREQ(tprc_last_error(), "ERR_BOMB");
}

TEST_F(TprcCodec, CorruptStreams) {
  std::string stream = zlib_stream(R"({"Command":"Play","pad":"aaaaaaaaaaaaaaaaaaaa"})");
  EXPECT_EQ(decode(stream + "x"), 2);
  EXPECT_TRUE(has_warning("zlib trailing garbage (1 bytes) refused"));
  // Dropping 3 bytes cuts into the 4-byte checksum that ends a zlib stream.
  EXPECT_EQ(decode(stream.substr(0, stream.size() - 3)), 2);
  EXPECT_TRUE(has_warning("zlib corrupt or truncated (mz rc="));
  std::string flipped = stream;
  flipped[5] ^= 0x55;
  EXPECT_NE(decode(flipped), 0);
  // A header that asks for a preset dictionary.
  std::string dict = "\x78\xbb";
  // The dictionary id takes four bytes after the header, and the old two-byte header is skipped.
  // The length 4 is needed because the id holds NULs.
  dict += std::string("\x00\x00\x00\x01", 4) + stream.substr(2);
  // 0x78bb is 30907 = 31 * 997, so the header passes zlib's check and the refusal comes from the
  // dictionary flag.
  ASSERT_EQ(((uint8_t(dict[0]) << 8) | uint8_t(dict[1])) % 31, 0);
  EXPECT_EQ(decode(dict), 2);
}

TEST_F(TprcCodec, Warnings) {
  EXPECT_EQ(tprc_warning(0), std::string(""));
  EXPECT_EQ(decode(R"({"Command":99})"), 5);
  EXPECT_EQ(tprc_warning_count(), 1);
  EXPECT_STREQ(tprc_warning(32), "");
  EXPECT_STREQ(tprc_warning(-1), "");
  tprc_warnings_clear();
  EXPECT_EQ(tprc_warning_count(), 0);
}

TEST_F(TprcCodec, EncodeRoundTrip) {
  const char* json = R"({"Command":19,"State":2})";
  uint8_t out[256];
  size_t len = 0;
  ASSERT_EQ(tprc_encode(json, out, sizeof out, &len), 0);
  // The low four bits of a zlib stream's first byte name the method, and 8 is deflate.
  EXPECT_EQ(out[0] & 0x0F, 8);
  ASSERT_EQ(tprc_decode(out, len), 0);
  EXPECT_STREQ(tprc_result_json(), json);
  EXPECT_EQ(tprc_encode(json, out, 10, &len), 1);  // the stream does not fit
  EXPECT_EQ(tprc_encode(nullptr, out, sizeof out, &len), 1);
  EXPECT_EQ(tprc_encode(json, out, 0, &len), 1);
  // Exactly full: 2 header bytes, 26 bits of fixed-code deflate rounded up to 4 bytes, and 4
  // checksum bytes.
  EXPECT_EQ(tprc_encode("{}", out, 10, &len), 0);  // small enough

  tprc_set_shared_secret("k");
  // With a secret set the prefix needs room too, so the same ten bytes no longer do.
  EXPECT_EQ(tprc_encode("{}", out, 10, &len), 1);
  ASSERT_EQ(tprc_encode(json, out, sizeof out, &len), 0);
  EXPECT_EQ(tprc_decode(out, len), 0);
  EXPECT_EQ(tprc_state(), 2);
  tprc_set_shared_secret("j");
  EXPECT_EQ(tprc_decode(out, len), 7);
}

}  // namespace
