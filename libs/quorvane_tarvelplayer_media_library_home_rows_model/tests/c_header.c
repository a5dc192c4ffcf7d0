/* The public header must compile as plain C. */
#include "tphrm.h"

int tphrm_test_c_header(void) { return tphrm_row_count() + TPHRM_ROW_AUDIO; }
