// tprch_conformance: loads a source plug-in, takes its tprch_get record and runs
// the handler conformance checks on it, printing the report.
#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "tprch.h"

namespace {

// Turns a plug-in path and optional JSON arguments into one conformance run and an exit status.
// main reads the options first, then loads the library, gets its record through tprch_get, chooses
// the transport and passes it all to tprch_conformance. The library stays open until the checks
// end, because the record and its functions live in it.
int usage() {
  fprintf(stderr,
          "usage: tprch_conformance PLUGIN.so [--settings JSON] [--entry JSON] [--download JSON]\n"
          "                         [--routes JSON]\n"
          "  Each JSON argument may be @FILE to read it from a file.\n"
          "  --routes installs the registry's route-table fake transport with those routes;\n"
          "  without it the stand-by transport (no network) is used.\n"
          "Exit status: 0 all checks passed, 1 a check failed, 2 usage or load error.\n");
  return 2;
}

// Returns false only when an @FILE cannot be opened, and then leaves out untouched.
bool arg_text(const char* a, std::string* out) {
  if (a[0] != '@') {
    *out = a;
    return true;
  }
  std::ifstream f(a + 1, std::ios::binary);
  if (!f) return false;
  std::ostringstream ss;
  ss << f.rdbuf();
  *out = ss.str();
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const char* plugin = argv[1];
  std::string settings, entry, download, routes;
  // The flags tell an option that was given an empty text from one that was left out, which is
  // passed on as NULL.
  bool has_settings = false, has_entry = false, has_download = false, has_routes = false;
  for (int i = 2; i < argc; i++) {
    std::string opt = argv[i];
    // Options come in pairs, so a last word without a value is a usage error whatever its name.
    if (i + 1 >= argc) return usage();
    std::string* dst = nullptr;
    bool* flag = nullptr;
    if (opt == "--settings") dst = &settings, flag = &has_settings;
    else if (opt == "--entry") dst = &entry, flag = &has_entry;
    else if (opt == "--download") dst = &download, flag = &has_download;
    else if (opt == "--routes") dst = &routes, flag = &has_routes;
    else return usage();
    if (!arg_text(argv[++i], dst)) {
      // Only an @FILE argument can fail here, so +1 skips the @ and prints the bare path.
      fprintf(stderr, "tprch_conformance: cannot read %s\n", argv[i] + 1);
      return 2;
    }
    *flag = true;
  }
  // RTLD_NOW makes an unresolved symbol fail here instead of in the middle of a check.
  void* lib = dlopen(plugin, RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    fprintf(stderr, "tprch_conformance: %s\n", dlerror());
    return 2;
  }
  auto get = reinterpret_cast<tprch_get_fn>(dlsym(lib, "tprch_get"));
  if (!get) {
    fprintf(stderr, "tprch_conformance: %s exports no tprch_get\n", plugin);
    dlclose(lib);
    return 2;
  }
  // Left null, this lets tprch_conformance use the stand-by transport.
  const quorvane_io* io = nullptr;
  if (has_routes) {
    if (tprch_fake_io_load(routes.c_str()) != 0) {
      fprintf(stderr, "tprch_conformance: %s\n", tprch_last_error());
      dlclose(lib);
      return 2;
    }
    io = tprch_fake_io();
  }
  int failures = tprch_conformance(get(), io, has_settings ? settings.c_str() : nullptr,
                                   has_entry ? entry.c_str() : nullptr, has_download ? download.c_str() : nullptr);
  // A negative value means the run itself failed; zero or more is the number of failed checks.
  if (failures < 0) {
    fprintf(stderr, "tprch_conformance: %s\n", tprch_last_error());
    dlclose(lib);
    return 2;
  }
  fputs(tprch_result(), stdout);
  tprch_fake_io_reset();
  dlclose(lib);
  return failures == 0 ? 0 : 1;
}
