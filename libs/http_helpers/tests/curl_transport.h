// A small libcurl request table for tests against real local servers.
#pragma once

#include "quorvane_transport.h"

quorvane_http* test_curl_http();
