// Row composition and order, caps, server rows, item rows and their orderings.
#include "helpers.h"

namespace {

// Each test loads one document and checks which rows come out, in what order and with which cells.
// Rows are identified by numeric kinds, joined into a text such as "10,6,0,9,9", and cells by
// their titles. The order of the expected kinds is therefore the order on the home page, and the
// row indexes used afterwards depend on it. Items, library entries, watch entries and server lists
// all feed the same rows, so a member added to a shared input can create a further row and shift
// those indexes.
class Rows : public Model {};

// Continue watching takes only items that can be played, so tests of that row add this source to
// their items.
const char* kPlayable = R"("sources":[{"url":"u"}])";

// Nothing is escaped, so the id must be plain text; extra holds ready JSON members without a
// leading comma.
std::string item(const std::string& id, const std::string& extra) {
  return "{\"id\":\"" + id + "\"" + (extra.empty() ? "" : "," + extra) + "}";
}

TEST_F(Rows, NoInputsNoRows) {
  load("{}");
  EXPECT_EQ(tphrm_row_count(), 0);
  // With no rows, index 0 is already out of range, and the getters answer with -1 or null.
  EXPECT_EQ(tphrm_row_kind(0), -1);
  EXPECT_EQ(tphrm_row_key(0), nullptr);
}

TEST_F(Rows, ServerRowsComeFirstInTheirPlaces) {
  std::string in = R"({"server_home":{
      "List":[{"Id":"Top","Value":"tt1"},{"Id":"MyWatched","Value":"tt1"},{"Id":"highspeedserver","Value":"tt1"},
              {"Id":"Empty","Value":""},{"Id":"Commas","Value":" , ,"},{"Id":7,"Value":"tt1"}],
      "ExtentList":[{"Id":"Genre_Drama","Value":"tt1"},{"Id":"genre_x","Value":"tt1"}],
      "Spotlights":[{"Items":"tt1, tt404"}]},
    "items":[)" + item("a", std::string(R"("imdb_id":"tt1","duration_s":100,)") + kPlayable) + R"(],
    "watch":[{"item_id":"a","position":50}]})";
  load(in);
  // The spotlight row and the genre row precede continue watching, and the two plain lists follow
  // it. "MyWatched", "highspeedserver" and the numeric Id give no row, nor does "genre_x" beside
  // "Genre_Drama". "Commas" still gets a row, but without cells.
  EXPECT_EQ(kinds(), "10,6,0,9,9");  // item a has no date: no recently added
  EXPECT_STREQ(tphrm_row_key(3), "Top");
  EXPECT_STREQ(tphrm_row_key(4), "Commas");
  EXPECT_EQ(tphrm_row_cell_count(4), 0);
  EXPECT_EQ(cell_titles(0), "<null>|tt404");  // item a has no title; the raw cell shows the id
  EXPECT_EQ(tphrm_row_cell_playable(0, 0), 1);
  EXPECT_STREQ(tphrm_row_json(1) ? "" : "x", "");
  tpjson::Document genre;
  ASSERT_TRUE(genre.parse(tphrm_row_cell_json(1, 0), tpjson::MODE_STRICT));
  EXPECT_EQ(genre.root().get("item_id").get_str(), "a");
  EXPECT_TRUE(genre.root().get("server_key").is_null());

  // With fewer than two rows before it, continue watching goes to the end.
  load(std::string(R"({"items":[)") + item("a", std::string(R"("duration_s":100,)") + kPlayable) +
       R"(],"watch":[{"item_id":"a","position":50}]})");
  EXPECT_EQ(kinds(), "0");
}

TEST_F(Rows, CapKeepsCountingAndMarksTruncation) {
  ASSERT_EQ(tphrm_set_row_cap(1), 0);
  load(R"({"server_home":{"List":[{"Id":"L","Value":"x1,x2,x1"}]}})");
  ASSERT_EQ(tphrm_row_count(), 1);
  // The cell count is what the row would hold, not what can be read: three ids, with the repeated
  // x1 included, but only cell 0 is stored under a cap of 1. Loops over cells should therefore
  // stop at the first null, as cell_titles does.
  EXPECT_EQ(tphrm_row_cell_count(0), 3);
  EXPECT_EQ(tphrm_row_truncated(0), 1);
  EXPECT_NE(tphrm_row_cell_json(0, 0), nullptr);
  EXPECT_EQ(tphrm_row_cell_json(0, 1), nullptr);
  EXPECT_STREQ(tphrm_last_error(), "cell index out of range");
  EXPECT_EQ(tphrm_row_cell_json(1, 0), nullptr);
  EXPECT_STREQ(tphrm_last_error(), "row index out of range");
  // A bad index in a getter sets only the message; the code of the last call stays 0.
  EXPECT_EQ(tphrm_last_code(), 0);
  tphrm_set_row_cap(200);
  load(R"({"server_home":{"List":[{"Id":"L","Value":"x1,x2,x1"}]}})");
  EXPECT_EQ(cell_titles(0), "x1|x2|x1");
}

TEST_F(Rows, RecentlyAddedMergesServerListsItemsAndLibrary) {
  load(R"({"server_home":{"List":[{"Id":"NewToTARVEL","Value":"tt1"}],
                         "Level30s":[{"IMDbID":"tt1"},{"IMDbId":"tt9","FileName":"nine"},{"IMDbID":5}]},
           "items":[{"id":"a","title":"A","imdb_id":"tt1","added":100},{"id":"b","title":"B","added":300},
                    {"id":"c","title":"C"}],
           "library":[{"id":"l1","title":"L1","added":200},{"id":"b","title":"linked","added":999}]})");
  EXPECT_EQ(kinds(), "9,1,8");
  // Dated entries come first, newest first: B at 300, L1 at 200, A at 100. The two server mentions
  // of tt1 add A again instead of being merged. C has no date and is left out. The library entry
  // "b" belongs to item "b", so it adds no cell and its 999 does not replace 300.
  EXPECT_EQ(cell_titles(1), "B|L1|A|A|A|nine");
  EXPECT_EQ(cell_titles(2), "L1");
}

TEST_F(Rows, ItemRowsAndOrderings) {
  load(R"({"items":[
      {"id":"m1","kind":"movie","title":"Beta","year":2000},
      {"id":"m2","kind":"movie","title":"Alpha","year":2000},
      {"id":"m3","kind":"movie","title":"Old","year":1990},
      {"id":"m4","kind":"movie","year":2000},
      {"id":"s1","kind":"show","title":"Show"},
      {"id":"s2","kind":"show","title":"Show ep","episode":2},
      {"id":"e3","kind":"episode","imdb_id":"ttS","season":2,"episode":1,"title":"S2E1"},
      {"id":"e1","kind":"episode","imdb_id":"ttS","season":1,"episode":2,"title":"S1E2"},
      {"id":"e2","kind":"episode","imdb_id":"ttS","season":1,"episode":2,"air_date":"2020","title":"S1E2 aired"},
      {"id":"f1","kind":"file","imdb_id":"ttT","episode":1,"title":"T1"},
      {"id":"f2","kind":"file","imdb_id":"ttT","title":"not an episode"},
      {"id":"e4","kind":"episode","title":"no imdb"},
      {"id":"u","unmatched":true,"title":"U"}],
    "library":[{"id":"d1","kind":"folder","title":"a10"},{"id":"d2","kind":"folder","title":"A02"},
               {"id":"d3","kind":"folder","title":"a2"},{"id":"d4","kind":"dir","title":"21"},
               {"id":"d5","kind":"dir","title":"19"},{"id":"d6","kind":"dir"},{"id":"u","kind":"folder","title":"linked"},
               {"id":"x","kind":"file","title":"song","is_audio_only":1},{"id":"y","kind":3,"title":"clip"}],
    "store":{"favourites":[{"token":"m1","display_name":"Fav"},{"token":"gone","display_name":"Gone"},{"display_name":"no token"}]}})");
  EXPECT_EQ(kinds(), "2,3,12,12,4,5,8,14");
  // Movies go by year, newest first, then by title, with a missing title last within its year.
  EXPECT_EQ(cell_titles(0), "Alpha|Beta|<null>|Old");
  EXPECT_EQ(cell_titles(1), "Show");
  EXPECT_STREQ(tphrm_row_key(2), "ttS");
  // The row takes its title from the first episode in the input, while its cells are sorted by
  // season and episode. Of the two S1E2 items the one with an air date comes first.
  EXPECT_STREQ(tphrm_row_title(2), "S2E1");
  EXPECT_EQ(cell_titles(2), "S1E2 aired|S1E2|S2E1");
  EXPECT_EQ(cell_titles(3), "T1");
  // Digits are compared as numbers and case is ignored, so A02 and a2 precede a10.
  EXPECT_EQ(cell_titles(4), "19|21|A02|a2|a10|linked|<null>");
  // The title of a known item beats the stored display name, so "Fav" is not shown; an unknown
  // token falls back to it, and a favourite without a token is dropped.
  EXPECT_EQ(cell_titles(5), "Beta|Gone");
  EXPECT_EQ(cell_titles(6), "song|clip|U");
  EXPECT_EQ(cell_titles(7), "song");
}

TEST_F(Rows, ContinueWatchingRules) {
  std::string items = std::string("[") +
      item("mv", std::string(R"("kind":0,"title":"resumed movie","duration_s":100,)") + kPlayable) + "," +
      item("ep", std::string(R"("kind":2,"imdb_id":"tt1","title":"finished ep","added":5,)") + kPlayable) + "," +
      item("st", std::string(R"("kind":0,"title":"started","duration_s":100,)") + kPlayable) + "," +
      item("np", R"("kind":0,"title":"not playable","duration_s":100)") + "]";
  load(R"({"items":)" + items + R"(,"watch":[
      {"item_id":"mv","position":50,"updated_ms":10},
      {"item_id":"ep","finished":true,"updated_ms":20},
      {"item_id":"st","position":2,"updated_ms":30},
      {"item_id":"np","position":50,"updated_ms":40}]})");
  EXPECT_EQ(kinds(), "0,1,2,12");
  // The order follows the latest update: 20 before 10. A finished episode is kept with action 2,
  // "started" is dropped because position 2 is too early to resume, and "np" has nothing to play.
  EXPECT_EQ(cell_titles(0), "finished ep|resumed movie");
  EXPECT_EQ(tphrm_row_cell_resume_action(0, 0), 2);
  EXPECT_EQ(cell_titles(2), "not playable|started");  // the resumed movie is left out
  EXPECT_EQ(cell_titles(3), "finished ep");
}

TEST_F(Rows, ServerCollectionsAndSpotlightEdges) {
  load(R"({"server_home":{"Spotlights":[{"Items":5},3],
                         "CollectionPlaylists":[{"Name":"One"},{"name":"two"},{"Name":5},{},7]}})");
  // A spotlight with an unusable Items value still makes a row, though an empty one; the bare 3
  // makes none.
  EXPECT_EQ(kinds(), "10,7");
  EXPECT_EQ(tphrm_row_cell_count(0), 0);
  EXPECT_EQ(cell_titles(1), "One|two|Collection|Collection");
}

TEST_F(Rows, LibraryLinksFillGapsBeforeBasics) {
  load(R"({"server_home":{"Basics":[{"IMDbId":"tt1","Title":"Basic title","PosterUrl":"bp","Year":1999,
                                     "IsTVShow":true,"Ratings":{"Internet Movie Database":8.5},"Genres":["G"]}]},
           "items":[{"id":"a","imdb_id":"tt1","path":"/p/a"}],
           "library":[{"id":"other","path":"/p/a","title":"Library title","added":42}]})");
  // The library entry is linked by its path, as the ids differ. Its title wins over the one in
  // Basics, which fills only what is still missing, such as poster, year and kind.
  EXPECT_STREQ(tphrm_item_title(0), "Library title");
  EXPECT_STREQ(tphrm_item_poster_url(0), "bp");
  EXPECT_EQ(tphrm_item_year(0), 1999);
  EXPECT_EQ(tphrm_item_kind(0), 1);
  EXPECT_EQ(tphrm_item_added_ms(0), 42);
  EXPECT_EQ(item_member(0, "rating"), "8.5");
  EXPECT_EQ(item_member(0, "genres"), R"(["G"])");
  EXPECT_EQ(tphrm_item_unmatched(0), 0);
}

TEST_F(Rows, RowLimitDropsLaterRows) {
  std::string list;
  for (int i = 0; i < 2001; ++i) list += std::string(i ? "," : "") + R"({"Id":"r)" + std::to_string(i) + R"(","Value":"x"})";
  load(R"({"server_home":{"List":[)" + list + R"(],"Spotlights":[{"Items":"y"}]},"items":[{"id":"a","added":1}]})");
  EXPECT_EQ(tphrm_row_count(), 2000);
  EXPECT_STREQ(tphrm_row_key(1999), "r1999");
  EXPECT_EQ(row_of_kind(1), -1);
  // Spotlights normally lead the page, yet this one is missing: the 2000 list rows use up the
  // limit before it is added.
  EXPECT_EQ(row_of_kind(10), -1);
}

}  // namespace
