// The disk cache, bundles, guarded inflation, content hash and fake transport.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "internal.h"
#include "util.h"

using namespace tptf_test;

namespace {

// Gives each test a temporary cache dir with an empty runtimetemplates folder in it. Tests put
// files straight into that folder, then run the library over it and check entries, messages and
// what is left on disk.
class TptfCache : public ::testing::Test {
 protected:
  TempDir tmp;
  std::string cache;

  // The library keeps its entries and settings in global state, so leftovers of an earlier test
  // must go first. The cache dir is the parent; the subfolder is made by hand because tests fill
  // it before the library is asked to do anything.
  void SetUp() override {
    tptf_clear();
    tptf_fake_reset();
    tptf_set_io(nullptr);
    tptf_set_user_id(nullptr);
    ASSERT_EQ(tptf_set_cache_dir(tmp.path.c_str()), 0);
    cache = tmp / "runtimetemplates";
    ASSERT_EQ(mkdir(cache.c_str(), 0700), 0);
  }
  // The configured path must not outlive tmp. User id, transport and fake routes are not reset
  // here but in the next SetUp.
  void TearDown() override {
    tptf_clear();
    tptf_set_cache_dir(nullptr);
  }
  std::string at(const std::string& name) const { return cache + "/" + name; }
  // Moves both time stamps back so that a file looks old without waiting. The no-follow flag would
  // date a symlink itself and not its target.
  void age(const std::string& name, time_t seconds) {
    struct timespec ts[2];
    ts[0].tv_sec = ts[1].tv_sec = std::time(nullptr) - seconds;
    ts[0].tv_nsec = ts[1].tv_nsec = 0;
    ASSERT_EQ(utimensat(AT_FDCWD, at(name).c_str(), ts, AT_SYMLINK_NOFOLLOW), 0);
  }
};

// ---- restore ----

TEST_F(TptfCache, RestoreSkipsWhatIsNotATemplate) {
  // A temp name carries the writer's pid. With this process's own pid the file is removed at
  // restore without a warning, although that process is alive.
  std::string own = ".tptf-tmp-" + std::to_string(getpid()) + "-4";
  write_file(at(own), "partial");
  write_file(at("main.json"), "{\"m\":1}");
  fs::create_directory(at("sub"));
  write_file(tmp / "elsewhere", "outside");
  // The target is a regular file with a harmless name, yet the link is still skipped: restore goes
  // by the directory entry and does not follow it.
  fs::create_symlink(tmp / "elsewhere", at("x.json"));
  write_file(at("con.json"), "device");
  write_file(at("tail."), "dot");

  ASSERT_EQ(tptf_restore(), 0) << tptf_last_error();
  ASSERT_EQ(tptf_count(), 1);
  EXPECT_STREQ(tptf_content("main.json"), "{\"m\":1}");
  EXPECT_EQ(tptf_origin("main.json"), TPTF_ORIGIN_DISK);
  EXPECT_FALSE(fs::exists(at(own)));
  // Folder listing order is not fixed, so the warnings are sorted before the comparison.
  std::vector<std::string> w = warnings();
  std::sort(w.begin(), w.end());
  EXPECT_EQ(w, (std::vector<std::string>{
                   "restore: skipped 'con.json': is a Windows device name",
                   "restore: skipped 'sub': not a regular file",
                   "restore: skipped 'tail.': ends with '.' or space",
                   "restore: skipped 'x.json': not a regular file",
               }));
  EXPECT_NE(std::string(tptf_result_json()).find("\"on_disk\":true"), std::string::npos);
}

TEST_F(TptfCache, LeftoversOfLiveWritersStay) {
  // Mended: only leftovers whose writer is gone, or that are old, are removed.
  std::string live = ".tptf-tmp-" + std::to_string(getppid()) + "-1";
  // The parent process is still running, but an hour of age outweighs a live writer. Without the
  // ageing this file would stay like the one before it.
  std::string live_old = ".tptf-tmp-" + std::to_string(getppid()) + "-2";
  // This is 2147483646, far above the largest pid Linux hands out (4194304), so no running process
  // can match it.
  std::string gone = ".tptf-tmp-" + std::to_string(INT_MAX - 1) + "-3";
  // No pid can be read from this name, so age alone decides: the fresh file stays and the hour-old
  // one goes.
  std::string odd = ".tptf-tmp-odd";
  std::string odd_old = ".tptf-tmp-odd-old";
  for (const auto& n : {live, live_old, gone, odd, odd_old}) write_file(at(n), "x");
  age(live_old, 3600);
  age(odd_old, 3600);
  // A folder with a matching name is neither removed nor warned about, unlike the plain folder
  // 'sub' in the test above.
  fs::create_directory(at(".tptf-tmp-1-1"));

  ASSERT_EQ(tptf_restore(), 0);
  EXPECT_TRUE(fs::exists(at(live)));
  EXPECT_FALSE(fs::exists(at(live_old)));
  EXPECT_FALSE(fs::exists(at(gone)));
  EXPECT_TRUE(fs::exists(at(odd)));
  EXPECT_FALSE(fs::exists(at(odd_old)));
  EXPECT_TRUE(fs::exists(at(".tptf-tmp-1-1")));
  EXPECT_EQ(tptf_count(), 0);
  EXPECT_EQ(tptf_warning_count(), 0);
}

TEST_F(TptfCache, RestoreBomServerPriorityAndSize) {
  // Five bytes on disk: the three-byte mark is dropped at load, which leaves the two bytes of
  // content checked below.
  write_file(at("bom.json"), "\xef\xbb\xbf{}");
  write_file(at("s.json"), "disk");
  write_file(at("bb"), "\xef\xbb");  // too short to carry a mark, and cut UTF-8
  // One byte more than kReadCap (67108864), the smallest size that must be refused.
  int fd = open(at("big.json").c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, 67108865), 0);  // sparse: costs no space
  close(fd);
  // upsert takes over this buffer, so the test must not free it. The expected 0 is the entry
  // number in an empty dictionary, not a plain success code.
  char* server = tptf_strdup("server");
  ASSERT_EQ(tptf::upsert("s.json", 6, server, 6, tptf::ORIGIN_SERVER), 0);

  ASSERT_EQ(tptf_restore(), 0);
  EXPECT_STREQ(tptf_content("bom.json"), "{}");
  EXPECT_EQ(tptf_content_len("bom.json"), 2);
  // A server entry outranks the file of the same name. That is normal and not a fault, so the
  // warnings below do not mention it.
  EXPECT_STREQ(tptf_content("s.json"), "server");
  EXPECT_EQ(tptf_origin("s.json"), TPTF_ORIGIN_SERVER);
  EXPECT_EQ(tptf_content("bb"), nullptr);
  EXPECT_EQ(tptf_content("big.json"), nullptr);
  std::vector<std::string> w = warnings();
  std::sort(w.begin(), w.end());
  EXPECT_EQ(w, (std::vector<std::string>{"restore: skipped 'bb': not valid UTF-8",
                                         "restore: skipped 'big.json': larger than 67108864 bytes"}));
  std::string report = tptf_result_json();
  // on_disk is false although the entry came from a file: its content lost the mark and no longer
  // equals the bytes stored there. For main.json in the first test, where both are equal, it is
  // true.
  EXPECT_NE(report.find("{\"key\":\"bom.json\",\"len\":2,\"origin\":\"DISK\",\"hash\":" +
                        std::to_string(tptf_hash("bom.json")) + ",\"on_disk\":false}"),
            std::string::npos)
      << report;
}

// A damaged cache file (a NUL byte, bytes that are not UTF-8) is skipped with a warning,
// not loaded as a template; the others still load.
TEST_F(TptfCache, DamagedFilesAreSkippedAtRestore) {
  write_file(at("good.json"), "{\"a\":\"\xc3\xbc\"}");
  // The explicit length is needed to keep the zeros: 7 characters of JSON and 3 NUL bytes. Without
  // it the string would end at the first zero and the file would be intact.
  write_file(at("zero.json"), std::string("{\"a\":1}\0\0\0", 10));
  // c3 opens a two-byte sequence whose second byte is missing. In the next file, fc can't occur in
  // UTF-8 at all.
  write_file(at("cut.json"), "{\"a\":\"\xc3");
  write_file(at("latin1.json"), "{\"a\":\"\xfc\"}");
  // Once the mark is taken off, a single NUL is left, so the check has to cover the content after
  // the mark too.
  write_file(at("bomnul.json"), std::string("\xef\xbb\xbf\0", 4));
  ASSERT_EQ(tptf_restore(), 0) << tptf_last_error();
  EXPECT_EQ(tptf_count(), 1);
  EXPECT_STREQ(tptf_content("good.json"), "{\"a\":\"\xc3\xbc\"}");
  std::vector<std::string> w = warnings();
  std::sort(w.begin(), w.end());
  EXPECT_EQ(w, (std::vector<std::string>{"restore: skipped 'bomnul.json': holds a NUL byte",
                                         "restore: skipped 'cut.json': not valid UTF-8",
                                         "restore: skipped 'latin1.json': not valid UTF-8",
                                         "restore: skipped 'zero.json': holds a NUL byte"}));
}

TEST_F(TptfCache, UnreadableFileFailsRestore) {
  // A folder path so long that folder + name passes PATH_MAX: the listing works
  // (relative to the folder), opening the file does not.
  std::string deep = tmp.path;
  // With PATH_MAX 4096 the loop stops at a length from 3836 to 4036. "/runtimetemplates" adds 17,
  // so the folder (at most 4053) and "ok" in it (4056) still open, while the 250-byte name makes
  // at least 4104 and fails.
  while (deep.size() < PATH_MAX - 260) {
    deep += "/" + std::string(200, 'd');
    ASSERT_EQ(mkdir(deep.c_str(), 0700), 0);
  }
  ASSERT_EQ(tptf_set_cache_dir(deep.c_str()), 0);
  std::string folder = deep + "/runtimetemplates";
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  // The long name can't be created by full path either, so both files are made relative to the
  // folder's descriptor.
  int dfd = open(folder.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(dfd, 0);
  std::string name(250, 'n');
  for (const std::string& n : {name, std::string("ok")}) {
    int fd = openat(dfd, n.c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "v", 1), 1);
    close(fd);
  }
  close(dfd);
  // A file that can't be read makes the whole call fail, unlike a skipped one, but the other files
  // are loaded all the same.
  ASSERT_EQ(tptf_restore(), TPTF_E_FS);
  EXPECT_STREQ(tptf_last_error(), "restore: 1 file(s) could not be read, 1 loaded");
  ASSERT_EQ(tptf_warning_count(), 1);
  // The name is cut in messages, so only the end of the cut and the system's reason are compared.
  EXPECT_NE(std::string(tptf_warning(0)).find("...': open: File name too long"), std::string::npos)
      << tptf_warning(0);
  EXPECT_STREQ(tptf_content("ok"), "v");
  dfd = open(folder.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(dfd, 0);
  unlinkat(dfd, name.c_str(), 0);  // too long a path for the folder's own removal
  close(dfd);
}

TEST_F(TptfCache, InvalidUtf8NameIsKeptOutOfJson) {
  write_file(at("caf\xe9.json"), "latin1 name");
  // The name is accepted as a key and counted. It is kept out only where JSON is built: the report
  // here and the request body below.
  ASSERT_EQ(tptf_restore(), 0);
  ASSERT_EQ(tptf_count(), 1);
  EXPECT_STREQ(tptf_result_json(), "{}");

  ASSERT_EQ(tptf_set_io(tptf_io_fake()), 0);
  // The fake answers an unknown address with 404, which fails the refresh, but it has recorded the
  // request body by then.
  EXPECT_EQ(tptf_refresh(), TPTF_E_HTTP);  // no route
  EXPECT_STREQ(tptf_fake_last_body(), "{}");
  EXPECT_TRUE(has_warning("diff: skipped 'caf\xe9.json': key is not valid UTF-8"));
}

// ---- files ----

// Every fsync of the process, with whether the written name existed at that moment.
struct Synced {
  std::string path;
  bool target_existed;
};
// Null except while a test records; fsync below then just passes through. It points to a local
// vector of that test.
std::vector<Synced>* g_synced = nullptr;
// The path whose existence is noted at each fsync. Set it before g_synced.
std::string g_sync_target;

}  // namespace

// Takes the place of the C library's fsync for the test program. It stands outside the unnamed
// namespace because it needs external linkage to do so. The descriptor is turned back into a path
// through /proc/self/fd, which shows whether a file or a folder is being synced.
extern "C" int fsync(int fd) {
  if (g_synced) {
    char buf[4096];
    std::string link = "/proc/self/fd/" + std::to_string(fd);
    // readlink adds no zero byte, so the string is built from the returned length.
    ssize_t n = readlink(link.c_str(), buf, sizeof buf - 1);
    g_synced->push_back({n > 0 ? std::string(buf, size_t(n)) : "?", access(g_sync_target.c_str(), F_OK) == 0});
  }
  // Goes straight to the kernel, since calling fsync here would call this function again. Result
  // and errno are as the caller expects.
  return int(syscall(SYS_fsync, fd));
}

namespace {

// The file reaches the disk before its rename, the folder after it.
TEST_F(TptfCache, AtomicWriteSyncsFileThenFolder) {
  std::vector<Synced> synced;
  // /proc shows paths with symlinks resolved, so the expected paths must be resolved too.
  std::string real = fs::canonical(cache).string();
  g_sync_target = real + "/s.json";
  g_synced = &synced;
  char err[160] = "";
  int rc = tptf_fs_write_atomic(cache.c_str(), "s.json", "data", 4, err, sizeof err);
  // Cleared before the first ASSERT, which may leave the test early and would let later fsync
  // calls write into a dead vector.
  g_synced = nullptr;
  ASSERT_EQ(rc, 0) << err;
  ASSERT_EQ(synced.size(), 2u);
  // rfind with position 0 is a prefix test; the rest of the temp name is left open.
  EXPECT_EQ(synced[0].path.rfind(real + "/.tptf-tmp-", 0), 0u) << synced[0].path;
  EXPECT_FALSE(synced[0].target_existed);
  EXPECT_EQ(synced[1].path, real);
  EXPECT_TRUE(synced[1].target_existed);
}

TEST_F(TptfCache, AtomicWriteSuccessAndFailures) {
  char err[160] = "";
  ASSERT_EQ(tptf_fs_write_atomic(cache.c_str(), "k.json", "abc", 3, err, sizeof err), 0);
  EXPECT_EQ(read_file(at("k.json")), "abc");
  // Zero length is a valid write: it replaces the old content with an empty file and does not
  // remove it.
  ASSERT_EQ(tptf_fs_write_atomic(cache.c_str(), "k.json", "", 0, err, sizeof err), 0);
  EXPECT_EQ(read_file(at("k.json")), "");
  struct stat st;
  ASSERT_EQ(stat(at("k.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // create: the folder is a file
  write_file(tmp / "plain", "x");
  EXPECT_EQ(tptf_fs_write_atomic((tmp / "plain").c_str(), "k", "a", 1, err, sizeof err), -1);
  EXPECT_STREQ(err, "create temp: Not a directory");

  // rename: the target is a folder
  fs::create_directories(fs::path(at("d.json")) / "x");
  // A file can't be renamed over a folder. The failure comes after the temp file was written, so
  // the count below proves that it is cleaned up.
  EXPECT_EQ(tptf_fs_write_atomic(cache.c_str(), "d.json", "a", 1, err, sizeof err), -1);
  EXPECT_STREQ(err, "rename: Is a directory");
  EXPECT_EQ(temp_files(cache), 0);

  // write: a file size limit in a child process
  write_file(at("w.json"), "previous");
  // The limit holds for a whole process, and a lowered hard limit can't normally be raised again,
  // so a child takes it.
  pid_t pid = fork();
  if (pid == 0) {
    // Passing the limit raises SIGXFSZ, which would kill the child. When it is ignored, write
    // fails with EFBIG and the error path runs. Only 4 of the 10 bytes fit.
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit rl = {4, 4};
    setrlimit(RLIMIT_FSIZE, &rl);
    char e[160] = "";
    int rc = tptf_fs_write_atomic(cache.c_str(), "w.json", "0123456789", 10, e, sizeof e);
    // _exit skips exit handlers and the output buffers inherited from the parent; the exit code
    // carries the verdict.
    _exit(rc == -1 && std::strcmp(e, "write: File too large") == 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // The old content survives because the new bytes went to a temp file that was never renamed.
  EXPECT_EQ(read_file(at("w.json")), "previous");
  EXPECT_EQ(temp_files(cache), 0);
}

// Three results: 0 with a buffer the caller frees, 1 for a file refused by kind or size, -1 for a
// failed system call. Restore draws the same line between skipped and unreadable files.
TEST_F(TptfCache, BoundedRead) {
  unsigned char* data = nullptr;
  size_t len = 0;
  char err[160];
  write_file(at("f"), "hello");
  ASSERT_EQ(tptf_fs_read(cache.c_str(), "f", 100, &data, &len, err, sizeof err), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(data), len), "hello");
  EXPECT_EQ(data[len], 0);
  free(data);
  EXPECT_EQ(tptf_fs_read(cache.c_str(), "f", 4, &data, &len, err, sizeof err), 1);
  EXPECT_STREQ(err, "larger than 4 bytes");
  fs::create_symlink(at("f"), at("l"));
  EXPECT_EQ(tptf_fs_read(cache.c_str(), "l", 100, &data, &len, err, sizeof err), 1);
  EXPECT_STREQ(err, "is a symlink");
  // An ordinary blocking open of a FIFO without a writer would hang, so this also checks that the
  // read returns at all.
  ASSERT_EQ(mkfifo(at("p").c_str(), 0600), 0);
  EXPECT_EQ(tptf_fs_read(cache.c_str(), "p", 100, &data, &len, err, sizeof err), 1);
  EXPECT_STREQ(err, "not a regular file");
  EXPECT_EQ(tptf_fs_read(cache.c_str(), "none", 100, &data, &len, err, sizeof err), -1);
  EXPECT_STREQ(err, "open: No such file or directory");
  EXPECT_EQ(tptf_fs_list((tmp / "missing").c_str(), [](void*, const char*, int) { return 0; }, nullptr), -1);
}

// ---- bundles and inflation ----

TEST_F(TptfCache, Bundles) {
  EXPECT_EQ(tptf_load_bundle(nullptr, 0), TPTF_E_ARG);
  EXPECT_STREQ(tptf_last_error(), "bundle: no bytes");
  const char plain[] = "{\"a\":\"b\"}";
  // The length leaves out the terminating zero. 7b 22 are the first two characters of the JSON, so
  // plain text is turned away by the header check.
  EXPECT_EQ(tptf_load_bundle(plain, sizeof plain - 1), TPTF_E_ZLIB);
  EXPECT_STREQ(tptf_last_error(), "bundle: zlib: bad header 7b 22");

  char* server = tptf_strdup("server");
  ASSERT_EQ(tptf::upsert("s.json", 6, server, 6, tptf::ORIGIN_SERVER), 0);
  EXPECT_EQ(tptf_refresh(), TPTF_E_NO_TRANSPORT);  // a last-refresh record to append to
  // Three keys, three outcomes: main.json is applied, s.json yields to the server entry and isn't
  // counted as applied, and ../x is refused. The two extra bytes only cause a warning.
  std::string z = zlib_of(R"({"main.json":"m","s.json":"bundle","../x":"y"})") + "!!";
  // A refused key decides the return code even though other entries of the same bundle were
  // applied.
  EXPECT_EQ(tptf_load_bundle(z.data(), z.size()), TPTF_E_REFUSED);
  EXPECT_STREQ(tptf_last_error(), "bundle: 1 unsafe key(s) refused, 1 entries applied");
  EXPECT_EQ(warnings(), (std::vector<std::string>{"bundle: 2 trailing bytes after the zlib stream ignored",
                                                  "SECURITY: refused key '../x': contains '..' or starts with '.'"}));
  EXPECT_STREQ(tptf_content("main.json"), "m");
  EXPECT_EQ(tptf_origin("main.json"), TPTF_ORIGIN_BUNDLE);
  EXPECT_STREQ(tptf_content("s.json"), "server");
  EXPECT_FALSE(fs::exists(at("main.json")));  // bundles never reach the disk
  std::string report = tptf_result_json();
  // The bundle adds its refused key to the record of the last refresh, while that record's own
  // count stays 0.
  EXPECT_NE(report.find("\"refused\":0,\"refused_keys\":[\"../x\"]"), std::string::npos) << report;
}

struct Inflated {
  int rc;
  std::string out;
  size_t trailing;
  std::string err;
};

// Copies the C results into a value and frees the buffer, so callers own nothing. On failure out
// stays empty, as free and the check both accept null.
Inflated inflate_of(const std::string& in) {
  unsigned char* out = nullptr;
  size_t len = 0, trailing = 0;
  char err[512] = "";
  Inflated r;
  r.rc = tptf_inflate(in.data(), in.size(), &out, &len, &trailing, err, sizeof err);
  if (out) r.out.assign(reinterpret_cast<char*>(out), len);
  free(out);
  r.trailing = trailing;
  r.err = err;
  return r;
}

TEST(TptfInflate, HeaderAndStreamGuards) {
  std::string ok = zlib_of("hello");
  // A zlib header needs method 8 in its low four bits and, read as a big-endian number, must
  // divide by 31: 78 9c is 30876 = 31 * 996, so 78 9d fails. Cutting 3 bytes only hits the
  // four-byte checksum at the end, hence all 5 bytes are out and the stream is still refused. ff
  // selects the reserved block type 3.
  struct Case {
    std::string in;
    std::string err;
  } cases[] = {
      {"", "zlib: body too short (0 bytes)"},
      {"x", "zlib: body too short (1 bytes)"},
      {"\x1f\x8b\x08", "zlib: body is gzip, not zlib"},
      {"{\"", "zlib: bad header 7b 22"},
      {"\x78\x9d", "zlib: bad header 78 9d"},
      {"\x79\x9c", "zlib: bad header 79 9c"},
      {ok.substr(0, ok.size() - 3), "zlib: truncated stream (" + std::to_string(ok.size() - 3) + " bytes in, 5 out)"},
      {ok.substr(0, 2), "zlib: truncated stream (2 bytes in, 0 out)"},
      {std::string("\x78\x9c\xff\xff\xff", 5), "zlib: invalid block type at input offset 3"},
  };
  for (const Case& c : cases) {
    Inflated r = inflate_of(c.in);
    EXPECT_EQ(r.rc, TPTF_E_ZLIB) << c.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_TRUE(r.out.empty());
  }
  // Flips one bit in the last checksum byte; the data itself is intact, so only the final
  // comparison can catch it.
  Inflated bad_sum = inflate_of(ok.substr(0, ok.size() - 1) + std::string(1, char(ok.back() ^ 1)));
  EXPECT_EQ(bad_sum.rc, TPTF_E_ZLIB);
  EXPECT_EQ(bad_sum.err.rfind("zlib: incorrect data check at input offset", 0), 0u) << bad_sum.err;

  Inflated good = inflate_of(ok + "tail");
  EXPECT_EQ(good.rc, 0);
  EXPECT_EQ(good.out, "hello");
  EXPECT_EQ(good.trailing, 4u);
}

TEST(TptfInflate, GrowsUpToTheGuards) {
  // 3 MiB from a few KiB: far above 100:1, but below the 4 MiB where the ratio counts
  std::string small(3 << 20, 'a');
  Inflated r = inflate_of(zlib_of(small));
  ASSERT_EQ(r.rc, 0) << r.err;
  EXPECT_EQ(r.out, small);

  // 10 MiB from about 10 KiB: the bomb guard fires once past 4 MiB
  Inflated bomb = inflate_of(zlib_of(std::string(10 << 20, '\0')));
  EXPECT_EQ(bomb.rc, TPTF_E_ZLIB);
  // How many bytes are out when the guard fires is left open; only the text around the number is
  // fixed.
  EXPECT_EQ(bomb.err.rfind("zlib: ratio above 100:1 after ", 0), 0u) << bomb.err;
  EXPECT_NE(bomb.err.find(" bytes (bomb guard)"), std::string::npos);
}

TEST(TptfInflate, SizeCap) {
  // Runs of random length and byte keep the ratio near 60:1, below the bomb guard.
  std::string big;
  big.reserve((64 << 20) + (1 << 20));
  uint32_t x = 7;
  while (big.size() <= (64u << 20)) {
    // A fixed seed makes the same data on each run, with unsigned wraparound intended. The first
    // step gives 3429651764: the top byte is 204, so the run is 354 long, and the next byte, 108,
    // fills it. Runs are 150 to 405 bytes.
    x = x * 1103515245u + 12345u;
    big.append(150 + (x >> 24), char(x >> 16));
  }
  std::string z = zlib_of(big, 1);
  // Guards the test itself: at 100:1 or more the bomb guard could fire first and the size cap
  // would go untested.
  ASSERT_LT(big.size() / z.size(), 100u);
  // Swapping with an empty string gives the memory back, which clear() need not do, before
  // inflation needs up to 64 MiB of its own.
  std::string().swap(big);
  Inflated r = inflate_of(z);
  EXPECT_EQ(r.rc, TPTF_E_ZLIB);
  EXPECT_EQ(r.err, "zlib: inflated size exceeds 67108864 bytes");
}

// ---- content hash ----

TEST(TptfStableHash, Modes) {
  // Fixed numbers pin the algorithm, so a change to it shows up here. Null with length 0 equals
  // the empty text.
  EXPECT_EQ(tptf_stable_hash("", 0, 0), 371857150);
  EXPECT_EQ(tptf_stable_hash(nullptr, 0, 0), 371857150);
  EXPECT_EQ(tptf_stable_hash("a", 1, 0), 372029373);
  EXPECT_EQ(tptf_stable_hash("abc", 3, 0), 1099313834);
  // A byte that is not UTF-8 is hashed as U+FFFD, whose encoding is ef bf bd.
  EXPECT_EQ(tptf_stable_hash("\xff", 1, 0), tptf_stable_hash("\xef\xbf\xbd", 3, 0));
  // a bad later byte is read again as the next lead
  EXPECT_EQ(tptf_stable_hash("\xe2\x82x", 3, 0), tptf_stable_hash("\xef\xbf\xbdx", 4, 0));
  // a zero unit ends the walk
  EXPECT_EQ(tptf_stable_hash("ab\0cd", 5, 0), tptf_stable_hash("ab", 2, 0));
  const char bmp[] = "\xc3\xa9\xe2\x82\xac";
  EXPECT_EQ(tptf_stable_hash(bmp, 5, 0), tptf_stable_hash(bmp, 5, 2));
  // U+1F600 lies above U+FFFF and takes two units in UTF-16. Modes 0 and 2 differ there but agree
  // for the two characters below that limit.
  const char astral[] = "\xf0\x9f\x98\x80";
  EXPECT_NE(tptf_stable_hash(astral, 4, 0), tptf_stable_hash(astral, 4, 2));
  EXPECT_NE(tptf_stable_hash(bmp, 5, 1), tptf_stable_hash(bmp, 5, 0));
  for (int i = 0; i < 200; ++i) {
    std::string s = "text " + std::to_string(i * 7919);
    int32_t raw = tptf_stable_hash_raw(s.data(), s.size(), 0);
    // The public hash is the absolute value of the raw one. INT32_MIN has no positive counterpart
    // in 32 bits and negating it would overflow, so it maps to 0.
    EXPECT_EQ(tptf_stable_hash(s.data(), s.size(), 0), raw == INT32_MIN ? 0 : (raw < 0 ? -raw : raw));
  }
}

// ---- fake transport ----

TEST(TptfFakeTransport, RoutesAndSlots) {
  // These tests run without the fixture, so the shared fake is reset here and again at the end.
  tptf_fake_reset();
  const quorvane_io* io = tptf_io_fake();
  // Both pointers name one object; the cast relies on the extended table starting with the plain
  // one.
  const tptf_io_ext* x = reinterpret_cast<const tptf_io_ext*>(io);
  EXPECT_EQ(tptf_fake_set(nullptr, "u", 200, "", 0), TPTF_E_ARG);
  EXPECT_EQ(tptf_fake_set("GET", "u", 200, nullptr, 3), TPTF_E_ARG);
  EXPECT_EQ(tptf_fake_fail("GET", nullptr, nullptr), TPTF_E_ARG);
  ASSERT_EQ(tptf_fake_set("GET", "u", 201, "got", 3), 0);
  // Routes are kept by method and address together, so this does not replace the GET answer for
  // the same address.
  ASSERT_EQ(tptf_fake_set("POST", "u", 200, "a\0b", 3), 0);

  char* body = nullptr;
  char* err = nullptr;
  int64_t status = 0;
  ASSERT_EQ(io->http_get(io->ctx, "u", &body, &status, &err), 0);
  EXPECT_STREQ(body, "got");
  EXPECT_EQ(status, 201);
  io->free_buf(io->ctx, body);
  EXPECT_STREQ(tptf_fake_last_body(), "");

  uint64_t len = 0;
  // The extended call passes lengths both ways, so zero bytes survive in the body and in the
  // answer.
  ASSERT_EQ(x->post_bytes(x->ctx, "u", "q\0r", 3, "application/json", &body, &len, &status, &err), 0);
  EXPECT_EQ(std::string(body, len), std::string("a\0b", 3));
  free(body);
  // Only the first byte is compared, because the recorded body holds a zero byte after it and
  // would look like "q" as a C string.
  EXPECT_EQ(std::string(tptf_fake_last_body(), 1), "q");

  // Replaces the POST answer set above with a transport failure: no status, a message the caller
  // frees, and the request body still recorded.
  ASSERT_EQ(tptf_fake_fail("POST", "u", "down"), 0);
  EXPECT_NE(io->http_post(io->ctx, "u", "text", "text/plain", &body, &status, &err), 0);
  EXPECT_STREQ(err, "down");
  EXPECT_EQ(status, 0);
  io->free_buf(io->ctx, err);
  EXPECT_STREQ(tptf_fake_last_body(), "text");

  // A missing route is an HTTP answer and not a transport failure: the call returns 0 with status
  // 404 and an empty body that must be freed.
  ASSERT_EQ(io->http_get(io->ctx, "other", &body, &status, &err), 0);
  EXPECT_EQ(status, 404);
  EXPECT_STREQ(body, "");
  free(body);
  // Two GETs and two POSTs; the failed POST counts as well, while setting up routes does not.
  EXPECT_EQ(tptf_fake_calls(), 4);
  tptf_fake_reset();
  EXPECT_EQ(tptf_fake_calls(), 0);
  // The same address answered 201 before, so the 404 shows that the reset drops routes and not
  // just the counter.
  ASSERT_EQ(io->http_get(io->ctx, "u", &body, &status, &err), 0);
  EXPECT_EQ(status, 404);
  free(body);
  tptf_fake_reset();
}

}  // namespace
