#include "base/log.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

TEST(Items, JoinsWithOneBlankSoATrailingBlankGivesTwo) {
  EXPECT_EQ(base::Items({"Error: ", "EOF"}), "Error:  EOF");
  EXPECT_EQ(base::Items({"Error connecting:", "refused"}), "Error connecting: refused");
  EXPECT_EQ(base::Items({"a"}), "a");
  EXPECT_EQ(base::Items({"", ""}), " ");
}

TEST(Lists, DecimalValuesInBrackets) {
  std::vector<std::int64_t> values{205, 198, 233};
  EXPECT_EQ(base::IntList(values), "[205 198 233]");
  EXPECT_EQ(base::IntList({}), "[]");
  std::vector<std::int64_t> extremes{0, 4294967295, -1};
  EXPECT_EQ(base::IntList(extremes), "[0 4294967295 -1]");
  std::vector<std::uint8_t> bytes{2, 0, 255};
  EXPECT_EQ(base::ByteList(bytes), "[2 0 255]");
}

TEST(FatalStop, PrintsLineThenPanicTraceAndExitsTwo) {
  EXPECT_EXIT(base::FatalStop("[MAIN] Not found file Error: boom", "boom", "main", "reading x"),
              ::testing::ExitedWithCode(2), "^panic: boom\n\ntask main:\n\treading x\n$");
}

}  // namespace
