/*
 * Wraps one tppe_ctx at a time and turns the engine's JSON and tick values into typed fields,
 * seconds and labels. Opening first closes the current context, then takes a new one from a path,
 * an io table or adopt, and hands it to afterOpen, which wires the Backend to it and has loadInfo
 * fill the stream list and HDR value. Control and status calls forward to that handle and answer a
 * fixed closed value when there is none. Failed opens throw EngineError, while later calls hand
 * back the engine's own result codes.
 */
#include "facade.h"

#include <charconv>
#include <cmath>

#include "tpjson.h"

namespace tpbk {

double ticksToSeconds(int64_t ticks) { return double(ticks) / 10000000.0; }

// Ten million ticks make a second, so 1.5 gives 15000000. NaN becomes 0 and huge values saturate,
// because casting a double outside the int64_t range is undefined. The 9.2e18 limits sit slightly
// inside the real range, so the cast below stays valid even after the rounding term is added.
int64_t secondsToTicks(double seconds) {
  double p = seconds * 10000000.0;
  if (!(p == p)) return 0;
  if (p >= 9.2e18) return INT64_MAX;
  if (p <= -9.2e18) return INT64_MIN;
  // Halves away from zero; the constant is the largest double below one half, so values just
  // under a half do not round up through the addition.
  return int64_t(p + (p < 0 ? -0.49999999999999994 : 0.49999999999999994));
}

// ---- lenient reading -------------------------------------------------------------------

int64_t lenientInt(const tpjson::Value &v) {
  // Accepts numbers, booleans and whole decimal text, and reads everything else as 0, so a missing
  // key and a malformed one look the same to the caller.
  if (!v) return 0;
  if (v.is_int()) {
    int64_t i = 0;
    return v.get_int64(&i) ? i : 0;
  }
  if (v.is_real()) {
    double d = v.get_real();
    // Truncates toward zero, so -2.7 gives -2. The range test also rejects NaN, since both
    // comparisons are then false.
    return (d > -9.2e18 && d < 9.2e18) ? int64_t(std::trunc(d)) : 0;
  }
  if (v.is_bool()) return v.get_bool() ? 1 : 0;
  if (v.is_str()) {
    std::string_view s = v.get_str();
    size_t i = (!s.empty() && (s[0] == '+' || s[0] == '-')) ? 1 : 0;
    if (i >= s.size()) return 0;
    bool neg = s[0] == '-';
    uint64_t u = 0;
    // The sign was skipped above, and the unsigned parse takes no second one, so "+-5" reads as 0.
    // Trailing characters also fail: "12px" and "2.7" both give 0.
    auto r = std::from_chars(s.data() + i, s.data() + s.size(), u);
    if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return 0;
    // A negative number may be one larger in magnitude than a positive one, which lets
    // "-9223372036854775808" through. Negating in unsigned arithmetic then avoids signed overflow
    // at that value.
    if (u > uint64_t(INT64_MAX) + (neg ? 1 : 0)) return 0;
    return neg ? int64_t(0 - u) : int64_t(u);
  }
  return 0;
}

namespace {
std::string text_of(const tpjson::Value &v) { return v.is_str() ? std::string(v.get_str()) : std::string(); }
}  // namespace

// The Dolby profile wins over the transfer: profile 8 with transfer 1 gives "DV8", not "HDR10".
// Transfer values other than 1 and 2 fall through to "SDR".
std::string TppeHdr::shortLabel() const {
  if (dvProfile >= 1) return "DV" + std::to_string(dvProfile);
  return transfer == 1 ? "HDR10" : transfer == 2 ? "HLG" : "SDR";
}

TppeHdr TppeHdr::fromJson(const tpjson::Value &o) {
  TppeHdr h;
  tpjson::Value dovi = o.get("dovi"), cll = o.get("cll");
  tpjson::Value tr = o.get("transfer");
  // The names "pq" and "hlg" take precedence, and transfer_code counts only when the name is
  // neither of them or is not a string.
  if (tr.is_str() && tr.get_str() == "pq")
    h.transfer = 1;
  else if (tr.is_str() && tr.get_str() == "hlg")
    h.transfer = 2;
  else
    h.transfer = lenientInt(o.get("transfer_code"));
  h.primaries = lenientInt(o.get("primaries"));
  h.matrix = lenientInt(o.get("matrix"));
  h.fullRange = lenientInt(o.get("full_range")) == 1;
  if (cll.is_obj()) {
    h.maxCLL = lenientInt(cll.get("max_cll"));
    h.maxFALL = lenientInt(cll.get("max_fall"));
  }
  if (dovi.is_obj()) {
    h.dvProfile = lenientInt(dovi.get("profile"));
    h.dvLevel = lenientInt(dovi.get("level"));
    h.dvBlCompat = lenientInt(dovi.get("bl_compatibility_id"));
  }
  // Set even for an empty object, so present records that an HDR object was given, not that it
  // held useful values.
  h.present = true;
  return h;
}

TppeStream TppeStream::fromJson(const tpjson::Value &o) {
  TppeStream s;
  s.index = lenientInt(o.get("index"));
  tpjson::Value t = o.get("type");
  // "type" is preferred and "kind" is the fallback. The result matters beyond display, since
  // loadInfo and filtered compare it with names such as "video".
  s.kind = t.is_str() ? text_of(t) : text_of(o.get("kind"));
  s.codec = text_of(o.get("codec"));
  s.width = lenientInt(o.get("width"));
  s.height = lenientInt(o.get("height"));
  s.channels = lenientInt(o.get("channels"));
  s.sampleRate = lenientInt(o.get("sample_rate"));
  s.language = text_of(o.get("language"));
  s.title = text_of(o.get("title"));
  tpjson::Value h = o.get("hdr");
  if (h.is_obj()) s.hdr = TppeHdr::fromJson(h);
  return s;
}

// Builds the text in a fixed order and leaves out empty parts, for example "aac 2ch 48000Hz [eng]"
// for an untitled audio stream.
std::string TppeStream::label() const {
  std::string l = codec;
  if (kind == "video") l.append(" ").append(std::to_string(width)).append("x").append(std::to_string(height));
  if (kind == "audio")
    l.append(" ").append(std::to_string(channels)).append("ch ").append(std::to_string(sampleRate)).append("Hz");
  if (hdr && hdr->isHDR()) l.append(" ").append(hdr->shortLabel());
  if (!language.empty()) l.append(" [").append(language).append("]");
  if (!title.empty()) l.append(" \u2014 ").append(title);
  return l;
}

// ---- options -----------------------------------------------------------------------------

std::optional<std::string> optionsJson(const Options &opts) {
  // No options yields nullopt, which the open calls pass on as a null pointer instead of an empty
  // JSON object.
  if (opts.empty()) return std::nullopt;
  tpjson::Writer w(tpjson::Utf8::Refuse);
  w.begin_object();
  for (const auto &[k, v] : opts) {
    w.key(k);
    if (std::holds_alternative<std::nullptr_t>(v))
      w.null();
    else if (auto *b = std::get_if<bool>(&v))
      w.boolean(*b);
    else if (auto *i = std::get_if<int64_t>(&v))
      w.int64(*i);
    else if (auto *d = std::get_if<double>(&v))
      w.real(*d);
    else
      w.string(std::get<std::string>(v));
  }
  w.end_object();
  // One failed write discards the whole set: the engine then gets "{}" and never a partly written
  // object.
  if (!w.ok()) return std::string("{}");
  return w.take();
}

// ---- errors -----------------------------------------------------------------------------------

EngineError EngineError::openFailed(int32_t code, const std::string &message) {
  return EngineError(Kind::openFailed, code, "open failed (" + std::to_string(code) + "): " + message);
}
EngineError EngineError::call(int32_t code, const std::string &op) {
  return EngineError(Kind::call, code, op + " returned " + std::to_string(code));
}
EngineError EngineError::notOpen() { return EngineError(Kind::notOpen, 0, "engine is not open"); }

// ---- engine ---------------------------------------------------------------------------------------

TppeEngine::TppeEngine(Backend &backend) : backend_(backend) {}

// close() still uses backend_, which is held by reference, so the Backend must outlive this
// object.
TppeEngine::~TppeEngine() { close(); }

void TppeEngine::open(const std::string &path, const Options &config) { open(path, config, nullptr); }

void TppeEngine::open(const std::string &path, const Options &config, const std::atomic<bool> *cancel) {
  // The old context goes before the new one is tried, so if openContext throws, the engine is left
  // closed instead of on the previous medium.
  close();
  afterOpen(openContext(path, config, cancel));
}

// Uses none of the engine's fields, so the current medium is untouched until the result goes
// through adopt or afterOpen. The caller owns the returned context, which is never null because
// failure throws.
tppe_ctx *TppeEngine::openContext(const std::string &path, const Options &config, const std::atomic<bool> *cancel) {
  auto opts = optionsJson(config);
  auto cancelled = [](void *flag) -> int32_t { return static_cast<const std::atomic<bool> *>(flag)->load() ? 1 : 0; };
  // The unary plus turns the lambda into a plain function pointer, which the conditional needs to
  // share a type with nullptr. Without a cancel flag both the callback and its argument are null.
  // opts must stay alive across the call because c_str() points into it.
  tppe_ctx *c = tppe_open_path_interruptible(path.c_str(), opts ? opts->c_str() : nullptr, cancel ? +cancelled : nullptr,
                                             const_cast<std::atomic<bool> *>(cancel));
  if (!c) {
    const char *m = tppe_last_open_error();
    throw EngineError::openFailed(tppe_last_open_error_code(), m ? m : "");
  }
  return c;
}

void TppeEngine::adopt(tppe_ctx *c) {
  close();
  afterOpen(c);
}

void TppeEngine::open(const tppe_io *io, const std::string &nameHint, const Options &config) {
  close();
  auto opts = optionsJson(config);
  tppe_ctx *c = tppe_open_io(io, nameHint.c_str(), opts ? opts->c_str() : nullptr);
  if (!c) {
    const char *m = tppe_last_open_error();
    throw EngineError::openFailed(tppe_last_open_error_code(), m ? m : "");
  }
  afterOpen(c);
}

// Call only after close(): handle_ is overwritten without being released, and loadInfo appends to
// streams_, so old entries would remain. The handle is stored first because loadInfo reads it.
void TppeEngine::afterOpen(tppe_ctx *c) {
  handle_ = c;
  backend_.engine = c;
  backend_.resetState();
  tppe_install_backend(c, backend_.vtablePointer());
  loadInfo();
}

void TppeEngine::loadInfo() {
  const char *info = tppe_info_json(handle_);
  if (info) {
    tpjson::Document doc;
    if (doc.parse(info) && doc.root().is_obj()) {
      tpjson::Value list = doc.root().get("streams");
      if (list.is_arr()) {
        bool all_obj = true;
        for (tpjson::Value v : list.elements()) all_obj = all_obj && v.is_obj();
        // The list is taken whole or not at all. With one element that is not an object, streams_
        // stays empty instead of holding a list with gaps.
        if (all_obj)
          for (tpjson::Value v : list.elements()) streams_.push_back(TppeStream::fromJson(v));
      }
      for (const TppeStream &s : streams_)
        if (s.kind == "video") {
          // Only the first video stream decides hdr_. If it has no HDR data, hdr_ stays empty even
          // when a later video stream has some.
          hdr_ = s.hdr;
          break;
        }
    }
  }
  nStreams_ = tppe_nb_streams(handle_);
  durationTicks_ = tppe_duration_ticks(handle_);
}

// May be called repeatedly, since the teardown runs only with a handle. The decoder is closed and
// the Backend's engine pointer cleared before tppe_close, so the Backend is not left holding a
// closed context.
void TppeEngine::close() {
  if (handle_) {
    backend_.closeDecoder();
    backend_.resetState();
    backend_.engine = nullptr;
    tppe_close(handle_);
  }
  handle_ = nullptr;
  streams_.clear();
  durationTicks_ = 0;
  hdr_.reset();
}

// Returns copies in stream order, so the result stays valid after close() clears streams_.
std::vector<TppeStream> TppeEngine::filtered(const char *kind) const {
  std::vector<TppeStream> out;
  for (const TppeStream &s : streams_)
    if (s.kind == kind) out.push_back(s);
  return out;
}

int32_t TppeEngine::select(int32_t v, int32_t a, int32_t s1, int32_t s2) {
  if (!handle_) return TPPE_E_STATE;
  return tppe_select(handle_, v, a, s1, s2);
}

int64_t TppeEngine::selected(int32_t kind) const {
  if (!handle_) return -1;
  return tppe_selected(handle_, kind);
}

int32_t TppeEngine::play() { return handle_ ? tppe_play(handle_) : TPPE_E_STATE; }
int32_t TppeEngine::pause() { return handle_ ? tppe_pause(handle_) : TPPE_E_STATE; }
bool TppeEngine::isPlaying() const { return handle_ && tppe_is_playing(handle_) != 0; }
// A closed engine counts as at its end, so a loop that runs until EOF stops instead of spinning.
bool TppeEngine::isEOF() const { return !handle_ || tppe_eof(handle_) != 0; }
int64_t TppeEngine::clockTicks() const { return handle_ ? tppe_clock_now(handle_) : 0; }
double TppeEngine::seconds() const { return handle_ ? ticksToSeconds(tppe_clock_now(handle_)) : 0; }
// Asked afresh: a medium whose timestamps start over grows longer as it plays.
double TppeEngine::durationSeconds() const {
  // After close the stored duration is 0, so this answers 0 seconds without touching the engine.
  return ticksToSeconds(handle_ ? tppe_duration_ticks(handle_) : durationTicks_);
}
int32_t TppeEngine::setRate(double rate) { return handle_ ? tppe_set_rate(handle_, rate) : TPPE_E_STATE; }

int32_t TppeEngine::seek(double s, bool accurate) {
  if (!handle_) return TPPE_E_STATE;
  // The engine's last argument is the inverse of accurate: 0 asks for an accurate seek, 1 for the
  // other kind.
  return tppe_seek(handle_, secondsToTicks(s), accurate ? 0 : 1);
}

int32_t TppeEngine::setAudioDelay(double s) {
  return handle_ ? tppe_set_audio_delay(handle_, secondsToTicks(s)) : TPPE_E_STATE;
}

int32_t TppeEngine::pump(int32_t maxWaitMs) { return handle_ ? tppe_pump(handle_, maxWaitMs) : TPPE_E_STATE; }

int32_t TppeEngine::renderSubtitle(double s) {
  if (!handle_) return TPPE_E_STATE;
  return tppe_render_subtitle(handle_, secondsToTicks(s));
}

int64_t TppeEngine::subtitleCount() const {
  if (!handle_) return 0;
  return tppe_sub_count(handle_);
}

std::pair<int32_t, std::string> TppeEngine::lastError() const {
  if (!handle_) return {TPPE_E_STATE, "not open"};
  const char *m = tppe_last_error(handle_);
  return {tppe_last_error_code(handle_), m ? m : ""};
}

std::string TppeEngine::statusJSON() const {
  if (!handle_) return "{}";
  const char *s = tppe_status_json(handle_);
  // Building a std::string from a null pointer is undefined, so a null answer becomes "{}", the
  // same text a closed engine gives.
  return s ? s : "{}";
}

}  // namespace tpbk
