// The shell's current template page as rows: headers, switches, text fields, pickers and
// sliders over the item store, page and handler buttons, information rows. Every view shows
// the page the shell opened last; its own template name is the store container of its values
// and the template its appearance and page buttons open.
#pragma once

#include <QAbstractButton>
#include <QWidget>

#include <string>

#include "records.h"

class QLabel;
class QScrollArea;
class QStackedWidget;

namespace tpshell {
class ShellState;
}

namespace tpviews {

// A whole row that takes the click; its children only draw.
class RowButton : public QAbstractButton {
 public:
  explicit RowButton(QWidget *parent = nullptr);
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent *) override;
};

class TemplateView : public QWidget {
  Q_OBJECT
 public:
  TemplateView(tpshell::ShellState *shell, std::string templateName, QWidget *parent = nullptr);

  const std::string &templateName() const { return template_; }
  // The container and the template of later opens; opens nothing itself.
  void setTemplateName(std::string name) { template_ = std::move(name); }
  // Builds the rows again from the published page, reading every value anew.
  void rebuild();
  QWidget *rows() const { return rows_; }

 protected:
  void showEvent(QShowEvent *e) override;

 private:
  QWidget *buildRow(const tpshell::TemplateNode &node, QWidget *parent);

  tpshell::ShellState *shell_;
  std::string template_;
  std::string page_;  // the page opened on appearing: the root
  QStackedWidget *stack_;
  QScrollArea *scroll_;
  QWidget *rows_ = nullptr;
  QLabel *emptyText_;
};

}  // namespace tpviews
