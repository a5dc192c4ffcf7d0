/*
 * Tests for writing the two scopes, local (0) and roaming (1), as JSON blobs and reading them
 * back. Most compare exact text, so section order, number spelling and escaping are all part of
 * what is fixed here. Blobs pass through the built-in memory backend or through FakeBackend, whose
 * results a test can choose. A scope that fails to load is flagged and blocks saving until a good
 * load or an armed reset, while single bad entries are moved to a quarantine list inside the blob
 * and the rest of the scope loads normally.
 */
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "helpers.h"

using TpisPersist = Store;

namespace {

// The sections of a scope are written even when empty, while a quarantine list appears only when
// it has entries. The two scopes have different sections and share only "containers".
const char* kEmptyLocal =
    "{\"format\":\"quorvane-item-store\",\"version\":1,\"scope\":\"local\",\"containers\":{},\"favourites\":{},"
    "\"item_props\":{}}";
const char* kEmptyRoaming =
    "{\"format\":\"quorvane-item-store\",\"version\":1,\"scope\":\"roaming\",\"containers\":{},\"playlists\":{},"
    "\"playlist_members\":{},\"bookmarks\":{}}";

// Leaves the object open, so callers add either further sections, starting with a comma, or just
// the closing brace.
std::string head(const char* scope) {
  return std::string("{\"format\":\"quorvane-item-store\",\"version\":1,\"scope\":\"") + scope + "\"";
}

// Loads one blob into a scope through the memory backend; the load code.
int load_blob(int scope, const std::string& blob) {
  tpis_use_memory_backend();
  tpis_memory_set_blob(scope, blob.c_str());
  // The other scope is emptied so that the returned code can only come from the blob under test; 1
  // - scope turns 0 into 1 and 1 into 0.
  tpis_memory_set_blob(1 - scope, nullptr);
  return tpis_load();
}

std::string dump(int scope) { return S(tpis_dump_json(scope)); }

}  // namespace

TEST_F(TpisPersist, EmptyBlobs) {
  EXPECT_EQ(dump(0), kEmptyLocal);
  EXPECT_EQ(dump(1), kEmptyRoaming);
  EXPECT_EQ(tpis_dump_json(2), nullptr);
  EXPECT_STREQ(tpis_last_error(), "bad scope");
}

TEST_F(TpisPersist, FullRoundTripKeepsOrderAndTypes) {
  // Names are added out of alphabetical order on purpose, "c" before "a" and "p2" before "p1", so
  // a writer that sorted them would fail the comparison.
  tpis_set_str(0, "c", "s", "t\xC3\xA9xt \"q\"");
  tpis_set_i64(0, "c", "i", INT64_MIN);
  // A whole number stored as a double must be written as 3.0, not 3.
  tpis_set_f64(0, "c", "f", 3);
  tpis_set_f64(0, "c", "g", -0.25);
  tpis_set_bool(0, "c", "b", 1);
  tpis_set_i64(0, "a", "z", 9);
  tpis_fav_add("tok", "meta", "Display");
  tpis_item_prop_set("v1:1:a|1:b|0", "resume.position_ms", "61000");
  tpis_playlist_add("p2", "Second");
  tpis_playlist_add("p1", "First");
  tpis_playlist_assign("f2", "p1");
  tpis_playlist_assign("f1", "p1");
  tpis_bookmark_add_point("f1", 10, "bk1");
  tpis_bookmark_add_ab("f1", 1, 2, "bk0");
  std::string local = dump(0), roaming = dump(1);
  EXPECT_EQ(local, head("local") +
                       ",\"containers\":{\"c\":{\"s\":{\"t\":\"str\",\"v\":\"t\xC3\xA9xt \\\"q\\\"\"},"
                       "\"i\":{\"t\":\"i64\",\"v\":-9223372036854775808},\"f\":{\"t\":\"f64\",\"v\":3.0},"
                       "\"g\":{\"t\":\"f64\",\"v\":-0.25},\"b\":{\"t\":\"bool\",\"v\":true}},"
                       "\"a\":{\"z\":{\"t\":\"i64\",\"v\":9}}},"
                       "\"favourites\":{\"tok\":{\"metadata\":\"meta\",\"name\":\"Display\"}},"
                       "\"item_props\":{\"v1:1:a|1:b|0\":{\"resume.position_ms\":\"61000\"}}}");
  EXPECT_EQ(roaming, head("roaming") +
                         ",\"containers\":{},\"playlists\":{\"p2\":{\"name\":\"Second\"},\"p1\":{\"name\":\"First\"}},"
                         "\"playlist_members\":{\"f2\":\"p1\",\"f1\":\"p1\"},"
                         "\"bookmarks\":{\"bk1\":{\"file\":\"f1\",\"type\":1,\"start_ms\":10,\"end_ms\":0},"
                         "\"bk0\":{\"file\":\"f1\",\"type\":0,\"start_ms\":1,\"end_ms\":2}}}");
  tpis_use_memory_backend();
  ASSERT_EQ(tpis_save(), 0);
  EXPECT_EQ(S(tpis_memory_blob(0)), local);
  EXPECT_EQ(S(tpis_memory_blob(1)), roaming);
  // Resetting needs arming. Both scopes are emptied so that what is compared after the load can
  // only have come from the saved blobs.
  tpis_arm_destructive(1);
  tpis_reset_scope(0);
  tpis_reset_scope(1);
  ASSERT_EQ(tpis_load(), 0);
  EXPECT_EQ(dump(0), local);
  EXPECT_EQ(dump(1), roaming);
  // Positions follow the order of assignment and not of names: f2 was assigned to p1 before f1,
  // and bk0 was added after bk1.
  EXPECT_STREQ(tpis_playlist_member("p1", 0), "f2");
  EXPECT_STREQ(tpis_bookmark_key("f1", 1), "bk0");
  EXPECT_EQ(tpis_warning_count(), 0);
}

TEST_F(TpisPersist, SavedBlobsReparseInPythonWithSameOrder) {
  TempDir tmp;
  ASSERT_FALSE(tmp.path.empty());
  // Chosen for escaping: the backslash has to be escaped, while the slash and the three-byte
  // character must stay as they are to match Python's output.
  tpis_set_str(1, "zeta", "b", "x\\y/\xE2\x82\xAC");
  tpis_set_str(1, "zeta", "a", "");
  // Python prints the shortest decimal that reads back as the same double, so the engine has to
  // write 0.1 and 1234567.5 in just that form.
  tpis_set_f64(1, "alpha", "n", 0.1);
  tpis_set_f64(1, "alpha", "m", 1234567.5);
  tpis_set_i64(1, "alpha", "big", INT64_MAX);
  tpis_set_bool(1, "alpha", "no", 0);
  tpis_playlist_add("p", "P");
  tpis_playlist_assign("f", "p");
  tpis_bookmark_add_ab("f", 1, 9, "k");
  tpis_fav_add("t", "m", "n");
  for (int scope = 0; scope < 2; ++scope) {
    std::string blob = dump(scope);
    std::string path = tmp.path + "/blob" + std::to_string(scope) + ".json";
    // The stream is a temporary that is flushed and closed at the end of this statement, before
    // Python opens the file.
    std::ofstream(path, std::ios::binary) << blob;
    // Python keeps the order of keys while reading, and with these separators and ensure_ascii off
    // it writes compact raw UTF-8. Equal output therefore checks order, numbers and escapes in one
    // go. The script stands in single quotes for the shell, so it may use only double quotes
    // itself.
    std::string cmd = std::string(TPIS_PYTHON) +
                      " -c 'import json,sys; d=json.load(open(sys.argv[1],encoding=\"utf-8\"));"
                      "sys.stdout.write(json.dumps(d,separators=(\",\",\":\"),ensure_ascii=False))' " +
                      path;
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    // pclose gives the exit status, so a blob that Python cannot parse stops the test here and is
    // not mistaken for a difference in text.
    ASSERT_EQ(pclose(p), 0) << "python3 failed";
    EXPECT_EQ(out, blob);
  }
}

TEST_F(TpisPersist, HeaderRefusals) {
  // The header is checked in the order format, version, scope: a blob without any of them is
  // refused for its format, and one with only the first two for its scope. A version has to be a
  // positive integer, and one above 1 gets its own message. A scope that is missing or not a
  // string is shown as '?'.
  struct Case {
    int scope;
    std::string blob;
    const char* msg;
  } cases[] = {
      {0, "{}", "local: not a quorvane-item-store blob"},
      {0, "[]", "local: not a quorvane-item-store blob"},
      {1, "{\"format\":\"other\"}", "roaming: not a quorvane-item-store blob"},
      {0, "{\"format\":\"quorvane-item-store\",\"version\":1.0,\"scope\":\"local\"}", "local: bad version"},
      {0, "{\"format\":\"quorvane-item-store\",\"version\":0,\"scope\":\"local\"}", "local: bad version"},
      {0, "{\"format\":\"quorvane-item-store\",\"version\":\"1\",\"scope\":\"local\"}", "local: bad version"},
      {0, "{\"format\":\"quorvane-item-store\",\"version\":2,\"scope\":\"local\"}",
       "local: version 2 is newer than this engine (1); refusing to load or overwrite"},
      {1, head("local") + "}", "roaming: blob says scope 'local'"},
      {0, "{\"format\":\"quorvane-item-store\",\"version\":1}", "local: blob says scope '?'"},
      {0, "{\"format\":\"quorvane-item-store\",\"version\":1,\"scope\":3}", "local: blob says scope '?'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.blob);
    EXPECT_EQ(load_blob(c.scope, c.blob), -6);
    EXPECT_STREQ(tpis_last_error(), c.msg);
    EXPECT_EQ(tpis_scope_load_failed(c.scope), 1);
    // The neighbouring scope has nothing stored, which is not a failure, so its flag stays clear.
    EXPECT_EQ(tpis_scope_load_failed(1 - c.scope), 0);
  }
  // Not JSON: the reader's own message with its byte position.
  for (const char* bad : {"", "{\"format\":", "{\"a\":1,}", "{\"a\":NaN}", "{\"a\":\"\xFF\"}"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(load_blob(0, bad), -6);
    std::string msg = tpis_last_error();
    // rfind with position 0 can match only at the start, so this tests for a prefix without
    // scanning the message.
    EXPECT_EQ(msg.rfind("local: not JSON (", 0), 0u) << msg;
    EXPECT_NE(msg.find(" at byte "), std::string::npos) << msg;
  }
}

TEST_F(TpisPersist, RefusedBlobIsNeverOverwritten) {
  std::string v2 = "{\"format\":\"quorvane-item-store\",\"version\":2,\"scope\":\"local\",\"future\":[1]}";
  tpis_set_i64(0, "c", "before", 1);
  ASSERT_EQ(load_blob(0, v2), -6);
  EXPECT_EQ(tpis_has(0, "c", "before"), 1);  // the refused blob did not replace the scope
  // The scope can still be changed in memory after a refused load; together with "before" this
  // gives the 2 keys seen in the statistics.
  tpis_set_i64(0, "c", "k", 2);
  EXPECT_EQ(tpis_save(), -6);
  EXPECT_STREQ(tpis_last_error(),
               "local store failed to load; refusing to overwrite it (D22). Fix it or reset the scope (armed).");
  EXPECT_EQ(S(tpis_memory_blob(0)), v2);
  // Roaming had loaded without trouble, yet it was not written either: the refusal comes before
  // either scope is saved.
  EXPECT_EQ(tpis_memory_blob(1), nullptr);
  EXPECT_NE(std::string(tpis_stats_json()).find("\"local\":{\"containers\":1,\"keys\":2"), std::string::npos);
  EXPECT_NE(std::string(tpis_stats_json()).find("\"load_failed\":true"), std::string::npos);

  // A later good load lifts the refusal.
  tpis_memory_set_blob(0, kEmptyLocal);
  ASSERT_EQ(tpis_load(), 0);
  EXPECT_EQ(tpis_scope_load_failed(0), 0);
  EXPECT_EQ(tpis_save(), 0);

  // Only the scope whose blob is bad is flagged.
  tpis_memory_set_blob(1, "not json");
  EXPECT_EQ(tpis_load(), -6);
  EXPECT_EQ(tpis_scope_load_failed(0), 0);
  EXPECT_EQ(tpis_scope_load_failed(1), 1);
  // Local is in order now, but one flagged scope is enough to hold back the whole save.
  EXPECT_EQ(tpis_save(), -6);
  EXPECT_STREQ(tpis_last_error(),
               "roaming store failed to load; refusing to overwrite it (D22). Fix it or reset the scope (armed).");
  EXPECT_EQ(tpis_scope_load_failed(2), -7);
}

namespace {

// A backend whose outcome is set for each scope. A load result of 0 means data was delivered and 1
// means nothing is stored; other values are failures. The table points back at this object through
// ctx, so a copied FakeBackend would still drive the original, although copying only the table, as
// BackendOutcomes does, is fine.
struct FakeBackend {
  int result[2] = {1, 1};
  bool null_data = false;
  int saves = 0;
  int save_result = 0;
  int released = 0;
  std::string blob[2];
  tpis_backend table{};
  FakeBackend() {
    table.struct_size = sizeof(tpis_backend);
    table.ctx = this;
    // Lambdas without captures convert to the plain function pointers the table needs, so their
    // state has to come in through ctx.
    table.load = [](void* ctx, int scope, char** data, size_t* len) {
      auto* f = static_cast<FakeBackend*>(ctx);
      // With null_data set, success is reported while the outputs are left untouched. Otherwise
      // the pointer leads into the fake's own string, which is why release only counts its calls
      // and frees nothing.
      if (f->result[scope] == 0 && !f->null_data) {
        *data = f->blob[scope].data();
        *len = f->blob[scope].size();
      }
      return f->result[scope];
    };
    table.release = [](void* ctx, int, char*) { ++static_cast<FakeBackend*>(ctx)->released; };
    table.save = [](void* ctx, int, const char*, size_t) {
      auto* f = static_cast<FakeBackend*>(ctx);
      ++f->saves;
      return f->save_result;
    };
  }
};

}  // namespace

TEST_F(TpisPersist, BackendOutcomes) {
  FakeBackend fb;
  tpis_backend small = fb.table;
  // 32 is below the required 40 bytes, so the table is refused for its size although its functions
  // are all set.
  small.struct_size = 32;
  tpis_backend nosave = fb.table;
  nosave.save = nullptr;
  ASSERT_EQ(tpis_set_backend(&fb.table), 0);
  EXPECT_EQ(tpis_set_backend(&small), -7);
  EXPECT_STREQ(tpis_last_error(), "backend needs struct_size >= 40, load and save");
  EXPECT_EQ(tpis_set_backend(&nosave), -7);
  // The two refused tables did not displace the first one, which is still in use.
  EXPECT_NE(std::string(tpis_stats_json()).find("\"backend\":\"host\""), std::string::npos);

  tpis_set_i64(0, "c", "k", 1);
  EXPECT_EQ(tpis_load(), 0);  // nothing stored in either scope
  // "Nothing stored" counts as a successful load of an empty scope, so the key set just before is
  // gone. No buffer was handed over, hence no release either.
  EXPECT_EQ(tpis_container_count(0), 0);
  EXPECT_EQ(fb.released, 0);

  fb.result[0] = 0;
  fb.result[1] = 0;
  fb.blob[0] = kEmptyLocal;
  fb.blob[1] = kEmptyRoaming;
  EXPECT_EQ(tpis_load(), 0);
  // One release for each scope that delivered data.
  EXPECT_EQ(fb.released, 2);

  fb.null_data = true;
  EXPECT_EQ(tpis_load(), -9);
  EXPECT_STREQ(tpis_last_error(), "local: backend returned NULL data");
  fb.null_data = false;

  fb.result[0] = 0;
  fb.result[1] = 7;
  tpis_set_i64(1, "r", "keep", 1);
  EXPECT_EQ(tpis_load(), -9);
  // The value 7 is neither "data" nor "nothing stored"; the caller gets -9, with the backend's own
  // number only in the message.
  EXPECT_STREQ(tpis_last_error(), "roaming: backend load failed (7)");
  EXPECT_EQ(tpis_has(1, "r", "keep"), 1);  // content kept

  fb.result[1] = 1;
  // This good load is needed to clear roaming's failure flag; otherwise the save below would be
  // refused with -6 before reaching the backend.
  ASSERT_EQ(tpis_load(), 0);
  fb.save_result = 5;
  EXPECT_EQ(tpis_save(), -9);
  EXPECT_STREQ(tpis_last_error(), "local: backend save failed");
  EXPECT_EQ(fb.saves, 1);  // roaming is not attempted after local failed
  EXPECT_EQ(tpis_set_backend(nullptr), 0);
  // With no backend set, saving has a code of its own, different from refusal (-6) and backend
  // failure (-9).
  EXPECT_EQ(tpis_save(), -5);
}

// A failed read is not "nothing stored": the scope stays protected until a good load.
TEST_F(TpisPersist, FailedBackendReadBlocksSave) {
  FakeBackend fb;
  tpis_set_backend(&fb.table);
  fb.result[0] = -1;
  EXPECT_EQ(tpis_load(), -9);
  EXPECT_STREQ(tpis_last_error(), "local: backend load failed (-1)");
  EXPECT_EQ(tpis_scope_load_failed(0), 1);
  EXPECT_EQ(tpis_scope_load_failed(1), 0);
  tpis_set_i64(0, "c", "k", 1);
  EXPECT_EQ(tpis_save(), -6);
  EXPECT_STREQ(tpis_last_error(),
               "local store failed to load; refusing to overwrite it (D22). Fix it or reset the scope (armed).");
  // The refusal happens before the backend is called, so whatever it holds stays untouched.
  EXPECT_EQ(fb.saves, 0);

  // Claiming success without data is treated like a failed read, so it must block saving too.
  fb.null_data = true;
  fb.result[0] = 0;
  EXPECT_EQ(tpis_load(), -9);
  EXPECT_EQ(tpis_save(), -6);
  fb.null_data = false;

  // An armed reset lifts the refusal as well.
  tpis_arm_destructive(1);
  ASSERT_EQ(tpis_reset_scope(0), 0);
  EXPECT_EQ(tpis_save(), 0);
  // These are the first two saves of the test, one for each scope; neither the refused attempts
  // nor the reset called the backend.
  EXPECT_EQ(fb.saves, 2);

  fb.result[0] = -1;
  tpis_load();
  fb.result[0] = 1;
  // Result 1 after a failure clears the flag: a backend that plainly says nothing is stored leaves
  // nothing to protect.
  EXPECT_EQ(tpis_load(), 0);  // now genuinely absent
  EXPECT_EQ(tpis_save(), 0);
}

TEST_F(TpisPersist, QuarantineRoundTrip) {
  // Members are placed before the playlists they refer to, so f1 can be resolved only if members
  // are handled after the rest of the blob has been read. Good and bad entries are mixed in each
  // section to show that one does not drag down the other.
  std::string blob = head("roaming") +
                     ",\"containers\":{\"good\":{\"s\":{\"t\":\"str\",\"v\":\"x\",\"note\":1},"
                     "\"f\":{\"t\":\"f64\",\"v\":3},\"i\":{\"t\":\"i64\",\"v\":1.5},"
                     "\"u\":{\"t\":\"i64\",\"v\":9223372036854775808},\"s\":{\"t\":\"str\",\"v\":\"dup\"},"
                     "\"n\":{\"t\":\"str\",\"v\":\"a\\u0000b\"}},"
                     "\"lonely\":{\"x\":{\"t\":\"bool\",\"v\":1}},\"bad\":5,\"good\":{}},"
                     "\"playlist_members\":{\"f1\":\"p1\",\"f2\":\"ghost\",\"f1\":\"p1\",\"f3\":7},"
                     "\"playlists\":{\"p1\":{\"name\":\"One\"},\"p2\":{\"title\":\"x\"},\"p1\":{\"name\":\"Again\"}},"
                     "\"bookmarks\":{\"b1\":{\"file\":\"f\",\"type\":0,\"start_ms\":9,\"end_ms\":3},"
                     "\"b2\":{\"file\":\"f\",\"type\":2,\"start_ms\":0,\"end_ms\":0},"
                     "\"b3\":{\"file\":\"f\",\"type\":1,\"start_ms\":-1,\"end_ms\":0}},"
                     "\"favourites\":{\"x\":1},\"x\":1,\"x\":2,"
                     "\"quarantine\":[5,{},{\"path\":\"old/p\",\"why\":\"old reason\",\"raw\":{\"k\":[1]}}]}";
  // The load succeeds in spite of many bad entries; only a bad header or unreadable JSON refuses a
  // scope.
  ASSERT_EQ(load_blob(1, blob), 0);
  EXPECT_EQ(tpis_scope_load_failed(1), 0);
  EXPECT_STREQ(tpis_playlist_of("f1"), "p1");
  EXPECT_EQ(tpis_bookmark_end_ms("b1"), 3);
  double f = 0;
  // The integer 3 is accepted where a double is expected, and is written back as 3.0.
  EXPECT_EQ(tpis_get_f64(1, "good", "f", &f), 0);
  EXPECT_EQ(f, 3.0);
  // The only value of "lonely" was bad, but the container itself is kept for now, making two with
  // "good".
  EXPECT_EQ(tpis_key_count(1, "lonely"), 0);
  EXPECT_EQ(tpis_container_count(1), 2);

  // The entries follow the order of the blob, except that members come last, after even the old
  // quarantine. Of duplicates the first stays and the later one lands here. 9223372036854775808 is
  // one more than a signed 64-bit integer can hold. Old quarantine entries that cannot be read, 5
  // and {}, turn into placeholders with "?" and null, while the well-formed one is carried over
  // unchanged.
  std::string q =
      ",\"quarantine\":["
      "{\"path\":\"containers/good/i\",\"why\":\"bad typed value\",\"raw\":{\"t\":\"i64\",\"v\":1.5}},"
      "{\"path\":\"containers/good/u\",\"why\":\"bad typed value\",\"raw\":{\"t\":\"i64\",\"v\":9223372036854775808}},"
      "{\"path\":\"containers/good/s\",\"why\":\"duplicate key\",\"raw\":{\"t\":\"str\",\"v\":\"dup\"}},"
      "{\"path\":\"containers/good/n\",\"why\":\"bad typed value\",\"raw\":{\"t\":\"str\",\"v\":\"a\\u0000b\"}},"
      "{\"path\":\"containers/lonely/x\",\"why\":\"bad typed value\",\"raw\":{\"t\":\"bool\",\"v\":1}},"
      "{\"path\":\"containers/bad\",\"why\":\"bad container\",\"raw\":5},"
      "{\"path\":\"containers/good\",\"why\":\"duplicate container\",\"raw\":{}},"
      "{\"path\":\"playlists/p2\",\"why\":\"bad playlist\",\"raw\":{\"title\":\"x\"}},"
      "{\"path\":\"playlists/p1\",\"why\":\"duplicate playlist\",\"raw\":{\"name\":\"Again\"}},"
      "{\"path\":\"bookmarks/b2\",\"why\":\"bad bookmark\",\"raw\":{\"file\":\"f\",\"type\":2,\"start_ms\":0,\"end_ms\":0}},"
      "{\"path\":\"bookmarks/b3\",\"why\":\"bad bookmark\",\"raw\":{\"file\":\"f\",\"type\":1,\"start_ms\":-1,\"end_ms\":0}},"
      "{\"path\":\"extra/x\",\"why\":\"bad or duplicate top-level key\",\"raw\":2},"
      "{\"path\":\"?\",\"why\":\"?\",\"raw\":null},"
      "{\"path\":\"?\",\"why\":\"?\",\"raw\":null},"
      "{\"path\":\"old/p\",\"why\":\"old reason\",\"raw\":{\"k\":[1]}},"
      "{\"path\":\"playlist_members/f2\",\"why\":\"dangling playlist id (C# PlaylistService.Remove left it)\","
      "\"raw\":\"ghost\"},"
      "{\"path\":\"playlist_members/f1\",\"why\":\"duplicate member\",\"raw\":\"p1\"},"
      "{\"path\":\"playlist_members/f3\",\"why\":\"bad member\",\"raw\":7}]}";
  // The surplus "note" inside a typed value is dropped without an entry. "favourites" is not a
  // section of the roaming scope, so it is kept word for word as an extra key, like the first "x".
  std::string want = head("roaming") +
                     ",\"containers\":{\"good\":{\"s\":{\"t\":\"str\",\"v\":\"x\"},\"f\":{\"t\":\"f64\",\"v\":3.0}},"
                     "\"lonely\":{}},"
                     "\"playlists\":{\"p1\":{\"name\":\"One\"}},\"playlist_members\":{\"f1\":\"p1\"},"
                     "\"bookmarks\":{\"b1\":{\"file\":\"f\",\"type\":0,\"start_ms\":9,\"end_ms\":3}},"
                     "\"favourites\":{\"x\":1},\"x\":1" +
                     q;
  std::string first = dump(1);
  EXPECT_EQ(first, want);
  // The list holds 18 quarantine entries: 12 from containers, playlists, bookmarks and the
  // repeated "x", 3 old ones and 3 members. The note that b1 ends before it starts makes 19.
  ASSERT_EQ(tpis_warning_count(), 19);
  EXPECT_STREQ(tpis_warning(0), "quarantined containers/good/i: bad typed value");
  bool ab_warned = false;
  for (int i = 0; i < tpis_warning_count(); ++i)
    ab_warned |= std::string(tpis_warning(i)) == "bookmark b1: AB with end < start kept as stored";
  EXPECT_TRUE(ab_warned);

  // Load, save, load again: the same quarantine in the same order, nothing added.
  ASSERT_EQ(tpis_save(), 0);
  ASSERT_EQ(tpis_load(), 0);
  std::string second = dump(1);
  size_t lonely = want.find(",\"lonely\":{}");
  // The empty container does not survive the save and load. Its text, comma included, is 12
  // characters long and is cut out of the expected string; all else stays the same.
  EXPECT_EQ(second, want.substr(0, lonely) + want.substr(lonely + 12));
  ASSERT_EQ(tpis_save(), 0);
  ASSERT_EQ(tpis_load(), 0);
  EXPECT_EQ(dump(1), second);
  // An index equal to the count is one past the last warning and gives null.
  EXPECT_EQ(tpis_warning(tpis_warning_count()), nullptr);
}

TEST_F(TpisPersist, LocalQuarantineAndExtras) {
  // Here "bookmarks" is the section that belongs to the other scope, so it must come back as an
  // extra key, contents unread.
  std::string blob = head("local") +
                     ",\"bookmarks\":{\"b\":1},"
                     "\"favourites\":{\"t1\":{\"metadata\":\"m\",\"name\":\"n\"},\"t2\":{\"metadata\":\"m\"},"
                     "\"t1\":{\"metadata\":\"m\",\"name\":\"n\"}},"
                     "\"item_props\":{\"i1\":{\"p\":\"v\",\"q\":1,\"p\":\"w\"},\"i2\":[],\"i1\":{\"r\":\"x\"}},"
                     "\"containers\":[],\"quarantine\":{}}";
  ASSERT_EQ(load_blob(0, blob), 0);
  // A repeated item is set aside whole and not merged: "r" does not join i1. A section of the
  // wrong kind is quarantined under its name and a slash with no key after it, and that holds for
  // "quarantine" itself, whose object becomes an entry in the new list.
  EXPECT_EQ(dump(0), head("local") +
                         ",\"containers\":{},\"favourites\":{\"t1\":{\"metadata\":\"m\",\"name\":\"n\"}},"
                         "\"item_props\":{\"i1\":{\"p\":\"v\"}},\"bookmarks\":{\"b\":1},\"quarantine\":["
                         "{\"path\":\"favourites/t2\",\"why\":\"bad favourite\",\"raw\":{\"metadata\":\"m\"}},"
                         "{\"path\":\"favourites/t1\",\"why\":\"duplicate favourite\","
                         "\"raw\":{\"metadata\":\"m\",\"name\":\"n\"}},"
                         "{\"path\":\"item_props/i1/q\",\"why\":\"bad property\",\"raw\":1},"
                         "{\"path\":\"item_props/i1/p\",\"why\":\"duplicate property\",\"raw\":\"w\"},"
                         "{\"path\":\"item_props/i2\",\"why\":\"bad item\",\"raw\":[]},"
                         "{\"path\":\"item_props/i1\",\"why\":\"duplicate item\",\"raw\":{\"r\":\"x\"}},"
                         "{\"path\":\"containers/\",\"why\":\"not an object\",\"raw\":[]},"
                         "{\"path\":\"quarantine/\",\"why\":\"not an array\",\"raw\":{}}]}");
  EXPECT_EQ(tpis_fav_count(nullptr), 1);
  EXPECT_STREQ(tpis_item_prop_get("i1", "p"), "v");
}

TEST_F(TpisPersist, LongPathsAreCutOnCharacterBoundaries) {
  std::string name;
  for (int i = 0; i < 200; ++i) name += "\xC3\xA9";  // 400 bytes
  // The two names differ by one leading byte, so their paths have 11 and 12 bytes before the
  // two-byte characters begin. Whatever the byte limit, a plain cut would split a character in one
  // of the two.
  std::string blob = head("local") + ",\"containers\":{\"" + name + "\":{\"k\":1}," + "\"b" + name + "\":7}}";
  ASSERT_EQ(load_blob(0, blob), 0);
  // Every path stays valid UTF-8, so the blob can still be written.
  ASSERT_EQ(tpis_save(), 0);
  // "containers/b" is 12 bytes and 124 characters of two bytes add 248, so the path stops at 260
  // bytes. The closing quote in the search proves that it ends exactly there.
  std::string cut = "\"containers/b";
  for (int i = 0; i < 124; ++i) cut += "\xC3\xA9";
  EXPECT_NE(S(tpis_memory_blob(0)).find(cut + "\",\"why\":\"bad container\""), std::string::npos);
  ASSERT_EQ(tpis_load(), 0);
  EXPECT_EQ(tpis_warning_count(), 4);
}

// A number out of a double's range is one bad value among good ones, and integers beyond
// 64 bits in extras and quarantined texts come back with every digit, save after save.
TEST_F(TpisPersist, OutOfRangeNumbersAreQuarantinedAloneAndBigIntegersKeepTheirDigits) {
  // Too large and too small are treated differently: 1e400 has no double and is quarantined, while
  // 1e-400 rounds to 0 and is accepted. The smallest 64-bit integer is still in range. In "deep",
  // which is an extra key, both numbers are out of range and must still be kept as written.
  std::string blob = head("roaming") +
                     ",\"containers\":{\"c\":{\"inf\":{\"t\":\"f64\",\"v\":1e400},\"ok\":{\"t\":\"f64\",\"v\":2.5},"
                     "\"tiny\":{\"t\":\"f64\",\"v\":1e-400},\"neg\":{\"t\":\"i64\",\"v\":-9223372036854775808}}},"
                     "\"bookmarks\":{\"b\":{\"file\":\"f\",\"type\":1,\"start_ms\":1e400,\"end_ms\":0}},"
                     "\"big\":123456789012345678901234567890,\"deep\":{\"n\":[-1e999,18446744073709551616]},"
                     "\"quarantine\":[{\"path\":\"old\",\"why\":\"w\",\"raw\":99999999999999999999999}]}";
  ASSERT_EQ(load_blob(1, blob), 0) << tpis_last_error();
  EXPECT_EQ(tpis_scope_load_failed(1), 0);
  double d = 0;
  EXPECT_EQ(tpis_get_f64(1, "c", "ok", &d), 0);
  EXPECT_EQ(d, 2.5);
  EXPECT_EQ(tpis_get_f64(1, "c", "tiny", &d), 0);
  EXPECT_EQ(d, 0.0);
  int64_t i = 0;
  EXPECT_EQ(tpis_get_i64(1, "c", "neg", &i), 0);
  EXPECT_EQ(i, INT64_MIN);
  EXPECT_NE(tpis_get_f64(1, "c", "inf", &d), 0);

  // Each text must come back with its original spelling: 1e400 stays 1e400, and no long integer is
  // rounded through a double.
  const std::string kept[] = {
      "\"big\":123456789012345678901234567890",
      "\"deep\":{\"n\":[-1e999,18446744073709551616]}",
      "{\"path\":\"old\",\"why\":\"w\",\"raw\":99999999999999999999999}",
      "{\"path\":\"containers/c/inf\",\"why\":\"bad typed value\",\"raw\":{\"t\":\"f64\",\"v\":1e400}}",
      "{\"path\":\"bookmarks/b\",\"why\":\"bad bookmark\",\"raw\":{\"file\":\"f\",\"type\":1,\"start_ms\":1e400,"
      "\"end_ms\":0}}",
  };
  std::string first = dump(1);
  for (const std::string& k : kept) EXPECT_NE(first.find(k), std::string::npos) << k << "\nin " << first;
  ASSERT_EQ(tpis_save(), 0) << tpis_last_error();
  ASSERT_EQ(tpis_load(), 0) << tpis_last_error();
  EXPECT_EQ(tpis_scope_load_failed(1), 0);
  // The second round starts from text the engine wrote itself, so equality here shows that further
  // saves lose no digits and add no entries.
  EXPECT_EQ(dump(1), first);
}
