// The result record, the handler-side calls, the host callbacks and the readers.
#include "internal.h"

namespace tpnh {

namespace {

int outside(const char* fn) { return fail(TPNH_ERR_INVALID_ARG, "%s outside a handler", fn); }

// Gate shared by the tpnh_set_*_cb calls. An initialisation error is passed straight through, and
// a change is refused while a handler runs, so a callback and its user pointer stay the same for
// the whole handler call.
int callback_guard() {
  if (int rc = init_if_needed()) return rc;
  if (st().inside) return fail(TPNH_ERR_INVALID_ARG, "callback change inside a handler");
  return 0;
}

// Maps an intent name to the flag inside r, so tpnh_result_set_intent writes and
// tpnh_result_intent reads through the same list of names. The match is exact and case-sensitive;
// a NULL or unknown name gives nullptr.
bool* intent_flag(Result& r, const char* name) {
  if (!name) return nullptr;
  std::string_view n(name);
  if (n == "ok") return &r.ok;
  if (n == "dismiss") return &r.dismiss;
  if (n == "go_back") return &r.go_back;
  if (n == "reload") return &r.reload;
  if (n == "close") return &r.close;
  return nullptr;
}

// Reads a JSON object and stores its compact text.
int store_json_obj(const char* json, const char* label, Str* slot, std::vector<Str>* list) {
  // Exactly one destination is used: a non-null list gets the text appended, otherwise slot is
  // replaced. The text is fully built before either is touched, so a parse error, a non-object or
  // an allocation failure leaves the result as it was.
  try {
    tpjson::Document doc;
    if (!parse_json(json, label, tpjson::MODE_HANDLER_ARGS, doc)) return TPNH_ERR_INVALID_ARG;
    if (!doc.root().is_obj()) return fail(TPNH_ERR_INVALID_ARG, "%s: not a JSON object", label);
    Str text(tpjson::to_string(doc.root(), tpjson::Utf8::Pass));
    if (list) {
      if (list->size() == list->capacity()) list->reserve(list->empty() ? 16 : list->capacity() * 2);
      list->push_back(std::move(text));
    } else {
      *slot = std::move(text);
    }
  } catch (const std::bad_alloc&) {
    return oom();
  }
  // Reached only after the text has been stored, so a rejected call does not mark the handler as
  // having given a result.
  st().result.has_result = true;
  return 0;
}

// Appends with the allocation kept apart from the move: reserve is the step that can throw, and it
// does so before x has been moved from. Capacity goes 16, 32, 64 and so on.
template <class T>
void grow_push(std::vector<T>& v, T&& x) {
  if (v.size() == v.capacity()) v.reserve(v.empty() ? 16 : v.capacity() * 2);
  v.push_back(std::move(x));
}

// A stored object text written back into the result; null when it cannot be read.
void write_stored(tpjson::Writer& w, const Str& text) {
  if (!text.present()) {
    w.null();
    return;
  }
  // The text is parsed again so that it nests in the output as JSON and not as a quoted string.
  // Raw numbers keep their source digits, and invalid Unicode is accepted because store_json_obj
  // wrote the text with Utf8::Pass.
  tpjson::Document doc;
  if (doc.parse(text.view(), tpjson::READ_NUMBER_AS_RAW | tpjson::READ_ALLOW_INVALID_UNICODE))
    w.value(doc.root());
  else
    w.null();
}

// Keeps the difference between absent and empty visible in the output: an absent Str becomes null,
// an empty one becomes "".
void write_opt(tpjson::Writer& w, const Str& s) {
  if (s.present())
    w.string(s.view());
  else
    w.null();
}

void write_map(tpjson::Writer& w, const KvMap& map) {
  w.begin_object();
  for (size_t i = 0; i < map.size(); ++i) {
    const KvEntry& e = map.at(i);
    w.key(e.key.view());
    write_opt(w, e.value);
  }
  w.end_object();
}

// Compares one key between the working settings and before: -1 when neither has it, 1 when one
// side lacks it or the values differ, 0 when they match. With before {A:1} and settings {A:1,
// B:2}, A gives 0, B gives 1 and C gives -1. An absent value against an empty one counts as a
// difference.
int changed(const State& s, std::string_view key) {
  const KvEntry* a = s.settings.find(key);
  const KvEntry* b = s.before.find(key);
  if (!a && !b) return -1;
  if (!a || !b) return 1;
  return same_value(a->value, b->value) ? 0 : 1;
}

// Counts keys of before that no longer exist in the settings. The "removed" array of
// tpnh_result_json applies the same test, so the two must change together.
size_t removed_count(const State& s) {
  size_t n = 0;
  for (size_t i = 0; i < s.before.size(); ++i)
    if (!s.settings.find(s.before.at(i).key.view())) ++n;
  return n;
}

// The negative check has to come before the cast, which would otherwise turn -1 into a huge index.
// The returned pointer belongs to the stored Str and ends when the result is reset.
const char* list_at(const std::vector<Str>& v, int index) {
  if (!st().invoked || index < 0 || static_cast<size_t>(index) >= v.size()) return nullptr;
  return v[static_cast<size_t>(index)].c_str();
}

}  // namespace

// Assigning a fresh Result frees the old texts, so pointers handed out earlier by readers such as
// tpnh_result_message or tpnh_log_text end here.
void result_reset() { st().result = Result(); }

// The fallback is display, then key, then "". The callback gets "" in place of a NULL argument,
// and a NULL answer from it selects the fallback, so the returned Str is present even when both
// inputs are NULL.
Str translate(const char* key, const char* display) {
  const char* fallback = display ? display : key;
  const Callbacks& cb = st().cb;
  const char* used = nullptr;
  if (cb.translate) used = cb.translate(key ? key : "", fallback ? fallback : "", cb.translate_user);
  if (!used) used = fallback ? fallback : "";
  return Str(used);
}

// Best effort with no return value: if the text cannot be built, nothing is recorded or shown.
void alert(const char* key, const char* text) {
  Str shown;
  try {
    shown = translate(key, text);
  } catch (const std::bad_alloc&) {
    return;
  }
  Result& r = st().result;
  // Recording and showing are independent. Once 4096 alerts are held, or when the copy cannot be
  // allocated, the alert is missing from the result but still reaches the callback.
  if (r.alerts.size() < kMaxList) {
    try {
      grow_push(r.alerts, shown.clone());
    } catch (const std::bad_alloc&) {
    }
  }
  const Callbacks& cb = st().cb;
  // The text lives in a local Str, so the callback may use the pointer only until it returns.
  if (cb.alert) cb.alert(shown.c_str(), cb.alert_user);
}

// Runs the callback with a buffer that grows on request: 0 means the answer was written, a
// negative code means no answer, and a positive one is the capacity it needs. If the first call
// with 65536 returns 100000, a second call gets a fresh buffer with that capacity.
int validation(const char* kind, const char* request, std::unique_ptr<char[]>* answer) {
  const Callbacks& cb = st().cb;
  if (!cb.validation)
    return fail(TPNH_ERR_NO_CALLBACK, "no validation callback installed (tpnh_set_validation_cb)");
  int cap = 65536;
  while (true) {
    // One byte more than the capacity told to the callback leaves room for the terminator set
    // below, even when the answer fills the buffer. The nothrow form turns a failed allocation
    // into an oom() code instead of an exception.
    std::unique_ptr<char[]> buf(new (std::nothrow) char[static_cast<size_t>(cap) + 1]());
    if (!buf) return oom();
    int rc = cb.validation(kind, request, buf.get(), cap, cb.validation_user);
    buf[static_cast<size_t>(cap)] = '\0';
    if (rc == 0) {
      *answer = std::move(buf);
      return 0;
    }
    if (rc < 0) return 1;
    // A request must exceed the current capacity and stay within kMaxValue. Capacity therefore
    // rises strictly on each retry, which is what makes the loop end.
    if (rc <= cap || rc > static_cast<int>(kMaxValue))
      return fail(TPNH_ERR_HANDLER_FAILED, "validation callback asked for %d bytes", rc);
    cap = rc;
  }
}

// Empties the working map and leaves before alone, so keys that were in before then show up as
// removed.
void clear_settings() { st().settings.clear(); }

const char* ctx(const char* key) {
  const char* v = tpnh_context_get(key);
  return v && *v ? v : nullptr;
}

std::string settings_json(const KvMap& map) {
  tpjson::Writer w(tpjson::Utf8::Replace);
  write_map(w, map);
  return w.take();
}

}  // namespace tpnh

using namespace tpnh;

// ---- callbacks -------------------------------------------------------------

TPNH_API int tpnh_set_alert_cb(tpnh_alert_cb cb, void* user) {
  if (int rc = callback_guard()) return rc;
  st().cb.alert = cb;
  // The user pointer is dropped along with the callback, so no pointer to host data is kept after
  // the callback is uninstalled. The other setters do the same.
  st().cb.alert_user = cb ? user : nullptr;
  return 0;
}

TPNH_API int tpnh_set_translate_cb(tpnh_translate_cb cb, void* user) {
  if (int rc = callback_guard()) return rc;
  st().cb.translate = cb;
  st().cb.translate_user = cb ? user : nullptr;
  return 0;
}

TPNH_API int tpnh_set_indicator_cb(tpnh_indicator_cb cb, void* user) {
  if (int rc = callback_guard()) return rc;
  st().cb.indicator = cb;
  st().cb.indicator_user = cb ? user : nullptr;
  return 0;
}

TPNH_API int tpnh_set_uuid_cb(tpnh_uuid_cb cb, void* user) {
  if (int rc = callback_guard()) return rc;
  st().cb.uuid = cb;
  st().cb.uuid_user = cb ? user : nullptr;
  return 0;
}

TPNH_API int tpnh_set_validation_cb(tpnh_validation_cb cb, void* user) {
  if (int rc = callback_guard()) return rc;
  st().cb.validation = cb;
  st().cb.validation_user = cb ? user : nullptr;
  return 0;
}

// ---- handler side ----------------------------------------------------------

TPNH_API int tpnh_set(const char* key, const char* value) {
  if (!st().inside) return outside("tpnh_set");
  return bounded_set(st().settings, key, value);
}

TPNH_API int tpnh_result_set_ok(int ok) {
  if (!st().inside) return outside("tpnh_result_set_ok");
  st().result.ok = ok != 0;
  st().result.has_result = true;
  return 0;
}

TPNH_API int tpnh_result_set_message(const char* key, const char* fallback) {
  if (!st().inside) return outside("tpnh_result_set_message");
  Result& r = st().result;
  // Both arguments NULL clears the message. This path leaves has_result as it is, unlike setting a
  // message.
  if (!key && !fallback) {
    r.message_key.reset();
    r.message.reset();
    return 0;
  }
  try {
    // The message is translated first, so a failure here returns with the old message and key both
    // intact.
    r.message = translate(key, fallback);
  } catch (const std::bad_alloc&) {
    return oom();
  }
  try {
    // The key is secondary: if it cannot be copied it is cleared, since keeping the old one would
    // pair the new message with the wrong key. Without a key, the fallback text stands in for it.
    r.message_key = Str(key ? key : fallback);
  } catch (const std::bad_alloc&) {
    r.message_key.reset();
  }
  r.has_result = true;
  return 0;
}

TPNH_API int tpnh_result_set_intent(const char* name, int on) {
  if (!st().inside) return outside("tpnh_result_set_intent");
  bool* flag = intent_flag(st().result, name);
  if (!flag)
    return fail(TPNH_ERR_INVALID_ARG, "unknown intent \"%s\" (ok dismiss go_back reload close)",
                name ? name : "(null)");
  *flag = on != 0;
  st().result.has_result = true;
  return 0;
}

TPNH_API int tpnh_result_set_new_page(const char* json) {
  if (!st().inside) return outside("tpnh_result_set_new_page");
  return store_json_obj(json, "new_page", &st().result.new_page, nullptr);
}

TPNH_API int tpnh_result_set_item(const char* json) {
  if (!st().inside) return outside("tpnh_result_set_item");
  return store_json_obj(json, "item", &st().result.item, nullptr);
}

TPNH_API int tpnh_result_add_setting(const char* json) {
  if (!st().inside) return outside("tpnh_result_add_setting");
  // Checked before parsing, so a full list costs no parse and the earlier entries stay.
  if (st().result.settings.size() >= kMaxList)
    return fail(TPNH_ERR_INVALID_ARG, "more than %d settings", static_cast<int>(kMaxList));
  return store_json_obj(json, "setting", nullptr, &st().result.settings);
}

TPNH_API int tpnh_log_add(const char* key, const char* display) {
  if (!st().inside) return outside("tpnh_log_add");
  if (!key && !display) return fail(TPNH_ERR_INVALID_ARG, "log_add: key and display both NULL");
  Result& r = st().result;
  if (r.log.size() >= kMaxList)
    return fail(TPNH_ERR_INVALID_ARG, "log_add: more than %d lines", static_cast<int>(kMaxList));
  try {
    // A missing key is replaced by the display text, so both fields of a line are present. Adding
    // a line does not set has_result.
    LogLine line{Str(key ? key : display), translate(key, display)};
    grow_push(r.log, std::move(line));
  } catch (const std::bad_alloc&) {
    return oom();
  }
  return 0;
}

TPNH_API int tpnh_indicator(int on) {
  if (!st().inside) return outside("tpnh_indicator");
  const Callbacks& cb = st().cb;
  // Any nonzero value reaches the host as 1. Having no indicator callback is not an error.
  if (cb.indicator) cb.indicator(on ? 1 : 0, cb.indicator_user);
  return 0;
}

TPNH_API const char* tpnh_mint_id(void) {
  State& s = st();
  if (!s.inside) {
    outside("tpnh_mint_id");
    return nullptr;
  }
  try {
    // An existing non-empty ID is reused, which makes repeated calls within one handler return the
    // same ID; an empty one counts as none. The returned text is a copy, so later changes to the
    // settings do not affect it.
    const KvEntry* id = s.settings.find("ID");
    if (id && id->value.present() && id->value.size() > 0) {
      s.ret_mint_id = id->value.clone();
      return s.ret_mint_id.c_str();
    }
    if (!s.cb.uuid) {
      fail(TPNH_ERR_NO_CALLBACK, "mint_id: no uuid callback installed (tpnh_set_uuid_cb)");
      return nullptr;
    }
    // The buffer is zeroed, the callback is told 255, and the last byte is forced to NUL, so the
    // text is terminated whatever the callback writes within its limit.
    char buf[256] = {};
    int rc = s.cb.uuid(buf, 255, s.cb.uuid_user);
    buf[255] = '\0';
    if (rc != 0 || !buf[0]) {
      fail(TPNH_ERR_HANDLER_FAILED, "mint_id: uuid callback failed (%d)", rc);
      return nullptr;
    }
    // Copied before the ID goes into the settings, so that after bounded_set succeeds only a move
    // remains, which cannot throw.
    Str copy(buf);
    if (bounded_set(s.settings, "ID", buf) != 0) return nullptr;
    s.ret_mint_id = std::move(copy);
  } catch (const std::bad_alloc&) {
    oom();
    return nullptr;
  }
  return s.ret_mint_id.c_str();
}

TPNH_API int tpnh_commit_connection(const char* runtime_type, const char* url) {
  State& s = st();
  if (!s.inside) return outside("tpnh_commit_connection");
  if (!runtime_type || !*runtime_type) return fail(TPNH_ERR_INVALID_ARG, "commit_connection: RuntimeType required");
  const char* id = tpnh_in_get("ID");
  // Checks that an ID exists or can be requested before anything is written, so a missing uuid
  // callback leaves RuntimeType and URL untouched.
  if ((id && *id) || s.cb.uuid) {
    if (int rc = bounded_set(s.settings, "RuntimeType", runtime_type)) return rc;
    // A NULL url leaves the URL setting as it stands.
    if (url)
      if (int rc = bounded_set(s.settings, "URL", url)) return rc;
    return tpnh_mint_id() ? 0 : TPNH_ERR_HANDLER_FAILED;
  }
  return fail(TPNH_ERR_NO_CALLBACK, "commit_connection: no uuid callback to mint ID");
}

// ---- readers ---------------------------------------------------------------

TPNH_API int tpnh_result_ok(void) { return st().invoked && st().result.ok ? 1 : 0; }

TPNH_API const char* tpnh_result_message(void) { return st().invoked ? st().result.message.c_str() : nullptr; }

TPNH_API const char* tpnh_result_message_key(void) {
  return st().invoked ? st().result.message_key.c_str() : nullptr;
}

TPNH_API int tpnh_result_intent(const char* name) {
  // The name is checked before invoked, so an unknown intent is reported as an error even when
  // there is no result to read.
  bool* flag = intent_flag(st().result, name);
  if (!flag) return fail(TPNH_ERR_INVALID_ARG, "unknown intent \"%s\"", name ? name : "(null)");
  return st().invoked && *flag ? 1 : 0;
}

TPNH_API int tpnh_result_dismiss(void) { return st().invoked && st().result.dismiss ? 1 : 0; }
TPNH_API int tpnh_result_go_back(void) { return st().invoked && st().result.go_back ? 1 : 0; }
TPNH_API int tpnh_result_reload(void) { return st().invoked && st().result.reload ? 1 : 0; }

TPNH_API const char* tpnh_result_new_page(void) { return st().invoked ? st().result.new_page.c_str() : nullptr; }
TPNH_API const char* tpnh_result_item(void) { return st().invoked ? st().result.item.c_str() : nullptr; }

TPNH_API int tpnh_result_setting_count(void) {
  return st().invoked ? static_cast<int>(st().result.settings.size()) : 0;
}

TPNH_API const char* tpnh_result_setting(int index) { return list_at(st().result.settings, index); }

TPNH_API int tpnh_log_count(void) { return st().invoked ? static_cast<int>(st().result.log.size()) : 0; }

TPNH_API const char* tpnh_log_key(int index) {
  const auto& log = st().result.log;
  if (!st().invoked || index < 0 || static_cast<size_t>(index) >= log.size()) return nullptr;
  return log[static_cast<size_t>(index)].key.c_str();
}

TPNH_API const char* tpnh_log_text(int index) {
  const auto& log = st().result.log;
  if (!st().invoked || index < 0 || static_cast<size_t>(index) >= log.size()) return nullptr;
  return log[static_cast<size_t>(index)].text.c_str();
}

// The tpnh_out_count, tpnh_out_key and tpnh_out_json readers depend on begun and not on invoked,
// because the working settings can be read before a handler has been invoked.
TPNH_API int tpnh_out_count(void) { return st().begun ? static_cast<int>(st().settings.size()) : 0; }

TPNH_API const char* tpnh_out_key(int index) {
  const KvMap& m = st().settings;
  if (!st().begun || index < 0 || static_cast<size_t>(index) >= m.size()) return nullptr;
  return m.at(static_cast<size_t>(index)).key.c_str();
}

TPNH_API const char* tpnh_out_value(const char* key) { return tpnh_in_get(key); }

TPNH_API int tpnh_out_changed(const char* key) {
  // A NULL key, or no invocation yet, gives the same -1 as a key found in neither map.
  if (!key || !st().invoked) return -1;
  return changed(st(), key);
}

TPNH_API int tpnh_out_removed_count(void) {
  return st().invoked ? static_cast<int>(removed_count(st())) : 0;
}

TPNH_API const char* tpnh_out_json(void) {
  State& s = st();
  if (!s.begun) return nullptr;
  try {
    // The new text is complete before it replaces the slot, so a failed allocation keeps the
    // previous text. A successful call frees it, ending the pointer returned last time.
    s.ret_settings_json = Str(settings_json(s.settings));
  } catch (const std::bad_alloc&) {
    oom();
    return nullptr;
  }
  return s.ret_settings_json.c_str();
}

TPNH_API const char* tpnh_out_item_json(void) {
  State& s = st();
  if (!s.item) return nullptr;
  try {
    s.ret_item_json = Str(tpjson::to_string(*s.item, tpjson::Utf8::Pass));
  } catch (const std::bad_alloc&) {
    oom();
    return nullptr;
  }
  return s.ret_item_json.c_str();
}

// Builds the whole record as one JSON text held in its own slot. The returned pointer lasts until
// the next successful call replaces that slot.
TPNH_API const char* tpnh_result_json(void) {
  State& s = st();
  if (!s.invoked) return nullptr;
  const Result& r = s.result;
  try {
    tpjson::Writer w(tpjson::Utf8::Replace);
    w.begin_object();
    w.member("handler", s.handler_name.view());
    w.member("code", r.last_code);
    w.member("status", tpnh_strerror(r.last_code));
    w.member("has_result", r.has_result);
    w.member("ok", r.ok);
    w.key("message_key");
    write_opt(w, r.message_key);
    w.key("message");
    write_opt(w, r.message);
    w.member("dismiss", r.dismiss);
    w.member("go_back", r.go_back);
    w.member("reload", r.reload);
    w.member("close", r.close);
    w.key("new_page");
    write_stored(w, r.new_page);
    w.key("item");
    write_stored(w, r.item);
    w.key("settings").begin_array();
    for (const Str& t : r.settings) write_stored(w, t);
    w.end_array();
    w.key("log").begin_array();
    for (const LogLine& l : r.log) {
      w.begin_object();
      w.member("key", l.key.view());
      w.member("text", l.text.view());
      w.end_object();
    }
    w.end_array();
    w.key("alerts").begin_array();
    for (const Str& a : r.alerts) w.string(a.view());
    w.end_array();
    w.key("runtime_settings");
    write_map(w, s.settings);
    // Walks the current settings, so a deleted key cannot appear here; the loop over before lists
    // those under "removed". With before {A:1, B:2} and settings {A:9, C:3}, changed is [A, C] and
    // removed is [B].
    w.key("changed").begin_array();
    for (size_t i = 0; i < s.settings.size(); ++i) {
      std::string_view k = s.settings.at(i).key.view();
      if (changed(s, k) == 1) w.string(k);
    }
    w.end_array();
    w.key("removed").begin_array();
    for (size_t i = 0; i < s.before.size(); ++i) {
      std::string_view k = s.before.at(i).key.view();
      if (!s.settings.find(k)) w.string(k);
    }
    w.end_array();
    w.end_object();
    if (!w.ok()) return nullptr;
    s.ret_result_json = Str(w.str());
  } catch (const std::bad_alloc&) {
    oom();
    return nullptr;
  }
  return s.ret_result_json.c_str();
}
