// A TPMS server for tests, written from the wire protocol: serves a small tree whose
// file bytes are computed from their offset, in a chosen dialect, on 127.0.0.1.
#ifndef TPMS3C_TEST_SERVER_H
#define TPMS3C_TEST_SERVER_H

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tpmstest {

enum class Fault {
  None,
  StallOnRead,      // stops answering at the first file read (keeps the socket open)
  CloseOnRead,      // answers half of the first file read, then closes
  OverAnnounce,     // cli: announces more bytes than asked for
  HugeString,       // answers listings with a count above any limit
  ExtraBytesOnSize,  // sends 8 stray bytes after the Size answer (an out-of-step server)
  ExtraOnListing,    // follows each listing answer with a second, forged listing
  EarlyAnswer,       // sends a forged listing with the handshake, before anything is asked
  ExtraOnRead,       // follows each file read with 100 bytes from further on
  TrickleListing     // sends listing answers one byte every 40 ms
};

struct File {
  std::string name, full_name;
  uint64_t size;
};

struct Folder {
  std::string name, full_name;
  std::vector<std::string> subfolders;  // full names
  std::vector<File> files;
};

// Byte i of a file with that full name.
uint8_t file_byte(const std::string& full_name, uint64_t i);

class Server {
 public:
  // dialect: "core", "cli", "store" or "unknown"
  explicit Server(std::string dialect, Fault fault = Fault::None);
  ~Server();
  int port() const { return port_; }
  int connections() const { return connections_.load(); }
  // File read requests taken off the wire (Read and ReadAt), over all connections.
  int reads() const { return reads_.load(); }
  // The default tree: /Movies (subfolders /Movies/A, files none), /Movies/A (files a.mkv, b.mp4),
  // /Music (files only: song.flac), and /Empty (nothing).
  std::map<std::string, Folder> tree;
  std::vector<std::string> roots;
  void add_file(const std::string& folder, const std::string& name, uint64_t size);

 private:
  void run();
  void serve(int fd);
  std::string dialect_;
  Fault fault_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::atomic<int> reads_{0};
  std::thread thread_;
  std::mutex mu_;
  std::vector<int> open_fds_;
};

}  // namespace tpmstest

#endif
