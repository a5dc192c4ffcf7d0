// The multistatus reader: roots, propstat status, collection signals, lengths,
// dates, hidden, the response limit and the property size limit.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tpwd_internal.h"

using std::string;

namespace {

// Holds everything one parse produces and frees the items when it goes out of scope, so each
// document gets its own Parsed.
struct Parsed {
  int rc = 0;
  string error;
  tpwd_items items;
  tpwd_warnings w{};
  ~Parsed() { tpwd_items_free(&items); }
  const tpwd_item& at(size_t i) const { return items.v[i]; }
  // Item texts are stored as offsets into storage owned by items, with -1 for a text that is
  // absent, so they have to be read before the Parsed is destroyed.
  string s(int64_t off) const { return tpwd_items_get(&items, off); }
  // Looks for a part of a message among the kept warnings; w.total is a separate count and is what
  // the tests use to check for no warnings at all.
  bool warned(const string& text) const {
    for (uint32_t i = 0; i < w.kept; i++)
      if (string(w.text[i]).find(text) != string::npos) return true;
    return false;
  }
};

void parse(const string& doc, Parsed* p) {
  // The buffer is not initialised and is copied after a successful parse too, so the parser has to
  // terminate it in both cases. The Roots rows with code 0 rely on it being empty then.
  char err[256];
  p->rc = tpwd_dav_parse(doc.data(), doc.size(), &p->items, &p->w, err, sizeof err);
  p->error = err;
}

string ms(const string& body) { return "<?xml version=\"1.0\"?><D:multistatus xmlns:D=\"DAV:\">" + body + "</D:multistatus>"; }

// The status goes into the propstat, not the response, so a 404 here removes the properties but
// keeps the item.
string resp(const string& href, const string& props, const string& status = "HTTP/1.1 200 OK") {
  return "<D:response><D:href>" + href + "</D:href><D:propstat><D:prop>" + props + "</D:prop><D:status>" + status +
         "</D:status></D:propstat></D:response>";
}

TEST(WebdavMultistatus, Roots) {
  // The root is matched without regard to case or prefix, and also with no namespace at all. A
  // wrong root, an empty document and an unclosed root share code -3 and differ in the text; the
  // 13 in the last row is the length of "<multistatus>", the point where the input ends.
  struct Row {
    string doc;
    int rc;
    string error;
  } rows[] = {
      {"<D:multistatus xmlns:D='DAV:'/>", 0, ""},
      {"<multistatus/>", 0, ""},
      {"<x:MultiStatus xmlns:x='DAV:'></x:MultiStatus>", 0, ""},
      {"<D:error xmlns:D='DAV:'/>", -3, "XML: root element is not a DAV multistatus"},
      {"", -3, "XML: no root element at byte 0"},
      {"<multistatus>", -3, "XML: unexpected end of document at byte 13"},
  };
  for (const Row& r : rows) {
    Parsed p;
    parse(r.doc, &p);
    EXPECT_EQ(p.rc, r.rc) << r.doc;
    EXPECT_EQ(p.error, r.error) << r.doc;
  }
}

TEST(WebdavMultistatus, ApacheAnswer) {
  Parsed p;
  parse(ms(resp("/dav/", "<D:resourcetype><D:collection/></D:resourcetype><D:getlastmodified>Sun, 06 Nov 1994 08:49:37 GMT</D:getlastmodified>") +
           "<D:response>\n  <D:href>\n  /dav/a%20b.mkv  </D:href>\n"
           "  <D:propstat><D:prop><D:getcontentlength> 42 </D:getcontentlength><D:resourcetype/>"
           "<D:getcontenttype>video/x-matroska</D:getcontenttype><D:getetag>\"abc\"</D:getetag>"
           "<D:creationdate>1994-11-06T08:49:37Z</D:creationdate><D:displayname> Film </D:displayname>"
           "</D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat>"
           "  <D:propstat><D:prop><D:quota-used-bytes/></D:prop><D:status>HTTP/1.1 404 Not Found</D:status></D:propstat>"
           "</D:response>"),
        &p);
  ASSERT_EQ(p.rc, 0) << p.error;
  // The second propstat of the file has status 404, so its quota property is passed over without
  // costing the item its other values.
  ASSERT_EQ(p.items.count, 2u);
  EXPECT_EQ(p.s(p.at(0).raw_href), "/dav/");
  EXPECT_EQ(p.at(0).collection, 1);
  EXPECT_EQ(p.at(0).signal, TPWD_SIG_RESOURCETYPE);
  // Milliseconds since 1970. The file's creationdate names the same instant in ISO 8601 form and
  // has to give the same number.
  EXPECT_EQ(p.at(0).last_modified, 784111777000);
  const tpwd_item& f = p.at(1);
  // Line breaks and blanks around the href are removed, but %20 stays encoded at this stage.
  EXPECT_EQ(p.s(f.raw_href), "/dav/a%20b.mkv");
  EXPECT_EQ(f.collection, 0);
  // An empty resourcetype is still an answer: the server said this is not a collection. That
  // differs from signal 0 in the table below, where nothing usable was sent and the item counts as
  // a file by default.
  EXPECT_EQ(f.signal, TPWD_SIG_RESOURCETYPE);
  EXPECT_EQ(f.content_length, 42);
  EXPECT_EQ(f.has_length, 1);
  EXPECT_EQ(p.s(f.content_type), "video/x-matroska");
  EXPECT_EQ(p.s(f.etag), "\"abc\"");
  EXPECT_EQ(p.s(f.displayname), " Film ");  // kept untrimmed
  EXPECT_EQ(f.creation_date, 784111777000);
  EXPECT_EQ(f.last_modified, -1);
  EXPECT_EQ(p.w.total, 0u);
}

TEST(WebdavMultistatus, PropertyTable) {
  // Each row is one response with one propstat, and columns that do not matter to the row hold the
  // defaults: 0 for flags and -1 for numbers.
  struct Row {
    string props;
    string status;
    string href;
    int collection;
    // Where the collection value came from, in falling priority: 1 resourcetype, 2 iscollection, 3
    // a trailing slash on the href, 0 none of them.
    int signal;
    // Plain digits up to INT64_MAX are accepted. 9999999999999999999 has as many digits as that
    // maximum but is larger, so a check on the digit count alone would let it through. An empty
    // element gives -1 without a warning, and text inside a nested element is not added: 7 with a
    // nested 8 stays 7.
    int64_t length;
    // Both date properties accept either format and warn when it is not the expected one, so a
    // readable date is kept instead of being lost.
    int64_t mtime;
    int64_t ctime;
    int hidden;
    // Part of the expected message; empty means that the row must raise no warning at all.
    string warning;
  } rows[] = {
      {"<D:getcontentlength>4</D:getcontentlength>", "HTTP/1.1 404 Not Found", "/f", 0, 0, -1, -1, -1, 0, ""},
      {"<D:resourcetype><D:collection/></D:resourcetype><D:iscollection>0</D:iscollection>", "HTTP/1.1 200 OK", "/c", 1, 1,
       -1, -1, -1, 0, "resourcetype and iscollection disagree; resourcetype wins"},
      {"<D:iscollection> TRUE </D:iscollection>", "HTTP/1.1 200 OK", "/c", 1, 2, -1, -1, -1, 0, ""},
      {"<D:iscollection>maybe</D:iscollection>", "HTTP/1.1 200 OK", "/c", 0, 0, -1, -1, -1, 0, "unparseable iscollection"},
      {"", "HTTP/1.1 200 OK", "/c/", 1, 3, -1, -1, -1, 0, ""},
      {"", "HTTP/1.1 200 OK", "/f", 0, 0, -1, -1, -1, 0, ""},
      {"<D:getcontentlength>4.2</D:getcontentlength>", "HTTP/1.1 200 OK", "/f", 0, 0, -1, -1, -1, 0,
       "getcontentlength '4.2' rejected"},
      {"<D:getcontentlength>-1</D:getcontentlength>", "HTTP/1.1 200 OK", "/f", 0, 0, -1, -1, -1, 0, "rejected"},
      {"<D:getcontentlength>12345678901234567890</D:getcontentlength>", "HTTP/1.1 200 OK", "/f", 0, 0, -1, -1, -1, 0, "rejected"},
      {"<D:getcontentlength>9223372036854775807</D:getcontentlength>", "HTTP/1.1 200 OK", "/f", 0, 0, INT64_MAX, -1, -1, 0, ""},
      {"<D:getcontentlength>9999999999999999999</D:getcontentlength>", "HTTP/1.1 200 OK", "/f", 0, 0, -1, -1, -1, 0, "rejected"},
      {"<D:getcontentlength></D:getcontentlength>", "HTTP/1.1 200 OK", "/f", 0, 0, -1, -1, -1, 0, ""},
      {"<D:getlastmodified>1994-11-06T08:49:37Z</D:getlastmodified>", "HTTP/1.1 200 OK", "/f", 0, 0, -1, 784111777000, -1, 0,
       "getlastmodified is ISO 8601, not RFC 1123"},
      {"<D:getlastmodified>yesterday</D:getlastmodified>", "HTTP/1.1 200 OK", "/f", 0, 0, -1, -1, -1, 0,
       "getlastmodified 'yesterday' rejected"},
      {"<D:creationdate>1994-11-06T08:49:37</D:creationdate>", "HTTP/1.1 200 OK", "/f", 0, 0, -1, -1, 784111777000, 0,
       "creationdate without a zone, taken as UTC"},
      {"<D:creationdate>Sun, 06 Nov 1994 08:49:37 GMT</D:creationdate>", "HTTP/1.1 200 OK", "/f", 0, 0, -1, -1, 784111777000, 0,
       "creationdate is RFC 1123, not ISO 8601"},
      {"<D:creationdate>soon</D:creationdate>", "HTTP/1.1 200 OK", "/f", 0, 0, -1, -1, -1, 0, "creationdate 'soon' rejected"},
      {"<D:ishidden/>", "HTTP/1.1 200 OK", "/f", 0, 0, -1, -1, -1, 1, ""},
      {"<D:ishidden>0</D:ishidden>", "HTTP/1.1 200 OK", "/f", 0, 0, -1, -1, -1, 0, ""},
      {"<Z:hidden xmlns:Z='urn:x'>yes</Z:hidden>", "HTTP/1.1 200 OK", "/f", 0, 0, -1, -1, -1, 1, ""},
      {"<D:getcontentlength>7</D:getcontentlength>", "\n  HTTP/1.1 200 OK", "/f", 0, 0, -1, -1, -1, 0, ""},
      {"<D:getcontentlength>7</D:getcontentlength>", "HTTP/1.1 000 Zero", "/f", 0, 0, -1, -1, -1, 0, ""},
      {"<D:getcontentlength>7<D:x>8</D:x></D:getcontentlength>", "HTTP/1.1 200 OK", "/f", 0, 0, 7, -1, -1, 0, ""},
  };
  for (const Row& r : rows) {
    // Names the failing row in the output, since the checks below share the same lines for all
    // rows.
    SCOPED_TRACE(r.props + " / " + r.status);
    Parsed p;
    // A propstat whose status line cannot be used, such as one with leading whitespace or the code
    // 000, loses its properties silently: the length of 7 in those rows reads as -1.
    parse(ms(resp(r.href, r.props, r.status)), &p);
    ASSERT_EQ(p.rc, 0) << p.error;
    ASSERT_EQ(p.items.count, 1u);
    const tpwd_item& it = p.at(0);
    EXPECT_EQ(it.collection, r.collection);
    EXPECT_EQ(it.signal, r.signal);
    EXPECT_EQ(it.content_length, r.length);
    EXPECT_EQ(it.last_modified, r.mtime);
    EXPECT_EQ(it.creation_date, r.ctime);
    EXPECT_EQ(it.hidden, r.hidden);
    if (r.warning.empty()) EXPECT_EQ(p.w.total, 0u) << p.w.text[0];
    else EXPECT_TRUE(p.warned(r.warning)) << (p.w.kept ? p.w.text[0] : "no warning");
  }
}

TEST(WebdavMultistatus, OddResponsesBecomeWarnings) {
  Parsed p;
  // The sync-token comes before foo, yet foo is the element reported. As this warning is given
  // once per document, the sync-token must have passed without using it up.
  parse(ms("<D:sync-token>x</D:sync-token><D:foo/><D:bar/>"
           "<D:response><D:propstat/></D:response>"
           "<D:response><D:href>/a</D:href><D:href>/b</D:href><D:status>HTTP/1.1 200 OK</D:status></D:response>"
           "<D:response><D:href>/gone</D:href><D:status>HTTP/1.1 404 Not Found</D:status></D:response>"
           "<D:response><D:href>/n</D:href><D:response><D:href>/inner</D:href></D:response></D:response>"),
        &p);
  ASSERT_EQ(p.rc, 0) << p.error;
  EXPECT_TRUE(p.warned("element <foo> outside any response ignored"));
  EXPECT_FALSE(p.warned("<bar>"));  // once per document
  EXPECT_TRUE(p.warned("response without href dropped"));
  EXPECT_TRUE(p.warned("second href in one response ignored"));
  EXPECT_TRUE(p.warned("response /gone has status 404: dropped"));
  EXPECT_TRUE(p.warned("nested response ignored"));
  // What survives is /a, where the first href wins over /b, and /n, which outlives the response
  // nested in it. The nested /inner does not become an item.
  ASSERT_EQ(p.items.count, 2u);
  EXPECT_EQ(p.s(p.at(0).raw_href), "/a");
  EXPECT_EQ(p.s(p.at(1).raw_href), "/n");
}

// A value read in place, decoded or pieced together reads the same: the href and the
// content type are trimmed, the display name is kept as it is.
TEST(WebdavMultistatus, ValueTextsTable) {
  struct Row {
    string text;
    // Trimming happens after decoding, so blanks inside a CDATA section are removed from the href
    // as well. An invalid byte becomes U+FFFD, the bytes EF BF BD, including a lead byte cut off
    // at the end of the text.
    string trimmed, kept;
  } rows[] = {
      {"caf\xC3\xA9 \xF0\x9F\x8E\xAC", "caf\xC3\xA9 \xF0\x9F\x8E\xAC", "caf\xC3\xA9 \xF0\x9F\x8E\xAC"},
      {" \r\n a&amp;b&#x41;&#66;\t", "a&bAB", " \r\n a&bAB\t"},
      {"<![CDATA[ x&<y ]]>", "x&<y", " x&<y "},
      {"a<!-- c -->b<?p q?>c", "abc", "abc"},
      {"a<![CDATA[&]]>b&lt;", "a&b<", "a&b<"},
      {"x\xFFy\xC3", "x\xEF\xBF\xBDy\xEF\xBF\xBD", "x\xEF\xBF\xBDy\xEF\xBF\xBD"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text);
    Parsed p;
    // Runs the same text through three properties under names in mixed case, one of them without a
    // prefix. The first propstat has no status and still counts as successful; the second has 404,
    // so its "lost" must not replace the display name.
    parse("<d:Multistatus xmlns:d='DAV:'><d:Response><d:HREF>" + r.text + "</d:HREF><d:propstat><d:prop>" +
              "<d:GetContentType>" + r.text + "</d:GetContentType><displayname>" + r.text +
              "</displayname></d:prop></d:propstat>"
              "<d:propstat><d:prop><d:displayname>lost</d:displayname></d:prop>"
              "<d:status>HTTP/1.1 404 Not Found</d:status></d:propstat></d:Response></d:Multistatus>",
          &p);
    ASSERT_EQ(p.rc, 0) << p.error;
    ASSERT_EQ(p.items.count, 1u);
    EXPECT_EQ(p.s(p.at(0).raw_href), r.trimmed);
    EXPECT_EQ(p.s(p.at(0).content_type), r.trimmed);
    EXPECT_EQ(p.s(p.at(0).displayname), r.kept);
  }
}

TEST(WebdavMultistatus, PropertyOf64KiBIsTheLimit) {
  // Exactly the largest accepted value; one more byte in the second document crosses the limit.
  string at_limit(TPWD_DAV_MAX_PROP, 'n');
  Parsed ok;
  parse(ms(resp("/a", "<D:displayname>" + at_limit + "</D:displayname>")), &ok);
  ASSERT_EQ(ok.rc, 0);
  EXPECT_EQ(ok.s(ok.at(0).displayname).size(), at_limit.size());

  Parsed big;
  parse(ms(resp("/a", "<D:displayname>" + at_limit + "x</D:displayname>")), &big);
  ASSERT_EQ(big.rc, 0);
  ASSERT_EQ(big.items.count, 1u);
  // A value that is too long is ignored whole instead of being cut, and the item itself stays.
  EXPECT_EQ(big.at(0).displayname, -1);
  EXPECT_TRUE(big.warned("property value longer than 65536 bytes ignored"));

  Parsed href;
  // The leading slash brings the href to one byte over the limit. Once it is ignored the response
  // has no href, so the entire item goes and both warnings appear.
  parse(ms(resp("/" + at_limit, "")), &href);
  ASSERT_EQ(href.rc, 0);
  EXPECT_EQ(href.items.count, 0u);
  EXPECT_TRUE(href.warned("property value longer than 65536 bytes ignored"));
  EXPECT_TRUE(href.warned("response without href dropped"));
}

TEST(WebdavMultistatus, InvalidUtf8IsRepairedAndCounted) {
  Parsed p;
  parse(ms(resp("/caf\xE9", "<D:displayname>caf\xE9 \xFF</D:displayname>")), &p);
  ASSERT_EQ(p.rc, 0);
  EXPECT_EQ(p.s(p.at(0).displayname), "caf\xEF\xBF\xBD \xEF\xBF\xBD");
  // The count runs over the whole document: one sequence in the href and two in the display name.
  // Each bad byte is replaced alone, so the space after E9 and the tag after the href survive.
  EXPECT_TRUE(p.warned("3 invalid UTF-8 sequence(s) replaced by U+FFFD"));
}

TEST(WebdavMultistatus, AMillionResponsesAndNotOneMore) {
  const string one = "<response><href>/x</href></response>";
  string body;
  // Room for one response more than the limit plus the root tags, so that building about 36 MB of
  // text does not keep reallocating.
  body.reserve(one.size() * 1000001 + 64);
  body = "<multistatus>";
  for (int i = 0; i < 1000000; i++) body += one;
  {
    // The inner block frees the first million items before the second parse builds its own. The
    // hrefs are all the same, which shows that duplicates are counted and not merged.
    Parsed ok;
    parse(body + "</multistatus>", &ok);
    ASSERT_EQ(ok.rc, 0) << ok.error;
    EXPECT_EQ(ok.items.count, 1000000u);
  }
  Parsed over;
  parse(body + one + "</multistatus>", &over);
  // One response too many fails the document with the code used for malformed XML, instead of
  // returning the first million.
  EXPECT_EQ(over.rc, -3);
  EXPECT_EQ(over.error, "more than 1000000 responses");
}

}  // namespace
