// Value records the shell state, its engines and the views pass between them. They compare
// and hash field by field; derived properties (ids, titles, widgets) take no part.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tpjson {
// Only a forward declaration: the records take the parsed value by reference, so including this
// header does not bring in the JSON parser.
class Value;
}

namespace tpshell {

// Hash combination in field order, shared by every record.
inline void hashMix(size_t &seed, size_t h) { seed ^= h + 0x9e3779b97f4a7c15ull + (seed << 6) + (seed >> 2); }
// The call order matters: hashMix folds in shifted copies of the seed so far, so the same two
// field hashes mixed the other way round generally give another result.
template <typename T>
void hashField(size_t &seed, const T &v) {
  hashMix(seed, std::hash<T>{}(v));
}
// More specialised than the overload above, so optional fields land here without the caller
// choosing.
template <typename T>
void hashField(size_t &seed, const std::optional<T> &v) {
  // An empty optional mixes in a fixed number and then false. A held value whose own hash equals
  // that number is still followed by true, which keeps the two cases apart.
  hashMix(seed, v ? std::hash<T>{}(*v) : 0x51ed27u);
  hashMix(seed, v.has_value());
}

struct BrowseItem {
  std::string name;
  std::string path;
  bool isFolder = false;
  int64_t size = 0;
  int64_t mtimeUnix = 0;
  std::optional<std::string> url;
  std::string rawJSON;
  std::string runtimeType;
  std::string sourceID;

  // Built from two compared fields, so equal items have equal ids: source "s1" with path "/a"
  // gives "s1:/a".
  std::string id() const { return sourceID + ":" + path; }
  std::string title() const;
  // Defaulted, so a member added to the record joins the comparison by itself. The std::hash
  // specialisation has to stay in step: items that compare equal must hash equal.
  bool operator==(const BrowseItem &) const = default;
};

enum class ResumeAction : int { start = 0, resume = 1, finished = 2 };
std::optional<ResumeAction> resumeActionFromRaw(int64_t raw);

// Only the first value is written out and the rest count up from it, so recentlyAdded is 1 and
// picture is 15. A kind inserted in the middle would shift the numbers after it, and with them the
// meaning of raw values.
enum class RowKind : int {
  continueWatching = 0, recentlyAdded, movies, tvShows, folders, favourites, genres, collections,
  unmatched, serverSection, spotlight, nowPlaying, episodes, seasons, audio, picture
};
std::optional<RowKind> rowKindFromRaw(int64_t raw);
const char *systemImage(RowKind k);
const std::vector<RowKind> &allRowKinds();

struct HomeCell {
  std::string itemID;
  std::optional<std::string> imdbID;
  std::string title;
  int64_t year = 0;
  int64_t kind = 0;
  std::optional<std::string> posterURL;
  std::optional<int64_t> season;
  std::optional<int64_t> episode;
  bool playable = false;
  int64_t sourceCount = 0;
  ResumeAction resume = ResumeAction::start;
  double resumePosition = 0;
  double progress = 0;
  std::optional<std::string> nextItemID;
  int64_t library = 0;
  bool resolved = false;

  // A reference into the cell, valid only while the cell lives and its itemID is unchanged.
  const std::string &id() const { return itemID; }
  // One cell object of the home-rows result; absent or unreadable members take defaults.
  static HomeCell fromJson(const tpjson::Value &obj);
  // The two double members compare by value, so a NaN in either makes a cell unequal even to its
  // own copy.
  bool operator==(const HomeCell &) const = default;
};

struct HomeRow {
  int64_t index = 0;
  RowKind kind = RowKind::continueWatching;
  std::string key;
  std::string title;
  std::vector<HomeCell> cells;
  bool truncated = false;

  int64_t id() const { return index; }
  // None for a row whose kind is outside the table (such rows are left out).
  static std::optional<HomeRow> fromJson(const tpjson::Value &obj);
  // Compares the cells in order as well, so a change in one cell's progress makes the whole row
  // differ.
  bool operator==(const HomeRow &) const = default;
};

// The numbers carry no meaning here, unlike RowKind: the raw form is text, converted by the two
// functions below.
enum class TemplateWidget {
  pageGroup, toggle, textBox, multiValue, slider, runtimeConfig, runtimeConfigDisclosure,
  runtimeConfigDetail, nativeHandler, nativeHandlerButton, nativeHandlerDetail,
  nativeHandlerDisclosure, nativeHandlerPreProcess, uiElement, unsupported
};
std::optional<TemplateWidget> templateWidgetFromRaw(const std::string &raw);
const char *rawValue(TemplateWidget w);

// One choice of a multi-value node, read during the node's own render.
struct TemplateValue {
  std::string key, display;
  bool isDefault = false;
  bool operator==(const TemplateValue &) const = default;
};

struct TemplateNode {
  int64_t index = 0;
  bool isSection = false;
  int64_t depth = 0;
  std::string key, type, display, text, subtitle, placeholder, defaultValue, icon;
  std::string handler;
  std::string url;
  int64_t children = 0;
  std::string section, path;
  std::string parameter;
  std::vector<TemplateValue> values;

  int64_t id() const { return index; }
  // Looked up from type on each call. A text without a widget of its own yields unsupported, while
  // type keeps the text as it came.
  TemplateWidget widget() const { return templateWidgetFromRaw(type).value_or(TemplateWidget::unsupported); }
  // One node object as the template parser reports it; index is the node's position.
  static TemplateNode fromParser(int64_t index, const tpjson::Value &obj);
  bool operator==(const TemplateNode &) const = default;
};

// What the remote-control library reports after one datagram.
struct RemoteReport {
  int64_t state = -1;
  uint64_t positionMs = 0;
  int64_t durationMs = -1;
  std::optional<std::string> uri, imdbID;
  int64_t volumePermille = -1;
  int64_t muted = -1;
  std::optional<std::string> commandName;
};

struct RemoteState {
  std::string deviceCode;
  int64_t playbackState = -1;
  double positionSeconds = 0;
  double durationSeconds = 0;
  std::optional<std::string> uri, imdbID, title;
  // Percent, where RemoteReport carries per mille: 750 there corresponds to 75 here. Absence is an
  // empty optional instead of the report's -1.
  std::optional<int64_t> volumePercent;
  std::optional<bool> muted;
  std::string lastCommand = "\u2014";
  int64_t datagrams = 0;
  std::string lastError;

  bool isPlaying() const { return playbackState == 1; }
  // Leaves this state untouched and returns the next one; RemoteEngine assigns the result over its
  // own copy on the GUI thread.
  RemoteState received(const RemoteReport &r) const;
  bool operator==(const RemoteState &) const = default;
};

struct EngineVersions {
  std::string templateParse = "?", homeRows = "?", remote = "?", handlers = "?", templateFetch = "?",
              itemStore = "?", fileClient = "?", tprch = "?", tpffa = "?", subtitleFetch = "?",
              protocolClients = "0/11", agentControl = "?";
  std::vector<std::pair<std::string, std::string>> asLines() const;
  // Static, so RemoteEngine::version and ShellState::collectVersions build the same text from the
  // two numbers without a record at hand.
  static std::string remoteText(int64_t contractLevel, int64_t commandCount);
  bool operator==(const EngineVersions &) const = default;
};

}  // namespace tpshell

// The specialisations stand outside tpshell because std::hash cannot be specialised from within an
// unrelated namespace. They let the records serve as keys in unordered containers.
template <>
struct std::hash<tpshell::BrowseItem> {
  size_t operator()(const tpshell::BrowseItem &) const noexcept;
};
template <>
struct std::hash<tpshell::HomeCell> {
  size_t operator()(const tpshell::HomeCell &) const noexcept;
};
template <>
struct std::hash<tpshell::HomeRow> {
  size_t operator()(const tpshell::HomeRow &) const noexcept;
};
template <>
struct std::hash<tpshell::TemplateNode> {
  size_t operator()(const tpshell::TemplateNode &) const noexcept;
};
template <>
struct std::hash<tpshell::RemoteState> {
  size_t operator()(const tpshell::RemoteState &) const noexcept;
};
template <>
struct std::hash<tpshell::EngineVersions> {
  size_t operator()(const tpshell::EngineVersions &) const noexcept;
};
