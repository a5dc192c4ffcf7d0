// Shooter: search by the Shooter hash, download by the links it returns.
#include <new>

#include "tpjson.h"
#include "tpsf.h"

namespace tpsf {

namespace {

// Looks up subtitles by file hash and later fetches the chosen one from the link the server gave.
// query() posts hash and language, adds one result row per usable link and sets the provider
// status, while shooter_search() picks the language and may ask a second time. Each row carries
// its link in request, which shooter_download() reads back and fetches with a plain GET.
int query(const char* hash, const std::string& lang) {
  std::string body = "filehash=";
  urlenc(body, hash);
  body += "&format=json&lang=";
  urlenc(body, lang);
  Answer a;
  int rc = http(TPSF_P_SHOOTER, base_url(TPSF_P_SHOOTER), &body, "application/x-www-form-urlencoded", a);
  if (rc == TPSF_ERR_TRANSPORT) set_status(TPSF_P_SHOOTER, TPSF_ST_DOWN);
  if (rc) return rc;
  if (!http_ok(a.status)) return http_fail(TPSF_P_SHOOTER, "shooter", a.status, a.body);

  int code = TPSF_OK;
  // A one-byte body is the service's "no match" and is caught before the JSON parser would report
  // it as malformed.
  if (a.body.size() == 1) {
    set_error("shooter: 1-byte response (no subtitles for this hash)");
    code = TPSF_ERR_EMPTY;
  } else {
    tpjson::Document doc;
    if (!doc.parse(a.body)) {
      set_error("shooter: response is not JSON (%zu bytes)", a.body.size());
      code = TPSF_ERR_PARSE;
    } else if (!doc.root().is_arr()) {
      set_error("shooter: response JSON is not an array");
      code = TPSF_ERR_PARSE;
    } else {
      int added = 0;
      try {
        // Carries a failed add_result() out of the inner loop so that the outer one stops too;
        // rows already added stay.
        bool full = false;
        for (tpjson::Value pkg : doc.root().elements()) {
          if (full) break;
          std::string_view desc = pkg.get("Desc").get_str();
          for (tpjson::Value file : pkg.get("Files").elements()) {
            std::string_view link = file.get("Link").get_str();
            // The link comes from the server: only web links are fetched.
            if (link.empty() || !starts_http(link)) continue;
            Result* r = add_result(TPSF_P_SHOOTER);
            if (!r) {
              full = true;
              break;
            }
            ++added;
            std::string_view e = file.get("Ext").get_str().substr(0, 20);
            // "srt" and ".srt" both become ".srt". This must precede the file name, which ends
            // with r->ext.
            if (!e.empty()) r->ext = e[0] == '.' ? std::string(e) : "." + std::string(e);
            if (!desc.empty())
              r->filename = std::string(desc.substr(0, 400)) + r->ext;
            else
              r->filename = "shooter-" + std::to_string(added) + r->ext;
            r->id = link;
            r->request = link;
            r->has_request = true;
            r->complete = true;
          }
        }
      } catch (const std::bad_alloc&) {
        set_error("shooter: out of memory");
        return TPSF_ERR_OOM;
      }
      if (!added) {
        set_error("shooter: JSON array had no downloadable files");
        code = TPSF_ERR_EMPTY;
      }
    }
  }
  set_status(TPSF_P_SHOOTER, code == TPSF_OK      ? TPSF_ST_WORKING
                             : code == TPSF_ERR_EMPTY ? TPSF_ST_EMPTY
                                                      : TPSF_ST_PARSED_NOTHING);
  return code;
}

}  // namespace

int shooter_search(const char* hash, const char* langs) {
  std::string lang = shooter_lang(langs);
  int rc = query(hash, lang);
  // Only an empty answer for "eng" leads to a second query; the provider status then comes from
  // that one. Other languages and other errors are returned at once.
  if (rc == TPSF_ERR_EMPTY && lang == "eng") rc = query(hash, "chn");
  return rc == TPSF_ERR_EMPTY ? TPSF_ERR_NOT_FOUND : rc;
}

// Needs the link stored by the search. The result is written only after the body has passed its
// checks.
int shooter_download(Result& r) {
  if (!r.has_request || r.request.empty()) {
    set_error("shooter: result has no link");
    return TPSF_ERR_INVALID_ARG;
  }
  if (!starts_http(r.request)) {
    set_error("shooter download: link is not http or https");
    return TPSF_ERR_INVALID_ARG;
  }
  Answer a;
  // One byte over the limit is enough to tell an oversized body.
  int rc = http(TPSF_P_SHOOTER, r.request, nullptr, nullptr, a, true, kMaxPayload + 1);
  if (rc) return rc;
  if (!http_ok(a.status)) return http_fail(TPSF_P_SHOOTER, "shooter download", a.status, a.body);
  const std::string& b = a.body;
  // UTF-16 text holds NUL bytes, so without a byte count it ends early: FF FE 31 00 arrives as
  // three bytes, FE FF 00 31 as two. Such a stub is refused here; a counted body of that size is
  // accepted.
  if (!a.counted && (b.size() == 2 || b.size() == 3) &&
      ((uint8_t(b[0]) == 0xFE && uint8_t(b[1]) == 0xFF) || (uint8_t(b[0]) == 0xFF && uint8_t(b[1]) == 0xFE))) {
    set_error("shooter download: UTF-16 body truncated by the NUL-terminated quorvane_io vtable");
    return TPSF_ERR_PARSE;
  }
  if (b.empty()) {
    set_error("shooter download: empty body");
    return TPSF_ERR_EMPTY;
  }
  if (b.size() > kMaxPayload) {
    set_error("shooter download: body over 16 MiB");
    return TPSF_ERR_PARSE;
  }
  // b refers to a.body, so it must not be read after this move.
  r.payload = std::move(a.body);
  r.downloaded = true;
  return TPSF_OK;
}

}  // namespace tpsf
