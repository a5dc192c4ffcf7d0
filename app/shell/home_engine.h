// The application's window onto the home-rows model: one inputs document in,
// rows and statistics out, and the detail questions about one selected item.
// The model is one per process; every call is one turn of its executor, so
// the engine may be used from any thread.
#pragma once

#include <QVariantMap>

#include <cstdint>
#include <map>
#include <memory>
#include <string_view>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "media_source.h"
#include "records.h"
#include "store_engine.h"

namespace tpshell {

struct HomeInputs;

// A large JSON text in one buffer, NUL-terminated, filled without being cleared first.
class JsonText {
 public:
  JsonText() : JsonText(std::string_view("{}")) {}
  explicit JsonText(std::string_view text) : JsonText(join({text}, 1)) {}
  // The pieces one after another; large ones copied by up to `threads` threads at once.
  static JsonText join(const std::vector<std::string_view>& pieces, size_t threads);
  const char* c_str() const { return data_.get(); }
  size_t size() const { return size_; }
  std::string_view view() const { return {data_.get(), size_}; }
  operator std::string() const { return std::string(view()); }
  friend bool operator==(const JsonText& a, std::string_view b) { return a.view() == b; }
  friend std::ostream& operator<<(std::ostream& o, const JsonText& t) { return o << t.view(); }

 private:
  JsonText(std::unique_ptr<char[]> data, size_t size) : data_(std::move(data)), size_(size) {}
  std::unique_ptr<char[]> data_;
  size_t size_ = 0;
};

struct DetailResume {
  ResumeAction action = ResumeAction::start;
  double position = 0;
  double fraction = 0;
};

class HomeEngine {
 public:
  std::vector<HomeRow> rows;
  int64_t itemCount = 0;
  int64_t watchCount = 0;
  int64_t rejected = 0;
  std::string lastError;
  std::string statsJSON;

  const std::vector<HomeRow>& load(const std::string& json);
  const std::vector<HomeRow>& load(const JsonText& json);
  const std::vector<HomeRow>& load(const std::vector<QVariantMap>& items, const std::vector<QVariantMap>& library,
                                   const std::vector<QVariantMap>& watch, const std::optional<QVariantMap>& serverHome,
                                   const std::optional<QVariantMap>& store);
  bool select(const std::string& itemID);
  DetailResume detailResume() const;
  std::optional<std::string> bestSourceURL() const;
  std::vector<QVariantMap> detailSources() const;
  // "{}" while nothing is selected.
  std::string detailJSON() const;
  std::string resultJSON() const;
  void setRowCap(int64_t cap);
  static std::string version();

 private:
  const std::vector<HomeRow>& loadText(const char* json);
  void readResult(const char* text);
};

// The home-rows inputs of one listing and the lookup from item id to the
// (source, entry) each file cell was built from.
struct HomeEntry {
  std::shared_ptr<const MediaSource> source;
  BrowseItem entry;
};
using Listing = std::shared_ptr<const std::vector<BrowseItem>>;
// Item id to (source, entry) over a shared listing: no copies of the entries,
// a later entry with the same id replacing an earlier one.
class HomeLookup {
 public:
  size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  std::optional<HomeEntry> find(const std::string& itemID) const;
  // Throws std::out_of_range for an id it does not hold.
  HomeEntry at(const std::string& itemID) const;

 private:
  friend HomeInputs homeInputs(const Listing&, const std::optional<MediaSource>&, const std::string&,
                               const StoreEngine&);
  void reset(std::shared_ptr<const MediaSource> source, Listing listing, std::string prefix, size_t files);
  void insert(uint32_t index);
  const BrowseItem* entryOf(std::string_view path) const;
  std::shared_ptr<const MediaSource> source_;
  Listing listing_;
  std::string prefix_;            // library key + ":"
  // Open addressing by path: listing index + 1 (0 when free) and the path's upper hash bits.
  struct Slot {
    uint32_t index = 0;
    uint32_t hash = 0;
  };
  std::vector<Slot> slots_;
  size_t count_ = 0;
};
struct HomeInputs {
  JsonText json;
  HomeLookup lookup;
};
HomeInputs homeInputs(const Listing& listing, const std::optional<MediaSource>& selected,
                      const std::string& folderPath, const StoreEngine& store);
HomeInputs homeInputs(const std::vector<BrowseItem>& listing, const std::optional<MediaSource>& selected,
                      const std::string& folderPath, const StoreEngine& store);
// "My.Movie_2020.mkv" -> "My Movie 2020".
std::string homeTitle(const std::string& name);

}  // namespace tpshell
