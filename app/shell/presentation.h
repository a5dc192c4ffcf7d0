// How the picture is laid out in the player: stretch mode, rotation, mirroring and the HDR
// switch, and the geometry that turns them into a layer's bounds, centre and transform.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tpshell {

struct Rect2 {
  double x = 0, y = 0, width = 0, height = 0;
  double midX() const { return x + width / 2; }
  double midY() const { return y + height / 2; }
  bool operator==(const Rect2 &) const = default;
};

// A 2-D affine part of a 4x4 layer transform: m11 m12 / m21 m22 (no translation).
struct Transform2 {
  double m11 = 1, m12 = 0, m21 = 0, m22 = 1;
  bool isIdentity() const { return m11 == 1 && m12 == 0 && m21 == 0 && m22 == 1; }
};

struct Geometry {
  Rect2 bounds;        // origin 0, 0
  double posX = 0, posY = 0;  // centre in host coordinates
  Transform2 transform;
};

struct VideoPresentation {
  enum class Stretch { uniform, uniformToFill, fill, none, aspect16x9, aspect4x3 };
  enum class Gravity { resizeAspect, resizeAspectFill, resize };

  Stretch stretch = Stretch::uniform;
  int64_t rotation = 0;
  bool flipX = false;
  bool flipY = false;
  bool hdrDisabled = false;

  static const std::vector<Stretch> &allStretches();
  static std::optional<Stretch> stretchFromRaw(const std::string &raw);
  static const char *rawValue(Stretch s);

  Gravity gravity() const;
  std::string transformLabel() const;
  Geometry geometry(Rect2 host, double videoW, double videoH) const;
  bool operator==(const VideoPresentation &) const = default;
};

}  // namespace tpshell
