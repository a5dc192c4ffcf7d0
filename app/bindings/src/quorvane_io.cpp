/*
 * Performs HTTP exchanges over libcurl for C++ callers and for the C function tables it fills in.
 * Both routes end in one loop in perform(), which sends a request, gathers the answer through
 * libcurl callbacks into an Exchange, and either returns it or builds the next request of a
 * redirect itself. Easy handles come from a small pool and share cookies and sessions, while a
 * per-host limit holds back further requests. The table pointers are null until install() has run,
 * but perform() works without it. Buffers given to C callers come from malloc and go back through
 * freeBuffer().
 */
#include "quorvane_io.h"

#include "tpfsc.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>

namespace {

using Clock = std::chrono::steady_clock;

char* heapText(const std::string& s) {
  char* p = static_cast<char*>(std::malloc(s.size() + 1));
  if (!p) return nullptr;
  std::memcpy(p, s.data(), s.size());
  p[s.size()] = 0;
  return p;
}

// The extra byte ends the body with a zero for callers that read it as text, and makes an empty
// body a non-null pointer, so simpleExchange() can take null as out of memory.
char* heapBytes(const QByteArray& b) {
  char* p = static_cast<char*>(std::malloc(size_t(b.size()) + 1));
  if (!p) return nullptr;
  if (!b.isEmpty()) std::memcpy(p, b.constData(), size_t(b.size()));
  p[b.size()] = 0;
  return p;
}

void setError(char** err_out, const std::string& text) {
  if (err_out) *err_out = heapText(text);
}

// Texts from a caller read as UTF-8, invalid sequences becoming U+FFFD.
std::string cleanUtf8(const char* s) { return QString::fromUtf8(s).toStdString(); }

std::string trimBlanks(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
  return s.substr(b, e - b);
}

std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return s;
}

struct ParsedURL {
  std::string url;  // as libcurl normalised it
  std::string scheme, host;
  long port = 0;
};

// http or https with a host, else nothing.
std::optional<ParsedURL> parseURL(const std::string& text) {
  if (text.empty()) return std::nullopt;
  CURLU* u = curl_url();
  if (!u) return std::nullopt;
  std::optional<ParsedURL> out;
  // No flags are passed, so a missing scheme is not guessed: "host/a" fails here and perform()
  // reports a bad URL.
  if (curl_url_set(u, CURLUPART_URL, text.c_str(), 0) == CURLUE_OK) {
    char *scheme = nullptr, *host = nullptr, *port = nullptr, *full = nullptr;
    curl_url_get(u, CURLUPART_SCHEME, &scheme, 0);
    curl_url_get(u, CURLUPART_HOST, &host, 0);
    // Fills in the scheme's default port, so an http URL without a port and one that names 80
    // count as the same origin.
    curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT);
    curl_url_get(u, CURLUPART_URL, &full, 0);
    if (scheme && host && *host && port && full) {
      std::string s = lower(scheme);
      if (s == "http" || s == "https") {
        out = ParsedURL{full, s, lower(host), std::strtol(port, nullptr, 10)};
        // The fragment never goes on the wire.
        size_t hash = out->url.find('#');
        if (hash != std::string::npos) out->url.resize(hash);
      }
    }
    curl_free(scheme);
    curl_free(host);
    curl_free(port);
    curl_free(full);
  }
  curl_url_cleanup(u);
  return out;
}

bool sameOrigin(const ParsedURL& a, const ParsedURL& b) {
  return a.scheme == b.scheme && a.host == b.host && a.port == b.port;
}

// The same host moving from http on 80 to https on 443 keeps its credentials.
bool httpsUpgrade(const ParsedURL& from, const ParsedURL& to) {
  return from.scheme == "http" && to.scheme == "https" && from.host == to.host && from.port == 80 &&
         to.port == 443;
}

// Three bytes make four characters of six bits each: "a:b" is 61 3A 62 in hex, which splits into
// 24, 19, 41, 34 and gives "YTpi". A tail of one or two bytes is padded, "a" to "YQ==" and "a:" to
// "YTo=".
std::string base64(const std::string& in) {
  static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    uint32_t v = uint32_t(uint8_t(in[i])) << 16 | uint32_t(uint8_t(in[i + 1])) << 8 | uint8_t(in[i + 2]);
    out += t[v >> 18];
    out += t[(v >> 12) & 63];
    out += t[(v >> 6) & 63];
    out += t[v & 63];
  }
  if (i + 1 == in.size()) {
    uint32_t v = uint32_t(uint8_t(in[i])) << 16;
    out += t[v >> 18];
    out += t[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    uint32_t v = uint32_t(uint8_t(in[i])) << 16 | uint32_t(uint8_t(in[i + 1])) << 8;
    out += t[v >> 18];
    out += t[(v >> 12) & 63];
    out += t[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// One request header after trimming; a later one of the same name (any case) wins.
struct HeaderField {
  std::string name, value;
};

void setField(std::vector<HeaderField>& fields, const std::string& line) {
  size_t colon = line.find(':');
  if (colon == std::string::npos) return;
  std::string name = trimBlanks(line.substr(0, colon));
  std::string value = trimBlanks(line.substr(colon + 1));
  // A line break would let a caller's text add headers or a second request.
  if (name.empty() || name.find_first_of("\r\n") != std::string::npos ||
      value.find_first_of("\r\n") != std::string::npos)
    return;
  // The replacement keeps the earlier one's place in the list: "Accept: a" then "accept: b" leaves
  // one field, "accept: b".
  for (auto& f : fields)
    if (lower(f.name) == lower(name)) {
      f = {name, value};
      return;
    }
  fields.push_back({name, value});
}

}  // namespace

// Entries in the list must be in lower case, since the name is lowered and trimmed before the
// comparison.
bool tpIsCredentialHeader(const std::string& name) {
  // The TPFS server key travels as "Authorization: Bearer".
  static const char* const names[] = {"authorization", "proxy-authorization",  "cookie",
                                      "x-emby-token",  "x-mediabrowser-token", "x-emby-authorization"};
  const std::string n = lower(trimBlanks(name));
  for (const char* c : names)
    if (n == c) return true;
  return false;
}

namespace {

// Per-host limit on requests in flight.
class HostSlots {
 public:
  // Blocks until the key has fewer than kConnectionsPerHost requests in flight. Each acquire()
  // needs a release() with the same key, or the host loses that slot for good.
  void acquire(const std::string& key) {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [&] { return inUse_[key] < QuorvaneIO::kConnectionsPerHost; });
    ++inUse_[key];
  }
  void release(const std::string& key) {
    {
      std::lock_guard<std::mutex> l(mu_);
      if (--inUse_[key] == 0) inUse_.erase(key);
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, int> inUse_;
};

bool isRedirectStatus(long code) { return code == 301 || code == 302 || code == 303 || code == 307 || code == 308; }

// State of one hop, written by the libcurl callbacks and read by perform() after the transfer. It
// must outlive curl_easy_perform(), which works with its address; a fresh one per hop keeps one
// answer's headers and counts out of the next.
struct Exchange {
  long status = 0;
  std::vector<std::string> headers;
  QByteArray body;
  Clock::time_point lastActivity;
  // These start at -1 so that the first progress report, even one of 0 bytes, counts as activity
  // and restarts the idle clock; time spent waiting for a host slot is thereby left out.
  curl_off_t lastDown = -1, lastUp = -1;
  int64_t idleMs = 0;
  bool idleExpired = false;
  int64_t maxBody = 0;  // 0: no cap
  int64_t received = 0;  // body bytes of the current response
  bool tooLarge = false;
  const QuorvaneIO::Sink* sink = nullptr;
  bool headDone = false;   // the current response's header block has ended
  bool passOn = false;     // ... and it is the final one: its body goes to the sink or is kept
  bool stopped = false;    // the sink asked to stop
};

// The end of a header block: a response that is not a redirect (or an interim 1xx) is the final one.
bool headEnded(Exchange* x) {
  if (x->status >= 100 && x->status < 200) return true;  // an interim answer; the real one follows
  x->headDone = true;
  bool located = false;
  for (const auto& h : x->headers)
    if (lower(h.substr(0, h.find(':'))) == "location") located = h.size() > std::strlen("Location: ");
  // A Location line with no value is stored as "Location: ", ten characters, and fails the length
  // test above. Such an answer is final, so its body is kept or passed on.
  x->passOn = !(isRedirectStatus(x->status) && located);
  if (x->passOn && x->sink && x->sink->onHead && !x->sink->onHead(x->status, x->headers)) {
    x->stopped = true;
    return false;
  }
  return true;
}

// libcurl calls this once per header line, and a return other than the given length ends the
// transfer with a write error; that is how a sink's stop in onHead reaches perform().
size_t onHeaderLine(char* data, size_t size, size_t n, void* user) {
  auto* x = static_cast<Exchange*>(user);
  const size_t len = size * n;
  x->lastActivity = Clock::now();
  std::string line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  if (line.rfind("HTTP/", 0) == 0) {
    // A new status line (an interim 1xx, or the next response): start over.
    x->headers.clear();
    x->headDone = x->passOn = false;
    x->received = 0;
    size_t sp = line.find(' ');
    x->status = sp == std::string::npos ? 0 : std::strtol(line.c_str() + sp + 1, nullptr, 10);
    return len;
  }
  if (x->headDone) return len;  // trailers
  if (line.empty()) return headEnded(x) ? len : 0;
  size_t colon = line.find(':');
  if (colon == std::string::npos) return len;
  x->headers.push_back(line.substr(0, colon) + ": " + trimBlanks(line.substr(colon + 1)));
  return len;
}

size_t onBodyBytes(char* data, size_t size, size_t n, void* user) {
  auto* x = static_cast<Exchange*>(user);
  const size_t len = size * n;
  x->lastActivity = Clock::now();
  // Counts decoded bytes, since libcurl decodes before this callback. With a cap of 100 and two
  // pieces of 60, the first is delivered and the second brings the count to 120 and is refused
  // whole.
  x->received += int64_t(len);
  if (x->maxBody > 0 && x->received > x->maxBody) {
    x->tooLarge = true;
    return 0;  // libcurl ends the transfer with a write error
  }
  if (!x->headDone && !headEnded(x)) return 0;
  if (!x->passOn) return len;  // a redirect's own body
  if (x->sink) {
    const bool more = !x->sink->onBody || x->sink->onBody(data, len);
    x->lastActivity = Clock::now();  // the sink may have taken its time
    if (!more) {
      x->stopped = true;
      return 0;
    }
    return len;
  }
  x->body.append(data, qsizetype(len));
  return len;
}

// libcurl calls this also while nothing moves, which lets a stalled connection end. Changed counts
// restart the clock; unchanged ones past the limit return 1, which aborts, and idleExpired tells
// perform() which message to give.
int onProgress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
  auto* x = static_cast<Exchange*>(user);
  const auto now = Clock::now();
  if (dlnow != x->lastDown || ulnow != x->lastUp) {
    x->lastDown = dlnow;
    x->lastUp = ulnow;
    x->lastActivity = now;
    return 0;
  }
  if (now - x->lastActivity > std::chrono::milliseconds(x->idleMs)) {
    x->idleExpired = true;
    return 1;
  }
  return 0;
}

}  // namespace

// What all exchanges share. The pool, the host slots and the CA settings each have their own lock,
// and libcurl's share has one mutex per kind of data.
struct QuorvaneIO::Impl {
  CURLSH* share = nullptr;
  std::mutex shareLocks[CURL_LOCK_DATA_LAST];
  std::mutex poolMu;
  std::vector<CURL*> pool;
  HostSlots hostSlots;
  mutable std::mutex settingsMu;
  std::string caFile;
  std::string defaultCA;

  static void lockShare(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Impl*>(user)->shareLocks[data].lock();
  }
  static void unlockShare(CURL*, curl_lock_data data, void* user) {
    static_cast<Impl*>(user)->shareLocks[data].unlock();
  }

  Impl() {
    curl_global_init(CURL_GLOBAL_ALL);
    share = curl_share_init();
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, lockShare);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, unlockShare);
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
  }

  std::string defaultCAFile() {
    std::lock_guard<std::mutex> l(settingsMu);
    return defaultCA;
  }

  CURL* take() {
    {
      std::lock_guard<std::mutex> l(poolMu);
      if (!pool.empty()) {
        CURL* h = pool.back();
        pool.pop_back();
        return h;
      }
    }
    CURL* h = curl_easy_init();
    if (!h) return nullptr;
    char* ca = nullptr;
    // Noted while the handle is still new: perform() overwrites CAINFO on pooled handles and needs
    // this path to put the default back when no CA file is set.
    if (curl_easy_getinfo(h, CURLINFO_CAINFO, &ca) == CURLE_OK && ca) {
      std::lock_guard<std::mutex> l(settingsMu);
      defaultCA = ca;
    }
    // The shared cookie store only takes effect once the engine is on.
    curl_easy_setopt(h, CURLOPT_COOKIEFILE, "");
    return h;
  }
  void give(CURL* h) {
    // Handles are not reset (curl_easy_reset would drop the cookie store's
    // setting and leak it); perform() sets every option it uses each time.
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
    // perform() has already freed this list, and its body and error buffers end with it, so a
    // pooled handle must not go on pointing at them.
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, nullptr);
    std::lock_guard<std::mutex> l(poolMu);
    if (pool.size() < 16) {
      pool.push_back(h);
      return;
    }
    curl_easy_cleanup(h);
  }
};

QuorvaneIO& QuorvaneIO::shared() {
  // Never destroyed: libraries keep the table pointers until exit.
  static QuorvaneIO* instance = new QuorvaneIO();
  return *instance;
}

QuorvaneIO::QuorvaneIO() : d(new Impl()) {}

void QuorvaneIO::install() {
  std::lock_guard<std::mutex> l(lock);
  if (ioStorage.load()) return;
  auto* http = static_cast<quorvane_http*>(std::calloc(1, sizeof(quorvane_http)));
  auto* ctx = static_cast<QuorvaneIoHttpCtx*>(std::calloc(1, sizeof(QuorvaneIoHttpCtx)));
  auto* io = static_cast<quorvane_io*>(std::calloc(1, sizeof(quorvane_io)));
  if (!http || !ctx || !io) std::abort();
  http->struct_size = QUORVANE_HTTP_SIZE;
  http->abi = QUORVANE_HTTP_ABI;
  // The two tables carry different contexts: this one the object itself, which requestEntry()
  // casts straight back, the io table a QuorvaneIoHttpCtx, which instanceOf() unwraps. Swapping
  // them breaks the casts.
  http->ctx = this;
  http->request = &QuorvaneIO::requestEntry;
  http->free_buf = &QuorvaneIO::freeBuffer;
  ctx->magic = QUORVANE_IO_HTTP_CTX_MAGIC;
  ctx->structSize = QUORVANE_IO_HTTP_CTX_SIZE;
  ctx->http = http;
  ctx->user = this;
  io->ctx = ctx;
  io->http_get = &QuorvaneIO::getEntry;
  io->http_post = &QuorvaneIO::postEntry;
  io->free_buf = &QuorvaneIO::freeBuffer;
  httpStorage.store(http);
  ioCtxStorage.store(ctx);
  // Stored last because install() tests it to see whether the work is done; whoever finds it
  // non-null finds the other two set as well.
  ioStorage.store(io);
  tpfsc_set_io(io);
  tpfsc_bind_http(io, http);
}

quorvane_io* QuorvaneIO::ioPointer() const { return ioStorage.load(); }
quorvane_http* QuorvaneIO::httpPointer() const { return httpStorage.load(); }

// Takes effect with the next perform() call; one already running keeps the path it read at its
// start, across its redirects.
void QuorvaneIO::setCAFile(const QString& path) {
  std::lock_guard<std::mutex> l(d->settingsMu);
  d->caFile = path.toStdString();
}

QString QuorvaneIO::caFile() const {
  std::lock_guard<std::mutex> l(d->settingsMu);
  return QString::fromStdString(d->caFile);
}

bool tpCredentialsMayGo(const std::string& from, const std::string& to) {
  std::optional<ParsedURL> x = parseURL(from), y = parseURL(to);
  return x && y && (sameOrigin(*x, *y) || httpsUpgrade(*x, *y));
}

// Works on plain text because perform() also reports URLs that parseURL() refused. After the
// scheme, "u:p@h/a?k=1#f" loses "#f", then its query to the marker, then "u:p@", leaving "h/a" and
// the marker.
std::string tpRedactedURL(const std::string& url) {
  std::string s = url;
  size_t hash = s.find('#');
  if (hash != std::string::npos) s.resize(hash);
  size_t q = s.find('?');
  if (q != std::string::npos) s = s.substr(0, q) + "?<redacted>";
  size_t scheme = s.find("://");
  if (scheme != std::string::npos) {
    size_t start = scheme + 3;
    size_t end = s.find_first_of("/?", start);
    if (end == std::string::npos) end = s.size();
    // Searches backwards from the end of the host part, so an "@" in the path is left alone and
    // one inside the password does not end the user info early.
    size_t at = s.rfind('@', end - 1);
    if (at != std::string::npos && at >= start && at < end) s.erase(start, at + 1 - start);
  }
  return s;
}

std::optional<QuorvaneIO::Response> QuorvaneIO::perform(const std::string& method, const std::string& url,
                                                        const std::vector<std::string>& headerLines,
                                                        const QByteArray* body, int64_t timeoutMs,
                                                        std::string* error) {
  return perform(method, url, headerLines, body, timeoutMs, Limits{}, error);
}

// Runs one turn of the loop per hop and rewrites verb, payload and fields between turns; these are
// copies, so the caller's arguments stay unchanged. *error is written on failure alone, and error
// may be null.
std::optional<QuorvaneIO::Response> QuorvaneIO::perform(const std::string& method, const std::string& url,
                                                        const std::vector<std::string>& headerLines,
                                                        const QByteArray* body, int64_t timeoutMs,
                                                        const Limits& limits, std::string* error,
                                                        const Sink* sink) {
  auto fail = [&](const std::string& text) -> std::optional<Response> {
    if (error) *error = text;
    return std::nullopt;
  };
  std::optional<ParsedURL> target = parseURL(url);
  if (!target) return fail("bad URL: " + tpRedactedURL(url));

  std::vector<HeaderField> fields;
  for (const auto& line : headerLines) setField(fields, line);
  std::string verb = method;
  QByteArray payload;
  bool hasBody = body != nullptr;
  if (hasBody) payload = *body;
  const int64_t idleMs = timeoutMs > 0 ? timeoutMs : kIdleTimeoutMs;
  // Fixed once for the whole exchange; each hop gets what remains. With 120 s in all and 50 s
  // spent on the first hop, the second may take 70 s.
  const auto deadline =
      Clock::now() + std::chrono::milliseconds(limits.totalMs > 0 ? limits.totalMs : kTotalTimeoutMs);
  const int64_t cap = limits.maxBodyBytes > 0 ? limits.maxBodyBytes : sink ? 0 : kMaxBodyBytes;
  const std::string ca = caFile().toStdString();
  // Where the caller's credentials and cookies may go.
  ParsedURL origin = *target;
  // Goes false at the first redirect that leaves the origin and stays so: from A to B and back to
  // A, the credentials are already gone from the fields and do not return.
  bool originBound = true;

  for (int hop = 0;; ++hop) {
    CURL* h = d->take();
    if (!h) return fail("out of memory");
    Exchange x;
    x.idleMs = idleMs;
    x.maxBody = cap;
    x.sink = sink;
    x.lastActivity = Clock::now();
    char errbuf[CURL_ERROR_SIZE] = {0};

    curl_slist* lines = nullptr;
    bool haveContentType = false;
    for (const auto& f : fields) {
      if (lower(f.name) == "content-type") haveContentType = true;
      // "Name;" is libcurl's way to send a header with an empty value.
      std::string l = f.value.empty() ? f.name + ";" : f.name + ": " + f.value;
      lines = curl_slist_append(lines, l.c_str());
    }
    // No content type or 100-continue of libcurl's own.
    if (!haveContentType) lines = curl_slist_append(lines, "Content-Type:");
    lines = curl_slist_append(lines, "Expect:");

    curl_easy_setopt(h, CURLOPT_SHARE, d->share);
    curl_easy_setopt(h, CURLOPT_URL, target->url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    // Redirects are left to this loop, which drops credentials and refuses a step down to http
    // between hops.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(h, CURLOPT_USERAGENT, "TarvelPlayer/2027");
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, lines);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeaderLine);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &x);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBodyBytes);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &x);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &x);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, long(idleMs));
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // At least 1, because libcurl reads 0 as no timeout; a deadline already past then ends the hop
    // almost at once.
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, long(std::max<int64_t>(1, left)));
    curl_easy_setopt(h, CURLOPT_MAXCONNECTS, long(kConnectionsPerHost * 4));
    // A declared length over the cap is refused before the body comes.
    curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, curl_off_t(cap));
    const std::string caPath = ca.empty() ? d->defaultCAFile() : ca;
    curl_easy_setopt(h, CURLOPT_CAINFO, caPath.empty() ? nullptr : caPath.c_str());

    // A pooled handle still carries the last request's method and body settings, so these five
    // calls bring it back to a plain GET before the branches below choose.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, nullptr);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(-1));
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, nullptr);
    curl_easy_setopt(h, CURLOPT_NOBODY, 0L);
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    if (verb == "GET" && !hasBody) {
    } else if (verb == "HEAD") {
      curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else {
      if (hasBody || verb == "POST") {  // a POST without a body says Content-Length: 0
        // The explicit size lets a body contain zero bytes. libcurl does not copy the data, so
        // payload has to stay unchanged until curl_easy_perform() returns.
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(payload.size()));
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, payload.constData());
      }
      // Setting the fields made the handle a POST, so a PUT, or a GET with a body, keeps those
      // mechanics but sends its own verb. A DELETE without a body rides on the plain GET in the
      // same way.
      if (verb != "POST" || !hasBody) curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, verb.c_str());
    }

    const std::string hostKey = target->scheme + "://" + target->host + ":" + std::to_string(target->port);
    // One slot covers one hop and is given back before the next, so a redirect to another host
    // does not hold two. It stays taken while the sink's callbacks run.
    d->hostSlots.acquire(hostKey);
    CURLcode rc = curl_easy_perform(h);
    d->hostSlots.release(hostKey);
    curl_slist_free_all(lines);

    long code = 0;
    char* next = nullptr;
    std::string nextURL;
    // A sink that asked to stop ended the transfer on purpose.
    if (x.stopped && rc == CURLE_WRITE_ERROR) rc = CURLE_OK;
    if (rc == CURLE_OK) {
      curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
      // With following turned off, libcurl reports the absolute URL it would have gone to. The
      // text belongs to the handle, so it is copied before the handle returns to the pool.
      if (curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &next) == CURLE_OK && next) nextURL = next;
    }
    std::string curlError;
    if (rc != CURLE_OK) {
      // The flags are asked first, as libcurl itself would report just a write error or an abort
      // by callback. The second test covers a declared length, refused before onBodyBytes() sees
      // anything.
      if (x.tooLarge || rc == CURLE_FILESIZE_EXCEEDED)
        curlError = "answer larger than " + std::to_string(cap) + " bytes";
      else if (x.idleExpired)
        curlError = "Timeout was reached: no data for " + std::to_string(idleMs) + " ms";
      else
        curlError = std::string(curl_easy_strerror(rc)) + (errbuf[0] ? std::string(": ") + errbuf : std::string());
    }
    d->give(h);

    if (rc != CURLE_OK) return fail(curlError);
    if (code == 0) return fail("no HTTP response");

    const bool redirect = isRedirectStatus(code) && !nextURL.empty() && !x.stopped;
    if (!redirect) {
      // A body-less answer ends its header block without a body callback.
      if (!x.headDone && !x.stopped) headEnded(&x);
      Response r;
      r.body = std::move(x.body);
      r.code = code;
      for (auto& l : x.headers) r.headers.append(QString::fromUtf8(l.data(), qsizetype(l.size())));
      r.url = target->url;
      for (const auto& f : fields) r.sentHeaders.push_back(f.name + ": " + f.value);
      return r;
    }
    // Ten redirects are followed: at hop 9 the sum is 10 and passes, at hop 10 it is 11 and fails,
    // so at most eleven requests go out.
    if (hop + 1 > kMaxRedirects) return fail("Number of redirects hit maximum amount");
    std::optional<ParsedURL> hopTo = parseURL(nextURL);
    if (!hopTo) return fail("bad URL: " + tpRedactedURL(nextURL));
    if (target->scheme == "https" && hopTo->scheme == "http")
      return fail("redirect from https to http refused: " + tpRedactedURL(nextURL));
    if (originBound && (sameOrigin(origin, *hopTo) || httpsUpgrade(origin, *hopTo))) {
      origin = *hopTo;
    } else {
      originBound = false;
      fields.erase(std::remove_if(fields.begin(), fields.end(),
                                  [](const HeaderField& f) { return tpIsCredentialHeader(f.name); }),
                   fields.end());
    }
    // 303 turns into GET (HEAD stays), and so do 301/302 after a POST.
    if ((code == 303 && verb != "HEAD") || ((code == 301 || code == 302) && verb == "POST")) {
      // So a POST answered with 302 goes on as a GET without a body, while 307 or 308 repeats verb
      // and payload. The two content fields go too, as they describe a body no longer sent.
      verb = "GET";
      hasBody = false;
      payload.clear();
      fields.erase(std::remove_if(fields.begin(), fields.end(),
                                  [](const HeaderField& f) {
                                    const std::string n = lower(f.name);
                                    return n == "content-type" || n == "content-length";
                                  }),
                   fields.end());
    }
    target = hopTo;
  }
}

// Sends a GET and lets onHead stop it at the final header block, which perform() counts as
// success. Redirects do not reach onHead, so the loop still follows them. The status is not looked
// at: a final 404 resolves too.
std::optional<QuorvaneIO::Resolved> QuorvaneIO::resolveStream(const std::string& url,
                                                               const std::vector<std::string>& headerLines,
                                                               int64_t timeoutMs, std::string* error) {
  // Only the head is wanted: the transfer stops there.
  Sink sink;
  sink.onHead = [](long, const std::vector<std::string>&) { return false; };
  auto r = perform("GET", url, headerLines, nullptr, timeoutMs, Limits{}, error, &sink);
  if (!r) return std::nullopt;
  return Resolved{r->url, r->sentHeaders};
}

// Returns 0 once an answer has come, whatever its status, so a 404 or 500 is found in *status_out.
// A return of -1 means the exchange failed, with the reason in *err_out for the caller to release
// through free_buf.
int QuorvaneIO::requestEntry(void* ctx, const quorvane_http_request* req, int64_t* status_out, char** err_out) {
  if (status_out) *status_out = 0;
  if (err_out) *err_out = nullptr;
  if (!ctx || !req) {
    setError(err_out, "bad args");
    return -1;
  }
  if (!req->method || !req->url) {
    setError(err_out, "null method/url");
    return -1;
  }
  quorvane_on_header_fn onHeader = nullptr;
  quorvane_on_body_fn onBody = nullptr;
  void* user = nullptr;
  quorvane_http_request_callbacks(req, &onHeader, &onBody, &user);

  std::vector<std::string> lines;
  // The signed cast turns a count with its top bit set negative, so it is treated as no headers;
  // the body length below gets the same test.
  if (req->headers && int64_t(req->header_count) > 0)
    for (uint64_t i = 0; i < req->header_count; ++i)
      if (req->headers[i]) lines.push_back(cleanUtf8(req->headers[i]));
  // Added after the caller's lines so that it replaces an Authorization header among them, as
  // setField() lets the later one win.
  if (req->username && req->password)
    lines.push_back("Authorization: Basic " + base64(cleanUtf8(req->username) + ":" + cleanUtf8(req->password)));
  QByteArray body;
  const bool hasBody = req->body && int64_t(req->body_len) > 0;
  if (hasBody) body = QByteArray(static_cast<const char*>(req->body), qsizetype(req->body_len));

  // The final response goes to the caller's callbacks as it arrives.
  Sink sink;
  sink.onHead = [&](long status, const std::vector<std::string>& headers) {
    if (!onHeader) return true;
    const std::string code = std::to_string(status);
    onHeader(user, ":status", code.c_str());
    for (const std::string& l : headers) {
      size_t colon = l.find(':');
      if (colon == std::string::npos) continue;
      const std::string name = l.substr(0, colon);
      const std::string value = trimBlanks(l.substr(colon + 1));
      if (onHeader(user, name.c_str(), value.c_str()) != 0) return false;
    }
    return true;
  };
  if (onBody) sink.onBody = [&](const char* data, size_t len) { return onBody(user, data, uint64_t(len)) == 0; };

  std::string error;
  auto r = static_cast<QuorvaneIO*>(ctx)->perform(cleanUtf8(req->method), cleanUtf8(req->url), lines,
                                                   hasBody ? &body : nullptr, req->timeout_ms, Limits{}, &error,
                                                   &sink);
  for (auto& l : lines) std::fill(l.begin(), l.end(), '\0');  // credentials do not linger
  if (!r) {
    setError(err_out, error);
    return -1;
  }
  if (status_out) *status_out = r->code;
  return 0;
}

namespace {

// ctx must not be null, as the magic is read first; simpleExchange() checks that. A match with a
// user set gives the object install() stored, otherwise ctx is taken as the transport itself.
QuorvaneIO* instanceOf(void* ctx) {
  auto* c = static_cast<QuorvaneIoHttpCtx*>(ctx);
  if (c->magic == QUORVANE_IO_HTTP_CTX_MAGIC && c->user) return static_cast<QuorvaneIO*>(c->user);
  return static_cast<QuorvaneIO*>(ctx);
}

// Common path of the get and post slots. Outputs are cleared first, so a failure leaves a null
// body and status 0. The body is kept in memory under the default cap of 32 MiB, and any HTTP
// status counts as success.
int simpleExchange(void* ctx, const char* method, const char* url, const QByteArray* body,
                   const char* content_type, char** body_out, int64_t* status_out, char** err_out) {
  if (body_out) *body_out = nullptr;
  if (err_out) *err_out = nullptr;
  if (status_out) *status_out = 0;
  if (!ctx) {
    setError(err_out, "no transport ctx");
    return -1;
  }
  if (!url) {
    setError(err_out, "null URL");
    return -1;
  }
  std::vector<std::string> lines;
  if (content_type) lines.push_back("Content-Type: " + cleanUtf8(content_type));
  std::string error;
  auto r = instanceOf(ctx)->perform(method, cleanUtf8(url), lines, body, 30000, &error);
  if (!r) {
    setError(err_out, error);
    return -1;
  }
  if (status_out) *status_out = r->code;
  if (body_out) {
    *body_out = heapBytes(r->body);
    // heapBytes() gives null only when malloc fails. The status is taken back so that the caller
    // does not see an HTTP code beside a return of -1.
    if (!*body_out) {
      if (status_out) *status_out = 0;
      setError(err_out, "out of memory");
      return -1;
    }
  }
  return 0;
}

}  // namespace

int QuorvaneIO::getEntry(void* ctx, const char* url, char** body_out, int64_t* status_out, char** err_out) {
  return simpleExchange(ctx, "GET", url, nullptr, nullptr, body_out, status_out, err_out);
}

int QuorvaneIO::postEntry(void* ctx, const char* url, const char* body, const char* content_type, char** body_out,
                          int64_t* status_out, char** err_out) {
  QByteArray bytes;
  // Read as UTF-8 text up to the first zero byte, so binary data belongs in requestEntry(). A null
  // body and an empty one both send a POST of length 0.
  if (body) bytes = QString::fromUtf8(body).toUtf8();
  return simpleExchange(ctx, "POST", url, body ? &bytes : nullptr, content_type, body_out, status_out, err_out);
}

// Releases what heapText() and heapBytes() allocated; null is allowed.
void QuorvaneIO::freeBuffer(void*, void* p) { std::free(p); }
