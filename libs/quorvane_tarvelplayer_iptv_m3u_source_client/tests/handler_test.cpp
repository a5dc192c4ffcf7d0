// Handler answers through the library's own entry points and the fake server.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "internal.h"
#include "tpiptv.h"
#include "tpjson.h"

namespace {

// Four channels in four groups: News, A/B, the fallback for an entry without a group, and /News
// with a leading slash. The control byte in the first name and the slashes in groups and names
// exercise the clean-up of displayed text, while the two EXTVLCOPT lines supply the playback
// headers of the first channel.
const char* kGrouped =
    "#EXTM3U\n"
    "#EXTINF:-1 tvg-id=\"n1\" tvg-name=\"News One\" tvg-logo=\"http://l/n1.png\" group-title=\"News\","
    "News\x01One\n"
    "#EXTVLCOPT:http-user-agent=Box/1.0\n"
    "#EXTVLCOPT:http-referrer=\"http://ref/\"\n"
    "http://m/n1\n"
    "#EXTINF:-1 group-title=\"A/B\",Slash/Name\nhttp://m/ab\n"
    "#EXTINF:-1,Loose\nrtmp://m/loose\n"
    "#EXTINF:-1 group-title=\"/News\",Tricky\nhttp://m/tricky\n";

// With no group on either entry, the root lists the channels themselves instead of folders.
const char* kFlat = "#EXTM3U\n#EXTINF:-1,One\nhttp://m/1\n#EXTINF:-1,Two\nudp://@239.0.0.1:5000\n";

// The URL goes into the JSON unescaped, so it must not contain a quote or a backslash.
std::string settings(const std::string& url) { return "{\"URL\":\"" + url + "\"}"; }

// Tests go through the exported functions, with answers scripted in the library's built-in fake.
// Both lists are set up beforehand, and a test adds further routes where it needs them. The
// transport, cache and maximum age are global to the library, so SetUp puts them into a known
// state each time.
class IptvHandler : public ::testing::Test {
 protected:
  void SetUp() override {
    tpiptv_use_fake();
    tpiptv_fake_reset();
    tpiptv_cache_clear();
    tpiptv_cache_set_max_age(21600);
    ASSERT_EQ(tpiptv_fake_set("http://h/g.m3u", 200, kGrouped), 0);
    ASSERT_EQ(tpiptv_fake_set("http://h/flat.m3u", 200, kFlat), 0);
  }
  void TearDown() override { tpiptv_set_io(nullptr); }
  // Copies the buffer on failure as well, so out then holds the error JSON. Being a copy, it stays
  // valid when the next call overwrites buf.
  int call_list(const std::string& url, const char* path) {
    int rc = tpiptv_list(settings(url).c_str(), path, buf, sizeof buf);
    out = buf;
    return rc;
  }
  char buf[65536];
  std::string out;
};

TEST_F(IptvHandler, ValidateKeepsOrderAndMintsIds) {
  // RuntimeType appears twice with wrong values and ID is empty: both RuntimeType members are
  // dropped, the right one is appended, and a new ID follows it. The other members keep their
  // order.
  const std::string in = "{\"RuntimeType\":\"X\",\"URL\":\"http://h/g.m3u\",\"ID\":\"\",\"Name\":\"n\",\"RuntimeType\":\"Y\"}";
  ASSERT_EQ(tpiptv_validate(in.c_str(), buf, sizeof buf), 0) << buf;
  std::string a = buf;
  const std::string head = "{\"URL\":\"http://h/g.m3u\",\"Name\":\"n\",\"RuntimeType\":\"IPTV\",\"ID\":\"";
  // An ID has 36 characters, and the closing quote and brace add 2. The size is asserted first
  // because the substr calls below depend on it.
  ASSERT_EQ(a.size(), head.size() + 36 + 2);
  EXPECT_EQ(a.substr(0, head.size()), head);
  EXPECT_EQ(a.substr(a.size() - 2), "\"}");
  std::string id = a.substr(head.size(), 36);
  // In a version 4 UUID the character at index 14 is the version digit 4, and the one at index 19
  // carries the variant, so it is 8, 9, a or b.
  EXPECT_EQ(id[14], '4');
  EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
  EXPECT_EQ(std::string(tpiptv_result_json()), a);
  EXPECT_STREQ(tpiptv_last_error(), "");

  ASSERT_EQ(tpiptv_validate("{\"URL\":\"http://h/g.m3u\",\"ID\":\"keep\"}", buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "{\"URL\":\"http://h/g.m3u\",\"ID\":\"keep\",\"RuntimeType\":\"IPTV\"}");
  // Only an empty ID was replaced above; a number is passed through unchanged and keeps its place.
  ASSERT_EQ(tpiptv_validate("{\"URL\":\"http://h/g.m3u\",\"ID\":7}", buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "{\"URL\":\"http://h/g.m3u\",\"ID\":7,\"RuntimeType\":\"IPTV\"}");
  // Validate always goes to the server.
  EXPECT_EQ(tpiptv_fake_calls("http://h/g.m3u"), 3);
}

TEST_F(IptvHandler, SettingsAndInputErrors) {
  // 9 + 2040 = 2049 characters. The URL has no route, and an unrouted URL answers 404 with code
  // -2, so the -8 expected below shows the length is refused before a request is made.
  const std::string long_url = "http://h/" + std::string(2040, 'a');
  struct {
    const char* settings;
    int code;
    std::string msg;
  } cases[] = {
      {nullptr, -8, "settings_json is NULL"},
      {"[1]", -8, "settings_json is not a JSON object"},
      {"{\"URL\":", -8, "settings_json is not a JSON object"},
      {"{\"URL\":5}", -8, "URL is not a string"},
      {"{\"URL\":\"ftp://h/x.m3u\"}", -8, "URL is not an absolute http(s) URL: ftp://h/x.m3u"},
      {"{\"URL\":\"http:/h/x.m3u\"}", -8, "URL is not an absolute http(s) URL: http:/h/x.m3u"},
      {"{\"URL\":\"http://u:pw@h/x?key=1\",\"x\":1}", -4, "network: fake: transport failure (http://h/x?<redacted>)"},
  };
  // Only the last row gets as far as the transport; the other rows fail while the settings are
  // read. Its message must show the URL without the login and the query.
  ASSERT_EQ(tpiptv_fake_fail("http://u:pw@h/x?key=1", nullptr), 0);
  for (auto& c : cases) {
    SCOPED_TRACE(c.msg);
    EXPECT_EQ(tpiptv_validate(c.settings, buf, sizeof buf), c.code);
    EXPECT_EQ(std::string(tpiptv_last_error()), c.msg);
    // The same message has to arrive both ways, through tpiptv_last_error and as the error member
    // of strict JSON in the buffer.
    tpjson::Document d;
    ASSERT_TRUE(d.parse(buf, tpjson::MODE_STRICT));
    EXPECT_EQ(d.root().get("error").get_str(), c.msg);
  }
  EXPECT_EQ(tpiptv_validate(settings(long_url).c_str(), buf, sizeof buf), -8);

  // A bad byte from the transport reaches the error JSON as '?'.
  ASSERT_EQ(tpiptv_fake_fail("http://h/bad", "oops \xFF here"), 0);
  EXPECT_EQ(tpiptv_list(settings("http://h/bad").c_str(), "", buf, sizeof buf), -4);
  EXPECT_STREQ(buf, "{\"error\":\"network: oops ? here (http://h/bad)\"}");

  // Both entries are skipped: local.ts is not an absolute URL, and the second entry has an empty
  // name. A list with nothing left to play is an error, not an empty answer.
  ASSERT_EQ(tpiptv_fake_set("http://h/none.m3u", 200, "#EXTM3U\n#EXTINF:-1,x\nlocal.ts\n#EXTINF:-1,\nhttp://m/x\n"), 0);
  EXPECT_EQ(tpiptv_validate(settings("http://h/none.m3u").c_str(), buf, sizeof buf), -5);
  EXPECT_STREQ(tpiptv_last_error(), "playlist has no playable entries (2 skipped)");

  EXPECT_EQ(tpiptv_fake_set("http://h/x", 200, nullptr), -8);
  EXPECT_EQ(tpiptv_fake_set(nullptr, 200, "x"), -8);
  EXPECT_EQ(tpiptv_fake_fail(nullptr, "x"), -8);
  EXPECT_EQ(tpiptv_download("{}", "{}", buf, sizeof buf), -6);
  EXPECT_STREQ(tpiptv_last_error(), "IPTV sources do not download");
}

TEST_F(IptvHandler, NewUserMistakesGiveOneClearMessage) {
  tpiptv_fake_set("http://h/page.html", 200, "<!doctype html><html><body><a href=\"http://x/\">x</a></body></html>");
  tpiptv_fake_set("http://h/live.m3u8", 200, "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:6\n#EXTINF:6,\ns1.ts\n");
  // missing.m3u has no route, which the fake answers with 404. The HLS manifest also begins with
  // #EXTM3U, so it has to be told apart by its other tags before its segments are taken for
  // channels.
  struct {
    const char* url;
    int code;
    const char* msg;
  } cases[] = {
      {"http://h/page.html", -5, "not an M3U playlist (detected streaming-list)"},
      {"http://h/live.m3u8", -5, "not an M3U playlist: HLS manifest detected; not parsed as playlist items"},
      {"http://h/missing.m3u", -2, "HTTP 404 from http://h/missing.m3u"},
      {"http://h/huge.m3u", -5, "body exceeds 64 MiB from http://h/huge.m3u"},
  };
  // The 8 bytes of the header line come on top of a full cap, so the body is 8 bytes too long.
  std::string huge = "#EXTM3U\n" + std::string(TPIPTV_BODY_CAP, '#');
  tpiptv_fake_set("http://h/huge.m3u", 200, huge.c_str());
  // Assigning a new string lets go of the large buffer, where clear would normally keep the
  // capacity.
  huge = std::string();
  for (auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(tpiptv_list(settings(c.url).c_str(), "", buf, sizeof buf), c.code);
    EXPECT_STREQ(tpiptv_last_error(), c.msg);
  }
  // A Latin-1 list is read through the fallbacks and lists its names in UTF-8.
  tpiptv_fake_set("http://h/latin1.m3u", 200, "#EXTM3U\n#EXTINF:-1,Caf\xE9 T\xE9l\xE9\nhttp://m/c\n");
  // Each byte E9 is not valid UTF-8 where it stands; read as Latin-1 it is U+00E9, which is
  // written as C3 A9.
  ASSERT_EQ(tpiptv_list(settings("http://h/latin1.m3u").c_str(), "", buf, sizeof buf), 0) << buf;
  EXPECT_NE(std::string(buf).find("\"name\":\"Caf\xC3\xA9 T\xC3\xA9l\xC3\xA9\""), std::string::npos) << buf;
}

TEST_F(IptvHandler, ListRootGroupsAndPaths) {
  ASSERT_EQ(call_list("http://h/g.m3u", ""), 0) << out;
  // Folders come in the order in which their groups first appear. The id and path keep the raw
  // group name, while the displayed name has U+2215 in place of a slash. The literal is split
  // before B because B is a hex digit and would otherwise be read as part of the escape.
  EXPECT_EQ(out,
            "[{\"id\":\"/News\",\"name\":\"News\",\"path\":\"/News\",\"folder\":true,\"is_folder\":true,\"size\":-1,"
            "\"count\":1},"
            "{\"id\":\"/A/B\",\"name\":\"A\xE2\x88\x95" "B\",\"path\":\"/A/B\",\"folder\":true,\"is_folder\":true,"
            "\"size\":-1,\"count\":1},"
            "{\"id\":\"/Other\",\"name\":\"Other\",\"path\":\"/Other\",\"folder\":true,\"is_folder\":true,"
            "\"size\":-1,\"count\":1},"
            "{\"id\":\"//News\",\"name\":\"\xE2\x88\x95News\",\"path\":\"//News\",\"folder\":true,"
            "\"is_folder\":true,\"size\":-1,\"count\":1}]");
  std::string root = out;
  // An empty path, "/", "root" and a null path all mean the root.
  for (const char* p : {"/", "root"}) {
    ASSERT_EQ(call_list("http://h/g.m3u", p), 0);
    EXPECT_EQ(out, root);
  }
  EXPECT_EQ(tpiptv_list(settings("http://h/g.m3u").c_str(), nullptr, buf, sizeof buf), 0);

  ASSERT_EQ(call_list("http://h/g.m3u", "/News"), 0);
  tpjson::Document d;
  ASSERT_TRUE(d.parse(out, tpjson::MODE_STRICT));
  tpjson::Value ch = d.root().at(0);
  // Collecting the keys in order pins the layout of a channel object, since members are part of
  // the text a caller receives.
  std::string keys;
  for (tpjson::Member m : ch.members()) keys += std::string(m.key) + ",";
  EXPECT_EQ(keys, "id,name,path,folder,is_folder,size,group,tvg_id,tvg_name,tvg_logo,stream_url,");
  std::string id(ch.get("id").get_str());
  EXPECT_EQ(id.size(), 16u);
  // The control byte between the two words of the playlist name has become a space.
  EXPECT_EQ(ch.get("name").get_str(), "News One");
  EXPECT_EQ(ch.get("path").get_str(), "/News/" + id);
  EXPECT_EQ(ch.get("tvg_logo").get_str(), "http://l/n1.png");
  std::string news = out;
  // The leading slash of a folder path may be left out.
  ASSERT_EQ(call_list("http://h/g.m3u", "News"), 0);
  EXPECT_EQ(out, news);
  // "//News": the text after the slash names the group "/News".
  ASSERT_EQ(call_list("http://h/g.m3u", "//News"), 0);
  EXPECT_NE(out.find("Tricky"), std::string::npos);
  ASSERT_EQ(call_list("http://h/g.m3u", "/A/B"), 0);
  EXPECT_NE(out.find("Slash\xE2\x88\x95Name"), std::string::npos);
  ASSERT_EQ(call_list("http://h/g.m3u", "/Other"), 0);
  // A channel without a group reports the fallback name, so its group matches the folder it is
  // listed in.
  EXPECT_NE(out.find("\"group\":\"Other\""), std::string::npos);
  EXPECT_EQ(call_list("http://h/g.m3u", "/Nope"), -2);
  EXPECT_STREQ(tpiptv_last_error(), "folder not found");
  // One request served every listing so far, the failed one included; browsing folders works from
  // the cached list.
  EXPECT_EQ(tpiptv_fake_calls("http://h/g.m3u"), 1);

  ASSERT_EQ(call_list("http://h/flat.m3u", "/"), 0);
  ASSERT_TRUE(d.parse(out, tpjson::MODE_STRICT));
  ASSERT_EQ(d.root().size(), 2u);
  // In a flat list the group stays empty and the path is just the slash and the id. The fallback
  // folder exists only when some entry has a group, so asking for it here fails.
  EXPECT_EQ(d.root().at(1).get("group").get_str(), "");
  EXPECT_EQ(d.root().at(1).get("path").get_str(), "/" + std::string(d.root().at(1).get("id").get_str()));
  EXPECT_EQ(d.root().at(1).get("stream_url").get_str(), "udp://@239.0.0.1:5000");
  EXPECT_EQ(call_list("http://h/flat.m3u", "/Other"), -2);
}

TEST_F(IptvHandler, StreamUrlByIdAndByUrl) {
  ASSERT_EQ(call_list("http://h/g.m3u", "/News"), 0);
  tpjson::Document d;
  ASSERT_TRUE(d.parse(out, tpjson::MODE_STRICT));
  std::string id(d.root().at(0).get("id").get_str());
  const std::string s = settings("http://h/g.m3u");
  // The header values come from the EXTVLCOPT lines of the playlist; the quotes around the
  // referrer are gone.
  const std::string want = "{\"url\":\"http://m/n1\",\"headers\":{\"User-Agent\":\"Box/1.0\",\"Referer\":\"http://ref/\"}}";
  ASSERT_EQ(tpiptv_stream_url(s.c_str(), ("{\"id\":\"" + id + "\"}").c_str(), buf, sizeof buf), 0);
  EXPECT_EQ(std::string(buf), want);
  // An id is matched without regard to letter case.
  std::string upper = id;
  for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
  ASSERT_EQ(tpiptv_stream_url(s.c_str(), ("{\"id\":\"" + upper + "\"}").c_str(), buf, sizeof buf), 0);
  EXPECT_EQ(std::string(buf), want);

  int calls = tpiptv_fake_calls(nullptr);
  // An id that is a number is ignored and url is used. A relative stream_url, however, is not
  // rescued by a usable url beside it, because stream_url is looked at first. The rtmp scheme
  // passes and file is refused. A direct URL carries no headers, as there is no playlist entry to
  // take them from.
  struct {
    const char* entry;
    int code;
    const char* result;
  } cases[] = {
      {"{\"id\":\"zzzzzzzzzzzzzzzz\"}", -2, "{\"error\":\"entry id not found\"}"},
      {"{\"id\":\"0000000000000000\"}", -2, "{\"error\":\"entry id not found\"}"},
      {"{\"stream_url\":\"rtmp://m/x\"}", 0, "{\"url\":\"rtmp://m/x\",\"headers\":{}}"},
      {"{\"id\":5,\"url\":\"http://m/u\"}", 0, "{\"url\":\"http://m/u\",\"headers\":{}}"},
      {"{\"stream_url\":\"live/x.ts\",\"url\":\"http://m/u\"}", -8,
       "{\"error\":\"entry_json has neither id nor an absolute stream_url\"}"},
      {"{\"stream_url\":\"file:///etc/passwd\"}", -8,
       "{\"error\":\"entry_json has neither id nor an absolute stream_url\"}"},
      {"[]", -8, "{\"error\":\"entry_json is not a JSON object\"}"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.entry);
    EXPECT_EQ(tpiptv_stream_url(s.c_str(), c.entry, buf, sizeof buf), c.code);
    EXPECT_STREQ(buf, c.result);
  }
  // Only the all-zero id needed the playlist, and it came from the cache.
  EXPECT_EQ(tpiptv_fake_calls(nullptr), calls);
}

TEST_F(IptvHandler, SmallBufferKeepsTheWholeAnswer) {
  ASSERT_EQ(call_list("http://h/flat.m3u", ""), 0);
  std::string full = out;
  // The buffer has room for the text but not for its terminator. Filling it with x makes the
  // terminator written at index 0 visible.
  std::vector<char> small(full.size(), 'x');  // one byte short
  EXPECT_EQ(tpiptv_list(settings("http://h/flat.m3u").c_str(), "", small.data(), int32_t(small.size())), -9);
  EXPECT_EQ(small[0], '\0');
  // The answer is not lost: a caller can take it from tpiptv_result_json, or allocate the size
  // named in the message and call again.
  EXPECT_EQ(std::string(tpiptv_result_json()), full);
  EXPECT_EQ(std::string(tpiptv_last_error()), "output buffer too small: need " + std::to_string(full.size() + 1) + " bytes");
  tpjson::Document d;
  ASSERT_TRUE(d.parse(tpiptv_stats_json(), tpjson::MODE_STRICT));
  // A buffer that is too small is the caller's matter and does not count as an error in the
  // statistics.
  EXPECT_EQ(d.root().get("cache").get("errors").get_uint(), 0u);
}

TEST(IptvHandlerIo, TransportSelection) {
  tpiptv_set_io(nullptr);
  // A cached list could be answered without a transport, so the cache must be empty for the
  // missing backend to show.
  tpiptv_cache_clear();
  char buf[512];
  const std::string s = settings("http://h/flat.m3u");
  EXPECT_EQ(tpiptv_list(s.c_str(), "", buf, sizeof buf), -8);
  EXPECT_STREQ(tpiptv_last_error(), "no quorvane_io backend");
  quorvane_io bare{};
  // This backend has only the plain http_get. The library needs the quorvane_http transport behind
  // it and reports -6, not the -8 it gives when no backend is set.
  bare.http_get = [](void*, const char*, char**, int64_t*, char**) { return -1; };
  tpiptv_set_io(&bare);
  EXPECT_EQ(tpiptv_list(s.c_str(), "", buf, sizeof buf), -6);
  EXPECT_STREQ(tpiptv_last_error(), "the quorvane_io carries no quorvane_http transport (http://h/flat.m3u)");
  // bare is a local object, so the library must let go of it before the test returns.
  tpiptv_set_io(nullptr);
  EXPECT_EQ(tpiptv_list(s.c_str(), "", buf, sizeof buf), -8);
  EXPECT_STREQ(tpiptv_runtime_type(), "IPTV");
  EXPECT_EQ(tpiptv_caps(), 35u);
  EXPECT_STREQ(tpiptv_version(), "1.1.0");
}

TEST(IptvStats, CountersInTheJson) {
  // The whole text is compared, so each source of counts has to be reset first: the cache, the
  // validators and the fake. The key order is pinned as well.
  tpiptv_cache_clear();
  tpiptv_validators_clear_for_tests();
  tpiptv_use_fake();
  tpiptv_fake_reset();
  tpiptv_cache_set_max_age(21600);
  EXPECT_STREQ(tpiptv_stats_json(),
               "{\"cache\":{\"hits\":0,\"misses\":0,\"revalidated\":0,\"parses\":0,\"evictions\":0,\"errors\":0,"
               "\"entries\":0,\"vlcopt_mismatch\":0,\"max_age_s\":21600},\"http\":{\"requests\":0,\"not_modified\":0,"
               "\"validators_stored\":0,\"transport_errors\":0},\"fake\":{\"calls\":0}}");
  char buf[4096];
  tpiptv_fake_set("http://h/s.m3u", 200, kFlat);
  ASSERT_EQ(tpiptv_list(settings("http://h/s.m3u").c_str(), "", buf, sizeof buf), 0);
  ASSERT_EQ(tpiptv_list(settings("http://h/s.m3u").c_str(), "", buf, sizeof buf), 0);
  // The unknown folder is found missing only after the list came from the cache, so this call adds
  // the second hit although it fails.
  EXPECT_EQ(tpiptv_list(settings("http://h/s.m3u").c_str(), "/x", buf, sizeof buf), -2);
  // A negative age is refused and the old value of 21600 stays in force. Two calls have now
  // failed, yet errors stands at 1.
  EXPECT_EQ(tpiptv_cache_set_max_age(-1), -8);
  EXPECT_STREQ(tpiptv_stats_json(),
               "{\"cache\":{\"hits\":2,\"misses\":1,\"revalidated\":0,\"parses\":1,\"evictions\":0,\"errors\":1,"
               "\"entries\":1,\"vlcopt_mismatch\":0,\"max_age_s\":21600},\"http\":{\"requests\":1,\"not_modified\":0,"
               "\"validators_stored\":0,\"transport_errors\":0},\"fake\":{\"calls\":1}}");
  tpiptv_set_io(nullptr);
}

}  // namespace
