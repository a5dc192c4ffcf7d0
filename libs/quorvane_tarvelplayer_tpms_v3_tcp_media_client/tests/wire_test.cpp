// The bytes on the wire, through the fake transport.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../src/internal.h"
#include "tpms3c.h"

namespace {

// Most significant byte first: 3320 becomes 00 00 0C F8.
std::vector<uint8_t> u32(uint32_t v) { return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; }
std::vector<uint8_t> u64(uint64_t v) {
  std::vector<uint8_t> b;
  for (int i = 0; i < 8; ++i) b.push_back(uint8_t(v >> (56 - 8 * i)));
  return b;
}
std::vector<uint8_t> str(const std::string& s) {
  auto b = u32(uint32_t(s.size()));
  b.insert(b.end(), s.begin(), s.end());
  return b;
}
std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A failed ASSERT in a helper returns from the helper only; the calling test is marked failed but
// goes on.
void queue(const std::vector<uint8_t>& b) { ASSERT_EQ(tpms3c_fake_server_bytes(b.data(), int32_t(b.size())), 0); }

// Fetches up to 65536 bytes of what the client wrote and trims the buffer to the count returned,
// so comparisons cover the length as well.
std::vector<uint8_t> sent() {
  std::vector<uint8_t> b(1 << 16);
  b.resize(size_t(tpms3c_fake_client_bytes(b.data(), int32_t(b.size()))));
  return b;
}

// The library keeps one connection for the whole process, so each test disconnects before and
// after itself to keep state from leaking into the next.
class Fake : public ::testing::Test {
 protected:
  void SetUp() override {
    tpms3c_disconnect();
    tpms3c_use_fake();
  }
  void TearDown() override {
    tpms3c_disconnect();
    tpms3c_fake_reset();
  }
};

// An integer Version makes the answer valid JSON for dialect 3 or 1, depending on the platform,
// and a missing platform counts as 1. Exactly "OK" gives 2. The near misses, such as a quoted or
// fractional version, a trailing newline or lower case, give 4 with version 0.
TEST(TpmsWire, HandshakeDialects) {
  struct Case {
    const char* answer;
    int dialect;
    int version;
  } cases[] = {
      {R"({"Version":7,"Platform":"Windows_Desktop"})", 3, 7},
      {R"({"Version":7,"Platform":"Linux"})", 1, 7},
      {R"({"Version":7})", 1, 7},
      {R"({"Version":"7"})", 4, 0},
      {R"({"Version":7.5})", 4, 0},
      {"OK", 2, 0},
      {"OK\n", 4, 0},
      {"ok", 4, 0},
      {"", 4, 0},
      {"{}", 4, 0},
  };
  for (const Case& c : cases) {
    tpms3c::Handshake h = tpms3c::parse_handshake(c.answer);
    EXPECT_EQ(h.dialect, c.dialect) << c.answer;
    EXPECT_EQ(h.version, c.version) << c.answer;
  }
  // 0 stands for no handshake yet and 5 is one past the last dialect id.
  EXPECT_STREQ(tpms3c::wire_dialect_name(0), "none");
  EXPECT_STREQ(tpms3c::wire_dialect_name(5), "none");
  EXPECT_STREQ(tpms3c::wire_dialect_name(2), "cli");
}

TEST_F(Fake, ConnectSendsHandshakeAndRefusesSecondConnect) {
  queue(str("OK"));
  EXPECT_EQ(tpms3c_connect("h", 3320, 0), 2);
  // 0x0CF8 is the handshake action 3320, not the port: the tests that connect to port 1 expect the
  // same four bytes.
  EXPECT_EQ(sent(), (std::vector<uint8_t>{0x00, 0x00, 0x0C, 0xF8}));
  // The refusal leaves the first connection as it was, which the server info below confirms.
  EXPECT_EQ(tpms3c_connect("h", 3320, 0), -2);
  EXPECT_STREQ(tpms3c_last_error(), "already connected");
  EXPECT_STREQ(tpms3c_server_info_json(),
               R"({"dialect":"cli","dialect_id":2,"version":0,"platform":"","host":"h","port":3320,"connected":true})");
}

TEST_F(Fake, OpenAndReadEncodingPerDialect) {
  // core: OpenFile is followed at once by Size; ReadAt sends count then offset.
  queue(cat({str(R"({"Version":1})"), u64(2 << 20), std::vector<uint8_t>(65536, 0x5a)}));
  ASSERT_EQ(tpms3c_connect("h", 1, 0), 1);
  ASSERT_EQ(tpms3c_open(R"({"FullName":"/f","Name":"f"})"), 0);
  EXPECT_EQ(tpms3c_size(), 2 << 20);
  std::vector<uint8_t> buf(65536);
  EXPECT_EQ(tpms3c_read_at(1048576, buf.data(), 65536), 65536);
  // The position ends after the bytes delivered: 1048576 + 65536 = 1114112.
  EXPECT_EQ(tpms3c_position(), 1048576 + 65536);
  std::string file = R"({"FullName":"/f","Name":"f"})";
  EXPECT_EQ(sent(), cat({u32(3320), u32(4), str(file), u32(1), u32(10), u32(65536), u64(1048576)}));
  tpms3c_disconnect();
  tpms3c_use_fake();

  // cli: OpenFile answers a length; reads are Seek then Read; an answer of 0 reads nothing more.
  queue(cat({str("OK"), u64(5), u64(2 << 20), u32(0)}));
  ASSERT_EQ(tpms3c_connect("h", 1, 0), 2);
  ASSERT_EQ(tpms3c_open(file.c_str()), 0);
  // OpenFile answered 5 but Size answered 2097152. The request at 1048576 still goes out, so the
  // Size answer is the one that bounds reads.
  EXPECT_EQ(tpms3c_read_at(1048576, buf.data(), 65536), 0);
  EXPECT_EQ(tpms3c_position(), 1048576);
  EXPECT_EQ(sent(), cat({u32(3320), u32(4), str(file), u32(1), u32(7), u64(1048576), u32(2), u32(65536)}));
}

TEST_F(Fake, CliNoSuchFile) {
  // No Size answer is queued: a length of 0 must end the open before Size is asked, or the missing
  // answer would close the connection.
  queue(cat({str("OK"), u64(0)}));
  ASSERT_EQ(tpms3c_connect("h", 1, 0), 2);
  EXPECT_EQ(tpms3c_open(R"({"FullName":"/x"})"), -4);
  EXPECT_STREQ(tpms3c_last_error(), "server reports no such file (OpenFile length 0)");
  EXPECT_EQ(tpms3c_size(), -1);
  EXPECT_EQ(tpms3c_is_connected(), 1);  // the exchange completed: still in step
}

TEST_F(Fake, ReadClampsToTheFile) {
  // Two blocks of four bytes serve three reads, because the read beyond the end must not reach the
  // server.
  queue(cat({str(R"({"Version":1})"), u64(100), {1, 2, 3, 4}, {9, 9, 9, 9}}));
  ASSERT_EQ(tpms3c_connect("h", 1, 0), 1);
  ASSERT_EQ(tpms3c_open("{}"), 0);
  uint8_t b[10] = {};
  EXPECT_EQ(tpms3c_read_at(-10, b, 4), 4);  // offset 0
  EXPECT_EQ(tpms3c_read_at(500, b, 4), 0);  // beyond the end
  EXPECT_EQ(tpms3c_read_at(96, b, 10), 4);  // only what is left is asked for
  auto s = sent();
  // The last request is 16 bytes: action, count and an eight-byte offset. Of the 10 bytes wanted
  // at 96, only 100 - 96 = 4 are requested.
  std::vector<uint8_t> tail(s.end() - 16, s.end());
  EXPECT_EQ(tail, cat({u32(10), u32(4), u64(96)}));
  // The buffer holds 10 bytes, so the count has to be refused before anything is copied.
  EXPECT_EQ(tpms3c_read_at(0, b, 5000000), -1);
  EXPECT_STREQ(tpms3c_last_error(), "count over max_read");
}

TEST_F(Fake, ListingsKeepCompactItemsAndToleratesNonJson) {
  queue(cat({str(R"({"Version":1})"), str(R"([ {"Name" : "A","FullName":"a","HasSubFolder":false}, {"Name":"B"} ])"),
             str("not json")}));
  ASSERT_EQ(tpms3c_connect("h", 1, 0), 1);
  EXPECT_EQ(tpms3c_folders(), 2);
  // White space between tokens is dropped, while the members keep their order.
  EXPECT_STREQ(tpms3c_item_json(0), R"({"Name":"A","FullName":"a","HasSubFolder":false})");
  EXPECT_STREQ(tpms3c_item_json(1), R"({"Name":"B"})");
  EXPECT_STREQ(tpms3c_item_json(5), "");
  EXPECT_STREQ(tpms3c_last_error(), "item index out of range");
  // An answer that is not JSON counts as an empty list, not as a failed exchange, so the
  // connection stays usable.
  EXPECT_EQ(tpms3c_folders(), 0);
  EXPECT_EQ(tpms3c_subfolders(""), -1);
  EXPECT_STREQ(tpms3c_last_error(), "fullname is empty");
}

TEST_F(Fake, FailedExchangeEndsTheConnection) {
  // The Size answer is missing: the connection is out of step and must not be reused.
  queue(cat({str(R"({"Version":1})")}));
  ASSERT_EQ(tpms3c_connect("h", 1, 0), 1);
  EXPECT_EQ(tpms3c_open("{}"), -3);
  EXPECT_STREQ(tpms3c_last_error(), "no Size reply");
  EXPECT_EQ(tpms3c_is_connected(), 0);
  // Once closed, later calls report the state error -2 instead of the transport error -3.
  EXPECT_EQ(tpms3c_folders(), -2);
}

TEST_F(Fake, ShortAnswerIsPaddedAndNegativeCounterFails) {
  // Three of the eight bytes are enough for the open to succeed with size 0, whereas no bytes at
  // all make it fail, as in the test above.
  queue(cat({str(R"({"Version":1})"), {0, 0, 0}}));  // a u64 cut short: padded with zeros
  ASSERT_EQ(tpms3c_connect("h", 1, 0), 1);
  EXPECT_EQ(tpms3c_open("{}"), 0);
  EXPECT_EQ(tpms3c_size(), 0);
  // A negative counter makes the very next exchange fail.
  tpms3c_fake_fail_after(-1);
  EXPECT_EQ(tpms3c_folders(), -3);
}

TEST_F(Fake, CloseSendsCloseOnlyWhenConnected) {
  tpms3c_close();
  EXPECT_TRUE(sent().empty());
  queue(str("OK"));
  ASSERT_EQ(tpms3c_connect("h", 1, 0), 2);
  tpms3c_close();
  // Closing sends action 0 after the handshake; without a connection, nothing is written.
  EXPECT_EQ(sent(), cat({u32(3320), u32(0)}));
  EXPECT_EQ(tpms3c_is_connected(), 0);
  EXPECT_EQ(tpms3c_size(), -1);
}

// The rows run in order against process-wide settings. Each accepted value is followed by a NULL
// that restores the default, so later tests are not affected. The limits are tried one step
// outside: 1023 below 1024, and 33554433 above 32 MiB.
TEST(TpmsConfig, Table) {
  struct Case {
    const char* key;
    const char* value;
    int code;
    const char* error;
  } cases[] = {
      {"timeout_ms", "50", -1, "timeout_ms out of range (100..3600000)"},
      {"timeout_ms", "abc", -1, "timeout_ms out of range (100..3600000)"},
      {"timeout_ms", "2500", 0, nullptr},
      {"timeout_ms", nullptr, 0, nullptr},
      {"max_string", "1023", -1, "max_string out of range (1024..64MiB)"},
      {"max_read", "33554433", -1, "max_read out of range (1..32MiB)"},
      {"max_read", "8388608", 0, nullptr},
      {"max_read", nullptr, 0, nullptr},
      {"bogus", "1", -1, "unknown config key bogus"},
      {nullptr, "1", -1, "key is NULL"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tpms3c_config(c.key, c.value), c.code) << (c.key ? c.key : "null");
    if (c.error) {
      EXPECT_STREQ(tpms3c_last_error(), c.error);
    }
  }
  // Shows that the NULL row undid 2500.
  EXPECT_EQ(tpms3c::timeout_now(), 10000);
}

TEST(TpmsConnect, ArgumentChecks) {
  EXPECT_EQ(tpms3c_connect("", 1, 0), -1);
  EXPECT_STREQ(tpms3c_last_error(), "host is empty");
  EXPECT_EQ(tpms3c_connect("h", 0, 0), -1);
  EXPECT_STREQ(tpms3c_last_error(), "port out of range");
  EXPECT_EQ(tpms3c_connect("h", 65536, 0), -1);
  EXPECT_EQ(tpms3c_connect(std::string(256, 'h').c_str(), 1, 0), -1);
  EXPECT_STREQ(tpms3c_last_error(), "host too long");
  // The refused hosts and ports must leave no trace in the server info.
  tpms3c_disconnect();
  EXPECT_STREQ(tpms3c_server_info_json(),
               R"({"dialect":"none","dialect_id":0,"version":0,"platform":"","host":"","port":0,"connected":false})");
}

}  // namespace
