// Text helpers: URL and XML escaping, base64, ASCII comparisons, languages.
#include <cstring>
#include <new>

#include "tpsf.h"

namespace tpsf {

namespace {
// Turns text between the forms that requests and answers need: percent-encoding, XML escaping,
// base64, comparison without ASCII case, and the mapping of language lists onto provider codes.
// The two escapers append to the caller's string, while base64_decode replaces it. Case folding
// goes through lower, which leaves bytes outside A-Z alone, so results don't depend on the locale
// and UTF-8 letters must match byte for byte. ieq builds on it, and icontains, starts_http and
// both language mappers build on ieq.
char lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }
}  // namespace

// Meant for one component, not a whole URL: '/', '&' and '=' are escaped too, and a space becomes
// %20, not '+'.
void urlenc(std::string& out, std::string_view s) {
  static const char hex[] = "0123456789ABCDEF";
  // unsigned char matters: where char is signed, a UTF-8 byte such as 0xC3 would be negative and c
  // >> 4 would index before hex.
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += char(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
}

// The apostrophe stays as it is, so the output suits element text and double-quoted attributes.
// Text that is already escaped gets escaped again: "&lt;" becomes "&amp;lt;".
void xml_escape(std::string& out, std::string_view s) {
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
}

// After -1 or -2, out may still hold the bytes decoded so far, so callers must check the code
// first.
int base64_decode(std::string_view in, std::string& out) {
  try {
    out.clear();
    out.reserve(in.size() / 4 * 3 + 3);
    uint32_t acc = 0;
    int n = 0;    // characters in the current group
    int pad = 0;  // '=' seen
    for (char c : in) {
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
      // A full group resets n to 0, so the '=' in "QUJD=" fails here, as does the third one in
      // "QQ===", where n + pad is already 4.
      if (c == '=') {
        // Padding only completes a group of two or three characters.
        if (n < 2 || n + pad >= 4) return -1;
        ++pad;
        continue;
      }
      int v;
      if (c >= 'A' && c <= 'Z') v = c - 'A';
      else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
      else if (c >= '0' && c <= '9') v = c - '0' + 52;
      else if (c == '+') v = 62;
      else if (c == '/') v = 63;
      else return -1;
      if (pad) return -1;  // data after '='
      acc = (acc << 6) | uint32_t(v);
      if (++n == 4) {
        // Four characters carry 24 bits; each char() cast keeps the low eight of the shifted
        // value.
        out += char(acc >> 16);
        out += char(acc >> 8);
        out += char(acc);
        acc = 0;
        n = 0;
      }
    }
    // One leftover character holds six bits, too few for a byte.
    if (n == 1) return -1;
    // Padding may be left out but not half written: "QQ" and "QQ==" both give "A", while "QQ=" is
    // refused.
    if (pad && n + pad != 4) return -1;
    if (n == 2) {
      out += char(acc >> 4);
    } else if (n == 3) {
      // Three characters hold 18 bits, two bytes plus two spare low bits that the shifts drop.
      out += char(acc >> 10);
      out += char(acc >> 2);
    }
    return 0;
  } catch (const std::bad_alloc&) {
    return -2;
  }
}

bool ieq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

bool icontains(std::string_view hay, std::string_view needle) {
  if (needle.empty()) return true;
  if (needle.size() > hay.size()) return false;
  for (size_t i = 0; i + needle.size() <= hay.size(); ++i)
    if (ieq(hay.substr(i, needle.size()), needle)) return true;
  return false;
}

bool starts_http(std::string_view url) {
  return (url.size() >= 7 && ieq(url.substr(0, 7), "http://")) ||
         (url.size() >= 8 && ieq(url.substr(0, 8), "https://"));
}

std::string utf8_cut(std::string_view s, size_t max_bytes) {
  if (s.size() <= max_bytes) return std::string(s);
  // s[n] is the first byte to be dropped. If it is a continuation byte, the cut would split a
  // character, so n moves back to the lead byte: "aé" (61 C3 A9) cut to 2 gives "a".
  size_t n = max_bytes;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return std::string(s.substr(0, n));
}

// Keep the bound equal to the number of rows: a shorter list would still compile and leave null
// pointers for ieq to read.
const Lang kLangs[71] = {
    {"afr", "af", "Afrikaans"},        {"alb", "sq", "Albanian"},
    {"ara", "ar", "Arabic"},           {"arm", "hy", "Armenian"},
    {"baq", "eu", "Basque"},           {"bel", "be", "Belarusian"},
    {"ben", "bn", "Bengali"},          {"bos", "bs", "Bosnian"},
    {"bre", "br", "Breton"},           {"bul", "bg", "Bulgarian"},
    {"bur", "my", "Burmese"},          {"cat", "ca", "Catalan"},
    {"chi", "zh", "Chinese (simplified)"}, {"zht", "zt", "Chinese (traditional)"},
    {"zhe", "ze", "Chinese bilingual"}, {"hrv", "hr", "Croatian"},
    {"cze", "cs", "Czech"},            {"dan", "da", "Danish"},
    {"dut", "nl", "Dutch"},            {"eng", "en", "English"},
    {"epo", "eo", "Esperanto"},        {"est", "et", "Estonian"},
    {"fin", "fi", "Finnish"},          {"fre", "fr", "French"},
    {"glg", "gl", "Galician"},         {"geo", "ka", "Georgian"},
    {"ger", "de", "German"},           {"ell", "el", "Greek"},
    {"heb", "he", "Hebrew"},           {"hin", "hi", "Hindi"},
    {"hun", "hu", "Hungarian"},        {"ice", "is", "Icelandic"},
    {"ind", "id", "Indonesian"},       {"ita", "it", "Italian"},
    {"jpn", "ja", "Japanese"},         {"kaz", "kk", "Kazakh"},
    {"khm", "km", "Khmer"},            {"kor", "ko", "Korean"},
    {"lav", "lv", "Latvian"},          {"lit", "lt", "Lithuanian"},
    {"ltz", "lb", "Luxembourgish"},    {"mac", "mk", "Macedonian"},
    {"may", "ms", "Malay"},            {"mal", "ml", "Malayalam"},
    {"mni", "ma", "Manipuri"},         {"mon", "mn", "Mongolian"},
    {"mne", "me", "Montenegrin"},      {"nor", "no", "Norwegian"},
    {"oci", "oc", "Occitan"},          {"per", "fa", "Persian"},
    {"pol", "pl", "Polish"},           {"por", "pt", "Portuguese"},
    {"pob", "pb", "Portuguese (BR)"},  {"rum", "ro", "Romanian"},
    {"rus", "ru", "Russian"},          {"scc", "sr", "Serbian"},
    {"sin", "si", "Sinhalese"},        {"slo", "sk", "Slovak"},
    {"slv", "sl", "Slovenian"},        {"spa", "es", "Spanish"},
    {"swa", "sw", "Swahili"},          {"swe", "sv", "Swedish"},
    {"syr", "sy", "Syriac"},           {"tgl", "tl", "Tagalog"},
    {"tam", "ta", "Tamil"},            {"tel", "te", "Telugu"},
    {"tha", "th", "Thai"},             {"tur", "tr", "Turkish"},
    {"ukr", "uk", "Ukrainian"},        {"urd", "ur", "Urdu"},
    {"vie", "vi", "Vietnamese"},
};

// Only the first entry decides, and it isn't trimmed: "zh,en" gives "chn", "en,zh" gives "eng".
std::string shooter_lang(const char* langs) {
  if (!langs) return "eng";
  std::string_view first(langs);
  first = first.substr(0, first.find(','));
  if (first.size() > 15) first = first.substr(0, 15);
  static const char* const chinese[] = {"chn", "chi", "zh", "zht", "zhe", "zt", "ze", "zho",
                                        "zh-cn", "zh-tw", "zh-hans", "zh-hant"};
  for (const char* c : chinese)
    if (ieq(first, c)) return "chn";
  return "eng";
}

std::string osdb_lang(const char* langs) {
  std::string out;
  if (!langs) return out;
  std::string_view rest(langs);
  for (;;) {
    size_t comma = rest.find(',');
    std::string_view item = rest.substr(0, comma);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    // The cut precedes the trailing trim, so spaces it leaves at the end go too.
    if (item.size() > 31) item = item.substr(0, 31);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    const char* code = nullptr;
    // "chn" is what shooter_lang returns and has no row in kLangs, so it is mapped by hand.
    if (ieq(item, "chn")) {
      code = "chi";
    } else if (!item.empty()) {
      for (const Lang& l : kLangs)
        if (ieq(item, l.iso6392) || ieq(item, l.iso6391)) {
          code = l.iso6392;
          break;
        }
    }
    if (code) {
      size_t add = (out.empty() ? 0 : 1) + std::strlen(code);
      // Ends the whole list instead of skipping one code, so the output keeps the leading
      // languages in their order.
      if (out.size() + add >= 510) break;
      if (!out.empty()) out += ',';
      out += code;
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

}  // namespace tpsf
