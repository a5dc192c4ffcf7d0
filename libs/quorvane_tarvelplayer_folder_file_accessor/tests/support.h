// Shared test helpers: a scriptable backend and a fixture that resets the accessor.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "tpffa.h"

// A backend whose functions are lambdas set by each test.
struct Scripted {
  std::function<int(const char*)> open = [](const char*) { return 0; };
  std::function<int(const char*, tpffa_page*)> list = [](const char*, tpffa_page* p) {
    p->count = 0;
    return 0;
  };
  // Empty until a test sets it; calling an empty std::function throws, so set it before a stat can
  // reach this backend.
  std::function<int(const char*, tpffa_item*)> stat;
  std::function<int(const char*, char*, size_t)> locator = [](const char*, char* out, size_t cap) {
    snprintf(out, cap, "loc");
    return 0;
  };
  int closes = 0;
  std::string last_config;
  std::vector<std::string> cursors;  // cursor sent with each list call ("" for none)

  // ctx points at this object, so it must stay at the same address until tpffa_reset or
  // tpffa_close has run. The callbacks are captureless lambdas, as only those convert to C
  // function pointers, and they find their object through ctx.
  tpffa_backend descriptor(const char* id, uint32_t caps) {
    tpffa_backend b;
    memset(&b, 0, sizeof b);
    b.struct_size = TPFFA_BACKEND_V1_SIZE;
    b.id = id;
    b.caps = caps;
    b.ctx = this;
    b.open = [](void* c, const char* cfg) {
      auto* s = static_cast<Scripted*>(c);
      // The marker tells a null config apart from an empty one.
      s->last_config = cfg ? cfg : "(null)";
      return s->open(cfg);
    };
    b.list = [](void* c, const char* path, tpffa_page* p) {
      auto* s = static_cast<Scripted*>(c);
      s->cursors.push_back(p->cursor ? p->cursor : "");
      return s->list(path, p);
    };
    b.stat = [](void* c, const char* path, tpffa_item* out) { return static_cast<Scripted*>(c)->stat(path, out); };
    b.locator = [](void* c, const char* path, char* out, size_t cap) {
      return static_cast<Scripted*>(c)->locator(path, out, cap);
    };
    b.close = [](void* c) { ++static_cast<Scripted*>(c)->closes; };
    return b;
  }
};

// Fills entries [from, from + n) of a synthetic folder into a page.
inline void fill_entries(tpffa_page* p, const char* dir, size_t from, size_t n, std::vector<std::string>& keep) {
  // Names sit at even positions of keep and paths at odd ones: dir "/m", from 5 gives "e5",
  // "/m/e5", "e6" and so on. The page borrows these texts, so keep must outlive its use. Callers
  // must keep n within p->cap.
  keep.clear();
  keep.reserve(2 * n);
  for (size_t i = 0; i < n; ++i) {
    keep.push_back("e" + std::to_string(from + i));
    keep.push_back(std::string(dir) + "/e" + std::to_string(from + i));
  }
  // Pointers are taken only once keep is complete, because a growing vector may move its strings.
  for (size_t i = 0; i < n; ++i) {
    p->items[i].name = keep[2 * i].data();
    p->items[i].path = keep[2 * i + 1].data();
  }
  p->count = n;
}

class Accessor : public ::testing::Test {
 protected:
  void SetUp() override {
    tpffa_reset();
    // Op 0 clears all faults, so none set by an earlier test remains.
    tpffa_fake_set_fault(0, 0);
    tpffa_fake_set_caps(0x0f);
    tpffa_fake_load_tree("{\"name\":\"\",\"children\":[]}");
  }
  void TearDown() override { tpffa_reset(); }

  static void load(const char* tree) { ASSERT_EQ(tpffa_fake_load_tree(tree), 0) << tpffa_last_error(); }
  static void open_fake(const char* tree, const char* cfg = nullptr) {
    load(tree);
    ASSERT_EQ(tpffa_fake_register(), 0) << tpffa_last_error();
    ASSERT_EQ(tpffa_open("fake", cfg), 0) << tpffa_last_error();
  }
  static std::vector<std::string> names() {
    std::vector<std::string> v;
    for (int i = 0; i < tpffa_count(); ++i) v.emplace_back(tpffa_item_name(tpffa_item_at(i)));
    return v;
  }
  // Returns a copy, since later calls may overwrite the accessor's buffer.
  static std::string err() { return tpffa_last_error(); }
};
