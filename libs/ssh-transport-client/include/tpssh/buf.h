/* SSH wire buffers: a growable output buffer with a sticky failure flag, a read
 * cursor over borrowed bytes, and the name-list rule of algorithm choice. */
#ifndef TPSSH_BUF_H
#define TPSSH_BUF_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct wbuf {
  uint8_t* data;
  size_t len;
  size_t cap;
  uint32_t failed;
  size_t max; /* ceiling for cap; 0 at init means 64 MiB */
} wbuf;

typedef struct rbuf {
  const uint8_t* data;
  size_t len;
  size_t pos;
  uint32_t failed;
} rbuf;

#define WB_DEFAULT_MAX ((size_t)67108864)

void wb_init(wbuf* b, size_t max);
void wb_reset(wbuf* b);
void wb_free(wbuf* b);
int wb_reserve(wbuf* b, size_t n);
void wb_put(wbuf* b, const void* p, size_t n);
void wb_u8(wbuf* b, uint8_t v);
void wb_u32(wbuf* b, uint32_t v);
void wb_u64(wbuf* b, uint64_t v);
void wb_str(wbuf* b, const void* p, size_t n);
void wb_cstr(wbuf* b, const char* s);
void wb_mpint(wbuf* b, const uint8_t* p, size_t n);
void wb_consume(wbuf* b, size_t n);

void rb_init(rbuf* r, const void* p, size_t n);
size_t rb_left(const rbuf* r);
const uint8_t* rb_raw(rbuf* r, size_t n);
uint8_t rb_u8(rbuf* r);
uint32_t rb_u32(rbuf* r);
int rb_bool(rbuf* r);
const uint8_t* rb_str(rbuf* r, size_t* len);
int rb_cstr(rbuf* r, char* dst, size_t cap);
const uint8_t* rb_mpint(rbuf* r, size_t* len);

int nl_contains(const char* list, size_t len, const char* name);
int nl_pick(const char* client, size_t clen, const char* server, char* out, size_t cap);

#ifdef __cplusplus
}
#endif
#endif
