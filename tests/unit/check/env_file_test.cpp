/*
 * Feeds whole environment file texts to the parser and compares the complete map, so an unexpected
 * extra variable fails a case just as a missing one does.
 */
#include "env_file.h"

#include <gtest/gtest.h>

namespace {

using Vars = std::map<std::string, std::string>;

TEST(ParseEnvFile, AsSystemdReadsAnEnvironmentFile) {
  struct Case {
    const char* name;
    const char* text;
    Vars vars;
  } cases[] = {
      {"the package's file: all commented out",
       "# all_proxy=socks5://proxy:1080\n; ALL_PROXY=\n\n",
       {}},
      {"plain assignments, blanks around them dropped",
       "all_proxy=socks5h://10.0.0.1:1080\n  NO_PROXY = 10.0.0.0/8, *.local  \n",
       {{"all_proxy", "socks5h://10.0.0.1:1080"}, {"NO_PROXY", "10.0.0.0/8, *.local"}}},
      {"quotes go, what is in them stays",
       "a=\"socks5://u:p w@h\"\nb='x \"y\"'\nc=\"say \\\"hi\\\" \\\\ \"\n",
       {{"a", "socks5://u:p w@h"}, {"b", "x \"y\""}, {"c", "say \"hi\" \\ "}}},
      {"a lone quote is part of the value", "a=\"open\n", {{"a", "\"open"}}},
      {"lines without = are skipped; the last value wins",
       "junk\nall_proxy=one\nall_proxy=two\r\n",
       {{"all_proxy", "two"}}},
      {"an empty value is a value", "all_proxy=\n", {{"all_proxy", ""}}},
      {"no newline at the end", "x=1", {{"x", "1"}}},
  };
  for (const Case& c : cases) EXPECT_EQ(check::ParseEnvFile(c.text), c.vars) << c.name;
}

}  // namespace
