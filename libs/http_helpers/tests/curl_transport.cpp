#include "curl_transport.h"

#include <curl/curl.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

struct Call {
  quorvane_on_header_fn on_header = nullptr;
  quorvane_on_body_fn on_body = nullptr;
  void* ctx = nullptr;
  bool stopped = false;
  long status = 0;
};

size_t header_cb(char* data, size_t size, size_t n, void* user) {
  Call* c = static_cast<Call*>(user);
  size_t len = size * n;
  std::string line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  if (c->stopped || line.empty()) return len;
  if (line.rfind("HTTP/", 0) == 0) {
    size_t sp = line.find(' ');
    c->status = sp == std::string::npos ? 0 : std::strtol(line.c_str() + sp + 1, nullptr, 10);
    std::string code = std::to_string(c->status);
    if (c->on_header && c->on_header(c->ctx, ":status", code.c_str())) c->stopped = true;
    return len;
  }
  size_t colon = line.find(':');
  if (colon == std::string::npos) return len;
  std::string name = line.substr(0, colon);
  size_t v = colon + 1;
  while (v < line.size() && (line[v] == ' ' || line[v] == '\t')) ++v;
  std::string value = line.substr(v);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
  if (c->on_header && c->on_header(c->ctx, name.c_str(), value.c_str())) c->stopped = true;
  return len;
}

size_t body_cb(char* data, size_t size, size_t n, void* user) {
  Call* c = static_cast<Call*>(user);
  size_t len = size * n;
  if (c->stopped) return 0;  // ends the transfer
  if (c->on_body && c->on_body(c->ctx, data, len)) {
    c->stopped = true;
    return 0;
  }
  return len;
}

int request(void*, const quorvane_http_request* req, int64_t* status_out, char** err_out) {
  if (status_out) *status_out = 0;
  if (err_out) *err_out = nullptr;
  if (!req || !req->method || !req->url) {
    if (err_out) *err_out = strdup("bad request");
    return -1;
  }
  Call c;
  quorvane_http_request_callbacks(req, &c.on_header, &c.on_body, &c.ctx);
  CURL* h = curl_easy_init();
  curl_slist* lines = nullptr;
  for (uint64_t i = 0; i < req->header_count; ++i)
    if (req->headers[i]) lines = curl_slist_append(lines, req->headers[i]);
  curl_easy_setopt(h, CURLOPT_URL, req->url);
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req->method);
  if (std::strcmp(req->method, "HEAD") == 0) curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  if (req->body && req->body_len) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, req->body);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(req->body_len));
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, lines);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, header_cb);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &c);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, body_cb);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &c);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, long(req->timeout_ms > 0 ? req->timeout_ms : 30000));
  CURLcode rc = curl_easy_perform(h);
  curl_slist_free_all(lines);
  curl_easy_cleanup(h);
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && c.stopped)) {
    if (err_out) *err_out = strdup(curl_easy_strerror(rc));
    return -1;
  }
  if (status_out) *status_out = c.status;
  return 0;
}

void free_buf(void*, void* p) { std::free(p); }

quorvane_http g_table = {32, 1, nullptr, request, free_buf};

}  // namespace

quorvane_http* test_curl_http() { return &g_table; }
