// The rules inside the agent operations: reply writing, the table's layout, chapters,
// open options and targets, track kinds, source matching and the argument checks.
#include <gtest/gtest.h>

#include <QCoreApplication>

#include <clocale>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>

#include "agent_backend.h"
#include "agent_control_engine.h"
#include "agent_operations.h"
#include "linux_platform.h"
#include "media_source.h"
#include "shell_state.h"
#include "tp_testsupport.h"

using namespace tpshell;

namespace {

// Qt keeps references to argc and argv for as long as the application lives, so they are static
// like the object itself. The function-local static also means every fixture in the process shares
// one application, built on first use.
QCoreApplication &app() {
  static int argc = 1;
  static char name[] = "agent_operations_test";
  static char *argv[] = {name, nullptr};
  static QCoreApplication a(argc, argv);
  return a;
}

// A failed serialisation marks the test as failed but does not stop it, so the comparison at the
// call site still runs and shows what was produced.
std::string text(const tpjson::MValue &v) {
  std::string t;
  EXPECT_TRUE(agentJSONText(v, &t));
  return t;
}

// Owns one reply buffer and returns it through agentFreeReply, the same function the table
// publishes as free_buf. Only the pointer held at destruction is freed, so calls that write a
// reply generally get an object of their own.
struct Reply {
  char *data = nullptr;
  size_t len = 0;
  ~Reply() { agentFreeReply(nullptr, data); }
  // Uses the reported length, so bytes after an embedded zero are kept. A call that wrote nothing
  // leaves data null and reads as an empty string.
  std::string str() const { return data ? std::string(data, len) : std::string(); }
  // EXPECT rather than ASSERT, because gtest's fatal assertions can only be used in functions that
  // return void.
  tpjson::Document doc() const {
    tpjson::Document d;
    EXPECT_TRUE(d.parse(str())) << str();
    return d;
  }
};

}  // namespace

TEST(AgentReply, JsonAndBytes) {
  {
    Reply r;
    ASSERT_EQ(agentWriteReplyJSON(aj::object(), &r.data, &r.len), 0);
    EXPECT_EQ(r.len, 2u);
    // Comparing three bytes covers the two characters and the zero after them, while the length
    // above counts only the two.
    EXPECT_EQ(std::memcmp(r.data, "{}", 3), 0);  // with its terminator
  }
  tpjson::MValue nested = aj::object();
  nested.set("zeta", aj::integer(-3));
  nested.set("alpha", aj::str("caf\xc3\xa9"));
  tpjson::MValue inner = aj::object();
  inner.set("b", aj::boolean(true));
  inner.set("a", aj::num(0.5));
  tpjson::MValue arr = aj::array();
  arr.push(std::move(inner));
  nested.set("middle", std::move(arr));
  // Keys come out sorted at both levels, whatever the order of the set calls: zeta was set first
  // and is written last. The two UTF-8 bytes of the accented letter pass through without an
  // escape.
  EXPECT_EQ(text(nested), "{\"alpha\":\"caf\xc3\xa9\",\"middle\":[{\"a\":0.5,\"b\":true}],\"zeta\":-3}");

  // Numbers do not follow the process locale.
  const char *had = std::setlocale(LC_NUMERIC, nullptr);
  // setlocale returns a pointer into storage that the next call may overwrite, so the old name has
  // to be copied before the locale is switched.
  std::string saved = had ? had : "C";
  // German formatting uses a decimal comma, so a locale-dependent formatter would give 1,500 here,
  // and 1,25 in the reply would not be valid JSON.
  std::setlocale(LC_NUMERIC, "de_DE.UTF-8");
  EXPECT_EQ(agentFixed(1.5, 3), "1.500");
  EXPECT_EQ(agentFixed(2.0, 2), "2.00");
  EXPECT_EQ(text(aj::num(1.25)), "1.25");
  std::setlocale(LC_NUMERIC, saved.c_str());

  // JSON has no form for infinity or NaN, so the whole reply is refused with -9 and neither output
  // is touched. The sentinel is not a real address, which is why it stays out of a Reply, whose
  // destructor would try to free it.
  for (double bad : {std::numeric_limits<double>::infinity(), std::nan("")}) {
    tpjson::MValue o = aj::object();
    o.set("x", aj::num(bad));
    char *sentinel = reinterpret_cast<char *>(0x1);
    char *reply = sentinel;
    size_t len = 77;
    EXPECT_EQ(agentWriteReplyJSON(o, &reply, &len), -9);
    EXPECT_EQ(reply, sentinel);
    EXPECT_EQ(len, 77u);
  }
  {
    Reply r;
    // An empty payload is refused and leaves data null, so the same Reply can take the next write
    // without losing a buffer.
    EXPECT_EQ(agentWriteReplyBytes("", &r.data, &r.len), -11);
    EXPECT_EQ(r.data, nullptr);
    // The explicit length is needed because the fifth byte is zero; built from the literal alone,
    // the string would end after four bytes.
    ASSERT_EQ(agentWriteReplyBytes(std::string("\x89PNG\0x", 6), &r.data, &r.len), 0);
    EXPECT_EQ(r.len, 6u);
    EXPECT_EQ(std::memcmp(r.data, "\x89PNG\0x", 6), 0);
  }
  agentFreeReply(nullptr, nullptr);
  // Halves round away from zero: 12.5 gives 13 and -0.5 gives -1, where rounding to even would
  // give 12 and 0.
  EXPECT_EQ(agentRound(12.5), 13);
  EXPECT_EQ(agentRound(-0.5), -1);
  EXPECT_EQ(agentRound(0.49), 0);
}

TEST(AgentReply, TableLayout) {
  // Nothing is called through this table, so any address will do as user data; it only has to come
  // back unchanged.
  int marker = 0;
  tpctl_backend t = AgentControlBridge::makeVTable(&marker);
  const unsigned char *bytes = reinterpret_cast<const unsigned char *>(&t);
  EXPECT_EQ(t.struct_size, 272u);
  EXPECT_EQ(t.abi_version, 1u);
  EXPECT_EQ(t.user_data, &marker);
  EXPECT_EQ(t.free_buf, &agentFreeReply);
  // The last 64 of the 272 bytes must be zero. Filling a slot in that range, or changing the
  // struct's size, has to be matched by a change here.
  for (size_t i = 208; i < 272; ++i) ASSERT_EQ(bytes[i], 0) << i;
  // The playback and library slots, in table order.
  const void *filled[] = {
      reinterpret_cast<const void *>(t.get_state),   reinterpret_cast<const void *>(t.open_media),
      reinterpret_cast<const void *>(t.set_playing), reinterpret_cast<const void *>(t.seek),
      reinterpret_cast<const void *>(t.set_rate),    reinterpret_cast<const void *>(t.set_volume),
      reinterpret_cast<const void *>(t.get_tracks),  reinterpret_cast<const void *>(t.select_track),
      reinterpret_cast<const void *>(t.get_chapters), reinterpret_cast<const void *>(t.jump_chapter),
      reinterpret_cast<const void *>(t.get_home),    reinterpret_cast<const void *>(t.get_sources),
      reinterpret_cast<const void *>(t.browse)};
  for (const void *f : filled) EXPECT_NE(f, nullptr);
  tpctl_server *server = tpctl_create();
  EXPECT_EQ(tpctl_set_backend(server, &t), 0);
  tpctl_destroy(server);
}

TEST(AgentRules, Chapters) {
  // Each entry tests another spelling of the times: ticks at 10,000,000 to the second,
  // milliseconds, plain seconds, and none at all. Titles vary too: given, missing, empty, missing.
  const std::string info =
      R"({"chapters":[{"title":"Intro","start_ticks":0,"end_ticks":10000000},)"
      R"({"start_ms":1000,"end_ms":2500},{"title":"","start":2.5},{}]})";
  tpjson::MValue list = agentChapterList(info, 1.2);
  ASSERT_EQ(list.arr.size(), 4u);
  struct Want {
    const char *title;
    double start, end;
    // At 1.2 s the second chapter is active because 1 <= 1.2 < 2.5. The fourth has neither start
    // nor end, so both become 0 and it counts as open-ended from 0. A missing title becomes
    // "Chapter" and the one-based position, while an empty title is kept as it is.
    bool active;
  } want[] = {{"Intro", 0, 1, false}, {"Chapter 2", 1, 2.5, true}, {"", 2.5, 2.5, false}, {"Chapter 4", 0, 0, true}};
  for (size_t i = 0; i < 4; ++i) {
    const tpjson::MValue &c = list.arr[i];
    // The sum reads the index from whichever of the two integer fields holds it, which relies on
    // the other one being zero.
    EXPECT_EQ(c.find("index")->u + uint64_t(c.find("index")->i), i);
    EXPECT_EQ(c.find("title")->s, want[i].title) << i;
    EXPECT_DOUBLE_EQ(c.find("start_sec")->d, want[i].start) << i;
    EXPECT_DOUBLE_EQ(c.find("end_sec")->d, want[i].end) << i;
    EXPECT_EQ(c.find("active")->b, want[i].active) << i;
  }
  // Without a known end a chapter stays active from its start on.
  EXPECT_TRUE(agentChapterList(info, 9).arr[2].find("active")->b);
  // When both spellings of the end are present, end_sec wins over end: 4, not 2.
  EXPECT_EQ(agentChapterList(R"({"chapters":[{"start":1,"end_sec":4,"end":2}]})", 0).arr[0].find("end_sec")->d, 4);
  // One entry that is not an object empties the whole list, even though the {"start":1} before it
  // is valid on its own.
  for (const char *none : {"{}", "not json", R"({"chapters":{}})", R"({"chapters":[{"start":1},3]})", "[]"})
    EXPECT_TRUE(agentChapterList(none, 0).arr.empty()) << none;
}

TEST(AgentRules, OpenOptionsAndTargets) {
  // Null, unparsable and non-object input all give the defaults: no start, autoplay on, no decoder
  // choice. Values must have the right JSON type, so the string "5" is passed over and
  // position_sec supplies 12, and neither 0 nor "yes" counts as a boolean. With two valid numbers
  // start_sec wins. The optional sw keeps "not asked" apart from false.
  struct Case {
    const char *json;
    std::optional<double> start;
    bool autoplay;
    std::optional<bool> sw;
  } cases[] = {
      {nullptr, std::nullopt, true, std::nullopt},
      {"not json", std::nullopt, true, std::nullopt},
      {"[1]", std::nullopt, true, std::nullopt},
      {R"({"start_sec":"5","position_sec":12})", 12, true, std::nullopt},
      {R"({"start_sec":3.5,"position_sec":12})", 3.5, true, std::nullopt},
      {R"({"autoplay":false,"force_sw":true})", std::nullopt, false, true},
      {R"({"autoplay":0,"force_sw":"yes"})", std::nullopt, true, std::nullopt},
  };
  for (const Case &c : cases) {
    AgentOpenOptions o = agentOpenOptions(c.json);
    EXPECT_EQ(o.start, c.start) << (c.json ? c.json : "null");
    EXPECT_EQ(o.autoplay, c.autoplay) << (c.json ? c.json : "null");
    EXPECT_EQ(o.forceSoftwareDecode, c.sw) << (c.json ? c.json : "null");
  }

  // A local target is turned into a plain file path with its percent escapes decoded, so %20
  // becomes a space. Whatever is not recognised as local keeps its text exactly as given.
  struct Target {
    const char *url;
    bool local;
    const char *text;
  } targets[] = {
      {"file:///tmp/a%20b.mkv", true, "/tmp/a b.mkv"},
      {"/srv/films/x.mkv", true, "/srv/films/x.mkv"},
      {"http://host/v.mp4", false, "http://host/v.mp4"},
      {"file://host%zz/bad", false, "file://host%zz/bad"},  // not a URL in strict mode
      {"relative.mkv", false, "relative.mkv"},
  };
  for (const Target &t : targets) {
    AgentOpenTarget got = agentOpenTarget(t.url);
    EXPECT_EQ(got.local, t.local) << t.url;
    EXPECT_EQ(got.text, t.text) << t.url;
  }
}

TEST(AgentRules, TrackKindsAndSourceMatching) {
  // Kinds match without regard to case, and "sub" is accepted as a short form of "subtitle". The
  // match is on the whole word, so "subs" and "a" below are refused.
  EXPECT_EQ(agentTrackKind("SUB"), PlayerEngine::Kind::subtitle);
  EXPECT_EQ(agentTrackKind("Subtitle"), PlayerEngine::Kind::subtitle);
  EXPECT_EQ(agentTrackKind("audio"), PlayerEngine::Kind::audio);
  EXPECT_EQ(agentTrackKind("VIDEO"), PlayerEngine::Kind::video);
  for (const char *bad : {"", "subs", "a", "secondary"}) EXPECT_FALSE(agentTrackKind(bad)) << bad;

  const std::vector<MediaSource> sources = {
      MediaSource("smb2", "Films", "SMB2", "smb://127.0.0.1", "", "", "", std::nullopt),
      MediaSource("S-2", "NAS", "SMB2", "smb://127.0.0.1", "", "", "", std::nullopt),
      MediaSource("S-3", "smb2 box", "TPFS", "http://127.0.0.1:3323", "", "", "", std::nullopt),
      MediaSource("S-4", "Home", "TPFS", "http://127.0.0.1:3324", "", "", "", std::nullopt),
  };
  // "SMB2" is no source's id or name, so it falls to the first source of that type. "nas" and
  // "HOME" match display names in another case, and "tpfs" gives S-3, the first of its type. An
  // empty id stands for no match, as no source in the list has one.
  struct Case {
    const char *text;
    const char *id;
  } cases[] = {{"smb2", "smb2"}, {"SMB2", "smb2"}, {"nas", "S-2"}, {"S-3", "S-3"},
               {"tpfs", "S-3"},  {"HOME", "S-4"},  {"s-2", ""},     {"nowhere", ""}};  // ids compare exactly
  for (const Case &c : cases) {
    std::optional<MediaSource> m = agentMatchSource(sources, c.text);
    EXPECT_EQ(m ? m->id : std::string(), c.id) << c.text;
  }
  // An earlier source whose display name is the text wins over the first of that type.
  const std::vector<MediaSource> named = {
      MediaSource("A", "Music", "TPFS", "http://127.0.0.1:1", "", "", "", std::nullopt),
      MediaSource("B", "tpfs", "SMB2", "smb://127.0.0.1", "", "", "", std::nullopt)};
  // Searching all the names before any type would have returned B.
  EXPECT_EQ(agentMatchSource(named, "tpfs")->id, "A");  // A's type comes first in list order

  BrowseItem item;
  item.name = "a.mkv";
  item.path = "/m/a.mkv";
  // The flag lets the path stand in for a missing url. Without it the url stays empty, and the
  // last check shows that an item's own url is still reported then.
  EXPECT_EQ(agentBrowseItem(item, true).find("url")->s, "/m/a.mkv");
  EXPECT_EQ(agentBrowseItem(item, false).find("url")->s, "");
  item.url = "http://h/a.mkv";
  EXPECT_EQ(agentBrowseItem(item, false).find("url")->s, "http://h/a.mkv");
}

namespace {

// A complete shell with its bridge and call table, kept off the user's own data. The temporary
// directory is declared first so that it is destroyed last, after the shell that stores into it.
struct ShellFixture {
  tp_test::TempDir tmp{"tpshell-agent-ops"};
  std::unique_ptr<ShellState> shell;
  std::shared_ptr<AgentControlBridge> bridge;
  void *ud = nullptr;
  tpctl_backend t{};
  ShellFixture() {
    app();
    // Both variables are set before the shell is built, so whatever it reads from them already
    // points at the temporary store and at a bus path with nothing behind it.
    setenv("TP2027_STORE_DIR", (tmp / "store").c_str(), 1);
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tp-no-bus", 1);
    shell = std::make_unique<ShellState>([] { return std::make_unique<tpbk::LinuxPlatform>(nullptr); });
    bridge = AgentControlBridge::create(shell.get(), shell->agentControl().log(), &shell->agentControl());
    // The table carries this pointer as its user data, and the destructor pairs the retain with a
    // release. No slot may be called with it after that.
    ud = AgentControlBridge::retain(bridge);
    t = AgentControlBridge::makeVTable(ud);
  }
  // Teardown runs against construction: the retained reference and the bridge go before the shell,
  // because the bridge was created with a raw pointer to it.
  ~ShellFixture() {
    AgentControlBridge::release(ud);
    bridge.reset();
    shell.reset();
    unsetenv("TP2027_STORE_DIR");
  }
  size_t logLines() const { return bridge->log().recent(100000).size(); }
  // at(0) throws on an empty log, so a missing line fails the test instead of reading past the
  // end.
  std::string lastLog() const { return bridge->log().recent(1).at(0).message; }
};

}  // namespace

// Called on the GUI thread the hop runs inline, so each case answers at once.
TEST(AgentArguments, ChecksBeforeTheGuiThread) {
  ShellFixture f;
  Reply r;
  const double inf = std::numeric_limits<double>::infinity();
  size_t lines = f.logLines();
  EXPECT_EQ(f.t.open_media(f.ud, " \t\n", "{}", &r.data, &r.len), -1);
  EXPECT_EQ(f.t.open_media(f.ud, nullptr, "{}", &r.data, &r.len), -1);
  EXPECT_EQ(f.t.seek(f.ud, -1, 0, &r.data, &r.len), -1);
  EXPECT_EQ(f.t.seek(f.ud, inf, 0, &r.data, &r.len), -1);
  // The upper limit is inclusive: 16.01 is refused here, while 16 passes the argument check
  // further down and fails only because nothing is open.
  EXPECT_EQ(f.t.set_rate(f.ud, 16.01, &r.data, &r.len), -1);
  EXPECT_EQ(f.t.set_rate(f.ud, 0, &r.data, &r.len), -1);
  EXPECT_EQ(f.t.set_volume(f.ud, 101, 0, &r.data, &r.len), -1);
  EXPECT_EQ(f.t.select_track(f.ud, "teletext", 1, &r.data, &r.len), -1);
  EXPECT_EQ(f.t.select_track(f.ud, nullptr, 1, &r.data, &r.len), -1);
  EXPECT_EQ(f.logLines(), lines);  // refused arguments leave no request line

  // Nothing open: a state the request does not fit (409), not a server fault, and said so.
  {
    // These refusals can carry a text for the caller, so each call gets its own Reply and every
    // buffer is freed. The request lines show that arguments which pass the checks are logged even
    // when the request is then refused.
    Reply a, b2, c, d, e;
    EXPECT_EQ(f.t.seek(f.ud, 3, 1, &a.data, &a.len), -13);
    EXPECT_EQ(a.str(), "nothing is open");
    EXPECT_EQ(f.lastLog(), "seek 3.000s accurate=1");
    EXPECT_EQ(f.t.set_rate(f.ud, 16, &b2.data, &b2.len), -13);
    EXPECT_EQ(f.lastLog(), "set_rate 16.00");
    EXPECT_EQ(f.t.set_playing(f.ud, 3, &c.data, &c.len), -13);
    EXPECT_EQ(f.t.select_track(f.ud, "SUB", 2, &d.data, &d.len), -13);
    EXPECT_EQ(f.lastLog(), "select_track sub=2");
    EXPECT_EQ(f.t.jump_chapter(f.ud, 0, &e.data, &e.len), -13);
    EXPECT_EQ(e.str(), "nothing is open");
  }

  // Null user pointers.
  EXPECT_EQ(f.t.get_state(nullptr, &r.data, &r.len), -4);
  EXPECT_EQ(f.t.seek(nullptr, 1, 0, &r.data, &r.len), -4);
  // The code for a null user pointer depends on the slot: open_media, select_track and browse
  // answer -1 even with well-formed arguments, while get_state, seek and get_home answer -4.
  EXPECT_EQ(f.t.open_media(nullptr, "/a", "{}", &r.data, &r.len), -1);
  EXPECT_EQ(f.t.select_track(nullptr, "audio", 1, &r.data, &r.len), -1);
  EXPECT_EQ(f.t.browse(nullptr, "local", "/", &r.data, &r.len), -1);
  EXPECT_EQ(f.t.get_home(nullptr, &r.data, &r.len), -4);

  // Volume and mute need no media: (-1, 1) mutes alone, (50, 1) sets half and mutes.
  struct Vol {
    int volume, muted, wantVolume;
    bool wantMuted;
  } vols[] = {{-1, 1, 100, true}, {50, 1, 50, true}, {-1, 0, 50, false}, {0, -1, 0, false}};
  // The rows share one shell and build on each other, so their order matters. -1 leaves a setting
  // alone: the third row only unmutes and still finds the 50 from the second, and the last sets
  // volume 0 without turning mute on.
  for (const Vol &v : vols) {
    Reply rv;
    ASSERT_EQ(f.t.set_volume(f.ud, v.volume, v.muted, &rv.data, &rv.len), 0);
    tpjson::Document d = rv.doc();
    EXPECT_EQ(d.root().get("volume").get_sint(), v.wantVolume) << v.volume << "," << v.muted;
    EXPECT_EQ(d.root().get("muted").get_bool(), v.wantMuted) << v.volume << "," << v.muted;
  }
  // 0.125 is 12.5 percent, which has to be reported as 13; truncating or rounding to even would
  // give 12.
  f.shell->player().setVolume(0.125f);
  Reply rs;
  ASSERT_EQ(f.t.get_state(f.ud, &rs.data, &rs.len), 0);
  tpjson::Document st = rs.doc();
  // Pins the number of keys in the state reply, so adding or removing one has to be matched here.
  EXPECT_EQ(st.root().size(), 23u);
  EXPECT_EQ(st.root().get("volume").get_sint(), 13);
  EXPECT_FALSE(st.root().get("open").get_bool());
  EXPECT_EQ(st.root().get("url").get_str(), "");
  EXPECT_EQ(st.root().get("active_audio").get_sint(), -1);

  Reply rc;
  // With nothing open, reading the chapters succeeds with an empty list, unlike jump_chapter
  // above, which is refused.
  ASSERT_EQ(f.t.get_chapters(f.ud, &rc.data, &rc.len), 0);
  EXPECT_EQ(rc.str(), "{\"chapters\":[],\"ok\":true}");
  Reply rh;
  ASSERT_EQ(f.t.get_home(f.ud, &rh.data, &rh.len), 0);
  EXPECT_EQ(rh.doc().root().get("rows").size(), 0u);
}

TEST(AgentLibrary, SourcesAndLocalBrowse) {
  ShellFixture f;
  Reply r;
  ASSERT_EQ(f.t.get_sources(f.ud, &r.data, &r.len), 0);
  // The store is new, so every list is empty. The exact text also pins the key set and its sorted
  // order.
  EXPECT_EQ(r.str(), "{\"local_folder\":\"\",\"ok\":true,\"recent_files\":[],\"selected_id\":\"\",\"sources\":[]}");

  namespace fs = std::filesystem;
  fs::create_directories(f.tmp / "lib/Season 1");
  std::ofstream(f.tmp / "lib/b.mkv") << "x";
  std::ofstream(f.tmp / "lib/a.mp4") << "x";
  // Sets the folder that the source "local" refers to in the browse calls below.
  f.shell->openLocalFolder(f.tmp / "lib");
  const std::string season = f.tmp / "lib/Season 1";
  // "local" matches in any case, and both a null path and "/" mean the folder opened above, not
  // the root of the file system.
  struct Case {
    std::string source;
    const char *path, *folder;
  } cases[] = {
      {"LOCAL", nullptr, "lib"},  // the folder of the listing shown
      {"local", "/", "lib"},
      {season, "/elsewhere", "lib/Season 1"},  // an absolute source wins over the path
  };
  for (const Case &c : cases) {
    Reply b;
    ASSERT_EQ(f.t.browse(f.ud, c.source.c_str(), c.path, &b.data, &b.len), 0) << c.source;
    tpjson::Document d = b.doc();
    EXPECT_TRUE(d.root().get("ok").get_bool());
    EXPECT_EQ(d.root().get("source").get_str(), "local");
    EXPECT_EQ(d.root().get("path").get_str(), f.tmp / c.folder) << c.source;
  }
  Reply b;
  ASSERT_EQ(f.t.browse(f.ud, "local", nullptr, &b.data, &b.len), 0);
  tpjson::Document d = b.doc();
  // The folder is listed first and a.mp4 comes before b.mkv, although b.mkv was created first.
  ASSERT_EQ(d.root().get("items").size(), 3u) << b.str();
  EXPECT_EQ(d.root().get("items").at(0).get("name").get_str(), "Season 1");
  EXPECT_TRUE(d.root().get("items").at(0).get("is_folder").get_bool());
  EXPECT_EQ(d.root().get("items").at(1).get("name").get_str(), "a.mp4");
  // The null path of the last call is logged as "/".
  EXPECT_EQ(f.lastLog(), "browse source='local' path='/'");

  Reply missing;
  ASSERT_EQ(f.t.browse(f.ud, (f.tmp / "gone").c_str(), nullptr, &missing.data, &missing.len), -11);
  // rfind with position 0 tests for a prefix, so the message may go on after the folder's path.
  EXPECT_EQ(missing.str().rfind("no folder " + f.tmp / "gone", 0), 0u) << missing.str();
  EXPECT_EQ(f.t.browse(f.ud, "nowhere", "/", &missing.data, &missing.len), -11);
  EXPECT_EQ(f.t.browse(f.ud, "  ", "/", &missing.data, &missing.len), -11);
}
