// Loads one media-server plug-in and resolves its exports by prefix, so one
// table of cases runs against both libraries.
#pragma once
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "quorvane_transport.h"
#include "tprch.h"

// Opens a plug-in with dlopen and keeps typed pointers to its exports, so a test calls either
// library through the same names. get_lib hands out one record per library for the life of the
// process: it sets the prefix, then fills the pointers through sym. Tests check h first, because
// the pointers stay null when loading fails. signin and api build the URLs that a test arms in the
// fake, so they have to match the plug-in's requests exactly.
struct MsLib {
  std::string name, prefix, rt;
  bool jelly = false;
  void* h = nullptr;
  const tprch_handler* (*get)() = nullptr;
  const char* (*last_error)() = nullptr;
  const char* (*result_json)() = nullptr;
  int (*set_io)(const quorvane_io*) = nullptr;
  int (*use_fake)() = nullptr;
  int (*validate)(const char*, char*, int) = nullptr;
  int (*list)(const char*, const char*, char*, int) = nullptr;
  int (*stream_url)(const char*, const char*, char*, int) = nullptr;
  int (*download)(const char*, const char*, char*, int) = nullptr;
  int (*allow_writes)(int) = nullptr;
  const char* (*full_url)(const char*) = nullptr;
  int (*parse_items)(const char*, char*, int) = nullptr;
  const char* (*redact)(const char*) = nullptr;
  void (*forget_tokens)() = nullptr;
  void (*fake_reset)() = nullptr;
  int (*fake_set)(const char*, const char*, int64_t, const char*) = nullptr;
  int (*fake_fail)(const char*, const char*, const char*) = nullptr;
  int (*fake_calls)(const char*, const char*) = nullptr;
  const char* (*fake_last_body)(const char*) = nullptr;
  const char* (*fake_last_url)() = nullptr;
  const char* (*fake_last_headers)() = nullptr;
  const quorvane_io* (*io_fake)() = nullptr;

  template <class F>
  void sym(F& f, const std::string& n) {
    f = (F)dlsym(h, n.c_str());
    // Recorded without stopping, so one run names each absent export; the pointer is left null.
    if (!f) ADD_FAILURE() << "missing export " << n;
  }

  static MsLib& get_lib(bool jelly);

  // The sign-in URL for a base.
  std::string signin(const std::string& base) const {
    std::string u = base + "/Users/AuthenticateByName";
    // Jellyfin sends its client name, device and version in the Authorization header instead, so
    // its sign-in URL stays bare.
    if (!jelly)
      u += "?X-Emby-Client=org.tarvel.player&X-Emby-Device-Name=NativeClient&X-Emby-Device-Id=XXXXXX"
           "&X-Emby-Client-Version=1.0";
    return u;
  }
  // A request URL as the fake sees it: Emby over a plain io carries the token.
  std::string api(const std::string& url, const std::string& token) const {
    if (jelly) return url;
    // The token goes last and unencoded: /Items becomes /Items?api_key=T, and /Items?Ids=5 becomes
    // /Items?Ids=5&api_key=T.
    return url + (url.find('?') == std::string::npos ? "?" : "&") + "api_key=" + token;
  }
};

inline MsLib& MsLib::get_lib(bool jelly) {
  static MsLib libs[2];
  MsLib& l = libs[jelly ? 1 : 0];
  // h doubles as the loaded flag, so after a failed dlopen the next call tries again.
  if (l.h) return l;
  l.jelly = jelly;
  l.name = jelly ? "Jellyfin" : "Emby";
  l.prefix = jelly ? "tpjelly_" : "tpemby_";
  l.rt = jelly ? "JELLYFIN" : "EMBY";
  // Both libraries export tprch_get under that same name; RTLD_LOCAL and lookup through h keep
  // them apart.
  l.h = dlopen(jelly ? MS_JELLY_SO : MS_EMBY_SO, RTLD_NOW | RTLD_LOCAL);
  if (!l.h) {
    ADD_FAILURE() << dlerror();
    return l;
  }
  const std::string& p = l.prefix;
  l.sym(l.get, "tprch_get");
  l.sym(l.last_error, p + "last_error");
  l.sym(l.result_json, p + "result_json");
  l.sym(l.set_io, p + "set_io");
  l.sym(l.use_fake, p + "use_fake");
  l.sym(l.validate, p + "validate");
  l.sym(l.list, p + "list");
  l.sym(l.stream_url, p + "stream_url");
  l.sym(l.download, p + "download");
  l.sym(l.allow_writes, p + "allow_writes");
  l.sym(l.full_url, p + "full_url");
  l.sym(l.parse_items, p + "parse_items");
  l.sym(l.redact, p + "redact");
  l.sym(l.forget_tokens, p + "forget_tokens");
  l.sym(l.fake_reset, p + "fake_reset");
  l.sym(l.fake_set, p + "fake_set");
  l.sym(l.fake_fail, p + "fake_fail");
  l.sym(l.fake_calls, p + "fake_calls");
  l.sym(l.fake_last_body, p + "fake_last_body");
  l.sym(l.fake_last_url, p + "fake_last_url");
  l.sym(l.io_fake, p + "io_fake");
  // Resolved for Jellyfin alone; in the Emby record this pointer stays null and must not be
  // called.
  if (jelly) l.sym(l.fake_last_headers, p + "fake_last_headers");
  return l;
}
