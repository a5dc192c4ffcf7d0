/*
 * Exercises SSDP parsing, device keys, configuration, description parsing, URL resolution and the
 * device cache, through both the C API and the internal functions beneath it. Parsed packets lead
 * to a description fetch, and the resulting device is cached under a key until it says goodbye,
 * ages out or is removed. Answers come from the built-in fake or a Scripted transport, so no
 * network is needed. Configuration, cache, transport and last error are shared by the whole
 * process, which is why the fixture resets the library around each test and why the order of calls
 * inside a test matters.
 */
#include <string>

#include "dlna_fixture.h"

using namespace dlnatest;
using namespace tpdmc;

namespace {

// The reset runs on both sides: SetUp removes what an earlier suite left, and TearDown still runs
// when a failed ASSERT ends the test body early.
class DlnaDevices : public ::testing::Test {
 protected:
  void SetUp() override { reset_library(); }
  void TearDown() override { reset_library(); }
};

// Kinds are 1 for a search reply, 2 for alive, 3 for byebye, 0 for a packet to ignore and -1 for a
// wanted packet with a missing or over-long LOCATION. An advertised max-age of 30 comes back as
// the default 1800, while 120 is kept. A byebye needs no LOCATION.
TEST_F(DlnaDevices, SsdpPackets) {
  struct Case {
    std::string text;
    int kind;
    int max_age;
  } cases[] = {
      {alive("uuid:a::upnp:rootdevice", "http://10.0.0.5/d.xml", 30), 2, 1800},
      {alive("uuid:a::upnp:rootdevice", "http://10.0.0.5/d.xml", 120), 2, 120},
      {"NOTIFY * HTTP/1.1\r\nNT: upnp:rootdevice\r\nNTS: ssdp:byebye\r\nUSN: uuid:a\r\n\r\n", 3, 1800},
      {"HTTP/1.1 200 OK\r\nST: ssdp:all\r\nUSN: uuid:b\r\nLOCATION: http://h/x\r\n\r\n", 1, 1800},
      {"HTTP/1.1 404 Not Found\r\nST: x\r\nUSN: y\r\nLOCATION: http://h/\r\n\r\n", 0, 0},
      {"HTTP/1.1 200 OK\r\nST: x\r\nUSN: y\r\n\r\n", -1, 0},
      {"HTTP/1.1 200 OK\r\nST: x\r\nUSN: y\r\nLOCATION: " + std::string(600, 'l') + "\r\n\r\n", -1, 0},
      {"NOTIFY * HTTP/1.1\r\nNT: x\r\nNTS: ssdp:update\r\n\r\n", 0, 0},
      {"M-SEARCH * HTTP/1.1\r\nST: x\r\n\r\n", 0, 0},
      {"short", 0, 0},
  };
  for (const auto& c : cases) {
    ssdp_packet p;
    EXPECT_EQ(ssdp_parse_packet(c.text.data(), c.text.size(), &p), c.kind) << c.text;
    // max_age is compared only for accepted packets; for the others the table holds just a
    // placeholder 0.
    if (c.kind > 0) EXPECT_EQ(p.max_age, c.max_age) << c.text;
  }
  ASSERT_EQ(tpdmc_parse_ssdp(alive("uuid:a", "http://h/d").c_str()), 0);
  EXPECT_STREQ(tpdmc_last_json(),
               "{\"packet_kind\":2,\"st\":\"upnp:rootdevice\",\"usn\":\"uuid:a\",\"location\":\"http://h/d\","
               "\"max_age\":1800}");
  EXPECT_EQ(tpdmc_parse_ssdp("HTTP/1.1 404 x\r\n\r\n"), -1);
  EXPECT_STREQ(tpdmc_last_error(), "parse_ssdp: not an SSDP reply or alive NOTIFY (kind 0)");
}

// A key is the USN in lower case, cut at the first "::", so "uuid:abc::urn:..." and "uuid:ABC"
// meet in one cache entry. The "x-uuid:" prefix is dropped, but a plain "uuid:" stays part of the
// key.
TEST_F(DlnaDevices, DeviceKeys) {
  struct Case {
    const char* in;
    const char* key;
  } cases[] = {{"uuid:ABC", "uuid:abc"},
               {"uuid:abc::urn:schemas-upnp-org:device:MediaServer:1", "uuid:abc"},
               {"x-uuid:Q1::y", "q1"},
               {"plain", "plain"},
               {"", ""}};
  for (const auto& c : cases) {
    char k[80];
    device_key(c.in, k, sizeof k);
    EXPECT_STREQ(k, c.key) << c.in;
  }
}

// Numbers out of range are clamped and still return 0, whereas malformed text and unknown keys
// return -10 with a message. The rows run in order against the same g_cfg, so the checks after the
// loop see the last accepted value.
TEST_F(DlnaDevices, ConfigClamps) {
  struct Case {
    const char* key;
    const char* value;
    int rc;
    const char* err;
  } cases[] = {{"ssdp_port", "0", 0, nullptr},
               {"ssdp_port", "70000", 0, nullptr},
               {"ssdp_port", "12x", -10, "ssdp_port must be an integer"},
               {"ssdp_group", "239.255.255", -10, "ssdp_group must be an IPv4 literal"},
               {"ssdp_if", "1.2.3.256", -10, "ssdp_if must be an IPv4 literal"},
               {"nope", "1", -10, "unknown config key"},
               {"browse_page", "5000", 0, nullptr}};
  for (const auto& c : cases) {
    EXPECT_EQ(tpdmc_config(c.key, c.value), c.rc) << c.key << "=" << c.value;
    if (c.err) {
      EXPECT_STREQ(tpdmc_last_error(), c.err);
    }
  }
  // 70000 was clamped to 65535, and the later "12x" was refused without touching it.
  EXPECT_EQ(g_cfg.ssdp_port, 65535);
  EXPECT_EQ(g_cfg.browse_page, 1024);
  // A null value restores the defaults of the whole configuration, not just the named key:
  // ssdp_port is back at 1900 although only browse_page was named.
  EXPECT_EQ(tpdmc_config("browse_page", nullptr), 0);
  EXPECT_EQ(g_cfg.ssdp_port, 1900);
  EXPECT_EQ(g_cfg.browse_page, 256);
  // Either argument out of range gives -1. The call below passes arguments in range, so its -2 is
  // a different refusal, met with the fake in use.
  EXPECT_EQ(tpdmc_discover(4, 1000), -1);
  EXPECT_EQ(tpdmc_discover(1, 50), -1);
  tpdmc_use_fake();
  EXPECT_EQ(tpdmc_discover(1, 1000), -2);
  tpdmc_config("ssdp_disable", "0");
}

TEST_F(DlnaDevices, DescriptionsAndUrls) {
  // The relative control URL is resolved against the description's own address, keeping port 8200,
  // so the stored URL can be used directly.
  ASSERT_EQ(tpdmc_parse_description(
                description("uuid:S1", "urn:schemas-upnp-org:device:MediaServer:1", "/ctl/ContentDir").c_str(),
                "http://10.0.0.5:8200/rootDesc.xml"),
            0);
  EXPECT_NE(std::string(tpdmc_last_json()).find("\"kind\":1"), std::string::npos);
  EXPECT_NE(std::string(tpdmc_last_json()).find("\"control\":\"http://10.0.0.5:8200/ctl/ContentDir\""),
            std::string::npos);
  // A device that is neither server nor renderer still parses, with kind 0. Dropping it is left to
  // the step that adds devices to the cache.
  EXPECT_EQ(tpdmc_parse_description(description("uuid:B", "urn:schemas-upnp-org:device:Basic:1", "c").c_str(),
                                    "http://h/d"),
            0);
  EXPECT_NE(std::string(tpdmc_last_json()).find("\"kind\":0"), std::string::npos);
  EXPECT_EQ(tpdmc_parse_description("<root><device/></root>", "http://h/d"), -9);
  EXPECT_STREQ(tpdmc_last_error(), "parse_description: description has no UDN");
  // description() already contributes one service, so these nine make ten, and the parser keeps
  // the first 8 without failing.
  std::string nine;
  for (int i = 0; i < 9; ++i)
    nine += "<service><serviceType>urn:x:service:S" + std::to_string(i) + ":1</serviceType><controlURL>/c" +
            std::to_string(i) + "</controlURL></service>";
  device d;
  char err[256];
  std::string t = description("uuid:N", "urn:schemas-upnp-org:device:MediaRenderer:1", "/c", nine);
  ASSERT_EQ(desc_parse(t.data(), t.size(), "http://h/d", &d, err, sizeof err), 0);
  EXPECT_EQ(d.nsvc, 8);
  EXPECT_EQ(d.kind, 2);
  // 300 * 1024 is 307200 bytes, above the parser's 262144. Raising desc_max_bytes does not lift
  // that limit, so the text is refused even with the setting at 8388608.
  std::string big(300 * 1024, ' ');
  tpdmc_config("desc_max_bytes", "8388608");
  std::string bigdesc = description("uuid:Q", "urn:schemas-upnp-org:device:MediaServer:1", "/c") + big;
  EXPECT_EQ(tpdmc_parse_description(bigdesc.c_str(), "http://h/d"), -9);
  EXPECT_STREQ(tpdmc_last_error(), "parse_description: xml over 262144 bytes");
  tpdmc_config("desc_max_bytes", nullptr);

  // A resolved URL spells out its port, 80 for http and 443 for https, while an absolute rel is
  // returned as given. "c/d" against /a/b.xml replaces the last segment and gives /a/c/d. A base
  // that cannot be parsed yields null.
  struct U {
    const char* base;
    const char* rel;
    const char* want;
  } urls[] = {{"http://10.0.0.5:8200/rootDesc.xml", "ctl", "http://10.0.0.5:8200/ctl"},
              {"http://host/d.xml", "ctl", "http://host:80/ctl"},
              {"https://host/a/b.xml", "/x", "https://host:443/x"},
              {"http://host/a/b.xml", "c/d", "http://host:80/a/c/d"},
              {"http://h/", "http://other/x", "http://other/x"},
              {"nonsense", "x", nullptr},
              {"", "x", nullptr}};
  for (const auto& u : urls) {
    const char* r = tpdmc_resolve_url(u.base, u.rel);
    if (u.want) EXPECT_STREQ(r, u.want) << u.base << " " << u.rel;
    else EXPECT_EQ(r, nullptr) << u.base;
  }
}

// The steps build on each other: each block relies on the cache and the fake routes as the
// previous one left them.
TEST_F(DlnaDevices, InjectedPacketsAndExpiry) {
  const char* loc = "http://10.0.0.5:8200/rootDesc.xml";
  tpdmc_use_fake();
  ASSERT_EQ(tpdmc_fake_set(loc, 200,
                           description("uuid:ABC", "urn:schemas-upnp-org:device:MediaServer:1", "/ctl").c_str()),
            0);
  EXPECT_EQ(tpdmc_fake_ssdp(alive("uuid:abc::upnp:rootdevice", loc).c_str()), 0);
  EXPECT_EQ(tpdmc_fake_calls(loc), 1);
  EXPECT_EQ(tpdmc_fake_calls(nullptr), 1);
  // A repeated alive for a cached device does not fetch again, so the count for this URL stays at
  // 1.
  EXPECT_EQ(tpdmc_fake_ssdp(alive("uuid:abc::upnp:rootdevice", loc).c_str()), 0);
  EXPECT_EQ(tpdmc_fake_calls(loc), 1);
  EXPECT_EQ(tpdmc_device_count(), 1);
  // Lookup ignores case because it goes by key, while the JSON keeps the UDN as the description
  // spelled it. An index past the end gives an empty string, not null.
  EXPECT_EQ(tpdmc_find_device("UUID:abc"), 0);
  EXPECT_NE(std::string(tpdmc_device_json(0)).find("\"udn\":\"uuid:ABC\""), std::string::npos);
  EXPECT_STREQ(tpdmc_device_json(5), "");
  EXPECT_EQ(tpdmc_fake_ssdp("NOTIFY * HTTP/1.1\r\nNT: upnp:rootdevice\r\nNTS: ssdp:byebye\r\nUSN: "
                            "uuid:abc::upnp:rootdevice\r\n\r\n"),
            0);
  EXPECT_EQ(tpdmc_device_count(), 0);

  // Failing fetches leave nothing cached.
  tpdmc_fake_fail(loc, nullptr);
  EXPECT_EQ(tpdmc_fake_ssdp(alive("uuid:abc", loc).c_str()), -9);
  EXPECT_STREQ(tpdmc_last_error(), "description fetch failed: fake: transport failure");
  EXPECT_EQ(tpdmc_fake_ssdp(alive("uuid:zz", "http://nowhere/d").c_str()), -9);
  EXPECT_STREQ(tpdmc_last_error(), "description fetch failed: fake: no route for this URL");
  // The fetch succeeds here and in the next case; the refusal comes from the content, first a kind
  // that is not media, then a page without a UDN.
  tpdmc_fake_set("http://h/basic", 200, description("uuid:B", "urn:schemas-upnp-org:device:Basic:1", "/c").c_str());
  EXPECT_EQ(tpdmc_fake_ssdp(alive("uuid:B", "http://h/basic").c_str()), -9);
  EXPECT_STREQ(tpdmc_last_error(),
               "Shelf is urn:schemas-upnp-org:device:Basic:1: not a media device (Hue-style false positive dropped)");
  tpdmc_fake_set("http://h/page", 200, "<html><body>Welcome</body></html>");
  EXPECT_EQ(tpdmc_fake_ssdp(alive("uuid:W", "http://h/page").c_str()), -9);
  EXPECT_STREQ(tpdmc_last_error(), "description has no UDN");
  EXPECT_EQ(tpdmc_device_count(), 0);
  EXPECT_EQ(tpdmc_fake_set(nullptr, 200, "x"), -1);
  EXPECT_EQ(tpdmc_fake_calls("http://never"), 0);

  // A device seen 60 s ago with max-age 60 is gone.
  tpdmc_fake_set(loc, 200, description("uuid:E", "urn:schemas-upnp-org:device:MediaServer:1", "/ctl").c_str());
  // The 60 has to survive parsing: were it replaced by 1800, as 30 is, the device would still be
  // present after the shift below.
  ASSERT_EQ(tpdmc_fake_ssdp(alive("uuid:E", loc, 60).c_str()), 0);
  {
    // device_at_locked hands out a pointer into the shared cache, so the lock is held while
    // last_seen is changed. The field counts milliseconds: 60000 is the full 60 s, and an age
    // equal to max-age already counts as expired.
    std::lock_guard<std::recursive_mutex> g(lock());
    device_at_locked(0)->last_seen -= 60000;
  }
  EXPECT_EQ(tpdmc_device_count(), 0);

  // The cache holds at most 64.
  for (int i = 0; i < 65; ++i) {
    std::string u = "http://h/d" + std::to_string(i), id = "uuid:n" + std::to_string(i);
    tpdmc_fake_set(u.c_str(), 200, description(id, "urn:schemas-upnp-org:device:MediaServer:1", "/c").c_str());
    int rc = tpdmc_fake_ssdp(alive(id, u).c_str());
    EXPECT_EQ(rc, i < 64 ? 0 : -9) << i;
  }
  EXPECT_STREQ(tpdmc_last_error(), "device cache full (64)");
  EXPECT_EQ(tpdmc_forget("uuid:n3"), 0);
  EXPECT_EQ(tpdmc_forget("uuid:n3"), -4);
  tpdmc_config("ssdp_disable", "0");
}

// The reset left no transport installed, so adding a well-formed packet fails with -1 before
// anything can be fetched.
TEST_F(DlnaDevices, NothingInstalled) {
  ssdp_packet p;
  std::string a = alive("uuid:x", "http://h/d");
  ssdp_parse_packet(a.data(), a.size(), &p);
  char err[256];
  EXPECT_EQ(devices_add_from_reply(&p, nullptr, err, sizeof err), -1);
  EXPECT_STREQ(err, "no quorvane_io backend");
}

TEST_F(DlnaDevices, LiveLocationMustBeTheSender) {
  Scripted s;
  s.get = [](const std::string&) {
    return Reply{0, 200, description("uuid:L", "urn:schemas-upnp-org:device:MediaServer:1", "/ctl")};
  };
  tpdmc_set_io(&s.io);
  // Given a sender address, a location is accepted only as plain http on that same address,
  // without user info; https on the right host is refused too.
  struct Case {
    const char* location;
    const char* sender;
    int rc;
  } cases[] = {{"http://10.1.1.1:8200/d.xml", "10.1.1.1", 0},
               {"http://10.1.1.2:8200/d.xml", "10.1.1.1", -1},
               {"https://10.1.1.1/d.xml", "10.1.1.1", -1},
               {"file:///etc/passwd", "10.1.1.1", -1},
               {"http://user@10.1.1.1/d.xml", "10.1.1.1", -1}};
  for (const auto& c : cases) {
    // Without this, the uuid:L cached by the first row would still be known to the rows after it.
    tpdmc_devices_clear();
    ssdp_packet p;
    std::string a = alive("uuid:L", c.location);
    ASSERT_EQ(ssdp_parse_packet(a.data(), a.size(), &p), 2);
    char err[256];
    EXPECT_EQ(devices_add_from_reply(&p, c.sender, err, sizeof err), c.rc) << c.location;
  }
  // Only the accepted row reached the transport: the other four were refused before any request
  // went out.
  EXPECT_EQ(s.gets, 1);
  // Control URLs on another host are dropped.
  tpdmc_devices_clear();
  s.get = [](const std::string&) {
    return Reply{0, 200, description("uuid:L", "urn:schemas-upnp-org:device:MediaServer:1", "http://evil/ctl")};
  };
  ssdp_packet p;
  std::string a = alive("uuid:L", "http://10.1.1.1/d.xml");
  ssdp_parse_packet(a.data(), a.size(), &p);
  char err[256];
  // The device itself is still added; only its service is left out, hence nsvc 0.
  ASSERT_EQ(devices_add_from_reply(&p, "10.1.1.1", err, sizeof err), 0);
  device d;
  ASSERT_TRUE(device_copy("uuid:L", &d));
  EXPECT_EQ(d.nsvc, 0);
}

}  // namespace
