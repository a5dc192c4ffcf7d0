/*
 * Turns an engine's JSON report and plain input values into ordered sections of labelled text
 * rows. Both builders treat text that does not parse, or whose root is not an object, as an empty
 * value, so the fixed rows still appear with dashes, zeros or defaults. The media builder puts the
 * playback summary first and adds streams and chapters only when there are some to show. The
 * hardware builder returns two sections and queries the codecs before it words the
 * software-decoding row. Nothing is kept between calls.
 */
#include "info_sections.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include <sys/utsname.h>

#include "tpjson.h"

namespace tpmenus {
namespace {

// The format must take exactly one double. Results longer than 63 characters are cut to fit the
// buffer, so an enormous duration loses its tail.
std::string fmt(const char *f, double v) {
  char b[64];
  std::snprintf(b, sizeof b, f, v);
  return b;
}

// A text member that is present and not empty.
std::optional<std::string> text(const tpjson::Value &obj, const char *key) {
  tpjson::Value v = obj.get(key);
  if (!v.is_str() || v.get_str().empty()) return std::nullopt;
  return std::string(v.get_str());
}

// Only ASCII letters change and only a space starts a new word: "dATA stream-x" becomes "Data
// Stream-x".
std::string titleCase(const std::string &s) {
  std::string out = s;
  bool start = true;
  for (char &c : out) {
    if (c == ' ') {
      start = true;
      continue;
    }
    if (start && c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    else if (!start && c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    start = false;
  }
  return out;
}

}  // namespace

std::string thisPlatform() {
  utsname u{};
  if (uname(&u) != 0) return "Linux";
  std::string out = u.sysname;
  // Release and machine are added only when not empty, which avoids a stray space or empty
  // brackets.
  if (*u.release) out += std::string(" ") + u.release;
  if (*u.machine) out += std::string(" (") + u.machine + ")";
  return out;
}

std::vector<InfoSection> mediaInfoSections(const MediaInfoInputs &in) {
  tpjson::Document doc;
  doc.parse(in.infoJSON);
  tpjson::Value info = doc.ok() && doc.root().is_obj() ? doc.root() : tpjson::Value();
  const auto &s = in.snapshot;

  InfoSection summary{"summary", "Playback", {}};
  auto &r = summary.rows;
  // This row and the next five, down to the frame counts, are added whatever the input holds. The
  // fuzz target aborts on fewer than six.
  r.push_back({"file", "Title", in.title.empty() ? "\u2014" : in.title});
  // This engine nests the container under a "format" object; flat documents still read.
  tpjson::Value format = info.get("format");
  // The "format" key may hold a string or an object. The text helper ignores an object, so the
  // same key can be tried as flat text before the nested name is read.
  auto container = text(info, "format_name");
  if (!container) container = text(info, "format");
  if (!container && format.is_obj()) container = text(format, "format_name");
  r.push_back({"fmt", "Container", container.value_or("\u2014")});
  r.push_back({"dur", "Duration", fmt("%.2f s", s.duration)});
  r.push_back({"rate", "Speed", tpshell::rateText(in.rate)});
  // Hardware frames never come from this backend, but the row reads what it is told.
  r.push_back({"dec", "Decoder", in.forceSoftwareDecode ? "FFmpeg SW (forced)" : s.hwFrames > 0 ? "HW" : "Automatic"});
  r.push_back({"frames", "Frames",
               std::to_string(s.presented) + " presented \u00B7 " + std::to_string(s.dropped) + " dropped \u00B7 " +
                   std::to_string(s.hwFrames) + " hw / " + std::to_string(s.swFrames) + " sw"});
  int64_t bitrate = 0;
  bool hasBitrate = info.get("bitrate").get_int64(&bitrate);
  // The nested value is read only when the top level has no bitrate member at all. One that is
  // present but not an integer blocks the fallback, and the row is left out.
  if (!hasBitrate && !info.get("bitrate").node() && format.is_obj()) hasBitrate = format.get("bitrate").get_int64(&bitrate);
  if (hasBitrate && bitrate > 0)
    r.push_back({"br", "Bitrate", std::to_string(bitrate / 1000) + " kb/s"});
  if (in.hdr && in.hdr->isHDR())
    r.push_back({"hdr", "HDR", in.hdr->shortLabel() + (in.hdrDisabled ? " (SDR clamped)" : "")});

  std::vector<InfoSection> out{summary};

  InfoSection streams{"streams", "", {}};
  for (const auto &st : in.streams)
    streams.rows.push_back({"s" + std::to_string(st.index), "#" + std::to_string(st.index) + " " + titleCase(st.kind),
                            st.label()});
  for (const auto &ext : in.externalSubtitles)
    streams.rows.push_back({"ext" + std::to_string(ext.index), "#" + std::to_string(ext.index) + " Subtitle", ext.label});
  if (!streams.rows.empty()) {
    // External subtitles count too: two embedded streams and one external give "Streams (3)". The
    // "s" and "ext" id prefixes keep rows apart when both lists use the same index.
    streams.title = "Streams (" + std::to_string(streams.rows.size()) + ")";
    out.push_back(std::move(streams));
  }

  tpjson::Value chapters = info.get("chapters");
  // One entry that is not an object drops the whole section, as does a missing or empty array.
  bool allObjects = chapters.is_arr() && chapters.size() > 0;
  for (tpjson::Value c : chapters.elements()) allObjects = allObjects && c.is_obj();
  if (allObjects) {
    InfoSection sec{"chapters", "Chapters (" + std::to_string(chapters.size()) + ")", {}};
    size_t i = 0;
    for (tpjson::Value c : chapters.elements()) {
      // Ten million ticks make a second, so 25000000 shows as "2.5 s". Ids count from zero and
      // fallback titles from one: an untitled fourth chapter is "ch3" and "Chapter 4".
      double start = c.get("start_ticks").get_num() / 10'000'000.0;
      sec.rows.push_back({"ch" + std::to_string(i), fmt("%.1f s", start),
                          text(c, "title").value_or("Chapter " + std::to_string(i + 1))});
      ++i;
    }
    out.push_back(std::move(sec));
  }
  return out;
}

std::vector<InfoSection> hardwareInfoSections(const HardwareInfoInputs &in) {
  tpjson::Document doc;
  doc.parse(in.configJSON);
  tpjson::Value config = doc.ok() && doc.root().is_obj() ? doc.root() : tpjson::Value();
  InfoSection engines{"engines", "Runtime & Engines", {}};
  auto &r = engines.rows;
  r.push_back({"tppe", "Playback core (tppe_)", in.engineVersion});
  r.push_back({"backend", "Backend", backendName});
  // The codecs are asked first: whether any decodes in hardware decides what "not forced" means.
  InfoSection codecs{"codecs", "Codec Support (tppe_codec_supported)", {}};
  bool anyHardware = false;
  for (const char *c : {"h264", "hevc", "vp9", "av1", "mpeg2video", "aac", "ac3", "eac3", "dts", "truehd", "flac", "opus"}) {
    // Without a query function each codec reads as 0 and shows as unavailable.
    int32_t v = in.codecSupport ? in.codecSupport(c) : 0;
    anyHardware = anyHardware || v == 2;
    std::string upper = c;
    for (char &ch : upper)
      if (ch >= 'a' && ch <= 'z') ch = char(ch - 'a' + 'A');
    codecs.rows.push_back({std::string("c.") + c, upper,
                           v == 1 ? "Software (FFmpeg)" : v == 2 ? "Hardware" : "Unavailable"});
  }
  const char *notForced = anyHardware ? "false (HW preferred)" : "false (FFmpeg SW: no hardware decoder here)";
  r.push_back({"force_sw", "force_sw", config.get("force_sw").get_bool() ? "true (FFmpeg SW)" : notForced});
  int64_t drop = 0;
  if (!config.get("drop_ms").get_int64(&drop)) {
    // A number beyond int64 (or not finite) would make the cast undefined.
    const double d = config.get("drop_ms").get_num();
    // The double is cut toward zero, so 12.7 would give 12. The limit of 9.0e18 lies just inside
    // the int64 range, and infinities and NaN give 0.
    drop = std::isfinite(d) ? int64_t(std::clamp(d, -9.0e18, 9.0e18)) : 0;
  }
  r.push_back({"drop_ms", "drop_ms", std::to_string(drop) + " ms"});
  r.push_back({"platform", "Platform", in.platform});
  for (const auto &[label, version] : in.versions) r.push_back({"v." + label, label, version});
  // The engines section is shown first although its last rows had to wait for the codec results.
  return {engines, codecs};
}

}  // namespace tpmenus
