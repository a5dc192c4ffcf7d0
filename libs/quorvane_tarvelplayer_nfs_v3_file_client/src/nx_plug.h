// Pieces shared by the stream exports, the backend and the handler.
#ifndef NX_PLUG_H
#define NX_PLUG_H
#include <stdint.h>

#include <string>
#include <vector>

#include "nx.h"

struct nx_settings {
  char host[256];
  char path[1024];
  char version[16];
  char encoding[64];
  int uid;
  int gid;
  int timeout_ms;
  int reserved_port;
  int use_cache;
  int mount_port;
  int nfs_port;
  int host_set;
};

int nx_settings_parse(const char* json, nx_settings* out, char* msg, size_t msg_size);
int nx_sess_from_settings(nx_sess* s, const nx_settings* st);
nx_tx* nx_make_tx();

struct nx_vpath {
  std::string exp;
  std::string rel;
  int is_root = 0;
};
int vp_parse(const char* vpath, const nx_settings* st, nx_vpath* out);
std::string export_display(const std::string& exp);
char* nx_locator(const nx_settings* st, const char* exp, const char* rel);
std::string join_rel(const char* listed, const char* name);
// One folder's listing as the handler writes it: texts valid UTF-8 (each invalid sequence
// replaced), NUL-ended, at offsets into one arena; size and time as they are written
// (-1: none; the root's exports have no time).
struct nx_listed {
  size_t name, path, locator;  // locator: npos when none
  int64_t size, mtime_ms;
  bool folder, has_mtime;
};
struct nx_listing {
  std::string text;
  std::vector<nx_listed> items;
  const char* at(size_t off) const { return text.c_str() + off; }
};
int nx_vpath_list(nx_sess* s, const nx_settings* st, const char* vpath, nx_listing* out);
std::string nx_listing_json(const char* vpath, const nx_listing& l, bool* ok);
int nx_vpath_stat(nx_sess* s, const nx_settings* st, const char* vpath, nx_fattr* attr, std::string* exp,
                  std::string* rel);
int nx_handler_code(int code);
int nx_accessor_code(int code, int stat);
// The accessor's session fails apart from the exports' one: its reason becomes the
// library's last error (tpnfsc_last_error), so no earlier operation's text stands for it.
void nx_note_last_error(const char* text);

#endif
