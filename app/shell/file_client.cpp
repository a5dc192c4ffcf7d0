/*
 * Runs the TPFS client library on its serial queue and turns the JSON of its listing into browse
 * items. Each request sets the key, makes the call and copies out code, error, server data and
 * items within one queued job, because the library holds these as shared state that a later call
 * may replace. Each item goes through up to three readers, from a strict match of the usual text
 * to a general Qt one. A faster reader must give the same fields as Qt or decline.
 */
#include "file_client.h"

#include <algorithm>

#include "engine_queue.h"
#include "quorvane_io.h"
#include "tp_json_helpers.h"
#include "tpfsc.h"
#include "tpjson.h"

namespace tpshell {

namespace {

// Turns a null text from the client into an empty string.
std::string text(const char* s) { return s ? std::string(s) : std::string(); }

// The client scrubs its own messages; this guards what we keep as well.
std::string scrubbed(std::string msg, const std::optional<std::string>& key) {
  if (!key || key->size() <= 3) return msg;
  // Moving on by 3 steps over the asterisks just written, so the search goes forward and ends even
  // if the key itself contains asterisks.
  for (size_t p = 0; (p = msg.find(*key, p)) != std::string::npos; p += 3) msg.replace(p, key->size(), "***");
  return msg;
}

// The item of a parsed object of the client's usual form; nothing when only the Qt
// reading may say (reals, nested values, a repeated member).
std::optional<BrowseItem> plainItem(const tpjson::Value& o) {
  // The position in this list is the index used with got[] below, from 0 for name to 6 for url.
  // Changing the order means changing those numbers.
  static constexpr std::string_view kRead[] = {"name", "path", "kind", "folder", "size", "mtime_unix", "url"};
  tpjson::Value got[std::size(kRead)];
  for (const tpjson::Member& m : o.members()) {
    // Applies to every member, also ones not read here: a single real or nested value sends the
    // whole object to Qt.
    if (!tpJSONPlainScalar(m.value)) return std::nullopt;
    for (size_t i = 0; i < std::size(kRead); ++i)
      if (m.key == kRead[i]) {
        // A second "size", say, is left to Qt, so that its choice between the two holds.
        if (got[i].exists()) return std::nullopt;
        got[i] = m.value;
      }
  }
  // A missing member or one of another type reads as empty text.
  auto str = [&](size_t i) { return got[i].is_str() ? std::string(got[i].get_str()) : std::string(); };
  // tpInt(tpDouble(...)) over the value Qt would give.
  auto number = [&](size_t i) -> int64_t {
    // Goes through a double as the Qt reader does, so large or odd values round the same way. Null
    // and missing give 0.
    const tpjson::Value& v = got[i];
    double d = 0;
    if (v.is_bool()) d = v.get_bool() ? 1 : 0;
    else if (v.is_int()) d = double(v.get_sint());
    else if (v.is_str()) d = tpDouble(QString::fromStdString(std::string(v.get_str())));
    return tpInt(QVariant(d));
  };
  BrowseItem b;
  b.name = str(0);
  b.path = str(1);
  const std::string kind = str(2);
  const tpjson::Value& folder = got[3];
  b.isFolder = (folder.is_bool() ? folder.get_bool() : folder.is_int() && folder.get_sint() != 0) || kind == "dir" ||
               kind == "folder";
  b.size = number(4);
  b.mtimeUnix = number(5);
  // An empty url stays unset, so that favouriteToken falls back to the path.
  if (std::string u = str(6); !u.empty()) b.url = std::move(u);
  b.runtimeType = "TPFS";
  return b;
}

// An item in the form the client writes it: its members in its order, texts with no
// escape, U+FEFF or invalid UTF-8, integers a double holds exactly. Qt reads such a text
// to the same fields; every other text (nothing here) goes to the general readers.
std::optional<BrowseItem> writtenItem(std::string_view s) {
  size_t p = 0;
  // Moves p only on a match, so after a failure another literal or a number can be tried at the
  // same place.
  auto lit = [&](std::string_view t) {
    if (s.compare(p, t.size(), t) != 0) return false;
    p += t.size();
    return true;
  };
  bool high = false;  // a byte above 0x7F, which only a text can hold here
  // The view points into s, so it must be copied before the text goes away. The closing quote is
  // the next quote found, which is right only because a backslash is refused.
  auto str = [&](std::string_view* out) {
    if (p >= s.size() || s[p] != '"') return false;
    size_t e = p + 1;
    bool h = false;
    for (; e < s.size() && s[e] != '"'; ++e) {
      const auto c = static_cast<unsigned char>(s[e]);
      // An escape would need decoding, and strict JSON forbids raw control characters; both go to
      // the other readers.
      if (c == '\\' || c < 0x20) return false;
      h |= c > 0x7F;
    }
    if (e >= s.size()) return false;
    *out = s.substr(p + 1, e - p - 1);
    p = e + 1;
    high |= h;
    // Pure ASCII needs no check, so UTF-8 is validated only when a high byte was seen.
    return !h || tpjson::is_valid_utf8(*out);
  };
  auto num = [&](int64_t* out) {
    const bool neg = p < s.size() && s[p] == '-';
    // All digits are counted but only the first 15 are added up, so v cannot overflow before the
    // length is refused. "-120" gives 3 digits and -120. For "12.5" the scan stops at the dot and
    // the next literal fails.
    size_t e = p + neg, digits = 0;
    int64_t v = 0;
    for (; e < s.size() && s[e] >= '0' && s[e] <= '9'; ++e, ++digits)
      if (digits < 15) v = v * 10 + (s[e] - '0');
    // Up to 15 digits, below 2^53; no leading zero, which strict JSON refuses.
    if (digits == 0 || digits > 15 || (digits > 1 && s[p + neg] == '0')) return false;
    *out = neg ? -v : v;
    p = e;
    return true;
  };
  std::string_view name, path, kind, url, id;
  int64_t size = 0, mtimeMs = 0, mtimeUnix = 0, legacy = 0;
  bool folder = false;
  // The checks must stay in the order the members are written, as each starts where the last one
  // ended.
  if (!lit("{\"name\":") || !str(&name) || !lit(",\"path\":") || !str(&path) || !lit(",\"folder\":")) return std::nullopt;
  if (lit("true")) folder = true;
  else if (!lit("false")) return std::nullopt;
  // mtime_ms, id and legacy_id are read only to confirm the form; they do not reach the item.
  if (!lit(",\"kind\":") || !str(&kind) || !lit(",\"size\":") || !num(&size) || !lit(",\"mtime_ms\":") ||
      !num(&mtimeMs) || !lit(",\"mtime_unix\":") || !num(&mtimeUnix) || !lit(",\"url\":") || !str(&url) ||
      !lit(",\"id\":") || !str(&id) || !lit(",\"legacy_id\":"))
    return std::nullopt;
  if (!lit("null") && !num(&legacy)) return std::nullopt;
  // Anything after the closing brace declines the text. The U+FEFF search runs only if a high byte
  // was seen, since its encoding consists of such bytes.
  if (!lit("}") || p != s.size() || (high && s.find("\xef\xbb\xbf") != std::string_view::npos)) return std::nullopt;
  BrowseItem b;
  b.name = name;
  b.path = path;
  b.isFolder = folder || kind == "dir" || kind == "folder";
  b.size = size;
  b.mtimeUnix = mtimeUnix;
  if (!url.empty()) b.url = std::string(url);
  b.runtimeType = "TPFS";
  return b;
}

// The listing's items, each read as soon as the client hands it out.
std::vector<BrowseItem> readItems() {
  // Reads whatever listing the client holds now, so it must run in the same queued job as the call
  // that made it.
  std::vector<BrowseItem> out;
  const int count = tpfsc_count();
  // A negative count reserves nothing and skips the loop. Items that are null or unreadable are
  // left out, so the result can be shorter than count.
  out.reserve(size_t(std::max(count, 0)));
  for (int i = 0; i < count; ++i)
    if (const char* json = tpfsc_item_json(i))
      if (std::optional<BrowseItem> item = FileClient::itemFromJSON(json)) out.push_back(std::move(*item));
  return out;
}

}  // namespace

FileClient::FileClient() { QuorvaneIO::shared().install(); }

std::string FileClient::version() { return text(tpfsc_version()); }

std::optional<BrowseItem> FileClient::itemFromJSON(std::string_view json) {
  // The exact match comes first because it needs no parser. Then texts that Qt may read
  // differently go straight to Qt.
  if (std::optional<BrowseItem> b = writtenItem(json)) return b;
  if (tpJSONMayReadOtherwise(json)) return itemFromJSONQt(json);
  tpjson::Document doc;
  // A strict parse that fails is not final; Qt decides whether the text can be read.
  if (!doc.parse(json.data(), json.size(), tpjson::MODE_STRICT)) return itemFromJSONQt(json);
  const tpjson::Value o = doc.root();
  if (!o.is_obj()) return std::nullopt;
  // Nothing from plainItem means undecided, not invalid, so Qt gets the text next.
  if (std::optional<BrowseItem> b = plainItem(o)) return b;
  return itemFromJSONQt(json);
}

// The reference for the other two readers: a change to a field here must be made in plainItem and
// writtenItem as well.
std::optional<BrowseItem> FileClient::itemFromJSONQt(std::string_view json) {
  auto o = tpJSONObject(QByteArray(json.data(), qsizetype(json.size())));
  if (!o) return std::nullopt;
  auto str = [&](const char* k) { return tpStr(o->value(k)).value_or(QString()).toStdString(); };
  BrowseItem b;
  b.name = str("name");
  b.path = str("path");
  const std::string kind = str("kind");
  b.isFolder = tpBool(o->value("folder")) || kind == "dir" || kind == "folder";
  b.size = tpInt(QVariant(tpDouble(o->value("size"))));
  b.mtimeUnix = tpInt(QVariant(tpDouble(o->value("mtime_unix"))));
  if (auto u = tpStr(o->value("url"))) b.url = u->toStdString();
  b.runtimeType = "TPFS";
  return b;
}

bool FileClient::validate(const MediaSource& source) {
  return EngineQueue::sync(EngineQueue::Lib::Tpfs, [&] {
    // Set in the same job as the request, so no other source's key can come between them on the
    // serial queue.
    tpfsc_set_key(source.key ? source.key->c_str() : nullptr);
    const int rc = tpfsc_validate(source.serverURL.c_str(), kValidateTimeoutMs);
    // Here anything but 0 is a failure, while the listing calls below fail only below 0.
    lastCode = rc;
    lastError = rc != 0 ? scrubbed(text(tpfsc_last_error()), source.key) : std::string();
    serverJSON = scrubbed(text(tpfsc_server_json()), source.key);
    return rc == 0;
  });
}

// With neither folder nor path, browse asks for the server's top folders.
std::vector<BrowseItem> FileClient::folders(const MediaSource& source) { return browse(source, std::nullopt, std::nullopt); }

std::vector<BrowseItem> FileClient::browse(const MediaSource& source, const std::optional<std::string>& folder,
                                           const std::optional<std::string>& path) {
  return EngineQueue::sync(EngineQueue::Lib::Tpfs, [&] {
    tpfsc_set_key(source.key ? source.key->c_str() : nullptr);
    // A path matters only together with a folder; a missing one is sent as an empty string.
    const int rc = folder ? tpfsc_list(source.serverURL.c_str(), folder->c_str(), path ? path->c_str() : "")
                          : tpfsc_folders(source.serverURL.c_str());
    lastCode = rc;
    lastError = rc < 0 ? scrubbed(text(tpfsc_last_error()), source.key) : std::string();
    serverJSON = scrubbed(text(tpfsc_server_json()), source.key);
    // A failure empties items, so an earlier listing is not taken for the answer to this request.
    items = rc < 0 ? std::vector<BrowseItem>() : readItems();
    return items;
  });
}

// Works on a page already at hand: it sets no key and leaves serverJSON as the last request left
// it.
std::vector<BrowseItem> FileClient::parseListing(const std::string& html, const std::string& pageURL) {
  return EngineQueue::sync(EngineQueue::Lib::Tpfs, [&] {
    const int rc = tpfsc_parse_listing_html(html.c_str(), pageURL.c_str());
    lastCode = rc;
    lastError = rc < 0 ? text(tpfsc_last_error()) : std::string();
    items = rc < 0 ? std::vector<BrowseItem>() : readItems();
    return items;
  });
}

}  // namespace tpshell
