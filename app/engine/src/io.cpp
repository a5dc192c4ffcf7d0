// FFmpeg callbacks for caller-supplied byte sources, the interrupt check, and the backend table.
#include "internal.h"

extern "C" {

int tppe_io_read_cb(void *opaque, uint8_t *buf, int size) {
  tppe_ctx *c = static_cast<tppe_ctx *>(opaque);
  if (!c || !c->io.read) return AVERROR_EOF;
  if (tppe_interrupt_cb(c)) return AVERROR_EXIT;
  if (c->read_deadline_ns && tppe_now_ns() > c->read_deadline_ns) return AVERROR_EXIT;
  if (c->at_end) {
    if (!c->io.seek) return AVERROR_EOF;
    int64_t pos = c->io.seek(c->io.ctx, 0, SEEK_CUR);
    if (pos < 0 || pos >= c->end_pos) return AVERROR_EOF;
    c->at_end = 0;  // the reader moved back
  }
  int32_t n = c->io.read(c->io.ctx, buf, size);
  // A source that was refused says so (-EACCES); any other failure is an I/O error.
  if (n < 0) return n == -EACCES ? AVERROR(EACCES) : AVERROR(EIO);
  if (n > 0) {
    c->bytes_read += n;
    return n;
  }
  if (!c->io.seek) return 0;
  int64_t pos = c->io.seek(c->io.ctx, 0, SEEK_CUR);
  if (pos >= 0) {
    c->at_end = 1;
    c->end_pos = pos;
  }
  return 0;
}

int64_t tppe_io_seek_cb(void *opaque, int64_t offset, int whence) {
  tppe_ctx *c = static_cast<tppe_ctx *>(opaque);
  if (!c || !c->io.seek) return -1;
  if (whence == AVSEEK_SIZE) return c->io.size ? c->io.size(c->io.ctx) : -1;
  int64_t r = c->io.seek(c->io.ctx, offset, whence);
  if (r >= 0 && c->at_end && r < c->end_pos) c->at_end = 0;
  return r;
}

int tppe_interrupt_cb(void *opaque) {
  tppe_ctx *c = static_cast<tppe_ctx *>(opaque);
  if (!c) return 0;
  if (c->aborted.load(std::memory_order_relaxed)) return 1;
  if (c->open_deadline_ns && tppe_now_ns() > c->open_deadline_ns) {
    if (c->opening && !c->open_stopped) c->open_stopped = 1;
    return 1;
  }
  if ((c->open_interrupt && c->open_interrupt(c->open_interrupt_opaque)) ||
      (c->io.interrupt && c->io.interrupt(c->io.ctx))) {
    if (c->opening && !c->open_stopped) c->open_stopped = 2;
    return 1;
  }
  // A network read has no read callback of ours, so its deadline is honoured here.
  if (c->is_url && c->read_deadline_ns && tppe_now_ns() > c->read_deadline_ns) return 1;
  return 0;
}

int32_t tppe_install_backend(tppe_ctx *c, const tppe_backend *b) {
  if (!c || !b) return TPPE_E_INVAL;
  if (b->abi < 1 || b->abi > 2) return tppe_set_err(c, TPPE_E_ABI, "backend abi %d not in %d..%d", b->abi, 1, 2);
  c->backend = b;
  return 0;
}

const char *tppe_backend_name(tppe_ctx *c) {
  if (!c || !c->backend || !c->backend->name) return "";
  return c->backend->name;
}

}  // extern "C"
