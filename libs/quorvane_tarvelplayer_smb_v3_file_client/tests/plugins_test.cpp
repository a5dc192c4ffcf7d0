// Both plug-ins loaded into one process, side by side, the way the application loads
// them: the handler records and backends of each, the registry's and the accessor's
// conformance checks on each, and the SMB-2-only one against stricter servers.
#include "live.h"

#include <tpffa.h>
#include <tpjson.h>
#include <tprch.h>

#include <dlfcn.h>

#include <cstdlib>
#include <cstring>
#include <string>

using namespace tp3c_test;

namespace {

struct Plugin {
  void* lib = nullptr;
  std::string prefix;
  explicit Plugin(const char* path, const char* p) : prefix(p) { lib = dlopen(path, RTLD_NOW | RTLD_LOCAL); }
  // Never unloaded, as in the application: the library's process-wide state stays reachable.
  template <typename F>
  F fn(const char* name) const {
    return reinterpret_cast<F>(dlsym(lib, (prefix + name).c_str()));
  }
  const tprch_handler* handler() const {
    auto get = reinterpret_cast<const tprch_handler* (*)()>(dlsym(lib, "tprch_get"));
    return get ? get() : nullptr;
  }
  const tpffa_backend* backend() const { return fn<const tpffa_backend* (*)()>("tpffa_backend")(); }
  std::string session_field(const char* key) const {
    tpjson::Document d;
    if (!d.parse(std::string(fn<const char* (*)()>("session_json")()))) return "<bad json>";
    tpjson::Value v = d.root().get(key);
    if (v.is_str()) return std::string(v.get_str());
    if (v.is_bool()) return v.is_true() ? "true" : "false";
    return "<absent>";
  }
};

std::string settings_for(int port, const std::string& extra = "") {
  return "{\"HostName\":\"127.0.0.1\",\"Port\":\"" + std::to_string(port) +
         "\",\"UserName\":\"smbtest\",\"Password\":\"Secret123\"" + extra + "}";
}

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
  for (Side& s : sides) {
    ASSERT_EQ(s.p->fn<int (*)(const char*)>("connect_json")(settings.c_str()), 0);
    s.handle = s.p->fn<int (*)(const char*, const char*)>("open")("media", "dir/film.mkv");
    ASSERT_GT(s.handle, 0);
  }
  EXPECT_EQ(v2.session_field("dialect"), "2.1");
  EXPECT_EQ(v2.session_field("signing"), "false");
  for (const Plugin* p : {&v3, &v2}) {
    std::vector<char> out(1 << 16);
    EXPECT_EQ(p->handler()->list(nullptr, settings.c_str(), "media/dir", out.data(), int(out.size())), 0)
        << out.data();
    EXPECT_NE(std::strstr(out.data(), "film.mkv"), nullptr);
  }
  for (Side& s : sides) {
    char buf[16];
    auto read_at = s.p->fn<int64_t (*)(int, int64_t, void*, int64_t)>("read_at");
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
  tpffa_backend smb3 = *v3.backend();
  smb3.id = "smb3";
  ASSERT_EQ(tpffa_register(&smb3), 0) << tpffa_last_error();
  ASSERT_EQ(tpffa_register(v2.backend()), 0) << tpffa_last_error();
  std::string config = settings_for(server.port, ",\"Path\":\"media\"");
  for (const char* id : {"smb3", "smb2"}) {
    EXPECT_EQ(tpffa_conformance(id, config.c_str(), "dir"), 0) << id << ": " << tpffa_result_json();
    EXPECT_GT(tpffa_conformance_assertions(), 0);
  }
  tpffa_reset();
}

TEST(Tp3cPlugins, SmbTwoOnlySignsWhenTheServerRequiresIt) {
  Smbd server;
  TP3C_START_SMBD(server, "  server signing = mandatory\n", "");
  Plugin v2(TPC_PLUGIN, "tpsmbc_");
  ASSERT_NE(v2.lib, nullptr) << dlerror();
  std::string settings = settings_for(server.port);
  ASSERT_EQ(v2.fn<int (*)(const char*)>("connect_json")(settings.c_str()), 0)
      << v2.fn<const char* (*)()>("last_error")();
  EXPECT_EQ(v2.session_field("signing"), "true");
  EXPECT_EQ(v2.session_field("dialect"), "2.1");
  v2.fn<void (*)()>("disconnect")();
  const tpffa_backend* b = v2.backend();
  ASSERT_EQ(b->open(b->ctx, settings_for(server.port, ",\"Path\":\"media\"").c_str()), 0);
  tpffa_item it{};
  ASSERT_EQ(b->stat(b->ctx, "dir/film.mkv", &it), 0);
  EXPECT_EQ(it.size, 70000);
  b->close(b->ctx);
}

TEST(Tp3cPlugins, SmbTwoOnlyFailsCleanlyAgainstSmbThreeOnlyServers) {
  struct Row {
    const char* global;
    std::vector<int> codes;
  } rows[] = {
      {"  server min protocol = SMB3_11\n", {-8, -1}},
      {"  server smb encrypt = required\n", {-3}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.global);
    Smbd server;
    TP3C_START_SMBD(server, r.global, "");
    Plugin v2(TPC_PLUGIN, "tpsmbc_");
    ASSERT_NE(v2.lib, nullptr) << dlerror();
    std::string settings = settings_for(server.port);
    int rc = v2.fn<int (*)(const char*)>("connect_json")(settings.c_str());
    if (rc == 0) rc = v2.fn<int (*)()>("shares")();
    std::string why = v2.fn<const char* (*)()>("last_error")();
    EXPECT_NE(std::find(r.codes.begin(), r.codes.end(), rc), r.codes.end()) << rc << " " << why;
    EXPECT_FALSE(why.empty());
    v2.fn<void (*)()>("disconnect")();
  }
}

}  // namespace
