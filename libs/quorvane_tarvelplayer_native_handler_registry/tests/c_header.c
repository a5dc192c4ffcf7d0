/* The public header compiles as C; the test below calls through this translation unit. */
#include "tpnh.h"

static int c_handler(const char *name, void *user) {
  (void)name;
  (void)user;
  return tpnh_result_set_ok(1);
}

int tpnh_test_from_c(void) {
  if (tpnh_register("from_c", c_handler, 0) != TPNH_OK) return -100;
  if (tpnh_invoke_begin("from_c") != TPNH_OK) return -101;
  if (tpnh_invoke() != TPNH_OK) return -102;
  return tpnh_result_ok();
}
