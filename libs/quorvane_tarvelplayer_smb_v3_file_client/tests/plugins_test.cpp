// Both plug-ins loaded into one process, side by side, the way the application loads
// them: the handler records and backends of each, the registry's and the accessor's
// conformance checks on each, and the SMB-2-only one against stricter servers.
#include "live.h"
#include "relay.h"

#include <tpffa.h>
#include <tpjson.h>
#include <tprch.h>

#include <dlfcn.h>

#include <cstdlib>
#include <cstring>
#include <string>

using namespace tp3c_test;

namespace {

// Pairs a dlopen handle with the prefix of that library's C functions, so one test body can drive
// either plug-in. Names are looked up through the handle, which keeps two libraries exporting the
// same name apart.
struct Plugin {
  void* lib = nullptr;
  std::string prefix;
  // RTLD_NOW makes an unresolved symbol fail the load here, not at a later call; RTLD_LOCAL keeps
  // one plug-in's symbols from satisfying the other's. A failed load leaves lib null, which tests
  // must assert before a lookup.
  explicit Plugin(const char* path, const char* p) : prefix(p) { lib = dlopen(path, RTLD_NOW | RTLD_LOCAL); }
  // Never unloaded, as in the application: the library's process-wide state stays reachable.
  template <typename F>
  F fn(const char* name) const {
    // With prefix "tpsmb3c_", "open" becomes "tpsmb3c_open". The cast is unchecked: F has to match
    // the exported signature exactly.
    return reinterpret_cast<F>(dlsym(lib, (prefix + name).c_str()));
  }
  const tprch_handler* handler() const {
    // Both libraries export this name without a prefix, so only the handle tells them apart.
    auto get = reinterpret_cast<const tprch_handler* (*)()>(dlsym(lib, "tprch_get"));
    return get ? get() : nullptr;
  }
  const tpffa_backend* backend() const { return fn<const tpffa_backend* (*)()>("tpffa_backend")(); }
  // Strings come back as they are and booleans as "true" or "false"; an absent key, a number or
  // another type gives "<absent>", and unparsable JSON a marker of its own, so a failed comparison
  // shows which it was.
  std::string session_field(const char* key) const {
    tpjson::Document d;
    if (!d.parse(std::string(fn<const char* (*)()>("session_json")()))) return "<bad json>";
    tpjson::Value v = d.root().get(key);
    if (v.is_str()) return std::string(v.get_str());
    if (v.is_bool()) return v.is_true() ? "true" : "false";
    return "<absent>";
  }
};

// extra is spliced in just before the closing brace, so when not empty it must begin with a comma,
// as in ,"Path":"media". Port is written as a JSON string.
std::string settings_for(int port, const std::string& extra = "") {
  return "{\"HostName\":\"127.0.0.1\",\"Port\":\"" + std::to_string(port) +
         "\",\"UserName\":\"smbtest\",\"Password\":\"Secret123\"" + extra + "}";
}

// Runs the checker as a child process and appends its output to report, which the caller clears
// between runs. Returns the raw status of std::system; 0 means the command exited with 0. The
// settings sit inside single quotes in the shell command and must not contain one.
int run_conformance(const char* plugin, const std::string& settings, std::string* report) {
  std::string cmd = std::string(TPRCH_CONFORMANCE) + " " + plugin + " --settings '" + settings +
                    "' --entry '{\"path\":\"media/dir/film.mkv\"}' > rch_conformance.out 2>&1";
  int rc = std::system(cmd.c_str());
  if (FILE* f = std::fopen("rch_conformance.out", "r")) {
    char b[4096];
    size_t n;
    while ((n = std::fread(b, 1, sizeof b, f)) > 0) report->append(b, n);
    std::fclose(f);
  }
  return rc;
}

TEST(Tp3cPlugins, BothLoadSideBySideAndPassTheConformanceChecks) {
  Smbd server;
  TP3C_START_SMBD(server, "", "");
  Plugin v3(TP3C_PLUGIN, "tpsmb3c_"), v2(TPC_PLUGIN, "tpsmbc_");
  ASSERT_NE(v3.lib, nullptr) << dlerror();
  ASSERT_NE(v2.lib, nullptr) << dlerror();
  ASSERT_NE(v3.handler(), v2.handler());
  std::string settings = settings_for(server.port);

  // Each plug-in streams its own file while the other lists.
  struct Side {
    const Plugin* p;
    int handle;
  } sides[] = {{&v3, 0}, {&v2, 0}};
  // Both sessions are up and both files open before the first listing, so each listing runs with
  // the other plug-in's state live.
  for (Side& s : sides) {
    ASSERT_EQ(s.p->fn<int (*)(const char*)>("connect_json")(settings.c_str()), 0);
    s.handle = s.p->fn<int (*)(const char*, const char*)>("open")("media", "dir/film.mkv");
    ASSERT_GT(s.handle, 0);
  }
  EXPECT_EQ(v2.session_field("dialect"), "2.1");
  EXPECT_EQ(v2.session_field("signing"), "true");
  for (const Plugin* p : {&v3, &v2}) {
    std::vector<char> out(1 << 16);
    // The path joins share and directory here, "media/dir", while the C functions take them as two
    // arguments.
    EXPECT_EQ(p->handler()->list(nullptr, settings.c_str(), "media/dir", out.data(), int(out.size())), 0)
        << out.data();
    EXPECT_NE(std::strstr(out.data(), "film.mkv"), nullptr);
  }
  for (Side& s : sides) {
    char buf[16];
    auto read_at = s.p->fn<int64_t (*)(int, int64_t, void*, int64_t)>("read_at");
    // film.mkv is 70000 bytes, so 16 bytes asked for at 69990 give the last 10. v3 is closed and
    // disconnected in the first round, and v2 must still read in the second.
    EXPECT_EQ(read_at(s.handle, 69990, buf, 16), 10) << s.p->prefix;
    s.p->fn<int (*)(int)>("close")(s.handle);
    s.p->fn<void (*)()>("disconnect")();
  }

  std::string report;
  EXPECT_EQ(run_conformance(TP3C_PLUGIN, settings, &report), 0) << report;
  report.clear();
  EXPECT_EQ(run_conformance(TPC_PLUGIN, settings, &report), 0) << report;

  // The accessor registers the full build's backend under "smb3", as the application does.
  tpffa_reset();
  // A copy, so that changing the id leaves the plug-in's own record alone. It lives on this stack
  // frame, and the tpffa_reset at the end runs while it still exists.
  tpffa_backend smb3 = *v3.backend();
  smb3.id = "smb3";
  ASSERT_EQ(tpffa_register(&smb3), 0) << tpffa_last_error();
  ASSERT_EQ(tpffa_register(v2.backend()), 0) << tpffa_last_error();
  std::string config = settings_for(server.port, ",\"Path\":\"media\"");
  for (const char* id : {"smb3", "smb2"}) {
    EXPECT_EQ(tpffa_conformance(id, config.c_str(), "dir"), 0) << id << ": " << tpffa_result_json();
    // Guards against a pass that comes from checking nothing.
    EXPECT_GT(tpffa_conformance_assertions(), 0);
  }
  tpffa_reset();
}

// Returns the file's bytes, or a text starting "open: " or "read: " on failure. Callers tell them
// apart by the size or the prefix, and print the result to show the reason.
std::string stream_file(const Plugin& p, const char* share, const char* path) {
  int h = p.fn<int (*)(const char*, const char*)>("open")(share, path);
  if (h <= 0) return std::string("open: ") + p.fn<const char* (*)()>("last_error")();
  int64_t size = p.fn<int64_t (*)(int)>("size")(h);
  auto read_at = p.fn<int64_t (*)(int, int64_t, void*, int64_t)>("read_at");
  std::string out(size_t(size > 0 ? size : 0), '\0');
  for (int64_t off = 0; off < size;) {
    int64_t n = read_at(h, off, out.data() + off, 65536);
    // A 0 before size is reached counts as a failure too; otherwise off would stop moving and the
    // loop would never end.
    if (n <= 0) return std::string("read: ") + p.fn<const char* (*)()>("last_error")();
    off += n;
  }
  p.fn<int (*)(int)>("close")(h);
  return out;
}

// A sign-in with a password signs whatever the server asks, and still lists and streams.
TEST(Tp3cPlugins, SmbTwoOnlySignsAgainstDefaultAndMandatorySigning) {
  for (const char* global : {"", "  server signing = mandatory\n"}) {
    SCOPED_TRACE(*global ? "mandatory" : "default");
    Smbd server;
    TP3C_START_SMBD(server, global, "");
    Plugin v2(TPC_PLUGIN, "tpsmbc_");
    ASSERT_NE(v2.lib, nullptr) << dlerror();
    std::string settings = settings_for(server.port);
    ASSERT_EQ(v2.fn<int (*)(const char*)>("connect_json")(settings.c_str()), 0)
        << v2.fn<const char* (*)()>("last_error")();
    EXPECT_EQ(v2.session_field("signing"), "true");
    EXPECT_EQ(v2.session_field("dialect"), "2.1");
    EXPECT_GT(v2.fn<int (*)(const char*, const char*)>("list")("media", "dir"), 0);
    std::string got = stream_file(v2, "media", "big.bin");
    // Checked before the hash because got may hold an error text, which this prints.
    ASSERT_EQ(got.size(), kBig) << got;
    EXPECT_EQ(sha256_hex(got.data(), got.size()), sha256_hex(pattern_bytes(kBig, 1).data(), kBig));
    v2.fn<void (*)()>("disconnect")();
    const tpffa_backend* b = v2.backend();
    // The backend opens a session from its own settings. Path names the share there, so the stat
    // path starts below "media".
    ASSERT_EQ(b->open(b->ctx, settings_for(server.port, ",\"Path\":\"media\"").c_str()), 0);
    tpffa_item it{};
    ASSERT_EQ(b->stat(b->ctx, "dir/film.mkv", &it), 0);
    EXPECT_EQ(it.size, 70000);
    b->close(b->ctx);
  }
}

// The SMB-2-only plug-in behind an on-path relay to smbd: a guest answer to a password
// sign-in is refused, and a READ answer changed on the way ends the session with no bytes.
TEST(Tp3cPlugins, SmbTwoOnlyRefusesRelayedGuestAndTampering) {
  Plugin v2(TPC_PLUGIN, "tpsmbc_");
  ASSERT_NE(v2.lib, nullptr) << dlerror();
  auto connect = v2.fn<int (*)(const char*)>("connect_json");
  auto last_error = [&] { return std::string(v2.fn<const char* (*)()>("last_error")()); };
  {
    Smbd server;
    TP3C_START_SMBD(server, "  map to guest = Bad User\n", "");
    Relay relay;
    Attack guest;
    guest.guest_flag = true;
    ASSERT_TRUE(relay.start(server.port, attack_hook(guest)));
    EXPECT_EQ(connect(settings_for(relay.port).c_str()), -3);
    EXPECT_EQ(last_error(), "the server made this a guest session; refusing it for a sign-in with a password");
  }
  Smbd server;
  TP3C_START_SMBD(server, "", "");
  Relay relay;
  Attack tamper;
  // The first successful READ answer passes and the second has one bit flipped, so the failure
  // comes in mid-stream, after open and size have worked.
  tamper.tamper_read = 2;
  ASSERT_TRUE(relay.start(server.port, attack_hook(tamper)));
  ASSERT_EQ(connect(settings_for(relay.port).c_str()), 0) << last_error();
  std::string got = stream_file(v2, "media", "big.bin");
  EXPECT_EQ(got.rfind("read: ", 0), 0u) << got.size();
  EXPECT_NE(got.find("does not verify"), std::string::npos) << got.substr(0, 200);
  v2.fn<void (*)()>("disconnect")();
}

TEST(Tp3cPlugins, SmbTwoOnlyFailsCleanlyAgainstSmbThreeOnlyServers) {
  struct Row {
    const char* global;
    const char* share;  // listed after the sign-in; empty: the share list
    std::vector<int> codes;
    const char* why;  // part of the message
  } rows[] = {
      {"  server min protocol = SMB3_11\n", "", {-8, -1},
       "the server speaks none of the dialects we offered (2.0.2/2.1); a server that speaks only SMB 3 takes the SMB3 "
       "kind"},
      {"  server smb encrypt = required\n", "", {-3},
       "SESSION_SETUP leg 2: ACCESS_DENIED (0xc0000022): the server refused the session; it may require "
       "encryption, which only the SMB3 kind speaks"},
      // The default server's "secure" share alone requires encryption.
      {"", "secure", {-3},
       "TREE_CONNECT: ACCESS_DENIED (0xc0000022): this user may not use the share, or the share requires "
       "encryption, which only the SMB3 kind speaks"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.global) + r.share);
    Smbd server;
    TP3C_START_SMBD(server, r.global, "");
    Plugin v2(TPC_PLUGIN, "tpsmbc_");
    ASSERT_NE(v2.lib, nullptr) << dlerror();
    std::string settings = settings_for(server.port);
    int rc = v2.fn<int (*)(const char*)>("connect_json")(settings.c_str());
    // Listing runs only after a sign-in that worked; the "secure" row should get this far, since
    // there only the share refuses. A failed sign-in keeps its own code in rc.
    if (rc == 0)
      rc = *r.share ? v2.fn<int (*)(const char*, const char*)>("list")(r.share, "") : v2.fn<int (*)()>("shares")();
    std::string why = v2.fn<const char* (*)()>("last_error")();
    EXPECT_NE(std::find(r.codes.begin(), r.codes.end(), rc), r.codes.end()) << rc << " " << why;
    EXPECT_NE(why.find(r.why), std::string::npos) << why;
    v2.fn<void (*)()>("disconnect")();
  }
}

}  // namespace
