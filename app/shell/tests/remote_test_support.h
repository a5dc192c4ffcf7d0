// Remote-control peers for tests: datagrams signed with a shared secret, sent from a
// plain loopback socket.
#pragma once

#include <openssl/hmac.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace tp_test {

// HMAC-SHA256 of the body, then the body (plain JSON).
inline std::string remoteDatagram(const std::string &secret, const std::string &json) {
  unsigned char mac[32];
  unsigned int len = 0;
  HMAC(EVP_sha256(), secret.data(), int(secret.size()), reinterpret_cast<const unsigned char *>(json.data()),
       json.size(), mac, &len);
  return std::string(reinterpret_cast<char *>(mac), len) + json;
}

inline bool sendUDP(int port, const std::string &bytes) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ssize_t n = ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr *>(&a), sizeof a);
  ::close(fd);
  return n == ssize_t(bytes.size());
}

}  // namespace tp_test
