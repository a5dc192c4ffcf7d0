// Lists the fake backend's folder of 1,000,000 generated entries with several page sizes
// and prints the time and the peak memory of each run. Each run happens in its own
// child process so that its peak resident size is its own.
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tpffa.h"

namespace {

double now_ms() {
  using namespace std::chrono;
  return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count();
}

// ru_maxrss is a high-water mark in KiB on Linux and never falls during a process's life. A second
// page size measured in the same process would inherit the peak of the first.
long peak_rss_kib() {
  rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

int run(unsigned page_size, int entries) {
  char tree[160];
  snprintf(tree, sizeof tree, R"({"name":"","generate":[{"path":"/","count":%d,"size":4096}]})", entries);
  double t0 = now_ms();
  // The || chain stops at the first failing step, so tpffa_last_error() is read right after the
  // call that failed.
  if (tpffa_fake_load_tree(tree) != 0 || tpffa_fake_register() != 0 || tpffa_open("fake", nullptr) != 0) {
    fprintf(stderr, "setup failed: %s\n", tpffa_last_error());
    return 1;
  }
  double t1 = now_ms();
  // Taken before the listing, so the report can set the generated tree's own peak beside the final
  // one.
  long rss_tree = peak_rss_kib();
  struct mallinfo2 m0 = mallinfo2();
  // glibc counts blocks obtained by mmap in hblkhd and not in uordblks, so large buffers would be
  // missed without the second term.
  size_t heap_tree = m0.uordblks + m0.hblkhd;
  if (tpffa_set_page_size(page_size) != 0) return 1;
  int rc = tpffa_list_all("/");
  double t2 = now_ms();
  if (rc != 0 || tpffa_count() != entries) {
    fprintf(stderr, "listing failed: rc=%d count=%d %s\n", rc, tpffa_count(), tpffa_last_error());
    return 1;
  }
  struct mallinfo2 m1 = mallinfo2();
  size_t heap_list = m1.uordblks + m1.hblkhd;
  long rss = peak_rss_kib();
  int64_t sum = 0;
  for (int i = 0; i < tpffa_count(); ++i) sum += tpffa_item_size(tpffa_item_at(i));
  // Milliseconds to nanoseconds per entry: 250 ms for 1,000,000 entries gives 250.
  double per_entry_ns = (t2 - t1) * 1e6 / entries;
  printf("page %6u: list %8.1f ms (%6.1f ns/entry, %7d backend calls)  tree load %7.1f ms  "
         "peak RSS %7.1f MiB (tree alone %6.1f MiB)  listing heap %6.1f MiB  [sum %lld]\n",
         page_size, t2 - t1, per_entry_ns, tpffa_fake_calls(2), t1 - t0, rss / 1024.0, rss_tree / 1024.0,
         (heap_list - heap_tree) / 1048576.0, static_cast<long long>(sum));
  tpffa_reset();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int entries = argc > 1 ? atoi(argv[1]) : 1000000;
  if (argc > 2) return run(static_cast<unsigned>(atoi(argv[2])), entries);  // one page size, no child
  const unsigned sizes[] = {1, 16, 256, 4096, 65536};
  printf("listing %d generated entries of the fake backend\n", entries);
  // fork() copies unflushed stdio buffers, so without this flush each child could print the
  // heading again when it flushes its own output.
  fflush(stdout);
  int failures = 0;
  for (unsigned ps : sizes) {
    pid_t pid = fork();
    if (pid == 0) {
      int rc = run(ps, entries);
      fflush(stdout);
      // _exit skips the stdio flush and the exit handlers inherited from the parent, which is why
      // stdout is flushed just before.
      _exit(rc);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failures;
  }
  return failures ? 1 : 0;
}
