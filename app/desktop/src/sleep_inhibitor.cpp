/*
 * Holds off the screen saver through the session bus and gives out an id for each hold. inhibit
 * asks the ScreenSaver service first and turns to the desktop portal when that gives no usable
 * reply; release undoes the hold with the service that granted it. held_ maps an id to a cookie or
 * to a portal request path, and an empty path marks a ScreenSaver hold.
 */
#include "sleep_inhibitor.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusReply>
#include <QVariantMap>

namespace {
// The calls block their thread, so this bounds the wait for a silent service; inhibit may wait
// twice.
constexpr int kCallMs = 2000;
}

uint32_t SleepInhibitor::inhibit(const QString &appName, const QString &reason) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return 0;
  QDBusMessage call = QDBusMessage::createMethodCall("org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver",
                                                     "org.freedesktop.ScreenSaver", "Inhibit");
  call << appName << reason;
  QDBusMessage reply = bus.call(call, QDBus::Block, kCallMs);
  if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty()) {
    // The id is our own because the portal answers with a path, not a number.
    uint32_t id = nextId_++;
    if (id == 0) id = nextId_++;  // 0 means none held
    held_[id] = Held{reply.arguments().first().toUInt(), {}};
    return id;
  }
  // The portal: flags 8 inhibit idle; the request object stays until it is closed.
  QDBusMessage portal = QDBusMessage::createMethodCall("org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
                                                       "org.freedesktop.portal.Inhibit", "Inhibit");
  QVariantMap options;
  options["reason"] = reason;
  portal << QString() << uint(8) << options;
  QDBusMessage pr = bus.call(portal, QDBus::Block, kCallMs);
  if (pr.type() != QDBusMessage::ReplyMessage || pr.arguments().isEmpty()) return 0;
  QString handle = pr.arguments().first().value<QDBusObjectPath>().path();
  if (handle.isEmpty()) return 0;
  uint32_t id = nextId_++;
  if (id == 0) id = nextId_++;
  held_[id] = Held{0, handle};
  return id;
}

void SleepInhibitor::release(uint32_t id) {
  auto it = held_.find(id);
  if (it == held_.end()) return;
  Held h = it->second;
  // Erased before the call, so releasing the same id again does nothing, whatever becomes of this
  // call.
  held_.erase(it);
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return;
  QDBusMessage call =
      h.request.isEmpty()
          ? QDBusMessage::createMethodCall("org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver",
                                           "org.freedesktop.ScreenSaver", "UnInhibit")
          : QDBusMessage::createMethodCall("org.freedesktop.portal.Desktop", h.request, "org.freedesktop.portal.Request",
                                           "Close");
  if (h.request.isEmpty()) call << uint(h.cookie);
  bus.call(call, QDBus::Block, kCallMs);
}
