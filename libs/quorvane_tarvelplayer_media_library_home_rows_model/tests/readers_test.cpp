// Input readers: key precedence, value readers, kinds, sources, watch entries,
// server continues, settings, error codes and the key functions.
#include <cstring>

#include "helpers.h"
#include "tp_stable_hash.hpp"

namespace {

// Feeds small JSON documents through the C interface and reads the effect back from the item JSON,
// the stats, or the detail of the selected item. The library holds one model for the whole
// process, so the table tests replace its content case by case instead of creating objects. Server
// continues are checked through a detour: continue_watch loads one next to a matching item,
// selects that item and returns the watch object of its detail, and updated_of takes the time out
// of that. Later tests cover error codes with their messages, and functions that write into a
// caller's buffer.
struct FieldCase {
  const char* item;    // members of one item besides its id
  const char* member;  // member of the item JSON
  const char* want;    // its compact JSON
};

class Readers : public Model {};

// Results are compared as JSON text, so the number format counts: a duration prints as 16.0, a
// year as 2019. A lower-case "title" beats "Title", and a null value passes on to the next
// accepted name, here "Name". Which name wins does not depend on the order in the input: with
// "mtime":5 before "added":7 the result is 7.
TEST_F(Readers, ItemFieldsFollowKeyPrecedenceAndLenientTypes) {
  // Unusable values end in different ways. A year of "abc" falls through to "Year", but 1e12
  // yields 0 without falling through. A size beyond the signed 64-bit range is held at
  // 9223372036854775807, whether it arrives as number or text. A kind of 3.9 is cut to 3, while 7,
  // -1 and true become 5. Genres keep texts and numbers and drop true and null.
  const FieldCase cases[] = {
      {R"("Title":"T")", "title", R"("T")"},
      {R"("Title":"T","title":"t")", "title", R"("t")"},
      {R"("TITLE":"upper")", "title", R"("upper")"},
      {R"("title":null,"Name":"n")", "title", R"("n")"},
      {R"("title":0.1)", "title", R"("0.10000000000000001")"},
      {R"("title":12)", "title", R"("12")"},
      {R"("title":true)", "title", R"("true")"},
      {R"("IMDbID":"tt1")", "imdb_id", R"("tt1")"},
      {R"("year":"2019abc")", "year", "2019"},
      {R"("year":" -7")", "year", "null"},
      {R"("year":"abc","Year":1999)", "year", "1999"},
      {R"("year":true)", "year", "1"},
      {R"("year":1e12)", "year", "0"},
      {R"("year":2001.9)", "year", "2001"},
      {R"("size":"12x")", "size", "12"},
      {R"("size":true)", "size", "null"},
      {R"("size":18446744073709551615)", "size", "9223372036854775807"},
      {R"("size":"99999999999999999999")", "size", "9223372036854775807"},
      {R"("mtime":1700000000000)", "added_ms", "1700000000000"},
      {R"("mtime":5,"added":7)", "added_ms", "7"},
      {R"("duration":"0x10")", "duration_s", "16.0"},
      {R"("rating":"7.5 stars")", "rating", "7.5"},
      {R"("matched":"YES")", "matched", "1"},
      {R"("matched":"2")", "matched", "0"},
      {R"("matched":null)", "matched", "null"},
      {R"("isAudioOnly":1)", "is_audio_only", "1"},
      {R"("genres":["Drama",7,true,null])", "genres", R"(["Drama","7"])"},
      {R"("kind":"TV")", "kind", "1"},
      {R"("kind":"Film")", "kind", "0"},
      {R"("kind":"Directory")", "kind", "4"},
      {R"("kind":"episode")", "kind", "2"},
      {R"("kind":"")", "kind", "5"},
      {R"("kind":7)", "kind", "5"},
      {R"("kind":3.9)", "kind", "3"},
      {R"("kind":-1)", "kind", "5"},
      {R"("kind":true)", "kind", "5"},
      {R"("library":"TARVEL+")", "library", "0"},
      {R"("library":"Citadel")", "library", "1"},
      {R"("library":"rd")", "library", "2"},
      {R"("library":"local")", "library", "3"},
      {R"("library":"nas")", "library", "4"},
      {R"("library":9)", "library", "5"},
      {R"("library":2)", "library", "2"},
      {R"("library":[1])", "library", "5"},
      {R"("key":"k")", "server_key", R"("k")"},
  };
  // The comma after the id is fixed, so the item member of a case must not be empty. Each load
  // replaces the previous item, which is why the case under test sits at index 0.
  for (const FieldCase& c : cases) {
    std::string in = std::string(R"({"items":[{"id":"x",)") + c.item + "}]}";
    load(in);
    EXPECT_EQ(item_member(0, c.member), c.want) << c.item;
  }
}

// Of the nine elements four are kept, and the other five make up the rejected count. Uniqueness is
// case-sensitive, so "a" and "A" both stay and only the second "a" is a duplicate. The number 7
// becomes the id "7", and a null id lets "key" supply it.
TEST_F(Readers, ItemIdsAreRequiredUniqueAndCounted) {
  load(R"({"items":[{"id":"a"},{"id":"A"},{"id":"a"},{"id":7},{"id":"","key":"k"},
          {"id":null,"key":"fromkey"},{"title":"no id"},5,[]]})");
  ASSERT_EQ(tphrm_item_count(), 4);
  EXPECT_STREQ(tphrm_item_id(0), "a");
  EXPECT_STREQ(tphrm_item_id(1), "A");
  EXPECT_STREQ(tphrm_item_id(2), "7");
  EXPECT_STREQ(tphrm_item_id(3), "fromkey");
  tpjson::Document d;
  ASSERT_TRUE(d.parse(tphrm_stats_json(), tpjson::MODE_STRICT));
  EXPECT_EQ(d.root().get("rejected").get_uint(), 5u);
  // Adding keeps the ids seen so far.
  EXPECT_EQ(tphrm_add_items(R"([{"id":"A"},{"id":"b"}])"), 0);
  // "A" is already known from the load and is refused; only "b" is appended, so 4 + 1 = 5.
  EXPECT_EQ(tphrm_item_count(), 5);
  EXPECT_EQ(tphrm_item_index_of("abc"), -1);
  EXPECT_EQ(tphrm_item_index_of("B"), 4);  // no exact "B": first equal ignoring case
  // The exact match at index 1 wins over "a" at index 0, which would come first if case were
  // ignored from the start.
  EXPECT_EQ(tphrm_item_index_of("A"), 1);
}

// Lower ranks come first and a larger picture lowers the rank, so uhd precedes hd and a source
// without a size follows both. The inactive source goes last although its size equals that of the
// best ones.
TEST_F(Readers, SourcesAreRankedBestFirstAndMergedWithTheFile) {
  load(R"({"items":[{"id":"x","sources":[
      {"key":"hd","width":1920,"height":1080},
      {"key":"uhd","width":3840,"height":2160,"hdr":true},
      {"key":"off","width":3840,"height":2160,"hdr":true,"active":false},
      {"key":"unsized"},
      {"theFile":{"key":"file","videoWidth":3840,"height":2160,"isHDR":"yes","url":"u1"},"key":"outer","url":"u2"},
      "not an object"]}]})");
  tpjson::Document d;
  ASSERT_TRUE(d.parse(tphrm_item_json(0), tpjson::MODE_STRICT));
  std::string keys;
  // Each key is followed by a space, so the expected text ends with one too.
  for (tpjson::Value s : d.root().get("sources").elements()) keys += std::string(s.get("key").get_str()) + " ";
  // "file" and "uhd" tie (theFile's members come first): input order decides.
  EXPECT_EQ(keys, "uhd file hd unsized off ");
  tpjson::Value uhd = d.root().get("sources").at(0);
  // Worked out: 3840 * 2160 = 8294400, 2000000000 - 8294400 = 1991705600, divided by 1000 with the
  // remainder dropped gives 1991705, minus 40 gives 1991665.
  EXPECT_EQ(uhd.get("rank").get_sint(), (2000000000LL - 3840LL * 2160) / 1000 - 40);
  // Both the outer object and theFile carry a url; the inner "u1" wins over the outer "u2".
  EXPECT_EQ(tpjson::to_string(d.root().get("sources").at(1).get("url")), R"("u1")");
  EXPECT_EQ(d.root().get("playable").get_uint(), 1u);
  // The inactive source still counts, and only the text element is dropped, which leaves five of
  // six.
  EXPECT_EQ(d.root().get("source_count").get_uint(), 5u);
}

// An entry that merely names an item is rejected, but an explicit "finished":false is enough to
// keep it. The third entry shows that "id" can stand for "item_id" and that a position may be a
// text. The bare 3 is the second rejection.
TEST_F(Readers, WatchEntriesNeedProgress) {
  load(R"({"items":[{"id":"x"}],"watch":[{"item_id":"x"},{"item_id":"x","finished":false},
          {"id":"x","Position":"12"},3]})");
  tpjson::Document d;
  ASSERT_TRUE(d.parse(tphrm_stats_json(), tpjson::MODE_STRICT));
  EXPECT_EQ(d.root().get("watch").get_uint(), 2u);
  EXPECT_EQ(d.root().get("rejected").get_uint(), 2u);
}

// The server continue of one "Continues" element, as its detail's watch object.
std::string continue_watch(const std::string& element) {
  // The element must carry IMDbId tt1 to reach this item, as it has no item id to match by.
  std::string in = R"({"items":[{"id":"x","imdb_id":"tt1","sources":[{"url":"u"}]}],
      "server_home":{"Continues":[)" + element + "]}}";
  // Non-fatal checks are needed here, since the ASSERT macros of GoogleTest can only be used in
  // functions that return void.
  EXPECT_EQ(tphrm_load_inputs(in.c_str()), 0);
  EXPECT_EQ(tphrm_select_item("x"), 0);
  tpjson::Document d;
  EXPECT_TRUE(d.parse(tphrm_detail_json(), tpjson::MODE_STRICT));
  tpjson::Value w = d.root().get("resume").get("watch");
  return w ? tpjson::to_string(w) : "none";
}

// The element's Duration ends up as the watch position, in seconds. "01:30:00" is 3600 + 1800 =
// 5400, and in "1.02:00:00" the part before the dot is a day: 86400 + 7200 = 93600. An unreadable
// duration only makes the position null, because Value alone keeps the entry. The Value of 1.4 is
// held at a fraction of 1.0 throughout.
TEST_F(Readers, ServerContinueDurations) {
  struct { const char* duration; const char* want; } cases[] = {
      {R"("01:30:00")", R"({"source":"server_continue","key":null,"updated_ms":null,"position_s":5400.0,"fraction":1.0})"},
      {R"("1.02:00:00")", R"({"source":"server_continue","key":null,"updated_ms":null,"position_s":93600.0,"fraction":1.0})"},
      {R"("5400")", R"({"source":"server_continue","key":null,"updated_ms":null,"position_s":5400.0,"fraction":1.0})"},
      {"5400", R"({"source":"server_continue","key":null,"updated_ms":null,"position_s":5400.0,"fraction":1.0})"},
      {R"("00:00:10.25")", R"({"source":"server_continue","key":null,"updated_ms":null,"position_s":10.25,"fraction":1.0})"},
      {R"("")", R"({"source":"server_continue","key":null,"updated_ms":null,"position_s":null,"fraction":1.0})"},
      {R"("1.x")", R"({"source":"server_continue","key":null,"updated_ms":null,"position_s":null,"fraction":1.0})"},
      {R"("abc")", R"({"source":"server_continue","key":null,"updated_ms":null,"position_s":null,"fraction":1.0})"},
  };
  // The duration is inserted as raw JSON, so each table entry brings its own quotes; that is how
  // the text "5400" and the number 5400 are told apart.
  for (auto& c : cases)
    EXPECT_EQ(continue_watch(std::string(R"({"IMDbId":"tt1","Value":1.4,"Duration":)") + c.duration + "}"), c.want)
        << c.duration;
  // Without a progress value the continue is dropped, uncounted.
  EXPECT_EQ(continue_watch(R"({"IMDbId":"tt1","Duration":"10"})"), "none");
}

// Returns the time in milliseconds, -1 for a null time, or -999 when there is no watch object,
// since "none" does not parse as JSON. No case expects -999, so a dropped continue cannot pass as
// a rejected date.
int64_t updated_of(const char* text) {
  std::string el = std::string(R"({"IMDbId":"tt1","Value":0.5,"UpdatedAt":")") + text + "\"}";
  std::string w = continue_watch(el);
  tpjson::Document d;
  if (!d.parse(w, tpjson::MODE_STRICT)) return -999;
  tpjson::Value u = d.root().get("updated_ms");
  return u.is_null() ? -1 : u.get_sint();
}

// An offset is subtracted to reach UTC: 10:00 at +02:00 and 03:30 at -04:30 are both 08:00. A time
// without a zone counts as UTC, and the .750 is dropped rather than added. A bare date means
// midnight, eight hours before base. The epoch itself is accepted as 0, but the day before it
// gives null, as do month 13 and day 32.
TEST_F(Readers, UpdateTimesWithZoneOffsets) {
  const int64_t base = 1709280000000;  // 2024-03-01T08:00:00Z
  struct { const char* text; int64_t want; } cases[] = {
      {"2024-03-01T08:00:00", base},
      {"2024-03-01T10:00:00+02:00", base},
      {"2024-03-01T03:30:00-04:30", base},
      {"2024-03-01T10:00:00+0200", base},
      {"2024-03-01T10:00:00.750+02:00", base},
      {"2024-03-01t08:00:00Z", base},
      {"2024-03-01", base - 8 * 3600000},
      {"2024-02-29", base - 8 * 3600000 - 86400000},
      {"1970-01-01T00:00:00", 0},
      {"1969-12-31", -1},
      {"2024-13-01", -1},
      {"2024-03-32", -1},
      {"2024", -1},
      {"", -1},
  };
  for (auto& c : cases) EXPECT_EQ(updated_of(c.text), c.want) << c.text;
}

// Code 1 stands for bad content and 2 for a bad argument. A document with one section of the wrong
// type loads nothing at all: the valid item "a" beside a broken watch list still leaves zero
// items.
TEST_F(Readers, LoadErrorsAndCodes) {
  struct { const char* in; int code; const char* msg; int items; } cases[] = {
      {"{}", 0, "", 0},
      {"nope", 1, "inputs: not valid JSON", 0},
      {"{\"a\":1,}", 1, "inputs: not valid JSON", 0},
      {"[]", 1, "inputs: root not object", 0},
      {R"({"server_home":[]})", 1, "server_home must be an object", 0},
      {R"({"server_home":{},"items":{}})", 1, "items must be an array", 0},
      {R"({"items":[{"id":"a"}],"watch":{}})", 1, "watch must be an array", 0},
      {R"({"library":1})", 1, "library must be an array", 0},
      {R"({"store":[]})", 1, "store must be an object", 0},
  };
  for (auto& c : cases) {
    EXPECT_EQ(tphrm_load_inputs(c.in), c.code) << c.in;
    EXPECT_EQ(tphrm_last_code(), c.code);
    EXPECT_STREQ(tphrm_last_error(), c.msg);
    EXPECT_EQ(tphrm_item_count(), c.items);
    EXPECT_EQ(tphrm_row_count(), 0);
  }
  EXPECT_EQ(tphrm_load_inputs(nullptr), 2);
  EXPECT_STREQ(tphrm_last_error(), "null inputs");

  // The functions share one signature, so a single table can drive them. Null is refused with code
  // 2 by the item and server home setters but accepted by the watch setter. The two successful
  // cases come last to show that success clears the message left by a failure.
  struct { int (*fn)(const char*); const char* in; int code; const char* msg; } setters[] = {
      {tphrm_add_items, nullptr, 2, "null json"},
      {tphrm_add_items, "{", 1, "not valid JSON"},
      {tphrm_add_items, "{}", 1, "expected an array"},
      {tphrm_set_library, "{}", 1, "expected an array"},
      {tphrm_set_server_home, nullptr, 2, "null json"},
      {tphrm_set_server_home, "x", 1, "server home: not valid JSON"},
      {tphrm_set_server_home, "[]", 1, "server home: root not object"},
      {tphrm_set_watch, "x", 1, "watch: not valid JSON"},
      {tphrm_set_watch, "{}", 1, "watch: expected an array"},
      {tphrm_set_store, "x", 1, "store: not valid JSON"},
      {tphrm_set_store, "[]", 1, "store: root not object"},
      {tphrm_set_resume_settings, "x", 1, "resume settings: not valid JSON"},
      {tphrm_set_resume_settings, "[]", 1, "resume settings: root not object"},
      {tphrm_set_autoplay_settings, "x", 1, "autoplay settings: not valid JSON"},
      {tphrm_set_autoplay_settings, "[]", 1, "autoplay settings: root not object"},
      {tphrm_set_watch, nullptr, 0, ""},
      {tphrm_set_store, R"({"favorites":[{"Token":"t"}]})", 0, ""},
  };
  for (auto& s : setters) {
    EXPECT_EQ(s.fn(s.in), s.code) << (s.in ? s.in : "NULL");
    EXPECT_STREQ(tphrm_last_error(), s.msg) << (s.in ? s.in : "NULL");
  }
  // The two failed autoplay calls above must not count as configuration.
  EXPECT_EQ(tphrm_detail_autoplay_configured(), 0);

  EXPECT_EQ(tphrm_set_row_cap(0), 2);
  EXPECT_STREQ(tphrm_last_error(), "row cap out of range");
  EXPECT_EQ(tphrm_set_row_cap(2001), 2);
  // The 200 comes from the fixture's reset; a refused cap leaves the current value alone. The
  // accepted range ends at 2000.
  EXPECT_EQ(tphrm_get_row_cap(), 200);
  EXPECT_EQ(tphrm_set_row_cap(2000), 0);
  EXPECT_EQ(tphrm_get_row_cap(), 2000);
  EXPECT_STREQ(tphrm_version(), "1.0.1");
}

// All 200001 ids differ, so none is lost as a duplicate and only the capacity stops the list. The
// call reports code 3, yet the 200000 items read before that point remain in the model.
TEST_F(Readers, ListsStopAtTheirCapacity) {
  std::string items = "[";
  for (int i = 0; i < 200001; ++i) items += (i ? ",{\"id\":\"" : "{\"id\":\"") + std::to_string(i) + "\"}";
  items += "]";
  EXPECT_EQ(tphrm_add_items(items.c_str()), 3);
  EXPECT_STREQ(tphrm_last_error(), "out of memory");
  EXPECT_EQ(tphrm_item_count(), 200000);
}

// The two identical continues are neither merged nor replaced by the second call: one watch entry
// plus two continues gives 3.
TEST_F(Readers, ServerHomeTwiceAppendsContinuesTwice) {
  const char* home = R"({"Continues":[{"IMDbId":"tt1","Value":0.5}]})";
  ASSERT_EQ(tphrm_set_watch(R"([{"item_id":"x","position":3}])"), 0);
  ASSERT_EQ(tphrm_set_server_home(home), 0);
  ASSERT_EQ(tphrm_set_server_home(home), 0);
  tpjson::Document d;
  ASSERT_TRUE(d.parse(tphrm_stats_json(), tpjson::MODE_STRICT));
  EXPECT_EQ(d.root().get("watch").get_uint(), 3u);
}

TEST_F(Readers, Settings) {
  load(R"({"items":[{"id":"x","duration_s":100,"sources":[{"url":"u"}]}],"watch":[{"item_id":"x","position":50}]})");
  struct { const char* settings; int want_action; } cases[] = {
      {R"({"remember_audio":"yes"})", 1},
      {R"({"remember_last_position":"Off"})", 0},
      {R"({"remember_last_position":0})", 0},
      {"", 1},
  };
  for (auto& c : cases) {
    ASSERT_EQ(tphrm_set_resume_settings(c.settings), 0);
    ASSERT_EQ(tphrm_set_watch(R"([{"item_id":"x","position":50}])"), 0);  // settings show at the next rebuild
    EXPECT_EQ(tphrm_item_resume_action(0), c.want_action) << c.settings;
  }
  ASSERT_EQ(tphrm_set_autoplay_settings(R"({"use_fixed_present_before":"x","useFixedPresentBefore":true,
      "present_before_duration_s":"soon","PresentBeforeEndingDuration":"20"})"), 0);
  // Settings count as configured as soon as they are accepted, even though these produce no
  // events.
  EXPECT_EQ(tphrm_detail_autoplay_configured(), 1);
  ASSERT_EQ(tphrm_select_item("x"), 0);
  // "x" is a text, so it yields 0 and the first key wins; the value key falls through to "20".
  EXPECT_STREQ(tphrm_detail_autoplay_json(), "[]");
  // Autoplay settings take effect on the next read of the detail, with the selection intact; no
  // rebuild is needed, unlike the resume settings above.
  ASSERT_EQ(tphrm_set_autoplay_settings(R"({"useFixedPresentBefore":true,"PresentBeforeEndingDuration":"20"})"), 0);
  // With 100 s of duration and 20 s before the end, Proposal falls at 80 and its preparation 15 s
  // earlier, at 65.
  EXPECT_STREQ(tphrm_detail_autoplay_json(),
               R"([{"name":"PrepareProposal","at_s":65.0,"auto_dismiss":0,"auto_play":0,"is_prepare":1},)"
               R"({"name":"Proposal","at_s":80.0,"auto_dismiss":1,"auto_play":0,"is_prepare":0}])");
}

// Malformed UTF-8 is not an error: the call succeeds and writes "0". The size must include the
// terminator, so the ten digits of 1099313834 fit in 11 bytes but not in 10.
TEST_F(Readers, StableHash) {
  struct { const char* text; size_t size; int code; const char* want; } cases[] = {
      {"", 16, 0, "371857150"},
      {"a", 16, 0, "372029373"},
      {"abc", 16, 0, "1099313834"},
      {"\xFF", 16, 0, "0"},
      {"a\xC3", 16, 0, "0"},
      {"abc", 11, 0, "1099313834"},
      {"abc", 10, 4, ""},  // a cut number would be another id
  };
  for (auto& c : cases) {
    char out[16];
    // Filling the buffer first proves that the function itself writes the terminator, also in the
    // failing case, where the text must come back empty.
    std::memset(out, 'x', sizeof out);
    EXPECT_EQ(tphrm_stable_hash(c.text, out, c.size), c.code) << c.text;
    EXPECT_STREQ(out, c.want);
  }
  // Valid UTF-8 agrees with the strict reading; the lenient one also takes overlong forms.
  char a[16], b[16];
  const char* text = "h\xC3\xA9llo \xF0\x9F\x8E\xAC";
  int32_t strict = 0;
  ASSERT_TRUE(tp_stable_hash::strict_utf8(text, &strict));
  ASSERT_EQ(tphrm_stable_hash(text, a, sizeof a), 0);
  EXPECT_EQ(std::string(a), std::to_string(strict));
  // Decoded without the overlong check, the three bytes give 0 + 1 * 64 + 1 = 65, the code of "A",
  // so both hashes must agree.
  ASSERT_EQ(tphrm_stable_hash("\xE0\x81\x81", b, sizeof b), 0);  // overlong "A"
  ASSERT_EQ(tphrm_stable_hash("A", a, sizeof a), 0);
  EXPECT_STREQ(a, b);
  EXPECT_EQ(tphrm_stable_hash(nullptr, a, sizeof a), 2);
  EXPECT_STREQ(tphrm_last_error(), "null argument");
  // With size 0 not even a terminator fits, and that is a bad argument (2), not a short buffer
  // (4).
  EXPECT_EQ(tphrm_stable_hash("a", a, 0), 2);
}

// The key has eight characters and needs a ninth byte for the terminator, hence the failure at 8
// and success at 9. The legacy key follows the same rule. A null part is refused with code 2.
TEST_F(Readers, ResumeKeys) {
  char out[64];
  EXPECT_EQ(tphrm_resume_key("a", "b", "c", out, 8), 4);
  EXPECT_STREQ(tphrm_last_error(), "buffer too small");
  ASSERT_EQ(tphrm_resume_key("a", "b", "c", out, 9), 0);
  EXPECT_STREQ(out, "YQFiAWM=");
  ASSERT_EQ(tphrm_resume_key("", "", "", out, sizeof out), 0);
  EXPECT_STREQ(out, "AQE=");
  EXPECT_EQ(tphrm_resume_key("a", nullptr, "c", out, sizeof out), 2);
  ASSERT_EQ(tphrm_legacy_resume_key("hello", out, 9), 0);
  EXPECT_STREQ(out, "aGVsbG8=");
  EXPECT_EQ(tphrm_legacy_resume_key("hello", out, 8), 4);
  ASSERT_EQ(tphrm_legacy_resume_key("", out, 1), 0);
  EXPECT_STREQ(out, "");
}

TEST_F(Readers, LongTextsAreCutWithoutSplittingCharacters) {
  std::string title(8191, 'a');
  title += "\xC3\xA9\xC3\xA9";  // é straddles byte 8192
  load(std::string(R"({"items":[{"id":"x","title":")") + title + "\"}]}");
  ASSERT_NE(tphrm_item_title(0), nullptr);
  // A plain cut at 8192 bytes would keep the first byte of the two-byte character, so the cut
  // moves back to 8191.
  EXPECT_EQ(std::strlen(tphrm_item_title(0)), 8191u);
  EXPECT_NE(tphrm_item_json(0), nullptr);
}

}  // namespace
