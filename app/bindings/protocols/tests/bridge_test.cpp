/*
 * Drives ProtocolStreamBridge through the same table of C callbacks the engine gets from
 * ioPointer(). The first tests run over fake plug-in libraries: a test opens a bridge, clears the
 * fake's call log, sets faults by key, then compares the bytes delivered and the exact calls
 * logged. The later ones use the real TPMS plug-in against a local file server that can stall,
 * trickle or break off its answers. The fakes' settings, the retry window and the per-kind call
 * size live outside the bridge, so tests that change them put them back for the next one.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include <QCryptographicHash>

#include <chrono>
#include <cstring>
#include <fstream>
#include <random>
#include <thread>
#include <type_traits>

#include "protocol_registry.h"
#include "protocol_stream_bridge.h"
#include "test_util.h"
#include "tpms3c.h"
#include "tpnfsc.h"
#include "tpsftpc.h"
#include "tpsmb3c.h"
#include "tp_testsupport.h"
#include "tpms_file_server.h"
#include "tppe.h"

using namespace tpproto;

namespace {

// The fake plug-in of a row in the "all" folder: its control exports.
struct Fake {
  // Path of the plug-in library and the prefix its exports carry; both come from the same row, so
  // a Fake controls the library that a bridge of that type loads.
  std::string file;
  std::string prefix;
  explicit Fake(const char* type) : file(fakeFile("all", row(type))), prefix(row(type).prefix.toStdString()) {}
  template <class Fn>
  Fn sym(const char* suffix) const {
    // The function type is the caller's word: it has to match the export's real signature, and the
    // helpers below call the result straight away without testing it for null.
    return pluginSymbol<Fn>(file, (prefix + suffix).c_str());
  }
  // Sets one number in the fake. The key "reset" clears the call log but leaves faults and the
  // error text in force, which the open-failure test relies on when it sets a fault first and
  // resets afterwards.
  void set(const char* key, int64_t v) const { sym<void (*)(const char*, int64_t)>("_fake_set")(key, v); }
  void setError(const char* t) const { sym<void (*)(const char*)>("_fake_set_error")(t); }
  std::string log() const { return sym<const char* (*)()>("_fake_log")(); }
  // The byte the fake's file holds at offset i. Tests compare against it, so a block delivered
  // from the wrong offset is caught without a reference file.
  uint8_t byte(int64_t i) const { return sym<uint8_t (*)(int64_t)>("_fake_byte")(i); }
};

// Reads as the engine does, with the context from the same table. The result is a byte count,
// which may be less than n, 0 at the end of the file, or a negative value on failure.
int32_t rd(ProtocolStreamBridge& b, uint8_t* buf, int32_t n) {
  return b.ioPointer()->read(b.ioPointer()->ctx, buf, n);
}
// Whence 0 counts from the start, 1 from the current position and 2 from the end; sk(b, 0, 1)
// therefore reports the position without moving it.
int64_t sk(ProtocolStreamBridge& b, int64_t off, int32_t whence) {
  return b.ioPointer()->seek(b.ioPointer()->ctx, off, whence);
}

std::shared_ptr<ProtocolStreamBridge> openFake(const char* type, const char* item = "share/dir/f.mkv",
                                               const char* folder = "", int64_t known = -1) {
  // The fakes are booted before the open, which needs the library of the type to be loaded.
  bootFakes("all");
  auto r = ProtocolStreamBridge::open(type, "{\"HostName\":\"h\"}", "", folder, item, "f.mkv", known, "{}");
  // This is an EXPECT because the function returns a value, so a failed open still returns, with a
  // null bridge; that is why callers follow up with ASSERT_TRUE(b).
  EXPECT_TRUE(r) << (r.error ? r.error->message.toStdString() : "");
  return r.bridge;
}

// The registry binds each export under the type its library declares (the SMB 2
// plug-in is built from the SMB 3 sources under other names); a call through any
// other type is undefined.
template <class A, class B>
constexpr bool kSame = std::is_same_v<A, B>;
// The checks run at compile time: a changed signature in a library header stops the build here
// instead of corrupting a call at run time. connectJson is one slot used by SMB, SFTP and NFS, so
// it is compared with each of the three declarations.
static_assert(kSame<decltype(SocketStreamSymbols::smbSize), decltype(&tpsmb3c_size)> &&
              kSame<decltype(SocketStreamSymbols::smbRead), decltype(&tpsmb3c_read_at)> &&
              kSame<decltype(SocketStreamSymbols::smbClose), decltype(&tpsmb3c_close)> &&
              kSame<decltype(SocketStreamSymbols::openSharePath), decltype(&tpsmb3c_open)> &&
              kSame<decltype(SocketStreamSymbols::connectJson), decltype(&tpsmb3c_connect_json)>);
static_assert(kSame<decltype(SocketStreamSymbols::sftpSize), decltype(&tpsftpc_size)> &&
              kSame<decltype(SocketStreamSymbols::sftpRead), decltype(&tpsftpc_read_at)> &&
              kSame<decltype(SocketStreamSymbols::sftpClose), decltype(&tpsftpc_close)> &&
              kSame<decltype(SocketStreamSymbols::openSinglePath), decltype(&tpsftpc_open)> &&
              kSame<decltype(SocketStreamSymbols::connectJson), decltype(&tpsftpc_connect_json)>);
static_assert(kSame<decltype(SocketStreamSymbols::nfsSize), decltype(&tpnfsc_size)> &&
              kSame<decltype(SocketStreamSymbols::nfsRead), decltype(&tpnfsc_read_at)> &&
              kSame<decltype(SocketStreamSymbols::nfsClose), decltype(&tpnfsc_close)> &&
              kSame<decltype(SocketStreamSymbols::mount), decltype(&tpnfsc_mount)> &&
              kSame<decltype(SocketStreamSymbols::openSinglePath), decltype(&tpnfsc_open)> &&
              kSame<decltype(SocketStreamSymbols::connectJson), decltype(&tpnfsc_connect_json)>);
// TPMS has slots of its own for size, read, close and connect, since its functions differ in their
// parameters; it shares openSinglePath with SFTP and NFS, so these three open functions must keep
// one type.
static_assert(kSame<decltype(SocketStreamSymbols::sizeNoArg), decltype(&tpms3c_size)> &&
              kSame<decltype(SocketStreamSymbols::readNoArg), decltype(&tpms3c_read_at)> &&
              kSame<decltype(SocketStreamSymbols::closeNoArg), decltype(&tpms3c_close)> &&
              kSame<decltype(SocketStreamSymbols::openSinglePath), decltype(&tpms3c_open)> &&
              kSame<decltype(SocketStreamSymbols::connectHostPortTimeout), decltype(&tpms3c_connect)>);
// The disconnect and last-error slots are shared between kinds; each is checked here against two
// of the libraries.
static_assert(kSame<decltype(SocketStreamSymbols::disconnect), decltype(&tpsmb3c_disconnect)> &&
              kSame<decltype(SocketStreamSymbols::disconnect), decltype(&tpnfsc_disconnect)> &&
              kSame<decltype(SocketStreamSymbols::lastError), decltype(&tpsftpc_last_error)> &&
              kSame<decltype(SocketStreamSymbols::lastError), decltype(&tpms3c_last_error)>);

}  // namespace

// At open and after a seek the block is the engine's read rounded up to 64 KiB, asked
// in one call, so the library sees no run of reads in order and starts no read-ahead;
// reading on fetches whole blocks, each in one call.
TEST(StreamBridge, SmallBlockAfterASeekThenWholeBlocksInOrder) {
  Fake f("SMB2");
  auto b = openFake("smb2");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->runtimeType(), "SMB2");
  EXPECT_EQ(b->fileSize(), 1000000);
  // Drops the calls made by the open, so the log below starts with the first read.
  f.set("reset", 0);
  uint8_t buf[65536];
  ASSERT_EQ(rd(*b, buf, 10), 10);
  EXPECT_EQ(f.log(), "read 0 65536\n");
  EXPECT_EQ(b->bytesFetched(), 65536);
  for (int i = 0; i < 10; ++i) ASSERT_EQ(buf[i], f.byte(i));
  // The first call fetched 65536 bytes and handed out 10, so 65526 remain. The bridge returns
  // those as a short read instead of making a library call to fill the rest of the request.
  ASSERT_EQ(rd(*b, buf, 65536), 65526) << "the rest of the small block comes from memory";
  EXPECT_EQ(b->readCalls(), 1);
  // In order: a whole block in one call, served from memory in the engine's pieces.
  int64_t served = 65536;
  // Eight reads of 64 KiB use up the 512 KiB block that starts at 65536 and bring the position to
  // 589824. The bytes are sampled every 997 to keep the loop cheap.
  while (served < 65536 + 524288) {
    int32_t n = rd(*b, buf, 65536);
    ASSERT_GT(n, 0);
    for (int i = 0; i < n; i += 997) ASSERT_EQ(buf[i], f.byte(served + i));
    served += n;
  }
  EXPECT_EQ(b->readCalls(), 2);
  ASSERT_EQ(rd(*b, buf, 100), 100);
  // 65536 + 524288 + 410176 = 1000000, so after the third call each byte of the file has been
  // fetched once.
  EXPECT_EQ(b->bytesFetched(), 1000000);
  EXPECT_EQ(f.log(), "read 0 65536\nread 65536 524288\nread 589824 410176\n")
      << "the last block is what is left of the file";
  // At the end of the file the library is not asked.
  EXPECT_EQ(sk(*b, 0, 2), 1000000);
  EXPECT_EQ(rd(*b, buf, 10), 0);
  EXPECT_EQ(b->readCalls(), 3);

  // A seek: one call of what the engine asks, rounded up to 64 KiB, then in order again.
  struct Step {
    // Rows run in sequence on one bridge, so their order matters: the row with -1 continues where
    // the row before it stopped, at 300000 + 65536 = 365536. A request of 70000 rounds up to
    // 131072, and at 999000 the 1000 bytes left in the file cap the call.
    int64_t seekTo;  // -1: read on
    int32_t length;
    const char* calls;
  } steps[] = {
      {300000, 65536, "read 300000 65536\n"},
      {-1, 65536, "read 365536 524288\n"},
      {100000, 70000, "read 100000 131072\n"},
      {10, 1, "read 10 65536\n"},
      {999000, 65536, "read 999000 1000\n"},
  };
  for (const Step& st : steps) {
    SCOPED_TRACE(st.calls);
    f.set("reset", 0);
    if (st.seekTo >= 0) sk(*b, st.seekTo, 0);
    std::vector<uint8_t> big(size_t(st.length));
    // The position is asked after the optional seek, so the expected first byte is right for rows
    // that seek and for the one that reads on.
    int64_t at = sk(*b, 0, 1);
    ASSERT_GT(rd(*b, big.data(), st.length), 0);
    ASSERT_EQ(big[0], f.byte(at));
    EXPECT_EQ(f.log(), st.calls);
  }
}

// Each kind's in-order block: one call where the library keeps reads in flight itself,
// 64 KiB calls where it does not (a kind set so, as a benchmark sets one).
TEST(StreamBridge, InOrderBlockCallsPerLibrary) {
  struct Case {
    // An NFS item holds its export and the path inside it, parted by a double slash: "/e//f.mkv"
    // is f.mkv in the export /e. For SMB the first part of the item is the share.
    const char* type;
    const char* item;
    // Bytes asked per library call while a 512 KiB block is filled. With 65536 the block takes
    // eight calls, at 65536, 131072 and so on up to 524288.
    int32_t call;
    bool set;
  } cases[] = {
      {"SMB2", "share/f.mkv", 524288, false},
      {"SMB3", "share/f.mkv", 524288, false},
      {"SFTP", "/srv/f.mkv", 524288, false},
      {"TPMS", "/f.mkv", 524288, false},
      {"NFS", "/e//f.mkv", 524288, false},
      {"NFS", "/e//f.mkv", 65536, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + std::to_string(c.call));
    Fake f(c.type);
    const int32_t before = ProtocolStreamBridge::readCallSize(c.type);
    // The call size is a setting per kind, not per bridge. It is changed before the open and put
    // back right after it, so the reads below also show that a bridge keeps the size it found when
    // it was opened.
    if (c.set) ProtocolStreamBridge::setReadCallSize(c.type, c.call);
    auto b = openFake(c.type, c.item);
    ProtocolStreamBridge::setReadCallSize(c.type, before);
    ASSERT_TRUE(b);
    std::vector<uint8_t> buf(65536);
    // Uses up the whole first block of 64 KiB, so that the next read has to start an in-order
    // block, the one whose calls are compared.
    ASSERT_EQ(rd(*b, buf.data(), 65536), 65536);
    f.set("reset", 0);
    ASSERT_EQ(rd(*b, buf.data(), 65536), 65536);
    std::string want;
    for (int64_t at = 65536; at < 65536 + 524288; at += c.call)
      want += "read " + std::to_string(at) + " " + std::to_string(c.call) + "\n";
    EXPECT_EQ(f.log(), want);
    for (int i = 0; i < 65536; i += 1009) ASSERT_EQ(buf[size_t(i)], f.byte(65536 + i));
    b->close();
  }
}

TEST(StreamBridge, SeekRules) {
  auto b = openFake("SMB2");
  ASSERT_TRUE(b);
  const int64_t size = b->fileSize();
  struct Case {
    // Each row first seeks to "from", then applies offset and whence. Targets are clamped to the
    // file: 4 - 10 gives 0, and size + 100 gives size. The extra 0x20000 bit is ignored, so 100 +
    // 5 gives 105, and an unknown whence gives -1. The row with 7 has to stay last, because the
    // checks after the loop expect that position.
    int64_t from, offset;
    int32_t whence;
    int64_t want;
  } cases[] = {
      {0, -5, 0, 0},
      {0, size + 100, 0, size},
      {4, -10, 1, 0},
      {0, -1, 2, size - 1},
      {100, 5, 0x20000 | 1, 105},
      {7, 0, 3, -1},
  };
  for (const Case& c : cases) {
    sk(*b, c.from, 0);
    EXPECT_EQ(sk(*b, c.offset, c.whence), c.want) << c.offset << " " << c.whence;
  }
  EXPECT_EQ(sk(*b, 0, 1), 7) << "an invalid whence leaves the position";
  int64_t seeks = b->seekCalls();
  EXPECT_EQ(sk(*b, 0, 0x10000), size);
  EXPECT_EQ(b->seekCalls(), seeks) << "a size query is not a seek";
  EXPECT_EQ(sk(*b, 0, 1), 7);
  // Seeking past the end stops at the size, where a read reports the end of the file with 0 and
  // not an error.
  sk(*b, size + 100, 0);
  uint8_t buf[16];
  EXPECT_EQ(rd(*b, buf, 16), 0);
}

TEST(StreamBridge, ShortAndEmptyLibraryReads) {
  Fake f("SMB2");
  auto b = openFake("SMB2");
  ASSERT_TRUE(b);
  f.set("reset", 0);
  // Each library answer is cut to at most 50000 bytes, so 524288 bytes take ten full answers and
  // one of 24288, which makes the 11 calls expected below. From offset 600000 on the fake delivers
  // nothing, although the file size is still 1000000.
  f.set("short", 50000);
  f.set("zero_at", 600000);
  std::vector<uint8_t> buf(524288);
  ASSERT_EQ(rd(*b, buf.data(), 524288), 524288);
  EXPECT_EQ(b->readCalls(), 11) << "short answers are followed at the new offset";
  for (int i = 0; i < 524288; i += 4099) ASSERT_EQ(buf[i], f.byte(i));
  // The next block ends early where the library delivers nothing.
  ASSERT_EQ(rd(*b, buf.data(), 524288), 600000 - 524288);
  int64_t calls = b->readCalls();
  // The position is 600000, below the file size, so an empty answer is not remembered as the end:
  // each further read goes to the library again.
  EXPECT_EQ(rd(*b, buf.data(), 100), 0);
  EXPECT_EQ(b->readCalls(), calls + 1) << "the end of a short block asks the library again";
  // These settings sit in the loaded library and outlast this bridge, so they are undone for the
  // tests that follow.
  f.set("short", 0);
  f.set("zero_at", -1);
}

// The engine never reads again after a failed read, so the read that fails reconnects and
// asks again from the same offset; a short answer before the failure leaves no stale bytes.
TEST(StreamBridge, FailedReadReconnectsWithinTheSameReadFromTheSameOffset) {
  struct Case {
    // failAt is the index of the library read that fails. In the first row the very first call
    // fails; in the second, call 0 delivers 100000 bytes and call 1 fails, so the bridge has part
    // of a block when the connection goes.
    int64_t shortAnswer, failAt;
  } cases[] = {{0, 0}, {100000, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failAt);
    Fake f("SMB2");
    auto b = openFake("SMB2");
    ASSERT_TRUE(b);
    f.set("reset", 0);
    f.set("short", c.shortAnswer);
    f.set("fail_read_at", c.failAt);
    f.set("fail_count", 1);
    std::vector<uint8_t> buf(200000);
    ASSERT_EQ(rd(*b, buf.data(), 200000), 200000) << b->lastError().toStdString();
    // Every byte is compared, since a mistake here would show at the seam between the bytes got
    // before the failure and those got after it.
    for (int i = 0; i < 200000; ++i) ASSERT_EQ(buf[i], f.byte(i)) << i;
    EXPECT_EQ(b->reconnects(), 1);
    std::string log = f.log();
    // The new connection gets the library's time-out within the retry window.
    size_t reconnect = log.find("disconnect\nconnect_json {\"TimeoutMs\":" +
                                std::to_string(ProtocolStreamBridge::ioTimeoutMs()) +
                                ",\"HostName\":\"h\"}\nopen share|dir/f.mkv\nsize 1\n");
    ASSERT_NE(reconnect, std::string::npos) << log;
    // The read after the reconnect starts where the failed one did.
    const std::string again = "read " + std::to_string(c.failAt * c.shortAnswer) + " ";
    EXPECT_EQ(log.find("read ", reconnect), log.find(again, reconnect)) << log;
    EXPECT_TRUE(b->lastError().isEmpty()) << "recovered, yet " << b->lastError().toStdString();
    f.set("fail_read_at", -1);
    f.set("short", 0);
    b->close();
  }
}

// A server that stays away: the read keeps reconnecting for the retry window, then fails
// with the reason; once the server answers again the next read goes on.
TEST(StreamBridge, ServerThatStaysAwayFailsTheReadWithItsReason) {
  const int32_t window = ProtocolStreamBridge::retryWindowMs();
  // The window is shortened to 600 ms so that a read which is bound to fail gives up soon; it is a
  // setting of the whole class and is put back at the end.
  ProtocolStreamBridge::setRetryWindowMs(600);
  Fake f("SMB2");
  auto b = openFake("SMB2");
  ASSERT_TRUE(b);
  f.set("reset", 0);
  f.set("fail_read_at", 0);
  f.set("fail_count", 1);
  // One read fails, and from then on each attempt to connect is answered with -7, so the read
  // can't get past the reconnect until the window has run out.
  f.set("connect_rc", -7);
  f.setError("connection refused");
  std::vector<uint8_t> buf(4096);
  EXPECT_EQ(rd(*b, buf.data(), 4096), -1);
  EXPECT_GE(b->reconnects(), 2) << "retried";
  // The reason kept is that of the reconnect, not of the read that began it: type, step, code and
  // the library's own text.
  EXPECT_EQ(b->lastError(), "SMB2 connect rc=-7: connection refused");
  f.set("connect_rc", 0);
  f.setError("");
  // The same bridge recovers without being reopened: the failed read left the position at 0, and
  // this one connects again and delivers from there.
  ASSERT_EQ(rd(*b, buf.data(), 4096), 4096);
  for (int i = 0; i < 4096; ++i) ASSERT_EQ(buf[i], f.byte(i));
  f.set("fail_read_at", -1);
  b->close();
  ProtocolStreamBridge::setRetryWindowMs(window);
}

// A read the library refused (its last error names the refusal) reaches the engine as
// -EACCES at once, which the open reports as "Permission denied"; a lost connection is asked
// again, and reads that keep failing after good reconnects end with the retry window.
TEST(StreamBridge, ARefusedReadIsAPermissionFailure) {
  const int32_t window = ProtocolStreamBridge::retryWindowMs();
  ProtocolStreamBridge::setRetryWindowMs(600);
  struct Row {
    // The text alone decides between the two outcomes, as the injected failure is the same in each
    // row. "permission denied" and "ACCESS_DENIED" count as refusals and cause no reconnect, while
    // "connection reset" does.
    const char *error;
    // How many reads fail in a row. A million is far more than fit into the window, so in that row
    // each reconnect succeeds but the read after it fails again, until time runs out and -1 comes
    // back.
    int32_t failures;
    int32_t rc;
    bool reconnected;
  } rows[] = {{"READ: permission denied (NFS3ERR_ACCES)", 1, -EACCES, false},
              {"read: ACCESS_DENIED (0xc0000022)", 1, -EACCES, false},
              {"READ: connection reset", 1, 4096, true},
              {"READ: connection reset", 1000000, -1, true}};
  for (const Row &r : rows) {
    SCOPED_TRACE(std::string(r.error) + " x" + std::to_string(r.failures));
    Fake f("SMB2");
    auto b = openFake("SMB2");
    ASSERT_TRUE(b);
    f.set("reset", 0);
    f.setError(r.error);
    f.set("fail_read_at", 0);
    f.set("fail_count", r.failures);
    std::vector<uint8_t> buf(4096);
    EXPECT_EQ(rd(*b, buf.data(), 4096), r.rc);
    EXPECT_EQ(b->reconnects() > 0, r.reconnected);
    f.set("fail_read_at", -1);
    f.setError("");
    b->close();
  }
  ProtocolStreamBridge::setRetryWindowMs(window);
}

TEST(StreamBridge, CancelAndCloseEndReadingAndCloseOnce) {
  Fake f("SFTP");
  auto b = openFake("SFTP", "/srv/f.mkv");
  ASSERT_TRUE(b);
  uint8_t buf[16];
  ASSERT_EQ(rd(*b, buf, 16), 16);
  EXPECT_EQ(b->readCalls(), 1) << "SFTP takes a whole block per call";
  const tppe_io* io = b->ioPointer();
  EXPECT_EQ(io->interrupt(io->ctx), 0);
  b->cancel();
  // The block from the first read still holds 65520 unread bytes, yet after cancel() the read
  // fails instead of serving them.
  EXPECT_EQ(rd(*b, buf, 16), -1);
  EXPECT_EQ(io->interrupt(io->ctx), 1);
  f.set("reset", 0);
  b->close();
  // The file handle, 1, is closed before the connection it belongs to. The second close() below
  // makes no library call at all.
  EXPECT_EQ(f.log(), "close 1\ndisconnect\n");
  b->close();
  EXPECT_EQ(f.log(), "close 1\ndisconnect\n");
  EXPECT_EQ(rd(*b, buf, 16), -1);
  // With no context the callbacks still answer in a way that ends the work: interrupt says stop,
  // size says unknown and read says end of file.
  EXPECT_EQ(io->interrupt(nullptr), 1);
  EXPECT_EQ(io->size(nullptr), -1);
  EXPECT_EQ(io->read(nullptr, buf, 16), 0);
}

TEST(StreamBridge, SizeFallsBackToTheListedSize) {
  Fake f("NFS");
  bootFakes("all");
  // Makes the library's size call fail. The open succeeds regardless and takes the size from the
  // listing; a listed size of -1 means unknown and becomes 0.
  f.set("size_rc", -1);
  for (auto [known, want] : {std::pair<int64_t, int64_t>{4096, 4096}, {-1, 0}}) {
    auto r = ProtocolStreamBridge::open("NFS", "{}", "", "", "/e//f", "f", known, "{}");
    ASSERT_TRUE(r);
    EXPECT_EQ(r.bridge->fileSize(), want);
  }
  f.set("size_rc", 0);
}

TEST(StreamBridge, OpenFailuresNameTheStepAndTheLibraryError) {
  bootFakes("all");
  Fake smb("SMB2"), nfs("NFS"), sftp("SFTP"), tpms("TPMS");
  struct Case {
    const Fake* fake;
    // The fault to inject. Rows with connect_rc 0 inject nothing: there the bridge itself refuses
    // the open, for want of a host, a library or a path.
    const char* key;
    int64_t value;
    const char* libError;
    const char* type;
    const char* item;
    const char* folder;
    const char* url;
    // The whole message: type in upper case, the step with its target, the code, and the library's
    // text after a colon if there is one. For TPMS without a port in the address the target shows
    // the default, 3320.
    const char* want;
    // True where the connection had been made before the step failed, so the bridge has to end it.
    // Where it is false the log is not checked for a disconnect.
    bool disconnectsAfter;
  } cases[] = {
      {&smb, "connect_rc", -3, "logon failed", "SMB2", "s/p", "", "", "SMB2 connect rc=-3: logon failed", false},
      {&smb, "open_rc", -4, "", "smb2", "s/dir/p", "", "", "SMB2 open(s/dir/p) rc=-4", true},
      {&sftp, "open_rc", -5, "no such file", "SFTP", "/x/y", "", "", "SFTP open(/x/y) rc=-5: no such file", true},
      {&sftp, "connect_rc", -2, "", "SFTP", "/x/y", "", "", "SFTP connect rc=-2", false},
      {&nfs, "mount_rc", -12, "needs a reserved port", "NFS", "/exp//a/b", "", "",
       "NFS mount(/exp) rc=-12: needs a reserved port", true},
      {&nfs, "open_rc", -5, "", "NFS", "a/b", "", "", "NFS open(a/b) rc=-5", true},
      {&tpms, "connect_rc", -3, "refused", "TPMS", "/m/a.mkv", "", "tpms://host9", "TPMS connect(host9:3320) rc=-3: refused",
       false},
      {&tpms, "open_rc", -4, "", "TPMS", "/m/a.mkv", "", "tpms://host9:77", "TPMS open(/m/a.mkv) rc=-4", true},
      {&tpms, "connect_rc", 0, "", "TPMS", "/m/a.mkv", "", "", "TPMS missing host", false},
      {&smb, "connect_rc", 0, "", "WebDAV", "/a", "", "", "socket client not loaded for WEBDAV", false},
      {&smb, "connect_rc", 0, "", "SMB2", "", "", "", "item has no path", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    c.fake->set(c.key, c.value);
    c.fake->setError(c.libError);
    // Comes after the fault is set and before the open, so that the log holds this open's calls
    // alone; the fault itself survives the reset.
    c.fake->set("reset", 0);
    auto r = ProtocolStreamBridge::open(c.type, "{}", c.url, c.folder, c.item, "a.mkv", 10, "{}");
    EXPECT_FALSE(r);
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->message.toStdString(), c.want);
    std::string log = c.fake->log();
    // The text "disconnect\n" is 11 characters long; the length test comes first because compare()
    // throws when its start lies beyond the string.
    bool endsWithDisconnect = log.size() >= 11 && log.compare(log.size() - 11, 11, "disconnect\n") == 0;
    if (c.disconnectsAfter) {
      EXPECT_TRUE(endsWithDisconnect) << log;
    }
    // Success is 1 for open, which returns a handle, and 0 for the other steps.
    c.fake->set(c.key, std::string(c.key) == "open_rc" ? 1 : 0);
    c.fake->setError("");
  }
}

TEST(StreamBridge, SharesExportsAndTpmsAddresses) {
  using P = std::pair<QString, QString>;
  // The item's first part is the share, with either kind of slash, and outer slashes are dropped.
  // A folder is used when the item is a bare name: "f.mkv" in "/films/" is in the share films.
  // Without a folder the bare name is itself the share and the path is empty.
  EXPECT_EQ(ProtocolStreamBridge::smbSharePath("\\share\\dir\\f.mkv", ""), P("share", "dir/f.mkv"));
  EXPECT_EQ(ProtocolStreamBridge::smbSharePath("/share/dir/f.mkv/", "x"), P("share", "dir/f.mkv"));
  EXPECT_EQ(ProtocolStreamBridge::smbSharePath("f.mkv", "/films/"), P("films", "f.mkv"));
  EXPECT_EQ(ProtocolStreamBridge::smbSharePath("f.mkv", ""), P("f.mkv", ""));
  // A double slash in the item marks the end of the export and wins over the folder; without one
  // the folder is the export.
  EXPECT_EQ(ProtocolStreamBridge::nfsExportPath("/exp//in/f", "/other"), P("/exp", "in/f"));
  EXPECT_EQ(ProtocolStreamBridge::nfsExportPath("in/f", "/exp"), P("/exp", "in/f"));

  bootFakes("all");
  Fake nfs("NFS"), tpms("TPMS");
  nfs.set("reset", 0);
  ASSERT_TRUE(ProtocolStreamBridge::open("NFS", "{}", "", "", "in/f", "f", 1, "{}"));
  EXPECT_EQ(nfs.log().find("mount"), std::string::npos) << "no export, no mount";

  struct Case {
    // Shows which source wins. Host is taken before HostName, and host and port from the settings
    // before those of the address, each on its own: row four joins h4 from the settings with 6000
    // from the address. The port may be a number or a text, and 3320 is used when neither source
    // has one.
    const char* settings;
    const char* url;
    const char* connect;
  } cases[] = {
      {"{}", "tpms://media.local", "connect media.local 3320 10000\n"},
      {"{\"HostName\":\"h2\",\"ServerPort\":4000}", "::not a url", "connect h2 4000 10000\n"},
      {"{\"Host\":\"h3\",\"Port\":\"5000\",\"HostName\":\"no\"}", "tpms://u:6000", "connect h3 5000 10000\n"},
      {"{\"Host\":\"h4\"}", "tpms://u:6000", "connect h4 6000 10000\n"},
  };
  for (const Case& c : cases) {
    tpms.set("reset", 0);
    auto r = ProtocolStreamBridge::open("tpms", c.settings, c.url, "", "/Movies/A/a.mkv", "a.mkv", -1, "{}");
    ASSERT_TRUE(r) << c.settings;
    // For TPMS the bridge disconnects before it connects, and it opens by a JSON object with the
    // item's path and name, in which the slashes are escaped.
    EXPECT_EQ(tpms.log(), std::string("disconnect\n") + c.connect +
                              "open {\"FullName\":\"\\/Movies\\/A\\/a.mkv\",\"Name\":\"a.mkv\"}\n")
        << c.settings;
  }
}

// ---- the real TPMS plug-in against a server ------------------------------------------------

namespace {

// Writes the file and returns the same bytes for comparison. The seed fixes the content, so a
// failure repeats. Four bytes are made at a time, and the min() keeps the last copy inside the
// buffer when the size is not a multiple of four.
std::string writeRandomFile(const std::string& path, size_t size, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string data(size, '\0');
  for (size_t i = 0; i < size; i += 4) {
    uint32_t v = rng();
    std::memcpy(&data[i], &v, std::min<size_t>(4, size - i));
  }
  std::ofstream(path, std::ios::binary).write(data.data(), std::streamsize(data.size()));
  return data;
}

std::shared_ptr<ProtocolStreamBridge> openTpms(const tptest::TpmsFileServer& s, const char* item) {
  // No fakes are booted here; the variable that names a library folder is removed first, so that
  // the open is not directed to one.
  unsetenv(ProtocolRegistry::kFrameworksDirVar);
  auto r = ProtocolStreamBridge::open("TPMS", "{}", "tpms://127.0.0.1:" + QString::number(s.port()), "", item,
                                      "x", -1, "{}");
  EXPECT_TRUE(r) << (r.error ? r.error->message.toStdString() : "");
  return r.bridge;
}

}  // namespace

TEST(StreamBridgeTpms, EnginePlaysAFileThroughTheBridgeToTheEnd) {
  tp_test::TempDir dir("tp-bridge");
  const std::string clip = dir / "clip.mp4";
  int rc = -1;
  std::string log = tp_test::run_command(
      "ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i testsrc=size=64x48:rate=25:duration=2 "
      "-f lavfi -i sine=frequency=440:sample_rate=48000:duration=2 -c:v libx264 -preset ultrafast -g 25 "
      "-pix_fmt yuv420p -c:a aac -b:a 64k '" + clip + "' 2>&1",
      &rc);
  ASSERT_EQ(rc, 0) << "ffmpeg must be installed: " << log;
  tptest::TpmsFileServer server;
  server.addFile("/Movies/clip.mp4", clip);
  auto b = openTpms(server, "/Movies/clip.mp4");
  ASSERT_TRUE(b);
  tppe_ctx* c = tppe_open_io(b->ioPointer(), "clip.mp4", nullptr);
  ASSERT_NE(c, nullptr) << tppe_last_open_error();
  ASSERT_EQ(tppe_install_fake_backend(c, nullptr), 0);
  tppe_play(c);
  int32_t r = 0;
  // The pump returns 2 at the end of playback and a negative value on an error. The bound on the
  // rounds turns a stuck engine into a failed test rather than a hang.
  for (int i = 0; i < 200000 && r != 2 && r >= 0; ++i) r = tppe_pump(c, 0);
  EXPECT_EQ(r, 2) << tppe_last_error(c);
  // The engine context goes first, because it still holds the bridge's callback table and may call
  // it until it is closed.
  tppe_close(c);
  b->cancel();
  b->close();
  // Playing the file is expected to cost exactly its size in fetched bytes, so a change that
  // fetches a block twice shows up here.
  EXPECT_EQ(b->bytesFetched(), b->fileSize());
}

TEST(StreamBridgeTpms, RandomSeeksOverA64MiBFileGiveItsHash) {
  tp_test::TempDir dir("tp-bridge");
  const size_t size = 64u << 20;
  std::string data = writeRandomFile(dir / "big.bin", size, 7);
  tptest::TpmsFileServer server;
  server.addFile("/big.bin", dir / "big.bin");
  auto b = openTpms(server, "/big.bin");
  ASSERT_TRUE(b);
  ASSERT_EQ(b->fileSize(), int64_t(size));
  // Segments of 1 MiB in random order, each read in uneven pieces after a seek.
  std::vector<int> order(64);
  for (int i = 0; i < 64; ++i) order[i] = i;
  std::mt19937 rng(3);
  std::shuffle(order.begin(), order.end(), rng);
  std::string got(size, '\0');
  for (int seg : order) {
    // Segment number times 1 MiB: segment 3 starts at 3145728.
    int64_t pos = int64_t(seg) << 20;
    ASSERT_EQ(sk(*b, pos, 0), pos);
    int64_t end = pos + (1 << 20);
    while (pos < end) {
      // Pieces of 1 to 100000 bytes, cut at the end of the segment. A read may return less than
      // asked, so the position moves by n and not by the wanted length.
      int32_t want = int32_t(std::min<int64_t>(1 + rng() % 100000, end - pos));
      int32_t n = rd(*b, reinterpret_cast<uint8_t*>(&got[size_t(pos)]), want);
      ASSERT_GT(n, 0);
      pos += n;
    }
  }
  EXPECT_EQ(QCryptographicHash::hash(QByteArray::fromStdString(got), QCryptographicHash::Sha256),
            QCryptographicHash::hash(QByteArray::fromStdString(data), QCryptographicHash::Sha256));
  // Right bytes alone would not show it if the bridge had quietly reconnected on the way, so that
  // is ruled out as well.
  EXPECT_EQ(b->reconnects(), 0);
}

TEST(StreamBridgeTpms, CloseDuringAStalledReadReturnsAtOnce) {
  tp_test::TempDir dir("tp-bridge");
  writeRandomFile(dir / "f.bin", 2 << 20, 1);
  tptest::TpmsFileServer server;
  server.addFile("/f.bin", dir / "f.bin");
  server.setFault(tptest::TpmsFileServer::Fault::StallOnRead, 0);
  auto b = openTpms(server, "/f.bin");
  ASSERT_TRUE(b);
  // Starts at 1, which the 4096-byte read on this file is not expected to return, so a value of 1
  // later on means the reader has not come back yet.
  std::atomic<int32_t> result{1};
  std::thread reader([&] {
    uint8_t buf[4096];
    result = rd(*b, buf, sizeof buf);
  });
  while (server.reads() < 1) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Timing starts once the server has seen the read request, so close() meets a reader that is
  // already inside the library.
  auto t0 = std::chrono::steady_clock::now();
  b->close();
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_LT(took, std::chrono::seconds(5));  // loose for a loaded machine; the stalled read holds 10 s
  EXPECT_EQ(result.load(), 1) << "the read is still in the library";
  EXPECT_EQ(b->ioPointer()->interrupt(b->ioPointer()->ctx), 1);
  server.dropConnections();  // the library's exchange ends; the reader finishes the close
  // Joined after the connections are dropped; before that the thread would sit out the stall.
  reader.join();
  EXPECT_EQ(result.load(), -1);
}

TEST(StreamBridgeTpms, TrickledAnswerArrivesWhole) {
  tp_test::TempDir dir("tp-bridge");
  std::string data = writeRandomFile(dir / "f.bin", 1 << 20, 9);
  tptest::TpmsFileServer server;
  server.addFile("/f.bin", dir / "f.bin");
  server.setFault(tptest::TpmsFileServer::Fault::Trickle, 0);
  auto b = openTpms(server, "/f.bin");
  ASSERT_TRUE(b);
  std::vector<uint8_t> buf(1 << 20);
  // The loop ends on 0 and on a failure alike; the size comparison after it tells the two apart.
  size_t got = 0;
  int32_t n;
  while ((n = rd(*b, buf.data() + got, int32_t(buf.size() - got))) > 0) got += size_t(n);
  ASSERT_EQ(got, data.size());
  EXPECT_EQ(std::memcmp(buf.data(), data.data(), got), 0);
  EXPECT_EQ(b->reconnects(), 0);
}

TEST(StreamBridgeTpms, BrokenAnswerNeverYieldsWrongBytes) {
  using F = tptest::TpmsFileServer::Fault;
  for (F fault : {F::HalfAnswerThenStall, F::HalfAnswerThenClose}) {
    SCOPED_TRACE(int(fault));
    tp_test::TempDir dir("tp-bridge");
    // 3 MiB is more than the two blocks of 512 KiB read below, so both are full blocks and the
    // broken answer is not the last one of the file.
    std::string data = writeRandomFile(dir / "f.bin", 3 << 20, 5);
    tptest::TpmsFileServer server;
    server.addFile("/f.bin", dir / "f.bin");
    server.setFault(fault, 1);  // the second block's answer breaks off halfway
    auto b = openTpms(server, "/f.bin");
    ASSERT_TRUE(b);
    auto config = pluginSymbol<int32_t (*)(const char*, const char*)>(TP_TPMS_PLUGIN, "tpms3c_config");
    ASSERT_TRUE(config);
    // Shortens the library's time-out to 300 ms, so that the answer which stalls halfway is given
    // up soon instead of holding the test.
    ASSERT_EQ(config("timeout_ms", "300"), 0);
    std::vector<uint8_t> buf(524288);
    ASSERT_EQ(rd(*b, buf.data(), 524288), 524288);
    // The read whose answer breaks off starts over on a new connection and delivers the
    // file's bytes.
    ASSERT_EQ(rd(*b, buf.data(), 524288), 524288);
    EXPECT_EQ(std::memcmp(buf.data(), data.data() + 524288, 524288), 0);
    EXPECT_EQ(b->reconnects(), 1);
    // The first connection and the one made after the broken answer; a third would mean that the
    // retry had failed too.
    EXPECT_EQ(server.connections(), 2);
    b->close();
  }
}
