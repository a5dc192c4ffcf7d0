/*
 * Checks the media hashes, each through its file and its buffer form, against the Python oracle
 * and against values worked out by hand. Results and error texts live in one process-wide state
 * inside the library, so each is compared or copied before the next call replaces it. The later
 * tests cover the small-input fallback, zero padding and the code and text of each refused call.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <iterator>
#include <sstream>
#include <string>

#include "oracle.h"
#include "tpmhash.h"

namespace {

TEST(TpmhashMedia, FilesMatchOracle) {
  oracle::TempDir dir;
  // Sizes sit on and beside the limits: 8 for one word, 8192 for the largest content still small
  // to Shooter, 65536 for one OpenSubtitles block, and 131072, below which its first and last
  // blocks overlap.
  const size_t sizes[] = {0,     1,     7,     8,     9,      4096,   8192,   8193,   12287,
                          12288, 12289, 65535, 65536, 65537, 131071, 131072, 131073, 300001};
  std::string paths;
  for (size_t n : sizes) paths += "'" + dir.file("m" + std::to_string(n), oracle::bytes(n, n + 99)) + "' ";
  std::vector<std::string> want = oracle::run("media", paths);
  ASSERT_EQ(want.size(), std::size(sizes));
  for (size_t i = 0; i < std::size(sizes); ++i) {
    size_t n = sizes[i];
    // The seed has to equal the one used when the file was written, or buffer and file would hold
    // different bytes.
    std::vector<uint8_t> data = oracle::bytes(n, n + 99);
    std::string path = dir.path + "/m" + std::to_string(n);
    std::istringstream line(want[i]);
    std::string shooter, osdb, md5;
    line >> shooter >> osdb >> md5;

    // The oracle prints "small" instead of a Shooter hash when the content is too short. With no
    // fallback both forms must then return 2; for larger content a given fallback must not change
    // the result.
    if (shooter == "small") {
      EXPECT_EQ(tpmhash_shooter_file(path.c_str(), nullptr), 2) << n;
      EXPECT_EQ(tpmhash_shooter_buffer(data.data(), n, nullptr), 2) << n;
    } else {
      ASSERT_EQ(tpmhash_shooter_file(path.c_str(), nullptr), 0) << n;
      EXPECT_EQ(tpmhash_result(), shooter) << n;
      ASSERT_EQ(tpmhash_shooter_buffer(data.data(), n, "ignored"), 0) << n;
      EXPECT_EQ(tpmhash_result(), shooter) << n;
    }
    ASSERT_EQ(tpmhash_opensubtitles_file(path.c_str()), 0) << n;
    EXPECT_EQ(tpmhash_result(), osdb) << n;
    ASSERT_EQ(tpmhash_opensubtitles_buffer(data.data(), n), 0) << n;
    EXPECT_EQ(tpmhash_result(), osdb) << n;
    ASSERT_EQ(tpmhash_md5_file(path.c_str()), 0) << n;
    EXPECT_EQ(tpmhash_result(), md5) << n;
    ASSERT_EQ(tpmhash_md5_buffer(data.data(), n), 0) << n;
    EXPECT_EQ(tpmhash_result(), md5) << n;
  }
}

TEST(TpmhashMedia, ShooterBlocksAndFallback) {
  // 8192 bytes is still small: the fallback's stable hash, or code 2.
  std::vector<uint8_t> small = oracle::bytes(8192, 1);
  ASSERT_EQ(tpmhash_shooter_buffer(small.data(), small.size(), "abc"), 0);
  EXPECT_STREQ(tpmhash_result(), "1099313834");
  EXPECT_EQ(tpmhash_shooter_buffer(small.data(), small.size(), nullptr), 2);
  EXPECT_STREQ(tpmhash_last_error(), "file too small for shooter hash and no fallback name");
  // The fallback is held to strict UTF-8, and FF can never occur there, so the call fails with 4
  // instead of 2.
  EXPECT_EQ(tpmhash_shooter_buffer(small.data(), small.size(), "\xFF"), 4);
  EXPECT_STREQ(tpmhash_last_error(), "invalid UTF-8");
  // Null data is accepted when the length is 0, so this fails for its size only. An empty fallback
  // still counts as given and yields the hash of the empty text.
  EXPECT_EQ(tpmhash_shooter_buffer(nullptr, 0, nullptr), 2);
  ASSERT_EQ(tpmhash_shooter_buffer(nullptr, 0, ""), 0);
  EXPECT_STREQ(tpmhash_result(), "371857150");

  // 8193 bytes: offsets 4096, 5462, 2731, 1; the block at 5462 is all zero.
  std::vector<uint8_t> b(8193);
  for (size_t i = 0; i < b.size(); ++i) b[i] = uint8_t(i * 7 + 3);
  ASSERT_EQ(tpmhash_shooter_buffer(b.data(), b.size(), nullptr), 0);
  std::string r = tpmhash_result();
  // Four digests of 32 digits and three separators make 131 characters; the digests start at 0,
  // 33, 66 and 99.
  ASSERT_EQ(r.size(), 131u);
  EXPECT_EQ(r[32], ';');
  EXPECT_EQ(r[65], ';');
  EXPECT_EQ(r[98], ';');
  uint8_t zero[4096] = {};
  // A block at 5462 would end at 9558, past the 8193 bytes there are. The second digest is
  // therefore expected to be that of 4096 zero bytes, not of the data b holds from there on.
  ASSERT_EQ(tpmhash_md5_buffer(zero, sizeof zero), 0);
  std::string zmd5 = tpmhash_result();
  for (char& c : zmd5) c = char(tolower(c));
  EXPECT_EQ(r.substr(33, 32), zmd5);
  ASSERT_EQ(tpmhash_md5_buffer(b.data() + 1, 4096), 0);
  std::string last = tpmhash_result();
  for (char& c : last) c = char(tolower(c));
  EXPECT_EQ(r.substr(99, 32), last);
}

TEST(TpmhashMedia, OpenSubtitlesSmallBuffers) {
  ASSERT_EQ(tpmhash_opensubtitles_buffer(nullptr, 0), 0);
  EXPECT_STREQ(tpmhash_result(), "0000000000000000");
  // The little-endian word is 1 and counts in both head and tail: 8 + 1 + 1 = 10, hex a.
  const uint8_t one[8] = {1, 0, 0, 0, 0, 0, 0, 0};
  ASSERT_EQ(tpmhash_opensubtitles_buffer(one, 8), 0);
  EXPECT_STREQ(tpmhash_result(), "000000000000000a");
  // A short last word is zero-padded; head and tail both add it.
  const uint8_t three[3] = {0xff, 0xff, 0xff};
  // The padded word is 0xffffff; twice that is 0x1fffffe, and the size 3 brings it to 0x2000001.
  ASSERT_EQ(tpmhash_opensubtitles_buffer(three, 3), 0);
  EXPECT_STREQ(tpmhash_result(), "0000000002000001");
}

TEST(TpmhashMedia, Md5AndErrors) {
  ASSERT_EQ(tpmhash_md5_buffer("abc", 3), 0);
  EXPECT_STREQ(tpmhash_result(), "900150983CD24FB0D6963F7D28E17F72");
  EXPECT_STREQ(tpmhash_last_error(), "");

  struct Case {
    int32_t rc;
    const char* err;
  };
  // The hash call is an argument, so it has finished before the body reads the error text, and no
  // other call comes between.
  auto check = [](int32_t rc, Case want, const char* what) {
    EXPECT_EQ(rc, want.rc) << what;
    EXPECT_STREQ(tpmhash_last_error(), want.err) << what;
  };
  check(tpmhash_md5_buffer(nullptr, 1), {3, "null data with nonzero len"}, "md5 null");
  check(tpmhash_opensubtitles_buffer(nullptr, 5), {3, "null data with nonzero len"}, "osdb null");
  check(tpmhash_shooter_buffer(nullptr, 9000, "x"), {3, "null data with nonzero len"}, "shooter null");
  check(tpmhash_md5_file(nullptr), {3, "null path"}, "md5 path");
  check(tpmhash_shooter_file(nullptr, "x"), {3, "null path"}, "shooter path");
  check(tpmhash_opensubtitles_file(nullptr), {3, "null path"}, "osdb path");
  const char* missing = "/nonexistent-dir-for-tpmhash/none";
  check(tpmhash_md5_file(missing), {1, "cannot open file"}, "md5 missing");
  check(tpmhash_shooter_file(missing, "x"), {1, "cannot open file"}, "shooter missing");
  check(tpmhash_opensubtitles_file(missing), {1, "cannot open file"}, "osdb missing");
  oracle::TempDir dir;
  // A folder can be opened for reading but not read, which reaches the read failure rather than
  // the open failure.
  check(tpmhash_md5_file(dir.path.c_str()), {1, "read error"}, "md5 of a folder");
}

}  // namespace
