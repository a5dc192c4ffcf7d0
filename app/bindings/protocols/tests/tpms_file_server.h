// A TPMS server (core dialect) on 127.0.0.1 that serves files from disk by their
// "FullName", one connection at a time, with optional faults on a chosen read. It lists
// the folders of those names too: "/Shows/S01/a.mkv" makes the root folder "/Shows"
// with the subfolder "/Shows/S01", whose files include a.mkv.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tptest {

class TpmsFileServer {
 public:
  enum class Fault { None, StallOnRead, HalfAnswerThenStall, HalfAnswerThenClose, Trickle };
  TpmsFileServer();
  ~TpmsFileServer();
  int port() const { return port_; }
  void addFile(const std::string& fullName, const std::string& localPath);
  // The fault hits the read with this number (from 0, counted over all connections).
  void setFault(Fault f, int atRead) {
    fault_ = f;
    faultAt_ = atRead;
  }
  int reads() const { return reads_.load(); }
  int connections() const { return connections_.load(); }
  // Ends every connection and the stall it may be in.
  void dropConnections();

 private:
  void run();
  void serve(int fd);
  // A listing answer (a JSON array): the subfolders of a folder ("" for the root) or its files.
  std::string listing(bool subfoldersOnly, const std::string& folder);
  std::map<std::string, std::string> files_;
  std::mutex mu_;
  std::vector<int> fds_;
  int listen_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<Fault> fault_{Fault::None};
  std::atomic<int> faultAt_{-1};
  std::atomic<int> reads_{0};
  std::atomic<int> connections_{0};
  std::thread thread_;
};

}  // namespace tptest
