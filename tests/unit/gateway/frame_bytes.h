// Test helpers: frames written out word by word, independently of the codec under test.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <vector>

inline std::vector<std::uint8_t> Words(std::initializer_list<std::uint32_t> words) {
  std::vector<std::uint8_t> out;
  for (std::uint32_t w : words) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(w >> (8 * i)));
  }
  return out;
}

// A frame as the device writes it: its own id and serial words, `values` after the command.
inline std::vector<std::uint8_t> DeviceFrame(std::uint32_t cls, std::uint32_t cmd,
                                             std::vector<std::uint32_t> values) {
  std::vector<std::uint32_t> w{2,  static_cast<std::uint32_t>(20 + 4 * values.size()), 77, 88, cls,
                               cmd};
  w.insert(w.end(), values.begin(), values.end());
  w.push_back(3);
  std::vector<std::uint8_t> out;
  for (std::uint32_t x : w) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(x >> (8 * i)));
  }
  return out;
}

inline std::vector<std::uint8_t> Join(std::initializer_list<std::vector<std::uint8_t>> parts) {
  std::vector<std::uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
