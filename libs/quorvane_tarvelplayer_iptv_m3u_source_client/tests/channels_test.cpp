// The channel table built from playlist bodies.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "internal.h"

namespace {

// Feeds small playlists to parse_body and checks the channels, groups, counters and messages that
// come out; the last tests call the arena and URI helpers directly. build fills a Built, whose
// destructor frees the playlist when the test scope ends. That also happens after a refused body,
// when p is still null, so playlist_free has to accept null. Names are stored as arena offsets,
// which names and group_names turn into strings for comparison.
struct Built {
  int rc = 0;
  std::string err;
  tpiptv_playlist* p = nullptr;
  ~Built() { playlist_free(p); }
};

void build(Built* b, const std::string& text) {
  // parse_body takes over this buffer, so it must come from malloc and is not freed here. Copying
  // by size keeps NUL bytes inside the text, and the extra byte holds a terminator that the passed
  // length leaves out.
  char* body = static_cast<char*>(std::malloc(text.size() + 1));
  std::memcpy(body, text.data(), text.size());
  body[text.size()] = 0;
  char err[400] = "";
  b->rc = parse_body("http://h/list.m3u", body, text.size(), 1, &b->p, err, sizeof err);
  b->err = err;
}

std::vector<std::string> names(const tpiptv_playlist* p, const tpiptv_group& g) {
  std::vector<std::string> o;
  // Members are indexes into the channel list, not channels themselves.
  for (int32_t c : g.members) o.push_back(p->str(p->channels[size_t(c)].name));
  return o;
}

std::vector<std::string> group_names(const tpiptv_playlist* p) {
  std::vector<std::string> o;
  for (auto& g : p->groups) o.push_back(p->str(g.name));
  return o;
}

// Each refusal gives -5 and no playlist. The parser reads CUE and streaming lists without error,
// so those messages name the detected format, while the HLS and unknown cases carry the parser's
// own text.
TEST(IptvChannels, RefusedBodies) {
  struct Case {
    std::string text;
    const char* err;
  } cases[] = {
      {"#EXTM3U\n#EXT-X-TARGETDURATION:6\nseg.ts\n",
       "not an M3U playlist: HLS manifest detected; not parsed as playlist items"},
      {"FILE \"a.wav\" WAVE\nTRACK 01 AUDIO\nINDEX 01 00:00:00\n", "not an M3U playlist (detected cue)"},
      {"http://h/a\nhttp://h/b\n", "not an M3U playlist (detected streaming-list)"},
      {"<!doctype html><title>Login</title>", "not an M3U playlist: unknown playlist format"},
      {"", "empty body"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Built b;
    build(&b, c.text);
    EXPECT_EQ(b.rc, -5);
    EXPECT_EQ(b.err, c.err);
    EXPECT_EQ(b.p, nullptr);
  }
}

// Of 17 entries 9 are kept. The skipped ones are the entry with neither title nor tvg-name, the
// relative, file, drive, data and pipe locations, the host with a space, and the long URL, whose 9
// + 2040 = 2049 characters pass TPIPTV_URL_MAX.
TEST(IptvChannels, SchemesNamesAndSkips) {
  Built b;
  build(&b,
        "#EXTM3U\n"
        "#EXTINF:-1,Web\nhttp://h/1\n"
        "#EXTINF:-1,Secure\nHTTPS://h/2\n"
        "#EXTINF:-1,Rtmp\nrtmp://h/live\n"
        "#EXTINF:-1,Multicast\nudp://@239.0.0.1:1234\n"
        "#EXTINF:-1,Rtp\nrtp://239.0.0.2:5004\n"
        "#EXTINF:-1,Rtsp\nrtsp://cam/s\n"
        "#EXTINF:-1 tvg-name=\"From tvg\",\nhttp://h/tvg\n"
        "#EXTINF:-1,Nameless but tvg-name empty\nhttp://h/ok\n"
        "#EXTINF:-1 tvg-name=\"\",\nhttp://h/noname\n"
        "#EXTINF:-1,Relative\nlive/3.ts\n"
        "#EXTINF:-1,File\nfile:///etc/passwd\n"
        "#EXTINF:-1,Drive\nC:\\media\\a.ts\n"
        "#EXTINF:-1,Data\ndata:video/mp2t;base64,AAAA\n"
        "#EXTINF:-1,Pipe\npipe:0\n"
        "#EXTINF:-1,Space\nhttp://bad host/x\n"
        "#EXTINF:-1,Long\nhttp://h/" + std::string(2040, 'a') + "\n"
        "#EXTINF:-1,Bad\xC0\xAF" "byte\nhttp://h/\xED\xA0\x80\n");
  ASSERT_EQ(b.rc, 0) << b.err;
  const tpiptv_playlist* p = b.p;
  // No entry has a group, so the list is flat and the channels sit in ungrouped.
  EXPECT_EQ(p->flat, 1);
  EXPECT_EQ(names(p, p->ungrouped),
            (std::vector<std::string>{"Web", "Secure", "Rtmp", "Multicast", "Rtp", "Rtsp", "From tvg",
                                      "Nameless but tvg-name empty", "Bad\xEF\xBF\xBD\xEF\xBF\xBD" "byte"}));
  EXPECT_EQ(p->skipped, 8);
  // The id is computed over the repaired location.
  const tpiptv_channel& bad = p->channels.back();
  // The three bytes ED A0 80 each become EF BF BD. The hashed bytes end in 0x1F, so the expected
  // string carries it too.
  const std::string repaired = "http://h/\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\x1F";
  EXPECT_EQ(std::string(p->str(bad.location)) + "\x1F", repaired);
  uint64_t id = tpiptv_fnv1a(repaired.data(), repaired.size(), TPIPTV_FNV_BASIS);
  EXPECT_EQ(bad.id, id);
}

TEST(IptvChannels, GroupsOtherAndDuplicates) {
  Built b;
  build(&b,
        "#EXTM3U\n"
        "#EXTINF:-1 group-title=\"News\",N1\nhttp://h/n1\n"
        "#EXTINF:-1,Loose\nhttp://h/loose\n"
        "#EXTINF:-1 group-title=\"Sport\",S1\nhttp://h/s1\n"
        "#EXTINF:-1 group-title=\"News\",N1 again\nhttp://h/n1\n"
        "#EXTINF:-1 group-title=\"News\" tvg-id=\"x\",N1 other id\nhttp://h/n1\n"
        "#EXTINF:-1 group-title=\"Sport\",N1 in sport\nhttp://h/n1\n");
  ASSERT_EQ(b.rc, 0) << b.err;
  const tpiptv_playlist* p = b.p;
  EXPECT_EQ(p->flat, 0);
  // Once any group exists, channels without one are gathered under Other, placed where the first
  // of them appeared.
  EXPECT_EQ(group_names(p), (std::vector<std::string>{"News", "Other", "Sport"}));
  EXPECT_EQ(names(p, p->groups[0]), (std::vector<std::string>{"N1", "N1 other id"}));
  EXPECT_EQ(names(p, p->groups[1]), (std::vector<std::string>{"Loose"}));
  EXPECT_EQ(names(p, p->groups[2]), (std::vector<std::string>{"S1", "N1 in sport"}));
  // Only "N1 again" repeats both group and location with no differing tvg-id. It is left out of
  // its group's members but still counts among the six channels.
  EXPECT_EQ(p->duplicates, 1);
  EXPECT_EQ(p->channels.size(), 6u);
  EXPECT_EQ(group_find(p, "Sport"), 2);
  // Group lookup is case-sensitive, and -1 means not found.
  EXPECT_EQ(group_find(p, "sport"), -1);
}

TEST(IptvChannels, ManyGroupsStayFindable) {
  std::string text = "#EXTM3U\n";
  for (int i = 0; i < 300; ++i)
    text += "#EXTINF:-1 group-title=\"G" + std::to_string(i) + "\",C\nhttp://h/" + std::to_string(i) + "\n";
  Built b;
  build(&b, text);
  ASSERT_EQ(b.rc, 0);
  ASSERT_EQ(b.p->groups.size(), 300u);
  // Every name must lead back to its own position. This also pins first-seen order, since sorting
  // by name would put G10 before G2.
  for (int i = 0; i < 300; ++i) EXPECT_EQ(group_find(b.p, ("G" + std::to_string(i)).c_str()), i);
}

TEST(IptvChannels, OptionLines) {
  // The counter is shared by the whole process, so the checks compare against its starting value.
  const size_t before = g_cs.vlcopt_mismatch;
  Built b;
  build(&b,
        "\n\n#EXTM3U\n"
        "#EXTINF:-1 http-user-agent=\"Attr/1\" http-referrer=\"http://attr/\",A\n"
        "#EXTVLCOPT:http-user-agent=Opt/2\n"
        "#extvlcopt: http-referrer = \"http://opt/\"\n"
        "http://h/a\n"
        "#EXTINF:-1,B\n"
        "http://h/b\n"
        "#EXTINF:-1 http-referer=\"http://one-r/\",C\n"
        "#EXTVLCOPT:http-user-agent=\n"
        "http://h/c\n");
  ASSERT_EQ(b.rc, 0) << b.err;
  const tpiptv_playlist* p = b.p;
  ASSERT_EQ(p->channels.size(), 3u);
  // Option lines override the #EXTINF attributes. Their names match in any case, and spaces around
  // '=' and quotes around the value are dropped.
  EXPECT_STREQ(p->str(p->channels[0].user_agent), "Opt/2");
  EXPECT_STREQ(p->str(p->channels[0].referrer), "http://opt/");
  // Options belong to one entry only, so nothing from A carries over to B.
  EXPECT_STREQ(p->str(p->channels[1].user_agent), "");
  EXPECT_STREQ(p->str(p->channels[1].referrer), "");
  EXPECT_STREQ(p->str(p->channels[2].referrer), "http://one-r/");
  EXPECT_EQ(g_cs.vlcopt_mismatch, before);

  // A NUL hides the rest from the parser but not from the option scan.
  Built m;
  // The explicit length keeps the embedded NUL, where building the string from the pointer alone
  // would stop there. The -1 drops the array's own terminator.
  static const char kNul[] = "#EXTM3U\n#EXTINF:-1,A\nhttp://h/1\n\0\n#EXTINF:-1,B\nhttp://h/2\n";
  build(&m, std::string(kNul, sizeof kNul - 1));
  ASSERT_EQ(m.rc, 0);
  EXPECT_EQ(m.p->channels.size(), 1u);
  EXPECT_EQ(g_cs.vlcopt_mismatch, before + 1);
}

TEST(IptvChannels, HeaderOnlyAndArena) {
  Built b;
  build(&b, "#EXTM3U\n");
  ASSERT_EQ(b.rc, 0);
  EXPECT_EQ(b.p->channels.size(), 0u);
  EXPECT_EQ(b.p->flat, 1);

  tpiptv_playlist p;
  // A hand-made arena holding one NUL at offset 0, which is what empty text refers to. With a
  // capacity of 1, the next add has to grow it.
  p.arena = static_cast<char*>(std::malloc(1));
  p.arena[0] = 0;
  p.used = p.cap = 1;
  EXPECT_EQ(arena_add_n(&p, "x", 0), 0);
  std::string big(5000, '\xC0');  // every byte malformed: three output bytes each
  int64_t off = arena_add_n(&p, big.data(), big.size());
  ASSERT_EQ(off, 1);
  // 5000 bad bytes at three output bytes each make 15000.
  EXPECT_EQ(std::strlen(p.str(uint32_t(off))), 15000u);
  int64_t off2 = arena_add_n(&p, "\xE0\x80\x80ok\xF4\x90\x80\x80", 9);
  // The overlong E0 80 80 gives three replacements and F4 90 80 80, which is above U+10FFFF, gives
  // four: one per byte, not one per sequence.
  EXPECT_STREQ(p.str(uint32_t(off2)), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDok\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
  // The playlist struct has no destructor, so the arena is freed by hand.
  std::free(p.arena);
  p.arena = nullptr;
}

// An absolute URI needs a scheme that starts with a letter and something after it, so "mailto:"
// fails and even "C:\a.ts" passes. The HTTP test also wants "//", so "http:/h/x" is absolute but
// not HTTP. A space in the path is accepted, a tab is not.
TEST(IptvChannels, UriTests) {
  struct {
    const char* t;
    int abs, http;
  } cases[] = {
      {"http://h/x", 1, 1},      {"HTTPS://h", 1, 1},        {"http:/h/x", 1, 0},   {"ftp://h/x", 1, 0},
      {"http://", 0, 0},         {"http:// h/", 0, 0},       {"h:x", 1, 0},         {"1http://h", 0, 0},
      {"C:\\a.ts", 1, 0},        {"http://h/a b", 1, 1},     {"http://h/\t", 0, 0}, {"udp://@239.1.1.1:1", 1, 0},
      {"mailto:", 0, 0},         {"httpx://h/", 1, 0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.t);
    EXPECT_EQ(tpiptv_uri_is_absolute(c.t), c.abs);
    EXPECT_EQ(tpiptv_url_is_http(c.t), c.http);
  }
  EXPECT_EQ(tpiptv_uri_is_absolute(nullptr), 0);
  EXPECT_EQ(tpiptv_url_is_http(nullptr), 0);
}

}  // namespace
