// Sources other than local paths: a file-backed stream source, nginx over HTTP (with a
// header-protected location) and a server that stalls.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "player_fixture.h"
#include "tp_counter_clip.h"
#include "tp_http_servers.h"

using namespace player_test;

namespace {

// A stream source reading a local file; counts what the player does with it.
class FileSource : public StreamSource {
 public:
  struct Counters {
    std::atomic<int> reopens{0}, closes{0}, cancels{0}, opened{0};
  };
  FileSource(std::string path, std::shared_ptr<Counters> c) : path_(std::move(path)), c_(std::move(c)) {
    f_ = std::fopen(path_.c_str(), "rb");
    c_->opened++;
    io_.ctx = this;
    io_.read = [](void *s, uint8_t *buf, int32_t n) -> int32_t {
      auto *self = static_cast<FileSource *>(s);
      if (self->cancelled_ || !self->f_) return -1;
      size_t got = std::fread(buf, 1, size_t(n), self->f_);
      return got == 0 ? 0 : int32_t(got);
    };
    io_.seek = [](void *s, int64_t off, int32_t whence) -> int64_t {
      auto *self = static_cast<FileSource *>(s);
      if (self->cancelled_ || !self->f_) return -1;
      if (std::fseek(self->f_, long(off), whence) != 0) return -1;
      return std::ftell(self->f_);
    };
    io_.size = [](void *s) -> int64_t {
      struct stat st {};
      return stat(static_cast<FileSource *>(s)->path_.c_str(), &st) == 0 ? int64_t(st.st_size) : -1;
    };
    io_.interrupt = [](void *s) -> int32_t { return static_cast<FileSource *>(s)->cancelled_ ? 1 : 0; };
  }
  ~FileSource() override {
    if (f_) std::fclose(f_);
  }
  std::string runtimeType() const override { return "SFTP"; }
  const tppe_io *ioPointer() override { return &io_; }
  void cancel() override {
    cancelled_ = true;
    c_->cancels++;
  }
  void close() override {
    if (closed_) return;
    closed_ = true;
    cancelled_ = true;
    c_->closes++;
  }
  std::shared_ptr<StreamSource> reopen() override {
    c_->reopens++;
    return std::make_shared<FileSource>(path_, c_);
  }
  bool closed() const { return closed_; }

 private:
  std::string path_;
  std::shared_ptr<Counters> c_;
  FILE *f_ = nullptr;
  tppe_io io_{};
  std::atomic<bool> cancelled_{false};
  bool closed_ = false;
};

class PlayerSources : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(media.clip.empty()) << "ffmpeg could not make the test clip";
    unsetenv("TP2027_TPPE_CONFIG");
    p = makePlayer();
  }
  Media media;
  std::unique_ptr<PlayerEngine> p;
};

std::optional<tpbk::OptionValue> option(const PlayerEngine::EngineOptions &o, const char *key) {
  auto it = o.find(key);
  if (it == o.end()) return std::nullopt;
  return it->second;
}

}  // namespace

TEST_F(PlayerSources, StreamSourceOpensPlaysAndIsOwned) {
  auto counters = std::make_shared<FileSource::Counters>();
  // Through the adapter the protocol layer's bridge uses.
  auto src = std::make_shared<FileSource>(media.clip, counters);
  std::string clip = media.clip;
  auto wrapped = std::make_shared<BridgeStreamSource<FileSource>>(src, [clip, counters] {
    counters->reopens++;
    return std::make_shared<FileSource>(clip, counters);
  });
  p->open(wrapped, "clip.mkv");
  ASSERT_TRUE(waitOpenEnded(*p));
  ASSERT_TRUE(p->snapshot().isOpen) << p->snapshot().errorText.value_or("").toStdString();
  EXPECT_EQ(p->currentURL(), QString("sftp://clip.mkv"));
  EXPECT_EQ(p->title(), "clip.mkv");
  EXPECT_EQ(p->activeStreamBridge(), wrapped.get());
  EXPECT_EQ(option(p->lastOpenOptions(), "read_timeout_ms"), tpbk::OptionValue(int64_t(30000)));
  ASSERT_TRUE(waitFor([&] { return p->snapshot().isPlaying && p->snapshot().position > 0.6; }));

  // Software decoding reads the same item again through a fresh source, at the position.
  p->setForceSoftwareDecode(true);
  EXPECT_EQ(counters->reopens, 1);
  EXPECT_TRUE(src->closed());
  ASSERT_TRUE(waitOpenEnded(*p));
  ASSERT_TRUE(p->snapshot().isOpen) << p->snapshot().errorText.value_or("").toStdString();
  EXPECT_NE(p->activeStreamBridge(), wrapped.get());
  EXPECT_EQ(p->currentURL(), QString("sftp://clip.mkv"));
  EXPECT_EQ(option(p->lastOpenOptions(), "force_sw"), tpbk::OptionValue(true));
  ASSERT_TRUE(waitFor([&] { return p->snapshot().position > 0.6; }));

  p->close();
  EXPECT_EQ(counters->closes, 2);
  EXPECT_GE(counters->cancels, 2) << "cancelled before the engine closes";
  EXPECT_EQ(p->activeStreamBridge(), nullptr);
}

TEST_F(PlayerSources, FailedStreamSourceOpenClosesTheSource) {
  std::string junk = media.dir / "junk.bin";
  Media::write(junk, std::string(4096, 'x'));
  auto counters = std::make_shared<FileSource::Counters>();
  auto src = std::make_shared<FileSource>(junk, counters);
  p->open(src, "junk.bin", QString("custom://label"));
  ASSERT_TRUE(waitOpenEnded(*p));
  EXPECT_FALSE(p->snapshot().isOpen);
  EXPECT_TRUE(p->snapshot().errorText.has_value());
  EXPECT_TRUE(src->closed());
  EXPECT_EQ(p->activeStreamBridge(), nullptr);
  EXPECT_FALSE(p->currentURL().has_value());
}

TEST_F(PlayerSources, HttpFromNginxWithSeeksAndHeaders) {
  std::string clip = media.makeLong(10);
  ASSERT_FALSE(clip.empty());
  const std::string root = media.dir.path + "/www";
  std::filesystem::create_directories(root + "/protected");
  // /protected/ wants "X-Token: abc".
  tp_test::Nginx ng;
  ASSERT_TRUE(ng.start(media.dir.path + "/nginx",
                       tp_test::Nginx::site(root, "    location /protected/ { if ($http_x_token != \"abc\") { return 403; } }\n")))
      << ng.error;
  ASSERT_EQ(sh("cp '" + clip + "' '" + root + "/long.mp4' && cp '" + clip + "' '" + root + "/protected/p.mp4'"), 0);
  std::string base = ng.url("");

  p->open(QString::fromStdString(base + "/long.mp4"));
  ASSERT_TRUE(waitOpenEnded(*p));
  ASSERT_TRUE(p->snapshot().isOpen) << p->snapshot().errorText.value_or("").toStdString();
  EXPECT_EQ(p->title(), "long.mp4");
  EXPECT_NEAR(p->snapshot().duration, 10.0, 0.2);
  ASSERT_TRUE(waitFor([&] { return p->snapshot().isPlaying && p->snapshot().position > 0.3; }));
  for (double at : {6.0, 2.0, 8.5}) {
    auto r = p->seekNow(at, true);
    EXPECT_EQ(r.rc, 0) << at;
    ASSERT_TRUE(waitFor([&] { return p->snapshot().position > at + 0.2 && p->snapshot().position < at + 1.5; }))
        << at << " -> " << p->snapshot().position;
  }
  EXPECT_GT(p->snapshot().presented, 10);

  // The protected location refuses an open without the item's headers and plays with them.
  p->open(QString::fromStdString(base + "/protected/p.mp4"));
  ASSERT_TRUE(waitOpenEnded(*p));
  EXPECT_FALSE(p->snapshot().isOpen);
  ASSERT_TRUE(p->snapshot().errorText.has_value());
  p->open(QString::fromStdString(base + "/protected/p.mp4"), 3.0, {{"X-Token", "abc"}});
  ASSERT_TRUE(waitOpenEnded(*p));
  ASSERT_TRUE(p->snapshot().isOpen) << p->snapshot().errorText.value_or("").toStdString();
  ASSERT_TRUE(waitFor([&] { return p->snapshot().isPlaying && p->snapshot().position > 3.3; }));
  // Reopening for software decoding keeps the headers, so the item still opens.
  p->setForceSoftwareDecode(true);
  ASSERT_TRUE(waitOpenEnded(*p));
  ASSERT_TRUE(p->snapshot().isOpen) << p->snapshot().errorText.value_or("").toStdString();
  ASSERT_TRUE(waitFor([&] { return p->snapshot().position > 3.3; }));
  p->close();
}

// A master listing its variants lowest first (as ffmpeg writes them) plays its best one, with
// that variant's sound, although the player sets the streams after the open.
TEST_F(PlayerSources, HlsMasterPlaysItsBestVariant) {
  const std::string root = media.dir.path + "/hls";
  std::filesystem::create_directories(root);
  ASSERT_EQ(sh("cd '" + root +
               "' && ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i testsrc=size=320x240:rate=25:duration=8 "
               "-f lavfi -i sine=sample_rate=48000:duration=8 -map 0:v -map 0:v -map 0:v -map 1:a -map 1:a -map 1:a "
               "-c:v libx264 -preset ultrafast -g 25 -pix_fmt yuv420p -s:v:0 96x72 -s:v:1 160x120 -b:v:0 100k "
               "-b:v:1 200k -b:v:2 400k -c:a aac -b:a 64k -f hls -hls_time 2 -hls_playlist_type vod "
               "-hls_segment_filename 'v%v/seg%d.ts' -master_pl_name master.m3u8 "
               "-var_stream_map 'v:0,a:0 v:1,a:1 v:2,a:2' 'v%v/index.m3u8'"),
            0);
  tp_test::Nginx ng;
  ASSERT_TRUE(ng.start(media.dir.path + "/nginx-hls", tp_test::Nginx::site(root))) << ng.error;
  p->open(QString::fromStdString(ng.url("/master.m3u8")));
  ASSERT_TRUE(waitOpenEnded(*p));
  ASSERT_TRUE(p->snapshot().isOpen) << p->snapshot().errorText.value_or("").toStdString();
  ASSERT_TRUE(waitFor([&] { return p->snapshot().isPlaying && p->lastPresentedFrame() != nullptr; }));
  EXPECT_EQ(p->lastPresentedFrame()->width, 320);
  const auto sel = p->selection();
  int64_t best = -1;
  for (const auto &s : p->streams())
    if (s.isVideo() && s.width == 320) best = s.index;
  EXPECT_EQ(sel.video, best);
  p->close();
}

// The server sends part of the file and then holds the connection without a byte more, for
// longer than the read deadline: a close that waited for the stalled read would take that
// deadline, one that cancels it takes a small part of it even on a busy machine.
TEST_F(PlayerSources, CloseDuringAStalledServerDoesNotWaitForTheRead) {
  std::string clip = media.makeLong(10);
  ASSERT_FALSE(clip.empty());
  std::string script = media.dir / "stall.py", marker = media.dir / "sent";
  Media::write(script,
               "import http.server, os, sys, time\n"
               "path, marker, port = sys.argv[1], sys.argv[2], int(sys.argv[3])\n"
               "data = open(path, 'rb').read()\n"
               "class H(http.server.BaseHTTPRequestHandler):\n"
               "    def log_message(self, *a): pass\n"
               "    def do_GET(self):\n"
               "        self.send_response(200)\n"
               "        self.send_header('Content-Type', 'video/mp4')\n"
               "        self.send_header('Content-Length', str(len(data)))\n"
               "        self.end_headers()\n"
               "        self.wfile.write(data[:len(data) * 15 // 100]); self.wfile.flush()\n"
               "        open(marker, 'w').close()\n"
               "        time.sleep(60)\n"
               "http.server.ThreadingHTTPServer.daemon_threads = True\n"
               "s = http.server.ThreadingHTTPServer(('127.0.0.1', port), H)\n"
               "print('ready %d' % s.server_address[1], flush=True)\n"
               "s.serve_forever()\n");
  tp_test::Child server;
  ASSERT_TRUE(server.start({"/usr/bin/python3", script, clip, marker, "0"}));
  char line[64] = {0};
  ASSERT_TRUE(std::fgets(line, sizeof line, server.out) && std::strncmp(line, "ready ", 6) == 0)
      << "python3 server did not start";
  const int port = std::atoi(line + 6);
  p->open(QString::fromStdString("http://127.0.0.1:" + std::to_string(port) + "/v.mp4"));
  ASSERT_TRUE(waitOpenEnded(*p));
  ASSERT_TRUE(p->snapshot().isOpen) << p->snapshot().errorText.value_or("").toStdString();
  const std::optional<tpbk::OptionValue> deadlineMs = option(p->lastOpenOptions(), "read_timeout_ms");
  ASSERT_EQ(deadlineMs, tpbk::OptionValue(int64_t(30000)));
  ASSERT_TRUE(waitFor([&] { return std::filesystem::exists(marker) && p->snapshot().isPlaying; }));
  // The pump reads ahead into the stall within moments of the last byte.
  settle(0.5);
  auto t0 = std::chrono::steady_clock::now();
  p->close();
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_LT(took, 30.0 / 2) << "the close waited for the stalled read";
  EXPECT_FALSE(p->snapshot().isOpen);
}

// An open against a black-hole server stays pending until something cancels it.
TEST_F(PlayerSources, PendingOpenIsCancelledAndThePlayerKeepsAnswering) {
  int port = 0;
  int hole = tp_test::silent_listener(&port);
  ASSERT_GE(hole, 0);
  const QString url = QString("http://127.0.0.1:%1/slow.mp4").arg(port);
  // The connection of the abandoned open, closed by the player's side.
  auto connectionDropped = [&] {
    pollfd pl{hole, POLLIN, 0};
    if (poll(&pl, 1, 10000) != 1) return false;
    int conn = accept4(hole, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) return false;
    char buf[4096];
    bool closed = false;
    for (int i = 0; i < 100 && !closed; i++) {
      pollfd q{conn, POLLIN, 0};
      if (poll(&q, 1, 100) == 1 && recv(conn, buf, sizeof buf, 0) <= 0) closed = true;
    }
    close(conn);
    return closed;
  };
  for (const char *how : {"close", "new open"}) {
    SCOPED_TRACE(how);
    p->open(url);
    EXPECT_TRUE(p->isOpening());
    settle(0.3);
    // Meanwhile the main thread, the player queue and the commands answer.
    EXPECT_TRUE(p->isOpening());
    EXPECT_FALSE(p->snapshot().isOpen);
    EXPECT_EQ(p->statusJSON(), "{}");
    bool ran = false;
    p->syncOnQueue([&] { ran = true; });
    EXPECT_TRUE(ran);
    EXPECT_EQ(p->setPlaying(true), std::nullopt);
    if (std::string(how) == "close") {
      p->close();
    } else {
      p->open(QString::fromStdString(media.clip));
      EXPECT_TRUE(p->snapshot().isOpen) << p->snapshot().errorText.value_or("").toStdString();
    }
    EXPECT_FALSE(p->isOpening());
    EXPECT_TRUE(connectionDropped()) << "the open was left running";
    settle(0.2);
    // Nothing of the cancelled open is published later.
    EXPECT_FALSE(p->snapshot().errorText.has_value());
    if (std::string(how) == "close") {
      EXPECT_FALSE(p->snapshot().isOpen);
      EXPECT_FALSE(p->currentURL().has_value());
    } else {
      EXPECT_EQ(p->currentURL(), QString::fromStdString(media.clip));
      ASSERT_TRUE(waitFor([&] { return p->snapshot().isPlaying && p->snapshot().presented > 2; }));
    }
  }
  p->close();
  close(hole);
}

// An MP4 with its index behind the samples, from a server without range requests, cannot
// be played; the player says so instead of ending quietly with no picture.
TEST_F(PlayerSources, UnplayableStreamShowsWhy) {
  const std::string root = media.dir / "www";
  std::filesystem::create_directories(root);
  // Large enough that the samples do not fit in the reader's buffer.
  ASSERT_EQ(sh("ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i testsrc=size=640x360:rate=25 -f lavfi "
               "-i sine=frequency=440:sample_rate=48000 -t 4 -c:v libx264 -preset ultrafast -crf 16 -pix_fmt yuv420p "
               "-c:a aac '" + root + "/late.mp4'"),
            0);
  tp_test::PythonHttpServer srv;
  ASSERT_TRUE(srv.start(root, media.dir / "http.log")) << "python3 http.server did not start";
  p->open(QString::fromStdString(srv.url("/late.mp4")));
  ASSERT_TRUE(waitOpenEnded(*p));
  ASSERT_TRUE(waitFor([&] { return p->snapshot().errorText.has_value(); }, 20))
      << "rc " << p->snapshot().lastPumpRC << " eof " << p->snapshot().eof << " at " << p->snapshot().position << " "
      << p->statusJSON();
  EXPECT_EQ(*p->snapshot().errorText, "cannot play: the server does not allow seeking in this file");
  EXPECT_LT(p->snapshot().lastPumpRC, 0);
  EXPECT_FALSE(p->snapshot().isPlaying);
  EXPECT_EQ(p->snapshot().presented, 0);
  // The position stays where playback was to start while later snapshots come (for longer
  // than a clock waits for a first picture).
  const double at = p->snapshot().position;
  EXPECT_EQ(at, 0);
  const int64_t pumps = p->snapshot().pumps;
  ASSERT_TRUE(waitFor([&] { return p->snapshot().pumps >= pumps + 60; }, 30));
  EXPECT_EQ(p->snapshot().position, at);
  EXPECT_TRUE(p->snapshot().errorText.has_value());
  p->close();
}

// The server drops the connection part way through the body. When it still answers, the
// player asks again from the byte it had reached and plays to the end; when it has gone
// away, playback stops with the reason and the position holds.
TEST_F(PlayerSources, HttpConnectionDroppedMidBodyResumesOrSaysWhy) {
  std::string clip = media.makeLong(10);
  ASSERT_FALSE(clip.empty());
  std::string script = media.dir / "drop.py";
  Media::write(script,
               "import http.server, os, re, sys\n"
               "path, mode, log, port = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])\n"
               "data = open(path, 'rb').read()\n"
               "cut = len(data) * 4 // 10\n"
               "state = {'dropped': False}\n"
               "class H(http.server.BaseHTTPRequestHandler):\n"
               "    protocol_version = 'HTTP/1.1'\n"
               "    def log_message(self, *a): pass\n"
               "    def do_GET(self):\n"
               "        rng = self.headers.get('Range')\n"
               "        m = re.match(r'bytes=(\\d+)-', rng or '')\n"
               "        start = int(m.group(1)) if m else 0\n"
               "        with open(log, 'a') as f: f.write('%s\\n' % (rng or '-'))\n"
               "        body = data[start:]\n"
               "        if m:\n"
               "            self.send_response(206)\n"
               "            self.send_header('Content-Range', 'bytes %d-%d/%d' % (start, len(data) - 1, len(data)))\n"
               "        else:\n"
               "            self.send_response(200)\n"
               "        self.send_header('Accept-Ranges', 'bytes')\n"
               "        self.send_header('Content-Type', 'video/mp4')\n"
               "        self.send_header('Content-Length', str(len(body)))\n"
               "        self.end_headers()\n"
               "        if not state['dropped'] and start < cut:\n"
               "            state['dropped'] = True\n"
               "            self.wfile.write(body[:cut - start]); self.wfile.flush()\n"
               "            self.close_connection = True\n"
               "            with open(log, 'a') as f: f.write('dropped at %d\\n' % cut)\n"
               "            if mode == 'gone': os._exit(0)\n"
               "            return\n"
               "        self.wfile.write(body)\n"
               "http.server.ThreadingHTTPServer.daemon_threads = True\n"
               "s = http.server.ThreadingHTTPServer(('127.0.0.1', port), H)\n"
               "print('ready %d' % s.server_address[1], flush=True)\n"
               "s.serve_forever()\n");
  const int64_t size = int64_t(std::filesystem::file_size(clip));
  const int64_t cut = size * 4 / 10;
  for (const char *mode : {"back", "gone"}) {
    SCOPED_TRACE(mode);
    const std::string log = media.dir / (std::string(mode) + ".log");
    tp_test::Child server;
    ASSERT_TRUE(server.start({"/usr/bin/python3", script, clip, mode, log, "0"}));
    char line[64] = {0};
    ASSERT_TRUE(std::fgets(line, sizeof line, server.out) && std::strncmp(line, "ready ", 6) == 0)
        << "python3 server did not start";
    const std::string host = "127.0.0.1:" + std::to_string(std::atoi(line + 6));
    p->open(QString::fromStdString("http://" + host + "/v.mp4"));
    ASSERT_TRUE(waitOpenEnded(*p));
    ASSERT_TRUE(p->snapshot().isOpen) << p->snapshot().errorText.value_or("").toStdString();
    ASSERT_TRUE(waitFor([&] { return tp_test::read_file(log).find("dropped") != std::string::npos; }));
    if (std::string(mode) == "back") {
      ASSERT_TRUE(waitFor([&] { return p->snapshot().position > 9.0 || p->snapshot().errorText.has_value(); }, 40))
          << "stuck at " << p->snapshot().position << " " << p->statusJSON() << "\n" << tp_test::read_file(log);
      EXPECT_FALSE(p->snapshot().errorText.has_value()) << p->snapshot().errorText->toStdString();
      EXPECT_NE(tp_test::read_file(log).find("bytes=" + std::to_string(cut) + "-"), std::string::npos)
          << "not asked again from where it broke off:\n" << tp_test::read_file(log);
      EXPECT_GT(p->snapshot().presented, 200);
    } else {
      ASSERT_TRUE(waitFor([&] { return p->snapshot().errorText.has_value(); }, 45))
          << "no word at " << p->snapshot().position << " playing " << p->snapshot().isPlaying << " "
          << p->statusJSON();
      EXPECT_EQ(p->snapshot().errorText->toStdString().rfind(
                    "playback stopped: the connection to the server " + host + " was lost (", 0),
                0u)
          << p->snapshot().errorText->toStdString();
      EXPECT_FALSE(p->snapshot().isPlaying);
      const double at = p->snapshot().position;
      EXPECT_LT(at, 8.0) << "it ended early";
      const int64_t pumps = p->snapshot().pumps;
      ASSERT_TRUE(waitFor([&] { return p->snapshot().pumps >= pumps + 20; }));
      EXPECT_EQ(p->snapshot().position, at) << "the clock ran on";
      EXPECT_TRUE(p->snapshot().errorText.has_value());
    }
    p->close();
  }
}

// FFmpeg cannot seek in an HLS stream of fragmented MP4 segments: after such a seek nothing is
// decoded. Playback that shows nothing for seconds while it is not waiting for data says so
// and does not run its clock on over a frozen picture.
TEST_F(PlayerSources, StallAfterASeekSaysSo) {
  const std::string root = media.dir / "hls";
  std::filesystem::create_directories(root);
  ASSERT_EQ(sh("ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i testsrc=size=160x120:rate=25 -f lavfi "
               "-i sine=frequency=440:sample_rate=48000 -t 30 -c:v libx264 -preset ultrafast -g 25 -pix_fmt yuv420p "
               "-c:a aac -f hls -hls_time 2 -hls_playlist_type vod -hls_segment_type fmp4 '" + root + "/index.m3u8'"),
            0);
  tp_test::PythonHttpServer srv;
  ASSERT_TRUE(srv.start(root, media.dir / "http.log")) << "python3 http.server did not start";
  p->open(QString::fromStdString(srv.url("/index.m3u8")));
  ASSERT_TRUE(waitOpenEnded(*p));
  ASSERT_TRUE(p->snapshot().isOpen) << p->snapshot().errorText.value_or("").toStdString();
  ASSERT_TRUE(waitFor([&] { return p->snapshot().isPlaying && p->snapshot().presented > 10; }));
  p->seekNow(14.0, true);
  ASSERT_TRUE(waitFor([&] { return p->snapshot().errorText.has_value(); }, 30))
      << "no word at " << p->snapshot().position << " presented " << p->snapshot().presented << " "
      << p->statusJSON();
  EXPECT_EQ(*p->snapshot().errorText, "playback stalled: nothing was shown for 6 seconds");
  EXPECT_FALSE(p->snapshot().isPlaying);
  // The clock holds where the picture froze, not where it would have run to.
  const double at = p->snapshot().position;
  EXPECT_NEAR(at, 14.0, 1.0);
  const int64_t pumps = p->snapshot().pumps;
  ASSERT_TRUE(waitFor([&] { return p->snapshot().pumps >= pumps + 20; }));
  EXPECT_EQ(p->snapshot().position, at) << "the clock ran on";
  EXPECT_TRUE(p->snapshot().errorText.has_value());
  p->close();

  // A cover picture is shown once while the sound plays on: that is no stall.
  ASSERT_EQ(sh("ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i sine=frequency=440:sample_rate=44100 "
               "-f lavfi -i testsrc=size=160x160:rate=1 -t 12 -map 0:a -map 1:v -frames:v 1 -c:a libmp3lame "
               "-c:v png -disposition:v attached_pic -id3v2_version 3 '" + root + "/song.mp3'"),
            0);
  p->open(QString::fromStdString(srv.url("/song.mp3")));
  ASSERT_TRUE(waitOpenEnded(*p));
  ASSERT_TRUE(p->snapshot().isOpen) << p->snapshot().errorText.value_or("").toStdString();
  ASSERT_TRUE(waitFor([&] { return p->snapshot().position > 9.0 || p->snapshot().errorText.has_value(); }, 30))
      << p->statusJSON();
  EXPECT_FALSE(p->snapshot().errorText.has_value()) << p->snapshot().errorText->toStdString();
  EXPECT_TRUE(p->snapshot().isPlaying);
  p->close();
}

namespace {

std::string counterClip(const std::string &path, int seconds, int soundSeconds) {
  return sh(tp_test::counter_clip_command(path, seconds, soundSeconds)) == 0 ? path : std::string();
}

int shownNumber(const PlayerEngine &p) {
  auto f = p.lastPresentedFrame();
  return f ? tp_test::counter_of(*f) : -1;
}

// A file read as a stream source that, at a byte offset, gives nothing until it is let go
// (a server gone quiet): the read waits there, as a read from the network does.
class StarvingSource : public StreamSource {
 public:
  StarvingSource(const std::string &path, int64_t at) : at_(at) {
    f_ = std::fopen(path.c_str(), "rb");
    struct stat st {};
    size_ = stat(path.c_str(), &st) == 0 ? int64_t(st.st_size) : -1;
    io_.ctx = this;
    io_.read = [](void *s, uint8_t *buf, int32_t n) -> int32_t { return static_cast<StarvingSource *>(s)->read(buf, n); };
    io_.seek = [](void *s, int64_t off, int32_t whence) -> int64_t {
      auto *self = static_cast<StarvingSource *>(s);
      if (self->cancelled_ || !self->f_) return -1;
      if (std::fseek(self->f_, long(off), whence) != 0) return -1;
      return std::ftell(self->f_);
    };
    io_.size = [](void *s) -> int64_t { return static_cast<StarvingSource *>(s)->size_; };
    io_.interrupt = [](void *s) -> int32_t { return static_cast<StarvingSource *>(s)->cancelled_ ? 1 : 0; };
  }
  ~StarvingSource() override {
    if (f_) std::fclose(f_);
  }
  std::string runtimeType() const override { return "SFTP"; }
  const tppe_io *ioPointer() override { return &io_; }
  void cancel() override { cancelled_ = true; }
  void close() override { cancelled_ = true; }
  std::shared_ptr<StreamSource> reopen() override { return nullptr; }
  std::atomic<bool> waiting{false}, released{false};

 private:
  int32_t read(uint8_t *buf, int32_t n) {
    if (cancelled_ || !f_) return -1;
    if (!released && std::ftell(f_) + n >= at_) {
      waiting = true;
      while (!released && !cancelled_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      waiting = false;
      if (cancelled_) return -1;
    }
    size_t got = std::fread(buf, 1, size_t(n), f_);
    return got == 0 ? 0 : int32_t(got);
  }
  int64_t at_, size_ = -1;
  FILE *f_ = nullptr;
  tppe_io io_{};
  std::atomic<bool> cancelled_{false};
};

}  // namespace

// The input gives nothing for a while, then the bytes come again. The clock holds meanwhile,
// and playback goes on from the picture where it stopped, picture and sound together, with
// at most a few pictures dropped; with sound, without (the clock runs from the pictures),
// and with sound that ended before the break.
TEST_F(PlayerSources, InputThatStarvesGoesOnWhereItStopped) {
  const struct {
    const char *name;
    int soundSeconds;
  } cases[] = {{"with sound", 12}, {"video only", 0}, {"sound ended before", 2}};
  for (const auto &k : cases) {
    SCOPED_TRACE(k.name);
    const std::string clip = counterClip(media.dir / (std::string(k.name) + ".mkv"), 12, k.soundSeconds);
    ASSERT_FALSE(clip.empty());
    auto src = std::make_shared<StarvingSource>(clip, int64_t(std::filesystem::file_size(clip) * 35 / 100));
    p->open(src, "clip.mkv");
    ASSERT_TRUE(waitOpenEnded(*p));
    ASSERT_TRUE(p->snapshot().isOpen) << p->snapshot().errorText.value_or("").toStdString();
    ASSERT_TRUE(waitFor([&] { return src->waiting.load(); }));
    ASSERT_GE(shownNumber(*p), 0) << "the pictures carry no number";
    // Long enough for the queued pictures and the sound written ahead to run out.
    settle(3.0);
    const PlayerSnapshot before = p->snapshot();
    const int stoppedAt = shownNumber(*p);
    src->released = true;
    // The first picture after the break, and where the clock then stood.
    int firstAfter = -1;
    double clockThen = 0;
    ASSERT_TRUE(waitFor([&] {
      if (p->snapshot().presented > before.presented && firstAfter < 0) {
        firstAfter = shownNumber(*p);
        clockThen = p->snapshot().position;
      }
      return p->snapshot().presented >= before.presented + 75 || p->snapshot().errorText.has_value();
    }, 20))
        << "no pictures after the break: " << p->statusJSON();
    EXPECT_FALSE(p->snapshot().errorText.has_value()) << p->snapshot().errorText->toStdString();
    EXPECT_GE(firstAfter, stoppedAt);
    EXPECT_LE(firstAfter, stoppedAt + 12) << "it did not go on where it stopped";
    EXPECT_LT(clockThen, before.position + 1.0) << "the clock ran on over the break";
    EXPECT_LE(p->snapshot().dropped - before.dropped, 12) << p->statusJSON();
    // Picture and sound (the clock) agree.
    const int now = shownNumber(*p);
    EXPECT_NEAR(double(now), p->snapshot().position * 25, 10) << p->statusJSON();
    p->close();
  }
}

// A server gone silent holds the engine's read. What the window asks of the player meanwhile
// (play and pause, the information sheets) answers without waiting for that read, and a pause
// given then is what the engine does once the bytes come again.
TEST_F(PlayerSources, WindowCallsAnswerWhileAReadIsHeld) {
  const std::string clip = counterClip(media.dir / "held.mkv", 12, 12);
  ASSERT_FALSE(clip.empty());
  auto src = std::make_shared<StarvingSource>(clip, int64_t(std::filesystem::file_size(clip) * 35 / 100));
  p->open(src, "clip.mkv");
  ASSERT_TRUE(waitOpenEnded(*p));
  ASSERT_TRUE(p->snapshot().isOpen) << p->snapshot().errorText.value_or("").toStdString();
  ASSERT_TRUE(waitFor([&] { return src->waiting.load() && p->snapshot().isPlaying; }));
  // Should a call wait for the read, this lets the read go, so the test fails instead of hanging.
  std::atomic<bool> answered{false};
  std::thread guard([&] {
    for (int i = 0; i < 2000 && !answered; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    src->released = true;
  });
  const std::pair<const char *, std::function<bool()>> calls[] = {
      {"pause", [&] { return p->setPlaying(false) == std::optional<bool>(false) && !p->snapshot().isPlaying; }},
      {"media information", [&] { return p->infoJSON().find("\"streams\"") != std::string::npos; }},
      {"hardware information",
       [&] { return p->configJSON().find("\"read_timeout_ms\"") != std::string::npos && p->codecSupport("h264") == 1; }},
  };
  for (const auto &[name, call] : calls) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(call());
    EXPECT_TRUE(src->waiting.load()) << "the call waited for the held read";
  }
  answered = true;
  src->released = true;
  guard.join();
  // Once the read returns, the engine pauses and the published state stays paused.
  ASSERT_TRUE(waitFor([&] { return p->statusJSON().find("\"playing\":0") != std::string::npos; })) << p->statusJSON();
  settle(0.3);
  EXPECT_FALSE(p->snapshot().isPlaying);
  const int64_t presented = p->snapshot().presented;
  ASSERT_EQ(p->setPlaying(true), std::optional<bool>(true));
  EXPECT_TRUE(waitFor([&] { return p->snapshot().presented > presented + 10; })) << p->statusJSON();
  EXPECT_TRUE(p->snapshot().isPlaying);
}
