// Shared test helpers: temp dirs, child processes, generated media, in-memory sources.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "tp_testsupport.h"

#include "internal.h"
#include "tppe.h"

namespace tt {

// Aborts when the folder cannot be made: every test here needs one.
class TempDir : public tp_test::TempDir {
 public:
  TempDir() : tp_test::TempDir("tppe-test") {
    if (path().empty()) std::abort();
  }
  const std::string &path() const { return tp_test::TempDir::path; }
  std::string file(const std::string &name) const { return *this / name; }
};

// Runs a shell command; returns its exit status and (optionally) its standard output.
inline int run(const std::string &cmd, std::string *out = nullptr) {
  FILE *p = popen(cmd.c_str(), "r");
  if (!p) return -1;
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
  int st = pclose(p);
  if (out) *out = text;
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// Makes a clip with ffmpeg. video: "WxH:rate:seconds", empty for none; audio: "rate:channels", empty for none.
inline std::string make_clip(const TempDir &dir, const std::string &name, const std::string &video,
                             const std::string &audio, double seconds, const std::string &extra = "") {
  std::string out = dir.file(name);
  std::ostringstream cmd;
  cmd << "ffmpeg -nostdin -hide_banner -loglevel error -y";
  if (!video.empty())
    cmd << " -f lavfi -i testsrc=size=" << video << ":duration=" << seconds;
  if (!audio.empty()) {
    size_t colon = audio.find(':');
    cmd << " -f lavfi -i sine=frequency=440:sample_rate=" << audio.substr(0, colon) << ":duration=" << seconds;
    cmd << " -ac " << audio.substr(colon + 1);
  }
  if (!video.empty()) cmd << " -c:v libx264 -preset ultrafast -g 25 -pix_fmt yuv420p";
  if (!audio.empty()) cmd << " -c:a aac -b:a 64k";
  cmd << " " << extra << " '" << out << "' 2>&1";
  std::string log;
  int st = run(cmd.str(), &log);
  EXPECT_EQ(st, 0) << "ffmpeg failed (is it installed?): " << log;
  return out;
}

// The standard fixture: 5 s, 25 fps, 320x240 H.264 with stereo 48 kHz AAC.
inline std::string make_av_clip(const TempDir &dir, const std::string &name = "clip.mp4",
                                const std::string &extra = "") {
  return make_clip(dir, name, "320x240:rate=25", "48000:2", 5, extra);
}

inline int ffprobe_video_frames(const std::string &path) {
  std::string out;
  int st = run("ffprobe -v error -select_streams v:0 -count_frames -show_entries stream=nb_read_frames -of csv=p=0 '" +
                   path + "'",
               &out);
  EXPECT_EQ(st, 0) << "ffprobe failed";
  return std::atoi(out.c_str());
}

inline std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A byte source over memory for tppe_io tables.
struct MemSource {
  std::string data;
  int64_t pos = 0;
  int32_t interrupt_value = 0;
  int reads = 0;
  bool slow = false;  // each read takes 20 ms and gives one byte
  int64_t fail_from = -1;  // reads at or past this offset fail

  static int32_t read_fn(void *ctx, uint8_t *buf, int32_t size) {
    auto *m = static_cast<MemSource *>(ctx);
    m->reads++;
    if (m->slow) {
      usleep(20000);
      size = 1;
    }
    if (m->fail_from >= 0 && m->pos >= m->fail_from) return -1;
    int64_t left = int64_t(m->data.size()) - m->pos;
    if (left <= 0) return 0;
    int32_t n = left < size ? int32_t(left) : size;
    std::memcpy(buf, m->data.data() + m->pos, size_t(n));
    m->pos += n;
    return n;
  }
  static int64_t seek_fn(void *ctx, int64_t off, int32_t whence) {
    auto *m = static_cast<MemSource *>(ctx);
    int64_t base = (whence & 3) == SEEK_SET ? 0 : (whence & 3) == SEEK_CUR ? m->pos : int64_t(m->data.size());
    int64_t np = base + off;
    if (np < 0) return -1;
    m->pos = np;
    return np;
  }
  static int64_t size_fn(void *ctx) { return int64_t(static_cast<MemSource *>(ctx)->data.size()); }
  static int32_t interrupt_fn(void *ctx) { return static_cast<MemSource *>(ctx)->interrupt_value; }

  tppe_io table(bool seek = true, bool size = true, bool interrupt = false) {
    tppe_io io{};
    io.ctx = this;
    io.read = read_fn;
    io.seek = seek ? seek_fn : nullptr;
    io.size = size ? size_fn : nullptr;
    io.interrupt = interrupt ? interrupt_fn : nullptr;
    return io;
  }
};

// Plays until the end (2) or an error; gives up after a generous number of calls. Video
// without an audio clock plays in real time, so idle calls wait a little for the next frame.
inline int32_t play_to_end(tppe_ctx *c, int max_calls = 200000) {
  tppe_play(c);
  int32_t r = 0;
  for (int i = 0; i < max_calls; i++) {
    r = tppe_pump(c, 0);
    if (r == 1) r = tppe_pump(c, 2);
    if (r < 0 || r == 2) return r;
  }
  return r;
}

// A bare context for the calls that need no medium.
inline tppe_ctx *bare_context() {
  tppe_ctx *c = new tppe_ctx();
  tppe_cfg_defaults(&c->cfg);
  return c;
}

}  // namespace tt
