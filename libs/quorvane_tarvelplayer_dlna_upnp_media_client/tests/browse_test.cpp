/*
 * Tests listing, playback lookup and casting against scripted replies instead of a network. The
 * fixture adds one media server to the library's device table and answers Browse requests from a
 * folder of made-up items; tests swap the reply functions for odd answers and then inspect the
 * recorded posts. Handler tests go through the table from tprch_get, two of them over a fake HTTP
 * request table that shows real header lines. The library keeps devices, items, cache and settings
 * between calls, so it is reset around each test.
 */
#include <string>

#include "dlna_fixture.h"
#include "quorvane_http_helpers.h"
#include "tprch.h"

using namespace dlnatest;
using namespace tpdmc;

namespace {

const char* kLoc = "http://10.0.0.5:8200/rootDesc.xml";
// The control URL the library should form from kLoc and the description's relative path
// "/ctl/ContentDir".
const char* kCtl = "http://10.0.0.5:8200/ctl/ContentDir";
const char* kUdn = "uuid:S1";

// Reads the number after the first <name> tag, or -1 if the tag is absent. The 2 skips the angle
// brackets, and atoi stops at the next '<'.
int arg_int(const std::string& body, const std::string& name) {
  size_t p = body.find("<" + name + ">");
  return p == std::string::npos ? -1 : atoi(body.c_str() + p + name.size() + 2);
}

// Builds items with ids from 64$from to 64$(from + count - 1). A count of 0 gives a valid document
// without items, as a server sends past the end of a folder.
std::string didl(int from, int count, const std::string& extra = "") {
  std::string d = "<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\" "
                  "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" xmlns:upnp=\"urn:schemas-upnp-org:metadata-1-0/upnp/\">";
  for (int i = from; i < from + count; ++i)
    d += "<item id=\"64$" + std::to_string(i) + "\" parentID=\"64\"><dc:title>clip " + std::to_string(i) +
         "</dc:title><upnp:class>object.item.videoItem</upnp:class><res protocolInfo=\"http-get:*:video/mp4:*\" "
         "size=\"1000\">http://10.0.0.5:8200/MediaItems/" + std::to_string(i) + ".mp4</res></item>";
  return d + extra + "</DIDL-Lite>";
}

// The DIDL document is escaped because Result carries it as text. returned and total are set apart
// from the real item count, so a test can make the server misreport them.
std::string browse_answer(const std::string& result, int returned, int total, int update = 7) {
  return soap_ok("Browse", "<Result>" + esc(result) + "</Result><NumberReturned>" + std::to_string(returned) +
                               "</NumberReturned><TotalMatches>" + std::to_string(total) +
                               "</TotalMatches><UpdateID>" + std::to_string(update) + "</UpdateID>");
}

// One known media server whose folder holds folder_size items. The default post handler reads
// folder_size on each request, so a test can set it after SetUp has run.
class DlnaBrowse : public ::testing::Test {
 protected:
  Scripted s;
  int folder_size = 0;
  void SetUp() override {
    reset_library();
    s.get = [](const std::string&) {
      return Reply{0, 200, description(kUdn, "urn:schemas-upnp-org:device:MediaServer:1", "/ctl/ContentDir")};
    };
    s.post = [this](const Posted& p) {
      int start = arg_int(p.body, "StartingIndex"), count = arg_int(p.body, "RequestedCount");
      // Clamps the page to what is left: in a folder of 300, asking for 256 from index 256 gives
      // 44. A start past the end gives 0 rather than a negative count.
      int n = std::max(0, std::min(count, folder_size - start));
      return Reply{0, 200, browse_answer(didl(start, n), n, folder_size)};
    };
    // Must come before the device is added: the description that supplies the control URL is
    // fetched through s.get.
    tpdmc_set_io(&s.io);
    ssdp_packet pk;
    std::string a = alive("uuid:S1::upnp:rootdevice", kLoc);
    ssdp_parse_packet(a.data(), a.size(), &pk);
    char err[256];
    ASSERT_EQ(devices_add_from_reply(&pk, nullptr, err, sizeof err), 0) << err;
  }
  void TearDown() override { reset_library(); }
};

// A folder of 300 takes two requests, 256 items and then 44, and the second must start where the
// first ended.
TEST_F(DlnaBrowse, PagesSendBrowseOncePerPage) {
  folder_size = 300;
  EXPECT_EQ(tpdmc_browse(kUdn, "64", 0, 0, 0), 300);
  ASSERT_EQ(s.posts.size(), 2u);
  EXPECT_EQ(arg_int(s.posts[0].body, "StartingIndex"), 0);
  EXPECT_EQ(arg_int(s.posts[1].body, "StartingIndex"), 256);
  EXPECT_EQ(s.posts[0].url, kCtl);
  // The SOAPACTION header travels behind a line break inside the content type.
  // LocationAndHeaderLines checks that it comes out as a header line of its own.
  EXPECT_EQ(s.posts[0].content_type,
            "text/xml; charset=\"utf-8\"\r\nSOAPACTION: \"urn:schemas-upnp-org:service:ContentDirectory:1#Browse\"");
  EXPECT_EQ(tpdmc_total_matches(), 300);
  // The 7 is browse_answer's default UpdateID.
  EXPECT_EQ(tpdmc_update_id(), 7u);
  // Two pages: not cached.
  tpdmc_browse(kUdn, "64", 0, 0, 0);
  // Two more posts on top of the first two prove that the second browse went back to the server.
  EXPECT_EQ(s.posts.size(), 4u);
}

// Follows the cache through the number of posts: still 1 after a repeat, 2 after the cache is
// cleared, and 4 after two browses from index 1.
TEST_F(DlnaBrowse, CacheServesSmallListings) {
  folder_size = 3;
  EXPECT_EQ(tpdmc_browse(kUdn, "a&b", 0, 0, 0), 3);
  // The object id must be escaped exactly once in the request.
  EXPECT_NE(s.posts[0].body.find("<ObjectID>a&amp;b</ObjectID>"), std::string::npos);
  EXPECT_EQ(tpdmc_browse(kUdn, "a&b", 0, 0, 0), 3);
  EXPECT_EQ(s.posts.size(), 1u);
  // Index 2 is the third item; a listing served from the cache must fill the item table as a
  // fetched one does.
  EXPECT_STREQ(tpdmc_best_res_url(2), "http://10.0.0.5:8200/MediaItems/2.mp4");
  EXPECT_NE(std::string(tpdmc_item_json(0)).find("\"res\":{\"url\""), std::string::npos);
  tpdmc_cache_clear();
  tpdmc_browse(kUdn, "a&b", 0, 0, 0);
  EXPECT_EQ(s.posts.size(), 2u);
  // From another index the cache is neither used nor filled.
  EXPECT_EQ(tpdmc_browse(kUdn, "a&b", 1, 0, 0), 2);
  EXPECT_EQ(tpdmc_browse(kUdn, "a&b", 1, 0, 0), 2);
  EXPECT_EQ(s.posts.size(), 4u);
}

// The first page arrives and the second fails. The whole listing has to fail, since 256 of 600
// entries would pass for a complete folder, and nothing may stay in the cache.
TEST_F(DlnaBrowse, DeviceVanishingMidListing) {
  folder_size = 600;
  s.post = [this](const Posted& p) {
    int start = arg_int(p.body, "StartingIndex");
    // A nonzero first field stands for a transport failure, and the text then serves as its error
    // message.
    if (start > 0) return Reply{1, 0, "Couldn't connect to server"};
    return Reply{0, 200, browse_answer(didl(0, 256), 256, folder_size)};
  };
  std::string listing;
  char out[4096];
  EXPECT_EQ(tprch_get()->list(nullptr, "{\"UDN\":\"uuid:S1\"}", "64", out, sizeof out), TPRCH_E_NETWORK);
  EXPECT_STREQ(tpdmc_last_error(), "transport: Couldn't connect to server");
  EXPECT_EQ(browse_cache_count(), 0);
}

// The next page is asked for before the page in hand is read, so the server works on it
// meanwhile: a first page that turns out malformed has the second already asked for.
// A page that may fill the table is read first.
TEST_F(DlnaBrowse, NextPageIsAskedBeforeThisOneIsRead) {
  folder_size = 600;
  s.post = [this](const Posted& p) {
    int start = arg_int(p.body, "StartingIndex");
    if (start == 0)
      return Reply{0, 200, browse_answer("<DIDL-Lite><item id=\"1\">&foo;</item></DIDL-Lite>", 256, folder_size)};
    return Reply{0, 200, browse_answer(didl(start, 256), 256, folder_size)};
  };
  // The return value only says that the browse failed; tpdmc_last_code holds the parse error, -9.
  EXPECT_EQ(tpdmc_browse(kUdn, "64", 0, 0, 0), -6);
  EXPECT_EQ(tpdmc_last_code(), -9);
  ASSERT_EQ(s.posts.size(), 2u);
  EXPECT_EQ(arg_int(s.posts[1].body, "StartingIndex"), 256);

  // A page that says fewer entries than it holds and overfills a table of 300: the
  // listing is cut there, with no further page asked for.
  s.posts.clear();
  tpdmc_config("browse_max_items", "300");
  s.post = [this](const Posted& p) {
    int start = arg_int(p.body, "StartingIndex");
    // Claims 100 entries but carries 301, one more than the table of 300 can take.
    return Reply{0, 200, browse_answer(didl(start, 301), 100, folder_size)};
  };
  EXPECT_EQ(tpdmc_browse(kUdn, "64", 0, 0, 0), 300);
  // -8 marks the cut listing, though the browse itself returns its 300 items.
  EXPECT_EQ(tpdmc_last_code(), -8);
  EXPECT_EQ(s.posts.size(), 1u);
}

// A TotalMatches of 0 can't be taken as an empty folder here: the first page holds 5 items. Only
// the empty second page ends the listing, hence two calls.
TEST_F(DlnaBrowse, TotalZeroAsksUntilEmptyPage) {
  int calls = 0;
  s.post = [&](const Posted&) {
    return Reply{0, 200, calls++ == 0 ? browse_answer(didl(0, 5), 5, 0) : browse_answer(didl(0, 0), 0, 0)};
  };
  EXPECT_EQ(tpdmc_browse(kUdn, "0", 0, 0, 0), 5);
  EXPECT_EQ(calls, 2);
}

// Reaching the item limit is a success with a mark: the return value is 100, the last code is -8
// and the table is flagged partial.
TEST_F(DlnaBrowse, CapCutsAndSucceeds) {
  folder_size = 300;
  tpdmc_config("browse_max_items", "100");
  EXPECT_EQ(tpdmc_browse(kUdn, "64", 0, 0, 0), 100);
  EXPECT_EQ(tpdmc_last_code(), -8);
  EXPECT_TRUE(g_items.partial);
  // Rich pages beyond 4096 items and 256 KiB still list.
  tpdmc_config("browse_max_items", nullptr);
  tpdmc_config("browse_page", "1024");
  folder_size = 5000;
  EXPECT_EQ(tpdmc_browse(kUdn, "64", 0, 0, 0), 5000);
  EXPECT_EQ(tpdmc_last_code(), 0);
}

// Each row gives an HTTP status, a body, and the code and message expected from them. A UPnP error
// wins over the 500 that carries it; without one the status decides, with 403 set apart as -12.
// With status 200, what counts is whether the body and the DIDL inside it can be read.
TEST_F(DlnaBrowse, FaultsAndStatuses) {
  struct Case {
    int64_t status;
    std::string body;
    int code;
    const char* err;
  } cases[] = {
      {500, soap_fault("701", "No such object"), -4, "UPnP error 701: No such object"},
      {500, soap_fault("720", ""), -6, "UPnP error 720: SOAP fault"},
      {403, "", -12, "HTTP 403 from http://10.0.0.5:8200/ctl/ContentDir"},
      {500, "<html/>", -3, "HTTP 500 from http://10.0.0.5:8200/ctl/ContentDir"},
      {200, soap_ok("Other", ""), -9, "SOAP Browse: no BrowseResponse in the response"},
      {200, soap_ok("Browse", "<Result>" + esc("<DIDL-Lite><item id=\"1\" x></DIDL-Lite>") + "</Result>"),
       -9, "didl: xml error near offset"},
  };
  for (const auto& c : cases) {
    s.post = [&](const Posted&) { return Reply{0, c.status, c.body}; };
    // The same -6 for each row; just the last code and message tell the causes apart.
    EXPECT_EQ(tpdmc_browse(kUdn, "9", 0, 0, 0), -6) << c.body;
    EXPECT_EQ(tpdmc_last_code(), c.code) << c.body;
    EXPECT_STREQ(tpdmc_last_error(), c.err);
  }
  s.post = [&](const Posted&) { return Reply{1, 0, "connection refused"}; };
  EXPECT_EQ(tpdmc_browse(kUdn, "9", 0, 0, 0), -6);
  EXPECT_STREQ(tpdmc_last_error(), "transport: connection refused");
  EXPECT_EQ(tpdmc_browse("uuid:none", "0", 0, 0, 0), -6);
  EXPECT_STREQ(tpdmc_last_error(), "unknown device uuid:none");
  // A negative start index or a null UDN is an argument error, -1, unlike the -6 of a browse that
  // was tried and failed.
  EXPECT_EQ(tpdmc_browse(kUdn, "0", -1, 0, 0), -1);
  EXPECT_EQ(tpdmc_browse(nullptr, "0", 0, 0, 0), -1);
  // An answer without a Result is the empty listing.
  s.post = [&](const Posted&) { return Reply{0, 200, soap_ok("Browse", "<NumberReturned>0</NumberReturned>")}; };
  EXPECT_EQ(tpdmc_browse(kUdn, "e", 0, 0, 0), 0);
}

// Checks which resource an item plays from. The larger size wins, here 900 over 100; at equal
// sizes the first one listed is chosen. An RTSP resource is not offered, and a text/srt resource
// counts as a subtitle instead of a playable file.
TEST_F(DlnaBrowse, ResourceChoiceAndSubtitles) {
  auto item = [](const std::string& res) {
    return "<DIDL-Lite><item id=\"1\" parentID=\"0\"><dc:title>t</dc:title>" + res + "</item></DIDL-Lite>";
  };
  // A null size leaves the attribute out altogether, which differs from sending an empty one.
  auto r = [](const char* pi, const char* size, const char* url) {
    return std::string("<res protocolInfo=\"") + pi + "\"" + (size ? std::string(" size=\"") + size + "\"" : "") +
           ">" + url + "</res>";
  };
  struct Case {
    std::string doc;
    const char* url;
    int subs;
  } cases[] = {
      {item(r("http-get:*:video/mp4:*", "100", "http://a") + r("http-get:*:video/x-matroska:*", "900", "http://b")),
       "http://b", 0},
      {item(r("http-get:*:video/mp4:*", "900", "http://a") + r("http-get:*:video/x-matroska:*", "900", "http://b")),
       "http://a", 0},
      {item(r("rtsp-rtp-udp:*:video/mp4:*", "900", "rtsp://a")), "", 0},
      {item(r("http-get:*:text/srt:*", nullptr, "http://s.srt") + r("http-get:*:video/mp4:*", nullptr, "http://v")),
       "http://v", 1},
      {item("<sec:CaptionInfoEx sec:type=\"srt\">http://c.srt</sec:CaptionInfoEx>"), "", 1},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(tpdmc_parse_didl(c.doc.c_str()), 0) << c.doc;
    EXPECT_STREQ(tpdmc_best_res_url(0), c.url) << c.doc;
    EXPECT_EQ(g_items.v[0].nsubs, c.subs) << c.doc;
  }
  // Looks at the JSON of the last row, so the caption case has to stay at the end of the table.
  // Its type "srt" comes out as "text/srt".
  EXPECT_NE(std::string(tpdmc_last_json()).find("\"subs\":[{\"url\":\"http://c.srt\",\"mime\":\"text/srt\"}]"),
            std::string::npos);
  // The classes are swapped on purpose: the element name, container or item, decides what is a
  // folder, not upnp:class.
  ASSERT_EQ(tpdmc_parse_didl("<DIDL-Lite><container id=\"c\"><upnp:class>object.item.videoItem</upnp:class>"
                             "</container><item id=\"i\"><upnp:class>object.container</upnp:class></item></DIDL-Lite>"),
            0);
  EXPECT_TRUE(g_items.v[0].folder);
  EXPECT_FALSE(g_items.v[1].folder);
  EXPECT_EQ(tpdmc_parse_didl(nullptr), -1);
}

// ---- the handler ----
class DlnaHandler : public DlnaBrowse {};

// The 1 MiB buffer is static to keep it off the stack, and each call overwrites it, so the text is
// copied to out. After a failure out is empty, never the previous listing.
int call_list(const char* settings, const char* path, std::string* out, const quorvane_io* io = nullptr) {
  static char buf[1 << 20];
  int rc = tprch_get()->list(io, settings, path, buf, sizeof buf);
  *out = rc == 0 ? buf : "";
  return rc;
}

TEST_F(DlnaHandler, ValidateListStream) {
  const tprch_handler* h = tprch_get();
  EXPECT_STREQ(h->runtime_type, "DLNA");
  EXPECT_EQ(h->caps, 0x23u);
  char out[256];
  EXPECT_EQ(h->validate(nullptr, "{\"UDN\":\"uuid:S1\"}", out, sizeof out), 0) << tpdmc_last_error();
  // validate answers with its own form of the settings, adding the runtime type to the UDN.
  EXPECT_STREQ(out, "{\"RuntimeType\":\"DLNA\",\"UDN\":\"uuid:S1\"}");
  // A UDN of the wrong type, an empty one and a missing one must all give the same message.
  for (const char* bad : {"{\"UDN\":5}", "{\"UDN\":\"\"}", "{}"}) {
    EXPECT_EQ(h->validate(nullptr, bad, out, sizeof out), TPRCH_E_CONFIG) << bad;
    EXPECT_STREQ(tpdmc_last_error(), "DLNA settings need UDN");
  }
  EXPECT_EQ(h->validate(nullptr, "[]", out, sizeof out), TPRCH_E_CONFIG);
  EXPECT_STREQ(tpdmc_last_error(), "settings_json is not a JSON object");
  // validate also works as a plain check with no output buffer, whereas stream_url below reports a
  // buffer error for the same arguments.
  EXPECT_EQ(h->validate(nullptr, "{\"UDN\":\"uuid:S1\"}", nullptr, 0), 0);
  EXPECT_EQ(h->download(nullptr, "{}", "{}", out, sizeof out), TPRCH_E_NOTSUPPORTED);
  EXPECT_EQ(tpdmc_tpffa_register(), 0);
  // A second registration is refused with -8 rather than accepted silently.
  EXPECT_EQ(tpdmc_tpffa_register(), -8);
  EXPECT_STREQ(tpdmc_last_error(), "tpffa_register failed");

  // Titles that would break the folder are named anyway.
  s.post = [](const Posted& p) {
    std::string d = "<DIDL-Lite><container id=\"64$1\" parentID=\"64\"><dc:title>AC/DC</dc:title></container>"
                    "<item id=\"64$2\" parentID=\"64\"><dc:title></dc:title><res protocolInfo=\"http-get:*:video/mp4:*\""
                    " size=\"5\">http://10.0.0.5:8200/v.mp4</res></item><item id=\"64$3\"><dc:title>a&#9;b\xff"
                    "</dc:title></item></DIDL-Lite>";
    EXPECT_NE(p.body.find(arg_int(p.body, "StartingIndex") == 0 ? "<ObjectID>" : "x"), std::string::npos);
    return Reply{0, 200, browse_answer(d, 3, 3)};
  };
  std::string listing;
  ASSERT_EQ(call_list("{\"UDN\":\"uuid:S1\"}", "", &listing), 0) << tpdmc_last_error();
  // An empty path asks for object 0, the root of a content directory.
  EXPECT_NE(s.posts.back().body.find("<ObjectID>0</ObjectID>"), std::string::npos);
  // The slash in "AC/DC" becomes the look-alike U+2215 so that it can't split a path. The empty
  // title falls back to the id, the tab turns into a space, and the stray byte 0xff becomes
  // U+FFFD. Entries without a size report -1.
  EXPECT_EQ(listing,
            "[{\"name\":\"AC\xE2\x88\x95" "DC\",\"path\":\"64$1\",\"folder\":true,\"size\":-1,\"backend_id\":\"64$1\","
            "\"locator\":\"\"},{\"name\":\"64$2\",\"path\":\"64$2\",\"folder\":false,\"size\":5,\"backend_id\":"
            "\"64$2\",\"locator\":\"http://10.0.0.5:8200/v.mp4\"},{\"name\":\"a b\xEF\xBF\xBD\",\"path\":\"64$3\","
            "\"folder\":false,\"size\":-1,\"backend_id\":\"64$3\",\"locator\":\"\"}]");
  // The path wins over the ObjectID in the settings: the request must ask for 64$1, not 7.
  ASSERT_EQ(call_list("{\"UDN\":\"uuid:S1\",\"ObjectID\":\"7\"}", "64$1", &listing), 0);
  EXPECT_NE(s.posts.back().body.find("<ObjectID>64$1</ObjectID>"), std::string::npos);

  // An empty id falls back to backend_id.
  EXPECT_EQ(h->stream_url(nullptr, "{}", "{\"id\":\"\",\"backend_id\":\"64$2\"}", out, sizeof out), 0);
  EXPECT_STREQ(out, "{\"url\":\"http://10.0.0.5:8200/v.mp4\"}");
  // The entry is in the last listing, but it is a container with no URL to play.
  EXPECT_EQ(h->stream_url(nullptr, "{}", "{\"id\":\"64$1\"}", out, sizeof out), TPRCH_E_NOTFOUND);
  EXPECT_EQ(h->stream_url(nullptr, "{}", "{\"id\":\"64$2\"}", nullptr, 0), TPRCH_E_BUFFER);

  // After another listing an old entry plays through its locator on the device's host only.
  folder_size = 1;
  // This listing replaces the item table, so 64$2 can no longer be looked up by id alone.
  s.post = [this](const Posted&) { return Reply{0, 200, browse_answer(didl(0, 1), 1, 1)}; };
  ASSERT_EQ(call_list("{\"UDN\":\"uuid:S1\"}", "other", &listing), 0);
  EXPECT_EQ(h->stream_url(nullptr, "{}", "{\"id\":\"64$2\",\"locator\":\"http://10.0.0.5:8200/v.mp4\"}", out,
                          sizeof out), 0);
  // The same entry with a locator on a host other than the device's must be turned down.
  EXPECT_EQ(h->stream_url(nullptr, "{}", "{\"id\":\"64$2\",\"locator\":\"http://elsewhere/v.mp4\"}", out,
                          sizeof out), TPRCH_E_NOTFOUND);
  EXPECT_EQ(h->stream_url(nullptr, "{}", "{\"id\":\"64$2\"}", out, sizeof out), TPRCH_E_NOTFOUND);
  EXPECT_STREQ(tpdmc_last_error(), "entry id not in the last listing (browse first)");

  // Handler codes.
  s.post = [](const Posted&) { return Reply{0, 500, soap_fault("701", "No such object")}; };
  EXPECT_EQ(call_list("{\"UDN\":\"uuid:S1\"}", "gone", &listing), TPRCH_E_NOTFOUND);
  s.post = [](const Posted&) { return Reply{0, 401, ""}; };
  EXPECT_EQ(call_list("{\"UDN\":\"uuid:S1\"}", "x", &listing), TPRCH_E_AUTH);
  s.post = [](const Posted&) { return Reply{0, 200, "<s:Envelope/>"}; };
  EXPECT_EQ(call_list("{\"UDN\":\"uuid:S1\"}", "y", &listing), TPRCH_E_PROTOCOL);
  s.post = [](const Posted&) { return Reply{1, 0, "down"}; };
  EXPECT_EQ(call_list("{\"UDN\":\"uuid:S1\"}", "z", &listing), TPRCH_E_NETWORK);
  EXPECT_EQ(call_list("{\"UDN\":\"uuid:other\"}", "", &listing), TPRCH_E_NOTFOUND);
  EXPECT_STREQ(tpdmc_last_error(), "unknown device uuid:other");
  EXPECT_EQ(call_list("{}", "", &listing), TPRCH_E_CONFIG);
  char tiny[4];
  folder_size = 2;
  s.post = [this](const Posted&) { return Reply{0, 200, browse_answer(didl(0, 2), 2, 2)}; };
  // A listing that doesn't fit must leave an empty string, not the start of a JSON text.
  EXPECT_EQ(tprch_get()->list(nullptr, "{\"UDN\":\"uuid:S1\"}", "w", tiny, sizeof tiny), TPRCH_E_BUFFER);
  EXPECT_EQ(tiny[0], 0);
}

// Through the HTTP helpers' request table: real header lines and the Location road.
TEST_F(DlnaHandler, LocationAndHeaderLines) {
  // Without the fixture's device, the list call can find its server only through the Location
  // setting.
  tpdmc_devices_clear();
  quorvane_fake_reset();
  const quorvane_io* io = quorvane_io_over_http(quorvane_http_fake(), nullptr);
  ASSERT_TRUE(io);
  std::string desc = description("uuid:LOC", "urn:schemas-upnp-org:device:MediaServer:1", "/cd");
  quorvane_fake_set("GET", "http://127.0.0.1:9/d.xml", 200, nullptr, desc.data(), desc.size());
  std::string ans = browse_answer(didl(0, 2), 2, 2);
  quorvane_fake_set("POST", "http://127.0.0.1:9/cd", 200, nullptr, ans.data(), ans.size());
  std::string listing;
  // The UDN is written in lower case while the device says uuid:LOC; the two must match regardless
  // of case.
  const char* settings = "{\"UDN\":\"uuid:loc\",\"Location\":\"http://127.0.0.1:9/d.xml\"}";
  ASSERT_EQ(call_list(settings, "", &listing, io), 0) << tpdmc_last_error();
  EXPECT_NE(listing.find("clip 1"), std::string::npos);
  std::string last = quorvane_fake_last_request();
  // The recorded request shows its header lines as JSON strings, hence the doubled escapes.
  // Content type and SOAPACTION have to appear as two separate strings.
  EXPECT_NE(last.find("\"Content-Type: text/xml; charset=\\\"utf-8\\\"\""), std::string::npos) << last;
  EXPECT_NE(last.find("\"SOAPACTION: \\\"urn:schemas-upnp-org:service:ContentDirectory:1#Browse\\\"\""),
            std::string::npos)
      << last;
  // Index 0 shows that the device fetched through Location was added to the table.
  EXPECT_EQ(tpdmc_find_device("uuid:LOC"), 0);

  // Bad Locations: one clear message each, nothing cached.
  struct Case {
    const char* settings;
    int rc;
    const char* err;
  } cases[] = {
      {"{\"UDN\":\"uuid:w\",\"Location\":\"http://127.0.0.1:9/page\"}", TPRCH_E_NETWORK, "description has no UDN"},
      {"{\"UDN\":\"uuid:w\",\"Location\":\"http://127.0.0.1:9/down\"}", TPRCH_E_NETWORK,
       "description fetch failed: down"},
      {"{\"UDN\":\"uuid:w\",\"Location\":\"http://127.0.0.1:9/d.xml\"}", TPRCH_E_NETWORK,
       "device at Location is uuid:LOC, not uuid:w"},
      {"{\"UDN\":\"uuid:w\",\"Location\":\"ftp://x/\"}", TPRCH_E_NOTFOUND, "unknown device uuid:w"},
  };
  std::string page = "<html><body>router</body></html>";
  quorvane_fake_set("GET", "http://127.0.0.1:9/page", 200, nullptr, page.data(), page.size());
  quorvane_fake_fail("GET", "http://127.0.0.1:9/down", "down");
  // Removes the device found above; otherwise the count of 0 expected after each row could not
  // hold.
  tpdmc_devices_clear();
  for (const auto& c : cases) {
    EXPECT_EQ(call_list(c.settings, "", &listing, io), c.rc) << c.settings;
    EXPECT_STREQ(tpdmc_last_error(), c.err);
    EXPECT_EQ(tpdmc_device_count(), 0);
  }
  // A description beyond desc_max_bytes is cut off as it arrives.
  tpdmc_config("desc_max_bytes", "1024");
  // Trailing spaces keep the description well formed, so its size is the one thing that can make
  // it fail.
  std::string big = desc + std::string(2000, ' ');
  quorvane_fake_set("GET", "http://127.0.0.1:9/big", 200, nullptr, big.data(), big.size());
  EXPECT_EQ(call_list("{\"UDN\":\"uuid:LOC\",\"Location\":\"http://127.0.0.1:9/big\"}", "", &listing, io),
            TPRCH_E_NETWORK);
  EXPECT_STREQ(tpdmc_last_error(), "description over desc_max_bytes");
  tpdmc_config("desc_max_bytes", nullptr);
  quorvane_fake_reset();
}

// Without discovery the description URL is what a user has: a UDN left empty, or the URL
// in its place, takes the UDN the description gives; a UDN typed without "uuid:" matches.
TEST_F(DlnaHandler, DescriptionUrlStandsInForTheUdn) {
  quorvane_fake_reset();
  const quorvane_io* io = quorvane_io_over_http(quorvane_http_fake(), nullptr);
  ASSERT_TRUE(io);
  std::string desc = description("uuid:4D69-LOC", "urn:schemas-upnp-org:device:MediaServer:1", "/cd");
  quorvane_fake_set("GET", "http://127.0.0.1:9/rootDesc.xml", 200, nullptr, desc.data(), desc.size());
  std::string ans = browse_answer(didl(0, 2), 2, 2);
  quorvane_fake_set("POST", "http://127.0.0.1:9/cd", 200, nullptr, ans.data(), ans.size());
  const tprch_handler* h = tprch_get();
  const std::string loc = "\"Location\":\"http://127.0.0.1:9/rootDesc.xml\"";
  struct Case {
    // Settings as a user may type them, and the UDN validate should answer with. Missing UDNs,
    // URLs in their place and a UDN without "uuid:" take the device's spelling; one that has the
    // prefix is kept as typed, even in lower case.
    std::string settings, answered_udn;
  } cases[] = {
      {"{\"UDN\":\"\"," + loc + "}", "uuid:4D69-LOC"},
      {"{" + loc + "}", "uuid:4D69-LOC"},
      {"{\"UDN\":\"http://127.0.0.1:9/rootDesc.xml\"," + loc + "}", "uuid:4D69-LOC"},
      {"{\"UDN\":\"http://127.0.0.1:9/rootDesc.xml\"}", "uuid:4D69-LOC"},
      {"{\"UDN\":\"4d69-loc\"," + loc + "}", "uuid:4D69-LOC"},
      {"{\"UDN\":\"uuid:4d69-loc\"," + loc + "}", "uuid:4d69-loc"},
  };
  for (const Case& c : cases) {
    // Runs each row first with an empty device table and then with the device left there by the
    // first round, since the two take different ways to the device.
    for (bool cached : {false, true}) {
      if (!cached) tpdmc_devices_clear();
      char out[256];
      ASSERT_EQ(h->validate(io, c.settings.c_str(), out, sizeof out), 0) << c.settings << ": " << tpdmc_last_error();
      EXPECT_EQ(std::string(out), "{\"RuntimeType\":\"DLNA\",\"UDN\":\"" + c.answered_udn + "\"}") << c.settings;
      if (!cached) tpdmc_devices_clear();  // a list finds the device through Location alone
      std::string listing;
      ASSERT_EQ(call_list(c.settings.c_str(), "", &listing, io), 0) << c.settings << ": " << tpdmc_last_error();
      EXPECT_NE(listing.find("clip 1"), std::string::npos) << listing;
      // However the UDN is spelled, the device must be found again and not added a second time.
      EXPECT_EQ(tpdmc_device_count(), 1) << c.settings;
    }
  }
  // Another device's UDN still fails, and no UDN without a description URL says what is missing.
  tpdmc_devices_clear();
  char out[256];
  EXPECT_EQ(h->validate(io, ("{\"UDN\":\"uuid:other\"," + loc + "}").c_str(), out, sizeof out), TPRCH_E_NETWORK);
  EXPECT_NE(std::string(tpdmc_last_error()).find("device at Location is uuid:4D69-LOC, not uuid:other"),
            std::string::npos)
      << tpdmc_last_error();
  // With neither a UDN nor a usable description URL this is a settings error, and no request is
  // made sense of as a network one.
  EXPECT_EQ(h->validate(io, "{\"UDN\":\"\",\"Location\":\"ftp://x/\"}", out, sizeof out), TPRCH_E_CONFIG);
  EXPECT_STREQ(tpdmc_last_error(), "DLNA settings need UDN");
  quorvane_fake_reset();
}

// ---- casting ----
TEST_F(DlnaBrowse, CastAllowListAndArguments) {
  tpdmc_devices_clear();
  std::string svcs =
      "<service><serviceType>urn:schemas-upnp-org:service:AVTransport:1</serviceType><controlURL>/av</controlURL>"
      "</service><service><serviceType>urn:schemas-upnp-org:service:RenderingControl:1</serviceType><controlURL>/rc"
      "</controlURL></service><service><serviceType>urn:schemas-upnp-org:service:ConnectionManager:1</serviceType>"
      "<controlURL>/cm</controlURL></service>";
  s.get = [&](const std::string&) {
    return Reply{0, 200, description("uuid:R1", "urn:schemas-upnp-org:device:MediaRenderer:1", "/cd", svcs)};
  };
  ssdp_packet pk;
  std::string a = alive("uuid:R1", kLoc);
  ssdp_parse_packet(a.data(), a.size(), &pk);
  char err[256];
  ASSERT_EQ(devices_add_from_reply(&pk, nullptr, err, sizeof err), 0);
  std::string answer;
  // Captures answer by reference, so the loop below changes the reply by assigning to it.
  s.post = [&](const Posted&) { return Reply{0, 200, answer}; };

  EXPECT_EQ(tpdmc_cast_play("uuid:R1"), -7);
  EXPECT_STREQ(tpdmc_last_error(), "cast refused: uuid:R1 is not on the allow-list (D13)");
  // The refusal has to come before anything is sent to the device.
  EXPECT_TRUE(s.posts.empty());
  EXPECT_EQ(tpdmc_cast_allow("uuid:R1"), 0);
  // The allow-list ignores case, as the device lookup does.
  EXPECT_EQ(tpdmc_cast_allowed("UUID:r1"), 1);

  // Each row gives a call, the device's reply, the expected result and a piece the request must
  // contain. 3725 seconds go out as 1:02:05, that is 3600 + 120 + 5. A volume of -1 reads the
  // current value instead of setting one, and an unknown transport state gives -9.
  struct Case {
    std::function<int()> call;
    std::string answer;
    int rc;
    const char* sent;  // in the last body
  } cases[] = {
      {[] { return tpdmc_cast_play("uuid:R1"); }, soap_ok("Play", ""), 0, "<Speed>1</Speed>"},
      {[] { return tpdmc_cast_seek("uuid:R1", 3725); }, soap_ok("Seek", ""), 0, "<Target>1:02:05</Target>"},
      {[] { return tpdmc_cast_set_uri("uuid:R1", "http://h/v?a=1&b=2", nullptr, "A<B"); },
       soap_ok("SetAVTransportURI", ""), 0, "<CurrentURI>http://h/v?a=1&amp;b=2</CurrentURI>"},
      {[] { return tpdmc_cast_state("uuid:R1"); },
       soap_ok("GetTransportInfo", "<CurrentTransportState>PAUSED_PLAYBACK</CurrentTransportState>"), 1,
       "GetTransportInfo"},
      {[] { return tpdmc_cast_state("uuid:R1"); },
       soap_ok("GetTransportInfo", "<CurrentTransportState>FOO</CurrentTransportState>"), -9, "GetTransportInfo"},
      {[] { return tpdmc_cast_volume("uuid:R1", -1); }, soap_ok("GetVolume", "<CurrentVolume>42</CurrentVolume>"),
       42, "<Channel>Master</Channel>"},
      {[] { return tpdmc_cast_mute("uuid:R1", 1); }, soap_ok("SetMute", ""), 0, "<DesiredMute>1</DesiredMute>"},
      {[] { return tpdmc_sink_check("uuid:R1", "http-get:*:video/mp4"); },
       soap_ok("GetProtocolInfo",
               "<Sink>http-get:*:audio/mpeg:*,http-get:*:video/mp4:DLNA.ORG_PN=AVC_MP4_BL_CIF15_AAC_520</Sink>"),
       1, "GetProtocolInfo"},
      {[] { return tpdmc_sink_check("uuid:R1", "video/mp4"); },
       soap_ok("GetProtocolInfo", "<Sink>http-get:*:video/mp4:*</Sink>"), 0, "GetProtocolInfo"},
  };
  for (auto& c : cases) {
    answer = c.answer;
    EXPECT_EQ(c.call(), c.rc) << c.sent;
    EXPECT_NE(s.posts.back().body.find(c.sent), std::string::npos) << s.posts.back().body;
  }
  // Index 2 is the set_uri row, so rows can't be reordered freely. Its title is escaped once for
  // the DIDL document and again as a SOAP argument, which turns "A<B" into "A&amp;lt;B".
  EXPECT_NE(s.posts[2].body.find("&lt;dc:title&gt;A&amp;lt;B&lt;/dc:title&gt;"), std::string::npos);
  EXPECT_NE(s.posts[2].body.find(":*&quot;&gt;http://h/v?a=1&amp;amp;b=2&lt;/res&gt;"), std::string::npos);
  answer = soap_ok("GetPositionInfo", "<RelTime>0:01:05.500</RelTime><TrackDuration>1:00:00</TrackDuration>");
  int pos = -1, dur = -1;
  EXPECT_EQ(tpdmc_cast_position("uuid:R1", &pos, &dur), 0);
  // 0:01:05.500 is 60 + 5 seconds with the fraction dropped.
  EXPECT_EQ(pos, 65);
  EXPECT_EQ(dur, 3600);
  EXPECT_EQ(tpdmc_cast_seek("uuid:R1", -1), -1);
  EXPECT_EQ(tpdmc_cast_volume("uuid:R1", 101), -1);
  // The volume is out of range here too, but the unknown device is reported first, as -4.
  EXPECT_EQ(tpdmc_cast_volume("uuid:gone", 101), -4);
  // These 31 and uuid:R1 fill the 32 places. None of them is a known device, so allowing a UDN
  // doesn't depend on having found it.
  for (int i = 0; i < 31; ++i) ASSERT_EQ(tpdmc_cast_allow(("uuid:x" + std::to_string(i)).c_str()), 0);
  EXPECT_EQ(tpdmc_cast_allow("uuid:x99"), -8);
  EXPECT_STREQ(tpdmc_last_error(), "allow-list full");
  // A renderer without the service.
  tpdmc_devices_clear();
  s.get = [](const std::string&) {
    return Reply{0, 200, description("uuid:R1", "urn:schemas-upnp-org:device:MediaRenderer:1", "/cd")};
  };
  // The same packet now leads to a description without the casting services. The allowance for
  // uuid:R1 outlives the cleared device table, so the call gets as far as the service lookup.
  ASSERT_EQ(devices_add_from_reply(&pk, nullptr, err, sizeof err), 0);
  EXPECT_NE(tpdmc_cast_stop("uuid:R1"), 0);
  // The earlier renderer offered AVTransport:1 and worked, so the :2 in this message shows that
  // both versions are looked for.
  EXPECT_STREQ(tpdmc_last_error(), "device has no AVTransport:2 service");
}

}  // namespace
