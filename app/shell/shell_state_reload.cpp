/*
 * Swaps the source list in memory for the stored one, then compares the two by id to clear the
 * keyring items and the selection of sources that are gone.
 */
#include <set>

#include "credential_store.h"
#include "shell_state.h"
#include "source_manager.h"

namespace tpshell {

void ShellState::reloadSources() {
  std::vector<MediaSource> before = std::move(sources_);
  sources_ = sourceManager_->loadPersisted();
  std::set<std::string> kept;
  for (const auto &s : sources_) kept.insert(s.id);
  // A cleared source must not leave its password or key behind.
  for (const auto &s : before)
    if (!kept.count(s.id)) {
      sourceManager_->credentials().remove(s.id, SecretKind::password);
      sourceManager_->credentials().remove(s.id, SecretKind::key);
    }
  if (selectedSource_ && !kept.count(selectedSource_->id)) {
    // The selection goes first, so that the signals of resetBrowse already show none.
    selectedSource_.reset();
    resetBrowse();
  }
  emit sourcesChanged();
}

}  // namespace tpshell
