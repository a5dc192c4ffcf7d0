/*
 * Runs the accessor's conformance suite against a fake backend serving small JSON trees and
 * against a scripted backend that breaks the rules, and compares the reported results.
 * tpffa_conformance returns the number of failed assertions; the single checks are read back from
 * tpffa_result_json through parse_report. The registry, error slot and report are shared state of
 * the library, so a report has to be parsed before the next run replaces it. Where the fake is
 * used, its tree is loaded and the backend registered before the suite runs.
 */
#include <map>

#include "support.h"
#include "tpjson.h"

namespace {

// The root holds three entries: one folder with a file inside, one file with every optional value
// used here, and one with only a size. Counts such as "3/3" below come from these three.
const char kTree[] =
    R"({"name":"","children":[{"name":"music","children":[{"name":"a.flac","size":3}]},)"
    R"({"name":"a.mkv","size":10,"mtime_ms":5,"title":"A","year":2001,"id":"x1"},{"name":"b.mp4","size":20}]})";

// Keeps the checks twice: order preserves the sequence in which they ran, while the map finds one
// by name and holds its outcome and detail.
struct Report {
  std::string backend;
  int assertions = -1;
  int failed = -1;
  std::vector<std::string> order;
  std::map<std::string, std::pair<bool, std::string>> checks;
};

// Copies everything into strings of its own, so the report stays usable after the library frees
// its text.
Report parse_report() {
  Report r;
  tpjson::Document doc;
  const char* text = tpffa_result_json();
  EXPECT_TRUE(doc.parse(text, strlen(text))) << text;
  tpjson::Value root = doc.root();
  r.backend = std::string(root.get("backend").get_str());
  r.assertions = static_cast<int>(root.get("assertions").get_sint());
  r.failed = static_cast<int>(root.get("failed").get_sint());
  for (tpjson::Value c : root.get("checks").elements()) {
    std::string name(c.get("check").get_str());
    r.order.push_back(name);
    r.checks[name] = {c.get("ok").is_true(), std::string(c.get("detail").get_str())};
  }
  return r;
}

// The map iterates by name, so the lines come out sorted by check name and not in the order they
// ran.
std::vector<std::string> failures(const Report& r) {
  std::vector<std::string> v;
  for (auto& [name, res] : r.checks)
    if (!res.first) v.push_back(name + ": " + res.second);
  return v;
}

using Conformance = Accessor;

TEST_F(Conformance, DefaultFakePassesEverything) {
  load(kTree);
  ASSERT_EQ(tpffa_fake_register(), 0);
  tpffa_set_page_size(3);
  EXPECT_EQ(tpffa_conformance("fake", nullptr, "/"), 0) << tpffa_result_json();
  EXPECT_EQ(tpffa_conformance_assertions(), 30);
  EXPECT_EQ(err(), "");
  Report r = parse_report();
  EXPECT_EQ(r.backend, "fake");
  EXPECT_EQ(r.assertions, 30);
  EXPECT_EQ(r.failed, 0);
  EXPECT_EQ(r.order.size(), 30u);
  EXPECT_EQ(r.order.front(), "registration.present");
  EXPECT_EQ(r.order.back(), "close.list_after_close_not_open");
  EXPECT_TRUE(r.checks.count("stat.agrees_with_listing"));
  // Only the listed folder's own entries are compared: music, a.mkv and b.mp4, but not a.flac one
  // level down.
  EXPECT_EQ(r.checks["stat.agrees_with_listing"].second, "3/3");
  EXPECT_EQ(r.checks["registration.present"].second, "id 'fake'");
  EXPECT_EQ(r.checks["paging.more_implies_cursor"].second, "") << "no detail key for this check";
  // the suite leaves the page size at 256 and the backend closed
  EXPECT_EQ(tpffa_list("/"), 2);
}

// With no backend to run, the suite ends after its first check. The failure shows in the return
// value and message, while the last code stays 0.
TEST_F(Conformance, UnregisteredIdGivesOneAssertion) {
  EXPECT_EQ(tpffa_conformance("nosuch", nullptr, nullptr), 1);
  EXPECT_STREQ(tpffa_result_json(),
               R"({"backend":"nosuch","assertions":1,"failed":1,"checks":)"
               R"([{"check":"registration.present","ok":false,"detail":"id 'nosuch'"}]})");
  EXPECT_EQ(err(), "conformance: 1 of 1 assertions failed");
  EXPECT_EQ(tpffa_last_code(), 0);
}

TEST_F(Conformance, FakeWithoutStatOrMetaCaps) {
  load(kTree);
  ASSERT_EQ(tpffa_fake_register(), 0);
  // Leaves one capability bit. One stat check is replaced by another that expects the refusal, and
  // the total is 29 instead of 30.
  ASSERT_EQ(tpffa_fake_set_caps(0x01), 0);
  EXPECT_EQ(tpffa_conformance("fake", nullptr, "/"), 0) << tpffa_result_json();
  Report r = parse_report();
  EXPECT_EQ(r.assertions, 29);
  EXPECT_TRUE(r.checks["stat.unsupported_without_cap"].first);
  EXPECT_FALSE(r.checks.count("stat.agrees_with_listing"));
  EXPECT_TRUE(r.checks["root.meta_bits_need_CAP_KNOWN_META"].first);
  EXPECT_TRUE(r.checks["root.id_bit_needs_CAP_STABLE_ID"].first);
}

TEST_F(Conformance, ReducedTreesSkipWhatTheyCannotShow) {
  // No files: no locator checks; no folders: no child checks; fewer than 3 entries: no "more" needed.
  load(R"({"name":"","children":[{"name":"d","children":[]}]})");
  ASSERT_EQ(tpffa_fake_register(), 0);
  EXPECT_EQ(tpffa_conformance("fake", nullptr, "/"), 0) << tpffa_result_json();
  Report r = parse_report();
  EXPECT_FALSE(r.checks.count("locator.file_ok"));
  EXPECT_TRUE(r.checks.count("child.list_ok"));
  EXPECT_TRUE(r.checks["paging.more_when_truncated"].first);
  EXPECT_FALSE(r.checks.count("cancel.list_next_cancelled"));
  EXPECT_EQ(r.assertions, 24);

  // The backend stays registered and serves the newly loaded tree. Listing "/m" instead of the
  // root drops the check that "" equals "/", and the lack of subfolders drops the child checks.
  load(R"({"name":"","children":[{"name":"m","children":[{"name":"x"}]}]})");
  EXPECT_EQ(tpffa_conformance("fake", nullptr, "/m"), 0) << tpffa_result_json();
  r = parse_report();
  EXPECT_FALSE(r.checks.count("root.empty_equals_slash"));
  EXPECT_FALSE(r.checks.count("child.list_ok"));
  EXPECT_TRUE(r.checks["locator.file_ok"].first);
}

TEST_F(Conformance, FaultInjectedFakesFail) {
  // Each case makes one backend operation answer with a code and names the checks that must fail.
  // In the second, 12 lies outside the known codes, so it arrives as transport (5) with the
  // accessor's own message. The expected lines must be in name order because failures() sorts
  // them.
  struct Case {
    int op, code;
    std::vector<std::string> want;  // checks expected to fail, in name order
  } cases[] = {
      {1, 5, {"open.ok: rc=transport open 'fake': transport"}},
      {1, 12, {"open.ok: rc=transport backend open returned out-of-taxonomy code 12"}},
      {2, 5, {"root.list_ok: rc=transport list '/': transport"}},
      {4, 5, {"stat.agrees_with_listing: 0/3", "stat.missing_is_not_found: rc=transport"}},
      {5, 4, {"locator.file_ok: '/a.mkv' -> locator '/a.mkv': access", "locator.small_buffer_invalid_arg: rc=access"}},
  };
  for (Case& c : cases) {
    // Each case starts from an empty registry and no fault, otherwise registering "fake" again
    // would be refused as a duplicate.
    tpffa_reset();
    tpffa_fake_set_fault(0, 0);
    load(kTree);
    ASSERT_EQ(tpffa_fake_register(), 0);
    tpffa_fake_set_fault(c.op, c.code);
    int failed = tpffa_conformance("fake", nullptr, "/");
    Report r = parse_report();
    EXPECT_EQ(failed, static_cast<int>(c.want.size())) << tpffa_result_json();
    EXPECT_EQ(r.failed, failed);
    std::vector<std::string> got = failures(r);
    EXPECT_EQ(got, c.want) << "op " << c.op;
  }
}

TEST_F(Conformance, BrokenBackendsFail) {
  Scripted s;
  std::vector<std::string> keep;
  // Ignores cap, answers a missing folder with 5, and never looks at the cancel flag.
  s.list = [&](const char* path, tpffa_page* p) {
    if (strstr(path, "__tpffa_conformance_missing__")) return 5;
    // Always delivers five entries whatever cap says, which is where "count=5" below comes from.
    // The root path is passed as "", and longer paths unchanged.
    fill_entries(p, path[0] && path[1] ? path : "", 0, 5, keep);
    return 0;
  };
  s.locator = [](const char* path, char* out, size_t) {
    // Writes ten bytes, the terminator included, even when offered less room.
    strcpy(out, "broken://");  // ignores the capacity
    return 0;
  };
  tpffa_backend b = s.descriptor("broken", 0);
  b.caps = 0x01;
  ASSERT_EQ(tpffa_register(&b), 0);
  int failed = tpffa_conformance("broken", "{}", "/");
  Report r = parse_report();
  // The exact number of failures is left open; the returned count and the report only have to
  // agree, and the checks named below have to be among the failures or show the given detail.
  EXPECT_EQ(failed, r.failed);
  EXPECT_EQ(r.checks["paging.raw_cap_honoured"].second, "rc=ok count=5 guard=0");
  EXPECT_FALSE(r.checks["paging.raw_cap_honoured"].first);
  EXPECT_EQ(r.checks["list.missing_is_not_found"].second, "rc=transport");
  EXPECT_FALSE(r.checks["locator.no_write_past_n"].first);
  EXPECT_FALSE(r.checks["cancel.backend_polls_flag"].first);
  EXPECT_FALSE(r.checks["paging.cap1_equals_cap1000"].first);
  EXPECT_EQ(err(), "conformance: " + std::to_string(failed) + " of " + std::to_string(r.assertions) +
                       " assertions failed");
}

}  // namespace
