/*
 * Tests the keyed version 2 datagrams: key registration, building and verifying fragments, the
 * replay window, reassembly, sending and pairing. The library keeps its state per process, so a
 * real peer runs in a forked child whose fragments come back through a pipe and are then decoded
 * in the parent. Where a test needs chosen counters or indices, it builds single fragments by hand
 * with the same secret. Time comes from a fake clock that tests move forward themselves, so
 * timeouts, lockouts and expiry need no waiting.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "keys.h"
#include "support.h"
#include "tpjson.h"

namespace {

// 32 bytes 0..31.
const char* const kSecret = "AAUIAtANDqtOTPzRFC1OWrPPAwXKESOQNOeeKrhjHt1=";

// Milliseconds, as the division by 1000 for g_base shows.
uint64_t g_now = 0;
uint64_t g_base = 0;  // seconds of g_now when the test began
uint64_t fake_clock() { return g_now; }

class TprcLevel2 : public Tprc {
 protected:
  void SetUp() override {
    Tprc::SetUp();
    // Pairing failures outlive a test; run in one process, each test starts far past
    // the previous one's lockout and ends that history with one accepted offer.
    static uint64_t next = 5000000;
    // Starts lie 1000000000 ms apart, far more than the 60 s lockout and the 300 s offer life
    // tested below. The next start is static because gtest makes a new fixture object for each
    // test.
    g_now = next;
    next += 1000000000;
    tprc_v2_set_clock(fake_clock);
    char buf[512];
    ASSERT_EQ(tprc_v2_begin_pairing("setup", buf, sizeof buf), 0);
    ASSERT_EQ(tprc_v2_accept_pairing(buf, 1), 0);
    // Accepting the offer registered a key, while tests expect to begin without one, so the base
    // setup runs a second time.
    Tprc::SetUp();
    g_base = g_now / 1000;
  }
};

int decode_str(const std::string& d) { return decode(d); }

// The other endpoint, in a child process with its own copy of the library's state:
// `body` runs there and every fragment it sends comes back in order.
std::vector<std::string> from_child(const std::function<void(tprc_v2_send_fn, void*)>& body) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    // The fork copied the parent's keys and pending pairing. They are dropped so that the child
    // acts as a separate endpoint; otherwise it could recognise the parent's own offer as one it
    // had made.
    tprc_v2_reset_keys();
    tprc_v2_pairing_forget_pending_for_test();
    auto to_pipe = [](void* user, const uint8_t* d, size_t n, int, int) -> int {
      int fd = *static_cast<int*>(user);
      // A pipe keeps no message boundaries, so each fragment is preceded by its length, in host
      // byte order since both ends run on the same machine.
      uint32_t len = uint32_t(n);
      if (write(fd, &len, 4) != 4 || write(fd, d, n) != ssize_t(n)) return -1;
      return 0;
    };
    body(to_pipe, &fds[1]);
    close(fds[1]);
    // _exit keeps the child from returning into the test runner and from flushing stdio buffers
    // copied from the parent. The bodies use codes 3, 4 and 5 to mark the step that failed.
    _exit(0);
  }
  // The parent has to close its copy of the write end, or the read loop below would never see end
  // of file.
  close(fds[1]);
  std::vector<std::string> out;
  for (;;) {
    uint32_t len;
    if (read(fds[0], &len, 4) != 4) break;
    std::string d(len, '\0');
    size_t got = 0;
    // A read may return less than was asked for, so it repeats until the whole fragment is there.
    while (got < len) {
      ssize_t r = read(fds[0], &d[got], len - got);
      if (r <= 0) break;
      got += size_t(r);
    }
    out.push_back(d);
  }
  close(fds[0]);
  int status = 0;
  // Waits only after the pipe is drained: a child blocked on a full pipe could not exit.
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  return out;
}

// Messages sent by sender id 1 to id 2.
std::vector<std::string> sent_by_one(const std::vector<std::string>& jsons) {
  // Each call forks a new child that registers its key afresh, so counters start again at 1, which
  // makes a second call handy for provoking a replay. 77 is the key tag that shows up in the
  // header.
  return from_child([&](tprc_v2_send_fn fn, void* user) {
    if (tprc_v2_register_key(1, kSecret, 77) != 0) _exit(3);
    for (const std::string& j : jsons)
      if (tprc_v2_send(j.c_str(), 2, fn, user) != 0) _exit(4);
  });
}

// A fragment of sender 1 built by hand, with the key peers derive from kSecret.
std::string crafted(uint64_t counter, uint32_t msg, uint32_t index, uint32_t count, const std::string& payload) {
  uint8_t secret[32], key_a[32], key_b[32];
  for (int i = 0; i < 32; ++i) secret[i] = uint8_t(i);
  tprc::derive_direction_keys(secret, 32, key_a, key_b);
  // A fragment is 61 bytes longer than its payload.
  std::vector<uint8_t> out(payload.size() + 61);
  size_t len = 0;
  EXPECT_EQ(tprc_v2_build_datagram(9, 1, counter, msg, index, count,
                                   reinterpret_cast<const uint8_t*>(payload.data()), payload.size(), key_a,
                                   out.data(), out.size(), &len),
            0);
  // Each direction has its own key: what sender 1 signs verifies under key_a and must fail under
  // key_b.
  EXPECT_EQ(tprc_v2_verify_datagram(out.data(), len, key_a), 0);
  EXPECT_EQ(tprc_v2_verify_datagram(out.data(), len, key_b), -1);
  return std::string(reinterpret_cast<char*>(out.data()), len);
}

// Reads four bytes, most significant first. The casts to uint8_t matter: where char is signed, a
// byte such as 0xff would otherwise be sign-extended and spoil the higher bytes.
uint32_t be32(const std::string& d, size_t off) {
  return uint32_t(uint8_t(d[off])) << 24 | uint32_t(uint8_t(d[off + 1])) << 16 | uint32_t(uint8_t(d[off + 2])) << 8 |
         uint8_t(d[off + 3]);
}

TEST_F(TprcLevel2, MessageFromOtherEndpoint) {
  auto frags = sent_by_one({R"({"Command":"Ping","Uri":"/x"})"});
  ASSERT_EQ(frags.size(), 1u);
  const std::string& f = frags[0];
  EXPECT_EQ(f[0], 2);
  EXPECT_EQ(be32(f, 1), 77u);  // key tag
  EXPECT_EQ(be32(f, 5), 1u);   // sender
  EXPECT_EQ(be32(f, 25), f.size() - 61);
  EXPECT_EQ(decode_str(f), 4);  // no key here yet: read as a plain datagram
  ASSERT_EQ(tprc_v2_register_key(2, kSecret, 0), 0);
  EXPECT_EQ(tprc_v2_key_registered(), 1);
  // Static because a lambda passed as a plain function pointer cannot capture locals; it is
  // cleared in case the test runs again in the same process.
  static std::vector<uint64_t> seen;
  seen.clear();
  // Packs sender and counter into one number: sender 1 with counter 1 gives 1001.
  tprc_v2_set_counter_sink([](void*, uint32_t sender, uint64_t counter, uint32_t) { seen.push_back(sender * 1000 + counter); },
                           nullptr);
  ASSERT_EQ(decode_str(f), 0);
  EXPECT_EQ(tprc_negotiated_level(), 2);
  EXPECT_EQ(tprc_command(), 17);
  EXPECT_STREQ(tprc_uri(), "/x");
  EXPECT_EQ(seen, std::vector<uint64_t>{1001});
  // The shared secret of plain datagrams does not apply to authenticated messages.
  tprc_set_shared_secret("plain-secret");
  EXPECT_EQ(decode_str(sent_by_one({R"({"Command":"Play"})"})[0]), 14);  // its counter 1 was seen
}

TEST_F(TprcLevel2, ThreeFragmentsReassemble) {
  // A text whose stream is exactly 3000 bytes.
  std::string json;
  uint32_t x = 12345;
  std::string blob;
  const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // Pseudo-random characters from a 64-letter alphabet carry about 6 bits each, so 3700 of them
  // compress to roughly 2800 bytes, a little short of the goal.
  for (int i = 0; i < 3700; ++i) blob += alphabet[((x = x * 1103515245u + 12345u) >> 16) & 63];
  // Adds one character at a time until the compressed stream is exactly 3000 bytes; the assertion
  // ends the loop should the size jump past that.
  for (;;) {
    blob += alphabet[((x = x * 1103515245u + 12345u) >> 16) & 63];
    json = R"({"Command":"PlayList","Blob":")" + blob + "\"}";
    size_t n = zlib_stream(json).size();
    if (n == 3000) break;
    ASSERT_LT(n, 3000u);
  }
  auto frags = sent_by_one({json});
  ASSERT_EQ(frags.size(), 3u);
  // 3000 bytes split as 1411 + 1411 + 178, with 61 bytes added to each part.
  EXPECT_EQ(frags[0].size(), 1411u + 61);
  EXPECT_EQ(frags[1].size(), 1411u + 61);
  EXPECT_EQ(frags[2].size(), 178u + 61);
  ASSERT_EQ(tprc_v2_register_key(2, kSecret, 0), 0);
  // 15 reports that a fragment yielded no message yet; only the one that completes the message
  // returns 0.
  EXPECT_EQ(decode_str(frags[0]), 15);
  EXPECT_TRUE(has_warning("v2-waiting (msg "));
  EXPECT_EQ(tprc_v2_reassembly_pending(), 1);
  EXPECT_EQ(decode_str(frags[1]), 15);
  // The warning counts from 1, so index 1 of 3 reads 2/3.
  EXPECT_NE(warnings().at(0).find(" frag 2/3)"), std::string::npos);
  ASSERT_EQ(decode_str(frags[2]), 0);
  EXPECT_EQ(tprc_v2_reassembly_pending(), 0);
  EXPECT_EQ(tprc_result_json(), json);
  EXPECT_EQ(tprc_playlist_count(), 0);
}

TEST_F(TprcLevel2, RefusedFragments) {
  auto frags = sent_by_one({R"({"Command":1})", R"({"Command":2})", R"({"Command":3})", R"({"Command":4})"});
  ASSERT_EQ(frags.size(), 4u);
  ASSERT_EQ(tprc_v2_register_key(2, kSecret, 0), 0);

  // Flipped bits anywhere: refused, and the replay window is left alone.
  for (size_t pos : {size_t(9), size_t(30), frags[0].size() - 1}) {
    std::string bad = frags[0];
    bad[pos] ^= 0x10;
    EXPECT_EQ(decode_str(bad), 7) << pos;
  }
  std::string bad_len = frags[0];
  // Byte 28 is the low byte of the length field at offset 25. A length that disagrees with the
  // datagram's size gives 13, malformed, not 7 as for a failed authentication.
  bad_len[28] ^= 1;
  EXPECT_EQ(decode_str(bad_len), 13);
  // One byte less than the 61 that even an empty payload needs.
  EXPECT_EQ(decode_str(frags[0].substr(0, 60)), 13);

  // Counters 1, 3, 2 are all fresh; 1 again is a replay.
  EXPECT_EQ(decode_str(frags[0]), 0);
  EXPECT_EQ(decode_str(frags[2]), 0);
  EXPECT_EQ(decode_str(frags[1]), 0);
  EXPECT_EQ(tprc_command(), 2);
  EXPECT_EQ(decode_str(frags[0]), 14);
  EXPECT_TRUE(has_warning("v2-replay (sender 1 counter 1)"));
  EXPECT_STREQ(tprc_last_error(), "ERR_REPLAY");
  EXPECT_EQ(tprc_command(), 2);  // the refused one changed nothing

  std::string stream = zlib_stream(R"({"Command":5})");
  // Counter 0 is stale even though it lies only 3 below the highest one seen; senders count from
  // 1.
  EXPECT_EQ(decode_str(crafted(0, 50, 0, 1, stream)), 14);
  EXPECT_TRUE(has_warning("v2-replay-stale (sender 1 counter 0)"));
  // Moves the top of the window to 100, so counters down to 37 can still be accepted; 30 lies 70
  // below and is stale.
  EXPECT_EQ(decode_str(crafted(100, 51, 0, 1, stream)), 0);
  EXPECT_EQ(decode_str(crafted(30, 52, 0, 1, stream)), 14);
  EXPECT_TRUE(has_warning("v2-replay-stale (sender 1 counter 30)"));
  EXPECT_EQ(decode_str(crafted(37, 53, 0, 1, stream)), 0);  // 63 below: still in the window
  EXPECT_EQ(decode_str(frags[3]), 14);                      // counter 4 now lies 96 below

  // Fragments out of order.
  std::string big(3000, 'z');
  // A message has to begin with index 0. This fragment is dropped and nothing stays pending, yet
  // the result is still 15, so only the warning tells it from an ordinary wait.
  EXPECT_EQ(decode_str(crafted(101, 60, 1, 3, big.substr(0, 1411))), 15);
  EXPECT_TRUE(has_warning("v2-frag-out-of-order (msg 60 idx 1)"));
  EXPECT_EQ(tprc_v2_reassembly_pending(), 0);
  // A short middle fragment makes the next index wrong.
  EXPECT_EQ(decode_str(crafted(102, 61, 0, 3, big.substr(0, 1000))), 15);
  EXPECT_EQ(decode_str(crafted(103, 61, 1, 3, big.substr(0, 1411))), 15);
  EXPECT_TRUE(has_warning("v2-frag-out-of-order (msg 61 idx 1)"));
  // Another count for a message in progress starts it afresh.
  EXPECT_EQ(decode_str(crafted(104, 62, 0, 3, big.substr(0, 1411))), 15);
  EXPECT_EQ(decode_str(crafted(105, 62, 0, 1, stream)), 0);
  EXPECT_EQ(tprc_v2_reassembly_pending(), 0);
  // Index not below count, count 0.
  std::string wrong = crafted(106, 63, 0, 1, stream);
  // Bytes 22 and 24 are the low bytes of index and count. Changing them after signing also breaks
  // the authentication, but the result is 13 and not 7: the range of these fields decides.
  wrong[22] = 1;  // index 1 of 1
  EXPECT_EQ(decode_str(wrong), 13);
  wrong[22] = 0;
  wrong[24] = 0;  // count 0
  EXPECT_EQ(decode_str(wrong), 13);
}

TEST_F(TprcLevel2, ReassemblyLimits) {
  tprc_v2_set_clock(fake_clock);
  ASSERT_EQ(tprc_v2_register_key(2, kSecret, 0), 0);
  std::string part(1411, 'p');
  uint64_t counter = 1;
  // Sends only the first of two fragments for each of four messages, which fills the reassembly
  // slots. A fifth message is then turned away, again with 15 and a warning.
  for (uint32_t m = 1; m <= 4; ++m) EXPECT_EQ(decode_str(crafted(counter++, m, 0, 2, part)), 15);
  EXPECT_EQ(tprc_v2_reassembly_pending(), 4);
  EXPECT_EQ(decode_str(crafted(counter++, 5, 0, 2, part)), 15);
  EXPECT_TRUE(has_warning("v2-reassembly-full"));
  // The four waiting messages are now 10001 ms old. The next fragment to arrive clears them out
  // and takes a slot itself, leaving one pending.
  g_now += 10001;
  EXPECT_EQ(decode_str(crafted(counter++, 5, 0, 2, part)), 15);
  EXPECT_TRUE(has_warning("v2-reassembly-timeout (msg 1)"));
  EXPECT_TRUE(has_warning("v2-reassembly-timeout (msg 4)"));
  EXPECT_EQ(tprc_v2_reassembly_pending(), 1);

  // More than 131072 bytes in one message.
  std::string chunk(1411, 'q');
  int rc = 0;
  uint32_t i = 0;
  for (; i < 100 && rc != 15 + 100; ++i) {
    rc = decode_str(crafted(counter++, 9, i, 100, chunk));
    // The overflow is recognised by its warning, before the result is checked.
    if (has_warning("v2-reassembly-overflow")) break;
    ASSERT_EQ(rc, 15);
  }
  EXPECT_TRUE(has_warning("v2-reassembly-overflow (msg 9 > 131072 B)"));
  // 131072 / 1411 is 92: fragments 0 to 91 hold 129812 bytes, and fragment 92 would bring the
  // total to 131223.
  EXPECT_EQ(i, 131072u / 1411);

  // A reassembled message above 65536 bytes is too large for the body decoder.
  tprc_v2_reset_keys();
  ASSERT_EQ(tprc_v2_register_key(2, kSecret, 0), 0);
  std::string msg = "{" + std::string(70000, ' ');
  counter = 1;
  // 70001 bytes make 50 fragments, the last one holding 862. That is below the reassembly limit,
  // so the message is completed and only then refused for its size.
  for (uint32_t k = 0; k * 1411 < msg.size(); ++k) {
    size_t n = std::min<size_t>(1411, msg.size() - k * 1411);
    rc = decode_str(crafted(counter++, 20, k, uint32_t((msg.size() + 1410) / 1411), msg.substr(k * 1411, n)));
  }
  EXPECT_EQ(rc, 6);
}

TEST_F(TprcLevel2, LegacyAndKeys) {
  EXPECT_EQ(tprc_v2_register_key(1, "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHg==", 0), 1);  // 31 bytes
  EXPECT_EQ(tprc_v2_register_key(1, "", 0), 1);
  EXPECT_EQ(tprc_v2_register_key(1, nullptr, 0), 1);
  EXPECT_EQ(tprc_v2_register_key(1, "AAEC*wQF", 0), 1);
  // None of the refused registrations left a key behind, so there is no next counter; it becomes 1
  // with the first accepted key.
  EXPECT_EQ(tprc_v2_next_counter(), 0u);
  // Line breaks, spaces and padding are skipped.
  EXPECT_EQ(tprc_v2_register_key(1, "AAECAwQFBgcICQoLDA0O\nDxAREhMUFRYXGBkaGxwdHh8 =", 0), 0);
  EXPECT_EQ(tprc_v2_next_counter(), 1u);
  // Together with id 1 this fills the four key slots, which is why id 5 is refused while id 3 can
  // be registered again.
  for (uint32_t id = 2; id <= 4; ++id) EXPECT_EQ(tprc_v2_register_key(id, kSecret, 0), 0);
  EXPECT_EQ(tprc_v2_register_key(5, kSecret, 0), 1);
  EXPECT_EQ(tprc_v2_register_key(3, kSecret, 0), 0);  // replaces its own slot
  // While a key is registered, a plain message is refused with 13 unless legacy is allowed. Once
  // the keys are reset, it is accepted even with legacy off.
  EXPECT_EQ(decode(R"({"Command":1})"), 13);
  tprc_allow_legacy(1);
  EXPECT_EQ(decode(R"({"Command":1})"), 0);
  EXPECT_EQ(tprc_negotiated_level(), 0);
  tprc_v2_reset_keys();
  EXPECT_EQ(tprc_v2_key_registered(), 0);
  tprc_allow_legacy(0);
  EXPECT_EQ(decode(R"({"Command":1})"), 0);

  char code[7];
  // Six digits and the terminator need 7 bytes.
  EXPECT_EQ(tprc_v2_pairing_code(kSecret, code, 6), 1);
  ASSERT_EQ(tprc_v2_pairing_code(kSecret, code, 7), 0);
  // The code comes from bytes 24 to 27 of the secret, read most significant first: 0x18191a1b is
  // 404298267, and its last six digits are the code.
  EXPECT_STREQ(code, "298267");  // 0x18191a1b % 1000000
  EXPECT_EQ(tprc_v2_pairing_code("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gIQ==", code, 7), 1);  // 34 bytes
  EXPECT_EQ(tprc_v2_pairing_code("A", code, 7), 1);
}

TEST_F(TprcLevel2, BuildAndSendErrors) {
  uint8_t key[32] = {1};
  uint8_t out[2000];
  size_t len;
  uint8_t payload[10] = {0};
  // The index has to be below the count, and the count between 1 and 65535.
  EXPECT_EQ(tprc_v2_build_datagram(0, 1, 1, 1, 1, 1, payload, 10, key, out, sizeof out, &len), 1);
  EXPECT_EQ(tprc_v2_build_datagram(0, 1, 1, 1, 0, 0, payload, 10, key, out, sizeof out, &len), 1);
  EXPECT_EQ(tprc_v2_build_datagram(0, 1, 1, 1, 0, 65536, payload, 10, key, out, sizeof out, &len), 1);
  // 10 bytes of payload need 71 bytes of output, so 70 is refused and 71 is just enough.
  EXPECT_EQ(tprc_v2_build_datagram(0, 1, 1, 1, 0, 1, payload, 10, key, out, 70, &len), 1);
  EXPECT_EQ(tprc_v2_build_datagram(0, 1, 1, 1, 0, 1, payload, 10, key, out, 71, &len), 0);
  EXPECT_EQ(tprc_v2_build_datagram(0, 1, 1, 1, 0, 1, payload, 10, nullptr, out, 71, &len), 1);
  // 65476 + 61 makes 65537 bytes, refused for its size with 6 although the output buffer has room.
  std::vector<uint8_t> huge(65476);
  std::vector<uint8_t> big_out(70000);
  EXPECT_EQ(tprc_v2_build_datagram(0, 1, 1, 1, 0, 1, huge.data(), huge.size(), key, big_out.data(), big_out.size(),
                                   &len),
            6);
  EXPECT_EQ(tprc_v2_verify_datagram(out, 71, key), 0);
  EXPECT_EQ(tprc_v2_verify_datagram(out, 70, key), -1);

  auto ok = [](void*, const uint8_t*, size_t, int, int) { return 0; };
  EXPECT_EQ(tprc_v2_send(R"({"Command":1})", 2, ok, nullptr), 13);
  // The id registered is the endpoint's own: the child registers 1 and sends to 2, so here, as id
  // 2, sending works towards 1 but not towards 2.
  ASSERT_EQ(tprc_v2_register_key(2, kSecret, 0), 0);
  EXPECT_EQ(tprc_v2_send(R"({"Command":1})", 2, ok, nullptr), 13);  // no key for another id
  EXPECT_EQ(tprc_v2_send(nullptr, 1, ok, nullptr), 1);
  EXPECT_EQ(tprc_v2_send(R"({"Command":1})", 1, nullptr, nullptr), 1);

  // A send that fails is reported, and no further fragment goes out.
  static int calls = 0;
  calls = 0;
  auto fails = [](void*, const uint8_t*, size_t, int, int) {
    ++calls;
    return -1;
  };
  std::string json = R"({"Command":1,"b":")";
  uint32_t x = 7;
  // Random letters keep the text from compressing well, so that it still needs three fragments.
  for (int i = 0; i < 5000; ++i) json += char('a' + ((x = x * 1664525u + 1013904223u) >> 24) % 26);
  json += "\"}";
  EXPECT_EQ(tprc_v2_send(json.c_str(), 1, fails, nullptr), 10);
  EXPECT_STREQ(tprc_last_error(), "ERR_BIND");
  EXPECT_EQ(calls, 1);
  // The failed fragment used up counter 1, so a later send cannot reuse a number that may already
  // have gone out.
  EXPECT_EQ(tprc_v2_next_counter(), 2u);
  static std::vector<int> counts;
  counts.clear();
  auto counting = [](void*, const uint8_t*, size_t, int index, int count) {
    counts.push_back(index * 100 + count);
    return 0;
  };
  EXPECT_EQ(tprc_v2_send(json.c_str(), 1, counting, nullptr), 0);
  // index * 100 + count: fragments 0, 1 and 2, each out of 3. They take counters 2 to 4, which
  // leaves 5 as the next.
  EXPECT_EQ(counts, (std::vector<int>{3, 103, 203}));
  EXPECT_EQ(tprc_v2_next_counter(), 5u);
}

// Fragments travel between two endpoints over UDP.
TEST_F(TprcLevel2, OverUdpBetweenEndpoints) {
  // Listening starts before the fork so that the child knows the port and its datagrams wait in
  // the socket buffer; the parent polls only after the child has exited.
  ASSERT_EQ(tprc_listen(0), 0);
  int port = tprc_listen_bound_port();
  std::string blob(4000, 'x');
  uint32_t x = 99;
  const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (char& c : blob) c = alphabet[((x = x * 1103515245u + 12345u) >> 16) % 64];
  const std::string json = R"({"Command":"Seek","Position":42,"Blob":")" + blob + "\"}";
  const size_t fragments = (zlib_stream(json).size() + 1410) / 1411;
  ASSERT_GE(fragments, 2u);
  from_child([&](tprc_v2_send_fn, void*) {
    // Stops the listener inherited through the fork; the child sends from a socket of its own.
    tprc_stop();
    if (tprc_v2_register_key(1, kSecret, 1) != 0) _exit(3);
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(uint16_t(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    struct Ctx {
      int fd;
      sockaddr_in to;
    } ctx{fd, to};
    // The socket and the address travel through the user pointer, since a lambda used as a plain
    // function pointer cannot capture them.
    auto udp = [](void* u, const uint8_t* d, size_t n, int, int) -> int {
      auto* c = static_cast<Ctx*>(u);
      return sendto(c->fd, d, n, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&c->to), sizeof c->to) == ssize_t(n) ? 0 : -1;
    };
    if (tprc_v2_send(json.c_str(), 2, udp, &ctx) != 0) _exit(4);
    close(fd);
  });
  ASSERT_EQ(tprc_v2_register_key(2, kSecret, 0), 0);
  // Each poll takes one datagram, and all but the last give 15. They have to arrive in the order
  // sent, because a fragment out of order ends its message.
  for (size_t i = 0; i + 1 < fragments; ++i) ASSERT_EQ(tprc_poll(10000), 15);
  ASSERT_EQ(tprc_poll(10000), 0);
  EXPECT_EQ(tprc_last_peer(), 0);
  EXPECT_EQ(tprc_command(), 21);
  EXPECT_EQ(tprc_position(), 42u);
  EXPECT_EQ(tprc_negotiated_level(), 2);
}

std::string member(const std::string& offer, const char* key) {
  tpjson::Document d;
  EXPECT_TRUE(d.parse(offer));
  tpjson::Value v = d.root().get(key);
  if (v.is_str()) return std::string(v.get_str());
  // Numbers are returned as decimal text, so that callers can compare string and number members
  // alike.
  return std::to_string(v.get_uint());
}

// Leaves out device_id, which acceptance does not need, and escapes nothing, so the code and
// secret must be free of quotes and backslashes.
std::string offer_with(const std::string& code, const std::string& secret, uint64_t expires) {
  return "{\"code\":\"" + code + "\",\"secret_b64\":\"" + secret + "\",\"expires\":" + std::to_string(expires) + "}";
}

TEST_F(TprcLevel2, PairingBetweenEndpoints) {
  tprc_v2_set_clock(fake_clock);
  char buf[512];
  EXPECT_EQ(tprc_v2_begin_pairing("", buf, sizeof buf), 1);
  EXPECT_EQ(tprc_v2_begin_pairing("tv", buf, 10), 1);
  ASSERT_EQ(tprc_v2_begin_pairing("living \"room\"", buf, sizeof buf), 0);
  std::string offer = buf;
  EXPECT_EQ(member(offer, "device_id"), "living \"room\"");
  std::string secret = member(offer, "secret_b64");
  // 32 bytes in base64 take 44 characters; the last group holds only two bytes, hence the single
  // '='.
  EXPECT_EQ(secret.size(), 44u);
  EXPECT_EQ(secret.back(), '=');
  char code[7];
  ASSERT_EQ(tprc_v2_pairing_code(secret.c_str(), code, 7), 0);
  EXPECT_EQ(member(offer, "code"), code);
  EXPECT_EQ(member(offer, "expires"), std::to_string(g_base + 300));
  EXPECT_EQ(offer.rfind("{\"device_id\":", 0), 0u);

  // The other side never began a pairing: an offer that only agrees with itself
  // proves nothing there. It takes the key from the offer it was shown.
  auto frags = from_child([&](tprc_v2_send_fn fn, void* user) {
    tprc_v2_set_clock(fake_clock);
    if (tprc_v2_accept_pairing(offer.c_str(), 2) != 16) _exit(5);
    if (tprc_v2_register_key(2, secret.c_str(), 0) != 0) _exit(3);
    if (tprc_v2_send(R"({"Command":"Volume","Volume":0.25})", 1, fn, user) != 0) _exit(4);
  });
  ASSERT_EQ(frags.size(), 1u);
  // Id 3 is refused as a bad argument, and the pending offer stays usable: the next call still
  // succeeds.
  EXPECT_EQ(tprc_v2_accept_pairing(offer.c_str(), 3), 1);
  ASSERT_EQ(tprc_v2_accept_pairing(offer.c_str(), 1), 0);
  EXPECT_EQ(tprc_v2_key_registered(), 1);
  ASSERT_EQ(decode_str(frags[0]), 0);
  EXPECT_EQ(tprc_volume_permille(), 250);
  // The same offer again: its secret is spent.
  EXPECT_EQ(tprc_v2_accept_pairing(offer.c_str(), 1), 16);
  EXPECT_EQ(tprc_v2_accept_pairing(offer_with(code, secret, g_base + 300).c_str(), 1), 16);
}

TEST_F(TprcLevel2, PairingRefusals) {
  tprc_v2_set_clock(fake_clock);
  char buf[512];
  ASSERT_EQ(tprc_v2_begin_pairing("d", buf, sizeof buf), 0);
  std::string secret = member(buf, "secret_b64"), code = member(buf, "code");
  // Makes sure the wrong code differs even if the random one happens to be 000000.
  std::string wrong_code = code == "000000" ? "000001" : "000000";
  EXPECT_EQ(tprc_v2_accept_pairing("[1]", 1), 4);
  EXPECT_EQ(tprc_v2_accept_pairing("{", 1), 4);
  EXPECT_EQ(tprc_v2_accept_pairing(nullptr, 1), 1);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(tprc_v2_accept_pairing(offer_with(wrong_code, secret, g_base + 300).c_str(), 1), 16);
  // An empty object parses, so unlike the malformed offers above it counts as a failure. With the
  // four wrong codes it makes five and starts the lockout.
  EXPECT_EQ(tprc_v2_accept_pairing("{}", 1), 16);  // the fifth failure
  g_now += 59999;
  // Locked: even the right offer is refused without a look.
  EXPECT_EQ(tprc_v2_accept_pairing(offer_with(code, secret, g_base + 300).c_str(), 1), 16);
  // The lockout ends at 60000 ms exactly. The refusals have not used up the pending offer, which
  // is still well within its 300 s.
  g_now += 1;
  EXPECT_EQ(tprc_v2_accept_pairing(offer_with(code, secret, g_base + 300).c_str(), 1), 0);
  EXPECT_EQ(tprc_v2_key_registered(), 1);
}

TEST_F(TprcLevel2, PairingNotCountedAndExpiry) {
  tprc_v2_set_clock(fake_clock);
  char buf[512];
  ASSERT_EQ(tprc_v2_begin_pairing("d", buf, sizeof buf), 0);
  std::string secret = member(buf, "secret_b64"), code = member(buf, "code");
  std::string wrong_code = code == "000000" ? "000001" : "000000";
  for (int i = 0; i < 4; ++i) EXPECT_EQ(tprc_v2_accept_pairing(offer_with(wrong_code, secret, g_base + 300).c_str(), 1), 16);
  // Had these two counted on top of the four wrong codes, the correct offer below would meet a
  // lockout and get 16.
  EXPECT_EQ(tprc_v2_accept_pairing("7", 1), 4);  // malformed offers are not counted
  EXPECT_EQ(tprc_v2_accept_pairing("[]", 1), 4);
  EXPECT_EQ(tprc_v2_accept_pairing(offer_with(code, secret, g_base + 300).c_str(), 1), 0);

  // A pending offer expires after 300 s, whatever expiry an answer claims.
  ASSERT_EQ(tprc_v2_begin_pairing("d", buf, sizeof buf), 0);
  secret = member(buf, "secret_b64");
  code = member(buf, "code");
  g_now = (g_base + 301) * 1000;
  EXPECT_EQ(tprc_v2_accept_pairing(offer_with(code, secret, g_base + 300).c_str(), 1), 16);
  EXPECT_EQ(tprc_v2_accept_pairing(offer_with(code, secret, g_base + 99999).c_str(), 1), 16);

  // Without a pending pairing every offer is refused, however consistent.
  tprc_v2_pairing_forget_pending_for_test();
  char own[7];
  ASSERT_EQ(tprc_v2_pairing_code(kSecret, own, 7), 0);
  g_now = (g_base + 1000) * 1000;
  EXPECT_EQ(tprc_v2_accept_pairing(offer_with(own, kSecret, g_base + 1000).c_str(), 1), 16);
  // This is the fourth failure since the last accepted offer, one short of a lockout, so each 16
  // here is about the offer itself.
  EXPECT_EQ(tprc_v2_accept_pairing(offer_with(own, kSecret, g_base + 1000 + 421).c_str(), 1), 16);
}

}  // namespace
