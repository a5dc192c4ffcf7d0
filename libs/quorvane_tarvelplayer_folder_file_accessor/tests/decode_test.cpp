/*
 * Feeds JSON listings to tpffa_decode and reads the outcome back through the same count, item and
 * result calls that serve a backend's listing. A broken document fails as a whole with code 9,
 * while a bad element is skipped and counted with its reason in the error text. The path join
 * tests at the end need neither a backend nor a listing.
 */
#include "support.h"

namespace {

using Decode = Accessor;

TEST_F(Decode, DecodesAListingWithItemRules) {
  ASSERT_EQ(tpffa_decode(R"({"path":"/m","items":[{"name":"a","path":"/m/a","size":5},{"name":"b"}]})"), 0);
  EXPECT_EQ(tpffa_count(), 1);
  EXPECT_EQ(tpffa_item_size(tpffa_item_at(0)), 5);
  EXPECT_EQ(tpffa_item_has(tpffa_item_at(0), TPFFA_F_SIZE), 1);
  // The second element has no path, so it is counted here while the decode as a whole still
  // returns 0.
  EXPECT_EQ(tpffa_rejected(), 1);
  EXPECT_EQ(err(), "rejected entry: path is empty");
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(std::string(tpffa_result_json()).rfind(R"({"backend":"decoded","path":"/m",)", 0), 0u)
      << tpffa_result_json();
  EXPECT_EQ(tpffa_list_next(), -2) << "no backend is open";
}

TEST_F(Decode, RoundTripsTheResultJson) {
  open_fake(R"({"name":"","children":[{"name":"a","title":"T","year":2001,"id":"i","size":4,"mtime_ms":9},)"
            R"({"name":"d","children":[]}]})");
  ASSERT_EQ(tpffa_list("/"), 0);
  std::string listed = tpffa_result_json();
  ASSERT_EQ(tpffa_decode(listed.c_str()), 0);
  std::string decoded = tpffa_result_json();
  // The backend member comes first and differs, "fake" against "decoded", so both texts are
  // compared from their first comma onward.
  EXPECT_EQ(decoded.substr(decoded.find(',')), listed.substr(listed.find(',')));
  EXPECT_EQ(tpffa_list_next(), 0) << "a decoded listing has no pages to fetch";
}

// Two layers refuse elements. A wrong JSON type or a number that does not fit gives "bad JSON
// shape" with the element's index, while a well-formed element that breaks an item rule gives the
// rule's own text. Year 1700 is an integer but out of range; 2147483648 is one more than a signed
// 32-bit integer holds, so it already fails as a shape. Size -1 is accepted and -2 is not.
TEST_F(Decode, ElementShapes) {
  struct Case {
    const char* element;
    bool listed;
    const char* msg;  // error text after the decode
  } cases[] = {
      {R"({"name":"a","path":"/a","size":-1})", true, ""},
      {R"({"name":"a","path":"/a","size":-2})", false, "rejected entry 0: bad JSON shape"},
      {R"({"name":"a","path":"/a","size":1.5})", false, "rejected entry 0: bad JSON shape"},
      {R"({"name":"a","path":"/a","size":"1"})", false, "rejected entry 0: bad JSON shape"},
      {R"({"name":"a","path":"/a","mtime_ms":null})", true, ""},
      {R"({"name":"a","path":"/a","folder":1})", false, "rejected entry 0: bad JSON shape"},
      {R"({"name":"a","path":"/a","folder":null})", false, "rejected entry 0: bad JSON shape"},
      {R"({"name":"a","path":"/a","folder":true})", true, ""},
      {R"({"name":"a","path":"/a","year":2024})", true, ""},
      {R"({"name":"a","path":"/a","year":1700})", false, "rejected entry: F_YEAR outside 1800..9999"},
      {R"({"name":"a","path":"/a","year":2147483648})", false, "rejected entry 0: bad JSON shape"},
      {R"({"name":1,"path":"/a"})", false, "rejected entry 0: bad JSON shape"},
      {R"({"name":"a\u0000b","path":"/a"})", false, "rejected entry 0: bad JSON shape"},
      {R"({"name":null,"path":"/a"})", false, "rejected entry: name is NULL"},
      {R"({"name":"a","path":"/a","title":null,"other":[1]})", true, ""},
      {R"({"name":"a","path":"/m"})", false, "rejected entry: path equals the listed folder (self-loop)"},
      {R"("a")", false, "rejected entry 0: bad JSON shape"},
  };
  for (const Case& c : cases) {
    std::string doc = std::string(R"({"path":"/m","items":[)") + c.element + "]}";
    ASSERT_EQ(tpffa_decode(doc.c_str()), 0) << c.element;
    EXPECT_EQ(tpffa_count(), c.listed ? 1 : 0) << c.element;
    EXPECT_EQ(tpffa_rejected(), c.listed ? 0 : 1) << c.element;
    if (!c.listed) {
      EXPECT_EQ(err(), c.msg) << c.element;
    }
  }
  ASSERT_EQ(tpffa_decode(R"({"items":[{"name":"a","path":"/a","folder":true,"year":2024}]})"), 0);
  const tpffa_item* it = tpffa_item_at(0);
  EXPECT_EQ(tpffa_item_is_folder(it), 1);
  EXPECT_EQ(tpffa_item_year(it), 2024);
  // The same path is refused in the table above, where the document names /m as the listed folder.
  ASSERT_EQ(tpffa_decode(R"({"items":[{"name":"m","path":"/m"}]})"), 0);
  EXPECT_EQ(tpffa_count(), 1) << "without a document path there is no self-loop test";
}

TEST_F(Decode, DocumentErrors) {
  EXPECT_EQ(tpffa_decode(nullptr), 9);
  EXPECT_EQ(err(), "decode: NULL");
  EXPECT_EQ(tpffa_decode("{"), 9);
  EXPECT_EQ(err(), "decode: not JSON");
  EXPECT_EQ(tpffa_decode("[]"), 9);
  EXPECT_EQ(err(), "decode: expected an items array");
  EXPECT_EQ(tpffa_decode(R"({"path":"/"})"), 9);
  EXPECT_EQ(err(), "decode: expected an items array");
  // An empty array is a valid, empty listing; only an absent or wrongly typed one is an error.
  EXPECT_EQ(tpffa_decode(R"({"items":[]})"), 0);
  EXPECT_EQ(tpffa_count(), 0);
}

TEST_F(Decode, PathJoin) {
  // Slashes at the end of the folder collapse into one, an empty folder counts as the root, and a
  // relative folder stays relative.
  struct {
    const char* dir;
    const char* name;
    const char* want;
  } ok[] = {{"/", "a", "/a"}, {"", "a", "/a"}, {"/x//", "a", "/x/a"}, {"x", "a", "x/a"}};
  for (auto& c : ok) {
    const char* r = tpffa_path_join(c.dir, c.name);
    ASSERT_NE(r, nullptr) << c.dir;
    EXPECT_STREQ(r, c.want);
  }
  const char* one = "join: name must be one segment, not '.', '..' or empty";
  // The bytes C0 80 are an overlong form of NUL, which strict UTF-8 forbids. Either argument can
  // be the one that is badly encoded.
  struct {
    const char* dir;
    const char* name;
    const char* msg;
  } bad[] = {{"/", "a/b", one},        {"/", "..", one}, {"/", ".", one}, {"/", "", one},
             {nullptr, "a", "join: NULL argument"}, {"/", nullptr, "join: NULL argument"},
             {"/", "\xc0\x80", "join: not valid UTF-8"}, {"/\xff", "a", "join: not valid UTF-8"}};
  for (auto& c : bad) {
    EXPECT_EQ(tpffa_path_join(c.dir, c.name), nullptr);
    EXPECT_EQ(err(), c.msg);
  }
  EXPECT_STREQ(tpffa_path_join("/x", "y"), "/x/y");
  // 4094 characters, a slash and "ab" make 4097, one over the limit; with "a" the result is
  // exactly 4096 and is accepted.
  std::string dir(4094, 'd');
  EXPECT_EQ(tpffa_path_join(dir.c_str(), "ab"), nullptr);
  EXPECT_EQ(err(), "join: result longer than 4096");
  const char* r = tpffa_path_join(dir.c_str(), "a");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(strlen(r), 4096u);
}

}  // namespace
