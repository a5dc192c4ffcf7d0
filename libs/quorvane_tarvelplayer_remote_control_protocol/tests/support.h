#ifndef TPRC_TEST_SUPPORT_H
#define TPRC_TEST_SUPPORT_H

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "tprc.h"

std::string zlib_stream(std::string_view text, int level = 6);
int decode(std::string_view datagram);
// HMAC-SHA256 prefix of a plain datagram followed by its body.
std::string with_prefix(std::string_view secret, std::string_view body);
std::vector<std::string> warnings();
bool has_warning(std::string_view prefix);
// Every setting back to its initial value (pairing history cannot be reset).
void reset_library();
// Output of a shell command, and its exit status.
std::string run(const std::string& cmd, int* status = nullptr);

class Tprc : public ::testing::Test {
 protected:
  void SetUp() override { reset_library(); }
  void TearDown() override { reset_library(); }
};

#endif
