// The main of every unit test binary: GoogleTest's own, and one listener more.
//
// When a suite's SetUpTestSuite fails, GoogleTest marks each of the suite's tests "skipped" and
// runs none of them; ctest counts a skipped test as one that did not fail, so a suite whose
// peers never started would pass unseen. The listener fails each such test instead, with the
// set-up's failure as its message.
#include <gtest/gtest.h>

#include <string>

namespace {

class SuiteSetUpFailures : public ::testing::EmptyTestEventListener {
  void OnTestSuiteStart(const ::testing::TestSuite&) override { first_test_ = true; }

  void OnTestStart(const ::testing::TestInfo& test) override {
    const ::testing::TestSuite* suite = ::testing::UnitTest::GetInstance()->current_test_suite();
    if (suite == nullptr) return;
    // Before the suite's first test, only its set-up can have failed at suite level.
    if (first_test_) {
      first_test_ = false;
      setup_failed_ = suite->ad_hoc_test_result().Failed();
    }
    if (!setup_failed_) return;
    // The test is being skipped: a failure recorded now is the test's own, and a failed test is
    // no longer counted as skipped.
    const ::testing::TestResult& setup = suite->ad_hoc_test_result();
    std::string causes;
    for (int i = 0; i < setup.total_part_count(); ++i) {
      const ::testing::TestPartResult& part = setup.GetTestPartResult(i);
      if (part.failed()) causes += std::string("\n") + part.message();
    }
    ADD_FAILURE_AT(test.file(), test.line())
        << "not run: the set-up of test suite " << suite->name() << " failed:" << causes;
  }

  bool first_test_ = false;
  bool setup_failed_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Owned by GoogleTest from here on.
  ::testing::UnitTest::GetInstance()->listeners().Append(new SuiteSetUpFailures);
  return RUN_ALL_TESTS();
}
