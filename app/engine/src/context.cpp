// Engine context: open, close, options, errors, text buffers and time conversions.
#include "internal.h"

#include <algorithm>
#include <cctype>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <locale.h>
#include <mutex>
#include <new>
#include <string_view>

#include <strings.h>
#include <sys/stat.h>

#include "tpjson.h"

extern "C" {
#include <libavutil/error.h>
#include <libavutil/opt.h>
}

namespace {

// Per thread: a cancelled open may still be unwinding on its own thread while the next one
// runs, and each caller reads the error of its own open right after it.
thread_local int32_t g_open_err_code = 0;
thread_local char g_open_err_msg[512] = "";

void set_open_error(int32_t code, const char *msg) {
  g_open_err_code = code;
  std::snprintf(g_open_err_msg, sizeof g_open_err_msg, "%s", msg);
}

locale_t c_locale() {
  static locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return loc;
}

void network_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { avformat_network_init(); });
}

// Decodes one UTF-8 sequence at s (n bytes left); returns its length, or 0 when invalid.
size_t utf8_seq_len(const unsigned char *s, size_t n) {
  unsigned char b = s[0];
  size_t len;
  uint32_t cp;
  if (b >= 0xC2 && b <= 0xDF) {
    len = 2;
    cp = b & 0x1F;
  } else if (b >= 0xE0 && b <= 0xEF) {
    len = 3;
    cp = b & 0x0F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    len = 4;
    cp = b & 0x07;
  } else {
    return 0;
  }
  if (n < len) return 0;
  for (size_t i = 1; i < len; i++) {
    if ((s[i] & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (s[i] & 0x3F);
  }
  if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))) return 0;
  if (cp >= 0xD800 && cp <= 0xDFFF) return 0;
  return len;
}

int32_t low32(const tpjson::Value &v) {
  if (v.is_uint()) return static_cast<int32_t>(static_cast<uint32_t>(v.get_uint()));
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v.get_sint())));
}

void read_int(const tpjson::Value &root, const char *key, int32_t *field) {
  tpjson::Value v = root.get(key);
  if (v.is_int()) *field = low32(v);
  else if (v.is_bool()) *field = v.get_bool() ? 1 : 0;
}

void read_flag(const tpjson::Value &root, const char *key, int32_t *field) {
  tpjson::Value v = root.get(key);
  if (v.is_bool()) *field = v.get_bool() ? 1 : 0;
  else if (v.is_uint()) *field = v.get_uint() != 0;
  else if (v.is_sint()) *field = v.get_sint() != 0;
}

void read_text(const tpjson::Value &root, const char *key, char *field, size_t size) {
  tpjson::Value v = root.get(key);
  if (!v.is_str()) return;
  std::string_view s = v.get_str();
  size_t n = strnlen(s.data(), s.size());
  if (n > size - 1) n = size - 1;
  std::memcpy(field, s.data(), n);
  field[n] = 0;
}

bool header_token_ok(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char ch : name) {
    if (ch <= 0x20 || ch >= 0x7F || std::strchr("()<>@,;:\\\"/[]?={}", ch)) return false;
  }
  return true;
}

bool header_value_ok(std::string_view value) {
  for (unsigned char ch : value) {
    if (ch == '\r' || ch == '\n' || ch == 0) return false;
  }
  return true;
}

void add_header(std::string *out, std::string_view name, std::string_view value) {
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  // A header that could smuggle another line into the request is dropped.
  if (!header_token_ok(name) || !header_value_ok(value)) return;
  out->append(name);
  out->append(": ");
  out->append(value);
  out->append("\r\n");
}

// "http_headers": an object of name to value texts, or a text of "Name: value" lines.
std::string parse_http_headers(const char *json) {
  std::string out;
  if (!json || !*json) return out;
  tpjson::Document doc;
  if (!doc.parse(json, std::strlen(json)) || !doc.root().is_obj()) return out;
  tpjson::Value h = doc.root().get("http_headers");
  if (h.is_obj()) {
    for (tpjson::Member m : h.members()) {
      if (m.value.is_str()) add_header(&out, m.key, m.value.get_str());
    }
  } else if (h.is_str()) {
    std::string_view s = h.get_str();
    while (!s.empty()) {
      size_t nl = s.find('\n');
      std::string_view line = s.substr(0, nl);
      s = nl == std::string_view::npos ? std::string_view() : s.substr(nl + 1);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (line.empty()) continue;
      size_t colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      add_header(&out, line.substr(0, colon), line.substr(colon + 1));
    }
  }
  return out;
}

// "follow_redirects": false makes a redirect fail the open: the caller walked the chain
// itself and only the final URL may get its headers.
bool parse_follow_redirects(const char *json) {
  if (!json || !*json) return true;
  tpjson::Document doc;
  if (!doc.parse(json, std::strlen(json)) || !doc.root().is_obj()) return true;
  tpjson::Value v = doc.root().get("follow_redirects");
  return !v.is_bool() || v.get_bool();
}

// A text with a URL scheme other than "file" is opened as a network URL.
bool is_network_url(const char *url) {
  const char *p = url;
  if (!((*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z'))) return false;
  while ((*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z') || (*p >= '0' && *p <= '9') || *p == '+' ||
         *p == '-' || *p == '.')
    p++;
  if (*p != ':') return false;
  return !(p - url == 4 && strncasecmp(url, "file", 4) == 0);
}

// A local path that is not a regular file, block device or folder (a FIFO, a socket, a
// character device) would block in open(2) or never end: refused before FFmpeg opens it.
bool not_a_media_path(const char *url) {
  const char *path = url;
  if (strncasecmp(path, "file:", 5) == 0) path += 5;  // as FFmpeg's file protocol reads it
  struct stat st;
  if (stat(path, &st) != 0) return false;  // FFmpeg reports what is missing
  return !(S_ISREG(st.st_mode) || S_ISBLK(st.st_mode) || S_ISDIR(st.st_mode));
}

// True when opening the URL would make FFmpeg wait for peers to connect: a "listen" option
// in the query of any protocol but HTTP (whose options never come from its URL), or an SRT
// listener or rendezvous mode. Receiving from udp:// and rtp:// addresses stays allowed.
bool makes_listener(const char *url) {
  std::string u(url);
  for (char &ch : u) ch = char(std::tolower(static_cast<unsigned char>(ch)));
  size_t colon = u.find(':');
  if (colon == std::string::npos || colon == 0) return false;
  const std::string scheme = u.substr(0, colon);
  const bool http = scheme == "http" || scheme == "https" || scheme == "httpproxy";
  size_t q = u.find('?');
  while (q != std::string::npos) {
    size_t end = u.find_first_of("&?#", q + 1);
    std::string_view param(u.data() + q + 1, (end == std::string::npos ? u.size() : end) - q - 1);
    size_t eq = param.find('=');
    std::string_view key = param.substr(0, eq), value = eq == std::string_view::npos ? "" : param.substr(eq + 1);
    if (!http && (key == "listen" || key == "listen_timeout")) return true;
    if (!http && key == "mode" && (value == "listener" || value == "rendezvous" || value == "server")) return true;
    q = end == std::string::npos || u[end] == '#' ? std::string::npos : end;
  }
  return false;
}

constexpr const char *kListenRefused = "refused: the URL would make the player listen for connections";

constexpr const char *kDowngradeRefused = "refused: the server redirected from https to plain http";

}  // namespace

namespace tppe {

// HLS opens encrypted segments as "crypto+URL" (or "crypto:URL"): the URL inside is the one fetched.
std::string_view without_crypto(std::string_view url) {
  if (url.size() > 7 && strncasecmp(url.data(), "crypto", 6) == 0 && (url[6] == '+' || url[6] == ':'))
    url.remove_prefix(7);
  return url;
}

// "scheme://host:port" of an http(s) URL, lower case, the port spelled out; empty otherwise.
std::string http_origin(std::string_view url) {
  std::string u(url);
  for (char &ch : u) ch = char(std::tolower(static_cast<unsigned char>(ch)));
  const bool https = u.rfind("https:", 0) == 0;
  if (!https && u.rfind("http:", 0) != 0) return {};
  const std::string scheme = https ? "https" : "http";
  if (u.compare(scheme.size(), 3, "://") != 0) return scheme + ":" + u;  // no host to compare: its own origin
  size_t start = scheme.size() + 3, end = u.find_first_of("/?#", start);
  std::string host = u.substr(start, end == std::string::npos ? std::string::npos : end - start);
  size_t at = host.rfind('@');
  if (at != std::string::npos) host.erase(0, at + 1);
  size_t colon = host.rfind(':');
  if (colon == std::string::npos || host.find(']', colon) != std::string::npos) host += https ? ":443" : ":80";
  return scheme + "://" + host;
}

}  // namespace tppe

namespace {

using tppe::http_origin;
using tppe::without_crypto;

// A text option of an open input (or of the protocol under it); empty when it has none.
std::string input_option(AVIOContext *pb, const char *name) {
  uint8_t *value = nullptr;
  std::string out;
  if (av_opt_get(pb, name, AV_OPT_SEARCH_CHILDREN, &value) >= 0 && value) out = reinterpret_cast<char *>(value);
  av_free(value);
  return out;
}

// Every input FFmpeg opens for a context, playlist entries and segments included, passes the
// same checks as the URL given to the open. Playlists hand their options (the source's headers,
// the cookies the last server set) on to every entry and segment: the headers stay with the
// origin of the URL opened, cookies with the origin that set them, a redirect is followed
// only without either, and an https input that ends on plain http is refused.
int checked_io_open(AVFormatContext *s, AVIOContext **pb, const char *url, int flags, AVDictionary **options) {
  tppe_ctx *c = static_cast<tppe_ctx *>(s->opaque);
  if (!c || !c->default_io_open || !url) return AVERROR(EINVAL);
  if (makes_listener(url)) return AVERROR(EPERM);
  if (!is_network_url(url) && not_a_media_path(url)) return AVERROR(EPERM);
  const std::string_view fetched = without_crypto(url);
  const std::string origin = http_origin(fetched);
  if (origin.empty()) return c->default_io_open(s, pb, url, flags, options);

  AVDictionary *own = nullptr;
  AVDictionary **opts = options ? options : &own;
  if (origin != c->origin) av_dict_set(opts, "headers", nullptr, 0);
  auto jar = c->cookies.find(origin);
  av_dict_set(opts, "cookies", jar == c->cookies.end() ? nullptr : jar->second.c_str(), 0);
  const bool https = origin.rfind("https:", 0) == 0;
  const bool wrapped = fetched.size() != std::strlen(url);
  const bool credentials = av_dict_get(*opts, "headers", nullptr, 0) || av_dict_get(*opts, "cookies", nullptr, 0);
  // A playlist hands on no TLS options: every input is verified as the URL given to the open.
  if (https) {
    av_dict_set(opts, "tls_verify", c->cfg.tls_verify ? "1" : "0", 0);
    if (c->cfg.ca_file[0]) av_dict_set(opts, "ca_file", c->cfg.ca_file, 0);
  }
  // Without headers and cookies, a redirect may be followed (the open consumes what it reads).
  AVDictionary *bare = nullptr;
  if (credentials && !wrapped && (pb != &s->pb || c->follow_redirects)) {
    av_dict_copy(&bare, *opts, 0);
    av_dict_set(&bare, "headers", nullptr, 0);
    av_dict_set(&bare, "cookies", nullptr, 0);
  }
  // Where a crypto layer hides the end of an https input, it may not move at all.
  if (credentials || (https && wrapped)) av_dict_set(opts, "max_redirects", "0", 0);
  int r = c->default_io_open(s, pb, url, flags, opts);
  // A refused redirect ends as EIO: followed again without them.
  if (r == AVERROR(EIO) && bare) r = c->default_io_open(s, pb, url, flags, &bare);
  av_dict_free(&bare);
  av_dict_free(&own);
  if (r < 0 || wrapped) return r;

  const std::string landed = input_option(*pb, "location");
  const std::string where = landed.empty() ? origin : http_origin(landed);
  if (https && where.rfind("http:", 0) == 0) {
    s->io_close2(s, *pb);
    *pb = nullptr;
    c->refused = kDowngradeRefused;
    return AVERROR(EPERM);
  }
  if (https) av_opt_set(*pb, "max_redirects", "0", AV_OPT_SEARCH_CHILDREN);  // a reopen to seek stays put
  const std::string set = input_option(*pb, "cookies");
  if (!set.empty()) c->cookies[where] = set;
  return r;
}

void install_io_checks(tppe_ctx *c) {
  c->fmt->opaque = c;
  c->default_io_open = c->fmt->io_open;
  c->fmt->io_open = checked_io_open;
}

// The open error of a failed open or probe: a deadline or a cancel named as such.
void open_failed(tppe_ctx *c, int averr, const char *op) {
  if (c->open_stopped == 1)
    tppe_set_err(c, TPPE_E_OPEN, "%s: timed out after %d ms", op, c->cfg.open_timeout_ms);
  else if (c->open_stopped == 2 || c->aborted.load(std::memory_order_relaxed))
    tppe_set_err(c, TPPE_E_OPEN, "%s: cancelled", op);
  else if (averr == AVERROR(EPERM) && !c->refused.empty())
    tppe_set_err(c, TPPE_E_OPEN, "%s", c->refused.c_str());
  else
    tppe_set_err_av(c, TPPE_E_OPEN, averr, op);
  set_open_error(TPPE_E_OPEN, tppe_last_error(c));
}

constexpr const char *kNetworkProtocols =
    "http,https,tls,tcp,udp,rtp,srtp,rtsp,rtmp,rtmps,rtmpt,rtmpts,crypto,httpproxy";

tppe_ctx *new_context(const char *options_json) {
  tppe_ctx *c = new (std::nothrow) tppe_ctx();
  if (!c) return nullptr;
  tppe_cfg_defaults(&c->cfg);
  tppe_cfg_parse(&c->cfg, options_json);
  return c;
}

void release(tppe_ctx *c) { tppe_close(c); }

void arm_open_deadline(tppe_ctx *c) {
  c->open_deadline_ns =
      c->cfg.open_timeout_ms > 0 ? tppe_now_ns() + int64_t(c->cfg.open_timeout_ms) * 1000000 : 0;
  c->opening = 1;
}

void end_open(tppe_ctx *c) {
  c->open_deadline_ns = 0;
  c->opening = 0;
}

int64_t variant_bitrate(const AVDictionary *m) {
  const AVDictionaryEntry *e = av_dict_get(m, "variant_bitrate", nullptr, 0);
  return e ? std::strtoll(e->value, nullptr, 10) : -1;
}

// An input made of variants (a playlist's master) opens on the best one, not on the first
// listed (often the lowest): the highest announced bandwidth, else the largest picture.
int32_t best_variant(tppe_ctx *c, int32_t first) {
  const AVInputFormat *f = c->fmt->iformat;
  const bool playlist = f && f->name && (std::strstr(f->name, "hls") || std::strstr(f->name, "dash"));
  if (!playlist || c->fmt->nb_programs < 2) return first;
  int32_t best = first;
  int64_t best_rate = -1, best_area = -1;
  for (int32_t i = 0; i < c->nb_slots; i++) {
    const tppe_slot &s = c->slots[i];
    if (s.kind != TPPE_KIND_VIDEO || tppe::is_cover(&s)) continue;
    int64_t rate = variant_bitrate(s.st->metadata);
    for (unsigned p = 0; rate <= 0 && p < c->fmt->nb_programs; p++) {
      const AVProgram *prog = c->fmt->programs[p];
      for (unsigned j = 0; j < prog->nb_stream_indexes; j++) {
        if (int32_t(prog->stream_index[j]) == s.index) rate = variant_bitrate(prog->metadata);
      }
    }
    if (rate <= 0) rate = 0;
    const int64_t area = int64_t(s.st->codecpar->width) * s.st->codecpar->height;
    if (rate > best_rate || (rate == best_rate && area > best_area)) {
      best = i;
      best_rate = rate;
      best_area = area;
    }
  }
  return best;
}


}  // namespace

namespace tppe {

int64_t ticks_from_double(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 9.2233720368547758e18) return INT64_MAX;
  if (v <= -9.2233720368547758e18) return INT64_MIN;
  return static_cast<int64_t>(v);
}

tppe_slot *slot_at(tppe_ctx *c, int32_t index) {
  if (!c || index < 0 || index >= c->nb_slots) return nullptr;
  return &c->slots[index];
}

int vformat_c(char *out, size_t size, const char *fmt, va_list ap) {
  locale_t loc = c_locale();
  locale_t old = loc ? uselocale(loc) : static_cast<locale_t>(nullptr);
  int n = std::vsnprintf(out, size, fmt, ap);
  if (loc) uselocale(old);
  return n;
}

}  // namespace tppe

extern "C" {

// ---- text buffer -------------------------------------------------------------

void tppe_buf_reset(tppe_buf *b) {
  if (!b) return;
  b->len = 0;
  if (b->data) b->data[0] = 0;
}

void tppe_buf_put(tppe_buf *b, const char *s, size_t n) {
  if (!b || !s) return;
  if (b->len + n + 1 > b->cap) {
    size_t cap = b->cap ? b->cap : 512;
    while (b->len + n + 1 > cap) cap *= 2;
    char *d = static_cast<char *>(std::realloc(b->data, cap));
    if (!d) return;
    b->data = d;
    b->cap = cap;
  }
  if (n) std::memcpy(b->data + b->len, s, n);
  b->len += n;
  b->data[b->len] = 0;
}

void tppe_buf_puts(tppe_buf *b, const char *s) {
  if (s) tppe_buf_put(b, s, std::strlen(s));
}

void tppe_buf_printf(tppe_buf *b, const char *fmt, ...) {
  if (!b || !fmt) return;
  char local[2048];
  va_list ap;
  va_start(ap, fmt);
  int n = tppe::vformat_c(local, sizeof local, fmt, ap);
  va_end(ap);
  if (n < 0) return;
  if (static_cast<size_t>(n) < sizeof local) {
    tppe_buf_put(b, local, static_cast<size_t>(n));
    return;
  }
  char *big = static_cast<char *>(std::malloc(static_cast<size_t>(n) + 1));
  if (!big) return;
  va_start(ap, fmt);
  int m = tppe::vformat_c(big, static_cast<size_t>(n) + 1, fmt, ap);
  va_end(ap);
  if (m >= 0) tppe_buf_put(b, big, static_cast<size_t>(m));
  std::free(big);
}

void tppe_buf_json_str(tppe_buf *b, const char *s) {
  if (!b) return;
  tppe_buf_put(b, "\"", 1);
  if (s) {
    const unsigned char *p = reinterpret_cast<const unsigned char *>(s);
    size_t n = std::strlen(s);
    size_t run = 0;  // start of the bytes copied unchanged
    size_t i = 0;
    auto flush = [&](size_t upto) {
      if (upto > run) tppe_buf_put(b, s + run, upto - run);
    };
    while (i < n) {
      unsigned char ch = p[i];
      const char *esc = nullptr;
      char hex[8];
      size_t adv = 1;
      if (ch < 0x80) {
        switch (ch) {
          case '\b': esc = "\\b"; break;
          case '\t': esc = "\\t"; break;
          case '\n': esc = "\\n"; break;
          case '\f': esc = "\\f"; break;
          case '\r': esc = "\\r"; break;
          case '"': esc = "\\\""; break;
          case '\\': esc = "\\\\"; break;
          default:
            if (ch < 0x20) {
              std::snprintf(hex, sizeof hex, "\\u%04x", ch);
              esc = hex;
            }
        }
      } else {
        adv = utf8_seq_len(p + i, n - i);
        if (!adv) {
          esc = "\xEF\xBF\xBD";  // U+FFFD for a byte that starts no valid sequence
          adv = 1;
        }
      }
      if (esc) {
        flush(i);
        tppe_buf_puts(b, esc);
        run = i + adv;
      }
      i += adv;
    }
    flush(n);
  }
  tppe_buf_put(b, "\"", 1);
}

void tppe_buf_free(tppe_buf *b) {
  if (!b) return;
  std::free(b->data);
  b->data = nullptr;
  b->len = 0;
  b->cap = 0;
}

// ---- options -----------------------------------------------------------------

void tppe_cfg_defaults(tppe_cfg *c) {
  if (!c) return;
  std::memset(c, 0, sizeof *c);
  c->read_size = 65536;
  c->drop_ms = 120;
  c->video_queue = 64;
  c->tls_verify = 1;
  c->sub_render = 1;
  c->accurate_seek = 1;
  c->chapters_min = 2;
}

int32_t tppe_cfg_parse(tppe_cfg *c, const char *json) {
  if (!json || !*json) return 0;
  tpjson::Document doc;
  if (!doc.parse(json, std::strlen(json))) return -1;
  tpjson::Value root = doc.root();
  if (!root.is_obj()) return -1;
  if (!c) return 0;
  read_int(root, "read_size", &c->read_size);
  read_int(root, "drop_ms", &c->drop_ms);
  read_int(root, "video_queue", &c->video_queue);
  read_int(root, "chapters_min", &c->chapters_min);
  read_int(root, "open_timeout_ms", &c->open_timeout_ms);
  read_int(root, "read_timeout_ms", &c->read_timeout_ms);
  read_flag(root, "clock_system", &c->clock_system);
  read_flag(root, "force_sw", &c->force_sw);
  read_flag(root, "sub_render", &c->sub_render);
  read_flag(root, "accurate_seek", &c->accurate_seek);
  if (c->chapters_min < 0) c->chapters_min = 0;
  if (c->open_timeout_ms < 0) c->open_timeout_ms = 0;
  if (c->read_timeout_ms < 0) c->read_timeout_ms = 0;
  tpjson::Value clock = root.get("clock");
  if (clock.is_str() && clock.get_str() == "system") c->clock_system = 1;
  read_text(root, "passthrough", c->passthrough, sizeof c->passthrough);
  read_text(root, "ca_file", c->ca_file, sizeof c->ca_file);
  tpjson::Value tv = root.get("tls_verify");
  if (tv.is_bool()) c->tls_verify = tv.get_bool() ? 1 : 0;
  else if (tv.is_int()) c->tls_verify = low32(tv) != 0;
  read_text(root, "fonts_dir", c->fonts_dir, sizeof c->fonts_dir);
  if (c->read_size < 4096) c->read_size = 4096;
  if (c->read_size > 4194304) c->read_size = 4194304;
  if (c->drop_ms < 0) c->drop_ms = 0;
  if (c->video_queue < 8) c->video_queue = 8;
  return 0;
}

int32_t tppe_set_config(tppe_ctx *c, const char *json) {
  if (!c) return TPPE_E_INVAL;
  if (json && *json) {
    tppe_cfg tmp = c->cfg;
    if (tppe_cfg_parse(&tmp, json) != 0) return TPPE_E_INVAL;
    c->cfg = tmp;
  }
  return 0;
}

const char *tppe_get_config(tppe_ctx *c) {
  if (!c) return "{}";
  const tppe_cfg &o = c->cfg;
  tppe_buf *b = &c->scratch;
  tppe_buf_reset(b);
  tppe_buf_printf(b,
                  "{\"read_size\":%d,\"drop_ms\":%d,\"clock_system\":%s,\"force_sw\":%s,\"video_queue\":%d,"
                  "\"sub_render\":%s,\"accurate_seek\":%s,\"chapters_min\":%d,\"open_timeout_ms\":%d,"
                  "\"read_timeout_ms\":%d,\"passthrough\":",
                  o.read_size, o.drop_ms, o.clock_system ? "true" : "false", o.force_sw ? "true" : "false",
                  o.video_queue, o.sub_render ? "true" : "false", o.accurate_seek ? "true" : "false",
                  o.chapters_min, o.open_timeout_ms, o.read_timeout_ms);
  tppe_buf_json_str(b, o.passthrough);
  tppe_buf_puts(b, ",\"fonts_dir\":");
  tppe_buf_json_str(b, o.fonts_dir);
  tppe_buf_puts(b, ",\"ca_file\":");
  tppe_buf_json_str(b, o.ca_file);
  tppe_buf_puts(b, o.tls_verify ? ",\"tls_verify\":true" : ",\"tls_verify\":false");
  tppe_buf_puts(b, "}");
  return b->data ? b->data : "{}";
}

int32_t tppe_set_timeouts(tppe_ctx *c, int32_t open_ms, int32_t read_ms) {
  if (!c) return TPPE_E_INVAL;
  if (open_ms >= 0) c->cfg.open_timeout_ms = open_ms;
  if (read_ms >= 0) c->cfg.read_timeout_ms = read_ms;
  return 0;
}

int32_t tppe_timeouts(tppe_ctx *c, int32_t *open_ms, int32_t *read_ms) {
  if (!c) return TPPE_E_INVAL;
  if (open_ms) *open_ms = c->cfg.open_timeout_ms;
  if (read_ms) *read_ms = c->cfg.read_timeout_ms;
  return 0;
}

// ---- errors --------------------------------------------------------------------

int32_t tppe_set_err(tppe_ctx *c, int32_t code, const char *fmt, ...) {
  if (!c) return code;
  char msg[1024];
  msg[0] = 0;
  if (fmt) {
    va_list ap;
    va_start(ap, fmt);
    tppe::vformat_c(msg, sizeof msg, fmt, ap);
    va_end(ap);
  }
  c->err_code = code;
  tppe_buf_reset(&c->errbuf);
  tppe_buf_puts(&c->errbuf, msg);
  return code;
}

int32_t tppe_set_err_av(tppe_ctx *c, int32_t code, int averr, const char *op) {
  char text[64];
  av_strerror(averr, text, sizeof text);
  return tppe_set_err(c, code, "%s: %s", op ? op : "", text);
}

const char *tppe_last_error(tppe_ctx *c) {
  if (!c || !c->errbuf.data) return "";
  return c->errbuf.data;
}

int32_t tppe_last_error_code(tppe_ctx *c) { return c ? c->err_code : TPPE_E_INVAL; }

const char *tppe_last_open_error(void) { return g_open_err_msg; }

int32_t tppe_last_open_error_code(void) { return g_open_err_code; }

// ---- time and kinds --------------------------------------------------------------

int64_t tppe_now_ns(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

int64_t tppe_pts(tppe_ctx *c, int32_t tb_num, int32_t tb_den, int64_t ts) {
  if (ts == AV_NOPTS_VALUE || tb_den == 0) return tppe_pts_ticks(c, 0);
  const int64_t t = tppe::ticks_from_double(double(tb_num) * double(ts) * 1e7 / double(tb_den));
  if (t == INT64_MAX || t == INT64_MIN) return t;  // saturated: out of any range already
  return tppe_pts_ticks(c, t);
}

int64_t tppe_pts_ticks(tppe_ctx *c, int64_t ticks) {
  // A start below zero (a recording that begins just before its clock wraps) counts too.
  if (!c) return ticks;
  int64_t out;
  if (__builtin_sub_overflow(ticks, c->start_ticks, &out)) return c->start_ticks < 0 ? INT64_MAX : INT64_MIN;
  return out;
}

int64_t tppe_ts(int32_t tb_num, int32_t tb_den, int64_t duration) {
  if (duration == AV_NOPTS_VALUE || tb_den == 0) return 0;
  return tppe::ticks_from_double(double(tb_num) * double(duration) * 1e7 / double(tb_den));
}

int32_t tppe_kind_of(int32_t media_type) {
  switch (media_type) {
    case AVMEDIA_TYPE_VIDEO: return TPPE_KIND_VIDEO;
    case AVMEDIA_TYPE_AUDIO: return TPPE_KIND_AUDIO;
    case AVMEDIA_TYPE_DATA: return TPPE_KIND_DATA;
    case AVMEDIA_TYPE_SUBTITLE: return TPPE_KIND_SUBTITLE;
    default: return TPPE_KIND_OTHER;
  }
}

const char *tppe_kind_name(int32_t kind) {
  switch (kind) {
    case TPPE_KIND_VIDEO: return "video";
    case TPPE_KIND_AUDIO: return "audio";
    case TPPE_KIND_SUBTITLE: return "subtitle";
    case TPPE_KIND_DATA: return "data";
    default: return "unknown";
  }
}

// ---- open, probe, close -------------------------------------------------------------


const char *tppe_version(void) { return "1.1.0"; }

int32_t tppe_probe(tppe_ctx *c) {
  int r = avformat_find_stream_info(c->fmt, nullptr);
  if (r < 0) return tppe_set_err_av(c, TPPE_E_OPEN, r, "avformat_find_stream_info");
  if (c->fmt->duration > 0) c->duration_ticks = tppe::ticks_from_double(double(c->fmt->duration) * 10.0);
  c->duration_probed = c->duration_ticks;
  if (c->fmt->start_time != AV_NOPTS_VALUE) {
    c->start_ticks = tppe::ticks_from_double(double(c->fmt->start_time) * 10.0);
    c->start_raw_us = c->fmt->start_time;
  }
  for (unsigned i = 0; i < c->fmt->nb_streams && c->nb_slots < TPPE_MAX_STREAMS; i++) {
    tppe_slot *s = &c->slots[c->nb_slots];
    *s = tppe_slot();
    s->index = static_cast<int32_t>(i);
    s->st = c->fmt->streams[i];
    s->kind = tppe_kind_of(s->st->codecpar->codec_type);
    tppe_q_init(&s->q, c->cfg.video_queue);
    // Twice the queue: it holds what the demuxer read ahead of the clock, sound already decoded included.
    if (s->kind == TPPE_KIND_AUDIO) tppe_q_init(&s->read_ahead, 2 * c->cfg.video_queue);
    tppe_hdr_from_params(s);
    c->nb_slots++;
  }
  tppe::hdr_probe(c);
  for (int32_t i = 0; i < c->nb_slots; i++) {
    if (c->sel_video < 0 && c->slots[i].kind == TPPE_KIND_VIDEO) c->sel_video = i;
    if (c->sel_audio < 0 && c->slots[i].kind == TPPE_KIND_AUDIO) c->sel_audio = i;
  }
  c->sel_video = best_variant(c, c->sel_video);
  c->sel_audio = tppe::audio_beside(c, c->sel_video, c->sel_audio);
  tppe::apply_discard(c);
  return 0;
}

// "probe failed" followed by FFmpeg's reason, on the context and as the open error.
static void probe_failed(tppe_ctx *c) {
  std::string why = tppe_last_error(c);
  if (c->open_stopped || c->aborted.load(std::memory_order_relaxed)) {
    open_failed(c, AVERROR_EXIT, "probe failed");
    return;
  }
  if (why.empty())
    tppe_set_err(c, TPPE_E_OPEN, "probe failed");
  else
    tppe_set_err(c, TPPE_E_OPEN, "probe failed: %s", why.c_str());
  set_open_error(TPPE_E_OPEN, tppe_last_error(c));
}

tppe_ctx *tppe_open_path_interruptible(const char *url, const char *options_json, int32_t (*interrupt)(void *),
                                       void *opaque) {
  // An early failure replaces the open error too: a caller must not read the previous one.
  if (!url || !*url) {
    set_open_error(TPPE_E_INVAL, "empty URL");
    return nullptr;
  }
  const bool network = is_network_url(url);
  if (network ? makes_listener(url) : not_a_media_path(url)) {
    set_open_error(TPPE_E_OPEN, network ? kListenRefused : "not a media file");
    return nullptr;
  }
  tppe_ctx *c = new_context(options_json);
  if (!c) {
    set_open_error(TPPE_E_NOMEM, "out of memory");
    return nullptr;
  }
  c->http_headers = parse_http_headers(options_json);
  c->open_interrupt = interrupt;
  c->open_interrupt_opaque = opaque;
  network_init_once();
  c->fmt = avformat_alloc_context();
  if (!c->fmt) {
    release(c);
    return nullptr;
  }
  c->fmt->interrupt_callback.callback = tppe_interrupt_cb;
  c->fmt->interrupt_callback.opaque = c;
  install_io_checks(c);
  arm_open_deadline(c);

  AVDictionary *opts = nullptr;
  c->is_url = network;
  if (c->is_url) {
    av_dict_set(&opts, "protocol_whitelist", kNetworkProtocols, 0);
    // No server mode of any protocol (tcp, tls, http, rtmp read it from their options).
    av_dict_set(&opts, "listen", "0", 0);
    // FFmpeg's TLS layer does not verify unless told to.
    av_dict_set(&opts, "tls_verify", c->cfg.tls_verify ? "1" : "0", 0);
    if (c->cfg.ca_file[0]) av_dict_set(&opts, "ca_file", c->cfg.ca_file, 0);
    if (!c->http_headers.empty()) av_dict_set(&opts, "headers", c->http_headers.c_str(), 0);
    c->follow_redirects = parse_follow_redirects(options_json);
    if (!c->follow_redirects) av_dict_set(&opts, "max_redirects", "0", 0);
    // A playlist's reused connection would take its options past the checks of every input.
    av_dict_set(&opts, "http_persistent", "0", 0);
    c->origin = http_origin(without_crypto(url));
    // A stalled peer must not block forever; the engine's own read deadline (which ends
    // reading cleanly) fires first, this one also bounds the network work of open and seek.
    av_dict_set_int(&opts, "rw_timeout", (int64_t(tppe::effective_read_ms(c)) + 1000) * 1000, 0);
    // A connection that drops before the end of the body is opened again at the offset
    // reached; the waits between tries (0, 1, 3 s at the usual 30 s deadline) stay well
    // inside the read deadline, which the demuxer may spend on more than one read.
    av_dict_set(&opts, "reconnect", "1", 0);
    av_dict_set(&opts, "reconnect_on_network_error", "1", 0);
    av_dict_set_int(&opts, "reconnect_delay_max", std::max<int64_t>(1, tppe::effective_read_ms(c) / 8000), 0);
  } else {
    av_dict_set(&opts, "protocol_whitelist", "file", 0);
  }
  int r = avformat_open_input(&c->fmt, url, nullptr, &opts);
  av_dict_free(&opts);
  if (r < 0) {
    open_failed(c, r, "avformat_open_input");
    release(c);
    return nullptr;
  }
  if (tppe_probe(c) != 0) {
    probe_failed(c);
    release(c);
    return nullptr;
  }
  end_open(c);
  // The caller's interrupt only covers the open; its opaque need not outlive it.
  c->open_interrupt = nullptr;
  c->open_interrupt_opaque = nullptr;
  return c;
}

tppe_ctx *tppe_open_path(const char *url, const char *options_json) {
  return tppe_open_path_interruptible(url, options_json, nullptr, nullptr);
}

tppe_ctx *tppe_open_io(const tppe_io *io, const char *name_hint, const char *options_json) {
  if (!io || !io->read) {
    set_open_error(TPPE_E_INVAL, "no I/O table or read function");
    return nullptr;
  }
  tppe_ctx *c = new_context(options_json);
  if (!c) {
    set_open_error(TPPE_E_NOMEM, "out of memory");
    return nullptr;
  }
  c->has_io = 1;
  c->io = *io;
  c->source_size = c->io.size ? c->io.size(c->io.ctx) : -1;
  network_init_once();
  c->io_buf = static_cast<uint8_t *>(av_malloc(static_cast<size_t>(c->cfg.read_size)));
  if (c->io_buf)
    c->avio = avio_alloc_context(c->io_buf, c->cfg.read_size, 0, c, tppe_io_read_cb, nullptr, tppe_io_seek_cb);
  if (c->avio) c->fmt = avformat_alloc_context();
  if (!c->io_buf || !c->avio || !c->fmt) {
    release(c);
    return nullptr;
  }
  if (!c->io.seek) c->avio->seekable = 0;
  c->fmt->pb = c->avio;
  c->fmt->flags |= AVFMT_FLAG_CUSTOM_IO;
  c->fmt->interrupt_callback.callback = tppe_interrupt_cb;
  c->fmt->interrupt_callback.opaque = c;
  install_io_checks(c);
  const char *name = name_hint && *name_hint ? name_hint : "input";
  if (c->source_size > 0) {
    int64_t lim = c->source_size > INT64_MAX / 16 ? INT64_MAX : c->source_size * 16;
    c->size_guard_limit = lim < 67108864 ? 67108864 : lim;
  }
  arm_open_deadline(c);
  int r = avformat_open_input(&c->fmt, name, nullptr, nullptr);
  if (r < 0) {
    open_failed(c, r, "avformat_open_input(io)");
    release(c);
    return nullptr;
  }
  if (tppe_probe(c) != 0) {
    probe_failed(c);
    release(c);
    return nullptr;
  }
  end_open(c);
  return c;
}

int32_t tppe_is_closed(tppe_ctx *c) { return !c || c->closed ? 1 : 0; }

int32_t tppe_abort(tppe_ctx *c) {
  if (!c) return TPPE_E_INVAL;
  c->aborted.store(1, std::memory_order_relaxed);
  return 0;
}

void tppe_close(tppe_ctx *c) {
  if (!c) return;
  av_packet_free(&c->pending_pkt);
  tppe_subs_free(c);
  tppe_more_close(c);
  const tppe_backend *be = c->backend;
  for (int32_t i = 0; i < c->nb_slots; i++) {
    tppe_slot *s = &c->slots[i];
    if (s->hw_pending && be && be->hw_frame_free) be->hw_frame_free(be->ctx, &s->hw_frame);
    s->hw_pending = 0;
    av_frame_free(&s->frame);
    if (s->hw && be && be->hw_close) be->hw_close(be->ctx, s->hw);
    s->hw = nullptr;
    tppe::free_decoder(&s->dec);
    swr_free(&s->swr);
    av_channel_layout_uninit(&s->swr_layout);
    tppe_q_free(&s->q);
    tppe_q_free(&s->read_ahead);
    tppe_pt_close(s);
    s->pt.decision = 0;
  }
  c->nb_slots = 0;
  tppe_buf_free(&c->scratch);
  if (c->fmt) {
    if (c->fmt->flags & AVFMT_FLAG_CUSTOM_IO) c->fmt->pb = nullptr;
    avformat_close_input(&c->fmt);
  }
  if (c->avio) {
    av_freep(&c->avio->buffer);  // may have been reallocated by FFmpeg
    avio_context_free(&c->avio);
    c->io_buf = nullptr;
  } else {
    av_freep(&c->io_buf);
  }
  std::free(c->chapters_json);
  std::free(c->attachments_json);
  tppe_buf_free(&c->info);
  tppe_buf_free(&c->errbuf);
  tppe_buf_free(&c->md5);
  c->closed = 1;
  tppe_fake_attach_free(c);
  delete c;
}

}  // extern "C"
