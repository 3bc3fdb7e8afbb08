// Wire codec: the exact bytes we send and how the bytes a broker sends are judged.
#include "mqtt/packet.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mqtt {
namespace {

Bytes B(std::initializer_list<int> values) {
  Bytes out;
  for (int v : values) out.push_back(static_cast<std::uint8_t>(v));
  return out;
}

Bytes Concat(Bytes a, const std::string& text) {
  a.insert(a.end(), text.begin(), text.end());
  return a;
}

struct ConnectCase {
  const char* name;
  ConnectFields fields;
  Bytes expected;
};

TEST(PacketConnect, BytesForBothLevels) {
  const ConnectCase cases[] = {
      {"3.1.1",
       {ProtocolLevel::k311, "gw-1", 30, true},
       Concat(B({0x10, 16, 0, 4, 'M', 'Q', 'T', 'T', 4, 0x02, 0, 30, 0, 4}), "gw-1")},
      {"3.1",
       {ProtocolLevel::k31, "gw-1", 30, true},
       Concat(B({0x10, 18, 0, 6, 'M', 'Q', 'I', 's', 'd', 'p', 3, 0x02, 0, 30, 0, 4}), "gw-1")},
      {"no clean session, long keep-alive",
       {ProtocolLevel::k311, "x", 0x1234, false},
       B({0x10, 13, 0, 4, 'M', 'Q', 'T', 'T', 4, 0x00, 0x12, 0x34, 0, 1, 'x'})},
      {"empty client id",
       {ProtocolLevel::k311, "", 0, true},
       B({0x10, 12, 0, 4, 'M', 'Q', 'T', 'T', 4, 0x02, 0, 0, 0, 0})},
  };
  for (const auto& c : cases) {
    Bytes out;
    ASSERT_TRUE(EncodeConnect(c.fields, out).ok()) << c.name;
    EXPECT_EQ(out, c.expected) << c.name;
  }
}

TEST(PacketConnect, ClientIdOverStringLimitIsRefused) {
  const std::string id(65536, 'a');
  Bytes out;
  const Result<void> refused = EncodeConnect({ProtocolLevel::k311, id, 30, true}, out);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(refused.error().text, "client identifier too long (65536 bytes, at most 65535)");

  const std::string max(65535, 'a');
  ASSERT_TRUE(EncodeConnect({ProtocolLevel::k311, max, 30, true}, out).ok());
  // Remaining length 12 + 65535 = 65547 takes three length bytes.
  EXPECT_EQ(out.size(), 1u + 3u + 65547u);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 4), B({0x10, 0x8B, 0x80, 0x04}));
}

TEST(PacketPublish, SmallPacketBytes) {
  Bytes out;
  ASSERT_TRUE(EncodePublish(Topic("a/b"), "[1,2]", out).ok());
  EXPECT_EQ(out, Concat(B({0x30, 10, 0, 3, 'a', '/', 'b'}), "[1,2]"));
  // Appends, as the session builds packets into a reused buffer.
  ASSERT_TRUE(EncodePublish(Topic("t"), "", out).ok());
  EXPECT_EQ(Bytes(out.end() - 5, out.end()), B({0x30, 3, 0, 1, 't'}));
}

TEST(PacketPublish, RemainingLengthBoundaries) {
  struct Case {
    std::uint32_t remaining;
    Bytes header;
  };
  const Case cases[] = {
      {127, B({0x30, 0x7F})},
      {128, B({0x30, 0x80, 0x01})},
      {16383, B({0x30, 0xFF, 0x7F})},
      {16384, B({0x30, 0x80, 0x80, 0x01})},
      {2097151, B({0x30, 0xFF, 0xFF, 0x7F})},
      {2097152, B({0x30, 0x80, 0x80, 0x80, 0x01})},
  };
  const Topic topic("t/x");  // 2 + 3 bytes of the remaining length
  for (const auto& c : cases) {
    const std::string payload(c.remaining - 5, 'p');
    Bytes out;
    ASSERT_TRUE(EncodePublish(topic, payload, out).ok()) << c.remaining;
    ASSERT_EQ(out.size(), c.header.size() + c.remaining) << c.remaining;
    EXPECT_EQ(Bytes(out.begin(), out.begin() + c.header.size()), c.header) << c.remaining;
    EXPECT_EQ(Bytes(out.begin() + c.header.size(), out.begin() + c.header.size() + 5),
              B({0, 3, 't', '/', 'x'}));
    EXPECT_EQ(out.back(), 'p');

    // And the decoder reads the same length back.
    FixedHeader h;
    ASSERT_EQ(DecodeFixedHeader(out, h), DecodeStatus::kOk);
    EXPECT_EQ(h.type, 3);
    EXPECT_EQ(h.flags, 0);  // QoS 0, no DUP, no RETAIN
    EXPECT_EQ(h.remaining_length, c.remaining);
    EXPECT_EQ(h.size, c.header.size());
  }
}

TEST(PacketPublish, RemainingLengthLimit) {
  Bytes out;
  EXPECT_TRUE(EncodeRemainingLength(kMaxRemainingLength, out));
  EXPECT_EQ(out, B({0xFF, 0xFF, 0xFF, 0x7F}));
  out.clear();
  EXPECT_FALSE(EncodeRemainingLength(kMaxRemainingLength + 1, out));
  EXPECT_TRUE(out.empty());
  EXPECT_TRUE(EncodeRemainingLength(0, out));
  EXPECT_EQ(out, B({0x00}));
}

TEST(PacketPublish, OversizedMessageIsRefused) {
  // 2 + 1 + payload just over the four-byte limit.
  const std::string payload(kMaxRemainingLength - 2, 'p');
  Bytes out;
  const Result<void> refused = EncodePublish(Topic("t"), payload, out);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(refused.error().text, "message too large (268435453 bytes of payload)");
}

TEST(PacketPublish, TopicNames) {
  struct Case {
    std::string topic;
    const char* problem;  // null: fine
  };
  const Case cases[] = {
      {"svc/P100/A-17/app/app-9/data", nullptr},
      {"svc//A-17/app//data", nullptr},  // empty levels are allowed
      {"/", nullptr},
      {"caf\xC3\xA9/\xE2\x82\xAC/\xF0\x9F\x98\x80", nullptr},
      {std::string(65535, 'x'), nullptr},
      {"", "empty topic"},
      {std::string(65536, 'x'), "topic too long (65536 bytes, at most 65535)"},
      {"a/+/b", "wildcard character in topic \"a/+/b\""},
      {"a/#", "wildcard character in topic \"a/#\""},
      {std::string("a\0b", 3), "NUL character in topic"},
      {"\xC3", "topic is not valid UTF-8"},              // truncated sequence
      {"\xC0\xAF", "topic is not valid UTF-8"},          // overlong "/"
      {"\xED\xA0\x80", "topic is not valid UTF-8"},      // surrogate
      {"\xF4\x90\x80\x80", "topic is not valid UTF-8"},  // above U+10FFFF
      {"\x80", "topic is not valid UTF-8"},
  };
  for (const auto& c : cases) {
    const Topic topic(c.topic);
    Bytes out;
    const Result<void> encoded = EncodePublish(topic, "v", out);
    if (c.problem == nullptr) {
      EXPECT_FALSE(topic.error()) << c.topic.substr(0, 40) << ": " << *topic.error();
      EXPECT_TRUE(encoded.ok());
      // Two length bytes, then the name as given.
      ASSERT_EQ(topic.encoded().size(), 2 + c.topic.size());
      EXPECT_EQ(topic.encoded()[0] << 8 | topic.encoded()[1], static_cast<int>(c.topic.size()));
    } else {
      EXPECT_EQ(topic.error().value_or("(none)"), c.problem) << c.topic.substr(0, 40);
      EXPECT_TRUE(topic.encoded().empty());
      ASSERT_FALSE(encoded.ok());
      EXPECT_EQ(encoded.error().text, c.problem);
      EXPECT_TRUE(out.empty());
    }
  }
}

TEST(PacketSmall, PingreqAndDisconnect) {
  const auto ping = EncodePingreq();
  const auto disconnect = EncodeDisconnect();
  EXPECT_EQ(Bytes(ping.begin(), ping.end()), B({0xC0, 0x00}));
  EXPECT_EQ(Bytes(disconnect.begin(), disconnect.end()), B({0xE0, 0x00}));
}

TEST(PacketFixedHeader, TruncatedAndOversizedHeaders) {
  struct Case {
    const char* name;
    Bytes in;
    DecodeStatus status;
    std::uint32_t remaining;
    std::uint8_t size;
  };
  const Case cases[] = {
      {"empty", {}, DecodeStatus::kNeedMore, 0, 0},
      {"type byte only", B({0xD0}), DecodeStatus::kNeedMore, 0, 0},
      {"PINGRESP", B({0xD0, 0x00}), DecodeStatus::kOk, 0, 2},
      {"continuation, then nothing", B({0x30, 0x80}), DecodeStatus::kNeedMore, 0, 0},
      {"three continuations, then nothing", B({0x30, 0xFF, 0xFF, 0xFF}), DecodeStatus::kNeedMore, 0,
       0},
      {"largest length", B({0x30, 0xFF, 0xFF, 0xFF, 0x7F}), DecodeStatus::kOk, kMaxRemainingLength,
       5},
      {"fifth length byte needed", B({0x30, 0xFF, 0xFF, 0xFF, 0xFF}), DecodeStatus::kMalformed, 0,
       0},
      {"fifth length byte present", B({0x30, 0x80, 0x80, 0x80, 0x80, 0x01}),
       DecodeStatus::kMalformed, 0, 0},
      {"non-minimal zero", B({0x30, 0x80, 0x00}), DecodeStatus::kOk, 0, 3},
      {"header followed by body", B({0x20, 0x02, 0x00, 0x00}), DecodeStatus::kOk, 2, 2},
  };
  for (const auto& c : cases) {
    FixedHeader h;
    ASSERT_EQ(DecodeFixedHeader(c.in, h), c.status) << c.name;
    if (c.status == DecodeStatus::kOk) {
      EXPECT_EQ(h.type, c.in[0] >> 4) << c.name;
      EXPECT_EQ(h.remaining_length, c.remaining) << c.name;
      EXPECT_EQ(h.size, c.size) << c.name;
    }
  }
}

TEST(PacketConnack, ReturnCodesOnBothLevels) {
  const char* const texts[] = {"",
                               "unacceptable protocol version",
                               "identifier rejected",
                               "server Unavailable",
                               "bad user name or password",
                               "not Authorized",
                               ""};
  for (auto level : {ProtocolLevel::k311, ProtocolLevel::k31}) {
    for (int code = 0; code <= 6; ++code) {
      auto r = ParseIncoming(B({0x20, 0x02, 0x00, code}), level);
      ASSERT_EQ(r.status, ParseStatus::kOk) << code;
      EXPECT_EQ(r.consumed, 4u);
      EXPECT_EQ(r.packet.kind, Incoming::Kind::kConnack);
      EXPECT_EQ(r.packet.connack.return_code, code);
      EXPECT_FALSE(r.packet.connack.session_present);
      EXPECT_EQ(ConnackRefusalText(static_cast<std::uint8_t>(code)), texts[code]) << code;
    }
  }
  EXPECT_EQ(ConnackRefusalText(255), "");
}

TEST(PacketIncoming, Table) {
  struct Case {
    const char* name;
    ProtocolLevel level;
    Bytes in;
    ParseStatus status;
    std::size_t consumed;
  };
  const auto k4 = ProtocolLevel::k311;
  const auto k3 = ProtocolLevel::k31;
  const Case cases[] = {
      {"PINGRESP", k4, B({0xD0, 0x00}), ParseStatus::kOk, 2},
      {"PINGRESP then more", k4, B({0xD0, 0x00, 0xD0}), ParseStatus::kOk, 2},
      {"CONNACK session present", k4, B({0x20, 0x02, 0x01, 0x00}), ParseStatus::kOk, 4},
      {"CONNACK cut after header", k4, B({0x20, 0x02}), ParseStatus::kNeedMore, 0},
      {"CONNACK cut in body", k4, B({0x20, 0x02, 0x00}), ParseStatus::kNeedMore, 0},
      {"CONNACK too long", k4, B({0x20, 0x03, 0x00, 0x00, 0x00}), ParseStatus::kMalformed, 0},
      {"CONNACK too short", k4, B({0x20, 0x01, 0x00}), ParseStatus::kMalformed, 0},
      {"CONNACK flags set", k4, B({0x21, 0x02, 0x00, 0x00}), ParseStatus::kMalformed, 0},
      {"CONNACK reserved ack bits (3.1.1)", k4, B({0x20, 0x02, 0x02, 0x00}),
       ParseStatus::kMalformed, 0},
      {"CONNACK reserved byte (3.1)", k3, B({0x20, 0x02, 0xFF, 0x00}), ParseStatus::kOk, 4},
      {"PINGRESP with body", k4, B({0xD0, 0x01, 0x00}), ParseStatus::kMalformed, 0},
      {"PINGRESP flags set", k4, B({0xD8, 0x00}), ParseStatus::kMalformed, 0},
      // Judged from the header alone, before a (large) body has arrived.
      {"PUBLISH", k4, B({0x30, 0x80, 0x80, 0x01}), ParseStatus::kUnexpected, 0},
      {"PINGREQ", k4, B({0xC0, 0x00}), ParseStatus::kUnexpected, 0},
      {"SUBACK", k4, B({0x90, 0x03, 0x00, 0x01}), ParseStatus::kUnexpected, 0},
      {"reserved type 0", k4, B({0x00, 0x00}), ParseStatus::kUnexpected, 0},
      {"reserved type 15", k4, B({0xF0, 0x00}), ParseStatus::kUnexpected, 0},
      {"endless length", k4, B({0xD0, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}), ParseStatus::kMalformed, 0},
      {"nothing", k4, {}, ParseStatus::kNeedMore, 0},
  };
  for (const auto& c : cases) {
    auto r = ParseIncoming(c.in, c.level);
    EXPECT_EQ(r.status, c.status) << c.name;
    if (r.status == ParseStatus::kOk) {
      EXPECT_EQ(r.consumed, c.consumed) << c.name;
    }
  }
  auto present = ParseIncoming(B({0x20, 0x02, 0x01, 0x00}), k4);
  EXPECT_TRUE(present.packet.connack.session_present);
  auto unexpected = ParseIncoming(B({0x30, 0x80, 0x80, 0x01}), k4);
  EXPECT_EQ(unexpected.header.type, 3);
  EXPECT_EQ(unexpected.header.remaining_length, 16384u);
}

TEST(PacketIncoming, NeverReadsPastTheBytesGiven) {
  // Every prefix of a valid stream is a clean kNeedMore or a packet, never more than given.
  const Bytes stream = B({0x20, 0x02, 0x00, 0x00, 0xD0, 0x00});
  for (std::size_t n = 0; n <= stream.size(); ++n) {
    std::vector<std::uint8_t> exact(stream.begin(), stream.begin() + n);  // ASan sees overreads
    auto r = ParseIncoming(exact, ProtocolLevel::k311);
    if (n < 4) {
      EXPECT_EQ(r.status, ParseStatus::kNeedMore) << n;
    } else {
      EXPECT_EQ(r.status, ParseStatus::kOk) << n;
      EXPECT_EQ(r.consumed, 4u);
    }
  }
}

TEST(PacketNames, TypeNames) {
  EXPECT_EQ(PacketTypeName(2), "CONNACK");
  EXPECT_EQ(PacketTypeName(3), "PUBLISH");
  EXPECT_EQ(PacketTypeName(14), "DISCONNECT");
  EXPECT_EQ(PacketTypeName(0), "reserved type 0");
  EXPECT_EQ(PacketTypeName(15), "reserved type 15");
}

}  // namespace
}  // namespace mqtt
