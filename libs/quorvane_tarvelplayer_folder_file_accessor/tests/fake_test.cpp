/*
 * Tests the in-memory fake backend, whose folders come from a JSON tree that can also generate
 * numbered children. The usual order is to load a tree, register the fake, open it and then list,
 * stat or ask for locators through the public calls. Call counters and injected faults, both
 * chosen by operation number, show what reached the backend and how the accessor treats its
 * failures. Tree, faults and capabilities are global, so a test that sets a fault clears it before
 * the next step that must succeed.
 */
#include "support.h"
#include "tpffa_fake.h"

namespace {

using Fake = Accessor;

TEST_F(Fake, DefaultTreeListsEmptyRootAndStatsIt) {
  ASSERT_EQ(tpffa_fake_load_tree(nullptr), 9);  // no tree now: open loads the default one
  EXPECT_EQ(err(), "fake tree: NULL");
  ASSERT_EQ(tpffa_fake_register(), 0);
  ASSERT_EQ(tpffa_open("fake", nullptr), 0);
  EXPECT_EQ(tpffa_list("/"), 0);
  EXPECT_EQ(tpffa_count(), 0);
  tpffa_item out;
  // The record is otherwise uninitialised; struct_size has to be set first because it tells the
  // accessor how many bytes it may write.
  out.struct_size = 72;
  ASSERT_EQ(tpffa_get("/", &out), 0) << err();
  EXPECT_STREQ(out.name, "");
  EXPECT_EQ(out.is_folder, 1u);
  EXPECT_EQ(tpffa_backend_caps(0), 0x0f);
}

TEST_F(Fake, GeneratedChildrenAndCursors) {
  // The first two of the five children are folders and the numbering runs on, so the files start
  // at 000002. With pages of two, the entries arrive as 2, 2 and 1.
  open_fake(R"({"name":"","generate":[{"path":"/","count":5,"folders":2,"size":10}]})");
  ASSERT_EQ(tpffa_set_page_size(2), 0);
  ASSERT_EQ(tpffa_list("/"), 0);
  EXPECT_EQ(tpffa_list_next(), 1);
  EXPECT_EQ(tpffa_fake_calls(3), 1);
  EXPECT_EQ(tpffa_list_next(), 0);
  EXPECT_EQ(names(), (std::vector<std::string>{"d000000", "d000001", "f000002.bin", "f000003.bin", "f000004.bin"}));
  EXPECT_EQ(tpffa_item_size(tpffa_item_at(1)), -1);
  EXPECT_EQ(tpffa_item_is_folder(tpffa_item_at(1)), 1);
  EXPECT_EQ(tpffa_item_size(tpffa_item_at(4)), 10);
  // Counter 2 covers each page request, three here, while counter 3 covers only the two that
  // continued from a cursor.
  EXPECT_EQ(tpffa_fake_calls(2), 3);
  EXPECT_EQ(tpffa_fake_calls(3), 2);
}

TEST_F(Fake, GenerateIntoNewNestedFolder) {
  // Folder g does not exist yet but its parent m does, so it is created; the trailing slashes in
  // the path are ignored.
  open_fake(R"({"name":"","children":[{"name":"m","children":[]}],"generate":[{"path":"/m/g//","count":2}]})");
  ASSERT_EQ(tpffa_list_all("/m"), 0);
  EXPECT_EQ(names(), (std::vector<std::string>{"g"}));
  ASSERT_EQ(tpffa_list_all("/m/g/"), 0);
  EXPECT_EQ(names(), (std::vector<std::string>{"f000000.bin", "f000001.bin"}));
  EXPECT_STREQ(tpffa_item_path(tpffa_item_at(1)), "/m/g/f000001.bin");
  // No size was given for the generated files, so the size bit is clear rather than set with a
  // value of 0.
  EXPECT_EQ(tpffa_item_has(tpffa_item_at(1), TPFFA_F_SIZE), 0);
}

TEST_F(Fake, TreeLoadErrors) {
  // Builds a chain of the given number of nodes from the innermost outward. With 65 nodes the last
  // lies 64 levels below the root, which is still allowed; 66 goes one too deep.
  auto nest = [](int levels) {
    std::string t = R"({"name":"n"})";
    for (int i = 1; i < levels; ++i) t = R"({"name":"n","children":[)" + t + "]}";
    return t;
  };
  std::string deep65 = nest(65), deep66 = nest(66);
  EXPECT_EQ(tpffa_fake_load_tree(deep65.c_str()), 0) << err();
  struct {
    std::string tree;
    int rc;
    const char* msg;
  } cases[] = {
      {"{", 8, "fake tree: not JSON"},
      {"[]", 8, "fake tree: node is not an object"},
      {R"({"children":[]})", 8, "fake tree: node without string name"},
      {R"({"name":"","children":{}})", 8, "fake tree: children is not an array"},
      {R"({"name":"","children":[1]})", 8, "fake tree: node is not an object"},
      {deep66, 8, "fake tree deeper than 64"},
      {R"({"name":"","generate":{}})", 8, "fake generate: not an array"},
      {R"({"name":"","generate":[{"path":"/"}]})", 8, "fake generate: need path + count"},
      {R"({"name":"","generate":[{"path":"/","count":1000001}]})", 8, "fake generate: count 0..1000000"},
      {R"({"name":"","generate":[{"path":"/x/y","count":1}]})", 8, "fake generate: parent of '/x/y' missing"},
      {R"({"name":"","children":[{"name":"f"}],"generate":[{"path":"/f","count":1}]})", 8,
       "fake generate: not a folder"},
  };
  for (auto& c : cases) {
    // Only the first 60 characters of the tree are printed, as the nested one is very long.
    EXPECT_EQ(tpffa_fake_load_tree(c.tree.c_str()), c.rc) << c.tree.substr(0, 60);
    EXPECT_EQ(err(), c.msg);
  }
  // A failed load leaves no tree: the next open starts from the empty default.
  ASSERT_EQ(tpffa_fake_register(), 0);
  ASSERT_EQ(tpffa_open("fake", nullptr), 0);
  ASSERT_EQ(tpffa_list("/"), 0);
  EXPECT_EQ(tpffa_count(), 0);
}

TEST_F(Fake, NodesTheAccessorMustRefuse) {
  // The byte FF sits in an ordinary literal between the raw ones, because a raw string would keep
  // the escape as text. It makes that name invalid UTF-8.
  open_fake(
      R"({"name":"","children":[{"name":"x","folder":2},{"name":"s","size":-5,"raw_size":true},)"
      R"({"name":"n","size":-5},{"name":"bad\u00e9)" "\xff" R"("},{"name":"y","year":1700},{"name":"ok","year":2020}]})");
  ASSERT_EQ(tpffa_list("/"), 0);
  EXPECT_EQ(names(), (std::vector<std::string>{"n", "ok"}));
  // Refused are x for its folder value, s for a negative size passed on raw, the badly encoded
  // name, and y for its year. Node n has the same size of -5 without raw_size, so it is listed
  // with -1, meaning no size.
  EXPECT_EQ(tpffa_rejected(), 4);
  EXPECT_EQ(tpffa_item_size(tpffa_item_at(0)), -1);
  EXPECT_EQ(tpffa_item_year(tpffa_item_at(1)), 2020);
}

TEST_F(Fake, DuplicatePathsAndVerbatimPaths) {
  open_fake(R"({"name":"","children":[{"name":"a","path":"/same","size":1},{"name":"b","path":"/same","size":2}]})");
  ASSERT_EQ(tpffa_list("/"), 0);
  EXPECT_EQ(names(), (std::vector<std::string>{"a", "b"}));
  // Listing keeps both entries although they share a path; a lookup by that path returns the first
  // one.
  ASSERT_EQ(tpffa_get("/same", nullptr), 0);
  EXPECT_STREQ(tpffa_item_name(tpffa_got()), "a");
}

TEST_F(Fake, PageSizeFromConfig) {
  load(R"({"name":"","generate":[{"path":"/","count":7}]})");
  ASSERT_EQ(tpffa_fake_register(), 0);
  ASSERT_EQ(tpffa_open("fake", R"({"page_size":3})"), 0);
  ASSERT_EQ(tpffa_list("/"), 0);
  // A plain list fetches one page of the configured three entries, and only tpffa_list_all goes on
  // to all seven.
  EXPECT_EQ(tpffa_count(), 3);
  ASSERT_EQ(tpffa_list_all("/"), 0);
  EXPECT_EQ(tpffa_count(), 7);
  // The page size must be a positive JSON integer, so even 2.0 is refused.
  for (const char* cfg : {R"({"page_size":0})", R"({"page_size":"3"})", R"({"page_size":-1})", R"({"page_size":2.0})"}) {
    EXPECT_EQ(tpffa_open("fake", cfg), 8) << cfg;
    EXPECT_EQ(err(), "open 'fake': bad_config");
  }
}

// Faults are set as an operation and the code it should return: 1 is open, 2 a first page, 3 a
// later page, 4 stat and 5 the locator, while 6 makes a listing end as cancelled once. Operation 0
// clears what was set.
TEST_F(Fake, InjectedFaults) {
  open_fake(R"({"name":"","generate":[{"path":"/","count":6}]})");
  tpffa_set_page_size(2);
  ASSERT_EQ(tpffa_list("/"), 0);
  ASSERT_EQ(tpffa_fake_set_fault(2, 5), 0);
  EXPECT_EQ(tpffa_list_next(), 1) << "only first pages fail";
  EXPECT_EQ(tpffa_list("/"), 5);
  EXPECT_EQ(err(), "list '/': transport");
  ASSERT_EQ(tpffa_fake_set_fault(0, 0), 0);
  ASSERT_EQ(tpffa_fake_set_fault(3, 3), 0);
  EXPECT_EQ(tpffa_list("/"), 0);
  // A failed tpffa_list_next returns the negated code, which keeps errors apart from 1 for more
  // pages and 0 for the end.
  EXPECT_EQ(tpffa_list_next(), -3);
  tpffa_fake_set_fault(0, 0);

  tpffa_set_page_size(5);
  ASSERT_EQ(tpffa_fake_set_fault(6, 1), 0);
  EXPECT_EQ(tpffa_list("/"), 7);
  EXPECT_EQ(err(), "cancelled (backend)");
  EXPECT_EQ(tpffa_list("/"), 0) << "the cancel fault clears itself";
  EXPECT_EQ(tpffa_count(), 5);

  tpffa_fake_set_fault(4, 4);
  EXPECT_EQ(tpffa_get("/f000000.bin", nullptr), 4);
  // A negative code is not in the table of backend codes, so it is reported as foreign and not
  // passed through.
  tpffa_fake_set_fault(5, -3);
  EXPECT_EQ(tpffa_locator("/f000000.bin"), nullptr);
  EXPECT_EQ(err(), "backend locator returned out-of-taxonomy code -3");
  EXPECT_EQ(tpffa_fake_set_fault(7, 1), 9);
  EXPECT_EQ(err(), "unknown fault op 7");
  EXPECT_EQ(tpffa_fake_calls(0), -1);
  EXPECT_EQ(tpffa_fake_calls(6), 0);

  tpffa_fake_set_fault(0, 0);
  tpffa_fake_set_fault(1, 99);
  EXPECT_EQ(tpffa_open("fake", nullptr), 5);
  EXPECT_EQ(err(), "backend open returned out-of-taxonomy code 99");
  EXPECT_EQ(tpffa_fake_calls(1), 1);
}

TEST_F(Fake, CapsAreReRegisteredAndMaskItems) {
  open_fake(R"({"name":"","children":[{"name":"a","title":"T","year":2001,"id":"i","size":4}]})");
  EXPECT_EQ(tpffa_fake_set_caps(32), 9);
  EXPECT_EQ(err(), "unknown capability bits");
  // With only this bit left, stat is answered with 6 before the backend is asked, as the counter
  // below proves, and the title, year and id are stripped from listed items.
  ASSERT_EQ(tpffa_fake_set_caps(0x01), 0);
  EXPECT_EQ(tpffa_backend_caps(0), 0x01);
  ASSERT_EQ(tpffa_open("fake", nullptr), 0);
  EXPECT_EQ(tpffa_get("/a", nullptr), 6);
  EXPECT_EQ(tpffa_fake_calls(4), 0);
  ASSERT_EQ(tpffa_list("/"), 0);
  EXPECT_EQ(tpffa_item_fields(tpffa_item_at(0)), TPFFA_F_SIZE);
}

TEST_F(Fake, Locator) {
  open_fake(R"({"name":"","children":[{"name":"a","children":[{"name":"b.mkv"}]}]})");
  EXPECT_STREQ(tpffa_locator("/a/b.mkv"), "fake:///a/b.mkv");
  // A folder has no locator and gives 9, whereas an absent path gives 3. Both return null, so the
  // code has to be read separately.
  EXPECT_EQ(tpffa_locator("/a"), nullptr);
  EXPECT_EQ(err(), "locator '/a': invalid_arg");
  EXPECT_EQ(tpffa_locator("/zz"), nullptr);
  EXPECT_EQ(tpffa_last_code(), 3);
}

}  // namespace

namespace {

// The fake stands in for a protocol's backend: it replaces what that id had and serves
// the one tree under both ids.
TEST_F(Fake, RegisteredUnderAnotherId) {
  Scripted other;
  const tpffa_backend b = other.descriptor("smb2", 0x0f);
  ASSERT_EQ(tpffa_register(&b), 0);
  load(R"({"name":"","children":[{"name":"film.mkv","size":7}]})");
  ASSERT_EQ(tpffa_fake_register(), 0);
  ASSERT_EQ(tpffa_fake_register_as("smb2"), 0) << err();
  // Two and not three, because registering under an id already in use replaces that entry.
  EXPECT_EQ(tpffa_backend_count(), 2);
  ASSERT_EQ(tpffa_open("smb2", nullptr), 0) << err();
  ASSERT_EQ(tpffa_list_all("/"), 0) << err();
  EXPECT_EQ(names(), std::vector<std::string>{"film.mkv"});
  EXPECT_EQ(other.cursors.size(), 0u);  // the replaced backend is never asked
  tpffa_close();
  ASSERT_EQ(tpffa_open("fake", nullptr), 0);
  ASSERT_EQ(tpffa_list_all("/"), 0);
  EXPECT_EQ(names(), std::vector<std::string>{"film.mkv"});
  tpffa_close();
  EXPECT_EQ(tpffa_fake_register_as("Not An Id"), 9);
  EXPECT_EQ(tpffa_fake_register_as(nullptr), 9);
}

}  // namespace
