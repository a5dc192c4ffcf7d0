#include "file_client.h"

#include <algorithm>

#include "engine_queue.h"
#include "quorvane_io.h"
#include "tp_json_helpers.h"
#include "tpfsc.h"
#include "tpjson.h"

namespace tpshell {

namespace {

std::string text(const char* s) { return s ? std::string(s) : std::string(); }

// The client scrubs its own messages; this guards what we keep as well.
std::string scrubbed(std::string msg, const std::optional<std::string>& key) {
  if (!key || key->size() <= 3) return msg;
  for (size_t p = 0; (p = msg.find(*key, p)) != std::string::npos; p += 3) msg.replace(p, key->size(), "***");
  return msg;
}

// The item of a parsed object of the client's usual form; nothing when only the Qt
// reading may say (reals, nested values, a repeated member).
std::optional<BrowseItem> plainItem(const tpjson::Value& o) {
  static constexpr std::string_view kRead[] = {"name", "path", "kind", "folder", "size", "mtime_unix", "url"};
  tpjson::Value got[std::size(kRead)];
  for (const tpjson::Member& m : o.members()) {
    if (!tpJSONPlainScalar(m.value)) return std::nullopt;
    for (size_t i = 0; i < std::size(kRead); ++i)
      if (m.key == kRead[i]) {
        if (got[i].exists()) return std::nullopt;
        got[i] = m.value;
      }
  }
  auto str = [&](size_t i) { return got[i].is_str() ? std::string(got[i].get_str()) : std::string(); };
  // tpInt(tpDouble(...)) over the value Qt would give.
  auto number = [&](size_t i) -> int64_t {
    const tpjson::Value& v = got[i];
    double d = 0;
    if (v.is_bool()) d = v.get_bool() ? 1 : 0;
    else if (v.is_int()) d = double(v.get_sint());
    else if (v.is_str()) d = tpDouble(QString::fromStdString(std::string(v.get_str())));
    return tpInt(QVariant(d));
  };
  BrowseItem b;
  b.name = str(0);
  b.path = str(1);
  const std::string kind = str(2);
  const tpjson::Value& folder = got[3];
  b.isFolder = (folder.is_bool() ? folder.get_bool() : folder.is_int() && folder.get_sint() != 0) || kind == "dir" ||
               kind == "folder";
  b.size = number(4);
  b.mtimeUnix = number(5);
  if (std::string u = str(6); !u.empty()) b.url = std::move(u);
  b.runtimeType = "TPFS";
  return b;
}

// The listing's items, read as itemFromJSON reads each: the usual ones in one parse of
// them all, set in an array.
std::vector<BrowseItem> readItems() {
  std::vector<BrowseItem> out;
  const int count = tpfsc_count();
  std::vector<std::string> texts;
  texts.reserve(size_t(std::max(count, 0)));
  std::string all = "[";
  for (int i = 0; i < count; ++i) {
    const char* json = tpfsc_item_json(i);
    if (!json) continue;
    texts.emplace_back(json);
    if (!tpJSONMayReadOtherwise(texts.back())) all.append(all.size() > 1 ? "," : "").append(texts.back());
  }
  all += ']';
  tpjson::Document doc;
  tpjson::Value items;
  if (doc.parse(all.data(), all.size(), tpjson::MODE_STRICT)) items = doc.root();
  // Each usual text must be one element: else every item is read on its own.
  size_t usual = 0;
  for (const std::string& t : texts) usual += !tpJSONMayReadOtherwise(t);
  const bool together = items.is_arr() && items.size() == usual;
  auto el = together ? items.elements().begin() : tpjson::Value::ElementRange::iterator(nullptr, 0);
  out.reserve(texts.size());
  for (const std::string& t : texts) {
    std::optional<BrowseItem> item;
    if (!together || tpJSONMayReadOtherwise(t)) {
      item = FileClient::itemFromJSON(t);
    } else {
      const tpjson::Value o = *el;
      ++el;
      item = o.is_obj() ? plainItem(o) : std::nullopt;
      if (!item && o.is_obj()) item = FileClient::itemFromJSONQt(t);
    }
    if (item) out.push_back(std::move(*item));
  }
  return out;
}

}  // namespace

FileClient::FileClient() { QuorvaneIO::shared().install(); }

std::string FileClient::version() { return text(tpfsc_version()); }

std::optional<BrowseItem> FileClient::itemFromJSON(std::string_view json) {
  if (tpJSONMayReadOtherwise(json)) return itemFromJSONQt(json);
  tpjson::Document doc;
  if (!doc.parse(json.data(), json.size(), tpjson::MODE_STRICT)) return itemFromJSONQt(json);
  const tpjson::Value o = doc.root();
  if (!o.is_obj()) return std::nullopt;
  if (std::optional<BrowseItem> b = plainItem(o)) return b;
  return itemFromJSONQt(json);
}

std::optional<BrowseItem> FileClient::itemFromJSONQt(std::string_view json) {
  auto o = tpJSONObject(QByteArray(json.data(), qsizetype(json.size())));
  if (!o) return std::nullopt;
  auto str = [&](const char* k) { return tpStr(o->value(k)).value_or(QString()).toStdString(); };
  BrowseItem b;
  b.name = str("name");
  b.path = str("path");
  const std::string kind = str("kind");
  b.isFolder = tpBool(o->value("folder")) || kind == "dir" || kind == "folder";
  b.size = tpInt(QVariant(tpDouble(o->value("size"))));
  b.mtimeUnix = tpInt(QVariant(tpDouble(o->value("mtime_unix"))));
  if (auto u = tpStr(o->value("url"))) b.url = u->toStdString();
  b.runtimeType = "TPFS";
  return b;
}

bool FileClient::validate(const MediaSource& source) {
  return EngineQueue::sync(EngineQueue::Lib::Tpfs, [&] {
    tpfsc_set_key(source.key ? source.key->c_str() : nullptr);
    const int rc = tpfsc_validate(source.serverURL.c_str(), kValidateTimeoutMs);
    lastCode = rc;
    lastError = rc != 0 ? scrubbed(text(tpfsc_last_error()), source.key) : std::string();
    serverJSON = scrubbed(text(tpfsc_server_json()), source.key);
    return rc == 0;
  });
}

std::vector<BrowseItem> FileClient::folders(const MediaSource& source) { return browse(source, std::nullopt, std::nullopt); }

std::vector<BrowseItem> FileClient::browse(const MediaSource& source, const std::optional<std::string>& folder,
                                           const std::optional<std::string>& path) {
  return EngineQueue::sync(EngineQueue::Lib::Tpfs, [&] {
    tpfsc_set_key(source.key ? source.key->c_str() : nullptr);
    const int rc = folder ? tpfsc_list(source.serverURL.c_str(), folder->c_str(), path ? path->c_str() : "")
                          : tpfsc_folders(source.serverURL.c_str());
    lastCode = rc;
    lastError = rc < 0 ? scrubbed(text(tpfsc_last_error()), source.key) : std::string();
    serverJSON = scrubbed(text(tpfsc_server_json()), source.key);
    items = rc < 0 ? std::vector<BrowseItem>() : readItems();
    return items;
  });
}

std::vector<BrowseItem> FileClient::parseListing(const std::string& html, const std::string& pageURL) {
  return EngineQueue::sync(EngineQueue::Lib::Tpfs, [&] {
    const int rc = tpfsc_parse_listing_html(html.c_str(), pageURL.c_str());
    lastCode = rc;
    lastError = rc < 0 ? text(tpfsc_last_error()) : std::string();
    items = rc < 0 ? std::vector<BrowseItem>() : readItems();
    return items;
  });
}

}  // namespace tpshell
