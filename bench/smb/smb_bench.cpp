// Signing and encryption throughput of 64 KiB SMB2 frames: sign plus verify, and seal
// plus open, each byte counted once per pass. Printed beside `openssl speed` of the
// same algorithm, measured in the same run.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tp3c_crypto.h"
#include "tp3c_wire.h"

namespace {

constexpr size_t kFrame = 65536;
constexpr double kSeconds = 1.0;

template <class F>
double mb_per_s(F&& pass_pair) {
  using clock = std::chrono::steady_clock;
  for (int i = 0; i < 20; ++i) pass_pair();  // warm up
  auto start = clock::now();
  size_t iters = 0;
  double elapsed = 0;
  do {
    // Reading the clock once per 50 calls keeps its cost out of the figure. The last batch may run
    // past kSeconds, so the rate divides by the time really elapsed.
    for (int i = 0; i < 50; ++i) pass_pair();
    iters += 50;
    elapsed = std::chrono::duration<double>(clock::now() - start).count();
  } while (elapsed < kSeconds);
  return double(iters) * 2.0 * kFrame / elapsed / 1e6;
}

double openssl_speed(const char* args) {
  std::string cmd = std::string("openssl speed -elapsed -mr -seconds 1 -bytes 65536 ") + args + " 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return 0;
  char line[512];
  double v = 0;
  while (std::fgets(line, sizeof line, p)) {
    // Of the machine-readable output only the +F: result lines count. Their last colon-separated
    // field is bytes per second, so a line ending in :5000000000.00 gives 5000. With no such line
    // the result stays 0 and report() prints a ratio of 0.00.
    if (std::strncmp(line, "+F:", 3)) continue;
    const char* last = std::strrchr(line, ':');
    if (last) v = std::atof(last + 1) / 1e6;
  }
  pclose(p);
  return v;
}

void report(const char* name, double ours, const char* ref_args) {
  double ref = openssl_speed(ref_args);
  std::printf("%-22s %9.1f MB/s   openssl speed %-22s %9.1f MB/s   ratio %.2f\n", name, ours, ref_args, ref,
              ref > 0 ? ours / ref : 0.0);
  std::fflush(stdout);
}

}  // namespace

int main() {
  if (tp3c_selftest_run() != 0) {
    std::fprintf(stderr, "self-test failed\n");
    return 1;
  }
  unsigned char key[16];
  for (int i = 0; i < 16; ++i) key[i] = static_cast<unsigned char>(i * 13 + 1);
  std::vector<unsigned char> frame(kFrame);
  for (size_t i = 0; i < kFrame; ++i) frame[i] = static_cast<unsigned char>(i * 31);
  tp3c_buf b{};
  hdr_build(&b, 8, 1, 1, 0x10000001, 7);
  // The frame begins with a real 64-byte SMB2 header, which holds the signature field that signing
  // fills in. The rest keeps the pattern.
  std::memcpy(frame.data(), b.data, 64);
  tp3c_buf_free(&b);
  frame[16] |= 1;  // a reply, as the client verifies them

  struct Sign {
    const char* name;
    int dialect, algo;
    const char* ref;
  } signs[] = {{"sign+verify HMAC-SHA256", 0x0210, 0, "-hmac sha256"},
               {"sign+verify AES-CMAC", 0x0300, 1, "-cmac aes-128-cbc"},
               {"sign+verify AES-GMAC", 0x0311, 2, "-evp aes-128-gcm"}};
  for (auto& s : signs) {
    // The sign and verify calls take no algorithm argument, so it is chosen through this shared
    // state, which must be set before the timed loop.
    tp3c_ws.dialect = s.dialect;
    tp3c_ws.sign_algo = s.algo;
    int bad = 0;
    double v = mb_per_s([&] {
      tp3c_sign_frame(key, frame.data(), kFrame);
      bad += tp3c_verify_frame(frame.data(), kFrame, key) != 1;
    });
    // A single failed verification ends the run before this row is printed, so no speed is shown
    // for wrong results.
    if (bad) return 1;
    report(s.name, v, s.ref);
  }

  for (int gcm : {1, 0}) {
    tp3c_buf out{};
    int bad = 0;
    double v = mb_per_s([&] {
      // Empties the buffer before each frame, so one buffer serves the whole loop and is freed
      // once after it.
      out.len = 0;
      tp3c_encrypt_frame(key, gcm, 0x10000001, frame.data(), kFrame, 7, &out);
      unsigned char* plain;
      size_t n;
      // Decryption must return exactly 65,536, the frame's length; any other result counts as bad.
      bad += tp3c_decrypt_frame(out.data, out.len, key, gcm, 0x10000001, &plain, &n) != long(kFrame);
    });
    tp3c_buf_free(&out);
    if (bad) return 1;
    report(gcm ? "seal+open AES-128-GCM" : "seal+open AES-128-CCM", v, gcm ? "-evp aes-128-gcm" : "-evp aes-128-ccm");
  }
  return 0;
}
