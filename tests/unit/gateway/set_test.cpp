/*
 * Pins how ConfigSequence turns one ConfigParam into seven frames and how DecodeConfigParam fills
 * that struct from JSON text. Frames are compared by position, so a changed order fails as surely
 * as a changed byte. Expected frames are written as 32-bit words, and one is repeated as raw bytes
 * so that a mistake in the Words helper cannot hide.
 */
#include "set.h"

#include <gtest/gtest.h>

#include "frame_bytes.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(ConfigSequence, SevenFramesByteExact) {
  ConfigParam p{"10.0.0.7", 5001, 5, 100, 2, 1};
  auto seq = ConfigSequence(p);
  ASSERT_EQ(seq.size(), 7u);
  const std::vector<Bytes> expected = {
      Words({2, 24, 5, 0, 0x53, 0x10, 1, 3}),
      Words({2, 28, 5, 0, 0x53, 0x33, 1, 0, 3}),
      Words({2, 28, 5, 0, 0x53, 0x30, 0, 15, 3}),
      Words({2, 28, 5, 0, 0x53, 0x31, 0, 100, 3}),
      Words({2, 28, 5, 0, 0x53, 0x32, 1, 2, 3}),
      Words({2, 28, 5, 0, 0x53, 0x33, 1, 1, 3}),
      Words({2, 28, 5, 0, 0x53, 0x34, 0, 100000000, 3}),
  };
  std::size_t total = 0;
  for (std::size_t i = 0; i < 7; ++i) {
    EXPECT_EQ(seq[i], expected[i]) << "frame " << i + 1;
    total += seq[i].size();
  }
  // The second word of a frame is its size less 8: 24 in the 32-byte first frame, 28 in the six
  // 36-byte ones, and 32 + 6 * 36 = 248.
  EXPECT_EQ(total, 248u);
  EXPECT_EQ(seq[2],
            (Bytes{0x02, 0, 0,    0, 0x1C, 0, 0, 0, 0x05, 0, 0,    0, 0, 0, 0,    0, 0x53, 0,
                   0,    0, 0x30, 0, 0,    0, 0, 0, 0,    0, 0x0F, 0, 0, 0, 0x03, 0, 0,    0}));
}

// The delay goes out as the setting plus 10, cut to its low 32 bits: 0 gives 10, and INT64_MAX,
// whose low word is 0xFFFFFFFF, gives 9.
TEST(ConfigSequence, ValuesFromSettings) {
  struct Case {
    const char* name;
    ConfigParam p;
    std::size_t frame;
    Bytes bytes;
  } cases[] = {
      {"absent settings: delay 10",
       {"h", 1, 0, 0, 0, 0},
       2,
       Words({2, 28, 5, 0, 0x53, 0x30, 0, 10, 3})},
      {"negative step",
       {"h", 1, 0, 0, -1, 3},
       4,
       Words({2, 28, 5, 0, 0x53, 0x32, 3, 0xFFFFFFFF, 3})},
      {"tick is fixed", {"h", 1, 7, 7, 7, 7}, 6, Words({2, 28, 5, 0, 0x53, 0x34, 0, 100000000, 3})},
      {"delay near the limit wraps",
       {"h", 1, INT64_MAX, 0, 0, 0},
       2,
       Words({2, 28, 5, 0, 0x53, 0x30, 0, 9, 3})},
  };
  for (const auto& c : cases) EXPECT_EQ(ConfigSequence(c.p)[c.frame], c.bytes) << c.name;
}

TEST(DecodeConfigParam, KeysInAnyCase) {
  ConfigParam p;
  std::string error;
  ASSERT_TRUE(DecodeConfigParam(R"({"IP":"10.0.0.7","Port":5001,"CHANNEL":2,"enabledelayval":5,
      "SAMPLERANGEVAL":100,"AvgStepVal":-1})",
                                "./config.json", p, error))
      << error;
  EXPECT_EQ(p.Ip, "10.0.0.7");
  EXPECT_EQ(p.Port, 5001);
  EXPECT_EQ(p.EnableDelayVal, 5);
  EXPECT_EQ(p.SampleRangeVal, 100);
  EXPECT_EQ(p.AvgStepVal, -1);
  EXPECT_EQ(p.Channel, 2);
  // A number in quotes is refused, not converted.
  EXPECT_FALSE(DecodeConfigParam(R"({"port":"5001"})", "./config.json", p, error));
  EXPECT_EQ(error, R"(./config.json: key "port": expected an integer, found text "5001")");
}

}  // namespace
