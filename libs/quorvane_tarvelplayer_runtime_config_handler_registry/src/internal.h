// Shared between the registry's translation units; nothing here is exported.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tprch.h"

namespace tprch {

// ---- error and result slots (registry.cpp) -------------------------------------
void clear_error();
int fail(int code, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// Stores an already formatted message (cut to 1023 bytes).
int fail_text(int code, std::string_view msg);
void rotate_result();
// Copies text into a fresh result; false (slot unchanged) when out of memory.
bool set_result(std::string_view text);

const quorvane_io* current_io();  // installed table or the stand-by one
const quorvane_io* null_io();
const tprch_handler* handler_at(int i);
int handler_count();
std::string new_guid();

bool utf8_valid(std::string_view s);

// ---- settings dictionary (settings.cpp) -----------------------------------------
constexpr size_t kMaxSettingsBytes = 8388608;
constexpr size_t kMaxKeys = 4096;

struct Entry {
  std::string key;
  std::string value;
  bool is_null = false;
};

class Dict {
 public:
  const std::vector<Entry>& entries() const { return e_; }
  size_t size() const { return e_.size(); }
  const Entry* find(std::string_view key) const;
  // Value text, or nullptr when absent or null.
  const std::string* get(std::string_view key) const;
  // False when a new key would exceed the limit.
  bool set(std::string_view key, std::string_view value, bool is_null);
  void remove(std::string_view key);

 private:
  std::vector<Entry> e_;
  std::unordered_map<std::string, size_t> idx_;
};

// Strict settings reader; false with *msg set on failure.
bool dict_parse(std::string_view text, Dict* out, const char** msg);
bool dict_parse_c(const char* text, Dict* out, const char** msg);
std::string dict_json(const Dict& d, bool redact);
bool is_secret_key(std::string_view key);
bool value_hides_secret(std::string_view v);
bool is_secret_value(const Entry& e);
std::string scrub(std::string_view text, const Dict& d);
void json_str(std::string& out, std::string_view s);  // quoted
std::string percent_encode(std::string_view s);

// ---- reference records (reference.cpp) ------------------------------------------
void herr(char* out, int cap, std::string_view message);
// One GET; on 0 *body holds the answer.
int io_get(const quorvane_io* io, const std::string& url, std::string* body);
int ob_sb(char* out, int cap, const std::string& text);

// ---- inventory (inventory.cpp) ---------------------------------------------------
int known_count();
const char* known(unsigned i);

// ---- conformance (conformance.cpp) -----------------------------------------------
int conformance_run(const tprch_handler* h, const quorvane_io* io, const char* settings_json,
                    const char* stream_entry_json, const char* download_json, char* out, size_t out_cap);

}  // namespace tprch
