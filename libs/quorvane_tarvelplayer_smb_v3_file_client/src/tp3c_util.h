/* Bottom layer of the SMB client: per-thread error text, growable buffers, names,
   paths and patterns, UTF-8/UTF-16LE, base64, address/CIDR/hex helpers. */
#ifndef TP3C_UTIL_H
#define TP3C_UTIL_H

#include "tp3c_names.h"

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Growable byte buffer; all-zero is a valid empty buffer. After a successful append
   data[len] is 0. failed is sticky: once set, appends do nothing. */
typedef struct tp3c_buf {
  unsigned char *data;
  size_t len;
  size_t cap;
  int32_t failed;
} tp3c_buf;

/* family 4 or 6 (0 after a failed parse); address bytes in network order. */
typedef struct tp3c_addr {
  int32_t family;
  unsigned char bytes[16];
} tp3c_addr;

typedef struct tp3c_cidr {
  tp3c_addr addr;
  int32_t prefix;
} tp3c_cidr;

void tp3c_set_error(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
int tp3c_fail(int code, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
const char *tp3c_error(void);

void tp3c_buf_put(tp3c_buf *buf, const void *bytes, size_t n);
void tp3c_buf_str(tp3c_buf *buf, const char *text);
void tp3c_buf_printf(tp3c_buf *buf, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void tp3c_buf_byte(tp3c_buf *buf, int value);
void tp3c_buf_free(tp3c_buf *buf);

uint64_t tp3c_fnv1a64(const void *bytes, size_t n, uint64_t basis);

int tp3c_vpath(const char *path, char *out, size_t cap);
int tp3c_pat_check(const char *pattern);
int tp3c_glob_match(const char *pattern, const char *name);
int tp3c_casecmp(const char *a, const char *b);
int tp3c_ncasecmp(const char *a, const char *b, size_t n);

int tp3c_utf8_to_utf16le(const char *text, unsigned char *out, size_t cap, size_t *out_len);
int tp3c_utf16_to_utf8(const unsigned char *bytes, size_t n, char *out, size_t cap);

char *tp3c_b64enc(const void *bytes, size_t n);
int tp3c_b64dec(const char *text, tp3c_buf *buf);

int tp3c_ip_parse(const char *text, tp3c_addr *addr);
void tp3c_ip_format(const tp3c_addr *addr, char *out, size_t size);
int tp3c_ip_equal(const tp3c_addr *a, const tp3c_addr *b);
int tp3c_ip_is_loopback(const tp3c_addr *addr);
int tp3c_cidr_parse(const char *text, tp3c_cidr *cidr);
int tp3c_cidr_match(const tp3c_cidr *cidr, const tp3c_addr *addr);
int tp3c_hex_decode(const char *text, size_t n, unsigned char *out, size_t cap, size_t *out_len);
void tp3c_hex_encode(const void *bytes, size_t n, tp3c_buf *buf);

#ifdef __cplusplus
}
#endif

#endif
