// MQTT 3.1.1 / 3.1 wire codec for a QoS 0 publisher: the packets it sends (CONNECT, PUBLISH,
// PINGREQ, DISCONNECT) and the ones it accepts from the broker (CONNACK, PINGRESP).
// Pure functions over bytes: no I/O, no clock, so they can be table-tested and fuzzed alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mqtt/error.h"
#include "mqtt/topic.h"

namespace mqtt {

using Bytes = std::vector<std::uint8_t>;

enum class PacketType : std::uint8_t {
  kConnect = 1,
  kConnack = 2,
  kPublish = 3,
  kPuback = 4,
  kPubrec = 5,
  kPubrel = 6,
  kPubcomp = 7,
  kSubscribe = 8,
  kSuback = 9,
  kUnsubscribe = 10,
  kUnsuback = 11,
  kPingreq = 12,
  kPingresp = 13,
  kDisconnect = 14,
};

// "CONNACK", "PUBLISH", ...; "reserved type 0" / "reserved type 15" for the two unused values.
std::string PacketTypeName(std::uint8_t type);

// Protocol level byte of the CONNECT: 4 is MQTT 3.1.1 (name "MQTT"), 3 is MQTT 3.1 ("MQIsdp").
enum class ProtocolLevel : std::uint8_t { k31 = 3, k311 = 4 };

// The largest remaining length four length bytes can carry.
inline constexpr std::uint32_t kMaxRemainingLength = 268'435'455;

// Appends the variable-length encoding (1 to 4 bytes). False if value > kMaxRemainingLength.
bool EncodeRemainingLength(std::uint32_t value, Bytes& out);

struct ConnectFields {
  ProtocolLevel level = ProtocolLevel::k311;
  std::string_view client_id;
  std::uint16_t keep_alive_s = 0;  // 0: the broker does not watch the link
  bool clean_session = true;
};

// Appends a CONNECT without will, user name or password. On failure (client id longer than 65535
// bytes) leaves out unchanged.
Result<void> EncodeConnect(const ConnectFields& fields, Bytes& out);

// Whether topic can be the topic name of a PUBLISH; else why not (empty, too long, wildcard, NUL,
// not UTF-8).
Result<void> CheckTopicName(std::string_view topic);

// Whether a PUBLISH of payload on topic can be encoded: the topic's error, or a packet over the
// length limit.
Result<void> CheckPublish(const Topic& topic, std::string_view payload);

// Appends a PUBLISH with QoS 0, DUP and RETAIN clear. On failure (those of CheckPublish) leaves
// out unchanged.
Result<void> EncodePublish(const Topic& topic, std::string_view payload, Bytes& out);

// The two packets without a body; static bytes.
std::span<const std::uint8_t> EncodePingreq();
std::span<const std::uint8_t> EncodeDisconnect();

struct FixedHeader {
  std::uint8_t type = 0;   // high nibble of the first byte
  std::uint8_t flags = 0;  // low nibble
  std::uint32_t remaining_length = 0;
  std::uint8_t size = 0;  // bytes taken by the fixed header itself (2 to 5)
};

enum class DecodeStatus {
  kOk,
  kNeedMore,   // the bytes end before the header (or packet) does
  kMalformed,  // a length field longer than 4 bytes, or a packet that breaks its own format
};

// Decodes the fixed header at the start of in. Reads nothing past in.
DecodeStatus DecodeFixedHeader(std::span<const std::uint8_t> in, FixedHeader& out);

// CONNACK return codes 1 to 5: "unacceptable protocol version", "identifier rejected",
// "server Unavailable", "bad user name or password", "not Authorized". Empty for other codes.
std::string_view ConnackRefusalText(std::uint8_t return_code);

struct Connack {
  bool session_present = false;
  std::uint8_t return_code = 0;
};

// What a publisher with no subscriptions can receive.
struct Incoming {
  enum class Kind { kConnack, kPingresp };
  Kind kind = Kind::kPingresp;
  Connack connack;
};

enum class ParseStatus {
  kOk,
  kNeedMore,
  kMalformed,
  kUnexpected,  // a well-formed header of a type the broker must not send us; known early,
                // before its body arrives, so a large body is never buffered
};

struct ParseResult {
  ParseStatus status = ParseStatus::kNeedMore;
  std::size_t consumed = 0;  // bytes of the packet when kOk
  FixedHeader header;        // valid for kOk and kUnexpected
  Incoming packet;           // valid for kOk
};

// Parses the packet at the start of in (one of several that may have arrived together).
ParseResult ParseIncoming(std::span<const std::uint8_t> in, ProtocolLevel level);

}  // namespace mqtt
