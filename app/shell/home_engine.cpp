/*
 * Turns a folder listing and its stored resume positions into the JSON document the home model
 * loads, and reads the model's rows and details back. homeInputs builds the document together with
 * a lookup from item ids to listing entries; HomeEngine::load hands a document to the model and
 * readResult fills the rows and counts from the answer. The tphrm calls run through onEngine on
 * the HomeRows library, and their texts are copied or parsed inside that call. The model keeps the
 * loaded rows and the selection between calls, so load comes first, then select, then the detail
 * readers.
 */
#include "home_engine.h"

#include <QVariantList>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <functional>
#include <stdexcept>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "engine_call.h"
#include "tp_json_helpers.h"
#include "tphrm.h"
#include "tpjson.h"

namespace tpshell {

namespace {

// Reads a count from whatever scalar holds it. A string has to be a number to its last character
// and is tried as an integer first, so large values keep their digits: "12.7" gives 12, "12 items"
// gives 0. Anything that is not a number, string or boolean gives 0.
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
  // Converting a double outside the int64_t range is undefined, so the bounds lie a little inside
  // it. An unsigned number above INT64_MAX also ends here and gives 0.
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
  // std::tolower is undefined for negative values, which a plain char can hold for the bytes of
  // UTF-8 text.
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

// Replaces the rows with those of a result text. A null, unparsable or non-object text leaves the
// rows empty but the counts and statsJSON as they were; a result without a stats object keeps them
// too.
void HomeEngine::readResult(const char* text) {
  rows.clear();
  tpjson::Document doc;
  if (!text || !doc.parse(text, tpjson::MODE_STRICT) || !doc.root().is_obj()) return;
  const tpjson::Value root = doc.root();
  if (const tpjson::Value stats = root.get("stats"); stats.is_obj()) {
    itemCount = lenient(stats.get("items"));
    watchCount = lenient(stats.get("watch"));
    rejected = lenient(stats.get("rejected"));
    // The statistics written back with sorted keys; only they go through the variant tree.
    tpjson::Writer w(tpjson::Utf8::Pass);
    w.value(stats);
    const std::optional<TpJSONObject> o = tpJSONObject(QByteArray::fromStdString("{\"stats\":" + w.str() + "}"));
    statsJSON = o ? tpJSONText(o->value("stats")).toStdString() : "{}";
  }
  const tpjson::Value rs = root.get("rows");
  if (!rs.is_arr()) return;
  // One element that is not an object voids the whole list, so this is checked before any row is
  // built. An object that HomeRow::fromJson refuses is merely left out below.
  for (tpjson::Value r : rs.elements()) {
    if (!r.is_obj()) {
      rows.clear();
      return;
    }
  }
  for (tpjson::Value r : rs.elements())
    if (std::optional<HomeRow> row = HomeRow::fromJson(r)) rows.push_back(std::move(*row));
}

const std::vector<HomeRow>& HomeEngine::load(const std::string& json) { return loadText(json.c_str()); }

const std::vector<HomeRow>& HomeEngine::load(const JsonText& json) { return loadText(json.c_str()); }

const std::vector<HomeRow>& HomeEngine::loadText(const char* json) {
  // Loading, fetching the error and reading the result share one engine call, so no other call on
  // the queue can replace the result in between. The result is read after a failed load as well.
  // The returned reference is to the member rows, which the next load overwrites.
  onEngine(EngineQueue::Lib::HomeRows, [&] {
    const int rc = tphrm_load_inputs(json);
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
  // Empty lists are left out of the document, while a server home or store that is given is
  // written even when its map is empty.
  QVariantMap doc;
  if (!items.empty()) doc["items"] = list(items);
  if (!library.empty()) doc["library"] = list(library);
  if (!watch.empty()) doc["watch"] = list(watch);
  if (serverHome) doc["server_home"] = *serverHome;
  if (store) doc["store"] = *store;
  return load(tpJSONText(doc).toStdString());
}

// Makes the item the one the detail methods below report on. False leaves the model's message in
// lastError; success clears it.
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
    // The model's code 2 means finished and 1 resume; any other value counts as start.
    d.action = a == 2 ? ResumeAction::finished : a == 1 ? ResumeAction::resume : ResumeAction::start;
    d.position = tphrm_detail_resume_position_s();
    d.fraction = tphrm_detail_progress_fraction();
    return d;
  });
}

std::optional<std::string> HomeEngine::bestSourceURL() const {
  return onEngine(EngineQueue::Lib::HomeRows, []() -> std::optional<std::string> {
    const char* u = tphrm_detail_best_source_url();
    // A null and an empty text both mean that there is no source. The copy is made here, inside
    // the engine call, because the pointer belongs to the model.
    if (!u || !*u) return std::nullopt;
    return std::string(u);
  });
}

std::vector<QVariantMap> HomeEngine::detailSources() const {
  return onEngine(EngineQueue::Lib::HomeRows, [] {
    std::vector<QVariantMap> out;
    const int n = tphrm_detail_source_count();
    // A null text ends the list early, and a text that is not a JSON object is skipped, so the
    // result can be shorter than the model's count and its positions need not match the model's
    // indexes.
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
    // A negative index means nothing is selected; the detail text is then not asked for and "{}"
    // is returned.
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
  // A negative cap arrives here as 0, and after the clamp the cast to unsigned loses nothing.
  onEngine(EngineQueue::Lib::HomeRows, [c] { tphrm_set_row_cap(unsigned(c)); });
}

std::string HomeEngine::version() {
  return onEngine(EngineQueue::Lib::HomeRows, [] { return str(tphrm_version()); });
}

// Cuts the extension with its dot, then turns the remaining dots and underscores into blanks:
// "Big.Film_2.mkv" becomes "Big Film 2". A name such as ".hidden" has no extension and becomes "
// hidden". FileWriter::write builds its titles by the same rule, so change both together.
std::string homeTitle(const std::string& name) {
  std::string t = name;
  const std::string ext = extensionOf(name);
  if (!ext.empty()) t.resize(name.size() - ext.size() - 1);
  for (char& c : t)
    if (c == '.' || c == '_') c = ' ';
  return t;
}

// Copies the pieces one after another into a single buffer with a closing NUL. The thread count
// includes the caller: 1 starts no copier, 4 at most three. Each copy has its own range of the
// buffer, so the copiers need no lock.
JsonText JsonText::join(const std::vector<std::string_view>& pieces, size_t threads) {
  constexpr size_t kLarge = size_t(1) << 20;
  size_t total = 0;
  for (std::string_view p : pieces) total += p.size();
  // Not cleared: the copies below touch each page once, large pieces on their own threads.
  auto data = std::make_unique_for_overwrite<char[]>(total + 1);
  std::vector<std::thread> copiers;
  size_t at = 0;
  for (std::string_view p : pieces) {
    char* to = data.get() + at;
    // Pointer and view are captured by value because the loop moves on while the copier runs. The
    // empty check below keeps a null data pointer away from memcpy.
    if (p.size() >= kLarge && copiers.size() + 1 < threads) copiers.emplace_back([to, p] { std::memcpy(to, p.data(), p.size()); });
    else if (!p.empty()) std::memcpy(to, p.data(), p.size());
    at += p.size();
  }
  data[total] = 0;
  // The copiers write into data and read the caller's pieces, so they must end before the buffer
  // is handed over and the caller may drop its texts.
  for (std::thread& t : copiers) t.join();
  return JsonText(std::move(data), total);
}

namespace {

// Appends the JSON string of s, invalid UTF-8 replaced.
void putString(std::string& out, std::string_view s) { tpjson::append_string(out, s, tpjson::Utf8::Replace); }

// Milliseconds of a time in seconds; null for none (below 1) or one too large.
void putMs(std::string& out, int64_t seconds) {
  int64_t ms = 0;
  if (seconds >= 1 && !__builtin_mul_overflow(seconds, int64_t(1000), &ms)) tpjson::append_int(out, ms);
  else out += "null";
}

}  // namespace

// Strips the shared prefix and looks up the remaining path. An id of another source, or a lookup
// that was not reset with a listing, gives nothing.
std::optional<HomeEntry> HomeLookup::find(const std::string& itemID) const {
  if (!listing_ || itemID.size() < prefix_.size() || itemID.compare(0, prefix_.size(), prefix_) != 0)
    return std::nullopt;
  const BrowseItem* e = entryOf(std::string_view(itemID).substr(prefix_.size()));
  if (!e) return std::nullopt;
  return HomeEntry{source_, *e};
}

// For ids known to be in the listing; an unknown one throws std::out_of_range.
HomeEntry HomeLookup::at(const std::string& itemID) const {
  std::optional<HomeEntry> e = find(itemID);
  if (!e) throw std::out_of_range("no home entry " + itemID);
  return std::move(*e);
}

// Prepares an empty table for at most the given number of files; insert does not grow it. The
// capacity is a power of two and at least twice the files, 256 for 100 files, so a mask can
// replace the modulo and probing always meets an empty slot.
void HomeLookup::reset(std::shared_ptr<const MediaSource> source, Listing listing, std::string prefix, size_t files) {
  source_ = std::move(source);
  listing_ = std::move(listing);
  prefix_ = std::move(prefix);
  count_ = 0;
  size_t cap = 16;
  while (cap < files * 2) cap *= 2;
  slots_.assign(cap, Slot{});
}

// The prefix is the same for every id, so equal ids are equal paths.
void HomeLookup::insert(uint32_t index) {
  // Open addressing with linear probing: the low hash bits choose the first slot and the high 32
  // are kept in it. A slot stores the entry's index plus one, because 0 marks an empty slot.
  const std::string& path = (*listing_)[index].path;
  const size_t h = std::hash<std::string_view>()(path);
  const size_t mask = slots_.size() - 1;
  for (size_t i = h & mask;; i = (i + 1) & mask) {
    Slot& s = slots_[i];
    if (s.index == 0) {
      s = Slot{index + 1, uint32_t(h >> 32)};
      ++count_;
      return;
    }
    // The stored hash half spares most string comparisons. For a repeated path the later entry
    // wins and count_ stays the same.
    if (s.hash == uint32_t(h >> 32) && (*listing_)[s.index - 1].path == path) {
      s.index = index + 1;
      return;
    }
  }
}

// Probes in the same order as insert, so the first empty slot proves that the path is absent. The
// pointer leads into the listing and lives as long as that does.
const BrowseItem* HomeLookup::entryOf(std::string_view path) const {
  if (slots_.empty()) return nullptr;
  const size_t h = std::hash<std::string_view>()(path);
  const size_t mask = slots_.size() - 1;
  for (size_t i = h & mask;; i = (i + 1) & mask) {
    const Slot s = slots_[i];
    if (s.index == 0) return nullptr;
    if (s.hash == uint32_t(h >> 32) && (*listing_)[s.index - 1].path == path) return &(*listing_)[s.index - 1];
  }
}

// Copies the listing into a shared one, since the lookup refers to its entries after this call has
// returned.
HomeInputs homeInputs(const std::vector<BrowseItem>& listing, const std::optional<MediaSource>& selected,
                      const std::string& folderPath, const StoreEngine& store) {
  return homeInputs(std::make_shared<const std::vector<BrowseItem>>(listing), selected, folderPath, store);
}

namespace {

// What every file object of one listing shares, escaped once.
struct FileWriter {
  std::string folderJ, libJ, keyJ, idPrefixJ, urlPrefixJ;  // the two prefixes are open strings
  std::string pathJ, urlJ, ext;                            // scratch

  // One file object, and its watch object when it has a position.
  void write(std::string& doc, std::string& watch, bool first, const BrowseItem& e, std::string_view rk,
             const StoreEngine::ResumeRecord& resume) {
    const double pos = resume.position;
    pathJ.clear();
    putString(pathJ, e.path);
    // Appending this to an open prefix completes a JSON string: "tpfs: followed by a/b.mkv" gives
    // the id "tpfs:a/b.mkv". The view points into pathJ, which must stay unchanged until the
    // object is written.
    const std::string_view pathBody(pathJ.data() + 1, pathJ.size() - 1);  // without its opening quote
    urlJ.clear();
    if (e.url) putString(urlJ, *e.url);
    else urlJ.append(urlPrefixJ).append(pathBody);
    // Only the first file of the whole listing goes without a comma; later chunks begin with one,
    // so their texts can simply be joined.
    doc += first ? "{\"added_ms\":" : ",{\"added_ms\":";
    putMs(doc, e.mtimeUnix);
    doc.append(",\"backend_id\":").append(keyJ);
    doc.append(",\"folder\":").append(folderJ);
    doc.append(",\"id\":").append(idPrefixJ).append(pathBody);
    doc.append(",\"kind\":\"file\",\"library\":").append(libJ);
    doc.append(",\"path\":").append(pathJ);
    doc.append(",\"size\":");
    tpjson::append_int(doc, e.size);
    doc.append(",\"sources\":[{\"active\":1,\"extension\":");
    ext = lower(extensionOf(e.name));
    putString(doc, ext);
    doc.append(",\"key\":");
    // The escaped resume key is reused in the watch object. Offsets are kept instead of a pointer
    // because doc may move as it grows.
    const size_t keyAt = doc.size();
    putString(doc, rk);
    const size_t keyEnd = doc.size();
    doc.append(",\"uri\":").append(urlJ).append(",\"url\":").append(urlJ);
    doc.append("}],\"title\":");
    // The name less its extension, "." and "_" as blanks; no escape holds either, so
    // they are replaced in the escaped text.
    const std::string_view stem(e.name.data(), e.name.size() - (ext.empty() ? 0 : ext.size() + 1));
    const size_t titleAt = doc.size();
    putString(doc, stem);
    for (size_t j = titleAt + 1; j + 1 < doc.size(); ++j)
      if (doc[j] == '.' || doc[j] == '_') doc[j] = ' ';
    doc += '}';
    if (pos > 0 && std::isfinite(pos)) {
      // Unlike the items, each chunk's watch text starts without a comma; homeInputs puts one
      // between the chunks that have any.
      watch += watch.empty() ? "{" : ",{";
      // The length lets the model tell the watched fraction; records without one have none.
      if (resume.duration > 0 && std::isfinite(resume.duration)) {
        watch.append("\"duration_s\":");
        tpjson::append_real(watch, resume.duration);
        watch += ',';
      }
      watch.append("\"item_id\":").append(idPrefixJ).append(pathBody);
      watch.append(",\"key\":").append(doc, keyAt, keyEnd - keyAt);
      watch.append(",\"position_s\":");
      tpjson::append_real(watch, pos);
      watch.append(",\"source\":\"local_store\"}");
    }
  }
};

// Texts that stay where they are written, in blocks of a megabyte.
class TextArena {
 public:
  // The returned view holds for the life of the arena: a full block is left as it is and a new one
  // added, nothing is moved. A text longer than a megabyte gets a block of its own size.
  std::string_view add(std::string_view t) {
    if (blocks_.empty() || used_ + t.size() > size_) {
      size_ = std::max(t.size(), size_t(1) << 20);
      blocks_.push_back(std::make_unique_for_overwrite<char[]>(size_));
      used_ = 0;
    }
    char* at = blocks_.back().get() + used_;
    if (!t.empty()) std::memcpy(at, t.data(), t.size());
    used_ += t.size();
    return {at, t.size()};
  }

 private:
  std::vector<std::unique_ptr<char[]>> blocks_;
  size_t used_ = 0, size_ = 0;
};

// A guess for reserve, not a limit: escapes can make the object longer, and the string then grows.
// Without its own URL the path counts four times, for id, path, uri and url.
size_t fileEstimate(const BrowseItem& e, size_t constant) {
  return 200 + constant + 3 * (e.name.size() + e.path.size()) + (e.url ? 2 * e.url->size() : e.path.size());
}

}  // namespace

HomeInputs homeInputs(const Listing& listingPtr, const std::optional<MediaSource>& selected,
                      const std::string& folderPath, const StoreEngine& store) {
  // A listing can hold hundreds of thousands of entries and the document is about 400
  // bytes a file. The item store answers in batches on this thread while writers turn
  // the answered files into objects (in parallel for large listings) and the lookup
  // fills; the pieces are copied once into the document, in parallel too.
  static const std::vector<BrowseItem> none;
  const std::vector<BrowseItem>& listing = listingPtr ? *listingPtr : none;
  HomeInputs out;
  const std::string key = selected ? lower(selected->runtimeType) : std::string("tpfs");
  const std::string libName = selected ? selected->displayName : std::string("media_citadel");
  FileWriter base;
  putString(base.folderJ, folderPath);
  putString(base.libJ, libName);
  putString(base.keyJ, key);
  putString(base.idPrefixJ, key + ":");
  // Dropping the closing quote leaves the string open for a path to be appended.
  base.idPrefixJ.pop_back();
  putString(base.urlPrefixJ, key + "://");
  base.urlPrefixJ.pop_back();
  const size_t constant = base.folderJ.size() + base.libJ.size() + 2 * base.keyJ.size() + base.idPrefixJ.size();

  std::vector<uint32_t> fileIndex;  // file i is entry fileIndex[i]
  size_t folders = 0;
  for (size_t i = 0; i < listing.size(); ++i) {
    if (listing[i].isFolder) ++folders;
    else fileIndex.push_back(uint32_t(i));
  }
  const size_t files = fileIndex.size();
  std::vector<std::thread> threads;

  // Ids resolve to entries only when a source is selected; otherwise the lookup stays unfilled.
  // Its thread alone touches out.lookup until it is joined at the end.
  if (selected && files) {
    out.lookup.reset(std::make_shared<const MediaSource>(*selected), listingPtr, key + ":", files);
    threads.emplace_back([&] {
      for (uint32_t i : fileIndex) out.lookup.insert(i);
    });
  }

  // Resume keys and positions by file; files below `ready` have theirs.
  std::vector<std::string_view> keys(files);
  TextArena keyText;
  std::vector<StoreEngine::ResumeRecord> positions(files);
  size_t ready = 0;
  std::mutex readyMu;
  std::condition_variable readyCv;
  // Blocks until file i has its key and position. The caller's known holds the count it last saw,
  // so the lock is taken about once per published batch and not for each file.
  auto waitFor = [&](size_t i, size_t& known) {
    if (i < known) return;
    std::unique_lock<std::mutex> l(readyMu);
    readyCv.wait(l, [&] { return ready > i; });
    known = ready;
  };

  // File objects in chunks, one text and one watch text each.
  const size_t chunks = files < 16384 ? 1 : std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 4);
  std::vector<std::string> parts(chunks), watches(chunks);
  auto writeChunk = [&](size_t c) {
    // Neighbouring chunks share a bound, so no file is lost or doubled: 20000 files in 3 chunks
    // split at 6666 and 13333.
    const size_t from = files * c / chunks, to = files * (c + 1) / chunks;
    size_t estimate = 0;
    for (size_t i = from; i < to; ++i) estimate += fileEstimate(listing[fileIndex[i]], constant);
    parts[c].reserve(estimate);
    // Each writer needs its own copy because the scratch strings change with every file.
    FileWriter w = base;
    size_t known = 0;
    for (size_t i = from; i < to; ++i) {
      waitFor(i, known);
      w.write(parts[c], watches[c], i == 0, listing[fileIndex[i]], keys[i], positions[i]);
    }
  };
  // The lookup thread, if started, sits before this index, so the writers can be joined without
  // waiting for it.
  const size_t firstWriter = threads.size();
  if (files)
    for (size_t c = 0; c < chunks; ++c) threads.emplace_back(writeChunk, c);

  {
    std::string url;
    store.resumeEntries(
        files,
        [&](size_t i) {
          const BrowseItem& e = listing[fileIndex[i]];
          if (e.url) return StoreEngine::ResumeQuery{e.name.c_str(), e.url->c_str(), e.size};
          url.assign(key).append("://").append(e.path);
          return StoreEngine::ResumeQuery{e.name.c_str(), url.c_str(), e.size};
        },
        [&](size_t i, std::string_view rk, const StoreEngine::ResumeRecord& r) {
          // The key is kept beyond this callback, hence the copy into the arena. Both vectors have
          // their full size already, so storing here does not move what the writers are reading.
          keys[i] = keyText.add(rk);
          positions[i] = r;
          // Publishing i + 1 declares all earlier files done, so the answers must come in file
          // order and cover every file. The last one is published too, or the writers would wait
          // forever: 2500 files are released at 1024, 2048 and 2500.
          if ((i + 1) % 1024 == 0 || i + 1 == files) {
            {
              std::lock_guard<std::mutex> l(readyMu);
              ready = i + 1;
            }
            readyCv.notify_all();
          }
        });
  }

  std::string library;
  if (folders) {
    std::string pathJ;
    for (const BrowseItem& e : listing) {
      if (!e.isFolder) continue;
      pathJ.clear();
      putString(pathJ, e.path);
      library += library.empty() ? "{\"folder\":" : ",{\"folder\":";
      library.append(base.folderJ);
      // "lib:" + key + ":" + path.
      library.append(",\"id\":\"lib:").append(base.idPrefixJ, 1).append(pathJ, 1);
      library.append(",\"kind\":\"folder\",\"library\":").append(base.libJ);
      library.append(",\"mtime_ms\":");
      putMs(library, e.mtimeUnix);
      library.append(",\"path\":").append(pathJ);
      library.append(",\"title\":");
      putString(library, e.name);
      library += '}';
    }
  }
  // The pieces below are views of parts and watches, which must be complete by then.
  for (size_t t = firstWriter; t < threads.size(); ++t) threads[t].join();

  // Members in sorted order, each only when its list is not empty; the pieces in order.
  std::vector<std::string_view> pieces;
  std::string head = files ? "{\"items\":[" : "{";
  pieces.push_back(head);
  for (const std::string& p : parts) pieces.push_back(p);
  // Closes the items array if there is one and opens the library array if there are folders. With
  // files alone, only the bracket is written.
  std::string libHead = !folders ? "" : files ? "],\"library\":[" : "\"library\":[";
  if (files && !folders) libHead = "]";
  pieces.push_back(libHead);
  pieces.push_back(library);
  std::vector<std::string> watchHeads;
  // The pieces point into these strings, and a reallocation would move short ones, whose
  // characters lie inside the string object. There is at most one head per chunk plus the closing
  // text.
  watchHeads.reserve(chunks + 1);
  bool watching = false;
  for (const std::string& w : watches) {
    if (w.empty()) continue;
    // The first head closes the library array if one is open; the items array was closed by
    // libHead.
    watchHeads.push_back(watching ? "," : folders ? "],\"watch\":[" : files ? ",\"watch\":[" : "\"watch\":[");
    watching = true;
    pieces.push_back(watchHeads.back());
    pieces.push_back(w);
  }
  // A bracket is due only if the watch or library array is still open. An empty listing thus gives
  // "{}".
  watchHeads.push_back(watching || folders ? "]}" : "}");
  pieces.push_back(watchHeads.back());
  out.json = JsonText::join(pieces, chunks);
  // The writers are done, so this waits for the lookup thread, which uses fileIndex and out and
  // must not outlive them.
  for (std::thread& t : threads)
    if (t.joinable()) t.join();
  return out;
}

}  // namespace tpshell
