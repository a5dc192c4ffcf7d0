/*
 * Drives the process-wide tptf_ library from inside the TemplateFetch executor and turns its C
 * strings and result codes into Qt values. Each call's status, error text and strings are read in
 * the same executor block as the call, so no other block for this library can run in between. A
 * refresh that changed something goes straight on to read the whole dictionary in a nested block,
 * which runs inline on the thread that already holds the executor.
 */
#include "template_fetcher.h"

#include "engine_queue.h"
#include "quorvane_io.h"
#include "tp_json_helpers.h"
#include "tptf.h"

namespace {

using Lib = EngineQueue::Lib;

QString text(const char* s) { return s ? QString::fromUtf8(s) : QString(); }

// The library's message, or the call and its code when it gave none.
QString errorOf(const char* call, int rc) {
  QString e = text(tptf_last_error());
  return e.isEmpty() ? QString::fromLatin1(call) + " rc=" + QString::number(rc) : e;
}

}  // namespace

QString TemplateFetcher::version() { return text(tptf_version()); }

// The settings are applied one after another and the first refusal stops the sequence, so the ones
// accepted before it stay in force. A refused user id, for example, leaves the new cache folder
// and host set.
bool TemplateFetcher::configure(const QString& cacheDirectory, const QString& host, const QString& userID) {
  return EngineQueue::sync(Lib::TemplateFetch, [&] {
    int rc = tptf_set_cache_dir(cacheDirectory.toUtf8().constData());
    if (rc != 0) {
      lastError = "cache dir: " + errorOf("tptf_set_cache_dir", rc);
      return false;
    }
    // A refused host or user id would leave the previous value in force
    // while the caller believed the new one was set.
    rc = tptf_set_host(host.toUtf8().constData());
    if (rc != 0) {
      lastError = "host: " + errorOf("tptf_set_host", rc);
      return false;
    }
    rc = tptf_set_user_id(userID.toUtf8().constData());
    if (rc != 0) {
      lastError = "user id: " + errorOf("tptf_set_user_id", rc);
      return false;
    }
    if (quorvane_io* io = QuorvaneIO::shared().ioPointer()) tptf_set_io(io);
    return true;
  });
}

bool TemplateFetcher::restore() {
  return EngineQueue::sync(Lib::TemplateFetch, [&] {
    const int rc = tptf_restore();
    lastError = rc == 0 ? QString() : errorOf("tptf_restore", rc);
    return rc == 0;
  });
}

// The answer depends on the changed count, not on rc, which only decides the error text. A count
// of 0 gives nothing even when the refresh succeeded.
std::optional<QByteArray> TemplateFetcher::refresh() {
  return EngineQueue::sync(Lib::TemplateFetch, [&]() -> std::optional<QByteArray> {
    const int rc = tptf_refresh();
    lastHTTPCode = tptf_last_http_code();
    changed = tptf_last_refresh_changed();
    unchanged = tptf_last_refresh_unchanged();
    lastError = rc == 0 ? QString() : errorOf("tptf_refresh", rc);
    if (changed < 1) return std::nullopt;
    return bundleBytes();
  });
}

std::optional<QByteArray> TemplateFetcher::bundleBytes() {
  return EngineQueue::sync(Lib::TemplateFetch, [&]() -> std::optional<QByteArray> {
    const int count = tptf_count();
    if (count < 1) return std::nullopt;
    QVariantMap dict;
    for (int i = 0; i < count; ++i) {
      const char* key = tptf_key(i);
      // An entry without a key or without content is left out and the rest are still collected.
      if (!key) continue;
      const char* content = tptf_content(key);
      if (!content) continue;
      dict.insert(QString::fromUtf8(key), QString::fromUtf8(content));
    }
    return tpJSONText(dict).toUtf8();
  });
}

int TemplateFetcher::entryCount() {
  return EngineQueue::sync(Lib::TemplateFetch, [] { return tptf_count(); });
}

QString TemplateFetcher::resultJSON() {
  return EngineQueue::sync(Lib::TemplateFetch, [] { return text(tptf_result_json()); });
}
