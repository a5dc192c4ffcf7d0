// Dispatch: matching, the growing guarded buffer, fall-through, output checks,
// validate merging and scrubbed errors.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tprch.h"

namespace {

// What the scripted records answer; each call is logged.
struct Script {
  // Returned after out has been written, so an error code can carry its JSON text.
  int rc = 0;
  std::string out;
  bool fill = false;     // fill the whole capacity without a NUL
  int overrun = 0;       // bytes written past the capacity
  int fits_from = 0;     // answer -9 below this capacity
} g_a, g_b;
// One capacity per call of either record, so the contents show the growth steps, and an empty
// vector shows that no record was called.
std::vector<int> g_caps;
// Only the last call is kept, and SetUp does not clear these.
std::string g_settings_seen, g_arg_seen;

// Plays the script in a fixed order of precedence: overrun, unterminated fill, too small, then the
// real output with rc. The call is logged before any of these, so refused and retried calls count
// as well.
int answer(Script& s, const char* settings, const char* arg, char* out, int cap) {
  g_caps.push_back(cap);
  g_settings_seen = settings;
  // Keeps a null argument apart from an empty one; the validate wrappers pass null here.
  g_arg_seen = arg ? arg : "(null)";
  // -9 is the code that normally asks for a bigger buffer, so the damage past cap has to outrank
  // it.
  if (s.overrun) {
    memset(out, 'x', (size_t)cap + (size_t)s.overrun);
    return -9;
  }
  // Returns OK but leaves no NUL within cap, until cap reaches fits_from. With 262144, the first
  // call at 65536 ends here and the second gets the real output.
  if (s.fill && cap < s.fits_from) {
    memset(out, 'x', (size_t)cap);
    return 0;
  }
  if (cap < s.fits_from) return -9;
  if (s.out.size() >= (size_t)cap) return -9;
  memcpy(out, s.out.c_str(), s.out.size() + 1);
  return s.rc;
}

// The record callbacks have no argument that names a script, so each record needs its own thin
// wrappers: the a_ set plays g_a and the b_ set plays g_b.
int a_v(const quorvane_io*, const char* st, char* out, int cap) { return answer(g_a, st, nullptr, out, cap); }
int a_l(const quorvane_io*, const char* st, const char* p, char* out, int cap) { return answer(g_a, st, p, out, cap); }
int a_s(const quorvane_io*, const char* st, const char* e, char* out, int cap) { return answer(g_a, st, e, out, cap); }
int a_d(const quorvane_io*, const char* st, const char* c, char* out, int cap) { return answer(g_a, st, c, out, cap); }
int b_v(const quorvane_io*, const char* st, char* out, int cap) { return answer(g_b, st, nullptr, out, cap); }
int b_l(const quorvane_io*, const char* st, const char* p, char* out, int cap) { return answer(g_b, st, p, out, cap); }

// Both records claim SMB2, so the order of registration decides which is asked first. 0x27
// declares all four functions; 0x21 declares only validate and list, which leaves k_b without
// stream_url and download.
tprch_handler k_a = {"SMB2", 0x27, a_v, a_l, a_s, a_d};
tprch_handler k_b = {"SMB2", 0x21, b_v, b_l, nullptr, nullptr};

const char* kS = "{\"RuntimeType\":\"SMB2\",\"User\":\"u\"}";

class TprchDispatch : public ::testing::Test {
 protected:
  // Registry and scripts are process-wide, so a record left over from one test would take part in
  // the matching of the next.
  void SetUp() override {
    tprch_reset();
    g_a = Script();
    g_b = Script();
    g_caps.clear();
  }
  void TearDown() override { tprch_reset(); }
};

TEST_F(TprchDispatch, SettingsAndMatchingErrors) {
  tprch_register(&k_a);
  // Null settings, text without a dictionary and a dictionary without a usable RuntimeType have
  // different messages but share the code -8. A null or empty RuntimeType counts as missing.
  struct Case {
    const char* settings;
    const char* msg;
  } cases[] = {
      {nullptr, "validate: settings: settings are NULL"},
      {"", "validate: settings: settings are empty (no dictionary)"},
      {"null", "validate: settings: settings are empty (no dictionary)"},
      {"  ", "validate: settings: settings are empty (no dictionary)"},
      {"{}", "validate: settings have no RuntimeType"},
      {"{\"RuntimeType\":null}", "validate: settings have no RuntimeType"},
      {"{\"RuntimeType\":\"\"}", "validate: settings have no RuntimeType"},
      {"{\"RuntimeType\":\"FTP\"}", "validate: no handler registered for RuntimeType 'FTP'"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tprch_validate(c.settings), -8) << c.msg;
    EXPECT_STREQ(tprch_last_error(), c.msg);
  }
  // 65 is one past the limit, and the length is refused before the lookup, which would give the
  // message about a missing handler.
  std::string longrt = "{\"RuntimeType\":\"" + std::string(65, 'A') + "\"}";
  EXPECT_EQ(tprch_list(longrt.c_str(), ""), -8);
  EXPECT_STREQ(tprch_last_error(), "list: RuntimeType longer than 64 bytes");

  // Here the type matches, so the empty argument is what gets reported. With FTP below the entry
  // is just as empty, yet the message is about the handler: matching comes first.
  EXPECT_EQ(tprch_stream_url(kS, ""), -8);
  EXPECT_STREQ(tprch_last_error(), "stream_url: entry JSON is empty");
  EXPECT_EQ(tprch_download(kS, nullptr), -8);
  EXPECT_STREQ(tprch_last_error(), "download: config JSON is empty");
  EXPECT_EQ(tprch_stream_url("{\"RuntimeType\":\"FTP\"}", ""), -8);
  EXPECT_STREQ(tprch_last_error(), "stream_url: no handler registered for RuntimeType 'FTP'");
  // All of the calls above were refused before a record ran.
  EXPECT_TRUE(g_caps.empty());
}

TEST_F(TprchDispatch, RecordsGetNormalisedSettingsAndArguments) {
  tprch_register(&k_a);
  g_a.out = "[]";
  // Records can count on text values: 445 arrives as "445" and true as "true", the blanks between
  // members are gone, and the null path becomes an empty string.
  ASSERT_EQ(tprch_list("{\"RuntimeType\":\"SMB2\", \"Port\": 445, \"Ssl\": true}", nullptr), 0);
  EXPECT_EQ(g_settings_seen, "{\"RuntimeType\":\"SMB2\",\"Port\":\"445\",\"Ssl\":\"true\"}");
  EXPECT_EQ(g_arg_seen, "");
  // 65536 is the first capacity tried, and a record whose output fits is called once.
  EXPECT_EQ(g_caps, std::vector<int>{65536});
  EXPECT_STREQ(tprch_result(), "[]");
}

TEST_F(TprchDispatch, GrowsOnBufferTooSmallAndMissingNul) {
  tprch_register(&k_a);
  g_a.out = "[]";
  g_a.fill = true;
  // Output without a NUL counts as too small although the record returned 0, and the call is
  // repeated with four times the capacity.
  g_a.fits_from = 262144;
  ASSERT_EQ(tprch_list(kS, ""), 0) << tprch_last_error();
  EXPECT_EQ(g_caps, (std::vector<int>{65536, 262144}));

  g_caps.clear();
  g_a.fill = false;
  // Each step multiplies by four, so 65536 reaches 16777216 on the fifth call, which is the last
  // one made.
  g_a.fits_from = 16777216;
  ASSERT_EQ(tprch_list(kS, ""), 0) << tprch_last_error();
  EXPECT_EQ(g_caps, (std::vector<int>{65536, 262144, 1048576, 4194304, 16777216}));

  g_caps.clear();
  // 1073741824 lies above each step, so the record refuses all five calls and the dispatcher gives
  // up with -9.
  g_a.fits_from = 1 << 30;
  EXPECT_EQ(tprch_list(kS, ""), -9);
  EXPECT_EQ(g_caps.size(), 5u);
  EXPECT_STREQ(tprch_last_error(), "SMB2.list: output larger than 8388608 bytes");
}

TEST_F(TprchDispatch, CanaryStopsTheCall) {
  tprch_register(&k_a);
  tprch_register(&k_b);
  // One byte past cap is enough. The first record returns -9, which would otherwise mean a retry,
  // and the second has a good answer ready; neither route may be taken once memory has been
  // overwritten.
  g_a.overrun = 1;
  g_b.out = "[]";
  EXPECT_EQ(tprch_list(kS, ""), -5);
  EXPECT_STREQ(tprch_last_error(), "SMB2.list: handler wrote past its buffer (cap 65536)");
  EXPECT_EQ(g_caps, std::vector<int>{65536});  // neither retried nor passed on
}

TEST_F(TprchDispatch, FallThroughOnNotSupported) {
  tprch_register(&k_a);
  tprch_register(&k_b);
  // -6 hands the call on to the next record of the same type, and the output that came with it is
  // dropped.
  g_a.rc = -6;
  g_a.out = "{}";
  g_b.out = "[{\"name\":\"b\",\"path\":\"/b\"}]";
  ASSERT_EQ(tprch_list(kS, ""), 0);
  EXPECT_STREQ(tprch_result(), "[{\"name\":\"b\",\"path\":\"/b\"}]");
  // When both records answer -6, the error names the type and the operation instead of a single
  // record's call.
  g_b.rc = -6;
  g_b.out = "{}";
  EXPECT_EQ(tprch_list(kS, ""), -6);
  EXPECT_STREQ(tprch_last_error(), "list: no handler for RuntimeType 'SMB2' supports list");
  // A record without the bit is skipped: k_b has no stream_url.
  tprch_reset();
  // k_b lacks bit 0x02, so its null stream_url pointer is not called.
  tprch_register(&k_b);
  EXPECT_EQ(tprch_stream_url(kS, "{}"), -6);
  EXPECT_STREQ(tprch_last_error(), "stream_url: no handler for RuntimeType 'SMB2' supports stream_url");
}

TEST_F(TprchDispatch, RecordErrorsAndUndefinedCodes) {
  tprch_register(&k_a);
  // The message is put together from the record's type and operation, the name of the code, and
  // then the record's own error text.
  g_a.rc = -2;
  g_a.out = "{\"error\":\"gone\"}";
  EXPECT_EQ(tprch_list(kS, ""), -2);
  EXPECT_STREQ(tprch_last_error(), "SMB2.list: not found: gone");
  g_a.rc = -4;
  // An error that is not a string, or output that is not JSON as below, costs only the detail: the
  // code -4 stands.
  g_a.out = "{\"error\":5}";
  EXPECT_EQ(tprch_list(kS, ""), -4);
  EXPECT_STREQ(tprch_last_error(), "SMB2.list: network");
  g_a.out = "not json";
  EXPECT_EQ(tprch_list(kS, ""), -4);
  EXPECT_STREQ(tprch_last_error(), "SMB2.list: network");
  // 3 and -10 lie on either side of the range from -9 to 0. Such a code becomes -5 instead of
  // reaching the caller as it is.
  g_a.rc = 3;
  g_a.out = "[]";
  EXPECT_EQ(tprch_list(kS, ""), -5);
  EXPECT_STREQ(tprch_last_error(), "SMB2.list: handler returned an undefined code 3");
  g_a.rc = -10;
  EXPECT_EQ(tprch_list(kS, ""), -5);
  EXPECT_STREQ(tprch_last_error(), "SMB2.list: handler returned an undefined code -10");
  // A failed call leaves an empty result, not the [] that the record wrote.
  EXPECT_STREQ(tprch_result(), "");
}

TEST_F(TprchDispatch, ErrorsAreScrubbed) {
  tprch_register(&k_a);
  g_a.rc = -1;
  // The key occurs once as given and once with its ! percent-encoded as %21; both forms must come
  // out as ***.
  g_a.out = "{\"error\":\"key s3cretKey! refused (s3cretKey%21)\"}";
  EXPECT_EQ(tprch_list("{\"RuntimeType\":\"SMB2\",\"APIKey\":\"s3cretKey!\"}", ""), -1);
  EXPECT_STREQ(tprch_last_error(), "SMB2.list: auth: key *** refused (***)");
  // Messages naming the runtime type are scrubbed too.
  EXPECT_EQ(tprch_list("{\"RuntimeType\":\"hunter22\",\"Password\":\"hunter22\"}", ""), -8);
  EXPECT_STREQ(tprch_last_error(), "list: no handler registered for RuntimeType '***'");
}

TEST_F(TprchDispatch, ListOutputChecks) {
  tprch_register(&k_a);
  struct Case {
    const char* out;
    const char* msg;  // nullptr: accepted
    const char* result;
  } cases[] = {
      {"{\"items\":[{\"name\":\"a\",\"path\":\"/a\",\"size\":-1}]}", nullptr, "[{\"name\":\"a\",\"path\":\"/a\",\"size\":-1}]"},
      {" [ {\"name\":\"a\", \"path\":\"\", \"size\":1.50, \"x\":[1, 2]} ] ", "SMB2.list: item 0: item size is not an integer >= -1", nullptr},
      {"[{\"name\":\"a\",\"path\":\"\",\"mtime_ms\":null,\"year\":2001,\"title\":null,\"id\":\"i\",\"locator\":\"l\",\"x\":1.50}]",
       nullptr, "[{\"name\":\"a\",\"path\":\"\",\"mtime_ms\":null,\"year\":2001,\"title\":null,\"id\":\"i\",\"locator\":\"l\",\"x\":1.50}]"},
      // Numbers keep their text whatever their form; the rest is written compact.
      {"[{\"name\":\"a\",\"path\":\"/a\",\"x\":[-0, 18446744073709551616, -9223372036854775809, 1E2, 0.0]}]", nullptr,
       "[{\"name\":\"a\",\"path\":\"/a\",\"x\":[-0,18446744073709551616,-9223372036854775809,1E2,0.0]}]"},
      {"{\"items\": [{\"name\":\"\\u00e9\", \"path\":\"\\/a\", \"size\":0, \"mtime_ms\":-9223372036854775808,"
       " \"x\":{\"k\":[18446744073709551615,-1]}}]}",
       nullptr,
       "[{\"name\":\"\xC3\xA9\",\"path\":\"/a\",\"size\":0,\"mtime_ms\":-9223372036854775808,"
       "\"x\":{\"k\":[18446744073709551615,-1]}}]"},
      {"[{\"name\":\"a\",\"path\":\"/a\",\"x\":1e400}]", "SMB2.list: handler output is not JSON", nullptr},
      {"[]", nullptr, "[]"},
      {"{\"items\":[]}", nullptr, "[]"},
      {"[1,2", "SMB2.list: handler output is not JSON", nullptr},
      {"[1,]", "SMB2.list: handler output is not JSON", nullptr},
      {"{\"items\":{}}", "SMB2.list: list output is not an items array", nullptr},
      {"\"x\"", "SMB2.list: list output is not an items array", nullptr},
      {"[5]", "SMB2.list: item 0: item is not an object", nullptr},
      {"[{\"name\":\"a\",\"path\":\"/a\"},{}]", "SMB2.list: item 1: item has no name", nullptr},
      {"[{\"name\":\"\",\"path\":\"/a\"}]", "SMB2.list: item 0: item has no name", nullptr},
      {"[{\"name\":\"a/b\",\"path\":\"/a\"}]", "SMB2.list: item 0: item name contains '/'", nullptr},
      {"[{\"name\":\"a\"}]", "SMB2.list: item 0: item has no path", nullptr},
      {"[{\"name\":\"a\",\"path\":\"/a\",\"folder\":1}]", "SMB2.list: item 0: item folder is not a bool", nullptr},
      {"[{\"name\":\"a\",\"path\":\"/a\",\"size\":-2}]", "SMB2.list: item 0: item size is not an integer >= -1", nullptr},
      {"[{\"name\":\"a\",\"path\":\"/a\",\"size\":\"1\"}]", "SMB2.list: item 0: item size is not an integer >= -1", nullptr},
      {"[{\"name\":\"a\",\"path\":\"/a\",\"mtime_ms\":1e3}]", "SMB2.list: item 0: item mtime_ms is not an integer", nullptr},
      {"[{\"name\":\"a\",\"path\":\"/a\",\"year\":\"1999\"}]", "SMB2.list: item 0: item year is not an integer", nullptr},
      {"[{\"name\":\"a\",\"path\":\"/a\",\"title\":1}]", "SMB2.list: item 0: item title is not a string", nullptr},
      {"[{\"name\":\"a\",\"path\":\"/a\",\"id\":1}]", "SMB2.list: item 0: item id is not a string", nullptr},
      {"[{\"name\":\"a\",\"path\":\"/a\",\"locator\":[]}]", "SMB2.list: item 0: item locator is not a string", nullptr},
  };
  for (const Case& c : cases) {
    g_a.out = c.out;
    int rc = tprch_list(kS, "/x");
    if (c.msg) {
      EXPECT_EQ(rc, -5) << c.out;
      EXPECT_STREQ(tprch_last_error(), c.msg) << c.out;
      // An accepted row before this one has left a result behind, and a rejected one must clear
      // it.
      EXPECT_STREQ(tprch_result(), "");
    } else {
      EXPECT_EQ(rc, 0) << c.out << ": " << tprch_last_error();
      EXPECT_STREQ(tprch_result(), c.result);
    }
  }
}

TEST_F(TprchDispatch, StreamAndDownloadOutputChecks) {
  tprch_register(&k_a);
  // headers and InstantSize are optional, with null counting as absent, while url and InstantURL
  // must be non-empty strings.
  struct Case {
    bool stream;
    const char* out;
    const char* msg;
  } cases[] = {
      {true, " {\"url\":\"http://h/v\", \"headers\":{\"A\":\"b\"}} ", nullptr},
      {true, "{\"url\":\"u\",\"headers\":null}", nullptr},
      {true, "[]", "SMB2.stream_url: stream_url output is not an object"},
      {true, "{\"url\":\"\"}", "SMB2.stream_url: stream_url output has no url"},
      {true, "{\"url\":1}", "SMB2.stream_url: stream_url output has no url"},
      {true, "{\"url\":\"u\",\"headers\":[]}", "SMB2.stream_url: stream_url headers is not an object"},
      {true, "{\"url\":\"u\",\"headers\":{\"A\":1}}", "SMB2.stream_url: stream_url header value is not a string"},
      {true, "{url}", "SMB2.stream_url: handler output is not JSON"},
      {false, "{\"InstantURL\":\"u\",\"InstantSize\":null}", nullptr},
      {false, "{\"InstantURL\":\"u\",\"InstantSize\":12}", nullptr},
      {false, "1", "SMB2.download: download output is not an object"},
      {false, "{\"InstantURL\":\"\"}", "SMB2.download: download output has no InstantURL"},
      {false, "{\"InstantURL\":\"u\",\"InstantSize\":1.5}", "SMB2.download: download InstantSize is not an integer"},
  };
  for (const Case& c : cases) {
    g_a.out = c.out;
    int rc = c.stream ? tprch_stream_url(kS, "{\"id\":\"1\"}") : tprch_download(kS, "{\"Link\":\"l\"}");
    if (c.msg) {
      EXPECT_EQ(rc, -5) << c.out;
      EXPECT_STREQ(tprch_last_error(), c.msg) << c.out;
    } else {
      ASSERT_EQ(rc, 0) << c.out << ": " << tprch_last_error();
      // Unlike list output, which is rewritten, these objects are checked and passed through, so
      // the blanks around the first row survive.
      EXPECT_STREQ(tprch_result(), c.out);  // exactly as written
    }
  }
  // The last row is a download, so this is its config, which reached the record unchanged.
  EXPECT_EQ(g_arg_seen, "{\"Link\":\"l\"}");
}

TEST_F(TprchDispatch, ValidateMerges) {
  tprch_register(&k_a);
  tprch_set_id_seed(7);
  // The record's output is laid over the input. The empty RuntimeType does not replace SMB2, null
  // replaces e in place, and Port is new, so it goes after the old keys, with 2 turned into text.
  // The missing ID is added last.
  g_a.out = "{\"RuntimeType\":\"\",\"Port\":2,\"Extra\":null}";
  ASSERT_EQ(tprch_validate("{\"RuntimeType\":\"SMB2\",\"Host\":\"h\",\"Extra\":\"e\"}"), 0) << tprch_last_error();
  std::string r = tprch_result();
  std::string head = "{\"RuntimeType\":\"SMB2\",\"Host\":\"h\",\"Extra\":null,\"Port\":\"2\",\"ID\":\"";
  ASSERT_EQ(r.rfind(head, 0), 0u) << r;
  // 36 is the length of a UUID in text form; the 2 stands for the closing quote and brace.
  EXPECT_EQ(r.size(), head.size() + 36 + 2);

  // An ID that is already present is kept, and an empty output object changes nothing.
  g_a.out = "{}";
  ASSERT_EQ(tprch_validate("{\"RuntimeType\":\"SMB2\",\"ID\":\"mine\"}"), 0);
  EXPECT_STREQ(tprch_result(), "{\"RuntimeType\":\"SMB2\",\"ID\":\"mine\"}");

  // Bad output is the record's doing, so the code is -5, where bad settings from the caller give
  // -8.
  g_a.out = "{\"a\":{}}";
  EXPECT_EQ(tprch_validate(kS), -5);
  EXPECT_STREQ(tprch_last_error(),
               "SMB2.validate: output is not a settings object: nested object/array values are not settings (C# throws too)");
}

TEST_F(TprchDispatch, AliasAndRoute) {
  tprch_handler od = {"ONEDRIVE", 0x23, a_v, a_l, a_s, nullptr};
  tprch_register(&k_a);
  tprch_register(&od);
  // Registration order gives the indexes 0, 1 and 2, with the two SMB2 records on either side of
  // ONEDRIVE. The route results below report these numbers.
  tprch_register(&k_b);
  g_a.out = "{}";
  // ONEDRIVEB has no record of its own here and is served by ONEDRIVE, yet the result keeps the
  // type the caller gave.
  ASSERT_EQ(tprch_validate("{\"RuntimeType\":\"ONEDRIVEB\",\"ID\":\"x\"}"), 0);
  EXPECT_STREQ(tprch_result(), "{\"RuntimeType\":\"ONEDRIVEB\",\"ID\":\"x\"}");

  // The return value is the number of matching records, so success is positive here, and the
  // result lists their indexes.
  EXPECT_EQ(tprch_route("{\"RuntimeType\":\"ONEDRIVEB\"}"), 1);
  EXPECT_STREQ(tprch_result(), "{\"runtime_type\":\"ONEDRIVEB\",\"matched\":\"ONEDRIVE\",\"alias\":true,\"handlers\":[1]}");
  EXPECT_EQ(tprch_route("{\"RuntimeType\":\"SMB2\"}"), 2);
  EXPECT_STREQ(tprch_result(), "{\"runtime_type\":\"SMB2\",\"matched\":\"SMB2\",\"alias\":false,\"handlers\":[0,2]}");
  // No match is an error, but the result is still filled in, with matched null and no handlers.
  EXPECT_EQ(tprch_route("{\"RuntimeType\":\"FTP\"}"), -8);
  EXPECT_STREQ(tprch_last_error(), "route: no handler registered for this RuntimeType");
  EXPECT_STREQ(tprch_result(), "{\"runtime_type\":\"FTP\",\"matched\":null,\"alias\":false,\"handlers\":[]}");
  EXPECT_EQ(tprch_route("{}"), -8);
  EXPECT_STREQ(tprch_last_error(), "route: settings have no RuntimeType");
  EXPECT_EQ(tprch_route("x"), -8);
  EXPECT_STREQ(tprch_last_error(), "route: settings: settings must be a JSON object");
}

}  // namespace
