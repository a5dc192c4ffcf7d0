#include "tpms_file_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>

namespace tptest {
namespace {

bool readAll(int fd, void* buf, size_t n) {
  auto* p = static_cast<uint8_t*>(buf);
  while (n > 0) {
    ssize_t r = ::recv(fd, p, n, 0);
    if (r <= 0) return false;
    p += r;
    n -= size_t(r);
  }
  return true;
}

bool writeAll(int fd, const void* buf, size_t n) {
  auto* p = static_cast<const uint8_t*>(buf);
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= size_t(w);
  }
  return true;
}

bool getU32(int fd, uint32_t* v) {
  uint8_t b[4];
  if (!readAll(fd, b, 4)) return false;
  *v = (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | b[3];
  return true;
}

bool getU64(int fd, uint64_t* v) {
  uint8_t b[8];
  if (!readAll(fd, b, 8)) return false;
  *v = 0;
  for (uint8_t x : b) *v = (*v << 8) | x;
  return true;
}

bool getString(int fd, std::string* s) {
  uint32_t n;
  if (!getU32(fd, &n) || n > (1u << 20)) return false;
  s->resize(n);
  return n == 0 || readAll(fd, s->data(), n);
}

bool putU32(int fd, uint32_t v) {
  uint8_t b[4] = {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
  return writeAll(fd, b, 4);
}

bool putU64(int fd, uint64_t v) {
  uint8_t b[8];
  for (int i = 0; i < 8; ++i) b[i] = uint8_t(v >> (56 - 8 * i));
  return writeAll(fd, b, 8);
}

bool putString(int fd, const std::string& s) { return putU32(fd, uint32_t(s.size())) && writeAll(fd, s.data(), s.size()); }

// The "FullName" member of the open request (written by a JSON writer; "/" may be "\/").
std::string fullNameOf(const std::string& json) {
  const std::string key = "\"FullName\":\"";
  size_t i = json.find(key);
  if (i == std::string::npos) return {};
  std::string out;
  for (i += key.size(); i < json.size() && json[i] != '"'; ++i) {
    if (json[i] == '\\' && i + 1 < json.size()) ++i;
    out += json[i];
  }
  return out;
}

}  // namespace

TpmsFileServer::TpmsFileServer() {
  listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listen_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  ::listen(listen_, 16);
  socklen_t len = sizeof sa;
  getsockname(listen_, reinterpret_cast<sockaddr*>(&sa), &len);
  port_ = ntohs(sa.sin_port);
  thread_ = std::thread([this] { run(); });
}

TpmsFileServer::~TpmsFileServer() {
  stop_ = true;
  ::shutdown(listen_, SHUT_RDWR);
  dropConnections();
  thread_.join();
  ::close(listen_);
}

void TpmsFileServer::addFile(const std::string& fullName, const std::string& localPath) {
  std::lock_guard<std::mutex> lk(mu_);
  files_[fullName] = localPath;
}

void TpmsFileServer::dropConnections() {
  std::lock_guard<std::mutex> lk(mu_);
  for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
}

void TpmsFileServer::run() {
  while (!stop_) {
    pollfd p{listen_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ++connections_;
    {
      std::lock_guard<std::mutex> lk(mu_);
      fds_.push_back(fd);
    }
    serve(fd);
    {
      std::lock_guard<std::mutex> lk(mu_);
      fds_.erase(std::remove(fds_.begin(), fds_.end(), fd), fds_.end());
    }
    ::close(fd);
  }
}

void TpmsFileServer::serve(int fd) {
  int file = -1;
  uint64_t size = 0;
  std::vector<uint8_t> buf;
  auto closeFile = [&] {
    if (file >= 0) ::close(file);
    file = -1;
    size = 0;
  };
  auto stall = [&] {
    while (!stop_) {
      pollfd p{fd, POLLIN, 0};
      ::poll(&p, 1, 20);
      if (p.revents & (POLLHUP | POLLERR | POLLNVAL)) return;
      if (p.revents & POLLIN) {
        char tmp[256];
        if (::recv(fd, tmp, sizeof tmp, 0) <= 0) return;
      }
    }
  };
  for (;;) {
    uint32_t action;
    if (!getU32(fd, &action)) break;
    if (action == 3320) {
      if (!putString(fd, R"({"Version":3,"Platform":"Linux"})")) break;
    } else if (action == 0) {
      break;
    } else if (action == 4) {
      std::string arg;
      if (!getString(fd, &arg)) break;
      closeFile();
      std::string local;
      {
        std::lock_guard<std::mutex> lk(mu_);
        auto it = files_.find(fullNameOf(arg));
        if (it != files_.end()) local = it->second;
      }
      if (!local.empty()) file = ::open(local.c_str(), O_RDONLY | O_CLOEXEC);
      struct stat st;
      if (file >= 0 && ::fstat(file, &st) == 0) size = uint64_t(st.st_size);
    } else if (action == 1) {
      if (!putU64(fd, size)) break;
    } else if (action == 10) {
      uint32_t count;
      uint64_t off;
      if (!getU32(fd, &count) || !getU64(fd, &off)) break;
      int n = reads_++;
      Fault f = n == faultAt_.load() ? fault_.load() : Fault::None;
      if (f == Fault::StallOnRead) {
        stall();
        break;
      }
      buf.resize(count);
      ssize_t got = file >= 0 ? ::pread(file, buf.data(), count, off_t(off)) : 0;
      if (got < 0) got = 0;
      std::fill(buf.begin() + got, buf.end(), 0);
      if (f == Fault::HalfAnswerThenStall || f == Fault::HalfAnswerThenClose) {
        writeAll(fd, buf.data(), count / 2);
        if (f == Fault::HalfAnswerThenStall) stall();
        break;
      }
      if (f == Fault::Trickle) {
        // The whole answer, in small pieces with pauses between them.
        bool ok = true;
        for (uint32_t i = 0; ok && i < count; i += 4093) {
          ok = writeAll(fd, buf.data() + i, std::min<uint32_t>(4093, count - i));
          if (i % (64 * 4093) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (!ok) break;
        continue;
      }
      if (!writeAll(fd, buf.data(), count)) break;
    } else if (action == 8) {
      std::string arg;
      if (!getString(fd, &arg) || !putString(fd, "[]")) break;
    } else {
      break;
    }
  }
  closeFile();
}

}  // namespace tptest
