// A test binary whose one suite cannot set up, run by test_main_test: GoogleTest alone would
// report its tests as skipped.
#include <gtest/gtest.h>

#include <stdexcept>

namespace {

struct FailingSetUp : ::testing::Test {
  static void SetUpTestSuite() { throw std::runtime_error("the peer did not start"); }
};

TEST_F(FailingSetUp, First) {}
TEST_F(FailingSetUp, Second) {}

TEST(Healthy, Runs) {}

}  // namespace
