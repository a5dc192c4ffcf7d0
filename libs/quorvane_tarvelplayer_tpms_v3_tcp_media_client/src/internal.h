// Shared state and wire helpers of the TPMS client (library-internal).
#ifndef TPMS3C_INTERNAL_H
#define TPMS3C_INTERNAL_H

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "../tpms3c.h"
#include "tpjson.h"

namespace tpms3c {

constexpr uint32_t kActClose = 0, kActSize = 1, kActRead = 2, kActFiles = 3, kActOpenFile = 4,
                   kActFolders = 5, kActOpenFolder = 6, kActSeek = 7, kActSubtitles = 8,
                   kActSubFolders = 9, kActReadAt = 10, kActHandshake = 3320;

constexpr int kFakeToken = 1;

// The byte-level hook through which every wire element travels: the fake transport
// installs one; without it the socket is used.
struct Hook {
  int (*send)(int fd, const void* data, size_t n, int timeout_ms);
  int (*recv)(int fd, void* data, size_t n, int timeout_ms);
};
void wire_set_hook(const Hook* hook);

// Bounds every wire wait of this thread until it goes out of scope: one time-out for a
// whole exchange, however slowly the bytes arrive.
// Nested inside another, the earlier end holds and the outer one is kept afterwards.
struct ExchangeDeadline {
  explicit ExchangeDeadline(int timeout_ms);
  ~ExchangeDeadline();
  ExchangeDeadline(const ExchangeDeadline&) = delete;
  ExchangeDeadline& operator=(const ExchangeDeadline&) = delete;

 private:
  bool outer_;
};

// True when the socket holds bytes nobody asked for yet: the answers no longer line up
// with the requests.
bool wire_out_of_step(int fd);

// Several wire elements built into one buffer go out in one call.
int wire_send_bytes(int fd, const void* data, size_t n, int timeout_ms);
int wire_send_action(int fd, uint32_t action, int timeout_ms);
int wire_send_u32(int fd, uint32_t v, int timeout_ms);
int wire_send_u64(int fd, uint64_t v, int timeout_ms);
int wire_send_string(int fd, std::string_view s, int timeout_ms);
int wire_recv_exact(int fd, void* buf, size_t n, int timeout_ms);
int wire_recv_u32(int fd, uint32_t* out, int timeout_ms);
int wire_recv_u64(int fd, uint64_t* out, int timeout_ms);
// Refuses (without reading the bytes) a count above limit.
int wire_recv_string(int fd, size_t limit, std::string* out, int timeout_ms);
const char* wire_dialect_name(int id);

struct Handshake {
  int dialect = 0;
  int32_t version = 0;
  std::string platform;
};
Handshake parse_handshake(std::string_view answer);

struct State {
  std::mutex mu;
  int fd = -1;
  bool fake = false;
  bool connected = false;
  int dialect = 0;
  int32_t version = 0;
  std::string platform, host;
  int port = 0;
  std::string handshake_raw;
  int timeout_ms = 10000;
  size_t max_string = 8388608;
  int32_t max_read = 4194304;
  int auto_open = 1;
  std::vector<std::string> items;
  std::string listing;
  bool file_open = false;
  uint64_t file_size = 0;
  int64_t position = 0;
  uint64_t run = 0;  // bytes read in order since the open or the last seek
  // File reads asked for ahead of the caller while reads go on in order, oldest first;
  // their answers are the next things on the connection.
  struct Asked {
    uint64_t offset;
    uint32_t count;
  };
  static constexpr int kAheadMax = 2;
  Asked ahead[kAheadMax] = {};
  int aheadCount = 0;
  std::string subtitles;
  int32_t last_code = 0;
  char last_error[1024] = {};  // fixed storage: the pointer handed out never dangles
  char info[640] = {};
};
State& state();
bool fake_installed();

// With the state locked.
int32_t fail_locked(State& s, int32_t code, std::string text);
void ok_locked(State& s);
void disconnect_locked(State& s);

// Copies taken under the lock, for callers that iterate after releasing it.
std::vector<std::string> items_snapshot();
std::string dialect_name_now();
bool connected_to(const std::string& host, int port);
int timeout_now();

// Registers the "tpms" accessor backend with this library's private accessor copy.
int32_t register_tpffa_backend();

// A port setting, a JSON number or decimal text: the port, the default when the
// setting is absent, or -1 when it is not 1..65535.
int port_setting(tpjson::Value p);

}  // namespace tpms3c

#endif
