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

#include <dirent.h>
#include <signal.h>

#include <algorithm>
#include <fstream>
#include <iterator>

#include "nx.h"
#include "tp_testsupport.h"
#include "tpffa.h"
#include "tpnfsc.h"
#include "tprch.h"

namespace {

// LIVE_CHECK, LIVE_OK and PLUG_OK add to this count and go on, so one run reports more than its
// first failure. Dispatch turns a non-zero count into exit status 1.
int g_failures = 0;
#define LIVE_CHECK(cond)                                                                   \
  do {                                                                                     \
    if (!(cond)) {                                                                         \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond);            \
      ++g_failures;                                                                        \
    }                                                                                      \
  } while (0)
// Needs a variable named s with a last_error in scope where it is used, which is why the cases
// bind nx_sess& s before their first call. The expression is evaluated once, into rc_, so calls
// with side effects can be passed.
#define LIVE_OK(expr)                                                                      \
  do {                                                                                     \
    int rc_ = (expr);                                                                      \
    if (rc_ != 0) {                                                                        \
      fprintf(stderr, "%s:%d: %s gave %d: %s\n", __FILE__, __LINE__, #expr, rc_, s.last_error); \
      ++g_failures;                                                                        \
    }                                                                                      \
  } while (0)

// A session on the plain socket transport, freed when the case returns. Dispatch calls exit only
// after the case function has returned, so this destructor still runs.
struct Live {
  nx_sess s;
  Live() {
    nx_sess_init(&s);
    s.tx = nx_tx_sockets();
    s.owns_tx = 1;
  }
  ~Live() { nx_sess_free(&s); }
  // Passes 0 for both ports, leaving them to the portmapper unless the session carries configured
  // ones. A non-zero reserved asks for a source port in the reserved range.
  int connect(int reserved = 0) { return nx_connect(&s, "127.0.0.1", 0, 0, 3000, reserved); }
};

// Expects a session already mounted on /export. The sizes are those of the files on the export: 10
// bytes for hello.txt and 7 for sub/n.txt, so a change to those files must be made here too.
void check_root(nx_sess& s) {
  LIVE_CHECK(s.fsinfo_valid == 1);
  LIVE_CHECK(s.rtmax > 0);
  LIVE_CHECK(nx_rsize(&s) >= 4096);
  nx_fh fh;
  nx_fattr a;
  LIVE_OK(nx_resolve(&s, "", &fh, &a));
  // In NFSv3 file type 2 is a directory and 1, expected for hello.txt below, is a regular file. An
  // empty path resolves to the root of the mount.
  LIVE_CHECK(a.type == 2);
  LIVE_OK(nx_resolve(&s, "hello.txt", &fh, &a));
  LIVE_CHECK(a.type == 1 && a.size == 10);
  LIVE_OK(nx_resolve(&s, "sub/n.txt", &fh, &a));
  LIVE_CHECK(a.size == 7);
  // Starts as null so that a failed readlink fails the check instead of reaching strcmp; free
  // accepts null as well. The string belongs to the caller.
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
  // No port was configured, so these two numbers can only have come from the portmapper.
  // case_ports sets the same two by hand once rpcbind is gone.
  LIVE_CHECK(s.mount_port == 20048);
  LIVE_CHECK(s.nfs_port == 20490);
  LIVE_CHECK(s.mount_udp == 0);
  int port = 0;
  // 17 is the IP protocol number of UDP. The MOUNT over UDP further down relies on this
  // registration.
  LIVE_OK(getport(&s, NX_MOUNT, 17, &port));
  LIVE_CHECK(port == 20048);
  nx_export* ex = nullptr;
  int n = 0;
  LIVE_OK(nx_exports(&s, &ex, &n));
  LIVE_CHECK(n == 1 && ex && strcmp(ex[0].path, "/export") == 0);
  nx_exports_free(ex, n);
  LIVE_OK(nx_mount(&s, "/export"));
  check_root(s);
  // The refused mount is made on the same session that mounts again just below, so a refusal must
  // leave the session usable.
  LIVE_CHECK(nx_mount(&s, "/nope") != 0);
  // MOUNT over UDP against the real server.
  s.mount_udp = 1;
  LIVE_OK(nx_mount(&s, "/export"));
  LIVE_CHECK(s.tx->bind_failed == 0);

  // The tunnel through the socket-served table reaches the same server.
  nx_sess t;
  // Set up by hand because Live fixes the transport to nx_tx_sockets; for the same reason it needs
  // its own nx_sess_free at the end.
  nx_sess_init(&t);
  t.tx = nx_tx_io(nx_io_socket());
  t.owns_tx = 1;
  {
    // Hides the outer s on purpose of the macro: LIVE_OK prints s.last_error, which inside this
    // block must be the tunnel session's message.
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
  // The session whose connect has just failed is used again, so the failure must not keep it from
  // connecting once both ports are given.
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
  // The source port is read from the connection the transport keeps open to the NFS port, so what
  // is checked is the port really in use and not the one asked for.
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
  // Connecting still succeeds without the right to bind a reserved port. The only trace at this
  // point is bind_failed, and the refusal comes later from the server.
  LIVE_CHECK(s.tx->bind_failed == 1);
  // The result is left unchecked because MNT itself may be granted. The checks that count are that
  // no FSINFO was obtained and that the next NFS call is refused.
  nx_mount(&s, "/export");
  LIVE_CHECK(s.fsinfo_valid == 0);
  nx_fh fh;
  int rc = nx_resolve(&s, "", &fh, nullptr);
  fprintf(stderr, "unprivileged: %d %s\n", rc, s.last_error);
  // A refusal for weak credentials, together with the failed bind, has to come out as NX_EPRIVPORT
  // and not as a general RPC error, while the message still names AUTH_TOOWEAK.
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
  // Set before the first path is resolved: the paths below are given in UTF-8 while the server
  // holds the names as GBK bytes.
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
  // READDIR is encoded by hand to see the raw reply. The fields must go in protocol order:
  // directory handle, cookie, cookie verifier, reply size limit. Cookie 0 with a zero verifier
  // starts at the beginning of the directory.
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
  // Starts non-zero so that a call that never fills in the status cannot pass the check for 0.
  uint32_t st = 1;
  LIVE_OK(nfs_rpc(&s, NFS3_READDIR, &args, &reply, &r, &st));
  LIVE_CHECK(st == 0);
  // The directory attributes are optional, led by a flag. They and the 8-byte verifier after them
  // are decoded only to move the reader on to the first entry.
  if (xd_bool(&r)) dec_fattr(&r, nullptr);
  xd_opaque_fixed(&r, 8);
  std::vector<std::string> names;
  // Each entry is preceded by a true flag and holds a file id, the name and a cookie; a false flag
  // ends the list. Both numbers must be read although they are unused, or the next field would be
  // decoded from the wrong place.
  while (xd_bool(&r)) {
    xd_u64(&r);
    uint32_t n = 0;
    const uint8_t* p = xd_opaque(&r, &n, 1020);
    xd_u64(&r);
    if (!p) break;
    // The name in the reply is counted, not null-terminated, so its length goes along. The
    // converted string is copied into names and then freed here.
    char* u = nx_to_utf8(p, n, s.charset);
    names.emplace_back(u);
    free(u);
  }
  // The loop also ends when decoding goes wrong, so this tells a proper end of the list from a
  // damaged reply.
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

// ---- the plug-in against the same server ------------------------------------------

#define PLUG_OK(expr)                                                                      \
  do {                                                                                     \
    int rc_ = (expr);                                                                      \
    if (rc_ != 0) {                                                                        \
      fprintf(stderr, "%s:%d: %s gave %d: %s / %s\n", __FILE__, __LINE__, #expr, rc_,     \
              tpnfsc_last_error(), tpffa_last_error());                                   \
      ++g_failures;                                                                        \
    }                                                                                      \
  } while (0)

// Gives an empty string when the variable is unset, since building a std::string from a null
// pointer is undefined.
std::string live_dir() { return getenv("TPNFS_LIVE_DIR") ? getenv("TPNFS_LIVE_DIR") : ""; }

// A file that cannot be opened gives an empty string and no error, so callers have to notice by
// comparing contents or, for the pid file, by checking the number.
std::string file_bytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

std::string settings(const char* extra = "") {
  return std::string(R"({"HostName":"127.0.0.1","UseSecuePort":false,"CommandTimeout":5000)") + extra + "}";
}

// Needs a successful tpffa_open first. A failed listing returns an empty vector, which fails the
// callers' checks because they all expect entries.
std::vector<std::string> listed(const char* vpath) {
  std::vector<std::string> names;
  if (tpffa_list_all(vpath) != 0) return names;
  for (int i = 0; i < tpffa_count(); ++i) names.emplace_back(tpffa_item_name(tpffa_item_at(i)));
  return names;
}

// Reads a whole file through the stream exports in the player's 64 KiB calls.
int64_t read_all(int h, std::string* out) {
  std::vector<char> chunk(65536);
  int64_t off = 0;
  for (;;) {
    int32_t n = tpnfsc_read_at(uint32_t(h), off, chunk.data(), 65536);
    if (n < 0) return n;
    if (n == 0) return off;
    out->append(chunk.data(), size_t(n));
    off += n;
  }
}

void case_plugin() {
  static bool reg = tpffa_register(tpnfsc_tpffa_backend()) == 0;
  LIVE_CHECK(reg);
  std::string d = live_dir();

  // A 20,000-entry folder through the backend equals the directory.
  PLUG_OK(tpffa_open("nfs", settings().c_str()));
  // The double slash separates the export from the path inside it: export /big, folder many. The
  // expected names come straight from the served directory on disk.
  std::vector<std::string> got = listed("/big//many"), want;
  if (DIR* dir = opendir((d + "/big/many").c_str())) {
    // Skips "." and "..", which readdir returns and the backend's list must not contain.
    while (dirent* e = readdir(dir))
      if (e->d_name[0] != '.') want.emplace_back(e->d_name);
    closedir(dir);
  }
  // Only want is sorted. The comparison therefore also demands that the backend delivers its names
  // already in byte order.
  std::sort(want.begin(), want.end());
  // Without this count a failed opendir and a failed listing would compare equal as two empty
  // lists.
  LIVE_CHECK(want.size() == 20000);
  LIVE_CHECK(got == want);
  LIVE_CHECK(tpffa_conformance("nfs", settings().c_str(), "/export//") == 0);
  if (g_failures) fprintf(stderr, "%s\n", tpffa_result_json());

  // Names in GBK and Big5, listed and opened by their UTF-8 paths.
  const char* han = "\xE4\xB8\xAD\xE6\x96\x87.mkv";
  // Both exports hold a file that decodes to the same UTF-8 name, but with different contents, so
  // reading from the wrong export shows up in the text.
  struct {
    const char* enc;
    const char* exp;
    const char* text;
  } sets[] = {{"gbk", "/gbk", "gbk\n"}, {"big5", "/big5", "big5\n"}};
  for (auto& c : sets) {
    std::string st = settings((std::string(R"(,"Encoding":")") + c.enc + "\"").c_str());
    PLUG_OK(tpffa_open("nfs", st.c_str()));
    std::vector<std::string> names = listed((std::string(c.exp) + "//").c_str());
    LIVE_CHECK(names.size() == 1 && names[0] == han);
    // The accessor takes the export in the path, whereas the direct connection takes it as Path in
    // the settings; the file is then opened relative to that export.
    std::string sp = settings((std::string(R"(,"Encoding":")") + c.enc + R"(","Path":")" + c.exp + "\"").c_str());
    PLUG_OK(tpnfsc_connect_json(sp.c_str()));
    int h = tpnfsc_open(han);
    LIVE_CHECK(h > 0);
    std::string body;
    LIVE_CHECK(read_all(h, &body) == int64_t(strlen(c.text)) && body == c.text);
  }
  tpffa_close();

  // A 64 MiB file read whole; a sparse 5 GiB file read above 4 GiB.
  PLUG_OK(tpnfsc_connect_json(settings(R"(,"Path":"/big")").c_str()));
  int h = tpnfsc_open("64m.bin");
  LIVE_CHECK(h > 0 && tpnfsc_size(uint32_t(h)) == 67108864);
  std::string body;
  LIVE_CHECK(read_all(h, &body) == 67108864);
  LIVE_CHECK(body == file_bytes(d + "/big/64m.bin"));
  // Two readers taking turns on the one connection, lookups between them and a seek:
  // each keeps its own read-ahead and gets its own bytes.
  int h2 = tpnfsc_open("64m.bin");
  std::vector<char> c1(65536), c2(65536);
  bool same = h2 > 0;
  // Reader one starts at 0 and reader two at 32 MiB. 160 rounds of 64 KiB move each by at most 10
  // MiB, so reader two ends at 42 MiB, inside the 64 MiB file, and full reads can be demanded.
  for (int64_t i = 0, o1 = 0, o2 = 32 << 20; same && i < 160; ++i, o1 += 65536, o2 += 65536) {
    // By round 80 the offset has reached 5242880, so this is a jump backwards, to an offset that
    // is not a multiple of the chunk size.
    if (i == 80) o1 = 1000003;
    // Happens in rounds 5, 37, 69, 101 and 133, putting other calls on the connection between two
    // sequential reads.
    if (i % 32 == 5) tpnfsc_close(uint32_t(tpnfsc_open("64m.bin")));
    same = tpnfsc_read_at(uint32_t(h), o1, c1.data(), 65536) == 65536 &&
           memcmp(c1.data(), body.data() + o1, 65536) == 0 &&
           tpnfsc_read_at(uint32_t(h2), o2, c2.data(), 65536) == 65536 &&
           memcmp(c2.data(), body.data() + o2, 65536) == 0;
  }
  LIVE_CHECK(same);
  tpnfsc_close(uint32_t(h2));
  int sp = tpnfsc_open("sparse.bin");
  LIVE_CHECK(tpnfsc_size(uint32_t(sp)) == 5368709120LL);
  char b8[16] = {};
  // An offset cut to 32 bits would land at 4418424205 - 4294967296 = 123456909 and miss the
  // marker.
  LIVE_CHECK(tpnfsc_read_at(uint32_t(sp), 4418424205LL, b8, 8) == 8 && memcmp(b8, "BEYOND4G", 8) == 0);
  // Filled with ones so that the zeros counted below must have been written by the read of the
  // hole.
  memset(b8, 1, sizeof b8);
  LIVE_CHECK(tpnfsc_read_at(uint32_t(sp), 4294967296LL + 7, b8, 16) == 16);
  LIVE_CHECK(std::count(b8, b8 + 16, 0) == 16);
  // Only 4 bytes are left before the end of the file, so a request for 16 must return 4 and not an
  // error.
  LIVE_CHECK(tpnfsc_read_at(uint32_t(sp), 5368709120LL - 4, b8, 16) == 4);

  // root_squash and a 0600 file: access denied.
  PLUG_OK(tpnfsc_mount("/squash"));
  int ph = tpnfsc_open("private.bin");
  // The refusal may come at the open or at the read. A failed open returns its code in place of a
  // handle, so prc holds the error in either case.
  int prc = ph > 0 ? tpnfsc_read_at(uint32_t(ph), 0, b8, 4) : ph;
  fprintf(stderr, "squashed: %d %s\n", prc, tpnfsc_last_error());
  LIVE_CHECK(prc == -4);
  int oh = tpnfsc_open("public.bin");
  LIVE_CHECK(oh > 0 && tpnfsc_read_at(uint32_t(oh), 0, b8, 5) == 5);

  // Bad input as a new user gives it: each failure explains itself.
  int nope = tpnfsc_mount("/nope");
  fprintf(stderr, "export not offered: %d %s\n", nope, tpnfsc_last_error());
  LIVE_CHECK(nope == -5 || nope == -4);
  LIVE_CHECK(strstr(tpnfsc_last_error(), "mount") != nullptr);
  // A refused mount leaves the earlier one in place, and the failed connect below likewise leaves
  // the existing connection up.
  LIVE_CHECK(strcmp(tpnfsc_mounted(), "/squash") == 0);
  // Names under .invalid are reserved never to resolve, so this fails at the name lookup.
  int wrong = tpnfsc_connect_json(R"({"HostName":"no-such-host.invalid","CommandTimeout":2000})");
  fprintf(stderr, "wrong host: %d %s\n", wrong, tpnfsc_last_error());
  LIVE_CHECK(wrong == -1 && tpnfsc_last_error()[0] != 0);
  LIVE_CHECK(tpnfsc_is_connected() == 1);

  // The tunnel lists and reads the same.
  PLUG_OK(tpnfsc_use_io(tpnfsc_io_socket()));
  // Connects anew after the change of transport, then compares with body, which was read over
  // plain sockets.
  PLUG_OK(tpnfsc_connect_json(settings(R"(,"Path":"/big")").c_str()));
  LIVE_CHECK(tpnfsc_list("many") == 20000);
  h = tpnfsc_open("64m.bin");
  std::string tunneled;
  LIVE_CHECK(read_all(h, &tunneled) == 67108864 && tunneled == body);
  PLUG_OK(tpnfsc_use_sockets());

  // The registry handler over the socket-served table.
  int failed = tprch_conformance(tprch_get(), tpnfsc_io_socket(), settings().c_str(),
                                 R"({"path":"/export//hello.txt"})", nullptr);
  if (failed) fprintf(stderr, "%s\n", tprch_result());
  LIVE_CHECK(failed == 0);
}

// ganesha stops in the middle of a read: a failure with a message, never wrong bytes.
void case_stop_midread() {
  std::string d = live_dir();
  PLUG_OK(tpnfsc_connect_json(settings(R"(,"Path":"/big","CommandTimeout":2000)").c_str()));
  int h = tpnfsc_open("64m.bin");
  LIVE_CHECK(h > 0);
  // Read from disk and not through the server, so the expected bytes do not depend on the process
  // about to be killed.
  std::string want = file_bytes(d + "/big/64m.bin");
  std::vector<char> chunk(65536);
  int64_t off = 0;
  int32_t n = 0;
  bool killed = false;
  while (off < 67108864) {
    // 8 MiB is 128 full chunks, which puts the kill well inside the file. Reads may still succeed
    // afterwards from data already fetched, so the loop goes on comparing until one fails.
    if (!killed && off >= 8 * 1048576) {
      long pid = atol(file_bytes(getenv("TPNFS_LIVE_PIDFILE")).c_str());
      // An empty or missing pid file gives 0, and kill with 0 would signal this process's whole
      // group; the test for a pid above 1 runs first and prevents that.
      LIVE_CHECK(pid > 1 && kill(pid_t(pid), SIGKILL) == 0);
      killed = true;
    }
    n = tpnfsc_read_at(uint32_t(h), off, chunk.data(), 65536);
    if (n <= 0) break;
    LIVE_CHECK(memcmp(chunk.data(), want.data() + off, size_t(n)) == 0);
    off += n;
  }
  fprintf(stderr, "stopped at %lld: %d %s\n", (long long)off, n, tpnfsc_last_error());
  // A result of 0 would mean end of file and make a broken transfer look like a shorter file, so
  // the failure must be negative.
  LIVE_CHECK(n < 0);
  LIVE_CHECK(tpnfsc_last_error()[0] != 0);
}

// A secure export, and a process that may not bind a reserved port.
void case_secure_user() {
  // Written out in full because settings() turns UseSecuePort off. Here the key is absent, and the
  // expected message shows that it is then on.
  int rc = tpnfsc_connect_json(R"({"HostName":"127.0.0.1","Path":"/export","CommandTimeout":3000})");
  fprintf(stderr, "secure as user: %d %s\n", rc, tpnfsc_last_error());
  LIVE_CHECK(rc == -12);
  LIVE_CHECK(strstr(tpnfsc_last_error(), "UseSecuePort is on") != nullptr);
}

// The owner of a private folder and file on a root_squash export, as the system's client
// would read them: the user's own ids are sent. Sent as root instead, every refusal says
// "permission denied" and names the operation that was refused.
void case_squash_owner() {
  // The rest depends on running under these ids, since they own the folder and file that are read
  // below.
  LIVE_CHECK(getuid() == 4241 && getgid() == 4242);
  PLUG_OK(tpnfsc_connect_json(settings(R"(,"Path":"/squash")").c_str()));
  LIVE_CHECK(tpnfsc_list("own") == 1);
  int h = tpnfsc_open("own/mine.bin");
  char b[8] = {};
  LIVE_CHECK(h > 0 && tpnfsc_read_at(uint32_t(h), 0, b, 5) == 5 && memcmp(b, "mine\n", 5) == 0);
  static bool reg = tpffa_register(tpnfsc_tpffa_backend()) == 0;
  LIVE_CHECK(reg);
  PLUG_OK(tpffa_open("nfs", settings().c_str()));
  std::vector<std::string> names = listed("/squash//own");
  LIVE_CHECK(names.size() == 1 && names[0] == "mine.bin");
  tpffa_close();

  PLUG_OK(tpnfsc_connect_json(settings(R"(,"Path":"/squash","UserID":0,"GroupID":0)").c_str()));
  int ph = tpnfsc_open("private.bin");  // root's own 0600 file, squashed
  int prc = ph > 0 ? tpnfsc_read_at(uint32_t(ph), 0, b, 4) : ph;
  fprintf(stderr, "read squashed: %d %s\n", prc, tpnfsc_last_error());
  LIVE_CHECK(prc == -4);
  // The message names READ, so the open went through and the refusal came from the read itself.
  LIVE_CHECK(strstr(tpnfsc_last_error(), "READ: permission denied (NFS3ERR_ACCES)") != nullptr);
  int n = tpnfsc_list("own");
  fprintf(stderr, "list squashed: %d %s\n", n, tpnfsc_last_error());
  LIVE_CHECK(n == -4);
  LIVE_CHECK(strstr(tpnfsc_last_error(), "permission denied") != nullptr);
  // The refused READ just before left its own message; the listing must replace it, not repeat it.
  LIVE_CHECK(strstr(tpnfsc_last_error(), "READ:") == nullptr);
  int oh = tpnfsc_open("own/mine.bin");
  fprintf(stderr, "open squashed: %d %s\n", oh, tpnfsc_last_error());
  LIVE_CHECK(oh < 0 && strstr(tpnfsc_last_error(), "permission denied") != nullptr);
  // Through the accessor (the road a listing takes), after a refused READ: the library's
  // last error, which a user is shown beside the accessor's, is the listing's own.
  PLUG_OK(tpffa_open("nfs", settings(R"(,"UserID":0,"GroupID":0)").c_str()));
  ph = tpnfsc_open("private.bin");
  // Leaves a READ refusal as the library's last error, so the READDIRPLUS text checked below can
  // only come from the listing.
  LIVE_CHECK(tpnfsc_read_at(uint32_t(ph), 0, b, 4) == -4);
  LIVE_CHECK(tpffa_list_all("/squash//own") != 0);
  fprintf(stderr, "accessor list squashed: %s / %s\n", tpffa_last_error(), tpnfsc_last_error());
  LIVE_CHECK(strstr(tpnfsc_last_error(), "READDIRPLUS: permission denied (NFS3ERR_ACCES)") != nullptr);
  tpffa_close();
}

// Runs the named check when this process is the one started inside the namespace.
struct Dispatch {
  // Runs during static initialisation, before gtest's main. Without the variable it returns and
  // the tests run as usual; with it the process ends here, with 0 for success, 1 for failed checks
  // and 2 for an unknown name, so a misspelt case cannot pass.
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
                 {"gbk", case_gbk},
                 {"plugin", case_plugin},
                 {"stop_midread", case_stop_midread},
                 {"secure_user", case_secure_user},
                 {"squash_owner", case_squash_owner}};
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

// Starts this same binary again through the script. For "--no-rpcbind" and "ports" the command
// ends in: --no-rpcbind -- env TPNFS_LIVE_CASE=ports, then the binary. Only the inner process gets
// the variable, so the outer one stays an ordinary test run. Joining stderr to stdout puts the
// check messages into the gtest failure.
void run(const std::string& options, const char* name) {
  std::string self = TPNFS_LIVE_BIN;
  std::string cmd = "bash " TPNFS_LIVE_SCRIPT " " + options + " -- env TPNFS_LIVE_CASE=" + name + " " + self + " 2>&1";
  int code = -1;
  std::string out = tp_test::run_command(cmd, &code);
  EXPECT_EQ(code, 0) << out;
}

// The second argument must match a name in Dispatch's table, and the options must give the case
// the server and user it expects; ports, for example, needs rpcbind to be absent.
TEST(NfsLive, PortmapperExportMountFsinfoGetattr) { run("", "basic"); }
TEST(NfsLive, ConfiguredPortsAfterRpcbindStopped) { run("--no-rpcbind", "ports"); }
TEST(NfsLive, PrivilegedPortAsRoot) { run("--privileged", "privileged_root"); }
TEST(NfsLive, PrivilegedPortRefusedWithoutRight) { run("--privileged --as-user", "privileged_user"); }
TEST(NfsLive, GbkNamesWrittenAsRawBytes) { run("", "gbk"); }
TEST(NfsLive, PluginListsReadsAndPassesConformance) { run("--plugin", "plugin"); }
TEST(NfsLive, PluginServerStoppedMidRead) { run("--plugin", "stop_midread"); }
TEST(NfsLive, PluginSecureExportWithoutRight) { run("--privileged --as-user", "secure_user"); }
TEST(NfsLive, PluginSignsInAsTheUserOnARootSquashExport) { run("--plugin --as-owner", "squash_owner"); }

}  // namespace
