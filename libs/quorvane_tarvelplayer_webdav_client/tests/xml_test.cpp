#include <gtest/gtest.h>
#include "tpwd_internal.h"
