// The source handler and the folder backend against smbd on loopback; built once per
// variant (the names follow the variant through tp3c_names.h).
#include "live.h"
#include "suite.h"

#include "tpsmb3c.h"

#include <tpffa.h>
#include <tpjson.h>
#include <tprch.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

using namespace tp3c_test;

namespace {

// Drives two interfaces over one smbd on loopback. The handler gets the settings JSON with each
// call and writes a JSON answer into the caller's buffer; the backend is opened once, keeps its
// state between calls and is closed at the end. The server and its files are built once for the
// suite, and SetUp stops a test if there is no port. Handler tests go through call(), which fills
// an Answer; backend tests hand a Page to list and read back what it filled. Return codes are
// negative for the handler and positive for the backend.
class TP3C_SUITE(Adapters) : public ::testing::Test {
 protected:
  static Smbd* server;
  // A failed start returns before any file is made, but the server object stays, because SetUp
  // reads its port and its error text.
  static void SetUpTestSuite() {
    server = new Smbd;
    if (!server->start("", "")) return;
    fill_share(server->share_dir());
    std::string five = server->share_dir() + "/five";
    std::filesystem::create_directories(five);
    // Each file's size equals the digit in its name, so f3.mkv holds 3 bytes. The paging test
    // derives the expected size from the name.
    for (int i = 0; i < 5; ++i) std::ofstream(five + "/f" + std::to_string(i) + ".mkv") << std::string(size_t(i), 'x');
    // The folder "deep" is the one entry of dir/sub, which the path test lists by a nested path.
    std::filesystem::create_directories(server->share_dir() + "/dir/sub/deep");
    std::ofstream(server->share_dir() + "/dir/sub/deep/x.mkv") << "x";
  }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }
  // A fatal failure here keeps the test body from running, so tests may use the port without
  // checking it.
  void SetUp() override { ASSERT_GT(server->port, 0) << server->error; }

  // The extra text goes in just before the closing brace, so it must start with a comma, as in
  // ,"Path":"media". The port is written as a string here; the validate table also tries it as a
  // number.
  static std::string settings(const std::string& extra = "") {
    return "{\"HostName\":\"127.0.0.1\",\"Port\":\"" + std::to_string(server->port) +
           "\",\"UserName\":\"smbtest\",\"Password\":\"Secret123\"" + extra + "}";
  }
  static std::string host_port() { return "127.0.0.1:" + std::to_string(server->port); }
};
Smbd* TP3C_SUITE(Adapters)::server = nullptr;

// One handler answer: the return code, the raw text and the same text parsed. The document is
// filled from text by call().
struct Answer {
  int code;
  std::string text;
  tpjson::Document doc;
  tpjson::Value root() const { return doc.root(); }
  std::string str(const char* key) const {
    tpjson::Value v = doc.root().get(key);
    return v.is_str() ? std::string(v.get_str()) : "<none>";
  }
};

// Runs f on a 1 MiB buffer filled with 0x7f. If the first byte is still 0x7f afterwards, f wrote
// nothing and the text is empty; otherwise the buffer is read as a NUL-terminated string.
template <typename F>
void call(Answer* a, F f) {
  std::vector<char> out(1 << 20, '\x7f');
  a->code = f(out.data(), int(out.size()));
  a->text = out[0] == '\x7f' ? "" : out.data();
  a->doc.parse(a->text);
}

const tprch_handler* H() { return tprch_get(); }

TEST_F(TP3C_SUITE(Adapters), HandlerRecord) {
  EXPECT_EQ(tprch_get(), tpsmb3c_tprch_handler());
  EXPECT_STREQ(H()->runtime_type, "SMB2");
  EXPECT_EQ(H()->caps, 0x23u);
}

TEST_F(TP3C_SUITE(Adapters), ValidateSettingsTable) {
  // An empty error text means that some error must be reported but its wording is left open, as
  // for the wrong password. The two success rows show that a port may be a number or a string with
  // a leading space and plus sign.
  struct Row {
    std::string settings;
    int code;
    const char* error;  // nullptr: success
  } rows[] = {
      {"", -8, "settings: not JSON"},
      {"[1]", -8, "settings: not an object"},
      {"{\"HostName\":\"\"}", -8, "settings: HostName is required"},
      {"{\"HostName\":7}", -8, "settings: HostName is required"},
      {"{\"HostName\":\"" + std::string(256, 'h') + "\"}", -8, "settings: HostName too long"},
      {"{\"HostName\":\"h\",\"Port\":\"70000\"}", -8, "settings: Port out of range"},
      {"{\"HostName\":\"h\",\"Port\":\"44a\"}", -8, "settings: Port out of range"},
      {"{\"HostName\":\"h\",\"Port\":\"-1\"}", -8, "settings: Port out of range"},
      {"{\"HostName\":\"h\",\"Port\":70000}", -8, "settings: Port out of range"},
      {"{\"HostName\":\"h\",\"Port\":-1}", -8, "settings: Port out of range"},
      {"{\"HostName\":\"127.0.0.1\",\"Port\":" + std::to_string(server->port) +
           ",\"UserName\":\"smbtest\",\"Password\":\"Secret123\"}",
       0, nullptr},
      {"{\"HostName\":\"127.0.0.1\",\"Port\":\" +" + std::to_string(server->port) +
           "\",\"UserName\":\"smbtest\",\"Password\":\"Secret123\"}",
       0, nullptr},
      {settings().replace(settings().find("Secret123"), 9, "wrong"), -1, ""},
  };
  for (const Row& r : rows) {
    // Cut to 120 characters, since one row carries a host name of 256 bytes.
    SCOPED_TRACE(r.settings.substr(0, 120));
    Answer a;
    call(&a, [&](char* o, int c) { return H()->validate(nullptr, r.settings.c_str(), o, c); });
    EXPECT_EQ(a.code, r.code) << a.text;
    if (!r.error) {
      EXPECT_EQ(a.str("RuntimeType"), "SMB2");
    } else if (*r.error) {
      EXPECT_EQ(a.str("error"), r.error);
    } else {
      EXPECT_NE(a.str("error"), "<none>");
    }
  }
  Answer a;
  // A null pointer gets its own text, while empty settings in the table above are reported as not
  // JSON.
  call(&a, [&](char* o, int c) { return H()->validate(nullptr, nullptr, o, c); });
  EXPECT_EQ(a.code, -8);
  EXPECT_EQ(a.str("error"), "settings: NULL");
  // A host name of 255 bytes passes the reader and fails only at the network.
  std::string long_host = "{\"HostName\":\"" + std::string(255, 'h') + "\"}";
  call(&a, [&](char* o, int c) { return H()->validate(nullptr, long_host.c_str(), o, c); });
  // Only -8, the code for refused settings, is ruled out; how the network fails is left open. With
  // 256 bytes the table above expects -8.
  EXPECT_NE(a.code, -8) << a.text;
}

TEST_F(TP3C_SUITE(Adapters), ValidateMintsIdsUnlessGiven) {
  Answer a, b, c;
  // A given ID is not echoed: the answer holds the runtime type alone. An empty ID counts as none,
  // so b and c both get a minted one.
  std::string with_id = settings(",\"ID\":\"abc\"");
  call(&a, [&](char* o, int n) { return H()->validate(nullptr, with_id.c_str(), o, n); });
  EXPECT_EQ(a.code, 0);
  EXPECT_EQ(a.text, "{\"RuntimeType\":\"SMB2\"}");
  std::string empty_id = settings(",\"ID\":\"\"");
  call(&b, [&](char* o, int n) { return H()->validate(nullptr, empty_id.c_str(), o, n); });
  call(&c, [&](char* o, int n) { return H()->validate(nullptr, settings().c_str(), o, n); });
  for (const Answer* x : {&b, &c}) {
    ASSERT_EQ(x->code, 0) << x->text;
    std::string id = x->str("ID");
    ASSERT_EQ(id.size(), 36u) << id;
    // In the 8-4-4-4-12 layout of a UUID, index 14 is the version digit and index 19 the variant
    // digit, which is 8, 9, a or b for a random UUID.
    EXPECT_EQ(id[14], '4');
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
  }
  EXPECT_NE(b.str("ID"), c.str("ID"));
  // A success answer that does not fit gives -9.
  char small[8];
  // The answer has 22 characters and needs 23 bytes with its terminator, so 8 bytes cannot hold
  // it.
  EXPECT_EQ(H()->validate(nullptr, with_id.c_str(), small, sizeof small), -9);
}

TEST_F(TP3C_SUITE(Adapters), ListRootsAndFolders) {
  std::string s = settings();
  // Both spellings of the root list the shares, and the answer repeats the path as it was asked.
  // Two slashes are no root and are refused below.
  for (const char* root : {"", "/"}) {
    Answer a;
    call(&a, [&](char* o, int n) { return H()->list(nullptr, s.c_str(), root, o, n); });
    ASSERT_EQ(a.code, 0) << a.text;
    EXPECT_EQ(a.str("path"), root);
    bool media = false;
    for (tpjson::Value it : a.root().get("items").elements())
      if (it.get("name").get_str() == "media") {
        media = true;
        // At the root an item's path is the share name, and its size is -1 as for other folders.
        EXPECT_EQ(it.get("path").get_str(), "media");
        EXPECT_TRUE(it.get("folder").is_true());
        EXPECT_EQ(it.get("size").get_sint(), -1);
      }
    EXPECT_TRUE(media) << a.text;
  }
  Answer bad;
  call(&bad, [&](char* o, int n) { return H()->list(nullptr, s.c_str(), "//", o, n); });
  EXPECT_EQ(bad.code, -2);
  EXPECT_EQ(bad.str("error"), "the path does not name a share");

  Answer d;
  call(&d, [&](char* o, int n) { return H()->list(nullptr, s.c_str(), "media/dir", o, n); });
  ASSERT_EQ(d.code, 0) << d.text;
  bool film = false, sub = false;
  for (tpjson::Value it : d.root().get("items").elements()) {
    std::string name(it.get("name").get_str());
    if (name == "film.mkv") {
      film = true;
      // Item paths leave out the share: listing media/dir gives dir/film.mkv. The locator keeps
      // the share, which is how a later stream_url call can find the file again.
      EXPECT_EQ(it.get("path").get_str(), "dir/film.mkv");
      EXPECT_EQ(it.get("size").get_sint(), 70000);
      EXPECT_GT(it.get("mtime_ms").get_sint(), 0);
      EXPECT_EQ(it.get("locator").get_str(), "smb2://" + host_port() + "/media/dir/film.mkv");
    }
    if (name == "sub") {
      sub = true;
      EXPECT_EQ(it.get("size").get_sint(), -1);
      // A folder carries no locator, in line with stream_url refusing folders.
      EXPECT_FALSE(it.get("locator").exists());
    }
    EXPECT_NE(name, ".hidden");
  }
  EXPECT_TRUE(film && sub) << d.text;

  Answer missing;
  // A missing folder and a missing share give the same code, -2.
  call(&missing, [&](char* o, int n) { return H()->list(nullptr, s.c_str(), "media/nope", o, n); });
  EXPECT_EQ(missing.code, -2) << missing.text;
  Answer noshare;
  call(&noshare, [&](char* o, int n) { return H()->list(nullptr, s.c_str(), "nosuch/x", o, n); });
  EXPECT_EQ(noshare.code, -2) << noshare.text;
}

TEST_F(TP3C_SUITE(Adapters), StreamUrlAndDownload) {
  std::string s = settings();
  // The first row has a path without a share, so the share comes from the locator, while host and
  // port come from the settings and not from "elsewhere". The second row has no locator, so the
  // first part of its path is the share.
  struct Row {
    const char* entry;
    int code;
    std::string url_or_error;
    int64_t size;
  } rows[] = {
      {"{\"path\":\"hello.txt\",\"locator\":\"smb2://elsewhere/media/hello.txt\"}", 0,
       "smb2://" + host_port() + "/media/hello.txt", 10},
      {"{\"path\":\"media/dir/film.mkv\"}", 0, "smb2://" + host_port() + "/media/dir/film.mkv", 70000},
      {"{\"path\":\"dir\",\"folder\":true}", -2, "entry is a folder: a folder has no stream URL", 0},
      {"{\"path\":\"\"}", -8, "entry has no path", 0},
      {"[]", -8, "entry has no path", 0},
      {"{\"path\":\"media/none.mkv\"}", -2, "", 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.entry);
    Answer a;
    call(&a, [&](char* o, int n) { return H()->stream_url(nullptr, s.c_str(), r.entry, o, n); });
    EXPECT_EQ(a.code, r.code) << a.text;
    if (r.code == 0) {
      EXPECT_EQ(a.str("url"), r.url_or_error);
      // The size comes along with the URL: 10 bytes for hello.txt and 70000 for film.mkv.
      EXPECT_EQ(a.root().get("size").get_sint(), r.size);
    } else if (!r.url_or_error.empty()) {
      EXPECT_EQ(a.str("error"), r.url_or_error);
    }
  }
  Answer none, dl;
  call(&none, [&](char* o, int n) { return H()->stream_url(nullptr, s.c_str(), nullptr, o, n); });
  EXPECT_EQ(none.code, -8);
  EXPECT_EQ(none.str("error"), "no entry");
  // Settings and entry are both null here, so the refusal does not depend on either of them.
  call(&dl, [&](char* o, int n) { return H()->download(nullptr, nullptr, nullptr, o, n); });
  EXPECT_EQ(dl.code, -6);
  EXPECT_EQ(dl.str("error"), "SMB2 has no download capability (the legacy DownloadAsync returned null)");
  // An error that does not fit is not written, and the code still tells the failure.
  char tiny[4] = {'z', 'z', 'z', 'z'};
  EXPECT_EQ(H()->download(nullptr, nullptr, nullptr, tiny, sizeof tiny), -6);
  EXPECT_EQ(tiny[0], 'z');
}

// ---- backend ----

struct Page {
  // The page below points into this vector and at cancel, so a Page must stay where it was built
  // and its vector must not be resized.
  std::vector<tpffa_item> items;
  tpffa_page page{};
  int cancel = 0;
  explicit Page(size_t cap) : items(cap) {
    // The caller sets the size, the array, its capacity and the cancel flag; list sets count, more
    // and next_cursor.
    page.struct_size = TPFFA_PAGE_V1_SIZE;
    page.items = items.data();
    page.cap = cap;
    page.cancel = &cancel;
  }
  std::vector<std::string> names() const {
    std::vector<std::string> n;
    // Only the first count items belong to the current page. A null name is replaced because a
    // std::string cannot be built from a null pointer.
    for (size_t i = 0; i < page.count; ++i) n.push_back(items[i].name ? items[i].name : "<null>");
    return n;
  }
};

// Returns the same descriptor each time, with its ctx inside, so what one open sets up is seen by
// later calls until close.
const tpffa_backend* B() { return tpsmb3c_tpffa_backend(); }

TEST_F(TP3C_SUITE(Adapters), BackendDescriptor) {
  const tpffa_backend* b = B();
  EXPECT_EQ(b, tpsmb3c_tpffa_backend());
  EXPECT_EQ(b->struct_size, 72u);
  EXPECT_STREQ(b->id, "smb2");
  EXPECT_EQ(b->caps, TPFFA_CAP_STAT);
}

TEST_F(TP3C_SUITE(Adapters), BackendOpenRefusals) {
  const tpffa_backend* b = B();
  EXPECT_EQ(b->open(b->ctx, nullptr), 8);
  EXPECT_EQ(b->open(b->ctx, "{\"Port\":\"445\"}"), 9);
  // A Path of "/" names no share, so open refuses it with the code it gives for null settings.
  EXPECT_EQ(b->open(b->ctx, settings(",\"Path\":\"/\"").c_str()), 8);
  Page p(4);
  // None of the opens above succeeded, so list, stat and locator all answer 2.
  EXPECT_EQ(b->list(b->ctx, "", &p.page), 2);
  tpffa_item it{};
  EXPECT_EQ(b->stat(b->ctx, "", &it), 2);
  char out[64];
  EXPECT_EQ(b->locator(b->ctx, "x", out, sizeof out), 2);
  EXPECT_EQ(b->open(b->ctx, settings().replace(settings().find("Secret123"), 9, "bad").c_str()), 4);
  b->close(b->ctx);
}

TEST_F(TP3C_SUITE(Adapters), BackendPagesAndCursors) {
  const tpffa_backend* b = B();
  ASSERT_EQ(b->open(b->ctx, settings(",\"Path\":\"media\"").c_str()), 0);
  Page p(2);
  std::vector<std::string> all;
  std::vector<size_t> counts;
  std::vector<std::string> cursors;
  const char* cursor = nullptr;
  do {
    p.page.cursor = cursor;
    ASSERT_EQ(b->list(b->ctx, "five", &p.page), 0);
    counts.push_back(p.page.count);
    for (auto& n : p.names()) all.push_back(n);
    cursors.push_back(p.page.next_cursor ? p.page.next_cursor : "<none>");
    // The backend's own cursor pointer goes back into the next call, so it must stay readable
    // until then. The copy in cursors is only for the check below.
    cursor = p.page.more ? p.page.next_cursor : nullptr;
  } while (cursor);
  // Five files at two per page give 2, 2 and 1. A cursor is the index of the next item in decimal,
  // so "2" and then "4".
  EXPECT_EQ(counts, (std::vector<size_t>{2, 2, 1}));
  EXPECT_EQ(cursors, (std::vector<std::string>{"2", "4", "<none>"}));
  // The listing order is not fixed, so a sorted copy is compared; all keeps the order received for
  // the index checks further down.
  std::vector<std::string> sorted = all;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, (std::vector<std::string>{"f0.mkv", "f1.mkv", "f2.mkv", "f3.mkv", "f4.mkv"}));
  // The last page held one item, so slot 0 is the fifth file, all[4]. Its second character is the
  // digit that gives its size.
  const tpffa_item& last = p.items[0];
  EXPECT_EQ(last.fields & (TPFFA_F_SIZE | TPFFA_F_MTIME), TPFFA_F_SIZE | TPFFA_F_MTIME);
  EXPECT_EQ(last.size, all[4][1] - '0');
  EXPECT_EQ(std::string(last.path), "five/" + all[4]);
  // Listed items have no locator; stat supplies one.
  EXPECT_EQ(last.locator, nullptr);

  // Cursor 2 after another path: a refetch of five, from index 2.
  Page q(2);
  ASSERT_EQ(b->list(b->ctx, "dir", &q.page), 0);
  q.page.cursor = "2";
  ASSERT_EQ(b->list(b->ctx, "five", &q.page), 0);
  EXPECT_EQ(q.names(), (std::vector<std::string>{all[2], all[3]}));
  // A cursor that is no number refetches from 0.
  q.page.cursor = "x";
  ASSERT_EQ(b->list(b->ctx, "five", &q.page), 0);
  EXPECT_EQ(q.names(), (std::vector<std::string>{all[0], all[1]}));
  // A set cancel flag stops before the first item.
  q.cancel = 1;
  q.page.cursor = nullptr;
  EXPECT_EQ(b->list(b->ctx, "five", &q.page), 7);
  b->close(b->ctx);
}

TEST_F(TP3C_SUITE(Adapters), BackendPathRulesWithPath) {
  const tpffa_backend* b = B();
  ASSERT_EQ(b->open(b->ctx, settings(",\"Path\":\"media\"").c_str()), 0);
  Page p(64), q(64);
  // With a Path set, a folder may be named with or without the share in front, and both give the
  // same listing. Another first part, as in other/x, is not found.
  ASSERT_EQ(b->list(b->ctx, "dir", &p.page), 0);
  ASSERT_EQ(b->list(b->ctx, "media/dir", &q.page), 0);
  EXPECT_EQ(p.names(), q.names());
  EXPECT_FALSE(p.names().empty());
  // A nested folder by the path its listing gave.
  Page deep(8);
  ASSERT_EQ(b->list(b->ctx, "dir/sub", &deep.page), 0);
  EXPECT_EQ(deep.names(), (std::vector<std::string>{"deep"}));
  EXPECT_EQ(b->list(b->ctx, "other/x", &p.page), 3);

  tpffa_item a{}, c{};
  ASSERT_EQ(b->stat(b->ctx, "dir/film.mkv", &a), 0);
  // Copied before the next stat, so that the comparison does not rely on the first item's pointers
  // staying valid.
  std::string a_name = a.name, a_path = a.path, a_loc = a.locator;
  int64_t a_size = a.size;
  ASSERT_EQ(b->stat(b->ctx, "media/dir/film.mkv", &c), 0);
  EXPECT_EQ(a_name, "film.mkv");
  EXPECT_EQ(a_name, c.name);
  EXPECT_EQ(a_size, 70000);
  EXPECT_EQ(a_size, c.size);
  EXPECT_EQ(a_loc, "smb2://" + host_port() + "/media/dir/film.mkv");
  EXPECT_EQ(a_loc, c.locator);
  // The path comes back as it was asked, with or without the share, while the locator is the same
  // for both.
  EXPECT_EQ(a_path, "dir/film.mkv");
  EXPECT_STREQ(c.path, "media/dir/film.mkv");
  EXPECT_EQ(c.fields, 0x21u);

  tpffa_item f{};
  ASSERT_EQ(b->stat(b->ctx, "dir/sub", &f), 0);
  EXPECT_EQ(f.is_folder, 1u);
  EXPECT_STREQ(f.name, "sub");
  EXPECT_EQ(b->stat(b->ctx, "dir/none", &f), 3);
  ASSERT_EQ(b->stat(b->ctx, "/", &f), 0);
  EXPECT_STREQ(f.path, "/");
  EXPECT_EQ(f.is_folder, 1u);

  std::string want = "smb2://" + host_port() + "/media/dir/film.mkv";
  // One byte more than the text, for the terminator. Offering only want.size() bytes gives 9 and
  // leaves the buffer as it was.
  std::vector<char> out(want.size() + 1, 'z');
  EXPECT_EQ(b->locator(b->ctx, "dir/film.mkv", out.data(), want.size()), 9);
  EXPECT_EQ(out[0], 'z');
  EXPECT_EQ(b->locator(b->ctx, "dir/film.mkv", out.data(), out.size()), 0);
  EXPECT_EQ(out.data(), want);
  EXPECT_EQ(b->locator(b->ctx, "/", out.data(), out.size()), 9);
  EXPECT_EQ(b->locator(b->ctx, "dir/gone.mkv", out.data(), out.size()), 3);
  b->close(b->ctx);
}

TEST_F(TP3C_SUITE(Adapters), BackendAdoptsTheFirstListedShare) {
  const tpffa_backend* b = B();
  ASSERT_EQ(b->open(b->ctx, settings().c_str()), 0);
  char out[256];
  // Without a Path there is no share yet, so a path inside media is not found, although stat on
  // media itself works.
  EXPECT_EQ(b->locator(b->ctx, "media/hello.txt", out, sizeof out), 3);
  tpffa_item it{};
  ASSERT_EQ(b->stat(b->ctx, "media", &it), 0);
  EXPECT_STREQ(it.name, "media");
  EXPECT_EQ(b->stat(b->ctx, "media/hello.txt", &it), 3);
  Page root(64);
  ASSERT_EQ(b->list(b->ctx, "/", &root.page), 0);
  auto shares = root.names();
  EXPECT_NE(std::find(shares.begin(), shares.end(), "media"), shares.end());
  Page p(64);
  // This listing settles the share. The stat of media/hello.txt that gave 3 above must give 0
  // below, so the order of these calls matters.
  ASSERT_EQ(b->list(b->ctx, "media", &p.page), 0);
  auto names = p.names();
  EXPECT_NE(std::find(names.begin(), names.end(), "hello.txt"), names.end());
  EXPECT_EQ(b->list(b->ctx, "other/x", &p.page), 3);
  ASSERT_EQ(b->stat(b->ctx, "media/hello.txt", &it), 0);
  EXPECT_EQ(it.size, 10);
  b->close(b->ctx);
}

}  // namespace
