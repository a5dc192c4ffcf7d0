// Shared fixtures: a scripted transport and small device descriptions.
#pragma once
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "internal.h"
#include "quorvane_transport.h"
#include "tpdmc.h"

namespace dlnatest {

// rc is the transport's result and status the HTTP one. When rc is not 0, body carries the error
// text instead of a page.
struct Reply {
  int rc = 0;
  int64_t status = 200;
  std::string body;
};
struct Posted {
  std::string url, body, content_type;
};

// A plain quorvane_io whose answers come from a function.
struct Scripted {
  // An unset function makes the request fail with rc 1 and "no get" or "no post".
  std::function<Reply(const std::string& url)> get;
  std::function<Reply(const Posted&)> post;
  std::vector<Posted> posts;
  int gets = 0;
  quorvane_io io{};

  // The callbacks are plain function pointers and find their object through ctx. A copied or moved
  // Scripted would still point at the old one, so keep it in place while its io is in use.
  Scripted() {
    io.ctx = this;
    io.http_get = [](void* c, const char* url, char** body, int64_t* st, char** err) -> int {
      auto* s = static_cast<Scripted*>(c);
      // Counted before the answer is chosen, so failed requests count as well.
      s->gets++;
      Reply r = s->get ? s->get(url) : Reply{1, 0, "no get"};
      return s->give(r, body, st, err);
    };
    io.http_post = [](void* c, const char* url, const char* b, const char* ct, char** body, int64_t* st,
                      char** err) -> int {
      auto* s = static_cast<Scripted*>(c);
      // The strings are copied because the record outlives the call; null body or content type
      // becomes empty.
      s->posts.push_back({url, b ? b : "", ct ? ct : ""});
      Reply r = s->post ? s->post(s->posts.back()) : Reply{1, 0, "no post"};
      return s->give(r, body, st, err);
    };
    io.free_buf = [](void*, void* p) { free(p); };
  }
  // Exactly one of body and err is set, and the caller owns it and returns it through free_buf,
  // which matches strdup with free. strdup stops at a NUL byte, so binary bodies would be cut
  // short.
  int give(const Reply& r, char** body, int64_t* st, char** err) {
    *st = r.status;
    if (r.rc) {
      *err = strdup(r.body.c_str());
      *body = nullptr;
      return r.rc;
    }
    *body = strdup(r.body.c_str());
    *err = nullptr;
    return 0;
  }
};

// The ContentDirectory service is present whatever the type, even for a renderer, and extra
// follows it in the same list. The arguments are inserted unescaped.
inline std::string description(const std::string& udn, const std::string& type, const std::string& control,
                               const std::string& extra = "") {
  return "<?xml version=\"1.0\"?><root xmlns=\"urn:schemas-upnp-org:device-1-0\"><device><deviceType>" + type +
         "</deviceType><friendlyName>Shelf</friendlyName><manufacturer>M</manufacturer><modelName>X</modelName>"
         "<UDN>" + udn + "</UDN><serviceList><service><serviceType>urn:schemas-upnp-org:service:ContentDirectory:1"
         "</serviceType><controlURL>" + control + "</controlURL></service>" + extra +
         "</serviceList></device></root>";
}

inline std::string alive(const std::string& usn, const std::string& location, int max_age = 1800) {
  return "NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nNT: upnp:rootdevice\r\nNTS: ssdp:alive\r\nUSN: " + usn +
         "\r\nLOCATION: " + location + "\r\nCACHE-CONTROL: max-age=" + std::to_string(max_age) + "\r\n\r\n";
}

// inner goes in as raw XML, so DIDL-Lite inside a Result has to pass through esc first.
inline std::string soap_ok(const std::string& action, const std::string& inner) {
  return "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body><u:" +
         action + "Response xmlns:u=\"urn:schemas-upnp-org:service:ContentDirectory:1\">" + inner + "</u:" + action +
         "Response></s:Body></s:Envelope>";
}

// An empty desc omits the errorDescription element altogether instead of sending it empty.
inline std::string soap_fault(const std::string& code, const std::string& desc) {
  return "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body><s:Fault><faultcode>s:Client"
         "</faultcode><detail><UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\"><errorCode>" + code +
         "</errorCode>" + (desc.empty() ? "" : "<errorDescription>" + desc + "</errorDescription>") +
         "</UPnPError></detail></s:Fault></s:Body></s:Envelope>";
}

// Escapes DIDL-Lite for carrying inside a Result.
inline std::string esc(const std::string& s) {
  std::string o;
  // One pass over the input, so the ampersands it adds are not escaped again: "<a&b" becomes
  // "&lt;a&amp;b".
  for (char c : s) {
    if (c == '<') o += "&lt;";
    else if (c == '>') o += "&gt;";
    else if (c == '&') o += "&amp;";
    else if (c == '"') o += "&quot;";
    else o += c;
  }
  return o;
}

// Nothing is installed afterwards, so a test must choose its transport itself.
inline void reset_library() {
  tpdmc_devices_clear();
  tpdmc_cache_clear();
  tpdmc_cast_clear();
  tpdmc_fake_reset();
  // The null value resets every setting, not only browse_page.
  tpdmc_config("browse_page", nullptr);
  tpdmc_set_io(nullptr);
}

}  // namespace dlnatest
