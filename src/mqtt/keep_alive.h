// The keep-alive of one broker connection as a small pure piece, tested without a clock: when a
// PINGREQ is due, when the connection counts as lost, which PINGRESP answers a ping.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace mqtt {

struct KeepAliveState {
  using TimePoint = std::chrono::steady_clock::time_point;
  TimePoint last_sent;                // a packet was last written completely
  TimePoint last_received;            // a packet was last received completely
  std::optional<TimePoint> ping_due;  // a PINGREQ became due and has not been answered since
  bool ping_written = false;          // that PINGREQ has been written: a PINGRESP now answers it

  // Fresh for a connection accepted at now.
  static KeepAliveState Start(TimePoint now) { return {now, now, std::nullopt, false}; }
  // A PINGRESP came in at now; true when it answered the ping (one that was actually written),
  // else it is only traffic: a broker cannot hold a link open by PINGRESPs nobody asked for.
  bool Pingresp(TimePoint now);
};

enum class KeepAliveStep { kWait, kPing, kLost };

// Decided at each check. A ping is due when keep_alive has passed since the last packet sent or
// since the last packet received (a publisher that only sends would otherwise never notice a
// half-open link). A ping unanswered ping_timeout after it became due means the link is lost,
// also when a stuck writer never wrote it. keep_alive 0 turns pings off.
KeepAliveStep DecideKeepAlive(const KeepAliveState& state, KeepAliveState::TimePoint now,
                              std::chrono::milliseconds keep_alive,
                              std::chrono::milliseconds ping_timeout);

// The keep-alive in whole seconds for the CONNECT: rounded up (so a short one is not sent as 0,
// which would mean none) and capped at 65535.
std::uint16_t KeepAliveSeconds(std::chrono::milliseconds keep_alive);

}  // namespace mqtt
