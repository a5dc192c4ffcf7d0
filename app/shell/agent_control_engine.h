// The owner of the embedded agent control server: its configuration in the item store,
// the launch-environment overrides, start and stop, pairing and the published state the
// settings card shows. A QObject of the GUI thread; every operation runs there.
#pragma once

#include <QDateTime>
#include <QObject>
#include <QPointer>
#include <QProcessEnvironment>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "agent_log.h"

struct tpctl_server;

namespace tpshell {

class AgentControlBridge;
class ShellState;
class StoreEngine;

struct AgentControlConfig {
  static constexpr const char *container = "agent_control";
  static constexpr int64_t defaultPort = 19380;

  bool enabled = false;
  std::string bindHost = "127.0.0.1";
  int64_t port = defaultPort;
  bool enableMCP = false;
  // Every account on the machine reaches the loopback address, so bearer authentication
  // is on unless the user turns it off for a loopback host.
  bool requireAuth = true;
  bool readOnly = false;

  bool operator==(const AgentControlConfig &) const = default;

  // Empty, "127.0.0.1", "localhost" or "::1", after trimming, in any letter case.
  static bool isLoopback(const std::string &host);
  // Off only for a loopback host.
  bool effectiveRequireAuth() const { return isLoopback(bindHost) ? requireAuth : true; }

  static AgentControlConfig load(const StoreEngine &store);
  void save(StoreEngine &store) const;
};

class AgentControlEngine : public QObject {
  Q_OBJECT
 public:
  static constexpr const char *serverName = "tarvel-player-2027-linux";
  static constexpr const char *productVersion = "1.0.0";
  static constexpr int64_t logCapacity = 2000;

  explicit AgentControlEngine(QObject *parent = nullptr);
  ~AgentControlEngine() override;

  void attach(ShellState *shell);
  // The TP2027_AGENT_* overrides, then a start when the configuration is enabled. The
  // configuration is not saved.
  void applyLaunchEnvironment(const QProcessEnvironment &env);
  void applyLaunchEnvironment() { applyLaunchEnvironment(QProcessEnvironment::systemEnvironment()); }
  // Only the overrides (no start).
  void applyEnvironmentOverrides(const QProcessEnvironment &env);

  void saveConfig(bool force = false);
  bool start(std::optional<AgentControlConfig> overrideConfig = std::nullopt);
  void stop();
  bool restart();
  std::optional<std::string> generatePairingCode(int64_t ttlSeconds);
  void revokeTokens();
  void refreshStatus();
  std::string statusJSON();

  // Published state.
  const AgentControlConfig &config() const { return config_; }
  void setConfig(const AgentControlConfig &c);
  bool running() const { return running_; }
  const std::string &boundHost() const { return boundHost_; }
  int boundPort() const { return boundPort_; }
  int activeTokenCount() const { return activeTokenCount_; }
  const std::string &pairingCode() const { return pairingCode_; }
  const std::optional<QDateTime> &pairingExpiresAt() const { return pairingExpiresAt_; }
  const std::string &lastError() const { return lastError_; }
  bool envOverrideActive() const { return envOverrideActive_; }

  std::string displayHost() const;
  std::string restBaseURL() const;
  std::string mcpURL() const;
  static std::string version();
  static int abiVersion();

  std::shared_ptr<AgentLogBuffer> log() const { return log_; }
  ShellState *shell() const { return alive_ ? shell_ : nullptr; }
  // The bridge of the running server (null while stopped); tests reach operations through it.
  std::shared_ptr<AgentControlBridge> bridge() const { return bridge_; }

  // The configuration text handed to the server for a configuration (sorted keys).
  static std::string serverConfigJSON(const AgentControlConfig &c, const std::string &host, bool auth);
  // "1", or "true" in any letter case.
  static bool isTrueWord(const QString &value);
  // A whole decimal integer with an optional sign, within 0..65535.
  static std::optional<int64_t> parsePort(const std::string &text);

 signals:
  void configChanged();
  void runningChanged();
  void boundHostChanged();
  void boundPortChanged();
  void activeTokenCountChanged();
  void pairingCodeChanged();
  void pairingExpiresAtChanged();
  void lastErrorChanged();
  void envOverrideActiveChanged();

 private:
  void setRunning(bool v);
  void setBoundHost(const std::string &v);
  void setBoundPort(int v);
  void setActiveTokenCount(int v);
  void setPairing(const std::string &code, std::optional<QDateTime> expires);
  void setLastError(const std::string &v);
  void fail(const std::string &message, bool logged);

  AgentControlConfig config_;
  bool running_ = false;
  std::string boundHost_ = "127.0.0.1";
  int boundPort_ = 0;
  int activeTokenCount_ = 0;
  std::string pairingCode_;
  std::optional<QDateTime> pairingExpiresAt_;
  std::string lastError_;
  bool envOverrideActive_ = false;

  std::shared_ptr<AgentLogBuffer> log_;
  QPointer<QObject> alive_;  // the shell, while it exists
  ShellState *shell_ = nullptr;
  tpctl_server *server_ = nullptr;
  std::shared_ptr<AgentControlBridge> bridge_;
  void *bridgeOpaque_ = nullptr;
};

}  // namespace tpshell
