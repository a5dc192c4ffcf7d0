#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <dirent.h>
#include <fstream>
#include <string>

#include "file_backend.h"
#include "helpers.h"

using TpisFileStore = Store;

namespace {

using tp_test::read_file;

bool exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

int count_entries(const std::string& dir) {
  int n = 0;
  DIR* d = opendir(dir.c_str());
  if (!d) return -1;
  while (dirent* e = readdir(d))
    if (e->d_name[0] != '.' || (e->d_name[1] && e->d_name[1] != '.')) ++n;
  closedir(d);
  return n;
}

}  // namespace

TEST_F(TpisFileStore, SaveLoadAndMissingFilesMeanEmpty) {
  TempDir tmp;
  FileBackend fb(tmp.path);
  ASSERT_EQ(tpis_set_backend(&fb.table), 0);
  ASSERT_EQ(tpis_load(), 0);  // neither file exists yet
  tpis_set_i64(0, "c", "k", 42);
  tpis_fav_add("tok", "m", "n");
  tpis_playlist_add("p", "P");
  ASSERT_EQ(tpis_save(), 0);
  std::string local = read_file(fb.path(0));
  EXPECT_EQ(local, S(tpis_dump_json(0)));
  EXPECT_EQ(count_entries(tmp.path), 2);  // no temp files left behind

  tpis_shutdown();
  tpis_set_backend(&fb.table);
  ASSERT_EQ(tpis_load(), 0);
  int64_t v = 0;
  EXPECT_EQ(tpis_get_i64(0, "c", "k", &v), 0);
  EXPECT_EQ(v, 42);
  EXPECT_STREQ(tpis_playlist_name("p"), "P");
}

// A scope file that exists but cannot be read must survive the next save.
TEST_F(TpisFileStore, UnreadableScopeFileIsNotOverwritten) {
  TempDir tmp;
  FileBackend fb(tmp.path);
  tpis_set_backend(&fb.table);
  tpis_set_i64(1, "c", "k", 1);
  ASSERT_EQ(tpis_save(), 0);
  std::string roaming = read_file(fb.path(1));

  // The local "file" is a folder: open works, read fails with EISDIR.
  ASSERT_EQ(unlink(fb.path(0).c_str()), 0);
  ASSERT_EQ(mkdir(fb.path(0).c_str(), 0700), 0);
  std::string marker = fb.path(0) + "/keep";
  std::ofstream(marker) << "x";
  tpis_shutdown();
  tpis_set_backend(&fb.table);
  EXPECT_EQ(tpis_load(), -9);
  EXPECT_EQ(fb.last_errno, EISDIR);
  EXPECT_STREQ(tpis_last_error(), "local: backend load failed (-2)");
  EXPECT_EQ(tpis_scope_load_failed(0), 1);
  EXPECT_EQ(tpis_key_count(1, "c"), 1);  // roaming loaded fine
  tpis_set_i64(0, "c", "new", 2);
  EXPECT_EQ(tpis_save(), -6);
  EXPECT_STREQ(tpis_last_error(),
               "local store failed to load; refusing to overwrite it (D22). Fix it or reset the scope (armed).");
  EXPECT_TRUE(exists(marker));
  EXPECT_EQ(read_file(fb.path(1)), roaming);
}

TEST_F(TpisFileStore, StoreFolderThatIsAFileIsAFailureNotEmpty) {
  TempDir tmp;
  std::string notdir = tmp.path + "/plain";
  std::ofstream(notdir) << "I am a file";
  FileBackend fb(notdir);
  tpis_set_backend(&fb.table);
  EXPECT_EQ(tpis_load(), -9);
  EXPECT_EQ(fb.last_errno, ENOTDIR);
  EXPECT_EQ(tpis_scope_load_failed(0), 1);
  EXPECT_EQ(tpis_scope_load_failed(1), 1);
  EXPECT_EQ(tpis_save(), -6);
  EXPECT_EQ(read_file(notdir), "I am a file");
}

// A read error on a file that holds data: the data must still be there after save.
TEST_F(TpisFileStore, ReadErrorOnExistingFileKeepsItsData) {
  TempDir tmp;
  FileBackend fb(tmp.path);
  tpis_set_backend(&fb.table);
  tpis_fav_add("precious", "m", "n");
  ASSERT_EQ(tpis_save(), 0);
  std::string before = read_file(fb.path(0));

  tpis_shutdown();
  tpis_set_backend(&fb.table);
  fb.read_error = EIO;
  EXPECT_EQ(tpis_load(), -9);
  EXPECT_EQ(tpis_fav_count(nullptr), 0);  // nothing was read
  tpis_fav_add("other", "", "");
  EXPECT_EQ(tpis_save(), -6);
  EXPECT_EQ(read_file(fb.path(0)), before);

  fb.read_error = 0;
  ASSERT_EQ(tpis_load(), 0);
  EXPECT_EQ(tpis_fav_contains("precious"), 1);
  EXPECT_EQ(tpis_save(), 0);
}

// The process dies after the new text is written to the temp file and before the
// rename: the previous file must be intact and still load.
TEST_F(TpisFileStore, CrashBetweenWriteAndRenameKeepsPreviousFile) {
  TempDir tmp;
  FileBackend fb(tmp.path);
  tpis_set_backend(&fb.table);
  tpis_set_str(0, "c", "k", "old");
  ASSERT_EQ(tpis_save(), 0);
  std::string before = read_file(fb.path(0));

  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    tpis_set_str(0, "c", "k", "new");
    fb.before_rename = [] { _exit(0); };
    tpis_save();
    _exit(3);  // not reached
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(read_file(fb.path(0)), before);
  EXPECT_EQ(count_entries(tmp.path), 3);  // the two files and the abandoned temp file

  tpis_shutdown();
  tpis_set_backend(&fb.table);
  ASSERT_EQ(tpis_load(), 0);
  const char* s = nullptr;
  ASSERT_EQ(tpis_get_str(0, "c", "k", &s), 0);
  EXPECT_STREQ(s, "old");
}
