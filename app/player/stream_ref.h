// One selectable track entry of the player view and the track menus.
#pragma once

#include <QString>

#include <cstdint>

struct StreamRef {
  int64_t index = -1;  // engine stream index, -1 for off
  QString label;
  bool operator==(const StreamRef &) const = default;
};
