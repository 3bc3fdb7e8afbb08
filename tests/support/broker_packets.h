// The MQTT packets a scripted broker sends and the client's packets read back from their
// bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace testkit {

using Packet = std::vector<std::uint8_t>;  // a whole packet: fixed header and body

// Packet types as the first byte's high nibble.
enum Type : std::uint8_t {
  kConnect = 1,
  kPublish = 3,
  kPingreq = 12,
  kDisconnect = 14,
};

inline Packet Connack(std::uint8_t code) {
  return {0x20, 0x02, 0x00, code};
}
inline Packet Pingresp() {
  return {0xD0, 0x00};
}

// The fields of a CONNECT this client sends, read back from its bytes.
struct ConnectSeen {
  std::string protocol;  // "MQTT" or "MQIsdp"
  int level = -1;
  int flags = -1;
  int keep_alive = -1;
  std::string client_id;
};

inline std::optional<ConnectSeen> ParseConnect(const Packet& p) {
  if (p.size() < 2 || p[0] != 0x10) return std::nullopt;
  std::size_t i = 1;
  while (i < p.size() && (p[i] & 0x80)) ++i;
  ++i;  // past the remaining length
  auto u16 = [&](std::size_t at) { return p.at(at) << 8 | p.at(at + 1); };
  try {
    ConnectSeen c;
    const int name_len = u16(i);
    c.protocol.assign(p.begin() + i + 2, p.begin() + i + 2 + name_len);
    i += 2 + name_len;
    c.level = p.at(i);
    c.flags = p.at(i + 1);
    c.keep_alive = u16(i + 2);
    const int id_len = u16(i + 4);
    c.client_id.assign(p.begin() + i + 6, p.begin() + i + 6 + id_len);
    if (i + 6 + id_len != p.size()) return std::nullopt;
    return c;
  } catch (const std::out_of_range&) {
    return std::nullopt;
  }
}

// Topic and payload of a QoS 0 PUBLISH.
inline std::optional<std::pair<std::string, std::string>> ParsePublish(const Packet& p) {
  if (p.size() < 2 || p[0] != 0x30) return std::nullopt;
  std::size_t i = 1;
  while (i < p.size() && (p[i] & 0x80)) ++i;
  ++i;
  if (i + 2 > p.size()) return std::nullopt;
  const std::size_t topic_len = p[i] << 8 | p[i + 1];
  if (i + 2 + topic_len > p.size()) return std::nullopt;
  std::string topic(p.begin() + i + 2, p.begin() + i + 2 + topic_len);
  std::string payload(p.begin() + i + 2 + topic_len, p.end());
  return std::make_pair(topic, payload);
}

}  // namespace testkit
