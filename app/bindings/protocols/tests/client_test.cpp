/*
 * Tests both ways ProtocolClient reaches a server, the tpffa accessor and the tprch handler
 * registry, and the readers that turn their answers into entries and stream addresses. For the
 * handler registry a test handler returns whatever text and code the globals hold; for the
 * accessor a fake backend serves a small tree, and a second backend serves a table of awkward
 * names. The registries, the injected faults and these globals are shared by the whole process, so
 * a test sets up the registries and its answer before it calls the client. The reader tests pass
 * text in directly and need no setup.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "protocol_client.h"
#include "test_util.h"
#include "tp_json_helpers.h"
#include "tpffa.h"
#include "tprch.h"

using namespace tpproto;

namespace {

// The text that all three handler callbacks return, whatever they are asked; a test sets it just
// before the call.
std::string g_answer;
// The code returned along with that text. A failing code still comes with the text, which is how
// an error message gets from the handler to the client.
int g_rc = 0;

int writeAnswer(char* out, int cap) {
  // The terminating zero has to fit too: an answer of 10 bytes needs a buffer of 11. If it does
  // not fit, nothing is written.
  if (int(g_answer.size()) + 1 > cap) return -9;
  std::memcpy(out, g_answer.c_str(), g_answer.size() + 1);
  return g_rc;
}
int tValidate(const quorvane_io*, const char*, char* out, int cap) { return writeAnswer(out, cap); }
int tList(const quorvane_io*, const char*, const char*, char* out, int cap) { return writeAnswer(out, cap); }
int tStream(const quorvane_io*, const char*, const char*, char* out, int cap) { return writeAnswer(out, cap); }
const tprch_handler kHandler = {"TESTKIND", 0x23, tValidate, tList, tStream, nullptr};

// Boots with no plug-in at all, then adds the test handler and the accessor's fake backend.
void setUpRegistries(const char* fakes = "none") {
  bootFakes(fakes);
  ASSERT_EQ(tprch_register(&kHandler), 0);
  ASSERT_EQ(tpffa_fake_register(), 0);
  // The tree covers the cases that the list test reads back: a folder, a file with size and time,
  // an item with neither, and one with a negative time.
  ASSERT_EQ(tpffa_fake_load_tree(R"({"name":"","children":[
      {"name":"d","children":[]},
      {"name":"a.mkv","size":5,"mtime_ms":1999},
      {"name":"b"},
      {"name":"c","mtime_ms":-1}]})"),
            0);
}

// Listing with no backend open is answered with 2, so this shows that the client closed the
// accessor after its work.
bool accessorIsClosed() { return tpffa_list_all("/") == 2; }

QString q(const std::string& s) { return QString::fromStdString(s); }

// An accessor item's raw text as the JSON helper writes its members.
std::string accessorRaw(const ProtocolEntry& a) {
  // Builds the expected text from the entry's own fields. QVariantMap keeps its keys sorted, which
  // gives the order folder, name, path, size, url; an absent address is written as an empty text.
  return tpJSONText(QVariantMap{{"name", q(a.name)},
                                {"path", q(a.path)},
                                {"folder", a.isFolder},
                                {"size", qlonglong(a.size)},
                                {"url", q(a.url.value_or(std::string()))}})
      .toStdString();
}

}  // namespace

TEST(ProtocolClient, ListViaAccessorReadsItemsAndCloses) {
  setUpRegistries();
  ProtocolListResult r = ProtocolClient::shared().listViaTpffa("fake", "{}", "", "FAKE");
  ASSERT_TRUE(r.ok) << r.error.toStdString();
  ASSERT_EQ(r.entries.size(), 4);
  EXPECT_TRUE(r.entries[0].isFolder);
  EXPECT_EQ(r.entries[1].name, "a.mkv");
  EXPECT_EQ(r.entries[1].path, "/a.mkv");
  EXPECT_EQ(r.entries[1].size, 5);
  // 1999 ms becomes 1 s: the time is cut to whole seconds, not rounded.
  EXPECT_EQ(r.entries[1].mtimeUnix, 1);
  EXPECT_EQ(r.entries[1].backendID, "fake");
  EXPECT_FALSE(r.entries[1].url.has_value());
  // An item without a size is listed with -1, which keeps it apart from an empty file. A missing
  // time and a negative one both become 0.
  EXPECT_EQ(r.entries[2].size, -1);
  EXPECT_EQ(r.entries[2].mtimeUnix, 0);
  EXPECT_EQ(r.entries[2].rawJSON, R"({"folder":false,"name":"b","path":"\/b","size":-1,"url":""})");
  EXPECT_EQ(r.entries[3].mtimeUnix, 0);
  EXPECT_TRUE(accessorIsClosed());

  // A failing listing closes too; the error joins the accessor's and the library's texts.
  ASSERT_EQ(tpffa_fake_set_fault(2, 5), 0);
  r = ProtocolClient::shared().listViaTpffa("fake", "{}", "/", "FAKE");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.rc, 5);
  EXPECT_TRUE(r.entries.isEmpty());
  EXPECT_FALSE(r.error.isEmpty());
  EXPECT_TRUE(accessorIsClosed());
  // The fault stays set in the fake until it is cleared, and the next test would run into it.
  tpffa_fake_set_fault(0, 0);
}

TEST(ProtocolClient, ValidateViaAccessor) {
  setUpRegistries("all");
  // Items on the first page and a failing second one: valid, settings unchanged, and
  // the second page never asked for (Browse lists the folder after).
  const QString settings = R"({"page_size":2,"RuntimeType":"SMB2"})";
  ASSERT_EQ(tpffa_fake_set_fault(3, 5), 0);
  // The counter keeps running across calls, so the test compares it with its value from before the
  // validation. With a page size of 2 the four items need a second page, which would hit the fault
  // if it were fetched.
  const int laterPages = tpffa_fake_calls(3);
  ProtocolValidationResult v = ProtocolClient::shared().validateViaTpffa("fake", settings, "SMB2");
  EXPECT_TRUE(v.ok) << v.error.toStdString();
  EXPECT_EQ(tpffa_fake_calls(3), laterPages);
  EXPECT_EQ(v.rc, 0);
  // The accessor route returns the settings text as it was given, not a rewritten one.
  EXPECT_EQ(v.mergedSettings, settings);
  EXPECT_TRUE(accessorIsClosed());

  // Nothing listed: the list code and both error texts.
  pluginSymbol<void (*)(const char*)>(fakeFile("all", row("SMB2")), "tpsmbc_fake_set_error")("share offline");
  tpffa_fake_set_fault(0, 0);
  ASSERT_EQ(tpffa_fake_set_fault(2, 5), 0);
  // The lower-case type still finds the SMB2 library, whose last error ends the message after " /
  // ".
  v = ProtocolClient::shared().validateViaTpffa("fake", settings, "smb2");
  EXPECT_FALSE(v.ok);
  EXPECT_EQ(v.rc, 5);
  EXPECT_TRUE(v.error.endsWith(" / share offline")) << v.error.toStdString();
  // A failed validation returns no settings, so a caller can't store them by mistake.
  EXPECT_TRUE(v.mergedSettings.isEmpty());
  EXPECT_TRUE(accessorIsClosed());
  tpffa_fake_set_fault(0, 0);

  // An unknown backend fails in the open with the accessor's words.
  v = ProtocolClient::shared().validateViaTpffa("nope", "{}", "NOPE");
  EXPECT_EQ(v.rc, 1);
  EXPECT_TRUE(v.error.contains("no backend 'nope'")) << v.error.toStdString();
}

TEST(ProtocolClient, HandlerRegistryOperations) {
  setUpRegistries();
  g_rc = 0;
  g_answer = R"({"Extra":"x"})";
  ProtocolValidationResult v = ProtocolClient::shared().validateViaTprch(R"({"RuntimeType":"TESTKIND","A":1})");
  ASSERT_TRUE(v.ok) << v.error.toStdString();
  // The handler answered with just the Extra member; the client's result joins it to the settings
  // and carries an ID as well.
  EXPECT_TRUE(v.mergedSettings.contains("\"Extra\":\"x\"")) << v.mergedSettings.toStdString();
  EXPECT_TRUE(v.mergedSettings.contains("\"ID\":")) << v.mergedSettings.toStdString();

  v = ProtocolClient::shared().validateViaTprch(R"({"RuntimeType":"GOPHER"})");
  // No handler is found for this type, so g_answer plays no part and the message names the type
  // that was asked for.
  EXPECT_EQ(v.rc, -8);
  EXPECT_EQ(v.error, "validate: no handler registered for RuntimeType 'GOPHER'");

  g_answer = R"({"items":[{"name":"A","path":"/x/A","folder":true},{"name":"b.mkv","path":"/x/b.mkv","size":9}]})";
  ProtocolListResult l = ProtocolClient::shared().listViaTprch(R"({"RuntimeType":"TESTKIND"})", "/x", "testkind");
  ASSERT_TRUE(l.ok) << l.error.toStdString();
  ASSERT_EQ(l.entries.size(), 2);
  EXPECT_TRUE(l.entries[0].isFolder);
  EXPECT_EQ(l.entries[1].size, 9);
  // The entries carry the id passed by the caller, not the RuntimeType from the settings.
  EXPECT_EQ(l.entries[1].backendID, "testkind");

  g_rc = -2;
  g_answer = R"({"error":"folder gone"})";
  l = ProtocolClient::shared().listViaTprch(R"({"RuntimeType":"TESTKIND"})", "/x", "testkind");
  EXPECT_EQ(l.rc, -2);
  // The code says that the listing failed, and the message is taken from the error member of the
  // answer.
  EXPECT_TRUE(l.error.contains("folder gone")) << l.error.toStdString();

  g_rc = 0;
  g_answer = R"({"url":"https://h/v.mkv","headers":{"Authorization":"Bearer t"}})";
  ProtocolStreamURLResult s =
      ProtocolClient::shared().streamURLViaTprch(R"({"RuntimeType":"TESTKIND"})", R"({"name":"v"})");
  ASSERT_TRUE(s.ok) << s.error.toStdString();
  EXPECT_EQ(s.url, "https://h/v.mkv");
  EXPECT_EQ(s.headers.value("Authorization"), "Bearer t");
  s = ProtocolClient::shared().streamURLViaTprch(R"({"RuntimeType":"TESTKIND"})", "");
  // An empty entry is refused although g_answer still holds a good stream address, so the
  // handler's answer is not used.
  EXPECT_EQ(s.rc, -8);
  EXPECT_EQ(s.error, "stream_url: entry JSON is empty");

  // Text that is not a JSON object gives an empty object when redacted but no value when
  // normalized, so callers of the two have to check differently.
  EXPECT_EQ(ProtocolClient::shared().redactSettings("[1]"), "{}");
  EXPECT_FALSE(ProtocolClient::shared().normalizeSettings("nope").has_value());
  EXPECT_TRUE(ProtocolClient::shared().redactSettings(R"({"Password":"hunter2"})").contains("***"));
  // Normalizing turns the number 5 into the text "5".
  EXPECT_EQ(ProtocolClient::shared().normalizeSettings(R"({"Port":5})").value_or(""), R"({"Port":"5"})");
}

TEST(ProtocolClient, ListingReader) {
  struct Case {
    const char* text;
    // Entries expected; 0 also stands for text that can't be read as a listing. One element that
    // is not an object, as in the row with "a" and 2, empties the whole result rather than being
    // skipped.
    int count;
    const char* name;
    // The path comes from a path-like member, else from a text id, else from the name. A numeric
    // id is not taken: with id 7 the path is "T".
    const char* path;
    bool folder;
    // A size may be a number, a text or a boolean: "12" gives 12, 12.9 is cut to 12, true gives 1
    // and text that is no number gives 0. Null counts as missing and gives -1.
    int64_t size;
  } cases[] = {
      {R"({"items":[{"Name":"A","FullName":"/x/A","IsFolder":true}]})", 1, "A", "/x/A", true, -1},
      {R"([{"title":"T","id":"7"}])", 1, "T", "7", false, -1},
      {R"([{"title":"T","id":7}])", 1, "T", "T", false, -1},
      {R"([{"name":"n","size":"12"}])", 1, "n", "n", false, 12},
      {R"([{"name":"n","size":"abc"}])", 1, "n", "n", false, 0},
      {R"([{"name":"n","size":null}])", 1, "n", "n", false, -1},
      {R"([{"name":"n","size":true}])", 1, "n", "n", false, 1},
      {R"([{"name":"n","size":12.9,"is_folder":1}])", 1, "n", "n", true, 12},
      {R"({"items":{"a":1}})", 0, "", "", false, 0},
      {R"([1])", 0, "", "", false, 0},
      {R"([{"name":"a"},2])", 0, "", "", false, 0},
      {R"(not json)", 0, "", "", false, 0},
      {"", 0, "", "", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    QList<ProtocolEntry> e = ProtocolClient::parseListing(c.text, "b");
    ASSERT_EQ(e.size(), c.count);
    if (!c.count) continue;
    EXPECT_EQ(e[0].name, c.name);
    EXPECT_EQ(e[0].path, c.path);
    EXPECT_EQ(e[0].isFolder, c.folder);
    EXPECT_EQ(e[0].size, c.size);
  }
  QList<ProtocolEntry> e =
      ProtocolClient::parseListing(R"([{"name":"n","mtime_ms":1999,"locator":"smb://x","zz":[1]}])", "b");
  EXPECT_EQ(e[0].mtimeUnix, 1);
  EXPECT_EQ(e[0].url.value_or(""), "smb://x");
  // The raw text keeps members the reader has no field for, such as zz, with the keys sorted and
  // the slashes escaped.
  EXPECT_EQ(e[0].rawJSON, R"({"locator":"smb:\/\/x","mtime_ms":1999,"name":"n","zz":[1]})");
}

// The raw text of each listed entry is what tpJSONText writes for it, whatever the
// names hold: escapes, slashes, text beyond ASCII, a lone surrogate, numbers of every kind.
TEST(ProtocolClient, RawEntryTextsMatchTheJsonHelper) {
  // Control characters, text beyond ASCII, a character outside the 16-bit range and two halves of
  // surrogate pairs standing alone; the empty name is included as well.
  const QString names[] = {
      "plain.mkv", "a/b\\c\"d", QString("tab\there\nnl\r\b\f") + QChar(1) + QChar(0x1f) + QChar(0x7f),
      QString::fromUtf8("caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x8e\xac"), QString(QChar(0xd800)) + "x",
      QString("x") + QChar(0xdfff), ""};
  setUpRegistries();
  for (const QString& name : names) {
    SCOPED_TRACE(name.toStdString());
    QVariantMap item{{"name", name},
                     {"path", "/" + name},
                     {"folder", false},
                     {"size", 12345678901234LL},
                     {"mtime_ms", 1.5},
                     {"deep", QVariantList{name, true, QVariant::fromValue(nullptr), -7, 1e300, QVariantMap{{"z/", 0}, {"a", name}}}}};
    const QString text = tpJSONText(QVariantList{item});
    QList<ProtocolEntry> e = ProtocolClient::parseListing(text, "b");
    ASSERT_EQ(e.size(), 1);
    // The expected text goes through a write, a read and a second write, because reading may
    // change the kind of a number and the entry's raw text comes from text that has been read.
    EXPECT_EQ(e[0].rawJSON, tpJSONText(tpJSONObject(tpJSONText(item)).value_or(TpJSONObject())).toStdString())
        << text.toStdString();

    // The accessor's entries, through the fake backend: names come as UTF-8 there (so
    // no lone surrogate) and hold no "/".
    if (QString::fromUtf8(name.toUtf8()) != name) continue;
    // The slash is replaced because it parts folders in a path, and the empty name becomes "e" so
    // that the child has a name of its own.
    QString leaf = QString(name).replace('/', '_');
    QVariantMap node{{"name", ""}, {"children", QVariantList{QVariantMap{{"name", leaf.isEmpty() ? "e" : leaf}}}}};
    ASSERT_EQ(tpffa_fake_load_tree(tpJSONText(node).toUtf8().constData()), 0);
    ProtocolListResult r = ProtocolClient::shared().listViaTpffa("fake", "{}", "", "FAKE");
    ASSERT_TRUE(r.ok) << r.error.toStdString();
    ASSERT_EQ(r.entries.size(), 1);
    const ProtocolEntry& a = r.entries[0];
    EXPECT_EQ(a.rawJSON, accessorRaw(a));
  }
}

// A backend that names its items as the table says (SMB names them inside their share).
struct Named {
  // The bytes handed to the accessor as they stand, as UTF-8.
  const char* name;
  const char* path;
};
std::vector<Named> g_named;
int nOpen(void*, const char*) { return 0; }
// Fills a single page and reports that no more follow, so the table has to fit into the page's
// capacity. The items point into the string literals of g_named, which live as long as the
// program.
int nList(void*, const char*, tpffa_page* page) {
  size_t n = 0;
  for (; n < page->cap && n < g_named.size(); ++n) {
    tpffa_item& it = page->items[n];
    std::memset(&it, 0, sizeof it);
    it.struct_size = TPFFA_ITEM_V1_SIZE;
    // The flag for the address is set on odd items alone. Even items have an empty address and no
    // flag, so they must come out without one.
    it.fields = TPFFA_F_SIZE | (n % 2 ? TPFFA_F_LOCATOR : 0);
    it.name = const_cast<char*>(g_named[n].name);
    it.path = const_cast<char*>(g_named[n].path);
    it.is_folder = n % 3 == 0;
    it.size = int64_t(n) * 1000;
    it.locator = const_cast<char*>(n % 2 ? "smb://h/x y" : "");
  }
  page->count = n;
  page->more = 0;
  page->next_cursor = nullptr;
  return 0;
}
int nLocator(void*, const char*, char* out, size_t cap) {
  if (cap) out[0] = 0;
  return 0;
}
void nClose(void*) {}
const tpffa_backend kNamed = {TPFFA_BACKEND_V1_SIZE, "named", 0, nullptr, nOpen, nList, nullptr, nLocator, nClose};

// Texts read as a reading through QString gave them (what the entries held before they kept
// UTF-8; the accessor passes on valid UTF-8 only, edge characters included); inside a share,
// an item named relative to it gets the share in front, in its path and its raw text, and
// nothing else changes.
TEST(ProtocolClient, AccessorTextsAndShare) {
  setUpRegistries();
  ASSERT_EQ(tpffa_register(&kNamed), 0) << tpffa_last_error();
  // Some literals are split in two because a hex escape in C++ runs on over every hex digit that
  // follows: without the split the b of "bom" would become part of the last escape.
  g_named = {
      {"a.mkv", "Shows/a.mkv"},
      {"abs.mkv", "/media/abs.mkv"},
      {"back.mkv", "\\media\\back.mkv"},
      {"caf\xc3\xa9 \"q\".mkv", "Shows/caf\xc3\xa9 \"q\".mkv"},
      {"\xef\xbb\xbf" "bom.mkv", "\xef\xbb\xbf" "bom.mkv"},
      {"mid\xef\xbb\xbf" "bom.mkv", "Shows/\xef\xbb\xbf" "bom.mkv"},
      {"top\xf4\x8f\xbf\xbf", "nonchar\xef\xbf\xbe\xef\xbf\xbf"},
      {"tab\tnl\n\x01\x7f", "s/tab\tnl\n\x01\x7f"},
  };
  // The same table is listed twice, without a share and with one, so that the share's effect can
  // be told from everything else.
  const ProtocolListResult bare = ProtocolClient::shared().listViaTpffa("named", "{}", "/", "SMB3");
  const ProtocolListResult shared = ProtocolClient::shared().listViaTpffa("named", "{}", "/", "SMB3", "media");
  ASSERT_TRUE(bare.ok && shared.ok) << bare.error.toStdString() << shared.error.toStdString();
  ASSERT_EQ(bare.entries.size(), qsizetype(g_named.size()));
  ASSERT_EQ(shared.entries.size(), qsizetype(g_named.size()));
  for (size_t i = 0; i < g_named.size(); ++i) {
    SCOPED_TRACE(g_named[i].path);
    const ProtocolEntry& a = bare.entries[qsizetype(i)];
    EXPECT_EQ(a.name, QString::fromUtf8(g_named[i].name).toStdString());
    EXPECT_EQ(a.path, QString::fromUtf8(g_named[i].path).toStdString());
    EXPECT_EQ(a.rawJSON, accessorRaw(a));
    ProtocolEntry want = a;
    const char c = g_named[i].path[0];
    // A path that starts with either slash already counts as complete and stays as it is; others
    // get the share in front, so "Shows/a.mkv" becomes "media/Shows/a.mkv". Comparing the whole
    // entry proves that name, size and address are unchanged.
    if (c != '/' && c != '\\') want.path = "media/" + want.path;
    want.rawJSON = accessorRaw(want);
    EXPECT_EQ(shared.entries[qsizetype(i)], want);
  }
  EXPECT_EQ(bare.entries[1].url.value_or(""), "smb://h/x y");
  EXPECT_FALSE(bare.entries[0].url.has_value());
}

// The usual listing is read without Qt's JSON: every entry, its fields and its raw text
// stay what the Qt reading gives, on a large plain listing and on the texts that reading
// alone handles (repeated members, keys out of UTF-16 order, escapes, numbers Qt keeps as
// doubles, invalid or extended text).
::testing::AssertionResult sameEntries(const QList<ProtocolEntry>& a, const QList<ProtocolEntry>& b) {
  // Comparing the sizes first keeps the loop from indexing past the end of the shorter list.
  if (a.size() != b.size()) return ::testing::AssertionFailure() << a.size() << " entries against " << b.size();
  for (qsizetype i = 0; i < a.size(); ++i)
    if (!(a[i] == b[i]))
      return ::testing::AssertionFailure()
             << "entry " << i << ": " << a[i].name << " | " << a[i].path << " | " << a[i].isFolder << " "
             << a[i].size << " " << a[i].mtimeUnix << " " << a[i].url.value_or("-") << " | " << a[i].rawJSON
             << "\nagainst " << b[i].name << " | " << b[i].path << " | " << b[i].isFolder << " " << b[i].size << " "
             << b[i].mtimeUnix << " " << b[i].url.value_or("-") << " | " << b[i].rawJSON;
  return ::testing::AssertionSuccess();
}

TEST(ProtocolClient, ListingReadersAgree) {
  std::string big = "[";
  const char* names[] = {"plain.mkv", "a/b", "q\\\"uote\\\\", "tab\\there\\nnl\\r\\b\\f", "caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x8e\xac",
                         "\xef\xbb\xbf" "bom", "\xee\x80\x80" "pua", "", "\x7f"};
  for (int i = 0; i < 2000; ++i) {
    // The names are already escaped for JSON, since they are put between quotes as they are; the
    // number added makes each one distinct.
    const std::string n = names[i % std::size(names)] + std::to_string(i);
    if (i) big += ',';
    // Two rows in three are plain ones; every third, starting with the first, uses other
    // spellings, a null, a size in quotes, an empty address and unsorted keys. Row 1 is a plain
    // one with size 1000003 - 5 = 999998.
    big += i % 3 ? R"({"name":")" + n + R"(","path":"/d/)" + n + R"(","folder":)" + (i % 7 ? "false" : "true") +
                       R"(,"size":)" + std::to_string(i * 1000003LL - 5) + R"(,"mtime_ms":)" +
                       std::to_string(1700000000000LL + i) + R"(,"locator":"smb://h/)" + n + R"("})"
                 : R"({"Name":")" + n + R"(","FullName":null,"IsFolder":)" + std::to_string(i % 2) +
                       R"(,"size":")" + std::to_string(i) + R"(","url":"","id":")" + n + R"(","Zed":true,"a":-0})";
  }
  big += "]";
  const std::string cases[] = {
      big,
      "{\"count\":2,\"items\":" + big + "}",
      R"([{"name":"a","name":"b","path":"p"}])",
      R"({"items":[{"name":"a"}],"items":[{"name":"b"}]})",
      "[{\"\xee\x80\x80\":1,\"\xf0\x9f\x8e\xac\":2,\"name\":\"k\"}]",
      R"([{"name":"\u00e9\ud800","path":"\/x"}])",
      R"([{"name":"u","size":9223372036854775807,"mtime_ms":9223372036854775808}])",
      R"([{"name":"r","size":1e400,"mtime_ms":2.5e3}])",
      R"([{"name":"n","size":-9223372036854775808,"folder":0,"is_folder":-1}])",
      R"([{"name":"deep","x":{"y":[1,{"z":null}]}}])",
      "[{\"name\":\"bad\xff\"}]",
      "\xef\xbb\xbf[{\"name\":\"bom\"}]",
      "[{\"name\":\"\xef\xbb\xbf" "bom\",\"path\":\"\xef\xbb\xbf\"}]",
      R"([{"name":"a"},[]])",
      R"({"items":{}})",
      "[]",
      "{}",
      R"([{}])",
      R"([{"name":"a"}] x)",
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text.substr(0, 120));
    // The reading through Qt is the reference. The same bytes then go to the UTF-8 reader directly
    // and to parseListing as a QString, and both must give equal entries, on malformed input too.
    const QList<ProtocolEntry> qt = ProtocolClient::parseListingQt(QString::fromUtf8(text.data(), qsizetype(text.size())), "b");
    EXPECT_TRUE(sameEntries(ProtocolClient::parseListingUtf8(text, "b"), qt));
    EXPECT_TRUE(sameEntries(ProtocolClient::parseListing(QString::fromUtf8(text.data(), qsizetype(text.size())), "b"), qt));
  }
  // Agreement alone would also hold if all readers returned nothing, so the count shows that the
  // large listing was really read.
  EXPECT_EQ(ProtocolClient::parseListingQt(QString::fromStdString(big), "b").size(), 2000);
}

TEST(ProtocolClient, StreamURLAnswerReader) {
  ProtocolStreamURLResult r = ProtocolClient::parseStreamURL(R"({"url":"u","headers":{"A":"x","N":5,"E":"","O":{}}})");
  EXPECT_TRUE(r.ok);
  // A is kept, and so is N with its number as text; the empty E and the object O are left out,
  // which leaves two.
  EXPECT_EQ(r.headers.size(), 2);
  EXPECT_EQ(r.headers.value("N"), "5");
  for (const char* t : {R"({"headers":{}})", R"({"url":5})"}) {
    r = ProtocolClient::parseStreamURL(t);
    // The code stays 0 because the handler itself reported no failure, so a caller has to test ok
    // and not rc. An address that is not a text counts as empty.
    EXPECT_EQ(r.rc, 0);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "empty url in tprch_stream_url");
  }
  r = ProtocolClient::parseStreamURL("[]");
  // An answer that is valid JSON but not an object is rejected with a code of its own, unlike an
  // object that lacks the address.
  EXPECT_EQ(r.rc, -5);
  EXPECT_EQ(r.error, "invalid tprch_stream_url JSON");
}
