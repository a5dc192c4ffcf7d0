// The engine against nfs-ganesha and rpcbind. Each test starts both in a private
// network namespace (tests/live_server.sh) and runs this binary inside it with
// TPNFS_LIVE_CASE naming the check; the check runs before main and exits.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "nx.h"
#include "tp_testsupport.h"

namespace {

int g_failures = 0;
#define LIVE_CHECK(cond)                                                                   \
  do {                                                                                     \
    if (!(cond)) {                                                                         \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond);            \
      ++g_failures;                                                                        \
    }                                                                                      \
  } while (0)
#define LIVE_OK(expr)                                                                      \
  do {                                                                                     \
    int rc_ = (expr);                                                                      \
    if (rc_ != 0) {                                                                        \
      fprintf(stderr, "%s:%d: %s gave %d: %s\n", __FILE__, __LINE__, #expr, rc_, s.last_error); \
      ++g_failures;                                                                        \
    }                                                                                      \
  } while (0)

struct Live {
  nx_sess s;
  Live() {
    nx_sess_init(&s);
    s.tx = nx_tx_sockets();
    s.owns_tx = 1;
  }
  ~Live() { nx_sess_free(&s); }
  int connect(int reserved = 0) { return nx_connect(&s, "127.0.0.1", 0, 0, 3000, reserved); }
};

void check_root(nx_sess& s) {
  LIVE_CHECK(s.fsinfo_valid == 1);
  LIVE_CHECK(s.rtmax > 0);
  LIVE_CHECK(nx_rsize(&s) >= 4096);
  nx_fh fh;
  nx_fattr a;
  LIVE_OK(nx_resolve(&s, "", &fh, &a));
  LIVE_CHECK(a.type == 2);
  LIVE_OK(nx_resolve(&s, "hello.txt", &fh, &a));
  LIVE_CHECK(a.type == 1 && a.size == 10);
  LIVE_OK(nx_resolve(&s, "sub/n.txt", &fh, &a));
  LIVE_CHECK(a.size == 7);
  char* target = nullptr;
  LIVE_OK(nx_readlink(&s, "link", &target));
  LIVE_CHECK(target && strcmp(target, "hello.txt") == 0);
  free(target);
  LIVE_CHECK(nx_resolve(&s, "missing", &fh, &a) == NX_ENOENT);
}

void case_basic() {
  Live l;
  nx_sess& s = l.s;
  LIVE_OK(l.connect());
  LIVE_CHECK(s.mount_port == 20048);
  LIVE_CHECK(s.nfs_port == 20490);
  LIVE_CHECK(s.mount_udp == 0);
  int port = 0;
  LIVE_OK(getport(&s, NX_MOUNT, 17, &port));
  LIVE_CHECK(port == 20048);
  nx_export* ex = nullptr;
  int n = 0;
  LIVE_OK(nx_exports(&s, &ex, &n));
  LIVE_CHECK(n == 1 && ex && strcmp(ex[0].path, "/export") == 0);
  nx_exports_free(ex, n);
  LIVE_OK(nx_mount(&s, "/export"));
  check_root(s);
  LIVE_CHECK(nx_mount(&s, "/nope") != 0);
  // MOUNT over UDP against the real server.
  s.mount_udp = 1;
  LIVE_OK(nx_mount(&s, "/export"));
  LIVE_CHECK(s.tx->bind_failed == 0);

  // The tunnel through the socket-served table reaches the same server.
  nx_sess t;
  nx_sess_init(&t);
  t.tx = nx_tx_io(nx_io_socket());
  t.owns_tx = 1;
  {
    nx_sess& s = t;
    LIVE_OK(nx_connect(&s, "127.0.0.1", 0, 0, 3000, 0));
    LIVE_OK(nx_mount(&s, "/export"));
    nx_fattr a;
    nx_fh fh;
    LIVE_OK(nx_resolve(&s, "hello.txt", &fh, &a));
    LIVE_CHECK(a.size == 10);
  }
  nx_sess_free(&t);
}

void case_ports() {
  Live l;
  nx_sess& s = l.s;
  LIVE_CHECK(l.connect() == NX_ENET);  // no portmapper any more
  s.mount_port_cfg = 20048;
  s.nfs_port_cfg = 20490;
  LIVE_OK(l.connect());
  LIVE_OK(nx_mount(&s, "/export"));
  check_root(s);
}

void case_privileged_root() {
  Live l;
  nx_sess& s = l.s;
  LIVE_OK(l.connect(1));
  LIVE_OK(nx_mount(&s, "/export"));
  int fd = nx_tx_cached_fd(s.tx, "127.0.0.1", s.nfs_port);
  int local = nx_local_port(fd);
  fprintf(stderr, "source port %d\n", local);
  LIVE_CHECK(local >= 600 && local <= 1023);
  LIVE_CHECK(s.tx->bind_failed == 0);
  nx_fh fh;
  nx_fattr a;
  LIVE_OK(nx_resolve(&s, "", &fh, &a));
}

// ganesha grants MNT from any port and refuses the NFS calls themselves.
void case_privileged_user() {
  Live l;
  nx_sess& s = l.s;
  LIVE_OK(l.connect(1));
  LIVE_CHECK(s.tx->bind_failed == 1);
  nx_mount(&s, "/export");
  LIVE_CHECK(s.fsinfo_valid == 0);
  nx_fh fh;
  int rc = nx_resolve(&s, "", &fh, nullptr);
  fprintf(stderr, "unprivileged: %d %s\n", rc, s.last_error);
  LIVE_CHECK(rc == NX_EPRIVPORT);
  LIVE_CHECK(strstr(s.last_error, "AUTH_TOOWEAK") != nullptr);
  LIVE_CHECK(s.tx->bind_failed == 1);
  // Without the reserved-port wish nothing is marked as failed.
  LIVE_OK(l.connect(0));
  LIVE_CHECK(s.tx->bind_failed == 0);
}

void case_gbk() {
  Live l;
  nx_sess& s = l.s;
  s.charset = nx_charset_id("GBK");
  LIVE_OK(l.connect());
  LIVE_OK(nx_mount(&s, "/export"));
  nx_fh fh;
  nx_fattr a;
  LIVE_OK(nx_resolve(&s, "\xE5\x95\x8A.txt", &fh, &a));  // U+554A
  LIVE_CHECK(a.size == 4);
  LIVE_OK(nx_resolve(&s, "x\xE2\x82\xACy", &fh, &a));  // U+20AC is the byte 0x80
  // The names as the server lists them, decoded.
  nx_fh root;
  LIVE_OK(nx_resolve(&s, "", &root, nullptr));
  nbuf args, reply;
  nbuf_init(&args);
  nbuf_init(&reply);
  nbuf* w = &args;
  xe_opaque(&w, root.bytes, root.length);
  xe_u64(&w, 0);
  uint8_t verf[8] = {};
  xe_opaque_fixed(&w, verf, 8);
  xe_u32(&w, 65536);
  xdr_reader r;
  uint32_t st = 1;
  LIVE_OK(nfs_rpc(&s, NFS3_READDIR, &args, &reply, &r, &st));
  LIVE_CHECK(st == 0);
  if (xd_bool(&r)) dec_fattr(&r, nullptr);
  xd_opaque_fixed(&r, 8);
  std::vector<std::string> names;
  while (xd_bool(&r)) {
    xd_u64(&r);
    uint32_t n = 0;
    const uint8_t* p = xd_opaque(&r, &n, 1020);
    xd_u64(&r);
    if (!p) break;
    char* u = nx_to_utf8(p, n, s.charset);
    names.emplace_back(u);
    free(u);
  }
  LIVE_CHECK(xd_ok(&r));
  bool han = false, euro = false;
  for (auto& n : names) {
    han |= n == "\xE5\x95\x8A.txt";
    euro |= n == "x\xE2\x82\xACy";
  }
  LIVE_CHECK(han);
  LIVE_CHECK(euro);
  nbuf_free(&args);
  nbuf_free(&reply);
}

// Runs the named check when this process is the one started inside the namespace.
struct Dispatch {
  Dispatch() {
    const char* c = getenv("TPNFS_LIVE_CASE");
    if (!c) return;
    struct {
      const char* name;
      void (*fn)();
    } cases[] = {{"basic", case_basic},
                 {"ports", case_ports},
                 {"privileged_root", case_privileged_root},
                 {"privileged_user", case_privileged_user},
                 {"gbk", case_gbk}};
    for (auto& k : cases)
      if (strcmp(k.name, c) == 0) {
        k.fn();
        fflush(stderr);
        exit(g_failures ? 1 : 0);
      }
    fprintf(stderr, "unknown case %s\n", c);
    exit(2);
  }
} g_dispatch;

void run(const std::string& options, const char* name) {
  std::string self = TPNFS_LIVE_BIN;
  std::string cmd = "bash " TPNFS_LIVE_SCRIPT " " + options + " -- env TPNFS_LIVE_CASE=" + name + " " + self + " 2>&1";
  int code = -1;
  std::string out = tp_test::run_command(cmd, &code);
  EXPECT_EQ(code, 0) << out;
}

TEST(NfsLive, PortmapperExportMountFsinfoGetattr) { run("", "basic"); }
TEST(NfsLive, ConfiguredPortsAfterRpcbindStopped) { run("--no-rpcbind", "ports"); }
TEST(NfsLive, PrivilegedPortAsRoot) { run("--privileged", "privileged_root"); }
TEST(NfsLive, PrivilegedPortRefusedWithoutRight) { run("--privileged --as-user", "privileged_user"); }
TEST(NfsLive, GbkNamesWrittenAsRawBytes) { run("", "gbk"); }

}  // namespace
