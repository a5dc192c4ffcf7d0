// The client against the test server on 127.0.0.1: listings, reads and a misbehaving server.
#include <gtest/gtest.h>

#include <poll.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "../src/internal.h"
#include "test_server.h"
#include "tpffa.h"
#include "tpjson.h"
#include "tpms3c.h"

namespace {

using tpmstest::Fault;
using tpmstest::Server;


std::vector<std::string> names() {
  std::vector<std::string> out;
  for (int i = 0; i < tpms3c_item_count(); ++i) {
    tpjson::Document d;
    EXPECT_TRUE(d.parse(std::string(tpms3c_item_json(i))));
    out.emplace_back(d.root().get("Name").get_str());
  }
  return out;
}

void expect_file_bytes(const std::string& full, int64_t off, const std::vector<uint8_t>& got) {
  for (size_t i = 0; i < got.size(); ++i)
    ASSERT_EQ(got[i], tpmstest::file_byte(full, uint64_t(off) + i)) << "offset " << off + int64_t(i);
}

class Dialects : public ::testing::TestWithParam<const char*> {
 protected:
  void TearDown() override { tpms3c_disconnect(); }
};

TEST_P(Dialects, ListsStatsAndReadsTheSameBytes) {
  Server srv(GetParam());
  int expected = std::string(GetParam()) == "core" ? 1 : std::string(GetParam()) == "cli" ? 2 : 3;
  ASSERT_EQ(tpms3c_connect("127.0.0.1", srv.port(), 3000), expected) << tpms3c_last_error();
  ASSERT_EQ(tpms3c_folders(), 3);
  EXPECT_EQ(names(), (std::vector<std::string>{"Movies", "Music", "Empty"}));
  ASSERT_EQ(tpms3c_subfolders("/Movies"), 1);
  ASSERT_EQ(tpms3c_open_folder("/Movies/A"), 2);
  EXPECT_EQ(names(), (std::vector<std::string>{"a.mkv", "b.mp4"}));
  EXPECT_EQ(tpms3c_files(), 2);

  const std::string full = "/Movies/A/a.mkv";
  ASSERT_EQ(tpms3c_open(R"({"FullName":"/Movies/A/a.mkv","Name":"a.mkv"})"), 0) << tpms3c_last_error();
  ASSERT_EQ(tpms3c_size(), 300000);
  for (int64_t off : {int64_t(0), int64_t(65536), int64_t(123457), int64_t(299990)}) {
    std::vector<uint8_t> buf(65536);
    int32_t n = tpms3c_read_at(off, buf.data(), int32_t(buf.size()));
    ASSERT_EQ(n, int32_t(std::min<int64_t>(65536, 300000 - off))) << tpms3c_last_error();
    buf.resize(size_t(n));
    expect_file_bytes(full, off, buf);
  }
  std::vector<uint8_t> buf(16);
  EXPECT_EQ(tpms3c_read_at(300000, buf.data(), 16), 0);
  EXPECT_STREQ(tpms3c_subtitles(R"({"FullName":"/Movies/A/a.mkv"})"), "[]");
  tpms3c_close();
  EXPECT_EQ(tpms3c_is_connected(), 0);
}

// Reads in order: from the second on, the next range is asked for before the caller
// comes back. A seek or any other exchange takes that answer off the wire first, so
// every call still gets its own bytes.
TEST_P(Dialects, ReadsInOrderAreAskedAheadAndNothingLeaksAcrossASeek) {
  Server srv(GetParam());
  ASSERT_GT(tpms3c_connect("127.0.0.1", srv.port(), 3000), 0);
  const std::string full = "/Movies/A/a.mkv";
  ASSERT_EQ(tpms3c_open(R"({"FullName":"/Movies/A/a.mkv","Name":"a.mkv"})"), 0);
  std::vector<uint8_t> buf(20000);
  auto read = [&](int64_t off, int32_t want) {
    buf.assign(size_t(want), 0);
    int32_t n = tpms3c_read_at(off, buf.data(), want);
    EXPECT_EQ(n, want) << tpms3c_last_error();
    buf.resize(size_t(std::max(n, 0)));
    expect_file_bytes(full, off, buf);
  };
  // The server counts a request when it takes it off the wire, a moment after it is sent.
  auto reads = [&](int want) {
    for (int i = 0; i < 10000 && srv.reads() < want; ++i) poll(nullptr, 0, 1);
    return srv.reads();
  };
  read(0, 20000);
  EXPECT_EQ(srv.reads(), 1) << "a first read asks for nothing more";
  read(20000, 20000);
  EXPECT_EQ(reads(3), 3) << "the second in order asks for the next range too";
  read(40000, 20000);
  EXPECT_EQ(reads(4), 4);
  // A seek: the answer asked ahead is dropped, the read gets the bytes at the new place.
  read(200000, 20000);
  EXPECT_EQ(reads(5), 5);
  read(220000, 20000);
  EXPECT_EQ(reads(7), 7);
  // Another size in order is not the range asked ahead; listings between reads.
  read(240000, 1000);
  EXPECT_EQ(tpms3c_folders(), 3);
  read(241000, 1000);
  read(242000, 1000);
  EXPECT_EQ(tpms3c_folders(), 3);
  EXPECT_EQ(reads(12), 12);
  // At the end of the file nothing is asked beyond it.
  read(298000, 1000);
  read(299000, 1000);
  EXPECT_EQ(tpms3c_folders(), 3);
  EXPECT_EQ(srv.reads(), 14);
  EXPECT_EQ(tpms3c_is_connected(), 1);
}

INSTANTIATE_TEST_SUITE_P(Tpms, Dialects, ::testing::Values("core", "cli", "store"),
                         [](const ::testing::TestParamInfo<const char*>& i) { return std::string(i.param); });

struct FaultCase {
  const char* dialect;
  Fault fault;
  int32_t code;
};

std::string fault_case_name(const ::testing::TestParamInfo<FaultCase>& i) {
  static const char* const kNames[] = {"None", "Stall", "Close", "OverAnnounce", "Huge", "Extra"};
  return std::string(i.param.dialect) + "_" + kNames[int(i.param.fault)];
}

class Faults : public ::testing::TestWithParam<FaultCase> {
 protected:
  void TearDown() override { tpms3c_disconnect(); }
};

// A server that stalls, cuts an answer short or answers out of step gives a clean error,
// never bytes of another answer, and the library is disconnected until the next connect.
TEST_P(Faults, CleanErrorAndNoWrongBytes) {
  const FaultCase& c = GetParam();
  Server srv(c.dialect, c.fault);
  ASSERT_GT(tpms3c_connect("127.0.0.1", srv.port(), 300), 0);
  ASSERT_EQ(tpms3c_open(R"({"FullName":"/Movies/A/a.mkv"})"), 0);
  std::vector<uint8_t> buf(4096, 0xee);
  EXPECT_EQ(tpms3c_read_at(1000, buf.data(), 4096), c.code) << tpms3c_last_error();
  EXPECT_STREQ(tpms3c_last_error(), "read failed");
  EXPECT_EQ(tpms3c_is_connected(), 0);
  EXPECT_EQ(tpms3c_read_at(1000, buf.data(), 4096), -2);
  EXPECT_STREQ(tpms3c_last_error(), "not connected");
}

INSTANTIATE_TEST_SUITE_P(Tpms, Faults,
                         ::testing::Values(FaultCase{"core", Fault::StallOnRead, -3},
                                           FaultCase{"core", Fault::CloseOnRead, -3},
                                           FaultCase{"cli", Fault::CloseOnRead, -3},
                                           FaultCase{"cli", Fault::OverAnnounce, -7}),
                         fault_case_name);

TEST(TpmsFaults, OutOfStepServerIsNotTrustedAfterAnError) {
  // Stray bytes after Size: the next answer would be off by eight bytes. The library
  // sees them waiting before the listing request and drops the connection.
  Server srv("core", Fault::ExtraBytesOnSize);
  tpms3c_config("max_string", "1048576");
  ASSERT_EQ(tpms3c_connect("127.0.0.1", srv.port(), 300), 1);
  ASSERT_EQ(tpms3c_open(R"({"FullName":"/Movies/A/a.mkv"})"), 0);
  EXPECT_EQ(tpms3c_folders(), -7);
  EXPECT_EQ(tpms3c_is_connected(), 0);
  ASSERT_EQ(tpms3c_connect("127.0.0.1", srv.port(), 300), 1);
  EXPECT_EQ(tpms3c_folders(), 3);
  tpms3c_disconnect();
}

// Bytes the client did not ask for, waiting before a request: a forged listing after a
// real one, an answer before any question, a read running 100 bytes long. The request
// fails and the connection ends instead of reading every later answer shifted.
TEST(TpmsFaults, UnaskedBytesEndTheConnection) {
  struct C {
    const char* dialect;
    Fault fault;
  } cases[] = {{"core", Fault::ExtraOnListing}, {"core", Fault::EarlyAnswer}, {"core", Fault::ExtraOnRead},
               {"cli", Fault::ExtraOnRead}};
  for (const C& c : cases) {
    SCOPED_TRACE(int(c.fault));
    Server srv(c.dialect, c.fault);
    ASSERT_GT(tpms3c_connect("127.0.0.1", srv.port(), 3000), 0) << tpms3c_last_error();
    int32_t rc = 0;
    if (c.fault == Fault::ExtraOnRead) {
      ASSERT_EQ(tpms3c_open(R"({"FullName":"/Music/song.flac"})"), 0) << tpms3c_last_error();
      std::vector<uint8_t> buf(100);
      ASSERT_EQ(tpms3c_read_at(0, buf.data(), 100), 100);
      expect_file_bytes("/Music/song.flac", 0, buf);
      rc = tpms3c_read_at(1000, buf.data(), 100);
    } else {
      if (c.fault == Fault::ExtraOnListing) {
        ASSERT_EQ(tpms3c_folders(), 3);
      }
      rc = tpms3c_open_folder("/Movies/A");
      EXPECT_NE(names(), std::vector<std::string>{"forged"});
    }
    EXPECT_EQ(rc, -7);
    EXPECT_STREQ(tpms3c_last_error(), "stream out of step (unread bytes from the server before a request)");
    EXPECT_EQ(tpms3c_is_connected(), 0);
    tpms3c_disconnect();
  }
}

// A server that trickles its answer, each byte inside the time-out, is still cut off
// at the time-out of the whole exchange; another thread is not held beyond it.
TEST(TpmsFaults, TrickledAnswerIsBoundedByTheExchangeTimeout) {
  Server srv("core", Fault::TrickleListing);
  ASSERT_EQ(tpms3c_connect("127.0.0.1", srv.port(), 300), 1);
  std::atomic<int32_t> seen{-1};
  std::thread other([&] {
    ::poll(nullptr, 0, 50);
    seen = tpms3c_is_connected();
  });
  EXPECT_EQ(tpms3c_folders(), -3);
  EXPECT_STREQ(tpms3c_last_error(), "no reply (connection closed or timeout)");
  EXPECT_EQ(tpms3c_item_count(), 0);
  other.join();
  EXPECT_EQ(seen.load(), 0);
  EXPECT_EQ(tpms3c_is_connected(), 0);
}

TEST(TpmsFaults, OversizedStringIsRefusedUnread) {
  Server srv("core", Fault::HugeString);
  ASSERT_EQ(tpms3c_connect("127.0.0.1", srv.port(), 300), 1);
  EXPECT_EQ(tpms3c_folders(), -3);
  EXPECT_STREQ(tpms3c_last_error(), "no reply (connection closed or timeout)");
  EXPECT_EQ(tpms3c_is_connected(), 0);
}

TEST(TpmsConnect, RefusedAndUnresolvable) {
  int port;
  {
    Server srv("core");
    port = srv.port();
  }
  EXPECT_EQ(tpms3c_connect("127.0.0.1", port, 300), -3);
  EXPECT_STREQ(tpms3c_last_error(), "connect failed");
  EXPECT_EQ(tpms3c_connect("no-such-host.invalid", 1, 300), -3);
  EXPECT_STREQ(tpms3c_last_error(), "cannot resolve no-such-host.invalid");
}

TEST(TpmsConnect, GivenTimeoutBecomesTheExchangeTimeout) {
  Server srv("core");
  ASSERT_EQ(tpms3c_connect("127.0.0.1", srv.port(), 2500), 1);
  EXPECT_EQ(tpms3c::timeout_now(), 2500);
  tpms3c_disconnect();
  ASSERT_EQ(tpms3c_connect("127.0.0.1", srv.port(), 0), 1);
  EXPECT_EQ(tpms3c::timeout_now(), 2500);
  tpms3c_disconnect();
}

// Listings on one thread while another reads: every exchange and the item list stay
// under the lock (the sanitizers catch a list freed under a reader).
TEST(TpmsThreads, ListingAndReadingAtOnce) {
  Server srv("core");
  ASSERT_EQ(tpms3c_connect("127.0.0.1", srv.port(), 3000), 1);
  ASSERT_EQ(tpms3c_open(R"({"FullName":"/Music/song.flac"})"), 0);
  std::atomic<int> bad{0};
  std::thread lister([&] {
    for (int i = 0; i < 200; ++i) {
      if (tpms3c_folders() != 3) ++bad;
      for (const std::string& item : tpms3c::items_snapshot())
        if (item.find("FullName") == std::string::npos) ++bad;
    }
  });
  for (int i = 0; i < 200; ++i) {
    std::vector<uint8_t> buf(100);
    int64_t off = (i * 37) % 4900;
    if (tpms3c_read_at(off, buf.data(), 100) != 100) {
      ++bad;
      continue;
    }
    for (size_t k = 0; k < buf.size(); ++k)
      if (buf[k] != tpmstest::file_byte("/Music/song.flac", uint64_t(off) + k)) ++bad;
  }
  lister.join();
  EXPECT_EQ(bad.load(), 0);
  tpms3c_disconnect();
}

// A text handed out stays readable while another thread lists, asks for subtitles and
// replaces what the library holds (ASan: a freed item under the reader).
TEST(TpmsThreads, HandedOutTextsOutliveOtherThreadsCalls) {
  Server srv("core");
  ASSERT_EQ(tpms3c_connect("127.0.0.1", srv.port(), 3000), 1);
  ASSERT_EQ(tpms3c_folders(), 3);
  std::atomic<bool> done{false};
  std::thread lister([&] {
    for (int i = 0; i < 300; ++i) {
      tpms3c_open_folder(i % 2 ? "/Movies/A" : "/Music");
      tpms3c_subtitles(R"({"FullName":"/Music/song.flac"})");
      tpms3c_item_json(0);
    }
    done = true;
  });
  int bad = 0;
  while (!done) {
    const char* item = tpms3c_item_json(0);
    const char* subs = tpms3c_subtitles(R"({"FullName":"/Movies/A/a.mkv"})");
    const char* hello = tpms3c_handshake_raw();
    tpjson::Document d;
    if (*item && !(d.parse(std::string(item)) && d.root().get("FullName").is_str())) ++bad;
    if (std::string(subs) != "[]" || std::string(hello) != R"({"Version":3,"Platform":"Linux"})") ++bad;
    if (*item && std::string(item).find("FullName") == std::string::npos) ++bad;
  }
  lister.join();
  EXPECT_EQ(bad, 0);
  tpms3c_disconnect();
}

TEST(TpmsAccessorBackend, ListsPagesAndReopens) {
  Server srv("core");
  ASSERT_EQ(tpms3c::register_tpffa_backend(), 0);
  std::string cfg = R"({"host":"127.0.0.1","port":)" + std::to_string(srv.port()) + "}";
  for (int round = 0; round < 2; ++round) {  // open again after a close
    ASSERT_EQ(tpffa_open("tpms", cfg.c_str()), 0) << tpffa_last_error();
    ASSERT_EQ(tpffa_set_page_size(2), 0);
    ASSERT_EQ(tpffa_list_all(""), 0) << tpffa_last_error();
    ASSERT_EQ(tpffa_count(), 3);
    EXPECT_STREQ(tpffa_item_name(tpffa_item_at(2)), "Empty");
    EXPECT_EQ(tpffa_item_is_folder(tpffa_item_at(0)), 1);
    EXPECT_STREQ(tpffa_locator("/Music/song.flac"), "tpms:///Music/song.flac");
    tpffa_close();
  }
  EXPECT_EQ(tpffa_open("tpms", R"({"port":1})"), TPFFA_BAD_CONFIG);
  tpms3c_disconnect();
}

}  // namespace
