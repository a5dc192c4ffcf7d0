// Validates, lists and resolves network sources through the handler registry or the
// folder/file accessor; every answer is a plain record, nothing throws.
#pragma once

#include <QList>
#include <QMap>
#include <QString>

#include <cstdint>
#include <optional>
#include <string_view>

struct ProtocolEntry {
  QString name;
  QString path;
  bool isFolder = false;
  int64_t size = -1;
  int64_t mtimeUnix = 0;
  std::optional<QString> url;
  QString backendID;
  QString rawJSON;
  bool operator==(const ProtocolEntry&) const = default;
};

struct ProtocolValidationResult {
  int32_t rc = 0;
  bool ok = false;
  QString mergedSettings;
  QString error;
};

struct ProtocolListResult {
  int32_t rc = 0;
  bool ok = false;
  QList<ProtocolEntry> entries;
  QString error;
};

struct ProtocolStreamURLResult {
  int32_t rc = 0;
  bool ok = false;
  QString url;
  QMap<QString, QString> headers;
  QString error;
};

class ProtocolClient {
 public:
  static ProtocolClient& shared();

  ProtocolValidationResult validateViaTprch(const QString& settingsJSON) const;
  ProtocolValidationResult validateViaTpffa(const QString& backendID, const QString& settingsJSON,
                                            const QString& runtimeType) const;
  ProtocolListResult listViaTpffa(const QString& backendID, const QString& settingsJSON, const QString& path,
                                  const QString& runtimeType) const;
  ProtocolListResult listViaTprch(const QString& settingsJSON, const QString& folderID,
                                  const QString& backendID) const;
  ProtocolStreamURLResult streamURLViaTprch(const QString& settingsJSON, const QString& entryJSON) const;
  QString redactSettings(const QString& settingsJSON) const;
  std::optional<QString> normalizeSettings(const QString& settingsJSON) const;

  // The reader of a handler listing (a top-level array of objects, or an object's "items").
  static QList<ProtocolEntry> parseListing(const QString& text, const QString& backendID);
  // The same over the handler's UTF-8 text (invalid sequences read as U+FFFD).
  static QList<ProtocolEntry> parseListingUtf8(std::string_view utf8, const QString& backendID);
  // The reading through Qt's JSON alone. parseListing gives the same entries; it reads
  // the usual listing (items of plain scalars) with the project's reader and leaves the
  // rest to this one.
  static QList<ProtocolEntry> parseListingQt(const QString& text, const QString& backendID);
  // The stream-URL answer of a handler: rc -5 when it is not an object.
  static ProtocolStreamURLResult parseStreamURL(const QString& text);
};
