// The request handler over tpctl_dispatch_http: gate, browser checks, pairing and
// every REST route, with the test backend or a recording backend.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "harness.h"
#include "../src/tpctl_internal.h"

namespace {

// Each test starts with a fresh server holding the test backend and two tokens, and TearDown
// destroys it, so state changed by one test cannot leak into the next. The order of the two tokens
// matters: they take slots 0 and 1, which is why PairVerify finds its new token at index 2.
class TpctlRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    s = tpctl_create();
    ASSERT_EQ(tpctl_install_fake_backend(s), 0);
    // Authentication is forced on here, so the 401 expectations do not depend on the bind host, as
    // they would with the automatic value -1 tested further down.
    ASSERT_EQ(tpctl_set_config_json(s, "{\"enable_mcp\":true,\"require_auth\":1}"), 0);
    ASSERT_EQ(tpctl_add_token(s, "tok-rw", "test", 0), 0);
    // The last argument 1 marks the token read-only: it may read state, but the gate answers its
    // POST requests to playback routes with 403.
    ASSERT_EQ(tpctl_add_token(s, "tok-ro", "test", 1), 0);
  }
  void TearDown() override { tpctl_destroy(s); }
  // The default header carries the read-write token. A test that wants no credentials must pass an
  // empty string explicitly, and one that passes other headers must append the token itself.
  Resp get(const std::string& target, const std::string& h = bearer("tok-rw")) { return dispatch(s, "GET", target, h); }
  Resp post(const std::string& target, const char* body, const std::string& h = bearer("tok-rw")) {
    return dispatch(s, "POST", target, h, body);
  }
  tpctl_server* s = nullptr;
};

// The rows pin the order of the checks as well as their results. On protected paths the token
// comes first, so DELETE on state is 401 without one and 405 with one, and an unknown path without
// a token is 401, not 404. The read-only check then precedes route lookup: POST to state gives
// tok-ro 403 but tok-rw 404.
TEST_F(TpctlRoutes, GateAndMethods) {
  // A null code skips the error body checks; a null allow demands an empty Allow value. The last
  // two rows cover path normalising: doubled and trailing slashes are dropped, and %73 decodes to
  // 's', so both reach the state route. The scheme word ignores case and takes several blanks
  // after it, but at least one is required.
  struct Case {
    const char* method;
    const char* target;
    std::string headers;
    int status;
    const char* code;
    const char* allow;
  } cases[] = {
      {"GET", "/api/v1/health", "", 200, nullptr, nullptr},
      {"POST", "/api/v1/health", "", 405, "method_not_allowed", "GET, OPTIONS"},
      {"GET", "/api/v1/pair/start", bearer("tok-rw"), 405, "method_not_allowed", "POST, OPTIONS"},
      {"GET", "/api/v1/pair/verify", "", 405, "method_not_allowed", "POST, OPTIONS"},
      {"GET", "/api/v1/state", "", 401, "unauthorized", nullptr},
      {"GET", "/api/v1/state", bearer("wrong"), 401, "unauthorized", nullptr},
      {"GET", "/api/v1/state", "Authorization: Basic dG9rLXJ3\r\n", 401, "unauthorized", nullptr},
      {"GET", "/api/v1/state", "Authorization: Bearertok-rw\r\n", 401, "unauthorized", nullptr},
      {"GET", "/api/v1/state", "authorization: bearer    tok-rw\r\n", 200, nullptr, nullptr},
      {"GET", "/api/v1/state", bearer("tok-ro"), 200, nullptr, nullptr},
      {"DELETE", "/api/v1/state", bearer("tok-rw"), 405, "method_not_allowed", "GET, POST, OPTIONS"},
      {"DELETE", "/api/v1/state", "", 401, "unauthorized", nullptr},
      {"GET", "/api/v1/play", bearer("tok-rw"), 404, "not_found", nullptr},
      {"POST", "/api/v1/state", bearer("tok-rw"), 404, "not_found", nullptr},
      {"POST", "/api/v1/state", bearer("tok-ro"), 403, "read_only", nullptr},
      {"POST", "/api/v1/seek", bearer("tok-ro"), 403, "read_only", nullptr},
      {"GET", "/nowhere", "", 401, "unauthorized", nullptr},
      {"GET", "/api//v1/state/", bearer("tok-rw"), 200, nullptr, nullptr},
      {"GET", "/api/v1/%73tate", bearer("tok-rw"), 200, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    // Several rows share a method and target and differ just in their headers, so the headers are
    // part of the trace.
    SCOPED_TRACE(std::string(c.method) + " " + c.target + " " + c.headers);
    Resp r = dispatch(s, c.method, c.target, c.headers);
    EXPECT_EQ(r.status, c.status);
    if (c.code) {
      EXPECT_EQ(r.json("ok"), "false");
      EXPECT_EQ(r.json("code"), c.code);
    }
    // Rows without an expected list compare against an empty string, so an Allow header that slips
    // onto a 401, 403, 404 or 200 fails the test.
    EXPECT_EQ(r.header("Allow"), c.allow ? c.allow : "");
  }
  Resp r = get("/api/v1/state", "");
  // A 401 has to carry this challenge, which tells a client which scheme to use.
  EXPECT_EQ(r.header("WWW-Authenticate"), "Bearer realm=\"tarvel-player-2027\"");
  EXPECT_EQ(r.json("error"), "Missing or invalid Bearer token");
}

TEST_F(TpctlRoutes, OptionsAnsweredWithoutTokenAndCounted) {
  Resp r = dispatch(s, "OPTIONS", "/api/v1/state");
  EXPECT_EQ(r.status, 204);
  // A 204 has no body by definition, so it must not announce a length either.
  EXPECT_FALSE(r.has_header("Content-Length"));
  EXPECT_TRUE(r.body.empty());
  // The asterisk form names the server rather than a path, so the request is written out in full
  // here.
  Resp star = dispatch_raw(s, "OPTIONS * HTTP/1.1\r\nHost: localhost\r\n\r\n");
  EXPECT_EQ(star.status, 204);
  // Both OPTIONS requests above count, although neither reached a route. Any request added earlier
  // in this test changes the expected 2.
  EXPECT_NE(std::string(tpctl_status_json(s)).find("\"requests_total\":2"), std::string::npos);
}

TEST_F(TpctlRoutes, NoCorsHeadersWithoutAllowList) {
  // The three responses come from different exits of the handler: a route that succeeded, a
  // preflight, and a refusal at the gate. Each must stay free of CORS headers while no origin is
  // configured.
  for (Resp r : {get("/api/v1/state"), dispatch(s, "OPTIONS", "/api/v1/state"), get("/api/v1/state", "")}) {
    EXPECT_FALSE(r.has_header("Access-Control-Allow-Origin")) << r.head;
    EXPECT_FALSE(r.has_header("Access-Control-Allow-Methods")) << r.head;
  }
}

// Either signal alone is enough for a refusal: a foreign or null Origin, or a Sec-Fetch-Site of
// cross-site. Same-origin and none, the latter sent for a navigation the user started, pass.
TEST_F(TpctlRoutes, CrossOriginRequestsRefused) {
  struct Case {
    std::string headers;
    int status;
  } cases[] = {
      {"Origin: http://evil.example\r\n", 403},
      {"Origin: null\r\n", 403},
      {"Sec-Fetch-Site: cross-site\r\n", 403},
      {"Sec-Fetch-Site: same-origin\r\n", 200},
      {"Sec-Fetch-Site: none\r\n", 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.headers);
    // Health needs no token, a token does not help, and a preflight is refused too.
    Resp h = dispatch(s, "GET", "/api/v1/health", c.headers);
    // The valid token shows that the browser checks do not yield to credentials.
    Resp t = dispatch(s, "GET", "/api/v1/state", c.headers + bearer("tok-rw"));
    Resp o = dispatch(s, "OPTIONS", "/api/v1/play", c.headers);
    EXPECT_EQ(h.status, c.status);
    EXPECT_EQ(t.status, c.status);
    // An accepted preflight ends in 204 where the two GET requests end in 200; a refused one gives
    // the same 403 as they do.
    EXPECT_EQ(o.status, c.status == 200 ? 204 : 403);
    if (c.status == 403) {
      EXPECT_EQ(h.json("code"), "forbidden");
      EXPECT_FALSE(h.has_header("Access-Control-Allow-Origin"));
    }
  }
  // A page cannot pair itself either.
  Resp p = dispatch(s, "POST", "/api/v1/pair/verify", "Origin: http://evil.example\r\n", "{\"code\":\"000000\"}");
  // A wrong code from an accepted peer gives 401, so the 403 here shows that the origin is judged
  // before the code is looked at.
  EXPECT_EQ(p.status, 403);
}

TEST_F(TpctlRoutes, AllowListedOriginGetsCors) {
  ASSERT_EQ(tpctl_set_config_json(s, "{\"allowed_origins\":[\"http://localhost:5173\",\"https://agent.test\"]}"), 0);
  // The listed Origin outweighs the cross-site marker, which on its own is refused in the test
  // above. Without that, a listed page on another site could not use the API.
  Resp pre = dispatch(s, "OPTIONS", "/mcp", "Origin: https://agent.test\r\nSec-Fetch-Site: cross-site\r\n");
  EXPECT_EQ(pre.status, 204);
  // The reply names the one origin that asked, not the whole list, since the header can hold a
  // single origin. Vary then keeps a cache from serving this answer to a different origin.
  EXPECT_EQ(pre.header("Access-Control-Allow-Origin"), "https://agent.test");
  EXPECT_EQ(pre.header("Vary"), "Origin");
  EXPECT_EQ(pre.header("Access-Control-Allow-Headers"), "Content-Type, Authorization, Mcp-Session-Id");
  Resp r = get("/api/v1/state", "Origin: http://localhost:5173\r\n" + bearer("tok-rw"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "http://localhost:5173");
  EXPECT_EQ(r.json("ok"), "true");
  // The port belongs to the origin: 5174 does not match the listed 5173, and the valid token makes
  // no difference.
  EXPECT_EQ(get("/api/v1/state", "Origin: http://localhost:5174\r\n" + bearer("tok-rw")).status, 403);
  // The record form: a comma or blank separated list.
  tpctl_config c;
  // The record is filled with defaults first, so the fields not assigned below hold defined
  // values.
  tpctl_config_init(&c);
  c.require_auth = 0;
  c.allowed_origins = "http://a.test, http://b.test";
  ASSERT_EQ(tpctl_set_config(s, &c), 0);
  // This is the second entry in the list, so a match shows that both the comma and the blank after
  // it were removed.
  EXPECT_EQ(dispatch(s, "GET", "/api/v1/health", "Origin: http://b.test\r\n").status, 200);
  EXPECT_EQ(dispatch(s, "GET", "/api/v1/health", "Origin: http://c.test\r\n").status, 403);
}

// A page can point its own domain name at a local address, and the browser then treats the server
// as that page's origin. The Host header still carries the foreign name, so checking it stops such
// requests.
TEST_F(TpctlRoutes, ForeignHostRefused) {
  struct Case {
    const char* host;
    int status;
  } cases[] = {
      {"localhost", 200},      {"LOCALHOST:8080", 200}, {"127.0.0.1:1", 200}, {"[::1]:9", 200},
      {"evil.example", 403},   {"evil.example:80", 403}, {"127.0.0.2", 403},  {"localhost.evil.example", 403},
      {"localhost:", 403},     {"[::1", 403},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    std::string raw = std::string("GET /api/v1/health HTTP/1.1\r\nHost: ") + c.host + "\r\n\r\n";
    Resp r = dispatch_raw(s, raw);
    EXPECT_EQ(r.status, c.status);
    if (c.status == 403) {
      EXPECT_EQ(r.json("error"), "Host not allowed");
    }
  }
  // On a connection the port must be the one it arrived on.
  tpctl_http_req* req = new tpctl_http_req;
  // The parser reports a failure through these two. The requests below are well formed, so nothing
  // reads them afterwards.
  int status;
  const char* msg;
  // This takes the place of a connection: it parses the text, fills in the local endpoint, and
  // calls the handler directly, which dispatch_raw gives no way to do. One request object serves
  // all the calls, so it is deleted after the last of them.
  auto run = [&](const char* host) {
    std::string raw = std::string("GET /api/v1/health HTTP/1.1\r\nHost: ") + host + "\r\n\r\n";
    EXPECT_EQ(tpctl_http_parse(raw.data(), raw.size(), 1024, req, &status, &msg), 0);
    // The endpoint is set after parsing, on every call, because the request text does not contain
    // it.
    req->local_port = 4321;
    std::strcpy(req->local_addr, "10.1.2.3");
    tpctl_buf out;
    tpctl_buf_init(&out);
    tpctl_handle_http_request(s, req, &out);
    // The response is copied into a string before the buffer is freed on the next line.
    Resp r = split_response(std::string(out.data, out.length));
    tpctl_buf_free(&out);
    return r.status;
  };
  EXPECT_EQ(run("127.0.0.1:4321"), 200);
  // The address the connection arrived on is accepted as a host, next to the loopback names.
  EXPECT_EQ(run("10.1.2.3:4321"), 200);
  EXPECT_EQ(run("localhost:4322"), 403);
  // A Host without a port means the default port for HTTP, 80, which is not 4321.
  EXPECT_EQ(run("localhost"), 403);
  // The right port does not make up for a foreign name.
  EXPECT_EQ(run("rebind.example:4321"), 403);
  delete req;
}

TEST_F(TpctlRoutes, Health) {
  Resp r = get("/api/v1/health", "");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
  // The whole body is compared, so the order of the fields counts too. The values mcp_enabled and
  // auth_required are true because of the configuration in SetUp.
  EXPECT_EQ(r.body,
            "{\"ok\":true,\"product\":\"tarvel-player-2027\",\"server_name\":\"tarvel-player-2027\",\"version\":"
            "\"1.0.0\",\"abi_version\":1,\"mcp_enabled\":true,\"read_only\":false,\"auth_required\":true}");
}

TEST_F(TpctlRoutes, PairingNeverHandsTheCodeToUnauthenticatedPeers) {
  // dispatch counts as a loopback peer: that alone no longer qualifies.
  Resp r = post("/api/v1/pair/start", "{}", "");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.json("code"), "forbidden");
  EXPECT_EQ(r.body.find("code\":\"0"), std::string::npos);
  // Starting a pairing yields a code that can be turned into a new token, so a read-only token is
  // turned away here just like an unknown one.
  EXPECT_EQ(post("/api/v1/pair/start", "{}", bearer("tok-ro")).status, 403);
  EXPECT_EQ(post("/api/v1/pair/start", "{}", bearer("nope")).status, 403);
  ASSERT_EQ(tpctl_set_config_json(s, "{\"require_auth\":0}"), 0);
  // Switching authentication off opens the other routes but not this one: a valid read-write token
  // is still needed.
  EXPECT_EQ(post("/api/v1/pair/start", "{}", "").status, 403);

  // A lifetime above the limit is cut to 3600 seconds, while an unusable one (negative, a string,
  // no body, or a body that is not JSON) falls back to 300 instead of failing. A usable value such
  // as 42 passes unchanged.
  struct Case {
    const char* body;
    const char* expires;
  } cases[] = {{"{\"ttl_seconds\":99999}", "3600"}, {"not json", "300"}, {nullptr, "300"},
               {"{\"ttl_seconds\":-4}", "300"},    {"{\"ttl_seconds\":\"9\"}", "300"}, {"{\"ttl_seconds\":42}", "42"}};
  for (const Case& c : cases) {
    Resp ok = post("/api/v1/pair/start", c.body);
    ASSERT_EQ(ok.status, 200) << ok.body;
    EXPECT_EQ(ok.json("expires_in"), c.expires);
    EXPECT_EQ(ok.json("code").size(), 6u);
  }
}

TEST_F(TpctlRoutes, PairVerify) {
  char code[16];
  // The code is taken straight from the server call, as the host program would get it, so the test
  // can present it over HTTP.
  ASSERT_EQ(tpctl_pair_begin(s, code, sizeof code, 60), 0);
  // The first five rows fail on the form of the body and give 400. The last is well formed but
  // wrong, and gives 401; its letter keeps it from matching a code made of digits.
  struct Case {
    const char* body;
    int status;
    const char* error;
  } cases[] = {
      {nullptr, 400, "Expected JSON body with 'code'"},
      {"", 400, "Expected JSON body with 'code'"},
      {"{", 400, "Invalid JSON body"},
      {"{\"code\":123456}", 400, "Missing string field 'code'"},
      {"[]", 400, "Missing string field 'code'"},
      {"{\"code\":\"99999x\"}", 401, "Invalid or expired pairing code"},
  };
  for (const Case& c : cases) {
    // No token is sent, because this route is how a client without one obtains it.
    Resp r = post("/api/v1/pair/verify", c.body, "");
    // Streaming a null char pointer is undefined, so the row without a body prints a placeholder.
    EXPECT_EQ(r.status, c.status) << (c.body ? c.body : "(none)");
    EXPECT_EQ(r.json("error"), c.error);
  }
  // The client field is a number on purpose: it is not a usable label, and the request must still
  // succeed under the default label checked below.
  std::string body = std::string("{\"code\":\"") + code + "\",\"client\":7}";
  Resp ok = post("/api/v1/pair/verify", body.c_str(), "");
  ASSERT_EQ(ok.status, 200);
  std::string token = ok.json("token");
  // 64 hexadecimal digits stand for 32 bytes.
  EXPECT_EQ(token.size(), 64u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(ok.json("token_type"), "Bearer");
  EXPECT_EQ(ok.json("read_only"), "false");
  // The new token is valid at once, with no restart or further step.
  EXPECT_EQ(get("/api/v1/state", bearer(token)).status, 200);
  // Index 2 follows the two tokens added in SetUp.
  EXPECT_EQ(s->tokens[2].label, std::string("remote"));
  // The code is spent. Wrong codes against a new one: the fifth ends it (429), so the
  // user pairs again; the right code is never refused while it holds.
  EXPECT_EQ(post("/api/v1/pair/verify", body.c_str(), "").status, 401);
  char next[16] = {0};
  ASSERT_EQ(tpctl_pair_begin(s, next, sizeof next, 300), 0);
  // The guess must differ from the real code whatever that is, so it is chosen by the first digit:
  // a code starting with 0 is tried with 111111, any other with 000000.
  const std::string wrong = next[0] == '0' ? "{\"code\":\"111111\"}" : "{\"code\":\"000000\"}";
  // Four wrong tries give a plain 401 and the next gives 429. The failed tries made before this
  // code began do not count toward its five.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(post("/api/v1/pair/verify", wrong.c_str(), "").status, 401);
  Resp limited = post("/api/v1/pair/verify", wrong.c_str(), "");
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(limited.json("code"), "rate_limited");
  EXPECT_EQ(limited.json("error"), "Too many wrong pairing codes: the code has ended; start pairing again");
  const std::string right = std::string("{\"code\":\"") + next + "\"}";
  // After the fifth wrong try even the right code is refused, and as an ordinary invalid code,
  // since there is no longer one to match.
  EXPECT_EQ(post("/api/v1/pair/verify", right.c_str(), "").status, 401);
  ASSERT_EQ(tpctl_pair_begin(s, next, sizeof next, 300), 0);
  for (int i = 0; i < 4; ++i) post("/api/v1/pair/verify", wrong.c_str(), "");
  const std::string again = std::string("{\"code\":\"") + next + "\"}";
  // Four wrong tries leave the code usable, and the fifth attempt succeeds because it is right.
  // This also shows that the count began again with the new code.
  EXPECT_EQ(post("/api/v1/pair/verify", again.c_str(), "").status, 200);
}

// The steps share one backend and depend on their order: the full state is compared before
// anything changes it, and toggle gives false because play set it to true just before.
TEST_F(TpctlRoutes, FakeBackendThroughRest) {
  Resp st = get("/api/v1/state");
  EXPECT_EQ(st.body,
            "{\"ok\":true,\"url\":\"file:///demo/sample_4k.mkv\",\"title\":\"sample_4k.mkv\",\"playing\":false,"
            "\"position_sec\":42.5,\"duration_sec\":7200.0,\"rate\":1.0,\"volume\":80,\"muted\":false,"
            "\"active_video\":0,\"active_audio\":0,\"active_subtitle\":0,\"subtitle_delay_ms\":0,\"current_chapter\":0}");
  EXPECT_EQ(post("/api/v1/play", nullptr).json("playing"), "true");
  // The route takes no arguments, so a body that is not JSON is ignored rather than refused.
  EXPECT_EQ(post("/api/v1/toggle", "garbage").json("playing"), "false");
  EXPECT_EQ(post("/api/v1/rate", "{\"rate\":8}").status, 400);
  EXPECT_EQ(post("/api/v1/rate", "{\"rate\":8}").json("error"), "'rate' must be a number from 0.25 to 4");
  // The jump is visible through the position: chapter 2 of the test media starts at 5400 seconds.
  EXPECT_EQ(post("/api/v1/chapter", "{\"index\":2}").json("position_sec"), "5400.0");
  EXPECT_EQ(post("/api/v1/track", "{\"kind\":\"audio\",\"index\":1}").json("active_audio"), "1");
  Resp png = get("/api/v1/debug/frame.png");
  EXPECT_EQ(png.status, 200);
  EXPECT_EQ(png.header("Content-Type"), "image/png");
  EXPECT_EQ(png.header("Cache-Control"), "no-store");
  EXPECT_EQ(png.body.size(), 136u);
  EXPECT_EQ(get("/api/v1/debug/ui.png").body.size(), 136u);
  EXPECT_EQ(get("/api/v1/tracks").json("video"),
            "[{\"index\":0,\"codec\":\"hevc\",\"resolution\":\"3840x2160\",\"selected\":true}]");
  EXPECT_NE(get("/api/v1/sources").body.find("nas_smb"), std::string::npos);
  EXPECT_NE(get("/api/v1/home").body.find("Continue Watching"), std::string::npos);
  EXPECT_NE(get("/api/v1/chapters").body.find("\"Finale\""), std::string::npos);
  EXPECT_EQ(get("/api/v1/templates?name=settings&page=3").json("page"), "3");
  // The escape %2F decodes to a slash, so the backend sees /Movies.
  EXPECT_EQ(get("/api/v1/browse?source=nas_smb&path=%2FMovies").json("path"), "/Movies");
  EXPECT_EQ(post("/api/v1/subtitles/load", "{\"url\":\"/tmp/x.srt\"}").json("track_index"), "2");
  // The nested object is passed on and returned as JSON text, not flattened or quoted.
  EXPECT_EQ(post("/api/v1/action", "{\"name\":\"hdr\",\"args\":{\"a\":1}}").json("args"), "{\"a\":1}");
}

// Records the arguments each operation received.
struct Rec {
  std::vector<std::string> calls;
  int code = 0;
  const char* reply = nullptr;
  size_t reply_len = 0;
  int frees = 0;
};
// The operations below are lambdas turned into plain function pointers, which cannot capture
// anything, so they reach the recorder of the running test through this pointer. It must be set
// before any of them is called.
Rec* g_rec = nullptr;

// The reply is duplicated on the heap because the server releases it through free_buf, which calls
// free. Without a reply both outputs stay untouched. The code is returned either way, so a failure
// can carry a message.
int answer(char** r, size_t* l) {
  if (g_rec->reply) {
    *r = strdup(g_rec->reply);
    *l = g_rec->reply_len;
  }
  return g_rec->code;
}
void rec(const std::string& c) { g_rec->calls.push_back(c); }

tpctl_backend recording_backend() {
  tpctl_backend b;
  // Operations not assigned below stay null, which is how the server recognises them as missing.
  // The 501 rows for tracks and ui.png depend on this.
  std::memset(&b, 0, sizeof b);
  b.struct_size = TPCTL_BACKEND_SIZE;
  b.abi_version = 1;
  // Counting releases lets a test tell a buffer that was leaked or freed twice from one freed
  // once.
  b.free_buf = [](void*, void* p) {
    ++g_rec->frees;
    free(p);
  };
  b.get_state = [](void*, char** r, size_t* l) { rec("state"); return answer(r, l); };
  b.open_media = [](void*, const char* u, const char* o, char** r, size_t* l) {
    rec(std::string("open ") + u + " " + o);
    return answer(r, l);
  };
  b.set_playing = [](void*, int m, char** r, size_t* l) { rec("play " + std::to_string(m)); return answer(r, l); };
  // Two fixed decimals make the text predictable: 12.5 with the accurate flag is recorded as "seek
  // 12.50 1".
  b.seek = [](void*, double sec, int acc, char** r, size_t* l) {
    char t[64];
    std::snprintf(t, sizeof t, "seek %.2f %d", sec, acc);
    rec(t);
    return answer(r, l);
  };
  b.set_rate = [](void*, double v, char** r, size_t* l) { rec("rate " + std::to_string(v)); return answer(r, l); };
  // Either argument may be -1, meaning that the request did not give it: a body with just volume 0
  // arrives as "volume 0 -1", and one with just muted false as "volume -1 0".
  b.set_volume = [](void*, int v, int m, char** r, size_t* l) {
    rec("volume " + std::to_string(v) + " " + std::to_string(m));
    return answer(r, l);
  };
  b.select_track = [](void*, const char* k, int i, char** r, size_t* l) {
    rec(std::string("track ") + k + " " + std::to_string(i));
    return answer(r, l);
  };
  b.jump_chapter = [](void*, int i, char** r, size_t* l) { rec("chapter " + std::to_string(i)); return answer(r, l); };
  b.sub_search = [](void*, const char* a, char** r, size_t* l) { rec(std::string("search ") + a); return answer(r, l); };
  b.sub_load = [](void*, const char* p, char** r, size_t* l) { rec(std::string("load ") + p); return answer(r, l); };
  b.sub_set_delay = [](void*, int d, char** r, size_t* l) { rec("delay " + std::to_string(d)); return answer(r, l); };
  // The bar keeps an empty path visible: source "nas smb" with no path text is recorded as "browse
  // nas smb|".
  b.browse = [](void*, const char* s, const char* p, char** r, size_t* l) {
    rec(std::string("browse ") + s + "|" + p);
    return answer(r, l);
  };
  b.tpl_render = [](void*, const char* n, int p, char** r, size_t* l) {
    rec(std::string("render ") + n + " " + std::to_string(p));
    return answer(r, l);
  };
  // The value arrives as JSON text, so a string keeps its quotes and a missing value is the word
  // null.
  b.tpl_click = [](void*, const char* p, const char* v, char** r, size_t* l) {
    rec(std::string("click ") + p + " " + v);
    return answer(r, l);
  };
  b.menu_invoke = [](void*, const char* h, const char* a, char** r, size_t* l) {
    rec(std::string("menu ") + h + " " + a);
    return answer(r, l);
  };
  b.capture_frame_png = [](void*, char** r, size_t* l) { rec("frame"); return answer(r, l); };
  b.get_logs = [](void*, int n, char** r, size_t* l) { rec("logs " + std::to_string(n)); return answer(r, l); };
  b.custom_action = [](void*, const char* n, const char* a, char** r, size_t* l) {
    rec(std::string("action ") + n + " " + a);
    return answer(r, l);
  };
  return b;
}

// Replaces the test backend with the recording one while keeping the tokens and configuration of
// the base fixture.
class TpctlRecorded : public TpctlRoutes {
 protected:
  void SetUp() override {
    TpctlRoutes::SetUp();
    // The recorder is connected before the backend is installed, so no operation can run while the
    // pointer is null.
    g_rec = &r;
    tpctl_backend b = recording_backend();
    ASSERT_EQ(tpctl_set_backend(s, &b), 0);
  }
  void TearDown() override {
    // The server goes first, while the pointer is still valid, in case destroying it calls back
    // into the backend.
    TpctlRoutes::TearDown();
    g_rec = nullptr;
  }
  Rec r;
};

TEST_F(TpctlRecorded, ArgumentsReachTheOperation) {
  // A null call means the request must be refused before the backend is touched. Several numbers
  // would look valid if cut to 32 bits: 4294967297 would become 1 and 4294967346 would become 50.
  // Type rules differ by field: accurate given as 1 counts as false, while muted given as 1 is
  // refused. A url or delay_ms of the wrong type gives way to path or ms.
  struct Case {
    const char* method;
    const char* target;
    const char* body;
    const char* call;  // nullptr: no call expected
    int status;
    const char* error;
  } cases[] = {
      {"POST", "/api/v1/seek", "{\"seconds\":\"12\"}", nullptr, 400, "Missing numeric field 'seconds'"},
      {"POST", "/api/v1/seek", "{\"seconds\":12,\"accurate\":1}", "seek 12.00 0", 200, nullptr},
      {"POST", "/api/v1/seek", "{\"seconds\":12.5,\"accurate\":true}", "seek 12.50 1", 200, nullptr},
      {"POST", "/api/v1/seek", nullptr, nullptr, 400, "Expected JSON object body"},
      {"POST", "/api/v1/seek", "[1]", nullptr, 400, "Invalid JSON object body"},
      {"POST", "/api/v1/rate", "{}", nullptr, 400, "Missing numeric field 'rate'"},
      {"POST", "/api/v1/chapter", "{\"index\":1.0}", nullptr, 400, "Missing integer field 'index'"},
      // Numbers are never cut to fewer bits, and what the player does not do is refused.
      {"POST", "/api/v1/chapter", "{\"index\":-1}", nullptr, 400, "'index' must be an integer from 0 to 2147483647"},
      {"POST", "/api/v1/chapter", "{\"index\":4294967297}", nullptr, 400, "'index' must be an integer from 0 to 2147483647"},
      {"POST", "/api/v1/chapter", "{\"index\":2147483647}", "chapter 2147483647", 200, nullptr},
      {"POST", "/api/v1/volume", "{}", nullptr, 400, "Give 'volume' (0 to 100) or 'muted' (true or false)"},
      {"POST", "/api/v1/volume", "{\"volume\":4294967346}", nullptr, 400, "'volume' must be a number from 0 to 100"},
      {"POST", "/api/v1/volume", "{\"volume\":-5}", nullptr, 400, "'volume' must be a number from 0 to 100"},
      {"POST", "/api/v1/volume", "{\"volume\":\"50\"}", nullptr, 400, "'volume' must be a number from 0 to 100"},
      {"POST", "/api/v1/volume", "{\"volume\":100,\"muted\":1}", nullptr, 400, "'muted' must be true or false"},
      {"POST", "/api/v1/volume", "{\"volume\":0}", "volume 0 -1", 200, nullptr},
      {"POST", "/api/v1/subtitles/delay", "{\"delay_ms\":9223372036854775807}", nullptr, 400,
       "'delay_ms' must be an integer from -3600000 to 3600000"},
      {"POST", "/api/v1/subtitles/delay", "{\"delay_ms\":-3600000}", "delay -3600000", 200, nullptr},
      {"POST", "/api/v1/track", "{\"kind\":\"audio\",\"index\":4294967297}", nullptr, 400,
       "'index' must be an integer from -1 (subtitles off) to 2147483647"},
      {"POST", "/api/v1/track", "{\"kind\":\"audio\",\"index\":-2}", nullptr, 400,
       "'index' must be an integer from -1 (subtitles off) to 2147483647"},
      {"POST", "/api/v1/track", "{\"kind\":\"subtitle\",\"index\":-1}", "track subtitle -1", 200, nullptr},
      {"POST", "/api/v1/rate", "{\"rate\":1e-300}", nullptr, 400, "'rate' must be a number from 0.25 to 4"},
      {"POST", "/api/v1/rate", "{\"rate\":0}", nullptr, 400, "'rate' must be a number from 0.25 to 4"},
      {"POST", "/api/v1/seek", "{\"seconds\":-1}", nullptr, 400, "'seconds' must be a number of seconds from 0"},
      {"POST", "/api/v1/volume", "{\"volume\":55.9}", "volume 55 -1", 200, nullptr},
      {"POST", "/api/v1/volume", "{\"muted\":false}", "volume -1 0", 200, nullptr},
      {"POST", "/api/v1/track", "{\"kind\":\"audio\"}", nullptr, 400, "Missing 'kind' (string) and 'index' (int)"},
      {"POST", "/api/v1/track", "{\"kind\":\"x\",\"index\":9}", "track x 9", 200, nullptr},
      {"POST", "/api/v1/open", "{\"url\":5,\"path\":\"file:///demo/sample_4k.mkv\"}",
       "open file:///demo/sample_4k.mkv {}", 200, nullptr},
      {"POST", "/api/v1/open", "{\"url\":\"a\",\"path\":\"b\",\"options\":{\"start_sec\":30}}", "open a {\"start_sec\":30}",
       200, nullptr},
      {"POST", "/api/v1/open", "{\"options\":null,\"url\":\"u\"}", "open u {}", 200, nullptr},
      {"POST", "/api/v1/open", "{}", nullptr, 400, "Missing string field 'url'"},
      {"POST", "/api/v1/subtitles/delay", "{\"ms\":-250}", "delay -250", 200, nullptr},
      {"POST", "/api/v1/subtitles/delay", "{\"delay_ms\":\"5\",\"ms\":7}", "delay 7", 200, nullptr},
      {"POST", "/api/v1/subtitles/load", "{}", nullptr, 400, "Missing string field 'path' or 'url'"},
      {"POST", "/api/v1/templates/click", "{\"path\":\"/p\"}", "click /p null", 200, nullptr},
      {"POST", "/api/v1/templates/click", "{\"path\":\"/settings/hw_decode\",\"value\":\"on\"}",
       "click /settings/hw_decode \"on\"", 200, nullptr},
      {"POST", "/api/v1/menu/invoke", "{\"path\":\"/settings/hw_decode\"}", "menu /settings/hw_decode {}", 200, nullptr},
      {"POST", "/api/v1/action", "{\"args\":{}}", nullptr, 400, "Missing string field 'name'"},
      {"POST", "/api/v1/subtitles/search", "[1, 2]", "search [1, 2]", 200, nullptr},
      {"POST", "/api/v1/subtitles/search", nullptr, "search {}", 200, nullptr},
      {"POST", "/api/v1/subtitles/search", "{", nullptr, 400, "Invalid JSON body"},
      {"POST", "/api/v1/pause", nullptr, "play 0", 200, nullptr},
      {"GET", "/api/v1/logs?limit=0", nullptr, "logs 100", 200, nullptr},
      {"GET", "/api/v1/logs?limit=5000", nullptr, "logs 2000", 200, nullptr},
      {"GET", "/api/v1/logs?limit=abc", nullptr, "logs 100", 200, nullptr},
      {"GET", "/api/v1/logs?limit=-3", nullptr, "logs 100", 200, nullptr},
      {"GET", "/api/v1/logs?limit=%2B7", nullptr, "logs 7", 200, nullptr},
      {"GET", "/api/v1/logs", nullptr, "logs 100", 200, nullptr},
      {"GET", "/api/v1/templates?name=home&page=-2", nullptr, "render home 0", 200, nullptr},
      {"GET", "/api/v1/templates?page=1", nullptr, nullptr, 400, "Missing query param 'name'"},
      {"GET", "/api/v1/browse?source=nas+smb&path=", nullptr, "browse nas smb|", 200, nullptr},
      {"GET", "/api/v1/browse?source=nas", nullptr, "browse nas|/", 200, nullptr},
      {"GET", "/api/v1/browse?source=n%zz&path=/", nullptr, nullptr, 400,
       "Query param 'source' does not decode (a bad or NUL escape, or too long)"},
      {"GET", "/api/v1/browse?source=n&path=/a%00", nullptr, nullptr, 400,
       "Query param 'path' does not decode (a bad or NUL escape, or too long)"},
      {"POST", "/api/v1/open", "{\"url\":\"/a.mp4\\u0000.txt\"}", nullptr, 400, "'url' must not contain a NUL byte"},
      {"GET", "/api/v1/browse?path=/x", nullptr, nullptr, 400, "Missing query param 'source'"},
      // get_tracks is not implemented by this backend
      {"GET", "/api/v1/tracks", nullptr, nullptr, 501, "Not implemented by backend"},
      {"GET", "/api/v1/debug/ui.png", nullptr, nullptr, 501, "PNG capture not implemented by backend"},
  };
  // Log limits show the fallback rules: 0, -3 and abc all become 100, 5000 is cut to 2000, and
  // %2B7 decodes to +7 and is read as 7. A plus sign in a query is a blank, so nas+smb arrives as
  // "nas smb". An empty path stays empty, while an absent one becomes a slash.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target + " " + (c.body ? c.body : "(no body)"));
    // Calls are cleared for each row, so the size checks below speak of this request alone.
    r.calls.clear();
    Resp resp = dispatch(s, c.method, c.target, bearer("tok-rw"), c.body);
    EXPECT_EQ(resp.status, c.status);
    if (c.call) {
      // Exactly one call is required, and the check must stop the test on failure because the next
      // line reads the first element.
      ASSERT_EQ(r.calls.size(), 1u);
      EXPECT_EQ(r.calls[0], c.call);
      // The recorder gives no reply and code 0 here, so this body is the server's own default for
      // success.
      EXPECT_EQ(resp.body, "{\"ok\":true}");
    } else {
      EXPECT_TRUE(r.calls.empty());
    }
    if (c.error) {
      EXPECT_EQ(resp.json("error"), c.error);
    }
  }
}

TEST_F(TpctlRecorded, ResultCodesAndReplies) {
  // The last field is the whole body when err_code is null, and otherwise the error text. A reply
  // that comes with a failure code becomes that text; without one the server supplies its own
  // wording. The unknown code 7 is treated as a backend error with status 500.
  struct Case {
    int code;
    const char* reply;
    int status;
    const char* err_code;
    const char* body_or_error;
  } cases[] = {
      {0, "{\"x\":1}", 200, nullptr, "{\"x\":1}"},
      {0, nullptr, 200, nullptr, "{\"ok\":true}"},
      {-11, "no such thing", 404, "not_found", "no such thing"},
      {-11, nullptr, 404, "not_found", "not found"},
      {-1, nullptr, 400, "bad_request", "invalid argument"},
      {-12, nullptr, 400, "bad_request", "bad request"},
      {-8, nullptr, 501, "not_implemented", "Not implemented by backend"},
      {-4, nullptr, 500, "backend_error", "invalid server state"},
      {7, nullptr, 500, "backend_error", "unknown error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    r.code = c.code;
    r.reply = c.reply;
    r.reply_len = 0;  // measured to the NUL
    r.frees = 0;
    Resp resp = get("/api/v1/state");
    EXPECT_EQ(resp.status, c.status);
    if (c.err_code) {
      EXPECT_EQ(resp.json("code"), c.err_code);
      EXPECT_EQ(resp.json("error"), c.body_or_error);
    } else {
      EXPECT_EQ(resp.body, c.body_or_error);
    }
    // A buffer must be released once on success and failure alike, and free_buf must not be called
    // when none was handed over.
    EXPECT_EQ(r.frees, c.reply ? 1 : 0);
  }
  // Captures: no bytes or a failure, and a buffer released once.
  r.code = 0;
  // An empty string still allocates a byte, so there is a buffer to release although it holds no
  // image data.
  r.reply = "";
  r.frees = 0;
  Resp empty = get("/api/v1/debug/frame.png");
  // Code 0 is not enough for a capture: without bytes there is no image to send, so the answer is
  // an error.
  EXPECT_EQ(empty.status, 500);
  EXPECT_EQ(empty.json("code"), "capture_failed");
  EXPECT_EQ(empty.json("error"), "backend error");
  EXPECT_EQ(r.frees, 1);
  r.code = -8;
  r.reply = "ignored";
  // This is the length of the text, given explicitly this time rather than measured.
  r.reply_len = 7;
  r.frees = 0;
  Resp ni = get("/api/v1/debug/frame.png");
  EXPECT_EQ(ni.status, 501);
  // For a capture the buffer is meant to hold image bytes, so its content is not used as the
  // message, unlike the failures in the table above.
  EXPECT_EQ(ni.json("error"), "not implemented");
  EXPECT_EQ(r.frees, 1);
}

TEST_F(TpctlRecorded, ReadOnlyServer) {
  // The setting covers the whole server, so the read-write token used below loses its write access
  // too.
  ASSERT_EQ(tpctl_set_config_json(s, "{\"read_only\":true}"), 0);
  // The missing body would give 400 on a writable server, so the 403 shows that the gate answers
  // first.
  EXPECT_EQ(post("/api/v1/seek", nullptr).status, 403);
  // An unknown path gets the same 403, since the check runs before the route is looked up.
  EXPECT_EQ(post("/api/v1/nothing-here", nullptr).status, 403);
  // Searching uses POST for its arguments but changes nothing in the player, so it stays
  // available.
  EXPECT_EQ(post("/api/v1/subtitles/search", "{\"query\":\"q\"}").status, 200);
  EXPECT_EQ(r.calls.back(), "search {\"query\":\"q\"}");
  EXPECT_EQ(get("/api/v1/state").status, 200);
}

TEST(TpctlRoutesNoBackend, MissingOperationBeforeBody) {
  tpctl_server* s = tpctl_create();
  ASSERT_EQ(tpctl_set_config_json(s, "{\"require_auth\":0}"), 0);
  // The body is not valid JSON, yet the answer is 501 and not 400: whether the operation exists is
  // settled before the body is parsed.
  Resp r = dispatch(s, "POST", "/api/v1/seek", "", "not json");
  EXPECT_EQ(r.status, 501);
  EXPECT_EQ(r.json("error"), "Not implemented by backend");
  EXPECT_EQ(dispatch(s, "GET", "/mcp").status, 404);
  // MCP was not enabled in this configuration, and the separate code lets a client tell that apart
  // from a wrong path.
  EXPECT_EQ(dispatch(s, "GET", "/mcp").json("code"), "mcp_disabled");
  EXPECT_EQ(dispatch(s, "GET", "/api/v1/state").status, 501);
  tpctl_destroy(s);
}

TEST(TpctlRoutesAuthRule, AutomaticFollowsBindHost) {
  tpctl_server* s = tpctl_create();
  ASSERT_EQ(tpctl_install_fake_backend(s), 0);
  // The value -1 derives the rule from the bind host: listening on all interfaces requires a
  // token, listening on loopback does not.
  ASSERT_EQ(tpctl_set_config_json(s, "{\"bind_host\":\"0.0.0.0\",\"require_auth\":-1}"), 0);
  EXPECT_EQ(dispatch(s, "GET", "/api/v1/state").status, 401);
  ASSERT_EQ(tpctl_set_config_json(s, "{\"bind_host\":\"127.0.0.1\"}"), 0);
  EXPECT_EQ(dispatch(s, "GET", "/api/v1/state").status, 200);
  // A read-only token stays read-only while authentication is off; a wrong one is ignored.
  ASSERT_EQ(tpctl_add_token(s, "ro", nullptr, 1), 0);
  // With authentication off a request without a token may write, but presenting a read-only token
  // still limits it to reading.
  EXPECT_EQ(dispatch(s, "POST", "/api/v1/play", bearer("ro")).status, 403);
  EXPECT_EQ(dispatch(s, "POST", "/api/v1/play", bearer("unknown")).status, 200);
  ASSERT_EQ(tpctl_set_config_json(s, "{\"static_bearer_token\":\"static-1\",\"require_auth\":1}"), 0);
  // The token from the configuration is accepted without having been added by tpctl_add_token, and
  // it may write.
  EXPECT_EQ(dispatch(s, "POST", "/api/v1/play", bearer("static-1")).status, 200);
  tpctl_destroy(s);
}

TEST(TpctlRoutesDispatch, EmptyAndNullArguments) {
  tpctl_server* s = tpctl_create();
  Resp r = dispatch_raw(s, "");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.json("code"), "http_error");
  EXPECT_EQ(r.json("error"), "Empty HTTP request");
  // 2 MiB is over the body limit. The size is refused before anything else about the request
  // matters: this server has no backend, yet the answer is not 501. The temporary string lives
  // until the end of the full expression, so its pointer stays valid during the call.
  Resp big = dispatch(s, "POST", "/api/v1/seek", "", std::string(2 * 1048576, 'x').c_str());
  EXPECT_EQ(big.status, 413);
  EXPECT_EQ(big.json("error"), "Request body exceeds max_body_bytes");
  char* out = nullptr;
  size_t len = 0;
  // A null output pointer is a misuse of the call and gives -1, in contrast to a bad request,
  // which still produces a response. The reason is kept on the server, where the next line reads
  // it.
  EXPECT_EQ(tpctl_dispatch_http(s, "x", 1, nullptr, &len), -1);
  EXPECT_STREQ(tpctl_last_error(s), "tpctl_dispatch_http: NULL argument");
  EXPECT_EQ(tpctl_dispatch_http(nullptr, "x", 1, &out, &len), -1);
  // Null data with length 0 counts as an empty request rather than a misuse. The call succeeds and
  // fills the output, which the caller then has to release with tpctl_free.
  EXPECT_EQ(tpctl_dispatch_http(s, nullptr, 0, &out, &len), 0);
  tpctl_free(out);
  // The query functions accept a null server and return a fixed answer, so a host can ask for the
  // status before it has created one.
  EXPECT_STREQ(tpctl_status_json(nullptr), "{\"ok\":false,\"error\":\"null server\"}");
  EXPECT_EQ(tpctl_active_token_count(nullptr), 0);
  EXPECT_EQ(tpctl_bound_port(nullptr), 0);
  EXPECT_EQ(tpctl_is_running(nullptr), 0);
  EXPECT_STREQ(tpctl_version(), "1.0.0");
  EXPECT_EQ(tpctl_abi_version(), 1);
  tpctl_destroy(s);
}

}  // namespace
