// The agent log ring, URL redaction, the stored configuration and the launch overrides.
#include <gtest/gtest.h>

#include <QCoreApplication>

#include "agent_backend.h"
#include "agent_control_engine.h"
#include "agent_log.h"
#include "store_engine.h"
#include "tp_testsupport.h"
#include "tpjson.h"

using namespace tpshell;

namespace {

QCoreApplication &app() {
  static int argc = 1;
  static char name[] = "agent_config_test";
  static char *argv[] = {name, nullptr};
  static QCoreApplication a(argc, argv);
  return a;
}

struct Store {
  tp_test::TempDir tmp{"tpshell-agent-config"};
  std::shared_ptr<StoreEngine> store = StoreEngine::create(tmp / "store");
  Store() { EXPECT_TRUE(store->open()); }
};

}  // namespace

TEST(AgentLog, RingKeepsCapacityAndSequence) {
  EXPECT_EQ(AgentLogBuffer(10).capacity(), 64);
  EXPECT_EQ(AgentLogBuffer(-5).capacity(), 64);
  EXPECT_EQ(AgentLogBuffer(2000).capacity(), 2000);

  AgentLogBuffer log(2000);
  EXPECT_TRUE(log.recent(10).empty());
  for (int i = 1; i <= 2001; ++i) log.append("info", "tpctl", "line " + std::to_string(i));
  std::vector<AgentLogEntry> all = log.recent(5000);
  ASSERT_EQ(all.size(), 2000u);
  EXPECT_EQ(all.front().seq, 2);
  EXPECT_EQ(all.front().message, "line 2");
  EXPECT_EQ(all.back().seq, 2001);
  for (size_t i = 1; i < all.size(); ++i) ASSERT_EQ(all[i].seq, all[i - 1].seq + 1);
  EXPECT_LE(all.front().ts, all.back().ts);

  std::vector<AgentLogEntry> one = log.recent(0);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].seq, 2001);
  EXPECT_EQ(log.recent(-3).size(), 1u);

  AgentLogBuffer small(64);
  for (const char *m : {"a", "b", "c"}) small.append("warn", "tpctl", m);
  std::vector<AgentLogEntry> three = small.recent(5);
  ASSERT_EQ(three.size(), 3u);
  EXPECT_EQ(three[0].message, "a");
  EXPECT_EQ(three[2].message, "c");

  std::string text;
  ASSERT_TRUE(agentJSONText(three[0].jsonObject(), &text));
  tpjson::Document doc;
  ASSERT_TRUE(doc.parse(text));
  EXPECT_EQ(doc.root().size(), 5u);
  EXPECT_EQ(doc.root().get("seq").get_sint(), 1);
  EXPECT_TRUE(doc.root().get("ts").is_num());
  EXPECT_EQ(doc.root().get("level").get_str(), "warn");
  EXPECT_EQ(doc.root().get("source").get_str(), "tpctl");
  EXPECT_EQ(doc.root().get("message").get_str(), "a");
}

TEST(AgentLog, UrlsLoseTheirUserInformation) {
  struct Case {
    const char *in, *out;
  } cases[] = {
      {"open_media smb://bob:hunter2@nas/share/a.mkv", "open_media smb://nas/share/a.mkv"},
      {"open_media https://u%40x:p@ss@host:8443/v.mp4?t=a@b", "open_media https://host:8443/v.mp4?t=a@b"},
      {"a http://x:y@h1/ and ftp://z@h2", "a http://h1/ and ftp://h2"},
      {"sftp://me@host", "sftp://host"},
      {"http://host/path@not-user", "http://host/path@not-user"},
      {"file:///home/a@b/film.mkv", "file:///home/a@b/film.mkv"},
      {"mail a@b.example, no url", "mail a@b.example, no url"},
      {"odd ://user@host", "odd ://user@host"},
      {"", ""},
  };
  for (const Case &c : cases) EXPECT_EQ(agentRedactURLs(c.in), c.out) << c.in;

  AgentLogBuffer log(64);
  log.append("info", "tpctl", "open_media http://alice:secret@127.0.0.1:8080/x.mkv");
  EXPECT_EQ(log.recent(1)[0].message, "open_media http://127.0.0.1:8080/x.mkv");
}

TEST(AgentLog, QuerySecretsLoseTheirValues) {
  struct Case {
    const char *in, *out;
  } cases[] = {
      {"open_media http://h/v.mkv?api_key=abc123&x=1", "open_media http://h/v.mkv?api_key=&x=1"},
      {"http://h/?x=1&ApiKey=A&TOKEN=t#frag", "http://h/?x=1&ApiKey=&TOKEN=#frag"},
      {"http://u:p@h/s?access_token=a b?key=k&password=p;sig=s&signature=g",
       "http://h/s?access_token= b?key=&password=;sig=&signature="},
      {"http://h/Videos/1/stream?X-Emby-Token=e&X-MediaBrowser-Token=m&static=true",
       "http://h/Videos/1/stream?X-Emby-Token=&X-MediaBrowser-Token=&static=true"},
      {"\"url\":\"http://h/?token=t\"", "\"url\":\"http://h/?token=\""},
      // Names that merely contain a secret's name, and texts without a query, stay.
      {"http://h/?monkey=1&tokens=2&mykey=3", "http://h/?monkey=1&tokens=2&mykey=3"},
      {"token=abc without a query mark", "token=abc without a query mark"},
      {"?key=", "?key="},
  };
  for (const Case &c : cases) EXPECT_EQ(agentRedactURLs(c.in), c.out) << c.in;
  AgentLogBuffer log(64);
  log.append("info", "tpctl", "open_media http://127.0.0.1:8096/v.mkv?api_key=s3cret");
  EXPECT_EQ(log.recent(1)[0].message.find("s3cret"), std::string::npos);
}

TEST(AgentConfig, LoopbackAndEffectiveAuth) {
  for (const char *h : {"", "  ", "127.0.0.1", "LocalHost", " localhost\n", "::1"})
    EXPECT_TRUE(AgentControlConfig::isLoopback(h)) << h;
  for (const char *h : {"0.0.0.0", "192.168.1.20", "127.0.0.2", "example.org"})
    EXPECT_FALSE(AgentControlConfig::isLoopback(h)) << h;

  AgentControlConfig c;
  EXPECT_TRUE(c.requireAuth);  // on by default, loopback included
  c.requireAuth = false;
  EXPECT_FALSE(c.effectiveRequireAuth());
  c.bindHost = "0.0.0.0";
  EXPECT_TRUE(c.effectiveRequireAuth());
}

TEST(AgentConfig, StoreRoundTrip) {
  Store s;
  // Nothing stored: the defaults, with authentication on.
  AgentControlConfig fresh = AgentControlConfig::load(*s.store);
  EXPECT_EQ(fresh, AgentControlConfig{});
  EXPECT_TRUE(fresh.requireAuth);

  AgentControlConfig c;
  c.enabled = true;
  c.bindHost = "localhost";
  c.port = 70000;  // stored clamped
  c.enableMCP = true;
  c.requireAuth = false;
  c.readOnly = true;
  c.save(*s.store);
  AgentControlConfig back = AgentControlConfig::load(*s.store);
  EXPECT_TRUE(back.enabled);
  EXPECT_EQ(back.bindHost, "localhost");
  EXPECT_EQ(back.port, 65535);
  EXPECT_TRUE(back.enableMCP);
  EXPECT_FALSE(back.requireAuth);  // a stored false holds on a loopback host
  EXPECT_TRUE(back.readOnly);

  c.bindHost = "192.168.1.20";  // a LAN host saves authentication on
  c.save(*s.store);
  EXPECT_TRUE(AgentControlConfig::load(*s.store).requireAuth);

  struct Port {
    const char *text;
    int64_t port;
  } ports[] = {{"abc", 19380}, {"99999", 19380}, {"65536", 19380}, {"-1", 19380}, {"", 19380},
               {"+80", 80},    {"0", 0},         {"65535", 65535}, {"12ab", 19380}};
  for (const Port &p : ports) {
    s.store->setString(AgentControlConfig::container, "port", p.text);
    EXPECT_EQ(AgentControlConfig::load(*s.store).port, p.port) << p.text;
  }
  s.store->setString(AgentControlConfig::container, "bind_host", "");
  EXPECT_EQ(AgentControlConfig::load(*s.store).bindHost, "127.0.0.1");

  struct Auth {
    const char *text;
    bool on;
  } auths[] = {{"TRUE", true}, {"1", true}, {"yes", false}, {"0", false}};
  for (const Auth &a : auths) {
    s.store->setString(AgentControlConfig::container, "require_auth", a.text);
    EXPECT_EQ(AgentControlConfig::load(*s.store).requireAuth, a.on) << a.text;
  }
}

TEST(AgentConfig, LaunchEnvironmentOverrides) {
  app();
  struct Case {
    const char *name;
    std::vector<std::pair<const char *, const char *>> env;
    AgentControlConfig start;
    std::function<void(AgentControlConfig &)> expect;  // applied to start
    bool active;
  };
  AgentControlConfig plain;
  AgentControlConfig open = plain;
  open.requireAuth = false;  // a stored false on loopback
  AgentControlConfig storedOn = plain;
  storedOn.enabled = true;
  storedOn.port = 4000;
  const Case cases[] = {
      {"nothing set", {}, open, [](AgentControlConfig &) {}, false},
      {"port 65536", {{"TP2027_AGENT_PORT", "65536"}}, storedOn, [](AgentControlConfig &) {}, true},
      {"port -1", {{"TP2027_AGENT_PORT", "-1"}}, storedOn, [](AgentControlConfig &) {}, true},
      {"port 12ab", {{"TP2027_AGENT_PORT", "12ab"}}, storedOn, [](AgentControlConfig &) {}, true},
      {"port 0", {{"TP2027_AGENT_PORT", "0"}}, storedOn, [](AgentControlConfig &c) { c.port = 0; }, true},
      {"server TRUE", {{"TP2027_AGENT_SERVER", "TRUE"}}, plain, [](AgentControlConfig &c) { c.enabled = true; }, true},
      {"server yes", {{"TP2027_AGENT_SERVER", "yes"}}, storedOn, [](AgentControlConfig &c) { c.enabled = false; },
       true},
      {"empty server", {{"TP2027_AGENT_SERVER", ""}}, storedOn, [](AgentControlConfig &c) { c.enabled = false; },
       true},
      {"read-only only", {{"TP2027_AGENT_READONLY", "1"}}, storedOn,
       [](AgentControlConfig &c) { c.readOnly = true; }, true},
      {"mcp", {{"TP2027_AGENT_MCP", "true"}}, plain, [](AgentControlConfig &c) { c.enableMCP = true; }, true},
      {"LAN bind forces auth", {{"TP2027_AGENT_BIND", "192.168.1.20"}}, open,
       [](AgentControlConfig &c) {
         c.bindHost = "192.168.1.20";
         c.requireAuth = true;
       },
       true},
      {"LAN bind, auth 0", {{"TP2027_AGENT_BIND", "10.0.0.2"}, {"TP2027_AGENT_AUTH", "0"}}, plain,
       [](AgentControlConfig &c) {
         c.bindHost = "10.0.0.2";
         c.requireAuth = false;  // start still sends true
       },
       true},
      {"empty bind keeps host", {{"TP2027_AGENT_BIND", ""}}, plain, [](AgentControlConfig &) {}, true},
      {"auth 0 on loopback", {{"TP2027_AGENT_AUTH", "0"}}, plain,
       [](AgentControlConfig &c) { c.requireAuth = false; }, true},
      {"auth TRUE", {{"TP2027_AGENT_AUTH", "TRUE"}}, open, [](AgentControlConfig &c) { c.requireAuth = true; }, true},
  };
  for (const Case &c : cases) {
    QProcessEnvironment env;
    for (auto &[k, v] : c.env) env.insert(k, v);
    AgentControlEngine engine;
    engine.setConfig(c.start);
    engine.applyEnvironmentOverrides(env);
    AgentControlConfig want = c.start;
    c.expect(want);
    EXPECT_EQ(engine.config(), want) << c.name;
    EXPECT_EQ(engine.envOverrideActive(), c.active) << c.name;
  }
}

TEST(AgentConfig, ServerConfigurationText) {
  AgentControlConfig c;
  c.port = 70000;
  EXPECT_EQ(AgentControlEngine::serverConfigJSON(c, "127.0.0.1", true),
            "{\"allow_unauth_lan\":false,\"bind_host\":\"127.0.0.1\",\"enable_mcp\":false,\"port\":65535,"
            "\"product_version\":\"1.0.0\",\"read_only\":false,\"require_auth\":true,"
            "\"server_name\":\"tarvel-player-2027-linux\"}");
  c.port = -4;
  EXPECT_NE(AgentControlEngine::serverConfigJSON(c, "h", false).find("\"port\":0,"), std::string::npos);
}
