// The exported process-wide client over the fake server: the binding
// sequence, the setters, the accessors, the result JSON and the handler
// records. The tests share one process-wide client, so each sets what it needs.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "quorvane_http_helpers.h"
#include "tp_testsupport.h"
#include "tpjson.h"
#include "tpwd.h"
#include "tpwd_internal.h"

namespace fs = std::filesystem;
using std::string;

namespace {

// Wraps one href in a response whose single propstat has status 200. The strings go in as raw
// markup, so a caller can pass nested elements but has to escape literal text itself.
string resp(const string& href, const string& props) {
  return "<D:response><D:href>" + href + "</D:href><D:propstat><D:prop>" + props +
         "</D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response>";
}
// Binds the D prefix that resp() uses without declaring it; a response not wrapped by this would
// carry an undeclared prefix.
string ms(const string& body) { return "<D:multistatus xmlns:D=\"DAV:\">" + body + "</D:multistatus>"; }

// Four responses that list as three items, because /dav/ is the listed folder itself. Each
// remaining entry gives its folder state in a different way: a.mkv by an empty resourcetype, sub
// by the trailing slash of its href, .h by iscollection.
const string kListing = ms(resp("/dav/", "<D:resourcetype><D:collection/></D:resourcetype>") +
                           resp("/dav/a.mkv",
                                "<D:resourcetype/><D:getcontentlength>12</D:getcontentlength>"
                                "<D:getcontenttype>video/x-matroska</D:getcontenttype><D:getetag>\"e\"</D:getetag>"
                                "<D:getlastmodified>Mon, 12 Jan 1998 09:25:56 GMT</D:getlastmodified>") +
                           resp("/dav/sub/", "") + resp("/dav/.h", "<D:iscollection>1</D:iscollection><D:ishidden>1</D:ishidden>"));

// Puts the shared client back on a known answer and disarms writes. The ASSERT macros in here
// return from this helper but not from the test that called it, so a failed setup shows up as
// further failures in the test body.
void serve_listing() {
  tpwd_fake_reset();
  // The answer is registered under the URL with the trailing slash although the server is set
  // without one: the client asks for a folder in its slash form.
  tpwd_fake_set("PROPFIND", "http://host/dav/", 207, "", kListing.c_str());
  ASSERT_EQ(tpwd_use_fake(), 0);
  ASSERT_EQ(tpwd_set_server("http://host/dav"), 0);
  tpwd_arm_writes(0);
}

string last_request() { return tpwd_fake_last_request(); }

// Runs first: nothing has been installed yet.
TEST(WebdavApi, BindingSequence) {
  char out[4096] = "x";
  // With no binding the handler call answers -6, while the plain client call below answers -9 for
  // the same state. The two families of calls do not share one code for a missing transport.
  EXPECT_EQ(tpwd_tprch_validate(R"({"FullUrl":"http://host/dav"})", out, sizeof out), -6);
  EXPECT_STREQ(tpwd_last_error(), "the quorvane_io has no quorvane_http extension bound (SPEC D1)");
  tpjson::Document d;
  // A call refused before it reaches a transport still leaves a parseable result record that names
  // its operation.
  ASSERT_TRUE(d.parse(tpwd_result_json()));
  EXPECT_EQ(d.root().get("op").get_str(), "tprch.validate");
  EXPECT_EQ(tpwd_list("/", 1), -9);
  EXPECT_STREQ(tpwd_last_error(), "no transport: the quorvane_io has no quorvane_http extension (SPEC D1)");

  serve_listing();
  // An io carrying nothing and bound to nothing is refused; the fake stays.
  static const quorvane_io bare = {nullptr, nullptr, nullptr, nullptr};
  EXPECT_EQ(tpwd_set_io(&bare), -9);
  EXPECT_STREQ(tpwd_last_error(),
               "this quorvane_io is not bound to a quorvane_http extension (tpwd_bind_http, SPEC D1)");
  EXPECT_EQ(tpwd_set_io(nullptr), -9);
  // Listing again after both refusals shows that a failed tpwd_set_io leaves the earlier transport
  // in use.
  EXPECT_EQ(tpwd_list("/", 1), 0) << tpwd_last_error();

  // Refused tables change nothing.
  quorvane_http small = *quorvane_http_fake(), abi = small, noreq = small;
  // All three copies were taken from the working table before this line, so abi and noreq keep a
  // valid struct_size and each table breaks exactly one rule. The error text is the same for all
  // of them.
  small.struct_size = 16;
  abi.abi = 2;
  noreq.request = nullptr;
  const quorvane_http* bad[] = {nullptr, &small, &abi, &noreq};
  for (const quorvane_http* h : bad) {
    EXPECT_EQ(tpwd_set_http(h), -10);
    EXPECT_STREQ(tpwd_last_error(), "quorvane_http rejected: NULL, struct_size too small, abi != 1 or no request()");
  }
  EXPECT_EQ(tpwd_list("/", 1), 0);

  // The application's order: an io whose context carries the table, then
  // bind_http, then set_http.
  const quorvane_io* io = quorvane_io_over_http(quorvane_http_fake(), nullptr);
  // This io is accepted where the bare one was not, since its context already carries the HTTP
  // table; the explicit bind on the next line is accepted on top of that.
  EXPECT_EQ(tpwd_set_io(io), 0);
  EXPECT_EQ(tpwd_bind_http(io, quorvane_http_fake()), 0);
  // Installing a bare table last keeps the client's own calls working but leaves it without an io.
  // That is why tpwd_tprch_list below answers -6, although the same handler succeeds when it is
  // given io directly.
  EXPECT_EQ(tpwd_set_http(quorvane_http_fake()), 0);
  EXPECT_EQ(tpwd_list("/", 1), 0) << tpwd_last_error();
  EXPECT_EQ(tpwd_item_count(), 3);
  char buf[65536];
  EXPECT_EQ(tprch_get()->list(io, R"({"FullUrl":"http://host/dav"})", "", buf, sizeof buf), 0) << buf;
  EXPECT_NE(string(buf).find("a.mkv"), string::npos);
  // With no io installed the handler calls of the client have no transport.
  EXPECT_EQ(tpwd_tprch_list(R"({"FullUrl":"http://host/dav"})", "", buf, sizeof buf), -6);
  // Binding a null table is accepted and ends the test without an explicit binding on this io.
  EXPECT_EQ(tpwd_bind_http(io, nullptr), 0);
}

TEST(WebdavApi, Setters) {
  serve_listing();
  // Sends a listing and cuts the agent out of the recorded request, where each header is a quoted
  // string. The 12 is the length of "User-Agent: ": with the name at 20 and the closing quote at
  // 38, the value starts at 32 and has 38 - 20 - 12 = 6 characters, as in Tool/2.
  auto agent = [] {
    tpwd_list("/", 1);
    string r = last_request();
    size_t a = r.find("User-Agent: ");
    return a == string::npos ? string() : r.substr(a + 12, r.find('"', a) - a - 12);
  };
  EXPECT_EQ(agent(), "WebDAVClient/1.0.0.0");
  EXPECT_EQ(tpwd_set_user_agent("Tool/2"), 0);
  // A refused value must leave the previous agent in place, which the next agent() call checks;
  // null then brings back the default.
  EXPECT_EQ(tpwd_set_user_agent("Evil\r\nX-Injected: 1"), -8);
  EXPECT_STREQ(tpwd_last_error(), "User-Agent contains a control byte (CR/LF injection guard)");
  EXPECT_EQ(agent(), "Tool/2");
  EXPECT_EQ(tpwd_set_user_agent(nullptr), 0);
  EXPECT_EQ(agent(), "WebDAVClient/1.0.0.0");

  // Null arguments give -10 and malformed text gives -8. The last row is accepted, so a tab is
  // allowed inside a value, and it also leaves one header stored, which the limit check below
  // counts on.
  struct Row {
    const char* name;
    const char* value;
    int code;
    const char* error;
  } rows[] = {
      {nullptr, "v", -10, "ERR_INVALID_ARG"},
      {"X-A", nullptr, -10, "ERR_INVALID_ARG"},
      {"X A", "v", -8, "header rejected: name must be a token, value must not contain CR, LF or NUL"},
      {"X-A", "v\r\nInjected: 1", -8, "header rejected: name must be a token, value must not contain CR, LF or NUL"},
      {"X-A", "tab\tis fine", 0, ""},
  };
  for (const Row& w : rows) {
    EXPECT_EQ(tpwd_add_header(w.name, w.value), w.code) << w.error;
    // The accepted row expects an empty text, so a successful call clears the error left by the
    // row before it.
    EXPECT_STREQ(tpwd_last_error(), w.error);
  }
  // Adds 31 headers to the X-A already stored, which makes exactly 32; the next one is refused.
  // Repeating the name X-N adds an entry each time instead of replacing the earlier one, otherwise
  // the limit would not be reached.
  for (int i = 1; i < 32; i++) ASSERT_EQ(tpwd_add_header("X-N", std::to_string(i).c_str()), 0) << i;
  EXPECT_EQ(tpwd_add_header("X-N", "33"), -10);
  EXPECT_STREQ(tpwd_last_error(), "at most 32 custom headers");
  tpwd_list("/", 1);
  EXPECT_NE(last_request().find("\"X-N: 31\""), string::npos);
  // Also needed for the tests that follow, as the header list belongs to the shared client.
  EXPECT_EQ(tpwd_clear_headers(), 0);
  tpwd_list("/", 1);
  EXPECT_EQ(last_request().find("X-N"), string::npos);

  EXPECT_EQ(tpwd_set_propfind_mode(2), -10);
  EXPECT_STREQ(tpwd_last_error(), "ERR_INVALID_ARG");
  EXPECT_EQ(tpwd_set_propfind_mode(1), 0);
  tpwd_list("/", 1);
  // The mode shows in the size of the request body: 220 bytes in mode 1 and 83 in mode 0. Changing
  // the wording of either PROPFIND body changes these numbers.
  EXPECT_NE(last_request().find("\"body_len\":220"), string::npos);
  EXPECT_EQ(tpwd_set_propfind_mode(0), 0);
  tpwd_list("/", 1);
  EXPECT_NE(last_request().find("\"body_len\":83"), string::npos);

  // A null password is accepted with a user name. An empty user name turns credentials off even
  // when a password comes with it.
  EXPECT_EQ(tpwd_set_credentials("u", nullptr), 0);
  tpwd_list("/", 1);
  EXPECT_NE(last_request().find("\"credentials\":true"), string::npos);
  EXPECT_EQ(tpwd_set_credentials("", "pw"), 0);
  tpwd_list("/", 1);
  EXPECT_NE(last_request().find("\"credentials\":false"), string::npos);
  EXPECT_EQ(tpwd_set_base_path("/../x"), -8);
  EXPECT_EQ(tpwd_set_server("ftp://host"), -10);
}

TEST(WebdavApi, AccessorsAndResultJson) {
  serve_listing();
  ASSERT_EQ(tpwd_list("/", 1), 0);
  // Compares the whole record, so field order and escaping are fixed too. The path is the href
  // without the /dav base and without a trailing slash: /dav/sub/ becomes /sub. Sizes and times
  // the server did not send are -1, and missing texts are empty.
  EXPECT_EQ(tpwd_result_json(),
            string("{\"op\":\"list\",\"code\":0,\"http\":207,\"count\":3,\"items\":["
                   "{\"href\":\"/dav/a.mkv\",\"path\":\"/a.mkv\",\"name\":\"a.mkv\",\"folder\":false,\"size\":12,"
                   "\"mtime_ms\":884597156000,\"ctime_ms\":-1,\"content_type\":\"video/x-matroska\","
                   "\"etag\":\"\\\"e\\\"\",\"hidden\":false,\"folder_signal\":\"resourcetype\","
                   "\"has_getcontentlength\":true},"
                   "{\"href\":\"/dav/sub/\",\"path\":\"/sub\",\"name\":\"sub\",\"folder\":true,\"size\":-1,"
                   "\"mtime_ms\":-1,\"ctime_ms\":-1,\"content_type\":\"\",\"etag\":\"\",\"hidden\":false,"
                   "\"folder_signal\":\"href-slash\",\"has_getcontentlength\":false},"
                   "{\"href\":\"/dav/.h\",\"path\":\"/.h\",\"name\":\".h\",\"folder\":true,\"size\":-1,"
                   "\"mtime_ms\":-1,\"ctime_ms\":-1,\"content_type\":\"\",\"etag\":\"\",\"hidden\":true,"
                   "\"folder_signal\":\"iscollection\",\"has_getcontentlength\":false}"
                   "],\"warnings\":[],\"warning_count\":0}"));
  EXPECT_EQ(tpwd_item_count(), 3);
  EXPECT_STREQ(tpwd_item_href(0), "/dav/a.mkv");
  EXPECT_STREQ(tpwd_item_path(1), "/sub");
  EXPECT_STREQ(tpwd_item_display_name(2), ".h");
  EXPECT_STREQ(tpwd_item_content_type(0), "video/x-matroska");
  EXPECT_STREQ(tpwd_item_etag(0), "\"e\"");
  EXPECT_STREQ(tpwd_item_etag(1), "");
  EXPECT_EQ(tpwd_item_is_collection(1), 1);
  EXPECT_EQ(tpwd_item_is_hidden(2), 1);
  EXPECT_EQ(tpwd_item_content_length(0), 12);
  EXPECT_EQ(tpwd_item_content_length(1), -1);
  EXPECT_EQ(tpwd_item_last_modified(0), 884597156000);
  EXPECT_EQ(tpwd_item_creation_date(0), -1);
  // Covers one below the range, the first index past the three items and a very large one. For the
  // flags -1 differs from a real 0, but for the length it is also what an existing item without a
  // length returns, as item 1 shows.
  for (int i : {-1, 3, 1 << 30}) {
    EXPECT_STREQ(tpwd_item_href(i), "");
    EXPECT_EQ(tpwd_item_is_collection(i), -1);
    EXPECT_EQ(tpwd_item_is_hidden(i), -1);
    EXPECT_EQ(tpwd_item_content_length(i), -1);
  }

  // A range read after the listing: the items stay, the outcome is the read's.
  tpwd_fake_file("http://host/dav/a.mkv", "0123456789AB", 12, 2);
  // The end is inclusive and lies past the 12-byte file. The server refuses 8-20, the client asks
  // again for 8-11 and gets four bytes, and the adjustment is reported as a warning instead of an
  // error.
  ASSERT_EQ(tpwd_download_range("/a.mkv", 8, 20), 0);
  EXPECT_EQ(tpwd_item_count(), 3);
  EXPECT_STREQ(tpwd_item_href(0), "/dav/a.mkv");
  EXPECT_STREQ(tpwd_last_error(), "");
  // Starts at -1 so that the comparison below depends on tpwd_data having written the length.
  int64_t n = -1;
  const void* d = tpwd_data(&n);
  EXPECT_EQ(string(static_cast<const char*>(d), size_t(n)), "89AB");
  EXPECT_EQ(tpwd_range_total(), 12);
  EXPECT_EQ(tpwd_warning_count(), 1);
  EXPECT_EQ(tpwd_result_json(), string("{\"op\":\"range\",\"code\":0,\"http\":206,\"bytes\":4,\"total\":12,"
                                       "\"warnings\":[\"server answered 416 for a range crossing EOF; retried with "
                                       "end 11\"],\"warning_count\":1}"));
  // Here the start itself is past the end, so there is nothing to shorten and the call fails. The
  // file size stays available through tpwd_range_total, the data becomes an empty string of length
  // 0, and the JSON drops bytes and total in favour of error.
  ASSERT_EQ(tpwd_download_range("/a.mkv", 20, 30), -2);
  EXPECT_STREQ(tpwd_last_error(), "GET /a.mkv: HTTP 416 range not satisfiable (file size 12)");
  EXPECT_EQ(tpwd_last_http_code(), 416);
  EXPECT_STREQ(static_cast<const char*>(tpwd_data(&n)), "");
  EXPECT_EQ(n, 0);
  EXPECT_EQ(tpwd_range_total(), 12);
  EXPECT_EQ(tpwd_result_json(),
            string("{\"op\":\"range\",\"code\":-2,\"http\":416,\"error\":\"GET /a.mkv: HTTP 416 range not "
                   "satisfiable (file size 12)\",\"warnings\":[],\"warning_count\":0}"));
  // Even a setter starts a new outcome: the total of 12 from the failed range is gone after it.
  tpwd_arm_writes(0);
  EXPECT_EQ(tpwd_range_total(), -1);

  // A download reports its bytes.
  tp_test::TempDir dir{"tpwd-api"};
  string local = dir / "a.mkv";
  ASSERT_EQ(tpwd_download_to_file("/a.mkv", local.c_str()), 0) << tpwd_last_error();
  EXPECT_EQ(tpwd_result_json(),
            string("{\"op\":\"download\",\"code\":0,\"http\":200,\"bytes\":12,\"warnings\":[],\"warning_count\":0}"));
  EXPECT_EQ(tp_test::read_file(local), "0123456789AB");
}

TEST(WebdavApi, WarningsKeepSixtyFourOfAHundred) {
  serve_listing();
  string body = resp("/dav/", "<D:resourcetype><D:collection/></D:resourcetype>");
  // None of these hrefs lies under /dav, so each is dropped with one warning and the item count
  // stays 0.
  for (int i = 0; i < 100; i++) body += resp("/elsewhere/" + std::to_string(i), "");
  tpwd_fake_set("PROPFIND", "http://host/dav/", 207, "", ms(body).c_str());
  ASSERT_EQ(tpwd_list("/", 1), 0);
  EXPECT_EQ(tpwd_item_count(), 0);
  EXPECT_EQ(tpwd_warning_count(), 100);
  // The first 64 messages are kept, indexes 0 to 63, and later ones are just counted. Index 64
  // therefore reads as empty although 100 warnings were raised, and the JSON shows the same split
  // between its array and warning_count.
  EXPECT_STREQ(tpwd_warning(0), "href /elsewhere/0 dropped: outside the base path");
  EXPECT_STREQ(tpwd_warning(63), "href /elsewhere/63 dropped: outside the base path");
  EXPECT_STREQ(tpwd_warning(64), "");
  EXPECT_STREQ(tpwd_warning(-1), "");
  tpjson::Document d;
  ASSERT_TRUE(d.parse(tpwd_result_json()));
  EXPECT_EQ(d.root().get("warnings").size(), 64u);
  int64_t total = 0;
  EXPECT_TRUE(d.root().get("warning_count").get_int64(&total));
  EXPECT_EQ(total, 100);
}

TEST(WebdavApi, WritesOnlyWhenArmed) {
  serve_listing();
  EXPECT_EQ(tpwd_writes_armed(), 0);
  // The counter is compared with this starting value, so the test does not depend on writes sent
  // earlier in the process.
  int64_t sent = tpwd_fake_writes_sent();
  // Both answers are registered before the refused calls, so those calls cannot be failing for
  // want of a server answer. MKCOL is registered with a trailing slash that the caller leaves out.
  tpwd_fake_set("MKCOL", "http://host/dav/new/", 201, "", "");
  tpwd_fake_set("DELETE", "http://host/dav/new/", 204, "", "");
  EXPECT_EQ(tpwd_mkcol("/new"), -7);
  EXPECT_STREQ(tpwd_last_error(), "MKCOL refused: writes are not armed (tpwd_arm_writes)");
  EXPECT_EQ(tpwd_upload("/f", "x", 1), -7);
  EXPECT_EQ(tpwd_upload_range("/f", "x", 1, 0, 0), -7);
  EXPECT_EQ(tpwd_delete("/new/"), -7);
  EXPECT_EQ(tpwd_move("/a", "/b"), -7);
  EXPECT_EQ(tpwd_copy("/a", "/b"), -7);
  EXPECT_EQ(tpwd_fake_writes_sent(), sent);
  // Another non-zero value than 1 is accepted and reads back as plain 1.
  EXPECT_EQ(tpwd_arm_writes(5), 0);
  EXPECT_EQ(tpwd_writes_armed(), 1);
  EXPECT_EQ(tpwd_mkcol("/new"), 0) << tpwd_last_error();
  EXPECT_EQ(tpwd_delete("/new/"), 0) << tpwd_last_error();
  EXPECT_EQ(tpwd_upload("/f", "x", -1), -10);
  // The two writes are the MKCOL and the DELETE. The upload with a negative size is refused while
  // armed and adds nothing.
  EXPECT_EQ(tpwd_fake_writes_sent(), sent + 2);
  tpwd_arm_writes(0);
  EXPECT_EQ(tpwd_writes_armed(), 0);
}

TEST(WebdavApi, HandlerRecordsAndNames) {
  serve_listing();
  char out[65536];
  const char* settings = R"({"FullUrl":"http://host/dav","Password":"pw","UserName":"u"})";
  EXPECT_EQ(tpwd_tprch_list(settings, "", out, sizeof out), 0) << out;
  EXPECT_NE(string(out).find("\"a.mkv\""), string::npos);
  // A handler listing returns its entries in the caller's buffer; the client's record keeps just
  // the outcome, without count or items.
  EXPECT_EQ(tpwd_result_json(), string("{\"op\":\"tprch.list\",\"code\":0,\"http\":207,\"warnings\":[],"
                                       "\"warning_count\":0}"));
  EXPECT_EQ(tpwd_tprch_list(settings, "/missing", out, sizeof out), -2);
  EXPECT_STREQ(tpwd_last_error(), "PROPFIND /dav/missing: HTTP 404");  // the folder as the server names it
  EXPECT_EQ(tpwd_last_http_code(), 404);
  EXPECT_EQ(tpwd_tprch_stream_url(settings, R"({"path":"/a.mkv","size":1})", out, sizeof out), 0);
  EXPECT_NE(string(out).find("http://host/dav/a.mkv"), string::npos);
  EXPECT_EQ(tpwd_tprch_validate(settings, out, sizeof out), 0);
  EXPECT_NE(string(tpwd_result_json()).find("\"op\":\"tprch.validate\""), string::npos);
  // The empty record names no file to download. Just the sign of the code is checked, together
  // with the operation name being recorded for a failed call.
  int dl = tpwd_tprch_download(settings, "{}", out, sizeof out);
  EXPECT_LT(dl, 0);
  EXPECT_NE(string(tpwd_result_json()).find("\"op\":\"tprch.download\""), string::npos);
  // The password from the settings must not end up in the result record. The search includes the
  // closing quote, so it matches a JSON string ending in that password.
  EXPECT_EQ(string(tpwd_result_json()).find("pw\""), string::npos);

  const char* names[] = {"OK",        "ERR_TRANSPORT",   "ERR_HTTP",         "ERR_XML",
                         "ERR_AUTH",  "ERR_NOT_FOUND",   "ERR_CONFLICT",     "ERR_NOT_ARMED",
                         "ERR_UNSAFE_PATH", "ERR_NO_IO", "ERR_INVALID_ARG", "ERR_OOM"};
  // The position in names is the negated code, for example names[7] for -7, so the order of the
  // array matters. The first code past the table and a positive one both give the unknown name.
  for (int i = 0; i < 12; i++) EXPECT_STREQ(tpwd_strerror(-i), names[i]);
  EXPECT_STREQ(tpwd_strerror(-12), "ERR_UNKNOWN");
  EXPECT_STREQ(tpwd_strerror(1), "ERR_UNKNOWN");
  EXPECT_STREQ(tpwd_version(), "1.1.0");
}

}  // namespace
