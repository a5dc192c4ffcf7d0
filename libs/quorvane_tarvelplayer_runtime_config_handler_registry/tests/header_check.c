/* The public header must compile as plain C. */
#include "tprch.h"

int tprch_header_check_c(void) { return (int)sizeof(tprch_handler) + TPRCH_MAX_HANDLERS; }
