// Doubles for the menu state's host, its clock and the command path's shell.
#pragma once

#include <map>
#include <vector>

#include "player_commands.h"
#include "player_menu_state.h"

namespace tpmenus_test {

// Time stands still until a test calls advance, so delays can be tested exactly and without
// sleeping. Timers wait in a map under ids that count up from 1, so 0 is not handed out.
struct ManualClock : tpmenus::MenuClock {
  double t = 100;
  uint64_t next = 0;
  std::map<uint64_t, std::pair<double, std::function<void()>>> pending;
  double now() override { return t; }
  uint64_t after(double s, std::function<void()> fn) override {
    pending[++next] = {t + s, std::move(fn)};
    return next;
  }
  void cancel(uint64_t id) override { pending.erase(id); }
  // Moves the time in one step and then runs what is due, so callbacks see the final time and not
  // their own deadline. Due timers run by lowest id, not by earliest deadline. With t at 100, a
  // timer set for 3 s is due at 103 and fires on advance(3); the small tolerance absorbs rounding
  // when several fractions are added up.
  void advance(double s) {
    t += s;
    for (bool fired = true; fired;) {
      fired = false;
      for (auto it = pending.begin(); it != pending.end(); ++it)
        if (it->second.first <= t + 1e-9) {
          // The callback is moved out and its entry erased before it runs, because it may schedule
          // or cancel timers itself. For the same reason the scan then starts again from the
          // beginning, so a new timer that is already due fires in the same advance.
          auto fn = std::move(it->second.second);
          pending.erase(it);
          fn();
          fired = true;
          break;
        }
    }
  }
};

// Answers queries from fields the test sets and records playback requests as text in calls, in the
// order they arrive. Nothing is played, so a seek does not change snap.
struct FakeHost : tpmenus::MenuHost {
  PlayerSnapshot snap;
  std::string titleText;
  std::optional<std::string> url;
  std::vector<tpbk::TppeStream> video, audio;
  int64_t audioSel = -1;
  double rateValue = 1, delay = 0;
  std::vector<std::string> calls;  // "seek 10", "seekAndPlay 0", "local /x", "play /y"
  bool autoSub = true;
  std::optional<std::string> preferred;
  std::map<std::string, bool> bools;
  std::map<std::string, std::string> strings;
  // No value and an empty list are different answers, and a test can give either.
  std::optional<std::vector<tpshell::BrowseItem>> local;
  std::vector<tpshell::BrowseItem> network;
  std::vector<std::string> flashes;
  std::function<void(const PlayerSnapshot &)> hookSnapshot;
  std::function<void()> hookOpen;

  PlayerSnapshot snapshot() const override { return snap; }
  std::string title() const override { return titleText; }
  std::optional<std::string> currentURL() const override { return url; }
  std::vector<tpbk::TppeStream> videoStreams() const override { return video; }
  std::vector<tpbk::TppeStream> audioStreams() const override { return audio; }
  int64_t selectedAudio() const override { return audioSel; }
  double rate() const override { return rateValue; }
  double subtitleDelay() const override { return delay; }
  void seek(double s) override { calls.push_back("seek " + num(s)); }
  void seekAndPlay(double s) override { calls.push_back("seekAndPlay " + num(s)); }
  void setOpenPolicy(bool a, std::optional<std::string> l) override {
    autoSub = a;
    preferred = std::move(l);
  }
  // The hooks are stored but not called here; a test calls hookSnapshot or hookOpen itself to
  // imitate the player.
  void installHooks(std::function<void(const PlayerSnapshot &)> s, std::function<void()> o) override {
    hookSnapshot = std::move(s);
    hookOpen = std::move(o);
  }
  // Store entries are keyed as "c/k". A missing bool reads as false, whereas a missing string
  // reads as no value.
  bool storeBool(const std::string &c, const std::string &k) const override {
    auto it = bools.find(c + "/" + k);
    return it != bools.end() && it->second;
  }
  void setStoreBool(const std::string &c, const std::string &k, bool v) override { bools[c + "/" + k] = v; }
  std::optional<std::string> storeString(const std::string &c, const std::string &k) const override {
    auto it = strings.find(c + "/" + k);
    if (it == strings.end()) return std::nullopt;
    return it->second;
  }
  void setStoreString(const std::string &c, const std::string &k, const std::string &v) override {
    strings[c + "/" + k] = v;
  }
  std::optional<std::vector<tpshell::BrowseItem>> localFiles() const override { return local; }
  std::vector<tpshell::BrowseItem> networkListing() const override { return network; }
  void playLocalFile(const std::string &p) override { calls.push_back("local " + p); }
  void play(const tpshell::BrowseItem &i) override { calls.push_back("play " + i.path); }
  void flash(const std::string &t) override { flashes.push_back(t); }

  // %g drops trailing zeros, so 10.0 is recorded as "10" and 1.25 stays "1.25". It keeps six
  // significant digits, so longer numbers are rounded in calls.
  static std::string num(double v) {
    char b[32];
    snprintf(b, sizeof b, "%g", v);
    return b;
  }
};

struct FakeShell : tpmenus::CommandShell {
  // The raw pointer is taken before ownership moves into the menu state. It does not keep the
  // clock alive, so it must not be used once the shell is gone.
  explicit FakeShell(ManualClock *&clockOut) {
    auto c = std::make_unique<ManualClock>();
    clockOut = c.get();
    menuState = std::make_unique<tpmenus::PlayerMenuState>(std::move(c));
  }
  std::unique_ptr<tpmenus::PlayerMenuState> menuState;
  std::string page, pageTemplate;
  std::vector<std::string> opened;  // "template|page"
  std::vector<std::string> alerts;
  // Stays at -1 until a count is reported, which sets it apart from a report of zero.
  int registered = -1;

  tpmenus::PlayerMenuState &menu() override { return *menuState; }
  const std::string &templatePage() const override { return page; }
  const std::string &templatePageTemplate() const override { return pageTemplate; }
  void openTemplatePage(const std::string &p, const std::string &t) override { opened.push_back(t + "|" + p); }
  void setHandlerAlert(const std::string &a) override { alerts.push_back(a); }
  void setRegisteredHandlerCount(int n) override { registered = n; }
};

inline tpbk::TppeStream stream(int64_t index, const char *kind, const char *codec, const char *lang = "") {
  tpbk::TppeStream s;
  s.index = index;
  s.kind = kind;
  s.codec = codec;
  s.language = lang;
  return s;
}

}  // namespace tpmenus_test
