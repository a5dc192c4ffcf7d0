/*
 * Checks how media sources are saved, browsed, validated and resolved to something playable, with
 * the network replaced by lambdas and the keyring by an in-memory store. Tests that need a manager
 * build a Fixture, pass it a Network of fakes, then compare what SourceManager returns with what
 * reached the fakes and what landed in the store. A second SourceManager over the same store and
 * credentials plays the part of a restart. Ordering, redirect and host key rules are also tested
 * directly through static functions. One test goes through the process-wide handler registry, and
 * the redirect test runs against local HTTP servers.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QRegularExpression>

#include <atomic>
#include <random>

#include <sys/wait.h>
#include <unistd.h>

#include "protocol_registry.h"
#include "source_manager.h"
#include "tprch.h"

#include <cstring>
#include <map>
#include "tp_json_helpers.h"
#include "tp_testsupport.h"

using namespace tpshell;

namespace {

// Members are built in declaration order and destroyed in reverse. The store needs tmp to exist
// first, and mgr comes last because it holds on to the others: it is given the raw address of
// files, which must outlive it.
struct Fixture {
  tp_test::TempDir tmp{"tpshell-sources"};
  std::shared_ptr<StoreEngine> store = StoreEngine::create(tmp / "store");
  FileClient files;
  std::shared_ptr<MemoryCredentialStore> creds = std::make_shared<MemoryCredentialStore>(true);
  SourceManager::Network net;
  std::unique_ptr<SourceManager> mgr;

  // The store is opened before the manager is made over it. The default empty Network is enough
  // for tests that only load and save, or that resolve an item carrying its own URL.
  explicit Fixture(SourceManager::Network n = {}) : net(std::move(n)) {
    store->open();
    mgr = std::make_unique<SourceManager>(store, &files, creds, net);
  }
  // Reads the file from disk instead of asking the engine, so a test sees the text that was really
  // written.
  std::string localJSON() const { return tp_test::read_file(tmp / "store/local.json"); }
  // Writes the list text past the manager, which lets a test plant what savePersisted would not
  // write, such as entries without an id or JSON that is cut off.
  void setList(const std::string& text) { store->setString("sources", "list", text); }
};

// The source with a password and no key. Its password is a distinctive word, so a plain text
// search finds it wherever it leaks.
MediaSource smbSource() {
  return MediaSource("S-1", "NAS", "SMB2", "smb://nas/media", "films", "ann", "hunter2", std::nullopt);
}
// The counterpart with a key and no password; with smbSource() it covers both kinds of secret.
MediaSource jellySource() {
  return MediaSource("S-2", "Jelly", "JELLYFIN", "http://127.0.0.1:8096", "", "", "", std::string("k3y-secret"));
}

// The path is always derived from the name, so entry("a.mkv") sits at "/a.mkv". The url stays
// unset unless one is given, which is not the same as an empty one.
ProtocolEntry entry(const char* name, bool folder = false, const char* url = nullptr) {
  ProtocolEntry e;
  e.name = name;
  e.path = std::string("/") + name;
  e.isFolder = folder;
  e.size = 100;
  if (url) e.url = std::string(url);
  return e;
}

// Comparing the whole vector of names makes a missing, an extra and a misplaced item all fail, and
// prints both lists.
std::vector<std::string> names(const std::vector<BrowseItem>& items) {
  std::vector<std::string> n;
  for (const BrowseItem& b : items) n.push_back(b.name);
  return n;
}

}  // namespace

TEST(ProtocolKinds, PropertiesOfTheForm) {
  struct Row {
    ProtocolKind k;
    const char* display;
    const char* url;
    bool folder, creds, socket, accessor;
  };
  // The last two flags are separate properties: the SMB and NFS rows have both, while TPMS is a
  // socket stream that does not use the accessor.
  const Row rows[] = {
      {ProtocolKind::tpfs, "TPFS (HTTP)", "http://192.168.1.90:3323", true, false, false, false},
      {ProtocolKind::smb3, "SMB v3", "smb://192.168.1.205/personal_1", true, true, true, true},
      {ProtocolKind::nfs, "NFS v3", "nfs://192.168.1.205/export/media", true, false, true, true},
      {ProtocolKind::tpms, "TPMS v3 (TCP)", "tpms://192.168.1.90:3320", false, false, true, false},
      {ProtocolKind::webdav, "WebDAV", "http://192.168.1.205:5005/media", true, true, false, false},
      {ProtocolKind::emby, "Emby", "http://192.168.1.100:8096", false, true, false, false},
      {ProtocolKind::dlna, "DLNA / UPnP", "dlna://uuid:device-udn", true, false, false, false},
      {ProtocolKind::podcasts, "Podcasts (RSS)", "https://host/feed.xml", false, false, false, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(rawValue(r.k));
    EXPECT_STREQ(displayName(r.k), r.display);
    EXPECT_STREQ(urlPlaceholder(r.k), r.url);
    EXPECT_EQ(usesFolder(r.k), r.folder);
    EXPECT_EQ(usesCredentials(r.k), r.creds);
    EXPECT_EQ(isSocketStream(r.k), r.socket);
    EXPECT_EQ(usesTpffaAccessor(r.k), r.accessor);
  }
  EXPECT_STREQ(folderPlaceholder(ProtocolKind::dlna), "Device UDN");
  // The icon is checked for every kind, including those outside the table, so a kind added without
  // an icon name fails here. The std::string is needed to compare the text; two char pointers
  // would be compared by address.
  for (ProtocolKind k : allProtocolKinds()) EXPECT_NE(std::string(iconName(k)), "");
}

TEST(SavedSources, RoundTripKeepsSecretsOutOfTheStore) {
  Fixture f;
  MediaSource tpfs("S-3", "Files", "TPFS", "http://127.0.0.1:3323", "", "", "", std::string("srv-key"));
  const std::vector<MediaSource> saved = {smbSource(), jellySource(), tpfs};
  f.mgr->savePersisted(saved);

  const std::string text = f.localJSON();
  // Besides the secret values, the member names are searched for, so even an empty password member
  // left in the stored settings fails. "assword" matches both "Password" and "password".
  for (const char* bad : {"hunter2", "k3y-secret", "srv-key", "assword", "APIKey", "ServerKey"})
    EXPECT_EQ(text.find(bad), std::string::npos) << bad;
  // The list is parsed for this check because it is about member names of each entry; searching
  // the text for a word as short as "key" could hit unrelated content.
  const auto list = tpJSONArray(QString::fromStdString(*f.store->string("sources", "list")));
  ASSERT_TRUE(list);
  for (const QVariantMap& e : *list)
    EXPECT_FALSE(e.contains("key") || e.contains("password"));

  // This manager shares nothing with the first but the store, files and credentials, so equality
  // with saved shows that the secrets were joined back from the credential store.
  SourceManager again(f.store, &f.files, f.creds);
  EXPECT_EQ(again.loadPersisted(), saved);

  // Removing a source clears its keyring items.
  f.mgr->savePersisted({jellySource()});
  EXPECT_EQ(f.creds->read("S-1", SecretKind::password).status, SecretRead::Status::absent);
  EXPECT_EQ(f.creds->read("S-3", SecretKind::key).status, SecretRead::Status::absent);
  // S-2 is still in the saved list, so the clearing must go by source id and leave its key alone.
  EXPECT_EQ(f.creds->read("S-2", SecretKind::key).value, "k3y-secret");
}

TEST(SavedSources, ListEntriesAndLegacySecrets) {
  Fixture f;
  // The first entry has no id, name or settings, and all three must be filled in on load. The
  // second has an empty serverUrl, so its url is used instead. The third has no address at all and
  // is dropped, which leaves two.
  f.setList(R"([{"url":"smb://nas/x","runtimeType":"smb"},
                {"id":"L-1","serverUrl":"","url":"http://127.0.0.1:9/","password":"old-pw","key":"old-key",
                 "runtimeType":"JELLYFIN","user":"u"},
                {"name":"no url"}])");
  f.creds->write("L-1", SecretKind::key, "kept-key");
  const std::vector<MediaSource> got = f.mgr->loadPersisted();
  ASSERT_EQ(got.size(), 2u);
  // The id is made up at load and differs from run to run, so only its form can be checked:
  // upper-case hex digits in groups of 8, 4, 4, 4 and 12.
  EXPECT_TRUE(QRegularExpression("^[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}$")
                  .match(QString::fromStdString(got[0].id))
                  .hasMatch())
      << got[0].id;
  EXPECT_EQ(got[0].displayName, "smb://nas/x");
  EXPECT_EQ(got[0].runtimeType, "SMB2");
  // An entry without settings gets the ones a new source with the same fields would get. The URL
  // appears twice because it also serves as the name.
  EXPECT_EQ(got[0].settingsJSON, buildSettingsJSON("SMB2", "smb://nas/x", "smb://nas/x", "", "", "", std::nullopt));
  // The store's key wins; the password only the old list holds is used.
  EXPECT_EQ(got[1].serverURL, "http://127.0.0.1:9/");
  EXPECT_EQ(got[1].password, "old-pw");
  EXPECT_EQ(got[1].key, "kept-key");
}

TEST(SavedSources, SecretMembersArePutBackIntoStoredSettings) {
  Fixture f;
  f.mgr->savePersisted({smbSource()});
  const std::vector<MediaSource> got = f.mgr->loadPersisted();
  ASSERT_EQ(got.size(), 1u);
  const auto o = tpJSONObject(QString::fromStdString(got[0].settingsJSON));
  ASSERT_TRUE(o);
  // The check is on the settings text, not on the password field, because the settings are what
  // the network functions receive. Saving strips this member, so it can only have come back from
  // the credential store.
  EXPECT_EQ(o->value("Password").toString(), "hunter2");
}

// NFS signs in as the user running the player (as the system's client does), not as root:
// a new source's settings carry the user's ids, and settings an older version saved with 0
// and 0 load with them. The tests run as root, so the check runs in a child that became
// another user.
TEST(SavedSources, NfsSettingsCarryTheUsersOwnIds) {
  Fixture f;
  // The settings are a JSON text inside a JSON string, hence the escaped quotes. N-1 has both ids
  // at 0 and is to be changed; N-2 has user 0 with group 7 and is to be left alone, so only the
  // pair of zeros counts as unset.
  f.setList(R"([{"id":"N-1","url":"nfs://box/export","runtimeType":"NFS","settings":
                 "{\"HostName\":\"box\",\"RuntimeType\":\"NFS\",\"UserID\":0,\"GroupID\":0}"},
                {"id":"N-2","url":"nfs://box/export","runtimeType":"NFS","settings":
                 "{\"HostName\":\"box\",\"RuntimeType\":\"NFS\",\"UserID\":0,\"GroupID\":7}"}])");
  // User and group ids belong to the whole process and could not be taken back, so a child gives
  // them up. The child reports by exit code, since a failed expectation there would not reach the
  // parent, and leaves through _exit so that no destructor removes the shared temporary directory.
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The group goes first: once the user id is no longer root, the process may not change its
    // group. The two numbers differ so that a swapped pair is noticed.
    if (setresgid(4242, 4242, 4242) != 0 || setresuid(4241, 4241, 4241) != 0) _exit(10);
    auto ids = [](const std::string& settings) {
      // Settings that do not parse read as the pair 0 and 0, which then fails the comparisons with
      // 4241 and 4242 instead of crashing the child.
      const QVariantMap o = tpJSONObject(QString::fromStdString(settings)).value_or(QVariantMap());
      return std::make_pair(o.value("UserID").toLongLong(), o.value("GroupID").toLongLong());
    };
    const MediaSource fresh("N-0", "n", "NFS", "nfs://box/export", "", "", "", std::nullopt);
    if (ids(fresh.settingsJSON) != std::make_pair(4241LL, 4242LL)) _exit(11);
    const std::vector<MediaSource> got = f.mgr->loadPersisted();
    if (got.size() != 2) _exit(12);
    if (ids(got[0].settingsJSON) != std::make_pair(4241LL, 4242LL)) _exit(13);
    if (ids(got[1].settingsJSON) != std::make_pair(0LL, 7LL)) _exit(14);  // ids someone chose stay
    _exit(0);
  }
  int status = -1;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // A child killed by a signal has no exit code to read, so this must hold before the status is
  // taken apart.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10: could not change user, 11: new source, 12-14: loaded sources";
}

TEST(SavedSources, FailedKeyringReadLeavesItemsUntilAnEdit) {
  Fixture f;
  f.mgr->savePersisted({smbSource(), jellySource()});
  f.creds->failReadsOf("S-1");
  // A new manager is needed because the failure has to be met while loading; the Fixture's own
  // manager has saved these sources and never loaded them.
  SourceManager m(f.store, &f.files, f.creds);
  std::vector<MediaSource> got = m.loadPersisted();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].password, "");
  // An unread password and an empty one look the same in the source, so the id is remembered here.
  // The next save relies on it to tell the two apart.
  EXPECT_EQ(m.unreadableSecrets(), std::set<std::string>{"S-1"});

  // A save of other changes keeps the stored password.
  got[1].displayName = "renamed";
  // got[0] goes into this save with an empty password. Without the remembered id, that would
  // replace or clear the stored one.
  m.savePersisted(got);
  // Reads must work again before the check, or the test could not see what the credential store
  // holds.
  f.creds->healReads();
  EXPECT_EQ(f.creds->read("S-1", SecretKind::password).value, "hunter2");

  // An explicit edit replaces it.
  f.creds->failReadsOf("S-1");
  got[0].password = "new-pw";
  // The second argument names the sources whose secrets the user has edited. For those the value
  // in the list is written although the old one was never read, and the id leaves the unreadable
  // set.
  m.savePersisted(got, {"S-1"});
  EXPECT_TRUE(m.unreadableSecrets().empty());
  f.creds->healReads();
  EXPECT_EQ(f.creds->read("S-1", SecretKind::password).value, "new-pw");
}

// A keyring that could not be read at load is read again at each attempt: while it still
// fails, the user is told and no server is asked with an empty password; once it reads, the
// saved password goes with the request.
TEST(SavedSources, LockedKeyringIsSaidAndReadAgainAtTheNextAttempt) {
  // Records the settings of each request, so its size tells whether a server was asked at all. It
  // is declared before the managers because the lambdas refer to it.
  std::vector<std::string> asked;
  SourceManager::Network n;
  n.listViaTpffa = [&](const QString&, const QString& settings, const QString&, const QString&, const QString&) {
    asked.push_back(settings.toStdString());
    ProtocolListResult r;
    r.ok = true;
    return r;
  };
  n.validateViaTpffa = [&](const QString&, const QString& settings, const QString&) {
    asked.push_back(settings.toStdString());
    ProtocolValidationResult r;
    r.ok = true;
    return r;
  };
  Fixture f(n);
  f.mgr->savePersisted({smbSource()});
  f.creds->failReadsOf("S-1");
  // The Fixture's manager does the saving; this one loads while the read fails, so it is the one
  // that knows about the locked secret.
  SourceManager m(f.store, &f.files, f.creds, n);
  const std::vector<MediaSource> got = m.loadPersisted();
  ASSERT_EQ(got.size(), 1u);
  const std::string locked = "the keyring is locked or unavailable: the password saved for \"NAS\" could not be read";
  EXPECT_EQ(m.browse(got[0], "", "").error, locked);
  EXPECT_EQ(m.validate(got[0], false).error, locked);
  // Both calls must stop before the network: an error returned after a request had gone out would
  // still pass the two checks above.
  EXPECT_TRUE(asked.empty());

  f.creds->healReads();
  // The same got[0] is passed again, still with its empty password. The password in the request
  // can therefore only come from a fresh read by the manager.
  EXPECT_FALSE(m.browse(got[0], "", "").error.has_value());
  EXPECT_TRUE(m.validate(got[0], false).ok);
  ASSERT_EQ(asked.size(), 2u);
  for (const std::string& settings : asked)
    EXPECT_EQ(tpJSONObject(QString::fromStdString(settings)).value_or(TpJSONObject()).value("Password").toString(),
              "hunter2");
}

TEST(SavedSources, BadElementsAreSkippedAndAnUnparsedListIsKept) {
  Fixture f;
  f.mgr->savePersisted({smbSource(), jellySource()});
  std::string list = *f.store->string("sources", "list");
  // Position 1 is just after the opening bracket, so the list now begins with a number and a
  // string, both valid JSON but neither an object, followed by the two real entries.
  list.insert(1, "42,\"text\",");
  f.setList(list);
  SourceManager m(f.store, &f.files, f.creds);
  EXPECT_EQ(m.loadPersisted().size(), 2u);

  // The array breaks off inside its first object. Nothing can be loaded from it, and its exact
  // text has to be kept under another name before a later save overwrites the list.
  const std::string broken = "[{\"id\":\"S-1\",";
  f.setList(broken);
  EXPECT_TRUE(m.loadPersisted().empty());
  EXPECT_EQ(f.store->string("sources", "list.bak"), broken);
  // Saving what the user has now keeps the backup and every secret of the unread list.
  m.savePersisted({});
  EXPECT_EQ(f.store->string("sources", "list.bak"), broken);
  // Normally a source absent from a save loses its secrets. After a list that could not be read,
  // absence does not mean removal, so the secrets of both sources must survive a save of an empty
  // list.
  EXPECT_EQ(f.creds->read("S-1", SecretKind::password).value, "hunter2");
  EXPECT_EQ(f.creds->read("S-2", SecretKind::key).value, "k3y-secret");
}

TEST(SourceOrdering, FoldersFirstAndTheFolderModelFilters) {
  auto item = [](const char* n, bool folder = false) {
    BrowseItem b;
    b.name = n;
    b.path = n;
    b.isFolder = folder;
    b.size = 1000;
    return b;
  };
  const std::vector<BrowseItem> in = {item("b.mkv"), item("Season 10", true), item("a.srt"), item(".DS_Store"),
                                      item("a.mkv"), item("Season 9", true)};
  // With the folder model, a.srt and .DS_Store are left out. Numbers in names compare by value, so
  // "Season 9" comes before "Season 10", which plain text order would reverse.
  EXPECT_EQ(names(SourceManager::order(in, "smb2", true)),
            (std::vector<std::string>{"Season 9", "Season 10", "a.mkv", "b.mkv"}));
  // Without the model nothing is left out: all six items come back, folders still first.
  EXPECT_EQ(names(SourceManager::order(in, "jellyfin", false)),
            (std::vector<std::string>{"Season 9", "Season 10", ".DS_Store", "a.mkv", "a.srt", "b.mkv"}));
  // Only subtitles: the model presents none, so all show in name order.
  EXPECT_EQ(names(SourceManager::order({item("b.srt"), item("a.srt")}, "smb2", true)),
            (std::vector<std::string>{"a.srt", "b.srt"}));
}

// Every item comes out whole, once: the same name twice (two files of one title, a folder
// and a file) keeps both, each with its own path and fields, in the order they came.
TEST(SourceOrdering, ItemsOfOneNameKeepTheirOwnFields) {
  // Path, size and raw JSON differ even where the names are equal, so an item can be told from its
  // namesake.
  auto item = [](const char* n, const char* path, bool folder, int64_t size) {
    BrowseItem b;
    b.name = n;
    b.path = path;
    b.isFolder = folder;
    b.size = size;
    b.rawJSON = std::string("{\"p\":\"") + path + "\"}";
    return b;
  };
  const std::vector<BrowseItem> in = {item("b.mkv", "/1/b.mkv", false, 1), item("a.mkv", "/1/a.mkv", false, 2),
                                      item("a.mkv", "/2/a.mkv", false, 3), item("a.mkv", "/3/a.mkv", true, -1),
                                      item("S 2", "/S2", true, -1),         item("S 10", "/S10", true, -1),
                                      item("S 2", "/S2b", true, -1),        item("b.mkv", "/2/b.mkv", false, 4)};
  // Joins path, size and raw JSON of each item in order. Had two items of one name exchanged a
  // single field, the text would differ, which a list of names would not show.
  auto paths = [](const std::vector<BrowseItem>& v) {
    std::string s;
    for (const BrowseItem& b : v) s += b.path + "(" + std::to_string(b.size) + ")" + b.rawJSON + " ";
    return s;
  };
  // No name here is one the folder model filters out, so both modes must give the same result. The
  // folder a.mkv leads although two files have its name, and "/S2" stays before "/S2b" as it came.
  for (bool model : {true, false})
    EXPECT_EQ(paths(SourceManager::order(in, "smb2", model)),
              "/3/a.mkv(-1){\"p\":\"/3/a.mkv\"} /S2(-1){\"p\":\"/S2\"} /S2b(-1){\"p\":\"/S2b\"} "
              "/S10(-1){\"p\":\"/S10\"} /1/a.mkv(2){\"p\":\"/1/a.mkv\"} /2/a.mkv(3){\"p\":\"/2/a.mkv\"} "
              "/1/b.mkv(1){\"p\":\"/1/b.mkv\"} /2/b.mkv(4){\"p\":\"/2/b.mkv\"} ")
        << "folder model " << model;
}

// The files reach the folder model as its items or as its listing document: both give
// the same items in the same order, fields and all, whatever the names.
TEST(SourceOrdering, ItemsAndTheDocumentOrderAlike) {
  int serial = 0;
  // The running number makes path, size and raw JSON unique even for equal names. It is advanced
  // in the rawJSON line, so the fields above that line use the same value. The first item gets
  // size -1, and every third one mtime 0: serial 3 gives size 29 and mtime 0.
  auto item = [&](std::string n, bool folder = false) {
    BrowseItem b;
    b.path = "/m/" + n + "#" + std::to_string(serial);
    b.size = serial * 10 - 1;
    b.mtimeUnix = serial % 3 ? 1700000000 + serial : 0;
    b.rawJSON = "{\"n\":" + std::to_string(serial++) + "}";
    // The name is moved only now because the path above is built from it.
    b.name = std::move(n);
    b.isFolder = folder;
    return b;
  };
  using Items = std::vector<BrowseItem>;
  // The seed is fixed and the standard defines this generator's output, so the same 2000 items
  // come up in every run and a failure can be repeated.
  std::mt19937 rng(61);
  Items many;
  for (int i = 0; i < 2000; ++i) {
    // One random number decides everything: 77 is odd, and divisible by 7 and by 11, so it gives a
    // folder named "Ep 77.srt". With only 400 different numbers in the names, 2000 items are bound
    // to repeat some.
    const unsigned r = rng();
    many.push_back(item((r % 2 ? "Ep " : "ep ") + std::to_string(r % 400) + (r % 7 ? ".mkv" : ".srt"), r % 11 == 0));
  }
  // The cases are names on which the two inputs could part: repeats, separators, filtered kinds,
  // odd encodings. The name with a NUL is built with its length, 6, because a plain literal would
  // end after the "a".
  const std::vector<std::pair<const char*, Items>> cases = {
      {"duplicates and case", {item("a.mkv"), item("A.mkv"), item("a.mkv"), item("a.mkv", true), item("A.MKV")}},
      {"filtered", {item(".DS_Store"), item("b.jpg"), item("b.srt"), item("b.mkv"), item("Thumbs.db"), item("c.mp3")}},
      {"only subtitles", {item("b.srt"), item("a.srt")}},
      {"trailing separators", {item("x.mkv/"), item("x.mkv"), item("y.mkv\\"), item("dir/"), item("x.mkv/")}},
      {"a name the model refuses", {item("b.mkv"), item("a/b.mkv"), item("a.mkv")}},
      {"a NUL", {item("b.mkv"), item(std::string("a\0.mkv", 6))}},
      {"a long name", {item("b.mkv"), item(std::string(5000, 'n') + ".mkv")}},
      {"not UTF-8", {item("\xff.mkv"), item("\xef\xbf\xbd.mkv"), item("a\xc3.mkv"), item("a.mkv")}},
      {"UTF-8", {item("\xc3\xa9t\xc3\xa9 2.mkv"), item("\xc3\xa9t\xc3\xa9 10.mkv"), item("\xf0\x9f\x8e\xac.mp4")}},
      {"empty", {}},
      {"many", many},
  };
  // A listing browsed is ordered from its entries, which become the items: the same items.
  const Items* listed = nullptr;
  SourceManager::Network n;
  n.listViaTpffa = [&](const QString&, const QString&, const QString&, const QString&, const QString&) {
    ProtocolListResult r;
    r.ok = true;
    for (const BrowseItem& b : *listed) {
      ProtocolEntry e;
      e.name = b.name;
      e.path = b.path;
      e.isFolder = b.isFolder;
      e.size = b.size;
      e.mtimeUnix = b.mtimeUnix;
      e.url = b.url;
      e.rawJSON = b.rawJSON;
      r.entries.push_back(std::move(e));
    }
    return r;
  };
  Fixture f(n);
  const MediaSource source = smbSource();
  for (const auto& [what, in] : cases) {
    // The document road gives the reference result; the other roads are compared with it.
    const Items want = SourceManager::order(in, "smb2", true, SourceManager::ModelInput::document);
    // A name that is not UTF-8 reads otherwise in the document: such a listing takes that way.
    if (std::string_view(what) != "not UTF-8")
      EXPECT_EQ(SourceManager::order(in, "smb2", true, SourceManager::ModelInput::items), want) << what;
    // With no input named, the result must match for every case, the one that is not UTF-8
    // included, so the choice between items and document has to be made by looking at the names.
    EXPECT_EQ(SourceManager::order(in, "smb2", true), want) << what;
    listed = &in;
    // Browsing stamps each item with the source it came from, which ordering alone does not do, so
    // the expected items get the same two fields before the comparison.
    Items browsed = want;
    for (BrowseItem& b : browsed) {
      b.runtimeType = source.runtimeType;
      b.sourceID = source.id;
    }
    EXPECT_EQ(f.mgr->browse(source, "films/x", "").items, browsed) << what;
  }
}

TEST(SourceBrowsing, RoadsArgumentsAndErrors) {
  QString lastPath, lastFolder, lastBackend;
  SourceManager::Network n;
  n.listViaTpffa = [&](const QString& b, const QString&, const QString& p, const QString& rt, const QString&) {
    lastBackend = b;
    lastPath = p;
    EXPECT_EQ(rt, "SMB2");
    ProtocolListResult r;
    r.ok = true;
    r.entries = {entry("b.mkv"), entry("a.srt"), entry("\xf0\x9f\x8e\xac \xc3\xa9t\xc3\xa9.mkv"), entry("a.mkv"),
                 entry(".DS_Store")};
    return r;
  };
  // The WebDAV answer fails with a code and no error text, so the message the caller sees has to
  // be made from the code.
  n.listViaTprch = [&](const QString&, const QString& f, const QString& b) {
    lastFolder = f;
    lastBackend = b;
    ProtocolListResult r;
    if (b == "webdav") {
      r.rc = -4;
      return r;
    }
    r.ok = true;
    r.entries = {entry("b.mkv"), entry("a.srt"), entry("a.mkv"), entry(".DS_Store")};
    return r;
  };
  Fixture f(n);
  BrowseOutcome smb = f.mgr->browse(smbSource(), "", "");
  // An empty path is asked for as "/" on this road, while the other road below passes an empty
  // folder through as it is.
  EXPECT_EQ(lastPath, "/");
  EXPECT_EQ(lastBackend, "smb2");
  // Five entries were listed; the subtitle and .DS_Store are filtered out, and the name that
  // begins outside ASCII sorts after the letters.
  EXPECT_EQ(names(smb.items),
            (std::vector<std::string>{"a.mkv", "b.mkv", "\xf0\x9f\x8e\xac \xc3\xa9t\xc3\xa9.mkv"}));
  EXPECT_EQ(smb.items[2].path, "/\xf0\x9f\x8e\xac \xc3\xa9t\xc3\xa9.mkv");
  EXPECT_FALSE(smb.error);
  EXPECT_EQ(smb.items[0].runtimeType, "SMB2");
  EXPECT_EQ(smb.items[0].sourceID, "S-1");

  BrowseOutcome jelly = f.mgr->browse(jellySource(), "lib/1", "");
  EXPECT_EQ(lastFolder, "lib/1");
  // This source does not use the folder model, so all four entries stay, .DS_Store and the
  // subtitle among them.
  EXPECT_EQ(jelly.items.size(), 4u);

  MediaSource dav("S-4", "Dav", "WebDAV", "http://127.0.0.1:5005/m", "", "", "", std::nullopt);
  BrowseOutcome failed = f.mgr->browse(dav, "", "");
  EXPECT_EQ(lastFolder, "");
  EXPECT_TRUE(failed.items.empty());
  EXPECT_EQ(failed.error, "browse failed (rc=-4)");
}

TEST(SourceResolution, UrlsHeadersBridgesAndFallbacks) {
  std::atomic<int> opens{0};
  SourceManager::Network n;
  // The answer is chosen by searching the settings and the entry document. The search for the name
  // "nothing" relies on that document being written without spaces between member and value.
  n.streamURLViaTprch = [](const QString& s, const QString& e) {
    ProtocolStreamURLResult r;
    if (s.contains("JELLYFIN")) {
      r.ok = true;
      r.url = "http://127.0.0.1:8096/v.mkv";
      r.headers["X-Token"] = "t";
    } else if (e.contains("\"name\":\"nothing\"")) {
      r.error = "";
    } else {
      r.error = "no such item";
    }
    return r;
  };
  n.openBridge = [&](const QString&, const QString&, const QString&, const QString&, const QString&,
                     const QString& name, int64_t, const QString&) {
    // Counts the attempts and then fails with the item's name in the error, which shows that the
    // name reached the bridge and that its error reaches the caller.
    ++opens;
    ProtocolStreamBridge::OpenResult r;
    r.error = ProtocolStreamBridge::StreamOpenError{"cannot open " + name};
    return r;
  };
  Fixture f(n);
  BrowseItem it;
  it.name = "film.mkv";
  it.path = "/film.mkv";
  it.url = "http://127.0.0.1:3323/f/film.mkv";

  MediaSource keyed("T", "T", "TPFS", "http://127.0.0.1:3323", "", "", "", std::string("abc"));
  PlaybackResolution r = f.mgr->resolvePlayback(keyed, it);
  EXPECT_EQ(r.kind, PlaybackResolution::Kind::url);
  EXPECT_EQ(r.headers, (std::map<std::string, std::string>{{"Authorization", "Bearer abc"}}));
  keyed.key.reset();
  EXPECT_TRUE(f.mgr->resolvePlayback(keyed, it).headers.empty());
  // A kind nobody knows takes the TPFS road.
  MediaSource ftp("F", "F", "ftp", "ftp://127.0.0.1/", "", "", "", std::nullopt);
  BrowseItem noURL = it;
  noURL.url.reset();
  EXPECT_EQ(f.mgr->resolvePlayback(ftp, noURL).message, "TPFS item has no URL");

  // The item has a URL of its own, yet for this source the answer of the stream function is the
  // one used, headers included.
  r = f.mgr->resolvePlayback(jellySource(), it);
  EXPECT_EQ(r.url, "http://127.0.0.1:8096/v.mkv");
  EXPECT_EQ(r.headers.at("X-Token"), "t");

  MediaSource dlna("D", "D", "DLNA", "dlna://uuid:x", "", "", "", std::nullopt);
  BrowseItem caps = it;
  // A DLNA item that already has an HTTP URL is played from it unchanged, and the scheme is
  // recognised in capitals too. Had the stream function been asked, the result would be "no such
  // item".
  caps.url = "HTTP://127.0.0.1:1/a.mp4";
  r = f.mgr->resolvePlayback(dlna, caps);
  EXPECT_EQ(r.kind, PlaybackResolution::Kind::url);
  EXPECT_EQ(r.url, "HTTP://127.0.0.1:1/a.mp4");
  EXPECT_TRUE(r.headers.empty());
  EXPECT_EQ(f.mgr->resolvePlayback(dlna, noURL).message, "no such item");
  BrowseItem nothing = noURL;
  nothing.name = "nothing";
  // The fake returns an empty error text for this name; the user then gets a general message
  // instead of a blank one.
  EXPECT_EQ(f.mgr->resolvePlayback(dlna, nothing).message, "unable to resolve stream URL");

  r = f.mgr->resolvePlayback(smbSource(), it);
  EXPECT_EQ(r.kind, PlaybackResolution::Kind::failure);
  EXPECT_EQ(r.message, "cannot open film.mkv");
  // Only the SMB item may open a bridge. A count above one would mean that one of the earlier
  // sources had tried to as well.
  EXPECT_EQ(opens.load(), 1);
}

TEST(SourceResolution, EntryDocumentWithoutRawJSON) {
  BrowseItem it;
  it.name = "a";
  it.path = "/x/a";
  // The document is made from the fields: the path doubles as the id, a missing URL becomes an
  // empty string, and slashes are written escaped.
  EXPECT_EQ(SourceManager::entryDocument(it), R"({"id":"\/x\/a","name":"a","path":"\/x\/a","url":""})");
  it.mtimeUnix = 2;
  it.size = 5;
  // Seconds become milliseconds here, so 2 is written as 2000. Unlike the entry document, the
  // listing leaves the path out.
  EXPECT_EQ(SourceManager::listingDocument({it}),
            R"({"items":[{"folder":false,"mtime_ms":2000,"name":"a","size":5}]})");
}

namespace {
// A handler answering from a route table: folder id -> listing, entry name -> stream answer.
std::map<std::string, std::string> g_routes;
// The answer needs room for its closing NUL, so "{}" takes a cap of at least 3; a text that does
// not fit is not written at all. An unknown route still writes its error text beside the failing
// code, so the reason can travel to the caller.
int routeAnswer(const std::string& key, char* out, int cap) {
  auto it = g_routes.find(key);
  const std::string a = it == g_routes.end() ? R"({"error":"no route"})" : it->second;
  if (int(a.size()) + 1 > cap) return -9;
  std::memcpy(out, a.c_str(), a.size() + 1);
  return it == g_routes.end() ? -2 : 0;
}
int rValidate(const quorvane_io*, const char*, char* out, int cap) { return routeAnswer("validate", out, cap); }
// A null folder counts as the root, so both null and "" look up "list:".
int rList(const quorvane_io*, const char*, const char* folder, char* out, int cap) {
  return routeAnswer(std::string("list:") + (folder ? folder : ""), out, cap);
}
// Any entry document that mentions b.mkv gets the stream answer. Others look up "stream:other",
// which the test leaves out of the table to make them fail.
int rStream(const quorvane_io*, const char*, const char* entry, char* out, int cap) {
  const std::string e = entry ? entry : "";
  return routeAnswer(e.find("b.mkv") != std::string::npos ? "stream:b" : "stream:other", out, cap);
}
// Its name matches the runtimeType of jellySource(), which is how the registry finds it. The
// registry is handed its address, so it must outlive the registration.
const tprch_handler kRouteHandler = {"JELLYFIN", 0x23, rValidate, rList, rStream, nullptr};
}  // namespace

TEST(SourceBrowsing, RegistryRoadThroughTheHandlerRegistry) {
  tp_test::TempDir none("tpshell-noplugins");
  // The variable has to be set before boot. The reset follows boot so that handlers registered
  // there are gone, and comes before the registration, which it would otherwise undo.
  setenv(ProtocolRegistry::kFrameworksDirVar, none.path.c_str(), 1);
  ProtocolRegistry::shared().boot(false);
  tprch_reset();
  ASSERT_EQ(tprch_register(&kRouteHandler), 0);
  g_routes = {
      {"validate", "{}"},
      {"list:", R"({"items":[{"name":"b.mkv","path":"/b.mkv","size":9},{"name":"Season 10","path":"/s10","folder":true},)"
                R"({"name":"a.srt","path":"/a.srt"},{"name":"Season 9","path":"/s9","folder":true}]})"},
      {"stream:b", R"({"url":"http://127.0.0.1:8096/b.mkv","headers":{"X-Emby-Token":"t"}})"},
  };
  Fixture f(SourceManager::Network::shared());
  const MediaSource jelly = jellySource();
  EXPECT_TRUE(f.mgr->validate(jelly, false).ok);
  BrowseOutcome r = f.mgr->browse(jelly, "", "");
  ASSERT_FALSE(r.error) << *r.error;
  EXPECT_EQ(names(r.items), (std::vector<std::string>{"Season 9", "Season 10", "a.srt", "b.mkv"}));
  BrowseOutcome gone = f.mgr->browse(jelly, "/nowhere", "");
  EXPECT_TRUE(gone.items.empty());
  EXPECT_TRUE(gone.error && gone.error->find("no route") != std::string::npos) << gone.error.value_or("");

  // In the sorted result, index 3 is b.mkv, which has a stream route, and index 2 is a.srt, which
  // has none and must fail.
  PlaybackResolution p = f.mgr->resolvePlayback(jelly, r.items[3]);
  ASSERT_EQ(p.kind, PlaybackResolution::Kind::url) << p.message;
  EXPECT_EQ(p.url, "http://127.0.0.1:8096/b.mkv");
  EXPECT_EQ(p.headers.at("X-Emby-Token"), "t");
  EXPECT_EQ(f.mgr->resolvePlayback(jelly, r.items[2]).kind, PlaybackResolution::Kind::failure);
  // The registry and the environment belong to the whole process, so both are put back for tests
  // that run later.
  tprch_reset();
  unsetenv(ProtocolRegistry::kFrameworksDirVar);
}

// ---- stream URLs: credentials stay with their origin ------------------------------------

#include "tp_hostile_http.h"

namespace {

// The server's port is known only once it runs, so URLs for it cannot be written as constants.
std::string at(const tp_test::HostileHttpServer& s, const std::string& path) {
  return "http://127.0.0.1:" + std::to_string(s.port()) + path;
}
// The target may be a path on the same server or a full URL on another; the test uses both forms.
tp_test::HostileAnswer redirectTo(const std::string& where) {
  return {"HTTP/1.1 302 Found\r\nLocation: " + where + "\r\nContent-Length: 0\r\n\r\n"};
}

}  // namespace

TEST(StreamURLRules, RedirectsAreWalkedBeforeTheEngineAndHeadersStayWithTheirOrigin) {
  tp_test::HostileHttpServer other({{"/v.mkv", {tp_test::http_ok("video", 5)}}});
  tp_test::HostileHttpServer home({{"/v.mkv", {tp_test::http_ok("video", 5)}}});
  ASSERT_GT(other.port(), 0);
  ASSERT_GT(home.port(), 0);
  home.set("/same", redirectTo("/v.mkv"));
  // This target needs the port of the other server, so the route is set after both have started. A
  // different port on the same host already makes a different origin.
  home.set("/away", redirectTo(at(other, "/v.mkv")));
  home.set("/loop", redirectTo("/loop"));
  // The first request carries the query and is sent on to "/loop", which then points to itself
  // without end.
  home.set("/loop?api_key=s3cret", redirectTo("/loop"));
  const std::map<std::string, std::string> creds = {
      {"Authorization", "Basic dTpw"}, {"X-Emby-Token", "t0k"}, {"X-Emby-Authorization", "MediaBrowser Token=\"t0k\""}};
  struct Case {
    const char* path;
    std::string url;  // where the engine is sent; empty: refused
    bool keepsHeaders;
  } cases[] = {
      {"/v.mkv", at(home, "/v.mkv"), true},
      {"/same", at(home, "/v.mkv"), true},
      {"/away", at(other, "/v.mkv"), false},
      {"/loop?api_key=s3cret", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    PlaybackResolution r;
    r.kind = PlaybackResolution::Kind::url;
    r.url = at(home, c.path);
    r.headers = creds;
    PlaybackResolution got = SourceManager::followRedirects(r);
    if (c.url.empty()) {
      EXPECT_EQ(got.kind, PlaybackResolution::Kind::failure);
      // The refusal has to name the address that failed but not its query, since a key may be in
      // there: "/loop" must appear in the message and the value of api_key must not.
      EXPECT_EQ(got.message.find("s3cret"), std::string::npos) << got.message;
      EXPECT_NE(got.message.find(at(home, "/loop")), std::string::npos) << got.message;
      continue;
    }
    ASSERT_EQ(got.kind, PlaybackResolution::Kind::url) << got.message;
    EXPECT_EQ(got.url, c.url);
    const std::map<std::string, std::string> none;
    // Headers are kept or dropped as a whole; on leaving the origin all three must go, not only
    // Authorization.
    EXPECT_EQ(got.headers, c.keepsHeaders ? creds : none);
  }
  // The other origin never saw a credential on the way.
  for (const std::string& head : other.requests()) EXPECT_EQ(head.find("t0k"), std::string::npos) << head;
  // A URL without headers, or a bridge, is left to the engine as it is.
  PlaybackResolution plain;
  plain.kind = PlaybackResolution::Kind::url;
  plain.url = at(home, "/away");
  // The address would redirect if it were asked. Getting it back unchanged shows that it was not
  // followed, as there are no headers to keep from another origin.
  EXPECT_EQ(SourceManager::followRedirects(plain).url, plain.url);
}

TEST(StreamURLRules, TheServerKeyGoesOnlyToItsOwnServer) {
  Fixture f;
  struct Case {
    const char *server, *itemURL;
    bool keyed;
  } cases[] = {
      {"http://127.0.0.1:3323", "http://127.0.0.1:3323/f/film.mkv", true},
      {"http://127.0.0.1:3323/", "http://127.0.0.1:3324/f/film.mkv", false},
      {"http://127.0.0.1:3323", "http://localhost:3323/f/film.mkv", false},
      {"http://127.0.0.1:3323", "https://127.0.0.1:3323/f/film.mkv", false},
      {"http://127.0.0.1:3323", "http://127.0.0.1:3323.evil.example/f/film.mkv", false},
      {"http://127.0.0.1", "https://127.0.0.1/f/film.mkv", true},  // the https upgrade
      {"https://127.0.0.1", "http://127.0.0.1/f/film.mkv", false},
  };
  for (const Case& c : cases) {
    const MediaSource keyed("T", "T", "TPFS", c.server, "", "", "", std::string("abc"));
    BrowseItem it;
    it.name = "film.mkv";
    it.path = "/film.mkv";
    it.url = c.itemURL;
    PlaybackResolution r = f.mgr->resolvePlayback(keyed, it);
    EXPECT_EQ(r.kind, PlaybackResolution::Kind::url) << c.itemURL;
    // A foreign address still resolves to a playable URL; only the header is withheld.
    EXPECT_EQ(r.headers.count("Authorization"), c.keyed ? 1u : 0u) << c.itemURL;
  }
}

// SMB lists inside one share: the listing is asked with the share to put in front of the
// items named relative to it (the client does, once); other kinds have none, and the
// items come through as listed.
TEST(SourceBrowsing, SmbListingsAskForTheirShare) {
  SourceManager::Network n;
  QString asked, askedShare;
  n.listViaTpffa = [&](const QString&, const QString&, const QString& p, const QString&, const QString& share) {
    asked = p;
    askedShare = share;
    ProtocolListResult r;
    r.ok = true;
    // The file's path already has the share in front, as the listing client returns it, so adding
    // the share again would show up as "media/media".
    ProtocolEntry file = entry("Show S01E01.mkv");
    file.path = "media/Shows/Show S01E01.mkv";
    file.rawJSON = R"({"name":"Show S01E01.mkv","path":"media\/Shows\/Show S01E01.mkv"})";
    r.entries = {entry("S01", true), file};
    return r;
  };
  Fixture f(n);
  struct Row {
    const char* type;
    const char* url;
    const char* folder;
    const char* path;   // listed
    const char* share;  // asked for
  } rows[] = {
      {"SMB3", "smb://nas/media", "", "", "media"},            // share in the URL
      {"SMB3", "smb://nas", "media", "media/Shows", "media"},  // share as the folder
      {"SMB2", "smb://nas", "", "media/Shows", "media"},       // share browsed into
      {"SMB3", "smb://nas/media", "", "media/Shows", "media"},
      {"SMB2", "smb://nas", "", "", ""},                       // the share list
      {"NFS", "nfs://nas/export", "", "/export/Shows", ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.url) + " " + r.path);
    const MediaSource s("S-1", "NAS", r.type, r.url, r.folder, "u", "p", std::nullopt);
    const BrowseOutcome o = f.mgr->browse(s, r.path, "");
    ASSERT_EQ(o.items.size(), 2u);
    // An empty path is sent as "/", while the share beside it is still worked out from the URL or
    // the folder. With neither, the first part of the browsed path is the share: "media/Shows"
    // gives "media".
    EXPECT_EQ(asked.toStdString(), *r.path ? r.path : "/");
    EXPECT_EQ(askedShare.toStdString(), r.share);
    EXPECT_EQ(o.items[0].path, "/S01");
    EXPECT_EQ(o.items[1].path, "media/Shows/Show S01E01.mkv");
    // The raw JSON must come back character for character, escaped slashes included.
    EXPECT_EQ(o.items[1].rawJSON, R"({"name":"Show S01E01.mkv","path":"media\/Shows\/Show S01E01.mkv"})");
  }
  // The share is also found when the path begins with a slash, so "/media/dir" gives "media" and
  // not an empty first part.
  EXPECT_EQ(SourceManager::smbShare(MediaSource("S-1", "NAS", "SMB2", "smb://nas", "", "u", "p", std::nullopt).settingsJSON,
                                    "/media/dir"),
            "media");
}

TEST(SourceValidation, SftpHostKeysAreAskedBeforeAnySignIn) {
  const std::string fp = "SHA256:uNiVztksCsDhcc0u9e8BujQXVUpKZIDTMczCvj3tD2s";
  // This fingerprint ends in "=" and the other does not, so the parser has to accept both
  // spellings.
  const std::string fp2 = "SHA256:47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=";
  // The texts the SSH layer gives, as they reach the application.
  struct Row {
    std::string error;
    std::optional<HostKeyCheck> key;
  } rows[] = {
      {"HOSTKEY_UNPINNED: server presented " + fp + "; validate the source to pin it", HostKeyCheck{fp, ""}},
      {"SFTP connect rc=-2: HOSTKEY_UNPINNED: server presented " + fp + "; validate", HostKeyCheck{fp, ""}},
      {"HOSTKEY_CHANGED: pinned " + fp + " but server presented " + fp2, HostKeyCheck{fp2, fp}},
      {"HOSTKEY_CHANGED: pinned " + fp + " but server presented nothing", std::nullopt},
      {"HOSTKEY_UNPINNED: server presented SHA256:", std::nullopt},
      {"ssh connect: connection refused", std::nullopt},
      {"", std::nullopt},
  };
  // The marker may stand behind other text, and the fingerprint ends at the semicolon or the end
  // of the message. For a changed key, the presented one comes first in the result and the pinned
  // one second. Without a complete presented fingerprint there is no result at all.
  for (const Row& r : rows) EXPECT_EQ(SourceManager::hostKeyCheck(r.error), r.key) << r.error;

  // No pin: a listing asks for the key (the library refuses it before signing in) and
  // the handler's validation, which signs in, is not called.
  int validations = 0, listings = 0;
  SourceManager::Network n;
  // Plays a server whose key is not pinned yet. Settings that already carry a fingerprint get a
  // different error, because they are not expected to come this way.
  n.listViaTprch = [&](const QString& s, const QString&, const QString& b) {
    ++listings;
    EXPECT_EQ(b, "sftp");
    ProtocolListResult r;
    r.rc = -4;
    r.error = QString::fromStdString(s.contains("HostFingerprint") ? "unexpected"
                                                                    : rows[0].error);
    return r;
  };
  // Accepts only settings that contain the first fingerprint and reports a changed key otherwise.
  // It stands for the step that signs in, so its counter shows whether a password could have been
  // sent.
  n.validateViaTprch = [&](const QString& s) {
    ++validations;
    ProtocolValidationResult r;
    r.ok = s.contains(QString::fromStdString(fp));
    if (!r.ok) r.error = QString::fromStdString(rows[2].error);
    r.rc = r.ok ? 0 : -4;
    return r;
  };
  n.validateViaTpffa = [&](const QString&, const QString&, const QString&) {
    ADD_FAILURE() << "the folder backend echoes its input: it cannot validate";
    return ProtocolValidationResult{};
  };
  Fixture f(n);
  MediaSource s("S-9", "Box", "SFTP", "sftp://127.0.0.1:2222", "/media", "ann", "pw", std::nullopt);
  ValidationOutcome v = f.mgr->validate(s, false);
  EXPECT_FALSE(v.ok);
  ASSERT_TRUE(v.hostKey);
  EXPECT_EQ(v.hostKey->presented, fp);
  EXPECT_NE(v.error.find(fp), std::string::npos);
  // One listing and no validation: the user is shown the key before any sign-in is tried.
  EXPECT_EQ(validations, 0);
  EXPECT_EQ(listings, 1);

  // With a fingerprint in the settings, validation goes straight to the handler, so no second
  // listing is needed to learn the key.
  s.settingsJSON = SourceManager::withHostFingerprint(s.settingsJSON, fp);
  EXPECT_TRUE(f.mgr->validate(s, false).ok);
  s.settingsJSON = SourceManager::withHostFingerprint(s.settingsJSON, fp2);
  v = f.mgr->validate(s, true);
  EXPECT_FALSE(v.ok);
  ASSERT_TRUE(v.hostKey);
  EXPECT_TRUE(v.hostKey->changed());
  // The message must show both fingerprints, so that the user can compare the key he had accepted
  // with the one now presented.
  EXPECT_NE(v.error.find(fp), std::string::npos);
  EXPECT_NE(v.error.find(fp2), std::string::npos);
  // One validation for each of the two attempts with a pin; the first attempt, without one, added
  // none.
  EXPECT_EQ(validations, 2);
}
