// The built-in handlers of the server and service settings pages.
#include "internal.h"

namespace tpnh {

namespace {

const char kUnableKey[] = "QUORVANE_Code_UnableToSaveTest";
const char kUnableText[] = "Unable to save, please test the connection first.";

// A setting that is absent, null or empty counts as having no value.
bool has_value(const char* s) { return s && *s; }

int set_key_and_display(const char* text) {
  // If Key cannot be set, DisplayName is left as it was and the error goes straight back to the
  // handler's caller.
  if (int rc = tpnh_item_set("Key", text)) return rc;
  return tpnh_item_set("DisplayName", text);
}

int h_version(const char*, void*) {
  const char* version = ctx("AppVersion");
  const char* platform = ctx("Platform");
  if (!version) return fail(TPNH_ERR_NO_CALLBACK, "StringReplacement_Version: context AppVersion not set");
  if (!st().item)
    return fail(TPNH_ERR_BAD_ARGS, "StringReplacement_Version: no SelectedItem (C#: NullReferenceException)");
  std::string text;
  try {
    // Only the exact text "UWP" gives the bare version. With AppVersion "1.0.0" every other
    // platform, or none at all, shows "v1.0.0".
    text = platform && std::string_view(platform) == "UWP" ? std::string(version) : "v" + std::string(version);
  } catch (const std::bad_alloc&) {
    return oom();
  }
  return set_key_and_display(text.c_str());
}

int h_total_users(const char*, void*) {
  const char* users = ctx("TotalUsers");
  if (!users) return fail(TPNH_ERR_NO_CALLBACK, "StringReplacement_TotalUsers: context TotalUsers not set");
  if (!st().item) return fail(TPNH_ERR_BAD_ARGS, "StringReplacement_TotalUsers: no SelectedItem");
  return set_key_and_display(users);
}

int h_reset(const char*, void*) {
  clear_settings();
  tpnh_result_set_ok(1);
  tpnh_result_set_intent("reload", 1);
  return tpnh_result_set_message("WM_ResetAppTitle", "Reset App");
}

int h_save(const char*, void*) {
  // A successful validation stores RuntimeType and ID in the settings, so a missing ID is taken to
  // mean that the connection was never tested. Only this case alerts the user; a missing
  // RuntimeType is reported to the host alone.
  if (!has_value(tpnh_in_get("ID"))) {
    alert(kUnableKey, kUnableText);
    return fail(TPNH_ERR_HANDLER_FAILED, "SaveNewServer: no ID (the connection was never tested)");
  }
  if (!has_value(tpnh_in_get("RuntimeType")))
    return fail(TPNH_ERR_BAD_ARGS, "SaveNewServer: ID present but no RuntimeType (SPEC D3)");
  if (int rc = tpnh_result_set_ok(1)) return rc;
  if (int rc = tpnh_result_set_message("QUORVANE_Code_SaveCompleted", "Save completed.")) return rc;
  if (int rc = tpnh_result_set_intent("dismiss", 1)) return rc;
  return tpnh_result_set_item("{\"Type\":\"NativeHandler\",\"DefaultValue\":\"NetworkPageReload\"}");
}

int h_cancel(const char*, void*) { return tpnh_result_set_intent("go_back", 1); }

int h_new_server(const char*, void*) {
  // The host has to put the page text into the context before invoking, because the handler loads
  // nothing itself.
  const char* page = ctx("NewServerTemplate");
  if (!page) return fail(TPNH_ERR_NO_CALLBACK, "NewServer: context NewServerTemplate (newserver.json text) not set");
  return tpnh_result_set_new_page(page);
}

int h_edit(const char*, void*) {
  if (has_value(tpnh_in_get("ID"))) return 0;
  alert(kUnableKey, kUnableText);
  return fail(TPNH_ERR_HANDLER_FAILED, "EnterEditMode: no ID");
}

// IsOK of a validation answer.
bool truthy(const tpjson::Value& v) {
  // Booleans count as they are, strings only when they spell "true" in any case, integers when
  // they are not zero. A missing member, null, a real number or a container is false.
  if (v.is_bool()) return v.get_bool();
  if (v.is_str()) return eq_ci(v.get_str(), "TRUE");
  if (v.is_uint()) return v.get_uint() != 0;
  if (v.is_sint()) return v.get_sint() != 0;
  if (v.is_raw()) {
    std::string_view t = v.get_str();
    // Raw number text is judged by its characters. "10" has a nonzero digit and is true, "0" is
    // false, and "1.0" or "1e3" is false because of the dot or exponent.
    if (t.find_first_of(".eE") != std::string_view::npos) return false;
    return t.find_first_of("123456789") != std::string_view::npos;
  }
  return false;
}

int validate_after_indicator(const char* kind, const char* runtime_type) {
  State& s = st();
  const char* user_id = tpnh_context_get("UserID");
  const char* profile_id = ctx("ProfileID");
  Str remembered;
  try {
    // The ID is kept aside before the service answers, because merging RuntimeSettings below can
    // overwrite it.
    remembered = Str::of(tpnh_in_get("ID"));
  } catch (const std::bad_alloc&) {
    return oom();
  }
  // UserID and ProfileID go into the live settings, not into a copy, so they are part of the
  // request and stay there even when validation is refused. Without a profile, "0" is sent.
  if (int rc = bounded_set(s.settings, "UserID", user_id)) return rc;
  if (int rc = bounded_set(s.settings, "ProfileID", profile_id ? profile_id : "0")) return rc;

  std::string request;
  try {
    request = "{\"IsOK\":false,\"Message\":null,\"RuntimeSettings\":";
    request += settings_json(s.settings);
    request += '}';
  } catch (const std::bad_alloc&) {
    return oom();
  }

  std::unique_ptr<char[]> answer;
  int vr = validation(kind, request.c_str(), &answer);
  if (vr < 0) return vr;
  // A negative result was already passed on above. The test of vr comes first, so answer[0] is
  // read only when validation returned 0.
  if (vr > 0 || !answer[0]) {
    alert("Failed.", "Failed.");
    return fail(TPNH_ERR_HANDLER_FAILED, "%s: validation service returned nothing", runtime_type);
  }

  tpjson::Document doc;
  bool readable;
  try {
    readable = doc.parse(answer.get(), std::strlen(answer.get()), tpjson::MODE_VALIDATION) && doc.root().is_obj();
  } catch (const std::bad_alloc&) {
    return oom();
  }
  if (!readable) {
    alert("Failed.", "Failed.");
    return fail(TPNH_ERR_HANDLER_FAILED, "%s: validation response is not a JSON object", runtime_type);
  }
  tpjson::Value root = doc.root();
  // Names are matched without regard to case, so "isok" works as well; a missing member fails
  // truthy and ends in the refusal below.
  tpjson::Value is_ok = prop_ci(root, "IsOK");
  tpjson::Value rs = prop_ci(root, "RuntimeSettings");
  tpjson::Value message = prop_ci(root, "Message");

  if (truthy(is_ok)) {
    if (rs && !rs.is_null()) {
      // Passing true leaves out the duplicate-key warnings, since the service is expected to send
      // back keys that are already set.
      if (settings_merge_obj(rs, true) != 0) {
        // The text is copied because tpnh_last_error returns the shared error buffer, which a
        // later failure would overwrite.
        std::string err(tpnh_last_error());
        alert(err.c_str(), err.c_str());
        return TPNH_ERR_BAD_ARGS;
      }
    }
    if (int rc = bounded_set(s.settings, "RuntimeType", runtime_type)) return rc;
    // An entry that already had an ID keeps it, whatever ID the service sent, so testing again
    // does not change its identity.
    if (remembered.present() && remembered.size() > 0) {
      if (int rc = bounded_set(s.settings, "ID", remembered.c_str())) return rc;
      alert("Success", "Success");
      return 0;
    }
    // Any ID taken over from the answer is cleared first, so a new entry gets its ID from
    // tpnh_mint_id.
    if (int rc = bounded_set(s.settings, "ID", nullptr)) return rc;
    if (!tpnh_mint_id()) return TPNH_ERR_NO_CALLBACK;
    alert("Success", "Success");
    return 0;
  }

  if (message.is_obj()) {
    tpjson::Value key = prop_ci(message, "Key");
    tpjson::Value display = prop_ci(message, "DisplayName");
    try {
      std::string key_text, display_text;
      bool has_key = key.is_str();
      if (has_key) key_text = std::string(key.get_str());
      // Without a DisplayName string the key doubles as the text shown; without either, the text
      // is empty and the key is null.
      if (display.is_str())
        display_text = std::string(display.get_str());
      else if (has_key)
        display_text = key_text;
      const char* k = has_key ? key_text.c_str() : nullptr;
      tpnh_log_add(k, display_text.c_str());
      alert(k, display_text.c_str());
    } catch (const std::bad_alloc&) {
      return oom();
    }
  }
  return fail(TPNH_ERR_HANDLER_FAILED, "%s: validation refused", runtime_type);
}

int validate_settings(const char* kind, const char* runtime_type) {
  // The work sits in a separate function so that each of its many returns still passes through the
  // call that turns the indicator off.
  tpnh_indicator(1);
  int rc = validate_after_indicator(kind, runtime_type);
  tpnh_indicator(0);
  return rc;
}

int h_validate_debrid(const char*, void*) { return validate_settings("debrid", "DEBRIDSETTINGS"); }

int h_validate_mediaserver(const char*, void*) { return validate_settings("mediaserver", "MEDIASERVERSETTINGS"); }

}  // namespace

// tpnh_init registers these rows in order, so a row's position is also its first index in
// tpnh_name. A new built-in needs a row here; the count below follows by itself.
const BuiltinRow builtin_tab[] = {
    {"StringReplacement_Version", h_version},
    {"StringReplacement_TotalUsers", h_total_users},
    {"ResetAppSettings", h_reset},
    {"SaveNewServer", h_save},
    {"CancelNewServer", h_cancel},
    {"NewServer", h_new_server},
    {"EnterEditMode", h_edit},
    {"ValidateDebridServiceSettings", h_validate_debrid},
    {"ValidateMediaServerSettings", h_validate_mediaserver},
};
const size_t builtin_n = sizeof builtin_tab / sizeof builtin_tab[0];

}  // namespace tpnh
