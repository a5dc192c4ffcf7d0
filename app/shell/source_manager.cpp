/*
 * Loads and saves the user's media sources, lists their folders, checks that they answer, and
 * turns a listed item into something playable. Browsing, validation and playback each work on a
 * copy of the source, first retry secrets the keyring could not give at load time, then branch on
 * the source's kind: the file client for TPFS or an unknown kind, the replaceable Network
 * functions otherwise. Loading must come before saving, since it fills the two sets, guarded by
 * one mutex, that decide which keyring entries a save may touch. Listings are ordered as index
 * lists, so entries move once into the result.
 */
#include "source_manager.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUrl>
#include <QUuid>
#include <QVariantList>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "engine_call.h"
#include "local_library.h"
#include "quorvane_io.h"
#include "tp_json_helpers.h"
#include "tpjson.h"
#include "tpplfm.h"
#include "tpplfm_items.h"

namespace tpshell {

namespace {


QString q(const std::string& s) { return QString::fromStdString(s); }
// QString::toStdString goes through a QByteArray; an ASCII text (most names, paths and raw
// items of a listing) is narrowed straight into its string.
std::string s8(const QString& s) {
  const char16_t* __restrict u = reinterpret_cast<const char16_t*>(s.constData());
  const size_t n = size_t(s.size());
  // ORing all units together lets one comparison after the loop decide: a single unit at or above
  // 0x80 leaves a high bit set. For "aé", 0x61 | 0xE9 is 0xE9, so the slower conversion is taken.
  char16_t any = 0;
  for (size_t i = 0; i < n; ++i) any |= u[i];
  if (any >= 0x80) return s.toStdString();
  std::string out(n, '\0');
  char* __restrict d = out.data();
  for (size_t i = 0; i < n; ++i) d[i] = char(u[i]);
  return out;
}

std::string lower(std::string s) {
  // The cast matters: std::tolower is undefined for negative values, which a plain char holding a
  // non-ASCII byte can be.
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string trimSlashes(const std::string& s) {
  // The bounds close in from both sides and cannot cross: "/a/b//" gives "a/b", and "///" gives an
  // empty string because the second loop stops at b.
  size_t b = 0, e = s.size();
  while (b < e && s[b] == '/') ++b;
  while (e > b && s[e - 1] == '/') --e;
  return s.substr(b, e - b);
}

// A missing member: absent, not a text, or empty.
std::string member(const QVariantMap& o, const char* k) { return s8(tpStr(o.value(k)).value_or(QString())); }

// The settings members that count as secrets. settingsWithoutSecrets strips them before a save,
// and parseList and withKeyringSecrets put them back from freshly built settings, so a new secret
// member has to be listed here to be covered by all three.
const char* const kSecretMembers[] = {"Password", "APIKey", "ServerKey"};

// Opens of one socket-stream library run one at a time: its connection is
// shared by every stream of the process.
std::mutex& openLock(ProtocolKind k) {
  // Indexed by the enum's numeric value, so the value of any kind passed here must stay below 12;
  // the array has to grow with the enum.
  static std::mutex locks[12];
  return locks[static_cast<int>(k)];
}

// The first segment of an SMB path, separators of either kind.
std::string firstSegment(std::string p) {
  // Backslashes become slashes first, so "\media\films" turns into "/media/films", is trimmed to
  // "media/films" and yields "media". Without a separator the whole text is the segment.
  std::replace(p.begin(), p.end(), '\\', '/');
  p = trimSlashes(p);
  return p.substr(0, p.find('/'));
}

// "SHA256:" and the base64 text after it, at the given offset; empty when none is there.
std::string fingerprintAt(const std::string& s, size_t at) {
  static const std::string kTag = "SHA256:";
  // An offset equal to the string's length simply fails to match, while a larger one would make
  // compare throw; after() cannot pass a larger one, as it adds the tag's length to a place where
  // the tag was found.
  if (at == std::string::npos || s.compare(at, kTag.size(), kTag) != 0) return {};
  size_t e = at + kTag.size();
  while (e < s.size() && (std::isalnum(static_cast<unsigned char>(s[e])) || s[e] == '+' || s[e] == '/' || s[e] == '='))
    ++e;
  // The tag with no base64 text behind it counts as no fingerprint, so callers can test for empty
  // alone.
  return e == at + kTag.size() ? std::string() : s.substr(at, e - at);
}

// The fingerprint must follow the tag directly. The search starts at from, which lets a caller
// skip text before the message it has already located.
std::string after(const std::string& s, const std::string& tag, size_t from = 0) {
  const size_t at = s.find(tag, from);
  return at == std::string::npos ? std::string() : fingerprintAt(s, at + tag.size());
}

// The entry's texts move into the item, made in place: a listing's thousands are not
// copied again.
void addEntry(std::vector<BrowseItem>& out, ProtocolEntry&& e, const MediaSource& s) {
  // The values are given by position, so their order must match the fields of BrowseItem. The
  // source's runtime type and id are copied, since many items share them.
  out.push_back(BrowseItem{std::move(e.name), std::move(e.path), e.isFolder, e.size, e.mtimeUnix, std::move(e.url),
                           std::move(e.rawJSON), s.runtimeType, s.id});
}

}  // namespace

SourceManager::Network SourceManager::Network::shared() {
  // Each function looks up the shared client or bridge when it is called, not here, so building
  // the table touches neither. A caller can hand the constructor a table with other functions
  // instead.
  Network n;
  n.listViaTpffa = [](const QString& b, const QString& s, const QString& p, const QString& r, const QString& share) {
    return ProtocolClient::shared().listViaTpffa(b, s, p, r, share);
  };
  n.listViaTprch = [](const QString& s, const QString& f, const QString& b) {
    return ProtocolClient::shared().listViaTprch(s, f, b);
  };
  n.validateViaTpffa = [](const QString& b, const QString& s, const QString& r) {
    return ProtocolClient::shared().validateViaTpffa(b, s, r);
  };
  n.validateViaTprch = [](const QString& s) { return ProtocolClient::shared().validateViaTprch(s); };
  n.streamURLViaTprch = [](const QString& s, const QString& e) {
    return ProtocolClient::shared().streamURLViaTprch(s, e);
  };
  n.openBridge = [](const QString& r, const QString& s, const QString& u, const QString& f, const QString& p,
                    const QString& nm, int64_t size, const QString& raw) {
    return ProtocolStreamBridge::open(r, s, u, f, p, nm, size, raw);
  };
  return n;
}

SourceManager::SourceManager(std::shared_ptr<StoreEngine> store, FileClient* files,
                             std::shared_ptr<CredentialStore> credentials, Network network)
    : store_(std::move(store)), files_(files), credentials_(std::move(credentials)), net_(std::move(network)) {
  // The other methods use credentials_ without a null check, so a missing store is replaced here
  // by one in memory. store_ and files_ get no such substitute.
  if (!credentials_) credentials_ = std::make_shared<MemoryCredentialStore>(false);
}

std::set<std::string> SourceManager::unreadableSecrets() const {
  // The set is copied under the lock, so the caller can walk it while a load or save replaces the
  // original.
  std::lock_guard<std::mutex> l(mu_);
  return unreadable_;
}

// Retries the keyring for a source whose secrets could not be read at load time; any other source
// passes through unchanged. The id stays in unreadable_ even after a good read, so each later call
// reads again until a load or save updates the set.
bool SourceManager::withKeyringSecrets(MediaSource* source, std::string* error) {
  {
    // The lock covers the lookup alone and is released before the keyring is read, so a slow
    // keyring does not block other users of the two sets.
    std::lock_guard<std::mutex> l(mu_);
    if (!unreadable_.count(source->id)) return true;
  }
  const SecretRead pr = credentials_->read(source->id, SecretKind::password);
  const SecretRead kr = credentials_->read(source->id, SecretKind::key);
  // Both reads are judged before either value is applied, so on failure the source is left as it
  // was and only the error text is set.
  if (pr.status == SecretRead::Status::failed || kr.status == SecretRead::Status::failed) {
    *error = "the keyring is locked or unavailable: the password saved for \"" + source->displayName +
             "\" could not be read";
    return false;
  }
  if (pr.status == SecretRead::Status::found) source->password = pr.value;
  // A key stored as empty text becomes no key at all. A read that finds nothing leaves the
  // source's present value in place.
  if (kr.status == SecretRead::Status::found) source->key = kr.value.empty() ? std::nullopt : std::optional(kr.value);
  // The settings carry the secrets the builder puts in for the source's kind.
  const TpJSONObject built = tpJSONObject(q(buildSettingsJSON(source->runtimeType, source->displayName,
                                                              source->serverURL, source->folder, source->userName,
                                                              source->password, source->key)))
                                 .value_or(TpJSONObject());
  // Only the secret members are taken from the built settings; everything else in the saved
  // settings stays, including members the builder does not produce. Settings that are not a JSON
  // object are left alone, though the password and key fields above are still updated.
  if (std::optional<TpJSONObject> o = tpJSONObject(q(source->settingsJSON))) {
    for (const char* m : kSecretMembers)
      if (built.contains(m)) (*o)[m] = built.value(m);
    source->settingsJSON = s8(tpJSONText(*o));
  }
  return true;
}

// Prepares settings for the saved list, where the keyring holds the secrets instead. parseList
// fills them in again on the next load.
std::string SourceManager::settingsWithoutSecrets(const std::string& settings) {
  std::optional<TpJSONObject> o = tpJSONObject(q(settings));
  if (!o) return settings;
  for (const char* m : kSecretMembers) o->remove(m);
  return s8(tpJSONText(*o));
}

// Returns false only when the text as a whole is not a JSON array. Single entries that are not
// objects, or that name no server, are skipped and the rest still load. Results are added to the
// three output containers, which the caller passes in empty.
bool SourceManager::parseList(const std::string& text, CredentialStore& credentials, std::vector<MediaSource>* out,
                              std::set<std::string>* unreadable, std::set<std::string>* ids) {
  QJsonParseError err{};
  const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(text), &err);
  if (err.error != QJsonParseError::NoError || !doc.isArray()) return false;
  for (const QJsonValue& v : doc.array()) {
    if (!v.isObject()) continue;
    const QVariantMap o = v.toObject().toVariantMap();
    // savePersisted writes "serverUrl"; "url" is accepted as a second spelling when the first is
    // missing or empty.
    std::string url = member(o, "serverUrl");
    if (url.empty()) url = member(o, "url");
    if (url.empty()) continue;
    std::string id = member(o, "id");
    // The new id is not written back here, so such an entry gets a different id at each load until
    // a save stores it.
    if (id.empty()) id = s8(QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper());
    std::string name = member(o, "name");
    if (name.empty()) name = url;
    std::string rt = member(o, "runtimeType");
    // The type is brought to its canonical form before it is used, because both the settings
    // builder and the "NFS" comparison below depend on it. An entry without a type counts as TPFS.
    rt = canonicalRuntimeType(rt.empty() ? std::string("TPFS") : rt);
    const std::string folder = member(o, "folder"), user = member(o, "user");

    // A password or key found in the list is a starting value that a keyring entry overrides.
    // savePersisted does not write these two members; it hands the values to the credential store.
    std::string password = member(o, "password");
    std::optional<std::string> key;
    if (std::string k = member(o, "key"); !k.empty()) key = k;
    const SecretRead pr = credentials.read(id, SecretKind::password);
    const SecretRead kr = credentials.read(id, SecretKind::key);
    // One failed read is enough to mark the source, which still loads with whatever the list held.
    // The mark keeps a later save from overwriting its keyring entries and makes
    // withKeyringSecrets try again.
    if (pr.status == SecretRead::Status::failed || kr.status == SecretRead::Status::failed) unreadable->insert(id);
    if (pr.status == SecretRead::Status::found) password = pr.value;
    if (kr.status == SecretRead::Status::found) key = kr.value.empty() ? std::nullopt : std::optional(kr.value);

    std::string settings = member(o, "settings");
    // Built even when the entry has settings of its own, as it supplies the secrets that a save
    // stripped from them.
    const std::string built = buildSettingsJSON(rt, name, url, folder, user, password, key);
    if (settings.empty()) {
      settings = built;
    } else if (std::optional<TpJSONObject> so = tpJSONObject(q(settings))) {
      const TpJSONObject bo = tpJSONObject(q(built)).value_or(TpJSONObject());
      bool changed = false;
      // A secret already present as text in the saved settings wins; only a gap is filled, and
      // only if the builder produces that member for this kind of source.
      for (const char* m : kSecretMembers)
        if (!tpStr(so->value(m)) && bo.contains(m)) {
          (*so)[m] = bo.value(m);
          changed = true;
        }
      // NFS settings saved with the ids 0 and 0 by an older version sign in as the user now.
      if (rt == "NFS" && so->value("UserID").toLongLong() == 0 && so->value("GroupID").toLongLong() == 0 &&
          so->contains("UserID") && so->contains("GroupID") &&
          (bo.value("UserID").toLongLong() != 0 || bo.value("GroupID").toLongLong() != 0)) {
        (*so)["UserID"] = bo.value("UserID");
        (*so)["GroupID"] = bo.value("GroupID");
        changed = true;
      }
      // Settings that needed no addition keep their exact saved text instead of being serialized
      // again.
      if (changed) settings = s8(tpJSONText(*so));
    }
    ids->insert(id);
    out->emplace_back(id, name, rt, url, folder, user, password, key, settings);
  }
  return true;
}

std::vector<MediaSource> SourceManager::loadPersisted() {
  std::vector<MediaSource> out;
  std::set<std::string> unreadable, ids;
  const std::optional<std::string> text = store_->string(kContainer, kListKey);
  // Without a saved list nothing is known, so both sets are emptied and a following save has no
  // keyring entries to clear.
  if (!text) {
    std::lock_guard<std::mutex> l(mu_);
    unreadable_.clear();
    knownIDs_.clear();
    return out;
  }
  // A list that cannot be parsed leaves ids empty. That empties knownIDs_ too, so the next save
  // removes no keyring entries for sources that were merely unreadable here.
  if (!parseList(*text, *credentials_, &out, &unreadable, &ids)) {
    // Keep the text; the next save must not be the only copy's end.
    if (store_->string(kContainer, kBackupKey) != text) store_->setString(kContainer, kBackupKey, *text);
  }
  // The store and the keyring have been read without the lock; it is taken just to swap in the
  // finished sets.
  std::lock_guard<std::mutex> l(mu_);
  unreadable_ = std::move(unreadable);
  knownIDs_ = std::move(ids);
  return out;
}

// Writes secrets to the keyring and the rest to the list. edited names the sources whose secrets
// are to be stored even though the keyring could not be read for them. The work is done on copies
// of the two sets, which replace the originals at the end.
bool SourceManager::savePersisted(const std::vector<MediaSource>& sources, const std::set<std::string>& edited) {
  std::set<std::string> unreadable, known;
  {
    std::lock_guard<std::mutex> l(mu_);
    unreadable = unreadable_;
    known = knownIDs_;
  }
  QVariantList list;
  std::set<std::string> ids;
  for (const MediaSource& s : sources) {
    ids.insert(s.id);
    // A source whose keyring read failed may carry an empty password that is not the real one.
    // Storing it would take the removal branch below and destroy the saved secret, so it is
    // skipped unless the caller lists it as edited.
    const bool untouchable = unreadable.count(s.id) && !edited.count(s.id);
    if (!untouchable) {
      // An empty secret is removed from the keyring, not stored as empty text, so the next load
      // reads it as not found.
      if (s.password.empty()) credentials_->remove(s.id, SecretKind::password);
      else credentials_->write(s.id, SecretKind::password, s.password);
      if (!s.key || s.key->empty()) credentials_->remove(s.id, SecretKind::key);
      else credentials_->write(s.id, SecretKind::key, *s.key);
      // What the keyring should hold is now known from the source itself, so the id no longer
      // needs the retry in withKeyringSecrets.
      unreadable.erase(s.id);
    }
    QVariantMap e;
    e["id"] = q(s.id);
    e["name"] = q(s.displayName);
    e["runtimeType"] = q(s.runtimeType);
    e["serverUrl"] = q(s.serverURL);
    e["folder"] = q(s.folder);
    e["user"] = q(s.userName);
    e["settings"] = q(settingsWithoutSecrets(s.settingsJSON));
    list.push_back(e);
  }
  // Only ids this manager saw in a good list or wrote itself are cleared.
  for (const std::string& id : known)
    if (!ids.count(id)) {
      // With known ids A and B and only A in the new list, both of B's keyring entries go. An id
      // that was never known is not touched.
      credentials_->remove(id, SecretKind::password);
      credentials_->remove(id, SecretKind::key);
      unreadable.erase(id);
    }
  // The result is that of writing the list alone. The sets are replaced whether or not the write
  // succeeds, since the keyring steps above have already run.
  const bool saved = store_->setString(kContainer, kListKey, s8(tpJSONText(list)));
  std::lock_guard<std::mutex> l(mu_);
  unreadable_ = std::move(unreadable);
  knownIDs_ = std::move(ids);
  return saved;
}

std::optional<HostKeyCheck> SourceManager::hostKeyCheck(const std::string& error) {
  // The changed form is tried first and needs both fingerprints. "HOSTKEY_CHANGED: pinned
  // SHA256:AAA but server presented SHA256:BBB" gives presented SHA256:BBB and pinned SHA256:AAA.
  // If either is missing, the text is tried as the unpinned form.
  if (const size_t c = error.find("HOSTKEY_CHANGED: pinned "); c != std::string::npos) {
    HostKeyCheck k{after(error, "but server presented ", c), after(error, "HOSTKEY_CHANGED: pinned ", c)};
    if (!k.presented.empty() && !k.pinned.empty()) return k;
  }
  // With no pinned key the second field stays empty. An error with neither form yields nothing,
  // and the caller then keeps its own error text.
  HostKeyCheck k{after(error, "HOSTKEY_UNPINNED: server presented "), {}};
  if (!k.presented.empty()) return k;
  return std::nullopt;
}

std::string SourceManager::hostKeyMessage(const HostKeyCheck& k) {
  if (k.changed())
    return "The server's host key has changed: the source trusts " + k.pinned + ", the server now presents " +
           k.presented +
           ". The connection was refused: someone may be intercepting it. If the server's key was replaced, remove "
           "the source and add it again.";
  return "The server presents a host key that is not trusted yet: " + k.presented +
         ". Trust it only if it is the key of this server.";
}

std::string SourceManager::withHostFingerprint(const std::string& settings, const std::string& fingerprint) {
  // Settings that do not parse are replaced by an object holding just the fingerprint.
  // validateSftp looks at this same member to decide whether a key is pinned.
  TpJSONObject o = tpJSONObject(q(settings)).value_or(TpJSONObject());
  o["HostFingerprint"] = q(fingerprint);
  return s8(tpJSONText(o));
}

std::string SourceManager::smbShare(const std::string& settings, const std::string& path) {
  // The settings' own path wins over the browsed one: with "Path" set to "/media/films" the share
  // is "media" whatever path holds. If neither has a segment the result is empty.
  if (std::optional<TpJSONObject> o = tpJSONObject(q(settings)))
    if (std::string share = firstSegment(member(*o, "Path")); !share.empty()) return share;
  return firstSegment(path);
}

namespace {

// The folder model's listing document of the files at those indices.
// Items are browse items or listed entries: both have the fields read here.
template <class Items>
std::string listingDocumentOf(const Items& items, const std::vector<size_t>& files) {
  // Written directly: listings can be large.
  tpjson::Writer w(tpjson::Utf8::Replace);
  // The files are written in the order of the index list, not of items. The modification time goes
  // from seconds to milliseconds, so 1700000000 becomes 1700000000000, and a time below 1 is
  // written as -1.
  w.begin_object().key("items").begin_array();
  for (size_t i : files) {
    const auto& f = items[qsizetype(i)];
    w.begin_object()
        .member("folder", false)
        .member("mtime_ms", int64_t(f.mtimeUnix >= 1 ? f.mtimeUnix * 1000 : -1))
        .member("name", f.name)
        .member("size", int64_t(f.size))
        .end_object();
  }
  w.end_array().end_object();
  // If writing failed, the caller still gets a well-formed document, one with no items.
  return w.ok() ? w.take() : std::string("{\"items\":[]}");
}

}  // namespace

// Each item is written as a file, with no look at isFolder, so the caller must leave folders out
// beforehand.
std::string SourceManager::listingDocument(const std::vector<BrowseItem>& files) {
  std::vector<size_t> all(files.size());
  for (size_t i = 0; i < all.size(); ++i) all[i] = i;
  return listingDocumentOf(files, all);
}

// Stands in for the raw JSON of an item that came without one, when resolvePlayback asks for a
// stream URL. The path serves as the id too, and a missing URL is written as empty text.
std::string SourceManager::entryDocument(const BrowseItem& item) {
  QVariantMap m;
  m["id"] = q(item.path);
  m["name"] = q(item.name);
  m["path"] = q(item.path);
  m["url"] = q(item.url.value_or(std::string()));
  return s8(tpJSONText(m));
}

namespace {

// The model's n-th mention of a name is the n-th file of that name in listing order (a
// mention past the last one repeats it; a name no file has is left out).
template <class Items>
void pickByName(const Items& items, const std::vector<size_t>& files,
                const std::vector<std::string>& names, std::vector<size_t>* pick) {
  constexpr size_t kNone = SIZE_MAX;
  // For one name, next is the file its next mention gets and last is the tail where another file
  // of that name is linked on.
  struct Chain {
    size_t next, last;
  };
  // The keys are views into the items' names, so the items must not be moved or changed while this
  // map is in use.
  std::unordered_map<std::string_view, Chain> byText;
  byText.reserve(files.size());
  std::vector<size_t> following(size_t(items.size()), kNone);
  for (size_t i : files) {
    auto [it, added] = byText.try_emplace(items[qsizetype(i)].name, Chain{i, i});
    // The exchange makes i the new tail and returns the old one, which then points to i. Files 4,
    // 7 and 9 of one name give following[4] = 7 and following[7] = 9.
    if (!added) following[std::exchange(it->second.last, i)] = i;
  }
  for (const std::string& n : names)
    if (auto it = byText.find(n); it != byText.end()) {
      // The chain steps forward until its end and then stays: four mentions of the name held by
      // files 4, 7 and 9 pick 4, 7, 9 and 9.
      pick->push_back(it->second.next);
      if (following[it->second.next] != kNone) it->second.next = following[it->second.next];
    }
}

// The files the folder model presents, in its order, appended to pick as indices into
// items; false when it presents none.
template <class Items>
bool modelPick(const Items& items, const std::vector<size_t>& files, const std::string& backendID,
               SourceManager::ModelInput input, std::vector<size_t>* pick) {
  const bool document = input == SourceManager::ModelInput::document;
  std::string doc;
  std::vector<tpplfm_listing_item> listed;
  if (document) {
    doc = listingDocumentOf(items, files);
  } else {
    listed.reserve(files.size());
    for (size_t i : files) {
      const auto& f = items[qsizetype(i)];
      // The entries point into the items' names without copying them, so the items must stay put
      // until the engine call below has returned.
      listed.push_back({f.name.data(), f.name.size(), nullptr, 0, int64_t(f.size),
                        int64_t(f.mtimeUnix >= 1 ? f.mtimeUnix * 1000 : -1), 0});
    }
  }
  struct Answer {
    std::vector<int32_t> at;  // listing indices, when each presented name is its file's own
    std::vector<std::string> names;
  };
  // The model functions take no handle and so share one state. Setting up, loading, sorting and
  // reading back therefore happen in one engine call, and what is needed from the model is copied
  // into the answer before it ends.
  const Answer got = onEngine(EngineQueue::Lib::FolderModel, [&] {
    Answer a;
    tpplfm_set_backend_id(backendID.c_str());
    tpplfm_set_hidden_rules(nullptr, 0);
    if ((document ? tpplfm_load_listing(doc.c_str()) : tpplfm_load_items(listed.data(), listed.size())) != 0)
      return a;
    tpplfm_sort(0, 0);
    const int32_t count = tpplfm_count();
    // Indices are used only for the items form, and only as long as each presented name equals the
    // name of the file its index points to.
    bool own = !document;
    if (own) {
      a.at.reserve(size_t(count));
      for (int32_t i = 0; i < count && own; ++i) {
        const int32_t at = tpplfm_listing_index(i);
        const char* nm = tpplfm_name(i);
        // The model cut a name's trailing separators: such names are matched by text, as
        // a document's are.
        if (!(own = at >= 0 && size_t(at) < files.size() && nm)) break;
        // The model's index counts places in files, not in items: with files {3, 5}, index 1 means
        // item 5.
        const std::string& mine = items[qsizetype(files[size_t(at)])].name;
        // The prefix comparison alone would accept a longer name. Checking for the terminator
        // rules that out: "abc" against "ab" fails at nm[2].
        own = std::strncmp(nm, mine.data(), mine.size()) == 0 && nm[mine.size()] == 0;
        a.at.push_back(at);
      }
    }
    if (!own) {
      // One mismatch drops the indices gathered so far, and the whole answer is read again as
      // names, so the two ways of matching are never mixed in one listing.
      a.at.clear();
      for (int32_t i = 0; i < count; ++i)
        if (const char* nm = tpplfm_name(i)) a.names.emplace_back(nm);
    }
    return a;
  });
  // At most one of the two lists is filled: indices are translated to item places here, names go
  // through pickByName.
  for (int32_t at : got.at) pick->push_back(files[size_t(at)]);
  if (got.at.empty()) pickByName(items, files, got.names, pick);
  return !got.at.empty() || !got.names.empty();
}

// How a listing's files reach the model: a name that is not UTF-8 goes as its document writes it.
template <class Items>
SourceManager::ModelInput modelInput(const Items& items) {
  // One such file name sends the whole listing as a document. Folder names are not checked,
  // because folders are not passed to the model.
  for (const auto& b : items)
    if (!b.isFolder && !tpjson::is_valid_utf8(b.name)) return SourceManager::ModelInput::document;
  return SourceManager::ModelInput::items;
}

// The places of the items shown, in their order: folders first in natural name order, then
// the files the model presents (an item may come twice), else every file by name.
template <class Items>
std::vector<size_t> orderedPicks(const Items& items, const std::string& backendID, bool folderModel,
                                 SourceManager::ModelInput input) {
  std::vector<size_t> folders, files;
  const size_t n = size_t(items.size());
  folders.reserve(n);
  files.reserve(n);
  for (size_t i = 0; i < n; ++i) (items[qsizetype(i)].isFolder ? folders : files).push_back(i);
  auto byName = [&items](size_t a, size_t b) { return naturalLess(items[qsizetype(a)].name, items[qsizetype(b)].name); };
  // The sort is stable, so folders with names that compare equal keep their listing order.
  std::stable_sort(folders.begin(), folders.end(), byName);
  // The folders become the head of the result, and modelPick adds the files behind them. When it
  // returns false it has added nothing, so the fallback below cannot list a file twice.
  std::vector<size_t> pick = std::move(folders);
  if (files.empty() || !folderModel || !modelPick(items, files, backendID, input, &pick)) {
    // No model, or it names none: every file in name order.
    std::stable_sort(files.begin(), files.end(), byName);
    pick.insert(pick.end(), files.begin(), files.end());
  }
  return pick;
}

// The items at the picked places, each added once by make(out, place, last) (last: its
// final pick, so it may move): an item picked twice is copied until then.
template <class Make>
std::vector<BrowseItem> picked(const std::vector<size_t>& pick, size_t count, Make make) {
  // Counts the picks of each item and counts down again while building. For picks 2, 5, 2 the
  // first 2 is made with last false and copied, the final one with last true and moved.
  std::vector<int> uses(count, 0);
  for (size_t i : pick) ++uses[i];
  std::vector<BrowseItem> out;
  out.reserve(pick.size());
  for (size_t i : pick) make(out, i, --uses[i] == 0);
  return out;
}

}  // namespace

std::vector<BrowseItem> SourceManager::order(std::vector<BrowseItem> items, const std::string& backendID,
                                             bool folderModel) {
  // Decided in its own statement because the next line moves items away; within one call the move
  // could happen before the names are looked at.
  const ModelInput input = modelInput(items);
  return order(std::move(items), backendID, folderModel, input);
}

std::vector<BrowseItem> SourceManager::order(std::vector<BrowseItem> items, const std::string& backendID,
                                             bool folderModel, ModelInput input) {
  // The picks are complete before the first item is moved out, so the ordering never reads a name
  // that has gone.
  return picked(orderedPicks(items, backendID, folderModel, input), items.size(),
                [&](std::vector<BrowseItem>& out, size_t i, bool last) {
                  if (last) out.push_back(std::move(items[i]));
                  else out.push_back(items[i]);
                });
}

BrowseOutcome SourceManager::browse(const MediaSource& saved, const std::string& path,
                                    const std::string& tpfsRootKey) {
  BrowseOutcome out;
  MediaSource source = saved;
  if (std::string why; !withKeyringSecrets(&source, &why)) {
    out.error = why;
    return out;
  }
  // A runtime type that maps to no kind is handled like TPFS here, and in validate and
  // resolvePlayback as well.
  const std::optional<ProtocolKind> kind = protocolKindFromRaw(canonicalRuntimeType(source.runtimeType));
  if (!kind || *kind == ProtocolKind::tpfs) {
    std::vector<BrowseItem> got;
    // With a root key the path is taken inside that root. Without one, an empty path lists the
    // source's folders, and any other path is passed in the root key's place.
    if (!tpfsRootKey.empty()) got = files_->browse(source, tpfsRootKey, trimSlashes(path));
    else if (path.empty()) got = files_->folders(source);
    else got = files_->browse(source, trimSlashes(path), std::string());
    // Noted before got is moved into order(). The client's last error is reported only when
    // nothing was listed, so a listing with items carries no error.
    const bool empty = got.empty();
    for (BrowseItem& b : got) {
      b.runtimeType = "TPFS";
      b.sourceID = source.id;
    }
    out.items = order(std::move(got), "tpfs", true);
    if (empty && !files_->lastError.empty()) out.error = files_->lastError;
    return out;
  }
  const std::string backend = lower(rawValue(*kind));
  ProtocolListResult r;
  if (usesTpffaAccessor(*kind)) {
    std::string folder = path.empty() ? std::string("/") : path;
    // An SFTP source starts in its initial path, as its handler lists it.
    if (path.empty() && *kind == ProtocolKind::sftp)
      if (std::optional<TpJSONObject> o = tpJSONObject(q(source.settingsJSON)))
        if (std::string start = member(*o, "Path"); !start.empty()) folder = start;
    // SMB answers inside one share and names items relative to it: the share goes in front.
    const bool smb = *kind == ProtocolKind::smb2 || *kind == ProtocolKind::smb3;
    // The share argument is filled for the two SMB kinds and stays empty for the others.
    r = net_.listViaTpffa(q(backend), q(source.settingsJSON), q(folder), QString::fromLatin1(rawValue(*kind)),
                          smb ? q(smbShare(source.settingsJSON, path)) : QString());
  }
  else
    r = net_.listViaTprch(q(source.settingsJSON), q(path), q(backend));
  if (!r.ok) {
    out.error = r.error.isEmpty() ? "browse failed (rc=" + std::to_string(r.rc) + ")" : s8(r.error);
    return out;
  }
  // These kinds have their files ordered by the folder model; the remaining ones get plain natural
  // name order.
  const bool model = *kind == ProtocolKind::smb2 || *kind == ProtocolKind::smb3 || *kind == ProtocolKind::sftp ||
                     *kind == ProtocolKind::nfs || *kind == ProtocolKind::tpms || *kind == ProtocolKind::webdav;
  // The entries are ordered where they are; only the ones shown become items, each made once.
  out.items = picked(orderedPicks(r.entries, backend, model, modelInput(r.entries)), size_t(r.entries.size()),
                     [&](std::vector<BrowseItem>& items, size_t i, bool last) {
                       ProtocolEntry& e = r.entries[qsizetype(i)];
                       // Only the last pick of an entry may empty it. An earlier pick goes through
                       // a temporary copy, as addEntry takes its entry by moving.
                       if (last) addEntry(items, std::move(e), source);
                       else addEntry(items, ProtocolEntry(e), source);
                     });
  return out;
}

ValidationOutcome SourceManager::validate(const MediaSource& saved, bool forceTprch) {
  MediaSource source = saved;
  if (std::string why; !withKeyringSecrets(&source, &why)) return {false, why};
  const std::optional<ProtocolKind> kind = protocolKindFromRaw(canonicalRuntimeType(source.runtimeType));
  if (!kind || *kind == ProtocolKind::tpfs) {
    if (files_->validate(source)) return {true, {}};
    return {false, files_->lastError.empty() ? std::string("TPFS validation failed") : files_->lastError};
  }
  // Comes before the forceTprch test, so an SFTP source gets the host key check whatever the
  // caller asks for.
  if (*kind == ProtocolKind::sftp) return validateSftp(source);
  ProtocolValidationResult r;
  if (usesTpffaAccessor(*kind) && !forceTprch)
    r = net_.validateViaTpffa(q(lower(rawValue(*kind))), q(source.settingsJSON),
                              QString::fromLatin1(rawValue(*kind)));
  else
    r = net_.validateViaTprch(q(source.settingsJSON));
  ValidationOutcome out{r.ok, s8(r.error)};
  // A device that answers with a different UDN than the settings name is reported to the caller
  // and not applied here; withUDN makes the changed source. An equal or missing UDN reports
  // nothing.
  if (r.ok && *kind == ProtocolKind::dlna) {
    const std::string answered = member(tpJSONObject(r.mergedSettings).value_or(TpJSONObject()), "UDN");
    const std::string asked = member(tpJSONObject(q(source.settingsJSON)).value_or(TpJSONObject()), "UDN");
    if (!answered.empty() && answered != asked) out.adoptedUDN = answered;
  }
  return out;
}

MediaSource SourceManager::withUDN(MediaSource source, const std::string& udn) {
  source.folder = udn;
  // The settings are built anew from the source's fields, not patched, so a member that only the
  // old settings text held does not carry over.
  source.settingsJSON = buildSettingsJSON(source.runtimeType, source.displayName, source.serverURL, source.folder,
                                          source.userName, source.password, source.key);
  return source;
}

ValidationOutcome SourceManager::validateSftp(const MediaSource& source) {
  const TpJSONObject o = tpJSONObject(q(source.settingsJSON)).value_or(TpJSONObject());
  ValidationOutcome out;
  if (member(o, "HostFingerprint").empty()) {
    // The key is asked for by a listing, which the library refuses before it signs in:
    // no password reaches a server the user has not trusted.
    const ProtocolListResult r = net_.listViaTprch(q(source.settingsJSON), QStringLiteral("/"), QStringLiteral("sftp"));
    // Even a listing that succeeds ends in an error here: without a pinned fingerprint this check
    // does not report the source as valid.
    out.error = r.ok               ? std::string("the server's host key is not pinned")
                : r.error.isEmpty() ? "validation failed (rc=" + std::to_string(r.rc) + ")"
                                    : s8(r.error);
  } else {
    const ProtocolValidationResult r = net_.validateViaTprch(q(source.settingsJSON));
    if (r.ok) return {true, {}, std::nullopt};
    out.error = r.error.isEmpty() ? "validation failed (rc=" + std::to_string(r.rc) + ")" : s8(r.error);
  }
  // The fingerprints are taken from the raw error before it is replaced, because the readable
  // message no longer contains the tags hostKeyCheck searches for.
  if ((out.hostKey = hostKeyCheck(out.error))) out.error = hostKeyMessage(*out.hostKey);
  return out;
}

PlaybackResolution SourceManager::resolvePlayback(const MediaSource& saved, const BrowseItem& item) {
  MediaSource source = saved;
  if (std::string why; !withKeyringSecrets(&source, &why)) return PlaybackResolution::failure(why);
  const std::optional<ProtocolKind> kind = protocolKindFromRaw(canonicalRuntimeType(source.runtimeType));
  if (!kind || *kind == ProtocolKind::tpfs) {
    // The file client's listing has to supply the URL for TPFS; there is no second way to obtain
    // one.
    if (!item.url || item.url->empty()) return PlaybackResolution::failure("TPFS item has no URL");
    PlaybackResolution r;
    r.kind = PlaybackResolution::Kind::url;
    r.url = *item.url;
    // The key is for its own server: an item elsewhere gets none.
    if (source.key && !source.key->empty() && tpCredentialsMayGo(source.serverURL, r.url))
      r.headers["Authorization"] = "Bearer " + *source.key;
    return r;
  }
  if (isSocketStream(*kind)) {
    // Held until this block returns, so it covers the opening but not the later reading from the
    // bridge.
    std::lock_guard<std::mutex> l(openLock(*kind));
    ProtocolStreamBridge::OpenResult o =
        net_.openBridge(QString::fromLatin1(rawValue(*kind)), q(source.settingsJSON), q(source.serverURL),
                        q(source.folder), q(item.path), q(item.name), item.size, q(item.rawJSON));
    if (!o.bridge)
      return PlaybackResolution::failure(o.error ? s8(o.error->message) : std::string("unable to open stream"));
    PlaybackResolution r;
    r.kind = PlaybackResolution::Kind::ioBridge;
    r.bridge = std::move(o.bridge);
    r.title = item.name;
    return r;
  }
  // The listing's own JSON is preferred, since it may hold members that entryDocument cannot
  // rebuild from the item.
  const std::string entry = item.rawJSON.empty() ? entryDocument(item) : item.rawJSON;
  const ProtocolStreamURLResult s = net_.streamURLViaTprch(q(source.settingsJSON), q(entry));
  PlaybackResolution r;
  if (s.ok && !s.url.isEmpty()) {
    r.kind = PlaybackResolution::Kind::url;
    r.url = s8(s.url);
    for (auto it = s.headers.begin(); it != s.headers.end(); ++it) r.headers[s8(it.key())] = s8(it.value());
    return r;
  }
  // Used when the service gave no URL: the item's own URL will do if it starts with "http" in any
  // letter case, which includes https. No headers go with it.
  if (item.url && lower(*item.url).rfind("http", 0) == 0) {
    r.kind = PlaybackResolution::Kind::url;
    r.url = *item.url;
    return r;
  }
  return PlaybackResolution::failure(s.error.isEmpty() ? std::string("unable to resolve stream URL")
                                                       : s8(s.error));
}

// The engine opens a stream URL that carries headers without following redirects
// (the headers would go along); the chain is walked here through the host transport,
// which keeps credential headers on their origin and never goes from https to http.
PlaybackResolution SourceManager::followRedirects(PlaybackResolution r) {
  // Results without headers, bridges, failures and other schemes are returned as they came; only
  // an http or https URL with headers is walked.
  const std::string scheme = QUrl(QString::fromStdString(r.url)).scheme().toLower().toStdString();
  if (r.kind != PlaybackResolution::Kind::url || r.headers.empty() || (scheme != "http" && scheme != "https"))
    return r;
  std::vector<std::string> lines;
  for (const auto &[name, value] : r.headers) lines.push_back(name + ": " + value);
  std::string error;
  auto to = QuorvaneIO::shared().resolveStream(r.url, lines, 15000, &error);
  // The URL is redacted before it enters the message, as a stream URL can carry credentials.
  if (!to) return PlaybackResolution::failure("cannot open " + tpRedactedURL(r.url) + ": " + error);
  r.url = to->url;
  // The old headers are dropped and replaced by those the transport returned. Merging would bring
  // back a credential header it had left out for the final address.
  r.headers.clear();
  for (const std::string &l : to->headerLines) {
    // Only the first colon splits, so a value may contain more of them: "X: a:b" gives "X" and
    // "a:b". A line without a colon is skipped, and a name with nothing but blanks behind it gets
    // an empty value.
    const size_t colon = l.find(':');
    if (colon == std::string::npos) continue;
    const size_t value = l.find_first_not_of(' ', colon + 1);
    r.headers[l.substr(0, colon)] = value == std::string::npos ? std::string() : l.substr(value);
  }
  return r;
}

}  // namespace tpshell
