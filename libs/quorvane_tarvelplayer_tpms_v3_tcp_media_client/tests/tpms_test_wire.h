// Blocking socket framing for TPMS test servers: a loopback listener, whole
// reads and writes, big-endian integers and u32-counted strings.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace tpmstest::wire {

// A listening socket on 127.0.0.1 at a port the kernel picks (*port).
inline int listen_loopback(int* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  ::listen(fd, 16);
  socklen_t len = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  *port = ntohs(sa.sin_port);
  return fd;
}

inline bool read_all(int fd, void* buf, size_t n) {
  auto* p = static_cast<uint8_t*>(buf);
  while (n > 0) {
    ssize_t r = ::recv(fd, p, n, 0);
    if (r <= 0) return false;
    p += r;
    n -= size_t(r);
  }
  return true;
}

inline bool write_all(int fd, const void* buf, size_t n) {
  auto* p = static_cast<const uint8_t*>(buf);
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= size_t(w);
  }
  return true;
}

inline bool get_u32(int fd, uint32_t* v) {
  uint8_t b[4];
  if (!read_all(fd, b, 4)) return false;
  *v = (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | b[3];
  return true;
}

inline bool get_u64(int fd, uint64_t* v) {
  uint8_t b[8];
  if (!read_all(fd, b, 8)) return false;
  *v = 0;
  for (uint8_t x : b) *v = (*v << 8) | x;
  return true;
}

// A counted string of at most max_len bytes; a longer count fails.
inline bool get_string(int fd, std::string* s, uint32_t max_len) {
  uint32_t n;
  if (!get_u32(fd, &n) || n > max_len) return false;
  s->resize(n);
  return n == 0 || read_all(fd, s->data(), n);
}

inline bool put_u32(int fd, uint32_t v) {
  uint8_t b[4] = {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
  return write_all(fd, b, 4);
}

inline bool put_u64(int fd, uint64_t v) {
  uint8_t b[8];
  for (int i = 0; i < 8; ++i) b[i] = uint8_t(v >> (56 - 8 * i));
  return write_all(fd, b, 8);
}

inline bool put_string(int fd, const std::string& s) {
  return put_u32(fd, uint32_t(s.size())) && write_all(fd, s.data(), s.size());
}

}  // namespace tpmstest::wire
