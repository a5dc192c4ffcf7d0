/*
 * Checks the typed key-value calls of the store and the rules around them: argument checks,
 * removal, arming of destructive operations, change callbacks, stable hashes, uuid sources and
 * shutdown. Every Store test works on the same global store, which the fixture shuts down before
 * and after it. Return codes and error texts are compared exactly, so rewording a message in the
 * library breaks these tests. The last test stands apart and checks the size of the backend table
 * as C sees it.
 */
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "helpers.h"

using TpisCore = Store;

TEST_F(TpisCore, NameAndTextRulesWithExactMessages) {
  // The rows also fix the order of the checks: scope, container, key, then value. The second row
  // has a bad scope, an empty container, an empty key and a NULL value, and the scope is what gets
  // reported.
  std::string k65536(65536, 'k'), k65537(65537, 'k');
  struct Case {
    int scope;
    const char* cont;
    const char* key;
    const char* value;
    int rc;
    const char* msg;
  } cases[] = {
      {2, "c", nullptr, nullptr, -7, "scope must be 0 (LOCAL) or 1 (ROAMING)"},
      {-1, "", "", nullptr, -7, "scope must be 0 (LOCAL) or 1 (ROAMING)"},
      {0, "", nullptr, nullptr, -7, "container is empty"},
      {0, "\xC0\x80", "k", "v", -7, "container is not valid UTF-8"},
      {0, "c", nullptr, "v", -7, "key is NULL"},
      {0, "c", "", "v", -7, "key is empty"},
      {0, "c", k65537.c_str(), "v", -7, "key longer than 65536 bytes"},
      {0, "c", "a\xED\xA0\x80", "v", -7, "key is not valid UTF-8"},
      {0, "c", "\xC0\x80", "v", -7, "key is not valid UTF-8"},
      {0, "c", "k", nullptr, -7, "value is NULL"},
      {0, "c", "k", "\xFF", -7, "value is not valid UTF-8"},
      {0, "c", "k", "\xE2\x82", -7, "value is not valid UTF-8"},
      {0, "c", k65536.c_str(), "v", 0, ""},
      {0, "c", "k", "", 0, ""},
      {1, nullptr, "\xF0\x9F\x98\x80", "\xF4\x8F\xBF\xBF", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.msg);
    EXPECT_EQ(tpis_set_str(c.scope, c.cont, c.key, c.value), c.rc);
    EXPECT_STREQ(tpis_last_error(), c.msg);
  }
  // Only the 65536-byte key and "k" were stored here. The last accepted row went to scope 1, and
  // the refused rows left nothing behind.
  EXPECT_EQ(tpis_key_count(0, "c"), 2);
  std::string big(16777216, 'v');
  EXPECT_EQ(tpis_set_str(0, "c", "big", big.c_str()), 0);
  big.push_back('v');
  EXPECT_EQ(tpis_set_str(0, "c", "big", big.c_str()), -7);
  EXPECT_STREQ(tpis_last_error(), "value longer than 16777216 bytes");
  // The refused write must leave the previous value in place, so the length is still 16777216 and
  // not one more.
  const char* out = nullptr;
  ASSERT_EQ(tpis_get_str(0, "c", "big", &out), 0);
  EXPECT_EQ(std::strlen(out), 16777216u);
}

TEST_F(TpisCore, TypedValuesAndMismatches) {
  double bad[] = {std::nan(""), INFINITY, -INFINITY};
  for (double d : bad) {
    EXPECT_EQ(tpis_set_f64(0, "c", "f", d), -7);
    EXPECT_STREQ(tpis_last_error(), "f64 must be finite (NaN/Inf cannot be stored)");
  }
  // A refused write does not even create its container, which is why the message names the
  // container and not the key.
  EXPECT_EQ(tpis_has(0, "c", "f"), 0);
  EXPECT_STREQ(tpis_last_error(), "no container 'c'");

  ASSERT_EQ(tpis_set_f64(0, "c", "f", 2.5), 0);
  // The 7 shows that a type mismatch does not touch the output variable.
  int64_t i = 7;
  EXPECT_EQ(tpis_get_i64(0, "c", "f", &i), -3);
  EXPECT_STREQ(tpis_last_error(), "key 'f' has type 3, asked for 2 (value kept, D6)");
  EXPECT_EQ(i, 7);
  double d = 0;
  EXPECT_EQ(tpis_get_f64(0, "c", "f", &d), 0);
  EXPECT_EQ(d, 2.5);
  EXPECT_STREQ(tpis_last_error(), "");

  // Any nonzero bool is stored as 1, so 5 reads back as 1.
  ASSERT_EQ(tpis_set_bool(0, "c", "b", 5), 0);
  int b = 0;
  ASSERT_EQ(tpis_get_bool(0, "c", "b", &b), 0);
  EXPECT_EQ(b, 1);

  ASSERT_EQ(tpis_set_i64(0, "c", "x", INT64_MIN), 0);
  EXPECT_EQ(tpis_type_of(0, "c", "x"), 2);
  // Reading with the wrong type is an error, but writing with another type replaces the value and
  // its type.
  ASSERT_EQ(tpis_set_str(0, "c", "x", "now text"), 0);
  EXPECT_EQ(tpis_type_of(0, "c", "x"), 1);
  // Unlike a mismatch in tpis_get_i64, a missing key overwrites the output with NULL. The sentinel
  // proves that the call wrote it.
  const char* s = "sentinel";
  EXPECT_EQ(tpis_get_str(0, "c", "x", nullptr), -7);
  EXPECT_STREQ(tpis_last_error(), "out is NULL");
  EXPECT_EQ(tpis_get_str(0, "c", "nope", &s), -1);
  EXPECT_EQ(s, nullptr);
  EXPECT_STREQ(tpis_last_error(), "no key 'nope'");
  // -2 means the container is missing; -1 means the container exists but the key does not.
  EXPECT_EQ(tpis_type_of(0, "zz", "x"), -2);
  EXPECT_EQ(tpis_has(0, "c", "x"), 1);
  ASSERT_EQ(tpis_get_str(0, "c", "x", &s), 0);
  EXPECT_STREQ(s, "now text");

  // Names in messages are cut at 200 bytes.
  std::string longkey(300, 'z');
  EXPECT_EQ(tpis_remove(0, "c", longkey.c_str()), -1);
  EXPECT_EQ(std::string(tpis_last_error()), "no key '" + std::string(200, 'z') + "'");
}

TEST_F(TpisCore, ContainersEnumerationAndRemoval) {
  // A NULL container stands for "settings", as the calls below confirm by using both forms.
  ASSERT_EQ(tpis_set_i64(0, nullptr, "a", 1), 0);
  EXPECT_STREQ(tpis_container_at(0, 0), "settings");
  ASSERT_EQ(tpis_set_i64(0, "other", "only", 1), 0);
  // Writing "a" again keeps its first place, so the order is a, b, c even though "a" was written
  // last.
  for (const char* k : {"b", "c", "a"}) ASSERT_EQ(tpis_set_i64(0, "settings", k, 2), 0);
  EXPECT_EQ(tpis_key_count(0, nullptr), 3);
  EXPECT_STREQ(tpis_key_at(0, nullptr, 0), "a");
  EXPECT_STREQ(tpis_key_at(0, nullptr, 2), "c");
  EXPECT_EQ(tpis_key_at(0, nullptr, 3), nullptr);
  EXPECT_EQ(tpis_key_at(0, "nope", 0), nullptr);
  EXPECT_EQ(tpis_key_at(5, nullptr, 0), nullptr);
  EXPECT_EQ(tpis_container_count(0), 2);
  EXPECT_EQ(tpis_container_count(1), 0);
  EXPECT_EQ(tpis_container_count(3), -7);
  EXPECT_STREQ(tpis_last_error(), "bad scope");

  EXPECT_EQ(tpis_remove(0, "other", "zz"), -1);
  EXPECT_STREQ(tpis_last_error(), "no key 'zz'");
  EXPECT_EQ(tpis_remove(0, "ghost", "zz"), -2);
  EXPECT_STREQ(tpis_last_error(), "no container 'ghost'");
  // Removing its last key also removes the container. Counting the keys of a missing container
  // then gives 0, not an error.
  EXPECT_EQ(tpis_remove(0, "other", "only"), 0);
  EXPECT_EQ(tpis_container_count(0), 1);
  EXPECT_EQ(tpis_key_count(0, "other"), 0);

  // Copy all names, then remove them: every name is seen once.
  int n = tpis_key_count(0, nullptr);
  // Removing a key shifts the positions of those behind it, so a loop that removed by rising index
  // would skip names.
  std::vector<std::string> names;
  for (int i = 0; i < n; ++i) names.push_back(tpis_key_at(0, nullptr, i));
  for (const auto& k : names) ASSERT_EQ(tpis_remove(0, nullptr, k.c_str()), 0);
  EXPECT_EQ(tpis_container_count(0), 0);
}

TEST_F(TpisCore, DelayValues) {
  // Delays are ordinary 64-bit integers in the LOCAL container delayContainer, so the generic
  // setters can put values there that the delay getter has to refuse.
  ASSERT_EQ(tpis_delay_set("d", -5), 0);
  int v = 0;
  ASSERT_EQ(tpis_delay_get("d", &v), 0);
  EXPECT_EQ(v, -5);
  EXPECT_STREQ(tpis_container_at(0, 0), "delayContainer");
  // 3000000000 is above 2147483647, the largest 32-bit int. The getter reports this as a mismatch
  // and does not cut the value down.
  ASSERT_EQ(tpis_set_i64(0, "delayContainer", "big", 3000000000LL), 0);
  EXPECT_EQ(tpis_delay_get("big", &v), -3);
  EXPECT_STREQ(tpis_last_error(), "stored delay does not fit int");
  EXPECT_EQ(tpis_delay_get("d", nullptr), -7);
  ASSERT_EQ(tpis_set_str(0, "delayContainer", "s", "x"), 0);
  EXPECT_EQ(tpis_delay_get("s", &v), -3);
  EXPECT_STREQ(tpis_last_error(), "key 's' has type 1, asked for 2 (value kept, D6)");
}

TEST_F(TpisCore, DestructiveOperationsNeedArming) {
  const char* refused = "destructive export refused: call tpis_arm_destructive(1) first";
  tpis_set_i64(0, "c", "a1", 1);
  tpis_playlist_add("p", "P");
  tpis_fav_add("tok", "m", "n");
  EXPECT_EQ(tpis_is_armed(), 0);
  EXPECT_EQ(tpis_reset_scope(0), -4);
  EXPECT_STREQ(tpis_last_error(), refused);
  EXPECT_EQ(tpis_reset_container(0, "c"), -4);
  EXPECT_EQ(tpis_clear_where(0, "c", "a"), -4);
  EXPECT_EQ(tpis_playlists_reset(), -4);
  // Even the right confirm text gives the arming message, so arming is checked before the
  // confirmation.
  EXPECT_EQ(tpis_favourites_reset("REVOKE-ALL-FAVOURITES"), -4);
  EXPECT_STREQ(tpis_last_error(), refused);
  // A bad scope is reported first, even while the store is not armed.
  EXPECT_EQ(tpis_reset_scope(7), -7);
  EXPECT_STREQ(tpis_last_error(), "bad scope");
  EXPECT_EQ(tpis_has(0, "c", "a1"), 1);
  EXPECT_EQ(tpis_playlist_count(), 1);
  EXPECT_EQ(tpis_fav_count(nullptr), 1);

  tpis_arm_destructive(1);
  EXPECT_EQ(tpis_is_armed(), 1);
  // The confirm text must match in case as well, and arming alone is not enough to drop the
  // favourites.
  EXPECT_EQ(tpis_favourites_reset("revoke-all-favourites"), -4);
  EXPECT_STREQ(tpis_last_error(), "tpis_favourites_reset also needs confirm == \"REVOKE-ALL-FAVOURITES\"");
  EXPECT_EQ(tpis_favourites_reset(nullptr), -4);
  EXPECT_EQ(tpis_fav_count(nullptr), 1);
  EXPECT_EQ(tpis_reset_container(0, "ghost"), -2);
  EXPECT_STREQ(tpis_last_error(), "no container 'ghost'");
  EXPECT_EQ(tpis_playlists_reset(), 0);
  EXPECT_EQ(tpis_playlist_count(), 0);
  EXPECT_EQ(tpis_favourites_reset("REVOKE-ALL-FAVOURITES"), 0);
  EXPECT_EQ(tpis_fav_count(nullptr), 0);
  EXPECT_EQ(tpis_is_armed(), 1);  // operations do not disarm
  tpis_arm_destructive(0);
  EXPECT_EQ(tpis_is_armed(), 0);
}

TEST_F(TpisCore, ResetScopeKeepsFavouritesAndClearsTheRest) {
  tpis_use_memory_backend();
  // The unreadable blob makes the load fail and marks the scope. Values can still be set in memory
  // afterwards.
  tpis_memory_set_blob(0, "not json");
  EXPECT_EQ(tpis_load(), -6);
  ASSERT_EQ(tpis_scope_load_failed(0), 1);
  tpis_set_i64(0, "c", "k", 1);
  tpis_fav_add("tok", "", "");
  tpis_item_prop_set("item", "p", "v");
  Recorder r;
  r.install();
  tpis_arm_destructive(1);
  // The reset clears containers, item properties and the load-failed mark, but leaves favourites
  // alone. It sends one kind 3 record with NULL area and key, not one per entry.
  ASSERT_EQ(tpis_reset_scope(0), 0);
  EXPECT_EQ(tpis_scope_load_failed(0), 0);
  EXPECT_EQ(tpis_container_count(0), 0);
  EXPECT_EQ(tpis_item_prop_get("item", "p"), nullptr);
  EXPECT_EQ(tpis_fav_contains("tok"), 1);
  EXPECT_EQ(r.changes, (std::vector<Change>{{0, "<null>", "<null>", 3}}));
  // Saving works only because the reset cleared the mark; a scope that failed to load otherwise
  // refuses to be saved with -6.
  EXPECT_EQ(tpis_save(), 0);
}

TEST_F(TpisCore, ClearWhereWalksBackwardsAndCallsBackPerKey) {
  for (const char* k : {"a1", "b", "a2"}) tpis_set_i64(0, "c", k, 1);
  Recorder r;
  r.install();
  tpis_arm_destructive(1);
  // An empty prefix would match every key, so it is refused even when armed.
  EXPECT_EQ(tpis_clear_where(0, "c", ""), -7);
  EXPECT_STREQ(tpis_last_error(), "key_prefix is empty");
  // A missing container counts as nothing to clear and gives 0, whereas tpis_reset_container
  // returns -2 for it.
  EXPECT_EQ(tpis_clear_where(0, "ghost", "a"), 0);
  EXPECT_EQ(tpis_clear_where(0, "c", "a"), 2);
  // The keys were inserted as a1, b, a2, so walking from the end reports a2 before a1.
  EXPECT_EQ(r.changes, (std::vector<Change>{{0, "c", "a2", 2}, {0, "c", "a1", 2}}));
  EXPECT_EQ(tpis_key_count(0, "c"), 1);
  EXPECT_STREQ(tpis_key_at(0, "c", 0), "b");
  EXPECT_EQ(tpis_clear_where(0, "c", "b"), 1);
  EXPECT_EQ(tpis_container_count(0), 0);
}

TEST_F(TpisCore, ChangeCallbackSequence) {
  Recorder r;
  r.install();
  tpis_set_str(1, nullptr, "k", "v");
  tpis_set_str(1, nullptr, "k", "\xFF");  // refused: no callback
  tpis_remove(1, nullptr, "k");
  tpis_arm_destructive(1);
  tpis_set_bool(0, "c", "x", 1);
  tpis_reset_container(0, "c");
  tpis_playlist_add("p", "name");
  tpis_playlist_assign("f", "p");
  tpis_playlist_unassign("f");
  tpis_playlist_remove("p");
  // No playlists are left at this point, yet the reset still sends its kind 3 record. The
  // favourites reset below does the same.
  tpis_playlists_reset();
  tpis_bookmark_add_point("f", 10, "bk");
  tpis_bookmark_remove("bk");
  tpis_fav_add("t", nullptr, nullptr);
  tpis_fav_remove("t");
  tpis_favourites_reset("REVOKE-ALL-FAVOURITES");
  tpis_item_prop_set("i", "p", "v");
  tpis_item_prop_set("i", "p", nullptr);
  // A NULL callback stops the recording, so the write to "quiet" must not appear in the list.
  tpis_set_change_cb(nullptr, nullptr);
  tpis_set_i64(0, "c", "quiet", 1);
  // Kind 1 is a write, 2 a removal and 3 a reset, which has a NULL key. Playlists and bookmarks
  // report scope 1, favourites and item properties scope 0. For item_props the key is the item,
  // not the property.
  std::vector<Change> want = {
      {1, "settings", "k", 1},
      {1, "settings", "k", 2},
      {0, "c", "x", 1},
      {0, "c", "<null>", 3},
      {1, "PlaylistService", "p", 1},
      {1, "PlaylistServiceContent", "f", 1},
      {1, "PlaylistServiceContent", "f", 2},
      {1, "PlaylistService", "p", 2},
      {1, "PlaylistService", "<null>", 3},
      {1, "BookmarkService", "bk", 1},
      {1, "BookmarkService", "bk", 2},
      {0, "FutureAccessList", "t", 1},
      {0, "FutureAccessList", "t", 2},
      {0, "FutureAccessList", "<null>", 3},
      {0, "item_props", "i", 1},
      {0, "item_props", "i", 2},
  };
  EXPECT_EQ(r.changes, want);
}

TEST_F(TpisCore, ErrorNamesVersionAndStableHash) {
  EXPECT_STREQ(tpis_error_name(-3), "ERR_TYPE_MISMATCH");
  EXPECT_STREQ(tpis_error_name(-10), "ERR_NO_SCHEMA");
  EXPECT_STREQ(tpis_error_name(0), "OK");
  EXPECT_STREQ(tpis_error_name(1), "ERR_UNKNOWN");
  EXPECT_STREQ(tpis_error_name(-11), "ERR_UNKNOWN");
  EXPECT_STREQ(tpis_version(), "1.1.0");
  struct {
    const char* text;
    int32_t hash;
  } ok[] = {{"", 371857150}, {"a", 372029373}, {"abc", 1099313834}, {"\xC3\xA9", 372029253},
            {"\xF0\x9F\x98\x80", 1126268081}};
  for (auto& c : ok) {
    // Starts at a value that no row expects, so a hash that was never written would be noticed.
    int32_t h = -1;
    EXPECT_EQ(tpis_stable_hash(c.text, &h), 0);
    EXPECT_EQ(h, c.hash) << c.text;
  }
  // Refused input must leave the output alone; h is still 5 at the end.
  int32_t h = 5;
  EXPECT_EQ(tpis_stable_hash("\xFF", &h), -7);
  EXPECT_STREQ(tpis_last_error(), "not valid UTF-8");
  EXPECT_EQ(tpis_stable_hash("\xED\xA0\x80", &h), -7);
  EXPECT_EQ(tpis_stable_hash(nullptr, &h), -7);
  EXPECT_STREQ(tpis_last_error(), "NULL argument");
  EXPECT_EQ(tpis_stable_hash("a", nullptr), -7);
  EXPECT_EQ(h, 5);
}

namespace {
// Fills the whole buffer and writes no terminating NUL, so the store has to end the text itself.
// The test expects 63 characters to remain.
int fill64(void*, char* buf, size_t cap) {
  std::memset(buf, 'x', cap);
  return 0;
}
int fail_cb(void*, char*, size_t) { return 3; }
// Reports success without writing anything. The test expects this to read as an empty uuid, not as
// leftover bytes.
int empty_cb(void*, char*, size_t) { return 0; }
int bad_utf8_cb(void*, char* buf, size_t) {
  buf[0] = '\xFF';
  return 0;
}
}  // namespace

TEST_F(TpisCore, UuidModes) {
  // The counter fills the last group in hex and is shared by playlists and bookmarks: 255 gives
  // ff, and the next id is 256, or 100.
  ASSERT_EQ(tpis_uuid_use_counter(255), 0);
  EXPECT_STREQ(tpis_playlist_new("one"), "00000000-0000-4000-8000-0000000000ff");
  EXPECT_STREQ(tpis_bookmark_add_point("f", 0, nullptr), "00000000-0000-4000-8000-000000000100");
  // The last group has 12 hex digits, or 48 bits, so a start of 2^48 wraps to zero. The cast is
  // needed because shifting an int by 48 is undefined.
  ASSERT_EQ(tpis_uuid_use_counter(int64_t(1) << 48), 0);
  EXPECT_STREQ(tpis_playlist_new("two"), "00000000-0000-4000-8000-000000000000");
  EXPECT_EQ(tpis_uuid_use_counter(-1), -7);
  EXPECT_STREQ(tpis_last_error(), "counter start < 0");

  tpis_uuid_set_cb(fill64, nullptr);
  EXPECT_EQ(std::string(tpis_playlist_new("three")), std::string(63, 'x'));
  tpis_uuid_set_cb(fail_cb, nullptr);
  EXPECT_EQ(tpis_playlist_new("four"), nullptr);
  EXPECT_STREQ(tpis_last_error(), "uuid callback failed");
  tpis_uuid_set_cb(empty_cb, nullptr);
  EXPECT_EQ(tpis_bookmark_add_point("f", 0, nullptr), nullptr);
  EXPECT_STREQ(tpis_last_error(), "uuid is empty");
  tpis_uuid_set_cb(bad_utf8_cb, nullptr);
  EXPECT_EQ(tpis_playlist_new("five"), nullptr);
  EXPECT_STREQ(tpis_last_error(), "uuid is not valid UTF-8");
  // Only "one", "two" and "three" exist; a failed uuid adds no playlist.
  EXPECT_EQ(tpis_playlist_count(), 3);

  // Without a callback the store makes random ids again. The check below wants the version digit 4
  // at index 14 and one of 8, 9, a or b at index 19, as in a version 4 UUID.
  tpis_uuid_set_cb(nullptr, nullptr);
  auto v4 = [](const std::string& u) {
    if (u.size() != 36 || u[14] != '4' || !std::strchr("89ab", u[19])) return false;
    for (size_t i = 0; i < u.size(); ++i) {
      bool dash = i == 8 || i == 13 || i == 18 || i == 23;
      if (dash ? u[i] != '-' : !std::strchr("0123456789abcdef", u[i])) return false;
    }
    return true;
  };
  std::string a = tpis_playlist_new("r1"), b = tpis_playlist_new("r2");
  EXPECT_TRUE(v4(a)) << a;
  EXPECT_TRUE(v4(b)) << b;
  EXPECT_NE(a, b);
}

TEST_F(TpisCore, ShutdownForgetsSettingsButKeepsLastError) {
  tpis_arm_destructive(1);
  tpis_use_memory_backend();
  tpis_set_i64(0, "c", "k", 1);
  tpis_warnings_clear();
  // Leaves an error text behind on purpose, to show that shutdown keeps it. For the same reason a
  // test cannot assume that the error text is empty when it starts.
  tpis_set_str(0, "c", "", "v");
  tpis_shutdown();
  EXPECT_STREQ(tpis_last_error(), "key is empty");
  EXPECT_EQ(tpis_is_armed(), 0);
  EXPECT_EQ(tpis_container_count(0), 0);
  // Shutdown also drops the memory backend, so load and save both fail with -5 until one is set
  // again.
  EXPECT_EQ(tpis_load(), -5);
  EXPECT_STREQ(tpis_last_error(), "no backend: call tpis_set_backend or tpis_use_memory_backend");
  EXPECT_EQ(tpis_save(), -5);
  EXPECT_STREQ(tpis_last_error(), "no backend");
}

// The function is compiled as C, so without extern "C" the linker would look for a mangled C++
// name and not find it.
extern "C" int tpis_test_c_header_size(void);

TEST(TpisHeader, BackendTableIsFortyBytesFromC) { EXPECT_EQ(tpis_test_c_header_size(), 40); }
