/*
 * Describes network media sources: it maps loosely written protocol names to one canonical text,
 * keeps the display facts of each protocol, and builds the JSON settings document for a source.
 * Both MediaSource constructors settle the runtime type first and then derive the settings from
 * their own fields, unless the caller supplies a finished document. buildSettingsJSON starts with
 * fields common to the protocols and then branches on the canonical type, since each protocol
 * expects its own keys.
 */
#include "media_source.h"

#include "tp_json_helpers.h"
#include "tpfsc.h"

#include <QString>
#include <QRegularExpression>
#include <QStringList>
#include <QUrl>

#include <functional>

#include <unistd.h>

namespace tpshell {

namespace {

// Up to three spellings for one kind; unused places are null and must be skipped when reading.
struct Alias {
  const char* names[3];
  ProtocolKind kind;
};

// Spellings must be upper case, because canonicalRuntimeType raises its input before comparing.
const Alias kAliases[] = {
    {{"TPFS"}, ProtocolKind::tpfs},
    {{"SMB2", "SMB"}, ProtocolKind::smb2},
    {{"SMB3"}, ProtocolKind::smb3},
    {{"SFTP"}, ProtocolKind::sftp},
    {{"NFS", "NFS3", "NFSV3"}, ProtocolKind::nfs},
    {{"TPMS", "TPMS3", "TPMSV3"}, ProtocolKind::tpms},
    {{"WEBDAV"}, ProtocolKind::webdav},
    {{"JELLYFIN"}, ProtocolKind::jellyfin},
    {{"EMBY"}, ProtocolKind::emby},
    {{"DLNA", "UPNP"}, ProtocolKind::dlna},
    {{"IPTV", "M3U"}, ProtocolKind::iptv},
    {{"PODCAST", "PODCASTS", "RSS"}, ProtocolKind::podcasts},
};

// Passes the length explicitly, as a string_view need not end in NUL.
QString q(std::string_view s) { return QString::fromUtf8(s.data(), qsizetype(s.size())); }

// Strips c from both ends only: "/a/b/" becomes "a/b", and a text made wholly of c becomes empty.
QString trimChar(QString s, QChar c) {
  qsizetype b = 0, e = s.size();
  while (b < e && s[b] == c) ++b;
  while (e > b && s[e - 1] == c) --e;
  return s.mid(b, e - b);
}

// An optional sign, then digits only.
std::optional<int64_t> decimal(const QString& s) {
  // The pattern is stricter than toLongLong, which would ignore blanks around the number.
  static const QRegularExpression re(QStringLiteral("^[+-]?[0-9]+$"));
  if (!re.match(s).hasMatch()) return std::nullopt;
  bool ok = false;
  const qlonglong v = s.toLongLong(&ok);
  // A number too large for 64 bits clears ok and gives nothing, as malformed text does.
  return ok ? std::optional<int64_t>(v) : std::nullopt;
}

struct Parsed {
  QString scheme, host, path;
  // -1 means the address names no port, the same value QUrl::port returns.
  int port = -1;
};

// A server address as a URL: nothing when it is empty or not a URL. A text
// without a scheme parses as a path with no host.
std::optional<Parsed> parseServer(const QString& s) {
  if (s.isEmpty()) return std::nullopt;
  QUrl u(s, QUrl::StrictMode);
  if (!u.isValid()) return std::nullopt;
  return Parsed{u.scheme(), u.host(), u.path(), u.port()};
}

}  // namespace

const std::vector<ProtocolKind>& allProtocolKinds() {
  static const std::vector<ProtocolKind> all = {
      ProtocolKind::tpfs,   ProtocolKind::smb2,     ProtocolKind::smb3, ProtocolKind::sftp,
      ProtocolKind::nfs,    ProtocolKind::tpms,     ProtocolKind::webdav, ProtocolKind::jellyfin,
      ProtocolKind::emby,   ProtocolKind::dlna,     ProtocolKind::iptv, ProtocolKind::podcasts};
  return all;
}

// These texts go into settings documents and are what protocolKindFromRaw matches, so changing one
// would stop it recognising the stored form. The return after the switch covers values outside the
// enum.
const char* rawValue(ProtocolKind k) {
  switch (k) {
    case ProtocolKind::tpfs: return "TPFS";
    case ProtocolKind::smb2: return "SMB2";
    case ProtocolKind::smb3: return "SMB3";
    case ProtocolKind::sftp: return "SFTP";
    case ProtocolKind::nfs: return "NFS";
    case ProtocolKind::tpms: return "TPMS";
    case ProtocolKind::webdav: return "WebDAV";
    case ProtocolKind::jellyfin: return "JELLYFIN";
    case ProtocolKind::emby: return "EMBY";
    case ProtocolKind::dlna: return "DLNA";
    case ProtocolKind::iptv: return "IPTV";
    case ProtocolKind::podcasts: return "PODCASTS";
  }
  return "TPFS";
}

// The match is exact, case included: "WebDAV" is found and "webdav" is not. Free text should go
// through protocolKindFrom, which canonicalises it first.
std::optional<ProtocolKind> protocolKindFromRaw(std::string_view raw) {
  for (ProtocolKind k : allProtocolKinds())
    if (raw == rawValue(k)) return k;
  return std::nullopt;
}

// Case and surrounding blanks are ignored when matching, so " smb " gives "SMB2" and "nfsv3" gives
// "NFS". Text that matches no alias comes back unchanged rather than replaced, which keeps an
// unknown type intact.
std::string canonicalRuntimeType(std::string_view text) {
  const QString u = q(text).trimmed().toUpper();
  for (const Alias& a : kAliases)
    for (const char* n : a.names)
      if (n && u == QLatin1String(n)) return rawValue(a.kind);
  if (text.empty()) return "TPFS";
  return std::string(text);
}

ProtocolKind protocolKindFrom(std::string_view text) {
  // Unknown types fall back to tpfs here, although canonicalRuntimeType keeps their text; "ftp"
  // stays "ftp" as a type but behaves as tpfs for display and the flags.
  return protocolKindFromRaw(canonicalRuntimeType(text)).value_or(ProtocolKind::tpfs);
}

namespace {
struct KindInfo {
  const char* display;
  const char* icon;
  const char* url;
  const char* folder;
  bool usesFolder, usesCredentials, socketStream, accessor;
};
const KindInfo& info(ProtocolKind k) {
  // Rows are found by the numeric value of the kind, so their order must match the enum and a new
  // kind needs a row at its own position; there is no bounds check.
  static const KindInfo t[] = {
      {"TPFS (HTTP)", "network-server", "http://192.168.1.90:3323", "Folder / Root (optional)", true, false, false, false},
      {"SMB v2", "folder-remote", "smb://192.168.1.205/personal_1", "Share name (optional if in URL)", true, true, true, true},
      {"SMB v3", "folder-remote", "smb://192.168.1.205/personal_1", "Share name (optional if in URL)", true, true, true, true},
      {"SFTP", "security-high", "sftp://192.168.1.100:22/media", "Initial path (e.g. /)", true, true, true, true},
      {"NFS v3", "network-workgroup", "nfs://192.168.1.205/export/media", "Export path (e.g. /export)", true, false, true, true},
      {"TPMS v3 (TCP)", "network-transmit-receive", "tpms://192.168.1.90:3320", "Folder / Root (optional)", false, false, true, false},
      {"WebDAV", "applications-internet", "http://192.168.1.205:5005/media", "Base path (optional)", true, true, false, false},
      {"Jellyfin", "video-x-generic", "http://192.168.1.100:8096", "Folder / Root (optional)", false, true, false, false},
      {"Emby", "video-x-generic", "http://192.168.1.100:8096", "Folder / Root (optional)", false, true, false, false},
      {"DLNA / UPnP", "video-display", "dlna://uuid:device-udn", "Device UDN", true, false, false, false},
      {"IPTV (M3U)", "network-wireless", "http://host/playlist.m3u", "Folder / Root (optional)", false, false, false, false},
      {"Podcasts (RSS)", "audio-x-generic", "https://host/feed.xml", "Folder / Root (optional)", false, false, false, false},
  };
  return t[static_cast<int>(k)];
}
}  // namespace

const char* displayName(ProtocolKind k) { return info(k).display; }
const char* iconName(ProtocolKind k) { return info(k).icon; }
const char* urlPlaceholder(ProtocolKind k) { return info(k).url; }
const char* folderPlaceholder(ProtocolKind k) { return info(k).folder; }
bool usesFolder(ProtocolKind k) { return info(k).usesFolder; }
bool usesCredentials(ProtocolKind k) { return info(k).usesCredentials; }
bool isSocketStream(ProtocolKind k) { return info(k).socketStream; }
bool usesTpffaAccessor(ProtocolKind k) { return info(k).accessor; }

// Works in three stages: normalise the inputs, fill the shared fields, then add or override fields
// for the protocol. Input that is empty is mostly left out, but some branches write a default or
// an empty value, as noted there.
std::string buildSettingsJSON(std::string_view runtimeType, std::string_view nameIn, std::string_view serverURL,
                              std::string_view folderIn, std::string_view userIn, std::string_view passwordIn,
                              const std::optional<std::string>& keyIn) {
  const QString T = QString::fromStdString(canonicalRuntimeType(runtimeType));
  // Branches compare this upper-case form, while T keeps the canonical spelling that is written
  // out, such as "WebDAV".
  const QString U = T.toUpper();
  const QString S = q(serverURL).trimmed();
  const QString name = q(nameIn), folder = q(folderIn), user = q(userIn), password = q(passwordIn);
  const QString key = keyIn ? QString::fromStdString(*keyIn) : QString();

  QVariantMap d;
  d["RuntimeType"] = T;
  d["ServerUrl"] = S;
  d["Name"] = name.isEmpty() ? T : name;
  if (!folder.isEmpty()) d["Folder"] = folder;
  // Remains empty for an empty or malformed address; the branches then use the raw text S, and
  // UseHttps is not written.
  const std::optional<Parsed> P = parseServer(S);
  if (P) {
    if (P->port > 0) d["ServerPort"] = qlonglong(P->port);
    d["UseHttps"] = P->scheme.toLower() == "https";
  }
  // Kept apart from P because an address can parse without a host, for instance a bare path.
  const bool hasHost = P && !P->host.isEmpty();
  const bool hasPort = P && P->port > 0;
  // For protocols where signing in is optional: an empty name or password leaves its key out,
  // unlike SMB and SFTP, which write both even when empty.
  auto credentialsIfSet = [&] {
    if (!user.isEmpty()) d["UserName"] = user;
    if (!password.isEmpty()) d["Password"] = password;
  };

  if (U == "TPFS") {
    d["FullUrl"] = S;
    if (!key.isEmpty()) d["ServerKey"] = key;
  } else if (U == "SMB2" || U == "SMB3") {
    // Slashes are trimmed so that the parts join with exactly one: address path "/share/" and
    // folder "/movies/" give "share/movies", and if either is empty the other stands alone.
    const QString f = trimChar(folder, '/');
    if (P) {
      if (hasHost) d["HostName"] = P->host;
      if (hasPort) d["Port"] = qlonglong(P->port);
      const QString path = trimChar(P->path, '/');
      d["Path"] = f.isEmpty() ? path : path.isEmpty() ? f : path + "/" + f;
    } else {
      // An address that does not parse is taken whole as the host name.
      d["HostName"] = S;
      d["Path"] = f;
    }
    d["UserName"] = user;
    d["Password"] = password;
  } else if (U == "SFTP") {
    if (P) {
      if (hasHost) d["HostName"] = P->host;
      // SFTP gets a port in every case, 22 if the address names none; this replaces the shared
      // ServerPort value.
      d["ServerPort"] = qlonglong(hasPort ? P->port : 22);
      // The folder field wins over the path in the address, and "/" is used when both are empty.
      d["Path"] = !folder.isEmpty() ? folder : !P->path.isEmpty() ? P->path : QStringLiteral("/");
    } else {
      d["HostName"] = S;
      d["ServerPort"] = qlonglong(22);
      d["Path"] = folder.isEmpty() ? QStringLiteral("/") : folder;
    }
    d["UserName"] = user;
    d["Password"] = password;
  } else if (U == "NFS") {
    if (P) {
      if (hasHost) d["HostName"] = P->host;
      const QString p = folder.isEmpty() ? P->path : folder;
      // An empty path or a bare "/" names no export, so Path is left out.
      if (!p.isEmpty() && p != "/") d["Path"] = p;
    } else {
      d["HostName"] = S;
      if (!folder.isEmpty()) d["Path"] = folder;
    }
    // Signed in as the user, as the system's own NFS client does: with 0 a root_squash
    // export (the usual default) refuses the user's own private files and folders.
    d["UserID"] = qlonglong(getuid());
    d["GroupID"] = qlonglong(getgid());
  } else if (U == "TPMS") {
    // With no host from the URL parser, the text is split at its first colon: "nas:4000" gives
    // host "nas" and port 4000, while "nas:abc" keeps 3320 because decimal refuses it.
    QString host;
    int64_t port = 3320;
    if (hasHost) {
      host = P->host;
      if (hasPort) port = P->port;
    } else {
      const qsizetype colon = S.indexOf(':');
      QStringList pieces;
      for (const QString& piece : colon < 0 ? QStringList{S} : QStringList{S.left(colon), S.mid(colon + 1)})
        if (!piece.isEmpty()) pieces << piece;
      host = pieces.isEmpty() ? S : pieces[0];
      if (pieces.size() > 1) port = decimal(pieces[1]).value_or(3320);
    }
    // Assigns a whole new map, so the shared fields set earlier, such as ServerUrl and UseHttps,
    // are dropped and just these four remain. A port below 1 becomes 3320.
    d = QVariantMap{{"RuntimeType", "TPMS"},
                    {"Name", name.isEmpty() ? QStringLiteral("TPMS") : name},
                    {"Host", host},
                    {"Port", qlonglong(port >= 1 ? port : 3320)}};
  } else if (U == "WEBDAV") {
    d["RuntimeType"] = QStringLiteral("WebDAV");
    // As with SFTP the folder field takes precedence, but here no Path is written when neither
    // source has one.
    if (!folder.isEmpty()) d["Path"] = folder;
    else if (P && !P->path.isEmpty()) d["Path"] = P->path;
    credentialsIfSet();
  } else if (U == "JELLYFIN" || U == "EMBY") {
    d["FullUrl"] = S;
    // One form of sign-in is chosen, in this order: an explicit key, then the password when the
    // user name is "apikey" in any case, then ordinary credentials. With user "ApiKey" and a
    // password, only APIKey is written and UserName is left out.
    if (!key.isEmpty()) d["APIKey"] = key;
    else if (user.toLower() == "apikey" && !password.isEmpty()) d["APIKey"] = password;
    else credentialsIfSet();
  } else if (U == "DLNA") {
    QString u = folder.isEmpty() ? S : folder;
    if (u.toLower().startsWith("dlna://")) u = trimChar(u.mid(7), '/');
    d["UDN"] = u;
    // Only an http or https address is written as Location; a dlna address serves solely for the
    // UDN.
    if (S.toLower().startsWith("http")) d["Location"] = S;
  } else if (U == "IPTV" || U == "PODCASTS") {
    d["URL"] = S;
    d["FullUrl"] = S;
    credentialsIfSet();
  } else {
    // Reached by types outside the alias table, which keep their own text as RuntimeType and get
    // the address as it stands.
    d["FullUrl"] = S;
  }
  return tpJSONText(d).toStdString();
}

MediaSource::MediaSource(std::string id_, std::string displayName_, std::string_view runtimeType_,
                         std::string serverURL_, std::string folder_, std::string userName_, std::string password_,
                         std::optional<std::string> key_, std::optional<std::string> settingsJSON_)
    : id(std::move(id_)),
      displayName(std::move(displayName_)),
      runtimeType(canonicalRuntimeType(runtimeType_)),
      serverURL(std::move(serverURL_)),
      folder(std::move(folder_)),
      userName(std::move(userName_)),
      password(std::move(password_)),
      key(std::move(key_)) {
  // A supplied document is used as is, without checking it against the other fields; an empty one
  // counts as not supplied. The build reads the members, not the parameters, because the strings
  // among those were moved from above.
  if (settingsJSON_ && !settingsJSON_->empty())
    settingsJSON = std::move(*settingsJSON_);
  else
    settingsJSON = buildSettingsJSON(runtimeType, displayName, serverURL, folder, userName, password, key);
}

MediaSource::MediaSource(std::string id_, std::string displayName_, std::string serverURL_,
                         std::optional<std::string> key_)
    : id(std::move(id_)), displayName(std::move(displayName_)), serverURL(std::move(serverURL_)), key(std::move(key_)) {
  // The type comes from the tpfsc library rather than the caller, with "TPFS" standing in for a
  // null answer; folder and credentials stay empty.
  const char* rt = tpfsc_runtime_type();
  runtimeType = rt ? rt : "TPFS";
  settingsJSON = buildSettingsJSON(runtimeType, displayName, serverURL, "", "", "", key);
}

}  // namespace tpshell

// Equal sources must hash equally, so only fields that take part in equality may be mixed in here.
size_t std::hash<tpshell::MediaSource>::operator()(const tpshell::MediaSource& s) const noexcept {
  size_t seed = 0;
  // Each step depends on the seed so far, so the same text in two different fields, or two swapped
  // values, normally gives a different result.
  auto mix = [&](size_t h) { seed ^= h + 0x9e3779b97f4a7c15ull + (seed << 6) + (seed >> 2); };
  std::hash<std::string> hs;
  for (const std::string* f : {&s.id, &s.displayName, &s.runtimeType, &s.serverURL, &s.folder, &s.userName, &s.password})
    mix(hs(*f));
  mix(s.key ? hs(*s.key) : 0x51ed27u);
  // The flag is mixed separately so that an absent key and a present one do not rest on the
  // placeholder number alone.
  mix(s.key.has_value());
  mix(hs(s.settingsJSON));
  return seed;
}
