// A second reading of what a broker may send to a publisher client and of the CONNECT it opens
// with (MQTT 3.1.1 sections 2.2, 3.1, 3.2, 3.13; 3.1 alike), written apart from the library's
// codec so that the fuzz targets can hold the two against each other.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace mqtt_rules {

enum class Verdict {
  kAccepted,    // a CONNACK or a PINGRESP as the protocol has them
  kNeedMore,    // cut before it can be judged
  kMalformed,   // a length field of more than four bytes, wrong flags or length, reserved bits
  kUnexpected,  // any other packet type: judged on its fixed header, before its body
};

struct Reading {
  Verdict verdict = Verdict::kNeedMore;
  std::size_t size = 0;  // kAccepted: the whole packet
  int type = -1;         // once the fixed header is whole
  int return_code = -1;  // an accepted CONNACK
};

// The first packet of b, for a client of level (4: 3.1.1, 3: 3.1).
inline Reading First(std::span<const std::uint8_t> b, int level) {
  if (b.empty()) return {};
  // The remaining length: one to four bytes of seven bits each, the low ones first.
  std::uint32_t length = 0;
  std::size_t at = 1;
  for (int i = 0;; ++i) {
    if (i == 4) return {Verdict::kMalformed};
    if (at >= b.size()) return {};
    const std::uint8_t digit = b[at++];
    length |= std::uint32_t{digit & 0x7Fu} << (7 * i);
    if ((digit & 0x80) == 0) break;
  }
  const int type = b[0] >> 4;
  const int flags = b[0] & 0x0F;
  if (type != 2 && type != 13) return {Verdict::kUnexpected, 0, type};
  const std::uint32_t body = type == 2 ? 2 : 0;
  if (flags != 0 || length != body) return {Verdict::kMalformed, 0, type};
  if (b.size() < at + body) return {Verdict::kNeedMore, 0, type};
  if (type == 13) return {Verdict::kAccepted, at, type};
  // 3.1.1 reserves the acknowledge flags' bits 7 to 1 (bit 0: session present); 3.1 reserves the
  // whole byte without a rule on its content.
  if (level == 4 && (b[at] & 0xFE) != 0) return {Verdict::kMalformed, 0, type};
  return {Verdict::kAccepted, at + 2, type, b[at + 1]};
}

// Whether a broker's bytes open with a CONNACK that accepts a session of level.
inline bool OpensWithAcceptingConnack(std::span<const std::uint8_t> b, int level) {
  const Reading r = First(b, level);
  return r.verdict == Verdict::kAccepted && r.type == 2 && r.return_code == 0;
}

// The CONNECT that opens what a client wrote: its protocol level and its size.
struct ConnectSeen {
  int level = -1;
  std::size_t size = 0;
};
inline std::optional<ConnectSeen> FirstConnect(std::span<const std::uint8_t> b) {
  if (b.empty() || b[0] != 0x10) return std::nullopt;
  std::uint32_t length = 0;
  std::size_t at = 1;
  for (int i = 0;; ++i) {
    if (i == 4 || at >= b.size()) return std::nullopt;
    const std::uint8_t digit = b[at++];
    length |= std::uint32_t{digit & 0x7Fu} << (7 * i);
    if ((digit & 0x80) == 0) break;
  }
  if (at + 2 > b.size()) return std::nullopt;
  const std::size_t name = std::size_t{b[at]} << 8 | b[at + 1];  // "MQTT" or "MQIsdp"
  if (at + 2 + name >= b.size()) return std::nullopt;
  return ConnectSeen{b[at + 2 + name], at + length};
}

}  // namespace mqtt_rules
