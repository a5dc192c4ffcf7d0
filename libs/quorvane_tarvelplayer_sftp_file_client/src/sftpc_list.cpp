// Folder listing and the path queries.
#include "sftpc_internal.h"

#include <tpjson.h>

#include <cstdio>
#include <cstring>

namespace sftpc {

// Lists folders and answers single-path queries over a live session. list asks REALPATH, opens the
// folder named in the reply and turns READDIR pages into JSON text in listing until the server
// reports the end; close_dir then gives the handle back. stat and path_query send one request each
// and write to the caller's buffer. In a reply the type is at byte 4, the id at 5 and the payload
// starts at 9.
void Session::close_dir(const std::string& h) {
  if (!live() || h.empty() || h.size() > 64) return;
  Buf p;
  p.str(h.data(), h.size());
  std::vector<uint8_t> rep;
  size_t cur;
  // The caller's error is saved and put back so that closing does not hide it. If the session dies
  // during the CLOSE, that newer failure stays.
  int c = code;
  std::string m = err;
  roundtrip(FX_CLOSE, p, &rep, &cur);
  if (live()) {
    code = c;
    restore_thread_error(c, m.c_str());
    std::snprintf(err, sizeof err, "%s", m.c_str());
  }
}

int Session::list(const char* path) {
  reset_code();
  if (!live()) return fail(E_NO_SESSION, "not connected");
  char np[2048];
  if (norm_path(path, np, sizeof np)) return fail(E_INVALID, "path too long");
  Buf p;
  p.cstr(np);
  std::vector<uint8_t> rep;
  size_t cur;
  if (int rc = roundtrip(FX_REALPATH, p, &rep, &cur)) return rc;
  if (rep[4] != FX_NAME) return fail(E_PROTOCOL, "REALPATH answered %u", rep[4]);
  Rd r(rep.data(), rep.size(), cur);
  std::string folder, lname;
  uint32_t cnt = r.u32();
  Attrs a;
  if (r.bad || cnt < 1 || !r.str(&folder, 2047) || !r.str(&lname, 2047) || !attrs_parse(&r, &a))
    return fail(E_PROTOCOL, "REALPATH: bad NAME reply");
  Buf od;
  od.str(folder.data(), folder.size());
  if (int rc = roundtrip(FX_OPENDIR, od, &rep, &cur)) return rc;
  if (rep[4] != FX_HANDLE) return fail(E_PROTOCOL, "OPENDIR answered %u", rep[4]);
  Rd hr(rep.data(), rep.size(), cur);
  // The length is looked at first so that the error can name it; a reply too short to hold one
  // counts as 0.
  uint32_t hl = hr.left() >= 4 ? be32(rep.data() + cur) : 0;
  std::string dh;
  if (hl < 1 || hl > 64 || !hr.str(&dh, 64)) return fail(E_PROTOCOL, "HANDLE: bad length %u", hl);

  // The previous listing is given up only here, so a failure in REALPATH or OPENDIR leaves it in
  // place.
  listing.clear();
  has_listing = true;
  listed = hidden = 0;
  listing += "{\"path\":\"";
  json_escape(&listing, folder);
  listing += "\",\"items\":[";
  std::string skipped;
  int skipped_n = 0;
  // Every entry read counts toward the cap, hidden or not (with room for "." and ".."), so
  // no answer keeps the listing going for ever.
  int entries_read = 0, empty_pages = 0;
  for (;;) {
    Buf rd;
    rd.str(dh.data(), dh.size());
    // Each page gets its own deadline, so a large folder may take longer than timeout in total.
    arm();
    uint32_t id = take_id();
    if (int rc = send_req(FX_READDIR, id, rd)) return rc;
    if (int rc = read_reply(&rep)) return rc;
    uint8_t t = rep[4];
    Rd q(rep.data(), rep.size(), 9);
    uint32_t rid = be32(rep.data() + 5);
    if (t == FX_STATUS && rid == id) {
      uint32_t st = q.u32();
      last_status = q.bad ? 0 : st;
      // Status 1 is the normal end of a folder. Any other status is a failure, 0 included, since
      // it brings no entries.
      if (!q.bad && st == 1) {
        listing += "]}";
        close_dir(dh);
        if (skipped_n) {
          fail(0, "%d entries skipped, path over %zu bytes: %.300s", skipped_n, kMaxPath,
               skipped.c_str());
        }
        return listed;
      }
      close_dir(dh);
      if (q.bad || st == 0) return fail(E_PROTOCOL, "READDIR: %s", "OK");
      return fail(st > 8 ? E_PROTOCOL : status_code(st), "READDIR: %s", status_name(st));
    }
    if (t != FX_NAME || rid != id) {
      close_dir(dh);
      return fail(E_PROTOCOL, "READDIR answered %u", t);
    }
    uint32_t n = q.u32();
    if (q.bad) {
      close_dir(dh);
      return fail(E_PROTOCOL, "NAME: no count");
    }
    // Empty pages add up over the whole listing, not only in a row; the ninth ends it.
    if (n == 0 && ++empty_pages > kMaxEmptyPages) {
      close_dir(dh);
      return fail(E_PROTOCOL, "READDIR: %d answers without entries", empty_pages);
    }
    for (uint32_t i = 0; i < n; ++i) {
      std::string name, ln;
      Attrs ea;
      if (!q.str(&name, 257) || !q.str(&ln, 1023) || !attrs_parse(&q, &ea)) {
        close_dir(dh);
        return fail(E_PROTOCOL, "NAME entry %u truncated", i);
      }
      if (++entries_read > kMaxEntries + 2) {
        close_dir(dh);
        return fail(E_LIMIT, "directory listing over %d entries", kMaxEntries);
      }
      if (is_hidden_name(name.c_str())) {
        ++hidden;
        continue;
      }
      // The root already ends in a slash: "/" and "a" give "/a", while "/m" and "a" give "/m/a".
      std::string ip = folder == "/" ? "/" + name : folder + "/" + name;
      if (ip.size() > kMaxPath || name.empty()) {
        // All skipped entries are counted, but only the first four are named, each cut to 64
        // bytes. utf8_clean runs after the cut, which may split a character.
        if (skipped_n++ < 4) {
          if (!skipped.empty()) skipped += ", ";
          skipped += utf8_clean(name.substr(0, 64));
        }
        continue;
      }
      // A link takes its target's attributes, so a link to a folder is listed as a folder. If the
      // STAT fails but the session lives, the link keeps its own.
      if ((ea.perms & 0xf000) == 0xa000) {
        Buf sp;
        sp.str(ip.data(), ip.size());
        // A separate buffer is needed because q is still reading the page held in rep.
        std::vector<uint8_t> srep;
        size_t sc;
        if (roundtrip(FX_STAT, sp, &srep, &sc) == 0 && srep[4] == FX_ATTRS) {
          Rd sr(srep.data(), srep.size(), sc);
          Attrs ta;
          if (attrs_parse(&sr, &ta)) ea = ta;
          else fail(E_PROTOCOL, "ATTRS truncated");
        }
        if (!live()) return code;
      }
      if (listed >= kMaxEntries) {
        close_dir(dh);
        return fail(E_LIMIT, "directory listing over %d entries", kMaxEntries);
      }
      if (listed) listing += ',';
      listing += "{\"name\":\"";
      json_escape(&listing, name);
      listing += "\",\"path\":\"";
      json_escape(&listing, ip);
      listing += ea.folder ? "\",\"folder\":true" : "\",\"folder\":false";
      char num[48];
      if (ea.size >= 0) {
        std::snprintf(num, sizeof num, ",\"size\":%lld", (long long)ea.size);
        listing += num;
      }
      if (ea.mtime >= 0) {
        std::snprintf(num, sizeof num, ",\"mtime_ms\":%lld000", (long long)ea.mtime);
        listing += num;
      }
      listing += '}';
      ++listed;
      if (listing.size() > kMaxListing) {
        close_dir(dh);
        return fail(E_LIMIT, "directory listing over %zu MiB", kMaxListing >> 20);
      }
    }
  }
}

// The path in the answer is the normalized one, not one resolved by the server. Negative size or
// mtime means unknown and is left out.
int Session::stat(const char* path, char* out, int cap) {
  if (!path) return fail(E_INVALID, "path: NULL");
  if (!live()) return fail(E_NO_SESSION, "not connected");
  char np[2048];
  if (norm_path(path, np, sizeof np)) return fail(E_INVALID, "path too long");
  Buf p;
  p.cstr(np);
  std::vector<uint8_t> rep;
  size_t cur;
  if (int rc = roundtrip(FX_STAT, p, &rep, &cur)) return rc;
  if (rep[4] != FX_ATTRS) return fail(E_PROTOCOL, "STAT answered %u", rep[4]);
  Rd r(rep.data(), rep.size(), cur);
  Attrs a;
  if (!attrs_parse(&r, &a)) return fail(E_PROTOCOL, "ATTRS truncated");
  if (!out || cap < 1) return fail_silent(E_BUFFER);
  tpjson::Writer w(tpjson::Utf8::Replace);
  w.begin_object().member("path", np).member("folder", a.folder);
  if (a.size >= 0) w.member("size", a.size);
  if (a.mtime >= 0) w.member("mtime_ms", a.mtime * 1000);
  w.member("permissions", int64_t(a.perms)).end_object();
  if (!w.ok()) return fail(E_OOM, "out of memory");
  // The terminating NUL needs a byte too: 40 characters of JSON need a cap of 41.
  if (w.str().size() >= size_t(cap)) return fail_silent(E_BUFFER);
  std::memcpy(out, w.str().c_str(), w.str().size() + 1);
  reset_code();
  return 0;
}

int Session::path_query(uint8_t type, const char* path, char* out, int cap) {
  reset_code();
  if (!path) return fail(E_INVALID, "path: NULL");
  if (!live()) return fail(E_NO_SESSION, "not connected");
  char np[2048];
  if (norm_path(path, np, sizeof np)) return fail(E_INVALID, "path too long");
  if (!out || cap < 1) return fail_silent(E_BUFFER);
  Buf p;
  p.cstr(np);
  std::vector<uint8_t> rep;
  size_t cur;
  if (int rc = roundtrip(type, p, &rep, &cur)) return rc;
  // A status of 0, or one cut short, gives an empty string. Writing out[0] relies on the cap check
  // made before the request was sent.
  if (rep[4] == FX_STATUS) {
    Rd r(rep.data(), rep.size(), cur);
    uint32_t st = r.u32();
    if (r.bad || st == 0) {
      out[0] = 0;
      return 0;
    }
    return fail(E_EOF, "request: %s", "EOF");
  }
  if (rep[4] != FX_NAME) return fail(E_PROTOCOL, "answered %u", rep[4]);
  Rd r(rep.data(), rep.size(), cur);
  uint32_t cnt = r.u32();
  std::string fname;
  Attrs a;
  // Only the first name is used, but its long name and attributes must be present too; the long
  // name is read without being stored.
  if (r.bad || cnt < 1 || !r.str(&fname, 2047) || !r.str(nullptr, 2047) || !attrs_parse(&r, &a))
    return fail(E_PROTOCOL, "%u: bad NAME reply", type);
  if (fname.size() >= size_t(cap)) return fail_silent(E_BUFFER);
  std::memcpy(out, fname.c_str(), fname.size() + 1);
  return 0;
}

}  // namespace sftpc
