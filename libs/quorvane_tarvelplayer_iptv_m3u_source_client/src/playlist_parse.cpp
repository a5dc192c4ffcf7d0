// Playlist parser: extended M3U, HLS refusal, streaming lists and CUE sheets,
// decoded to UTF-8 first. One process-wide result; the caller serialises.
#include <iconv.h>
#include <strings.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>

#include "internal.h"

// Turns raw playlist bytes into a list of items held in g_tpplp, one result for the whole process.
// tpplp_parse drops the previous result, decodes the bytes to UTF-8, takes the requested format or
// sniffs one, and hands the text to a reader that appends items. The accessors then read that
// result by index. The strings they return point into g_tpplp, so the next parse or clear
// invalidates them and a caller must copy what it wants to keep.
tpplp_result g_tpplp{};

namespace {

// Messages longer than 511 characters are cut, and the buffer stays NUL-terminated.
void set_error(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(g_tpplp.last_error, sizeof g_tpplp.last_error, fmt, ap);
  va_end(ap);
}

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ws(s.back())) s.remove_suffix(1);
  return s;
}

// The length test comes first because a view has no terminator, so strncasecmp could otherwise
// read past its end.
bool starts_ci(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && strncasecmp(s.data(), p.data(), p.size()) == 0;
}

// Calls f(line) for each line ending at LF, CR or CR LF.
template <class F>
void each_line(std::string_view t, F f) {
  size_t i = 0;
  while (i < t.size()) {
    size_t j = i;
    while (j < t.size() && t[j] != '\n' && t[j] != '\r') ++j;
    f(t.substr(i, j - i));
    // CR LF counts as one break, so "a\r\nb" gives "a" and "b" with no empty line between. A break
    // at the very end adds no extra empty line.
    if (j < t.size() && t[j] == '\r' && j + 1 < t.size() && t[j + 1] == '\n') ++j;
    i = j + 1;
  }
}

// One converter call over the whole input; any error fails the conversion.
bool iconv_to_utf8(const char* charset, const char* in, size_t len, std::string* out) {
  iconv_t cd = iconv_open("UTF-8", charset);
  if (cd == (iconv_t)-1) return false;
  // Four output bytes per input byte leaves room for growth: the single CP1252 byte 0x80 becomes
  // the three bytes E2 82 AC.
  std::string buf(4 * len + 16, '\0');
  char* ip = const_cast<char*>(in);
  size_t il = len;
  char* op = buf.data();
  size_t ol = 4 * len + 15;
  size_t r = iconv(cd, &ip, &il, &op, &ol);
  iconv_close(cd);
  // A cut-off sequence, such as an odd last byte in UTF-16, also ends here. The output string is
  // written only on success, so a failed attempt leaves it as it was.
  if (r == (size_t)-1 || il != 0) return false;
  buf.resize(size_t(op - buf.data()));
  *out = std::move(buf);
  return true;
}

// Checks only that each lead byte is followed by the right number of continuation bytes. Overlong
// forms such as C0 AF and surrogates such as ED A0 80 pass, so one of them does not push the whole
// text into the legacy charsets; a sequence cut off at the end fails.
bool utf8_structural(const unsigned char* s, size_t n) {
  size_t i = 0;
  while (i < n) {
    unsigned char c = s[i];
    size_t k;
    if (c < 0x80) k = 0;
    else if (c >= 0xC0 && c <= 0xDF) k = 1;
    else if (c >= 0xE0 && c <= 0xEF) k = 2;
    else if (c >= 0xF0 && c <= 0xF7) k = 3;
    else return false;
    for (size_t j = 1; j <= k; ++j)
      if (i + j >= n || (s[i + j] & 0xC0) != 0x80) return false;
    i += k + 1;
  }
  return true;
}

// 0, or the parse code of a failed decode.
int decode(const unsigned char* in, size_t len) {
  g_tpplp.text.clear();
  g_tpplp.text.shrink_to_fit();
  if (!in || len == 0) return 0;
  if (len >= 2 && in[0] == 0xFF && in[1] == 0xFE) {
    // glibc keeps a U+FEFF in the output, so the mark is skipped here.
    if (!iconv_to_utf8("UTF-16LE", reinterpret_cast<const char*>(in) + 2, len - 2, &g_tpplp.text)) {
      set_error("utf16le fail");
      return 1;
    }
    return 0;
  }
  if (len >= 2 && in[0] == 0xFE && in[1] == 0xFF) {
    if (!iconv_to_utf8("UTF-16BE", reinterpret_cast<const char*>(in) + 2, len - 2, &g_tpplp.text)) {
      set_error("utf16be fail");
      return 1;
    }
    return 0;
  }
  // The mark has to go, because neither sniff nor trim skips it and it would hide the #EXTM3U
  // header.
  if (len >= 3 && in[0] == 0xEF && in[1] == 0xBB && in[2] == 0xBF) {
    in += 3;
    len -= 3;
  }
  if (utf8_structural(in, len)) {
    g_tpplp.text.assign(reinterpret_cast<const char*>(in), len);
    return 0;
  }
  // Order matters: ISO-8859-1 gives every byte a character, so it can only come last, after the
  // charsets that can reject input.
  for (const char* cs : {"GBK", "CP1252", "ISO-8859-1"})
    if (iconv_to_utf8(cs, reinterpret_cast<const char*>(in), len, &g_tpplp.text)) return 0;
  // With no usable converter the raw bytes are kept, so the text can still hold malformed UTF-8 at
  // this point.
  g_tpplp.text.assign(reinterpret_cast<const char*>(in), len);
  return 0;
}

bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

// The markers are matched with exact case anywhere in the first 64 KiB, not just at the start of a
// line.
bool looks_hls(std::string_view t) {
  std::string_view head = t.substr(0, 65536);
  for (const char* m : {"#EXT-X-TARGETDURATION", "#EXT-X-STREAM-INF", "#EXT-X-MEDIA-SEQUENCE", "#EXT-X-ENDLIST",
                        "#EXT-X-KEY:", "#EXT-X-MAP:"})
    if (contains(head, m)) return true;
  return false;
}

int32_t sniff(std::string_view t) {
  size_t i = 0;
  while (i < t.size() && (t[i] == ' ' || t[i] == '\t' || t[i] == '\n' || t[i] == '\r')) ++i;
  if (t.substr(i, 7) == "#EXTM3U") return looks_hls(t) ? TPPLP_HLS : TPPLP_M3U;
  std::string_view h8 = t.substr(0, 8192);
  // CUE is tested before the URL search, so a cue sheet that mentions a web address is still taken
  // as CUE.
  if ((contains(h8, "FILE \"") || contains(h8, "\nFILE ")) && contains(h8, "TRACK ") && contains(h8, "INDEX "))
    return TPPLP_CUE;
  std::string low(t.substr(0, 4096));
  for (char& c : low)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  if (contains(low, "http://") || contains(low, "https://") || contains(low, "rtsp://")) return TPPLP_STREAMING;
  // 4 lies outside the known formats; tpplp_parse turns it into "unknown playlist format".
  return 4;
}

// What the last #EXTINF line said, waiting for its location line. A second #EXTINF before any
// location replaces the first.
struct Pending {
  bool active = false;
  std::string title;
  std::vector<std::pair<std::string, std::string>> attrs;
};

void read_extinf(std::string_view line, Pending* p, std::string* group, bool* have_group) {
  p->active = true;
  p->title.clear();
  p->attrs.clear();
  size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string_view r = line.substr(colon + 1);
    size_t i = 0;
    while (i < r.size() && is_ws(r[i])) ++i;
    // Skips a whole-number duration such as -1. For "10.5,News" the leftover ".5" has no '=' and
    // is dropped later as a stray word.
    if (i < r.size() && r[i] == '-') ++i;
    while (i < r.size() && r[i] >= '0' && r[i] <= '9') ++i;
    while (i < r.size() && is_ws(r[i])) ++i;
    r = r.substr(i);
    size_t comma = std::string_view::npos;
    bool inq = false;
    // The last comma outside quotes starts the title, so in group-title="A,B",News the title is
    // News and the quoted comma stays in the value.
    for (size_t k = 0; k < r.size(); ++k) {
      if (r[k] == '"') inq = !inq;
      else if (r[k] == ',' && !inq) comma = k;
    }
    std::string_view attrs = r;
    if (comma != std::string_view::npos) {
      p->title = std::string(trim(r.substr(comma + 1)));
      attrs = r.substr(0, comma);
    }
    size_t k = 0;
    while (k < attrs.size() && p->attrs.size() < TPPLP_MAX_ATTRS) {
      while (k < attrs.size() && is_ws(attrs[k])) ++k;
      if (k >= attrs.size()) break;
      size_t ks = k;
      while (k < attrs.size() && attrs[k] != '=' && !is_ws(attrs[k])) ++k;
      // A word with no '=' or with an empty key is skipped up to the next space, which also
      // guarantees that the loop moves on.
      if (k >= attrs.size() || attrs[k] != '=' || k == ks) {
        while (k < attrs.size() && !is_ws(attrs[k])) ++k;
        continue;
      }
      std::string key(attrs.substr(ks, k - ks));
      ++k;  // '='
      std::string value;
      if (k < attrs.size() && attrs[k] == '"') {
        size_t vs = ++k;
        while (k < attrs.size() && attrs[k] != '"') ++k;
        value = std::string(attrs.substr(vs, k - vs));
        if (k < attrs.size()) ++k;
      } else {
        size_t vs = k;
        while (k < attrs.size() && !is_ws(attrs[k])) ++k;
        value = std::string(attrs.substr(vs, k - vs));
      }
      p->attrs.emplace_back(std::move(key), std::move(value));
    }
  }
  // A waiting #EXTGRP is used up by this line even when the line's own group-title wins, so it
  // can't reach a later item.
  if (*have_group) {
    bool has = false;
    for (auto& a : p->attrs)
      if (strcasecmp(a.first.c_str(), "group-title") == 0) has = true;
    if (!has && p->attrs.size() < TPPLP_MAX_ATTRS) p->attrs.emplace_back("group-title", *group);
    *have_group = false;
  }
}

int read_m3u(std::string_view t) {
  bool header = false;
  bool missing = false;
  Pending p;
  std::string group;
  bool have_group = false;
  each_line(t, [&](std::string_view raw) {
    // each_line can't stop early, so once the header is found missing the remaining lines are
    // passed over here.
    if (missing) return;
    std::string_view line = trim(raw);
    if (!header) {
      if (line.empty()) return;
      if (starts_ci(line, "#EXTM3U")) header = true;
      else missing = true;
      return;
    }
    if (line.empty()) return;
    if (line[0] == '#') {
      if (starts_ci(line, "#EXTINF")) {
        read_extinf(line, &p, &group, &have_group);
      } else if (starts_ci(line, "#EXTGRP:")) {
        group = std::string(trim(line.substr(8)));
        have_group = true;
      }
      return;
    }
    // A location with no #EXTINF before it still becomes an item, with empty title and attributes.
    tpplp_item it;
    it.location = std::string(line);
    if (p.active) {
      it.title = std::move(p.title);
      it.attrs = std::move(p.attrs);
      p = Pending();
    }
    g_tpplp.items.push_back(std::move(it));
  });
  // Blank text never sets missing, so header has to be checked as well.
  if (!header || missing) {
    set_error("Not a valid M3U file. Missing header.");
    return 3;
  }
  g_tpplp.format = TPPLP_M3U;
  return 0;
}

bool has_scheme_ci(std::string_view s) {
  std::string low(s);
  for (char& c : low)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return contains(low, "http://") || contains(low, "https://") || contains(low, "rtsp://");
}

int read_streaming(std::string_view t) {
  each_line(t, [&](std::string_view raw) {
    std::string_view line = trim(raw);
    if (line.empty()) return;
    size_t sep = std::string_view::npos, seplen = 0;
    for (size_t i = 0; i < line.size();) {
      unsigned char c = static_cast<unsigned char>(line[i]);
      if (c == ',') { sep = i; seplen = 1; break; }
      // EF BC 8C is the UTF-8 form of the fullwidth comma, which separates just like ',' but is
      // three bytes long.
      if (c == 0xEF && i + 2 < line.size() && static_cast<unsigned char>(line[i + 1]) == 0xBC &&
          static_cast<unsigned char>(line[i + 2]) == 0x8C) {
        sep = i; seplen = 3; break;
      }
      // Moves by whole characters. The step may pass the end of a cut-off line, which simply ends
      // the loop.
      size_t step = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
      i += step;
    }
    std::string_view name = line, url = line;
    if (sep != std::string_view::npos) {
      name = trim(line.substr(0, sep));
      url = trim(line.substr(sep + seplen));
    }
    // Drops lines with no stream address, such as a "Sports,#genre#" heading.
    if (!has_scheme_ci(url)) return;
    tpplp_item it;
    it.location = std::string(url);
    it.title = std::string(name.empty() ? url : name);
    g_tpplp.items.push_back(std::move(it));
  });
  g_tpplp.format = TPPLP_STREAMING;
  return 0;
}

// The first word, and the rest as a quoted or bare value.
std::string cue_value(std::string_view rest) {
  rest = trim(rest);
  if (!rest.empty() && rest[0] == '"') {
    size_t e = rest.find('"', 1);
    // For "a b" in quotes the closing quote is at 4, so three characters from 1 are taken. Without
    // a closing quote the rest is taken.
    return std::string(rest.substr(1, e == std::string_view::npos ? std::string_view::npos : e - 1));
  }
  return std::string(rest);
}

// Each TRACK becomes an item located at the latest FILE, so several tracks can share one location.
// Other commands, INDEX included, are ignored, and a sheet without tracks succeeds with no items.
int read_cue(std::string_view t) {
  std::string file;
  bool in_track = false;
  each_line(t, [&](std::string_view raw) {
    std::string_view line = trim(raw);
    size_t sp = 0;
    while (sp < line.size() && !is_ws(line[sp])) ++sp;
    std::string_view cmd = line.substr(0, sp), rest = line.substr(sp);
    if (cmd == "FILE") {
      // FILE "name" TYPE: the type is the last word.
      std::string_view r = trim(rest);
      if (!r.empty() && r[0] != '"') {
        // An unquoted "a.wav WAVE" is cut at its last space to leave a.wav; a quoted name is ended
        // by its quote instead.
        size_t e = r.rfind(' ');
        if (e != std::string_view::npos) r = r.substr(0, e);
      }
      file = cue_value(r);
    } else if (cmd == "TRACK") {
      tpplp_item it;
      it.location = file;
      g_tpplp.items.push_back(std::move(it));
      in_track = true;
    } else if (cmd == "TITLE" && in_track) {
      // in_track guarantees that back() exists. A TITLE before the first TRACK belongs to the
      // whole sheet and is skipped.
      g_tpplp.items.back().title = cue_value(rest);
    }
  });
  g_tpplp.format = TPPLP_CUE;
  return 0;
}

}  // namespace

void tpplp_clear() {
  // Swapping with an empty vector releases the memory, where clear() would keep the capacity of a
  // large playlist.
  std::vector<tpplp_item>().swap(g_tpplp.items);
  std::string().swap(g_tpplp.text);
  g_tpplp.last_error[0] = 0;
  g_tpplp.format = 0;
}

// Returns 0 on success, 1 when UTF-16 text can't be converted, 3 when the format is refused, 4 for
// null text with a non-zero length and 6 when memory runs out.
int tpplp_parse(const void* text, uint64_t len, int32_t format) {
  try {
    tpplp_clear();
    if (!text && len != 0) {
      set_error("null text");
      return 4;
    }
    int rc = decode(static_cast<const unsigned char*>(text), size_t(len));
    if (rc) return rc;
    // The readers see the text up to its first NUL, as a C string.
    std::string buf(g_tpplp.text.c_str());
    std::string_view t(buf);
    if (format == TPPLP_AUTO) format = sniff(t);
    // Stored before the checks below, so tpplp_detected_format also reports a format that was
    // refused.
    g_tpplp.format = format;
    // The unsigned cast catches negative values too: -2 becomes 4294967294.
    if (uint32_t(format) > 3u) {
      set_error("unknown playlist format");
      return 3;
    }
    g_tpplp.items.reserve(64);
    switch (format) {
      case TPPLP_M3U:
        // Repeated here for callers that ask for M3U outright and so bypass sniff.
        if (looks_hls(t)) {
          g_tpplp.format = TPPLP_HLS;
          set_error("HLS manifest detected; not parsed as playlist items");
          return 3;
        }
        if (t.empty()) {
          set_error("Not a valid M3U file. Missing header.");
          return 3;
        }
        return read_m3u(t);
      case TPPLP_HLS:
        set_error("HLS manifest detected; not parsed as playlist items");
        return 3;
      case TPPLP_STREAMING:
        return read_streaming(t);
      default:
        return read_cue(t);
    }
  } catch (const std::bad_alloc&) {
    // No message is set, and items read before the failure stay in the result.
    return 6;
  }
}

int32_t tpplp_detected_format() { return g_tpplp.format; }

const char* tpplp_format_name(int32_t f) {
  switch (f) {
    case -1: return "auto";
    case 0: return "m3u";
    case 1: return "m3u8-hls";
    case 2: return "streaming-list";
    case 3: return "cue";
    default: return "unknown";
  }
}

const char* tpplp_last_error() { return g_tpplp.last_error; }
int32_t tpplp_item_count() { return int32_t(g_tpplp.items.size()); }

const char* tpplp_item_location(int32_t i) {
  if (i < 0 || i >= tpplp_item_count()) return nullptr;
  return g_tpplp.items[size_t(i)].location.c_str();
}

const char* tpplp_item_title(int32_t i) {
  if (i < 0 || i >= tpplp_item_count()) return nullptr;
  return g_tpplp.items[size_t(i)].title.c_str();
}

// The first match wins, ignoring case. An attribute that is present but empty gives "", while an
// absent one gives null.
const char* tpplp_item_attr(int32_t i, const char* key) {
  if (!key || i < 0 || i >= tpplp_item_count()) return nullptr;
  for (auto& a : g_tpplp.items[size_t(i)].attrs)
    if (strcasecmp(a.first.c_str(), key) == 0) return a.second.c_str();
  return nullptr;
}
