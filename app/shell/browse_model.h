// What the browse section and the add-source sheet show, decided without any
// widgets: listing order, titles, header texts, row details and the form.
#pragma once

#include <QLocale>
#include <QString>
#include <QTimeZone>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "media_source.h"
#include "records.h"

namespace tpshell {

// Folders first, then files; names in the file browser's order (case
// ignored, digit runs by value); stable for names that compare equal.
int naturalCompare(const QString& a, const QString& b);
std::vector<BrowseItem> browseOrder(const std::vector<BrowseItem>& listing);

// Last component of a path; a trailing "/" is ignored and "/" stays "/".
std::string lastPathComponent(const std::string& path);

// Network header title: the folder's name, else the source's, else "Network Sources". The
// name the listing gave the folder (folderName) wins over its path's last component, which
// for some kinds is an object id or a feed URL.
std::string networkTitle(const std::string& folderPath, const std::optional<std::string>& selectedName,
                         const std::string& folderName = {});

// Icon of a chip: the kind of the saved runtime type, TPFS for an unknown one.
std::string chipIcon(const std::string& runtimeType);

bool networkUpEnabled(size_t pathStackSize);
bool localUpEnabled(const std::string& folder);

// Local header: folder name ("/" at the root), parent line and counts.
std::string localTitle(const std::string& folder);
std::string localParentLine(const std::string& folder);
std::string localCounts(size_t folders, size_t files, int64_t hidden);

bool isCurrentItem(const BrowseItem& item, bool playerHasMedia, const std::string& currentURL);

bool isAudioName(const std::string& name);
// "folder", "music.note" or "play.rectangle": the symbol the row draws.
std::string rowSymbol(const BrowseItem& item);
// Size (decimal units) and, when known, the medium date; empty for folders.
QString detailLine(const BrowseItem& item, const QLocale& locale, const QTimeZone& zone);

// The item store key of a favourite: the url when present, else the path.
std::string favouriteToken(const BrowseItem& item);
const char* favouriteMetadata(const BrowseItem& item);
QString favouriteTitle(bool tokenEmpty, bool isFavourite);

// The add-source form.
struct AddSourceForm {
  ProtocolKind kind = ProtocolKind::tpfs;
  std::string name;
  std::string serverURL;
  std::string folder;
  std::string userName;
  std::string password;
  std::string apiKey;
  bool validating = false;
  std::optional<std::string> validationMessage;
  bool validationOK = false;
  // The SFTP host key the user trusted for this form; the candidate pins it.
  std::string hostFingerprint;
  // The connection of the last validation that failed: saved as it stands it would only
  // fail again, so Save & Browse waits for a change (or a validation that succeeds).
  std::optional<std::string> failedConnection;
  // The connection of the last validation that succeeded, while the fields still hold it.
  std::optional<std::string> validatedConnection;

  // Clears the banner. The kind's example URL stays a placeholder: writing it
  // into the field would send typed credentials to a host nobody chose.
  void selectKind(ProtocolKind k);
  bool canSubmit() const;
  bool canSave() const;
  // What a validation tries of a candidate: kind, address, folder and sign-in.
  static std::string connectionOf(const MediaSource& candidate);
  MediaSource makeSource() const;
  // The banner text for a finished validation of the given candidate.
  void finishValidation(const MediaSource& candidate, bool ok, const std::string& error);
  // Whether the fields hold what the last validation that succeeded tried.
  bool validated() const;
  // What the sheet asks before a save replaces a saved source.
  static std::string replaceQuestion(const MediaSource& replaced);
  // The banner when a validation before such a save failed: the saved source stays.
  static std::string keptAfterFailure(const MediaSource& replaced, const std::string& error);

  const char* keyLabel() const;  // nullptr: no key row
  bool showsFolder() const;
  bool showsCredentials() const;
};

}  // namespace tpshell
