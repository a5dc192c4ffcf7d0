// Internals of the WebDAV client shared by its sources and tests.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>

#include "quorvane_transport.h"
#include "tpjson.h"
#include "tpwd.h"

// ---- text utilities ----------------------------------------------------------
struct tpwd_buf {
  char* data = nullptr;
  uint64_t len = 0;
  uint64_t cap = 0;
};
int tpwd_buf_add(tpwd_buf* b, const void* bytes, uint64_t len);
int tpwd_buf_addc(tpwd_buf* b, int c);
int tpwd_buf_adds(tpwd_buf* b, const char* text);
void tpwd_buf_free(tpwd_buf* b);
char* tpwd_strdup(const char* s);

enum { TPWD_WARN_KEEP = 64, TPWD_WARN_LEN = 200 };
struct tpwd_warnings {
  char text[TPWD_WARN_KEEP][TPWD_WARN_LEN];
  uint32_t kept;
  uint32_t total;
};
void tpwd_warn(tpwd_warnings* w, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

int tpwd_ascii_ncasecmp(const char* a, const char* b, size_t n);
int tpwd_ascii_casecmp(const char* a, const char* b);
int tpwd_utf8_valid(const void* bytes, uint64_t len);
int tpwd_utf8_sanitize(const void* bytes, uint64_t len, tpwd_buf* out, uint32_t* count);
int tpwd_header_value_ok(const char* text);
int tpwd_header_name_ok(const char* text);
int tpwd_base64(const void* bytes, uint64_t len, tpwd_buf* out);

struct tpwd_url {
  char scheme[8];
  char host[256];
  int32_t port;
  int32_t explicit_port;
  char path[4096];
};
int tpwd_url_parse(const char* url, tpwd_url* out);
int tpwd_path_norm(const char* path, char* out, size_t size, int* trailing);
int tpwd_path_encode(const char* text, tpwd_buf* out);
int tpwd_pct_decode(const char* text, size_t len, tpwd_buf* out);
int64_t tpwd_parse_http_date(const char* text);
int64_t tpwd_parse_iso8601(const char* text, int* no_zone);
int tpwd_random(void* out, size_t len);
// Adds a string member, repairing invalid UTF-8 to U+FFFD; NULL counts as "".
int tpwd_json_add_str(tpjson::Writer& w, const char* key, const char* text);

// ---- XML pull parser -----------------------------------------------------------
// TPWD_XML_MORE: in partial mode, what is left may be a token cut short; nothing of it was read.
enum { TPWD_XML_START = 1, TPWD_XML_END = 2, TPWD_XML_TEXT = 3, TPWD_XML_EOF = 4, TPWD_XML_ERROR = 5, TPWD_XML_MORE = 6 };
enum { TPWD_XML_MAX_DEPTH = 64, TPWD_XML_MAX_NAME = 256 };
constexpr uint64_t TPWD_XML_MAX_TEXT = 1048576;

struct tpwd_xml {
  const unsigned char* data;
  uint64_t len;
  uint64_t pos;
  unsigned char* owned;
  int depth;
  uint64_t open_at[TPWD_XML_MAX_DEPTH];  // offsets, so that a document that grows may move
  uint32_t open_len[TPWD_XML_MAX_DEPTH];
  // The document so far, more to come: a token that does not end before len is not read
  // (TPWD_XML_MORE), and nothing is refused until the whole document is there.
  int partial;
  int pending_end;
  int root_seen;
  int root_closed;
  const char* name;
  uint32_t name_len;
  // The last text event: into the document when it needed no decoding, else into buf.
  struct {
    const char* data;
    uint64_t len;
  } text;
  tpwd_buf buf;
  uint32_t bad_utf8;
  char error[160];
};
int tpwd_xml_init(tpwd_xml* x, const void* data, uint64_t len);
int tpwd_xml_next(tpwd_xml* x);
void tpwd_xml_free(tpwd_xml* x);

// ---- multistatus reader ----------------------------------------------------------
enum { TPWD_SIG_DEFAULT = 0, TPWD_SIG_RESOURCETYPE = 1, TPWD_SIG_ISCOLLECTION = 2, TPWD_SIG_HREF_SLASH = 3 };
struct tpwd_item {
  int64_t raw_href, href, path, name, content_type, etag, displayname;  // pool offsets, -1 absent
  int64_t content_length;
  int64_t last_modified;
  int64_t creation_date;
  uint8_t collection, hidden, signal, has_resourcetype, has_iscollection, rt_collection, iscollection,
      has_length;
};
// A response the server refused: its own status is not 2xx, or every propstat it carries
// failed. A listing fails with that status when it is the listed folder's own response.
struct tpwd_refusal {
  int64_t raw_href;  // pool offset
  int32_t status;
};
struct tpwd_items {
  tpwd_item* v = nullptr;
  uint64_t count = 0, cap = 0;
  char* pool = nullptr;
  uint64_t pool_len = 0, pool_cap = 0;
  tpwd_refusal* refused = nullptr;
  uint64_t refused_count = 0, refused_cap = 0;
};
tpwd_item* tpwd_items_push(tpwd_items* it);
int64_t tpwd_items_str(tpwd_items* it, const char* text, uint64_t len);
const char* tpwd_items_get(const tpwd_items* it, int64_t off);
void tpwd_items_free(tpwd_items* it);

enum { TPWD_DAV_MAX_RESPONSES = 1000000 };
constexpr uint32_t TPWD_DAV_MAX_PROP = 65536;
int tpwd_dav_parse(const void* data, uint64_t len, tpwd_items* items, tpwd_warnings* warnings, char* err,
                   size_t err_size);
// The same reading while the document arrives: each feed gives the whole document so far
// (it may have moved), the last one with final set; items and warnings come as they would
// from tpwd_dav_parse, and the last feed returns what it would.
struct tpwd_dav_stream;
tpwd_dav_stream* tpwd_dav_begin(tpwd_items* items, tpwd_warnings* warnings);
int tpwd_dav_feed(tpwd_dav_stream* st, const void* data, uint64_t len, int final, char* err, size_t err_size);
uint64_t tpwd_dav_pending(const tpwd_dav_stream* st);  // bytes of the last feed left for the next
void tpwd_dav_end(tpwd_dav_stream* st);

// ---- client and request engine -------------------------------------------------------
enum { TPWD_MAX_CUSTOM = 32, TPWD_MAX_HDRS = 44 };
constexpr uint64_t TPWD_PROPFIND_CAP = 67108864;

struct tpwd_client {
  char scheme[8];
  char host[256];
  int32_t port;
  char base[4096];
  char* user;
  char* pass;
  char* agent;
  char* hname[TPWD_MAX_CUSTOM];
  char* hvalue[TPWD_MAX_CUSTOM];
  int32_t hcount;
  int32_t propfind_mode;
  int32_t armed;
  int32_t server_set;
  const quorvane_http* http;
  // Whether the server of put_probe_origin honours Content-Range on PUT:
  // 0 not asked yet, 1 honours, 2 ignores it, 3 answers with an error status.
  int32_t put_probe;
  int64_t put_probe_status;
  char put_probe_origin[300];
};
void tpwd_client_init(tpwd_client* c);
void tpwd_client_free(tpwd_client* c);

struct tpwd_result {
  int32_t code;
  int64_t http;
  char error[512];
  tpwd_items items;
  tpwd_warnings warnings;
  unsigned char* data;
  uint64_t data_len, data_cap;
  int64_t total;
  char* json;
  const char* op;
};
void tpwd_result_init(tpwd_result* r);
void tpwd_result_reset(tpwd_result* r, const char* op);
void tpwd_result_free(tpwd_result* r);

int tpwd_c_error(tpwd_client* c, tpwd_result* r, int code, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));
int tpwd_c_set_server(tpwd_client* c, const char* url, tpwd_result* r);
int tpwd_c_set_base(tpwd_client* c, const char* path, tpwd_result* r);
int tpwd_c_url(const tpwd_client* c, const char* path, int trailing_slash, tpwd_buf* out);
int tpwd_c_list(tpwd_client* c, tpwd_result* r, const char* path, int depth);
int tpwd_c_stat(tpwd_client* c, tpwd_result* r, const char* path);
int tpwd_c_add_header(tpwd_client* c, const char* name, const char* value);

int tpwd_parse_content_range(const char* text, int64_t* start, int64_t* end, int64_t* total);
int tpwd_c_range(tpwd_client* c, tpwd_result* r, const char* path, int64_t start, int64_t end);
int tpwd_c_to_file(tpwd_client* c, tpwd_result* r, const char* path, const char* local_file);
int tpwd_c_put(tpwd_client* c, tpwd_result* r, const char* path, const void* data, uint64_t length, int64_t start,
               int64_t end, int ranged);
int tpwd_c_simple(tpwd_client* c, tpwd_result* r, const char* method, const char* path);
int tpwd_c_move_copy(tpwd_client* c, tpwd_result* r, const char* method, const char* from, const char* to);

// ---- binding ---------------------------------------------------------------------------
const quorvane_http* tpwd_http_for(const quorvane_io* io);

// ---- handler ---------------------------------------------------------------------------
int tpwd_h_last(char* err, size_t err_size, int64_t* http);
int tpwd_to_tprch(int code, int64_t http);
