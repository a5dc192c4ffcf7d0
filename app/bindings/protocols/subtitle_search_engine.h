// Subtitle search and download over the subtitle fetch and media hash libraries.
// Every library call runs in an executor turn; results come back as copies.
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <atomic>
#include <cstdint>
#include <optional>

struct MediaHashResult {
  QString shooterHash;
  QString osdbHash;
  int64_t fileSize = 0;
  bool hasHashes() const { return !shooterHash.isEmpty() || !osdbHash.isEmpty(); }
  bool operator==(const MediaHashResult&) const = default;
};

struct SubtitleProviderStatus {
  int64_t providerBit = 0;
  QString providerName;
  int64_t statusCode = 0;
  QString statusName;
  int64_t httpCode = 0;
  int64_t id() const { return providerBit; }
  bool operator==(const SubtitleProviderStatus&) const = default;
};

struct SubtitleSearchItem {
  int64_t id = 0;
  int64_t providerBit = 0;
  QString providerName;
  QString filename;
  QString language;
  QString ext;
  QString remoteID;
  bool operator==(const SubtitleSearchItem&) const = default;
};

struct SubtitleSearchResponse {
  int32_t rc = 0;
  bool ok = false;
  QString error;
  int64_t httpCode = 0;
  QString query;
  MediaHashResult hashes;
  QList<SubtitleProviderStatus> providerStatuses;
  QList<SubtitleSearchItem> items;
};

struct SubtitleLanguageOption {
  QString iso6392;
  QString iso6391;
  QString name;
  const QString& id() const { return iso6392; }
  bool operator==(const SubtitleLanguageOption&) const = default;
};

struct SubtitleDownloadResult {
  bool ok = false;
  int32_t rc = 0;
  std::optional<QString> fileURL;  // a local file path
  int64_t byteCount = 0;
  QString ext;
  QString error;
};

class SubtitleSearchEngine {
 public:
  static constexpr int64_t providerShooter = 1;
  static constexpr int64_t providerOSDb = 2;
  static constexpr int64_t providerSubvault = 4;
  static constexpr int64_t providerAllSubs = 7;

  SubtitleSearchEngine() = default;

  QString version() const;
  void installIO();
  bool setHost(int64_t provider, const std::optional<QString>& baseURL);
  MediaHashResult hashLocalFile(const QString& path) const;
  SubtitleSearchResponse search(const std::optional<QString>& localFilePath, const QString& query,
                                const QString& language, int64_t providers);
  SubtitleSearchResponse searchSubvault(int64_t method, const QString& query, int64_t fileSize,
                                        const QString& language, const MediaHashResult& hashes);
  // toDirectory absent: the per-user default folder.
  SubtitleDownloadResult download(int64_t index, const std::optional<QString>& toDirectory = std::nullopt);
  QList<SubtitleLanguageOption> supportedLanguages() const;
  static QString providerName(int64_t bit);

  // The per-user download folder: $XDG_RUNTIME_DIR/tp2027-subtitles, else the user cache
  // folder's; created 0700 and checked for owner and mode. Empty with *error when unusable.
  static QString defaultDownloadDirectory(QString* error = nullptr);
  static QString sniffSubtitleExtension(const QByteArray& data, const QString& filename);
  static QString sanitizedSubtitleBaseName(const QString& name);
  // The extension to write: the provider's when it is a plain [a-z0-9]+ word (a leading
  // dot allowed, compared in lower case, at most 5 characters), else sniffed.
  static QString chooseExtension(const QString& reported, const QByteArray& data, const QString& filename);
  // The base name of a result's file name: its last extension removed, sanitised, "subtitle" when empty.
  static QString baseNameFor(const QString& filename);

 private:
  bool ensureIO();
  SubtitleSearchResponse makeSearchResponse(int32_t rc, const QString& query, const MediaHashResult& hashes);
  std::atomic<bool> ioInstalled{false};
};
