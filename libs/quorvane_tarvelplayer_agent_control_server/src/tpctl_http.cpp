// Strict HTTP/1.1 request parser and the response builders.
#include <cstdlib>
#include <cstring>

#include "tpjson.h"
#include "tpctl_internal.h"

namespace {

// Turns the raw bytes of one complete request into a tpctl_http_req and builds response bytes.
// tpctl_http_parse finds the end of the headers, checks the request line, normalizes the path,
// stores the headers, and only then settles how the body is framed, because that depends on the
// stored headers. Parsing failures go through fail, which sets a status and a fixed message the
// caller can send back. The body is allocated here and released by tpctl_http_req_free, while
// header and query lookups work on the parsed text.
const size_t kHeaderBlockMax = 16384;
const size_t kRequestLineMax = 4096;

int fail(int* status, const char** msg, int code, const char* text) {
  *status = code;
  *msg = text;
  return -1;
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::string_view trim(std::string_view v) {
  while (!v.empty() && is_blank(v.front())) v.remove_prefix(1);
  while (!v.empty() && is_blank(v.back())) v.remove_suffix(1);
  return v;
}

int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Returns a pointer to the first CR of the blank line that ends the headers, or null.
const char* find_crlfcrlf(const char* p, size_t n) {
  if (n < 4) return nullptr;
  for (size_t i = 0; i + 4 <= n; ++i) {
    // Searches only where four bytes still fit: with n = 10 and i = 0 it looks at offsets 0 to 6,
    // so hit[3] is at most offset 9.
    const char* hit = static_cast<const char*>(std::memchr(p + i, '\r', n - 3 - i));
    if (!hit) return nullptr;
    if (hit[1] == '\n' && hit[2] == '\r' && hit[3] == '\n') return hit;
    i = size_t(hit - p);
  }
  return nullptr;
}

// Does no bounds check: dst needs room for the text and a terminator, so callers test the length
// first.
void copy_sv(char* dst, std::string_view v) {
  std::memcpy(dst, v.data(), v.size());
  dst[v.size()] = 0;
}

}  // namespace

// Returns the decoded length without the terminator, or -1 for a broken escape, an encoded NUL or
// too little room. "a%20b" becomes "a b" and returns 3. cap counts the terminator, so a cap of 4
// holds three characters.
long tpctl_percent_decode(const char* src, size_t len, char* dst, size_t cap, int plus_as_space) {
  if (!src || !dst || cap == 0) return -1;
  size_t o = 0;
  // On failure the bytes decoded so far stay in dst, terminated.
  auto bail = [&]() {
    dst[o] = 0;
    return -1L;
  };
  for (size_t i = 0; i < len; ++i) {
    char c = src[i];
    if (c == '%') {
      if (i + 2 >= len) return bail();
      int h = hexval(src[i + 1]), l = hexval(src[i + 2]);
      if (h < 0 || l < 0) return bail();
      c = char(h * 16 + l);
      // A NUL inside the text would make C string functions see a shorter value than the one
      // checked.
      if (c == 0) return bail();
      i += 2;
    } else if (c == '+' && plus_as_space) {
      c = ' ';
    }
    if (o + 1 >= cap) return bail();
    dst[o++] = c;
  }
  dst[o] = 0;
  return long(o);
}

// Decodes once, then checks, so "%2e%2e" is refused just like "..", and "%2F" acts as a separator.
// Repeated and trailing slashes disappear: "//a///b/" becomes "/a/b". Routes can therefore compare
// one spelling of each path.
int normalize_path(const char* path, size_t len, char out[1024]) {
  if (!path || len < 1 || len > 1023 || path[0] != '/') return -1;
  char dec[1024];
  long n = tpctl_percent_decode(path, len, dec, sizeof dec, 0);
  if (n < 0) return -1;
  for (long i = 0; i < n; ++i) {
    unsigned char c = static_cast<unsigned char>(dec[i]);
    if ((c >= 1 && c <= 31) || c == 127 || c == '\\') return -1;
  }
  size_t o = 0;
  std::string_view rest(dec, size_t(n));
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (seg.empty()) continue;
    if (seg == "." || seg == "..") return -1;
    // Counts the slash, the segment and the final terminator before writing any of them.
    if (o + 1 + seg.size() + 1 > 1024) return -1;
    out[o++] = '/';
    std::memcpy(out + o, seg.data(), seg.size());
    o += seg.size();
  }
  // A path made only of slashes leaves no segment and becomes "/".
  if (o == 0) out[o++] = '/';
  out[o] = 0;
  return 0;
}

// Takes decimal digits only, with no sign or blank, and leaves out unchanged on failure.
int parse_uint64_strict(std::string_view text, uint64_t* out) {
  if (text.empty()) return -1;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return -1;
    uint64_t d = uint64_t(c - '0');
    // Tests before multiplying, so v never wraps: 18446744073709551615 is accepted and
    // 18446744073709551616 is refused.
    if (v > (UINT64_MAX - d) / 10) return -1;
    v = v * 10 + d;
  }
  *out = v;
  return 0;
}

// Joins the chunks into one buffer that the caller owns on success. For "4\r\nWiki\r\n0\r\n\r\n",
// pos goes from 0 to 3 for the data, to 9 for the next size line, and to 12 after it, giving the
// body "Wiki".
int decode_chunked(const char* bytes, size_t len, size_t max_body, char** body_out, size_t* body_len_out,
                   int* status, const char** msg) {
  *body_out = nullptr;
  *body_len_out = 0;
  if (len < 2) return fail(status, msg, 400, "Malformed chunked encoding: missing CRLF");
  tpctl_buf body;
  tpctl_buf_init(&body);
  size_t pos = 0;
  // Failures after this point must use bail, or the part of the body gathered so far would leak.
  auto bail = [&](int code, const char* text) {
    tpctl_buf_free(&body);
    return fail(status, msg, code, text);
  };
  for (;;) {
    std::string_view rest(bytes + pos, len - pos);
    size_t crlf = rest.find("\r\n");
    if (crlf == std::string_view::npos) return bail(400, "Malformed chunked encoding: missing CRLF");
    std::string_view line = rest.substr(0, crlf);
    if (line.empty()) return bail(400, "Malformed chunked encoding: empty size");
    uint64_t size = 0;
    size_t digits = 0;
    for (char c : line) {
      // The size ends at a blank or semicolon and the rest of the line is ignored, so "1A;name=x"
      // means 26 bytes.
      if (c == ' ' || c == '\t' || c == ';') break;
      int h = hexval(c);
      if (h < 0) return bail(400, "Malformed chunked encoding: invalid hex size");
      // One more shift by four would push set bits off the top, and a huge size would look small.
      if (size > (UINT64_MAX >> 4)) return bail(413, "Chunk size overflow");
      size = size << 4 | uint64_t(h);
      ++digits;
    }
    if (digits == 0) return bail(400, "Malformed chunked encoding: empty size");
    pos += crlf + 2;
    if (size == 0) {
      if (len - pos < 2) return bail(400, "Malformed chunked encoding: incomplete trailer");
      // An empty body has had no append, so the buffer needs storage before the terminator is
      // written.
      if (tpctl_buf_reserve(&body, 0) != 0) return bail(500, "Out of memory");
      body.data[body.length] = 0;
      *body_out = body.data;
      *body_len_out = body.length;
      *status = 200;
      *msg = nullptr;
      return 0;
    }
    // The total never passes max_body, so the subtraction cannot wrap. With a limit of 10 and 8
    // bytes held, a chunk of 3 is refused.
    if (size > max_body || size > max_body - body.length)
      return bail(413, "Request body exceeds max_body_bytes");
    if (len - pos < size + 2) return bail(400, "Malformed chunked encoding: truncated chunk");
    if (bytes[pos + size] != '\r' || bytes[pos + size + 1] != '\n')
      return bail(400, "Malformed chunked encoding: missing chunk CRLF");
    if (tpctl_buf_append(&body, bytes + pos, size_t(size)) != 0) return bail(500, "Out of memory");
    pos += size_t(size) + 2;
    if (len - pos < 2) return bail(400, "Malformed chunked encoding: missing CRLF");
  }
}

int tpctl_http_parse(const char* bytes, size_t len, size_t max_body, tpctl_http_req* req, int* status,
                     const char** msg) {
  *status = 400;
  *msg = "Bad Request";
  // Clearing first means a failed parse leaves a null body, so tpctl_http_req_free can be called
  // after any result.
  std::memset(req, 0, sizeof *req);
  if (!bytes || len == 0) return fail(status, msg, 400, "Empty HTTP request");

  // The four extra bytes let a header block of exactly 16384 bytes still be found with its
  // terminator.
  const char* end = find_crlfcrlf(bytes, len < kHeaderBlockMax + 4 ? len : kHeaderBlockMax + 4);
  if (!end)
    return fail(status, msg, len > kHeaderBlockMax ? 431 : 400,
                len > kHeaderBlockMax ? "Request header fields too large" : "Incomplete HTTP headers");
  std::string_view block(bytes, size_t(end - bytes));
  if (block.find('\0') != std::string_view::npos) return fail(status, msg, 400, "NUL byte in HTTP headers");

  size_t lf = block.find('\n');
  std::string_view line = block.substr(0, lf);
  // Lines are split at LF and a CR before it is removed. The block stops short of the closing
  // blank line, so its last line has no line end.
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.empty() || line.size() > kRequestLineMax) return fail(status, msg, 400, "Invalid request line");

  size_t sp = line.find(' ');
  if (sp == std::string_view::npos) return fail(status, msg, 400, "Malformed request line");
  std::string_view method = line.substr(0, sp);
  if (method.empty() || method.size() > 15) return fail(status, msg, 400, "Invalid HTTP method");
  for (char c : method)
    if (c < 'A' || c > 'Z') return fail(status, msg, 400, "Invalid HTTP method characters");
  std::string_view after = line.substr(sp + 1);
  size_t sp2 = after.find(' ');
  if (sp2 == std::string_view::npos) return fail(status, msg, 400, "Missing HTTP version");
  std::string_view target = after.substr(0, sp2);
  if (target.empty() || target.size() > 2047) return fail(status, msg, 414, "Request URI too long");
  std::string_view version = after.substr(sp2 + 1);
  if (version != "HTTP/1.1" && version != "HTTP/1.0") return fail(status, msg, 505, "HTTP Version Not Supported");

  copy_sv(req->method, method);
  copy_sv(req->target, target);
  std::string_view path_part = target;
  size_t q = target.find('?');
  if (q != std::string_view::npos) {
    std::string_view query = target.substr(q + 1);
    if (query.size() > 1023) return fail(status, msg, 414, "Query string too long");
    // The query is stored still encoded; tpctl_query_get decodes it after splitting, so an encoded
    // "&" stays inside its value.
    copy_sv(req->query, query);
    path_part = target.substr(0, q);
  }
  // "*" has no leading slash and normalize_path would refuse it, so it is let through here for
  // OPTIONS alone.
  if (method == "OPTIONS" && target == "*") {
    std::strcpy(req->path, "*");
  } else if (normalize_path(path_part.data(), path_part.size(), req->path) != 0) {
    req->path[0] = 0;
    return fail(status, msg, 400, "Invalid or unsafe request path");
  }

  std::string_view rest = lf == std::string_view::npos ? std::string_view() : block.substr(lf + 1);
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view h = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (!h.empty() && h.back() == '\r') h.remove_suffix(1);
    if (h.empty()) continue;
    if (req->used_headers >= 64) return fail(status, msg, 431, "Too many request headers");
    size_t colon = h.find(':');
    if (colon == std::string_view::npos || colon == 0) return fail(status, msg, 400, "Malformed header line");
    std::string_view name = h.substr(0, colon);
    if (name.size() > 63) return fail(status, msg, 431, "Header name too long");
    for (char c : name) {
      unsigned char u = static_cast<unsigned char>(c);
      // Refusing blanks in names turns away both "Host :" and a folded line that starts with a
      // space.
      if (u < 33 || u > 126) return fail(status, msg, 400, "Invalid header name");
    }
    std::string_view value = trim(h.substr(colon + 1));
    if (value.size() >= 512) return fail(status, msg, 431, "Header value too long");
    // The Host check reads one Host header; a second one could name another host.
    if (tpctl_iequals(name, "Host") && tpctl_http_header(req, "Host"))
      return fail(status, msg, 400, "Duplicate Host header");
    tpctl_http_header_entry& e = req->headers[req->used_headers++];
    copy_sv(e.name, name);
    copy_sv(e.value, value);
  }

  bool has_len = false, chunked = false;
  uint64_t content_length = 0;
  for (int i = 0; i < req->used_headers; ++i) {
    const tpctl_http_header_entry& e = req->headers[i];
    if (tpctl_iequals(e.name, "Content-Length")) {
      uint64_t v;
      if (parse_uint64_strict(e.value, &v) != 0) return fail(status, msg, 400, "Invalid Content-Length");
      // Repeated lengths are accepted if they agree; differing ones would leave the end of the
      // body unclear.
      if (has_len && v != content_length) return fail(status, msg, 400, "Conflicting duplicate Content-Length");
      has_len = true;
      content_length = v;
    } else if (tpctl_iequals(e.name, "Transfer-Encoding")) {
      // Only the single coding "chunked" is handled, so "gzip, chunked" gets 501.
      if (!tpctl_iequals(e.value, "chunked")) return fail(status, msg, 501, "Unsupported Transfer-Encoding");
      chunked = true;
    }
  }
  if (has_len && chunked) return fail(status, msg, 400, "Conflicting Content-Length and Transfer-Encoding");

  const char* after_headers = end + 4;
  size_t tail = len - size_t(after_headers - bytes);
  if (chunked) {
    if (decode_chunked(after_headers, tail, max_body, &req->body, &req->body_length, status, msg) != 0)
      return -1;
  } else if (has_len || (method == "POST" && tail > 0)) {
    uint64_t n = has_len ? content_length : tail;
    // Both checks come before the allocation and copy, so a large claimed length reserves no
    // memory and reads nothing past the input.
    if (n > max_body) return fail(status, msg, 413, "Request body exceeds max_body_bytes");
    if (n > tail) return fail(status, msg, 400, "Truncated request body");
    req->body = static_cast<char*>(std::malloc(size_t(n) + 1));
    if (!req->body) return fail(status, msg, 500, "Out of memory");
    std::memcpy(req->body, after_headers, size_t(n));
    req->body[n] = 0;
    req->body_length = size_t(n);
  }
  *status = 200;
  *msg = nullptr;
  return 0;
}

void tpctl_http_req_free(tpctl_http_req* req) {
  if (!req) return;
  std::free(req->body);
  // Resetting the pointer makes a second call harmless.
  req->body = nullptr;
  req->body_length = 0;
}

// Matches without regard to case and returns the first hit. The pointer leads into req and is
// valid only as long as req is.
const char* tpctl_http_header(const tpctl_http_req* req, const char* name) {
  if (!req || !name) return nullptr;
  for (int i = 0; i < req->used_headers; ++i)
    if (tpctl_iequals(req->headers[i].name, name)) return req->headers[i].value;
  return nullptr;
}

// Returns 1 when found, 0 when absent and -1 when the value cannot be decoded or does not fit. The
// first matching name decides. With 0, value is left untouched.
int tpctl_query_get(const char* query, const char* name, char* value, size_t cap) {
  if (!query || !*query || !name || !value || cap == 0) return 0;
  std::string_view rest(query);
  while (true) {
    size_t amp = rest.find('&');
    std::string_view part = rest.substr(0, amp);
    size_t eq = part.find('=');
    std::string_view key = part.substr(0, eq);
    char kbuf[128];
    // Names are decoded before comparing, so "pa%67e=2" matches "page". A name that is too long or
    // cannot be decoded is skipped.
    if (key.size() < 128 && tpctl_percent_decode(key.data(), key.size(), kbuf, sizeof kbuf, 1) >= 0 &&
        std::strcmp(kbuf, name) == 0) {
      // A bare name such as "debug" counts as present with an empty value.
      if (eq == std::string_view::npos) {
        value[0] = 0;
        return 1;
      }
      std::string_view v = part.substr(eq + 1);
      if (tpctl_percent_decode(v.data(), v.size(), value, cap, 1) >= 0) return 1;
      // Clears the partly decoded text that a failed decode leaves behind.
      value[0] = 0;
      return -1;
    }
    if (amp == std::string_view::npos) return 0;
    rest = rest.substr(amp + 1);
  }
}

const char* tpctl_http_reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 422: return "Unprocessable Content";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 505: return "HTTP Version Not Supported";
    default: return "Error";
  }
}

// extra_headers must be whole lines that each end in CRLF, since they go in unchanged. On -1 the
// buffer may already hold part of the response.
int tpctl_http_build_response(tpctl_buf* b, int status, const char* reason, const char* content_type,
                              const char* extra_headers, const void* body, size_t body_len) {
  if (!reason) reason = tpctl_http_reason(status);
  if (tpctl_buf_appendf(b, "HTTP/1.1 %d %s\r\n", status, reason) ||
      tpctl_buf_append_str(b, "X-Content-Type-Options: nosniff\r\nConnection: close\r\n"))
    return -1;
  if (content_type && *content_type && tpctl_buf_appendf(b, "Content-Type: %s\r\n", content_type)) return -1;
  if (extra_headers && *extra_headers && tpctl_buf_append_str(b, extra_headers)) return -1;
  // A 204 response carries no content, so both its length header and its body are left out.
  if (status != 204 && tpctl_buf_appendf(b, "Content-Length: %zu\r\n", body_len)) return -1;
  if (tpctl_buf_append(b, "\r\n", 2)) return -1;
  if (status != 204 && body_len && body && tpctl_buf_append(b, body, body_len)) return -1;
  return 0;
}

int tpctl_http_build_json_err(tpctl_buf* b, int status, const char* code, const char* message,
                              const char* extra_headers) {
  tpjson::Writer w(tpjson::Utf8::Replace);
  w.begin_object()
      .member("ok", false)
      .member("code", code ? code : "error")
      .member("error", message ? message : "error")
      .end_object();
  if (!w.ok()) return -1;
  const std::string& s = w.str();
  // A null reason lets the status choose its standard phrase.
  return tpctl_http_build_response(b, status, nullptr, TPCTL_JSON_CT, extra_headers, s.data(), s.size());
}
