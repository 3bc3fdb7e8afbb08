// The time of the client's loop: the steady clock with Asio's timers, or a clock that a test
// moves by hand, so that time limits can be tested without waiting for them.
#pragma once

#include <functional>
#include <memory>

#include <asio/any_io_executor.hpp>

#include "mqtt/session.h"

namespace mqtt {

class LoopTime {
 public:
  // One timer, one wait at a time.
  class Timer {
   public:
    virtual ~Timer() = default;
    // Calls due, from a handler of its own on the timer's executor, once at has come. A wait
    // given again, or cancelled, replaces the one pending, which is then never called.
    virtual void Wait(SteadyTime at, std::function<void()> due) = 0;
    virtual void Cancel() = 0;
  };

  virtual ~LoopTime() = default;
  // From any thread.
  virtual SteadyTime Now() = 0;
  virtual std::unique_ptr<Timer> MakeTimer(const asio::any_io_executor& executor) = 0;
};

// std::chrono::steady_clock and asio::steady_timer: the client's time unless it is given another.
std::shared_ptr<LoopTime> SteadyLoopTime();

}  // namespace mqtt
