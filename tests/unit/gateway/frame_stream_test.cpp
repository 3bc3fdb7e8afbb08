/*
 * Feeds byte sequences to a FrameStream in chosen read sizes and checks which chunks come out of
 * each read and how many bytes stay held back. The first test fixes the rules for cut, damaged and
 * odd input case by case; the second sends a long run of good frames and expects them back
 * unchanged. Each case or read size gets a new stream, since held bytes carry over from one Take
 * to the next.
 */
#include <gtest/gtest.h>

#include "frame_bytes.h"
#include "protocol.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// `to` is clamped to the size, so 99 in the tables means up to the end; `from` is not clamped and
// must lie within the bytes.
Bytes Slice(const Bytes& b, std::size_t from, std::size_t to) {
  return Bytes(b.begin() + from, b.begin() + std::min(to, b.size()));
}

// Gives one list per read, empty when the read was held back whole. Chunks are views, so they are
// copied before the next Take.
std::vector<std::vector<Bytes>> Feed(FrameStream& stream, const std::vector<Bytes>& reads) {
  std::vector<std::vector<Bytes>> out;
  for (const Bytes& r : reads) {
    std::vector<Bytes> chunks;
    for (auto c : stream.Take(r)) chunks.emplace_back(c.begin(), c.end());
    out.push_back(chunks);
  }
  return out;
}

// A cut frame is held back when a whole frame came before it in the same read. With nothing before
// it, the cut piece is passed on as it came, and so is the rest in the next read.
TEST(FrameStream, ChunksPerRead) {
  const Bytes hb = DeviceFrame(0x48, 0, {});
  const Bytes d1 = DeviceFrame(0x44, 0, {1, 2, 3});
  const Bytes d2 = DeviceFrame(0x44, 0, {4, 5, 6, 7});
  // A frame without values is seven words, 28 bytes; cutting it to 26 leaves a size that is no
  // multiple of four.
  const Bytes odd = Slice(DeviceFrame(0x48, 1, {}), 0, 26);
  Bytes bad_etx = d2;
  // The last byte is the high one of the little-endian end word, so 3 becomes 0x09000003.
  bad_etx.back() = 9;
  // A frame's size is its length word plus 8, so 16380 means 16388 bytes, four more than a full
  // read of 16384.
  Bytes big_l = Words({2, 16380, 5, 0, 0x44, 0, 3});
  Bytes odd_l = Words({2, 22, 5, 0, 0x44, 0, 3});
  struct Case {
    const char* name;
    std::vector<Bytes> reads;
    std::vector<std::vector<Bytes>> chunks;  // per read
    std::size_t kept;                        // bytes held at the end
  } cases[] = {
      {"one frame", {d1}, {{d1}}, 0},
      {"two heartbeats in one read", {Join({hb, hb})}, {{hb, hb}}, 0},
      {"two data frames in one read", {Join({d1, d2})}, {{d1, d2}}, 0},
      {"frame cut after a whole one",
       {Join({d1, Slice(d2, 0, 10)}), Slice(d2, 10, 99)},
       {{d1}, {d2}},
       0},
      {"cut inside the length word",
       {Join({d1, Slice(d2, 0, 6)}), Slice(d2, 6, 99)},
       {{d1}, {d2}},
       0},
      {"cut in three reads",
       {Join({hb, Slice(d2, 0, 3)}), Slice(d2, 3, 20), Slice(d2, 20, 99)},
       {{hb}, {}, {d2}},
       0},
      {"completion followed by more frames and a new cut",
       {Join({hb, Slice(d1, 0, 30)}), Join({Slice(d1, 30, 99), d2, hb, Slice(d1, 0, 8)})},
       {{hb}, {d1, d2, hb}},
       8},
      {"lone cut frame is decoded as it came",
       {Slice(d2, 0, 10), Slice(d2, 10, 99)},
       {{Slice(d2, 0, 10)}, {Slice(d2, 10, 99)}},
       0},
      {"odd-sized chunk as it came", {odd}, {{odd}}, 0},
      {"garbage after a frame is a chunk", {Join({d1, Words({7, 7})})}, {{d1, Words({7, 7})}}, 0},
      {"kept bytes whose frame has no end marker",
       {Join({hb, Slice(bad_etx, 0, 12)}), Join({Slice(bad_etx, 12, 99), hb})},
       {{hb}, {Slice(bad_etx, 0, 12), Join({Slice(bad_etx, 12, 99), hb})}},
       0},
      {"kept bytes, then new bytes that begin a frame afresh",
       {Join({hb, Slice(bad_etx, 0, 12)}), Join({Slice(bad_etx, 12, 99), Words({0}), hb, hb})},
       {{hb}, {Slice(bad_etx, 0, 12), Join({Slice(bad_etx, 12, 99), Words({0}), hb, hb})}},
       0},
      {"no end marker: one chunk", {Join({bad_etx, hb})}, {{Join({bad_etx, hb})}}, 0},
      {"length beyond one read", {big_l}, {{big_l}}, 0},
      {"length not a multiple of four", {Join({hb, odd_l})}, {{hb, odd_l}}, 0},
  };
  for (const auto& c : cases) {
    FrameStream stream;
    EXPECT_EQ(Feed(stream, c.reads), c.chunks) << c.name;
    EXPECT_EQ(stream.kept(), c.kept) << c.name;
  }
}

// Each frame is 40 bytes. A 16384-byte read holds 409 of them and 24 bytes of the next; 1000 bytes
// hold exactly 25, so nothing is cut; 4097 moves the cut by 17 bytes from read to read.
TEST(FrameStream, BurstLargerThanOneReadComesOutWholeAndInOrder) {
  Bytes stream_bytes;
  std::vector<Bytes> frames;
  for (std::uint32_t i = 0; i < 5000; ++i) {
    frames.push_back(DeviceFrame(i % 7 == 0 ? 0x48 : 0x44, 0, {i, i * 3, i % 5 + 1}));
    stream_bytes.insert(stream_bytes.end(), frames.back().begin(), frames.back().end());
  }
  // Reads as the socket returns them: full 16384-byte reads cut frames anywhere.
  for (std::size_t read_size : {std::size_t{16384}, std::size_t{1000}, std::size_t{4097}}) {
    FrameStream stream;
    std::vector<Bytes> got;
    for (std::size_t at = 0; at < stream_bytes.size(); at += read_size) {
      const Bytes read = Slice(stream_bytes, at, at + read_size);  // chunks point into it
      for (auto c : stream.Take(read)) got.emplace_back(c.begin(), c.end());
    }
    EXPECT_EQ(got.size(), frames.size()) << read_size;
    EXPECT_TRUE(got == frames) << "frames changed or out of order, read size " << read_size;
    EXPECT_EQ(stream.kept(), 0u);
  }
}

}  // namespace
