// Casting control of media renderers.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "internal.h"
#include "tpdmc.h"

namespace tpdmc {
namespace {

// The allow-list holds the output of device_key, not the raw udn, so a udn has to go through
// device_key before it is compared. Entries and count are read and changed under lock().
char g_allow[32][80];
int g_nallow = 0;

// The caller must hold lock(). While g_nallow is 0 the loop never runs and every key is refused,
// so guarded calls fail until tpdmc_cast_allow has added the device.
bool allowed_key(const char* key) {
  for (int i = 0; i < g_nallow; ++i)
    if (strcmp(g_allow[i], key) == 0) return true;
  return false;
}

// Hands the code back so that a caller can record the error and leave in one return statement.
int fail(int code, const char* msg) {
  set_err("%s", msg);
  g_code = code;
  return code;
}

// Looks the device up; with guard, also checks the allow-list.
int lookup(const char* udn, bool guard, device* d) {
  // The allow-list is tested before the device table, so an unlisted device gets -7 whether or not
  // it is known.
  if (guard) {
    if (!udn) return fail(-1, "null udn");
    char key[80];
    device_key(udn, key, sizeof key);
    std::lock_guard<std::recursive_mutex> g(lock());
    if (!allowed_key(key)) {
      set_err("cast refused: %s is not on the allow-list (D13)", udn);
      g_code = -7;
      return -7;
    }
  }
  // An unguarded null udn ends here with -4, while a guarded one has already left with -1.
  if (!udn || !device_copy(udn, d)) {
    set_err("unknown device %s", udn ? udn : "(null)");
    g_code = -4;
    return -4;
  }
  return 0;
}

// Version 1 first, then version 2.
int call(const device* d, const char* svc, const char* action, const char* args, const char* out_name, sb* out) {
  char err[1024];
  const char* names[1] = {out_name};
  sb* outs[1] = {out};
  int upnp = 0;
  // Any failure of version 1 leads to the second attempt. With svc "AVTransport" the names tried
  // are "AVTransport:1" and then "AVTransport:2", and both attempts share err.
  for (int v = 1; v <= 2; ++v) {
    char s[64];
    snprintf(s, sizeof s, "%s:%d", svc, v);
    // A null out_name gives an output count of 0, so names and outs are passed but hold nothing to
    // fetch.
    int rc = soap_action_arg(d, s, action, args, names, outs, out_name ? 1 : 0, &upnp, err, sizeof err);
    if (rc == 0) return 0;
  }
  set_err("%s", err);
  if (g_code == 0) g_code = -9;
  return g_code;
}

// Runs a guarded AVTransport action that has no output. The text in extra goes into the body
// unescaped, so it must already be well-formed XML.
int simple(const char* udn, const char* action, const char* extra) {
  device d;
  if (int rc = lookup(udn, true, &d)) return rc;
  char args[256];
  snprintf(args, sizeof args, "<InstanceID>0</InstanceID>%s", extra);
  return call(&d, "AVTransport", action, args, nullptr, nullptr);
}

// Metadata travels as text inside the SOAP body: escaped once for DIDL-Lite, once more for SOAP.
void sb_xml2(sb* o, const char* s) {
  sb once;
  sb_xml(&once, s);
  // The second pass escapes the ampersands made by the first: A&B becomes A&amp;B and then
  // A&amp;amp;B.
  sb_xml(o, sb_str(&once));
  sb_free(&once);
}

// Converts a renderer time to seconds and returns -1 if it is not one. "1:02:03" gives 3723,
// "4:05" gives 245, "42" gives 42 and empty text gives 0; a word such as "NOT_IMPLEMENTED" is
// rejected.
int hms_to_s(const char* t, int* out) {
  if (!*t) {
    *out = 0;
    return 0;
  }
  int h, m, s;
  // Three fields must be tried before two, because "1:02:03" would also satisfy the shorter
  // pattern and come out as 62.
  if (sscanf(t, "%d:%d:%d", &h, &m, &s) == 3) {
    *out = h * 3600 + m * 60 + s;
    return 0;
  }
  if (sscanf(t, "%d:%d", &m, &s) == 2) {
    *out = m * 60 + s;
    return 0;
  }
  if (*t >= '0' && *t <= '9') {
    *out = atoi(t);
    return 0;
  }
  return -1;
}

}  // namespace
}  // namespace tpdmc

using namespace tpdmc;

extern "C" {

int tpdmc_cast_allow(const char* udn) {
  startup();
  if (!udn) return fail(-1, "cast_allow: null udn");
  if (!*udn) return fail(-1, "cast_allow: empty udn");
  char key[80];
  device_key(udn, key, sizeof key);
  std::lock_guard<std::recursive_mutex> g(lock());
  // The duplicate test comes before the capacity test, so allowing a listed device again succeeds
  // even when all 32 slots are taken.
  if (allowed_key(key)) return 0;
  if (g_nallow >= 32) return fail(-8, "allow-list full");
  copy_cut(g_allow[g_nallow++], sizeof g_allow[0], key);
  return 0;
}
int tpdmc_cast_clear(void) {
  std::lock_guard<std::recursive_mutex> g(lock());
  // Resetting the count is enough: old keys stay in the array, but allowed_key stops at g_nallow
  // and later additions overwrite them.
  g_nallow = 0;
  return 0;
}
// A plain query: a null udn counts as not allowed, and no error is recorded.
int tpdmc_cast_allowed(const char* udn) {
  if (!udn) return 0;
  char key[80];
  device_key(udn, key, sizeof key);
  std::lock_guard<std::recursive_mutex> g(lock());
  return allowed_key(key) ? 1 : 0;
}

int tpdmc_cast_set_uri(const char* udn, const char* url, const char* mime, const char* title) {
  startup();
  if (!url || !*url) return fail(-1, "cast_set_uri: null url");
  device d;
  if (int rc = lookup(udn, true, &d)) return rc;
  sb meta;
  // This literal is already escaped once, because the finished metadata is placed in the SOAP
  // arguments as it stands. Values inserted into it therefore need sb_xml2, while the same url in
  // CurrentURI needs just one pass.
  sb_puts(&meta,
          "&lt;DIDL-Lite xmlns=&quot;urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/&quot; "
          "xmlns:dc=&quot;http://purl.org/dc/elements/1.1/&quot; "
          "xmlns:upnp=&quot;urn:schemas-upnp-org:metadata-1-0/upnp/&quot;&gt;&lt;item id=&quot;&quot; "
          "parentID=&quot;&quot; restricted=&quot;1&quot;&gt;");
  if (title && *title) {
    sb_puts(&meta, "&lt;dc:title&gt;");
    sb_xml2(&meta, title);
    sb_puts(&meta, "&lt;/dc:title&gt;");
  }
  sb_puts(&meta, "&lt;res protocolInfo=&quot;http-get:*:");
  sb_xml2(&meta, mime && *mime ? mime : "video/mp4");
  sb_puts(&meta, ":*&quot;&gt;");
  sb_xml2(&meta, url);
  sb_puts(&meta, "&lt;/res&gt;&lt;upnp:class&gt;object.item.videoItem&lt;/upnp:class&gt;&lt;/item&gt;&lt;/DIDL-Lite&gt;");
  sb args;
  sb_puts(&args, "<InstanceID>0</InstanceID><CurrentURI>");
  sb_xml(&args, url);
  sb_puts(&args, "</CurrentURI><CurrentURIMetaData>");
  // Added with sb_puts because meta already carries its escaping; sb_xml here would add a further
  // level.
  sb_puts(&args, sb_str(&meta));
  sb_puts(&args, "</CurrentURIMetaData>");
  sb_free(&meta);
  // The appends to args are not checked one by one; the failed flag is tested once after the last
  // of them, before anything is sent.
  if (args.failed) {
    sb_free(&args);
    return fail(-5, "out of memory");
  }
  // Cutting the arguments would send broken XML: refuse instead.
  if (args.len > 4095) {
    sb_free(&args);
    return fail(-1, "cast_set_uri: arguments too long");
  }
  int rc = call(&d, "AVTransport", "SetAVTransportURI", sb_str(&args), nullptr, nullptr);
  sb_free(&args);
  return rc;
}

int tpdmc_cast_play(const char* udn) { return startup(), simple(udn, "Play", "<Speed>1</Speed>"); }
int tpdmc_cast_pause(const char* udn) { return startup(), simple(udn, "Pause", ""); }
int tpdmc_cast_stop(const char* udn) { return startup(), simple(udn, "Stop", ""); }

// Sends the target as hours, minutes and seconds: 3725 becomes 1:02:05. Hours are not wrapped at
// 24.
int tpdmc_cast_seek(const char* udn, int seconds) {
  startup();
  if (seconds < 0) return fail(-1, "cast_seek: negative time");
  char t[128];
  snprintf(t, sizeof t, "<Unit>REL_TIME</Unit><Target>%d:%02d:%02d</Target>", seconds / 3600, (seconds / 60) % 60,
           seconds % 60);
  return simple(udn, "Seek", t);
}

// Returns 0 for stopped, 1 for paused or no media, 2 for playing, recording or changing state, and
// a negative code on failure. It only reads, so the allow-list is not consulted.
int tpdmc_cast_state(const char* udn) {
  startup();
  if (!udn) return fail(-1, "cast_state: null udn");
  device d;
  if (int rc = lookup(udn, false, &d)) return rc;
  sb out;
  int rc = call(&d, "AVTransport", "GetTransportInfo", "<InstanceID>0</InstanceID>", "CurrentTransportState", &out);
  if (rc) {
    sb_free(&out);
    return rc;
  }
  char st[128];
  // The state is copied out so that the buffer can be released before the several returns below.
  copy_cut(st, sizeof st, sb_str(&out));
  sb_free(&out);
  static const struct {
    const char* s;
    int v;
  } map[] = {{"STOPPED", 0},          {"PAUSED_PLAYBACK", 1}, {"PAUSED_RECORDING", 1}, {"NO_MEDIA_PRESENT", 1},
             {"VENDOR_DEFINED", 1},   {"PLAYING", 2},         {"RECORDING", 2},        {"TRANSITIONING", 2}};
  for (auto& m : map)
    if (strcmp(st, m.s) == 0) return m.v;
  set_err("cast_state: unknown TransportState '%s'", st);
  g_code = -9;
  return -9;
}

// Both outputs are zeroed before the lookup, so a failed lookup or request leaves them at 0. If
// just the duration is malformed, position has already been set when -9 is returned.
int tpdmc_cast_position(const char* udn, int* position, int* duration) {
  startup();
  if (!position || !duration) return fail(-1, "cast_position: null out");
  *position = 0;
  *duration = 0;
  device d;
  if (int rc = lookup(udn, false, &d)) return rc;
  // One GetPositionInfo carries both outputs.
  char err[1024];
  const char* names[2] = {"RelTime", "TrackDuration"};
  sb rel, dur;
  sb* outs[2] = {&rel, &dur};
  int upnp = 0, rc = -1;
  // rc starts at -1 so that the first pass runs; success with version 1 ends the loop before
  // version 2 is tried.
  for (int v = 1; v <= 2 && rc != 0; ++v) {
    char s[32];
    snprintf(s, sizeof s, "AVTransport:%d", v);
    rc = soap_action_arg(&d, s, "GetPositionInfo", "<InstanceID>0</InstanceID>", names, outs, 2, &upnp, err, sizeof err);
  }
  char rt[64], td[64];
  copy_cut(rt, sizeof rt, sb_str(&rel));
  copy_cut(td, sizeof td, sb_str(&dur));
  // Both buffers are released before rc is examined, so the error returns below need no cleanup.
  sb_free(&rel);
  sb_free(&dur);
  if (rc != 0) {
    set_err("%s", err);
    if (g_code == 0) g_code = -9;
    return g_code;
  }
  if (hms_to_s(rt, position) != 0) {
    set_err("cast_position: bad RelTime '%s'", rt);
    g_code = -9;
    return -9;
  }
  if (hms_to_s(td, duration) != 0) {
    set_err("cast_position: bad TrackDuration '%s'", td);
    g_code = -9;
    return -9;
  }
  return 0;
}

// A negative volume reads the current level and returns it, or a negative error code; 0 to 100
// sets the level. Reading works for devices outside the allow-list.
int tpdmc_cast_volume(const char* udn, int volume) {
  startup();
  device d;
  if (int rc = lookup(udn, false, &d)) return rc;
  if (volume > 100) return fail(-1, "cast_volume: volume must be 0..100");
  if (volume < 0) {
    sb out;
    int rc = call(&d, "RenderingControl", "GetVolume", "<InstanceID>0</InstanceID><Channel>Master</Channel>",
                  "CurrentVolume", &out);
    int v = rc ? rc : atoi(sb_str(&out));
    sb_free(&out);
    return v;
  }
  // The second lookup adds the allow-list check, which applies to the write and not to the read
  // above.
  if (int rc = lookup(udn, true, &d)) return rc;
  char args[160];
  snprintf(args, sizeof args, "<InstanceID>0</InstanceID><Channel>Master</Channel><DesiredVolume>%d</DesiredVolume>",
           volume);
  return call(&d, "RenderingControl", "SetVolume", args, nullptr, nullptr);
}

// A negative mute asks for the current state and returns 1 or 0, or an error code; 0 unmutes and a
// positive value mutes. As with volume, only the change needs the allow-list.
int tpdmc_cast_mute(const char* udn, int mute) {
  startup();
  device d;
  if (int rc = lookup(udn, false, &d)) return rc;
  if (mute < 0) {
    sb out;
    int rc = call(&d, "RenderingControl", "GetMute", "<InstanceID>0</InstanceID><Channel>Master</Channel>",
                  "CurrentMute", &out);
    // Both spellings of a true boolean, "1" and "true", count as muted; other text gives 0.
    int v = rc ? rc : (strcmp(sb_str(&out), "1") == 0 || strcmp(sb_str(&out), "true") == 0);
    sb_free(&out);
    return v;
  }
  if (int rc = lookup(udn, true, &d)) return rc;
  char args[160];
  snprintf(args, sizeof args, "<InstanceID>0</InstanceID><Channel>Master</Channel><DesiredMute>%s</DesiredMute>",
           mute ? "1" : "0");
  return call(&d, "RenderingControl", "SetMute", args, nullptr, nullptr);
}

int tpdmc_sink_check(const char* udn, const char* mime) {
  startup();
  if (!mime || !*mime) return fail(-1, "sink_check: null mime");
  device d;
  if (int rc = lookup(udn, false, &d)) return rc;
  sb out;
  int rc = call(&d, "ConnectionManager", "GetProtocolInfo", "", "Sink", &out);
  if (rc) {
    sb_free(&out);
    return rc;
  }
  size_t ml = strlen(mime);
  const char* p = sb_str(&out);
  int found = 0;
  while (!found) {
    const char* e = strchr(p, ',');
    size_t n = e ? static_cast<size_t>(e - p) : strlen(p);
    if (n >= ml && memcmp(p, mime, ml) == 0 && (n == ml || p[ml] == ':' || p[ml] == ';')) found = 1;
    if (!e) break;
    p = e + 1;
  }
  // p points into out's text, so the buffer can be released only after the loop.
  sb_free(&out);
  return found;
}

}  // extern "C"
