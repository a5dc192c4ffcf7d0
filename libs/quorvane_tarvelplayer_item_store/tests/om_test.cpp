/*
 * Tests for an insertion-ordered string map and a string list, checking order, growth and who
 * frees the values. The map owns what is put into it and releases it through the function given to
 * om_init, so text hands it heap copies. Several checks read the structs' own fields, and so pin
 * the capacities as well as the results.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "om.h"

using namespace tpis;

namespace {

// The free callback receives only the value, so the count has to be global and is reset by the
// test that uses it.
int g_freed;
void count_free(void* p) {
  ++g_freed;
  std::free(p);
}
void* text(const char* s) { return strdup(s); }

}  // namespace

TEST(TpisOrderedMap, ReplaceKeepsPlaceAndFreesOldValueOnce) {
  g_freed = 0;
  om m;
  om_init(&m, count_free);
  ASSERT_EQ(om_put(&m, "a", text("1")), 0);
  ASSERT_EQ(om_put(&m, "b", text("2")), 0);
  ASSERT_EQ(om_put(&m, "c", text("3")), 0);
  ASSERT_EQ(om_put(&m, "a", text("4")), 0);
  EXPECT_EQ(g_freed, 1);
  ASSERT_EQ(om_count(&m), 3u);
  const char* want[] = {"a", "b", "c"};
  for (int i = 0; i < 3; ++i) EXPECT_STREQ(om_at(&m, i)->key, want[i]);
  EXPECT_STREQ(static_cast<const char*>(om_get(&m, "a")), "4");
  // Putting the same pointer again frees nothing.
  om_put(&m, "b", om_get(&m, "b"));
  EXPECT_EQ(g_freed, 1);
  om_free(&m);
  // Four values were allocated: one was freed on replacement, the other three here.
  EXPECT_EQ(g_freed, 4);
}

TEST(TpisOrderedMap, DeletionCompactsAndEmptiesToInitialState) {
  om m;
  om_init(&m, std::free);
  om_put(&m, "x", text("1"));
  om_put(&m, "y", text("2"));
  EXPECT_EQ(om_del(&m, "x"), 1);
  EXPECT_EQ(om_del(&m, "x"), 0);
  EXPECT_STREQ(om_at(&m, 0)->key, "y");
  EXPECT_EQ(om_at(&m, 1), nullptr);
  EXPECT_EQ(om_at(&m, -1), nullptr);
  EXPECT_EQ(om_del(&m, "y"), 1);
  // Removing the last entry gives up both arrays, so the next put starts again from 8 entries and
  // 16 slots.
  EXPECT_EQ(m.entries, nullptr);
  EXPECT_EQ(m.slots, nullptr);
  EXPECT_EQ(m.cap, 0u);
  om_put(&m, "z", text("3"));
  EXPECT_EQ(m.nslots, 16u);
  EXPECT_EQ(m.cap, 8u);
  om_free(&m);
}

TEST(TpisOrderedMap, GrowthSteps) {
  om m;
  om_init(&m, nullptr);
  char k[16];
  for (int i = 1; i <= 9; ++i) {
    std::snprintf(k, sizeof k, "k%d", i);
    ASSERT_EQ(om_put(&m, k, nullptr), 0);
    if (i <= 8) {
      EXPECT_EQ(m.cap, 8u) << i;
      EXPECT_EQ(m.nslots, 16u) << i;
    }
  }
  // The ninth key no longer fits in 8 entries, and both arrays double.
  EXPECT_EQ(m.cap, 16u);
  EXPECT_EQ(m.nslots, 32u);
  om_free(&m);
}

TEST(TpisOrderedMap, ManyKeysWithDeletionsStayFindableInOrder) {
  om m;
  om_init(&m, std::free);
  const int n = 5000;
  for (int i = 0; i < n; ++i) om_put(&m, std::to_string(i).c_str(), text(std::to_string(i * 2).c_str()));
  for (int i = 0; i < n; i += 3) ASSERT_EQ(om_del(&m, std::to_string(i).c_str()), 1);
  for (int i = 0; i < n; ++i) {
    void* v = om_get(&m, std::to_string(i).c_str());
    if (i % 3 == 0) {
      EXPECT_EQ(v, nullptr);
    } else {
      ASSERT_NE(v, nullptr);
      EXPECT_EQ(std::string(static_cast<char*>(v)), std::to_string(i * 2));
    }
  }
  long pos = 0;
  for (int i = 0; i < n; ++i) {
    if (i % 3 == 0) continue;
    // The position counts surviving keys only: key 1 is at 0, 2 at 1, 4 at 2.
    ASSERT_EQ(std::string(om_at(&m, pos++)->key), std::to_string(i));
  }
  EXPECT_EQ(om_at(&m, pos), nullptr);
  om_free(&m);
}

TEST(TpisStringList, PushRemoveKeepsOrder) {
  sl* l = sl_new();
  for (const char* s : {"a", "b", "a", "c", "d"}) ASSERT_EQ(sl_push(l, s), 0);
  EXPECT_EQ(l->cap, 8u);
  // Only the first "a" goes; the second keeps its place.
  EXPECT_EQ(sl_remove(l, "a"), 1);
  EXPECT_EQ(sl_remove(l, "zz"), 0);
  ASSERT_EQ(l->count, 4u);
  const char* want[] = {"b", "a", "c", "d"};
  for (int i = 0; i < 4; ++i) EXPECT_STREQ(l->items[i], want[i]);
  sl_free_v(l);
}
