// The socket transports against small servers on threads of the test: record marking,
// the connection cache, reconnects, hostile replies, the UDP resend schedule and the
// socket-served quorvane_io table.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "nx.h"

namespace {

// Loops because recv may return fewer bytes than asked for. A close or an error gives false,
// possibly with part of the buffer filled. A length of zero succeeds without touching the socket,
// which lets read_call accept empty fragments.
bool read_n(int fd, void* p, size_t n) {
  uint8_t* b = (uint8_t*)p;
  while (n) {
    ssize_t r = recv(fd, b, n, 0);
    if (r <= 0) return false;
    b += r;
    n -= size_t(r);
  }
  return true;
}

// Gives up silently when the peer is gone, since several tests expect the client to hang up in the
// middle of a reply. MSG_NOSIGNAL keeps such a write from killing the test process with SIGPIPE.
void write_n(int fd, const void* p, size_t n) {
  const uint8_t* b = (const uint8_t*)p;
  while (n) {
    ssize_t w = send(fd, b, n, MSG_NOSIGNAL);
    if (w <= 0) return;
    b += w;
    n -= size_t(w);
  }
}

// One record-marked call; empty on end of stream.
std::string read_call(int fd) {
  std::string rec;
  for (;;) {
    uint8_t h[4];
    if (!read_n(fd, h, 4)) return std::string();
    // Big-endian fragment header: the top bit marks the last fragment and the low 31 bits give the
    // length, so 80 00 00 08 is a final fragment of 8 bytes.
    uint32_t v = uint32_t(h[0]) << 24 | h[1] << 16 | h[2] << 8 | h[3];
    std::string frag(v & 0x7FFFFFFF, '\0');
    if (!read_n(fd, frag.data(), frag.size())) return std::string();
    rec += frag;
    if (v & 0x80000000u) return rec;
  }
}

// The length must stay below 2^31, because the top bit carries the last-fragment flag: (5, false)
// gives 00 00 00 05 and (5, true) gives 80 00 00 05.
std::string frag_hdr(uint32_t len, bool last) {
  uint32_t v = len | (last ? 0x80000000u : 0);
  return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
}

std::string record(const std::string& body) { return frag_hdr(uint32_t(body.size()), true) + body; }

// A reply record for a call: its XID and then the payload.
std::string reply_for(const std::string& call, const std::string& payload) { return call.substr(0, 4) + payload; }

// A TCP server on 127.0.0.1; each accepted connection runs the handler on the
// accept thread, so connections are served one after another.
struct TcpServer {
  int lfd = -1;
  int port = 0;
  std::atomic<int> accepts{0};
  std::atomic<bool> stop{false};
  // The descriptor the handler is serving, or -1 between connections. The accept thread writes it
  // and the destructor reads it from the test's thread, hence the atomic.
  std::atomic<int> current{-1};
  std::function<void(int fd, int n)> handler;
  std::thread th;
  explicit TcpServer(std::function<void(int, int)> h) : handler(std::move(h)) {
    lfd = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(lfd, (sockaddr*)&a, sizeof a);
    listen(lfd, 8);
    // The address was bound with port 0, so the kernel chose a free port. It has to be read back
    // before a client can be pointed at it.
    socklen_t l = sizeof a;
    getsockname(lfd, (sockaddr*)&a, &l);
    port = ntohs(a.sin_port);
    th = std::thread([this] {
      while (!stop) {
        pollfd p{lfd, POLLIN, 0};
        // The 50 ms wait bounds how long the loop takes to notice stop when nobody connects.
        if (poll(&p, 1, 50) <= 0) continue;
        int fd = accept(lfd, nullptr, nullptr);
        if (fd < 0) continue;
        // Handlers get a zero-based connection number. The count goes up before the handler can
        // answer, so a test that has received a reply already sees that connection in accepts.
        int n = accepts++;
        current = fd;
        handler(fd, n);
        current = -1;
        close(fd);
      }
    });
  }
  // The order matters: stop is set first so that the accept loop ends once the handler returns,
  // shutdown then wakes a handler blocked in recv, which join would otherwise wait for, and the
  // listening socket is closed only after the thread polling it has ended.
  ~TcpServer() {
    stop = true;
    int fd = current;
    if (fd >= 0) shutdown(fd, SHUT_RDWR);  // a client that keeps its connection cached
    th.join();
    close(lfd);
  }
};

// Serves every call of a connection with a fixed payload after the XID.
std::function<void(int, int)> echo_server(const std::string& payload = "ok") {
  return [payload](int fd, int) {
    for (;;) {
      std::string c = read_call(fd);
      if (c.empty()) return;
      std::string r = record(reply_for(c, payload));
      write_n(fd, r.data(), r.size());
    }
  };
}

struct Tx {
  nx_tx* t = nx_tx_sockets();
  ~Tx() { t->destroy(t); }
  // Clears the previous error first, so that a message seen afterwards belongs to this call.
  // Whatever the reply buffer holds is copied out even when the call fails; pass null for out when
  // only the result code matters.
  int call(int port, const std::string& c, std::string* out, int timeout = 2000) {
    nbuf r;
    nbuf_init(&r);
    t->error[0] = 0;
    int rc = t->call(t, "127.0.0.1", port, 0, timeout, (const uint8_t*)c.data(), c.size(), &r);
    if (out) out->assign((const char*)r.data, r.length);
    nbuf_free(&r);
    return rc;
  }
};

TEST(NfsTcpTransport, FragmentsAreJoinedAndTrickledBytesArrive) {
  TcpServer srv([](int fd, int) {
    std::string c = read_call(fd);
    std::string body = reply_for(c, "abcdefghij");
    // The 14-byte body "XID1abcdefghij" goes out as fragments of 3, 0, 5 and 6 bytes. The first
    // split falls inside the XID, and the empty fragment in the middle must not be taken for the
    // end of the record.
    std::string out = frag_hdr(3, false) + body.substr(0, 3) + frag_hdr(0, false) + frag_hdr(5, false) +
                      body.substr(3, 5) + frag_hdr(uint32_t(body.size() - 8), true) + body.substr(8);
    write_n(fd, out.data(), out.size());
    c = read_call(fd);
    out = record(reply_for(c, "slow"));
    // The header trickles too: 4 + 8 bytes at 2 ms each take about 24 ms, far inside the 2000 ms
    // timeout, so the client has to keep collecting partial reads.
    for (char ch : out) {
      write_n(fd, &ch, 1);
      usleep(2000);
    }
    // Holds the connection open until the client side ends it; returning from the handler would
    // make the server close it.
    read_call(fd);
  });
  Tx tx;
  std::string r;
  ASSERT_EQ(tx.call(srv.port, "XID1call", &r), 0) << tx.t->error;
  EXPECT_EQ(r, "XID1abcdefghij");
  ASSERT_EQ(tx.call(srv.port, "XID2call", &r), 0) << tx.t->error;
  EXPECT_EQ(r, "XID2slow");
  EXPECT_EQ(srv.accepts, 1);
}

// The limit applies to the joined payload without the fragment headers: 4194304 + 4194304 =
// 8388608 bytes pass, and a single byte more gives -3.
TEST(NfsTcpTransport, RecordLimitIsEightMiB) {
  struct Case {
    uint32_t first, second;  // two fragments
    int rc;
  } cases[] = {
      {4194304, 4194304, 0},
      {4194304, 4194305, -3},
      {0x7FFFFFFF, 0, -3},  // refused from the header alone, nothing allocated
  };
  for (auto& c : cases) {
    TcpServer srv([&c](int fd, int) {
      std::string call = read_call(fd);
      // The XID counts as the first 4 bytes of the first fragment, so the fill below is 4 bytes
      // shorter. With no second fragment this header is already the last one, and in the third
      // case only those 4 bytes follow the huge length it announces.
      std::string a = frag_hdr(c.first, c.second == 0) + call.substr(0, 4);
      write_n(fd, a.data(), a.size());
      if (c.first < 0x7FFFFFFF) {
        std::string fill(c.first - 4, 'x');
        write_n(fd, fill.data(), fill.size());
        std::string b = frag_hdr(c.second, true) + std::string(c.second, 'y');
        write_n(fd, b.data(), b.size());
      }
      char tmp;
      recv(fd, &tmp, 1, 0);  // until the client closes
    });
    Tx tx;
    std::string r;
    EXPECT_EQ(tx.call(srv.port, "BIG1", &r, 5000), c.rc) << c.second;
    if (c.rc == 0) {
      EXPECT_EQ(r.size(), 8388608u);
    } else {
      EXPECT_STREQ(tx.t->error, "reply record exceeds 8388608 bytes");
      EXPECT_EQ(nx_tx_cached_fd(tx.t, "127.0.0.1", srv.port), -1);  // that connection is closed
    }
  }
}

TEST(NfsTcpTransport, BatchRepliesMatchedByXid) {
  TcpServer srv([](int fd, int) {
    std::vector<std::string> calls;
    for (int i = 0; i < 3; ++i) calls.push_back(read_call(fd));
    std::string out = record("NOPEstray") + record("ab");  // no waiting call has these
    // The replies go out in reverse order after two records that match no call, one with a foreign
    // XID and one too short to hold an XID. Each reply must still land at the index of its own
    // call, so replies[0] has to hold "AAAAr0" although it arrives last.
    for (int i = 2; i >= 0; --i) out += record(reply_for(calls[size_t(i)], "r" + std::to_string(i)));
    write_n(fd, out.data(), out.size());
    read_call(fd);
  });
  Tx tx;
  std::string c[3] = {"AAAA1", "BBBB2", "CCCC3"};
  const uint8_t* ptrs[3];
  size_t lens[3];
  nbuf replies[3];
  for (int i = 0; i < 3; ++i) {
    ptrs[i] = (const uint8_t*)c[i].data();
    lens[i] = c[i].size();
    nbuf_init(&replies[i]);
  }
  ASSERT_EQ(tx.t->callv(tx.t, "127.0.0.1", srv.port, 2000, ptrs, lens, 3, replies), 0) << tx.t->error;
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(std::string((const char*)replies[i].data, replies[i].length), c[i].substr(0, 4) + "r" + std::to_string(i));
    nbuf_free(&replies[i]);
  }
}

// Posted calls: replies taken one by one as they come; a plain call while replies are
// still owed gets a fresh connection rather than one of them.
TEST(NfsTcpTransport, PostedCallsAreTakenAndNeverMistakenForLaterReplies) {
  TcpServer srv(echo_server("p"));
  Tx tx;
  auto post = [&](const std::string& c) {
    return tx.t->post(tx.t, "127.0.0.1", srv.port, 2000, (const uint8_t*)c.data(), c.size());
  };
  auto take = [&](std::string* out) {
    nbuf r;
    nbuf_init(&r);
    int rc = tx.t->take(tx.t, "127.0.0.1", srv.port, 2000, &r);
    out->assign((const char*)r.data, r.length);
    nbuf_free(&r);
    return rc;
  };
  std::string r;
  // Taking with nothing owed fails at once instead of waiting for a reply that no call has asked
  // for.
  EXPECT_EQ(take(&r), -1);  // nothing posted
  for (const char* c : {"AAAA", "BBBB", "CCCC"}) ASSERT_EQ(post(c), 0) << tx.t->error;
  ASSERT_EQ(take(&r), 0) << tx.t->error;
  EXPECT_EQ(r, "AAAAp");
  // Posted while the replies to BBBB and CCCC are still owed. Those two come first, which leaves
  // exactly one reply outstanding for the plain call further down.
  ASSERT_EQ(post("DDDD"), 0);
  for (const char* want : {"BBBBp", "CCCCp"}) {
    ASSERT_EQ(take(&r), 0) << tx.t->error;
    EXPECT_EQ(r, want);
  }
  EXPECT_EQ(srv.accepts, 1);
  // DDDD's reply is still owed: the call must not read it as its own.
  ASSERT_EQ(tx.call(srv.port, "EEEE", &r), 0) << tx.t->error;
  EXPECT_EQ(r, "EEEEp");
  // The server handles one connection at a time and the echo handler returns only when its
  // connection ends, so an answer on the second connection also shows that the client gave up the
  // first.
  EXPECT_EQ(srv.accepts, 2);
  // The reply to DDDD went away with the connection it was posted on, so nothing is left to take.
  EXPECT_EQ(take(&r), -1);
}

TEST(NfsTcpTransport, TakeFailsWhenTheServerCloses) {
  TcpServer srv([](int fd, int) {
    // Both calls are read before the handler returns. Closing a socket with unread input can reset
    // the connection, and the reply to the first call could then be lost before the client reads
    // it.
    std::string a = read_call(fd), b = read_call(fd);
    std::string r = record(reply_for(a, "a"));
    write_n(fd, r.data(), r.size());
  });
  Tx tx;
  for (const char* c : {"AAAA", "BBBB"}) ASSERT_EQ(tx.t->post(tx.t, "127.0.0.1", srv.port, 2000, (const uint8_t*)c, 4), 0);
  nbuf r;
  nbuf_init(&r);
  EXPECT_EQ(tx.t->take(tx.t, "127.0.0.1", srv.port, 2000, &r), 0);
  EXPECT_EQ(tx.t->take(tx.t, "127.0.0.1", srv.port, 2000, &r), -1);
  EXPECT_EQ(std::string(tx.t->error), "no reply from port " + std::to_string(srv.port) + " (timeout or connection closed)");
  EXPECT_EQ(nx_tx_cached_fd(tx.t, "127.0.0.1", srv.port), -1);
  nbuf_free(&r);
}

TEST(NfsTcpTransport, FourCachedConnectionsFifthTakesSlotZero) {
  std::vector<std::unique_ptr<TcpServer>> srv;
  for (int i = 0; i < 5; ++i) srv.push_back(std::make_unique<TcpServer>(echo_server()));
  Tx tx;
  // The second round goes to the same four servers, so one accept on each of them shows that all
  // four connections were kept and reused.
  for (int round = 0; round < 2; ++round)
    for (int i = 0; i < 4; ++i) ASSERT_EQ(tx.call(srv[size_t(i)]->port, "XIDa", nullptr), 0);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(srv[size_t(i)]->accepts, 1);
  ASSERT_EQ(tx.call(srv[4]->port, "XIDb", nullptr), 0);
  // The fifth server pushed out the first one's connection, while those of servers 1 to 3 stay
  // cached beside the new one. Calling server 0 again therefore needs a second accept there.
  EXPECT_EQ(nx_tx_cached_fd(tx.t, "127.0.0.1", srv[0]->port), -1);
  for (int i = 1; i < 5; ++i) EXPECT_GE(nx_tx_cached_fd(tx.t, "127.0.0.1", srv[size_t(i)]->port), 0);
  ASSERT_EQ(tx.call(srv[0]->port, "XIDc", nullptr), 0);
  EXPECT_EQ(srv[0]->accepts, 2);
  tx.t->reset(tx.t);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(nx_tx_cached_fd(tx.t, "127.0.0.1", srv[size_t(i)]->port), -1);
}

TEST(NfsTcpTransport, ReconnectsOnceWhenCachedConnectionDies) {
  // First connection: answers one call, takes the second and closes without answering.
  TcpServer srv([](int fd, int n) {
    std::string c = read_call(fd);
    std::string r = record(reply_for(c, "first"));
    write_n(fd, r.data(), r.size());
    // Only connection 0 swallows its second call and closes. The next connection starts the
    // handler afresh, so the first call it sees is answered with "first".
    if (n == 0) {
      read_call(fd);
      return;
    }
    for (;;) {
      c = read_call(fd);
      if (c.empty()) return;
      r = record(reply_for(c, "again"));
      write_n(fd, r.data(), r.size());
    }
  });
  Tx tx;
  std::string r;
  ASSERT_EQ(tx.call(srv.port, "XID1", &r), 0);
  ASSERT_EQ(tx.call(srv.port, "XID2", &r), 0) << tx.t->error;
  // The payload is "first" and not "again" because the repeated XID2 call is the first one on the
  // new connection. The caller sees a single successful call.
  EXPECT_EQ(r, "XID2first");
  EXPECT_EQ(srv.accepts, 2);
}

TEST(NfsTcpTransport, ClosedOrOutOfStepConnectionIsReplaced) {
  struct Case {
    const char* name;
    std::string after;  // what the server does after its first reply
    bool close_conn;
  } cases[] = {{"extra bytes", "JUNK", false}, {"closed", "", true}};
  for (auto& c : cases) {
    TcpServer srv([&c](int fd, int n) {
      // Any later connection answers "two", so the payload tells which connection served the
      // second call.
      if (n > 0) return echo_server("two")(fd, n);
      std::string call = read_call(fd);
      std::string r = record(reply_for(call, "one")) + c.after;
      write_n(fd, r.data(), r.size());
      if (!c.close_conn) read_call(fd);
    });
    Tx tx;
    std::string r;
    ASSERT_EQ(tx.call(srv.port, "XID1", &r), 0);
    if (!c.close_conn) {
      // Nothing past the reply's record was read.
      int fd = nx_tx_cached_fd(tx.t, "127.0.0.1", srv.port);
      int pending = 0;
      // The extra bytes may arrive a little after the reply, so this waits up to about 100 ms for
      // them. Exactly 4 pending bytes mean the client stopped reading at the end of the record.
      for (int i = 0; i < 100 && pending < 4; ++i) {
        ioctl(fd, FIONREAD, &pending);
        usleep(1000);
      }
      EXPECT_EQ(pending, 4) << c.name;
    } else {
      // Gives the server's close time to reach the client, so that the cached connection is
      // already dead when the second call starts.
      usleep(20000);
    }
    ASSERT_EQ(tx.call(srv.port, "XID2", &r), 0) << c.name << ": " << tx.t->error;
    EXPECT_EQ(r, "XID2two") << c.name;
    EXPECT_EQ(srv.accepts, 2) << c.name;
  }
}

// Unlike a lone call whose cached connection dies, this batch already has one of its two replies
// when the stream ends. The whole batch then fails with -1, and the single accept shows that
// nothing was sent again.
TEST(NfsTcpTransport, BrokenAfterPartOfBatchIsNotRetried) {
  TcpServer srv([](int fd, int) {
    std::string a = read_call(fd), b = read_call(fd);
    std::string r = record(reply_for(a, "a"));
    write_n(fd, r.data(), r.size());
  });
  Tx tx;
  std::string c[2] = {"AAAA", "BBBB"};
  const uint8_t* ptrs[2] = {(const uint8_t*)c[0].data(), (const uint8_t*)c[1].data()};
  size_t lens[2] = {4, 4};
  nbuf replies[2];
  nbuf_init(&replies[0]);
  nbuf_init(&replies[1]);
  EXPECT_EQ(tx.t->callv(tx.t, "127.0.0.1", srv.port, 2000, ptrs, lens, 2, replies), -1);
  EXPECT_EQ(std::string(tx.t->error), "no reply from port " + std::to_string(srv.port) + " (timeout or connection closed)");
  EXPECT_EQ(srv.accepts, 1);
  nbuf_free(&replies[0]);
  nbuf_free(&replies[1]);
}

TEST(NfsTcpTransport, TimeoutsAndRefusals) {
  TcpServer silent([](int fd, int) {
    char b[64];
    while (recv(fd, b, sizeof b, 0) > 0) {
    }
  });
  Tx tx;
  int64_t t0 = nx_now_ms();
  // The server reads the call but never answers, so only the 150 ms timeout can end it. The 2000
  // ms bound below leaves room for a slow machine.
  EXPECT_EQ(tx.call(silent.port, "XID1", nullptr, 150), -1);
  EXPECT_LT(nx_now_ms() - t0, 2000);
  EXPECT_EQ(std::string(tx.t->error), "no reply from port " + std::to_string(silent.port) + " (timeout or connection closed)");
  int closed = silent.port;
  {
    // Lives just long enough to obtain a port number. Once it is destroyed nothing listens there,
    // and the connect is refused; 111 is ECONNREFUSED on Linux, and either wording of the error is
    // accepted.
    TcpServer gone(echo_server());
    closed = gone.port;
  }
  EXPECT_EQ(tx.call(closed, "XID2", nullptr, 500), -1);
  std::string err = tx.t->error;
  EXPECT_TRUE(err == "connection to port " + std::to_string(closed) + " refused (111)" ||
              err == "connect to port " + std::to_string(closed) + " failed (111)")
      << err;
  nbuf r;
  nbuf_init(&r);
  // The .invalid top-level domain is reserved and never resolves, so this reaches the resolver's
  // failure path without depending on any real host.
  EXPECT_EQ(tx.t->call(tx.t, "no-such-host.invalid", 1, 0, 500, (const uint8_t*)"XID3", 4, &r), -1);
  EXPECT_STREQ(tx.t->error, "cannot resolve host");
  nbuf_free(&r);
}

// A cached connection that goes silent: the call's one deadline is spent on it, so no
// second attempt on a new connection doubles the wait.
TEST(NfsTcpTransport, SilentCachedConnectionIsNotRetried) {
  TcpServer srv([](int fd, int) {
    std::string c = read_call(fd);
    std::string r = record(reply_for(c, "one"));
    write_n(fd, r.data(), r.size());
    // Later calls are read and dropped while the connection stays open, so the client meets
    // silence and not an end of stream, which would allow a reconnect.
    char b[64];
    while (recv(fd, b, sizeof b, 0) > 0) {
    }
  });
  Tx tx;
  std::string r;
  ASSERT_EQ(tx.call(srv.port, "XID1", &r), 0);
  EXPECT_EQ(tx.call(srv.port, "XID2", &r, 300), -1);
  EXPECT_EQ(srv.accepts, 1);
}

TEST(NfsTcpTransport, WriteToResetPeerGivesErrorNotSignal) {
  // Restores the default action, under which a SIGPIPE would end the whole test run. Both sends go
  // to a socket whose peer is closed and must come back as -1 instead.
  signal(SIGPIPE, SIG_DFL);
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  close(sv[1]);
  EXPECT_EQ(send_all(sv[0], "data", 4, nx_now_ms() + 1000), -1);
  EXPECT_EQ(send_all(sv[0], "data", 4, nx_now_ms() + 1000), -1);
  close(sv[0]);
}

TEST(NfsTcpTransport, ReservedSourcePort) {
  std::atomic<int> peer_port{0};
  TcpServer srv([&](int fd, int) {
    sockaddr_in a{};
    socklen_t l = sizeof a;
    getpeername(fd, (sockaddr*)&a, &l);
    // Stored before the echo handler sends its reply, so the value is settled once the client's
    // call returns.
    peer_port = ntohs(a.sin_port);
    echo_server()(fd, 0);
  });
  Tx tx;
  tx.t->reserved_port = 1;
  ASSERT_EQ(tx.call(srv.port, "XID1", nullptr), 0) << tx.t->error;
  // Binding a port below 1024 normally needs root on Linux. Without it the call still succeeds
  // from an ordinary port, and bind_failed records that the reserved one could not be had.
  if (geteuid() == 0) {
    EXPECT_LE(peer_port, 1023);
    EXPECT_GE(peer_port, 600);
    EXPECT_EQ(tx.t->bind_failed, 0);
  } else {
    EXPECT_GT(peer_port, 1023);
    EXPECT_EQ(tx.t->bind_failed, 1);
  }
}

// ---- UDP ---------------------------------------------------------------------

struct UdpServer {
  int fd;
  int port;
  std::atomic<bool> stop{false};
  std::mutex mu;
  std::vector<int64_t> arrivals;
  int ignore;  // datagrams left unanswered
  std::thread th;
  explicit UdpServer(int ignore_first) : ignore(ignore_first) {
    fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, (sockaddr*)&a, sizeof a);
    socklen_t l = sizeof a;
    getsockname(fd, (sockaddr*)&a, &l);
    port = ntohs(a.sin_port);
    th = std::thread([this] {
      uint8_t buf[65536];
      while (!stop) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 20) <= 0) continue;
        sockaddr_in from{};
        socklen_t fl = sizeof from;
        ssize_t n = recvfrom(fd, buf, sizeof buf, 0, (sockaddr*)&from, &fl);
        if (n < 4) continue;
        {
          std::lock_guard<std::mutex> lock(mu);
          arrivals.push_back(nx_now_ms());
        }
        // An earlier call's XID first, which the client must ignore.
        uint8_t stray[8] = {uint8_t(buf[0] ^ 0xFF), buf[1], buf[2], buf[3], 's', 't', 'r', 'y'};
        sendto(fd, stray, sizeof stray, 0, (sockaddr*)&from, fl);
        // The stray datagram above goes out even for calls left unanswered. The client is thus
        // woken during its wait and must neither accept the datagram nor let it disturb the resend
        // schedule.
        if (ignore > 0) {
          --ignore;
          continue;
        }
        nbuf reply;
        nbuf_init(&reply);
        // The call is handed to the fake as if it had arrived on port 111, the portmapper's. A
        // nonzero result means there is no reply to send.
        if (nx_fake_handle(111, buf, size_t(n), &reply) == 0)
          sendto(fd, reply.data, reply.length, 0, (sockaddr*)&from, fl);
        nbuf_free(&reply);
      }
    });
  }
  ~UdpServer() {
    stop = true;
    th.join();
    close(fd);
  }
};

TEST(NfsUdpTransport, ResendScheduleAndXidMatch) {
  ASSERT_EQ(nx_fake_load(R"({"exports":[]})"), 0);
  UdpServer srv(2);
  nx_sess s;
  nx_sess_init(&s);
  nbuf call, reply;
  nbuf_init(&call);
  nbuf_init(&reply);
  nbuf args;
  nbuf_init(&args);
  nbuf* w = &args;
  // The arguments of a portmapper GETPORT, which is procedure 3 in the call built below: program,
  // version 3, protocol 6 for TCP, and a port field of 0.
  for (uint32_t v : {uint32_t(NX_NFS), 3u, 6u, 0u}) xe_u32(&w, v);
  uint32_t xid;
  ASSERT_EQ(build_call(&s, &call, NX_PMAP, 3, &args, &xid), 0);
  nx_tx* t = nx_tx_sockets();
  ASSERT_EQ(t->call(t, "127.0.0.1", srv.port, 1, 5000, call.data, call.length, &reply), 0) << t->error;
  xdr_reader r;
  ASSERT_EQ(check_reply(&s, &reply, xid, &r), 0);
  EXPECT_EQ(xd_u32(&r), 2049u);
  {
    std::lock_guard<std::mutex> lock(srv.mu);
    ASSERT_EQ(srv.arrivals.size(), 3u);
    // The waits double from 500 to 1000 ms, so the three sends arrive at about 0, 500 and 1500 ms
    // and the third is answered. The lower bounds allow 20 ms of timer error, the upper ones a
    // busy machine.
    int64_t g1 = srv.arrivals[1] - srv.arrivals[0], g2 = srv.arrivals[2] - srv.arrivals[1];
    EXPECT_GE(g1, 480);
    EXPECT_LT(g1, 900);
    EXPECT_GE(g2, 980);
    EXPECT_LT(g2, 1500);
  }
  // A server that never answers: sends at 0 and 500 ms, then the deadline at 700 ms.
  UdpServer mute(1000);
  int64_t t0 = nx_now_ms();
  EXPECT_EQ(t->call(t, "127.0.0.1", mute.port, 1, 700, call.data, call.length, &reply), -1);
  EXPECT_GE(nx_now_ms() - t0, 690);
  EXPECT_EQ(std::string(t->error), "no UDP reply from port " + std::to_string(mute.port));
  {
    std::lock_guard<std::mutex> lock(mute.mu);
    // After the send at 500 ms the next would be due at 1500 ms, well past the 700 ms deadline, so
    // exactly two datagrams arrive.
    EXPECT_EQ(mute.arrivals.size(), 2u);
  }
  t->destroy(t);
  nbuf_free(&call);
  nbuf_free(&reply);
  nbuf_free(&args);
}

// ---- the socket-served quorvane_io table ---------------------------------------

TEST(NfsSocketTable, Urls) {
  const quorvane_io* io = nx_io_socket();
  char *out = nullptr, *err = nullptr;
  int64_t st = -1;
  // Each URL breaks one rule: port 0, a port above 65535, no port, no /tcp suffix, a foreign
  // scheme, an empty host, an unclosed bracket, and a stray character after the port.
  for (const char* url : {"nfsrpc://h:0/tcp", "nfsrpc://h:65536/tcp", "nfsrpc://h/tcp", "nfsrpc://h:2049",
                          "http://h:1/tcp", "nfsrpc://:2049/tcp", "nfsrpc://[::1:2049/tcp", "nfsrpc://h:2x/tcp"}) {
    EXPECT_EQ(io->http_post(io->ctx, url, "", "x", &out, &st, &err), -1) << url;
    EXPECT_STREQ(err, "bad nfsrpc url") << url;
    // Error texts come from the table and go back through its own free_buf before err is reused
    // for the next case.
    io->free_buf(io->ctx, err);
  }
  // The URL is well formed here, so the body is what gets refused, and the text shows that no
  // connection was tried.
  EXPECT_EQ(io->http_post(io->ctx, "nfsrpc://127.0.0.1:9/tcp", "**", "x", &out, &st, &err), -1);
  EXPECT_STREQ(err, "bad base64 body");
  io->free_buf(io->ctx, err);
  // Brackets are removed from an IPv6 host: the attempt reaches connect.
  int port;
  {
    TcpServer gone(echo_server());
    port = gone.port;
  }
  std::string url = "nfsrpc://[::1]:" + std::to_string(port) + "/tcp";
  EXPECT_EQ(io->http_post(io->ctx, url.c_str(), "AAAA", "x", &out, &st, &err), -1);
  // The port number appears in connection errors but not in "bad nfsrpc url", so finding it proves
  // that the bracketed host was parsed.
  EXPECT_NE(std::string(err).find("port " + std::to_string(port)), std::string::npos) << err;
  io->free_buf(io->ctx, err);
  EXPECT_EQ(io->http_get(io->ctx, url.c_str(), &out, &st, &err), -1);
  EXPECT_STREQ(err, "nfsrpc transport: GET is not used");
  EXPECT_EQ(st, 0);
  io->free_buf(io->ctx, err);
}

TEST(NfsSocketTable, ServesCallsFromSeveralThreads) {
  TcpServer srv([](int fd, int n) { echo_server("pong")(fd, n); });
  const quorvane_io* io = nx_io_socket();
  std::string url = "nfsrpc://127.0.0.1:" + std::to_string(srv.port) + "/tcp";
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&, i] {
      for (int k = 0; k < 10; ++k) {
        // One-digit thread and round numbers make a unique 4-byte XID: thread 2, round 7 sends
        // "X27_" and must get "X27_pong". A reply handed to the wrong thread would fail the
        // comparison and leave good below 40.
        std::string call = "X" + std::to_string(i) + std::to_string(k) + "_";
        char* b64 = nx_b64enc(call.data(), 4);
        char *out = nullptr, *err = nullptr;
        int64_t st = 0;
        if (io->http_post(io->ctx, url.c_str(), b64, "application/x-onc-rpc+base64", &out, &st, &err) == 0 &&
            st == 200) {
          nbuf r;
          nbuf_init(&r);
          if (nx_b64dec(out, &r) == 0 && std::string((const char*)r.data, r.length) == call.substr(0, 4) + "pong")
            good++;
          nbuf_free(&r);
        }
        // The encoder's buffer is released with plain free, whereas the strings returned by the
        // table go through its free_buf.
        free(b64);
        if (out) io->free_buf(io->ctx, out);
        if (err) io->free_buf(io->ctx, err);
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(good, 40);
  EXPECT_EQ(srv.accepts, 1);  // one cached connection serves them all
}

}  // namespace

// ---- a session against a hostile server ------------------------------------------

namespace hostile {

// Serves MOUNT and NFS calls from the fake on one TCP port, spoiling the replies
// the way the current mode asks.
struct Server {
  // Declared before tcp on purpose: the accept thread starts inside tcp's constructor and its
  // handler reads mode. Members are destroyed in reverse order, so that thread is joined before
  // mode goes away.
  std::atomic<int> mode{0};
  TcpServer tcp;
  enum { GOOD, CUT, WRONG_XID, HUGE_LEN, EXTRA, TRICKLE, SHORT_RECORD, SLOW };
  Server()
      : tcp([this](int fd, int) {
          for (;;) {
            std::string c = read_call(fd);
            // An RPC call starts with four 32-bit words: XID, message type, RPC version and
            // program. The program sits in bytes 12 to 15, so a shorter record cannot be routed;
            // the empty string at end of stream leaves here too.
            if (c.size() < 16) return;
            uint32_t prog = uint32_t(uint8_t(c[12])) << 24 | uint8_t(c[13]) << 16 | uint8_t(c[14]) << 8 | uint8_t(c[15]);
            nbuf r;
            nbuf_init(&r);
            // Both services share one TCP port here, so the program number decides which port the
            // fake is told the call came in on.
            if (nx_fake_handle(prog == NX_MOUNT ? 20048 : 2049, (const uint8_t*)c.data(), c.size(), &r) != 0) {
              nbuf_free(&r);
              return;
            }
            std::string rep((const char*)r.data, r.length);
            nbuf_free(&r);
            std::string out;
            switch (mode.load()) {
              // The header is written for the shortened body, so the record itself is well formed
              // and the damage shows only when the reply is decoded.
              case CUT: out = record(rep.substr(0, rep.size() - 8)); break;
              case WRONG_XID: rep[0] ^= 0x55; out = record(rep); break;
              case HUGE_LEN: out = frag_hdr(0x7FFFFFF0, true) + rep; break;
              case EXTRA: out = record(rep) + "\x80\0\0\x04ZZZZ"; break;
              // Two bytes cannot hold an XID, so the record matches no call and the client waits
              // until its timeout.
              case SHORT_RECORD: out = record(rep.substr(0, 2)); break;
              case TRICKLE:
                out = record(rep);
                for (char ch : out) {
                  write_n(fd, &ch, 1);
                  usleep(300);
                }
                continue;
              case SLOW:  // a byte every 100 ms: far slower than the client waits
                out = record(rep);
                for (char ch : out) {
                  // Uses send directly because write_n hides failures. When the client hangs up at
                  // its deadline the handler must return promptly, or the accept thread could not
                  // serve the next connection.
                  if (send(fd, &ch, 1, MSG_NOSIGNAL) != 1) return;
                  usleep(100000);
                }
                continue;
              default: out = record(rep);
            }
            write_n(fd, out.data(), out.size());
          }
        }) {}
};

}  // namespace hostile

TEST(NfsHostileServer, BadRepliesFailAndCloseTheConnection) {
  ASSERT_EQ(nx_fake_load(R"({"exports":[{"path":"/e","root":[{"name":"f","text":"hello"}]}]})"), 0);
  hostile::Server srv;
  nx_sess s;
  nx_sess_init(&s);
  s.tx = nx_tx_sockets();
  // Marks the transport as the session's own, so the test does not destroy it itself and ends with
  // nx_sess_free.
  s.owns_tx = 1;
  s.mount_port_cfg = srv.tcp.port;
  s.nfs_port_cfg = srv.tcp.port;
  // Connecting and mounting happen while the mode is still GOOD, so each case below starts from a
  // working session and spoils only the call it makes.
  ASSERT_EQ(nx_connect(&s, "127.0.0.1", 0, 0, 400, 0), 0);
  ASSERT_EQ(nx_mount(&s, "/e"), 0) << s.last_error;
  struct Case {
    int mode;
    int code;
    const char* msg;
  } cases[] = {
      {hostile::Server::CUT, NX_EPROTO, "GETATTR: malformed reply"},
      {hostile::Server::WRONG_XID, NX_ENET, nullptr},  // dropped as no call's reply: a time-out
      {hostile::Server::HUGE_LEN, NX_ELIMIT, "reply record exceeds 8388608 bytes"},
      {hostile::Server::SHORT_RECORD, NX_ENET, nullptr},
      {hostile::Server::TRICKLE, 0, nullptr},
      {hostile::Server::EXTRA, 0, nullptr},
      {hostile::Server::SLOW, NX_ENET, nullptr},  // ends by the call's deadline, not per byte
  };
  for (auto& c : cases) {
    srv.mode = c.mode;
    int before = srv.tcp.accepts;
    nx_fh fh;
    nx_fattr a;
    int64_t t0 = nx_now_ms();
    EXPECT_EQ(nx_resolve(&s, "", &fh, &a), c.code) << c.mode << " " << s.last_error;
    EXPECT_LT(nx_now_ms() - t0, 10000) << c.mode;
    if (c.msg) {
      EXPECT_STREQ(s.last_error, c.msg) << c.mode;
    }
    bool closed = nx_tx_cached_fd(s.tx, "127.0.0.1", srv.tcp.port) < 0;
    // The connection must be dropped exactly when the call failed. TRICKLE and EXTRA succeed and
    // keep theirs cached.
    EXPECT_EQ(closed, c.code != 0) << c.mode;
    // The session recovers on a fresh connection.
    srv.mode = hostile::Server::GOOD;
    ASSERT_EQ(nx_resolve(&s, "f", &fh, &a), 0) << c.mode << " " << s.last_error;
    EXPECT_EQ(a.size, 5u);
    // A failed case closed its connection, so the good call after it must have caused exactly one
    // new accept.
    if (c.code != 0) {
      EXPECT_EQ(srv.tcp.accepts, before + 1) << c.mode;
    }
  }
  nx_sess_free(&s);
}
