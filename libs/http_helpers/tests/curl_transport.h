// A small libcurl request table for tests against real local servers.
#pragma once

#include "quorvane_transport.h"

quorvane_http* test_curl_http();

// Follow redirects as the application's transport does: only the final
// response's status and headers reach the caller. Off by default.
void test_curl_follow_redirects(bool on);
// Trust this CA file (PEM) for https; empty or NULL restores the system store.
void test_curl_ca_file(const char* path);
