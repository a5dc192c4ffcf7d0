/*
 * Tests for copying stored data from legacy keys to new ones. A plan is computed from a JSON
 * document of listings, and applying it, or resolving one key pair directly, makes the copies.
 * fill_legacy seeds both scopes, kListings pairs old keys with new ones, and kPlan is the exact
 * plan text the two should give. The plan string is all that passes from planning to applying, so
 * tests can also feed hand-written plans to the second step. Applying has to be armed first and
 * ends by writing a version marker, while resolving a single pair needs no arming and writes no
 * marker.
 */
#include <cstring>
#include <string>
#include <vector>

#include "helpers.h"

namespace {

// Legacy data of every kind: bookmarks of L1 (and of an orphan), last-playback values
// of L2 and L3, item properties of L4, delays by file name (and one under L4).
void fill_legacy() {
  // The bookmark keys are given by hand instead of being generated, so later checks can name them.
  // same_uuid depends on "b1" being taken here.
  ASSERT_STREQ(tpis_bookmark_add_point("L1", 1000, "b1"), "b1");
  ASSERT_STREQ(tpis_bookmark_add_ab("L1", 2000, 3000, "b2"), "b2");
  ASSERT_STREQ(tpis_bookmark_add_point("L1", 4000, "b3"), "b3");
  ASSERT_STREQ(tpis_bookmark_add_point("Lorphan", 5, "b4"), "b4");
  ASSERT_EQ(tpis_set_i64(1, "LASTPLAYBACKFILEPOSITION", "L2", 61000), 0);
  ASSERT_EQ(tpis_set_str(1, "LASTPLAYBACKFILENAME", "L3", "ep3.mkv"), 0);
  ASSERT_EQ(tpis_item_prop_set("L4", "audio", "2"), 0);
  ASSERT_EQ(tpis_item_prop_set("L4", "sub", "en"), 0);
  ASSERT_EQ(tpis_delay_set("movie.mkv", 250), 0);
  ASSERT_EQ(tpis_delay_set("gone.mkv", -40), 0);
  ASSERT_EQ(tpis_delay_set("L4", 15), 0);
}

// One listing in the shape of the folder model's result document, and a bare one.
const char* kListings = R"({"listings":[
  {"action":1,"items":[
    {"name":"one.mkv","id":"N1","legacy_id":"L1"},
    {"name":"two.mkv","id":"N2b","legacy_id":"L2"},
    {"name":"three.mkv","id":"N3","legacy_id":"L3"},
    {"name":"movie.mkv","id":"N5","legacy_id":"","delay_v2":"D5"},
    {"id":"N9","legacy_id":"L4"},
    {"name":"four.mkv","id":"N4","legacy_id":"L4"}]},
  [{"name":"two.mkv","id":"N2a","legacy_id":"L2"},
   {"name":"three.mkv","id":"N3","legacy_id":"L3"},
   {"name":"new.mkv","id":"N7","legacy_id":"Lnothing","delay_v2":""},
   "not an item", {},
   {"name":"movie.mkv","id":"N5","delay_v2":"D5"},
   {"name":"","id":"N8","legacy_id":"L8","delay_v2":"D8"}]]})";

// Both lists are sorted by legacy key in byte order, which puts LASTPLAYBACK before Lnothing, and
// the new keys are sorted too: N2a precedes N2b although N2b is listed first. N9 is absent because
// its item has no name, so L4 keeps the single match N4. L8 and Lnothing are listed but hold no
// data, hence "skipped"; keys with data but no listed item are "orphan". The counters add up: 3
// unique, 1 ambiguous, 2 orphan and 2 skipped make 8.
const char* kPlan =
    R"({"version":1,"counters":{"id_total":8,"id_unique":3,"id_ambiguous":1,"id_orphan":2,"id_skipped":2,)"
    R"("delay_total":3,"delay_unique":1,"delay_ambiguous":0,"delay_orphan":2,"delay_skipped":0},"items":[)"
    R"({"legacy":"L1","v2":["N1"],"status":"unique"},)"
    R"({"legacy":"L2","v2":["N2a","N2b"],"status":"ambiguous"},)"
    R"({"legacy":"L3","v2":["N3"],"status":"unique"},)"
    R"({"legacy":"L4","v2":["N4"],"status":"unique"},)"
    R"({"legacy":"L8","v2":["N8"],"status":"skipped"},)"
    R"({"legacy":"LASTPLAYBACK","v2":[],"status":"orphan"},)"
    R"({"legacy":"Lnothing","v2":["N7"],"status":"skipped"},)"
    R"({"legacy":"Lorphan","v2":[],"status":"orphan"}],"delay":[)"
    R"({"legacy":"L4","v2":[],"status":"orphan"},)"
    R"({"legacy":"gone.mkv","v2":[],"status":"orphan"},)"
    R"({"legacy":"movie.mkv","v2":["D5"],"status":"unique"}]})";

// Cuts the counters object out of a plan, braces included. The label is 11 characters long, so the
// object starts at a + 11, and b - a - 10 characters reach up to and including its closing brace.
// Text without the label comes back whole, and a null plan as "<null>", so a failed comparison
// shows what was really returned.
std::string counters(const char* plan) {
  std::string s = plan ? plan : "<null>";
  size_t a = s.find("\"counters\":");
  size_t b = s.find('}', a);
  return a == std::string::npos ? s : s.substr(a + 11, b - a - 10);
}

// A nonzero return tells the engine that no key could be made.
int fail_uuid(void*, char*, size_t) { return 1; }
// Reports success but writes the same key on each call, one that fill_legacy has already used.
int same_uuid(void*, char* buf, size_t cap) {
  std::snprintf(buf, cap, "b1");
  return 0;
}

}  // namespace

using TpisMigration = Store;

TEST_F(TpisMigration, PlanMatchesListingsAgainstKeysInUse) {
  fill_legacy();
  // Puts a legacy key in use that no listing mentions, which gives the plan its LASTPLAYBACK
  // orphan.
  ASSERT_EQ(tpis_set_i64(1, "LASTPLAYBACKPLAYLISTFILENAME", "LASTPLAYBACK", 1), 0);
  // Both scopes are dumped, since the legacy data is spread over them: bookmarks and playback
  // values in scope 1, item properties and delays in scope 0.
  std::string before = tpis_dump_json(0);
  before += tpis_dump_json(1);
  EXPECT_STREQ(tpis_migration_plan(kListings), kPlan);
  EXPECT_STREQ(tpis_last_error(), "");
  std::string after = tpis_dump_json(0);
  after += tpis_dump_json(1);
  EXPECT_EQ(before, after);  // planning changes nothing
}

TEST_F(TpisMigration, ListingDocumentShapes) {
  ASSERT_STREQ(tpis_bookmark_add_point("L1", 1, "b1"), "b1");
  // With only L1 in use there are just two outcomes: the item is found and L1 is unique, or it is
  // not and L1 is an orphan. The counters are therefore enough to tell whether a document shape
  // was understood.
  const char* none = R"({"id_total":1,"id_unique":0,"id_ambiguous":0,"id_orphan":1,"id_skipped":0,)"
                     R"("delay_total":0,"delay_unique":0,"delay_ambiguous":0,"delay_orphan":0,"delay_skipped":0})";
  const char* found = R"({"id_total":1,"id_unique":1,"id_ambiguous":0,"id_orphan":0,"id_skipped":0,)"
                      R"("delay_total":0,"delay_unique":0,"delay_ambiguous":0,"delay_orphan":0,"delay_skipped":0})";
  const char* item = R"({"name":"a","id":"N1","legacy_id":"L1"})";
  struct Case {
    std::string json;
    const char* want;
  };
  // A "listings" value that is not an array falls back to "items". Where "items" occurs twice the
  // first one counts, as the empty second would have left L1 an orphan. An item whose id is a
  // number is passed over without failing the document.
  const std::vector<Case> cases = {
      {std::string("[[") + item + "]]", found},
      {std::string("[{\"items\":[") + item + "]}]", found},
      {std::string("{\"listings\":[[") + item + "]]}", found},
      {std::string("{\"items\":[") + item + "]}", found},
      {std::string("{\"listings\":5,\"items\":[") + item + "]}", found},
      {std::string("[") + item + "]", none},  // items are not listings
      {R"({"items":{}})", none},
      {R"({"items":[{"name":"a","id":"N1","legacy_id":"L1","id":"x"}],"items":[]})", found},
      {R"([{"items":[{"name":"a","id":5,"legacy_id":"L1"}]}])", none},
      {"[]", none},
  };
  for (const Case& c : cases) EXPECT_EQ(counters(tpis_migration_plan(c.json.c_str())), c.want) << c.json;

  struct Bad {
    const char* json;
    const char* msg;
  };
  const Bad bad[] = {
      {nullptr, "listings_json is NULL"},
      {"[1,]", "listings_json is not JSON"},
      {"", "listings_json is not JSON"},
      {"\"x\"", "listings_json must be an object or an array"},
      {"{}", "listings_json: expected an array of listings, a listings array, or an items array"},
      {R"({"listings":{}})", "listings_json: expected an array of listings, a listings array, or an items array"},
  };
  // A document that cannot be used gives a null plan plus a message, unlike a usable but empty one
  // such as "[]", which gives a plan with nothing matched.
  for (const Bad& b : bad) {
    EXPECT_EQ(tpis_migration_plan(b.json), nullptr) << b.msg;
    EXPECT_STREQ(tpis_last_error(), b.msg);
  }
}

TEST_F(TpisMigration, ApplyCopiesOnceAndSetsTheMarker) {
  fill_legacy();
  ASSERT_EQ(tpis_set_i64(1, "LASTPLAYBACKFILEPOSITION", "N1", 7), 0);  // already under the new key
  std::string plan = tpis_migration_plan(kListings);
  std::string before = tpis_dump_json(1);
  // Without arming, the call is refused before it copies anything, which the unchanged dump
  // confirms.
  EXPECT_EQ(tpis_migration_apply(plan.c_str()), -4);
  EXPECT_STREQ(tpis_last_error(), "tpis_migration_apply needs tpis_arm_destructive(1) (D21/D27)");
  EXPECT_EQ(tpis_dump_json(1), before);
  // A marker that was never written reads as version 0, though the failed lookup still leaves its
  // message in the last error.
  EXPECT_EQ(tpis_migration_version(), 0);
  EXPECT_STREQ(tpis_last_error(), "no container 'tpis_migration'");

  // Generated keys now count up from zero, so the three copied bookmarks get the predictable keys
  // k0 to k2.
  tpis_uuid_use_counter(0);
  Recorder r;
  r.install();
  ASSERT_EQ(tpis_arm_destructive(1), 0);
  // Three bookmarks of L1, L3's file name, L4's properties and the movie's delay; the
  // delay stored under L4 moves with L4 without being counted.
  EXPECT_EQ(tpis_migration_apply(plan.c_str()), 6) << tpis_last_error();
  const std::string k0 = "00000000-0000-4000-8000-000000000000", k1 = "00000000-0000-4000-8000-000000000001",
                    k2 = "00000000-0000-4000-8000-000000000002";
  // Eight changes against a returned count of 6: the delay copied to N4 and the marker are
  // reported but not counted. The two properties of L4 make one change and count once. The marker
  // comes last, so it is present only after the copies are done.
  EXPECT_EQ(r.changes, (std::vector<Change>{{1, "BookmarkService", k0, 1},
                                            {1, "BookmarkService", k1, 1},
                                            {1, "BookmarkService", k2, 1},
                                            {1, "LASTPLAYBACKFILENAME", "N3", 1},
                                            {0, "item_props", "N4", 1},
                                            {0, "delayContainer", "N4", 1},
                                            {0, "delayContainer", "D5", 1},
                                            {0, "tpis_migration", "legacy-v2", 1}}));
  // The copies keep the order of the originals, so k1 belongs to the second bookmark of L1, the
  // A-B one from 2000 to 3000.
  ASSERT_EQ(tpis_bookmark_count("N1"), 3);
  EXPECT_EQ(tpis_bookmark_type(k1.c_str()), 0);
  EXPECT_EQ(tpis_bookmark_start_ms(k1.c_str()), 2000);
  EXPECT_EQ(tpis_bookmark_end_ms(k1.c_str()), 3000);
  EXPECT_EQ(tpis_bookmark_count("L1"), 3);  // the legacy data stays
  int64_t pos = 0;
  EXPECT_EQ(tpis_get_i64(1, "LASTPLAYBACKFILEPOSITION", "N1", &pos), 0);
  EXPECT_EQ(pos, 7);
  EXPECT_EQ(tpis_has(1, "LASTPLAYBACKFILEPOSITION", "N2a"), 0);  // ambiguous: left alone
  EXPECT_STREQ(tpis_item_prop_get("N4", "sub"), "en");
  int delay = 0;
  EXPECT_EQ(tpis_delay_get("D5", &delay), 0);
  EXPECT_EQ(delay, 250);
  EXPECT_EQ(tpis_migration_version(), 1);

  // Applying again copies nothing and keeps the marker.
  r.changes.clear();
  // The arming done earlier still holds here; otherwise this would return -4 instead of 0.
  EXPECT_EQ(tpis_migration_apply(plan.c_str()), 0);
  EXPECT_TRUE(r.changes.empty());
  EXPECT_EQ(tpis_bookmark_count("N1"), 3);
  EXPECT_EQ(tpis_migration_version(), 1);

  // A marker above 1 stays as it is.
  ASSERT_EQ(tpis_set_i64(0, "tpis_migration", "legacy-v2", 2), 0);
  // A plan with neither "items" nor "delay" is valid and copies nothing, which leaves only the
  // handling of the marker to be seen.
  EXPECT_EQ(tpis_migration_apply(R"({"version":1})"), 0);
  EXPECT_EQ(tpis_migration_version(), 2);
}

TEST_F(TpisMigration, ApplyChecksThePlan) {
  ASSERT_EQ(tpis_set_str(1, "LASTPLAYBACKFILENAME", "A", "a.mkv"), 0);
  ASSERT_EQ(tpis_set_str(1, "LASTPLAYBACKFILENAME", "B", "b.mkv"), 0);
  ASSERT_EQ(tpis_arm_destructive(1), 0);
  struct Bad {
    const char* json;
    const char* msg;
  };
  // The version must be the integer 1: a string or 1.0 is treated as missing, while other integers
  // are named in the message. One bad element spoils its whole entry, as in ["x",""], and a new
  // key may not contain a NUL character.
  const Bad bad[] = {
      {nullptr, "plan_json is NULL"},
      {"{", "plan_json is not JSON"},
      {"[]", "plan_json: not an object"},
      {"{}", "plan_json: missing \"version\""},
      {R"({"version":"1"})", "plan_json: missing \"version\""},
      {R"({"version":1.0})", "plan_json: missing \"version\""},
      {R"({"version":2})", "plan_json: unsupported version 2 (want 1)"},
      {R"({"version":-3})", "plan_json: unsupported version -3 (want 1)"},
      {R"({"version":1,"items":{}})", "plan_json: \"items\" is not an array"},
      {R"({"version":1,"items":[5]})", "plan_json: bad entry in \"items\""},
      {R"({"version":1,"items":[{"legacy":"","v2":["x"]}]})", "plan_json: bad entry in \"items\""},
      {R"({"version":1,"items":[{"legacy":"A","v2":"x"}]})", "plan_json: bad entry in \"items\""},
      {R"({"version":1,"items":[{"legacy":"A","v2":["x",""]}]})", "plan_json: bad entry in \"items\""},
      {R"({"version":1,"items":[{"legacy":"A","v2":["x\u0000y"]}]})", "plan_json: bad entry in \"items\""},
      {R"({"version":1,"delay":null})", "plan_json: \"delay\" is not an array"},
      {R"({"version":1,"delay":[{"v2":["x"]}]})", "plan_json: bad entry in \"delay\""},
  };
  for (const Bad& b : bad) {
    EXPECT_EQ(tpis_migration_apply(b.json), -7) << b.msg;
    EXPECT_STREQ(tpis_last_error(), b.msg);
  }
  // Still only A and B: none of the refused plans made a copy or set the marker.
  EXPECT_EQ(tpis_key_count(1, "LASTPLAYBACKFILENAME"), 2);
  EXPECT_EQ(tpis_migration_version(), 0);

  // Only entries with one new key and no other status than "unique" are copied; a stop
  // keeps the copies made before it and writes no marker.
  EXPECT_EQ(tpis_migration_apply(R"({"version":1,"items":[
      {"legacy":"A","v2":["A1"],"status":"ambiguous"},
      {"legacy":"A","v2":["A2","A3"]},
      {"legacy":"A","v2":["A4"]},
      {"legacy":"B","v2":["B1"],"status":5},
      {"legacy":"A","v2":[],"status":"unique"},
      {"legacy":"","v2":["C1"]},
      {"legacy":"B","v2":["B2"]}]})"),
            -7);
  // Traced entry by entry: A1 is ambiguous, A2 and A3 are two keys, and both entries are passed
  // over. A4 has no status and is copied, and so is B1, whose status is not a string. The empty
  // "v2" is passed over, then the empty legacy key stops the run, so B2 is never reached.
  EXPECT_STREQ(tpis_last_error(), "plan_json: bad entry in \"items\"");
  EXPECT_EQ(tpis_has(1, "LASTPLAYBACKFILENAME", "A1"), 0);
  EXPECT_EQ(tpis_has(1, "LASTPLAYBACKFILENAME", "A2"), 0);
  EXPECT_EQ(tpis_has(1, "LASTPLAYBACKFILENAME", "A4"), 1);
  EXPECT_EQ(tpis_has(1, "LASTPLAYBACKFILENAME", "B1"), 1);
  EXPECT_EQ(tpis_has(1, "LASTPLAYBACKFILENAME", "B2"), 0);
  EXPECT_EQ(tpis_migration_version(), 0);
}

TEST_F(TpisMigration, ResolveOnOpen) {
  fill_legacy();
  // Returns 1 for the properties taken as a whole; the delay of L4 is copied along with them but
  // not counted.
  EXPECT_EQ(tpis_migration_resolve_on_open("L4", "N4"), 1);
  EXPECT_STREQ(tpis_item_prop_get("N4", "audio"), "2");
  int delay = 0;
  EXPECT_EQ(tpis_delay_get("N4", &delay), 0);
  EXPECT_EQ(delay, 15);
  // One for each bookmark of L1. The repeat below finds them already copied, and a key resolved to
  // itself or without data also gives 0.
  EXPECT_EQ(tpis_migration_resolve_on_open("L1", "N1"), 3);
  EXPECT_EQ(tpis_migration_resolve_on_open("L1", "N1"), 0);
  EXPECT_EQ(tpis_migration_resolve_on_open("L1", "L1"), 0);
  EXPECT_EQ(tpis_migration_resolve_on_open("unknown", "N0"), 0);
  EXPECT_EQ(tpis_migration_version(), 0);  // no marker without an apply

  EXPECT_EQ(tpis_migration_resolve_on_open("L1", ""), -7);
  EXPECT_STREQ(tpis_last_error(), "v2_key is empty");
  EXPECT_EQ(tpis_migration_resolve_on_open(nullptr, "x"), -7);
  EXPECT_STREQ(tpis_last_error(), "legacy_key is NULL");
}

TEST_F(TpisMigration, FailuresKeepTheirCodeAndMessage) {
  fill_legacy();
  tpis_uuid_set_cb(fail_uuid, nullptr);
  // The failing key maker surfaces as -9 with its own message, and the same pair must reach the
  // caller of apply below just as unchanged, with no marker written.
  EXPECT_EQ(tpis_migration_resolve_on_open("L1", "N1"), -9);
  EXPECT_STREQ(tpis_last_error(), "uuid callback failed");
  ASSERT_EQ(tpis_arm_destructive(1), 0);
  EXPECT_EQ(tpis_migration_apply(R"({"version":1,"items":[{"legacy":"L1","v2":["N1"]}]})"), -9);
  EXPECT_STREQ(tpis_last_error(), "uuid callback failed");
  EXPECT_EQ(tpis_migration_version(), 0);

  // A maker that repeats a key in use must not move that bookmark away.
  tpis_uuid_set_cb(same_uuid, nullptr);
  EXPECT_EQ(tpis_migration_resolve_on_open("L1", "N1"), -9);
  // Had the repeated key been accepted, b1 would now belong to N1 and L1 would have lost its first
  // bookmark.
  EXPECT_STREQ(tpis_bookmark_file("b1"), "L1");
  EXPECT_EQ(tpis_bookmark_count("N1"), 0);
}
