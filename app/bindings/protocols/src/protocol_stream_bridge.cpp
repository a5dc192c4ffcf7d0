#include "protocol_stream_bridge.h"

#include <QUrl>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <thread>

#include "tp_json_helpers.h"
#include "protocol_registry.h"
#include "tpjson.h"
#include "tppe.h"

namespace {

std::mutex g_callSizeMu;
// How long one read keeps reconnecting to a server that went away: inside the engine's read
// deadline (30 s), so the engine sees either the bytes or the failure before it gives up.
std::atomic<int32_t> g_retryWindowMs{20000};
// Libraries that keep several reads in flight within one call get whole blocks, so the
// block arrives in one pipelined exchange; the others 64 KiB per call.
std::map<QString, int32_t>& callSizes() {
  constexpr int32_t kWhole = int32_t(ProtocolStreamBridge::kBlockSize);
  static std::map<QString, int32_t> m = {
      {"TPMS", kWhole}, {"SFTP", kWhole}, {"SMB2", kWhole}, {"SMB3", kWhole}, {"NFS", kWhole}};
  return m;
}

QString withLastError(QString text, const SocketStreamSymbols& s) {
  if (s.lastError) {
    const char* e = s.lastError();
    if (e && *e) text += ": " + QString::fromUtf8(e);
  }
  return text;
}

// The library's last error names a refusal (a file or folder the user may not read).
bool refusedByLibrary(const SocketStreamSymbols& s) {
  const char* e = s.lastError ? s.lastError() : nullptr;
  if (!e) return false;
  const QString t = QString::fromUtf8(e).toLower();
  return t.contains("permission denied") || t.contains("access denied") || t.contains("access_denied");
}

QString trimSlashes(QString s) {
  while (s.startsWith('/')) s.remove(0, 1);
  while (s.endsWith('/')) s.chop(1);
  return s;
}

using Error = ProtocolStreamBridge::StreamOpenError;

// The settings with the library's I/O timeout for this connection: a server that goes quiet
// fails a read within it, so the reconnects and the word to the user come inside the
// engine's read deadline. A timeout the settings give already stands.
std::string withTimeout(const std::string& settings, int32_t ms) {
  tpjson::Document d;
  if (ms <= 0 || !d.parse(settings) || !d.root().is_obj() || d.root().get("TimeoutMs").exists()) return settings;
  const size_t brace = settings.find('{');
  const bool empty = settings.find_first_not_of(" \t\r\n", brace + 1) == settings.find('}', brace + 1);
  return settings.substr(0, brace + 1) + "\"TimeoutMs\":" + std::to_string(ms) + (empty ? "" : ",") +
         settings.substr(brace + 1);
}

// "host" or "host:port" of the server a source names, for what the user is told.
QString serverOf(const QString& settingsJSON, const QString& serverURL) {
  TpJSONObject obj = tpJSONObject(settingsJSON).value_or(TpJSONObject());
  QString host = tpStr(obj.value("HostName")).value_or(tpStr(obj.value("Host")).value_or(QString()));
  int64_t port = tpInt(obj.value("Port"));
  if (port < 1) port = tpInt(obj.value("ServerPort"));
  const QUrl url(serverURL);
  if (host.isEmpty()) host = url.host();
  if (port < 1) port = url.port();
  if (host.isEmpty()) return QString();
  if (host.contains(':')) host = "[" + host + "]";
  return port > 0 ? host + ":" + QString::number(port) : host;
}

}  // namespace

int32_t ProtocolStreamBridge::readCallSize(const QString& runtimeType) {
  std::lock_guard<std::mutex> lk(g_callSizeMu);
  auto it = callSizes().find(runtimeType.toUpper());
  return it == callSizes().end() ? kSmallCall : it->second;
}

void ProtocolStreamBridge::setReadCallSize(const QString& runtimeType, int32_t bytes) {
  std::lock_guard<std::mutex> lk(g_callSizeMu);
  callSizes()[runtimeType.toUpper()] = std::clamp<int32_t>(bytes, 1, int32_t(kBlockSize));
}

std::pair<QString, QString> ProtocolStreamBridge::smbSharePath(const QString& itemPath, const QString& folder) {
  QString p = trimSlashes(QString(itemPath).replace('\\', '/'));
  int slash = p.indexOf('/');
  if (slash >= 0) return {p.left(slash), p.mid(slash + 1)};
  QString f = trimSlashes(folder);
  if (!f.isEmpty()) return {f, p};
  return {p, QString()};
}

std::pair<QString, QString> ProtocolStreamBridge::nfsExportPath(const QString& itemPath, const QString& folder) {
  int i = itemPath.indexOf("//");
  if (i >= 0) return {itemPath.left(i), itemPath.mid(i + 2)};
  return {folder, itemPath};
}

ProtocolStreamBridge::OpenResult ProtocolStreamBridge::open(const QString& runtimeType, const QString& settingsJSON,
                                                            const QString& serverURL, const QString& folder,
                                                            const QString& itemPath, const QString& itemName,
                                                            int64_t knownSize, const QString& /*rawItemJSON*/) {
  ProtocolRegistry::shared().boot(false);
  const QString type = runtimeType.toUpper();
  auto fail = [](QString m) { return OpenResult{nullptr, Error{std::move(m)}}; };
  std::shared_ptr<SocketStreamSymbols> sp = ProtocolRegistry::shared().lookupSocketSymbols(type);
  if (!sp) return fail("socket client not loaded for " + type);
  if (itemPath.isEmpty()) return fail("item has no path");
  const int64_t known = knownSize < 1 ? 0 : knownSize;
  const SocketStreamSymbols& s = *sp;
  const std::string settings = settingsJSON.toStdString();
  auto disconnect = [sp] {
    if (sp->disconnect) sp->disconnect();
  };

  Opener opener;
  if (type == "SMB2" || type == "SMB3") {
    if (!s.connectJson || !s.openSharePath || !s.hasHandleSize()) return fail(type + " missing streaming symbols");
    const auto split = smbSharePath(itemPath, folder);
    const QString share = split.first, path = split.second;
    opener = [sp, type, settings, share, path, disconnect](int32_t* h, int64_t* size,
                                                           int32_t ms) -> std::optional<Error> {
      disconnect();
      int32_t rc = sp->connectJson(withTimeout(settings, ms).c_str());
      if (rc != 0) return Error{withLastError(type + " connect rc=" + QString::number(rc), *sp)};
      int32_t fh = sp->openSharePath(share.toUtf8().constData(), path.toUtf8().constData());
      if (fh < 1) {
        Error e{withLastError(type + " open(" + share + "/" + path + ") rc=" + QString::number(fh), *sp)};
        disconnect();
        return e;
      }
      *h = fh;
      *size = sp->sizeOf(fh);
      return std::nullopt;
    };
  } else if (type == "SFTP") {
    if (!s.connectJson || !s.openSinglePath || !s.hasHandleSize()) return fail("SFTP missing streaming symbols");
    opener = [sp, settings, itemPath, disconnect](int32_t* h, int64_t* size, int32_t ms) -> std::optional<Error> {
      disconnect();
      int32_t rc = sp->connectJson(withTimeout(settings, ms).c_str());
      if (rc != 0) return Error{withLastError("SFTP connect rc=" + QString::number(rc), *sp)};
      int32_t fh = sp->openSinglePath(itemPath.toUtf8().constData());
      if (fh < 1) {
        Error e{withLastError("SFTP open(" + itemPath + ") rc=" + QString::number(fh), *sp)};
        disconnect();
        return e;
      }
      *h = fh;
      *size = sp->sizeOf(fh);
      return std::nullopt;
    };
  } else if (type == "NFS") {
    if (!s.connectJson || !s.openSinglePath || !s.hasHandleSize()) return fail("NFS missing streaming symbols");
    const auto split = nfsExportPath(itemPath, folder);
    const QString exp = split.first, path = split.second;
    opener = [sp, settings, exp, path, disconnect](int32_t* h, int64_t* size, int32_t ms) -> std::optional<Error> {
      disconnect();
      int32_t rc = sp->connectJson(withTimeout(settings, ms).c_str());
      if (rc != 0) return Error{withLastError("NFS connect rc=" + QString::number(rc), *sp)};
      if (!exp.isEmpty() && sp->mount) {
        rc = sp->mount(exp.toUtf8().constData());
        if (rc != 0) {
          Error e{withLastError("NFS mount(" + exp + ") rc=" + QString::number(rc), *sp)};
          disconnect();
          return e;
        }
      }
      int32_t fh = sp->openSinglePath(path.toUtf8().constData());
      if (fh < 1) {
        Error e{withLastError("NFS open(" + path + ") rc=" + QString::number(fh), *sp)};
        disconnect();
        return e;
      }
      *h = fh;
      *size = sp->sizeOf(fh);
      return std::nullopt;
    };
  } else if (type == "TPMS") {
    if (!s.connectHostPortTimeout || !s.openSinglePath || !s.sizeNoArg) return fail("TPMS missing streaming symbols");
    TpJSONObject obj = tpJSONObject(settingsJSON).value_or(TpJSONObject());
    QString host = tpStr(obj.value("Host")).value_or(tpStr(obj.value("HostName")).value_or(QString()));
    int64_t port = tpInt(obj.value("Port"));
    if (port < 1) port = tpInt(obj.value("ServerPort"));
    QUrl url(serverURL, QUrl::StrictMode);
    if (!url.isValid()) {
      if (port < 1) port = 3320;
    } else {
      if (host.isEmpty()) host = url.host();
      if (port < 1) port = url.port() < 1 ? 3320 : url.port();
    }
    if (host.isEmpty()) return fail("TPMS missing host");
    // The library takes 1..65535 only: refuse what would not survive the 32-bit argument.
    if (port > 65535) return fail("TPMS connect(" + host + ":" + QString::number(port) + ") rc=-1: port out of range");
    TpJSONObject file{{"FullName", itemPath}, {"Name", itemName}};
    const std::string fileText = tpJSONText(file).toStdString();
    const std::string hostText = host.toStdString();
    const int32_t port32 = int32_t(port);
    opener = [sp, hostText, port32, fileText, itemPath, disconnect](int32_t* h, int64_t* size,
                                                                    int32_t ms) -> std::optional<Error> {
      disconnect();
      int32_t rc = sp->connectHostPortTimeout(hostText.c_str(), port32, ms > 0 ? std::min(ms, 10000) : 10000);
      if (rc < 0)
        return Error{withLastError("TPMS connect(" + QString::fromStdString(hostText) + ":" + QString::number(port32) +
                                       ") rc=" + QString::number(rc),
                                   *sp)};
      rc = sp->openSinglePath(fileText.c_str());
      if (rc != 0) {
        Error e{withLastError("TPMS open(" + itemPath + ") rc=" + QString::number(rc), *sp)};
        disconnect();
        return e;
      }
      *h = 1;
      *size = sp->sizeNoArg();
      return std::nullopt;
    };
  } else {
    return fail("unsupported socket stream protocol: " + type);
  }

  int32_t handle = 0;
  int64_t size = -1;
  // A stream closed before may have cancelled the library's connection: this one starts afresh.
  if (sp->cancel) sp->cancel(0);
  if (auto err = opener(&handle, &size, ioTimeoutMs())) return OpenResult{nullptr, std::move(err)};
  const int64_t fileSize = size >= 0 ? size : known;
  std::shared_ptr<ProtocolStreamBridge> b(
      new ProtocolStreamBridge(type, itemName, fileSize, sp, handle, readCallSize(type), std::move(opener)));
  b->server_ = serverOf(settingsJSON, serverURL);
  return OpenResult{std::move(b), std::nullopt};
}

ProtocolStreamBridge::ProtocolStreamBridge(QString type, QString name, int64_t size,
                                           std::shared_ptr<SocketStreamSymbols> syms, int32_t handle,
                                           int32_t callSize, Opener reopen)
    : runtimeType_(std::move(type)),
      fileName_(std::move(name)),
      fileSize_(size),
      noHandle_(runtimeType_ == "TPMS"),
      callSize_(callSize),
      reopen_(std::move(reopen)),
      cancelLibrary_(syms ? syms->cancel : nullptr),
      symbols_(std::move(syms)),
      handle_(handle) {
  io_ = static_cast<tppe_io*>(std::calloc(1, sizeof(tppe_io)));
  if (io_) {
    io_->ctx = this;
    io_->read = &ProtocolStreamBridge::readEntry;
    io_->seek = &ProtocolStreamBridge::seekEntry;
    io_->size = &ProtocolStreamBridge::sizeEntry;
    io_->interrupt = &ProtocolStreamBridge::interruptEntry;
  }
}

ProtocolStreamBridge::~ProtocolStreamBridge() {
  close();
  std::free(io_);
}

// ---- engine entries ------------------------------------------------------------

namespace {
// Keeps the bridge alive for the length of one entry call.
std::shared_ptr<ProtocolStreamBridge> retain(void* ctx) {
  return static_cast<ProtocolStreamBridge*>(ctx)->weak_from_this().lock();
}
}  // namespace

int32_t ProtocolStreamBridge::readEntry(void* ctx, uint8_t* buf, int32_t length) {
  if (!ctx || !buf || length < 1) return 0;
  auto self = retain(ctx);
  if (!self) return -1;
  return self->read(buf, length);
}

int64_t ProtocolStreamBridge::seekEntry(void* ctx, int64_t offset, int32_t whence) {
  if (!ctx) return -1;
  auto self = retain(ctx);
  if (!self) return -1;
  return self->seek(offset, whence);
}

int64_t ProtocolStreamBridge::sizeEntry(void* ctx) {
  if (!ctx) return -1;
  return static_cast<ProtocolStreamBridge*>(ctx)->fileSize_;
}

int32_t ProtocolStreamBridge::interruptEntry(void* ctx) {
  if (!ctx) return 1;
  auto* b = static_cast<ProtocolStreamBridge*>(ctx);
  return (b->closed_.load() || b->cancelled_.load()) ? 1 : 0;
}

int32_t ProtocolStreamBridge::read(uint8_t* buf, int32_t length) {
  busy_.fetch_add(1);
  int32_t result;
  {
    std::lock_guard<std::mutex> lk(ioLock);
    if (closed_.load() || cancelled_.load()) {
      result = -1;
    } else if (position_ >= fileSize_) {
      result = 0;
    } else {
      bool ok = true;
      if (bufStart_ < 0 || position_ < bufStart_ || position_ >= bufStart_ + bufLen_)
        ok = refill(position_, length) >= 0;
      if (!ok) {
        result = refusedByLibrary(*symbols_) ? -EACCES : -1;
      } else {
        int64_t avail = bufLen_ - (position_ - bufStart_);
        if (avail <= 0) {
          result = 0;
        } else {
          int32_t n = int32_t(std::min<int64_t>(avail, length));
          std::memcpy(buf, buffer_.data() + (position_ - bufStart_), size_t(n));
          position_ += n;
          result = n;
        }
      }
    }
  }
  busy_.fetch_sub(1);
  finishPendingClose();
  return result;
}

int64_t ProtocolStreamBridge::refill(int64_t offset, int32_t length) {
  if (offset >= fileSize_) {
    bufStart_ = offset;
    bufLen_ = 0;
    return 0;
  }
  auto failed = [this] {
    bufStart_ = -1;
    bufLen_ = 0;
    nextOffset_ = -1;
    return int64_t(-1);
  };
  // A failed read may have left the connection out of step: start a fresh one.
  using Clock = std::chrono::steady_clock;
  std::optional<Clock::time_point> retryUntil;
  auto retryWindow = [] { return Clock::now() + std::chrono::milliseconds(retryWindowMs()); };
  // Once a whole window went by without the server, the engine's further reads each try
  // once: the failure reaches the user after one window, not after one per read.
  if (needsReopen_ && !reconnectLocked(gaveUp_ ? Clock::now() : retryWindow())) return failed();
  const int64_t want = std::min<int64_t>(fileSize_ - offset, blockWant(offset, length));
  // Allocated once at the full block size, so the small blocks after seeks reuse it.
  const int64_t cap = std::min<int64_t>(fileSize_, kBlockSize);
  if (int64_t(buffer_.size()) < want) buffer_.assign(size_t(std::max(want, cap)), 0);
  int64_t filled = 0;
  const SocketStreamSymbols& s = *symbols_;
  while (filled < want) {
    if (closed_.load() || cancelled_.load()) return failed();
    int32_t chunk = int32_t(std::min<int64_t>(want - filled, callSize_));
    int64_t got;
    if (noHandle_)
      got = s.readNoArg ? s.readNoArg(offset + filled, buffer_.data() + filled, chunk) : -1;
    else
      got = s.readAt(handle_, offset + filled, buffer_.data() + filled, chunk);
    readCalls_.fetch_add(1);
    if (got < 0 || got > chunk) {
      // The engine does not read again after a failed read: the same read reconnects and
      // asks again from the same offset while the retry window lasts.
      needsReopen_ = true;
      noteReadErrorLocked(got);
      // A refusal is the server's answer, not a lost connection: asking again changes nothing.
      if (got < 0 && refusedByLibrary(s)) return failed();
      if (!retryUntil) {
        retryUntil = retryWindow();
      } else if (Clock::now() >= *retryUntil) {
        // Reconnects that succeed but reads that keep failing end with the window too.
        gaveUp_ = true;
        return failed();
      }
      if (!reconnectLocked(*retryUntil)) return failed();
      continue;
    }
    if (got > 0 && retryUntil) {
      // Back in step: the failure is over.
      retryUntil.reset();
      std::lock_guard<std::mutex> lk(errorLock_);
      lastError_.clear();
    }
    if (got == 0) break;
    filled += got;
  }
  bufStart_ = offset;
  bufLen_ = filled;
  nextOffset_ = offset + filled;
  bytesFetched_.fetch_add(filled);
  return filled;
}

int64_t ProtocolStreamBridge::blockWant(int64_t offset, int32_t length) const {
  if (offset == nextOffset_) return kBlockSize;
  // After a seek (or at open) only what the engine asks for, in whole small calls: a
  // library sees no run of reads in order, so its read-ahead stays off until the engine
  // really reads on, and a probe costs one round trip.
  const int64_t asked = (std::max<int64_t>(length, 1) + kSmallCall - 1) / kSmallCall * kSmallCall;
  return std::min<int64_t>(asked, kBlockSize);
}

bool ProtocolStreamBridge::reopenLocked(int32_t timeoutMs) {
  // Another stream of the library, closed since, may have cancelled its connection.
  if (cancelLibrary_ && !cancelled_.load()) cancelLibrary_(0);
  if (!noHandle_) symbols_->closeFile(handle_);
  int32_t h = 0;
  int64_t size = -1;
  reconnects_.fetch_add(1);
  if (auto err = reopen_(&h, &size, timeoutMs)) {
    std::lock_guard<std::mutex> lk(errorLock_);
    lastError_ = err->message;
    return false;
  }
  handle_ = h;
  needsReopen_ = false;
  return true;
}

bool ProtocolStreamBridge::reconnectLocked(std::chrono::steady_clock::time_point until) {
  using Clock = std::chrono::steady_clock;
  auto pause = std::chrono::milliseconds(50);
  for (;;) {
    if (closed_.load() || cancelled_.load()) return false;
    // A server that went quiet holds each try for its timeout: none may outlast the window
    // by much, and one that answers again is found soon.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (reopenLocked(int32_t(std::clamp<int64_t>(left, kLeastTryMs, ioTimeoutMs())))) {
      gaveUp_ = false;
      return true;
    }
    if (Clock::now() + pause >= until) {
      gaveUp_ = true;
      return false;
    }
    // A server that restarts takes a moment: wait a little longer each time, in small
    // steps so a cancel ends the wait at once.
    const auto wake = Clock::now() + pause;
    while (Clock::now() < wake) {
      if (closed_.load() || cancelled_.load()) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pause = std::min<std::chrono::milliseconds>(pause * 2, std::chrono::milliseconds(1000));
  }
}

void ProtocolStreamBridge::noteReadErrorLocked(int64_t got) {
  QString text = got < 0 ? "read failed rc=" + QString::number(got) : "read returned more than asked";
  text = withLastError(runtimeType_ + " " + text, *symbols_);
  std::lock_guard<std::mutex> lk(errorLock_);
  lastError_ = std::move(text);
}

QString ProtocolStreamBridge::lastError() const {
  std::lock_guard<std::mutex> lk(errorLock_);
  return lastError_;
}

int32_t ProtocolStreamBridge::retryWindowMs() { return g_retryWindowMs.load(); }

int32_t ProtocolStreamBridge::ioTimeoutMs() { return std::max(retryWindowMs() / 2, kLeastTryMs); }

void ProtocolStreamBridge::setRetryWindowMs(int32_t ms) { g_retryWindowMs.store(std::max<int32_t>(ms, 0)); }

int64_t ProtocolStreamBridge::seek(int64_t offset, int32_t whence) {
  std::lock_guard<std::mutex> lk(ioLock);
  if (whence & 0x10000) return fileSize_;
  seekCalls_.fetch_add(1);
  int32_t w = whence & ~(0x10000 | 0x20000);
  int64_t target;
  switch (w) {
    case 0: target = offset; break;
    case 1: target = offset + position_; break;
    case 2: target = offset + fileSize_; break;
    default: return -1;
  }
  position_ = std::clamp<int64_t>(target, 0, fileSize_);
  return position_;
}

// ---- cancel and close ------------------------------------------------------------

void ProtocolStreamBridge::cancel() {
  cancelled_.store(true);
  // A read waiting on a silent server returns now, not at its deadline.
  if (cancelLibrary_) cancelLibrary_(1);
}

void ProtocolStreamBridge::close() {
  if (closed_.exchange(true)) return;
  cancel();
  closePending_.store(true);
  // A read in progress may sit in a stalled library call: it finishes the close itself.
  if (busy_.load() == 0) finishPendingClose();
}

void ProtocolStreamBridge::finishPendingClose() {
  if (!closePending_.load()) return;
  std::lock_guard<std::mutex> lk(ioLock);
  if (closePending_.exchange(false)) closeLibraryLocked();
}

void ProtocolStreamBridge::closeLibraryLocked() {
  if (libraryClosed_) return;
  libraryClosed_ = true;
  const SocketStreamSymbols& s = *symbols_;
  if (!needsReopen_) {
    if (noHandle_) {
      if (s.closeNoArg) s.closeNoArg();
    } else {
      s.closeFile(handle_);
    }
  }
  if (s.disconnect) s.disconnect();
  std::vector<uint8_t>().swap(buffer_);
  bufStart_ = -1;
  bufLen_ = 0;
}
