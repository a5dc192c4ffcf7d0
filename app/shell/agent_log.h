// The agent control's bounded in-memory log: the server's life and the requests agents
// make. Written from the GUI thread and the server's worker threads, read by get_logs.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace tpjson {
struct MValue;
}

namespace tpshell {

struct AgentLogEntry {
  int64_t seq = 0;
  double ts = 0;  // Unix seconds with fraction
  std::string level;
  std::string source;
  std::string message;

  int64_t id() const { return seq; }
  bool operator==(const AgentLogEntry &) const = default;
  // {"seq", "ts", "level", "source", "message"}
  tpjson::MValue jsonObject() const;
};

// A value an answer or a log line repeats keeps at most this many bytes; a longer one is
// cut at a character boundary and says how long it was.
constexpr size_t agentEchoMaxBytes = 2048;
std::string agentEcho(const std::string &value, size_t maxBytes = agentEchoMaxBytes);

class AgentLogBuffer {
 public:
  static constexpr int64_t minimumCapacity = 64;
  // One entry's message keeps at most this much (cut as agentEcho does), and the entries
  // together at most maxBytes: the oldest go first.
  static constexpr size_t maxMessageBytes = 4096;
  static constexpr size_t maxBytes = size_t(1) << 20;
  explicit AgentLogBuffer(int64_t capacity);

  int64_t capacity() const { return capacity_; }
  // User information written in URLs ("user:secret@") never reaches the log.
  void append(const std::string &level, const std::string &source, const std::string &message);
  // The newest max(1, min(limit, count)) entries, oldest first; empty when the log is.
  std::vector<AgentLogEntry> recent(int64_t limit) const;

 private:
  mutable std::mutex lock_;
  const int64_t capacity_;
  std::deque<AgentLogEntry> entries_;
  size_t bytes_ = 0;
  int64_t nextSeq_ = 1;
};

// Text with the user information of every "scheme://user:pass@host" URL in it removed,
// and the query secrets too (agentRedactQuerySecrets).
std::string agentRedactURLs(const std::string &text);

// Text with the value of every query parameter that carries a secret (api_key, apikey,
// token, access_token, key, password, sig, signature, X-Emby-Token, X-MediaBrowser-Token;
// any case) removed: "?api_key=abc&x=1" becomes "?api_key=&x=1".
std::string agentRedactQuerySecrets(const std::string &text);

}  // namespace tpshell
