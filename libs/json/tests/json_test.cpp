/*
 * Checks the tpjson reader, writer and editable MValue tree against exact expected results. Reader
 * tests pass a text and mode flags to Document::parse, then look at the values reached from
 * root(), or at the message and byte position when the text is refused. Writer tests chain calls
 * on a Writer and compare str() or error(). The two sides also check each other: canon() writes
 * out what was read, and written reals are parsed again and compared bit by bit. The tests share
 * no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "tpjson.h"

using namespace tpjson;
using namespace std::string_literals;

namespace {

// Parses and re-serialises with invalid UTF-8 passed through, so the canonical form
// shows exactly what the reader kept.
std::string canon(const Document& d) {
  // The flag is needed for the modes that read NaN and Infinity, which a Writer refuses by
  // default. Both come out in one spelling, so nan and inf in the input become NaN and Infinity.
  Writer w(Utf8::Pass, WRITE_ALLOW_INF_NAN);
  w.value(d.root());
  EXPECT_TRUE(w.ok()) << w.error();
  return w.str();
}

struct Accept {
  const char* name;
  std::string text;
  uint32_t flags;
  // What canon() gives, not the input: spaces are gone, escapes are decoded, and numbers read as
  // values take the writer's own form, as -1.5e3 becomes -1500.0.
  std::string canonical;
};

struct Refuse {
  const char* name;
  std::string text;
  uint32_t flags;
  const char* msg;
  // Byte offset from the start of the text, counting a byte order mark. A text that ends too early
  // reports its own length; a broken escape or an unclosed comment is reported where it begins.
  size_t pos;
};

TEST(JsonRead, AcceptedTexts) {
  // Numbers show how the modes differ. Read as a value, -0 is the integer zero and comes out as 0;
  // kept as source text, it stays -0. Likewise 1e999 passes in MODE_STRINGS, where it is text with
  // no range to exceed, while strict reading refuses 1e400.
  const Accept cases[] = {
      {"scalars", "[null,true,false,0,-0,1.0,-1.5e3,\"\"]", MODE_STRICT, "[null,true,false,0,0,1.0,-1500.0,\"\"]"},
      {"whitespace", " \t\r\n{ \"a\" : [ 1 , 2 ] }\n", MODE_STRICT, "{\"a\":[1,2]}"},
      {"duplicates kept in order", "{\"a\":1,\"b\":2,\"a\":3}", MODE_STRICT, "{\"a\":1,\"b\":2,\"a\":3}"},
      {"escapes", R"(["\"\\\/\b\f\n\r\t\u0041\u00e9\u20ac\ud83d\ude00"])", MODE_STRICT,
       "[\"\\\"\\\\/\\b\\f\\n\\r\\tA\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\"]"},
      {"escaped NUL", R"(["a\u0000b"])", MODE_STRICT, R"(["a\u0000b"])"},
      {"utf-8 text", "[\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xEF\xBF\xBF\xF4\x8F\xBF\xBF\"]", MODE_STRICT,
       "[\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xEF\xBF\xBF\xF4\x8F\xBF\xBF\"]"},
      {"DEL is not a control", "\"\x7F\"", MODE_STRICT, "\"\x7F\""},
      {"scalar root", "  42 ", MODE_STRICT, "42"},
      {"big integers become reals", "[18446744073709551616,-9223372036854775809]", MODE_STRICT,
       "[18446744073709551616.0,-9223372036854775808.0]"},
      {"integer limits", "[18446744073709551615,-9223372036854775808]", MODE_STRICT,
       "[18446744073709551615,-9223372036854775808]"},
      {"underflow is zero", "[1e-400,-1e-400]", MODE_STRICT, "[0.0,-0.0]"},
      {"empty containers", "[{},[],{\"\":[]}]", MODE_STRICT, "[{},[],{\"\":[]}]"},
      {"trailing commas", "[1,2,]", MODE_BUNDLE, "[1,2]"},
      {"trailing comma in object", "{\"a\":1,}", MODE_BUNDLE, "{\"a\":1}"},
      {"bom", "\xEF\xBB\xBF[1]", MODE_BUNDLE, "[1]"},
      {"invalid utf-8 kept", "[\"\xFF\xC0\xAF\xED\xA0\x80\"]", MODE_BUNDLE, "[\"\xFF\xC0\xAF\xED\xA0\x80\"]"},
      {"lone surrogate escapes kept", R"(["\ud800x\udc00"])", MODE_BUNDLE, "[\"\xED\xA0\x80x\xED\xB0\x80\"]"},
      {"comments", "// head\n[1, /* two */ 2 // tail\n] /* end */", MODE_STRINGS, "[1,2]"},
      {"comment at end without newline", "[1]//", MODE_STRINGS, "[1]"},
      {"raw numbers", "{\"a\":5,\"b\":1.50,\"c\":-0,\"d\":1e999}", MODE_STRINGS,
       "{\"a\":5,\"b\":1.50,\"c\":-0,\"d\":1e999}"},
      {"inf and nan", "[NaN,Infinity,-Infinity,nan,inf,-INF,InFiNiTy]", READ_ALLOW_INF_NAN,
       "[NaN,Infinity,-Infinity,NaN,Infinity,-Infinity,Infinity]"},
      {"inf and nan raw", "[NaN,-Infinity,null]", MODE_HANDLER_ARGS, "[NaN,-Infinity,null]"},
      {"huge real is infinity when allowed", "[1e400,-1e400]", READ_ALLOW_INF_NAN, "[Infinity,-Infinity]"},
      {"single quotes", R"(['a"b\'c'])", READ_ALLOW_SINGLE_QUOTES, R"(["a\"b'c"])"},
      {"unquoted names", "{a_1:1,$b:2,\xC3\xA9:3,'q':4}", MODE_TEMPLATE, "{\"a_1\":1,\"$b\":2,\"\xC3\xA9\":3,\"q\":4}"},
      {"template", "\xEF\xBB\xBF/* c */{name: 'x', n: 1.50, v: [NaN,],} trailing", MODE_TEMPLATE,
       "{\"name\":\"x\",\"n\":1.50,\"v\":[NaN]}"},
      {"validation", "\xEF\xBB\xBF{\"a\":\"\xFF\",\"n\":1.0e1}", MODE_VALIDATION, "{\"a\":\"\xFF\",\"n\":1.0e1}"},
  };
  for (const auto& c : cases) {
    Document d;
    ASSERT_TRUE(d.parse(c.text, c.flags)) << c.name << ": " << d.error_msg() << " at " << d.error_pos();
    EXPECT_EQ(canon(d), c.canonical) << c.name;
  }
}

TEST(JsonRead, RefusedTexts) {
  const Refuse cases[] = {
      {"empty", "", MODE_STRICT, "empty input", 0},
      {"only whitespace", "  \n", MODE_STRICT, "empty input", 3},
      {"only a comment", "/* x */", MODE_STRINGS, "empty input", 7},
      {"truncated array", "[1,", MODE_STRICT, "unexpected end of data", 3},
      {"truncated string", "\"abc", MODE_STRICT, "unexpected end of data", 4},
      {"truncated literal", "[tru", MODE_STRICT, "unexpected end of data", 4},
      {"bad literal", "[trux]", MODE_STRICT, "invalid literal", 4},
      {"bad character", "[1,@]", MODE_STRICT, "unexpected character", 3},
      {"leading zero", "[01]", MODE_STRICT, "invalid number", 2},
      {"leading zero negative", "-012", MODE_STRICT, "invalid number", 2},
      {"bare fraction", "[1.]", MODE_STRICT, "invalid number", 3},
      {"bare exponent", "[1e+]", MODE_STRICT, "invalid number", 4},
      {"leading dot", "[.5]", MODE_STRICT, "unexpected character", 1},
      {"plus sign", "[+1]", MODE_STRICT, "unexpected character", 1},
      {"lone minus", "[-]", MODE_STRICT, "invalid number", 2},
      {"hex number", "[0x10]", MODE_STRICT, "expected ',' or ']'", 2},
      {"raw mode checks numbers too", "[01]", MODE_STRINGS, "invalid number", 2},
      {"validation leading zero", "\xEF\xBB\xBF{\"a\":\"\xFF\",\"n\":01.0e1}", MODE_VALIDATION, "invalid number", 17},
      {"number out of range", "[1e400]", MODE_STRICT, "number out of range", 1},
      {"nan strict", "[NaN]", MODE_STRICT, "unexpected character", 1},
      {"infinity strict", "-Infinity", MODE_STRICT, "invalid number", 1},
      {"cut inside infinity", "[-Infin", READ_ALLOW_INF_NAN, "unexpected end of data", 7},
      {"cut inside nan", "[Na", READ_ALLOW_INF_NAN, "unexpected end of data", 3},
      {"bad word", "[Inx]", READ_ALLOW_INF_NAN, "unexpected character", 1},
      {"trailing comma", "[1,2,]", MODE_STRICT, "trailing comma not allowed", 4},
      {"trailing comma object", "{\"a\":1,}", MODE_STRICT, "trailing comma not allowed", 6},
      {"double comma", "[1,,2]", MODE_BUNDLE, "unexpected character", 3},
      {"empty with comma", "[,]", MODE_BUNDLE, "unexpected character", 1},
      {"comment strict", "[1]//x", MODE_STRICT, "unexpected content after document", 3},
      {"unclosed comment", "[1 /* x", MODE_STRINGS, "unclosed comment", 3},
      {"lone slash", "[1 / 2]", MODE_STRINGS, "expected ',' or ']'", 3},
      {"bom strict", "\xEF\xBB\xBF[1]", MODE_STRICT, "byte order mark not allowed", 0},
      {"bom not at start", " \xEF\xBB\xBF[1]", MODE_BUNDLE, "unexpected character", 1},
      {"second value", "[1] [2]", MODE_STRICT, "unexpected content after document", 4},
      {"missing colon", "{\"a\" 1}", MODE_STRICT, "expected ':'", 5},
      {"missing comma", "{\"a\":1 \"b\":2}", MODE_STRICT, "expected ',' or '}'", 7},
      {"unquoted name strict", "{a:1}", MODE_STRICT, "expected member name", 1},
      {"number as name", "{1:1}", MODE_STRICT, "expected member name", 1},
      {"single quotes strict", "['a']", MODE_STRICT, "unexpected character", 1},
      {"control character", "[\"a\tb\"]", MODE_STRICT, "control character in string", 3},
      {"control character relaxed", "[\"a\nb\"]", MODE_TEMPLATE, "control character in string", 3},
      {"bad escape", R"(["a\x"])", MODE_STRICT, "invalid escape sequence", 3},
      {"single quote escape strict", R"(["\'"])", MODE_STRICT, "invalid escape sequence", 2},
      {"short unicode escape", R"(["\u12G4"])", MODE_STRICT, "invalid escape sequence", 2},
      {"truncated unicode escape", R"(["\u12)", MODE_STRICT, "unexpected end of data", 6},
      {"lone high surrogate", R"(["ab\ud800"])", MODE_STRICT, "lone surrogate escape", 4},
      {"lone low surrogate", R"(["\udc00\ud800"])", MODE_STRICT, "lone surrogate escape", 2},
      {"high then non-low", R"(["\ud800\u0041"])", MODE_STRICT, "lone surrogate escape", 2},
      {"high surrogate pair bad hex", R"(["\ud800\uZZZZ"])", MODE_BUNDLE, "invalid escape sequence", 8},
      {"invalid byte", "[\"a\xFF\"]", MODE_STRICT, "invalid UTF-8", 3},
      {"overlong", "[\"\xC0\xAF\"]", MODE_STRICT, "invalid UTF-8", 2},
      {"overlong 3 bytes", "[\"\xE0\x80\xAF\"]", MODE_STRICT, "invalid UTF-8", 2},
      {"encoded surrogate", "[\"\xED\xA0\x80\"]", MODE_STRICT, "invalid UTF-8", 2},
      {"above U+10FFFF", "[\"\xF4\x90\x80\x80\"]", MODE_STRICT, "invalid UTF-8", 2},
      {"truncated sequence", "[\"\xE2\x82\"]", MODE_STRICT, "invalid UTF-8", 2},
      {"stray continuation", "[\"\x80\"]", MODE_STRICT, "invalid UTF-8", 2},
      {"embedded NUL outside strings", "[1,\0 2]"s, MODE_STRICT, "unexpected character", 3},
      {"raw NUL in a string", "[\"a\0\"]"s, MODE_STRICT, "control character in string", 3},
      {"unclosed object", "{\"a\":{}", MODE_STRICT, "unexpected end of data", 7},
      {"close mismatch", "[1}", MODE_STRICT, "expected ',' or ']'", 2},
  };
  for (const auto& c : cases) {
    Document d;
    EXPECT_FALSE(d.parse(c.text, c.flags)) << c.name;
    // A refused text must leave no partial tree behind, so root() tests as false.
    EXPECT_FALSE(d.root()) << c.name;
    EXPECT_STREQ(d.error_msg(), c.msg) << c.name;
    EXPECT_EQ(d.error_pos(), c.pos) << c.name;
  }
}

// What each library mode accepts beyond RFC 8259: '+' accepted, '-' refused, in the
// order strict, bundle, strings, template, handler arguments, validation answer.
TEST(JsonRead, ModesMatrix) {
  // This order is also the column order of the accepted strings and of raw below, so a mode added
  // here needs a new column in both.
  const uint32_t modes[] = {MODE_STRICT, MODE_BUNDLE, MODE_STRINGS, MODE_TEMPLATE, MODE_HANDLER_ARGS, MODE_VALIDATION};
  const struct {
    std::string text;
    const char* accepted;
  } cases[] = {
      {"[1,{\"a\":\"b\"}]", "++++++"},
      {"[1,]", "-++++-"},
      {"[1]//c", "--+++-"},
      {"[/*c*/1]", "--+++-"},
      {"[NaN,-Infinity]", "---++-"},
      {"\xEF\xBB\xBF[1]", "-+++++"},
      {"[\"\xFF\"]", "-+++++"},
      {"[\"\\ud800\"]", "-+++++"},
      {"['a']", "---+--"},
      {"{a:1}", "---+--"},
      {"[1] [2]", "---+--"},
      {"[01]", "------"},
      {"[\"a\nb\"]", "------"},
  };
  for (const auto& c : cases) {
    for (size_t m = 0; m < std::size(modes); ++m) {
      Document d;
      EXPECT_EQ(d.parse(c.text, modes[m]), c.accepted[m] == '+') << c.text << " in mode " << m << ": " << d.error_msg();
    }
  }
  // Numbers stay their source text where the mode says so.
  const bool raw[] = {false, false, true, true, true, true};
  // 1.50 tells the two apart: its last zero survives only as source text, since a double cannot
  // hold it.
  for (size_t m = 0; m < std::size(modes); ++m) {
    Document d;
    ASSERT_TRUE(d.parse("[1.50]", modes[m]));
    EXPECT_EQ(d.root().at(0).is_raw(), raw[m]) << m;
    EXPECT_EQ(d.root().at(0).is_real(), !raw[m]) << m;
    if (raw[m]) {
      EXPECT_EQ(d.root().at(0).get_str(), "1.50");
    }
  }
}

TEST(JsonRead, NumberTypes) {
  // The spelling picks the type. A fraction or an exponent makes a real, so 1.0 and 1e2 are reals.
  // Whole numbers without a minus are unsigned and those with one are signed, -0 included, until
  // they leave the 64-bit range and become reals.
  Document d;
  ASSERT_TRUE(d.parse("[0,-0,1.0,9223372036854775807,9223372036854775808,-9223372036854775808,"
                      "18446744073709551615,18446744073709551616,-1,1e2,-0.0]"));
  Value r = d.root();
  ASSERT_EQ(r.size(), 11u);
  EXPECT_TRUE(r.at(0).is_uint());
  EXPECT_TRUE(r.at(1).is_sint());
  EXPECT_EQ(r.at(1).get_sint(), 0);
  EXPECT_TRUE(r.at(2).is_real());
  EXPECT_EQ(r.at(2).get_real(), 1.0);
  EXPECT_TRUE(r.at(3).is_uint());
  // A number stored as unsigned can be read as signed while it fits. INT64_MAX is the last that
  // does; one more gives 0 from get_sint() and false from get_int64(), which is how a caller can
  // tell a misfit from a true zero.
  EXPECT_EQ(r.at(3).get_sint(), INT64_MAX);
  EXPECT_TRUE(r.at(4).is_uint());
  EXPECT_EQ(r.at(4).get_uint(), 9223372036854775808ull);
  EXPECT_EQ(r.at(4).get_sint(), 0);  // does not fit
  int64_t i = 7;
  EXPECT_FALSE(r.at(4).get_int64(&i));
  EXPECT_TRUE(r.at(5).is_sint());
  EXPECT_EQ(r.at(5).get_sint(), INT64_MIN);
  uint64_t u = 7;
  EXPECT_FALSE(r.at(5).get_uint64(&u));
  EXPECT_EQ(r.at(6).get_uint(), UINT64_MAX);
  EXPECT_TRUE(r.at(7).is_real());
  // 2^64 is one past the largest unsigned value. Being a power of two, it is exact as a double, so
  // plain equality is enough.
  EXPECT_EQ(r.at(7).get_real(), 18446744073709551616.0);
  EXPECT_EQ(r.at(8).get_sint(), -1);
  EXPECT_EQ(r.at(8).get_uint(), 0u);
  EXPECT_EQ(r.at(8).get_num(), -1.0);
  EXPECT_TRUE(r.at(9).is_real());
  // -0.0 == 0.0 is true, so only the sign bit shows that the minus was kept.
  EXPECT_TRUE(std::signbit(r.at(10).get_real()));
  EXPECT_TRUE(r.at(3).get_uint64(&u));
  EXPECT_EQ(u, uint64_t(INT64_MAX));
}

// Correct rounding to the last bit on the classic hard cases.
TEST(JsonRead, RealsRoundCorrectly) {
  // 9007199254740993 is 2^53 + 1, halfway between two doubles, and goes to the even one, 2^53. The
  // extra 1 ten places after the point lifts it above the tie, so the next double must come out.
  // The two values near 2.225e-308 lie on either side of the border between subnormal and normal
  // numbers.
  struct {
    const char* text;
    uint64_t bits;
  } cases[] = {
      {"0.1", 0x3FB999999999999Aull},
      {"2.2250738585072011e-308", 0x000FFFFFFFFFFFFFull},
      {"2.2250738585072012e-308", 0x0010000000000000ull},
      {"4.9406564584124654e-324", 0x0000000000000001ull},
      {"1.7976931348623157e308", 0x7FEFFFFFFFFFFFFFull},
      {"9007199254740993.0", 0x4340000000000000ull},
      {"9007199254740993.0000000001", 0x4340000000000001ull},
      {"1e23", 0x44B52D02C7E14AF6ull},
      {"0.3000000000000000444089209850062616169452667236328125", 0x3FD3333333333334ull},
  };
  for (const auto& c : cases) {
    Document d;
    ASSERT_TRUE(d.parse(c.text)) << c.text;
    double v = d.root().get_real();
    uint64_t bits;
    std::memcpy(&bits, &v, 8);
    EXPECT_EQ(bits, c.bits) << c.text;
  }
}

TEST(JsonRead, LookupsAndIteration) {
  const std::string text = "{\"a\":1,\"b\":[true,\"x\\u0000y\",null],\"a\":2,\"c\":{\"d\":\"e\"}}";
  Document d;
  ASSERT_TRUE(d.parse(text.data(), text.size()));
  Value r = d.root();
  // size() counts members and not distinct names, so both members called a are among the four.
  EXPECT_EQ(r.size(), 4u);
  // For a repeated name get() gives the first member and get_last() the last.
  EXPECT_EQ(r.get("a").get_uint(), 1u);
  EXPECT_EQ(r.get_last("a").get_uint(), 2u);
  // A failed lookup gives a Value that tests as false and can itself be asked further, so a chain
  // of lookups needs no check at each step.
  EXPECT_FALSE(r.get("zz"));
  EXPECT_FALSE(r.get("b").get("x"));        // not an object
  EXPECT_EQ(r.get("b").get_str(), "");      // not a string
  EXPECT_EQ(r.get("b").at(1).get_str(), "x\0y"s);
  EXPECT_FALSE(r.get("b").at(3));
  EXPECT_TRUE(r.get("b").at(0).get_bool());
  EXPECT_TRUE(r.get("b").at(2).is_null());
  EXPECT_FALSE(r.get("zz").is_null());      // absent is not null
  EXPECT_EQ(r.get("c").get("d").get_str(), "e");
  EXPECT_EQ(r.get("a").get_str(), "");      // wrong type reads as empty
  EXPECT_EQ(r.get("c").get_uint(), 0u);

  std::string keys;
  for (Member m : r.members()) keys += std::string(m.key) + ";";
  EXPECT_EQ(keys, "a;b;a;c;");
  int n = 0;
  for (Value v : r.get("b").elements()) n += v ? 1 : 0;
  EXPECT_EQ(n, 3);
  // The bodies of these two loops must not run: a scalar and an empty Value both yield nothing, so
  // callers can iterate without testing the type first.
  for (Value v : r.get("a").elements()) ADD_FAILURE() << "scalar has no elements" << v.size();
  for (Member m : Value().members()) ADD_FAILURE() << m.key;
}

TEST(JsonRead, InputIsNotNulTerminatedAndMayBeFreed) {
  Document d;
  {
    std::string buf = "[\"abc\",12]xxxx";
    // Ten bytes cover the array and leave out the x's. Overwriting buf and then letting it go out
    // of scope shows that the document keeps no pointer into the caller's text.
    ASSERT_TRUE(d.parse(buf.data(), 10));
    buf.assign(buf.size(), '#');
  }
  EXPECT_EQ(d.root().at(0).get_str(), "abc");
  EXPECT_EQ(d.root().at(1).get_uint(), 12u);
  // A truncated view must not read past its end.
  EXPECT_FALSE(d.parse("[12345", 3));
  EXPECT_STREQ(d.error_msg(), "unexpected end of data");
  EXPECT_EQ(d.error_pos(), 3u);
}

TEST(JsonRead, StopWhenDone) {
  Document d;
  ASSERT_TRUE(d.parse("  {\"a\":[1]}  rest {", MODE_TEMPLATE));
  // Two spaces and nine bytes of object put the end at 11, ahead of the spaces that follow.
  // READ_STRICT has to check the rest of the text as well, so below it ends at 5, after the
  // trailing spaces.
  EXPECT_EQ(d.end_pos(), 11u);
  ASSERT_TRUE(d.parse("12 34", READ_STOP_WHEN_DONE));
  EXPECT_EQ(d.end_pos(), 2u);
  ASSERT_TRUE(d.parse("[1]  ", READ_STRICT));
  EXPECT_EQ(d.end_pos(), 5u);
  // Even stopping early, the value itself must be complete.
  EXPECT_FALSE(d.parse("{\"a\":", MODE_TEMPLATE));
  EXPECT_STREQ(d.error_msg(), "unexpected end of data");
}

TEST(JsonRead, DeepNestingIsIterative) {
  // Code that recursed once per level would run out of stack at a million levels. This holds for
  // parsing and also for writing, MValue::from, copying, assigning and destroying, which the test
  // goes through in turn.
  const size_t depth = 1000000;
  std::string open(depth, '['), close(depth, ']');
  Document d;
  EXPECT_FALSE(d.parse(open));
  EXPECT_STREQ(d.error_msg(), "unexpected end of data");
  EXPECT_EQ(d.error_pos(), depth);

  ASSERT_TRUE(d.parse(open + close));
  Value v = d.root();
  size_t levels = 0;
  while (v.is_arr() && v.size() == 1) {
    v = v.at(0);
    ++levels;
  }
  // The innermost array is empty, so the loop stops before counting it.
  EXPECT_EQ(levels, depth - 1);
  EXPECT_EQ(to_string(d.root()), open + close);
  MValue m = MValue::from(d.root());
  EXPECT_EQ(to_string(m).size(), 2 * depth);
  MValue copy = m;
  // This releases the first tree. The copy must own its whole content to give the full text
  // afterwards.
  m = MValue::null_value();
  EXPECT_EQ(to_string(copy).size(), 2 * depth);
  // The source lies inside the target, so it has to be taken out before the old content is
  // released. One pair of brackets disappears, hence 2 * depth - 2.
  copy = std::move(copy.arr[0]);  // assigning a subtree of itself
  EXPECT_EQ(to_string(copy).size(), 2 * depth - 2);

  std::string objs;
  for (size_t i = 0; i < depth; ++i) objs += "{\"a\":";
  EXPECT_FALSE(d.parse(objs + "1"));
  EXPECT_STREQ(d.error_msg(), "unexpected end of data");
  // All but the outermost array are closed properly, so the mismatch comes up only at the last
  // byte, after a million levels have been tracked.
  EXPECT_FALSE(d.parse(open + "1" + std::string(depth - 1, ']') + "}"));
  EXPECT_STREQ(d.error_msg(), "expected ',' or ']'");
}

// Large inputs take the mapped storage path; their text must survive growth intact.
TEST(JsonRead, LargeDocument) {
  std::string text = "[";
  for (int i = 0; i < 200000; ++i) {
    if (i) text += ',';
    text += "{\"name\":\"entry " + std::to_string(i) + " \\u00e9\\n\",\"n\":" + std::to_string(i) + "}";
  }
  text += "]";
  // Keeps the test meaningful: if the entries were made shorter, the text could drop below 4 MiB
  // and no longer count as large.
  ASSERT_GT(text.size(), size_t(4) << 20);
  Document d;
  ASSERT_TRUE(d.parse(text));
  ASSERT_EQ(d.root().size(), 200000u);
  Value last = d.root().at(199999);
  EXPECT_EQ(last.get("name").get_str(), "entry 199999 \xC3\xA9\n");
  EXPECT_EQ(last.get("n").get_uint(), 199999u);
  Writer w(Utf8::Refuse, WRITE_ESCAPE_UNICODE);
  w.value(d.root());
  EXPECT_EQ(w.str(), text);
}

TEST(JsonWrite, Output) {
  Writer w;
  // The Writer places commas and colons itself. The argument types matter here: int, unsigned,
  // long long, uint64_t, double, bool and string literals all go through member() and have to come
  // out in the right form.
  w.begin_object()
      .member("s", "a\"b\\c/\x01\x1f\b\f\n\r\t\xC3\xA9")
      .member("i", -5)
      .member("w", 7u)
      .member("ll", -7ll)
      .member("u", uint64_t(18446744073709551615ull))
      .member("r", 2.0)
      .member("z", -0.0)
      .member("t", 0.1)
      .member("e", 1e300)
      .member("m", 5e-324)
      .member("b", false)
      .key("n").null()
      .key("raw").raw("1.50")
      .key("a").begin_array().int64(1).begin_array().end_array().begin_object().end_object().string("").end_array()
      .end_object();
  ASSERT_TRUE(w.ok()) << w.error();
  EXPECT_EQ(w.str(),
            "{\"s\":\"a\\\"b\\\\c/\\u0001\\u001f\\b\\f\\n\\r\\t\xC3\xA9\",\"i\":-5,\"w\":7,\"ll\":-7,\"u\":18446744073709551615,"
            "\"r\":2.0,\"z\":-0.0,\"t\":0.1,\"e\":1e+300,\"m\":5e-324,\"b\":false,\"n\":null,\"raw\":1.50,"
            "\"a\":[1,[],{},\"\"]}");

  std::string s;
  // U+1F600 does not fit in 16 bits and takes a surrogate pair. Less 0x10000 it is 0xF600; its top
  // ten bits, 0x3D, give d83d and its low ten, 0x200, give de00.
  EXPECT_TRUE(append_string(s, "a/\xF0\x9F\x98\x80\xC3\xA9", Utf8::Refuse, WRITE_ESCAPE_SLASHES | WRITE_ESCAPE_UNICODE));
  EXPECT_EQ(s, "\"a\\/\\ud83d\\ude00\\u00e9\"");
}

TEST(JsonWrite, RealsRoundTrip) {
  const double values[] = {0.1, 1.0 / 3, 2.0, -0.0, 1e21, 1e22, 123456789012345678.0, 5e-324, 1.7976931348623157e308,
                           9007199254740993.0, 100.0, 1e-7};
  for (double v : values) {
    std::string s;
    ASSERT_TRUE(append_real(s, v));
    Document d;
    ASSERT_TRUE(d.parse(s)) << s;
    // 2.0 and 100.0 would read back as integers if they were written without a point or exponent.
    EXPECT_TRUE(d.root().is_real()) << s;
    // Comparing the bytes makes -0.0 keep its sign, which == would not notice.
    EXPECT_EQ(std::memcmp(&v, &d.root().node()->v.d, 8), 0) << s;
  }
  std::string s;
  EXPECT_FALSE(append_real(s, std::nan("")));
  EXPECT_FALSE(append_real(s, INFINITY));
  // Both refused numbers must leave the output untouched, so a caller can go on with what it had.
  EXPECT_EQ(s, "");
}

TEST(JsonWrite, NonFinite) {
  const double inf = std::numeric_limits<double>::infinity();
  Writer refuse;
  // The calls after the refused number do not clear the error, so checking ok() once at the end of
  // a chain is enough.
  refuse.begin_array().real(inf).end_array();
  EXPECT_FALSE(refuse.ok());
  EXPECT_EQ(refuse.error(), "non-finite number");
  Writer allow(Utf8::Refuse, WRITE_ALLOW_INF_NAN);
  allow.begin_array().real(inf).real(-inf).real(NAN).end_array();
  EXPECT_EQ(allow.str(), "[Infinity,-Infinity,NaN]");
  Writer null(Utf8::Refuse, WRITE_INF_NAN_AS_NULL);
  null.begin_array().real(NAN).end_array();
  EXPECT_EQ(null.str(), "[null]");
}

TEST(JsonWrite, Utf8Policies) {
  // E2 82 is a good start of a three-byte sequence that breaks off, so it is one subpart and gets
  // one U+FFFD. In ED A0 80 the second byte is out of range, since after ED it may be at most 9F,
  // so the three bytes are replaced one by one. The literals with "b" are split because b would
  // otherwise be read as part of the hex escape.
  struct {
    std::string in;
    std::string replaced;  // WHATWG: one U+FFFD per maximal invalid subpart
  } cases[] = {
      {"ok \xC3\xA9", "ok \xC3\xA9"},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xE2\x82", "\xEF\xBF\xBD"},
      {"\xE2\x82x", "\xEF\xBF\xBDx"},
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xF0\x9F\x98", "\xEF\xBF\xBD"},
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    // Text that needs no replacement is exactly the valid text, so the table has no separate
    // column for it.
    bool valid = c.in == c.replaced;
    EXPECT_EQ(is_valid_utf8(c.in), valid) << c.in;
    EXPECT_EQ(sanitize_utf8(c.in), c.replaced);
    // The x stands for earlier output. A refused append must leave it alone, without even an
    // opening quote, and an accepted one must add after it.
    std::string out = "x";
    EXPECT_EQ(append_string(out, c.in, Utf8::Refuse), valid);
    EXPECT_EQ(out, valid ? "x\"" + c.in + "\"" : "x");
    out.clear();
    EXPECT_TRUE(append_string(out, c.in, Utf8::Replace));
    EXPECT_EQ(out, "\"" + c.replaced + "\"");
    out.clear();
    EXPECT_TRUE(append_string(out, c.in, Utf8::Pass));
    EXPECT_EQ(out, "\"" + c.in + "\"");
  }
  Writer w(Utf8::Refuse);
  // Names go through the same UTF-8 check as string values.
  w.begin_object().key("k\xFF");
  EXPECT_FALSE(w.ok());
  // A lone surrogate read in a relaxed mode is written back as its escape.
  Document d;
  ASSERT_TRUE(d.parse(R"(["\ud800"])", MODE_BUNDLE));
  Writer p(Utf8::Pass, WRITE_ESCAPE_UNICODE);
  p.value(d.root());
  EXPECT_EQ(p.str(), R"(["\ud800"])");
}

TEST(JsonWrite, ReadValuesInsideOtherOutput) {
  Document d;
  ASSERT_TRUE(d.parse("{\"a\":[1,{\"b\":\"\xFF\"}],\"c\":-2.5}", MODE_BUNDLE));
  Writer w(Utf8::Replace);
  // Values read from a document can be placed anywhere a value may stand, and the Writer's own
  // policy applies to their strings, so the FF byte kept by MODE_BUNDLE comes out as U+FFFD. The
  // missing member zz is written as null, which keeps its place in the array.
  w.begin_array().value(d.root().get("c")).value(d.root()).value(d.root().get("zz")).begin_object();
  w.key("x").value(d.root().get("a")).key("y").int64(1).end_object().end_array();
  ASSERT_TRUE(w.ok()) << w.error();
  EXPECT_EQ(w.str(), "[-2.5,{\"a\":[1,{\"b\":\"\xEF\xBF\xBD\"}],\"c\":-2.5},null,{\"x\":[1,{\"b\":\"\xEF\xBF\xBD\"}],\"y\":1}]");

  // Reading in a relaxed mode does not make the strings fit for output: a Writer with default
  // settings refuses the same document.
  Writer refuse;
  refuse.value(d.root());
  EXPECT_EQ(refuse.error(), "invalid UTF-8 in a string");
  Writer twice(Utf8::Pass);
  twice.value(d.root()).value(d.root());
  EXPECT_EQ(twice.error(), "more than one root value");
  Writer keyless;
  keyless.begin_object().value(d.root());
  EXPECT_EQ(keyless.error(), "value without a key");
}

TEST(JsonWrite, Misuse) {
  // Runs one sequence of calls on a fresh Writer and returns its error, or an empty string if
  // there was none, so no case can affect the next.
  auto err = [](auto f) {
    Writer w;
    f(w);
    return w.ok() ? std::string() : w.error();
  };
  EXPECT_EQ(err([](Writer& w) { w.begin_object().int64(1); }), "value without a key");
  EXPECT_EQ(err([](Writer& w) { w.begin_array().key("a"); }), "key outside an object");
  EXPECT_EQ(err([](Writer& w) { w.begin_array().end_object(); }), "end_object without an open object");
  // The object is open, but a key still waits for its value, so it cannot be closed yet. The
  // message is the same as when no object is open.
  EXPECT_EQ(err([](Writer& w) { w.begin_object().key("a").end_object(); }), "end_object without an open object");
  EXPECT_EQ(err([](Writer& w) { w.end_array(); }), "end_array without an open array");
  EXPECT_EQ(err([](Writer& w) { w.int64(1).int64(2); }), "more than one root value");
  EXPECT_EQ(err([](Writer& w) { w.begin_array().end_array().null(); }), "more than one root value");
  Writer w;
  w.int64(1);
  // clear() must forget the finished root as well as the text, or the array that follows would
  // count as a second root value.
  w.clear();
  w.begin_array().end_array();
  EXPECT_TRUE(w.ok());
  EXPECT_EQ(w.take(), "[]");
}

TEST(JsonMValue, EditAndWrite) {
  Document d;
  ASSERT_TRUE(d.parse("{\"a\":1,\"b\":[1.5,\"x\",{\"c\":null}],\"a\":2,\"r\":3}", MODE_STRICT));
  MValue m = MValue::from(d.root());
  EXPECT_EQ(to_string(m), "{\"a\":1,\"b\":[1.5,\"x\",{\"c\":null}],\"a\":2,\"r\":3}");
  ASSERT_TRUE(m.find("a"));
  EXPECT_EQ(m.find("a")->u, 1u);
  // set() replaces only the first member with the name, so the later a keeps its 2 in the text
  // below, and a new name goes to the end. erase() removes all members with the name and returns
  // how many there were, hence 2 for a.
  m.set("a", MValue::string("one"));
  m.set("new", MValue::sint_value(-3));
  // find() returns a pointer into the tree, so the push changes m itself and not a copy.
  m.find("b")->push(MValue::boolean(true));
  EXPECT_EQ(m.erase("r"), 1u);
  EXPECT_EQ(to_string(m), "{\"a\":\"one\",\"b\":[1.5,\"x\",{\"c\":null},true],\"a\":2,\"new\":-3}");
  EXPECT_EQ(m.erase("a"), 2u);
  // A value that is not negative becomes Uint even when made as signed, just as the reader stores
  // a plain 4.
  EXPECT_EQ(MValue::sint_value(4).type, Type::Uint);
  EXPECT_FALSE(m.find("zz"));

  bool ok = true;
  // ok is set on success as well as on failure: it starts true, must turn false here, and must be
  // true again after the call with Utf8::Replace. A refused value gives an empty string, not
  // partial text.
  EXPECT_EQ(to_string(MValue::string("\xFF"), Utf8::Refuse, &ok), "");
  EXPECT_FALSE(ok);
  EXPECT_EQ(to_string(MValue::string("\xFF"), Utf8::Replace, &ok), "\"\xEF\xBF\xBD\"");
  EXPECT_TRUE(ok);

  ASSERT_TRUE(d.parse("[1.50,-0]", MODE_STRINGS));
  // Raw numbers stay raw in the tree, so 1.50 and -0 are written back with their source spelling.
  MValue raw = MValue::from(d.root());
  EXPECT_EQ(raw.arr[0].type, Type::Raw);
  EXPECT_EQ(to_string(raw), "[1.50,-0]");
}

TEST(JsonDocument, MoveAndReuse) {
  Document a;
  ASSERT_TRUE(a.parse("[\"x\"]"));
  Document b(std::move(a));
  EXPECT_EQ(b.root().at(0).get_str(), "x");
  // The tree now belongs to b, so a has no root until it parses or is assigned again.
  EXPECT_FALSE(a.root());
  EXPECT_TRUE(a.parse("1"));  // a moved-from document can parse again
  a = std::move(b);
  EXPECT_EQ(a.root().at(0).get_str(), "x");
  // The failed parse also drops the array that a held before, so an old root cannot be taken for
  // the result of the new text.
  EXPECT_FALSE(a.parse("["));
  EXPECT_FALSE(a.ok());
  EXPECT_FALSE(a.root());
}

}  // namespace
