// A clean model per test: no backend id or folder path, default rules, nothing loaded.
#ifndef TPPLFM_TEST_HELPERS_H
#define TPPLFM_TEST_HELPERS_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tpplfm.h"

class Model : public ::testing::Test {
 protected:
  void SetUp() override {
    tpplfm_set_backend_id("");
    tpplfm_set_folder_path("");
    tpplfm_set_hidden_rules(nullptr, 0);
    tpplfm_load_listing(nullptr);
  }
};

inline std::vector<std::string> presented_names() {
  std::vector<std::string> v;
  for (int32_t i = 0; i < tpplfm_count(); ++i) v.push_back(tpplfm_name(i));
  return v;
}

using Names = std::vector<std::string>;

#endif
