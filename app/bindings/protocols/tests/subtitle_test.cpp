/*
 * Runs SubtitleSearchEngine against local Python servers and temporary folders, so no public
 * service is asked. A network test starts its servers, points provider bits at them with setHost,
 * searches, and then downloads by the id of a found item, in that order, because ids index the
 * results of the search before. The folder tests steer the engine through XDG variables, which are
 * process-wide, so a test that depends on one sets it first. The naming tests call static
 * functions on tables of cases and need neither server nor files.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "subtitle_search_engine.h"
#include "tp_testsupport.h"

namespace {

// Gives URLs as QString for setHost. The qualified call reaches the base version, which this one
// hides.
struct StandIn : tp_test::PortChild {
  QString url(const char* path) const { return QString::fromStdString(PortChild::url(path)); }
};

// The first item of that provider, or null. The pointer leads into r.items, so the response must
// outlive it unchanged.
const SubtitleSearchItem* byProvider(const SubtitleSearchResponse& r, int64_t bit) {
  for (const auto& it : r.items)
    if (it.providerBit == bit) return &it;
  return nullptr;
}

// Permission bits with the file type masked off. A failed stat gives 0, so a missing folder cannot
// pass a check for 0700.
mode_t modeOf(const QString& p) {
  struct stat st;
  return ::stat(p.toLocal8Bit().constData(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

}  // namespace

TEST(SubtitleSearch, SearchAndDownloadThroughStandIns) {
  tp_test::TempDir dir("tp-subs");
  const std::string media = dir / "Movie 2020.mkv";
  {
    std::ofstream f(media, std::ios::binary);
    uint32_t x = 7;
    // A fixed seed gives the same bytes, and so the same hashes, on every run. The shift takes the
    // higher bits, as the low bits of such a generator repeat quickly: 7 becomes 3429651764, whose
    // bits 16 to 23 are 0x6C, the first byte.
    for (int i = 0; i < 200000; ++i) f.put(char((x = x * 1103515245u + 12345u) >> 16));
  }
  const std::string subText = "1\r\n00:00:01,000 --> 00:00:02,000\r\nHallo\r\n";
  // The temporary stream closes at the end of the statement, so the file is complete before a
  // server is told of it.
  std::ofstream(dir / "sub.srt", std::ios::binary) << subText;
  const std::string run = dir / "run";
  std::filesystem::create_directories(run);
  // Must be set before the downloads below that name no folder: they go to a subfolder of this
  // one.
  setenv("XDG_RUNTIME_DIR", run.c_str(), 1);

  SubtitleSearchEngine engine;
  EXPECT_NE(engine.version(), "?");
  MediaHashResult h = engine.hashLocalFile(QString::fromStdString(media));
  ASSERT_TRUE(h.hasHashes());
  EXPECT_EQ(h.fileSize, 200000);
  EXPECT_EQ(h.osdbHash.size(), 16);

  StandIn osdb, web;
  // The server gets the hash and size as arguments, so the file has to be hashed before this
  // point.
  ASSERT_TRUE(osdb.start({"python3", "-u", TP_SUBFETCH_SCRIPTS "/osdb_stand_in.py", h.osdbHash.toStdString(),
                          "200000", dir / "sub.srt"}))
      << "python3 xmlrpc stand-in did not start";
  ASSERT_TRUE(web.start({"python3", "-u", TP_SUBFETCH_SCRIPTS "/http_stand_in.py", h.shooterHash.toStdString(),
                         dir / "sub.srt"}))
      << "python3 http stand-in did not start";
  ASSERT_TRUE(engine.setHost(1, web.url("/api/subapi.php")));
  ASSERT_TRUE(engine.setHost(2, osdb.url("/xml-rpc")));
  ASSERT_TRUE(engine.setHost(4, web.url("/api/hub")));
  EXPECT_FALSE(engine.setHost(4, QString("ftp://x/")));
  // Cut to 32 bits, this provider bit would become 0.
  EXPECT_FALSE(engine.setHost(int64_t(1) << 33, web.url("/")));

  // Mask 3 is 1|2, so provider 4 is not asked, yet it still has a status row below. With an empty
  // query the file's name is used.
  SubtitleSearchResponse r = engine.search(QString::fromStdString(media), "", "de", 3);
  ASSERT_TRUE(r.ok) << r.error.toStdString();
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.query, "Movie 2020.mkv");
  EXPECT_EQ(r.hashes, h);
  ASSERT_EQ(r.providerStatuses.size(), 3);
  EXPECT_EQ(r.providerStatuses[0].providerName, "Shooter");
  EXPECT_EQ(r.providerStatuses[0].statusName, "working");
  EXPECT_EQ(r.providerStatuses[2].providerBit, 4);
  const SubtitleSearchItem* shooter = byProvider(r, 1);
  ASSERT_TRUE(shooter);
  EXPECT_EQ(shooter->filename, "Movie.srt");

  // Into the per-user folder, 0700, a new name each time.
  SubtitleDownloadResult d1 = engine.download(shooter->id);
  ASSERT_TRUE(d1.ok) << d1.error.toStdString();
  SubtitleDownloadResult d2 = engine.download(shooter->id);
  ASSERT_TRUE(d2.ok) << d2.error.toStdString();
  const QString folder = QString::fromStdString(run) + "/tp2027-subtitles";
  EXPECT_EQ(QFileInfo(*d1.fileURL).path(), folder);
  EXPECT_EQ(modeOf(folder), 0700u);
  EXPECT_NE(*d1.fileURL, *d2.fileURL);
  // The suffix of eight upper-case hex digits is what keeps two downloads of one item apart.
  EXPECT_TRUE(QRegularExpression("^Movie-[0-9A-F]{8}\\.srt$").match(QFileInfo(*d1.fileURL).fileName()).hasMatch())
      << d1.fileURL->toStdString();
  EXPECT_EQ(d1.byteCount, int64_t(subText.size()));
  EXPECT_EQ(tp_test::read_file(d1.fileURL->toStdString()), subText);
  EXPECT_EQ(d1.ext, ".srt");

  // The two ids just outside the valid range, which ends at size - 1.
  for (int64_t bad : {int64_t(-1), int64_t(r.items.size())}) {
    SubtitleDownloadResult d = engine.download(bad);
    EXPECT_FALSE(d.ok);
    EXPECT_EQ(d.rc, 6);
    EXPECT_EQ(d.error, "subtitle index " + QString::number(bad) + " out of range (0..<" +
                           QString::number(r.items.size()) + ")");
  }

  // A folder that cannot be written: the chosen extension stays.
  const std::string file = dir / "plainfile";
  std::ofstream(file) << "x";
  // The parent here is a regular file, so creating the folder fails for root too, which missing
  // permissions would not ensure.
  SubtitleDownloadResult w = engine.download(shooter->id, QString::fromStdString(file + "/sub"));
  EXPECT_FALSE(w.ok);
  EXPECT_EQ(w.rc, -1);
  EXPECT_EQ(w.ext, ".srt");
  EXPECT_TRUE(w.error.startsWith("write failed: ")) << w.error.toStdString();
}

TEST(SubtitleSearch, NothingToSearchWith) {
  SubtitleSearchEngine engine;
  // Neither a file nor a text is given, so the search fails although the mask names three
  // providers.
  SubtitleSearchResponse r = engine.search(std::nullopt, "", "", 7);
  EXPECT_EQ(r.rc, 6);
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(r.items.isEmpty());
  EXPECT_FALSE(r.error.isEmpty());
  EXPECT_EQ(r.providerStatuses.size(), 3);
  // A missing file still gives its name as the query, without hashes.
  r = engine.search(QString("/nonexistent/Some Film.mkv"), "", "en", 4);
  EXPECT_EQ(r.query, "Some Film.mkv");
  EXPECT_FALSE(r.hashes.hasHashes());
  EXPECT_EQ(engine.hashLocalFile(""), MediaHashResult());
  // A mask the library cannot take is refused before it, not cut to 32 bits.
  r = engine.search(std::nullopt, "x", "en", (int64_t(1) << 32) | 4);
  // Cut to 32 bits, the mask 4294967300 would be 4, a valid provider, and the search would wrongly
  // go ahead.
  EXPECT_EQ(r.rc, 6);
  EXPECT_EQ(r.error, "provider mask out of range");
  EXPECT_EQ(r.providerStatuses.size(), 3);
}

TEST(SubtitleSearch, DefaultFolderIsPrivate) {
  tp_test::TempDir dir("tp-subs");
  setenv("XDG_RUNTIME_DIR", dir.path.c_str(), 1);
  // The umask may take bits from mkdir's mode, so the chmod after it makes the folder really 0777.
  const QString folder = QString::fromStdString(dir / "tp2027-subtitles");
  ::mkdir(folder.toLocal8Bit().constData(), 0777);
  ::chmod(folder.toLocal8Bit().constData(), 0777);
  QString err;
  EXPECT_EQ(SubtitleSearchEngine::defaultDownloadDirectory(&err), folder) << err.toStdString();
  EXPECT_EQ(modeOf(folder), 0700u) << "opened up: closed again";
  if (getuid() == 0) {  // only root can hand a folder to another user
    ASSERT_EQ(::chown(folder.toLocal8Bit().constData(), 12345, 12345), 0);
    EXPECT_EQ(SubtitleSearchEngine::defaultDownloadDirectory(&err), "");
    EXPECT_TRUE(err.endsWith("is owned by another user")) << err.toStdString();
  }
  ::rmdir(folder.toLocal8Bit().constData());
  // The link leads to a real folder, so a check that follows links would accept it. The rmdir
  // before it frees the name, without which symlink would fail.
  ASSERT_EQ(::symlink("/tmp", folder.toLocal8Bit().constData()), 0);
  EXPECT_EQ(SubtitleSearchEngine::defaultDownloadDirectory(&err), "");
  EXPECT_TRUE(err.endsWith("is not a folder")) << err.toStdString();
  // Without a runtime folder: the user's cache folder.
  unsetenv("XDG_RUNTIME_DIR");
  setenv("XDG_CACHE_HOME", (dir / "cache").c_str(), 1);
  EXPECT_EQ(SubtitleSearchEngine::defaultDownloadDirectory(&err), QString::fromStdString(dir / "cache/tp2027-subtitles"));
}

// The rows show the order of choice: a reported word of one to five letters or digits, lower-cased
// and given its dot; then a known extension of the file name; then the content; and .srt when
// nothing matches. So "srt2x" is taken and "subrip", with six letters, is not.
TEST(SubtitleDownloadNaming, ExtensionChoice) {
  const QByteArray srt = "1\n00:00:01,000 --> 00:00:02,000\nx\n";
  const QByteArray vtt = "WEBVTT\n\n00:01.000 --> 00:02.000\nx\n";
  // A UTF-8 byte order mark stands before the marker and must not hide it.
  const QByteArray ass = "\xEF\xBB\xBF[Script Info]\nTitle: x\n";
  // 250 blanks and the 13 bytes of the marker end at byte 263, past the 256 that are looked at.
  QByteArray lateAss = QByteArray(250, ' ') + "[Script Info]";
  // The two-byte letter starts at the last of the first 256 bytes, so the cut leaves half a
  // character, which must do no harm.
  QByteArray cutUtf8 = QByteArray(255, 'a') + "\xC3\xA4";
  // The length is given because the data holds zero bytes, at the first of which a plain C string
  // would end.
  QByteArray utf16 = QByteArray("\xFF\xFE[\0S\0", 6);
  struct Case {
    const char* reported;
    QByteArray data;
    const char* filename;
    const char* want;
  } cases[] = {
      {".SRT", srt, "a", ".srt"},
      {"srt", srt, "a", ".srt"},
      {"SUB", srt, "a", ".sub"},
      {".srt2x", srt, "a", ".srt2x"},
      {"subrip", srt, "a", ".srt"},   // too long: sniffed
      {".", vtt, "a", ".vtt"},        // no word after the dot: sniffed
      {"s/../x", vtt, "a", ".vtt"},   // not [a-z0-9]+: sniffed
      {".a b", ass, "a", ".ass"},
      {"", srt, "Movie.ASS", ".ass"},  // a known extension of the name wins over the content
      {"", vtt, "Movie", ".vtt"},
      {"", ass, "Movie.txt", ".ass"},
      {"", lateAss, "x", ".srt"},      // the marker is not wholly within 256 bytes
      {"", cutUtf8 + "[Script Info]", "x", ".srt"},
      {"", utf16, "x", ".srt"},
      {"", utf16, "x.LRC", ".lrc"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(SubtitleSearchEngine::chooseExtension(c.reported, c.data, c.filename), c.want)
        << "reported '" << c.reported << "' name " << c.filename;
}

// Only the last extension goes, and separators and control characters become underscores:
// "../../etc/x.srt" loses ".srt" and turns into ".._.._etc_x", a single path component. Names with
// nothing left but blanks become "subtitle".
TEST(SubtitleDownloadNaming, BaseNames) {
  struct Case {
    const char* filename;
    const char* want;
  } cases[] = {
      {"Some Movie.srt", "Some Movie"},
      {"../../etc/x.srt", ".._.._etc_x"},
      {"   ", "subtitle"},
      {":::", "___"},
      {".hidden", ".hidden"},
      {"a.b.c", "a.b"},
      {"dir/", "dir"},
      {"Émilie\tß.srt", "Émilie_ß"},
      {"x\n.srt", "x_"},
      {"", "subtitle"},
  };
  for (const Case& c : cases) EXPECT_EQ(SubtitleSearchEngine::baseNameFor(QString::fromUtf8(c.filename)), QString::fromUtf8(c.want)) << c.filename;
}

TEST(SubtitleSearch, ProviderNamesAndLanguages) {
  // 7 is three bits at once and 16 is an unknown bit, so both get the numbered fallback name.
  struct Case {
    int64_t bit;
    const char* name;
  } cases[] = {{1, "Shooter"}, {2, "OpenSubtitles"}, {4, "Subvault"}, {8, "Netease"}, {7, "Provider(7)"},
               {16, "Provider(16)"}};
  for (const Case& c : cases) EXPECT_EQ(SubtitleSearchEngine::providerName(c.bit), c.name);
  SubtitleSearchEngine engine;
  QList<SubtitleLanguageOption> langs = engine.supportedLanguages();
  ASSERT_FALSE(langs.isEmpty());
  for (const auto& l : langs) EXPECT_TRUE(!l.iso6392.isEmpty() && !l.name.isEmpty());
}

TEST(SubtitleSearch, LinksElsewhereAreRefused) {
  tp_test::TempDir dir("tp-subs");
  const std::string media = dir / "m.mkv";
  std::ofstream(media, std::ios::binary) << std::string(300000, 'm');
  StandIn shooter;
  ASSERT_TRUE(shooter.start({"python3", "-u", TP_SOURCE_ROOT "/app/bindings/protocols/tests/hostile_shooter.py"}))
      << "python3 stand-in did not start";
  SubtitleSearchEngine engine;
  ASSERT_TRUE(engine.setHost(1, shooter.url("/api/subapi.php")));
  SubtitleSearchResponse r = engine.search(QString::fromStdString(media), "", "en", 1);
  // Links of other schemes never become results; the redirect to a local file does.
  ASSERT_EQ(r.items.size(), 2) << r.error.toStdString();
  // Item 0 passes the search because its own link looks ordinary; the refusal has to come when the
  // download meets the redirect.
  SubtitleDownloadResult moved = engine.download(0, QString::fromStdString(dir.path));
  EXPECT_FALSE(moved.ok);
  EXPECT_NE(moved.rc, 0);
  EXPECT_FALSE(moved.fileURL.has_value());
  SubtitleDownloadResult d = engine.download(1, QString::fromStdString(dir.path));
  ASSERT_TRUE(d.ok) << d.error.toStdString();
  EXPECT_EQ(d.ext, ".srt") << "an extension that is not a plain word is sniffed";
  // With the slashes replaced, the name cannot climb out of the chosen folder, which the next
  // check confirms.
  EXPECT_TRUE(QFileInfo(*d.fileURL).fileName().startsWith(".._.._evil.._.._x-")) << d.fileURL->toStdString();
  EXPECT_EQ(QFileInfo(*d.fileURL).path(), QString::fromStdString(dir.path));
}
