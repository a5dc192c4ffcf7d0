/*
 * Runs one blocking HTTP exchange through libcurl and passes the answer on to the request's
 * callbacks. request sets up a Call on its stack and gives it to header_cb and body_cb, which
 * share it to track the status, a stop asked for by the caller and headers held back. When
 * redirects are followed, flush_held releases the last response's headers before its first body
 * bytes, or after the transfer if there were none. The redirect switch and the CA path are
 * process-wide and are read anew for each request.
 */
#include "curl_transport.h"

#include <curl/curl.h>

#include <cstdlib>
#include <cstring>
#include <atomic>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace {

std::atomic<bool> g_follow{false};
std::mutex g_ca_lock;
std::string g_ca;

struct Call {
  quorvane_on_header_fn on_header = nullptr;
  quorvane_on_body_fn on_body = nullptr;
  void* ctx = nullptr;
  // Set once a caller's callback returns nonzero; no callback runs after that.
  bool stopped = false;
  long status = 0;
  // With redirects followed: the headers of the response seen last, held back
  // until its body starts or the exchange ends.
  bool hold = false;
  std::vector<std::pair<std::string, std::string>> held;
};

void flush_held(Call* c) {
  if (!c->hold) return;
  // Cleared first, so the headers go out once and any trailers after the body are passed on
  // directly.
  c->hold = false;
  std::string code = std::to_string(c->status);
  if (c->on_header && c->on_header(c->ctx, ":status", code.c_str())) {
    c->stopped = true;
    return;
  }
  for (auto& h : c->held)
    if (c->on_header && c->on_header(c->ctx, h.first.c_str(), h.second.c_str())) {
      c->stopped = true;
      return;
    }
}

size_t header_cb(char* data, size_t size, size_t n, void* user) {
  Call* c = static_cast<Call*>(user);
  size_t len = size * n;
  // libcurl's header data is not zero-terminated, hence the copy by length.
  std::string line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  if (c->stopped || line.empty()) return len;
  if (line.rfind("HTTP/", 0) == 0) {
    size_t sp = line.find(' ');
    // For "HTTP/1.1 200 OK" the space is at index 8, and strtol reads 200 and stops at the next
    // space.
    c->status = sp == std::string::npos ? 0 : std::strtol(line.c_str() + sp + 1, nullptr, 10);
    if (c->hold) {
      // A new status line replaces the head held so far: after a 302 and then a 200, just the
      // 200's headers remain.
      c->held.clear();
      return len;
    }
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
  if (c->hold) {
    c->held.emplace_back(name, value);
    return len;
  }
  if (c->on_header && c->on_header(c->ctx, name.c_str(), value.c_str())) c->stopped = true;
  return len;
}

size_t body_cb(char* data, size_t size, size_t n, void* user) {
  Call* c = static_cast<Call*>(user);
  size_t len = size * n;
  flush_held(c);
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
  // CUSTOMREQUEST changes only the method word; without NOBODY libcurl would wait for a body that
  // a HEAD answer never has.
  if (std::strcmp(req->method, "HEAD") == 0) curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  if (req->body && req->body_len) {
    // libcurl does not copy POSTFIELDS, so the caller's body must stay valid until the transfer
    // ends.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, req->body);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(req->body_len));
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, lines);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, header_cb);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &c);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, body_cb);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &c);
  // Keeps libcurl from using signals for timeouts, which is unsuitable in threaded programs.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, long(req->timeout_ms > 0 ? req->timeout_ms : 30000));
  if (req->username && req->password) {
    curl_easy_setopt(h, CURLOPT_HTTPAUTH, long(CURLAUTH_BASIC));
    curl_easy_setopt(h, CURLOPT_USERNAME, req->username);
    curl_easy_setopt(h, CURLOPT_PASSWORD, req->password);
  }
  if (g_follow) {
    c.hold = true;
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
    // A redirected PROPFIND stays a PROPFIND, as with the platform URL session.
    curl_easy_setopt(h, CURLOPT_POSTREDIR, long(CURL_REDIR_POST_ALL));
  }
  std::string ca;
  {
    // Copies the path under the lock, so the lock is not held during the transfer.
    std::lock_guard<std::mutex> lk(g_ca_lock);
    ca = g_ca;
  }
  if (!ca.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, ca.c_str());
  CURLcode rc = curl_easy_perform(h);
  // An answer without a body, such as one to HEAD, may never reach body_cb, so its held headers go
  // out here. A failed transfer delivers none of them.
  if (rc == CURLE_OK) flush_held(&c);
  curl_slist_free_all(lines);
  curl_easy_cleanup(h);
  // When the caller stops the transfer, body_cb returns 0 and libcurl reports a write error. That
  // counts as success, and the status is still returned.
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

void test_curl_follow_redirects(bool on) { g_follow = on; }

void test_curl_ca_file(const char* path) {
  std::lock_guard<std::mutex> lk(g_ca_lock);
  g_ca = path ? path : "";
}
