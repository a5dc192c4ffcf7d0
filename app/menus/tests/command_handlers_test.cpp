/*
 * Runs the player's menu commands by name against a fake player, desktop and store, and checks the
 * result code, the message and the host calls they make. Most tests hand rows to table(), which
 * rebuilds the fixture for each row; tests that need state to last from one command to the next
 * call run() directly. In the rows 0 is success and -3 a refusal or failure. The last test checks
 * the two number parsers without the fixture.
 */
#include <gtest/gtest.h>

#include <functional>

#include "command_fakes.h"
#include "menu_fakes.h"
#include "player_command_handlers.h"
#include "player_commands.h"
#include "tp_testsupport.h"

using namespace tpmenus;
using tpmenus_test::FakeCommandHost;
using tpmenus_test::FakeHost;
using tpmenus_test::FakeShell;
using tpmenus_test::ManualClock;

namespace {

// One command call and its full outcome. An empty calls string is a check too: it says the command
// made no recorded host call.
struct Row {
  std::string parameter;
  int32_t code;
  std::string message;
  std::string calls;  // the host calls, "; "-joined
  // Runs after the reset and before the command, to set up the state the row needs; table() skips
  // it when null.
  std::function<void(FakeCommandHost &, PlayerMenuState &)> before = nullptr;
  // The menu section the command is invoked from; some track commands choose their target by it.
  std::string section = "";
};

// Two fakes stand behind the code: menuHost serves the menu state and host serves the commands.
// Their stores are separate, so a test in which both matter has to set both.
struct MenusCommandHandlers : ::testing::Test {
  ManualClock *clock = nullptr;
  std::unique_ptr<FakeShell> shell;
  FakeHost menuHost;
  FakeCommandHost host;

  void SetUp() override { fresh(); }
  // The installed pointer leads to host, a member of this fixture, so it is withdrawn before the
  // fixture is destroyed.
  void TearDown() override { installPlayerCommands(nullptr); }

  // Withdraws the commands' host first and installs it again last, so no command host is in place
  // while the shell, the menu state and the fakes are being replaced.
  void fresh() {
    installPlayerCommands(nullptr);
    shell = std::make_unique<FakeShell>(clock);
    // Replaced before attach(), which loads the toggles from this host and installs its hooks
    // there; a later assignment would overwrite what attach() had set up.
    menuHost = FakeHost();
    shell->menu().attach(&menuHost);
    // A pinned result: a change to what startHandlers() registers may need a new number here. A
    // failure leaves fresh() only, so a table would go on with no command host installed.
    ASSERT_EQ(startHandlers(*shell), 39);
    host = FakeCommandHost();
    installPlayerCommands(&host);
  }

  // Invokes the command without a template node and with notices off, so the outcome is judged by
  // the returned code and message.
  MenuHandlerResult run(const std::string &name, const std::string &parameter, const std::string &section = "") {
    return invokeMenuHandler(*shell, name, parameter, nullptr, section, false);
  }

  // An empty list gives an empty string, which is what rows without host calls expect.
  static std::string joined(const std::vector<std::string> &v) {
    std::string s;
    for (const auto &c : v) s += (s.empty() ? "" : "; ") + c;
    return s;
  }

  // Each row starts from a fresh player, desktop, store and menu state.
  void table(const std::string &name, const std::vector<Row> &rows) {
    for (const auto &row : rows) {
      // Names the command and its parameter in each failure message, since all rows share the same
      // checks below.
      SCOPED_TRACE(name + " '" + row.parameter + "'");
      fresh();
      // host is already installed at this point, so fields changed here are what the command
      // reads.
      if (row.before) row.before(host, shell->menu());
      // Drops anything the before step logged, so that the row compares the command's own calls.
      host.calls.clear();
      MenuHandlerResult r = run(name, row.parameter, row.section);
      EXPECT_EQ(r.code, row.code);
      EXPECT_EQ(r.message, row.message);
      EXPECT_EQ(joined(host.calls), row.calls);
    }
  }
};

TEST_F(MenusCommandHandlers, Loop) {
  auto ab = [](bool on) {
    return [on](FakeCommandHost &, PlayerMenuState &m) {
      m.loopA = 10;
      m.loopB = 20;
      m.loopABEnabled = on;
    };
  };
  table("LoopCommand", {
                           {"Loop.Current", 0, "Loop: Loop Current", ""},
                           {"Loop.Current", 0, "Loop: Loop Current \u00B7 A-B 10.0\u201320.0s", "", ab(true)},
                           {"Loop.Shuffling", 0, "Loop: Shuffle", ""},
                           {"Loop.ToggleAB", 0, "A-B loop on (10.0s \u2013 20.0s)", "", ab(false)},
                           {"Loop.ToggleAB", 0, "A-B loop off", "",
                            [](FakeCommandHost &, PlayerMenuState &m) { m.loopA = 10; }},
                           {"Loop.Reset", 0, "A-B loop cleared", "", ab(true)},
                           {"loop.off", -3, "not implemented: loop mode loop.off", ""},
                           {"", -3, "not implemented: loop mode ", ""},
                       });
}

// A plain number is a change in percentage points: 10 takes 0.5 to 0.6. The values -1 and 0 are
// exceptions that choose the channel, and 0 also unmutes. up from 0.95 and down from 0.05 end at
// the limits. +1e300 is finite and is therefore clamped to 100%, while nan, the infinities and
// numbers with blanks around them are refused without a host call.
TEST_F(MenusCommandHandlers, Sound) {
  auto at = [](double v, bool muted = false) {
    return [v, muted](FakeCommandHost &h, PlayerMenuState &) {
      h.vol = v;
      h.muted = muted;
    };
  };
  table("SoundCommand",
        {
            {"MUTE", 0, "Muted", "setMuted 1"},
            {"sound.mute", 0, "Unmuted (50%)", "setMuted 0", at(0.5, true)},
            {"up", 0, "Volume 100%", "setVolume 1", at(0.95)},
            {"down", 0, "Volume 0%", "setVolume 0", at(0.05)},
            {"-1", 0, "Channel: Left \u00B7 Volume 50%", ""},
            {"0", 0, "Channel: Default \u00B7 Volume 50%", "unmuteRenderer", at(0.5, true)},
            {"10", 0, "Channel: Default \u00B7 Volume 60%", "setVolume 0.6"},
            {"+1e300", 0, "Channel: Default \u00B7 Volume 100%", "setVolume 1"},
            {"balance", -3, "not implemented: audio command balance", ""},
            {"nan", -3, "not implemented: audio command nan", ""},
            {"inf", -3, "not implemented: audio command inf", ""},
            {"-inf", -3, "not implemented: audio command -inf", ""},
            {" 10", -3, "not implemented: audio command  10", ""},
            {"10 ", -3, "not implemented: audio command 10 ", ""},
        });
}

// slower and faster move along the player's steps, so faster from 1.75 gives 2. A number sets the
// rate directly, after a PlaybackRate. prefix, a trailing x or a leading multiplication sign is
// taken off. The rates 0.2 and 5 are refused rather than pulled to the nearest allowed value.
TEST_F(MenusCommandHandlers, Rate) {
  auto at = [](double r) { return [r](FakeCommandHost &h, PlayerMenuState &) { h.rateValue = r; }; };
  table("PlaybackRateCommand", {
                                   {"slower", 0, "Speed 0.75\u00D7", "stepRate -1"},
                                   {"faster", 0, "Speed 2\u00D7", "stepRate 1", at(1.75)},
                                   {"PlaybackRate.Add", 0, "Speed 1.25\u00D7", "stepRate 1"},
                                   {"1.25", 0, "Speed 1.25\u00D7", "setRate 1.25"},
                                   {"PlaybackRate.1.5x", 0, "Speed 1.5\u00D7", "setRate 1.5"},
                                   {"\u00D72", 0, "Speed 2\u00D7", "setRate 2"},
                                   {"NORMAL", 0, "Speed 1\u00D7", "setRate 1"},
                                   {"0.2", -3, "not implemented: playback rate 0.2", ""},
                                   {"5", -3, "not implemented: playback rate 5", ""},
                                   {"nan", -3, "not implemented: playback rate nan", ""},
                                   {"", -3, "not implemented: playback rate ", ""},
                               });
}

// These commands change the menu state's presentation and not the player, hence the empty call
// strings throughout.
TEST_F(MenusCommandHandlers, PictureAndEffect) {
  // The Stretch. prefix may be left out: both spellings of 16:9 give the same result.
  table("StretchCommand", {
                              {"Stretch.16:9", 0, "Stretch: 16:9", ""},
                              {"16:9", 0, "Stretch: 16:9", ""},
                              {"stretch.fill", -3, "not implemented: stretch stretch.fill", ""},
                          });
  // The angle is held as a turn to the right, so one left turn from 0 reads 270 degrees. None has
  // to clear both flips as well as the rotation, or the message could not say none.
  table("FlipCommand", {
                           {"RotationX.Left90", 0, "Transform: 270\u00B0", ""},
                           {"RotationX.None", 0, "Transform: none", "",
                            [](FakeCommandHost &, PlayerMenuState &m) {
                              m.presentation.rotation = 90;
                              m.presentation.flipX = m.presentation.flipY = true;
                            }},
                           {"RotationX.Z", -3, "not implemented: transform RotationX.Z", ""},
                       });
  // The effect name is matched without regard to case and works as a switch: it clamps HDR at
  // first and enables it again when hdrDisabled is already set.
  table("EffectCommand", {
                             {"effect.disablehdr", 0, "HDR clamped to SDR", ""},
                             {"Effect.DisableHDR", 0, "HDR enabled", "",
                              [](FakeCommandHost &, PlayerMenuState &m) { m.presentation.hdrDisabled = true; }},
                             {"Effect.Sharpen", -3, "not implemented: video effect Effect.Sharpen", ""},
                         });
  // Four right turns come back to none, and the state is kept between calls.
  fresh();
  // Called directly because table() would reset the rotation before each row. Three turns give
  // 270; the one below reaches 360, which has to be stored as 0.
  for (int i = 0; i < 3; ++i) run("FlipCommand", "RotationX.Right90");
  EXPECT_EQ(run("FlipCommand", "RotationX.Right90").message, "Transform: none");
  EXPECT_EQ(shell->menu().presentation.rotation, 0);
}

// Checks that these commands report what the desktop or the decoder setting really is, not what
// was last asked for.
TEST_F(MenusCommandHandlers, WindowScreenshotDecoder) {
  // The message comes from the desktop's state after the toggle. Stored modes such as pip or a
  // stale fullscreen do not steer it, and without a window the toggle has no effect, so the answer
  // is windowed.
  table("ToggleFullScreenModeCommand",
        {
            {"", 0, "Window: fullscreen", "toggleFullScreen"},
            {"", 0, "Window: fullscreen", "toggleFullScreen",
             [](FakeCommandHost &, PlayerMenuState &m) { m.windowMode = "pip"; }},
            // Left full screen by a double click: the mode follows the window, not the last command.
            {"", 0, "Window: fullscreen", "toggleFullScreen",
             [](FakeCommandHost &, PlayerMenuState &m) { m.windowMode = "fullscreen"; }},
            {"", 0, "Window: windowed", "toggleFullScreen",
             [](FakeCommandHost &h, PlayerMenuState &) { h.hasWindow = false; }},
        });
  // The direction is taken from the desktop's isFloating(): when the window already floats, the
  // command asks for setFloating 0.
  table("CompactOverlayCommand",
        {
            {"", 0, "Compact Overlay: Always on Top", "setFloating 1"},
            {"", 0, "Compact Overlay: Off", "setFloating 0",
             [](FakeCommandHost &h, PlayerMenuState &) { h.floating = true; }},
        });
  // A shot with neither path nor error means there was no frame. On success the message gives the
  // file name without its folder, and a write error is passed on word for word. The host is asked
  // in all three cases.
  table("ScreenshotCommand",
        {
            {"", -3, "no video frame to capture", "saveScreenshot"},
            {"", 0, "Saved clip 0-01.png", "saveScreenshot",
             [](FakeCommandHost &h, PlayerMenuState &) { h.shot.path = "/home/u/Pictures/clip 0-01.png"; }},
            {"", -3, "cannot write /ro/x.png: Permission denied", "saveScreenshot",
             [](FakeCommandHost &h, PlayerMenuState &) { h.shot.error = "cannot write /ro/x.png: Permission denied"; }},
        });
  // Software decoding is already on here, so Decode.Video has nothing to change: it reports
  // success without calling the host again.
  auto sw = [](FakeCommandHost &h, PlayerMenuState &) { h.forceSW = true; };
  table("DecodeCommand", {
                             {"Decode.Video", 0, "Decoder: FFmpeg SW (force_sw)", "setForceSoftwareDecode 1"},
                             {"Decode.Video", 0, "Decoder: FFmpeg SW (force_sw)", "", sw},
                             {"Decode.System", 0, "Decoder: automatic (FFmpeg SW)", "setForceSoftwareDecode 0", sw},
                             {"Decode.Audio", 0, "Decoder: System audio PCM", ""},
                             {"decode.video", -3, "not implemented: decoder decode.video", ""},
                         });
}

TEST_F(MenusCommandHandlers, FullScreenStateFollowsTheDesktop) {
  // Entered by double click, then the command: it leaves full screen and says so.
  followFullScreen(shell->menu(), true);
  // followFullScreen() changes the menu state alone. The fake desktop must be set beside it, or
  // the command below would toggle from windowed and enter full screen instead of leaving it.
  host.fullScreen = true;
  EXPECT_EQ(shell->menu().windowMode, "fullscreen");
  EXPECT_EQ(run("ToggleFullScreenModeCommand", "").message, "Window: windowed");
  // Escape while in full screen.
  run("ToggleFullScreenModeCommand", "");
  followFullScreen(shell->menu(), false);
  host.fullScreen = false;
  EXPECT_EQ(shell->menu().windowMode, "windowed");
  // Leaving full screen keeps the compact overlay's mode.
  shell->menu().windowMode = "pip";
  followFullScreen(shell->menu(), false);
  EXPECT_EQ(shell->menu().windowMode, "pip");
}

// Covers the choice of subtitle and audio tracks by index, by word and by cycling, and the
// difference between text that is no index and an index that no stream has.
TEST_F(MenusCommandHandlers, Tracks) {
  auto refs = [](FakeCommandHost &h, PlayerMenuState &) {
    h.subs = {{2, "English (srt)"}, {3, "French"}};
  };
  // The section picks the target: CM_SecondarySubtitle sends the index to the secondary track,
  // CM_Subtitle or no section to the primary one. The whole text must be an index, so ' 2', '2a'
  // and a number too big for 64 bits are refused as such. 7 does parse and is refused because no
  // stream has it. Neither kind of refusal reaches the player.
  table("SelectSubtitleCommand",
        {
            {"2", 0, "Secondary subtitle: English (srt)", "selectSecondary 2", refs, "CM_SecondarySubtitle"},
            {"2", 0, "Subtitle: English (srt)", "selectSubtitle 2", refs, "CM_Subtitle"},
            {"+2", 0, "Subtitle: English (srt)", "selectSubtitle 2", refs},
            {" 2", -3, "not implemented: subtitle selection requires a stream index (template passed ' 2')", "", refs},
            {"2a", -3, "not implemented: subtitle selection requires a stream index (template passed '2a')", "", refs},
            {"", -3, "not implemented: subtitle selection requires a stream index (template passed '')", ""},
            {"99999999999999999999", -3,
             "not implemented: subtitle selection requires a stream index (template passed '99999999999999999999')", ""},
            {"OFF", 0, "Subtitles off", "selectSubtitle -1"},
            {"-1", 0, "Secondary subtitle off", "selectSecondary -1", nullptr, "CM_SecondarySubtitle"},
            {"7", -3, "not implemented: subtitle stream 7 not found", "", refs},
            {"cycle", 0, "No subtitle tracks", "cycleSubtitle"},
            {"next", 0, "Subtitle: Off", "cycleSubtitle",
             [&](FakeCommandHost &h, PlayerMenuState &m) {
               refs(h, m);
               // Starting from the last track makes the next step off; a start from 2 would give
               // French instead.
               h.subSel = 3;
             }},
        });
  // Blanks and quotes around the word are stripped before it is read. Both rows switch a track off
  // by selecting -1, each through its own host call.
  table("CloseSubtitleCommand", {
                                    {" \"Secondary\" ", 0, "Secondary subtitle off", "selectSecondary -1"},
                                    {"primary", 0, "Subtitles off", "selectSubtitle -1"},
                                });
  // The second stream gets channels and a sample rate because its message lists them: ac3 6ch
  // 48000Hz [fra].
  auto two = [](FakeCommandHost &h, PlayerMenuState &) {
    h.audio = {tpmenus_test::stream(1, "audio", "aac", "eng"), tpmenus_test::stream(2, "audio", "ac3", "fra")};
    h.audio[1].channels = 6;
    h.audio[1].sampleRate = 48000;
    h.audioSel = 1;
  };
  // The first row has no tracks at all: the fake's cycleAudio() logs the call and answers nullopt,
  // which is reported as a single track and still counts as success.
  table("SelectSoundTrackCommand",
        {
            {"next", 0, "Single audio track", "cycleAudio"},
            {"next", 0, "Audio track #2", "cycleAudio", two},
            {"2", 0, "Audio: ac3 6ch 48000Hz [fra]", "selectAudio 2", two},
            {"5", -3, "not implemented: audio stream 5 not found", "", two},
            {"x", -3, "not implemented: audio selection requires a stream index (template passed 'x')", "", two},
        });
}

// Messages are in milliseconds and host calls in seconds. A signed value changes the present
// delay, so -40ms from 0.1 s gives 0.06 s, while set:250ms and a bare 250MS replace it. Results
// are held within 600 s either way. 1e400 is too big for a double and is refused like nan and the
// infinities, whereas 1e30 is finite and only held at the edge.
TEST_F(MenusCommandHandlers, Delays) {
  auto at = [](double s) { return [s](FakeCommandHost &h, PlayerMenuState &) { h.subDelay = s; }; };
  table("SubtitleDelayCommand",
        {
            {"delay.+0.1", 0, "Subtitle delay +100 ms", "setSubtitleDelay 0.1"},
            {" reset ", 0, "Subtitle delay 0 ms", "setSubtitleDelay 0", at(1)},
            {"set:250ms", 0, "Subtitle delay +250 ms", "setSubtitleDelay 0.25"},
            {"250MS", 0, "Subtitle delay +250 ms", "setSubtitleDelay 0.25"},
            {"-40ms", 0, "Subtitle delay +60 ms", "setSubtitleDelay 0.06", at(0.1)},
            {"audio.-0.1", 0, "Audio delay -100 ms", "setAudioDelay -0.1"},
            // Beyond the engine's range: held at its edge.
            {"1e30ms", 0, "Subtitle delay +600000 ms", "setSubtitleDelay 600"},
            {"-700000ms", 0, "Subtitle delay -600000 ms", "setSubtitleDelay -600"},
            {"set:infms", -3, "not implemented: subtitle delay set:infms", ""},
            {"nanms", -3, "not implemented: subtitle delay nanms", ""},
            {"+infms", -3, "not implemented: subtitle delay +infms", ""},
            {"1e400ms", -3, "not implemented: subtitle delay 1e400ms", ""},
            {"set: 5ms", -3, "not implemented: subtitle delay set: 5ms", ""},
            {"ms", -3, "not implemented: subtitle delay ms", ""},
            {"delay.+0.2", -3, "not implemented: subtitle delay delay.+0.2", ""},
        });
  // Steps add to what the player published.
  fresh();
  EXPECT_EQ(run("SubtitleDelayCommand", "delay.+0.1").message, "Subtitle delay +100 ms");
  EXPECT_EQ(run("SubtitleDelayCommand", "delay.+0.1").message, "Subtitle delay +200 ms");
  // In doubles 0.1 + 0.1 + 0.1 comes to slightly more than 0.3, and the message must still read a
  // whole 300 ms.
  EXPECT_EQ(run("SubtitleDelayCommand", "delay.+0.1").message, "Subtitle delay +300 ms");
}

// Covers loading a subtitle file and the commands that open a sheet. Loading ends in one of three
// ways: the file is added, the player refuses it, or the picker is opened because there is no
// usable path.
TEST_F(MenusCommandHandlers, SubtitleFilesAndSheets) {
  tp_test::TempDir dir("cmds");
  // The file has to exist on disk: a path that leads nowhere, such as missing.srt below, opens the
  // picker and never reaches the player.
  std::string srt = dir.path + "/a.srt";
  FILE *f = std::fopen(srt.c_str(), "w");
  ASSERT_TRUE(f);
  std::fputs("1\n00:00:01,000 --> 00:00:02,000\nhi\n", f);
  std::fclose(f);
  // The path is trimmed, so the blanks and the line break in the first row do not reach the
  // player. When the player refuses the file, its own error text is the message, and a general one
  // stands in when that text is empty. Opening the picker is a success, not a failure.
  table("LoadSubtitleCommand",
        {
            {"  " + srt + "\n", 0, "Loaded external subtitle (#4)", "addExternalSubtitle " + srt,
             [](FakeCommandHost &h, PlayerMenuState &) { h.nextExternal = 4; }},
            {srt, -3, "failed to load subtitle", "addExternalSubtitle " + srt},
            {srt, -3, "unsupported subtitle", "addExternalSubtitle " + srt,
             [](FakeCommandHost &h, PlayerMenuState &) { h.menuError = "unsupported subtitle"; }},
            {"", 0, "Subtitle picker", "queueOpenSubtitle"},
            {dir.path + "/missing.srt", 0, "Subtitle picker", "queueOpenSubtitle"},
        });
  // The legacy name runs the same loader.
  table("subtitles", {{"", 0, "Subtitle picker", "queueOpenSubtitle"}});
  table("DowloadSubtitleCommand", {{"anything", 0, "Online Subtitles", "prepareSubtitleSearch"}});
  // table() leaves the state of its last row in place, so the sheet which that row opened can
  // still be checked here.
  EXPECT_EQ(shell->menu().activeSheet, PlayerSheet::subtitleDownload);
  fresh();
  EXPECT_EQ(run("subItem", "").message, "Subtitle Tracks");
  // The parameter makes no difference: both calls open the same sheet.
  EXPECT_EQ(run("subItem", "x").message, "Subtitle Tracks");
  EXPECT_EQ(shell->menu().activeSheet, PlayerSheet::subtitleTracks);
  EXPECT_EQ(run("OpenMediaInfoCommand", "").message, "Media Info");
  EXPECT_EQ(shell->menu().activeSheet, PlayerSheet::mediaInfo);
  EXPECT_EQ(run("OpenHardwareInfoCommand", "").message, "Hardware & Codec Info");
  EXPECT_EQ(shell->menu().activeSheet, PlayerSheet::hardwareInfo);
}

// The two commands know different switches. RememberLastPlaybackAudioTrack works under
// ToggleCommand and is refused by Toggle2Command; the playback overlay is the other way round.
TEST_F(MenusCommandHandlers, Toggles) {
  // The Toggle. prefix is optional. Known switches without a feature behind them are refused with
  // a reason of their own, while unknown names are repeated as they came.
  table("ToggleCommand",
        {
            {"Toggle.DisableSubtitleAutoSelectFeature", 0, "DisableSubtitleAutoSelectFeature = on", ""},
            {"RememberLastPlaybackAudioTrack", 0, "RememberLastPlaybackAudioTrack = on", ""},
            {"PreferEncodingForSubtitleSave", -3, "not implemented: subtitle save encoding", ""},
            {"Toggle.InteractiveMode", -3, "not implemented: interactive movie mode", ""},
            {"Toggle.Nope", -3, "not implemented: toggle Toggle.Nope", ""},
            {"PlaybackInfomationsJSON", -3, "not implemented: toggle PlaybackInfomationsJSON", ""},
        });
  // PlaybackInfomationsJSON is matched in exactly this spelling; the same word with an r added is
  // refused, so neither form can be corrected on one side alone.
  table("Toggle2Command",
        {
            {"Toggle2.PlaybackInfomationsJSON", 0, "Playback info overlay on", ""},
            {"PlaybackInformationsJSON", -3, "not implemented: toggle PlaybackInformationsJSON", ""},
            {"SubtitleAutoDownloadFeature", -3, "not implemented: automatic subtitle download (Task 3)", ""},
            {"RememberLastPlaybackAudioTrack", -3, "not implemented: toggle RememberLastPlaybackAudioTrack", ""},
        });
  // Both spellings flip one stored switch.
  fresh();
  run("ToggleCommand", "Toggle.DisableSubtitleAutoSelectFeature");
  EXPECT_EQ(run("ToggleCommand", "DisableSubtitleAutoSelectFeature").message, "DisableSubtitleAutoSelectFeature = off");
  // Read from menuHost, because the menu state saves its toggles through its own host and not
  // through the commands' host.
  EXPECT_FALSE(menuHost.storeBool("menu", "DisableSubtitleAutoSelectFeature"));
}

// The parameters start with a bracket that is not closed and are matched in that form and case.
// Clearing a scope reports how many keys it held and then reloads, in that order. Favourites are
// logged as target, name and kind: a file uses its title, a folder the last part of its path, so
// /share/tv is named tv. With both a local and a network folder open, the local one is taken.
TEST_F(MenusCommandHandlers, Misc) {
  // The state with a file open, without which the favourite commands for files refuse.
  auto open = [](FakeCommandHost &h, PlayerMenuState &) {
    h.url = "/media/a.mkv";
    h.titleText = "A";
  };
  table("MiscCommand",
        {
            {"(Misc.ClearLocalSettings", 0, "Cleared 3 local setting(s)", "clearScope local; reloadAfterClear local",
             [](FakeCommandHost &h, PlayerMenuState &) { h.local = {{"a", "1"}, {"b", "2"}, {"c", "3"}}; }},
            {"(Misc.ClearRoamingSettings", 0, "Cleared 0 roaming setting(s)",
             "clearScope roaming; reloadAfterClear roaming"},
            {"(Misc.ClearRecents", 0, "Cleared recent files", "clearRecents"},
            {"(Misc.RestartPlayback", 0, "Restarted playback at 0:00", "seek 0"},
            {"(Misc.ToggleFavorite", 0, "Added to Favourites", "toggleFavourite /media/a.mkv|A|file", open},
            {"(Misc.WhenOpenFileAddToFavorites", -3, "not implemented: favourites (no file is open)", ""},
            {"(Misc.WhenOpenFolderAddToFavorites", 0, "Folder added to Favourites",
             "toggleFavourite /home/u/Films|Films|folder",
             [](FakeCommandHost &h, PlayerMenuState &) {
               h.localDir = "/home/u/Films";
               h.networkDir = "/share/tv";
             }},
            {"(Misc.WhenOpenFolderAddToFavorites", 0, "Folder added to Favourites", "toggleFavourite /share/tv|tv|folder",
             [](FakeCommandHost &h, PlayerMenuState &) { h.networkDir = "/share/tv"; }},
            {"(Misc.WhenOpenFolderAddToFavorites", -3, "not implemented: favourites (no folder is open)", ""},
            // A save that fails is the command's failure, not its success.
            {"(Misc.ToggleFavorite", -3, "Favourites cannot be saved: local.json: No space left on device",
             "toggleFavourite /media/a.mkv|A|file",
             [open](FakeCommandHost &h, PlayerMenuState &m) {
               open(h, m);
               // The host call is still expected in this row: a save error changes the code and
               // the message, not the attempt.
               h.saveError = "local.json: No space left on device";
             }},
            {"(Misc.ClearRoamingSettings", -3, "Settings cannot be saved: roaming.json: Read-only file system",
             "clearScope roaming; reloadAfterClear roaming",
             [](FakeCommandHost &h, PlayerMenuState &) { h.saveError = "roaming.json: Read-only file system"; }},
            {"(Misc.OCRScreenText", -3, "not implemented: screen OCR", ""},
            {"(Misc.ExitApplicationIn30Minutes", -3, "not implemented: scheduled 30-minute exit", ""},
            {"(misc.restart", -3, "not implemented: misc (misc.restart", ""},
            {"", -3, "not implemented: misc ", ""},
        });
  fresh();
  open(host, shell->menu());
  // Both runs must share one host, so that the second finds the favourite the first one added;
  // rows in table() would each start with none.
  run("MiscCommand", "(Misc.ToggleFavorite");
  EXPECT_EQ(run("MiscCommand", "(Misc.ToggleFavorite").message, "Removed from Favourites");
}

TEST_F(MenusCommandHandlers, ClearLocalSettingsReloadsTheMenuSwitches) {
  run("ToggleCommand", "RememberLastPlaybackAudioTrack");
  ASSERT_TRUE(shell->menu().rememberAudioTrack);
  // The store behind the menu state loses its keys with the clear.
  host.local = {{"menu/RememberLastPlaybackAudioTrack", "1"}};
  // Clearing this map does not change rememberAudioTrack by itself. The flag falls only if the
  // command makes the menu state load its toggles again, which is what the last check proves.
  menuHost.bools.clear();
  EXPECT_EQ(run("MiscCommand", "(Misc.ClearLocalSettings").message, "Cleared 1 local setting(s)");
  EXPECT_FALSE(shell->menu().rememberAudioTrack);
}

// A restarted process must not repeat one-off actions of this launch, so the variables that invoke
// a command, play a URL, take a screenshot, name a source host or start a subtitle search are
// dropped. Were the menu command kept, the new process would be told to restart again. The store
// folder, the start section and variables of other programs such as HOME stay.
TEST_F(MenusCommandHandlers, RestartDropsTheLaunchHooks) {
  host.env = {"HOME=/home/u",
              "TP2027_STORE_DIR=/tmp/store",
              "TP2027_MENU_INVOKE=MiscCommand|(Misc.Restart",
              "TP2027_PLAY_URL=/a.mkv",
              "TP2027_SOURCE_HOST=127.0.0.1",
              "TP2027_SCREENSHOT_AFTER=2",
              "TP2027_START_SECTION=player",
              "TP2027_SUB_AUTO_SEARCH=1"};
  EXPECT_EQ(run("MiscCommand", "(Misc.Restart").message, "Restarting");
  ASSERT_EQ(host.calls.size(), 1u);
  // The fake joins the environment into one string, so this also checks that the kept entries stay
  // in their order.
  EXPECT_EQ(host.calls[0], "relaunch HOME=/home/u TP2027_STORE_DIR=/tmp/store TP2027_START_SECTION=player");
}

// (Open.Delay is settled within the menu state and needs no host call; the file and folder panels
// are queued on the desktop. Names are matched with their case, so (open.file is refused.
TEST_F(MenusCommandHandlers, Open) {
  table("OpenCommand", {
                           {"(Open.Delay", 0, "Subtitle & Audio Delay", ""},
                           {"(Open.File", 0, "Open File", "queueOpenFile"},
                           {"(Open.Folder", 0, "Open Folder", "queueOpenFolder"},
                           {"(Open.Subvault", 0, "Online Subtitles", "prepareSubtitleSearch"},
                           {"(Open.EQ", -3, "not implemented: equalizer panel", ""},
                           {"(open.file", -3, "not implemented: panel (open.file", ""},
                       });
  // Another page is showing beforehand. The entry checked below has nothing after the bar, so the
  // settings are opened at their root and not at that page.
  shell->page = "Playback/Advanced";
  EXPECT_EQ(run("OpenSettingsCommand", "").message, "Settings");
  EXPECT_EQ(shell->opened.back(), "settings.json|");
  EXPECT_EQ(host.calls.back(), "showSettingsSection");
  // These three commands are registered without an implementation, and each must answer with its
  // own message, not as an unknown command.
  EXPECT_EQ(run("DeleteSubtitleCommand", "").message, "not implemented: delete subtitle track");
  EXPECT_EQ(run("SetAudioDeviceCommand", "").message, "not implemented: audio output device picker");
  EXPECT_EQ(run("CastCommand", "").message, "not implemented: DLNA / Chromecast");
}

// Both parsers must use up the whole text and answer nullopt for anything else. Decimals allow one
// sign, a leading dot and an exponent, but no blanks, comma, hexadecimal or non-finite words, and
// 1e999 is refused because it overflows a double. For indices 9223372036854775807 is the last
// value that fits; one more gives nothing instead of being held at the limit.
TEST(MenusCommandParsing, Numbers) {
  // An empty pair of braces as the expected value stands for nullopt, that is, text the parser
  // must refuse.
  struct {
    const char *text;
    std::optional<double> value;
  } decimals[] = {{"1.5", 1.5}, {"+2", 2},   {"-0.25", -0.25}, {".5", 0.5},       {"1e3", 1000},
                  {"", {}},     {" 1", {}},  {"1 ", {}},       {"+-1", {}},       {"--1", {}},
                  {"nan", {}},  {"inf", {}}, {"-inf", {}},     {"1e999", {}},     {"1,5", {}},
                  {"+", {}},    {"0x10", {}}};
  // Comparing optionals checks both things at once: whether there is a value, and which. The
  // finite samples are exact in binary, so plain equality is enough.
  for (const auto &d : decimals) EXPECT_EQ(parseDecimal(d.text), d.value) << d.text;
  struct {
    const char *text;
    std::optional<int64_t> value;
  } indices[] = {{"7", 7},      {"+7", 7},   {"-1", -1},  {"9223372036854775807", INT64_MAX},
                 {"9223372036854775808", {}}, {"", {}},  {"+", {}},  {"++1", {}}, {" 1", {}}, {"1.0", {}}};
  for (const auto &i : indices) EXPECT_EQ(parseStreamIndex(i.text), i.value) << i.text;
}

}  // namespace
