/*
 * Exercises playlists, bookmarks, favourites and per-item properties through the C API. The calls
 * take no handle, so the tests share one global store, which the fixture shuts down before and
 * after each test. Most steps make a call, check its return value and then read tpis_last_error at
 * once, because a later successful call empties that text. Where changes are expected, a Recorder
 * is installed partway through, so it sees only what happens after that point.
 */
#include <string>

#include "helpers.h"

using TpisCollections = Store;

TEST_F(TpisCollections, PlaylistMembership) {
  ASSERT_EQ(tpis_playlist_add("p", "P"), 0);
  ASSERT_EQ(tpis_playlist_add("q", ""), 0);
  ASSERT_EQ(tpis_playlist_assign("f", "p"), 0);
  ASSERT_EQ(tpis_playlist_assign("f", "q"), 0);
  // A file belongs to one playlist at a time: assigning f to q took it out of p, so p is empty
  // again.
  EXPECT_EQ(tpis_playlist_member_count("p"), 0);
  EXPECT_STREQ(tpis_playlist_of("f"), "q");

  ASSERT_EQ(tpis_playlist_assign("f1", "p"), 0);
  ASSERT_EQ(tpis_playlist_assign("f2", "p"), 0);
  // Assigning a file to the playlist it is already in adds no second entry but moves it to the
  // end. The order f1, f2 becomes f2, f1 and the count stays 2.
  ASSERT_EQ(tpis_playlist_assign("f1", "p"), 0);
  ASSERT_EQ(tpis_playlist_member_count("p"), 2);
  EXPECT_STREQ(tpis_playlist_member("p", 0), "f2");
  EXPECT_STREQ(tpis_playlist_member("p", 1), "f1");
  EXPECT_EQ(tpis_playlist_member("p", 2), nullptr);

  EXPECT_EQ(tpis_playlist_assign("g", "nope"), -1);
  EXPECT_STREQ(tpis_last_error(), "no playlist 'nope'");
  // The refused assign left g without a playlist. Being in no playlist is a normal answer, so the
  // NULL comes with an empty error text, which tells it apart from a failure.
  EXPECT_EQ(tpis_playlist_of("g"), nullptr);
  EXPECT_STREQ(tpis_last_error(), "");
  EXPECT_EQ(tpis_playlist_assign("", "p"), -7);
  EXPECT_STREQ(tpis_last_error(), "file_hash is empty");
  EXPECT_EQ(tpis_playlist_unassign("g"), -1);
  EXPECT_STREQ(tpis_last_error(), "file 'g' is in no playlist");

  // Renaming keeps place and files.
  ASSERT_EQ(tpis_playlist_add("p", "renamed"), 0);
  EXPECT_STREQ(tpis_playlist_id(0), "p");
  EXPECT_STREQ(tpis_playlist_name("p"), "renamed");
  EXPECT_EQ(tpis_playlist_member_count("p"), 2);

  // Removing a playlist also releases its files, yet the host hears of it only once: one kind 2
  // record for p and none for f1 or f2.
  Recorder r;
  r.install();
  ASSERT_EQ(tpis_playlist_remove("p"), 0);
  EXPECT_EQ(tpis_playlist_of("f1"), nullptr);
  EXPECT_EQ(tpis_playlist_of("f2"), nullptr);
  EXPECT_EQ(r.changes, (std::vector<Change>{{1, "PlaylistService", "p", 2}}));
  EXPECT_EQ(tpis_playlist_remove("p"), -1);
  EXPECT_STREQ(tpis_last_error(), "no playlist 'p'");
  EXPECT_EQ(tpis_playlist_name("p"), nullptr);
  EXPECT_EQ(tpis_playlist_count(), 1);
  // A NULL name is refused, while the empty name given to q above is accepted.
  EXPECT_EQ(tpis_playlist_add("x", nullptr), -7);
  EXPECT_STREQ(tpis_last_error(), "playlist name is NULL");

  // The token is the stable hash of the first argument in decimal, an underscore, then the
  // playlist id. The hash of "a" is 372029373, the value core_test.cpp also expects.
  EXPECT_STREQ(tpis_playlist_token("a", "p1"), "372029373_p1");
  EXPECT_EQ(tpis_playlist_token("a", ""), nullptr);
  EXPECT_STREQ(tpis_last_error(), "playlist id is empty");
}

TEST_F(TpisCollections, BookmarksAddMoveRemove) {
  // An end equal to the start is allowed; only an end before the start is refused. Success returns
  // the key, failure returns NULL.
  EXPECT_STREQ(tpis_bookmark_add_ab("f", 5, 5, "k1"), "k1");
  EXPECT_EQ(tpis_bookmark_add_ab("f", 6, 5, "k2"), nullptr);
  EXPECT_STREQ(tpis_last_error(), "AB bookmark with end < start");
  EXPECT_EQ(tpis_bookmark_add_ab("f", -1, 5, "k2"), nullptr);
  EXPECT_STREQ(tpis_last_error(), "negative time");
  EXPECT_EQ(tpis_bookmark_add_point("", 1, "k2"), nullptr);
  EXPECT_STREQ(tpis_last_error(), "file_hash is empty");
  EXPECT_EQ(tpis_bookmark_add_point("f", 1, ""), nullptr);
  EXPECT_STREQ(tpis_last_error(), "bookmark key is empty");

  ASSERT_STREQ(tpis_bookmark_add_point("f", 100, "k2"), "k2");
  ASSERT_STREQ(tpis_bookmark_add_point("g", 7, "k3"), "k3");
  // Only k1 and k2 count here, so the refused calls above stored nothing.
  EXPECT_EQ(tpis_bookmark_count("f"), 2);
  // Reusing a key moves the bookmark to the other file.
  ASSERT_STREQ(tpis_bookmark_add_point("g", 9, "k1"), "k1");
  EXPECT_EQ(tpis_bookmark_count("f"), 1);
  EXPECT_EQ(tpis_bookmark_count("g"), 2);
  // The moved bookmark goes behind k3 in the list of g. Its old AB data is replaced too: it now
  // has type 1, start 9 and end 0.
  EXPECT_STREQ(tpis_bookmark_key("g", 1), "k1");
  // NULL counts the bookmarks of all files, here k2, k3 and k1. An unknown file name gives 0 and
  // not an error.
  EXPECT_EQ(tpis_bookmark_count(nullptr), 3);
  EXPECT_EQ(tpis_bookmark_count("none"), 0);
  EXPECT_STREQ(tpis_bookmark_file("k1"), "g");
  EXPECT_EQ(tpis_bookmark_type("k1"), 1);
  EXPECT_EQ(tpis_bookmark_start_ms("k1"), 9);
  EXPECT_EQ(tpis_bookmark_end_ms("k1"), 0);

  // Negative times cannot be stored, so -1 is free to mean failure. An unknown key and an empty
  // one both return it, and only the error text separates them; tpis_bookmark_type uses -1 and -7
  // instead.
  EXPECT_EQ(tpis_bookmark_start_ms("zz"), -1);
  EXPECT_STREQ(tpis_last_error(), "no bookmark 'zz'");
  EXPECT_EQ(tpis_bookmark_start_ms(""), -1);
  EXPECT_STREQ(tpis_last_error(), "bookmark key is empty");
  EXPECT_EQ(tpis_bookmark_type(nullptr), -7);
  EXPECT_EQ(tpis_bookmark_type("zz"), -1);
  EXPECT_EQ(tpis_bookmark_file("zz"), nullptr);

  EXPECT_EQ(tpis_bookmark_remove("k2"), 0);
  EXPECT_EQ(tpis_bookmark_count("f"), 0);
  EXPECT_EQ(tpis_bookmark_key("f", 0), nullptr);
  EXPECT_EQ(tpis_bookmark_remove("k2"), -1);
  EXPECT_STREQ(tpis_last_error(), "no bookmark 'k2'");
}

TEST_F(TpisCollections, BookmarkLabels) {
  // 3723004 ms is 1 h (3600000), 2 min (120000), 3 s (3000) and 4 ms, which gives 01:02:03.004.
  tpis_bookmark_add_point("f", 3723004, "p");
  // 90000000 ms is 25 hours. HH counts total hours and prints 25, while d and hh split the same
  // time into 1 day and 01 hour.
  tpis_bookmark_add_ab("f", 0, 90000000, "ab");
  // The LL suffix makes the product 64-bit; 864000000000 would overflow an int.
  tpis_bookmark_add_point("f", 10000LL * 86400000, "far");
  struct {
    const char* key;
    const char* fmt;
    // A NULL format selects HH:mm:ss, but an empty one is used as given and leaves only the
    // brackets and, for an AB bookmark, the dash. Single letters such as H or m are copied
    // unchanged; d is the one that works alone.
    const char* want;
  } cases[] = {
      {"p", nullptr, "[01:02:03]"},
      {"p", "HH:mm:ss.fff", "[01:02:03.004]"},
      {"p", "H-h-m-s-f-ff-x", "[H-h-m-s-f-ff-x]"},
      {"ab", "d hh", "[0 00 - 1 01]"},
      {"ab", "HH", "[00 - 25]"},
      {"ab", "", "[ - ]"},
  };
  for (auto& c : cases) EXPECT_STREQ(tpis_bookmark_label(c.key, c.fmt), c.want) << S(c.fmt);
  // 64 bytes is the longest format accepted. The length of the result is checked separately: the
  // same 64 d's fit for p, whose day count is the single digit 0, but not for far, whose day count
  // is 10000.
  std::string p64(64, 'd'), p65(65, 'x');
  EXPECT_EQ(tpis_bookmark_label("p", p65.c_str()), nullptr);
  EXPECT_STREQ(tpis_last_error(), "fmt too long or invalid");
  EXPECT_EQ(tpis_bookmark_label("p", "\xFF"), nullptr);
  EXPECT_STREQ(tpis_last_error(), "fmt too long or invalid");
  EXPECT_EQ(tpis_bookmark_label("far", p64.c_str()), nullptr);
  EXPECT_STREQ(tpis_last_error(), "fmt expands too long");
  EXPECT_NE(tpis_bookmark_label("p", p64.c_str()), nullptr);
  EXPECT_EQ(tpis_bookmark_label("zz", nullptr), nullptr);
  EXPECT_STREQ(tpis_last_error(), "no bookmark 'zz'");
}

TEST_F(TpisCollections, BookmarksJson) {
  tpis_bookmark_add_point("f", 5, "a");
  // The quote in this key must come out escaped in the JSON.
  tpis_bookmark_add_ab("g", 1, 2, "b\"q");
  tpis_bookmark_add_point("g", 3, "c");
  EXPECT_STREQ(tpis_bookmarks_json(nullptr, -1),
               "[{\"key\":\"a\",\"file\":\"f\",\"type\":1,\"start_ms\":5,\"end_ms\":0},"
               "{\"key\":\"b\\\"q\",\"file\":\"g\",\"type\":0,\"start_ms\":1,\"end_ms\":2},"
               "{\"key\":\"c\",\"file\":\"g\",\"type\":1,\"start_ms\":3,\"end_ms\":0}]");
  // The file and type filters apply together: g holds two bookmarks, but only c is a point (type
  // 1). A type of -1 turns that filter off.
  EXPECT_STREQ(tpis_bookmarks_json("g", 1), "[{\"key\":\"c\",\"file\":\"g\",\"type\":1,\"start_ms\":3,\"end_ms\":0}]");
  EXPECT_STREQ(tpis_bookmarks_json("none", -1), "[]");
  EXPECT_EQ(tpis_bookmarks_json(nullptr, 2), nullptr);
  EXPECT_STREQ(tpis_last_error(), "type must be -1, 0 or 1");
  EXPECT_EQ(tpis_bookmarks_json("", -1), nullptr);
  EXPECT_STREQ(tpis_last_error(), "file_hash is empty");
}

TEST_F(TpisCollections, FavouritesRawAndStableHashForms) {
  // NULL metadata and display name are stored as empty strings, so the getters return "" and not
  // NULL.
  ASSERT_EQ(tpis_fav_add("a", nullptr, nullptr), 0);
  EXPECT_EQ(tpis_fav_contains("a"), 1);
  EXPECT_EQ(tpis_fav_count(""), 1);
  EXPECT_STREQ(tpis_fav_metadata(0), "");
  EXPECT_STREQ(tpis_fav_display_name(0), "");
  ASSERT_EQ(tpis_fav_remove("a"), 0);

  Recorder r;
  r.install();
  // This token is the stable hash of "a" in decimal, so looking up "a" finds it although the raw
  // text was never added.
  ASSERT_EQ(tpis_fav_add("372029373", "meta", "Name"), 0);
  EXPECT_EQ(tpis_fav_contains("a"), 1);
  EXPECT_STREQ(tpis_fav_resolve("a"), "372029373");
  EXPECT_EQ(tpis_fav_resolve("b"), nullptr);
  EXPECT_STREQ(tpis_last_error(), "");
  ASSERT_EQ(tpis_fav_add("a", "m2", "n2"), 0);
  EXPECT_STREQ(tpis_fav_resolve("a"), "a");  // raw form wins
  EXPECT_EQ(tpis_fav_count(nullptr), 2);
  EXPECT_EQ(tpis_fav_count("meta"), 1);
  EXPECT_STREQ(tpis_fav_token(1), "a");
  EXPECT_STREQ(tpis_fav_display_name(0), "Name");
  EXPECT_EQ(tpis_fav_token(2), nullptr);
  ASSERT_EQ(tpis_fav_remove("a"), 0);  // the raw one
  ASSERT_EQ(tpis_fav_remove("a"), 0);  // then the stable-hash one
  EXPECT_EQ(tpis_fav_remove("a"), -1);
  EXPECT_STREQ(tpis_last_error(), "no favourite 'a' (raw or stable-hash form)");
  // A bad argument returns 0 here, the same as "not found", so only the error text shows the
  // difference.
  EXPECT_EQ(tpis_fav_contains(""), 0);
  EXPECT_STREQ(tpis_last_error(), "token is empty");
  EXPECT_EQ(tpis_fav_add("t", "\xFF", nullptr), -7);
  EXPECT_STREQ(tpis_last_error(), "metadata is not valid UTF-8");
  EXPECT_EQ(tpis_fav_add("t", nullptr, "\xFF"), -7);
  EXPECT_STREQ(tpis_last_error(), "display_name is not valid UTF-8");
  // Refused calls leave no record. The last entry names the stored token 372029373, not the "a"
  // that was passed to tpis_fav_remove.
  EXPECT_EQ(r.changes, (std::vector<Change>{{0, "FutureAccessList", "372029373", 1},
                                            {0, "FutureAccessList", "a", 1},
                                            {0, "FutureAccessList", "a", 2},
                                            {0, "FutureAccessList", "372029373", 2}}));
}

TEST_F(TpisCollections, ItemKeyAndProperties) {
  // Each text is preceded by its length: a.mkv has 5 bytes and /m/a.mkv has 8. The lengths keep
  // keys unambiguous even when a name contains a separator, as x|1:y does below.
  EXPECT_STREQ(tpis_item_hash_key("a.mkv", "/m/a.mkv", 1234), "v1:5:a.mkv|8:/m/a.mkv|1234");
  EXPECT_STREQ(tpis_item_hash_key(nullptr, nullptr, 0), "v1:0:|0:|0");
  EXPECT_STREQ(tpis_item_hash_key("x|1:y", "", -7), "v1:5:x|1:y|0:|-7");
  // The limit covers the whole key, not the name alone: 3 bytes for "v1:", 6 for "65530:", 65530
  // for the name and 5 for the tail make 65544.
  std::string big(65530, 'n');
  EXPECT_EQ(tpis_item_hash_key(big.c_str(), "", 0), nullptr);
  EXPECT_STREQ(tpis_last_error(), "item key longer than 65536 bytes");
  EXPECT_EQ(tpis_item_hash_key("\xFF", "", 0), nullptr);
  EXPECT_STREQ(tpis_last_error(), "name is not valid UTF-8");

  std::string key = tpis_item_hash_key("a.mkv", "/m/a.mkv", 1234);
  ASSERT_EQ(tpis_item_prop_set(key.c_str(), "resume.position_ms", "61000"), 0);
  ASSERT_EQ(tpis_item_prop_set(key.c_str(), "resume.position_ms", "62000"), 0);
  EXPECT_STREQ(tpis_item_prop_get(key.c_str(), "resume.position_ms"), "62000");
  EXPECT_EQ(tpis_item_prop_get(key.c_str(), "other"), nullptr);
  EXPECT_STREQ(tpis_last_error(), "no property 'other'");
  // An unknown item gives the same error as a known item without the property.
  EXPECT_EQ(tpis_item_prop_get("ghost", "p"), nullptr);
  EXPECT_STREQ(tpis_last_error(), "no property 'p'");
  EXPECT_EQ(tpis_item_prop_set(key.c_str(), "", "v"), -7);
  EXPECT_STREQ(tpis_last_error(), "prop is empty");
  EXPECT_EQ(tpis_item_prop_set(nullptr, "p", "v"), -7);
  EXPECT_STREQ(tpis_last_error(), "item_key is NULL");

  // A NULL value deletes the property. It was the last one, so the item goes too and the stats
  // show items at 0.
  ASSERT_EQ(tpis_item_prop_set(key.c_str(), "resume.position_ms", nullptr), 0);
  EXPECT_STREQ(tpis_stats_json(),
               "{\"local\":{\"containers\":0,\"keys\":0,\"playlists\":0,\"playlist_members\":0,\"bookmarks\":0,"
               "\"bookmark_files\":0,\"favourites\":0,\"items\":0,\"extra\":0,\"quarantined\":0,\"load_failed\":false},"
               "\"roaming\":{\"containers\":0,\"keys\":0,\"playlists\":0,\"playlist_members\":0,\"bookmarks\":0,"
               "\"bookmark_files\":0,\"favourites\":0,\"items\":0,\"extra\":0,\"quarantined\":0,\"load_failed\":false},"
               "\"armed\":false,\"backend\":\"none\"}");
  EXPECT_EQ(tpis_item_prop_set(key.c_str(), "resume.position_ms", nullptr), -1);
  EXPECT_STREQ(tpis_last_error(), "no property 'resume.position_ms'");
}
