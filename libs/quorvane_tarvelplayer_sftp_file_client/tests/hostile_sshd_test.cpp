// Through OpenSSH's sshd with a hostile SFTP subsystem (a small Python server): trickled
// answers, floods of stray replies and listings without end all stop within their bounds.
// These fail, never skip, when sshd cannot start.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include "sftpc_internal.h"
#include "sshd.h"

using namespace sftpc_test;

namespace {

// Reads the mode for each session from the file "mode" beside itself.
const char kServer[] = R"PY(import os, struct, sys, time
here = os.path.dirname(os.path.abspath(__file__))
mode = open(os.path.join(here, "mode")).read().strip()
inp, out = sys.stdin.buffer, sys.stdout.buffer
end = time.time() + 60

def read_n(n):
    b = b""
    while len(b) < n:
        c = inp.read(n - len(b))
        if not c:
            sys.exit(0)
        b += c
    return b

def s(x):
    return struct.pack(">I", len(x)) + x

def frame(t, body):
    return struct.pack(">IB", len(body) + 1, t) + body

def send(b):
    out.write(b)
    out.flush()

def name(rid, path):
    return frame(104, rid + struct.pack(">I", 1) + s(path) + s(b"") + struct.pack(">I", 0))

while time.time() < end:
    body = read_n(struct.unpack(">I", read_n(4))[0])
    t, rid = body[0], body[1:5]
    if t == 1:
        send(frame(2, struct.pack(">I", 3)))
    elif mode == "trickle":
        for b in name(rid, b"/" + b"t" * 40):
            send(bytes([b]))
            time.sleep(1)
    elif mode == "flood":
        k = struct.unpack(">I", rid)[0]
        while time.time() < end:
            k = (k + 1000) & 0xffffffff
            send(frame(101, struct.pack(">II", k, 0) + s(b"") + s(b"")))
    elif t == 16:
        send(name(rid, b"/loop"))
    elif t == 11:
        send(frame(102, rid + s(b"H")))
    elif t == 12:
        n = 0 if mode == "empty" else 100
        e = b"".join(s(b".h%d" % i) + s(b"") + struct.pack(">I", 0) for i in range(n))
        send(frame(104, rid + struct.pack(">I", n) + e))
    else:
        send(frame(101, rid + struct.pack(">I", 0) + s(b"") + s(b"")))
)PY";

TEST(SftpHostileSshd, AnswersThatWouldNeverEndStop) {
  tp_test::TempDir dir{"tpsftp-hostile"};
  chmod(dir.path.c_str(), 0755);
  std::string fp = make_host_key(dir / "host");
  ASSERT_FALSE(fp.empty());
  std::ofstream(dir / "server.py") << kServer;
  chmod((dir / "server.py").c_str(), 0644);
  Sshd sshd;
  ASSERT_TRUE(sshd.start(dir / "host", "", "/usr/bin/python3 " + dir / "server.py"))
      << tp_test::read_file(sshd.run / "sshd.log");
  struct Row {
    const char* mode;
    int rc;
    const char* msg;
  } rows[] = {
      {"trickle", -1, "channel read: channel_read: timed out"},  // one byte a second
      {"flood", -4, "16 stray replies"},
      {"hidden", -9, "directory listing over 50000 entries"},  // a hundred hidden names a page
      {"empty", -4, "READDIR: 9 answers without entries"},
  };
  const int timeout = 2000;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.mode);
    std::ofstream(dir / "mode") << row.mode;
    sftpc::Session s;
    std::lock_guard<std::recursive_mutex> g(s.mu);
    ASSERT_EQ(s.connect("127.0.0.1", sshd.port, kUser, kPass, fp.c_str(), nullptr, timeout), 0) << s.err;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(s.list("/"), row.rc);
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_STREQ(s.err, row.msg);
    // The trickle must end by the 2 s timeout; the others end by a check their message names,
    // and their bound only catches an endless call (a loaded machine stretches the listings).
    EXPECT_LT(took, std::chrono::seconds(std::string(row.mode) == "trickle" ? 10 : 120));
    std::printf("%s: %lld ms\n", row.mode,
                (long long)std::chrono::duration_cast<std::chrono::milliseconds>(took).count());
    s.teardown();
  }
}

}  // namespace
