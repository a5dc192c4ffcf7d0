// Byte routing: frames go to the SSH channel, or to the test server in test mode.
#include "sftpc_internal.h"

#include <chrono>
#include <cstring>

namespace sftpc {

namespace {
// Moves frame bytes between a Session and its peer. In mode 1 io_send gets the answer at once and
// queues it in fake_q, from which io_read copies; otherwise both use the SSH channel. arm must run
// before a request's waits, as budget measures them against the deadline it sets.
uint64_t now_ms() {
  return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count());
}
}  // namespace

void Session::arm() {
  until = now_ms() + uint64_t(timeout > 0 ? timeout : 15000);
  strays = 0;
}
// Past the deadline this stays at 1, never 0 or negative; 4000 ms into a 15000 ms limit it gives
// 11000.
int Session::budget() const {
  uint64_t now = now_ms();
  return until > now + 1 ? int(until - now) : 1;
}

int Session::io_send(const Buf& f) {
  ++frames;
  if (mode == 1) {
    std::vector<uint8_t> ans;
    int rc = script ? script(f.d.data(), f.size(), &ans) : fake_feed(f.d.data(), f.size(), &ans);
    if (rc == -1) return fail(E_PROTOCOL, "fake server failed");
    if (rc < 0) return fail(E_OOM, "out of memory queueing the fake reply");
    if (fake_pos > 0 && fake_pos == fake_q.size()) fake_q.clear(), fake_pos = 0;
    try {
      fake_q.insert(fake_q.end(), ans.begin(), ans.end());
    } catch (...) {
      return fail(E_OOM, "out of memory queueing the fake reply");
    }
    return 0;
  }
  tpsshc_set_deadline(ssh, budget());
  int w = tpsshc_channel_write(ssh, channel, f.d.data(), int(f.size()));
  if (w < 0) return fail(E_NETWORK, "channel write: %s", tpsshc_last_error(ssh));
  if (size_t(w) != f.size()) return fail(E_NETWORK, "channel write short (%d/%d)", w, int(f.size()));
  return 0;
}

int Session::io_read(uint8_t* p, size_t n) {
  if (mode == 1) {
    if (fake_q.size() - fake_pos < n) return fail(E_PROTOCOL, "fake reply short");
    std::memcpy(p, fake_q.data() + fake_pos, n);
    fake_pos += n;
    return 0;
  }
  size_t got = 0;
  while (got < n) {
    // A read may bring fewer bytes than asked; taking the budget anew each round keeps all rounds
    // under one deadline.
    int r = tpsshc_channel_read(ssh, channel, p + got, int(n - got), budget());
    if (r == 0) return fail(E_NETWORK, "channel EOF");
    if (r < 0) return fail(E_NETWORK, "channel read: %s", tpsshc_last_error(ssh));
    got += size_t(r);
  }
  return 0;
}

}  // namespace sftpc
