// Options, errors, text buffers, time conversions.
#include <clocale>
#include <cmath>
#include <functional>

#include "helpers.h"
#include "tpjson.h"

namespace {

// Checks the engine's configuration, text output, error reporting and time conversion. Tables pair
// an input with its expected result, and a loop runs each row on a freshly prepared config or
// buffer, so rows do not affect one another. The configuration tests go from JSON text to a filled
// tppe_cfg, then back from a context to JSON. Tests needing a context take one from
// tt::bare_context, sometimes set its fields directly, and end with tppe_close. Failed opens
// return no context, so their errors are read through separate calls that take none.
struct CfgCase {
  const char *json;
  std::function<bool(const tppe_cfg &)> check;
};

TEST(EngineOptions, ParseAndClamp) {
  // 100 characters exceed what passthrough keeps: the row using this text expects just the first
  // 63.
  const std::string long_text(100, 'p');
  // Must stay a named string, because its table row keeps only the pointer from c_str().
  const std::string pass_json = "{\"passthrough\":\"" + long_text + "\"}";
  // Out-of-range numbers are pulled to the nearest limit: read_size 10 becomes 4096 and 99999999
  // becomes 4194304. A member of an unusable type leaves the default, so drop_ms given as the
  // string "50" stays 120. Integers keep their low 32 bits, which makes 4294967296 (2^32) a zero
  // for tls_verify. When both clock members are present, clock_system decides.
  const CfgCase cases[] = {
      {"", [](const tppe_cfg &c) { return c.read_size == 65536 && c.drop_ms == 120 && c.video_queue == 64; }},
      {"{}", [](const tppe_cfg &c) { return c.tls_verify == 1 && c.sub_render == 1 && c.chapters_min == 2; }},
      {"{\"read_size\":10}", [](const tppe_cfg &c) { return c.read_size == 4096; }},
      {"{\"read_size\":99999999}", [](const tppe_cfg &c) { return c.read_size == 4194304; }},
      {"{\"read_size\":65536.0}", [](const tppe_cfg &c) { return c.read_size == 65536; }},
      {"{\"read_size\":131072}", [](const tppe_cfg &c) { return c.read_size == 131072; }},
      // Low 32 bits of a larger integer: 2^32 + 8192.
      {"{\"read_size\":4294975488}", [](const tppe_cfg &c) { return c.read_size == 8192; }},
      {"{\"video_queue\":3}", [](const tppe_cfg &c) { return c.video_queue == 8; }},
      {"{\"drop_ms\":-5}", [](const tppe_cfg &c) { return c.drop_ms == 0; }},
      {"{\"drop_ms\":true}", [](const tppe_cfg &c) { return c.drop_ms == 1; }},
      {"{\"drop_ms\":\"50\"}", [](const tppe_cfg &c) { return c.drop_ms == 120; }},
      {"{\"read_timeout_ms\":-1,\"open_timeout_ms\":-7,\"chapters_min\":-1}",
       [](const tppe_cfg &c) { return c.read_timeout_ms == 0 && c.open_timeout_ms == 0 && c.chapters_min == 0; }},
      {"{\"force_sw\":1}", [](const tppe_cfg &c) { return c.force_sw == 1; }},
      {"{\"force_sw\":true}", [](const tppe_cfg &c) { return c.force_sw == 1; }},
      {"{\"force_sw\":0.5}", [](const tppe_cfg &c) { return c.force_sw == 0; }},
      {"{\"sub_render\":false,\"accurate_seek\":0}",
       [](const tppe_cfg &c) { return c.sub_render == 0 && c.accurate_seek == 0; }},
      {"{\"clock\":\"system\"}", [](const tppe_cfg &c) { return c.clock_system == 1; }},
      {"{\"clock\":\"audio\"}", [](const tppe_cfg &c) { return c.clock_system == 0; }},
      {"{\"clock_system\":true,\"clock\":\"audio\"}", [](const tppe_cfg &c) { return c.clock_system == 1; }},
      {"{\"http_headers\":{\"X\":\"y\"}}", [](const tppe_cfg &c) { return c.read_size == 65536; }},
      {pass_json.c_str(), [&](const tppe_cfg &c) { return std::string(c.passthrough) == long_text.substr(0, 63); }},
      {"{\"ca_file\":\"/etc/ca.pem\",\"fonts_dir\":\"/f\"}",
       [](const tppe_cfg &c) { return std::string(c.ca_file) == "/etc/ca.pem" && std::string(c.fonts_dir) == "/f"; }},
      {"{\"ca_file\":5}", [](const tppe_cfg &c) { return c.ca_file[0] == 0; }},
      {"{\"tls_verify\":false}", [](const tppe_cfg &c) { return c.tls_verify == 0; }},
      {"{\"tls_verify\":0}", [](const tppe_cfg &c) { return c.tls_verify == 0; }},
      {"{\"tls_verify\":4294967296}", [](const tppe_cfg &c) { return c.tls_verify == 0; }},
      {"{\"tls_verify\":\"no\"}", [](const tppe_cfg &c) { return c.tls_verify == 1; }},
      // The first member of a name wins.
      {"{\"drop_ms\":10,\"drop_ms\":20}", [](const tppe_cfg &c) { return c.drop_ms == 10; }},
  };
  for (const CfgCase &k : cases) {
    tppe_cfg c;
    // Defaults must go in before parsing, since members absent from the text keep whatever the
    // struct already holds.
    tppe_cfg_defaults(&c);
    // A wrong type or an out-of-range value is not a parse failure; the result is still 0.
    EXPECT_EQ(tppe_cfg_parse(&c, k.json), 0) << k.json;
    EXPECT_TRUE(k.check(c)) << k.json;
  }
}

TEST(EngineOptions, RefusedTextsChangeNothing) {
  // Covers text that is no JSON, valid JSON whose root is not an object, a cut object, and a
  // complete object followed by stray text.
  for (const char *bad : {"not json", "[1,2]", "{\"a\":", "\"text\"", "{\"drop_ms\":5} x"}) {
    tppe_cfg c;
    tppe_cfg_defaults(&c);
    // 77 is neither the default 120 nor the 5 in the last text, so both a reset to defaults and a
    // partly applied parse would show.
    c.drop_ms = 77;
    EXPECT_EQ(tppe_cfg_parse(&c, bad), -1) << bad;
    EXPECT_EQ(c.drop_ms, 77) << bad;
  }
  EXPECT_EQ(tppe_cfg_parse(nullptr, nullptr), 0);
}

TEST(EngineOptions, EffectiveTextOfContext) {
  tppe_ctx *c = tt::bare_context();
  // The comparison is exact, so member order, spacing and the true/false form of the flags are
  // part of what is checked.
  EXPECT_STREQ(tppe_get_config(c),
               "{\"read_size\":65536,\"drop_ms\":120,\"clock_system\":false,\"force_sw\":false,\"video_queue\":64,"
               "\"sub_render\":true,\"accurate_seek\":true,\"chapters_min\":2,\"open_timeout_ms\":0,"
               "\"read_timeout_ms\":0,\"passthrough\":\"\",\"fonts_dir\":\"\",\"ca_file\":\"\",\"tls_verify\":true}");
  EXPECT_EQ(tppe_set_config(c, "nope"), TPPE_E_INVAL);
  EXPECT_EQ(tppe_set_config(c, "[]"), TPPE_E_INVAL);
  // Follows two refused texts. The clock member comes back as clock_system, and the quote inside
  // ca_file must be escaped again on output.
  EXPECT_EQ(tppe_set_config(c, "{\"drop_ms\":40,\"clock\":\"system\",\"ca_file\":\"a\\\"b\",\"tls_verify\":false}"),
            0);
  EXPECT_STREQ(tppe_get_config(c),
               "{\"read_size\":65536,\"drop_ms\":40,\"clock_system\":true,\"force_sw\":false,\"video_queue\":64,"
               "\"sub_render\":true,\"accurate_seek\":true,\"chapters_min\":2,\"open_timeout_ms\":0,"
               "\"read_timeout_ms\":0,\"passthrough\":\"\",\"fonts_dir\":\"\",\"ca_file\":\"a\\\"b\","
               "\"tls_verify\":false}");

  int32_t o = -9, r = -9;
  EXPECT_EQ(tppe_set_timeouts(c, 1500, 0), 0);
  // A negative timeout leaves that value alone: open stays 1500 from the call before, while read
  // moves from 0 to 2000.
  EXPECT_EQ(tppe_set_timeouts(c, -1, 2000), 0);
  EXPECT_EQ(tppe_timeouts(c, &o, &r), 0);
  EXPECT_EQ(o, 1500);
  EXPECT_EQ(r, 2000);
  EXPECT_EQ(tppe_timeouts(c, nullptr, nullptr), 0);
  tppe_close(c);

  EXPECT_STREQ(tppe_get_config(nullptr), "{}");
  EXPECT_EQ(tppe_set_config(nullptr, "{}"), TPPE_E_INVAL);
  EXPECT_EQ(tppe_set_timeouts(nullptr, 1, 1), TPPE_E_INVAL);
}

// The byte is written straight into the context, bypassing the JSON parser, so the replacement has
// to happen when the text is produced. The lone E9 byte becomes the three bytes EF BF BD, and the
// rest of the path survives.
TEST(EngineOptions, InvalidUtf8BecomesReplacementCharacter) {
  tppe_ctx *c = tt::bare_context();
  // A path with a Latin-1 byte (not UTF-8) must still give a valid JSON text.
  std::snprintf(c->cfg.ca_file, sizeof c->cfg.ca_file, "/certs/caf\xE9.pem");
  std::string text = tppe_get_config(c);
  EXPECT_TRUE(tpjson::is_valid_utf8(text));
  tpjson::Document doc;
  ASSERT_TRUE(doc.parse(text));
  EXPECT_EQ(doc.root().get("ca_file").get_str(), "/certs/caf\xEF\xBF\xBD.pem");
  tppe_close(c);
}

TEST(EngineTextBuffer, JsonStringLiterals) {
  const struct {
    const char *in;
    const char *out;
  } cases[] = {
      {"a\tb\"c\x01\xC3\xA9", "\"a\\tb\\\"c\\u0001\xC3\xA9\""},
      {"\b\f\n\r\\\x1f\x7f", "\"\\b\\f\\n\\r\\\\\\u001f\x7f\""},
      {"", "\"\""},
      {"\xE2\x82\xAC \xF0\x9F\x8E\xAC", "\"\xE2\x82\xAC \xF0\x9F\x8E\xAC\""},                  // valid 3- and 4-byte
      {"x\xFFy", "\"x\xEF\xBF\xBDy\""},                                                           // invalid byte
      {"\xC3", "\"\xEF\xBF\xBD\""},                                                               // cut sequence
      {"\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},                                               // overlong
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},                               // surrogate
  };
  for (const auto &k : cases) {
    tppe_buf b{};
    tppe_buf_json_str(&b, k.in);
    EXPECT_STREQ(b.data, k.out) << k.in;
    EXPECT_TRUE(tpjson::is_valid_utf8(b.data));
    tppe_buf_free(&b);
  }
  tppe_buf b{};
  // A null string is written as an empty JSON string, not as the word null.
  tppe_buf_json_str(&b, nullptr);
  EXPECT_STREQ(b.data, "\"\"");
  tppe_buf_free(&b);
}

TEST(EngineTextBuffer, GrowsAndFormatsLongOutput) {
  tppe_buf b{};
  tppe_buf_reset(&b);
  tppe_buf_puts(&b, "ab");
  EXPECT_EQ(b.cap, 512u);
  std::string big(5000, 'x');
  tppe_buf_printf(&b, "[%s]%d", big.c_str(), 7);
  EXPECT_EQ(std::string(b.data), "ab[" + big + "]7");
  EXPECT_EQ(b.len, 5005u);
  // The length is 2 + 1 + 5000 + 1 + 1 = 5005. With the terminator that passes 4096, so 8192 is
  // the first doubling of 512 that fits.
  EXPECT_EQ(b.cap, 8192u);
  // A null source or a null buffer is ignored, even with a nonzero length.
  tppe_buf_put(&b, nullptr, 3);
  tppe_buf_put(nullptr, "x", 1);
  EXPECT_EQ(b.len, 5005u);
  tppe_buf_reset(&b);
  EXPECT_STREQ(b.data, "");
  tppe_buf_free(&b);
  EXPECT_EQ(b.data, nullptr);
  EXPECT_EQ(b.cap, 0u);
}

// Numbers written by the engine ignore a comma-decimal process locale.
TEST(EngineTextBuffer, NumbersIgnoreTheLocale) {
  tt::TempDir dir;
  std::string log;
  // Builds the locale in the temporary directory, so the test does not depend on which locales the
  // machine has installed.
  ASSERT_EQ(tt::run("localedef -i de_DE -f UTF-8 '" + dir.file("de_DE.UTF-8") + "' 2>&1", &log), 0) << log;
  // Has to precede setlocale, which looks in LOCPATH for the compiled locale.
  setenv("LOCPATH", dir.path().c_str(), 1);
  ASSERT_NE(setlocale(LC_ALL, "de_DE.UTF-8"), nullptr);
  char plain[32];
  std::snprintf(plain, sizeof plain, "%.3f", 1.5);
  EXPECT_STREQ(plain, "1,500");  // the locale is really in force

  tppe_buf b{};
  tppe_buf_printf(&b, "%.3f %d", 1.5, 1234567);
  EXPECT_STREQ(b.data, "1.500 1234567");
  tppe_buf_free(&b);
  tppe_ctx *c = tt::bare_context();
  tppe_set_err(c, -3, "rate %.2f", 0.25);
  EXPECT_STREQ(tppe_last_error(c), "rate 0.25");
  tppe_close(c);

  // The locale belongs to the whole process; left in place, it would change number formatting in
  // tests that run later.
  setlocale(LC_ALL, "C");
  unsetenv("LOCPATH");
}

TEST(EngineErrors, ContextAndOpenErrors) {
  EXPECT_STREQ(tppe_version(), "1.1.0");
  EXPECT_EQ(tppe_last_error_code(nullptr), TPPE_E_INVAL);
  EXPECT_STREQ(tppe_last_error(nullptr), "");
  EXPECT_EQ(tppe_is_closed(nullptr), 1);
  tppe_close(nullptr);

  tppe_ctx *c = tt::bare_context();
  EXPECT_EQ(tppe_last_error_code(c), 0);
  EXPECT_STREQ(tppe_last_error(c), "");
  EXPECT_EQ(tppe_is_closed(c), 0);
  // The code passed in is also the return value, so a caller can record an error and return it in
  // one statement.
  EXPECT_EQ(tppe_set_err(c, -6, "stream %s", "index out of range"), -6);
  EXPECT_EQ(tppe_last_error_code(c), -6);
  EXPECT_STREQ(tppe_last_error(c), "stream index out of range");
  std::string huge(3000, 'e');
  tppe_set_err(c, -3, "%s", huge.c_str());
  EXPECT_EQ(std::strlen(tppe_last_error(c)), 1023u);
  // The context keeps the engine code -2; the FFmpeg error only supplies the text after "op: ".
  EXPECT_EQ(tppe_set_err_av(c, -2, AVERROR_EOF, "op"), -2);
  EXPECT_STREQ(tppe_last_error(c), "op: End of file");
  EXPECT_EQ(tppe_set_err(nullptr, -7, "x"), -7);
  tppe_close(c);

  tt::TempDir dir;
  std::string missing = dir.file("missing.mp4");
  EXPECT_EQ(tppe_open_path(missing.c_str(), nullptr), nullptr);
  EXPECT_EQ(tppe_last_open_error_code(), TPPE_E_OPEN);
  // rfind with position 0 tests for a prefix; the system's wording after it is left open.
  EXPECT_EQ(std::string(tppe_last_open_error()).rfind("avformat_open_input: ", 0), 0u) << tppe_last_open_error();
  // Opens that fail before reading replace the error too: the last one is never a stale one.
  for (const char *url : {"", static_cast<const char *>(nullptr)}) {
    // Leaves TPPE_E_OPEN behind first, so the TPPE_E_INVAL seen below can only come from the
    // second open.
    EXPECT_EQ(tppe_open_path(missing.c_str(), nullptr), nullptr);
    EXPECT_EQ(tppe_open_path(url, nullptr), nullptr);
    EXPECT_EQ(tppe_last_open_error_code(), TPPE_E_INVAL);
    EXPECT_STREQ(tppe_last_open_error(), "empty URL");
  }
  EXPECT_EQ(tppe_open_path(missing.c_str(), nullptr), nullptr);
  tppe_io no_read{};
  EXPECT_EQ(tppe_open_io(&no_read, "x.mp4", nullptr), nullptr);
  EXPECT_EQ(tppe_last_open_error_code(), TPPE_E_INVAL);
  EXPECT_STREQ(tppe_last_open_error(), "no I/O table or read function");

  // Noise named as raw H.264 opens but cannot be probed: the text says why.
  std::string noise;
  uint32_t x = 12345;
  // The generator wraps in 32-bit unsigned arithmetic and starts from a fixed seed, so every run
  // writes the same bytes.
  for (int i = 0; i < 20000; i++) noise.push_back(char((x = x * 1103515245u + 12345u) >> 24));
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before it is opened below.
  std::ofstream(dir.file("noise.h264"), std::ios::binary) << noise;
  EXPECT_EQ(tppe_open_path(dir.file("noise.h264").c_str(), nullptr), nullptr);
  EXPECT_EQ(tppe_last_open_error_code(), TPPE_E_OPEN);
  EXPECT_STREQ(tppe_last_open_error(), "probe failed: avformat_find_stream_info: Invalid data found when processing input");
}

TEST(EngineTime, ConversionsAndKinds) {
  // Results count 100 ns ticks: 90000 units of 1/90000 s are one second, or 10000000. Without a
  // context no start is subtracted.
  EXPECT_EQ(tppe_pts(nullptr, 1, 90000, 90000), 10000000);
  tppe_ctx *c = tt::bare_context();
  EXPECT_EQ(tppe_pts(c, 1, 90000, 90000), 10000000);
  c->start_ticks = 5000000;  // a medium starting at 0.5 s
  EXPECT_EQ(tppe_pts(c, 1, 90000, 90000), 5000000);
  // A missing timestamp counts as 0, as does a zero denominator on the next line, so only the
  // subtracted start remains.
  EXPECT_EQ(tppe_pts(c, 1, 90000, AV_NOPTS_VALUE), -5000000);
  EXPECT_EQ(tppe_pts(c, 1, 0, 5), -5000000);
  EXPECT_EQ(tppe_pts_ticks(c, 7000000), 2000000);
  EXPECT_EQ(tppe_pts_ticks(nullptr, 7000000), 7000000);
  c->start_ticks = -3;  // a start before the clock's wrap
  // 1 ms is 10000 ticks, and subtracting a start of -3 gives 10003.
  EXPECT_EQ(tppe_pts(c, 1, 1000, 1), 10003);
  EXPECT_EQ(tppe_pts_ticks(c, 7), 10);
  // Hostile timestamps saturate instead of overflowing.
  EXPECT_EQ(tppe_pts(c, 1000, 1, INT64_MAX - 1), INT64_MAX);
  // Uses INT64_MIN + 1 because INT64_MIN itself is AV_NOPTS_VALUE and would be taken as a missing
  // timestamp.
  EXPECT_EQ(tppe_pts(c, 1000, 1, INT64_MIN + 1), INT64_MIN);
  tppe_close(c);
  // tppe_ts takes no context, so no start is subtracted: 1/25 s is 400000 ticks.
  EXPECT_EQ(tppe_ts(1, 25, 1), 400000);
  EXPECT_EQ(tppe_ts(1, 0, 1), 0);
  EXPECT_EQ(tppe_ts(1, 25, AV_NOPTS_VALUE), 0);
  EXPECT_EQ(tppe_ts(1, 3, 1), 3333333);  // truncated

  const struct {
    int type;
    int kind;
    const char *name;
  } kinds[] = {{AVMEDIA_TYPE_VIDEO, 1, "video"},
               {AVMEDIA_TYPE_AUDIO, 2, "audio"},
               {AVMEDIA_TYPE_SUBTITLE, 3, "subtitle"},
               {AVMEDIA_TYPE_DATA, 4, "data"},
               {AVMEDIA_TYPE_ATTACHMENT, 0, "unknown"},
               {AVMEDIA_TYPE_UNKNOWN, 0, "unknown"}};
  for (const auto &k : kinds) {
    EXPECT_EQ(tppe_kind_of(k.type), k.kind);
    EXPECT_STREQ(tppe_kind_name(k.kind), k.name);
  }
  EXPECT_STREQ(tppe_kind_name(9), "unknown");
  int64_t a = tppe_now_ns(), b = tppe_now_ns();
  // Equal readings are allowed, since two calls may fall within one clock step.
  EXPECT_LE(a, b);
}

}  // namespace
