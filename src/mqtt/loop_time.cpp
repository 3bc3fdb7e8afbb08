/*
 * Puts LoopTime on the steady clock and Asio's steady_timer, with one stateless clock object
 * shared by its users and a separate timer object per MakeTimer call.
 */
#include "mqtt/loop_time.h"

#include <system_error>
#include <utility>

#include <asio/steady_timer.hpp>

namespace mqtt {
namespace {

class SteadyTimer final : public LoopTime::Timer {
 public:
  explicit SteadyTimer(const asio::any_io_executor& executor) : timer_(executor) {}
  void Wait(SteadyTime at, std::function<void()> due) override {
    timer_.expires_at(at);  // a pending wait ends with operation_aborted
    // The handler owns due and does not capture this, so it can still complete after the timer
    // object is destroyed.
    timer_.async_wait([due = std::move(due)](std::error_code ec) {
      if (!ec) due();
    });
  }
  void Cancel() override { timer_.cancel(); }

 private:
  asio::steady_timer timer_;
};

class SteadyClockTime final : public LoopTime {
 public:
  SteadyTime Now() override { return std::chrono::steady_clock::now(); }
  std::unique_ptr<Timer> MakeTimer(const asio::any_io_executor& executor) override {
    return std::make_unique<SteadyTimer>(executor);
  }
};

}  // namespace

std::shared_ptr<LoopTime> SteadyLoopTime() {
  static const auto time = std::make_shared<SteadyClockTime>();
  return time;
}

}  // namespace mqtt
