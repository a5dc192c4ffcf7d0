// Entries handed over as items load as the same listing written as a document would.
#include <cstdio>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "helpers.h"
#include "tpplfm_items.h"

using FolderItems = Model;

namespace {

// One listing entry from which both the document and the item array are made. A missing path
// differs from an empty one, and -1 stands for an unknown size or time.
struct Item {
  std::string name;
  std::optional<std::string> path;
  bool folder = false;
  int64_t size = -1, mtime = -1;
};
using Items = std::vector<Item>;

std::string quoted(const std::string& s) {
  std::string o = "\"";
  for (unsigned char c : s) {
    char b[8];
    if (c == '"' || c == '\\') {
      o += '\\';
      o += static_cast<char>(c);
    } else if (c < 0x20) {
      std::snprintf(b, sizeof b, "\\u%04x", c);
      o += b;
    } else {
      o += static_cast<char>(c);
    }
  }
  return o + "\"";
}

std::string document(const Items& items) {
  std::string s = "[";
  for (const Item& it : items) {
    // A length above 1 means an item already follows the opening bracket.
    if (s.size() > 1) s += ",";
    s += "{\"name\":" + quoted(it.name) + ",\"folder\":" + (it.folder ? "true" : "false") +
         ",\"size\":" + std::to_string(it.size) + ",\"mtime_ms\":" + std::to_string(it.mtime);
    if (it.path) s += ",\"path\":" + quoted(*it.path);
    s += "}";
  }
  return s + "]";
}

int load_items(const Items& items) {
  // The array borrows its text from items, which must live until the load returns. Lengths are
  // passed along, so a NUL inside a name does not end it, and a null path means none was given.
  std::vector<tpplfm_listing_item> v;
  for (const Item& it : items)
    v.push_back({it.name.data(), it.name.size(), it.path ? it.path->data() : nullptr, it.path ? it.path->size() : 0,
                 it.size, it.mtime, it.folder ? 1 : 0});
  return tpplfm_load_items(v.data(), v.size());
}

// Everything the model says of a loaded listing, sorted under a key.
std::string state(uint32_t key, uint32_t desc) {
  // After a refused load the sort fails, so both ways of loading then compare as "sort failed".
  if (tpplfm_sort(key, desc) != 0) return "sort failed";
  std::string s = std::to_string(tpplfm_decide(1)) + " " + std::to_string(tpplfm_subs_folder_index()) + "\n";
  s += tpplfm_result_json();
  return s;
}

}  // namespace

TEST_F(FolderItems, LoadAsTheirDocumentDoes) {
  Items mixed = {{"Season 2", std::nullopt, true},
                 {"b10.mkv", "/m/b10.mkv", false, 5, 7},
                 {"B2.MKV", std::nullopt, false, 9, 1},
                 {"b10.mkv", "/m/other/b10.mkv", false, 1, 2},
                 {"cover.jpg"},
                 {"Subs", std::nullopt, true},
                 {"b10.srt"},
                 {".hidden.mkv"},
                 {"album.cue"},
                 {"album.flac"},
                 {"dir/"},
                 {"x.mkv\\"},
                 {"\xc3\xa9t\xc3\xa9 1.mp4", std::nullopt, false, 0, 0},
                 {"BDMV", std::nullopt, true}};
  std::mt19937 rng(7);
  Items random;
  for (int i = 0; i < 2000; ++i) {
    // 2000 draws from 300 numbers repeat many names, so the order of equal entries is tested as
    // well.
    const int n = int(rng() % 300);
    random.push_back({"Ep " + std::to_string(n) + (n % 3 ? ".mkv" : ".MP4"), std::nullopt, rng() % 9 == 0,
                      int64_t(rng() % 1000) - 1, int64_t(rng() % 1000) - 1});
  }
  struct Case {
    const char* what;
    Items items;
  };
  // Besides valid listings there are ones that the loader refuses. The two long names lie on
  // either side of the limit: 4092 letters and ".mkv" make 4096 bytes, one more is too many.
  const std::vector<Case> cases = {
      {"empty", {}},
      {"mixed", mixed},
      {"random", random},
      {"name with a slash", {{"a.mkv"}, {"a/b.mkv"}}},
      {"name with a backslash", {{"a\\b.mkv"}}},
      {"name with a NUL", {{"a.mkv"}, {std::string("a\0b.mkv", 7)}}},
      {"empty name", {{""}}},
      {"name of separators only", {{"//"}, {"a.mkv"}}},
      {"path with a NUL", {{"a.mkv", std::string("/m/\0a.mkv", 9)}}},
      {"longest name", {{std::string(4092, 'n') + ".mkv"}}},
      {"name too long", {{std::string(4093, 'n') + ".mkv"}}},
  };
  tpplfm_set_backend_id("smb");
  // Paths with and without a trailing slash, since the folder may enter the paths, ids and keys of
  // entries.
  for (const char* folder : {"", "/", "/media/x/"}) {
    tpplfm_set_folder_path(folder);
    for (const Case& c : cases) {
      const int rcDocument = tpplfm_load_listing(document(c.items).c_str());
      std::vector<std::string> want;
      // Odd keys are sorted descending and even ones ascending, so four states cover both
      // directions.
      for (uint32_t key = 0; key < 4; ++key) want.push_back(state(key, key & 1));
      // A different listing goes in between. Without it, a load_items that did nothing would still
      // show the document's state and pass.
      ASSERT_EQ(tpplfm_load_listing(R"([{"name":"before.mkv"}])"), 0);
      EXPECT_EQ(load_items(c.items), rcDocument) << c.what;
      for (uint32_t key = 0; key < 4; ++key) EXPECT_EQ(state(key, key & 1), want[key]) << c.what << " key " << key;
    }
  }
}

TEST_F(FolderItems, PresentedEntriesNameTheirListingIndex) {
  // Sorted, this gives 3, 5, 1, 4: "a.mkv" and "A.mkv" tie, as do the two "b.mkv". The folder at 0
  // and the subtitle at 2 are not presented.
  const Items items = {{"d", std::nullopt, true}, {"b.mkv"}, {"x.srt"}, {"a.mkv"}, {"b.mkv"}, {"A.mkv"}};
  ASSERT_EQ(load_items(items), 0);
  ASSERT_EQ(tpplfm_sort(0, 0), 0);
  std::vector<int32_t> got;
  for (int32_t i = 0; i < tpplfm_count(); ++i) got.push_back(tpplfm_listing_index(i));
  // Equal names keep listing order.
  EXPECT_EQ(got, (std::vector<int32_t>{3, 5, 1, 4}));
  EXPECT_EQ(tpplfm_listing_index(-1), -1);
  EXPECT_EQ(tpplfm_listing_index(4), -1);

  EXPECT_EQ(tpplfm_load_items(nullptr, 1), 2);
  EXPECT_STREQ(tpplfm_last_error(), "null items");
  // The refused call has also dropped the listing loaded before.
  EXPECT_EQ(tpplfm_listing_index(0), -1);
  EXPECT_EQ(tpplfm_load_items(nullptr, 0), 0);
  EXPECT_EQ(tpplfm_count(), 0);
  // One item over the limit of 200000 is refused whole; exactly 200000 load.
  std::vector<tpplfm_listing_item> many(200001, tpplfm_listing_item{"f.mkv", 5, nullptr, 0, -1, -1, 0});
  EXPECT_EQ(tpplfm_load_items(many.data(), many.size()), 4);
  EXPECT_STREQ(tpplfm_last_error(), "too many items");
  EXPECT_EQ(tpplfm_load_items(many.data(), 200000), 0);
  EXPECT_EQ(tpplfm_count(), 200000);
}
