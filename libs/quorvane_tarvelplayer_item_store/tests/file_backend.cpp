/*
 * Implements the load, release and save callbacks of a tpis_backend over one JSON file per scope.
 * Load returns 0 with a malloc'd buffer that release later frees, 1 for a missing file and a
 * negative code for failures. Save replaces the file by renaming a synced temp file over it.
 */
#include "file_backend.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

int fb_load(void* ctx, int scope, char** data, size_t* len) {
  auto* fb = static_cast<FileBackend*>(ctx);
  int fd = open(fb->path(scope).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    fb->last_errno = errno;
    return errno == ENOENT ? 1 : -1;  // only a missing file means nothing stored
  }
  std::string buf;
  char chunk[65536];
  for (;;) {
    // A simulated error sets errno and yields -1, so it takes the same path as a real failed read.
    ssize_t n = fb->read_error ? (errno = fb->read_error, -1) : read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      fb->last_errno = errno;
      close(fd);
      return -2;
    }
    if (n == 0) break;
    buf.append(chunk, static_cast<size_t>(n));
  }
  close(fd);
  // The extra byte holds a NUL and keeps the size above zero for an empty file.
  char* out = static_cast<char*>(std::malloc(buf.size() + 1));
  if (!out) return -3;
  std::memcpy(out, buf.data(), buf.size());
  out[buf.size()] = 0;
  *data = out;
  *len = buf.size();
  return 0;
}

void fb_release(void*, int, char* data) { std::free(data); }

bool write_all(int fd, const char* p, size_t n) {
  while (n) {
    ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

int fb_save(void* ctx, int scope, const char* data, size_t len) {
  auto* fb = static_cast<FileBackend*>(ctx);
  std::string final_path = fb->path(scope);
  std::string tmp = final_path + ".tmp-XXXXXX";
  int fd = mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return -1;
  bool ok = write_all(fd, data, len) && fsync(fd) == 0;
  // close comes first in the expression so that it runs even after a failed write.
  ok = close(fd) == 0 && ok;
  if (!ok) {
    unlink(tmp.c_str());
    return -1;
  }
  if (fb->before_rename) fb->before_rename();
  if (rename(tmp.c_str(), final_path.c_str()) != 0) {
    unlink(tmp.c_str());
    return -1;
  }
  int dfd = open(fb->dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    fsync(dfd);
    close(dfd);
  }
  return 0;
}

}  // namespace

FileBackend::FileBackend(std::string d) : dir(std::move(d)) {
  // The table stores this, so the object must stay at its address while the table is in use.
  table = tpis_backend{sizeof(tpis_backend), this, fb_load, fb_release, fb_save};
}

std::string FileBackend::path(int scope) const { return dir + (scope == 0 ? "/local.json" : "/roaming.json"); }
