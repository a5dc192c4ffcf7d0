// The application's path: load the plug-in, bind its streaming functions by name and
// stream a file from smbd with the source's settings document.
#include "live.h"

#include <dlfcn.h>

#include <cstdint>

using namespace tp3c_test;

// Goes through exported names only. The order matters: connect before open, close before
// disconnect, and unload last, since the bound pointers are unusable after dlclose.
TEST(Tp3cPlugin, StreamsThroughTheBoundFunctions) {
  Smbd server;
  TP3C_START_SMBD(server, "", "");
  // RTLD_NOW resolves the library's own undefined functions here, so a missing dependency fails at
  // the load and not in a later call.
  void* lib = dlopen(TP3C_PLUGIN, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  auto version = reinterpret_cast<const char* (*)()>(dlsym(lib, "tpsmb3c_version"));
  auto last_error = reinterpret_cast<const char* (*)()>(dlsym(lib, "tpsmb3c_last_error"));
  auto connect_json = reinterpret_cast<int (*)(const char*)>(dlsym(lib, "tpsmb3c_connect_json"));
  auto connect = reinterpret_cast<int (*)(const char*, int, const char*, const char*, const char*)>(
      dlsym(lib, "tpsmb3c_connect"));
  auto open = reinterpret_cast<int (*)(const char*, const char*)>(dlsym(lib, "tpsmb3c_open"));
  auto size = reinterpret_cast<int64_t (*)(int)>(dlsym(lib, "tpsmb3c_size"));
  auto read_at = reinterpret_cast<int64_t (*)(int, int64_t, void*, int64_t)>(dlsym(lib, "tpsmb3c_read_at"));
  auto close = reinterpret_cast<int (*)(int)>(dlsym(lib, "tpsmb3c_close"));
  auto disconnect = reinterpret_cast<void (*)()>(dlsym(lib, "tpsmb3c_disconnect"));
  // Checks the lot before the first call, because dlsym returns null for an unknown name. connect
  // is looked up but not called.
  ASSERT_TRUE(version && last_error && connect_json && connect && open && size && read_at && close &&
              disconnect);
  EXPECT_STREQ(version(), "1.0.1");
  std::string settings = "{\"HostName\":\"127.0.0.1\",\"Port\":" + std::to_string(server.port) +
                         ",\"UserName\":\"smbtest\",\"Password\":\"Secret123\",\"Path\":\"/media\"}";
  ASSERT_EQ(connect_json(settings.c_str()), 0) << last_error();
  int h = open("media", "dir/film.mkv");
  ASSERT_GT(h, 0) << last_error();
  ASSERT_EQ(size(h), 70000);
  std::string got;
  std::vector<char> buf(65536);
  for (int64_t off = 0;;) {
    // Reads until 0 marks the end: the 70000 bytes need at least two reads, for instance 65536 and
    // then 4464. off advances by what was returned, so short reads are fine.
    int64_t n = read_at(h, off, buf.data(), 65536);
    ASSERT_GE(n, 0) << last_error();
    if (n == 0) break;
    got.append(buf.data(), size_t(n));
    off += n;
  }
  EXPECT_EQ(got, pattern_bytes(70000, 2));
  EXPECT_EQ(close(h), 0);
  disconnect();
  dlclose(lib);
}
