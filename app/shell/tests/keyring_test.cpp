// The Secret Service test runs itself again inside a private session bus with
// gnome-keyring unlocked in a temporary home.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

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
      self() + "' --gtest_filter=SecretService.StoreReadBackRemove";
  int code = -1;
  const std::string out =
      tp_test::run_command(env + "timeout 60 dbus-run-session -- sh -c \"" + script + "\" 2>&1", &code);
  EXPECT_EQ(code, 0) << out;
  EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
  // The keyring file holds the secrets encrypted.
  const std::string keyrings = home.path + "/data/keyrings";
  ASSERT_TRUE(std::filesystem::is_directory(keyrings)) << out;
  EXPECT_FALSE(everything(keyrings).empty());
  const std::string files = everything(home.path);
  EXPECT_EQ(files.find("key-one"), std::string::npos);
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
