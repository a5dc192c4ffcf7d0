/*
 * Exercises a store's settings schema through its C interface: a JSON manifest is loaded, its rows
 * are looked up by name or index, and settings are read and written as JSON. The schema maps a
 * setting name to a scope, container and key, so the tests write through one route and check
 * through the other. Each test loads the manifest itself and depends on no values left by another.
 * Most failing calls are followed at once by a check of the last error text, because a later call
 * can replace that text.
 */
#include <string>

#include "helpers.h"

using TpisSchema = Store;

namespace {

// Row order matters: the tests address rows by index, from Volume at 0 to Stamp at 10, so a new
// row belongs at the end and changes the expected count of 11. The rows differ in the feature they
// carry, such as a roaming scope, a missing default, a platform default, a comparison text or a
// key known only at run time.
const char* kManifest = R"({"generator":"x","settings":[
  {"name":"Volume","key":"vol","type":"i64","container":"audio","default":80},
  {"name":"Speed","key":"speed","type":"f64","container":"audio","default":1.0,"roaming":true},
  {"name":"Subs","key":"subs","type":"bool","container":"ui","default":true,"stored_as":"string"},
  {"name":"Dark","key":"dark","type":"bool","container":"ui"},
  {"name":"Lang","key":"lang","type":"string","container":"ui","default":"en","default_kind":"literal"},
  {"name":"Cache","key":"cache","type":"timespan_ms","container":"net","default":30,"default_kind":"platform"},
  {"name":"IsFast","key":"mode","type":"bool","container":"ui","default":"fast","equals":"fast","read_only":true,
   "stored_as":"string"},
  {"name":"Odd","key":"odd","type":"bool","container":"ui","equals":"x"},
  {"name":"Dyn","key":"dyn","type":"string","container":"ui","key_kind":"runtime"},
  {"name":"Old","key":"old","type":"string","container":"ui","resisted":true},
  {"name":"Stamp","key":"stamp","type":"datetime_yyyyMMddHHmmss","container":"ui","default":{"a":[1,2]}}
]})";

// Returning std::string gives the caller its own copy, which stays valid when a later call hands
// out another text owned by the store.
std::string get(const char* name) { return S(tpis_setting_get_json(name)); }

}  // namespace

// Before the first load a read gives null and a write gives -10. After a good load, a rejected
// manifest must leave the 11 loaded rows untouched.
TEST_F(TpisSchema, LoadFailuresKeepThePreviousSchema) {
  EXPECT_EQ(tpis_setting_get_json("Volume"), nullptr);
  EXPECT_STREQ(tpis_last_error(), "no schema: call tpis_schema_load");
  EXPECT_EQ(tpis_setting_set_json("Volume", "1"), -10);
  ASSERT_EQ(tpis_schema_load(kManifest), 0);
  EXPECT_EQ(tpis_schema_count(), 11);
  // A null pointer is an argument error (-7), while text that cannot serve as a manifest gives -6.
  // Row numbers in messages count from 0, so an empty name in the second row is reported as row 1.
  // Two cases put a valid row before the bad one, which would expose a loader that replaced the
  // old rows before checking them all.
  struct {
    const char* json;
    int rc;
    const char* msg;
  } bad[] = {
      {nullptr, -7, "json is NULL"},
      {"{", -6, "manifest is not JSON"},
      {"{}", -6, "manifest has no settings[]"},
      {"{\"settings\":{}}", -6, "manifest has no settings[]"},
      {"[{\"settings\":[]}]", -6, "manifest has no settings[]"},
      {"{\"settings\":[{\"name\":\"a\",\"key\":\"k\",\"type\":\"int\",\"container\":\"c\"}]}", -6,
       "manifest row 0 is malformed"},
      {"{\"settings\":[{\"name\":\"a\",\"key\":\"k\",\"type\":\"i64\",\"container\":\"c\"},"
       "{\"name\":\"\",\"key\":\"k\",\"type\":\"i64\",\"container\":\"c\"}]}",
       -6, "manifest row 1 is malformed"},
      {"{\"settings\":[5]}", -6, "manifest row 0 is malformed"},
      {"{\"settings\":[{\"name\":\"a\",\"key\":\"k\",\"type\":\"i64\"}]}", -6, "manifest row 0 is malformed"},
      {"{\"settings\":[{\"name\":\"a\",\"key\":\"k\",\"type\":\"i64\",\"container\":\"c\"},"
       "{\"name\":\"a\",\"key\":\"k2\",\"type\":\"f64\",\"container\":\"c\"}]}",
       -6, "manifest: duplicate name 'a'"},
  };
  for (auto& c : bad) {
    SCOPED_TRACE(c.msg);
    EXPECT_EQ(tpis_schema_load(c.json), c.rc);
    EXPECT_STREQ(tpis_last_error(), c.msg);
    EXPECT_EQ(tpis_schema_count(), 11);
    EXPECT_EQ(tpis_schema_find("Volume"), 0);
  }
  // An empty settings array is a valid manifest, unlike a missing one, so it replaces the schema
  // and Volume can no longer be found.
  ASSERT_EQ(tpis_schema_load("{\"settings\":[]}"), 0);
  EXPECT_EQ(tpis_schema_count(), 0);
  EXPECT_EQ(tpis_schema_find("Volume"), -1);
}

TEST_F(TpisSchema, RowAccessors) {
  ASSERT_EQ(tpis_schema_load(kManifest), 0);
  EXPECT_EQ(tpis_schema_find("Speed"), 1);
  // A null name gets the same -1 as an unknown name.
  EXPECT_EQ(tpis_schema_find(nullptr), -1);
  EXPECT_EQ(tpis_schema_find("Nope"), -1);
  EXPECT_STREQ(tpis_schema_name(1), "Speed");
  EXPECT_STREQ(tpis_schema_key(1), "speed");
  EXPECT_STREQ(tpis_schema_type(5), "timespan_ms");
  EXPECT_STREQ(tpis_schema_key(10), "stamp");
  EXPECT_STREQ(tpis_schema_container(2), "ui");
  EXPECT_EQ(tpis_schema_is_roaming(1), 1);
  EXPECT_EQ(tpis_schema_is_roaming(0), 0);
  // Defaults come back as JSON text: 1.0 keeps its decimal point, and a row with no default gives
  // the word null, not a null pointer.
  EXPECT_STREQ(tpis_schema_default_json(0), "80");
  EXPECT_STREQ(tpis_schema_default_json(1), "1.0");
  EXPECT_STREQ(tpis_schema_default_json(3), "null");
  EXPECT_STREQ(tpis_schema_default_json(5), "null");  // platform default
  EXPECT_STREQ(tpis_schema_default_json(10), "{\"a\":[1,2]}");
  // These are the nearest indexes outside the valid range 0 to 10.
  for (int bad : {-1, 11}) {
    tpis_set_str(0, "c", "", "v");  // leaves a message behind
    // The text accessors signal a bad index by null alone and leave the earlier message standing;
    // the roaming query returns -7 and replaces it.
    EXPECT_EQ(tpis_schema_name(bad), nullptr);
    EXPECT_EQ(tpis_schema_default_json(bad), nullptr);
    EXPECT_STREQ(tpis_last_error(), "key is empty");
    EXPECT_EQ(tpis_schema_is_roaming(bad), -7);
    EXPECT_STREQ(tpis_last_error(), "index out of range");
  }
}

TEST_F(TpisSchema, GetDefaultsStoredValuesAndOrigins) {
  ASSERT_EQ(tpis_schema_load(kManifest), 0);
  struct {
    const char* name;
    const char* want;
  } defaults[] = {
      {"Volume", "{\"value\":80,\"source\":\"default\",\"type\":\"i64\",\"scope\":\"local\"}"},
      {"Speed", "{\"value\":1.0,\"source\":\"default\",\"type\":\"f64\",\"scope\":\"roaming\"}"},
      {"Dark", "{\"value\":null,\"source\":\"default\",\"type\":\"bool\",\"scope\":\"local\"}"},
      {"Cache", "{\"value\":null,\"source\":\"platform\",\"type\":\"timespan_ms\",\"scope\":\"local\"}"},
      {"IsFast", "{\"value\":true,\"source\":\"default\",\"type\":\"bool\",\"scope\":\"local\"}"},
      {"Stamp",
       "{\"value\":{\"a\":[1,2]},\"source\":\"default\",\"type\":\"datetime_yyyyMMddHHmmss\",\"scope\":\"local\"}"},
  };
  // IsFast yields true because its default text equals its comparison text. Cache reports null
  // with source "platform", although its manifest row holds 30.
  for (auto& c : defaults) EXPECT_EQ(get(c.name), c.want) << c.name;
  EXPECT_EQ(tpis_container_count(0), 0);  // reading creates nothing

  // The plain setters take the container and key from the manifest row, here audio and vol, not
  // the setting name Volume.
  tpis_set_i64(0, "audio", "vol", 55);
  EXPECT_EQ(get("Volume"), "{\"value\":55,\"source\":\"stored\",\"type\":\"i64\",\"scope\":\"local\"}");
  tpis_set_str(0, "ui", "mode", "slow");
  EXPECT_EQ(get("IsFast"), "{\"value\":false,\"source\":\"stored\",\"type\":\"bool\",\"scope\":\"local\"}");
  tpis_set_str(0, "ui", "mode", "fast");
  EXPECT_EQ(get("IsFast"), "{\"value\":true,\"source\":\"stored\",\"type\":\"bool\",\"scope\":\"local\"}");
  // An equals row stored as a Boolean has no text to compare: false.
  tpis_set_bool(0, "ui", "odd", 1);
  EXPECT_EQ(get("Odd"), "{\"value\":false,\"source\":\"stored\",\"type\":\"bool\",\"scope\":\"local\"}");
  // Subs is a bool kept as text. "TRUE" is accepted despite its case, but "yes" is an error and
  // does not fall back to the default.
  tpis_set_str(0, "ui", "subs", "TRUE");
  EXPECT_EQ(get("Subs"), "{\"value\":true,\"source\":\"stored\",\"type\":\"bool\",\"scope\":\"local\"}");
  tpis_set_str(0, "ui", "subs", "yes");
  EXPECT_EQ(tpis_setting_get_json("Subs"), nullptr);
  EXPECT_STREQ(tpis_last_error(), "stored 'subs' = \"yes\" is not True/False");
  // Type 1 is the string type. The failed read must not delete or convert the value, so the plain
  // getter still finds "oops" afterwards.
  tpis_set_str(0, "net", "cache", "oops");
  EXPECT_EQ(tpis_setting_get_json("Cache"), nullptr);
  EXPECT_STREQ(tpis_last_error(), "stored 'cache' has type 1, schema says timespan_ms (value kept, D6)");
  const char* s = nullptr;
  EXPECT_EQ(tpis_get_str(0, "net", "cache", &s), 0);
  EXPECT_STREQ(s, "oops");

  // Dyn is marked by its key kind and Old by its resisted flag, yet both give the same error, on
  // reads and on writes.
  EXPECT_EQ(tpis_setting_get_json("Dyn"), nullptr);
  EXPECT_STREQ(tpis_last_error(), "setting 'Dyn' has a runtime key the generator could not resolve");
  EXPECT_EQ(tpis_setting_set_json("Old", "\"x\""), -7);
  EXPECT_STREQ(tpis_last_error(), "setting 'Old' has a runtime key the generator could not resolve");
  EXPECT_EQ(tpis_setting_get_json("Nope"), nullptr);
  EXPECT_STREQ(tpis_last_error(), "no setting named 'Nope' in the schema");
  EXPECT_EQ(tpis_setting_get_json(nullptr), nullptr);
  EXPECT_STREQ(tpis_last_error(), "name is NULL");
}

TEST_F(TpisSchema, SetChecksJsonTypes) {
  ASSERT_EQ(tpis_schema_load(kManifest), 0);
  // The i64 limits are exact: -9223372036854775808 is stored, while 9223372036854775808, one above
  // the maximum, is refused and not clamped. 5.0 is no integer here, but the f64 setting accepts
  // the integer 2. Unquoted fr fails earlier, as invalid JSON, with -7 instead of -3.
  struct {
    const char* name;
    const char* json;
    int rc;
    const char* msg;
  } cases[] = {
      {"Volume", "5", 0, ""},
      {"Volume", "-9223372036854775808", 0, ""},
      {"Volume", "9223372036854775808", -3, "setting 'Volume' is i64; value has the wrong JSON type"},
      {"Volume", "5.0", -3, "setting 'Volume' is i64; value has the wrong JSON type"},
      {"Volume", "\"5\"", -3, "setting 'Volume' is i64; value has the wrong JSON type"},
      {"Cache", "7", 0, ""},
      {"Cache", "7.5", -3, "setting 'Cache' is timespan_ms; value has the wrong JSON type"},
      {"Speed", "2", 0, ""},
      {"Speed", "true", -3, "setting 'Speed' is f64; value has the wrong JSON type"},
      {"Dark", "false", 0, ""},
      {"Dark", "0", -3, "setting 'Dark' is bool; value has the wrong JSON type"},
      {"Subs", "true", 0, ""},
      {"Lang", "\"fr\"", 0, ""},
      {"Lang", "null", -3, "setting 'Lang' is string; value has the wrong JSON type"},
      {"Lang", "fr", -7, "value is not JSON"},
      {"Lang", "\"a\\u0000b\"", -7, "value contains a NUL byte"},
      {"Lang", nullptr, -7, "json_value is NULL"},
      {"IsFast", "true", -7, "setting 'IsFast' is read-only in the C# (a derived view of key 'mode')"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + S(c.json));
    EXPECT_EQ(tpis_setting_set_json(c.name, c.json), c.rc);
    // Successful cases expect an empty message even right after a failing one, so a good write
    // must clear the last error.
    EXPECT_STREQ(tpis_last_error(), c.msg);
  }
  // The refused writes came after the good ones, so finding INT64_MIN and 7 shows that a refusal
  // leaves the stored value alone.
  int64_t i = 0;
  EXPECT_EQ(tpis_get_i64(0, "audio", "vol", &i), 0);
  EXPECT_EQ(i, INT64_MIN);
  EXPECT_EQ(tpis_get_i64(0, "net", "cache", &i), 0);
  EXPECT_EQ(i, 7);
  double d = 0;
  // Speed is roaming, so its value is in scope 1.
  EXPECT_EQ(tpis_get_f64(1, "audio", "speed", &d), 0);
  EXPECT_EQ(d, 2.0);
  const char* s = nullptr;
  EXPECT_EQ(tpis_get_str(0, "ui", "subs", &s), 0);
  // JSON true was converted to the text "True", as the row's stored_as asks.
  EXPECT_STREQ(s, "True");
  EXPECT_EQ(tpis_get_str(0, "ui", "lang", &s), 0);
  EXPECT_STREQ(s, "fr");
  // The value was written as 2 but is read back as 2.0, because it is stored as a double.
  EXPECT_EQ(get("Speed"), "{\"value\":2.0,\"source\":\"stored\",\"type\":\"f64\",\"scope\":\"roaming\"}");
  // Setting replaces a stored value of another type.
  tpis_set_str(0, "ui", "dark", "x");
  EXPECT_EQ(tpis_setting_set_json("Dark", "true"), 0);
  int b = 0;
  EXPECT_EQ(tpis_get_bool(0, "ui", "dark", &b), 0);
  EXPECT_EQ(b, 1);
}
