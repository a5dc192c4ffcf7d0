/*
 * Checks how a local media library lists a folder, classifies file names and orders them. The
 * listing tests build real temporary directories, fill them through `touch`, call `list` and
 * compare names, counts, the suggested action and the error state. The error test reuses one
 * library object over several calls, because the last error outlives the call that set it. The
 * classification and ordering tests work on plain names and create no files.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "local_library.h"
#include "tp_testsupport.h"

using namespace tpshell;

namespace {
// The temporary stream is destroyed at the end of the statement, which flushes and closes the
// file, so a listing made afterwards sees its full size.
void touch(const std::string &p, const std::string &content = "x") { std::ofstream(p) << content; }
std::vector<std::string> names(const std::vector<BrowseItem> &v) {
  std::vector<std::string> out;
  for (const auto &b : v) out.push_back(b.name);
  return out;
}
}  // namespace

TEST(LocalLibrary, TinyFolders) {
  struct Case {
    const char *what;
    std::vector<std::string> files;
    std::vector<std::string> listed;
    // Counts the files left out of `listed`, hidden ones included: "type table" creates four
    // files, lists two and expects 2 here.
    int64_t filteredOut;
    // The action does not follow from the listed names alone: a lone subtitle lists nothing yet
    // gives "open_files", while a folder with only hidden files gives "empty".
    const char *action;
  } cases[] = {
      {"hidden only", {".DS_Store", ".hidden.mkv"}, {}, 2, "empty"},
      {"subtitle only", {"a.srt"}, {}, 1, "open_files"},
      {"cue sheet", {"disc.cue", "disc.flac"}, {"disc.cue", "disc.flac"}, 0, "open_cue"},
      {"natural order", {"ep10.mkv", "Ep9.MKV", "ep1.mp4"}, {"ep1.mp4", "Ep9.MKV", "ep10.mkv"}, 0, "open_files"},
      {"type table", {"a.ts", "b.xyz", "c", "d.ogv"}, {"a.ts", "d.ogv"}, 2, "open_files"},
  };
  for (const auto &c : cases) {
    // Created inside the loop so that files of one case cannot show up in the counts of the next.
    tp_test::TempDir tmp("tpshell-local");
    for (const auto &f : c.files) touch(tmp / f);
    LocalLibrary lib;
    LocalListing l = lib.list(tmp.path);
    EXPECT_EQ(names(l.files), c.listed) << c.what;
    EXPECT_EQ(l.filteredOut, c.filteredOut) << c.what;
    EXPECT_EQ(l.action, c.action) << c.what;
    EXPECT_FALSE(l.error) << c.what;
    EXPECT_EQ(lib.lastError(), "") << c.what;
  }
}

TEST(LocalLibrary, FoldersAndFileFacts) {
  tp_test::TempDir tmp("tpshell-local");
  for (const char *d : {"Season 10", "Season 9", ".git", "season 2"}) ::mkdir((tmp / d).c_str(), 0755);
  tp_test::TempDir other("tpshell-linked");
  // A symbolic link to a directory has to be listed among the folders, under the name of the link
  // and not of its target.
  ASSERT_EQ(::symlink(other.path.c_str(), (tmp / "Linked").c_str()), 0);
  touch(tmp / "empty.mkv", "");
  touch(tmp / "old.mp4", "1234");
  // Sets both times of old.mp4 to the epoch, which makes 0 a genuine modification time; the
  // freshly written empty.mkv must report more than 0.
  struct timespec times[2] = {{0, 0}, {0, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (tmp / "old.mp4").c_str(), times, 0), 0);

  LocalLibrary lib;
  LocalListing l = lib.list(tmp.path);
  // Case is ignored and digit runs compare as numbers, so "season 2" precedes "Season 9" and that
  // precedes "Season 10". The hidden ".git" is left out.
  EXPECT_EQ(names(l.folders), (std::vector<std::string>{"Linked", "season 2", "Season 9", "Season 10"}));
  ASSERT_EQ(l.files.size(), 2u);
  const BrowseItem &empty = l.files[0], &old = l.files[1];
  EXPECT_EQ(empty.name, "empty.mkv");
  EXPECT_EQ(empty.size, 0);
  EXPECT_GT(empty.mtimeUnix, 0);
  EXPECT_EQ(old.size, 4);
  EXPECT_EQ(old.mtimeUnix, 0);
  EXPECT_EQ(old.path, tmp / "old.mp4");
  EXPECT_EQ(old.url, old.path);
  // `/` binds tighter than `+`, so this is a colon followed by the full path.
  EXPECT_EQ(old.id(), ":" + tmp / "old.mp4");
  EXPECT_EQ(old.runtimeType, "TPFS");
  EXPECT_FALSE(l.folders[0].url);
  EXPECT_TRUE(l.folders[0].isFolder);
  EXPECT_EQ(l.all().size(), 6u);
}

TEST(LocalLibrary, NamesThatAreNotUtf8KeepTheirBytes) {
  tp_test::TempDir tmp("tpshell-local");
  // The byte E9 would need continuation bytes after it in UTF-8, and a dot is none, so the name is
  // invalid UTF-8. It must come back byte for byte, or the path would no longer open the file.
  std::string latin1 = "caf\xe9.mkv";
  touch(tmp / latin1, "abc");
  LocalLibrary lib;
  LocalListing l = lib.list(tmp.path);
  ASSERT_EQ(l.files.size(), 1u);
  EXPECT_EQ(l.files[0].name, latin1);
  EXPECT_EQ(l.files[0].path, tmp / latin1);
  EXPECT_EQ(l.files[0].size, 3);
}

TEST(LocalLibrary, MissingFolderKeepsItsError) {
  tp_test::TempDir tmp("tpshell-local");
  LocalLibrary lib;
  LocalListing l = lib.list(tmp / "missing");
  EXPECT_EQ(l.action, "error");
  ASSERT_TRUE(l.error);
  EXPECT_NE(l.error->find("missing"), std::string::npos);
  EXPECT_EQ(lib.lastError(), *l.error);
  touch(tmp / "a.mkv");
  LocalListing ok = lib.list(tmp.path);
  EXPECT_FALSE(ok.error);
  // A later successful listing leaves the stored error in place; whether a given call failed is
  // told by the `error` of its own listing.
  EXPECT_EQ(lib.lastError(), *l.error);

  // A path that exists but is a regular file is an error too, not an empty folder.
  touch(tmp / "plain");
  EXPECT_EQ(lib.list(tmp / "plain").action, "error");
}

TEST(LocalLibrary, ClassifyAndPlayability) {
  LocalLibrary lib;
  struct Case {
    const char *name;
    LocalLibrary::Kind kind;
    // Playability is separate from the kind: "a.m2v" is unknown yet playable, while "a.iso" has a
    // known kind and is not.
    bool playable;
  } cases[] = {{"Movie.MKV", LocalLibrary::Kind::video, true},   {"a.flac", LocalLibrary::Kind::audio, true},
               {"a.srt", LocalLibrary::Kind::subtitle, false},   {"a.jpg", LocalLibrary::Kind::picture, false},
               {"a.iso", LocalLibrary::Kind::discImage, false},  {"a.cue", LocalLibrary::Kind::cue, true},
               {"a.m2v", LocalLibrary::Kind::unknown, true},     {"noext", LocalLibrary::Kind::unknown, false},
               {"a.xyz", LocalLibrary::Kind::unknown, false}};
  for (const auto &c : cases) {
    EXPECT_EQ(lib.classify(c.name), c.kind) << c.name;
    EXPECT_EQ(lib.isPlayable(c.name), c.playable) << c.name;
  }
  EXPECT_FALSE(LocalLibrary::kindFromRaw(8));
  EXPECT_EQ(LocalMedia::allExtensions().size(), 18u);
  for (const auto &e : LocalMedia::allExtensions()) EXPECT_TRUE(LocalMedia::isAudioVisualExtension(e)) << e;
}

TEST(NaturalOrder, Table) {
  struct Case {
    const char *a, *b;
    // "x2" and "x02" are false both ways round, so they rank as equal. "file9z" comes before
    // "file10a" because 9 < 10 decides before the letters behind the digits are reached.
    bool less;
  } cases[] = {{"Season 9", "Season 10", true}, {"a", "B", true},  {"B", "a", false}, {"x2", "x02", false},
               {"x02", "x2", false},            {"ab", "abc", true}, {"file9z", "file10a", true}};
  for (const auto &c : cases) EXPECT_EQ(naturalLess(c.a, c.b), c.less) << c.a << " < " << c.b;
}
