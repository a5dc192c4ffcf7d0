// A master playlist of three variants over loopback nginx: only the played variant's
// segments are fetched, and a change of video track moves the fetching to its variant.
#include <fstream>
#include <map>
#include <sstream>
#include <utility>
#include <vector>

#include "helpers.h"
#include "tp_http_servers.h"

namespace {

constexpr int kVariants = 3;

class EngineVariants : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    www_ = new tt::TempDir();
    prefix_ = new tt::TempDir();
    // 24 s in segments of 4 s, key frames every second; three sizes, each with its sound.
    const std::string cmd =
        "cd '" + www_->path() +
        "' && ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i testsrc=size=320x240:rate=25:duration=24 "
        "-f lavfi -i sine=frequency=440:sample_rate=48000:duration=24 -map 0:v -map 0:v -map 0:v -map 1:a -map 1:a "
        "-map 1:a -c:v libx264 -preset ultrafast -g 25 -pix_fmt yuv420p -s:v:1 160x120 -s:v:2 96x72 -b:v:0 400k "
        "-b:v:1 200k -b:v:2 100k -c:a aac -b:a 64k -f hls -hls_time 4 -hls_playlist_type vod "
        "-hls_segment_filename 'v%v/seg%d.ts' -master_pl_name vod.m3u8 -var_stream_map 'v:0,a:0 v:1,a:1 v:2,a:2' "
        "'v%v/index.m3u8' 2>&1";
    std::string log;
    ASSERT_EQ(tt::run(cmd, &log), 0) << log;
    // The same segments as a live playlist: no type, no end.
    std::ofstream master(www_->file("live.m3u8"));
    std::istringstream vod(tt::read_file(www_->file("vod.m3u8")));
    for (std::string line; std::getline(vod, line);) {
      const size_t at = line.find("/index.m3u8");
      master << (at == std::string::npos ? line : line.substr(0, at) + "/live.m3u8") << "\n";
    }
    for (int v = 0; v < kVariants; v++) {
      const std::string dir = www_->file("v" + std::to_string(v));
      std::ofstream live(dir + "/live.m3u8");
      std::istringstream index(tt::read_file(dir + "/index.m3u8"));
      for (std::string line; std::getline(index, line);) {
        if (line.rfind("#EXT-X-PLAYLIST-TYPE", 0) == 0 || line.rfind("#EXT-X-ENDLIST", 0) == 0) continue;
        live << line << "\n";
      }
    }
    nginx_ = new tp_test::Nginx();
    const std::string http = "  log_format uri '$request_uri';\n" +
                             tp_test::Nginx::site(www_->path(), "    access_log " + prefix_->file("uri.log") + " uri;\n");
    if (!nginx_->start(prefix_->path(), http)) FAIL() << nginx_->error;
  }
  static void TearDownTestSuite() {
    delete nginx_;
    delete prefix_;
    delete www_;
  }
  void SetUp() override { ASSERT_TRUE(nginx_ && nginx_->child) << "nginx did not start"; }

  // Segments asked for since the last call, by variant.
  static std::map<int, int> new_segments() {
    std::istringstream all(tt::read_file(prefix_->file("uri.log")));
    std::map<int, int> out;
    size_t n = 0;
    for (std::string line; std::getline(all, line); n++) {
      if (n < seen_ || line.size() < 3 || line.compare(0, 2, "/v") != 0 || line.find(".ts") == std::string::npos)
        continue;
      out[line[2] - '0']++;
    }
    seen_ = n;
    return out;
  }

  // Pumps until the clock reaches the position; false when playback ends or fails first.
  static bool play_until(tppe_ctx *c, int64_t ticks) {
    while (tppe_clock_now(c) < ticks) {
      int32_t r = tppe_pump(c, 2);
      if (r < 0 || r == 2) return false;
    }
    return true;
  }

  static tt::TempDir *www_, *prefix_;
  static tp_test::Nginx *nginx_;
  static size_t seen_;
};
tt::TempDir *EngineVariants::www_ = nullptr;
tt::TempDir *EngineVariants::prefix_ = nullptr;
tp_test::Nginx *EngineVariants::nginx_ = nullptr;
size_t EngineVariants::seen_ = 0;

TEST_F(EngineVariants, OnlyThePlayedVariantIsFetched) {
  constexpr int64_t kSec = TPPE_TICKS_PER_SECOND;
  // How far to play before the change of track and after it, from where playback starts (a
  // live playlist starts three segments before its end).
  const struct {
    const char *playlist;
    int64_t before, after;
  } cases[] = {{"/vod.m3u8", 9 * kSec, 15 * kSec}, {"/live.m3u8", 6 * kSec, 9 * kSec}};
  for (const auto &k : cases) {
    SCOPED_TRACE(k.playlist);
    new_segments();
    tppe_ctx *c = tppe_open_path(nginx_->url(k.playlist).c_str(), nullptr);
    ASSERT_NE(c, nullptr) << tppe_last_open_error();
    ASSERT_EQ(tppe_install_fake_backend(c, nullptr), 0);
    ASSERT_EQ(tppe_nb_streams(c), 2 * kVariants);
    // The first variant's picture and sound.
    const int32_t video = tppe_selected(c, 0), audio = tppe_selected(c, 1);
    ASSERT_GE(video, 0);
    ASSERT_GE(audio, 0);
    new_segments();  // what the open read to learn the streams

    tppe_play(c);
    ASSERT_EQ(tppe_pump(c, 0), 0) << tppe_last_error(c);
    const int64_t start = tppe_clock_now(c);
    ASSERT_TRUE(play_until(c, start + k.before)) << tppe_last_error(c);
    std::map<int, int> got = new_segments();
    EXPECT_GT(got[0], 0);
    EXPECT_EQ(got[1], 0);
    EXPECT_EQ(got[2], 0);

    // The second variant's picture: its sound comes along.
    int32_t other = -1;
    for (int32_t i = 0; i < tppe_nb_streams(c); i++) {
      if (i != video && c->slots[i].kind == TPPE_KIND_VIDEO && c->slots[i].st->codecpar->width == 160) other = i;
    }
    ASSERT_GE(other, 0);
    ASSERT_EQ(tppe_select(c, other, -1, -1, -1), 0) << tppe_last_error(c);
    EXPECT_EQ(tppe_selected(c, 0), other);
    EXPECT_NE(tppe_selected(c, 1), audio);
    ASSERT_TRUE(play_until(c, start + k.after)) << tppe_last_error(c);
    got = new_segments();
    EXPECT_GT(got[1], 0);
    EXPECT_EQ(got[0], 0);
    EXPECT_EQ(got[2], 0);
    tppe_close(c);
  }
}

// A master that lists its variants lowest first (as ffmpeg writes them) opens on the best one:
// the highest BANDWIDTH, else the largest picture; only its segments are fetched.
TEST_F(EngineVariants, OpensOnTheBestVariant) {
  // vod.m3u8 lists 320x240, 160x120, 96x72: written again in the opposite order.
  std::vector<std::pair<std::string, std::string>> entries;
  {
    std::istringstream vod(tt::read_file(www_->file("vod.m3u8")));
    std::string info;
    for (std::string line; std::getline(vod, line);) {
      if (line.rfind("#EXT-X-STREAM-INF:", 0) == 0) info = line;
      else if (!info.empty() && !line.empty() && line[0] != '#') {
        entries.emplace_back(info, line);
        info.clear();
      }
    }
  }
  ASSERT_EQ(int(entries.size()), kVariants);
  const struct {
    const char *name;
    bool bandwidth;
  } cases[] = {{"/low-first.m3u8", true}, {"/low-first-bare.m3u8", false}};
  for (const auto &k : cases) {
    SCOPED_TRACE(k.name);
    {
      std::ofstream master(www_->file(k.name + 1));
      master << "#EXTM3U\n#EXT-X-VERSION:3\n";
      for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
        // Without BANDWIDTH only the picture size tells the variants apart.
        master << (k.bandwidth ? it->first : std::string("#EXT-X-STREAM-INF:PROGRAM-ID=1")) << "\n"
               << it->second << "\n";
      }
    }
    new_segments();
    tppe_ctx *c = tppe_open_path(nginx_->url(k.name).c_str(), nullptr);
    ASSERT_NE(c, nullptr) << tppe_last_open_error();
    ASSERT_EQ(tppe_install_fake_backend(c, nullptr), 0);
    const int32_t video = tppe_selected(c, 0), audio = tppe_selected(c, 1);
    ASSERT_GE(video, 0);
    ASSERT_GE(audio, 0);
    EXPECT_EQ(c->slots[video].st->codecpar->width, 320);
    new_segments();
    tppe_play(c);
    ASSERT_EQ(tppe_pump(c, 0), 0) << tppe_last_error(c);
    const int64_t start = tppe_clock_now(c);
    ASSERT_TRUE(play_until(c, start + 6 * TPPE_TICKS_PER_SECOND)) << tppe_last_error(c);
    std::map<int, int> got = new_segments();
    EXPECT_GT(got[0], 0);
    EXPECT_EQ(got[1], 0);
    EXPECT_EQ(got[2], 0);
    tppe_close(c);
  }
}

}  // namespace
