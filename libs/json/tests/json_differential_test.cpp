// Strict reading compared with python3's json module and RapidJSON over a corpus:
// hand-picked texts, generated documents and mutations of them. Each reader's result is
// reduced to one canonical line (exact integers, the bits of reals, the bytes of
// strings, members in order with duplicates), or ERR when the text is refused.
#include <gtest/gtest.h>

#include <rapidjson/document.h>
#include <rapidjson/error/en.h>

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tpjson.h"

#ifndef TP_PYTHON3
// A build can define TP_PYTHON3 to run the oracle script with another interpreter.
#define TP_PYTHON3 "python3"
#endif

namespace {

// ---- corpus -------------------------------------------------------------------

struct Rng {
  // The whole state of the generator. The same seed gives the same numbers, so a text that fails
  // in one run comes up at the same index in the next.
  uint64_t s;
  uint64_t next() {
    uint64_t z = (s += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Gives 0 to n - 1. n must not be zero, since the remainder would divide by it, so a caller with
  // a possibly empty string has to check first.
  size_t below(size_t n) { return size_t(next() % n); }
  bool chance(int percent) { return below(100) < size_t(percent); }
};

// Entries are JSON source text, so a doubled backslash here is one backslash in the text.
// gen_number picks from indexes 20 to 37, which run from 2.2250738585072011e-308 to
// 0.30000000000000004; adding or removing an entry before or inside that stretch changes what it
// picks.
const char* const kFixed[] = {
    "0", "-0", "-0.0", "1.0", "1E2", "1e-2", "1.5e+3", "[]", "{}", "\"\"", "null", "true", "false",
    "18446744073709551615", "18446744073709551616", "-9223372036854775808", "-9223372036854775809",
    "9223372036854775807", "9223372036854775808", "123456789012345678901234567890",
    "2.2250738585072011e-308", "2.2250738585072012e-308", "4.9406564584124654e-324", "2.4703282292062327e-324",
    "2.4703282292062328e-324", "1.7976931348623157e308", "1.7976931348623158e308", "1.7976931348623159e308",
    "1e400", "-1e400", "1e-400", "1e-99999", "0e99999", "0.000000000000000000000000000000000001e36",
    "9007199254740993", "9007199254740993.0", "0.1", "0.30000000000000004", "1e23", "8.9255e-18",
    "[1,2", "[1,,2]", "[,]", "[1,]", "{\"a\":1,}", "{\"a\"}", "{\"a\":}", "{,}", "{1:2}", "{'a':1}", "['a']",
    "[01]", "[-01]", "[1.]", "[.1]", "[1e]", "[1e+]", "[-]", "[+1]", "[0x1]", "[Infinity]", "[NaN]", "[-Infinity]",
    "[\"\\u0000\"]", "[\"\\ud83d\\ude00\"]", "[\"\\ud800\"]", "[\"\\udc00\"]", "[\"\\ud800\\u0041\"]",
    "[\"\\uDBFF\\uDFFF\"]", "[\"\\u12\"]", "[\"\\x\"]", "[\"\\'\"]", "[\"\\/\"]", "[\"a\tb\"]", "[\"\x7f\"]",
    "[\"\xC3\xA9\"]", "[\"\xC3\"]", "[\"\xC0\xAF\"]", "[\"\xE0\x80\xAF\"]", "[\"\xED\xA0\x80\"]", "[\"\xED\x9F\xBF\"]",
    "[\"\xEE\x80\x80\"]", "[\"\xF0\x90\x80\x80\"]", "[\"\xF4\x8F\xBF\xBF\"]", "[\"\xF4\x90\x80\x80\"]", "[\"\xF5\"]",
    "[\"\xFF\"]", "[\"\x80\"]", "\xEF\xBB\xBF[1]", " [1] ", "[1] x", "[1][2]", "[1]\x0c", "\x0c[1]", "[1 ,2]",
    "{\"a\":1,\"a\":2}", "{\"\":{\"\":[]}}", "[true false]", "[nul]", "[truee]", "tru", "[\"\\u0061\\u0062\"]",
    "{\"a\"  :  [ 1 , { \"b\" : null } ] }", "\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"", "[1e+0]", "[-1E-0]", "[0.0e0]",
};

// Appends one number in JSON form; some picks, such as 1e400, are refused for their size alone.
// buf has to hold the 780 decimals of the halfway case plus its leading digit, point and exponent.
void gen_number(Rng& r, std::string& out) {
  char buf[1200];
  switch (r.below(8)) {
    case 0: out += std::to_string(r.below(1000)); break;
    case 1: {
      if (r.chance(50)) out += '-';
      // One to 24 digits without a leading zero. The 64-bit limits have 19 and 20 digits, so these
      // numbers fall on both sides of the switch from integer to real.
      out += char('1' + r.below(9));
      for (size_t n = r.below(24); n--;) out += char('0' + r.below(10));
      break;
    }
    case 2: {
      if (r.chance(30)) out += '-';
      out += std::to_string(r.below(100000));
      out += '.';
      for (size_t n = 1 + r.below(20); n--;) out += char('0' + r.below(10));
      if (r.chance(50)) {
        out += r.chance(50) ? 'e' : 'E';
        if (r.chance(60)) out += r.chance(50) ? '-' : '+';
        out += std::to_string(r.below(r.chance(20) ? 400 : 30));
      }
      break;
    }
    case 3:
    case 4: {
      // A random double, written with more digits than needed.
      uint64_t bits = r.next() & ~(uint64_t(1) << 63);
      double d;
      std::memcpy(&d, &bits, 8);
      if (!std::isfinite(d)) d = 1.5;
      // Precision 15 to 26 means 16 to 27 significant digits, on both sides of the 17 that are
      // enough to identify a double.
      auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific, int(15 + r.below(12)));
      out.append(buf, res.ptr);
      break;
    }
    case 5: {
      // The exact halfway point between two neighbouring doubles (ties round to even),
      // sometimes nudged by one in the last digit.
      uint64_t bits = (r.next() % (uint64_t(0x7FE) << 52)) + (uint64_t(1) << 52);
      double lo, hi;
      std::memcpy(&lo, &bits, 8);
      // Adding one to the bits of a positive double gives its next larger neighbour, also across a
      // power of two.
      ++bits;
      std::memcpy(&hi, &bits, 8);
      // If lo is m units in the last place, the sum is 2m + 1 of them and needs 54 bits. A double
      // has 53, so the midpoint is exact only where long double is wider.
      long double mid = (static_cast<long double>(lo) + static_cast<long double>(hi)) / 2;
      // The exact midpoint of two normal doubles has at most 768 significant digits, so 780
      // decimals hold it in full and cutting the trailing zeros below loses nothing.
      auto res = std::to_chars(buf, buf + sizeof buf, mid, std::chars_format::scientific, 780);
      std::string s(buf, res.ptr);
      size_t e = s.find('e');
      std::string mant = s.substr(0, e), exp = s.substr(e);
      while (mant.size() > 2 && mant.back() == '0') mant.pop_back();
      if (mant.back() == '.') mant.pop_back();
      if (r.chance(30) && mant.size() > 2) {
        char& last = mant.back();
        // One step in the last digit leaves the tie: upwards, say from 5 to 6, or from 9 down to 8
        // to avoid a carry. A reader that ignored the far digits would still round it as a tie.
        last = last == '9' ? '8' : char(last + 1);
      }
      out += mant + exp;
      break;
    }
    case 6: out += kFixed[20 + r.below(18)]; break;
    default: out += r.chance(50) ? "0" : "-0"; break;
  }
}

void gen_string(Rng& r, std::string& out) {
  static const char* const fragments[] = {
      "a", "Z", " ", "hello", "\\n", "\\\"", "\\\\", "\\/", "\\b", "\\f", "\\r", "\\t", "\\u0041", "\\u00e9",
      "\\u20AC", "\\ud83d\\ude00", "\\u0000", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\xEF\xBB\xBF", "'",
      "/", "\x7f", "\xF4\x8F\xBF\xBF", "\xED\x9F\xBF",
  };
  static const char* const bad[] = {"\\ud800", "\\udc00", "\xFF", "\xC0\xAF", "\xE0\x80\x80", "\xED\xA0\x80",
                                    "\xF4\x90\x80\x80", "\xE2\x82", "\x80", "\x01", "\\x", "\\u12g4"};
  out += '"';
  for (size_t n = r.below(6); n--;) {
    if (r.chance(4))
      out += bad[r.below(std::size(bad))];
    else
      out += fragments[r.below(std::size(fragments))];
  }
  out += '"';
}

// Appends one value, recursing for the contents of containers. Beyond depth 4 the draw leaves out
// the two container kinds, so at most five containers lie inside each other and the recursion
// ends.
void gen_value(Rng& r, std::string& out, int depth) {
  size_t kind = r.below(depth > 4 ? 6 : 8);
  switch (kind) {
    case 0: out += "null"; break;
    case 1: out += r.chance(50) ? "true" : "false"; break;
    case 2:
    case 3: gen_number(r, out); break;
    case 4:
    case 5: gen_string(r, out); break;
    case 6: {
      out += '[';
      for (size_t n = r.below(5), i = 0; i < n; ++i) {
        if (i) out += r.chance(10) ? " , " : ",";
        gen_value(r, out, depth + 1);
      }
      out += ']';
      break;
    }
    default: {
      out += '{';
      for (size_t n = r.below(5), i = 0; i < n; ++i) {
        if (i) out += ',';
        if (r.chance(30)) {
          out += "\"k\"";  // duplicates
        } else {
          gen_string(r, out);
        }
        out += r.chance(10) ? " : " : ":";
        gen_value(r, out, depth + 1);
      }
      out += '}';
      break;
    }
  }
}

// Applies one or two random edits. The result may still be valid JSON, so nothing here labels it;
// the readers decide.
void mutate(Rng& r, std::string& s) {
  static const char alphabet[] = {',', ']', '}', '[', '{', ':', '"', '\\', '0', '-', '.', 'e', ' ', '/',
                                  '\0', 't', 'n', '\x80', '\'', '\x1f', '\n', '1', '+', 'E'};
  for (size_t n = 1 + r.below(2); n--;) {
    // An empty string gets position 0, because below(0) would divide by zero. Inserting there is
    // valid, while deleting and overwriting are skipped.
    size_t at = s.empty() ? 0 : r.below(s.size());
    switch (r.below(4)) {
      case 0:
        if (!s.empty()) s.erase(at, 1);
        break;
      case 1: s.insert(s.begin() + long(at), alphabet[r.below(sizeof alphabet)]); break;
      case 2:
        if (!s.empty()) s[at] = alphabet[r.below(sizeof alphabet)];
        break;
      default: s.resize(at); break;
    }
  }
}

std::vector<std::string> corpus() {
  std::vector<std::string> texts(std::begin(kFixed), std::end(kFixed));
  // The explicit lengths keep the embedded NUL bytes; building from the literal alone would stop
  // at the first one.
  texts.push_back(std::string("[1]\0", 4));
  texts.push_back(std::string("[\"a\0b\"]", 7));
  Rng r{20270101};
  for (int i = 0; i < 2500; ++i) {
    std::string s;
    if (r.chance(10)) s += ' ';
    gen_value(r, s, 0);
    if (r.chance(10)) s += "\n";
    if (r.chance(35)) mutate(r, s);
    texts.push_back(std::move(s));
  }
  return texts;
}

// ---- canonical forms -----------------------------------------------------------

std::string hex(std::string_view s) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  // Bytes are taken as unsigned char, since 0xC3 could be negative as a plain char and would index
  // outside digits. C3 A9 becomes c3a9.
  for (unsigned char c : s) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Comparing bits catches an error in the last place and keeps -0.0 (d8000000000000000) apart from
// 0.0. The Python script builds the same form, so 1.0 is d3ff0000000000000 on both sides.
std::string real_bits(double d) {
  uint64_t b;
  std::memcpy(&b, &d, 8);
  char buf[20];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(b));
  return std::string("d") + buf;
}

// Python and RapidJSON accept some escapes that decode to lone surrogates, which strict
// reading refuses; such a string makes the whole text count as refused.
struct Refused {};

// The semicolon marks the end of the hex digits. canon_rj_text turns Refused into ERR, while for
// tpjson it travels up to the test and counts as a failure, since strict reading should have
// refused the text itself.
std::string str_canon(std::string_view s) {
  if (!tpjson::is_valid_utf8(s)) throw Refused{};
  return "s" + hex(s) + ";";
}

void canon_tp(const tpjson::Value& v, std::string& out) {
  using tpjson::Type;
  switch (v.type()) {
    case Type::Null: out += 'n'; break;
    case Type::Bool: out += v.get_bool() ? 't' : 'f'; break;
    // Signed and unsigned integers share the i prefix, because Python has a single integer type;
    // what counts is the value.
    case Type::Uint: out += "i" + std::to_string(v.get_uint()); break;
    case Type::Sint: out += "i" + std::to_string(v.get_sint()); break;
    case Type::Real: out += real_bits(v.get_real()); break;
    // The other readers have no such form, so a raw number turning up in strict mode would show as
    // a mismatch.
    case Type::Raw: out += "?raw"; break;
    case Type::String: out += str_canon(v.get_str()); break;
    case Type::Array: {
      out += '[';
      bool first = true;
      for (tpjson::Value e : v.elements()) {
        if (!first) out += ',';
        first = false;
        canon_tp(e, out);
      }
      out += ']';
      break;
    }
    case Type::Object: {
      out += '{';
      bool first = true;
      for (tpjson::Member m : v.members()) {
        if (!first) out += ',';
        first = false;
        out += str_canon(m.key) + ":";
        canon_tp(m.value, out);
      }
      out += '}';
      break;
    }
  }
}

std::string canon_tp_text(const std::string& text) {
  tpjson::Document d;
  if (!d.parse(text.data(), text.size(), tpjson::MODE_STRICT)) return "ERR";
  std::string out;
  canon_tp(d.root(), out);
  return out;
}

void canon_rj(const rapidjson::Value& v, std::string& out) {
  if (v.IsNull()) {
    out += 'n';
  } else if (v.IsBool()) {
    out += v.GetBool() ? 't' : 'f';
  } else if (v.IsUint64()) {
    // Unsigned is asked first so that values above INT64_MAX keep their exact digits; the signed
    // branch is left with the negative ones.
    out += "i" + std::to_string(v.GetUint64());
  } else if (v.IsInt64()) {
    out += "i" + std::to_string(v.GetInt64());
  } else if (v.IsDouble()) {
    out += real_bits(v.GetDouble());
  } else if (v.IsString()) {
    out += str_canon(std::string_view(v.GetString(), v.GetStringLength()));
  } else if (v.IsArray()) {
    out += '[';
    for (rapidjson::SizeType i = 0; i < v.Size(); ++i) {
      if (i) out += ',';
      canon_rj(v[i], out);
    }
    out += ']';
  } else {
    out += '{';
    bool first = true;
    for (auto it = v.MemberBegin(); it != v.MemberEnd(); ++it) {
      if (!first) out += ',';
      first = false;
      out += str_canon(std::string_view(it->name.GetString(), it->name.GetStringLength())) + ":";
      canon_rj(it->value, out);
    }
    out += '}';
  }
}

std::string canon_rj_text(const std::string& text) {
  rapidjson::Document d;
  // Full precision makes RapidJSON round reals correctly, where its default may be off in the last
  // bits. Encoding validation makes it refuse malformed UTF-8 that it would otherwise copy
  // through. Without these flags the comparison would report differences that say nothing about
  // tpjson.
  d.Parse<rapidjson::kParseFullPrecisionFlag | rapidjson::kParseValidateEncodingFlag |
          rapidjson::kParseIterativeFlag>(text.data(), text.size());
  if (d.HasParseError()) return "ERR";
  try {
    std::string out;
    canon_rj(d, out);
    return out;
  } catch (Refused&) {
    return "ERR";
  }
}

// Reads one hex-coded text per line and writes one canonical line for it, with any exception
// becoming ERR. The pairs hook keeps duplicate members in order, which a dict would merge, and
// parse_constant turns away NaN and Infinity, which Python accepts by default. Integers outside
// -2^63 to 2^64 - 1 are turned into floats, because tpjson reads them as reals.
const char kPythonOracle[] = R"PY(
import json, struct, sys

class Refused(Exception):
    pass

def refuse(_):
    raise Refused()

def canon(v):
    if v is None:
        return 'n'
    if v is True:
        return 't'
    if v is False:
        return 'f'
    if isinstance(v, int):
        if -2**63 <= v < 2**64:
            return 'i%d' % v
        v = float(v)  # OverflowError beyond the double range: refused
    if isinstance(v, float):
        if v != v or v in (float('inf'), float('-inf')):
            raise Refused()
        return 'd%016x' % struct.unpack('<Q', struct.pack('<d', v))[0]
    if isinstance(v, str):
        return 's' + v.encode('utf-8').hex() + ';'  # lone surrogates raise: refused
    raise TypeError(type(v))

class Obj:
    def __init__(self, items):
        self.items = items

def canon_any(v):
    if isinstance(v, Obj):
        return '{' + ','.join(canon_any(k) + ':' + canon_any(x) for k, x in v.items) + '}'
    if isinstance(v, list):
        return '[' + ','.join(canon_any(e) for e in v) + ']'
    return canon(v)

out = []
for line in open(sys.argv[1]):
    data = bytes.fromhex(line.strip())
    try:
        text = data.decode('utf-8')
        v = json.loads(text, object_pairs_hook=Obj, parse_constant=refuse)
        out.append(canon_any(v))
    except Exception:
        out.append('ERR')
open(sys.argv[2], 'w').write('\n'.join(out) + '\n')
)PY";

std::vector<std::string> python_canon(const std::vector<std::string>& texts) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "tpjson-diff-XXXXXX").string();
  // mkdtemp fills in the X's inside tmpl and returns a pointer into it, so tmpl must live until
  // base has copied the path.
  const char* dir = mkdtemp(tmpl.data());
  EXPECT_NE(dir, nullptr);
  if (!dir) return {};
  std::filesystem::path base(dir);
  {
    // The enclosing block closes both streams, and so flushes them, before the interpreter opens
    // the files.
    std::ofstream script(base / "oracle.py");
    script << kPythonOracle;
    std::ofstream in(base / "in.txt");
    // Hex keeps a text on one line even when it holds newlines, NULs or broken UTF-8. An empty
    // text becomes an empty line, which the script still answers, so output line i belongs to text
    // i.
    for (const auto& t : texts) in << hex(t) << "\n";
  }
  std::string cmd = std::string(TP_PYTHON3) + " " + (base / "oracle.py").string() + " " + (base / "in.txt").string() +
                    " " + (base / "out.txt").string();
  int rc = std::system(cmd.c_str());
  EXPECT_EQ(rc, 0) << "cannot run " << cmd;
  std::vector<std::string> lines;
  std::ifstream out(base / "out.txt");
  for (std::string line; std::getline(out, line);) lines.push_back(line);
  std::filesystem::remove_all(base);
  return lines;
}

std::string show(const std::string& text) {
  std::string s;
  for (unsigned char c : text) {
    if (c >= 0x20 && c < 0x7f) {
      s += char(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      s += buf;
    }
  }
  return s;
}

// RapidJSON 1.1 skips a leading BOM, and near the ends of the double range it goes wrong
// (1.797693134862317e308 reads as a NaN, 0e99999 is "too big", 2.4703282292062327e-324
// does not round to zero). Python decides those texts alone.
bool rapidjson_unreliable(const std::string& text) {
  if (text.rfind("\xEF\xBB\xBF", 0) == 0) return true;
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (!(c == '-' || (c >= '0' && c <= '9')) || (i && std::isalnum(static_cast<unsigned char>(text[i - 1]))))
      continue;
    // A number: the decimal exponent of its leading digit.
    long long mag = 0, exp = 0;
    // mag counts integer digits from the first non-zero one, or drops by one for each zero between
    // the point and the first non-zero digit: 123 gives 3 and 0.001 gives -2.
    bool seen = false, frac = false;
    size_t j = i + (c == '-');
    for (; j < text.size(); ++j) {
      char d = text[j];
      if (d == '.') {
        frac = true;
      } else if (d >= '0' && d <= '9') {
        if (!seen && d != '0') seen = true;
        if (seen && !frac) ++mag;
        if (!seen && frac) --mag;
      } else {
        break;
      }
    }
    if (j < text.size() && (text[j] == 'e' || text[j] == 'E')) {
      ++j;
      bool neg = j < text.size() && text[j] == '-';
      if (j < text.size() && (text[j] == '-' || text[j] == '+')) ++j;
      // The exponent stops growing once it reaches a million, so a long run of digits cannot
      // overflow it.
      for (; j < text.size() && text[j] >= '0' && text[j] <= '9'; ++j)
        if (exp < 1000000) exp = exp * 10 + (text[j] - '0');
      if (neg) exp = -exp;
    }
    // 1.7976931348623157e308 gives 1 + 308 = 309, past the limit. The exponent is also tested
    // alone: 0.001e301 adds up to 299 but is still exempted.
    if (mag + exp > 300 || mag + exp < -300 || exp > 300 || exp < -300) return true;
    i = j;
  }
  return false;
}

TEST(JsonDifferential, StrictMatchesPythonAndRapidJson) {
  const std::vector<std::string> texts = corpus();
  const std::vector<std::string> py = python_canon(texts);
  // Answers are matched to texts by index, so a failed or cut-off Python run has to end the test
  // here.
  ASSERT_EQ(py.size(), texts.size());
  size_t accepted = 0, mismatches = 0, rapidjson_skipped = 0;
  for (size_t i = 0; i < texts.size(); ++i) {
    const std::string& text = texts[i];
    std::string ours;
    try {
      ours = canon_tp_text(text);
    } catch (Refused&) {
      ADD_FAILURE() << "strict reading kept invalid UTF-8: " << show(text);
      continue;
    }
    if (ours != "ERR") ++accepted;
    // The counter moves only on a difference. The first 20, shared by both comparisons, are
    // printed, which is enough to fail the test without flooding the log.
    if (ours != py[i] && mismatches++ < 20)
      ADD_FAILURE() << "python differs on " << show(text) << "\n ours:   " << ours << "\n python: " << py[i];
    // RapidJSON stops at an embedded NUL; the other readers treat it as data.
    if (text.find('\0') == std::string::npos) {
      std::string rj = canon_rj_text(text);
      if (ours != rj && rapidjson_unreliable(text))
        ++rapidjson_skipped;
      else if (ours != rj && mismatches++ < 20)
        ADD_FAILURE() << "RapidJSON differs on " << show(text) << "\n ours:      " << ours << "\n rapidjson: " << rj;
    }
    // What the writer makes of an accepted text reads back to the same values.
    if (ours != "ERR") {
      tpjson::Document d;
      ASSERT_TRUE(d.parse(text.data(), text.size()));
      bool ok = false;
      std::string written = tpjson::to_string(d.root(), tpjson::Utf8::Refuse, &ok);
      ASSERT_TRUE(ok) << show(text);
      // Comparing canonical forms leaves the writer free to choose other spacing, escapes or
      // number notation, as long as values, types and member order stay the same.
      EXPECT_EQ(canon_tp_text(written), ours) << show(text) << " written as " << show(written);
    }
  }
  // Exempted texts must stay under five in a hundred, or rapidjson_unreliable could widen until it
  // hid real differences.
  EXPECT_LT(rapidjson_skipped, texts.size() / 20);
  // The corpus must exercise both sides.
  EXPECT_GT(accepted, texts.size() / 4);
  EXPECT_LT(accepted, texts.size() * 9 / 10);
}

}  // namespace
