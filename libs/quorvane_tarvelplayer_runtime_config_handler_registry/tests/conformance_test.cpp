// The handler conformance suite on the reference records and on broken ones.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tprch.h"

namespace {

// Runs tprch_conformance on handler records and compares its return value, the number of failed
// checks, and its text report with what each record deserves. Two built-in fake records must pass
// on scripted routes; the records built here around the shared Script g break chosen rules and
// must fail on the matching report lines. A last record takes HTTP only from a request table, to
// show that the failure modes reach it that way too. The fixture clears the library state around
// each test but not g, so tests that use g assign a fresh Script first.
class TprchConformance : public ::testing::Test {
 protected:
  void SetUp() override {
    tprch_reset();
    tprch_fake_io_reset();
  }
  void TearDown() override {
    tprch_reset();
    tprch_fake_io_reset();
  }
};

// The appended newline ties the match to the end of a line, so an expected line without detail
// does not match one that goes on with a colon and a reason. The start is not tied.
bool has_line(const std::string& report, const std::string& line) {
  return report.find(line + "\n") != std::string::npos;
}

// Counts hits only at the start of the report or right after a newline, so the same text inside a
// line is not counted. The prefix must not be empty, since p moves on by its length.
int count_prefix(const std::string& report, const std::string& prefix) {
  int n = 0;
  size_t p = 0;
  while ((p = report.find(prefix, p)) != std::string::npos) {
    if (p == 0 || report[p - 1] == '\n') n++;
    p += prefix.size();
  }
  return n;
}

// Builds a route answer whose body is JSON held as a string, so quotes and backslashes need one
// more level of escaping: {"a":1} becomes {"body":"{\"a\":1}"}. Control characters are not
// escaped, so the input must hold none.
std::string body(const std::string& json) {
  std::string esc;
  for (char c : json) {
    if (c == '"' || c == '\\') esc += '\\';
    esc += c;
  }
  return "{\"body\":\"" + esc + "\"}";
}

TEST_F(TprchConformance, MediaReferencePasses) {
  std::string routes = "{\"http://media.test:8096/System/Info/Public\":" + body("{\"Version\":\"10.9\"}") +
                       ",\"http://media.test:8096/Items?api_key=secretapikey123\":" +
                       body("{\"Items\":[{\"Name\":\"Films\",\"Id\":\"f\",\"IsFolder\":true}]}") + ",\"*\":{\"code\":404}}";
  ASSERT_EQ(tprch_fake_io_load(routes.c_str()), 0);
  const char* settings =
      "{\"RuntimeType\":\"JELLYFIN\",\"ServerUrl\":\"http://media.test\",\"FullUrl\":\"http://media.test:8096\","
      "\"APIKey\":\"secretapikey123\"}";
  // The entry fixture {"id":"f"} turns on the stream_url checks; the config can be null because
  // this record declares no download.
  int f = tprch_conformance(tprch_fake_handler(0), tprch_fake_io(), settings, "{\"id\":\"f\"}", nullptr);
  std::string r = tprch_result();
  EXPECT_EQ(f, 0) << r;
  EXPECT_EQ(tprch_last_code(), 0);
  EXPECT_STREQ(tprch_last_error(), "");
  // rfind with position 0 can only match at the start, so this tests that the report opens with
  // the header. 0x33 is 0x23, the list, stream_url and validate bits, plus 0x10.
  EXPECT_EQ(r.rfind("tprch conformance v1: JELLYFIN caps=0x33\n", 0), 0u) << r;
  for (const char* line : {
           "PASS C1   runtime_type is an exact inventory string: JELLYFIN",
           "PASS C3   validate OK with the fixture transport",
           "PASS C4   validate(\"{}\") => an error, never OK",
           "PASS C5   list(\"\") returns a valid #26 items array",
           "PASS C5   list(\"\") is deterministic",
           "PASS C6   list(missing folder) => an error, never OK",
           "PASS C7   list under connection refused => E_NETWORK",
           "PASS C7   list under HTTP 503 => E_NETWORK",
           "PASS C8   list under HTTP 401 => E_AUTH",
           "PASS C8   list under garbage 200 body => an error (E_PROTOCOL)",
           "PASS C11  error output under garbage 200 body carries no secret",
           "PASS C9   list with cap=8 => E_BUFFER",
           "PASS C10  stream_url output has a non-empty url",
           "SKIP C7   stream_url under connection refused (made no transport call)",
           "SKIP C10  download (not declared)",
           "PASS: 0 failures",
       })
    EXPECT_TRUE(has_line(r, line)) << line << "\n" << r;
  // Also catches a failed check that the list above does not name, as well as a closing FAIL:
  // line.
  EXPECT_EQ(count_prefix(r, "FAIL"), 0) << r;
}

TEST_F(TprchConformance, DebridReferencePasses) {
  // Routes are keyed by whole URL with its query, so the API key is part of each address and the
  // C11 checks have a secret that could show up in an error.
  std::string o = "https://ad.test/v4/", k = "?agent=tarvelplayer&apikey=secretapikey123";
  auto ok = [](const std::string& data) { return body("{\"status\":\"success\",\"data\":" + data + "}"); };
  std::string routes = "{\"" + o + "user" + k + "\":" + ok("{}") + ",\"" + o + "magnet/status" + k + "\":" +
                       ok("{\"magnets\":[{\"id\":1,\"filename\":\"F\",\"size\":3}]}") + ",\"" + o + "link/unlock" + k +
                       "&link=L\":" + ok("{\"link\":\"https://cdn/L\",\"filesize\":3}") + ",\"" + o + "magnet/upload" + k +
                       "&magnets[]=magnet%3A1\":" + ok("{\"magnets\":[{\"id\":1,\"ready\":true}]}") + ",\"" + o +
                       "magnet/status" + k + "&id=1\":" + ok("{\"magnets\":{\"links\":[{\"link\":\"L\",\"size\":3}]}}") + "}";
  ASSERT_EQ(tprch_fake_io_load(routes.c_str()), 0);
  // Installed transport used when none is passed.
  tprch_set_io(tprch_fake_io());
  const char* settings = "{\"RuntimeType\":\"ALLDEBRID\",\"APIKey\":\"secretapikey123\",\"ApiOrigin\":\"https://ad.test\"}";
  int f = tprch_conformance(tprch_fake_handler(1), nullptr, settings, "{\"locator\":\"L\"}", "{\"Link\":\"magnet:1\"}");
  std::string r = tprch_result();
  EXPECT_EQ(f, 0) << r;
  for (const char* line : {
           "PASS C10  stream_url OK with the fixture transport",
           "PASS C10  download output has a non-empty InstantURL",
           "PASS C7   download under connection refused => E_NETWORK",
           "PASS C11  error output carries no secret",
           "PASS: 0 failures",
       })
    EXPECT_TRUE(has_line(r, line)) << line << "\n" << r;
  EXPECT_EQ(count_prefix(r, "FAIL"), 0) << r;
}

// A null record ends the run at once, with one failure and a one-line report that has no header or
// closing count. The last code stays 0, so the return value, not the code, tells a failed run.
TEST_F(TprchConformance, NullRecord) {
  EXPECT_EQ(tprch_conformance(nullptr, nullptr, nullptr, nullptr, nullptr), 1);
  EXPECT_STREQ(tprch_result(), "FAIL C0   handler is not NULL\n");
  EXPECT_STREQ(tprch_last_error(), "conformance: 1 failure");
  EXPECT_EQ(tprch_last_code(), 0);
}

// A scripted record for the broken cases.
struct Script {
  // Written on success and on error alike, so one field serves both the output checks and the
  // secret checks.
  std::string validate_out = "{}";
  // Used only for the two bad inputs in s_validate; 0 keeps the normal -8, anything else replaces
  // it.
  int validate_rc = 0;
  std::string list_out = "[]";
  bool list_fetches = false;
  bool list_ignores_cap = false;
  std::string seen_settings;
} g;

int s_validate(const quorvane_io*, const char* settings, char* out, int cap) {
  // These two strings are the C4 probes. A run with the default fixture "{}" still reaches the
  // success path, since its good call gets the settings with the unknown key added.
  if (strcmp(settings, "{}") == 0 || strcmp(settings, "not json") == 0) {
    snprintf(out, (size_t)cap, "%s", g.validate_out.c_str());
    return g.validate_rc ? g.validate_rc : -8;
  }
  g.seen_settings = settings;  // the extended fixture
  snprintf(out, (size_t)cap, "%s", g.validate_out.c_str());
  return 0;
}

int s_list(const quorvane_io* io, const char*, const char* path, char* out, int cap) {
  // Only the root exists, so the missing folder probe gets not found before any transport call.
  if (path && *path) return -2;
  // The outcome of the fetch is not looked at, so the record answers OK even under HTTP 503 or
  // 401, which C7 and C8 must catch.
  if (g.list_fetches) {
    char* b = nullptr;
    int64_t st = 0;
    io->http_get(io->ctx, "http://x/", &b, &st, nullptr);
    io->free_buf(io->ctx, b);
  }
  if (g.list_ignores_cap) {
    memcpy(out, g.list_out.c_str(), g.list_out.size() + 1);
    return 0;
  }
  // A length equal to cap is already too long, because the NUL needs a byte: [] fits from cap 3
  // on.
  if (g.list_out.size() >= (size_t)cap) return -9;
  memcpy(out, g.list_out.c_str(), g.list_out.size() + 1);
  return 0;
}

// Answers OK whatever the entry, which exposes it when the record does not declare the capability.
int s_stream(const quorvane_io*, const char*, const char*, char* out, int) {
  strcpy(out, "{\"url\":\"u\"}");
  return 0;
}

std::string run(const tprch_handler& h, const char* settings = "{}") {
  int f = tprch_conformance(&h, tprch_fake_io(), settings, nullptr, nullptr);
  std::string r = tprch_result();
  // The C in the prefix keeps the closing FAIL: line out of the count, which must equal the
  // returned number.
  EXPECT_EQ(count_prefix(r, "FAIL C"), f) << r;
  return r;
}

TEST_F(TprchConformance, IdentityAndCapabilities) {
  g = Script();
  tprch_handler smb = {"SMB2", 0x23, s_validate, s_list, s_stream, nullptr};
  std::string r = run(smb);
  EXPECT_EQ(r.rfind("tprch conformance v1: SMB2 caps=0x23\n", 0), 0u);
  EXPECT_TRUE(has_line(r, "PASS C1   runtime_type is an exact inventory string: SMB2")) << r;
  EXPECT_TRUE(has_line(r, "SKIP C10  stream_url (no fixture given)")) << r;

  // Differs from the inventory string SMB2 only in case, and must still fail.
  tprch_handler lower = {"smb2", 0x21, s_validate, s_list, nullptr, nullptr};
  EXPECT_TRUE(has_line(run(lower), "FAIL C1   runtime_type is an exact inventory string: smb2"));

  tprch_handler empty = {"", 0x21, s_validate, s_list, nullptr, nullptr};
  r = run(empty);
  EXPECT_TRUE(has_line(r, "FAIL C1   runtime_type non-empty")) << r;
  EXPECT_TRUE(has_line(r, "FAIL C1   runtime_type is an exact inventory string")) << r;

  // 0x61 is the accepted mask 0x21 plus 0x40, the bit C2 must reject.
  tprch_handler wide = {"SMB2", 0x61, s_validate, s_list, nullptr, nullptr};
  EXPECT_TRUE(has_line(run(wide), "FAIL C2   no unknown capability bits"));

  // s_stream is set but bit 0x02 is not. An undeclared function has to answer E_NOTSUPPORTED, and
  // this one returns 0.
  tprch_handler extra = {"SMB2", 0x21, s_validate, s_list, s_stream, nullptr};
  r = run(extra);
  EXPECT_TRUE(has_line(r, "FAIL C2   stream_url not declared => E_NOTSUPPORTED: function answered something else")) << r;
  EXPECT_TRUE(has_line(r, "PASS C2   list declared")) << r;

  // The reverse case, bit 0x02 with a null function. It costs only one failure, because C10 then
  // treats stream_url as not declared instead of calling through the null pointer.
  tprch_handler missing = {"SMB2", 0x23, s_validate, s_list, nullptr, nullptr};
  r = run(missing);
  EXPECT_TRUE(has_line(r, "FAIL C2   stream_url declared: function is NULL")) << r;
  EXPECT_TRUE(has_line(r, "SKIP C10  stream_url (not declared)")) << r;
  EXPECT_TRUE(has_line(r, "FAIL: 1 failure")) << r;
  EXPECT_STREQ(tprch_last_error(), "conformance: 1 failure");

  // A record with no capabilities passes: its checks are skipped, and no capability is mandatory.
  tprch_handler none = {"SMB2", 0x00, nullptr, nullptr, nullptr, nullptr};
  r = run(none);
  EXPECT_TRUE(has_line(r, "SKIP C3   validate (not declared)")) << r;
  EXPECT_TRUE(has_line(r, "SKIP C5   list (not declared)")) << r;
  EXPECT_TRUE(has_line(r, "PASS: 0 failures")) << r;
}

TEST_F(TprchConformance, ValidateChecks) {
  g = Script();
  tprch_handler h = {"SMB2", 0x20, s_validate, nullptr, nullptr, nullptr};
  std::string r = run(h);
  // The unknown key is added to the fixture text itself: without a comma in an empty object, with
  // one after existing members. For " { } " the text before the closing brace is kept and the
  // trailing blank is dropped.
  EXPECT_EQ(g.seen_settings, "{\"TprchConformanceUnknown\":\"keep-me\"}");
  EXPECT_TRUE(has_line(r, "PASS C3   validate preserves an unknown key (absent from the delta, or unchanged)")) << r;
  run(h, "{\"A\":\"1\"}");
  EXPECT_EQ(g.seen_settings, "{\"A\":\"1\",\"TprchConformanceUnknown\":\"keep-me\"}");
  run(h, " { } ");
  EXPECT_EQ(g.seen_settings, " { \"TprchConformanceUnknown\":\"keep-me\"}");

  g.validate_out = "{\"A\":1}";
  EXPECT_TRUE(has_line(run(h), "FAIL C3   validate output is a flat string/null settings object"));
  // Leaving the key out of the output is fine, as "{}" showed above; returning it with x instead
  // of keep-me is the failure.
  g.validate_out = "{\"TprchConformanceUnknown\":\"x\"}";
  EXPECT_TRUE(has_line(run(h), "FAIL C3   validate preserves an unknown key (absent from the delta, or unchanged)"));

  // An error output holding 8 consecutive bytes of a 9-byte password.
  g.validate_out = "{\"error\":\"bad pass1234\"}";
  // The error shares the 8 bytes pass1234 with the password, which is enough for C11. The next two
  // runs mark the limits: pas occurs in the error but is too short to count, and the same value
  // under Login is not treated as a secret.
  r = run(h, "{\"Password\":\"xpass1234\"}");
  EXPECT_TRUE(has_line(r, "FAIL C11  validate error carries no secret")) << r;
  EXPECT_TRUE(has_line(run(h, "{\"Password\":\"pas\"}"), "PASS C11  validate error carries no secret"));
  EXPECT_TRUE(has_line(run(h, "{\"Login\":\"xpass1234\"}"), "PASS C11  validate error carries no secret"));

  g.validate_out = "{}";
  g.validate_rc = 1;  // answers OK to "{}" and non-JSON settings
  r = run(h);
  EXPECT_TRUE(has_line(r, "FAIL C4   validate(\"{}\") => an error, never OK")) << r;
  EXPECT_TRUE(has_line(r, "FAIL C4   validate(non-JSON) => an error, never OK")) << r;
  EXPECT_TRUE(has_line(r, "FAIL: 2 failures")) << r;
  EXPECT_STREQ(tprch_last_error(), "conformance: 2 failures");
}

TEST_F(TprchConformance, ListChecks) {
  g = Script();
  tprch_handler h = {"SMB2", 0x01, nullptr, s_list, nullptr, nullptr};
  // -1 is the lowest size allowed, so -2 is the nearest bad value.
  g.list_out = "[{\"name\":\"a\",\"path\":\"/a\",\"size\":-2}]";
  std::string r = run(h);
  EXPECT_TRUE(has_line(r, "FAIL C5   list(\"\") returns a valid #26 items array: item 0: size is not an integer >= -1")) << r;
  // No transport call: one SKIP line for the failure modes.
  EXPECT_TRUE(has_line(r, "SKIP C7   network failure checks (list made no transport call)")) << r;
  EXPECT_EQ(count_prefix(r, "PASS C8"), 0);
  EXPECT_EQ(count_prefix(r, "PASS C12"), 0);

  g.list_out = "{\"items\":[]}";
  EXPECT_TRUE(has_line(run(h), "PASS C5   list(\"\") returns a valid #26 items array"));
  g.list_out = "{\"items\":{}}";
  EXPECT_TRUE(has_line(run(h), "FAIL C5   list(\"\") returns a valid #26 items array: not an items array"));
  g.list_out = "nope";
  EXPECT_TRUE(has_line(run(h), "FAIL C5   list(\"\") returns a valid #26 items array: not JSON"));

  g.list_out = "[]";
  g.list_fetches = true;
  r = run(h);
  EXPECT_TRUE(has_line(r, "FAIL C7   list under HTTP 503 => E_NETWORK: returned OK (an empty list is a lie)")) << r;
  EXPECT_TRUE(has_line(r, "FAIL C8   list under HTTP 401 => E_AUTH: returned OK")) << r;
  // One line for each failure run: refused, 503, 401 and the garbage body. The returned 0 is a
  // defined code, so C12 passes while C7 and C8 fail.
  EXPECT_EQ(count_prefix(r, "PASS C12  return code is defined"), 4) << r;

  g.list_fetches = false;
  // Nine characters and the NUL make 10 bytes, so with cap 8 the record writes two bytes too many
  // and then returns 0, failing both C9 checks.
  g.list_out = "123456789";
  g.list_ignores_cap = true;
  r = run(h);
  EXPECT_TRUE(has_line(r, "FAIL C9   list with cap=8 does not write past cap")) << r;
  EXPECT_TRUE(has_line(r, "FAIL C9   list with cap=8 => E_BUFFER")) << r;
}

// A handler that reaches HTTP only through the request table of its io.
struct TableAnswer {
  std::string body;
  int64_t status = 0;
};
int table_list(const quorvane_io* io, const char*, const char* path, char* out, int cap) {
  const quorvane_http* h = quorvane_http_of(io);
  if (!h) return -6;
  if (path && strcmp(path, "tprch-conformance-missing-folder") == 0) return -2;
  TableAnswer a;
  quorvane_http_request req{};
  req.struct_size = QUORVANE_HTTP_REQUEST_SIZE;
  req.method = "GET";
  req.url = "http://table.test/list";
  // A lambda without captures converts to a plain callback pointer, so the answer object has to
  // travel through ctx.
  req.on_header = [](void* c, const char* n, const char* v) {
    if (strcmp(n, ":status") == 0) static_cast<TableAnswer*>(c)->status = strtoll(v, nullptr, 10);
    return 0;
  };
  req.on_body = [](void* c, const void* d, uint64_t n) {
    static_cast<TableAnswer*>(c)->body.append(static_cast<const char*>(d), size_t(n));
    return 0;
  };
  req.ctx = &a;
  int64_t st = 0;
  char* err = nullptr;
  int rc = h->request(h->ctx, &req, &st, &err);
  if (err && h->free_buf) h->free_buf(h->ctx, err);
  // The order of these tests decides the code: a failed request or 503 is network, -4; 401 is
  // auth, -1; any other status but 200, or a body that does not start with the items object, is
  // protocol, -5. If the 401 test came after the one for 200, C8 would see -5 instead of -1.
  if (rc != 0 || a.status == 503) return -4;
  if (a.status == 401) return -1;
  if (a.status != 200 || a.body.rfind("{\"items\":", 0) != 0) return -5;
  if (a.body.size() >= size_t(cap)) return -9;
  memcpy(out, a.body.c_str(), a.body.size() + 1);
  return 0;
}
// Gives only healthy answers, so the refused, 503, 401 and garbage cases the handler meets must
// come from the wrapper that tprch_conformance puts around the io.
int table_request(void*, const quorvane_http_request* req, int64_t* status, char** err) {
  static const char k[] = "{\"items\":[{\"name\":\"a\",\"path\":\"/a\",\"folder\":false,\"size\":1,\"mtime_ms\":-1}]}";
  quorvane_on_header_fn oh;
  quorvane_on_body_fn ob;
  void* ctx;
  quorvane_http_request_callbacks(req, &oh, &ob, &ctx);
  *err = nullptr;
  *status = 200;
  oh(ctx, ":status", "200");
  // sizeof counts the closing NUL, which is not part of the body.
  ob(ctx, k, sizeof k - 1);
  return 0;
}
void table_free(void*, void* p) { free(p); }

TEST_F(TprchConformance, WrapperCarriesTheRequestTableOfTheWrappedIo) {
  static const quorvane_http http = {QUORVANE_HTTP_SIZE, QUORVANE_HTTP_ABI, nullptr, table_request, table_free};
  static QuorvaneIoHttpCtx ctx = {QUORVANE_IO_HTTP_CTX_MAGIC, QUORVANE_IO_HTTP_CTX_SIZE, &http, nullptr};
  // The other three members are null, so the handler can reach HTTP only through the table behind
  // ctx.
  const quorvane_io io = {&ctx, nullptr, nullptr, nullptr};
  tprch_handler h = {"WebDAV", TPRCH_CAP_LIST, nullptr, table_list, nullptr, nullptr};
  int f = tprch_conformance(&h, &io, "{}", nullptr, nullptr);
  std::string r = tprch_result();
  EXPECT_EQ(f, 0) << r;
  EXPECT_TRUE(has_line(r, "PASS C5   list(\"\") OK with the fixture transport")) << r;
  // The failure modes reach the handler through the table too.
  EXPECT_TRUE(has_line(r, "PASS C7   list under connection refused => E_NETWORK")) << r;
  EXPECT_TRUE(has_line(r, "PASS C7   list under HTTP 503 => E_NETWORK")) << r;
  EXPECT_TRUE(has_line(r, "PASS C8   list under HTTP 401 => E_AUTH")) << r;
  EXPECT_TRUE(has_line(r, "PASS C8   list under garbage 200 body => an error (E_PROTOCOL)")) << r;
  // An io without a table gets a wrapper without one.
  const quorvane_io plain = {nullptr, nullptr, nullptr, nullptr};
  // With no table to find, table_list returns -6 and the run has failures; a wrapper that made up
  // a table would hide this.
  EXPECT_GT(tprch_conformance(&h, &plain, "{}", nullptr, nullptr), 0);
}

}  // namespace
