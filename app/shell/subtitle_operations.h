// Online subtitles for the open media: the query and hashes prepared from it, a search of
// the providers, and the download of one result loaded into the player. Hashing, search
// and download run off the GUI thread; only the latest request's outcome is published.
#pragma once

#include <QObject>
#include <QThreadPool>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "subtitle_search_engine.h"

namespace tpshell {

class SubtitleOperations : public QObject {
  Q_OBJECT
 public:
  struct Media {
    std::string title;
    std::optional<std::string> url;  // the open media's path or URL
  };
  struct LoadResult {
    bool ok = false;
    std::string message;
  };
  // media: what the player has open; load: runs the subtitle loader command on a path.
  SubtitleOperations(SubtitleSearchEngine &engine, std::function<Media()> media,
                     std::function<LoadResult(const std::string &path)> load, QObject *parent = nullptr);
  ~SubtitleOperations() override;

  // Published state (GUI thread).
  bool busy = false;
  std::string query;
  std::string language = "en";
  MediaHashResult hashes;
  QList<SubtitleSearchItem> results;
  QList<SubtitleProviderStatus> statuses;
  std::optional<std::string> error;
  std::optional<std::string> notice;

  void prepare();
  void search(std::optional<std::string> query, std::optional<std::string> language, int64_t providers);
  void downloadAndApply(int64_t index);

  // The open media's path when it is a local file that exists.
  std::optional<std::string> localMediaFile() const;
  // The title without its extension: from the last "." of the last path component on.
  static std::string withoutExtension(const std::string &title);

  // Blocks until background work has finished and its outcome is published (tests).
  void waitForIdle();

 signals:
  void changed();

 private:
  template <class Work, class Publish>
  void offMain(uint64_t &latest, Work work, Publish publish);

  SubtitleSearchEngine &engine_;
  std::function<Media()> media_;
  std::function<LoadResult(const std::string &)> load_;
  QThreadPool pool_;
  uint64_t latestHash_ = 0, latestRequest_ = 0;
  QString hashedPath_;  // the local file hashed or being hashed
  int pending_ = 0;
};

}  // namespace tpshell
