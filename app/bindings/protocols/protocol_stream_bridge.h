// Presents one remote file of a socket-stream plug-in (SMB 2/3, SFTP, NFS, TPMS) to
// the playback engine as a tppe_io table, reading it in blocks of 512 KiB while the
// engine reads in order; after a seek (and at open) the first block is only as large
// as the engine's read, rounded up to 64 KiB, so a probe costs no read-ahead.
//
// Calling order: open(), then the engine's calls through ioPointer() (one at a time,
// from one thread), then cancel() and close() from any thread. cancel() and close()
// never wait for a block that is being fetched: the flags are atomics, checked
// between library calls, the library's cancel (where it has one) ends a call waiting
// on the server, and a close that arrives during a fetch hands the library's close
// and disconnect to the reading thread, which runs them when the call returns.
#pragma once

#include <QString>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

struct SocketStreamSymbols;
struct tppe_io;

class ProtocolStreamBridge : public std::enable_shared_from_this<ProtocolStreamBridge> {
 public:
  struct StreamOpenError {
    QString message;
    const QString& description() const { return message; }
  };
  struct OpenResult {
    std::shared_ptr<ProtocolStreamBridge> bridge;
    std::optional<StreamOpenError> error;
    explicit operator bool() const { return bridge != nullptr; }
  };

  static constexpr int64_t kBlockSize = 524288;
  static constexpr int32_t kSmallCall = 65536;

  // runtimeType in any case; knownSize is the listed size (-1 or 0 when none).
  static OpenResult open(const QString& runtimeType, const QString& settingsJSON, const QString& serverURL,
                         const QString& folder, const QString& itemPath, const QString& itemName,
                         int64_t knownSize, const QString& rawItemJSON);

  // Bytes asked of the library per read call for a runtime type: a whole block where
  // the library pipelines large reads itself (TPMS, SFTP, SMB 2/3, NFS), else 64 KiB. Settable so
  // benchmarks can compare both; applies to bridges opened afterwards.
  static int32_t readCallSize(const QString& runtimeType);
  static void setReadCallSize(const QString& runtimeType, int32_t bytes);

  ~ProtocolStreamBridge();
  ProtocolStreamBridge(const ProtocolStreamBridge&) = delete;
  ProtocolStreamBridge& operator=(const ProtocolStreamBridge&) = delete;

  // The engine's input table; valid while the bridge lives.
  const tppe_io* ioPointer() const { return io_; }

  const QString& runtimeType() const { return runtimeType_; }
  const QString& fileName() const { return fileName_; }
  int64_t fileSize() const { return fileSize_; }

  int64_t readCalls() const { return readCalls_.load(); }
  int64_t bytesFetched() const { return bytesFetched_.load(); }
  int64_t seekCalls() const { return seekCalls_.load(); }
  int64_t reconnects() const { return reconnects_.load(); }

  // Why reading last failed (a read, or the reconnect after it); empty while none has.
  QString lastError() const;

  // How long one read keeps reconnecting and asking again after the server went away
  // (20 s, inside the engine's read deadline); settable for tests.
  static int32_t retryWindowMs();
  static void setRetryWindowMs(int32_t ms);
  // The library's I/O timeout on the bridge's connections: half the retry window, so a
  // server that goes quiet is given up within about 30 s of its last byte.
  static int32_t ioTimeoutMs();

  // "host" or "host:port" of the source's server; empty when the settings name none.
  const QString& server() const { return server_; }

  void cancel();
  void close();
  bool isClosed() const { return closed_.load(); }

  static int32_t readEntry(void* ctx, uint8_t* buf, int32_t length);
  static int64_t seekEntry(void* ctx, int64_t offset, int32_t whence);
  static int64_t sizeEntry(void* ctx);
  static int32_t interruptEntry(void* ctx);

  // Splits an SMB item path into share and path within the share; NFS into export and path.
  static std::pair<QString, QString> smbSharePath(const QString& itemPath, const QString& folder);
  static std::pair<QString, QString> nfsExportPath(const QString& itemPath, const QString& folder);

 private:
  // Connects, opens the remote file and sizes it: the handle (1 for TPMS) or an error.
  // timeoutMs bounds the connect and each request of the new connection.
  using Opener = std::function<std::optional<StreamOpenError>(int32_t* handle, int64_t* size, int32_t timeoutMs)>;
  static constexpr int32_t kLeastTryMs = 1000;
  ProtocolStreamBridge(QString type, QString name, int64_t size, std::shared_ptr<SocketStreamSymbols> syms,
                       int32_t handle, int32_t callSize, Opener reopen);

  int64_t refill(int64_t offset, int32_t length);
  int64_t blockWant(int64_t offset, int32_t length) const;
  bool reopenLocked(int32_t timeoutMs);
  // Reopens until it works, the bridge is cancelled or the time is up.
  bool reconnectLocked(std::chrono::steady_clock::time_point until);
  void noteReadErrorLocked(int64_t got);
  void closeLibraryLocked();
  void finishPendingClose();
  int32_t read(uint8_t* buf, int32_t length);
  int64_t seek(int64_t offset, int32_t whence);

  const QString runtimeType_;
  const QString fileName_;
  const int64_t fileSize_;
  const bool noHandle_;  // TPMS: one open file per library, no handle argument
  const int32_t callSize_;
  const Opener reopen_;
  QString server_;
  void (*const cancelLibrary_)(int on);  // the library's cancel, read without the lock

  std::mutex ioLock;  // guards the fields below
  std::shared_ptr<SocketStreamSymbols> symbols_;
  int32_t handle_;
  std::vector<uint8_t> buffer_;
  int64_t bufStart_ = -1;
  int64_t bufLen_ = 0;
  int64_t position_ = 0;
  int64_t nextOffset_ = -1;  // the end of the last block fetched: a refill there is in order
  bool needsReopen_ = false;
  bool gaveUp_ = false;  // the last reconnect ran out of its window
  bool libraryClosed_ = false;

  std::atomic<bool> closed_{false};
  std::atomic<bool> cancelled_{false};
  std::atomic<bool> closePending_{false};
  std::atomic<int> busy_{0};
  std::atomic<int64_t> readCalls_{0};
  std::atomic<int64_t> bytesFetched_{0};
  std::atomic<int64_t> seekCalls_{0};
  std::atomic<int64_t> reconnects_{0};

  mutable std::mutex errorLock_;  // guards lastError_ alone
  QString lastError_;

  tppe_io* io_ = nullptr;
};
