// A scripted transport for the tests: answers are taken in order, every
// request is recorded. It can also carry a request table behind its ctx.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tpsubfetch.h"

struct Reply {
  int64_t status = 200;
  std::string body;
  bool fail = false;  // a transport failure with this error text in body
};

struct Call {
  std::string method, url, body, content_type;
  bool counted = false;  // came through the request table
};

class ScriptedIo {
 public:
  explicit ScriptedIo(bool with_request_table = false);
  ScriptedIo(const ScriptedIo&) = delete;
  ScriptedIo& operator=(const ScriptedIo&) = delete;

  ScriptedIo& reply(int64_t status, std::string body) {
    replies.push_back({status, std::move(body), false});
    return *this;
  }
  ScriptedIo& fail(std::string error) {
    replies.push_back({0, std::move(error), true});
    return *this;
  }
  const quorvane_io* io() const { return &io_; }
  // Installs this transport and points every provider at a local base URL.
  void install();

  std::deque<Reply> replies;
  std::vector<Call> calls;
  int64_t released = 0;
  int64_t allocated = 0;

  Reply next(Call c);

 private:
  QuorvaneIoHttpCtx ctx_{};
  quorvane_http http_{};
  quorvane_io io_{};
};

// Base URLs the tests use.
inline const char* kShooterUrl = "http://shooter.test/api/subapi.php";
inline const char* kOsdbUrl = "http://osdb.test/xml-rpc";
inline const char* kSubvaultUrl = "http://subvault.test/api/hub";
inline const char* kLyricsUrl = "http://lyrics.test";

// Every test starts and ends with a library in its initial state.
class SubfetchTest : public ::testing::Test {
 protected:
  void SetUp() override { tpsubfetch_shutdown(); }
  void TearDown() override { tpsubfetch_shutdown(); }
};

std::string gzip_bytes(const std::string& data, const char* fname = nullptr);
std::string base64(const std::string& data);
// An XML-RPC answer whose single parameter is a struct of these members
// (values already written as XML-RPC value contents).
std::string xml_struct_answer(const std::vector<std::pair<std::string, std::string>>& members);
std::string xml_string(const std::string& s);
