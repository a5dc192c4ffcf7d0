// Process-wide state of the folder model and the helpers its two halves share.
#ifndef TPPLFM_INTERNAL_H
#define TPPLFM_INTERNAL_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "../tpplfm.h"

namespace tpplfm {

constexpr size_t kErrCap = 256;
constexpr size_t kMaxItems = TPPLFM_MAX_ITEMS;
constexpr size_t kMaxRules = TPPLFM_MAX_RULES;
constexpr size_t kRuleMax = 254;
constexpr size_t kNameMax = 4096;
constexpr size_t kListingErrorMax = 63;
constexpr size_t kLegacyTextMax = 4159;
constexpr size_t kResumeTextMax = 4607;

// Names and paths live in one text block of the model (each NUL-terminated), so a
// listing costs no allocation per entry and sorting touches little memory.
struct entry {
  size_t name_off;
  size_t path_off;
  uint32_t name_len;  // the normalised name, one path component
  uint32_t path_len;
  int64_t size;      // -1 when not given
  int64_t mtime_ms;  // -1 when not given
  uint8_t kind;      // classification of the name, fixed once loaded
  bool folder;
  bool hidden;       // for files, while the presented list is valid
};

struct model {
  char err[kErrCap] = {0};
  bool has_backend_id = false;
  std::string backend_id;
  bool has_folder_path = false;
  std::string folder_path;
  bool rules_set = false;  // until then the defaults are in force
  std::vector<std::string> rules;
  std::vector<entry> list;
  std::vector<char> text;  // names and paths of list
  bool loaded = false;
  bool has_listing_error = false;
  std::string listing_error;
  std::vector<uint32_t> presented;
  bool presented_valid = false;
  uint32_t sort_by = 0;
  uint32_t sort_desc = 0;
  std::string result_json;
  std::string scratch;  // the text an item id hashes, kept for its capacity
};

extern model g;

inline std::string_view name_of(const entry& e) { return {g.text.data() + e.name_off, e.name_len}; }
inline const char* name_cstr(const entry& e) { return g.text.data() + e.name_off; }
inline std::string_view path_of(const entry& e) { return {g.text.data() + e.path_off, e.path_len}; }

int fail(int code, const char* msg);  // writes the last error, returns code
int classify_name(std::string_view name);
bool is_hidden(std::string_view name);
// Rebuilds the presented list when invalid; false when memory ran out.
bool ensure_presented();
// Whether a hidden rule matches a file entry's name.
bool hidden_file(const entry& e);
// Drops every entry, the result document, the presented list and the listing error.
void clear_listing();

int natural_cmp(std::string_view a, std::string_view b);
// A key of cap bytes whose byte order never contradicts natural_cmp: a smaller key
// means a smaller name, equal names give equal keys, and only equal keys need the
// full comparison.
void natural_key(std::string_view name, unsigned char* out, size_t cap);
// Base64 with the model's cutting rule: a group that does not fit is left out with
// everything after it; the terminator takes the last byte when the text fills it.
void b64_encode(const unsigned char* in, size_t n, char* out, size_t cap);
// The stable string hash; 0 for text that is not valid UTF-8.
int32_t stable_hash(const char* text);

}  // namespace tpplfm

#endif
