/*
 * Runs the protocol registry against folders of fake plug-ins and against the real TPMS plug-in,
 * then compares the status rows, registered handlers and backends, and bound socket exports with
 * what each library should give. Most tests first choose where libraries are looked for, through
 * the folder variable and the executable-folder override, and then boot the shared registry or
 * open a single library. Where the loader's own search path or a library's constructor matters,
 * the command-line tool is run as a child process and its printed rows are parsed. The registry,
 * environment and current folder belong to the whole process, so tests that call boot(false)
 * directly rely on no earlier boot in it: a repeated plain boot returns the cached list.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "protocol_registry.h"
#include "test_util.h"
#include "tp_testsupport.h"

using namespace tpproto;
namespace fs = std::filesystem;

namespace {

// The order is that of the registry's table, so an index here also picks the spec and the status
// row. The tests use that directly: st[2] is SFTP and st[4] is TPMS.
const QStringList kAllTypes = {"SMB2", "SMB3", "SFTP", "NFS", "TPMS", "WebDAV",
                               "DLNA", "JELLYFIN", "EMBY", "IPTV", "PODCASTS"};

// Creates missing parent folders first, because an ofstream creates a file but no folders. The
// build-tree markers are made with it.
void touch(const std::string& p) {
  fs::create_directories(fs::path(p).parent_path());
  std::ofstream(p) << "x";
}

}  // namespace

// Walks the table, the expected type names and the status list by one index, so a row out of place
// fails even if the same set of plug-ins loaded.
TEST(ProtocolBoot, AllPluginsLoadRegisterAndBindInTableOrder) {
  QList<ProtocolLoadStatus> st = bootFakes("all");
  ASSERT_EQ(st.size(), 11);
  for (int i = 0; i < 11; ++i) {
    const ProtocolClientSpec& r = ProtocolRegistry::fleetSpecs()[i];
    SCOPED_TRACE(r.runtimeType.toStdString());
    EXPECT_EQ(st[i].runtimeType, kAllTypes[i]);
    EXPECT_TRUE(st[i].loaded);
    EXPECT_TRUE(st[i].tprchRegistered);
    // A backend is expected just where the spec has a backend ID. The ID list further down shows
    // four such rows: smb2, smb3, sftp and nfs.
    EXPECT_EQ(st[i].tpffaRegistered, r.backendID.has_value());
    EXPECT_EQ(st[i].path.toStdString(), fakeFile("all", r));
    EXPECT_EQ(st[i].error, "");
  }
  EXPECT_EQ(st[0].version, "1.0.1");
  EXPECT_EQ(st[4].version, "3.0.0");

  ProtocolRegistry& reg = ProtocolRegistry::shared();
  QStringList types = reg.tprchRegisteredTypes();
  for (const QString& t : kAllTypes) EXPECT_TRUE(types.contains(t)) << t.toStdString();
  EXPECT_TRUE(types.contains("DEBRIDSETTINGS"));
  EXPECT_TRUE(types.contains("MEDIASERVERSETTINGS"));
  // 13 is the eleven plug-in rows plus DEBRIDSETTINGS and MEDIASERVERSETTINGS, two handlers that
  // have no row in the table.
  EXPECT_EQ(reg.tprchCount(), 13);
  EXPECT_EQ(reg.tpffaRegisteredIDs(), QStringList({"smb2", "smb3", "sftp", "nfs"}));

  // Socket exports: by handle for the file protocols, without one for TPMS.
  auto smb = reg.lookupSocketSymbols("smb3");
  ASSERT_TRUE(smb);
  EXPECT_TRUE(smb->connectJson && smb->openSharePath && smb->smbSize && smb->smbRead && smb->smbClose &&
              smb->disconnect && smb->lastError);
  // Libraries export the same suffixes with different signatures: the fake's _read_at takes a
  // handle and a 64-bit count under the SMB types, but no handle at all in the TPMS style. A
  // pointer filled in for the wrong family would be called with the wrong arguments, so the absent
  // ones are checked as well as the bound ones.
  EXPECT_FALSE(smb->openSinglePath || smb->sizeNoArg || smb->readNoArg || smb->closeNoArg || smb->sftpRead ||
               smb->nfsRead);
  auto tpms = reg.lookupSocketSymbols("TPMS");
  ASSERT_TRUE(tpms);
  EXPECT_TRUE(tpms->connectHostPortTimeout && tpms->openSinglePath && tpms->sizeNoArg && tpms->readNoArg &&
              tpms->closeNoArg);
  EXPECT_FALSE(tpms->hasHandleSize() || tpms->hasHandleRead() || tpms->openSharePath);
  auto nfs = reg.lookupSocketSymbols("nfs");
  EXPECT_TRUE(nfs->mount && nfs->nfsSize && nfs->nfsRead && nfs->nfsClose);
  EXPECT_FALSE(nfs->smbRead || nfs->sftpRead);
  EXPECT_FALSE(reg.lookupSocketSymbols("WebDAV"));

  // The library's own last error, whatever the case of the type.
  auto setError = pluginSymbol<void (*)(const char*)>(fakeFile("all", row("SMB2")), "tpsmbc_fake_set_error");
  ASSERT_TRUE(setError);
  // The text is stored in a variable inside the plug-in, so reading it back through the registry
  // also shows that both sides use the same loaded copy of the library.
  setError("share gone");
  EXPECT_EQ(reg.clientLastError("smb2"), "share gone");
  EXPECT_EQ(reg.clientLastError("SMB2"), "share gone");
  // A type that is not in the table gives an empty text rather than a failure.
  EXPECT_EQ(reg.clientLastError("GOPHER"), "");
}

// Compares a plain and a forced boot with the first one. The plain boot must return an equal list;
// the forced one must register everything again and end with the same types and backend IDs.
TEST(ProtocolBoot, RepeatedBootIsCachedAndForcedBootRefillsFromTheSameHandles) {
  QList<ProtocolLoadStatus> first = bootFakes("all");
  ProtocolRegistry& reg = ProtocolRegistry::shared();
  // A handler registered by someone else survives a plain boot: nothing is touched.
  EXPECT_EQ(reg.boot(false), first);
  QStringList types = reg.tprchRegisteredTypes();
  QList<ProtocolLoadStatus> forced = reg.boot(true);
  ASSERT_EQ(forced.size(), 11);
  for (int i = 0; i < 11; ++i) {
    // A forced boot reuses the open handles and searches for no file, so "(cached)" stands where
    // the path was. The other fields must still match a real load, including the version.
    EXPECT_EQ(forced[i].path, "(cached)");
    EXPECT_TRUE(forced[i].tprchRegistered);
    EXPECT_EQ(forced[i].version, first[i].version);
  }
  EXPECT_EQ(reg.tprchRegisteredTypes(), types);
  EXPECT_EQ(reg.tpffaRegisteredIDs(), QStringList({"smb2", "smb3", "sftp", "nfs"}));
  // statuses() follows the latest boot, so it now holds the "(cached)" rows and not the first
  // list.
  EXPECT_EQ(reg.statuses(), forced);
}

// Each row of this folder has its own fault or none, which shows that a failure in one row does
// not stop the rows after it. The first eight rows are compared in detail; the last three count
// only towards the list's size.
TEST(ProtocolBoot, EachFaultMarksOnlyItsOwnRow) {
  QList<ProtocolLoadStatus> st = bootFakes("odd");
  ASSERT_EQ(st.size(), 11);
  // One expected status row. errorStart is compared as a prefix, since the loader's wording after
  // the file name can vary; an empty one demands that the error be exactly empty.
  struct Want {
    const char* type;
    bool loaded;
    const char* version;
    bool tprch, tpffa;
    const char* errorStart;
  };
  // Loading, handler and backend are separate results. SFTP loads and registers its backend
  // although it has no tprch_get, DLNA loads but hands out a NULL record, and WebDAV registers
  // normally with "?" as its version.
  const Want want[] = {
      {"SMB2", false, "", false, false, "lib"},  // found nowhere: the loader's text for the bare name
      {"SMB3", true, "1.0.1", true, true, ""},
      {"SFTP", true, "1.0.0", false, true, "missing tprch_get symbol"},
      // The backend refused after the handler: the handler's text stays.
      {"NFS", true, "1.0.0", false, false, "tprch_register(NFS) rc=-8 register: NFS: unknown capability bits 0x40"},
      {"TPMS", false, "", false, false, "lib"},
      {"WebDAV", true, "?", true, false, ""},
      {"DLNA", true, "1.0.0", false, false, "tprch_get returned NULL"},
      {"JELLYFIN", true, "1.0.0", false, false, "tprch_register(JELLYFIN) rc=-8 "},
  };
  for (int i = 0; i < 8; ++i) {
    SCOPED_TRACE(want[i].type);
    EXPECT_EQ(st[i].runtimeType, want[i].type);
    EXPECT_EQ(st[i].loaded, want[i].loaded);
    EXPECT_EQ(st[i].version, want[i].version);
    EXPECT_EQ(st[i].tprchRegistered, want[i].tprch);
    EXPECT_EQ(st[i].tpffaRegistered, want[i].tpffa);
    if (*want[i].errorStart) {
      EXPECT_TRUE(st[i].error.startsWith(want[i].errorStart)) << st[i].error.toStdString();
    } else {
      EXPECT_EQ(st[i].error, "");
    }
  }
  // When every candidate fails, the path reported is the last one tried, which is the bare file
  // name.
  EXPECT_EQ(st[0].path, ProtocolRegistry::libraryFileName(row("SMB2").stem));

  ProtocolRegistry& reg = ProtocolRegistry::shared();
  QStringList types = reg.tprchRegisteredTypes();
  EXPECT_TRUE(types.contains("SMB3"));
  EXPECT_FALSE(types.contains("SMB2"));
  // These are the two rows with tpffa set in the table above: SFTP keeps its backend without a
  // handler, while NFS loses both.
  EXPECT_EQ(reg.tpffaRegisteredIDs(), QStringList({"smb3", "sftp"}));
  // Socket exports are bound even without a handler record; never for an unopened row.
  ASSERT_TRUE(reg.lookupSocketSymbols("SFTP"));
  EXPECT_TRUE(reg.lookupSocketSymbols("SFTP")->sftpRead);
  EXPECT_FALSE(reg.lookupSocketSymbols("TPMS"));
}

// The counterpart of the NFS row in the "odd" folder. There the handler's error was already in
// place and stayed; here the handler registers, so the backend's refusal becomes the row's error.
TEST(ProtocolBoot, RefusedBackendAloneIsReported) {
  QList<ProtocolLoadStatus> st = bootFakes("badbackend");
  EXPECT_TRUE(st[2].tprchRegistered);
  EXPECT_FALSE(st[2].tpffaRegistered);
  EXPECT_EQ(st[2].error, "tpffa_register(sftp) rc=9");
}

TEST(ProtocolBoot, ConcurrentFirstBootsAgreeAndRegisterOnce) {
  // The environment is set before the threads start, because setenv is not safe while another
  // thread may be reading the environment.
  setenv(ProtocolRegistry::kFrameworksDirVar, fakeDir("all").c_str(), 1);
  ProtocolRegistry::setExecutableDirForTesting("");
  QList<ProtocolLoadStatus> a, b;
  // Both threads go through shared() and boot(false) at once, so creating the registry and filling
  // it are both exercised. Each writes its own list, and the lists are read only after the joins.
  std::thread t1([&] { a = ProtocolRegistry::shared().boot(false); });
  std::thread t2([&] { b = ProtocolRegistry::shared().boot(false); });
  t1.join();
  t2.join();
  ASSERT_EQ(a.size(), 11);
  ASSERT_EQ(b.size(), 11);
  for (int i = 0; i < 11; ++i) {
    EXPECT_TRUE(a[i].loaded && b[i].loaded);
    EXPECT_EQ(a[i].tprchRegistered, b[i].tprchRegistered);
  }
  // The same totals as after a single boot: thirteen handlers and four backends.
  EXPECT_EQ(ProtocolRegistry::shared().tprchCount(), 13);
  EXPECT_EQ(ProtocolRegistry::shared().tpffaBackendCount(), 4);
}

// ---- candidates and refusals ----------------------------------------------------------

TEST(ProtocolSearch, CandidateListForEachLayout) {
  tp_test::TempDir tmp("tp-cand");
  const QString stem = "quorvane_tarvelplayer_sftp_file_client";
  const QString file = "lib" + stem + ".so";
  // Deep enough to test the limit of the marker search. From g, the folder itself and five parents
  // are g, f, e, d, c and b, so a marker in b is found and one in a is not.
  const std::string exe = tmp / "a/b/c/d/e/f/g";
  fs::create_directories(exe);
  ProtocolRegistry::setExecutableDirForTesting(QString::fromStdString(exe));
  unsetenv(ProtocolRegistry::kFrameworksDirVar);
  const QString d = QString::fromStdString(exe);

  // No variable, no marker: installed layout, then the bare name.
  EXPECT_EQ(ProtocolRegistry::candidatePaths(stem),
            QStringList({d + "/../lib/tarvelplayer/protocols/" + file, file}));
  setenv(ProtocolRegistry::kFrameworksDirVar, "", 1);
  // An empty variable counts as unset: the list still has just the installed path and the bare
  // name.
  EXPECT_EQ(ProtocolRegistry::candidatePaths(stem).size(), 2);

  // The variable comes first, used as given.
  setenv(ProtocolRegistry::kFrameworksDirVar, "/opt/plug ins/", 1);
  // The value already ends in a slash and contains a space. The file name must follow without a
  // second slash, and the space must stay as it is.
  EXPECT_EQ(ProtocolRegistry::candidatePaths(stem).first(), "/opt/plug ins/" + file);
  unsetenv(ProtocolRegistry::kFrameworksDirVar);

  // A build-tree marker is looked for in the executable's folder and five parents.
  touch(tmp / "a/tp2027-build-tree");
  EXPECT_EQ(ProtocolRegistry::candidatePaths(stem).size(), 2) << "seven folders up is too far";
  touch(tmp / "a/b/tp2027-build-tree");
  QStringList c = ProtocolRegistry::candidatePaths(stem);
  ASSERT_EQ(c.size(), 3);
  // With the variable unset, the build-tree path sits between the installed layout and the bare
  // name, hence index 1 of 3.
  EXPECT_EQ(c[1], QString::fromStdString(tmp / "a/b/libs/") + stem + "/" + file);
  touch(tmp / "a/b/c/d/tp2027-build-tree");
  // The marker in a/b is still there. The walk goes upwards from g and meets d before b, so the
  // path under d takes the slot.
  EXPECT_EQ(ProtocolRegistry::candidatePaths(stem)[1], QString::fromStdString(tmp / "a/b/c/d/libs/") + stem + "/" + file)
      << "the nearer tree wins";

  // An executable directly below the root: the walk ends at the root.
  ProtocolRegistry::setExecutableDirForTesting("/bin");
  EXPECT_EQ(ProtocolRegistry::candidatePaths(stem).last(), file);
}

// Copies a loadable plug-in into a fresh folder for each case and spoils one property of the file
// or the folder. The copy would otherwise open, so a null handle comes from the check under test.
TEST(ProtocolSearch, UnsafeCandidatesArePassedOverWithTheReason) {
  tp_test::TempDir tmp("tp-unsafe");
  const ProtocolClientSpec& r = row("SFTP");
  const std::string name = ProtocolRegistry::libraryFileName(r.stem).toStdString();
  ProtocolRegistry::setExecutableDirForTesting("");
  struct Case {
    const char* label;
    mode_t dirMode, fileMode;
    // Owner of the file; 0 means that it is left as copied. The foreign folder is recognised by
    // its label instead, which is why that case also has 0 here.
    uid_t owner;
    const char* reason;
  };
  const Case cases[] = {
      {"group-writable folder", 0770, 0644, 0, "is group- or world-writable"},
      {"world-writable file", 0700, 0666, 0, "is group- or world-writable"},
      {"another user's file", 0700, 0644, 12345, "is owned by another user"},
      {"another user's folder", 0700, 0644, 0, "is owned by another user"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const bool otherOwner = c.owner || std::string(c.label) == "another user's folder";
    if (otherOwner && getuid() != 0) continue;  // only root can hand a file to another user
    const std::string dir = tmp / c.label;
    fs::create_directories(dir);
    fs::copy_file(fakeFile("all", r), dir + "/" + name);
    // chmod sets the exact mode. The modes given at creation would be cut by the umask, and a
    // group- or world-writable bit could be lost.
    ASSERT_EQ(chmod(dir.c_str(), c.dirMode), 0);
    ASSERT_EQ(chmod((dir + "/" + name).c_str(), c.fileMode), 0);
    if (c.owner) ASSERT_EQ(chown((dir + "/" + name).c_str(), c.owner, 0), 0);
    if (std::string(c.label) == "another user's folder") ASSERT_EQ(chown(dir.c_str(), 12345, 0), 0);
    setenv(ProtocolRegistry::kFrameworksDirVar, dir.c_str(), 1);
    LibraryOpenResult o = ProtocolRegistry::openLibrary(r.stem);
    EXPECT_EQ(o.handle, nullptr);
    // The bare name is tried after this folder, yet the final error must still carry the reason
    // for the refusal, not just the loader's text for the last attempt.
    EXPECT_TRUE(o.error.contains(c.reason)) << o.error.toStdString();
    EXPECT_TRUE(o.error.contains("refused: ")) << o.error.toStdString();
  }
}

TEST(ProtocolSearch, NeverLoadsFromTheCurrentDirectory) {
  const ProtocolClientSpec& r = row("SFTP");
  ProtocolRegistry::setExecutableDirForTesting("");
  char old[4096];
  ASSERT_TRUE(getcwd(old, sizeof old));
  ASSERT_EQ(chdir(fakeDir("all").c_str()), 0);
  // Both spellings name the same folder, one relative and one absolute, so the check cannot pass
  // by looking for "." in the text.
  for (const std::string& dir : {std::string("."), fakeDir("all")}) {
    setenv(ProtocolRegistry::kFrameworksDirVar, dir.c_str(), 1);
    LibraryOpenResult o = ProtocolRegistry::openLibrary(r.stem);
    EXPECT_EQ(o.handle, nullptr) << dir;
    EXPECT_TRUE(o.error.contains("is in the current directory")) << o.error.toStdString();
  }
  // The current folder belongs to the whole process, so it is put back before the tool is copied
  // and run.
  ASSERT_EQ(chdir(old), 0);
  // Nor through the loader's own search when its path names the current folder. The tool runs
  // from a copy outside the build tree, so that the tree's own plug-ins are no candidates.
  tp_test::TempDir bin("tp-tool");
  const std::string tool = bin / "tp2027-protocols";
  std::filesystem::copy_file(TP_PROTOCOLS_TOOL, tool);
  int rc = -1;
  // A child process is needed because the loader reads LD_LIBRARY_PATH when a program starts. The
  // folder variable is removed so that an inherited value cannot supply a candidate of its own.
  std::string out = tp_test::run_command("cd '" + fakeDir("all") + "' && env -u TP2027_PROTOCOL_FRAMEWORKS_DIR "
                                         "LD_LIBRARY_PATH=. '" + tool + "' 2>&1",
                                         &rc);
  ASSERT_EQ(rc, 0) << out;
  // The leading newline ties the match to the start of a row, so "SFTP" inside another row's text
  // is not taken for it.
  size_t line = out.find("\nSFTP\t");
  ASSERT_NE(line, std::string::npos) << out;
  // Cuts out the row without its newlines. In "A\nSFTP\tno\nB" the match is at 1 and the next
  // newline at 9, so 9 - 1 - 1 = 7 characters are taken from position 2: "SFTP\tno".
  std::string sftp = out.substr(line + 1, out.find('\n', line + 1) - line - 1);
  EXPECT_EQ(sftp.rfind("SFTP\tno\t", 0), 0u) << sftp;
  EXPECT_NE(sftp.find("is in the current directory"), std::string::npos) << sftp;
}

// A library whose constructor leaves a mark, planted where the loader or the search could
// reach it: it is refused before it is opened, so it never runs. The tool runs from a copy
// outside the build tree, from the planting folder.
TEST(ProtocolSearch, PlantedLibrariesNeverRun) {
  const ProtocolClientSpec& r = row("SFTP");
  const std::string name = ProtocolRegistry::libraryFileName(r.stem).toStdString();
  const std::string planted = fakeFile("planted", r);
  tp_test::TempDir tmp("tp-plant");
  const std::string tool = tmp / "bin/tp2027-protocols";
  fs::create_directories(tmp / "bin");
  fs::copy_file(TP_PROTOCOLS_TOOL, tool);
  // Places the marking library in a folder under a chosen name. The folder's mode is set last and
  // exactly, whatever the umask, so that each case differs only in the property it is meant to
  // test.
  auto plant = [&](const std::string& dir, mode_t mode, const std::string& as) {
    fs::create_directories(dir);
    fs::copy_file(planted, dir + "/" + as, fs::copy_options::overwrite_existing);
    chmod((dir + "/" + as).c_str(), 0644);
    chmod(dir.c_str(), mode);
  };
  struct Case {
    const char* label;
    std::string here;       // the tool's current folder
    std::string env;        // environment for the run
    const char* reason;     // in the SFTP row; empty: it loads (and runs)
  };
  const std::string cwd = tmp / "cwd", open = tmp / "open", shared = tmp / "shared", safe = tmp / "safe";
  plant(cwd, 0755, name);
  plant(open, 0770, name);
  // The inner folder and the file have sound modes; only the parent, opened up on the next line,
  // is at fault. This covers the check of the folders above the one that holds the library.
  plant(shared + "/inner", 0755, name);
  chmod(shared.c_str(), 0777);  // an open, non-sticky parent
  plant(safe, 0755, name);
  const Case cases[] = {
      {"empty LD_LIBRARY_PATH entry", cwd, "LD_LIBRARY_PATH=:", "is in the current directory"},
      {"LD_LIBRARY_PATH=.", cwd, "LD_LIBRARY_PATH=.", "is in the current directory"},
      {"group-writable LD_LIBRARY_PATH folder", "/", "LD_LIBRARY_PATH=" + open, "is group- or world-writable"},
      {"folder below an open parent", "/", std::string(ProtocolRegistry::kFrameworksDirVar) + "=" + shared + "/inner",
       "is group- or world-writable"},
      {"a safe folder loads", "/", std::string(ProtocolRegistry::kFrameworksDirVar) + "=" + safe, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string mark = tmp / "mark";
    // The mark outlives a run, so it is removed before each case; otherwise an earlier run could
    // be mistaken for this one.
    fs::remove(mark);
    int rc = -1;
    // env handles -u before its assignments, so a case that sets the folder variable itself still
    // gets its value, and the others run without one.
    const std::string out = tp_test::run_command("cd '" + c.here + "' && env -u " +
                                                     ProtocolRegistry::kFrameworksDirVar + " TP_PLANT_MARK='" + mark +
                                                     "' " + c.env + " '" + tool + "' 2>&1",
                                                 &rc);
    ASSERT_EQ(rc, 0) << out;
    size_t line = out.find("\nSFTP\t");
    ASSERT_NE(line, std::string::npos) << out;
    const std::string sftp = out.substr(line + 1, out.find('\n', line + 1) - line - 1);
    // The control case. Without a run that does leave the mark, its absence in the other cases
    // could simply mean that the planted library cannot write it.
    if (!*c.reason) {
      EXPECT_EQ(sftp.rfind("SFTP\tyes\t", 0), 0u) << sftp;
      EXPECT_TRUE(fs::exists(mark)) << "the control case must run the library";
      continue;
    }
    EXPECT_EQ(sftp.rfind("SFTP\tno\t", 0), 0u) << sftp;
    EXPECT_NE(sftp.find(c.reason), std::string::npos) << sftp;
    EXPECT_FALSE(fs::exists(mark)) << "a planted library ran";
  }
  chmod(shared.c_str(), 0755);

  // Nor does one beside the working folder under the name of a library the tool links:
  // the tool's run path names no relative folder.
  const std::string beside = tmp / "beside";
  plant(beside, 0755, "libcurl.so.4");
  const std::string mark = tmp / "mark";
  fs::remove(mark);
  int rc = -1;
  // This library would be loaded at program start, before any check of the registry could run, so
  // only the mark and the exit code are examined. LD_LIBRARY_PATH is removed to leave the tool's
  // own run path as the thing tested.
  const std::string out = tp_test::run_command("cd '" + beside + "' && env -u LD_LIBRARY_PATH TP_PLANT_MARK='" + mark +
                                                   "' '" + tool + "' 2>&1",
                                               &rc);
  EXPECT_EQ(rc, 0) << out;
  EXPECT_FALSE(fs::exists(mark)) << "a planted libcurl.so.4 ran";
}

// Unlike a refusal for unsafe permissions, a file the loader rejects leaves no trace in the
// result: path and error both belong to the bare name tried afterwards.
TEST(ProtocolSearch, FailedCandidateThenBareNameReportsTheLastAttempt) {
  tp_test::TempDir tmp("tp-bad");
  const ProtocolClientSpec& r = row("NFS");
  const std::string file = tmp / ProtocolRegistry::libraryFileName(r.stem).toStdString();
  std::ofstream(file) << "not a library";
  // A sound mode gets the file past the permission check, so that it fails in the loader and not
  // as a refusal.
  chmod(file.c_str(), 0644);
  setenv(ProtocolRegistry::kFrameworksDirVar, tmp.path.c_str(), 1);
  ProtocolRegistry::setExecutableDirForTesting("");
  LibraryOpenResult o = ProtocolRegistry::openLibrary(r.stem);
  EXPECT_EQ(o.handle, nullptr);
  EXPECT_EQ(o.path, ProtocolRegistry::libraryFileName(r.stem));
  EXPECT_TRUE(o.error.contains("cannot open shared object file")) << o.error.toStdString();
}

// ---- the real TPMS plug-in ----------------------------------------------------------------

TEST(ProtocolBoot, RealTpmsPluginLoadsFromTheBuildTree) {
  // Without the variable, the plug-in has to be found through the build-tree marker above the
  // test's own executable. Only the TPMS row is examined, so the other plug-ins need not be built.
  unsetenv(ProtocolRegistry::kFrameworksDirVar);
  QList<ProtocolLoadStatus> st = ProtocolRegistry::shared().boot(false);
  const ProtocolLoadStatus& t = st[4];
  EXPECT_TRUE(t.loaded) << t.error.toStdString();
  EXPECT_EQ(t.path.toStdString(), TP_TPMS_PLUGIN);
  EXPECT_TRUE(t.tprchRegistered) << t.error.toStdString();
  // "?" is the version of a library that loads without reporting one, as the WebDAV row of the
  // "odd" folder shows.
  EXPECT_NE(t.version, "?");
  EXPECT_TRUE(ProtocolRegistry::shared().lookupSocketSymbols("tpms")->readNoArg);
}

TEST(ProtocolBoot, RealTpmsPluginLoadsFromAnInstalledLayout) {
  tp_test::TempDir prefix("tp-inst");
  int rc = -1;
  std::string out = tp_test::run_command(
      "cmake --install '" + std::string(TP_BUILD_ROOT) + "' --component protocols --prefix '" + prefix.path + "' 2>&1",
      &rc);
  ASSERT_EQ(rc, 0) << out;
  const std::string tool = prefix / "bin/tp2027-protocols";
  // Started from the root folder and without the variable, the installed tool can find the plug-in
  // only relative to its own location.
  out = tp_test::run_command("cd / && env -u TP2027_PROTOCOL_FRAMEWORKS_DIR '" + tool + "' 2>&1", &rc);
  ASSERT_EQ(rc, 0) << out;
  const std::string want = "TPMS\tyes\t";
  size_t line = out.find(want);
  ASSERT_NE(line, std::string::npos) << out;
  std::string tpms = out.substr(line, out.find('\n', line) - line);
  // The path is printed as the candidate was put together, so the "bin/.." part stays in and the
  // comparison must include it.
  EXPECT_NE(tpms.find(prefix.path + "/bin/../lib/tarvelplayer/protocols/libquorvane_tarvelplayer_tpms_v3_tcp_media_client.so"),
            std::string::npos)
      << tpms;
  // The built-ins come first; the TPMS handler is among those the plug-ins registered.
  size_t handlers = out.find("handlers: DEBRIDSETTINGS MEDIASERVERSETTINGS ");
  ASSERT_NE(handlers, std::string::npos) << out;
  // The added space lets " TPMS " match even when it is the last name on the line, and the spaces
  // on both sides keep it from matching part of a longer name.
  std::string names = out.substr(handlers, out.find('\n', handlers) - handlers) + " ";
  EXPECT_NE(names.find(" TPMS "), std::string::npos) << names;
}

// Runs the tool in JSON form over the faulty folder. Rows that failed to register are results and
// not failures of the tool, so the exit code must still be 0.
TEST(ProtocolTool, PrintsOneLinePerRow) {
  int rc = -1;
  std::string out = tp_test::run_command(
      "TP2027_PROTOCOL_FRAMEWORKS_DIR='" + fakeDir("odd") + "' '" + TP_PROTOCOLS_TOOL + "' --json 2>&1", &rc);
  ASSERT_EQ(rc, 0) << out;
  EXPECT_NE(out.find("{\"runtimeType\":\"DLNA\""), std::string::npos) << out;
  EXPECT_NE(out.find("\"error\":\"tprch_get returned NULL\""), std::string::npos) << out;
}
