/*
 * Checks how listings are loaded and filtered, through the public C functions alone. Each test
 * starts from the fixture's reset model, loads JSON text or sets rules, and reads the outcome back
 * through the count, names and kinds of the presented entries. Most tests run a table of cases in
 * one model, so state carries over from case to case unless a case replaces it. Failures are
 * checked twice: by the returned code and by the last error text, which a later success leaves in
 * place.
 */
#include <cstring>
#include <string>
#include <vector>

#include "helpers.h"

using FolderListing = Model;

TEST_F(FolderListing, ClassifiesByExtension) {
  struct Case {
    const char* name;
    int kind;
  };
  const Case cases[] = {
      {"Movie.MKV", 0},      {"song.FLAC", 1},      {".hidden.mp4", 7},   {"archive.", 7},
      {"noextension", 7},    {"clip.ts", 7},        {"list.m3u8", 7},     {"list.m3u", 0},
      {"a.rm", 0},           {"a.rmvb", 0},         {"a.rt", 2},          {"a.db", 4},
      {"x.cue", 5},          {"x.ISO", 6},          {"a.b.srt", 2},       {"p.HEIC", 3},
      {"t.torrent", 4},      {"x.json", 2},         {"x.opus", 1},        {"x.m2ts", 0},
      {"x.\xc3\x89xe", 7},   {"", 7},               {".", 7},             {"x.mp4.", 7},
      {"a.ToRrEnT", 4},      {"a.torrents", 7},     {"a.torren", 7},      {"a.mp", 7},
      {"a.mp4x", 7},         {"a.xmp4", 7},         {"a.abcdefgh", 7},    {"a.m\xc4\xb0v", 7},
  };
  for (const Case& c : cases) EXPECT_EQ(tpplfm_classify(c.name), c.kind) << c.name;

  // Only the text after the last dot counts; a long one is no kind.
  std::string long_mp4 = "a." + std::string(40, 'y') + ".mp4";
  // The name is long but its last extension is short, so it is still a video.
  EXPECT_EQ(tpplfm_classify(long_mp4.c_str()), 0);
  EXPECT_EQ(tpplfm_classify(("a." + std::string(31, 'x')).c_str()), 7);

  // 2 is also the number for subtitles; the error text is what tells a null name apart.
  EXPECT_EQ(tpplfm_classify(nullptr), 2);
  EXPECT_STREQ(tpplfm_last_error(), "null name");
}

TEST_F(FolderListing, DefaultRulesHideSystemNames) {
  // The position of a character matters: "$x.mp4" is hidden, while "a$.mp4" stays. "THUMBS.DB" and
  // "Desktop.ini" show that case does not.
  ASSERT_EQ(tpplfm_load_listing(R"([
    {"name":".DS_Store.mkv"},{"name":"$RECYCLE.BIN"},{"name":"@eaDir.mkv"},{"name":"$x.mp4"},
    {"name":"THUMBS.DB"},{"name":"Desktop.ini"},{"name":"System Volume Information"},
    {"name":"#RECYCLE"},{"name":".fseventsd"},{"name":"notes"},{"name":"movie.mkv"},{"name":"a$.mp4"}])"),
            0);
  EXPECT_EQ(presented_names(), (Names{"notes", "movie.mkv", "a$.mp4"}));
}

TEST_F(FolderListing, CustomRulesAreWildcardsWithoutCase) {
  struct Case {
    std::vector<const char*> rules;
    const char* name;
    bool hidden;
  };
  // A rule has to match the whole name, so "*.tmp" leaves "a.tmp.mkv" and "exact" leaves
  // "exact.mkv". A star may stand for nothing: "a**b" matches "ab" and "*.tmp" matches ".tmp".
  const Case cases[] = {
      {{"*.tmp"}, "A.TMP", true},
      {{"*.tmp"}, ".tmp", true},
      {{"*.tmp"}, "a.tmp.mkv", false},
      {{"?"}, "x", true},
      {{"?"}, "xy", false},
      {{"?"}, "\xc3\xa9", false},  // a two-byte character needs two "?"
      {{"??"}, "\xc3\xa9", true},
      {{"a**b"}, "ab", true},
      {{"a*b*c"}, "aXbYbZc", true},
      {{"a*b*c"}, "aXbYbZ", false},
      {{"*ab"}, "aab", true},  // backtracking into the star
      {{"*a?c*"}, "xxabxabcyy", true},
      {{"sample*"}, "SAMPLE-01.mkv", true},
      {{"\xc3\x89*"}, "\xc3\xa9t\xc3\xa9.mkv", false},  // only ASCII letters fold
      {{"x", "y*"}, "Yes.mkv", true},
      {{"exact"}, "exact.mkv", false},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(tpplfm_set_hidden_rules(c.rules.data(), static_cast<int32_t>(c.rules.size())), 0);
    std::string listing = std::string("[{\"name\":\"") + c.name + "\"}]";
    ASSERT_EQ(tpplfm_load_listing(listing.c_str()), 0) << c.name;
    // With one entry loaded, the count itself says whether the rule hid it.
    EXPECT_EQ(tpplfm_count(), c.hidden ? 0 : 1) << c.rules[0] << " / " << c.name;
  }
}

TEST_F(FolderListing, RuleSetsAreCheckedWhole) {
  ASSERT_EQ(tpplfm_load_listing(R"([{"name":"a.mkv"},{"name":"b.mkv"},{"name":".c.mkv"}])"), 0);
  const char* only_a[] = {"a*"};
  // New rules apply to the listing already loaded; it is not loaded again.
  ASSERT_EQ(tpplfm_set_hidden_rules(only_a, 1), 0);
  EXPECT_EQ(presented_names(), (Names{"b.mkv", ".c.mkv"}));  // the defaults are gone

  // 65 rules are one over the limit; the first 64 of them are accepted further down.
  std::vector<std::string> many(65);
  std::vector<const char*> ptrs;
  for (size_t i = 0; i < many.size(); ++i) {
    many[i] = "r" + std::to_string(i);
    ptrs.push_back(many[i].c_str());
  }
  std::string r254(254, 'z'), r255(255, 'z');
  // In this array and the two after it a valid "b*" comes first. If rules were applied before the
  // whole set was checked, "b.mkv" would vanish from the names.
  const char* second_empty[] = {"b*", ""};
  const char* second_null[] = {"b*", nullptr};
  const char* too_long[] = {"b*", r255.c_str()};
  struct Bad {
    const char* const* rules;
    int32_t count;
    int code;
    const char* msg;
  };
  const Bad bad[] = {
      {only_a, -1, 2, "negative rule count"}, {ptrs.data(), 65, 4, "too many rules"},
      {second_empty, 2, 2, "empty rule"},     {second_null, 2, 2, "empty rule"},
      {too_long, 2, 4, "rule too long"},
  };
  for (const Bad& b : bad) {
    EXPECT_EQ(tpplfm_set_hidden_rules(b.rules, b.count), b.code) << b.msg;
    EXPECT_STREQ(tpplfm_last_error(), b.msg);
    // The rules in force before stay, all of them.
    EXPECT_EQ(presented_names(), (Names{"b.mkv", ".c.mkv"})) << b.msg;
  }

  EXPECT_EQ(tpplfm_set_hidden_rules(ptrs.data(), 64), 0);
  // 254 bytes is the longest rule accepted. "B.MKV" hides "b.mkv", and ".c.mkv" is shown because
  // the custom set has replaced the defaults.
  const char* longest[] = {r254.c_str(), "B.MKV"};
  EXPECT_EQ(tpplfm_set_hidden_rules(longest, 2), 0);
  EXPECT_EQ(presented_names(), (Names{"a.mkv", ".c.mkv"}));
  // A null array, whatever the count, or a count of 0 brings the defaults back.
  EXPECT_EQ(tpplfm_set_hidden_rules(nullptr, 5), 0);
  EXPECT_EQ(presented_names(), (Names{"a.mkv", "b.mkv"}));
  EXPECT_EQ(tpplfm_set_hidden_rules(only_a, 1), 0);
  EXPECT_EQ(tpplfm_set_hidden_rules(only_a, 0), 0);
  EXPECT_EQ(presented_names(), (Names{"a.mkv", "b.mkv"}));
}

TEST_F(FolderListing, NormalisesNames) {
  struct Case {
    const char* in;
    size_t cap;
    const char* out;
  };
  // Backslashes become slashes and trailing slashes go, while inner doubles stay, as in "x//y".
  // With cap 3, "a/b" is cut to "a/", and the slash now at the end goes too, leaving "a".
  const Case cases[] = {
      {"a\\b\\", 64, "a/b"}, {"a\\b\\", 3, "a"}, {"dir/", 64, "dir"}, {"///", 64, ""},
      {"", 64, ""},          {"abc", 1, ""},     {"abc", 3, "ab"},    {"x\\\\y", 64, "x//y"},
  };
  for (const Case& c : cases) {
    char buf[64];
    // Filled with '#' so that a missing terminator cannot look like a correct result.
    std::memset(buf, '#', sizeof buf);
    ASSERT_EQ(tpplfm_normalize_name(c.in, buf, c.cap), 0) << c.in;
    EXPECT_STREQ(buf, c.out) << c.in << " cap " << c.cap;
  }
  char buf[4];
  // A null buffer with a size is accepted here; a size of 0 is the error.
  EXPECT_EQ(tpplfm_normalize_name("a", nullptr, 4), 0);
  EXPECT_EQ(tpplfm_normalize_name("a", buf, 0), 4);
  EXPECT_STREQ(tpplfm_last_error(), "zero-size buffer");
  EXPECT_EQ(tpplfm_normalize_name(nullptr, buf, 4), 2);
  EXPECT_STREQ(tpplfm_last_error(), "null argument");
}

TEST_F(FolderListing, BackendIdAndFolderPath) {
  EXPECT_EQ(tpplfm_set_backend_id("smb-7"), 0);
  EXPECT_STREQ(tpplfm_backend_id(), "smb-7");
  EXPECT_EQ(tpplfm_set_backend_id(nullptr), 2);
  EXPECT_STREQ(tpplfm_last_error(), "null id");
  // A refused null leaves the earlier value in place.
  EXPECT_STREQ(tpplfm_backend_id(), "smb-7");
  EXPECT_EQ(tpplfm_set_folder_path("/media"), 0);
  EXPECT_EQ(tpplfm_set_folder_path(nullptr), 2);
  EXPECT_STREQ(tpplfm_last_error(), "null path");
  EXPECT_STREQ(tpplfm_folder_path(), "/media");
  // Success leaves the last error alone.
  EXPECT_EQ(tpplfm_set_backend_id("local"), 0);
  EXPECT_STREQ(tpplfm_last_error(), "null path");
}

TEST_F(FolderListing, LoadShapesAndRejections) {
  struct Case {
    const char* json;
    int code;
    const char* msg;  // null: the last error is not checked
    int count;
  };
  const std::string nul_name = std::string("[{\"name\":\"a\\u0000b.mkv\"}]");
  // Of repeated members the first counts: a second "items" or "name" is ignored even when it would
  // be refused. An "error" matters if it is a string with text; null, 5 and "" leave the items to
  // decide. Separators at the end of a name are accepted, those inside it are not. A fractional
  // size or time refuses the whole document.
  const Case cases[] = {
      {"[]", 0, nullptr, 0},
      {"{}", 1, "no items array", 0},
      {R"({"error":"permission denied"})", 0, nullptr, 0},
      {R"({"error":"","items":[]})", 0, nullptr, 0},
      {R"({"error":null,"items":[{"name":"a.mkv"}]})", 0, nullptr, 1},
      {R"({"error":5,"items":{}})", 1, "no items array", 0},
      {R"({"items":[{"name":"a.mkv"}],"items":5,"other":1})", 0, nullptr, 1},
      {R"("text")", 1, "top-level not array/object", 0},
      {"42", 1, "top-level not array/object", 0},
      {"", 1, "empty document", 0},
      {" \n", 1, "empty document", 0},
      {"[1,]", 1, "invalid JSON", 0},
      {"[{\"name\":\"a.mkv\"}] // c", 1, "invalid JSON", 0},
      {"[{\"name\":\"\xff.mkv\"}]", 1, "invalid JSON", 0},
      {"[NaN]", 1, "invalid JSON", 0},
      {R"([{"name":"a.mkv"},3])", 1, "item not object", 0},
      {R"([{"name":"a.mkv"},{}])", 1, nullptr, 0},
      {R"([{"name":""}])", 1, nullptr, 0},
      {R"([{"name":5}])", 1, nullptr, 0},
      {R"([{"path":"/a.mkv"}])", 1, nullptr, 0},
      {R"([{"name":"a/b.mkv"}])", 1, nullptr, 0},
      {R"([{"name":"a\\b.mkv"}])", 1, nullptr, 0},
      {R"([{"name":"a.mkv","size":1.5}])", 1, nullptr, 0},
      {R"([{"name":"a.mkv","mtime_ms":0.25}])", 1, nullptr, 0},
      {nul_name.c_str(), 1, nullptr, 0},
      {R"([{"name":"dir/"},{"name":"x.mkv\\"},{"name":"//"}])", 0, nullptr, 3},
      {R"([{"name":"a.mkv","name":"b/c"}])", 0, nullptr, 1},
  };
  for (const Case& c : cases) {
    // Gives each case something to lose, so a refused document has to clear it.
    ASSERT_EQ(tpplfm_load_listing(R"([{"name":"before.mkv"}])"), 0);
    EXPECT_EQ(tpplfm_load_listing(c.json), c.code) << c.json;
    if (c.msg) {
      EXPECT_STREQ(tpplfm_last_error(), c.msg) << c.json;
    }
    EXPECT_EQ(tpplfm_count(), c.count) << c.json;
    if (c.code) {
      // All or nothing: no entry of the document (nor of the one before) stays.
      EXPECT_EQ(tpplfm_name(0), nullptr) << c.json;
      // 2 is the code for an invalid call here; the text checked next confirms that nothing is
      // loaded.
      EXPECT_EQ(tpplfm_decide(0), 2) << c.json;
      EXPECT_STREQ(tpplfm_last_error(), "no listing loaded");
    }
  }
  EXPECT_EQ(tpplfm_load_listing(nullptr), 2);
  EXPECT_STREQ(tpplfm_last_error(), "null listing");

  // 4093 letters and ".mkv" make 4097 bytes, one over the limit; 4092 make the longest name that
  // loads.
  std::string long_name = "[{\"name\":\"" + std::string(4093, 'n') + ".mkv\"}]";
  EXPECT_EQ(tpplfm_load_listing(long_name.c_str()), 4);
  long_name = "[{\"name\":\"" + std::string(4092, 'n') + ".mkv\"}]";
  EXPECT_EQ(tpplfm_load_listing(long_name.c_str()), 0);
  EXPECT_EQ(tpplfm_count(), 1);
}

TEST_F(FolderListing, ReadsSizesAndTimes) {
  ASSERT_EQ(tpplfm_load_listing(R"([
    {"name":"a.mkv","size":1.0,"mtime_ms":1700000000123},
    {"name":"b.mkv","size":"12","mtime_ms":null},
    {"name":"c.mkv","size":true,"mtime_ms":[1]},
    {"name":"d.mkv","size":0,"mtime_ms":-5},
    {"name":"e.mkv","size":18446744073709551615,"mtime_ms":-1e30},
    {"name":"f.mkv","size":1e30,"mtime_ms":2.0e3,"size":7}])"),
            0);
  // 1.0 is a whole number and reads as 1. Strings, booleans, null and arrays count as unknown, -1.
  // Numbers out of range stop at the ends of int64_t. In the last entry the first "size" wins, so
  // 1e30 gives INT64_MAX and not 7.
  const int64_t sizes[] = {1, -1, -1, 0, INT64_MAX, INT64_MAX};
  // -5 is kept as given; it is the sort that treats negative times as 0.
  const int64_t times[] = {1700000000123, -1, -1, -5, INT64_MIN, 2000};
  ASSERT_EQ(tpplfm_count(), 6);
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(tpplfm_size(i), sizes[i]) << i;
    EXPECT_EQ(tpplfm_mtime_ms(i), times[i]) << i;
  }
  EXPECT_EQ(tpplfm_size(6), -1);
  EXPECT_EQ(tpplfm_mtime_ms(-1), -1);
}

TEST_F(FolderListing, PresentsPlayableVisibleFiles) {
  // Subtitles, pictures, unsupported files, hidden names and folders are left out, while unknown
  // files such as "d.bin" stay. Only a JSON true marks a folder, so 1 and "true" leave "i.mkv" and
  // "j.mkv" as files and "k.mkv" goes.
  ASSERT_EQ(tpplfm_load_listing(R"([{"name":"b.srt"},{"name":"a.mkv"},{"name":"c.jpg"},{"name":".x.mp4"},
    {"name":"Sub","folder":true},{"name":"d.bin"},{"name":"e.mp3"},{"name":"f.cue"},{"name":"g.iso"},
    {"name":"h.pdf"},{"name":"i.mkv","folder":1},{"name":"j.mkv","folder":"true"},{"name":"k.mkv","folder":true}])"),
            0);
  EXPECT_EQ(presented_names(), (Names{"a.mkv", "d.bin", "e.mp3", "f.cue", "g.iso", "i.mkv", "j.mkv"}));
  const int kinds[] = {0, 7, 1, 5, 6, 0, 0};
  for (int i = 0; i < 7; ++i) EXPECT_EQ(tpplfm_kind(i), kinds[i]) << i;
  // Outside the range the kind reads as 2, the same number as a subtitle, so callers must check
  // the index against the count.
  EXPECT_EQ(tpplfm_kind(7), 2);
  EXPECT_EQ(tpplfm_kind(-1), 2);
  EXPECT_EQ(tpplfm_name(-1), nullptr);
  EXPECT_EQ(tpplfm_name(7), nullptr);
}

TEST_F(FolderListing, ListingErrorIsKeptAndCut) {
  ASSERT_EQ(tpplfm_load_listing(R"({"error":"permission denied","items":[{"name":"a.mkv"}]})"), 0);
  EXPECT_STREQ(tpplfm_listing_error_name(), "permission denied");
  // The load succeeds, but the error wins over the items beside it and none is presented.
  EXPECT_EQ(tpplfm_count(), 0);
  EXPECT_EQ(tpplfm_decide(0), 5);

  // 63 bytes at most, never half a character.
  std::string text = std::string(62, 'e') + "\xc3\xa9" + "tail";
  ASSERT_EQ(tpplfm_load_listing(("{\"error\":\"" + text + "\"}").c_str()), 0);
  EXPECT_EQ(std::string(tpplfm_listing_error_name()), std::string(62, 'e'));
  text = std::string(70, 'x');
  ASSERT_EQ(tpplfm_load_listing(("{\"error\":\"" + text + "\"}").c_str()), 0);
  EXPECT_EQ(std::string(tpplfm_listing_error_name()), std::string(63, 'x'));

  ASSERT_EQ(tpplfm_load_listing("[]"), 0);
  // No error reads as null, not as an empty string.
  EXPECT_EQ(tpplfm_listing_error_name(), nullptr);
}

TEST_F(FolderListing, ItemLimit) {
  std::string big = "[";
  // Exactly 200000 items, the largest listing accepted.
  for (int i = 0; i < 200000; ++i) big += i ? ",{\"name\":\"f.mkv\"}" : "{\"name\":\"f.mkv\"}";
  big += "]";
  ASSERT_EQ(tpplfm_load_listing(big.c_str()), 0);
  EXPECT_EQ(tpplfm_count(), 200000);
  // The closing bracket turns into a comma, so the item added next is number 200001 and the
  // document stays valid JSON. The refusal then comes from the limit and not from the parser.
  big.back() = ',';
  big += "{\"name\":\"g.mkv\"}]";
  EXPECT_EQ(tpplfm_load_listing(big.c_str()), 4);
  EXPECT_STREQ(tpplfm_last_error(), "too many items");
  EXPECT_EQ(tpplfm_count(), 0);
}
