// State and helpers shared by the units of the library (never exported).
#ifndef TPRC_INTERNAL_H
#define TPRC_INTERNAL_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "tpjson.h"
#include "tprc.h"

namespace tprc {

// Sets the last error to the code's name and returns the code.
int set_error(int code);
void clear_warnings();
void warn(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// The current datagram's root object, absent when there is none.
tpjson::Value current_root();

// The plain decoder. from_level2 exempts an already authenticated level-2 message
// from the shared-secret prefix.
int decode_plain(const uint8_t* data, size_t len, bool from_level2);
void set_negotiated_level(int level);

// Level 2, entered from tprc_decode.
bool level2_key_registered();
bool legacy_allowed();
int level2_decode(const uint8_t* data, size_t len);

// One zlib stream at level 6: 0, TPRC_ERR_INFLATE or TPRC_ERR_OOM.
int deflate_text(std::string_view text, std::string& out);

// Appends s escaped as the inside of a JSON text, stopping before the first
// character that would start at or beyond byte `limit` of the escaped output.
void json_escape(std::string& out, std::string_view s, size_t limit);

// Fills with bytes from the system's random source; false when it fails.
bool random_bytes(void* p, size_t n);

}  // namespace tprc

#endif
