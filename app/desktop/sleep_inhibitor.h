// Keeps the screen from blanking: org.freedesktop.ScreenSaver on the session bus, the
// desktop portal's Inhibit when that service is missing. Without a bus it does nothing.
#pragma once

#include <QString>

#include <cstdint>
#include <map>

class SleepInhibitor {
 public:
  // A non-zero id when the inhibition was taken.
  uint32_t inhibit(const QString &appName, const QString &reason);
  void release(uint32_t id);

 private:
  struct Held {
    uint32_t cookie = 0;  // the screen saver's
    QString request;      // the portal's request object, when it was used
  };
  uint32_t nextId_ = 1;
  std::map<uint32_t, Held> held_;
};
