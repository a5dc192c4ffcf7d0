// The READDIR, READDIRPLUS and READ reply decoders, then a pipelined read and a streamed
// read (posted READs, their replies taken in turn) whose every reply is the input, then a
// listing whose every page (asked one by one or posted ahead) is the input. The first byte
// picks the decoder and the listing's charset; a status word follows.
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

uint32_t xid_of(const uint8_t* call, size_t len) {
  return len >= 4 ? uint32_t(call[0]) << 24 | uint32_t(call[1]) << 16 | uint32_t(call[2]) << 8 | call[3] : 0;
}

// The listing's transport: GETATTR of the folder answers a directory, every other call
// (pages, LOOKUPs) the input; posted calls are answered in the order posted.
struct Lister {
  Echo page;
  std::vector<uint32_t> posted;
};

void answer(Lister* l, uint32_t xid, uint32_t proc, nbuf* reply) {
  reply->length = 0;
  if (proc == 1) {
    nbuf* w = reply;
    for (uint32_t v : {xid, 1u, 0u, 0u, 0u, 0u, 0u, 2u, 0755u, 2u, 0u, 0u}) xe_u32(&w, v);
    for (int i = 0; i < 5; ++i) xe_u64(&w, 0);
    for (int i = 0; i < 6; ++i) xe_u32(&w, 0);
    return;
  }
  nbuf_put(reply, l->page.data, l->page.size);
  if (reply->length >= 4) {
    reply->data[0] = uint8_t(xid >> 24);
    reply->data[1] = uint8_t(xid >> 16);
    reply->data[2] = uint8_t(xid >> 8);
    reply->data[3] = uint8_t(xid);
  }
}

uint32_t proc_of(const uint8_t* call, size_t len) {
  return len >= 24 ? uint32_t(call[20]) << 24 | uint32_t(call[21]) << 16 | uint32_t(call[22]) << 8 | call[23] : 0;
}

int list_call(nx_tx* t, const char*, int, int, int, const uint8_t* call, size_t len, nbuf* reply) {
  Lister* l = (Lister*)t->context;
  l->posted.clear();
  answer(l, xid_of(call, len), proc_of(call, len), reply);
  return 0;
}

int list_post(nx_tx* t, const char*, int, int, const uint8_t* call, size_t len) {
  ((Lister*)t->context)->posted.push_back(xid_of(call, len));
  return 0;
}

int list_take(nx_tx* t, const char*, int, int, nbuf* reply) {
  Lister* l = (Lister*)t->context;
  if (l->posted.empty()) return -1;
  uint32_t xid = l->posted.front();
  l->posted.erase(l->posted.begin());
  answer(l, xid, 17, reply);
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

  Lister l{{reply.data(), reply.size()}, {}};
  nx_tx ltx;
  memset(&ltx, 0, sizeof ltx);
  ltx.context = &l;
  ltx.call = list_call;
  if (data[0] & 4) {
    ltx.post = list_post;
    ltx.take = list_take;
  }
  nx_sess_init(&s);
  s.tx = &ltx;
  s.jukebox_retries = 1;
  s.jukebox_base_ms = 0;
  s.mounted = 1;
  s.root.length = 8;
  static const char* const charsets[] = {"utf-8", "gbk", "big5", "latin1", "ascii"};
  s.charset = nx_charset_id(charsets[(data[0] >> 3) % 5]);
  s.no_readdirplus = (data[0] >> 6) & 1;
  s.hidden_mode = 1;
  nx_entry* listed = nullptr;
  int count = 0;
  if (nx_list(&s, "", &listed, &count, nullptr, nullptr) == 0) nx_entries_free(listed, count);
  s.mounted = 0;
  nx_sess_free(&s);
  return 0;
}
