// A tppe_io over bytes in memory, for the fuzz targets.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "tppe.h"

// Serves a borrowed byte array through the tppe_io callbacks, with reads and seeks sharing one
// position. The callbacks reach the object through io.ctx, so it must stay at its address, and the
// bytes must outlive it.
struct MemSource {
  const uint8_t *data = nullptr;
  int64_t size = 0, at = 0;
  tppe_io io{};

  MemSource(const uint8_t *d, size_t n) : data(d), size(int64_t(n)) {
    io.ctx = this;
    io.read = [](void *ctx, uint8_t *buf, int32_t want) -> int32_t {
      auto *m = static_cast<MemSource *>(ctx);
      // With 10 bytes left and 4096 wanted, n is 10; at the end it is 0, returned before memcpy.
      int64_t n = m->size - m->at < want ? m->size - m->at : want;
      if (n <= 0) return 0;
      std::memcpy(buf, m->data + m->at, size_t(n));
      m->at += n;
      return int32_t(n);
    };
    io.seek = [](void *ctx, int64_t off, int32_t whence) -> int64_t {
      auto *m = static_cast<MemSource *>(ctx);
      // An unknown whence becomes -1 and is refused below like an out-of-range target, leaving the
      // position unchanged; seeking exactly to the end is allowed.
      int64_t to = whence == SEEK_SET ? off : whence == SEEK_CUR ? m->at + off : whence == SEEK_END ? m->size + off : -1;
      if (to < 0 || to > m->size) return -1;
      return m->at = to;
    };
    io.size = [](void *ctx) -> int64_t { return static_cast<MemSource *>(ctx)->size; };
    io.interrupt = [](void *) -> int32_t { return 0; };
  }
};
