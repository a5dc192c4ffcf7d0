/*
 * Checks how the accessors turn members of the current datagram into integers, text, times and
 * list entries. Each test loads a status body and reads it back, with most of the interest in
 * values of the wrong type, missing members and numbers at the edge of a range. The accessors
 * report trouble through their return value, commonly -1, 0 or null depending on the field. Text
 * answers share one buffer, so a pointer lasts only until the next such call.
 */
#include <cstring>
#include <string>

#include "support.h"

namespace {

class TprcFields : public Tprc {
 protected:
  // Wraps the members in a body for command 19, which needs no arming, and drops the comma when
  // there are none. A failed ASSERT returns from this helper alone; the calling test carries on.
  void load(const std::string& members) {
    std::string body = "{\"Command\":19" + (members.empty() ? "" : "," + members) + "}";
    ASSERT_EQ(decode(body), 0) << body;
  }
};

// Gives null a visible form, so a missing field compares unequal to an empty one and no
// std::string is built from a null pointer.
std::string str(const char* s) { return s ? s : "<null>"; }

TEST_F(TprcFields, ScalarRules) {
  struct Case {
    const char* members;
    // State needs an integer literal: 3.0 reads as 0, text and null as -1, and 4294967299, which
    // is 2^32 + 3, keeps its low 32 bits and reads as 3. Volume is scaled by 1000 and rounded with
    // halves away from zero: 0.4567 gives 457, 0.0015 gives 2 and -0.0005 gives -1. A numeric flag
    // is cut to a whole number first, so 0.5 counts as off.
    int state, volume, muted;
    // Fractions are cut off, negatives become 0 and 1e300 stops at UINT64_MAX. The value passes
    // through a double, whose 53 bits cannot hold 2^54 + 1, so 18014398509481985 comes back one
    // lower.
    uint64_t position;
  } cases[] = {
      {R"("State":3,"Volume":0.4567,"IsMuted":1,"Position":1234.9)", 3, 457, 1, 1234},
      {R"("State":3.0,"Volume":1,"IsMuted":0,"Position":-5)", 0, 1000, 0, 0},
      {R"("State":"3","Volume":"1","IsMuted":0.5,"Position":"9")", -1, -1, 0, 0},
      {R"("State":-2,"Volume":0.5,"IsMuted":"yes","Position":7)", -2, 500, -1, 7},
      {R"("State":4294967299,"Volume":-0.0005,"IsMuted":true,"Position":1e300)", 3, -1, 1, UINT64_MAX},
      {R"("State":null,"Volume":0.0015,"IsMuted":false,"Position":18014398509481985)", -1, 2, 0,
       18014398509481984ull},
      {"", -1, -1, -1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.members);
    load(c.members);
    EXPECT_EQ(tprc_state(), c.state);
    EXPECT_EQ(tprc_volume_permille(), c.volume);
    EXPECT_EQ(tprc_is_muted(), c.muted);
    EXPECT_EQ(tprc_position(), c.position);
  }
}

TEST_F(TprcFields, NoCurrentDatagram) {
  load(R"("State":1,"Uri":"u","PlayList":[{}])");
  // A body that fails to parse clears the loaded one, so the accessors below must give their
  // defaults and not the old values.
  ASSERT_EQ(decode("{"), 4);
  EXPECT_EQ(tprc_state(), -1);
  EXPECT_EQ(tprc_uri(), nullptr);
  EXPECT_EQ(tprc_playlist_count(), 0);
  EXPECT_EQ(tprc_contract_level(), 0);
  EXPECT_EQ(tprc_position(), 0u);
  EXPECT_EQ(tprc_volume_permille(), -1);
  EXPECT_EQ(tprc_is_locked(), -1);
  EXPECT_EQ(tprc_progress_present(), 0);
  EXPECT_EQ(tprc_decode_status_field("SystemDecodeForFile"), -1);
  EXPECT_STREQ(tprc_last_error(), "ERR_JSON");  // accessors leave the last error alone
}

TEST_F(TprcFields, TextRuleAndSharedBuffer) {
  // tprc_device_code() reads the key in exactly this spelling.
  load(R"("Uri":null,"IMDbID":7,"Poster":{"a":[1,2.5]},"DeivceCode":"dev","ContractLevel":3.0,"Rate":2)");
  EXPECT_EQ(tprc_uri(), nullptr);
  // Members that are not strings come back as their JSON text; null alone counts as missing.
  EXPECT_STREQ(tprc_imdb_id(), "7");
  EXPECT_STREQ(tprc_poster(), R"({"a":[1,2.5]})");
  const char* first = tprc_device_code();
  EXPECT_STREQ(first, "dev");
  // Called just for its side effect on the buffer that first points into. Callers who need two
  // texts at once must copy the first.
  tprc_imdb_id();
  EXPECT_STREQ(first, "7");  // one buffer for every text answer
  EXPECT_EQ(tprc_contract_level(), 0);
  EXPECT_EQ(tprc_rate_permille(), 2000);
  load(R"("ContractLevel":12,"Open":5,"Effect":2.5,"Decode":"1","IsLocked":true,"IsFullScreen":2)");
  // A plain 12 is taken, whereas the 3.0 above read as 0.
  EXPECT_EQ(tprc_contract_level(), 12);
  EXPECT_EQ(tprc_open_id(), 5);
  EXPECT_EQ(tprc_effect_id(), 0);
  EXPECT_EQ(tprc_decode_id(), -1);
  EXPECT_EQ(tprc_is_locked(), 1);
  EXPECT_EQ(tprc_is_fullscreen(), 1);
  std::string long_text(9000, 'x');
  load("\"Uri\":\"" + long_text + "\"");
  // Longer text is cut: 8191 characters and the terminating NUL fill 8192 bytes.
  EXPECT_EQ(std::strlen(tprc_uri()), 8191u);
}

// Times read as an optional minus, optional days with a dot, then hh:mm:ss and an optional
// fraction. So 2.03:04:05 is 172800 + 10800 + 240 + 5 = 183845 seconds. Hours may reach 24 but not
// three digits, minutes and seconds stay below 60, and digits past the millisecond are dropped.
// Text that does not fit gives -1.
TEST_F(TprcFields, Progress) {
  struct Case {
    const char* text;
    int64_t ms;
  } cases[] = {
      {"0.00:01:30.5000000", 90500}, {"01:30:00", 5400000},    {"-00:00:01.25", -1250},
      {"2.03:04:05", 183845000},     {"24:00:00", 86400000},   {"00:60:00", -1},
      {"00:00:60", -1},              {"100:00:00", -1},        {"", -1},
      {"-", -1},                     {"1:2", -1},              {"x.00:00:01", -1},
      {"00:00:01x", -1},             {"-0.00:00:01.2500000", -1250}, {"00:00:00.123456789", 123},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The same text goes into both members, so both accessors must parse alike.
    load(std::string(R"("Progress":{"Duration":")") + c.text + R"(","Current":")" + c.text + "\"}");
    EXPECT_EQ(tprc_progress_present(), 1);
    EXPECT_EQ(tprc_progress_duration_ms(), c.ms);
    EXPECT_EQ(tprc_progress_current_ms(), c.ms);
  }
  load(R"("Progress":{"Duration":5400,"CurrentTime":"1:00","RemainTime":null})");
  // A bare number is not taken as a duration; the value has to be text.
  EXPECT_EQ(tprc_progress_duration_ms(), -1);
  EXPECT_EQ(tprc_progress_current_ms(), -1);
  // The text accessor hands back CurrentTime unparsed, even where the millisecond accessor has no
  // answer.
  EXPECT_STREQ(tprc_progress_current_text(), "1:00");
  EXPECT_EQ(tprc_progress_remain_text(), nullptr);
  load(R"("Progress":[1])");
  EXPECT_EQ(tprc_progress_present(), 0);
  EXPECT_EQ(tprc_progress_duration_ms(), -1);
  EXPECT_EQ(tprc_progress_current_text(), nullptr);
}

TEST_F(TprcFields, ListsAndObjects) {
  load(R"("PlayList":[{"Name":"a","IMDb":{"Title":"T","Year":1999}},{"Name":"b","IMDb":3}],)"
       R"("Recents":[{"Uri":"r"}],"Folders":[{"Name":"f","HasSubFolder":true},{"HasSubFolder":1}],)"
       R"("AudioTracks":[{"DisplayName":"en","Index":2},{"Index":2.0}],"SubtitleTracks":[{"DisplayName":"de","Index":5}],)"
       R"("EffectStatus":[{"Effect":3,"IsOn":true},{"Effect":1.0,"IsOn":1,"X":"y"},{"Effect":"e"}],)"
       R"("DecodeStatus":{"ForceDecodeVideoForFile":true,"SystemDecodeForFile":1},)"
       R"("Item":{"Uri":"i","IMDb":{"imdbID":"tt1"}},"Folder":{"Path":"/p"},)"
       R"("AudioTrack":{"DisplayName":"sel","Index":1},"SubtitleTrack":{"DisplayName":"s"})");
  EXPECT_EQ(tprc_playlist_count(), 2);
  EXPECT_EQ(str(tprc_playlist_field(0, "Name")), "a");
  // A dot in the name steps into a nested object. Where the outer member is no object, as in entry
  // 1, the result is null.
  EXPECT_EQ(str(tprc_playlist_field(0, "IMDb.Title")), "T");
  EXPECT_EQ(str(tprc_playlist_field(0, "IMDb.Year")), "1999");
  EXPECT_EQ(str(tprc_playlist_field(0, "IMDb")), R"({"Title":"T","Year":1999})");
  EXPECT_EQ(str(tprc_playlist_field(1, "IMDb.Title")), "<null>");
  EXPECT_EQ(str(tprc_playlist_field(2, "Name")), "<null>");
  EXPECT_EQ(str(tprc_playlist_field(-1, "Name")), "<null>");
  EXPECT_EQ(str(tprc_playlist_field(0, nullptr)), "<null>");
  EXPECT_EQ(tprc_recents_count(), 1);
  EXPECT_EQ(str(tprc_recents_field(0, "Uri")), "r");
  EXPECT_EQ(tprc_folders_count(), 2);
  EXPECT_EQ(str(tprc_folder_name(0)), "f");
  EXPECT_EQ(str(tprc_folder_name(1)), "<null>");
  EXPECT_EQ(tprc_folder_has_subfolder(0), 1);
  // Here the flag must be a JSON boolean: the number 1 is refused, though IsMuted accepts it.
  EXPECT_EQ(tprc_folder_has_subfolder(1), -1);
  EXPECT_EQ(tprc_folder_has_subfolder(2), -1);
  EXPECT_EQ(tprc_audio_track_count(), 2);
  EXPECT_EQ(str(tprc_audio_track_name(0)), "en");
  EXPECT_EQ(tprc_audio_track_index(0), 2);
  // An index written as 2.0 reads as 0, while an entry beyond the list gives -1.
  EXPECT_EQ(tprc_audio_track_index(1), 0);
  EXPECT_EQ(tprc_audio_track_index(2), -1);
  EXPECT_EQ(tprc_subtitle_track_count(), 1);
  EXPECT_EQ(str(tprc_subtitle_track_name(0)), "de");
  EXPECT_EQ(tprc_subtitle_track_index(0), 5);
  EXPECT_EQ(tprc_effect_status_count(), 3);
  EXPECT_EQ(str(tprc_effect_status_field(0, "IsOn")), "true");
  EXPECT_EQ(str(tprc_effect_status_field(0, "Effect")), "3");
  // Known members are checked by type: IsOn given as 1 is null, Effect given as 1.0 becomes "0"
  // and Effect given as text is null. The unknown member X passes through as it is.
  EXPECT_EQ(str(tprc_effect_status_field(1, "IsOn")), "<null>");
  EXPECT_EQ(str(tprc_effect_status_field(1, "Effect")), "0");
  EXPECT_EQ(str(tprc_effect_status_field(1, "X")), "y");
  EXPECT_EQ(str(tprc_effect_status_field(2, "Effect")), "<null>");
  EXPECT_EQ(tprc_decode_status_field("ForceDecodeVideoForFile"), 1);
  EXPECT_EQ(tprc_decode_status_field("SystemDecodeForFile"), -1);
  EXPECT_EQ(tprc_decode_status_field("ForceDecodeAudioForFile"), -1);
  EXPECT_EQ(tprc_decode_status_field(nullptr), -1);
  EXPECT_EQ(str(tprc_item_field("Uri")), "i");
  EXPECT_EQ(str(tprc_item_field("IMDb.imdbID")), "tt1");
  EXPECT_EQ(str(tprc_folder_field("Path")), "/p");
  EXPECT_EQ(str(tprc_audio_track_field("Index")), "1");
  EXPECT_EQ(str(tprc_subtitle_track_field("DisplayName")), "s");
  EXPECT_EQ(str(tprc_subtitle_track_field("Index")), "<null>");
  // Containers of the wrong kind count as empty lists or missing objects, and the body as a whole
  // still decodes.
  load(R"("PlayList":{"a":1},"Item":[1],"Folders":"x")");
  EXPECT_EQ(tprc_playlist_count(), 0);
  EXPECT_EQ(tprc_folders_count(), 0);
  EXPECT_EQ(str(tprc_item_field("a")), "<null>");
}

}  // namespace
