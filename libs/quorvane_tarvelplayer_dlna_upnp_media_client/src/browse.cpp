// ContentDirectory browsing, the item table and the browse cache.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <condition_variable>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "internal.h"

namespace tpdmc {

// Reads ContentDirectory listings into the shared table g_items and keeps short ones for reuse.
// browse_invoke asks the device page by page, didl_parse appends each page's items to the table,
// and add_res_to settles which resource of an item is kept. A listing that came in one page is
// written back as DIDL and cached, so a cache hit runs through the same parser as a device's
// answer. Table and cache are guarded by the recursive lock(), which callers of the _locked
// functions must already hold. The table has to be emptied and its limit set before the first page
// is parsed.
item_table g_items;

// Only the count goes back to zero; the item objects stay in g_items.v for reuse, which is why
// items_append_locked resets their fields. A total of -1 means that none is known yet.
void items_clear_locked() {
  g_items.n = 0;
  g_items.total = -1;
  g_items.update_id = 0;
  g_items.partial = false;
  g_items.subs.clear();
}

static item* items_append_locked() {
  // Null means that the limit is reached or memory ran out. didl_parse treats both alike and marks
  // the listing as partial.
  if (g_items.n >= g_items.limit) return nullptr;
  if (g_items.n == static_cast<int>(g_items.v.size())) {
    try {
      g_items.v.emplace_back();
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
  }
  item* it = &g_items.v[g_items.n++];
  // The slot may hold an item of an earlier listing, so each of its texts is emptied before use.
  for (std::string* t : {&it->id, &it->parent, &it->title, &it->cls, &it->date, &it->url, &it->mime, &it->protocol,
                         &it->duration, &it->resolution, &it->protocol_info})
    t->clear();
  it->folder = false;
  it->child_count = 0;
  it->size = -1;
  // An item's subtitles lie side by side in the shared subs list, from sub_first on for nsubs
  // entries. That works because subtitles are added only to the newest item; adding one to an
  // older item would mix up the ranges.
  it->sub_first = static_cast<int>(g_items.subs.size());
  it->nsubs = 0;
  return it;
}

static void add_res_to(item* it, const char* url, const char* pinfo, const char* size_attr, const char* dur,
                       const char* resol) {
  char proto[64] = "", mime[128] = "";
  // protocolInfo has four parts separated by colons. For "http-get:*:video/mp4:*" the protocol is
  // "http-get" and the text between the first and third colon is "*:video/mp4", from which the
  // leading "*:" is then removed to leave "video/mp4".
  const char* c1 = strchr(pinfo, ':');
  const char* c2 = c1 ? strchr(c1 + 1, ':') : nullptr;
  const char* c3 = c2 ? strchr(c2 + 1, ':') : nullptr;
  if (c3) {
    copy_cutn(proto, sizeof proto, pinfo, static_cast<size_t>(c1 - pinfo));
    copy_cutn(mime, sizeof mime, c1 + 1, static_cast<size_t>(c3 - c1 - 1));
    if (mime[0] == '*') {
      // Source and destination overlap, so memmove is needed; the added 1 takes the NUL along.
      const char* m = strchr(mime, ':');
      if (m && m[1]) memmove(mime, m + 1, strlen(m + 1) + 1);
    }
  } else {
    copy_cut(proto, sizeof proto, pinfo);
  }
  // Subtitle resources are filed separately and never compete for the item's own URL. At most 8
  // are kept for an item and further ones are dropped.
  bool is_sub = strstr(pinfo, ":text/") || strstr(pinfo, "application/smil");
  if (is_sub) {
    if (it->nsubs < 8) {
      sub_res r;
      cut_assign(r.url, kUrlMax, url);
      cut_assign(r.mime, kMimeMax, mime);
      g_items.subs.push_back(std::move(r));
      it->nsubs++;
    }
    return;
  }
  // Other transports, such as rtsp, are passed over, so an item offering nothing else keeps an
  // empty URL.
  if (strncasecmp(proto, "http-get", 8) != 0) return;
  int64_t size = size_attr ? strtoll(size_attr, nullptr, 10) : 0;
  // The largest resource wins and the first one wins a tie. With sizes 700, 300 and 900 the item
  // takes 700, keeps it against 300 and ends with 900; a resource without a size counts as 0.
  if (it->size >= 0 && !it->url.empty() && it->size >= size) return;
  cut_assign(it->url, kUrlMax, url);
  cut_assign(it->mime, kMimeMax, mime);
  cut_assign(it->protocol, kProtocolMax, proto);
  cut_assign(it->protocol_info, kProtocolInfoMax, pinfo);
  it->size = size;
  cut_assign(it->duration, kDurationMax, dur ? dur : "");
  cut_assign(it->resolution, kResolutionMax, resol ? resol : "");
}

// Walks the XML events with two pieces of state: cur, the item being filled, and cap_on, the
// element whose text is wanted. Items are appended behind those already in the table, and the
// return value is the table's whole count, not that of this text. On an XML error the items read
// so far stay in the table.
int didl_parse(const char* text, size_t len, char* err, size_t err_size) {
  xml* r = xml_open(text, len, err, err_size);
  if (!r) return -1;
  std::lock_guard<std::recursive_mutex> g(lock());
  item* cur = nullptr;
  bool skipping = false;
  enum { C_NONE, C_TITLE, C_CLASS, C_DATE, C_RES, C_CAP };
  int cap_on = C_NONE;
  char pinfo[256] = "", rsize[32] = "", rdur[40] = "", rres[32] = "";
  sb resurl;
  const char* s;
  size_t n;
  int ev;
  while ((ev = xml_next(r, &s, &n)) > 0) {
    const char* ln = local_name(s);
    if (ev == XML_START) {
      bool is_item = strcmp(ln, "item") == 0, is_cont = strcmp(ln, "container") == 0;
      if (is_item || is_cont) {
        cap_on = C_NONE;
        cur = items_append_locked();
        if (!cur) {
          // The parse goes on after the table is full, so broken XML further on is still reported.
          // Content of the items left out is ignored, because cur is null.
          g_items.partial = true;
          skipping = true;
          continue;
        }
        skipping = false;
        const char* id = xml_attr(r, "id");
        const char* pid = xml_attr(r, "parentID");
        const char* cc = xml_attr(r, "childCount");
        cut_assign(cur->id, kIdMax, id ? id : "");
        cut_assign(cur->parent, kIdMax, pid ? pid : "");
        // A container begins with a general folder class, which its own class element replaces
        // when there is one.
        cut_assign(cur->cls, kClassMax, is_cont ? "object.container.storageFolder" : "");
        cur->folder = is_cont;
        // A missing, unreadable or negative childCount becomes 0.
        int ccv = cc ? atoi(cc) : 0;
        cur->child_count = ccv > 0 ? ccv : 0;
        continue;
      }
      if (skipping || !cur) continue;
      if (strcmp(ln, "title") == 0) cap_on = C_TITLE;
      else if (strcmp(ln, "class") == 0) cap_on = C_CLASS;
      else if (strcmp(ln, "date") == 0) cap_on = C_DATE;
      else if (strcmp(ln, "CaptionInfoEx") == 0 || strcmp(ln, "CaptionInfo") == 0) cap_on = C_CAP;
      else if (strcmp(ln, "res") == 0) {
        cap_on = C_RES;
        const char* a;
        // The attributes are copied now because the resource is added only at its end tag, after
        // other events have been read.
        copy_cut(pinfo, sizeof pinfo, (a = xml_attr(r, "protocolInfo")) ? a : "");
        copy_cut(rsize, sizeof rsize, (a = xml_attr(r, "size")) ? a : "");
        copy_cut(rdur, sizeof rdur, (a = xml_attr(r, "duration")) ? a : "");
        copy_cut(rres, sizeof rres, (a = xml_attr(r, "resolution")) ? a : "");
        sb_reset(&resurl);
      }
    } else if (ev == XML_TEXT) {
      if (skipping || !cur) continue;
      switch (cap_on) {
        case C_TITLE: cut_assign(cur->title, kTitleMax, s, n); break;
        case C_CLASS: cut_assign(cur->cls, kClassMax, s, n); break;
        case C_DATE: cut_assign(cur->date, kDateMax, s, n); break;
        case C_RES:
          // A URL split over several text events (references) is joined.
          if (resurl.len + n < 1024) sb_putn(&resurl, s, n);
          break;
        case C_CAP:
          if (cur->nsubs < 8) {
            sub_res r;
            cut_assign(r.url, kUrlMax, s, n);
            r.mime = "text/srt";
            g_items.subs.push_back(std::move(r));
            cur->nsubs++;
          }
          cap_on = C_NONE;
          break;
        default: break;
      }
    } else if (ev == XML_ENDTAG) {
      if (strcmp(ln, "item") == 0 || strcmp(ln, "container") == 0) {
        cur = nullptr;
        cap_on = C_NONE;
        continue;
      }
      if (skipping || !cur) continue;
      if (strcmp(ln, "res") == 0) {
        // Nothing is added when the element had no text. A URL of nothing but white space is
        // dropped after the trimming below.
        if (cap_on == C_RES && resurl.len) {
          char url[1024];
          copy_cut(url, sizeof url, sb_str(&resurl));
          // Text events may split around white space; trim it.
          char* e = url + strlen(url);
          while (e > url && (e[-1] == ' ' || e[-1] == '\n' || e[-1] == '\r' || e[-1] == '\t')) *--e = 0;
          char* b = url;
          while (*b == ' ' || *b == '\n' || *b == '\r' || *b == '\t') ++b;
          if (*b) add_res_to(cur, b, pinfo, rsize[0] ? rsize : nullptr, rdur, rres);
        }
        cap_on = C_NONE;
      } else if (strcmp(ln, "title") == 0 || strcmp(ln, "class") == 0 || strcmp(ln, "date") == 0 ||
                 strcmp(ln, "CaptionInfoEx") == 0 || strcmp(ln, "CaptionInfo") == 0) {
        cap_on = C_NONE;
      }
    }
  }
  sb_free(&resurl);
  xml_close(r);
  if (ev < 0) {
    snprintf(err, err_size, "didl: xml error near offset");
    return -1;
  }
  return g_items.n;
}

// Writes one item as an object in which "res" is null when there is no URL, while duration,
// resolution and subs are left out when empty. The index is written as given and is not checked
// against the table.
void item_json(int index, const item* it, sb* o) {
  sb_printf(o, "{\"i\":%d,\"id\":", index);
  json_str(o, it->id.c_str());
  sb_puts(o, ",\"parent\":");
  json_str(o, it->parent.c_str());
  sb_puts(o, ",\"title\":");
  json_str(o, it->title.c_str());
  sb_puts(o, ",\"class\":");
  json_str(o, it->cls.c_str());
  sb_printf(o, ",\"folder\":%s,\"childcount\":%d,\"date\":", it->folder ? "true" : "false", it->child_count);
  json_str(o, it->date.c_str());
  // The URL decides whether the resource exists, as add_res_to sets the URL and its companion
  // fields together.
  if (!it->url.empty()) {
    sb_puts(o, ",\"res\":{\"url\":");
    json_str(o, it->url.c_str());
    sb_puts(o, ",\"mime\":");
    json_str(o, it->mime.c_str());
    sb_printf(o, ",\"size\":%lld", static_cast<long long>(it->size));
    if (!it->duration.empty()) {
      sb_puts(o, ",\"duration\":");
      json_str(o, it->duration.c_str());
    }
    if (!it->resolution.empty()) {
      sb_puts(o, ",\"resolution\":");
      json_str(o, it->resolution.c_str());
    }
    sb_putc(o, '}');
  } else {
    sb_puts(o, ",\"res\":null");
  }
  if (it->nsubs) {
    sb_puts(o, ",\"subs\":[");
    for (int i = 0; i < it->nsubs; ++i) {
      if (i) sb_putc(o, ',');
      sb_puts(o, "{\"url\":");
      json_str(o, subs_of(it)[i].url.c_str());
      sb_puts(o, ",\"mime\":");
      json_str(o, subs_of(it)[i].mime.c_str());
      sb_putc(o, '}');
    }
    sb_putc(o, ']');
  }
  sb_putc(o, '}');
}

// ---- browse cache ----
struct cache_entry {
  // UDN and object together are the key, compared exactly as browse_invoke received them.
  char udn[80];
  char object[80];
  int64_t stored;
  std::string didl;
  int total;
  uint32_t update_id;
  int count;
};
// Slots from 0 to g_nbc - 1 are in use. What lies beyond them is left over and must not be read.
static cache_entry g_bc[8];
static int g_nbc = 0;

int browse_cache_count() {
  std::lock_guard<std::recursive_mutex> g(lock());
  return g_nbc;
}
void browse_cache_clear() {
  std::lock_guard<std::recursive_mutex> g(lock());
  // The stored texts are emptied as well, since setting the count to zero alone would leave them
  // in place.
  for (int i = 0; i < g_nbc; ++i) g_bc[i].didl.clear();
  g_nbc = 0;
}

// Writes the table in a form that didl_parse can read back. The whole protocolInfo is stored, not
// just its parts, because add_res_to splits it again on the way in.
static void serialise_locked(sb* o) {
  sb_puts(o, "<DIDL-Lite>");
  for (int i = 0; i < g_items.n; ++i) {
    const item* it = &g_items.v[i];
    const char* tag = it->folder ? "container" : "item";
    sb_printf(o, "<%s id=\"", tag);
    sb_xml(o, it->id.c_str());
    sb_puts(o, "\" parentID=\"");
    sb_xml(o, it->parent.c_str());
    sb_puts(o, "\"><dc:title>");
    sb_xml(o, it->title.c_str());
    sb_puts(o, "</dc:title><upnp:class>");
    sb_xml(o, it->cls.c_str());
    sb_puts(o, "</upnp:class>");
    if (!it->url.empty()) {
      sb_puts(o, "<res protocolInfo=\"");
      sb_xml(o, it->protocol_info.c_str());
      // The string first closes the protocolInfo quote and leaves its own open for the next line
      // to close. A size of 700 gives protocolInfo="..." size="700"> and a negative size simply
      // leaves the attribute out.
      if (it->size >= 0) sb_printf(o, "\" size=\"%lld", static_cast<long long>(it->size));
      sb_puts(o, "\">");
      sb_xml(o, it->url.c_str());
      sb_puts(o, "</res>");
    }
    sb_printf(o, "</%s>", tag);
  }
  sb_puts(o, "</DIDL-Lite>");
}

static void cache_put_locked(const char* udn, const char* object, const char* didl, int count) {
  // With all 8 slots taken, slot 0 is given up and the others move down by one, so the new entry
  // lands in slot 7.
  if (g_nbc == 8) {
    for (int i = 1; i < 8; ++i) g_bc[i - 1] = std::move(g_bc[i]);
    g_nbc = 7;
  }
  cache_entry& e = g_bc[g_nbc++];
  copy_cut(e.udn, sizeof e.udn, udn);
  copy_cut(e.object, sizeof e.object, object);
  e.stored = now_ms();
  e.didl = didl;
  // Total and update id are taken from g_items, so the table must still hold the listing that is
  // being stored.
  e.total = g_items.total;
  e.update_id = g_items.update_id;
  e.count = count;
}

static void reset_limit_locked() {
  int lim = g_cfg.browse_max_items;
  // A configured maximum of zero or less still leaves room for one item.
  g_items.limit = lim > 0 ? lim : 1;
}

int browse_invoke(const char* udn, const char* object, int start, int metadata, char* err, size_t err_size,
                  void (*on_page)(void* ctx), void* page_ctx) {
  // Works on a copy of the device, so the table lock need not be held during the network calls and
  // the device may leave the table meanwhile.
  device d;
  if (!device_copy(udn, &d)) {
    snprintf(err, err_size, "unknown device %s", udn);
    g_code = -4;
    return -1;
  }
  sb esc;
  // The object id is escaped once for use inside the request XML; the cache goes on using the
  // plain id.
  sb_xml(&esc, object);
  std::string obj_esc = sb_str(&esc);
  sb_free(&esc);
  sb result, nret, total, upd;
  auto done = [&](int rc) {
    sb_free(&result);
    sb_free(&nret);
    sb_free(&total);
    sb_free(&upd);
    return rc;
  };
  const char* names[4] = {"Result", "NumberReturned", "TotalMatches", "UpdateID"};
  sb* outs[4] = {&result, &nret, &total, &upd};
  int upnp = 0;
  // Metadata describes the object itself, so one request for one entry is enough, and neither the
  // cache nor the page callback takes part. Only the first output, Result, is asked for.
  if (metadata == 1) {
    sb args;
    sb_printf(&args, "<ObjectID>%s</ObjectID><BrowseFlag>BrowseMetadata</BrowseFlag><Filter>*</Filter>"
              "<StartingIndex>0</StartingIndex><RequestedCount>1</RequestedCount><SortCriteria></SortCriteria>",
              obj_esc.c_str());
    int rc = soap_action_arg(&d, "ContentDirectory:1", "Browse", sb_str(&args), names, outs, 1, &upnp, err, err_size);
    sb_free(&args);
    if (rc != 0) {
      // UPnP errors 701 to 710 concern the request's object and not the connection. They become
      // -4, which h_list reports as not found.
      if (upnp >= 701 && upnp <= 710) g_code = -4;
      return done(-1);
    }
    std::lock_guard<std::recursive_mutex> g(lock());
    items_clear_locked();
    reset_limit_locked();
    if (didl_parse(sb_str(&result), result.len, err, err_size) < 0) {
      g_code = -9;
      return done(-1);
    }
    g_items.total = g_items.n;
    g_code = 0;
    return done(g_items.n);
  }
  int page, max_items, cache_ms;
  {
    std::lock_guard<std::recursive_mutex> g(lock());
    page = g_cfg.browse_page < 1 ? 256 : g_cfg.browse_page;
    max_items = g_cfg.browse_max_items;
    cache_ms = g_cfg.browse_cache_ms;
    // Only a listing from the start can come from the cache, as only such listings are stored.
    if (start == 0 && cache_ms > 0) {
      for (int i = 0; i < g_nbc; ++i) {
        if (strcmp(g_bc[i].udn, udn) != 0 || strcmp(g_bc[i].object, object) != 0) continue;
        // An expired entry is replaced by the last one, which keeps the used slots together. The
        // search can stop there and the device is asked again.
        if (now_ms() - g_bc[i].stored > cache_ms) {
          g_bc[i] = std::move(g_bc[g_nbc - 1]);
          g_nbc--;
          break;
        }
        // A hit replaces the table just as a browse would, but on_page is not called; a caller
        // that collects pages has to read the table once after the return.
        items_clear_locked();
        reset_limit_locked();
        std::string didl = g_bc[i].didl;
        if (didl_parse(didl.c_str(), didl.size(), err, err_size) < 0) {
          g_code = -9;
          return done(-1);
        }
        g_items.total = g_bc[i].total;
        g_items.update_id = g_bc[i].update_id;
        g_code = 0;
        return done(g_items.n);
      }
    }
  }
  // One page's Browse call; the next one runs on its own thread while this page is parsed.
  struct page_call {
    sb result, nret, total, upd;
    int rc = 0, upnp = 0;
    // Each call has its own error text, because the one running on the other thread must not write
    // into the caller's buffer.
    char err[1024] = "";
    ~page_call() {
      sb_free(&result);
      sb_free(&nret);
      sb_free(&total);
      sb_free(&upd);
    }
    void run(const device& dev, const std::string& args) {
      const char* names[4] = {"Result", "NumberReturned", "TotalMatches", "UpdateID"};
      sb* outs[4] = {&result, &nret, &total, &upd};
      rc = soap_action_arg(&dev, "ContentDirectory:1", "Browse", args.c_str(), names, outs, 4, &upnp, err, sizeof err);
    }
  };
  // One thread for the whole listing fetches the page asked for ahead.
  struct fetcher {
    std::mutex mu;
    std::condition_variable cv;
    page_call* job = nullptr;
    std::string args;
    const device* dev = nullptr;
    // busy is true from the hand-over of a page until its answer is complete, and wait() relies on
    // it alone. quit asks the thread to end.
    bool busy = false, quit = false;
    std::thread runner;
    ~fetcher() {
      {
        // The flag is set under the mutex so the thread cannot miss it between testing its
        // condition and going to sleep. The join then lets a request still running finish.
        std::lock_guard<std::mutex> l(mu);
        quit = true;
      }
      cv.notify_all();
      if (runner.joinable()) runner.join();
    }
    void loop() {
      std::unique_lock<std::mutex> l(mu);
      for (;;) {
        cv.wait(l, [&] { return quit || job; });
        // Having no job here means that quit was set. A job that is still pending is carried out
        // before the thread ends.
        if (!job) return;
        page_call* c = job;
        // The mutex is released during the request, while args and dev are still being read.
        // start() must therefore not be called again until wait() has returned.
        l.unlock();
        c->run(*dev, args);
        l.lock();
        job = nullptr;
        busy = false;
        cv.notify_all();
      }
    }
    void start(page_call* c, const device& d, std::string a) {
      if (!runner.joinable()) {
        try {
          runner = std::thread([this] { loop(); });
        } catch (const std::system_error&) {
          // busy stays false on this path, so the later wait() returns at once with the page
          // already complete.
          c->run(d, a);  // no thread to spare: the page is fetched before this one is parsed
          return;
        }
      }
      std::lock_guard<std::mutex> l(mu);
      job = c;
      dev = &d;
      args = std::move(a);
      busy = true;
      cv.notify_all();
    }
    void wait() {
      std::unique_lock<std::mutex> l(mu);
      cv.wait(l, [&] { return !busy; });
    }
  };
  auto page_args = [&](int at) {
    sb args;
    sb_printf(&args, "<ObjectID>%s</ObjectID><BrowseFlag>BrowseDirectChildren</BrowseFlag><Filter>*</Filter>"
              "<StartingIndex>%d</StartingIndex><RequestedCount>%d</RequestedCount><SortCriteria></SortCriteria>",
              obj_esc.c_str(), at, page);
    std::string a = sb_str(&args);
    sb_free(&args);
    return a;
  };
  int offset = start;
  long long returned_sum = 0;
  bool cut = false;
  int pages = 0;
  // Two calls take turns: one is parsed while the other is being fetched. They are declared before
  // the fetcher, so on return the fetcher is destroyed first and its thread has ended before the
  // buffers it writes to disappear.
  page_call calls[2];
  fetcher ahead_fetch;
  page_call* cur = &calls[0];
  page_call* next = &calls[1];
  // The first page is fetched on the calling thread, since there is nothing to parse meanwhile.
  cur->run(d, page_args(offset));
  for (;;) {
    if (cur->rc != 0) {
      snprintf(err, err_size, "%s", cur->err);
      if (cur->upnp >= 701 && cur->upnp <= 710) g_code = -4;
      return done(-1);
    }
    pages++;
    // A number that is missing or unreadable counts as 0. For NumberReturned that ends the listing
    // after this page; for TotalMatches it means the total is unknown, and pages are fetched until
    // one reports nothing returned or the cap is reached.
    long nr = strtol(sb_str(&cur->nret), nullptr, 10);
    long tm = strtol(sb_str(&cur->total), nullptr, 10);
    unsigned long uid = strtoul(sb_str(&cur->upd), nullptr, 10);
    if (nr < 0) nr = 0;
    const int next_offset = offset + static_cast<int>(nr);
    // With 600 matches and pages of 256 the next offsets are 256, 512 and 600, and the third page
    // is the last. A cap of 500 already makes the second page the last, as 512 passes it.
    const bool last = (tm >= 1 && next_offset >= tm) || nr == 0 || next_offset >= max_items;
    // The next page is asked for before this one is parsed unless this one could fill the
    // table (no item is shorter than its start tag), so the requests sent stay the same.
    bool ahead = false;
    if (!last) {
      std::lock_guard<std::recursive_mutex> g(lock());
      // Before the first page is parsed the table still holds the previous listing, so its count
      // and limit say nothing about this one; zero and the configured limit are used instead.
      const size_t held = offset == start ? 0 : static_cast<size_t>(g_items.n);
      const int lim = offset == start ? (max_items > 0 ? max_items : 1) : g_items.limit;
      // An item takes at least the 6 bytes of "<item>", so the length divided by 6 is an upper
      // bound for the items on the page. A page of 60000 bytes could hold 10000; with a limit of
      // 5000 the next request waits until this page is parsed.
      ahead = held + cur->result.len / 6 < static_cast<size_t>(lim);
    }
    if (ahead) ahead_fetch.start(next, d, page_args(next_offset));
    {
      std::lock_guard<std::recursive_mutex> g(lock());
      // The old listing is dropped only once the first page has arrived, so a device that fails to
      // answer leaves the previous items in place.
      if (offset == start) {
        items_clear_locked();
        reset_limit_locked();
      }
      g_items.update_id = static_cast<uint32_t>(uid);
      if (didl_parse(sb_str(&cur->result), cur->result.len, err, err_size) < 0) {
        ahead_fetch.wait();
        g_code = -9;
        return done(-1);
      }
      g_items.total = static_cast<int>(tm);
      // The callback runs with the lock held and with this page already in the table, while the
      // next page may be on its way.
      if (on_page) on_page(page_ctx);
      returned_sum += nr;
      offset = next_offset;
      if ((tm >= 1 && offset >= tm) || nr == 0) break;
      // Items remain on the server but the table takes no more. The listing is marked partial and
      // still returned, with the reason in err.
      if (offset >= max_items || g_items.partial) {
        g_items.partial = true;
        cut = true;
        snprintf(err, err_size, "browse cap %d hit", max_items);
        break;
      }
    }
    // Either way the next page is complete before the swap, so the loop always starts with a
    // finished call.
    if (ahead) ahead_fetch.wait();
    else next->run(d, page_args(offset));
    std::swap(cur, next);
  }
  ahead_fetch.wait();
  std::lock_guard<std::recursive_mutex> g(lock());
  if (g_items.partial) cut = true;
  if (cut) {
    // A shortened listing is a success with a remark: the item count is returned and only g_code,
    // with -8, shows that something is missing.
    g_code = -8;
  } else {
    g_code = 0;
    // Only a whole listing that arrived in one page is stored. Larger ones are fetched anew each
    // time, which bounds the memory the 8 entries can take.
    if (start == 0 && pages == 1 && g_items.n <= page && returned_sum <= page && cache_ms > 0) {
      sb ser;
      serialise_locked(&ser);
      // A text that could not be built completely or is longer than 32767 bytes is not stored; the
      // browse itself succeeds all the same.
      if (!ser.failed && ser.len <= 32767) cache_put_locked(udn, object, sb_str(&ser), g_items.n);
      sb_free(&ser);
    }
  }
  return done(g_items.n);
}

}  // namespace tpdmc
