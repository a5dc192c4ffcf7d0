// The player menu comes from a file a user can point TP2027_PLAYER_MENU at: fold any text
// into the menu tree and check its shape.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "player_menu_state.h"
#include "template_engine.h"

namespace {

// Time stays at zero and scheduled functions are dropped, so no notice or debounce callback can
// run during an input.
struct NoClock : tpmenus::MenuClock {
  double now() override { return 0; }
  uint64_t after(double, std::function<void()>) override { return 1; }
  void cancel(uint64_t) override {}
};

// The top list has depth 0 and nodes may sit no deeper than 5. A violation aborts, which the
// fuzzer reports as a crash.
void check(const std::vector<tpmenus::PlayerMenuNode> &nodes, int depth) {
  using Kind = tpmenus::PlayerMenuNode::Kind;
  for (const auto &n : nodes) {
    if (n.kind == Kind::section && depth != 0) std::abort();
    if ((n.kind == Kind::section || n.kind == Kind::submenu) && n.children.empty()) std::abort();
    if (n.kind == Kind::action && !n.node) std::abort();
    if (depth > 5) std::abort();
    check(n.children, depth + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // Built on the first input and kept for the life of the process, so later inputs pay only for
  // the menu.
  static tpshell::TemplateEngine *engine = [] {
    auto *e = new tpshell::TemplateEngine();
    e->loadBundle(R"({"strings.json":"{\"en\":{\"CM_Playback_Loop_Video\":\"Loop\"}}"})", "en", "iOS", "desktop");
    return e;
  }();
  tpmenus::PlayerMenuState menu(std::make_unique<NoClock>());
  std::string text(reinterpret_cast<const char *>(data), size);
  bool built = menu.registerAndBuild(text, *engine);
  // The return value must be true exactly when at least one section was built.
  if (built != !menu.sections.empty()) std::abort();
  check(menu.sections, 0);
  return 0;
}
