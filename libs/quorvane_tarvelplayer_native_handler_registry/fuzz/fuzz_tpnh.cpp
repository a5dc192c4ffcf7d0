// Feeds one input to every JSON-reading entry point: scan, arguments, item, validation answer.
#include <cstdint>
#include <cstring>
#include <string>

#include "tpnh.h"

namespace {
// Set anew before each tpnh_invoke; answer_cb hands it out as the validation service's reply.
std::string g_answer;

int answer_cb(const char*, const char*, char* out, int cap, void*) {
  // An answer larger than cap is not copied; the needed size is returned instead of 0.
  if (g_answer.size() > static_cast<size_t>(cap)) return static_cast<int>(g_answer.size());
  std::memcpy(out, g_answer.data(), g_answer.size());
  return 0;
}

int uuid_cb(char* out, int, void*) {
  // A fixed id keeps runs repeatable, so the same input takes the same path.
  std::strcpy(out, "id");
  return 0;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);  // a NUL ends the C text early
  const char* s = text.c_str();
  tpnh_init();
  tpnh_set_context("AppVersion", "1.0.0");
  tpnh_set_context("NewServerTemplate", s);
  tpnh_set_validation_cb(answer_cb, nullptr);
  tpnh_set_uuid_cb(uuid_cb, nullptr);

  tpnh_scan_template(s);
  for (int i = 0; i < tpnh_required_count(); ++i) tpnh_required_refs(tpnh_required(i));
  tpnh_missing_count();

  // The first handler edits the item, the second passes the template on, and the third sends the
  // settings through answer_cb and reads the reply.
  const char* handlers[] = {"StringReplacement_Version", "NewServer", "ValidateMediaServerSettings"};
  for (const char* h : handlers) {
    tpnh_invoke_begin(h);
    tpnh_arg_set_json(s);
    tpnh_arg_set_item(s);
    tpnh_item_get(text.substr(0, 16).c_str());
    g_answer = text;
    tpnh_invoke();
    tpnh_result_json();
    tpnh_out_json();
    tpnh_out_item_json();
  }
  tpnh_shutdown();
  return 0;
}
