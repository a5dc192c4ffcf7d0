/*
 * Pins the exact bytes the XDR writers produce, how the growable buffer and the reader behave once
 * they have failed, which base64 texts decode, and which RPC triples the procedure table admits.
 * The writers take the address of a buffer pointer, so the encoder tests use a small owner type
 * that holds a buffer together with such a pointer. Reader errors are compared by code: 1 for
 * truncated or malformed data, 2 for a length above the caller's limit.
 */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <string>

#include "nx.h"

namespace {

std::string bytes_of(const nbuf& b) { return std::string((const char*)b.data, b.length); }

// An Owned must not be copied: w in the copy would still point at the original's b.
struct Owned {
  nbuf b;
  nbuf* w = &b;
  Owned() { nbuf_init(&b); }
  ~Owned() { nbuf_free(&b); }
};

TEST(NfsXdr, EncodersPadToFourBytes) {
  Owned o;
  xe_opaque(&o.w, "abcde", 5);
  // The length is passed explicitly because the literal holds NUL bytes: 4 for the length word, 5
  // of data and 3 of padding make 12.
  EXPECT_EQ(bytes_of(o.b), std::string("\0\0\0\5abcde\0\0\0", 12));
  o.b.length = 0;
  xe_opaque(&o.w, "abcd", 4);
  EXPECT_EQ(bytes_of(o.b), std::string("\0\0\0\4abcd", 8));
  o.b.length = 0;
  // The high word goes first, so 2^32 + 2 becomes the words 1 and 2; the empty string adds just
  // its zero length word.
  xe_u64(&o.w, (uint64_t(1) << 32) + 2);
  xe_string(&o.w, "");
  EXPECT_EQ(bytes_of(o.b), std::string("\0\0\0\1\0\0\0\2\0\0\0\0", 12));
  EXPECT_EQ(o.b.data[o.b.length], 0);  // always NUL-terminated
}

TEST(NfsXdr, BufferGrowthAndFailure) {
  Owned o;
  // Even a put of zero bytes allocates, which is why data can be read as a C string right after
  // it.
  EXPECT_EQ(nbuf_put(&o.b, nullptr, 0), 0);
  EXPECT_EQ(o.b.capacity, 256u);
  EXPECT_STREQ((const char*)o.b.data, "");
  std::string big(1000, 'x');
  EXPECT_EQ(nbuf_puts(&o.b, big.c_str()), 0);
  // 1000 bytes plus the terminator need 1001, so 512 would not do.
  EXPECT_EQ(o.b.capacity, 1024u);
  // Setting the flag by hand reaches the failure path without exhausting memory.
  o.b.failed = 1;
  EXPECT_EQ(nbuf_put(&o.b, "a", 1), -1);
  xe_u32(&o.w, 7);
  EXPECT_EQ(o.b.length, 1000u);  // a failed buffer keeps what it has
}

TEST(NfsXdr, ReaderDecodesAndErrorsStick) {
  // Eight bytes of u64, a length of 3, "abc" with one padding byte, then the word 2: 20 bytes.
  const uint8_t rec[] = {0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 'a', 'b', 'c', 0, 0, 0, 0, 2};
  xdr_reader r;
  xd_init(&r, rec, sizeof rec);
  EXPECT_EQ(xd_u64(&r), (uint64_t(1) << 32) + 2);
  uint32_t n = 0;
  const uint8_t* p = xd_opaque(&r, &n, 64);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(n, 3u);
  EXPECT_EQ(memcmp(p, "abc", 3), 0);
  EXPECT_EQ(xd_bool(&r), 0);  // word 2 is no Boolean
  EXPECT_EQ(r.error, 1);
  size_t at = r.position;
  EXPECT_EQ(xd_u32(&r), 0u);
  // A zero-length read needs no data, yet it too returns null once an error is set.
  EXPECT_EQ(xd_opaque_fixed(&r, 0), nullptr);
  EXPECT_EQ(r.position, at);
}

TEST(NfsXdr, ReaderLimitsAndTruncation) {
  struct Case {
    std::string rec;
    uint32_t limit;
    int error;
  } cases[] = {
      {std::string("\0\0\0\x41", 4) + std::string(68, 'x'), 64, 2},  // length 65 above 64, data present
      {std::string("\0\0\0\x41", 4), 64, 2},                          // limit wins over truncation
      {std::string("\0\0\0\5abcde\0\0", 11), 64, 1},                  // ends inside the padding
      {std::string("\0\0\0\5abc", 7), 64, 1},
      {std::string("\0\0", 2), 64, 1},
      {std::string("\xff\xff\xff\xff", 4), 0xffffffffu, 1},  // huge length, no data
      {std::string("\0\0\0\5abcde\0\0\0", 12), 64, 0},
  };
  for (auto& c : cases) {
    xdr_reader r;
    xd_init(&r, c.rec.data(), c.rec.size());
    uint32_t n = 0;
    const uint8_t* p = xd_opaque(&r, &n, c.limit);
    EXPECT_EQ(r.error, c.error) << c.rec.size();
    EXPECT_EQ(p != nullptr, c.error == 0);
  }
}

TEST(NfsBase64, BothAlphabetsAndNoise) {
  struct Case {
    const char* text;
    int rc;
    std::string bytes;
  } cases[] = {
      {"", 0, ""},
      {"AAEC", 0, std::string("\0\1\2", 3)},
      {"+/+/", 0, "\xfb\xff\xbf"},
      {"-_-_", 0, "\xfb\xff\xbf"},
      {"-/+_", 0, "\xfb\xff\xbf"},
      {"aGVs\r\nbG8=", 0, "hello"},
      {"aG= Vs bG8", 0, "hello"},
      {"aGVsbA", 0, "hell"},  // missing padding is no error
      {"aGV*bG8=", -1, "he"}, // decoded bytes stay
  };
  for (auto& c : cases) {
    nbuf b;
    nbuf_init(&b);
    EXPECT_EQ(nx_b64dec(c.text, &b), c.rc) << c.text;
    EXPECT_EQ(std::string((const char*)b.data, b.length), c.bytes) << c.text;
    nbuf_free(&b);
  }
  // Lengths 0 to 4 cover each remainder modulo 3; four bytes, for example, give (4 + 2) / 3 * 4 =
  // 8 characters.
  for (std::string s : {std::string(), std::string("f"), std::string("fo"), std::string("foo"),
                        std::string("\xfb\xff\xbf\0", 4)}) {
    char* e = nx_b64enc(s.data(), s.size());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(strlen(e), (s.size() + 2) / 3 * 4);
    nbuf b;
    nbuf_init(&b);
    EXPECT_EQ(nx_b64dec(e, &b), 0);
    EXPECT_EQ(std::string((const char*)b.data, b.length), s);
    nbuf_free(&b);
    free(e);
  }
  // The encoder writes the standard alphabet with padding, although the decoder accepts both
  // alphabets.
  char* e = nx_b64enc("\xfb\xff", 2);
  EXPECT_STREQ(e, "+/8=");
  free(e);
}

TEST(NfsProcTable, OnlyReadOnlyTriples) {
  struct Case {
    uint32_t prog, vers, proc;
    int ok;
  } cases[] = {
      {100000, 2, 3, 1}, {100005, 3, 1, 1}, {100005, 3, 5, 1}, {100003, 3, 6, 1}, {100003, 3, 17, 1},
      {100003, 3, 4, 0},   // ACCESS
      {100003, 3, 7, 0},   // WRITE
      {100003, 3, 8, 0},   // CREATE
      {100003, 3, 12, 0},  // REMOVE
      {100003, 3, 21, 0},  // COMMIT
      {100003, 2, 1, 0},   // the version is part of the key
      {100005, 3, 2, 0},   // DUMP
      {100000, 2, 1, 0},   // SET
  };
  for (auto& c : cases) EXPECT_EQ(nx_proc_allowed(c.prog, c.vers, c.proc), c.ok) << c.prog << "/" << c.proc;
  // The count catches an entry added to the table that no case above covers.
  EXPECT_EQ(nx_nprocs, 14);
}

}  // namespace
