// The client record, request URLs, the one request runner, the response sink,
// PROPFIND with its single trailing-slash retry, and the turning of multistatus
// hrefs into safe paths under the base path.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tpwd_internal.h"

namespace {

// propfind() sends k_prop when the client's propfind_mode is 1 and k_allprop for any other value.
const char k_allprop[] = "<?xml version=\"1.0\" encoding=\"utf-8\" ?><propfind xmlns=\"DAV:\"><allprop/></propfind>";
const char k_prop[] =
    "<?xml version=\"1.0\" encoding=\"utf-8\" ?><propfind xmlns=\"DAV:\"><prop><resourcetype/><getcontentlength/>"
    "<getlastmodified/><creationdate/><displayname/><getcontenttype/><getetag/><iscollection/><ishidden/></prop>"
    "</propfind>";
// sizeof counts the closing NUL, hence the minus 1. An edit that changes the length of a body
// stops the build until the number here is changed as well.
static_assert(sizeof k_allprop - 1 == 83, "allprop body");
static_assert(sizeof k_prop - 1 == 220, "prop body");

const char k_agent[] = "WebDAVClient/1.0.0.0";

// Owns its malloc'd lines and frees the first count of them; slots beyond count are not
// initialised. Pass it by reference: a copy would free the same lines a second time.
struct Hdrs {
  char* line[TPWD_MAX_HDRS];
  int count = 0;
  ~Hdrs() {
    for (int i = 0; i < count; i++) free(line[i]);
  }
};

// The 3 pays for ": " and the closing NUL: "Depth" with "0" needs 5 + 1 + 3 = 9 bytes. A full
// table and a failed malloc both give -1, and callers report either as out of memory.
int hdr_add(Hdrs& h, const char* name, const char* value) {
  if (h.count >= TPWD_MAX_HDRS) return -1;
  size_t n = strlen(name) + strlen(value) + 3;
  char* p = static_cast<char*>(malloc(n));
  if (!p) return -1;
  snprintf(p, n, "%s: %s", name, value);
  h.line[h.count++] = p;
  return 0;
}

// Mode 0 collects the body up to cap; mode 1 places the bytes skip.. of a 200
// (or those of a 206) into target up to want; mode 2 writes a 200 body to file.
struct Sink {
  int32_t mode = 0;
  // Taken from the ":status" header, so it has to arrive before the body: sink_body chooses what
  // to do with the bytes by it. run() fills it from the transport's own result if it is still 0.
  int64_t status = 0;
  tpwd_buf body;
  // Holds for 2xx bodies; the body of any other status is limited to 4096 bytes in sink_body.
  uint64_t cap = 0;
  int32_t truncated = 0;
  char content_range[128] = "";
  // Stays -1 when no Content-Length came, which tpwd_c_to_file reads as "no length to compare
  // with".
  int64_t content_length = -1;
  char location[256] = "";
  char challenge[24] = "";  // the scheme of the first WWW-Authenticate challenge
  int32_t basic_offered = 0;
  // skip is the number of bytes before the wanted range in a whole-file answer and skipped how
  // many of them have gone by; want is the size of the range and placed how much of it is in
  // target.
  uint64_t skip = 0, want = 0, placed = 0, skipped = 0;
  // Borrowed, as are file and warnings: the destructor frees the body and ends the stream, nothing
  // else.
  unsigned char* target = nullptr;
  int32_t skip_too_far = 0;
  FILE* file = nullptr;
  uint64_t written = 0;
  int32_t write_error = 0;
  // A multistatus read while it arrives, so that reading overlaps the server's writing.
  tpwd_dav_stream* dav = nullptr;
  // Must be set whenever dav is set, since sink_body reads the warning counters before the first
  // feed.
  tpwd_warnings* warnings = nullptr;
  // Body length at the last feed. While it is 0 the stream has been given nothing, and the
  // rollback in propfind() relies on that.
  uint64_t fed = 0;
  uint32_t warn_kept = 0, warn_total = 0;  // before the first feed
  ~Sink() {
    tpwd_buf_free(&body);
    tpwd_dav_end(dav);
  }
};

void copy_field(char* dst, size_t size, const char* v) {
  snprintf(dst, size, "%s", v ? v : "");
}

// The schemes a WWW-Authenticate value offers: each challenge starts with its scheme's name,
// at the start or after a comma, followed by white space or the end (parameters follow
// after a space; a comma-separated parameter has "=" after its name).
void note_challenges(Sink* s, const char* v) {
  // Traced on 'Negotiate, Basic realm="a, b"': the first name ends at a comma and becomes the
  // challenge, the second ends at a space and sets basic_offered, and the comma inside the quotes
  // does not start a new name.
  for (const char* p = v; *p;) {
    while (*p == ' ' || *p == '\t' || *p == ',') p++;
    const char* b = p;
    while (*p && *p != ' ' && *p != '\t' && *p != ',' && *p != '=') p++;
    size_t n = size_t(p - b);
    // A "=" right after the name marks a parameter: in 'Digest realm="x", nonce="y"' the word
    // nonce is passed over.
    bool scheme = n > 0 && *p != '=';
    if (scheme) {
      if (n == 5 && tpwd_ascii_ncasecmp(b, "basic", 5) == 0) s->basic_offered = 1;
      // Keeps the first scheme seen, over several headers too; 23 characters and the NUL fill the
      // field.
      if (!s->challenge[0]) snprintf(s->challenge, sizeof s->challenge, "%.*s", int(n < 23 ? n : 23), b);
    }
    // Skip to the next comma outside a quoted text.
    bool quoted = false;
    while (*p && (quoted || *p != ',')) {
      // A backslash inside quotes hides the character after it, so an escaped quote does not end
      // the text. The test of p[1] keeps the step from passing the final NUL.
      if (*p == '"') quoted = !quoted;
      else if (*p == '\\' && quoted && p[1]) p++;
      p++;
    }
  }
}

// Returns 0 for any header, so headers do not stop a transfer. When a name repeats, the last value
// stands, except for WWW-Authenticate, whose values add up. Values too long for their field are
// cut.
int sink_header(void* ctx, const char* name, const char* value) {
  Sink* s = static_cast<Sink*>(ctx);
  if (!name) return 0;
  if (!value) value = "";
  if (strcmp(name, ":status") == 0) s->status = strtoll(value, nullptr, 10);
  else if (tpwd_ascii_casecmp(name, "content-range") == 0) copy_field(s->content_range, sizeof s->content_range, value);
  else if (tpwd_ascii_casecmp(name, "content-length") == 0) s->content_length = strtoll(value, nullptr, 10);
  else if (tpwd_ascii_casecmp(name, "location") == 0) copy_field(s->location, sizeof s->location, value);
  else if (tpwd_ascii_casecmp(name, "www-authenticate") == 0) note_challenges(s, value);
  return 0;
}

// 64 MiB: the longest stretch sink_body reads past to reach the start of a range when the server
// sends the whole file.
constexpr uint64_t k_skip_cap = 67108864;
// 16 MiB: the most that is reserved ahead because of Content-Length. A longer body still grows
// piece by piece, up to the cap.
constexpr uint64_t k_reserve_cap = 16777216;
constexpr uint64_t k_feed_step = 65536;

// A return of 1 asks the transport to stop. It stands for a failure in some branches, but in mode
// 1 also for a target that is full, which is the normal end of a range read from a longer body.
int sink_body(void* ctx, const void* data, uint64_t len) {
  Sink* s = static_cast<Sink*>(ctx);
  if (s->mode == 1 && (s->status == 200 || s->status == 206)) {
    const unsigned char* p = static_cast<const unsigned char*>(data);
    // A 206 body starts at the range itself, so only a 200, which starts at byte 0 of the file,
    // has bytes to skip.
    if (s->status == 200 && s->skipped < s->skip) {
      // Skipping more than the cap would mean reading a huge body for nothing.
      if (s->skip > k_skip_cap) {
        s->skip_too_far = 1;
        return 1;
      }
      // With skip 100 and pieces of 60 bytes, the first piece is skipped whole and leaves len 0.
      // The second gives up 40, and its other 20 go on to the copy below.
      uint64_t n = len < s->skip - s->skipped ? len : s->skip - s->skipped;
      s->skipped += n;
      p += n;
      len -= n;
    }
    uint64_t room = s->want - s->placed;
    // The server may send more than was asked for; cutting at room keeps memcpy inside the want
    // bytes of target.
    uint64_t n = len < room ? len : room;
    if (n) memcpy(s->target + s->placed, p, size_t(n));
    s->placed += n;
    return s->placed >= s->want ? 1 : 0;
  }
  if (s->mode == 2 && s->status == 200) {
    if (len && fwrite(data, 1, size_t(len), s->file) != size_t(len)) {
      s->write_error = 1;
      return 1;
    }
    s->written += len;
    return 0;
  }
  if (s->mode != 0) return 0;  // error bodies of transfers are not kept
  uint64_t cap = s->status >= 200 && s->status <= 299 ? s->cap : 4096;
  // Written as a subtraction because body.len + len could wrap; the first test makes sure that cap
  // - len does not.
  if (len > cap || s->body.len > cap - len) {
    s->truncated = 1;
    return 1;
  }
  if (!s->body.data && s->content_length > 0 && uint64_t(s->content_length) <= cap) {
    // Room for the announced body at once, rather than doubling up to it; a length
    // beyond what a listing plausibly needs is not taken on trust.
    uint64_t want = uint64_t(s->content_length) < k_reserve_cap ? uint64_t(s->content_length) : k_reserve_cap;
    // A failed malloc is not an error here: the buffer stays empty and tpwd_buf_add below takes
    // the piece in the ordinary way. The extra byte is for the NUL.
    if (char* p = static_cast<char*>(malloc(size_t(want + 1)))) {
      s->body.data = p;
      s->body.cap = want + 1;
      s->body.data[0] = 0;
    }
  }
  if (tpwd_buf_add(&s->body, data, len) != 0) return 1;
  // Fed every 64 KiB; a token still open after a feed waits until as much again has come,
  // so a long one is not read over and over.
  if (s->dav && (s->status == 200 || s->status == 207)) {
    // With 200000 bytes pending after a feed at 300000, the next feed comes once the body has
    // reached 500000.
    uint64_t wait = tpwd_dav_pending(s->dav) > k_feed_step ? tpwd_dav_pending(s->dav) : k_feed_step;
    if (s->body.len - s->fed >= wait) {
      // Read at the first feed rather than when the stream is made, because run() may add warnings
      // about custom headers in between, and those must outlive a rollback.
      if (!s->fed) s->warn_kept = s->warnings->kept, s->warn_total = s->warnings->total;
      char err[8];
      // Hands over the whole body from its first byte, not just the new piece. The result is
      // dropped; propfind() acts on that of the last feed.
      tpwd_dav_feed(s->dav, s->body.data, s->body.len, 0, err, sizeof err);
      s->fed = s->body.len;
    }
  }
  return 0;
}

// Path part of a URL or of a Location value.
std::string path_of(const char* t) {
  std::string s = t ? t : "";
  if (s.size() >= 4 && tpwd_ascii_ncasecmp(s.c_str(), "http", 4) == 0) {
    size_t a = s.find("://");
    if (a != std::string::npos) {
      size_t sl = s.find('/', a + 3);
      return sl == std::string::npos ? std::string() : s.substr(sl);
    }
  }
  return s;
}

// Sends one request and returns 0 for any HTTP status, so callers must judge sink->status
// themselves; a transport failure is reported as an error here. It adds lines to h, which is why
// each request is given a fresh Hdrs.
int run(tpwd_client* c, tpwd_result* r, const char* method, const char* url, Hdrs& h, const void* body,
        uint64_t body_len, Sink* sink) {
  if (h.count > 43) return tpwd_c_error(c, r, TPWD_ERR_OOM, "out of memory");
  // Custom names are checked against User-Agent and the lines the caller put in, which end here.
  // Two custom headers with the same name do not clash with each other and are both sent.
  int engine = h.count;
  if (hdr_add(h, "User-Agent", c->agent ? c->agent : k_agent) != 0)
    return tpwd_c_error(c, r, TPWD_ERR_OOM, "out of memory");
  for (int i = 0; i < c->hcount; i++) {
    const char* name = c->hname[i];
    bool clash = tpwd_ascii_casecmp(name, "User-Agent") == 0;
    size_t nl = strlen(name);
    // The colon test demands the whole name: a custom "Dep" matches the first three letters of
    // "Depth: 1", but the next character is "t", so it is no clash.
    for (int j = 0; j < engine && !clash; j++)
      clash = tpwd_ascii_ncasecmp(h.line[j], name, nl) == 0 && h.line[j][nl] == ':';
    if (clash) {
      tpwd_warn(&r->warnings, "custom header %.60s overridden by the engine", name);
      continue;
    }
    if (hdr_add(h, name, c->hvalue[i]) != 0) return tpwd_c_error(c, r, TPWD_ERR_OOM, "out of memory");
  }
  quorvane_http_request req;
  memset(&req, 0, sizeof req);
  req.struct_size = QUORVANE_HTTP_REQUEST_SIZE;
  req.method = method;
  req.url = url;
  req.headers = h.line;
  req.header_count = uint64_t(h.count);
  // Pointer and length are cleared together, so an empty body goes out as null with 0 and a null
  // body cannot carry a length.
  req.body = body_len ? body : nullptr;
  req.body_len = body ? body_len : 0;
  // The credentials travel in fields of their own, not as a header line. A user without a password
  // is sent with an empty one.
  if (c->user) {
    req.username = c->user;
    req.password = c->pass ? c->pass : "";
  }
  req.timeout_ms = 0;
  req.ext1 = 0;
  req.ext2 = strcmp(method, "PROPFIND") == 0 ? 1 : 0;
  req.ext3 = 0;
  req.on_header = sink_header;
  req.on_body = sink_body;
  req.ctx = sink;
  int64_t status = 0;
  char* err = nullptr;
  int rc = c->http->request(c->http->ctx, &req, &status, &err);
  if (rc != 0) {
    // The message is formatted before err is given back to the transport, because it quotes the
    // text that err points to.
    tpwd_c_error(c, r, TPWD_ERR_TRANSPORT, "%s %s: transport failure: %s", method, url, err ? err : "unknown");
    if (err && c->http->free_buf) c->http->free_buf(c->http->ctx, err);
    return TPWD_ERR_TRANSPORT;
  }
  if (err && c->http->free_buf) c->http->free_buf(c->http->ctx, err);
  // The ":status" header wins; the transport's value fills in when no such header was passed on.
  if (!sink->status) sink->status = status;
  r->http = sink->status;
  return 0;
}

// The caller picks the code; this chooses the wording. The sign-in message appears for a 401 that
// names a scheme but does not offer Basic, so a wrong password on a Basic server gets the plain
// text.
int http_error(tpwd_client* c, tpwd_result* r, int code, const char* method, const char* path, const Sink& s) {
  if (s.status >= 300 && s.status <= 399 && s.location[0])
    return tpwd_c_error(c, r, code, "%s %s: HTTP %ld (redirect to %.120s, not followed)", method, path,
                        long(s.status), s.location);
  if (s.status == 401 && s.challenge[0] && !s.basic_offered)
    return tpwd_c_error(c, r, code, "%s %s: HTTP 401: the server asks for %s sign-in, which is not supported (Basic only)",
                        method, path, s.challenge);
  return tpwd_c_error(c, r, code, "%s %s: HTTP %ld", method, path, long(s.status));
}

int status_code(int64_t st) {
  if (st == 401 || st == 403) return TPWD_ERR_AUTH;
  if (st == 404 || st == 410) return TPWD_ERR_NOT_FOUND;
  if (st == 409 || st == 412 || st == 423) return TPWD_ERR_CONFLICT;
  return TPWD_ERR_HTTP;
}

bool has_ci_prefix(std::string_view s, const std::string& p) {
  return s.size() >= p.size() && tpwd_ascii_ncasecmp(s.data(), p.c_str(), p.size()) == 0;
}

// Default port of the client's scheme in text form.
int default_port(const char* scheme) { return strcmp(scheme, "https") == 0 ? 443 : 80; }

// The path below the base path that an href names, normalised into norm; 1 with *why
// when the href is dropped, -1 when memory runs out.
int href_path(const tpwd_client* c, const std::string& raw, const std::string& req_path, const std::string& base,
              char* norm, size_t norm_size, const char** why) {
  std::string path;
  // An href may be a full URL, an absolute path or a relative one. Full URLs must first match the
  // client's scheme, host and port.
  bool absolute = tpwd_ascii_ncasecmp(raw.c_str(), "http://", 7) == 0 ||
                  tpwd_ascii_ncasecmp(raw.c_str(), "https://", 8) == 0;
  if (absolute) {
    size_t sch = raw.find("://");
    std::string scheme = raw.substr(0, sch);
    // c->scheme is compared exactly below, so the scheme from the href is brought to lower case
    // first.
    for (char& ch : scheme) ch = char(ch >= 'A' && ch <= 'Z' ? ch + 32 : ch);
    size_t a = sch + 3;
    size_t e = raw.find('/', a);
    std::string auth = raw.substr(a, e == std::string::npos ? std::string::npos : e - a);
    std::string host = auth, port;
    // "[::1]:8080" splits into host "[::1]" and port "8080". Cutting at the first colon, as for
    // other hosts, would break the address apart.
    if (!auth.empty() && auth[0] == '[') {
      size_t rb = auth.find(']');
      host = rb == std::string::npos ? auth : auth.substr(0, rb + 1);
      if (rb != std::string::npos && rb + 1 < auth.size() && auth[rb + 1] == ':') port = auth.substr(rb + 2);
    } else {
      size_t colon = auth.find(':');
      if (colon != std::string::npos) host = auth.substr(0, colon), port = auth.substr(colon + 1);
    }
    long pv = port.empty() ? default_port(scheme.c_str()) : strtol(port.c_str(), nullptr, 10);
    bool digits_ok = port.find_first_not_of("0123456789") == std::string::npos;
    if (scheme != c->scheme || host.size() != strlen(c->host) || tpwd_ascii_casecmp(host.c_str(), c->host) != 0 ||
        !digits_ok || pv != c->port)
      return *why = "on another origin", 1;
    if (e == std::string::npos) path.assign("/");
    else path.assign(raw, e, std::string::npos);
  } else {
    path.assign(raw);
  }
  // Relative hrefs start from the folder of the request: "a.txt" becomes "/dav/docs/a.txt" for the
  // request path "/dav/docs/", but "/dav/a.txt" for "/dav/docs".
  if (path.empty() || path[0] != '/') {
    size_t sl = req_path.rfind('/');
    path = (sl == std::string::npos ? std::string("/") : req_path.substr(0, sl + 1)) + path;
  }
  struct Decoded {
    tpwd_buf b;
    ~Decoded() { tpwd_buf_free(&b); }
  } dec;
  // Decoding comes before the base test and the normalising, so that "%2e%2e" is judged as "..".
  // In the other order it would pass as an ordinary name.
  if (tpwd_pct_decode(path.data(), path.size(), &dec.b) != 0) return -1;
  std::string_view dp(dec.b.data, size_t(dec.b.len));
  // tpwd_path_norm takes a C string and would see just the part before the NUL.
  if (dp.find('\0') != std::string_view::npos) return *why = "decodes to a NUL byte", 1;
  if (base != "/") {
    // base comes without its final slash. For "/dav", "/DAV/a" passes whatever its case, while
    // "/davx" is dropped because the character after the prefix is not a slash.
    if (!has_ci_prefix(dp, base) || (dp.size() > base.size() && dp[base.size()] != '/'))
      return *why = "outside the base path", 1;
    dp.remove_prefix(base.size());
  }
  std::string rest(dp);
  int trail = 0;
  int nr = tpwd_path_norm(rest.c_str(), norm, norm_size, &trail);
  if (nr == TPWD_ERR_UNSAFE_PATH) return *why = "decodes to an unsafe path ('..', '.', '\\' or a control byte)", 1;
  if (nr != 0) return *why = "too long", 1;
  return 0;
}

// Turns the raw hrefs in r->items into href, path and name, and closes the gaps left by dropped
// entries. With listing set, the listed folder itself and whatever lies outside it go too; without
// it, each item under the base path stays and the caller sorts them.
int resolve_items(tpwd_client* c, tpwd_result* r, const std::string& req_path, const char* listed, bool listing) {
  tpwd_items& it = r->items;
  uint64_t keep = 0;
  std::string base(c->base);
  if (base.size() > 1) base.pop_back();  // without its final "/"
  std::string raw, href, name;
  char norm[4096];
  const char* why = nullptr;
  // A folder the server refused to describe is not an empty folder.
  for (uint64_t i = 0; listing && i < it.refused_count; i++) {
    raw.assign(tpwd_items_get(&it, it.refused[i].raw_href));
    int hr = href_path(c, raw, req_path, base, norm, sizeof norm, &why);
    if (hr < 0) return tpwd_c_error(c, r, TPWD_ERR_OOM, "out of memory");
    // A refusal for some other member does not fail the listing; one for the listed folder becomes
    // the result, so an inner 403 is reported as TPWD_ERR_AUTH with r->http 403.
    if (hr == 0 && tpwd_ascii_casecmp(norm, listed) == 0) {
      const int st = it.refused[i].status;
      // No partial list is handed out beside the error.
      it.count = 0;
      r->http = st;
      return tpwd_c_error(c, r, status_code(st), "PROPFIND %s: HTTP %d", listed, st);
    }
  }
  for (uint64_t i = 0; i < it.count; i++) {
    tpwd_item item = it.v[i];
    // Texts are copied out of the pool before use, so no pointer from tpwd_items_get is held while
    // tpwd_items_str adds new strings further down.
    raw.assign(tpwd_items_get(&it, item.raw_href));
    int hr = href_path(c, raw, req_path, base, norm, sizeof norm, &why);
    if (hr < 0) return tpwd_c_error(c, r, TPWD_ERR_OOM, "out of memory");
    if (hr > 0) {
      tpwd_warn(&r->warnings, "href %.120s dropped: %s", raw.c_str(), why);
      continue;
    }
    if (listing) {
      // A folder also describes itself in its own listing; that entry is not one of its members.
      if (tpwd_ascii_casecmp(norm, listed) == 0) {
        if (!item.collection) tpwd_warn(&r->warnings, "listed path %.120s is not a collection", listed);
        continue;
      }
      size_t ll = strlen(listed);
      // For the listed path "/docs", "/docs/a" is below it while "/docs2" and "/docs" are not.
      // Deeper paths pass as well, which a listing of infinite depth needs.
      bool below = strcmp(listed, "/") == 0 ? strcmp(norm, "/") != 0
                                            : strlen(norm) > ll + 1 && tpwd_ascii_ncasecmp(norm, listed, ll) == 0 &&
                                                  norm[ll] == '/';
      if (!below) {
        tpwd_warn(&r->warnings, "href %.120s dropped: %s", raw.c_str(), "outside the listed collection");
        continue;
      }
    }
    href.clear();
    for (char ch : raw) {
      // A bare "#" would begin a fragment once the href is used as a URL and cut off the rest of
      // the name.
      if (ch == '#') href += "%23";
      else href += ch;
    }
    if (!item.collection)
      while (href.size() > 1 && href.back() == '/') href.pop_back();
    const char* disp = tpwd_items_get(&it, item.displayname);
    if (*disp) {
      name.assign(disp);
    } else {
      // Without a display name, the last part of the path serves: "a.txt" for "/docs/a.txt". The
      // root has no last part and is named "/".
      const char* sl = strrchr(norm, '/');
      name.assign(strcmp(norm, "/") == 0 ? "/" : sl + 1);
    }
    if ((item.href = tpwd_items_str(&it, href.data(), href.size())) < 0 ||
        (item.path = tpwd_items_str(&it, norm, strlen(norm))) < 0 ||
        (item.name = tpwd_items_str(&it, name.data(), name.size())) < 0)
      return tpwd_c_error(c, r, TPWD_ERR_OOM, "out of memory");
    // keep is at most i, so the write lands on this entry or on one already read, not on one still
    // to come.
    it.v[keep++] = item;
  }
  it.count = keep;
  return 0;
}

int check_common(tpwd_client* c, tpwd_result* r) {
  if (!c->http) return tpwd_c_error(c, r, TPWD_ERR_NO_IO, "no transport: the quorvane_io has no quorvane_http extension (SPEC D1)");
  if (!c->server_set) return tpwd_c_error(c, r, TPWD_ERR_INVALID_ARG, "no server set");
  return 0;
}

// out must have room for 4096 bytes. trailing may be null when the caller does not care whether
// the path ended in a slash.
int norm_arg(tpwd_client* c, tpwd_result* r, const char* path, char* out, int* trailing) {
  if (!path) return tpwd_c_error(c, r, TPWD_ERR_INVALID_ARG, "path is NULL");
  int rc = tpwd_path_norm(path, out, 4096, trailing);
  if (rc == TPWD_ERR_UNSAFE_PATH) return tpwd_c_error(c, r, rc, "unsafe path: '..', '.', '\\' or a control byte");
  if (rc) return tpwd_c_error(c, r, TPWD_ERR_INVALID_ARG, "path too long");
  return 0;
}

// path must already be normalised. trailing decides whether the first URL ends in a slash. The
// loop runs at most twice, because the one continue needs attempt 0.
int propfind(tpwd_client* c, tpwd_result* r, const char* path, int trailing, int depth, bool listing) {
  const char* dv = depth == 0 ? "0" : depth == 1 ? "1" : "infinity";
  const char* body = c->propfind_mode == 1 ? k_prop : k_allprop;
  bool slash = trailing != 0;
  for (int attempt = 0;; attempt++) {
    tpwd_buf url;
    if (tpwd_c_url(c, path, slash, &url) != 0) {
      tpwd_buf_free(&url);
      return tpwd_c_error(c, r, TPWD_ERR_OOM, "out of memory");
    }
    std::string u(url.data, size_t(url.len));
    tpwd_buf_free(&url);
    Hdrs h;
    if (hdr_add(h, "Depth", dv) || hdr_add(h, "translate", "f") || hdr_add(h, "Content-Type", "text/xml"))
      return tpwd_c_error(c, r, TPWD_ERR_OOM, "out of memory");
    Sink s;
    s.cap = TPWD_PROPFIND_CAP;
    // What the stream adds to the items and warnings stands only when its last feed is taken.
    const uint64_t count0 = r->items.count, pool0 = r->items.pool_len, refused0 = r->items.refused_count;
    s.dav = tpwd_dav_begin(&r->items, &r->warnings);
    s.warnings = &r->warnings;
    // Puts items and warnings back as they were before the first feed. With nothing fed it must do
    // nothing: the saved warning counters are then still 0, and restoring them would wipe the
    // warnings from run().
    auto unread = [&] {
      if (!s.fed) return;
      r->items.count = count0;
      r->items.pool_len = pool0;
      r->items.refused_count = refused0;
      r->warnings.kept = s.warn_kept;
      r->warnings.total = s.warn_total;
    };
    int rc = run(c, r, "PROPFIND", u.c_str(), h, body, strlen(body), &s);
    if (rc) {
      unread();
      return rc;
    }
    std::string up = path_of(u.c_str());
    // The redirect must differ from the request by the final slash alone, such as "/dav/docs" to
    // "/dav/docs/". Just the path is compared, and the retry is built from the client's own
    // server, so a host named in Location is not contacted.
    if (attempt == 0 && !slash && (s.status == 301 || s.status == 302 || s.status == 307 || s.status == 308) &&
        path_of(s.location) == up + "/") {
      // Comes before the warning; the other way round, the rollback could take the new warning
      // back.
      unread();
      tpwd_warn(&r->warnings, "%s is a collection: retried with a trailing slash", path);
      slash = true;
      continue;
    }
    if (s.status == 200 || s.status == 207) {
      // A body cut at the cap would otherwise be read as if it were the server's whole answer.
      if (s.truncated) {
        unread();
        return tpwd_c_error(c, r, TPWD_ERR_XML, "PROPFIND %s: response larger than %u bytes", path,
                            unsigned(TPWD_PROPFIND_CAP));
      }
      char err[200];
      // The 1 marks the last feed, which again gets the whole body. If no stream could be made,
      // the body is parsed here in one go.
      int pr = s.dav ? tpwd_dav_feed(s.dav, s.body.data ? s.body.data : "", s.body.len, 1, err, sizeof err)
                     : tpwd_dav_parse(s.body.data, s.body.len, &r->items, &r->warnings, err, sizeof err);
      if (pr) return tpwd_c_error(c, r, pr, "%s", err);
      return resolve_items(c, r, up, path, listing);
    }
    unread();
    return http_error(c, r, status_code(s.status), "PROPFIND", path, s);
  }
}

}  // namespace

// Overwrites the record without freeing anything, so it is for a new client, not one that already
// owns strings. base must start as "/", since resolve_items and tpwd_c_url expect it to end in a
// slash.
void tpwd_client_init(tpwd_client* c) {
  memset(c, 0, sizeof *c);
  strcpy(c->base, "/");
}

// Pointers are cleared and hcount goes to 0, so a second call finds nothing to free. Server, base
// path and the armed flag keep their values.
void tpwd_client_free(tpwd_client* c) {
  auto wipe = [](char*& p) {
    if (p) memset(p, 0, strlen(p));
    free(p);
    p = nullptr;
  };
  wipe(c->user);
  wipe(c->pass);
  free(c->agent);
  c->agent = nullptr;
  for (int i = 0; i < c->hcount; i++) {
    free(c->hname[i]);
    free(c->hvalue[i]);
    c->hname[i] = c->hvalue[i] = nullptr;
  }
  c->hcount = 0;
}

int tpwd_c_add_header(tpwd_client* c, const char* name, const char* value) {
  if (!name || !value) return TPWD_ERR_INVALID_ARG;
  if (!tpwd_header_name_ok(name) || !tpwd_header_value_ok(value)) return TPWD_ERR_UNSAFE_PATH;
  if (c->hcount >= TPWD_MAX_CUSTOM) return TPWD_ERR_INVALID_ARG;
  // Both copies are made before the table is touched, so a failure leaves hcount and the entries
  // as they were.
  char* n = tpwd_strdup(name);
  char* v = tpwd_strdup(value);
  if (!n || !v) {
    free(n);
    free(v);
    return TPWD_ERR_OOM;
  }
  c->hname[c->hcount] = n;
  c->hvalue[c->hcount] = v;
  c->hcount++;
  return 0;
}

void tpwd_result_init(tpwd_result* r) {
  *r = tpwd_result{};
  // -1 stands for a size that is not known; 0 would look like an empty file.
  r->total = -1;
  r->op = "";
}

void tpwd_result_reset(tpwd_result* r, const char* op) {
  r->code = 0;
  r->http = 0;
  r->error[0] = 0;
  // Setting the counts to 0 keeps the memory of items and data for the next operation; the json
  // text is freed instead.
  r->items.count = 0;
  r->items.pool_len = 0;
  r->items.refused_count = 0;
  r->warnings.kept = r->warnings.total = 0;
  r->data_len = 0;
  r->total = -1;
  free(r->json);
  r->json = nullptr;
  r->op = op ? op : "";
}

void tpwd_result_free(tpwd_result* r) {
  tpwd_items_free(&r->items);
  free(r->data);
  free(r->json);
  tpwd_result_init(r);
}

// Formats the message, edits it, stores the code and returns that same code, so callers can fail
// with a single return statement. Text too long for r->error is cut.
int tpwd_c_error(tpwd_client* c, tpwd_result* r, int code, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(r->error, sizeof r->error, fmt, ap);
  va_end(ap);
  // An empty password has to be left out: strstr finds an empty text at once, and with pl 0 the
  // loop would stay on the same spot for good.
  if (c && c->pass && c->pass[0]) {
    size_t pl = strlen(c->pass);
    for (char* p = strstr(r->error, c->pass); p; p = strstr(p + pl, c->pass)) memset(p, '*', pl);
  }
  // Drops the message from this word on, so a header line quoted by the transport loses its value.
  char* a = strstr(r->error, "Authorization");
  if (a) *a = 0;
  r->code = code;
  return code;
}

namespace {

// Normalises a decoded path and stores it with its trailing "/".
int store_base(tpwd_client* c, const char* p, size_t len, tpwd_result* r) {
  char norm[4095];
  // A length beyond strlen means a NUL inside the decoded text, as "%00" gives; the C string
  // functions would ignore what follows it.
  int rc = strlen(p) != len ? TPWD_ERR_UNSAFE_PATH : tpwd_path_norm(p, norm, sizeof norm, nullptr);
  if (rc == 0 && strcmp(norm, "/") != 0) {
    // The 2 is for the added slash and the NUL. "/dav" is stored as "/dav/", while "/" stays as it
    // is.
    if (strlen(norm) + 2 > sizeof c->base) rc = TPWD_ERR_INVALID_ARG;
    else strcat(norm, "/");
  }
  if (rc) return tpwd_c_error(c, r, rc, "base path rejected");
  // Reached after all checks, so a rejected path leaves the earlier base in place.
  strcpy(c->base, norm);
  return 0;
}

}  // namespace

int tpwd_c_set_server(tpwd_client* c, const char* url, tpwd_result* r) {
  tpwd_url u;
  if (!url || tpwd_url_parse(url, &u) != 0)
    return tpwd_c_error(c, r, TPWD_ERR_INVALID_ARG,
                        "server must be http(s)://host[:port][/path] without userinfo, query or fragment");
  strcpy(c->scheme, u.scheme);
  strcpy(c->host, u.host);
  c->port = u.port;
  c->server_set = 1;
  // A URL without a path leaves the base path alone, so one set earlier still holds.
  if (!u.path[0] || strcmp(u.path, "/") == 0) return 0;
  tpwd_buf dec;
  // The base is kept decoded and tpwd_c_url encodes it again; storing "%20" as it stands would get
  // its percent sign encoded a second time.
  if (tpwd_pct_decode(u.path, strlen(u.path), &dec) != 0) {
    tpwd_buf_free(&dec);
    return tpwd_c_error(c, r, TPWD_ERR_OOM, "out of memory");
  }
  int rc = store_base(c, dec.data, size_t(dec.len), r);
  tpwd_buf_free(&dec);
  // Scheme, host and port are already the new ones here, so after a rejected base path
  // check_common has to refuse requests until a server is set.
  if (rc) c->server_set = 0;
  return rc;
}

int tpwd_c_set_base(tpwd_client* c, const char* path, tpwd_result* r) {
  const char* p = path ? path : "";
  return store_base(c, p, strlen(p), r);
}

int tpwd_c_url(const tpwd_client* c, const char* path, int trailing_slash, tpwd_buf* out) {
  out->len = 0;
  char port[16] = "";
  if (!((strcmp(c->scheme, "http") == 0 && c->port == 80) || (strcmp(c->scheme, "https") == 0 && c->port == 443)))
    snprintf(port, sizeof port, ":%d", int(c->port));
  std::string p(c->base);
  // Normalised paths begin with a slash, so the base gives up its own to avoid a double one.
  if (!p.empty() && p.back() == '/') p.pop_back();
  p += path ? path : "";
  if (trailing_slash) {
    if (p.empty() || p.back() != '/') p += '/';
  } else if (p.size() > 1 && p.back() == '/') {
    p.pop_back();
  }
  if (tpwd_buf_adds(out, c->scheme) || tpwd_buf_adds(out, "://") || tpwd_buf_adds(out, c->host) ||
      tpwd_buf_adds(out, port) || tpwd_path_encode(p.c_str(), out))
    return -1;
  return 0;
}

int tpwd_c_list(tpwd_client* c, tpwd_result* r, const char* path, int depth) {
  if (int rc = check_common(c, r)) return rc;
  if (depth != 0 && depth != 1 && depth != -1)
    return tpwd_c_error(c, r, TPWD_ERR_INVALID_ARG, "depth must be 0, 1 or -1 (infinity)");
  char norm[4096];
  if (int rc = norm_arg(c, r, path, norm, nullptr)) return rc;
  // The folder is asked for with a trailing slash, which spares the redirect many servers send
  // without it. At depth 0 listing is false, because the resource itself is then the answer and
  // must not be filtered out.
  return propfind(c, r, norm, 1, depth, depth != 0);
}

int tpwd_c_stat(tpwd_client* c, tpwd_result* r, const char* path) {
  if (int rc = check_common(c, r)) return rc;
  char norm[4096];
  int trailing = 0;
  if (int rc = norm_arg(c, r, path, norm, &trailing)) return rc;
  // The base path itself is asked for as a collection, however the caller wrote it.
  if (strcmp(norm, "/") == 0) trailing = 1;
  if (int rc = propfind(c, r, norm, trailing, 0, false)) return rc;
  tpwd_items& it = r->items;
  uint64_t others = 0;
  int64_t match = -1;
  for (uint64_t i = 0; i < it.count; i++) {
    if (tpwd_ascii_casecmp(tpwd_items_get(&it, it.v[i].path), norm) == 0) {
      // The first match is used; a repeated entry for the same path is neither taken nor counted
      // among the others.
      if (match < 0) match = int64_t(i);
    } else {
      others++;
    }
  }
  if (others) tpwd_warn(&r->warnings, "Depth 0 answer carried %lu other resource(s)", static_cast<unsigned long>(others));
  if (match < 0) {
    it.count = 0;
    return tpwd_c_error(c, r, TPWD_ERR_XML, "PROPFIND %s: the multistatus does not describe the resource", norm);
  }
  // The match moves to the front and the count drops to 1, so callers read the answer from the
  // first slot.
  it.v[0] = it.v[match];
  it.count = 1;
  return 0;
}

// ---- transfers and writes ------------------------------------------------------------

namespace {

// 16 MiB, the largest range one call of tpwd_c_range takes.
constexpr uint64_t k_range_max = 16777216;

struct Accepted {
  int64_t s[3];
  bool has(int64_t v) const { return v == s[0] || v == s[1] || v == s[2]; }
};
constexpr Accepted k_put_ok{{200, 201, 204}}, k_mkcol_ok{{200, 201, 204}}, k_delete_ok{{200, 202, 204}},
    k_move_ok{{200, 201, 204}};

int write_checks(tpwd_client* c, tpwd_result* r, const char* method) {
  // Tested before anything else, so an unarmed client is refused without a request to the server.
  if (!c->armed)
    return tpwd_c_error(c, r, TPWD_ERR_NOT_ARMED, "%s refused: writes are not armed (tpwd_arm_writes)", method);
  return check_common(c, r);
}

// Gives an empty text when the URL could not be built, which callers report as out of memory.
std::string url_of(const tpwd_client* c, const char* path, bool slash) {
  tpwd_buf u;
  std::string out;
  if (tpwd_c_url(c, path, slash, &u) == 0) out.assign(u.data, size_t(u.len));
  tpwd_buf_free(&u);
  return out;
}

int simple_request(tpwd_client* c, tpwd_result* r, const char* method, const std::string& url, const char* path,
                   Hdrs& h, const void* body, uint64_t body_len, const Accepted& ok) {
  Sink s;
  s.cap = 4096;
  int rc = run(c, r, method, url.c_str(), h, body, body_len, &s);
  if (rc) return rc;
  if (ok.has(s.status)) return 0;
  // A 207 lies in the 2xx range, but to a write it says that some members failed, so it gets a
  // message of its own.
  if (s.status == 207) return tpwd_c_error(c, r, TPWD_ERR_HTTP, "%s %s: HTTP 207 partial failure", method, path);
  int code = status_code(s.status);
  // WebDAV servers answer 405 to MKCOL when something already exists at the URL, hence the
  // conflict code.
  if (s.status == 405) code = strcmp(method, "MKCOL") == 0 ? TPWD_ERR_CONFLICT : TPWD_ERR_HTTP;
  return http_error(c, r, code, method, path, s);
}

// Content length of one resource: a length, -1 (missing or none given) or -2.
int64_t stat_length(tpwd_client* c, tpwd_result* r, const char* path) {
  int32_t code = r->code;
  int64_t http = r->http;
  char error[sizeof r->error];
  memcpy(error, r->error, sizeof error);
  tpwd_items saved = r->items;
  // propfind() writes into r, so the caller's items are set aside and an empty set takes their
  // place; items, code, status and error text are put back at the end. Warnings added on the way
  // stay.
  r->items = tpwd_items{};
  int64_t out = -1;
  int rc = propfind(c, r, path, 0, 0, false);
  if (rc) {
    // A missing file is an ordinary answer before an upload; -2 is kept for a stat that failed
    // otherwise.
    out = rc == TPWD_ERR_NOT_FOUND ? -1 : -2;
  } else {
    for (uint64_t i = 0; i < r->items.count; i++) {
      const tpwd_item& it = r->items.v[i];
      if (tpwd_ascii_casecmp(tpwd_items_get(&r->items, it.path), path) == 0)
        out = it.has_length ? it.content_length : -1;
    }
  }
  tpwd_items_free(&r->items);
  r->items = saved;
  r->code = code;
  r->http = http;
  memcpy(r->error, error, sizeof error);
  return out;
}

std::string origin_of(const tpwd_client* c) {
  return std::string(c->scheme) + "://" + c->host + ":" + std::to_string(c->port);
}

// Before the first ranged PUT to a server: does it honour Content-Range?
// A scratch file beside the target takes a ranged write, is measured, and goes.
int probe_ranged_put(tpwd_client* c, tpwd_result* r, const char* target) {
  std::string origin = origin_of(c);
  // 0 means not probed yet, 1 that ranges are honoured, 2 that they are ignored and 3 that they
  // are refused. The verdict holds for one origin, so another host or port is probed afresh.
  if (c->put_probe != 0 && origin == c->put_probe_origin) return c->put_probe;
  unsigned char rnd[8];
  if (tpwd_random(rnd, sizeof rnd) != 0) return tpwd_c_error(c, r, TPWD_ERR_TRANSPORT, "no random bytes for the probe");
  char name[40] = ".tpwd-range-probe-";
  // Each byte adds two hex digits, and the size 3 leaves room for the NUL. The 18 characters of
  // the prefix, 16 digits and the NUL take 35 of the 40 bytes.
  for (unsigned i = 0; i < sizeof rnd; i++) snprintf(name + strlen(name), 3, "%02x", rnd[i]);
  std::string dir(target);
  // Cuts "/docs/a.bin" to "/docs/", so the scratch file lands in the target's own folder.
  dir.resize(dir.rfind('/') + 1);
  std::string scratch = dir + name;
  std::string url = url_of(c, scratch.c_str(), false);
  if (url.empty()) return tpwd_c_error(c, r, TPWD_ERR_OOM, "out of memory");
  {
    Hdrs h;
    if (hdr_add(h, "Content-Type", "application/octet-stream")) return tpwd_c_error(c, r, TPWD_ERR_OOM, "out of memory");
    if (int rc = simple_request(c, r, "PUT", url, scratch.c_str(), h, "AAAAAAAA", 8, k_put_ok)) return rc;
  }
  int verdict = 2;
  int64_t status = 0;
  {
    Hdrs h;
    if (hdr_add(h, "Content-Type", "application/octet-stream") || hdr_add(h, "Content-Range", "bytes 2-3/*"))
      return tpwd_c_error(c, r, TPWD_ERR_OOM, "out of memory");
    Sink s;
    s.cap = 4096;
    int rc = run(c, r, "PUT", url.c_str(), h, "BB", 2, &s);
    status = s.status;
    // The scratch file holds 8 bytes and "BB" goes to offsets 2 and 3. A server that honours the
    // range leaves the size at 8; one that stores the body as the new file leaves 2.
    if (rc == 0 && k_put_ok.has(s.status)) verdict = stat_length(c, r, scratch.c_str()) == 8 ? 1 : 2;
    else if (rc == 0) verdict = 3;
    else verdict = rc;
  }
  Hdrs h;
  Sink s;
  // Runs whatever the verdict was, so that a failed probe also tries to clean up. A failed delete
  // is a warning and does not change the verdict.
  if (run(c, r, "DELETE", url.c_str(), h, nullptr, 0, &s) != 0 || !k_delete_ok.has(s.status))
    tpwd_warn(&r->warnings, "could not delete the probe file %.120s", scratch.c_str());
  // An error is not remembered, so the next ranged upload probes again.
  if (verdict < 0) return verdict;
  c->put_probe = verdict;
  c->put_probe_status = status;
  snprintf(c->put_probe_origin, sizeof c->put_probe_origin, "%s", origin.c_str());
  return verdict;
}

}  // namespace

// "bytes 0-99/1234" gives 0, 99 and 1234; a "*" in place of the range or the total leaves its
// values at -1. The results are filled in after the whole text has parsed, so a failure leaves all
// three at -1.
int tpwd_parse_content_range(const char* text, int64_t* start, int64_t* end, int64_t* total) {
  *start = *end = *total = -1;
  if (!text || tpwd_ascii_ncasecmp(text, "bytes", 5) != 0) return -1;
  const char* p = text + 5;
  while (*p == ' ') p++;
  auto number = [&](int64_t* out) {
    if (*p < '0' || *p > '9') return false;
    int64_t v = 0;
    for (; *p >= '0' && *p <= '9'; p++) {
      // Tests before multiplying, since v * 10 plus the digit could pass INT64_MAX and signed
      // overflow is undefined.
      if (v > (INT64_MAX - (*p - '0')) / 10) return false;
      v = v * 10 + (*p - '0');
    }
    *out = v;
    return true;
  };
  int64_t a = -1, b = -1, t = -1;
  if (*p == '*') {
    p++;
  } else {
    if (!number(&a) || *p++ != '-' || !number(&b)) return -1;
  }
  if (*p++ != '/') return -1;
  if (*p == '*') {
    p++;
  } else if (!number(&t)) {
    return -1;
  }
  if (*p) return -1;
  *start = a;
  *end = b;
  *total = t;
  return 0;
}

int tpwd_c_range(tpwd_client* c, tpwd_result* r, const char* path, int64_t start, int64_t end) {
  if (int rc = check_common(c, r)) return rc;
  // Both ends are inclusive: 0 to 16777215 is exactly the maximum. The first two tests make sure
  // the difference is not negative before it is cast.
  if (start < 0 || end < start || uint64_t(end - start) > k_range_max - 1)
    return tpwd_c_error(c, r, TPWD_ERR_INVALID_ARG, "range must be 0 <= start <= end, at most %u bytes",
                        unsigned(k_range_max));
  char norm[4096];
  if (int rc = norm_arg(c, r, path, norm, nullptr)) return rc;
  uint64_t want = uint64_t(end - start) + 1;
  // The buffer stays with r and grows when needed. If realloc fails, the old block and data_cap
  // remain valid.
  if (r->data_cap < want) {
    auto* p = static_cast<unsigned char*>(realloc(r->data, size_t(want)));
    if (!p) return tpwd_c_error(c, r, TPWD_ERR_OOM, "out of memory");
    r->data = p;
    r->data_cap = want;
  }
  std::string url = url_of(c, norm, false);
  if (url.empty()) return tpwd_c_error(c, r, TPWD_ERR_OOM, "out of memory");
  for (int attempt = 0;; attempt++) {
    char range[64];
    snprintf(range, sizeof range, "bytes=%lld-%lld", (long long)start, (long long)end);
    Hdrs h;
    if (hdr_add(h, "translate", "f") || hdr_add(h, "Range", range))
      return tpwd_c_error(c, r, TPWD_ERR_OOM, "out of memory");
    Sink s;
    s.mode = 1;
    s.skip = uint64_t(start);
    // Worked out again on each attempt, because the retry after a 416 lowers end.
    s.want = uint64_t(end - start) + 1;
    s.target = r->data;
    if (int rc = run(c, r, "GET", url.c_str(), h, nullptr, 0, &s)) return rc;
    int64_t cs = -1, ce = -1, ct = -1;
    bool parsed = s.content_range[0] && tpwd_parse_content_range(s.content_range, &cs, &ce, &ct) == 0;
    if (parsed) r->total = ct;
    // For a file of 100 bytes, 50 to 149 is retried as 50 to 99. A start at or past the size has
    // nothing to read and falls through to the 416 error.
    if (attempt == 0 && parsed && s.status == 416 && ct >= 0 && end >= ct && start < ct) {
      tpwd_warn(&r->warnings, "server answered 416 for a range crossing EOF; retried with end %lld",
                (long long)(ct - 1));
      end = ct - 1;
      continue;
    }
    if (s.status == 200) {
      r->total = s.content_length;
      // sink_body sets its flag when a body piece arrives; the second test also covers an answer
      // that brought none.
      if (s.skip_too_far || uint64_t(start) > k_skip_cap)
        return tpwd_c_error(c, r, TPWD_ERR_HTTP, "GET %s: server ignores Range and start is beyond %llu bytes", norm,
                            (unsigned long long)k_skip_cap);
      tpwd_warn(&r->warnings, "server ignored Range (HTTP 200): skipped %lld bytes in the stream",
                (long long)s.skipped);
      // May be less than the range when the file ends inside it, so readers must go by data_len.
      r->data_len = s.placed;
      return 0;
    }
    if (s.status == 206) {
      if (!s.content_range[0]) {
        tpwd_warn(&r->warnings, "206 without Content-Range");
      } else if (!parsed || cs != start) {
        // Bytes from another offset would otherwise be handed out as if they began at start.
        return tpwd_c_error(c, r, TPWD_ERR_HTTP, "GET %s: Content-Range '%.60s' does not start at %lld", norm,
                            s.content_range, (long long)start);
      }
      r->data_len = s.placed;
      return 0;
    }
    if (s.status == 416)
      return tpwd_c_error(c, r, TPWD_ERR_HTTP, "GET %s: HTTP 416 range not satisfiable (file size %lld)", norm,
                          (long long)r->total);
    return http_error(c, r, status_code(s.status), "GET", norm, s);
  }
}

// Downloads into a ".part" file beside the target and renames it once the body is complete, so an
// existing local file is not touched by a failed transfer.
int tpwd_c_to_file(tpwd_client* c, tpwd_result* r, const char* path, const char* local_file) {
  if (int rc = check_common(c, r)) return rc;
  if (!local_file || !*local_file) return tpwd_c_error(c, r, TPWD_ERR_INVALID_ARG, "local file is empty");
  char norm[4096];
  if (int rc = norm_arg(c, r, path, norm, nullptr)) return rc;
  std::string url = url_of(c, norm, false);
  std::string part = std::string(local_file) + ".part";
  if (url.empty()) return tpwd_c_error(c, r, TPWD_ERR_OOM, "out of memory");
  Hdrs h;
  if (hdr_add(h, "translate", "f")) return tpwd_c_error(c, r, TPWD_ERR_OOM, "out of memory");
  Sink s;
  s.mode = 2;
  s.file = fopen(part.c_str(), "wb");
  if (!s.file) return tpwd_c_error(c, r, TPWD_ERR_INVALID_ARG, "cannot create %.200s", part.c_str());
  setvbuf(s.file, nullptr, _IOFBF, 1 << 20);  // fewer, larger writes than the transport's pieces
  int rc = run(c, r, "GET", url.c_str(), h, nullptr, 0, &s);
  // The stream is buffered, so a full disk may show up no earlier than this flush. It also has to
  // be closed before the file is removed or renamed.
  if (fclose(s.file) != 0) s.write_error = 1;
  s.file = nullptr;
  auto fail = [&](int code) {
    remove(part.c_str());
    return code;
  };
  if (rc) return fail(rc);
  if (s.status != 200) return fail(http_error(c, r, status_code(s.status), "GET", norm, s));
  if (s.write_error) return fail(tpwd_c_error(c, r, TPWD_ERR_INVALID_ARG, "write to %.200s failed", part.c_str()));
  // Catches a connection that ended early without an error. With no Content-Length there is
  // nothing to compare.
  if (s.content_length >= 0 && uint64_t(s.content_length) != s.written)
    return fail(tpwd_c_error(c, r, TPWD_ERR_TRANSPORT, "GET %s: got %lld of %lld bytes", norm,
                             (long long)s.written, (long long)s.content_length));
  if (rename(part.c_str(), local_file) != 0)
    return fail(tpwd_c_error(c, r, TPWD_ERR_INVALID_ARG, "rename to %.200s failed", local_file));
  r->total = int64_t(s.written);
  return 0;
}

int tpwd_c_put(tpwd_client* c, tpwd_result* r, const char* path, const void* data, uint64_t length, int64_t start,
               int64_t end, int ranged) {
  if (int rc = write_checks(c, r, "PUT")) return rc;
  if (!data && length) return tpwd_c_error(c, r, TPWD_ERR_INVALID_ARG, "data is NULL");
  // With both ends inclusive, 10 to 19 needs exactly 10 bytes.
  if (ranged && (start < 0 || end < start || uint64_t(end - start) + 1 != length))
    return tpwd_c_error(c, r, TPWD_ERR_INVALID_ARG, "upload_range needs n == end - start + 1 (end inclusive)");
  char norm[4096];
  int trailing = 0;
  if (int rc = norm_arg(c, r, path, norm, &trailing)) return rc;
  if (trailing || strcmp(norm, "/") == 0)
    return tpwd_c_error(c, r, TPWD_ERR_INVALID_ARG, "PUT target is a collection path");
  int64_t before = -1;
  if (ranged) {
    // Has to come before the real upload: a server that ignores Content-Range would replace the
    // whole target with the fragment.
    int verdict = probe_ranged_put(c, r, norm);
    if (verdict < 0) return verdict;
    if (verdict == 2)
      return tpwd_c_error(c, r, TPWD_ERR_HTTP, "server ignores Content-Range on PUT: ranged upload refused");
    if (verdict == 3)
      return tpwd_c_error(c, r, TPWD_ERR_HTTP,
                          "server refuses Content-Range on PUT (HTTP %ld): ranged upload refused",
                          long(c->put_probe_status));
    before = stat_length(c, r, norm);
  }
  std::string url = url_of(c, norm, false);
  if (url.empty()) return tpwd_c_error(c, r, TPWD_ERR_OOM, "out of memory");
  Hdrs h;
  char cr[80];
  snprintf(cr, sizeof cr, "bytes %lld-%lld/*", (long long)start, (long long)end);
  if (hdr_add(h, "Content-Type", "application/octet-stream") || (ranged && hdr_add(h, "Content-Range", cr)))
    return tpwd_c_error(c, r, TPWD_ERR_OOM, "out of memory");
  if (int rc = simple_request(c, r, "PUT", url, norm, h, data ? data : "", length, k_put_ok)) return rc;
  if (!ranged) return 0;
  int64_t after = stat_length(c, r, norm);
  // The server has accepted the upload by now, so a size that cannot be read is a warning, not a
  // failure.
  if (after < 0) {
    tpwd_warn(&r->warnings, "could not verify the ranged PUT (stat failed)");
    return 0;
  }
  // With 100 bytes before and a write to 10 to 19, the size must still be at least 100; 10
  // afterwards means the file was replaced. For a new file before is negative, so end + 1 is
  // expected.
  int64_t expect = end + 1 > before ? end + 1 : before;
  if (after < expect)
    return tpwd_c_error(c, r, TPWD_ERR_HTTP,
                        "PUT %s: the server ignored Content-Range and replaced the file (size %lld before, %lld "
                        "after, expected at least %lld)",
                        norm, (long long)before, (long long)after, (long long)expect);
  return 0;
}

int tpwd_c_simple(tpwd_client* c, tpwd_result* r, const char* method, const char* path) {
  bool mkcol = method && strcmp(method, "MKCOL") == 0;
  if (!mkcol && !(method && strcmp(method, "DELETE") == 0))
    return tpwd_c_error(c, r, TPWD_ERR_INVALID_ARG, "method must be MKCOL or DELETE");
  if (int rc = write_checks(c, r, method)) return rc;
  char norm[4096];
  int trailing = 0;
  if (int rc = norm_arg(c, r, path, norm, &trailing)) return rc;
  // Deleting the base path would take everything below it along.
  if (strcmp(norm, "/") == 0)
    return tpwd_c_error(c, r, TPWD_ERR_UNSAFE_PATH, "%s of the base path itself refused", method);
  // MKCOL names a collection and gets a slash in any case; DELETE keeps the form the caller used.
  std::string url = url_of(c, norm, mkcol || trailing);
  if (url.empty()) return tpwd_c_error(c, r, TPWD_ERR_OOM, "out of memory");
  Hdrs h;
  return simple_request(c, r, method, url, norm, h, nullptr, 0, mkcol ? k_mkcol_ok : k_delete_ok);
}

int tpwd_c_move_copy(tpwd_client* c, tpwd_result* r, const char* method, const char* from, const char* to) {
  if (!method || (strcmp(method, "MOVE") != 0 && strcmp(method, "COPY") != 0))
    return tpwd_c_error(c, r, TPWD_ERR_INVALID_ARG, "method must be MOVE or COPY");
  if (int rc = write_checks(c, r, method)) return rc;
  char src[4096], dst[4096];
  int t1 = 0, t2 = 0;
  if (int rc = norm_arg(c, r, from, src, &t1)) return rc;
  if (int rc = norm_arg(c, r, to, dst, &t2)) return rc;
  if (strcmp(src, "/") == 0 || strcmp(dst, "/") == 0)
    return tpwd_c_error(c, r, TPWD_ERR_UNSAFE_PATH, "%s from or onto the base path itself refused", method);
  // A slash on either path marks the move as one of a collection, and then both URLs get one, so
  // the two cannot disagree.
  bool coll = t1 || t2;
  std::string su = url_of(c, src, coll), du = url_of(c, dst, coll);
  if (su.empty() || du.empty()) return tpwd_c_error(c, r, TPWD_ERR_OOM, "out of memory");
  Hdrs h;
  // With Overwrite F, a WebDAV server answers 412 when the destination exists, which status_code
  // turns into TPWD_ERR_CONFLICT.
  if (hdr_add(h, "Destination", du.c_str()) || hdr_add(h, "Overwrite", "F") ||
      (coll && hdr_add(h, "Depth", "infinity")))
    return tpwd_c_error(c, r, TPWD_ERR_OOM, "out of memory");
  return simple_request(c, r, method, su, src, h, nullptr, 0, k_move_ok);
}
