#include "home_engine.h"

#include <QVariantList>

#include <charconv>
#include <cmath>

#include "engine_call.h"
#include "tp_json_helpers.h"
#include "tphrm.h"
#include "tpjson.h"

namespace tpshell {

namespace {

int64_t lenient(const tpjson::Value& v) {
  if (v.is_sint() || (v.is_uint() && v.get_uint() <= uint64_t(INT64_MAX))) return v.get_sint();
  double d = 0;
  if (v.is_num()) d = v.get_num();
  else if (v.is_str()) {
    std::string_view s = v.get_str();
    int64_t i = 0;
    auto r = std::from_chars(s.data(), s.data() + s.size(), i);
    if (r.ec == std::errc() && r.ptr == s.data() + s.size() && !s.empty()) return i;
    auto rd = std::from_chars(s.data(), s.data() + s.size(), d);
    if (rd.ec != std::errc() || rd.ptr != s.data() + s.size()) return 0;
  } else if (v.is_bool()) return v.get_bool() ? 1 : 0;
  if (!std::isfinite(d) || d <= -9.2e18 || d >= 9.2e18) return 0;
  return int64_t(d);
}

std::string str(const char* t) { return t ? std::string(t) : std::string(); }

QVariantList list(const std::vector<QVariantMap>& v) {
  QVariantList l;
  l.reserve(qsizetype(v.size()));
  for (const QVariantMap& m : v) l.push_back(m);
  return l;
}

std::string lower(std::string s) {
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The extension of a file name without its dot; "" for none (".hidden" has none).
std::string extensionOf(const std::string& name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return {};
  return name.substr(dot + 1);
}

}  // namespace

void HomeEngine::readResult(const char* text) {
  rows.clear();
  tpjson::Document doc;
  if (!text || !doc.parse(text, tpjson::MODE_STRICT) || !doc.root().is_obj()) return;
  const tpjson::Value root = doc.root();
  if (const tpjson::Value stats = root.get("stats"); stats.is_obj()) {
    itemCount = lenient(stats.get("items"));
    watchCount = lenient(stats.get("watch"));
    rejected = lenient(stats.get("rejected"));
    std::string_view all(text);
    // The object written back with sorted keys.
    const std::optional<TpJSONObject> o = tpJSONObject(QString::fromUtf8(all.data(), qsizetype(all.size())));
    statsJSON = o ? tpJSONText(o->value("stats")).toStdString() : "{}";
  }
  const tpjson::Value rs = root.get("rows");
  if (!rs.is_arr()) return;
  for (tpjson::Value r : rs.elements()) {
    if (!r.is_obj()) {
      rows.clear();
      return;
    }
  }
  for (tpjson::Value r : rs.elements())
    if (std::optional<HomeRow> row = HomeRow::fromJson(r)) rows.push_back(std::move(*row));
}

const std::vector<HomeRow>& HomeEngine::load(const std::string& json) {
  onEngine(EngineQueue::Lib::HomeRows, [&] {
    const int rc = tphrm_load_inputs(json.c_str());
    lastError = rc == 0 ? std::string() : str(tphrm_last_error());
    readResult(tphrm_result_json());
  });
  return rows;
}

const std::vector<HomeRow>& HomeEngine::load(const std::vector<QVariantMap>& items,
                                             const std::vector<QVariantMap>& library,
                                             const std::vector<QVariantMap>& watch,
                                             const std::optional<QVariantMap>& serverHome,
                                             const std::optional<QVariantMap>& store) {
  QVariantMap doc;
  if (!items.empty()) doc["items"] = list(items);
  if (!library.empty()) doc["library"] = list(library);
  if (!watch.empty()) doc["watch"] = list(watch);
  if (serverHome) doc["server_home"] = *serverHome;
  if (store) doc["store"] = *store;
  return load(tpJSONText(doc).toStdString());
}

bool HomeEngine::select(const std::string& itemID) {
  return onEngine(EngineQueue::Lib::HomeRows, [&] {
    const int rc = tphrm_select_item(itemID.c_str());
    lastError = rc == 0 ? std::string() : str(tphrm_last_error());
    return rc == 0;
  });
}

DetailResume HomeEngine::detailResume() const {
  return onEngine(EngineQueue::Lib::HomeRows, [] {
    DetailResume d;
    const int a = tphrm_detail_resume_action();
    d.action = a == 2 ? ResumeAction::finished : a == 1 ? ResumeAction::resume : ResumeAction::start;
    d.position = tphrm_detail_resume_position_s();
    d.fraction = tphrm_detail_progress_fraction();
    return d;
  });
}

std::optional<std::string> HomeEngine::bestSourceURL() const {
  return onEngine(EngineQueue::Lib::HomeRows, []() -> std::optional<std::string> {
    const char* u = tphrm_detail_best_source_url();
    if (!u || !*u) return std::nullopt;
    return std::string(u);
  });
}

std::vector<QVariantMap> HomeEngine::detailSources() const {
  return onEngine(EngineQueue::Lib::HomeRows, [] {
    std::vector<QVariantMap> out;
    const int n = tphrm_detail_source_count();
    for (int i = 0; i < n; ++i) {
      const char* t = tphrm_detail_source_json(i);
      if (!t) break;
      if (std::optional<TpJSONObject> o = tpJSONObject(QByteArray(t))) out.push_back(*o);
    }
    return out;
  });
}

std::string HomeEngine::detailJSON() const {
  return onEngine(EngineQueue::Lib::HomeRows, [] {
    const char* t = tphrm_selected_index() >= 0 ? tphrm_detail_json() : nullptr;
    return t && *t ? std::string(t) : std::string("{}");
  });
}

std::string HomeEngine::resultJSON() const {
  return onEngine(EngineQueue::Lib::HomeRows, [] {
    const char* t = tphrm_result_json();
    return t && *t ? std::string(t) : std::string("{}");
  });
}

void HomeEngine::setRowCap(int64_t cap) {
  // Caps beyond 32 bits are out of the model's range anyway: clamp so it refuses them.
  const int64_t c = std::clamp<int64_t>(cap, 0, int64_t(UINT32_MAX));
  onEngine(EngineQueue::Lib::HomeRows, [c] { tphrm_set_row_cap(unsigned(c)); });
}

std::string HomeEngine::version() {
  return onEngine(EngineQueue::Lib::HomeRows, [] { return str(tphrm_version()); });
}

std::string homeTitle(const std::string& name) {
  std::string t = name;
  const std::string ext = extensionOf(name);
  if (!ext.empty()) t.resize(name.size() - ext.size() - 1);
  for (char& c : t)
    if (c == '.' || c == '_') c = ' ';
  return t;
}

HomeInputs homeInputs(const std::vector<BrowseItem>& listing, const std::optional<MediaSource>& selected,
                      const std::string& folderPath, const StoreEngine& store) {
  HomeInputs out;
  const std::string key = selected ? lower(selected->runtimeType) : std::string("tpfs");
  const QString keyQ = QString::fromStdString(key);
  const QString libName = selected ? QString::fromStdString(selected->displayName) : QStringLiteral("media_citadel");
  const QString folder = QString::fromStdString(folderPath);
  QVariantList items, library, watch;
  auto ms = [](int64_t t) { return t >= 1 ? QVariant(qlonglong(t) * 1000) : QVariant::fromValue(nullptr); };
  for (const BrowseItem& e : listing) {
    const QString path = QString::fromStdString(e.path);
    if (e.isFolder) {
      QVariantMap f;
      f["id"] = "lib:" + keyQ + ":" + path;
      f["kind"] = "folder";
      f["title"] = QString::fromStdString(e.name);
      f["path"] = path;
      f["folder"] = folder;
      f["library"] = libName;
      f["mtime_ms"] = ms(e.mtimeUnix);
      library.push_back(f);
      continue;
    }
    const std::string url = e.url ? *e.url : key + "://" + e.path;
    const std::string id = key + ":" + e.path;
    const std::string rk = store.resumeKey(e.name, url, e.size);
    if (selected) out.lookup[id] = {*selected, e};
    QVariantMap src;
    src["key"] = QString::fromStdString(rk);
    src["uri"] = QString::fromStdString(url);
    src["url"] = QString::fromStdString(url);
    src["active"] = 1;
    src["extension"] = QString::fromStdString(lower(extensionOf(e.name)));
    QVariantMap f;
    f["id"] = QString::fromStdString(id);
    f["kind"] = "file";
    f["title"] = QString::fromStdString(homeTitle(e.name));
    f["path"] = path;
    f["folder"] = folder;
    f["backend_id"] = keyQ;
    f["library"] = libName;
    f["size"] = qlonglong(e.size);
    f["added_ms"] = ms(e.mtimeUnix);
    f["sources"] = QVariantList{src};
    items.push_back(f);
    if (const double pos = store.resumePosition(rk); pos > 0) {
      QVariantMap w;
      w["item_id"] = QString::fromStdString(id);
      w["key"] = QString::fromStdString(rk);
      w["position_s"] = pos;
      w["source"] = "local_store";
      watch.push_back(w);
    }
  }
  QVariantMap doc;
  if (!items.isEmpty()) doc["items"] = items;
  if (!library.isEmpty()) doc["library"] = library;
  if (!watch.isEmpty()) doc["watch"] = watch;
  out.json = tpJSONText(doc).toStdString();
  return out;
}

}  // namespace tpshell
