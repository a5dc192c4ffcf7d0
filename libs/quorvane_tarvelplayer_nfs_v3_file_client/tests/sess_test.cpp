// The protocol session against the in-process fake server.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "nx.h"

namespace {

// The array under "root" gives the children directly; in "/other" root is an object, and only its
// children are reachable, so "ignored" never resolves. The JSON escape in "a\\b.mkv" yields one
// backslash in the name. Sizes and names here are repeated in the expectations below: "hello"
// gives size 5, and "hex:c3a9" is looked up as the two bytes C3 A9.
const char* kTree = R"({"exports":[
 {"path":"/export","groups":["*","lan"],"root":[
   {"name":"a","children":[{"name":"b","children":[{"name":"c","text":"hello"}]}]},
   {"name":"a\\b.mkv","size":300},
   {"name":"link","symlink":"a/b/c"},
   {"name":"hex:c3a9","text":"e"},
   {"name":"three","children":[{"name":"x"},{"name":"y"},{"name":"z"}]},
   {"name":"deny","text":"no","deny":true}]},
 {"path":"/other","root":{"name":"ignored","children":[{"name":"x","text":"1"}]}}]})";

// Wraps the fake transport: records each call's program and UDP flag, and can hide
// MOUNT over TCP from the portmapper.
struct Spy {
  // The session is handed the address of this member, so the Spy has to live as long as the
  // session uses its transport.
  nx_tx tx;
  nx_tx* inner;
  bool mount_udp_only = false;
  std::vector<std::pair<uint32_t, int>> calls;  // program, udp
};

// Reads the six leading words of the RPC call header (xid, message type, RPC version, program,
// version, procedure), logs the program with the UDP flag, then either answers the call itself or
// passes it to the inner transport unchanged.
int spy_call(nx_tx* t, const char* host, int port, int udp, int timeout, const uint8_t* call, size_t len,
             nbuf* reply) {
  Spy* s = (Spy*)t->context;
  xdr_reader r;
  xd_init(&r, call, len);
  uint32_t xid = xd_u32(&r);
  xd_u32(&r);
  xd_u32(&r);
  uint32_t prog = xd_u32(&r);
  xd_u32(&r);
  uint32_t proc = xd_u32(&r);
  s->calls.push_back({prog, udp});
  // GETPORT arguments are the last four words of the call: program, version, protocol, port. The
  // program is read from bytes 0 to 3, and byte 11 is the low byte of the protocol word, where 6
  // means TCP. The length test keeps the pointer inside the buffer.
  if (s->mount_udp_only && prog == NX_PMAP && proc == 3 && len >= 16) {
    const uint8_t* a = call + len - 16;
    uint32_t want = uint32_t(a[0]) << 24 | a[1] << 16 | a[2] << 8 | a[3];
    uint32_t proto = a[11];
    if (want == NX_MOUNT && proto == 6) {
      // Hand-built success reply: the caller's xid, 1 for REPLY, 0 for accepted, an empty verifier
      // (flavor 0, length 0), 0 for success, and port 0, which is how a portmapper says that
      // nothing is registered. The xid has to be echoed, or the session would reject the reply as
      // a mismatch.
      reply->length = 0;
      nbuf* w = reply;
      for (uint32_t v : {xid, 1u, 0u, 0u, 0u, 0u, 0u}) xe_u32(&w, v);
      return 0;
    }
  }
  int rc = s->inner->call(s->inner, host, port, udp, timeout, call, len, reply);
  // The error text lives in the transport the caller holds, so the inner one's text is copied out;
  // otherwise a failure would arrive with no message.
  snprintf(t->error, sizeof t->error, "%s", s->inner->error);
  return rc;
}

// The transport is embedded in the Spy, so deleting the Spy also frees t. The inner transport is
// destroyed first because it is reached through s.
void spy_destroy(nx_tx* t) {
  Spy* s = (Spy*)t->context;
  s->inner->destroy(s->inner);
  delete s;
}

// Only the tx member is zeroed, since the Spy also holds a std::vector that memset would corrupt.
// Entries not assigned below, such as callv and reset, stay null.
Spy* new_spy() {
  Spy* s = new Spy();
  memset(&s->tx, 0, sizeof s->tx);
  s->inner = nx_tx_fake();
  s->tx.context = s;
  s->tx.call = spy_call;
  s->tx.destroy = spy_destroy;
  return s;
}

class NfsSess : public ::testing::Test {
 public:
  nx_sess s;
  Spy* spy = nullptr;
  // Each test starts from a freshly loaded tree, because the call-count expectations rely on
  // counters that start at zero. With owns_tx set the session takes over the spy, so TearDown has
  // no separate destroy. A base delay of 1 ms keeps the busy retries short.
  void SetUp() override {
    ASSERT_EQ(nx_fake_load(kTree), 0);
    nx_sess_init(&s);
    spy = new_spy();
    s.tx = &spy->tx;
    s.owns_tx = 1;
    s.jukebox_base_ms = 1;
  }
  void TearDown() override { nx_sess_free(&s); }
  int connect() { return nx_connect(&s, "fakehost", 1000, 1000, 2000, 0); }
  // This helper returns void because the ASSERT macros use a bare return.
  void mount() {
    ASSERT_EQ(connect(), 0) << s.last_error;
    ASSERT_EQ(nx_mount(&s, "/export"), 0) << s.last_error;
  }
  long long lookups() { return nx_fake_count(NX_NFS, NFS3_LOOKUP); }
};

TEST_F(NfsSess, ConnectThroughPortmapper) {
  // Connecting asks the portmapper twice, for MOUNT and for NFS. Each call takes one xid, hence
  // seed + 2 and a GETPORT count of 2.
  uint32_t seed = s.xid;
  ASSERT_EQ(connect(), 0) << s.last_error;
  EXPECT_EQ(s.xid, seed + 2);
  EXPECT_EQ(s.mount_port, 20048);
  EXPECT_EQ(s.nfs_port, 2049);
  EXPECT_EQ(s.mount_udp, 0);
  EXPECT_EQ(nx_fake_count(NX_PMAP, 3), 2);
  EXPECT_STREQ(s.machine_name, "tarvelplayer");
  EXPECT_EQ(s.connected, 1);
}

TEST_F(NfsSess, ConfiguredPortsNeedNoPortmapper) {
  // The portmapper is made unreachable first, so a connect that succeeds proves that configured
  // ports bypass it; the zero GETPORT count confirms it.
  nx_fake_fault("pmap_dead", 1);
  s.mount_port_cfg = 20048;
  s.nfs_port_cfg = 2049;
  ASSERT_EQ(connect(), 0) << s.last_error;
  EXPECT_EQ(nx_fake_count(NX_PMAP, 3), 0);
  ASSERT_EQ(nx_mount(&s, "/export"), 0) << s.last_error;

  // Only the MOUNT port configured, portmapper unreachable over TCP and UDP: NFS on 2049.
  s.nfs_port_cfg = 0;
  nx_fake_load(kTree);
  nx_fake_fault("pmap_dead", 1);
  spy->calls.clear();
  ASSERT_EQ(connect(), 0) << s.last_error;
  EXPECT_EQ(s.nfs_port, 2049);
  ASSERT_EQ(spy->calls.size(), 2u);
  EXPECT_EQ(spy->calls[0].second, 0);
  EXPECT_EQ(spy->calls[1].second, 1);  // GETPORT repeated over UDP
}

TEST_F(NfsSess, MountOverUdpWhenPortmapperKnowsOnlyUdp) {
  // The spy answers port 0 for MOUNT over TCP, which makes the session ask again for UDP and
  // remember that choice in mount_udp.
  spy->mount_udp_only = true;
  ASSERT_EQ(connect(), 0) << s.last_error;
  EXPECT_EQ(s.mount_udp, 1);
  // Drops what connect recorded, so the loop below sees only the export, mount and unmount
  // traffic. There, calls to the MOUNT program must go over UDP and the rest over TCP.
  spy->calls.clear();
  nx_export* ex = nullptr;
  int n = 0;
  ASSERT_EQ(nx_exports(&s, &ex, &n), 0);
  nx_exports_free(ex, n);
  ASSERT_EQ(nx_mount(&s, "/export"), 0) << s.last_error;
  nx_umount(&s);
  for (auto& c : spy->calls) EXPECT_EQ(c.second, c.first == NX_MOUNT ? 1 : 0) << c.first;
  EXPECT_EQ(nx_fake_count(NX_MOUNT, 3), 1);

  // The flag belongs to the session: another session to a server with MOUNT over TCP keeps TCP.
  nx_sess other;
  nx_sess_init(&other);
  // Uses the plain fake rather than a spy, so MOUNT over TCP is visible to this session.
  other.tx = nx_tx_fake();
  other.owns_tx = 1;
  ASSERT_EQ(nx_connect(&other, "fakehost", 0, 0, 2000, 0), 0);
  EXPECT_EQ(other.mount_udp, 0);
  EXPECT_EQ(s.mount_udp, 1);
  nx_sess_free(&other);
}

TEST_F(NfsSess, ConnectRefusesBadHosts) {
  struct Case {
    std::string host;
    const char* msg;
  } cases[] = {{"", "host is empty or too long"},
               {std::string(256, 'h'), "host is empty or too long"},
               {"a b", "host contains an invalid character"},
               {"a/b", "host contains an invalid character"},
               {"a#b", "host contains an invalid character"},
               {"a?b", "host contains an invalid character"}};
  for (auto& c : cases) {
    EXPECT_EQ(nx_connect(&s, c.host.c_str(), 0, 0, 1000, 0), NX_EINVAL);
    EXPECT_STREQ(s.last_error, c.msg);
  }
  // No call was recorded, so the host is checked before the transport is touched.
  EXPECT_TRUE(spy->calls.empty());
}

TEST_F(NfsSess, ExportsWithGroups) {
  ASSERT_EQ(connect(), 0);
  nx_export* ex = nullptr;
  int n = 0;
  ASSERT_EQ(nx_exports(&s, &ex, &n), 0) << s.last_error;
  ASSERT_EQ(n, 2);
  EXPECT_STREQ(ex[0].path, "/export");
  ASSERT_EQ(ex[0].group_count, 2);
  EXPECT_STREQ(ex[0].groups[1], "lan");
  EXPECT_STREQ(ex[1].path, "/other");
  EXPECT_EQ(ex[1].group_count, 0);
  // The list belongs to the caller and is released with its own count. The pointers are then
  // reused for the next request.
  nx_exports_free(ex, n);

  // An empty export list is a success with count 0 and a null pointer, not an error.
  nx_fake_load(R"({"exports":[]})");
  ASSERT_EQ(nx_exports(&s, &ex, &n), 0);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(ex, nullptr);

  // A session that was initialised but not connected gets its own code instead of attempting a
  // call.
  nx_sess fresh;
  nx_sess_init(&fresh);
  EXPECT_EQ(nx_exports(&fresh, &ex, &n), NX_ENOTCONN);
}

TEST_F(NfsSess, MountUnmountAndReadSize) {
  mount();
  EXPECT_EQ(s.mounted, 1);
  EXPECT_EQ(s.fsinfo_valid, 1);
  EXPECT_EQ(s.rtmax, 1048576u);
  // The cast comes before the shift because 1 << 48 would overflow an int.
  EXPECT_EQ(s.maxfilesize, (uint64_t(1) << 48) - 1);
  EXPECT_EQ(s.properties, 27u);
  EXPECT_EQ(nx_rsize(&s), 131072u);
  EXPECT_EQ(s.root.length, 16u);
  // Mounting while already mounted sends an unmount for the earlier mount, seen as one call of
  // MOUNT procedure 3. The refused "/nope" below adds no second one, so the old mount is released
  // only once the new one has succeeded.
  EXPECT_EQ(nx_mount(&s, "/export"), 0);
  EXPECT_EQ(nx_fake_count(NX_MOUNT, 3), 1);  // the first mount was unmounted
  EXPECT_EQ(nx_mount(&s, "/nope"), NX_ENOENT);
  EXPECT_STREQ(s.last_error, "mount failed (mountstat3 2)");
  // A refused mount keeps the export that was mounted.
  EXPECT_EQ(s.mounted, 1);
  EXPECT_STREQ(s.export_path, "/export");
  EXPECT_EQ(nx_fake_count(NX_MOUNT, 3), 1);
  EXPECT_EQ(s.connected, 1);
  EXPECT_EQ(nx_mount(&s, ""), NX_EINVAL);
  // 1025 bytes is refused as an argument error, like the empty path, rather than being cut short.
  EXPECT_EQ(nx_mount(&s, std::string(1025, 'x').c_str()), NX_EINVAL);
  s.charset = 4;
  EXPECT_EQ(nx_mount(&s, "/\xC3\xA9"), NX_ECHARSET);
}

TEST(NfsReadSize, ChoiceFromFsinfo) {
  // With no configured rsize the base is rtpref, or 32768 when that is 0 or fsinfo is not valid;
  // it is held between 4096 and 1048576 and then capped by a nonzero rtmax. The cap comes last:
  // rtpref 1000 with rtmax 5000 gives 4096, but rtmax 2000 gives 2000. A configured rsize skips
  // the 4096 floor, so 1000 stays 1000, and valid fsinfo still caps it: 70000 becomes 65536.
  struct Case {
    int rsize, valid;
    uint32_t rtmax, rtpref, want;
  } cases[] = {
      {0, 0, 0, 0, 32768},          {0, 1, 1048576, 0, 32768},       {0, 1, 0, 65536, 65536},
      {0, 1, 8192, 65536, 8192},    {0, 1, 0, 4194304, 1048576},     {0, 1, 2000, 65536, 2000},
      {0, 1, 0, 1000, 4096},        {0, 1, 5000, 1000, 4096},        {1000, 1, 0, 0, 1000},
      {70000, 1, 65536, 0, 65536},  {70000, 0, 65536, 0, 70000},
  };
  for (auto& c : cases) {
    nx_sess s;
    nx_sess_init(&s);
    s.rsize = c.rsize;
    s.fsinfo_valid = c.valid;
    s.rtmax = c.rtmax;
    s.rtpref = c.rtpref;
    EXPECT_EQ(nx_rsize(&s), c.want) << c.rsize << " " << c.rtmax << " " << c.rtpref;
  }
}

TEST_F(NfsSess, MountRefusalMessages) {
  ASSERT_EQ(connect(), 0);
  nx_fake_fault("mount_deny", 1);
  EXPECT_EQ(nx_mount(&s, "/export"), NX_EACCES);
  EXPECT_STREQ(s.last_error,
               "mount refused (mountstat3 13): this client is not allowed by the export, or it needs a "
               "reserved source port");
  // The last argument changes from 0 to 1, and the hint about a reserved source port disappears
  // from the message. The fault is set once yet refuses both mounts, so it works as a switch and
  // not as a countdown.
  ASSERT_EQ(nx_connect(&s, "fakehost", 0, 0, 2000, 1), 0);
  EXPECT_EQ(nx_mount(&s, "/export"), NX_EACCES);
  EXPECT_STREQ(s.last_error, "mount refused (mountstat3 13): this client is not allowed by the export");
}

TEST_F(NfsSess, ResolvePaths) {
  mount();
  nx_fh want, fh;
  nx_fattr a;
  // This handle is the reference for the spellings below: doubled slashes, "." components and a
  // leading or trailing slash must all reach the same object.
  ASSERT_EQ(nx_resolve(&s, "/a/b/c", &want, &a), 0) << s.last_error;
  EXPECT_EQ(a.type, 1u);
  EXPECT_EQ(a.size, 5u);
  for (const char* p : {"a//b/./c", "a/b/c/", "./a/b/c"}) {
    ASSERT_EQ(nx_resolve(&s, p, &fh, nullptr), 0) << p;
    EXPECT_EQ(memcmp(fh.bytes, want.bytes, 16), 0) << p;
  }
  // '\' is part of a name, not a separator.
  ASSERT_EQ(nx_resolve(&s, "a\\b.mkv", &fh, &a), 0) << s.last_error;
  EXPECT_EQ(a.size, 300u);
  // Sought as one name in the root, so it fails although a/b/c exists.
  EXPECT_EQ(nx_resolve(&s, "a\\b\\c", &fh, &a), NX_ENOENT);
  EXPECT_STREQ(s.last_error, "LOOKUP: NFS3ERR_NOENT");

  // An empty path has no components to look up and yields the root handle with its attributes.
  ASSERT_EQ(nx_resolve(&s, "", &fh, &a), 0);
  EXPECT_EQ(a.type, 2u);
  EXPECT_EQ(memcmp(fh.bytes, s.root.bytes, 16), 0);
  ASSERT_EQ(nx_resolve(&s, "\xC3\xA9", &fh, &a), 0);
  EXPECT_EQ(a.size, 1u);

  // The failure names the component that was not a directory, here the file "c", not the missing
  // "d".
  EXPECT_EQ(nx_resolve(&s, "a/b/c/d", &fh, &a), NX_ENOTDIR);
  EXPECT_STREQ(s.last_error, "'c' is not a directory");
  // The last component is returned as the link itself (type 5), not as the file it points to.
  ASSERT_EQ(nx_resolve(&s, "link", &fh, &a), 0);
  EXPECT_EQ(a.type, 5u);
}

TEST_F(NfsSess, UnsafePathsFailBeforeAnyCall) {
  mount();
  // Each "d/" adds one component, so these strings sit on either side of the depth limit: 256
  // components are refused and 255 pass.
  std::string deep;
  for (int i = 0; i < 256; ++i) deep += "d/";
  std::string deep255;
  for (int i = 0; i < 255; ++i) deep255 += "d/";
  struct Case {
    std::string path;
    int code;
    const char* msg;
  } cases[] = {
      {"a/../b", NX_EUNSAFE, "'..' is not allowed in a path"},
      {"..", NX_EUNSAFE, "'..' is not allowed in a path"},
      {"a/\x01/b", NX_EUNSAFE, "control byte in path"},
      {"a\x7f", NX_EUNSAFE, "control byte in path"},
      {"a\tb", NX_EUNSAFE, "control byte in path"},
      {std::string(256, 'n'), NX_EINVAL, "a path component is longer than 255 bytes"},
      {deep, NX_EINVAL, "path too deep"},
  };
  // Baseline of both call types that resolving can send. It must be unchanged after the loop,
  // which shows that the whole path is checked before the first lookup: "a/../b" starts with a
  // valid component and still sends nothing.
  long long before = lookups() + nx_fake_count(NX_NFS, NFS3_GETATTR);
  for (auto& c : cases) {
    nx_fh fh;
    EXPECT_EQ(nx_resolve(&s, c.path.c_str(), &fh, nullptr), c.code) << c.path;
    EXPECT_STREQ(s.last_error, c.msg) << c.path;
  }
  EXPECT_EQ(lookups() + nx_fake_count(NX_NFS, NFS3_GETATTR), before);
  nx_fh fh;
  // The depth check passes, so the error now comes from the server, whose tree has no "d".
  EXPECT_EQ(nx_resolve(&s, deep255.c_str(), &fh, nullptr), NX_ENOENT);  // 255 is allowed
  s.charset = 4;
  EXPECT_EQ(nx_resolve(&s, "\xC3\xA9", &fh, nullptr), NX_ECHARSET);
}

TEST_F(NfsSess, LookupCache) {
  mount();
  s.use_cache = 1;
  nx_fh fh;
  ASSERT_EQ(nx_resolve(&s, "a/b/c", &fh, nullptr), 0);
  // One lookup for each of a, b and c, and one cache entry for each. The respelled path and the
  // prefix a/b below are then served without further calls.
  EXPECT_EQ(lookups(), 3);
  ASSERT_EQ(nx_resolve(&s, "/a//b/c", &fh, nullptr), 0);
  ASSERT_EQ(nx_resolve(&s, "a/b", &fh, nullptr), 0);
  EXPECT_EQ(lookups(), 3);
  EXPECT_EQ(s.cache_count, 3);
  ASSERT_EQ(nx_mount(&s, "/export"), 0);
  // Mounting empties the cache even for the same export, so the next resolve pays three lookups
  // again and the total becomes 6.
  EXPECT_EQ(s.cache_count, 0);
  ASSERT_EQ(nx_resolve(&s, "a/b/c", &fh, nullptr), 0);
  EXPECT_EQ(lookups(), 6);
  // Switching the cache off also stops it from being read: the entries stored a moment ago are
  // bypassed, and the total goes from 6 to 9.
  s.use_cache = 0;
  ASSERT_EQ(nx_resolve(&s, "a/b/c", &fh, nullptr), 0);
  EXPECT_EQ(lookups(), 9);
}

TEST_F(NfsSess, Readlink) {
  mount();
  char* t = nullptr;
  ASSERT_EQ(nx_readlink(&s, "link", &t), 0) << s.last_error;
  EXPECT_STREQ(t, "a/b/c");
  // The string is the caller's to free. t still holds the old address afterwards, so the null
  // check below shows that a failed call resets the output.
  free(t);
  EXPECT_EQ(nx_readlink(&s, "a/b/c", &t), NX_EINVAL);
  EXPECT_STREQ(s.last_error, "not a symbolic link");
  EXPECT_EQ(t, nullptr);
}

TEST_F(NfsSess, JukeboxRetries) {
  mount();
  // Mounting makes calls of its own, so the counters are zeroed to leave only the GETATTR calls of
  // the resolves below.
  nx_fake_fault("reset_counts", 0);
  nx_fake_fault("jukebox", 2);
  nx_fh fh;
  nx_fattr a;
  ASSERT_EQ(nx_resolve(&s, "", &fh, &a), 0) << s.last_error;
  // Two busy answers and then a good one make three calls.
  EXPECT_EQ(nx_fake_count(NX_NFS, NFS3_GETATTR), 3);
  // Six busy answers use up the first attempt and all five retries, so the call gives up. That
  // adds six calls to the three already counted.
  nx_fake_fault("jukebox", 6);
  EXPECT_EQ(nx_resolve(&s, "", &fh, &a), NX_ESERVER);
  EXPECT_STREQ(s.last_error, "server busy (NFS3ERR_JUKEBOX) after 5 retries");
  EXPECT_EQ(nx_fake_count(NX_NFS, NFS3_GETATTR), 3 + 6);
}

TEST_F(NfsSess, JukeboxDelaysDoubleFromFifty) {
  mount();
  s.jukebox_base_ms = 50;
  nx_fake_fault("jukebox", 5);
  int64_t t0 = nx_now_ms();
  nx_fh fh;
  ASSERT_EQ(nx_resolve(&s, "", &fh, nullptr), 0) << s.last_error;
  // Five busy answers cause five waits, 1550 ms in total. Only the lower bound is tested, because
  // a sleep may last longer than asked.
  EXPECT_GE(nx_now_ms() - t0, 50 + 100 + 200 + 400 + 800);
}

TEST_F(NfsSess, ReplyChecks) {
  ASSERT_EQ(connect(), 0);
  // Each row is a raw reply in 32-bit words: xid, message type (1 is REPLY), reply_stat (0
  // accepted, 1 denied), then either the denial details or the verifier flavor, its length and
  // accept_stat. Rows that stop early test truncation at that point.
  struct Case {
    std::vector<uint32_t> words;
    int code;
    const char* msg;
  } cases[] = {
      {{7}, NX_EPROTO, "reply XID mismatch"},
      {{0, 0}, NX_EPROTO, "not an RPC reply"},
      {{0, 1}, NX_EPROTO, "truncated RPC reply"},
      {{0, 1, 2}, NX_EPROTO, "bad reply_stat 2"},
      {{0, 1, 1, 1, 5}, NX_EPRIVPORT,
       "server rejected the credential as too weak (AUTH_TOOWEAK): it may require a reserved source port "
       "(UseSecuePort) or other auth"},
      {{0, 1, 1, 1, 2}, NX_EAUTH, "RPC authentication error (auth_stat 2)"},
      {{0, 1, 1, 0, 2, 3}, NX_EPROTO, "RPC version mismatch"},
      {{0, 1, 0, 0, 0}, NX_EPROTO, "truncated RPC reply"},
      {{0, 1, 0, 0, 401}, NX_EPROTO, "truncated RPC reply"},  // verifier above 400 bytes
      {{0, 1, 0, 0, 0, 1}, NX_ENOPROG, "program unavailable on the server"},
      {{0, 1, 0, 0, 0, 2}, NX_EUNSUPP, "program version mismatch (server does not speak this version)"},
      {{0, 1, 0, 0, 0, 3}, NX_EUNSUPP, "procedure unavailable"},
      {{0, 1, 0, 0, 0, 4}, NX_EPROTO, "server could not decode the arguments"},
      {{0, 1, 0, 0, 0, 5}, NX_ESERVER, "server system error"},
      {{0, 1, 0, 0, 0, 0}, 0, ""},
  };
  for (auto& c : cases) {
    nbuf b;
    nbuf_init(&b);
    nbuf* w = &b;
    uint32_t xid = 0x1234;
    // A leading 0 in a row stands for the real xid and is replaced by it. The row starting with 7
    // is sent as written, so it fails to match 0x1234.
    for (size_t i = 0; i < c.words.size(); ++i) xe_u32(&w, i == 0 && c.words[0] == 0 ? xid : c.words[i]);
    // Cleared so that the success row can expect an empty message rather than one left by the row
    // before.
    s.last_error[0] = 0;
    xdr_reader r;
    EXPECT_EQ(check_reply(&s, &b, xid, &r), c.code) << c.msg;
    EXPECT_STREQ(s.last_error, c.msg);
    nbuf_free(&b);
  }
}

TEST_F(NfsSess, OnlyReadOnlyCallsAreBuilt) {
  nbuf b;
  nbuf_init(&b);
  uint32_t xid;
  // Procedure 7 of NFS v3 is WRITE. The call is refused while it is being built, so it cannot
  // reach a transport.
  EXPECT_EQ(build_call(&s, &b, NX_NFS, 7, nullptr, &xid), NX_EUNSUPP);
  EXPECT_STREQ(s.last_error, "procedure 100003/7 not in the read-only table");
  ASSERT_EQ(build_call(&s, &b, NX_NFS, 1, nullptr, &xid), 0);
  xdr_reader r;
  xd_init(&r, b.data, b.length);
  // The header words in wire order: xid, 0 for CALL, RPC version 2, program, program version 3,
  // procedure, credential flavor.
  EXPECT_EQ(xd_u32(&r), xid);
  EXPECT_EQ(xd_u32(&r), 0u);
  EXPECT_EQ(xd_u32(&r), 2u);
  EXPECT_EQ(xd_u32(&r), NX_NFS);
  EXPECT_EQ(xd_u32(&r), 3u);
  EXPECT_EQ(xd_u32(&r), 1u);
  EXPECT_EQ(xd_u32(&r), 1u);  // AUTH_UNIX
  nbuf_free(&b);
}

// Builds the READ / READDIRPLUS arguments the listing and read paths send.
nbuf args_fh(const nx_fh& fh) {
  // The caller owns the returned buffer and must free it. It appends the remaining arguments
  // through a pointer of its own, since w refers to the local.
  nbuf b;
  nbuf_init(&b);
  nbuf* w = &b;
  xe_opaque(&w, fh.bytes, fh.length);
  return b;
}

// Keeps two kinds of failure apart: the return value carries the engine's codes, or -100 when the
// reply does not decode, while the server's NFS status goes to *st with a return of 0. data is
// assigned only after a complete, consistent reply, and *st is left alone if the path does not
// resolve.
int read_call(nx_sess* s, const char* path, uint64_t off, uint32_t count, std::string* data, uint32_t* st) {
  nx_fh fh;
  int rc = nx_resolve(s, path, &fh, nullptr);
  if (rc) return rc;
  nbuf a = args_fh(fh);
  nbuf* w = &a;
  xe_u64(&w, off);
  xe_u32(&w, count);
  nbuf reply;
  nbuf_init(&reply);
  xdr_reader r;
  rc = nfs_rpc(s, NFS3_READ, &a, &reply, &r, st);
  if (rc == 0 && *st == 0) {
    // Skips the flag that says attributes follow; the code then decodes them as present, which
    // fixes the position of the count, the eof flag and the data.
    xd_u32(&r);
    nx_fattr at;
    if (dec_fattr(&r, &at) != 0) rc = -100;
    uint32_t n = xd_u32(&r), len = 0;
    xd_bool(&r);
    const uint8_t* p = xd_opaque(&r, &len, 4194304);
    // The data length has to equal the separate count word. A length that disagrees, or data that
    // is missing, counts as a decode failure.
    if (!p || len != n) rc = -100;
    else if (data) data->assign((const char*)p, len);
  }
  nbuf_free(&a);
  nbuf_free(&reply);
  return rc;
}

// One READDIRPLUS page; returns the number of entries, or a negative code.
int plus_page(nx_sess* s, const char* path, uint64_t* cookie, uint8_t verf[8], int* eof, uint32_t* st) {
  // cookie and verf are both input and output: the reply's values replace them, so passing the
  // same variables again continues after the last entry. A server status is left in *st with a
  // return of 0, which callers must tell apart from an empty page.
  nx_fh fh;
  int rc = nx_resolve(s, path, &fh, nullptr);
  if (rc) return rc;
  nbuf a = args_fh(fh);
  nbuf* w = &a;
  xe_u64(&w, *cookie);
  xe_opaque_fixed(&w, verf, 8);
  // The two limits of READDIRPLUS: bytes of directory information, then bytes of the whole reply.
  xe_u32(&w, 32768);
  xe_u32(&w, 262144);
  nbuf reply;
  nbuf_init(&reply);
  xdr_reader r;
  rc = nfs_rpc(s, NFS3_READDIRPLUS, &a, &reply, &r, st);
  int n = 0;
  if (rc == 0 && *st == 0) {
    if (xd_bool(&r)) dec_fattr(&r, nullptr);
    memcpy(verf, xd_opaque_fixed(&r, 8), 8);
    // Entries form a linked list on the wire: a true flag comes before each one and a false flag
    // ends them, followed by eof. An entry holds file id, name, cookie, optional attributes and
    // optional handle, and has to be read in that order even where the value is discarded.
    while (xd_bool(&r)) {
      xd_u64(&r);
      uint32_t l;
      xd_opaque(&r, &l, 1020);
      *cookie = xd_u64(&r);
      if (xd_bool(&r)) dec_fattr(&r, nullptr);
      nx_fh efh;
      if (xd_bool(&r)) dec_fh(&r, &efh);
      ++n;
    }
    *eof = xd_bool(&r);
    // Decoding errors are checked once here, after the loop, so a reply cut off part way gives
    // -100 instead of a partial count.
    rc = xd_ok(&r) ? n : -100;
  }
  nbuf_free(&a);
  nbuf_free(&reply);
  return rc;
}

int list_pages(nx_sess* s, const char* path, int* pages) {
  // A listing starts with cookie 0 and an all-zero verifier, and plus_page updates both between
  // rounds.
  uint64_t cookie = 0;
  uint8_t verf[8] = {};
  int eof = 0, total = 0;
  *pages = 0;
  while (!eof) {
    uint32_t st = 0;
    int n = plus_page(s, path, &cookie, verf, &eof, &st);
    // Counted before the error checks, so a page that fails is included.
    ++*pages;
    if (n < 0) return n;
    // The server status is negated to keep it apart from an entry total: status 10004 comes back
    // as -10004.
    if (st) return -int(st);
    total += n;
  }
  return total;
}

// Each fault switch as one row: what it is set to, what the engine does, the code it
// gets, and the count of the call it touched.
TEST_F(NfsSess, FaultSwitches) {
  struct Row {
    const char* fault;
    long long value;
    bool mounted;  // the fault is set after connect and mount
    std::function<int(NfsSess*)> act;
    int code;
    uint32_t prog, proc;
    long long count;
  };
  auto connect_ = [](NfsSess* t) { return t->connect(); };
  auto mount_ = [](NfsSess* t) {
    int rc = t->connect();
    return rc ? rc : nx_mount(&t->s, "/export");
  };
  // Adapts a function that reports its status through a pointer to the single code a Row compares:
  // the engine's code if there is one, otherwise the NFS status. f is captured by value because
  // the returned lambda outlives this call.
  auto nfs_status = [](int (*f)(nx_sess*, uint32_t*)) {
    return [f](NfsSess* t) {
      uint32_t st = 0;
      int rc = f(&t->s, &st);
      return rc ? rc : int(st);
    };
  };
  // The counts follow from the traffic. "jukebox" 2 gives two busy answers and a good one, so 3.
  // "page" 1 returns five entries one at a time, so 5 calls. "verf_change" uses pages of two, and
  // the second call is refused with 10003, so 2. "nfs_v4_only" needs one GETPORT for MOUNT and one
  // for NFS.
  std::vector<Row> rows = {
      // A dropped GETPORT is repeated over UDP; dropped calls are not counted.
      {"drop", 1, false, connect_, 0, NX_PMAP, 3, 2},
      {"garbage", 1, false, connect_, NX_EPROTO, NX_PMAP, 3, 1},
      {"jukebox", 2, true, ([](NfsSess* t) { nx_fh fh; return nx_resolve(&t->s, "", &fh, nullptr); }), 0,
       NX_NFS, NFS3_GETATTR, 3},
      {"stale", 1, true,
       nfs_status([](nx_sess* s, uint32_t* st) { return read_call(s, "a/b/c", 0, 5, nullptr, st); }),
       70, NX_NFS, NFS3_READ, 1},
      {"noplus", 1, true, ([](NfsSess* t) { int p; return list_pages(&t->s, "three", &p); }), -10004, NX_NFS,
       NFS3_READDIRPLUS, 1},
      {"tooweak", 1, false, mount_, NX_EPRIVPORT, NX_MOUNT, 1, 1},
      {"page", 1, true, ([](NfsSess* t) { int p; int n = list_pages(&t->s, "three", &p); return n == 5 ? p : -1; }),
       5, NX_NFS, NFS3_READDIRPLUS, 5},
      {"page", 0, true, ([](NfsSess* t) {
         uint64_t c = 0; uint8_t v[8] = {}; int eof = 0; uint32_t st;
         int n = plus_page(&t->s, "three", &c, v, &eof, &st);
         return n == 0 && !eof ? 0 : -1; }),
       0, NX_NFS, NFS3_READDIRPLUS, 1},
      {"verf_change", 1, true, ([](NfsSess* t) { nx_fake_fault("page", 2); int p; return list_pages(&t->s, "three", &p); }),
       -10003, NX_NFS, NFS3_READDIRPLUS, 2},
      {"mount_deny", 1, false, mount_, NX_EACCES, NX_MOUNT, 1, 1},
      // The data length 100 above the count, and no data: the READ reply does not decode.
      {"bad_count", 1, true,
       nfs_status([](nx_sess* s, uint32_t* st) { return read_call(s, "a/b/c", 0, 5, nullptr, st); }),
       -100, NX_NFS, NFS3_READ, 1},
      {"huge_len", 1, false, [](NfsSess* t) {
         int rc = t->connect(); nx_export* e; int n;
         return rc ? rc : nx_exports(&t->s, &e, &n); },
       NX_ELIMIT, NX_MOUNT, 5, 1},
      // Counted, then refused: over TCP and again over UDP.
      {"pmap_dead", 1, false, connect_, NX_ENET, NX_PMAP, 3, 2},
      {"nfs_v4_only", 1, false, connect_, NX_EUNSUPP, NX_PMAP, 3, 2},
      {"reset_counts", 0, false, [](NfsSess* t) { return 0; }, 0, NX_PMAP, 3, 0},
  };
  for (auto& row : rows) {
    SCOPED_TRACE(std::string(row.fault) + "=" + std::to_string(row.value));
    // Reloading gives each row fresh counters and no fault left from the row before.
    ASSERT_EQ(nx_fake_load(kTree), 0);
    // Ends the previous row's mount before the new fault is armed, so that this unmount cannot use
    // up a countdown meant for the action under test.
    nx_umount(&s);
    s.mounted = 0;
    // The "reset_counts" row also connects and mounts, so that there are counts to clear, but it
    // skips the reset below because its own fault has to do that.
    if (row.mounted || std::string(row.fault) == "reset_counts") {
      ASSERT_EQ(connect(), 0);
      ASSERT_EQ(nx_mount(&s, "/export"), 0);
      if (row.mounted) nx_fake_fault("reset_counts", 0);
    }
    ASSERT_EQ(nx_fake_fault(row.fault, row.value), 0);
    EXPECT_EQ(row.act(this), row.code) << s.last_error;
    EXPECT_EQ(nx_fake_count(row.prog, row.proc), row.count);
  }
  // The messages the engine shows for them.
  nx_fake_load(kTree);
  nx_fake_fault("nfs_v4_only", 1);
  connect();
  EXPECT_STREQ(s.last_error, "the server does not register NFS v3 over TCP (v4-only server?)");
  nx_fake_load(kTree);
  nx_fake_fault("garbage", 1);
  connect();
  EXPECT_STREQ(s.last_error, "reply XID mismatch");
  nx_fake_load(kTree);
  nx_fake_fault("huge_len", 1);
  connect();
  nx_export* e;
  int n;
  nx_exports(&s, &e, &n);
  EXPECT_STREQ(s.last_error, "MOUNTPROC3_EXPORT: a length in the reply exceeds the decode limit");
  nx_fake_load(kTree);
  nx_fake_fault("pmap_dead", 1);
  // With the MOUNT port configured, the dead portmapper affects only the NFS lookup, which falls
  // back to 2049. Without it the same fault ended in NX_ENET in the table above.
  s.mount_port_cfg = 20048;
  EXPECT_EQ(connect(), 0);
  EXPECT_EQ(s.nfs_port, 2049);
}

TEST_F(NfsSess, StaleHandleDuringMount) {
  mount();
  nx_fake_fault("stale", 1);
  std::string d;
  uint32_t st = 0;
  // The lookups for the path do not use up the fault; the READ does. The call itself succeeds and
  // the staleness shows only in the status, and the same read works once the single fault is
  // spent.
  ASSERT_EQ(read_call(&s, "a/b/c", 0, 5, &d, &st), 0);
  EXPECT_EQ(st, 70u);
  ASSERT_EQ(read_call(&s, "a/b/c", 0, 5, &d, &st), 0);
  EXPECT_EQ(st, 0u);
  EXPECT_EQ(d, "hello");
  EXPECT_EQ(nx_code_from_nfsstat(70), NX_ESTALE);
}

TEST(NfsFake, TreeAndHandles) {
  ASSERT_EQ(nx_fake_load(kTree), 0);
  nx_sess s;
  nx_sess_init(&s);
  s.tx = nx_tx_fake();
  s.owns_tx = 1;
  ASSERT_EQ(nx_connect(&s, "h", 0, 0, 1000, 0), 0);
  ASSERT_EQ(nx_mount(&s, "/export"), 0);
  // Generated content: byte i of file id is (7i + i/256 + 31 id) mod 256.
  nx_fh fh;
  nx_fattr a;
  ASSERT_EQ(nx_resolve(&s, "a\\b.mkv", &fh, &a), 0);
  std::string d;
  uint32_t st;
  ASSERT_EQ(read_call(&s, "a\\b.mkv", 0, 300, &d, &st), 0);
  ASSERT_EQ(d.size(), 300u);
  // The expected bytes depend on the file id, so it is taken from the attributes. For id 3, byte 0
  // is 93, byte 1 is 100 and byte 256 is 94; the i/256 term is what makes byte 256 differ from
  // byte 0.
  uint64_t id = a.fileid;
  EXPECT_EQ(uint8_t(d[0]), uint8_t(31 * id));
  EXPECT_EQ(uint8_t(d[1]), uint8_t(7 + 31 * id));
  EXPECT_EQ(uint8_t(d[256]), uint8_t(7 * 256 + 1 + 31 * id));
  EXPECT_EQ(fh.length, 16u);
  // Compared with memcmp because the prefix contains zero bytes.
  EXPECT_EQ(memcmp(fh.bytes, "FAKEFH\0\0", 8), 0);
  // Reads past the end and of denied or non-files.
  ASSERT_EQ(read_call(&s, "a\\b.mkv", 300, 10, &d, &st), 0);
  EXPECT_EQ(d, "");
  EXPECT_EQ(read_call(&s, "deny", 0, 1, &d, &st), 0);
  EXPECT_EQ(st, 13u);
  EXPECT_EQ(read_call(&s, "a", 0, 1, &d, &st), 0);
  EXPECT_EQ(st, 21u);
  // The object under "root" of the second export gives the children only.
  ASSERT_EQ(nx_mount(&s, "/other"), 0);
  ASSERT_EQ(nx_resolve(&s, "x", &fh, &a), 0);
  EXPECT_EQ(nx_resolve(&s, "ignored", &fh, &a), NX_ENOENT);
  nx_sess_free(&s);

  EXPECT_EQ(nx_fake_fault("nosuch", 1), -1);
  EXPECT_EQ(nx_fake_fault(nullptr, 1), -1);
  EXPECT_EQ(nx_fake_count(NX_NFS, 32), -1);
  EXPECT_EQ(nx_fake_count(100004, 1), -1);
  for (const char* bad : {"", "[]", "{\"exports\":{}}", "{\"exports\":[", "nope"}) {
    // A failed load also discards the tree that was loaded before: even the portmapper port then
    // answers -1.
    EXPECT_EQ(nx_fake_load(bad), -1) << bad;
    nbuf r;
    nbuf_init(&r);
    uint8_t call[4] = {};
    EXPECT_EQ(nx_fake_handle(111, call, 4, &r), -1);  // unloaded
    nbuf_free(&r);
  }
  EXPECT_EQ(nx_fake_load(nullptr), -1);
}

TEST(NfsFake, CallDecoderAndBatches) {
  ASSERT_EQ(nx_fake_load(R"({"exports":[{"path":"/e","root":[{"name":"f","size":10}]}]})"), 0);
  nx_sess s;
  nx_sess_init(&s);
  nbuf call, reply;
  nbuf_init(&call);
  nbuf_init(&reply);
  uint32_t xid;
  ASSERT_EQ(build_call(&s, &call, NX_PMAP, 0, nullptr, &xid), 0);
  // The handler has three results: 0 when a reply was written, -1 when the port does not serve
  // that program, and 1 when the call gets no reply.
  EXPECT_EQ(nx_fake_handle(111, call.data, call.length, &reply), 0);
  EXPECT_EQ(nx_fake_handle(112, call.data, call.length, &reply), -1);  // portmapper only on 111
  EXPECT_EQ(nx_fake_handle(111, call.data, call.length - 1, &reply), 1);  // cut: no reply
  // Byte 7 is the low byte of the second header word, the message type, so this turns 0 (CALL)
  // into 1 (REPLY).
  call.data[7] = 1;  // a REPLY, not a CALL
  EXPECT_EQ(nx_fake_handle(111, call.data, call.length, &reply), 1);
  ASSERT_EQ(build_call(&s, &call, NX_MOUNT, 0, nullptr, &xid), 0);
  EXPECT_EQ(nx_fake_handle(2049, call.data, call.length, &reply), -1);  // MOUNT on the NFS port
  EXPECT_EQ(nx_fake_handle(20048, call.data, call.length, &reply), 0);

  // A batch is served last call first: a count-down fault hits the last piece.
  nx_tx* t = nx_tx_fake();
  ASSERT_NE(t->callv, nullptr);
  std::vector<nbuf> calls(3), replies(3);
  std::vector<const uint8_t*> ptrs;
  std::vector<size_t> lens;
  for (int i = 0; i < 3; ++i) {
    nbuf_init(&calls[i]);
    nbuf_init(&replies[i]);
    build_call(&s, &calls[i], NX_NFS, 0, nullptr, &xid);
  }
  // The pointers are gathered only after the calls are built, because building fills the buffers
  // they point into.
  for (auto& c : calls) ptrs.push_back(c.data), lens.push_back(c.length);
  nx_fake_fault("garbage", 1);
  ASSERT_EQ(t->callv(t, "h", 2049, 1000, ptrs.data(), lens.data(), 3, replies.data()), 0);
  // The garbage reply is 9 bytes long. It lands in the last slot while the first holds a longer,
  // ordinary reply, which shows the serving order.
  EXPECT_EQ(replies[2].length, 9u);
  EXPECT_GT(replies[0].length, 9u);
  nx_fake_fault("drop", 1);
  // One dropped call fails the batch as a whole.
  EXPECT_EQ(t->callv(t, "h", 2049, 1000, ptrs.data(), lens.data(), 3, replies.data()), -1);
  EXPECT_STREQ(t->error, "fake: connection to port 2049 refused");
  for (int i = 0; i < 3; ++i) {
    nbuf_free(&calls[i]);
    nbuf_free(&replies[i]);
  }
  t->destroy(t);
  nbuf_free(&call);
  nbuf_free(&reply);
}

// ---- the tunnel ----------------------------------------------------------------

struct FakeHost {
  // The fields down to err script the answer that host_post gives; url, content_type and freed
  // record what the tunnel did.
  int rc = 0;
  int64_t status = 200;
  const char* body = nullptr;
  const char* err = nullptr;
  std::string url, content_type;
  int freed = 0;
};

// Body and error are handed out as heap copies, so the receiver has to return them through
// host_free, which counts them.
int host_post(void* ctx, const char* url, const char* body, const char* ct, char** out, int64_t* status,
              char** err) {
  FakeHost* h = (FakeHost*)ctx;
  h->url = url;
  h->content_type = ct;
  *out = h->body ? strdup(h->body) : nullptr;
  *err = h->err ? strdup(h->err) : nullptr;
  *status = h->status;
  return h->rc;
}
void host_free(void* ctx, void* p) {
  ((FakeHost*)ctx)->freed++;
  free(p);
}

TEST(NfsTunnel, StatusMap) {
  // The rows also fix the order of the checks: a failed post wins first, then 401 and 403 even
  // with a body present, then other bad statuses, and last the body's base64. Status 500 with an
  // empty body is therefore -1 and not -2. sess_code is what the session makes of the transport's
  // code.
  struct Case {
    int rc;
    int64_t status;
    const char* body;
    const char* err;
    int want;
    const char* msg;
    int sess_code;
  } cases[] = {
      {-1, 0, nullptr, "boom", -1, "transport failure: boom", NX_ENET},
      {-1, 0, nullptr, nullptr, -1, "transport failure: unknown", NX_ENET},
      {0, 401, nullptr, nullptr, -4, "transport refused credentials (HTTP 401)", NX_EAUTH},
      {0, 403, "x", nullptr, -4, "transport refused credentials (HTTP 403)", NX_EAUTH},
      {0, 200, nullptr, nullptr, -2, "transport returned a body that is not base64 RPC", NX_EPROTO},
      {0, 200, "not*base64", nullptr, -2, "transport returned a body that is not base64 RPC", NX_EPROTO},
      {0, 500, "", nullptr, -1, "transport status 500", NX_ENET},
      {0, 200, "AAAA", nullptr, 0, "", 0},
  };
  for (auto& c : cases) {
    FakeHost h;
    h.rc = c.rc;
    h.status = c.status;
    h.body = c.body;
    h.err = c.err;
    quorvane_io io = {&h, nullptr, host_post, host_free};
    nx_tx* t = nx_tx_io(&io);
    EXPECT_EQ(t->callv, nullptr);
    EXPECT_EQ(t->reset, nullptr);
    nbuf reply;
    nbuf_init(&reply);
    t->error[0] = 0;
    EXPECT_EQ(t->call(t, "srv", 2049, 0, 1000, (const uint8_t*)"\1\2\3", 3, &reply), c.want) << c.msg;
    EXPECT_STREQ(t->error, c.msg);
    EXPECT_EQ(h.url, "nfsrpc://srv:2049/tcp");
    EXPECT_EQ(h.content_type, "application/x-onc-rpc+base64");
    // Each non-null buffer from the host must be released exactly once, on the failing paths too.
    EXPECT_EQ(h.freed, (c.body ? 1 : 0) + (c.err ? 1 : 0));
    nx_sess s;
    nx_sess_init(&s);
    // owns_tx is not set, because the loop destroys t itself.
    s.tx = t;
    if (c.want) {
      EXPECT_EQ(nx_tx_code(&s, c.want), c.sess_code);
    }
    nbuf_free(&reply);
    t->destroy(t);
  }
  // Without a host table a transport is still created; its calls fail with a message rather than
  // dereferencing null.
  nx_tx* t = nx_tx_io(nullptr);
  nbuf reply;
  nbuf_init(&reply);
  EXPECT_EQ(t->call(t, "srv", 2049, 1, 1000, (const uint8_t*)"\1", 1, &reply), -1);
  EXPECT_STREQ(t->error, "no transport installed");
  t->destroy(t);
}

TEST(NfsTunnel, SessionOverFakeTable) {
  ASSERT_EQ(nx_fake_load(kTree), 0);
  nx_sess s;
  nx_sess_init(&s);
  s.tx = nx_tx_io(nx_io_fake());
  s.owns_tx = 1;
  ASSERT_EQ(nx_connect(&s, "srv", 0, 0, 1000, 0), 0) << s.last_error;
  ASSERT_EQ(nx_mount(&s, "/export"), 0) << s.last_error;
  nx_fattr a;
  nx_fh fh;
  ASSERT_EQ(nx_resolve(&s, "a/b/c", &fh, &a), 0);
  EXPECT_EQ(a.size, 5u);
  // A refused connection seen through the tunnel becomes NX_ENET, with the host's error text kept
  // in the message.
  nx_fake_fault("drop", 1);
  EXPECT_EQ(nx_resolve(&s, "", &fh, &a), NX_ENET);
  EXPECT_STREQ(s.last_error, "transport failure: connection refused");
  nx_sess_free(&s);

  const quorvane_io* io = nx_io_fake();
  char *out = nullptr, *err = nullptr;
  int64_t st = 0;
  // In turn a wrong scheme, a missing port, a missing path and an empty port.
  for (const char* url : {"http://x:1/tcp", "nfsrpc://x/tcp", "nfsrpc://x:1", "nfsrpc://x:/tcp"}) {
    EXPECT_EQ(io->http_post(nullptr, url, "", "", &out, &st, &err), -1) << url;
    EXPECT_STREQ(err, "bad url");
    // The error string belongs to the caller after each failed post and goes back through the
    // table's own free function.
    io->free_buf(nullptr, err);
  }
  EXPECT_EQ(io->http_post(nullptr, "nfsrpc://x:111/tcp", "**", "", &out, &st, &err), -1);
  EXPECT_STREQ(err, "bad body");
  io->free_buf(nullptr, err);
  EXPECT_EQ(io->http_get(nullptr, "nfsrpc://x:111/tcp", &out, &st, &err), -1);
  EXPECT_STREQ(err, "GET not used");
  io->free_buf(nullptr, err);
}

}  // namespace
