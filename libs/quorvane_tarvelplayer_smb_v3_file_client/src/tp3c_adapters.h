/* The readers of the source handler and the folder backend, apart from any session,
   for the fuzz targets and the benchmark. */
#ifndef TP3C_ADAPTERS_H
#define TP3C_ADAPTERS_H

#include "tp3c_names.h"

#include <string>

struct tp3c_stream_entry {
  std::string share, inner, url_path;
};

/* The handler's settings reader: 0, or -8 with the refusal text. */
int tp3c_handler_settings(const char *json, std::string *why);
/* The stream URL entry reader: 0 with the file's share and path, or a handler code. */
int tp3c_stream_target(const char *entry, tp3c_stream_entry *t, std::string *why);

/* A backend over a listing text instead of a server: loads it as the cached listing
   of path and serves pages from it like the backend does. */
struct tp3c_listing_pager;
tp3c_listing_pager *tp3c_pager_new(const char *listing_json);
void tp3c_pager_free(tp3c_listing_pager *p);
/* As the backend's list: an accessor code, the page filled. */
struct tpffa_page;
int tp3c_pager_list(tp3c_listing_pager *p, struct tpffa_page *page);

#endif
