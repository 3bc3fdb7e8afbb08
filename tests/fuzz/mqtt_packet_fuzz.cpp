// The decoder of what a broker sends, fed arbitrary bytes the way the session feeds it: packet
// after packet from one buffer, until it needs more or judges the stream bad. Each packet must be
// accepted, cut, malformed or unexpected exactly as the second reading in mqtt_rules.h judges
// it, and the decoder must never read outside the bytes given nor claim more than it was given.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "fuzz_check.h"
#include "mqtt/packet.h"
#include "mqtt_rules.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks the level; the rest is the stream. An exact-size copy lets ASan catch
  // any read past the end.
  const auto level = (data[0] & 1) ? mqtt::ProtocolLevel::k311 : mqtt::ProtocolLevel::k31;
  std::vector<std::uint8_t> stream(data + 1, data + size);

  // Packet after packet, each judged as mqtt_rules.h reads it: accepted (with its size, type and
  // return code), cut, malformed or unexpected.
  std::span<const std::uint8_t> rest(stream);
  const int level_byte = level == mqtt::ProtocolLevel::k311 ? 4 : 3;
  while (!rest.empty()) {
    const mqtt::ParseResult r = mqtt::ParseIncoming(rest, level);
    const mqtt_rules::Reading ref = mqtt_rules::First(rest, level_byte);
    switch (r.status) {
      case mqtt::ParseStatus::kOk:
        FUZZ_CHECK(ref.verdict == mqtt_rules::Verdict::kAccepted);
        FUZZ_CHECK(r.consumed == ref.size && r.consumed <= rest.size());
        FUZZ_CHECK(r.header.type == ref.type);
        if (r.packet.kind == mqtt::Incoming::Kind::kConnack) {
          FUZZ_CHECK(ref.type == 2 && r.packet.connack.return_code == ref.return_code);
          FUZZ_CHECK(r.packet.connack.session_present ==
                     (level_byte == 4 && (rest[r.header.size] & 1) != 0));
        } else {
          FUZZ_CHECK(ref.type == 13);
        }
        break;
      case mqtt::ParseStatus::kNeedMore:
        FUZZ_CHECK(ref.verdict == mqtt_rules::Verdict::kNeedMore);
        break;
      case mqtt::ParseStatus::kMalformed:
        FUZZ_CHECK(ref.verdict == mqtt_rules::Verdict::kMalformed);
        break;
      case mqtt::ParseStatus::kUnexpected:
        FUZZ_CHECK(ref.verdict == mqtt_rules::Verdict::kUnexpected);
        FUZZ_CHECK(r.header.type == ref.type);
        break;
    }
    if (r.status != mqtt::ParseStatus::kOk) break;
    rest = rest.subspan(r.consumed);
  }

  // The fixed header alone: a decoded header never claims more bytes than were looked at, and
  // re-encoding its length gives a header of the same size (for minimal encodings).
  mqtt::FixedHeader h;
  if (mqtt::DecodeFixedHeader(stream, h) == mqtt::DecodeStatus::kOk) {
    if (h.size < 2 || h.size > 5 || h.size > stream.size()) std::abort();
    if (h.remaining_length > mqtt::kMaxRemainingLength) std::abort();
    mqtt::Bytes again;
    if (!mqtt::EncodeRemainingLength(h.remaining_length, again)) std::abort();
    if (again.size() > static_cast<std::size_t>(h.size - 1)) std::abort();
  }

  // Encoding arbitrary topics and payloads: either a clear refusal or a packet whose header the
  // decoder reads back to the exact size.
  const std::size_t split = stream.empty() ? 0 : stream[0] % (stream.size() + 1);
  const std::string_view topic(reinterpret_cast<const char*>(stream.data()), split);
  const std::string_view payload(reinterpret_cast<const char*>(stream.data()) + split,
                                 stream.size() - split);
  mqtt::Bytes out;
  const mqtt::Result<void> encoded =
      mqtt::EncodePublish(mqtt::Topic(std::string(topic)), payload, out);
  if (encoded.ok()) {
    mqtt::FixedHeader p;
    if (mqtt::DecodeFixedHeader(out, p) != mqtt::DecodeStatus::kOk) std::abort();
    if (p.type != 3 || p.flags != 0 || p.size + p.remaining_length != out.size()) std::abort();
  } else if (encoded.error().text.empty() || !out.empty()) {
    std::abort();
  }
  return 0;
}
