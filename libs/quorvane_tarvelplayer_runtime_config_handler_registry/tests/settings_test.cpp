// The settings reader, writers, key edits, secret detection and scrubbing.
#include <gtest/gtest.h>

#include <string>

#include "tprch.h"

namespace {

// Checks the calls that work on settings text alone, with no handler or transport involved.
// Settings go in as a JSON string, the return value is a code or a count, and rewritten text is
// read from tprch_result. Failures are matched by their full message, whose prefix names the
// operation that refused the input.
class TprchSettings : public ::testing::Test {
 protected:
  void SetUp() override { tprch_reset(); }
};

// Expects success and returns a copy of the result, so later calls cannot disturb it. On failure
// the input and the registry's message appear in the test output.
std::string norm(const std::string& s) {
  EXPECT_EQ(tprch_settings_normalize(s.c_str()), 0) << s << ": " << tprch_last_error();
  return tprch_result();
}

TEST_F(TprchSettings, Normalises) {
  EXPECT_EQ(norm("{\"a\":1,\"b\":true,\"c\":null,\"d\":\"x\"}"), "{\"a\":\"1\",\"b\":\"true\",\"c\":null,\"d\":\"x\"}");
  // Number text is kept as written: 1.50e+2 does not become 150, and -0 keeps its sign.
  EXPECT_EQ(norm(" {\"n\": 1.50e+2 , \"m\":-0, \"k\":false} \r\n\t"), "{\"n\":\"1.50e+2\",\"m\":\"-0\",\"k\":\"false\"}");
  EXPECT_EQ(norm("{}"), "{}");
  // For a repeated key the last value wins but the first position is kept, so a stays ahead of b.
  EXPECT_EQ(norm("{\"a\":1,\"b\":\"x\",\"a\":2}"), "{\"a\":\"2\",\"b\":\"x\"}");
  EXPECT_EQ(tprch_settings_count("{\"a\":1,\"a\":2}"), 1);
  // Escapes: surrogate pair, lone surrogates, single quote, NUL, and the writer's own forms.
  EXPECT_EQ(norm("{\"e\":\"\\ud83d\\ude00\"}"), "{\"e\":\"\xF0\x9F\x98\x80\"}");
  // A surrogate without its partner becomes U+FFFD, the bytes EF BF BD.
  EXPECT_EQ(norm("{\"e\":\"\\ud83d\"}"), "{\"e\":\"\xEF\xBF\xBD\"}");
  // The expected literal is split before A because a hex escape would otherwise take A as another
  // digit.
  EXPECT_EQ(norm("{\"e\":\"\\ud83dA\"}"), "{\"e\":\"\xEF\xBF\xBD" "A\"}");
  EXPECT_EQ(norm("{\"e\":\"\\ud83d\\u0041\"}"), "{\"e\":\"\xEF\xBF\xBD" "A\"}");
  EXPECT_EQ(norm("{\"e\":\"\\ude00\"}"), "{\"e\":\"\xEF\xBF\xBD\"}");
  EXPECT_EQ(norm("{\"e\":\"\\'\\/\\u0000\\u001f\\b\\f\\n\\r\\t\"}"), "{\"e\":\"'/\\u0000\\u001f\\b\\f\\n\\r\\t\"}");
  EXPECT_EQ(norm("{\"e\":\"\xE2\x80\xA8\xE2\x80\xA9\xC2\x85\x7F\"}"), "{\"e\":\"\\u2028\\u2029\\u0085\x7F\"}");
  // Raw control bytes inside a string are kept and written escaped.
  EXPECT_EQ(norm(std::string("{\"e\":\"a\tb\"}")), "{\"e\":\"a\\tb\"}");
}

TEST_F(TprchSettings, ReaderMessages) {
  // The messages show where the reader stops. "null" counts as empty only when nothing follows it,
  // so "null " is reported as a non-object. A value ends at its last valid character: 01 is read
  // as 0 and truex as true, and the leftover then fails as a missing comma or brace.
  struct Case {
    std::string text;
    const char* msg;
  } cases[] = {
      {"", "settings are empty (no dictionary)"},
      {"   ", "settings are empty (no dictionary)"},
      {"null", "settings are empty (no dictionary)"},
      {" null", "settings are empty (no dictionary)"},
      {"null ", "settings must be a JSON object"},
      {"[]", "settings must be a JSON object"},
      {"{\"a\":1} x", "trailing characters after the settings object"},
      {"{\"a\":1,}", "expected a quoted key"},
      {"{'a':1}", "expected a quoted key"},
      {"{a:1}", "expected a quoted key"},
      {"{\"a\" 1}", "expected ':'"},
      {"{\"a\":", "expected a value"},
      {"{\"a\":{}}", "nested object/array values are not settings (C# throws too)"},
      {"{\"a\":[1]}", "nested object/array values are not settings (C# throws too)"},
      {"{\"a\":word}", "bad value"},
      {"{\"a\":tru}", "bad value"},
      {"{\"a\":truex}", "expected ',' or '}'"},
      {"{\"a\":01}", "expected ',' or '}'"},
      {"{\"a\":-}", "bad number"},
      {"{\"a\":1.}", "bad number"},
      {"{\"a\":1e}", "bad number"},
      {"{\"a\":1 \"b\":2}", "expected ',' or '}'"},
      {"{\"a\":1", "expected ',' or '}'"},
      {"{\"a\":\"x", "unterminated string"},
      {"{\"a\":\"\\x\"}", "bad escape"},
      {"{\"a\":\"\\", "bad escape"},
      {"{\"a\":\"\\u12g4\"}", "bad \\u escape"},
      {"{\"a\":\"\\ud83d\\u12\"}", "bad \\u escape"},
      {"{\"a\":\"\xC0\xAF\"}", "settings are not valid UTF-8"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tprch_settings_normalize(c.text.c_str()), -8) << c.text;
    EXPECT_EQ(std::string(tprch_last_error()), std::string("normalize: ") + c.msg) << c.text;
    // The previous result must not remain readable after a failure.
    EXPECT_STREQ(tprch_result(), "");
  }
  // A NULL pointer has its own message, separate from the one for empty text.
  EXPECT_EQ(tprch_settings_redact(nullptr), -8);
  EXPECT_STREQ(tprch_last_error(), "redact: settings are NULL");
}

TEST_F(TprchSettings, Limits) {
  std::string many = "{";
  // Builds k0 to k4095, exactly the 4096 keys allowed, and leaves the object open so each check
  // can append its own ending.
  for (int i = 0; i < 4096; i++) many += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":1";
  EXPECT_EQ(tprch_settings_count((many + "}").c_str()), 4096);
  // At the limit, repeating k1 replaces its value and still counts 4096, while x would be key 4097
  // and fails.
  EXPECT_EQ(tprch_settings_count((many + ",\"k1\":2}").c_str()), 4096);
  EXPECT_EQ(tprch_settings_count((many + ",\"x\":1}").c_str()), -8);
  EXPECT_STREQ(tprch_last_error(), "count: too many keys or out of memory");

  // The wrapper takes 8 bytes, 6 before the value and 2 after it, so the text is exactly 8388608
  // bytes long.
  std::string big = "{\"a\":\"" + std::string(8388608 - 8, 'x') + "\"}";
  ASSERT_EQ(big.size(), 8388608u);
  EXPECT_EQ(tprch_settings_count(big.c_str()), 1);
  // Index 6 is just inside the string value, so the JSON stays well-formed and only the size is
  // over, by one byte.
  big.insert(6, "x");
  EXPECT_EQ(tprch_settings_count(big.c_str()), -8);
  EXPECT_STREQ(tprch_last_error(), "count: settings too large");
}

TEST_F(TprchSettings, KeyOperations) {
  // The operations return new text and leave s alone, so each check starts again from the same
  // three keys.
  const char* s = "{\"a\":1,\"n\":null,\"b\":\"x\"}";
  EXPECT_EQ(tprch_settings_keys(s), 0);
  EXPECT_STREQ(tprch_result(), "[\"a\",\"n\",\"b\"]");
  EXPECT_EQ(tprch_settings_keys("{}"), 0);
  EXPECT_STREQ(tprch_result(), "[]");
  // A key whose value is null is present here, although get answers -2 for it with a message
  // different from the one for an absent key.
  EXPECT_EQ(tprch_settings_has(s, "n"), 1);
  EXPECT_EQ(tprch_settings_has(s, "A"), 0);
  EXPECT_EQ(tprch_settings_has(s, nullptr), -8);
  EXPECT_STREQ(tprch_last_error(), "has: NULL key");
  EXPECT_EQ(tprch_settings_get(s, "a"), 0);
  EXPECT_STREQ(tprch_result(), "1");
  EXPECT_EQ(tprch_settings_get(s, "n"), -2);
  EXPECT_STREQ(tprch_last_error(), "get: key 'n' is null");
  EXPECT_EQ(tprch_settings_get(s, "z"), -2);
  EXPECT_STREQ(tprch_last_error(), "get: key 'z' is absent");
  EXPECT_EQ(tprch_settings_get(s, nullptr), -8);

  EXPECT_EQ(tprch_settings_set(s, "a", "9"), 0);
  EXPECT_STREQ(tprch_result(), "{\"a\":\"9\",\"n\":null,\"b\":\"x\"}");
  // A NULL value is written as JSON null, and a new key goes to the end. A NULL key is refused.
  EXPECT_EQ(tprch_settings_set(s, "c", nullptr), 0);
  EXPECT_STREQ(tprch_result(), "{\"a\":\"1\",\"n\":null,\"b\":\"x\",\"c\":null}");
  // The byte FF cannot occur in UTF-8.
  EXPECT_EQ(tprch_settings_set(s, "c", "\xFF"), -8);
  EXPECT_STREQ(tprch_last_error(), "set: key/value must be non-NULL UTF-8");
  EXPECT_EQ(tprch_settings_set(s, nullptr, "v"), -8);

  EXPECT_EQ(tprch_settings_remove(s, "n"), 0);
  EXPECT_STREQ(tprch_result(), "{\"a\":\"1\",\"b\":\"x\"}");
  // Removing an absent key succeeds and still returns the normalised text.
  EXPECT_EQ(tprch_settings_remove(s, "zz"), 0);
  EXPECT_STREQ(tprch_result(), "{\"a\":\"1\",\"n\":null,\"b\":\"x\"}");
  EXPECT_EQ(tprch_settings_remove(s, nullptr), -8);
  EXPECT_STREQ(tprch_last_error(), "remove: NULL key");

  // Delta values overwrite in place and new keys are appended. A null in the delta stores null
  // instead of removing the key, and n, which the delta does not mention, is unchanged.
  EXPECT_EQ(tprch_settings_merge(s, "{\"b\":null,\"z\":true,\"a\":\"2\"}"), 0);
  EXPECT_STREQ(tprch_result(), "{\"a\":\"2\",\"n\":null,\"b\":null,\"z\":\"true\"}");
  EXPECT_EQ(tprch_settings_merge(s, "{"), -8);
  EXPECT_STREQ(tprch_last_error(), "merge delta: expected a quoted key");
  EXPECT_EQ(tprch_settings_merge("x", "{}"), -8);
  EXPECT_STREQ(tprch_last_error(), "merge base: settings must be a JSON object");
}

TEST_F(TprchSettings, SecretKeys) {
  // Letter case is ignored, and the letters "key" alone do not decide: KEY and ServerKey are
  // secret, while keyword, apikeys and PublicKey in the next list are not.
  for (const char* k : {"Password", "X-Auth-Token", "ApiKey", "KEY", "Cookie", "passwd", "MyPasscode", "client_secret",
                        "api_key", "ServerKey", "PWD", "Authorization", "RefreshToken"})
    EXPECT_EQ(tprch_is_secret_key(k), 1) << k;
  for (const char* k : {"apikeys", "keyword", "auth", "PublicKey", "User", ""}) EXPECT_EQ(tprch_is_secret_key(k), 0) << k;
  EXPECT_EQ(tprch_is_secret_key(nullptr), 0);
}

TEST_F(TprchSettings, Redaction) {
  // Empty and null secrets stay visible as such. Config and Other have harmless names but are
  // masked whole because their text holds an object with a secret key inside. Plain holds no
  // secret, and Brace is not a readable object, so both stay as they are.
  EXPECT_EQ(tprch_settings_redact("{\"User\":\"bob\",\"Password\":\"hunter2\",\"Token\":\"\",\"ApiKey\":null,"
                                  "\"Config\":\"{\\\"secret\\\":\\\"x\\\"}\",\"Other\":\"{\\\"a\\\":{\\\"key\\\":1}}\","
                                  "\"Plain\":\"{\\\"a\\\":\\\"b\\\"}\",\"Brace\":\"{\"}"),
            0);
  EXPECT_STREQ(tprch_result(), "{\"User\":\"bob\",\"Password\":\"***\",\"Token\":\"\",\"ApiKey\":null,"
                               "\"Config\":\"***\",\"Other\":\"***\",\"Plain\":\"{\\\"a\\\":\\\"b\\\"}\",\"Brace\":\"{\"}");
}

TEST_F(TprchSettings, Scrubbing) {
  // In the Config row the whole value has to be replaced before its inner secret, or
  // {"secret":"***"} would be left in the text. In the Pwd row seven letters hold two matches of
  // three, which leaves one a.
  struct Case {
    const char* settings;
    std::string text;
    std::string want;
  } cases[] = {
      // raw, percent-encoded and JSON-escaped forms of one secret
      {"{\"Password\":\"p w/\\\"d\"}", "raw p w/\"d enc p%20w%2F%22d json p w/\\\"d", "raw *** enc *** json ***"},
      // a secret of two bytes is never replaced, three bytes are
      {"{\"Token\":\"ab\"}", "ab cab", "ab cab"},
      {"{\"Token\":\"abc\"}", "abc xabcx", "*** x***x"},
      // a value that is itself a settings object: the whole text and its inner secret
      {"{\"Config\":\"{\\\"secret\\\":\\\"s3cr3t!\\\"}\"}", "got {\"secret\":\"s3cr3t!\"} and s3cr3t%21", "got *** and ***"},
      // nested two levels deep: only the innermost secret is named in the text
      {"{\"OuterSecret\":\"{\\\"Inner\\\":\\\"{\\\\\\\"apikey\\\\\\\":\\\\\\\"deepvalue\\\\\\\"}\\\"}\"}", "k=deepvalue",
       "k=***"},
      // not secret: a plain key
      {"{\"User\":\"alice\"}", "user alice", "user alice"},
      // non-overlapping, left to right
      {"{\"Pwd\":\"aaa\"}", "aaaaaaa", "******a"},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(tprch_scrub(c.text.c_str(), c.settings), 0) << c.settings << ": " << tprch_last_error();
    EXPECT_EQ(std::string(tprch_result()), c.want) << c.settings;
  }
  // NULL text is treated as empty and succeeds; only unreadable settings are an error.
  EXPECT_EQ(tprch_scrub(nullptr, "{}"), 0);
  EXPECT_STREQ(tprch_result(), "");
  EXPECT_EQ(tprch_scrub("x", "[]"), -8);
  EXPECT_STREQ(tprch_last_error(), "scrub: settings must be a JSON object");
}

}  // namespace
