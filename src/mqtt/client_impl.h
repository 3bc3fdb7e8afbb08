// The client's insides, shared by its two halves; not for its callers. client.cpp is the loop
// driver: on the client's executor it dials, reads, writes and keeps the timers the session asks
// for, and hands the session what happened. client_thread.cpp is the bridge for callers on other
// threads: completions, the loop of its own, and calls that meet the session only through
// posted handlers.
#pragma once

#include <array>
#include <atomic>
#include <cassert>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "mqtt/client.h"
#include "mqtt/loop_time.h"
#include "mqtt/session.h"

namespace mqtt {

struct Completion::State {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::optional<std::string> error;
};

namespace detail {

using StatePtr = std::shared_ptr<Completion::State>;

// The first outcome wins and later ones are ignored.
void Finish(const StatePtr& state, std::optional<std::string> error);

// Someone waiting for an outcome: a coroutine on the executor or a thread in wait().
class Waiter {
 public:
  virtual void Done(const Result<void>& outcome) = 0;

 protected:
  ~Waiter() = default;
};

inline PublishToken TokenOf(Waiter* w) {
  return reinterpret_cast<PublishToken>(w);
}

inline Waiter* WaiterOf(PublishToken token) {
  return reinterpret_cast<Waiter*>(token);
}

}  // namespace detail

struct Client::Impl final : SessionActions, std::enable_shared_from_this<Client::Impl> {
  using Clock = std::chrono::steady_clock;

  Impl(asio::any_io_executor executor, std::unique_ptr<asio::io_context> own, Options options);
  ~Impl() override;

  // ---- The bridge (client_thread.cpp) ----

  void StartThread();
  void Detach();
  Completion Connect();
  Completion Publish(std::string topic, std::string payload);
  Completion Disconnect(milliseconds quiesce);

  // For a thread in Completion::wait(); kept in thread_waiters_ until it has its outcome.
  class ThreadWaiter final : public detail::Waiter {
   public:
    ThreadWaiter(Impl& impl, detail::StatePtr state) : impl_(impl), state_(std::move(state)) {}
    void Done(const Result<void>& outcome) override;
    const detail::StatePtr& state() const { return state_; }
    std::list<ThreadWaiter>::iterator self_;

   private:
    Impl& impl_;
    detail::StatePtr state_;
  };
  ThreadWaiter& AddThreadWaiter(detail::StatePtr state);

  // Posts to the executor while the client's own loop still runs; false once it has ended.
  template <typename F>
  bool Post(F&& f) {
    std::lock_guard lock(mu_);
    if (!loop_open_) return false;
    asio::post(ex_, std::forward<F>(f));
    return true;
  }

  // ---- The loop driver (client.cpp) ----

  asio::awaitable<std::optional<std::string>> AsyncConnect();
  asio::awaitable<void> AsyncDisconnect(milliseconds quiesce);

  // SessionActions
  void Dial() override;
  void Write(std::span<const std::uint8_t> bytes) override;
  void Close() override;
  void StartTimer(SessionTimer timer, SteadyTime at) override;
  void StopTimer(SessionTimer timer) override;
  void PublishDone(PublishToken token, Result<void> outcome) override;
  void ConnectDone(Result<void> outcome) override;
  void Stopped() override;
  void PhaseChanged(Phase phase) override { phase_.store(phase); }
  void Report(const SessionEvent& event) override;

  // One broker connection, from the dial to its close.
  struct Link {
    explicit Link(std::unique_ptr<Stream> s) : stream(std::move(s)) {}
    std::unique_ptr<Stream> stream;
    std::array<std::uint8_t, 4096> in;
  };

  // On the frame of a coroutine that awaits an outcome.
  class CoWaiter final : public detail::Waiter {
   public:
    explicit CoWaiter(Impl& impl) : impl_(impl), signal_(impl.ex_, Clock::time_point::max()) {}
    ~CoWaiter() {
      if (!outcome_) impl_.Forget(*this);  // the coroutine ended without it (cancelled)
    }
    void Done(const Result<void>& outcome) override {
      outcome_ = outcome;
      signal_.cancel();
    }
    bool done() const { return outcome_.has_value(); }
    auto Wait() { return signal_.async_wait(asio::redirect_error(asio::use_awaitable, ec_)); }
    std::optional<std::string> text() const { return ErrorOf(*outcome_); }

   private:
    Impl& impl_;
    std::optional<Result<void>> outcome_;
    asio::steady_timer signal_;  // cancelled when the outcome is there
    std::error_code ec_;
  };
  void Forget(CoWaiter& w);

  // The session for one call. No call may begin inside another (SessionActions' rule): the
  // operations the session asks for start from handlers of their own, and a coroutine that
  // calls in from inside a session call (an event callback) waits for the loop first.
  struct SessionCall {
    Impl& impl;
    ~SessionCall() { impl.in_session_ = false; }
    Session* operator->() { return &impl.session_; }
  };
  SessionCall session() {
    assert(!in_session_);
    in_session_ = true;
    return SessionCall{*this};
  }
  asio::awaitable<void> LeaveSessionCall();

  asio::awaitable<void> DialOp(std::shared_ptr<Impl> self, std::uint64_t attempt,
                               std::shared_ptr<asio::cancellation_signal> cancel);
  asio::awaitable<void> ReadOp(std::shared_ptr<Impl> self, std::shared_ptr<Link> link);
  asio::awaitable<void> WriteOp(std::shared_ptr<Impl> self, std::shared_ptr<Link> link,
                                std::span<const std::uint8_t> bytes);
  // Tells the session how a write on link ended, unless link has been closed meanwhile.
  void AfterWrite(const std::shared_ptr<Link>& link, const std::error_code& ec,
                  const std::optional<std::string>& fault);

  const Options opts_;
  const std::shared_ptr<Dialer> dialer_;
  const std::shared_ptr<LoopTime> time_;
  std::string where_;

  // Destroyed after everything below, which may hold handlers and I/O objects of it.
  std::unique_ptr<asio::io_context> own_io_;  // the loop of its own, when given no executor
  asio::any_io_executor ex_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::thread thread_;

  // Shared with the calling threads.
  std::atomic<Phase> phase_{Phase::kIdle};
  std::atomic<bool> stop_requested_{false};
  std::atomic<bool> detached_{false};
  std::mutex mu_;
  detail::StatePtr disconnect_state_;  // guarded by mu_
  bool loop_open_ = true;              // guarded by mu_

  // The executor only.
  Session session_;
  bool in_session_ = false;  // a call into session_ is under way
  std::vector<std::unique_ptr<LoopTime::Timer>> timers_;
  std::array<std::uint64_t, kSessionTimers> timer_arms_{};  // a wait of an older arm is stale
  std::shared_ptr<Link> link_;
  std::shared_ptr<asio::cancellation_signal> dial_cancel_;
  std::uint64_t dial_attempt_ = 0;  // a dial's outcome of an older attempt is stale
  // Set around a Publish() from async_publish: the write that the session asks for before
  // Publish() returns (session.h) is the caller's to do, with no coroutine of its own.
  bool write_here_ = false;
  std::optional<std::span<const std::uint8_t>> write_for_caller_;
  std::vector<detail::Waiter*> connect_waiters_;
  std::vector<detail::Waiter*> disconnect_waiters_;
  std::list<ThreadWaiter> thread_waiters_;
};

}  // namespace mqtt
