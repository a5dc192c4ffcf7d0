/*
 * Exercises the registry, the item rules and the item readers of the tpffa C API. Stub functions
 * and make() build valid descriptors, which tests then spoil one field at a time, so that a
 * refusal can be tied to one rule by its code and exact message. The item rules sit in one table
 * whose cases take two routes: tpffa_validate_item as a listed entry, and tpffa_get on a scripted
 * backend that answers with the same item. The accessor's state is process-wide, so loops over
 * independent cases call tpffa_reset before each one.
 */
#include <string>

#include "support.h"

extern "C" int tpffa_layout_c_version_ok(void);

namespace {

int nop_open(void*, const char*) { return 0; }
int nop_list(void*, const char*, tpffa_page* p) {
  p->count = 0;
  return 0;
}
int nop_stat(void*, const char*, tpffa_item*) { return 0; }
int nop_loc(void*, const char*, char*, size_t) { return 0; }
void nop_close(void*) {}

// Sets caps and stat independently, so a test can claim the capability without the function or
// supply the function without the capability. Only the pointer to id is stored, so its text must
// live until tpffa_register has returned.
tpffa_backend make(const char* id, uint32_t caps = 0, bool with_stat = false) {
  tpffa_backend b;
  memset(&b, 0, sizeof b);
  b.struct_size = 72;
  b.id = id;
  b.caps = caps;
  b.open = nop_open;
  b.list = nop_list;
  b.stat = with_stat ? nop_stat : nullptr;
  b.locator = nop_loc;
  b.close = nop_close;
  return b;
}

TEST_F(Accessor, VersionAndCodeTexts) {
  EXPECT_STREQ(tpffa_version(), "1.0.0");
  EXPECT_EQ(tpffa_layout_c_version_ok(), 1);
  EXPECT_STREQ(tpffa_strerror(0), "ok");
  EXPECT_STREQ(tpffa_strerror(5), "transport");
  EXPECT_STREQ(tpffa_strerror(10), "oom");
  // The sign does not matter, because tpffa_list_next answers minus the code: -7 reads as 7.
  EXPECT_STREQ(tpffa_strerror(-7), "cancelled");
  EXPECT_STREQ(tpffa_strerror(11), "unknown");
  // The smallest int, written as a difference because 2147483648 does not fit in an int. It has no
  // positive counterpart, so plain negation would overflow.
  EXPECT_STREQ(tpffa_strerror(-2147483647 - 1), "unknown");
}

TEST_F(Accessor, RegistrationIdForms) {
  // Both sides of the length limit: one leading character plus at most 31 more makes 32 the
  // longest accepted id.
  const std::string id32(32, 'a'), id33(33, 'a');
  struct Case {
    std::string id;
    bool ok;
  } cases[] = {{"a", true}, {"0-x", true}, {id32, true}, {"", false},  {"-a", false},
               {"A", false}, {"a_b", false}, {"a.b", false}, {id33, false}};
  for (const Case& c : cases) {
    tpffa_reset();
    tpffa_backend b = make(c.id.c_str());
    int rc = tpffa_register(&b);
    EXPECT_EQ(rc, c.ok ? 0 : 9) << c.id;
    if (!c.ok) {
      EXPECT_EQ(err(), "register: id must match [a-z0-9][a-z0-9-]{0,31}") << c.id;
    }
  }
  tpffa_backend b = make(nullptr);
  EXPECT_EQ(tpffa_register(&b), 9);
}

TEST_F(Accessor, RegistrationRefusals) {
  EXPECT_EQ(tpffa_register(nullptr), 9);
  EXPECT_EQ(err(), "register: NULL backend");

  tpffa_backend b = make("x");
  b.struct_size = 71;
  EXPECT_EQ(tpffa_register(&b), 9);
  EXPECT_EQ(err(), "register: struct_size 71 < v1 size 72");

  b = make("x");
  b.locator = nullptr;
  EXPECT_EQ(tpffa_register(&b), 9);
  EXPECT_EQ(err(), "register 'x': open/list/locator/close required");

  // 0x22 is 0x20 plus TPFFA_CAP_STAT. stat is supplied, so only the undefined bit can cause the
  // refusal, and the message names that bit rather than the whole mask.
  b = make("x", 0x22, true);
  EXPECT_EQ(tpffa_register(&b), 9);
  EXPECT_EQ(err(), "register 'x': unknown capability bits 0x20");

  b = make("x", TPFFA_CAP_STAT, false);
  EXPECT_EQ(tpffa_register(&b), 9);
  EXPECT_EQ(err(), "register 'x': CAP_STAT without stat()");
  EXPECT_EQ(tpffa_backend_count(), 0);
  EXPECT_EQ(tpffa_last_code(), 9);

  // 0x13 is 0x10 + 0x02 + 0x01: the two bits without meaning are accepted and handed back
  // unchanged.
  b = make("x", 0x13, true);
  EXPECT_EQ(tpffa_register(&b), 0);
  // A successful registration clears the earlier error, unlike tpffa_validate_item, which leaves
  // the slot alone on success.
  EXPECT_EQ(tpffa_last_code(), 0);
  EXPECT_EQ(err(), "");
  EXPECT_EQ(tpffa_register(&b), 9);
  EXPECT_EQ(err(), "register: id 'x' already registered");
  EXPECT_EQ(tpffa_backend_count(), 1);
  EXPECT_EQ(tpffa_backend_caps(0), 0x13);
  EXPECT_EQ(tpffa_backend_caps(1), -1);
  EXPECT_STREQ(tpffa_backend_id(-1), "");
}

TEST_F(Accessor, RegistrationCopiesTheDescriptorAndReadsOnlyV1) {
  // A larger, later-version record: only the first 72 bytes are read.
  struct {
    tpffa_backend v1;
    char tail[24];
  } big;
  big.v1 = make("larger", 0x05);
  // 72 bytes of version 1 plus the 24-byte tail, which is filled with 0x7f so that it cannot pass
  // for zeroed memory.
  big.v1.struct_size = 96;
  memset(big.tail, 0x7f, sizeof big.tail);
  char id[] = "mine";
  tpffa_backend b = make(id);
  ASSERT_EQ(tpffa_register(&big.v1), 0);
  ASSERT_EQ(tpffa_register(&b), 0);
  EXPECT_EQ(tpffa_backend_caps(0), 0x05);
  id[0] = 'X';  // the caller's text changes; the registry keeps its own copy
  EXPECT_STREQ(tpffa_backend_id(1), "mine");
  EXPECT_EQ(tpffa_open("mine", nullptr), 0);
}

TEST_F(Accessor, RegistryHoldsSixtyFourSlots) {
  std::vector<std::string> ids;
  for (int i = 0; i < 65; ++i) ids.push_back("b" + std::to_string(i));
  for (int i = 0; i < 64; ++i) {
    tpffa_backend b = make(ids[i].c_str());
    ASSERT_EQ(tpffa_register(&b), 0) << i;
  }
  // This descriptor is valid in itself, so only the lack of a slot can refuse it, with TPFFA_OOM
  // (10) instead of TPFFA_INVALID_ARG (9).
  tpffa_backend b = make(ids[64].c_str());
  EXPECT_EQ(tpffa_register(&b), 10);
  EXPECT_EQ(err(), "register: registry full (64)");
  EXPECT_EQ(tpffa_backend_count(), 64);
  EXPECT_STREQ(tpffa_backend_id(63), "b63");
  tpffa_reset();
  EXPECT_EQ(tpffa_backend_count(), 0);
}

// Registration accepts a stat function without its capability bit, but tpffa_get then answers
// TPFFA_UNSUPPORTED (6). The reverse, the bit without the function, is refused at registration.
TEST_F(Accessor, StatWithoutCapIsDropped) {
  tpffa_backend b = make("x", 0, true);
  ASSERT_EQ(tpffa_register(&b), 0);
  ASSERT_EQ(tpffa_open("x", nullptr), 0);
  EXPECT_EQ(tpffa_get("/a", nullptr), 6);
  EXPECT_EQ(err(), "backend 'x' cannot stat");
}

// One item with its expected verdict in each mode. A null listed means no folder is given, which
// turns the self-loop rule off. The item borrows its texts, so they must outlive the table.
struct ItemCase {
  const char* what;
  tpffa_item item;
  const char* listed;
  const char* listing_reason;  // null: accepted in listing mode
  const char* stat_reason;     // null: accepted in stat mode
};

// size and mtime_ms start at -1, so setting only their field bit already makes an invalid item;
// the negative mtime case relies on this.
tpffa_item item(const char* name, const char* path, uint32_t fields = 0) {
  tpffa_item it;
  memset(&it, 0, sizeof it);
  it.struct_size = 72;
  it.size = -1;
  it.mtime_ms = -1;
  it.name = const_cast<char*>(name);
  it.path = const_cast<char*>(path);
  it.fields = fields;
  return it;
}

TEST_F(Accessor, ItemRulesInBothModes) {
  // C0 80 is a two-byte spelling of U+0000, ED A0 80 the surrogate U+D800, E2 82 lacks its third
  // byte, and F4 90 80 80 would be U+110000. F0 9F 8E AC is well formed.
  static char overlong[] = "\xC0\x80";
  static char surrogate[] = "a\xED\xA0\x80";
  static char cut[] = "a\xE2\x82";
  static char four[] = "\xF0\x9F\x8E\xAC.mkv";
  static char above[] = "\xF4\x90\x80\x80";
  std::vector<ItemCase> cases;
  auto add = [&](const char* what, tpffa_item it, const char* listed, const char* lr, const char* sr) {
    cases.push_back({what, it, listed, lr, sr});
  };
  add("plain", item("a", "/m/a"), "/m", nullptr, nullptr);
  add("null name", item(nullptr, "/m/a"), "/m", "name is NULL", "name is NULL");
  // The root has no name, so an empty one is accepted from stat but not as an entry of a listing.
  add("empty name", item("", "/"), nullptr, "empty name", nullptr);
  add("dot", item(".", "/m/."), "/m", "name is '.' or '..' (cycle)", "name is '.' or '..' (cycle)");
  add("dotdot", item("..", "/m/.."), "/m", "name is '.' or '..' (cycle)", "name is '.' or '..' (cycle)");
  add("slash", item("a/b", "/m/a/b"), "/m", "name contains '/'", "name contains '/'");
  add("overlong name", item(overlong, "/m/x"), "/m", "name is not valid UTF-8", "name is not valid UTF-8");
  add("surrogate name", item(surrogate, "/m/x"), "/m", "name is not valid UTF-8", "name is not valid UTF-8");
  add("cut name", item(cut, "/m/x"), "/m", "name is not valid UTF-8", "name is not valid UTF-8");
  add("above U+10FFFF", item(above, "/m/x"), "/m", "name is not valid UTF-8", "name is not valid UTF-8");
  add("four-byte name", item(four, "/m/x"), "/m", nullptr, nullptr);
  add("empty path", item("a", ""), "/m", "path is empty", "path is empty");
  add("null path", item("a", nullptr), "/m", "path is empty", "path is empty");
  add("bad path", item("a", overlong), "/m", "path is not valid UTF-8", "path is not valid UTF-8");
  // The trailing slash does not count in the comparison. A stat may rightly answer with the folder
  // itself, so this rule applies in listing mode only.
  add("self loop", item("music", "/music/"), "/music", "path equals the listed folder (self-loop)", nullptr);
  add("self loop without folder", item("music", "/music/"), nullptr, nullptr, nullptr);
  // An empty listed path stands for the root and therefore matches "/".
  add("root self loop", item("x", "/"), "", "path equals the listed folder (self-loop)", nullptr);
  tpffa_item it = item("a", "/a");
  it.is_folder = 2;
  add("is_folder 2", it, nullptr, "is_folder not 0/1", "is_folder not 0/1");
  it = item("a", "/a", TPFFA_F_SIZE);
  it.size = -2;
  add("negative size", it, nullptr, "F_SIZE with negative size", "F_SIZE with negative size");
  // add() stores a copy, so the same variable can be altered for the next case. The size bit is
  // still set here, and 0 is the smallest valid size.
  it.size = 0;
  add("size 0", it, nullptr, nullptr, nullptr);
  it = item("a", "/a");
  it.size = -5;  // bit clear: not looked at
  add("size without bit", it, nullptr, nullptr, nullptr);
  it = item("a", "/a", TPFFA_F_MTIME);
  add("negative mtime", it, nullptr, "F_MTIME with negative mtime", "F_MTIME with negative mtime");
  for (int y : {1799, 1800, 9999, 10000}) {
    it = item("a", "/a", TPFFA_F_YEAR);
    it.year = y;
    bool ok = y == 1800 || y == 9999;
    add("year", it, nullptr, ok ? nullptr : "F_YEAR outside 1800..9999", ok ? nullptr : "F_YEAR outside 1800..9999");
  }
  it = item("a", "/a", TPFFA_F_TITLE);
  add("null title", it, nullptr, "F_TITLE with NULL title", "F_TITLE with NULL title");
  it.title = overlong;
  add("overlong title", it, nullptr, "title is not valid UTF-8", "title is not valid UTF-8");
  it.fields = 0;
  add("overlong title without bit", it, nullptr, nullptr, nullptr);
  it = item("a", "/a", TPFFA_F_ID);
  add("null id", it, nullptr, "F_ID with NULL id", "F_ID with NULL id");
  it.id = overlong;
  add("bad id", it, nullptr, "id is not valid UTF-8", "id is not valid UTF-8");
  it = item("a", "/a", TPFFA_F_LOCATOR);
  add("null locator", it, nullptr, "F_LOCATOR with NULL locator", "F_LOCATOR with NULL locator");
  it.locator = overlong;
  add("bad locator", it, nullptr, "locator is not valid UTF-8", "locator is not valid UTF-8");

  for (const ItemCase& c : cases) {
    // listing mode through the public check
    tpffa_reset();
    int rc = tpffa_validate_item(&c.item, c.listed);
    if (c.listing_reason) {
      EXPECT_EQ(rc, 9) << c.what;
      EXPECT_EQ(err(), std::string("item rejected: ") + c.listing_reason) << c.what;
    } else {
      EXPECT_EQ(rc, 0) << c.what << ": " << err();
      // The empty text comes from the reset above, since a passing check does not write the slot.
      EXPECT_EQ(err(), "") << c.what;
    }
    // stat mode through tpffa_get on a backend that answers with the item
    Scripted s;
    tpffa_item answer = c.item;
    s.stat = [&](const char*, tpffa_item* out) {
      *out = answer;
      return 0;
    };
    tpffa_backend b = s.descriptor("s", TPFFA_CAP_STAT);
    ASSERT_EQ(tpffa_register(&b), 0);
    ASSERT_EQ(tpffa_open("s", nullptr), 0);
    // The asked path need not match the answer: the plain case returns "/m/a" for "/a" and passes.
    rc = tpffa_get("/a", nullptr);
    if (c.stat_reason) {
      // TPFFA_TRANSPORT, not TPFFA_INVALID_ARG as above, because here the backend supplied the bad
      // item and not the caller.
      EXPECT_EQ(rc, 5) << c.what;
      EXPECT_EQ(err(), std::string("stat returned an invalid item: ") + c.stat_reason) << c.what;
    } else {
      EXPECT_EQ(rc, 0) << c.what << ": " << err();
    }
    tpffa_reset();  // closes the backend before it goes out of scope
  }
  EXPECT_EQ(tpffa_validate_item(nullptr, nullptr), 9);
  EXPECT_EQ(err(), "item rejected: null item");
}

TEST_F(Accessor, ValidateSuccessKeepsTheErrorSlot) {
  tpffa_register(nullptr);
  tpffa_item it = item("a", "/a");
  EXPECT_EQ(tpffa_validate_item(&it, nullptr), 0);
  EXPECT_EQ(err(), "register: NULL backend");
}

TEST_F(Accessor, ItemReaders) {
  EXPECT_STREQ(tpffa_item_name(nullptr), "");
  EXPECT_STREQ(tpffa_item_path(nullptr), "");
  EXPECT_EQ(tpffa_item_is_folder(nullptr), 0);
  EXPECT_EQ(tpffa_item_size(nullptr), -1);
  EXPECT_EQ(tpffa_item_mtime_ms(nullptr), -1);
  EXPECT_EQ(tpffa_item_year(nullptr), 0);
  EXPECT_STREQ(tpffa_item_title(nullptr), "");
  EXPECT_EQ(tpffa_item_fields(nullptr), 0u);
  EXPECT_EQ(tpffa_item_has(nullptr, TPFFA_F_SIZE), 0);

  // Only size and title have their bits set. The values in mtime_ms, year and id must read as
  // absent, while title has its bit but a null pointer and must read as an empty string.
  tpffa_item it = item("n", nullptr, TPFFA_F_SIZE | TPFFA_F_TITLE);
  it.size = 7;
  it.mtime_ms = 99;  // bit clear
  it.year = 2000;    // bit clear
  it.title = nullptr;
  it.id = const_cast<char*>("id");  // bit clear
  EXPECT_STREQ(tpffa_item_path(&it), "");
  EXPECT_EQ(tpffa_item_size(&it), 7);
  EXPECT_EQ(tpffa_item_mtime_ms(&it), -1);
  EXPECT_EQ(tpffa_item_year(&it), 0);
  EXPECT_STREQ(tpffa_item_title(&it), "");
  EXPECT_STREQ(tpffa_item_backend_id(&it), "");
  // The asked bits must be set together: 0x01 | 0x04 against fields 0x05 gives 1, but 0x01 | 0x02
  // gives 0. An empty mask gives 0 as well.
  EXPECT_EQ(tpffa_item_has(&it, TPFFA_F_SIZE | TPFFA_F_TITLE), 1);
  EXPECT_EQ(tpffa_item_has(&it, TPFFA_F_SIZE | TPFFA_F_MTIME), 0);
  EXPECT_EQ(tpffa_item_has(&it, 0), 0);
  it.fields = 0;
  EXPECT_EQ(tpffa_item_size(&it), -1);
}

}  // namespace
