// Slider texts in the item store may be written by anyone with the store (the agent
// control among them): whatever they hold reads as a number the slider can show, and
// what the slider writes back reads as the same value.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "template_rows.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string text(reinterpret_cast<const char *>(data), size);
  const double v = tpshell::sliderValue(text);
  if (!std::isfinite(v)) std::abort();
  if (tpshell::sliderValue(tpshell::sliderText(v)) != v) std::abort();
  const int pos = tpshell::sliderPosition(v);
  if (pos < 0 || pos > 1000) std::abort();
  tpshell::TemplateNode node;
  node.type = text;
  node.defaultValue = text;
  (void)tpshell::templateRowSpec(node);
  return 0;
}
