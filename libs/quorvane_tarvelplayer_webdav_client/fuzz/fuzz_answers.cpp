// Content-Range reading, and the write and range requests against a server
// whose status line, headers (Location, Content-Range, Content-Length) and
// body come from the input. Layout: text up to the first LF is parsed as a
// Content-Range; then 2 bytes of status, header lines up to an empty line,
// and the body.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tpwd_internal.h"

namespace {

// Filled once per input and then replayed for every request, so all the operations below meet the
// same answer.
struct Answer {
  int64_t status = 0;
  std::string headers, body;
} g_answer;

// Plays the server by calling the client's callbacks directly: the status first, as ":status",
// then the headers, then the body. A non-zero return from a callback ends the delivery, yet the
// request itself still reports success.
int answer_request(void*, const quorvane_http_request* req, int64_t* status, char** err) {
  *err = nullptr;
  *status = g_answer.status;
  quorvane_on_header_fn oh;
  quorvane_on_body_fn ob;
  void* ctx;
  quorvane_http_request_callbacks(req, &oh, &ob, &ctx);
  std::string code = std::to_string(g_answer.status);
  if (oh && oh(ctx, ":status", code.c_str())) return 0;
  size_t pos = 0;
  while (pos < g_answer.headers.size()) {
    size_t eol = g_answer.headers.find('\n', pos);
    if (eol == std::string::npos) eol = g_answer.headers.size();
    std::string line = g_answer.headers.substr(pos, eol - pos);
    pos = eol + 1;
    size_t colon = line.find(':');
    // Lines without a colon are skipped. The value keeps any space after the colon, so the client
    // has to cope with it.
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon), value = line.substr(colon + 1);
    if (oh && oh(ctx, name.c_str(), value.c_str())) return 0;
  }
  // Pieces of 1000 bytes make the client assemble the body over several calls: 2500 bytes arrive
  // as 1000, 1000 and 500.
  for (size_t off = 0; ob && off < g_answer.body.size(); off += 1000)
    if (ob(ctx, g_answer.body.data() + off, std::min<size_t>(1000, g_answer.body.size() - off))) break;
  return 0;
}
void answer_free(void*, void* p) { free(p); }
const quorvane_http g_table = {32, 1, nullptr, answer_request, answer_free};

// Holds for every operation: the code lies in -11..0 and the error text is terminated within its
// array.
void check(const tpwd_result& r, int rc) {
  if (rc > 0 || rc < -11 || memchr(r.error, 0, sizeof r.error) == nullptr) abort();
  if (rc == 0 && r.data_len > r.data_cap) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string in(reinterpret_cast<const char*>(data), size);
  size_t lf = in.find('\n');
  std::string cr = in.substr(0, lf);
  int64_t s = 0, e = 0, t = 0;
  int prc = tpwd_parse_content_range(cr.c_str(), &s, &e, &t);
  // Start and end are either both given or both negative, and an unknown total is -1.
  if (prc == 0 && ((s < 0) != (e < 0) || t < -1)) abort();
  if (prc != 0 && (s != -1 || e != -1 || t != -1)) abort();
  // The two status bytes must follow the LF.
  if (lf == std::string::npos || in.size() < lf + 3) return 0;
  std::string rest = in.substr(lf + 1);
  // Big-endian, reduced to 0..599: bytes 01 94 give 404.
  g_answer.status = (uint8_t(rest[0]) << 8 | uint8_t(rest[1])) % 600;
  // Searching from 2 keeps status bytes that happen to be LF from counting as the empty line.
  size_t blank = rest.find("\n\n", 2);
  g_answer.headers = rest.substr(2, blank == std::string::npos ? std::string::npos : blank - 2);
  g_answer.body = blank == std::string::npos ? std::string() : rest.substr(blank + 2);

  tpwd_client c;
  tpwd_client_init(&c);
  c.http = &g_table;
  c.armed = 1;
  c.put_probe = 1;
  tpwd_result r;
  tpwd_result_init(&r);
  if (tpwd_c_set_server(&c, "http://host/dav", &r) != 0) abort();
  snprintf(c.put_probe_origin, sizeof c.put_probe_origin, "http://host:80");
  tpwd_result_reset(&r, "f");
  check(r, tpwd_c_simple(&c, &r, "DELETE", "/x"));
  tpwd_result_reset(&r, "f");
  check(r, tpwd_c_simple(&c, &r, "MKCOL", "/x"));
  tpwd_result_reset(&r, "f");
  check(r, tpwd_c_move_copy(&c, &r, "MOVE", "/a/", "/b"));
  tpwd_result_reset(&r, "f");
  check(r, tpwd_c_put(&c, &r, "/a", "xy", 2, 5, 6, 1));
  tpwd_result_reset(&r, "f");
  int rc = tpwd_c_range(&c, &r, "/a", 3, 10);
  check(r, rc);
  // Both ends are included, so 3 to 10 is 8 bytes at most, however long the body is.
  if (rc == 0 && r.data_len > 8) abort();
  tpwd_result_free(&r);
  tpwd_client_free(&c);
  return 0;
}
