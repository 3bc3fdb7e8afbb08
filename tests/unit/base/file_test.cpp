#include "base/file.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

namespace {

TEST(ReadFile, ReadsWholeFileWithNulBytes) {
  auto path = std::filesystem::temp_directory_path() / "base_file_test_whole.bin";
  std::string content("a\0b\nc", 5);
  std::ofstream(path, std::ios::binary) << content;
  std::string data, error;
  ASSERT_TRUE(base::ReadFile(path.string(), data, error)) << error;
  EXPECT_EQ(data, content);
  std::filesystem::remove(path);
}

TEST(ReadFile, ErrorsNameOperationPathAndLowerCaseMessage) {
  struct Case {
    std::string path;
    std::string error;
  } cases[] = {
      {"./no-such-file.json", "open ./no-such-file.json: no such file or directory"},
      {"/", "read /: is a directory"},
  };
  for (const auto& c : cases) {
    std::string data = "untouched", error;
    EXPECT_FALSE(base::ReadFile(c.path, data, error));
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(data, "untouched");
  }
}

TEST(SystemMessage, LowerCaseFirstLetter) {
  EXPECT_EQ(base::SystemMessage(ECONNREFUSED), "connection refused");
  EXPECT_EQ(base::SystemMessage(EPIPE), "broken pipe");
}

}  // namespace
