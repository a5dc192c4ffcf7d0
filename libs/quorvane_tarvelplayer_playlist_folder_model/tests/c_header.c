/* The public header must compile as plain C. */
#include "tpplfm.h"

int tpplfm_test_c_header(void) { return TPPLFM_KIND_UNKNOWN + TPPLFM_ERROR; }
