// Template scan, required and missing handler names, the known-handler table.
#include <algorithm>

#include "internal.h"

namespace tpnh {

// Rows must stay in ascending byte order, because tpnh_known_kind does a binary search. Uppercase
// sorts before lowercase, so "AIChatGPT" precedes "ActivateAITranscribeConnection", and
// "TestSMB2Connection" precedes "TestSMBConnection". A misplaced row could no longer be found by
// name.
const KnownRow known_tab[] = {
    {"AIChatGPT", "service"},
    {"ActivateAITranscribeConnection", "connection"},
    {"AddWatchlist", "service"},
    {"BlurContextMenu_CurrentPlaylistCommand", "shell"},
    {"BlurContextMenu_ShowFiltersCommand", "shell"},
    {"BlurContextMenu_ShowSortsCommand", "shell"},
    {"CancelNewServer", "builtin"},
    {"ColorPicker", "shell"},
    {"ConnectALLDEBRIDConnection", "connection"},
    {"ConnectJELLYFINConnection", "connection"},
    {"ConnectOneDriveBConnection", "connection"},
    {"ConnectOneDriveConnection", "connection"},
    {"ConnectPremiumizeConnection", "connection"},
    {"ConnectREALDEBRIDConnection", "connection"},
    {"ContextualEnqueue", "service"},
    {"DeleteNewProfile", "service"},
    {"DisconnectTPRC", "service"},
    {"DocumentPicker", "shell"},
    {"DownloadItem", "service"},
    {"DownloadURL", "service"},
    {"DynamicAdvanceMenu", "shell"},
    {"EditProfile", "service"},
    {"EnterEditMode", "builtin"},
    {"ExportJSON", "service"},
    {"FavoritesPage", "shell"},
    {"FileDeckUnifyFindFiles", "service"},
    {"FileDeckUnifyFindJackett", "service"},
    {"FileDeckUnifyFindRadarr", "service"},
    {"FileDeckUnifyFindSonarr", "service"},
    {"FileDeckUnifyFindTARVEL+", "service"},
    {"ImportJSON", "service"},
    {"IndexMediaContentConfig", "service"},
    {"IndexMediaContentLocal", "service"},
    {"JackettFind", "service"},
    {"LauncherLaunchUriAsync", "shell"},
    {"LiveTranscriptActionInitialize", "shell"},
    {"LiveTranslateActionInitialize", "shell"},
    {"LocalDocumentPicker", "shell"},
    {"LoginUser", "service"},
    {"MediaIndexTracked", "service"},
    {"MediaSessionsContextMenu", "shell"},
    {"NavigateToPage", "shell"},
    {"NetworkIndicator", "shell"},
    {"NetworkPageBackup", "service"},
    {"NetworkPageClear", "service"},
    {"NetworkPageContextMenu", "shell"},
    {"NetworkPageReload", "service"},
    {"NetworkPageRestore", "service"},
    {"NewServer", "builtin"},
    {"OpenMagnetURL", "service"},
    {"OpenURL", "service"},
    {"OtherContextMenu", "shell"},
    {"PageNavigation", "shell"},
    {"PeoplePageContextMenu", "shell"},
    {"PersonPageContextMenu", "shell"},
    {"PlaybackClearPlaybackHistory", "service"},
    {"PlaybackPageZentorSettings", "shell"},
    {"PlaylistsContextMenu", "shell"},
    {"QUORVANE_Code_Share", "shell"},
    {"ReloadPeople", "service"},
    {"ReloadSearch", "service"},
    {"RemoveAllPassword", "service"},
    {"RemoveWatchlist", "service"},
    {"ResetAppSettings", "builtin"},
    {"ResourceOptions", "shell"},
    {"ResourcesFind", "service"},
    {"ResourcesFindEpisode", "service"},
    {"ResourcesFindSeason", "service"},
    {"RuntimeConfigDelete", "service"},
    {"RuntimeConfigEdit", "service"},
    {"SaveNewProfile", "service"},
    {"SaveNewServer", "builtin"},
    {"ScanDLNAConnection", "connection"},
    {"ScanTPRCConnection", "connection"},
    {"SearchJackett", "service"},
    {"SearchPageContextMenu", "shell"},
    {"SerachPage", "shell"},
    {"SettingsContextMenu", "shell"},
    {"ShowPlaybackControlPage", "shell"},
    {"SignInYourAccount", "service"},
    {"StringReplacement_TotalUsers", "builtin"},
    {"StringReplacement_Version", "builtin"},
    {"SubtitleActionBrowse", "shell"},
    {"SubtitleDelayAdd", "shell"},
    {"SubtitleDelayMinus", "shell"},
    {"SubtitleDelayReset", "shell"},
    {"SubtitleDisable", "shell"},
    {"SubtitleSearchPanelSearch", "service"},
    {"TPRCContextMenu", "shell"},
    {"TagUnwatched", "service"},
    {"TagWatched", "service"},
    {"TestAITranscribeConnection", "connection"},
    {"TestASPNETConnection", "connection"},
    {"TestAria2Connection", "connection"},
    {"TestDropboxConnection", "connection"},
    {"TestDynamicAccesssorConnection", "connection"},
    {"TestEMBYConnection", "connection"},
    {"TestFTPConnection", "connection"},
    {"TestIPTVConnection", "connection"},
    {"TestJackettConnection", "connection"},
    {"TestKeyVaultConnection", "connection"},
    {"TestNFSConnection", "connection"},
    {"TestOneDriveBConnection", "connection"},
    {"TestPODCASTSConnection", "connection"},
    {"TestREALDEBRIDConnection", "connection"},
    {"TestRadarrConnection", "connection"},
    {"TestSFTPConnection", "connection"},
    {"TestSMB2Connection", "connection"},
    {"TestSMBConnection", "connection"},
    {"TestSonarrConnection", "connection"},
    {"TestSynologyConnection", "connection"},
    {"TestTPFSConnection", "connection"},
    {"TestTPMSConnection", "connection"},
    {"TestTPRCConnection", "connection"},
    {"TestWebDAVConnection", "connection"},
    {"ToggleReordering", "shell"},
    {"UserPageAdvanceMenu", "shell"},
    {"UserPageAppSettings", "shell"},
    {"UserPageLogout", "service"},
    {"UserPageRegister", "service"},
    {"UserPageReviewApp", "shell"},
    {"UserPageSignIn", "service"},
    {"UserPageWatchlist", "service"},
    {"UserPageZentorSettings", "shell"},
    {"ValidateDebridServiceSettings", "builtin"},
    {"ValidateMediaServerSettings", "builtin"},
    {"VideoFiltersReset", "shell"},
    {"ViewDetails", "shell"},
    {"WebBrowserSharingPage", "shell"},
    {"WebTransfer", "shell"},
};
const size_t known_n = sizeof known_tab / sizeof known_tab[0];

namespace {

// Hashes byte by byte with xor, then a multiply that wraps at 64 bits. Reading through unsigned
// char keeps bytes from 0x80 up from being sign-extended into the upper bits.
uint64_t fnv1a(std::string_view s) {
  uint64_t h = 0x14650fb0739d0383ull;
  for (unsigned char c : s) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  return h;
}

// Linear probing that ends at the name or at the first free slot. It relies on hm_inc keeping at
// least half the slots free, since a full table would loop forever on an unknown name. Slots are
// not removed one by one, so a free slot proves the name is absent.
ScanSlot* table_find(ScanData& d, std::string_view name) {
  size_t cap = d.table.size();
  if (!cap) return nullptr;
  // The mask works as a modulo because capacity is a power of two: with 256 slots, index 255 is
  // followed by 0.
  for (size_t i = fnv1a(name) & (cap - 1);; i = (i + 1) & (cap - 1)) {
    ScanSlot& s = d.table[i];
    if (!s.name.present()) return nullptr;
    if (s.name.view() == name) return &s;
  }
}

// Puts a slot in the first free place without looking for duplicates or growing. The caller must
// know that the name is new and that a power-of-two table with a free slot is ready.
void table_place(std::vector<ScanSlot>& t, ScanSlot&& slot) {
  size_t cap = t.size();
  for (size_t i = fnv1a(slot.name.view()) & (cap - 1);; i = (i + 1) & (cap - 1))
    if (!t[i].name.present()) {
      t[i] = std::move(slot);
      return;
    }
}

// Counts one reference to name; throws std::bad_alloc with the table unchanged.
void hm_inc(ScanData& d, std::string_view name) {
  if (ScanSlot* s = table_find(d, name)) {
    ++s->refs;
    return;
  }
  // Doubles until the table is at most half full after the insert. At 127 distinct names 256 slots
  // are enough (2 * 127 + 2 = 256); at 128 the need is 258, so it grows to 512.
  size_t cap = d.table.empty() ? 256 : d.table.size();
  while (cap < 2 * d.distinct + 2) cap *= 2;
  // Both allocations, this copy of the name and the larger table, happen before any slot is moved.
  // The moves cannot throw, which is how the table stays unchanged on failure.
  ScanSlot fresh{Str(name), 1};
  if (cap != d.table.size()) {
    std::vector<ScanSlot> grown(cap);
    for (ScanSlot& s : d.table)
      if (s.name.present()) table_place(grown, std::move(s));
    d.table.swap(grown);
  }
  table_place(d.table, std::move(fresh));
  ++d.distinct;
}

// The member name is matched without regard to case and the last match wins, but the value must be
// a string starting with exactly "NativeHandler". "NativeHandlerButton" qualifies, "nativehandler"
// does not.
bool is_handler_type(const tpjson::Value& obj) {
  tpjson::Value type;
  for (tpjson::Member m : obj.members())
    if (m.key.size() == 4 && eq_ci(m.key, "type")) type = m.value;
  if (!type.is_str()) return false;
  std::string_view t = type.get_str();
  return t.size() >= 13 && t.substr(0, 13) == "NativeHandler";
}

// Visits the tree depth first. Totals in d accumulate over templates, while count covers just the
// current call.
void walk(ScanData& d, const tpjson::Value& v, int depth, int64_t& count) {
  // Bounds the recursion and so the stack use: depth 512 is still visited, and anything below it
  // is skipped with a warning.
  if (depth > kScanDepth) {
    warn("scan: nesting deeper than %d skipped", kScanDepth);
    return;
  }
  if (v.is_arr()) {
    for (tpjson::Value e : v.elements()) walk(d, e, depth + 1, count);
    return;
  }
  if (!v.is_obj()) return;
  if (is_handler_type(v)) {
    ++d.nodes;
    ++count;
    tpjson::Value dv = prop_ci(v, "DefaultValue");
    // Each branch from here ends in either one more empty or one more reference, so nodes equals
    // empty plus the sum of all refs as long as no allocation fails.
    if (!dv || dv.is_null()) {
      ++d.empty;
    } else if (dv.is_ctn()) {
      warn("scan: DefaultValue is an object/array (legacy throws)");
      ++d.empty;
    } else {
      Str text;
      // The return value can be ignored because objects and arrays were handled above. Numbers and
      // booleans count by their text, so true becomes a reference to "true".
      scalar_text(dv, text);
      if (text.size() == 0) {
        // Names are handed out as C strings, so one with an embedded NUL would be cut short and
        // could pass for a different handler.
        ++d.empty;
      } else if (dv.is_str() && text.view().find('\0') != std::string_view::npos) {
        warn("scan: handler name with embedded NUL ignored");
        ++d.empty;
      } else {
        hm_inc(d, text.view());
      }
    }
  }
  // Handler nodes are descended into as well, so handlers nested inside another handler are
  // counted too.
  for (tpjson::Member m : v.members()) walk(d, m.value, depth + 1, count);
}

bool build_required() {
  ScanData& d = st().scan;
  // The list is reused while the scan generation it was built from is still current; a finished
  // scan or a reset raises the generation and forces a rebuild.
  if (d.required.valid && d.required.scan_gen == d.gen) return true;
  // Dropped before the rebuild, so an allocation failure leaves an invalid list to be retried on
  // the next call instead of a stale one.
  d.required.drop();
  try {
    std::vector<Str> names;
    names.reserve(d.distinct);
    for (const ScanSlot& s : d.table)
      if (s.name.present()) names.push_back(s.name.clone());
    // Table order depends on hashes and capacity. Sorting by bytes gives each index a stable
    // meaning for the same set of names.
    std::sort(names.begin(), names.end(), [](const Str& a, const Str& b) { return a.view() < b.view(); });
    d.required.names = std::move(names);
  } catch (const std::bad_alloc&) {
    return false;
  }
  d.required.valid = true;
  d.required.scan_gen = d.gen;
  return true;
}

bool build_missing() {
  State& s = st();
  ScanData& d = s.scan;
  // Also tied to the registry generation, because registering or removing a handler can change
  // what is missing without any new scan.
  if (d.missing.valid && d.missing.scan_gen == d.gen && d.missing.reg_gen == s.reg_gen) return true;
  d.missing.drop();
  if (!build_required()) return false;
  try {
    std::vector<Str> names;
    // Filtering the sorted required list keeps its order, so the missing names need no sort of
    // their own.
    for (const Str& n : d.required.names)
      if (!tpnh_is_registered(n.c_str())) names.push_back(n.clone());
    d.missing.names = std::move(names);
  } catch (const std::bad_alloc&) {
    return false;
  }
  d.missing.valid = true;
  d.missing.scan_gen = d.gen;
  d.missing.reg_gen = s.reg_gen;
  return true;
}

// Counters are 64-bit but the API returns int, so larger values stick at INT32_MAX instead of
// wrapping to negative.
int clamp_int(int64_t n) { return n > INT32_MAX ? INT32_MAX : static_cast<int>(n); }

}  // namespace

}  // namespace tpnh

using namespace tpnh;

TPNH_API void tpnh_scan_reset(void) {
  ScanData& d = st().scan;
  d.table.clear();
  d.table.shrink_to_fit();
  d.distinct = 0;
  d.nodes = 0;
  d.empty = 0;
  // The generation moves on while the counters return to zero, so a list built before the reset
  // cannot match again. Pointers returned by tpnh_required and tpnh_missing end with the two drops
  // below.
  ++d.gen;
  d.required.drop();
  d.missing.drop();
  clear_warnings();
}

// Adds one template to the running totals and returns the number of handler nodes in this template
// alone. Call tpnh_scan_reset first to start from zero.
TPNH_API int tpnh_scan_template(const char* json) {
  if (!json) return fail(TPNH_ERR_INVALID_ARG, "scan: NULL template");
  ScanData& d = st().scan;
  int64_t count = 0;
  try {
    tpjson::Document doc;
    if (!parse_json(json, "scan", tpjson::MODE_TEMPLATE, doc)) return TPNH_ERR_INVALID_ARG;
    size_t len = std::strlen(json);
    // Looks for anything but JSON whitespace after the parsed value. It warns once and goes on,
    // since the value itself was read.
    for (size_t i = doc.end_pos(); i < len; ++i) {
      char c = json[i];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') {
        warn("scan: trailing data after the JSON value at byte %zu ignored", doc.end_pos());
        break;
      }
    }
    if (!doc.root().is_obj()) warn("scan: template root is not an object (legacy cannot load it)");
    walk(d, doc.root(), 0, count);
  } catch (const std::bad_alloc&) {
    return oom();
  }
  // Raised after the walk so that the cached required and missing lists are rebuilt with the new
  // names.
  ++d.gen;
  return clamp_int(count);
}

TPNH_API int tpnh_scan_node_count(void) { return clamp_int(st().scan.nodes); }

TPNH_API int tpnh_scan_empty_count(void) { return clamp_int(st().scan.empty); }

TPNH_API int tpnh_required_count(void) {
  // Zero can mean either that no names were found or that the list could not be allocated.
  return build_required() ? static_cast<int>(st().scan.required.names.size()) : 0;
}

TPNH_API const char* tpnh_required(int index) {
  // The list is built on demand, so this works without calling tpnh_required_count first. The
  // pointer lasts until the list is dropped for a rebuild or a reset.
  if (!build_required()) return nullptr;
  const auto& v = st().scan.required.names;
  if (index < 0 || static_cast<size_t>(index) >= v.size()) return nullptr;
  return v[static_cast<size_t>(index)].c_str();
}

TPNH_API int tpnh_required_refs(const char* name) {
  if (!name) return 0;
  // Looks in the hash table directly, so it needs no sorted list; a name that was not scanned
  // gives 0.
  ScanSlot* s = table_find(st().scan, name);
  return s ? clamp_int(s->refs) : 0;
}

TPNH_API int tpnh_missing_count(void) {
  return build_missing() ? static_cast<int>(st().scan.missing.names.size()) : 0;
}

TPNH_API const char* tpnh_missing(int index) {
  if (!build_missing()) return nullptr;
  const auto& v = st().scan.missing.names;
  if (index < 0 || static_cast<size_t>(index) >= v.size()) return nullptr;
  return v[static_cast<size_t>(index)].c_str();
}

TPNH_API int tpnh_known_count(void) { return static_cast<int>(known_n); }

TPNH_API const char* tpnh_known_name(int index) {
  if (index < 0 || static_cast<size_t>(index) >= known_n) return nullptr;
  return known_tab[index].name;
}

TPNH_API const char* tpnh_known_kind(const char* name) {
  if (!name) return nullptr;
  std::string_view n(name);
  // Searches the half-open range from lo to hi, which shrinks every round until it is empty. The
  // comparison is by bytes and case-sensitive, matching the order of known_tab.
  size_t lo = 0, hi = known_n;
  while (lo < hi) {
    size_t mid = lo + (hi - lo) / 2;
    std::string_view m(known_tab[mid].name);
    if (m == n) return known_tab[mid].kind;
    if (m < n)
      lo = mid + 1;
    else
      hi = mid;
  }
  return nullptr;
}
