// The application's object over the template fetcher library (tptf_). The
// library's state (cache, host, user id, transport, dictionary) is
// process-wide; this object keeps only the outcome of its last call. Every
// library call runs inside the template fetcher's executor.
#pragma once

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <optional>

class TemplateFetcher {
 public:
  QString lastError;      // of the last configure, restore or refresh; empty after a success
  int64_t lastHTTPCode = 0;
  int64_t changed = 0;    // templates the last refresh changed or added
  int64_t unchanged = 0;  // templates the last refresh sent again unchanged

  static QString version();

  // Cache folder, template server base URL and user id; false with lastError
  // set when the library refuses one of them. Hands the shared transport on
  // when it is installed.
  bool configure(const QString& cacheDirectory, const QString& host, const QString& userID);
  bool restore();
  // The bundle when the refresh changed something, else nothing.
  std::optional<QByteArray> refresh();
  // The dictionary as a JSON object of key to template text (sorted keys);
  // nothing when it is empty.
  std::optional<QByteArray> bundleBytes();
  int entryCount();
  QString resultJSON();
};
