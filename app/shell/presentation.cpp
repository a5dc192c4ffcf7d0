/*
 * Turns the chosen stretch mode, rotation and mirroring into a layer's size, centre and matrix,
 * and into labels. gravity and geometry belong together: geometry sizes the layer box, and gravity
 * says how the picture fills it. The mode names serve both as badge text and as the form
 * stretchFromRaw reads back.
 */
#include "presentation.h"

#include <cmath>

namespace tpshell {

// stretchFromRaw searches this list, so a mode left out here could not be read back from its name.
const std::vector<VideoPresentation::Stretch> &VideoPresentation::allStretches() {
  static const std::vector<Stretch> all = {Stretch::uniform, Stretch::uniformToFill, Stretch::fill,
                                           Stretch::none, Stretch::aspect16x9, Stretch::aspect4x3};
  return all;
}

const char *VideoPresentation::rawValue(Stretch s) {
  switch (s) {
    case Stretch::uniform: return "Uniform";
    case Stretch::uniformToFill: return "UniformToFill";
    case Stretch::fill: return "Fill";
    case Stretch::none: return "None";
    case Stretch::aspect16x9: return "16:9";
    case Stretch::aspect4x3: return "4:3";
  }
  return "Uniform";
}

// The match is exact: "Fill" is found, "fill" gives nullopt.
std::optional<VideoPresentation::Stretch> VideoPresentation::stretchFromRaw(const std::string &raw) {
  for (Stretch s : allStretches())
    if (raw == rawValue(s)) return s;
  return std::nullopt;
}

VideoPresentation::Gravity VideoPresentation::gravity() const {
  switch (stretch) {
    case Stretch::uniform: return Gravity::resizeAspect;
    case Stretch::uniformToFill: return Gravity::resizeAspectFill;
    // For the fixed aspects geometry has already shaped the box, so the picture simply fills it.
    default: return Gravity::resize;
  }
}

// A rotation of 90 with flipX gives "90° · flip H".
std::string VideoPresentation::transformLabel() const {
  std::vector<std::string> parts;
  if (rotation != 0) parts.push_back(std::to_string(rotation) + "\u00b0");
  if (flipX) parts.push_back("flip H");
  if (flipY) parts.push_back("flip V");
  if (parts.empty()) return "none";
  std::string out = parts[0];
  for (size_t i = 1; i < parts.size(); i++) out += " \u00b7 " + parts[i];
  return out;
}

Geometry VideoPresentation::geometry(Rect2 host, double vw, double vh) const {
  double W = host.width, H = host.height;
  // A quarter turn exchanges the sides, so the box is sized in the picture's own axes. A 1920x1080
  // host at 90 degrees becomes 1080x1920; 16:9 then gives 1080x607.5, which covers 607.5x1080 once
  // turned.
  if (rotation % 180 != 0) std::swap(W, H);
  auto boxed = [&](double k) {
    // Shrinks the side that is too long for ratio k; the H test avoids dividing by zero.
    if (H > 0 && W / H > k)
      W = k * H;
    else
      H = W / k;
  };
  switch (stretch) {
    case Stretch::none:
      // Until the video size is known, the host size stays in use.
      if (vw > 0 && vh > 0) W = vw, H = vh;
      break;
    case Stretch::aspect16x9: boxed(16.0 / 9.0); break;
    case Stretch::aspect4x3: boxed(4.0 / 3.0); break;
    default: break;
  }
  Geometry g;
  g.bounds = {0, 0, W, H};
  g.posX = host.midX();
  g.posY = host.midY();
  double theta = double(rotation) * -M_PI / 180.0;
  // Exact values for rotation 0 let isIdentity, which compares with ==, hold when nothing is
  // flipped.
  double c = rotation == 0 ? 1 : std::cos(theta), s = rotation == 0 ? 0 : std::sin(theta);
  double sx = flipX ? -1 : 1, sy = flipY ? -1 : 1;
  // flipX negates the first row and flipY the second; with row vectors the mirroring thus comes
  // before the rotation.
  g.transform = {sx * c, sx * s, -sy * s, sy * c};
  return g;
}

}  // namespace tpshell
