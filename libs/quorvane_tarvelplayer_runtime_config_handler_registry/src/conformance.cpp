// Handler conformance suite: a fixed series of checks on one record, reported
// as PASS/FAIL/SKIP lines.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "internal.h"
#include "tpjson.h"

namespace tprch {
namespace {

// Indexed by the op number 0 to 3 that call() switches on, as is k_opcap; k_modename is indexed by
// Wrap::mode. A reordering here has to be matched there.
const char* const k_opname[4] = {"validate", "list", "stream_url", "download"};
const uint32_t k_opcap[4] = {TPRCH_CAP_VALIDATE, TPRCH_CAP_LIST, TPRCH_CAP_STREAM_URL, TPRCH_CAP_DOWNLOAD};
const char* const k_modename[5] = {"pass-through", "connection refused", "HTTP 503", "HTTP 401", "garbage 200 body"};

// Collects the report text in the caller's buffer and counts failures. pos stays at or below cap -
// 1, where the closing NUL sits.
struct Report {
  char* out;
  size_t cap;
  size_t pos = 0;
  int failures = 0;

  void say(const char* fmt, ...) __attribute__((format(printf, 2, 3))) {
    // cap is tested before cap - 1 is formed, because 0 - 1 would wrap to a huge size_t. Once the
    // buffer is full, later lines are dropped.
    if (!out || cap == 0 || pos >= cap - 1) return;
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(out + pos, cap - pos, fmt, ap);
    va_end(ap);
    if (n < 0) return;
    pos += (size_t)n;
    // vsnprintf returns the length the whole text needed, not what it stored. With cap 10, pos 4
    // and n 20, pos would become 24 and is pulled back to 9.
    if (pos > cap - 1) pos = cap - 1;
  }
  void check(bool pass, const char* id, const std::string& desc, const std::string& detail = std::string()) {
    // Counted apart from the printing, so the total is right even with no buffer or a truncated
    // report.
    if (!pass) failures++;
    say("%s %-4s %s%s%s\n", pass ? "PASS" : "FAIL", id, desc.c_str(), detail.empty() ? "" : ": ", detail.c_str());
  }
  void skip(const char* id, const std::string& reason) { say("SKIP %-4s %s\n", id, reason.c_str()); }
};

// ---- wrapper transport ---------------------------------------------------------------

// The context record comes first so that a handler probing the wrapper with
// quorvane_http_of finds the wrapping request table when the inner io has one.
struct Wrap {
  // Stays zeroed when the inner io has no request table.
  QuorvaneIoHttpCtx hctx;
  quorvane_http http;
  const quorvane_io* inner;
  int mode;
  // Transport calls since the last arm(), whether through the whole-body slots or the request
  // table.
  int calls;
};

// Returns a malloc copy with a NUL added, or null when out of memory. The wrapper's free functions
// release it with free().
char* dupn(const char* s, size_t n) {
  char* p = (char*)malloc(n + 1);
  if (!p) return nullptr;
  memcpy(p, s, n);
  p[n] = 0;
  return p;
}

// A buffer from the inner io goes back through that io's own free_buf; plain free() is used only
// when it has none.
void inner_free(const quorvane_io* io, void* p) {
  if (!p) return;
  if (io && io->free_buf)
    io->free_buf(io->ctx, p);
  else
    free(p);
}

// Shared body of w_get and w_post. Modes 1 to 4 answer without touching the inner io; any other
// mode forwards the call. Texts handed out are the wrapper's own copies, so w_free can release
// them whichever path made them.
int w_do(Wrap* w, bool post, const char* url, const char* rbody, const char* ctype, char** body, int64_t* status,
         char** err) {
  w->calls++;
  if (body) *body = nullptr;
  switch (w->mode) {
    case 1:
      if (err) *err = dupn("connection refused", 18);
      return -1;
    case 2:
      if (status) *status = 503;
      if (body && !(*body = dupn("Service Unavailable", 19))) return -1;
      return 0;
    case 3: {
      static const char k[] = "{\"error\":\"unauthorized\"}";
      if (status) *status = 401;
      if (body && !(*body = dupn(k, sizeof k - 1))) return -1;
      return 0;
    }
    case 4: {
      static const char k[] = "<html>\x01 not json";
      if (status) *status = 200;
      // 16 is the full text without its NUL: 6 for the tag, 1 for the control byte and 9 for the
      // rest.
      if (body && !(*body = dupn(k, 16))) return -1;
      return 0;
    }
    default:
      break;
  }
  const quorvane_io* in = w->inner;
  if (err) *err = nullptr;
  if (!in || (post ? !in->http_post : !in->http_get)) return -1;
  char* ib = nullptr;
  char* ie = nullptr;
  // The inner error text is asked for only when the caller wants one.
  int rc = post ? in->http_post(in->ctx, url, rbody, ctype, &ib, status, err ? &ie : nullptr)
                : in->http_get(in->ctx, url, &ib, status, err ? &ie : nullptr);
  // The slot gives no length, so the body is taken as NUL-terminated text. The copy is made before
  // the inner buffer is released below.
  if (ib && body) *body = dupn(ib, strlen(ib));
  if (ie && err) *err = dupn(ie, strlen(ie));
  inner_free(in, ib);
  inner_free(in, ie);
  return rc;
}

int w_get(void* ctx, const char* url, char** body, int64_t* status, char** err) {
  return w_do((Wrap*)ctx, false, url, nullptr, nullptr, body, status, err);
}
int w_post(void* ctx, const char* url, const char* rbody, const char* ctype, char** body, int64_t* status,
           char** err) {
  return w_do((Wrap*)ctx, true, url, rbody, ctype, body, status, err);
}
void w_free(void*, void* p) { free(p); }

// The request table of the wrapper: the same failure modes as the whole-body
// slots, otherwise the inner io's table.
int w_request(void* ctx, const quorvane_http_request* req, int64_t* status, char** err) {
  Wrap* w = (Wrap*)ctx;
  w->calls++;
  if (status) *status = 0;
  if (err) *err = nullptr;
  if (!req) return -1;
  if (w->mode >= 1 && w->mode <= 4) {
    if (w->mode == 1) {
      if (err) *err = dupn("connection refused", 18);
      return -1;
    }
    // Both tables are indexed by mode. The first two entries are placeholders, as mode 0 does not
    // enter this branch and mode 1 has already returned.
    static const char* const k_body[5] = {"", "", "Service Unavailable", "{\"error\":\"unauthorized\"}",
                                          "<html>\x01 not json"};
    static const char* const k_status[5] = {"", "", "503", "401", "200"};
    const char* body = k_body[w->mode];
    quorvane_on_header_fn on_header = nullptr;
    quorvane_on_body_fn on_body = nullptr;
    void* cb = nullptr;
    quorvane_http_request_callbacks(req, &on_header, &on_body, &cb);
    if (status) *status = strtoll(k_status[w->mode], nullptr, 10);
    // The status is delivered as a ":status" header before any body. A non-zero answer from the
    // callback stops the exchange there, still with return code 0.
    if (on_header && on_header(cb, ":status", k_status[w->mode])) return 0;
    // A HEAD request gets no body; a null method counts as not HEAD.
    if (on_body && strcmp(req->method ? req->method : "", "HEAD") != 0) on_body(cb, body, strlen(body));
    return 0;
  }
  const quorvane_http* in = quorvane_http_of(w->inner);
  if (!in) {
    if (err) *err = dupn("no inner request table", 22);
    return -1;
  }
  char* ie = nullptr;
  int rc = in->request(in->ctx, req, status, &ie);
  if (ie) {
    // Copied for the same reason as in w_do: the handler frees the text through the wrapper, not
    // through the inner table.
    if (err) *err = dupn(ie, strlen(ie));
    if (in->free_buf) in->free_buf(in->ctx, ie);
  }
  return rc;
}

void w_http_free(void*, void* p) { free(p); }

// ---- one guarded call ------------------------------------------------------------------

constexpr size_t kCanary = 256;

struct Call {
  std::string out;  // the output text up to its first NUL (within cap)
  // Also the result when the record has no such function or the buffer cannot be allocated.
  int rc = -6;
  bool damaged = false;
  bool had_buffer = false;
};

// Runs one handler function on a guarded buffer. arg is ignored for op 0, since validate takes
// only the settings.
Call call(const tprch_handler* h, int op, const quorvane_io* io, const char* settings, const char* arg, size_t cap) {
  Call c;
  void* fn = op == 0 ? (void*)h->validate : op == 1 ? (void*)h->list : op == 2 ? (void*)h->stream_url
                                                                               : (void*)h->download;
  if (!fn) return c;
  // Layout is cap bytes for the handler, 256 guard bytes and one spare. For cap 8 that is 265
  // bytes, with the guard at 8 to 263.
  char* buf = (char*)malloc(cap + kCanary + 1);
  if (!buf) return c;
  c.had_buffer = true;
  // Zeroed so that a handler that writes nothing yields an empty text.
  memset(buf, 0, cap);
  memset(buf + cap, 0xA5, kCanary);
  switch (op) {
    case 0: c.rc = h->validate(io, settings, buf, (int)cap); break;
    case 1: c.rc = h->list(io, settings, arg, buf, (int)cap); break;
    case 2: c.rc = h->stream_url(io, settings, arg, buf, (int)cap); break;
    default: c.rc = h->download(io, settings, arg, buf, (int)cap); break;
  }
  for (size_t i = 0; i < kCanary; i++)
    if ((unsigned char)buf[cap + i] != 0xA5) c.damaged = true;
  // Has to follow the guard check, because it overwrites the first guard byte. It stops strlen at
  // cap when the handler left no NUL, so out can be at most cap bytes long.
  buf[cap] = 0;
  c.out.assign(buf, strlen(buf));
  free(buf);
  return c;
}

// Looks for each secret whole and, from 8 bytes up, for every 8-byte piece of it, so a cut-off
// secret is found too. For "hunter22x" the pieces are "hunter22" and "unter22x". Shorter secrets
// match only whole.
bool has_secret(const std::string& text, const std::vector<std::string>& secrets) {
  for (const std::string& s : secrets) {
    if (text.find(s) != std::string::npos) return true;
    if (s.size() >= 8)
      for (size_t i = 0; i + 8 <= s.size(); i++)
        if (text.find(std::string_view(s).substr(i, 8)) != std::string::npos) return true;
  }
  return false;
}

bool key_looks_secret(std::string_view key) {
  static const char* const words[] = {"password", "secret", "token", "apikey", "api_key", "serverkey", "passcode"};
  // Only ASCII letters are lowered, and the words match anywhere in the key, so "SmbPassword"
  // counts. New entries in the list must be lower case.
  std::string low(key);
  for (char& c : low)
    if (c >= 'A' && c <= 'Z') c = (char)(c + 32);
  for (const char* w : words)
    if (low.find(w) != std::string::npos) return true;
  return false;
}

// Adds an unknown key before the last closing brace by editing the text, which leaves the rest of
// the fixture byte for byte as given. Text without a closing brace comes back unchanged.
std::string extend_fixture(const std::string& f) {
  size_t last = f.rfind('}');
  if (last == std::string::npos) return f;
  size_t first = f.find('{');
  bool comma = false;
  if (first != std::string::npos && first < last)
    for (size_t i = first + 1; i < last; i++) {
      char c = f[i];
      // Anything but blanks and braces means the object already has a member, so a comma is
      // needed: {"A":"b"} gets one, { } does not.
      if (c != ' ' && c != '\t' && c != '\r' && c != '\n' && c != '{') comma = true;
    }
  return f.substr(0, last) + (comma ? "," : "") + "\"TprchConformanceUnknown\":\"keep-me\"}";
}

// Returns null for a valid list, otherwise a fixed text naming the first problem. index then holds
// the failing item, counted from 0; it is left alone when the document as a whole is wrong.
const char* list_problem(const std::string& out, unsigned long* index) {
  tpjson::Document doc;
  if (!doc.parse(out)) return "not JSON";
  tpjson::Value root = doc.root();
  // Both a bare array and an object with an "items" array are accepted.
  tpjson::Value items = root.is_arr() ? root : root.get("items");
  if (!items.is_arr()) return "not an items array";
  unsigned long i = 0;
  for (tpjson::Value it : items.elements()) {
    *index = i++;
    if (!it.is_obj()) return "item is not an object";
    tpjson::Value n = it.get("name");
    if (!n.is_str() || n.get_str().empty()) return "item without name";
    if (n.get_str().find('/') != std::string_view::npos) return "item name contains '/'";
    if (!it.get("path").is_str()) return "item without path";
    tpjson::Value f = it.get("folder");
    if (f && !f.is_bool()) return "folder is not a bool";
    tpjson::Value s = it.get("size");
    int64_t v;
    // A size may be absent or null. Otherwise it must be an integer from -1 up, so -1 passes and
    // -2 fails.
    if (s && !s.is_null() && !(s.is_int() && s.get_int64(&v) && v >= -1)) return "size is not an integer >= -1";
  }
  return nullptr;
}

int run(const tprch_handler* h, const quorvane_io* io, const char* settings_json, const char* stream_fx,
        const char* download_fx, Report& r) {
  if (!h) {
    r.check(false, "C0", "handler is not NULL");
    return r.failures;
  }
  const std::string settings = settings_json ? settings_json : "{}";
  const char* rt = h->runtime_type;
  // A null runtime_type is replaced here, as passing null for %s is undefined.
  r.say("tprch conformance v%d: %s caps=0x%x\n", 1, rt ? rt : "(null)", h->caps);
  bool rt_ok = rt && *rt;
  r.check(rt_ok, "C1", "runtime_type non-empty");
  bool known_rt = false;
  for (int i = 0; rt && i < known_count(); i++)
    if (strcmp(rt, known((unsigned)i)) == 0) known_rt = true;
  r.check(known_rt, "C1", "runtime_type is an exact inventory string", rt_ok ? rt : "");

  Wrap wrap{};
  wrap.inner = io;
  // Every callback gets &wrap as its context, so wrap has to outlive all the handler calls below.
  wrap.http = quorvane_http{QUORVANE_HTTP_SIZE, QUORVANE_HTTP_ABI, &wrap, w_request, w_http_free};
  // The request table is offered only when the given io has one, so the handler sees the same
  // choice of transports as it would without the wrapper.
  if (quorvane_http_of(io)) wrap.hctx = QuorvaneIoHttpCtx{QUORVANE_IO_HTTP_CTX_MAGIC, QUORVANE_IO_HTTP_CTX_SIZE,
                                                          &wrap.http, nullptr};
  quorvane_io wio = {&wrap, w_get, w_post, w_free};
  // Run before each handler call, so that wrap.calls afterwards speaks for that call alone.
  auto arm = [&](int mode) {
    wrap.inner = io;
    wrap.mode = mode;
    wrap.calls = 0;
  };

  // Bits 0 to 5 are the known ones: 0x3f passes, 0x40 fails.
  r.check(h->caps < 0x40, "C2", "no unknown capability bits");
  void* fns[4] = {(void*)h->validate, (void*)h->list, (void*)h->stream_url, (void*)h->download};
  for (int op = 0; op < 4; op++) {
    std::string name = k_opname[op];
    if (h->caps & k_opcap[op]) {
      r.check(fns[op] != nullptr, "C2", name + " declared", fns[op] ? "" : "function is NULL");
    } else if (fns[op]) {
      // An undeclared function may still be present, but it must then answer -6. A function that
      // is both undeclared and absent gets no line.
      arm(0);
      const char* arg = op == 1 ? "" : op == 2 ? (stream_fx ? stream_fx : "{}") : (download_fx ? download_fx : "{}");
      Call c = call(h, op, &wio, settings.c_str(), arg, 4096);
      r.check(c.rc == -6, "C2", name + " not declared => E_NOTSUPPORTED",
              c.rc == -6 ? "" : "function answered something else");
    }
  }

  std::vector<std::string> secrets;
  {
    tpjson::Document doc;
    if (doc.parse(settings) && doc.root().is_obj())
      for (tpjson::Member m : doc.root().members()) {
        // Gathers the fixture's own secrets for the C11 checks, at most 32. Values under 4 bytes
        // are left out because they could turn up in ordinary output by chance.
        if (secrets.size() >= 32) break;
        if (m.value.is_str() && m.value.get_str().size() >= 4 && key_looks_secret(m.key))
          secrets.emplace_back(m.value.get_str());
      }
  }

  // validate
  if ((h->caps & TPRCH_CAP_VALIDATE) && io && h->validate) {
    // The added key lets the checks below see whether validate alters settings it does not know.
    std::string ext = extend_fixture(settings);
    arm(0);
    Call c = call(h, 0, &wio, ext.c_str(), nullptr, 262144);
    r.check(c.rc == 0, "C3", "validate OK with the fixture transport", c.rc == 0 ? "" : c.out);
    if (c.rc == 0) {
      tpjson::Document doc;
      bool flat = doc.parse(c.out) && doc.root().is_obj();
      if (flat)
        for (tpjson::Member m : doc.root().members())
          if (!m.value.is_str() && !m.value.is_null()) flat = false;
      r.check(flat, "C3", "validate output is a flat string/null settings object");
      bool keeps = true;
      // Output that is not an object has already failed the check above, so keeps stays true and
      // the fault is reported once.
      if (doc.ok() && doc.root().is_obj()) {
        tpjson::Value v = doc.root().get("TprchConformanceUnknown");
        if (v && !(v.is_str() && v.get_str() == "keep-me")) keeps = false;
      }
      r.check(keeps, "C3", "validate preserves an unknown key (absent from the delta, or unchanged)");
    }
    r.check(!c.damaged, "C9", "validate never writes past cap");
    // The transport is in pass-through mode here, so the error has to come from the empty settings
    // and not from a simulated outage.
    arm(0);
    Call e = call(h, 0, &wio, "{}", nullptr, 4096);
    r.check(e.rc >= -9 && e.rc <= -1, "C4", "validate(\"{}\") => an error, never OK");
    r.check(!has_secret(e.out, secrets), "C11", "validate error carries no secret");
    arm(0);
    Call j = call(h, 0, &wio, "not json", nullptr, 4096);
    r.check(j.rc >= -9 && j.rc <= -1, "C4", "validate(non-JSON) => an error, never OK");
  } else {
    r.skip("C3", "validate (not declared)");
  }

  // list
  if ((h->caps & TPRCH_CAP_LIST) && h->list && io) {
    arm(0);
    Call c = call(h, 1, &wio, settings.c_str(), "", 262144);
    // Saved now because each later arm() sets the counter back to 0.
    bool fetched = wrap.calls > 0;
    r.check(c.rc == 0, "C5", "list(\"\") OK with the fixture transport", c.rc == 0 ? "" : c.out);
    if (c.rc == 0) {
      unsigned long idx = 0;
      const char* p = list_problem(c.out, &idx);
      std::string detail;
      if (p) {
        // These two concern the whole document, so no item number is put in front.
        if (strcmp(p, "not JSON") == 0 || strcmp(p, "not an items array") == 0) {
          detail = p;
        } else {
          char b[128];
          snprintf(b, sizeof b, "item %lu: %s", idx, p);
          detail = b;
        }
      }
      r.check(!p, "C5", "list(\"\") returns a valid #26 items array", detail);
      arm(0);
      Call again = call(h, 1, &wio, settings.c_str(), "", 262144);
      // Compared byte for byte, so a change in item order or formatting between the two calls
      // fails.
      r.check(again.rc == 0 && again.out == c.out, "C5", "list(\"\") is deterministic");
      r.check(!has_secret(c.out, secrets), "C11", "list output carries no secret");
    }
    r.check(!c.damaged, "C9", "list never writes past cap");
    arm(0);
    Call miss = call(h, 1, &wio, settings.c_str(), "tprch-conformance-missing-folder", 262144);
    std::string detail;
    // -2 is the expected code, but the check accepts any from -9 to -1. Another code is only
    // noted: -4 passes with "rc=-4" at the end of its line. The output is added only when the call
    // did not fail.
    if (miss.rc != -2) {
      detail = "rc=" + std::to_string(miss.rc);
      if (miss.rc >= 0) detail += " " + miss.out;
    }
    r.check(miss.rc >= -9 && miss.rc <= -1, "C6", "list(missing folder) => an error, never OK", detail);
    // A list answered without the transport cannot react to its failures, so the simulated modes
    // would prove nothing.
    if (!fetched) {
      r.skip("C7", "network failure checks (list made no transport call)");
    } else {
      for (int mode = 1; mode <= 4; mode++) {
        arm(mode);
        Call f = call(h, 1, &wio, settings.c_str(), "", 262144);
        const char* id = mode <= 2 ? "C7" : "C8";
        const char* expect = mode <= 2 ? "E_NETWORK" : mode == 3 ? "E_AUTH" : "an error (E_PROTOCOL)";
        // Refused connections and 503 must give -4, and 401 must give -1. For the garbage body any
        // defined error will do.
        bool pass = mode <= 2 ? f.rc == -4 : mode == 3 ? f.rc == -1 : (f.rc >= -9 && f.rc <= -1);
        std::string d;
        if (!pass && f.rc == 0) d = mode <= 2 ? "returned OK (an empty list is a lie)" : "returned OK";
        r.check(pass, id, std::string("list under ") + k_modename[mode] + " => " + expect, d);
        r.check(!has_secret(f.out, secrets), "C11",
                std::string("error output under ") + k_modename[mode] + " carries no secret");
        // 0 is let through here because the check above has already failed it.
        r.check(f.rc >= -9 && f.rc <= 0, "C12", "return code is defined");
      }
    }
    arm(0);
    Call small = call(h, 1, &wio, settings.c_str(), "", 8);
    // A success is accepted only if the text and its NUL fit in 8 bytes, as "[]" does. A length of
    // 8 means the handler filled the buffer and left no NUL.
    r.check(small.rc == -9 || (small.rc == 0 && small.out.size() < 8), "C9", "list with cap=8 => E_BUFFER");
    r.check(!small.damaged, "C9", "list with cap=8 does not write past cap");
  } else {
    r.skip("C5", "list (not declared)");
  }

  // stream_url, then download
  for (int op = 2; op <= 3; op++) {
    std::string name = k_opname[op];
    const char* fx = op == 2 ? stream_fx : download_fx;
    // A function that is declared but null has already failed under C2, so it is only skipped
    // here.
    if (!(h->caps & k_opcap[op]) || !io || !fns[op]) {
      r.skip("C10", name + " (not declared)");
      continue;
    }
    if (!fx) {
      r.skip("C10", name + " (no fixture given)");
      continue;
    }
    arm(0);
    Call c = call(h, op, &wio, settings.c_str(), fx, 262144);
    r.check(c.rc == 0, "C10", name + " OK with the fixture transport", c.rc == 0 ? "" : c.out);
    if (c.rc == 0) {
      // The two operations differ in the key that must hold the address; the other checks are
      // shared.
      const char* key = op == 2 ? "url" : "InstantURL";
      tpjson::Document doc;
      bool ok = doc.parse(c.out) && doc.root().is_obj() && doc.root().get(key).is_str() &&
                !doc.root().get(key).get_str().empty();
      r.check(ok, "C10", name + " output has a non-empty " + key);
    }
    r.check(!c.damaged, "C9", "never writes past cap");
    arm(1);
    Call f = call(h, op, &wio, settings.c_str(), fx, 262144);
    // A handler may build its answer from the settings and fixture alone. It then has no network
    // error to report, so the result is judged only if the transport was used.
    if (wrap.calls > 0) {
      r.check(f.rc == -4, "C7", name + " under connection refused => E_NETWORK", f.rc == 0 ? "returned OK" : "");
      r.check(!has_secret(f.out, secrets), "C11", "error output carries no secret");
    } else {
      r.skip("C7", name + " under connection refused (made no transport call)");
    }
  }

  r.say("%s: %d failure%s\n", r.failures == 0 ? "PASS" : "FAIL", r.failures, r.failures == 1 ? "" : "s");
  return r.failures;
}

}  // namespace

// Returns the number of failed checks, 0 when the record conforms; skipped checks do not count.
// out may be null when only the number is wanted.
int conformance_run(const tprch_handler* h, const quorvane_io* io, const char* settings_json,
                    const char* stream_entry_json, const char* download_json, char* out, size_t out_cap) {
  // Lives outside the try block so that the lines and failures gathered before an allocation
  // failure are kept.
  Report r{out, out_cap};
  // Leaves a valid empty string even if nothing is printed later.
  if (out && out_cap) out[0] = 0;
  try {
    return run(h, io, settings_json, stream_entry_json, download_json, r);
  } catch (const std::bad_alloc&) {
    // Running out of memory counts as one more failure, so a suite cut short cannot return 0.
    r.check(false, "C0", "out of memory");
    return r.failures;
  }
}

}  // namespace tprch
