// Focus model state shared by the focus and navigation code.
#ifndef TPTPL_FOCUS_H
#define TPTPL_FOCUS_H

#include "internal.h"

namespace tptpl {

struct FocusEntry {
  int node;
  int section;
  int row;
  int col;
  std::string path;
};

struct FocusSection {
  std::string key;
  int cols;
  int first;
  int count;
};

// A page left behind when a deeper one was opened, with what tptpl_focus_back needs to rebuild it.
// tptpl_focus_enter fills focus_index, while tptpl_nav_push stores -1 there.
struct NavEntry {
  std::string tmpl;
  std::string page;
  std::string focus_path;
  int focus_index;
};

// current and def index into entries, with -1 for none. nav holds the pages above the one shown,
// root first. popped_path and popped_index tell where the last tptpl_focus_back put the focus,
// until tptpl_nav_clear resets them.
struct FocusState {
  int initialised = 0;
  int form = 1;
  int columns = 0;
  int rows = 10;
  int safe_inset = 5;
  int built = 0;
  std::vector<FocusEntry> entries;
  std::vector<FocusSection> sections;
  int current = -1;
  int def = -1;
  std::optional<std::vector<int>> unreachable;
  std::optional<std::string> focus_json, layout_json, action_json;
  std::optional<std::string> tmpl;
  std::optional<std::string> page;
  std::vector<NavEntry> nav;
  std::optional<std::string> popped_path;
  int popped_index = -1;
  std::string ret;
};

extern FocusState T;

void tv_ensure();
const char* tret(std::string_view s);  // through the focus return buffer; nullptr when it cannot grow
const char* tret_i(int v);
bool ieq(const char* a, const char* b);
int parse_int(const char* s);
int rows_setting();
std::string child_page_of(int index);
void jb_str(std::string& out, std::string_view s);
void jb_int(std::string& out, int v);

}  // namespace tptpl

#endif
