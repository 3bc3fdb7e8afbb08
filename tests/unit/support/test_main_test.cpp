// The unit tests' main: a suite whose set-up fails must fail, test by test, and never be
// counted as skipped (ctest takes GoogleTest's skip mark in a test's output for a skip).
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>

namespace {

// GoogleTest's mark of a skipped test, spelt so that this file's own failure messages (which
// quote expressions) never hold it: ctest would take such a failure for a skip.
const std::string kSkipMark = std::string("[  SKIPPED") + " ]";

struct Outcome {
  int status = -1;
  std::string output;

  // The output for a failure message, its skip marks defused.
  std::string Shown() const {
    std::string shown = output;
    for (auto at = shown.find(kSkipMark); at != std::string::npos; at = shown.find(kSkipMark, at))
      shown.replace(at, kSkipMark.size(), "[  skipped ]");
    return shown;
  }
};

// The helper binary with args, under the build's emulator in a cross build.
Outcome RunFailingSetUp(const std::string& args) {
  const std::string command =
      std::string(TEST_EMULATOR) + " '" + FAILING_SETUP_BIN + "' " + args + " 2>&1";
  Outcome run;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return run;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) run.output.append(buf, n);
  const int status = ::pclose(pipe);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

TEST(TestMain, FailedSuiteSetUpFailsEachOfItsTests) {
  // The whole binary, and one test of it alone as ctest runs it.
  for (const std::string args : {"", "--gtest_filter=FailingSetUp.Second"}) {
    SCOPED_TRACE("args: " + args);
    const Outcome run = RunFailingSetUp(args);
    EXPECT_EQ(run.status, 1) << run.Shown();
    EXPECT_EQ(run.output.find(kSkipMark), std::string::npos) << run.Shown();
    EXPECT_NE(run.output.find("[  FAILED  ] FailingSetUp.Second"), std::string::npos)
        << run.Shown();
    EXPECT_EQ(run.output.find("[  FAILED  ] FailingSetUp.First") != std::string::npos, args.empty())
        << run.Shown();
    EXPECT_NE(run.output.find("not run: the set-up of test suite FailingSetUp failed:\n"
                              "C++ exception with description \"the peer did not start\""),
              std::string::npos)
        << run.Shown();
  }
}

TEST(TestMain, OtherSuitesStillRunAndPass) {
  const Outcome run = RunFailingSetUp("");
  EXPECT_NE(run.output.find("[       OK ] Healthy.Runs"), std::string::npos) << run.Shown();
  EXPECT_EQ(RunFailingSetUp("--gtest_filter=Healthy.*").status, 0);
}

}  // namespace
