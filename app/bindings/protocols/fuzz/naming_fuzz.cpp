// A provider's file name, extension and payload become a local file name: whatever
// they hold, the name stays one component and the extension one plain word.
#include <QByteArray>
#include <QRegularExpression>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "subtitle_search_engine.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const QByteArray all(reinterpret_cast<const char*>(data), qsizetype(size));
  // name \n ext \n payload
  const qsizetype a = all.indexOf('\n');
  const qsizetype b = a < 0 ? -1 : all.indexOf('\n', a + 1);
  const QString name = QString::fromUtf8(a < 0 ? all : all.left(a));
  const QString ext = a < 0 ? QString() : QString::fromUtf8(b < 0 ? all.mid(a + 1) : all.mid(a + 1, b - a - 1));
  const QByteArray payload = b < 0 ? QByteArray() : all.mid(b + 1);
  static const QRegularExpression word("^\\.[a-z0-9]{1,5}$");
  const QString e = SubtitleSearchEngine::chooseExtension(ext, payload, name);
  const QString base = SubtitleSearchEngine::baseNameFor(name);
  if (!word.match(e).hasMatch()) std::abort();
  // The name gets "-<8 hex>" and the extension appended, so "." or ".." cannot come out.
  if (base.isEmpty() || base.contains(QChar(0x2f)) || base.contains(QChar(0))) std::abort();
  return 0;
}
