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
  // Written directly, members in sorted order: a listing can hold hundreds of thousands of entries.
  HomeInputs out;
  const std::shared_ptr<const MediaSource> source = selected ? std::make_shared<const MediaSource>(*selected) : nullptr;
  out.lookup.reserve(listing.size());
  const std::string key = selected ? lower(selected->runtimeType) : std::string("tpfs");
  const std::string libName = selected ? selected->displayName : std::string("media_citadel");
  tpjson::Writer items(tpjson::Utf8::Replace), library(tpjson::Utf8::Replace), watch(tpjson::Utf8::Replace);
  items.begin_array();
  library.begin_array();
  watch.begin_array();
  size_t nItems = 0, nLibrary = 0, nWatch = 0;
  auto ms = [](tpjson::Writer& w, const char* k, int64_t t) {
    w.key(k);
    if (t >= 1) w.int64(t * 1000);
    else w.null();
  };
  // One turn of the item store for the whole listing; its calls below nest in it.
  onEngine(EngineQueue::Lib::ItemStore, [&] {
  for (const BrowseItem& e : listing) {
    if (e.isFolder) {
      library.begin_object()
          .member("folder", folderPath)
          .member("id", "lib:" + key + ":" + e.path)
          .member("kind", "folder")
          .member("library", libName);
      ms(library, "mtime_ms", e.mtimeUnix);
      library.member("path", e.path).member("title", e.name).end_object();
      ++nLibrary;
      continue;
    }
    const std::string url = e.url ? *e.url : key + "://" + e.path;
    const std::string id = key + ":" + e.path;
    const std::string rk = store.resumeKey(e.name, url, e.size);
    if (source) out.lookup.insert_or_assign(id, HomeEntry{source, e});
    items.begin_object();
    ms(items, "added_ms", e.mtimeUnix);
    items.member("backend_id", key)
        .member("folder", folderPath)
        .member("id", id)
        .member("kind", "file")
        .member("library", libName)
        .member("path", e.path)
        .member("size", int64_t(e.size))
        .key("sources")
        .begin_array()
        .begin_object()
        .member("active", 1)
        .member("extension", lower(extensionOf(e.name)))
        .member("key", rk)
        .member("uri", url)
        .member("url", url)
        .end_object()
        .end_array()
        .member("title", homeTitle(e.name))
        .end_object();
    ++nItems;
    if (const double pos = store.resumePosition(rk); pos > 0) {
      watch.begin_object().member("item_id", id).member("key", rk).member("position_s", pos).member("source", "local_store").end_object();
      ++nWatch;
    }
  }
  });
  items.end_array();
  library.end_array();
  watch.end_array();
  std::string doc = "{";
  auto add = [&](const char* k, size_t n, tpjson::Writer& w) {
    if (!n) return;
    if (doc.size() > 1) doc += ',';
    doc += '"';
    doc += k;
    doc += "\":";
    doc += w.str();
  };
  add("items", nItems, items);
  add("library", nLibrary, library);
  add("watch", nWatch, watch);
  doc += '}';
  out.json = items.ok() && library.ok() && watch.ok() ? std::move(doc) : std::string("{}");
  return out;
}

}  // namespace tpshell
