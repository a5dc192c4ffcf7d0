// The online-subtitle sheet's body: the media's identity, the query with its language and
// provider, one badge per provider, the notice or error, and the results with
// "Download & Apply". It only shows the subtitle operations' published state and calls
// them; searching, hashing and downloading run off the GUI thread there.
#pragma once

#include <QScrollArea>

#include <cstdint>
#include <utility>
#include <vector>

class PlayerEngine;
class QComboBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QVBoxLayout;
class QWidget;

namespace tpshell {
class SubtitleOperations;
}

namespace tpviews {

class SubtitleDownloadBody : public QScrollArea {
  Q_OBJECT
 public:
  // (code, label) of the Language picker and (mask, label) of the Provider picker.
  static const std::vector<std::pair<QString, QString>> &languages();
  static const std::vector<std::pair<int64_t, QString>> &providers();
  // A provider status badge's tint by its status code.
  static QColor statusTint(int64_t code);
  static QColor green();

  SubtitleDownloadBody(tpshell::SubtitleOperations *ops, PlayerEngine *player, QWidget *parent = nullptr);

  int64_t providerFilter() const;
  QLineEdit *queryField() const { return query_; }
  QPushButton *searchButton() const { return search_; }
  QProgressBar *searchSpinner() const { return spinner_; }
  QComboBox *languagePicker() const { return language_; }
  QComboBox *providerPicker() const { return provider_; }

 protected:
  void showEvent(QShowEvent *e) override;

 private:
  void refresh();
  void refreshIdentity();
  void refreshResults();

  tpshell::SubtitleOperations *ops_;
  PlayerEngine *player_;
  QVBoxLayout *column_, *resultsColumn_;
  QWidget *identity_;
  QLabel *identityTitle_, *osdb_, *size_, *shooter_, *remote_;
  QWidget *hashRow_;
  QLineEdit *query_;
  QPushButton *search_;
  QProgressBar *spinner_;
  QComboBox *language_, *provider_;
  QWidget *badges_;
  QLabel *notice_, *error_, *resultsHeader_;
  QWidget *results_ = nullptr;
};

}  // namespace tpviews
