// Shared test helpers: a clean store per test, a change recorder, temp folders.
#ifndef TPIS_TEST_HELPERS_H
#define TPIS_TEST_HELPERS_H

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tp_testsupport.h"
#include "tpis.h"

class Store : public ::testing::Test {
 protected:
  void SetUp() override { tpis_shutdown(); }
  void TearDown() override { tpis_shutdown(); }
};

struct Change {
  int scope;
  std::string area;  // "<null>" for NULL
  std::string key;
  int kind;
  bool operator==(const Change& o) const {
    return scope == o.scope && area == o.area && key == o.key && kind == o.kind;
  }
};

inline std::ostream& operator<<(std::ostream& os, const Change& c) {
  return os << "{" << c.scope << "," << c.area << "," << c.key << "," << c.kind << "}";
}

struct Recorder {
  std::vector<Change> changes;
  static void cb(void* user, int scope, const char* area, const char* key, int kind) {
    static_cast<Recorder*>(user)->changes.push_back(
        Change{scope, area ? area : "<null>", key ? key : "<null>", kind});
  }
  void install() { tpis_set_change_cb(&Recorder::cb, this); }
};

inline std::string S(const char* s) { return s ? s : "<null>"; }

// A fresh folder under the test temp dir, removed by the destructor.
struct TempDir : tp_test::TempDir {
  TempDir() : tp_test::TempDir("tpis-test") {}
};

#endif
