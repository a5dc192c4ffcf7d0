// Navigation stack, the action table, key maps of five input families, and applying actions.
#include <linux/cec.h>
#include <linux/input-event-codes.h>

#include <cstdio>
#include <cstring>

#include "focus.h"

namespace tptpl {

namespace {

// The texts are string literals, with "" for an absent one. An empty direction marks an action
// that has no effect on focus, and tptpl_focus_apply answers 1 for it.
struct Action {
  const char* name;
  const char* legacy;
  const char* direction;
  const char* family;
  const char* description;
};

// The position in this table is the index that tptpl_action_find returns and tptpl_action_field
// takes, so inserting a row shifts the later ones. The size is repeated as 41 in find_action,
// tptpl_action_count and tptpl_action_json, and as 40 in tptpl_action_field; change them together.
// A legacy text can occur twice (HotkeyAction_next is on page_down and next), so it does not
// identify a row.
constexpr Action ACTS[41] = {
    {"nav_up", "", "up", "focus", "D-pad up"},
    {"nav_down", "", "down", "focus", "D-pad down"},
    {"nav_left", "", "left", "focus", "D-pad left"},
    {"nav_right", "", "right", "focus", "D-pad right"},
    {"page_up", "HotkeyAction_action_previous", "pageup", "focus", "previous screenful"},
    {"page_down", "HotkeyAction_next", "pagedown", "focus", "next screenful"},
    {"first", "", "first", "focus", "first focusable node"},
    {"last", "", "last", "focus", "last focusable node"},
    {"confirm", "", "confirm", "focus", "activate / enter the focused node"},
    {"back", "HotkeyAction_action_unlock_screen_exit_full_screen", "back", "focus", "leave the page (restore-on-back)"},
    {"menu", "HotkeyAction_action_toggle_open_context_menu", "", "focus", "open the context menu"},
    {"home", "", "home", "focus", "return to the root page"},
    {"search", "", "", "focus", "open search"},
    {"info", "", "", "focus", "media information"},
    {"play", "", "", "transport", "play"},
    {"pause", "", "", "transport", "pause"},
    {"play_pause", "HotkeyAction_action_toggle_play_status", "", "transport", "toggle play/pause"},
    {"stop", "HotkeyAction_action_stop", "", "transport", "stop"},
    {"fast_forward", "HotkeyAction_action_short_forward_jump", "", "transport", "seek forward"},
    {"rewind", "HotkeyAction_action_short_backwards_jump", "", "transport", "seek backward"},
    {"next", "HotkeyAction_next", "", "transport", "next item"},
    {"previous", "HotkeyAction_action_previous", "", "transport", "previous item"},
    {"volume_up", "HotkeyAction_action_volume_up", "", "system", "volume up"},
    {"volume_down", "HotkeyAction_action_volume_down", "", "system", "volume down"},
    {"mute", "", "", "system", "mute"},
    {"channel_up", "", "", "system", "channel up"},
    {"channel_down", "", "", "system", "channel down"},
    {"red", "", "", "colour", "F2 red"},
    {"green", "", "", "colour", "F3 green"},
    {"yellow", "", "", "colour", "F4 yellow"},
    {"blue", "", "", "colour", "F1 blue"},
    {"number_0", "", "", "digit", "digit 0"},
    {"number_1", "", "", "digit", "digit 1"},
    {"number_2", "", "", "digit", "digit 2"},
    {"number_3", "", "", "digit", "digit 3"},
    {"number_4", "", "", "digit", "digit 4"},
    {"number_5", "", "", "digit", "digit 5"},
    {"number_6", "", "", "digit", "digit 6"},
    {"number_7", "", "", "digit", "digit 7"},
    {"number_8", "", "", "digit", "digit 8"},
    {"number_9", "", "", "digit", "digit 9"},
};

// One key code and the name of its action in ACTS. Several codes may share an action, and then row
// order matters: action_code returns the first one, so that row decides which key is reported for
// the action.
struct CodeRow {
  int code;
  const char* action;
};
// A key name and its code. Here several names may share a code, and code_name reports the first.
struct NameRow {
  const char* name;
  int code;
};

// Windows virtual-key codes (keyboard and game pad).
constexpr CodeRow VK_MAP[] = {
    {38, "nav_up"}, {203, "nav_up"}, {138, "nav_up"}, {211, "nav_up"}, {215, "nav_up"},
    {40, "nav_down"}, {204, "nav_down"}, {139, "nav_down"}, {212, "nav_down"}, {216, "nav_down"},
    {37, "nav_left"}, {205, "nav_left"}, {140, "nav_left"}, {214, "nav_left"}, {218, "nav_left"},
    {39, "nav_right"}, {206, "nav_right"}, {141, "nav_right"}, {213, "nav_right"}, {217, "nav_right"},
    {33, "page_up"}, {34, "page_down"}, {36, "first"}, {35, "last"},
    {13, "confirm"}, {32, "confirm"}, {195, "confirm"}, {142, "confirm"},
    {8, "back"}, {27, "back"}, {196, "back"}, {166, "back"}, {143, "back"},
    {18, "menu"}, {93, "menu"}, {207, "menu"}, {136, "menu"}, {208, "menu"},
    {137, "home"}, {172, "home"}, {170, "search"}, {47, "info"},
    {198, "play_pause"}, {19, "play_pause"}, {169, "stop"}, {83, "stop"},
    {201, "fast_forward"}, {202, "rewind"}, {199, "next"}, {167, "next"}, {200, "previous"}, {171, "previous"},
};
static_assert(std::size(VK_MAP) == 52);

// Android KeyEvent codes.
namespace ak {
// The ten digit codes follow each other, so ANDROID_MAP derives them from DIGIT_0: digit 3 is 7 +
// 3 = 10. ANDROID_NAMES writes the same codes out as 7 to 16, so both places must agree.
constexpr int HOME = 3, BACK = 4, DIGIT_0 = 7, DPAD_UP = 19, DPAD_DOWN = 20, DPAD_LEFT = 21, DPAD_RIGHT = 22,
              DPAD_CENTER = 23, VOLUME_UP = 24, VOLUME_DOWN = 25, ENTER = 66, MENU = 82, SEARCH = 84,
              MEDIA_PLAY_PAUSE = 85, MEDIA_STOP = 86, MEDIA_NEXT = 87, MEDIA_PREVIOUS = 88, MEDIA_REWIND = 89,
              MEDIA_FAST_FORWARD = 90, PAGE_UP = 92, PAGE_DOWN = 93, ESCAPE = 111, MOVE_HOME = 122, MOVE_END = 123,
              MEDIA_PLAY = 126, MEDIA_PAUSE = 127, NUMPAD_ENTER = 160, VOLUME_MUTE = 164, INFO = 165,
              CHANNEL_UP = 166, CHANNEL_DOWN = 167, PROG_RED = 183, PROG_GREEN = 184, PROG_YELLOW = 185,
              PROG_BLUE = 186;
}  // namespace ak

// Unlike the Linux and CEC tables, this one is not compared with a platform header at build time;
// the constants in ak are its only source.
constexpr CodeRow ANDROID_MAP[] = {
    {ak::DPAD_UP, "nav_up"}, {ak::DPAD_DOWN, "nav_down"}, {ak::DPAD_LEFT, "nav_left"}, {ak::DPAD_RIGHT, "nav_right"},
    {ak::PAGE_UP, "page_up"}, {ak::PAGE_DOWN, "page_down"}, {ak::MOVE_HOME, "first"}, {ak::MOVE_END, "last"},
    {ak::DPAD_CENTER, "confirm"}, {ak::ENTER, "confirm"}, {ak::NUMPAD_ENTER, "confirm"},
    {ak::BACK, "back"}, {ak::ESCAPE, "back"}, {ak::MENU, "menu"}, {ak::HOME, "home"}, {ak::SEARCH, "search"},
    {ak::INFO, "info"}, {ak::MEDIA_PLAY, "play"}, {ak::MEDIA_PAUSE, "pause"}, {ak::MEDIA_PLAY_PAUSE, "play_pause"},
    {ak::MEDIA_STOP, "stop"}, {ak::MEDIA_FAST_FORWARD, "fast_forward"}, {ak::MEDIA_REWIND, "rewind"},
    {ak::MEDIA_NEXT, "next"}, {ak::MEDIA_PREVIOUS, "previous"}, {ak::VOLUME_UP, "volume_up"},
    {ak::VOLUME_DOWN, "volume_down"}, {ak::VOLUME_MUTE, "mute"}, {ak::CHANNEL_UP, "channel_up"},
    {ak::CHANNEL_DOWN, "channel_down"}, {ak::PROG_RED, "red"}, {ak::PROG_GREEN, "green"},
    {ak::PROG_YELLOW, "yellow"}, {ak::PROG_BLUE, "blue"},
    {ak::DIGIT_0 + 0, "number_0"}, {ak::DIGIT_0 + 1, "number_1"}, {ak::DIGIT_0 + 2, "number_2"},
    {ak::DIGIT_0 + 3, "number_3"}, {ak::DIGIT_0 + 4, "number_4"}, {ak::DIGIT_0 + 5, "number_5"},
    {ak::DIGIT_0 + 6, "number_6"}, {ak::DIGIT_0 + 7, "number_7"}, {ak::DIGIT_0 + 8, "number_8"},
    {ak::DIGIT_0 + 9, "number_9"},
};
static_assert(std::size(ANDROID_MAP) == 44);

// Linux input event codes, written as numbers and checked against the kernel header.
constexpr CodeRow LINUX_MAP[] = {
    {103, "nav_up"}, {108, "nav_down"}, {105, "nav_left"}, {106, "nav_right"},
    {104, "page_up"}, {109, "page_down"}, {102, "first"}, {107, "last"},
    {28, "confirm"}, {57, "confirm"}, {352, "confirm"},
    {158, "back"}, {1, "back"}, {223, "back"}, {174, "back"},
    {139, "menu"}, {127, "menu"}, {172, "home"}, {356, "home"}, {217, "search"}, {358, "info"},
    {164, "play_pause"}, {166, "stop"}, {208, "fast_forward"}, {168, "rewind"}, {163, "next"}, {165, "previous"},
    {115, "volume_up"}, {114, "volume_down"}, {113, "mute"}, {402, "channel_up"}, {403, "channel_down"},
    {398, "red"}, {399, "green"}, {400, "yellow"}, {401, "blue"},
    {11, "number_0"}, {2, "number_1"}, {3, "number_2"}, {4, "number_3"}, {5, "number_4"},
    {6, "number_5"}, {7, "number_6"}, {8, "number_7"}, {9, "number_8"}, {10, "number_9"},
};
static_assert(std::size(LINUX_MAP) == 46);

// Must list its keys in the order of the LINUX_MAP rows, because codes_match compares by position:
// the ninth row, 28, is held against KEY_ENTER. A new key goes into both lists at the same place.
// Only the numbers are checked; which action a code gets is decided in LINUX_MAP alone, as with
// KEY_POWER2 giving home.
constexpr int kLinuxExpected[] = {
    KEY_UP, KEY_DOWN, KEY_LEFT, KEY_RIGHT, KEY_PAGEUP, KEY_PAGEDOWN, KEY_HOME, KEY_END,
    KEY_ENTER, KEY_SPACE, KEY_OK, KEY_BACK, KEY_ESC, KEY_CANCEL, KEY_EXIT,
    KEY_MENU, KEY_COMPOSE, KEY_HOMEPAGE, KEY_POWER2, KEY_SEARCH, KEY_INFO,
    KEY_PLAYPAUSE, KEY_STOPCD, KEY_FASTFORWARD, KEY_REWIND, KEY_NEXTSONG, KEY_PREVIOUSSONG,
    KEY_VOLUMEUP, KEY_VOLUMEDOWN, KEY_MUTE, KEY_CHANNELUP, KEY_CHANNELDOWN,
    KEY_RED, KEY_GREEN, KEY_YELLOW, KEY_BLUE,
    KEY_0, KEY_1, KEY_2, KEY_3, KEY_4, KEY_5, KEY_6, KEY_7, KEY_8, KEY_9,
};

// HDMI-CEC user control codes, checked against the kernel header.
constexpr CodeRow CEC_MAP[] = {
    {0x01, "nav_up"}, {0x02, "nav_down"}, {0x03, "nav_left"}, {0x04, "nav_right"},
    {0x37, "page_up"}, {0x38, "page_down"}, {0x00, "confirm"}, {0x2B, "confirm"},
    {0x0D, "back"}, {0x2C, "back"}, {0x0A, "menu"}, {0x0B, "menu"}, {0x0C, "menu"}, {0x11, "menu"},
    {0x09, "home"}, {0x10, "home"}, {0x40, "home"},
    {0x35, "info"}, {0x36, "info"}, {0x51, "info"}, {0x53, "info"},
    {0x44, "play"}, {0x60, "play"}, {0x46, "pause"}, {0x47, "play_pause"}, {0x61, "play_pause"},
    {0x45, "stop"}, {0x64, "stop"}, {0x49, "fast_forward"}, {0x48, "rewind"}, {0x4B, "next"},
    {0x32, "previous"}, {0x4C, "previous"}, {0x41, "volume_up"}, {0x42, "volume_down"},
    {0x43, "mute"}, {0x65, "mute"}, {0x30, "channel_up"}, {0x31, "channel_down"},
    {0x72, "red"}, {0x73, "green"}, {0x74, "yellow"}, {0x71, "blue"},
    {0x20, "number_0"}, {0x21, "number_1"}, {0x22, "number_2"}, {0x23, "number_3"}, {0x24, "number_4"},
    {0x25, "number_5"}, {0x26, "number_6"}, {0x27, "number_7"}, {0x28, "number_8"}, {0x29, "number_9"},
};
static_assert(std::size(CEC_MAP) == 53);

// Follows the row order of CEC_MAP in the same way, so the seventh row, 0x00, is held against
// CEC_OP_UI_CMD_SELECT.
constexpr int kCecExpected[] = {
    CEC_OP_UI_CMD_UP, CEC_OP_UI_CMD_DOWN, CEC_OP_UI_CMD_LEFT, CEC_OP_UI_CMD_RIGHT,
    CEC_OP_UI_CMD_PAGE_UP, CEC_OP_UI_CMD_PAGE_DOWN, CEC_OP_UI_CMD_SELECT, CEC_OP_UI_CMD_ENTER,
    CEC_OP_UI_CMD_BACK, CEC_OP_UI_CMD_CLEAR, CEC_OP_UI_CMD_DEVICE_SETUP_MENU, CEC_OP_UI_CMD_CONTENTS_MENU,
    CEC_OP_UI_CMD_FAVORITE_MENU, CEC_OP_UI_CMD_MEDIA_CONTEXT_SENSITIVE_MENU,
    CEC_OP_UI_CMD_DEVICE_ROOT_MENU, CEC_OP_UI_CMD_MEDIA_TOP_MENU, CEC_OP_UI_CMD_POWER,
    CEC_OP_UI_CMD_DISPLAY_INFORMATION, CEC_OP_UI_CMD_HELP, CEC_OP_UI_CMD_SUB_PICTURE,
    CEC_OP_UI_CMD_ELECTRONIC_PROGRAM_GUIDE,
    CEC_OP_UI_CMD_PLAY, CEC_OP_UI_CMD_PLAY_FUNCTION, CEC_OP_UI_CMD_PAUSE, CEC_OP_UI_CMD_RECORD,
    CEC_OP_UI_CMD_PAUSE_PLAY_FUNCTION, CEC_OP_UI_CMD_STOP, CEC_OP_UI_CMD_STOP_FUNCTION,
    CEC_OP_UI_CMD_FAST_FORWARD, CEC_OP_UI_CMD_REWIND, CEC_OP_UI_CMD_SKIP_FORWARD,
    CEC_OP_UI_CMD_PREVIOUS_CHANNEL, CEC_OP_UI_CMD_SKIP_BACKWARD, CEC_OP_UI_CMD_VOLUME_UP,
    CEC_OP_UI_CMD_VOLUME_DOWN, CEC_OP_UI_CMD_MUTE, CEC_OP_UI_CMD_MUTE_FUNCTION, CEC_OP_UI_CMD_CHANNEL_UP,
    CEC_OP_UI_CMD_CHANNEL_DOWN, CEC_OP_UI_CMD_F2_RED, CEC_OP_UI_CMD_F3_GREEN, CEC_OP_UI_CMD_F4_YELLOW,
    CEC_OP_UI_CMD_F1_BLUE,
    CEC_OP_UI_CMD_NUMBER_0_OR_NUMBER_10, CEC_OP_UI_CMD_NUMBER_1, CEC_OP_UI_CMD_NUMBER_2, CEC_OP_UI_CMD_NUMBER_3,
    CEC_OP_UI_CMD_NUMBER_4, CEC_OP_UI_CMD_NUMBER_5, CEC_OP_UI_CMD_NUMBER_6, CEC_OP_UI_CMD_NUMBER_7,
    CEC_OP_UI_CMD_NUMBER_8, CEC_OP_UI_CMD_NUMBER_9,
};

// The two lengths are deduced separately so that arrays of different size still reach the
// comparison and make the static_assert fail with its message, instead of failing to match the
// template.
template <size_t N, size_t M>
constexpr bool codes_match(const CodeRow (&rows)[N], const int (&want)[M]) {
  if (N != M) return false;
  for (size_t i = 0; i < N; ++i) {
    if (rows[i].code != want[i]) return false;
  }
  return true;
}
static_assert(codes_match(LINUX_MAP, kLinuxExpected), "a Linux key code differs from <linux/input-event-codes.h>");
static_assert(codes_match(CEC_MAP, kCecExpected), "a CEC code differs from <linux/cec.h>");

// Compile-time check of a key map: each action must be spelled exactly as in ACTS, and no code may
// occur twice. The characters are compared by hand because ascii_ieq is not constexpr. This is
// stricter than the lookups at run time, which ignore case.
constexpr bool names_known(const CodeRow* rows, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    bool found = false;
    for (const Action& a : ACTS) {
      const char* x = a.name;
      const char* y = rows[i].action;
      while (*x && *x == *y) ++x, ++y;
      // Both strings must have ended. "play" against "play_pause" stops after four characters with
      // only one of them at its end, so a mere prefix does not count.
      found = found || (*x == 0 && *y == 0);
    }
    if (!found) return false;
    // code_action stops at the first match, so a second row with the same code could not be
    // reached.
    for (size_t j = i + 1; j < n; ++j) {
      if (rows[j].code == rows[i].code) return false;
    }
  }
  return true;
}
static_assert(names_known(VK_MAP, std::size(VK_MAP)));
static_assert(names_known(ANDROID_MAP, std::size(ANDROID_MAP)));
static_assert(names_known(LINUX_MAP, std::size(LINUX_MAP)));
static_assert(names_known(CEC_MAP, std::size(CEC_MAP)));

// Also names keys that have no action: "W" resolves to 87, which VK_MAP lacks, so
// tptpl_action_from_key returns nullptr for it. Every code in VK_MAP has a name here, which lets
// tptpl_action_key_name answer for each action in that map.
constexpr NameRow VK_NAMES[] = {
    {"None", 0}, {"Cancel", 3}, {"Back", 8}, {"Clear", 12}, {"Enter", 13}, {"Menu", 18}, {"Pause", 19},
    {"Escape", 27}, {"Space", 32}, {"PageUp", 33}, {"PageDown", 34}, {"End", 35}, {"Home", 36}, {"Left", 37},
    {"Up", 38}, {"Right", 39}, {"Down", 40}, {"Delete", 46}, {"Help", 47}, {"Number0", 48}, {"Number1", 49},
    {"Number2", 50}, {"Number3", 51}, {"Number4", 52}, {"Number5", 53}, {"Number6", 54}, {"Number7", 55},
    {"Number8", 56}, {"Number9", 57}, {"M", 77}, {"S", 83}, {"W", 87}, {"Application", 93}, {"Multiply", 106},
    {"Add", 107}, {"Subtract", 109}, {"Decimal", 110}, {"Divide", 111}, {"F1", 112}, {"F2", 113}, {"F3", 114},
    {"F4", 115}, {"F5", 116}, {"F6", 117}, {"F7", 118}, {"F8", 119}, {"F9", 120}, {"F10", 121}, {"F11", 122},
    {"F12", 123}, {"NavigationView", 136}, {"NavigationMenu", 137}, {"NavigationUp", 138},
    {"NavigationDown", 139}, {"NavigationLeft", 140}, {"NavigationRight", 141}, {"NavigationAccept", 142},
    {"NavigationCancel", 143}, {"GoBack", 166}, {"GoForward", 167}, {"Stop", 169}, {"Search", 170},
    {"Favorites", 171}, {"GoHome", 172}, {"GamepadA", 195}, {"GamepadB", 196}, {"GamepadX", 197},
    {"GamepadY", 198}, {"GamepadRightShoulder", 199}, {"GamepadLeftShoulder", 200},
    {"GamepadLeftTrigger", 201}, {"GamepadRightTrigger", 202}, {"GamepadDPadUp", 203},
    {"GamepadDPadDown", 204}, {"GamepadDPadLeft", 205}, {"GamepadDPadRight", 206}, {"GamepadMenu", 207},
    {"GamepadView", 208}, {"GamepadLeftThumbstickButton", 209}, {"GamepadRightThumbstickButton", 210},
    {"GamepadLeftThumbstickUp", 211}, {"GamepadLeftThumbstickDown", 212}, {"GamepadLeftThumbstickRight", 213},
    {"GamepadLeftThumbstickLeft", 214}, {"GamepadRightThumbstickUp", 215}, {"GamepadRightThumbstickDown", 216},
    {"GamepadRightThumbstickRight", 217}, {"GamepadRightThumbstickLeft", 218},
};
static_assert(std::size(VK_NAMES) == 88);

// Names are written without the KEYCODE_ prefix. The table covers the same 44 codes as
// ANDROID_MAP, so a new row there needs a name here, or tptpl_action_key_name will return nullptr
// when that code is the first for its action.
constexpr NameRow ANDROID_NAMES[] = {
    {"HOME", ak::HOME}, {"BACK", ak::BACK}, {"DIGIT_0", 7}, {"DIGIT_1", 8}, {"DIGIT_2", 9}, {"DIGIT_3", 10},
    {"DIGIT_4", 11}, {"DIGIT_5", 12}, {"DIGIT_6", 13}, {"DIGIT_7", 14}, {"DIGIT_8", 15}, {"DIGIT_9", 16},
    {"DPAD_UP", ak::DPAD_UP}, {"DPAD_DOWN", ak::DPAD_DOWN}, {"DPAD_LEFT", ak::DPAD_LEFT},
    {"DPAD_RIGHT", ak::DPAD_RIGHT}, {"DPAD_CENTER", ak::DPAD_CENTER}, {"VOLUME_UP", ak::VOLUME_UP},
    {"VOLUME_DOWN", ak::VOLUME_DOWN}, {"ENTER", ak::ENTER}, {"MENU", ak::MENU}, {"SEARCH", ak::SEARCH},
    {"MEDIA_PLAY_PAUSE", ak::MEDIA_PLAY_PAUSE}, {"MEDIA_STOP", ak::MEDIA_STOP}, {"MEDIA_NEXT", ak::MEDIA_NEXT},
    {"MEDIA_PREVIOUS", ak::MEDIA_PREVIOUS}, {"MEDIA_REWIND", ak::MEDIA_REWIND},
    {"MEDIA_FAST_FORWARD", ak::MEDIA_FAST_FORWARD}, {"PAGE_UP", ak::PAGE_UP}, {"PAGE_DOWN", ak::PAGE_DOWN},
    {"ESCAPE", ak::ESCAPE}, {"MOVE_HOME", ak::MOVE_HOME}, {"MOVE_END", ak::MOVE_END},
    {"MEDIA_PLAY", ak::MEDIA_PLAY}, {"MEDIA_PAUSE", ak::MEDIA_PAUSE}, {"NUMPAD_ENTER", ak::NUMPAD_ENTER},
    {"VOLUME_MUTE", ak::VOLUME_MUTE}, {"INFO", ak::INFO}, {"CHANNEL_UP", ak::CHANNEL_UP},
    {"CHANNEL_DOWN", ak::CHANNEL_DOWN}, {"PROG_RED", ak::PROG_RED}, {"PROG_GREEN", ak::PROG_GREEN},
    {"PROG_YELLOW", ak::PROG_YELLOW}, {"PROG_BLUE", ak::PROG_BLUE},
};
static_assert(std::size(ANDROID_NAMES) == 44);

// The numbers only link this table to SIRI_MAP. Aliases share a number and the first is the one
// reported: "click" gives 5 and so confirm, while confirm gives 5 and so "select".
constexpr NameRow SIRI_NAMES[] = {
    {"up", 1}, {"down", 2}, {"left", 3}, {"right", 4}, {"select", 5}, {"center", 5}, {"click", 5}, {"back", 6},
    {"menu", 6}, {"playpause", 7}, {"play", 7}, {"home", 8}, {"tv", 8}, {"pageup", 9}, {"pagedown", 10},
    {"info", 11},
};
static_assert(std::size(SIRI_NAMES) == 16);

// The key name "menu" has number 6 and therefore means back; the menu action sits on 12, which no
// name in SIRI_NAMES uses. names_known is not run on this table, so keep its action names in step
// with ACTS by hand.
constexpr CodeRow SIRI_MAP[] = {
    {1, "nav_up"}, {2, "nav_down"}, {3, "nav_left"}, {4, "nav_right"}, {5, "confirm"}, {6, "back"},
    {7, "play_pause"}, {8, "home"}, {9, "page_up"}, {10, "page_down"}, {11, "info"}, {12, "menu"},
};

// Returns a pointer to a string literal, which stays valid for the whole run, or nullptr for a
// code without a row.
template <size_t N>
const char* code_action(const CodeRow (&rows)[N], int code) {
  for (const CodeRow& r : rows) {
    if (r.code == code) return r.action;
  }
  return nullptr;
}

// Ignores case. The tables hold no negative codes, so -1 can stand for no match. name must not be
// null, since it is turned into a string_view.
template <size_t N>
int name_code(const NameRow (&rows)[N], const char* name) {
  for (const NameRow& r : rows) {
    if (ascii_ieq(name, r.name)) return r.code;
  }
  return -1;
}

template <size_t N>
const char* code_name(const NameRow (&rows)[N], int code) {
  for (const NameRow& r : rows) {
    if (r.code == code) return r.name;
  }
  return nullptr;
}

// The reverse of code_action, giving the first code listed for the action. Zero is a real result
// (confirm in CEC_MAP is 0x00), so callers must test for a negative value and not for zero.
template <size_t N>
int action_code(const CodeRow (&rows)[N], const char* action) {
  for (const CodeRow& r : rows) {
    if (ascii_ieq(action, r.action)) return r.code;
  }
  return -1;
}

// There is no value for the Linux map, which is reached only by number through
// tptpl_action_from_linux_keycode.
enum MapId { M_NONE, M_VK, M_ANDROID, M_CEC, M_SIRI };

// "keyboard" and "xbox" select the same table, because virtual-key codes cover game pad buttons
// too. Asking "xbox" for the key of confirm therefore gives "Enter", the first row for that
// action.
MapId map_of(const char* name) {
  if (ieq(name, "keyboard") || ieq(name, "xbox")) return M_VK;
  if (ieq(name, "androidtv")) return M_ANDROID;
  if (ieq(name, "cec")) return M_CEC;
  if (ieq(name, "siri")) return M_SIRI;
  return M_NONE;
}

// The null test lets tptpl_action_find and tptpl_focus_apply hand over their argument unchecked;
// ascii_ieq takes string_views, which cannot be made from a null pointer.
int find_action(const char* name) {
  if (!name) return -1;
  for (int i = 0; i < 41; ++i) {
    if (ascii_ieq(name, ACTS[i].name)) return i;
  }
  return -1;
}

}  // namespace

}  // namespace tptpl

using namespace tptpl;

extern "C" {

// Records a page without building or showing anything, and returns the new depth, or -1 when
// memory runs out. Null arguments are stored as empty strings. The index is left at -1, which does
// no harm on the way back because tptpl_focus_back searches by path.
int tptpl_nav_push(const char* name, const char* page, const char* focus_path) {
  tv_ensure();
  try {
    NavEntry e{name ? name : "", page ? page : "", focus_path ? focus_path : "", -1};
    // Room is made before the push, growing 16, 32, 64 and so on. If the reserve throws, the stack
    // is still as it was.
    if (T.nav.capacity() == T.nav.size()) T.nav.reserve(T.nav.empty() ? 16 : T.nav.size() * 2);
    T.nav.push_back(std::move(e));
  } catch (const std::bad_alloc&) {
    return -1;
  }
  return int(T.nav.size());
}

int tptpl_nav_depth(void) {
  tv_ensure();
  return int(T.nav.size());
}

// Leaves the page on show and its focus alone; only the way back and the record of the last return
// are forgotten.
void tptpl_nav_clear(void) {
  tv_ensure();
  T.nav.clear();
  T.popped_path.reset();
  T.popped_index = -1;
}

// Indexes 0 to depth - 1 read the stacked pages, root first, and index depth itself reads the
// record of the last return. With two pages stacked, 0 and 1 are entries and 2 accepts only
// popped_path and popped_index. An unknown field or a larger index gives nullptr.
const char* tptpl_nav_field(int index, const char* field) {
  tv_ensure();
  if (index < 0 || !field) return nullptr;
  std::string_view f(field);
  int depth = int(T.nav.size());
  if (index < depth) {
    const NavEntry& e = T.nav[index];
    if (f == "template") return tret(e.tmpl);
    if (f == "page") return tret(e.page);
    if (f == "focus_path") return tret(e.focus_path);
    if (f == "focus_index") return tret_i(e.focus_index);
    return nullptr;
  }
  if (index == depth) {
    // Before any return has happened this reads as an empty path and index -1.
    if (f == "popped_path") return tret(T.popped_path ? *T.popped_path : std::string());
    if (f == "popped_index") return tret_i(T.popped_index);
  }
  return nullptr;
}

// Pages are pushed on the way down, so the front entry is the root; with an empty stack the
// current page is itself the root.
const char* tptpl_focus_root(void) {
  tv_ensure();
  if (!T.nav.empty()) return tret(T.nav.front().tmpl);
  return tret(T.tmpl ? *T.tmpl : std::string());
}

// Returns 0 once the child page is built, 1 when the entry has no page to open, -1 for a missing
// model, a bad index or lack of memory, and otherwise the code from tptpl_focus_build.
int tptpl_focus_enter(int index) {
  tv_ensure();
  if (!T.built || index < 0 || size_t(index) >= T.entries.size()) return -1;
  int node = T.entries[index].node;
  // The entry holds an index into G.nodes, a list kept outside the focus state, so it is checked
  // against the present size before use. Without a group child there is nothing to enter.
  if (node < 0 || size_t(node) >= G.nodes.size() || !obj_child(G.nodes[node].obj, C_GROUP)) return 1;
  std::string tmpl, path, child;
  int remembered = T.current;
  try {
    child = child_page_of(index);
    if (child.empty()) return 1;
    // Local copies keep the texts alive through tptpl_focus_build, whatever it does to T.tmpl and
    // T.entries.
    tmpl = T.tmpl ? *T.tmpl : std::string();
    path = T.entries[index].path;
    NavEntry e{tmpl, T.page ? *T.page : std::string(), path, index};
    if (T.nav.capacity() == T.nav.size()) T.nav.reserve(T.nav.empty() ? 16 : T.nav.size() * 2);
    T.nav.push_back(std::move(e));
  } catch (const std::bad_alloc&) {
    return -1;
  }
  int rc = tptpl_focus_build(tmpl.c_str(), child.c_str());
  // Undoes the push and puts the focus index back, so a failed entry leaves the stack at its
  // former depth: 2 grows to 3 and returns to 2.
  if (rc != 0) {
    T.nav.pop_back();
    T.current = remembered;
    return rc;
  }
  return 0;
}

// Returns 1 when there is no page to go back to. The entry leaves the stack before the rebuild and
// stays off even if that fails, so each call lowers the depth by one; the home loop in
// tptpl_focus_apply relies on this to end.
int tptpl_focus_back(void) {
  tv_ensure();
  if (T.nav.empty()) return 1;
  // Moved out first, because pop_back destroys the element while its strings are still needed
  // below.
  NavEntry e = std::move(T.nav.back());
  T.nav.pop_back();
  // NavEntry keeps a missing page as an empty string, so it is turned back into null here.
  int rc = tptpl_focus_build(e.tmpl.c_str(), e.page.empty() ? nullptr : e.page.c_str());
  if (rc != 0) return rc;
  int focus = -1;
  // The search has to follow the rebuild, since it runs on the new entries. It goes by path
  // because an entry's index may differ after a rebuild.
  if (!e.focus_path.empty()) focus = tptpl_focus_find(e.focus_path.c_str());
  // Covers a path that is no longer found as well as an entry pushed without one. T.def may itself
  // be -1, and then nothing is focused and the recorded path is empty.
  if (focus < 0) focus = T.def;
  T.current = focus;
  T.popped_index = focus;
  try {
    T.popped_path = focus >= 0 ? T.entries[focus].path : std::string();
  } catch (const std::bad_alloc&) {
    // By now the page and T.current are already restored; only the record of the path is lacking.
    return -1;
  }
  return 0;
}

int tptpl_nav_back(void) { return tptpl_focus_back(); }

int tptpl_action_count(void) { return 41; }

int tptpl_action_find(const char* name) { return find_action(name); }

// An empty string means the action has no such text, while nullptr means a bad index or an unknown
// field, or that the return buffer could not grow.
const char* tptpl_action_field(int index, const char* field) {
  tv_ensure();
  if (index < 0 || index > 40 || !field) return nullptr;
  const Action& a = ACTS[index];
  std::string_view f(field);
  if (f == "name") return tret(a.name);
  if (f == "legacy") return tret(a.legacy);
  if (f == "direction") return tret(a.direction);
  if (f == "family") return tret(a.family);
  if (f == "description") return tret(a.description);
  return nullptr;
}

// These four hand out the literals from the tables directly, without tv_ensure or the return
// buffer, so a later call does not overwrite the result.
const char* tptpl_action_from_cec(int code) { return code_action(CEC_MAP, code); }
const char* tptpl_action_from_virtual_key(int code) { return code_action(VK_MAP, code); }
const char* tptpl_action_from_android_keycode(int code) { return code_action(ANDROID_MAP, code); }
const char* tptpl_action_from_linux_keycode(int code) { return code_action(LINUX_MAP, code); }

// Turns a key's text into a code and the code into an action. For the keyboard and Android maps
// the name is tried first and the text is read as a number only if that fails: "Enter" becomes 13
// and then confirm.
const char* tptpl_action_from_key(const char* map, const char* key) {
  if (!map || !key) return nullptr;
  int code = -1;
  switch (map_of(map)) {
    case M_VK:
      code = name_code(VK_NAMES, key);
      if (code < 0) code = parse_int(key);
      return code < 0 ? nullptr : code_action(VK_MAP, code);
    case M_ANDROID:
      code = name_code(ANDROID_NAMES, key);
      if (code < 0) code = parse_int(key);
      return code < 0 ? nullptr : code_action(ANDROID_MAP, code);
    case M_CEC:
      // There is no name table for CEC, so the key has to be a number.
      code = parse_int(key);
      return code < 0 ? nullptr : code_action(CEC_MAP, code);
    case M_SIRI:
      // No number is accepted here, because the Siri codes have no meaning outside these two
      // tables.
      code = name_code(SIRI_NAMES, key);
      return code < 0 ? nullptr : code_action(SIRI_MAP, code);
    case M_NONE:
      break;
  }
  return nullptr;
}

// The way back from action to key: nav_up on the keyboard gives 38 and then "Up". Where several
// keys share the action, the first row of the map wins.
const char* tptpl_action_key_name(const char* map, const char* action) {
  if (!map || !action) return nullptr;
  int code;
  switch (map_of(map)) {
    case M_VK:
      code = action_code(VK_MAP, action);
      return code < 0 ? nullptr : code_name(VK_NAMES, code);
    case M_ANDROID:
      code = action_code(ANDROID_MAP, action);
      return code < 0 ? nullptr : code_name(ANDROID_NAMES, code);
    case M_SIRI:
      code = action_code(SIRI_MAP, action);
      // SIRI_NAMES covers 1 to 11. The test turns away both -1 for no match and 12, the menu
      // action, which has no key name.
      return code < 1 || code > 11 ? nullptr : code_name(SIRI_NAMES, code);
    case M_CEC: {
      code = action_code(CEC_MAP, action);
      if (code < 0) return nullptr;
      // Only this branch writes to the return buffer, so only it needs the focus state set up. The
      // code is given as two hex digits, so menu yields "0x0a".
      tv_ensure();
      char buf[16];
      std::snprintf(buf, sizeof buf, "0x%02x", code);
      return tret(buf);
    }
    case M_NONE:
      break;
  }
  return nullptr;
}

// Returns 0 when done, 1 when the action has no effect on focus, no target was found or nothing is
// focused, 2 when confirm finds no page to open, 3 when back or home has no page to return to, and
// -1 for an unknown action. Other codes come through from the functions called.
int tptpl_focus_apply(const char* action) {
  tv_ensure();
  int a = find_action(action);
  if (a < 0) return -1;
  const char* dir = ACTS[a].direction;
  if (!*dir) return 1;
  if (ieq(dir, "back")) {
    int rc = tptpl_focus_back();
    // tptpl_focus_back says 1 for an empty stack, but 1 already means no movement here, so it
    // becomes 3.
    return rc == 1 ? 3 : rc;
  }
  if (ieq(dir, "home")) {
    if (T.nav.empty()) return 3;
    // Unwinds one page at a time, rebuilding each on the way: three stacked pages mean three
    // builds. A failure stops the loop and leaves the remaining pages stacked.
    while (!T.nav.empty()) {
      int rc = tptpl_focus_back();
      if (rc != 0) return rc;
    }
    return 0;
  }
  // Placed after back and home because those build a page from the stack and need no current
  // focus, while confirm and the moves start from one.
  if (!T.built || T.current < 0) return 1;
  if (ieq(dir, "confirm")) {
    int rc = tptpl_focus_enter(T.current);
    // A 1 from tptpl_focus_enter means nothing to open, and is told apart from no movement as 2.
    return rc == 1 ? 2 : rc;
  }
  // The remaining directions, such as "up" or "pageup", go to tptpl_focus_move as they are. Its
  // result is the target index, and a negative one leaves the focus where it was.
  int t = tptpl_focus_move(T.current, dir);
  if (t < 0) return 1;
  T.current = t;
  return 0;
}

// The text is built anew on each call and owned by T.action_json, so the pointer from an earlier
// call is no longer valid after the next one.
const char* tptpl_action_json(void) {
  tv_ensure();
  T.action_json.reset();
  try {
    std::string o;
    o.reserve(256);
    o += "{\"actions\":[";
    for (int i = 0; i < 41; ++i) {
      const Action& a = ACTS[i];
      if (i) o += ',';
      o += "{\"name\":";
      jb_str(o, a.name);
      o += ",\"legacy\":";
      jb_str(o, a.legacy);
      o += ",\"direction\":";
      jb_str(o, a.direction);
      o += ",\"family\":";
      jb_str(o, a.family);
      o += ",\"description\":";
      jb_str(o, a.description);
      o += '}';
    }
    o += "],\"maps\":[\"keyboard\",\"xbox\",\"siri\",\"androidtv\",\"cec\"]}";
    // Stored only when complete: if memory runs out earlier, T.action_json stays empty and the
    // caller gets nullptr instead of a cut-off text.
    T.action_json = std::move(o);
    return T.action_json->c_str();
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

}  // extern "C"
