/*
 * Runs a scripted media server on a background thread: it accepts one client at a time on a
 * loopback port, reads a four-byte action code with its arguments, and writes back the answer to
 * that action. The dialect picks the handshake answer and whether opening a file returns a length,
 * while the fault bends particular answers so that a client can be tried against a misbehaving
 * peer. The open file, the opened folder and the seek offset last for one connection; the tree and
 * the counters outlive it.
 */
#include "test_server.h"

#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "tpjson.h"
#include "tpms_test_wire.h"

namespace tpmstest {
namespace {

using wire::get_string;
using wire::get_u32;
using wire::get_u64;
using wire::put_string;
using wire::put_u32;
using wire::put_u64;
using wire::write_all;

// Longest request argument taken.
constexpr uint32_t kMaxArg = 64u << 20;

// Puts the length in front, most significant byte first, so that two frames can be joined and sent
// in one write. "OK" becomes 00 00 00 02 4F 4B.
std::string counted(const std::string& s) {
  uint32_t n = uint32_t(s.size());
  std::string out{char(n >> 24), char(n >> 16), char(n >> 8), char(n)};
  return out + s;
}

// Well-formed JSON naming an item absent from the default tree, so a client that takes it for a
// real answer parses it and shows a recognisable entry.
const char* const kForged = R"([{"Name":"forged","FullName":"/forged"}])";

std::string folder_items(const std::map<std::string, Folder>& tree, const std::vector<std::string>& names) {
  tpjson::Writer w;
  w.begin_array();
  for (const auto& n : names) {
    auto it = tree.find(n);
    if (it == tree.end()) continue;
    w.begin_object().member("Name", it->second.name).member("FullName", it->second.full_name)
        .member("HasSubFolder", !it->second.subfolders.empty()).end_object();
  }
  w.end_array();
  return w.take();
}

std::string file_items(const Folder& f) {
  tpjson::Writer w;
  w.begin_array();
  for (const auto& file : f.files)
    w.begin_object().member("Name", file.name).member("FullName", file.full_name)
        .member("Size", file.size).end_object();
  w.end_array();
  return w.take();
}

}  // namespace

// Since 131 is odd, the product alone would repeat every 256 bytes; the shifted term changes the
// pattern every 2048. The seed uses only the length of the name: "/Movies/A/b.mp4" has 15
// characters, so byte 0 is 105 and byte 1 is 236.
uint8_t file_byte(const std::string& full_name, uint64_t i) {
  uint8_t seed = uint8_t(full_name.size() * 7);
  return uint8_t((i * 131 + (i >> 11) + seed) & 0xff);
}

Server::Server(std::string dialect, Fault fault) : dialect_(std::move(dialect)), fault_(fault) {
  tree["/Movies"] = Folder{"Movies", "/Movies", {"/Movies/A"}, {}};
  tree["/Movies/A"] = Folder{"A", "/Movies/A", {}, {}};
  tree["/Music"] = Folder{"Music", "/Music", {}, {}};
  tree["/Empty"] = Folder{"Empty", "/Empty", {}, {}};
  roots = {"/Movies", "/Music", "/Empty"};
  add_file("/Movies/A", "a.mkv", 300000);
  add_file("/Movies/A", "b.mp4", 10);
  add_file("/Music", "song.flac", 5000);

  // The socket is listening before the constructor returns, so a client may connect at once. The
  // thread starts last because it reads the tree without a lock.
  listen_fd_ = wire::listen_loopback(&port_);
  thread_ = std::thread([this] { run(); });
}

Server::~Server() {
  stop_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);
  {
    // Shutting the sockets down wakes a recv blocked in serve. The lock must be released before
    // the join, because run takes it again to remove its descriptor.
    std::lock_guard<std::mutex> lk(mu_);
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  thread_.join();
  ::close(listen_fd_);
}

// A missing folder is created with empty names and appears in no parent's list.
void Server::add_file(const std::string& folder, const std::string& name, uint64_t size) {
  tree[folder].files.push_back(File{name, folder + "/" + name, size});
}

void Server::run() {
  // One connection at a time, as the client makes them.
  while (!stop_) {
    // The 100 ms limit lets the loop notice stop_ even when no client comes.
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ++connections_;
    {
      std::lock_guard<std::mutex> lk(mu_);
      open_fds_.push_back(fd);
    }
    serve(fd);
    {
      // The descriptor leaves the list before it is closed, so the destructor cannot shut down a
      // number that has since been reused.
      std::lock_guard<std::mutex> lk(mu_);
      open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd), open_fds_.end());
    }
    ::close(fd);
  }
}

void Server::serve(int fd) {
  // Points into a folder's vector, so adding files to that folder while one is open can leave it
  // dangling.
  const File* file = nullptr;
  const Folder* opened = nullptr;
  uint64_t seek = 0;
  bool cli = dialect_ == "cli";
  auto find_file = [&](const std::string& full) -> const File* {
    for (auto& [k, f] : tree)
      for (auto& file : f.files)
        if (file.full_name == full) return &file;
    return nullptr;
  };
  auto send_bytes = [&](const File& f, uint64_t off, uint32_t n) {
    // The extra bytes go out in the same write, so they are waiting when the answer is read.
    std::vector<uint8_t> buf(n + (fault_ == Fault::ExtraOnRead ? 100 : 0));
    for (uint32_t i = 0; i < buf.size(); ++i) buf[i] = file_byte(f.full_name, off + i);
    return write_all(fd, buf.data(), buf.size());
  };
  // Swallows whatever the client sends without answering, until the peer hangs up or the server
  // stops.
  auto stall = [&] {
    while (!stop_) {
      pollfd p{fd, POLLIN, 0};
      ::poll(&p, 1, 50);
      if (p.revents & (POLLHUP | POLLERR)) return;
      if (p.revents & POLLIN) {
        char tmp[256];
        if (::recv(fd, tmp, sizeof tmp, 0) <= 0) return;
      }
    }
  };
  for (;;) {
    uint32_t action;
    if (!get_u32(fd, &action)) return;
    std::string arg;
    switch (action) {
      case 3320: {
        std::string answer = dialect_ == "core"    ? R"({"Version":3,"Platform":"Linux"})"
                             : dialect_ == "store" ? R"({"Version":5,"Platform":"Windows_Desktop"})"
                             : dialect_ == "cli"   ? "OK"
                                                   : "hello";
        std::string frame = counted(answer);
        if (fault_ == Fault::EarlyAnswer) frame += counted(kForged);
        if (!write_all(fd, frame.data(), frame.size())) return;
        break;
      }
      case 0:
        return;
      case 5:
      case 9:
      case 6:
      case 3: {
        // Only 9 and 6 carry an argument. For 5 and 3 arg stays empty, and 3 relies on the folder
        // remembered by an earlier 6.
        if ((action == 9 || action == 6) && !get_string(fd, &arg, kMaxArg)) return;
        if (fault_ == Fault::HugeString) {
          // Only the count goes out, with no text after it, so the client has to refuse on the
          // number alone.
          if (!put_u32(fd, 0x7fffffffu)) return;
          break;
        }
        std::string answer = "[]";
        if (action == 5) answer = folder_items(tree, roots);
        auto it = tree.find(arg);
        if (action == 9 && it != tree.end()) answer = folder_items(tree, it->second.subfolders);
        if (action == 6 && it != tree.end()) {
          opened = &it->second;
          answer = file_items(*opened);
        }
        if (action == 3 && opened) answer = file_items(*opened);
        std::string frame = counted(answer);
        if (fault_ == Fault::ExtraOnListing) frame += counted(kForged);
        if (fault_ == Fault::TrickleListing) {
          for (char c : frame) {
            if (stop_ || !write_all(fd, &c, 1)) return;
            ::poll(nullptr, 0, 40);
          }
        } else if (!write_all(fd, frame.data(), frame.size())) {
          return;
        }
        break;
      }
      case 4: {
        if (!get_string(fd, &arg, kMaxArg)) return;
        tpjson::Document doc;
        // Cleared before parsing, so a failed open does not leave the previous file readable.
        file = nullptr;
        if (doc.parse(arg) && doc.root().get("FullName").is_str())
          file = find_file(std::string(doc.root().get("FullName").get_str()));
        seek = 0;
        if (cli && !put_u64(fd, file ? file->size : 0)) return;
        break;
      }
      case 1:
        if (fault_ == Fault::ExtraBytesOnSize) {
          uint64_t v = file ? file->size : 0;
          uint8_t b[16];
          // A size of 300000 gives 00 00 00 00 00 04 93 E0, then eight bytes of 0x41.
          for (int i = 0; i < 8; ++i) b[i] = uint8_t(v >> (56 - 8 * i)), b[8 + i] = 0x41;
          if (!write_all(fd, b, sizeof b)) return;
        } else if (!put_u64(fd, file ? file->size : 0)) {
          return;
        }
        break;
      case 7:
        if (!get_u64(fd, &seek)) return;
        break;
      case 2:
      case 10: {
        uint32_t count;
        // Action 2 starts at the last seek and does not advance it, so two reads without a new
        // seek return the same bytes.
        uint64_t off = seek;
        if (!get_u32(fd, &count)) return;
        if (action == 10 && !get_u64(fd, &off)) return;
        // Counted before the faults act, so stalled and cut-off reads are included.
        ++reads_;
        if (fault_ == Fault::StallOnRead) return stall();
        uint32_t n = 0;
        // For a 5000-byte file, offset 4096 and count 4096 leave n at 904; an offset at or past
        // the end leaves 0.
        if (file && off < file->size) n = uint32_t(std::min<uint64_t>(count, file->size - off));
        if (action == 10) n = count;  // the client asks only inside the file
        if (fault_ == Fault::CloseOnRead) {
          // The full n is announced although only half of it follows, so the client is left
          // waiting for bytes when the socket closes.
          if (action == 2 && !put_u32(fd, n)) return;
          if (file) send_bytes(*file, off, n / 2);
          return;
        }
        if (action == 2) {
          uint32_t announced = fault_ == Fault::OverAnnounce ? count + 1 : n;
          if (!put_u32(fd, announced)) return;
        }
        if (file && n > 0 && !send_bytes(*file, off, n)) return;
        break;
      }
      case 8:
        // The argument is read although the answer ignores it; left on the wire, its bytes would
        // be taken for the next action.
        if (!get_string(fd, &arg, kMaxArg) || !put_string(fd, "[]")) return;
        break;
      default:
        return;
    }
  }
}

}  // namespace tpmstest
