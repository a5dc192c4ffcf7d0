// The plug-in as the application loads it: dlopen, tprch_get, the registry's dispatch.
#include <dlfcn.h>

#include <gtest/gtest.h>

#include <string>

#include "quorvane_http_helpers.h"
#include "tpjson.h"
#include "tprch.h"

namespace {

// The plug-in is really loaded and registered, while its HTTP traffic goes to a fake with canned
// answers. Those have to be in place before the first list call.
TEST(DlnaPlugin, ListsThroughTheRegistry) {
  // RTLD_LOCAL keeps the plug-in's symbols out of the global scope, so the test asks this handle
  // for what it needs.
  void* h = dlopen(TPDMC_PLUGIN, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(h, nullptr) << dlerror();
  auto get = reinterpret_cast<tprch_get_fn>(dlsym(h, "tprch_get"));
  ASSERT_NE(get, nullptr);
  // Internal functions must stay hidden; a non-null result would mean that the library exports
  // more than its entry points.
  EXPECT_EQ(dlsym(h, "didl_parse"), nullptr);
  auto version = reinterpret_cast<const char* (*)()>(dlsym(h, "tpdmc_version"));
  EXPECT_STREQ(version(), "1.0.0");
  tprch_reset();
  ASSERT_EQ(tprch_register(get()), 0) << tprch_last_error();

  std::string desc =
      "<root><device><deviceType>urn:schemas-upnp-org:device:MediaServer:1</deviceType><UDN>uuid:P</UDN>"
      "<serviceList><service><serviceType>urn:schemas-upnp-org:service:ContentDirectory:1</serviceType>"
      "<controlURL>/cd</controlURL></service></serviceList></device></root>";
  // The item list is XML carried as text inside the Result element, so its markup is escaped once
  // and reading the answer brings it back.
  std::string didl = "&lt;DIDL-Lite&gt;";
  for (int i = 0; i < 1500; ++i)
    didl += "&lt;item id=&quot;" + std::to_string(i) + "&quot;&gt;&lt;dc:title&gt;Clip " + std::to_string(i) +
            "&lt;/dc:title&gt;&lt;res protocolInfo=&quot;http-get:*:video/mp4:*&quot;&gt;http://h/" +
            std::to_string(i) + "&lt;/res&gt;&lt;/item&gt;";
  didl += "&lt;/DIDL-Lite&gt;";
  // Returned and total counts agree at 1500, so one browse is a complete listing and no second
  // page is due.
  std::string ans = "<s:Envelope><s:Body><u:BrowseResponse><Result>" + didl +
                    "</Result><NumberReturned>1500</NumberReturned><TotalMatches>1500</TotalMatches>"
                    "</u:BrowseResponse></s:Body></s:Envelope>";
  quorvane_fake_reset();
  quorvane_fake_set("GET", "http://h/d.xml", 200, nullptr, desc.data(), desc.size());
  quorvane_fake_set("POST", "http://h:80/cd", 200, nullptr, ans.data(), ans.size());
  tprch_set_io(quorvane_io_over_http(quorvane_http_fake(), nullptr));
  const char* s = "{\"RuntimeType\":\"DLNA\",\"UDN\":\"uuid:P\",\"Location\":\"http://h/d.xml\"}";
  ASSERT_EQ(tprch_list(s, ""), 0) << tprch_last_error();
  tpjson::Document d;
  ASSERT_TRUE(d.parse(tprch_result(), size_t(tprch_result_len()), tpjson::MODE_STRICT));
  ASSERT_EQ(d.root().size(), 1500u);  // past the registry's first 64 KiB buffer
  EXPECT_EQ(quorvane_fake_calls("POST", "http://h:80/cd"), 1);  // its retries did not browse again
  EXPECT_EQ(d.root().at(1499).get("name").get_str(), "Clip 1499");
  ASSERT_EQ(tprch_stream_url(s, "{\"id\":\"7\"}"), 0) << tprch_last_error();
  EXPECT_NE(std::string(tprch_result()).find("http://h/7"), std::string::npos);
  ASSERT_EQ(tprch_validate(s), 0) << tprch_last_error();
  EXPECT_NE(tprch_download(s, "{}"), 0);

  // What the user reads: each failure names its cause, not only its kind.
  quorvane_fake_fail("GET", "http://h/gone.xml", "Couldn't connect to server");
  // Each row is a call, its two arguments and the full error text. Validation takes one argument,
  // so a lambda without captures adapts it to the common pointer type and ignores the second. The
  // first row fails although uuid:P is already known, since validation reads the description
  // again; the next two use uuid:Q, which no earlier step has made known.
  const struct {
    int (*call)(const char*, const char*);
    const char *settings, *arg, *error;
  } failures[] = {
      {[](const char* st, const char*) { return tprch_validate(st); },
       "{\"RuntimeType\":\"DLNA\",\"UDN\":\"uuid:P\",\"Location\":\"http://h/gone.xml\"}", "",
       "DLNA.validate: network: description fetch failed: Couldn't connect to server (description URL "
       "http://h/gone.xml)"},
      {[](const char* st, const char*) { return tprch_validate(st); },
       "{\"RuntimeType\":\"DLNA\",\"UDN\":\"uuid:Q\"}", "",
       "DLNA.validate: not found: unknown device uuid:Q: no device found on the network has this UDN, and the "
       "settings give no description URL to ask"},
      {[](const char* st, const char* path) { return tprch_list(st, path); },
       "{\"RuntimeType\":\"DLNA\",\"UDN\":\"uuid:Q\",\"Location\":\"http://h/gone.xml\"}", "",
       "DLNA.list: network: description fetch failed: Couldn't connect to server"},
      {tprch_stream_url, s, "{\"id\":\"no-such\"}",
       "DLNA.stream_url: not found: entry id not in the last listing (browse first)"},
  };
  for (const auto& f : failures) {
    EXPECT_NE(f.call(f.settings, f.arg), 0) << f.settings;
    EXPECT_STREQ(tprch_last_error(), f.error);
  }
  // The registry lets go of the io before the fake behind it is reset.
  tprch_set_io(nullptr);
  tprch_reset();
  quorvane_fake_reset();
  // Stays loaded: the library keeps its tables for the life of the process.
}

}  // namespace
