// A hostile HTTP server on 127.0.0.1 reached through libcurl: short and
// over-long bodies, trickled bytes, redirects elsewhere.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <string>

#include "curl_transport.h"
#include "dlna_fixture.h"
#include "quorvane_http_helpers.h"
#include "tp_hostile_http.h"
#include "tp_testsupport.h"
#include "tpjson.h"
#include "tprch.h"

using namespace dlnatest;

namespace {

using Answer = tp_test::HostileAnswer;
using HostileServer = tp_test::HostileHttpServer;

// A negative claimed means the true length; a larger one promises bytes that never arrive.
// extra_headers must end each header with CRLF, since the blank line follows directly.
std::string http(const std::string& body, const std::string& extra_headers = "", long claimed = -1) {
  return "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: " +
         std::to_string(claimed < 0 ? long(body.size()) : claimed) + "\r\n" + extra_headers + "\r\n" + body;
}

// The "error" member a failing handler call left in its answer, where the registry reads it.
std::string answered_error(const char* out) {
  tpjson::Document d;
  // The markers returned here match no real message, so a missing or malformed answer shows up as
  // a readable mismatch in the caller's comparison.
  if (!d.parse(out, strlen(out), tpjson::READ_STRICT) || !d.root().is_obj()) return "<no JSON: " + std::string(out) + ">";
  tpjson::Value e = d.root().get("error");
  return e.is_str() ? std::string(e.get_str()) : "<no error member>";
}

// Validation asks the device: a description URL that refuses, answers 404 or garbage, or
// names another device fails and says which; a good one, or a UDN discovery found, passes.
TEST(DlnaHostile, ValidationAsksTheDevice) {
  // These are plain TESTs without a fixture, so each one resets the shared library state itself.
  reset_library();
  HostileServer srv({});
  ASSERT_GT(srv.port(), 0);
  tp_test::ClosedPort refusing;
  ASSERT_GT(refusing.port, 0);
  const std::string base = "http://127.0.0.1:" + std::to_string(srv.port());
  const std::string refused = "http://127.0.0.1:" + std::to_string(refusing.port) + "/rootDesc.xml";
  srv.set("/d.xml", {http(description("uuid:H", "urn:schemas-upnp-org:device:MediaServer:1", "/cd"))});
  srv.set("/404", {"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"});
  // Sent with status 200 and a correct length, so the transfer succeeds and the failure comes from
  // the parser finding no UDN.
  srv.set("/garbage", {http("\x89PNG\r\n<<<>>> &&& not a description")});
  // Written by hand because description() always adds a ContentDirectory service. The UDN matches
  // the settings, so the missing service is the only reason left to refuse it.
  srv.set("/renderer",
          {http("<root><device><deviceType>urn:schemas-upnp-org:device:MediaRenderer:1</deviceType>"
                "<friendlyName>TV</friendlyName><UDN>uuid:H</UDN><serviceList><service><serviceType>"
                "urn:schemas-upnp-org:service:AVTransport:1</serviceType><controlURL>/av</controlURL></service>"
                "</serviceList></device></root>")});
  const quorvane_io* io = quorvane_io_over_http(test_curl_http(), nullptr);
  const tprch_handler* h = tprch_get();
  // err is searched for anywhere in the message, which lets two rows make the same request and
  // check different parts: the prefix in one, the refused URL in the other. With an empty
  // location, only a cached device can satisfy the UDN. With both, the URL is still asked, so a
  // cached device whose URL now refuses fails.
  struct Case {
    const char* what;
    std::string udn, location;  // no location: the settings name none
    bool cached;                // discovery found the device before
    int rc;
    std::string err;  // part of the message
  } cases[] = {
      {"good description", "uuid:H", base + "/d.xml", false, 0, ""},
      {"refused", "uuid:H", refused, false, TPRCH_E_NETWORK, "description fetch failed: "},
      {"refused names the URL", "uuid:H", refused, false, TPRCH_E_NETWORK, refused},
      {"404", "uuid:H", base + "/404", false, TPRCH_E_NETWORK, "description fetch failed: HTTP 404"},
      {"garbage", "uuid:H", base + "/garbage", false, TPRCH_E_NETWORK, "description has no UDN"},
      {"another device", "uuid:other", base + "/d.xml", false, TPRCH_E_NETWORK,
       "device at Location is uuid:H, not uuid:other"},
      {"a renderer", "uuid:H", base + "/renderer", false, TPRCH_E_NOTFOUND,
       "TV (urn:schemas-upnp-org:device:MediaRenderer:1) has no ContentDirectory service"},
      {"found by discovery", "uuid:H", "", true, 0, ""},
      {"found by discovery, since gone", "uuid:H", refused, true, TPRCH_E_NETWORK, "description fetch failed: "},
      {"unknown, no URL", "uuid:H", "", false, TPRCH_E_NOTFOUND,
       "unknown device uuid:H: no device found on the network has this UDN, and the settings give no "
       "description URL to ask"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A device left by an earlier row would turn the "unknown, no URL" case into a found one.
    tpdmc_devices_clear();
    if (c.cached) {
      // Discovery is imitated by injecting an alive packet while the curl transport is installed,
      // so the description really is fetched from the local server. The transport is taken out
      // again before validate, which then has only the io passed to it.
      std::string a = alive("uuid:H::upnp:rootdevice", base + "/d.xml");
      tpdmc_set_io(io);
      ASSERT_EQ(tpdmc_fake_ssdp(a.c_str()), 0) << tpdmc_last_error();
      tpdmc_set_io(nullptr);
    }
    std::string settings = "{\"UDN\":\"" + c.udn + "\"" +
                           (c.location.empty() ? "" : ",\"Location\":\"" + c.location + "\"") + "}";
    // The initial text is not JSON, so a handler that fails without writing an answer is caught by
    // answered_error.
    char out[4096] = "untouched";
    int rc = h->validate(io, settings.c_str(), out, sizeof out);
    EXPECT_EQ(rc, c.rc) << tpdmc_last_error();
    if (rc == 0) {
      // The accepted settings come back with the runtime type and UDN only; a Location that was
      // given is not repeated.
      EXPECT_EQ(std::string(out), "{\"RuntimeType\":\"DLNA\",\"UDN\":\"" + c.udn + "\"}");
      continue;
    }
    EXPECT_NE(std::string(tpdmc_last_error()).find(c.err), std::string::npos) << tpdmc_last_error();
    // The message in the answer must equal the library's last error exactly, not merely contain
    // the expected part.
    EXPECT_EQ(answered_error(out), tpdmc_last_error());
  }
  // Keeps uuid:H from being already known to a test that runs later in the same process.
  tpdmc_devices_clear();
}

TEST(DlnaHostile, DescriptionsAndAnswers) {
  reset_library();
  // The server starts without routes because its port has to be known first: the listing below
  // contains URLs built from it.
  HostileServer srv({});
  ASSERT_GT(srv.port(), 0);
  std::string base = "http://127.0.0.1:" + std::to_string(srv.port());
  std::string desc = description("uuid:H", "urn:schemas-upnp-org:device:MediaServer:1", "/cd");
  std::string didl = "<DIDL-Lite><item id=\"1\"><dc:title>one</dc:title><res protocolInfo=\"http-get:*:video/mp4:*\">" +
                     base + "/v.mp4</res></item></DIDL-Lite>";
  // The DIDL-Lite travels as escaped text inside Result, so the client parses XML twice: the
  // envelope, then the unescaped listing.
  std::string browse = soap_ok("Browse", "<Result>" + esc(didl) + "</Result><NumberReturned>1</NumberReturned>"
                                         "<TotalMatches>1</TotalMatches><UpdateID>1</UpdateID>");
  const quorvane_io* io = quorvane_io_over_http(test_curl_http(), nullptr);
  const tprch_handler* h = tprch_get();
  static char out[65536];
  std::string settings = "{\"UDN\":\"uuid:H\",\"Location\":\"" + base + "/d.xml\"}";

  // d answers the description request and cd the browse request; each row spoils at most one
  // stage, and err shows which. Bytes beyond Content-Length are ignored, while a length 100 or 50
  // too large is a transport failure. A redirect is reported as HTTP 302 and not followed. The
  // answer cut in half has a matching length, so it arrives whole and fails as a protocol error
  // instead of a network one.
  struct Case {
    const char* what;
    Answer d, cd;
    int rc;
    const char* err;  // prefix
  } cases[] = {
      {"trickled", {http(desc), true}, {http(browse), true}, 0, ""},
      {"extra bytes", {http(desc) + "GARBAGE"}, {http(browse) + "<x>"}, 0, ""},
      {"short description", {http(desc, "", long(desc.size()) + 100)}, {http(browse)}, TPRCH_E_NETWORK,
       "description fetch failed: "},
      {"redirect elsewhere", {"HTTP/1.1 302 Found\r\nLocation: http://127.0.0.2:1/d.xml\r\nContent-Length: 0\r\n\r\n"},
       {http(browse)}, TPRCH_E_NETWORK, "description fetch failed: HTTP 302"},
      {"short answer", {http(desc)}, {http(browse, "", long(browse.size()) + 50)}, TPRCH_E_NETWORK, "transport: "},
      {"answer cut mid-XML", {http(desc)}, {http(browse.substr(0, browse.size() / 2))}, TPRCH_E_PROTOCOL, "SOAP Browse"},
  };
  for (const auto& c : cases) {
    // Both caches are emptied so that each row fetches its own description and listing instead of
    // reusing those of the row before.
    tpdmc_devices_clear();
    tpdmc_cache_clear();
    srv.set("/d.xml", c.d);
    srv.set("/cd", c.cd);
    // "0" is the ContentDirectory id of the root container.
    int rc = h->list(io, settings.c_str(), "0", out, sizeof out);
    EXPECT_EQ(rc, c.rc) << c.what << ": " << tpdmc_last_error();
    // rfind with position 0 can match only at the start, which makes it a prefix test.
    if (rc == 0) EXPECT_NE(std::string(out).find("\"name\":\"one\""), std::string::npos) << c.what;
    else EXPECT_EQ(std::string(tpdmc_last_error()).rfind(c.err, 0), 0u) << c.what << ": " << tpdmc_last_error();
    // A failed description must leave no device behind. Rows failing at the browse stage are not
    // checked, since their description was good.
    if (std::string(c.err).rfind("description", 0) == 0) EXPECT_EQ(tpdmc_device_count(), 0) << c.what;
  }
}

// A server may name any res: only http and https URLs with a host go to the player, and
// the refusal names the URL and why.
TEST(DlnaHostile, StreamURLsOtherThanHttpAreRefused) {
  reset_library();
  HostileServer srv({});
  ASSERT_GT(srv.port(), 0);
  std::string base = "http://127.0.0.1:" + std::to_string(srv.port());
  const struct {
    const char* res;
    const char* why;  // empty: plays
  } cases[] = {
      {"file:///etc/passwd", "only http and https URLs are played"},
      {"/etc/passwd", "not a URL with a scheme"},
      {"smb://nas/share/v.mkv", "only http and https URLs are played"},
      {"javascript:alert(1)", "only http and https URLs are played"},
      {"http:///etc/passwd", "no host"},
      {"HTTPS://127.0.0.1:1/v.mp4", ""},
      {"http://127.0.0.1:1/v.mp4", ""},
  };
  std::string didl = "<DIDL-Lite>";
  int n = 0;
  for (const auto& c : cases) {
    ++n;
    // The URL is escaped here for the DIDL-Lite and again with the whole listing below, matching
    // the two rounds of parsing. Ids count from 1 in table order.
    didl += "<item id=\"" + std::to_string(n) + "\"><dc:title>t" + std::to_string(n) +
            "</dc:title><res protocolInfo=\"http-get:*:video/mp4:*\">" + esc(c.res) + "</res></item>";
  }
  didl += "</DIDL-Lite>";
  const std::string browse = soap_ok("Browse", "<Result>" + esc(didl) + "</Result><NumberReturned>" +
                                                   std::to_string(n) + "</NumberReturned><TotalMatches>" +
                                                   std::to_string(n) + "</TotalMatches><UpdateID>1</UpdateID>");
  srv.set("/d.xml", {http(description("uuid:H", "urn:schemas-upnp-org:device:MediaServer:1", "/cd"))});
  srv.set("/cd", {http(browse)});
  const quorvane_io* io = quorvane_io_over_http(test_curl_http(), nullptr);
  const tprch_handler* h = tprch_get();
  static char out[65536];
  std::string settings = "{\"UDN\":\"uuid:H\",\"Location\":\"" + base + "/d.xml\"}";
  // stream_url looks entries up in the last listing, so this call must come first. It succeeds
  // although most of the URLs are unplayable: they are judged when a stream is requested, not
  // while browsing.
  ASSERT_EQ(h->list(io, settings.c_str(), "0", out, sizeof out), 0) << tpdmc_last_error();
  // Counting restarts so that the ids below pair each row with the item built from it.
  n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.res);
    const std::string entry = "{\"id\":\"" + std::to_string(++n) + "\"}";
    char url[2048];
    int rc = h->stream_url(io, settings.c_str(), entry.c_str(), url, sizeof url);
    if (!*c.why) {
      EXPECT_EQ(rc, 0) << tpdmc_last_error();
      EXPECT_NE(std::string(url).find(c.res), std::string::npos) << url;
      continue;
    }
    EXPECT_EQ(rc, TPRCH_E_PROTOCOL);
    EXPECT_EQ(std::string(tpdmc_last_error()), std::string("stream URL ") + c.res + " refused: " + c.why);
    // The url buffer has two uses: the stream URL on success and the JSON error answer on failure.
    EXPECT_EQ(answered_error(url), tpdmc_last_error());
  }
  // An entry of no listing says so in its answer too.
  char url[2048];
  // A well-formed entry with an unknown id is "not found", while JSON that is not an object counts
  // as a configuration error.
  EXPECT_EQ(h->stream_url(io, settings.c_str(), "{\"id\":\"gone\"}", url, sizeof url), TPRCH_E_NOTFOUND);
  EXPECT_EQ(answered_error(url), "entry id not in the last listing (browse first)");
  EXPECT_EQ(h->stream_url(io, settings.c_str(), "[1]", url, sizeof url), TPRCH_E_CONFIG);
  EXPECT_EQ(answered_error(url), "entry_json is not a JSON object");
}

}  // namespace
