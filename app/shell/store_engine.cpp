#include "store_engine.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>
#include <vector>

#include "engine_call.h"
#include "tpis.h"
#include "tpjson.h"

namespace tpshell {
namespace {

constexpr const char *kResumeProp = "resume.position_ms";
// The medium's length beside the position, so a listing can tell how much was watched.
constexpr const char *kDurationProp = "resume.duration_ms";

// The item store keeps the table and its context for the life of the process.
std::shared_ptr<StoreEngine> &currentEngine() {
  static std::shared_ptr<StoreEngine> e;
  return e;
}
std::vector<std::unique_ptr<char[]>> &loadBuffers() {
  static std::vector<std::unique_ptr<char[]>> b;
  return b;
}

std::string copyText(const char *s) { return s ? std::string(s) : std::string(); }

// The rename of a file into place lasts only once its folder is on disk too.
bool syncFolderOf(const std::string &path) {
  const std::string folder = std::filesystem::path(path).parent_path().string();
  int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

using FileId = StoreEngine::FileId;
FileId idOf(const struct stat &st) {
  return {uint64_t(st.st_dev), uint64_t(st.st_ino), int64_t(st.st_size),
          int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

// The whole of a file, or nothing when it cannot be read (missing, a folder, unreadable);
// id, when given, gets what tells this file apart from a later one at the same path.
std::optional<std::string> readWhole(const std::string &path, FileId *id = nullptr) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::string bytes;
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  char buf[65536];
  while (ok) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    bytes.append(buf, size_t(n));
  }
  ::close(fd);
  if (!ok) return std::nullopt;
  if (id) *id = idOf(st);
  return bytes;
}

// A temporary file beside path holding bytes, on disk; its name, or empty with why.
std::string writeTemp(const std::string &path, std::string_view bytes, std::string &why, FileId *id = nullptr) {
  std::string tmp = path + ".tmp-XXXXXX";
  std::vector<char> name(tmp.begin(), tmp.end());
  name.push_back(0);
  int fd = mkstemp(name.data());
  if (fd < 0) {
    why = std::string(std::strerror(errno));
    return {};
  }
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      why = std::string(std::strerror(errno));
      ::close(fd);
      ::unlink(name.data());
      return {};
    }
    off += size_t(n);
  }
  fchmod(fd, 0600);
  struct stat st {};
  if (::fsync(fd) != 0 || ::fstat(fd, &st) != 0 || ::close(fd) != 0) {
    why = std::string(std::strerror(errno));
    ::unlink(name.data());
    return {};
  }
  if (id) *id = idOf(st);
  return name.data();
}

// The file at path, as it is, under the name keep too: a hard link (no copy, no window
// in which path is missing), or a copy where the file system has no links.
bool keepCopy(const std::string &path, const std::string &keep, std::string &why) {
  // A free name for the link, which must not exist yet.
  std::string tmp = keep + ".tmp-XXXXXX";
  int fd = mkstemp(tmp.data());
  if (fd < 0) {
    why = std::string(std::strerror(errno));
    return false;
  }
  ::close(fd);
  ::unlink(tmp.c_str());
  if (::link(path.c_str(), tmp.c_str()) != 0) {
    std::optional<std::string> bytes = readWhole(path);
    if (!bytes) {
      why = "cannot read " + path;
      return false;
    }
    tmp = writeTemp(keep, *bytes, why);
    if (tmp.empty()) return false;
  }
  if (std::rename(tmp.c_str(), keep.c_str()) != 0) {
    why = std::string(std::strerror(errno));
    ::unlink(tmp.c_str());
    return false;
  }
  return true;
}

// Temporary file in the same folder, then rename over the old one. With keep given, the
// file replaced stays under that name (renamed in before the new file, one folder sync).
bool atomicWrite(const std::string &path, std::string_view bytes, std::string &why, FileId *id = nullptr,
                 const std::string &keep = {}) {
  const std::string tmp = writeTemp(path, bytes, why, id);
  if (tmp.empty()) return false;
  if (!keep.empty() && !keepCopy(path, keep, why)) {
    why = "cannot keep the last good copy: " + why;
    ::unlink(tmp.c_str());
    return false;
  }
  if (std::rename(tmp.c_str(), path.c_str()) != 0) {
    why = std::string(std::strerror(errno));
    ::unlink(tmp.c_str());
    return false;
  }
  if (!syncFolderOf(path)) {
    why = "cannot sync the folder: " + std::string(std::strerror(errno));
    return false;
  }
  return true;
}

const char *scopeWord(int scope) { return scope == 0 ? "local" : "roaming"; }

// Whether bytes are a store blob of this version for the scope, as far as the header tells.
bool readsAsBlob(const std::string &bytes, int scope) {
  tpjson::Document d;
  if (!d.parse(bytes, tpjson::MODE_STRICT) || !d.root().is_obj()) return false;
  const tpjson::Value f = d.root().get("format"), v = d.root().get("version"), s = d.root().get("scope");
  return f.is_str() && f.get_str() == "quorvane-item-store" && v.is_uint() && v.get_uint() == 1 && s.is_str() &&
         s.get_str() == scopeWord(scope);
}

// Whether a scope file's text is a store blob of a later version: intact, only newer than
// this player, so it stays where it is (and unwritten) rather than being set aside.
bool newerBlob(const std::string &path) {
  const std::optional<std::string> bytes = readWhole(path);
  tpjson::Document d;
  if (!bytes || !d.parse(*bytes, tpjson::MODE_STRICT) || !d.root().is_obj()) return false;
  const tpjson::Value v = d.root().get("version");
  return (v.is_uint() && v.get_uint() > 1) || (v.is_sint() && v.get_sint() > 1);
}

// Where path ends after its symbolic links (a relative target is read from the link's
// folder); the path itself when it is no link.
std::string followLinks(std::string path) {
  for (int hops = 0; hops < 40; hops++) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    char buf[PATH_MAX];
    const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
    if (n <= 0 || size_t(n) >= sizeof buf) return path;
    std::filesystem::path target(std::string(buf, size_t(n)));
    if (target.is_relative()) target = std::filesystem::path(path).parent_path() / target;
    std::error_code ec;
    const std::filesystem::path folder = std::filesystem::weakly_canonical(target.parent_path(), ec);
    path = (ec ? target : folder / target.filename()).string();
  }
  return path;
}

// A name beside path that already holds path's file as a kept damaged copy (a start that
// kept it and stopped, or could not put the good copy back), or empty.
std::string keptCopyOf(const std::string &path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  const std::filesystem::path p(path);
  const std::string lead = p.filename().string() + ".damaged-";
  std::error_code ec;
  for (const auto &e : std::filesystem::directory_iterator(p.parent_path(), ec)) {
    struct stat other {};
    if (e.path().filename().string().rfind(lead, 0) == 0 && ::lstat(e.path().c_str(), &other) == 0 &&
        S_ISREG(other.st_mode) && other.st_dev == st.st_dev && other.st_ino == st.st_ino)
      return e.path().string();
  }
  return {};
}

// "<file>.damaged-<local time>", with a count added when that name is taken.
std::string keptName(const std::string &path) {
  char stamp[32] = "unknown-time";
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  if (localtime_r(&now, &tm)) std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
  std::string base = path + ".damaged-" + stamp, name = base;
  std::error_code ec;
  for (int i = 2; std::filesystem::exists(name, ec); i++) name = base + "-" + std::to_string(i);
  return name;
}

}  // namespace

std::shared_ptr<StoreEngine> StoreEngine::create(const std::string &directory) {
  return std::shared_ptr<StoreEngine>(new StoreEngine(directory));
}

StoreEngine::StoreEngine(std::string directory) : directory_(std::move(directory)), vtable_(new tpis_backend{}) {
  std::error_code ec;
  std::filesystem::create_directories(directory_, ec);  // a failure shows at the first save
}

StoreEngine::~StoreEngine() {
  if (lockFd_ >= 0) ::close(lockFd_);
}

std::string StoreEngine::scopeFile(int scope) const {
  return directory_ + (scope == 0 ? "/local.json" : "/roaming.json");
}

std::string StoreEngine::dataFile(int scope) const { return followLinks(scopeFile(scope)); }

std::string StoreEngine::lastGoodFile(int scope) const { return dataFile(scope) + ".prev"; }

// An advisory lock on the store folder itself, held while this engine lives; false when
// another holder has it. Where the folder takes no lock (or cannot be opened) the engine
// goes on without one: such a folder's saves fail and say why.
bool StoreEngine::takeLock() {
  if (lockFd_ >= 0) return true;
  const int fd = ::open(directory_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return true;
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
    lockFd_ = fd;
    return true;
  }
  const int e = errno;
  ::close(fd);
  return e != EWOULDBLOCK;
}

bool StoreEngine::open() {
  vtable_->struct_size = 40;
  vtable_->ctx = this;
  vtable_->load = &StoreEngine::load;
  vtable_->release = &StoreEngine::release;
  vtable_->save = &StoreEngine::write;
  // The engine this one replaces lets its lock go first: one engine per process writes.
  onEngine(EngineQueue::Lib::ItemStore, [&] {
    currentEngine() = shared_from_this();
    return tpis_set_backend(vtable_.get());
  });
  blocked_ = {};
  shared_ = !takeLock();
  sharedNotice_ = shared_ ? "Another copy of the player is using the settings in " + directory_ +
                                ", so settings changed here will not be kept."
                          : std::string();
  if (!shared_) {
    // Saves cut short (a crash, a kill) leave their temporary files: none is ever read.
    // One reading of each folder, for the leads of every file kept in it.
    std::map<std::filesystem::path, std::set<std::string>> leads;
    for (int scope = 0; scope < 2; scope++) {
      const std::string data = dataFile(scope);
      for (const std::string &file : {scopeFile(scope), data, data + ".prev"}) {
        const std::filesystem::path p(file);
        leads[p.parent_path()].insert(p.filename().string() + ".tmp-");
      }
    }
    std::error_code ec;
    for (const auto &[folder, wanted] : leads)
      for (const auto &e : std::filesystem::directory_iterator(folder, ec)) {
        const std::string name = e.path().filename().string();
        for (const std::string &lead : wanted)
          if (name.rfind(lead, 0) == 0) {
            std::filesystem::remove(e.path(), ec);
            break;
          }
      }
    restoreMissing();
  }
  int rc = onEngine(EngineQueue::Lib::ItemStore, [] { return tpis_load(); });
  if (rc != 0 && !shared_) {
    recoverDamaged();
    rc = onEngine(EngineQueue::Lib::ItemStore, [] { return tpis_load(); });
  }
  lastError_ = rc == 0 ? std::string() : copyText(onEngine(EngineQueue::Lib::ItemStore, [] { return tpis_last_error(); }));
  for (int scope = 0; scope < 2; scope++)
    if (onEngine(EngineQueue::Lib::ItemStore, [scope] { return tpis_scope_load_failed(scope); }) == 1) goodId_[scope] = {};
  loaded_ = rc == 0;
  return loaded_;
}

// Why the store refuses a scope's blob read from file, or empty when it takes it. The other
// scope reads as nothing stored: open() loads both again from their files afterwards.
std::string StoreEngine::refusal(int scope, const std::string &file) {
  source_[scope] = file;
  source_[1 - scope] = "";
  std::string why = onEngine(EngineQueue::Lib::ItemStore, [scope] {
    tpis_load();
    return tpis_scope_load_failed(scope) == 1 ? copyText(tpis_last_error()) : std::string();
  });
  source_[0].reset();
  source_[1].reset();
  return why;
}

namespace {
// "2026-12-27 11:40:05": when a file was last written, in local time.
std::string writtenAt(const std::string &path) {
  struct stat st {};
  std::tm tm{};
  char text[32] = "an unknown time";
  if (::stat(path.c_str(), &st) == 0 && localtime_r(&st.st_mtime, &tm))
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
  return text;
}
}  // namespace

namespace {
const char *scopeSettings(int scope) { return scope == 0 ? "The local settings" : "The roaming settings"; }
}  // namespace

// A scope file missing beside a last good copy that reads: a start that set the damaged
// file aside and stopped before the good copy was back. The copy is put back; when it cannot
// be, the scope is not saved this run, since a save would take the copy's place.
void StoreEngine::restoreMissing() {
  for (int scope = 0; scope < 2; scope++) {
    const std::string path = dataFile(scope), prev = lastGoodFile(scope);
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 || errno != ENOENT) continue;
    std::error_code ec;
    if (!std::filesystem::is_regular_file(prev, ec) || !refusal(scope, prev).empty()) continue;
    const std::optional<std::string> bytes = readWhole(prev);
    std::string why = "cannot read it";
    std::string notice = std::string(scopeSettings(scope)) + " were missing";
    if (bytes && atomicWrite(path, *bytes, why)) {
      notice += "; they were restored from the copy of " + writtenAt(prev) + "; changes made after it are lost.";
    } else {
      blocked_[scope] = "the last good copy " + prev + " could not be put back (" + why + ")";
      notice += " and " + blocked_[scope] +
                ", so the player started without them and saves no settings until a later start puts it back.";
    }
    if (!recoveryNotice_.empty()) recoveryNotice_ += "\n";
    recoveryNotice_ += notice;
  }
}

// Each scope whose file the store refuses (not JSON, not a store blob, invalid text) is
// kept aside, never deleted, and its last good copy put back in its place; when that copy
// does not read either, it is kept aside too and the scope starts empty. With a good copy
// the damaged file gets its second name before the good bytes replace it, so a start after
// any step finds the good copy in place or the damaged file beside it; when the good copy
// cannot be put back, both stay as they are and nothing is saved this run.
void StoreEngine::recoverDamaged() {
  // Asked before any scope is read again: each reading sets both flags anew.
  std::array<bool, 2> failed{};
  for (int scope = 0; scope < 2; scope++)
    failed[scope] = onEngine(EngineQueue::Lib::ItemStore, [scope] { return tpis_scope_load_failed(scope); }) == 1;
  for (int scope = 0; scope < 2; scope++) {
    if (!failed[scope]) continue;
    const std::string path = dataFile(scope), prev = lastGoodFile(scope);
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec) || newerBlob(path)) continue;
    const std::string why = refusal(scope, path);
    const std::string lead = std::string(scopeSettings(scope)) + " could not be read (" + why + ")";
    const bool havePrev = std::filesystem::is_regular_file(prev, ec);
    const std::string prevWhy = havePrev ? refusal(scope, prev) : std::string();
    std::string notice;
    if (havePrev && prevWhy.empty()) {
      std::string kept = keptCopyOf(path), keepWhy;
      if (kept.empty() && !keepCopy(path, kept = keptName(path), keepWhy)) {
        blocked_[scope] = "the damaged file could not be kept aside (" + keepWhy + ")";
        notice = lead + " and " + blocked_[scope] +
                 ", so the player started without them and saves no settings until a later start restores them.";
      } else {
        syncFolderOf(kept);
        notice = lead + "; they were kept as " + kept;
        const std::optional<std::string> bytes = readWhole(prev);
        std::string writeWhy = "cannot read it";
        if (bytes && atomicWrite(path, *bytes, writeWhy)) {
          notice += " and the settings were restored from the copy of " + writtenAt(prev) +
                    "; changes made after it are lost.";
        } else {
          blocked_[scope] = "the last good copy " + prev + " could not be put back (" + writeWhy + ")";
          notice += " and " + blocked_[scope] +
                    ", so the player started without them and saves no settings until a later start puts it back.";
        }
      }
    } else {
      const std::string kept = keptName(path);
      if (std::rename(path.c_str(), kept.c_str()) != 0) continue;
      syncFolderOf(kept);
      notice = lead + "; they were kept as " + kept;
      if (havePrev) {
        const std::string keptPrev = keptName(prev);
        const bool moved = std::rename(prev.c_str(), keptPrev.c_str()) == 0;
        if (moved) syncFolderOf(keptPrev);
        notice += " and the last good copy could not be read either (" + prevWhy + ")" +
                  (moved ? "; it was kept as " + keptPrev + " " : " ") + "and the player started without them.";
      } else {
        notice += " and the player started without them.";
      }
    }
    if (!recoveryNotice_.empty()) recoveryNotice_ += "\n";
    recoveryNotice_ += notice;
  }
}

int StoreEngine::load(void *ctx, int scope, char **data, size_t *len) {
  if (!ctx) return 2;
  auto *self = static_cast<StoreEngine *>(ctx);
  const int s = scope == 0 ? 0 : 1;
  const std::optional<std::string> &from = self->source_[s];
  if (from && from->empty()) return 1;
  // Refused, so that no save takes the place of a last good copy not put back.
  if (!from && !self->blocked_[s].empty()) return 2;
  FileId id;
  std::optional<std::string> bytes = readWhole(from ? *from : self->dataFile(s), &id);
  if (!bytes) return 1;
  // The bytes as they are: the store's strict reader refuses invalid UTF-8 at its place,
  // where a repaired text would move everything after it and cut the end off.
  const size_t n = bytes->size();
  std::unique_ptr<char[]> buf(new char[n + 1]);
  std::memcpy(buf.get(), bytes->data(), n);
  buf[n] = 0;
  if (data) *data = buf.get();
  if (len) *len = n;
  loadBuffers().push_back(std::move(buf));
  if (!from) self->goodId_[s] = id;
  return 0;
}

void StoreEngine::release(void *, int, char *) {}

int StoreEngine::write(void *ctx, int scope, const char *data, size_t len) {
  if (!ctx || !data) return -1;
  auto *self = static_cast<StoreEngine *>(ctx);
  const int s = scope == 0 ? 0 : 1;
  // Through a symbolic link to the file it names, which stays a link.
  const std::string path = self->dataFile(s);
  // The file replaced stays as the last good copy, when it is one: the one this engine
  // loaded or wrote, or one that reads as a store blob.
  std::optional<std::string> current;
  struct stat st {};
  bool keep = ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  if (keep && !(self->goodId_[s] && *self->goodId_[s] == idOf(st)))
    keep = (current = readWhole(path)) && readsAsBlob(*current, s);
  std::string why;
  FileId written;
  if (!atomicWrite(path, tpjson::sanitize_utf8(std::string_view(data, len)), why, &written,
                   keep ? self->lastGoodFile(s) : std::string())) {
    self->writeError_ = path + ": " + why;
    return -1;
  }
  self->goodId_[s] = written;
  return 0;
}

bool StoreEngine::save() {
  writeError_.clear();
  if (shared_) {
    // Said once at start; the change stays in memory only.
    lastSaveError_ = sharedNotice_;
    if (onSaveOutcome_) onSaveOutcome_(lastSaveError_);
    return false;
  }
  int rc = onEngine(EngineQueue::Lib::ItemStore, [] { return tpis_save(); });
  if (rc == 0) {
    lastSaveError_.clear();
    saveFailureReported_ = false;
    if (onSaveOutcome_) onSaveOutcome_(lastSaveError_);
    return true;
  }
  lastSaveError_ = writeError_.empty() ? copyText(onEngine(EngineQueue::Lib::ItemStore, [] { return tpis_last_error(); })) : writeError_;
  // Refused before any write: a scope whose file did not read at open is never overwritten.
  for (int s = 0; writeError_.empty() && s < 2; s++) {
    if (!blocked_[s].empty()) {
      lastSaveError_ = scopeFile(s) + ": " + blocked_[s];
      break;
    }
    if (onEngine(EngineQueue::Lib::ItemStore, [s] { return tpis_scope_load_failed(s); }) == 1) {
      lastSaveError_ = scopeFile(s) + ": " + lastSaveError_;
      break;
    }
  }
  if (onSaveOutcome_) onSaveOutcome_(lastSaveError_);
  if (!saveFailureReported_) {
    saveFailureReported_ = true;
    if (onSaveFailure_) onSaveFailure_(lastSaveError_);
  }
  return false;
}

std::string StoreEngine::version() const { return copyText(onEngine(EngineQueue::Lib::ItemStore, [] { return tpis_version(); })); }

bool StoreEngine::boolValue(const std::string &c, const std::string &k, bool def) const {
  int out = 0;
  int rc = onEngine(EngineQueue::Lib::ItemStore, [&] { return tpis_get_bool(0, c.c_str(), k.c_str(), &out); });
  return rc == 0 ? out != 0 : def;
}

std::optional<std::string> StoreEngine::string(const std::string &c, const std::string &k) const {
  return onEngine(EngineQueue::Lib::ItemStore, [&]() -> std::optional<std::string> {
    const char *out = nullptr;
    if (tpis_get_str(0, c.c_str(), k.c_str(), &out) == 0 && out) return std::string(out);
    return std::nullopt;
  });
}

bool StoreEngine::setBool(const std::string &c, const std::string &k, bool v) {
  int rc = onEngine(EngineQueue::Lib::ItemStore, [&] { return tpis_set_bool(0, c.c_str(), k.c_str(), v ? 1 : 0); });
  return save() && rc == 0;
}

bool StoreEngine::setString(const std::string &c, const std::string &k, const std::string &v) {
  int rc = onEngine(EngineQueue::Lib::ItemStore, [&] { return tpis_set_str(0, c.c_str(), k.c_str(), v.c_str()); });
  return save() && rc == 0;
}

bool StoreEngine::isFavourite(const std::string &token) const {
  if (token.empty()) return false;
  return onEngine(EngineQueue::Lib::ItemStore, [&] { return tpis_fav_contains(token.c_str()); }) == 1;
}

bool StoreEngine::toggleFavourite(const std::string &token, const std::string &displayName,
                                  const std::string &metadata) {
  if (token.empty()) return false;
  bool now = onEngine(EngineQueue::Lib::ItemStore, [&] {
    if (tpis_fav_contains(token.c_str()) == 1) {
      tpis_fav_remove(token.c_str());
      return false;
    }
    tpis_fav_add(token.c_str(), metadata.c_str(), displayName.c_str());
    return true;
  });
  save();
  return now;
}

int64_t StoreEngine::favouriteCount() const {
  return onEngine(EngineQueue::Lib::ItemStore, [] { return tpis_fav_count(nullptr); });
}

int64_t StoreEngine::clearScope(bool roaming) {
  int s = roaming ? 1 : 0;
  int64_t removed = onEngine(EngineQueue::Lib::ItemStore, [&] {
    std::vector<std::string> containers;
    for (int i = 0; i < tpis_container_count(s); i++)
      if (const char *n = tpis_container_at(s, i)) containers.emplace_back(n);
    int64_t count = 0;
    for (const auto &c : containers) {
      std::vector<std::string> keys;
      for (int j = 0; j < tpis_key_count(s, c.c_str()); j++)
        if (const char *k = tpis_key_at(s, c.c_str(), j)) keys.emplace_back(k);
      for (const auto &k : keys)
        if (tpis_remove(s, c.c_str(), k.c_str()) == 0) count++;
    }
    return count;
  });
  save();
  return removed;
}

std::string StoreEngine::resumeKey(const std::string &name, const std::string &uri, int64_t size) const {
  return copyText(onEngine(EngineQueue::Lib::ItemStore, [&] { return tpis_item_hash_key(name.c_str(), uri.c_str(), size); }));
}

namespace {
// Whether any item of the local scope has a property (the store's statistics).
bool hasItemProperties() {
  tpjson::Document d;
  const char *t = tpis_stats_json();
  if (!t || !d.parse(t, tpjson::MODE_STRICT)) return true;
  const tpjson::Value n = d.root().get("local").get("items");
  return !(n.is_uint() && n.get_uint() == 0) && !(n.is_sint() && n.get_sint() == 0);
}

double secondsOf(const char *text);

// The resume record of every item that has a position, from the local scope's dump.
bool storedPositions(std::unordered_map<std::string, StoreEngine::ResumeRecord> &out) {
  const char *t = tpis_dump_json(0);
  tpjson::Document d;
  if (!t || !d.parse(t, tpjson::MODE_STRICT)) return false;
  const tpjson::Value items = d.root().get("item_props");
  if (!items.is_obj()) return false;
  for (tpjson::Member m : items.members()) {
    const tpjson::Value v = m.value.get(kResumeProp);
    if (!v.is_str()) continue;
    const double pos = secondsOf(std::string(v.get_str()).c_str());
    if (pos == 0) continue;
    const tpjson::Value dur = m.value.get(kDurationProp);
    out.emplace(std::string(m.key),
                StoreEngine::ResumeRecord{pos, dur.is_str() ? secondsOf(std::string(dur.get_str()).c_str()) : 0});
  }
  return true;
}

// Seconds of a stored milliseconds text; 0 when it is absent or not a number.
double secondsOf(const char *text) {
  if (!text || !*text) return 0;
  const char *end = text + std::strlen(text);
  double ms = 0;
  auto r = std::from_chars(text, end, ms);
  if (r.ec != std::errc() || r.ptr != end) return 0;
  return ms / 1000.0;
}

// Whole milliseconds of seconds: not a number or below 0 gives 0, too large for 64 bits clamps.
std::string millisecondsText(double seconds) {
  const double ms = std::isfinite(seconds) ? (seconds >= 0 ? seconds : 0) * 1000.0 : (seconds > 0 ? 9.2e18 : 0);
  return std::to_string(ms >= 9.2e18 ? INT64_MAX : int64_t(ms));
}

// On the item store's queue.
StoreEngine::ResumeRecord recordOf(const std::string &key) {
  return {secondsOf(tpis_item_prop_get(key.c_str(), kResumeProp)),
          secondsOf(tpis_item_prop_get(key.c_str(), kDurationProp))};
}
}  // namespace

double StoreEngine::resumePosition(const std::string &key) const { return resumeRecord(key).position; }

StoreEngine::ResumeRecord StoreEngine::resumeRecord(const std::string &key) const {
  return onEngine(EngineQueue::Lib::ItemStore, [&] { return recordOf(key); });
}

void StoreEngine::resumeEntries(size_t count, const std::function<ResumeQuery(size_t)> &item,
                                const std::function<void(size_t, std::string_view, const ResumeRecord &)> &each) const {
  // Batches keep other callers of the item store (the GUI thread among them) waiting briefly.
  constexpr size_t kBatch = 4096;
  std::string key;
  // The stored records, read once from the local scope's dump; asked item by item
  // only when the dump cannot be read.
  std::unordered_map<std::string, ResumeRecord> stored;
  bool perItem = false;
  for (size_t from = 0; from < count; from += kBatch) {
    const size_t to = std::min(count, from + kBatch);
    onEngine(EngineQueue::Lib::ItemStore, [&] {
      if (from == 0 && hasItemProperties()) perItem = !storedPositions(stored);
      for (size_t i = from; i < to; ++i) {
        const ResumeQuery q = item(i);
        // The key is the store's returned text, replaced by its next call: copy it first.
        const char *k = tpis_item_hash_key(q.name, q.uri, q.size);
        key.assign(k ? k : "");
        ResumeRecord r;
        if (perItem) {
          r = recordOf(key);
        } else if (!stored.empty()) {
          const auto it = stored.find(key);
          if (it != stored.end()) r = it->second;
        }
        each(i, key, r);
      }
    });
  }
}

bool StoreEngine::setResumePosition(double seconds, const std::string &key, double durationSeconds) {
  const std::string position = millisecondsText(seconds);
  const bool withDuration = std::isfinite(durationSeconds) && durationSeconds > 0;
  const std::string duration = withDuration ? millisecondsText(durationSeconds) : std::string();
  int rc = onEngine(EngineQueue::Lib::ItemStore, [&] {
    int r = tpis_item_prop_set(key.c_str(), kResumeProp, position.c_str());
    if (r == 0 && withDuration) r = tpis_item_prop_set(key.c_str(), kDurationProp, duration.c_str());
    return r;
  });
  return save() && rc == 0;
}

}  // namespace tpshell
