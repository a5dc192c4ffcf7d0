// The application's one access to the item store: two scope files in the store directory,
// typed values of the LOCAL scope, favourites, resume positions and clearing a scope.
// Every change saves the whole store at once; the setters say whether that save held.
// Each save keeps the file it replaces, when that one reads, as the scope's last good copy
// beside it. A scope file that cannot be read is kept aside under a name with the time and
// the last good copy put back in its place; when there is none that reads, that scope
// starts empty (recoveryNotice says which). Temporary files of interrupted saves are
// removed at open. A scope file that is a symbolic link is written through it, its copies
// kept beside the file it names. The engine holds a lock on the store folder from its open
// on: an engine that cannot take it (another player uses the folder) reads the store but
// writes and removes nothing there.
#pragma once

#include <cstdint>
#include <functional>
#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

struct tpis_backend;

namespace tpshell {

class StoreEngine : public std::enable_shared_from_this<StoreEngine> {
 public:
  static std::shared_ptr<StoreEngine> create(const std::string &directory);
  ~StoreEngine();

  bool open();
  std::string version() const;
  const std::string &lastError() const { return lastError_; }
  bool loaded() const { return loaded_; }
  const std::string &directory() const { return directory_; }

  // Set when open() kept a damaged scope file aside: what happened and the kept copy.
  const std::string &recoveryNotice() const { return recoveryNotice_; }

  // The outcome of the last save: empty after a good one, else why it failed.
  const std::string &lastSaveError() const { return lastSaveError_; }
  // Called once, on the first save that fails after a good one, with the reason.
  void setSaveFailureHandler(std::function<void(const std::string &)> h) { onSaveFailure_ = std::move(h); }
  // Called after every save, on the saving thread: empty when it held, else why not.
  void setSaveOutcomeHandler(std::function<void(const std::string &)> h) { onSaveOutcome_ = std::move(h); }

  // True when another player held the store folder's lock at open: nothing is written.
  bool shared() const { return shared_; }
  // What the user is told then; empty otherwise.
  const std::string &sharedNotice() const { return sharedNotice_; }

  bool boolValue(const std::string &container, const std::string &key, bool def) const;
  std::optional<std::string> string(const std::string &container, const std::string &key) const;
  bool setBool(const std::string &container, const std::string &key, bool value);
  bool setString(const std::string &container, const std::string &key, const std::string &value);

  bool isFavourite(const std::string &token) const;
  bool toggleFavourite(const std::string &token, const std::string &displayName, const std::string &metadata);
  int64_t favouriteCount() const;

  int64_t clearScope(bool roaming);

  std::string resumeKey(const std::string &name, const std::string &uri, int64_t size) const;
  // A resume position and the length of the medium it was kept for, in seconds; 0 for
  // what is not stored (records kept before lengths were stored have no length).
  struct ResumeRecord {
    double position = 0;
    double duration = 0;
  };
  double resumePosition(const std::string &key) const;
  ResumeRecord resumeRecord(const std::string &key) const;
  // Stores the position and, when it is known (above 0), the medium's length.
  bool setResumePosition(double seconds, const std::string &key, double durationSeconds = 0);
  // The resume keys and records of many items, in turns of the item store of a
  // batch each: item(i) gives item i's name, uri (NUL-terminated, valid until the
  // next item call) and size; each(i, key, record) takes its answer, in order.
  struct ResumeQuery {
    const char *name = "";
    const char *uri = "";
    int64_t size = 0;
  };
  void resumeEntries(size_t count, const std::function<ResumeQuery(size_t)> &item,
                     const std::function<void(size_t, std::string_view key, const ResumeRecord &)> &each) const;

  std::string scopeFile(int scope) const;
  // The file the scope's data is in: the scope file, or the file its symbolic link names.
  std::string dataFile(int scope) const;
  // The generation the last save replaced, beside the data file.
  std::string lastGoodFile(int scope) const;

  // What tells a file apart from a later one at the same path.
  struct FileId {
    uint64_t dev = 0, ino = 0;
    int64_t size = -1, mtimeNs = 0;
    bool operator==(const FileId &) const = default;
  };

 private:
  explicit StoreEngine(std::string directory);
  bool save();
  bool takeLock();
  void restoreMissing();
  void recoverDamaged();
  std::string refusal(int scope, const std::string &file);
  static int load(void *ctx, int scope, char **data, size_t *len);
  static void release(void *ctx, int scope, char *data);
  static int write(void *ctx, int scope, const char *data, size_t len);

  std::string lastError_;
  bool loaded_ = false;
  std::string directory_;
  std::unique_ptr<tpis_backend> vtable_;
  std::string recoveryNotice_;
  std::string lastSaveError_;
  std::string writeError_;
  // Where the loader reads a scope: its file when unset, nothing stored when empty.
  std::array<std::optional<std::string>, 2> source_;
  // The scope file as this engine last loaded or wrote it: a good one.
  std::array<std::optional<FileId>, 2> goodId_;
  // Why a scope is not saved this run: its last good copy could not be put back, and a
  // save would take its place. The loader then refuses the scope, so the store saves nothing.
  std::array<std::string, 2> blocked_;
  int lockFd_ = -1;
  bool shared_ = false;
  std::string sharedNotice_;
  bool saveFailureReported_ = false;
  std::function<void(const std::string &)> onSaveFailure_;
  std::function<void(const std::string &)> onSaveOutcome_;
};

}  // namespace tpshell
