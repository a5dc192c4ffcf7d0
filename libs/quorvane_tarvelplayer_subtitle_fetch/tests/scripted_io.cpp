/*
 * Feeds scripted answers to the subtitle library and builds the gzip, base64 and XML-RPC bodies
 * that go into them. Requests arrive either through the plain get and post functions or through
 * the request table with its callbacks; both record a Call and take the next Reply from
 * ScriptedIo::next. Text handed to the library is allocated here and comes back through the
 * matching free function, with both sides counted. Replies must be queued in the order the
 * requests will be made, and install() must run before the library sends one.
 */
#include "scripted_io.h"

#include <zlib.h>

#include <cstdlib>
#include <cstring>

namespace {

// Uses malloc because the free functions below call std::free.
char* dup(ScriptedIo* s, const std::string& text) {
  char* p = static_cast<char*>(std::malloc(text.size() + 1));
  std::memcpy(p, text.data(), text.size());
  p[text.size()] = 0;
  ++s->allocated;
  return p;
}

// The plain functions receive the QuorvaneIoHttpCtx and reach the script through its user field,
// whereas the request table is given the ScriptedIo itself as ctx.
ScriptedIo* self(void* ctx) {
  return static_cast<ScriptedIo*>(static_cast<QuorvaneIoHttpCtx*>(ctx)->user);
}

int plain(ScriptedIo* s, const char* method, const char* url, const char* body, const char* ctype, char** body_out,
          int64_t* status_out, char** err_out) {
  // Null arguments become empty strings, as a std::string must not be built from a null pointer.
  Reply r = s->next({method, url ? url : "", body ? body : "", ctype ? ctype : "", false});
  *body_out = nullptr;
  *err_out = nullptr;
  *status_out = r.status;
  if (r.fail) {
    if (!r.body.empty()) *err_out = dup(s, r.body);
    return -1;
  }
  *body_out = dup(s, r.body);
  // An HTTP error such as 503 still returns 0; only a failed transport returns -1.
  return 0;
}

int io_get(void* ctx, const char* url, char** body_out, int64_t* status_out, char** err_out) {
  return plain(self(ctx), "GET", url, nullptr, nullptr, body_out, status_out, err_out);
}

int io_post(void* ctx, const char* url, const char* body, const char* ctype, char** body_out, int64_t* status_out,
            char** err_out) {
  return plain(self(ctx), "POST", url, body, ctype, body_out, status_out, err_out);
}

void io_free(void* ctx, void* p) {
  // Null is not counted, so released can be compared with allocated.
  if (p) ++self(ctx)->released;
  std::free(p);
}

int http_request(void* ctx, const quorvane_http_request* req, int64_t* status_out, char** err_out) {
  ScriptedIo* s = static_cast<ScriptedIo*>(ctx);
  Call c{req->method, req->url, std::string(), std::string(), true};
  // Copied by length, so the body may hold zero bytes and needs no terminator.
  if (req->body) c.body.assign(static_cast<const char*>(req->body), size_t(req->body_len));
  for (uint64_t i = 0; i < req->header_count; ++i) {
    std::string line = req->headers[i];
    // "Content-Type: " is 14 characters long, and the match is case-sensitive.
    if (line.rfind("Content-Type: ", 0) == 0) c.content_type = line.substr(14);
  }
  Reply r = s->next(c);
  *err_out = nullptr;
  *status_out = 0;
  if (r.fail) {
    *err_out = dup(s, r.body);
    return -1;
  }
  quorvane_on_header_fn on_header;
  quorvane_on_body_fn on_body;
  void* user;
  quorvane_http_request_callbacks(req, &on_header, &on_body, &user);
  std::string code = std::to_string(r.status);
  // The status is reported as a ":status" header before any body data, and again through
  // status_out.
  if (on_header) on_header(user, ":status", code.c_str());
  *status_out = r.status;
  // Two chunks, to exercise reassembly.
  size_t half = r.body.size() / 2;
  // A 5-byte body arrives as 2 and 3 bytes. A 1-byte body has half = 0 and arrives in one call,
  // and an empty one makes no call. A non-zero return from the callback stops delivery.
  if (on_body && half && on_body(user, r.body.data(), half)) return 0;
  if (on_body && r.body.size() > half) on_body(user, r.body.data() + half, r.body.size() - half);
  return 0;
}

void http_free(void* ctx, void* p) {
  if (p) ++static_cast<ScriptedIo*>(ctx)->released;
  std::free(p);
}

}  // namespace

// The tables point to this object and to each other, so it must stay at one address. Without the
// flag the magic is 0 and the ctx is not marked as carrying a request table.
ScriptedIo::ScriptedIo(bool with_request_table) {
  http_ = quorvane_http{QUORVANE_HTTP_SIZE, QUORVANE_HTTP_ABI, this, http_request, http_free};
  ctx_.magic = with_request_table ? QUORVANE_IO_HTTP_CTX_MAGIC : 0;
  ctx_.structSize = QUORVANE_IO_HTTP_CTX_SIZE;
  ctx_.http = &http_;
  ctx_.user = this;
  io_ = quorvane_io{&ctx_, io_get, io_post, io_free};
}

void ScriptedIo::install() {
  tpsubfetch_set_io(&io_);
  // A failed ASSERT here leaves only install(), not the test that called it.
  ASSERT_EQ(tpsubfetch_set_host(TPSF_P_SHOOTER, kShooterUrl), 0);
  ASSERT_EQ(tpsubfetch_set_host(TPSF_P_OSDB, kOsdbUrl), 0);
  ASSERT_EQ(tpsubfetch_set_host(TPSF_P_SUBVAULT, kSubvaultUrl), 0);
  ASSERT_EQ(tpsubfetch_set_host(TPSF_P_LYRICS, kLyricsUrl), 0);
}

Reply ScriptedIo::next(Call c) {
  calls.push_back(std::move(c));
  if (replies.empty()) {
    // c has been moved from, so the message reads the stored copy.
    ADD_FAILURE() << "unexpected request " << calls.back().method << " " << calls.back().url;
    return {0, "no scripted reply", true};
  }
  Reply r = replies.front();
  replies.pop_front();
  return r;
}

std::string gzip_bytes(const std::string& data, const char* fname) {
  z_stream z{};
  // Adding 16 to MAX_WBITS makes zlib write a gzip wrapper instead of its own.
  deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  gz_header h{};
  std::string name = fname ? fname : "";
  if (fname) {
    h.name = reinterpret_cast<Bytef*>(name.data());
    // Must come after deflateInit2 and before deflate. zlib keeps the pointers, so h and name have
    // to live until the header is written.
    deflateSetHeader(&z, &h);
  }
  // Room for the worst case plus the name, so a single Z_FINISH call completes the stream.
  std::string out(deflateBound(&z, uLong(data.size())) + 64 + name.size(), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = uInt(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = uInt(out.size());
  deflate(&z, Z_FINISH);
  out.resize(out.size() - z.avail_out);
  deflateEnd(&z);
  return out;
}

std::string base64(const std::string& data) {
  static const char a[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    // The uint8_t casts stop bytes above 127 from being sign-extended into the other bits. "Man"
    // gives 0x4D616E and so "TWFu".
    uint32_t v = uint32_t(uint8_t(data[i])) << 16 | uint32_t(uint8_t(data[i + 1])) << 8 | uint8_t(data[i + 2]);
    out += a[v >> 18];
    out += a[(v >> 12) & 63];
    out += a[(v >> 6) & 63];
    out += a[v & 63];
  }
  // One byte left over gives two characters and "==", so "M" becomes "TQ=="; two give three and
  // "=", so "Ma" becomes "TWE=".
  if (data.size() - i == 1) {
    uint32_t v = uint32_t(uint8_t(data[i])) << 16;
    out += a[v >> 18];
    out += a[(v >> 12) & 63];
    out += "==";
  } else if (data.size() - i == 2) {
    uint32_t v = uint32_t(uint8_t(data[i])) << 16 | uint32_t(uint8_t(data[i + 1])) << 8;
    out += a[v >> 18];
    out += a[(v >> 12) & 63];
    out += a[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// Nothing is escaped, so s must already be valid XML text.
std::string xml_string(const std::string& s) { return "<string>" + s + "</string>"; }

std::string xml_struct_answer(const std::vector<std::pair<std::string, std::string>>& members) {
  std::string x = "<?xml version=\"1.0\"?>\n<methodResponse><params><param><value><struct>";
  for (const auto& m : members) x += "<member><name>" + m.first + "</name><value>" + m.second + "</value></member>";
  x += "</struct></value></param></params></methodResponse>";
  return x;
}
