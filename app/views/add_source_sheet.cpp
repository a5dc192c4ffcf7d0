/*
 * Builds the form for a network source and carries it from typing through validation to saving.
 * Edits flow from the line edits into form_, and sync then derives visibility, placeholders,
 * banner and button states from form_, so form_ is the one place that holds the state. Validation
 * works on a snapshot of the form and answers through a callback, which first checks a weak
 * reference to alive_ because the sheet may have closed meanwhile. A save commits directly unless
 * it would replace a saved source; then a prompt comes first, and a validation too if the form has
 * not passed one. Closing goes through cancel, which ends the callbacks' access before the widget
 * is deleted.
 */
#include "add_source_sheet.h"

#include <QEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QStackedWidget>
#include <QVBoxLayout>

#include <functional>
#include <utility>

#include "dim_overlay.h"
#include "host_key_prompt.h"
#include "sections.h"
#include "settings_model.h"
#include "template_shell.h"
#include "template_view.h"
#include "shell_state.h"
#include "theme.h"

namespace tpviews {
namespace {

QString qs(const std::string &s) { return QString::fromStdString(s); }

QLabel *caption(const QString &t, QWidget *parent) {
  auto *l = new QLabel(t, parent);
  QFont f = l->font();
  f.setPixelSize(10);
  f.setBold(true);
  f.setLetterSpacing(QFont::AbsoluteSpacing, 0.8);
  l->setFont(f);
  l->setStyleSheet(QStringLiteral("color: %1;").arg(Theme::rgba(Theme::tertiary())));
  return l;
}

// The question before a save replaces a saved source, over the sheet: "Replace" or "Cancel".
class ReplacePrompt : public DimOverlay {
 public:
  // Builds the panel and shows it at once; answered is called with true for "Replace" and false
  // for "Cancel" or Escape.
  ReplacePrompt(const QString &question, QWidget *host, std::function<void(bool)> answered)
      : DimOverlay(host, QStringLiteral("replace-source-prompt")), answered_(std::move(answered)) {
    QVBoxLayout *v =
        addPanel(QStringLiteral("replace-source-panel"), Theme::orange(), 420, QMargins(20, 16, 20, 14), 10);
    QWidget *panel = v->parentWidget();
    v->addWidget(themedLabel(QStringLiteral("Replace a saved source?"), 15, Theme::label(), panel, QFont::DemiBold));
    QLabel *text = themedLabel(question, 12, Theme::secondary(), panel);
    text->setObjectName(QStringLiteral("replace-source-question"));
    text->setWordWrap(true);
    // The question is built from a saved source, so characters that look like markup must appear
    // as typed.
    text->setTextFormat(Qt::PlainText);
    v->addWidget(text);
    auto *buttons = new QHBoxLayout;
    buttons->addStretch(1);
    auto *no = new QPushButton(QStringLiteral("Cancel"), panel);
    no->setObjectName(QStringLiteral("replace-source-cancel"));
    auto *yes = new QPushButton(QStringLiteral("Replace"), panel);
    yes->setObjectName(QStringLiteral("replace-source-replace"));
    yes->setDefault(true);
    connect(no, &QPushButton::clicked, this, [this] { answer(false); });
    connect(yes, &QPushButton::clicked, this, [this] { answer(true); });
    buttons->addWidget(no);
    buttons->addWidget(yes);
    v->addLayout(buttons);
    present();
  }
  // Both buttons and Escape end here. deleteLater is needed because this runs inside a child's
  // click or the prompt's own key handler. Emptying answered_ before the call means a second
  // answer finds nothing to call.
  void answer(bool yes) {
    hide();
    deleteLater();
    if (auto a = std::exchange(answered_, nullptr)) a(yes);
  }

 protected:
  void keyPressEvent(QKeyEvent *e) override {
    if (e->key() == Qt::Key_Escape) return answer(false);
    QWidget::keyPressEvent(e);
  }

 private:
  std::function<void(bool)> answered_;
};

}  // namespace

AddSourceSheet::AddSourceSheet(tpshell::ShellState *shell, QWidget *host) : QWidget(host), shell_(shell) {
  setObjectName(QStringLiteral("add-source-sheet"));
  // The sheet is in no layout of the host, so it watches the host's resize events to keep covering
  // it; see eventFilter.
  host->installEventFilter(this);
  setGeometry(host->rect());
  setFocusPolicy(Qt::StrongFocus);

  auto *outer = new QVBoxLayout(this);
  auto *panel = new QWidget(this);
  panel->setObjectName(QStringLiteral("add-source-panel"));
  panel->setAttribute(Qt::WA_StyledBackground);
  panel->setStyleSheet(QStringLiteral("#add-source-panel { background: black; border: 1px solid %1; border-radius: 10px; }")
                           .arg(Theme::rgba(Theme::hairline())));
  panel->setMinimumSize(520, 430);
  outer->addWidget(panel, 0, Qt::AlignCenter);

  auto *v = new QVBoxLayout(panel);
  v->setContentsMargins(18, 12, 18, 18);
  v->setSpacing(14);
  auto *header = new QHBoxLayout;
  auto *title = new QLabel(QStringLiteral("Add Network Source"), panel);
  QFont tf = title->font();
  tf.setPixelSize(15);
  tf.setWeight(QFont::DemiBold);
  title->setFont(tf);
  header->addWidget(title);
  header->addStretch(1);
  preview_ = new QPushButton(panel);
  preview_->setObjectName(QStringLiteral("template-preview"));
  connect(preview_, &QPushButton::clicked, this, &AddSourceSheet::toggleTemplatePreview);
  header->addWidget(preview_);
  auto *cancel = new QPushButton(QStringLiteral("Cancel"), panel);
  connect(cancel, &QPushButton::clicked, this, &AddSourceSheet::cancel);
  header->addWidget(cancel);
  v->addLayout(header);
  // Page 0 is the form and page 1 the template preview; sync and toggleTemplatePreview use these
  // indexes, so the order of the addWidget calls matters.
  body_ = new QStackedWidget(panel);
  v->addWidget(body_, 1);
  auto *form = new QWidget(body_);
  auto *fv = new QVBoxLayout(form);
  fv->setContentsMargins(0, 0, 0, 0);
  fv->setSpacing(14);
  body_->addWidget(form);
  auto *previewPage = new QWidget(body_);
  previewLayout_ = new QVBoxLayout(previewPage);
  previewLayout_->setContentsMargins(0, 0, 0, 0);
  previewLayout_->setSpacing(8);
  previewCaption_ = caption({}, previewPage);
  previewCaption_->setObjectName(QStringLiteral("template-preview-caption"));
  previewLayout_->addWidget(previewCaption_);
  body_->addWidget(previewPage);
  // The preview button, its caption and the node count depend on the template shell, so its
  // changes refresh the sheet as well.
  connect(&shell_->templateShell(), &tpmenus::TemplateShell::templatePageChanged, this, &AddSourceSheet::sync);
  connect(&shell_->templateShell(), &tpmenus::TemplateShell::templatesChanged, this, &AddSourceSheet::sync);

  fv->addWidget(caption(QStringLiteral("PROTOCOL (12 SUPPORTED)"), form));
  auto *grid = new QGridLayout;
  grid->setSpacing(6);
  int i = 0;
  for (tpshell::ProtocolKind k : tpshell::allProtocolKinds()) {
    auto *b = new QPushButton(symbolIcon(QString::fromUtf8(tpshell::iconName(k)), Theme::secondary(), 12),
                              QString::fromUtf8(tpshell::displayName(k)), form);
    b->setCheckable(true);
    b->setObjectName(QStringLiteral("kind-") + QString::fromUtf8(tpshell::rawValue(k)));
    connect(b, &QPushButton::clicked, this, [this, k] { selectKind(k); });
    // Buttons are stored in the order of allProtocolKinds, and sync matches them to kinds by
    // index.
    kindButtons_.push_back(b);
    // Four buttons to a row: the button with i = 5 goes to row 1, column 1.
    grid->addWidget(b, i / 4, i % 4);
    ++i;
  }
  fv->addLayout(grid);

  fv->addWidget(caption(QStringLiteral("CONNECTION"), form));
  auto *fields = new QGridLayout;
  fields->setHorizontalSpacing(10);
  // Adds a label and a line edit as one grid row and stores them in the members passed by address.
  // lab may be null for a row whose label is never hidden.
  auto row = [&](int r, const QString &label, QLineEdit **edit, QLabel **lab, bool masked) {
    auto *l = new QLabel(label, form);
    l->setFixedWidth(90);
    l->setStyleSheet(QStringLiteral("color: %1;").arg(Theme::rgba(Theme::secondary())));
    auto *e = new QLineEdit(form);
    if (masked) e->setEchoMode(QLineEdit::Password);
    fields->addWidget(l, r, 0);
    fields->addWidget(e, r, 1);
    *edit = e;
    if (lab) *lab = l;
  };
  row(0, QStringLiteral("Name"), &name_, nullptr, false);
  row(1, QStringLiteral("URL / Host"), &url_, nullptr, false);
  row(2, QStringLiteral("Share / Path"), &folder_, &folderLabel_, false);
  row(3, QStringLiteral("Username"), &user_, &userLabel_, false);
  row(4, QStringLiteral("Password"), &password_, &passwordLabel_, true);
  row(5, QStringLiteral("Server Key"), &key_, &keyLabel_, true);
  for (auto *e : {name_, url_, folder_, user_, password_, key_}) e->setObjectName(QStringLiteral("field"));
  // Replaces the shared name set just above, so the address field can be found on its own.
  url_->setObjectName(QStringLiteral("field-url"));
  user_->setPlaceholderText(QStringLiteral("optional"));
  password_->setPlaceholderText(QStringLiteral("optional"));
  key_->setPlaceholderText(QStringLiteral("optional"));
  fv->addLayout(fields);
  // Ties a line edit to one string of the form. textChanged also fires for setText, so text set by
  // code reaches form_ the same way as typing.
  auto bind = [this](QLineEdit *e, std::string tpshell::AddSourceForm::*field) {
    connect(e, &QLineEdit::textChanged, this, [this, field](const QString &t) {
      form_.*field = t.toStdString();
      sync();
    });
  };
  bind(name_, &tpshell::AddSourceForm::name);
  bind(url_, &tpshell::AddSourceForm::serverURL);
  // A trusted key belongs to the server it was shown for.
  connect(url_, &QLineEdit::textChanged, this, [this] { form_.hostFingerprint.clear(); });
  bind(folder_, &tpshell::AddSourceForm::folder);
  bind(user_, &tpshell::AddSourceForm::userName);
  bind(password_, &tpshell::AddSourceForm::password);
  bind(key_, &tpshell::AddSourceForm::apiKey);

  banner_ = new QLabel(form);
  banner_->setObjectName(QStringLiteral("validation-banner"));
  banner_->setWordWrap(true);
  fv->addWidget(banner_);
  fv->addStretch(1);
  auto *buttons = new QHBoxLayout;
  validate_ = new QPushButton(QStringLiteral("Validate"), form);
  validate_->setObjectName(QStringLiteral("validate"));
  // The doubled ampersand shows as a single "&"; one alone would mark a shortcut key.
  save_ = new QPushButton(QStringLiteral("Save && Browse"), form);
  save_->setObjectName(QStringLiteral("save-and-browse"));
  connect(validate_, &QPushButton::clicked, this, &AddSourceSheet::validate);
  connect(save_, &QPushButton::clicked, this, &AddSourceSheet::saveAndBrowse);
  buttons->addWidget(validate_);
  buttons->addStretch(1);
  buttons->addWidget(save_);
  fv->addLayout(buttons);

  // The widget pointers have no initial value in the class and sync uses nearly all of them, so it
  // can run only once the widgets are built.
  sync();
  show();
  raise();
  // Takes the keyboard focus, so Escape reaches keyPressEvent before a field is clicked.
  setFocus();
}

// Brings the widgets in line with form_ and the template shell. It never sets the text of a line
// edit, so the textChanged handlers that call it are not triggered again. Call it after changing
// form_ in code.
void AddSourceSheet::sync() {
  for (size_t i = 0; i < kindButtons_.size(); ++i)
    kindButtons_[i]->setChecked(tpshell::allProtocolKinds()[i] == form_.kind);
  const auto k = form_.kind;
  name_->setPlaceholderText(QString::fromUtf8(tpshell::displayName(k)));
  url_->setPlaceholderText(QString::fromUtf8(tpshell::urlPlaceholder(k)));
  folder_->setPlaceholderText(QString::fromUtf8(tpshell::folderPlaceholder(k)));
  // Label and field are hidden together, so a protocol without a folder leaves no orphan label.
  // The hidden text stays in form_.
  for (QWidget *w : {static_cast<QWidget *>(folderLabel_), static_cast<QWidget *>(folder_)})
    w->setVisible(form_.showsFolder());
  for (QWidget *w : {static_cast<QWidget *>(userLabel_), static_cast<QWidget *>(user_),
                     static_cast<QWidget *>(passwordLabel_), static_cast<QWidget *>(password_)})
    w->setVisible(form_.showsCredentials());
  // Null means the chosen protocol has no key field; it hides the row and must not reach setText.
  const char *keyText = form_.keyLabel();
  keyLabel_->setVisible(keyText);
  key_->setVisible(keyText);
  if (keyText) keyLabel_->setText(QString::fromUtf8(keyText));
  banner_->setVisible(bool(form_.validationMessage));
  if (form_.validationMessage) {
    const QColor c = form_.validationOK ? Theme::green() : Theme::orange();
    banner_->setText((form_.validationOK ? QStringLiteral("\u2714 ") : QStringLiteral("\u26A0 ")) +
                     qs(*form_.validationMessage));
    // The background is the text colour at alpha 31 of 255, about 12 %.
    banner_->setStyleSheet(QStringLiteral("color: %1; background: %2; border-radius: 8px; padding: 10px;")
                               .arg(Theme::rgba(c), Theme::rgba(QColor(c.red(), c.green(), c.blue(), 31))));
  }
  const bool bundle = shell_->templateShell().bundleLoaded();
  preview_->setVisible(bundle);
  preview_->setText(showTemplatePreview_ ? QStringLiteral("Form") : QString::fromUtf8(tpshell::serverTemplateName));
  body_->setCurrentIndex(showTemplatePreview_ ? 1 : 0);
  previewCaption_->setText(
      qs(tpshell::previewCaption(shell_->templateShell().templateNodes().size())));
  // An ellipsis stands in for the label while an answer is awaited.
  validate_->setText(form_.validating ? QStringLiteral("\u2026") : QStringLiteral("Validate"));
  validate_->setEnabled(form_.canSubmit());
  save_->setEnabled(form_.canSave());
  // Each layout asks its parent for room only on a later event-loop turn, so a longer
  // banner would be painted (and captured) cut short for a few frames: settle them now,
  // inside out, so the sheet is already as tall as its text needs.
  for (QWidget *w = banner_->parentWidget(); w; w = w == this ? nullptr : w->parentWidget())
    if (w->layout()) w->layout()->activate();
}

// The form changes first, because sync reads the kind, the labels and the visible rows from it.
void AddSourceSheet::selectKind(tpshell::ProtocolKind k) {
  form_.selectKind(k);
  sync();
}

// Starts a check of the current settings and returns; the outcome arrives in the callback. Nothing
// is saved here.
void AddSourceSheet::validate() {
  if (!form_.canSubmit()) return;
  // A copy, so typing during the check does not change what is checked, and finishValidation can
  // be told which settings the answer is for.
  const tpshell::MediaSource candidate = form_.makeSource();
  form_.validating = true;
  // Removes the last outcome, so an old banner does not stand beside a running check.
  form_.validationMessage.reset();
  sync();
  std::weak_ptr<bool> alive = alive_;
  shell_->validateSource(candidate, false, [this, alive, candidate](tpshell::ValidationOutcome r) {
    // Must come before any use of this: the callback holds only a raw pointer, and the sheet may
    // be gone.
    if (alive.expired()) return;
    form_.finishValidation(candidate, r.ok, r.error);
    if (r.ok && r.adoptedUDN) {
      // Saved with the UDN the device gave, not the address typed for it.
      form_.folder = *r.adoptedUDN;
      // Shows the adopted value in the field; the textChanged handler writes the same string back
      // to form_.
      folder_->setText(qs(form_.folder));
    }
    sync();
    // Asked after sync, so the banner under the prompt already shows this outcome.
    if (r.hostKey) askHostKey(*r.hostKey, candidate);
  });
}

// The prompt is a child of the sheet and goes away with it. The presented key is copied into the
// handler, since the key passed in belongs to the validation result and is gone by the time the
// user answers.
void AddSourceSheet::askHostKey(const tpshell::HostKeyCheck &key, const tpshell::MediaSource &candidate) {
  auto *prompt = new HostKeyPrompt(key, qs(candidate.displayName + " \u2014 " + candidate.serverURL), this);
  connect(prompt, &HostKeyPrompt::answered, this, [this, presented = key.presented](bool trust) {
    if (!trust) return;
    // Set before validate, which builds its candidate from form_ and so takes the fingerprint
    // along. Declining leaves form_ as it was.
    form_.hostFingerprint = presented;
    validate();  // now pinned: the key is checked and the sign-in tried
  });
}

void AddSourceSheet::saveAndBrowse() {
  // A second press while the question is open does nothing, so prompts cannot stack up.
  if (!form_.canSave() || replacePrompt()) return;
  const tpshell::MediaSource candidate = form_.makeSource();
  const std::optional<tpshell::MediaSource> replaced = shell_->sourceReplacedBy(candidate);
  // Nothing would be replaced, so no question is needed.
  if (!replaced) return commit(candidate);
  std::weak_ptr<bool> alive = alive_;
  // The prompt deletes itself after the answer. The candidate and the replaced source are captured
  // by value because the answer comes after this method has returned.
  new ReplacePrompt(qs(tpshell::AddSourceForm::replaceQuestion(*replaced)), this,
                    [this, alive, candidate, replaced = *replaced](bool yes) {
                      if (alive.expired() || !yes) return;
                      // Settings that have already passed are saved at once; otherwise the saved
                      // source stays until the new settings pass.
                      if (form_.validated()) return commit(candidate);
                      replaceAfterValidation(candidate, replaced);
                    });
}

// Looks the prompt up by its object name rather than keeping a pointer, so there is none to clear
// when it deletes itself. An answered prompt is still found until the event loop deletes it.
QWidget *AddSourceSheet::replacePrompt() const {
  return findChild<QWidget *>(QStringLiteral("replace-source-prompt"), Qt::FindDirectChildrenOnly);
}

// Checks the candidate like validate, but commits it on success. On failure the saved source is
// left untouched and the banner says so.
void AddSourceSheet::replaceAfterValidation(const tpshell::MediaSource &candidate,
                                            const tpshell::MediaSource &replaced) {
  form_.validating = true;
  form_.validationMessage.reset();
  sync();
  std::weak_ptr<bool> alive = alive_;
  shell_->validateSource(candidate, false, [this, alive, candidate, replaced](tpshell::ValidationOutcome r) {
    if (alive.expired()) return;
    form_.finishValidation(candidate, r.ok, r.error);
    // Comes after finishValidation and before sync, so this text is the one shown.
    if (!r.ok) form_.validationMessage = tpshell::AddSourceForm::keptAfterFailure(replaced, r.error);
    sync();
    if (r.ok) return commit(candidate);
    // Trusting the key here runs validate, which only checks; the user then presses save again.
    if (r.hostKey) askHostKey(*r.hostKey, candidate);
  });
}

// Adds the source before connecting to it and switching to the browse section. cancel comes last
// because it closes the sheet.
void AddSourceSheet::commit(const tpshell::MediaSource &candidate) {
  shell_->addSource(candidate, true, true);
  shell_->connect(candidate);
  shell_->requestSection(tpshell::Section::browse);
  cancel();
}

void AddSourceSheet::toggleTemplatePreview() {
  showTemplatePreview_ = !showTemplatePreview_;
  if (showTemplatePreview_) {
    // Runs on each switch to the preview, while the view below is created on the first one and
    // kept.
    shell_->templateShell().openTemplatePage("", tpshell::serverTemplateName);
    if (!previewView_) {
      previewView_ = new TemplateView(shell_, tpshell::serverTemplateName, body_->widget(1));
      previewLayout_->addWidget(previewView_, 1);
    }
  }
  sync();
}

void AddSourceSheet::cancel() {
  // The sheet holds the only owning reference and the callbacks hold weak ones, so from here on
  // late answers are dropped, even before the deletion happens.
  alive_.reset();
  hide();
  emit closed();
  // Deferred, because this is reached from button clicks, key events and validation callbacks that
  // are still running in the sheet.
  deleteLater();
}

bool AddSourceSheet::eventFilter(QObject *o, QEvent *e) {
  if (o == parentWidget() && e->type() == QEvent::Resize) setGeometry(parentWidget()->rect());
  // The resize is only observed; passing it on lets the host handle it as usual.
  return QWidget::eventFilter(o, e);
}

void AddSourceSheet::keyPressEvent(QKeyEvent *e) {
  if (e->key() == Qt::Key_Escape) {
    cancel();
    return;
  }
  // Other keys take the default path and can travel on to the parent.
  QWidget::keyPressEvent(e);
}

// Paints a see-through layer over the host; the panel is a child, so it is drawn on top undimmed.
void AddSourceSheet::paintEvent(QPaintEvent *) {
  QPainter p(this);
  p.fillRect(rect(), QColor(0, 0, 0, 115));  // the window dimmed 45 %
}

}  // namespace tpviews
