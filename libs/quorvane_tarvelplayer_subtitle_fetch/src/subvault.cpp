// Subvault hub: search by hash, full text or film id; download by posting
// the chosen selection back.
#include <new>

#include "tpjson.h"
#include "tpsf.h"

namespace tpsf {

namespace {

// Searches the Subvault hub with a GET and downloads by posting a search entry back to the same
// base address. subvault_search() keeps each usable entry as JSON text in the result's request,
// and subvault_download() sends that text unchanged as its body. The reply carries the subtitle as
// base64, which is decoded and size-checked before it is stored. outcome() sets the provider
// status for search answers; the download does not use it.
constexpr int32_t P = TPSF_P_SUBVAULT;

// A member looked up as "name", then as "Name".
tpjson::Value member(const tpjson::Value& obj, std::string name, tpjson::Type type) {
  tpjson::Value v = obj.get(name);
  if (v.exists() && v.type() == type) return v;
  // Raises the first letter only, "fileName" to "FileName", so name must begin with a lowercase
  // ASCII letter. A member of the wrong type under the first spelling also leads here.
  name[0] = char(name[0] - 'a' + 'A');
  v = obj.get(name);
  if (v.exists() && v.type() == type) return v;
  return tpjson::Value();
}

// The view points into the JSON document and must not outlive it. Callers treat an empty text as
// missing.
std::string_view text(const tpjson::Value& obj, const char* name) {
  return member(obj, name, tpjson::Type::String).get_str();
}

// Codes not listed pass through with the provider status untouched.
int outcome(int code) {
  switch (code) {
    case TPSF_OK: set_status(P, TPSF_ST_WORKING); return TPSF_OK;
    case TPSF_ERR_EMPTY: set_status(P, TPSF_ST_EMPTY); return TPSF_ERR_NOT_FOUND;
    case TPSF_ERR_PARSE: set_status(P, TPSF_ST_PARSED_NOTHING); return code;
    default: return code;
  }
}

}  // namespace

int subvault_search(int method, const char* query, int64_t size, const char* langs) {
  std::string url = base_url(P);
  url += "?method=" + std::to_string(method);
  std::string q = query ? query : "";
  if (method == TPSF_SV_HASH) {
    url += "&fileHash=";
    urlenc(url, q);
    url += "&fileSize=" + std::to_string(size);
  } else if (method == TPSF_SV_FULLTEXT) {
    url += "&name=";
    urlenc(url, q);
  } else {
    // Keeps up to 31 digits and drops the rest: "tt0012345" gives "0012345", leading zeros
    // included. Any method other than hash or full text ends up here.
    std::string digits;
    for (char c : q)
      if (c >= '0' && c <= '9' && digits.size() < 31) digits += c;
    if (digits.empty()) {
      set_error("search_subvault: imdb id has no digits");
      return TPSF_ERR_INVALID_ARG;
    }
    url += "&imdbId=" + digits;
  }
  std::string ids = osdb_lang(langs);
  url += "&lang=";
  urlenc(url, ids.empty() ? "eng" : ids);

  Answer a;
  int rc = http(P, url, nullptr, nullptr, a);
  if (rc == TPSF_ERR_TRANSPORT) set_status(P, TPSF_ST_DOWN);
  if (rc) return rc;
  if (!http_ok(a.status)) return http_fail(P, "subvault", a.status, a.body);

  tpjson::Document doc;
  // Numbers keep their text: the selection is posted back as it came.
  if (!doc.parse(a.body, tpjson::READ_NUMBER_AS_RAW)) {
    set_error("subvault: search response is not JSON");
    return outcome(TPSF_ERR_PARSE);
  }
  tpjson::Value root = doc.root();
  // A JSON null is an answer without hits, so it counts as empty and not as malformed.
  if (root.is_null()) {
    set_error("subvault: null result");
    return outcome(TPSF_ERR_EMPTY);
  }
  if (!root.is_arr()) {
    set_error("subvault: search response is not an array");
    return outcome(TPSF_ERR_PARSE);
  }
  int added = 0;
  try {
    for (tpjson::Value e : root.elements()) {
      if (!e.is_obj()) continue;
      tpjson::Value sel = e.get("selection");
      if (!sel.exists()) sel = e.get("Selection");
      if (!sel.is_obj()) continue;
      std::string_view id = text(sel, "id");
      if (id.empty()) continue;
      Result* r = add_result(P);
      // No further row can be had; those already added still make the search a success.
      if (!r) break;
      ++added;
      r->filename = text(sel, "fileName");
      r->language = text(sel, "language");
      r->id = id;
      // The whole element e is stored, not just its selection, because this text becomes the body
      // of the download request.
      r->request = tpjson::to_string(e, tpjson::Utf8::Pass);
      r->has_request = true;
      r->complete = true;
    }
  } catch (const std::bad_alloc&) {
    set_error("subvault: out of memory");
    return TPSF_ERR_OOM;
  }
  if (!added) {
    set_error("subvault: no usable selections in response");
    return outcome(TPSF_ERR_EMPTY);
  }
  return outcome(TPSF_OK);
}

// Works only on a result whose search stored a request. r is left as it was until the decoded
// subtitle has passed all checks.
int subvault_download(Result& r) {
  if (!r.has_request) {
    set_error("subvault: result has no selection");
    return TPSF_ERR_INVALID_ARG;
  }
  Answer a;
  int rc = http(P, base_url(P), &r.request, "application/json", a, true);
  if (rc) return rc;
  if (!http_ok(a.status)) return http_fail(P, "subvault download", a.status, a.body);
  tpjson::Document doc;
  if (!doc.parse(a.body)) {
    set_error("subvault: download response is not JSON");
    return TPSF_ERR_PARSE;
  }
  tpjson::Value root = doc.root();
  if (!root.is_arr()) {
    set_error("subvault: download response is not an array");
    return TPSF_ERR_PARSE;
  }
  if (root.size() == 0) {
    set_error("subvault: download returned no files");
    return TPSF_ERR_EMPTY;
  }
  // Only the first returned file is used; further elements are ignored.
  tpjson::Value first = root.at(0);
  if (!first.is_obj()) {
    set_error("subvault: download element is not an object");
    return TPSF_ERR_PARSE;
  }
  tpjson::Value b64 = member(first, "base64String", tpjson::Type::String);
  if (!b64.exists()) {
    set_error("subvault: download has no base64String");
    return TPSF_ERR_PARSE;
  }
  std::string sub;
  int br = base64_decode(b64.get_str(), sub);
  // A return of -2 means out of memory; other nonzero values mean bad input.
  if (br == -2) {
    set_error("out of memory");
    return TPSF_ERR_OOM;
  }
  if (br != 0) {
    set_error("subvault: base64String is not valid base64");
    return TPSF_ERR_PARSE;
  }
  if (sub.empty()) {
    set_error("subvault: empty subtitle");
    return TPSF_ERR_EMPTY;
  }
  if (sub.size() > kMaxPayload) {
    set_error("subvault: subtitle over 16 MiB");
    return TPSF_ERR_PARSE;
  }
  std::string_view ext = text(first, "extension");
  // "srt" and ".srt" both give ".srt"; an empty or overlong extension keeps the earlier one.
  if (!ext.empty() && ext.size() <= 19) r.ext = ext[0] == '.' ? std::string(ext) : "." + std::string(ext);
  std::string_view lang = text(first, "language");
  // The language fills a gap only, while the extension above replaces what the row had.
  if (!lang.empty() && r.language.empty()) r.language = lang;
  r.payload = std::move(sub);
  r.downloaded = true;
  return TPSF_OK;
}

}  // namespace tpsf
