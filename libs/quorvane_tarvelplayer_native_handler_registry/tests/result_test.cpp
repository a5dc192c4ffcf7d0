// The result record, host callbacks, output diffs, the result JSON and text lifetimes.
#include <cstring>

#include "helpers.h"

namespace {

// Knows a single key. Returning nullptr for every other key makes the library use the fallback
// text, so one callback covers both the translated and the untranslated path.
const char* translate_msgkey(const char* key, const char*, void*) {
  return std::strcmp(key, "MsgKey") == 0 ? "Translated" : nullptr;
}
const char* translate_never(const char*, const char*, void*) { return nullptr; }

// Holds owned copies, so a recorded call can be checked after the invocation has ended. Building a
// std::string from NULL is undefined, so this relies on the library passing empty texts instead.
struct TranslateCall {
  std::string key, fallback;
};
std::vector<TranslateCall> g_translate_calls;
// Returns nullptr after recording, so the library still falls back to the display text and the
// test can check both the arguments and the stored entry.
const char* translate_record(const char* key, const char* fallback, void*) {
  g_translate_calls.push_back({key, fallback});
  return nullptr;
}

// Runs body inside a fresh invocation of a handler named "h".
int run(std::function<int()> f) {
  // The handler is registered once and later calls only swap f, so the registration must keep
  // reaching this same object. That is why it is static and not a local.
  static Body body;
  body.f = std::move(f);
  if (!tpnh_is_registered("h")) reg("h", body);
  EXPECT_EQ(tpnh_invoke_begin("h"), 0);
  // The body runs inside this call. The result readers are used afterwards, while this invocation
  // is still the current one.
  return tpnh_invoke();
}

TEST_F(Tpnh, MessagesAndTranslation) {
  ASSERT_EQ(tpnh_set_translate_cb(translate_never, nullptr), 0);
  run([] {
    EXPECT_EQ(tpnh_result_set_message("Key", "Fallback"), 0);
    return 0;
  });
  EXPECT_STREQ(tpnh_result_message(), "Fallback");
  EXPECT_STREQ(tpnh_result_message_key(), "Key");

  // With a NULL key the fallback doubles as the key, so both readers give "Only".
  run([] { return tpnh_result_set_message(nullptr, "Only"); });
  EXPECT_STREQ(tpnh_result_message(), "Only");
  EXPECT_STREQ(tpnh_result_message_key(), "Only");

  ASSERT_EQ(tpnh_set_translate_cb(translate_msgkey, nullptr), 0);
  // A translation wins over the fallback, and here there is no fallback to fall back on.
  run([] { return tpnh_result_set_message("MsgKey", nullptr); });
  EXPECT_STREQ(tpnh_result_message(), "Translated");

  // the callback gets empty texts, never NULL
  g_translate_calls.clear();
  ASSERT_EQ(tpnh_set_translate_cb(translate_record, nullptr), 0);
  // The NULL key reaches the callback as "", yet the stored entry takes the display text as its
  // key. What the callback sees and what is stored therefore differ.
  run([] { return tpnh_log_add(nullptr, "Disp"); });
  ASSERT_EQ(g_translate_calls.size(), 1u);
  EXPECT_EQ(g_translate_calls[0].key, "");
  EXPECT_EQ(g_translate_calls[0].fallback, "Disp");
  EXPECT_STREQ(tpnh_log_key(0), "Disp");
  EXPECT_STREQ(tpnh_log_text(0), "Disp");

  // without a callback the fallback is used
  ASSERT_EQ(tpnh_set_translate_cb(nullptr, nullptr), 0);
  run([] {
    // With no callback and no fallback, the key itself becomes the message text.
    tpnh_result_set_message("K", nullptr);
    // A log entry needs at least one of the two texts, unlike a message, where two NULLs mean
    // clear. The refused call adds nothing, so the count below is 1 and index 1 reads as NULL.
    EXPECT_EQ(tpnh_log_add(nullptr, nullptr), TPNH_ERR_INVALID_ARG);
    EXPECT_EQ(err(), "log_add: key and display both NULL");
    return tpnh_log_add("LK", nullptr);
  });
  EXPECT_STREQ(tpnh_result_message(), "K");
  EXPECT_STREQ(tpnh_log_text(0), "LK");
  EXPECT_EQ(tpnh_log_count(), 1);
  EXPECT_EQ(tpnh_log_key(1), nullptr);

  // clearing the message keeps has_result as it was
  run([] {
    // Setting a message first turns has_result on, and the clearing call that follows must not
    // turn it off again. The next run clears without ever setting, and there has_result stays
    // false.
    tpnh_result_set_message("K", "F");
    return tpnh_result_set_message(nullptr, nullptr);
  });
  EXPECT_EQ(tpnh_result_message(), nullptr);
  EXPECT_EQ(tpnh_result_message_key(), nullptr);
  EXPECT_NE(std::string(tpnh_result_json()).find("\"has_result\":true"), std::string::npos);
  run([] { return tpnh_result_set_message(nullptr, nullptr); });
  EXPECT_NE(std::string(tpnh_result_json()).find("\"has_result\":false"), std::string::npos);
}

TEST_F(Tpnh, IntentsAndStoredObjects) {
  run([] {
    // Intent names are matched with case, so "Reload" is refused although "reload" is in the list.
    // A NULL name is refused the same way and printed as (null).
    EXPECT_EQ(tpnh_result_set_intent("Reload", 1), TPNH_ERR_INVALID_ARG);
    EXPECT_EQ(err(), "unknown intent \"Reload\" (ok dismiss go_back reload close)");
    EXPECT_EQ(tpnh_result_set_intent(nullptr, 1), TPNH_ERR_INVALID_ARG);
    EXPECT_EQ(err(), "unknown intent \"(null)\" (ok dismiss go_back reload close)");
    // A nonzero flag is normalised: 5 is stored and reads back as 1.
    EXPECT_EQ(tpnh_result_set_intent("close", 5), 0);
    // Set and then withdrawn, so go_back must read 0 at the end. The last call for an intent
    // decides.
    EXPECT_EQ(tpnh_result_set_intent("go_back", 1), 0);
    EXPECT_EQ(tpnh_result_set_intent("go_back", 0), 0);
    EXPECT_EQ(tpnh_result_set_intent("ok", 1), 0);
    // Relaxed input is stored in compact strict form: comments, trailing commas and spaces go, but
    // the number keeps its spelling 1.50e0 and is not rewritten as 1.5.
    EXPECT_EQ(tpnh_result_set_item("{\"a\": [1, 2,], // note\n \"n\": 1.50e0, }"), 0);
    // This parses, but the root is an array. A refused page is not stored, so tpnh_result_new_page
    // gives NULL afterwards.
    EXPECT_EQ(tpnh_result_set_new_page("[1]"), TPNH_ERR_INVALID_ARG);
    EXPECT_EQ(err(), "new_page: not a JSON object");
    EXPECT_EQ(tpnh_result_set_new_page(nullptr), TPNH_ERR_INVALID_ARG);
    EXPECT_EQ(err(), "new_page: NULL");
    EXPECT_EQ(tpnh_result_add_setting("{"), TPNH_ERR_INVALID_ARG);
    // rfind with position 0 is a starts-with test, which leaves the reported byte offset open.
    EXPECT_EQ(err().rfind("setting: invalid JSON at byte ", 0), 0u) << err();
    return 0;
  });
  // The ok flag can be read through the generic intent reader as well as through its own reader,
  // and both must agree.
  EXPECT_EQ(tpnh_result_intent("close"), 1);
  EXPECT_EQ(tpnh_result_intent("ok"), 1);
  EXPECT_EQ(tpnh_result_ok(), 1);
  EXPECT_EQ(tpnh_result_go_back(), 0);
  EXPECT_EQ(tpnh_result_dismiss(), 0);
  EXPECT_EQ(tpnh_result_intent("Close"), TPNH_ERR_INVALID_ARG);
  EXPECT_EQ(err(), "unknown intent \"Close\"");
  EXPECT_STREQ(tpnh_result_item(), "{\"a\":[1,2],\"n\":1.50e0}");
  EXPECT_EQ(tpnh_result_new_page(), nullptr);
  EXPECT_EQ(tpnh_result_setting_count(), 0);

  run([] {
    // Fills the list exactly to its limit. An early refusal returns -3 and skips the rest of the
    // body, so the count check after the run would fail.
    for (int i = 0; i < 4096; ++i)
      if (tpnh_result_add_setting("{}") != 0) return -3;
    // Call number 4097 is the first one refused, and the 4096 entries already stored stay, with
    // 4095 as the last valid index.
    EXPECT_EQ(tpnh_result_add_setting("{}"), TPNH_ERR_INVALID_ARG);
    EXPECT_EQ(err(), "more than 4096 settings");
    return 0;
  });
  EXPECT_EQ(tpnh_result_setting_count(), 4096);
  EXPECT_STREQ(tpnh_result_setting(4095), "{}");
  EXPECT_EQ(tpnh_result_setting(4096), nullptr);
}

// These globals script uuid_cb: the code it returns, the text it writes and how often it was
// called. Tests must set the code and text before a call that can reach the callback.
int g_uuid_rc;
const char* g_uuid_text;
int g_uuid_calls;
// The capacity of 255 leaves out the terminator, so the zeroed buffer has 256 bytes. strncpy with
// 256 fills the rest with zeros for a short text, but writes no terminator at all for a text of
// 256 bytes or more.
int uuid_cb(char* out, int cap, void*) {
  ++g_uuid_calls;
  EXPECT_EQ(cap, 255);
  for (int i = 0; i < 256; ++i) EXPECT_EQ(out[i], 0);
  std::strncpy(out, g_uuid_text, 256);
  return g_uuid_rc;
}

TEST_F(Tpnh, MintIdAndCommitConnection) {
  // no callback, no ID
  run([] {
    // A failed mint reports through the NULL return plus the error text, since it has no status
    // code to return.
    EXPECT_EQ(tpnh_mint_id(), nullptr);
    EXPECT_EQ(err(), "mint_id: no uuid callback installed (tpnh_set_uuid_cb)");
    EXPECT_EQ(tpnh_commit_connection("T", "u"), TPNH_ERR_NO_CALLBACK);
    EXPECT_EQ(err(), "commit_connection: no uuid callback to mint ID");
    // The type is checked before an ID is minted, so an empty type gives the argument error even
    // though the missing callback would fail the call too.
    EXPECT_EQ(tpnh_commit_connection("", "u"), TPNH_ERR_INVALID_ARG);
    EXPECT_EQ(err(), "commit_connection: RuntimeType required");
    return 0;
  });
  EXPECT_EQ(tpnh_out_count(), 0);  // nothing stored

  // an ID present is returned as it is
  ASSERT_EQ(tpnh_set_uuid_cb(uuid_cb, nullptr), 0);
  g_uuid_rc = 0;
  g_uuid_text = "fresh";
  // Zeroed so that the count after the first invocation proves that a given ID never reaches the
  // callback, and the count after the second proves exactly one call.
  g_uuid_calls = 0;
  Body b{[] {
    const char* id = tpnh_mint_id();
    EXPECT_STREQ(id, "given");
    return 0;
  }};
  ASSERT_EQ(reg("given", b), 0);
  tpnh_invoke_begin("given");
  tpnh_arg_set("ID", "given");
  EXPECT_EQ(tpnh_invoke(), 0);
  EXPECT_EQ(g_uuid_calls, 0);

  // an empty ID is replaced through the callback
  static Body mint{[] { return tpnh_commit_connection("SMB", "smb://host/share"); }};
  reg("commit", mint);
  tpnh_invoke_begin("commit");
  // An empty ID counts as no ID, so committing has to mint one and store it next to RuntimeType
  // and URL.
  tpnh_arg_set("ID", "");
  EXPECT_EQ(tpnh_invoke(), 0);
  EXPECT_EQ(g_uuid_calls, 1);
  EXPECT_STREQ(tpnh_out_value("ID"), "fresh");
  EXPECT_STREQ(tpnh_out_value("RuntimeType"), "SMB");
  EXPECT_STREQ(tpnh_out_value("URL"), "smb://host/share");

  // failing callbacks
  struct Case {
    int rc;
    const char* text;
    const char* err;
  } cases[] = {
      {1, "x", "mint_id: uuid callback failed (1)"},
      {0, "", "mint_id: uuid callback failed (0)"},
  };
  // Each round begins a new invocation without an ID argument, so minting is needed again. A
  // nonzero code fails even with text present, and code 0 fails when the text is empty. The body
  // passes the failure on, so invoke reports a failed handler while the error text still names the
  // mint step.
  for (const Case& c : cases) {
    g_uuid_rc = c.rc;
    g_uuid_text = c.text;
    tpnh_invoke_begin("commit");
    EXPECT_EQ(tpnh_invoke(), TPNH_ERR_HANDLER_FAILED);
    EXPECT_EQ(err(), c.err);
  }
  // a 255-byte identifier fills the buffer; the library terminates it
  static std::string long_id(300, 'i');
  g_uuid_rc = 0;
  g_uuid_text = long_id.c_str();
  tpnh_invoke_begin("commit");
  EXPECT_EQ(tpnh_invoke(), 0);
  EXPECT_EQ(std::string(tpnh_out_value("ID")), std::string(255, 'i'));
}

TEST_F(Tpnh, OutputDiffs) {
  // Before an invocation there is nothing to compare, so the answer is -1, the same as for an
  // unknown key.
  tpnh_invoke_begin("h");
  EXPECT_EQ(tpnh_out_changed("a"), -1);  // not invoked
  run([] { return 0; });
  // The body covers each kind of change against the arguments given before the invoke, which act
  // as the baseline of the diff.
  Body b{[] {
    tpnh_set("same", "1");
    tpnh_set("changed", "new");
    tpnh_set("to_empty", "");
    tpnh_set("to_null", nullptr);
    tpnh_set("added", "x");
    tpnh_set("null_again", nullptr);
    return 0;
  }};
  ASSERT_EQ(reg("diff", b), 0);
  tpnh_invoke_begin("diff");
  tpnh_arg_set("same", "1");
  tpnh_arg_set("changed", "old");
  tpnh_arg_set("to_empty", nullptr);
  tpnh_arg_set("to_null", "v");
  tpnh_arg_set("null_again", nullptr);
  ASSERT_EQ(tpnh_invoke(), 0);
  // NULL and the empty text are different values: to_empty goes from NULL to "" and counts as
  // changed, while null_again stays NULL and gives 0. A key without a setting gives -1.
  struct Case {
    const char* key;
    int want;
  } cases[] = {{"same", 0},   {"changed", 1},    {"to_empty", 1}, {"to_null", 1},
               {"added", 1},  {"null_again", 0}, {"nowhere", -1}, {nullptr, -1}};
  for (const Case& c : cases) EXPECT_EQ(tpnh_out_changed(c.key), c.want) << (c.key ? c.key : "NULL");
  EXPECT_EQ(tpnh_out_removed_count(), 0);
  // Keys given as arguments keep their places when overwritten and new keys follow. So "added"
  // comes last although the body sets it before null_again.
  EXPECT_STREQ(tpnh_out_json(),
               "{\"same\":\"1\",\"changed\":\"new\",\"to_empty\":\"\",\"to_null\":null,\"null_again\":null,\"added\":\"x\"}");
}

// Pins the whole JSON text, including the order of its members, so a new or moved member means
// updating both expected texts.
TEST_F(Tpnh, ResultJsonGolden) {
  ASSERT_EQ(tpnh_set_translate_cb(translate_msgkey, nullptr), 0);
  Body b{[] {
    tpnh_result_set_ok(1);
    tpnh_result_set_message("MsgKey", "Fallback");
    tpnh_result_set_intent("dismiss", 1);
    tpnh_result_set_intent("close", 1);
    tpnh_result_set_new_page("{\"p\": 1.50, /* c */ }");
    tpnh_result_set_item("{\"x\": [1, 2,],}");
    tpnh_result_add_setting("{\"s\": 1}");
    tpnh_result_add_setting("{}");
    tpnh_log_add(nullptr, "Shown");
    tpnh_set("a", "1");
    tpnh_set("b", "3");
    tpnh_set("c", "");
    return 0;
  }};
  ASSERT_EQ(reg("full", b), 0);
  tpnh_invoke_begin("full");
  tpnh_arg_set("a", "1");
  tpnh_arg_set("b", "2");
  tpnh_arg_set("n", nullptr);
  ASSERT_EQ(tpnh_invoke(), 0);
  // In the diff, a stays "1" and is not listed, b goes from "2" to "3", and c is new with an empty
  // value. The untouched n is in the settings but not in the changes. The log text stays "Shown"
  // because the callback knows only MsgKey.
  EXPECT_STREQ(tpnh_result_json(),
               "{\"handler\":\"full\",\"code\":0,\"status\":\"OK\",\"has_result\":true,\"ok\":true,"
               "\"message_key\":\"MsgKey\",\"message\":\"Translated\",\"dismiss\":true,\"go_back\":false,"
               "\"reload\":false,\"close\":true,\"new_page\":{\"p\":1.50},\"item\":{\"x\":[1,2]},"
               "\"settings\":[{\"s\":1},{}],\"log\":[{\"key\":\"Shown\",\"text\":\"Shown\"}],\"alerts\":[],"
               "\"runtime_settings\":{\"a\":\"1\",\"b\":\"3\",\"n\":null,\"c\":\"\"},\"changed\":[\"b\",\"c\"],"
               "\"removed\":[]}");

  // Beginning with an unregistered name is possible; the refusal comes from the invoke. A full
  // result still exists then, with the arguments as the settings and nothing left from the
  // previous handler.
  tpnh_invoke_begin("absent");
  EXPECT_EQ(tpnh_result_json(), nullptr);  // not invoked yet
  tpnh_arg_set("a", "1");
  EXPECT_EQ(tpnh_invoke(), TPNH_ERR_NOT_REGISTERED);
  EXPECT_STREQ(tpnh_result_json(),
               "{\"handler\":\"absent\",\"code\":-1,\"status\":\"ERR_NOT_REGISTERED\",\"has_result\":false,"
               "\"ok\":false,\"message_key\":null,\"message\":null,\"dismiss\":false,\"go_back\":false,"
               "\"reload\":false,\"close\":false,\"new_page\":null,\"item\":null,\"settings\":[],\"log\":[],"
               "\"alerts\":[],\"runtime_settings\":{\"a\":\"1\"},\"changed\":[],\"removed\":[]}");
  EXPECT_EQ(tpnh_result_ok(), 0);
  EXPECT_EQ(tpnh_out_changed("a"), 0);
  EXPECT_EQ(tpnh_out_removed_count(), 0);
}

TEST_F(Tpnh, ResultJsonIsValidWithInvalidUtf8) {
  Body b{[] {
    // The byte FF never occurs in UTF-8, and C3 is a lead byte that needs one more byte after it.
    // The JSON writer replaces each with U+FFFD, the bytes EF BF BD, so that the output stays
    // valid.
    tpnh_result_set_message("k", "bad \xFF byte");
    tpnh_set("v", "\xC3");
    return 0;
  }};
  ASSERT_EQ(reg("u", b), 0);
  tpnh_invoke_begin("u");
  ASSERT_EQ(tpnh_invoke(), 0);
  std::string json = tpnh_result_json();
  EXPECT_NE(json.find("\"message\":\"bad \xEF\xBF\xBD byte\""), std::string::npos) << json;
  EXPECT_STREQ(tpnh_result_message(), "bad \xFF byte");  // the reader keeps the bytes
  EXPECT_STREQ(tpnh_out_json(), "{\"v\":\"\xEF\xBF\xBD\"}");
}

// ---- lifetimes of returned texts (read up to the end of each promise) ----------

TEST_F(Tpnh, LifetimeRegistryAndContextTexts) {
  ASSERT_EQ(tpnh_register("h0", noop_handler, nullptr), 0);
  // The library starts with entries of its own, and index 9 is the first place after them.
  const char* name = tpnh_name(9);
  ASSERT_STREQ(name, "h0");
  ASSERT_EQ(tpnh_set_context("c", "v"), 0);
  const char* value = tpnh_context_get("c");
  // Enough additions to make a growing container move its elements. The two pointers taken above
  // must survive that.
  for (int i = 0; i < 300; ++i) {
    ASSERT_EQ(tpnh_register(("x" + std::to_string(i)).c_str(), noop_handler, nullptr), 0);
    ASSERT_EQ(tpnh_set_context(("k" + std::to_string(i)).c_str(), "w"), 0);
  }
  ASSERT_EQ(tpnh_unregister("StringReplacement_Version"), 0);  // entries before it move
  ASSERT_EQ(tpnh_set_context("k0", nullptr), 0);
  ASSERT_EQ(tpnh_register("h0", noop_handler, &name), 0);     // replacing keeps the name
  EXPECT_STREQ(name, "h0");
  EXPECT_STREQ(value, "v");
  tpnh_invoke_begin("h0");
  tpnh_invoke();
  EXPECT_STREQ(name, "h0");
  EXPECT_STREQ(value, "v");
}

TEST_F(Tpnh, LifetimeSettingsAndWarnings) {
  const char* in = nullptr;
  const char* key = nullptr;
  // Captures by reference because in and key are filled in only after the body is built and before
  // it runs.
  Body b{[&] {
    for (int i = 0; i < 300; ++i) tpnh_set(("s" + std::to_string(i)).c_str(), "w");
    EXPECT_STREQ(in, "v");
    EXPECT_STREQ(key, "k");
    return 0;
  }};
  ASSERT_EQ(reg("h", b), 0);
  tpnh_invoke_begin("h");
  tpnh_arg_set("k", "v");
  tpnh_arg_set("k", "v");  // one warning
  in = tpnh_in_get("k");
  key = tpnh_out_key(0);
  const char* warning = tpnh_warning(0);
  // Adds many settings after the pointers were taken, and the body adds 300 more while the handler
  // runs.
  for (int i = 0; i < 300; ++i) tpnh_arg_set(("a" + std::to_string(i)).c_str(), "w");
  for (int i = 0; i < 300; ++i) tpnh_arg_set("a1", "w");  // fills the warning list
  // Invoked twice after a single begin: a repeated invoke is allowed and must not free the texts
  // handed out before it.
  ASSERT_EQ(tpnh_invoke(), 0);
  ASSERT_EQ(tpnh_invoke(), 0);
  EXPECT_STREQ(in, "v");
  EXPECT_STREQ(key, "k");
  EXPECT_STREQ(tpnh_out_value("k"), "v");
  EXPECT_STREQ(warning, "arg_set: duplicate key \"k\" (last wins)");
}

TEST_F(Tpnh, LifetimeResultTexts) {
  Body b{[] {
    tpnh_result_set_message("mk", "m");
    tpnh_result_set_new_page("{}");
    tpnh_result_set_item("{\"i\":1}");
    for (int i = 0; i < 40; ++i) tpnh_result_add_setting("{}");
    for (int i = 0; i < 40; ++i) tpnh_log_add("lk", "lt");
    return 0;
  }};
  ASSERT_EQ(reg("h", b), 0);
  tpnh_invoke_begin("h");
  ASSERT_EQ(tpnh_invoke(), 0);
  // Takes the pointers in one go, so that each of them has to outlive the reader calls that follow
  // it. The order must match the expected texts below.
  const char* texts[] = {tpnh_result_message(), tpnh_result_message_key(), tpnh_result_new_page(),
                         tpnh_result_item(),    tpnh_result_setting(0),    tpnh_log_key(0),
                         tpnh_log_text(0)};
  const char* want[] = {"m", "mk", "{}", "{\"i\":1}", "{}", "lk", "lt"};
  // other calls between the readers leave the texts alone
  tpnh_result_json();
  tpnh_out_json();
  tpnh_set_context("c", "v");
  tpnh_register("other", noop_handler, nullptr);
  tpnh_scan_template("{}");
  for (size_t i = 0; i < 7; ++i) EXPECT_STREQ(texts[i], want[i]);
}

TEST_F(Tpnh, LifetimeReturnSlots) {
  ASSERT_EQ(tpnh_set_uuid_cb(uuid_cb, nullptr), 0);
  g_uuid_rc = 0;
  g_uuid_text = "id1";
  const char* minted = nullptr;
  Body b{[&] {
    // The pointer must stay good although the ID setting is overwritten twice afterwards.
    minted = tpnh_mint_id();
    tpnh_set("ID", "other");
    tpnh_set("ID", "again");
    EXPECT_STREQ(minted, "id1");
    return 0;
  }};
  ASSERT_EQ(reg("h", b), 0);
  tpnh_invoke_begin("h");
  tpnh_arg_set("k", "v");
  tpnh_arg_set_item("{\"a\":\"x\",\"b\":{\"c\":1}}");
  ASSERT_EQ(tpnh_invoke(), 0);
  const char* result = tpnh_result_json();
  const char* settings = tpnh_out_json();
  const char* item = tpnh_out_item_json();
  const char* got = tpnh_item_get("a");
  ASSERT_STREQ(got, "x");
  // Keeps the content for later comparison. Comparing a char pointer with a std::string compares
  // the characters, not the addresses.
  std::string result_copy = result;
  // a lookup that finds nothing keeps the previous text
  EXPECT_EQ(tpnh_item_get("missing"), nullptr);
  EXPECT_EQ(tpnh_item_get("b.c.d"), nullptr);
  // a new invocation drops the state the texts came from; the slots stay
  tpnh_invoke_begin("h");
  tpnh_arg_set("k", "changed");
  tpnh_arg_set_item("{}");
  // Runs the same body again, so minted now points to the text of this second call. The other
  // pointers are still those of the first invocation, and their readers are not called in between.
  ASSERT_EQ(tpnh_invoke(), 0);
  EXPECT_EQ(result, result_copy);
  EXPECT_STREQ(settings, "{\"k\":\"v\",\"ID\":\"again\"}");
  EXPECT_STREQ(item, "{\"a\":\"x\",\"b\":{\"c\":1}}");
  EXPECT_STREQ(got, "x");
  EXPECT_STREQ(minted, "id1");
  tpnh_invoke_begin("h");
  EXPECT_EQ(tpnh_result_json(), nullptr);  // not invoked: the old text stays
  EXPECT_EQ(tpnh_out_item_json(), nullptr);
  EXPECT_EQ(result, result_copy);
  EXPECT_STREQ(item, "{\"a\":\"x\",\"b\":{\"c\":1}}");
}

TEST_F(Tpnh, HandlerNameIsValidDuringTheCall) {
  ASSERT_EQ(tpnh_register("named", [](const char* n, void*) {
              // Beginning another invocation from inside a handler is refused, and the refused
              // call must leave the name n readable for the comparison after it.
              EXPECT_EQ(tpnh_invoke_begin("other"), TPNH_ERR_INVALID_ARG);
              return std::strcmp(n, "named") == 0 ? 0 : -3;
            }, nullptr), 0);
  std::string name = "named";
  tpnh_invoke_begin(name.c_str());
  // The new text has the same length, so the string can overwrite its characters in place. A
  // library that had kept the pointer would then look up "xxxxx" and the invoke would fail.
  name = "xxxxx";  // the library keeps its own copy
  EXPECT_EQ(tpnh_invoke(), 0);
}

}  // namespace
