// Reads arbitrary bytes in every mode, then checks that what was read writes out and
// reads back the same, through the document and through the owning tree.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tpjson.h"

using namespace tpjson;

namespace {

#define check(cond) \
  ((cond) ? void() : (std::fprintf(stderr, "json_fuzz: check failed at line %d: %s\n", __LINE__, #cond), std::abort()))

const uint32_t kModes[] = {MODE_STRICT, MODE_BUNDLE, MODE_STRINGS, MODE_TEMPLATE, MODE_HANDLER_ARGS, MODE_VALIDATION,
                           READ_ALLOW_INF_NAN | READ_ALLOW_SINGLE_QUOTES | READ_ALLOW_UNQUOTED_NAMES};

void round_trip(const Document& doc, uint32_t mode) {
  Value root = doc.root();
  // Pass keeps every byte and Infinity/NaN are allowed, so this must always succeed.
  Writer w(Utf8::Pass, WRITE_ALLOW_INF_NAN);
  w.value(root);
  check(w.ok());
  const std::string first = w.str();

  // The owning tree writes the same text.
  Writer wm(Utf8::Pass, WRITE_ALLOW_INF_NAN);
  MValue m = MValue::from(root);
  write(wm, m);
  check(wm.ok() && wm.str() == first);
  MValue copy = m;
  check(to_string(copy, Utf8::Pass) == to_string(m, Utf8::Pass));

  // Reading our output back in the same kind of mode gives the same output again
  // (comments, BOM, quotes and trailing commas are gone; what is left is plain JSON).
  uint32_t again = (mode & (READ_NUMBER_AS_RAW | READ_ALLOW_INVALID_UNICODE | READ_ALLOW_INF_NAN));
  Document back;
  check(back.parse(first, again));
  Writer w2(Utf8::Pass, WRITE_ALLOW_INF_NAN);
  w2.value(back.root());
  check(w2.ok() && w2.str() == first);

  // Strict input is valid UTF-8 throughout, so Refuse must succeed; Replace always does
  // and yields valid UTF-8.
  if (mode == MODE_STRICT) {
    bool ok = false;
    std::string strict = to_string(root, Utf8::Refuse, &ok);
    check(ok && strict == first);
  }
  Writer wr(Utf8::Replace, WRITE_INF_NAN_AS_NULL);
  wr.value(root);
  check(wr.ok() && is_valid_utf8(wr.str()));
  Document replaced;
  check(replaced.parse(wr.str(), mode & (READ_NUMBER_AS_RAW | READ_ALLOW_INF_NAN)));  // raw NaN stays NaN
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* text = reinterpret_cast<const char*>(data);
  for (uint32_t mode : kModes) {
    Document doc;
    if (doc.parse(text, size, mode)) {
      check(doc.end_pos() <= size);
      check((mode & READ_STOP_WHEN_DONE) || doc.end_pos() == size);
      round_trip(doc, mode);
    } else {
      check(doc.error_pos() <= size);
      check(doc.error_msg()[0] != '\0');
      check(!doc.root());
    }
  }
  return 0;
}
