/* The public header must compile as plain C. */
#include "tpplfm.h"

int tpplfm_test_c_header(void) { return TPPLFM_KIND_UNKNOWN + TPPLFM_ERROR; }
#include "tpplfm_items.h"

int tpplfm_test_c_items_header(void) {
  tpplfm_listing_item it = {"a.mkv", 5, 0, 0, -1, -1, 0};
  return (int)it.name_len;
}
