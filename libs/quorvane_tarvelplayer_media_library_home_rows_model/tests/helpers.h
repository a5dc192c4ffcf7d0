// Shared helpers of the home-rows tests: a fresh model per test and JSON reading.
#ifndef TPHRM_TEST_HELPERS_H
#define TPHRM_TEST_HELPERS_H

#include <gtest/gtest.h>

#include <string>

#include "tphrm.h"
#include "tpjson.h"

// Every test starts from an empty model with default settings.
class Model : public ::testing::Test {
 protected:
  void SetUp() override { reset(); }
  void TearDown() override { reset(); }
  static void reset() {
    tphrm_shutdown();
    tphrm_set_row_cap(200);
    tphrm_set_resume_settings(nullptr);
    tphrm_set_autoplay_settings(nullptr);
  }
  // Loads an inputs document and expects success.
  static void load(const std::string& inputs) {
    ASSERT_EQ(tphrm_load_inputs(inputs.c_str()), 0) << tphrm_last_error();
  }
  // A member of the item JSON of item i, as compact JSON text.
  static std::string item_member(int i, const char* key) {
    const char* j = tphrm_item_json(i);
    if (!j) return "<no item>";
    tpjson::Document d;
    if (!d.parse(j, tpjson::MODE_STRICT)) return "<bad json>";
    tpjson::Value v = d.root().get(key);
    return v ? tpjson::to_string(v) : "<absent>";
  }
  static tpjson::Document result() {
    tpjson::Document d;
    EXPECT_TRUE(d.parse(tphrm_result_json(), tpjson::MODE_STRICT));
    return d;
  }
  // Row kinds in order, as "k,k,k".
  static std::string kinds() {
    std::string s;
    for (int r = 0; r < tphrm_row_count(); ++r) s += (r ? "," : "") + std::to_string(tphrm_row_kind(r));
    return s;
  }
  // Titles of the cells of row r as "a|b|c".
  static std::string cell_titles(int r) {
    std::string s;
    for (int c = 0;; ++c) {
      if (!tphrm_row_cell_json(r, c)) break;
      const char* t = tphrm_row_cell_title(r, c);
      s += (c ? "|" : "") + std::string(t ? t : "<null>");
    }
    return s;
  }
  static int row_of_kind(int kind) {
    for (int r = 0; r < tphrm_row_count(); ++r)
      if (tphrm_row_kind(r) == kind) return r;
    return -1;
  }
};

#endif
