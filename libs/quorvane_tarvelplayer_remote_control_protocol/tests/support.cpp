/*
 * Wraps the library's C interface for the tests: texts go in as string views and come back as
 * owned strings, and reset_library puts the process-wide settings back so that one test does not
 * affect the next.
 */
#include "support.h"

#include <zlib.h>

#include <cstdio>
#include <sys/wait.h>

#include "sha256.h"
#include "tp_testsupport.h"

std::string zlib_stream(std::string_view text, int level) {
  std::string out(compressBound(uLong(text.size())), '\0');
  // compress2 reads len as the room available and writes back the real size, so out starts at the
  // worst-case bound and is cut down afterwards.
  uLongf len = out.size();
  EXPECT_EQ(compress2(reinterpret_cast<Bytef*>(out.data()), &len, reinterpret_cast<const Bytef*>(text.data()),
                      uLong(text.size()), level),
            Z_OK);
  out.resize(len);
  return out;
}

int decode(std::string_view d) { return tprc_decode(reinterpret_cast<const uint8_t*>(d.data()), d.size()); }

std::string with_prefix(std::string_view secret, std::string_view body) {
  uint8_t mac[32];
  tprc::hmac_sha256(secret.data(), secret.size(), body.data(), body.size(), mac);
  return std::string(reinterpret_cast<char*>(mac), 32) + std::string(body);
}

std::vector<std::string> warnings() {
  std::vector<std::string> w;
  // Copies each text, since the library's own buffer may be rewritten by a later call.
  for (int i = 0; i < tprc_warning_count(); ++i) w.emplace_back(tprc_warning(i));
  return w;
}

bool has_warning(std::string_view prefix) {
  for (const std::string& w : warnings())
    if (w.rfind(prefix, 0) == 0) return true;
  return false;
}

void reset_library() {
  tprc_stop();
  tprc_set_transport(nullptr);
  tprc_set_peer_filter(nullptr, nullptr);
  tprc_set_shared_secret(nullptr);
  tprc_require_auth(0);
  tprc_arm_uri_commands(0);
  tprc_set_max_inflate(4194304);
  tprc_set_max_ratio(100);
  tprc_v2_reset_keys();
  tprc_allow_legacy(0);
  tprc_v2_set_clock(nullptr);
  tprc_v2_set_counter_sink(nullptr, nullptr);
  tprc_build_begin(-1);  // clears the builder and leaves it closed
  // Comes last so that warnings raised by the calls above go too.
  tprc_warnings_clear();
}

std::string run(const std::string& cmd, int* status) {
  int code = -1;
  std::string out = tp_test::run_command(cmd, &code);
  if (status) *status = code;
  return out;
}
