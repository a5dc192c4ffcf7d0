// A byte queue standing in for the server: tests queue the server's side of a
// conversation and read back what the client sent.
#include <cstring>
#include <mutex>
#include <vector>

#include "internal.h"

namespace tpms3c {
namespace {

// Replaces the socket beneath the wire functions with two in-memory buffers: one holds the bytes
// the client will receive, the other collects what it sends. One instance is shared by the whole
// process, and its mutex guards every field. Install first and queue bytes afterwards, because
// installing empties both buffers. The installed flag and the wire hook are changed together under
// that mutex.
struct Fake {
  std::mutex mu;
  bool installed = false;
  std::vector<uint8_t> server;
  size_t offset = 0;
  std::vector<uint8_t> client;
  int32_t fail = 0;
};

Fake& fake() {
  static Fake f;
  return f;
}

int fake_recv(int, void* data, size_t n, int) {
  Fake& f = fake();
  std::lock_guard<std::mutex> lk(f.mu);
  if (f.fail < 0) return -1;
  if (f.fail > 0) --f.fail;
  // The offset advances by at most what is left, so it cannot pass the size and this subtraction
  // cannot wrap.
  size_t left = f.server.size() - f.offset;
  // An empty queue fails at once instead of waiting for the time-out.
  if (left == 0) return -1;
  size_t take = std::min(n, left);
  std::memcpy(data, f.server.data() + f.offset, take);
  f.offset += take;
  if (take < n) std::memset(static_cast<uint8_t*>(data) + take, 0, n - take);
  return 0;
}

int fake_send(int, const void* data, size_t n, int) {
  Fake& f = fake();
  std::lock_guard<std::mutex> lk(f.mu);
  try {
    auto* p = static_cast<const uint8_t*>(data);
    f.client.insert(f.client.end(), p, p + n);
  } catch (const std::bad_alloc&) {
    return -1;
  }
  return 0;
}

const Hook kFakeHook = {fake_send, fake_recv};

// The caller must hold the fake's mutex.
void clear_locked(Fake& f) {
  f.server.clear();
  f.offset = 0;
  f.client.clear();
  f.client.reserve(4096);
  f.fail = 0;
}

}  // namespace

bool fake_installed() {
  Fake& f = fake();
  std::lock_guard<std::mutex> lk(f.mu);
  return f.installed;
}

}  // namespace tpms3c

using namespace tpms3c;

extern "C" {

TPMS3C_API int32_t tpms3c_use_fake(void) {
  Fake& f = fake();
  std::lock_guard<std::mutex> lk(f.mu);
  clear_locked(f);
  f.installed = true;
  wire_set_hook(&kFakeHook);
  return 0;
}

// Both buffers are kept, so the recorded client bytes can still be read after switching back; the
// reset call drops them.
TPMS3C_API int32_t tpms3c_use_real(void) {
  Fake& f = fake();
  std::lock_guard<std::mutex> lk(f.mu);
  f.installed = false;
  wire_set_hook(nullptr);
  return 0;
}

TPMS3C_API int32_t tpms3c_fake_server_bytes(const uint8_t* bytes, int32_t count) {
  auto refuse = [](int32_t code, const char* text) {
    State& s = state();
    std::lock_guard<std::mutex> lk(s.mu);
    return fail_locked(s, code, text);
  };
  if (!bytes || count < 0) return refuse(-1, "bad fake bytes");
  Fake& f = fake();
  std::unique_lock<std::mutex> lk(f.mu);
  if (!f.installed) {
    // Released first because refuse takes the state mutex, so the two locks are not held together
    // here.
    lk.unlock();
    return refuse(-2, "fake transport not installed");
  }
  try {
    f.server.insert(f.server.end(), bytes, bytes + count);
  } catch (const std::bad_alloc&) {
    lk.unlock();
    return refuse(-5, "out of memory");
  }
  return 0;
}

// Copies from the start without consuming: with 10 bytes recorded and a cap of 4, each call
// returns the same first 4.
TPMS3C_API int32_t tpms3c_fake_client_bytes(uint8_t* buf, int32_t cap) {
  if (!buf || cap < 0) return -1;
  Fake& f = fake();
  std::lock_guard<std::mutex> lk(f.mu);
  size_t n = std::min(f.client.size(), size_t(cap));
  if (n > 0) std::memcpy(buf, f.client.data(), n);
  return int32_t(n);
}

TPMS3C_API void tpms3c_fake_reset(void) {
  Fake& f = fake();
  std::lock_guard<std::mutex> lk(f.mu);
  clear_locked(f);
  f.installed = false;
  wire_set_hook(nullptr);
}

TPMS3C_API int32_t tpms3c_fake_fail_after(int32_t n) {
  Fake& f = fake();
  std::lock_guard<std::mutex> lk(f.mu);
  f.fail = n;
  return 0;
}

}  // extern "C"
