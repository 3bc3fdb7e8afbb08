// A second reading of the device's word rules, for the fuzz targets to hold the codec against.
// It is written from the rules themselves and shares no code with protocol.cpp: the chunk is
// copied into a zero-padded buffer and cut into whole words first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace word_rules {

// The chunk as words: W = ceil(n / 4) of them, a last partial word completed with zero bytes.
inline std::vector<std::uint32_t> Words(const std::uint8_t* data, std::size_t n) {
  std::vector<std::uint8_t> padded(data, data + n);
  padded.resize((n + 3) / 4 * 4, 0);
  std::vector<std::uint32_t> words(padded.size() / 4);
  for (std::size_t w = 0; w < words.size(); ++w) {
    const std::uint8_t* b = &padded[4 * w];
    words[w] = std::uint32_t{b[0]} | std::uint32_t{b[1]} << 8 | std::uint32_t{b[2]} << 16 |
               std::uint32_t{b[3]} << 24;
  }
  return words;
}

struct Reading {
  std::int64_t cls;
  std::int64_t command;
  std::vector<std::int64_t> values;
};

// What a chunk decodes to. Fewer than six words carry no class and command: both read as -1, a
// class no constant has. With command 0 the values are words 6 .. W-3: the last two words (the
// end marker and the one before it) are never values.
inline Reading Read(const std::uint8_t* data, std::size_t n) {
  const std::vector<std::uint32_t> w = Words(data, n);
  if (w.size() < 6) return {-1, -1, {}};
  Reading r{w[4], w[5], {}};
  if (r.command == 0) {
    for (std::size_t i = 6; i + 2 < w.size(); ++i) r.values.push_back(w[i]);
  }
  return r;
}

// The frame this gateway sends: STX, L, its own id 5 and serial 0, class, command, the values,
// ETX; every integer as its low 32 bits, little-endian.
inline std::vector<std::uint8_t> Frame(std::int64_t cls, std::int64_t command,
                                       const std::vector<std::int64_t>& values) {
  std::vector<std::uint64_t> w = {
      2, 20 + 4 * values.size(),          5,
      0, static_cast<std::uint64_t>(cls), static_cast<std::uint64_t>(command)};
  for (std::int64_t v : values) w.push_back(static_cast<std::uint64_t>(v));
  w.push_back(3);
  std::vector<std::uint8_t> out;
  out.reserve(4 * w.size());
  for (std::uint64_t x : w) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>((x >> (8 * i)) & 0xFF));
  }
  return out;
}

// The size of the well-formed frame the bytes begin with, or 0: word 0 is STX (2), L (word 1)
// is a multiple of 4 from 20 to 16376, the bytes reach L + 8 and the word at offset L + 4 is ETX.
inline std::size_t FrameSize(const std::uint8_t* data, std::size_t n) {
  if (n < 8) return 0;
  const std::vector<std::uint32_t> head = Words(data, 8);
  const std::size_t l = head[1];
  if (head[0] != 2 || l % 4 != 0 || l < 20 || l > 16376 || n < l + 8) return 0;
  if (Words(data + l + 4, 4)[0] != 3) return 0;
  return l + 8;
}

}  // namespace word_rules
