// The session's timing rules as small pure pieces, so they can be tested without a clock:
// the wait between failed connection attempts and the keep-alive decision.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace mqtt {

// Waits after failed connection attempts: the first is min, each further one twice the last,
// never more than max. Reset() after an accepted CONNACK (not merely a made connection).
class Backoff {
 public:
  Backoff(std::chrono::milliseconds min, std::chrono::milliseconds max);
  // The wait after the failure just seen; the next failure waits twice as long.
  std::chrono::milliseconds Next();
  void Reset() { next_ = min_; }

 private:
  std::chrono::milliseconds min_;
  std::chrono::milliseconds max_;
  std::chrono::milliseconds next_;
};

// What the keep-alive knows of one connection. Start fresh on every connection.
struct LinkTimes {
  using TimePoint = std::chrono::steady_clock::time_point;
  TimePoint last_sent;                  // a packet was last written completely
  TimePoint last_received;              // a packet was last received completely
  std::optional<TimePoint> ping_asked;  // a PINGREQ was asked for and no PINGRESP seen since
};

enum class KeepAliveStep { kWait, kPing, kLost };

// Decided at each look. A ping is due when keep_alive has passed since the last packet sent or
// since the last packet received (a publisher that only sends would otherwise never notice a
// half-open link). A ping outstanding for ping_timeout means the link is lost. keep_alive 0
// turns pings off.
KeepAliveStep DecideKeepAlive(const LinkTimes& times, LinkTimes::TimePoint now,
                              std::chrono::milliseconds keep_alive,
                              std::chrono::milliseconds ping_timeout);

// The keep-alive in whole seconds for the CONNECT: rounded up (so a short one is not sent as 0,
// which would mean none) and capped at 65535.
std::uint16_t KeepAliveSeconds(std::chrono::milliseconds keep_alive);

}  // namespace mqtt
