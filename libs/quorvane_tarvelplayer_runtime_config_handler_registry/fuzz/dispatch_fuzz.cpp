// Dispatch's checks of a record's answer, with the answer taken from the input.
#include <cstdint>
#include <cstring>
#include <string>

#include "tpjson.h"
#include "tprch.h"

namespace {

std::string g_answer;

int answer(char* out, int cap) {
  size_t n = g_answer.size() < (size_t)cap - 1 ? g_answer.size() : (size_t)cap - 1;
  memcpy(out, g_answer.data(), n);
  out[n] = 0;
  return 0;
}
int v(const quorvane_io*, const char*, char* out, int cap) { return answer(out, cap); }
int l(const quorvane_io*, const char*, const char*, char* out, int cap) { return answer(out, cap); }
int s(const quorvane_io*, const char*, const char*, char* out, int cap) { return answer(out, cap); }
int d(const quorvane_io*, const char*, const char*, char* out, int cap) { return answer(out, cap); }

const tprch_handler k_rec = {"SMB2", 0x27, v, l, s, d};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (tprch_count() == 0) {
    tprch_register(&k_rec);
    tprch_set_id_seed(1);
  }
  g_answer.assign(reinterpret_cast<const char*>(data), size);
  const char* st = "{\"RuntimeType\":\"SMB2\",\"Password\":\"hunter22\"}";
  if (tprch_list(st, "") == 0) {
    // The written-back items array is the answer's (up to its NUL), each number with
    // its own text.
    tpjson::Document raw;
    if (!raw.parse(g_answer.c_str(), strlen(g_answer.c_str()), tpjson::READ_NUMBER_AS_RAW)) __builtin_trap();
    tpjson::Value items = raw.root().is_arr() ? raw.root() : raw.root().get("items");
    if (tpjson::to_string(items, tpjson::Utf8::Pass) != tprch_result()) __builtin_trap();
    // It must itself pass the checks.
    g_answer = tprch_result();
    if (tprch_list(st, "") != 0 || g_answer != tprch_result()) __builtin_trap();
  }
  g_answer.assign(reinterpret_cast<const char*>(data), size);
  tprch_stream_url(st, "{}");
  tprch_download(st, "{}");
  tprch_validate(st);
  return 0;
}
