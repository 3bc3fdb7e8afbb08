// A clock for the MQTT client's loop that the test moves by hand: nothing waits on the wall
// clock, and the client's timers fire in the order of their times as the test moves it on.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include "mqtt/loop_time.h"

namespace testkit {

// Moved and settled from outside the loop (the test's own code, never a handler of the loop).
class ManualTime final : public mqtt::LoopTime {
 public:
  mqtt::SteadyTime Now() override { return now_; }

  std::unique_ptr<Timer> MakeTimer(const asio::any_io_executor& executor) override {
    return std::make_unique<ManualTimer>(*this, next_timer_++, executor);
  }

  // The waits pending on a later time: a client that has ended leaves none.
  std::size_t waiting() const { return waits_.size(); }

  // Runs what is ready on the loop, without moving time.
  static void Settle(asio::io_context& io) {
    io.restart();
    io.poll();
  }

  // Moves time on by d: each wait due meanwhile fires at its own time, in the order of the
  // times, with the loop run in between.
  void Advance(asio::io_context& io, std::chrono::milliseconds d) {
    const mqtt::SteadyTime until = now_ + d;
    for (;;) {
      Settle(io);
      auto next = waits_.end();
      for (auto it = waits_.begin(); it != waits_.end(); ++it) {
        if (it->second.at <= until && (next == waits_.end() || it->second.at < next->second.at)) {
          next = it;
        }
      }
      if (next == waits_.end()) break;
      now_ = std::max(now_, next->second.at);
      auto due = std::move(next->second.due);
      waits_.erase(next);
      due();
    }
    now_ = until;
    Settle(io);
  }

 private:
  struct Pending {
    mqtt::SteadyTime at;
    std::function<void()> due;
  };

  class ManualTimer final : public Timer {
   public:
    ManualTimer(ManualTime& time, std::uint64_t id, asio::any_io_executor executor)
        : time_(time), id_(id), executor_(std::move(executor)) {}
    ~ManualTimer() override { Cancel(); }
    void Wait(mqtt::SteadyTime at, std::function<void()> due) override {
      Cancel();
      if (at > time_.now_) {
        time_.waits_[id_] = {at, std::move(due)};
        return;
      }
      // Its time has come already: it fires as soon as the loop runs, as a steady timer
      // would, also on a loop whose clock nobody moves.
      asio::post(executor_, [arm = arm_, mine = *arm_, due = std::move(due)] {
        if (*arm == mine) due();
      });
    }
    void Cancel() override {
      ++*arm_;
      time_.waits_.erase(id_);
    }

   private:
    ManualTime& time_;
    std::uint64_t id_;
    asio::any_io_executor executor_;
    std::shared_ptr<std::uint64_t> arm_ = std::make_shared<std::uint64_t>(0);  // a post of an
                                                                               // older wait is
                                                                               // stale
  };

  mqtt::SteadyTime now_{std::chrono::hours(1)};
  std::uint64_t next_timer_ = 0;
  std::map<std::uint64_t, Pending> waits_;  // by timer
};

}  // namespace testkit
