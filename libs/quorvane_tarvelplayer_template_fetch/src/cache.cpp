// The disk cache (folder, restore, atomic writes, bounded reads), bundles, the
// guarded inflation, buffers, the content hash and the fetcher's transports.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <string>
#include <vector>

#include "internal.h"
#include "tp_stable_hash.hpp"
#include "tpjson.h"

namespace tptf {

// Builds the path level by level and creates what is missing below the cache directory, which
// itself must already exist. With cache "/c" and user "u1" the result is "/c/u1/runtimetemplates";
// with no user the middle level is left out. The output is set only on success.
int folder(std::string* out) {
  const std::string& dir = cache_dir();
  if (dir.empty()) return fail(TPTF_E_ARG, "cache dir not set (tptf_set_cache_dir)");
  try {
    if (!tptf_fs_is_dir(dir.c_str())) return fail(TPTF_E_FS, "cache dir does not exist or is not a directory");
    std::string path = dir;
    const std::string& user = user_id();
    if (!user.empty()) {
      path += "/";
      path += user;
      if (tptf_fs_mkdir(path.c_str()) != 0) return fail(TPTF_E_FS, "cannot create the user cache folder");
    }
    path += "/runtimetemplates";
    if (tptf_fs_mkdir(path.c_str()) != 0)
      return fail(TPTF_E_FS, "cannot create %s/runtimetemplates", user.empty() ? "<cache>" : "<user>");
    *out = std::move(path);
  } catch (const std::bad_alloc&) {
    return fail(TPTF_E_OOM, "out of memory");
  }
  return 0;
}

namespace {

// tptf_fs_write_atomic spells the same prefix in its format string. The two must stay equal, or
// restore no longer recognises abandoned temporary files.
constexpr char kTmpPrefix[] = ".tptf-tmp-";
constexpr size_t kTmpPrefixLen = sizeof kTmpPrefix - 1;
constexpr time_t kLeftoverAge = 300;  // a live writer finishes long before this

// A temporary file may belong to a write in progress in another process that
// shares the folder: it is only removed once its writer is gone or it is old.
bool leftover_is_stale(const char* dir, const char* name) {
  // The writer's process id follows the prefix: ".tptf-tmp-4711-3" gives 4711, and the parse must
  // stop at the dash.
  const char* p = name + kTmpPrefixLen;
  char* end = nullptr;
  errno = 0;
  long pid = std::strtol(p, &end, 10);
  // strtol also accepts leading blanks and a sign, so the first character must be a digit; errno
  // catches a number too large for long. A name that does not fit this form is judged by age
  // alone.
  bool named = end != p && *end == '-' && errno == 0 && p[0] >= '0' && p[0] <= '9';
  if (named) {
    if (pid <= 0 || pid > INT_MAX) return true;  // no process can carry it
    if (pid == static_cast<long>(getpid())) return true;  // our writes never outlive the call
    // Signal 0 delivers nothing and only asks whether the process exists. Only ESRCH proves that
    // it is gone; a refusal for lack of permission means it is alive.
    if (kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) return true;
  }
  // A live process with this id may be another program that was given the number later, so the age
  // of the file decides. If the file cannot be examined it is left alone.
  std::string path = std::string(dir) + "/" + name;
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return false;
  time_t now = std::time(nullptr);
  // The first comparison keeps a modification time in the future from counting as old.
  return now > st.st_mtime && now - st.st_mtime > kLeftoverAge;
}

// Carries the counts through the directory listing. Skipped files only cause warnings, while
// failed ones make tptf_restore return an error. dir is borrowed from the caller's string, which
// must outlive the listing.
struct RestoreRun {
  const char* dir;
  int loaded = 0;
  int failed = 0;
  int skipped = 0;
};

// Called by tptf_fs_list for each entry: 0 goes on to the next one, anything else ends the
// listing. The file name is the template's key, so it has to pass the key check before the file is
// opened.
int restore_one(void* ctx, const char* name, int regular) {
  RestoreRun* r = static_cast<RestoreRun*>(ctx);
  size_t n = std::strlen(name);
  // Temporary files are handled before the key check, so they cause no warning and do not count as
  // skipped.
  if (std::strncmp(name, kTmpPrefix, kTmpPrefixLen) == 0) {
    if (regular && leftover_is_stale(r->dir, name)) tptf_fs_remove(r->dir, name);
    return 0;
  }
  int reason = tptf_key_check(name, n);
  if (reason) {
    warn("restore: skipped '%s': %s", show(name, n).c_str(), tptf_key_reason(reason));
    ++r->skipped;
    return 0;
  }
  if (!regular) {
    warn("restore: skipped '%s': not a regular file", show(name, n).c_str());
    ++r->skipped;
    return 0;
  }
  unsigned char* data = nullptr;
  size_t len = 0;
  char err[kMsgMax + 1] = "";
  int rc = tptf_fs_read(r->dir, name, kReadCap, &data, &len, err, sizeof err);
  if (rc != 0) {
    warn("restore: skipped '%s': %s", show(name, n).c_str(), err);
    // A positive code means the file itself is unsuitable, such as a symlink or one over the size
    // cap. A negative code means that reading it failed, which counts against the whole restore.
    if (rc > 0) ++r->skipped;
    else ++r->failed;
    return 0;
  }
  bool bom = len > 2 && data[0] == 0xEF && data[1] == 0xBB && data[2] == 0xBF;
  if (bom) {
    // Moves the text over the three mark bytes together with its closing NUL, hence the + 1: for a
    // length of 5, two text bytes and the NUL are moved.
    std::memmove(data, data + 3, len - 3 + 1);
    len -= 3;
  }
  // A template is UTF-8 text; anything else is a damaged file (a short write, a disk
  // error), never a template.
  const char* damage = std::memchr(data, 0, len)                                          ? "holds a NUL byte"
                       : !tpjson::is_valid_utf8({reinterpret_cast<const char*>(data), len}) ? "not valid UTF-8"
                                                                                            : nullptr;
  if (damage) {
    warn("restore: skipped '%s': %s", show(name, n).c_str(), damage);
    std::free(data);
    ++r->skipped;
    return 0;
  }
  int64_t e = upsert(name, n, reinterpret_cast<char*>(data), len, ORIGIN_DISK);
  // -2 leaves all the counts unchanged and goes on, whereas -1 counts as a failure and stops the
  // listing.
  if (e == -2) return 0;
  if (e == -1) {
    ++r->failed;
    return 1;
  }
  // After a byte order mark has been removed, the text in memory differs from the file, so the
  // entry is not marked as being on disk.
  if (!bom) entry_at(e)->on_disk = true;
  ++r->loaded;
  return 0;
}

// ---- the fake transport ----

struct Route {
  // A route is identified by the exact method and URL together; no prefix or pattern matching is
  // done.
  std::string method, url;
  bool failing = false;
  // Tells a failure set without a message, which gets a default text, from one set with an empty
  // message.
  bool has_message = false;
  std::string message;
  int64_t status = 0;
  std::string body;
};

std::vector<Route> g_routes;
int64_t g_calls = 0;
std::string g_last_body;

// The returned pointer points into g_routes, so it must not be kept across a call that may add a
// route.
Route* route_of(const char* method, const char* url) {
  if (!method || !url) return nullptr;
  for (Route& r : g_routes)
    if (r.method == method && r.url == url) return &r;
  return nullptr;
}

// The route, added when it is new. Throws std::bad_alloc.
Route* route_for(const char* method, const char* url) {
  if (Route* r = route_of(method, url)) return r;
  if (g_routes.capacity() == 0) g_routes.reserve(16);
  g_routes.emplace_back();
  Route* r = &g_routes.back();
  r->method = method;
  r->url = url;
  return r;
}

// Common body of the fake calls. The outputs are cleared first, so they are defined on every path.
// A failing route returns -1 with a message; an unknown one is still a successful exchange, with
// status 404 and an empty body.
int fake_serve(const char* method, const char* url, const void* body, size_t body_len, bool has_body,
               char** body_out, uint64_t* len_out, int64_t* status_out, char** err_out) {
  if (body_out) *body_out = nullptr;
  if (len_out) *len_out = 0;
  if (status_out) *status_out = 0;
  if (err_out) *err_out = nullptr;
  // Counting and recording come before the route lookup, so failing and unknown requests are seen
  // by tptf_fake_calls and tptf_fake_last_body as well.
  ++g_calls;
  try {
    if (has_body && body) g_last_body.assign(static_cast<const char*>(body), body_len);
    else g_last_body.clear();
  } catch (const std::bad_alloc&) {
    g_last_body.clear();
  }
  const Route* r = route_of(method, url);
  if (r && r->failing) {
    if (err_out) *err_out = tptf_strdup(r->has_message ? r->message.c_str() : "fake transport failure");
    return -1;
  }
  const std::string empty;
  const std::string& answer = r ? r->body : empty;
  // The caller gets its own malloc copy, with a NUL after it, and gives it back through the
  // table's free slot. Later changes to the route do not affect it.
  char* copy = tptf_memdup(answer.data(), answer.size());
  if (!copy) {
    if (err_out) *err_out = tptf_strdup("out of memory");
    return -1;
  }
  if (status_out) *status_out = r ? r->status : 404;
  if (len_out) *len_out = answer.size();
  if (body_out) *body_out = copy;
  else std::free(copy);
  return 0;
}

int fake_get(void*, const char* url, char** body_out, int64_t* status_out, char** err_out) {
  return fake_serve("GET", url, nullptr, 0, false, body_out, nullptr, status_out, err_out);
}

int fake_post(void*, const char* url, const char* body, const char*, char** body_out, int64_t* status_out,
              char** err_out) {
  // This slot has no length argument, so the body ends at its first NUL. fake_post_bytes passes
  // the length on and keeps such bytes.
  return fake_serve("POST", url, body, body ? std::strlen(body) : 0, true, body_out, nullptr, status_out,
                    err_out);
}

int fake_post_bytes(void*, const char* url, const void* body, uint64_t body_len, const char*, char** body_out,
                    uint64_t* len_out, int64_t* status_out, char** err_out) {
  return fake_serve("POST", url, body, static_cast<size_t>(body_len), true, body_out, len_out, status_out,
                    err_out);
}

void fake_free(void*, void* p) { std::free(p); }

const tptf_io_ext g_fake = {nullptr, fake_get, fake_post, fake_free, fake_post_bytes};

// Together with the process id this gives each temporary file its own name, also when several
// processes share the folder.
unsigned long g_write_counter = 0;

// fmt must contain exactly one %s and no other conversion, since arg is the only value passed. A
// null or zero-sized err drops the message.
void set_err(char* err, size_t size, const char* fmt, const char* arg) {
  if (err && size) std::snprintf(err, size, fmt, arg);
}

}  // namespace
}  // namespace tptf

using namespace tptf;

// tptf_io_fake hands out g_fake as a quorvane_io by a cast, so the slots that both tables have
// must lie at the same offsets.
static_assert(offsetof(tptf_io_ext, http_get) == offsetof(quorvane_io, http_get), "slot order");
static_assert(offsetof(tptf_io_ext, http_post) == offsetof(quorvane_io, http_post), "slot order");
static_assert(offsetof(tptf_io_ext, free_buf) == offsetof(quorvane_io, free_buf), "slot order");
// The context and three function pointers come first, 4 x 8 = 32 bytes, so this holds only where
// pointers have 8 bytes.
static_assert(offsetof(tptf_io_ext, post_bytes) == 32, "post_bytes offset");

// ---- restore, bundle ----

extern "C" TPTF_API int tptf_restore(void) {
  clear_error();
  reset_warnings();
  drop_result();
  try {
    // Declared outside the listing because run.dir points into it until tptf_fs_list returns.
    std::string dir;
    int rc = folder(&dir);
    if (rc) return rc;
    RestoreRun run;
    run.dir = dir.c_str();
    if (tptf_fs_list(dir.c_str(), restore_one, &run) != 0) return fail(TPTF_E_FS, "cannot list the cache folder");
    // A listing that restore_one stopped still returns 0, so failures are found through the count.
    // Templates loaded before the failure stay loaded.
    if (run.failed)
      return fail(TPTF_E_FS, "restore: %d file(s) could not be read, %d loaded", run.failed, run.loaded);
    return 0;
  } catch (const std::bad_alloc&) {
    return fail(TPTF_E_OOM, "out of memory");
  }
}

extern "C" TPTF_API int tptf_load_bundle(const void* data, size_t size) {
  clear_error();
  reset_warnings();
  drop_result();
  if (!data || size == 0) return fail(TPTF_E_ARG, "bundle: no bytes");
  try {
    unsigned char* json = nullptr;
    size_t len = 0, trailing = 0;
    char err[kMsgMax + 1];
    int rc = tptf_inflate(data, size, &json, &len, &trailing, err, sizeof err);
    // The inflation's own code is passed on, so a caller can tell bad data (TPTF_E_ZLIB) from lack
    // of memory (TPTF_E_OOM).
    if (rc) return fail(rc, "bundle: %s", err);
    if (trailing) warn("bundle: %zu trailing bytes after the zlib stream ignored", trailing);
    ApplyCounts c;
    rc = apply_dict(reinterpret_cast<const char*>(json), len, ORIGIN_BUNDLE, nullptr, &c);
    // Freed before the result is checked, so that both outcomes release the inflated text.
    std::free(json);
    if (rc) return rc;
    return apply_verdict(c, "bundle");
  } catch (const std::bad_alloc&) {
    return fail(TPTF_E_OOM, "out of memory");
  }
}

// ---- guarded inflation ----

extern "C" int tptf_inflate(const void* in, size_t n, unsigned char** out, size_t* out_len, size_t* trailing,
                            char* err, size_t err_size) {
  // zlib counts its input and output in uInt, which may be narrower than size_t, so each round
  // offers at most 1 GiB either way.
  constexpr size_t kStep = size_t(1) << 30;
  // Small outputs are exempt from the ratio test, because short repetitive text can compress very
  // strongly.
  constexpr size_t kRatioFrom = 4194304;
  constexpr unsigned kRatio = 100;
  const unsigned char* src = static_cast<const unsigned char*>(in);
  auto say = [&](const char* fmt, auto... args) {
    if (err && err_size) std::snprintf(err, err_size, fmt, args...);
  };
  *out = nullptr;
  *out_len = 0;
  if (trailing) *trailing = 0;
  if (!src || n <= 1) {
    say("zlib: body too short (%zu bytes)", src ? n : size_t(0));
    return TPTF_E_ZLIB;
  }
  // Tested apart from the general header check only so that the message can name gzip.
  if (src[0] == 0x1F && src[1] == 0x8B) {
    say("zlib: body is gzip, not zlib");
    return TPTF_E_ZLIB;
  }
  // A zlib header has 8 (deflate) in the low four bits of its first byte, and its two bytes read
  // as a big-endian number are a multiple of 31. For 78 9C that is 30876 = 31 x 996.
  if ((src[0] & 0x0F) != 8 || ((unsigned(src[0]) << 8) | src[1]) % 31 != 0) {
    say("zlib: bad header %02x %02x", unsigned(src[0]), unsigned(src[1]));
    return TPTF_E_ZLIB;
  }
  z_stream zs;
  std::memset(&zs, 0, sizeof zs);
  if (inflateInit(&zs) != Z_OK) {
    say("zlib: init failed");
    return TPTF_E_OOM;
  }
  // The first buffer is four times the input, with at most 16 MiB of input counted, so it stays
  // between 4096 bytes and 64 MiB. An input of 100 bytes gives 4096, one of 10000 gives 40000.
  size_t counted = n < (size_t(16) << 20) ? n : (size_t(16) << 20);
  size_t room = counted * 4;
  if (room < 4096) room = 4096;
  // The extra byte, kept through every growth, leaves room for the closing NUL.
  unsigned char* buf = static_cast<unsigned char*>(std::malloc(room + 1));
  if (!buf) {
    inflateEnd(&zs);
    say("out of memory");
    return TPTF_E_OOM;
  }
  size_t used_in = 0, produced = 0;
  // Releases both the zlib state and the buffer on each failing path. It captures buf by
  // reference, so after a growth it frees the current block.
  auto give_up = [&](int code) {
    inflateEnd(&zs);
    std::free(buf);
    return code;
  };
  for (;;) {
    size_t in_left = n - used_in, out_left = room - produced;
    // All four zlib fields are set afresh each round, because the buffer may have moved and the 1
    // GiB windows must advance.
    zs.next_in = const_cast<Bytef*>(src + used_in);
    zs.avail_in = static_cast<uInt>(in_left < kStep ? in_left : kStep);
    zs.next_out = buf + produced;
    zs.avail_out = static_cast<uInt>(out_left < kStep ? out_left : kStep);
    uInt in_before = zs.avail_in, out_before = zs.avail_out;
    int zr = inflate(&zs, Z_SYNC_FLUSH);
    size_t took = in_before - zs.avail_in, gave = out_before - zs.avail_out;
    used_in += took;
    produced += gave;
    // The division drops the fraction, so the guard acts from 101:1 upwards. 5000000 bytes from
    // 40000 gives 125 and is refused; from 50000 it gives 100 and passes. Checking inside the loop
    // stops such a stream before it has been fully expanded.
    if (produced > kRatioFrom && produced / (used_in ? used_in : 1) > kRatio) {
      say("zlib: ratio above %u:1 after %zu bytes (bomb guard)", kRatio, produced);
      return give_up(TPTF_E_ZLIB);
    }
    // The buffer now belongs to the caller, who must free it. Input left after the end of the
    // stream is only counted, not treated as an error.
    if (zr == Z_STREAM_END) {
      buf[produced] = 0;
      inflateEnd(&zs);
      *out = buf;
      *out_len = produced;
      if (trailing) *trailing = n - used_in;
      return 0;
    }
    // Z_BUF_ERROR is let through: it only says that no progress was possible, and the block below
    // finds out why.
    if (zr != Z_OK && zr != Z_BUF_ERROR) {
      say("zlib: %s at input offset %zu", zs.msg ? zs.msg : "error", used_in);
      return give_up(zr == Z_MEM_ERROR ? TPTF_E_OOM : TPTF_E_ZLIB);
    }
    // A full buffer means it has to grow; with room left and all input used, the stream is cut
    // short. The full buffer is tested first, since output may still be waiting when the input has
    // run out.
    if (zr == Z_BUF_ERROR || (took == 0 && gave == 0)) {
      if (produced == room) {
        if (room >= kInflateCap) {
          say("zlib: inflated size exceeds %u bytes", unsigned(kInflateCap));
          return give_up(TPTF_E_ZLIB);
        }
        size_t grown = room * 2 < kInflateCap ? room * 2 : kInflateCap;
        // The result goes to a separate pointer, because a failed realloc leaves the old block
        // alive and give_up still has to free it.
        unsigned char* nb = static_cast<unsigned char*>(std::realloc(buf, grown + 1));
        if (!nb) {
          say("out of memory");
          return give_up(TPTF_E_OOM);
        }
        buf = nb;
        room = grown;
        continue;
      }
      if (used_in == n) {
        say("zlib: truncated stream (%zu bytes in, %zu out)", n, produced);
        return give_up(TPTF_E_ZLIB);
      }
      say("zlib: no progress");
      return give_up(TPTF_E_ZLIB);
    }
  }
}

// ---- files ----

extern "C" int tptf_fs_is_dir(const char* path) {
  struct stat st;
  // stat follows links, so the cache directory itself may be a symlink to a directory.
  return path && stat(path, &st) == 0 && S_ISDIR(st.st_mode) ? 1 : 0;
}

extern "C" int tptf_fs_mkdir(const char* path) {
  if (!path) return -1;
  if (mkdir(path, 0700) == 0) return 0;
  if (errno != EEXIST) return -1;
  struct stat st;
  // Something that already exists is accepted only if it is a real directory. lstat does not
  // follow links, so a symlink is refused even when it leads to one.
  return lstat(path, &st) == 0 && S_ISDIR(st.st_mode) ? 0 : -1;
}

// Writes to a temporary file, syncs and closes it, then renames it over the target, so a reader of
// the final name finds the old or the new content. Once the temporary file exists, each failure
// before the rename succeeds removes it.
extern "C" int tptf_fs_write_atomic(const char* dir, const char* name, const void* data, size_t len, char* err,
                                    size_t err_size) {
  std::string tmp, dst;
  try {
    char tname[64];
    // The longest name is 10 + 20 + 1 + 20 = 51 characters with 64-bit numbers, so 64 bytes are
    // enough.
    std::snprintf(tname, sizeof tname, ".tptf-tmp-%ld-%lu", static_cast<long>(getpid()), ++g_write_counter);
    // The temporary file is placed in the target folder because rename can only replace a file
    // within one file system.
    tmp = std::string(dir) + "/" + tname;
    dst = std::string(dir) + "/" + name;
  } catch (const std::bad_alloc&) {
    set_err(err, err_size, "%s", "out of memory");
    return -1;
  }
  // O_EXCL makes the open fail if the name already exists, even as a symlink, so no other file is
  // overwritten.
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    set_err(err, err_size, "create temp: %s", std::strerror(errno));
    return -1;
  }
  const unsigned char* p = static_cast<const unsigned char*>(data);
  size_t left = len;
  while (left > 0) {
    // write may take fewer bytes than offered, so the loop continues from where it stopped; an
    // interrupted call is simply repeated.
    ssize_t w = write(fd, p, left < (size_t(1) << 30) ? left : (size_t(1) << 30));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      set_err(err, err_size, "write: %s", w < 0 ? std::strerror(errno) : "short write");
      close(fd);
      unlink(tmp.c_str());
      return -1;
    }
    p += w;
    left -= static_cast<size_t>(w);
  }
  // The bytes reach the disk before the name does: after a power loss the file is
  // either the old one or the whole new one, never a short one.
  if (fsync(fd) != 0) {
    set_err(err, err_size, "fsync: %s", std::strerror(errno));
    close(fd);
    unlink(tmp.c_str());
    return -1;
  }
  if (close(fd) != 0) {
    set_err(err, err_size, "close: %s", std::strerror(errno));
    unlink(tmp.c_str());
    return -1;
  }
  if (rename(tmp.c_str(), dst.c_str()) != 0) {
    set_err(err, err_size, "rename: %s", std::strerror(errno));
    unlink(tmp.c_str());
    return -1;
  }
  // The rename itself lasts once the folder is on disk. The file is in place by now, so
  // a folder that cannot be synced does not undo the write.
  int dfd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    fsync(dfd);
    close(dfd);
  }
  return 0;
}

// Returns 0 with a buffer the caller must free, 1 when the file is of a kind or size that is not
// accepted, and -1 when an operation failed. restore_one relies on this difference.
extern "C" int tptf_fs_read(const char* dir, const char* name, size_t cap, unsigned char** out, size_t* out_len,
                            char* err, size_t err_size) {
  *out = nullptr;
  *out_len = 0;
  std::string path;
  try {
    path = std::string(dir) + "/" + name;
  } catch (const std::bad_alloc&) {
    if (err && err_size) err[0] = 0;
    return -1;
  }
  // O_NONBLOCK: a FIFO slipped in since the listing must not hang the open.
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    // With O_NOFOLLOW, opening a symlink as the last part of the path fails with ELOOP.
    if (errno == ELOOP) {
      set_err(err, err_size, "%s", "is a symlink");
      return 1;
    }
    set_err(err, err_size, "open: %s", std::strerror(errno));
    return -1;
  }
  struct stat st;
  // The open descriptor is examined rather than the path, so the type and size checked are those
  // of the file that is read, even if the name is replaced meanwhile.
  if (fstat(fd, &st) != 0) {
    set_err(err, err_size, "stat: %s", std::strerror(errno));
    close(fd);
    return -1;
  }
  if (!S_ISREG(st.st_mode)) {
    set_err(err, err_size, "%s", "not a regular file");
    close(fd);
    return 1;
  }
  size_t size = static_cast<size_t>(st.st_size);
  if (size > cap) {
    if (err && err_size) std::snprintf(err, err_size, "larger than %zu bytes", cap);
    close(fd);
    return 1;
  }
  unsigned char* buf = static_cast<unsigned char*>(std::malloc(size + 1));
  if (!buf) {
    set_err(err, err_size, "%s", "out of memory");
    close(fd);
    return -1;
  }
  size_t got = 0;
  // Reads no more than the size found above. A file that grows is cut there; one that shrinks ends
  // the loop early, and the length reported is what was really read.
  while (got < size) {
    ssize_t r = read(fd, buf + got, size - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  close(fd);
  buf[got] = 0;
  *out = buf;
  *out_len = got;
  return 0;
}

extern "C" int tptf_fs_list(const char* dir, tptf_list_fn fn, void* ctx) {
  DIR* d = opendir(dir);
  if (!d) return -1;
  int dfd = dirfd(d);
  while (struct dirent* e = readdir(d)) {
    const char* name = e->d_name;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
    struct stat st;
    // Links are not followed, so a symlink counts as not regular, as does an entry that vanished
    // since it was listed.
    int regular = fstatat(dfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
    // Stopping at the callback's request is not an error: the function still returns 0, and the
    // callback has to record its reason in ctx.
    if (fn(ctx, name, regular)) break;
  }
  closedir(d);
  return 0;
}

extern "C" int tptf_fs_remove(const char* dir, const char* name) {
  try {
    std::string path = std::string(dir) + "/" + name;
    return unlink(path.c_str()) == 0 ? 0 : -1;
  } catch (const std::bad_alloc&) {
    return -1;
  }
}

// ---- buffers and copies ----

extern "C" int tptf_buf_add(tptf_buf* b, const void* data, size_t len) {
  // Makes sure that the old length, the new bytes and the closing NUL together cannot wrap around.
  if (len > SIZE_MAX - 1 - b->len) return -1;
  size_t need = b->len + len + 1;
  if (need > b->cap) {
    size_t cap = b->cap ? b->cap : 256;
    // Doubles from the present size, or from 256: a need of 700 goes through 512 to 1024. Where
    // doubling would overflow, the exact need is taken instead.
    while (cap < need) {
      if (cap > SIZE_MAX / 2) {
        cap = need;
        break;
      }
      cap *= 2;
    }
    unsigned char* nd = static_cast<unsigned char*>(std::realloc(b->data, cap));
    // The fields have not been touched yet, so after a failure the buffer keeps its old content
    // and can still be used or freed.
    if (!nd) return -1;
    b->data = nd;
    b->cap = cap;
  }
  if (len) std::memcpy(b->data + b->len, data, len);
  b->len += len;
  // The NUL is written after every addition but not counted in len.
  b->data[b->len] = 0;
  return 0;
}

extern "C" int tptf_buf_adds(tptf_buf* b, const char* text) { return tptf_buf_add(b, text, std::strlen(text)); }

extern "C" void tptf_buf_free(tptf_buf* b) {
  std::free(b->data);
  // The cleared fields make a second free harmless and let tptf_buf_add start again with the same
  // buffer.
  b->data = nullptr;
  b->len = b->cap = 0;
}

extern "C" char* tptf_memdup(const void* data, size_t len) {
  // len + 1 would wrap to 0 here and the copy would overrun the allocation.
  if (len == SIZE_MAX) return nullptr;
  char* p = static_cast<char*>(std::malloc(len + 1));
  if (!p) return nullptr;
  if (len) std::memcpy(p, data, len);
  p[len] = 0;
  return p;
}

extern "C" char* tptf_strdup(const char* s) { return s ? tptf_memdup(s, std::strlen(s)) : nullptr; }

// ---- content hash ----

extern "C" int32_t tptf_stable_hash(const void* data, size_t len, int mode) {
  return tp_stable_hash::replacing_utf8(data, len, mode).value();
}

extern "C" int32_t tptf_stable_hash_raw(const void* data, size_t len, int mode) {
  return tp_stable_hash::replacing_utf8(data, len, mode).raw();
}

// ---- transports ----

extern "C" const tptf_io_ext* tptf_io_fake_ext(void) { return &g_fake; }
extern "C" TPTF_API const quorvane_io* tptf_io_fake(void) { return reinterpret_cast<const quorvane_io*>(&g_fake); }
extern "C" const quorvane_io* tptf_io_curl(void) { return nullptr; }
extern "C" const tptf_io_ext* tptf_io_curl_ext(void) { return nullptr; }

extern "C" TPTF_API void tptf_fake_reset(void) {
  // Swapping with an empty vector also gives back the memory, which clear would keep.
  std::vector<Route>().swap(g_routes);
  g_calls = 0;
  std::string().swap(g_last_body);
}

extern "C" TPTF_API int tptf_fake_set(const char* method, const char* url, int64_t status, const void* body,
                                      uint64_t len) {
  clear_error();
  // A null body is allowed when its length is 0 and stands for an empty answer.
  if (!method || !url || (!body && len > 0)) return fail(TPTF_E_ARG, "fake: method, url or body missing");
  try {
    // The body is copied before the route is looked up, so if this copy runs out of memory no
    // route has been added or changed.
    std::string answer(body ? static_cast<const char*>(body) : "", static_cast<size_t>(len));
    Route* r = route_for(method, url);
    // Setting an answer for a route that was made to fail turns it back into a working one.
    r->failing = false;
    r->has_message = false;
    r->message.clear();
    r->status = status;
    r->body = std::move(answer);
  } catch (const std::bad_alloc&) {
    return fail(TPTF_E_OOM, "out of memory");
  }
  return 0;
}

extern "C" TPTF_API int tptf_fake_fail(const char* method, const char* url, const char* message) {
  clear_error();
  if (!method || !url) return fail(TPTF_E_ARG, "fake: method or url missing");
  try {
    Route* r = route_for(method, url);
    // The route now makes fake_serve return -1 before it looks at status or body, so both are
    // reset.
    r->failing = true;
    r->has_message = message != nullptr;
    r->message = message ? message : "";
    r->status = 0;
    r->body.clear();
  } catch (const std::bad_alloc&) {
    return fail(TPTF_E_OOM, "out of memory");
  }
  return 0;
}

extern "C" TPTF_API int64_t tptf_fake_calls(void) { return g_calls; }
// The text may change or move with the next fake request or reset, so a caller that needs it
// longer must copy it.
extern "C" TPTF_API const char* tptf_fake_last_body(void) { return g_last_body.c_str(); }
