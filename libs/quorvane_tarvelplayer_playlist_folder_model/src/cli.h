// Entry points for a command-line front end: the base64 encoder and the stable hash
// on one text. Internal to the library (not exported).
#ifndef TPPLFM_CLI_H
#define TPPLFM_CLI_H

#include <cstddef>

extern "C" {
int tpplfm_b64_cli(const char* text, char* out, size_t cap);
int tpplfm_stable_hash_cli(const char* text, char* out, size_t cap);
}

#endif
