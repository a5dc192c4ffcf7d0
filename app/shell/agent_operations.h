// The rules inside the agent's playback and library operations, apart from the table's
// entries so that they can be checked on their own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "player_engine.h"
#include "records.h"
#include "tpjson.h"

namespace tpshell {

class ShellState;
struct MediaSource;

// ---- playback ----
// The 23-member state object, from the player's published state.
tpjson::MValue agentStateSnapshot(const PlayerEngine &player);
// {"ok", "video", "audio", "subtitle"}
tpjson::MValue agentTrackLists(const PlayerEngine &player);
// Chapters of a media information text at a position; empty when it has none.
tpjson::MValue agentChapterList(const std::string &infoJSON, double position);

struct AgentOpenOptions {
  std::optional<double> start;
  bool autoplay = true;
  std::optional<bool> forceSoftwareDecode;
};
// An absent text, one that does not parse and a non-object all read as {}.
AgentOpenOptions agentOpenOptions(const char *json);

struct AgentOpenTarget {
  bool local = false;
  std::string text;     // the file path for a local file, else the URL as given
  std::string refused;  // why it cannot be opened (a relative path, a file URL with a host)
};
// "file://" URLs (strict) and absolute paths open local files; URLs with a scheme as they
// stand; relative paths are refused (they would depend on the player's working folder).
AgentOpenTarget agentOpenTarget(const std::string &trimmedURL);

// "video", "audio", "subtitle" and "sub" in any letter case.
std::optional<PlayerEngine::Kind> agentTrackKind(const std::string &kind);

// ---- library ----
tpjson::MValue agentHomeReply(const std::vector<HomeRow> &rows, const std::string &stats);
tpjson::MValue agentSourcesReply(ShellState &shell);
// The first saved source whose id equals the text, else whose display name equals it
// ignoring case, else whose runtime type does: each source in turn.
std::optional<MediaSource> agentMatchSource(const std::vector<MediaSource> &sources, const std::string &text);
tpjson::MValue agentBrowseItem(const BrowseItem &item, bool local);

std::string agentTrimmed(const std::string &s);

}  // namespace tpshell
