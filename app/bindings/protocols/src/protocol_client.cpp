#include "protocol_client.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>

#include "engine_queue.h"
#include "protocol_registry.h"
#include "tp_json_helpers.h"
#include "tpffa.h"
#include "tprch.h"

namespace {

using Lib = EngineQueue::Lib;

QString fromC(const char* s) { return s ? QString::fromUtf8(s) : QString(); }

void boot() { ProtocolRegistry::shared().boot(false); }

// Both registries in their lock order; the accessor's backends may reach the handler side.
template <class F>
auto inTurn(F&& f) {
  return EngineQueue::sync(Lib::HandlerRegistry, [&] { return EngineQueue::sync(Lib::FolderFileAccessor, f); });
}

QString joinedAccessorError(const QString& accessor, const QString& runtimeType, const QString& fallback) {
  QString lib = ProtocolRegistry::shared().clientLastError(runtimeType);
  QStringList parts;
  if (!accessor.isEmpty()) parts << accessor;
  if (!lib.isEmpty()) parts << lib;
  return parts.isEmpty() ? fallback : parts.join(" / ");
}

QString firstText(const QVariantMap& o, std::initializer_list<const char*> keys) {
  for (const char* k : keys)
    if (auto s = tpStr(o.value(k))) return *s;
  return {};
}

// A JSON number or Boolean as it is; otherwise the lenient integer reading.
int64_t numberOr(const QVariant& v, int64_t none) {
  const int t = v.typeId();
  if (t == QMetaType::Bool) return v.toBool() ? 1 : 0;
  if (t == QMetaType::LongLong || t == QMetaType::Int) return v.toLongLong();
  if (t == QMetaType::Double) return tpInt(v);
  return tpIntOrNil(v).value_or(none);
}

}  // namespace

ProtocolClient& ProtocolClient::shared() {
  static ProtocolClient c;
  return c;
}

ProtocolValidationResult ProtocolClient::validateViaTprch(const QString& settingsJSON) const {
  boot();
  const QByteArray s = settingsJSON.toUtf8();
  return EngineQueue::sync(Lib::HandlerRegistry, [&] {
    ProtocolValidationResult r;
    r.rc = tprch_validate(s.constData());
    r.mergedSettings = fromC(tprch_result());
    if (r.rc != 0) {
      const char* e = tprch_last_error();
      r.error = e ? QString::fromUtf8(e) : "tprch_validate rc=" + QString::number(r.rc);
      r.mergedSettings.clear();
    }
    r.ok = r.rc == 0;
    return r;
  });
}

ProtocolValidationResult ProtocolClient::validateViaTpffa(const QString& backendID, const QString& settingsJSON,
                                                          const QString& runtimeType) const {
  boot();
  const QByteArray id = backendID.toUtf8(), s = settingsJSON.toUtf8();
  return inTurn([&] {
    ProtocolValidationResult r;
    int rc = tpffa_open(id.constData(), s.constData());
    if (rc != 0) {
      r.rc = rc;
      r.error = joinedAccessorError(fromC(tpffa_last_error()), runtimeType, "tpffa_open rc=" + QString::number(rc));
      return r;
    }
    int rc2 = tpffa_list_all("/");
    int n = tpffa_count();
    QString accessorError = fromC(tpffa_last_error());
    tpffa_close();
    if (n < 1 && rc2 != 0) {
      r.rc = rc2;
      r.error = joinedAccessorError(accessorError, runtimeType, "tpffa_list rc=" + QString::number(rc2));
      return r;
    }
    r.ok = true;
    r.mergedSettings = settingsJSON;
    return r;
  });
}

ProtocolListResult ProtocolClient::listViaTpffa(const QString& backendID, const QString& settingsJSON,
                                                const QString& path, const QString& runtimeType) const {
  boot();
  const QByteArray id = backendID.toUtf8(), s = settingsJSON.toUtf8();
  const QByteArray folder = path.isEmpty() ? QByteArray("/") : path.toUtf8();
  return inTurn([&] {
    ProtocolListResult r;
    int rc = tpffa_open(id.constData(), s.constData());
    if (rc != 0) {
      r.rc = rc;
      r.error = joinedAccessorError(fromC(tpffa_last_error()), runtimeType, "tpffa_open rc=" + QString::number(rc));
      return r;
    }
    int rc2 = tpffa_list_all(folder.constData());
    if (rc2 == 0) {
      for (int i = 0, n = tpffa_count(); i < n; ++i) {
        const tpffa_item* it = tpffa_item_at(i);
        if (!it) continue;
        ProtocolEntry e;
        e.name = fromC(tpffa_item_name(it));
        e.path = fromC(tpffa_item_path(it));
        e.isFolder = tpffa_item_is_folder(it) != 0;
        e.size = tpffa_item_size(it);
        int64_t ms = tpffa_item_mtime_ms(it);
        e.mtimeUnix = ms >= 1 ? ms / 1000 : 0;
        QString loc = fromC(tpffa_item_locator(it));
        if (!loc.isEmpty()) e.url = loc;
        e.backendID = backendID;
        e.rawJSON = tpJSONText(QVariantMap{{"name", e.name},
                                           {"path", e.path},
                                           {"folder", e.isFolder},
                                           {"size", qlonglong(e.size)},
                                           {"url", loc}});
        r.entries << e;
      }
      r.ok = true;
    } else {
      r.rc = rc2;
      r.error =
          joinedAccessorError(fromC(tpffa_last_error()), runtimeType, "tpffa_list_all rc=" + QString::number(rc2));
    }
    tpffa_close();
    return r;
  });
}

ProtocolListResult ProtocolClient::listViaTprch(const QString& settingsJSON, const QString& folderID,
                                                const QString& backendID) const {
  boot();
  const QByteArray s = settingsJSON.toUtf8(), f = folderID.toUtf8();
  return EngineQueue::sync(Lib::HandlerRegistry, [&] {
    ProtocolListResult r;
    r.rc = tprch_list(s.constData(), f.constData());
    if (r.rc == 0) {
      r.ok = true;
      r.entries = parseListing(fromC(tprch_result()), backendID);
    } else {
      const char* e = tprch_last_error();
      r.error = e ? QString::fromUtf8(e) : "tprch_list rc=" + QString::number(r.rc);
    }
    return r;
  });
}

QList<ProtocolEntry> ProtocolClient::parseListing(const QString& text, const QString& backendID) {
  QList<ProtocolEntry> out;
  if (text.isEmpty()) return out;
  QJsonParseError err;
  QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8(), &err);
  if (err.error != QJsonParseError::NoError) return out;
  QVariantList items;
  auto allObjects = [](const QVariantList& l) {
    for (const QVariant& v : l)
      if (v.typeId() != QMetaType::QVariantMap) return false;
    return true;
  };
  if (doc.isArray()) {
    items = doc.array().toVariantList();
    if (!allObjects(items)) return out;
  } else if (doc.isObject()) {
    QVariant v = doc.object().toVariantMap().value("items");
    if (v.typeId() != QMetaType::QVariantList) return out;
    items = v.toList();
    if (!allObjects(items)) return out;
  } else {
    return out;
  }
  for (const QVariant& v : items) {
    const QVariantMap o = v.toMap();
    ProtocolEntry e;
    e.name = firstText(o, {"name", "Name", "title"});
    e.path = firstText(o, {"path", "FullName", "id"});
    if (e.path.isEmpty()) e.path = e.name;
    e.isFolder = tpBool(o.value("folder")) || tpBool(o.value("is_folder")) || tpBool(o.value("IsFolder"));
    e.size = numberOr(o.value("size"), -1);
    int64_t ms = numberOr(o.value("mtime_ms"), 0);
    e.mtimeUnix = ms >= 1 ? ms / 1000 : 0;
    QString url = firstText(o, {"url", "locator"});
    if (!url.isEmpty()) e.url = url;
    e.backendID = backendID;
    e.rawJSON = tpJSONText(o);
    out << e;
  }
  return out;
}

ProtocolStreamURLResult ProtocolClient::parseStreamURL(const QString& text) {
  ProtocolStreamURLResult r;
  std::optional<TpJSONObject> obj = tpJSONObject(text);
  if (!obj) {
    r.rc = -5;
    r.error = "invalid tprch_stream_url JSON";
    return r;
  }
  r.url = tpStr(obj->value("url")).value_or(QString());
  QVariant h = obj->value("headers");
  if (h.typeId() == QMetaType::QVariantMap) {
    const QVariantMap m = h.toMap();
    for (auto it = m.begin(); it != m.end(); ++it) {
      const int t = it.value().typeId();
      if (t == QMetaType::QString) {
        if (!it.value().toString().isEmpty()) r.headers[it.key()] = it.value().toString();
      } else if (t == QMetaType::Bool) {
        r.headers[it.key()] = it.value().toBool() ? "1" : "0";
      } else if (t == QMetaType::LongLong || t == QMetaType::Int) {
        r.headers[it.key()] = QString::number(it.value().toLongLong());
      } else if (t == QMetaType::Double) {
        r.headers[it.key()] = QString::number(it.value().toDouble(), 'g', 17);
      }
    }
  }
  r.ok = !r.url.isEmpty();
  if (!r.ok) r.error = "empty url in tprch_stream_url";
  return r;
}

ProtocolStreamURLResult ProtocolClient::streamURLViaTprch(const QString& settingsJSON, const QString& entryJSON) const {
  boot();
  const QByteArray s = settingsJSON.toUtf8(), e = entryJSON.toUtf8();
  return EngineQueue::sync(Lib::HandlerRegistry, [&] {
    int rc = tprch_stream_url(s.constData(), e.constData());
    if (rc != 0) {
      ProtocolStreamURLResult r;
      r.rc = rc;
      const char* err = tprch_last_error();
      r.error = err ? QString::fromUtf8(err) : "tprch_stream_url rc=" + QString::number(rc);
      return r;
    }
    return parseStreamURL(fromC(tprch_result()));
  });
}

QString ProtocolClient::redactSettings(const QString& settingsJSON) const {
  const QByteArray s = settingsJSON.toUtf8();
  return EngineQueue::sync(Lib::HandlerRegistry, [&] {
    if (tprch_settings_redact(s.constData()) == 0) {
      if (const char* r = tprch_result()) return QString::fromUtf8(r);
    }
    return QString("{}");
  });
}

std::optional<QString> ProtocolClient::normalizeSettings(const QString& settingsJSON) const {
  const QByteArray s = settingsJSON.toUtf8();
  return EngineQueue::sync(Lib::HandlerRegistry, [&]() -> std::optional<QString> {
    if (tprch_settings_normalize(s.constData()) != 0) return std::nullopt;
    const char* r = tprch_result();
    if (!r) return std::nullopt;
    return QString::fromUtf8(r);
  });
}
