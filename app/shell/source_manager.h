// The saved network sources: their list in the item store, their secrets in
// the credential store, and listing, validating and resolving their items.
// browse, validate and resolvePlayback block on the network: call them off
// the GUI thread.
#pragma once

#include <QString>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "credential_store.h"
#include "file_client.h"
#include "media_source.h"
#include "protocol_client.h"
#include "protocol_stream_bridge.h"
#include "records.h"
#include "store_engine.h"

namespace tpshell {

struct BrowseOutcome {
  std::vector<BrowseItem> items;
  std::optional<std::string> error;
};

// An SFTP server's host key that needs the user: not pinned yet, or not the pinned one.
struct HostKeyCheck {
  std::string presented;  // "SHA256:..."
  std::string pinned;     // the source's pin when the key changed, else empty
  bool changed() const { return !pinned.empty(); }
  bool operator==(const HostKeyCheck &) const = default;
};

struct ValidationOutcome {
  bool ok = false;
  std::string error;
  std::optional<HostKeyCheck> hostKey;
  // A DLNA source named by its description URL (or a UDN without "uuid:"): the UDN the
  // device gives, which the source is to keep.
  std::optional<std::string> adoptedUDN = std::nullopt;
};

struct PlaybackResolution {
  enum class Kind { url, ioBridge, failure };
  Kind kind = Kind::failure;
  std::string url;
  std::map<std::string, std::string> headers;
  std::shared_ptr<ProtocolStreamBridge> bridge;
  std::string title;    // ioBridge: the item's name
  std::string message;  // failure

  static PlaybackResolution failure(std::string m) {
    PlaybackResolution r;
    r.message = std::move(m);
    return r;
  }
};

class SourceManager {
 public:
  // The protocol roads; the defaults go to the shared protocol client and the
  // stream bridge. Tests replace them.
  struct Network {
    // share: put in front of the items named relative to it (SMB), else empty.
    std::function<ProtocolListResult(const QString& backendID, const QString& settings, const QString& path,
                                      const QString& runtimeType, const QString& share)>
        listViaTpffa;
    std::function<ProtocolListResult(const QString& settings, const QString& folderID, const QString& backendID)>
        listViaTprch;
    std::function<ProtocolValidationResult(const QString& backendID, const QString& settings,
                                           const QString& runtimeType)>
        validateViaTpffa;
    std::function<ProtocolValidationResult(const QString& settings)> validateViaTprch;
    std::function<ProtocolStreamURLResult(const QString& settings, const QString& entry)> streamURLViaTprch;
    std::function<ProtocolStreamBridge::OpenResult(const QString& runtimeType, const QString& settings,
                                                   const QString& serverURL, const QString& folder,
                                                   const QString& path, const QString& name, int64_t size,
                                                   const QString& rawJSON)>
        openBridge;
    static Network shared();
  };

  SourceManager(std::shared_ptr<StoreEngine> store, FileClient* files, std::shared_ptr<CredentialStore> credentials,
                Network network = Network::shared());

  CredentialStore& credentials() { return *credentials_; }
  // Before any operation runs.
  void setNetwork(Network n) { net_ = std::move(n); }

  // Reads the saved list. Elements that are not sources are skipped one by
  // one; a text that does not parse is kept as "list.bak".
  std::vector<MediaSource> loadPersisted();
  // The sources of a stored list text, secrets read from credentials. Fills
  // unreadable with the ids whose keyring read failed and ids with every
  // source's id; false when the text is not a JSON array.
  static bool parseList(const std::string& text, CredentialStore& credentials, std::vector<MediaSource>* out,
                        std::set<std::string>* unreadable, std::set<std::string>* ids);
  // Writes the whole list. A source whose secrets could not be read at load
  // keeps its keyring items untouched unless its id is in edited. False when the store
  // could not write the list (it stays in memory).
  bool savePersisted(const std::vector<MediaSource>& sources, const std::set<std::string>& edited = {});
  // Ids whose keyring read failed at the last load.
  std::set<std::string> unreadableSecrets() const;
  // A source whose secrets the keyring did not give at load gets them from a fresh read
  // (the keyring may have been unlocked since); false, with the words in *error, while the
  // keyring still gives nothing, so no server is asked with an empty password.
  bool withKeyringSecrets(MediaSource* source, std::string* error);

  BrowseOutcome browse(const MediaSource& source, const std::string& path, const std::string& tpfsRootKey);
  ValidationOutcome validate(const MediaSource& source, bool forceTprch);
  // The source with the device's UDN as its folder, its settings built again.
  static MediaSource withUDN(MediaSource source, const std::string& udn);
  PlaybackResolution resolvePlayback(const MediaSource& source, const BrowseItem& item);
  // A URL resolution with headers, its redirects walked through the host transport (the
  // engine then opens the final URL without following any): the headers stay only when it
  // is still their origin, and https never leads to http. Blocks; off the main thread.
  static PlaybackResolution followRedirects(PlaybackResolution r);

  // Folders first in natural name order, then the files: through the folder
  // model (hidden names, subtitles, pictures and unsupported files left out)
  // when it takes part and names any, else all in natural name order.
  static std::vector<BrowseItem> order(std::vector<BrowseItem> items, const std::string& backendID,
                                       bool folderModel);
  // How the files reach the folder model: as its items, or written as its listing document
  // (the way of a listing with a name that is not UTF-8). Both order alike otherwise.
  enum class ModelInput { items, document };
  static std::vector<BrowseItem> order(std::vector<BrowseItem> items, const std::string& backendID,
                                       bool folderModel, ModelInput input);
  // The folder model's listing document of the file entries.
  static std::string listingDocument(const std::vector<BrowseItem>& files);
  // The entry document asked for a stream URL when an item has no raw JSON.
  static std::string entryDocument(const BrowseItem& item);
  // The host key named by an SFTP failure text, when it is one about the key.
  static std::optional<HostKeyCheck> hostKeyCheck(const std::string &error);
  // The user's words for a host key that needs them.
  static std::string hostKeyMessage(const HostKeyCheck &k);
  // The settings text with "HostFingerprint" set to the fingerprint.
  static std::string withHostFingerprint(const std::string &settings, const std::string &fingerprint);
  // The SMB share a listing of path sits in: the settings' "Path" first segment, else
  // the path's own first segment; empty at the share list.
  static std::string smbShare(const std::string &settings, const std::string &path);
  // A settings text without "Password", "APIKey" and "ServerKey"; unchanged
  // when it is not a JSON object.
  static std::string settingsWithoutSecrets(const std::string& settings);

  static constexpr const char* kContainer = "sources";
  static constexpr const char* kListKey = "list";
  static constexpr const char* kBackupKey = "list.bak";

 private:
  ValidationOutcome validateSftp(const MediaSource &source);

  std::shared_ptr<StoreEngine> store_;
  FileClient* files_;
  std::shared_ptr<CredentialStore> credentials_;
  Network net_;
  mutable std::mutex mu_;
  std::set<std::string> unreadable_;  // keyring read failed at load
  std::set<std::string> knownIDs_;    // ids of the last good parse or save
};

}  // namespace tpshell
