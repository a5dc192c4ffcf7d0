// NFS engine figures, each beside a reference measured in the same run:
// - GBK and Big5 file-name decoding and encoding, beside glibc iconv of the same names;
// - pipelined record-marked replies over loopback TCP (8 calls of 128 KiB in flight),
//   beside reading the same bytes from a plain socket.
#include <arpa/inet.h>
#include <iconv.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "nx.h"

namespace {

using clock_type = std::chrono::steady_clock;

// Runs pass three times untimed to warm caches and connections, then repeats it until the given
// time is used up. The clock is read after each pass, so at least one is counted. Callers scale
// the result by the work in a pass: 40 passes in 0.5 s give 80 per second, which for 2000 names is
// 160,000 names/s.
template <class F>
double per_second(F&& pass, double seconds = 0.5) {
  for (int i = 0; i < 3; ++i) pass();
  auto start = clock_type::now();
  size_t n = 0;
  double el = 0;
  do {
    pass();
    ++n;
    el = std::chrono::duration<double>(clock_type::now() - start).count();
  } while (el < seconds);
  return double(n) / el;
}

// Names of 4 to 20 characters drawn from the table's pairs, as server bytes.
std::vector<std::string> names_of(int id) {
  std::vector<std::string> pairs;
  // The ranges are wider than the tables, so each candidate pair is decoded first, and those that
  // give null or contain U+FFFD (EF BF BD in UTF-8) are dropped. The names then hold only pairs
  // that the engine can decode.
  for (int lead = 0x81; lead <= 0xFE; ++lead)
    for (int trail = 0x40; trail <= 0xFE; ++trail) {
      std::string p{char(lead), char(trail)};
      char* t = nx_to_utf8(p.data(), 2, id);
      if (t && strstr(t, "\xEF\xBF\xBD") == nullptr) pairs.push_back(p);
      free(t);
    }
  std::vector<std::string> names;
  // The fixed seed yields the same names on every run. It also picks the lengths: 12345 % 17 is 3,
  // so the first name has 7 characters before its extension.
  uint32_t seed = 12345;
  for (int i = 0; i < 2000; ++i) {
    std::string n;
    int len = 4 + int(seed % 17);
    for (int k = 0; k < len; ++k) {
      seed = seed * 1103515245 + 12345;
      // The low bits of this kind of generator repeat after short periods, so they are shifted out
      // before the pair is picked.
      n += pairs[(seed >> 8) % pairs.size()];
    }
    n += ".mkv";
    names.push_back(n);
  }
  return names;
}

// Converts each name separately, as the engine does, and returns the bytes written. The buffer has
// ample room: 20 two-byte characters plus ".mkv" are 44 bytes of input, and even at four output
// bytes per character only 84 come out.
size_t iconv_all(iconv_t cd, const std::vector<std::string>& in) {
  size_t total = 0;
  char out[1024];
  for (auto& s : in) {
    char* ip = const_cast<char*>(s.data());
    size_t il = s.size();
    char* op = out;
    size_t ol = sizeof out;
    // A call with null buffers puts the descriptor back in its initial state, so nothing left from
    // one name affects the next.
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    iconv(cd, &ip, &il, &op, &ol);
    total += sizeof out - ol;
  }
  return total;
}

// The UTF-8 inputs for encoding are the decoded server names, so both directions work on the same
// 2000 names. Each strings pair is converted by the engine and by iconv, and a ratio above 1 means
// the engine is faster.
void charset_rows(const char* label, int id, const char* iconv_name) {
  std::vector<std::string> names = names_of(id);
  std::vector<std::string> utf8;
  for (auto& n : names) {
    char* t = nx_to_utf8(n.data(), n.size(), id);
    utf8.emplace_back(t);
    free(t);
  }
  double ours_dec = per_second([&] {
    for (auto& n : names) free(nx_to_utf8(n.data(), n.size(), id));
  }) * double(names.size());
  iconv_t to = iconv_open("UTF-8", iconv_name);
  double ref_dec = per_second([&] { iconv_all(to, names); }) * double(names.size());
  iconv_close(to);
  double ours_enc = per_second([&] {
    for (auto& u : utf8) {
      size_t n;
      free(nx_from_utf8(u.c_str(), id, &n));
    }
  }) * double(utf8.size());
  // iconv_open takes the target charset first, so the arguments are swapped compared with the
  // decoding descriptor.
  iconv_t from = iconv_open(iconv_name, "UTF-8");
  double ref_enc = per_second([&] { iconv_all(from, utf8); }) * double(utf8.size());
  iconv_close(from);
  std::printf("%-6s decode %10.0f names/s   iconv %-6s %10.0f names/s   ratio %.2f\n", label, ours_dec, iconv_name,
              ref_dec, ours_dec / ref_dec);
  std::printf("%-6s encode %10.0f names/s   iconv %-6s %10.0f names/s   ratio %.2f\n", label, ours_enc, iconv_name,
              ref_enc, ours_enc / ref_enc);
}

// Binds to port 0, which lets the kernel pick a free port, and reads the choice back with
// getsockname. The caller closes the returned descriptor.
int listen_loopback(int* port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, (sockaddr*)&a, sizeof a);
  listen(fd, 4);
  socklen_t l = sizeof a;
  getsockname(fd, (sockaddr*)&a, &l);
  *port = ntohs(a.sin_port);
  return fd;
}

// One recv may deliver only part of a record, so it loops until n bytes have arrived. False means
// the peer closed or an error occurred, which is how the server thread learns to stop.
bool read_exact(int fd, void* p, size_t n) {
  uint8_t* b = (uint8_t*)p;
  while (n) {
    ssize_t r = recv(fd, b, n, 0);
    if (r <= 0) return false;
    b += r;
    n -= size_t(r);
  }
  return true;
}

// MSG_NOSIGNAL turns a write to a closed peer into an error return; without it SIGPIPE would end
// the process.
void write_exact(int fd, const void* p, size_t n) {
  const uint8_t* b = (const uint8_t*)p;
  while (n) {
    ssize_t w = send(fd, b, n, MSG_NOSIGNAL);
    if (w <= 0) return;
    b += w;
    n -= size_t(w);
  }
}

constexpr size_t kPiece = 131072;
constexpr int kDepth = 8;

double tcp_ours() {
  // Our transport: a batch of 8 calls, each answered with a 128 KiB record.
  int port;
  int lfd = listen_loopback(&port);
  std::thread srv([lfd] {
    int fd = accept(lfd, nullptr, nullptr);
    std::vector<uint8_t> body(kPiece + 4, 0x5A);
    // The record mark is the body length with the top bit set for the last fragment: 131076 bytes
    // give 0x80020004, sent as 80 02 00 04.
    uint32_t h = uint32_t(body.size()) | 0x80000000u;
    uint8_t hdr[4] = {uint8_t(h >> 24), uint8_t(h >> 16), uint8_t(h >> 8), uint8_t(h)};
    for (;;) {
      uint8_t ch[4];
      if (!read_exact(fd, ch, 4)) break;
      uint32_t len = (uint32_t(ch[0]) << 24 | ch[1] << 16 | ch[2] << 8 | ch[3]) & 0x7FFFFFFF;
      std::vector<uint8_t> call(len);
      if (!read_exact(fd, call.data(), len)) break;
      // A reply starts with the xid of its call, so those four bytes are copied over; the rest of
      // the body stays constant filler.
      memcpy(body.data(), call.data(), 4);
      write_exact(fd, hdr, 4);
      write_exact(fd, body.data(), body.size());
    }
    close(fd);
  });
  nx_tx* t = nx_tx_sockets();
  uint8_t calls[kDepth][64];
  const uint8_t* ptrs[kDepth];
  size_t lens[kDepth];
  nbuf replies[kDepth];
  uint32_t xid = 1;
  for (int i = 0; i < kDepth; ++i) {
    memset(calls[i], 0, 64);
    ptrs[i] = calls[i];
    lens[i] = 64;
    nbuf_init(&replies[i]);
  }
  double ours = per_second([&] {
    for (int i = 0; i < kDepth; ++i) {
      ++xid;
      // Every call in every batch gets a new xid. Host byte order will do, since the server
      // returns the bytes without interpreting them.
      memcpy(calls[i], &xid, 4);
    }
    if (t->callv(t, "127.0.0.1", port, 5000, ptrs, lens, kDepth, replies) != 0) {
      std::fprintf(stderr, "callv: %s\n", t->error);
      exit(1);
    }
  }, 1.0) * kDepth * kPiece / 1e6;
  // The server thread leaves its loop only when a read fails, so the client side has to be torn
  // down before the join.
  t->destroy(t);
  srv.join();
  close(lfd);
  for (auto& r : replies) nbuf_free(&r);
  return ours;
}

double tcp_ref() {
  // Reference: the same bytes pushed down a plain loopback connection and read.
  int port;
  int lfd = listen_loopback(&port);
  std::thread push([lfd] {
    int fd = accept(lfd, nullptr, nullptr);
    std::vector<uint8_t> chunk(kPiece * kDepth, 0x5A);
    char go;
    while (recv(fd, &go, 1, 0) == 1) write_exact(fd, chunk.data(), chunk.size());
    close(fd);
  });
  int c = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(uint16_t(port));
  connect(c, (sockaddr*)&a, sizeof a);
  std::vector<uint8_t> sink(kPiece * kDepth);
  double ref = per_second([&] {
    // One byte asks for one full chunk of 1,048,576 bytes, so the reference moves as much payload
    // per pass as a batch of eight replies.
    write_exact(c, "g", 1);
    read_exact(c, sink.data(), sink.size());
  }, 1.0) * kDepth * kPiece / 1e6;
  // Closing the client makes the thread's recv return 0 and ends its loop; joining first would
  // wait forever.
  close(c);
  push.join();
  close(lfd);
  return ref;
}

// Alternating rounds, best of each: the machine may be shared.
void tcp_rows() {
  double ours = 0, ref = 0;
  for (int round = 0; round < 3; ++round) {
    ours = std::max(ours, tcp_ours());
    ref = std::max(ref, tcp_ref());
  }
  std::printf("tcp batch 8x128KiB  %8.0f MB/s   plain socket read of the same bytes %8.0f MB/s   ratio %.2f\n",
              ours, ref, ours / ref);
}

}  // namespace

int main() {
  charset_rows("GBK", 1, "CP936");
  charset_rows("Big5", 2, "BIG5");
  tcp_rows();
  return 0;
}
