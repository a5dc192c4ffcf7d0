/*
 * Keeps a newest-first list of played paths and one folder path as texts in the item store.
 * Nothing is cached here: files reads and parses the stored list on each call, and noteFile reads
 * it, changes it and writes it back whole.
 */
#include "recent_items.h"

#include <QString>

#include <algorithm>

#include "store_engine.h"
#include "tpjson.h"

namespace tpshell {

// The store is used without a null check, so it must be set. A negative limit becomes 0, which
// keeps the later size_t casts valid and the list empty.
RecentItems::RecentItems(std::shared_ptr<StoreEngine> store, int limit)
    : store_(std::move(store)), limit_(std::max(0, limit)) {}

std::vector<std::string> RecentItems::parseList(const std::optional<std::string> &text) {
  std::vector<std::string> out;
  if (!text) return out;
  tpjson::Document doc;
  if (!doc.parse(std::string_view(*text)) || !doc.root().is_arr()) return out;
  for (tpjson::Value v : doc.root().elements()) {
    // One element that is not a text discards the whole list: ["a", 1] gives an empty one.
    if (!v.is_str()) return {};
    out.emplace_back(v.get_str());
  }
  return out;
}

std::string RecentItems::writeList(const std::vector<std::string> &list) {
  tpjson::Writer w(tpjson::Utf8::Refuse, tpjson::WRITE_ESCAPE_SLASHES);
  w.begin_array();
  for (const auto &s : list) w.string(s);
  w.end_array();
  // If the writer fails on any entry, the result is an empty list that parseList can still read.
  return w.ok() ? w.take() : std::string("[]");
}

std::vector<std::string> RecentItems::files() const { return parseList(store_->string(container, filesKey)); }

void RecentItems::noteFile(const std::string &path) {
  std::vector<std::string> list = files();
  // Paths are compared in composed Unicode form, so an accented letter stored as one or as two
  // code points counts as the same file. The path itself is stored as given.
  const QString norm = QString::fromStdString(path).normalized(QString::NormalizationForm_C);
  list.erase(std::remove_if(list.begin(), list.end(),
                            [&](const std::string &p) {
                              return QString::fromStdString(p).normalized(QString::NormalizationForm_C) == norm;
                            }),
             list.end());
  // With limit 3 and a, b, c stored, noting b gives b, a, c; noting d instead gives d, a, b.
  list.insert(list.begin(), path);
  if (list.size() > size_t(limit_)) list.resize(size_t(limit_));
  store_->setString(container, filesKey, writeList(list));
}

// Only the file list is emptied; the last folder stays.
void RecentItems::clear() { store_->setString(container, filesKey, "[]"); }

std::optional<std::string> RecentItems::lastFolder() const {
  auto v = store_->string(container, folderKey);
  // setLastFolder stores an absent folder as an empty text, so empty is read back as none.
  if (!v || v->empty()) return std::nullopt;
  return v;
}

void RecentItems::setLastFolder(const std::optional<std::string> &path) {
  store_->setString(container, folderKey, path.value_or(""));
}

}  // namespace tpshell
