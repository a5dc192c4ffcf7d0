// JSON-RPC 2.0 tool endpoint at "/mcp": initialize, ping, notifications, tools/list
// and tools/call over the backend table.
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tpjson.h"
#include "tpctl_args.h"
#include "tpctl_internal.h"

namespace {

// One argument of a tool. The type string does double duty: tools/list prints it in the input
// schema and arg_refusal() compares it with five names ("string", "integer", "number", "boolean",
// "object"); any other spelling would be advertised but not checked.
struct ToolProp {
  const char* name;
  const char* type;
  bool required;
  const char* description;
};

// One row of the tool table. The row is found by name, while the slot ties it to a backend
// callback and to a case in mcp_handle_tools_call(), so the three have to agree.
struct Tool {
  // Position of the tool's callback in tpctl_backend, counted in pointers from get_state.
  // slot_ptr() uses it to test for presence and the switch uses it to choose the call.
  int slot;
  const char* name;
  // Decides three things: whether a read-only caller sees the tool in tools/list, whether it may
  // call it, and the readOnlyHint sent to clients. Marking a state-changing tool true would open
  // it to read-only callers.
  bool read_only;
  const char* description;
  // Rows with fewer than four arguments leave the rest zeroed, and loops stop at the first null
  // name. A full row, such as slot 10, has no terminator and ends with the array bound instead.
  ToolProp props[4];
};

// Adding a tool takes a row here, the matching callback position in tpctl_backend and a case in
// the switch of mcp_handle_tools_call(). The array size is written out, so it has to grow too: a
// row short would leave a zeroed entry with a null name, which the name comparison there cannot
// take.
const Tool kTools[23] = {
    {0, "player_get_state", true,
     "Get current playback state (media URL, playing, position, duration, rate, volume, tracks).", {}},
    {1, "player_open", false, "Open a media file or URL in the player.",
     {{"url", "string", true, "Media URL or local path to open"},
      {"options", "object", false, "Optional open options (headers, start_sec, etc.)"}}},
    {2, "player_play_pause", false, "Control play/pause state of the player.",
     {{"action", "string", false, "One of 'play', 'pause', or 'toggle' (default: 'toggle')"}}},
    {3, "player_seek", false, "Seek playback to a position in seconds.",
     {{"seconds", "number", true, "Target position in seconds"},
      {"accurate", "boolean", false, "Use frame-accurate seek when true"}}},
    {4, "player_set_rate", false, "Set playback speed multiplier (e.g. 1.0, 1.5, 2.0).",
     {{"rate", "number", true, "Playback rate multiplier"}}},
    {5, "player_set_volume", false, "Set audio volume (0-100) and/or mute flag.",
     {{"volume", "integer", false, "Volume percentage 0..100"}, {"muted", "boolean", false, "Mute state"}}},
    {6, "player_get_tracks", true, "List available video, audio, and subtitle tracks.", {}},
    {7, "player_select_track", false, "Select an active audio, subtitle, or video track by index (-1 disables subtitle).",
     {{"kind", "string", true, "Track kind: 'audio', 'subtitle', or 'video'"},
      {"index", "integer", true, "Track index (-1 to disable)"}}},
    {8, "player_get_chapters", true, "List chapters of the current media.", {}},
    {9, "player_jump_chapter", false, "Jump playback to a chapter index.",
     {{"index", "integer", true, "Zero-based chapter index"}}},
    {10, "player_search_subtitles", true, "Search online/local subtitles via subtitle finder.",
     {{"query", "string", false, "Title or filename query"},
      {"lang", "string", false, "Language code (e.g. en, zh)"},
      {"hash", "string", false, "Media hash (Shooter / OpenSubtitles)"},
      {"imdb_id", "string", false, "IMDb identifier (e.g. tt0133093)"}}},
    {11, "player_load_subtitle", false, "Load an external subtitle file or URL.",
     {{"path", "string", true, "Subtitle file path or URL"}}},
    {12, "player_set_subtitle_delay", false, "Adjust subtitle synchronization delay in milliseconds.",
     {{"delay_ms", "integer", true, "Subtitle delay offset in milliseconds"}}},
    {13, "player_get_home", true, "Get player home screen rows and continue-watching items.", {}},
    {14, "player_get_sources", true, "List configured media sources (SMB, WebDAV, DLNA, Jellyfin, local, etc.).", {}},
    {15, "player_browse", true, "Browse items in a configured media source path.",
     {{"source", "string", true, "Source identifier or name"},
      {"path", "string", false, "Directory path inside the source"}}},
    {16, "player_template_render", true, "Render a server-driven UI template (SetttingsGroup) page.",
     {{"name", "string", true, "Template name (e.g. 'settings', 'home')"},
      {"page", "integer", false, "Page index (default 0)"}}},
    {17, "player_template_click", false, "Invoke a click or value change on a rendered template node.",
     {{"path", "string", true, "Template node path"}, {"value", "string", false, "Optional JSON or string value"}}},
    {18, "player_menu_invoke", false, "Invoke a dynamic menu native handler or path.",
     {{"handler", "string", true, "Handler name or menu path"}, {"args", "object", false, "Optional JSON arguments"}}},
    {19, "player_capture_frame", true,
     "Capture the currently presented decoded video frame (with subtitles) as a PNG image.", {}},
    {20, "player_capture_ui", true, "Capture the player application window UI as a PNG image.", {}},
    {21, "player_get_logs", true, "Fetch recent diagnostic logs from the player.",
     {{"limit", "integer", false, "Maximum number of recent log entries (1..2000)"}}},
    {22, "player_custom_action", false, "Invoke a platform-specific custom action on the player backend.",
     {{"name", "string", true, "Custom action name"}, {"args", "object", false, "Optional JSON arguments"}}},
};

// Reads a callback as a plain pointer so that its presence can be tested by number. This holds
// only while tpctl_backend keeps its callbacks contiguous from get_state on and in slot order:
// with 8-byte pointers, slot 3 is read 24 bytes past get_state and must be seek.
const void* slot_ptr(const tpctl_backend& be, int slot) {
  const void* p;
  // memcpy copies the pointer's bytes, which avoids reading a function pointer through an object
  // pointer type. The result is compared with null and not called.
  std::memcpy(&p, reinterpret_cast<const char*>(&be) + offsetof(tpctl_backend, get_state) + size_t(slot) * sizeof(void*),
              sizeof p);
  return p;
}

// Used for every JSON-RPC reply. Error messages cut at a fixed byte count can end inside a
// multibyte character, and backend text may hold any bytes, so the UTF-8 mode chosen here matters.
tpjson::Writer new_writer() { return tpjson::Writer(tpjson::Utf8::Replace); }

// Echoes the id in the type it came in. Unsigned is tried before signed so that values above
// INT64_MAX keep their value; a missing or null id is written as null, which is how requests
// refused before their id is known get answered.
void add_jsonrpc_id(tpjson::Writer& w, tpjson::Value id) {
  w.key("id");
  if (id.is_str()) w.string(id.get_str());
  else if (id.is_uint()) w.uint64(id.get_uint());
  else if (id.is_sint()) w.int64(id.get_sint());
  else w.null();
}

// Turns the finished writer into the HTTP response. The JSON is built apart from out, so a failed
// writer can still be replaced by a whole 500 reply with no half-written body before it.
void finish(tpjson::Writer& w, tpctl_buf* out) {
  if (!w.ok()) {
    tpctl_http_build_json_err(out, 500, "internal_error", "Failed to serialize JSON-RPC response", nullptr);
    return;
  }
  const std::string& s = w.str();
  tpctl_http_build_response(out, 200, nullptr, TPCTL_JSON_CT, nullptr, s.data(), s.size());
}

// JSON-RPC failures travel inside an HTTP 200 reply, since finish() sets the status; clients have
// to look at the "error" member and not at the HTTP status.
void send_jsonrpc_error(tpctl_buf* out, tpjson::Value id, int code, const char* message) {
  auto w = new_writer();
  w.begin_object().member("jsonrpc", "2.0");
  add_jsonrpc_id(w, id);
  w.key("error").begin_object().member("code", code).member("message", message ? message : "Error");
  w.end_object().end_object();
  finish(w, out);
}

// Wraps text as the single content item of a tool result. Failures of the tool itself come this
// way with isError set, while malformed or forbidden calls use send_jsonrpc_error(). A null text
// becomes "{}", and isError is left out on success.
void send_tool_text_result(tpctl_buf* out, tpjson::Value id, const char* text, size_t len, bool is_error) {
  auto w = new_writer();
  w.begin_object().member("jsonrpc", "2.0");
  add_jsonrpc_id(w, id);
  w.key("result").begin_object().key("content").begin_array();
  w.begin_object().member("type", "text").key("text");
  if (text) w.string(std::string_view(text, len));
  else w.string("{}");
  w.end_object().end_array();
  if (is_error) w.member("isError", true);
  w.end_object().end_object();
  finish(w, out);
}

// For NUL-terminated text such as literals and tpctl_strerror() results. Backend replies with a
// known length go straight to send_tool_text_result().
void send_tool_text(tpctl_buf* out, tpjson::Value id, const char* text, bool is_error) {
  send_tool_text_result(out, id, text, text ? std::strlen(text) : 0, is_error);
}

// Sends PNG bytes as base64 inside the JSON, so the reply holds four characters for each three
// image bytes. The caller keeps ownership of png; the encoded copy is freed here.
void send_tool_image_result(tpctl_buf* out, tpjson::Value id, const uint8_t* png, size_t len) {
  size_t b64_len = 0;
  char* b64 = tpctl_base64_encode(png, len, &b64_len);
  if (!b64) {
    send_tool_text(out, id, "Out of memory encoding PNG", true);
    return;
  }
  auto w = new_writer();
  w.begin_object().member("jsonrpc", "2.0");
  add_jsonrpc_id(w, id);
  w.key("result").begin_object().key("content").begin_array();
  w.begin_object()
      .member("type", "image")
      .member("mimeType", "image/png")
      .member("data", std::string_view(b64, b64_len))
      .end_object();
  w.end_array().end_object().end_object();
  // The encoded text is released before finish(), which relies on the writer already holding its
  // own copy.
  std::free(b64);
  finish(w, out);
}

// Compact text of a value; empty optional for a missing value or JSON null.
bool serialize_val_or_null(tpjson::Value v, std::string* out) {
  // False stands for a missing value, a JSON null or a failed serialization alike. Callers then
  // overwrite *out with their own default, "{}" or "null", so its content after false is not used.
  if (!v || v.is_null()) return false;
  bool ok = true;
  *out = tpjson::to_string(v, tpjson::Utf8::Pass, &ok);
  return ok;
}

// The protocol version is a constant and the client's params are not passed in, so nothing is
// negotiated. Empty configured names fall back to the built-in ones.
void mcp_handle_initialize(const tpctl_view& v, tpjson::Value id, tpctl_buf* out) {
  auto w = new_writer();
  w.begin_object().member("jsonrpc", "2.0");
  add_jsonrpc_id(w, id);
  w.key("result").begin_object().member("protocolVersion", "2024-11-05");
  w.key("capabilities").begin_object().key("tools").begin_object().member("listChanged", false).end_object().end_object();
  w.key("serverInfo")
      .begin_object()
      .member("name", v.cfg.server_name.empty() ? TPCTL_DEFAULT_NAME : v.cfg.server_name.c_str())
      .member("version", v.cfg.product_version.empty() ? TPCTL_VERSION : v.cfg.product_version.c_str())
      .end_object();
  w.end_object().end_object();
  finish(w, out);
}

void mcp_handle_ping(tpjson::Value id, tpctl_buf* out) {
  auto w = new_writer();
  w.begin_object().member("jsonrpc", "2.0");
  add_jsonrpc_id(w, id);
  w.key("result").begin_object().end_object().end_object();
  finish(w, out);
}

// Lists what this caller can use. Read-only callers do not get the changing tools, and with a
// backend attached, tools whose callback is null are dropped. With no backend the callback test is
// skipped, so the tools are still listed although a call to one answers with an isError result.
void mcp_handle_tools_list(const tpctl_view& v, tpjson::Value id, int read_only, tpctl_buf* out) {
  auto w = new_writer();
  w.begin_object().member("jsonrpc", "2.0");
  add_jsonrpc_id(w, id);
  w.key("result").begin_object().key("tools").begin_array();
  for (const Tool& t : kTools) {
    if (read_only && !t.read_only) continue;
    if (v.has_backend && !slot_ptr(v.be, t.slot)) continue;
    w.begin_object().member("name", t.name).member("description", t.description);
    w.key("inputSchema").begin_object().member("type", "object").key("properties").begin_object();
    // "properties" and "required" are written even when empty, so a tool without arguments still
    // has a complete object schema. Two passes are needed because the required names go into a
    // separate array.
    for (const ToolProp& p : t.props) {
      if (!p.name) break;
      w.key(p.name).begin_object().member("type", p.type).member("description", p.description).end_object();
    }
    w.end_object().key("required").begin_array();
    for (const ToolProp& p : t.props) {
      if (!p.name) break;
      if (p.required) w.string(p.name);
    }
    w.end_array().end_object();
    w.key("annotations").begin_object().member("readOnlyHint", t.read_only).end_object();
    w.end_object();
  }
  w.end_array().end_object().end_object();
  finish(w, out);
}

std::string str_of(tpjson::Value v) { return std::string(v.get_str()); }

// Why an optional argument cannot be taken: a type other than the declared one (the
// required ones have their own words). Empty when it can.
std::string arg_refusal(const ToolProp& p, tpjson::Value a) {
  // Required arguments are checked in the switch of mcp_handle_tools_call(), where some of them
  // also accept an alias; refusing them here would put a generic message ahead of the specific
  // one.
  if (p.required) return "";
  std::string name = std::string("'") + p.name + "'";
  if (std::strcmp(p.type, "string") == 0) return a.is_str() ? "" : name + " must be a string";
  if (std::strcmp(p.type, "integer") == 0) return a.is_int() ? "" : name + " must be an integer";
  if (std::strcmp(p.type, "number") == 0) return a.is_num() ? "" : name + " must be a number";
  if (std::strcmp(p.type, "boolean") == 0) return a.is_bool() ? "" : name + " must be true or false";
  if (std::strcmp(p.type, "object") == 0) return a.is_obj() ? "" : name + " must be an object";
  return "";
}

// Runs the checks from general to specific: params, tool name, read-only permission, callback
// presence, argument types, then the per-tool checks in the switch. Each refusal sends one
// response and returns before the backend is called, so no reply buffer exists yet on those paths.
void mcp_handle_tools_call(const tpctl_view& v, tpjson::Value id, tpjson::Value params, int read_only,
                           tpctl_buf* out) {
  if (!params.is_obj()) return send_jsonrpc_error(out, id, -32602, "Invalid params: expected object");
  tpjson::Value name = params.get("name");
  if (!name.is_str()) return send_jsonrpc_error(out, id, -32602, "Missing 'name' in params");
  const Tool* tool = nullptr;
  for (const Tool& t : kTools)
    if (name.get_str() == t.name) tool = &t;
  if (!tool) {
    // The fixed buffer limits how much of a client's name is echoed: 16 bytes of prefix leave room
    // for 239 bytes of the name.
    char msg[256];
    std::string n = str_of(name);
    std::snprintf(msg, sizeof msg, "Tool not found: %s", n.c_str());
    return send_jsonrpc_error(out, id, -32602, msg);
  }
  // Checked again here although tools/list hides these tools, because a client can call a name it
  // was never shown.
  if (read_only && !tool->read_only)
    return send_jsonrpc_error(out, id, -32003, "Read-only mode: tool is not permitted");
  // Guards every callback used in the switch below, which calls through the pointers without
  // testing them. It answers with an isError result because the request itself is well formed.
  if (!v.has_backend || !slot_ptr(v.be, tool->slot))
    return send_tool_text(out, id, "Backend does not implement this tool", true);
  tpjson::Value args = params.get("arguments");
  if (args && !args.is_obj()) return send_jsonrpc_error(out, id, -32602, "'arguments' must be an object");
  // Looks up an argument, giving an empty Value when "arguments" was left out, so the cases need
  // no separate test for that.
  auto arg = [&](const char* k) { return args ? args.get(k) : tpjson::Value(); };
  auto bad = [&](const char* msg) { send_jsonrpc_error(out, id, -32602, msg); };
  // The backend gets texts as C strings, which a NUL byte would cut short.
  if (args)
    for (tpjson::Member m : args.members())
      if (m.value.is_str() && m.value.get_str().find('\0') != std::string_view::npos) {
        // Covers undeclared top-level members as well as declared ones. The key is cut to 64 bytes
        // to keep the message short whatever the client sent.
        std::string why = "'" + std::string(m.key.substr(0, 64)) + "' must not contain a NUL byte";
        return bad(why.c_str());
      }
  for (const ToolProp& p : tool->props) {
    if (!p.name) break;
    tpjson::Value a = arg(p.name);
    // Absent and null arguments skip the type check. A required one is still caught in the switch,
    // whose type test fails for it.
    if (!a || a.is_null()) continue;
    // The clicked value may be any JSON value; it is passed on as its text.
    if (tool->slot == 17 && std::strcmp(p.name, "value") == 0) continue;
    std::string why = arg_refusal(p, a);
    if (!why.empty()) return bad(why.c_str());
  }

  const tpctl_backend& be = v.be;
  void* ud = be.user_data;
  // The backend hands over its reply through this pointer, and it goes back through
  // tpctl_backend_free() once the response is built. A case that returns after calling the backend
  // has to free it itself, as the capture tools do.
  char* reply = nullptr;
  size_t reply_len = 0;
  int rc = 0;
  // Own the strings passed to the backend: get_str() gives a string_view, which promises no
  // terminator, while the callbacks take C strings.
  std::string s1, s2;
  // Each case must call the callback at its own slot number, since that is the pointer slot_ptr()
  // found to be non-null.
  switch (tool->slot) {
    case 0: rc = be.get_state(ud, &reply, &reply_len); break;
    case 6: rc = be.get_tracks(ud, &reply, &reply_len); break;
    case 8: rc = be.get_chapters(ud, &reply, &reply_len); break;
    case 13: rc = be.get_home(ud, &reply, &reply_len); break;
    case 14: rc = be.get_sources(ud, &reply, &reply_len); break;
    case 1: {
      tpjson::Value u = arg("url");
      // "path" is accepted as an alias for "url", although the schema names only "url".
      if (!u.is_str()) u = arg("path");
      if (!u.is_str()) return bad("Missing required argument 'url'");
      s1 = str_of(u);
      if (!serialize_val_or_null(arg("options"), &s2)) s2 = "{}";
      rc = be.open_media(ud, s1.c_str(), s2.c_str(), &reply, &reply_len);
      break;
    }
    case 2: {
      tpjson::Value a = arg("action");
      // The backend takes 1 for play, 0 for pause and 2 for toggle; leaving out the action means
      // toggle.
      int mode = 2;
      if (a.is_str()) {
        std::string_view t = a.get_str();
        if (t == "play") mode = 1;
        else if (t == "pause") mode = 0;
        else if (t == "toggle") mode = 2;
        else return bad("Invalid action: expected play|pause|toggle");
      }
      rc = be.set_playing(ud, mode, &reply, &reply_len);
      break;
    }
    case 3: {
      tpjson::Value sec = arg("seconds");
      if (!sec.is_num()) return bad("Missing numeric argument 'seconds'");
      double at;
      // The type test comes first so that a missing value and one out of range get different
      // messages. num_in() fills at only for use after it succeeds.
      if (!tpctl_args::num_in(sec, 0, tpctl_args::kSeekMaxS, &at)) return bad(tpctl_args::seconds_words());
      rc = be.seek(ud, at, arg("accurate").is_true() ? 1 : 0, &reply, &reply_len);
      break;
    }
    case 4: {
      tpjson::Value r = arg("rate");
      if (!r.is_num()) return bad("Missing numeric argument 'rate'");
      double rate;
      if (!tpctl_args::num_in(r, tpctl_args::kRateMin, tpctl_args::kRateMax, &rate)) return bad(tpctl_args::rate_words());
      rc = be.set_rate(ud, rate, &reply, &reply_len);
      break;
    }
    case 5: {
      int volume, muted;
      // Returns null when both values can be used and the refusal text otherwise, so volume and
      // muted are read only after a null.
      if (const char* why = tpctl_args::volume_args(arg("volume"), arg("muted"), &volume, &muted)) return bad(why);
      rc = be.set_volume(ud, volume, muted, &reply, &reply_len);
      break;
    }
    case 7: {
      tpjson::Value k = arg("kind"), i = arg("index");
      if (!k.is_str() || !i.is_int()) return bad("Required arguments: string 'kind', integer 'index'");
      int64_t index;
      // The lower bound is -1 because that index turns a track off. The later cast to int relies
      // on this check and on kIndexMax fitting in an int.
      if (!tpctl_args::int_in(i, -1, tpctl_args::kIndexMax, &index)) return bad(tpctl_args::track_index_words());
      s1 = str_of(k);
      rc = be.select_track(ud, s1.c_str(), int(index), &reply, &reply_len);
      break;
    }
    case 9: {
      tpjson::Value i = arg("index");
      if (!i.is_int()) return bad("Missing integer argument 'index'");
      int64_t index;
      // Chapters start at 0 and have no "off" value, so -1, allowed for tracks, is refused here.
      if (!tpctl_args::int_in(i, 0, tpctl_args::kIndexMax, &index)) return bad(tpctl_args::chapter_index_words());
      rc = be.jump_chapter(ud, int(index), &reply, &reply_len);
      break;
    }
    case 10: {
      // The whole arguments object is passed on as JSON, undeclared members included:
      // {"query":"abc","lang":"en"} arrives as that same object in compact text. No arguments
      // become "{}".
      if (!args || !serialize_val_or_null(args, &s1)) s1 = "{}";
      rc = be.sub_search(ud, s1.c_str(), &reply, &reply_len);
      break;
    }
    case 11: {
      tpjson::Value p = arg("path");
      if (!p.is_str()) p = arg("url");
      if (!p.is_str()) return bad("Missing string argument 'path'");
      s1 = str_of(p);
      rc = be.sub_load(ud, s1.c_str(), &reply, &reply_len);
      break;
    }
    case 12: {
      tpjson::Value d = arg("delay_ms");
      if (!d.is_int()) return bad("Missing integer argument 'delay_ms'");
      int64_t ms;
      // The delay may go either way, so the range is symmetric around zero; the check comes before
      // the narrowing to int.
      if (!tpctl_args::int_in(d, -tpctl_args::kDelayMaxMs, tpctl_args::kDelayMaxMs, &ms)) return bad(tpctl_args::delay_words());
      rc = be.sub_set_delay(ud, int(ms), &reply, &reply_len);
      break;
    }
    case 15: {
      tpjson::Value src = arg("source"), p = arg("path");
      if (!src.is_str()) return bad("Missing string argument 'source'");
      s1 = str_of(src);
      // Without a path, browsing starts at the root of the source.
      s2 = p.is_str() ? str_of(p) : "/";
      rc = be.browse(ud, s1.c_str(), s2.c_str(), &reply, &reply_len);
      break;
    }
    case 16: {
      tpjson::Value n = arg("name"), pg = arg("page");
      if (!n.is_str()) return bad("Missing string argument 'name'");
      s1 = str_of(n);
      int64_t page = 0;
      if (pg && !tpctl_args::int_in(pg, 0, tpctl_args::kIndexMax, &page)) return bad(tpctl_args::page_words());
      rc = be.tpl_render(ud, s1.c_str(), int(page), &reply, &reply_len);
      break;
    }
    case 17: {
      tpjson::Value p = arg("path");
      if (!p.is_str()) return bad("Missing string argument 'path'");
      s1 = str_of(p);
      // The value travels as JSON text, so the string on reaches the backend with its quotes, as
      // "on", and the number 3 as 3. A missing value becomes the text null.
      if (!serialize_val_or_null(arg("value"), &s2)) s2 = "null";
      rc = be.tpl_click(ud, s1.c_str(), s2.c_str(), &reply, &reply_len);
      break;
    }
    case 18: {
      tpjson::Value h = arg("handler");
      if (!h.is_str()) h = arg("path");
      if (!h.is_str()) return bad("Missing string argument 'handler'");
      s1 = str_of(h);
      if (!serialize_val_or_null(arg("args"), &s2)) s2 = "{}";
      rc = be.menu_invoke(ud, s1.c_str(), s2.c_str(), &reply, &reply_len);
      break;
    }
    case 19:
    case 20: {
      // Replies here are binary PNG, so these cases handle their own output instead of falling
      // through to the text path, where a zero length would be measured with strlen.
      rc = tool->slot == 19 ? be.capture_frame_png(ud, &reply, &reply_len) : be.capture_ui_png(ud, &reply, &reply_len);
      // Success without any bytes counts as a backend error, so the client does not receive an
      // empty image.
      if (rc == 0 && reply && reply_len > 0)
        send_tool_image_result(out, id, reinterpret_cast<const uint8_t*>(reply), reply_len);
      else
        send_tool_text(out, id, tpctl_strerror(rc == 0 ? TPCTL_EBACKEND : rc), true);
      // This return skips the common release at the end of the function, so the reply is given
      // back here.
      tpctl_backend_free(&be, reply);
      return;
    }
    case 21: {
      tpjson::Value lim = arg("limit");
      int limit = 100;
      if (lim.is_int()) {
        int64_t x;
        // Out-of-range limits are clamped, not refused. Unsigned values are capped before the
        // conversion, as one above INT64_MAX would not fit in x. So 5000 gives 2000, 0 and -5 give
        // 1, and no limit gives 100.
        if (lim.is_uint()) x = lim.get_uint() > 2000 ? 2000 : int64_t(lim.get_uint());
        else x = lim.get_sint();
        limit = x < 2 ? 1 : (x > 2000 ? 2000 : int(x));
      }
      rc = be.get_logs(ud, limit, &reply, &reply_len);
      break;
    }
    case 22: {
      tpjson::Value n = arg("name");
      if (!n.is_str()) return bad("Missing string argument 'name'");
      s1 = str_of(n);
      if (!serialize_val_or_null(arg("args"), &s2)) s2 = "{}";
      rc = be.custom_action(ud, s1.c_str(), s2.c_str(), &reply, &reply_len);
      break;
    }
    // Every slot in kTools has a case. A row added without one would end up here with rc 0 and no
    // reply, and be answered as {"ok":true} although nothing ran.
    default: break;
  }
  // A backend may leave the length at 0 for a NUL-terminated reply; one that is not terminated
  // must set its length.
  if (reply && reply_len == 0) reply_len = std::strlen(reply);
  if (rc != 0) {
    // The backend's own text is preferred as the explanation of a failure; the generic text for
    // the code is used when it gave none.
    if (reply && reply_len) send_tool_text_result(out, id, reply, reply_len, true);
    else send_tool_text(out, id, tpctl_strerror(rc), true);
  } else if (reply) {
    send_tool_text_result(out, id, reply, reply_len, false);
  } else {
    // Success with nothing to report still needs a content item, so a fixed acknowledgement is
    // sent.
    send_tool_text(out, id, "{\"ok\":true}", false);
  }
  tpctl_backend_free(&be, reply);
}

}  // namespace

// Entry point for one request. It works on the view copied at the start of the request, so a
// configuration change meanwhile does not affect it, and touches the shared server only for the
// counter. Every path writes exactly one response to out.
void tpctl_handle_mcp(tpctl_server* s, const tpctl_view& v, const tpctl_http_req* req, int read_only, tpctl_buf* out) {
  if (std::strcmp(req->method, "POST") != 0) {
    tpctl_http_build_json_err(out, 405, "method_not_allowed", "Use POST /mcp for JSON-RPC 2.0 requests",
                              "Allow: POST, OPTIONS\r\n");
    return;
  }
  {
    // The inner scope drops the lock before parsing and before any backend call, which may be
    // slow. Requests that turn out to be invalid are counted too; ones refused for their method
    // are not.
    std::lock_guard<std::mutex> g(s->cfg_mu);
    ++s->mcp_requests_total;
  }
  // An empty Value, written as a null id, answers requests whose own id is not known or not
  // acceptable.
  tpjson::Value none;
  if (!req->body || req->body_length == 0) return send_jsonrpc_error(out, none, -32700, "Parse error: empty body");
  // The values and string views taken below point into this document, so it has to live until the
  // response is written.
  tpjson::Document doc;
  if (!doc.parse(req->body, req->body_length, tpjson::MODE_STRICT))
    return send_jsonrpc_error(out, none, -32700, "Parse error: invalid JSON");
  tpjson::Value root = doc.root();
  // A batch, which JSON-RPC 2.0 sends as an array, is refused here as well.
  if (!root.is_obj()) return send_jsonrpc_error(out, none, -32600, "Invalid Request: expected JSON object");
  tpjson::Value method = root.get("method");
  if (!method.is_str()) return send_jsonrpc_error(out, none, -32600, "Invalid Request: missing method");
  std::string_view m = method.get_str();
  tpjson::Value id = root.get("id");
  // An id is a string or an integer, echoed as sent; any other is refused, not rewritten.
  if (id && !id.is_null() && !id.is_str() && !id.is_int())
    return send_jsonrpc_error(out, none, -32600, "Invalid Request: 'id' must be a string or an integer");
  // Checked after the id, so that this refusal can already echo it.
  tpjson::Value version = root.get("jsonrpc");
  if (!version.is_str() || version.get_str() != "2.0")
    return send_jsonrpc_error(out, id, -32600, "Invalid Request: 'jsonrpc' must be \"2.0\"");
  // 14 is the length of "notifications/". Any name with that prefix is accepted without being
  // acted on and gets 202 with an empty body, since JSON-RPC notifications have no result.
  if (m.substr(0, 14) == "notifications/") {
    tpctl_http_build_response(out, 202, nullptr, TPCTL_JSON_CT, nullptr, nullptr, 0);
    return;
  }
  // Without an id the call is a notification, whose answer nobody awaits: a method that
  // answers is not run for it.
  if (!id && (m == "initialize" || m == "ping" || m == "tools/list" || m == "tools/call")) {
    // Only the four known methods are refused this way; an unknown one without an id goes on to
    // "Method not found" below.
    std::string msg = "Invalid Request: '";
    msg.append(m).append("' needs an 'id'");
    return send_jsonrpc_error(out, none, -32600, msg.c_str());
  }
  if (m == "initialize") return mcp_handle_initialize(v, id, out);
  if (m == "ping") return mcp_handle_ping(id, out);
  if (m == "tools/list") return mcp_handle_tools_list(v, id, read_only, out);
  // Missing params arrive as an empty Value and are refused there as not being an object.
  if (m == "tools/call") return mcp_handle_tools_call(v, id, root.get("params"), read_only, out);
  std::string msg = "Method not found: ";
  msg.append(m);
  // Limits the echo of a client's text: 18 bytes of prefix leave 237 for the method name.
  if (msg.size() > 255) msg.resize(255);
  send_jsonrpc_error(out, id, -32601, msg.c_str());
}
