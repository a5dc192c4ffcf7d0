// Registry, context, invocation states, arguments, the JSON merge and the selected item.
#include <cstring>
#include <stdexcept>

#include "helpers.h"

// Checks the registry, context, arguments, JSON merge and selected item, and which calls the
// library accepts at each point of an invocation. The state test is driven by a table whose rows
// pair one API call with the outcome expected when idle, after begin, inside a handler and after a
// run. For the inside case, the probe handler takes the row from a file global, makes the call and
// leaves code and error text in two others. Library state is shared by the whole process, so the
// Tpnh fixture initialises and shuts it down around a test, while the plain TEST cases do this
// themselves.
extern "C" int tpnh_test_from_c(void);

namespace {

// The 1 is the ok flag set by the C handler. A result of -100, -101 or -102 tells whether
// register, begin or invoke failed first.
TEST_F(Tpnh, HeaderIsUsableFromC) { EXPECT_EQ(tpnh_test_from_c(), 1); }

// ---- what each invocation state allows ------------------------------------

enum Phase { IDLE, BEGUN, RUNNING, FINISHED };

// What one call should give in one state. Texts of successful calls are left unchecked because
// success does not clear an earlier error.
struct Outcome {
  int code;
  const char* err;  // nullptr: the text is not checked
};

// The call is a plain function pointer, so a row's lambda cannot capture and its arguments are
// fixed in the table.
struct Row {
  const char* what;
  int (*call)();
  Outcome idle, begun, running, finished;
};

const Outcome OK{0, nullptr};
Outcome refused(const char* text) { return {TPNH_ERR_INVALID_ARG, text}; }
// For readers, whose return is data and not a status code; the number is compared as it stands.
Outcome value(int v) { return {v, nullptr}; }

// Passes one row to the probe for a single run. The probe sets it back to null, so a null value
// afterwards shows that the handler really ran.
const Row* g_row;
int g_cell_code;
std::string g_cell_err;

// With no row waiting it just sets ok, which is how it behaves when the table itself runs it
// through tpnh_invoke. It returns 0 even if the row's call was refused, so the outer run succeeds
// and the refusal is judged from the saved code and text.
int probe(const char*, void*) {
  tpnh_result_set_ok(1);
  if (const Row* r = g_row) {
    // Cleared before the call because the call may be tpnh_invoke: should a nested run get
    // through, it would not enter the same row again.
    g_row = nullptr;
    g_cell_code = r->call();
    // Copied at once, since the text belongs to the library and a later call may replace it.
    g_cell_err = tpnh_last_error();
  }
  return 0;
}

int uuid_ok(char* out, int, void*) {
  std::strcpy(out, "u-1");
  return 0;
}

// Turns a string reader's answer into 1 or 0 so that it fits the int-returning row. A null pointer
// counts as no match.
int text_is(const char* p, const char* want) { return p && std::strcmp(p, want) == 0 ? 1 : 0; }

// For calls that are allowed inside a handler and refused in the other three states. The name must
// be a string literal, because the expected text is formed by joining it to the next literal.
#define WRITER(fn, call_expr)                                                          \
  Row{fn, [] { return call_expr; }, refused(fn " outside a handler"),                  \
      refused(fn " outside a handler"), OK, refused(fn " outside a handler")}
// For calls that need a begun invocation and no running handler. They are accepted again after a
// run, which is what allows a second tpnh_invoke on the same arguments.
#define ARGCALL(fn, call_expr)                                                         \
  Row{fn, [] { return call_expr; }, refused(fn " before tpnh_invoke_begin"), OK,       \
      refused(fn " inside a handler (use tpnh_set)"), OK}
// For calls that are refused just while a handler runs. The text is a separate argument because
// the callback setters share one message.
#define LIFECYCLE(fn, call_expr, text) Row{fn, [] { return call_expr; }, OK, OK, refused(text), OK}

// Rows written out by hand do not fit the macros. tpnh_shutdown returns nothing, so its refusal
// shows in the error text alone and the code stays 0. tpnh_out_changed gives -1 while there is no
// finished run to compare with, and 0 afterwards because the probe leaves "k" alone. The
// tpnh_mint_id row turns a null pointer into an error code.
const Row kRows[] = {
    LIFECYCLE("tpnh_init", tpnh_init(), "tpnh_init inside a handler"),
    Row{"tpnh_shutdown", [] { tpnh_shutdown(); return 0; }, OK, OK, {0, "tpnh_shutdown inside a handler"}, OK},
    LIFECYCLE("tpnh_register", tpnh_register("other", noop_handler, nullptr), "tpnh_register inside a handler"),
    LIFECYCLE("tpnh_unregister", tpnh_unregister("CancelNewServer"), "tpnh_unregister inside a handler"),
    LIFECYCLE("tpnh_set_context", tpnh_set_context("c", "1"), "tpnh_set_context inside a handler"),
    LIFECYCLE("tpnh_invoke_begin", tpnh_invoke_begin("probe"), "tpnh_invoke_begin inside a handler"),
    LIFECYCLE("tpnh_set_alert_cb", tpnh_set_alert_cb(nullptr, nullptr), "callback change inside a handler"),
    LIFECYCLE("tpnh_set_translate_cb", tpnh_set_translate_cb(nullptr, nullptr), "callback change inside a handler"),
    LIFECYCLE("tpnh_set_indicator_cb", tpnh_set_indicator_cb(nullptr, nullptr), "callback change inside a handler"),
    LIFECYCLE("tpnh_set_uuid_cb", tpnh_set_uuid_cb(uuid_ok, nullptr), "callback change inside a handler"),
    LIFECYCLE("tpnh_set_validation_cb", tpnh_set_validation_cb(nullptr, nullptr), "callback change inside a handler"),
    ARGCALL("tpnh_arg_set", tpnh_arg_set("a", "1")),
    ARGCALL("tpnh_arg_set_json", tpnh_arg_set_json("{\"a\":1}")),
    ARGCALL("tpnh_arg_set_item", tpnh_arg_set_item("{}")),
    ARGCALL("tpnh_invoke", tpnh_invoke()),
    WRITER("tpnh_set", tpnh_set("s", "1")),
    WRITER("tpnh_item_set", tpnh_item_set("n", "1")),
    WRITER("tpnh_log_add", tpnh_log_add("k", "d")),
    WRITER("tpnh_indicator", tpnh_indicator(1)),
    WRITER("tpnh_mint_id", tpnh_mint_id() ? 0 : TPNH_ERR_INVALID_ARG),
    WRITER("tpnh_commit_connection", tpnh_commit_connection("T", "u")),
    WRITER("tpnh_result_set_ok", tpnh_result_set_ok(1)),
    WRITER("tpnh_result_set_message", tpnh_result_set_message("k", "f")),
    WRITER("tpnh_result_set_intent", tpnh_result_set_intent("close", 1)),
    WRITER("tpnh_result_set_new_page", tpnh_result_set_new_page("{}")),
    WRITER("tpnh_result_set_item", tpnh_result_set_item("{}")),
    WRITER("tpnh_result_add_setting", tpnh_result_add_setting("{}")),
    // readers of the runtime settings answer from the begin on
    Row{"tpnh_in_get", [] { return text_is(tpnh_in_get("k"), "v"); }, value(0), value(1), value(1), value(1)},
    Row{"tpnh_out_value", [] { return text_is(tpnh_out_value("k"), "v"); }, value(0), value(1), value(1), value(1)},
    Row{"tpnh_out_count", [] { return tpnh_out_count(); }, value(0), value(1), value(1), value(1)},
    Row{"tpnh_out_key", [] { return text_is(tpnh_out_key(0), "k"); }, value(0), value(1), value(1), value(1)},
    Row{"tpnh_out_json", [] { return text_is(tpnh_out_json(), "{\"k\":\"v\"}"); }, value(0), value(1), value(1), value(1)},
    // result readers answer only after a run (the probe has set ok before the reader runs)
    Row{"tpnh_result_ok", [] { return tpnh_result_ok(); }, value(0), value(0), value(0), value(1)},
    Row{"tpnh_result_json", [] { return tpnh_result_json() ? 1 : 0; }, value(0), value(0), value(0), value(1)},
    Row{"tpnh_out_changed", [] { return tpnh_out_changed("k"); }, value(-1), value(-1), value(-1), value(0)},
    Row{"tpnh_out_removed_count", [] { return tpnh_out_removed_count(); }, value(0), value(0), value(0), value(0)},
    // queries work everywhere
    Row{"tpnh_is_registered", [] { return tpnh_is_registered("probe"); }, value(1), value(1), value(1), value(1)},
    Row{"tpnh_context_get", [] { return text_is(tpnh_context_get("P"), "x"); }, value(1), value(1), value(1), value(1)},
    Row{"tpnh_known_kind", [] { return text_is(tpnh_known_kind("NewServer"), "builtin"); }, value(1), value(1), value(1), value(1)},
    Row{"tpnh_scan_template", [] { return tpnh_scan_template("{\"Type\":\"NativeHandler\",\"DefaultValue\":\"A\"}"); },
        value(1), value(1), value(1), value(1)},
};

// Builds the library state anew for each pair of row and phase, since a row may shut the library
// down, unregister a handler or remove a callback.
TEST(TpnhStates, EachCallInEachInvocationState) {
  for (const Row& row : kRows) {
    for (Phase phase : {IDLE, BEGUN, RUNNING, FINISHED}) {
      SCOPED_TRACE(std::string(row.what) + " in phase " + std::to_string(phase));
      // Also drops the invocation left by the previous pair; otherwise the idle readers would
      // still find "k".
      ASSERT_EQ(tpnh_init(), 0);
      ASSERT_EQ(tpnh_register("probe", probe, nullptr), 0);
      // Needed for the tpnh_mint_id row, which must succeed inside the handler.
      ASSERT_EQ(tpnh_set_uuid_cb(uuid_ok, nullptr), 0);
      ASSERT_EQ(tpnh_set_context("P", "x"), 0);
      if (phase != IDLE) {
        ASSERT_EQ(tpnh_invoke_begin("probe"), 0);
        ASSERT_EQ(tpnh_arg_set("k", "v"), 0);
        // The tpnh_item_set row needs an item to write to; without one it would fail for a reason
        // unrelated to the state.
        ASSERT_EQ(tpnh_arg_set_item("{}"), 0);
      }
      if (phase == FINISHED) {
        // No row is waiting here, so the probe only sets ok, and this run just moves the
        // invocation to its finished state.
        ASSERT_EQ(tpnh_invoke(), 0);
      }
      int code;
      std::string text;
      const Outcome* want;
      if (phase == RUNNING) {
        g_row = &row;
        ASSERT_EQ(tpnh_invoke(), 0);
        // Guards against reading a code and text left over from an earlier pair if the probe did
        // not pick up this row.
        ASSERT_EQ(g_row, nullptr);
        code = g_cell_code;
        text = g_cell_err;
        // the running invocation was not disturbed by a refused call
        EXPECT_STREQ(tpnh_in_get("k"), "v");
        EXPECT_EQ(tpnh_is_registered("probe"), 1);
        want = &row.running;
      } else {
        code = row.call();
        text = err();
        want = phase == IDLE ? &row.idle : phase == BEGUN ? &row.begun : &row.finished;
      }
      EXPECT_EQ(code, want->code);
      if (want->err) {
        EXPECT_EQ(text, want->err);
      }
    }
  }
  tpnh_shutdown();
}

// The handler reads ok before writing it, then sets reload and reads it back. In the first run
// both reads give 0, even the one after the write. In the second, ok is 0 again although the first
// run ended with 1, and reload gives the 1 just written.
TEST(TpnhStates, RepeatedRunSeesOnlyValuesWrittenSoFar) {
  ASSERT_EQ(tpnh_init(), 0);
  std::vector<int> seen;  // ok and reload as the readers give them inside each run
  Body b{[&] {
    seen.push_back(tpnh_result_ok());
    tpnh_result_set_intent("reload", 1);
    seen.push_back(tpnh_result_reload());
    tpnh_result_set_ok(1);
    return 0;
  }};
  ASSERT_EQ(reg("h", b), 0);
  ASSERT_EQ(tpnh_invoke_begin("h"), 0);
  ASSERT_EQ(tpnh_invoke(), 0);
  ASSERT_EQ(tpnh_invoke(), 0);
  // first run: nothing to read; repeated run: a fresh record with the values written so far
  EXPECT_EQ(seen, (std::vector<int>{0, 0, 0, 1}));
  EXPECT_EQ(tpnh_result_ok(), 1);
  tpnh_shutdown();
}

// ---- registry ----------------------------------------------------------------

TEST(TpnhRegistry, AutoInitialisationRegistersTheBuiltinsFirst) {
  // An earlier test may have left the library initialised, so the zero state has to be forced
  // before automatic initialisation can be seen.
  tpnh_shutdown();
  EXPECT_EQ(tpnh_count(), 0);
  EXPECT_EQ(tpnh_register("Mine", noop_handler, nullptr), 0);
  // Nine built-ins plus "Mine". They take positions 0 to 8, so the handler whose registration set
  // off the initialisation comes last.
  EXPECT_EQ(tpnh_count(), 10);
  EXPECT_STREQ(tpnh_name(0), "StringReplacement_Version");
  EXPECT_STREQ(tpnh_name(8), "ValidateMediaServerSettings");
  EXPECT_STREQ(tpnh_name(9), "Mine");
  EXPECT_EQ(tpnh_is_builtin("SaveNewServer"), 1);

  tpnh_shutdown();
  // Removing an absent context key has no effect of its own, yet the call still initialises the
  // library and brings in the nine built-ins.
  EXPECT_EQ(tpnh_set_context("k", nullptr), 0);
  EXPECT_EQ(tpnh_count(), 9);
  tpnh_shutdown();
  // Begin does not look the name up, so an unknown one is accepted here; it would be reported by
  // tpnh_invoke.
  EXPECT_EQ(tpnh_invoke_begin("x"), 0);
  EXPECT_EQ(tpnh_count(), 9);
  tpnh_shutdown();
  EXPECT_EQ(tpnh_set_alert_cb(nullptr, nullptr), 0);
  EXPECT_EQ(tpnh_count(), 9);
  tpnh_shutdown();
  // other calls work on the zero state without initialising it
  EXPECT_EQ(tpnh_unregister("SaveNewServer"), TPNH_ERR_NOT_REGISTERED);
  EXPECT_EQ(tpnh_arg_set("k", "v"), TPNH_ERR_INVALID_ARG);
  EXPECT_EQ(tpnh_count(), 0);
}

TEST_F(Tpnh, ReRegisteringKeepsPositionAndClearsTheBuiltinFlag) {
  int user = 0;
  // Registering an existing name swaps the function in place: the count stays 9 and the index
  // stays 5, so a host can override a built-in without shifting the others.
  EXPECT_EQ(tpnh_register("NewServer", noop_handler, &user), 0);
  EXPECT_EQ(tpnh_count(), 9);
  EXPECT_STREQ(tpnh_name(5), "NewServer");
  EXPECT_EQ(tpnh_is_builtin("NewServer"), 0);
  EXPECT_EQ(tpnh_is_registered("NewServer"), 1);
  // Handler names are case-sensitive, unlike the field names of the selected item.
  EXPECT_EQ(tpnh_is_registered("newserver"), 0);
  EXPECT_EQ(tpnh_is_registered(nullptr), 0);
  EXPECT_EQ(tpnh_is_builtin(nullptr), 0);
}

TEST_F(Tpnh, NameLimitsAndRefusals) {
  // The limit is 1024 bytes. The longest allowed name goes through register, begin, invoke and
  // unregister, and one byte more is refused by register, unregister and begin.
  std::string max(1024, 'n'), over(1025, 'n');
  EXPECT_EQ(tpnh_register(max.c_str(), noop_handler, nullptr), 0);
  EXPECT_EQ(tpnh_invoke_begin(max.c_str()), 0);
  EXPECT_EQ(tpnh_invoke(), 0);
  EXPECT_EQ(tpnh_unregister(max.c_str()), 0);

  EXPECT_EQ(tpnh_register(over.c_str(), noop_handler, nullptr), TPNH_ERR_INVALID_ARG);
  EXPECT_EQ(err(), "register: empty, NULL or over-long name");
  EXPECT_EQ(tpnh_register("", noop_handler, nullptr), TPNH_ERR_INVALID_ARG);
  EXPECT_EQ(tpnh_unregister(over.c_str()), TPNH_ERR_INVALID_ARG);
  EXPECT_EQ(err(), "unregister: empty, NULL or over-long name");
  EXPECT_EQ(tpnh_unregister(nullptr), TPNH_ERR_INVALID_ARG);
  EXPECT_EQ(tpnh_register(nullptr, noop_handler, nullptr), TPNH_ERR_INVALID_ARG);
  EXPECT_EQ(err(), "register: empty, NULL or over-long name");
  EXPECT_EQ(tpnh_register("x", nullptr, nullptr), TPNH_ERR_INVALID_ARG);
  EXPECT_EQ(err(), "register \"x\": NULL function");
  EXPECT_EQ(tpnh_unregister("nope"), TPNH_ERR_NOT_REGISTERED);
  EXPECT_EQ(err(), "\"nope\" is not registered");

  // No handler is called "kept", but the invocation can hold arguments all the same, which is
  // enough to show whether the refused begin below drops them.
  ASSERT_EQ(tpnh_invoke_begin("kept"), 0);
  ASSERT_EQ(tpnh_arg_set("a", "1"), 0);
  EXPECT_EQ(tpnh_invoke_begin(over.c_str()), TPNH_ERR_INVALID_ARG);
  EXPECT_EQ(err(), "invoke_begin: empty, NULL or over-long name");
  EXPECT_STREQ(tpnh_in_get("a"), "1");  // the previous invocation is untouched
}

TEST_F(Tpnh, UnregisterClosesTheGapInOrder) {
  // The built-ins are removed first so that "a", "b" and "c" get positions 0, 1 and 2.
  for (const char* n : {"StringReplacement_Version", "StringReplacement_TotalUsers", "ResetAppSettings",
                        "SaveNewServer", "CancelNewServer", "NewServer", "EnterEditMode",
                        "ValidateDebridServiceSettings", "ValidateMediaServerSettings"})
    ASSERT_EQ(tpnh_unregister(n), 0) << n;
  ASSERT_EQ(tpnh_count(), 0);
  tpnh_register("a", noop_handler, nullptr);
  tpnh_register("b", noop_handler, nullptr);
  tpnh_register("c", noop_handler, nullptr);
  // Removing the middle entry moves "c" from index 2 to 1, so indexes saved by a caller are stale
  // after an unregister.
  EXPECT_EQ(tpnh_unregister("b"), 0);
  EXPECT_EQ(tpnh_count(), 2);
  EXPECT_STREQ(tpnh_name(1), "c");
  EXPECT_EQ(tpnh_name(2), nullptr);
  EXPECT_EQ(tpnh_name(-1), nullptr);
}

TEST_F(Tpnh, InvokeCodes) {
  // Static because the handler below is a lambda without captures, as a plain function pointer
  // requires, and so cannot reach ordinary locals.
  static std::string name_seen;
  Body seven{[] { return 7; }};
  Body bad_args{[] { return TPNH_ERR_BAD_ARGS; }};
  Body below{[] { return -7; }};
  ASSERT_EQ(reg("seven", seven), 0);
  ASSERT_EQ(reg("bad", bad_args), 0);
  ASSERT_EQ(reg("below", below), 0);
  static int user_seen = 0;
  int user = 42;
  ASSERT_EQ(tpnh_register("named", [](const char* n, void* u) {
              name_seen = n;
              user_seen = *static_cast<int*>(u);
              return 0;
            }, &user), 0);

  // Codes outside the library's own range, such as 7 and -7, are turned into
  // TPNH_ERR_HANDLER_FAILED with the number kept in the text. A known code is passed on, with a
  // general text if the handler set none. An unregistered name shows up at this stage, not at
  // begin.
  struct Case {
    const char* name;
    int code;
    const char* text;
  } cases[] = {
      {"seven", TPNH_ERR_HANDLER_FAILED, "handler \"seven\" returned 7 (not an TPNH code)"},
      {"below", TPNH_ERR_HANDLER_FAILED, "handler \"below\" returned -7 (not an TPNH code)"},
      {"bad", TPNH_ERR_BAD_ARGS, "handler \"bad\": ERR_BAD_ARGS"},
      {"absent", TPNH_ERR_NOT_REGISTERED, "no handler registered as \"absent\""},
      {"named", 0, ""},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(tpnh_invoke_begin(c.name), 0);
    EXPECT_EQ(tpnh_invoke(), c.code) << c.name;
    EXPECT_EQ(err(), c.text);
    // The ok flag is separate from the return code: "named" returns 0 and still reads 0 here,
    // because it never set the flag.
    EXPECT_EQ(tpnh_result_intent("ok"), 0);
  }
  EXPECT_EQ(name_seen, "named");
  EXPECT_EQ(user_seen, 42);

  // a handler's own error text is kept; an earlier error is cleared before the call
  Body writes{[] { tpnh_set(nullptr, "x"); return TPNH_ERR_INVALID_ARG; }};
  ASSERT_EQ(reg("writes", writes), 0);
  tpnh_invoke_begin("writes");
  EXPECT_EQ(tpnh_invoke(), TPNH_ERR_INVALID_ARG);
  EXPECT_EQ(err(), "NULL key");

  // Known codes reach down to -6; -7 and positive numbers get the unknown text.
  EXPECT_STREQ(tpnh_strerror(-4), "ERR_NO_CALLBACK");
  EXPECT_STREQ(tpnh_strerror(-6), "ERR_OOM");
  EXPECT_STREQ(tpnh_strerror(1), "ERR_UNKNOWN");
  EXPECT_STREQ(tpnh_strerror(-7), "ERR_UNKNOWN");
  EXPECT_STREQ(tpnh_version(), "1.0.0");
}

TEST_F(Tpnh, AThrowingHandlerLeavesTheLibraryUsable) {
  Body b{[]() -> int { throw std::runtime_error("host failure"); }};
  ASSERT_EQ(reg("throws", b), 0);
  ASSERT_EQ(tpnh_invoke_begin("throws"), 0);
  // The exception passes through tpnh_invoke to the caller, so the mark that a handler is running
  // has to be undone on that path too. If it stayed, the begin below would be refused.
  EXPECT_THROW(tpnh_invoke(), std::runtime_error);
  EXPECT_EQ(tpnh_invoke_begin("CancelNewServer"), 0);  // not refused as "inside a handler"
  EXPECT_EQ(tpnh_invoke(), 0);
}

TEST_F(Tpnh, ShutdownInsideAHandlerChangesNothing) {
  Body b{[] {
    tpnh_shutdown();
    EXPECT_EQ(err(), "tpnh_shutdown inside a handler");
    EXPECT_STREQ(tpnh_in_get("a"), "1");
    return 0;
  }};
  ASSERT_EQ(reg("h", b), 0);
  tpnh_invoke_begin("h");
  tpnh_arg_set("a", "1");
  EXPECT_EQ(tpnh_invoke(), 0);
  // Nine built-ins plus "h": the refused shutdown left the registry as it was.
  EXPECT_EQ(tpnh_count(), 10);
  EXPECT_EQ(err(), "tpnh_shutdown inside a handler");  // success leaves the error alone
  tpnh_shutdown();
  EXPECT_EQ(tpnh_count(), 0);
  EXPECT_EQ(err(), "tpnh_shutdown inside a handler");  // shutdown keeps the last error
  EXPECT_EQ(tpnh_init(), 0);
  EXPECT_EQ(err(), "");
}

// ---- context ---------------------------------------------------------------

TEST_F(Tpnh, ContextValues) {
  // A null value removes the key, and removing one that was not set is a success.
  EXPECT_EQ(tpnh_set_context("absent", nullptr), 0);
  EXPECT_EQ(tpnh_set_context("", "v"), TPNH_ERR_INVALID_ARG);
  EXPECT_EQ(err(), "set_context: empty key");
  EXPECT_EQ(tpnh_set_context(nullptr, "v"), TPNH_ERR_INVALID_ARG);
  // One byte over the 65536-byte key limit; the value further down is likewise one byte over its
  // own limit.
  std::string long_key(65537, 'k');
  EXPECT_EQ(tpnh_set_context(long_key.c_str(), "v"), TPNH_ERR_INVALID_ARG);
  EXPECT_EQ(err(), "key longer than 65536 bytes");
  std::string long_value(16777217, 'v');
  EXPECT_EQ(tpnh_set_context("k", long_value.c_str()), TPNH_ERR_INVALID_ARG);
  EXPECT_EQ(err(), "value longer than 16777216 bytes");

  EXPECT_EQ(tpnh_set_context("E", ""), 0);
  EXPECT_STREQ(tpnh_context_get("E"), "");  // an empty value is returned as stored
  EXPECT_EQ(tpnh_context_get("e"), nullptr);
  EXPECT_EQ(tpnh_context_get(nullptr), nullptr);
  EXPECT_EQ(tpnh_set_context("E", nullptr), 0);
  EXPECT_EQ(tpnh_context_get("E"), nullptr);

  // "E" was removed above, so the context is empty and these keys fill it to exactly 4096.
  for (int i = 0; i < 4096; ++i) ASSERT_EQ(tpnh_set_context(("k" + std::to_string(i)).c_str(), "v"), 0);
  EXPECT_EQ(tpnh_set_context("one more", "v"), TPNH_ERR_INVALID_ARG);
  EXPECT_EQ(err(), "too many context keys");
  // Replacing an existing key adds nothing to the count, so it works even when the context is
  // full.
  EXPECT_EQ(tpnh_set_context("k7", "replaced"), 0);
  EXPECT_STREQ(tpnh_context_get("k7"), "replaced");
  // context lasts across invocations
  tpnh_invoke_begin("x");
  EXPECT_STREQ(tpnh_context_get("k7"), "replaced");
}

// ---- arguments ---------------------------------------------------------------

TEST_F(Tpnh, ArgumentsDuplicatesAndBounds) {
  ASSERT_EQ(tpnh_invoke_begin("x"), 0);
  EXPECT_EQ(tpnh_arg_set("k", "1"), 0);
  // The second value replaces the first in place, so the count stays 1 and the repeat leaves a
  // warning, not an error.
  EXPECT_EQ(tpnh_arg_set("k", "2"), 0);
  EXPECT_EQ(tpnh_out_count(), 1);
  EXPECT_STREQ(tpnh_in_get("k"), "2");
  EXPECT_EQ(warnings(), std::vector<std::string>{"arg_set: duplicate key \"k\" (last wins)"});
  // Warnings quote at most the first 200 bytes of a key, so this 300-byte one is cut; the key
  // itself is stored in full.
  std::string long_dup(300, 'd');
  tpnh_arg_set(long_dup.c_str(), "1");
  tpnh_arg_set(long_dup.c_str(), "1");
  EXPECT_EQ(warnings().back(), "arg_set: duplicate key \"" + std::string(200, 'd') + "\" (last wins)");

  // A null value still stores the key. It reads back as a null pointer but is counted, which makes
  // three with "k" and the long key.
  EXPECT_EQ(tpnh_arg_set("n", nullptr), 0);
  EXPECT_EQ(tpnh_in_get("n"), nullptr);
  EXPECT_EQ(tpnh_out_count(), 3);

  EXPECT_EQ(tpnh_arg_set(nullptr, "v"), TPNH_ERR_INVALID_ARG);
  EXPECT_EQ(err(), "NULL key");
  // The pairs here and below sit on both sides of a limit: the exact size is accepted and one byte
  // more is refused.
  std::string k65536(65536, 'k'), k65537(65537, 'k');
  EXPECT_EQ(tpnh_arg_set(k65536.c_str(), "v"), 0);
  EXPECT_EQ(tpnh_arg_set(k65537.c_str(), "v"), TPNH_ERR_INVALID_ARG);
  EXPECT_EQ(err(), "key longer than 65536 bytes");
  std::string v_max(16777216, 'v'), v_over(16777217, 'v');
  EXPECT_EQ(tpnh_arg_set("big", v_max.c_str()), 0);
  EXPECT_EQ(tpnh_arg_set("big2", v_over.c_str()), TPNH_ERR_INVALID_ARG);
  EXPECT_EQ(err(), "value longer than 16777216 bytes");
}

TEST_F(Tpnh, ArgumentKeyLimit) {
  ASSERT_EQ(tpnh_invoke_begin("x"), 0);
  // Fills the settings with keys "0" to "4095", so the next new key is the first one over the
  // limit.
  for (int i = 0; i < 4096; ++i) ASSERT_EQ(tpnh_arg_set(std::to_string(i).c_str(), "v"), 0);
  EXPECT_EQ(tpnh_arg_set("4096", "v"), TPNH_ERR_INVALID_ARG);
  EXPECT_EQ(err(), "more than 4096 settings");
  // The limit concerns new keys; replacing a value still works when the settings are full.
  EXPECT_EQ(tpnh_arg_set("17", "new"), 0);
  EXPECT_STREQ(tpnh_in_get("17"), "new");
  // Members are merged one after the other. "1" exists and is replaced, then "new" would be key
  // 4097 and stops the merge, with no rollback of "1".
  EXPECT_EQ(tpnh_arg_set_json("{\"1\":\"a\",\"new\":1}"), TPNH_ERR_INVALID_ARG);
  EXPECT_EQ(err(), "settings: more than 4096 keys");
  EXPECT_STREQ(tpnh_in_get("1"), "a");  // members before the failing one stay merged
  EXPECT_EQ(tpnh_out_count(), 4096);
}

TEST_F(Tpnh, JsonMerge) {
  ASSERT_EQ(tpnh_invoke_begin("x"), 0);
  // Faults in the document itself are found before merging starts. "first" stands ahead of the bad
  // member and is still absent afterwards, unlike the key limit, which is met halfway through.
  struct Refusal {
    const char* json;
    const char* text;
  } refusals[] = {
      {nullptr, "arg_set_json: NULL"},
      {"[1]", "settings: not a JSON object"},
      {"\"s\"", "settings: not a JSON object"},
      {"{\"first\":1,\"obj\":{\"a\":1}}", "settings: value of \"obj\" is an object/array (C# throws)"},
      {"{\"first\":1,\"arr\":[]}", "settings: value of \"arr\" is an object/array (C# throws)"},
      {"{\"first\":1,\"a\\u0000b\":1}", "settings: key contains NUL"},
  };
  for (const Refusal& r : refusals) {
    EXPECT_EQ(tpnh_arg_set_json(r.json), TPNH_ERR_INVALID_ARG);
    EXPECT_EQ(err(), r.text);
    EXPECT_EQ(tpnh_in_get("first"), nullptr);  // nothing merged
  }
  std::string long_key = "{\"" + std::string(65537, 'k') + "\":1}";
  EXPECT_EQ(tpnh_arg_set_json(long_key.c_str()), TPNH_ERR_INVALID_ARG);
  EXPECT_EQ(err(), "settings: key longer than 65536 bytes");
  EXPECT_EQ(tpnh_arg_set_json("{\"a\":"), TPNH_ERR_INVALID_ARG);
  // rfind with position 0 tests for a prefix, which leaves the reported byte offset open.
  EXPECT_EQ(err().rfind("arg_set_json: invalid JSON at byte ", 0), 0u) << err();
  EXPECT_EQ(tpnh_out_count(), 0);

  // relaxed syntax, scalar texts, null as an absent value
  EXPECT_EQ(tpnh_arg_set_json("\xEF\xBB\xBF{ // comment\n \"n\": 1.50, \"t\": true, \"f\": false, \"z\": null,"
                              " \"s\": \"a\\u0000b\", \"big\": 123456789012345678901234567890,"
                              " \"K\": \"upper\", \"k\": \"lower\", /* c */ }"),
            0);
  // Numbers keep the text they were written with: 1.50 does not become 1.5, and the 30-digit
  // integer below survives although it fits no 64-bit type.
  EXPECT_STREQ(tpnh_in_get("n"), "1.50");
  EXPECT_STREQ(tpnh_in_get("t"), "true");
  EXPECT_STREQ(tpnh_in_get("f"), "false");
  EXPECT_EQ(tpnh_in_get("z"), nullptr);
  // A NUL inside a value cuts it there and leaves a warning, whereas a NUL inside a key refuses
  // the whole document.
  EXPECT_STREQ(tpnh_in_get("s"), "a");
  EXPECT_STREQ(tpnh_in_get("big"), "123456789012345678901234567890");
  // Setting keys are case-sensitive, so "K" and "k" are two entries.
  EXPECT_STREQ(tpnh_in_get("K"), "upper");
  EXPECT_STREQ(tpnh_in_get("k"), "lower");
  EXPECT_EQ(tpnh_out_count(), 8);  // the null key counts
  EXPECT_EQ(warnings(), std::vector<std::string>{"settings: value of \"s\" contains NUL, truncated"});

  tpnh_invoke_begin("x");  // warnings cleared
  tpnh_arg_set("a", "0");
  // "a" clashes with a value stored earlier and "b" with itself inside the document; both are
  // reported, in document order.
  EXPECT_EQ(tpnh_arg_set_json("{\"a\":1,\"b\":2,\"b\":3}"), 0);
  EXPECT_EQ(warnings(), (std::vector<std::string>{"settings: duplicate key \"a\" (last wins)",
                                                  "settings: duplicate key \"b\" (last wins)"}));
  EXPECT_STREQ(tpnh_in_get("b"), "3");
  EXPECT_EQ(tpnh_out_key(0), std::string("a"));
  EXPECT_EQ(tpnh_arg_set_json("{}"), 0);
  EXPECT_EQ(tpnh_out_count(), 2);
}

TEST_F(Tpnh, JsonSizeLimit) {
  ASSERT_EQ(tpnh_invoke_begin("x"), 0);
  // One byte over the limit: braces at both ends and spaces between, so it is a valid empty object
  // and its size is the sole reason for refusal.
  std::string doc(67108864 + 1, ' ');
  doc[0] = '{';
  doc[doc.size() - 1] = '}';
  EXPECT_EQ(tpnh_arg_set_item(doc.c_str()), TPNH_ERR_INVALID_ARG);
  EXPECT_EQ(err(), "arg_set_item: 67108865 bytes exceeds the 67108864-byte limit");
  // Drops the closing brace and writes it over the last space, giving exactly 67108864 bytes of
  // valid JSON.
  doc.pop_back();
  doc.back() = '}';
  EXPECT_EQ(tpnh_arg_set_item(doc.c_str()), 0);
}

TEST_F(Tpnh, WarningsStopAt256) {
  ASSERT_EQ(tpnh_invoke_begin("x"), 0);
  // The first set is no duplicate, so 299 warnings arise and those beyond 256 are dropped.
  for (int i = 0; i < 300; ++i) {
    tpnh_arg_set("k", "v");
  }
  EXPECT_EQ(tpnh_warning_count(), 256);
  // Valid indexes run from 0 to 255; those outside give null.
  EXPECT_EQ(tpnh_warning(256), nullptr);
  EXPECT_EQ(tpnh_warning(-1), nullptr);
  tpnh_invoke_begin("x");
  EXPECT_EQ(tpnh_warning_count(), 0);
}

TEST_F(Tpnh, BeginDropsTheInvocationInvokeKeepsIt) {
  // Writes "1" when no count exists and "2" once it finds one, so the value shows whether the
  // settings lasted from one run to the next.
  Body b{[] {
    tpnh_set("count", tpnh_in_get("count") ? "2" : "1");
    return 0;
  }};
  ASSERT_EQ(reg("h", b), 0);
  tpnh_invoke_begin("h");
  tpnh_arg_set_item("{\"a\":1}");
  EXPECT_EQ(tpnh_invoke(), 0);
  EXPECT_EQ(tpnh_invoke(), 0);
  EXPECT_STREQ(tpnh_in_get("count"), "2");  // settings carry over between runs
  EXPECT_EQ(tpnh_out_changed("count"), 1);  // before-copy was retaken: "1" -> "2"
  EXPECT_STREQ(tpnh_out_item_json(), "{\"a\":1}");
  tpnh_invoke_begin("h");
  EXPECT_EQ(tpnh_out_count(), 0);
  EXPECT_EQ(tpnh_out_item_json(), nullptr);
  EXPECT_EQ(tpnh_result_json(), nullptr);
}

// ---- selected item -------------------------------------------------------------

TEST_F(Tpnh, ItemGet) {
  tpnh_invoke_begin("x");
  EXPECT_EQ(tpnh_item_get("a"), nullptr);  // no item yet
  EXPECT_EQ(tpnh_arg_set_item("[1]"), TPNH_ERR_INVALID_ARG);
  EXPECT_EQ(err(), "arg_set_item: not a JSON object");
  // Single quotes and unquoted names are refused here, while the trailing comma is accepted, as
  // the next document shows.
  ASSERT_EQ(tpnh_arg_set_item("{\"A\":{\"b\":1},\"a\":{'b':2,}, n: null, num: 1.50, t: true, s: 'x',"
                              "\"\":{\"\":\"empty\"}, arr: [1, {\"x\": 2}], deep: {\"s\": \"str\"}}"),
            TPNH_ERR_INVALID_ARG)
      << "handler arguments do not take template syntax";
  ASSERT_EQ(tpnh_arg_set_item("{\"A\":{\"b\":1},\"a\":{\"b\":2,}, \"n\": null, \"num\": 1.50, \"t\": true,"
                              "\"s\":\"x\", \"\":{\"\":\"empty\"}, \"arr\": [1, {\"x\": 2}], \"deep\": {\"s\": \"str\"}}"),
            0);
  // Paths are split at dots and matched without regard to case. "A" and "a" are one field and the
  // later value wins, so "a.b" gives 2 and "A" gives {"b":2}. Objects and arrays come back as
  // compact JSON. A null field, a step into an array and a step below a scalar give a null
  // pointer.
  struct Case {
    const char* path;
    const char* want;
  } cases[] = {
      {"a.b", "2"},       {"A", "{\"b\":2}"}, {"n", nullptr},   {"num", "1.50"},
      {"T", "true"},      {"s", "x"},         {".", "empty"},   {"arr", "[1,{\"x\":2}]"},
      {"arr.0", nullptr}, {"s.x", nullptr},   {"missing", nullptr}, {"DEEP.S", "str"},
      {"a.b.c", nullptr}, {"", "{\"\":\"empty\"}"},
  };
  for (const Case& c : cases) {
    const char* got = tpnh_item_get(c.path);
    if (c.want)
      EXPECT_STREQ(got, c.want) << c.path;
    else
      EXPECT_EQ(got, nullptr) << c.path;
  }
  EXPECT_EQ(tpnh_item_get(nullptr), nullptr);
}

TEST_F(Tpnh, ItemSet) {
  Body b{[] {
    // Matches without regard to case: both "Name" and "NAME" are removed and "name" is added at
    // the end, which is why "k" comes first in the result.
    EXPECT_EQ(tpnh_item_set("name", "new"), 0);
    // Reading accepts dotted paths but writing does not; a dotted name is refused, not stored as a
    // field of that name.
    EXPECT_EQ(tpnh_item_set("a.b", "x"), TPNH_ERR_INVALID_ARG);
    EXPECT_EQ(err(), "item_set: top-level field name required");
    EXPECT_EQ(tpnh_item_set("", "x"), TPNH_ERR_INVALID_ARG);
    // A null value writes a JSON null and does not remove the field.
    EXPECT_EQ(tpnh_item_set("nul", nullptr), 0);
    return 0;
  }};
  ASSERT_EQ(reg("h", b), 0);
  tpnh_invoke_begin("h");
  ASSERT_EQ(tpnh_arg_set_item("{\"Name\":1,\"NAME\":{\"x\":1},\"k\":2}"), 0);
  EXPECT_EQ(tpnh_invoke(), 0);
  EXPECT_STREQ(tpnh_out_item_json(), "{\"k\":2,\"name\":\"new\",\"nul\":null}");

  // The write does not create an item. Its error becomes the handler's return value, and
  // tpnh_invoke passes on both code and text.
  Body no_item{[] { return tpnh_item_set("k", "v"); }};
  ASSERT_EQ(reg("n", no_item), 0);
  tpnh_invoke_begin("n");
  EXPECT_EQ(tpnh_invoke(), TPNH_ERR_BAD_ARGS);
  EXPECT_EQ(err(), "item_set: no SelectedItem (C#: NullReferenceException)");
}

}  // namespace
