// The exported C functions of one media-server plug-in. Included once by each
// plug-in after it defines MS_P(name) to paste its prefix and MS_T to its traits.
#pragma once
#include "ms_impl.h"

// Gives one Ms instantiation its C symbols, with MS_P adding the plug-in's prefix. The validate,
// list, stream_url and download functions fetch the selected transport and pass their handler
// through exported(), which also serves callers that bring no buffer; the rest forward straight to
// MsX. Error and result texts stay in per-thread strings, so last_error and result_json must be
// called on the thread that made the call.
#define MS_API extern "C" __attribute__((visibility("default")))
using MsX = ms::Ms<MS_T>;

MS_API const tprch_handler* tprch_get(void) { return &MsX::handler; }
MS_API const char* MS_P(version)(void) { return "1.0.0"; }
MS_API const char* MS_P(last_error)(void) { return MsX::t_error().c_str(); }
MS_API const char* MS_P(result_json)(void) { return MsX::t_result().c_str(); }
MS_API const char* MS_P(runtime_type)(void) { return MS_T::runtime_type; }
// The handler table in ms_impl.h carries the same number, so both places must change together.
MS_API int MS_P(caps)(void) { return 0x33; }
MS_API int MS_P(set_io)(const quorvane_io* io) { return MsX::set_io(io); }
MS_API int MS_P(use_fake)(void) { return MsX::use_fake(); }
MS_API int MS_P(validate)(const char* s, char* out, int cap) {
  const quorvane_io* io = MsX::selected();
  return MsX::exported([&](char* o, int c) { return MsX::h_validate(io, s, o, c); }, out, cap);
}
MS_API int MS_P(list)(const char* s, const char* folder, char* out, int cap) {
  const quorvane_io* io = MsX::selected();
  return MsX::exported([&](char* o, int c) { return MsX::h_list(io, s, folder, o, c); }, out, cap);
}
MS_API int MS_P(stream_url)(const char* s, const char* entry, char* out, int cap) {
  const quorvane_io* io = MsX::selected();
  return MsX::exported([&](char* o, int c) { return MsX::h_stream_url(io, s, entry, o, c); }, out, cap);
}
MS_API int MS_P(download)(const char* s, const char* arg, char* out, int cap) {
  const quorvane_io* io = MsX::selected();
  return MsX::exported([&](char* o, int c) { return MsX::h_download(io, s, arg, o, c); }, out, cap);
}
MS_API int MS_P(allow_writes)(int flag) { return MsX::allow_writes(flag); }
// The returned pointer is null when the settings are refused. Otherwise it points at a per-thread
// string shared with redact, so a later call to either one on this thread overwrites the text;
// copy it first.
MS_API const char* MS_P(full_url)(const char* s) { return MsX::full_url(s); }
MS_API int MS_P(parse_items)(const char* body, char* out, int cap) { return MsX::parse_items_export(body, out, cap); }
MS_API const char* MS_P(redact)(const char* text) { return MsX::redact_export(text); }
// Clears the cached sign-ins of this plug-in, so the next call with a user name signs in again.
// Fake routes and the selected transport stay as they are.
MS_API void MS_P(forget_tokens)(void) { MsX::cache_clear(); }
MS_API void MS_P(fake_reset)(void) { MsX::fake_reset(); }
MS_API int MS_P(fake_set)(const char* m, const char* u, int64_t st, const char* body) {
  return MsX::fake_set(m, u, st, body);
}
MS_API int MS_P(fake_fail)(const char* m, const char* u, const char* e) { return MsX::fake_fail(m, u, e); }
MS_API int MS_P(fake_calls)(const char* m, const char* u) { return MsX::fake_calls(m, u); }
MS_API const char* MS_P(fake_last_body)(const char* u) { return MsX::fake_last_body(u); }
MS_API const char* MS_P(fake_last_url)(void) { return MsX::fake_last_url(); }
MS_API const quorvane_io* MS_P(io_fake)(void) { return &MsX::g_fake; }
