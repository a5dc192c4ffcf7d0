// Agent subtitle operations and the helpers every agent operation shares.
#include <fcntl.h>
#include <unistd.h>

#include <QFileInfo>
#include <QRegularExpression>
#include <QUrl>
#include <QUuid>

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "agent_tool_operations.h"
#include "player_engine.h"
#include "quorvane_io.h"
#include "shell_state.h"
#include "subtitle_search_engine.h"
#include "template_shell.h"
#include "tp_json_helpers.h"

namespace tpshell {

// The function-local static makes the object on first use, so callers share one set no matter
// which source file runs first. Its members start as empty std::function objects, so test a hook
// before calling it.
AgentWindowHooks &agentWindowHooks() {
  static AgentWindowHooks hooks;
  return hooks;
}

namespace {

// Walks maps and lists recursively and fails on the first NaN or infinity, which JSON cannot
// express. Types without a case here pass unchecked.
bool finiteJSON(const QVariant &v) {
  switch (v.typeId()) {
    case QMetaType::Double:
      return std::isfinite(v.toDouble());
    case QMetaType::Float:
      return std::isfinite(v.toFloat());
    case QMetaType::QVariantMap: {
      const QVariantMap m = v.toMap();
      for (auto it = m.cbegin(); it != m.cend(); ++it)
        if (!finiteJSON(it.value())) return false;
      return true;
    }
    case QMetaType::QVariantList: {
      for (const QVariant &e : v.toList())
        if (!finiteJSON(e)) return false;
      return true;
    }
    default:
      return true;
  }
}

}  // namespace

// The caller owns *reply and frees it with free(). On failure neither output is written. A null
// `reply` still counts as success: the buffer is dropped and the length reported.
int agentOpsWriteJSON(const QVariantMap &value, char **reply, size_t *len) {
  if (!finiteJSON(value)) return agentrc::badReply;
  const QByteArray text = tpJSONText(value).toUtf8();
  // One byte more than the text, for the zero that *len leaves out: {"ok":true} takes 12 bytes and
  // reports 11.
  char *buf = static_cast<char *>(std::malloc(size_t(text.size()) + 1));
  if (!buf) return agentrc::noMemory;
  std::memcpy(buf, text.constData(), size_t(text.size()));
  buf[text.size()] = '\0';
  if (reply) *reply = buf;
  else std::free(buf);
  if (len) *len = size_t(text.size());
  return agentrc::ok;
}

// No zero is added, so the reader must go by *len: "nothing is open" is exactly 15 bytes. Empty
// input answers `nothing` before any allocation, so success means at least one byte.
int agentOpsWriteBytes(const QByteArray &bytes, char **reply, size_t *len) {
  if (bytes.isEmpty()) return agentrc::nothing;
  char *buf = static_cast<char *>(std::malloc(size_t(bytes.size())));
  if (!buf) return agentrc::noMemory;
  std::memcpy(buf, bytes.constData(), size_t(bytes.size()));
  if (reply) *reply = buf;
  else std::free(buf);
  if (len) *len = size_t(bytes.size());
  return agentrc::ok;
}

// Null text and text that yields no object both become the empty map, so callers fall back to
// their defaults instead of reporting bad JSON.
QVariantMap agentArgsObject(const char *text) {
  if (!text) return {};
  return tpJSONObject(QByteArray(text)).value_or(QVariantMap());
}

// Null becomes an empty string, so one isEmpty() test in the caller covers null, empty and blank
// arguments.
QString agentTrimmedArg(const char *text) { return text ? QString::fromUtf8(text).trimmed() : QString(); }

// ---- sub_search ----

namespace {
// A member of another type counts as absent, but an empty string counts as present: {"query":""}
// searches for "" and does not fall back to the title.
std::optional<QString> stringMember(const QVariantMap &m, const char *key) {
  auto it = m.find(QString::fromLatin1(key));
  if (it == m.end() || it->typeId() != QMetaType::QString) return std::nullopt;
  return it->toString();
}
// Bool is left out on purpose of the number test: QVariant would convert true to 1, and it would
// then pass as a provider value.
bool isNumber(const QVariant &v) {
  switch (v.typeId()) {
    case QMetaType::Double:
    case QMetaType::LongLong:
    case QMetaType::Int:
    case QMetaType::ULongLong:
    case QMetaType::UInt:
      return true;
    default:
      return false;
  }
}
}  // namespace

SubSearchRequest pickSubSearch(const QVariantMap &args, const std::optional<QString> &currentURL,
                               const QString &title) {
  SubSearchRequest r;
  r.query = stringMember(args, "query").value_or(title);
  // "lang" wins over "language", and a non-string falls through: {"lang":5,"language":"fr"} gives
  // "fr", and neither gives "en".
  if (auto lang = stringMember(args, "lang"))
    r.language = *lang;
  else
    r.language = stringMember(args, "language").value_or(QStringLiteral("en"));
  if (auto path = stringMember(args, "path"))
    r.path = *path;
  else if (currentURL && currentURL->startsWith('/'))
    r.path = *currentURL;
  auto prov = args.find(QStringLiteral("provider"));
  if (prov != args.end() && isNumber(*prov)) r.providers = tpInt(*prov);
  return r;
}

// Works in two steps: a short hop copies what the search needs from the player, then the search
// runs on the calling thread. Searching inside the hop would block the GUI and count against the
// hop's deadline.
int agentSubSearch(AgentOpsHost *host, const char *args, char **reply, size_t *len) {
  if (!host) return agentrc::noResult;
  const QVariantMap obj = agentArgsObject(args);
  // The URL and title are copies, so the worker does not read the player after the hop. Only the
  // engine is shared, by pointer.
  struct Seen {
    SubtitleSearchEngine *engine = nullptr;
    std::optional<QString> url;
    QString title;
  };
  auto seen = agentHop<Seen>(*host, [](ShellState &s) {
    Seen v;
    v.engine = &s.subtitles();
    v.url = s.player().currentURL();
    v.title = s.player().title();
    return v;
  });
  if (!seen) return agentrc::noResult;
  const SubSearchRequest req = pickSubSearch(obj, seen->url, seen->title);
  host->log("info", ("sub_search q='" + req.query + "' lang=" + req.language).toStdString());
  // The engine outlives the server: the shell state stops the agent before it goes.
  const SubtitleSearchResponse res = seen->engine->search(req.path, req.query, req.language, req.providers);
  // A failed search answers plain text with the upstream code. Without an error text the number
  // stands in, as in "subtitle search failed: rc 7".
  if (!res.ok)
    return agentUpstreamFailed("subtitle search failed: " + (res.error.isEmpty() ? "rc " + QString::number(res.rc) : res.error).toStdString(),
                               reply, len);
  // "index" carries the item's id, not its place in this list. A search that finds nothing is
  // still a success with an empty array.
  QVariantList results;
  for (const SubtitleSearchItem &it : res.items)
    results.append(QVariantMap{{"index", qlonglong(it.id)},
                               {"provider", it.providerName},
                               {"filename", it.filename},
                               {"lang", it.language},
                               {"ext", it.ext},
                               {"remote_id", it.remoteID}});
  return agentOpsWriteJSON(QVariantMap{{"ok", res.ok},
                                       {"rc", qlonglong(res.rc)},
                                       {"query", res.query},
                                       {"lang", req.language},
                                       {"error", res.error},
                                       {"results", results}},
                           reply, len);
}

// ---- sub_load ----

QString agentSubtitleFileName(const QString &url, const QString &uuid8) {
  QString ext = QFileInfo(QUrl(url).path()).suffix();
  static const QRegularExpression plain(QStringLiteral("^[A-Za-z0-9]{1,16}$"));
  if (!plain.match(ext).hasMatch()) ext = QStringLiteral("srt");
  // With the UUID "1b4e28ba-2fa1-..." and "ass" this gives "tpctl-sub-1b4e28ba.ass". The bounds on
  // both parts keep the name far below the 255 bytes checked next.
  QString name = QStringLiteral("tpctl-sub-") + uuid8.left(8) + "." + ext;
  while (name.toUtf8().size() > 255) name.chop(1);
  return name;
}

namespace {

bool isHTTP(const QString &s) { return s.startsWith("http://") || s.startsWith("https://"); }

// Writes bytes to a new file that nobody else can read; false when it cannot.
bool writePrivateFile(const QString &path, const QByteArray &bytes) {
  const QByteArray p = path.toLocal8Bit();
  // O_EXCL makes the open fail if the name exists, even as a symbolic link, so no file is
  // overwritten. O_CLOEXEC keeps the descriptor out of programs started meanwhile.
  int fd = ::open(p.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  qsizetype off = 0;
  // write() may take only part of the data, so the loop goes on from `off`. An interrupted call is
  // retried; any other error, or zero bytes, ends it short.
  while (off < bytes.size()) {
    ssize_t n = ::write(fd, bytes.constData() + off, size_t(bytes.size() - off));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    off += n;
  }
  bool ok = off == bytes.size();
  // Some file systems report a write error only on close, so a failed close counts as a failed
  // write and the partial file is removed.
  if (::close(fd) != 0) ok = false;
  if (!ok) ::unlink(p.constData());
  return ok;
}

// Either code is 0 and reply is filled, or code is an agentrc value and reply stays empty.
struct LoadOutcome {
  int code = 0;
  QVariantMap reply;
};

}  // namespace

// Turns the source into a local path, downloading it first if it is a web URL, then loads that
// path through the player's own command on the GUI thread. The download stays on the worker,
// outside the hop's deadline.
int agentSubLoad(AgentOpsHost *host, const char *source, char **reply, size_t *len) {
  if (!host) return agentrc::badArgs;
  const QString src = agentTrimmedArg(source);
  if (src.isEmpty()) return agentrc::badArgs;
  host->log("info", ("sub_load " + src).toStdString());

  QString path = src;
  const QUrl url(src, QUrl::TolerantMode);
  if (isHTTP(src) && url.isValid() && !url.host().isEmpty()) {
    QuorvaneIO::shared().install();
    std::string error;
    QuorvaneIO::Limits limits;
    // The download may take 10 seconds in total and its body is limited to 32 MiB, or 33,554,432
    // bytes.
    limits.totalMs = kAgentSubtitleTimeoutMs;
    limits.maxBodyBytes = kAgentSubtitleMaxBytes;
    auto r = QuorvaneIO::shared().perform("GET", url.toString(QUrl::FullyEncoded).toStdString(), {}, nullptr,
                                          kAgentSubtitleTimeoutMs, limits, &error);
    if (!r) {
      host->log("warn", "sub_load: download failed: " + error);
      return agentrc::badReply;
    }
    if (r->code < 200 || r->code > 299) {
      host->log("warn", "sub_load: HTTP " + std::to_string(r->code));
      return agentrc::badReply;
    }
    if (r->body.isEmpty()) {
      host->log("warn", "sub_load: empty body");
      return agentrc::badReply;
    }
    QString dirError;
    const QString dir = SubtitleSearchEngine::defaultDownloadDirectory(&dirError);
    if (dir.isEmpty()) {
      host->log("warn", "sub_load: " + dirError.toStdString());
      return agentrc::badReply;
    }
    // Without braces the first eight characters are all hex digits; with them, one would be "{".
    const QString uuid = QUuid::createUuid().toString(QUuid::WithoutBraces);
    const QString file = dir + "/" + agentSubtitleFileName(src, uuid);
    if (!writePrivateFile(file, r->body)) {
      host->log("warn", "sub_load: cannot write " + file.toStdString());
      return agentrc::badReply;
    }
    path = file;
  } else if (src.startsWith("file://") && url.isValid()) {
    path = url.path();
  }
  if (!isHTTP(src)) {
    // A file that is not there is refused with its reason, never handed to the picker.
    const QFileInfo fi(path);
    const QString shown = QString::fromStdString(agentEcho(src.toStdString()));
    // Sends the reason as the reply and returns `code`; if the text cannot be stored, the caller
    // gets noMemory instead.
    auto refuse = [&](int code, const QString &why) {
      const QByteArray text = why.toUtf8();
      return agentOpsWriteBytes(text, reply, len) == 0 ? code : agentrc::noMemory;
    };
    // The order picks the message: a relative path is refused before the disk result counts, and a
    // missing file is told apart from a directory.
    if (!path.startsWith('/')) return refuse(agentrc::badArgs, "Cannot load " + shown + ": give an absolute path or a URL");
    if (!fi.exists()) return refuse(agentrc::nothing, "Cannot load " + shown + ": no such file");
    if (!fi.isFile()) return refuse(agentrc::badArgs, "Cannot load " + shown + ": not a subtitle file");
  }

  // `path` is captured by value because the body may still run after this function has given up
  // and returned.
  auto out = agentHop<LoadOutcome>(*host, [path](ShellState &s) {
    LoadOutcome o;
    if (!s.player().snapshot().isOpen) {
      o.code = agentrc::notOpen;
      return o;
    }
    ensurePlayerCommands(s);
    // The command's own result does not prove that a track was added, so the count before and
    // after is compared as well.
    const size_t before = s.player().externalSubtitles().size();
    auto res = s.templateShell().invokeMenuHandler("LoadSubtitleCommand", path.toStdString(), nullptr,
                                                   std::nullopt, false);
    if (!res.ok) {
      o.code = agentrc::badReply;
      return o;
    }
    const auto &ext = s.player().externalSubtitles();
    if (ext.size() == before) {
      // The player took nothing from it.
      o.code = agentrc::unplayable;
      return o;
    }
    // The list can be empty here only if it shrank during the command; the selected subtitle track
    // is reported then.
    const int64_t track = ext.empty() ? s.player().selection().sub : ext.back().index;
    o.reply = QVariantMap{{"ok", true},
                          {"path", path},
                          {"track_index", qlonglong(track)},
                          {"message", QString::fromStdString(res.message)}};
    return o;
  });
  if (!out) return agentrc::noResult;
  // These two outcomes carry a text for the caller. A failed command (badReply) returns its bare
  // code below.
  if (out->code == agentrc::notOpen || out->code == agentrc::unplayable) {
    const QByteArray why = out->code == agentrc::notOpen ? QByteArray("nothing is open")
                                                         : ("Cannot load " + QString::fromStdString(agentEcho(src.toStdString())) +
                                                            ": the player could not read it")
                                                               .toUtf8();
    return agentOpsWriteBytes(why, reply, len) == 0 ? out->code : agentrc::noMemory;
  }
  if (out->code != 0) return out->code;
  return agentOpsWriteJSON(out->reply, reply, len);
}

// ---- sub_set_delay ----

int agentSubSetDelay(AgentOpsHost *host, int delayMs, char **reply, size_t *len) {
  if (!host) return agentrc::noResult;
  host->log("info", "sub_set_delay " + std::to_string(delayMs) + "ms");
  // Two layers of optional: the outer is empty when the hop failed, the inner when nothing is
  // open.
  auto applied = agentHop<std::optional<double>>(*host, [delayMs](ShellState &s) -> std::optional<double> {
    if (!s.player().isOpen()) return std::nullopt;
    return s.player().setSubtitleDelayNow(double(delayMs) / 1000.0);
  });
  if (!applied) return agentrc::noResult;
  if (!*applied) return agentOpsWriteBytes(QByteArray("nothing is open"), reply, len) == 0 ? agentrc::notOpen : agentrc::noMemory;
  // The reply reports the delay the player returned, not the one asked for. Asking for -250 passes
  // -0.25 seconds; a returned -0.25 is rounded back to -250.
  const double sec = **applied;
  return agentOpsWriteJSON(
      QVariantMap{{"ok", true}, {"subtitle_delay_ms", qlonglong(std::llround(sec * 1000.0))}, {"delay_sec", sec}},
      reply, len);
}

}  // namespace tpshell
