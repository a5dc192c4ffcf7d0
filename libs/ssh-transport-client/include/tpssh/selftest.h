/* Known-answer tests of the SSH client's cryptography. */
#ifndef TPSSH_SELFTEST_H
#define TPSSH_SELFTEST_H
#ifdef __cplusplus
extern "C" {
#endif
/* 0 when every check passes, -9 otherwise (the last failure named in the last-error text). */
int tp_selftest_kats(void);
#ifdef __cplusplus
}
#endif
#endif
