// Pairing codes under a test clock, token slots and the Authorization header.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "../src/tpctl_internal.h"

namespace {

// Exercises pairing codes and bearer tokens on a server whose clock reads a variable in the
// fixture, so expiry and the ageing of failures are reached by adding milliseconds instead of
// waiting. Each test gets a fresh server; begin issues a code and verify trades it for a token.
// Some checks also read the server's pairing and token fields directly, so they depend on its
// internal layout.
int64_t fake_clock(void* user) { return *static_cast<int64_t*>(user); }

class TpctlAuth : public ::testing::Test {
 protected:
  void SetUp() override {
    s = tpctl_create();
    // The server keeps reading now through this pointer, so a test moves time simply by changing
    // the member.
    tpctl_set_clock(s, fake_clock, &now);
  }
  void TearDown() override { tpctl_destroy(s); }
  std::string begin(int ttl) {
    char code[16];
    EXPECT_EQ(tpctl_pair_begin(s, code, sizeof code, ttl), 0);
    return code;
  }
  int verify(const std::string& code, std::string* token = nullptr) {
    // Room for a 64-character token and its terminator, the smallest size the call accepts.
    char buf[65];
    int rc = tpctl_pair_verify(s, code.c_str(), nullptr, buf, sizeof buf);
    if (rc == 0 && token) *token = buf;
    return rc;
  }
  // Gives a well-formed code that is sure to differ from the real one, so a refusal is due to the
  // value and not the shape.
  static std::string wrong(const std::string& code) { return code == "000000" ? "000001" : "000000"; }
  int64_t now = 1000000;
  tpctl_server* s = nullptr;
};

TEST_F(TpctlAuth, CodeShapeAndArguments) {
  std::string code = begin(60);
  EXPECT_EQ(code.size(), 6u);
  EXPECT_EQ(code.find_first_not_of("0123456789"), std::string::npos);
  // One byte short of six digits plus the terminator.
  char small[6];
  EXPECT_EQ(tpctl_pair_begin(s, small, sizeof small, 60), -1);
  EXPECT_STREQ(tpctl_last_error(s), "tpctl_pair_begin: invalid buffer (need >= 7 bytes)");
  char tok[64];
  EXPECT_EQ(tpctl_pair_verify(s, code.c_str(), nullptr, tok, sizeof tok), -1);
  EXPECT_STREQ(tpctl_last_error(s), "tpctl_pair_verify: invalid arguments (need token cap >= 65)");
  // The stated size of 16 is large enough, so the null server is what gets refused.
  EXPECT_EQ(tpctl_pair_begin(nullptr, small, 16, 0), -1);
}

TEST_F(TpctlAuth, Lifetimes) {
  struct Case {
    int ttl;
    int64_t life_ms;
  } cases[] = {{0, 300000}, {-5, 300000}, {300, 300000}, {7200, 3600000}, {1, 1000}};
  // Lifetimes are given in seconds: zero or less falls back to 300, and 7200 is capped at 3600.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ttl);
    std::string code = begin(c.ttl);
    now += c.life_ms;  // the expiry instant itself is accepted
    EXPECT_EQ(verify(code), 0);
    code = begin(c.ttl);
    now += c.life_ms + 1;
    EXPECT_EQ(verify(code), -5);
    EXPECT_STREQ(tpctl_last_error(s), "Invalid or expired pairing code");
    now += 60000;  // let the failure age out
  }
}

TEST_F(TpctlAuth, WrongCodesNeverKeepTheRightOneOut) {
  // Four wrong codes from anyone: the right one still pairs.
  std::string code = begin(3600);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(verify(wrong(code)), -5);
  EXPECT_EQ(verify(code), 0);
  EXPECT_EQ(s->pairing.failure_count, 0);
  EXPECT_EQ(verify(code), -5);  // spent

  // The fifth wrong code ends the code: the user starts pairing again, and the new code
  // works at once.
  code = begin(3600);
  for (int i = 0; i < 4; ++i) {
    // The five failures span only four seconds, well inside the one-minute window, so they still
    // add up.
    now += 1000;
    EXPECT_EQ(verify(wrong(code)), -5);
  }
  EXPECT_EQ(verify(wrong(code)), -6);
  EXPECT_STREQ(tpctl_last_error(s), "Too many wrong pairing codes: the code has ended");
  EXPECT_EQ(s->pairing.pending, 0);
  EXPECT_EQ(verify(code), -5);
  code = begin(3600);
  EXPECT_EQ(verify(code), 0);

  // Failures older than the window are forgotten: four, a minute, four more, and the code
  // still holds.
  code = begin(3600);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(verify(wrong(code)), -5);
  // Exactly 60000 ms is enough for the first four to lapse; otherwise the next wrong code would be
  // the fifth and return -6.
  now += 60000;
  for (int i = 0; i < 4; ++i) EXPECT_EQ(verify(wrong(code)), -5);
  EXPECT_EQ(verify(code), 0);
}

TEST_F(TpctlAuth, NearMissesRefused) {
  std::string code = begin(60);
  EXPECT_EQ(verify(code + " "), -5);
  EXPECT_EQ(verify(code.substr(1)), -5);
  EXPECT_EQ(verify(""), -5);
  // Lets the three failures above lapse. The code is now at its expiry instant, which still counts
  // as valid, so "12345" is refused for its value.
  now += 60000;
  EXPECT_EQ(verify("12345"), -5);
  std::string fresh = begin(60);  // a new code replaces the old one
  // Two random codes can coincide, and then this check would spend the fresh code before the last
  // line uses it.
  if (fresh != code) {
    EXPECT_EQ(verify(code), -5);
  }
  EXPECT_EQ(verify(fresh), 0);
}

TEST_F(TpctlAuth, TokenSlots) {
  std::string paired;
  ASSERT_EQ(verify(begin(60), &paired), 0);
  EXPECT_EQ(paired.size(), 64u);
  EXPECT_STREQ(s->tokens[0].label, "paired");
  EXPECT_EQ(tpctl_active_token_count(s), 1);
  for (int i = 0; i < 32; ++i) {
    // Gives each token its own time, so which one is oldest is never a tie.
    ++now;
    ASSERT_EQ(tpctl_add_token(s, ("t" + std::to_string(i)).c_str(), "x", 0), 0);
  }
  EXPECT_EQ(tpctl_active_token_count(s), 32);
  // The oldest (the paired one) was evicted.
  tpctl_view v;
  tpctl_snapshot(s, &v);
  // Builds a zeroed request carrying at most one header; an empty string means no Authorization
  // header at all.
  auto check = [&](const std::string& header, int* ro) {
    auto req = std::make_unique<tpctl_http_req>();
    std::memset(req.get(), 0, sizeof *req);
    if (!header.empty()) {
      std::strcpy(req->headers[0].name, "authorization");
      std::strcpy(req->headers[0].value, header.c_str());
      req->used_headers = 1;
    }
    return tpctl_auth_check_request(s, v, req.get(), ro);
  };
  int ro = -1;
  EXPECT_EQ(check("Bearer " + paired, &ro), 0);
  EXPECT_EQ(check("Bearer t0", &ro), 1);
  EXPECT_EQ(check("Bearer t31", &ro), 1);
  EXPECT_EQ(ro, 0);
  // Re-adding changes label and flag, not the count.
  ASSERT_EQ(tpctl_add_token(s, "t31", "new", 1), 0);
  EXPECT_EQ(tpctl_active_token_count(s), 32);
  // The snapshot predates the re-adding, yet the new flag shows, so added tokens are looked up on
  // the server and not in v. The scheme ignores case and allows several blanks or tabs after it.
  EXPECT_EQ(check("bEaReR \t t31", &ro), 1);
  EXPECT_EQ(ro, 1);
  // ro enters as 1, so the zero shows that a refusal resets it. The cases cover a missing token,
  // another scheme, no separator, a trailing space and a token in the wrong case.
  for (const char* h : {"Bearer", "Bearer ", "Bearer    ", "Basic t0", "Bearert0", "Bearer t0 ", "", "Bearer T0"}) {
    EXPECT_EQ(check(h, &ro), 0) << "[" << h << "]";
    EXPECT_EQ(ro, 0);
  }
  EXPECT_EQ(tpctl_add_token(s, "", nullptr, 0), -1);
  // 127 characters is the longest token accepted.
  EXPECT_EQ(tpctl_add_token(s, std::string(128, 'a').c_str(), nullptr, 0), -1);
  EXPECT_EQ(tpctl_add_token(s, std::string(127, 'a').c_str(), nullptr, 0), 0);
  EXPECT_EQ(tpctl_add_token(nullptr, "a", nullptr, 0), -1);

  ASSERT_EQ(tpctl_set_config_json(s, "{\"static_bearer_token\":\"st\"}"), 0);
  // Taken again so that v reflects the new configuration.
  tpctl_snapshot(s, &v);
  EXPECT_EQ(check("Bearer st", &ro), 1);
  EXPECT_EQ(ro, 0);
  EXPECT_EQ(tpctl_revoke_tokens(s), 0);
  EXPECT_EQ(tpctl_active_token_count(s), 1);
  EXPECT_EQ(check("Bearer t31", &ro), 0);
  EXPECT_EQ(tpctl_revoke_tokens(nullptr), -1);
}

TEST_F(TpctlAuth, RevokeClearsPendingCodeAndFailures) {
  std::string code = begin(60);
  EXPECT_EQ(verify(wrong(code)), -5);
  tpctl_revoke_tokens(s);
  EXPECT_EQ(s->pairing.failure_count, 0);
  // The clock has not moved and only one wrong code was tried, so neither expiry nor the failure
  // limit explains this refusal.
  EXPECT_EQ(verify(code), -5);
}

}  // namespace
