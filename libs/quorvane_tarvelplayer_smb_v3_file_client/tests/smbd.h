// smbd on 127.0.0.1 and a port free when it started in a private folder, for the live tests: started
// by start(), stopped (with the samba-dcerpcd it spawned) by its pidfiles.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace tp3c_test {

struct Smbd {
  std::string dir;    // the server's folder; shares live under dir + "/share", "/secure"
  int port = -1;
  std::string error;  // why start() failed
  // extra: lines for [global]; shares: extra share sections.
  bool start(const std::string& extra = "", const std::string& shares = "");
  void stop();
  // Starts the stopped servers again on the same port, shares and accounts.
  bool restart();
  ~Smbd() { stop(); }
  void stop_servers();
  std::string share_dir() const { return dir + "/share"; }
  // The Disk shares `smbclient -L` lists (an anonymous or failed listing gives none).
  std::vector<std::string> smbclient_shares(const std::string& user_pass = "smbtest%Secret123") const;
  // Average time of `smbclient -c 'get ...'` of share/file to a temporary file, in seconds.
  double smbclient_get_seconds(const std::string& share, const std::string& file,
                               const std::string& option) const;
};

// Deterministic bytes for test files.
std::string pattern_bytes(size_t n, uint32_t seed);
std::string sha256_hex(const void* data, size_t n);

}  // namespace tp3c_test
