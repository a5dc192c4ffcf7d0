// The byte-source callbacks, the interrupt check and the backend table install.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "helpers.h"

namespace {

struct IoFixture {
  tt::MemSource src;
  tppe_ctx *c;
  IoFixture(bool seek, bool size, bool interrupt = false) {
    src.data = "0123456789";
    c = tt::bare_context();
    c->has_io = 1;
    c->io = src.table(seek, size, interrupt);
  }
  ~IoFixture() { tppe_close(c); }
};

TEST(EngineIoCallbacks, EndOfFileThenSeekBack) {
  IoFixture f(true, true);
  uint8_t buf[16];
  EXPECT_EQ(tppe_io_read_cb(f.c, buf, 16), 10);
  EXPECT_EQ(f.c->bytes_read, 10);
  EXPECT_EQ(tppe_io_read_cb(f.c, buf, 16), 0);  // a zero read marks the end
  EXPECT_EQ(f.c->at_end, 1);
  EXPECT_EQ(f.c->end_pos, 10);
  int reads = f.src.reads;
  EXPECT_EQ(tppe_io_read_cb(f.c, buf, 16), AVERROR_EOF);
  EXPECT_EQ(f.src.reads, reads);  // answered without asking the source
  EXPECT_EQ(tppe_io_seek_cb(f.c, 4, SEEK_SET), 4);
  EXPECT_EQ(f.c->at_end, 0);
  EXPECT_EQ(tppe_io_read_cb(f.c, buf, 3), 3);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(buf), 3), "456");
  EXPECT_EQ(f.c->bytes_read, 13);
  EXPECT_EQ(tppe_io_seek_cb(f.c, 0, AVSEEK_SIZE), 10);

  // Moving back through the source itself also resumes reading.
  EXPECT_EQ(tppe_io_read_cb(f.c, buf, 16), 3);
  EXPECT_EQ(tppe_io_read_cb(f.c, buf, 16), 0);
  f.src.pos = 8;
  EXPECT_EQ(tppe_io_read_cb(f.c, buf, 16), 2);
}

TEST(EngineIoCallbacks, WithoutSeekOrSize) {
  IoFixture f(false, false);
  uint8_t buf[16];
  EXPECT_EQ(tppe_io_read_cb(f.c, buf, 16), 10);
  for (int i = 0; i < 3; i++) EXPECT_EQ(tppe_io_read_cb(f.c, buf, 16), 0);
  EXPECT_EQ(f.c->at_end, 0);
  EXPECT_EQ(tppe_io_seek_cb(f.c, 0, SEEK_SET), -1);
  EXPECT_EQ(tppe_io_seek_cb(f.c, 0, AVSEEK_SIZE), -1);

  IoFixture g(true, false);
  EXPECT_EQ(tppe_io_seek_cb(g.c, 0, AVSEEK_SIZE), -1);
  EXPECT_EQ(tppe_io_seek_cb(g.c, 3, SEEK_SET), 3);
}

TEST(EngineIoCallbacks, ErrorsInterruptsAndDeadlines) {
  IoFixture f(true, true, true);
  uint8_t buf[4];
  EXPECT_EQ(tppe_io_read_cb(nullptr, buf, 4), AVERROR_EOF);
  EXPECT_EQ(tppe_io_seek_cb(nullptr, 0, SEEK_SET), -1);
  EXPECT_EQ(tppe_interrupt_cb(nullptr), 0);
  EXPECT_EQ(tppe_interrupt_cb(f.c), 0);

  f.src.interrupt_value = 1;
  EXPECT_EQ(tppe_io_read_cb(f.c, buf, 4), AVERROR_EXIT);
  EXPECT_EQ(tppe_interrupt_cb(f.c), 1);
  f.src.interrupt_value = 0;

  f.c->read_deadline_ns = tppe_now_ns() - 1;
  EXPECT_EQ(tppe_io_read_cb(f.c, buf, 4), AVERROR_EXIT);
  EXPECT_EQ(tppe_interrupt_cb(f.c), 0);  // a byte source's deadline belongs to its read callback
  f.c->is_url = 1;
  EXPECT_EQ(tppe_interrupt_cb(f.c), 1);  // a network read has no callback of ours
  f.c->is_url = 0;
  f.c->read_deadline_ns = 0;

  f.c->open_deadline_ns = tppe_now_ns() - 1;
  EXPECT_EQ(tppe_interrupt_cb(f.c), 1);
  f.c->open_deadline_ns = 0;

  tppe_abort(f.c);
  EXPECT_EQ(tppe_interrupt_cb(f.c), 1);
  EXPECT_EQ(tppe_io_read_cb(f.c, buf, 4), AVERROR_EXIT);
  EXPECT_EQ(tppe_abort(nullptr), TPPE_E_INVAL);

  IoFixture g(true, true);
  g.c->io.read = [](void *, uint8_t *, int32_t) -> int32_t { return -5; };
  EXPECT_EQ(tppe_io_read_cb(g.c, buf, 4), AVERROR(EIO));
  EXPECT_EQ(g.c->bytes_read, 0);
}

// A source that refuses the read (a file the user may not read) opens with that reason,
// not as an I/O error; other failures stay I/O errors.
TEST(EngineIoOpen, ARefusedReadSaysPermissionDenied) {
  struct Row {
    int32_t rc;
    const char *text;
  } rows[] = {{-EACCES, "avformat_open_input(io): Permission denied"},
              {-1, "avformat_open_input(io): Input/output error"}};
  for (const Row &r : rows) {
    static int32_t rc;
    rc = r.rc;
    tppe_io io{};
    io.read = [](void *, uint8_t *, int32_t) -> int32_t { return rc; };
    EXPECT_EQ(tppe_open_io(&io, "a.mkv", nullptr), nullptr);
    EXPECT_STREQ(tppe_last_open_error(), r.text);
  }
}

TEST(EngineIoOpen, RefusedTablesAndInterruptedOpen) {
  EXPECT_EQ(tppe_open_io(nullptr, "x", nullptr), nullptr);
  tppe_io no_read{};
  EXPECT_EQ(tppe_open_io(&no_read, "x", nullptr), nullptr);

  tt::MemSource src;
  src.data = std::string(4096, 'z');
  src.interrupt_value = 1;
  tppe_io io = src.table(true, true, true);
  EXPECT_EQ(tppe_open_io(&io, nullptr, nullptr), nullptr);
  EXPECT_EQ(tppe_last_open_error_code(), TPPE_E_OPEN);
  EXPECT_STREQ(tppe_last_open_error(), "avformat_open_input(io): cancelled");

  // A source that trickles ends with the open's deadline.
  src.interrupt_value = 0;
  src.slow = true;
  io = src.table(true, true, true);
  EXPECT_EQ(tppe_open_io(&io, nullptr, "{\"open_timeout_ms\":200}"), nullptr);
  EXPECT_STREQ(tppe_last_open_error(), "avformat_open_input(io): timed out after 200 ms");
  src.slow = false;

  // Garbage that no demuxer takes fails the open with the I/O form of the message.
  src.interrupt_value = 0;
  src.data = std::string(1000, '\0');
  io = src.table(true, true, false);
  EXPECT_EQ(tppe_open_io(&io, "", nullptr), nullptr);
  EXPECT_EQ(std::string(tppe_last_open_error()).rfind("avformat_open_input(io): ", 0), 0u) << tppe_last_open_error();
}

// Paths that are no media file end at once instead of blocking in open(2) (a FIFO without
// a writer) or reading for ever (a character device), named or reached through a playlist.
TEST(EngineOpen, PathsThatAreNoMediaFileAreRefusedAtOnce) {
  tt::TempDir dir;
  const std::string fifo = dir.file("pipe.ts"), sock = dir.file("socket.ts");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  int sfd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", sock.c_str());
  ASSERT_EQ(bind(sfd, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
  const std::string playlist = dir.file("list.m3u8");
  std::ofstream(playlist) << "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:2,\npipe.ts\n#EXT-X-ENDLIST\n";
  const struct {
    std::string path;
    bool refused_by_name;
  } cases[] = {
      {fifo, true}, {"file:" + fifo, true}, {sock, true}, {"/dev/zero", true}, {playlist, false},
  };
  for (const auto &k : cases) {
    SCOPED_TRACE(k.path);
    std::atomic<bool> done{false};
    tppe_ctx *c = nullptr;
    int32_t code = 0;
    std::string error;  // the open error is the opening thread's
    std::thread opener([&] {
      c = tppe_open_path(k.path.c_str(), "{\"open_timeout_ms\":2000}");
      code = tppe_last_open_error_code();
      error = tppe_last_open_error();
      done = true;
    });
    auto t0 = std::chrono::steady_clock::now();
    while (!done && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(10)) usleep(2000);
    if (!done) {
      // Free a blocked open(2) so that the test can end, and fail.
      int w = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      opener.join();
      if (w >= 0) close(w);
      ADD_FAILURE() << "the open blocked";
    } else {
      opener.join();
    }
    if (k.refused_by_name) {
      EXPECT_EQ(c, nullptr);
      EXPECT_EQ(code, TPPE_E_OPEN);
      EXPECT_EQ(error, "not a media file");
    } else if (c) {
      EXPECT_EQ(c->stats.presented, 0);
    }
    tppe_close(c);
  }
  close(sfd);

  // Folders and regular files still reach FFmpeg, which names their fault.
  EXPECT_EQ(tppe_open_path(dir.path().c_str(), nullptr), nullptr);
  EXPECT_EQ(std::string(tppe_last_open_error()).rfind("avformat_open_input: ", 0), 0u) << tppe_last_open_error();
}

TEST(EngineIoOpen, SourceSizeAndGuardLimit) {
  tt::TempDir dir;
  std::string clip = tt::make_clip(dir, "a.mp4", "64x48:rate=25", "", 1);
  const struct {
    bool size;
    int64_t claimed;
    int64_t limit;
  } cases[] = {
      {false, -1, 0},                     // no size entry: no guard
      {true, 0, 0},                       // real size, small: at least 64 MiB
      {true, 10000000, 160000000},        // 16 times a 10 MB source
  };
  for (const auto &k : cases) {
    tt::MemSource src;
    src.data = tt::read_file(clip);
    tppe_io io = src.table(true, k.size);
    static int64_t claimed;
    claimed = k.claimed;
    if (k.size && k.claimed > 0) io.size = [](void *) -> int64_t { return claimed; };
    tppe_ctx *c = tppe_open_io(&io, "a.mp4", nullptr);
    ASSERT_NE(c, nullptr) << tppe_last_open_error();
    if (!k.size) {
      EXPECT_EQ(c->source_size, -1);
      EXPECT_EQ(c->size_guard_limit, 0);
    } else if (k.claimed > 0) {
      EXPECT_EQ(c->size_guard_limit, k.limit);
    } else {
      EXPECT_EQ(c->source_size, int64_t(src.data.size()));
      EXPECT_EQ(c->size_guard_limit, 67108864);
    }
    EXPECT_GT(c->bytes_read, 0);
    EXPECT_EQ(c->open_deadline_ns, 0);
    tppe_close(c);
  }
}

TEST(EngineBackend, InstallChecksAbi) {
  tppe_ctx *c = tt::bare_context();
  tppe_backend a{};
  a.abi = 1;
  a.name = "first";
  EXPECT_EQ(tppe_install_backend(c, &a), 0);
  EXPECT_STREQ(tppe_backend_name(c), "first");
  for (int abi : {0, 3, -1}) {
    tppe_backend b{};
    b.abi = abi;
    b.name = "bad";
    EXPECT_EQ(tppe_install_backend(c, &b), TPPE_E_ABI);
    EXPECT_EQ(tppe_last_error(c), "backend abi " + std::to_string(abi) + " not in 1..2");
    EXPECT_STREQ(tppe_backend_name(c), "first");  // the earlier table stays
  }
  tppe_backend unnamed{};
  unnamed.abi = 2;
  EXPECT_EQ(tppe_install_backend(c, &unnamed), 0);
  EXPECT_STREQ(tppe_backend_name(c), "");
  EXPECT_EQ(tppe_install_backend(c, nullptr), TPPE_E_INVAL);
  EXPECT_EQ(tppe_install_backend(nullptr, &a), TPPE_E_INVAL);
  EXPECT_STREQ(tppe_backend_name(nullptr), "");
  tppe_close(c);
}

}  // namespace
