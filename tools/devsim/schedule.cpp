/*
 * Turns the options into a timed stream of encoded frames. Start has to run first because it sets
 * the due times; AddDue is then called repeatedly with the current time, emits what is due, and
 * moves the due times and done flags that NextFrame and Done read. The running frame counts serve
 * both the limits and the generated values.
 */
#include "schedule.h"

#include <algorithm>

namespace devsim {

// Only a reference to o is kept, so the options must outlive the schedule.
Schedule::Schedule(const Options& o)
    : o_(o),
      empty_((o.heartbeat_ms == 0 || o.heartbeats == 0) && o.count == 0),
      finite_(o.duration_ms >= 0 || ((o.heartbeat_ms == 0 || o.heartbeats >= 0) && o.count >= 0)),
      heartbeats_done_(o.heartbeat_ms == 0 || o.heartbeats == 0),
      data_done_(o.count == 0),
      has_end_(o.duration_ms >= 0),
      random_(o.pattern.param) {}

void Schedule::Start(Clock::time_point now) {
  next_heartbeat_ = now;
  next_data_ = now;
  end_ = now + std::chrono::milliseconds(std::max<std::int64_t>(o_.duration_ms, 0));
}

void Schedule::AddDue(Clock::time_point now, Bytes& out, std::deque<Bytes>& replies) {
  using std::chrono::milliseconds;
  if (!heartbeats_done_ && now >= next_heartbeat_) {
    AddHeartbeat(out, replies);
    heartbeats_done_ = o_.heartbeats >= 0 && heartbeats_ >= o_.heartbeats;
    // A period missed (devsim held back by a slow reader) is not made up for with a burst.
    next_heartbeat_ += milliseconds(o_.heartbeat_ms);
    // With a 1000 ms period, a beat due at 0 but handled at 2500 is next due at 3500.
    if (next_heartbeat_ <= now) next_heartbeat_ = now + milliseconds(o_.heartbeat_ms);
  }
  if (!data_done_ && now >= next_data_) {
    // The limit is checked after each frame, so count 10 with burst 4 gives 4, 4, then 2.
    for (std::int64_t k = 0; k < o_.burst && !data_done_; ++k) {
      AddData(out);
      data_done_ = o_.count >= 0 && data_ >= o_.count;
    }
    next_data_ += milliseconds(o_.data_ms);
    // With data_ms 0 the due time never moves, so data is due on every call.
    if (next_data_ <= now && o_.data_ms > 0) next_data_ = now + milliseconds(o_.data_ms);
  }
}

Clock::time_point Schedule::NextFrame() const {
  Clock::time_point next = Clock::time_point::max();
  if (!heartbeats_done_) next = std::min(next, next_heartbeat_);
  if (!data_done_) next = std::min(next, next_data_);
  return next;
}

void Schedule::AddHeartbeat(Bytes& out, std::deque<Bytes>& replies) {
  ++heartbeats_;
  Frame f{o_.device_id, o_.serial, kClassHeartbeat, o_.heartbeat_command, {}};
  for (std::size_t j = 0; j < o_.heartbeat_values; ++j) {
    // The count is already raised: the first heartbeat carries 1, 2, 3, the second 2, 3, 4.
    f.values.push_back(static_cast<std::uint32_t>(heartbeats_ + static_cast<std::int64_t>(j)));
  }
  Encode(f, out);
  replies.push_back(ExpectedReply(f));
}

void Schedule::AddData(Bytes& out) {
  Frame f{o_.device_id, o_.serial, kClassData, o_.data_command, {}};
  f.values.reserve(o_.values);
  for (std::size_t j = 0; j < o_.values; ++j) f.values.push_back(NextValue(j));
  Encode(f, out);
  // Raised only after the values are made, so kRamp starts its first frame at 0 and its second at
  // 1.
  ++data_;
  values_ += static_cast<std::int64_t>(o_.values);
}

std::uint32_t Schedule::NextValue(std::size_t index) {
  switch (o_.pattern.kind) {
    case PatternKind::kCounter:
      // Runs on across frames: with four values, 0 to 3, then 4 to 7.
      return counter_++;
    case PatternKind::kRamp:
      return static_cast<std::uint32_t>(data_ + static_cast<std::int64_t>(index));
    case PatternKind::kFixed:
      return o_.pattern.param;
    case PatternKind::kRandom:
      return static_cast<std::uint32_t>(random_());
  }
  return 0;
}

}  // namespace devsim
