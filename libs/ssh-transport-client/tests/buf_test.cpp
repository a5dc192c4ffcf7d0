// Wire buffers, cursors, name-lists and the platform layer.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "tpssh/buf.h"
#include "tpssh/plat.h"

namespace {

std::vector<uint8_t> bytes(const wbuf& b) { return std::vector<uint8_t>(b.data, b.data + b.len); }

TEST(SshBuf, MpintEncodings) {
  struct Case {
    std::vector<uint8_t> in, out;
  } cases[] = {
      {{}, {0, 0, 0, 0}},
      {{0, 0, 0}, {0, 0, 0, 0}},
      {{0x80}, {0, 0, 0, 2, 0x00, 0x80}},
      {{0x00, 0x7f}, {0, 0, 0, 1, 0x7f}},
      {{0x00, 0x00, 0xff, 0x01}, {0, 0, 0, 3, 0x00, 0xff, 0x01}},
      {{0x12, 0x34}, {0, 0, 0, 2, 0x12, 0x34}},
  };
  for (const auto& c : cases) {
    wbuf b;
    wb_init(&b, 0);
    wb_mpint(&b, c.in.data(), c.in.size());
    EXPECT_EQ(bytes(b), c.out);
    // And back: the cursor gives the magnitude without leading zeros.
    rbuf r;
    rb_init(&r, b.data, b.len);
    size_t n = 99;
    const uint8_t* p = rb_mpint(&r, &n);
    ASSERT_NE(p, nullptr);
    size_t skip = 0;
    while (skip < c.in.size() && c.in[skip] == 0) ++skip;
    EXPECT_EQ(std::vector<uint8_t>(p, p + n), std::vector<uint8_t>(c.in.begin() + skip, c.in.end()));
    wb_free(&b);
  }
}

TEST(SshBuf, CeilingIsStickyUntilReset) {
  wbuf b;
  wb_init(&b, 16);
  wb_put(&b, "0123456789abcdef", 16);
  EXPECT_EQ(b.failed, 0u);
  EXPECT_EQ(b.len, 16u);
  EXPECT_LE(b.cap, 16u);
  wb_u8(&b, 'x');
  EXPECT_EQ(b.failed, 1u);
  EXPECT_EQ(b.len, 16u);
  wb_reset(&b);  // clears the flag, keeps the block
  EXPECT_EQ(b.failed, 0u);
  wb_u32(&b, 0x01020304);
  wb_u64(&b, 0x05060708090a0b0cull);
  EXPECT_EQ(bytes(b), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
  EXPECT_EQ(wb_reserve(&b, 5), -1);
  EXPECT_EQ(b.failed, 1u);
  wb_free(&b);
  EXPECT_EQ(b.data, nullptr);

  wbuf d;
  wb_init(&d, 0);
  EXPECT_EQ(d.max, WB_DEFAULT_MAX);
  wb_str(&d, "", 0);  // the length goes out even for an empty string
  wb_cstr(&d, "ab");
  EXPECT_EQ(bytes(d), (std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 0, 2, 'a', 'b'}));
  wb_consume(&d, 4);
  EXPECT_EQ(bytes(d), (std::vector<uint8_t>{0, 0, 0, 2, 'a', 'b'}));
  wb_consume(&d, 100);
  EXPECT_EQ(d.len, 0u);
  std::vector<uint8_t> big(100000, 7);
  wb_put(&d, big.data(), big.size());
  EXPECT_EQ(bytes(d), big);
  wb_free(&d);
}

std::vector<uint8_t> sshstr(const std::string& s) {
  std::vector<uint8_t> v = {uint8_t(s.size() >> 24), uint8_t(s.size() >> 16), uint8_t(s.size() >> 8),
                            uint8_t(s.size())};
  v.insert(v.end(), s.begin(), s.end());
  return v;
}

TEST(SshBuf, CursorStringsAndFailures) {
  char dst[64];
  struct Case {
    std::vector<uint8_t> in;
    int rc;
  } cases[] = {
      {sshstr(std::string(63, 'a')), 0},
      {sshstr(std::string(64, 'a')), -1},
      {sshstr(std::string("a\0b", 3)), -1},
      {{0, 0, 0, 9, 'a'}, -1},  // shorter than its length
      {{0, 0}, -1},
  };
  for (const auto& c : cases) {
    rbuf r;
    rb_init(&r, c.in.data(), c.in.size());
    strcpy(dst, "junk");
    EXPECT_EQ(rb_cstr(&r, dst, sizeof dst), c.rc);
    if (c.rc == 0) {
      EXPECT_EQ(strlen(dst), 63u);
    } else {
      EXPECT_STREQ(dst, "");
      EXPECT_EQ(r.failed, 1u);
      EXPECT_EQ(rb_left(&r), 0u);
    }
  }

  const uint8_t mp[] = {0, 0, 0, 3, 0, 0, 5, 0, 0, 0, 1, 0x80};
  rbuf r;
  rb_init(&r, mp, sizeof mp);
  size_t n = 0;
  const uint8_t* p = rb_mpint(&r, &n);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(n, 1u);
  EXPECT_EQ(p[0], 5);
  EXPECT_EQ(rb_mpint(&r, &n), nullptr);  // negative
  EXPECT_EQ(rb_u32(&r), 0u);             // and the cursor stays failed

  const uint8_t mix[] = {7, 1, 0, 0, 0, 0, 2, 0xaa, 0xbb};
  rb_init(&r, mix, sizeof mix);
  EXPECT_EQ(rb_u8(&r), 7);
  EXPECT_EQ(rb_bool(&r), 1);
  EXPECT_EQ(rb_bool(&r), 0);
  p = rb_str(&r, &n);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(n, 2u);
  EXPECT_EQ(rb_left(&r), 0u);
  EXPECT_EQ(rb_raw(&r, 1), nullptr);
  EXPECT_EQ(rb_left(&r), 0u);
  EXPECT_EQ(r.failed, 1u);
}

TEST(SshBuf, NameListChoice) {
  struct Case {
    const char *client, *server, *want;
  } cases[] = {
      {"a,b,c", "c,b", "b"},
      {"a,b,c", "b2", nullptr},
      {"b2", "b", nullptr},
      {"", "a", nullptr},
      {"x,aes128-ctr", "aes256-ctr,aes128-ctr", "aes128-ctr"},
      {"a,,b", "b,", "b"},
  };
  for (const auto& c : cases) {
    char out[64];
    int rc = nl_pick(c.client, strlen(c.client), c.server, out, sizeof out);
    if (c.want) {
      EXPECT_EQ(rc, 0) << c.client << " / " << c.server;
      EXPECT_STREQ(out, c.want);
    } else {
      EXPECT_EQ(rc, -1) << c.client << " / " << c.server;
    }
  }
  char tiny[4];
  EXPECT_EQ(nl_pick("abcd,ab", 7, "abcd,ab", tiny, sizeof tiny), 0);  // too long for the output: skipped
  EXPECT_STREQ(tiny, "ab");
  const char* l = "curve25519-sha256,ext-info-c";
  EXPECT_EQ(nl_contains(l, strlen(l), "ext-info-c"), 1);
  EXPECT_EQ(nl_contains(l, strlen(l), "curve25519"), 0);
  EXPECT_EQ(nl_contains(l, 17, "curve25519-sha256"), 1);
}

TEST(SshPlat, PollSocketsClockAndThreads) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  EXPECT_EQ(plat_sock_nonblock(sv[0]), 0);
  EXPECT_EQ(plat_poll1(sv[0], 1, 0), 0);  // nothing to read yet
  EXPECT_EQ(plat_poll1(sv[0], 2, 100) & 2, 2);
  char c;
  EXPECT_EQ(read(sv[0], &c, 1), -1);
  EXPECT_EQ(plat_would_block(), 1);
  plat_sock_close(sv[1]);
  EXPECT_EQ(plat_poll1(sv[0], 1, 100) & 1, 1);  // hang-up counts as readable
  // The peer is gone: a send fails instead of raising SIGPIPE.
  EXPECT_LT(plat_send(sv[0], "x", 1), 0);
  plat_sock_close(sv[0]);
  plat_sock_close(-1);

  uint64_t t0 = plat_now_ms();
  plat_sleep_ms(20);
  EXPECT_GE(plat_now_ms() - t0, 19u);

  pthread_mutex_t m;
  plat_mutex_init_shared(&m);
  ASSERT_EQ(pthread_mutex_lock(&m), 0);
  ASSERT_EQ(pthread_mutex_lock(&m), 0);  // recursive
  pthread_mutex_unlock(&m);
  pthread_mutex_unlock(&m);
  pthread_mutex_destroy(&m);

  static int ran = 0;
  pthread_t t;
  ASSERT_EQ(plat_thread_start(&t, [](void*) -> void* { ran = 1; return nullptr; }, nullptr, 0), 0);
  plat_thread_join(t);
  EXPECT_EQ(ran, 1);
}

}  // namespace
