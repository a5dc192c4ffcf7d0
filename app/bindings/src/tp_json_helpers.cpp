/*
 * Reads loosely typed QVariant values as numbers, text or booleans, and converts between JSON text
 * and Qt containers. The readers first sort a value into one Kind and then choose a conversion,
 * falling back to zero, false or nothing instead of failing. Parsing accepts just the expected
 * top-level shape. Writing checks the whole tree before it converts anything, because the
 * conversion step relies on that check.
 */
#include "tp_json_helpers.h"

#include "tpjson.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QJsonValue>
#include <QMetaType>

#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <locale.h>

namespace {

// Absent is an invalid QVariant and Null a valid one holding nullptr. The integer reader treats
// them alike, but the writer accepts a nested Null and refuses an Absent. Types with no case in
// kindOf, such as QByteArray, end up as Other.
enum class Kind { Absent, Null, Bool, Int, Float, Text, Container, Other };

Kind kindOf(const QVariant& v) {
  if (!v.isValid()) return Kind::Absent;
  switch (v.metaType().id()) {
    case QMetaType::Nullptr:
      return Kind::Null;
    case QMetaType::Bool:
      return Kind::Bool;
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::Long:
    case QMetaType::ULong:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Short:
    case QMetaType::UShort:
    case QMetaType::Char:
    case QMetaType::SChar:
    case QMetaType::UChar:
      return Kind::Int;
    case QMetaType::Double:
    case QMetaType::Float:
      return Kind::Float;
    case QMetaType::QString:
      return Kind::Text;
    case QMetaType::QVariantMap:
    case QMetaType::QVariantHash:
    case QMetaType::QVariantList:
    case QMetaType::QStringList:
      return Kind::Container;
    default:
      return Kind::Other;
  }
}

// strtod skips leading white space by itself, so without this test " 1" would read as 1.
bool isSpaceOrNul(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' || c == '\0';
}

// strtod in the C locale; the whole text must be consumed (hex, exponents,
// "inf" and "nan" included), and it must not start with a blank.
bool parseDouble(const QString& s, double* out) {
  const QByteArray b = s.toUtf8();
  if (b.isEmpty() || isSpaceOrNul(b[0])) return false;
  if (std::strlen(b.constData()) != size_t(b.size())) return false;  // an embedded NUL ends it early
  // Created on the first call and kept for the process. It makes "." the decimal point whatever
  // locale the process has set.
  static locale_t c = newlocale(LC_ALL_MASK, "C", locale_t(0));
  char* end = nullptr;
  const double d = strtod_l(b.constData(), &end, c);
  // For "1 " the parse stops at the blank, one byte before the end, and the text is refused.
  if (end != b.constData() + b.size()) return false;
  *out = d;
  return true;
}

// An optional sign and decimal digits only, within int64.
bool parseInt(const QString& s, int64_t* out) {
  const QByteArray b = s.toUtf8();
  qsizetype i = 0;
  bool neg = false;
  if (i < b.size() && (b[i] == '+' || b[i] == '-')) neg = b[i++] == '-';
  if (i == b.size()) return false;
  // Accumulate as a negative number so INT64_MIN fits.
  int64_t acc = 0;
  for (; i < b.size(); ++i) {
    const char ch = b[i];
    if (ch < '0' || ch > '9') return false;
    const int digit = ch - '0';
    // Tests for overflow before multiplying. With acc at -922337203685477580 a digit 8 passes and
    // gives exactly INT64_MIN, while a digit 9 makes the bound -922337203685477579 and is refused.
    if (acc < (std::numeric_limits<int64_t>::min() + digit) / 10) return false;
    acc = acc * 10 - digit;
  }
  if (!neg) {
    // Unsigned "9223372036854775808" gets this far, but its positive value is one above INT64_MAX
    // and the negation would overflow.
    if (acc == std::numeric_limits<int64_t>::min()) return false;
    acc = -acc;
  }
  *out = acc;
  return true;
}

// Truncation toward zero; NaN gives 0 and values beyond int64 saturate.
int64_t truncateDouble(double d) {
  if (std::isnan(d)) return 0;
  // The bound is 2^63, which a double holds exactly and INT64_MAX does not, hence >= here. Below,
  // -2^63 is itself a valid int64, hence the strict <. Casting a value outside this range would be
  // undefined.
  if (d >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  if (d < -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return int64_t(d);
}

// Unsigned 64-bit values above INT64_MAX are held at INT64_MAX instead of wrapping to a negative
// number.
int64_t intOf(const QVariant& v) {
  if (v.metaType().id() == QMetaType::ULongLong || v.metaType().id() == QMetaType::ULong) {
    const qulonglong u = v.toULongLong();
    return u > qulonglong(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max() : int64_t(u);
  }
  return v.toLongLong();
}

// With top set only a container passes, since the text written must be an object or an array.
// Nested values may also be scalars, but a non-finite number, an absent value or an unsupported
// type anywhere refuses the whole tree.
bool serialisable(const QVariant& v, bool top) {
  switch (kindOf(v)) {
    case Kind::Container:
      break;
    case Kind::Null:
    case Kind::Bool:
    case Kind::Int:
    case Kind::Text:
      return !top;
    case Kind::Float:
      return !top && std::isfinite(v.toDouble());
    default:
      return false;
  }
  const int id = v.metaType().id();
  if (id == QMetaType::QStringList) return true;
  if (id == QMetaType::QVariantList) {
    for (const QVariant& e : v.toList())
      if (!serialisable(e, false)) return false;
    return true;
  }
  if (id == QMetaType::QVariantMap) {
    const QVariantMap m = v.toMap();
    for (auto it = m.cbegin(); it != m.cend(); ++it)
      if (!serialisable(it.value(), false)) return false;
    return true;
  }
  const QVariantHash h = v.toHash();
  for (auto it = h.cbegin(); it != h.cend(); ++it)
    if (!serialisable(it.value(), false)) return false;
  return true;
}

// Call only with a value that serialisable has accepted: any other kind would fall through to the
// hash branch and come out as an empty object.
QJsonValue toJson(const QVariant& v) {
  switch (kindOf(v)) {
    case Kind::Null:
      return QJsonValue(QJsonValue::Null);
    case Kind::Bool:
      return QJsonValue(v.toBool());
    case Kind::Int:
      return QJsonValue(qint64(intOf(v)));
    case Kind::Float:
      return QJsonValue(v.toDouble());
    case Kind::Text:
      return QJsonValue(v.toString());
    default:
      break;
  }
  const int id = v.metaType().id();
  if (id == QMetaType::QVariantList || id == QMetaType::QStringList) {
    QJsonArray a;
    for (const QVariant& e : v.toList()) a.append(toJson(e));
    return a;
  }
  // QJsonObject keeps its keys sorted.
  QJsonObject o;
  if (id == QMetaType::QVariantMap) {
    const QVariantMap m = v.toMap();
    for (auto it = m.cbegin(); it != m.cend(); ++it) o.insert(it.key(), toJson(it.value()));
  } else {
    const QVariantHash h = v.toHash();
    for (auto it = h.cbegin(); it != h.cend(); ++it) o.insert(it.key(), toJson(it.value()));
  }
  return o;
}

std::optional<QJsonDocument> parse(const QByteArray& utf8) {
  QJsonParseError err;
  QJsonDocument d = QJsonDocument::fromJson(utf8, &err);
  if (err.error != QJsonParseError::NoError || d.isNull()) return std::nullopt;
  return d;
}

}  // namespace

// Text that is not wholly a number gives 0, as do null, absent and container values, so a caller
// cannot tell these from a real zero.
double tpDouble(const QVariant& v) {
  switch (kindOf(v)) {
    case Kind::Float:
      return v.toDouble();
    case Kind::Int:
      return v.metaType().id() == QMetaType::ULongLong ? double(v.toULongLong()) : double(v.toLongLong());
    case Kind::Bool:
      return v.toBool() ? 1 : 0;
    case Kind::Text: {
      double d = 0;
      return parseDouble(v.toString(), &d) ? d : 0;
    }
    default:
      return 0;
  }
}

// Only absent and null give nothing; other values without an integer reading give 0. Text must be
// plain digits, so the text "1.5" gives 0 while the number 1.5 is truncated to 1.
std::optional<int64_t> tpIntOrNil(const QVariant& v) {
  switch (kindOf(v)) {
    case Kind::Absent:
    case Kind::Null:
      return std::nullopt;
    case Kind::Float:
      return truncateDouble(v.toDouble());
    case Kind::Int:
      return intOf(v);
    case Kind::Bool:
      return v.toBool() ? 1 : 0;
    case Kind::Text: {
      int64_t i = 0;
      return parseInt(v.toString(), &i) ? i : 0;
    }
    default:
      return 0;
  }
}

int64_t tpInt(const QVariant& v) { return tpIntOrNil(v).value_or(0); }

// Empty text counts as no text, and numbers are not converted.
std::optional<QString> tpStr(const QVariant& v) {
  if (kindOf(v) != Kind::Text) return std::nullopt;
  QString s = v.toString();
  if (s.isEmpty()) return std::nullopt;
  return s;
}

// Text is never true, not even "true" or "1".
bool tpBool(const QVariant& v) {
  switch (kindOf(v)) {
    case Kind::Bool:
      return v.toBool();
    case Kind::Int:
      return intOf(v) != 0;
    case Kind::Float:
      return v.toDouble() != 0;  // NaN counts as non-zero
    default:
      return false;
  }
}

std::optional<TpJSONObject> tpJSONObject(const QByteArray& utf8) {
  auto d = parse(utf8);
  if (!d || !d->isObject()) return std::nullopt;
  return d->object().toVariantMap();
}

std::optional<TpJSONObject> tpJSONObject(const QString& text) { return tpJSONObject(text.toUtf8()); }

std::optional<TpJSONArray> tpJSONArray(const QByteArray& utf8) {
  auto d = parse(utf8);
  if (!d || !d->isArray()) return std::nullopt;
  TpJSONArray out;
  const QJsonArray a = d->array();
  out.reserve(a.size());
  for (const QJsonValue& e : a) {
    // One element that is not an object refuses the whole array, so callers never get a shortened
    // list.
    if (!e.isObject()) return std::nullopt;
    out.append(e.toObject().toVariantMap());
  }
  return out;
}

std::optional<TpJSONArray> tpJSONArray(const QString& text) { return tpJSONArray(text.toUtf8()); }

QString tpJSONText(const QVariant& v) {
  // A single bad value deep inside gives "{}" for everything, even when the top level is an array.
  if (!serialisable(v, true)) return QStringLiteral("{}");
  const QJsonValue j = toJson(v);
  const QJsonDocument d = j.isArray() ? QJsonDocument(j.toArray()) : QJsonDocument(j.toObject());
  QByteArray out = d.toJson(QJsonDocument::Compact);
  // Outside strings compact JSON holds no "/", so every one is inside a text.
  out.replace("/", "\\/");
  return QString::fromUtf8(out);
}

bool tpJSONMayReadOtherwise(std::string_view utf8) {
  return utf8.find("\\u") != std::string_view::npos || utf8.find("\xef\xbb\xbf") != std::string_view::npos;
}

// Accepts null, booleans, strings and integers that fit int64. An unsigned value above INT64_MAX,
// a floating-point number or a container gives false.
bool tpJSONPlainScalar(const tpjson::Value& v) {
  switch (v.type()) {
    case tpjson::Type::Null:
    case tpjson::Type::Bool:
    case tpjson::Type::Sint:
    case tpjson::Type::String: return true;
    case tpjson::Type::Uint: return v.get_uint() <= uint64_t(INT64_MAX);
    default: return false;
  }
}
