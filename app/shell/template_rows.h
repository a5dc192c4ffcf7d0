// What one rendered template node draws as, decided without widgets, and how
// its value is kept in the item store (LOCAL scope, container = template name).
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "records.h"

namespace tpshell {

class StoreEngine;

enum class TemplateRowKind { header, pageButton, toggle, textField, picker, slider, info, handler, none };

struct TemplateRowSpec {
  TemplateRowKind kind = TemplateRowKind::none;
  std::string title;     // a header's text (display when the text is empty), else display
  std::string subtitle;  // empty: no second line
  std::string icon;      // empty: no icon
  int topInset = 0;      // headers: 14 at depth 0, 6 deeper
  std::string placeholder;  // text fields: "value" when the node gives none
  std::string badge;        // handler rows: the handler name, empty for none
  std::string typeText;     // information rows: the node's type
  // Pickers: (shown text, stored key), in the node's order.
  std::vector<std::pair<std::string, std::string>> options;
};

TemplateRowKind templateRowKind(const TemplateNode &node);
TemplateRowSpec templateRowSpec(const TemplateNode &node);

// A switch is on by default exactly for "True" and "true".
bool switchDefault(const std::string &defaultValue);
// The whole text as a finite decimal number, else 0.5.
double sliderValue(const std::optional<std::string> &stored);
// The shortest text that reads back as the same value.
std::string sliderText(double value);
// The slider widget runs 0..1000 for 0..1.
double sliderValueAt(int position);
int sliderPosition(double value);

// Reads and writes of the value rows; every write saves the store.
class TemplateRowValues {
 public:
  TemplateRowValues(StoreEngine &store, std::string container) : store_(store), container_(std::move(container)) {}
  bool switchOn(const TemplateNode &node) const;
  void setSwitch(const TemplateNode &node, bool on);
  std::string text(const TemplateNode &node) const;
  void setText(const TemplateNode &node, const std::string &text);
  std::string pickerKey(const TemplateNode &node) const;
  void setPickerKey(const TemplateNode &node, const std::string &key);
  double slider(const TemplateNode &node) const;
  void setSlider(const TemplateNode &node, double value);

 private:
  StoreEngine &store_;
  std::string container_;
};

}  // namespace tpshell
