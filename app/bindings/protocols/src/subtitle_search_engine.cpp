/*
 * Searches subtitle providers through the tpsubfetch library, adds file hashes from tpmhash, and
 * writes a chosen result to disk. Calls into either library run as EngineQueue::sync jobs under
 * that library's tag. A search leaves its result list inside tpsubfetch, and download() picks from
 * that list by index, so an index belongs to the search that ran last. Both search methods first
 * install the host transport if no earlier call did. Refusals and failures come back as filled-in
 * response structs, not as exceptions.
 */
#include "subtitle_search_engine.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSaveFile>
#include <QStringDecoder>
#include <QUuid>

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "engine_queue.h"
#include "host_transport.h"
#include "tpmhash.h"
#include "tpsubfetch.h"

namespace {

using Lib = EngineQueue::Lib;

QString fromC(const char* s) { return s ? QString::fromUtf8(s) : QString(); }

// A 32-bit value for the library, or nothing when it would not arrive unchanged.
std::optional<int32_t> fits32(int64_t v) {
  // Refuses instead of truncating: 4294967297 cast to 32 bits would typically arrive as 1, which
  // is another provider's bit.
  if (v < INT32_MIN || v > INT32_MAX) return std::nullopt;
  return int32_t(v);
}

// A search refused before the library: no results, every provider not queried.
SubtitleSearchResponse refusedSearch(const QString& query, const MediaHashResult& hashes, const QString& why) {
  SubtitleSearchResponse r;
  r.rc = TPSF_ERR_INVALID_ARG;
  r.error = why;
  r.query = query;
  r.hashes = hashes;
  // The same three bits as in makeSearchResponse, so a refused search gives the caller the same
  // status rows as a real one; keep the two lists in step.
  for (int bit : {1, 2, 4})
    r.providerStatuses << SubtitleProviderStatus{bit, SubtitleSearchEngine::providerName(bit), 0, "not-queried", 0};
  return r;
}

// Lower case and without the dot, because sniffSubtitleExtension compares them with a lowercased
// suffix.
const QStringList kKnownExtensions = {"srt", "ass", "ssa", "vtt", "sub", "lrc"};

}  // namespace

// Takes a single bit, not a mask: a combined value such as 3 falls through to "Provider(3)".
QString SubtitleSearchEngine::providerName(int64_t bit) {
  switch (bit) {
    case 1: return "Shooter";
    case 2: return "OpenSubtitles";
    case 4: return "Subvault";
    case 8: return "Netease";
    default: return "Provider(" + QString::number(bit) + ")";
  }
}

QString SubtitleSearchEngine::version() const {
  return EngineQueue::sync(Lib::SubtitleFetch, [] {
    const char* v = tpsubfetch_version();
    return v ? QString::fromUtf8(v) : QString("?");
  });
}

void SubtitleSearchEngine::installIO() { ensureIO(); }

// Without a transport the flag stays unset, so the next search tries again. It is set in the same
// job, after the library has been given the transport.
bool SubtitleSearchEngine::ensureIO() {
  HostTransport t = installHostTransport();
  if (!t.io) return false;
  EngineQueue::sync(Lib::SubtitleFetch, [&] {
    tpsubfetch_set_io(static_cast<const quorvane_io*>(t.io));
    ioInstalled.store(true);
  });
  return true;
}

bool SubtitleSearchEngine::setHost(int64_t provider, const std::optional<QString>& baseURL) {
  auto p = fits32(provider);
  if (!p) return false;
  // The bytes live in this local until the job has run. No base URL reaches the library as null,
  // which is distinct from an empty string.
  const QByteArray url = baseURL ? baseURL->toUtf8() : QByteArray();
  return EngineQueue::sync(Lib::SubtitleFetch,
                           [&] { return tpsubfetch_set_host(*p, baseURL ? url.constData() : nullptr) == 0; });
}

// An empty path or a missing file gives an empty result. The two hashes are independent: if one
// fails, its string stays empty and the other is still used.
MediaHashResult SubtitleSearchEngine::hashLocalFile(const QString& path) const {
  MediaHashResult r;
  if (path.isEmpty()) return r;
  QFileInfo fi(path);
  if (!fi.exists()) return r;
  r.fileSize = fi.size() > 0 ? fi.size() : 0;
  const QByteArray p = path.toUtf8(), name = fi.fileName().toUtf8();
  EngineQueue::sync(Lib::MediaHash, [&] {
    // Both hash calls hand over their text through the same tpmhash_result(), so each result is
    // copied out before the next hash starts.
    if (tpmhash_shooter_file(p.constData(), name.constData()) == 0) r.shooterHash = fromC(tpmhash_result());
    if (tpmhash_opensubtitles_file(p.constData()) == 0) r.osdbHash = fromC(tpmhash_result());
  });
  return r;
}

SubtitleSearchResponse SubtitleSearchEngine::search(const std::optional<QString>& localFilePath, const QString& query,
                                                    const QString& language, int64_t providers) {
  if (!ioInstalled.load()) ensureIO();
  MediaHashResult hashes;
  if (localFilePath && !localFilePath->isEmpty() && QFileInfo::exists(*localFilePath))
    hashes = hashLocalFile(*localFilePath);
  QString q = query;
  // The file need not exist to supply a name: an empty query with "/media/Film.2020.mkv" searches
  // for "Film.2020.mkv".
  if (q.isEmpty() && localFilePath) q = QFileInfo(*localFilePath).fileName();
  auto mask = fits32(providers);
  // Checked after the hashing and the query fallback, so the refusal still carries both.
  if (!mask) return refusedSearch(q, hashes, "provider mask out of range");
  // Named locals, because the library gets raw pointers into them; temporaries would be gone
  // before the job runs.
  const QByteArray sh = hashes.shooterHash.toUtf8(), os = hashes.osdbHash.toUtf8(), qq = q.toUtf8(),
                   lang = language.toUtf8();
  auto orNull = [](const QByteArray& b) { return b.isEmpty() ? nullptr : b.constData(); };
  return EngineQueue::sync(Lib::SubtitleFetch, [&] {
    int32_t rc = tpsubfetch_search(orNull(sh), orNull(os), hashes.fileSize, orNull(qq), orNull(lang), *mask);
    // The result getters read the library's current state, so the response is built in the same
    // job as the search.
    return makeSearchResponse(rc, q, hashes);
  });
}

// Unlike search(), this passes the query on even when empty and takes the file size from the
// caller; the hashes are only copied into the response.
SubtitleSearchResponse SubtitleSearchEngine::searchSubvault(int64_t method, const QString& query, int64_t fileSize,
                                                            const QString& language, const MediaHashResult& hashes) {
  if (!ioInstalled.load()) ensureIO();
  const QByteArray qq = query.toUtf8(), lang = language.toUtf8();
  auto m = fits32(method);
  if (!m) return refusedSearch(query, hashes, "method out of range");
  return EngineQueue::sync(Lib::SubtitleFetch, [&] {
    int32_t rc = tpsubfetch_search_subvault(*m, qq.constData(), fileSize, lang.isEmpty() ? nullptr : lang.constData());
    return makeSearchResponse(rc, query, hashes);
  });
}

// Must be called from inside a SubtitleFetch job, right after the search whose rc it is given,
// since it reads everything else from the library.
SubtitleSearchResponse SubtitleSearchEngine::makeSearchResponse(int32_t rc, const QString& query,
                                                                const MediaHashResult& hashes) {
  SubtitleSearchResponse r;
  int n = tpsubfetch_result_count();
  for (int i = 0; i < (n > 0 ? n : 0); ++i) {
    SubtitleSearchItem it;
    // The id is the library's own index, the value download() expects.
    it.id = i;
    it.providerBit = tpsubfetch_result_provider(i);
    it.providerName = providerName(it.providerBit);
    it.filename = fromC(tpsubfetch_result_filename(i));
    if (it.filename.isEmpty()) it.filename = "Subtitle #" + QString::number(i + 1);
    it.language = fromC(tpsubfetch_result_language(i));
    it.ext = fromC(tpsubfetch_result_ext(i));
    it.remoteID = fromC(tpsubfetch_result_id(i));
    r.items << it;
  }
  for (int bit : {1, 2, 4}) {
    SubtitleProviderStatus s;
    s.providerBit = bit;
    s.providerName = providerName(bit);
    s.statusCode = tpsubfetch_provider_status(bit);
    const char* name = tpsubfetch_status_name(int32_t(s.statusCode));
    s.statusName = name ? QString::fromUtf8(name) : QString::number(s.statusCode);
    s.httpCode = tpsubfetch_provider_http_code(bit);
    r.providerStatuses << s;
  }
  r.error = fromC(tpsubfetch_last_error());
  r.httpCode = tpsubfetch_last_http_code();
  r.rc = rc;
  // Partial success counts: a non-zero rc with three items is still ok, while rc and error keep
  // telling what went wrong.
  r.ok = rc == 0 || !r.items.isEmpty();
  r.query = query;
  r.hashes = hashes;
  return r;
}

QList<SubtitleLanguageOption> SubtitleSearchEngine::supportedLanguages() const {
  return EngineQueue::sync(Lib::SubtitleFetch, [] {
    QList<SubtitleLanguageOption> out;
    int n = tpsubfetch_lang_count();
    for (int i = 0; i < (n > 0 ? n : 0); ++i) {
      SubtitleLanguageOption o{fromC(tpsubfetch_lang_iso6392(i)), fromC(tpsubfetch_lang_iso6391(i)),
                               fromC(tpsubfetch_lang_name(i))};
      // A language needs its iso6392 code and a name; one without an iso6391 code is kept. The
      // list can therefore be shorter than the library's count.
      if (o.iso6392.isEmpty() || o.name.isEmpty()) continue;
      out << o;
    }
    return out;
  });
}

// ---- download --------------------------------------------------------------------

QString SubtitleSearchEngine::defaultDownloadDirectory(QString* error) {
  // The runtime folder comes first, then the cache folder, then ~/.cache. The XDG values count
  // only as absolute paths; a relative one is passed over like an unset one.
  QString base;
  const char* run = std::getenv("XDG_RUNTIME_DIR");
  if (run && *run && run[0] == '/') {
    base = QString::fromLocal8Bit(run);
  } else {
    const char* cache = std::getenv("XDG_CACHE_HOME");
    const char* home = std::getenv("HOME");
    if (cache && *cache && cache[0] == '/')
      base = QString::fromLocal8Bit(cache);
    else if (home && *home)
      base = QString::fromLocal8Bit(home) + "/.cache";
  }
  if (base.isEmpty()) {
    if (error) *error = "no per-user folder (XDG_RUNTIME_DIR, XDG_CACHE_HOME and HOME unset)";
    return {};
  }
  QDir().mkpath(base);
  const QString dir = base + "/tp2027-subtitles";
  const QByteArray d = dir.toLocal8Bit();
  ::mkdir(d.constData(), 0700);
  // The mkdir result is ignored because the folder may exist from an earlier run; the checks below
  // decide whether it can be used. lstat does not follow links, so a symlink under this name is
  // refused.
  struct stat st;
  if (::lstat(d.constData(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    if (error) *error = dir + " is not a folder";
    return {};
  }
  if (st.st_uid != ::getuid()) {
    if (error) *error = dir + " is owned by another user";
    return {};
  }
  // Any group or other bit triggers the chmod: 0755 & 077 is 055, so the mode is reset, while 0700
  // gives 0 and is left alone.
  if ((st.st_mode & 077) && ::chmod(d.constData(), 0700) != 0) {
    if (error) *error = dir + " is open to other users";
    return {};
  }
  return dir;
}

QString SubtitleSearchEngine::sniffSubtitleExtension(const QByteArray& data, const QString& filename) {
  QString ext = QFileInfo(filename).suffix().toLower();
  // A known suffix wins over the content, but only with a name before it: a file called just
  // ".srt" is judged by its bytes.
  if (!QFileInfo(filename).completeBaseName().isEmpty() && kKnownExtensions.contains(ext)) return "." + ext;
  QStringDecoder dec(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  QString head = dec.decode(data.left(256));
  // Bytes that do not decode as UTF-8 get the default without a look for the markers.
  if (dec.hasError()) return ".srt";
  if (head.contains("[Script Info]")) return ".ass";
  if (head.contains("WEBVTT")) return ".vtt";
  return ".srt";
}

QString SubtitleSearchEngine::sanitizedSubtitleBaseName(const QString& name) {
  QString out;
  // Goes by code point, so a symbol outside the 16-bit range becomes one underscore, not two.
  // "Film: Part 1/2" turns into "Film_ Part 1_2"; with slashes replaced, the name cannot add a
  // folder level.
  for (char32_t c : name.toUcs4()) {
    QChar::Category cat = QChar::category(c);
    // These range tests rely on the order of QChar::Category, where marks and numbers are adjacent
    // and the letter categories are contiguous.
    bool alnum = (cat >= QChar::Mark_NonSpacing && cat <= QChar::Number_Other) ||
                 (cat >= QChar::Letter_Uppercase && cat <= QChar::Letter_Other);
    if (alnum || c == '.' || c == '_' || c == '-' || c == ' ')
      out += QString::fromUcs4(&c, 1);
    else
      out += '_';
  }
  return out.trimmed();
}

QString SubtitleSearchEngine::chooseExtension(const QString& reported, const QByteArray& data,
                                              const QString& filename) {
  static const QRegularExpression word("^[a-z0-9]+$");
  QString e = reported.toLower();
  if (e.startsWith('.')) e.remove(0, 1);
  // Any short word passes, not just the known extensions: ".SRT" becomes ".srt", while "x-subrip"
  // or an empty value falls back to sniffing.
  if (e.size() <= 5 && word.match(e).hasMatch()) return "." + e;
  return sniffSubtitleExtension(data, filename);
}

QString SubtitleSearchEngine::baseNameFor(const QString& filename) {
  QString f = filename;
  while (f.size() > 1 && f.endsWith('/')) f.chop(1);
  // Only the last suffix of the last component goes; a leading dot starts no extension.
  int slash = f.lastIndexOf('/');
  int dot = f.lastIndexOf('.');
  // "Show.S01E02.en.srt" loses only ".srt". In "a.b/c" the dot lies before the slash, so nothing
  // is cut and the result is "a.b_c".
  if (dot > slash + 1) f.truncate(dot);
  QString b = sanitizedSubtitleBaseName(f);
  return b.isEmpty() ? QString("subtitle") : b;
}

SubtitleDownloadResult SubtitleSearchEngine::download(int64_t index, const std::optional<QString>& toDirectory) {
  SubtitleDownloadResult r;
  QString dirError;
  // A failure here is held in dirError and reported only after the fetch, so a bad index or a
  // download error is named first.
  QString dir = toDirectory ? *toDirectory : defaultDownloadDirectory(&dirError);
  if (toDirectory) QDir().mkpath(dir);
  if (!ioInstalled.load()) ensureIO();
  return EngineQueue::sync(Lib::SubtitleFetch, [&] {
    int count = tpsubfetch_result_count();
    // Tested at 64 bits against the count, so the int32_t casts below cannot change the index.
    if (index < 0 || index >= count) {
      r.rc = 6;
      r.error = "subtitle index " + QString::number(index) + " out of range (0..<" + QString::number(count) + ")";
      return r;
    }
    int32_t rc = tpsubfetch_download(int32_t(index));
    if (rc != 0) {
      r.rc = rc;
      const char* e = tpsubfetch_last_error();
      r.error = e ? QString::fromUtf8(e) : "download failed (rc=" + QString::number(rc) + ")";
      return r;
    }
    size_t len = 0;
    const uint8_t* p = tpsubfetch_data(int32_t(index), &len);
    if (!p || len == 0 || len > size_t(INT64_MAX)) {
      r.rc = -1;
      r.error = "empty subtitle payload";
      return r;
    }
    // A deep copy, so the data no longer depends on the library's buffer.
    const QByteArray data(reinterpret_cast<const char*>(p), qsizetype(len));
    const QString reportedExt = fromC(tpsubfetch_result_ext(int32_t(index)));
    const char* fn = tpsubfetch_result_filename(int32_t(index));
    const QString filename = fn ? QString::fromUtf8(fn) : QString("subtitle");
    r.ext = chooseExtension(reportedExt, data, filename);
    if (dir.isEmpty()) {
      r.rc = -1;
      r.error = "write failed: " + dirError;
      return r;
    }
    // Eight characters of a random UUID keep repeated downloads of one title apart, in the form
    // "Film-1A2B3C4D.srt".
    const QString name = baseNameFor(filename) + "-" +
                         QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper().left(8) + r.ext;
    const QString path = QDir(dir).filePath(name);
    QSaveFile out(path);
    // QSaveFile writes to a temporary file and renames it on commit, so a failed write leaves no
    // partial subtitle at the final path.
    if (!out.open(QIODevice::WriteOnly) || out.write(data) != data.size() || !out.commit()) {
      r.rc = -1;
      r.error = "write failed: " + out.errorString();
      return r;
    }
    r.ok = true;
    r.rc = 0;
    r.fileURL = path;
    r.byteCount = data.size();
    r.error.clear();
    return r;
  });
}
