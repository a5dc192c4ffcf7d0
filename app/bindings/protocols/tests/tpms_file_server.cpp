#include "tpms_file_server.h"

#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "tpms_test_wire.h"

namespace tptest {
namespace {

using tpmstest::wire::get_string;
using tpmstest::wire::get_u32;
using tpmstest::wire::get_u64;
using tpmstest::wire::put_string;
using tpmstest::wire::put_u64;
using tpmstest::wire::write_all;

// Longest request argument taken.
constexpr uint32_t kMaxArg = 1u << 20;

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
  listen_ = tpmstest::wire::listen_loopback(&port_);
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
    if (!get_u32(fd, &action)) break;
    if (action == 3320) {
      if (!put_string(fd, R"({"Version":3,"Platform":"Linux"})")) break;
    } else if (action == 0) {
      break;
    } else if (action == 4) {
      std::string arg;
      if (!get_string(fd, &arg, kMaxArg)) break;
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
      if (!put_u64(fd, size)) break;
    } else if (action == 10) {
      uint32_t count;
      uint64_t off;
      if (!get_u32(fd, &count) || !get_u64(fd, &off)) break;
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
        write_all(fd, buf.data(), count / 2);
        if (f == Fault::HalfAnswerThenStall) stall();
        break;
      }
      if (f == Fault::Trickle) {
        // The whole answer, in small pieces with pauses between them.
        bool ok = true;
        for (uint32_t i = 0; ok && i < count; i += 4093) {
          ok = write_all(fd, buf.data() + i, std::min<uint32_t>(4093, count - i));
          if (i % (64 * 4093) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (!ok) break;
        continue;
      }
      if (!write_all(fd, buf.data(), count)) break;
    } else if (action == 8) {
      std::string arg;
      if (!get_string(fd, &arg, kMaxArg) || !put_string(fd, "[]")) break;
    } else {
      break;
    }
  }
  closeFile();
}

}  // namespace tptest
