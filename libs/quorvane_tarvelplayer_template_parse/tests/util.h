// Helpers shared by the template parser tests.
#ifndef TPTPL_TEST_UTIL_H
#define TPTPL_TEST_UTIL_H

#include <gtest/gtest.h>

#include <string>

#include "tptpl.h"

// Library state is process-wide, so each test gets its own init and cleanup to keep settings from
// leaking into the next.
class Tptpl : public ::testing::Test {
 protected:
  void SetUp() override { tptpl_init(); }
  void TearDown() override { tptpl_cleanup(); }
};

// Copies the text, as the library reuses its return buffer, and marks NULL visibly so that it
// differs from an empty string.
inline std::string S(const char* s) { return s ? std::string(s) : std::string("<null>"); }

inline std::string warnings() {
  std::string out;
  for (int i = 0; i < tptpl_warning_count(); ++i) {
    out += S(tptpl_warning(i));
    out += "\n";
  }
  return out;
}

// Node i as "kind depth parent path".
inline std::string node_line(int i) {
  return S(tptpl_node_field(i, "kind")) + " " + S(tptpl_node_field(i, "depth")) + " " +
         S(tptpl_node_field(i, "parent")) + " " + S(tptpl_node_field(i, "path"));
}

inline std::string nodes() {
  std::string out;
  for (int i = 0; i < tptpl_node_count(); ++i) out += node_line(i) + "\n";
  return out;
}

#endif
