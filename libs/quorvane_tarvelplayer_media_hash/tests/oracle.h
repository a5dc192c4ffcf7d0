// Test helpers: a private temp folder, deterministic bytes, the python3 oracle.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tp_testsupport.h"

namespace oracle {

// A fresh folder under TMPDIR, removed at exit of the object.
struct TempDir : tp_test::TempDir {
  TempDir();
  std::string file(const std::string& name, const std::vector<uint8_t>& bytes) const;
};

std::vector<uint8_t> bytes(size_t n, uint64_t seed);
// Runs the oracle script with a command and shell-quoted arguments; its stdout lines.
std::vector<std::string> run(const std::string& cmd, const std::string& arg);
// Runs a shell command; its stdout.
std::string shell(const std::string& cmd);

}  // namespace oracle
