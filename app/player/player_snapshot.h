// The playback state the pump publishes to the main thread.
#pragma once

#include <QString>

#include <cstdint>
#include <optional>

struct PlayerSnapshot {
  bool isOpen = false;
  bool isPlaying = false;
  double position = 0;  // seconds
  double duration = 0;  // seconds
  bool eof = false;
  int64_t pumps = 0;
  int32_t lastPumpRC = 0;
  int64_t presented = 0;
  int64_t dropped = 0;
  int64_t hwFrames = 0;
  int64_t swFrames = 0;
  std::optional<QString> errorText;
  // The input ended before the medium did (a server that stayed away): playing again opens
  // the medium anew at position.
  bool endedEarly = false;
  bool operator==(const PlayerSnapshot &) const = default;
};
