// The application's one HTTP transport: fills the quorvane_io and
// quorvane_http tables over libcurl and hands the same pointers to every
// networked library. Requests block the calling thread until they end.
//
// Only http and https are spoken, for requests and for redirects. Redirects
// are followed here (301, 302, 303, 307, 308; at most 10), never from https
// to http, and credentials and every credential header (Authorization,
// Proxy-Authorization, Cookie, the media servers' token headers) go only to the
// origin they were meant for (or its https upgrade). Bodies arrive decoded
// (every content encoding libcurl knows). A body the transport keeps is capped
// while it arrives; the request table hands bodies over in pieces as they come.
#pragma once

#include "quorvane_transport.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

class QuorvaneIO {
 public:
  static QuorvaneIO& shared();

  // Fills the tables once and hands them to the TPFS client; later calls do nothing.
  void install();

  quorvane_io* ioPointer() const;
  void* rawIOPointer() const { return ioPointer(); }
  quorvane_http* httpPointer() const;
  void* rawHTTPPointer() const { return httpPointer(); }

  // Certificate authorities for https: a PEM file, or empty for the system's.
  void setCAFile(const QString& path);
  QString caFile() const;

  struct Response {
    QByteArray body;
    long code = 0;
    QStringList headers;  // "Name: value" lines of the final response
    std::string url;      // the final URL, after redirects
    std::vector<std::string> sentHeaders;  // the request header lines that went to it
  };

  // One exchange. On failure returns nothing and sets *error (never holding a
  // password, a key or a URL's query). timeoutMs is the idle limit (no byte
  // sent or received for that long); 0 or below means 30 s.
  std::optional<Response> perform(const std::string& method, const std::string& url,
                                  const std::vector<std::string>& headerLines, const QByteArray* body,
                                  int64_t timeoutMs, std::string* error);

  // Bounds for one exchange beyond the idle limit: the whole exchange, redirects included,
  // ends by totalMs (0 or below: 120 s), and a body longer than maxBodyBytes
  // ends it with "answer larger than N bytes" (0 or below: kMaxBodyBytes for a body kept
  // here, no cap for one handed to a sink, whose owner caps it).
  struct Limits {
    int64_t totalMs = 0;
    int64_t maxBodyBytes = 0;
  };
  // Takes the final response as it arrives instead of keeping it: its status and header
  // lines once, then the body in pieces. Returning false from either ends the transfer
  // and the exchange still succeeds (the Response then has an empty body).
  struct Sink {
    std::function<bool(long status, const std::vector<std::string>& headers)> onHead;
    std::function<bool(const char* data, size_t len)> onBody;
  };
  std::optional<Response> perform(const std::string& method, const std::string& url,
                                  const std::vector<std::string>& headerLines, const QByteArray* body,
                                  int64_t timeoutMs, const Limits& limits, std::string* error,
                                  const Sink* sink = nullptr);

  // Where a stream URL ends up: follows its redirects here, under the rules above,
  // and gives the final URL with the header lines that may still go to it (the
  // credential headers only when it is the first URL's origin or its https upgrade).
  // The engine then opens the final URL without following redirects itself.
  struct Resolved {
    std::string url;
    std::vector<std::string> headerLines;
  };
  std::optional<Resolved> resolveStream(const std::string& url, const std::vector<std::string>& headerLines,
                                        int64_t timeoutMs, std::string* error);

  // The C slots.
  static int getEntry(void* ctx, const char* url, char** body_out, int64_t* status_out, char** err_out);
  static int postEntry(void* ctx, const char* url, const char* body, const char* content_type, char** body_out,
                       int64_t* status_out, char** err_out);
  static int requestEntry(void* ctx, const quorvane_http_request* req, int64_t* status_out, char** err_out);
  static void freeBuffer(void* ctx, void* p);

  static constexpr int64_t kIdleTimeoutMs = 30000;
  static constexpr int64_t kTotalTimeoutMs = 120000;
  static constexpr int kConnectionsPerHost = 6;
  static constexpr int kMaxRedirects = 10;
  static constexpr int64_t kMaxBodyBytes = 32 << 20;

  QuorvaneIO(const QuorvaneIO&) = delete;
  QuorvaneIO& operator=(const QuorvaneIO&) = delete;

 private:
  QuorvaneIO();
  struct Impl;
  Impl* d;  // lives until process exit, like the tables
  std::atomic<quorvane_io*> ioStorage{nullptr};
  std::atomic<quorvane_http*> httpStorage{nullptr};
  std::atomic<QuorvaneIoHttpCtx*> ioCtxStorage{nullptr};
  std::mutex lock;  // guards installation
};

// Whether a request header carries a credential and so goes only to its origin.
bool tpIsCredentialHeader(const std::string& name);

// Whether credentials meant for the origin of `from` may go to `to`: both http(s) URLs of
// the same scheme, host and port, or `to` the https upgrade of an http origin on port 80.
bool tpCredentialsMayGo(const std::string& from, const std::string& to);

// A URL fit for messages: no user info, the query replaced by "?<redacted>",
// no fragment.
std::string tpRedactedURL(const std::string& url);
