// Internal interfaces shared by the units of the TPFS client (hidden symbols).
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "quorvane_transport.h"
#include "tpfsc.h"

// ---- text and URL rules (tpfsc_util) ----------------------------------------
struct tpfsc_buf {
  char* data = nullptr;
  size_t len = 0;
  size_t cap = 0;
};
int tpfsc_buf_add(tpfsc_buf* b, const void* bytes, size_t len);
int tpfsc_buf_adds(tpfsc_buf* b, const char* text);
// The attribute lets the compiler check the arguments against the format, which is parameter 2
// with its values from 3 on.
int tpfsc_buf_addf(tpfsc_buf* b, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
int tpfsc_buf_json_str(tpfsc_buf* b, const char* text);
void tpfsc_buf_free(tpfsc_buf* b);

// JSON string rules of this library, appended to a std::string.
void tpfsc_json_str(std::string& out, std::string_view s);
// The same without the quotes.
void tpfsc_json_body(std::string& out, std::string_view s);
char* quorvane_percent_encode(const char* text);
void tpfsc_pct_encode(std::string& out, std::string_view s);
int tpfsc_name_ok(const char* bytes, size_t len);
bool tpfsc_name_ok_sv(std::string_view n);
// Nonzero means an invalid path. Callers count on an empty result for the root and on a leading
// slash otherwise, because they look for the end of the folder name from position 1.
int tpfsc_path_norm(const char* text, std::string* out);
void tpfsc_add_enc_path(std::string& out, std::string_view norm);
// Nonzero means failure with the reason in msg; callers report it as -8.
int tpfsc_build_full_url(const char* server_url, const char* port, int https, std::string* out, std::string* msg);
int tpfsc_norm_base(const char* full_url, std::string* out, std::string* msg);
int tpfsc_url_is_http(const char* u);
int tpfsc_url_is_https(const char* u);
int tpfsc_same_origin(const char* a, const char* b);
// Direction matters: a is the URL that already has the key, b the one it might go to.
int tpfsc_is_https_upgrade(const char* a, const char* b);
void tpfsc_redact(const char* text, char* out, size_t cap);
std::string tpfsc_redacted(std::string_view url);
// Needs the full 37 bytes, the last one for the NUL.
void tpfsc_guid(char out[37]);
int tpfsc_parse_version(const char* bytes, size_t len, int64_t nums[4], char* text, size_t cap);
int tpfsc_version_ok(const int64_t nums[4]);
int32_t tpfsc_stable_hash(const char* bytes, size_t len);
uint64_t tpfsc_item_id(std::string_view folder, std::string_view path_inside);
// An id continued over more bytes of the path inside its folder.
uint64_t tpfsc_item_id_more(uint64_t h, std::string_view more);
int32_t tpfsc_legacy_pq(std::string_view text);
// The key may be null, since the fetch code passes the context's key without a check.
void tpfsc_scrub(std::string& msg, const char* key);
// Meant for strings that hold the key, before they are reused or released.
void tpfsc_wipe(std::string& s);

// ---- parser internals (listing_parse) -------------------------------------------
std::string_view tpdlp_trim(std::string_view s);
bool tpdlp_decode_into(std::string_view s, std::string& o, int* bad);
// False means the reference cannot be used; the fetch loop then refuses the redirect.
bool tpdlp_resolve_str(std::string_view base, std::string_view ref, std::string& out);
int tpdlp_child_str(std::string_view page, std::string_view link, std::string& name, bool* folder);

// ---- fetch (tpfsc_fetch) ------------------------------------------------------------
struct tpfsc_ctx {
  // Borrowed, often from a local copy in the calling function, so a context must not outlive that
  // call.
  const quorvane_io* io = nullptr;
  // Null selects the plain transport, which sends neither the key nor an Accept header.
  const quorvane_http* http = nullptr;
  // Null and empty both mean that no key is configured.
  const char* key = nullptr;
  // Per request. Values below 1 become 120000 when an http table is used.
  int64_t timeout_ms = 0;
  // The URL whose origin (or its https upgrade) may receive the key; null: the request's own.
  const char* key_origin = nullptr;
};

struct tpfsc_resp {
  long status = 0;
  // Empty when truncated is set, so check that flag before treating it as an empty document.
  std::string body;
  // The URL that gave the final response, after any redirects.
  std::string final_url;
  std::string content_type;
  // -1 when the plain transport was used, which cannot tell.
  int redirects = 0;
  bool truncated = false;
  // Describes the last request, so it is false if a redirect made the client drop the key.
  bool key_sent = false;
  std::string error;
};
void tpfsc_resp_free(tpfsc_resp* r);

const quorvane_http* tpfsc_http_for(const quorvane_io* io);
int tpfsc_fetch(const tpfsc_ctx* c, const char* url, const char* accept, uint64_t cap, tpfsc_resp* r);
// Returns 0 only for a 2xx response within the cap. Any other outcome is a negative code with a
// message in msg.
int tpfsc_get(const tpfsc_ctx* c, const char* url, const char* accept, uint64_t cap, tpfsc_resp* r,
              std::string* msg);
int tpfsc_map_status(long status);

// ---- listing engine (tpfsc_engine) ---------------------------------------------------
struct tpfsc_item_rec {
  std::string name;
  bool folder = false;
  // -1 keeps an unset size apart from a real size of 0.
  int64_t size = -1;
  // In milliseconds, unlike the seconds that tpfsc_parse_mtime returns.
  int64_t mtime_ms = -1;
  int64_t legacy_id = -1;
};

struct tpfsc_listing {
  // The position here is the index that tpfsc_item_json takes, so reordering the items changes
  // what a caller's index refers to.
  std::vector<tpfsc_item_rec> items;
  // tpfsc_list compares source with "json" to record which kind of listing the server gave.
  std::string server_url, folder, rel, base_url, source, final_url;
  int64_t pages = 0, rejected = 0, skipped = 0;
  int dialect = 0, date_order = 0;
  bool date_hinted = false;
  int redirects = 0;
  bool key_sent = false;
};
void tpfsc_listing_free(tpfsc_listing* l);

// A nonzero return goes to the caller of the public functions unchanged, so it has to be one of
// the public error codes, with msg filled in.
int tpfsc_do_version(const tpfsc_ctx* c, const std::string& base, std::string* version, int64_t nums[4],
                     bool* key_sent, std::string* msg);
int tpfsc_do_folders(const tpfsc_ctx* c, const std::string& base, tpfsc_listing* out, std::string* msg);
// A hint of 0 means none; the handler passes 2 for "dmy" and 3 for "mdy".
int tpfsc_do_list(const tpfsc_ctx* c, const std::string& base, const std::string& folder, const std::string& rel,
                  int hint, tpfsc_listing* out, std::string* msg);
// Takes no context and so cannot send requests. The export passes length 0 when html is null.
int tpfsc_do_parse_html(const char* html, size_t len, const char* page_url, tpfsc_listing* out, std::string* msg);
// The flags choose the parts: the exports ask for the header alone, the handler for the items
// alone or for both. False is treated as out of memory.
bool tpfsc_listing_json(std::string& out, const tpfsc_listing& l, bool header, bool items);
// Appends to out, so the caller clears it first, and also checks the index.
bool tpfsc_item_append_json(std::string& out, const tpfsc_listing& l, size_t i);

// ---- process state (tpfsc_exports) ---------------------------------------------------
// A copy of the installed transport (valid flag false when none).
bool tpfsc_installed_io(quorvane_io* out);
// Also clears the last error, so an old message does not outlive a later success.
void tpfsc_publish_ok(const std::string& result_json);
int tpfsc_publish_fail(int code, std::string_view msg);
// Sets both channels under one lock, for outcomes that need an error text and a full result
// together.
void tpfsc_publish_raw(const std::string& error, const std::string& result_json);

// ---- handler (tpfsc_handler) -----------------------------------------------------------
int tpfsc_h_validate(const quorvane_io* io, const char* settings, char* out, int cap);
int tpfsc_h_list(const quorvane_io* io, const char* settings, const char* folder_id, char* out, int cap);
int tpfsc_h_stream_url(const quorvane_io* io, const char* settings, const char* entry, char* out, int cap);
int tpfsc_h_download(const quorvane_io* io, const char* settings, const char* arg, char* out, int cap);

// ---- test transport (tpfsc_io_fake) ------------------------------------------------------
const quorvane_io* tpfsc_fake_io();
// tpfsc_http_for returns this table when the installed transport is the fake one, so no binding is
// needed.
const quorvane_http* tpfsc_fake_http();
