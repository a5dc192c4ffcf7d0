// The process-wide client of the exported interface: binding of the host
// transport, setters, operations, accessors and the result JSON. One lock
// serialises everything, network time included.
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "tpwd_internal.h"

namespace {

const char k_default_agent[] = "WebDAVClient/1.0.0.0";

// Not recursive: code run inside op() already holds it, so that code must call the tpwd_c_
// functions and not an exported function that locks again.
std::mutex g_lock;
// False until the first operation runs init_locked. The accessors test it before touching g_c or
// the two results, and do not set it themselves.
bool g_ready = false;
tpwd_client g_c;
// list and stat write to g_list, the other operations to g_op. A listing can therefore still be
// read item by item while its files are being downloaded or changed.
tpwd_result g_list, g_op;
// The result of the latest operation, either g_list or g_op. The error, HTTP code, JSON and
// warning accessors read through it.
tpwd_result* g_last = &g_op;
// Null means that tprch_call takes tpwd_io_curl(). That is the state at the start and again after
// tpwd_set_http.
const quorvane_io* g_io = nullptr;

// Indexed by the negated result code, so the order is part of the interface: 0 gives OK, -5 gives
// ERR_NOT_FOUND, -11 gives ERR_OOM. A new code needs its name here, the array size and the lower
// bound in name_of changed together.
const char* const k_names[12] = {"OK",           "ERR_TRANSPORT", "ERR_HTTP",        "ERR_XML",
                                 "ERR_AUTH",     "ERR_NOT_FOUND", "ERR_CONFLICT",    "ERR_NOT_ARMED",
                                 "ERR_UNSAFE_PATH", "ERR_NO_IO",  "ERR_INVALID_ARG", "ERR_OOM"};

const char* name_of(int code) { return code <= 0 && code >= -11 ? k_names[-code] : "ERR_UNKNOWN"; }

// The caller holds g_lock. The transport is set after tpwd_client_init, so that initialising the
// client cannot overwrite it.
void init_locked() {
  if (g_ready) return;
  tpwd_client_init(&g_c);
  g_c.http = tpwd_http_curl();
  tpwd_result_init(&g_list);
  tpwd_result_init(&g_op);
  g_ready = true;
}

const char* signal_name(uint8_t s) {
  switch (s) {
    case TPWD_SIG_RESOURCETYPE: return "resourcetype";
    case TPWD_SIG_ISCOLLECTION: return "iscollection";
    case TPWD_SIG_HREF_SLASH: return "href-slash";
    // end_response sets a signal when it finds one of the three hints; an item without one is
    // reported as a file by default.
    default: return "default-file";
  }
}

// Rebuilds r->json from the other fields, so code and error must be final before the call. The old
// string is freed first: a pointer handed out by tpwd_result_json dies with the next operation on
// the same result. If writing or copying fails, json stays null and tpwd_result_json answers "{}".
void result_json(tpwd_result* r) {
  free(r->json);
  r->json = nullptr;
  tpjson::Writer w(tpjson::Utf8::Replace);
  w.begin_object();
  w.member("op", r->op ? r->op : "");
  w.member("code", int64_t(r->code));
  w.member("http", r->http);
  if (r->code != 0) tpwd_json_add_str(w, "error", r->error);
  bool listing = r->op && (strcmp(r->op, "list") == 0 || strcmp(r->op, "stat") == 0);
  // A failed listing carries no count and no items, even if some were read before the failure.
  if (listing && r->code == 0) {
    const tpwd_items& it = r->items;
    w.member("count", it.count);
    w.key("items").begin_array();
    for (uint64_t i = 0; i < it.count; i++) {
      const tpwd_item& x = it.v[i];
      w.begin_object();
      tpwd_json_add_str(w, "href", tpwd_items_get(&it, x.href));
      tpwd_json_add_str(w, "path", tpwd_items_get(&it, x.path));
      tpwd_json_add_str(w, "name", tpwd_items_get(&it, x.name));
      w.member("folder", bool(x.collection));
      // -1 stands for an unknown size, which keeps it apart from an empty file with size 0.
      w.member("size", x.has_length ? x.content_length : int64_t(-1));
      w.member("mtime_ms", x.last_modified);
      w.member("ctime_ms", x.creation_date);
      tpwd_json_add_str(w, "content_type", tpwd_items_get(&it, x.content_type));
      tpwd_json_add_str(w, "etag", tpwd_items_get(&it, x.etag));
      w.member("hidden", bool(x.hidden));
      w.member("folder_signal", signal_name(x.signal));
      w.member("has_getcontentlength", bool(x.has_length));
      w.end_object();
    }
    w.end_array();
  }
  if (r->op && strcmp(r->op, "range") == 0 && r->code == 0) {
    w.member("bytes", r->data_len);
    w.member("total", r->total);
  }
  // A download reports its byte count from total; a range reports data_len, the bytes held in
  // memory.
  if (r->op && strcmp(r->op, "download") == 0 && r->code == 0) w.member("bytes", r->total);
  w.key("warnings").begin_array();
  // The array holds the kept texts, while warning_count below reports total, so the two numbers
  // can differ.
  for (uint32_t i = 0; i < r->warnings.kept; i++) {
    tpwd_buf fixed;
    uint32_t bad = 0;
    const char* t = r->warnings.text[i];
    // Warning texts are cut with precisions such as %.120s, which count bytes and can split a
    // UTF-8 character, so each text is repaired before it enters the JSON. One that cannot be
    // repaired becomes an empty string and keeps its place in the array.
    if (tpwd_utf8_sanitize(t, strlen(t), &fixed, &bad) == 0) w.string(std::string_view(fixed.data, size_t(fixed.len)));
    else w.string("");
    tpwd_buf_free(&fixed);
  }
  w.end_array();
  w.member("warning_count", uint64_t(r->warnings.total));
  w.end_object();
  if (w.ok()) r->json = tpwd_strdup(w.str().c_str());
}

// One configuring call or operation under the lock.
template <class F>
int op(tpwd_result* r, const char* name, F work) {
  std::lock_guard<std::mutex> lk(g_lock);
  init_locked();
  tpwd_result_reset(r, name);
  g_last = r;
  int code = work(r);
  r->code = code;
  if (code == 0) r->error[0] = 0;
  else if (!r->error[0]) snprintf(r->error, sizeof r->error, "%s", name_of(code));
  result_json(r);
  return code;
}

// A table larger than this library knows is accepted, a different abi is not. The null and size
// tests come first, so later fields are not read from a table too short to have them.
bool usable(const quorvane_http* h) {
  return h && h->struct_size >= QUORVANE_HTTP_SIZE && h->abi == QUORVANE_HTTP_ABI && h->request;
}

// The caller holds g_lock, and the pointer is good only while it does. Null before the first
// operation, for a negative index and for one past the end.
const tpwd_item* item_at(int32_t i) {
  if (!g_ready || i < 0 || uint64_t(i) >= g_list.items.count) return nullptr;
  return &g_list.items.v[i];
}

// field selects which pool offset to read. The returned text lies in g_list's pool and outlives
// the lock, so a caller must copy it before the next list or stat. A missing item and an unset
// field both give "".
const char* item_text(int32_t i, int64_t tpwd_item::*field) {
  std::lock_guard<std::mutex> lk(g_lock);
  const tpwd_item* x = item_at(i);
  return x ? tpwd_items_get(&g_list.items, x->*field) : "";
}

// -1 means either no such item or a value the server did not give in a readable form.
int64_t item_num(int32_t i, int64_t tpwd_item::*field) {
  std::lock_guard<std::mutex> lk(g_lock);
  const tpwd_item* x = item_at(i);
  return x ? x->*field : -1;
}

// Takes g_lock twice, to choose the io and to store the outcome, and runs the handler between the
// two without it. Other exported calls can run meanwhile, so nothing read from the globals in the
// first block may be assumed unchanged in the second.
int tprch_call(const char* name, int (*fn)(const quorvane_io*, const char*, const char*, char*, int),
               const char* settings, const char* arg, char* out, int out_size, bool has_arg) {
  const quorvane_io* io;
  {
    std::lock_guard<std::mutex> lk(g_lock);
    init_locked();
    io = g_io ? g_io : tpwd_io_curl();
  }
  const tprch_handler* h = tprch_get();
  int code;
  // A handler entry may be null, which is answered as not supported. validate has no argument and
  // passes no fn, so has_arg is what tells the two cases apart.
  if (has_arg && !fn) {
    code = TPRCH_E_NOTSUPPORTED;
  } else if (has_arg) {
    code = fn(io, settings, arg, out, out_size);
  } else {
    code = h->validate(io, settings, out, out_size);
  }
  std::lock_guard<std::mutex> lk(g_lock);
  tpwd_result_reset(&g_op, name);
  g_last = &g_op;
  char err[sizeof g_op.error];
  int64_t http = 0;
  tpwd_h_last(err, sizeof err, &http);
  g_op.code = code;
  g_op.http = http;
  // The handler's message is kept for failures; a success stores an empty error.
  snprintf(g_op.error, sizeof g_op.error, "%s", code ? err : "");
  if (code && !g_op.error[0]) snprintf(g_op.error, sizeof g_op.error, "%s", name_of(code));
  result_json(&g_op);
  return code;
}

}  // namespace

extern "C" {

TPWD_API const char* tpwd_version(void) { return "1.1.0"; }

TPWD_API const char* tpwd_strerror(int code) { return name_of(code); }

// A null io selects the default one. Both globals change after the lookup has succeeded, so a
// refused io leaves the previous transport in use. The lookup takes the locks of bind.cpp while
// g_lock is held, so code under those locks must not call back into this interface.
TPWD_API int tpwd_set_io(const quorvane_io* io) {
  return op(&g_op, "set_io", [&](tpwd_result* r) {
    const quorvane_io* use = io ? io : tpwd_io_curl();
    const quorvane_http* h = tpwd_http_for(use);
    if (!h)
      return tpwd_c_error(&g_c, r, TPWD_ERR_NO_IO,
                          "this quorvane_io is not bound to a quorvane_http extension (tpwd_bind_http, SPEC D1)");
    g_io = use;
    g_c.http = h;
    return 0;
  });
}

TPWD_API int tpwd_set_http(const quorvane_http* http) {
  return op(&g_op, "set_http", [&](tpwd_result* r) {
    if (!usable(http))
      return tpwd_c_error(&g_c, r, TPWD_ERR_INVALID_ARG,
                          "quorvane_http rejected: NULL, struct_size too small, abi != %d or no request()",
                          int(QUORVANE_HTTP_ABI));
    g_c.http = http;
    // A bare quorvane_http has no quorvane_io to go with it, so tprch_call falls back to its
    // default io.
    g_io = nullptr;
    return 0;
  });
}

TPWD_API int tpwd_use_fake(void) { return tpwd_set_io(tpwd_io_fake()); }

TPWD_API int tpwd_set_server(const char* url) {
  return op(&g_op, "set_server", [&](tpwd_result* r) { return tpwd_c_set_server(&g_c, url, r); });
}

TPWD_API int tpwd_set_base_path(const char* path) {
  return op(&g_op, "set_base_path", [&](tpwd_result* r) { return tpwd_c_set_base(&g_c, path, r); });
}

TPWD_API int tpwd_set_credentials(const char* user, const char* password) {
  return op(&g_op, "set_credentials", [&](tpwd_result* r) {
    // The old pair goes before the new one is looked at. A null or empty user therefore just
    // clears the credentials, and running out of memory leaves none set.
    for (char** p : {&g_c.user, &g_c.pass}) {
      if (*p) memset(*p, 0, strlen(*p));
      free(*p);
      *p = nullptr;
    }
    if (!user || !*user) return 0;
    g_c.user = tpwd_strdup(user);
    g_c.pass = tpwd_strdup(password ? password : "");
    // Either copy may have failed; both are dropped so that a user without a password is not left
    // behind.
    if (!g_c.user || !g_c.pass) {
      free(g_c.user);
      free(g_c.pass);
      g_c.user = g_c.pass = nullptr;
      return tpwd_c_error(&g_c, r, TPWD_ERR_OOM, "out of memory");
    }
    return 0;
  });
}

TPWD_API int tpwd_set_user_agent(const char* text) {
  return op(&g_op, "set_user_agent", [&](tpwd_result* r) {
    if (!text || !*text) {
      free(g_c.agent);
      g_c.agent = nullptr;
      return 0;
    }
    if (!tpwd_header_value_ok(text))
      return tpwd_c_error(&g_c, r, TPWD_ERR_UNSAFE_PATH, "User-Agent contains a control byte (CR/LF injection guard)");
    // The copy is made before the old agent is freed, so a rejected text or a failed allocation
    // keeps the previous one.
    char* a = tpwd_strdup(text);
    if (!a) return tpwd_c_error(&g_c, r, TPWD_ERR_OOM, "out of memory");
    free(g_c.agent);
    g_c.agent = a;
    return 0;
  });
}

TPWD_API int tpwd_add_header(const char* name, const char* value) {
  return op(&g_op, "add_header", [&](tpwd_result* r) {
    int rc = tpwd_c_add_header(&g_c, name, value);
    if (rc == TPWD_ERR_UNSAFE_PATH)
      return tpwd_c_error(&g_c, r, rc, "header rejected: name must be a token, value must not contain CR, LF or NUL");
    // The same code covers a null argument and a full table. The message about the limit is given
    // when both arguments are present; otherwise op() fills in the code's name.
    if (rc == TPWD_ERR_INVALID_ARG && name && value)
      return tpwd_c_error(&g_c, r, rc, "at most %d custom headers", int(TPWD_MAX_CUSTOM));
    return rc;
  });
}

TPWD_API int tpwd_clear_headers(void) {
  return op(&g_op, "clear_headers", [&](tpwd_result*) {
    for (int i = 0; i < g_c.hcount; i++) {
      free(g_c.hname[i]);
      free(g_c.hvalue[i]);
      g_c.hname[i] = g_c.hvalue[i] = nullptr;
    }
    g_c.hcount = 0;
    return 0;
  });
}

TPWD_API int tpwd_set_propfind_mode(int mode) {
  return op(&g_op, "set_propfind_mode", [&](tpwd_result*) {
    // The cast gives both returns of the lambda the type int, which return type deduction
    // requires.
    if (mode != 0 && mode != 1) return int(TPWD_ERR_INVALID_ARG);
    g_c.propfind_mode = mode;
    return 0;
  });
}

TPWD_API int tpwd_arm_writes(int flag) {
  return op(&g_op, "arm_writes", [&](tpwd_result*) {
    g_c.armed = flag != 0;
    return 0;
  });
}

// Does not go through op(), so asking does not replace the last result.
TPWD_API int tpwd_writes_armed(void) {
  std::lock_guard<std::mutex> lk(g_lock);
  return g_ready && g_c.armed ? 1 : 0;
}

TPWD_API int tpwd_list(const char* path, int depth) {
  return op(&g_list, "list", [&](tpwd_result* r) { return tpwd_c_list(&g_c, r, path, depth); });
}

// Shares g_list with tpwd_list: the item accessors then see the stat result instead of the earlier
// listing.
TPWD_API int tpwd_stat(const char* path) {
  return op(&g_list, "stat", [&](tpwd_result* r) { return tpwd_c_stat(&g_c, r, path); });
}

TPWD_API int tpwd_download_range(const char* path, int64_t start, int64_t end) {
  return op(&g_op, "range", [&](tpwd_result* r) { return tpwd_c_range(&g_c, r, path, start, end); });
}

TPWD_API int tpwd_download_to_file(const char* path, const char* local_file) {
  return op(&g_op, "download", [&](tpwd_result* r) { return tpwd_c_to_file(&g_c, r, path, local_file); });
}

TPWD_API int tpwd_upload(const char* path, const void* data, int64_t length) {
  return op(&g_op, "upload", [&](tpwd_result* r) {
    // Tested before the conversion to unsigned, where -1 would turn into 18446744073709551615
    // bytes.
    if (length < 0) return tpwd_c_error(&g_c, r, TPWD_ERR_INVALID_ARG, "length is negative");
    return tpwd_c_put(&g_c, r, path, data, uint64_t(length), 0, 0, 0);
  });
}

TPWD_API int tpwd_upload_range(const char* path, const void* data, int64_t length, int64_t start, int64_t end) {
  return op(&g_op, "upload_range", [&](tpwd_result* r) {
    if (length < 0) return tpwd_c_error(&g_c, r, TPWD_ERR_INVALID_ARG, "length is negative");
    // The final 1 marks start and end as meaningful; a plain upload passes 0 for all three.
    return tpwd_c_put(&g_c, r, path, data, uint64_t(length), start, end, 1);
  });
}

TPWD_API int tpwd_mkcol(const char* path) {
  return op(&g_op, "mkcol", [&](tpwd_result* r) { return tpwd_c_simple(&g_c, r, "MKCOL", path); });
}

TPWD_API int tpwd_delete(const char* path) {
  return op(&g_op, "delete", [&](tpwd_result* r) { return tpwd_c_simple(&g_c, r, "DELETE", path); });
}

TPWD_API int tpwd_move(const char* from, const char* to) {
  return op(&g_op, "move", [&](tpwd_result* r) { return tpwd_c_move_copy(&g_c, r, "MOVE", from, to); });
}

TPWD_API int tpwd_copy(const char* from, const char* to) {
  return op(&g_op, "copy", [&](tpwd_result* r) { return tpwd_c_move_copy(&g_c, r, "COPY", from, to); });
}

TPWD_API int tpwd_item_count(void) {
  std::lock_guard<std::mutex> lk(g_lock);
  return g_ready ? int(g_list.items.count) : 0;
}

TPWD_API const char* tpwd_item_href(int i) { return item_text(i, &tpwd_item::href); }
TPWD_API const char* tpwd_item_path(int i) { return item_text(i, &tpwd_item::path); }
TPWD_API const char* tpwd_item_display_name(int i) { return item_text(i, &tpwd_item::name); }
TPWD_API const char* tpwd_item_content_type(int i) { return item_text(i, &tpwd_item::content_type); }
TPWD_API const char* tpwd_item_etag(int i) { return item_text(i, &tpwd_item::etag); }

// 1 or 0 for an item, -1 when the index has none.
TPWD_API int tpwd_item_is_collection(int i) {
  std::lock_guard<std::mutex> lk(g_lock);
  const tpwd_item* x = item_at(i);
  return x ? x->collection : -1;
}

TPWD_API int tpwd_item_is_hidden(int i) {
  std::lock_guard<std::mutex> lk(g_lock);
  const tpwd_item* x = item_at(i);
  return x ? x->hidden : -1;
}

TPWD_API int64_t tpwd_item_content_length(int i) {
  std::lock_guard<std::mutex> lk(g_lock);
  const tpwd_item* x = item_at(i);
  return x && x->has_length ? x->content_length : -1;
}
TPWD_API int64_t tpwd_item_last_modified(int i) { return item_num(i, &tpwd_item::last_modified); }
TPWD_API int64_t tpwd_item_creation_date(int i) { return item_num(i, &tpwd_item::creation_date); }

// The bytes belong to g_op and last until the next operation that writes to it. When the latest
// g_op operation is not a successful range, the result is a non-null empty string with length 0.
TPWD_API const void* tpwd_data(int64_t* length) {
  std::lock_guard<std::mutex> lk(g_lock);
  bool ok = g_ready && g_op.op && strcmp(g_op.op, "range") == 0 && g_op.code == 0 && g_op.data;
  if (length) *length = ok ? int64_t(g_op.data_len) : 0;
  return ok ? static_cast<const void*>(g_op.data) : "";
}

// Unlike tpwd_data this does not look at the code, so the total stored by a failed range is
// returned too.
TPWD_API int64_t tpwd_range_total(void) {
  std::lock_guard<std::mutex> lk(g_lock);
  return g_ready && g_op.op && strcmp(g_op.op, "range") == 0 ? g_op.total : -1;
}

TPWD_API int tpwd_last_http_code(void) {
  std::lock_guard<std::mutex> lk(g_lock);
  return g_ready ? int(g_last->http) : 0;
}

TPWD_API const char* tpwd_last_error(void) {
  std::lock_guard<std::mutex> lk(g_lock);
  return g_ready && g_last->code ? g_last->error : "";
}

TPWD_API const char* tpwd_result_json(void) {
  std::lock_guard<std::mutex> lk(g_lock);
  return g_ready && g_last->json ? g_last->json : "{}";
}

TPWD_API int tpwd_warning_count(void) {
  std::lock_guard<std::mutex> lk(g_lock);
  return g_ready ? int(g_last->warnings.total) : 0;
}

TPWD_API const char* tpwd_warning(int i) {
  std::lock_guard<std::mutex> lk(g_lock);
  // Bounded by the texts kept, not by tpwd_warning_count, so the highest indexes below that count
  // can give "".
  if (!g_ready || i < 0 || uint32_t(i) >= g_last->warnings.kept) return "";
  return g_last->warnings.text[i];
}

TPWD_API int tpwd_tprch_validate(const char* settings_json, char* out, int out_size) {
  return tprch_call("tprch.validate", nullptr, settings_json, nullptr, out, out_size, false);
}

TPWD_API int tpwd_tprch_list(const char* settings_json, const char* path, char* out, int out_size) {
  return tprch_call("tprch.list", tprch_get()->list, settings_json, path, out, out_size, true);
}

TPWD_API int tpwd_tprch_stream_url(const char* settings_json, const char* entry_json, char* out, int out_size) {
  return tprch_call("tprch.stream_url", tprch_get()->stream_url, settings_json, entry_json, out, out_size, true);
}

TPWD_API int tpwd_tprch_download(const char* settings_json, const char* arg, char* out, int out_size) {
  return tprch_call("tprch.download", tprch_get()->download, settings_json, arg, out, out_size, true);
}

}  // extern "C"
