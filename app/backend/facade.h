// The application's handle on one engine context and the backend it drives: seconds and
// Booleans instead of ticks and flags, the stream list of the media info, and the value
// types the player and the views show.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "backend.h"
#include "tppe.h"

namespace tpjson {
class Value;
}

namespace tpbk {

inline constexpr int64_t tppeTicksPerSecond = 10000000;
double ticksToSeconds(int64_t ticks);
int64_t secondsToTicks(double seconds);

struct TppeHdr {
  bool present = true;
  int64_t transfer = 0;
  int64_t primaries = 0;
  int64_t matrix = 0;
  bool fullRange = false;
  int64_t maxCLL = 0;
  int64_t maxFALL = 0;
  int64_t dvProfile = 0;
  int64_t dvLevel = 0;
  int64_t dvBlCompat = 0;
  bool isHDR() const { return present && transfer != 0; }
  std::string shortLabel() const;
  static TppeHdr fromJson(const tpjson::Value &obj);
  bool operator==(const TppeHdr &) const = default;
};

struct TppeStream {
  int64_t index = 0;
  std::string kind;
  std::string codec;
  int64_t width = 0, height = 0;
  int64_t channels = 0, sampleRate = 0;
  std::string language;
  std::string title;
  std::optional<TppeHdr> hdr;
  int64_t id() const { return index; }
  bool isVideo() const { return kind == "video"; }
  bool isAudio() const { return kind == "audio"; }
  bool isSubtitle() const { return kind == "subtitle"; }
  std::string label() const;
  static TppeStream fromJson(const tpjson::Value &obj);
  bool operator==(const TppeStream &) const = default;
};

// Integer read leniently from a JSON member (numbers, digit texts); 0 otherwise.
int64_t lenientInt(const tpjson::Value &v);

using OptionValue = std::variant<std::nullptr_t, bool, int64_t, double, std::string>;
using Options = std::map<std::string, OptionValue>;
// The engine options text: null for an empty map, "{}" when the map cannot be written.
std::optional<std::string> optionsJson(const Options &opts);

class EngineError : public std::runtime_error {
 public:
  enum class Kind { openFailed, call, notOpen };
  static EngineError openFailed(int32_t code, const std::string &message);
  static EngineError call(int32_t code, const std::string &op);
  static EngineError notOpen();
  Kind kind() const { return kind_; }
  int32_t code() const { return code_; }

 private:
  EngineError(Kind k, int32_t code, const std::string &text) : std::runtime_error(text), kind_(k), code_(code) {}
  Kind kind_;
  int32_t code_;
};

class TppeEngine {
 public:
  explicit TppeEngine(Backend &backend);
  ~TppeEngine();
  TppeEngine(const TppeEngine &) = delete;
  TppeEngine &operator=(const TppeEngine &) = delete;

  void open(const std::string &path, const Options &config = {});  // throws EngineError
  // The same open, abandoned ("cancelled") as soon as *cancel turns true on another thread.
  void open(const std::string &path, const Options &config, const std::atomic<bool> *cancel);
  void open(const tppe_io *io, const std::string &nameHint, const Options &config = {});
  // The open of a path without a facade, on any thread (throws EngineError); adopt() takes its
  // context over as open() would have.
  static tppe_ctx *openContext(const std::string &path, const Options &config, const std::atomic<bool> *cancel);
  void adopt(tppe_ctx *c);
  void close();

  tppe_ctx *handle() const { return handle_; }
  Backend &backend() const { return backend_; }
  const std::vector<TppeStream> &streams() const { return streams_; }
  int64_t durationTicks() const { return durationTicks_; }
  const std::optional<TppeHdr> &hdr() const { return hdr_; }
  int64_t nStreams() const { return nStreams_; }
  std::function<void(const TppeStats &)> onStats;

  std::vector<TppeStream> videoStreams() const { return filtered("video"); }
  std::vector<TppeStream> audioStreams() const { return filtered("audio"); }
  std::vector<TppeStream> subtitleStreams() const { return filtered("subtitle"); }

  int32_t select(int32_t video, int32_t audio, int32_t subPrimary, int32_t subSecondary);
  int64_t selected(int32_t kind) const;
  int32_t play();
  int32_t pause();
  bool isPlaying() const;
  bool isEOF() const;
  int64_t clockTicks() const;
  double seconds() const;
  double durationSeconds() const;
  int32_t setRate(double rate);
  int32_t seek(double seconds, bool accurate);
  int32_t setAudioDelay(double seconds);
  int32_t pump(int32_t maxWaitMs);
  int32_t renderSubtitle(double seconds);
  int64_t subtitleCount() const;
  std::pair<int32_t, std::string> lastError() const;
  std::string statusJSON() const;

 private:
  void afterOpen(tppe_ctx *c);
  void loadInfo();
  std::vector<TppeStream> filtered(const char *kind) const;

  tppe_ctx *handle_ = nullptr;
  Backend &backend_;
  std::vector<TppeStream> streams_;
  int64_t durationTicks_ = 0;
  std::optional<TppeHdr> hdr_;
  int64_t nStreams_ = 0;
};

}  // namespace tpbk
