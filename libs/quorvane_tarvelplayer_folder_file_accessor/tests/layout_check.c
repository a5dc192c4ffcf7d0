/* The records must keep their ABI, and the header must stay plain C. */
#include <stddef.h>

#include "tpffa.h"

/* These numbers assume 8-byte pointers. The last member, close, starts at 64 and ends at 72, so a
   member added after it changes the size, and one inserted earlier moves an offset. */
_Static_assert(sizeof(tpffa_backend) == 72, "backend is 72 bytes");
_Static_assert(offsetof(tpffa_backend, id) == 8, "id");
_Static_assert(offsetof(tpffa_backend, caps) == 16, "caps");
_Static_assert(offsetof(tpffa_backend, ctx) == 24, "ctx");
_Static_assert(offsetof(tpffa_backend, open) == 32, "open");
_Static_assert(offsetof(tpffa_backend, close) == 64, "close");
_Static_assert(sizeof(tpffa_page) == 64, "page is 64 bytes");
_Static_assert(offsetof(tpffa_page, cursor) == 8, "cursor");
_Static_assert(offsetof(tpffa_page, cap) == 24, "cap");
_Static_assert(offsetof(tpffa_page, more) == 40, "more");
_Static_assert(offsetof(tpffa_page, next_cursor) == 48, "next_cursor");
_Static_assert(offsetof(tpffa_page, cancel) == 56, "cancel");
/* The 4-byte is_folder and year share the slot from 24 to 32, which keeps size aligned without
   padding. */
_Static_assert(sizeof(tpffa_item) == 72, "item is 72 bytes");
_Static_assert(offsetof(tpffa_item, name) == 8, "name");
_Static_assert(offsetof(tpffa_item, is_folder) == 24, "is_folder");
_Static_assert(offsetof(tpffa_item, year) == 28, "year");
_Static_assert(offsetof(tpffa_item, size) == 32, "size");
_Static_assert(offsetof(tpffa_item, mtime_ms) == 40, "mtime_ms");
_Static_assert(offsetof(tpffa_item, title) == 48, "title");
_Static_assert(offsetof(tpffa_item, locator) == 64, "locator");

/* Being compiled as C, this also proves that the header's functions can be called from C. Only the
   first character of the version is compared. */
int tpffa_layout_c_version_ok(void) { return tpffa_version()[0] == '1'; }
