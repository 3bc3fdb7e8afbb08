/*
 * Checks the helpers that turn values into message text: joining strings, writing integers and
 * bytes as bracketed decimal lists, and lowering a first letter. Expected texts are literals, so a
 * changed blank, bracket or separator fails. The tests share no state and can run in any order.
 */
#include "base/text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace {

// The separator goes in whatever its neighbours hold: a first item that ends in a blank still gets
// one after it, and two empty items leave just that blank.
TEST(Items, JoinsWithOneBlankSoATrailingBlankGivesTwo) {
  EXPECT_EQ(base::Items({"Error: ", "EOF"}), "Error:  EOF");
  EXPECT_EQ(base::Items({"Error connecting:", "refused"}), "Error connecting: refused");
  EXPECT_EQ(base::Items({"a"}), "a");
  EXPECT_EQ(base::Items({"", ""}), " ");
}

TEST(Lists, DecimalValuesInBracketsWithTheGivenSeparator) {
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  struct Case {
    std::vector<std::int64_t> values;
    char separator;
    std::string text;
  } cases[] = {
      {{205, 198, 233}, ' ', "[205 198 233]"},
      {{1, 0, 4294967295}, ',', "[1,0,4294967295]"},
      {{}, ' ', "[]"},
      {{}, ',', "[]"},
      {{7}, ',', "[7]"},
      {{0, -1}, ' ', "[0 -1]"},
      {{kMin, kMax}, ',', "[-9223372036854775808,9223372036854775807]"},
  };
  for (const auto& c : cases) {
    // Starts non-empty because AppendList must add to what is there, not replace it: {7} has to
    // give "kept [7]".
    std::string out = "kept ";
    base::AppendList(out, c.values, c.separator);
    EXPECT_EQ(out, "kept " + c.text) << c.text;
  }
  std::vector<std::int64_t> values{205, 198, 233};
  EXPECT_EQ(base::IntList(values), "[205 198 233]");
  EXPECT_EQ(base::IntList({}), "[]");
}

TEST(Lists, BytesAsDecimalNumbers) {
  std::vector<std::uint8_t> bytes{2, 0, 255, 24};
  EXPECT_EQ(base::ByteList(bytes), "[2 0 255 24]");
  EXPECT_EQ(base::ByteList({}), "[]");
  std::string out = "DATA:  ";
  base::AppendList(out, std::span<const std::uint8_t>(bytes).first(2));
  EXPECT_EQ(out, "DATA:  [2 0]");
}

// A second capital marks a word to leave alone, as in EOF and TLS, while a lone A is lowered.
TEST(LowerFirst, OnlyALeadingCapitalOfAWord) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"Connection refused", "connection refused"},
      {"Name or service not known", "name or service not known"},
      {"EOF", "EOF"},
      {"TLS handshake failed", "TLS handshake failed"},
      {"A", "a"},
      {"already lower", "already lower"},
      {"\xC3\x89tat", "\xC3\x89tat"},  // not ASCII: left as it is
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(base::LowerFirst(c.in), c.out) << c.in;
}

}  // namespace
