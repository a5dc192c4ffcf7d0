// Validates, lists and resolves network sources through the handler registry or the
// folder/file accessor; every answer is a plain record, nothing throws.
#pragma once

#include <QList>
#include <QMap>
#include <QString>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// One listed item. Its texts are UTF-8 (what the libraries hand over and the browse
// items keep), so a listing of thousands is read without converting each text twice.
struct ProtocolEntry {
  std::string name;
  std::string path;
  bool isFolder = false;
  int64_t size = -1;
  int64_t mtimeUnix = 0;
  std::optional<std::string> url;
  std::string backendID;
  std::string rawJSON;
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
  // With a share (SMB), an item the backend names relative to it gets the share in front
  // of its path (and in its raw text), so a later listing or open finds the same share.
  ProtocolListResult listViaTpffa(const QString& backendID, const QString& settingsJSON, const QString& path,
                                  const QString& runtimeType, const QString& share = QString()) const;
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
