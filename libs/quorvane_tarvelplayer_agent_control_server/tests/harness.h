// Small helpers shared by the tests: raw HTTP exchanges in process or over a socket.
#ifndef TPCTL_TEST_HARNESS_H
#define TPCTL_TEST_HARNESS_H

#include <string>
#include <string_view>

#include "tpctl.h"
#include "tpjson.h"

struct Resp {
  int status = 0;
  std::string head;  // status line and headers
  std::string body;
  std::string raw;

  // The value of a header (first occurrence, name matched exactly), or "" when absent.
  std::string header(const std::string& name) const {
    std::string key = "\r\n" + name + ": ";
    size_t p = head.find(key);
    if (p == std::string::npos) return "";
    p += key.size();
    return head.substr(p, head.find("\r\n", p) - p);
  }
  bool has_header(const std::string& name) const { return head.find("\r\n" + name + ":") != std::string::npos; }
  // A member of a JSON body, written compact ("" when absent or not JSON).
  std::string json(const char* key) const {
    tpjson::Document d;
    if (!d.parse(body)) return "";
    tpjson::Value v = d.root().get(key);
    if (!v) return "";
    return v.is_str() ? std::string(v.get_str()) : tpjson::to_string(v);
  }
};

inline Resp split_response(const std::string& raw) {
  Resp r;
  r.raw = raw;
  size_t end = raw.find("\r\n\r\n");
  r.head = raw.substr(0, end == std::string::npos ? raw.size() : end);
  if (end != std::string::npos) r.body = raw.substr(end + 4);
  if (raw.size() > 12 && raw.compare(0, 9, "HTTP/1.1 ") == 0) r.status = std::stoi(raw.substr(9, 3));
  return r;
}

inline std::string build_request(const std::string& method, const std::string& target, const std::string& headers,
                                 const std::string* body) {
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers;
  if (body) req += "Content-Length: " + std::to_string(body->size()) + "\r\n";
  req += "\r\n";
  if (body) req += *body;
  return req;
}

inline Resp dispatch_raw(tpctl_server* s, const std::string& raw) {
  char* out = nullptr;
  size_t len = 0;
  if (tpctl_dispatch_http(s, raw.data(), raw.size(), &out, &len) != 0) return Resp();
  std::string text(out, len);
  tpctl_free(out);
  return split_response(text);
}

// headers: complete lines ending in CRLF. A null body sends none.
inline Resp dispatch(tpctl_server* s, const std::string& method, const std::string& target,
                     const std::string& headers = "", const char* body = nullptr) {
  std::string b = body ? body : "";
  return dispatch_raw(s, build_request(method, target, headers, body ? &b : nullptr));
}

inline std::string bearer(const std::string& token) { return "Authorization: Bearer " + token + "\r\n"; }

#endif
