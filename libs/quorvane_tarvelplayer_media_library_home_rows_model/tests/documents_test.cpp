// The result document, stats, side documents and one golden composite result.
#include <cstring>

#include "helpers.h"
#include "tp_testsupport.h"

namespace {

// Checks the JSON documents built from loaded inputs: the result, the stats, the side documents
// taken from the server home, and single rows and items. The tests load small inputs through the C
// interface and compare either the exact text or chosen members, so member order and number format
// are part of what is fixed. Later tests cover malformed input and id lookup while the item list
// grows.
class Documents : public Model {};

using tp_test::read_file;

TEST_F(Documents, EmptyBeforeInputAndWithoutServerHome) {
  for (const char* doc : {tphrm_result_json(), tphrm_stats_json(), tphrm_server_flags_json(), tphrm_watchlist_json(),
                          tphrm_browse_history_json()})
    EXPECT_STREQ(doc, "{}");
  load(R"({"items":[{"id":"a"}]})");
  // The item has no kind, date or watch entry, so no row takes it and rows is empty although items
  // is 1. The stats inside the result are a shorter set than the separate stats document, which
  // adds basics, favourites and row_cap.
  EXPECT_STREQ(tphrm_result_json(),
               R"({"version":1,"status":0,"row_count":0,"rows":[],"item":null,"server_flags":{},"watchlist":{},)"
               R"("browse_history":{},"stats":{"items":1,"watch":0,"library":0,"rows":0,"cells":0,"rejected":0,)"
               R"("continue_candidates":0,"unmatched":0}})");
  EXPECT_STREQ(tphrm_stats_json(),
               R"({"items":1,"watch":0,"library":0,"rows":0,"cells":0,"rejected":0,"continue_candidates":0,)"
               R"("unmatched":0,"basics":0,"favourites":0,"row_cap":200})");
  EXPECT_STREQ(tphrm_server_flags_json(), "{}");
  // Clearing must bring back the state before the first load.
  tphrm_clear();
  EXPECT_STREQ(tphrm_result_json(), "{}");
}

TEST_F(Documents, SideDocuments) {
  load(R"({"server_home":{"List":[{"Id":"mywatchlist","Value":"tt1, tt2 ,,"},{"Id":"NewToTARVEL","Value":"a"},
                                 {"Id":"NewToTARVEL","Value":"b"},{"Id":"BrowseHistory","Value":5}],
                         "Level30s":[{"IMDbId":"x"},{"IMDbID":7},{"IMDbID":"y"}],
                         "ExtentList":[{"Id":"FeatureFlags_a","Value":"1"},{"Id":"featureflags_b","Value":"1"},
                                       {"Id":"FeatureFlags_a","Value":2},{"Id":"FeatureFlags_"}]}})");
  // A repeated NewToTARVEL entry replaces the earlier one, leaving \"b\". Level30s accepts both
  // spellings and skips the number. Flags match their prefix by exact case, so featureflags_b is
  // missing, while a repeated flag is written twice and a value that is missing or not a string
  // becomes an empty one.
  EXPECT_STREQ(tphrm_server_flags_json(),
               R"({"high_speed_ids":[],"tarvel_plus_ids":["b"],"chromecast_ids":[],"level30_ids":["x","y"],)"
               R"("feature_flags":{"a":"1","a":"","":""}})");
  // The key keeps the raw text, while the ids are trimmed and the empty pieces dropped. The Id
  // matched although its case differs.
  EXPECT_STREQ(tphrm_watchlist_json(), R"({"key":"tt1, tt2 ,,","ids":["tt1","tt2"]})");
  // A Value that is not a string yields an empty key and no ids instead of an error.
  EXPECT_STREQ(tphrm_browse_history_json(), R"({"key":"","ids":[]})");
  // The single-member setters leave the side documents alone.
  ASSERT_EQ(tphrm_set_watch(nullptr), 0);
  EXPECT_STREQ(tphrm_watchlist_json(), R"({"key":"tt1, tt2 ,,","ids":["tt1","tt2"]})");
}

TEST_F(Documents, RowsAndCellsCounted) {
  ASSERT_EQ(tphrm_set_row_cap(2), 0);
  // The three ids match no item and carry no date, so this section is the only row.
  load(R"({"server_home":{"List":[{"Id":"L","Value":"a,b,c"}]}})");
  tpjson::Document d = result();
  tpjson::Value row = d.root().get("rows").at(0);
  EXPECT_EQ(row.get("cell_count").get_uint(), 3u);
  EXPECT_EQ(row.get("emitted").get_uint(), 2u);
  EXPECT_EQ(row.get("truncated").get_uint(), 1u);
  // The stats count stored cells, 2, not the 3 that were offered.
  EXPECT_EQ(d.root().get("stats").get("cells").get_uint(), 2u);
  // A row fetched alone must be the same text as that row inside the result.
  EXPECT_EQ(tphrm_row_json(0), tpjson::to_string(row));
  EXPECT_EQ(tphrm_row_json(-1), nullptr);
  EXPECT_STREQ(tphrm_last_error(), "row index out of range");
  EXPECT_EQ(tphrm_row_json(1), nullptr);
  // A bad index sets the message but leaves the code at 0.
  EXPECT_EQ(tphrm_last_code(), 0);
}

TEST_F(Documents, ItemJson) {
  load(R"({"items":[{"id":"a","duration_s":100},{"id":"b"}],"watch":[{"item_id":"a","finished":true}]})");
  // A finished entry without a position gives resume_action 2, progress 1.0 and position 0.0.
  EXPECT_STREQ(tphrm_item_json(0),
               R"({"id":"a","kind":5,"title":null,"year":null,"imdb_id":null,"poster_url":null,"backdrop_url":null,)"
               R"("plot":null,"runtime_min":null,"rating":null,"season":null,"episode":null,"air_date":null,"size":null,)"
               R"("duration_s":100.0,"mtime_ms":null,"added_ms":null,"path":null,"folder":null,"backend_id":null,)"
               R"("server_key":null,"library":5,"matched":null,"unmatched":0,"playable":0,"source_count":0,)"
               R"("resume_action":2,"resume_position_s":0.0,"progress_fraction":1.0,"finished":1,"resume_clamped":0,)"
               R"("is_audio_only":0,"is_cue_track":0,"next_item_id":null,"genres":[],"sources":[]})");
  // The entry names no known item, so the watch list is not empty and yet says nothing about b.
  ASSERT_EQ(tphrm_set_watch(R"([{"item_id":"zz","position":1}])"), 0);
  EXPECT_EQ(item_member(1, "progress_fraction"), "0.0");  // watch entries exist, none for b
  tphrm_set_watch(nullptr);
  EXPECT_EQ(tphrm_item_json(-1), nullptr);
  EXPECT_STREQ(tphrm_last_error(), "item index out of range");
  EXPECT_EQ(tphrm_last_code(), 0);
}

TEST_F(Documents, LongOutputsAreWholeJson) {
  std::string big(8000, 'x');
  std::string in = R"({"items":[{"id":"a","title":")" + big + R"(","plot":")" + big + R"(","path":")" + big +
                   R"(","folder":")" + big + R"(","genres":[")" + big + R"("]}],"server_home":{"List":[{"Id":"L","Value":")";
  // Gives 40 ids of 2000 characters. The letters repeat after 26, and the size check on the row
  // holds only if the repeated ids keep their own cells.
  for (int i = 0; i < 40; ++i) in += (i ? "," : "") + std::string(2000, char('a' + i % 26));
  in += R"("}]}})";
  load(in);
  tpjson::Document d;
  const char* item = tphrm_item_json(0);
  ASSERT_NE(item, nullptr);
  // Five texts of 8000 characters make 40000, so the member names push a complete item past the
  // bound.
  EXPECT_GT(std::strlen(item), 40000u);
  EXPECT_TRUE(d.parse(item, tpjson::MODE_STRICT));
  const char* row = tphrm_row_json(0);
  ASSERT_NE(row, nullptr);
  EXPECT_GT(std::strlen(row), 80000u);
  EXPECT_TRUE(d.parse(row, tpjson::MODE_STRICT));
  ASSERT_EQ(tphrm_select_item("a"), 0);
  EXPECT_TRUE(d.parse(tphrm_detail_json(), tpjson::MODE_STRICT));
}

TEST_F(Documents, GoldenCompositeResult) {
  std::string in = read_file(std::string(TPHRM_TEST_DATA) + "/composite_inputs.json");
  // Trailing newlines in the file are stripped, because the result has none.
  std::string want = read_file(std::string(TPHRM_TEST_DATA) + "/composite_result.json");
  while (!want.empty() && want.back() == '\n') want.pop_back();
  load(in);
  ASSERT_EQ(tphrm_select_item("e1"), 0);
  EXPECT_EQ(std::string(tphrm_result_json()), want);
  // Selecting rebuilds the result but not the rows.
  ASSERT_EQ(tphrm_select_item("m2"), 0);
  tpjson::Document d = result();
  EXPECT_EQ(d.root().get("item").get("id").get_str(), "m2");
  EXPECT_EQ(d.root().get("row_count").get_uint(), 13u);
}

}  // namespace

namespace {

// The inputs document is read member by member and element by element, yet behaves as
// one document: an error anywhere, even in a member nobody reads, fails the whole load,
// and spelling, spacing and duplicate members pick what the whole tree would.
TEST_F(Documents, InputsReadInPiecesBehaveAsOneDocument) {
  const std::string plain = R"({"items":[{"id":"a","title":"A"}],"watch":[{"item_id":"a","position_s":5}]})";
  load(plain.c_str());
  const std::string want = tphrm_result_json();
  // These must load exactly like the plain text: extra spacing, an escaped member name, a second
  // items member that is ignored, a name in other case that loses to the exact one, and brackets
  // or quotes inside strings that must not end an element early.
  const char* same[] = {
      " {\n\"items\" : [ {\"id\":\"a\",\"title\":\"A\"} ] ,\t\"watch\":[{\"item_id\":\"a\",\"position_s\":5}] } \n",
      R"({"\u0069tems":[{"id":"a","title":"A"}],"watch":[{"item_id":"a","position_s":5}]})",
      R"({"items":[{"id":"a","title":"A"}],"watch":[{"item_id":"a","position_s":5}],"items":[{"id":"b"}]})",
      R"({"ITEMS":[{"id":"b"}],"items":[{"id":"a","title":"A"}],"watch":[{"item_id":"a","position_s":5}]})",
      R"({"items":[{"id":"a","title":"A","x":{"y":["]}",{"z":"\"]"}]}}],"watch":[{"item_id":"a","position_s":5}]})",
  };
  for (const char* doc : same) {
    EXPECT_EQ(tphrm_load_inputs(doc), 0) << doc << ": " << tphrm_last_error();
    EXPECT_EQ(tphrm_result_json(), want) << doc;
  }
  // The errors sit in different places: members nobody reads, trailing commas, a number too large
  // for a double, text after the end, and half of a surrogate pair. In the items:5 case the syntax
  // error must be reported, not the wrong type.
  const char* broken[] = {
      R"({"items":[{"id":"a"}],"junk":"\x"})",        R"({"junk":[1,],"items":[{"id":"a"}]})",
      R"({"items":[{"id":"a"}],"more":[{"v":1e400}]})", R"({"items":[{"id":"a"},]})",
      R"({"items":[{"id":"a"}]} x)",                   R"({"items":5,"junk":"\x"})",
      R"({"items":[{"id":"a"}],"watch":[{"item_id":"\ud800"}]})",
  };
  for (const char* doc : broken) {
    // Loaded again before each broken text, so the zero counts below show that a failed load
    // empties the model.
    load(plain.c_str());
    EXPECT_EQ(tphrm_load_inputs(doc), 1) << doc;
    EXPECT_STREQ(tphrm_last_error(), "inputs: not valid JSON") << doc;
    EXPECT_EQ(tphrm_item_count(), 0) << doc;
    EXPECT_EQ(tphrm_row_count(), 0) << doc;
  }
  // Valid JSON of the wrong shape gets a message naming the member.
  EXPECT_EQ(tphrm_load_inputs(R"({"items":[{"id":"a"}],"watch":{}})"), 1);
  EXPECT_STREQ(tphrm_last_error(), "watch must be an array");
}

}  // namespace

namespace {

// Short ids live inside the item records, which move when the list grows: the id
// index must follow them (ASan sees a stale one), and duplicates stay refused.
TEST_F(Documents, IdsStayFoundWhileTheListGrows) {
  for (int batch = 0; batch < 20; ++batch) {
    std::string items = "[";
    for (int k = 0; k < 37; ++k)
      items += (k ? "," : "") + std::string(R"({"id":"i)") + std::to_string(batch * 37 + k) + R"(","title":"T"})";
    // i0 is a duplicate in each batch, the first included, and is dropped without failing the
    // call. Of 39 entries 38 stay, which gives the 20 * 38 below. The long id covers text too long
    // to be kept inside the record.
    items += R"(,{"id":"i0"},{"id":"a-long-identifier-on-the-heap-)" + std::to_string(batch) + R"("}])";
    ASSERT_EQ(tphrm_add_items(items.c_str()), 0) << tphrm_last_error();
  }
  EXPECT_EQ(tphrm_item_count(), 20 * 38);
  for (int i = 0; i < 20 * 37; ++i) {
    std::string id = "i" + std::to_string(i);
    // Looks the id up and reads it back by index, so an index entry pointing at the wrong item is
    // caught as well as a missing one.
    int at = tphrm_item_index_of(id.c_str());
    ASSERT_GE(at, 0) << id;
    EXPECT_STREQ(tphrm_item_id(at), id.c_str());
  }
  EXPECT_STREQ(tphrm_item_id(tphrm_item_index_of("a-long-identifier-on-the-heap-19")), "a-long-identifier-on-the-heap-19");
}

}  // namespace
