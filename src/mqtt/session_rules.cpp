/*
 * Holds the arithmetic behind retry waits and pings without reading a clock: callers pass the time
 * in, and only the back-off keeps state between calls.
 */
#include "mqtt/session_rules.h"

#include <algorithm>
#include <cstdint>

namespace mqtt {

using std::chrono::milliseconds;

Backoff::Backoff(milliseconds min, milliseconds max)
    : min_(std::max(min, milliseconds{0})), max_(std::max(max, min_)), next_(min_) {}

milliseconds Backoff::Next() {
  const milliseconds wait = next_;
  // Comparing with half of max_ avoids doubling past it: 512 s under a 600 s limit becomes 600 s.
  // The 1 ms floor gets a zero wait growing.
  next_ = next_ > max_ / 2 ? max_ : std::max(next_ * 2, milliseconds{1});
  return wait;
}

KeepAliveStep DecideKeepAlive(const LinkTimes& times, LinkTimes::TimePoint now,
                              milliseconds keep_alive, milliseconds ping_timeout) {
  if (keep_alive <= milliseconds{0}) return KeepAliveStep::kWait;
  if (times.ping_asked) {
    return now - *times.ping_asked >= ping_timeout ? KeepAliveStep::kLost : KeepAliveStep::kWait;
  }
  // The older time decides, so steady sending cannot hide a silent broker.
  const auto oldest = std::min(times.last_sent, times.last_received);
  return now - oldest >= keep_alive ? KeepAliveStep::kPing : KeepAliveStep::kWait;
}

std::uint16_t KeepAliveSeconds(milliseconds keep_alive) {
  if (keep_alive <= milliseconds{0}) return 0;
  const auto seconds = (keep_alive.count() + 999) / 1000;
  return static_cast<std::uint16_t>(std::min<std::int64_t>(seconds, 65535));
}

}  // namespace mqtt
