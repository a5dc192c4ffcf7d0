/*
 * Answers a binary request protocol on a loopback socket from one background thread. run() accepts
 * a connection and stays in serve() until it ends, so further clients wait in the listen queue.
 * serve() reads an action number and its arguments, then answers; an open request picks the file
 * that later size and read requests use. The mutex guards the name table and the list of live
 * sockets, which the test's thread also touches, while the fault settings and counters are
 * atomics.
 */
#include "tpms_file_server.h"

#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <set>

#include "tpjson.h"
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

// The "FullName" member of the open request's file text; empty when it has none.
std::string fullNameOf(const std::string& json) {
  tpjson::Document d;
  // Text that does not parse gives an empty name too, so the open request then finds no file
  // unless one was added under "".
  if (!d.parse(json) || !d.root().get("FullName").is_str()) return {};
  return std::string(d.root().get("FullName").get_str());
}

// The folder holding a full name ("" for the root) and the name's last component.
std::string parentOf(const std::string& full) {
  // "/Shows/S01" gives "/Shows", and "/Shows" gives "", which ends a climb towards the root.
  const size_t at = full.rfind('/');
  return at == std::string::npos ? std::string() : full.substr(0, at);
}
// Without a slash, npos + 1 wraps to 0 and the whole name is returned.
std::string lastOf(const std::string& full) { return full.substr(full.rfind('/') + 1); }

// A read's answer: the file's bytes from the page cache straight to the socket, then
// zeros for what lies past the end. False when the connection failed.
bool sendRange(int fd, int file, uint64_t size, uint64_t off, uint32_t count) {
  // Sends exactly count bytes unless the connection fails, as the client expects that many. With
  // size 10, off 8 and count 5, two bytes come from the file and three are zeros.
  uint32_t sent = 0;
  // The test also keeps size - off from wrapping below zero.
  if (file >= 0 && off < size) {
    const uint32_t have = uint32_t(std::min<uint64_t>(count, size - off));
    off_t at = off_t(off);
    while (sent < have) {
      // sendfile moves `at` forward itself and may send less than asked, hence the loop.
      const ssize_t w = ::sendfile(fd, file, &at, have - sent);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) break;  // the file shrank: zeros for the rest
      sent += uint32_t(w);
    }
  }
  static const uint8_t zeros[65536] = {};
  for (uint32_t part; sent < count; sent += part) {
    part = std::min<uint32_t>(count - sent, sizeof zeros);
    if (!write_all(fd, zeros, part)) return false;
  }
  return true;
}

}  // namespace

TpmsFileServer::TpmsFileServer() {
  // Listening starts before the thread, so port() is valid and clients can connect once the
  // constructor returns.
  listen_ = tpmstest::wire::listen_loopback(&port_);
  thread_ = std::thread([this] { run(); });
}

TpmsFileServer::~TpmsFileServer() {
  // The flag goes first so that woken loops see it. The shutdowns then end blocking calls, and the
  // listening socket is closed after the join, so the thread cannot poll a descriptor number
  // already reused.
  stop_ = true;
  ::shutdown(listen_, SHUT_RDWR);
  dropConnections();
  thread_.join();
  ::close(listen_);
}

void TpmsFileServer::addFile(const std::string& fullName, const std::string& localPath) {
  std::lock_guard<std::mutex> lk(mu_);
  // A second call with the same name replaces the path; a file already open stays as it is.
  files_[fullName] = localPath;
}

void TpmsFileServer::dropConnections() {
  std::lock_guard<std::mutex> lk(mu_);
  // Shuts down without closing, since the server thread still uses the descriptor and closes it
  // itself. The listener stays up, so clients can reconnect.
  for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
}

void TpmsFileServer::run() {
  // sendfile has no MSG_NOSIGNAL: a peer gone mid-answer must not end the process.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  // Blocks the signal for this thread alone; a write to a closed peer then fails with EPIPE.
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  while (!stop_) {
    pollfd p{listen_, POLLIN, 0};
    // The timeout bounds how long a set stop_ goes unnoticed.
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
      // Taken off the list before the close, or dropConnections could shut down an unrelated
      // socket that got the same number.
      fds_.erase(std::remove(fds_.begin(), fds_.end(), fd), fds_.end());
    }
    ::close(fd);
  }
}

std::string TpmsFileServer::listing(bool subfoldersOnly, const std::string& folder) {
  // Every folder on the way to a file, and the files by folder.
  std::set<std::string> folders;
  std::map<std::string, std::vector<std::pair<std::string, std::string>>> files;  // folder: (name, path)
  {
    // The table is copied under the lock, so the stat calls below run without it.
    std::lock_guard<std::mutex> lk(mu_);
    for (const auto& [full, local] : files_) {
      files[parentOf(full)].emplace_back(full, local);
      for (std::string f = parentOf(full); !f.empty(); f = parentOf(f)) folders.insert(f);
    }
  }
  auto subfolders = [&](const std::string& parent) {
    std::vector<std::string> out;
    for (const std::string& f : folders)
      if (parentOf(f) == parent) out.push_back(f);
    return out;
  };
  tpjson::Writer w;
  w.begin_array();
  if (subfoldersOnly) {
    // Folders carry "HasSubFolder" (a Boolean), which is what marks them as folders.
    for (const std::string& f : subfolders(folder))
      w.begin_object().member("Name", lastOf(f)).member("FullName", f)
          .member("HasSubFolder", !subfolders(f).empty()).end_object();
  } else if (!folder.empty()) {
    // An unknown folder gets an empty list here and so the answer "[]".
    for (const auto& [full, local] : files[folder]) {
      struct stat st;
      const uint64_t size = ::stat(local.c_str(), &st) == 0 ? uint64_t(st.st_size) : 0;
      w.begin_object().member("Name", lastOf(full)).member("FullName", full).member("Size", size).end_object();
    }
  }
  w.end_array();
  return w.take();
}

void TpmsFileServer::serve(int fd) {
  int file = -1;
  uint64_t size = 0;
  std::vector<uint8_t> buf;
  std::string openedFolder;
  // Resets the size too, so after a failed open the size is 0 and reads give zeros.
  auto closeFile = [&] {
    if (file >= 0) ::close(file);
    file = -1;
    size = 0;
  };
  // Sends nothing but keeps reading and discarding input, which is how it notices that the peer
  // has closed. It also ends on stop_, checked about every 20 ms.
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
      // An open request gets no answer of its own; a failure shows up later as size 0.
      if (!local.empty()) file = ::open(local.c_str(), O_RDONLY | O_CLOEXEC);
      struct stat st;
      if (file >= 0 && ::fstat(file, &st) == 0) size = uint64_t(st.st_size);
    } else if (action == 1) {
      if (!put_u64(fd, size)) break;
    } else if (action == 10) {
      uint32_t count;
      uint64_t off;
      if (!get_u32(fd, &count) || !get_u64(fd, &off)) break;
      // Every read takes a number, faulty or not. The match is exact, so a fault set at 2 hits the
      // third read once and a retry is served normally; the initial -1 matches none.
      int n = reads_++;
      Fault f = n == faultAt_.load() ? fault_.load() : Fault::None;
      if (f == Fault::StallOnRead) {
        stall();
        break;
      }
      if (f == Fault::None) {
        if (!sendRange(fd, file, size, off, count)) break;
        continue;
      }
      buf.resize(count);
      ssize_t got = file >= 0 ? ::pread(file, buf.data(), count, off_t(off)) : 0;
      if (got < 0) got = 0;
      // Also zeroes what a short or failed pread left, as sendRange does past the end.
      std::fill(buf.begin() + got, buf.end(), 0);
      if (f == Fault::HalfAnswerThenStall || f == Fault::HalfAnswerThenClose) {
        // The result does not matter, as the connection ends either way.
        write_all(fd, buf.data(), count / 2);
        if (f == Fault::HalfAnswerThenStall) stall();
        break;
      }
      if (f == Fault::Trickle) {
        // The whole answer, in small pieces with pauses between them.
        bool ok = true;
        // A count of 65536 goes out as 16 pieces of 4093 bytes and one of 48. The pause comes
        // after the first piece and then after every 64th, so 1 MiB has five.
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
      // The argument is unused but must be read, or its bytes would be taken for the next action.
      if (!get_string(fd, &arg, kMaxArg) || !put_string(fd, "[]")) break;
    } else if (action == 5 || action == 3) {
      // Folders: the root folders; Files: the files of the folder opened last.
      if (!put_string(fd, action == 5 ? listing(true, "") : listing(false, openedFolder))) break;
    } else if (action == 9 || action == 6) {
      // SubFolders and OpenFolder name the folder by its full name.
      std::string arg;
      if (!get_string(fd, &arg, kMaxArg)) break;
      // Kept for action 3, which carries no folder name, and lasts as long as the connection.
      if (action == 6) openedFolder = arg;
      if (!put_string(fd, arg.empty() ? std::string("[]") : listing(action == 9, arg))) break;
    } else {
      // The arguments of an unknown action cannot be skipped, so the connection has to end.
      break;
    }
  }
  closeFile();
}

}  // namespace tptest
