// The Secret Service test runs itself again inside a private session bus with
// gnome-keyring unlocked in a temporary home.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gio/gio.h>

#include "credential_store.h"
#include "source_manager.h"
#include "tp_testsupport.h"

using namespace tpshell;

namespace {

std::string self() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

// Every file under dir, read whole. The keyring daemon may still be removing its sockets
// and control folder as it exits after the session bus, so entries that vanish are skipped.
std::string everything(const std::string& dir) {
  std::string all;
  std::error_code ec;
  std::filesystem::recursive_directory_iterator it(dir, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::error_code fe;
    if (it->is_regular_file(fe)) all += tp_test::read_file(it->path().string());
  }
  return all;
}

}  // namespace

// Locks or unlocks the login collection of the test's keyring over the session bus (the
// unlock with the keyring's password, as a sign-in does, without a prompt).
bool setLocked(bool locked) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return false;
  const char* collection = "/org/freedesktop/secrets/collection/login";
  auto call = [&](const char* iface, const char* method, GVariant* args) {
    GError* err = nullptr;
    GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.secrets", "/org/freedesktop/secrets", iface,
                                              method, args, nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &err);
    if (err) ADD_FAILURE() << method << ": " << err->message;
    if (err) g_error_free(err);
    return r;
  };
  bool ok = false;
  if (locked) {
    GVariantBuilder paths;
    g_variant_builder_init(&paths, G_VARIANT_TYPE("ao"));
    g_variant_builder_add(&paths, "o", collection);
    if (GVariant* r = call("org.freedesktop.Secret.Service", "Lock", g_variant_new("(ao)", &paths))) {
      ok = true;
      g_variant_unref(r);
    }
  } else if (GVariant* opened = call("org.freedesktop.Secret.Service", "OpenSession",
                                     g_variant_new("(sv)", "plain", g_variant_new_string("")))) {
    const gchar* session = nullptr;
    g_variant_get_child(opened, 1, "&o", &session);
    GVariant* none = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1);
    GVariant* password = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "test", 4, 1);
    if (GVariant* r = call("org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface", "UnlockWithMasterPassword",
                           g_variant_new("(o(o@ay@ays))", collection, session, none, password, "text/plain"))) {
      ok = true;
      g_variant_unref(r);
    }
    g_variant_unref(opened);
  }
  g_object_unref(bus);
  return ok;
}

// Runs one case of this program inside a private session bus with gnome-keyring unlocked in a
// temporary home; the keyring's files are left for the caller to look at.
std::string runWithKeyring(const tp_test::TempDir& home, const char* testCase, int* code) {
  ::chmod(home.path.c_str(), 0700);
  // The session bus gets the test's home too, so that nothing it starts writes under the real
  // one. The unlocked daemon owns the service name a moment after it forks; asked before, the
  // bus would start another, locked one that can only prompt.
  const std::string env = "export HOME='" + home.path + "' XDG_DATA_HOME='" + home.path + "/data' XDG_RUNTIME_DIR='" +
                          home.path + "' XDG_CACHE_HOME='" + home.path + "/cache'; ";
  const std::string script =
      "printf test | gnome-keyring-daemon --unlock --components=secrets >/dev/null || exit 90; n=0; "
      "until dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
      "org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q true; do "
      "n=\\$((n+1)); [ \\$n -lt 500 ] || exit 91; sleep 0.1; done; TP_KEYRING_CHILD=1 exec '" +
      self() + "' --gtest_filter=" + testCase;
  return tp_test::run_command(env + "timeout 60 dbus-run-session -- sh -c \"" + script + "\" 2>&1", code);
}

TEST(SecretService, StoreReadBackRemove) {
  if (std::getenv("TP_KEYRING_CHILD")) {
    ASSERT_TRUE(secretServiceAvailable(3000));
    auto store = makeSystemCredentialStore(3000);
    ASSERT_TRUE(store->persistent());
    EXPECT_EQ(store->read("A-1", SecretKind::password).status, SecretRead::Status::absent);
    ASSERT_TRUE(store->write("A-1", SecretKind::password, "pw-one"));
    ASSERT_TRUE(store->write("A-1", SecretKind::key, "key-one"));
    ASSERT_TRUE(store->write("A-2", SecretKind::password, "pw-two"));
    EXPECT_EQ(store->read("A-1", SecretKind::password).value, "pw-one");
    EXPECT_EQ(store->read("A-1", SecretKind::key).value, "key-one");
    EXPECT_EQ(store->read("A-2", SecretKind::password).value, "pw-two");
    ASSERT_TRUE(store->write("A-1", SecretKind::password, "pw-new"));
    EXPECT_EQ(store->read("A-1", SecretKind::password).value, "pw-new");
    EXPECT_TRUE(store->remove("A-1", SecretKind::password));
    EXPECT_EQ(store->read("A-1", SecretKind::password).status, SecretRead::Status::absent);
    EXPECT_EQ(store->read("A-1", SecretKind::key).value, "key-one");
    return;
  }
  tp_test::TempDir home("tpshell-keyring");
  ASSERT_FALSE(home.path.empty());
  int code = -1;
  const std::string out = runWithKeyring(home, "SecretService.StoreReadBackRemove", &code);
  EXPECT_EQ(code, 0) << out;
  EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
  // The keyring file holds the secrets encrypted.
  const std::string keyrings = home.path + "/data/keyrings";
  ASSERT_TRUE(std::filesystem::is_directory(keyrings)) << out;
  EXPECT_FALSE(everything(keyrings).empty());
  const std::string files = everything(home.path);
  EXPECT_EQ(files.find("key-one"), std::string::npos);
}

// A locked collection: the read asks the service to unlock it (no one answers the prompt
// here) and, still locked, fails instead of finding nothing; unlocked, the next read finds
// the secret.
TEST(SecretService, LockedKeyringFailsToReadUntilUnlocked) {
  if (std::getenv("TP_KEYRING_CHILD")) {
    auto store = makeSystemCredentialStore(3000);
    ASSERT_TRUE(store->write("L-1", SecretKind::password, "pw-locked"));
    ASSERT_TRUE(setLocked(true));
    EXPECT_EQ(store->read("L-1", SecretKind::password).status, SecretRead::Status::failed);
    ASSERT_TRUE(setLocked(false));
    const SecretRead r = store->read("L-1", SecretKind::password);
    EXPECT_EQ(r.status, SecretRead::Status::found);
    EXPECT_EQ(r.value, "pw-locked");
    return;
  }
  tp_test::TempDir home("tpshell-keyring-locked");
  ASSERT_FALSE(home.path.empty());
  int code = -1;
  const std::string out = runWithKeyring(home, "SecretService.LockedKeyringFailsToReadUntilUnlocked", &code);
  EXPECT_EQ(code, 0) << out;
  EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
}

TEST(SecretService, WithoutAServiceNothingIsWrittenInTheClear) {
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tp-no-bus", 1);
  EXPECT_FALSE(secretServiceAvailable(500));
  std::shared_ptr<CredentialStore> creds = makeSystemCredentialStore(500);
  EXPECT_FALSE(creds->persistent());

  tp_test::TempDir tmp("tpshell-nokeyring");
  auto store = StoreEngine::create(tmp / "store");
  store->open();
  FileClient files;
  SourceManager mgr(store, &files, creds);
  MediaSource s("N-1", "NAS", "SMB2", "smb://127.0.0.1/x", "", "u", "clear-pw", std::string("clear-key"));
  mgr.savePersisted({s});
  EXPECT_EQ(mgr.loadPersisted(), std::vector<MediaSource>{s});  // for this run
  const std::string all = everything(tmp.path);
  EXPECT_NE(all.find("N-1"), std::string::npos);
  EXPECT_EQ(all.find("clear-pw"), std::string::npos);
  EXPECT_EQ(all.find("clear-key"), std::string::npos);
}
