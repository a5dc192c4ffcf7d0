// Library operations of the agent table: the home rows, the saved sources and folder
// listings. They read application state on the GUI thread and never change it; a listing
// runs on the worker thread so the window stays responsive.
#include <QDir>
#include <QFileInfo>
#include <QString>

#include <cctype>

#include "agent_backend.h"
#include "agent_operations.h"
#include "local_library.h"
#include "recent_items.h"
#include "shell_state.h"
#include "source_manager.h"

namespace tpshell {

// Works on plain rows and text, without a ShellState. Rows and cells keep their order; with no
// rows the reply is still ok and carries an empty list.
tpjson::MValue agentHomeReply(const std::vector<HomeRow> &rows, const std::string &stats) {
  tpjson::MValue list = aj::array();
  for (const HomeRow &r : rows) {
    tpjson::MValue items = aj::array();
    for (const HomeCell &c : r.cells) {
      tpjson::MValue o = aj::object();
      o.set("id", aj::str(c.itemID));
      o.set("title", aj::str(c.title));
      o.set("year", aj::integer(c.year));
      o.set("playable", aj::boolean(c.playable));
      o.set("progress", aj::num(c.progress));
      o.set("resume_position", aj::num(c.resumePosition));
      o.set("resolved", aj::boolean(c.resolved));
      items.push(std::move(o));
    }
    tpjson::MValue o = aj::object();
    o.set("index", aj::integer(r.index));
    // Sent as the enum's number, so renumbering the kinds would change the reply for its readers.
    o.set("kind", aj::integer(int64_t(r.kind)));
    o.set("key", aj::str(r.key));
    o.set("title", aj::str(r.title));
    o.set("truncated", aj::boolean(r.truncated));
    o.set("items", std::move(items));
    list.push(std::move(o));
  }
  tpjson::MValue o = aj::object();
  o.set("ok", aj::boolean(true));
  o.set("stats", aj::str(stats));
  o.set("rows", std::move(list));
  return o;
}

namespace {

// The folder of the local listing shown, else the remembered last folder.
std::optional<std::string> localFolder(ShellState &s) {
  if (s.localListing()) return s.localListing()->folder;
  return s.recents().lastFolder();
}

// Compared as QString so that letters beyond ASCII match too; a bytewise tolower would miss "É"
// against "é" in UTF-8.
bool equalsIgnoringCase(const std::string &a, const std::string &b) {
  return QString::fromStdString(a).compare(QString::fromStdString(b), Qt::CaseInsensitive) == 0;
}

}  // namespace

// Reads live shell state, so getSources runs it through replyOnMain. With nothing selected or no
// known local folder the members are present as empty strings.
tpjson::MValue agentSourcesReply(ShellState &s) {
  tpjson::MValue list = aj::array();
  // Names and places only: user names, passwords, keys and settings stay out.
  for (const MediaSource &m : s.sources()) {
    tpjson::MValue o = aj::object();
    o.set("id", aj::str(m.id));
    o.set("name", aj::str(m.displayName));
    o.set("runtime_type", aj::str(m.runtimeType));
    o.set("url", aj::str(m.serverURL));
    o.set("folder", aj::str(m.folder));
    list.push(std::move(o));
  }
  tpjson::MValue recent = aj::array();
  for (const std::string &f : s.recentFiles()) recent.push(aj::str(f));
  tpjson::MValue o = aj::object();
  o.set("ok", aj::boolean(true));
  o.set("selected_id", aj::str(s.selectedSource() ? s.selectedSource()->id : std::string()));
  o.set("sources", std::move(list));
  o.set("local_folder", aj::str(localFolder(s).value_or("")));
  o.set("recent_files", std::move(recent));
  return o;
}

// The first source in list order that fits in any of the three ways wins, so a text equal to the
// type of several sources picks the earliest of them. The id has to match exactly, while name and
// type ignore case. The result is a copy, so browse can carry it off the GUI thread.
std::optional<MediaSource> agentMatchSource(const std::vector<MediaSource> &sources, const std::string &text) {
  for (const MediaSource &m : sources) {
    if (text == m.id || equalsIgnoringCase(text, m.displayName) || equalsIgnoringCase(text, m.runtimeType))
      return m;
  }
  return std::nullopt;
}

tpjson::MValue agentBrowseItem(const BrowseItem &item, bool local) {
  tpjson::MValue o = aj::object();
  o.set("name", aj::str(item.name));
  o.set("path", aj::str(item.path));
  o.set("is_folder", aj::boolean(item.isFolder));
  o.set("size", aj::integer(item.size));
  o.set("mtime_unix", aj::integer(item.mtimeUnix));
  // The item's own URL comes first; without one, a local item gives its path and an item of a
  // saved source an empty string.
  o.set("url", aj::str(item.url ? *item.url : local ? item.path : std::string()));
  return o;
}

namespace {

// The lambda reads the rows and the stats in the same hop, so both describe one moment of the
// shell's state.
int getHome(void *ud, char **reply, size_t *len) {
  return AgentControlBridge::replyOnMain(
      ud, [](ShellState &s) { return agentHomeReply(s.homeRows(), s.homeStats()); }, reply, len);
}

int getSources(void *ud, char **reply, size_t *len) {
  return AgentControlBridge::replyOnMain(ud, [](ShellState &s) { return agentSourcesReply(s); }, reply, len);
}

// What browse needs from the shell, gathered in one hop. The folder and the source are copies,
// while manager is a borrowed pointer to the shell's own.
struct BrowseContext {
  SourceManager *manager = nullptr;
  std::optional<std::string> localFolder;
  std::optional<MediaSource> match;
};

// After one hop for the shell's data, the listing takes one of two routes: a local folder through
// a LocalLibrary, or a saved source through the SourceManager. When a listing fails, the reason is
// written as the reply text while the return code names the kind of failure.
int browse(void *ud, const char *source, const char *path, char **reply, size_t *len) {
  std::shared_ptr<AgentControlBridge> b = AgentControlBridge::from(ud);
  if (!b || !source) return agentBadArguments;
  const std::string src = agentTrimmed(QString::fromUtf8(source).toStdString());
  const std::string where = path ? QString::fromUtf8(path).toStdString() : std::string("/");
  b->info("browse source='" + src + "' path='" + where + "'");
  std::optional<BrowseContext> ctx = b->onMain([src](ShellState &s) {
    BrowseContext c;
    c.manager = &s.sourceManager();
    c.localFolder = localFolder(s);
    c.match = agentMatchSource(s.sources(), src);
    return c;
  });
  if (!ctx) return agentNoAnswer;

  // Decided ahead of the saved sources, so a source named "local" is not reached by that name. The
  // empty check has to come before src[0] is looked at.
  const bool local = QString::fromStdString(src).toLower() == "local" || (!src.empty() && src[0] == '/');
  tpjson::MValue o = aj::object();
  tpjson::MValue items = aj::array();
  if (local) {
    std::string folder;
    if (src[0] == '/') {
      folder = src;
    } else {
      // The path lies inside the local root (the folder shown, else the last one, else
      // home): ".." never leads above it.
      const QString root = QDir::cleanPath(
          QString::fromStdString(ctx->localFolder ? *ctx->localFolder : QDir::homePath().toStdString()));
      // Cleaning resolves the dots before the test: with root /data/films, path "a/../b" gives
      // /data/films/b and passes, while "../x" gives /data/x and is refused.
      const QString inside = QDir::cleanPath(root + "/" + QString::fromStdString(where));
      // The slash is added so that /data/films2 does not pass as inside /data/films. Root "/"
      // already ends in one, and "//" would match no cleaned path.
      auto within = [](const QString &p, const QString &r) { return p == r || p.startsWith(r == "/" ? r : r + "/"); };
      if (!within(inside, root)) {
        const std::string why = "'path' leads outside the local folder " + root.toStdString();
        if (agentWriteReplyBytes(why, reply, len) != agentOK) return agentNoMemory;
        return agentBadArguments;
      }
      folder = inside.toStdString();
    }
    // A library of its own: the shell's keeps the GUI thread's last error.
    LocalLibrary library;
    LocalListing listing = library.list(folder);
    if (listing.error) {
      // A lookup that finds nothing is not a listing.
      const bool missing = !QFileInfo::exists(QString::fromStdString(folder));
      const std::string why = (missing ? "no folder " : "cannot list ") + agentEcho(folder) + ": " + *listing.error;
      if (agentWriteReplyBytes(why, reply, len) != agentOK) return agentNoMemory;
      return missing ? agentNothing : agentBadReply;
    }
    for (const BrowseItem &i : listing.folders) items.push(agentBrowseItem(i, true));
    for (const BrowseItem &i : listing.files) items.push(agentBrowseItem(i, true));
    o.set("ok", aj::boolean(!listing.error));
    o.set("source", aj::str("local"));
    o.set("path", aj::str(listing.folder.empty() ? folder : listing.folder));
    o.set("items", std::move(items));
    return agentWriteReplyJSON(o, reply, len);
  }
  // An empty source is turned away even if a match came back, since it would equal a saved source
  // whose name is empty.
  if (src.empty() || !ctx->match) return agentNothing;
  // Stop joins this worker before the shell and its source manager go.
  BrowseOutcome r = ctx->manager->browse(*ctx->match, where == "/" ? std::string() : where, "");
  if (r.error) {
    // The source's server failed the listing.
    const std::string why = ctx->match->displayName + ": " + *r.error;
    if (agentWriteReplyBytes(why, reply, len) != agentOK) return agentNoMemory;
    return agentUpstream;
  }
  for (const BrowseItem &i : r.items) items.push(agentBrowseItem(i, false));
  o.set("ok", aj::boolean(!r.error));
  o.set("source", aj::str(ctx->match->displayName));
  o.set("source_id", aj::str(ctx->match->id));
  o.set("runtime_type", aj::str(ctx->match->runtimeType));
  o.set("path", aj::str(where));
  o.set("error", aj::str(r.error.value_or("")));
  o.set("items", std::move(items));
  return agentWriteReplyJSON(o, reply, len);
}

}  // namespace

// The slot functions have internal linkage and are reached through this table, so their parameters
// must fit the slot types. The table's other slots are left as they were.
void agentFillLibrarySlots(tpctl_backend &t) {
  t.get_home = getHome;
  t.get_sources = getSources;
  t.browse = browse;
}

}  // namespace tpshell
