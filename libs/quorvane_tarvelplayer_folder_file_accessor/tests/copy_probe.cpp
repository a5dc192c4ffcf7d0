// A library that carries its own private copy of the accessor, as the plug-ins do.
#include "../src/internal.h"

#define PROBE extern "C" __attribute__((visibility("default")))

PROBE int probe_register_fake() { return tpffa_fake_register(); }
PROBE int probe_backend_count() { return tpffa_backend_count(); }
PROBE int probe_open_fake(const char* tree) {
  if (tpffa_fake_load_tree(tree) != 0) return -1;
  return tpffa_open("fake", nullptr);
}
PROBE int probe_count_after_list(const char* path) {
  if (tpffa_list_all(path) != 0) return -1;
  return tpffa_count();
}
// The open backend's own locator, called with a chosen capacity.
PROBE int probe_backend_locator(const char* path, char* out, size_t cap) {
  using namespace tpffa_internal;
  State& s = st();
  if (s.open < 0) return -1;
  const tpffa_backend& d = s.reg[s.open].d;
  return d.locator(d.ctx, path, out, cap);
}
// Frees this copy's state before the library is unloaded.
PROBE void probe_cleanup() {
  tpffa_reset();
  tpffa_fake_load_tree(nullptr);
}
