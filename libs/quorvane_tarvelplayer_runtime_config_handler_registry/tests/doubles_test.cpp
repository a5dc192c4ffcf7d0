// The route-table fake transport, the legacy mirror and the runtime-type inventory.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tpjson.h"
#include "tprch.h"

namespace {

// Calls the C interface directly and compares return codes, result text and last-error text with
// literals. The registry, route table, call counter and last URL live behind that interface and
// outlast a single test, so the fixture clears both registry and transport around each one. get()
// performs one GET and copies the outcome into an Answer for the transport tests to compare. The
// mirror tests register records first and then reach them by index, by type or through the
// dispatch calls, while the inventory test registers nothing.
struct Answer {
  int rc;
  long status;
  std::string body;
  // Kept apart from body because a null buffer and an empty one both end up as "" there; a 404
  // must give an empty buffer, a failed request a null one.
  bool body_null;
  std::string err;
};

// Presets the outputs to values the transport would not produce, so a test can tell "written" from
// "left alone": a status still at -7 means it was not touched. Both pointers start non-null, so
// the transport has to store null or a real buffer in each before they are read here. The texts
// are copied into the Answer before free_buf releases the buffers, and free_buf is also called
// when a pointer is null.
Answer get(const char* url) {
  const quorvane_io* io = tprch_fake_io();
  char* body = (char*)1;
  char* err = (char*)1;
  int64_t status = -7;
  Answer a;
  a.rc = io->http_get(io->ctx, url, &body, &status, &err);
  a.status = (long)status;
  a.body_null = body == nullptr;
  a.body = body ? body : "";
  a.err = err ? err : "";
  io->free_buf(io->ctx, body);
  io->free_buf(io->ctx, err);
  return a;
}

class TprchDoubles : public ::testing::Test {
 protected:
  // Both resets are needed, since tprch_reset leaves the fake transport's routes, counter and last
  // URL in place.
  void SetUp() override {
    tprch_reset();
    tprch_fake_io_reset();
  }
  void TearDown() override {
    tprch_reset();
    tprch_fake_io_reset();
  }
};

TEST_F(TprchDoubles, FakeTransportRoutes) {
  Answer a = get("http://h/none");
  EXPECT_EQ(a.rc, 0);
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(a.body, "");
  EXPECT_FALSE(a.body_null);
  EXPECT_EQ(tprch_fake_io_calls(), 1);

  // One table covers an exact match, the "*" fallback and malformed routes. A string "fail" wins
  // over "code" and "body"; a non-string "fail", a non-numeric "code", an empty object or a bare
  // number falls back to status 200 with an empty body.
  ASSERT_EQ(tprch_fake_io_load("{\"http://h/a\":{\"code\":201,\"body\":\"A\"},\"*\":{\"body\":\"star\"},"
                               "\"http://h/f\":{\"fail\":\"refused\",\"code\":500,\"body\":\"x\"},"
                               "\"http://h/n\":5,\"http://h/e\":{},\"http://h/c\":{\"code\":\"9\",\"fail\":1}}"),
            0);
  a = get("http://h/a");
  EXPECT_EQ(a.rc, 0);
  EXPECT_EQ(a.status, 201);
  EXPECT_EQ(a.body, "A");
  a = get("http://h/other");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "star");
  a = get("http://h/f");
  EXPECT_EQ(a.rc, -1);
  // A failed request leaves the caller's status alone, so the preset -7 comes back instead of the
  // route's 500.
  EXPECT_EQ(a.status, -7);
  EXPECT_TRUE(a.body_null);
  EXPECT_EQ(a.err, "refused (http://h/f)");
  for (const char* u : {"http://h/n", "http://h/e", "http://h/c"}) {
    a = get(u);
    EXPECT_EQ(a.rc, 0) << u;
    EXPECT_EQ(a.status, 200) << u;
    EXPECT_EQ(a.body, "") << u;
  }
  // POST routes the same way; the request body is ignored.
  const quorvane_io* io = tprch_fake_io();
  char* body = nullptr;
  int64_t status = 0;
  // The error pointer may be null here, as the call succeeds and has no text to hand back.
  EXPECT_EQ(io->http_post(io->ctx, "http://h/a", "x", "text/plain", &body, &status, nullptr), 0);
  EXPECT_STREQ(body, "A");
  io->free_buf(io->ctx, body);
  // One GET before the load, six after it and one POST make 8, so loading routes does not restart
  // the counter and the failed request counts too.
  EXPECT_EQ(tprch_fake_io_calls(), 8);
  EXPECT_STREQ(tprch_fake_io_last_url(), "http://h/a");
}

TEST_F(TprchDoubles, FakeTransportLoadAndLongUrls) {
  ASSERT_EQ(tprch_fake_io_load("{\"*\":{\"body\":\"old\"}}"), 0);
  EXPECT_EQ(tprch_fake_io_load("[1]"), -8);
  EXPECT_STREQ(tprch_last_error(), "fake io: routes must be a JSON object");
  EXPECT_EQ(tprch_fake_io_load("{\"a\":1,}"), -8);
  EXPECT_EQ(tprch_fake_io_load(nullptr), -8);
  EXPECT_STREQ(tprch_last_error(), "fake io: NULL routes");
  // The three rejected loads must leave the earlier table working, so the "*" route still answers
  // "old".
  EXPECT_EQ(get("http://x/").body, "old");

  // The URL is 9 + 3000 = 3009 characters. Matching uses its full length, while the remembered
  // last URL is cut to 2047 characters.
  std::string url = "http://h/" + std::string(3000, 'p');
  ASSERT_EQ(tprch_fake_io_load(("{\"" + url + "\":{\"body\":\"long\"}}").c_str()), 0);
  EXPECT_EQ(get(url.c_str()).body, "long");
  EXPECT_EQ(std::string(tprch_fake_io_last_url()), url.substr(0, 2047));
  // Routes, counter and last URL survive a registry reset.
  tprch_reset();
  EXPECT_EQ(tprch_fake_io_calls(), 2);
  tprch_fake_io_reset();
  EXPECT_EQ(tprch_fake_io_calls(), 0);
  EXPECT_STREQ(tprch_fake_io_last_url(), "");
  EXPECT_EQ(get(url.c_str()).status, 404);
}

TEST_F(TprchDoubles, MirrorPlatforms) {
  // Platform 1 registers 25 rows and platform 0 registers 29; the four types looked up below are
  // the ones platform 1 leaves out.
  EXPECT_EQ(tprch_legacy_mirror_register(1), 25);
  EXPECT_EQ(tprch_count(), 25);
  for (const char* rt : {"EMBY", "JELLYFIN", "EXTDOC", "MEDIASERVERSETTINGS"}) EXPECT_EQ(tprch_find(rt), -1) << rt;
  EXPECT_STREQ(tprch_runtime_type(6), "FTP");
  // Both platforms share the records: a second registration stops at its first row.
  EXPECT_EQ(tprch_legacy_mirror_register(0), -8);
  EXPECT_STREQ(tprch_last_error(), "register: ALLDEBRID: this handler is already registered");
  EXPECT_EQ(tprch_count(), 25);

  tprch_reset();
  EXPECT_EQ(tprch_legacy_mirror_register(2), -8);
  EXPECT_STREQ(tprch_last_error(), "mirror: platform must be 0 (iOS) or 1 (UWP)");
  EXPECT_EQ(tprch_legacy_mirror_register(-1), -8);
  EXPECT_EQ(tprch_count(), 0);

  EXPECT_EQ(tprch_legacy_mirror_register(0), 29);
  EXPECT_EQ(tprch_caps(tprch_find("ONEDRIVE")), 0x03);
  EXPECT_EQ(tprch_caps(tprch_find("EXTDOC")), 0x04);

  // Class lookup takes platform and row and works without regard to what is registered. Valid rows
  // end at 24 for platform 1 and at 28 for platform 0; a row past the end or an unknown platform
  // gives "" rather than null.
  EXPECT_STREQ(tprch_legacy_mirror_class(1, 6), "FTPRuntimeConfigHandler");
  EXPECT_STREQ(tprch_legacy_mirror_class(1, 24), "WebDAVRuntimeConfigHandler");
  EXPECT_STREQ(tprch_legacy_mirror_class(0, 28), "WebDAVRuntimeConfigHandler");
  EXPECT_STREQ(tprch_legacy_mirror_class(0, 29), "");
  EXPECT_STREQ(tprch_legacy_mirror_class(1, 25), "");
  EXPECT_STREQ(tprch_legacy_mirror_class(2, 0), "");
}

TEST_F(TprchDoubles, MirrorFillsTheRegistry) {
  // Forty records of the same type are accepted because duplicates are judged by record, not by
  // type name. Static storage keeps them alive until TearDown, which runs after this body has
  // returned.
  static tprch_handler filler[40];
  for (auto& h : filler) {
    h = tprch_handler{"FTP", 0x20, [](const quorvane_io*, const char*, char* out, int) {
                        out[0] = '{', out[1] = '}', out[2] = 0;
                        return 0;
                      },
                      nullptr, nullptr, nullptr};
    ASSERT_EQ(tprch_register(&h), 0);
  }
  EXPECT_EQ(tprch_legacy_mirror_register(0), -8);
  EXPECT_STREQ(tprch_last_error(), "register: registry full (64)");
  // With 40 slots taken, 24 mirror rows fit and the 25th fails. The rows already added stay, so a
  // failed mirror registration is not rolled back.
  EXPECT_EQ(tprch_count(), 64);
}

TEST_F(TprchDoubles, MirrorThroughDispatch) {
  ASSERT_EQ(tprch_legacy_mirror_register(0), 29);
  // Mirror records answer with their own class name, which shows which record dispatch picked; the
  // path argument has no effect on the listing.
  ASSERT_EQ(tprch_list("{\"RuntimeType\":\"SFTP\"}", "/any/where"), 0);
  EXPECT_STREQ(tprch_result(), "[{\"name\":\"SFTPRuntimeConfigHandler\",\"path\":\"/SFTPRuntimeConfigHandler\",\"folder\":true}]");
  ASSERT_EQ(tprch_stream_url("{\"RuntimeType\":\"WebDAV\"}", "{}"), 0);
  EXPECT_STREQ(tprch_result(), "{\"url\":\"mirror://WebDAVRuntimeConfigHandler\"}");
  ASSERT_EQ(tprch_download("{\"RuntimeType\":\"REALDEBRID\"}", "{}"), 0);
  EXPECT_STREQ(tprch_result(), "{\"InstantURL\":\"mirror://REALDEBRIDRuntimeConfigHandler\",\"InstantName\":"
                               "\"REALDEBRIDRuntimeConfigHandler\",\"InstantSize\":0,\"Payload\":null}");
  // The return value is the number of matching records, and "handlers" gives their registry
  // positions: REALDEBRID sits at both 1 and 20, and the download above was answered by one
  // carrying its class name.
  EXPECT_EQ(tprch_route("{\"RuntimeType\":\"REALDEBRID\"}"), 2);
  EXPECT_STREQ(tprch_result(), "{\"runtime_type\":\"REALDEBRID\",\"matched\":\"REALDEBRID\",\"alias\":false,\"handlers\":[1,20]}");
  // ONEDRIVE has no validate; ONEDRIVEB is a record of its own here.
  EXPECT_EQ(tprch_validate("{\"RuntimeType\":\"ONEDRIVE\"}"), -6);
  EXPECT_EQ(tprch_route("{\"RuntimeType\":\"ONEDRIVEB\"}"), 1);
  EXPECT_STREQ(tprch_result(), "{\"runtime_type\":\"ONEDRIVEB\",\"matched\":\"ONEDRIVEB\",\"alias\":false,\"handlers\":[15]}");
  // The built-in record answers after the earlier mirror record of the same type.
  EXPECT_EQ(tprch_register_builtin(), 0);
  EXPECT_EQ(tprch_route("{\"RuntimeType\":\"MEDIASERVERSETTINGS\"}"), 1);
  EXPECT_EQ(tprch_route("{\"RuntimeType\":\"DEBRIDSETTINGS\"}"), 1);
}

TEST_F(TprchDoubles, Inventory) {
  EXPECT_EQ(tprch_inventory_count(), 33);
  EXPECT_EQ(tprch_inventory_find("WebDAV"), 13);
  // Lookup is case-sensitive for types, and for field names too, as "Status" below yields "".
  EXPECT_EQ(tprch_inventory_find("WEBDAV"), -1);
  EXPECT_EQ(tprch_inventory_find("Premiumize"), 2);
  EXPECT_EQ(tprch_inventory_find("ONEDRIVEB"), 7);
  EXPECT_EQ(tprch_inventory_find(nullptr), -1);
  EXPECT_STREQ(tprch_inventory_field(13, "legacy_caps"), "LS");
  EXPECT_STREQ(tprch_inventory_field(19, "row"), "45+47");
  EXPECT_STREQ(tprch_inventory_field(26, "uwp"), "0");
  // Rows run from 0 to 32, so 33 is the first index past the end.
  EXPECT_STREQ(tprch_inventory_field(33, "status"), "");
  EXPECT_STREQ(tprch_inventory_field(-1, "status"), "");
  EXPECT_STREQ(tprch_inventory_field(0, "Status"), "");
  EXPECT_STREQ(tprch_inventory_field(0, nullptr), "");

  ASSERT_EQ(tprch_inventory_json(), 0);
  tpjson::Document doc;
  ASSERT_TRUE(doc.parse(std::string(tprch_result())));
  tpjson::Value rows = doc.root();
  ASSERT_EQ(rows.size(), 33u);
  const char* keys[] = {"runtime_type", "status", "repo", "row", "legacy_class", "legacy_caps", "ios", "uwp", "note"};
  // The loop pins the key order, and the check on k afterwards catches a row with too few members,
  // which the loop alone would let through.
  size_t k = 0;
  for (tpjson::Member m : rows.at(0).members()) EXPECT_EQ(m.key, keys[k++]);
  EXPECT_EQ(k, 9u);
  // The JSON form carries ios and uwp as booleans, whereas the field accessor above returns them
  // as text such as "0".
  EXPECT_TRUE(rows.at(4).get("ios").is_true());
  EXPECT_TRUE(rows.at(4).get("uwp").is_false());
  EXPECT_EQ(rows.at(27).get("repo").get_str(), "");
  EXPECT_EQ(rows.at(27).get("row").get_str(), "");
  EXPECT_EQ(rows.at(32).get("runtime_type").get_str(), "AITRANSCRIBE");
}

}  // namespace
