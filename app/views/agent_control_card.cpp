/*
 * Shows the state of an AgentControlEngine and turns clicks into changes of its configuration.
 * Each handler copies the config, changes it, sets it back, saves it and starts, restarts or stops
 * the server as needed; sync then reads the engine and refreshes the widgets, as it also does on
 * the engine's signals. Host and port are the exception: their text stays pending until
 * commitFields takes it over through Apply or the server switch. A timer polls the engine's status
 * while the card is visible.
 */
#include "agent_control_card.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include "agent_control_engine.h"
#include "theme.h"

namespace tpviews {

using tpshell::AgentControlConfig;
using tpshell::AgentControlEngine;

namespace {

QString qs(const std::string &s) { return QString::fromStdString(s); }

// Puts the arguments of themedLabel in an order that suits this card, where most labels need only
// size and colour.
QLabel *text(const QString &t, int px, const QColor &color, QWidget *parent, bool mono = false,
             QFont::Weight weight = QFont::Normal) {
  return themedLabel(t, px, color, parent, weight, mono);
}

QLineEdit *field(const QString &placeholder, QWidget *parent) {
  auto *e = new QLineEdit(parent);
  e->setPlaceholderText(placeholder);
  QFont f(QStringLiteral("monospace"));
  f.setStyleHint(QFont::Monospace);
  f.setPixelSize(12);
  e->setFont(f);
  e->setStyleSheet(QStringLiteral("QLineEdit { color: %1; background: %2; border: none; border-radius: 6px; padding: 6px; }")
                       .arg(Theme::rgba(Theme::label()), Theme::rgba(Theme::white(0.06))));
  // Return ends the edit and presses nothing.
  QObject::connect(e, &QLineEdit::returnPressed, e, [e] { e->clearFocus(); });
  return e;
}

// pt is applied as a pixel size, like px in text.
QCheckBox *toggle(const QString &label, int pt, QWidget *parent, QFont::Weight weight = QFont::Normal) {
  auto *c = new QCheckBox(label, parent);
  QFont f = c->font();
  f.setPixelSize(pt);
  f.setWeight(weight);
  c->setFont(f);
  // As wide as its text, so a click beside the label toggles nothing.
  c->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
  // A box the dark card does not swallow when unchecked.
  c->setStyleSheet(QStringLiteral("QCheckBox { color: %1; spacing: 6px; }"
                                  "QCheckBox::indicator { width: 13px; height: 13px; border-radius: 3px;"
                                  " border: 1px solid %2; background: %3; }"
                                  "QCheckBox::indicator:checked { background: %4; border-color: %4; }"
                                  "QCheckBox::indicator:disabled { border-color: %3; }")
                       .arg(Theme::rgba(Theme::label()), Theme::rgba(Theme::secondary()),
                            Theme::rgba(Theme::white(0.06)), Theme::rgba(Theme::accent())));
  return c;
}

QPushButton *button(const QString &label, QWidget *parent, bool prominent) {
  auto *b = new QPushButton(label, parent);
  // Inside a dialog, push buttons become automatic defaults, and Return in a field would press
  // one.
  b->setAutoDefault(false);
  b->setDefault(false);
  if (prominent)
    b->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: black; border-radius: 5px; padding: 3px 10px; }"
                                    "QPushButton:disabled { background: %2; }")
                         .arg(Theme::rgba(Theme::accent()), Theme::rgba(Theme::white(0.15))));
  else
    b->setStyleSheet(QStringLiteral("QPushButton { color: %1; background: %2; border-radius: 5px; padding: 3px 10px; }"
                                    "QPushButton:disabled { color: %3; }")
                         .arg(Theme::rgba(Theme::accent()), Theme::rgba(Theme::white(0.10)),
                              Theme::rgba(Theme::tertiary())));
  return b;
}

// Adds a row of name and address to into and returns the address label, which sync fills later.
// line, when given, receives the whole row so that it can be hidden together with its name.
QLabel *addressLine(const QString &label, QWidget *box, QVBoxLayout *into, QWidget **line) {
  auto *row = new QWidget(box);
  auto *h = new QHBoxLayout(row);
  h->setContentsMargins(0, 0, 0, 0);
  h->setSpacing(8);
  QLabel *l = text(label, 10, Theme::accent(), row, true, QFont::Bold);
  l->setFixedWidth(36);
  QLabel *url = text({}, 11, Theme::label(), row, true);
  // Lets the address be selected and copied.
  url->setTextInteractionFlags(Qt::TextSelectableByMouse);
  h->addWidget(l);
  h->addWidget(url, 1);
  into->addWidget(row);
  if (line) *line = row;
  return url;
}

}  // namespace

AgentControlCard::AgentControlCard(AgentControlEngine *agent, QWidget *parent) : QFrame(parent), agent_(agent) {
  setObjectName(QStringLiteral("agent-control-card"));
  setAttribute(Qt::WA_StyledBackground);
  // The selector names this one frame, so the background and radius do not spread to the child
  // widgets.
  setStyleSheet(QStringLiteral("#agent-control-card { background: %1; border-radius: 10px; }").arg(Theme::rgba(Theme::card())));
  auto *v = new QVBoxLayout(this);
  v->setContentsMargins(12, 12, 12, 12);
  v->setSpacing(10);

  // Header.
  auto *header = new QHBoxLayout;
  header->setSpacing(8);
  QLabel *title = text(QStringLiteral("AI AGENT & REMOTE CONTROL (REST / MCP)"), 10, Theme::secondary(), this, false,
                       QFont::Black);
  QFont tf = title->font();
  tf.setLetterSpacing(QFont::AbsoluteSpacing, 1);
  title->setFont(tf);
  header->addWidget(title);
  header->addStretch(1);
  status_ = new Badge(QStringLiteral("STOPPED"), Theme::tertiary(), this);
  mcpBadge_ = new Badge(QStringLiteral("MCP"), Theme::accent(), this);
  roBadge_ = new Badge(QStringLiteral("READ-ONLY"), Theme::orange(), this);
  for (Badge *b : {status_, mcpBadge_, roBadge_}) {
    // Fixed sizes keep the badges at their text's width; the stretch before them takes the spare
    // room.
    b->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    header->addWidget(b, 0, Qt::AlignVCenter);
  }
  v->addLayout(header);

  QLabel *desc = text(QStringLiteral("Embeds pure-C tpctl_ v") + qs(AgentControlEngine::version()) +
                          QStringLiteral(" in-process — exposes /api/v1 REST and optional Streamable HTTP /mcp for "
                                         "remote control & agent visual debugging."),
                      11, Theme::tertiary(), this);
  desc->setWordWrap(true);
  v->addWidget(desc);

  // Addresses.
  addresses_ = new QWidget(this);
  addresses_->setObjectName(QStringLiteral("agent-addresses"));
  addresses_->setAttribute(Qt::WA_StyledBackground);
  addresses_->setStyleSheet(QStringLiteral("#agent-addresses { background: %1; border-radius: 7px; }")
                                .arg(Theme::rgba(Theme::white(0.05))));
  auto *av = new QVBoxLayout(addresses_);
  av->setContentsMargins(8, 8, 8, 8);
  av->setSpacing(4);
  // No row pointer is needed here: the REST line shows whenever the address box does, while the
  // MCP line can be hidden alone.
  rest_ = addressLine(QStringLiteral("REST"), addresses_, av, nullptr);
  mcpURL_ = addressLine(QStringLiteral("MCP"), addresses_, av, &mcpLine_);
  v->addWidget(addresses_);

  server_ = toggle(QStringLiteral("Enable Embedded Control Server"), 12, this, QFont::DemiBold);
  v->addWidget(server_);

  // Bind host and port.
  auto *addr = new QHBoxLayout;
  addr->setSpacing(8);
  // Stacks a caption over an edit. The edit was created with the card as parent and moves to the
  // column, which is what gets placed in the row.
  auto column = [this](const QString &caption, QLineEdit *e) {
    auto *w = new QWidget(this);
    auto *c = new QVBoxLayout(w);
    c->setContentsMargins(0, 0, 0, 0);
    c->setSpacing(3);
    c->addWidget(text(caption, 10, Theme::secondary(), w));
    e->setParent(w);
    c->addWidget(e);
    return w;
  };
  host_ = field(QStringLiteral("127.0.0.1"), this);
  port_ = field(QStringLiteral("19380"), this);
  // Start values that stand until the first showEvent puts in the configured host and port.
  host_->setText(QStringLiteral("127.0.0.1"));
  port_->setText(QStringLiteral("19380"));
  QWidget *hostCol = column(QStringLiteral("Bind Host"), host_);
  hostCol->setMaximumWidth(180);
  QWidget *portCol = column(QStringLiteral("Port"), port_);
  portCol->setFixedWidth(84);
  apply_ = button(QStringLiteral("Apply"), this, true);
  addr->addWidget(hostCol, 1);
  addr->addWidget(portCol);
  addr->addStretch(1);
  addr->addWidget(apply_, 0, Qt::AlignBottom);
  v->addLayout(addr);

  // Modes.
  auto *modes = new QHBoxLayout;
  modes->setSpacing(16);
  mcp_ = toggle(QStringLiteral("Enable MCP (/mcp)"), 11, this);
  auth_ = toggle(QStringLiteral("Require Auth"), 11, this);
  readOnly_ = toggle(QStringLiteral("Read-Only"), 11, this);
  modes->addWidget(mcp_);
  modes->addWidget(auth_);
  modes->addWidget(readOnly_);
  modes->addStretch(1);
  v->addLayout(modes);

  warning_ = text({}, 10, Theme::orange(), this);
  warning_->setWordWrap(true);
  v->addWidget(warning_);

  // Pairing.
  auto *pairing = new QHBoxLayout;
  pairing->setSpacing(8);
  pair_ = button(QStringLiteral("Generate 6-Digit Pairing Code"), this, false);
  code_ = text({}, 16, Theme::accent(), this, true, QFont::Black);
  code_->setStyleSheet(QStringLiteral("color: %1; background: %2; border-radius: 6px; padding: 3px 10px;")
                           .arg(Theme::rgba(Theme::accent()), Theme::rgba(QColor::fromRgbF(0.36f, 0.78f, 1.0f, 0.14f))));
  code_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  tokens_ = text({}, 10, Theme::secondary(), this, true);
  revoke_ = button(QStringLiteral("Revoke"), this, false);
  pairing->addWidget(pair_);
  pairing->addWidget(code_);
  pairing->addStretch(1);
  pairing->addWidget(tokens_);
  pairing->addWidget(revoke_);
  v->addLayout(pairing);

  error_ = text({}, 11, Theme::orange(), this, true);
  error_->setWordWrap(true);
  v->addWidget(error_);

  // Actions: the text fields count only through Apply and the server switch.
  connect(server_, &QCheckBox::clicked, this, [this](bool on) {
    AgentControlConfig c = agent_->config();
    c.enabled = on;
    // Stored before applyAndRun, because commitFields starts from the engine's config and the
    // enabled flag decides between start and stop.
    agent_->setConfig(c);
    applyAndRun();
  });
  connect(apply_, &QPushButton::clicked, this, [this] { applyAndRun(); });
  connect(mcp_, &QCheckBox::clicked, this, [this](bool on) {
    AgentControlConfig c = agent_->config();
    c.enableMCP = on;
    agent_->setConfig(c);
    saveAndRestartIfRunning();
  });
  connect(auth_, &QCheckBox::clicked, this, [this](bool on) {
    AgentControlConfig c = agent_->config();
    // Auth can be turned off only on a loopback address: with any other bindHost, a click that
    // gives on = false still stores true.
    c.requireAuth = on || !AgentControlConfig::isLoopback(c.bindHost);
    agent_->setConfig(c);
    saveAndRestartIfRunning();
  });
  connect(readOnly_, &QCheckBox::clicked, this, [this](bool on) {
    AgentControlConfig c = agent_->config();
    c.readOnly = on;
    agent_->setConfig(c);
    saveAndRestartIfRunning();
  });
  connect(pair_, &QPushButton::clicked, this, [this] { (void)agent_->generatePairingCode(180); });
  connect(revoke_, &QPushButton::clicked, this, [this] { agent_->revokeTokens(); });
  // Typing changes no setting; the refresh is for the warning, which follows the typed host.
  connect(host_, &QLineEdit::textChanged, this, [this] { sync(); });

  // One loop works because these signals share a pointer type. boundPortChanged is connected
  // apart, since the port field has to be updated first.
  for (auto sig : {&AgentControlEngine::configChanged, &AgentControlEngine::runningChanged,
                   &AgentControlEngine::activeTokenCountChanged, &AgentControlEngine::pairingCodeChanged,
                   &AgentControlEngine::lastErrorChanged, &AgentControlEngine::boundHostChanged})
    connect(agent_, sig, this, [this] { sync(); });
  connect(agent_, &AgentControlEngine::boundPortChanged, this, [this] {
    followBoundPort();
    sync();
  });

  poll_ = new QTimer(this);
  // The interval is one second. The timer is started by showEvent and stopped by hideEvent, so a
  // hidden card does not poll.
  poll_->setInterval(1000);
  connect(poll_, &QTimer::timeout, this, [this] { agent_->refreshStatus(); });
  // Gives the labels their first text and hides the parts that do not apply yet.
  sync();
}

AgentControlCard::~AgentControlCard() = default;

void AgentControlCard::showEvent(QShowEvent *e) {
  QFrame::showEvent(e);
  // The fields are filled on the first show only. On later shows, text typed but not applied is
  // still there.
  if (!synced_) {
    host_->setText(qs(agent_->config().bindHost));
    port_->setText(QString::number(agent_->config().port));
    synced_ = true;
  }
  // Refreshes at once, as the first timer tick comes a second later.
  agent_->refreshStatus();
  poll_->start();
  sync();
}

void AgentControlCard::hideEvent(QHideEvent *e) {
  poll_->stop();
  QFrame::hideEvent(e);
}

// Moves the typed host and port into the engine's config; it neither saves nor starts anything.
// Spaces around both are dropped.
void AgentControlCard::commitFields() {
  AgentControlConfig c = agent_->config();
  const std::string host = host_->text().trimmed().toStdString();
  // An empty host becomes the loopback address, not a bind to other interfaces.
  c.bindHost = host.empty() ? "127.0.0.1" : host;
  // If parsePort gives no value, the configured port stays: with 19380 set, a rejected entry
  // leaves 19380 in the config, and the field keeps the typed text.
  if (auto port = AgentControlEngine::parsePort(port_->text().trimmed().toStdString())) c.port = *port;
  // The same rule as in the auth handler, needed again because the host can change here while the
  // box is off.
  if (!AgentControlConfig::isLoopback(c.bindHost)) c.requireAuth = true;
  agent_->setConfig(c);
}

// Takes over the fields, saves, then starts or stops the server by the enabled flag. The order
// matters: start has to see the new host and port. With the server switched off, Apply still saves
// the fields and calls stop.
void AgentControlCard::applyAndRun() {
  commitFields();
  agent_->saveConfig(false);
  if (agent_->config().enabled)
    (void)agent_->start();
  else
    agent_->stop();
  sync();
}

// Used by the MCP, auth and read-only boxes. It leaves the fields alone, so a half-typed host is
// not taken over by a click on a box. A stopped server stays stopped and only the setting is
// saved.
void AgentControlCard::saveAndRestartIfRunning() {
  agent_->saveConfig(false);
  if (agent_->running()) (void)agent_->restart();
  sync();
}

// Port 0 asks the system for a free port. Once one is bound, say 40123, the field changes from "0"
// to "40123"; any other text is the user's and stays.
void AgentControlCard::followBoundPort() {
  if (agent_->boundPort() >= 1 && port_->text() == QStringLiteral("0")) port_->setText(QString::number(agent_->boundPort()));
}

// Copies the engine's state to the widgets without changing the engine or the two fields, so it
// can be called at any time after construction.
void AgentControlCard::sync() {
  const AgentControlConfig &c = agent_->config();
  const bool running = agent_->running();
  // Taken from the stored config, whereas the warning further down uses the typed text; the two
  // can differ until Apply.
  const bool loopback = AgentControlConfig::isLoopback(c.bindHost);
  if (running)
    status_->set(QStringLiteral("RUNNING :") + QString::number(agent_->boundPort()), Theme::green());
  else
    status_->set(QStringLiteral("STOPPED"), Theme::tertiary());
  // The MCP badge needs a running server, while the read-only badge shows the setting even when
  // stopped.
  mcpBadge_->setVisible(running && c.enableMCP);
  roBadge_->setVisible(c.readOnly);

  addresses_->setVisible(running);
  rest_->setText(qs(agent_->restBaseURL()));
  mcpURL_->setText(qs(agent_->mcpURL()));
  mcpLine_->setVisible(c.enableMCP);

  server_->setChecked(c.enabled);
  mcp_->setChecked(c.enableMCP);
  // Off loopback the box shows as checked and is locked, because auth cannot be turned off there.
  auth_->setChecked(c.requireAuth || !loopback);
  auth_->setEnabled(loopback);
  readOnly_->setChecked(c.readOnly);

  const QString typed = host_->text();
  // Warns while the host is still being typed, before Apply turns auth on.
  const bool warn = !AgentControlConfig::isLoopback(typed.toStdString());
  warning_->setText(QStringLiteral("Non-loopback bind (") + typed +
                    QStringLiteral(") enforces Bearer token auth automatically."));
  warning_->setVisible(warn);

  // A pairing code can be requested only while the server runs.
  pair_->setEnabled(running);
  code_->setText(qs(agent_->pairingCode()));
  // The code has its own background, so an empty label would still show as a coloured patch.
  code_->setVisible(!agent_->pairingCode().empty());
  const int tokens = agent_->activeTokenCount();
  tokens_->setText(QString::number(tokens) + QStringLiteral(" token(s)"));
  // The count and the revoke button appear together, from the first active token on.
  tokens_->setVisible(tokens >= 1);
  revoke_->setVisible(tokens >= 1);

  error_->setText(qs(agent_->lastError()));
  // Hidden when there is no error, so that it takes no room in the layout.
  error_->setVisible(!agent_->lastError().empty());
}

}  // namespace tpviews
