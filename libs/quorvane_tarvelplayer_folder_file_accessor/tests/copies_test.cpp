/*
 * Loads two probe libraries side by side and checks that what is registered, opened or listed
 * through one shows up neither in the other nor in the accessor the test calls directly. Probe
 * looks up a library's C entry points by name, and ok() has to hold before a test calls through
 * them. Its destructor runs the library's cleanup while the code is still mapped, then unloads it.
 */
#include <dlfcn.h>

#include "support.h"

namespace {

struct Probe {
  void* h = nullptr;
  int (*reg)() = nullptr;
  int (*count)() = nullptr;
  int (*open)(const char*) = nullptr;
  int (*list)(const char*) = nullptr;
  int (*locator)(const char*, char*, size_t) = nullptr;
  void (*cleanup)() = nullptr;

  explicit Probe(const char* path) {
    // RTLD_LOCAL keeps one library's symbols from resolving references in the next, and both are
    // asked for the same probe names.
    h = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!h) return;
    reg = reinterpret_cast<int (*)()>(dlsym(h, "probe_register_fake"));
    count = reinterpret_cast<int (*)()>(dlsym(h, "probe_backend_count"));
    open = reinterpret_cast<int (*)(const char*)>(dlsym(h, "probe_open_fake"));
    list = reinterpret_cast<int (*)(const char*)>(dlsym(h, "probe_count_after_list"));
    locator = reinterpret_cast<int (*)(const char*, char*, size_t)>(dlsym(h, "probe_backend_locator"));
    cleanup = reinterpret_cast<void (*)()>(dlsym(h, "probe_cleanup"));
  }
  ~Probe() {
    if (!h) return;
    if (cleanup) cleanup();
    dlclose(h);
  }
  bool ok() const { return h && reg && count && open && list && locator && cleanup; }
};

TEST_F(Accessor, PrivateCopiesKeepTheirOwnState) {
  Probe a(TPFFA_PROBE_A), b(TPFFA_PROBE_B);
  ASSERT_TRUE(a.ok()) << dlerror();
  ASSERT_TRUE(b.ok()) << dlerror();
  ASSERT_EQ(a.reg(), 0);
  EXPECT_EQ(a.count(), 1);
  EXPECT_EQ(b.count(), 0);
  EXPECT_EQ(tpffa_backend_count(), 0);
  ASSERT_EQ(a.open(R"({"name":"","generate":[{"path":"/","count":3}]})"), 0);
  ASSERT_EQ(b.reg(), 0);
  ASSERT_EQ(b.open(R"({"name":"","generate":[{"path":"/","count":5}]})"), 0);
  EXPECT_EQ(a.list("/"), 3);
  EXPECT_EQ(b.list("/"), 5);
  EXPECT_EQ(tpffa_list("/"), 2) << "the shared library has nothing open";
}

TEST_F(Accessor, FakeLocatorCapacity) {
  Probe a(TPFFA_PROBE_A);
  ASSERT_TRUE(a.ok()) << dlerror();
  ASSERT_EQ(a.reg(), 0);
  ASSERT_EQ(a.open(R"({"name":"","children":[{"name":"a","children":[{"name":"b.mkv"}]}]})"), 0);
  char buf[32];
  memset(buf, 'Z', sizeof buf);
  // The locator is 15 characters, so it needs 16 bytes with its NUL: 15 is refused with 9, 16 fits
  // exactly and byte 16 stays untouched.
  EXPECT_EQ(a.locator("/a/b.mkv", buf, 15), 9);
  EXPECT_EQ(a.locator("/a/b.mkv", buf, 16), 0);
  EXPECT_STREQ(buf, "fake:///a/b.mkv");
  EXPECT_EQ(buf[16], 'Z');
}

}  // namespace
