// The application's window onto the home-rows model: one inputs document in,
// rows and statistics out, and the detail questions about one selected item.
// The model is one per process; every call is one turn of its executor, so
// the engine may be used from any thread.
#pragma once

#include <QVariantMap>

#include <cstdint>
#include <map>
#include <memory>
#include <unordered_map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "media_source.h"
#include "records.h"
#include "store_engine.h"

namespace tpshell {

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
  void readResult(const char* text);
};

// The home-rows inputs of one listing and the lookup from item id to the
// (source, entry) each file cell was built from.
struct HomeEntry {
  std::shared_ptr<const MediaSource> source;
  BrowseItem entry;
};
using HomeLookup = std::unordered_map<std::string, HomeEntry>;
struct HomeInputs {
  std::string json;
  HomeLookup lookup;
};
HomeInputs homeInputs(const std::vector<BrowseItem>& listing, const std::optional<MediaSource>& selected,
                      const std::string& folderPath, const StoreEngine& store);
// "My.Movie_2020.mkv" -> "My Movie 2020".
std::string homeTitle(const std::string& name);

}  // namespace tpshell
