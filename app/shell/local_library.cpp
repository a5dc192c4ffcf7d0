/*
 * Reads a folder from disk and splits its entries in two: sub-folders go straight into the result
 * and are sorted here, while files are written to a JSON text and handed to the tpplfm folder
 * model. The model returns the files it presents in its own order along with an action code, and
 * only playable ones are kept. Names that had to be repaired for the model are turned back into
 * their on-disk bytes before paths are built. The extension lists serve as a second opinion on
 * files the model cannot classify.
 */
#include "local_library.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unordered_map>

#include "engine_call.h"
#include "tpjson.h"
#include "tpplfm.h"

namespace tpshell {

std::vector<BrowseItem> LocalListing::all() const {
  std::vector<BrowseItem> v = folders;
  v.insert(v.end(), files.begin(), files.end());
  return v;
}

namespace LocalMedia {
const std::vector<std::string> &videoExtensions() {
  // Entries are lower case without the dot, because isAudioVisualExtension lowers its argument and
  // compares whole strings.
  static const std::vector<std::string> v = {"mp4", "mkv", "mov", "avi", "m4v", "ts",
                                             "m2ts", "webm", "wmv", "flv", "mpg", "mpeg"};
  return v;
}
const std::vector<std::string> &audioExtensions() {
  static const std::vector<std::string> v = {"mp3", "flac", "aac", "m4a", "wav", "opus"};
  return v;
}
const std::vector<std::string> &allExtensions() {
  // Built once on first use from the two shorter lists, so an extension added to either also
  // appears here and in audioVisualExtensions.
  static const std::vector<std::string> v = [] {
    std::vector<std::string> a = videoExtensions();
    a.insert(a.end(), audioExtensions().begin(), audioExtensions().end());
    return a;
  }();
  return v;
}
const std::vector<std::string> &audioVisualExtensions() {
  static const std::vector<std::string> v = [] {
    std::vector<std::string> a = allExtensions();
    for (const char *e : {"3gp", "3g2", "asf", "divx", "f4v", "m2v", "mts", "mxf", "ogv", "ogm", "rm",
                          "rmvb", "vob", "mka", "ogg", "oga", "aif", "aiff", "ac3", "dts", "wma", "ape",
                          "amr", "au", "caf", "mp2", "mpa", "weba", "wv", "mk3d", "y4m"})
      a.emplace_back(e);
    return a;
  }();
  return v;
}
bool isAudioVisualExtension(const std::string &ext) {
  std::string low = ext;
  // The cast matters: tolower is undefined for negative char values, which bytes of non-ASCII
  // names can be.
  for (char &c : low) c = char(std::tolower(static_cast<unsigned char>(c)));
  const auto &v = audioVisualExtensions();
  return std::find(v.begin(), v.end(), low) != v.end();
}
}  // namespace LocalMedia

// Walks both names in step, comparing a digit run against a digit run as numbers and everything
// else byte by byte. Names that differ only in ASCII case or leading zeros are equivalent, neither
// being less than the other.
bool naturalLess(const std::string &a, const std::string &b) {
  size_t i = 0, j = 0;
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  auto fold = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c + 32) : c; };
  while (i < a.size() && j < b.size()) {
    if (digit(a[i]) && digit(b[j])) {
      // Leading zeros are skipped, then the run with fewer remaining digits is the smaller number;
      // equal lengths compare as text. "file9" precedes "file10" because 1 digit is fewer than 2,
      // and "007" equals "7". Nothing is converted to an integer, so long runs cannot overflow.
      size_t si = i, sj = j;
      while (si < a.size() && a[si] == '0') si++;
      while (sj < b.size() && b[sj] == '0') sj++;
      size_t ei = si, ej = sj;
      while (ei < a.size() && digit(a[ei])) ei++;
      while (ej < b.size() && digit(b[ej])) ej++;
      if (ei - si != ej - sj) return ei - si < ej - sj;
      int c = a.compare(si, ei - si, b, sj, ej - sj);
      if (c != 0) return c < 0;
      i = ei, j = ej;
      continue;
    }
    char x = fold(a[i]), y = fold(b[j]);
    // Comparing as unsigned puts non-ASCII bytes after ASCII whether or not char is signed.
    if (x != y) return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
    i++, j++;
  }
  // With everything equal so far, the name with less left over comes first, so "abc" precedes
  // "abcd".
  return a.size() - i < b.size() - j;
}

std::optional<LocalLibrary::Kind> LocalLibrary::kindFromRaw(int64_t raw) {
  // The bounds follow the Kind enum, 0 for video to 7 for unknown; a new enumerator needs a new
  // upper bound, or the cast would not cover it.
  if (raw < 0 || raw > 7) return std::nullopt;
  return Kind(raw);
}

LocalLibrary::Kind LocalLibrary::classify(const std::string &name) const {
  int code = onEngine(EngineQueue::Lib::FolderModel, [&] { return tpplfm_classify(name.c_str()); });
  // Codes outside 0 to 6, negative ones included, become unknown, which leaves the decision to the
  // extension in playableKind.
  return code >= 0 && code <= 6 ? Kind(code) : Kind::unknown;
}

bool LocalLibrary::playableKind(Kind k, const std::string &name) {
  switch (k) {
    case Kind::video:
    case Kind::audio:
    case Kind::cue:
      return true;
    // Only an unknown kind is judged by its extension, so "clip.ogv" can still pass; a name
    // without a dot or ending in one is refused.
    case Kind::unknown: {
      size_t dot = name.rfind('.');
      if (dot == std::string::npos || dot + 1 >= name.size()) return false;
      return LocalMedia::isAudioVisualExtension(name.substr(dot + 1));
    }
    default:
      return false;
  }
}

bool LocalLibrary::isPlayable(const std::string &name) const { return playableKind(classify(name), name); }

namespace {

std::string joinPath(const std::string &folder, const std::string &name) {
  // Avoids a double slash for the root folder: "/" and "a.mkv" give "/a.mkv".
  if (!folder.empty() && folder.back() == '/') return folder + name;
  return folder + "/" + name;
}
}  // namespace

LocalListing LocalLibrary::list(const std::string &folder) {
  LocalListing out;
  out.folder = folder;
  DIR *d = opendir(folder.c_str());
  if (!d) {
    // errno is saved first, since building the message could change it.
    int e = errno;
    std::string why = e == ENOENT    ? "The folder \u201c" + folder + "\u201d doesn\u2019t exist."
                      : e == ENOTDIR ? "\u201c" + folder + "\u201d is not a folder."
                      : e == EACCES  ? "You don\u2019t have permission to view the folder \u201c" + folder + "\u201d."
                                     : folder + ": " + std::strerror(e);
    out.action = "error";
    out.error = why;
    lastError_ = why;
    return out;
  }
  tpjson::Writer w(tpjson::Utf8::Replace);
  w.begin_object().key("items").begin_array();
  int64_t fileCount = 0;
  // Names that are not valid UTF-8 reach the model repaired; their own bytes are kept here.
  std::unordered_map<std::string, std::string> onDisk;
  // The descriptor belongs to d and is closed by closedir, so it must not be closed separately.
  int dfd = dirfd(d);
  while (dirent *ent = readdir(d)) {
    std::string name = ent->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    // If the stat fails, as for a dangling link, the entry is still passed on as a file, with size
    // and time set to -1 for unknown.
    bool have = fstatat(dfd, ent->d_name, &st, 0) == 0;  // follows links: a linked folder is a folder
    int64_t mtimeMs = -1;
    if (have) {
      int64_t ms = int64_t(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
      mtimeMs = ms;
    }
    if (have && S_ISDIR(st.st_mode)) {
      // Dot folders are dropped here because folders never reach the model, so its hiding cannot
      // apply to them.
      if (name[0] == '.') continue;
      BrowseItem b;
      b.name = name;
      b.path = joinPath(folder, name);
      b.isFolder = true;
      b.mtimeUnix = mtimeMs > 0 ? mtimeMs / 1000 : 0;
      b.runtimeType = "TPFS";
      out.folders.push_back(std::move(b));
      continue;
    }
    int64_t size = have ? int64_t(st.st_size) : -1;
    bool valid = tpjson::is_valid_utf8(name);
    std::string repaired = valid ? std::string() : tpjson::sanitize_utf8(name);
    w.begin_object()
        .member("folder", false)
        .member("mtime_ms", int64_t(mtimeMs > 0 ? mtimeMs : -1))
        .member("name", valid ? std::string_view(name) : std::string_view(repaired))
        .member("size", size)
        .end_object();
    if (!valid) onDisk.emplace(repaired, name);
    // Counts the files given to the model, before it hides or refuses any, as the base for
    // filteredOut.
    fileCount++;
  }
  closedir(d);
  w.end_array().end_object();
  std::string json = w.ok() ? w.take() : std::string("{}");

  std::stable_sort(out.folders.begin(), out.folders.end(),
                   [](const BrowseItem &a, const BrowseItem &b) { return naturalLess(a.name, b.name); });

  struct Presented {
    std::string name;
    int kind;
    int64_t size, mtimeMs;
  };
  struct Result {
    std::string action;
    std::optional<std::string> error;
    std::vector<Presented> files;
  };
  // All model calls sit in one engine call because each works on state the previous ones left
  // behind: the listing must be loaded before it is sorted, and sorted before it is read by index.
  // Names are copied into Presented, so no model pointer is used outside the call.
  Result r = onEngine(EngineQueue::Lib::FolderModel, [&] {
    Result res;
    tpplfm_set_backend_id("local");
    tpplfm_set_folder_path(folder.c_str());
    tpplfm_set_hidden_rules(nullptr, 0);
    int rc = tpplfm_load_listing(json.c_str());
    if (rc != 0) {
      const char *e = tpplfm_last_error();
      res.action = "error";
      res.error = e && *e ? std::string(e) : "rc=" + std::to_string(rc);
      return res;
    }
    tpplfm_sort(0, 0);
    switch (tpplfm_decide(0)) {
      case 0: res.action = "descend"; break;
      case 1: res.action = "open_files"; break;
      case 2: res.action = "open_disc"; break;
      case 3: res.action = "open_cue"; break;
      case 4: res.action = "empty"; break;
      default: res.action = "error"; break;
    }
    int32_t n = tpplfm_count();
    // A negative count is raised to zero first; converted directly to size_t it would request a
    // huge reservation.
    res.files.reserve(size_t(std::max(n, 0)));
    for (int32_t i = 0; i < n; i++)
      if (const char *nm = tpplfm_name(i))
        res.files.push_back({nm, tpplfm_classify(nm), tpplfm_size(i), tpplfm_mtime_ms(i)});
    return res;
  });
  out.action = r.action;
  if (r.error) {
    // A model error still leaves the folders found on disk in the result, with no files.
    out.error = r.error;
    lastError_ = *r.error;
  }
  out.files.reserve(r.files.size());
  for (auto &f : r.files) {
    Kind k = f.kind >= 0 && f.kind <= 6 ? Kind(f.kind) : Kind::unknown;
    if (!playableKind(k, f.name)) continue;
    // Swapped only after the playability check, which uses the name the model classified; the path
    // below needs the real bytes to open the file.
    if (auto it = onDisk.find(f.name); it != onDisk.end()) f.name = it->second;
    BrowseItem b;
    b.path = joinPath(folder, f.name);
    b.name = std::move(f.name);
    b.size = f.size > 0 ? f.size : 0;
    b.mtimeUnix = f.mtimeMs > 0 ? f.mtimeMs / 1000 : 0;
    b.url = b.path;
    b.runtimeType = "TPFS";
    out.files.push_back(std::move(b));
  }
  // Covers files the model left out as well as those refused above: 10 files on disk and 7 listed
  // give 3.
  out.filteredOut = fileCount - int64_t(out.files.size());
  return out;
}

}  // namespace tpshell
