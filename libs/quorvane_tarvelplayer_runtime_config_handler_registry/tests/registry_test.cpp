// Registration, lookup, alias, built-in records, ids and the result slot.
#include <gtest/gtest.h>

#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "tprch.h"

namespace {

// Drives the registry's public calls with stub records whose functions answer fixed JSON. Each
// fixture test starts and ends with tprch_reset, because the handler table, id seed and result
// text are process-wide and would leak into the next test. Tests register records, then check
// return codes, indexes and the exact text of tprch_last_error. Records stay in locals or in
// vectors that do not grow past their capacity, since the registry is handed their addresses.
int ok_validate(const quorvane_io*, const char*, char* out, int cap) {
  // The text "{}" takes three bytes with its NUL, so a cap of 2 answers -9, the code for an answer
  // that does not fit.
  if (cap < 3) return -9;
  memcpy(out, "{}", 3);
  return 0;
}
int ok_list(const quorvane_io*, const char*, const char*, char* out, int cap) {
  memcpy(out, "[]", 3);
  return 0;
}
int ok_stream(const quorvane_io*, const char*, const char*, char* out, int cap) {
  strcpy(out, "{\"url\":\"u\"}");
  return 0;
}
int ok_download(const quorvane_io*, const char*, const char*, char* out, int cap) {
  strcpy(out, "{\"InstantURL\":\"u\"}");
  return 0;
}

// Sets all four functions whatever caps says; a test that needs a gap nulls the pointer
// afterwards. The record holds rt as a bare pointer, so that string must outlive it.
tprch_handler rec(const char* rt, uint32_t caps) {
  return tprch_handler{rt, caps, ok_validate, ok_list, ok_stream, ok_download};
}

class TprchRegistry : public ::testing::Test {
 protected:
  void SetUp() override { tprch_reset(); }
  void TearDown() override { tprch_reset(); }
};

TEST_F(TprchRegistry, VersionsAndCodeTexts) {
  EXPECT_STREQ(tprch_version(), "1.0.0");
  EXPECT_EQ(tprch_abi_version(), 1);
  const char* texts[] = {"ok", "auth", "not found", "rate limited", "network", "protocol",
                         "not supported", "write refused", "config", "buffer too small"};
  // Codes run downwards from 0, so -c is the index: code -8 reads texts[8], "config". The array
  // must keep the order of the codes.
  for (int c = 0; c >= -9; c--) EXPECT_STREQ(tprch_strerror(c), texts[-c]) << c;
  EXPECT_STREQ(tprch_strerror(-10), "unknown");
  EXPECT_STREQ(tprch_strerror(1), "unknown");
}

TEST_F(TprchRegistry, RuntimeTypeRules) {
  std::string t64(64, 'A'), t65(65, 'A');
  // The accepted rows show that the limit is 64 bytes and that non-ASCII UTF-8 counts as
  // printable. Space, quote, backslash and DEL are refused, and so is malformed UTF-8: ED A0 80
  // encodes a surrogate, E0 80 AF is an overlong slash, F4 90 80 80 lies above U+10FFFF and E2 82
  // is cut short.
  struct Case {
    std::string rt;
    bool ok;
  } cases[] = {
      {t64, true},        {t65, false},        {"", false},          {"SM B", false}, {"a\"b", false},
      {"a\\b", false},    {"a\x7f", false},    {"a\xC0", false},     {"\xC3\xA9t\xC3\xA9", true},
      {"\xF0\x9F\x98\x80", true}, {"\xED\xA0\x80", false}, {"\xE0\x80\xAF", false}, {"\xF4\x90\x80\x80", false},
      {"\xE2\x82", false},
  };
  std::vector<tprch_handler> hs;
  // Room for 32 covers the 14 cases, so push_back never reallocates. A move would change the
  // address of records that are already registered.
  hs.reserve(32);
  for (const Case& c : cases) {
    hs.push_back(rec(c.rt.c_str(), 0x27));
    int rc = tprch_register(&hs.back());
    if (c.ok) {
      EXPECT_EQ(rc, 0) << c.rt;
    } else {
      EXPECT_EQ(rc, -8) << c.rt;
      EXPECT_STREQ(tprch_last_error(), "register: runtime_type must be 1-64 printable non-space bytes");
    }
  }
  tprch_handler null_rt = rec(nullptr, 0);
  EXPECT_EQ(tprch_register(&null_rt), -8);
  EXPECT_EQ(tprch_register(nullptr), -8);
  EXPECT_STREQ(tprch_last_error(), "register: NULL handler");
}

TEST_F(TprchRegistry, CapabilitiesAndDuplicates) {
  // 0x3f also sets 0x08 and 0x10, which are accepted although no function belongs to them.
  tprch_handler all = rec("SMB2", 0x3f);
  EXPECT_EQ(tprch_register(&all), 0);
  EXPECT_EQ(tprch_last_code(), 0);
  EXPECT_STREQ(tprch_last_error(), "");

  // 0x47 is 0x40 plus the known bits 0x07; the message names only the unknown part, 0x40.
  tprch_handler unknown = rec("SMB2", 0x47);
  EXPECT_EQ(tprch_register(&unknown), -8);
  EXPECT_STREQ(tprch_last_error(), "register: SMB2: unknown capability bits 0x40");

  // 0x21 declares validate and list, so a null list function makes the record inconsistent.
  tprch_handler nolist = rec("SFTP", 0x21);
  nolist.list = nullptr;
  EXPECT_EQ(tprch_register(&nolist), -8);
  EXPECT_STREQ(tprch_last_error(), "register: SFTP: a declared capability has no function");
  // An undeclared operation may be null.
  tprch_handler v_only = rec("SFTP", 0x20);
  v_only.list = v_only.stream_url = nullptr;
  v_only.download = nullptr;
  EXPECT_EQ(tprch_register(&v_only), 0);

  // A duplicate means the same record address, not the same name or contents: SixtyFourSlots
  // registers 64 identical copies, and the second SMB2 record below gets slot 2.
  EXPECT_EQ(tprch_register(&all), -8);
  EXPECT_STREQ(tprch_last_error(), "register: SMB2: this handler is already registered");
  tprch_handler second = rec("SMB2", 0x21);
  EXPECT_EQ(tprch_register(&second), 0);
  EXPECT_EQ(tprch_count(), 3);
  EXPECT_STREQ(tprch_runtime_type(2), "SMB2");
  EXPECT_EQ(tprch_caps(2), 0x21);
  // Slots 0 to 2 are filled, so 3 is the first index out of range. Bad indexes give "" for the
  // type and -1 for the caps instead of failing.
  EXPECT_STREQ(tprch_runtime_type(3), "");
  EXPECT_EQ(tprch_caps(-1), -1);
  // With SMB2 in slots 0 and 2, the lookup returns the first one. Case matters, so "smb2" is not
  // found.
  EXPECT_EQ(tprch_find("SMB2"), 0);
  EXPECT_EQ(tprch_find("smb2"), -1);
  EXPECT_EQ(tprch_find(nullptr), -1);
}

TEST_F(TprchRegistry, SixtyFourSlots) {
  // One record more than TPRCH_MAX_HANDLERS. The vector gets its full size at once, so the
  // addresses stay fixed.
  std::vector<tprch_handler> hs(65, rec("FTP", 0x01));
  for (int i = 0; i < 64; i++) ASSERT_EQ(tprch_register(&hs[i]), 0) << i;
  EXPECT_EQ(tprch_register(&hs[64]), -8);
  EXPECT_STREQ(tprch_last_error(), "register: registry full (64)");
  EXPECT_EQ(tprch_count(), 64);
  tprch_reset();
  EXPECT_EQ(tprch_count(), 0);
  EXPECT_EQ(tprch_register(&hs[64]), 0);
}

TEST_F(TprchRegistry, Alias) {
  EXPECT_EQ(tprch_alias_count(), 1);
  EXPECT_STREQ(tprch_alias_from(0), "ONEDRIVEB");
  EXPECT_STREQ(tprch_alias_to(0), "ONEDRIVE");
  EXPECT_STREQ(tprch_alias_from(1), "");
  EXPECT_STREQ(tprch_alias_to(-1), "");
  // The alias is only a fallback. With ONEDRIVE alone in slot 1, ONEDRIVEB resolves to 1; once a
  // record named ONEDRIVEB sits in slot 2, the exact match wins.
  tprch_handler ftp = rec("FTP", 0x01), od = rec("ONEDRIVE", 0x03), odb = rec("ONEDRIVEB", 0x03);
  tprch_register(&ftp);
  tprch_register(&od);
  EXPECT_EQ(tprch_find("ONEDRIVEB"), 1);
  tprch_register(&odb);
  EXPECT_EQ(tprch_find("ONEDRIVEB"), 2);
}

TEST_F(TprchRegistry, BuiltinRecords) {
  EXPECT_EQ(tprch_register_builtin(), 0);
  // Repeating the call succeeds and adds nothing: the count below is still 2.
  EXPECT_EQ(tprch_register_builtin(), 0);
  ASSERT_EQ(tprch_count(), 2);
  EXPECT_STREQ(tprch_runtime_type(0), "DEBRIDSETTINGS");
  EXPECT_STREQ(tprch_runtime_type(1), "MEDIASERVERSETTINGS");
  EXPECT_EQ(tprch_caps(0), 0x20);

  tprch_reset();
  // A type that is already registered keeps its record. Only MEDIASERVERSETTINGS is added, in slot
  // 1.
  tprch_handler own = rec("DEBRIDSETTINGS", 0x20);
  tprch_register(&own);
  EXPECT_EQ(tprch_register_builtin(), 0);
  ASSERT_EQ(tprch_count(), 2);
  EXPECT_STREQ(tprch_runtime_type(1), "MEDIASERVERSETTINGS");

  // Validate round-trips the settings with a minted id; list is not supported.
  EXPECT_EQ(tprch_validate("{\"RuntimeType\":\"MEDIASERVERSETTINGS\",\"Url\":\"x\"}"), 0);
  std::string r = tprch_result();
  // rfind with position 0 can match only at the start, so this is a prefix check that stops where
  // the random id begins.
  EXPECT_EQ(r.rfind("{\"RuntimeType\":\"MEDIASERVERSETTINGS\",\"Url\":\"x\",\"ID\":\"", 0), 0u) << r;
  EXPECT_EQ(tprch_list("{\"RuntimeType\":\"MEDIASERVERSETTINGS\"}", ""), -6);
  EXPECT_STREQ(tprch_last_error(), "list: no handler for RuntimeType 'MEDIASERVERSETTINGS' supports list");
}

TEST_F(TprchRegistry, BuiltinFullRegistry) {
  // With 63 slots taken, one of the two built-in records fits and the other fails. The one that
  // fitted stays, so the count ends at 64.
  std::vector<tprch_handler> hs(63, rec("FTP", 0x01));
  for (auto& h : hs) tprch_register(&h);
  EXPECT_EQ(tprch_register_builtin(), -8);
  EXPECT_EQ(tprch_last_code(), -8);
  EXPECT_EQ(tprch_count(), 64);
}

// Cuts the 36-character id out of the validate result; 6 is the length of the "ID":" marker it
// searches for. The built-in records must be registered first. A result without an id gives an
// empty string.
std::string validate_id() {
  EXPECT_EQ(tprch_validate("{\"RuntimeType\":\"DEBRIDSETTINGS\"}"), 0);
  std::string r = tprch_result();
  size_t p = r.find("\"ID\":\"");
  return p == std::string::npos ? "" : r.substr(p + 6, 36);
}

TEST_F(TprchRegistry, MintedIds) {
  tprch_register_builtin();
  // A version 4 UUID: the third group starts with 4, and the fourth with 8, 9, a or b.
  std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  tprch_set_id_seed(42);
  std::string a = validate_id(), b = validate_id();
  // Seeding again restarts the sequence, so the same two ids come back in the same order.
  tprch_set_id_seed(42);
  EXPECT_EQ(validate_id(), a);
  EXPECT_EQ(validate_id(), b);
  EXPECT_NE(a, b);
  EXPECT_TRUE(std::regex_match(a, form)) << a;
  EXPECT_TRUE(std::regex_match(b, form)) << b;
  // SplitMix64 from 0: first output e220a8397b1dcdaf gives bytes af cd 1d 7b 39 a8 20 e2.
  tprch_set_id_seed(0);
  // The first 18 characters cover eight bytes. The seventh byte, 20, shows as 40 because its high
  // digit is replaced by the version number 4.
  EXPECT_EQ(validate_id().substr(0, 18), "afcd1d7b-39a8-40e2");
  // Unseeded ids come from the random source.
  tprch_reset();
  tprch_register_builtin();
  std::string r1 = validate_id(), r2 = validate_id();
  EXPECT_TRUE(std::regex_match(r1, form)) << r1;
  EXPECT_NE(r1, r2);
}

TEST_F(TprchRegistry, ResultRotation) {
  tprch_settings_normalize("{\"a\":\"1\"}");
  // Keeps the raw pointer as well as a copy, so the check after the next call reads the old buffer
  // itself.
  const char* first = tprch_result();
  std::string copy = first;
  EXPECT_EQ(tprch_result_len(), (int)copy.size());
  tprch_settings_normalize("{\"b\":\"2\"}");
  // The earlier text survives one further rotating call.
  EXPECT_EQ(std::string(first), copy);
  EXPECT_STREQ(tprch_result(), "{\"b\":\"2\"}");
  // A failing rotating call leaves the result empty.
  EXPECT_EQ(tprch_settings_normalize("[]"), -8);
  EXPECT_STREQ(tprch_result(), "");
  EXPECT_EQ(tprch_result_len(), 0);
  // Non-rotating producers keep earlier results readable.
  tprch_settings_normalize("{\"c\":\"3\"}");
  const char* kept = tprch_result();
  // Eight calls are well past the two that would free the kept text if this producer rotated the
  // result.
  for (int i = 0; i < 8; i++) tprch_inventory_json();
  EXPECT_STREQ(kept, "{\"c\":\"3\"}");
  tprch_reset();
  EXPECT_STREQ(tprch_result(), "");
}

TEST_F(TprchRegistry, StandByTransport) {
  // No transport has been installed, so the record's request fails and its -4 answer comes back
  // with the type and operation put in front of its error text.
  const tprch_handler* media = tprch_fake_handler(0);
  tprch_register(media);
  EXPECT_EQ(tprch_validate("{\"RuntimeType\":\"JELLYFIN\",\"ServerUrl\":\"h\"}"), -4);
  EXPECT_STREQ(tprch_last_error(), "JELLYFIN.validate: network: server did not answer /System/Info/Public");
  tprch_set_io(nullptr);
  // The stand-by table itself: what a record sees when no transport is installed.
  tprch_handler probe = {"FTP", 0x01, nullptr,
                         [](const quorvane_io* io, const char*, const char*, char* out, int) {
                           // The starting values reveal what the call writes: b must turn from a
                           // junk address into null, while st must come back as 7, untouched.
                           char* b = (char*)1;
                           char* e = nullptr;
                           int64_t st = 7;
                           int rc = io->http_get(io->ctx, "http://x/", &b, &st, &e);
                           // Carries the observed values out through the error text, which the
                           // registry appends to "FTP.list: network: ". It has to run before
                           // free_buf, because it reads e.
                           snprintf(out, 200, "{\"error\":\"%d %s %s %d\"}", rc, b ? "body" : "null", e ? e : "",
                                    (int)st);
                           io->free_buf(io->ctx, e);
                           return -4;
                         },
                         nullptr, nullptr};
  tprch_register(&probe);
  EXPECT_EQ(tprch_list("{\"RuntimeType\":\"FTP\"}", ""), -4);
  EXPECT_STREQ(tprch_last_error(), "FTP.list: network: -1 null no transport installed (tprch_set_io) 7");
}

}  // namespace
