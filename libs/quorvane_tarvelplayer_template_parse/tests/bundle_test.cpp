/*
 * Checks that a bundle, a JSON object that maps entry names to text, can be loaded as plain text,
 * as a zlib stream or from a file, and what the library answers afterwards. Helpers build the
 * compressed inputs and hand them over as bytes; the tests then read entries, templates,
 * translations and the last error. These calls share state inside the library, so order matters
 * within a test: a good bundle is often loaded first to show that a refused one does not replace
 * it.
 */
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

#include "tp_testsupport.h"
#include "util.h"

namespace {

// compressBound gives the worst-case size, and compress2 then overwrites n with the real one, so
// the string must be cut to n or zero bytes would trail the stream.
std::string zlib_of(const std::string& in, int level = Z_DEFAULT_COMPRESSION) {
  uLongf n = compressBound(in.size());
  std::string out(n, '\0');
  EXPECT_EQ(compress2(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(in.data()),
                      in.size(), level),
            Z_OK);
  out.resize(n);
  return out;
}

// A stream of `total` zero bytes, made without holding them all.
std::string zlib_of_zeros(size_t total) {
  // Zeroing the struct leaves the allocator pointers null, which deflateInit requires to be set
  // beforehand and takes as a request for its default allocators.
  z_stream zs{};
  EXPECT_EQ(deflateInit(&zs, 9), Z_OK);
  // One block of 1 MiB is fed again and again, so the input never exists as a whole.
  std::vector<unsigned char> zeros(1 << 20, 0);
  std::string out;
  std::vector<unsigned char> buf(1 << 16);
  size_t left = total;
  int flush = Z_NO_FLUSH;
  do {
    size_t chunk = left < zeros.size() ? left : zeros.size();
    left -= chunk;
    // Z_FINISH goes only with the last chunk and also ends the outer loop; a total of 0 still
    // makes one pass and yields a complete empty stream.
    flush = left ? Z_NO_FLUSH : Z_FINISH;
    zs.next_in = zeros.data();
    zs.avail_in = uInt(chunk);
    // A completely filled output buffer may mean that deflate holds more, so it is called again
    // until it leaves room. Moving on earlier could lose input or the end of the stream.
    do {
      zs.next_out = buf.data();
      zs.avail_out = uInt(buf.size());
      deflate(&zs, flush);
      out.append(reinterpret_cast<char*>(buf.data()), buf.size() - zs.avail_out);
    } while (zs.avail_out == 0);
  } while (flush != Z_FINISH);
  deflateEnd(&zs);
  return out;
}

// The length is passed along because compressed bytes may contain zeros.
int load(const std::string& s) { return tptpl_load_bundle_bytes(s.data(), s.size()); }

const char* kBundle = R"({"a.json":"{\"Settings\":[]}","strings.txt":"x"})";

class Bundle : public Tptpl {};

TEST_F(Bundle, ZlibStreamLoadsLikeTheJsonText) {
  std::string z = zlib_of(kBundle);
  // 0x78 0x9C is the zlib header for a 32K window at the default level. Checking it proves that
  // the load below gets compressed input and not the JSON text.
  ASSERT_EQ((unsigned char)z[0], 0x78);
  ASSERT_EQ((unsigned char)z[1], 0x9C);
  ASSERT_EQ(load(z), 0) << tptpl_last_error();
  EXPECT_EQ(tptpl_entry_count(), 2);
  EXPECT_EQ(S(tptpl_entry_name(0)), "a.json");
  EXPECT_EQ(S(tptpl_entry_text("a.json")), R"({"Settings":[]})");
  EXPECT_EQ(S(tptpl_entry_text("strings.txt")), "x");
}

TEST_F(Bundle, DamagedStreamsAreRefusedAndThePreviousBundleStays) {
  const std::string corrupt = "zlib inflate failed (corrupt or truncated stream)";
  const std::string cap =
      "inflated bundle exceeds the DEFLATE ratio or 134217728-byte cap (zlib bomb or truncated stream)";
  std::string good = zlib_of(kBundle);
  std::string bad_sum = good;
  // A zlib stream ends in a four-byte Adler-32 sum, so flipping a bit in the last byte leaves the
  // compressed data intact and breaks only the sum.
  bad_sum.back() ^= 0x01;
  // Six bytes take away the whole sum and the last two bytes of the compressed data.
  std::string truncated = good.substr(0, good.size() - 6);
  // 129 MiB is 135266304 bytes, 1 MiB over the cap of 134217728.
  std::string bomb = zlib_of_zeros(size_t(129) << 20);
  // With a ratio limit of 1040 times the input plus 65536, 128993 bytes would allow 134218256,
  // just over the cap, while 128992 would allow only 134217216. A smaller stream would therefore
  // hit the ratio first.
  ASSERT_GE(bomb.size(), 128993u);  // the absolute cap applies, not the ratio
  struct Case {
    const char* what;
    std::string bytes;
    std::string message;
  } cases[] = {
      {"checksum", bad_sum, corrupt},
      {"truncated", truncated, corrupt},
      {"header only", good.substr(0, 2), corrupt},
      {"bomb", bomb, cap},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Reloading a one-entry bundle makes each case independent of the one before and gives the
    // checks below something to find unchanged.
    ASSERT_EQ(load(R"({"keep.json":"{}"})"), 0);
    EXPECT_EQ(load(c.bytes), 1);
    EXPECT_EQ(S(tptpl_last_error()), c.message);
    EXPECT_EQ(tptpl_entry_count(), 1);
    EXPECT_EQ(tptpl_has_template("keep.json"), 1);
  }
}

TEST_F(Bundle, HighlyCompressedStreamGrowsItsBufferUpToTheRatioLimit) {
  std::string payload(500000, 'a');
  std::string z = zlib_of("{\"a\":\"" + payload + "\"}", 9);
  // The 8 counts the JSON around the payload: six characters before it and two after. The text has
  // to stay under the ratio limit, or the load would rightly be refused.
  ASSERT_LT(payload.size() + 8, z.size() * 1040 + 65536);
  // The text must also be well beyond four times the stream, so that a weakly compressed input
  // fails here instead of passing without testing growth.
  ASSERT_GT(payload.size(), z.size() * 4 + 65536);
  EXPECT_EQ(load(z), 0) << tptpl_last_error();
  EXPECT_EQ(S(tptpl_entry_text("a")).size(), payload.size());
}

TEST_F(Bundle, JsonBundleErrorsKeepThePreviousBundle) {
  // Longer than the 60 characters of a name that the error message quotes.
  std::string long_name(70, 'n');
  // An empty message marks a syntax error, whose text is compared only up to the byte position. A
  // single value that is not a string refuses the whole bundle, even after a valid entry.
  struct Case {
    std::string input;
    std::string message;
  } cases[] = {
      {"[]", "bundle root is not a JSON object"},
      {"\"text\"", "bundle root is not a JSON object"},
      {R"({"a.json":"{}","b":5})",
       "not a bundle: value of \"b\" is not a string (is this a single template? use tptpl_add_template)"},
      {"{\"" + long_name + "\":{}}", "not a bundle: value of \"" + long_name.substr(0, 60) +
                                         "\" is not a string (is this a single template? use tptpl_add_template)"},
      {"x", ""},                   // one byte is never zlib
      {R"({"a":"1"} // c)", ""},   // no comments in a bundle
      {"{'a':'1'}", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    ASSERT_EQ(load(R"({"keep.json":"{}"})"), 0);
    EXPECT_EQ(load(c.input), 1);
    if (c.message.empty()) {
      EXPECT_EQ(S(tptpl_last_error()).rfind("bundle is not valid JSON (byte ", 0), 0u) << tptpl_last_error();
    } else {
      EXPECT_EQ(S(tptpl_last_error()), c.message);
    }
    EXPECT_EQ(tptpl_entry_count(), 1);
  }
  // A null pointer or a zero length gives -1, while content that cannot be loaded gives 1.
  EXPECT_EQ(tptpl_load_bundle_bytes(nullptr, 3), -1);
  EXPECT_EQ(S(tptpl_last_error()), "empty buffer");
  EXPECT_EQ(tptpl_load_bundle_bytes("{}", 0), -1);
}

TEST_F(Bundle, EntriesNamesAndRelaxedSyntax) {
  // The input starts with a UTF-8 byte order mark, repeats a.json and ends in a trailing comma,
  // and is still accepted. The repeated name keeps its first position but takes the last value, so
  // seven members make six entries.
  ASSERT_EQ(load("\xEF\xBB\xBF{\"a.json\":\"1\",\"b\":\"2\",\"a.json\":\"3\",\".json\":\"\",\"a.JSON\":\"\","
                 "\"json\":\"\",\"strings.txt\":\"\",}"),
            0)
      << tptpl_last_error();
  EXPECT_EQ(tptpl_entry_count(), 6);
  EXPECT_EQ(S(tptpl_entry_name(0)), "a.json");
  EXPECT_EQ(S(tptpl_entry_text("a.json")), "3");
  EXPECT_EQ(tptpl_entry_name(6), nullptr);
  EXPECT_EQ(tptpl_entry_name(-1), nullptr);
  // Only a.json and .json count: the suffix is matched by case and needs its dot, which leaves out
  // a.JSON and json.
  EXPECT_EQ(tptpl_template_count(), 2);
  EXPECT_EQ(S(tptpl_template_name(0)), "a.json");
  EXPECT_EQ(S(tptpl_template_name(1)), ".json");
  EXPECT_EQ(tptpl_template_name(2), nullptr);
  // This looks up an entry by its exact name, so it also finds one that the template count leaves
  // out.
  EXPECT_EQ(tptpl_has_template("strings.txt"), 1);
  EXPECT_EQ(tptpl_has_template("A.json"), 0);
  EXPECT_EQ(tptpl_entry_text(nullptr), nullptr);

  // An empty object is a valid bundle and replaces the six entries.
  ASSERT_EQ(load("{}"), 0);
  EXPECT_EQ(tptpl_entry_count(), 0);
  EXPECT_EQ(tptpl_language_count(), 0);
}

TEST_F(Bundle, AddTemplate) {
  EXPECT_EQ(tptpl_add_template("", "{}"), -1);
  EXPECT_EQ(S(tptpl_last_error()), "name and json are required");
  EXPECT_EQ(tptpl_add_template(nullptr, "{}"), -1);
  EXPECT_EQ(tptpl_add_template("a.json", nullptr), -1);
  // Empty text is accepted, unlike an empty name or a null argument.
  EXPECT_EQ(tptpl_add_template("a.json", ""), 0);
  EXPECT_EQ(tptpl_add_template("b.json", "{}"), 0);
  // Adding under a known name replaces the text in place: the count stays 2 and a.json stays at
  // index 0.
  EXPECT_EQ(tptpl_add_template("a.json", "{\"Key\":1}"), 0);
  EXPECT_EQ(tptpl_entry_count(), 2);
  EXPECT_EQ(S(tptpl_entry_name(0)), "a.json");
  EXPECT_EQ(S(tptpl_entry_text("a.json")), "{\"Key\":1}");
  // The last error stays after later successes.
  EXPECT_EQ(S(tptpl_last_error()), "name and json are required");
}

TEST_F(Bundle, TranslationChain) {
  // Comments and trailing commas are allowed here, unlike comments in a bundle. The two "de"
  // tables are merged, and "x" is not a language because its value is not an object.
  const char* strings = R"({"de":{"Hello":"Hallo","Empty":""},
     // comment
     "en":{"Bye":5, "Num": 1.50, "Same":"Same", "Obj":{}},
     "en-US":{"Color":"Color"}, /* again */ "de":{"More":"Mehr"}, "x":3,})";
  ASSERT_EQ(tptpl_add_template("strings.json", strings), 0);
  EXPECT_EQ(tptpl_language_count(), 3);
  EXPECT_EQ(S(tptpl_language_name(0)), "de");
  EXPECT_EQ(S(tptpl_language_name(1)), "en");
  EXPECT_EQ(S(tptpl_language_name(2)), "en-US");
  EXPECT_EQ(tptpl_language_name(3), nullptr);
  // The result 1 says that de-AT has no table of its own, yet the language is set and lookups fall
  // back to "de" and then "en".
  EXPECT_EQ(tptpl_set_language("de-AT"), 1);
  EXPECT_EQ(S(tptpl_language()), "de-AT");
  // Bye is missing from "de" and comes from "en"; numbers keep their spelling, so 1.50 does not
  // become 1.5. An empty text or an object counts as no translation and gives back the key.
  struct Case {
    const char* key;
    const char* text;
  } cases[] = {
      {"Hello", "Hallo"}, {"More", "Mehr"}, {"Bye", "5"},     {"Num", "1.50"}, {"Other", "Other"},
      {"Empty", "Empty"}, {"Same", "Same"}, {"Obj", "Obj"},   {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(S(tptpl_translate(c.key)), c.text) << c.key;
  EXPECT_EQ(S(tptpl_translate(nullptr)), "");
  EXPECT_EQ(tptpl_set_language("de"), 0);
  EXPECT_EQ(tptpl_set_language(""), -1);
  EXPECT_EQ(S(tptpl_last_error()), "language is empty");
  EXPECT_EQ(S(tptpl_language()), "de");

  // A returned text lives until the next call that returns through the shared buffer.
  const char* name = tptpl_entry_name(0);
  // The copy keeps "strings.json"; the translation then writes "Hallo" to the buffer that name
  // points to.
  std::string before = name;
  tptpl_translate("Hello");
  EXPECT_NE(std::string(name), before);
}

TEST_F(Bundle, StringsJsonReplacedOrBroken) {
  ASSERT_EQ(load(R"({"strings.json":"{\"en\":{\"A\":\"B\"}}"})"), 0);
  EXPECT_EQ(S(tptpl_translate("A")), "B");
  ASSERT_EQ(tptpl_add_template("strings.json", "{\"en\":{\"A\":\"C\"}}"), 0);
  EXPECT_EQ(S(tptpl_translate("A")), "C");
  // The bundle itself is valid and only the text inside strings.json is cut short, so the load
  // succeeds and lookups return their keys.
  ASSERT_EQ(load(R"({"strings.json":"{\"en\":"})"), 0);
  EXPECT_EQ(tptpl_language_count(), 0);
  EXPECT_EQ(S(tptpl_translate("A")), "A");
  EXPECT_EQ(warnings(), "strings.json is not valid JSON — translation disabled\n");
}

TEST_F(Bundle, LoadFromFile) {
  tp_test::TempDir tmp("tptpl-test");
  ASSERT_FALSE(tmp.path.empty());
  const std::string& dir = tmp.path;
  std::string path = dir + "/bundle.bin";
  {
    // The inner scope closes the stream, which flushes the data before the library opens the file.
    std::ofstream f(path, std::ios::binary);
    f << zlib_of(kBundle);
  }
  EXPECT_EQ(tptpl_load_bundle_file(path.c_str()), 0) << tptpl_last_error();
  EXPECT_EQ(tptpl_entry_count(), 2);
  { std::ofstream f(path, std::ios::binary | std::ios::trunc); }
  // The file now exists with no bytes, which counts as an empty buffer (-1) and not as a failed
  // open (1).
  EXPECT_EQ(tptpl_load_bundle_file(path.c_str()), -1);
  EXPECT_EQ(S(tptpl_last_error()), "empty buffer");
  std::string missing = dir + "/missing";
  EXPECT_EQ(tptpl_load_bundle_file(missing.c_str()), 1);
  EXPECT_EQ(S(tptpl_last_error()), "cannot open " + missing);
  EXPECT_EQ(tptpl_load_bundle_file(nullptr), -1);
  EXPECT_EQ(S(tptpl_last_error()), "path is NULL");
  // The two entries of the first load outlive the three failures.
  EXPECT_EQ(tptpl_entry_count(), 2);
}

TEST_F(Bundle, InitAndCleanupRestoreDefaults) {
  EXPECT_EQ(S(tptpl_version()), "1.1.1");
  ASSERT_EQ(load(kBundle), 0);
  tptpl_set_language("fr");
  tptpl_set_platform("nope");
  tptpl_cleanup();
  EXPECT_EQ(tptpl_entry_count(), 0);
  EXPECT_EQ(S(tptpl_language()), "en");
  EXPECT_EQ(S(tptpl_last_error()), "");
}

}  // namespace
