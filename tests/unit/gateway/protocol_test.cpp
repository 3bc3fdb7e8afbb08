#include "protocol.h"

#include <gtest/gtest.h>

#include "frame_bytes.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(BuildPacket, ByteExactFrames) {
  struct Case {
    const char* name;
    Packet packet;
    Bytes bytes;
  } cases[] = {
      {"reset", {CLASS_SET, CMD_SYSTEM_RESET, {1}}, {0x02, 0, 0, 0, 0x18, 0, 0, 0, 0x05, 0, 0, 0,
                                                     0,    0, 0, 0, 0x53, 0, 0, 0, 0x10, 0, 0, 0,
                                                     0x01, 0, 0, 0, 0x03, 0, 0, 0}},
      {"no values", {CLASS_HEART_BEAT, 0, {}}, {0x02, 0, 0, 0, 0x14, 0, 0,    0, 0x05, 0,
                                                0,    0, 0, 0, 0,    0, 0x48, 0, 0,    0,
                                                0,    0, 0, 0, 0x03, 0, 0,    0}},
      // 100000000 is 00 E1 F5 05 on the wire.
      {"timer tick value",
       {CLASS_SET, CMD_AVG_TIMER_TICK, {0, 100000000}},
       {0x02, 0, 0,    0, 0x1C, 0, 0, 0, 0x05, 0, 0,    0,    0,    0,    0,    0, 0x53, 0,
        0,    0, 0x34, 0, 0,    0, 0, 0, 0,    0, 0x00, 0xE1, 0xF5, 0x05, 0x03, 0, 0,    0}},
      {"low 32 bits",
       {-1, 0x1'0000'0002, {-1, 4294967296, 4294967295}},
       Words({2, 32, 5, 0, 0xFFFFFFFF, 2, 0xFFFFFFFF, 0, 0xFFFFFFFF, 3})},
  };
  // Into a buffer that held a longer frame before: the same bytes, nothing left of the old.
  Bytes reused(100, 0xEE);
  for (const auto& c : cases) {
    EXPECT_EQ(BuildPacket(c.packet), c.bytes) << c.name;
    BuildPacket(c.packet, reused);
    EXPECT_EQ(reused, c.bytes) << c.name;
  }
}

TEST(Parsing, ClassCommandAndValues) {
  struct Case {
    const char* name;
    Bytes chunk;
    std::int64_t cls, cmd;
    std::vector<std::int64_t> data;
  } cases[] = {
      {"40 bytes, command 0: words 6 and 7",
       Words({2, 32, 9, 9, 0x44, 0, 11, 12, 13, 3}),
       0x44,
       0,
       {11, 12}},
      {"48 bytes: four values",
       Words({2, 40, 9, 9, 0x44, 0, 1, 2, 3, 4, 5, 3}),
       0x44,
       0,
       {1, 2, 3, 4}},
      {"full range", Words({2, 32, 9, 9, 0x44, 0, 0, 4294967295, 7, 3}), 0x44, 0, {0, 4294967295}},
      {"non-zero command: no values",
       Words({2, 40, 9, 9, 0x44, 0x30, 1, 2, 3, 4, 5, 3}),
       0x44,
       0x30,
       {}},
      {"six words, command 0x30", Words({2, 0, 0, 0, 0x53, 0x30}), 0x53, 0x30, {}},
      {"eight words, command 0: no values", Words({2, 20, 5, 0, 0x48, 0, 9, 3}), 0x48, 0, {}},
      {"seven words, command 0: no values", Words({2, 20, 5, 0, 0x48, 0, 9}), 0x48, 0, {}},
      {"nine words: one value", Words({2, 24, 5, 0, 0x44, 0, 7, 8, 3}), 0x44, 0, {7}},
      {"markers not looked at", Words({0, 0, 0, 0, 0x44, 0, 7, 8, 9}), 0x44, 0, {7}},
      {"two heartbeats as one chunk",
       Join({DeviceFrame(0x48, 0, {}), DeviceFrame(0x48, 0, {})}),
       0x48,
       0,
       {3, 2, 20, 77, 88, 0x48}},
  };
  for (const auto& c : cases) {
    Packet p = Parsing(c.chunk.data(), c.chunk.size());
    EXPECT_EQ(p.Class, c.cls) << c.name;
    EXPECT_EQ(p.Command, c.cmd) << c.name;
    EXPECT_EQ(p.Data, c.data) << c.name;
  }
}

TEST(Parsing, APartialLastWordIsCompletedWithZerosWhateverFollowsTheChunk) {
  // The receive buffer is reused, so the bytes behind a chunk are left over from earlier reads:
  // each chunk is decoded from a buffer whose bytes beyond n are 0xEE.
  struct Case {
    const char* name;
    Bytes chunk;
    std::int64_t cls, cmd;
    std::vector<std::int64_t> data;
  } cases[] = {
      // W = 7: the seventh word is bytes 24 and 25 and two zero bytes; command 1: no values.
      {"26 bytes, command 1", Join({Words({2, 20, 5, 0, 0x48, 0x01}), {0xAB, 0xCD}}), 0x48, 1, {}},
      // W = 6: the command itself is the partial word, 01 00 and two zero bytes.
      {"22 bytes: the command is partial",
       Join({Words({2, 20, 5, 0, 0x48}), {0x01, 0x00}}),
       0x48,
       1,
       {}},
      {"21 bytes: one byte of the command",
       Join({Words({2, 20, 5, 0, 0x48}), {0x02}}),
       0x48,
       2,
       {}},
      // Command 0, W = 9: one value (word 6); the partial ninth word is one of the last two,
      // which are never values.
      {"33 bytes, command 0", Join({Words({2, 20, 5, 0, 0x44, 0, 1, 2}), {0x11}}), 0x44, 0, {1}},
      // Command 0, W = 10: words 6 and 7; word 8 is whole, word 9 is one byte.
      {"37 bytes, command 0",
       Join({Words({2, 24, 5, 0, 0x44, 0, 7, 8, 9}), {0x03}}),
       0x44,
       0,
       {7, 8}},
  };
  for (const auto& c : cases) {
    Bytes buffer = c.chunk;
    buffer.resize(c.chunk.size() + 8, 0xEE);
    Packet p{99, 99, {42, 43, 44}};  // what the reused packet held before
    Parsing(buffer.data(), c.chunk.size(), p);
    EXPECT_EQ(p.Class, c.cls) << c.name;
    EXPECT_EQ(p.Command, c.cmd) << c.name;
    EXPECT_EQ(p.Data, c.data) << c.name;
    Packet fresh = Parsing(c.chunk.data(), c.chunk.size());
    EXPECT_EQ(fresh.Command, c.cmd) << c.name;
    EXPECT_EQ(fresh.Data, c.data) << c.name;
  }
}

TEST(Parsing, ShortChunksMatchNoClass) {
  // Every length below six words, read from a buffer of exactly that size (the sanitizers catch a
  // read past it).
  Bytes full = Words({2, 20, 5, 0, 0x48, 0});
  for (std::size_t n = 0; n <= 20; ++n) {
    Bytes chunk(full.begin(), full.begin() + n);
    Packet p = Parsing(chunk.data(), n);
    EXPECT_NE(p.Class, CLASS_HEART_BEAT) << n;
    EXPECT_NE(p.Class, CLASS_DATA) << n;
    EXPECT_NE(p.Class, CLASS_SET) << n;
    EXPECT_TRUE(p.Data.empty()) << n;
  }
  // 21 bytes are six words: a heartbeat (command 0x01 when only its low byte arrived).
  Bytes hb = Words({2, 20, 5, 0, 0x48, 0x01});
  Packet p = Parsing(hb.data(), 21);
  EXPECT_EQ(p.Class, CLASS_HEART_BEAT);
  EXPECT_EQ(p.Command, 0x01);
}

TEST(Codec, HeartbeatReplyCarriesOurIdAndSerial) {
  Bytes in = DeviceFrame(0x48, 0, {});
  Packet p = Parsing(in.data(), in.size());
  EXPECT_EQ(BuildPacket(p), Words({2, 20, 5, 0, 0x48, 0, 3}));
  // 32-byte heartbeat with command 0 (one value word): answered with 28 bytes, no values.
  Bytes in32 = DeviceFrame(0x48, 0, {42});
  p = Parsing(in32.data(), in32.size());
  EXPECT_EQ(BuildPacket(p).size(), 28u);
  // Command 0x01: 28-byte reply whatever the length.
  Bytes in40 = DeviceFrame(0x48, 1, {1, 2, 3});
  p = Parsing(in40.data(), in40.size());
  EXPECT_EQ(BuildPacket(p), Words({2, 20, 5, 0, 0x48, 1, 3}));
  // Two heartbeats taken as one chunk: one 52-byte reply with six values.
  Bytes two = Join({DeviceFrame(0x48, 0, {}), DeviceFrame(0x48, 0, {})});
  p = Parsing(two.data(), two.size());
  EXPECT_EQ(BuildPacket(p).size(), 52u);
}

}  // namespace
