/*
 * Finds the protocol plug-in libraries named in a fixed table, checks and opens them, and
 * registers what they export with two engines, tprch for handlers and tpffa for backends. boot()
 * drives the work: loadAll resets both engines, then hands the table rows one by one to loadRow,
 * which opens or reuses a library, passes it the host transport and registers its records.
 * Handles, last-error functions, symbol tables, relabelled records and statuses are shared between
 * threads under stateLock, which is taken in short scopes because it is not recursive. The engine
 * calls run through EngineQueue. Status and symbol lookups answer from what boot() stored, so they
 * come back empty before it has run.
 */
#include "protocol_registry.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine_queue.h"
#include "host_transport.h"
#include "tpffa.h"
#include "tprch.h"

namespace {

// Guards g_exeDirOverride, which is separate from the registry's own state because executableDir()
// is static-style path logic with no need of stateLock.
std::mutex g_exeDirMu;
QString g_exeDirOverride;

// Joins with exactly one slash: "/opt/app/" and "/lib/x.so" give "/opt/app/lib/x.so", and "/" with
// "x.so" gives "/x.so". An empty dir returns rel untouched, so the result may be relative.
QString joinPath(const QString& dir, const QString& rel) {
  if (dir.isEmpty()) return rel;
  QString d = dir;
  while (d.size() > 1 && d.endsWith('/')) d.chop(1);
  QString r = rel;
  while (r.startsWith('/')) r.remove(0, 1);
  if (d == "/") return "/" + r;
  return d + "/" + r;
}

// Works on the text alone: "/usr/lib" gives "/usr", "/usr" gives "/", and "/" gives "/" again. A
// name without a slash comes back unchanged, so loops that climb must stop when the parent equals
// the child or is "/".
QString parentOf(const QString& path) {
  int i = path.lastIndexOf('/');
  if (i < 0) return path;
  if (i == 0) return "/";
  return path.left(i);
}

// stat follows symbolic links, so a dangling link counts as absent, while a folder counts as
// present.
bool fileExists(const QString& path) {
  struct stat st;
  return ::stat(path.toLocal8Bit().constData(), &st) == 0;
}

// Resolves links and "..", and returns an empty string when the path cannot be resolved.
QString realPath(const QString& path) {
  char buf[PATH_MAX];
  if (!::realpath(path.toLocal8Bit().constData(), buf)) return {};
  return QString::fromLocal8Bit(buf);
}

// Returns an empty string when the path passes. The owner must be the current user or root (uid
// 0), and neither group nor others may have write permission: mode 0755 passes, while 0775 fails
// on the group bit 020.
QString ownerModeProblem(const QString& path, bool isFolder) {
  struct stat st;
  if (::stat(path.toLocal8Bit().constData(), &st) != 0) return path + " cannot be read";
  const char* what = isFolder ? "folder " : "";
  if (st.st_uid != ::getuid() && st.st_uid != 0) return QString(what) + path + " is owned by another user";
  if (st.st_mode & (S_IWGRP | S_IWOTH)) return QString(what) + path + " is group- or world-writable";
  return {};
}

// A folder above the library that others may write to without the sticky bit lets them
// swap the folders below it, and with them the library.
QString parentFolderProblem(const QString& folder) {
  // Starts one level above folder, which the caller checks separately with ownerModeProblem.
  // folder must be absolute, since parentOf returns a slashless name unchanged and the climb would
  // not arrive at "/". A parent such as /tmp with mode 1777 passes because of its sticky bit.
  for (QString d = parentOf(folder); !d.isEmpty(); d = parentOf(d)) {
    struct stat st;
    if (::stat(d.toLocal8Bit().constData(), &st) != 0) return "folder " + d + " cannot be read";
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) && !(st.st_mode & S_ISVTX))
      return "folder " + d + " is group- or world-writable";
    if (d == "/") break;
  }
  return {};
}

// The folders the dynamic loader searches for a bare name dlopen'd from here, in its
// order (LD_LIBRARY_PATH, the executable's run path, the system folders); its cache of
// /etc/ld.so.conf folders is not among them.
QStringList loaderSearchFolders() {
  QStringList out;
  void* self = ::dlopen(nullptr, RTLD_NOW);
  if (!self) return out;
  Dl_serinfo size;
  // dlinfo is used in two steps: the first call reports the buffer size and entry count, and the
  // second fills a buffer that must already carry those two values, hence the copy of size into
  // it. The path strings live inside buf, so they are converted to QString before it goes out of
  // scope.
  if (::dlinfo(self, RTLD_DI_SERINFOSIZE, &size) == 0 && size.dls_size >= sizeof(Dl_serinfo)) {
    std::vector<unsigned char> buf(size.dls_size);
    auto* info = reinterpret_cast<Dl_serinfo*>(buf.data());
    *info = size;
    if (::dlinfo(self, RTLD_DI_SERINFO, info) == 0)
      for (unsigned i = 0; i < info->dls_cnt; ++i)
        out << QString::fromLocal8Bit(info->dls_serpath[i].dls_name ? info->dls_serpath[i].dls_name : "");
  }
  ::dlclose(self);
  return out;
}

// Yields null when the symbol is absent, so callers test the result before calling it. Fn is not
// checked against the real function, so it must match the plug-in's signature exactly.
template <class Fn>
Fn lookup(void* handle, const QString& name) {
  return reinterpret_cast<Fn>(::dlsym(handle, name.toUtf8().constData()));
}

// Keeps a null C string as a null QString, so string concatenation and comparison need no extra
// check.
QString fromC(const char* s) { return s ? QString::fromUtf8(s) : QString(); }

}  // namespace

ProtocolRegistry& ProtocolRegistry::shared() {
  static ProtocolRegistry* r = new ProtocolRegistry();  // never destroyed: plug-ins stay loaded
  return *r;
}

const QList<ProtocolClientSpec>& ProtocolRegistry::fleetSpecs() {
  // Columns in order: runtime type, tpffa backend id (nullopt means no backend step), symbol
  // prefix, library stem, socket stream flag, needs-HTTP flag. loadRow builds symbol names as
  // prefix plus suffix, for example "_version", so a prefix must match the plug-in's exports. Rows
  // are loaded in this order.
  static const QList<ProtocolClientSpec> specs = {
      {"SMB2", QString("smb2"), "quorvane_tarvelplayer_smb_v2_file_client", "tpsmbc", true, false},
      {"SMB3", QString("smb3"), "quorvane_tarvelplayer_smb_v3_file_client", "tpsmb3c", true, false},
      {"SFTP", QString("sftp"), "quorvane_tarvelplayer_sftp_file_client", "tpsftpc", true, false},
      {"NFS", QString("nfs"), "quorvane_tarvelplayer_nfs_v3_file_client", "tpnfsc", true, false},
      {"TPMS", std::nullopt, "quorvane_tarvelplayer_tpms_v3_tcp_media_client", "tpms3c", true, false},
      {"WebDAV", std::nullopt, "quorvane_tarvelplayer_webdav_client", "tpwd", false, true},
      {"DLNA", std::nullopt, "quorvane_tarvelplayer_dlna_upnp_media_client", "tpdmc", false, false},
      {"JELLYFIN", std::nullopt, "quorvane_tarvelplayer_jellyfin_client", "tpjelly", false, false},
      {"EMBY", std::nullopt, "quorvane_tarvelplayer_emby_client", "tpemby", false, false},
      {"IPTV", std::nullopt, "quorvane_tarvelplayer_iptv_m3u_source_client", "tpiptv", false, false},
      {"PODCASTS", std::nullopt, "quorvane_tarvelplayer_podcast_rss_source_client", "tppod", false, false},
  };
  return specs;
}

// ---- library search -------------------------------------------------------------

QString ProtocolRegistry::libraryFileName(const QString& stem) { return "lib" + stem + ".so"; }

QString ProtocolRegistry::executableDir() {
  {
    std::lock_guard<std::mutex> lk(g_exeDirMu);
    // Tests for null rather than empty: a null override restores the real lookup, while an empty
    // but non-null one is returned as is and makes candidatePaths leave out the folders based on
    // the executable.
    if (!g_exeDirOverride.isNull()) return g_exeDirOverride;
  }
  char buf[PATH_MAX];
  // readlink adds no terminator, so one byte of the buffer is kept back for the zero written
  // below.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  buf[n] = 0;
  return parentOf(QString::fromLocal8Bit(buf));
}

void ProtocolRegistry::setExecutableDirForTesting(const QString& dir) {
  std::lock_guard<std::mutex> lk(g_exeDirMu);
  g_exeDirOverride = dir;
}

QStringList ProtocolRegistry::candidatePaths(const QString& stem) {
  const QString file = libraryFileName(stem);
  QStringList out;
  // 1. The explicit folder, used as given.
  const char* env = std::getenv(kFrameworksDirVar);
  // An unset variable and an empty one are treated alike. Order matters throughout this list, as
  // openLibrary stops at the first candidate that opens.
  if (env && *env) out << joinPath(QString::fromLocal8Bit(env), file);
  const QString d = executableDir();
  if (!d.isEmpty()) {
    // 2. The installed layout beside the executable.
    out << joinPath(joinPath(d, kInstallDir), file);
    // 3. A build tree: the marker at its top, found from the executable's folder or
    //    one of its five nearest parents; the plug-ins lie in libs/<stem>/.
    QString dir = d;
    // i = 0 tests the executable's own folder, and 1 to 5 its parents. With the marker in /src/app
    // and the executable in /src/app/build/bin, the third pass (i = 2) finds it and, for stem
    // "tpsftpc", adds /src/app/libs/tpsftpc/libtpsftpc.so. The nearest marker wins, and the climb
    // ends early at "/", whose parent is itself.
    for (int i = 0; i < 6; ++i) {
      if (fileExists(joinPath(dir, kBuildTreeMarker))) {
        out << joinPath(joinPath(dir, "libs/" + stem), file);
        break;
      }
      QString up = parentOf(dir);
      if (up == dir) break;
      dir = up;
    }
  }
  // 4. The loader's own search by file name, last.
  out << file;
  return out;
}

// An empty result means the candidate is accepted; otherwise the text names the first check that
// failed. The checks run on the resolved path, so a link is judged by the file it points to and by
// that file's folder, not by where the link lies.
QString ProtocolRegistry::unsafeCandidateReason(const QString& path) {
  QString real = realPath(path);
  if (real.isEmpty()) return path + " cannot be resolved";
  QString folder = parentOf(real);
  char cwd[PATH_MAX];
  if (::getcwd(cwd, sizeof cwd)) {
    QString here = realPath(QString::fromLocal8Bit(cwd));
    if (!here.isEmpty() && folder == here) return real + " is in the current directory";
  }
  QString why = ownerModeProblem(real, false);
  if (why.isEmpty()) why = ownerModeProblem(folder, true);
  if (why.isEmpty()) why = parentFolderProblem(folder);
  return why;
}

// Returns the first candidate that opens, with its handle, path and an empty error. On failure,
// path and error describe the last attempt, and earlier refusals are appended to the error at the
// end.
LibraryOpenResult ProtocolRegistry::openLibrary(const QString& stem) {
  LibraryOpenResult r;
  r.error = "not found";
  QStringList refused;
  auto refuse = [&](const QString& path, const QString& why) {
    r.path = path;
    r.error = "refused: " + why;
    refused << r.error;
  };
  // Every candidate is checked before the loader sees it, as its constructors run on
  // opening; the bare name stands for the loader's own search, walked here to paths.
  for (const QString& c : candidatePaths(stem)) {
    QStringList paths;
    // Only the bare file name, the last candidate, lacks a slash. It is never given to dlopen as
    // such, since the loader would then pick a file that had not been checked.
    if (c.contains('/')) {
      paths << c;
    } else {
      // Set as soon as a file exists in a search folder, even if it is then refused, so that the
      // "not in the loader's search path" message does not replace the refusal.
      bool seen = false;
      for (const QString& dir : loaderSearchFolders()) {
        const QString at = joinPath(dir, c);
        if (!fileExists(at)) continue;
        seen = true;
        if (dir.startsWith('/')) {
          paths << at;
          continue;
        }
        // A relative folder is read against the current folder, wherever that is.
        QString why = unsafeCandidateReason(at);
        // A relative folder is refused even when the file passes the checks. An empty folder entry
        // lands here too: joinPath then leaves the bare name, which stat reads from the current
        // folder.
        refuse(at, why.isEmpty() ? at + " is found through the relative search folder '" + dir + "'" : why);
      }
      if (!seen) {
        r.path = c;
        r.error = c + ": cannot open shared object file: not in the loader's search path";
      }
    }
    for (const QString& p : paths) {
      if (!fileExists(p)) continue;
      QString why = unsafeCandidateReason(p);
      if (!why.isEmpty()) {
        refuse(p, why);
        continue;
      }
      ::dlerror();
      // RTLD_NOW makes unresolved symbols fail here instead of at a first call later. RTLD_LOCAL
      // keeps a plug-in's names out of the global scope, which matters because the plug-ins share
      // the name tprch_get. The dlerror call above clears any stale message, so the text read
      // after a failure belongs to this dlopen.
      if (void* h = ::dlopen(p.toLocal8Bit().constData(), RTLD_NOW | RTLD_LOCAL)) {
        r.handle = h;
        r.path = p;
        r.error.clear();
        return r;
      }
      r.path = p;
      const char* e = ::dlerror();
      if (e && *e) r.error = QString::fromLocal8Bit(e);
    }
  }
  // A refusal stays visible even when a later candidate failed for another reason.
  for (const QString& why : refused)
    if (!r.error.contains(why)) r.error += "; " + why;
  return r;
}

// ---- boot ----------------------------------------------------------------------

QList<ProtocolLoadStatus> ProtocolRegistry::boot(bool forceReload) {
  {
    // The lock covers just this check. It must be released before loadAll, because loadRow and the
    // relabelling helpers take stateLock themselves and would deadlock on it.
    std::lock_guard<std::mutex> lk(stateLock);
    if (booted && !forceReload) return _statuses;
  }
  HostTransport host = installHostTransport();
  Transport t{host.io, host.http};
  // Both queues are entered, handler registry outside and folder accessor inside, because a single
  // row may register with both engines.
  QList<ProtocolLoadStatus> result = EngineQueue::sync(EngineQueue::Lib::HandlerRegistry, [&] {
    return EngineQueue::sync(EngineQueue::Lib::FolderFileAccessor, [&] { return loadAll(t); });
  });
  std::lock_guard<std::mutex> lk(stateLock);
  _statuses = result;
  booted = true;
  return result;
}

// Hands out a copy. During a forced reload it still returns the previous results, as boot() swaps
// in the new list at the end.
QList<ProtocolLoadStatus> ProtocolRegistry::statuses() const {
  std::lock_guard<std::mutex> lk(stateLock);
  return _statuses;
}

QList<ProtocolLoadStatus> ProtocolRegistry::loadAll(Transport t) {
  // The order is reset, host I/O, built-in handlers, then plug-ins, so a forced reload repeats the
  // whole sequence. dlHandles is left alone, which lets loadRow reuse libraries that are already
  // open.
  tprch_reset();
  if (t.io) tprch_set_io(static_cast<const quorvane_io*>(t.io));
  tprch_register_builtin();
  tpffa_reset();
  QList<ProtocolLoadStatus> out;
  for (const ProtocolClientSpec& row : fleetSpecs()) out << loadRow(row, t);
  return out;
}

// Loads one table row and reports how far it got. loaded means that the library is open, so it can
// be true alongside an error from a later registration step. A failed open returns early and
// stores no handle, so the next forced reload tries that row again.
ProtocolLoadStatus ProtocolRegistry::loadRow(const ProtocolClientSpec& row, Transport t) {
  ProtocolLoadStatus st;
  st.runtimeType = row.runtimeType;
  st.stem = row.stem;
  const QString key = row.runtimeType.toUpper();
  const QString& p = row.prefix;

  void* h = nullptr;
  {
    std::lock_guard<std::mutex> lk(stateLock);
    // Handles are keyed by the type as spelled in the table ("WebDAV"), whereas lastErrorFns and
    // socketSymbols use the upper-case key ("WEBDAV"). A cached handle also means that a changed
    // library file on disk is not picked up by a reload.
    auto it = dlHandles.find(row.runtimeType);
    if (it != dlHandles.end()) h = it->second;
  }
  if (h) {
    st.path = "(cached)";
  } else {
    LibraryOpenResult o = openLibrary(row.stem);
    if (!o.handle) {
      st.path = o.path;
      st.error = o.error;
      return st;
    }
    h = o.handle;
    std::lock_guard<std::mutex> lk(stateLock);
    dlHandles[row.runtimeType] = h;
    st.path = o.path;
  }
  st.loaded = true;

  auto version = lookup<const char* (*)()>(h, p + "_version");
  const char* v = version ? version() : nullptr;
  st.version = v ? QString::fromUtf8(v) : QString("?");

  // Stored before the registration steps, so clientLastError can reach the plug-in even if one of
  // them fails.
  if (auto le = lookup<const char* (*)()>(h, p + "_last_error")) {
    std::lock_guard<std::mutex> lk(stateLock);
    lastErrorFns[key] = le;
  }

  // The transport is handed over before the plug-in's records are fetched and registered. Each
  // setter is optional and skipped if not exported. A row that needs HTTP is offered both
  // _bind_http, which takes the two tables together, and _set_http; without host I/O, just
  // _set_http is tried.
  if (t.io) {
    if (auto setIo = lookup<int32_t (*)(const void*)>(h, p + "_set_io")) setIo(t.io);
    if (row.needsHttpExt && t.http) {
      if (auto bind = lookup<int32_t (*)(const void*, const void*)>(h, p + "_bind_http")) bind(t.io, t.http);
      if (auto setHttp = lookup<int32_t (*)(const void*)>(h, p + "_set_http")) setHttp(t.http);
    }
  } else if (row.needsHttpExt && t.http) {
    if (auto setHttp = lookup<int32_t (*)(const void*)>(h, p + "_set_http")) setHttp(t.http);
  }

  auto get = lookup<const tprch_handler* (*)()>(h, "tprch_get");
  if (!get) {
    st.error = "missing tprch_get symbol";
  } else if (const tprch_handler* rec = get(); !rec) {
    st.error = "tprch_get returned NULL";
  } else {
    QString recType = fromC(rec->runtime_type);
    // If the SMB3 plug-in's record carries another type, say "SMB2", a copy labelled "SMB3" is
    // registered in its place, so that it does not go in under the other name.
    if (row.runtimeType == "SMB3" && recType != "SMB3")
      rec = static_cast<const tprch_handler*>(relabelledHandler(rec, "SMB3"));
    int rc = tprch_register(rec);
    if (rc == 0)
      st.tprchRegistered = true;
    else
      st.error = "tprch_register(" + row.runtimeType + ") rc=" + QString::number(rc) + " " + fromC(tprch_last_error());
  }

  if (row.backendID) {
    auto fn = lookup<const tpffa_backend* (*)()>(h, p + "_tpffa_backend");
    const tpffa_backend* b = fn ? fn() : nullptr;
    if (b) {
      QString id = fromC(b->id);
      // The same relabelling for the backend id, compared in lower case as the table spells it.
      if (*row.backendID == "smb3" && id != "smb3")
        b = static_cast<const tpffa_backend*>(relabelledBackend(b, "smb3"));
      int rc = tpffa_register(b);
      if (rc == 0)
        st.tpffaRegistered = true;
      else if (st.error.isEmpty())
        st.error = "tpffa_register(" + *row.backendID + ") rc=" + QString::number(rc);
    }
  }

  if (row.isSocketStream) {
    // A fresh table is filled without the lock and published at the end, so readers never see it
    // half built. Symbols the plug-in lacks are stored as null, so callers must test a field
    // before calling it.
    auto s = std::make_shared<SocketStreamSymbols>();
    s->connectJson = lookup<decltype(s->connectJson)>(h, p + "_connect_json");
    s->connectHostPortTimeout = lookup<decltype(s->connectHostPortTimeout)>(h, p + "_connect");
    s->mount = lookup<decltype(s->mount)>(h, p + "_mount");
    s->disconnect = lookup<decltype(s->disconnect)>(h, p + "_disconnect");
    s->lastError = lookup<decltype(s->lastError)>(h, p + "_last_error");
    s->cancel = lookup<decltype(s->cancel)>(h, p + "_cancel");
    const QString& rt = row.runtimeType;
    // The suffixes _open, _size, _read_at and _close are the same for every stream type, but they
    // go into different fields, each with its own function type. A new stream type needs a branch
    // in both chains, or these fields stay unset.
    if (rt == "SMB2" || rt == "SMB3") {
      s->openSharePath = lookup<decltype(s->openSharePath)>(h, p + "_open");
    } else if (rt == "SFTP" || rt == "NFS" || rt == "TPMS") {
      s->openSinglePath = lookup<decltype(s->openSinglePath)>(h, p + "_open");
    }
    if (rt == "SMB2" || rt == "SMB3") {
      s->smbSize = lookup<decltype(s->smbSize)>(h, p + "_size");
      s->smbRead = lookup<decltype(s->smbRead)>(h, p + "_read_at");
      s->smbClose = lookup<decltype(s->smbClose)>(h, p + "_close");
    } else if (rt == "SFTP") {
      s->sftpSize = lookup<decltype(s->sftpSize)>(h, p + "_size");
      s->sftpRead = lookup<decltype(s->sftpRead)>(h, p + "_read_at");
      s->sftpClose = lookup<decltype(s->sftpClose)>(h, p + "_close");
    } else if (rt == "NFS") {
      s->nfsSize = lookup<decltype(s->nfsSize)>(h, p + "_size");
      s->nfsRead = lookup<decltype(s->nfsRead)>(h, p + "_read_at");
      s->nfsClose = lookup<decltype(s->nfsClose)>(h, p + "_close");
    } else if (rt == "TPMS") {
      s->sizeNoArg = lookup<decltype(s->sizeNoArg)>(h, p + "_size");
      s->readNoArg = lookup<decltype(s->readNoArg)>(h, p + "_read_at");
      s->closeNoArg = lookup<decltype(s->closeNoArg)>(h, p + "_close");
    }
    std::lock_guard<std::mutex> lk(stateLock);
    // Replaces any table from an earlier boot. Code still holding the old shared_ptr keeps a
    // working table, because the libraries are not closed.
    socketSymbols[key] = std::move(s);
  }
  return st;
}

// Makes a shallow copy with a new type name and leaves the plug-in's own record untouched. The
// other pointers in the copy still lead into the plug-in, so its library must stay open. Must not
// be called with stateLock held, as it takes the lock itself.
const void* ProtocolRegistry::relabelledHandler(const void* record, const char* type) {
  auto* copy = static_cast<tprch_handler*>(std::malloc(sizeof(tprch_handler)));
  char* text = ::strdup(type);
  // If either allocation fails, both are released (free accepts null) and the original record is
  // returned, so registration goes on under the plug-in's own label.
  if (!copy || !text) {
    std::free(copy);
    std::free(text);
    return record;
  }
  std::memcpy(copy, record, sizeof(tprch_handler));
  copy->runtime_type = text;
  std::lock_guard<std::mutex> lk(stateLock);
  // Both blocks are pinned because the engine is given the address of the copy, which must outlive
  // this call.
  pinnedAllocations.push_back(copy);
  pinnedAllocations.push_back(text);
  return copy;
}

// Counterpart of relabelledHandler for tpffa descriptors, replacing id, with the same rules on
// lifetime, locking and failed allocation.
const void* ProtocolRegistry::relabelledBackend(const void* descriptor, const char* id) {
  auto* copy = static_cast<tpffa_backend*>(std::malloc(sizeof(tpffa_backend)));
  char* text = ::strdup(id);
  if (!copy || !text) {
    std::free(copy);
    std::free(text);
    return descriptor;
  }
  std::memcpy(copy, descriptor, sizeof(tpffa_backend));
  copy->id = text;
  std::lock_guard<std::mutex> lk(stateLock);
  pinnedAllocations.push_back(copy);
  pinnedAllocations.push_back(text);
  return copy;
}

// ---- lookups -------------------------------------------------------------------

QString ProtocolRegistry::clientLastError(const QString& runtimeType) const {
  // The pointer is copied out under the lock and called after its release, so plug-in code does
  // not run while stateLock is held. An unknown type gives a null string, and case does not
  // matter: "webdav" finds "WEBDAV".
  const char* (*fn)() = nullptr;
  {
    std::lock_guard<std::mutex> lk(stateLock);
    auto it = lastErrorFns.find(runtimeType.toUpper());
    if (it != lastErrorFns.end()) fn = it->second;
  }
  return fn ? fromC(fn()) : QString();
}

// Returns null for types that are not socket streams and for libraries that have not opened. The
// shared_ptr keeps the table alive even if a reload replaces the map entry.
std::shared_ptr<SocketStreamSymbols> ProtocolRegistry::lookupSocketSymbols(const QString& runtimeType) const {
  std::lock_guard<std::mutex> lk(stateLock);
  auto it = socketSymbols.find(runtimeType.toUpper());
  return it == socketSymbols.end() ? nullptr : it->second;
}

QString ProtocolRegistry::tprchVersion() const {
  // Reads go through the same queue that boot() uses for this engine, so they do not overlap with
  // a reload.
  return EngineQueue::sync(EngineQueue::Lib::HandlerRegistry, [] {
    const char* v = tprch_version();
    return v ? QString::fromUtf8(v) : QString("?");
  });
}

QString ProtocolRegistry::tpffaVersion() const {
  return EngineQueue::sync(EngineQueue::Lib::FolderFileAccessor, [] {
    const char* v = tpffa_version();
    return v ? QString::fromUtf8(v) : QString("?");
  });
}

int ProtocolRegistry::tprchCount() const {
  return EngineQueue::sync(EngineQueue::Lib::HandlerRegistry, [] { return tprch_count(); });
}

int ProtocolRegistry::tpffaBackendCount() const {
  return EngineQueue::sync(EngineQueue::Lib::FolderFileAccessor, [] { return tpffa_backend_count(); });
}

QStringList ProtocolRegistry::tprchRegisteredTypes() const {
  return EngineQueue::sync(EngineQueue::Lib::HandlerRegistry, [] {
    QStringList out;
    // Count and names are read in one queue task, so a reload cannot change the registry between
    // them, and the names are copied to QString before the task ends. Null names are skipped, so
    // the list can be shorter than tprchCount().
    for (int i = 0, n = tprch_count(); i < n; ++i)
      if (const char* s = tprch_runtime_type(i)) out << QString::fromUtf8(s);
    return out;
  });
}

QStringList ProtocolRegistry::tpffaRegisteredIDs() const {
  return EngineQueue::sync(EngineQueue::Lib::FolderFileAccessor, [] {
    QStringList out;
    // Same pattern on the tpffa queue: indexes run from 0 to count - 1, and backends with a null
    // id are left out.
    for (int i = 0, n = tpffa_backend_count(); i < n; ++i)
      if (const char* s = tpffa_backend_id(i)) out << QString::fromUtf8(s);
    return out;
  });
}
