// What the broker sends: packets parsed where they lie in the bytes read, and the end of the
// stream.
#include "mqtt/session.h"

#include <algorithm>
#include <string>

namespace mqtt {

void Session::ReadFailed(bool end_of_stream, std::string_view reason, SteadyTime now) {
  if (link_ == LinkState::kExchanging) {
    AttemptFailed(
        NetworkError(end_of_stream
                         ? "connection closed by " + where_ + " before CONNACK (EOF)"
                         : "read from " + where_ + " before CONNACK: " + std::string(reason)),
        true, now);
  } else if (link_ == LinkState::kOpen) {
    Lost(end_of_stream ? "connection closed by " + where_ + " (EOF)"
                       : "read from " + where_ + ": " + std::string(reason),
         now);
  }
}

void Session::Received(std::span<const std::uint8_t> bytes, SteadyTime now) {
  // Packets are parsed where they lie in the bytes read; only a packet cut by the end of a read
  // is kept, and it is decided within its first five bytes.
  // Bytes after a packet that ended their connection are not read: whatever comes next
  // belongs to another connection, or to none.
  const std::uint64_t connection = connection_;
  while (!bytes.empty() && connection == connection_ &&
         (link_ == LinkState::kExchanging || link_ == LinkState::kOpen)) {
    ParseResult r;
    std::size_t used = 0;
    if (partial_size_ == 0) {
      r = ParseIncoming(bytes, level_);
      if (r.status == ParseStatus::kNeedMore) {
        std::copy(bytes.begin(), bytes.end(), partial_.begin());
        partial_size_ = bytes.size();
        return;
      }
      used = r.consumed;
    } else {
      const std::size_t take = std::min(bytes.size(), partial_.size() - partial_size_);
      std::copy_n(bytes.begin(), take, partial_.begin() + partial_size_);
      r = ParseIncoming(std::span(partial_.data(), partial_size_ + take), level_);
      if (r.status == ParseStatus::kNeedMore) {
        partial_size_ += take;
        return;
      }
      used = r.consumed > partial_size_ ? r.consumed - partial_size_ : 0;
      partial_size_ = 0;
    }
    OnPacket(r, now);
    bytes = bytes.subspan(std::min(used, bytes.size()));
  }
}

void Session::OnPacket(const ParseResult& r, SteadyTime now) {
  const bool exchanging = link_ == LinkState::kExchanging;
  const std::string before = exchanging ? " before CONNACK" : "";
  auto fail = [&](const std::string& cause) {
    if (exchanging) {
      AttemptFailed(NetworkError(cause), true, now);
    } else {
      Lost(cause, now);
    }
  };
  if (r.status == ParseStatus::kMalformed) {
    fail("malformed packet from " + where_ + before);
    return;
  }
  const bool connack = r.status == ParseStatus::kOk && r.packet.kind == Incoming::Kind::kConnack;
  const bool pingresp = r.status == ParseStatus::kOk && r.packet.kind == Incoming::Kind::kPingresp;
  if (exchanging && connack) {
    Connack(r.packet.connack.return_code, now);
    return;
  }
  if (!exchanging && pingresp) {
    keep_alive_.Pingresp(now);
    return;
  }
  fail("unexpected " + PacketTypeName(r.header.type) + " packet from " + where_ + before);
}

}  // namespace mqtt
