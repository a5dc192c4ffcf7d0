// Directory listing and pipelined reads against the fake server, with a transport that
// can rewrite chosen replies (short or empty READs, busy pieces, vanished names).
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "nx.h"

namespace {

const char* kTree = R"({"exports":[{"path":"/export","root":[
   {"name":"b","text":"x"},
   {"name":"B","text":"x"},
   {"name":"a","children":[]},
   {"name":"a\\b.mkv","size":10},
   {"name":"hex:612f62","text":"slash"},
   {"name":"hex:610762","text":"bell"},
   {"name":"hex:ff61","text":"not UTF-8"},
   {"text":"noname"},
   {"name":".cache","children":[]},
   {"name":".profile","text":"p"},
   {"name":"three","children":[{"name":"x"},{"name":"y"},{"name":"z"}]},
   {"name":"big","size":300000},
   {"name":"link","symlink":"three"}]}]})";

enum Kind { kShort, kZero, kShortEof, kBusy, kLost };
struct ReadRule {
  Kind kind;
  int uses;
};

struct Mangle {
  nx_tx tx;
  nx_tx* inner;
  std::map<uint64_t, ReadRule> reads;  // by an offset the READ covers
  std::map<std::string, uint32_t> lookups;  // name -> status
  bool plus_notsupp_later = false;
  // Writes the entries and the eof of every READDIRPLUS page, given the cookie asked with.
  std::function<void(uint64_t cookie, nbuf** w)> dirplus;
  int read_calls = 0;
  // Posted calls' replies, taken in swapped pairs so matching by XID is exercised; an
  // empty string is a connection lost before that reply.
  std::deque<std::string> posted;
  int takes = 0;
  // With ready: posted replies count as arrived at once, or with lag only once taken
  // (a wire slower than its reader).
  bool lag = false;
  // READDIRPLUS calls so far, and what becomes of the one with a given number: 'l' lost
  // (no reply), 'j' busy, 'x' a reply with another XID.
  int dirplus_calls = 0;
  std::map<int, char> dirplus_fault;
  std::vector<uint32_t> read_counts;  // the count of every READ asked, in order
  size_t most_posted = 0;             // the most replies owed when one was taken
};

void accepted(nbuf* reply, uint32_t xid) {
  reply->length = 0;
  nbuf* w = reply;
  for (uint32_t v : {xid, 1u, 0u, 0u, 0u, 0u}) xe_u32(&w, v);
}

int one(Mangle* m, int port, const uint8_t* call, size_t len, nbuf* reply) {
  xdr_reader r;
  xd_init(&r, call, len);
  uint32_t xid = xd_u32(&r);
  xd_u32(&r);
  xd_u32(&r);
  uint32_t prog = xd_u32(&r);
  xd_u32(&r);
  uint32_t proc = xd_u32(&r);
  xd_u32(&r);
  uint32_t n;
  xd_opaque(&r, &n, 400);
  xd_u32(&r);
  xd_opaque(&r, &n, 400);
  uint32_t fl = 0;
  if (prog == NX_NFS && proc != 0) xd_opaque(&r, &fl, 64);
  nbuf* w = reply;
  if (prog == NX_NFS && proc == NFS3_READDIRPLUS) {
    auto f = m->dirplus_fault.find(++m->dirplus_calls);
    if (f != m->dirplus_fault.end()) {
      if (f->second == 'l') return 1;
      if (f->second == 'j') {
        accepted(reply, xid);
        xe_u32(&w, 10008);
        xe_u32(&w, 0);
        return 0;
      }
      int rc = nx_fake_handle(port, call, len, reply);
      if (rc == 0 && reply->length >= 4) reply->data[3] ^= 1;
      return rc;
    }
  }
  if (prog == NX_NFS && proc == NFS3_READ) {
    m->read_calls++;
    uint64_t off = xd_u64(&r);
    uint32_t count = xd_u32(&r);
    m->read_counts.push_back(count);
    auto it = m->reads.lower_bound(off);
    if (it != m->reads.end() && it->first - off < count && it->second.uses != 0) {
      if (it->second.uses > 0) it->second.uses--;
      Kind k = it->second.kind;
      if (k == kLost) return 1;
      if (k == kBusy) {
        accepted(reply, xid);
        xe_u32(&w, 10008);
        xe_u32(&w, 0);
        return 0;
      }
      int rc = nx_fake_handle(port, call, len, reply);
      if (rc) return rc;
      xdr_reader rr;
      xd_init(&rr, reply->data + 24, reply->length - 24);
      uint32_t st = xd_u32(&rr), c = 0, dl = 0;
      int eof = 0;
      const uint8_t* data = nullptr;
      if (st != 0 || nx_dec_read(&rr, st, &c, &eof, &data, &dl) != 0) return 0;
      std::string keep = data ? std::string((const char*)data, dl) : std::string();
      uint32_t give = k == kZero ? 0 : uint32_t(keep.size() / 2);
      accepted(reply, xid);
      xe_u32(&w, 0);
      xe_u32(&w, 0);
      xe_u32(&w, give);
      xe_u32(&w, k == kShortEof ? 1 : 0);
      xe_opaque(&w, keep.data(), give);
      return 0;
    }
  }
  if (prog == NX_NFS && proc == NFS3_LOOKUP) {
    uint32_t nl = 0;
    const uint8_t* name = xd_opaque(&r, &nl, 1024);
    auto it = name ? m->lookups.find(std::string((const char*)name, nl)) : m->lookups.end();
    if (it != m->lookups.end()) {
      accepted(reply, xid);
      xe_u32(&w, it->second);
      xe_u32(&w, 0);
      return 0;
    }
  }
  if (prog == NX_NFS && proc == NFS3_READDIRPLUS && m->dirplus) {
    uint64_t cookie = xd_u64(&r);
    accepted(reply, xid);
    xe_u32(&w, 0);  // status
    xe_u32(&w, 0);  // no directory attributes
    xe_u64(&w, 0);  // cookie verifier
    m->dirplus(cookie, &w);
    return 0;
  }
  if (prog == NX_NFS && proc == NFS3_READDIRPLUS && m->plus_notsupp_later) {
    uint64_t cookie = xd_u64(&r);
    if (cookie != 0) {
      accepted(reply, xid);
      xe_u32(&w, 10004);
      xe_u32(&w, 0);
      return 0;
    }
  }
  return nx_fake_handle(port, call, len, reply);
}

int m_call(nx_tx* t, const char*, int port, int, int, const uint8_t* call, size_t len, nbuf* reply) {
  int rc = one((Mangle*)t->context, port, call, len, reply);
  if (rc) snprintf(t->error, sizeof t->error, "refused");
  return rc ? -1 : 0;
}

// Replies are produced last call first, so matching by XID is exercised.
int m_callv(nx_tx* t, const char*, int port, int, const uint8_t* const* calls, const size_t* lens, int count,
            nbuf* replies) {
  for (int i = count - 1; i >= 0; --i)
    if (one((Mangle*)t->context, port, calls[i], lens[i], &replies[i]) != 0) {
      snprintf(t->error, sizeof t->error, "refused");
      return -1;
    }
  return 0;
}

int m_post(nx_tx* t, const char*, int port, int, const uint8_t* call, size_t len) {
  Mangle* m = (Mangle*)t->context;
  nbuf r;
  nbuf_init(&r);
  int rc = one(m, port, call, len, &r);
  m->posted.push_back(rc ? std::string() : std::string((const char*)r.data, r.length));
  nbuf_free(&r);
  return 0;
}

int m_take(nx_tx* t, const char*, int, int, nbuf* reply) {
  Mangle* m = (Mangle*)t->context;
  m->most_posted = std::max(m->most_posted, m->posted.size());
  size_t i = m->posted.size() >= 2 && m->takes++ % 2 == 0 ? 1 : 0;
  std::string r = m->posted.empty() ? std::string() : m->posted[i];
  if (r.empty()) {
    m->posted.clear();
    snprintf(t->error, sizeof t->error, "connection closed");
    return -1;
  }
  m->posted.erase(m->posted.begin() + long(i));
  reply->length = 0;
  return nbuf_put(reply, r.data(), r.size());
}

long m_ready(nx_tx* t, const char*, int) {
  Mangle* m = (Mangle*)t->context;
  long n = 0;
  for (const std::string& r : m->posted) n += m->lag ? 0 : long(r.size()) + 4;
  return n;
}

// Any other call starts on a new connection: replies still owed are gone.
int m_call_fresh(nx_tx* t, const char* host, int port, int udp, int timeout, const uint8_t* call, size_t len,
                 nbuf* reply) {
  ((Mangle*)t->context)->posted.clear();
  return m_call(t, host, port, udp, timeout, call, len, reply);
}

void m_destroy(nx_tx* t) {
  Mangle* m = (Mangle*)t->context;
  m->inner->destroy(m->inner);
  delete m;
}

class NfsListRead : public ::testing::Test {
 public:
  nx_sess s;
  Mangle* m = nullptr;
  void SetUp() override {
    ASSERT_EQ(nx_fake_load(kTree), 0);
    nx_sess_init(&s);
    m = new Mangle();
    memset(&m->tx, 0, sizeof m->tx);
    m->inner = nx_tx_fake();
    m->tx.context = m;
    m->tx.call = m_call;
    m->tx.callv = m_callv;
    m->tx.destroy = m_destroy;
    s.tx = &m->tx;
    s.owns_tx = 1;
    s.jukebox_base_ms = 1;
    ASSERT_EQ(nx_connect(&s, "fakehost", 1000, 1000, 2000, 0), 0) << s.last_error;
    ASSERT_EQ(nx_mount(&s, "/export"), 0) << s.last_error;
    nx_fake_fault("reset_counts", 0);
  }
  void posting() {
    m->tx.post = m_post;
    m->tx.take = m_take;
    m->tx.call = m_call_fresh;
    m->tx.callv = nullptr;
  }
  // The file "big" for a streamed reader: READs posted, the transport telling what has
  // arrived, `pipeline` READs of at most `rsize` in flight.
  nx_fh streaming(int pipeline, int rsize, nx_fattr* a) {
    posting();
    m->tx.ready = m_ready;
    s.pipeline = pipeline;
    s.rsize = rsize;
    return fh_of("big", a);
  }
  void TearDown() override { nx_sess_free(&s); }

  // Names of a listing, hidden ones marked with a leading '!'; or the code.
  std::string names(const char* path, int* pages = nullptr, int* plus = nullptr) {
    nx_entry* e = nullptr;
    int n = 0;
    int rc = nx_list(&s, path, &e, &n, pages, plus);
    if (rc) return "code " + std::to_string(rc);
    std::string out;
    for (int i = 0; i < n; ++i) {
      out += (out.empty() ? "" : ",") + std::string(e[i].hidden ? "!" : "") + e[i].name;
      EXPECT_EQ(e[i].has_attr, 1);
      EXPECT_EQ(e[i].has_fh, 1);
    }
    nx_entries_free(e, n);
    return out;
  }
  long long calls(uint32_t proc) { return nx_fake_count(NX_NFS, proc); }
  nx_fh fh_of(const char* path, nx_fattr* a = nullptr) {
    nx_fh fh{};
    EXPECT_EQ(nx_resolve(&s, path, &fh, a), 0) << s.last_error;
    return fh;
  }
};

uint8_t gen_byte(uint64_t i, uint64_t id) { return uint8_t((7 * i + i / 256 + 31 * id) % 256); }

TEST_F(NfsListRead, ListingDropsUnopenableNamesAndSortsByBytes) {
  int pages = 0, plus = 0;
  // "a/b", the bell character, a name that is not UTF-8 and the empty name are left
  // out; '\' is a name byte.
  EXPECT_EQ(names("", &pages, &plus), "!.cache,.profile,B,a,a\\b.mkv,b,big,link,three");
  EXPECT_EQ(pages, 1);
  EXPECT_EQ(plus, 1);
  // Every name listed opens.
  nx_fh fh;
  EXPECT_EQ(nx_resolve(&s, "a\\b.mkv", &fh, nullptr), 0) << s.last_error;
  EXPECT_EQ(calls(NFS3_LOOKUP), 1);  // READDIRPLUS brought attributes and handles
}

// With a transport that can post, each next page is asked for while the last one is read:
// the same names from the same calls, and a lost or busy reply to the page asked ahead is
// asked again, while one with another XID fails the listing.
TEST_F(NfsListRead, PagesAskedAheadListTheSame) {
  const std::string all = "!.cache,.profile,B,a,a\\b.mkv,b,big,link,three";
  nx_fake_fault("page", 2);
  int pages = 0;
  EXPECT_EQ(names("", &pages), all);
  const int calls_one_by_one = m->dirplus_calls;
  EXPECT_EQ(pages, calls_one_by_one);
  EXPECT_GE(pages, 5);
  posting();
  const struct Row {
    const char* what;
    std::map<int, char> faults;
    const char* want;  // nullptr: all
    int extra_calls;
  } rows[] = {
      {"clean", {}, nullptr, 0},
      {"second page lost", {{2, 'l'}}, nullptr, 1},
      {"last page busy", {{calls_one_by_one, 'j'}}, nullptr, 1},
      {"third page from another call", {{3, 'x'}}, "code -2", 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    m->posted.clear();
    m->dirplus_calls = 0;
    m->dirplus_fault = row.faults;
    pages = 0;
    std::string got = names("", &pages);
    EXPECT_EQ(got, row.want ? row.want : all);
    if (!row.want) {
      EXPECT_EQ(pages, calls_one_by_one);
      EXPECT_EQ(m->dirplus_calls, calls_one_by_one + row.extra_calls);
    } else {
      EXPECT_STREQ(s.last_error, "reply XID mismatch");
    }
  }
  // A changed directory, posted or not, is still reported after its second page.
  m->dirplus_fault.clear();
  m->dirplus_calls = 0;
  nx_fake_fault("verf_change", 1);
  EXPECT_EQ(names("three"), "code -2");
  EXPECT_STREQ(s.last_error, "directory changed while listing (NFS3ERR_BAD_COOKIE)");
  EXPECT_EQ(m->dirplus_calls, 2);
}

TEST_F(NfsListRead, HiddenModes) {
  const char* want[] = {".cache,.profile,B", "!.cache,.profile,B", "!.cache,!.profile,B"};
  for (int mode = 0; mode < 3; ++mode) {
    s.hidden_mode = mode;
    std::string got = names("");
    EXPECT_EQ(got.substr(0, strlen(want[mode])), want[mode]) << "mode " << mode;
  }
}

TEST_F(NfsListRead, ListingFailures) {
  EXPECT_EQ(names("b"), "code -7");
  EXPECT_STREQ(s.last_error, "not a directory");
  EXPECT_EQ(names("link"), "code -7");
  EXPECT_EQ(names("missing"), "code -5");

  nx_fake_fault("page", 0);
  EXPECT_EQ(names("three"), "code -2");
  EXPECT_STREQ(s.last_error, "server returned an empty page without EOF");

  // A changed directory is reported, not listed again.
  nx_fake_fault("page", 2);
  nx_fake_fault("verf_change", 1);
  nx_fake_fault("reset_counts", 0);
  EXPECT_EQ(names("three"), "code -2");
  EXPECT_STREQ(s.last_error, "directory changed while listing (NFS3ERR_BAD_COOKIE)");
  EXPECT_EQ(calls(NFS3_READDIRPLUS), 2);
}

TEST_F(NfsListRead, ReaddirFallbackStaysUntilReconnect) {
  nx_fake_fault("noplus", 1);
  nx_fake_fault("page", 2);
  int plus = 1;
  EXPECT_EQ(names("three", nullptr, &plus), "x,y,z");
  EXPECT_EQ(plus, 0);
  EXPECT_EQ(calls(NFS3_READDIRPLUS), 1);
  EXPECT_EQ(calls(NFS3_LOOKUP), 4);  // the folder, then each entry: READDIR carries no attributes
  EXPECT_EQ(names("three"), "x,y,z");
  EXPECT_EQ(calls(NFS3_READDIRPLUS), 1);

  // The same status after the first page is an error.
  nx_fake_load(kTree);
  ASSERT_EQ(nx_connect(&s, "fakehost", 1000, 1000, 2000, 0), 0);
  ASSERT_EQ(nx_mount(&s, "/export"), 0);
  nx_fake_fault("page", 2);
  m->plus_notsupp_later = true;
  EXPECT_EQ(names("three"), "code -9");
  EXPECT_STREQ(s.last_error, "READDIRPLUS: NFS3ERR_NOTSUPP");
}

TEST_F(NfsListRead, VanishedEntryDroppedOtherLookupFailureFails) {
  nx_fake_fault("noplus", 1);
  m->lookups["y"] = 2;  // NOENT
  EXPECT_EQ(names("three"), "x,z");
  m->lookups["y"] = 13;  // ACCES
  EXPECT_EQ(names("three"), "code -4");
}

TEST_F(NfsListRead, StaleDirectoryRetriedOnce) {
  nx_fake_fault("stale", 1);
  EXPECT_EQ(names("three"), "x,y,z");
  nx_fake_fault("stale", 2);
  EXPECT_EQ(names("three"), "code -6");
}

TEST_F(NfsListRead, ReadRangeEdges) {
  nx_fattr a;
  nx_fh fh = fh_of("big", &a);
  char buf[100];
  EXPECT_EQ(nx_read(&s, &fh, a.size, a.size, buf, 100, nullptr, nullptr), 0);
  EXPECT_EQ(nx_read(&s, &fh, a.size, 0, buf, 0, nullptr, nullptr), 0);
  EXPECT_EQ(calls(NFS3_READ), 0);
  EXPECT_EQ(nx_read(&s, &fh, a.size, a.size - 10, buf, 100, nullptr, nullptr), 10);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(uint8_t(buf[i]), gen_byte(a.size - 10 + i, a.fileid));
}

// Each row: rules by READ offset, then what the whole read of "big" gives.
TEST_F(NfsListRead, PipelinedReadRecoversOrFails) {
  struct Row {
    const char* what;
    std::map<uint64_t, ReadRule> rules;
    int64_t result;  // bytes, or a code
    int reads;       // READ calls sent
    const char* message;
  };
  const uint32_t r = 32768;
  // 300000 bytes in 32 KiB pieces: 10 pieces, batches of 4.
  std::vector<Row> rows = {
      {"plain", {}, 300000, 10, ""},
      {"short piece continued", {{r, {kShort, 1}}}, 300000, 12, ""},
      {"busy mid-batch", {{2 * r, {kBusy, 1}}}, 300000, 12, ""},
      {"empty piece retried once", {{r, {kZero, 1}}}, 300000, 13, ""},
      {"empty piece twice", {{r, {kZero, -1}}}, -2, 8, "READ: server returned no data before end of file"},
      {"short piece with eof", {{r, {kShortEof, 1}}}, r + r / 2, 4, ""},
      {"busy beyond the retries", {{0, {kBusy, -1}}}, -15, 24, "READ: NFS3ERR_JUKEBOX"},
  };
  s.pipeline = 4;
  s.rsize = int(r);
  s.jukebox_retries = 5;
  nx_fattr a;
  nx_fh fh = fh_of("big", &a);
  std::vector<uint8_t> buf(a.size);
  for (Row& row : rows) {
    SCOPED_TRACE(row.what);
    m->reads = row.rules;
    m->read_calls = 0;
    memset(buf.data(), 0, buf.size());
    int64_t got = nx_read(&s, &fh, a.size, 0, buf.data(), uint32_t(buf.size()), nullptr, nullptr);
    EXPECT_EQ(got, row.result) << s.last_error;
    EXPECT_EQ(m->read_calls, row.reads);
    if (got < 0) {
      EXPECT_STREQ(s.last_error, row.message);
      continue;
    }
    size_t bad = 0;
    for (int64_t i = 0; i < got; ++i)
      if (buf[size_t(i)] != gen_byte(uint64_t(i), a.fileid)) ++bad;
    EXPECT_EQ(bad, 0u);
  }
}

TEST_F(NfsListRead, BadCountAndStaleHandle) {
  nx_fattr a;
  nx_fh fh = fh_of("big", &a);
  std::vector<uint8_t> buf(1000);
  nx_fake_fault("bad_count", 1);
  EXPECT_EQ(nx_read(&s, &fh, a.size, 0, buf.data(), 1000, nullptr, nullptr), -2);
  EXPECT_STREQ(s.last_error, "READ: server returned more data than asked (1100 > 1000)");
  nx_fake_fault("bad_count", 0);

  // With a path the handle is found again and handed back; without one the read fails.
  nx_fh stale = fh;
  stale.bytes[15] ^= 0x7F;  // no such node: the fake answers NFS3ERR_STALE
  nx_fh fresh{};
  EXPECT_EQ(nx_read(&s, &stale, a.size, 0, buf.data(), 1000, "big", &fresh), 1000) << s.last_error;
  EXPECT_EQ(fresh.length, fh.length);
  EXPECT_EQ(memcmp(fresh.bytes, fh.bytes, fh.length), 0);
  EXPECT_EQ(buf[999], gen_byte(999, a.fileid));
  EXPECT_EQ(nx_read(&s, &stale, a.size, 0, buf.data(), 1000, nullptr, nullptr), -6);
  nx_fake_fault("stale", 2);
  EXPECT_EQ(nx_read(&s, &fh, a.size, 0, buf.data(), 1000, "big", nullptr), -6);
}

// The streamed read-ahead, with posted READs and without: "big" in 10,000-byte calls
// that straddle the 32 KiB READs; every kind of bad reply leaves that read to nx_read.
TEST_F(NfsListRead, StreamedReadRecoversOrFails) {
  struct Row {
    const char* what;
    std::map<uint64_t, ReadRule> rules;
    int64_t result;  // bytes read before the end, or the code that stopped it
    const char* message;
  };
  const uint32_t r = 32768;
  std::vector<Row> rows = {
      {"plain", {}, 300000, ""},
      {"short piece", {{3 * r, {kShort, 1}}}, 300000, ""},
      {"busy piece", {{2 * r, {kBusy, 1}}}, 300000, ""},
      {"empty piece retried", {{r, {kZero, 2}}}, 300000, ""},
      {"connection lost", {{5 * r, {kLost, 1}}}, 300000, ""},
      {"short piece with eof", {{r, {kShortEof, 1}}}, 300000, ""},
      {"empty piece for good", {{4 * r, {kZero, -1}}}, -2, "READ: server returned no data before end of file"},
  };
  s.pipeline = 4;
  s.rsize = int(r);
  nx_fattr a;
  nx_fh fh = fh_of("big", &a);
  for (bool post : {false, true}) {
    if (post) posting();
    for (Row& row : rows) {
      SCOPED_TRACE(std::string(row.what) + (post ? " (posted)" : ""));
      m->reads = row.rules;
      nx_stream st;
      nx_stream_init(&st);
      std::vector<uint8_t> got;
      int64_t n = 0;
      std::vector<uint8_t> buf(10000);
      while ((n = nx_stream_read(&s, &st, &fh, a.size, got.size(), buf.data(), 10000, "big", &fh)) > 0)
        got.insert(got.end(), buf.begin(), buf.begin() + n);
      EXPECT_EQ(n < 0 ? n : int64_t(got.size()), row.result) << s.last_error;
      if (n < 0) {
        EXPECT_STREQ(s.last_error, row.message);
      }
      size_t bad = 0;
      for (size_t i = 0; i < got.size(); ++i)
        if (got[i] != gen_byte(i, a.fileid)) ++bad;
      EXPECT_EQ(bad, 0u);
      EXPECT_LE(st.count, 4);
      for (const auto& [at, rule] : m->reads) EXPECT_LE(rule.uses, 0) << "no READ met the fault at " << at;
      nx_stream_free(&s, &st);
      EXPECT_EQ(s.posting, nullptr);
    }
  }
}

// The read-ahead follows its reader. While each READ's reply has arrived before a read
// needs it (a reader slower than the wire, as a stream played at its pace), only the
// READ being read is in flight; while each arrives only once waited for, the window
// grows to the whole pipeline, and falls back once the wire is ahead again.
TEST_F(NfsListRead, ReadAheadFollowsItsReader) {
  nx_fattr a;
  nx_fh fh = streaming(8, 2048, &a);
  nx_stream st;
  nx_stream_init(&st);
  std::vector<uint8_t> buf(512);
  uint64_t off = 0;
  size_t bad = 0;
  // The most READs in flight over `reads` reads of 512 bytes, and the last count.
  auto play = [&](int reads, int* last) {
    int most = 0;
    for (int i = 0; i < reads; ++i) {
      EXPECT_EQ(nx_stream_read(&s, &st, &fh, a.size, off, buf.data(), 512, "big", &fh), 512) << s.last_error;
      for (size_t k = 0; k < 512; ++k) bad += buf[k] != gen_byte(off + k, a.fileid);
      off += 512;
      *last = st.count;
      most = std::max(most, st.count);
    }
    return most;
  };
  int last = 0;
  EXPECT_EQ(play(32, &last), 1);
  m->lag = true;
  EXPECT_EQ(play(48, &last), 8);
  m->lag = false;
  play(240, &last);
  EXPECT_EQ(last, 1);
  EXPECT_EQ(bad, 0u);
  nx_stream_free(&s, &st);
}

// The window is counted in bytes: while the replies arrive before they are needed, what
// is asked ahead of a read is one small READ, though the server takes larger ones; while
// the reader waits on the wire more is asked ahead.
TEST_F(NfsListRead, ReadAheadAsksNoMoreThanItsWindow) {
  nx_fattr a;
  nx_fh fh = streaming(4, 131072, &a);
  for (bool lag : {false, true}) {
    SCOPED_TRACE(lag ? "waiting on the wire" : "wire ahead");
    m->lag = lag;
    m->read_counts.clear();
    nx_stream st;
    nx_stream_init(&st);
    std::vector<uint8_t> buf(16384);
    uint64_t most_ahead = 0;
    size_t bad = 0;
    for (uint64_t off = 0; off + buf.size() <= a.size; off += buf.size()) {
      ASSERT_EQ(nx_stream_read(&s, &st, &fh, a.size, off, buf.data(), 16384, "big", &fh), 16384) << s.last_error;
      for (size_t k = 0; k < buf.size(); ++k) bad += buf[k] != gen_byte(off + k, a.fileid);
      most_ahead = std::max(most_ahead, st.next - (off + buf.size()));
    }
    EXPECT_EQ(bad, 0u);
    ASSERT_GT(m->read_counts.size(), 2u);
    EXPECT_EQ(m->read_counts[0], 16384u) << "a fresh read asks its own bytes";
    uint32_t largest = *std::max_element(m->read_counts.begin() + 1, m->read_counts.end());
    if (lag) {
      EXPECT_GT(most_ahead, 65536u);
    } else {
      EXPECT_EQ(largest, 65536u);
      EXPECT_LE(most_ahead, 65536u);
    }
    nx_stream_free(&s, &st);
  }
}

// A read larger than a READ sends all of its READs before it waits for the first reply,
// and asks ahead only once they are in: the next read judges the wire by that READ.
TEST_F(NfsListRead, ReadSendsItsOwnReadsTogether) {
  nx_fattr a;
  nx_fh fh = streaming(8, 32768, &a);
  nx_stream st;
  nx_stream_init(&st);
  std::vector<uint8_t> buf(200000);
  ASSERT_EQ(nx_stream_read(&s, &st, &fh, a.size, 0, buf.data(), 200000, "big", &fh), 200000) << s.last_error;
  EXPECT_EQ(m->read_counts.size(), 8u) << "seven READs for the read, one asked ahead";
  EXPECT_EQ(m->most_posted, 7u);
  EXPECT_EQ(m->posted.size(), 1u) << "the READ ahead is on the wire when the read returns";
  size_t bad = 0;
  for (size_t k = 0; k < buf.size(); ++k) bad += buf[k] != gen_byte(k, a.fileid);
  EXPECT_EQ(bad, 0u);
  nx_stream_free(&s, &st);
}

// Two readers and a lookup between their reads on one connection: each call first takes
// the replies still owed to the other reader.
TEST_F(NfsListRead, StreamsShareTheConnection) {
  posting();
  s.pipeline = 4;
  s.rsize = 32768;
  nx_fattr a;
  nx_fh fh = fh_of("big", &a);
  nx_stream one, two;
  nx_stream_init(&one);
  nx_stream_init(&two);
  std::vector<uint8_t> buf(65536);
  uint64_t off1 = 0, off2 = 100000;
  size_t bad = 0;
  for (int i = 0; i < 6; ++i) {
    // Each call uses up a READ, so the next is on the wire when it returns.
    ASSERT_EQ(nx_stream_read(&s, &one, &fh, a.size, off1, buf.data(), 32768, "big", &fh), 32768) << s.last_error;
    for (size_t k = 0; k < 32768; ++k) bad += buf[k] != gen_byte(off1 + k, a.fileid);
    off1 += 32768;
    EXPECT_EQ(s.posting, &one);
    ASSERT_EQ(nx_stream_read(&s, &two, &fh, a.size, off2, buf.data(), 30000, "big", &fh), 30000) << s.last_error;
    for (size_t k = 0; k < 30000; ++k) bad += buf[k] != gen_byte(off2 + k, a.fileid);
    off2 += 30000;
    EXPECT_EQ(fh_of("three/x").length, fh.length);
    EXPECT_EQ(s.posting, nullptr);
  }
  EXPECT_EQ(bad, 0u);
  // A step back inside the window is served from it, with no new READ.
  ASSERT_EQ(nx_stream_read(&s, &one, &fh, a.size, off1, buf.data(), 10000, "big", &fh), 10000);
  long long before = calls(NFS3_READ);
  ASSERT_EQ(nx_stream_read(&s, &one, &fh, a.size, off1 + 2000, buf.data(), 5000, "big", &fh), 5000);
  EXPECT_EQ(buf[0], gen_byte(off1 + 2000, a.fileid));
  EXPECT_EQ(calls(NFS3_READ), before);
  nx_stream_free(&s, &one);
  nx_stream_free(&s, &two);
}

// One READDIRPLUS entry without attributes or handle.
void entry(nbuf** w, const std::string& name, uint64_t cookie) {
  xe_u32(w, 1);
  xe_u64(w, cookie);
  xe_opaque(w, name.data(), uint32_t(name.size()));
  xe_u64(w, cookie);
  xe_u32(w, 0);
  xe_u32(w, 0);
}

// Each row: pages that never end, and how (and how soon) the listing stops.
TEST_F(NfsListRead, EndlessListingsStop) {
  struct Row {
    const char* what;
    std::function<void(uint64_t, nbuf**)> page;  // entries only; eof is always 0
    int code;
    const char* message;
  };
  std::vector<Row> rows = {
      {"dot pages, the cookie stays", [](uint64_t, nbuf** w) { entry(w, ".", 5); }, NX_EPROTO,
       "READDIRPLUS: the server's cookies do not advance"},
      {"a real name, the cookie stays", [](uint64_t, nbuf** w) { entry(w, "a", 5); }, NX_EPROTO,
       "READDIRPLUS: the server's cookies do not advance"},
      {"a cookie comes back", [](uint64_t c, nbuf** w) { entry(w, "n" + std::to_string(c), (c + 1) % 3); },
       NX_EPROTO, "READDIRPLUS: the server's cookies do not advance"},
      {"dots with fresh cookies", [](uint64_t c, nbuf** w) { entry(w, c % 2 ? "." : "..", c + 1); }, NX_EPROTO,
       "READDIRPLUS: the server lists . or .. again"},
      {"new names with fresh cookies",
       [](uint64_t c, nbuf** w) {
         for (uint64_t i = 1; i <= 5000; ++i) entry(w, std::to_string(c + i), c + i);
       },
       NX_ELIMIT, "directory listing needs more than 64 MiB"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    m->dirplus = [&](uint64_t cookie, nbuf** w) {
      row.page(cookie, w);
      xe_u32(w, 0);  // no more entries
      xe_u32(w, 0);  // not the end
    };
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(names("three"), "code " + std::to_string(row.code));
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_STREQ(s.last_error, row.message);
    // The message says which check ended the listing; the bound only catches an endless one
    // (the 64 MiB row is CPU work that a loaded machine stretches past 10 s).
    EXPECT_LT(took, std::chrono::seconds(120));
    printf("%s: %lld ms\n", row.what, (long long)std::chrono::duration_cast<std::chrono::milliseconds>(took).count());
  }
  m->dirplus = nullptr;
  EXPECT_EQ(names("three"), "x,y,z");
}

}  // namespace
