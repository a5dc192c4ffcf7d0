// Where the passwords and keys of saved sources live. A read tells found,
// absent and failed apart, so a keyring that is locked or not up yet is never
// mistaken for one that holds nothing.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>

namespace tpshell {

enum class SecretKind { password, key };
const char* secretKindName(SecretKind k);  // "password" or "key"

struct SecretRead {
  enum class Status { found, absent, failed };
  Status status = Status::absent;
  std::string value;
};

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  virtual SecretRead read(const std::string& sourceID, SecretKind kind) = 0;
  virtual bool write(const std::string& sourceID, SecretKind kind, const std::string& value) = 0;
  // True when the item is gone afterwards (also when there was none).
  virtual bool remove(const std::string& sourceID, SecretKind kind) = 0;
  // False when secrets last only until the player quits.
  virtual bool persistent() const { return true; }
};

// Secrets held for this run only; also the store of the tests, which can make
// reads of chosen ids fail.
class MemoryCredentialStore : public CredentialStore {
 public:
  explicit MemoryCredentialStore(bool persistent = false) : persistent_(persistent) {}
  SecretRead read(const std::string& sourceID, SecretKind kind) override;
  bool write(const std::string& sourceID, SecretKind kind, const std::string& value) override;
  bool remove(const std::string& sourceID, SecretKind kind) override;
  bool persistent() const override { return persistent_; }

  void failReadsOf(const std::string& sourceID) {
    std::lock_guard<std::mutex> l(mu_);
    failing_.insert(sourceID);
  }
  void healReads() {
    std::lock_guard<std::mutex> l(mu_);
    failing_.clear();
  }
  size_t size() const {
    std::lock_guard<std::mutex> l(mu_);
    return items_.size();
  }
  int writes() const { return writes_; }
  int removals() const { return removals_; }

 private:
  mutable std::mutex mu_;
  bool persistent_;
  std::map<std::pair<std::string, SecretKind>, std::string> items_;
  std::set<std::string> failing_;
  int writes_ = 0, removals_ = 0;
};

// The desktop's Secret Service through libsecret: items keyed by the
// application id, the source id and "password" or "key".
class SecretServiceStore : public CredentialStore {
 public:
  static constexpr const char* kApplicationID = "org.tarvelplayer.TarvelPlayer2027";
  SecretRead read(const std::string& sourceID, SecretKind kind) override;
  bool write(const std::string& sourceID, SecretKind kind, const std::string& value) override;
  bool remove(const std::string& sourceID, SecretKind kind) override;
};

// True when the session bus has (or can start) an owner of the Secret
// Service within timeoutMs.
bool secretServiceAvailable(int timeoutMs = 1500);

// The Secret Service when the probe finds it, else secrets for this run only.
std::unique_ptr<CredentialStore> makeSystemCredentialStore(int probeTimeoutMs = 1500);

}  // namespace tpshell
