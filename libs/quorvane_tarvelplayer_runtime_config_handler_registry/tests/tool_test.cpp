// The command-line conformance check on a small plug-in, good and broken.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>

#include "tp_testsupport.h"

namespace {

// Runs the conformance tool as a child process on two probe plug-ins and on bad arguments, then
// checks its exit status and printed report. run() builds the command line and returns both values
// to the tests.
struct ToolRun {
  int status;
  std::string out;
};

ToolRun run(const std::string& args) {
  // The tool reports errors on stderr, so 2>&1 is needed to see them in out. The tests put JSON in
  // single quotes to keep it one argument.
  std::string cmd = std::string(TPRCH_TOOL) + " " + args + " 2>&1";
  ToolRun r{-1, {}};
  r.out = tp_test::run_command(cmd, &r.status);
  return r;
}

TEST(TprchConformanceTool, GoodPluginPasses) {
  ToolRun r = run(std::string(TPRCH_PROBE_GOOD) + " --settings '{\"Host\":\"h\",\"Password\":\"hunter2222\"}'");
  EXPECT_EQ(r.status, 0) << r.out;
  // 0x21 is list plus validate, the capabilities this probe declares.
  EXPECT_EQ(r.out.rfind("tprch conformance v1: SMB2 caps=0x21\n", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("SKIP C7   network failure checks (list made no transport call)\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\nPASS: 0 failures\n"), std::string::npos) << r.out;
}

TEST(TprchConformanceTool, BrokenPluginFails) {
  // An empty route table installs the fake transport without any routes.
  ToolRun r = run(std::string(TPRCH_PROBE_BROKEN) + " --settings '{\"Host\":\"h\"}' --routes '{}'");
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.out.find("FAIL C2   stream_url not declared => E_NOTSUPPORTED: function answered something else\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("FAIL C9   list with cap=8 does not write past cap\n"), std::string::npos) << r.out;
  // Three failed checks still give exit status 1, not 3.
  EXPECT_NE(r.out.find("\nFAIL: 3 failures\n"), std::string::npos) << r.out;
}

TEST(TprchConformanceTool, UsageAndLoadErrors) {
  EXPECT_EQ(run("").status, 2);
  EXPECT_EQ(run(std::string(TPRCH_PROBE_GOOD) + " --bogus x").status, 2);
  ToolRun r = run("/nonexistent/plugin.so");
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.out.find("tprch_conformance:"), std::string::npos);
  // The array is refused when the routes are loaded, after the plug-in itself has opened.
  EXPECT_EQ(run(std::string(TPRCH_PROBE_GOOD) + " --routes '[1]'").status, 2);
  EXPECT_EQ(run(std::string(TPRCH_PROBE_GOOD) + " --settings @/nonexistent/file").status, 2);
}

}  // namespace
