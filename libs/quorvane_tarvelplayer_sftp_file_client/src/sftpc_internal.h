// The SFTP v3 layer: one Session per connection, each with its own SSH connection and
// lock; the exported functions, the handler and the folder backend each use their own.
#ifndef SFTPC_INTERNAL_H
#define SFTPC_INTERNAL_H

#include <tpssh/client.h>

#include <cstdarg>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace sftpc {

enum {
  OK = 0, E_NETWORK = -1, E_HOSTKEY = -2, E_AUTH = -3, E_PROTOCOL = -4, E_NOTFOUND = -5,
  E_PERM = -6, E_NO_SESSION = -7, E_INVALID = -8, E_LIMIT = -9, E_UNSUPPORTED = -10,
  E_BUFFER = -11, E_EOF = -12, E_OOM = -13
};

enum : uint8_t {
  FX_INIT = 1, FX_VERSION = 2, FX_OPEN = 3, FX_CLOSE = 4, FX_READ = 5, FX_LSTAT = 7, FX_FSTAT = 8,
  FX_OPENDIR = 11, FX_READDIR = 12, FX_REALPATH = 16, FX_STAT = 17, FX_READLINK = 19,
  FX_STATUS = 101, FX_HANDLE = 102, FX_DATA = 103, FX_NAME = 104, FX_ATTRS = 105
};

constexpr uint32_t kMaxReply = 262144;
constexpr int kMaxHandles = 64;
constexpr int kMaxEntries = 50000;
constexpr size_t kMaxPath = 2047;  // longest path built or sent, without its NUL
constexpr uint32_t kReadChunk = 32768;
constexpr int kMaxStrays = 16;        // replies to no awaited request within one wait
constexpr int kMaxEmptyPages = 8;     // NAME answers without entries within one listing
constexpr size_t kMaxListing = 32u << 20;  // bytes of one listing's text

// Growable byte buffer with a sticky failure flag.
struct Buf {
  std::vector<uint8_t> d;
  bool failed = false;
  void put(const void* p, size_t n);
  void u8(uint8_t v) { put(&v, 1); }
  void u32(uint32_t v);
  void u64(uint64_t v);
  void str(const void* p, size_t n) { u32(uint32_t(n)); put(p, n); }
  void cstr(const char* s);
  size_t size() const { return d.size(); }
};

// Reads from a byte range; a missing source reads as 0 and sets bad.
struct Rd {
  const uint8_t* p;
  size_t n, pos = 0;
  bool bad = false;
  Rd(const uint8_t* p_, size_t n_, size_t at = 0) : p(p_), n(n_), pos(at) {}
  size_t left() const { return pos < n ? n - pos : 0; }
  uint32_t u32();
  uint64_t u64();
  // A string of at most limit bytes; false (and bad) when missing or longer.
  bool str(std::string* out, size_t limit);
};

uint32_t be32(const uint8_t* p);

struct Attrs {
  int64_t size = -1, mtime = -1;
  uint32_t perms = 0, flags = 0;
  bool folder = false;
};
bool attrs_parse(Rd* r, Attrs* a);

int norm_path(const char* path, char* out, size_t cap);
std::string basename_of(const std::string& p);
bool is_hidden_name(const char* name);
int hex_encode(const uint8_t* b, size_t n, char* out, size_t cap);
void sha256_hex(const void* p, size_t n, char* out, size_t cap);
const char* strerror_of(int code);
const char* status_name(uint32_t st);
int status_code(uint32_t st);
// Listing escapes: control bytes as \u00xx, quote and backslash escaped, bad UTF-8 as U+FFFD.
void json_escape(std::string* out, const std::string& s);
// Bad UTF-8 sequences as U+FFFD, nothing else changed.
std::string utf8_clean(const std::string& s);

struct Handle {
  bool used = false;
  std::string handle, path;
  int64_t size = -1, mtime = -1;
};

struct Pending {
  uint32_t id;
  int64_t off;
  uint32_t len;
};

struct Session {
  std::recursive_mutex mu;  // held through every call
  int mode = 0;             // 0 SSH, 1 test server (taken at connect)
  bool allow_unpinned = false;  // validate only: answer the fingerprint instead of refusing
  std::string host, user, password, key, pin;
  int port = 0;
  bool stored = false;
  int timeout = 15000;
  uint64_t until = 0;  // the running request's deadline, steady ms
  int strays = 0;      // replies passed over since then
  int depth = 16;
  tpsshc_conn* ssh = nullptr;
  bool connected = false;
  int channel = -1;
  uint32_t version = 0;
  uint32_t next_id = 1;
  uint64_t frames = 0;
  int last_batch = 0;
  uint32_t last_status = 0;
  int code = 0;
  char err[512] = {};
  std::string fingerprint;
  // A scripted peer in place of the test server (tests and fuzzing): answers each frame.
  std::function<int(const uint8_t*, size_t, std::vector<uint8_t>*)> script;
  std::vector<uint8_t> fake_q;  // answers of the test server not read yet
  size_t fake_pos = 0;
  Handle handles[kMaxHandles];
  int open_handles = 0;
  std::string listing;
  bool has_listing = false;
  int listed = 0, hidden = 0;
  // Read-ahead of the last sequential reader.
  int ra_handle = 0;
  std::deque<Pending> ra_q;
  std::vector<uint8_t> ra_left;
  int64_t ra_left_off = 0;
  int64_t ra_next = -1;  // offset right after the last call's bytes

  Session();
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  int fail(int code, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
  int fail_silent(int c);
  void reset_code();
  void teardown();
  int connect(const char* host, int port, const char* user, const char* password, const char* pin,
              const char* key, int timeout_ms);
  int connect_json(const char* settings);
  int reconnect();
  bool live() const { return connected && channel >= 0; }

  // One deadline per request, connect, sign-in or listing page: every wait below it gets
  // what is left.
  void arm();
  int budget() const;  // ms left, at least 1

  // Transport.
  int io_send(const Buf& frame);
  int io_read(uint8_t* p, size_t n);
  int send_req(uint8_t type, uint32_t id, const Buf& payload);
  // One whole reply into out; ends the session when the transport fails inside it.
  int read_reply(std::vector<uint8_t>* out);
  int roundtrip(uint8_t type, const Buf& payload, std::vector<uint8_t>* reply, size_t* cursor);
  // Reads replies until the one to id; a few others are passed over, a flood ends the session.
  int await(uint32_t id, std::vector<uint8_t>* reply);
  int pass_over();
  uint32_t take_id() { uint32_t v = next_id++; if (next_id == 0) next_id = 1; return v; }

  int open(const char* path);
  int64_t size(int h);
  int read_at(int h, int64_t off, void* buf, int n);
  void close(int h);
  int64_t read_file(const char* path, void* buf, int cap, char* digest, int dcap);
  void drop_readahead();
  int set_pipeline(int d);

  int list(const char* path);
  int stat(const char* path, char* out, int cap);
  int path_query(uint8_t type, const char* path, char* out, int cap);
  std::string session_json();
  void close_dir(const std::string& h);
};

// Process-wide mode chosen by use_ssh / use_fake.
int global_mode();
void set_global_mode(int m);

// Test server.
int fake_start(const char* tree);
void fake_stop();
bool fake_loaded();
int fake_feed(const uint8_t* p, size_t n, std::vector<uint8_t>* answer);
int fake_set_fault(const char* name, int value);
int64_t fake_calls(int type);

int selftest_failures();
// The calling thread's copy of the last failure (what tpsftpc_last_error shows).
void restore_thread_error(int code, const char* msg);
const char* thread_error();
int thread_code();

}  // namespace sftpc

#endif
