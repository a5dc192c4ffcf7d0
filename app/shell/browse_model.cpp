/*
 * Turns listings and source settings into the texts, order and flags that a view can show
 * directly. Most of it is free functions without state, which work on the item or path passed in.
 * The add-source form does keep state: makeSource builds a candidate from the fields,
 * finishValidation records how trying that candidate went, and canSave and validated compare the
 * current fields with those records. Because they compare connections on each call, an edit needs
 * no notification to take effect.
 */
#include "browse_model.h"

#include "source_manager.h"

#include <QDateTime>
#include <QFileInfo>
#include <QRegularExpression>
#include <QUuid>

#include <algorithm>

namespace tpshell {
namespace {

QString q(const std::string& s) { return QString::fromStdString(s); }

// Goes through QString so that Unicode spaces such as U+00A0 are cut too, not just ASCII ones.
std::string trimmed(const std::string& s) { return q(s).trimmed().toStdString(); }

// Qt has no medium date style: the long one without the weekday and with
// abbreviated month names ("Dec 19, 2026").
QString mediumDateFormat(const QLocale& locale) {
  QString f = locale.dateFormat(QLocale::LongFormat);
  // For US English "dddd, MMMM d, yyyy" becomes "MMMM d, yyyy" here and "MMM d, yyyy" on the next
  // line. The final trim serves locales that put the weekday last.
  f.remove(QRegularExpression(QStringLiteral("dddd[,\\s]*")));
  f.replace(QStringLiteral("MMMM"), QStringLiteral("MMM"));
  return f.trimmed();
}

}  // namespace

// Case ignored, runs of digits compared by value. Our own rule rather than
// the collator's, whose numeric mode depends on the build's locale backend.
int naturalCompare(const QString& a, const QString& b) {
  // Walks both names in step, one run of digits or of other text at a time. "Ep 2" and "ep 10"
  // agree on the text run, then 2 sorts before 10.
  qsizetype i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (a[i].isDigit() && b[j].isDigit()) {
      // Leading zeros carry no value, so "007" equals "7". A run of zeros alone becomes empty and
      // equals "0".
      qsizetype si = i, sj = j;
      while (si < a.size() && a[si] == u'0') ++si;
      while (sj < b.size() && b[sj] == u'0') ++sj;
      qsizetype ei = si, ej = sj;
      while (ei < a.size() && a[ei].isDigit()) ++ei;
      while (ej < b.size() && b[ej].isDigit()) ++ej;
      // Without leading zeros the longer run is the larger number. No run is converted to an
      // integer, so its length cannot overflow anything.
      if (ei - si != ej - sj) return ei - si < ej - sj ? -1 : 1;
      // With equal lengths, comparing digit by digit gives the numeric order.
      if (int c = QStringView(a).mid(si, ei - si).compare(QStringView(b).mid(sj, ej - sj))) return c < 0 ? -1 : 1;
      i = ei;
      j = ej;
      continue;
    }
    // If just one side stands at a digit, its text run is empty and sorts first, so "1" comes
    // before "a". Both runs cannot be empty here, so the loop moves on or returns.
    qsizetype ei = i, ej = j;
    while (ei < a.size() && !a[ei].isDigit()) ++ei;
    while (ej < b.size() && !b[ej].isDigit()) ++ej;
    if (int c = QStringView(a).mid(i, ei - i).compare(QStringView(b).mid(j, ej - j), Qt::CaseInsensitive))
      return c < 0 ? -1 : 1;
    i = ei;
    j = ej;
  }
  // One name is used up and equal so far; the one with something left sorts later, as "show2" does
  // after "show".
  if (i < a.size()) return 1;
  if (j < b.size()) return -1;
  // Zero does not mean identical: "E01" and "e1" end up here as well.
  return 0;
}

std::vector<BrowseItem> browseOrder(const std::vector<BrowseItem>& listing) {
  // Names are converted once up front, since the comparison below runs many times for each item.
  std::vector<QString> names;
  names.reserve(listing.size());
  for (const auto& it : listing) names.push_back(q(it.name));
  // Sorts indices rather than items, so items are copied once, at the end, and names stays aligned
  // with listing.
  std::vector<size_t> order(listing.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    // When exactly one of the two is a folder, it comes first whatever the names are.
    if (listing[a].isFolder != listing[b].isFolder) return listing[a].isFolder;
    return naturalCompare(names[a], names[b]) < 0;
  });
  std::vector<BrowseItem> out;
  out.reserve(listing.size());
  for (size_t i : order) out.push_back(listing[i]);
  return out;
}

// For "/a/b//" end drops from 6 to 4, the last slash before it is at 2, and the result is "b".
std::string lastPathComponent(const std::string& path) {
  if (path.empty()) return "";
  size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  if (end == 1 && path[0] == '/') return "/";
  // The search starts at end - 1, so ignored trailing slashes are not found again.
  size_t slash = path.rfind('/', end - 1);
  return path.substr(slash == std::string::npos ? 0 : slash + 1, end - (slash == std::string::npos ? 0 : slash + 1));
}

std::string networkTitle(const std::string& folderPath, const std::optional<std::string>& selectedName,
                         const std::string& folderName) {
  if (!folderPath.empty()) return folderName.empty() ? lastPathComponent(folderPath) : folderName;
  if (selectedName) return *selectedName;
  return "Network Sources";
}

std::string chipIcon(const std::string& runtimeType) { return iconName(protocolKindFrom(runtimeType)); }

bool networkUpEnabled(size_t pathStackSize) { return pathStackSize >= 2; }
bool localUpEnabled(const std::string& folder) { return folder != "/"; }

// Only an empty folder gives an empty name; it is shown as the root.
std::string localTitle(const std::string& folder) {
  std::string name = lastPathComponent(folder);
  return name.empty() ? "/" : name;
}

// For "/home/me/" end is 8 and the slash is at 5, giving "/home". "/home" has its slash at 0 and
// gives "/"; a relative name such as "music" has no parent to show and gives an empty line.
std::string localParentLine(const std::string& folder) {
  size_t end = folder.size();
  while (end > 1 && folder[end - 1] == '/') --end;
  if (end <= 1) return "/";
  size_t slash = folder.rfind('/', end - 1);
  if (slash == std::string::npos) return "";
  return slash == 0 ? "/" : folder.substr(0, slash);
}

std::string localCounts(size_t folders, size_t files, int64_t hidden) {
  std::string s = std::to_string(folders) + " folders \xC2\xB7 " + std::to_string(files) + " media";
  // Zero or less leaves the hidden part out: "3 folders · 12 media".
  if (hidden >= 1) s += " \xC2\xB7 " + std::to_string(hidden) + " hidden";
  return s;
}

bool isCurrentItem(const BrowseItem& item, bool playerHasMedia, const std::string& currentURL) {
  return !item.isFolder && playerHasMedia && currentURL == item.path;
}

bool isAudioName(const std::string& name) {
  static const QStringList audio = {"mp3", "flac", "aac", "m4a", "wav", "opus"};
  // Only the part after the last dot counts, in lower case, so "Track.01.FLAC" is audio.
  return audio.contains(QFileInfo(q(name)).suffix().toLower());
}

std::string rowSymbol(const BrowseItem& item) {
  if (item.isFolder) return "folder";
  return isAudioName(item.name) ? "music.note" : "play.rectangle";
}

QString detailLine(const BrowseItem& item, const QLocale& locale, const QTimeZone& zone) {
  if (item.isFolder) return {};
  // A size of zero or less shows as a dash. Otherwise units are powers of 1000 with one decimal:
  // 1500000 bytes read as 1.5 MB in an English locale.
  QString s = item.size <= 0 ? QStringLiteral("\u2014")
                             : locale.formattedDataSize(item.size, 1, QLocale::DataSizeSIFormat);
  if (item.mtimeUnix >= 1) {
    // The day depends on the zone passed in; the same second can fall on different dates in two
    // zones.
    QDate d = QDateTime::fromSecsSinceEpoch(item.mtimeUnix, zone).date();
    s += QStringLiteral(" \u00B7 ") + locale.toString(d, mediumDateFormat(locale));
  }
  return s;
}

std::string favouriteToken(const BrowseItem& item) { return item.url ? *item.url : item.path; }
const char* favouriteMetadata(const BrowseItem& item) { return item.isFolder ? "folder" : "file"; }
QString favouriteTitle(bool tokenEmpty, bool isFavourite) {
  // Without a token the title stays "Add to Favourites", whatever isFavourite says.
  return !tokenEmpty && isFavourite ? QStringLiteral("Remove from Favourites") : QStringLiteral("Add to Favourites");
}

// Drops the outcome of earlier validations but keeps everything typed, so switching kinds loses no
// input.
void AddSourceForm::selectKind(ProtocolKind k) {
  kind = k;
  validationMessage.reset();
  validationOK = false;
  failedConnection.reset();
  validatedConnection.reset();
}

bool AddSourceForm::canSubmit() const { return !trimmed(serverURL).empty() && !validating; }

bool AddSourceForm::canSave() const {
  // makeSource gives a new id each time, which does not matter because connectionOf leaves out the
  // id. The display name is left out too, so renaming alone does not make a failed connection
  // savable.
  return canSubmit() && (!failedConnection || *failedConnection != connectionOf(makeSource()));
}

std::string AddSourceForm::connectionOf(const MediaSource& c) {
  // Fields joined with a separator no typed text holds.
  std::string out;
  // The separator keeps neighbouring fields apart: "ab" then "c" must not equal "a" then "bc".
  for (const std::string* f : {&c.runtimeType, &c.serverURL, &c.folder, &c.userName, &c.password}) {
    out += *f;
    out += '\0';
  }
  if (c.key) out += *c.key;
  return out;
}

MediaSource AddSourceForm::makeSource() const {
  std::string display = trimmed(name);
  if (display.empty()) display = displayName(kind);
  std::optional<std::string> key;
  // A key of blanks alone counts as none.
  if (!trimmed(apiKey).empty()) key = apiKey;
  // Each call makes a fresh id, so two results from the same fields are two different sources. The
  // password is passed untrimmed, as spaces may belong to it.
  MediaSource s(QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper().toStdString(), display,
                canonicalRuntimeType(rawValue(kind)), trimmed(serverURL), trimmed(folder), trimmed(userName), password,
                key);
  // A fingerprint left from an earlier SFTP choice is ignored for other kinds.
  if (kind == ProtocolKind::sftp && !hostFingerprint.empty())
    s.settingsJSON = SourceManager::withHostFingerprint(s.settingsJSON, hostFingerprint);
  return s;
}

// Records the connection of the candidate, not of the fields, which may have changed while it was
// tried. Afterwards exactly one of failedConnection and validatedConnection is set.
void AddSourceForm::finishValidation(const MediaSource& candidate, bool ok, const std::string& error) {
  validating = false;
  validationOK = ok;
  if (ok) failedConnection.reset();
  else failedConnection = connectionOf(candidate);
  if (ok) validatedConnection = connectionOf(candidate);
  else validatedConnection.reset();
  if (ok)
    validationMessage = "Connection validated (" + candidate.runtimeType + ")";
  else
    validationMessage = error.empty() ? std::string("Validation failed") : error;
}

// Editing a field makes this false, and typing the old value back makes it true again.
bool AddSourceForm::validated() const { return validatedConnection && *validatedConnection == connectionOf(makeSource()); }

namespace {
// Names the source by title, type, address and folder only; user, password and key stay out of the
// text.
std::string describe(const MediaSource& s) {
  std::string where = s.runtimeType + " " + s.serverURL;
  if (!s.folder.empty()) where += " " + s.folder;
  return "\u201C" + s.displayName + "\u201D (" + where + ")";
}
}  // namespace

std::string AddSourceForm::replaceQuestion(const MediaSource& replaced) {
  return "This replaces the saved source " + describe(replaced) +
         ", with its name, user and password. The new settings are validated first; the saved source stays if "
         "they fail. Replace it?";
}

std::string AddSourceForm::keptAfterFailure(const MediaSource& replaced, const std::string& error) {
  return (error.empty() ? std::string("Validation failed") : error) + " \u2014 the saved source " + describe(replaced) +
         " was kept.";
}

const char* AddSourceForm::keyLabel() const {
  if (kind == ProtocolKind::tpfs) return "Server Key";
  if (kind == ProtocolKind::jellyfin || kind == ProtocolKind::emby) return "API Key";
  return nullptr;
}
bool AddSourceForm::showsFolder() const { return usesFolder(kind); }
bool AddSourceForm::showsCredentials() const { return usesCredentials(kind); }

}  // namespace tpshell
