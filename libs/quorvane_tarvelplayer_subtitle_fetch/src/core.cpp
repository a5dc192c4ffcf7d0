// Public interface, library state, result list and the search flows.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

#include "tpmhash.h"
#include "tpsf.h"

#ifndef TPSUBFETCH_SHOOTER_URL
#define TPSUBFETCH_SHOOTER_URL "https://www.shooter.cn/api/subapi.php"
#endif
#ifndef TPSUBFETCH_OSDB_URL
#define TPSUBFETCH_OSDB_URL "https://api.opensubtitles.org/xml-rpc"
#endif
#ifndef TPSUBFETCH_SUBVAULT_URL
#define TPSUBFETCH_SUBVAULT_URL "https://subvault.invalid/api/hub"
#endif
#ifndef TPSUBFETCH_LYRICS_URL
#define TPSUBFETCH_LYRICS_URL "http://music.163.com"
#endif

namespace tpsf {

namespace {
// One state for the whole library. The texts in g_error, g_hash and g_langs are handed out by
// pointer, so a later call that writes the same buffer changes what the caller holds.
State g_state;
char g_error[512];
char g_hash[256];
char g_langs[512];

// Indexed by slot_of, so the order here must follow its cases.
const char* const kBuiltin[4] = {TPSUBFETCH_SHOOTER_URL, TPSUBFETCH_OSDB_URL, TPSUBFETCH_SUBVAULT_URL,
                                 TPSUBFETCH_LYRICS_URL};
}  // namespace

State& st() { return g_state; }

// Turns one provider bit into the index 0..3 shared by host, host_set, status, http and kBuiltin.
// A mask of several bits matches no case and gives -1, which callers must check before indexing.
int slot_of(int32_t provider) {
  switch (provider) {
    case TPSF_P_SHOOTER: return 0;
    case TPSF_P_OSDB: return 1;
    case TPSF_P_SUBVAULT: return 2;
    case TPSF_P_LYRICS: return 3;
    default: return -1;
  }
}

const char* base_url(int32_t provider) {
  int s = slot_of(provider);
  if (s < 0) return "";
  // An override is recognised by host_set, not by its text. The returned pointer lasts until that
  // provider's host is changed or the library is shut down.
  return g_state.host_set[s] ? g_state.host[s].c_str() : kBuiltin[s];
}

void set_error(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  // Longer messages are cut to 511 characters and stay terminated.
  std::vsnprintf(g_error, sizeof g_error, fmt, ap);
  va_end(ap);
}
void clear_error() { g_error[0] = 0; }
bool has_error() { return g_error[0] != 0; }

void set_status(int32_t provider, int32_t status) {
  int s = slot_of(provider);
  if (s >= 0) g_state.status[s] = status;
}
int32_t status_of(int32_t provider) {
  int s = slot_of(provider);
  return s < 0 ? 0 : g_state.status[s];
}

// Returns null once kMaxResults rows exist. The pointer refers into the result list, so it must
// not be kept across another add_result or a new search.
Result* add_result(int32_t provider) {
  if (g_state.results.size() >= kMaxResults) return nullptr;
  g_state.results.emplace_back();
  g_state.results.back().provider = provider;
  return &g_state.results.back();
}

// Looks at the last row only, so a provider that gives up on a row has to drop it before adding
// the next one.
void drop_incomplete_last() {
  if (!g_state.results.empty() && !g_state.results.back().complete) g_state.results.pop_back();
}

namespace {

// Runs before the argument checks of each search, so even a rejected search discards the previous
// rows, and with them the texts and payloads the caller got by pointer.
void begin_search() {
  g_state.results.clear();
  g_state.results.shrink_to_fit();
  for (int i = 0; i < 4; ++i) {
    g_state.status[i] = 0;
    g_state.http[i] = 0;
  }
  clear_error();
  g_state.last_http = 0;
}

bool present(const char* s) { return s && *s; }

const char* no_io_msg = "no transport installed (tpsubfetch_set_io)";

// Outcome of a search once the asked providers have run.
int finish(const int32_t* asked, int n_asked, int fallback) {
  // An unfinished row must go before the emptiness test, or it would count as a hit. Any complete
  // row makes the search OK, even if another provider failed.
  drop_incomplete_last();
  if (!g_state.results.empty()) return TPSF_OK;
  // "Nothing found" needs every asked provider to have answered with an empty list. If shooter
  // fails with a transport error and OSDB is empty, all_empty turns false and the shooter code is
  // returned from fallback.
  bool all_empty = n_asked > 0;
  for (int i = 0; i < n_asked; ++i)
    if (status_of(asked[i]) != TPSF_ST_EMPTY) all_empty = false;
  if (all_empty) {
    if (!has_error()) set_error("no subtitles found");
    return TPSF_ERR_NOT_FOUND;
  }
  return fallback ? fallback : TPSF_ERR_NOT_FOUND;
}

// Rows completed before memory ran out are kept and can still be read; only a half-filled last one
// is removed.
int oom() {
  set_error("out of memory");
  drop_incomplete_last();
  return TPSF_ERR_OOM;
}

// Null for an index out of range; the result accessors turn that into 0 or an empty text, so
// callers never get a null string from them.
const Result* result_at(int32_t i) {
  if (i < 0 || size_t(i) >= g_state.results.size()) return nullptr;
  return &g_state.results[size_t(i)];
}

}  // namespace
}  // namespace tpsf

using namespace tpsf;

extern "C" {

const char* tpsubfetch_version(void) { return "1.0.0"; }

// The table is copied, so the caller's struct may go away afterwards, but whatever its context
// points to must outlive its use here. An installed fake is freed first because this library owns
// it.
void tpsubfetch_set_io(const quorvane_io* io) {
  if (g_state.io_is_fake) fake_release();
  g_state.io_is_fake = false;
  if (!io) {
    g_state.io = quorvane_io{};
    g_state.io_installed = false;
    return;
  }
  g_state.io = *io;
  g_state.io_installed = true;
}

int32_t tpsubfetch_set_fake_io(const char* dir) {
  try {
    return fake_install(dir);
  } catch (const std::bad_alloc&) {
    // No exception may leave through the C interface, so running out of memory becomes a code
    // here, as in the searches and downloads.
    fake_release();
    set_error("out of memory");
    return TPSF_ERR_OOM;
  }
}

int32_t tpsubfetch_set_host(int32_t provider, const char* base) {
  int s = slot_of(provider);
  if (s < 0) {
    set_error("set_host: provider must be one TPSF_P_* bit");
    return TPSF_ERR_INVALID_ARG;
  }
  if (!base) {
    g_state.host[s].clear();
    g_state.host_set[s] = false;
  } else {
    if (std::strncmp(base, "http://", 7) != 0 && std::strncmp(base, "https://", 8) != 0) {
      set_error("set_host: base_url must start with http:// or https://");
      return TPSF_ERR_INVALID_ARG;
    }
    try {
      std::string v(base);
      while (v.size() > 8 && v.back() == '/') v.pop_back();
      g_state.host[s] = std::move(v);
    } catch (const std::bad_alloc&) {
      set_error("out of memory");
      return TPSF_ERR_OOM;
    }
    g_state.host_set[s] = true;
  }
  // A session token belongs to the server that issued it, so it cannot be carried over to another
  // host.
  if (provider == TPSF_P_OSDB) g_state.osdb_token.clear();
  return TPSF_OK;
}

const char* tpsubfetch_host(int32_t provider) { return base_url(provider); }

// Returns to the state before any setup: hosts fall back to the built-in ones and a transport has
// to be installed again before the next search. The fake is freed together with the table that
// points to it.
void tpsubfetch_shutdown(void) {
  g_state.results.clear();
  g_state.results.shrink_to_fit();
  g_state.osdb_token.clear();
  for (int i = 0; i < 4; ++i) {
    g_state.status[i] = 0;
    g_state.http[i] = 0;
    g_state.host[i].clear();
    g_state.host[i].shrink_to_fit();
    g_state.host_set[i] = false;
  }
  fake_release();
  g_state.io_is_fake = false;
  g_state.io = quorvane_io{};
  g_state.io_installed = false;
  clear_error();
  g_state.last_http = 0;
}

const char* tpsubfetch_last_error(void) { return g_error; }
int64_t tpsubfetch_last_http_code(void) { return g_state.last_http; }

const char* tpsubfetch_error_name(int32_t code) {
  // Indexed by the numeric code, so a new code needs its name at the matching position and a
  // higher bound below.
  static const char* const names[] = {"OK",        "ERR_TRANSPORT",     "ERR_HTTP",  "ERR_PARSE",
                                      "ERR_EMPTY", "ERR_NOT_FOUND",     "ERR_INVALID_ARG",
                                      "ERR_NO_IO", "ERR_OOM",           "ERR_RESTRICTED"};
  return code >= 0 && code <= 9 ? names[code] : "UNKNOWN";
}

const char* tpsubfetch_status_name(int32_t status) {
  // Indexed by the status value 0..5; the order is part of the meaning.
  static const char* const names[] = {"not-queried", "working", "reachable-but-empty",
                                      "reachable-but-parsed-nothing", "down", "restricted"};
  return status >= 0 && status <= 5 ? names[status] : "unknown";
}

const char* tpsubfetch_hash_shooter(const char* path) {
  if (!present(path)) {
    set_error("hash_shooter: path is empty");
    return nullptr;
  }
  if (tpmhash_shooter_file(path, nullptr) != TPMHASH_OK) {
    set_error("hash_shooter: %s", tpmhash_last_error());
    return nullptr;
  }
  // Copied out of the hash library's own result. Both hash functions share g_hash, so a caller
  // that wants the two hashes for one search must copy the first before asking for the second.
  std::snprintf(g_hash, sizeof g_hash, "%s", tpmhash_result());
  return g_hash;
}

const char* tpsubfetch_hash_opensubtitles(const char* path) {
  if (!present(path)) {
    set_error("hash_opensubtitles: path is empty");
    return nullptr;
  }
  if (tpmhash_opensubtitles_file(path) != TPMHASH_OK) {
    set_error("hash_opensubtitles: %s", tpmhash_last_error());
    return nullptr;
  }
  std::snprintf(g_hash, sizeof g_hash, "%s", tpmhash_result());
  return g_hash;
}

// Gives -1 for an empty path, a failed open or a failed seek. The read position is moved to the
// end and its offset is the size, so no content is read.
int64_t tpsubfetch_file_size(const char* path) {
  if (!present(path)) return -1;
  FILE* f = std::fopen(path, "rb");
  if (!f) {
    set_error("file_size: cannot open");
    return -1;
  }
  int64_t size = -1;
  if (fseeko(f, 0, SEEK_END) == 0) size = int64_t(ftello(f));
  std::fclose(f);
  return size < 0 ? -1 : size;
}

// The row count is repeated as the bound in the three accessors below and must change together
// with kLangs.
int32_t tpsubfetch_lang_count(void) { return 71; }
const char* tpsubfetch_lang_iso6392(int32_t row) { return row >= 0 && row < 71 ? kLangs[row].iso6392 : ""; }
const char* tpsubfetch_lang_iso6391(int32_t row) { return row >= 0 && row < 71 ? kLangs[row].iso6391 : ""; }
const char* tpsubfetch_lang_name(int32_t row) { return row >= 0 && row < 71 ? kLangs[row].name : ""; }

// The converted list lives in g_langs until the next call, cut to 511 characters; it is empty if
// memory runs out.
const char* tpsubfetch_lang_to_osdb(const char* langs) {
  try {
    std::snprintf(g_langs, sizeof g_langs, "%s", osdb_lang(langs).c_str());
  } catch (const std::bad_alloc&) {
    g_langs[0] = 0;
  }
  return g_langs;
}

// Asks the providers one after another on the calling thread, and their rows are appended in that
// order. A provider that lacks a usable identifier is skipped without an error.
int32_t tpsubfetch_search(const char* hash_shooter, const char* hash_osdb, int64_t file_size, const char* filename,
                          const char* langs, int32_t providers) {
  begin_search();
  // Zero means all three subtitle providers, whose bits add up to 7. Lyrics lie outside this range
  // because they are searched by title.
  if (providers == 0) providers = 7;
  if (providers < 0 || providers > 7) {
    set_error("search: providers must be a mask of SHOOTER|OSDB|SUBVAULT (lyrics: search_by_title)");
    return TPSF_ERR_INVALID_ARG;
  }
  if (!present(hash_shooter) && !present(hash_osdb) && !present(filename)) {
    set_error("search: need at least one of hash_shooter, hash_osdb, filename");
    return TPSF_ERR_INVALID_ARG;
  }
  if (!g_state.io_installed) {
    set_error("%s", no_io_msg);
    return TPSF_ERR_NO_IO;
  }
  try {
    int32_t asked[3];
    int n = 0;
    int fallback = 0;
    // Keeps the first real failure only. "Not found" is left out so that it cannot hide a later
    // transport or parse error.
    auto note = [&](int rc) {
      if (fallback == 0 && rc != 0 && rc != TPSF_ERR_NOT_FOUND) fallback = rc;
    };
    if ((providers & TPSF_P_SHOOTER) && present(hash_shooter)) {
      asked[n++] = TPSF_P_SHOOTER;
      note(shooter_search(hash_shooter, langs));
    }
    // The OSDB hash counts only together with a positive size. With a hash, size 0 and no
    // filename, the provider is skipped; with a filename it is still asked.
    bool osdb_hash = present(hash_osdb) && file_size > 0;
    if ((providers & TPSF_P_OSDB) && (osdb_hash || present(filename))) {
      asked[n++] = TPSF_P_OSDB;
      note(osdb_search(present(hash_osdb) ? hash_osdb : nullptr, file_size, filename, langs));
    }
    if ((providers & TPSF_P_SUBVAULT) && present(filename)) {
      asked[n++] = TPSF_P_SUBVAULT;
      note(subvault_search(TPSF_SV_FULLTEXT, filename, 0, langs));
    }
    // Reached when, for example, only the shooter bit is set but only a filename was given.
    if (n == 0) {
      set_error("search: no requested provider can use the given identifiers");
      return TPSF_ERR_INVALID_ARG;
    }
    return finish(asked, n, fallback);
  } catch (const std::bad_alloc&) {
    return oom();
  }
}

int32_t tpsubfetch_search_subvault(int32_t method, const char* query, int64_t file_size, const char* langs) {
  begin_search();
  if (method != TPSF_SV_HASH && method != TPSF_SV_FULLTEXT && method != TPSF_SV_IMDB) {
    set_error("search_subvault: method must be 1 (hash), 2 (fulltext) or 4 (imdb)");
    return TPSF_ERR_INVALID_ARG;
  }
  if (!present(query)) {
    set_error("search_subvault: query is empty");
    return TPSF_ERR_INVALID_ARG;
  }
  if (method == TPSF_SV_HASH && file_size <= 0) {
    set_error("search_subvault: hash search needs file_size > 0 (HubController:63)");
    return TPSF_ERR_INVALID_ARG;
  }
  if (!g_state.io_installed) {
    set_error("%s", no_io_msg);
    return TPSF_ERR_NO_IO;
  }
  try {
    int rc = subvault_search(method, query, file_size, langs);
    // A rejected argument goes straight back with the provider's own error text, without passing
    // through finish.
    if (rc == TPSF_ERR_INVALID_ARG) return rc;
    const int32_t asked[1] = {TPSF_P_SUBVAULT};
    // "Not found" is passed as 0, meaning no failure, so finish decides from the rows and the
    // provider status.
    return finish(asked, 1, rc == TPSF_ERR_NOT_FOUND ? 0 : rc);
  } catch (const std::bad_alloc&) {
    return oom();
  }
}

int32_t tpsubfetch_search_by_title(const char* title, const char* artist, const char* lang) {
  begin_search();
  if (!present(title)) {
    set_error("search_by_title: title is empty");
    return TPSF_ERR_INVALID_ARG;
  }
  if (!g_state.io_installed) {
    set_error("%s", no_io_msg);
    return TPSF_ERR_NO_IO;
  }
  try {
    int rc = netease_search(title, artist, lang);
    if (rc == TPSF_ERR_INVALID_ARG) return rc;
    const int32_t asked[1] = {TPSF_P_LYRICS};
    return finish(asked, 1, rc == TPSF_ERR_NOT_FOUND ? 0 : rc);
  } catch (const std::bad_alloc&) {
    return oom();
  }
}

int32_t tpsubfetch_provider_status(int32_t provider) { return status_of(provider); }

int64_t tpsubfetch_provider_http_code(int32_t provider) {
  int s = slot_of(provider);
  return s < 0 ? 0 : g_state.http[s];
}

int32_t tpsubfetch_result_count(void) { return int32_t(g_state.results.size()); }

int32_t tpsubfetch_result_provider(int32_t i) {
  const Result* r = result_at(i);
  return r ? r->provider : 0;
}
const char* tpsubfetch_result_filename(int32_t i) {
  const Result* r = result_at(i);
  return r ? r->filename.c_str() : "";
}
const char* tpsubfetch_result_language(int32_t i) {
  const Result* r = result_at(i);
  return r ? r->language.c_str() : "";
}
const char* tpsubfetch_result_ext(int32_t i) {
  const Result* r = result_at(i);
  return r ? r->ext.c_str() : "";
}
const char* tpsubfetch_result_id(int32_t i) {
  const Result* r = result_at(i);
  return r ? r->id.c_str() : "";
}

int32_t tpsubfetch_download(int32_t index) {
  clear_error();
  if (index < 0 || size_t(index) >= g_state.results.size()) {
    set_error("download: index %d out of range (count %d)", index, int(g_state.results.size()));
    return TPSF_ERR_INVALID_ARG;
  }
  // The reference points into the result list, so a download function must not add or remove rows
  // while it works on it.
  Result& r = g_state.results[size_t(index)];
  // A repeated download is answered from the stored payload, without a request and even with no
  // transport installed.
  if (r.downloaded) return TPSF_OK;
  if (!g_state.io_installed) {
    set_error("%s", no_io_msg);
    return TPSF_ERR_NO_IO;
  }
  try {
    switch (r.provider) {
      case TPSF_P_SHOOTER: return shooter_download(r);
      case TPSF_P_OSDB: return osdb_download(r);
      case TPSF_P_SUBVAULT: return subvault_download(r);
      // Lyric rows have no download step; one that is not already marked as downloaded ends here.
      default:
        set_error("download: lyric result has no data");
        return TPSF_ERR_EMPTY;
    }
  } catch (const std::bad_alloc&) {
    set_error("out of memory");
    return TPSF_ERR_OOM;
  }
}

const uint8_t* tpsubfetch_data(int32_t index, size_t* len) {
  const Result* r = result_at(index);
  if (!r || !r->downloaded) {
    if (len) *len = 0;
    return nullptr;
  }
  if (len) *len = r->payload.size();
  // c_str guarantees a zero byte after the payload that is not counted in len. An empty payload
  // gives a non-null pointer with length 0. The library keeps ownership, and the next search or
  // shutdown ends the pointer's life.
  return reinterpret_cast<const uint8_t*>(r->payload.c_str());
}

const char* tpsubfetch_fake_last_url(void) { return fake_last_url(); }
const char* tpsubfetch_fake_last_body(void) { return fake_last_body(); }
int64_t tpsubfetch_fake_request_count(void) { return fake_count(); }

}  // extern "C"
