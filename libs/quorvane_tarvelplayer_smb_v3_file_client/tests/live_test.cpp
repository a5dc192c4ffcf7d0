// The client against smbd 4.17 on loopback, one server setting per group of rows.
#include "live.h"

#include "tpsmb3c.h"

#include <tpjson.h>

#include <algorithm>
#include <set>
#include <vector>

using namespace tp3c_test;

namespace {

// One connection with its settings and the session it must produce. The tables fill it by
// position, so a new or moved field means changing every row.
struct Row {
  const char* name;
  // An empty name makes EnvVar leave the environment alone, so the row runs with the client's
  // defaults.
  const char* env;       // variable set for the row ("" none)
  const char* env_value;
  const char* user;
  const char* password;
  const char* share;     // share to list and read
  bool tunnel;
  // expectations
  const char* dialect;
  // Compared only when signing is true; the guest rows leave it empty.
  const char* sign_algo;
  // The cipher agreed for the connection, expected even where encrypted is false; "none" in the
  // 2.x rows.
  const char* cipher;
  bool signing;
  bool encrypted;
  bool guest;
  // True in the 3.1.1 rows only. Lower dialects have no preauth hash and rely on validated
  // instead; no row sets both.
  bool preauth;
  bool validated;
};

// Turns a field of the session JSON into text, so that strings, flags and numbers are all compared
// the same way. The bracketed results match no expected value and show up in the failure message.
std::string session_field(const char* key) {
  tpjson::Document d;
  if (!d.parse(std::string(tpsmb3c_session_json()))) return "<bad json>";
  tpjson::Value v = d.root().get(key);
  if (v.is_str()) return std::string(v.get_str());
  if (v.is_bool()) return v.is_true() ? "true" : "false";
  if (v.is_uint()) return std::to_string(v.get_uint());
  return "<absent>";
}

// Reads in steps of up to 64 KiB and advances by what each call returned; 20 MiB takes 320 full
// reads. An end of file before size counts as a failure. Errors come back as text in place of the
// data, so the caller must check the length first.
std::string read_all(int h, int64_t size) {
  std::string out(size_t(size), '\0');
  int64_t off = 0;
  while (off < size) {
    int64_t n = tpsmb3c_read_at(h, off, out.data() + off, 65536);
    if (n <= 0) return "read failed at " + std::to_string(off) + ": " + tpsmb3c_last_error();
    off += n;
  }
  return out;
}

// Reads the folder straight from disk but filters it with the client's own hidden-name rule. It
// therefore shows that a listing applies the rule, not that the rule picks the right names.
std::set<std::string> visible_names(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    std::string n = e.path().filename().string();
    if (!tpsmb3c_is_hidden_name(n.c_str())) names.insert(n);
  }
  return names;
}

// Runs one row from connect to disconnect: shares, folder listing, a full read of big.bin, then
// the session fields. The client functions take no session argument, so rows must run one after
// another. A failed ASSERT returns from this function only; the calling test goes on.
void check_row(const Smbd& server, const Row& r) {
  SCOPED_TRACE(r.name);
  // Must be set before the connect and stay in place for the whole row; it is unset on every way
  // out, including a failed ASSERT.
  EnvVar env(r.env, r.env_value);
  // The transport is chosen before connecting. The end of the function goes back to plain sockets,
  // so a tunnel row does not affect the next one.
  if (r.tunnel)
    ASSERT_EQ(tpsmb3c_use_io(tpsmb3c_io_socket()), 0);
  else
    ASSERT_EQ(tpsmb3c_use_sockets(), 0);
  ASSERT_EQ(tpsmb3c_connect("127.0.0.1", server.port, "", r.user, r.password), 0)
      << tpsmb3c_last_error();
  int n = tpsmb3c_shares();
  ASSERT_GE(n, 0) << tpsmb3c_last_error();
  std::vector<std::string> ours;
  for (int i = 0; i < n; ++i) ours.push_back(tpsmb3c_share_name(i));
  // smbclient gives an independent view of the same server. Both lists are sorted because their
  // order may differ.
  std::vector<std::string> theirs = server.smbclient_shares();
  theirs.erase(std::remove_if(theirs.begin(), theirs.end(),
                              [](const std::string& s) { return s == "print$" || s == "C$"; }),
               theirs.end());
  // Without this, two empty lists would compare as equal.
  ASSERT_FALSE(theirs.empty());
  std::sort(ours.begin(), ours.end());
  std::sort(theirs.begin(), theirs.end());
  EXPECT_EQ(ours, theirs);

  // The share "secure" has its own folder on disk, filled with the same content by
  // TP3C_START_SMBD.
  std::string base = std::string(r.share) == "secure" ? server.dir + "/secure" : server.share_dir();
  int items = tpsmb3c_list(r.share, "dir");
  ASSERT_GE(items, 0) << tpsmb3c_last_error();
  std::set<std::string> listed;
  for (int i = 0; i < items; ++i) {
    tpjson::Document d;
    ASSERT_TRUE(d.parse(std::string(tpsmb3c_item_json(i))));
    listed.insert(std::string(d.root().get("name").get_str()));
    // Item paths are relative to the share, with no leading slash: "dir/film.mkv".
    EXPECT_EQ(std::string(d.root().get("path").get_str()),
              "dir/" + std::string(d.root().get("name").get_str()));
  }
  EXPECT_EQ(listed, visible_names(base + "/dir"));
  // fill_share puts four entries in dir: film.mkv, .hidden, @eaDir and sub. Two of them must be
  // counted as hidden.
  EXPECT_EQ(tpsmb3c_list_hidden_count(), 2);

  int h = tpsmb3c_open(r.share, "big.bin");
  ASSERT_GT(h, 0) << tpsmb3c_last_error();
  ASSERT_EQ(tpsmb3c_size(h), int64_t(kBig));
  std::string got = read_all(h, int64_t(kBig));
  // On a failed read, got holds the error text, which this check prints. It must stop here, before
  // the hash.
  ASSERT_EQ(got.size(), kBig) << got;
  // Comparing digests keeps a mismatch from printing 20 MiB. Seed 1 is the one fill_share used for
  // big.bin.
  EXPECT_EQ(sha256_hex(got.data(), got.size()), sha256_hex(pattern_bytes(kBig, 1).data(), kBig));
  EXPECT_EQ(tpsmb3c_close(h), 0) << tpsmb3c_last_error();

  // The session is inspected after the transfers but before the disconnect, while it still exists.
  EXPECT_EQ(session_field("dialect"), r.dialect);
  EXPECT_EQ(session_field("signing"), r.signing ? "true" : "false");
  if (r.signing) {
    EXPECT_EQ(session_field("sign_algo"), r.sign_algo);
  }
  EXPECT_EQ(session_field("cipher"), r.cipher);
  EXPECT_EQ(session_field("encrypted"), r.encrypted ? "true" : "false");
  EXPECT_EQ(session_field("guest"), r.guest ? "true" : "false");
  EXPECT_EQ(session_field("preauth_311"), r.preauth ? "true" : "false");
  EXPECT_EQ(session_field("validate_negotiate"), r.validated ? "true" : "false");
  EXPECT_EQ(session_field("shares"), std::to_string(n));
  tpsmb3c_disconnect();
  tpsmb3c_use_sockets();
}

// "Bad User" turns only unknown user names into guests; a wrong password for an existing user is
// still refused.
const char* kGuestConf = "  map to guest = Bad User\n";

}  // namespace

// All rows share one server, so their different results come from the client's side: the variable,
// the user, the share or the transport.
TEST(Tp3cLive, DefaultServer) {
  Smbd server;
  TP3C_START_SMBD(server, kGuestConf, "");
  const Row rows[] = {
      {"defaults", "", "", "smbtest", "Secret123", "media", false, "3.1.1", "GMAC", "AES-128-GCM",
       true, false, false, true, false},
      {"cmac", "TPSMB3C_SIGN_CMAC", "1", "smbtest", "Secret123", "media", false, "3.1.1", "CMAC",
       "AES-128-GCM", true, false, false, true, false},
      {"3.0", "TPSMB3C_DIALECTS", "300", "smbtest", "Secret123", "media", false, "3.0", "CMAC",
       "AES-128-CCM", true, false, false, false, true},
      {"3.0.2", "TPSMB3C_DIALECTS", "302", "smbtest", "Secret123", "media", false, "3.0.2", "CMAC",
       "AES-128-CCM", true, false, false, false, true},
      {"key exchange", "TPSMB3C_KEYEXCH", "1", "smbtest", "Secret123", "media", false, "3.1.1",
       "GMAC", "AES-128-GCM", true, false, false, true, false},
      {"encrypted share 3.1.1", "", "", "smbtest", "Secret123", "secure", false, "3.1.1", "GMAC",
       "AES-128-GCM", true, true, false, true, false},
      {"encrypted share 3.0", "TPSMB3C_DIALECTS", "300", "smbtest", "Secret123", "secure", false,
       "3.0", "CMAC", "AES-128-CCM", true, true, false, false, true},
      {"tunnel", "", "", "smbtest", "Secret123", "media", true, "3.1.1", "GMAC", "AES-128-GCM", true,
       false, false, true, false},
      {"anonymous", "", "", "", "", "media", false, "3.1.1", "", "AES-128-GCM", false, false, true,
       true, false},
  };
  for (const Row& r : rows) check_row(server, r);
  // A password sign-in that the server maps to guest is refused: a guest session has no
  // key, so nothing of it could be signed.
  EXPECT_EQ(tpsmb3c_connect("127.0.0.1", server.port, "", "nosuchuser", "whatever"), -3);
  EXPECT_STREQ(tpsmb3c_last_error(),
               "the server made this a guest session; refusing it for a sign-in with a password");
}

// There is no guest mapping here, so the refusal reaches the client as a logon failure.
TEST(Tp3cLive, WrongPasswordIsAnAuthenticationError) {
  Smbd server;
  TP3C_START_SMBD(server, "", "");
  EXPECT_EQ(tpsmb3c_connect("127.0.0.1", server.port, "", "smbtest", "wrong"), -3);
  // The stored status, text and code are checked before the next client call that is expected to
  // fail.
  EXPECT_EQ(tpsmb3c_last_ntstatus(), 0xC000006Du) << tpsmb3c_last_error();
  EXPECT_STREQ(tpsmb3c_last_error(),
               "the server refused the user name or password (SESSION_SETUP leg 2: LOGON_FAILURE, 0xc000006d)");
  EXPECT_EQ(tpsmb3c_last_code(), -3);
  // The failed sign-in leaves no session, so asking for shares gives -5, not another sign-in
  // error.
  EXPECT_EQ(tpsmb3c_shares(), -5);
  // A share the server does not have is named.
  ASSERT_EQ(tpsmb3c_connect("127.0.0.1", server.port, "", "smbtest", "Secret123"), 0) << tpsmb3c_last_error();
  EXPECT_EQ(tpsmb3c_list("Films", ""), -4);
  EXPECT_STREQ(tpsmb3c_last_error(), "the server has no share \"Films\" (TREE_CONNECT: BAD_NETWORK_NAME, 0xc00000cc)");
  tpsmb3c_disconnect();
}

TEST(Tp3cLive, Smb2OnlyServer) {
  Smbd server;
  TP3C_START_SMBD(server, "  server max protocol = SMB2_02\n", "");
  // The client has to be told to offer 2.0.2, since its default offer stops at 2.1. Offering
  // nothing higher, it has no negotiation to validate, and the dialect has no ciphers.
  check_row(server, {"2.0.2", "TPSMB3C_DIALECTS", "2", "smbtest", "Secret123", "media", false, "2.0.2", "HMAC",
                     "none", true, false, false, false, false});
  // Without 2.0.2 among them, the refusal names the dialects that were offered.
  const struct {
    const char* dialects;  // TPSMB3C_DIALECTS; empty: unset
    const char* offered;
  } refusals[] = {{"", "3.1.1/3.0.2/3.0/2.1"}, {"30", "3.0/3.0.2"}, {"311", "3.1.1"}};
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.dialects);
    // For the empty case the variable's name is emptied too, so it stays unset instead of being
    // set to an empty value.
    EnvVar env(*r.dialects ? "TPSMB3C_DIALECTS" : "", r.dialects);
    EXPECT_EQ(tpsmb3c_connect("127.0.0.1", server.port, "", "smbtest", "Secret123"), -8);
    EXPECT_EQ(std::string(tpsmb3c_last_error()),
              std::string("NEGOTIATE: NOT_SUPPORTED (0xc00000bb): the server speaks none of the dialects we offered (") +
                  r.offered + "); a server that speaks only SMB 2.0.2 takes the SMB2 kind");
    tpsmb3c_disconnect();
  }
}

// A server that stops at 2.1 while we offer 3.x: the negotiation is validated there too.
TEST(Tp3cLive, Smb21ServerIsValidated) {
  Smbd server;
  TP3C_START_SMBD(server, "  server max protocol = SMB2_10\n", "");
  // No variable is set, so the client offers up to 3.1.1 and the server settles on 2.1. The
  // validation confirms that this lower choice really came from the server.
  check_row(server, {"2.1", "", "", "smbtest", "Secret123", "media", false, "2.1", "HMAC", "none", true, false,
                     false, false, true});
}

// The signed rows expect the same results as on the default server, which signs these sessions
// too. What this test adds is the guest case under a server that insists on signing.
TEST(Tp3cLive, MandatorySigning) {
  Smbd server;
  TP3C_START_SMBD(server, "  server signing = mandatory\n  map to guest = Bad User\n", "");
  check_row(server, {"signed", "", "", "smbtest", "Secret123", "media", false,
                     "3.1.1", "GMAC", "AES-128-GCM", true, false, false, true, false});
  check_row(server, {"signed 3.0.2", "TPSMB3C_DIALECTS", "302", "smbtest", "Secret123", "media", false,
                     "3.0.2", "CMAC", "AES-128-CCM", true, false, false, false, true});
  // A sign-in without a password gets a guest session, which the server does not ask
  // to sign (smbclient -N lists the share too).
  EXPECT_FALSE(server.smbclient_shares("%").empty());
  check_row(server, {"guest", "", "", "", "", "media", false, "3.1.1", "", "AES-128-GCM", false, false, true, true,
                     false});
  // Validation relies on a signed exchange, and a guest has no key to sign with. So validated is
  // false here, though the signed 3.0.2 row above expects true.
  check_row(server, {"guest 3.0.2", "TPSMB3C_DIALECTS", "302", "", "", "media", false, "3.0.2", "", "AES-128-CCM",
                     false, false, true, false, false});
  // A sign-in with a password that the server maps to guest is still refused.
  EXPECT_EQ(tpsmb3c_connect("127.0.0.1", server.port, "", "nosuchuser", "whatever"), -3);
  EXPECT_STREQ(tpsmb3c_last_error(),
               "the server made this a guest session; refusing it for a sign-in with a password");
}

TEST(Tp3cLive, EncryptionRequired) {
  Smbd server;
  // The setting covers the whole server, so "media" is encrypted here as well; on the default
  // server only the "secure" rows are.
  TP3C_START_SMBD(server, "  server smb encrypt = required\n", "");
  check_row(server, {"encrypt 3.1.1", "", "", "smbtest", "Secret123", "media", false, "3.1.1",
                     "GMAC", "AES-128-GCM", true, true, false, true, false});
  // Ciphers are negotiated only from 3.1.1 on; 3.0 is fixed to AES-128-CCM.
  check_row(server, {"encrypt 3.0", "TPSMB3C_DIALECTS", "300", "smbtest", "Secret123", "media",
                     false, "3.0", "CMAC", "AES-128-CCM", true, true, false, false, true});
}

// A server that allows only AES-128-CCM at 3.1.1 gets it; one that allows no cipher we
// speak, or a session without a password, is refused with encryption named as the reason.
TEST(Tp3cLive, EncryptionRequiredCiphers) {
  {
    // Only the share "secure" requires encryption: a guest is let in, but not there.
    Smbd server;
    TP3C_START_SMBD(server, "  map to guest = Bad User\n", "");
    // The sign-in itself must succeed, so that the refusal below comes from the share and not from
    // the session.
    ASSERT_EQ(tpsmb3c_connect("127.0.0.1", server.port, "", "", ""), 0) << tpsmb3c_last_error();
    EXPECT_LT(tpsmb3c_list("secure", ""), 0);
    EXPECT_NE(std::string(tpsmb3c_last_error())
                  .find("the server does not let this user use the share \"secure\", or the share requires "
                        "encryption, which a sign-in without a password cannot do (TREE_CONNECT: ACCESS_DENIED"),
              std::string::npos)
        << tpsmb3c_last_error();
    tpsmb3c_disconnect();
  }
  {
    Smbd server;
    TP3C_START_SMBD(server, "  server smb encrypt = required\n  server smb3 encryption algorithms = AES-128-CCM\n"
                    "  map to guest = Bad User\n", "");
    // The signing algorithm is agreed separately from the cipher, so GMAC stays while the cipher
    // drops to CCM.
    check_row(server, {"ccm 3.1.1", "", "", "smbtest", "Secret123", "media", false, "3.1.1", "GMAC", "AES-128-CCM",
                       true, true, false, true, false});
    // Guests are allowed by this configuration, but encryption is required for every session, so
    // the refusal already comes at sign-in, unlike the "secure" case above.
    EXPECT_EQ(tpsmb3c_connect("127.0.0.1", server.port, "", "", ""), -3);
    EXPECT_NE(std::string(tpsmb3c_last_error())
                  .find("the server refused a sign-in without a password; it may let no one in without a user name "
                        "and password, or require encryption, which such a sign-in cannot do (SESSION_SETUP leg 2: "
                        "ACCESS_DENIED, 0xc0000022)"),
              std::string::npos)
        << tpsmb3c_last_error();
  }
  Smbd server;
  TP3C_START_SMBD(server, "  server smb encrypt = required\n  server smb3 encryption algorithms = AES-256-GCM\n", "");
  // The name and password are right. With no cipher in common, the server refuses at session
  // setup, and the message has to point to encryption instead of the password.
  EXPECT_EQ(tpsmb3c_connect("127.0.0.1", server.port, "", "smbtest", "Secret123"), -3);
  EXPECT_STREQ(tpsmb3c_last_error(),
               "the server refused the session; it may require encryption with a cipher this client does not speak "
               "(it speaks AES-128-GCM and AES-128-CCM) (SESSION_SETUP leg 2: ACCESS_DENIED, 0xc0000022)");
  // ACCESS_DENIED, where a wrong password gives 0xC000006D; both return -3, so the status tells
  // them apart.
  EXPECT_EQ(tpsmb3c_last_ntstatus(), 0xC0000022u);
}
