/* The public header compiles as plain C. */
#include "tpsubfetch.h"

int tpsubfetch_c_header_check(void);
int tpsubfetch_c_header_check(void) {
  size_t len = 0;
  return tpsubfetch_data(0, &len) == NULL && TPSF_P_LYRICS == 8 ? 0 : 1;
}
