// Connects both process-wide sessions of the plug-in (the stream and the folder backend),
// reads a little, and returns from main while they are still connected.
//   sftpc_exit_child <plug-in> <settings JSON> <file>
#include <dlfcn.h>

#include <tpffa.h>

#include <cstdint>
#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  void* so = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (!so) {
    std::fprintf(stderr, "%s\n", dlerror());
    return 3;
  }
  auto connect = reinterpret_cast<int (*)(const char*)>(dlsym(so, "tpsftpc_connect_json"));
  auto open = reinterpret_cast<int (*)(const char*)>(dlsym(so, "tpsftpc_open"));
  auto read = reinterpret_cast<int (*)(int, int64_t, void*, int)>(dlsym(so, "tpsftpc_read_at"));
  auto error = reinterpret_cast<const char* (*)()>(dlsym(so, "tpsftpc_last_error"));
  auto backend = reinterpret_cast<const tpffa_backend* (*)()>(dlsym(so, "tpsftpc_tpffa_backend"));
  if (!connect || !open || !read || !error || !backend) return 4;
  if (connect(argv[2]) != 0) {
    std::fprintf(stderr, "connect: %s\n", error());
    return 5;
  }
  char b[4096];
  int h = open(argv[3]);
  if (h < 1 || read(h, 0, b, sizeof b) <= 0) {
    std::fprintf(stderr, "read: %s\n", error());
    return 6;
  }
  if (int rc = backend()->open(nullptr, argv[2])) {
    std::fprintf(stderr, "backend open: %d\n", rc);
    return 7;
  }
  return 0;
}
