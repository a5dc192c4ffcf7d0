/*
 * Pins down what the JSON helpers return for each kind of value, above all in the edge cases where
 * a fallback replaces an error. One table runs the three number readers over the same inputs, and
 * the later tests cover text and booleans, parsing and writing. The last one ends with a round
 * trip, so that the writer's slash escaping is also checked against the reader.
 */
#include "tp_json_helpers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

// A default QVariant is invalid and stands for a missing value, whereas kNull is a valid QVariant
// holding nullptr. The helpers tell the two apart when writing.
const QVariant kAbsent;
const QVariant kNull = QVariant::fromValue(nullptr);
QVariant text(const char* s) { return QVariant(QString::fromUtf8(s)); }

}  // namespace

TEST(JsonHelpers, NumberReadersByKind) {
  // The last column differs from i only for absent and null, where tpIntOrNil gives nothing and
  // tpInt gives 0.
  struct Case {
    const char* what;
    QVariant v;
    double d;
    int64_t i;
    std::optional<int64_t> orNil;
  };
  // Text and numbers follow different integer rules: the number 2.9 truncates to 2, but the texts
  // "1.5", "1e3" and "0x10" give 0 because only a sign and decimal digits are read. As doubles the
  // same texts give 1.5, 1000 and 16.
  const Case cases[] = {
      {"absent", kAbsent, 0, 0, std::nullopt},
      {"null", kNull, 0, 0, std::nullopt},
      {"float", QVariant(2.9), 2.9, 2, 2},
      {"negative float", QVariant(-2.9), -2.9, -2, -2},
      {"integer", QVariant(qlonglong(-7)), -7, -7, -7},
      {"true", QVariant(true), 1, 1, 1},
      {"false", QVariant(false), 0, 0, 0},
      {"digits", text("123"), 123, 123, 123},
      {"plus", text("+5"), 5, 5, 5},
      {"minus zero", text("-0"), -0.0, 0, 0},
      {"leading blank", text(" 1"), 0, 0, 0},
      {"trailing blank", text("1 "), 0, 0, 0},
      {"decimal point", text("1.5"), 1.5, 0, 0},
      {"exponent", text("1e3"), 1000, 0, 0},
      {"hex", text("0x10"), 16, 0, 0},
      {"int64 max", text("9223372036854775807"), 9223372036854775807.0, INT64_MAX, INT64_MAX},
      {"int64 min", text("-9223372036854775808"), -9223372036854775808.0, INT64_MIN, INT64_MIN},
      {"one above int64", text("9223372036854775808"), 9223372036854775808.0, 0, 0},
      {"lone sign", text("-"), 0, 0, 0},
      {"empty", text(""), 0, 0, 0},
      {"word", text("abc"), 0, 0, 0},
      {"array", QVariant(QVariantList{1}), 0, 0, 0},
      {"object", QVariant(QVariantMap{{"a", 1}}), 0, 0, 0},
  };
  for (const Case& c : cases) {
    // Compared with ==, under which -0.0 equals 0, so the "minus zero" row does not check the
    // sign.
    EXPECT_EQ(tpDouble(c.v), c.d) << c.what;
    EXPECT_EQ(tpInt(c.v), c.i) << c.what;
    EXPECT_EQ(tpIntOrNil(c.v), c.orNil) << c.what;
  }
  EXPECT_TRUE(std::isinf(tpDouble(text("inf"))));
  // NaN is not equal even to itself, so it cannot be a row in the table.
  EXPECT_TRUE(std::isnan(tpDouble(text("nan"))));
  // Beyond int64 or NaN has no integer value: any number, but no crash or UB.
  EXPECT_EQ(tpInt(QVariant(1e300)), INT64_MAX);
  EXPECT_EQ(tpInt(QVariant(-1e300)), INT64_MIN);
  EXPECT_EQ(tpInt(QVariant(std::nan(""))), 0);
}

TEST(JsonHelpers, StrAndBool) {
  EXPECT_EQ(tpStr(text("x")), QString("x"));
  EXPECT_EQ(tpStr(text("")), std::nullopt);
  EXPECT_EQ(tpStr(QVariant(qlonglong(5))), std::nullopt);
  EXPECT_EQ(tpStr(kNull), std::nullopt);
  EXPECT_EQ(tpStr(kAbsent), std::nullopt);

  EXPECT_TRUE(tpBool(QVariant(true)));
  // The fraction is compared with zero directly; going through tpInt would truncate 0.5 to 0 and
  // give false.
  EXPECT_TRUE(tpBool(QVariant(0.5)));
  EXPECT_TRUE(tpBool(QVariant(qlonglong(-1))));
  EXPECT_FALSE(tpBool(QVariant(qlonglong(0))));
  EXPECT_FALSE(tpBool(text("true")));
  EXPECT_FALSE(tpBool(text("1")));
  EXPECT_FALSE(tpBool(kNull));
  EXPECT_FALSE(tpBool(QVariant(QVariantMap{{"a", true}})));
}

TEST(JsonHelpers, ParsingKeepsKindsAndRefusesOtherTopLevels) {
  auto o = tpJSONObject(QStringLiteral(R"({"i":3,"f":2.5,"b":true,"n":null,"s":"a\/b","big":12345678901234})"));
  ASSERT_TRUE(o);
  EXPECT_EQ(tpIntOrNil(o->value("i")), 3);
  EXPECT_EQ(tpDouble(o->value("f")), 2.5);
  EXPECT_TRUE(tpBool(o->value("b")));
  EXPECT_EQ(tpIntOrNil(o->value("n")), std::nullopt);
  // value() gives an invalid QVariant for a key that is not there, so a missing key and a JSON
  // null both read as nothing.
  EXPECT_EQ(tpIntOrNil(o->value("missing")), std::nullopt);
  // In the raw string the backslash is part of the JSON, where \/ is an escape for a plain slash.
  EXPECT_EQ(tpStr(o->value("s")), QString("a/b"));
  EXPECT_EQ(tpInt(o->value("big")), 12345678901234);

  EXPECT_FALSE(tpJSONObject(QStringLiteral("[]")));
  EXPECT_FALSE(tpJSONObject(QStringLiteral("3")));
  EXPECT_FALSE(tpJSONObject(QStringLiteral("{\"a\":")));
  EXPECT_FALSE(tpJSONObject(QStringLiteral("")));

  auto a = tpJSONArray(QStringLiteral("[]"));
  // An empty array is a successful result and must stay distinct from the nothing that a refused
  // text gives.
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->isEmpty());
  EXPECT_FALSE(tpJSONArray(QStringLiteral(R"([{"a":1},2])")));
  auto two = tpJSONArray(QStringLiteral(R"([{"a":1},{"b":2}])"));
  ASSERT_TRUE(two);
  EXPECT_EQ(two->size(), 2);
  EXPECT_FALSE(tpJSONArray(QStringLiteral("{}")));
}

TEST(JsonHelpers, TextIsCompactSortedAndEscapesSlash) {
  EXPECT_EQ(tpJSONText(QVariantMap{{"b", 1}, {"a", "x"}}), R"({"a":"x","b":1})");
  // A QVariantHash has no fixed order, so sorted keys in the output must come from the conversion.
  QVariantHash h{{"zz", true}, {"aa", QVariantList{kNull, 1.5, "p/q"}}};
  EXPECT_EQ(tpJSONText(h), R"({"aa":[null,1.5,"p\/q"],"zz":true})");
  // 2^53 + 1 is the first whole number a double cannot hold. Had it passed through one, the text
  // would end in 992.
  EXPECT_EQ(tpJSONText(QVariantList{QVariantMap{{"k", qlonglong(9007199254740993)}}}), R"([{"k":9007199254740993}])");
  EXPECT_EQ(tpJSONText(QVariantMap{{"u", QString::fromUtf8("é\"\n")}}), QString::fromUtf8(R"({"u":"é\"\n"})"));
  // Not serialisable: a bare value, a non-finite number, an unsupported kind.
  EXPECT_EQ(tpJSONText(text("x")), "{}");
  EXPECT_EQ(tpJSONText(QVariant(3)), "{}");
  EXPECT_EQ(tpJSONText(kAbsent), "{}");
  // The infinity sits inside a valid object, yet the entire object is replaced by "{}", not just
  // the one value.
  EXPECT_EQ(tpJSONText(QVariantMap{{"n", std::numeric_limits<double>::infinity()}}), "{}");
  EXPECT_EQ(tpJSONText(QVariantList{QVariant(QByteArray("raw"))}), "{}");
  // Round trip through the reader.
  auto back = tpJSONObject(tpJSONText(QVariantMap{{"path", "/a/b"}, {"n", qlonglong(-4)}}));
  ASSERT_TRUE(back);
  EXPECT_EQ(tpStr(back->value("path")), QString("/a/b"));
  EXPECT_EQ(tpInt(back->value("n")), -4);
}
