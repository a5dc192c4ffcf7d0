// The READDIR, READDIRPLUS and READ reply decoders, then a pipelined read and a streamed
// read (posted READs, their replies taken in turn) whose every reply is the input. The
// first byte picks the decoder; a status word follows.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include "nx.h"

namespace {

struct Echo {
  const uint8_t* data;
  size_t size;
};

int echo_call(nx_tx* t, const char*, int, int, int, const uint8_t* call, size_t len, nbuf* reply) {
  Echo* e = (Echo*)t->context;
  reply->length = 0;
  if (nbuf_put(reply, e->data, e->size) != 0) return -1;
  if (reply->length >= 4 && len >= 4) memcpy(reply->data, call, 4);
  return 0;
}

// Posted calls answer in order with the input under the call's XID; what has arrived
// follows a byte of the input, so the read-ahead both grows and shrinks.
struct Posted {
  Echo echo;
  std::vector<uint32_t> xids;
  size_t taken = 0;
};

int echo_post(nx_tx* t, const char*, int, int, const uint8_t* call, size_t len) {
  Posted* p = (Posted*)t->context;
  if (len < 4 || p->xids.size() > 4096) return -1;
  uint32_t x;
  memcpy(&x, call, 4);
  p->xids.push_back(x);
  return 0;
}

int echo_take(nx_tx* t, const char*, int, int, nbuf* reply) {
  Posted* p = (Posted*)t->context;
  if (p->taken >= p->xids.size()) return -1;
  reply->length = 0;
  if (nbuf_put(reply, p->echo.data, p->echo.size) != 0) return -1;
  if (reply->length >= 4) memcpy(reply->data, &p->xids[p->taken], 4);
  ++p->taken;
  return 0;
}

long echo_ready(nx_tx* t, const char*, int) {
  Posted* p = (Posted*)t->context;
  return p->echo.size > 25 && ((p->echo.data[25] >> (p->taken % 8)) & 1) ? long(p->echo.size) * 4 : 0;
}

int count_entry(void* ctx, const nx_dirent_raw* e) {
  size_t* n = (size_t*)ctx;
  *n += e->name_len;
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 5 || size > 1 << 20) return 0;
  int which = data[0] % 3;
  uint32_t status = uint32_t(data[1]) << 24 | uint32_t(data[2]) << 16 | uint32_t(data[3]) << 8 | data[4];
  xdr_reader r;
  xd_init(&r, data + 5, size - 5);
  if (which < 2) {
    uint8_t verf[8];
    int eof = 0, n = 0;
    size_t names = 0;
    nx_dec_dirpage(&r, status, which == 0, verf, &eof, &n, count_entry, &names);
  } else {
    uint32_t count = 0, len = 0;
    int eof = 0;
    const uint8_t* p = nullptr;
    if (nx_dec_read(&r, status, &count, &eof, &p, &len) == 0 && p && len && p[len - 1] == 0xFE) return 0;
  }
  // The read path: 24 bytes of accepted RPC header are put before the input's body.
  std::vector<uint8_t> reply(24 + size - 1, 0);
  reply[7] = 1;
  memcpy(reply.data() + 24, data + 1, size - 1);
  Echo e{reply.data(), reply.size()};
  nx_tx tx;
  memset(&tx, 0, sizeof tx);
  tx.context = &e;
  tx.call = echo_call;
  nx_sess s;
  nx_sess_init(&s);
  s.tx = &tx;
  s.jukebox_retries = 1;
  s.jukebox_base_ms = 0;
  s.pipeline = 1;
  s.rsize = 4096;
  nx_fh fh;
  memset(&fh, 0, sizeof fh);
  fh.length = 8;
  std::vector<uint8_t> buf(8192);
  nx_read(&s, &fh, 8192, 0, buf.data(), 8192, nullptr, nullptr);

  Posted p;
  p.echo = e;
  tx.context = &p;
  tx.post = echo_post;
  tx.take = echo_take;
  tx.ready = echo_ready;
  s.pipeline = 4;
  s.rsize = 1024;
  nx_stream st;
  nx_stream_init(&st);
  for (uint64_t off = 0; off < 8192; off += 700) nx_stream_read(&s, &st, &fh, 8192, off, buf.data(), 700, nullptr, nullptr);
  nx_stream_free(&s, &st);
  nx_sess_free(&s);
  return 0;
}
