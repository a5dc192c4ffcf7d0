// The remote-control listener: authenticated datagrams on a loopback UDP port, kept as
// the state the last one described. Received commands are shown, never executed.
//
// The socket is ours (handed to the library as its transport): the loop waits for it
// with poll(2) outside the library's executor and enters the executor only to decode a
// datagram that is already there, so other callers of the library never queue behind
// the wait.
#pragma once

#include <QObject>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "records.h"

struct tprc_transport;

namespace tpshell {

class CredentialStore;

class RemoteEngine : public QObject {
  Q_OBJECT
 public:
  static constexpr int kDefaultPort = 3320;
  static constexpr const char *kSecretVar = "TP2027_REMOTE_SECRET";
  // The keyring item of the generated secret.
  static std::string secretItemName();

  // credentials holds the generated secret; it must outlive the listener.
  explicit RemoteEngine(CredentialStore &credentials, QObject *parent = nullptr);
  ~RemoteEngine() override;

  // Binds 127.0.0.1:port and starts the loop; false (and lastError) when binding fails.
  // An empty or absent secret means the persisted one.
  bool start(int port, std::optional<std::string> sharedSecret = std::nullopt);
  void stop();

  // TP2027_REMOTE_SECRET when set and not empty, else the keyring item, else 32 random
  // bytes in Base64 stored there. A keyring that cannot be read gets no new item (it
  // would replace the one it holds): the run uses a fresh secret of its own.
  std::string persistedSecret();

  const RemoteState &state() const { return state_; }
  bool listening() const { return listening_; }
  int boundPort() const { return boundPort_; }
  const std::string &lastError() const { return lastError_; }

  // Read from the library on its executor.
  std::string deviceCode() const;
  std::string version() const;
  int commandCount() const;
  std::vector<std::string> commandNames() const;

  // Called with the last command's name after every datagram.
  std::function<void(const std::string &)> onCommand;

  // Seams for tests and the benchmark. The wait of one loop turn (100 ms); what the loop
  // does after a refused datagram (waits 0.5 s, or until stop); a hook called on the
  // loop's thread as it begins (true) and ends (false) each wait.
  void setWaitTimeout(std::chrono::milliseconds t) { waitTimeout_ = t; }
  void setPause(std::function<void(std::chrono::milliseconds)> f) { pause_ = std::move(f); }
  void setWaitHook(std::function<void(bool begins)> f) { waitHook_ = std::move(f); }

  static constexpr std::chrono::milliseconds kRefusedPause{500};

 signals:
  // After each datagram, each error and each start or stop.
  void changed();

 private:
  struct Report;
  void loop();
  void pauseAfterRefusal();
  void received(const RemoteReport &r);
  void failed(const std::string &error);
  // What the loop hands to the GUI thread: a report or an error.
  struct Arrival {
    bool ok = false;
    RemoteReport report;
    std::string error;
  };
  void post(Arrival a);

  // The library's transport table over our socket.
  static int tBind(void *user, int port, int *bound);
  static int tSend(void *user, int peer, const uint8_t *data, size_t len);
  static int tRecv(void *user, int timeout_ms, uint8_t *buf, size_t cap, size_t *len, int *peer);
  static void tClose(void *user);

  CredentialStore &credentials_;
  RemoteState state_;
  bool listening_ = false;
  int boundPort_ = 0;
  std::string lastError_;
  std::atomic<bool> polling_{false};
  int fd_ = -1;
  int wake_ = -1;  // eventfd: stop wakes the loop at once
  std::thread thread_;
  std::unique_ptr<tprc_transport> table_;
  bool installed_ = false;  // the library holds our table
  std::chrono::milliseconds waitTimeout_{100};
  std::function<void(std::chrono::milliseconds)> pause_;
  std::function<void(bool)> waitHook_;
};

}  // namespace tpshell
