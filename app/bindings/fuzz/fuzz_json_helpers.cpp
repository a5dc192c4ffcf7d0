// JSON texts from the libraries and URLs from users go through these helpers.
#include "quorvane_io.h"
#include "tp_json_helpers.h"

#include <cstddef>
#include <cstdint>

namespace {

// The results are thrown away: a run fails only if one of the readers crashes, whichever kind of
// value it is given, maps and lists included.
void readAll(const QVariant& v, int depth) {
  (void)tpDouble(v);
  (void)tpInt(v);
  (void)tpIntOrNil(v);
  (void)tpStr(v);
  (void)tpBool(v);
  // The check follows the five reads, so a value at depth 65 is still read itself but its children
  // are not.
  if (depth > 64) return;
  if (v.metaType().id() == QMetaType::QVariantMap) {
    const QVariantMap m = v.toMap();
    for (auto it = m.cbegin(); it != m.cend(); ++it) readAll(it.value(), depth + 1);
  } else if (v.metaType().id() == QMetaType::QVariantList) {
    for (const QVariant& e : v.toList()) readAll(e, depth + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
  if (auto o = tpJSONObject(bytes)) {
    readAll(*o, 0);
    const QString text = tpJSONText(*o);
    // What we write reads back as an object.
    if (!tpJSONObject(text)) __builtin_trap();
  }
  if (auto a = tpJSONArray(bytes)) {
    QVariantList l;
    for (const auto& m : *a) l.append(m);
    (void)tpJSONText(l);
  }
  // The raw input also goes in as one string, so the number readers meet text that never parsed as
  // JSON.
  readAll(QVariant(QString::fromUtf8(bytes)), 0);
  const std::string url(bytes.constData(), size_t(bytes.size()));
  const std::string red = tpRedactedURL(url);
  // A '?' may come out only with the placeholder behind it.
  if (red.find('?') != std::string::npos && red.find("?<redacted>") == std::string::npos) __builtin_trap();
  return 0;
}
