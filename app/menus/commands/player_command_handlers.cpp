/*
 * Turns the text parameter of a menu command into calls on the player, the window and the settings
 * store. installPlayerCommands binds the command names through setCommand, and a bound command
 * passes the shell, the shared host, the parameter and the menu section to its handler. The
 * handler parses the text, acts through CommandHost or PlayerMenuState, and returns a result code
 * with a message for the user. Handlers that write fields of the menu state directly call publish
 * afterwards. Where possible a message is built from state read back after the change, so it tells
 * what took effect.
 */
#include "player_command_handlers.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "player_commands.h"
#include "player_menu_state.h"

namespace tpmenus {
namespace {

// Shared by the bound commands, which read it when they run, so installing another host redirects
// them at once. It is not owned here: the host has to stay alive until installPlayerCommands
// replaces it or is given null.
CommandHost *host_ = nullptr;

// Changes the bytes A to Z and nothing else, so UTF-8 sequences pass through intact and the length
// stays the same. removeAll depends on that when it uses one index for both the lowered and the
// original text.
std::string lowerASCII(std::string s) {
  for (char &c : s)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return s;
}

// A search from the back that may start no later than position 0 can match only at the beginning,
// so the rest of the text is not scanned. An empty prefix matches.
bool startsWith(const std::string &s, const std::string &p) { return s.rfind(p, 0) == 0; }
// The size test has to come first: with a suffix longer than the text the unsigned subtraction
// would wrap, and compare would throw for a position past the end.
bool endsWith(const std::string &s, const std::string &p) {
  return s.size() >= p.size() && s.compare(s.size() - p.size(), p.size(), p) == 0;
}

// fmt must hold exactly one conversion for a double. snprintf cuts longer text to the 63 bytes
// that fit beside the terminator.
std::string format(const char *fmt, double v) {
  char b[64];
  std::snprintf(b, sizeof b, fmt, v);
  return b;
}

// As format, but with two double conversions and room for 95 bytes, which count the multi-byte
// dashes and dots in the loop messages.
std::string format2(const char *fmt, double a, double b) {
  char buf[96];
  std::snprintf(buf, sizeof buf, fmt, a, b);
  return buf;
}

// Compares against fixed ASCII characters, so the result does not depend on the locale and bytes
// above 127, which may be negative chars, are simply not blank.
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Moves both ends inwards while drop accepts the character. The test of a against b stops the two
// from crossing, so a text made up entirely of dropped characters gives an empty string.
std::string trim(const std::string &s, bool (*drop)(char)) {
  size_t a = 0, b = s.size();
  while (a < b && drop(s[a])) ++a;
  while (b > a && drop(s[b - 1])) --b;
  return s.substr(a, b - a);
}

// Removes every occurrence of needle, comparing ASCII letters without case.
std::string removeAll(const std::string &s, const std::string &needle, bool ignoreCase) {
  // The search uses the lowered copies while the output is taken from s, so the characters that
  // stay keep their case.
  std::string hay = ignoreCase ? lowerASCII(s) : s, n = ignoreCase ? lowerASCII(needle) : needle;
  std::string out;
  // needle must not be empty: an empty one would match at each position without moving i, and the
  // loop would not end. Near the end compare sees fewer characters than needle has, so it cannot
  // match there.
  for (size_t i = 0; i < s.size();) {
    if (hay.compare(i, n.size(), n) == 0) {
      i += n.size();
    } else {
      out += s[i++];
    }
  }
  return out;
}

// Rounds instead of cutting off: 0.29 * 100 is slightly below 29 in binary, and a plain cast would
// show 28%.
int64_t percent(double volume) { return (int64_t)std::llround(volume * 100); }

PlayerMenuState &menuOf(CommandShell &shell) { return shell.menu(); }

// ---- playback, picture, window ----

int32_t loopCommand(CommandShell &shell, const std::string &p) {
  PlayerMenuState &m = menuOf(shell);
  if (p == "Loop.Reset") {
    m.resetLoopPoints();
    return handlerResultOK("A-B loop cleared");
  }
  if (p == "Loop.ToggleAB") {
    bool on = m.toggleABLoop();
    if (on && m.loopA && m.loopB) return handlerResultOK(format2("A-B loop on (%.1fs \u2013 %.1fs)", *m.loopA, *m.loopB));
    return handlerResultOK("A-B loop off");
  }
  // One row for a command that touches a loop point. delta is empty for the plain Set commands and
  // plus or minus 0.1 for the nudging ones, and setLoopPoint receives it unchanged.
  struct Point {
    const char *name, *which;
    std::optional<double> delta;
  };
  static const Point points[] = {{"Loop.SetA", "A", std::nullopt},   {"Loop.SetB", "B", std::nullopt},
                                 {"Loop.SetA_Forward", "A", 0.1},   {"Loop.SetA_Backward", "A", -0.1},
                                 {"Loop.SetB_Forward", "B", 0.1},   {"Loop.SetB_Backward", "B", -0.1}};
  // Links the mode chain to the table scan below: a matched mode skips the table, and only a
  // parameter found in neither leaves this false and is refused.
  bool done = false;
  if (p == "Loop.Current") m.setLoopMode(PlayerLoopMode::current), done = true;
  else if (p == "Loop.Playlist") m.setLoopMode(PlayerLoopMode::playlist), done = true;
  else if (p == "Loop.Shuffling") m.setLoopMode(PlayerLoopMode::shuffling), done = true;
  else if (p == "Loop.Off") m.setLoopMode(PlayerLoopMode::off), done = true;
  for (const auto &pt : points)
    if (!done && p == pt.name) {
      m.setLoopPoint(pt.which, pt.delta);
      done = true;
    }
  if (!done) return handlerNotImplemented("loop mode " + p);
  // Modes and points share this message, read from the state after the change. With the A-B loop
  // enabled and both points set, 12 and 15.5 add "A-B 12.0–15.5s" to the mode label.
  std::string msg = std::string("Loop: ") + label(m.loopMode);
  if (m.loopABEnabled && m.loopA && m.loopB) msg += format2(" \u00B7 A-B %.1f\u2013%.1fs", *m.loopA, *m.loopB);
  return handlerResultOK(msg);
}

// Tries the words first, then a number. Exactly -1, 0 and 1 set the channel balance; other numbers
// change the volume by that many percentage points, so "5" adds 0.05 and "-20" takes away 0.2. As
// a result "1" selects the right channel and cannot mean one percent.
int32_t soundCommand(CommandShell &shell, CommandHost &h, const std::string &p) {
  std::string l = lowerASCII(p);
  if (l == "mute" || l == "sound.mute") {
    h.setMuted(!h.isMuted());
    // Asks the host again after the change, so the text follows the state the player reports.
    if (h.isMuted()) return handlerResultOK("Muted");
    return handlerResultOK("Unmuted (" + std::to_string(percent(h.volume())) + "%)");
  }
  if (l == "up" || l == "sound.up" || l == "down" || l == "sound.down") {
    // No limit is applied here. The message reads the volume back, so it shows whatever the host
    // kept.
    h.setVolume(h.volume() + (l == "up" || l == "sound.up" ? 0.1 : -0.1));
    return handlerResultOK("Volume " + std::to_string(percent(h.volume())) + "%");
  }
  auto n = parseDecimal(p);
  if (!n) return handlerNotImplemented("audio command " + p);
  PlayerMenuState &m = menuOf(shell);
  if (*n == -1 || *n == 0 || *n == 1) {
    // The balance lives in the menu state and therefore needs the publish; the volume in the other
    // branch belongs to the host. Choosing the centre also lifts a mute.
    m.audioBalance = *n;
    if (*n == 0) h.unmuteRenderer();
    m.publish();
  } else {
    h.setVolume(h.volume() + *n / 100);
  }
  // Derived from the stored balance, so a pure volume change still reports the side chosen
  // earlier.
  const char *side = m.audioBalance < 0 ? "Left" : m.audioBalance > 0 ? "Right" : "Default";
  return handlerResultOK(std::string("Channel: ") + side + " \u00B7 Volume " + std::to_string(percent(h.volume())) + "%");
}

// The named steps are matched by their ending, so a prefixed form and the bare word take the same
// path, and they are tried before the text is read as a number.
int32_t rateCommand(CommandHost &h, const std::string &p) {
  std::string l = lowerASCII(p);
  if (endsWith(l, "add") || l == "faster") return handlerResultOK("Speed " + tpshell::rateText(h.stepRate(1)));
  if (endsWith(l, "minus") || l == "slower") return handlerResultOK("Speed " + tpshell::rateText(h.stepRate(-1)));
  if (endsWith(l, "reset") || l == "normal") {
    h.setRate(1);
    return handlerResultOK("Speed " + tpshell::rateText(1));
  }
  // Reduces the text to a bare number: "PlaybackRate.1.5x" becomes "1.5x" and then "1.5". The
  // prefix goes together with its dot, otherwise ".1.5" would remain and parseDecimal would refuse
  // it.
  std::string t = removeAll(p, "PlaybackRate.", true);
  t = removeAll(t, "x", true);
  t = removeAll(t, "\u00D7", false);
  t = trim(t, isBlank);
  auto x = parseDecimal(t);
  // Both limits are inclusive, so 0.25 and 4 are accepted. A rate outside them is refused rather
  // than clamped, and the current rate stays.
  if (!x || *x < 0.25 || *x > 4) return handlerNotImplemented("playback rate " + p);
  h.setRate(*x);
  return handlerResultOK("Speed " + tpshell::rateText(*x));
}

int32_t stretchCommand(CommandShell &shell, const std::string &p) {
  // Accepts the value with or without the prefix; 8 is the length of "Stretch.".
  std::string raw = startsWith(p, "Stretch.") ? p.substr(8) : p;
  auto mode = tpshell::VideoPresentation::stretchFromRaw(raw);
  // Checked before the state is touched, so an unknown value leaves the picture as it was and
  // publishes nothing.
  if (!mode) return handlerNotImplemented("stretch " + p);
  PlayerMenuState &m = menuOf(shell);
  m.presentation.stretch = *mode;
  m.publish();
  return handlerResultOK(std::string("Stretch: ") + tpshell::VideoPresentation::rawValue(*mode));
}

int32_t flipCommand(CommandShell &shell, const std::string &p) {
  // A reference into the live menu state: the changes below apply at once, and the publish after
  // the chain announces them. An unknown parameter returns before either happens.
  auto &pr = menuOf(shell).presentation;
  // Adding 270 is a turn of 90 to the left that stays within 0 to 359: from 0 it gives 270,
  // whereas subtracting 90 would give -90, because % keeps the sign in C++.
  if (p == "RotationX.Left90") pr.rotation = (pr.rotation + 270) % 360;
  else if (p == "RotationX.Right90") pr.rotation = (pr.rotation + 90) % 360;
  else if (p == "RotationX.Rotate180") pr.rotation = (pr.rotation + 180) % 360;
  else if (p == "RotationX.None") pr.rotation = 0, pr.flipX = false, pr.flipY = false;
  else if (p == "RotationX.X") pr.flipX = !pr.flipX;
  else if (p == "RotationX.Y") pr.flipY = !pr.flipY;
  else return handlerNotImplemented("transform " + p);
  menuOf(shell).publish();
  return handlerResultOK("Transform: " + pr.transformLabel());
}

int32_t fullScreenCommand(CommandShell &shell, CommandHost &h) {
  // The mode comes from the window, so a double click or Escape in between cannot invert it.
  h.toggleFullScreen();
  PlayerMenuState &m = menuOf(shell);
  // followFullScreen writes the same field. When the desktop's notice of this change arrives with
  // the same state, it finds the mode already set and does not publish again.
  m.windowMode = h.isFullScreen() ? "fullscreen" : "windowed";
  m.publish();
  return handlerResultOK("Window: " + m.windowMode);
}

int32_t compactOverlayCommand(CommandShell &shell, CommandHost &h) {
  // The value returned by setFloating decides the mode and the message, not the state that was
  // asked for, so a refused request is shown as windowed.
  bool floating = h.setFloating(!h.isFloating());
  PlayerMenuState &m = menuOf(shell);
  m.windowMode = floating ? "pip" : "windowed";
  m.publish();
  return handlerResultOK(floating ? "Compact Overlay: Always on Top" : "Compact Overlay: Off");
}

int32_t screenshotCommand(CommandHost &h) {
  auto shot = h.saveScreenshot();
  if (shot.path) {
    std::string name = *shot.path;
    // Only the file name goes into the message: "/tmp/shots/a.png" gives "a.png". A path without a
    // slash is shown whole.
    if (auto slash = name.rfind('/'); slash != std::string::npos) name = name.substr(slash + 1);
    return handlerResultOK("Saved " + name);
  }
  // An empty error means the host gave no reason, and the general text stands in for it.
  return handlerResultFail(shot.error.empty() ? "no video frame to capture" : shot.error);
}

// The setter is called only when the flag has to change, so choosing the current decoder again
// does not disturb the player. "Decode.System" and "Decode.Audio" do the same thing and differ
// only in their message.
int32_t decodeCommand(CommandHost &h, const std::string &p) {
  if (p == "Decode.Video") {
    if (!h.forceSoftwareDecode()) h.setForceSoftwareDecode(true);
    return handlerResultOK("Decoder: FFmpeg SW (force_sw)");
  }
  if (p == "Decode.System" || p == "Decode.Audio") {
    if (h.forceSoftwareDecode()) h.setForceSoftwareDecode(false);
    // No hardware decoder exists on this backend: automatic decoding is software.
    return handlerResultOK(p == "Decode.System" ? "Decoder: automatic (FFmpeg SW)" : "Decoder: System audio PCM");
  }
  return handlerNotImplemented("decoder " + p);
}

int32_t effectCommand(CommandShell &shell, const std::string &p) {
  if (lowerASCII(p) != "effect.disablehdr") return handlerNotImplemented("video effect " + p);
  auto &m = menuOf(shell);
  // The flag is negative: true means HDR is clamped to SDR, so the first use from false turns HDR
  // off.
  m.presentation.hdrDisabled = !m.presentation.hdrDisabled;
  m.publish();
  return handlerResultOK(m.presentation.hdrDisabled ? "HDR clamped to SDR" : "HDR enabled");
}

// ---- tracks, subtitles, delays ----

int32_t closeSubtitleCommand(CommandHost &h, const std::string &p) {
  // Quotes are stripped along with spaces, so a quoted "Secondary" is recognised too. Any other
  // text, including none, closes the main subtitle.
  std::string t = lowerASCII(trim(p, [](char c) { return c == ' ' || c == '"'; }));
  if (t == "secondary") {
    // An index of -1 stands for no track in these select calls.
    h.selectSecondarySubtitle(-1);
    return handlerResultOK("Secondary subtitle off");
  }
  h.selectSubtitle(-1);
  return handlerResultOK("Subtitles off");
}

// The section decides which of the two subtitle slots an index or an "off" applies to. The text is
// tried as a cycling word, then as off, then as a stream index.
int32_t selectSubtitleCommand(CommandHost &h, const std::string &p, const std::string &section) {
  bool secondary = section == "CM_SecondarySubtitle";
  std::string l = lowerASCII(p);
  if (l == "cycle" || l == "next") {
    auto i = h.cycleSubtitle();
    // No value from the host means there was nothing to cycle through, while a negative index
    // means the cycle arrived at the off position.
    if (!i) return handlerResultOK("No subtitle tracks");
    return handlerResultOK("Subtitle: " + (*i < 0 ? std::string("Off") : "#" + std::to_string(*i)));
  }
  // Parsed before the off test because "off" and "-1" mean the same. "off" yields no number, so it
  // has to be handled before the refusal for a missing index.
  auto n = parseStreamIndex(p);
  if (l == "off" || (n && *n == -1)) {
    if (secondary) {
      h.selectSecondarySubtitle(-1);
      return handlerResultOK("Secondary subtitle off");
    }
    h.selectSubtitle(-1);
    return handlerResultOK("Subtitles off");
  }
  if (!n) return handlerNotImplemented("subtitle selection requires a stream index (template passed '" + p + "')");
  // The index is looked up in the current track list before anything is selected. One kept from an
  // earlier file that does not exist here is refused, and the selection stays as it was.
  for (const auto &ref : h.subtitleRefs())
    if (ref.index == *n) {
      if (secondary) {
        h.selectSecondarySubtitle(*n);
        return handlerResultOK("Secondary subtitle: " + ref.label);
      }
      h.selectSubtitle(*n);
      return handlerResultOK("Subtitle: " + ref.label);
    }
  return handlerNotImplemented("subtitle stream " + std::to_string(*n) + " not found");
}

int32_t selectSoundTrackCommand(CommandShell &shell, CommandHost &h, const std::string &p) {
  std::string l = lowerASCII(p);
  if (l == "cycle" || l == "next") {
    auto i = h.cycleAudio();
    if (!i) return handlerResultOK("Single audio track");
    // Cycling and direct selection both report the new track to the menu state, so its note of the
    // selected audio track follows whichever way the user took.
    menuOf(shell).noteSelectedAudioTrack(*i);
    return handlerResultOK("Audio track #" + std::to_string(*i));
  }
  auto n = parseStreamIndex(p);
  // The received text is quoted in the answer because a menu template may pass something that is
  // not an index, and this shows what arrived.
  if (!n) return handlerNotImplemented("audio selection requires a stream index (template passed '" + p + "')");
  for (const auto &s : h.audioStreams())
    if (s.index == *n) {
      h.selectAudio(*n);
      menuOf(shell).noteSelectedAudioTrack(*n);
      return handlerResultOK("Audio: " + s.label());
    }
  return handlerNotImplemented("audio stream " + std::to_string(*n) + " not found");
}

// Limits to the range both ways: 700 becomes 600 and -700 becomes -600.
double clampDelay(double s) { return std::fmax(-maxDelaySeconds, std::fmin(maxDelaySeconds, s)); }

// Understands fixed words for resets and steps, and a number ending in "ms". The fixed words are
// compared with their case as written, while "ms" and "set:" may use either case.
int32_t subtitleDelayCommand(CommandHost &h, const std::string &p) {
  std::string t = trim(p, isBlank);
  auto sub = [&](double seconds) {
    // Clamped before both the call and the message, so the text reports the delay that was really
    // requested from the host: 0.1 s reads "+100 ms".
    seconds = clampDelay(seconds);
    h.setSubtitleDelay(seconds);
    return handlerResultOK(format("Subtitle delay %+.0f ms", seconds * 1000));
  };
  auto audio = [&](double seconds) {
    seconds = clampDelay(seconds);
    h.setAudioDelay(seconds);
    return handlerResultOK(format("Audio delay %+.0f ms", seconds * 1000));
  };
  // Handled apart from the lambda, whose signed format would print "+0 ms".
  if (t == "delay.0" || t == "0" || t == "reset") {
    h.setSubtitleDelay(0);
    return handlerResultOK("Subtitle delay 0 ms");
  }
  // The steps are relative to the delay the host reports now, so repeated commands add up until
  // clampDelay stops them.
  if (t == "delay.+0.1") return sub(h.subtitleDelay() + 0.1);
  if (t == "delay.-0.1") return sub(h.subtitleDelay() - 0.1);
  if (t == "delay.+0.5") return sub(h.subtitleDelay() + 0.5);
  if (t == "delay.-0.5") return sub(h.subtitleDelay() - 0.5);
  if (t == "audio.0") {
    h.setAudioDelay(0);
    return handlerResultOK("Audio delay 0 ms");
  }
  if (t == "audio.+0.1") return audio(h.audioDelay() + 0.1);
  if (t == "audio.-0.1") return audio(h.audioDelay() - 0.1);
  // Milliseconds come in three forms. "250ms" sets 0.25 s, "+250ms" or "-250ms" shifts the present
  // delay, and "set:-250ms" sets an absolute value. The "set:" form is needed for a negative
  // absolute delay, since a leading sign alone means a shift. Text that does not parse falls
  // through to the refusal at the end.
  if (endsWith(lowerASCII(t), "ms")) {
    std::string v = t.substr(0, t.size() - 2);
    if (startsWith(lowerASCII(v), "set:")) {
      // Skips the four characters of "set:", so "set:-250" is parsed as -250 and becomes -0.25 s.
      if (auto m = parseDecimal(v.substr(4))) return sub(*m / 1000);
    } else if (!v.empty() && (v[0] == '+' || v[0] == '-')) {
      if (auto d = parseDecimal(v)) return sub(h.subtitleDelay() + *d / 1000);
    } else if (auto m = parseDecimal(v)) {
      return sub(*m / 1000);
    }
  }
  return handlerNotImplemented("subtitle delay " + p);
}

// Loads the given file, or falls back to the file picker when the path is empty or cannot be
// opened. A file that opens but does not load is a failure and does not bring up the picker.
int32_t loadSubtitleCommand(CommandHost &h, const std::string &p) {
  std::string path = trim(p, isBlank);
  if (!path.empty()) {
    // Only a test that the file can be read; it is closed again before the host opens it by path.
    if (FILE *f = std::fopen(path.c_str(), "rb")) {
      std::fclose(f);
      if (auto i = h.addExternalSubtitle(path)) return handlerResultOK("Loaded external subtitle (#" + std::to_string(*i) + ")");
      std::string err = h.lastMenuError();
      return handlerResultFail(err.empty() ? "failed to load subtitle" : err);
    }
  }
  h.queueOpenSubtitle();
  return handlerResultOK("Subtitle picker");
}

// The success answer means that the sheet has been requested through the menu state; it says
// nothing about what the user then does in it.
int32_t openSheet(CommandShell &shell, PlayerSheet sheet, const char *message) {
  auto &m = menuOf(shell);
  m.activeSheet = sheet;
  m.publish();
  return handlerResultOK(message);
}

// ---- toggles, misc, open ----

int32_t toggleCommand(CommandShell &shell, const std::string &p) {
  // The key is taken with or without its prefix. Only names listed here reach togglePersisted, so
  // arbitrary menu text cannot create a setting.
  std::string key = startsWith(p, "Toggle.") ? p.substr(7) : p;
  if (key == "RememberLastPlaybackAudioTrack" || key == "DisableSubtitleAutoSelectFeature")
    return handlerResultOK(key + " = " + (menuOf(shell).togglePersisted(key) ? "on" : "off"));
  if (key == "PreferEncodingForSubtitleSave") return handlerNotImplemented("subtitle save encoding");
  if (key == "InteractiveMode" || key == "InteractiveDebugMode" || key == "InteractiveGaplessMode")
    return handlerNotImplemented("interactive movie mode");
  return handlerNotImplemented("toggle " + p);
}

int32_t toggle2Command(CommandShell &shell, const std::string &p) {
  std::string key = startsWith(p, "Toggle2.") ? p.substr(8) : p;
  if (key == "PlaybackInfomationsJSON")
    return handlerResultOK(std::string("Playback info overlay ") + (menuOf(shell).togglePersisted(key) ? "on" : "off"));
  if (key == "OriginTop") return handlerNotImplemented("subtitle origin top");
  if (key == "SubtitleAutoDownloadFeature") return handlerNotImplemented("automatic subtitle download (Task 3)");
  return handlerNotImplemented("toggle " + p);
}

// The parameters begin with an opening parenthesis and have no closing one. They are compared
// exactly as written, so the parenthesis is part of the name.
int32_t miscCommand(CommandShell &shell, CommandHost &h, const std::string &p) {
  if (p == "(Misc.ClearLocalSettings" || p == "(Misc.ClearRoamingSettings") {
    bool roaming = p == "(Misc.ClearRoamingSettings";
    int64_t n = h.clearScope(roaming);
    // What was cleared must not come back from memory at the next save.
    h.reloadAfterClear(roaming);
    // Runs after the host has reloaded, and only for a local clear; a roaming clear leaves the
    // toggles in memory as they are.
    if (!roaming) menuOf(shell).loadPersistedToggles();
    // Looked at last, so memory already matches the cleared store even when writing it failed. An
    // empty text means that the last save had no error.
    if (std::string why = h.storeSaveError(); !why.empty()) return handlerResultFail("Settings cannot be saved: " + why);
    return handlerResultOK("Cleared " + std::to_string(n) + (roaming ? " roaming" : " local") + " setting(s)");
  }
  if (p == "(Misc.ClearRecents") {
    h.clearRecents();
    return handlerResultOK("Cleared recent files");
  }
  if (p == "(Misc.RestartPlayback") {
    h.seek(0);
    return handlerResultOK("Restarted playback at 0:00");
  }
  if (p == "(Misc.Restart") {
    // The host receives the variables to keep, not those to remove; what is absent from the list
    // is dropped before the new instance starts.
    h.relaunch(relaunchEnvironment(h.environment()));
    return handlerResultOK("Restarting");
  }
  if (p == "(Misc.WhenOpenFileAddToFavorites" || p == "(Misc.ToggleFavorite") {
    auto url = h.currentURL();
    if (!url || url->empty()) return handlerNotImplemented("favourites (no file is open)");
    // Without a title the URL itself serves as the name, so the entry is not left nameless.
    std::string name = h.title().empty() ? *url : h.title();
    // The same command adds and removes: true means the entry was added. The save error is checked
    // next, before success is reported.
    const bool added = h.toggleFavourite(*url, name, "file");
    if (std::string why = h.storeSaveError(); !why.empty()) return handlerResultFail("Favourites cannot be saved: " + why);
    return handlerResultOK(added ? "Added to Favourites" : "Removed from Favourites");
  }
  if (p == "(Misc.WhenOpenFolderAddToFavorites") {
    // A local folder takes precedence; the network path counts only when there is no local
    // listing.
    std::string folder = h.localFolder().value_or(h.networkFolderPath());
    if (folder.empty()) return handlerNotImplemented("favourites (no folder is open)");
    // Used for the name alone. "/media/films/" is shortened to "/media/films" and gives "films".
    // The size test keeps the root "/" from becoming empty.
    std::string trimmed = folder;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
    auto slash = trimmed.rfind('/');
    std::string name = slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
    // Reached for the root: the part after its only slash is empty, so "/" itself becomes the
    // name.
    if (name.empty()) name = trimmed;
    // The folder is passed on as it was reported, with any trailing slash, since the store
    // receives it as the target.
    const bool added = h.toggleFavourite(folder, name, "folder");
    if (std::string why = h.storeSaveError(); !why.empty()) return handlerResultFail("Favourites cannot be saved: " + why);
    return handlerResultOK(added ? "Folder added to Favourites" : "Folder removed from Favourites");
  }
  // Known commands without an implementation, each with a readable feature name for the answer.
  // Anything else is reported by its raw parameter.
  static const std::pair<const char *, const char *> none[] = {
      {"(Misc.SearchIMDbId", "IMDb search"},
      {"(Misc.OCRScreenText", "screen OCR"},
      {"(Misc.StartScreenCaptureClient", "screen capture client"},
      {"(Misc.StopScreenCaptureClient", "screen capture client"},
      {"(Misc.AppRecordingPickFolder", "app recording"},
      {"(Misc.AppRecordingStart", "app recording"},
      {"(Misc.AppRecordingStop", "app recording"},
      {"(Misc.AppRecordingToglleAppRecordingOpenOnCompleted", "app recording"},
      {"(Misc.DetectBlurayFolder", "Blu-ray folder detection"},
      {"(Misc.Transcode", "video transcoding"},
      {"(Misc.TranscodeList", "playlist transcoding"},
      {"(Misc.Download", "media download"},
      {"(Misc.DownloadList", "playlist download"},
      {"(Misc.TryEnterMixedReality", "mixed reality mode"},
      {"(Misc.ExitApplicationIn30Minutes", "scheduled 30-minute exit"}};
  for (const auto &[key, what] : none)
    if (p == key) return handlerNotImplemented(what);
  return handlerNotImplemented("misc " + p);
}

int32_t openCommand(CommandShell &shell, CommandHost &h, const std::string &p) {
  if (p == "(Open.Delay") return openSheet(shell, PlayerSheet::subtitleDelay, "Subtitle & Audio Delay");
  if (p == "(Open.File") {
    // Queued, not opened here: the command answers first and the picker appears later from the
    // event loop.
    h.queueOpenFile();
    return handlerResultOK("Open File");
  }
  if (p == "(Open.Folder") {
    h.queueOpenFolder();
    return handlerResultOK("Open Folder");
  }
  if (p == "(Open.Subvault") {
    // Runs before the sheet is published, so the sheet appears with the search already prepared.
    h.prepareSubtitleSearch();
    return openSheet(shell, PlayerSheet::subtitleDownload, "Online Subtitles");
  }
  static const std::pair<const char *, const char *> none[] = {
      {"(Open.EQ", "equalizer panel"},         {"(Open.VISUALIZER", "audio visualizer"},
      {"(Open.EffectManager", "effects manager"}, {"(Open.Extension", "extension manager"},
      {"(Open.Download", "download manager"},  {"(Open.Gif", "GIF exporter"},
      {"(Open.Transcode", "transcode tool"}};
  for (const auto &[key, what] : none)
    if (p == key) return handlerNotImplemented(what);
  return handlerNotImplemented("panel " + p);
}

}  // namespace

// Takes the sign off by hand and leaves the digits to from_chars, which ignores the locale: "-1.5"
// is read as 1.5 and negated. Exponents are allowed, so "1e3" is 1000. The first-character test
// keeps out the words "inf" and "nan", which from_chars would accept.
std::optional<double> parseDecimal(const std::string &text) {
  const char *b = text.data(), *e = b + text.size();
  if (b == e) return std::nullopt;
  bool negative = false;
  if (*b == '+' || *b == '-') negative = *b++ == '-';
  // from_chars takes no '+', and a second sign or a blank is refused.
  if (b == e || *b == '+' || *b == '-' || !((*b >= '0' && *b <= '9') || *b == '.')) return std::nullopt;
  double v = 0;
  auto r = std::from_chars(b, e, v, std::chars_format::general);
  // The end pointer must reach the end of the text, which refuses "1.5x"; the error code refuses a
  // lone "." and values out of range such as "1e999".
  if (r.ec != std::errc() || r.ptr != e || !std::isfinite(v)) return std::nullopt;
  return negative ? -v : v;
}

std::optional<int64_t> parseStreamIndex(const std::string &text) {
  const char *b = text.data(), *e = b + text.size();
  // from_chars reads a minus itself but not a plus, so only the plus is skipped here.
  if (b != e && *b == '+') ++b;
  if (b == e || *b == '+') return std::nullopt;
  int64_t v = 0;
  auto r = std::from_chars(b, e, v, 10);
  // Stopping early counts as failure, so "3.0" and "3 " are not indexes, and a number beyond 64
  // bits is refused instead of wrapping.
  if (r.ec != std::errc() || r.ptr != e) return std::nullopt;
  return v;
}

std::vector<std::string> relaunchEnvironment(const std::vector<std::string> &environment) {
  static const char *const hooks[] = {"TP2027_PLAY_URL",       "TP2027_OPEN_LOCAL",       "TP2027_EXT_SUB",
                                      "TP2027_MENU_INVOKE",    "TP2027_SHOW_ADD_SOURCE",  "TP2027_SUB_AUTO_SEARCH",
                                      "TP2027_OPEN_FOLDER",    "TP2027_SNAPSHOT_PATH",    "TP2027_SCREENSHOT_AFTER"};
  std::vector<std::string> out;
  for (const auto &line : environment) {
    // Cuts at the first '=', so values that contain one do no harm; a line without any counts as a
    // name as a whole.
    std::string name = line.substr(0, line.find('='));
    // The source variables are dropped by prefix, the listed ones only on an exact name. The lines
    // that remain keep their order and values.
    bool hook = startsWith(name, "TP2027_SOURCE_");
    for (const char *h : hooks) hook = hook || name == h;
    if (!hook) out.push_back(line);
  }
  return out;
}

// Leaving full screen gives "windowed", but a floating window that is not full screen stays "pip".
// An unchanged mode returns early without a publish, so repeated notices cost nothing.
void followFullScreen(PlayerMenuState &menu, bool fullScreen) {
  std::string mode = fullScreen ? "fullscreen" : (menu.windowMode == "pip" ? "pip" : "windowed");
  if (mode == menu.windowMode) return;
  menu.windowMode = mode;
  menu.publish();
}

void installPlayerCommands(CommandHost *host) {
  host_ = host;
  // Gives handlers with different needs one signature: the lambdas in the table take all four
  // arguments and pass on those their handler uses. The wrapper tests the host when the command
  // runs, so a bound copy called after an uninstall fails cleanly instead of using a null pointer.
  auto with = [](auto fn) -> CommandFn {
    return [fn](CommandShell &shell, const std::string &p, const std::string &section) -> int32_t {
      if (!host_) return handlerResultFail("player commands unavailable");
      return fn(shell, *host_, p, section);
    };
  };
  using S = CommandShell;
  using H = CommandHost;
  using P = const std::string;
  // These names are the lookup keys and count exactly as spelled, "DowloadSubtitleCommand"
  // included. The subtitle search, for instance, asks for "LoadSubtitleCommand" by this text.
  std::vector<std::pair<const char *, CommandFn>> table = {
      {"LoopCommand", with([](S &s, H &, P &p, P &) { return loopCommand(s, p); })},
      {"SoundCommand", with([](S &s, H &h, P &p, P &) { return soundCommand(s, h, p); })},
      {"PlaybackRateCommand", with([](S &, H &h, P &p, P &) { return rateCommand(h, p); })},
      {"StretchCommand", with([](S &s, H &, P &p, P &) { return stretchCommand(s, p); })},
      {"FlipCommand", with([](S &s, H &, P &p, P &) { return flipCommand(s, p); })},
      {"ToggleFullScreenModeCommand", with([](S &s, H &h, P &, P &) { return fullScreenCommand(s, h); })},
      {"CompactOverlayCommand", with([](S &s, H &h, P &, P &) { return compactOverlayCommand(s, h); })},
      {"ScreenshotCommand", with([](S &, H &h, P &, P &) { return screenshotCommand(h); })},
      {"DecodeCommand", with([](S &, H &h, P &p, P &) { return decodeCommand(h, p); })},
      {"EffectCommand", with([](S &s, H &, P &p, P &) { return effectCommand(s, p); })},
      {"CloseSubtitleCommand", with([](S &, H &h, P &p, P &) { return closeSubtitleCommand(h, p); })},
      {"SelectSubtitleCommand", with([](S &, H &h, P &p, P &sec) { return selectSubtitleCommand(h, p, sec); })},
      {"SelectSoundTrackCommand", with([](S &s, H &h, P &p, P &) { return selectSoundTrackCommand(s, h, p); })},
      {"SubtitleDelayCommand", with([](S &, H &h, P &p, P &) { return subtitleDelayCommand(h, p); })},
      {"LoadSubtitleCommand", with([](S &, H &h, P &p, P &) { return loadSubtitleCommand(h, p); })},
      {"subItem", with([](S &s, H &, P &, P &) { return openSheet(s, PlayerSheet::subtitleTracks, "Subtitle Tracks"); })},
      {"DowloadSubtitleCommand", with([](S &s, H &h, P &, P &) {
         h.prepareSubtitleSearch();
         return openSheet(s, PlayerSheet::subtitleDownload, "Online Subtitles");
       })},
      {"ToggleCommand", with([](S &s, H &, P &p, P &) { return toggleCommand(s, p); })},
      {"Toggle2Command", with([](S &s, H &, P &p, P &) { return toggle2Command(s, p); })},
      {"MiscCommand", with([](S &s, H &h, P &p, P &) { return miscCommand(s, h, p); })},
      {"OpenCommand", with([](S &s, H &h, P &p, P &) { return openCommand(s, h, p); })},
      {"OpenMediaInfoCommand", with([](S &s, H &, P &, P &) { return openSheet(s, PlayerSheet::mediaInfo, "Media Info"); })},
      {"OpenHardwareInfoCommand",
       with([](S &s, H &, P &, P &) { return openSheet(s, PlayerSheet::hardwareInfo, "Hardware & Codec Info"); })},
      {"OpenSettingsCommand", with([](S &s, H &h, P &, P &) {
         s.openTemplatePage("", "settings.json");
         h.showSettingsSection();
         return handlerResultOK("Settings");
       })},
  };
  // With a null host the same table writes an empty function under each name, so uninstalling
  // covers exactly the names that installing does.
  for (auto &[name, fn] : table) setCommand(name, host ? std::move(fn) : CommandFn());
}

}  // namespace tpmenus
