/*
 * Checks the accessor's handling of a backend through a scripted one whose open, list, stat and
 * locator callbacks each test replaces with lambdas. The accessor passes on known error codes,
 * turns unknown codes and broken pages into transport errors, copies accepted entries and carries
 * the cursor from page to page. Cancelling, runaway listings, caller records of several sizes and
 * the result JSON are covered too, the last with the fake backend. A test registers and opens the
 * backend first, and may swap a callback between calls because the script is consulted each time.
 */
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "support.h"

namespace {

// Helpers return void because ASSERT macros leave the enclosing function with a plain return. Such
// a failure ends only the helper, not the test that called it.
class Ops : public Accessor {
 protected:
  Scripted s;
  void reg(uint32_t caps = 0) {
    tpffa_backend b = s.descriptor("x", caps);
    ASSERT_EQ(tpffa_register(&b), 0);
  }
  void open_x(uint32_t caps = 0) {
    reg(caps);
    ASSERT_EQ(tpffa_open("x", nullptr), 0) << err();
  }
};

TEST_F(Ops, OpenChecksIdAndConfig) {
  reg();
  EXPECT_EQ(tpffa_open("nosuch", nullptr), 1);
  EXPECT_EQ(err(), "no backend 'nosuch'");
  EXPECT_EQ(tpffa_open(nullptr, nullptr), 1);
  EXPECT_EQ(err(), "no backend '(null)'");
  // Wrong top-level type, broken syntax, empty text, trailing data and invalid UTF-8 are all
  // refused with 8.
  for (const char* cfg : {"[]", "{not json", "", "{} {}", "{\"a\":\"\xff\"}"}) {
    EXPECT_EQ(tpffa_open("x", cfg), 8) << cfg;
    EXPECT_EQ(err(), "config must be a JSON object");
    EXPECT_EQ(tpffa_list("/"), 2) << "nothing is open after a refused config";
  }
  EXPECT_EQ(tpffa_open("x", nullptr), 0);
  // A null config reaches the backend as an empty object, so a backend need not handle null.
  EXPECT_EQ(s.last_config, "{}");
  EXPECT_EQ(tpffa_open("x", "{\"h\":1}"), 0);
  EXPECT_EQ(s.last_config, "{\"h\":1}");
  EXPECT_EQ(s.closes, 1) << "opening again closes the previous open";
}

TEST_F(Ops, BackendCodesOutsideTheTableBecomeTransport) {
  reg();
  // Codes 4 and 8 pass through with their names. 42 and -1 become 5, and the message keeps the
  // original number for diagnosis.
  struct {
    int code;
    int want;
    const char* msg;
  } cases[] = {{42, 5, "backend open returned out-of-taxonomy code 42"},
               {-1, 5, "backend open returned out-of-taxonomy code -1"},
               {4, 4, "open 'x': access"},
               {8, 8, "open 'x': bad_config"}};
  for (auto& c : cases) {
    s.open = [&](const char*) { return c.code; };
    EXPECT_EQ(tpffa_open("x", nullptr), c.want);
    EXPECT_EQ(err(), c.msg);
    EXPECT_EQ(tpffa_list("/"), 2);
  }
  // A stale message of the same code from an earlier call is not mistaken for the backend's.
  s.open = [](const char*) { return 8; };
  EXPECT_EQ(tpffa_open("x", "[]"), 8);
  EXPECT_EQ(tpffa_open("x", nullptr), 8);
  EXPECT_EQ(err(), "open 'x': bad_config");
}

TEST_F(Ops, ListArgumentsAndState) {
  EXPECT_EQ(tpffa_list("/"), 2);
  EXPECT_EQ(err(), "no open backend");
  EXPECT_EQ(tpffa_list_next(), -2);
  open_x();
  EXPECT_EQ(tpffa_list(nullptr), 9);
  EXPECT_EQ(err(), "path is NULL");
  EXPECT_EQ(tpffa_list(std::string(4097, 'a').c_str()), 9);
  EXPECT_EQ(err(), "path too long");
  // 4096 characters is the longest path accepted; 4097 is refused above.
  EXPECT_EQ(tpffa_list(std::string(4096, 'a').c_str()), 0);
  EXPECT_EQ(tpffa_set_page_size(0), 9);
  EXPECT_EQ(err(), "page size must be 1..65536");
  EXPECT_EQ(tpffa_set_page_size(65537), 9);
  EXPECT_EQ(tpffa_set_page_size(65536), 0);
  EXPECT_EQ(tpffa_item_at(0), nullptr);
  EXPECT_EQ(tpffa_item_at(-1), nullptr);
}

// The cursor here is simply the next offset as text. Five entries in pages of two are requested at
// offsets 0, 2 and 4, and the null cursor of the first page is recorded as an empty string.
TEST_F(Ops, PagesFollowTheCursor) {
  std::vector<std::string> keep;
  s.list = [&](const char* path, tpffa_page* p) {
    size_t off = p->cursor ? std::stoul(p->cursor) : 0;
    size_t n = std::min<size_t>(p->cap, 5 - off);
    fill_entries(p, path, off, n, keep);
    p->more = off + n < 5;
    // The cursor text must outlive the callback, since the accessor reads it after the return;
    // hence a static string here and entry texts held in keep.
    static std::string next;
    next = std::to_string(off + n);
    p->next_cursor = p->more ? next.c_str() : nullptr;
    return 0;
  };
  open_x();
  ASSERT_EQ(tpffa_set_page_size(2), 0);
  ASSERT_EQ(tpffa_list("/d"), 0);
  EXPECT_EQ(tpffa_count(), 2);
  EXPECT_EQ(tpffa_more(), 1);
  EXPECT_EQ(tpffa_list_next(), 1);
  EXPECT_EQ(tpffa_list_next(), 0);
  EXPECT_EQ(tpffa_count(), 5);
  // Asking again after the end returns 0 without calling the backend, as the three recorded
  // cursors show.
  EXPECT_EQ(tpffa_list_next(), 0);
  EXPECT_EQ(s.cursors, (std::vector<std::string>{"", "2", "4"}));
  EXPECT_STREQ(tpffa_item_path(tpffa_item_at(4)), "/d/e4");
  // a whole-folder listing starts afresh
  EXPECT_EQ(tpffa_list_all("/d"), 0);
  EXPECT_EQ(tpffa_count(), 5);
  tpffa_close();
  EXPECT_EQ(tpffa_count(), 0);
  EXPECT_EQ(s.closes, 1);
}

// With a page size of 2, each case breaks one rule of the page record while returning 0. The first
// reports a correct count but fills a third item, so checking count alone would not catch it. An
// empty next cursor is treated like a null one.
TEST_F(Ops, PageContractBreachesAreTransport) {
  std::vector<std::string> keep;
  struct Case {
    const char* what;
    std::function<void(tpffa_page*)> act;
    const char* msg;
  } cases[] = {
      {"writes past cap",
       [&](tpffa_page* p) {
         fill_entries(p, "", 0, 2, keep);
         static char third[] = "third";
         p->items[2].name = third;  // a third item, name included
         p->count = 2;
       },
       "backend wrote past cap 2"},
      {"count above cap", [&](tpffa_page* p) { p->count = 3; }, "backend returned 3 entries for cap 2"},
      {"more without cursor",
       [&](tpffa_page* p) {
         p->more = 1;
         p->next_cursor = "";
       },
       "backend set more without next_cursor"},
      {"more with null cursor", [&](tpffa_page* p) { p->more = 1; }, "backend set more without next_cursor"},
  };
  open_x();
  tpffa_set_page_size(2);
  for (Case& c : cases) {
    s.list = [&](const char*, tpffa_page* p) {
      c.act(p);
      return 0;
    };
    EXPECT_EQ(tpffa_list("/"), 5) << c.what;
    EXPECT_EQ(err(), c.msg) << c.what;
    // A page that breaks the rules is dropped whole, including entries that were valid by
    // themselves.
    EXPECT_EQ(tpffa_count(), 0) << c.what;
  }
  s.list = [](const char*, tpffa_page*) { return 77; };
  EXPECT_EQ(tpffa_list("/"), 5);
  EXPECT_EQ(err(), "backend list returned out-of-taxonomy code 77");
  s.list = [](const char*, tpffa_page*) { return 3; };
  EXPECT_EQ(tpffa_list("/q"), 3);
  EXPECT_EQ(err(), "list '/q': not_found");
}

TEST_F(Ops, RejectedEntriesAreCountedAndSkipped) {
  s.list = [](const char*, tpffa_page* p) {
    static char n0[] = "music", p0[] = "/music/", n1[] = "ok", p1[] = "/music/ok";
    p->items[0].name = n0;
    // The trailing slash makes no difference: this still counts as the listed folder /music, which
    // would otherwise lead a recursive walk round in circles.
    p->items[0].path = p0;
    p->items[1].name = n1;
    p->items[1].path = p1;
    p->items[1].fields = 0xff;  // unknown bits are dropped from the copy
    p->items[1].size = 3;
    p->items[1].mtime_ms = 4;
    static char t[] = "T", id[] = "I", loc[] = "L";
    p->items[1].title = t;
    p->items[1].id = id;
    p->items[1].locator = loc;
    p->items[1].year = 1999;
    p->count = 2;
    return 0;
  };
  open_x();
  EXPECT_EQ(tpffa_list("/music"), 0);
  EXPECT_EQ(tpffa_count(), 1);
  EXPECT_EQ(tpffa_rejected(), 1);
  EXPECT_EQ(err(), "rejected entry: path equals the listed folder (self-loop)");
  // A refused entry leaves its reason in the error text, but the call succeeded, so the code stays
  // 0.
  EXPECT_EQ(tpffa_last_code(), 0);
  const tpffa_item* it = tpffa_item_at(0);
  // Six field bits are known, so FF is cut down to 3F.
  EXPECT_EQ(it->fields, 0x3fu);
  EXPECT_EQ(it->struct_size, 72u);
  EXPECT_STREQ(tpffa_item_title(it), "T");
  EXPECT_STREQ(tpffa_item_backend_id(it), "I");
  EXPECT_STREQ(tpffa_item_locator(it), "L");
  EXPECT_EQ(tpffa_item_year(it), 1999);
  EXPECT_EQ(tpffa_item_mtime_ms(it), 4);
}

TEST_F(Ops, FailedPageKeepsCursorAndRetries) {
  int calls = 0;
  std::vector<std::string> keep;
  s.list = [&](const char* path, tpffa_page* p) {
    ++calls;
    // The second request fails after the first has handed out cursor 1. The accessor must keep
    // that cursor, so the retry sends 1 again and no entry is skipped or repeated.
    if (calls == 2) return 5;
    size_t off = p->cursor ? std::stoul(p->cursor) : 0;
    fill_entries(p, path, off, 1, keep);
    p->more = off < 2;
    static std::string next;
    next = std::to_string(off + 1);
    p->next_cursor = p->more ? next.c_str() : nullptr;
    return 0;
  };
  open_x();
  ASSERT_EQ(tpffa_list("/"), 0);
  EXPECT_EQ(tpffa_list_next(), -5);
  EXPECT_EQ(tpffa_more(), 1);
  EXPECT_EQ(tpffa_list_next(), 1);
  EXPECT_EQ(s.cursors, (std::vector<std::string>{"", "1", "1"}));
}

TEST_F(Ops, CancelIsStickyUntilTheNextList) {
  std::vector<std::string> keep;
  s.list = [&](const char* path, tpffa_page* p) {
    size_t off = p->cursor ? std::stoul(p->cursor) : 0;
    fill_entries(p, path, off, 1, keep);
    p->more = 1;
    static std::string next;
    next = std::to_string(off + 1);
    p->next_cursor = next.c_str();
    return 0;
  };
  open_x();
  ASSERT_EQ(tpffa_list("/"), 0);
  tpffa_cancel();
  // Remembered so that the test can show that a cancelled call returns before it reaches the
  // backend.
  size_t calls = s.cursors.size();
  EXPECT_EQ(tpffa_list_next(), -7);
  EXPECT_EQ(err(), "cancelled");
  EXPECT_EQ(tpffa_list_next(), -7);
  EXPECT_EQ(tpffa_count(), 1);
  EXPECT_EQ(s.cursors.size(), calls) << "the backend is not called while cancelled";
  EXPECT_EQ(tpffa_list("/"), 0) << "a new listing clears the flag";
  EXPECT_EQ(tpffa_list_next(), 1);
}

TEST_F(Ops, CancelDuringPageAndCopy) {
  std::vector<std::string> keep;
  // The backend raises the flag itself and still answers 0.
  s.list = [&](const char* path, tpffa_page* p) {
    // The page is complete and the backend reports success, yet the raised flag wins: the call
    // returns 7 and neither entry is kept.
    fill_entries(p, path, 0, 2, keep);
    tpffa_cancel();
    return 0;
  };
  open_x();
  EXPECT_EQ(tpffa_list("/"), 7);
  EXPECT_EQ(err(), "cancelled during page");
  EXPECT_EQ(tpffa_count(), 0);
  // The return code reveals what the backend saw: 7 if the flag was still set, 6 if it had been
  // cleared.
  s.list = [](const char*, tpffa_page* p) { return *p->cancel ? 7 : 6; };
  tpffa_cancel();
  EXPECT_EQ(tpffa_list("/"), 6) << "tpffa_list clears the flag before the first page";
}

TEST_F(Ops, CancelFromAnotherThreadStopsTheBackend) {
  std::mutex m;
  std::condition_variable cv;
  bool inside = false;
  s.list = [&](const char*, tpffa_page* p) {
    {
      std::lock_guard<std::mutex> lk(m);
      inside = true;
    }
    cv.notify_all();
    // A long walk that polls the flag, as a real backend does.
    while (!__atomic_load_n(p->cancel, __ATOMIC_ACQUIRE)) std::this_thread::yield();
    return 7;
  };
  open_x();
  std::thread other([&] {
    std::unique_lock<std::mutex> lk(m);
    // Starting a listing clears the flag, so a cancel sent too early would be lost and the backend
    // would spin for ever. Waiting on the predicate also covers a notification that came before
    // the wait.
    cv.wait(lk, [&] { return inside; });
    tpffa_cancel();
  });
  EXPECT_EQ(tpffa_list_all("/"), 7);
  other.join();
  EXPECT_EQ(err(), "cancelled (backend)");
  EXPECT_EQ(tpffa_more(), 0);
}

// The fault mended here: a backend that answers "more" with nothing must not hold
// tpffa_list_all for ever.
TEST_F(Ops, ListAllStopsOnPagesThatNeverAdvance) {
  open_x();
  s.list = [](const char*, tpffa_page* p) {
    p->more = 1;
    p->next_cursor = "same";
    return 0;
  };
  EXPECT_EQ(tpffa_list_all("/d"), 5);
  EXPECT_EQ(err(), "list '/d': backend repeated cursor 'same' without entries");
  // The first call hands out the cursor and the second gets it back with no entries, which is
  // enough to stop.
  EXPECT_EQ(s.cursors.size(), 2u);

  s.cursors.clear();
  int n = 0;
  std::string next;
  s.list = [&](const char*, tpffa_page* p) {
    // Each page now has a new cursor, so the repeat test cannot trigger and the limit on
    // consecutive empty pages has to end the walk.
    next = std::to_string(++n);
    p->more = 1;
    p->next_cursor = next.c_str();
    return 0;
  };
  EXPECT_EQ(tpffa_list_all("/d"), 5);
  EXPECT_EQ(err(), "list '/d': 64 empty pages in a row");
  EXPECT_EQ(s.cursors.size(), 65u);

  // A backend with a fixed cursor that does make progress is left alone.
  int pages = 0;
  std::vector<std::string> keep;
  s.list = [&](const char* path, tpffa_page* p) {
    fill_entries(p, path, static_cast<size_t>(pages), 1, keep);
    // The three pages carry one entry each, and more becomes 0 on the third because 3 < 3 is
    // false.
    p->more = ++pages < 3;
    p->next_cursor = "handle";
    return 0;
  };
  EXPECT_EQ(tpffa_list_all("/d"), 0);
  EXPECT_EQ(tpffa_count(), 3);
}

TEST_F(Ops, ListAllCapsTheTotalEntries) {
  open_x();
  ASSERT_EQ(tpffa_set_page_size(65536), 0);
  size_t sent = 0;
  std::string next;
  s.list = [&](const char*, tpffa_page* p) {
    // Refused entries count toward the cap too, and keep this test light.
    p->count = p->cap;
    sent += p->cap;
    next = std::to_string(sent);
    p->more = 1;
    p->next_cursor = next.c_str();
    return 0;
  };
  EXPECT_EQ(tpffa_list_all("/big"), 5);
  EXPECT_EQ(err(), "list '/big': stopped after 4194304 entries");
  EXPECT_EQ(tpffa_rejected(), 4194304);
  EXPECT_EQ(s.cursors.size(), 64u);
}

TEST_F(Ops, StatCopiesIntoCallerRecordsOfAnySize) {
  s.stat = [](const char* path, tpffa_item* out) {
    static char name[] = "a.mkv";
    out->name = name;
    out->path = const_cast<char*>(path);
    out->fields = TPFFA_F_SIZE;
    out->size = 10;
    return 0;
  };
  open_x(TPFFA_CAP_STAT);
  struct Big {
    tpffa_item it;
    char tail[28];
  };
  // Size 0 stands for the full record of 72 bytes. A size of 40 ends right after the size field,
  // which occupies bytes 32 to 40, and 100 is larger than the record, so only 72 bytes are
  // written.
  for (uint32_t given : {0u, 40u, 100u}) {
    Big out;
    // The filler pattern shows afterwards whether a byte beyond the reported size was touched.
    memset(&out, 0x55, sizeof out);
    out.it.struct_size = given;
    ASSERT_EQ(tpffa_get("/a.mkv", &out.it), 0) << err();
    uint32_t want = given == 40 ? 40 : 72;
    EXPECT_EQ(out.it.struct_size, want);
    EXPECT_STREQ(out.it.name, "a.mkv");
    EXPECT_EQ(out.it.size, 10);
    const unsigned char* raw = reinterpret_cast<const unsigned char*>(&out);
    for (size_t i = want; i < sizeof out; ++i) ASSERT_EQ(raw[i], 0x55) << "byte " << i << " for size " << given;
  }
  ASSERT_NE(tpffa_got(), nullptr);
  EXPECT_STREQ(tpffa_item_path(tpffa_got()), "/a.mkv");

  s.stat = [](const char*, tpffa_item*) { return 3; };
  EXPECT_EQ(tpffa_get("/gone", nullptr), 3);
  EXPECT_EQ(err(), "stat '/gone': not_found");
  // A failed stat also drops the item kept from the previous successful one.
  EXPECT_EQ(tpffa_got(), nullptr);
  EXPECT_EQ(tpffa_get(nullptr, nullptr), 9);
  tpffa_close();
  EXPECT_EQ(tpffa_get("/a", nullptr), 2);
}

TEST_F(Ops, LocatorBufferAndText) {
  open_x();
  size_t seen_cap = 0;
  s.locator = [&](const char*, char* out, size_t cap) {
    seen_cap = cap;
    memset(out, 'x', cap);  // no NUL at all: the accessor terminates it
    return 0;
  };
  const char* loc = tpffa_locator("/a");
  ASSERT_NE(loc, nullptr);
  EXPECT_EQ(seen_cap, 8192u);
  // The whole buffer was filled with x, so the last of its 8192 bytes had to give way to the
  // terminator.
  EXPECT_EQ(strlen(loc), 8191u);
  // Text is examined only when the code is 0; the last two cases supply valid text that is ignored
  // because the call failed.
  struct {
    const char* text;
    int rc;
    const char* msg;
  } cases[] = {{"", 0, "backend returned an empty or non-UTF-8 locator"},
               {"\xff", 0, "backend returned an empty or non-UTF-8 locator"},
               {"x", 4, "locator '/a': access"},
               {"x", 11, "backend locator returned out-of-taxonomy code 11"}};
  for (auto& c : cases) {
    s.locator = [&](const char*, char* out, size_t cap) {
      snprintf(out, cap, "%s", c.text);
      return c.rc;
    };
    EXPECT_EQ(tpffa_locator("/a"), nullptr) << c.msg;
    EXPECT_EQ(err(), c.msg);
  }
  EXPECT_EQ(tpffa_locator(nullptr), nullptr);
  EXPECT_EQ(tpffa_last_code(), 9);
}

// The JSON describes the most recent operation: a listing gives items, and a stat gives one item,
// or null when it failed. Closing returns it to an empty listing with no backend name. Unknown
// sizes and times are written as -1.
TEST_F(Ops, ResultJsonForListingAndStat) {
  open_fake(R"({"name":"","children":[{"name":"a.mkv","size":10}]})");
  ASSERT_EQ(tpffa_list("/"), 0);
  EXPECT_STREQ(tpffa_result_json(),
               R"({"backend":"fake","path":"/","count":1,"more":false,"rejected":0,)"
               R"("items":[{"name":"a.mkv","path":"/a.mkv","folder":false,"size":10,"mtime_ms":-1}]})");
  EXPECT_EQ(tpffa_get("/nosuch", nullptr), 3);
  EXPECT_STREQ(tpffa_result_json(), R"({"backend":"fake","item":null})");
  ASSERT_EQ(tpffa_get("/", nullptr), 0);
  EXPECT_STREQ(tpffa_result_json(),
               R"({"backend":"fake","item":{"name":"","path":"/","folder":true,"size":-1,"mtime_ms":-1}})");
  tpffa_close();
  EXPECT_STREQ(tpffa_result_json(), R"({"backend":"","path":"","count":0,"more":false,"rejected":0,"items":[]})");
}

// Title, year and id are written only for items that have them, unlike size and mtime_ms, as the
// previous test shows. Quotes inside a title must come out escaped.
TEST_F(Ops, ResultJsonCarriesOptionalKeys) {
  open_fake(R"({"name":"","children":[{"name":"b","folder":true,"mtime_ms":5,"title":"T \"q\"","year":2001,"id":"i9"}]})");
  ASSERT_EQ(tpffa_list("/"), 0);
  EXPECT_STREQ(tpffa_result_json(),
               R"({"backend":"fake","path":"/","count":1,"more":false,"rejected":0,"items":[{"name":"b","path":"/b",)"
               R"("folder":true,"size":-1,"mtime_ms":5,"title":"T \"q\"","year":2001,"id":"i9"}]})");
}

}  // namespace
