// Template scan, the required and missing lists, the known-handler table.
#include <cstring>

#include "helpers.h"

namespace {

// Copies the texts into strings, because the library's pointers last only until the list is
// rebuilt. Names come out sorted and without repeats.
std::vector<std::string> required() {
  std::vector<std::string> v;
  for (int i = 0; i < tpnh_required_count(); ++i) v.push_back(tpnh_required(i));
  return v;
}

// Same copying for the names that were scanned but have no registered handler at the moment of the
// call.
std::vector<std::string> missing() {
  std::vector<std::string> v;
  for (int i = 0; i < tpnh_missing_count(); ++i) v.push_back(tpnh_missing(i));
  return v;
}

using Names = std::vector<std::string>;

TEST_F(Tpnh, ScanCountsNodesAndNames) {
  // Three nodes at different depths with two distinct names. A is used by both node types,
  // NativeHandler and NativeHandlerButton, so it has two references but one place in the list.
  const char* tpl =
      "{\"Type\":\"NativeHandler\",\"DefaultValue\":\"A\",\"Settings\":[{\"Items\":["
      "{\"Type\":\"NativeHandlerButton\",\"DefaultValue\":\"A\"},"
      "{\"Type\":\"NativeHandlerButton\",\"DefaultValue\":\"B\"}]}]}";
  EXPECT_EQ(tpnh_scan_template(tpl), 3);
  EXPECT_EQ(required(), (Names{"A", "B"}));
  EXPECT_EQ(tpnh_required_refs("A"), 2);
  EXPECT_EQ(tpnh_required_refs("B"), 1);
  // A name that was not scanned, or NULL, has zero references and is not an error, whereas list
  // readers give NULL for an index out of range.
  EXPECT_EQ(tpnh_required_refs("C"), 0);
  EXPECT_EQ(tpnh_required_refs(nullptr), 0);
  EXPECT_EQ(tpnh_required(2), nullptr);
  EXPECT_EQ(tpnh_required(-1), nullptr);
  // The return value counts this scan alone, while the other figures add up: 3 again here, but 6
  // nodes in total and 4 references to A. The name list does not grow.
  EXPECT_EQ(tpnh_scan_template(tpl), 3);
  EXPECT_EQ(tpnh_scan_node_count(), 6);
  EXPECT_EQ(required(), (Names{"A", "B"}));
  EXPECT_EQ(tpnh_required_refs("A"), 4);
  EXPECT_EQ(tpnh_warning_count(), 0);
}

TEST_F(Tpnh, ScanNodeRules) {
  // One template per row. The rows show that member names match in any case but the value of Type
  // does not, that the last of several equal members wins, and that numbers and true become names
  // as spelled, so 1.50 stays "1.50". In the row with trailing data the object fills bytes 0 to
  // 46, hence the reported byte 47.
  struct Case {
    const char* tpl;
    int nodes;
    // Counts nodes without a usable name: missing, empty, null, an object or array, or a name with
    // a NUL inside. They still count as nodes but add no name.
    int empty;
    Names names;
    Names warnings;
  } cases[] = {
      {"{\"TYPE\":\"NativeHandler\",\"DefaultValue\":\"Caps\"}", 1, 0, {"Caps"}, {}},
      {"{\"Type\":\"nativehandler\",\"DefaultValue\":\"x\"}", 0, 0, {}, {}},
      {"{\"Type\":\"NativeHandle\",\"DefaultValue\":\"x\"}", 0, 0, {}, {}},
      {"{\"Types\":\"NativeHandler\",\"DefaultValue\":\"x\"}", 0, 0, {}, {}},
      {"{\"Type\":\"NativeHandler\",\"type\":\"Other\",\"DefaultValue\":\"x\"}", 0, 0, {}, {}},  // last Type wins
      {"{\"Type\":\"NativeHandler\"}", 1, 1, {}, {}},
      {"{\"Type\":\"NativeHandler\",\"DefaultValue\":\"\"}", 1, 1, {}, {}},
      {"{\"Type\":\"NativeHandler\",\"DefaultValue\":null}", 1, 1, {}, {}},
      {"{\"Type\":\"NativeHandler\",\"DefaultValue\":[\"x\"]}", 1, 1, {},
       {"scan: DefaultValue is an object/array (legacy throws)"}},
      {"{\"Type\":\"NativeHandler\",\"DefaultValue\":\"a\\u0000b\"}", 1, 1, {},
       {"scan: handler name with embedded NUL ignored"}},
      {"{\"Type\":\"NativeHandler\",\"DefaultValue\":42}", 1, 0, {"42"}, {}},
      {"{\"Type\":\"NativeHandler\",\"DefaultValue\":1.50}", 1, 0, {"1.50"}, {}},
      {"{\"Type\":\"NativeHandler\",\"DefaultValue\":true}", 1, 0, {"true"}, {}},
      {"{\"Type\":\"NativeHandler\",\"defaultvalue\":\"first\",\"DEFAULTVALUE\":\"last\"}", 1, 0, {"last"}, {}},
      {"[{\"Type\":\"NativeHandler\",\"DefaultValue\":\"InArray\"}]", 1, 0, {"InArray"},
       {"scan: template root is not an object (legacy cannot load it)"}},
      {"{\"Type\":\"NativeHandler\",\"DefaultValue\":\"Outer\",\"Group\":{\"Type\":\"NativeHandler\","
       "\"DefaultValue\":\"Inner\"}}",
       2, 0, {"Inner", "Outer"}, {}},
      // the template parser's relaxed syntax
      {"\xEF\xBB\xBF{ Type: 'NativeHandler', /* c */ DefaultValue: 'Single', // line\n"
       " Settings: [ { Items: [ { 'Type': \"NativeHandler\", DefaultValue: NaN, }, ], }, ], }",
       2, 0, {"NaN", "Single"}, {}},
      {"{\"Type\":\"NativeHandler\",\"DefaultValue\":\"First\"} {\"second\":1}", 1, 0, {"First"},
       {"scan: trailing data after the JSON value at byte 47 ignored"}},
      {"{\"Type\":\"NativeHandler\",\"DefaultValue\":\"Spaces\"} \n\t\r ", 1, 0, {"Spaces"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tpl);
    // Clears totals, names and warnings, so each row is checked on its own and the total equals
    // the return value of its single scan.
    tpnh_scan_reset();
    EXPECT_EQ(tpnh_scan_template(c.tpl), c.nodes) << err();
    EXPECT_EQ(tpnh_scan_node_count(), c.nodes);
    EXPECT_EQ(tpnh_scan_empty_count(), c.empty);
    EXPECT_EQ(required(), c.names);
    EXPECT_EQ(warnings(), c.warnings);
  }
}

TEST_F(Tpnh, ScanRefusalsKeepTheData) {
  // Puts known data in place, so the end of the test can show that none of the refused scans
  // changed it.
  ASSERT_EQ(tpnh_scan_template("{\"Type\":\"NativeHandler\",\"DefaultValue\":\"A\"}"), 1);
  EXPECT_EQ(tpnh_scan_template(nullptr), TPNH_ERR_INVALID_ARG);
  EXPECT_EQ(err(), "scan: NULL template");
  EXPECT_EQ(tpnh_scan_template("{\"Type\":"), TPNH_ERR_INVALID_ARG);
  EXPECT_EQ(err().rfind("scan: invalid JSON at byte ", 0), 0u) << err();
  EXPECT_EQ(tpnh_scan_template("   "), TPNH_ERR_INVALID_ARG);
  // The limit is 64 * 1024 * 1024 = 67108864 bytes and this text is one byte longer. Spaces
  // between two braces make it a valid empty object, so size is the sole reason to refuse it.
  std::string huge(67108865, ' ');
  huge[0] = '{';
  huge.back() = '}';
  EXPECT_EQ(tpnh_scan_template(huge.c_str()), TPNH_ERR_INVALID_ARG);
  EXPECT_EQ(err(), "scan: 67108865 bytes exceeds the 67108864-byte limit");
  // Removes the closing brace and turns the last space into a new one, which gives a valid object
  // of exactly the limit. It is accepted and has no nodes.
  huge.pop_back();
  huge.back() = '}';
  EXPECT_EQ(tpnh_scan_template(huge.c_str()), 0);
  EXPECT_EQ(tpnh_scan_node_count(), 1);
  EXPECT_EQ(required(), (Names{"A"}));
}

// Wraps the leaf in the given number of objects. The root is depth 0, so the leaf sits at a depth
// equal to levels: nested(1, leaf) puts it at depth 1.
std::string nested(int levels, const char* leaf) {
  std::string s;
  for (int i = 0; i < levels; ++i) s += "{\"Group\":";
  s += leaf;
  for (int i = 0; i < levels; ++i) s += "}";
  return s;
}

TEST_F(Tpnh, ScanDepthBound) {
  const char* node = "{\"Type\":\"NativeHandler\",\"DefaultValue\":\"Deep\"}";
  // the node object sits at depth 512 and is walked (its scalar members, one deeper, are not)
  EXPECT_EQ(tpnh_scan_template(nested(512, node).c_str()), 1);
  EXPECT_EQ(tpnh_required_count(), 1);
  tpnh_scan_reset();
  // One level further the node is skipped with a warning. The scan still succeeds and returns 0
  // instead of an error code.
  EXPECT_EQ(tpnh_scan_template(nested(513, node).c_str()), 0);
  EXPECT_EQ(warnings(), Names{"scan: nesting deeper than 512 skipped"});
  tpnh_scan_reset();
  EXPECT_EQ(tpnh_warning_count(), 0);
  // Going far past the bound gives the same single warning, not one for every level.
  EXPECT_EQ(tpnh_scan_template(nested(600, node).c_str()), 0);
  EXPECT_EQ(warnings(), Names{"scan: nesting deeper than 512 skipped"});
  // depth counts arrays as well as objects; a very deep text is read without trouble
  std::string deep(200000, '[');
  deep += std::string(200000, ']');
  EXPECT_EQ(tpnh_scan_template(deep.c_str()), 0);
}

TEST_F(Tpnh, MissingFollowsRegistrations) {
  // NewServer has a built-in handler, so it is required but not missing. The other two names have
  // no handler yet.
  ASSERT_EQ(tpnh_scan_template("{\"Type\":\"NativeHandler\",\"DefaultValue\":\"NewServer\",\"Values\":["
                               "{\"Type\":\"NativeHandler\",\"DefaultValue\":\"Zed\"},"
                               "{\"Type\":\"NativeHandler\",\"DefaultValue\":\"Alpha\"}]}"),
            3);
  EXPECT_EQ(required(), (Names{"Alpha", "NewServer", "Zed"}));
  EXPECT_EQ(missing(), (Names{"Alpha", "Zed"}));
  ASSERT_EQ(tpnh_register("Zed", noop_handler, nullptr), 0);
  EXPECT_EQ(missing(), (Names{"Alpha"}));
  ASSERT_EQ(tpnh_register("Alpha", noop_handler, nullptr), 0);
  EXPECT_EQ(tpnh_missing_count(), 0);
  EXPECT_EQ(tpnh_missing(0), nullptr);
  // The missing list follows the registry without a new scan, in both directions: removing a
  // built-in handler brings its name back into the list.
  ASSERT_EQ(tpnh_unregister("NewServer"), 0);
  EXPECT_EQ(missing(), (Names{"NewServer"}));
  // a second template adds to the lists
  ASSERT_EQ(tpnh_scan_template("{\"Type\":\"NativeHandler\",\"DefaultValue\":\"Beta\"}"), 1);
  EXPECT_EQ(required(), (Names{"Alpha", "Beta", "NewServer", "Zed"}));
  EXPECT_EQ(missing(), (Names{"Beta", "NewServer"}));
  // init drops the scan data and brings the built-in back
  ASSERT_EQ(tpnh_init(), 0);
  EXPECT_EQ(tpnh_required_count(), 0);
  ASSERT_EQ(tpnh_scan_template("{\"Type\":\"NativeHandler\",\"DefaultValue\":\"NewServer\"}"), 1);
  EXPECT_EQ(tpnh_missing_count(), 0);
  tpnh_scan_reset();
  EXPECT_EQ(tpnh_scan_node_count(), 0);
  EXPECT_EQ(tpnh_required_count(), 0);
}

TEST_F(Tpnh, ManyNamesGrowTheTable) {
  std::string tpl = "[";
  // With i % 1500 each name occurs exactly twice, so 3000 nodes give 1500 names with two
  // references each.
  for (int i = 0; i < 3000; ++i) {
    if (i) tpl += ",";
    tpl += "{\"Type\":\"NativeHandler\",\"DefaultValue\":\"n" + std::to_string(i % 1500) + "\"}";
  }
  tpl += "]";
  EXPECT_EQ(tpnh_scan_template(tpl.c_str()), 3000);
  EXPECT_EQ(tpnh_required_count(), 1500);
  // A step of 97 samples names from the whole range, which shows that entries are still found
  // after the table has grown.
  for (int i = 0; i < 1500; i += 97) EXPECT_EQ(tpnh_required_refs(("n" + std::to_string(i)).c_str()), 2);
  EXPECT_STREQ(tpnh_required(0), "n0");
  EXPECT_STREQ(tpnh_required(1), "n1");
  // The order is by bytes and not by number, so "n10" comes before "n2".
  EXPECT_STREQ(tpnh_required(2), "n10");
}

TEST_F(Tpnh, ListTextsLiveUntilTheirListIsRebuilt) {
  ASSERT_EQ(tpnh_scan_template("[{\"Type\":\"NativeHandler\",\"DefaultValue\":\"a\"},"
                               "{\"Type\":\"NativeHandler\",\"DefaultValue\":\"b\"}]"),
            2);
  // Reading an entry builds its list. These pointers are valid until that same list is built
  // again, so the order of the calls below matters.
  const char* req = tpnh_required(0);
  const char* miss = tpnh_missing(1);
  ASSERT_STREQ(req, "a");
  ASSERT_STREQ(miss, "b");
  // a registration makes only the missing list stale; rebuilding it leaves the required list
  ASSERT_EQ(tpnh_register("zzz", noop_handler, nullptr), 0);
  // The list is out of date now but not rebuilt yet, so the old pointer is still readable. The
  // count on the next line triggers the rebuild.
  EXPECT_STREQ(miss, "b");
  EXPECT_EQ(tpnh_missing_count(), 2);
  EXPECT_STREQ(req, "a");
  // Fetched again because the rebuild ended the life of the previous pointer.
  miss = tpnh_missing(1);
  // a scan makes both stale; rebuilding the required list leaves the missing one
  ASSERT_EQ(tpnh_scan_template("{\"Type\":\"NativeHandler\",\"DefaultValue\":\"c\"}"), 1);
  EXPECT_STREQ(req, "a");
  EXPECT_STREQ(miss, "b");
  // Rebuilds the required list, so req must not be read after this line until it is fetched again.
  EXPECT_EQ(tpnh_required_count(), 3);
  EXPECT_STREQ(miss, "b");
  // refused scans change nothing
  req = tpnh_required(2);
  tpnh_scan_template("{");
  tpnh_scan_template(nullptr);
  EXPECT_EQ(tpnh_required_count(), 3);
  EXPECT_STREQ(req, "c");
}

// Uses a plain TEST without the fixture, since the table is fixed data that needs no setup.
TEST(TpnhKnown, TableIsSortedAndSearchable) {
  ASSERT_EQ(tpnh_known_count(), 130);
  // The strict comparison rules out duplicates as well as wrong order. A lookup by halving depends
  // on this byte order, so a new row must go in its sorted place.
  for (int i = 1; i < tpnh_known_count(); ++i)
    EXPECT_LT(std::strcmp(tpnh_known_name(i - 1), tpnh_known_name(i)), 0) << tpnh_known_name(i);
  int builtins = 0;
  for (int i = 0; i < tpnh_known_count(); ++i) {
    const char* kind = tpnh_known_kind(tpnh_known_name(i));
    ASSERT_NE(kind, nullptr) << tpnh_known_name(i);  // every row is found by halving
    if (std::strcmp(kind, "builtin") == 0) ++builtins;
  }
  EXPECT_EQ(builtins, 9);
  // A NULL kind means that the lookup must find nothing. The pair SaveNewServer and savenewserver
  // shows that case matters.
  struct Case {
    const char* name;
    const char* kind;
  } cases[] = {
      {"SaveNewServer", "builtin"},         {"savenewserver", nullptr},
      {"TestSMB2Connection", "connection"}, {"FileDeckUnifyFindTARVEL+", "service"},
      {"WebTransfer", "shell"},             {"AIChatGPT", "service"},
      {"", nullptr},                        {"Zzz", nullptr},
      {nullptr, nullptr},
  };
  for (const Case& c : cases) {
    const char* got = tpnh_known_kind(c.name);
    if (c.kind)
      EXPECT_STREQ(got, c.kind) << c.name;
    else
      EXPECT_EQ(got, nullptr);
  }
  // The valid indexes run from 0 to 129, so 130 is the first one past the end.
  EXPECT_EQ(tpnh_known_name(130), nullptr);
  EXPECT_EQ(tpnh_known_name(-1), nullptr);
}

}  // namespace
