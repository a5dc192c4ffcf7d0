// Against OpenSSH's sshd on loopback: trust on first use and pins, a folder of awkward
// names against find, a 50 MiB file against sha256sum, refused passwords, the plug-in
// loaded by name. These fail, never skip, when sshd cannot start.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <tpffa.h>
#include <tpjson.h>
#include <tprch.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "sshd.h"
#include "tpsftpc.h"

using namespace sftpc_test;

namespace {

// Built once and shared by the tests of this file: two host keys, a user key, the media tree and
// the digest of its big file. A failed key or shell step leaves ok false, which SetUp turns into a
// failure before a server starts.
struct Fixture {
  tp_test::TempDir dir{"tpsftp-live"};
  std::string fp, fp2, media, big_sha;
  bool ok = false;
  Fixture() {
    // Lets other accounts pass through this directory. The a+rX on the media tree further down
    // would not help them without search permission here.
    chmod(dir.path.c_str(), 0755);
    fp = make_host_key(dir / "host1");
    fp2 = make_host_key(dir / "host2");
    make_host_key(dir / "id");  // the user's key
    // The / operator of the path helper binds tighter than +, so the file paths are joined first
    // and the command is then pieced together around them.
    sh("cp " + dir / "id.pub" + " " + dir / "authorized_keys && chmod 644 " + dir / "authorized_keys");
    media = dir / "media";
    std::string m = media;
    // The && chain makes one failing step fail the whole tree. C++ unescapes first and the shell's
    // printf second, so \\t becomes a real tab and \\377 the single byte 0xFF, which is not valid
    // UTF-8. The links cover a folder target and a missing one.
    ok = !fp.empty() && !fp2.empty() &&
         sh("mkdir -p " + m + "/sub && cd " + m + " && touch 'q\"uote' \"$(printf 't\\tab')\" .dot '$x' '@x' "
            "\"$(printf 'bad\\377name')\" && ln -s " + m + "/sub tofolder && ln -s /nonexistent/x dangling && "
            "for i in $(seq 1000 1299); do echo $i > f$i; done && head -c 52428800 /dev/urandom > big && "
            "chmod -R a+rX " + m) == 0;
    int rc = 0;
    std::string out = tp_test::run_command("sha256sum " + m + "/big", &rc);
    // sha256sum prints 64 hex digits, then the file name; the first 64 characters are the digest.
    big_sha = out.substr(0, 64);
  }
  // Builds the settings JSON for a server on loopback. An empty pin leaves HostFingerprint out
  // altogether, which is how the tests ask for an unpinned connect.
  std::string settings(const std::string& pin, int port, const char* pass = kPass) const {
    tpjson::Writer w;
    w.begin_object().member("HostName", "127.0.0.1").member("ServerPort", std::to_string(port))
        .member("UserName", kUser).member("Password", pass).member("Path", media);
    if (!pin.empty()) w.member("HostFingerprint", pin);
    w.end_object();
    return w.str();
  }
};

Fixture& fx() {
  // A function-local static is built on the first call, so the 50 MiB file and the keys are made
  // once per process and not once per test.
  static Fixture f;
  return f;
}

class SftpLive : public ::testing::Test {
 protected:
  // A member, so each test gets a server of its own. It is destroyed after TearDown has run, and
  // the sessions are therefore closed while it still exists.
  Sshd sshd;
  std::vector<char> out = std::vector<char>(1 << 20);
  void SetUp() override {
    ASSERT_TRUE(fx().ok) << "fixture files";
    ASSERT_TRUE(sshd.start(fx().dir / "host1", fx().dir / "authorized_keys")) << tp_test::read_file(sshd.run / "sshd.log");
    tpsftpc_use_ssh();
  }
  void TearDown() override {
    // The direct session and the backend are opened by separate calls and are closed separately; a
    // test that opened just one of them still passes through both closes.
    tpsftpc_disconnect();
    tpsftpc_tpffa_backend()->close(nullptr);
  }
};

TEST_F(SftpLive, TrustOnFirstUseThenPinned) {
  const tprch_handler* h = tprch_get();
  std::string unpinned = fx().settings("", sshd.port);
  // Validation without a pin succeeds and hands back settings that carry the fingerprint it saw;
  // this is the first-use half of the test.
  ASSERT_EQ(h->validate(nullptr, unpinned.c_str(), out.data(), int(out.size())), 0) << out.data();
  tpjson::Document d;
  ASSERT_TRUE(d.parse(out.data(), std::strlen(out.data())));
  EXPECT_EQ(d.root().get("HostFingerprint").get_str(), fx().fp);
  EXPECT_EQ(d.root().get("RuntimeType").get_str(), "SFTP");

  // Nothing else accepts a key it was not given.
  EXPECT_EQ(tpsftpc_connect_json(unpinned.c_str()), -2);
  EXPECT_NE(std::strstr(tpsftpc_last_error(), fx().fp.c_str()), nullptr) << tpsftpc_last_error();
  // The same refusal has a code per interface: -2 from connect, -4 from list and 5 from the
  // backend's open. The first two also give the fingerprint in their text, so a caller can show
  // it.
  EXPECT_EQ(h->list(nullptr, unpinned.c_str(), "", out.data(), int(out.size())), -4);
  EXPECT_NE(std::strstr(out.data(), fx().fp.c_str()), nullptr);
  EXPECT_EQ(tpsftpc_tpffa_backend()->open(nullptr, unpinned.c_str()), 5);

  std::string pinned = fx().settings(fx().fp, sshd.port);
  ASSERT_EQ(tpsftpc_connect_json(pinned.c_str()), 0) << tpsftpc_last_error();
  EXPECT_STREQ(tpsftpc_host_fingerprint(), fx().fp.c_str());
  ASSERT_EQ(h->list(nullptr, pinned.c_str(), "sub", out.data(), int(out.size())), 0) << out.data();
  EXPECT_EQ(tpsftpc_tpffa_backend()->open(nullptr, pinned.c_str()), 0);

  // The pin is right and the password wrong, so -3 must come from sign-in and stay distinct from
  // the -2 of a host key refusal.
  std::string wrong = fx().settings(fx().fp, sshd.port, "nope");
  EXPECT_EQ(tpsftpc_connect_json(wrong.c_str()), -3) << tpsftpc_last_error();
  EXPECT_EQ(h->validate(nullptr, wrong.c_str(), out.data(), int(out.size())), -1);

  // The server's key changes: every connect names both.
  Sshd other;
  ASSERT_TRUE(other.start(fx().dir / "host2"));
  std::string moved = fx().settings(fx().fp, other.port);
  EXPECT_EQ(tpsftpc_connect_json(moved.c_str()), -2);
  std::string want = "HOSTKEY_CHANGED: pinned " + fx().fp + " but server presented " + fx().fp2;
  EXPECT_NE(std::strstr(tpsftpc_last_error(), want.c_str()), nullptr) << tpsftpc_last_error();
  EXPECT_EQ(h->list(nullptr, moved.c_str(), "", out.data(), int(out.size())), -4);
  EXPECT_NE(std::strstr(out.data(), want.c_str()), nullptr) << out.data();
}

// Brings find's raw bytes to the form the client lists: a byte from 0x80 up becomes U+FFFD, three
// bytes long, so the 8-byte bad\377name grows to 10. A valid two-byte character would wrongly turn
// into two marks, so new fixture names must keep to the rule below.
std::string clean_utf8(const std::string& s) {
  // Invalid bytes of these fixture names are single bytes >= 0x80 outside a sequence.
  std::string o;
  for (unsigned char c : s) {
    if (c >= 0x80) o += "\xef\xbf\xbd";
    else o += char(c);
  }
  return o;
}

TEST_F(SftpLive, FolderListsAsFindSays) {
  int rc = 0;
  // %Y gives the type after following links, so tofolder reports d and dangling does not. NUL
  // separators keep names with tabs or quotes intact.
  std::string found = tp_test::run_command("find " + fx().media + " -mindepth 1 -maxdepth 1 -printf '%f\\0%Y\\0'", &rc);
  ASSERT_EQ(rc, 0);
  std::map<std::string, bool> want;
  int hidden = 0;
  // Walks name and type pairs. For sub\0d\0 at a = 0, b is 3 and c is 5, giving "sub" and "d", and
  // the next pair starts at 6.
  for (size_t a = 0; a < found.size();) {
    size_t b = found.find('\0', a), c = found.find('\0', b + 1);
    std::string name = found.substr(a, b - a), type = found.substr(b + 1, c - b - 1);
    a = c + 1;
    // Repeats the client's hiding rule on find's output; .dot, $x and @x match, so hidden ends at
    // 3.
    if (name[0] == '.' || name[0] == '$' || name[0] == '@') {
      ++hidden;
      continue;
    }
    want[clean_utf8(name)] = type == "d";
  }
  // 300 numbered files, big, sub, the two links and the three names with a quote, a tab and a bad
  // byte make 307. Checking this first shows that the expectation itself is complete.
  ASSERT_EQ(want.size(), 307u);
  ASSERT_EQ(tpsftpc_connect_json(fx().settings(fx().fp, sshd.port).c_str()), 0) << tpsftpc_last_error();
  ASSERT_EQ(tpsftpc_list(fx().media.c_str()), 307) << tpsftpc_last_error();
  EXPECT_EQ(tpsftpc_list_hidden_count(), hidden + 2);  // "." and ".." too
  tpjson::Document d;
  ASSERT_TRUE(d.parse(std::string(tpsftpc_list_json())));
  // A map would swallow duplicate names, but the count of 307 returned above already rules them
  // out once the maps are equal.
  std::map<std::string, bool> got;
  for (tpjson::Value e : d.root().get("items").elements()) {
    got[std::string(e.get("name").get_str())] = e.get("folder").is_true();
    EXPECT_EQ(e.get("path").get_str(), fx().media + "/" + std::string(e.get("name").get_str()));
  }
  EXPECT_EQ(got, want);
  // operator[] adds a missing key as false, so these lookups must come after the comparison of the
  // maps.
  EXPECT_TRUE(got["tofolder"]);
  EXPECT_FALSE(got["dangling"]);
  // The listed name holds U+FFFD where the server's holds 0xFF, so it does not lead back to the
  // file and the open reports it as not found.
  EXPECT_EQ(tpsftpc_open((fx().media + "/bad\xef\xbf\xbdname").c_str()), -5);
  // The backend pages the same listing.
  const tpffa_backend* b = tpsftpc_tpffa_backend();
  ASSERT_EQ(b->open(nullptr, fx().settings(fx().fp, sshd.port).c_str()), 0);
  std::vector<tpffa_item> items(1000);
  tpffa_page page{};
  page.items = items.data();
  page.cap = items.size();
  size_t total = 0;
  std::string cursor;
  do {
    ASSERT_EQ(b->list(nullptr, fx().media.c_str(), &page), 0);
    total += page.count;
    // Copied into a string that outlives the loop body, because page.cursor points into it during
    // the next call. The first call runs with the null cursor of the zeroed page.
    cursor = page.next_cursor ? page.next_cursor : "";
    page.cursor = cursor.c_str();
  } while (page.more);
  EXPECT_EQ(total, 307u);
}

TEST_F(SftpLive, PrivateKeySignIn) {
  // Written by hand because settings() always adds a password; here the key text is the sole
  // credential, and the session JSON must name publickey as the method used.
  tpjson::Writer w;
  w.begin_object().member("HostName", "127.0.0.1").member("ServerPort", std::to_string(sshd.port))
      .member("UserName", kUser).member("PrivateKey", tp_test::read_file(fx().dir / "id"))
      .member("HostFingerprint", fx().fp).end_object();
  ASSERT_EQ(tpsftpc_connect_json(w.str().c_str()), 0) << tpsftpc_last_error();
  EXPECT_NE(std::strstr(tpsftpc_session_json(), "\"auth\":\"publickey\""), nullptr) << tpsftpc_session_json();
  char out[256];
  EXPECT_EQ(tpsftpc_realpath(fx().media.c_str(), out, sizeof out), 0);
  EXPECT_EQ(std::string(out), fx().media);
}

TEST_F(SftpLive, LargeFileMatchesSha256sum) {
  ASSERT_EQ(tpsftpc_connect_json(fx().settings(fx().fp, sshd.port).c_str()), 0) << tpsftpc_last_error();
  int h = tpsftpc_open((fx().media + "/big").c_str());
  ASSERT_GE(h, 1) << tpsftpc_last_error();
  ASSERT_EQ(tpsftpc_size(h), 52428800);
  std::vector<uint8_t> all(52428800), buf(65536);
  int64_t off = 0;
  while (true) {
    // Advances by what was returned, so short reads are fine; with full ones the file takes 800
    // rounds of 65536 bytes. Zero marks the end.
    int n = tpsftpc_read_at(h, off, buf.data(), 65536);
    ASSERT_GE(n, 0) << tpsftpc_last_error();
    if (n == 0) break;
    std::memcpy(all.data() + off, buf.data(), size_t(n));
    off += n;
  }
  EXPECT_EQ(off, 52428800);
  char hex[65];
  tpsftpc_close(h);
  // With no data buffer the file is read just for its digest; 65 bytes hold 64 digits and the
  // terminator. The path also goes through sub/.. to reach the same file.
  ASSERT_EQ(tpsftpc_read_file((fx().media + "/sub/../big").c_str(), nullptr, 0, hex, 65), 52428800);
  EXPECT_EQ(std::string(hex), fx().big_sha);
}

TEST_F(SftpLive, PluginLoadsByName) {
  // RTLD_NOW resolves undefined functions at load, so a missing dependency fails here and not at a
  // later call. RTLD_LOCAL keeps the plug-in's symbols out of the global scope.
  void* so = dlopen(SFTPC_PLUGIN, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(so, nullptr) << dlerror();
  for (const char* name : {"tpsftpc_version", "tpsftpc_last_error", "tprch_get", "tpsftpc_tpffa_backend",
                           "tpsftpc_connect_json", "tpsftpc_connect", "tpsftpc_open", "tpsftpc_size",
                           "tpsftpc_read_at", "tpsftpc_close", "tpsftpc_disconnect"})
    EXPECT_NE(dlsym(so, name), nullptr) << name;
  // dlsym returns untyped addresses, so nothing checks these signatures against the plug-in; they
  // must be changed together with its functions.
  auto get = reinterpret_cast<const tprch_handler* (*)()>(dlsym(so, "tprch_get"));
  auto connect = reinterpret_cast<int (*)(const char*)>(dlsym(so, "tpsftpc_connect_json"));
  auto open = reinterpret_cast<int (*)(const char*)>(dlsym(so, "tpsftpc_open"));
  auto read = reinterpret_cast<int (*)(int, int64_t, void*, int)>(dlsym(so, "tpsftpc_read_at"));
  auto disconnect = reinterpret_cast<void (*)()>(dlsym(so, "tpsftpc_disconnect"));
  std::vector<char> ans(4096);
  ASSERT_EQ(get()->validate(nullptr, fx().settings("", sshd.port).c_str(), ans.data(), 4096), 0) << ans.data();
  tpjson::Document d;
  ASSERT_TRUE(d.parse(ans.data(), std::strlen(ans.data())));
  std::string pin(d.root().get("HostFingerprint").get_str());
  ASSERT_EQ(connect(fx().settings(pin, sshd.port).c_str()), 0);
  int h = open((fx().media + "/f1000").c_str());
  ASSERT_GE(h, 1);
  // Zeroed and larger than the five bytes of "1000\n", so the text is terminated for the string
  // comparison.
  char b[16] = {};
  EXPECT_EQ(read(h, 0, b, 16), 5);
  EXPECT_STREQ(b, "1000\n");
  // Must come before dlclose, after which the function pointers taken above lead nowhere.
  disconnect();
  dlclose(so);
}

// A server that signs in by keyboard-interactive only (PAM asks "Password: "): the password
// answers its one prompt.
TEST_F(SftpLive, KeyboardInteractiveOnlyServer) {
  Sshd pam;
  // Uses host1 again so that the fixture's pin holds, and turns password sign-in off so that
  // success must come through the prompt.
  ASSERT_TRUE(pam.start(fx().dir / "host1", "", "internal-sftp",
                        "UsePAM yes\nPasswordAuthentication no\nKbdInteractiveAuthentication yes\n"))
      << tp_test::read_file(pam.run / "sshd.log");
  ASSERT_EQ(tpsftpc_connect_json(fx().settings(fx().fp, pam.port).c_str()), 0) << tpsftpc_last_error();
  EXPECT_GT(tpsftpc_list(fx().media.c_str()), 300) << tpsftpc_last_error();
  EXPECT_EQ(tpsftpc_connect_json(fx().settings(fx().fp, pam.port, "nope").c_str()), -3);
}

// The process ends while both sessions of the plug-in are connected: no goodbye over the
// wire from a destructor that runs after the crypto library has cleaned up.
TEST_F(SftpLive, ExitWhileConnectedIsClean) {
  // Both strings are built before fork, so the child needs little more than system calls before it
  // becomes the new program.
  std::string settings = fx().settings(fx().fp, sshd.port), file = fx().media + "/f1000";
  std::string log = fx().dir / "exit_child.log";
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd >= 0) dup2(fd, 2);
    execl(SFTPC_EXIT_CHILD, SFTPC_EXIT_CHILD, SFTPC_PLUGIN, settings.c_str(), file.c_str(), (char*)nullptr);
    // Reached just when exec fails. _exit skips the exit handlers and destructors copied from the
    // parent, and 127 then fails the status check below.
    _exit(127);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // A crash during shutdown shows as a signal and a reported failure as a nonzero status; the
  // child's stderr goes with either message.
  EXPECT_TRUE(WIFEXITED(status)) << "signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0) << "\n"
                                 << tp_test::read_file(log);
  EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0) << tp_test::read_file(log);
}

}  // namespace
