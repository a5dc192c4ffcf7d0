// The JSON-RPC tool endpoint through the request handler.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "harness.h"
#include "../src/tpctl_internal.h"

namespace {

// Exercises the JSON-RPC endpoint on a server built for each test, with a backend and two tokens,
// one of them read-only. Requests pass through dispatch() in process, so routing and authorisation
// run as they do for HTTP. Two kinds of failure are kept apart: a JSON-RPC error replaces the
// result, whereas a tool that ran and failed gives a normal result marked isError. The helpers
// split along the same line. Some tests swap the backend for a table of their own.
class TpctlMcp : public ::testing::Test {
 protected:
  void SetUp() override {
    s = tpctl_create();
    ASSERT_EQ(tpctl_install_fake_backend(s), 0);
    // Authorisation is required, so a request without one of the tokens below is turned away
    // before the endpoint reads it.
    ASSERT_EQ(tpctl_set_config_json(s, "{\"enable_mcp\":1,\"require_auth\":1,\"server_name\":\"srv\"}"), 0);
    ASSERT_EQ(tpctl_add_token(s, "rw", nullptr, 0), 0);
    // The last argument marks the token read-only; the tests use it to see which tools are
    // withheld.
    ASSERT_EQ(tpctl_add_token(s, "ro", nullptr, 1), 0);
  }
  void TearDown() override { tpctl_destroy(s); }
  // The body is passed as a C string and is never null, so an empty one still goes out with a
  // Content-Length of 0 and reaches the empty body check.
  Resp rpc(const std::string& body, const std::string& token = "rw") {
    return dispatch(s, "POST", "/mcp", bearer(token) + "Content-Type: application/json\r\n", body.c_str());
  }
  // The tool name and arguments are pasted in unescaped, so args must be valid JSON text, normally
  // an object.
  Resp call(const std::string& tool, const std::string& args, const std::string& token = "rw") {
    return rpc("{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"tools/call\",\"params\":{\"name\":\"" + tool +
                   "\",\"arguments\":" + args + "}}",
               token);
  }
  // Reads the first content item of a result. A JSON-RPC error has no result, so those cases
  // compare the "error" member instead.
  static std::string text_of(const Resp& r) {
    tpjson::Document d;
    if (!d.parse(r.body)) return "<not json>";
    return std::string(d.root().get("result").get("content").at(0).get("text").get_str());
  }
  // A missing isError counts as no error, so a JSON-RPC error also gives false here.
  static bool is_error(const Resp& r) {
    tpjson::Document d;
    return d.parse(r.body) && d.root().get("result").get("isError").is_true();
  }
  tpctl_server* s = nullptr;
};

TEST_F(TpctlMcp, EnvelopeAndIds) {
  // An id that is neither a string nor an integer is refused, never echoed as another.
  static const char kBadId[] =
      "{\"jsonrpc\":\"2.0\",\"id\":null,\"error\":{\"code\":-32600,\"message\":\"Invalid Request: 'id' must be a "
      "string or an integer\"}}";
  // Whole bodies are compared, which fixes the member order as well. A request whose id could not
  // be accepted, or that has no usable method, is answered with a null id, even where it carried a
  // valid one, as with id 3.
  struct Case {
    // The ids probe the integer range: 18446744073709551615, the largest unsigned 64-bit value, is
    // echoed digit for digit, while one more is refused. A trailing comma counts as invalid JSON.
    const char* body;
    // The protocol version in the initialize answer is the server's own, not the 2099 one asked
    // for, and the name "srv" comes from the configuration in SetUp.
    const char* expect;
  } cases[] = {
      {"", "{\"jsonrpc\":\"2.0\",\"id\":null,\"error\":{\"code\":-32700,\"message\":\"Parse error: empty body\"}}"},
      {"{\"jsonrpc\":\"2.0\",\"id\":1,", "{\"jsonrpc\":\"2.0\",\"id\":null,\"error\":{\"code\":-32700,\"message\":\"Parse error: invalid JSON\"}}"},
      {"{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\",}",
       "{\"jsonrpc\":\"2.0\",\"id\":null,\"error\":{\"code\":-32700,\"message\":\"Parse error: invalid JSON\"}}"},
      {"[{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}]",
       "{\"jsonrpc\":\"2.0\",\"id\":null,\"error\":{\"code\":-32600,\"message\":\"Invalid Request: expected JSON object\"}}"},
      {"{\"jsonrpc\":\"2.0\",\"id\":3,\"method\":5}",
       "{\"jsonrpc\":\"2.0\",\"id\":null,\"error\":{\"code\":-32600,\"message\":\"Invalid Request: missing method\"}}"},
      {"{\"jsonrpc\":\"2.0\",\"id\":9,\"method\":\"frobnicate\"}",
       "{\"jsonrpc\":\"2.0\",\"id\":9,\"error\":{\"code\":-32601,\"message\":\"Method not found: frobnicate\"}}"},
      {"{\"jsonrpc\":\"2.0\",\"id\":\"a1\",\"method\":\"ping\"}", "{\"jsonrpc\":\"2.0\",\"id\":\"a1\",\"result\":{}}"},
      {"{\"jsonrpc\":\"2.0\",\"id\":1.5,\"method\":\"ping\"}", kBadId},
      {"{\"jsonrpc\":\"2.0\",\"id\":true,\"method\":\"ping\"}", kBadId},
      {"{\"jsonrpc\":\"2.0\",\"id\":[1],\"method\":\"ping\"}", kBadId},
      {"{\"jsonrpc\":\"2.0\",\"id\":18446744073709551616,\"method\":\"ping\"}", kBadId},
      {"{\"jsonrpc\":\"2.0\",\"id\":{\"a\":[1,2]},\"method\":\"ping\"}", kBadId},
      {"{\"jsonrpc\":\"1.0\",\"id\":4,\"method\":\"ping\"}",
       "{\"jsonrpc\":\"2.0\",\"id\":4,\"error\":{\"code\":-32600,\"message\":\"Invalid Request: 'jsonrpc' must be \\\"2.0\\\"\"}}"},
      {"{\"id\":5,\"method\":\"ping\"}",
       "{\"jsonrpc\":\"2.0\",\"id\":5,\"error\":{\"code\":-32600,\"message\":\"Invalid Request: 'jsonrpc' must be \\\"2.0\\\"\"}}"},
      {"{\"jsonrpc\":\"2.0\",\"id\":-3,\"method\":\"ping\"}", "{\"jsonrpc\":\"2.0\",\"id\":-3,\"result\":{}}"},
      {"{\"jsonrpc\":\"2.0\",\"id\":18446744073709551615,\"method\":\"ping\"}",
       "{\"jsonrpc\":\"2.0\",\"id\":18446744073709551615,\"result\":{}}"},
      {"{\"jsonrpc\":\"2.0\",\"id\":null,\"method\":\"ping\"}", "{\"jsonrpc\":\"2.0\",\"id\":null,\"result\":{}}"},
      // Without an id it is a notification: a method that answers is not run.
      {"{\"jsonrpc\":\"2.0\",\"method\":\"ping\"}",
       "{\"jsonrpc\":\"2.0\",\"id\":null,\"error\":{\"code\":-32600,\"message\":\"Invalid Request: 'ping' needs an 'id'\"}}"},
      {"{\"jsonrpc\":\"2.0\",\"id\":\"a1\",\"method\":\"initialize\",\"params\":{\"protocolVersion\":\"2099-01-01\"}}",
       "{\"jsonrpc\":\"2.0\",\"id\":\"a1\",\"result\":{\"protocolVersion\":\"2024-11-05\",\"capabilities\":{\"tools\":"
       "{\"listChanged\":false}},\"serverInfo\":{\"name\":\"srv\",\"version\":\"1.0.0\"}}}"},
  };
  for (const Case& c : cases) {
    Resp r = rpc(c.body);
    // Protocol errors are carried in the body, so the HTTP status stays 200 even for input that
    // cannot be parsed.
    EXPECT_EQ(r.status, 200) << c.body;
    EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(r.body, c.expect) << c.body;
  }
  // The message is cut to 255 characters: "Method not found: " takes 18, leaving room for 237 of
  // the 400 letters.
  std::string long_method(400, 'm');
  Resp r = rpc("{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"" + long_method + "\"}");
  EXPECT_EQ(r.json("error").size(), std::string("{\"code\":-32601,\"message\":\"\"}").size() + 255);
}

TEST_F(TpctlMcp, NotificationsAndMethods) {
  // The second notification carries an id and still gets no answer, so it is the method name that
  // decides.
  for (const char* body : {"{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}",
                           "{\"jsonrpc\":\"2.0\",\"id\":4,\"method\":\"notifications/cancelled\"}"}) {
    Resp r = rpc(body);
    EXPECT_EQ(r.status, 202);
    EXPECT_EQ(r.header("Content-Length"), "0");
    EXPECT_TRUE(r.body.empty());
  }
  Resp g = dispatch(s, "GET", "/mcp", bearer("rw"));
  EXPECT_EQ(g.status, 405);
  EXPECT_EQ(g.header("Allow"), "POST, OPTIONS");
  // The body "{}" would earn a JSON-RPC error with status 200, so the 401 shows that the token is
  // checked first.
  EXPECT_EQ(dispatch(s, "POST", "/mcp", "", "{}").status, 401);
  // The two notifications are counted, while the refused GET and the request without a token are
  // not.
  EXPECT_NE(std::string(tpctl_status_json(s)).find("\"mcp_requests_total\":2"), std::string::npos);
}

// Names are copied into strings, because the parsed document goes away on return. A body that is
// not JSON gives an empty list, which then fails the count checks.
std::vector<std::string> tool_names(const Resp& r) {
  std::vector<std::string> out;
  tpjson::Document d;
  if (!d.parse(r.body)) return out;
  for (tpjson::Value t : d.root().get("result").get("tools").elements()) out.emplace_back(t.get("name").get_str());
  return out;
}

TEST_F(TpctlMcp, ToolsList) {
  Resp all = rpc("{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"tools/list\"}");
  std::vector<std::string> names = tool_names(all);
  // The count and the first and last names pin the table, so adding a tool means changing this
  // number and the others derived from it.
  ASSERT_EQ(names.size(), 23u);
  EXPECT_EQ(names.front(), "player_get_state");
  EXPECT_EQ(names.back(), "player_custom_action");
  EXPECT_NE(all.body.find("{\"name\":\"player_seek\",\"description\":\"Seek playback to a position in seconds.\","
                          "\"inputSchema\":{\"type\":\"object\",\"properties\":{\"seconds\":{\"type\":\"number\","
                          "\"description\":\"Target position in seconds\"},\"accurate\":{\"type\":\"boolean\","
                          "\"description\":\"Use frame-accurate seek when true\"}},\"required\":[\"seconds\"]},"
                          "\"annotations\":{\"readOnlyHint\":false}}"),
            std::string::npos);
  // A tool without arguments still lists empty properties and an empty required array, so the
  // schema keeps its shape.
  EXPECT_NE(all.body.find("\"inputSchema\":{\"type\":\"object\",\"properties\":{},\"required\":[]}"), std::string::npos);
  // A read-only token does not see the tools that change the player, which takes 23 down to 11.
  EXPECT_EQ(tool_names(rpc("{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"tools/list\"}", "ro")).size(), 11u);
  // The configuration switch has the same effect for the full token. The settings it does not name
  // stay in force, since the endpoint goes on answering.
  ASSERT_EQ(tpctl_set_config_json(s, "{\"read_only\":true}"), 0);
  std::vector<std::string> ro = tool_names(rpc("{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"tools/list\"}"));
  EXPECT_EQ(ro.size(), 11u);
  for (const std::string& n : ro) EXPECT_NE(n, "player_seek");
  // Hiding a tool is not enough, as a client may call it by name; the call is refused with a
  // JSON-RPC error and not a tool result.
  Resp refused = call("player_seek", "{\"seconds\":1}");
  EXPECT_EQ(refused.json("error"), "{\"code\":-32003,\"message\":\"Read-only mode: tool is not permitted\"}");
}

TEST_F(TpctlMcp, MissingSlotsAndNoBackend) {
  tpctl_backend b;
  tpctl_fake_fill_vtable(s->fake.get(), &b);
  // A null entry means the operation is not supported. The tool leaves the list, 23 to 22, but
  // calling it still gets a result marked as an error.
  b.seek = nullptr;
  std::shared_ptr<FakePlayer> keep = s->fake;  // the table points into it
  ASSERT_EQ(tpctl_set_backend(s, &b), 0);
  std::vector<std::string> names = tool_names(rpc("{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"tools/list\"}"));
  EXPECT_EQ(names.size(), 22u);
  Resp r = call("player_seek", "{\"seconds\":1}");
  EXPECT_EQ(text_of(r), "Backend does not implement this tool");
  EXPECT_TRUE(is_error(r));
  // Without any backend the list goes back to the full 23, so a client can learn the tools,
  // although calling one fails.
  ASSERT_EQ(tpctl_set_backend(s, nullptr), 0);
  EXPECT_EQ(tool_names(rpc("{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"tools/list\"}")).size(), 23u);
  EXPECT_EQ(text_of(call("player_get_state", "{}")), "Backend does not implement this tool");
}

TEST_F(TpctlMcp, CallParamsAndArguments) {
  // Bad parameters give a JSON-RPC error before the backend is asked.
  struct Case {
    // Types are strict: "10" is not a number, and 1.0 is not an integer index. Leaving out
    // "arguments" is allowed, but null in its place is not. An absent argument and one of the
    // wrong type share the same message.
    std::string params;
    const char* error;  // the whole "error" member, or nullptr for a result
  } cases[] = {
      {"5", "{\"code\":-32602,\"message\":\"Invalid params: expected object\"}"},
      {"{}", "{\"code\":-32602,\"message\":\"Missing 'name' in params\"}"},
      {"{\"name\":\"nope\"}", "{\"code\":-32602,\"message\":\"Tool not found: nope\"}"},
      {"{\"name\":\"player_get_state\",\"arguments\":null}", "{\"code\":-32602,\"message\":\"'arguments' must be an object\"}"},
      {"{\"name\":\"player_get_state\",\"arguments\":[]}", "{\"code\":-32602,\"message\":\"'arguments' must be an object\"}"},
      {"{\"name\":\"player_get_state\"}", nullptr},
      {"{\"name\":\"player_seek\",\"arguments\":{\"seconds\":\"10\"}}",
       "{\"code\":-32602,\"message\":\"Missing numeric argument 'seconds'\"}"},
      {"{\"name\":\"player_seek\"}", "{\"code\":-32602,\"message\":\"Missing numeric argument 'seconds'\"}"},
      {"{\"name\":\"player_set_rate\",\"arguments\":{}}", "{\"code\":-32602,\"message\":\"Missing numeric argument 'rate'\"}"},
      {"{\"name\":\"player_select_track\",\"arguments\":{\"kind\":\"audio\",\"index\":1.0}}",
       "{\"code\":-32602,\"message\":\"Required arguments: string 'kind', integer 'index'\"}"},
      {"{\"name\":\"player_play_pause\",\"arguments\":{\"action\":\"stop\"}}",
       "{\"code\":-32602,\"message\":\"Invalid action: expected play|pause|toggle\"}"},
      {"{\"name\":\"player_open\",\"arguments\":{\"url\":1}}", "{\"code\":-32602,\"message\":\"Missing required argument 'url'\"}"},
      {"{\"name\":\"player_jump_chapter\",\"arguments\":{}}", "{\"code\":-32602,\"message\":\"Missing integer argument 'index'\"}"},
      {"{\"name\":\"player_load_subtitle\",\"arguments\":{}}", "{\"code\":-32602,\"message\":\"Missing string argument 'path'\"}"},
      {"{\"name\":\"player_set_subtitle_delay\",\"arguments\":{\"delay_ms\":1.5}}",
       "{\"code\":-32602,\"message\":\"Missing integer argument 'delay_ms'\"}"},
      {"{\"name\":\"player_browse\",\"arguments\":{}}", "{\"code\":-32602,\"message\":\"Missing string argument 'source'\"}"},
      {"{\"name\":\"player_template_render\",\"arguments\":{}}", "{\"code\":-32602,\"message\":\"Missing string argument 'name'\"}"},
      {"{\"name\":\"player_template_click\",\"arguments\":{}}", "{\"code\":-32602,\"message\":\"Missing string argument 'path'\"}"},
      {"{\"name\":\"player_menu_invoke\",\"arguments\":{}}", "{\"code\":-32602,\"message\":\"Missing string argument 'handler'\"}"},
      {"{\"name\":\"player_custom_action\",\"arguments\":{}}", "{\"code\":-32602,\"message\":\"Missing string argument 'name'\"}"},
  };
  for (const Case& c : cases) {
    Resp r = rpc("{\"jsonrpc\":\"2.0\",\"id\":5,\"method\":\"tools/call\",\"params\":" + c.params + "}");
    EXPECT_EQ(r.status, 200);
    // json() gives an empty string when there is no error member, which is what a null expectation
    // is compared with.
    EXPECT_EQ(r.json("error"), c.error ? c.error : "") << c.params;
  }
}

TEST_F(TpctlMcp, ToolResultsFromTheTestBackend) {
  Resp seek = call("player_seek", "{\"seconds\":10}");
  EXPECT_FALSE(is_error(seek));
  EXPECT_NE(text_of(seek).find("\"position_sec\":10.0"), std::string::npos);
  // Leaving out "accurate" means a fast seek.
  EXPECT_NE(text_of(seek).find("\"accurate\":false"), std::string::npos);
  // The order matters: the first call starts playback, and the next, which names no action,
  // toggles it and so pauses.
  EXPECT_NE(text_of(call("player_play_pause", "{\"action\":\"play\"}")).find("\"playing\":true"), std::string::npos);
  EXPECT_NE(text_of(call("player_play_pause", "{}")).find("\"playing\":false"), std::string::npos);
  EXPECT_NE(text_of(call("player_set_volume", "{\"volume\":50,\"muted\":true}")).find("\"volume\":50,\"muted\":true"),
            std::string::npos);
  // "path" is accepted in place of "url", and the options object reaches the backend, as the start
  // at 30 seconds shows.
  EXPECT_NE(text_of(call("player_open", "{\"path\":\"file:///m/a.mkv\",\"options\":{\"start_sec\":30}}"))
                .find("\"title\":\"a.mkv\",\"playing\":true,\"position_sec\":30.0"),
            std::string::npos);
  EXPECT_NE(text_of(call("player_template_click", "{\"path\":\"/p\",\"value\":true}")).find("\"value\":\"true\""),
            std::string::npos);
  // The arguments are handed on as compact JSON text and returned inside a string, hence the
  // escaped quotes. Here "path" stands in for "handler".
  EXPECT_NE(text_of(call("player_menu_invoke", "{\"path\":\"/m\",\"args\":{\"k\":[1]}}")).find("\"args\":\"{\\\"k\\\":[1]}\""),
            std::string::npos);
  EXPECT_NE(text_of(call("player_browse", "{\"source\":\"local\"}")).find("\"path\":\"/\""), std::string::npos);
  EXPECT_NE(text_of(call("player_search_subtitles", "{\"query\":\"x\"}")).find("\"query\":\"x\""), std::string::npos);
  // The range is checked before the backend is called, so this is an invalid parameter and not a
  // failed tool.
  Resp bad = call("player_set_rate", "{\"rate\":9}");
  EXPECT_EQ(bad.json("error"), "{\"code\":-32602,\"message\":\"'rate' must be a number from 0.25 to 4\"}");
  Resp ro_get = call("player_get_tracks", "{}", "ro");
  EXPECT_FALSE(is_error(ro_get));
  EXPECT_EQ(call("player_seek", "{\"seconds\":1}", "ro").json("error"),
            "{\"code\":-32003,\"message\":\"Read-only mode: tool is not permitted\"}");

  Resp img = call("player_capture_frame", "{}");
  tpjson::Document d;
  ASSERT_TRUE(d.parse(img.body));
  tpjson::Value item = d.root().get("result").get("content").at(0);
  EXPECT_EQ(item.get("type").get_str(), "image");
  EXPECT_EQ(item.get("mimeType").get_str(), "image/png");
  // The 136 bytes make 46 groups of three, the last one padded, and 46 times 4 is 184.
  EXPECT_EQ(item.get("data").get_str().size(), 184u);  // 136 bytes in Base64
  // These eight characters encode the first six bytes of the PNG signature.
  EXPECT_EQ(item.get("data").get_str().substr(0, 8), "iVBORw0K");
  // The member must be absent here, since a missing value tests as false.
  EXPECT_FALSE(d.root().get("result").get("isError"));
}

// A backend whose answers the test chooses, to see what each tool passes and returns.
struct Stub {
  // Returned by the operations that answer through stub_answer(), while the reply, when null, is
  // not written. Both can be changed between calls to pair any code with any text.
  int code = 0;
  const char* reply = nullptr;
  std::string last;
};
// The table's entries are plain function pointers, which a lambda that captures cannot become, so
// they reach the test's local Stub through this pointer. It has to be set before the first call.
Stub* g_stub;

int stub_answer(char** r, size_t* l) {
  // The length stays 0 even when there is text, so the server has to go by the terminator; a null
  // reply leaves the caller's pointer and length untouched.
  if (g_stub->reply) {
    *r = strdup(g_stub->reply);
    *l = 0;
  }
  return g_stub->code;
}

TEST_F(TpctlMcp, ArgumentPassingAndCodes) {
  Stub st;
  g_stub = &st;
  tpctl_backend b;
  // Zeroing first makes the entries not set below null, which marks those operations as
  // unsupported.
  std::memset(&b, 0, sizeof b);
  b.struct_size = TPCTL_BACKEND_SIZE;
  b.abi_version = 1;
  b.get_state = [](void*, char** r, size_t* l) { return stub_answer(r, l); };
  b.get_logs = [](void*, int n, char** r, size_t* l) {
    g_stub->last = std::to_string(n);
    return stub_answer(r, l);
  };
  b.select_track = [](void*, const char* k, int i, char** r, size_t* l) {
    g_stub->last = std::string(k) + " " + std::to_string(i);
    return stub_answer(r, l);
  };
  b.sub_search = [](void*, const char* a, char** r, size_t* l) {
    g_stub->last = a;
    return stub_answer(r, l);
  };
  b.capture_ui_png = [](void*, char** r, size_t* l) { return stub_answer(r, l); };
  ASSERT_EQ(tpctl_set_backend(s, &b), 0);

  // Limits are held between 1 and 2000, with 100 when none is given. The largest unsigned value
  // becomes 2000, so it is not wrapped to a negative int on the way.
  struct Limit {
    const char* args;
    const char* passed;
  // A limit written as a text is refused, so the last call stays the one before it.
  } limits[] = {{"{\"limit\":0}", "1"},  {"{\"limit\":99999}", "2000"}, {"{\"limit\":\"5\"}", "2000"},
                {"{}", "100"},           {"{\"limit\":-7}", "1"},       {"{\"limit\":18446744073709551615}", "2000"},
                {"{\"limit\":250}", "250"}};
  for (const Limit& c : limits) {
    // The answer is ignored here, as the check is on what reached the backend.
    call("player_get_logs", c.args);
    EXPECT_EQ(st.last, c.passed) << c.args;
  }
  // The -1 that turns subtitles off must pass through unchanged, without being refused as a bad
  // index.
  call("player_select_track", "{\"kind\":\"subtitle\",\"index\":-1}");
  EXPECT_EQ(st.last, "subtitle -1");
  // With no arguments at all the backend still receives an empty object, not a null pointer.
  rpc("{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"tools/call\",\"params\":{\"name\":\"player_search_subtitles\"}}");
  EXPECT_EQ(st.last, "{}");
  // The arguments are written out again from the parsed form, so the spaces disappear but the
  // member order is kept.
  call("player_search_subtitles", "{\"lang\":\"en\", \"query\" : \"q\"}");
  EXPECT_EQ(st.last, "{\"lang\":\"en\",\"query\":\"q\"}");

  // With no text from the backend, the code chooses the message; once there is text, as in the
  // next step, it is used instead.
  st.code = -11;
  EXPECT_EQ(text_of(call("player_get_state", "{}")), "not found");
  st.reply = "gone away";
  EXPECT_EQ(text_of(call("player_get_state", "{}")), "gone away");
  // Success without text still gives the client a JSON object to read.
  st.code = 0;
  st.reply = nullptr;
  Resp ok = call("player_get_state", "{}");
  EXPECT_EQ(text_of(ok), "{\"ok\":true}");
  EXPECT_FALSE(is_error(ok));
  st.reply = "{\"state\":[1]}";
  EXPECT_EQ(text_of(call("player_get_state", "{}")), "{\"state\":[1]}");
  // A capture differs from the other tools: code 0 without an image has nothing to show and
  // becomes an error.
  st.reply = nullptr;
  Resp noimg = call("player_capture_ui", "{}");
  EXPECT_EQ(text_of(noimg), "backend error");
  EXPECT_TRUE(is_error(noimg));
  // The entry exists and reports -8, so the text is that of the code and not the one given for a
  // null entry.
  st.code = -8;
  EXPECT_EQ(text_of(call("player_capture_ui", "{}")), "not implemented");
  // The Stub is local and ends with this test, so the pointer is cleared before it would dangle.
  g_stub = nullptr;
}

}  // namespace
