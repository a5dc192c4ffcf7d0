// Internal units of the subtitle fetch library (tpsf_*).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tpsubfetch.h"

namespace tpsf {

constexpr size_t kMaxResults = 256;
constexpr uint64_t kMaxPayload = 16u * 1024u * 1024u;

struct Result {
  int32_t provider = 0;
  std::string filename, language, ext, id;
  std::string request;  // provider-private data posted back by the download
  bool has_request = false;
  std::string payload;
  bool downloaded = false;
  bool complete = false;  // all four texts filled
};

struct State {
  quorvane_io io{};
  bool io_installed = false;
  bool io_is_fake = false;
  std::string host[4];
  bool host_set[4] = {false, false, false, false};
  int64_t last_http = 0;
  int32_t status[4] = {0, 0, 0, 0};
  int64_t http[4] = {0, 0, 0, 0};
  std::vector<Result> results;
  std::string osdb_token;
};

State& st();

// Slot of a provider bit, -1 for anything else.
int slot_of(int32_t provider);
const char* base_url(int32_t provider);

// Last error text (at most 511 bytes).
void set_error(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void clear_error();
bool has_error();

void set_status(int32_t provider, int32_t status);
int32_t status_of(int32_t provider);

// A new entry, or null when the list is full.
Result* add_result(int32_t provider);
void drop_incomplete_last();

// ---- requests --------------------------------------------------------------
struct Answer {
  std::string body;
  int64_t status = 0;
  bool counted = false;  // arrived through the request table, length and all
};
// One request through the installed transport: POST when body is set, GET
// otherwise. counted: through the transport's request table when it carries
// one (length-counted body, kept up to cap bytes when cap > 0).
int http(int32_t provider, const std::string& url, const std::string* body, const char* content_type,
         Answer& out, bool counted = false, uint64_t cap = 0);
// Failure rule for a status outside 200..299.
int http_fail(int32_t provider, const char* label, int64_t status, const std::string& body);
inline bool http_ok(int64_t s) { return s >= 200 && s <= 299; }

// ---- text ------------------------------------------------------------------
void urlenc(std::string& out, std::string_view s);
void xml_escape(std::string& out, std::string_view s);
// 0, -1 malformed, -2 out of memory.
int base64_decode(std::string_view in, std::string& out);
bool ieq(std::string_view a, std::string_view b);        // ASCII letters in any case
bool icontains(std::string_view hay, std::string_view needle);
bool starts_http(std::string_view url);                   // http:// or https://, any case
std::string utf8_cut(std::string_view s, size_t max_bytes);

// ---- languages -------------------------------------------------------------
struct Lang {
  const char* iso6392;
  const char* iso6391;
  const char* name;
};
extern const Lang kLangs[71];
std::string shooter_lang(const char* langs);
std::string osdb_lang(const char* langs);

// ---- XML-RPC reader ----------------------------------------------------------
struct XMember;
struct XValue {
  enum Kind : uint8_t { Nil, String, Int, Double, Bool, Struct, Array } kind = String;
  std::string text;
  std::vector<XMember> members;
  std::vector<XValue> elems;
  const XValue* get(std::string_view name) const;
  // Text of a member whose value is not a struct or an array.
  const std::string* str(std::string_view name) const;
};
struct XMember {
  std::string name;
  XValue value;
};
enum { XMLRPC_OK = 0, XMLRPC_BAD = -1, XMLRPC_OOM = -2 };
int xmlrpc_parse(std::string_view doc, XValue& out, bool& fault);

// ---- gzip --------------------------------------------------------------------
enum { GZ_OK = 0, GZ_BAD = -1, GZ_OOM = -2, GZ_TOO_LARGE = -3 };
int gunzip(std::string_view in, std::string& out);

// ---- lyrics text ---------------------------------------------------------------
std::string clean_title(std::string_view title, size_t buf = 256);
std::string clean_artist(std::string_view artist);
bool is_lrc(std::string_view text);
bool is_vip_nag(std::string_view text);

// ---- providers --------------------------------------------------------------
int shooter_search(const char* hash, const char* langs);
int shooter_download(Result& r);
int osdb_search(const char* hash, int64_t size, const char* filename, const char* langs);
int osdb_download(Result& r);
int subvault_search(int method, const char* query, int64_t size, const char* langs);
int subvault_download(Result& r);
int netease_search(const char* title, const char* artist, const char* lang);

// ---- test transport -------------------------------------------------------------
int fake_install(const char* dir);
void fake_release();
const char* fake_last_url();
const char* fake_last_body();
int64_t fake_count();

}  // namespace tpsf
