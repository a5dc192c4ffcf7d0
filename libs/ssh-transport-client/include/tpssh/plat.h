/* The SSH client's view of the operating system: sockets, poll, clocks, a
 * recursive mutex and threads. */
#ifndef TPSSH_PLAT_H
#define TPSSH_PLAT_H

#include <pthread.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

int plat_net_init(void);
void plat_sock_close(int fd);
int plat_sock_nonblock(int fd);
int plat_would_block(void);
/* want bit 0 readable, bit 1 writable; -1 error, 0 timeout or interrupted. */
int plat_poll1(int fd, int want, int timeout_ms);
/* The waits of plat_poll1 on the calling thread fail (-1) once *flag is non-zero (null: none);
   gives the flag watched before. */
const int* plat_watch_cancel(const int* flag);
uint64_t plat_now_ms(void);
void plat_sleep_ms(uint32_t ms);
void plat_mutex_init_shared(pthread_mutex_t* m);
int plat_thread_start(pthread_t* out, void* (*fn)(void*), void* arg, int detached);
void plat_thread_join(pthread_t t);
/* send() that never raises SIGPIPE. */
long plat_send(int fd, const void* p, unsigned long n);

#ifdef __cplusplus
}
#endif
#endif
