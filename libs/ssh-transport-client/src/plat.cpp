// POSIX platform layer.
#include "tpssh/plat.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

extern "C" {

// Every send passes MSG_NOSIGNAL, so the host's SIGPIPE disposition is left alone.
int plat_net_init(void) { return 0; }

void plat_sock_close(int fd) {
  if (fd >= 0) close(fd);
}

int plat_sock_nonblock(int fd) {
  int fl = fcntl(fd, F_GETFL, 0);
  if (fl < 0 || fcntl(fd, F_SETFL, fl | O_NONBLOCK) < 0) return -1;
  return 0;
}

int plat_would_block(void) {
  int e = errno;
  return e == EINTR || e == EAGAIN || e == EWOULDBLOCK || e == EINPROGRESS || e == EALREADY;
}

namespace {
// A cancel from another thread ends this thread's waits: they come in short slices then.
thread_local const int* t_cancel = nullptr;
bool cancelled() { return t_cancel && __atomic_load_n(t_cancel, __ATOMIC_ACQUIRE) != 0; }
}  // namespace

const int* plat_watch_cancel(const int* flag) {
  const int* before = t_cancel;
  t_cancel = flag;
  return before;
}

int plat_poll1(int fd, int want, int timeout_ms) {
  struct pollfd p = {};
  p.fd = fd;
  if (want & 1) p.events |= POLLIN;
  if (want & 2) p.events |= POLLOUT;
  const uint64_t end = plat_now_ms() + uint64_t(timeout_ms > 0 ? timeout_ms : 0);
  int r;
  for (;;) {
    if (cancelled()) return -1;
    const uint64_t now = plat_now_ms();
    const int left = now >= end ? 0 : int(end - now);
    r = poll(&p, 1, t_cancel && left > 50 ? 50 : left);
    if (r == 0 && t_cancel && left > 50) continue;
    break;
  }
  if (r < 0) return errno == EINTR ? 0 : -1;
  if (r == 0) return 0;
  int out = 0;
  if (p.revents & (POLLIN | POLLERR | POLLHUP)) out |= 1;
  if (p.revents & POLLOUT) out |= 2;
  return out;
}

uint64_t plat_now_ms(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return uint64_t(t.tv_sec) * 1000u + uint64_t(t.tv_nsec) / 1000000u;
}

void plat_sleep_ms(uint32_t ms) {
  struct timespec t = {time_t(ms / 1000), long(ms % 1000) * 1000000L};
  while (nanosleep(&t, &t) != 0 && errno == EINTR) {
  }
}

void plat_mutex_init_shared(pthread_mutex_t* m) {
  pthread_mutexattr_t a;
  pthread_mutexattr_init(&a);
  pthread_mutexattr_settype(&a, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(m, &a);
  pthread_mutexattr_destroy(&a);
}

int plat_thread_start(pthread_t* out, void* (*fn)(void*), void* arg, int detached) {
  pthread_attr_t a;
  pthread_t t;
  pthread_attr_init(&a);
  pthread_attr_setstacksize(&a, 1u << 20);
  if (detached) pthread_attr_setdetachstate(&a, PTHREAD_CREATE_DETACHED);
  int rc = pthread_create(&t, &a, fn, arg);
  pthread_attr_destroy(&a);
  if (rc != 0) return -1;
  if (!detached && out) *out = t;
  return 0;
}

void plat_thread_join(pthread_t t) { pthread_join(t, nullptr); }

long plat_send(int fd, const void* p, unsigned long n) { return long(send(fd, p, n, MSG_NOSIGNAL)); }

}  // extern "C"
