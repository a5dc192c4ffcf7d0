/*
 * Drives listening, polling, peer indexing, filtering and replies, first over loopback UDP and
 * then over callbacks supplied by the test. The UDP tests start python3 as the remote side, since
 * the library under test holds a single endpoint. A poll takes one datagram, gives its sender an
 * index, asks the filter and then decodes, so its return value may come from any of these steps.
 * Replies go back through the index that the poll recorded.
 */
#include <arpa/inet.h>
#include <signal.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "support.h"

namespace {

class TprcEndpoint : public Tprc {};

// A peer that sends the datagrams of a plan, each from the socket named by its tag (sockets
// made in tag order), one per poll: the next leaves only once the last was taken, so a loaded
// kernel cannot hand them over in another order.
class Peer {
 public:
  // A plan reads "tag=body;tag=body". Bodies must hold no semicolon, which splits items, and no
  // single quote, which would end the shell argument. An '=' inside a body is fine because the
  // split stops at the first one.
  Peer(int port, const std::string& plan) {
    std::string script =
        "import socket,sys\n"
        "port=int(sys.argv[1]); socks={}\n"
        "for item in sys.argv[2].split(\";\"):\n"
        "  if not sys.stdin.readline(): break\n"
        "  tag,body=item.split(\"=\",1)\n"
        "  if tag not in socks:\n"
        "    s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM); s.bind((\"127.0.0.1\",0)); socks[tag]=s\n"
        "  socks[tag].sendto(body.encode(),(\"127.0.0.1\",port))\n";
    // Without this, writing to a python3 that has already exited would kill the test process
    // instead of making poll() return -1.
    signal(SIGPIPE, SIG_IGN);
    in_ = popen(("python3 -c '" + script + "' " + std::to_string(port) + " '" + plan + "'").c_str(), "w");
  }
  // Closing the pipe gives the script end of input, so it leaves its loop and exits with 0 even
  // when items of the plan remain.
  ~Peer() {
    if (in_) EXPECT_EQ(pclose(in_), 0) << "python3 is needed for these tests";
  }
  // Lets the next datagram go and polls for it; the first waits for python3 to start.
  int poll() {
    // The flush pushes the newline out of the stdio buffer. Left there, the script would keep
    // waiting and tprc_poll would run into its timeout.
    if (!in_ || std::fputs("\n", in_) < 0 || std::fflush(in_) != 0) return -1;
    return tprc_poll(60000);
  }

 private:
  // Owned by this object; null when popen failed.
  FILE* in_ = nullptr;
};

TEST_F(TprcEndpoint, ListenAndStop) {
  EXPECT_EQ(tprc_poll(0), 10);
  EXPECT_EQ(tprc_listen(65536), 1);
  EXPECT_EQ(tprc_listen(-1), 1);
  // Port 0 lets the system choose a free port, which is why the real one is read back.
  ASSERT_EQ(tprc_listen(0), 0);
  int port = tprc_listen_bound_port();
  EXPECT_GT(port, 0);
  // A second listen is refused and leaves the first binding in place.
  EXPECT_EQ(tprc_listen(0), 10);
  EXPECT_EQ(tprc_listen_bound_port(), port);
  EXPECT_EQ(tprc_poll(1), 11);
  EXPECT_STREQ(tprc_last_error(), "ERR_TIMEOUT");
  // No datagram has arrived yet, so index 0 names nobody.
  EXPECT_EQ(tprc_send_to(0, reinterpret_cast<const uint8_t*>("x"), 1), 10);
  EXPECT_EQ(tprc_stop(), 0);
  EXPECT_EQ(tprc_listen_bound_port(), 0);
  EXPECT_EQ(tprc_poll(0), 10);
  ASSERT_EQ(tprc_listen(0), 0);  // binds afresh
}

TEST_F(TprcEndpoint, PeersIndexedAndFiltered) {
  ASSERT_EQ(tprc_listen(0), 0);
  int port = tprc_listen_bound_port();
  // Indexes follow first arrival: a becomes 0, b becomes 1, and a keeps 0 when it sends again. The
  // last body is broken JSON on purpose.
  Peer first(port, R"(a={"Command":"Play"};a={"Command":"Pause"};b={"Command":"Stop"};a={"Command":1x)");
  EXPECT_EQ(first.poll(), 0);
  EXPECT_EQ(tprc_command(), 1);
  EXPECT_EQ(tprc_last_peer(), 0);
  EXPECT_EQ(first.poll(), 0);
  EXPECT_EQ(tprc_command(), 2);
  EXPECT_EQ(tprc_last_peer(), 0);
  EXPECT_EQ(first.poll(), 0);
  EXPECT_EQ(tprc_command(), 3);
  EXPECT_EQ(tprc_last_peer(), 1);
  EXPECT_EQ(first.poll(), 4);  // decode codes pass through
  EXPECT_EQ(tprc_last_peer_count(), 1);

  // New sockets: indexes 2, 3 and 4; the filter refuses 3.
  static int refused = 3;
  // A non-zero answer refuses the peer. The lambda captures nothing so that it converts to a
  // function pointer; its state comes through ctx, and being static that object outlives this
  // function.
  tprc_set_peer_filter([](int peer, void* ctx) { return peer == *static_cast<int*>(ctx) ? 1 : 0; }, &refused);
  Peer second(port, R"(a={"Command":"Next"};b={"Command":"Previous"};c={"Command":"Rewind"})");
  EXPECT_EQ(second.poll(), 0);
  EXPECT_EQ(tprc_command(), 7);
  EXPECT_EQ(second.poll(), 8);
  EXPECT_STREQ(tprc_last_error(), "ERR_PEER_REJECTED");
  // A refused sender still takes up an index and is reported as the last peer.
  EXPECT_EQ(tprc_last_peer(), 3);
  EXPECT_EQ(tprc_command(), 7);  // dropped before decoding
  EXPECT_EQ(second.poll(), 0);
  EXPECT_EQ(tprc_command(), 6);
}

TEST_F(TprcEndpoint, FullPeerTable) {
  ASSERT_EQ(tprc_listen(0), 0);
  std::string plan;
  // The modulus keeps ids within 0 to 28, so each is a known command and 40, which needs arming,
  // never occurs.
  for (int i = 0; i < 65; ++i) plan += (i ? ";" : "") + std::to_string(i) + "={\"Command\":" + std::to_string(i % 29) + "}";
  Peer peer(tprc_listen_bound_port(), plan);
  for (int i = 0; i < 64; ++i) {
    ASSERT_EQ(peer.poll(), 0);
    ASSERT_EQ(tprc_last_peer(), i);
  }
  ASSERT_EQ(peer.poll(), 0);
  // The 65th sender finds the 64 places taken. Its command is still decoded, but there is no index
  // to reply to.
  EXPECT_EQ(tprc_last_peer(), -1);
  EXPECT_EQ(tprc_send_to(-1, reinterpret_cast<const uint8_t*>("x"), 1), 10);
}

TEST_F(TprcEndpoint, FilterRefusesSenderWithoutIndex) {
  ASSERT_EQ(tprc_listen(0), 0);
  tprc_set_peer_filter([](int, void*) { return 0; }, nullptr);
  std::string plan;
  for (int i = 0; i < 65; ++i) plan += (i ? ";" : "") + std::to_string(i) + "={\"Command\":1}";
  Peer peer(tprc_listen_bound_port(), plan);
  for (int i = 0; i < 64; ++i) ASSERT_EQ(peer.poll(), 0);
  // The filter accepts whatever index it is given, yet a sender without one is refused as soon as
  // a filter is set. With no filter the same sender gets through.
  EXPECT_EQ(peer.poll(), 8);
}

TEST_F(TprcEndpoint, ReplyReachesPeer) {
  ASSERT_EQ(tprc_listen(0), 0);
  int port = tprc_listen_bound_port();
  // The peer sends one command and prints the inflated reply.
  std::string script =
      "import socket,sys,zlib,json\n"
      "s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM); s.bind((\"127.0.0.1\",0)); s.settimeout(30)\n"
      "s.sendto(json.dumps({\"Command\":\"CurrentState\"}).encode(),(\"127.0.0.1\",int(sys.argv[1])))\n"
      "print(zlib.decompress(s.recv(65536)).decode())\n";
  // Opened for reading to collect the line the script prints. Its socket timeout of 30 seconds
  // makes it fail rather than hang if no reply comes.
  FILE* peer = popen(("python3 -c '" + script + "' " + std::to_string(port)).c_str(), "r");
  ASSERT_NE(peer, nullptr);
  ASSERT_EQ(tprc_poll(30000), 0);
  EXPECT_EQ(tprc_command(), 19);
  ASSERT_EQ(tprc_build_begin(19), 0);
  tprc_build_set_i64("State", 1);
  tprc_build_set_str("Uri", "/film.mkv");
  char json[512];
  size_t jlen;
  ASSERT_EQ(tprc_build_finish(json, sizeof json, &jlen), 0);
  uint8_t dgram[1024];
  size_t len;
  ASSERT_EQ(tprc_encode(json, dgram, sizeof dgram, &len), 0);
  ASSERT_EQ(tprc_send_to(tprc_last_peer(), dgram, len), 0);
  char line[1024] = {0};
  ASSERT_NE(fgets(line, sizeof line, peer), nullptr);
  EXPECT_EQ(pclose(peer), 0);
  // Python's print adds the newline.
  EXPECT_EQ(std::string(line), std::string(json) + "\n");
}

// State behind the callbacks in HostTransport, which reach it through the user pointer.
struct FakeTransport {
  int binds = 0, closes = 0;
  std::string last_sent;
  int sent_peer = -2;
  std::string next;
  // What recv returns: positive delivers next, 0 stands for a timeout and a negative value for a
  // failure.
  int recv_rc = 1;
};

TEST_F(TprcEndpoint, HostTransport) {
  // Static because the transport keeps a pointer to it; the assignment below resets it if the test
  // runs again.
  static FakeTransport f;
  f = FakeTransport();
  tprc_transport t{};
  t.user = &f;
  // Reporting port + 1 shows that the bound port comes from the callback: listening on 40 must
  // read back as 41. Port 7 plays the failing bind.
  t.bind = [](void* u, int port, int* bound) {
    ++static_cast<FakeTransport*>(u)->binds;
    *bound = port + 1;
    return port == 7 ? -1 : 0;
  };
  t.send = [](void* u, int peer, const uint8_t* d, size_t n) {
    auto* ft = static_cast<FakeTransport*>(u);
    ft->last_sent.assign(reinterpret_cast<const char*>(d), n);
    ft->sent_peer = peer;
    return peer == 9 ? -1 : 0;
  };
  // Ignores the timeout and always names peer 5. The text in next has to fit the caller's buffer.
  t.recv = [](void* u, int, uint8_t* buf, size_t cap, size_t* len, int* peer) {
    auto* ft = static_cast<FakeTransport*>(u);
    if (ft->recv_rc <= 0) return ft->recv_rc;
    std::memcpy(buf, ft->next.data(), ft->next.size());
    *len = ft->next.size();
    *peer = 5;
    return 1;
  };
  t.close = [](void* u) { ++static_cast<FakeTransport*>(u)->closes; };
  tprc_set_transport(&t);
  EXPECT_EQ(tprc_listen(7), 10);
  ASSERT_EQ(tprc_listen(40), 0);
  EXPECT_EQ(tprc_listen_bound_port(), 41);
  f.next = R"({"Command":"Lock"})";
  EXPECT_EQ(tprc_poll(0), 0);
  EXPECT_EQ(tprc_command(), 31);
  EXPECT_EQ(tprc_last_peer(), 5);
  static int refused = 5;
  tprc_set_peer_filter([](int peer, void* ctx) { return peer == *static_cast<int*>(ctx) ? 1 : 0; }, &refused);
  // The same body was accepted a moment ago, so the filter also applies to peer numbers chosen by
  // a host transport.
  EXPECT_EQ(tprc_poll(0), 8);
  f.recv_rc = 0;
  EXPECT_EQ(tprc_poll(0), 11);
  f.recv_rc = -1;
  EXPECT_EQ(tprc_poll(0), 10);
  EXPECT_EQ(tprc_send_to(3, reinterpret_cast<const uint8_t*>("hi"), 2), 0);
  EXPECT_EQ(f.last_sent, "hi");
  // Sending moves the last peer as well: it was 5 after the polls.
  EXPECT_EQ(tprc_last_peer(), 3);
  EXPECT_EQ(tprc_send_to(9, reinterpret_cast<const uint8_t*>("hi"), 2), 10);
  EXPECT_EQ(tprc_stop(), 0);
  EXPECT_EQ(f.closes, 1);
}

}  // namespace
