/*
 * Keeps one player per store by owning a session bus name derived from the store's path. claim()
 * takes the name and exports this object; a later process calls Open on it through handOver(), and
 * the owner emits filesReceived. With no session bus, claim() succeeds and handOver() fails.
 */
#include "single_instance.h"

#include <QCryptographicHash>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>

namespace {
constexpr const char *kPath = "/org/tarvelplayer/TarvelPlayer2027/Instance";
constexpr const char *kInterface = "org.tarvelplayer.TarvelPlayer2027.Instance";
}  // namespace

SingleInstance::SingleInstance(const QString &storeDir, QObject *parent)
    : QObject(parent), service_(serviceName(storeDir)) {}

QString SingleInstance::serviceName(const QString &storeDir) {
  QByteArray h = QCryptographicHash::hash(storeDir.toUtf8(), QCryptographicHash::Sha256).toHex().left(16);
  // D-Bus forbids a name element that starts with a digit, which a hex digest may do, hence the
  // leading s.
  return "org.tarvelplayer.TarvelPlayer2027.s" + QString::fromLatin1(h);
}

bool SingleInstance::claim() {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return true;  // no session bus: nothing to share with
  if (!bus.registerService(service_)) return false;
  bus.registerObject(kPath, this, QDBusConnection::ExportScriptableSlots);
  return true;
}

bool SingleInstance::handOver(const QString &storeDir, const QStringList &paths) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return false;
  QDBusMessage m = QDBusMessage::createMethodCall(serviceName(storeDir), kPath, kInterface, "Open");
  m << paths;
  // Blocks the caller; an error reply or five seconds of silence counts as not handed over.
  QDBusMessage reply = bus.call(m, QDBus::Block, 5000);
  return reply.type() == QDBusMessage::ReplyMessage;
}

void SingleInstance::Open(const QStringList &paths) { emit filesReceived(paths); }
