/*
 * Checks the folder model through its C interface: the order of presented entries, their ids, the
 * resume keys, the decision on opening a folder and the result document. Small helpers write JSON
 * listings and copy ids and keys into strings; the tests load a listing, usually sort or query it,
 * and compare what comes back. The model is one state for the whole process, so backend id, folder
 * path, rules and listing set by one step carry into the next within a test. Sorting and keys need
 * a loaded listing first. One test also runs an independent python3 script and compares its output
 * value by value.
 */
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "helpers.h"

using FolderOrder = Model;

namespace {

std::string quoted(const std::string& s) {
  std::string o = "\"";
  // The bytes must be unsigned: where char is signed, the UTF-8 byte 0xc3 would be negative, fall
  // under the 0x20 test and be escaped as a control character.
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      o += '\\';
      o += static_cast<char>(c);
    } else if (c < 0x20) {
      char b[8];
      std::snprintf(b, sizeof b, "\\u%04x", c);
      o += b;
    } else {
      o += static_cast<char>(c);
    }
  }
  return o + "\"";
}

// A listing of files with the given names (and sizes, -1 leaving the size out).
std::string listing(const Names& names, const std::vector<long long>& sizes = {}) {
  std::string s = "[";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) s += ",";
    s += "{\"name\":" + quoted(names[i]);
    // sizes may be shorter than names, or left empty; the files beyond its end are written without
    // a size.
    if (i < sizes.size() && sizes[i] >= 0) s += ",\"size\":" + std::to_string(sizes[i]);
    s += "}";
  }
  return s + "]";
}

// 16 bytes must hold the whole id and its NUL, since the model returns 4 rather than cut an id.
// The result is a copy, so it outlives later loads.
std::string id_of(int32_t i) {
  char b[16];
  EXPECT_EQ(tpplfm_item_id(i, b, sizeof b), 0);
  return b;
}

std::string legacy_of(int32_t i) {
  char b[16];
  EXPECT_EQ(tpplfm_item_legacy_id(i, b, sizeof b), 0);
  return b;
}

// Reads the current resume key, or the legacy one. The large buffer is for the very long folder
// path in ResumeKeys, whose key would not fit in the small buffers used elsewhere.
std::string resume_of(bool legacy) {
  char b[8192];
  int rc = legacy ? tpplfm_legacy_resume_key(b, sizeof b) : tpplfm_resume_key(b, sizeof b);
  EXPECT_EQ(rc, 0);
  return b;
}

}  // namespace

TEST_F(FolderOrder, NaturalOrder) {
  // Digit runs around the limits of 64-bit numbers. 9999999999999999999 is already above the
  // signed maximum, 9223372036854775807, and the two 20-digit runs differ only in the last digit,
  // so a comparison that overflowed or rounded would misplace them.
  const std::string d19a = "1000000000000000000", d19b = "9999999999999999999";
  const std::string d20a = "10000000000000000000", d20b = "10000000000000000001";
  const std::string d18 = "999999999999999999";
  struct Case {
    Names in;
    Names want;
  };
  // In the first case 02 and 2 have the same value, so the run with more leading zeros goes first;
  // IMG2 precedes img2b because, case aside, it is a prefix of it; 12 is the largest number and
  // goes last. Letters compare as lower case: "_" (0x5f) sorts before "z" (0x7a) but would sort
  // after "Z" (0x5a), and _x is expected before Zed.
  const std::vector<Case> cases = {
      {{"img12", "IMG2", "img2b", "img02", "img1"}, {"img1", "img02", "IMG2", "img2b", "img12"}},
      {{"file10", "file2", "file1"}, {"file1", "file2", "file10"}},
      {{"a10000000000", "a9999999999"}, {"a9999999999", "a10000000000"}},
      {{"a7", "a007", "a07"}, {"a007", "a07", "a7"}},
      {{"File1", "file1", "FILE1"}, {"File1", "file1", "FILE1"}},  // equal: listing order
      {{"x" + d20b, "x" + d20a, "x" + d19b, "x" + d19a}, {"x" + d19a, "x" + d19b, "x" + d20a, "x" + d20b}},
      // A run of 19 digits or more sorts after every shorter run.
      {{"x" + d19a, "x" + d18, "x5"}, {"x5", "x" + d18, "x" + d19a}},
      {{"x" + d20a, "x" + std::string("500000000000000000"), "x9" + d18}, {"x500000000000000000", "x9" + d18, "x" + d20a}},
      {{"\xc3\xa9t\xc3\xa9", "zoo", "Zed", "_x", "0"}, {"0", "_x", "Zed", "zoo", "\xc3\xa9t\xc3\xa9"}},
      {{"ab", "a", "a1", "a 1"}, {"a", "a 1", "a1", "ab"}},
      {{"v1.10", "v1.9", "v1.09", "v01.9"}, {"v01.9", "v1.09", "v1.9", "v1.10"}},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(tpplfm_load_listing(listing(c.in).c_str()), 0);
    ASSERT_EQ(tpplfm_sort(0, 0), 0);
    EXPECT_EQ(presented_names(), c.want) << c.in[0];
    ASSERT_EQ(tpplfm_sort(0, 0), 0);  // sorting again changes nothing
    EXPECT_EQ(presented_names(), c.want) << c.in[0];
  }
}

TEST_F(FolderOrder, KeysTieBreaksAndDirection) {
  // C has no size, which counts as -1. The pairs b/B and C/c are equal in natural order, so they
  // show what happens to ties.
  const char* five = R"([{"name":"b","size":5,"mtime_ms":30},{"name":"C","mtime_ms":10},
    {"name":"a","size":0,"mtime_ms":-4},{"name":"B","size":5,"mtime_ms":20},{"name":"c","size":0,"mtime_ms":10}])";
  struct Case {
    uint32_t key, desc;
    Names want;
  };
  // Descending is not the ascending list read backwards: b and B, equal by name, stay in listing
  // order both ways. Key 1 compares raw bytes, which puts the capitals B and C before a.
  const Case cases[] = {
      {0, 0, {"a", "b", "B", "C", "c"}}, {0, 1, {"C", "c", "b", "B", "a"}},
      {1, 0, {"B", "C", "a", "b", "c"}}, {1, 1, {"c", "b", "a", "C", "B"}},
      {2, 0, {"a", "C", "c", "b", "B"}},  // -1 and 0 are equal, the names decide
      {2, 1, {"b", "B", "C", "c", "a"}},  // everything reverses, ties included
      {3, 0, {"a", "C", "c", "B", "b"}}, {3, 1, {"b", "B", "C", "c", "a"}},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(tpplfm_load_listing(five), 0);  // ties keep listing order
    ASSERT_EQ(tpplfm_sort(c.key, c.desc), 0);
    EXPECT_EQ(presented_names(), c.want) << c.key << "/" << c.desc;
  }

  // Stable: names that compare equal keep their size order.
  ASSERT_EQ(tpplfm_load_listing(R"([{"name":"x","size":9},{"name":"X","size":1},{"name":"w","size":5}])"), 0);
  // By size the order is X (1), w (5), x (9). The name sort then starts from that order, not from
  // the listing, so X stays ahead of x; starting from the listing would give w, x, X.
  ASSERT_EQ(tpplfm_sort(2, 0), 0);
  ASSERT_EQ(tpplfm_sort(0, 0), 0);
  EXPECT_EQ(presented_names(), (Names{"w", "X", "x"}));
  EXPECT_EQ(tpplfm_size(1), 1);

  // A rejected key or direction must leave the presented order as it was, which the name check
  // after these calls confirms.
  EXPECT_EQ(tpplfm_sort(4, 0), 2);
  EXPECT_STREQ(tpplfm_last_error(), "invalid sort key");
  EXPECT_EQ(tpplfm_sort(0, 2), 2);
  EXPECT_STREQ(tpplfm_last_error(), "invalid desc");
  EXPECT_EQ(presented_names(), (Names{"w", "X", "x"}));

  // A rule change returns to listing order until the next sort.
  ASSERT_EQ(tpplfm_set_hidden_rules(nullptr, 0), 0);
  EXPECT_EQ(presented_names(), (Names{"x", "X", "w"}));

  // A null listing leaves the model with nothing loaded, so even a valid sort is refused.
  tpplfm_load_listing(nullptr);
  EXPECT_EQ(tpplfm_sort(0, 0), 2);
  EXPECT_STREQ(tpplfm_last_error(), "no listing loaded");
  // A listing that carries an error still counts as loaded, so sorting its zero entries succeeds.
  ASSERT_EQ(tpplfm_load_listing(R"({"error":"gone"})"), 0);
  EXPECT_EQ(tpplfm_sort(3, 1), 0);
}

// Ids, legacy ids and both resume keys against the independent python3 reference.
TEST_F(FolderOrder, IdsAndKeysMatchReference) {
  struct Case {
    std::string backend, folder, name;
    // Kept apart from path because a path given as "" and a path left out are different inputs.
    bool has_path;
    std::string path;
    long long size;
  };
  std::vector<Case> cases = {
      {"local", "/m", "a.mkv", false, "", 5},
      {"local", "/m", "a.mkv", false, "", -1},
      {"local", "/media/", "Movie 2.mkv", false, "", 0},
      {"local", "/", "a.mkv", false, "", 12},
      {"local", "///", "a.mkv", false, "", 12},
      {"local", "", "a.mkv", false, "", 12},
      {"smb-1", "/share/TV", "ep\\", false, "", 77},
      {"smb-1", "/share/TV", "x.mp4", true, "", 77},
      {"smb-1", "/share/TV", "x.mp4", true, "//server/share/TV/x.mp4", -1},
      {"", "", "\xe6\x97\xa5\xe6\x9c\xac.mkv", false, "", 3},
      {"webdav", "/dav/\xc3\xa9t\xc3\xa9", "\xf0\x9f\x98\x80 smile.mp4", false, "", 9223372036854775807LL},
      {"local", "/m", std::string(4092, 'n') + ".mkv", false, "", 123456789},
  };
  // The fixed seed makes each run build the same cases. The engine's output is set by the C++
  // standard while that of the library distributions is not, hence the plain remainders below.
  std::mt19937 rng(20271);
  const std::vector<std::string> parts = {"a", "Z", "\xc3\xa9", "\xe6\x97\xa5", "\xf0\x9f\x98\x80", " ", "1", "007",
                                          ".", "-", "x y"};
  const std::vector<std::string> folders = {"", "/", "//", "/media", "/media/", "smb://h/s/D \xc3\xa9", "C:\\x", "rel"};
  const std::vector<std::string> backends = {"", "local", "smb-1", "\xc3\xb1"};
  for (int k = 0; k < 150; ++k) {
    Case c;
    c.backend = backends[rng() % backends.size()];
    c.folder = folders[rng() % folders.size()];
    // The leading n and the .mkv ending keep each random name a visible video, whatever parts fall
    // between them; the comparison loop relies on exactly one presented entry.
    c.name = "n";
    for (int p = static_cast<int>(rng() % 6); p > 0; --p) c.name += parts[rng() % parts.size()];
    c.name += ".mkv";
    c.has_path = rng() % 5 == 0;
    // The "|" makes this path differ from folder and name joined with a slash, so an id that
    // ignored the given path would not match the reference.
    if (c.has_path) c.path = c.folder + "|" + c.name;
    const long long sizes[] = {-1, 0, 5, 123456789012LL};
    c.size = sizes[rng() % 4];
    cases.push_back(c);
  }

  // All cases go to the script in one document, so python3 starts only once; its answers are read
  // back in the same order.
  std::string doc = "[";
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    doc += i ? ",{" : "{";
    doc += "\"backend\":" + quoted(c.backend) + ",\"folder\":" + quoted(c.folder) + ",\"name\":" + quoted(c.name);
    if (c.has_path) doc += ",\"path\":" + quoted(c.path);
    if (c.size >= 0) doc += ",\"size\":" + std::to_string(c.size);
    doc += "}";
  }
  doc += "]";
  const char* tmp = std::getenv("TMPDIR");
  std::string file = std::string(tmp && *tmp ? tmp : "/tmp") + "/tpplfm-cases-XXXXXX";
  // mkstemp replaces the six X characters inside the string itself, so file holds the real name
  // afterwards.
  int fd = mkstemp(file.data());
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, doc.data(), doc.size()), static_cast<ssize_t>(doc.size()));
  close(fd);
  std::string cmd = "python3 '" TPPLFM_ORACLE "' '" + file + "'";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int status = pclose(p);
  // Removed before the status is checked, because a failing ASSERT leaves the test at once and
  // would leave the file behind.
  unlink(file.c_str());
  ASSERT_EQ(status, 0) << "python3 reference failed";

  std::istringstream lines(out);
  // Reading with >> skips white space, so an empty value could not be seen in the output. The
  // reference prints "-" for it, and the model's empty strings are turned into the same mark.
  auto dash = [](const std::string& s) { return s.empty() ? std::string("-") : s; };
  for (const Case& c : cases) {
    std::string want_id, want_legacy, want_resume, want_legacy_resume;
    // Four fields per case. Running short ends the test, as there is nothing left to compare the
    // remaining cases with.
    ASSERT_TRUE(lines >> want_id >> want_legacy >> want_resume >> want_legacy_resume);
    tpplfm_set_backend_id(c.backend.c_str());
    tpplfm_set_folder_path(c.folder.c_str());
    std::string item = "[{\"name\":" + quoted(c.name);
    if (c.has_path) item += ",\"path\":" + quoted(c.path);
    if (c.size >= 0) item += ",\"size\":" + std::to_string(c.size);
    item += "}]";
    ASSERT_EQ(tpplfm_load_listing(item.c_str()), 0) << c.name;
    ASSERT_EQ(tpplfm_count(), 1) << c.name;
    EXPECT_EQ(id_of(0), want_id) << c.backend << " " << c.folder << " " << c.name;
    EXPECT_EQ(dash(legacy_of(0)), want_legacy) << c.backend << " " << c.name << " " << c.size;
    EXPECT_EQ(dash(resume_of(false)), want_resume) << c.backend << " " << c.folder;
    EXPECT_EQ(dash(resume_of(true)), want_legacy_resume) << c.folder;
  }
}

TEST_F(FolderOrder, PathsOfItemsListedWithoutOne) {
  // The joined path equals the one the listing could have given.
  struct Case {
    const char* folder;
    const char* path;
  };
  // Trailing slashes collapse into one: "//" gives "/a.mkv" and "rel//" gives "rel/a.mkv". An
  // empty folder adds no slash at all.
  const Case cases[] = {{"/media/", "/media/a.mkv"}, {"/media", "/media/a.mkv"}, {"/", "/a.mkv"},
                        {"//", "/a.mkv"},           {"", "a.mkv"},             {"rel//", "rel/a.mkv"}};
  for (const Case& c : cases) {
    tpplfm_set_folder_path(c.folder);
    ASSERT_EQ(tpplfm_load_listing(R"([{"name":"a.mkv"}])"), 0);
    std::string joined = id_of(0);
    // With another folder set, the ids can only agree if the second one comes from the path in the
    // listing.
    tpplfm_set_folder_path("/elsewhere");
    ASSERT_EQ(tpplfm_load_listing(("[{\"name\":\"a.mkv\",\"path\":\"" + std::string(c.path) + "\"}]").c_str()), 0);
    EXPECT_EQ(id_of(0), joined) << c.folder;
  }
}

TEST_F(FolderOrder, IdBuffersAndIndices) {
  tpplfm_set_backend_id("local");
  ASSERT_EQ(tpplfm_load_listing(R"([{"name":"a.mkv","size":5},{"name":"b.mkv"},{"name":"c.srt"}])"), 0);
  std::string id = id_of(0);
  ASSERT_GE(id.size(), 2u);
  char b[16];
  // A buffer that cannot hold the whole id is refused, never filled with a cut id.
  EXPECT_EQ(tpplfm_item_id(0, b, id.size()), 4);
  EXPECT_STREQ(tpplfm_last_error(), "buffer too small");
  EXPECT_EQ(tpplfm_item_id(0, b, id.size() + 1), 0);
  EXPECT_EQ(b, id);
  EXPECT_EQ(tpplfm_item_legacy_id(0, b, 2), 4);
  EXPECT_EQ(tpplfm_item_legacy_id(1, b, 1), 0);  // no size under "local": the empty id
  EXPECT_STREQ(b, "");

  struct Bad {
    int32_t index;
    bool null_buf;
    size_t cap;
    const char* msg;
  };
  // Only two entries are presented, as c.srt is no playable file, so index 2 is already out of
  // range. The last row shows the capacity is checked first: a null buffer with capacity 0 reports
  // the size, not the index.
  const Bad bad[] = {{2, false, 16, "invalid index"},
                     {-1, false, 16, "invalid index"},
                     {0, true, 16, "invalid index"},
                     {0, false, 0, "zero-size buffer"},
                     {0, true, 0, "zero-size buffer"}};
  for (const Bad& x : bad) {
    EXPECT_EQ(tpplfm_item_id(x.index, x.null_buf ? nullptr : b, x.cap), 2) << x.msg;
    EXPECT_STREQ(tpplfm_last_error(), x.msg);
    EXPECT_EQ(tpplfm_item_legacy_id(x.index, x.null_buf ? nullptr : b, x.cap), 2) << x.msg;
    EXPECT_STREQ(tpplfm_last_error(), x.msg);
  }

  // Any other backend hashes the name alone, whatever the size.
  tpplfm_set_backend_id("smb-1");
  std::string with_size = legacy_of(0);
  ASSERT_EQ(tpplfm_load_listing(R"([{"name":"a.mkv"}])"), 0);
  EXPECT_EQ(legacy_of(0), with_size);
}

TEST_F(FolderOrder, ResumeKeys) {
  char b[64];
  EXPECT_EQ(tpplfm_resume_key(b, sizeof b), 2);
  EXPECT_STREQ(tpplfm_last_error(), "no listing loaded");
  EXPECT_EQ(tpplfm_legacy_resume_key(b, sizeof b), 2);

  tpplfm_set_backend_id("local");
  tpplfm_set_folder_path("/m");
  ASSERT_EQ(tpplfm_load_listing("[]"), 0);
  // The key has 12 characters, so 13 bytes is the smallest buffer that works. An empty listing is
  // enough, since the key needs no entries.
  EXPECT_EQ(tpplfm_resume_key(b, 13), 0);
  EXPECT_STREQ(b, "bG9jYWwBL20=");
  EXPECT_EQ(tpplfm_resume_key(b, 12), 4);
  EXPECT_STREQ(tpplfm_last_error(), "buffer too small");
  // A null buffer is reported here as a zero-size buffer, unlike in the item id calls, which
  // answer "invalid index".
  EXPECT_EQ(tpplfm_resume_key(nullptr, 13), 2);
  EXPECT_STREQ(tpplfm_last_error(), "zero-size buffer");
  EXPECT_EQ(tpplfm_resume_key(b, 0), 2);

  struct Case {
    const char* folder;
    const char* key;
  };
  // Only the part after the last slash counts: "/media/Shows" and "Shows" share a key, and
  // "/media/" leaves nothing, so its key is empty. The folder is changed without a new load, and
  // the key follows it.
  const Case cases[] = {{"/media/Shows", "U2hvd3M="}, {"/media/", ""}, {"Shows", "U2hvd3M="}, {"", ""}, {"/ab", "YWI="}};
  for (const Case& c : cases) {
    tpplfm_set_folder_path(c.folder);
    EXPECT_EQ(tpplfm_legacy_resume_key(b, sizeof b), 0);
    EXPECT_STREQ(b, c.key) << c.folder;
  }
  // A folder path beyond the text limit is cut at 4607 bytes.
  std::string huge(5000, 'p');
  tpplfm_set_backend_id("");
  tpplfm_set_folder_path(huge.c_str());
  std::string a = resume_of(false);
  // The first 4606 bytes alone must give the same key as all 5000.
  tpplfm_set_folder_path(huge.substr(0, 4606).c_str());
  EXPECT_EQ(resume_of(false), a);
}

TEST_F(FolderOrder, OpenDecisions) {
  struct Case {
    const char* json;
    uint32_t detect;
    int want;
  };
  // A BDMV folder, in either case, wins over a cue sheet, but only with detection on. Next comes a
  // visible cue sheet, then any visible file, even a PDF that is not playable. Hidden files and
  // ordinary sub-folders count for nothing, so .DS_Store beside Sub is empty (4).
  const Case cases[] = {
      {R"([{"name":"BDMV","folder":true}])", 0, 4},
      {R"([{"name":"BDMV","folder":true}])", 1, 2},
      {R"([{"name":"a.cue"},{"name":"bdmv","folder":true}])", 1, 2},
      {R"([{"name":"BDMV"}])", 1, 1},  // a file named BDMV is no disc folder
      {R"([{"name":"readme.pdf"}])", 0, 1},
      {R"([{"name":"a.cue"},{"name":"a.mkv"},{"name":"b.mkv"}])", 0, 3},
      {R"([{"name":".a.cue"},{"name":"b.mkv"}])", 0, 1},
      {R"([{"name":".DS_Store"},{"name":"Sub","folder":true}])", 0, 4},
      {"[]", 1, 4},
      {R"({"error":"timeout"})", 1, 5},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(tpplfm_load_listing(c.json), 0);
    EXPECT_EQ(tpplfm_decide(c.detect), c.want) << c.json << " " << c.detect;
  }
  // This 2 is the code for an invalid argument, not OPEN_DISC, which has the same value; the
  // message check settles which one it is.
  EXPECT_EQ(tpplfm_decide(2), 2);
  EXPECT_STREQ(tpplfm_last_error(), "invalid detect_bluray");
}

TEST_F(FolderOrder, SubtitleFolderAndCueAudio) {
  EXPECT_EQ(tpplfm_subs_folder_index(), -1);
  EXPECT_EQ(tpplfm_cue_audio_index(0), -1);
  ASSERT_EQ(tpplfm_load_listing(R"([{"name":"subs","folder":true},{"name":"Album.cue"},{"name":"album.flac"},
    {"name":"Subs"},{"name":"Subs","folder":true},{"name":"Album.mkv"},{"name":"Album.flac","folder":true},
    {"name":"Album.flac"},{"name":"Other.cue"},{"name":"Other"},{"name":"Other.mp3"},{"name":"Album.mp3"}])"),
            0);
  // The name must match exactly and be a folder: index 0 is "subs" in lower case and index 3 is a
  // file.
  EXPECT_EQ(tpplfm_subs_folder_index(), 4);
  // Album.mkv at 5 is passed over because it is video, and Album.mp3 at 11 because the first match
  // in listing order wins.
  EXPECT_EQ(tpplfm_cue_audio_index(1), 7);  // not album.flac (case), not the folder
  EXPECT_EQ(tpplfm_cue_audio_index(8), 10);
  const char* rule[] = {"other.MP3"};
  // The rule matches Other.mp3 despite the case and takes effect on the loaded listing without a
  // new load.
  ASSERT_EQ(tpplfm_set_hidden_rules(rule, 1), 0);
  EXPECT_EQ(tpplfm_cue_audio_index(8), -1);  // its audio is hidden, and "Other" is no audio file
  EXPECT_EQ(tpplfm_cue_audio_index(5), -1);  // not a cue sheet
  // The listing has 12 entries, so 12 is the first index past its end.
  EXPECT_EQ(tpplfm_cue_audio_index(12), -1);
  EXPECT_EQ(tpplfm_cue_audio_index(-1), -1);
}

TEST_F(FolderOrder, ResultDocument) {
  EXPECT_STREQ(tpplfm_result_json(),
               R"({"action":0,"action_name":"DESCEND","visible_files":0,"hidden_files":0,"backend_id":"",)"
               R"("folder_path":"","subs_folder_index":-1,"listing_error":null,"items":[]})");

  tpplfm_set_backend_id("local");
  tpplfm_set_folder_path("/m");
  ASSERT_EQ(tpplfm_load_listing(R"({"error":"no \"access\""})"), 0);
  EXPECT_STREQ(tpplfm_result_json(),
               R"({"action":0,"action_name":"DESCEND","visible_files":0,"hidden_files":0,"backend_id":"local",)"
               R"("folder_path":"/m","subs_folder_index":-1,"listing_error":"no \"access\"","items":[]})");

  ASSERT_EQ(tpplfm_load_listing(R"([{"name":"b.mkv","size":5,"mtime_ms":7},{"name":"Subs","folder":true},
    {"name":".x.mkv"},{"name":"A.cue"},{"name":"c.srt"}])"),
            0);
  ASSERT_EQ(tpplfm_sort(0, 0), 0);
  // visible_files counts b.mkv, A.cue and c.srt, though c.srt is not playable and gets no item;
  // .x.mkv is the hidden one and the folder is in neither count. subs_folder_index stays 1, the
  // place in the listing, although the items were sorted. A.cue has an empty legacy id because its
  // size is unknown under "local".
  std::string want = R"({"action":3,"action_name":"OPEN_CUE","visible_files":3,"hidden_files":1,)"
                     R"("backend_id":"local","folder_path":"/m","subs_folder_index":1,"listing_error":null,"items":[)"
                     R"({"name":"A.cue","kind":"cue","kind_id":5,"size":-1,"mtime_ms":-1,"id":")" +
                     id_of(0) + R"(","legacy_id":""},)" +
                     R"({"name":"b.mkv","kind":"video","kind_id":0,"size":5,"mtime_ms":7,"id":")" + id_of(1) +
                     R"(","legacy_id":")" + legacy_of(1) + R"("}]})";
  EXPECT_EQ(tpplfm_result_json(), want);

  // Bytes that are not UTF-8 in a folder path do not cost the document.
  tpplfm_set_folder_path("/m/\xff");
  // Copied into a string because the model's text is only valid until the next result document or
  // load. The byte 0xff comes out as the replacement character U+FFFD, three bytes in UTF-8.
  std::string doc = tpplfm_result_json();
  EXPECT_NE(doc.find("\"folder_path\":\"/m/\xef\xbf\xbd\""), std::string::npos) << doc;

  ASSERT_EQ(tpplfm_load_listing(R"([{"name":"BDMV","folder":true},{"name":"a.mkv"}])"), 0);
  doc = tpplfm_result_json();
  // The document looks for a disc folder without being asked, whereas tpplfm_decide does so only
  // when its argument is 1.
  EXPECT_NE(doc.find(R"("action":2,"action_name":"OPEN_DISC","visible_files":1)"), std::string::npos) << doc;
}
