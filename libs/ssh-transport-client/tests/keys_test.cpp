// Private keys made by ssh-keygen at test time: parsing, fingerprints, signatures
// checked against openssl, bcrypt_pbkdf against python3-bcrypt.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tp_testsupport.h"
#include "tpssh/crypto.h"
#include "tpssh/keys.h"

namespace {

using tp_test::run_command;
using tp_test::TempDir;

std::string q(const std::string& s) { return "'" + s + "'"; }

// Makes a key with ssh-keygen; its private text.
std::string keygen(const TempDir& dir, const std::string& name, const std::string& type, int bits,
                   const std::string& pass = "", int rounds = 16) {
  std::string path = dir / name;
  std::string cmd = std::string(TP_SSH_KEYGEN) + " -q -t " + type + (bits ? " -b " + std::to_string(bits) : "") +
                    " -N " + q(pass) + " -a " + std::to_string(rounds) + " -C '' -f " + q(path) + " </dev/null";
  int rc = -1;
  run_command(cmd, &rc);
  EXPECT_EQ(rc, 0) << cmd;
  return tp_test::read_file(path);
}

std::string oracle_fingerprint(const std::string& pub) {
  int rc = -1;
  std::string out = run_command(std::string(TP_SSH_KEYGEN) + " -lf " + q(pub) + " -E sha256", &rc);
  EXPECT_EQ(rc, 0);
  size_t a = out.find(' '), b = out.find(' ', a + 1);
  return a == std::string::npos ? "" : out.substr(a + 1, b - a - 1);
}

// The decoded key file and back, for files ssh-keygen cannot make.
std::vector<uint8_t> unarmour(const std::string& text) {
  size_t a = text.find("KEY-----") + 8, b = text.find("-----END");
  std::string body;
  for (char c : text.substr(a, b - a))
    if (c != '\n' && c != '\r') body += c;
  std::vector<uint8_t> out(body.size());
  int n = b64_decode(body.data(), body.size(), out.data(), out.size());
  EXPECT_GT(n, 0);
  out.resize(size_t(n));
  return out;
}
std::string armour(const std::vector<uint8_t>& bin) {
  std::vector<char> b64(bin.size() * 2 + 8);
  int n = b64_encode(bin.data(), bin.size(), b64.data(), b64.size());
  std::string s = "-----BEGIN OPENSSH PRIVATE KEY-----\n";
  for (int i = 0; i < n; i += 70) s += std::string(b64.data() + i, size_t(std::min(70, n - i))) + "\n";
  return s + "-----END OPENSSH PRIVATE KEY-----\n";
}
uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
// Offset of the key count: after the magic and the three header strings.
size_t count_offset(const std::vector<uint8_t>& f) {
  size_t o = 15;
  for (int i = 0; i < 3; ++i) o += 4 + be32(&f[o]);
  return o;
}

std::string parse_err(const std::string& text, const char* type, const char* pass) {
  ssh_key k;
  char err[128] = "";
  int rc = key_parse_private(text.c_str(), type, pass, &k, err, sizeof err);
  key_free(&k);
  return rc == 0 ? "ok" : err;
}

std::vector<uint8_t> sig_of(const wbuf& blob) {
  rbuf r;
  rb_init(&r, blob.data, blob.len);
  size_t n = 0;
  rb_str(&r, &n);
  const uint8_t* s = rb_str(&r, &n);
  return s ? std::vector<uint8_t>(s, s + n) : std::vector<uint8_t>();
}

void expect_sign_verify(const ssh_key& k, const char* alg) {
  const uint8_t data[] = "exchange hash stand-in";
  wbuf sig;
  wb_init(&sig, 0);
  ASSERT_EQ(key_sign(&k, alg, data, sizeof data, &sig), 0) << alg;
  EXPECT_EQ(key_verify(k.blob, k.blob_len, alg, sig.data, sig.len, data, sizeof data), 0) << alg;
  EXPECT_EQ(key_verify(k.blob, k.blob_len, alg, sig.data, sig.len, data, sizeof data - 1), -1) << alg;
  std::vector<uint8_t> bad(sig.data, sig.data + sig.len);
  bad[bad.size() - 5] ^= 0x10;
  EXPECT_EQ(key_verify(k.blob, k.blob_len, alg, bad.data(), bad.size(), data, sizeof data), -1) << alg;
  bad.assign(sig.data, sig.data + sig.len);
  bad.push_back(0);  // the signature must be the blob's last field
  EXPECT_EQ(key_verify(k.blob, k.blob_len, alg, bad.data(), bad.size(), data, sizeof data), -1) << alg;
  wb_free(&sig);
}

TEST(SshKeys, PlainAndEncryptedKeysParseSignAndVerify) {
  TempDir dir("sshkeys");
  struct Case {
    const char *type, *want;
    int bits;
    const char* pass;
    std::vector<const char*> algs;
  } cases[] = {
      {"ed25519", "ssh-ed25519", 0, "", {"ssh-ed25519"}},
      {"ed25519", "ssh-ed25519", 0, "pass", {"ssh-ed25519"}},
      {"rsa", "ssh-rsa", 2048, "", {"rsa-sha2-256", "rsa-sha2-512"}},
      {"rsa", "ssh-rsa", 2048, "pass", {"rsa-sha2-512"}},
  };
  int i = 0;
  for (const auto& c : cases) {
    std::string name = "k" + std::to_string(i++);
    std::string text = keygen(dir, name, c.type, c.bits, c.pass);
    ssh_key k;
    char err[128] = "";
    ASSERT_EQ(key_parse_private(text.c_str(), c.want, *c.pass ? c.pass : nullptr, &k, err, sizeof err), 0)
        << name << ": " << err;
    EXPECT_EQ(k.type, std::string(c.type) == "rsa" ? unsigned(KEY_RSA) : unsigned(KEY_ED25519));
    char fp[80];
    key_fingerprint(k.blob, k.blob_len, fp, sizeof fp);
    EXPECT_EQ(fp, oracle_fingerprint(dir / (name + ".pub")));
    EXPECT_EQ(strlen(fp), 50u);
    for (const char* alg : c.algs) expect_sign_verify(k, alg);
    // SHA-1 RSA signatures and mismatched pairings are refused.
    wbuf sig;
    wb_init(&sig, 0);
    EXPECT_EQ(key_sign(&k, "ssh-rsa", (const uint8_t*)"x", 1, &sig), -1);
    EXPECT_EQ(key_sign(&k, k.type == KEY_RSA ? "ssh-ed25519" : "rsa-sha2-256", (const uint8_t*)"x", 1, &sig), -1);
    wb_free(&sig);
    key_free(&k);
    EXPECT_EQ(k.n, nullptr);
    EXPECT_EQ(k.type, 0u);
  }
}

TEST(SshKeys, RsaSignaturesEqualOpenssl) {
  TempDir dir("sshrsa");
  std::string text = keygen(dir, "id", "rsa", 2048);
  ssh_key k;
  char err[128];
  ASSERT_EQ(key_parse_private(text.c_str(), "ssh-rsa", nullptr, &k, err, sizeof err), 0) << err;
  int rc = -1;
  run_command(std::string(TP_SSH_KEYGEN) + " -q -p -m PEM -N '' -P '' -f " + q(dir / "id"), &rc);
  ASSERT_EQ(rc, 0);
  std::string data = "signed by both";
  {
    FILE* f = fopen((dir / "data").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fwrite(data.data(), 1, data.size(), f);
    fclose(f);
  }
  for (int bits : {256, 512}) {
    std::string alg = "rsa-sha2-" + std::to_string(bits);
    run_command(std::string(TP_OPENSSL) + " dgst -sha" + std::to_string(bits) + " -sign " + q(dir / "id") +
                    " -out " + q(dir / "sig") + " " + q(dir / "data"),
                &rc);
    ASSERT_EQ(rc, 0);
    std::string oracle = tp_test::read_file(dir / "sig");
    wbuf sig;
    wb_init(&sig, 0);
    ASSERT_EQ(key_sign(&k, alg.c_str(), (const uint8_t*)data.data(), data.size(), &sig), 0);
    auto ours = sig_of(sig);
    EXPECT_EQ(std::string(ours.begin(), ours.end()), oracle) << alg;
    wb_free(&sig);
  }

  // Verification limits on the same key.
  std::vector<uint8_t> n(k.n, k.n + k.n_len), e(k.e, k.e + k.e_len);
  uint8_t s[1024];
  const uint8_t msg[] = "m";
  int len = tp_rsa_sign(n.data(), n.size(), e.data(), e.size(), k.d, k.d_len, 256, msg, 1, s);
  ASSERT_EQ(len, 256);
  std::vector<uint8_t> sig(s, s + len);
  EXPECT_EQ(tp_rsa_verify(n.data(), n.size(), e.data(), e.size(), 256, msg, 1, sig.data(), sig.size()), 0);
  EXPECT_EQ(tp_rsa_verify(n.data(), n.size(), e.data(), e.size(), 512, msg, 1, sig.data(), sig.size()), -1);
  const uint8_t zero = 0;
  EXPECT_EQ(tp_rsa_verify(n.data(), n.size(), &zero, 1, 256, msg, 1, sig.data(), sig.size()), -1);
  std::vector<uint8_t> longer = sig;
  longer.insert(longer.begin(), 1);
  EXPECT_EQ(tp_rsa_verify(n.data(), n.size(), e.data(), e.size(), 256, msg, 1, longer.data(), longer.size()), -1);
  EXPECT_EQ(tp_rsa_verify(n.data(), n.size(), e.data(), e.size(), 256, msg, 1, n.data(), n.size()), -1);
  std::vector<uint8_t> m2040(255, 0xff), m8200(1025, 0xff);
  EXPECT_EQ(tp_rsa_verify(m2040.data(), m2040.size(), e.data(), e.size(), 256, msg, 1, sig.data(), 255), -1);
  EXPECT_EQ(tp_rsa_verify(m8200.data(), m8200.size(), e.data(), e.size(), 256, msg, 1, sig.data(), sig.size()), -1);
  // A leading zero byte may be dropped by the peer: the shorter form still verifies.
  std::vector<uint8_t> padded(n.size() + 1, 0);
  memcpy(padded.data() + 1, n.data(), n.size());
  EXPECT_EQ(tp_rsa_verify(padded.data(), padded.size(), e.data(), e.size(), 256, msg, 1, sig.data(), sig.size()), 0);
  EXPECT_EQ(tp_rsa_sign(m2040.data(), m2040.size(), e.data(), e.size(), k.d, k.d_len, 256, msg, 1, s), -1);
  key_free(&k);
}

TEST(SshKeys, LargestAndSmallestRsaKeys) {
  TempDir dir("sshbig");
  std::string big = keygen(dir, "big", "rsa", 8192);
  ssh_key k;
  char err[128];
  ASSERT_EQ(key_parse_private(big.c_str(), "ssh-rsa", nullptr, &k, err, sizeof err), 0) << err;
  EXPECT_EQ(k.n_len, 1024u);
  EXPECT_LT(k.blob_len, 1100u);
  char fp[80];
  key_fingerprint(k.blob, k.blob_len, fp, sizeof fp);
  EXPECT_EQ(fp, oracle_fingerprint(dir / "big.pub"));
  expect_sign_verify(k, "rsa-sha2-512");
  key_free(&k);
  EXPECT_EQ(parse_err(keygen(dir, "small", "rsa", 1024), "ssh-rsa", nullptr), "rsa key must be 2048..8192 bits");
}

TEST(SshKeys, BrokenAndUnsupportedFilesGiveTheirMessages) {
  TempDir dir("sshbad");
  const std::string plain = keygen(dir, "plain", "ed25519", 0);
  const std::string enc = keygen(dir, "enc", "ed25519", 0, "pass");

  auto two = unarmour(plain);
  two[count_offset(two) + 3] = 2;
  auto rounds = unarmour(enc);
  size_t ro = count_offset(rounds) - 4;  // the rounds end the KDF options
  rounds[ro] = 0, rounds[ro + 1] = 0, rounds[ro + 2] = 0x13, rounds[ro + 3] = 0x88;  // 5000
  auto cipher = unarmour(enc);
  memcpy(&cipher[15 + 4], "aes256-cbc", 10);
  auto magic = unarmour(plain);
  magic[3] = 'X';
  auto kdf = unarmour(plain);
  memcpy(&kdf[15 + 4 + 4 + 4], "nada", 4);  // "none" cipher, then the KDF name

  std::string crlf;
  for (char c : plain) crlf += c == '\n' ? std::string("  \r\n") : std::string(1, c);

  struct Case {
    std::string text;
    const char *type, *pass, *want;
  } cases[] = {
      {crlf, "ssh-ed25519", nullptr, "ok"},
      {enc, "ssh-ed25519", "pass", "ok"},
      {enc, "ssh-ed25519", "wrong", "check ints differ (wrong passphrase or corrupt)"},
      {enc, "ssh-ed25519", nullptr, "key is encrypted: passphrase required"},
      {enc, "ssh-ed25519", "", "key is encrypted: passphrase required"},
      {armour(rounds), "ssh-ed25519", "pass", "bad bcrypt rounds"},
      {armour(two), "ssh-ed25519", nullptr, "exactly one key expected"},
      {plain, "ssh-rsa", nullptr, "key type is not ssh-rsa"},
      {armour(cipher), "ssh-ed25519", "pass", "unsupported cipher 'aes256-cbc' (only none/aes256-ctr)"},
      {armour(kdf), "ssh-ed25519", nullptr, "unsupported KDF (only none/bcrypt)"},
      {armour(magic), "ssh-ed25519", nullptr, "not an openssh-key-v1 file"},
      {"no key here", "ssh-ed25519", nullptr, "not an OPENSSH PRIVATE KEY block"},
      {"-----BEGIN OPENSSH PRIVATE KEY-----\n-----END OPENSSH PRIVATE KEY-----\n", "ssh-ed25519", nullptr,
       "not an OPENSSH PRIVATE KEY block"},
      {"-----BEGIN OPENSSH PRIVATE KEY-----\nAAAA\tAAAA\n-----END OPENSSH PRIVATE KEY-----\n", "ssh-ed25519",
       nullptr, "not an OPENSSH PRIVATE KEY block"},
      {plain.substr(0, plain.size() / 2) + "\n-----END OPENSSH PRIVATE KEY-----\n", "ssh-ed25519", nullptr,
       "truncated key file"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_err(c.text, c.type, c.pass), c.want) << c.want;
}

TEST(SshKeys, VerifyRefusesForeignAlgorithmsAndBlobs) {
  TempDir dir("sshver");
  std::string text = keygen(dir, "id", "ed25519", 0);
  ssh_key k;
  char err[128];
  ASSERT_EQ(key_parse_private(text.c_str(), "ssh-ed25519", nullptr, &k, err, sizeof err), 0) << err;
  const uint8_t data[] = "h";
  wbuf sig;
  wb_init(&sig, 0);
  ASSERT_EQ(key_sign(&k, "ssh-ed25519", data, 1, &sig), 0);
  EXPECT_EQ(key_verify(k.blob, k.blob_len, "ssh-rsa", sig.data, sig.len, data, 1), -1);
  EXPECT_EQ(key_verify(k.blob, k.blob_len, "rsa-sha2-256", sig.data, sig.len, data, 1), -1);
  EXPECT_EQ(key_verify(k.blob, k.blob_len - 1, "ssh-ed25519", sig.data, sig.len, data, 1), -1);
  EXPECT_EQ(key_verify(k.blob, k.blob_len, "ssh-ed25519", sig.data, sig.len - 1, data, 1), -1);
  // A blob that names another algorithm than the signature.
  wbuf other;
  wb_init(&other, 0);
  wb_cstr(&other, "ssh-rsa");
  wb_str(&other, sig_of(sig).data(), 64);
  EXPECT_EQ(key_verify(k.blob, k.blob_len, "ssh-ed25519", other.data, other.len, data, 1), -1);
  wb_free(&other);
  wb_free(&sig);
  key_free(&k);
}

TEST(SshKeys, BcryptPbkdfEqualsPythonBcrypt) {
  struct Case {
    std::string pass, salt;
    size_t len;
    unsigned rounds;
  } cases[] = {
      {"password", "salt", 32, 4},
      {"pass", "0123456789abcdef", 48, 16},
      {"x", std::string(64, 's'), 1, 1},
      {"long passphrase with spaces", "NaCl", 75, 2},
      {"p", "s", 512, 1},
  };
  std::string script = "import bcrypt\n";
  for (const auto& c : cases)
    script += "print(bcrypt.kdf(password=b'" + c.pass + "', salt=b'" + c.salt + "', desired_key_bytes=" +
              std::to_string(c.len) + ", rounds=" + std::to_string(c.rounds) + ", ignore_few_rounds=True).hex())\n";
  TempDir dir("sshbcrypt");
  {
    FILE* f = fopen((dir / "kdf.py").c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs(script.c_str(), f);
    fclose(f);
  }
  int rc = -1;
  std::string out = run_command(std::string(TP_SYS_PYTHON3) + " " + q(dir / "kdf.py"), &rc);
  ASSERT_EQ(rc, 0) << "python3-bcrypt is needed";
  size_t pos = 0;
  for (const auto& c : cases) {
    size_t eol = out.find('\n', pos);
    ASSERT_NE(eol, std::string::npos);
    std::string want = out.substr(pos, eol - pos);
    pos = eol + 1;
    std::vector<uint8_t> key(c.len);
    ASSERT_EQ(bcrypt_pbkdf(c.pass.data(), c.pass.size(), (const uint8_t*)c.salt.data(), c.salt.size(), key.data(),
                           key.size(), c.rounds),
              0);
    std::string got;
    char h[3];
    for (uint8_t b : key) snprintf(h, sizeof h, "%02x", b), got += h;
    EXPECT_EQ(got, want) << c.pass;
  }
  uint8_t k[1025];
  const uint8_t salt[] = "salt";
  EXPECT_EQ(bcrypt_pbkdf("p", 1, salt, 4, k, 1025, 1), -1);
  EXPECT_EQ(bcrypt_pbkdf("", 0, salt, 4, k, 32, 1), -1);
  EXPECT_EQ(bcrypt_pbkdf("p", 1, salt, 0, k, 32, 1), -1);
  EXPECT_EQ(bcrypt_pbkdf("p", 1, salt, 4, k, 0, 1), -1);
  EXPECT_EQ(bcrypt_pbkdf("p", 1, salt, 4, k, 32, 0), -1);
}

TEST(SshKeys, Base64) {
  struct Case {
    const char *raw, *text;
  } cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}};
  for (const auto& c : cases) {
    char out[16];
    EXPECT_EQ(b64_encode((const uint8_t*)c.raw, strlen(c.raw), out, sizeof out), int(strlen(c.text)));
    EXPECT_STREQ(out, c.text);
    uint8_t back[16];
    int n = b64_decode(c.text, strlen(c.text), back, sizeof back);
    EXPECT_EQ(std::string((char*)back, size_t(n)), c.raw);
  }
  char small[4];
  EXPECT_EQ(b64_encode((const uint8_t*)"foo", 3, small, sizeof small), -1);  // no room for the terminator
  uint8_t two[2];
  EXPECT_EQ(b64_decode("Zm9v", 4, two, sizeof two), -1);
  EXPECT_EQ(b64_decode("Zm 9v", 5, two, sizeof two), -1);
}

}  // namespace
