// The diagnostics section: the component versions, the load status of each protocol
// plug-in and one of five state documents, read when the section shows or the document
// changes. It only reads.
#pragma once

#include <QScrollArea>
#include <QString>
#include <QTextEdit>

#include <optional>
#include <vector>

class QButtonGroup;
class QLabel;
class QVBoxLayout;

namespace tpshell {
class ShellState;
}

namespace tpviews {

class Badge;

// Read-only, selectable text that wraps at the width it is given, also inside a long word
// (JSON has few spaces), and is as tall as its lines: it never widens the page.
class WrappedText : public QTextEdit {
  Q_OBJECT
 public:
  WrappedText(int px, const QColor &color, QWidget *parent);
  void setText(const QString &text);
  QString text() const { return toPlainText(); }

 protected:
  void wheelEvent(QWheelEvent *e) override;  // the page scrolls, not the text
};

class DiagnosticsView : public QScrollArea {
  Q_OBJECT
 public:
  enum class Doc { home, templates, listing, remote, bundle };
  static const std::vector<Doc> &allDocs();
  static QString docTitle(Doc d);  // the segment's label: "home rows", ...
  static std::optional<Doc> docNamed(const QString &title);

  // The document's text as it stands now.
  static QString documentText(tpshell::ShellState &shell, Doc d);
  // "9/11 loaded".
  static QString fleetText(int loaded, int total);

  explicit DiagnosticsView(tpshell::ShellState *shell, QWidget *parent = nullptr);

  Doc document() const { return document_; }
  void setDocument(Doc d);
  const QString &text() const { return text_; }
  void reload();

  Badge *fleetBadge() const { return fleetBadge_; }
  WrappedText *documentLabel() const { return docLabel_; }
  WrappedText *statsLabel() const { return stats_; }
  QWidget *fleetRows() const { return fleetRows_; }

 protected:
  void showEvent(QShowEvent *e) override;

 private:
  void refreshStats();
  void refreshFleet();

  tpshell::ShellState *shell_;
  Doc document_ = Doc::home;
  QString text_;
  WrappedText *stats_;
  Badge *fleetBadge_;
  QWidget *fleetRows_;
  QVBoxLayout *fleetLayout_;
  QButtonGroup *segments_;
  WrappedText *docLabel_;
};

}  // namespace tpviews
