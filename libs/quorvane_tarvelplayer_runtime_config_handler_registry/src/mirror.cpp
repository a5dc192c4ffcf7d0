// Legacy mirror: one canned record per handler class of the earlier platforms.
#include <cstdio>
#include <cstring>
#include <array>
#include <utility>

#include "internal.h"
#include "tables.h"

namespace tprch {
namespace {

// Registers canned records whose answers are built from the class name in k_mirror. The callbacks
// receive no row number, so each row has its own instantiation of the four templates, collected in
// k_ops. tprch_legacy_mirror_register fills the static records from these and registers them in
// the order of the chosen platform. put writes an answer only if its terminator fits as well.
int put(char* out, int cap, const char* text) {
  size_t n = strlen(text);
  if ((long)n >= (long)cap) return TPRCH_E_BUFFER;
  memcpy(out, text, n + 1);
  return 0;
}

template <int R>
int mv(const quorvane_io*, const char*, char* out, int cap) {
  if (cap < 3) return TPRCH_E_BUFFER;
  return put(out, cap, "{}");
}

// For a row whose cls is Foo the answer is [{"name":"Foo","path":"/Foo","folder":true}], whatever
// path was asked for.
template <int R>
int ml(const quorvane_io*, const char*, const char*, char* out, int cap) {
  char t[256];
  snprintf(t, sizeof t, "[{\"name\":\"%s\",\"path\":\"/%s\",\"folder\":true}]", k_mirror[R].cls, k_mirror[R].cls);
  return put(out, cap, t);
}

template <int R>
int ms(const quorvane_io*, const char*, const char*, char* out, int cap) {
  char t[256];
  snprintf(t, sizeof t, "{\"url\":\"mirror://%s\"}", k_mirror[R].cls);
  return put(out, cap, t);
}

template <int R>
int md(const quorvane_io*, const char*, const char*, char* out, int cap) {
  char t[256];
  snprintf(t, sizeof t, "{\"InstantURL\":\"mirror://%s\",\"InstantName\":\"%s\",\"InstantSize\":0,\"Payload\":null}",
           k_mirror[R].cls, k_mirror[R].cls);
  return put(out, cap, t);
}

struct Ops {
  decltype(&mv<0>) v;
  decltype(&ml<0>) l;
  decltype(&ms<0>) s;
  decltype(&md<0>) d;
};

// Expands the index sequence into one Ops per row, so k_ops[r] holds the functions compiled for
// k_mirror[r]. The sequence length must match the number of rows.
template <size_t... I>
constexpr std::array<Ops, sizeof...(I)> make_ops(std::index_sequence<I...>) {
  return {Ops{&mv<I>, &ml<I>, &ms<I>, &md<I>}...};
}

constexpr auto k_ops = make_ops(std::make_index_sequence<29>());

// Static because the registry keeps the addresses of the records. Both platforms use the same
// record for a given row.
tprch_handler s_mirror_h[29];

// The UWP registration order: the rows by their position in that set.
int uwp_row(int index) {
  for (int r = 0; r < 29; r++)
    if (k_mirror[r].uwp == index) return r;
  return -1;
}

}  // namespace
}  // namespace tprch

using namespace tprch;

extern "C" {

TPRCH_API int tprch_legacy_mirror_register(int platform) {
  if (platform != 0 && platform != 1) {
    clear_error();
    return fail(-8, "mirror: platform must be 0 (iOS) or 1 (UWP)");
  }
  int total = platform == 0 ? 29 : 25, n = 0;
  for (int i = 0; i < total; i++) {
    int r = platform == 0 ? i : uwp_row(i);
    const MirrorRow& row = k_mirror[r];
    tprch_handler& h = s_mirror_h[r];
    // A record already in the table keeps its contents; the registration below refuses it.
    bool registered = false;
    // Found by address, not by type name, since different records may share a runtime type.
    for (int k = 0; k < handler_count(); k++)
      if (handler_at(k) == &h) registered = true;
    if (!registered) {
      h.runtime_type = row.rt;
      h.caps = row.caps;
      // A pointer is set just for the capabilities named in caps, so the two agree for dispatch,
      // which tests both.
      h.validate = (row.caps & TPRCH_CAP_VALIDATE) ? k_ops[r].v : nullptr;
      h.list = (row.caps & TPRCH_CAP_LIST) ? k_ops[r].l : nullptr;
      h.stream_url = (row.caps & TPRCH_CAP_STREAM_URL) ? k_ops[r].s : nullptr;
      h.download = (row.caps & TPRCH_CAP_DOWNLOAD) ? k_ops[r].d : nullptr;
    }
    int rc = tprch_register(&h);
    // The first refusal ends the run with its code. Records registered earlier in the same call
    // stay registered.
    if (rc != 0) return rc;
    n++;
  }
  return n;
}

TPRCH_API const char* tprch_legacy_mirror_class(int platform, int index) {
  if (platform == 0 && index >= 0 && index < 29) return k_mirror[index].cls;
  if (platform == 1 && index >= 0 && index < 25) return k_mirror[uwp_row(index)].cls;
  return "";
}

}  // extern "C"
