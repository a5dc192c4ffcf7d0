// Clips whose pictures carry their own number, so that a test can tell which picture is on
// the screen: the top rows hold two grey blocks, the left one the number modulo 25, the
// right one the number divided by 25, each in steps of 8 of limited-range luma. Noise
// elsewhere keeps the file large, so that most of it is still unread while it plays. Unlike
// numbered_frames (tp_testsupport.h), the numbers run past 50 without repeating.
#pragma once

#include <cmath>
#include <cstddef>
#include <string>

namespace tp_test {

// The ffmpeg command that writes such a clip: 320x180 at 25 pictures a second, with a
// sine tone for its first sound_seconds (none for 0).
inline std::string counter_clip_command(const std::string& path, int seconds, int sound_seconds) {
  const std::string s = std::to_string(seconds);
  const bool sound = sound_seconds > 0;
  return "ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i \"testsrc2=size=320x180:rate=25:duration=" + s +
         ",noise=alls=20:allf=t,geq=lum='if(lt(Y,32),if(lt(X,160),16+mod(N,25)*8,16+floor(N/25)*8),lum(X,Y))'"
         ":cb='if(lt(Y,16),128,cb(X,Y))':cr='if(lt(Y,16),128,cr(X,Y))'\" " +
         (sound ? "-f lavfi -i sine=frequency=440:sample_rate=48000:duration=" + std::to_string(sound_seconds) +
                      " -c:a aac "
                : std::string()) +
         "-c:v libx264 -preset ultrafast -qp 18 -g 25 -pix_fmt yuv420p '" + path + "'";
}

// The number a picture of such a clip carries, from its BGRA rows (any object with width,
// height, stride and bytes); -1 when it reads as none.
template <class Frame>
int counter_of(const Frame& f) {
  if (f.width < 32 || f.height < 32 || f.bytes.empty()) return -1;
  auto digit = [&](int x0) {
    const int y0 = f.height * 10 / 180;
    int sum = 0;
    for (int y = y0; y < y0 + 4; y++)
      for (int x = x0; x < x0 + 4; x++) sum += f.bytes[size_t(y) * size_t(f.stride) + size_t(x) * 4 + 1];
    // Limited-range steps of 8 become full-range grey in steps of 8 x 255 / 219.
    const double level = sum / 16.0 / (8 * 255.0 / 219.0);
    const long d = std::lround(level);
    return std::fabs(level - double(d)) < 0.3 && d >= 0 && d < 25 ? int(d) : -1;
  };
  const int lo = digit(f.width * 40 / 320), hi = digit(f.width * 200 / 320);
  return lo < 0 || hi < 0 ? -1 : hi * 25 + lo;
}

}  // namespace tp_test
