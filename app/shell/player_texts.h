// Texts of the player's bars: times, rates, the subtitle delay, the top-bar badges and the
// track choices. No UI: the views turn them into widgets.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "presentation.h"

namespace tpshell {

std::string timeText(double seconds);
// What the user reads when a medium does not open: which one (its file name) and why, in
// words; reason is the engine's text.
std::string openFailureText(const std::string &target, const std::string &reason);
// One formatter for every rate shown: "%.3g×" (1×, 0.25×, 1.25×).
std::string rateText(double rate);
std::string subtitleDelayText(double seconds);
const std::vector<double> &rateSteps();

struct StreamRef {
  int64_t index = 0;
  std::string label;
  bool operator==(const StreamRef &) const = default;
};

enum class Tint { accent, secondary, orange };
struct BadgeSpec {
  std::string text;
  Tint tint = Tint::accent;
  bool operator==(const BadgeSpec &) const = default;
};

// Everything the top bar reads, gathered by the view at each redraw.
struct TopBarInputs {
  std::string title;
  std::optional<std::string> hdrLabel;  // the HDR summary's short label when it is HDR
  std::string loopLabel;                // empty while loop is off
  bool loopAB = false;
  VideoPresentation presentation;
  double subtitleDelay = 0;
  double rate = 1;
  bool muted = false;
  int64_t hwFrames = 0;
  int64_t presented = 0;
  int64_t dropped = 0;
};

struct TopBarModel {
  std::string title;                 // empty: no title item
  std::optional<BadgeSpec> hdr;      // beside the title
  std::vector<BadgeSpec> trailing;   // after the flexible space, in order
};
TopBarModel topBar(const TopBarInputs &in);

// The icon of the mute button.
const char *muteSymbol(bool muted, double volume);
// The seek slider's upper bound and the position it shows.
double seekRange(double duration);

}  // namespace tpshell
