// Small builders of server answers for the parser tests and fuzz seeds.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tp3c_test {

// Higher bits of v are dropped; the low byte goes first.
inline void le16(std::string& s, uint32_t v) {
  s += char(v);
  s += char(v >> 8);
}
inline void le32(std::string& s, uint32_t v) {
  for (int i = 0; i < 4; ++i) s += char(v >> (8 * i));
}
inline void le64(std::string& s, uint64_t v) {
  for (int i = 0; i < 8; ++i) s += char(v >> (8 * i));
}

// The counts are in 16-bit units and include the terminating null. "remark" has 7 units: 12 + 14 =
// 26 bytes, then 2 of padding. The padding is measured on the whole of s, so s must be 4-byte
// aligned on entry.
inline void ndr_string(std::string& s, const std::string& text) {
  uint32_t units = uint32_t(text.size() + 1);
  le32(s, units);
  le32(s, 0);
  le32(s, units);
  for (char c : text) le16(s, uint8_t(c));
  le16(s, 0);
  while (s.size() % 4) s += '\0';
}

// A NetShareEnumAll answer (24-byte DCE/RPC response header, then the stub).
inline std::string share_enum_answer(const std::vector<std::string>& names, uint32_t werr = 0) {
  std::string st;
  le32(st, 1);
  le32(st, 1);
  le32(st, 0x20000);
  le32(st, uint32_t(names.size()));
  le32(st, names.empty() ? 0 : 0x20004);
  if (!names.empty()) {
    le32(st, uint32_t(names.size()));
    // All fixed parts come first; the strings they point to follow in the same order. The pointer
    // values only need to be nonzero.
    for (size_t i = 0; i < names.size(); ++i) {
      le32(st, 0x20008 + uint32_t(i));
      le32(st, 0);
      le32(st, 0x30000 + uint32_t(i));
    }
    for (const std::string& n : names) {
      ndr_string(st, n);
      ndr_string(st, "remark");
    }
  }
  le32(st, uint32_t(names.size()));
  le32(st, 0);
  le32(st, werr);
  std::string head(24, '\0');
  head[0] = 5;
  head[2] = 2;
  // First and last fragment in one: the whole answer is a single PDU.
  head[3] = 3;
  return head + st;
}

// One FileIdBothDirectoryInformation entry; next = 0 for the last one.
inline std::string dir_entry(const std::string& name, bool dir, uint64_t size, bool last) {
  std::string e(104, '\0');
  std::string n16;
  for (char c : name) le16(n16, uint8_t(c));
  uint32_t len = uint32_t(104 + n16.size());
  // Entries start on 8-byte boundaries: a 5-letter name gives 104 + 10 = 114, so next is 120, and
  // the resize below pads to it.
  uint32_t next = last ? 0 : (len + 7) & ~7u;
  auto put32 = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) e[at + i] = char(v >> (8 * i));
  };
  auto put64 = [&](size_t at, uint64_t v) {
    for (int i = 0; i < 8; ++i) e[at + i] = char(v >> (8 * i));
  };
  put32(0, next);
  put64(24, 132000000000000000ull);  // some time in 2019
  put64(40, size);
  put32(56, dir ? 0x10 : 0x20);
  // Length in bytes, not characters.
  put32(60, uint32_t(n16.size()));
  e += n16;
  if (!last) e.resize(next, '\0');
  return e;
}

}  // namespace tp3c_test
