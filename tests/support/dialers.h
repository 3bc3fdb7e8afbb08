// Dialers for session tests: count the dials, or hold them up before (or instead of) the real
// TCP dial.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "mqtt/transport.h"

namespace testkit {

class TestDialer final : public mqtt::Dialer {
 public:
  // delay: wait this long before the TCP dial; hang: never dial, wait until cancelled.
  explicit TestDialer(std::chrono::milliseconds delay = std::chrono::milliseconds(0),
                      bool hang = false)
      : delay_(delay), hang_(hang), inner_(mqtt::MakePlainDialer()) {}

  asio::awaitable<mqtt::DialResult> Dial(const std::string& host, std::uint16_t port) override {
    ++dials_;
    if (hang_ || delay_.count() > 0) {
      asio::steady_timer timer(co_await asio::this_coro::executor);
      timer.expires_after(hang_ ? std::chrono::hours(1) : delay_);
      std::error_code ec;
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        ++cancelled_;
        co_return mqtt::Error{"test dial cancelled"};
      }
    }
    auto result = co_await inner_->Dial(host, port);
    std::lock_guard lock(mu_);
    causes_.push_back(result ? std::string() : result.error().text);
    co_return result;
  }

  int dials() const { return dials_; }
  int cancelled() const { return cancelled_; }
  std::vector<std::string> causes() const {
    std::lock_guard lock(mu_);
    return causes_;
  }

 private:
  std::chrono::milliseconds delay_;
  bool hang_;
  std::shared_ptr<mqtt::Dialer> inner_;
  std::atomic<int> dials_{0};
  std::atomic<int> cancelled_{0};
  mutable std::mutex mu_;
  std::vector<std::string> causes_;
};

}  // namespace testkit
