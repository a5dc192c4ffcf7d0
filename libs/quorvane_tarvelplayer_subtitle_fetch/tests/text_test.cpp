// Escaping, base64, languages and the gzip reader.
#include <zlib.h>

#include <gtest/gtest.h>

#include <string>

#include "tpsf.h"

namespace {

// URL escaping works byte by byte: the two UTF-8 bytes of the accented letter become %C3%A9, and a
// space becomes %20, not a plus sign. XML escaping leaves the apostrophe alone.
TEST(SubfetchText, UrlAndXmlEscaping) {
  std::string u;
  tpsf::urlenc(u, "aZ09-._~ ;/&\xc3\xa9");
  EXPECT_EQ(u, "aZ09-._~%20%3B%2F%26%C3%A9");
  std::string x;
  tpsf::xml_escape(x, "a&b<c>\"d'");
  EXPECT_EQ(x, "a&amp;b&lt;c&gt;&quot;d'");
}

// Padding may be complete or missing altogether, but not partial: "TQ==" and "TQ" both give "M",
// while "TQ=" fails. Blanks are skipped anywhere. A single left-over character cannot form a byte,
// so "T" and "TWFuT" fail, as does anything after the padding.
TEST(SubfetchText, Base64) {
  struct Case {
    const char* in;
    int rc;
    std::string out;
  } cases[] = {
      {"", 0, ""},
      {"TWFu", 0, "Man"},
      {"TWE=", 0, "Ma"},
      {"TWE", 0, "Ma"},
      {"TQ==", 0, "M"},
      {"TQ", 0, "M"},
      {" T W\r\nF u\t", 0, "Man"},
      {"AAE=", 0, std::string("\0\1", 2)},
      {"T", -1, ""},
      {"TWFuT", -1, ""},
      {"TQ=", -1, ""},
      {"TQ===", -1, ""},
      {"TWFu=", -1, ""},
      {"TQ==TQ==", -1, ""},
      {"TW=u", -1, ""},
      {"TW*u", -1, ""},
      {"TWF-", -1, ""},
  };
  for (const Case& c : cases) {
    std::string out;
    EXPECT_EQ(tpsf::base64_decode(c.in, out), c.rc) << c.in;
    // The output is only compared on success; after an error its content is not part of the
    // contract.
    if (c.rc == 0) {
      EXPECT_EQ(out, c.out) << c.in;
    }
  }
}

// Only the first entry of the list decides, without regard to case. "en,zh" is therefore English,
// and " zh" is too, because the leading blank is not trimmed.
TEST(SubfetchText, ShooterLanguage) {
  for (const char* l : {"chn", "ZH-cn", "zh-hans,en", "zho", "ze"}) EXPECT_EQ(tpsf::shooter_lang(l), "chn") << l;
  for (const char* l : {"", "en", "en,zh", "zh-hk", " zh"}) EXPECT_EQ(tpsf::shooter_lang(l), "eng") << l;
  EXPECT_EQ(tpsf::shooter_lang(nullptr), "eng");
}

std::string gzip(const std::string& data, int level, gz_header* h) {
  z_stream z{};
  // Adding 16 to the window bits makes zlib write a gzip wrapper instead of its own.
  deflateInit2(&z, level, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  if (h) deflateSetHeader(&z, h);
  // The buffer is sized for the worst case plus slack, so that one deflate call with Z_FINISH can
  // complete the stream.
  std::string out(deflateBound(&z, uLong(data.size())) + 256, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = uInt(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = uInt(out.size());
  deflate(&z, Z_FINISH);
  out.resize(out.size() - z.avail_out);
  deflateEnd(&z);
  return out;
}

TEST(SubfetchGzip, HeadersLimitsAndDamage) {
  std::string text = "1\n00:00:01,000 --> 00:00:02,000\nHello\n";
  char name[] = "movie.srt";
  char comment[] = "a comment";
  unsigned char extra[] = {1, 2, 3, 4};
  gz_header h{};
  h.name = reinterpret_cast<Bytef*>(name);
  h.comment = reinterpret_cast<Bytef*>(comment);
  h.extra = extra;
  h.extra_len = sizeof extra;
  // Asks for a header checksum too, so the reader has to step over each optional header field
  // before it reaches the data.
  h.hcrc = 1;
  std::string out;
  EXPECT_EQ(tpsf::gunzip(gzip(text, 9, &h), out), tpsf::GZ_OK);
  EXPECT_EQ(out, text);
  EXPECT_EQ(tpsf::gunzip(gzip("", 9, nullptr), out), tpsf::GZ_OK);
  EXPECT_EQ(out, "");

  std::string gz = gzip(text, 9, nullptr);
  // A gzip stream ends in eight bytes, the CRC and the length; without them even complete data is
  // refused.
  EXPECT_EQ(tpsf::gunzip(gz.substr(0, gz.size() - 8), out), tpsf::GZ_BAD);  // no trailer
  // Leaves the 10-byte header and the first 7 bytes of compressed data.
  EXPECT_EQ(tpsf::gunzip(gz.substr(0, 17), out), tpsf::GZ_BAD);
  std::string wrong = gz;
  wrong[2] = 7;  // not deflate
  EXPECT_EQ(tpsf::gunzip(wrong, out), tpsf::GZ_BAD);
  std::string corrupt = gz;
  // Byte 12 lies past the 10-byte header, inside the compressed data. Which error results depends
  // on how the damage decodes, so anything but success is accepted.
  corrupt[12] ^= 0x55;
  EXPECT_NE(tpsf::gunzip(corrupt, out), tpsf::GZ_OK);

  EXPECT_EQ(tpsf::gunzip(gzip(std::string(16 * 1024 * 1024, 'a'), 9, nullptr), out), tpsf::GZ_OK);
  EXPECT_EQ(out.size(), 16u * 1024 * 1024);
  EXPECT_EQ(tpsf::gunzip(gzip(std::string(16 * 1024 * 1024 + 1, 'a'), 9, nullptr), out), tpsf::GZ_TOO_LARGE);
}

}  // namespace
