/*
 * Turns a stored or overridden configuration into a running tpctl server and publishes the
 * server's state through change signals. attach loads the configuration, environment overrides may
 * alter it, start hands it to the server as JSON together with a table of callbacks, and stop
 * takes that down again. server_, bridge_ and bridgeOpaque_ are set together at the end of a
 * successful start and cleared together in stop. A shell has to be attached before start can
 * succeed or saveConfig can write, and pairing codes and URLs exist only while the server runs.
 */
#include "agent_control_engine.h"

#include <algorithm>
#include <cctype>

#include <QCoreApplication>

#include "agent_backend.h"
#include "shell_state.h"
#include "store_engine.h"
#include "tpctl.h"

namespace tpshell {
namespace {

// Text of spaces alone gives an empty string, which start and isLoopback treat as the loopback
// address. The casts matter because std::isspace is undefined for most negative values.
std::string trimmed(const std::string &s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

std::string lowered(std::string s) {
  for (char &c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Needed because setConfig takes any number: 70000 is saved and sent as 65535, and -5 as 0.
int64_t clampPort(int64_t p) { return std::clamp<int64_t>(p, 0, 65535); }

const char *word(bool b) { return b ? "true" : "false"; }

// The engine and its published state belong to the GUI thread.
#define AGENT_ASSERT_GUI() Q_ASSERT(AgentControlBridge::onGuiThread() || !QCoreApplication::instance())

}  // namespace

// ---- configuration ----

bool AgentControlConfig::isLoopback(const std::string &host) {
  std::string h = lowered(trimmed(host));
  return h.empty() || h == "127.0.0.1" || h == "localhost" || h == "::1";
}

AgentControlConfig AgentControlConfig::load(const StoreEngine &store) {
  AgentControlConfig c;
  c.enabled = store.boolValue(container, "enabled", false);
  std::optional<std::string> host = store.string(container, "bind_host");
  c.bindHost = host && !host->empty() ? *host : std::string("127.0.0.1");
  // A port text that does not parse falls back to the default, so "70000" gives 19380 and not a
  // clamped 65535.
  std::optional<std::string> port = store.string(container, "port");
  std::optional<int64_t> parsed = port ? AgentControlEngine::parsePort(*port) : std::nullopt;
  c.port = parsed.value_or(defaultPort);
  c.enableMCP = store.boolValue(container, "enable_mcp", false);
  if (std::optional<std::string> text = store.string(container, "require_auth")) {
    c.requireAuth = AgentControlEngine::isTrueWord(QString::fromStdString(*text));
  } else {
    // Absent (or of another type): on, whatever the host.
    const bool asTrue = store.boolValue(container, "require_auth", true);
    // Reading twice with opposite defaults tells a stored value from a missing one: a stored false
    // gives false both times and is kept, while a missing value gives true and then false, and the
    // disagreement turns authentication on.
    const bool asFalse = store.boolValue(container, "require_auth", false);
    c.requireAuth = asTrue == asFalse ? asTrue : true;
  }
  c.readOnly = store.boolValue(container, "read_only", false);
  return c;
}

void AgentControlConfig::save(StoreEngine &store) const {
  store.setBool(container, "enabled", enabled);
  store.setString(container, "bind_host", bindHost.empty() ? std::string("127.0.0.1") : bindHost);
  store.setString(container, "port", std::to_string(clampPort(port)));
  store.setBool(container, "enable_mcp", enableMCP);
  // The effective flag is stored: a host that is not loopback is saved with authentication on even
  // if the field is off.
  store.setBool(container, "require_auth", effectiveRequireAuth());
  store.setBool(container, "read_only", readOnly);
}

bool AgentControlEngine::isTrueWord(const QString &value) {
  return value == "1" || value.compare("true", Qt::CaseInsensitive) == 0;
}

std::optional<int64_t> AgentControlEngine::parsePort(const std::string &text) {
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i == text.size()) return std::nullopt;
  int64_t v = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    v = v * 10 + (text[i] - '0');
    // Stopping at the first value above 65535 keeps v below 655360, so a long run of digits cannot
    // overflow it. "+80" gives 80 and "-0" gives 0, while "-1", "80 " and a lone sign give no
    // value.
    if (v > 65535) return std::nullopt;
  }
  if (negative && v != 0) return std::nullopt;
  return v;
}

std::string AgentControlEngine::serverConfigJSON(const AgentControlConfig &c, const std::string &host, bool auth) {
  tpjson::MValue o = aj::object();
  o.set("bind_host", aj::str(host));
  o.set("port", aj::integer(clampPort(c.port)));
  o.set("enable_mcp", aj::boolean(c.enableMCP));
  o.set("read_only", aj::boolean(c.readOnly));
  o.set("require_auth", aj::boolean(auth));
  o.set("allow_unauth_lan", aj::boolean(false));
  o.set("server_name", aj::str(serverName));
  o.set("product_version", aj::str(productVersion));
  std::string text;
  agentJSONText(o, &text);
  return text;
}

// ---- engine ----

AgentControlEngine::AgentControlEngine(QObject *parent)
    : QObject(parent), log_(std::make_shared<AgentLogBuffer>(logCapacity)) {}

AgentControlEngine::~AgentControlEngine() {
  // Without a stop the server's workers would outlive the shell they reach.
  stop();
}

std::string AgentControlEngine::version() {
  const char *v = tpctl_version();
  return v ? v : "";
}

int AgentControlEngine::abiVersion() { return tpctl_abi_version(); }

// alive_ is a QPointer that turns null when the shell is destroyed, and shell() checks it before
// giving out the raw shell_. Attaching null keeps the current configuration.
void AgentControlEngine::attach(ShellState *shell) {
  AGENT_ASSERT_GUI();
  shell_ = shell;
  alive_ = shell;
  if (shell) setConfig(AgentControlConfig::load(shell->store()));
  log_->append("info", "tpctl",
               "attached tpctl_ v" + version() + " (abi " + std::to_string(abiVersion()) + ")");
}

void AgentControlEngine::setConfig(const AgentControlConfig &c) {
  AGENT_ASSERT_GUI();
  if (c == config_) return;
  config_ = c;
  emit configChanged();
}

void AgentControlEngine::applyEnvironmentOverrides(const QProcessEnvironment &env) {
  AGENT_ASSERT_GUI();
  static const char *names[] = {"TP2027_AGENT_SERVER", "TP2027_AGENT_PORT", "TP2027_AGENT_BIND",
                                "TP2027_AGENT_MCP",    "TP2027_AGENT_AUTH", "TP2027_AGENT_READONLY"};
  bool any = false;
  for (const char *n : names) any = any || env.contains(n);
  if (!any) return;
  // Once set, the flag stays on for the life of the engine, and from then on saveConfig writes
  // only when forced, so launch values do not replace the stored ones.
  if (!envOverrideActive_) {
    envOverrideActive_ = true;
    emit envOverrideActiveChanged();
  }
  AgentControlConfig c = config_;
  // A switch variable that is present but not a true word turns its setting off; an empty bind
  // host or a port that does not parse leaves the earlier value.
  if (env.contains("TP2027_AGENT_SERVER")) c.enabled = isTrueWord(env.value("TP2027_AGENT_SERVER"));
  if (QString b = env.value("TP2027_AGENT_BIND"); !b.isEmpty()) c.bindHost = b.toStdString();
  if (env.contains("TP2027_AGENT_PORT")) {
    if (auto p = parsePort(env.value("TP2027_AGENT_PORT").toStdString())) c.port = *p;
  }
  if (env.contains("TP2027_AGENT_MCP")) c.enableMCP = isTrueWord(env.value("TP2027_AGENT_MCP"));
  // The bind host has to be settled before this test: without an explicit word on authentication,
  // a host that is not loopback turns it on. start enforces the same against an explicit off.
  if (env.contains("TP2027_AGENT_AUTH")) {
    c.requireAuth = isTrueWord(env.value("TP2027_AGENT_AUTH"));
  } else if (!AgentControlConfig::isLoopback(c.bindHost)) {
    c.requireAuth = true;
  }
  if (env.contains("TP2027_AGENT_READONLY")) c.readOnly = isTrueWord(env.value("TP2027_AGENT_READONLY"));
  setConfig(c);
}

void AgentControlEngine::applyLaunchEnvironment(const QProcessEnvironment &env) {
  applyEnvironmentOverrides(env);
  if (config_.enabled) start();
}

void AgentControlEngine::saveConfig(bool force) {
  AGENT_ASSERT_GUI();
  if (!shell()) return;
  if (envOverrideActive_ && !force) return;
  if (!AgentControlConfig::isLoopback(config_.bindHost) && !config_.requireAuth) {
    AgentControlConfig c = config_;
    c.requireAuth = true;
    setConfig(c);
  }
  config_.save(shell_->store());
}

void AgentControlEngine::fail(const std::string &message, bool logged) {
  setLastError(message);
  if (logged) log_->append("error", "tpctl", message);
}

bool AgentControlEngine::start(std::optional<AgentControlConfig> overrideConfig) {
  AGENT_ASSERT_GUI();
  if (overrideConfig) setConfig(*overrideConfig);
  // Stopping first lets start serve as a restart. It comes before the checks, so a failed start
  // leaves no server running, not even the earlier one.
  stop();
  if (!shell()) {
    fail("shell not attached", false);
    return false;
  }
  tpctl_server *server = tpctl_create();
  if (!server) {
    fail("tpctl_create failed", false);
    return false;
  }
  std::string host = trimmed(config_.bindHost);
  if (host.empty()) host = "127.0.0.1";
  const bool auth = AgentControlConfig::isLoopback(host) ? config_.requireAuth : true;
  if (config_.requireAuth != auth) {
    AgentControlConfig c = config_;
    c.requireAuth = auth;
    setConfig(c);
  }
  const std::string json = serverConfigJSON(config_, host, auth);
  if (int rc = tpctl_set_config_json(server, json.c_str()); rc != 0) {
    tpctl_destroy(server);
    fail("tpctl_set_config_json failed (rc=" + std::to_string(rc) + ")", true);
    return false;
  }
  std::shared_ptr<AgentControlBridge> bridge = AgentControlBridge::create(shell_, log_, this);
  // The table carries a plain pointer, so retain takes a reference for it that must be matched by
  // one release, either on a failing path below or in stop.
  void *opaque = AgentControlBridge::retain(bridge);
  const tpctl_backend table = AgentControlBridge::makeVTable(opaque);
  if (int rc = tpctl_set_backend(server, &table); rc != 0) {
    AgentControlBridge::release(opaque);
    tpctl_destroy(server);
    fail("tpctl_set_backend failed (rc=" + std::to_string(rc) + ")", true);
    return false;
  }
  if (int rc = tpctl_start(server); rc != 0) {
    // By now the server has the table, so it is destroyed before the reference behind the table's
    // pointer is released.
    tpctl_destroy(server);
    AgentControlBridge::release(opaque);
    fail("tpctl_start failed on " + host + ":" + std::to_string(config_.port) + " (rc=" + std::to_string(rc) + ")",
         true);
    return false;
  }
  // The members are set only now, so each earlier return leaves them as stop left them.
  server_ = server;
  bridge_ = std::move(bridge);
  bridgeOpaque_ = opaque;
  setBoundHost(host);
  setBoundPort(tpctl_bound_port(server_));
  setRunning(tpctl_is_running(server_) != 0);
  setActiveTokenCount(tpctl_active_token_count(server_));
  setLastError("");
  log_->append("info", "tpctl",
               "started http://" + host + ":" + std::to_string(boundPort_) + "/api/v1 mcp=" +
                   word(config_.enableMCP) + " auth=" + word(auth) + " ro=" + word(config_.readOnly));
  return true;
}

void AgentControlEngine::stop() {
  AGENT_ASSERT_GUI();
  // Waiting hops give up before the server joins the workers that wait in them.
  if (bridge_) bridge_->setStopping();
  // The server goes before the reference, since its workers may use the pointer until they are
  // joined. On a stopped engine these blocks are skipped and the setters find nothing to change,
  // so a repeated call has no effect.
  if (server_) {
    tpctl_stop(server_);
    tpctl_destroy(server_);
    server_ = nullptr;
  }
  if (bridgeOpaque_) {
    AgentControlBridge::release(bridgeOpaque_);
    bridgeOpaque_ = nullptr;
  }
  bridge_.reset();
  // Read before setRunning clears it, so that "stopped" is logged only after an actual run.
  const bool wasRunning = running_;
  setRunning(false);
  setBoundPort(0);
  setPairing("", std::nullopt);
  setActiveTokenCount(0);
  if (wasRunning) log_->append("info", "tpctl", "stopped");
}

// start stops the old server itself, so only the disabled case needs a stop here, and that case
// counts as success.
bool AgentControlEngine::restart() {
  saveConfig(false);
  if (config_.enabled) return start();
  stop();
  return true;
}

std::optional<std::string> AgentControlEngine::generatePairingCode(int64_t ttlSeconds) {
  AGENT_ASSERT_GUI();
  // running_ is the published flag, as fresh as the last start, stop or refreshStatus; the server
  // is not asked here.
  if (!server_ || !running_) {
    setLastError("server not running");
    return std::nullopt;
  }
  char buf[32] = {0};
  const int ttl = int(std::clamp<int64_t>(ttlSeconds, INT32_MIN, INT32_MAX));
  if (int rc = tpctl_pair_begin(server_, buf, sizeof buf, ttl); rc != 0) {
    setLastError("tpctl_pair_begin failed (rc=" + std::to_string(rc) + ")");
    return std::nullopt;
  }
  buf[sizeof buf - 1] = '\0';
  const std::string code = QString::fromUtf8(buf).toStdString();
  setPairing(code, QDateTime::currentDateTimeUtc().addSecs(ttlSeconds));
  setLastError("");
  log_->append("info", "tpctl", "pairing code generated (ttl=" + std::to_string(ttlSeconds) + "s)");
  return code;
}

void AgentControlEngine::revokeTokens() {
  AGENT_ASSERT_GUI();
  if (!server_) return;
  tpctl_revoke_tokens(server_);
  setActiveTokenCount(tpctl_active_token_count(server_));
  log_->append("info", "tpctl", "all bearer tokens revoked");
}

void AgentControlEngine::refreshStatus() {
  AGENT_ASSERT_GUI();
  if (server_) {
    setRunning(tpctl_is_running(server_) != 0);
    setBoundPort(tpctl_bound_port(server_));
    setActiveTokenCount(tpctl_active_token_count(server_));
  } else {
    setRunning(false);
    setActiveTokenCount(0);
  }
}

std::string AgentControlEngine::statusJSON() {
  if (!server_) return "{}";
  const char *s = tpctl_status_json(server_);
  return s ? std::string(s) : std::string("{}");
}

std::string AgentControlEngine::displayHost() const {
  std::string h = trimmed(boundHost_);
  return h.empty() || h == "0.0.0.0" ? std::string("127.0.0.1") : h;
}

std::string AgentControlEngine::restBaseURL() const {
  if (!running_ || boundPort_ <= 0) return "";
  return "http://" + displayHost() + ":" + std::to_string(boundPort_) + "/api/v1";
}

std::string AgentControlEngine::mcpURL() const {
  if (!running_ || boundPort_ <= 0 || !config_.enableMCP) return "";
  return "http://" + displayHost() + ":" + std::to_string(boundPort_) + "/mcp";
}

// Like the setters below, this stores first and emits afterwards, so a slot that reads the getter
// sees the new value. The early return keeps refreshStatus from emitting when nothing changed.
void AgentControlEngine::setRunning(bool v) {
  if (v == running_) return;
  running_ = v;
  emit runningChanged();
}
void AgentControlEngine::setBoundHost(const std::string &v) {
  if (v == boundHost_) return;
  boundHost_ = v;
  emit boundHostChanged();
}
void AgentControlEngine::setBoundPort(int v) {
  if (v == boundPort_) return;
  boundPort_ = v;
  emit boundPortChanged();
}
void AgentControlEngine::setActiveTokenCount(int v) {
  if (v == activeTokenCount_) return;
  activeTokenCount_ = v;
  emit activeTokenCountChanged();
}
// Code and expiry are compared separately and each has its own signal, so the same code with a
// later expiry emits only pairingExpiresAtChanged.
void AgentControlEngine::setPairing(const std::string &code, std::optional<QDateTime> expires) {
  if (code != pairingCode_) {
    pairingCode_ = code;
    emit pairingCodeChanged();
  }
  if (expires != pairingExpiresAt_) {
    pairingExpiresAt_ = expires;
    emit pairingExpiresAtChanged();
  }
}
void AgentControlEngine::setLastError(const std::string &v) {
  if (v == lastError_) return;
  lastError_ = v;
  emit lastErrorChanged();
}

}  // namespace tpshell
