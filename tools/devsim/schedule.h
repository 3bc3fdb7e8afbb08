// What devsim sends once the configuration sequence is in: heartbeats and data frames side by
// side, each on its own period, until their limits or the duration.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <random>

#include "frame.h"
#include "options.h"

namespace devsim {

using Clock = std::chrono::steady_clock;

class Schedule {
 public:
  explicit Schedule(const Options& o);

  // Both kinds of frame are first due at now.
  void Start(Clock::time_point now);
  // Appends the frames due at now to out, and for each heartbeat among them the reply the
  // gateway must send back to replies.
  void AddDue(Clock::time_point now, Bytes& out, std::deque<Bytes>& replies);

  // Both kinds of frame have reached their limits.
  bool Done() const { return heartbeats_done_ && data_done_; }
  // --duration-s has passed.
  bool TimeIsUp(Clock::time_point now) const { return has_end_ && now >= end_; }
  // When the next frame is due; max() when none will be.
  Clock::time_point NextFrame() const;
  // When --duration-s ends the schedule; max() without it.
  Clock::time_point End() const { return has_end_ ? end_ : Clock::time_point::max(); }

  // There is nothing to send at all.
  bool Empty() const { return empty_; }
  // The schedule ends by itself (limits or a duration), not only by a signal.
  bool Finite() const { return finite_; }

  std::int64_t heartbeats() const { return heartbeats_; }
  std::int64_t data() const { return data_; }
  std::int64_t values() const { return values_; }

 private:
  void AddHeartbeat(Bytes& out, std::deque<Bytes>& replies);
  void AddData(Bytes& out);
  std::uint32_t NextValue(std::size_t index);

  const Options& o_;
  const bool empty_;
  const bool finite_;
  bool heartbeats_done_;
  bool data_done_;
  bool has_end_;
  Clock::time_point next_heartbeat_{};
  Clock::time_point next_data_{};
  Clock::time_point end_{};
  std::uint32_t counter_ = 0;
  std::mt19937 random_;
  std::int64_t heartbeats_ = 0;
  std::int64_t data_ = 0;
  std::int64_t values_ = 0;
};

}  // namespace devsim
