// Lenient readers and a canonical writer for the JSON that crosses every C
// boundary. A JSON value is a QVariant: invalid for an absent value,
// std::nullptr_t for null, bool, qlonglong, double, QString, QVariantList,
// QVariantMap. A field of an unexpected kind reads as a neutral value (0,
// false, nothing); nothing here reports an error.
#pragma once

#include <QList>
#include <QString>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>

#include <cstdint>
#include <optional>
#include <string_view>

namespace tpjson {
class Value;
}

using TpJSONObject = QVariantMap;
using TpJSONArray = QList<QVariantMap>;

// Numbers: a float truncates toward zero, a Boolean is 1 or 0, a text is
// parsed strictly (see the .cpp), null/absent/containers give 0.
double tpDouble(const QVariant& v);
int64_t tpInt(const QVariant& v);
// Nothing only for absent and null; every other value gives a number.
std::optional<int64_t> tpIntOrNil(const QVariant& v);
// A non-empty text; every other kind (numbers too) gives nothing.
std::optional<QString> tpStr(const QVariant& v);
// A Boolean as is, a non-zero number true, everything else (every text) false.
bool tpBool(const QVariant& v);

// The object or nothing (a parse error or another top-level kind).
std::optional<TpJSONObject> tpJSONObject(const QString& text);
std::optional<TpJSONObject> tpJSONObject(const QByteArray& utf8);
// An array whose every element is an object, or nothing as a whole.
std::optional<TpJSONArray> tpJSONArray(const QString& text);
std::optional<TpJSONArray> tpJSONArray(const QByteArray& utf8);
// Compact text with sorted keys and "/" written as "\/"; "{}" when the value
// is not an array or object, holds a non-finite number or an unsupported kind.
QString tpJSONText(const QVariant& v);

// Where the project's reader (tpjson) may stand in for the Qt reading above. A text with
// an escape or a U+FEFF may read otherwise (Qt drops a U+FEFF that starts a text).
bool tpJSONMayReadOtherwise(std::string_view utf8);
// A value the Qt reading keeps as the same kind: null, a Boolean, a text, an integer
// that fits int64 (Qt reads a larger one as a double).
bool tpJSONPlainScalar(const tpjson::Value& v);
