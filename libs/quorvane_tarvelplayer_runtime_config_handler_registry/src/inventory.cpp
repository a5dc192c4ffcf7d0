// The legacy runtime-type inventory.
#include <cstring>
#include <new>

#include "internal.h"
#include "tables.h"

namespace tprch {

namespace {
// Serves a fixed table of 33 rows and nine text columns, either one field at a time or as a single
// JSON array. These names are matched by position with the f entries of k_inv, so lookup by name
// and the JSON keys both depend on their order.
const char* const k_fields[9] = {"runtime_type", "status", "repo", "row", "legacy_class",
                                 "legacy_caps", "ios", "uwp", "note"};
}

int known_count() { return 33; }
// Because i is unsigned, a negative argument turns into a large number and also gives the empty
// string.
const char* known(unsigned i) { return i < 33 ? k_inv[i].f[0] : ""; }

}  // namespace tprch

using namespace tprch;

extern "C" {

TPRCH_API int tprch_inventory_count(void) { return 33; }

// Returns the row number that tprch_inventory_field expects, or -1, for which that function
// returns an empty string.
TPRCH_API int tprch_inventory_find(const char* runtime_type) {
  if (!runtime_type) return -1;
  for (int i = 0; i < 33; i++)
    if (strcmp(k_inv[i].f[0], runtime_type) == 0) return i;
  return -1;
}

TPRCH_API const char* tprch_inventory_field(int row, const char* field) {
  if (row < 0 || row >= 33 || !field) return "";
  for (int f = 0; f < 9; f++)
    if (strcmp(k_fields[f], field) == 0) return k_inv[row].f[f];
  return "";
}

TPRCH_API int tprch_inventory_json(void) {
  clear_error();
  try {
    std::string out = "[";
    for (int i = 0; i < 33; i++) {
      if (i) out += ',';
      out += '{';
      for (int f = 0; f < 9; f++) {
        if (f) out += ',';
        json_str(out, k_fields[f]);
        out += ':';
        // Columns 6 and 7, ios and uwp, become JSON booleans: text starting with '1' gives true
        // and anything else false. The other columns are written as strings.
        if (f == 6 || f == 7)
          out += k_inv[i].f[f][0] == '1' ? "true" : "false";
        else
          json_str(out, k_inv[i].f[f]);
      }
      out += '}';
    }
    out += ']';
    if (!set_result(out)) return fail(-8, "out of memory");
    return 0;
  } catch (const std::bad_alloc&) {
    return fail(-8, "out of memory");
  }
}

}  // extern "C"
