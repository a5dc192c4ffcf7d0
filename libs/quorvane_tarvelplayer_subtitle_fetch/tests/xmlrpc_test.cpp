// The XML-RPC reader.
#include <gtest/gtest.h>

#include <string>

#include "tpsf.h"

namespace {

// Wraps one value in a complete answer. The XML declaration and the comment in front make every
// test using it also check that the reader skips them.
std::string response(const std::string& value) {
  return "<?xml version=\"1.0\"?><!-- c --><methodResponse><params><param>" + value +
         "</param></params></methodResponse>";
}

// Scalars keep their text as written: numbers are not converted and base64 is not decoded. A value
// without a type element is a string, and blanks around a typed element are ignored. References to
// code point 0, a surrogate or anything above 10FFFF become U+FFFD, while unknown or malformed
// references stay in the text literally.
TEST(SubfetchXmlRpc, ScalarsAndText) {
  struct Case {
    std::string value;
    tpsf::XValue::Kind kind;
    std::string text;
  } cases[] = {
      {"<value>abc</value>", tpsf::XValue::String, "abc"},
      {"<value><i4>7</i4></value>", tpsf::XValue::Int, "7"},
      {"<value>\n  <int>-3</int>\n</value>", tpsf::XValue::Int, "-3"},
      {"<value><i8>9</i8></value>", tpsf::XValue::Int, "9"},
      {"<value><double>1.5</double></value>", tpsf::XValue::Double, "1.5"},
      {"<value><boolean>1</boolean></value>", tpsf::XValue::Bool, "1"},
      {"<value><nil/></value>", tpsf::XValue::Nil, ""},
      {"<value><string/></value>", tpsf::XValue::String, ""},
      {"<value/>", tpsf::XValue::String, ""},
      {"<value><base64>QQ==</base64></value>", tpsf::XValue::String, "QQ=="},
      {"<value>&#x41;&amp;</value>", tpsf::XValue::String, "A&"},
      {"<value>&lt;&gt;&quot;&apos;&#233;&#0;&#xD800;&#x110000;</value>", tpsf::XValue::String,
       "<>\"'\xC3\xA9\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"<value>&bogus; &#12a; &amp &verylongentityname;</value>", tpsf::XValue::String,
       "&bogus; &#12a; &amp &verylongentityname;"},
  };
  for (const Case& c : cases) {
    tpsf::XValue v;
    // Starts as true so that the check below proves the parser clears it.
    bool fault = true;
    ASSERT_EQ(tpsf::xmlrpc_parse(response(c.value), v, fault), tpsf::XMLRPC_OK) << c.value;
    EXPECT_FALSE(fault);
    EXPECT_EQ(v.kind, c.kind) << c.value;
    EXPECT_EQ(v.text, c.text) << c.value;
  }
}

TEST(SubfetchXmlRpc, StructsArraysAndFaults) {
  tpsf::XValue v;
  bool fault = false;
  ASSERT_EQ(tpsf::xmlrpc_parse(response("<value><struct>"
                                        "<member><name>a</name><value>1</value></member>"
                                        "<member><name>a</name><value>2</value></member>"
                                        "<member><value><int>3</int></value><name>x</name><name>b</name></member>"
                                        "<member><name>c</name></member>"
                                        "<member><name>d</name><value><array><data/></array></value></member>"
                                        "<member><name>e</name><value><array><data><value>p</value><value/>"
                                        "</data></array></value></member>"
                                        "</struct></value>"),
                                v, fault),
            tpsf::XMLRPC_OK);
  ASSERT_EQ(v.kind, tpsf::XValue::Struct);
  // Both members named "a" are kept, which makes six; lookups by name then return the first.
  ASSERT_EQ(v.members.size(), 6u);
  EXPECT_EQ(*v.str("a"), "1");  // the first of two
  EXPECT_EQ(*v.str("b"), "3");  // the last name counts
  // A member without a value reads as an empty string, unlike an absent member, for which get
  // returns null.
  EXPECT_EQ(*v.str("c"), "");
  EXPECT_EQ(v.get("d")->kind, tpsf::XValue::Array);
  EXPECT_TRUE(v.get("d")->elems.empty());
  // str returns null for an array, so a caller must test the pointer before using the text.
  EXPECT_EQ(v.str("d"), nullptr);
  ASSERT_EQ(v.get("e")->elems.size(), 2u);
  EXPECT_EQ(v.get("e")->elems[1].text, "");
  EXPECT_EQ(v.get("zz"), nullptr);

  // The same value object is parsed into again. The fault's struct must replace the old members,
  // and the flag, last left false, must become true.
  ASSERT_EQ(tpsf::xmlrpc_parse("<methodResponse><fault><value><struct><member><name>faultCode</name>"
                               "<value><int>4</int></value></member></struct></value></fault></methodResponse>",
                               v, fault),
            tpsf::XMLRPC_OK);
  EXPECT_TRUE(fault);
  EXPECT_EQ(*v.str("faultCode"), "4");
}

TEST(SubfetchXmlRpc, RefusesMalformedAndDeepDocuments) {
  // Builds values nested to the given depth. The innermost value counts as one level, so the loops
  // add depth - 1 arrays: depth 1 is a plain value, and 33 has 32 arrays around it.
  auto nested = [](int depth) {
    std::string s;
    for (int i = 1; i < depth; ++i) s += "<value><array><data>";
    s += "<value>x</value>";
    for (int i = 1; i < depth; ++i) s += "</data></array></value>";
    return response(s);
  };
  tpsf::XValue v;
  bool fault;
  // 32 levels is the deepest accepted nesting and the next one is refused, which bounds how deep
  // the reader can be driven by a document.
  EXPECT_EQ(tpsf::xmlrpc_parse(nested(32), v, fault), tpsf::XMLRPC_OK);
  EXPECT_EQ(tpsf::xmlrpc_parse(nested(33), v, fault), tpsf::XMLRPC_BAD);
  // Covers a wrong or missing root, documents that stop early, an unknown type, a closing tag that
  // does not match, an array without its data element, an unterminated comment or declaration, and
  // text after a typed value.
  for (const char* bad : {
           "", "<html></html>", "<methodResponse>", "<methodResponse><params><param><value><struct>",
           "<methodResponse><params><param><value><foo>1</foo></value>",
           "<methodResponse><params><param><value><int>1</i4></value>",
           "<methodResponse><params><param><value><array><value>1</value></array></value>",
           "<!-- unterminated <methodResponse>", "<?xml <methodResponse>",
           "<methodResponse><params><param><value><string>1</string>x</value>",
       })
    EXPECT_EQ(tpsf::xmlrpc_parse(bad, v, fault), tpsf::XMLRPC_BAD) << bad;
}

}  // namespace
