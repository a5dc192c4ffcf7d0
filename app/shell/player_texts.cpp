/*
 * Builds the short texts and badges of the player's bars from plain values, and the sentence shown
 * when a medium does not open. topBar is the meeting point: it turns one TopBarInputs into an
 * ordered badge list, using subtitleDelayText, rateText and the labels of VideoPresentation.
 * openFailureText combines a shortened name from shownName with the first entry of a table that
 * matches the engine's reason. Nothing here keeps state between calls except constant tables.
 */
#include "player_texts.h"

#include <cmath>
#include <cctype>
#include <cstdio>

namespace tpshell {

// Fractions are dropped, not rounded: 59.9 gives "00:59". From 3600 on an unpadded hour is added,
// so 3599 gives "59:59" and 3600 gives "1:00:00".
std::string timeText(double seconds) {
  // This has to come before the cast below, since converting NaN or an infinity to an integer is
  // undefined.
  if (!std::isfinite(seconds) || seconds < 0) return "--:--";
  // Positions beyond what fits an int64 cannot come from a clock; cap them.
  int64_t s = seconds >= 9.2e18 ? INT64_MAX : int64_t(seconds);
  char buf[48];
  if (s < 3600)
    std::snprintf(buf, sizeof buf, "%02d:%02d", int(s / 60), int(s % 60));
  else
    std::snprintf(buf, sizeof buf, "%lld:%02d:%02d", (long long)(s / 3600), int((s % 3600) / 60), int(s % 60));
  return buf;
}

// Written by hand so a comma locale never leaks in.
std::string rateText(double rate) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.3g", rate);
  // snprintf takes its decimal sign from the C locale, so 1.25 may arrive as "1,25".
  for (char *p = buf; *p; p++)
    if (*p == ',') *p = '.';
  return std::string(buf) + "\u00d7";
}

// The sign is always printed: 0.25 gives "SUB +250ms" and -0.5 gives "SUB -500ms".
std::string subtitleDelayText(double seconds) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "SUB %+.0fms", seconds * 1000.0);
  return buf;
}

const std::vector<double> &rateSteps() {
  static const std::vector<double> s = {0.25, 0.5, 0.75, 1.0, 1.25, 1.5, 1.75, 2.0, 3.0, 4.0};
  return s;
}

// The order of the add calls is the order of the badges on screen. The decoder badge and the
// presented count are added unconditionally; the others need a setting or count away from its
// default.
TopBarModel topBar(const TopBarInputs &in) {
  TopBarModel m;
  m.title = in.title;
  if (in.hdrLabel) m.hdr = BadgeSpec{*in.hdrLabel, Tint::accent};
  auto add = [&](std::string t, Tint tint) { m.trailing.push_back({std::move(t), tint}); };
  if (!in.loopLabel.empty()) {
    std::string up = in.loopLabel;
    // toupper is undefined for negative values, which a plain char can hold for non-ASCII bytes,
    // hence the cast.
    for (char &c : up) c = char(std::toupper(static_cast<unsigned char>(c)));
    add(up, Tint::accent);
  }
  if (in.loopAB) add("A-B", Tint::accent);
  // "none" is what transformLabel returns without rotation or flips, so its text and this test
  // must change together.
  if (std::string l = in.presentation.transformLabel(); l != "none") add(l, Tint::accent);
  if (in.presentation.stretch != VideoPresentation::Stretch::uniform)
    add(VideoPresentation::rawValue(in.presentation.stretch), Tint::accent);
  // Delays up to one millisecond count as zero, which hides floating-point remains of stepping
  // back and forth.
  if (std::fabs(in.subtitleDelay) > 0.001) add(subtitleDelayText(in.subtitleDelay), Tint::accent);
  if (in.presentation.hdrDisabled) add("SDR", Tint::orange);
  if (std::fabs(in.rate - 1) > 0.001) add(rateText(in.rate), Tint::accent);
  if (in.muted) add("MUTE", Tint::orange);
  // There is no hardware decoder here, so the decoder badge always reads SW.
  add(in.hwFrames > 0 ? "HW" : "SW", Tint::secondary);
  add(std::to_string(in.presented) + "f", Tint::secondary);
  if (in.dropped > 0) add(std::to_string(in.dropped) + "d", Tint::orange);
  return m;
}

const char *muteSymbol(bool muted, double volume) {
  return muted || volume == 0 ? "speaker.slash.fill" : "speaker.wave.2.fill";
}

double seekRange(double duration) { return std::max(duration, 1.0); }

}  // namespace tpshell

namespace tpshell {

namespace {

// Ignores case by lowering both texts byte by byte, so "connection TIMED OUT" matches "timed out".
bool mentions(const std::string &text, const char *words) {
  std::string a = text, b = words;
  for (char &c : a) c = char(std::tolower(static_cast<unsigned char>(c)));
  for (char &c : b) c = char(std::tolower(static_cast<unsigned char>(c)));
  return a.find(b) != std::string::npos;
}

std::string shownName(const std::string &target) {
  std::string t = target;
  // The search starts behind the "://" when there is one. Cutting here first keeps a slash inside
  // a query from being taken for the last path separator: "films/one.mkv?x=a/b" gives "one.mkv".
  size_t cut = t.find_first_of("?#", t.find("://") == std::string::npos ? 0 : t.find("://") + 3);
  if (cut != std::string::npos) t.resize(cut);
  while (t.size() > 1 && t.back() == '/') t.pop_back();
  size_t slash = t.rfind('/');
  std::string name = slash == std::string::npos ? t : t.substr(slash + 1);
  // A target such as "/" leaves no name, so the whole target is shown instead.
  return name.empty() ? target : name;
}

}  // namespace

// The table is searched from the top and the first match wins, so a new entry with a loose word
// belongs below the more exact ones. "Server returned 404" matches "Server returned 4" and reads
// as a refusal.
std::string openFailureText(const std::string &target, const std::string &reason) {
  struct Why {
    const char *match;
    const char *words;
  };
  // The engine's and FFmpeg's texts, most specific first.
  static const Why whys[] = {
      {"No such file", "the file does not exist."},
      {"Is a directory", "it is a folder, not a media file."},
      {"Permission denied", "the player is not allowed to read it."},
      {"not a media file", "it is not a media file."},
      {"Invalid data found", "it is not a media file the player can read, or it is damaged."},
      {"End of file", "the file is empty or cut short."},
      {"nothing could be decoded", "nothing in it could be played."},
      {"Connection refused", "the server refused the connection."},
      {"timed out", "the server did not answer in time."},
      {"Timeout", "the server did not answer in time."},
      {"resolve", "the server's name could not be found."},
      {"Server returned 4", "the server refused to send it."},
      {"Server returned 5", "the server failed to send it."},
      {"Protocol not found", "the player cannot open addresses of this kind."},
      {"listen", "the player does not open addresses that wait for a connection."},
  };
  // Stays in place when no entry matches; the engine's own words are not shown to the user.
  std::string why = "the player could not open it.";
  for (const Why &w : whys)
    if (mentions(reason, w.match)) {
      why = w.words;
      break;
    }
  return "\u201C" + shownName(target) + "\u201D could not be played: " + why;
}

}  // namespace tpshell
