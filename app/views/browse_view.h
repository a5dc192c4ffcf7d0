// The browse section: saved-source chips, the network listing and local
// folders, drawn as list views over BrowseListModel.
#pragma once

#include <QAbstractListModel>
#include <QElapsedTimer>
#include <QStyledItemDelegate>
#include <QWidget>

#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "records.h"

class QLabel;
class QListView;
class QPushButton;
class QScrollArea;
class QStackedWidget;
class QHBoxLayout;
class QToolButton;

namespace tpshell {
class ShellState;
class StoreEngine;
}  // namespace tpshell

namespace tpviews {

// One listing in browse order. The favourite mark of a row is looked up once
// per item and favourites tick, never per paint, and off the GUI thread: a row
// shows its star once the store has answered.
class BrowseListModel : public QAbstractListModel {
  Q_OBJECT
 public:
  enum Role { DetailRole = Qt::UserRole + 1, SymbolRole, FavouriteRole, CurrentRole, FolderRole };
  explicit BrowseListModel(tpshell::StoreEngine *store, QObject *parent = nullptr);

  void setItems(std::vector<tpshell::BrowseItem> items);
  // Shares a listing already in its order (the shell's browse order), copying nothing.
  void setItems(std::shared_ptr<const std::vector<tpshell::BrowseItem>> items);
  const tpshell::BrowseItem &item(int row) const { return (*items_)[size_t(row)]; }
  void setCurrentPath(std::string path);
  // Every row asks the store again.
  void bumpFavourites();
  // A mark already known (the one just toggled), so its row needs no lookup.
  void knowFavourite(const std::string &token, bool isFavourite);
  size_t favouriteLookups() const { return lookups_; }

  int rowCount(const QModelIndex &parent = {}) const override;
  QVariant data(const QModelIndex &index, int role) const override;

 private:
  tpshell::StoreEngine *store_;
  std::shared_ptr<const std::vector<tpshell::BrowseItem>> items_;
  std::string currentPath_;
  void requestFavourites() const;

  mutable std::unordered_map<std::string, bool> favourites_;
  mutable std::vector<std::string> pending_;  // asked for, not answered yet
  mutable std::unordered_map<std::string, bool> asked_;
  mutable bool requestQueued_ = false;
  uint64_t favouriteGeneration_ = 0;  // answers of an older tick are dropped
  mutable size_t lookups_ = 0;
};

class BrowseRowDelegate : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;
  void paint(QPainter *p, const QStyleOptionViewItem &opt, const QModelIndex &index) const override;
  QSize sizeHint(const QStyleOptionViewItem &opt, const QModelIndex &index) const override;
};

// Asks the file manager to show and select the path; else opens its folder.
void showInFileManager(const QString &path);

class BrowseView : public QWidget {
  Q_OBJECT
 public:
  BrowseView(tpshell::ShellState *shell, std::function<void()> openFolderPanel, QWidget *parent = nullptr);

  BrowseListModel *networkModel() const { return netModel_; }
  BrowseListModel *localModel() const { return localModel_; }
  QListView *networkList() const { return netList_; }
  QListView *localList() const { return localList_; }
  // The context menu a row would show (its caller owns it).
  QMenu *contextMenu(bool local, int row);
  int favTick() const { return favTick_; }
  // Gives the keyboard to what the section shows: the listing, else the first control.
  void focusContent();

 signals:
  void addSourceRequested();

 protected:
  // The list viewports (the second click of a double click), the up buttons (Return) and the
  // chips (brought into view when they get the keys).
  bool eventFilter(QObject *o, QEvent *e) override;

 private:
  QWidget *buildNetwork();
  QWidget *buildLocal();
  void refresh();
  void refreshChips();
  void refreshNetworkListing();
  void refreshLocal();
  void activate(bool local, int row);
  // The enclosing folder of what the section lists (local or network), when there is one.
  void goUp();
  // The chip strip: arrows while the chips overflow it, and a chip brought into view.
  void refreshChipArrows();
  void revealChip(const std::string &sourceID);
  // A new listing in a list that has the keyboard starts on its first row.
  static void startAtTop(QListView *list);
  void toggleFavourite(const tpshell::BrowseItem &item, const std::string &token);

  tpshell::ShellState *shell_;
  std::function<void()> openFolderPanel_;
  int favTick_ = 0;

  QStackedWidget *modes_;
  // network mode
  QWidget *chipsStrip_;
  QScrollArea *chipsScroll_;
  QToolButton *chipsBack_, *chipsForward_;
  QHBoxLayout *chipsRow_;
  std::vector<std::string> chipIDs_;  // the sources the chips were last built for
  QToolButton *netUp_;
  QLabel *netTitle_, *netBadge_, *netBusy_, *netCount_;
  QStackedWidget *netArea_;
  QLabel *netError_;
  QListView *netList_;
  QWidget *netEmptyFolder_;
  BrowseListModel *netModel_;
  // local mode
  QToolButton *localUp_;
  QLabel *localTitle_, *localParent_, *localCounts_;
  QPushButton *serverButton_;
  QStackedWidget *localArea_;
  QLabel *localError_;
  QListView *localList_;
  BrowseListModel *localModel_;
  // A click that opened a folder: the double click it began does not act on the new listing.
  QElapsedTimer folderOpened_;
  bool dropRelease_ = false;
};

}  // namespace tpviews
