// OpenSubtitles over XML-RPC: anonymous login, search, download.
#include <new>

#include "tpsf.h"

namespace tpsf {

namespace {

// Searches and downloads subtitles through XML-RPC calls that carry a session token kept in the
// shared state. The two entry points log in when that token is empty, then run one exchange
// through search_once() or download_once(). If the service answers 401, they drop the token, log
// in again and repeat the exchange once. A downloaded subtitle travels as base64 over gzip inside
// the XML and is unpacked before it reaches the result.
constexpr int32_t P = TPSF_P_OSDB;

// Overwrites x, so it must come first; the param helpers append, and close_call() has to come
// last.
void open_call(std::string& x, const char* method) {
  x = "<?xml version=\"1.0\"?><methodCall><methodName>";
  x += method;
  x += "</methodName><params>";
}

void string_param(std::string& x, std::string_view s) {
  x += "<param><value><string>";
  xml_escape(x, s);
  x += "</string></value></param>";
}

// Only the value is escaped; name goes into the XML as it stands and must need no escaping.
void string_member(std::string& x, const char* name, std::string_view s) {
  x += "<member><name>";
  x += name;
  x += "</name><value><string>";
  xml_escape(x, s);
  x += "</string></value></member>";
}

void close_call(std::string& x) { x += "</params></methodCall>"; }

// Reads up to three leading digits: "200 OK" builds 2, 20, 200. A null pointer or a text without
// leading digits gives 0, which matches no status tested here.
int status_number(const std::string* s) {
  int v = 0;
  if (!s) return 0;
  for (size_t i = 0; i < s->size() && i < 3 && (*s)[i] >= '0' && (*s)[i] <= '9'; ++i) v = v * 10 + ((*s)[i] - '0');
  return v;
}

const char* status_text(const std::string* s) { return s ? s->c_str() : "(none)"; }

// Returns TPSF_OK only for an accepted HTTP status. Transport and HTTP failures have set the
// provider status by then, so callers just pass the code on.
int post(const std::string& body, Answer& a, bool counted = false) {
  int rc = http(P, base_url(P), &body, "text/xml", a, counted);
  if (rc == TPSF_ERR_TRANSPORT) set_status(P, TPSF_ST_DOWN);
  if (rc) return rc;
  if (!http_ok(a.status)) return http_fail(P, "osdb", a.status, a.body);
  return TPSF_OK;
}

// Stores a new token on success and sets the provider status on failure. XML-RPC parameters go by
// position, so the order of the four strings matters.
int login() {
  std::string x;
  open_call(x, "LogIn");
  string_param(x, "");
  string_param(x, "");
  string_param(x, "");
  string_param(x, "qmzlwexn");
  close_call(x);
  Answer a;
  int rc = post(x, a);
  if (rc) return rc;
  XValue v;
  bool fault = false;
  int code;
  int pr = xmlrpc_parse(a.body, v, fault);
  if (pr != XMLRPC_OK) {
    set_error("osdb LogIn: response is not XML-RPC");
    code = TPSF_ERR_PARSE;
  } else if (fault || v.kind != XValue::Struct) {
    set_error("osdb LogIn: fault");
    code = TPSF_ERR_PARSE;
  } else {
    const std::string* status = v.str("status");
    const std::string* token = v.str("token");
    int n = status_number(status);
    // An empty token is refused even with status 200, because the callers read an empty osdb_token
    // as "not logged in".
    if (n == 200 && token && !token->empty()) {
      st().osdb_token = *token;
      return TPSF_OK;
    }
    set_error("osdb LogIn: status '%s'", status_text(status));
    code = (n == 401 || n == 403 || n == 414 || n == 415) ? TPSF_ERR_RESTRICTED : TPSF_ERR_PARSE;
  }
  set_status(P, code == TPSF_ERR_RESTRICTED ? TPSF_ST_RESTRICTED : TPSF_ST_PARSED_NOTHING);
  return code;
}

// One SearchSubtitles exchange; *status_num gets the service status.
int search_once(const char* hash, int64_t size, const char* filename, const std::string& langs, int* status_num) {
  std::string x;
  open_call(x, "SearchSubtitles");
  string_param(x, st().osdb_token);
  x += "<param><value><array><data><value><struct>";
  if (!langs.empty()) string_member(x, "sublanguageid", langs);
  // A hash is used only together with a positive size; otherwise the search goes by file name. The
  // size is sent as a double because an XML-RPC int has 32 bits and cannot hold, say, 4294967296.
  if (hash && size > 0) {
    string_member(x, "moviehash", hash);
    x += "<member><name>moviebytesize</name><value><double>";
    x += std::to_string(size);
    x += "</double></value></member>";
  } else {
    string_member(x, "query", filename ? filename : "");
  }
  x += "</struct></value></data></array></value></param>";
  x += "<param><value><struct><member><name>limit</name><value><int>100</int></value></member></struct></value></param>";
  close_call(x);
  Answer a;
  int rc = post(x, a);
  if (rc) return rc;

  XValue v;
  bool fault = false;
  int pr = xmlrpc_parse(a.body, v, fault);
  if (pr != XMLRPC_OK) {
    set_error("osdb SearchSubtitles: response is not XML-RPC");
    return TPSF_ERR_PARSE;
  }
  if (fault || v.kind != XValue::Struct) {
    set_error("osdb SearchSubtitles: fault");
    return TPSF_ERR_PARSE;
  }
  const std::string* status = v.str("status");
  *status_num = status_number(status);
  // The number has already been handed out through status_num, which is how osdb_search() sees a
  // 401 and knows to log in again.
  if (*status_num != 200) {
    set_error("osdb SearchSubtitles: status '%s'", status_text(status));
    return *status_num == 401 ? TPSF_ERR_RESTRICTED : TPSF_ERR_PARSE;
  }
  const XValue* data = v.get("data");
  if (data && data->kind == XValue::Array && !data->elems.empty()) {
    int added = 0;
    try {
      for (const XValue& e : data->elems) {
        if (e.kind != XValue::Struct) continue;
        const std::string* id = e.str("IDSubtitleFile");
        // The id is what download_once() sends, so an entry without one could not be fetched.
        if (!id || id->empty()) continue;
        Result* r = add_result(P);
        // Rows added so far are kept when no further one can be had.
        if (!r) break;
        ++added;
        if (const std::string* n = e.str("SubFileName")) r->filename = *n;
        const std::string* iso = e.str("ISO639");
        const std::string* lang = iso && !iso->empty() ? iso : e.str("SubLanguageID");
        if (lang) r->language = *lang;
        const std::string* fmt = e.str("SubFormat");
        // "srt" gives ".srt"; a missing, empty or overlong format leaves the extension the row
        // came with.
        if (fmt && !fmt->empty() && fmt->size() <= 15) r->ext = "." + *fmt;
        r->id = *id;
        r->complete = true;
      }
    } catch (const std::bad_alloc&) {
      set_error("osdb: out of memory");
      return TPSF_ERR_OOM;
    }
    if (added) return TPSF_OK;
    set_error("osdb: no subtitles for this query");
    return TPSF_ERR_EMPTY;
  }
  // An empty array, nil, string or boolean here means no hits. A missing member or another kind is
  // treated as a malformed answer.
  if (data && (data->kind == XValue::Array || data->kind == XValue::Nil || data->kind == XValue::String ||
               data->kind == XValue::Bool)) {
    set_error("osdb: no subtitles for this query");
    return TPSF_ERR_EMPTY;
  }
  set_error("osdb SearchSubtitles: 'data' missing or not an array");
  return TPSF_ERR_PARSE;
}

// Fetches and unpacks one subtitle. r is changed only after each check has passed, so a failed
// attempt can be repeated on the same result.
int download_once(Result& r, int* status_num) {
  std::string x;
  open_call(x, "DownloadSubtitles");
  string_param(x, st().osdb_token);
  x += "<param><value><array><data><value><string>";
  xml_escape(x, r.id);
  x += "</string></value></data></array></value></param>";
  close_call(x);
  Answer a;
  int rc = post(x, a, true);
  if (rc) return rc;

  XValue v;
  bool fault = false;
  if (xmlrpc_parse(a.body, v, fault) != XMLRPC_OK) {
    set_error("osdb DownloadSubtitles: response is not XML-RPC");
    return TPSF_ERR_PARSE;
  }
  // The parsed values hold their own strings, so the raw XML can be released before decoding needs
  // memory for further copies.
  a.body.clear();
  a.body.shrink_to_fit();
  if (fault || v.kind != XValue::Struct) {
    set_error("osdb DownloadSubtitles: fault");
    return TPSF_ERR_PARSE;
  }
  const std::string* status = v.str("status");
  *status_num = status_number(status);
  if (*status_num != 200) {
    set_error("osdb DownloadSubtitles: status '%s'", status_text(status));
    // Both numbers are reported as restricted, but only 401 makes osdb_download() try again.
    return (*status_num == 401 || *status_num == 407) ? TPSF_ERR_RESTRICTED : TPSF_ERR_PARSE;
  }
  const XValue* data = v.get("data");
  const std::string* b64 = nullptr;
  if (data && data->kind == XValue::Array && !data->elems.empty()) b64 = data->elems[0].str("data");
  if (!b64 || b64->empty()) {
    set_error("osdb DownloadSubtitles: no data");
    // An empty array means nothing was delivered; other shapes without usable data are parse
    // errors.
    return data && data->kind == XValue::Array && data->elems.empty() ? TPSF_ERR_EMPTY : TPSF_ERR_PARSE;
  }
  std::string gz;
  int br = base64_decode(*b64, gz);
  if (br == -2) {
    set_error("out of memory");
    return TPSF_ERR_OOM;
  }
  if (br != 0) {
    set_error("osdb DownloadSubtitles: bad base64");
    return TPSF_ERR_PARSE;
  }
  std::string sub;
  int gr = gunzip(gz, sub);
  if (gr == GZ_OOM) {
    set_error("out of memory");
    return TPSF_ERR_OOM;
  }
  if (gr == GZ_TOO_LARGE) {
    set_error("osdb DownloadSubtitles: inflated size over 16 MiB");
    return TPSF_ERR_PARSE;
  }
  if (gr != GZ_OK) {
    set_error("osdb DownloadSubtitles: bad gzip");
    return TPSF_ERR_PARSE;
  }
  if (is_vip_nag(sub)) {
    set_error("osdb DownloadSubtitles: server returned the VIP-membership placeholder, not the subtitle");
    return TPSF_ERR_RESTRICTED;
  }
  r.payload = std::move(sub);
  r.downloaded = true;
  return TPSF_OK;
}

}  // namespace

bool is_vip_nag(std::string_view text) {
  // The size limit keeps a full subtitle that merely mentions one of these phrases from being
  // taken for the notice.
  if (text.size() > 4096) return false;
  return icontains(text, "osdb.link/vip") || icontains(text, "opensubtitles.org vip");
}

int osdb_search(const char* hash, int64_t size, const char* filename, const char* langs) {
  std::string ids = osdb_lang(langs);
  if (st().osdb_token.empty()) {
    int rc = login();
    if (rc) return rc;
  }
  int rc = 0;
  for (int attempt = 0; attempt < 2; ++attempt) {
    // Reset for each attempt, because a request that fails early never writes it. An HTTP-level
    // 401 therefore leaves num at 0 and causes no new login.
    int num = 0;
    rc = search_once(hash, size, filename, ids, &num);
    // With an expired token, attempt 0 gets 401, logs in and continues; a 401 on attempt 1 falls
    // through to break and is reported as restricted.
    if (num == 401 && attempt == 0) {
      st().osdb_token.clear();
      int lr = login();
      if (lr) return lr;
      continue;
    }
    break;
  }
  switch (rc) {
    case TPSF_OK: set_status(P, TPSF_ST_WORKING); return TPSF_OK;
    case TPSF_ERR_PARSE: set_status(P, TPSF_ST_PARSED_NOTHING); return rc;
    case TPSF_ERR_EMPTY: set_status(P, TPSF_ST_EMPTY); return TPSF_ERR_NOT_FOUND;
    case TPSF_ERR_RESTRICTED: set_status(P, TPSF_ST_RESTRICTED); return rc;
    default: return rc;  // request failures set the status themselves
  }
}

// Same login and retry scheme as osdb_search(). Of the codes from the exchange, only "restricted"
// changes the provider status here; parse and empty results leave it alone.
int osdb_download(Result& r) {
  if (st().osdb_token.empty()) {
    int rc = login();
    if (rc) return rc;
  }
  int rc = 0;
  for (int attempt = 0; attempt < 2; ++attempt) {
    int num = 0;
    rc = download_once(r, &num);
    if (num == 401 && attempt == 0) {
      st().osdb_token.clear();
      int lr = login();
      if (lr) return lr;
      continue;
    }
    break;
  }
  if (rc == TPSF_ERR_RESTRICTED) set_status(P, TPSF_ST_RESTRICTED);
  return rc;
}

}  // namespace tpsf
