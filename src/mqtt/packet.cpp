/*
 * Turns outgoing packets into bytes and the start of a receive buffer back into packets. The
 * encoders append to the caller's buffer, and those that can refuse their input do so before
 * adding the first byte. A Topic is checked and encoded once, when it is built; CheckPublish and
 * EncodePublish then reuse its error and its bytes for each message. Incoming bytes go through
 * DecodeFixedHeader first, and ParseIncoming judges type, flags and length before it waits for a
 * body.
 */
#include "mqtt/packet.h"

#include <utility>

#include "mqtt/topic.h"

namespace mqtt {
namespace {

constexpr std::size_t kMaxStringLength = 65535;

// High byte first, the order MQTT uses: 300 becomes 0x01 0x2C.
void PutU16(std::uint16_t value, Bytes& out) {
  out.push_back(static_cast<std::uint8_t>(value >> 8));
  out.push_back(static_cast<std::uint8_t>(value & 0xFF));
}

// The cast would cut a longer size (65536 would become 0), so callers must have checked against
// kMaxStringLength first.
void PutString(std::string_view text, Bytes& out) {
  PutU16(static_cast<std::uint16_t>(text.size()), out);
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  out.insert(out.end(), bytes, bytes + text.size());
}

// Well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool IsUtf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      ++i;
      continue;
    }
    std::size_t extra;
    std::uint32_t code;
    std::uint32_t min;
    // The lead byte tells how many bytes follow and the smallest code that needs that many. min
    // exposes overlong forms: 0xC0 0x80 decodes to 0, which is below 0x80.
    if ((b & 0xE0) == 0xC0) {
      extra = 1, code = b & 0x1F, min = 0x80;
    } else if ((b & 0xF0) == 0xE0) {
      extra = 2, code = b & 0x0F, min = 0x800;
    } else if ((b & 0xF8) == 0xF0) {
      extra = 3, code = b & 0x07, min = 0x10000;
    } else {
      return false;
    }
    // i is below the size here, so the subtraction cannot wrap. The test keeps text[i + k] in
    // bounds when the text ends in the middle of a character.
    if (text.size() - i <= extra) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      auto c = static_cast<unsigned char>(text[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      code = (code << 6) | (c & 0x3F);
    }
    // 0xED 0xA0 0x80 has the right shape but decodes to 0xD800, a surrogate, and is refused here.
    if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    i += extra + 1;
  }
  return true;
}

}  // namespace

std::string PacketTypeName(std::uint8_t type) {
  static constexpr const char* kNames[] = {nullptr,     "CONNECT",  "CONNACK",     "PUBLISH",
                                           "PUBACK",    "PUBREC",   "PUBREL",      "PUBCOMP",
                                           "SUBSCRIBE", "SUBACK",   "UNSUBSCRIBE", "UNSUBACK",
                                           "PINGREQ",   "PINGRESP", "DISCONNECT",  nullptr};
  if (type < 16 && kNames[type] != nullptr) return kNames[type];
  return "reserved type " + std::to_string(type);
}

bool EncodeRemainingLength(std::uint32_t value, Bytes& out) {
  if (value > kMaxRemainingLength) return false;
  // Seven bits a byte, lowest group first, the top bit set while more follow: 321 = 65 + 2 * 128
  // gives 0xC1 0x02. Testing at the end lets 0 still produce its one byte.
  do {
    std::uint8_t digit = value % 128;
    value /= 128;
    if (value > 0) digit |= 0x80;
    out.push_back(digit);
  } while (value > 0);
  return true;
}

Result<void> EncodeConnect(const ConnectFields& fields, Bytes& out) {
  if (fields.client_id.size() > kMaxStringLength) {
    return Error{"client identifier too long (" + std::to_string(fields.client_id.size()) +
                 " bytes, at most 65535)"};
  }
  const std::string_view name = fields.level == ProtocolLevel::k311 ? "MQTT" : "MQIsdp";
  // Built apart from out because its length goes in front of it. With the client id limited above,
  // it stays far below kMaxRemainingLength, so EncodeRemainingLength cannot fail here.
  Bytes body;
  body.reserve(2 + name.size() + 4 + 2 + fields.client_id.size());
  PutString(name, body);
  body.push_back(static_cast<std::uint8_t>(fields.level));
  body.push_back(fields.clean_session ? 0x02 : 0x00);
  PutU16(fields.keep_alive_s, body);
  PutString(fields.client_id, body);

  out.push_back(static_cast<std::uint8_t>(PacketType::kConnect) << 4);
  EncodeRemainingLength(static_cast<std::uint32_t>(body.size()), out);
  out.insert(out.end(), body.begin(), body.end());
  return {};
}

Result<void> CheckTopicName(std::string_view topic) {
  if (topic.empty()) return Error{"empty topic"};
  if (topic.size() > kMaxStringLength) {
    return Error{"topic too long (" + std::to_string(topic.size()) + " bytes, at most 65535)"};
  }
  if (topic.find_first_of("+#") != std::string_view::npos) {
    return Error{"wildcard character in topic \"" + std::string(topic) + "\""};
  }
  if (topic.find('\0') != std::string_view::npos) return Error{"NUL character in topic"};
  if (!IsUtf8(topic)) return Error{"topic is not valid UTF-8"};
  return {};
}

Result<void> CheckPublish(const Topic& topic, std::string_view payload) {
  if (topic.error()) return Error{*topic.error()};
  // encoded() already holds the two-byte length and the name, so this sum is the whole remaining
  // length. It is taken in 64 bits so that it cannot wrap where size_t has 32.
  if (std::uint64_t{topic.encoded().size()} + payload.size() > kMaxRemainingLength) {
    return Error{"message too large (" + std::to_string(payload.size()) + " bytes of payload)"};
  }
  return {};
}

Result<void> EncodePublish(const Topic& topic, std::string_view payload, Bytes& out) {
  if (auto checked = CheckPublish(topic, payload); !checked) return checked;
  const std::span<const std::uint8_t> name = topic.encoded();
  const std::uint64_t remaining = std::uint64_t{name.size()} + payload.size();
  // 5 is the most a fixed header takes: the type byte and four length bytes.
  out.reserve(out.size() + 5 + remaining);
  out.push_back(static_cast<std::uint8_t>(PacketType::kPublish) << 4);
  EncodeRemainingLength(static_cast<std::uint32_t>(remaining), out);
  out.insert(out.end(), name.begin(), name.end());
  // As bytes, so that it is one block copy rather than a loop over characters.
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(payload.data());
  out.insert(out.end(), bytes, bytes + payload.size());
  return {};
}

std::span<const std::uint8_t> EncodePingreq() {
  static constexpr std::uint8_t kBytes[] = {static_cast<std::uint8_t>(PacketType::kPingreq) << 4,
                                            0x00};
  return kBytes;
}

std::span<const std::uint8_t> EncodeDisconnect() {
  static constexpr std::uint8_t kBytes[] = {static_cast<std::uint8_t>(PacketType::kDisconnect) << 4,
                                            0x00};
  return kBytes;
}

DecodeStatus DecodeFixedHeader(std::span<const std::uint8_t> in, FixedHeader& out) {
  if (in.empty()) return DecodeStatus::kNeedMore;
  std::uint32_t value = 0;
  std::uint32_t scale = 1;
  // The bytes 0x30 0xC1 0x02 give type 3, flags 0, length 65 + 2 * 128 = 321 and size 3. out is
  // written only once the last length byte is found, so the other two results leave it untouched.
  for (std::size_t i = 1; i <= 4; ++i) {
    if (i >= in.size()) return DecodeStatus::kNeedMore;
    const std::uint8_t digit = in[i];
    value += (digit & 0x7F) * scale;
    if ((digit & 0x80) == 0) {
      out.type = in[0] >> 4;
      out.flags = in[0] & 0x0F;
      out.remaining_length = value;
      out.size = static_cast<std::uint8_t>(i + 1);
      return DecodeStatus::kOk;
    }
    scale *= 128;
  }
  return DecodeStatus::kMalformed;  // a fifth length byte would be needed
}

std::string_view ConnackRefusalText(std::uint8_t return_code) {
  switch (return_code) {
    case 1:
      return "unacceptable protocol version";
    case 2:
      return "identifier rejected";
    case 3:
      return "server Unavailable";
    case 4:
      return "bad user name or password";
    case 5:
      return "not Authorized";
    default:
      return {};
  }
}

ParseResult ParseIncoming(std::span<const std::uint8_t> in, ProtocolLevel level) {
  ParseResult result;
  switch (DecodeFixedHeader(in, result.header)) {
    case DecodeStatus::kNeedMore:
      result.status = ParseStatus::kNeedMore;
      return result;
    case DecodeStatus::kMalformed:
      result.status = ParseStatus::kMalformed;
      return result;
    case DecodeStatus::kOk:
      break;
  }
  const FixedHeader& h = result.header;
  std::uint32_t expected_length;
  if (h.type == static_cast<std::uint8_t>(PacketType::kConnack)) {
    expected_length = 2;
  } else if (h.type == static_cast<std::uint8_t>(PacketType::kPingresp)) {
    expected_length = 0;
  } else {
    result.status = ParseStatus::kUnexpected;
    return result;
  }
  // Both types have reserved flags 0 and a fixed length.
  if (h.flags != 0 || h.remaining_length != expected_length) {
    result.status = ParseStatus::kMalformed;
    return result;
  }
  // Only a length of 0 or 2 gets this far, so the wait below is for two more bytes at most.
  const std::size_t total = std::size_t{h.size} + h.remaining_length;
  if (in.size() < total) {
    result.status = ParseStatus::kNeedMore;
    return result;
  }
  if (h.type == static_cast<std::uint8_t>(PacketType::kConnack)) {
    // Both body bytes are present: the length is known to be 2 and total to lie within in. 0x20
    // 0x02 0x00 0x05 gives return code 5 and consumed 4.
    const std::uint8_t ack_flags = in[h.size];
    // 3.1.1 reserves bits 7..1 of the acknowledge flags; 3.1 reserves the whole byte, so its
    // content is not ours to judge.
    if (level == ProtocolLevel::k311 && (ack_flags & 0xFE) != 0) {
      result.status = ParseStatus::kMalformed;
      return result;
    }
    result.packet.kind = Incoming::Kind::kConnack;
    result.packet.connack.session_present = level == ProtocolLevel::k311 && (ack_flags & 0x01) != 0;
    result.packet.connack.return_code = in[h.size + 1];
  } else {
    result.packet.kind = Incoming::Kind::kPingresp;
  }
  result.status = ParseStatus::kOk;
  result.consumed = total;
  return result;
}

// The check reads name_, so name_ must be initialised before error_, which depends on their order
// in the class. On an error encoded_ stays empty; CheckPublish looks at the error before the
// bytes.
Topic::Topic(std::string name) : name_(std::move(name)), error_(ErrorOf(CheckTopicName(name_))) {
  if (error_) return;
  encoded_.reserve(2 + name_.size());
  PutString(name_, encoded_);
}

}  // namespace mqtt
