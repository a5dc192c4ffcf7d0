/*
 * Wraps two C libraries, the tprch handler registry and the tpffa accessor, and turns their return
 * codes and texts into plain records. Validating, listing and asking for a stream URL first boot
 * the plug-in registry. Each library call then runs inside EngineQueue::sync together with the
 * reading of its result and error text, so the two stay paired. Handler listings are parsed by a
 * quick reader that hands the whole text to a Qt reader when it meets something unusual. Both must
 * build equal entries, raw text included, so a change to one needs the same change in the other.
 */
#include "protocol_client.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QRegularExpression>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "engine_queue.h"
#include "protocol_registry.h"
#include "tp_json_helpers.h"
#include "tpffa.h"
#include "tpjson.h"
#include "tprch.h"

namespace {

using Lib = EngineQueue::Lib;

QString fromC(const char* s) { return s ? QString::fromUtf8(s) : QString(); }

// An accessor item's text (valid UTF-8: the accessor passes on no other) as a reading
// through QString gives it: without a leading U+FEFF.
std::string_view itemString(const char* s) {
  // The view borrows the library's bytes, so callers copy it into an entry while the item is still
  // open; s must not be null, as its length is measured here.
  std::string_view v(s);
  if (v.starts_with("\xef\xbb\xbf")) v.remove_prefix(3);
  return v;
}

void boot() { ProtocolRegistry::shared().boot(false); }

// The text tpJSONText gives (compact, keys in order, "/" written "\/"), written
// directly: a listing builds thousands of them.
char hexDigit(unsigned v) { return char(v < 10 ? '0' + v : 'a' + v - 10); }

// An ASCII character as tpJSONText writes it.
template <class Buf>
void putAscii(Buf& out, char c) {
  // Buf needs only += for a char and for a C string, which lets QByteArray and the unchecked
  // cursor in RawWriter::escaped share these rules.
  switch (c) {
    case '"': out += "\\\""; break;
    case '\\': out += "\\\\"; break;
    case '/': out += "\\/"; break;
    case '\b': out += "\\b"; break;
    case '\f': out += "\\f"; break;
    case '\n': out += "\\n"; break;
    case '\r': out += "\\r"; break;
    case '\t': out += "\\t"; break;
    default:
      if (static_cast<unsigned char>(c) < 0x20) {
        out += "\\u00";
        out += hexDigit(static_cast<unsigned char>(c) >> 4);
        out += hexDigit(c & 0xf);
      } else {
        out += c;
      }
  }
}

void putEscaped(QByteArray& out, const QString& s) {
  out += '"';
  const char16_t* p = reinterpret_cast<const char16_t*>(s.utf16());
  const char16_t* end = p + s.size();
  while (p < end) {
    // A run of characters written as they are, in one append.
    const char16_t* run = p;
    while (p < end && *p >= 0x20 && *p < 0x80 && *p != '"' && *p != '\\' && *p != '/') ++p;
    if (p > run) {
      // Grows the array once for the whole run and fills it in place; every unit in the run is
      // below 0x80, so narrowing it to char loses nothing.
      const qsizetype at = out.size();
      out.resize(at + (p - run));
      for (char* d = out.data() + at; run < p;) *d++ = char(*run++);
      if (p == end) break;
    }
    char32_t u = *p++;
    if (u < 0x80) {
      putAscii(out, char(u));
      continue;
    }
    if (u >= 0xd800 && u < 0xdc00 && p < end && *p >= 0xdc00 && *p < 0xe000) {
      // Joins a surrogate pair and consumes its second half: D83D DE00 gives 0x10000 + 0xF400 +
      // 0x200 = 0x1F600, written below as F0 9F 98 80.
      u = 0x10000 + ((u - 0xd800) << 10) + (*p++ - 0xdc00);
    } else if (u >= 0xd800 && u < 0xe000) {
      // A lone surrogate has no UTF-8 form: written as its escape.
      out += "\\u";
      for (int sh = 12; sh >= 0; sh -= 4) out += hexDigit((u >> sh) & 0xf);
      continue;
    }
    if (u < 0x800) {
      out += char(0xc0 | (u >> 6));
    } else if (u < 0x10000) {
      out += char(0xe0 | (u >> 12));
      out += char(0x80 | ((u >> 6) & 0x3f));
    } else {
      out += char(0xf0 | (u >> 18));
      out += char(0x80 | ((u >> 12) & 0x3f));
      out += char(0x80 | ((u >> 6) & 0x3f));
    }
    // The last byte is common to the two, three and four byte forms; the branches above write only
    // what precedes it. U+00E9 gets C3 there and A9 here.
    out += char(0x80 | (u & 0x3f));
  }
  out += '"';
}

void putValue(QByteArray& out, const QJsonValue& v) {
  switch (v.type()) {
    case QJsonValue::Null: out += "null"; break;
    case QJsonValue::Bool: out += v.toBool() ? "true" : "false"; break;
    case QJsonValue::String: putEscaped(out, v.toString()); break;
    case QJsonValue::Double: {
      // A number Qt holds as a 64-bit integer is printed from that integer, so large values lose
      // no digits by passing through a double.
      const QVariant n = v.toVariant();
      if (n.typeId() == QMetaType::LongLong) {
        out += QByteArray::number(n.toLongLong());
      } else {
        // Doubles as Qt writes them.
        QByteArray d = QJsonDocument(QJsonArray{v}).toJson(QJsonDocument::Compact);
        // The value was wrapped in an array to make a document; this cuts off the two brackets,
        // turning [0.5] into 0.5.
        out += d.mid(1, d.size() - 2);
      }
      break;
    }
    case QJsonValue::Array: {
      out += '[';
      bool first = true;
      for (const QJsonValue& e : v.toArray()) {
        if (!first) out += ',';
        first = false;
        putValue(out, e);
      }
      out += ']';
      break;
    }
    case QJsonValue::Object: {
      const QJsonObject o = v.toObject();
      // Members in key order: as the object holds them when they already are.
      bool sorted = true;
      // prev trails one step behind it, and the first member has nothing to be compared with. The
      // test wants strictly rising keys and stops at the first pair that is not.
      for (auto it = o.begin(), prev = it; sorted && it != o.end(); prev = it++)
        if (it != o.begin() && !(prev.key() < it.key())) sorted = false;
      out += '{';
      if (sorted) {
        for (auto it = o.begin(); it != o.end(); ++it) {
          if (it != o.begin()) out += ',';
          putEscaped(out, it.key());
          out += ':';
          putValue(out, it.value());
        }
      } else {
        QStringList keys = o.keys();
        // QString sorts by UTF-16 unit, the same order the check above tests with <, so both
        // branches write the same text for the same members.
        keys.sort();
        for (qsizetype i = 0; i < keys.size(); ++i) {
          if (i) out += ',';
          putEscaped(out, keys[i]);
          out += ':';
          putValue(out, o.value(keys[i]));
        }
      }
      out += '}';
      break;
    }
    default:
      out += "null";
  }
}

std::string compactText(const QJsonObject& o) {
  QByteArray out;
  out.reserve(256);
  putValue(out, o);
  return out.toStdString();
}

// Both registries in their lock order; the accessor's backends may reach the handler side.
template <class F>
auto inTurn(F&& f) {
  // The handler registry is always the outer of the two here. Code that takes both must keep this
  // order, or two threads could each hold one and wait for the other.
  return EngineQueue::sync(Lib::HandlerRegistry, [&] { return EngineQueue::sync(Lib::FolderFileAccessor, f); });
}

// The handler registry's failure text ("WebDAV.list: auth: ..."); a handler's text already
// put in words for the user ("the server refused ...") goes without the registry's head.
QString handlerError(const QString& fallback) {
  // Must be called in the same queued job as the failed call, before another call can replace the
  // registry's text.
  const char* e = tprch_last_error();
  if (!e) return fallback;
  const QString text = QString::fromUtf8(e);
  static const QRegularExpression head(QStringLiteral("^[^\\s:]+\\.[a-z_]+: [a-z ]+: (?=the server )"));
  // "WebDAV.list: auth: the server refused" loses its first 19 characters and leaves "the server
  // refused". The lookahead is not part of the match, so "the server" survives; text without that
  // phrase is returned whole.
  const QRegularExpressionMatch m = head.match(text);
  return m.hasMatch() ? text.mid(m.capturedEnd()) : text;
}

QString joinedAccessorError(const QString& accessor, const QString& runtimeType, const QString& fallback) {
  QString lib = ProtocolRegistry::shared().clientLastError(runtimeType);
  QStringList parts;
  // The accessor's text comes first and the plug-in's own second, as in "a / b"; the fallback,
  // which carries the return code, is used only when both are empty.
  if (!accessor.isEmpty()) parts << accessor;
  if (!lib.isEmpty()) parts << lib;
  return parts.isEmpty() ? fallback : parts.join(" / ");
}

// A JSON number or Boolean as it is; otherwise the lenient integer reading.
int64_t numberOr(const QVariant& v, int64_t none) {
  // The default is used only by the last line, when the lenient reading finds no integer; the
  // Bool, integer and Double branches do not consult it.
  const int t = v.typeId();
  if (t == QMetaType::Bool) return v.toBool() ? 1 : 0;
  if (t == QMetaType::LongLong || t == QMetaType::Int) return v.toLongLong();
  if (t == QMetaType::Double) return tpInt(v);
  return tpIntOrNil(v).value_or(none);
}

// The bytes putAscii writes otherwise than as they are.
constexpr struct Escaped {
  // Indexed by the unsigned byte. Entries from 0x80 up stay false, so multi-byte UTF-8 is copied
  // through. The true entries must match the cases of putAscii: a character added there alone
  // would still be copied unescaped.
  bool v[256] = {};
  constexpr Escaped() {
    for (int c = 0; c < 0x20; ++c) v[c] = true;
    v[int('"')] = v[int('\\')] = v[int('/')] = true;
  }
} kEscaped;

// The raw texts of a listing's items, each written into one buffer sized for the worst
// case first, then taken at its exact size: one allocation per item, no per-byte checks.
class RawWriter {
 public:
  // The most a text takes escaped (six bytes for one), its quotes included.
  static size_t most(std::string_view s) { return 2 + 6 * s.size(); }
  // Room for one number: the longest int64_t, the minimum, takes 20 characters. It also covers
  // true, false and null.
  static constexpr size_t kNumber = 24;

  // Must come before any put, with a bound that covers all that follows, because the writers below
  // do not check for the end. The buffer only grows and is reused, so starting again merely moves
  // the cursor back.
  void start(size_t most) {
    if (buf_.size() < most) buf_.resize(most);
    d_ = buf_.data();
  }
  void put(char c) { *d_++ = c; }
  void put(std::string_view s) {
    std::memcpy(d_, s.data(), s.size());
    d_ += s.size();
  }
  // Cannot run out of space as long as start() counted kNumber for this value, so the error code
  // is not looked at.
  void number(int64_t v) { d_ = std::to_chars(d_, d_ + kNumber, v).ptr; }
  // putEscaped over UTF-8 that is known valid: the same text, byte for byte. The bytes go
  // through a local pointer: one kept in the object would be reloaded after every byte.
  void escaped(std::string_view s) {
    // The At adapter holds a reference to this local cursor, so what putAscii appends and what the
    // loop copies advance the same position.
    char* d = d_;
    struct At {
      char*& d;
      void operator+=(char c) { *d++ = c; }
      void operator+=(const char* t) {
        while (*t) *d++ = *t++;
      }
    } at{d};
    *d++ = '"';
    for (const char c : s) {
      if (!kEscaped.v[static_cast<unsigned char>(c)]) *d++ = c;
      else putAscii(at, c);
    }
    *d++ = '"';
    // Stores the cursor back; without this the next put would overwrite the string just written.
    d_ = d;
  }
  // Copies the bytes written since start() and leaves the buffer in place for the next item.
  std::string take() const { return std::string(buf_.data(), size_t(d_ - buf_.data())); }

 private:
  std::string buf_;
  char* d_ = nullptr;
};

// An accessor item's raw text: {"folder","name","path","size","url"} in that order.
std::string itemText(RawWriter& w, const ProtocolEntry& e) {
  // An entry without a URL still gets the member, written as an empty string.
  const std::string_view url = e.url ? std::string_view(*e.url) : std::string_view();
  // The fixed text, keys and punctuation together, takes at most 47 characters (with "false"), so
  // 64 covers it. A member added below needs its own share of this sum.
  w.start(64 + RawWriter::kNumber + RawWriter::most(e.name) + RawWriter::most(e.path) + RawWriter::most(url));
  w.put(e.isFolder ? "{\"folder\":true,\"name\":" : "{\"folder\":false,\"name\":");
  w.escaped(e.name);
  w.put(",\"path\":");
  w.escaped(e.path);
  w.put(",\"size\":");
  w.number(e.size);
  w.put(",\"url\":");
  w.escaped(url);
  w.put('}');
  return w.take();
}

// The members an entry is read from, by their place here.
constexpr std::string_view kReadKeys[] = {"name",      "Name",     "title", "path",     "FullName", "id",     "folder",
                                          "is_folder", "IsFolder", "size",  "mtime_ms", "url",      "locator"};
// Each enumerator is the index of its key in kReadKeys, so both lists must be changed together and
// in the same order.
enum ReadKey : size_t { kName, kNameCap, kTitle, kPath, kFullName, kId, kFolder, kIsFolder, kIsFolderCap, kSize, kMtime, kUrl, kLocator };

// Keys whose byte order is their UTF-16 order (Qt sorts keys by UTF-16 units): no
// character from U+E000 on.
bool plainKey(std::string_view k) {
  // 0xee is the first UTF-8 byte of U+E000. Beyond it the two orders part: U+1F600 sorts after
  // U+FF01 by bytes (F0 against EF) but before it by UTF-16 units (D83D against FF01).
  for (unsigned char c : k)
    if (c >= 0xee) return false;
  return true;
}

// The entries of a listing whose items are objects of plain scalars, read with the
// project's reader: the same entries and raw texts as the Qt reading, which stays for
// everything else (escapes, a U+FEFF, reals, nested values, repeated keys, invalid text): nothing
// then, and the caller reads it that way.
std::optional<QList<ProtocolEntry>> plainListing(std::string_view text, const QString& backendID) {
  // Every early return of nullopt discards the whole listing read so far, not just one item, so
  // the result never mixes the two readers.
  if (tpJSONMayReadOtherwise(text)) return std::nullopt;
  tpjson::Document doc;
  if (!doc.parse(text.data(), text.size(), tpjson::MODE_STRICT)) return std::nullopt;
  tpjson::Value items = doc.root();
  if (items.is_obj()) {
    int found = 0;
    for (const tpjson::Member& m : items.members())
      if (m.key == "items") ++found;
    // Exactly one "items" member is accepted; with none or several the Qt reader decides what the
    // listing is.
    if (found != 1) return std::nullopt;
    items = items.get("items");
  }
  if (!items.is_arr()) return std::nullopt;
  QList<ProtocolEntry> out;
  out.reserve(qsizetype(items.size()));
  std::vector<tpjson::Member> members;
  const std::string backend = backendID.toStdString();
  RawWriter raw;
  for (const tpjson::Value& item : items.elements()) {
    if (!item.is_obj()) return std::nullopt;
    // The vector is emptied but kept across items, so its storage is reused.
    members.clear();
    for (const tpjson::Member& m : item.members()) {
      if (!plainKey(m.key) || !tpJSONPlainScalar(m.value)) return std::nullopt;
      members.push_back(m);
    }
    // Byte order of the keys; most differ in their first byte, which decides without a call.
    std::sort(members.begin(), members.end(), [](const tpjson::Member& a, const tpjson::Member& b) {
      // The bytes are compared as unsigned, as string_view does below. With a signed char, 0xc3
      // would sort before 'a' and the two tests would disagree.
      if (!a.key.empty() && !b.key.empty() && a.key[0] != b.key[0])
        return static_cast<unsigned char>(a.key[0]) < static_cast<unsigned char>(b.key[0]);
      return a.key < b.key;
    });
    // Sorting has put equal keys side by side, so comparing neighbours finds every repeat.
    for (size_t i = 1; i < members.size(); ++i)
      if (members[i - 1].key == members[i].key) return std::nullopt;
    // The members read, found in one walk (keys are unique by now).
    tpjson::Value read[std::size(kReadKeys)];
    // No key in the table is empty, so equal sizes guarantee that m.key[0] exists before it is
    // read.
    for (const tpjson::Member& m : members)
      for (size_t k = 0; k < std::size(kReadKeys); ++k)
        if (m.key.size() == kReadKeys[k].size() && m.key[0] == kReadKeys[k][0] &&
            std::memcmp(m.key.data(), kReadKeys[k].data(), m.key.size()) == 0) {
          read[k] = m.value;
          break;
        }
    auto text = [&](std::initializer_list<ReadKey> keys) {
      // The first non-empty string wins: with "name" empty and "Name" set to "x" the result is
      // "x". Values that are not strings are passed over.
      for (ReadKey k : keys)
        if (const tpjson::Value v = read[k]; v.is_str() && !v.get_str().empty()) return std::string(v.get_str());
      return std::string();
    };
    auto truth = [&](ReadKey k) {
      const tpjson::Value v = read[k];
      // A Boolean counts as it is and an integer when it is not zero; anything else, a string
      // included, is false.
      return v.is_bool() ? v.get_bool() : v.is_int() && v.get_sint() != 0;
    };
    // numberOr over the value Qt would give.
    auto number = [&](ReadKey k, int64_t none) -> int64_t {
      const tpjson::Value v = read[k];
      if (v.is_bool()) return v.get_bool() ? 1 : 0;
      if (v.is_int()) return v.get_sint();
      if (v.is_str()) {
        const std::string_view s = v.get_str();
        // A string goes through the same lenient reading numberOr uses, with the default for text
        // that reading rejects.
        return tpIntOrNil(QString::fromUtf8(s.data(), qsizetype(s.size()))).value_or(none);
      }
      return none;
    };
    ProtocolEntry e;
    e.name = text({kName, kNameCap, kTitle});
    e.path = text({kPath, kFullName, kId});
    // An item that names no path is addressed by its name.
    if (e.path.empty()) e.path = e.name;
    e.isFolder = truth(kFolder) || truth(kIsFolder) || truth(kIsFolderCap);
    e.size = number(kSize, -1);
    const int64_t ms = number(kMtime, 0);
    // Whole seconds, rounded down: 1500 ms gives 1 and 999 ms gives 0. Zero and negative times
    // also give 0, the field's default.
    e.mtimeUnix = ms >= 1 ? ms / 1000 : 0;
    if (std::string url = text({kUrl, kLocator}); !url.empty()) e.url = std::move(url);
    e.backendID = backend;
    // Two bytes for the braces, then per member the escaped key, a colon, a comma and the value at
    // their largest. "size":5 is counted as 26 + 2 + 24 = 52 bytes.
    size_t most = 2;
    for (const tpjson::Member& m : members)
      most += RawWriter::most(m.key) + 2 + (m.value.is_str() ? RawWriter::most(m.value.get_str()) : RawWriter::kNumber);
    raw.start(most);
    raw.put('{');
    // Writes every member, also those no field is read from, in the sorted order made above, which
    // matches the key order of compactText.
    for (size_t i = 0; i < members.size(); ++i) {
      if (i) raw.put(',');
      raw.escaped(members[i].key);
      raw.put(':');
      const tpjson::Value& v = members[i].value;
      if (v.is_str()) raw.escaped(v.get_str());
      else if (v.is_bool()) raw.put(v.get_bool() ? "true" : "false");
      else if (v.is_null()) raw.put("null");
      else raw.number(v.get_sint());
    }
    raw.put('}');
    e.rawJSON = raw.take();
    out << std::move(e);
  }
  return out;
}

}  // namespace

ProtocolClient& ProtocolClient::shared() {
  static ProtocolClient c;
  return c;
}

ProtocolValidationResult ProtocolClient::validateViaTprch(const QString& settingsJSON) const {
  boot();
  // The UTF-8 copy is a local of this method, so the pointer passed to the library stays good for
  // the whole job.
  const QByteArray s = settingsJSON.toUtf8();
  return EngineQueue::sync(Lib::HandlerRegistry, [&] {
    ProtocolValidationResult r;
    r.rc = tprch_validate(s.constData());
    r.mergedSettings = fromC(tprch_result());
    if (r.rc != 0) {
      r.error = handlerError("tprch_validate rc=" + QString::number(r.rc));
      // On failure whatever result text the library holds is dropped, so callers see either merged
      // settings or an error.
      r.mergedSettings.clear();
    }
    r.ok = r.rc == 0;
    return r;
  });
}

ProtocolValidationResult ProtocolClient::validateViaTpffa(const QString& backendID, const QString& settingsJSON,
                                                          const QString& runtimeType) const {
  boot();
  const QByteArray id = backendID.toUtf8(), s = settingsJSON.toUtf8();
  return inTurn([&] {
    ProtocolValidationResult r;
    // A failed open returns without tpffa_close; once the open has succeeded, the code always
    // reaches the close.
    int rc = tpffa_open(id.constData(), s.constData());
    if (rc != 0) {
      r.rc = rc;
      r.error = joinedAccessorError(fromC(tpffa_last_error()), runtimeType, "tpffa_open rc=" + QString::number(rc));
      return r;
    }
    // One page tells whether the folder lists; Browse asks for the rest.
    int rc2 = tpffa_list("/");
    int n = tpffa_count();
    // Count and error text are copied before the close, so the verdict below rests on what the
    // listing itself left behind.
    QString accessorError = fromC(tpffa_last_error());
    tpffa_close();
    // A listing code other than zero is forgiven when at least one item arrived; an empty folder
    // with code zero also passes.
    if (n < 1 && rc2 != 0) {
      r.rc = rc2;
      r.error = joinedAccessorError(accessorError, runtimeType, "tpffa_list rc=" + QString::number(rc2));
      return r;
    }
    r.ok = true;
    // This way has no merged form of its own, so the settings come back as they were given.
    r.mergedSettings = settingsJSON;
    return r;
  });
}

ProtocolListResult ProtocolClient::listViaTpffa(const QString& backendID, const QString& settingsJSON,
                                                const QString& path, const QString& runtimeType,
                                                const QString& share) const {
  boot();
  const QByteArray id = backendID.toUtf8(), s = settingsJSON.toUtf8();
  // The prefix ends in a slash, so share "media" gives "media/"; without a share it stays empty
  // and paths are left alone.
  const std::string backend = backendID.toStdString(), inShare = share.isEmpty() ? std::string() : share.toStdString() + "/";
  RawWriter raw;
  // An empty path means the root.
  const QByteArray folder = path.isEmpty() ? QByteArray("/") : path.toUtf8();
  return inTurn([&] {
    ProtocolListResult r;
    int rc = tpffa_open(id.constData(), s.constData());
    if (rc != 0) {
      r.rc = rc;
      r.error = joinedAccessorError(fromC(tpffa_last_error()), runtimeType, "tpffa_open rc=" + QString::number(rc));
      return r;
    }
    // Unlike validation, any code other than zero is a failure here, even if some items were read.
    int rc2 = tpffa_list_all(folder.constData());
    if (rc2 == 0) {
      const int n = tpffa_count();
      r.entries.reserve(n);
      for (int i = 0; i < n; ++i) {
        const tpffa_item* it = tpffa_item_at(i);
        // A null item is skipped, so there may be fewer entries than the count.
        if (!it) continue;
        ProtocolEntry e;
        e.name = itemString(tpffa_item_name(it));
        const std::string_view p = itemString(tpffa_item_path(it));
        // A path from the server's root ("/share/...") names its share already.
        if (!inShare.empty() && !p.empty() && p[0] != '/' && p[0] != '\\') {
          // With share "media" the path "Films/a.mkv" becomes "media/Films/a.mkv". An empty path,
          // or one starting with a slash or backslash, takes the other branch unchanged.
          e.path.reserve(inShare.size() + p.size());
          e.path.append(inShare).append(p);
        }
        else e.path = p;
        e.isFolder = tpffa_item_is_folder(it) != 0;
        e.size = tpffa_item_size(it);
        int64_t ms = tpffa_item_mtime_ms(it);
        e.mtimeUnix = ms >= 1 ? ms / 1000 : 0;
        if (const std::string_view loc = itemString(tpffa_item_locator(it)); !loc.empty()) e.url = std::string(loc);
        e.backendID = backend;
        // Comes after the other fields are set, because the raw text is built from the entry and
        // so carries the path with its share.
        e.rawJSON = itemText(raw, e);
        r.entries << std::move(e);
      }
      r.ok = true;
    } else {
      r.rc = rc2;
      r.error =
          joinedAccessorError(fromC(tpffa_last_error()), runtimeType, "tpffa_list_all rc=" + QString::number(rc2));
    }
    // Runs after success and failure alike, and only once the items and the error text have been
    // copied out.
    tpffa_close();
    return r;
  });
}

ProtocolListResult ProtocolClient::listViaTprch(const QString& settingsJSON, const QString& folderID,
                                                const QString& backendID) const {
  boot();
  const QByteArray s = settingsJSON.toUtf8(), f = folderID.toUtf8();
  return EngineQueue::sync(Lib::HandlerRegistry, [&] {
    ProtocolListResult r;
    r.rc = tprch_list(s.constData(), f.constData());
    if (r.rc == 0) {
      r.ok = true;
      const char* text = tprch_result();
      // Parsed inside the queued job because the text still belongs to the registry. A null or
      // unreadable text gives an empty list while ok stays true: success follows the return code
      // alone.
      r.entries = parseListingUtf8(text ? text : "", backendID);
    } else {
      r.error = handlerError("tprch_list rc=" + QString::number(r.rc));
    }
    return r;
  });
}

QList<ProtocolEntry> ProtocolClient::parseListingUtf8(std::string_view utf8, const QString& backendID) {
  if (std::optional<QList<ProtocolEntry>> plain = plainListing(utf8, backendID)) return std::move(*plain);
  return parseListingQt(QString::fromUtf8(utf8.data(), qsizetype(utf8.size())), backendID);
}

QList<ProtocolEntry> ProtocolClient::parseListing(const QString& text, const QString& backendID) {
  const QByteArray utf8 = text.toUtf8();
  if (std::optional<QList<ProtocolEntry>> plain =
          plainListing(std::string_view(utf8.constData(), size_t(utf8.size())), backendID))
    return std::move(*plain);
  // The fallback gets the original QString, not the UTF-8 copy made for the quick reader.
  return parseListingQt(text, backendID);
}

QList<ProtocolEntry> ProtocolClient::parseListingQt(const QString& text, const QString& backendID) {
  QList<ProtocolEntry> out;
  if (text.isEmpty()) return out;
  QJsonParseError err;
  QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8(), &err);
  // Invalid text gives an empty list with no error, just like a listing without items; callers
  // cannot tell the two apart.
  if (err.error != QJsonParseError::NoError) return out;
  QJsonArray items;
  if (doc.isArray()) {
    items = doc.array();
  } else if (doc.isObject()) {
    const QJsonValue v = doc.object().value(QLatin1String("items"));
    if (!v.isArray()) return out;
    items = v.toArray();
  } else {
    return out;
  }
  // Checked before any entry is built: one item that is not an object empties the whole listing.
  for (const QJsonValue& v : items)
    if (!v.isObject()) return out;
  out.reserve(items.size());
  const std::string backend = backendID.toStdString();
  // Only the members read here become variants; the raw text comes from the object.
  for (const QJsonValue& v : items) {
    const QJsonObject obj = v.toObject();
    // A missing member comes out as an invalid variant, which the tp readers below accept like any
    // other.
    auto member = [&obj](const char* k) { return obj.value(QLatin1String(k)).toVariant(); };
    auto text = [&](std::initializer_list<const char*> keys) {
      for (const char* k : keys)
        if (auto s = tpStr(member(k))) return s->toStdString();
      return std::string();
    };
    ProtocolEntry e;
    e.name = text({"name", "Name", "title"});
    e.path = text({"path", "FullName", "id"});
    if (e.path.empty()) e.path = e.name;
    e.isFolder = tpBool(member("folder")) || tpBool(member("is_folder")) || tpBool(member("IsFolder"));
    e.size = numberOr(member("size"), -1);
    int64_t ms = numberOr(member("mtime_ms"), 0);
    e.mtimeUnix = ms >= 1 ? ms / 1000 : 0;
    if (std::string url = text({"url", "locator"}); !url.empty()) e.url = std::move(url);
    e.backendID = backend;
    // Made from the whole object, so members that no field uses are kept in the raw text.
    e.rawJSON = compactText(obj);
    out << std::move(e);
  }
  return out;
}

ProtocolStreamURLResult ProtocolClient::parseStreamURL(const QString& text) {
  ProtocolStreamURLResult r;
  std::optional<TpJSONObject> obj = tpJSONObject(text);
  if (!obj) {
    r.rc = -5;
    r.error = "invalid tprch_stream_url JSON";
    return r;
  }
  r.url = tpStr(obj->value("url")).value_or(QString());
  QVariant h = obj->value("headers");
  // Headers that are not an object are ignored, and so are single values that are null, lists,
  // objects or empty strings; none of these makes the answer fail.
  if (h.typeId() == QMetaType::QVariantMap) {
    const QVariantMap m = h.toMap();
    for (auto it = m.begin(); it != m.end(); ++it) {
      const int t = it.value().typeId();
      if (t == QMetaType::QString) {
        if (!it.value().toString().isEmpty()) r.headers[it.key()] = it.value().toString();
      } else if (t == QMetaType::Bool) {
        r.headers[it.key()] = it.value().toBool() ? "1" : "0";
      } else if (t == QMetaType::LongLong || t == QMetaType::Int) {
        r.headers[it.key()] = QString::number(it.value().toLongLong());
      } else if (t == QMetaType::Double) {
        // 17 significant digits are enough to bring back the same double, at the price of longer
        // text: 0.1 is sent as 0.10000000000000001.
        r.headers[it.key()] = QString::number(it.value().toDouble(), 'g', 17);
      }
    }
  }
  // An empty URL clears ok but leaves rc at 0, so callers have to test ok and not only the code.
  r.ok = !r.url.isEmpty();
  if (!r.ok) r.error = "empty url in tprch_stream_url";
  return r;
}

ProtocolStreamURLResult ProtocolClient::streamURLViaTprch(const QString& settingsJSON, const QString& entryJSON) const {
  boot();
  const QByteArray s = settingsJSON.toUtf8(), e = entryJSON.toUtf8();
  return EngineQueue::sync(Lib::HandlerRegistry, [&] {
    int rc = tprch_stream_url(s.constData(), e.constData());
    if (rc != 0) {
      ProtocolStreamURLResult r;
      r.rc = rc;
      // The registry's text is passed on whole here, without the shortening handlerError does for
      // validation and listing.
      const char* err = tprch_last_error();
      r.error = err ? QString::fromUtf8(err) : "tprch_stream_url rc=" + QString::number(rc);
      return r;
    }
    return parseStreamURL(fromC(tprch_result()));
  });
}

QString ProtocolClient::redactSettings(const QString& settingsJSON) const {
  const QByteArray s = settingsJSON.toUtf8();
  return EngineQueue::sync(Lib::HandlerRegistry, [&] {
    if (tprch_settings_redact(s.constData()) == 0) {
      if (const char* r = tprch_result()) return QString::fromUtf8(r);
    }
    // When redaction fails, an empty object is returned instead of the input, so settings that
    // were not redacted never leave this method.
    return QString("{}");
  });
}

std::optional<QString> ProtocolClient::normalizeSettings(const QString& settingsJSON) const {
  const QByteArray s = settingsJSON.toUtf8();
  return EngineQueue::sync(Lib::HandlerRegistry, [&]() -> std::optional<QString> {
    // A refusal by the library and a missing result text both give nullopt, so a returned string
    // is always the library's own output.
    if (tprch_settings_normalize(s.constData()) != 0) return std::nullopt;
    const char* r = tprch_result();
    if (!r) return std::nullopt;
    return QString::fromUtf8(r);
  });
}
