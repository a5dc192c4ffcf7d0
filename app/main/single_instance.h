// One running player per store: a second launch on the same store hands its files to the
// running one over the session bus and exits.
#pragma once

#include <QObject>
#include <QStringList>

class SingleInstance : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.tarvelplayer.TarvelPlayer2027.Instance")
 public:
  explicit SingleInstance(const QString &storeDir, QObject *parent = nullptr);
  // The bus name of the store's instance.
  static QString serviceName(const QString &storeDir);
  // True when this process now owns the store's name (it is the first instance).
  bool claim();
  // Hands files to the running instance; false when there is none to take them.
  static bool handOver(const QString &storeDir, const QStringList &paths);

 public slots:
  Q_SCRIPTABLE void Open(const QStringList &paths);

 signals:
  void filesReceived(const QStringList &paths);

 private:
  QString service_;
};
