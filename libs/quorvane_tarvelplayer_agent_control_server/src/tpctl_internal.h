// Internal interface shared by the server's units. Not installed.
#ifndef TPCTL_INTERNAL_H
#define TPCTL_INTERNAL_H

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "../tpctl.h"

#define TPCTL_VERSION "1.0.0"
#define TPCTL_DEFAULT_NAME "tarvel-player-2027"
#define TPCTL_DEFAULT_HOST "127.0.0.1"
#define TPCTL_DEFAULT_BODY 1048576u
#define TPCTL_MAX_BODY 16777216u
#define TPCTL_DEFAULT_TIMEOUT 10000u
#define TPCTL_JSON_CT "application/json; charset=utf-8"

// ---- utilities --------------------------------------------------------------
struct tpctl_buf {
  char* data;
  size_t length;
  size_t capacity;
};

void tpctl_buf_init(tpctl_buf* b);
void tpctl_buf_free(tpctl_buf* b);
int tpctl_buf_reserve(tpctl_buf* b, size_t extra);
int tpctl_buf_append(tpctl_buf* b, const void* bytes, size_t n);
int tpctl_buf_append_str(tpctl_buf* b, const char* s);
int tpctl_buf_appendf(tpctl_buf* b, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

char* tpctl_strdup(const char* s);
char* tpctl_strndup(const char* s, size_t max);
int tpctl_strcasecmp(const char* a, const char* b);
int tpctl_strncasecmp(const char* a, const char* b, size_t n);
// ASCII case-insensitive; every byte counts, NULs included.
bool tpctl_iequals(std::string_view a, std::string_view b);
int tpctl_ct_equal(const char* a, const char* b);
int tpctl_is_loopback_host(const char* host);
int64_t tpctl_now_ms(tpctl_server* server);
int tpctl_random_bytes(void* buf, size_t n);
void tpctl_hex_encode(const uint8_t* bytes, size_t n, char* out);
char* tpctl_base64_encode(const uint8_t* bytes, size_t n, size_t* len_out);
uint8_t* tpctl_make_solid_png_4x4(uint8_t r, uint8_t g, uint8_t b, uint8_t a, size_t* len_out);
int png_append_chunk(tpctl_buf* b, const char type[4], const uint8_t* data, size_t n);
void tpctl_set_err(tpctl_server* s, int code, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
void tpctl_set_global_err(int code, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
const char* tpctl_get_global_err();
int tpctl_get_global_err_code();
// Copies text into a fixed field of cap bytes (cut to cap - 1).
void tpctl_copy_field(char* dst, size_t cap, const char* src);

// ---- HTTP layer ---------------------------------------------------------------
struct tpctl_http_header_entry {
  char name[64];
  char value[512];
};

struct tpctl_http_req {
  char method[16];
  char target[2048];
  char path[1024];
  char query[1024];
  tpctl_http_header_entry headers[64];
  int used_headers;
  char* body;
  size_t body_length;
  int peer_loopback;
  // Set by the listener: the port and IPv4 address the connection arrived on
  // (0 and "" for requests dispatched without a socket).
  unsigned local_port;
  char local_addr[16];
};

int tpctl_http_parse(const char* bytes, size_t len, size_t max_body, tpctl_http_req* req, int* status_out,
                     const char** message_out);
void tpctl_http_req_free(tpctl_http_req* req);
const char* tpctl_http_header(const tpctl_http_req* req, const char* name);
// 1 with the decoded value, 0 when the query does not hold the parameter, -1 when its value
// does not decode whole (a bad escape, an escaped NUL, longer than the buffer).
int tpctl_query_get(const char* query, const char* name, char* value, size_t cap);
long tpctl_percent_decode(const char* src, size_t len, char* dst, size_t cap, int plus_as_space);
int normalize_path(const char* path, size_t len, char out[1024]);
int parse_uint64_strict(std::string_view text, uint64_t* out);
int decode_chunked(const char* bytes, size_t len, size_t max_body, char** body_out, size_t* body_len_out,
                   int* status_out, const char** message_out);
int tpctl_http_build_response(tpctl_buf* b, int status, const char* reason, const char* content_type,
                              const char* extra_headers, const void* body, size_t body_len);
int tpctl_http_build_json_err(tpctl_buf* b, int status, const char* code, const char* message,
                              const char* extra_headers);
const char* tpctl_http_reason(int status);

// ---- server state -------------------------------------------------------------
struct FakePlayer;

struct tpctl_cfg {
  std::string bind_host = TPCTL_DEFAULT_HOST;
  uint32_t port = 0;
  uint32_t enable_mcp = 0;
  uint32_t read_only = 0;
  int32_t require_auth = -1;
  uint32_t allow_unauth_lan = 0;
  std::string server_name = TPCTL_DEFAULT_NAME;
  std::string product_version = TPCTL_VERSION;
  std::string static_token;
  uint32_t max_body_bytes = TPCTL_DEFAULT_BODY;
  uint32_t io_timeout_ms = TPCTL_DEFAULT_TIMEOUT;
  std::string allowed_origins;               // as configured (cut to 1023 bytes)
  std::vector<std::string> origin_list;      // split
};

struct tpctl_token_slot {
  uint32_t in_use;
  uint32_t read_only;
  int64_t added;
  char token[128];
  char label[64];
};

struct tpctl_pairing {
  char code[16];
  int64_t expiry;
  int pending;
  int64_t failures[5];
  int failure_count;
};

struct tpctl_worker {
  uint32_t active = 0;
  uint32_t joinable = 0;
  int socket = -1;
  uint32_t peer_loopback = 0;
  tpctl_http_req* request = nullptr;  // read and parsed by the accept thread; the worker frees it
  std::thread thread;
  tpctl_server* server = nullptr;
};

// What one request sees of the server, copied under the configuration lock when the
// request starts (the test backend is kept alive by the shared pointer).
struct tpctl_view {
  tpctl_cfg cfg;
  tpctl_backend be;
  bool has_backend = false;
  std::shared_ptr<FakePlayer> fake;
};

struct tpctl_server {
  std::mutex cfg_mu;   // configuration, backend, counters, status text
  std::mutex auth_mu;  // pairing, token slots, clock hook
  std::mutex net_mu;   // running state, sockets, worker slots
  std::mutex err_mu;   // last error

  tpctl_cfg cfg;
  tpctl_backend backend{};
  bool has_backend = false;
  std::shared_ptr<FakePlayer> fake;
  uint64_t requests_total = 0;
  uint64_t mcp_requests_total = 0;
  std::string status_text;

  tpctl_pairing pairing{};
  tpctl_token_slot tokens[32]{};
  int64_t (*clock_fn)(void*) = nullptr;
  void* clock_user = nullptr;

  uint32_t running = 0;
  uint32_t stopping = 0;
  uint32_t bound_port = 0;
  int listen_socket = -1;
  int stop_pipe[2] = {-1, -1};
  uint32_t accept_started = 0;
  std::thread accept_thread;
  tpctl_worker workers[16];

  int err_code = 0;
  char err_msg[512] = {0};
};

void tpctl_snapshot(tpctl_server* s, tpctl_view* v);

// ---- authentication -----------------------------------------------------------
int tpctl_auth_pair_begin(tpctl_server* s, char* code_buf, size_t cap, int ttl_seconds);
int tpctl_auth_pair_verify(tpctl_server* s, const char* code, const char* label, char* token_buf, size_t cap);
int add_token_locked(tpctl_server* s, const char* token, const char* label, int read_only, int64_t now);
int tpctl_auth_revoke_all(tpctl_server* s);
int tpctl_auth_count(tpctl_server* s);
int tpctl_auth_is_active_cfg(const tpctl_cfg& cfg);
int tpctl_auth_is_active(tpctl_server* s);
int tpctl_auth_check_request(tpctl_server* s, const tpctl_view& v, const tpctl_http_req* req, int* read_only_out);

// ---- network ------------------------------------------------------------------
int tpctl_net_start(tpctl_server* s);
int tpctl_net_stop(tpctl_server* s);
void tpctl_net_close_sock(int fd);
// True when the buffered bytes hold a whole request (or enough for the parser to refuse it).
bool tpctl_request_complete(const char* data, size_t len, size_t max_body);

// ---- request handling ---------------------------------------------------------
void tpctl_handle_http_request(tpctl_server* s, tpctl_http_req* req, tpctl_buf* out);
void tpctl_handle_mcp(tpctl_server* s, const tpctl_view& v, const tpctl_http_req* req, int read_only,
                      tpctl_buf* out);
void tpctl_backend_free(const tpctl_backend* be, void* buf);
void send_backend_json(const tpctl_backend* be, int code, char* reply, size_t reply_len, tpctl_buf* out);

// ---- test backend -------------------------------------------------------------
FakePlayer* tpctl_fake_create();
void tpctl_fake_destroy(FakePlayer* p);
void tpctl_fake_fill_vtable(FakePlayer* p, tpctl_backend* table);

#endif
