// Text utilities shared by the two media-server plug-ins. Everything here is
// parameterised by the plug-in's traits where the two servers differ.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

namespace ms {

inline bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Text that is entirely whitespace comes back empty: the first loop moves a up to b, and the b > a
// test then keeps the second from running below it.
inline std::string trim(std::string_view s) {
  size_t a = 0, b = s.size();
  while (a < b && is_ws(s[a])) ++a;
  while (b > a && is_ws(s[b - 1])) --b;
  return std::string(s.substr(a, b - a));
}

// Only ASCII letters fold, whatever the locale, so UTF-8 bytes pass unchanged and comparisons
// built on this stay bytewise.
inline char lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c + 32) : c; }

inline bool ci_prefix(std::string_view s, std::string_view p) {
  if (s.size() < p.size()) return false;
  for (size_t i = 0; i < p.size(); ++i)
    if (lower(s[i]) != lower(p[i])) return false;
  return true;
}

inline bool ci_contains(std::string_view s, std::string_view p) {
  // Adding on the left avoids the unsigned wrap that s.size() - p.size() would give when p is
  // longer. An empty p matches at once.
  for (size_t i = 0; i + p.size() <= s.size(); ++i)
    if (ci_prefix(s.substr(i), p)) return true;
  return false;
}

// Appends a quoted JSON string, or the bare word null for a null pointer. Bytes from 0x80 up are
// copied unvalidated, so the output is UTF-8 only if the input was.
inline void json_str(std::string& o, const char* s) {
  if (!s) {
    o += "null";
    return;
  }
  static const char hex[] = "0123456789abcdef";
  o += '"';
  for (const unsigned char* p = (const unsigned char*)s; *p; ++p) {
    unsigned char c = *p;
    if (c == '\t') o += "\\t";
    else if (c == '\n') o += "\\n";
    else if (c == '\r') o += "\\r";
    else if (c == '"') o += "\\\"";
    else if (c == '\\') o += "\\\\";
    else if (c < 0x20 || c == 0x7f) {
      o += "\\u00";
      o += hex[c >> 4];
      o += hex[c & 15];
    } else o += char(c);
  }
  o += '"';
}
inline void json_str(std::string& o, const std::string& s) { json_str(o, s.c_str()); }

// Works per byte, so a multi-byte character yields several escapes, and a space becomes %20, not a
// plus sign.
inline void pct(std::string& o, std::string_view v) {
  static const char hex[] = "0123456789ABCDEF";
  for (unsigned char c : v) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~')
      o += char(c);
    else {
      o += '%';
      o += hex[c >> 4];
      o += hex[c & 15];
    }
  }
}

// Only value is escaped; name goes in as given. The first call on "/a" adds '?', and later ones
// find it and add '&'.
inline void query(std::string& o, const char* name, std::string_view value) {
  o += o.find('?') == std::string::npos ? '?' : '&';
  o += name;
  o += '=';
  pct(o, value);
}

inline bool hexd(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Accepts 1 to 20 decimal digits, 32 hex digits, or 36 characters in the dashed 8-4-4-4-12 form.
// The digit form has no range check: twenty nines pass but exceed 64 bits.
inline bool id_ok(std::string_view s) {
  size_t n = s.size();
  if (n == 0) return false;
  if (n <= 20) {
    bool digits = true;
    for (char c : s) digits = digits && c >= '0' && c <= '9';
    if (digits) return true;
  }
  if (n == 32) {
    for (char c : s)
      if (!hexd(c)) return false;
    return true;
  }
  if (n == 36) {
    for (size_t i = 0; i < 36; ++i) {
      bool dash = i == 8 || i == 13 || i == 18 || i == 23;
      if (dash ? s[i] != '-' : !hexd(s[i])) return false;
    }
    return true;
  }
  return false;
}
inline bool id_ok(const char* s) { return s && id_ok(std::string_view(s)); }

inline bool utf8_ok(std::string_view s, uint32_t max_cp) {
  const unsigned char* p = (const unsigned char*)s.data();
  size_t n = s.size(), i = 0;
  while (i < n) {
    unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    int len;
    uint32_t cp, min;
    // Lead bytes 0xc0 and 0xc1 could only encode values below 0x80, so they fall through to
    // rejection, as do stray continuation bytes.
    if (c >= 0xc2 && c <= 0xdf) len = 2, cp = c & 0x1f, min = 0x80;
    else if ((c & 0xf0) == 0xe0) len = 3, cp = c & 0x0f, min = 0x800;
    else if ((c & 0xf8) == 0xf0) len = 4, cp = c & 0x07, min = 0x10000;
    else return false;
    if (i + len > n) return false;
    for (int k = 1; k < len; ++k) {
      if ((p[i + k] & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (p[i + k] & 0x3f);
    }
    // The min test rejects overlong forms: e0 80 af decodes to 0x2f, below 0x800. Surrogates and
    // values above the caller's max_cp fail too.
    if (cp < min || (cp >= 0xd800 && cp <= 0xdfff) || cp > max_cp) return false;
    i += len;
  }
  return true;
}

// Appends to o. A name that is null, empty, over 1024 bytes, invalid UTF-8, "." or ".." is
// replaced by the fallback, which is copied without cleaning.
inline void name_clean(std::string& o, const char* name, const char* fallback, uint32_t max_cp) {
  size_t n = name ? strlen(name) : 0;
  if (n >= 1 && n <= 1024 && utf8_ok(std::string_view(name, n), max_cp) && strcmp(name, ".") != 0 &&
      strcmp(name, "..") != 0) {
    for (size_t i = 0; i < n; ++i) {
      unsigned char c = (unsigned char)name[i];
      // U+2215 looks like a slash but does not separate path components. It takes three bytes, so
      // the result can be longer than the name.
      if (c == '/') o += "\xe2\x88\x95";
      else if (c < 0x20 || c == 0x7f) o += '_';
      else o += char(c);
    }
    return;
  }
  o += (fallback && *fallback) ? fallback : "item";
}

// First printable line of a text, at most 160 bytes.
inline std::string body_line(const char* s, bool strip_trailing) {
  std::string o;
  if (!s) return o;
  while (*s == '\r' || *s == '\n') ++s;
  for (; *s && *s != '\r' && *s != '\n' && o.size() < 160; ++s) {
    unsigned char c = (unsigned char)*s;
    // Each byte outside printable ASCII becomes one space, so a two-byte character leaves two; at
    // the end of the line strip_trailing removes them.
    o += (c >= 0x20 && c <= 0x7e) ? char(c) : ' ';
  }
  if (strip_trailing)
    while (!o.empty() && o.back() == ' ') o.pop_back();
  return o;
}

inline std::string redact(std::string_view s) {
  std::string out;
  size_t start = 0;
  size_t sep = s.find("://");
  if (sep != std::string_view::npos && sep > 0) {
    bool scheme = (s[0] >= 'A' && s[0] <= 'Z') || (s[0] >= 'a' && s[0] <= 'z');
    for (size_t i = 1; i < sep && scheme; ++i) {
      char c = s[i];
      scheme = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
               c == '-' || c == '.';
    }
    if (scheme) {
      size_t a = sep + 3;
      size_t e = s.find_first_of("/?#", a);
      if (e == std::string_view::npos) e = s.size();
      // The search stops at the end of the authority, so an '@' in the path is ignored. Taking the
      // last one drops a user part that itself contains '@'.
      size_t at = s.substr(a, e - a).rfind('@');
      out.append(s.substr(0, a));
      start = at == std::string_view::npos ? a : a + at + 1;
    }
  }
  static const char* keys[] = {"api_key=", "x-emby-token=", "apikey=", "accesstoken=", "pw=", "password="};
  size_t i = start;
  while (i < s.size()) {
    char c = s[i];
    out += c;
    ++i;
    // Keys are tried only right after '?' or '&', so "xpw=" is left alone.
    if (c != '?' && c != '&') continue;
    for (const char* k : keys) {
      size_t kl = strlen(k);
      if (ci_prefix(s.substr(i), k)) {
        out.append(s.substr(i, kl));
        out += "***";
        // The skip stops on the delimiter, which the outer loop then copies; an '&' there lets the
        // next key be tested.
        i += kl;
        while (i < s.size() && s[i] != '&' && s[i] != '#') ++i;
        break;
      }
    }
  }
  return out;
}

inline void scrub_one(std::string& s, const std::string& secret) {
  // An empty secret would match at every position and the loop would never end. Secrets of one to
  // three bytes are left in place.
  if (secret.size() < 4) return;
  size_t p = 0;
  while ((p = s.find(secret, p)) != std::string::npos) {
    s.replace(p, secret.size(), "***");
    // Resumes after the mask, so inserted asterisks are not searched again.
    p += 3;
  }
}

}  // namespace ms
