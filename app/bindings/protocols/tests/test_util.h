// Helpers shared by the protocol tests.
#pragma once

#include <dlfcn.h>
#include <stdlib.h>

#include <QString>
#include <string>

#include "protocol_registry.h"

namespace tpproto {

inline std::string fakeDir(const char* c) { return std::string(TP_FAKES_DIR) + "/" + c; }

inline std::string fakeFile(const char* c, const ProtocolClientSpec& row) {
  return fakeDir(c) + "/" + ProtocolRegistry::libraryFileName(row.stem).toStdString();
}

inline const ProtocolClientSpec& row(const char* type) {
  for (const auto& r : ProtocolRegistry::fleetSpecs())
    if (r.runtimeType == type) return r;
  abort();
}

// Boots from one folder of fake plug-ins only (no installed or build-tree candidates).
inline QList<ProtocolLoadStatus> bootFakes(const char* c) {
  setenv(ProtocolRegistry::kFrameworksDirVar, fakeDir(c).c_str(), 1);
  ProtocolRegistry::setExecutableDirForTesting("");
  return ProtocolRegistry::shared().boot(false);
}

// A symbol of a plug-in the registry already loaded.
template <class Fn>
Fn pluginSymbol(const std::string& file, const char* name) {
  void* h = dlopen(file.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (!h) return nullptr;
  Fn f = reinterpret_cast<Fn>(dlsym(h, name));
  dlclose(h);
  return f;
}

}  // namespace tpproto
