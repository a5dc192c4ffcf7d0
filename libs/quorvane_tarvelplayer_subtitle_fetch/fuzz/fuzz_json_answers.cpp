// The JSON answers of the shooter, subvault and lyrics providers: a transport that
// answers every request (search, then each result's download) with the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "quorvane_transport.h"
#include "tpsubfetch.h"

namespace {

// Body that every request is answered with. It is set before the first search of a run and stays
// the same for the searches and downloads of that run.
std::string g_answer;

char* copy(const std::string& s) {
  char* p = static_cast<char*>(std::malloc(s.size() + 1));
  if (p) {
    std::memcpy(p, s.data(), s.size());
    p[s.size()] = 0;
  }
  return p;
}

// Each request gets its own malloc copy, to match the std::free in release. A failed copy is
// reported as a transport failure.
int answer(char** body_out, int64_t* status_out, char** err_out) {
  *body_out = copy(g_answer);
  *status_out = 200;
  *err_out = nullptr;
  return *body_out ? 0 : -1;
}
int get(void*, const char*, char** b, int64_t* s, char** e) { return answer(b, s, e); }
int post(void*, const char*, const char*, const char*, char** b, int64_t* s, char** e) { return answer(b, s, e); }
void release(void*, void* p) { std::free(p); }

// Takes at most 8 results of a search, which bounds the work one input can cause.
void download_all() {
  for (int32_t i = 0, n = tpsubfetch_result_count(); i < n && i < 8; ++i) {
    tpsubfetch_result_filename(i);
    tpsubfetch_result_id(i);
    if (tpsubfetch_download(i) == TPSF_OK) {
      size_t len = 0;
      const uint8_t* d = tpsubfetch_data(i, &len);
      // A download that reports OK must have a non-null payload with a zero byte just past its
      // length.
      if (!d || d[len] != 0) abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const quorvane_io io = {nullptr, get, post, release};
  // The comma expression installs the transport once, on the first input; later inputs reuse it.
  static bool ready = (tpsubfetch_set_io(&io), true);
  (void)ready;
  g_answer.assign(reinterpret_cast<const char*>(data), size);
  // Only the shooter hash is given because that provider is skipped without one.
  tpsubfetch_search("0123456789abcdef", nullptr, 0, nullptr, "eng", TPSF_P_SHOOTER);
  download_all();
  tpsubfetch_search_subvault(TPSF_SV_FULLTEXT, "film", 1000, "eng");
  download_all();
  tpsubfetch_search_by_title("Song", "Artist", "eng");
  download_all();
  return 0;
}
