// Loads the protocol client plug-ins at run time, binds their exports by name and
// registers their records with the handler registry and the folder/file accessor.
#pragma once

#include <QList>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

// One row of the plug-in table.
struct ProtocolClientSpec {
  QString runtimeType;
  std::optional<QString> backendID;
  QString stem;
  QString prefix;
  bool isSocketStream = false;
  bool needsHttpExt = false;
  bool operator==(const ProtocolClientSpec&) const = default;
};

// The outcome of loading one row.
struct ProtocolLoadStatus {
  QString runtimeType;
  QString stem;
  bool loaded = false;
  QString version;
  bool tprchRegistered = false;
  bool tpffaRegistered = false;
  QString path;
  QString error;
  const QString& id() const { return runtimeType; }
  bool operator==(const ProtocolLoadStatus&) const = default;
};

// The socket-stream exports of one plug-in; a field stays null when its symbol is missing.
// Size, read and close differ in type from one library to the next, so each is bound
// under its own library's type; the bridge calls them through sizeOf, readAt and closeFile.
struct SocketStreamSymbols {
  int32_t (*connectJson)(const char* settings) = nullptr;
  int32_t (*connectHostPortTimeout)(const char* host, int32_t port, int32_t timeoutMs) = nullptr;
  int32_t (*mount)(const char* exportPath) = nullptr;
  int32_t (*openSharePath)(const char* share, const char* path) = nullptr;
  int32_t (*openSinglePath)(const char* path) = nullptr;
  // SMB 2 and 3: 64-bit length and result; close returns a code.
  int64_t (*smbSize)(int handle) = nullptr;
  int64_t (*smbRead)(int handle, int64_t offset, void* buf, int64_t length) = nullptr;
  int (*smbClose)(int handle) = nullptr;
  // SFTP.
  int64_t (*sftpSize)(int handle) = nullptr;
  int (*sftpRead)(int handle, int64_t offset, void* buf, int length) = nullptr;
  void (*sftpClose)(int handle) = nullptr;
  // NFS: unsigned handles.
  int64_t (*nfsSize)(uint32_t handle) = nullptr;
  int32_t (*nfsRead)(uint32_t handle, int64_t offset, void* buf, int32_t length) = nullptr;
  void (*nfsClose)(uint32_t handle) = nullptr;
  // TPMS: one open file, no handle.
  int64_t (*sizeNoArg)() = nullptr;
  int32_t (*readNoArg)(int64_t offset, uint8_t* buf, int32_t length) = nullptr;
  void (*closeNoArg)() = nullptr;
  void (*disconnect)() = nullptr;
  const char* (*lastError)() = nullptr;
  // Ends the waits of the library's stream connection from any thread (on), or lets them be
  // again (off); null where the library has none.
  void (*cancel)(int on) = nullptr;

  // Whichever handle set is bound. sizeOf and readAt give -1 when unbound.
  bool hasHandleSize() const { return smbSize || sftpSize || nfsSize; }
  bool hasHandleRead() const { return smbRead || sftpRead || nfsRead; }
  int64_t sizeOf(int32_t handle) const {
    if (smbSize) return smbSize(handle);
    if (sftpSize) return sftpSize(handle);
    if (nfsSize) return nfsSize(uint32_t(handle));
    return -1;
  }
  // length is at most what every library's read takes (a signed 32-bit count).
  int64_t readAt(int32_t handle, int64_t offset, uint8_t* buf, int32_t length) const {
    if (smbRead) return smbRead(handle, offset, buf, length);
    if (sftpRead) return sftpRead(handle, offset, buf, length);
    if (nfsRead) return nfsRead(uint32_t(handle), offset, buf, length);
    return -1;
  }
  void closeFile(int32_t handle) const {
    if (smbClose) smbClose(handle);
    else if (sftpClose) sftpClose(handle);
    else if (nfsClose) nfsClose(uint32_t(handle));
  }
};

struct LibraryOpenResult {
  void* handle = nullptr;
  QString path;   // the opened file, or the last candidate that failed, or empty
  QString error;  // empty on success
};

class ProtocolRegistry {
 public:
  // The environment variable naming a folder of plug-ins, searched first.
  static constexpr const char* kFrameworksDirVar = "TP2027_PROTOCOL_FRAMEWORKS_DIR";
  // Written by CMake at the top of a build tree; its presence lets the build's plug-ins load.
  static constexpr const char* kBuildTreeMarker = "tp2027-build-tree";
  // Beside the executable in an installed layout.
  static constexpr const char* kInstallDir = "../lib/tarvelplayer/protocols";

  static ProtocolRegistry& shared();
  static const QList<ProtocolClientSpec>& fleetSpecs();

  QList<ProtocolLoadStatus> boot(bool forceReload = false);
  QList<ProtocolLoadStatus> statuses() const;
  QString clientLastError(const QString& runtimeType) const;
  std::shared_ptr<SocketStreamSymbols> lookupSocketSymbols(const QString& runtimeType) const;

  QString tprchVersion() const;
  QString tpffaVersion() const;
  int tprchCount() const;
  int tpffaBackendCount() const;
  QStringList tprchRegisteredTypes() const;
  QStringList tpffaRegisteredIDs() const;

  // The library file of a stem ("lib<stem>.so"), the candidates in search order, and
  // the first candidate that opens.
  static QString libraryFileName(const QString& stem);
  static QStringList candidatePaths(const QString& stem);
  static LibraryOpenResult openLibrary(const QString& stem);
  // Why a plug-in file may not be loaded (empty when it may): in the current folder,
  // owned by another user, or group- or world-writable (the file or its folder).
  static QString unsafeCandidateReason(const QString& path);
  // The folder of the running executable (overridable for tests).
  static QString executableDir();
  static void setExecutableDirForTesting(const QString& dir);

 private:
  ProtocolRegistry() = default;
  struct Transport {
    const void* io = nullptr;    // quorvane_io
    const void* http = nullptr;  // quorvane_http
  };
  QList<ProtocolLoadStatus> loadAll(Transport t);
  ProtocolLoadStatus loadRow(const ProtocolClientSpec& row, Transport t);
  const void* relabelledHandler(const void* record, const char* type);
  const void* relabelledBackend(const void* descriptor, const char* id);

  mutable std::mutex stateLock;
  bool booted = false;
  std::map<QString, void*> dlHandles;
  std::map<QString, std::shared_ptr<SocketStreamSymbols>> socketSymbols;
  std::map<QString, const char* (*)()> lastErrorFns;
  std::vector<void*> pinnedAllocations;
  QList<ProtocolLoadStatus> _statuses;
};
