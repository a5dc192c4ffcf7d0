/*
 * Reads the shell's records from parsed JSON, derives texts from them and hashes them. The lenient
 * helpers at the top accept numbers written as texts and turn missing or unsuitable values into
 * defaults, so the fromJson and fromParser functions rarely reject anything. HomeRow::fromJson
 * builds its cells through HomeCell::fromJson, while RemoteState::received folds one report into a
 * copy of the previous state. Several enums are converted by position, so their tables and range
 * checks must keep step with the enum order.
 */
#include "records.h"

#include <charconv>

#include "tpjson.h"

namespace tpshell {
namespace {

// A number, or a text holding a decimal number; none otherwise.
std::optional<double> lenientNumber(const tpjson::Value &v) {
  // Unsigned values are read as unsigned first, so those above INT64_MAX do not turn negative.
  if (v.is_num()) return v.is_int() ? double(v.is_uint() ? double(v.get_uint()) : double(v.get_sint())) : v.get_real();
  if (v.is_str()) {
    std::string_view s = v.get_str();
    double d = 0;
    auto r = std::from_chars(s.data(), s.data() + s.size(), d);
    // The whole text must be consumed: "1.5" is accepted, while "12px" and " 3" are not.
    // from_chars does not depend on the locale.
    if (r.ec == std::errc() && r.ptr == s.data() + s.size() && !s.empty()) return d;
  }
  return std::nullopt;
}

// Tries an exact integer, then an integer text, and only then goes through double. This order
// keeps large values exact, since a double cannot hold every integer above 2^53. "42" gives 42 in
// the second step, "2.7" gives 2 and "1e3" gives 1000 in the last.
std::optional<int64_t> lenientInt(const tpjson::Value &v) {
  if (v.is_sint() || (v.is_uint() && v.get_uint() <= uint64_t(INT64_MAX))) return v.get_sint();
  if (v.is_str()) {
    std::string_view s = v.get_str();
    int64_t i = 0;
    auto r = std::from_chars(s.data(), s.data() + s.size(), i);
    if (r.ec == std::errc() && r.ptr == s.data() + s.size() && !s.empty()) return i;
  }
  // The bounds lie just inside the int64 range, so the cast is defined. NaN and infinities, which
  // a text can yield, fail these comparisons too.
  if (auto d = lenientNumber(v); d && *d > -9.2e18 && *d < 9.2e18) return int64_t(*d);
  return std::nullopt;
}

// An empty text counts as absent here, unlike in field, so callers can supply a fallback with
// value_or.
std::optional<std::string> text(const tpjson::Value &v) {
  if (v.is_str() && !v.get_str().empty()) return std::string(v.get_str());
  return std::nullopt;
}

// Accepts a boolean, or any number or numeric text other than zero: 1 and "1" are true, but the
// text "true" is not a number and gives false.
bool flag(const tpjson::Value &v) {
  if (v.is_bool()) return v.get_bool();
  auto d = lenientNumber(v);
  return d && *d != 0;
}

// Anything but a text gives an empty string, so the caller cannot tell a missing member from an
// empty one.
std::string field(const tpjson::Value &obj, const char *name) {
  tpjson::Value v = obj.get(name);
  return v.is_str() ? std::string(v.get_str()) : std::string();
}

}  // namespace

// Folder names are shown unchanged. For files, "The.Show_S01.mkv" loses ".mkv" and becomes "The
// Show S01".
std::string BrowseItem::title() const {
  if (isFolder) return name;
  std::string t = name;
  // Path-extension removal: from the last "." on, unless the name is only a leading dot run.
  size_t dot = t.rfind('.');
  // A dot in first or last place does not start an extension, so ".hidden" keeps its letters and
  // only the dot becomes a space.
  if (dot != std::string::npos && dot > 0 && dot + 1 < t.size()) t.erase(dot);
  for (char &c : t)
    if (c == '.' || c == '_') c = ' ';
  return t;
}

// The range is checked before the cast, so a number outside the enum is never turned into one.
std::optional<ResumeAction> resumeActionFromRaw(int64_t raw) {
  if (raw < 0 || raw > 2) return std::nullopt;
  return ResumeAction(raw);
}

// The bound 15 goes with the 16 images in systemImage and the loop in allRowKinds; a new kind has
// to be added to all three.
std::optional<RowKind> rowKindFromRaw(int64_t raw) {
  if (raw < 0 || raw > 15) return std::nullopt;
  return RowKind(raw);
}

// Indexed directly by the enum value without a range check, so k must be one of the 16 kinds, as
// rowKindFromRaw ensures. The order of the names is the order of the kinds.
const char *systemImage(RowKind k) {
  static const char *const images[16] = {
      "play.circle", "sparkles", "film", "tv", "folder", "heart", "theatermasks", "square.stack",
      "questionmark.folder", "rectangle.stack", "star", "play.rectangle", "list.number",
      "square.grid.2x2", "music.note", "photo"};
  return images[int(k)];
}

const std::vector<RowKind> &allRowKinds() {
  static const std::vector<RowKind> all = [] {
    std::vector<RowKind> v;
    for (int i = 0; i < 16; i++) v.push_back(RowKind(i));
    return v;
  }();
  return all;
}

// Never fails: each member that is missing or of the wrong type gets a default. The season and
// episode stay optional, so an absent number remains distinct from 0.
HomeCell HomeCell::fromJson(const tpjson::Value &o) {
  HomeCell c;
  c.itemID = text(o.get("item_id")).value_or("");
  c.imdbID = text(o.get("imdb_id"));
  c.title = text(o.get("title")).value_or("(untitled)");
  c.year = lenientInt(o.get("year")).value_or(0);
  c.kind = lenientInt(o.get("kind")).value_or(0);
  c.posterURL = text(o.get("poster_url"));
  c.season = lenientInt(o.get("season"));
  c.episode = lenientInt(o.get("episode"));
  c.playable = flag(o.get("playable"));
  c.sourceCount = lenientInt(o.get("source_count")).value_or(0);
  int64_t ra = lenientInt(o.get("resume_action")).value_or(0);
  // Any value other than 1 or 2 means start, so an unknown action does not reject the cell as
  // resumeActionFromRaw would.
  c.resume = ra == 2 ? ResumeAction::finished : ra == 1 ? ResumeAction::resume : ResumeAction::start;
  c.resumePosition = lenientNumber(o.get("resume_position_s")).value_or(0);
  c.progress = lenientNumber(o.get("progress_fraction")).value_or(0);
  c.nextItemID = text(o.get("next_item_id"));
  c.library = lenientInt(o.get("library")).value_or(0);
  c.resolved = flag(o.get("resolved"));
  return c;
}

// Only a kind outside the known range rejects the row. A missing or unreadable kind is taken as 0
// and accepted.
std::optional<HomeRow> HomeRow::fromJson(const tpjson::Value &o) {
  auto kind = rowKindFromRaw(lenientInt(o.get("kind")).value_or(0));
  if (!kind) return std::nullopt;
  HomeRow r;
  r.index = lenientInt(o.get("index")).value_or(0);
  r.kind = *kind;
  r.key = field(o, "key");
  r.title = field(o, "title");
  tpjson::Value cells = o.get("cells");
  // The cells are taken all or none. A first pass checks that each element is an object, and only
  // then does the second one build them, so [{}, {}, 3] gives a row with no cells rather than two.
  // The row itself is still returned.
  bool allObjects = cells.is_arr();
  if (allObjects)
    for (tpjson::Value c : cells.elements()) allObjects = allObjects && c.is_obj();
  if (allObjects)
    for (tpjson::Value c : cells.elements()) r.cells.push_back(HomeCell::fromJson(c));
  r.truncated = flag(o.get("truncated"));
  return r;
}

namespace {
// The position of each text is its TemplateWidget value, because both functions below convert by
// index. Inserting a name means changing the enum at the same place and the count in the loop.
const char *const kWidgetRaw[] = {"PageGroup", "ToggleSwitch", "TextBox", "MultiValue", "Slider",
                                  "RuntimeConfig", "RuntimeConfigDisclosureIndicator",
                                  "RuntimeConfigDetailDisclosureButton", "NativeHandler",
                                  "NativeHandlerButton", "NativeHandlerDetailButton",
                                  "NativeHandlerDisclosureIndicator", "NativeHandlerPreProcess",
                                  "UIElement", "unsupported"};
}

// An unknown text gives nullopt; it is not mapped to the "unsupported" entry, which matches only
// its own name.
std::optional<TemplateWidget> templateWidgetFromRaw(const std::string &raw) {
  for (int i = 0; i < 15; i++)
    if (raw == kWidgetRaw[i]) return TemplateWidget(i);
  return std::nullopt;
}

const char *rawValue(TemplateWidget w) { return kWidgetRaw[int(w)]; }

// The index comes from the caller, not from the object. The type stays as the raw text, so a
// widget name that templateWidgetFromRaw does not know is still preserved in the node.
TemplateNode TemplateNode::fromParser(int64_t index, const tpjson::Value &o) {
  TemplateNode n;
  n.index = index;
  // Any other kind, a missing one included, makes the node an ordinary entry.
  n.isSection = field(o, "kind") == "section";
  n.depth = lenientInt(o.get("depth")).value_or(0);
  n.key = field(o, "key");
  n.type = field(o, "type");
  n.display = field(o, "display");
  n.text = field(o, "text");
  n.subtitle = field(o, "subtitle");
  n.placeholder = field(o, "placeholder");
  n.defaultValue = field(o, "default");
  n.icon = field(o, "icon");
  n.handler = field(o, "handler");
  n.url = field(o, "url");
  n.children = lenientInt(o.get("values_count")).value_or(0);
  n.section = field(o, "section");
  n.path = field(o, "path");
  return n;
}

// Returns a new state and leaves this one unchanged. What the report does not touch, such as
// deviceCode and lastError, carries over from the copy.
RemoteState RemoteState::received(const RemoteReport &r) const {
  RemoteState s = *this;
  s.datagrams++;
  s.playbackState = r.state;
  s.positionSeconds = double(r.positionMs) / 1000.0;
  // A report without a positive duration keeps the last known one, while the position is always
  // replaced.
  if (r.durationMs > 0) s.durationSeconds = double(r.durationMs) / 1000.0;
  s.uri = r.uri;
  s.imdbID = r.imdbID;
  // Cleared first, so the title of an earlier medium does not outlast its uri.
  s.title.reset();
  if (r.uri) {
    std::string u = *r.uri;
    while (u.size() > 1 && u.back() == '/') u.pop_back();
    size_t slash = u.rfind('/');
    // The title is the last path part after trailing slashes are dropped: "films/one.mkv/" gives
    // "one.mkv".
    s.title = slash == std::string::npos ? u : u.substr(slash + 1);
  }
  // A negative value means the volume is unknown. Otherwise the division drops the remainder, so
  // 755 permille shows as 75 percent.
  s.volumePercent = r.volumePermille < 0 ? std::nullopt : std::optional<int64_t>(r.volumePermille / 10);
  s.muted = r.muted < 0 ? std::nullopt : std::optional<bool>(r.muted != 0);
  // An absent or empty name keeps the previous command, so plain status reports do not erase it.
  if (r.commandName && !r.commandName->empty()) s.lastCommand = *r.commandName;
  return s;
}

std::string EngineVersions::remoteText(int64_t level, int64_t count) {
  return "contract " + std::to_string(level) + ", " + std::to_string(count) + " commands";
}

// The order here is the order of the lines. The hash of EngineVersions walks this same list, so a
// version added here is hashed without further change.
std::vector<std::pair<std::string, std::string>> EngineVersions::asLines() const {
  return {{"template-parse (tptpl_)", templateParse},
          {"home-rows (tphrm_)", homeRows},
          {"remote-control (tprc_)", remote},
          {"native-handlers (tpnh_)", handlers},
          {"template-fetch (tptf_)", templateFetch},
          {"item-store (tpis_)", itemStore},
          {"tpfs-file-client (tpfsc_)", fileClient},
          {"runtime-config-registry (tprch_)", tprch},
          {"folder-file-accessor (tpffa_)", tpffa},
          {"subtitle-fetch (tpsubfetch_)", subtitleFetch},
          {"protocol-clients (dlopen)", protocolClients},
          {"agent-control (tpctl_)", agentControl}};
}

}  // namespace tpshell

using tpshell::hashField;

// A field hashed here must also take part in equality, or two equal items could get different
// hashes and be missed in a hash table. The same holds for the hashes below.
size_t std::hash<tpshell::BrowseItem>::operator()(const tpshell::BrowseItem &b) const noexcept {
  size_t h = 0;
  hashField(h, b.name), hashField(h, b.path), hashField(h, b.isFolder), hashField(h, b.size);
  hashField(h, b.mtimeUnix), hashField(h, b.url), hashField(h, b.rawJSON), hashField(h, b.runtimeType);
  hashField(h, b.sourceID);
  return h;
}

size_t std::hash<tpshell::HomeCell>::operator()(const tpshell::HomeCell &c) const noexcept {
  size_t h = 0;
  hashField(h, c.itemID), hashField(h, c.imdbID), hashField(h, c.title), hashField(h, c.year);
  hashField(h, c.kind), hashField(h, c.posterURL), hashField(h, c.season), hashField(h, c.episode);
  hashField(h, c.playable), hashField(h, c.sourceCount), hashField(h, int(c.resume));
  hashField(h, c.resumePosition), hashField(h, c.progress), hashField(h, c.nextItemID);
  hashField(h, c.library), hashField(h, c.resolved);
  return h;
}

size_t std::hash<tpshell::HomeRow>::operator()(const tpshell::HomeRow &r) const noexcept {
  size_t h = 0;
  hashField(h, r.index), hashField(h, int(r.kind)), hashField(h, r.key), hashField(h, r.title);
  // Each cell goes in through its own hash in list order, followed by the number of cells.
  for (const auto &c : r.cells) tpshell::hashMix(h, std::hash<tpshell::HomeCell>{}(c));
  hashField(h, r.cells.size()), hashField(h, r.truncated);
  return h;
}

size_t std::hash<tpshell::TemplateNode>::operator()(const tpshell::TemplateNode &n) const noexcept {
  size_t h = 0;
  hashField(h, n.index), hashField(h, n.isSection), hashField(h, n.depth);
  // The loop runs over pointers, because a braced list of strings would copy each of them.
  for (const std::string *s : {&n.key, &n.type, &n.display, &n.text, &n.subtitle, &n.placeholder,
                               &n.defaultValue, &n.icon, &n.handler, &n.url})
    hashField(h, *s);
  hashField(h, n.children), hashField(h, n.section), hashField(h, n.path), hashField(h, n.parameter);
  return h;
}

size_t std::hash<tpshell::RemoteState>::operator()(const tpshell::RemoteState &s) const noexcept {
  size_t h = 0;
  hashField(h, s.deviceCode), hashField(h, s.playbackState), hashField(h, s.positionSeconds);
  hashField(h, s.durationSeconds), hashField(h, s.uri), hashField(h, s.imdbID), hashField(h, s.title);
  hashField(h, s.volumePercent), hashField(h, s.muted), hashField(h, s.lastCommand);
  // The datagram count is included, so a state normally hashes differently after each received
  // report, even if nothing else in it changed.
  hashField(h, s.datagrams), hashField(h, s.lastError);
  return h;
}

size_t std::hash<tpshell::EngineVersions>::operator()(const tpshell::EngineVersions &v) const noexcept {
  size_t h = 0;
  // Only the version texts are hashed; the labels are the same for every value.
  for (const auto &line : v.asLines()) hashField(h, line.second);
  return h;
}
