// A player, desktop and in-memory store behind the command host, recording every call.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "command_host.h"

namespace tpmenus_test {

// Tests set the public fields directly and then compare calls with expected text. Setters update
// the fields, so a command that reads a value back sees its own change; plain getters log nothing.
// The wording passed to rec() is part of the tests' expectations and cannot change alone.
struct FakeCommandHost : tpmenus::CommandHost {
  std::vector<std::string> calls;
  double vol = 0.5, subDelay = 0, audDelay = 0, rateValue = 1;
  bool muted = false, forceSW = false;
  // stepRate() searches this list from the front, so it must stay ascending and must not be empty.
  std::vector<double> steps = {0.25, 0.5, 0.75, 1, 1.25, 1.5, 1.75, 2, 3, 4};
  std::vector<tpshell::StreamRef> subs;
  std::vector<tpbk::TppeStream> audio;
  // A negative subSel means subtitles are off, which is where cycleSubtitle() starts.
  int64_t audioSel = -1, subSel = -1;
  // The answer of addExternalSubtitle(); nullopt plays a failed load, for which menuError can hold
  // the reason.
  std::optional<int64_t> nextExternal;
  std::string menuError;
  std::optional<std::string> url;
  std::string titleText;
  // Desktop.
  bool fullScreen = false, floating = false, hasWindow = true;
  Screenshot shot;
  std::vector<std::string> env;
  // Store: LOCAL and ROAMING keys, favourites, recents.
  std::map<std::string, std::string> local, roaming;
  std::set<std::string> favourites;
  std::string saveError;  // what storeSaveError answers
  std::optional<std::string> localDir;
  std::string networkDir;

  // %g keeps six significant digits and drops trailing zeros: 1.0 is logged as 1, and
  // 0.30000000000000004 as 0.3, so rounding noise does not reach the expected strings.
  static std::string num(double v) {
    char b[32];
    std::snprintf(b, sizeof b, "%g", v);
    return b;
  }
  void rec(const std::string &s) { calls.push_back(s); }

  double volume() const override { return vol; }
  bool isMuted() const override { return muted; }
  // Clamped before it is logged, so the log shows the volume kept, not the one asked for.
  void setVolume(double v) override {
    vol = std::clamp(v, 0.0, 1.0);
    rec("setVolume " + num(vol));
  }
  void setMuted(bool m) override {
    muted = m;
    rec(std::string("setMuted ") + (m ? "1" : "0"));
  }
  void unmuteRenderer() override {
    muted = false;
    rec("unmuteRenderer");
  }
  void setRate(double r) override {
    rateValue = r;
    rec("setRate " + num(r));
  }
  // Starts at the first step not below the present rate, moves n places and stops at either end.
  // From 1, n = -1 gives 0.75; from 1.1, which is no step, the start is 1.25 and n = 1 gives 1.5.
  double stepRate(int n) override {
    size_t i = 0;
    while (i + 1 < steps.size() && steps[i] < rateValue) ++i;
    i = size_t(std::clamp<long>(long(i) + n, 0, long(steps.size()) - 1));
    rateValue = steps[i];
    rec("stepRate " + std::to_string(n));
    return rateValue;
  }
  bool forceSoftwareDecode() const override { return forceSW; }
  void setForceSoftwareDecode(bool on) override {
    forceSW = on;
    rec(std::string("setForceSoftwareDecode ") + (on ? "1" : "0"));
  }
  void selectSubtitle(int64_t i) override {
    subSel = i;
    rec("selectSubtitle " + std::to_string(i));
  }
  void selectSecondarySubtitle(int64_t i) override { rec("selectSecondary " + std::to_string(i)); }
  void selectAudio(int64_t i) override {
    audioSel = i;
    rec("selectAudio " + std::to_string(i));
  }
  // With tracks 2 and 3 the order is off, 2, 3, off. -1 says off, while nullopt says there is no
  // track at all. A selection missing from the list also goes to off.
  std::optional<int64_t> cycleSubtitle() override {
    rec("cycleSubtitle");
    if (subs.size() < 1) return std::nullopt;
    // Off, then each choice in turn.
    if (subSel < 0) return subSel = subs.front().index;
    for (size_t k = 0; k < subs.size(); ++k)
      if (subs[k].index == subSel) return subSel = k + 1 < subs.size() ? subs[k + 1].index : -1;
    return subSel = -1;
  }
  // Has no off step: the last track wraps to the first. Fewer than two tracks leave nothing to
  // switch to, hence nullopt, and an unknown selection starts at the first track.
  std::optional<int64_t> cycleAudio() override {
    rec("cycleAudio");
    if (audio.size() < 2) return std::nullopt;
    for (size_t k = 0; k < audio.size(); ++k)
      if (audio[k].index == audioSel) return audioSel = audio[(k + 1) % audio.size()].index;
    return audioSel = audio.front().index;
  }
  std::vector<tpshell::StreamRef> subtitleRefs() const override { return subs; }
  std::vector<tpbk::TppeStream> audioStreams() const override { return audio; }
  double subtitleDelay() const override { return subDelay; }
  double audioDelay() const override { return audDelay; }
  void setSubtitleDelay(double s) override {
    subDelay = s;
    rec("setSubtitleDelay " + num(s));
  }
  void setAudioDelay(double s) override {
    audDelay = s;
    rec("setAudioDelay " + num(s));
  }
  std::optional<int64_t> addExternalSubtitle(const std::string &p) override {
    rec("addExternalSubtitle " + p);
    return nextExternal;
  }
  std::string lastMenuError() const override { return menuError; }
  void seek(double s) override { rec("seek " + num(s)); }
  std::optional<std::string> currentURL() const override { return url; }
  std::string title() const override { return titleText; }

  // Without a window the call is logged but the state stays, so a test can tell a command that
  // reports the real state from one that reports its request.
  void toggleFullScreen() override {
    rec("toggleFullScreen");
    if (hasWindow) fullScreen = !fullScreen;
  }
  bool isFullScreen() const override { return fullScreen; }
  bool isFloating() const override { return floating; }
  // Returns the state reached, which without a window may differ from on.
  bool setFloating(bool on) override {
    rec(std::string("setFloating ") + (on ? "1" : "0"));
    if (hasWindow) floating = on;
    return floating;
  }
  Screenshot saveScreenshot() override {
    rec("saveScreenshot");
    return shot;
  }
  // The whole environment becomes one log entry, joined by spaces in the order given.
  void relaunch(const std::vector<std::string> &e) override {
    std::string s = "relaunch";
    for (const auto &l : e) s += " " + l;
    rec(s);
  }
  std::vector<std::string> environment() const override { return env; }
  void queueOpenFile() override { rec("queueOpenFile"); }
  void queueOpenFolder() override { rec("queueOpenFolder"); }
  void queueOpenSubtitle() override { rec("queueOpenSubtitle"); }

  // Counts the keys before clearing them; the other scope is left alone.
  int64_t clearScope(bool r) override {
    auto &m = r ? roaming : local;
    int64_t n = int64_t(m.size());
    m.clear();
    rec(std::string("clearScope ") + (r ? "roaming" : "local"));
    return n;
  }
  void reloadAfterClear(bool r) override { rec(std::string("reloadAfterClear ") + (r ? "roaming" : "local")); }
  void clearRecents() override { rec("clearRecents"); }
  std::string storeSaveError() const override { return saveError; }
  // Returns whether t is a favourite afterwards. erase() gives the number removed, so a known
  // target is taken out and answers false. An empty target is logged but not kept.
  bool toggleFavourite(const std::string &t, const std::string &n, const std::string &m) override {
    rec("toggleFavourite " + t + "|" + n + "|" + m);
    if (t.empty()) return false;
    if (favourites.erase(t)) return false;
    favourites.insert(t);
    return true;
  }
  std::optional<std::string> localFolder() const override { return localDir; }
  std::string networkFolderPath() const override { return networkDir; }
  void prepareSubtitleSearch() override { rec("prepareSubtitleSearch"); }
  void showSettingsSection() override { rec("showSettingsSection"); }
};

}  // namespace tpmenus_test
