// The backend's listing cache: any listing text pages out completely, item by item, and
// every filled item's strings are readable.
#include "src/tp3c_adapters.h"

#include <tpffa.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  tp3c_listing_pager* p = tp3c_pager_new(text.c_str());
  if (!p) return 0;
  tpffa_item items[3];
  tpffa_page page{};
  page.struct_size = TPFFA_PAGE_V1_SIZE;
  page.items = items;
  // A page of three makes a listing of four or more items go through the cursor.
  page.cap = 3;
  std::string cursor;
  for (int guard = 0; guard < 100000; ++guard) {
    // A null cursor asks for the first page.
    page.cursor = cursor.empty() ? nullptr : cursor.c_str();
    if (tp3c_pager_list(p, &page) != 0) std::abort();
    if (page.count > page.cap) std::abort();
    for (size_t i = 0; i < page.count; ++i) {
      if (items[i].name) (void)std::strlen(items[i].name);
      if (items[i].path) (void)std::strlen(items[i].path);
      if ((items[i].fields & TPFFA_F_SIZE) && items[i].size < 0) std::abort();
    }
    if (!page.more) break;
    // More pages need a cursor that differs from the one just used, or the walk would repeat the
    // same page.
    if (!page.next_cursor || cursor == page.next_cursor) std::abort();
    // Copied into a string of our own, because the next call passes it back in while filling the
    // same page.
    cursor = page.next_cursor;
  }
  tp3c_pager_free(p);
  return 0;
}
