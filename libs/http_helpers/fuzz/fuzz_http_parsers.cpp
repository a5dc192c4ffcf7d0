// Header and range parsing on arbitrary bytes: the parsers stay inside their
// input, and the fake file route only ever answers bytes of its file.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "quorvane_http_helpers.h"

namespace {

struct Seen {
  int64_t status = 0;
  std::string content_range;
  std::string body;
};

int on_header(void* ctx, const char* name, const char* value) {
  auto* s = static_cast<Seen*>(ctx);
  if (std::strcmp(name, "Content-Range") == 0) s->content_range = value;
  return 0;
}

int on_body(void* ctx, const void* data, uint64_t len) {
  static_cast<Seen*>(ctx)->body.append(static_cast<const char*>(data), len);
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  const char* t = text.c_str();  // cut at the first zero byte

  int64_t f, l, total;
  if (quorvane_content_range(t, &f, &l, &total) == 0) {
    if (f != -1 && l != -1 && l < f) std::abort();
  }
  quorvane_method_ok(t);
  char line[64];
  quorvane_header_line("X-Fuzz", t, line, sizeof line);

  // The input as a header block and as request header lines.
  quorvane_buf block{};
  quorvane_buf_add(&block, data, size);
  quorvane_hdrs_get(&block, "content-range");
  quorvane_hdrs_get(&block, "");
  std::vector<std::string> lines;
  for (size_t pos = 0; pos <= text.size();) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) nl = text.size();
    lines.push_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
  std::vector<const char*> ptrs;
  for (const auto& s : lines) ptrs.push_back(s.c_str());
  quorvane_http_request req{};
  req.struct_size = 128;
  req.method = "GET";
  req.url = "http://fuzz/file";
  req.headers = ptrs.data();
  req.header_count = ptrs.size();
  quorvane_header_get(&req, "range");

  // A file route answering the input's Range lines.
  static const std::string file = "0123456789abcdefghijklmnopqrstuvwxyz";
  quorvane_fake_reset();
  quorvane_fake_file("http://fuzz/file", file.data(), file.size(), size ? data[0] % 3 : 0);
  Seen seen;
  req.on_header = on_header;
  req.on_body = on_body;
  req.ctx = &seen;
  int64_t status = 0;
  char* err = nullptr;
  quorvane_http* h = quorvane_http_fake();
  if (h->request(h->ctx, &req, &status, &err) == 0) {
    if (status == 200 && seen.body != file) std::abort();
    if (status == 416 && !seen.body.empty()) std::abort();
    if (status == 206) {
      int64_t a, b, n;
      if (quorvane_content_range(seen.content_range.c_str(), &a, &b, &n) != 0) std::abort();
      if (n != int64_t(file.size()) || b >= n || seen.body != file.substr(size_t(a), size_t(b - a + 1)))
        std::abort();
    }
  }
  std::free(err);

  // A collector with a cap from the input never keeps more than the cap.
  quorvane_collect c;
  quorvane_collect_init(&c, size ? data[0] : 0);
  for (size_t off = 0; off < size; off += 7)
    if (quorvane_collect_body(&c, data + off, size - off < 7 ? size - off : 7)) break;
  if (c.cap && c.body.len > c.cap) std::abort();
  quorvane_collect_free(&c);
  quorvane_buf_free(&block);
  return 0;
}
