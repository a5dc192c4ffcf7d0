// Watch matching, the resume decision table, next episodes, best address, autoplay.
#include <cmath>

#include "helpers.h"

namespace {

// Each test loads items together with watch entries, selects an item and reads the decision from
// its detail; the per-item getters give the same kind of answer without a selection. The expected
// actions are numbers: 1 resumes at a position, 2 treats the item as finished, and 0 starts it
// from the beginning. Loading has to come before selecting, because a load clears the selection.
// The later tests use the same path for the next episode, the address to play and the autoplay
// events, and end with the selection errors.
class Resume : public Model {};

struct ResumeCase {
  const char* item;   // item members besides id and source
  const char* watch;  // watch members besides item_id
  int action;
  // The position is nonzero only for action 1. The fraction is reported for the other actions too,
  // such as 3.0 / 3600 for a start from the beginning.
  double position, fraction;
  // Set to 1 when the progress lies beyond the end, as with position 4000 of 3600 or a fraction of
  // 1.2.
  int clamped;
};

// Near the end, 3595 of 3600 still resumes while 3596 counts as finished; near the start, 3 and 5
// begin again while 7 resumes. A given position beats the fraction: 12 of 20 gives 0.6, not 0.5.
// The item's runtime_min of 2 supplies 120 s, so half of it is 60, and the watch entry's duration
// serves when the item has none. Cue tracks and audio start over by default, but finished audio
// remains finished.
TEST_F(Resume, DecisionTable) {
  const ResumeCase cases[] = {
      {R"("duration_s":100)", R"("finished":true,"position":50)", 2, 0, 1.0, 0},
      {R"("duration_s":100)", R"("fraction":0.5)", 1, 50, 0.5, 0},
      {R"("duration_s":100)", R"("fraction":1.2)", 2, 0, 1.0, 1},
      {R"("duration_s":20)", R"("fraction":0.5,"position":12)", 1, 12, 0.6, 0},
      {"", R"("position":7,"duration":0)", 1, 7, 0, 0},
      {"", R"("position":5)", 0, 0, 0, 0},
      {R"("duration_s":3600)", R"("position":3)", 0, 0, 3.0 / 3600, 0},
      {R"("duration_s":3600)", R"("position":3596)", 2, 0, 3596.0 / 3600, 0},
      {R"("duration_s":3600)", R"("position":3595)", 1, 3595, 3595.0 / 3600, 0},
      {R"("duration_s":3600)", R"("position":4000)", 2, 0, 4000.0 / 3600, 1},
      {R"("runtime_min":2)", R"("fraction":0.5)", 1, 60, 0.5, 0},
      {"", R"("fraction":0.5,"duration":200)", 1, 100, 0.5, 0},
      {"", R"("position":400,"duration":200)", 2, 0, 2.0, 1},
      {R"("duration_s":100,"is_cue_track":true)", R"("fraction":0.5)", 0, 0, 0, 0},
      {R"("duration_s":100,"is_audio_only":true)", R"("fraction":0.5)", 0, 0, 0, 0},
      {R"("duration_s":100,"is_audio_only":true)", R"("finished":"yes")", 2, 0, 1.0, 0},
  };
  for (const ResumeCase& c : cases) {
    // The item part may be empty, so its comma is conditional; the watch part always follows a
    // comma and must not be empty.
    std::string in = std::string(R"({"items":[{"id":"x","sources":[{"url":"u"}])") + (*c.item ? "," : "") + c.item +
                     R"(}],"watch":[{"item_id":"x",)" + c.watch + "}]}";
    load(in);
    ASSERT_EQ(tphrm_select_item("x"), 0);
    EXPECT_EQ(tphrm_detail_resume_action(), c.action) << c.item << " " << c.watch;
    EXPECT_DOUBLE_EQ(tphrm_detail_resume_position_s(), c.position) << c.item << " " << c.watch;
    EXPECT_DOUBLE_EQ(tphrm_detail_progress_fraction(), c.fraction) << c.item << " " << c.watch;
    EXPECT_EQ(tphrm_detail_resume_clamped(), c.clamped) << c.item << " " << c.watch;
  }
}

// Half-played "a" starts over because positions are not remembered, while "b" is finished and
// keeps action 2 regardless of the settings.
TEST_F(Resume, SettingsStartEverythingButFinished) {
  ASSERT_EQ(tphrm_set_resume_settings(R"({"remember_last_position":false,"remember_audio":true})"), 0);
  load(R"({"items":[{"id":"a","duration_s":100},{"id":"b","duration_s":100,"is_audio_only":1}],
           "watch":[{"item_id":"a","fraction":0.5},{"item_id":"b","finished":1}]})");
  EXPECT_EQ(tphrm_item_resume_action(0), 0);
  EXPECT_EQ(tphrm_item_resume_action(1), 2);
  // The new settings replace the old ones, but the actions change only with the rebuild that the
  // following tphrm_set_watch causes. That call also swaps the finished entry of "b" for a
  // half-played one.
  ASSERT_EQ(tphrm_set_resume_settings(R"({"remember_audio":true})"), 0);
  ASSERT_EQ(tphrm_set_watch(R"([{"item_id":"b","fraction":0.5}])"), 0);
  EXPECT_EQ(tphrm_item_resume_action(1), 1);
}

// For "m" the most recent entry, updated at 5, loses because it comes from the local store. The
// entry without a source and the one with an unknown source both belong to the server group and
// tie at 1. Entries without an item id are matched by series, season and episode, and the tt404
// entry finds no item.
TEST_F(Resume, ChoosingAndMatchingWatchEntries) {
  load(R"({"items":[{"id":"m","duration_s":1000},
                    {"id":"s","imdb_id":"tt1","duration_s":1000},
                    {"id":"e","imdb_id":"tt1","season":1,"episode":2,"duration_s":1000}],
    "watch":[{"item_id":"m","position":100,"updated_ms":5,"source":"LOCAL_STORE"},
             {"item_id":"m","position":200,"updated_ms":1},
             {"item_id":"m","position":300,"updated_ms":1,"source":"other"},
             {"imdb_id":"tt1","season":1,"episode":2,"position":400},
             {"imdb_id":"tt1","season":3,"episode":3,"position":500},
             {"item_id":"nope","imdb_id":"tt404","position":600}]})");
  EXPECT_DOUBLE_EQ(tphrm_item_resume_action(0), 1);
  ASSERT_EQ(tphrm_select_item("m"), 0);
  EXPECT_DOUBLE_EQ(tphrm_detail_resume_position_s(), 200);  // server group wins; ties keep the earlier
  ASSERT_EQ(tphrm_select_item("E"), 0);
  EXPECT_DOUBLE_EQ(tphrm_detail_resume_position_s(), 400);
  ASSERT_EQ(tphrm_select_item("s"), 0);
  EXPECT_DOUBLE_EQ(tphrm_detail_resume_position_s(), 500);  // no S3E3: the first item of the series
}

TEST_F(Resume, NextEpisode) {
  load(R"({"items":[
      {"id":"e2","imdb_id":"tt1","season":1,"episode":2,"sources":[{"url":"http://a"}]},
      {"id":"e3a","imdb_id":"tt1","season":1,"episode":3,"sources":[{"url":"http://b"}]},
      {"id":"e3b","imdb_id":"tt1","season":1,"episode":3,"sources":[{"uri":"x","url":"http://a"}]},
      {"id":"e4","imdb_id":"tt1","season":1,"episode":4},
      {"id":"o3","imdb_id":"tt2","season":1,"episode":3},
      {"id":"n1","season":2,"episode":1},{"id":"n2","season":2,"episode":2},
      {"id":"z","season":0,"episode":1},{"id":"z2","season":0,"episode":2}]})");
  EXPECT_STREQ(tphrm_item_next_id(0), "e3b");
  EXPECT_STREQ(tphrm_item_next_id(1), "e4");
  EXPECT_STREQ(tphrm_item_next_id(2), "e4");
  EXPECT_EQ(tphrm_item_next_id(3), nullptr);
  EXPECT_STREQ(tphrm_item_next_id(5), "n2");
  EXPECT_EQ(tphrm_item_next_id(7), nullptr);
  ASSERT_EQ(tphrm_select_item("e2"), 0);
  EXPECT_STREQ(tphrm_detail_next_json(),
               R"({"item_id":"e3b","imdb_id":"tt1","title":null,"season":1,"episode":3,"playable":1})");
  ASSERT_EQ(tphrm_select_item("e4"), 0);
  // A selected item without a successor gives a null item_id, whereas having no selection at all
  // gives an empty object.
  EXPECT_STREQ(tphrm_detail_next_json(), R"({"item_id":null})");
}

// An active source with an address wins, then the first inactive one that has an address. Within
// one source url is preferred to uri. The active source with only a key is passed over for the
// inactive "a", since it offers nothing to play.
TEST_F(Resume, BestSourceAddress) {
  struct { const char* sources; const char* want; } cases[] = {
      {R"([{"url":"a","active":false},{"uri":"b"}])", "b"},
      {R"([{"uri":"a","url":"b"}])", "b"},
      {R"([{"url":"a","active":false},{"uri":"b","active":false}])", "a"},
      {R"([{"uri":"a","active":false},{"key":"k"}])", "a"},
      {R"([{"key":"k"}])", nullptr},
      {"[]", nullptr},
  };
  for (auto& c : cases) {
    load(std::string(R"({"items":[{"id":"x","sources":)") + c.sources + "}]}");
    ASSERT_EQ(tphrm_select_item("x"), 0);
    const char* got = tphrm_detail_best_source_url();
    if (c.want) EXPECT_STREQ(got, c.want) << c.sources;
    else EXPECT_EQ(got, nullptr) << c.sources;
  }
}

// Writes each event as name@seconds, with "+play" for automatic play and a trailing space.
// Settings go in first, then the item, then the selection, which a later load would clear.
std::string events(const char* settings, const char* item) {
  EXPECT_EQ(tphrm_set_autoplay_settings(settings), 0);
  EXPECT_EQ(tphrm_load_inputs((std::string(R"({"items":[{"id":"x",)") + item + "}]}").c_str()), 0);
  EXPECT_EQ(tphrm_select_item("x"), 0);
  tpjson::Document d;
  EXPECT_TRUE(d.parse(tphrm_detail_autoplay_json(), tpjson::MODE_STRICT));
  std::string s;
  for (tpjson::Value e : d.root().elements()) {
    char buf[64];
    // %g drops the trailing zeros, so 3525.0 appears as 3525 in the expected texts.
    std::snprintf(buf, sizeof buf, "%s@%g%s ", std::string(e.get("name").get_str()).c_str(), e.get("at_s").get_num(),
                  e.get("auto_play").get_uint() ? "+play" : "");
    s += buf;
  }
  return s;
}

// For 3600 s, 60 s before the end is 3540 and the 10 s countdown starts at 3590; each preparation
// comes 15 s earlier. The Ending pair needs the countdown enabled. When both modes are on, the
// percentage wins: 0.9 * 3600 = 3240. A percentage of 1.0 gives no events. With 90 s of 100 the
// preparation would fall at -5 and is left out.
TEST_F(Resume, AutoplayEvents) {
  const char* fixed = R"({"use_fixed_present_before":true,"present_before_duration_s":60,
                          "enable_counting_down":true,"countdown_duration_s":10,"automatic_play_next":true})";
  EXPECT_EQ(events(fixed, R"("duration_s":3600)"), "PrepareProposal@3525 Proposal@3540 PrepareEnding@3575 Ending@3590+play ");
  EXPECT_EQ(events(R"({"useFixedPresentBefore":1,"PresentBeforeEndingDuration":60})", R"("runtime_min":60)"),
               "PrepareProposal@3525 Proposal@3540 ");
  EXPECT_EQ(events(R"({"use_percentage_present_before":true,"present_before_percentage":0.9,
                      "use_fixed_present_before":true,"present_before_duration_s":60})", R"("duration_s":3600)"),
            "PrepareProposal@3225 Proposal@3240 ");
  EXPECT_EQ(events(R"({"use_percentage_present_before":true,"present_before_percentage":1.0})", R"("duration_s":3600)"), "");
  EXPECT_EQ(events(R"({"use_fixed_present_before":true,"present_before_duration_s":90})", R"("duration_s":100)"),
            "Proposal@10 ");
  EXPECT_EQ(events(fixed, R"("duration_s":0)"), "");
  EXPECT_EQ(events(nullptr, R"("duration_s":3600)"), "");
}

TEST_F(Resume, SelectionErrors) {
  EXPECT_EQ(tphrm_detail_json(), nullptr);
  EXPECT_EQ(tphrm_last_code(), 5);
  EXPECT_STREQ(tphrm_last_error(), "no item selected");
  // Without a selection, the next episode and autoplay readers return empty JSON, while the detail
  // and source readers return null.
  EXPECT_STREQ(tphrm_detail_next_json(), "{}");
  EXPECT_STREQ(tphrm_detail_autoplay_json(), "[]");
  EXPECT_EQ(tphrm_detail_source_json(0), nullptr);
  EXPECT_EQ(tphrm_detail_best_source_url(), nullptr);
  load(R"({"items":[{"id":"a","imdb_id":"tt1","sources":[{"key":"K1","url":"u"}]},{"id":"b","imdb_id":"TT1"}]})");
  EXPECT_EQ(tphrm_select_item(nullptr), 2);
  EXPECT_STREQ(tphrm_last_error(), "null item id");
  EXPECT_EQ(tphrm_select_item("zz"), 5);
  EXPECT_STREQ(tphrm_last_error(), "no such item");
  EXPECT_EQ(tphrm_select_imdb(nullptr), 2);
  EXPECT_EQ(tphrm_select_source(nullptr), 2);
  // The series id is compared ignoring case and the first matching item wins, so "a" is selected
  // rather than "b".
  EXPECT_EQ(tphrm_select_imdb("Tt1"), 0);
  EXPECT_EQ(tphrm_selected_index(), 0);
  // Source keys, in contrast, must match exactly: "k1" does not find "K1".
  EXPECT_EQ(tphrm_select_source("k1"), 5);
  EXPECT_EQ(tphrm_selected_index(), 0);  // a failed selection keeps the previous one
  EXPECT_EQ(tphrm_select_source("K1"), 0);
  EXPECT_EQ(tphrm_detail_source_count(), 1);
  EXPECT_EQ(tphrm_detail_source_json(1), nullptr);
  EXPECT_STREQ(tphrm_last_error(), "source index out of range");
  EXPECT_STREQ(tphrm_detail_source_json(0),
               R"({"key":"K1","uri":null,"url":"u","quality":null,"codec":null,"extension":null,"hdr":null,)"
               R"("hevc":null,"dolby":null,"audio_channels":null,"width":null,"height":null,"size":null,)"
               R"("active":null,"content_source":null,"subtitle_count":null,"subtitle_languages":null,"rank":2000000})");
  // Growing the item list keeps the selection; loading clears it.
  ASSERT_EQ(tphrm_add_items(R"([{"id":"c"}])"), 0);
  EXPECT_EQ(tphrm_selected_index(), 0);
  load("{}");
  EXPECT_EQ(tphrm_selected_index(), -1);
}

// JSON cannot express infinity, so the item "bad" has no JSON text. The row still counts it in
// "emitted", and its other cell survives. The stats show one cell in total, so the row before this
// one lists none.
TEST_F(Resume, NonFiniteValuesLeaveOutOnlyTheirCell) {
  load(R"({"items":[{"id":"bad","duration_s":"inf","sources":[{"url":"u"}],"added":2},{"id":"ok","added":1}],
           "watch":[{"item_id":"bad","fraction":0.5}]})");
  EXPECT_EQ(tphrm_item_json(0), nullptr);
  EXPECT_STREQ(tphrm_last_error(), "oom");
  tpjson::Document d = result();
  tpjson::Value recent = d.root().get("rows").at(1);
  EXPECT_EQ(recent.get("emitted").get_uint(), 2u);
  EXPECT_EQ(recent.get("cells").size(), 1u);
  EXPECT_EQ(d.root().get("stats").get("cells").get_uint(), 1u);
}

}  // namespace
