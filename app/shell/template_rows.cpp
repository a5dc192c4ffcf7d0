/*
 * A template node becomes a row in two steps: its kind is chosen from the section flag or type
 * string, then the texts and options that kind uses are filled in. Row values go through the store
 * under container_ and the node's key, switches as booleans and the others as strings. Slider
 * numbers are written by sliderText and read back by sliderValue, while the widget's integer
 * positions are converted separately.
 */
#include "template_rows.h"

#include <charconv>
#include <cmath>

#include "store_engine.h"

namespace tpshell {

TemplateRowKind templateRowKind(const TemplateNode &node) {
  if (node.isSection) return TemplateRowKind::header;
  // Exact type strings only; anything else draws no row.
  auto w = templateWidgetFromRaw(node.type);
  if (!w) return TemplateRowKind::none;
  // With no default case, a compiler can warn when a new widget is left out; the return after the
  // switch covers values outside the enumerators.
  switch (*w) {
    case TemplateWidget::pageGroup: return TemplateRowKind::pageButton;
    case TemplateWidget::toggle: return TemplateRowKind::toggle;
    case TemplateWidget::textBox: return TemplateRowKind::textField;
    case TemplateWidget::multiValue: return TemplateRowKind::picker;
    case TemplateWidget::slider: return TemplateRowKind::slider;
    case TemplateWidget::runtimeConfig:
    case TemplateWidget::runtimeConfigDisclosure:
    case TemplateWidget::runtimeConfigDetail: return TemplateRowKind::info;
    case TemplateWidget::nativeHandler:
    case TemplateWidget::nativeHandlerButton:
    case TemplateWidget::nativeHandlerDetail:
    case TemplateWidget::nativeHandlerDisclosure:
    case TemplateWidget::nativeHandlerPreProcess: return TemplateRowKind::handler;
    case TemplateWidget::uiElement:
    case TemplateWidget::unsupported: return TemplateRowKind::none;
  }
  return TemplateRowKind::none;
}

TemplateRowSpec templateRowSpec(const TemplateNode &node) {
  TemplateRowSpec s;
  s.kind = templateRowKind(node);
  // Headers return early, so their subtitle and icon stay empty even when the node has them.
  if (s.kind == TemplateRowKind::header) {
    s.title = node.text.empty() ? node.display : node.text;
    s.topInset = node.depth == 0 ? 14 : 6;
    return s;
  }
  s.title = node.display;
  s.subtitle = node.subtitle;
  s.icon = node.icon;
  switch (s.kind) {
    case TemplateRowKind::textField:
      s.placeholder = node.placeholder.empty() ? std::string("value") : node.placeholder;
      break;
    case TemplateRowKind::picker:
      for (const TemplateValue &v : node.values) s.options.emplace_back(v.display.empty() ? v.key : v.display, v.key);
      // A picker always has at least one option: without values it offers the default as both text
      // and key, or a dash with an empty key when there is no default.
      if (s.options.empty())
        s.options.emplace_back(node.defaultValue.empty() ? std::string("\u2014") : node.defaultValue, node.defaultValue);
      break;
    case TemplateRowKind::handler:
      s.badge = node.handler;
      break;
    case TemplateRowKind::info:
      s.typeText = node.type;
      break;
    default:
      break;
  }
  return s;
}

bool switchDefault(const std::string &defaultValue) { return defaultValue == "True" || defaultValue == "true"; }

double sliderValue(const std::optional<std::string> &stored) {
  if (!stored || stored->empty()) return 0.5;
  const char *b = stored->data(), *e = b + stored->size();
  double v = 0;
  auto r = std::from_chars(b, e, v);
  // "0.5x" stops before the end and "inf" parses but is not finite, so both give 0.5. A finite "7"
  // is returned unclamped; sliderPosition limits it to 1000.
  if (r.ec != std::errc() || r.ptr != e || !std::isfinite(v)) return 0.5;
  return v;
}

std::string sliderText(double value) {
  // The shortest form of a double takes far fewer than 64 characters, so the conversion cannot run
  // out of room.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  return std::string(buf, r.ptr);
}

double sliderValueAt(int position) {
  if (position <= 0) return 0;
  if (position >= 1000) return 1;
  return position / 1000.0;
}

int sliderPosition(double value) {
  // Written as a negation so that NaN also lands on 0 instead of reaching lround. In range, 0.2504
  // becomes 250.4 and rounds to 250, which sliderValueAt turns back into 0.25.
  if (!(value > 0)) return 0;
  if (value >= 1) return 1000;
  return int(std::lround(value * 1000));
}

bool TemplateRowValues::switchOn(const TemplateNode &node) const {
  return store_.boolValue(container_, node.key, switchDefault(node.defaultValue));
}
void TemplateRowValues::setSwitch(const TemplateNode &node, bool on) { store_.setBool(container_, node.key, on); }

std::string TemplateRowValues::text(const TemplateNode &node) const {
  // The node's default plays no part here: a key not stored reads as empty text.
  return store_.string(container_, node.key).value_or("");
}
void TemplateRowValues::setText(const TemplateNode &node, const std::string &text) {
  store_.setString(container_, node.key, text);
}

std::string TemplateRowValues::pickerKey(const TemplateNode &node) const {
  // The default stands in only for a missing key; a stored empty string is returned as it is.
  return store_.string(container_, node.key).value_or(node.defaultValue);
}
void TemplateRowValues::setPickerKey(const TemplateNode &node, const std::string &key) {
  store_.setString(container_, node.key, key);
}

double TemplateRowValues::slider(const TemplateNode &node) const { return sliderValue(store_.string(container_, node.key)); }
void TemplateRowValues::setSlider(const TemplateNode &node, double value) {
  store_.setString(container_, node.key, sliderText(value));
}

}  // namespace tpshell
