// Shared test scaffolding: a fresh registry per test and handlers written as lambdas.
#ifndef TPNH_TEST_HELPERS_H
#define TPNH_TEST_HELPERS_H

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tpnh.h"

struct Body {
  std::function<int()> f;
};

inline int trampoline(const char*, void* user) { return static_cast<Body*>(user)->f(); }

// Registers name to run body; the Body must outlive every invocation of it.
inline int reg(const char* name, Body& body) { return tpnh_register(name, trampoline, &body); }

inline int noop_handler(const char*, void*) { return 0; }

inline std::string err() { return tpnh_last_error(); }

inline std::vector<std::string> warnings() {
  std::vector<std::string> w;
  for (int i = 0; i < tpnh_warning_count(); ++i) w.push_back(tpnh_warning(i));
  return w;
}

class Tpnh : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(tpnh_init(), 0); }
  void TearDown() override { tpnh_shutdown(); }
};

#endif
