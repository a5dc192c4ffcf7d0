// Directory-index parser: resolution, sizes, dates, references, and one small
// page per dialect.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tpfsc.h"

using std::string;

namespace {

TEST(TpdlpResolve, Rfc3986Examples) {
  const char* base = "http://a/b/c/d;p?q";
  // A few cases to keep in mind: surplus dot segments stop at the root, so ../../../g gives /g.
  // Dots inside a query or fragment are left alone. A reference with its own scheme, such as
  // http:g, is kept as it is even when the scheme equals that of the base.
  const std::pair<const char*, const char*> cases[] = {
      {"g:h", "g:h"}, {"g", "http://a/b/c/g"}, {"./g", "http://a/b/c/g"}, {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"}, {"//g", "http://g"}, {"?y", "http://a/b/c/d;p?y"}, {"g?y", "http://a/b/c/g?y"},
      {"#s", "http://a/b/c/d;p?q#s"}, {"g#s", "http://a/b/c/g#s"}, {"g?y#s", "http://a/b/c/g?y#s"},
      {";x", "http://a/b/c/;x"}, {"g;x", "http://a/b/c/g;x"}, {"g;x?y#s", "http://a/b/c/g;x?y#s"},
      {"", "http://a/b/c/d;p?q"}, {".", "http://a/b/c/"}, {"./", "http://a/b/c/"}, {"..", "http://a/b/"},
      {"../", "http://a/b/"}, {"../g", "http://a/b/g"}, {"../..", "http://a/"}, {"../../", "http://a/"},
      {"../../g", "http://a/g"},
      // Abnormal examples.
      {"../../../g", "http://a/g"}, {"../../../../g", "http://a/g"}, {"/./g", "http://a/g"},
      {"/../g", "http://a/g"}, {"g.", "http://a/b/c/g."}, {".g", "http://a/b/c/.g"}, {"g..", "http://a/b/c/g.."},
      {"..g", "http://a/b/c/..g"}, {"./../g", "http://a/b/g"}, {"./g/.", "http://a/b/c/g/"},
      {"g/./h", "http://a/b/c/g/h"}, {"g/../h", "http://a/b/c/h"}, {"g;x=1/./y", "http://a/b/c/g;x=1/y"},
      {"g;x=1/../y", "http://a/b/c/y"}, {"g?y/./x", "http://a/b/c/g?y/./x"}, {"g?y/../x", "http://a/b/c/g?y/../x"},
      {"g#s/./x", "http://a/b/c/g#s/./x"}, {"g#s/../x", "http://a/b/c/g#s/../x"}, {"http:g", "http:g"},
  };
  char out[256];
  for (const auto& [ref, want] : cases) {
    ASSERT_EQ(tpdlp_resolve(base, ref, out, sizeof out), 0) << ref;
    EXPECT_STREQ(out, want) << ref;
  }
  // A base without a path counts as the root, so a slash is put between host and name.
  EXPECT_EQ(tpdlp_resolve("http://h", "x", out, sizeof out), 0);
  EXPECT_STREQ(out, "http://h/x");
  EXPECT_EQ(tpdlp_resolve("relative/only", "x", out, sizeof out), -1);
  // The result doesn't fit into five bytes, which is an error and not a shortened URL.
  EXPECT_EQ(tpdlp_resolve(base, "g", out, 5), -1);
}

TEST(TpdlpParser, Sizes) {
  // A size is accepted only when exact, so 1.2K is unknown and not rounded. Groups may have two
  // digits, as in 12,34,567, but the last needs three, which rules out 1,2345. The UTF-8 sequences
  // are special spaces, allowed as separators and at the ends. The largest 64-bit value is refused
  // and the one below it is accepted.
  const std::pair<const char*, int64_t> cases[] = {
      {"1234", 1234}, {" 1 234 567 ", 1234567}, {"12,34,567", 1234567}, {"1,234,567", 1234567},
      {"1.2K", -1}, {"1,2345", -1}, {"-", -1}, {"", -1}, {"1,234.567", -1}, {"1\xC2\xA0" "234", 1234},
      {"1\xE2\x80\xAF" "234", 1234}, {"9223372036854775806", 9223372036854775806LL}, {"9223372036854775807", -1},
      {"12345678901234567890", -1}, {"99999999999999999999999", -1}, {"\xC2\xA0" "42\xE2\x80\x89", 42},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(tpdlp_parse_size(in, strlen(in)), want) << in;
}

TEST(TpdlpParser, Dates) {
  const int64_t d2026_12_17 = 1797465600;  // 2026-12-17 00:00 UTC
  // An order of 0 gives no hint, 2 puts the day first and 3 the month first.
  struct C {
    const char* text;
    int order;
    int64_t want_s;  // -1 unreadable
  } cases[] = {
      {"2026-12-17T02:21:00Z", 0, d2026_12_17 + 2 * 3600 + 21 * 60},
      {"2026-12-17T02:21:00.5Z", 0, -1},
      {"17-Dec-2026 02:21", 0, d2026_12_17 + 2 * 3600 + 21 * 60},
      {"Dec 17 2026", 0, d2026_12_17},
      {"Dec 2026", 0, -1},
      {"17 December 2026", 0, d2026_12_17},
      {"2026-12-17 02:21 +01:00", 0, d2026_12_17 + 1 * 3600 + 21 * 60},
      {"17/12/2026 2:21 PM", 2, d2026_12_17 + 14 * 3600 + 21 * 60},
      {"12/17/2026 12:05 am", 3, d2026_12_17 + 5 * 60},
      {"12/17/2026 13:05 pm", 3, -1},
      {"03/04/2026", 0, -1},
      {"29/02/2025", 2, -1},
      {"29/02/2028", 2, 1835395200},
      {"2026-12-17 \xE5\x8D\x88\xE5\xBE\x8C 2:00", 0, d2026_12_17 + 14 * 3600},
      {"1969-12-31", 0, -1},
      {"2026-12-17 02:21 x", 0, -1},
      {"2026-12-17 02", 0, -1},
      {"2026-12-17 02:21:000000000000000000000", 0, -1},
  };
  // Worked cases: 02:21 at +01:00 is 01:21 UTC. 12:05 am is five minutes past midnight, and 2:21
  // PM is 14:21. An hour of 13 with pm is refused. The UTF-8 marker before 2:00 counts as pm,
  // giving 14:00. 29 February exists in 2028 but not in 2025.
  for (const auto& c : cases) {
    int64_t ms = tpdlp_parse_date(c.text, strlen(c.text), c.order);
    EXPECT_EQ(ms, c.want_s < 0 ? -1 : c.want_s * 1000) << c.text;
  }
  // -2 says that the date can be read in two ways, which differs from -1 for text that is no date.
  // 13/04 is settled because there is no month 13, and 04/04 because both readings give the same
  // day.
  EXPECT_EQ(tpfsc_parse_mtime("03/04/2026 10:00"), -2);
  EXPECT_EQ(tpfsc_parse_mtime("13/04/2026"), 1776038400);
  EXPECT_EQ(tpfsc_parse_mtime("04/04/2026"), 1775260800);
  EXPECT_EQ(tpfsc_parse_mtime_order("03/04/2026", "mdy"), 1772582400);
  EXPECT_EQ(tpfsc_parse_mtime("junk"), -1);
}

TEST(TpdlpParser, CharacterReferences) {
  // Names are case-sensitive and need their semicolon, otherwise the text stays as it is. Two
  // surrogate references in a row join into one character. Nine decimal digits are too many to
  // count as a reference, so they stay as text and are not flagged.
  const std::pair<const char*, const char*> cases[] = {
      {"a&amp;b", "a&b"}, {"&lt;&gt;&quot;&apos;", "<>\"'"}, {"&nbsp;", "\xC2\xA0"}, {"&#233;&#xE9;", "\xC3\xA9\xC3\xA9"},
      {"&AMP;", "&AMP;"}, {"&amp", "&amp"}, {"&#;", "&#;"}, {"&#xD83D;&#xDE00;", "\xF0\x9F\x98\x80"},
      {"&#123456789;", "&#123456789;"},
  };
  for (const auto& [in, want] : cases) {
    int bad = 0;
    char* o = tpdlp_html_decode(in, strlen(in), &bad);
    EXPECT_STREQ(o, want) << in;
    EXPECT_EQ(bad, 0) << in;
    free(o);
  }
  // These are well-formed but name no valid character. Each becomes U+FFFD and sets the flag,
  // which is how the AspNet test gets a row rejected. Eight digits are still read as a number,
  // unlike the nine above.
  for (const char* badref : {"&#0;", "&#xD800;", "&#x110000;", "&#99999999;"}) {
    int bad = 0;
    char* o = tpdlp_html_decode(badref, strlen(badref), &bad);
    EXPECT_STREQ(o, "\xEF\xBF\xBD") << badref;
    EXPECT_EQ(bad, 1) << badref;
    free(o);
  }
}

TEST(TpdlpParser, ChildNames) {
  // A want of 1 is a direct child, 0 a link to be passed over, such as the folder itself, another
  // host, a deeper path or a sort query, and -1 a child whose name is refused, here because %2F
  // decodes to a slash.
  struct C {
    const char* link;
    int want;
    const char* name;
    int folder;
  } cases[] = {
      {"http://h/x/a.txt", 1, "a.txt", 0},      {"http://H/x/sub/", 1, "sub", 1},
      {"http://h/x/a%20b", 1, "a b", 0},        {"http://h/x/a%2Fb", -1, nullptr, 0},
      {"http://h/x/", 0, nullptr, 0},           {"http://h/", 0, nullptr, 0},
      {"http://other/x/a", 0, nullptr, 0},      {"http://h/x/a?C=N;O=D", 0, nullptr, 0},
      {"http://h/x/y/a", 0, nullptr, 0},        {"http://h/%78/a", 1, "a", 0},
  };
  // Hosts are compared without regard to case, and folder paths after decoding: %78 is x, so the
  // last link still lies inside /x/.
  for (const auto& c : cases) {
    // Starts as null so that the free below is valid when no name is handed out.
    char* name = nullptr;
    int folder = -1;
    EXPECT_EQ(tpdlp_child_name("http://h/x/", c.link, &name, &folder), c.want) << c.link;
    if (c.want == 1) {
      EXPECT_STREQ(name, c.name);
      EXPECT_EQ(folder, c.folder);
    }
    free(name);
  }
}

// Runs the parser once and frees the result at the end of its scope. The result is freed after
// failed parses as well, so tpdlp_parse has to leave it in a valid state on every path.
struct Parsed {
  int rc;
  tpdlp_result r;
  Parsed(const string& page, const char* url = "http://h/x/", tpdlp_limits* lim = nullptr) {
    rc = tpdlp_parse(page.data(), page.size(), url, lim, &r);
  }
  ~Parsed() { tpdlp_free(&r); }
  // Looks an entry up by its decoded name. The pointer refers to the result and is valid only as
  // long as this object. It is null when the name is missing, so tests check the count first.
  const tpdlp_entry* find(const char* name) const {
    for (int64_t i = 0; i < r.count; ++i)
      if (string(r.entries[i].name) == name) return &r.entries[i];
    return nullptr;
  }
};

const char* kNginx =
    "<html>\r\n<head><title>Index of /x/</title></head>\r\n<body>\r\n<h1>Index of /x/</h1><hr><pre>"
    "<a href=\"../\">../</a>\r\n"
    "<a href=\"sub/\">sub/</a>                                               17-Dec-2026 02:21                   -\r\n"
    "<a href=\"a.txt\">a.txt</a>                                              17-Dec-2026 02:21                1234\r\n"
    "<a href=\"a%20b.txt\">a b.txt</a>                                            17-Dec-2026 02:22                  12\r\n"
    "</pre><hr></body>\r\n</html>\r\n";

TEST(TpdlpParser, Nginx) {
  Parsed p(kNginx);
  ASSERT_EQ(p.rc, 0);
  EXPECT_EQ(p.r.dialect, TPDLP_DIALECT_NGINX);
  EXPECT_EQ(p.r.variant, TPDLP_VARIANT_PRE);
  ASSERT_EQ(p.r.count, 3);
  // The link to the parent folder is skipped, which is normal, and not rejected.
  EXPECT_EQ(p.r.skipped, 1);
  EXPECT_STREQ(p.r.title_path, "/x/");
  const tpdlp_entry* a = p.find("a.txt");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->size, 1234);
  EXPECT_EQ(a->mtime_ms, (1797465600LL + 2 * 3600 + 21 * 60) * 1000);
  EXPECT_EQ(p.find("sub")->is_folder, 1);
  EXPECT_EQ(p.find("sub")->size, -1);
  EXPECT_EQ(p.find("a b.txt")->size, 12);
  // A month written as a name leaves nothing to settle, and such a page is reported as year first.
  EXPECT_EQ(p.r.date_order, TPDLP_ORDER_YMD);
}

TEST(TpdlpParser, AspNet) {
  const char* page =
      "<html><head><title>Index of /Movies/</title></head><body><section id=\"main\"><table id=\"index\">"
      "<thead><tr><th>Name</th><th>Size</th><th>Last Modified</th></tr></thead><tbody>"
      "<tr class=\"directory\"><td class=\"name\"><a href=\"./2020/\">2020/</a></td><td></td>"
      "<td class=\"modified\">03/04/2026 10:00:00 +00:00</td></tr>"
      "<tr class=\"file\"><td class=\"name\"><a href=\"./a%26b.mkv\">a&amp;b.mkv</a></td>"
      "<td class=\"length\">1,234,567</td><td class=\"modified\">25/04/2026 10:00:00 +00:00</td></tr>"
      "<tr class=\"file\"><td class=\"name\"><a href=\"x\">a&amp;b.mkv</a></td><td class=\"length\">1</td></tr>"
      "<tr class=\"file\"><td class=\"name\"><a href=\"x\">bad&#0;</a></td></tr>"
      "</tbody></table></section></body></html>";
  Parsed p(page, "http://h/Movies/");
  ASSERT_EQ(p.rc, 0);
  EXPECT_EQ(p.r.dialect, TPDLP_DIALECT_ASPNET);
  // Names come from the link text here: the third row points to x but repeats the text a&b.mkv, so
  // it counts as a duplicate.
  ASSERT_EQ(p.r.count, 2);
  EXPECT_EQ(p.r.rejected, 2);  // the duplicate and the bad reference
  // The order is settled for the whole page. 25/04 can only have the day first, so 03/04 in the
  // other row is read as 3 April.
  EXPECT_EQ(p.r.date_order, TPDLP_ORDER_DMY);
  EXPECT_EQ(p.find("2020")->is_folder, 1);
  EXPECT_EQ(p.find("a&b.mkv")->size, 1234567);
  EXPECT_EQ(p.find("2020")->mtime_ms, 1775210400000LL);  // 3 April 2026 10:00
}

TEST(TpdlpParser, DateOrderHint) {
  const string page = string("<html><body><h1>Index of /x/</h1><pre>") +
                      "<a href=\"a\">a</a> 03/04/2026 10:00 5\n</pre></body></html>";
  // Fields left at zero use the defaults, so only the hint changes.
  tpdlp_limits lim{};
  lim.date_order_hint = 3;
  Parsed p(page, "http://h/x/", &lim);
  ASSERT_EQ(p.rc, 0);
  EXPECT_EQ(p.r.date_order, TPDLP_ORDER_MDY);
  EXPECT_EQ(p.r.date_hinted, 1);
  EXPECT_EQ(p.find("a")->mtime_ms, 1772618400000LL);  // 4 March 2026 10:00
  // The same page without the hint: nothing on it settles 03/04, so the entry is kept but its time
  // is unknown.
  Parsed q(page);
  EXPECT_EQ(q.r.date_order, TPDLP_ORDER_AMBIGUOUS);
  EXPECT_EQ(q.find("a")->mtime_ms, -1);
}

TEST(TpdlpParser, ApacheTableWithoutHeader) {
  const char* page =
      "<html><body><h1>Index of /x</h1><table>"
      "<tr><td><img src=\"/i/f.gif\" alt=\"[   ]\"></td><td><a href=\"a.txt\">a.txt</a></td>"
      "<td>2026-12-17 02:21</td><td>999</td></tr>"
      "<tr><td><img alt=\"[DIR]\"></td><td><a href=\"d/\">d/</a></td><td>2026-12-17 02:21</td><td>-</td></tr>"
      "<tr><td></td><td><a href=\"http://elsewhere/x/z\">z</a></td></tr>"
      "</table></body></html>";
  Parsed p(page);
  ASSERT_EQ(p.rc, 0);
  EXPECT_EQ(p.r.dialect, TPDLP_DIALECT_APACHE);
  EXPECT_EQ(p.r.variant, TPDLP_VARIANT_TABLE);
  // The table has no header row, so the date and size columns are recognised from their contents.
  // The heading lacks the final slash of the address and still matches. The link to another host
  // is skipped.
  ASSERT_EQ(p.r.count, 2);
  EXPECT_EQ(p.r.skipped, 1);
  EXPECT_EQ(p.find("a.txt")->size, 999);
  EXPECT_EQ(p.find("a.txt")->mtime_ms, (1797465600LL + 2 * 3600 + 21 * 60) * 1000);
  EXPECT_EQ(p.r.date_order, TPDLP_ORDER_YMD);
}

TEST(TpdlpParser, ApachePreAndList) {
  const char* pre =
      "<html><body><h1>Index of /x</h1><pre><img src=\"/i/blank.gif\" alt=\"Icon \"> <a href=\"?C=N;O=D\">Name</a>"
      "   <a href=\"?C=M;O=A\">Last modified</a>   <a href=\"?C=S;O=A\">Size</a>  <a href=\"?C=D;O=A\">Description"
      "</a><hr><img alt=\"[PARENTDIR]\"> <a href=\"/\">Parent Directory</a>       -   \n"
      "<img alt=\"[TXT]\"> <a href=\"a.txt\">a.txt</a>    2026-12-17 02:21  120   \n"
      "<img alt=\"[TXT]\"> <a href=\"b.txt\">b.txt</a>    2026-12-17 02:21  1.2K  \n"
      "<img alt=\"[TXT]\"> <a href=\"a%2Fb\">a/b</a>    2026-12-17 02:21  1  \n"
      "<hr></pre></body></html>";
  Parsed p(pre);
  ASSERT_EQ(p.rc, 0);
  EXPECT_EQ(p.r.dialect, TPDLP_DIALECT_APACHE);
  EXPECT_EQ(p.r.variant, TPDLP_VARIANT_PRE);
  // The heading links hold only a sort query and the parent link leads upwards, so neither is an
  // entry. The name with an encoded slash is rejected.
  ASSERT_EQ(p.r.count, 2);
  EXPECT_EQ(p.r.rejected, 1);
  EXPECT_EQ(p.find("a.txt")->size, 120);
  // A rounded size is unknown, yet the date in the same row is still read.
  EXPECT_EQ(p.find("b.txt")->size, -1);
  EXPECT_GT(p.find("b.txt")->mtime_ms, 0);

  const char* list =
      "<html><head><title>Index of /x</title></head><body><h1>Index of /x</h1><ul>"
      "<li><a href=\"/\"> Parent Directory</a></li><li><a href=\"a.txt\"> a.txt</a></li>"
      "<li><a href=\"d/\"> d/</a></li></ul></body></html>";
  // This form has names only, so sizes are unknown. The blank in front of each name in the link
  // text is dropped.
  Parsed l(list);
  ASSERT_EQ(l.rc, 0);
  EXPECT_EQ(l.r.dialect, TPDLP_DIALECT_APACHE);
  EXPECT_EQ(l.r.variant, TPDLP_VARIANT_LIST);
  EXPECT_EQ(l.r.count, 2);
  EXPECT_EQ(l.find("a.txt")->size, -1);
}

TEST(TpdlpParser, RefusalsAndLimits) {
  EXPECT_EQ(Parsed("<html><body><p>hello</p></body></html>").rc, -1);
  EXPECT_EQ(Parsed(kNginx, "ftp://h/x/").rc, -5);
  // An empty host is refused like a foreign scheme, with a code apart from that of an unreadable
  // page.
  EXPECT_EQ(Parsed(kNginx, "http:///x/").rc, -5);
  tpdlp_limits lim{};
  lim.max_page_bytes = 10;
  Parsed big(kNginx, "http://h/x/", &lim);
  EXPECT_EQ(big.rc, -2);
  EXPECT_EQ(big.r.count, 0);
  tpdlp_limits few{};
  // The page has three entries. Going over the limit drops them all instead of handing out the
  // first two, but the dialect found so far is still reported.
  few.max_entries = 2;
  Parsed many(kNginx, "http://h/x/", &few);
  EXPECT_EQ(many.rc, -3);
  EXPECT_EQ(many.r.dialect, TPDLP_DIALECT_NGINX);
  EXPECT_EQ(many.r.entries, nullptr);
  // Comments and scripts hide their content; a name given twice counts once.
  const string tricky = string("<html><body><h1>Index of /x/</h1><!-- <a href=\"c\">c</a> --><script>") +
                        "document.write('<a href=\"s\">s</a>')</script><pre><a href=\"a\">a</a> - -\n" +
                        "<a href=\"a\">a</a> - -\n<a href='b' title=\"x>y\">b</a>\n</pre>";
  // The quoted title holds a closing bracket that must not end the tag, otherwise b would be
  // misread.
  Parsed t(tricky);
  ASSERT_EQ(t.rc, 0);
  EXPECT_EQ(t.r.count, 2);
  EXPECT_EQ(t.r.rejected, 1);
  EXPECT_FALSE(t.find("c"));
  EXPECT_FALSE(t.find("s"));
}

}  // namespace
