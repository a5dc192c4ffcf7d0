/* The public header must compile as plain C. */
#include "tpis.h"

int tpis_test_c_header_size(void) {
  tpis_backend b = {sizeof(tpis_backend), 0, 0, 0, 0};
  return (int)b.struct_size;
}
