/*
 * Keeps the ping bookkeeping of a connection: Pingresp records traffic and clears an answered
 * ping, while DecideKeepAlive only reads the state, so its caller must record a new ping.
 */
#include "mqtt/keep_alive.h"

#include <algorithm>

namespace mqtt {

using std::chrono::milliseconds;

bool KeepAliveState::Pingresp(TimePoint now) {
  last_received = now;
  if (!ping_written) return false;
  ping_due.reset();
  ping_written = false;
  return true;
}

KeepAliveStep DecideKeepAlive(const KeepAliveState& state, KeepAliveState::TimePoint now,
                              milliseconds keep_alive, milliseconds ping_timeout) {
  if (keep_alive <= milliseconds{0}) return KeepAliveStep::kWait;
  // While a ping is outstanding no second one is asked for, whatever other traffic arrives.
  if (state.ping_due) {
    return now - *state.ping_due >= ping_timeout ? KeepAliveStep::kLost : KeepAliveStep::kWait;
  }
  const auto oldest = std::min(state.last_sent, state.last_received);
  return now - oldest >= keep_alive ? KeepAliveStep::kPing : KeepAliveStep::kWait;
}

std::uint16_t KeepAliveSeconds(milliseconds keep_alive) {
  if (keep_alive <= milliseconds{0}) return 0;
  // Integer ceiling: 1 ms gives 1, 1500 ms gives 2.
  const auto seconds = (keep_alive.count() + 999) / 1000;
  return static_cast<std::uint16_t>(std::min<std::int64_t>(seconds, 65535));
}

}  // namespace mqtt
