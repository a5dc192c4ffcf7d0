// Streamed sequential reads: a bounded window of READs kept in flight on the NFS
// connection, so the server is never idle while the caller copies.
#include <string.h>

#include "nx.h"

namespace {

nx_stream_slot& at(nx_stream* st, int i) { return st->slot[(st->first + i) % NX_STREAM_MAX]; }

int depth_of(const nx_sess* s) {
  return s->pipeline < 1 ? 1 : s->pipeline > NX_STREAM_MAX ? NX_STREAM_MAX : s->pipeline;
}

// A slot's reply is used only when it is a whole clean READ of what was asked.
void decode(nx_sess* s, nx_stream_slot* sl) {
  sl->state = NX_SLOT_FAILED;
  xdr_reader r;
  if (check_reply(s, &sl->reply, sl->xid, &r) != 0) return;
  uint32_t status = xd_u32(&r);
  if (!xd_ok(&r) || status != 0) return;
  uint32_t count = 0, dlen = 0;
  int eof = 0;
  const uint8_t* data = nullptr;
  if (nx_dec_read(&r, status, &count, &eof, &data, &dlen) != 0 || !data || dlen != count || dlen != sl->count)
    return;
  sl->data = data;
  sl->state = NX_SLOT_READY;
}

void posted_lost(nx_sess* s, nx_stream* st) {
  for (int i = 0; i < st->count; ++i)
    if (at(st, i).state == NX_SLOT_POSTED) at(st, i).state = NX_SLOT_FAILED;
  st->posted = 0;
  if (s->posting == st) s->posting = nullptr;
}

// Takes replies until `want` (or, with none, every posted slot) has its own.
int take_until(nx_sess* s, nx_stream* st, nx_stream_slot* want) {
  while (st->posted > 0 && (!want || want->state == NX_SLOT_POSTED)) {
    s->tx->error[0] = 0;
    int rc = s->tx->take(s->tx, s->host, s->nfs_port, s->timeout_ms, &st->spare);
    if (rc != 0) {
      posted_lost(s, st);
      return nx_tx_code(s, rc);
    }
    if (st->spare.length < 4) continue;
    uint32_t xid = uint32_t(st->spare.data[0]) << 24 | uint32_t(st->spare.data[1]) << 16 |
                   uint32_t(st->spare.data[2]) << 8 | st->spare.data[3];
    for (int i = 0; i < st->count; ++i) {
      nx_stream_slot& sl = at(st, i);
      if (sl.state != NX_SLOT_POSTED || sl.xid != xid) continue;
      nbuf old = sl.reply;
      sl.reply = st->spare;
      st->spare = old;
      st->spare.length = 0;
      if (--st->posted == 0 && s->posting == st) s->posting = nullptr;
      decode(s, &sl);
      break;
    }
    // A reply to nothing we posted is passed over, as a batch does.
  }
  return 0;
}

void pop_front(nx_sess* s, nx_stream* st) {
  nx_stream_slot& sl = at(st, 0);
  if (sl.state == NX_SLOT_POSTED) take_until(s, st, &sl);
  if (sl.state == NX_SLOT_POSTED) sl.state = NX_SLOT_FAILED;
  st->first = (st->first + 1) % NX_STREAM_MAX;
  --st->count;
}

constexpr int kCalmReads = 16;          // READs found arrived before the window halves
constexpr uint64_t kAheadMin = 65536;  // the least asked ahead: one READ that tells whether the wire keeps up

// Bytes of replies the transport holds now, or -1 when it cannot tell.
long ready_bytes(nx_sess* s) {
  nx_tx* t = s->tx;
  return t->post && t->take && t->ready ? t->ready(t, s->host, s->nfs_port) : -1;
}

uint64_t ahead_min(const nx_sess* s) {
  uint64_t r = nx_rsize(s);
  return r < kAheadMin ? r : kAheadMin;
}
uint64_t ahead_max(const nx_sess* s) { return uint64_t(nx_rsize(s)) * uint64_t(depth_of(s)); }

uint64_t window_of(const nx_sess* s, const nx_stream* st) {
  uint64_t lo = ahead_min(s), hi = ahead_max(s);
  return st->window < lo ? lo : st->window > hi ? hi : st->window;
}

// The read-ahead follows its reader. A read that needs a READ asked ahead whose reply
// has not arrived waits on the wire, so the window doubles; once the replies keep
// arriving before they are needed, the reader is the slower side and the window
// halves, down to one small READ ahead: a stream played at its pace keeps little in
// flight for a seek to drain. Each READ is judged once, when a read first needs it; the
// READs a read sends for its own bytes are not judged. A transport that cannot tell
// what has arrived keeps the whole pipeline.
void follow(nx_sess* s, nx_stream* st, uint64_t end) {
  long have = ready_bytes(s);
  if (have < 0) {
    st->window = ahead_max(s);
    return;
  }
  bool fresh = false;
  uint64_t need = 0;  // reply bytes still to come for READs this read needs first
  for (int i = 0; i < st->count; ++i) {
    nx_stream_slot& sl = at(st, i);
    if (sl.offset >= end) break;
    if (sl.offset + sl.count <= st->judged) continue;
    fresh = true;
    if (sl.state == NX_SLOT_POSTED) need += sl.count + 48;  // the smallest READ reply around the data
    st->judged = sl.offset + sl.count;
  }
  if (!fresh) return;
  uint64_t w = window_of(s, st);
  if (uint64_t(have) < need) {
    st->window = w * 2 < ahead_max(s) ? w * 2 : ahead_max(s);
    st->calm = 0;
  } else if (++st->calm >= kCalmReads) {
    st->window = w / 2 > ahead_min(s) ? w / 2 : ahead_min(s);
    st->calm = 0;
  }
}

// Sends the READs for the read's own bytes up to `call_end`, all in flight at once (as
// many as the pipeline holds), then, with `ahead`, READs ahead of it while they fit in
// the window. A read asks ahead only once its own bytes are in, so the next read finds
// those replies arrived only if it came back later than the wire could bring them.
// A READ ahead is half the window (at least the smallest window, at most rsize), so a
// window that grows asks more at once: a small window asks small READs, and what a seek
// leaves on the wire is small too.
int fill(nx_sess* s, nx_stream* st, uint64_t call_end, bool ahead) {
  int depth = depth_of(s);
  uint64_t rsize = nx_rsize(s);
  uint64_t w = window_of(s, st);
  uint64_t unit = w / 2 < ahead_min(s) ? ahead_min(s) : w / 2 > rsize ? rsize : w / 2;
  uint64_t limit = call_end + w;
  bool posting = s->tx->post && s->tx->take;
  while (st->count < depth && st->next < st->size) {
    uint64_t c;
    if (st->next < call_end) {
      c = call_end - st->next < rsize ? call_end - st->next : rsize;
    } else {
      c = st->size - st->next < unit ? st->size - st->next : unit;
      if (!ahead || st->next + c > limit) break;
    }
    if (posting && s->posting && s->posting != st) nx_stream_settle(s);
    nx_stream_slot& sl = at(st, st->count);
    nbuf args;
    nbuf_init(&args);
    nbuf* wr = &args;
    xe_opaque(&wr, st->fh.bytes, st->fh.length);
    xe_u64(&wr, st->next);
    xe_u32(&wr, uint32_t(c));
    sl.call.failed = 0;
    int rc = args.failed ? nx_fail(s, NX_ENOMEM, "out of memory") : build_call(s, &sl.call, NX_NFS, NFS3_READ, &args, &sl.xid);
    nbuf_free(&args);
    if (rc) return rc;
    sl.offset = st->next;
    sl.count = uint32_t(c);
    sl.data = nullptr;
    s->tx->error[0] = 0;
    s->rpc_count++;
    if (posting) {
      rc = s->tx->post(s->tx, s->host, s->nfs_port, s->timeout_ms, sl.call.data, sl.call.length);
      if (rc) return nx_tx_code(s, rc);
      sl.state = NX_SLOT_POSTED;
      st->posted++;
      s->posting = st;
    } else {
      sl.reply.failed = 0;
      rc = s->tx->call(s->tx, s->host, s->nfs_port, 0, s->timeout_ms, sl.call.data, sl.call.length, &sl.reply);
      if (rc) return nx_tx_code(s, rc);
      decode(s, &sl);
    }
    st->count++;
    st->next += c;
  }
  return 0;
}

}  // namespace

void nx_stream_init(nx_stream* st) {
  memset(st, 0, sizeof *st);
  nbuf_init(&st->spare);
  for (auto& sl : st->slot) {
    nbuf_init(&sl.call);
    nbuf_init(&sl.reply);
  }
}

int nx_stream_holds(const nx_stream* st, uint64_t offset) {
  return st->count > 0 && offset >= st->slot[st->first].offset && offset < st->next;
}

void nx_stream_settle(nx_sess* s) {
  nx_stream* st = s->posting;
  if (!st) return;
  if (!s->tx || !s->tx->take) {
    s->posting = nullptr;
    return;
  }
  int code = s->last_code;
  char msg[sizeof s->last_error];
  memcpy(msg, s->last_error, sizeof msg);
  take_until(s, st, nullptr);
  s->last_code = code;
  memcpy(s->last_error, msg, sizeof msg);
}

void nx_stream_drop(nx_sess* s, nx_stream* st) {
  if (s->posting == st) nx_stream_settle(s);
  st->first = st->count = st->posted = 0;
}

void nx_stream_forget(nx_sess* s, nx_stream* st) {
  if (s->posting == st) {
    s->posting = nullptr;
    if (s->tx && s->tx->reset) s->tx->reset(s->tx);
  }
  st->first = st->count = st->posted = 0;
}

void nx_stream_free(nx_sess* s, nx_stream* st) {
  nx_stream_drop(s, st);
  nbuf_free(&st->spare);
  for (auto& sl : st->slot) {
    nbuf_free(&sl.call);
    nbuf_free(&sl.reply);
  }
  nx_stream_init(st);
}

int64_t nx_stream_read(nx_sess* s, nx_stream* st, const nx_fh* handle, uint64_t file_size, uint64_t offset,
                       void* buffer, uint32_t length, const char* path, nx_fh* out_new) {
  if (offset >= file_size || length == 0) return 0;
  if (!s->tx) return nx_fail(s, NX_ENOTCONN, "not connected");
  if (st->count && (st->size != file_size || st->fh.length != handle->length ||
                    memcmp(st->fh.bytes, handle->bytes, handle->length) != 0 || !nx_stream_holds(st, offset)))
    nx_stream_drop(s, st);
  uint8_t* out = (uint8_t*)buffer;
  uint64_t end = offset + length;
  if (end < offset || end > file_size) end = file_size;
  if (!st->count) {
    st->fh = *handle;
    st->size = file_size;
    st->next = offset;
    st->judged = end;
    st->window = ready_bytes(s) < 0 ? ahead_max(s) : ahead_min(s);
    st->calm = 0;
  } else {
    follow(s, st, end);
    if (st->judged < end) st->judged = end;  // READs sent for this read's own bytes
  }
  uint64_t pos = offset;
  while (pos < end) {
    while (st->count && at(st, 0).offset + at(st, 0).count <= pos) pop_front(s, st);
    if (!st->count) st->next = pos;
    if (fill(s, st, end, false) != 0) break;
    nx_stream_slot& sl = at(st, 0);
    if (sl.state == NX_SLOT_POSTED) take_until(s, st, &sl);
    if (sl.state != NX_SLOT_READY) break;
    uint64_t in = pos - sl.offset;
    uint64_t give = sl.count - in < end - pos ? sl.count - in : end - pos;
    memcpy(out + (pos - offset), sl.data + in, size_t(give));
    pos += give;
  }
  if (pos == end) {
    // Used-up slots make room for the next READs before the caller comes back.
    while (st->count && at(st, 0).offset + at(st, 0).count <= pos) pop_front(s, st);
    if (!st->count) st->next = pos;
    if (fill(s, st, end, true) != 0) nx_stream_drop(s, st);
    return int64_t(end - offset);
  }
  // Off the fast path: this read goes through nx_read, which retries and explains.
  nx_stream_drop(s, st);
  int64_t n = nx_read(s, handle, file_size, pos, out + (pos - offset), uint32_t(end - pos), path, out_new);
  if (n < 0) return pos > offset ? int64_t(pos - offset) : n;
  return int64_t(pos - offset) + n;
}
