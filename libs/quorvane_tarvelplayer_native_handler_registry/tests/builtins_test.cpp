// The built-in handlers and the validation callback contract.
#include <cstring>

#include "helpers.h"

namespace {

// Runs the built-in handlers through the public C API and checks their return codes, error texts,
// alerts and results. The callbacks are plain functions that ignore their user pointer, so they
// record into file globals, which the fixture's SetUp resets before a test starts. A test first
// sets the context and callbacks it needs, then invoke() performs begin, arguments, optional item
// and run in that order. Results must be read before the next invoke(), because its begin drops
// them. For the validating handlers, validation_cb plays back the script in g_val and keeps what
// it was sent, so the script must be filled before the run.
std::vector<std::string> g_alerts;
void alert_cb(const char* text, void*) { g_alerts.push_back(text); }

std::vector<int> g_indicator;
void indicator_cb(int on, void*) { g_indicator.push_back(on); }

// Hands out a fixed ID, so a test can tell a minted ID from one passed in as an argument.
int uuid_cb(char* out, int, void*) {
  std::strcpy(out, "minted");
  return 0;
}

// Validation callback: answers from a script of return codes and one answer text.
struct Validation {
  // Must hold at least one code before the callback runs, since the repeat rule indexes size() -
  // 1.
  std::vector<int> returns;  // consumed in order; the last one repeats
  std::string answer;
  // Doubles as the call counter: the script position comes from its size, so clearing it restarts
  // the script at the first code.
  std::vector<int> caps;
  std::vector<std::string> kinds;
  std::vector<std::string> requests;
};
Validation g_val;

// Plays the host's side of the contract: 0 means the answer was written, a positive code asks for
// a buffer of that many bytes, and a negative code means there is no answer. The call is recorded
// before the code is chosen, so refused sizes show up in caps too.
int validation_cb(const char* kind, const char* request, char* out, int cap, void*) {
  g_val.caps.push_back(cap);
  g_val.kinds.push_back(kind);
  g_val.requests.push_back(request);
  // The push above has already happened, so the first call gets index 0. With returns {70000,
  // 16777216, 0} the third call gets index 2 and answers 0; a fourth would repeat that 0.
  size_t i = g_val.caps.size() - 1;
  int rc = g_val.returns[i < g_val.returns.size() ? i : g_val.returns.size() - 1];
  if (rc == 0) {
    // the buffer holds cap bytes plus a terminator
    out[cap] = 'X';
    // strncpy pads a short answer with zeros up to cap, so the whole offered range is written,
    // while the X placed at out[cap] stays as it is.
    std::strncpy(out, g_val.answer.c_str(), static_cast<size_t>(cap));
  }
  return rc;
}

class TpnhBuiltins : public Tpnh {
 protected:
  // The base class must initialise the library first. No validation or uuid callback is installed
  // here, and the tests that expect TPNH_ERR_NO_CALLBACK for them depend on that.
  void SetUp() override {
    Tpnh::SetUp();
    g_alerts.clear();
    g_indicator.clear();
    g_val = Validation();
    ASSERT_EQ(tpnh_set_alert_cb(alert_cb, nullptr), 0);
    ASSERT_EQ(tpnh_set_indicator_cb(indicator_cb, nullptr), 0);
  }
  // Starts a fresh invocation, so arguments and item do not carry over between calls. Setup steps
  // are checked with EXPECT and the returned code is that of the run alone. A null item means no
  // selected item, which handlers treat differently from an empty object.
  int invoke(const char* name, std::vector<std::pair<const char*, const char*>> args = {},
             const char* item = nullptr) {
    EXPECT_EQ(tpnh_invoke_begin(name), 0);
    for (auto& a : args) EXPECT_EQ(tpnh_arg_set(a.first, a.second), 0);
    if (item) {
      EXPECT_EQ(tpnh_arg_set_item(item), 0);
    }
    return tpnh_invoke();
  }
  // Cuts the alerts array out of the result JSON, from its key to the first closing bracket, so it
  // suits only alert texts without a ']'. It needs a finished run, because there is no result JSON
  // before one.
  std::vector<std::string> alerts_recorded() {
    std::string json = tpnh_result_json();
    size_t at = json.find("\"alerts\":");
    return {json.substr(at, json.find(']', at) - at + 1)};
  }
};

TEST_F(TpnhBuiltins, StringReplacements) {
  EXPECT_EQ(invoke("StringReplacement_Version", {}, "{}"), TPNH_ERR_NO_CALLBACK);
  EXPECT_EQ(err(), "StringReplacement_Version: context AppVersion not set");
  tpnh_set_context("AppVersion", "2.3");
  // Now the context is set and the item is missing, which gives a different code: missing context
  // reports TPNH_ERR_NO_CALLBACK, a missing item TPNH_ERR_BAD_ARGS.
  EXPECT_EQ(invoke("StringReplacement_Version"), TPNH_ERR_BAD_ARGS);
  EXPECT_EQ(err(), "StringReplacement_Version: no SelectedItem (C#: NullReferenceException)");
  // The lower-case "key" is replaced regardless of case: the old member goes and "Key" is added at
  // the end, after the untouched "Other".
  EXPECT_EQ(invoke("StringReplacement_Version", {}, "{\"key\":\"old\",\"Other\":1}"), 0);
  EXPECT_STREQ(tpnh_out_item_json(), "{\"Other\":1,\"Key\":\"v2.3\",\"DisplayName\":\"v2.3\"}");
  // On this platform value the version is written without the "v" prefix, so 2.3 stays "2.3"; with
  // macOS below the prefix is back.
  tpnh_set_context("Platform", "UWP");
  EXPECT_EQ(invoke("StringReplacement_Version", {}, "{}"), 0);
  EXPECT_STREQ(tpnh_out_item_json(), "{\"Key\":\"2.3\",\"DisplayName\":\"2.3\"}");
  tpnh_set_context("Platform", "macOS");
  EXPECT_EQ(invoke("StringReplacement_Version", {}, "{}"), 0);
  EXPECT_STREQ(tpnh_item_get("displayname"), "v2.3");
  EXPECT_EQ(tpnh_result_json() != nullptr, true);
  // This handler changes the item without writing a result, so the JSON exists but says there is
  // none.
  EXPECT_NE(std::string(tpnh_result_json()).find("\"has_result\":false"), std::string::npos);

  tpnh_set_context("TotalUsers", "");
  EXPECT_EQ(invoke("StringReplacement_TotalUsers", {}, "{}"), TPNH_ERR_NO_CALLBACK);
  EXPECT_EQ(err(), "StringReplacement_TotalUsers: context TotalUsers not set");
  tpnh_set_context("TotalUsers", "7");
  EXPECT_EQ(invoke("StringReplacement_TotalUsers"), TPNH_ERR_BAD_ARGS);
  EXPECT_EQ(err(), "StringReplacement_TotalUsers: no SelectedItem");
  EXPECT_EQ(invoke("StringReplacement_TotalUsers", {}, "{}"), 0);
  EXPECT_STREQ(tpnh_out_item_json(), "{\"Key\":\"7\",\"DisplayName\":\"7\"}");
}

TEST_F(TpnhBuiltins, ResetAppSettingsReportsEveryArgumentRemoved) {
  EXPECT_EQ(invoke("ResetAppSettings", {{"a", "1"}, {"b", nullptr}, {"c", ""}}), 0);
  EXPECT_EQ(tpnh_result_ok(), 1);
  EXPECT_EQ(tpnh_result_reload(), 1);
  EXPECT_STREQ(tpnh_result_message_key(), "WM_ResetAppTitle");
  EXPECT_STREQ(tpnh_result_message(), "Reset App");
  EXPECT_EQ(tpnh_out_count(), 0);
  EXPECT_EQ(tpnh_out_removed_count(), 3);
  // A removed key counts as changed for this query, although the JSON below lists it under
  // "removed" and leaves "changed" empty.
  EXPECT_EQ(tpnh_out_changed("b"), 1);
  std::string json = tpnh_result_json();
  EXPECT_NE(json.find("\"runtime_settings\":{},\"changed\":[],\"removed\":[\"a\",\"b\",\"c\"]}"), std::string::npos)
      << json;
}

TEST_F(TpnhBuiltins, SaveCancelNewServerEditMode) {
  // An ID without a RuntimeType is an argument error and raises no alert, unlike the untested
  // connection below, which the user is told about.
  EXPECT_EQ(invoke("SaveNewServer", {{"ID", "x"}}), TPNH_ERR_BAD_ARGS);
  EXPECT_EQ(err(), "SaveNewServer: ID present but no RuntimeType (SPEC D3)");
  EXPECT_TRUE(g_alerts.empty());

  EXPECT_EQ(invoke("SaveNewServer", {{"ID", ""}, {"RuntimeType", "SMB"}}), TPNH_ERR_HANDLER_FAILED);
  EXPECT_EQ(err(), "SaveNewServer: no ID (the connection was never tested)");
  EXPECT_EQ(g_alerts, std::vector<std::string>{"Unable to save, please test the connection first."});
  EXPECT_EQ(alerts_recorded(), std::vector<std::string>{"\"alerts\":[\"Unable to save, please test the connection first.\"]"});

  EXPECT_EQ(invoke("SaveNewServer", {{"ID", "x"}, {"RuntimeType", "SMB"}}), 0);
  EXPECT_EQ(tpnh_result_ok(), 1);
  EXPECT_EQ(tpnh_result_dismiss(), 1);
  EXPECT_STREQ(tpnh_result_message(), "Save completed.");
  EXPECT_STREQ(tpnh_result_message_key(), "QUORVANE_Code_SaveCompleted");
  EXPECT_STREQ(tpnh_result_item(), "{\"Type\":\"NativeHandler\",\"DefaultValue\":\"NetworkPageReload\"}");

  EXPECT_EQ(invoke("CancelNewServer"), 0);
  EXPECT_EQ(tpnh_result_go_back(), 1);

  EXPECT_EQ(invoke("NewServer"), TPNH_ERR_NO_CALLBACK);
  EXPECT_EQ(err(), "NewServer: context NewServerTemplate (newserver.json text) not set");
  tpnh_set_context("NewServerTemplate", "[]");
  EXPECT_EQ(invoke("NewServer"), TPNH_ERR_INVALID_ARG);
  EXPECT_EQ(err(), "new_page: not a JSON object");
  // The template may contain comments and a trailing comma; the page comes back as compact JSON
  // without them.
  tpnh_set_context("NewServerTemplate", "{\"Key\": \"New\", // c\n}");
  EXPECT_EQ(invoke("NewServer"), 0);
  EXPECT_STREQ(tpnh_result_new_page(), "{\"Key\":\"New\"}");

  g_alerts.clear();
  EXPECT_EQ(invoke("EnterEditMode", {{"ID", "x"}}), 0);
  EXPECT_TRUE(g_alerts.empty());
  EXPECT_EQ(invoke("EnterEditMode"), TPNH_ERR_HANDLER_FAILED);
  EXPECT_EQ(err(), "EnterEditMode: no ID");
  EXPECT_EQ(g_alerts.size(), 1u);
}

TEST_F(TpnhBuiltins, ValidationSizeNegotiation) {
  ASSERT_EQ(tpnh_set_validation_cb(validation_cb, nullptr), 0);
  // The first offer is 65536 bytes. The callback asks for 100000, is called again with that size
  // and then answers 0, so it sees two requests of the same kind.
  g_val.returns = {100000, 0};
  g_val.answer = "{\"IsOK\":true,\"RuntimeSettings\":null}";
  EXPECT_EQ(invoke("ValidateDebridServiceSettings", {{"ID", "keep"}}), 0);
  EXPECT_EQ(g_val.caps, (std::vector<int>{65536, 100000}));
  EXPECT_EQ(g_val.kinds, (std::vector<std::string>{"debrid", "debrid"}));

  // A requested size must be larger than the one just offered and at most 16777216. So 65536 and
  // 100 are refused at once, 70000 is accepted the first time but refused when repeated, and 70000
  // followed by 16777216 leads to a third call. caps lists the sizes the callback was offered.
  struct Case {
    std::vector<int> returns;
    int code;
    const char* err;
    std::vector<int> caps;
  } cases[] = {
      {{65536}, TPNH_ERR_HANDLER_FAILED, "validation callback asked for 65536 bytes", {65536}},
      {{100, 0}, TPNH_ERR_HANDLER_FAILED, "validation callback asked for 100 bytes", {65536}},
      {{16777217}, TPNH_ERR_HANDLER_FAILED, "validation callback asked for 16777217 bytes", {65536}},
      {{70000, 70000}, TPNH_ERR_HANDLER_FAILED, "validation callback asked for 70000 bytes", {65536, 70000}},
      {{70000, 16777216, 0}, 0, "", {65536, 70000, 16777216}},
      {{-1}, TPNH_ERR_HANDLER_FAILED, "MEDIASERVERSETTINGS: validation service returned nothing", {65536}},
  };
  for (const Case& c : cases) {
    g_val.caps.clear();
    g_val.returns = c.returns;
    g_alerts.clear();
    g_indicator.clear();
    EXPECT_EQ(invoke("ValidateMediaServerSettings", {{"ID", "keep"}}), c.code);
    EXPECT_EQ(err(), c.err);
    EXPECT_EQ(g_val.caps, c.caps);
    // The indicator goes on and off again on the failing paths as well, so a refusal does not
    // leave it showing.
    EXPECT_EQ(g_indicator, (std::vector<int>{1, 0}));
    // a refused size raises no alert; no answer raises "Failed."
    EXPECT_EQ(g_alerts.size(), c.returns[0] < 0 ? 1u : (c.code == 0 ? 1u : 0u));
  }

  ASSERT_EQ(tpnh_set_validation_cb(nullptr, nullptr), 0);
  g_indicator.clear();
  EXPECT_EQ(invoke("ValidateMediaServerSettings"), TPNH_ERR_NO_CALLBACK);
  EXPECT_EQ(err(), "no validation callback installed (tpnh_set_validation_cb)");
  EXPECT_EQ(g_indicator, (std::vector<int>{1, 0}));
}

TEST_F(TpnhBuiltins, ValidationOutcomes) {
  ASSERT_EQ(tpnh_set_validation_cb(validation_cb, nullptr), 0);
  tpnh_set_context("UserID", "");
  g_val.returns = {0};

  // success keeps the ID the handler was called with
  g_val.answer = "\xEF\xBB\xBF{\"isok\":\"TRUE\",\"RuntimeSettings\":{\"Host\":\"h\",\"Port\":8080,\"ID\":\"answer\"}}";
  EXPECT_EQ(invoke("ValidateMediaServerSettings", {{"ID", "keep"}, {"Host", "old"}}), 0);
  EXPECT_EQ(g_val.kinds.back(), "mediaserver");
  // The request carries the handler's own settings followed by the context values. ProfileID is
  // not in the context yet and goes out as "0".
  EXPECT_EQ(g_val.requests.back(),
            "{\"IsOK\":false,\"Message\":null,\"RuntimeSettings\":{\"ID\":\"keep\",\"Host\":\"old\",\"UserID\":\"\","
            "\"ProfileID\":\"0\"}}");
  EXPECT_STREQ(tpnh_out_value("Host"), "h");
  // The answer held the number 8080; settings are stored as text. Its byte order mark, the
  // lower-case "isok" and the string "TRUE" were all accepted.
  EXPECT_STREQ(tpnh_out_value("Port"), "8080");
  EXPECT_STREQ(tpnh_out_value("ID"), "keep");
  EXPECT_STREQ(tpnh_out_value("RuntimeType"), "MEDIASERVERSETTINGS");
  EXPECT_EQ(g_alerts, std::vector<std::string>{"Success"});
  EXPECT_EQ(tpnh_warning_count(), 0);  // no duplicate warnings inside a handler

  // success without an ID mints one; without a uuid callback it fails
  tpnh_set_context("ProfileID", "p9");
  g_val.answer = "{\"IsOK\":true}";
  EXPECT_EQ(invoke("ValidateDebridServiceSettings"), TPNH_ERR_NO_CALLBACK);
  EXPECT_EQ(err(), "mint_id: no uuid callback installed (tpnh_set_uuid_cb)");
  // Values merged before the ID step stay in the settings although the handler failed.
  EXPECT_STREQ(tpnh_out_value("ProfileID"), "p9");
  EXPECT_STREQ(tpnh_in_get("UserID"), "");  // the context value as stored
  ASSERT_EQ(tpnh_set_uuid_cb(uuid_cb, nullptr), 0);
  EXPECT_EQ(invoke("ValidateDebridServiceSettings"), 0);
  EXPECT_STREQ(tpnh_out_value("ID"), "minted");
  EXPECT_STREQ(tpnh_out_value("RuntimeType"), "DEBRIDSETTINGS");

  // refusals and unusable answers
  struct Case {
    const char* answer;
    int code;
    const char* err;
    std::vector<std::string> alerts;
    const char* log_key;  // nullptr: no log line
    const char* log_text;
  } cases[] = {
      {"{\"IsOK\":1.0,\"Message\":{\"Key\":\"K\",\"DisplayName\":\"D\"}}", -3, "DEBRIDSETTINGS: validation refused",
       {"D"}, "K", "D"},
      {"{\"IsOK\":false,\"Message\":{\"DisplayName\":\"OnlyDisplay\"}}", -3, "DEBRIDSETTINGS: validation refused",
       {"OnlyDisplay"}, "OnlyDisplay", "OnlyDisplay"},
      {"{\"IsOK\":false,\"Message\":{\"Key\":\"OnlyKey\"}}", -3, "DEBRIDSETTINGS: validation refused",
       {"OnlyKey"}, "OnlyKey", "OnlyKey"},
      {"{\"IsOK\":false,\"Message\":{\"Key\":5}}", -3, "DEBRIDSETTINGS: validation refused", {""}, "", ""},
      {"{\"IsOK\":false,\"Message\":\"text\"}", -3, "DEBRIDSETTINGS: validation refused", {}, nullptr, nullptr},
      {"", -3, "DEBRIDSETTINGS: validation service returned nothing", {"Failed."}, nullptr, nullptr},
      {"[true]", -3, "DEBRIDSETTINGS: validation response is not a JSON object", {"Failed."}, nullptr, nullptr},
      {"{\"IsOK\":true,}", -3, "DEBRIDSETTINGS: validation response is not a JSON object", {"Failed."}, nullptr,
       nullptr},
      {"{\"IsOK\":true,\"RuntimeSettings\":{\"o\":{}}}", -2,
       "settings: value of \"o\" is an object/array (C# throws)",
       {"settings: value of \"o\" is an object/array (C# throws)"}, nullptr, nullptr},
      {"{\"IsOK\":true,\"RuntimeSettings\":[1]}", -2, "settings: not a JSON object",
       {"settings: not a JSON object"}, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    g_alerts.clear();
    g_val.answer = c.answer;
    EXPECT_EQ(invoke("ValidateDebridServiceSettings", {{"ID", "i"}}), c.code);
    EXPECT_EQ(err(), c.err);
    EXPECT_EQ(g_alerts, c.alerts);
    if (c.log_key) {
      // The count is 1 and not a running total, because a new invocation starts with an empty log.
      // ASSERT stops the reads of entry 0 if nothing was logged.
      ASSERT_EQ(tpnh_log_count(), 1);
      EXPECT_STREQ(tpnh_log_key(0), c.log_key);
      EXPECT_STREQ(tpnh_log_text(0), c.log_text);
    } else {
      EXPECT_EQ(tpnh_log_count(), 0);
    }
  }
}

TEST_F(TpnhBuiltins, TruthinessOfIsOK) {
  ASSERT_EQ(tpnh_set_validation_cb(validation_cb, nullptr), 0);
  g_val.returns = {0};
  // A string counts as true only if it spells "true" in some mix of case, with no trimming. A
  // number counts only as a non-zero integer without fraction or exponent, so 10 and -1 pass while
  // 1.0 and 1E2 do not.
  struct Case {
    const char* is_ok;
    bool truthy;
  } cases[] = {
      {"true", true},    {"\"TRUE\"", true},  {"\"tRuE\"", true},  {"1", true},      {"-1", true},
      {"10", true},      {"20", true},       {"false", false},    {"null", false},   {"{}", false},
      {"[true]", false}, {"\"1\"", false},    {"\"true \"", false}, {"\"yes\"", false}, {"0", false},
      {"-0", false},     {"000", false},      {"1.0", false},      {"1e0", false},    {"1E2", false},
      {"0.5", false},
  };
  for (const Case& c : cases) {
    g_val.answer = std::string("{\"IsOK\":") + c.is_ok + "}";
    // The ID is passed in because no uuid callback is installed; without it a true answer would
    // fail at minting and look false.
    int rc = invoke("ValidateDebridServiceSettings", {{"ID", "i"}});
    EXPECT_EQ(rc == 0, c.truthy) << c.is_ok << " " << err();
  }
}

}  // namespace
