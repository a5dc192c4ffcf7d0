/*
 * Asks the user about a server's host key in a panel over the host window and reports the reply
 * through the answered signal. The constructor builds one of two panels, depending on
 * key.changed(), and then shows it; the buttons and the keyboard both lead to answer(), which
 * hides the overlay, emits once and schedules its deletion. Focus and dimming come from
 * DimOverlay.
 */
#include "host_key_prompt.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "theme.h"

namespace tpviews {
namespace {

QString qs(const std::string &s) { return QString::fromStdString(s); }

// Plain text is forced because a label otherwise guesses the format, and a server name that looks
// like markup would be rendered instead of shown as it is. The text can be selected, so a
// fingerprint can be copied for comparison.
QLabel *wrapped(const QString &t, int px, const QColor &c, QWidget *parent, bool mono = false) {
  QLabel *l = themedLabel(t, px, c, parent, QFont::Normal, mono);
  l->setWordWrap(true);
  l->setTextFormat(Qt::PlainText);
  l->setTextInteractionFlags(Qt::TextSelectableByMouse);
  return l;
}

}  // namespace

HostKeyPrompt::HostKeyPrompt(const tpshell::HostKeyCheck &key, const QString &server, QWidget *host)
    : DimOverlay(host, QStringLiteral("host-key-prompt")), key_(key) {
  QVBoxLayout *v = addPanel(QStringLiteral("host-key-panel"), key.changed() ? Theme::orange() : Theme::hairline(),
                            460, QMargins(20, 16, 20, 14), 10);
  QWidget *panel = v->parentWidget();
  QLabel *title = themedLabel(key.changed() ? QStringLiteral("\u26A0 Host key changed")
                                            : QStringLiteral("Trust this server's host key?"),
                              15, key.changed() ? Theme::orange() : Theme::label(), panel, QFont::DemiBold);
  title->setObjectName(QStringLiteral("host-key-title"));
  v->addWidget(title);
  v->addWidget(wrapped(server, 12, Theme::secondary(), panel));
  // A changed key calls this twice, so two labels then share the object name: the pinned key
  // first, the presented one second.
  auto fingerprint = [&](const QString &label, const std::string &fp, const QColor &c) {
    v->addWidget(themedLabel(label, 11, Theme::tertiary(), panel));
    QLabel *f = wrapped(qs(fp), 13, c, panel, true);
    f->setObjectName(QStringLiteral("host-key-fingerprint"));
    v->addWidget(f);
  };
  if (key.changed()) {
    fingerprint(QStringLiteral("Trusted key (SHA-256)"), key.pinned, Theme::label());
    fingerprint(QStringLiteral("Key the server presents now (SHA-256)"), key.presented, Theme::orange());
    v->addWidget(wrapped(QStringLiteral("The connection was refused: someone may be intercepting it. If the "
                                        "server's key was replaced, remove the source and add it again."),
                         12, Theme::secondary(), panel));
  } else {
    fingerprint(QStringLiteral("Host key (SHA-256)"), key.presented, Theme::label());
    v->addWidget(wrapped(QStringLiteral("This key is not trusted yet. Compare it with the key of the server "
                                        "(ssh-keygen -lf on the server) and trust it only if they match. "
                                        "Nothing is sent to the server before you do."),
                         12, Theme::secondary(), panel));
  }
  auto *buttons = new QHBoxLayout;
  buttons->addStretch(1);
  // A changed key gets no button that answers true.
  if (key.changed()) {
    auto *ok = new QPushButton(QStringLiteral("OK"), panel);
    ok->setObjectName(QStringLiteral("host-key-ok"));
    ok->setDefault(true);
    connect(ok, &QPushButton::clicked, this, [this] { answer(false); });
    buttons->addWidget(ok);
  } else {
    auto *no = new QPushButton(QStringLiteral("Don't Trust"), panel);
    no->setObjectName(QStringLiteral("host-key-reject"));
    // Refusing is the default button, not trusting.
    no->setDefault(true);
    connect(no, &QPushButton::clicked, this, [this] { answer(false); });
    auto *yes = new QPushButton(QStringLiteral("Trust"), panel);
    yes->setObjectName(QStringLiteral("host-key-trust"));
    connect(yes, &QPushButton::clicked, this, [this] { answer(true); });
    buttons->addWidget(no);
    buttons->addWidget(yes);
  }
  v->addLayout(buttons);
  // Comes last, when the panel is complete, since it shows the overlay and takes the focus.
  present();
}

// Ends the prompt. Hiding comes before the signal, so the overlay has already handed the focus
// back when the receivers run, and the object still exists then, so they can read key().
void HostKeyPrompt::answer(bool trust) {
  // A second click or key press can arrive before the deferred deletion; only the first answer
  // counts.
  if (answered_) return;
  answered_ = true;
  hide();
  // The rule is enforced here as well as by the choice of buttons: answer(true) on a changed key
  // still emits false.
  emit answered(trust && !key_.changed());
  // Deferred because the call usually comes from the click of a button that this object owns.
  deleteLater();
}

void HostKeyPrompt::keyPressEvent(QKeyEvent *e) {
  // Escape and Return never trust: trusting takes the button.
  if (e->key() == Qt::Key_Escape || e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter) {
    answer(false);
    return;
  }
  QWidget::keyPressEvent(e);
}

}  // namespace tpviews
