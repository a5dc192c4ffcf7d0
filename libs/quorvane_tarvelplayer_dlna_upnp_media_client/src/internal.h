// Internal pieces of the DLNA/UPnP client shared by its sources, the tests and the fuzzers.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "quorvane_transport.h"

namespace tpdmc {

// ---- growing text buffer ----
struct sb {
  char* s = nullptr;
  size_t len = 0;
  size_t cap = 0;
  bool failed = false;
};
void sb_init(sb* b);
void sb_free(sb* b);
void sb_reset(sb* b);
void sb_putn(sb* b, const char* s, size_t n);
void sb_puts(sb* b, const char* s);
void sb_putc(sb* b, char c);
void sb_printf(sb* b, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void sb_xml(sb* b, const char* s);
void sb_json_str(sb* b, const char* s);
void json_str(sb* b, const char* s);
const char* sb_str(const sb* b);

// ---- bounded XML event reader ----
enum { XML_END = 0, XML_START = 1, XML_ENDTAG = 2, XML_TEXT = 3, XML_ERR = -1 };
constexpr size_t kXmlMax = 262144;
constexpr int kXmlMaxDepth = 32;
constexpr size_t kXmlText = 2047;
struct xml_attr_t {
  char name[64];
  char value[512];
};
struct xml {
  const char* p;
  const char* end;
  int depth;
  int ev;
  char name[128];
  char text[kXmlText + 1];
  size_t text_len;
  xml_attr_t attrs[16];
  int nattr;
  // Rest of a CDATA section still to deliver as further text events.
  const char* cdata;
  const char* cdata_end;
  const char* cdata_resume;
};
xml* xml_open(const char* text, size_t len, char* err, size_t err_size);
// Same checks with a larger size limit (SOAP answers are bounded by their own cap).
xml* xml_open_max(const char* text, size_t len, size_t max, char* err, size_t err_size);
void xml_close(xml* r);
int xml_next(xml* r, const char** name_or_text, size_t* len);
int xml_event(const xml* r);
int xml_depth(const xml* r);
const char* xml_attr(const xml* r, const char* name);
const char* xml_text(const xml* r);
// Local part of an element name (after the first ':').
const char* local_name(const char* name);

// Copy with truncation to cap-1 bytes, never splitting nothing but bytes.
void copy_cut(char* dst, size_t cap, const char* src);
void copy_cutn(char* dst, size_t cap, const char* src, size_t n);

}  // namespace tpdmc

namespace tpdmc {

// ---- library state ----
void set_err(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
extern int g_code;
std::recursive_mutex& lock();
void startup();

struct config {
  char ssdp_group[64];
  int ssdp_port;
  int ssdp_ttl;
  int browse_page;
  int browse_max_items;
  int browse_cache_ms;
  int device_max;
  int desc_max_bytes;
  char ssdp_if[64];
  bool ssdp_disable;
};
extern config g_cfg;
int cfg_set(const char* key, const char* value, char* err, size_t err_size);
bool ipv4_literal(const char* s);

// ---- transport ----
const quorvane_io* io_current();
void io_override(const quorvane_io* io);
void io_override_clear();
void io_install(const quorvane_io* io);
// GET bounded to max bytes. 0 ok (body malloc'd, NUL-terminated), -1 transport failure
// (message in err), -2 over max.
int http_get_bounded(const char* url, size_t max, char** body, size_t* len, int64_t* status, char* err,
                     size_t err_size);
// SOAP POST with a real SOAPACTION header where the transport allows it.
int http_soap_post(const char* url, const char* body, const char* soapaction, size_t max, char** answer,
                   size_t* len, int64_t* status, char* err, size_t err_size);

// ---- SSDP and devices ----
struct ssdp_packet {
  int kind;  // 1 search answer, 2 alive, 3 byebye
  char st[160];
  char usn[240];
  char location[512];
  int max_age;
};
int ssdp_parse_packet(const char* text, size_t len, ssdp_packet* out);

struct service {
  char type[128];
  char control[256];
};
struct device {
  char udn[80];
  char key[80];
  int kind;
  char name[121];
  char manufacturer[121];
  char model[121];
  char location[512];
  char url_base[512];
  char device_type[128];
  int max_age;
  int64_t last_seen;
  service svc[8];
  int nsvc;
};
constexpr int kMaxDevices = 64;
void device_key(const char* text, char* out, size_t cap);
int desc_parse(const char* text, size_t len, const char* location, device* d, char* err, size_t err_size);
// Control URLs must stay on the description's host.
bool same_host(const char* a, const char* b);
bool url_host(const char* url, char* scheme, size_t scap, char* host, size_t hcap);
int resolve_url(const char* base, const char* rel, char* out, size_t cap, char* err, size_t err_size);
void device_json_from(const device* d, sb* out);
int64_t now_ms();
// Under lock: index of the device with that key, or -1.
int find_device_locked(const char* key);
bool device_copy(const char* udn, device* out);
// Adds from a packet. src_ip: datagram source (live) or nullptr (injected/trusted).
int devices_add_from_reply(const ssdp_packet* p, const char* src_ip, char* err, size_t err_size);
// Fetches the description at the location and caches its device. With a want_key the
// device must have that key (a UDN typed without "uuid:" matches); without one the
// device is taken as it is. The device's UDN goes to udn_out when given.
int devices_add_from_location(const char* location, const char* want_key, char* err, size_t err_size,
                              char* udn_out = nullptr, size_t udn_cap = 0);
// Two device keys name one device: equal, or equal once a leading "uuid:" is set aside.
bool device_keys_match(const char* a, const char* b);
void devices_purge();
void devices_remove_key(const char* key);

// ---- SOAP ----
int soap_action_arg(const device* d, const char* service, const char* action, const char* args,
                    const char* const* out_names, sb* const* outs, int nout, int* upnp_error, char* err,
                    size_t err_size);
// Reads an answer already fetched (fuzz and tests).
int soap_read_answer(const char* text, size_t len, const char* action, const char* const* out_names,
                     sb* const* outs, int nout, int* upnp_error, char* err, size_t err_size);

// ---- last JSON shared text ----
void set_last_json(const char* s);
extern char g_last_json[2048];

}  // namespace tpdmc

namespace tpdmc {

// Texts are held at their own length, cut to the longest kept (below).
constexpr size_t kIdMax = 79, kTitleMax = 250, kClassMax = 90, kDateMax = 31, kUrlMax = 1023, kMimeMax = 127,
                 kProtocolMax = 63, kDurationMax = 31, kResolutionMax = 31, kProtocolInfoMax = 250;
// Assigns at most max bytes of s.
inline void cut_assign(std::string& dst, size_t max, const char* s, size_t n) { dst.assign(s, n < max ? n : max); }
inline void cut_assign(std::string& dst, size_t max, const char* s) { cut_assign(dst, max, s, s ? strlen(s) : 0); }

struct sub_res {
  std::string url;
  std::string mime;
};
struct item {
  std::string id;
  std::string parent;
  std::string title;
  std::string cls;
  bool folder;
  int child_count;
  std::string date;
  std::string url;
  std::string mime;
  std::string protocol;
  int64_t size;
  std::string duration;
  std::string resolution;
  std::string protocol_info;
  int sub_first;  // subtitles live in item_table::subs, contiguous per item
  int nsubs;
};
struct item_table {
  // Entries [0, n) are the listing; those past it keep their storage for the next one.
  std::vector<item> v;
  int n = 0;
  int limit = 4096;  // most entries kept
  int total = -1;
  uint32_t update_id = 0;
  bool partial = false;
  std::vector<sub_res> subs;
};
extern item_table g_items;
inline const sub_res* subs_of(const item* it) { return g_items.subs.data() + it->sub_first; }
void items_clear_locked();
int didl_parse(const char* text, size_t len, char* err, size_t err_size);
void item_json(int index, const item* it, sb* out);
// on_page, when given, runs under the lock after each page of children is added to the
// table (while the next page is on its way), so a caller can take up the new entries.
int browse_invoke(const char* udn, const char* object, int start, int metadata, char* err, size_t err_size,
                  void (*on_page)(void* ctx) = nullptr, void* page_ctx = nullptr);
int browse_cache_count();
void browse_cache_clear();
int device_count_locked();
device* device_at_locked(int i);
void devices_clear();
int ssdp_discover_live(int kind, int timeout_ms, char* err, size_t err_size);
void io_install_table(const quorvane_io* io);

}  // namespace tpdmc
