// A file persistence table as a host would write it: one file per scope,
// replaced atomically (temp file, fsync, rename, fsync of the folder).
#ifndef TPIS_TEST_FILE_BACKEND_H
#define TPIS_TEST_FILE_BACKEND_H

#include <string>

#include "tpis.h"

struct FileBackend {
  explicit FileBackend(std::string dir);
  std::string path(int scope) const;

  std::string dir;
  tpis_backend table;
  // Called after the temp file is written and synced, before the rename.
  void (*before_rename)() = nullptr;
  // When set, reading an existing file fails with this errno (a failing disk).
  int read_error = 0;
  int last_errno = 0;
};

#endif
