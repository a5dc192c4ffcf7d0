// Protect plus open of 32 KiB payloads in each packet form, beside `openssl speed -evp`
// of the same cipher measured in the same run. Each payload byte counts once per pass,
// and both passes are summed: the figure is comparable to the library's one-pass rate.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "tpssh/packet.h"

namespace {

// Passes SSH packets between a sealing and an opening state in memory, form by form, and sets the
// throughput against what the openssl program reports. our_rate keys the sending half of one
// ssh_pkt and the receiving half of another alike, then moves packets across by swapping buffers.
// openssl_rate runs openssl once per listed algorithm, and main merges those rates into one
// figure. Forms under 0.7 of it are counted, but the exit status stays 0.
struct Form {
  const char* name;
  uint32_t cipher, mac;
  std::vector<std::string> reference;  // openssl speed arguments; several are combined
};

// Takes the number after the last colon of the "+F:" result line, in bytes per second, so
// "+F:0:x:1500000000.00" gives 1.5e9. The result is 0 when the command cannot be started or prints
// no such line.
double openssl_rate(const std::string& args) {
  std::string cmd = std::string(TP_OPENSSL) + " speed -mr -seconds 1 -bytes 32768 " + args + " 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return 0;
  char line[512];
  double rate = 0;
  while (fgets(line, sizeof line, p)) {
    if (strncmp(line, "+F:", 3) != 0) continue;
    const char* last = strrchr(line, ':');
    if (last) rate = strtod(last + 1, nullptr);
  }
  pclose(p);
  return rate;
}

// Both ends must get identical bytes here, or the opener could not authenticate what the sender
// sealed. The patterns are fixed, so each run does the same work.
void keys(dir_state* d, const Form& f) {
  uint8_t iv[16], key[64], mk[32];
  for (int i = 0; i < 16; ++i) iv[i] = uint8_t(i);
  for (int i = 0; i < 64; ++i) key[i] = uint8_t(i * 7);
  for (int i = 0; i < 32; ++i) mk[i] = uint8_t(i * 3);
  setup_dir(d, int(f.cipher), int(f.mac), iv, key, mk);
}

int drop(void*, const uint8_t*, size_t) { return 0; }

double our_rate(const Form& f, double seconds) {
  ssh_pkt w, r;
  pkt_init(&w);
  pkt_init(&r);
  w.loopback = 1;
  keys(&w.out, f);
  keys(&r.in, f);
  r.dispatch = drop;
  std::vector<uint8_t> payload(32768, 0x5a);
  payload[0] = 94;
  using clock = std::chrono::steady_clock;
  auto start = clock::now();
  double elapsed = 0;
  uint64_t packets = 0;
  while (elapsed < seconds) {
    // The clock is read once per 64 packets (2 MiB of payload) to keep its cost out of the figure.
    // The loop stops after a whole batch, so the rate divides by the time really elapsed.
    for (int i = 0; i < 64; ++i) {
      send_raw_packet(&w, payload.data(), payload.size());
      std::swap(w.output, r.input);  // the wire: no copy
      if (conn_feed(&r) != 0) {
        std::fprintf(stderr, "%s: %s\n", f.name, r.close_reason);
        std::exit(1);
      }
      // Swapping back returns each buffer to its owner before the next send.
      std::swap(w.output, r.input);
    }
    packets += 64;
    elapsed = std::chrono::duration<double>(clock::now() - start).count();
  }
  pkt_free(&w);
  pkt_free(&r);
  return 2.0 * double(payload.size()) * double(packets) / elapsed;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = argc > 1 ? std::atof(argv[1]) : 1.0;
  const Form forms[] = {
      {"chacha20-poly1305@openssh.com", CIPHER_CHACHAPOLY, MAC_NONE, {"-evp chacha20-poly1305"}},
      {"aes128-gcm@openssh.com", CIPHER_AES128_GCM, MAC_NONE, {"-evp aes-128-gcm"}},
      {"aes256-gcm@openssh.com", CIPHER_AES256_GCM, MAC_NONE, {"-evp aes-256-gcm"}},
      {"aes128-ctr + hmac-sha2-256", CIPHER_AES128_CTR, MAC_HMAC_SHA256, {"-evp aes-128-ctr", "-hmac sha256"}},
      {"aes256-ctr + hmac-sha2-256", CIPHER_AES256_CTR, MAC_HMAC_SHA256, {"-evp aes-256-ctr", "-hmac sha256"}},
      {"aes128-ctr + hmac-sha2-256-etm", CIPHER_AES128_CTR, MAC_HMAC_SHA256_ETM, {"-evp aes-128-ctr", "-hmac sha256"}},
      {"aes256-ctr + hmac-sha2-256-etm", CIPHER_AES256_CTR, MAC_HMAC_SHA256_ETM, {"-evp aes-256-ctr", "-hmac sha256"}},
  };
  std::printf("%-32s %12s %12s %7s\n", "form (32 KiB payloads)", "ours MB/s", "openssl MB/s", "ratio");
  int below = 0;
  for (const auto& f : forms) {
    double ours = our_rate(f, seconds);
    // Several reference passes over the same bytes: their times add up.
    double inv = 0;
    for (const auto& a : f.reference) {
      double r = openssl_rate(a);
      inv += r > 0 ? 1.0 / r : 0;
    }
    // Times per byte add up, so rates of 4 and 2 GB/s combine to 1 / (0.25 + 0.5) = 1.33 GB/s.
    // Without a reference rate the ratio is 0 and the form counts as below.
    double ref = inv > 0 ? 1.0 / inv : 0;
    double ratio = ref > 0 ? ours / ref : 0;
    if (ratio < 0.7) ++below;
    std::printf("%-32s %12.0f %12.0f %7.2f\n", f.name, ours / 1e6, ref / 1e6, ratio);
  }
  std::printf("goal: 0.70 or more; %d form(s) below\n", below);
  return 0;
}
