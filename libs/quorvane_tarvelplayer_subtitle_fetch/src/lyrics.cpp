// Lyrics: find a song by cleaned title and artist, fetch its LRC text.
#include <charconv>
#include <new>

#include "tpjson.h"
#include "tpsf.h"

namespace tpsf {

namespace {

// Finds a song on NetEase by title and artist and stores its timed lyric as a finished result.
// netease_search() cleans both names, posts the search, takes the first song whose name contains
// the title, then requests the lyric by that song's id. The text must pass is_lrc() and a
// placeholder check before a result row is added, so a rejected lyric leaves no row behind. Text
// read from a JSON document is copied into strings before the document goes out of scope.
constexpr int32_t P = TPSF_P_LYRICS;

bool ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool digit(char c) { return c >= '0' && c <= '9'; }
bool letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
// Yields NUL past the end, so the scanners below can look ahead without their own bounds checks.
char at(std::string_view s, size_t i) { return i < s.size() ? s[i] : '\0'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

// "feat" or "ft" starting at i, ending the title there.
bool feat_word(std::string_view s, size_t i) {
  // The word must start the text or follow whitespace, so the "feat" inside "Defeat" does not
  // count.
  if (i > 0 && !ws(s[i - 1])) return false;
  auto after_ok = [&](size_t j) { return j >= s.size() || ws(s[j]) || s[j] == '.'; };
  if (i + 4 <= s.size() && ieq(s.substr(i, 4), "feat")) {
    // The 'u' lets "featuring" through, which after_ok() alone would refuse.
    if (after_ok(i + 4) || at(s, i + 4) == 'u' || at(s, i + 4) == 'U') return true;
  }
  if (i + 2 <= s.size() && ieq(s.substr(i, 2), "ft") && after_ok(i + 2)) return true;
  return false;
}

}  // namespace

// Strips a leading track number, cuts at the first bracket, colon, " & " or featuring word, then
// trims. buf counts a terminator, so at most buf - 1 bytes come back; it must be at least 1, or
// the subtraction wraps. The result can be empty, as for "(Intro)".
std::string clean_title(std::string_view s, size_t buf) {
  if (!s.empty() && digit(s[0])) {
    size_t j = 0;
    while (j < s.size() && digit(s[j])) ++j;
    // The longer patterns are tried first: "03 - Song" has j = 2 and drop = 5, leaving "Song",
    // while the plain number-and-space rule would leave "- Song". Digits with none of these
    // endings, as in "1999", stay.
    size_t drop = 0;
    if (at(s, j) == '.' && ws(at(s, j + 1)) && at(s, j + 2) == '-' && ws(at(s, j + 3))) drop = j + 4;
    else if (ws(at(s, j)) && at(s, j + 1) == '-' && ws(at(s, j + 2))) drop = j + 3;
    else if (at(s, j) == '.' && ws(at(s, j + 1))) drop = j + 2;
    else if (ws(at(s, j))) drop = j + 1;
    s.remove_prefix(drop);
  }
  size_t cut = s.size();
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '(' || c == ':' || c == '[' || (c == ' ' && at(s, i + 1) == '&' && at(s, i + 2) == ' ') ||
        feat_word(s, i)) {
      cut = i;
      break;
    }
  }
  return utf8_cut(trim(s.substr(0, cut)), buf - 1);
}

// Cleans like a title, then keeps the part before the first comma or slash: "Ann, Bob" gives
// "Ann". "Unknown Artist" becomes empty, which makes the search use the title alone.
std::string clean_artist(std::string_view artist) {
  std::string t = clean_title(artist, 512);
  std::string_view v(t);
  v = trim(v.substr(0, v.find_first_of(",/")));
  std::string out = utf8_cut(v, 255);
  if (ieq(out, "Unknown Artist")) out.clear();
  return out;
}

// One well-formed tag anywhere is enough. "[01:23.45]" passes as digits, colon, digits, one
// separator, digits, bracket; "[00:12]" does not, because its ']' is taken as the separator and no
// digit follows. After a failed tag the scan resumes at the character after its '['.
bool is_lrc(std::string_view t) {
  for (size_t i = 0; i < t.size(); ++i) {
    if (t[i] != '[') continue;
    size_t j = i + 1;
    if (digit(at(t, j))) {
      // [mm:ss.xx]
      while (digit(at(t, j))) ++j;
      if (at(t, j) != ':') continue;
      ++j;
      if (!digit(at(t, j))) continue;
      while (digit(at(t, j))) ++j;
      char sep = at(t, j);
      if (j >= t.size() || digit(sep) || sep == '\0' || sep == '\n') continue;
      ++j;
      if (!digit(at(t, j))) continue;
      while (digit(at(t, j))) ++j;
      if (at(t, j) == ']') return true;
    } else if (letter(at(t, j))) {
      // [ar:Name]
      while (letter(at(t, j))) ++j;
      if (at(t, j) != ':') continue;
      ++j;
      // The value may hold only letters and whitespace, so "[ar:Name]" counts and "[by:user1]"
      // does not.
      if (!(letter(at(t, j)) || ws(at(t, j)))) continue;
      while (j < t.size() && (letter(t[j]) || ws(t[j]))) ++j;
      if (at(t, j) == ']') return true;
    }
  }
  return false;
}

namespace {

// Sets the provider status for a search that failed after its HTTP exchange. The internal "empty"
// code leaves as TPSF_ERR_NOT_FOUND.
int search_outcome(int code) {
  switch (code) {
    case TPSF_ERR_HTTP: set_status(P, TPSF_ST_DOWN); return code;
    case TPSF_ERR_PARSE: set_status(P, TPSF_ST_PARSED_NOTHING); return code;
    case TPSF_ERR_EMPTY: set_status(P, TPSF_ST_EMPTY); return TPSF_ERR_NOT_FOUND;
    default: return code;
  }
}

// The id goes into a URL, so a real is written without exponent or fraction: 1.5e9 gives
// "1500000000". A value too long for the buffer gives an empty string. Callers must have checked
// that id is a number.
std::string id_text(const tpjson::Value& id) {
  if (id.is_real()) {
    char b[64];
    auto r = std::to_chars(b, b + sizeof b, id.get_real(), std::chars_format::fixed, 0);
    return r.ec == std::errc() ? std::string(b, r.ptr) : std::string();
  }
  if (id.is_sint()) return std::to_string(id.get_sint());
  return std::to_string(id.get_uint());
}

}  // namespace

int netease_search(const char* title_in, const char* artist_in, const char* lang) {
  std::string title = clean_title(title_in ? title_in : "");
  if (title.empty()) {
    set_error("search_by_title: title is empty after cleaning");
    return TPSF_ERR_INVALID_ARG;
  }
  std::string artist = clean_artist(artist_in ? artist_in : "");
  std::string query = title;
  if (!artist.empty()) query += " " + artist;
  std::string body = "s=";
  urlenc(body, query);
  body += "&type=1&limit=10&offset=0";

  Answer a;
  int rc = http(P, std::string(base_url(P)) + "/api/search/get/", &body, "application/x-www-form-urlencoded", a);
  if (rc == TPSF_ERR_TRANSPORT) set_status(P, TPSF_ST_DOWN);
  if (rc) return rc;
  if (!http_ok(a.status)) return http_fail(P, "netease search", a.status, a.body);

  std::string id, song, song_artist;
  {
    tpjson::Document doc;
    if (!doc.parse(a.body)) {
      set_error("netease: search response is not JSON");
      return search_outcome(TPSF_ERR_PARSE);
    }
    tpjson::Value root = doc.root();
    if (!root.is_obj()) {
      set_error("netease: search response is not an object");
      return search_outcome(TPSF_ERR_PARSE);
    }
    tpjson::Value code = root.get("code");
    // A missing or non-integer code is let through; an integer other than 200 counts as a service
    // failure.
    if (code.is_int() && !(code.is_uint() && code.get_uint() == 200)) {
      set_error("netease: search code %lld", static_cast<long long>(code.is_sint() ? code.get_sint()
                                                                                     : int64_t(code.get_uint())));
      return search_outcome(TPSF_ERR_HTTP);
    }
    tpjson::Value result = root.get("result");
    if (!result.is_obj()) {
      set_error("netease: search has no 'result'");
      return search_outcome(TPSF_ERR_PARSE);
    }
    tpjson::Value songs = result.get("songs");
    if (result.size() == 0 || !songs.exists() || songs.is_null()) {
      set_error("netease: no songs");
      return search_outcome(TPSF_ERR_EMPTY);
    }
    if (!songs.is_arr()) {
      set_error("netease: 'songs' is not an array");
      return search_outcome(TPSF_ERR_PARSE);
    }
    tpjson::Value chosen;
    for (tpjson::Value s : songs.elements()) {
      if (!s.is_obj() || !s.get("name").is_str() || !s.get("id").is_num()) continue;
      // The song name must contain the cleaned title, not the other way round: "Hello" accepts
      // "Hello (Live)". The first match in server order wins.
      if (icontains(s.get("name").get_str(), title)) {
        chosen = s;
        break;
      }
    }
    if (!chosen.exists()) {
      set_error("netease: no song name contains the title");
      return search_outcome(TPSF_ERR_EMPTY);
    }
    // These copies outlive doc, which ends with this block; the lyric request and the file name
    // need them later.
    song = chosen.get("name").get_str();
    id = id_text(chosen.get("id"));
    tpjson::Value first = chosen.get("artists").at(0);
    if (first.is_obj() && first.size() > 0) song_artist = first.get("name").get_str();
  }

  std::string url = std::string(base_url(P)) + "/api/song/lyric?os=osx&id=" + id + "&lv=-1&kv=-1&tv=-1";
  rc = http(P, url, nullptr, nullptr, a);
  if (rc == TPSF_ERR_TRANSPORT) set_status(P, TPSF_ST_DOWN);
  if (rc) return rc;
  if (!http_ok(a.status)) return http_fail(P, "netease lyric", a.status, a.body);

  std::string lyric;
  int code = TPSF_OK;
  {
    tpjson::Document doc;
    tpjson::Value root;
    if (!doc.parse(a.body)) {
      set_error("netease: lyric response is not JSON");
      code = TPSF_ERR_PARSE;
    } else if (!(root = doc.root()).is_obj()) {
      set_error("netease: lyric response is not an object");
      code = TPSF_ERR_PARSE;
    } else if (root.get("nolyric").is_true()) {
      set_error("netease: instrumental (nolyric)");
      code = TPSF_ERR_EMPTY;
    } else {
      std::string_view text = root.get("lrc").get("lyric").get_str();
      if (!root.get("lrc").get("lyric").is_str() || text.empty()) {
        set_error("netease: no lrc.lyric");
        code = TPSF_ERR_EMPTY;
      } else if (!is_lrc(text)) {
        set_error("netease: lyric is not LRC");
        code = TPSF_ERR_EMPTY;
      } else if (text.size() < 64 && text.find("\xE6\x9A\x82\xE6\x97\xA0\xE6\xAD\x8C\xE8\xAF\x8D") !=
                                         std::string_view::npos) {
        // Only texts under 64 bytes are tested for the phrase, so a full lyric that happens to
        // contain it is kept.
        set_error("netease: placeholder lyric (no lyrics yet)");
        code = TPSF_ERR_EMPTY;
      } else {
        lyric = text;
      }
    }
  }
  if (code == TPSF_ERR_PARSE) {
    set_status(P, TPSF_ST_PARSED_NOTHING);
    return code;
  }
  if (code == TPSF_ERR_EMPTY) {
    set_status(P, TPSF_ST_EMPTY);
    return TPSF_ERR_NOT_FOUND;
  }
  // The lyric is already in hand, so the row is stored as downloaded and needs no later fetch.
  Result* r = add_result(P);
  if (!r) return TPSF_ERR_OOM;
  std::string name = song_artist.empty() ? song + ".lrc" : song + " - " + song_artist + ".lrc";
  r->filename = name.substr(0, 599);
  r->language = lang ? lang : "";
  r->ext = ".lrc";
  r->id = id;
  r->payload = std::move(lyric);
  r->downloaded = true;
  r->complete = true;
  set_status(P, TPSF_ST_WORKING);
  return TPSF_OK;
}

}  // namespace tpsf
