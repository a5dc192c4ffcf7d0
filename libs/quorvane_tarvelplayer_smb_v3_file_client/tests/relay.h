// A loopback relay between the client and a server, frame by frame (NBSS), with a hook
// that may rewrite, drop or add the frames going either way. Also a scripted peer
// that answers each connection with fixed bytes.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tp3c_test {

struct Relay {
  // conn counts connections from 1; frame is without its NBSS header; returns the
  // frames to pass on.
  using Hook = std::function<std::vector<std::string>(int conn, bool from_server,
                                                      const std::string& frame)>;
  int port = -1;
  std::atomic<int> connections{0};
  bool start(int server_port, Hook hook);
  void stop();
  ~Relay() { stop(); }

 private:
  void serve(int client, int conn);
  int listen_fd_ = -1;
  int server_port_ = -1;
  Hook hook_;
  std::atomic<bool> stop_{false};
  std::thread accept_;
  std::mutex mu_;
  std::vector<std::thread> pumps_;
  std::vector<int> fds_;
};

// Accepts connections and, for each, reads whatever arrives while it writes `script`:
// a list of byte strings with pauses (ms) after each.
struct ScriptedPeer {
  struct Step {
    std::string bytes;
    int pause_ms;
  };
  int port = -1;
  bool start(std::vector<Step> script);
  void stop();
  ~ScriptedPeer() { stop(); }

 private:
  int listen_fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::vector<Step> script_;
};

std::string nbss(const std::string& message);

// The attacks of an on-path relay: the client's NEGOTIATE rewritten to offer 2.1 alone,
// IS_GUEST set in the accepting SESSION_SETUP answer, one byte of the n-th READ
// answer (from 1) flipped.
struct Attack {
  bool rewrite_dialects = false;
  bool guest_flag = false;
  int tamper_read = 0;
};
Relay::Hook attack_hook(Attack attack);

}  // namespace tp3c_test
