#include "agent_log.h"

#include <algorithm>
#include <chrono>
#include <cctype>

#include "tpjson.h"

namespace tpshell {

tpjson::MValue AgentLogEntry::jsonObject() const {
  tpjson::MValue o = tpjson::MValue::object();
  o.set("seq", tpjson::MValue::sint_value(seq));
  o.set("ts", tpjson::MValue::real(ts));
  o.set("level", tpjson::MValue::string(level));
  o.set("source", tpjson::MValue::string(source));
  o.set("message", tpjson::MValue::string(message));
  return o;
}

std::string agentEcho(const std::string &value, size_t maxBytes) {
  if (value.size() <= maxBytes) return value;
  size_t end = maxBytes;
  // Never inside a UTF-8 sequence.
  while (end > 0 && (static_cast<unsigned char>(value[end]) & 0xC0) == 0x80) --end;
  return value.substr(0, end) + "… [cut: " + std::to_string(value.size()) + " bytes]";
}

namespace {
size_t entryBytes(const AgentLogEntry &e) { return e.level.size() + e.source.size() + e.message.size() + 64; }
}  // namespace

AgentLogBuffer::AgentLogBuffer(int64_t capacity) : capacity_(std::max(capacity, minimumCapacity)) {}

void AgentLogBuffer::append(const std::string &level, const std::string &source, const std::string &message) {
  // Redacted whole, then cut: a cut never leaves a secret unrecognised.
  std::string clean = agentEcho(agentRedactURLs(message), maxMessageBytes);
  std::lock_guard<std::mutex> l(lock_);
  AgentLogEntry e;
  e.seq = nextSeq_++;
  e.ts = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  e.level = agentEcho(level, 64);
  e.source = agentEcho(source, 64);
  e.message = std::move(clean);
  bytes_ += entryBytes(e);
  entries_.push_back(std::move(e));
  while (int64_t(entries_.size()) > capacity_ || (bytes_ > maxBytes && entries_.size() > 1)) {
    bytes_ -= entryBytes(entries_.front());
    entries_.pop_front();
  }
}

std::vector<AgentLogEntry> AgentLogBuffer::recent(int64_t limit) const {
  std::lock_guard<std::mutex> l(lock_);
  if (entries_.empty()) return {};
  int64_t n = std::max<int64_t>(1, std::min<int64_t>(limit, int64_t(entries_.size())));
  return std::vector<AgentLogEntry>(entries_.end() - n, entries_.end());
}

std::string agentRedactURLs(const std::string &text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    size_t sep = text.find("://", i);
    if (sep == std::string::npos) break;
    // The scheme: letters, digits, "+", "-", "." right before "://", starting with a letter.
    size_t s = sep;
    while (s > i && (std::isalnum(static_cast<unsigned char>(text[s - 1])) || text[s - 1] == '+' ||
                     text[s - 1] == '-' || text[s - 1] == '.'))
      --s;
    size_t authority = sep + 3;
    out.append(text, i, authority - i);
    if (s == sep || !std::isalpha(static_cast<unsigned char>(text[s]))) {
      i = authority;
      continue;
    }
    // The authority ends at the first "/", "?", "#" or blank; the user information at its
    // last "@".
    size_t end = authority;
    while (end < text.size() && text[end] != '/' && text[end] != '?' && text[end] != '#' &&
           !std::isspace(static_cast<unsigned char>(text[end])))
      ++end;
    size_t at = text.rfind('@', end == authority ? authority : end - 1);
    if (at != std::string::npos && at >= authority && at < end) {
      i = at + 1;
    } else {
      i = authority;
    }
  }
  out.append(text, i, std::string::npos);
  return agentRedactQuerySecrets(out);
}

std::string agentRedactQuerySecrets(const std::string &text) {
  static const char *const secrets[] = {"api_key", "apikey", "token",     "access_token",  "key",
                                        "password", "sig",   "signature", "x-emby-token", "x-mediabrowser-token"};
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    out += c;
    ++i;
    if (c != '?' && c != '&' && c != ';') continue;
    size_t eq = i;
    while (eq < text.size() && (std::isalnum(static_cast<unsigned char>(text[eq])) || text[eq] == '_' ||
                                text[eq] == '-' || text[eq] == '.'))
      ++eq;
    if (eq == i || eq >= text.size() || text[eq] != '=') continue;
    std::string name = text.substr(i, eq - i);
    for (char &ch : name) ch = char(std::tolower(static_cast<unsigned char>(ch)));
    if (std::find(std::begin(secrets), std::end(secrets), name) == std::end(secrets)) continue;
    // Keep the name and "=", drop the value.
    out.append(text, i, eq + 1 - i);
    i = eq + 1;
    while (i < text.size() && text[i] != '&' && text[i] != '#' && text[i] != ';' && text[i] != '"' &&
           text[i] != '\'' && !std::isspace(static_cast<unsigned char>(text[i])))
      ++i;
  }
  return out;
}

}  // namespace tpshell
