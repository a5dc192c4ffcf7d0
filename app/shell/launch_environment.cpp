/*
 * Turns a set of launch variables into actions on a target: some run at once inside apply, the
 * others are handed to a clock and run later. Variables are first copied out of the process
 * environment into a map, and everything after that reads only the map. Delayed steps hold the
 * target weakly, so a pending step neither keeps it alive nor acts on it once it is gone.
 */
#include "launch_environment.h"

#include <QUuid>

#include <algorithm>

extern char **environ;

namespace tpshell {
namespace {

std::optional<std::string> value(const LaunchVariables &vars, const char *name) {
  auto it = vars.find(name);
  if (it == vars.end()) return std::nullopt;
  return it->second;
}

// Set and not empty.
std::optional<std::string> given(const LaunchVariables &vars, const char *name) {
  auto v = value(vars, name);
  if (!v || v->empty()) return std::nullopt;
  return v;
}

// An absent variable compares unequal to the text, so only the exact value 1 counts; "true" or "1
// " does not.
bool isOne(const LaunchVariables &vars, const char *name) { return value(vars, name) == std::string("1"); }

std::string trimBlanks(const std::string &s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

// Looks at busy every 0.15 s, at most 40 times, then enters the first entry whose path
// or name is the wanted text.
void openFolderWhenListed(std::weak_ptr<LaunchTarget> weak, LaunchClock &clock, std::string wanted, int looks) {
  // The lock is taken anew at each look, so the polling ends by itself when the target has gone.
  auto target = weak.lock();
  if (!target) return;
  // Once looks reaches 40, after 40 waits of 0.15 s or about 6 s, the listing is searched even if
  // the target is still busy.
  if (target->busy() && looks < LaunchEnvironment::kFolderLooks) {
    clock.after(LaunchEnvironment::kFolderLook, [weak, &clock, wanted, looks] {
      openFolderWhenListed(weak, clock, wanted, looks + 1);
    });
    return;
  }
  for (const BrowseItem &e : target->listing())
    if (e.path == wanted || e.name == wanted) {
      target->openFolder(e);
      return;
    }
}

}  // namespace

LaunchVariables launchVariablesFromProcess() {
  LaunchVariables out;
  for (char **e = environ; e && *e; ++e) {
    std::string kv = *e;
    // rfind with position 0 tests the prefix only at the start of the entry.
    if (kv.rfind("TP2027_", 0) != 0) continue;
    size_t eq = kv.find('=');
    if (eq == std::string::npos) continue;
    // The cut is at the first "=", so a value may contain more of them: "TP2027_PLAY_URL=x?a=b"
    // gives "x?a=b".
    out.emplace(kv.substr(0, eq), kv.substr(eq + 1));
  }
  return out;
}

std::vector<MenuInvocation> parseMenuInvocations(const std::string &value) {
  std::vector<MenuInvocation> out;
  size_t start = 0;
  // For "A; B|x|y" the turns yield {"A", ""} and {"B", "x|y"}; the last item has no ";", so end
  // becomes 8, start becomes 9, and the loop stops.
  while (start <= value.size()) {
    size_t end = value.find(';', start);
    if (end == std::string::npos) end = value.size();
    std::string item = value.substr(start, end - start);
    if (!item.empty()) {
      size_t bar = item.find('|');
      if (bar == std::string::npos) out.push_back({trimBlanks(item), ""});
      else out.push_back({trimBlanks(item.substr(0, bar)), item.substr(bar + 1)});
    }
    start = end + 1;
  }
  return out;
}

void ManualLaunchClock::after(double seconds, std::function<void()> step) {
  // A negative delay counts as zero, and the running number settles ties between steps due at the
  // same time.
  steps_.push_back({now_ + std::max(0.0, seconds), next_++, std::move(step)});
}

void ManualLaunchClock::advance(double seconds) {
  const double until = now_ + seconds;
  for (;;) {
    auto due = std::min_element(steps_.begin(), steps_.end(), [](const Step &a, const Step &b) {
      return a.at != b.at ? a.at < b.at : a.order < b.order;
    });
    // A small tolerance: 40 steps of 0.15 s add up to 6 s within rounding.
    if (due == steps_.end() || due->at > until + 1e-9) break;
    // The step is moved out and erased before it runs, because it may call after(), which can
    // reallocate steps_ and invalidate due.
    Step s = std::move(*due);
    steps_.erase(due);
    // Time stands at the step's own moment while it runs, so a step at 0.15 that asks for another
    // 0.15 gets 0.30 and still runs within the same advance.
    now_ = std::max(now_, s.at);
    s.run();
  }
  now_ = until;
}

MediaSource LaunchEnvironment::addedSource(const LaunchVariables &vars, std::string id) {
  // Defaults replace only absent variables; one that is set but empty stays empty.
  const std::string name = value(vars, "TP2027_SOURCE_NAME").value_or("Media Citadel");
  const std::string type = value(vars, "TP2027_SOURCE_TYPE").value_or("TPFS");
  // The constructor canonicalises the type and builds the settings document without a key.
  return MediaSource(std::move(id), name, type, value(vars, "TP2027_SOURCE_URL").value_or(""),
                     value(vars, "TP2027_SOURCE_FOLDER").value_or(""), value(vars, "TP2027_SOURCE_USER").value_or(""),
                     value(vars, "TP2027_SOURCE_PASS").value_or(""), std::nullopt);
}

void LaunchEnvironment::apply(const LaunchVariables &vars, std::shared_ptr<LaunchTarget> target, LaunchClock &clock,
                              const std::function<void()> &finally) {
  std::weak_ptr<LaunchTarget> weak = target;
  if (auto url = given(vars, "TP2027_PLAY_URL")) target->playURL(*url);
  if (auto path = given(vars, "TP2027_OPEN_LOCAL")) target->openLocal(*path);
  if (auto sub = given(vars, "TP2027_EXT_SUB"))
    clock.after(kSubtitleDelay, [weak, sub = *sub] {
      if (auto t = weak.lock()) t->invokeCommand("LoadSubtitleCommand", sub);
    });
  if (auto items = given(vars, "TP2027_MENU_INVOKE"))
    clock.after(kMenuDelay, [weak, list = parseMenuInvocations(*items)] {
      // The target is locked for each command, so if one command leads to its release the
      // remaining ones are skipped.
      for (const MenuInvocation &m : list)
        if (auto t = weak.lock()) t->invokeCommand(m.name, m.parameter);
    });
  if (isOne(vars, "TP2027_SHOW_ADD_SOURCE")) target->showAddSourceSheet();
  if (auto hub = given(vars, "TP2027_SUB_MOCK_URL")) target->setSubtitleHubURL(*hub);
  if (isOne(vars, "TP2027_SUB_AUTO_SEARCH"))
    clock.after(kSearchDelay, [weak, query = value(vars, "TP2027_SUB_QUERY").value_or("Demo Movie")] {
      if (auto t = weak.lock()) t->searchSubtitles(query);
    });
  if (given(vars, "TP2027_SOURCE_URL")) {
    MediaSource source = addedSource(vars, QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper().toStdString());
    target->addSource(source);
    target->connect(source);
    // The first look happens at once, inside apply, and TP2027_OPEN_FOLDER has an effect only
    // together with a source address.
    if (auto wanted = given(vars, "TP2027_OPEN_FOLDER")) openFolderWhenListed(weak, clock, *wanted, 0);
  }
  if (finally) finally();
}

}  // namespace tpshell
