// The loops around the MQTT session (session.h): on the client's executor they dial, read, write
// and keep the timers the session asks for, and hand it what happened. A publish made on the
// executor while the writer is idle is written by the publishing coroutine itself: no queue, no
// wake-up, no post. The thread-safe calls meet the session only through posted handlers.
#include "mqtt/client.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <list>
#include <mutex>
#include <random>
#include <span>
#include <thread>
#include <utility>
#include <vector>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "mqtt/session.h"
#include "mqtt/transport_detail.h"

namespace mqtt {

struct Completion::State {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::optional<std::string> error;
};

namespace {

using asio::awaitable;
using Clock = std::chrono::steady_clock;
using StatePtr = std::shared_ptr<Completion::State>;

constexpr const char* kNotConnected = "not Connected";

// The first outcome wins and later ones are ignored.
void Finish(const StatePtr& state, std::optional<std::string> error) {
  {
    std::lock_guard lock(state->mu);
    if (state->done) return;
    state->done = true;
    state->error = std::move(error);
  }
  state->cv.notify_all();
}

Completion Finished(std::optional<std::string> error) {
  auto state = std::make_shared<Completion::State>();
  Finish(state, std::move(error));
  return Completion(state);
}

SessionOptions SessionOptionsOf(const Options& o) {
  std::random_device entropy;
  SessionOptions s;
  s.where = detail::HostPort(o.host, o.port);
  s.has_host = !o.host.empty();
  s.client_id = o.client_id;
  s.clean_session = o.clean_session;
  s.keep_alive = o.keep_alive;
  s.keep_alive_check = o.keep_alive_check;
  s.ping_timeout = o.ping_timeout;
  s.connect_timeout = o.connect_timeout;
  s.publish_timeout = o.publish_timeout;
  s.backoff_min = o.backoff_min;
  s.backoff_max = o.backoff_max;
  s.backoff_reset_after = o.backoff_reset_after;
  s.fallback_to_31 = o.fallback_to_31;
  s.seed = std::uint64_t{entropy()} << 32 | entropy();
  return s;
}

// Someone waiting for an outcome: a coroutine on the executor or a thread in wait().
class Waiter {
 public:
  virtual void Done(const Result<void>& outcome) = 0;

 protected:
  ~Waiter() = default;
};

PublishToken TokenOf(Waiter* w) {
  return reinterpret_cast<PublishToken>(w);
}

Waiter* WaiterOf(PublishToken token) {
  return reinterpret_cast<Waiter*>(token);
}

}  // namespace

Completion::Completion() : Completion(nullptr) {}

Completion::Completion(std::shared_ptr<State> state) : state_(std::move(state)) {
  if (!state_) {
    state_ = std::make_shared<State>();
    state_->done = true;
  }
}

std::optional<std::string> Completion::wait() const {
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [this] { return state_->done; });
  return state_->error;
}

bool Completion::ready() const {
  std::lock_guard lock(state_->mu);
  return state_->done;
}

struct Client::Impl final : SessionActions, std::enable_shared_from_this<Client::Impl> {
  Impl(asio::any_io_executor executor, std::unique_ptr<asio::io_context> own, Options options);
  ~Impl() override;

  void StartThread();
  void Detach();

  Completion Connect();
  Completion Publish(std::string topic, std::string payload);
  Completion Disconnect(milliseconds quiesce);

  awaitable<std::optional<std::string>> AsyncConnect();
  awaitable<void> AsyncDisconnect(milliseconds quiesce);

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
  void Report(const SessionReport& report) override;

 private:
  // Client::async_publish is the fast path: one coroutine frame for the publish and its write.
  friend class Client;

  // One broker connection, from the dial to its close.
  struct Link {
    explicit Link(std::unique_ptr<Stream> s) : stream(std::move(s)) {}
    std::unique_ptr<Stream> stream;
    std::array<std::uint8_t, 4096> in;
  };

  // On the frame of a coroutine that awaits an outcome.
  class CoWaiter final : public Waiter {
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

  // For a thread in Completion::wait(); kept in thread_waiters_ until it has its outcome.
  class ThreadWaiter final : public Waiter {
   public:
    ThreadWaiter(Impl& impl, StatePtr state) : impl_(impl), state_(std::move(state)) {}
    void Done(const Result<void>& outcome) override {
      Finish(state_, ErrorOf(outcome));
      impl_.thread_waiters_.erase(self_);  // last: this is gone after it
    }
    const StatePtr& state() const { return state_; }
    std::list<ThreadWaiter>::iterator self_;

   private:
    Impl& impl_;
    StatePtr state_;
  };

  // Posts to the executor while the client's own loop still runs; false once it has ended.
  template <typename F>
  bool Post(F&& f) {
    std::lock_guard lock(mu_);
    if (!loop_open_) return false;
    asio::post(ex_, std::forward<F>(f));
    return true;
  }

  ThreadWaiter& AddThreadWaiter(StatePtr state) {
    auto& w = thread_waiters_.emplace_back(*this, std::move(state));
    w.self_ = std::prev(thread_waiters_.end());
    return w;
  }
  void Forget(CoWaiter& w) {
    std::erase(connect_waiters_, &w);
    std::erase(disconnect_waiters_, &w);
    session_.Abandon(TokenOf(&w));
  }

  awaitable<void> DialOp(std::shared_ptr<Impl> self, std::uint64_t attempt,
                         std::shared_ptr<asio::cancellation_signal> cancel);
  awaitable<void> ReadOp(std::shared_ptr<Impl> self, std::shared_ptr<Link> link);
  awaitable<void> WriteOp(std::shared_ptr<Impl> self, std::shared_ptr<Link> link,
                          std::span<const std::uint8_t> bytes);
  // Tells the session how a write on link ended, unless link has been closed meanwhile.
  void AfterWrite(const std::shared_ptr<Link>& link, const std::error_code& ec,
                  const std::optional<std::string>& fault);

  const Options opts_;
  const std::shared_ptr<Dialer> dialer_;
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
  StatePtr disconnect_state_;  // guarded by mu_
  bool loop_open_ = true;      // guarded by mu_

  // The executor only.
  Session session_;
  std::vector<asio::steady_timer> timers_;
  std::array<std::uint64_t, kSessionTimers> timer_arms_{};  // a wait of an older arm is stale
  std::shared_ptr<Link> link_;
  std::shared_ptr<asio::cancellation_signal> dial_cancel_;
  std::uint64_t dial_attempt_ = 0;  // a dial's outcome of an older attempt is stale
  bool write_here_ = false;         // a write the session starts now is the caller's to do
  std::optional<std::span<const std::uint8_t>> write_for_caller_;
  std::vector<Waiter*> connect_waiters_;
  std::vector<Waiter*> disconnect_waiters_;
  std::list<ThreadWaiter> thread_waiters_;
};

Client::Impl::Impl(asio::any_io_executor executor, std::unique_ptr<asio::io_context> own,
                   Options options)
    : opts_(std::move(options)),
      dialer_(opts_.dialer ? opts_.dialer : MakePlainDialer()),
      where_(detail::HostPort(opts_.host, opts_.port)),
      own_io_(std::move(own)),
      ex_(std::move(executor)),
      session_(SessionOptionsOf(opts_), *this) {
  if (own_io_) work_.emplace(own_io_->get_executor());
  timers_.reserve(kSessionTimers);
  for (std::size_t i = 0; i < kSessionTimers; ++i) timers_.emplace_back(ex_);
}

Client::Impl::~Impl() {
  // Only when the executor's context was torn down with work left: nobody is left waiting.
  for (auto& w : thread_waiters_) Finish(w.state(), kNotConnected);
}

void Client::Impl::StartThread() {
  thread_ = std::thread([this] {
    own_io_->run();
    {
      std::lock_guard lock(mu_);
      loop_open_ = false;
    }
    // What was posted before the loop closed still runs, and completes at once.
    own_io_->restart();
    own_io_->run();
  });
}

void Client::Impl::Detach() {
  detached_ = true;
  Disconnect(milliseconds{0});
  if (thread_.joinable()) thread_.join();
}

// ---- Thread-safe calls ----

Completion Client::Impl::Connect() {
  if (stop_requested_) return Finished(kNotConnected);
  switch (phase_.load()) {
    case Phase::kConnected:
      return Finished(std::nullopt);
    case Phase::kStopping:
    case Phase::kStopped:
      return Finished(kNotConnected);
    default:
      break;
  }
  auto state = std::make_shared<Completion::State>();
  const bool posted = Post([self = shared_from_this(), state] {
    self->connect_waiters_.push_back(&self->AddThreadWaiter(state));
    self->session_.Connect(Clock::now());
  });
  if (!posted) Finish(state, kNotConnected);
  return Completion(state);
}

Completion Client::Impl::Publish(std::string topic_name, std::string payload) {
  // Encoded here, on the caller's thread, so that a large message does not hold up the loop.
  Bytes packet;
  if (auto encoded = EncodePublish(Topic(std::move(topic_name)), payload, packet); !encoded) {
    return Finished("cannot publish: " + encoded.error().text);
  }
  if (stop_requested_) return Finished(kNotConnected);
  switch (phase_.load()) {
    case Phase::kConnected:
      break;
    case Phase::kReconnecting:
      return Finished(std::nullopt);  // QoS 0 while the link is down: dropped
    default:
      return Finished(kNotConnected);
  }
  auto state = std::make_shared<Completion::State>();
  // The hand-off time-out counts from now, when the caller handed it over.
  const bool posted = Post([self = shared_from_this(), state, packet = std::move(packet),
                            handed = Clock::now()]() mutable {
    self->session_.Publish(TokenOf(&self->AddThreadWaiter(state)), std::move(packet), handed);
  });
  if (!posted) Finish(state, kNotConnected);
  return Completion(state);
}

Completion Client::Impl::Disconnect(milliseconds quiesce) {
  std::unique_lock lock(mu_);
  if (disconnect_state_) return Completion(disconnect_state_);
  disconnect_state_ = std::make_shared<Completion::State>();
  auto state = disconnect_state_;
  stop_requested_ = true;
  if (!loop_open_) {
    lock.unlock();
    Finish(state, std::nullopt);
    return Completion(state);
  }
  asio::post(ex_, [self = shared_from_this(), state, quiesce] {
    self->disconnect_waiters_.push_back(&self->AddThreadWaiter(state));
    self->session_.Disconnect(quiesce, Clock::now());
  });
  return Completion(state);
}

// ---- Calls on the executor ----

awaitable<std::optional<std::string>> Client::Impl::AsyncConnect() {
  CoWaiter waiter(*this);
  connect_waiters_.push_back(&waiter);
  session_.Connect(Clock::now());
  while (!waiter.done()) co_await waiter.Wait();
  co_return waiter.text();
}

awaitable<void> Client::Impl::AsyncDisconnect(milliseconds quiesce) {
  stop_requested_ = true;
  CoWaiter waiter(*this);
  disconnect_waiters_.push_back(&waiter);
  session_.Disconnect(quiesce, Clock::now());
  while (!waiter.done()) co_await waiter.Wait();
}

// ---- What the session asks for ----

void Client::Impl::Dial() {
  const std::uint64_t attempt = ++dial_attempt_;
  auto cancel = std::make_shared<asio::cancellation_signal>();
  dial_cancel_ = cancel;
  auto slot = cancel->slot();
  asio::co_spawn(ex_, DialOp(shared_from_this(), attempt, std::move(cancel)),
                 asio::bind_cancellation_slot(slot, asio::detached));
}

// self and the signal live as long as the dial: the signal's slot is the dial's.
awaitable<void> Client::Impl::DialOp(std::shared_ptr<Impl> self, std::uint64_t attempt,
                                     std::shared_ptr<asio::cancellation_signal> /*cancel*/) {
  DialResult dialed;
  std::optional<std::string> fault;  // an exception's text
  try {
    dialed = co_await dialer_->Dial(opts_.host, opts_.port);
  } catch (const std::exception& e) {
    fault = e.what();
  }
  if (fault) dialed = Error{"dial " + where_ + ": " + *fault};
  if (attempt != dial_attempt_) {  // given up meanwhile
    if (dialed) (*dialed)->Close();
    co_return;
  }
  dial_cancel_.reset();
  if (!dialed) {
    session_.DialFailed(dialed.error(), Clock::now());
    co_return;
  }
  link_ = std::make_shared<Link>(std::move(*dialed));
  asio::co_spawn(ex_, ReadOp(self, link_), asio::detached);
  session_.Dialed(Clock::now());
}

awaitable<void> Client::Impl::ReadOp(std::shared_ptr<Impl> /*self*/, std::shared_ptr<Link> link) {
  std::optional<std::string> fault;  // an exception's text
  try {
    for (;;) {
      std::error_code ec;
      const std::size_t n = co_await link->stream->ReadSome(asio::buffer(link->in), ec);
      if (link != link_) co_return;
      if (ec) {
        session_.ReadFailed(ec == asio::error::eof, base::ErrorText(ec), Clock::now());
        co_return;
      }
      session_.Received(std::span<const std::uint8_t>(link->in.data(), n), Clock::now());
      if (link != link_) co_return;
    }
  } catch (const std::exception& e) {
    fault = e.what();
  }
  if (link == link_) session_.Broken("MQTT session fault: " + *fault, Clock::now());
}

void Client::Impl::Write(std::span<const std::uint8_t> bytes) {
  if (write_here_) {
    write_for_caller_ = bytes;
    return;
  }
  asio::co_spawn(ex_, WriteOp(shared_from_this(), link_, bytes), asio::detached);
}

awaitable<void> Client::Impl::WriteOp(std::shared_ptr<Impl> /*self*/, std::shared_ptr<Link> link,
                                      std::span<const std::uint8_t> bytes) {
  std::error_code ec;
  std::optional<std::string> fault;  // an exception's text
  try {
    co_await link->stream->WriteAll(asio::buffer(bytes.data(), bytes.size()), ec);
  } catch (const std::exception& e) {
    fault = e.what();
  }
  AfterWrite(link, ec, fault);
}

void Client::Impl::AfterWrite(const std::shared_ptr<Link>& link, const std::error_code& ec,
                              const std::optional<std::string>& fault) {
  if (link != link_) return;  // closed meanwhile: the session has moved on
  if (fault) {
    session_.Broken("MQTT session fault: " + *fault, Clock::now());
  } else if (ec) {
    session_.WriteFailed(base::ErrorText(ec), Clock::now());
  } else {
    session_.Written(Clock::now());
  }
}

void Client::Impl::Close() {
  ++dial_attempt_;
  if (auto cancel = std::exchange(dial_cancel_, nullptr)) {
    cancel->emit(asio::cancellation_type::terminal);
  }
  if (auto link = std::exchange(link_, nullptr)) link->stream->Close();
}

void Client::Impl::StartTimer(SessionTimer timer, SteadyTime at) {
  const auto i = static_cast<std::size_t>(timer);
  const std::uint64_t arm = ++timer_arms_[i];
  timers_[i].expires_at(at);
  timers_[i].async_wait([self = shared_from_this(), timer, i, arm](std::error_code) {
    if (self->timer_arms_[i] == arm) self->session_.TimerFired(timer, Clock::now());
  });
}

void Client::Impl::StopTimer(SessionTimer timer) {
  const auto i = static_cast<std::size_t>(timer);
  ++timer_arms_[i];
  timers_[i].cancel();
}

void Client::Impl::PublishDone(PublishToken token, Result<void> outcome) {
  WaiterOf(token)->Done(outcome);
}

void Client::Impl::ConnectDone(Result<void> outcome) {
  for (Waiter* w : std::exchange(connect_waiters_, {})) w->Done(outcome);
}

void Client::Impl::Stopped() {
  for (Waiter* w : std::exchange(disconnect_waiters_, {})) w->Done({});
  // A loop of its own ends once the last handler has run.
  work_.reset();
}

void Client::Impl::Report(const SessionReport& report) {
  if (!opts_.on_event || detached_) return;
  SessionEvent event;
  event.cause = report.cause;
  switch (report.kind) {
    case SessionReport::Kind::kConnected:
      event.kind = SessionEvent::Kind::kConnected;
      break;
    case SessionReport::Kind::kLost:
      event.kind = SessionEvent::Kind::kLost;
      break;
    case SessionReport::Kind::kAttemptFailed:
      event.kind = SessionEvent::Kind::kAttemptFailed;
      break;
  }
  if (report.kind != SessionReport::Kind::kConnected) {
    event.next_attempt = std::chrono::system_clock::now() + report.next_attempt;
  }
  try {
    opts_.on_event(event);
  } catch (...) {
    // A status line that fails must not take the session with it.
  }
}

// ---- Client ----

Client::Client(asio::any_io_executor executor, Options options)
    : impl_(std::make_shared<Impl>(std::move(executor), nullptr, std::move(options))) {}

Client::Client(Options options) {
  auto own = std::make_unique<asio::io_context>(1);
  auto executor = own->get_executor();
  impl_ = std::make_shared<Impl>(executor, std::move(own), std::move(options));
  impl_->StartThread();
}

Client::~Client() {
  impl_->Detach();
}

Completion Client::connect() {
  return impl_->Connect();
}

Completion Client::publish(std::string topic, std::string payload) {
  return impl_->Publish(std::move(topic), std::move(payload));
}

Completion Client::disconnect(milliseconds quiesce) {
  return impl_->Disconnect(quiesce);
}

awaitable<std::optional<std::string>> Client::async_connect() {
  auto impl = impl_;  // the session outlives this call even if the Client does not
  co_return co_await impl->AsyncConnect();
}

awaitable<std::optional<std::string>> Client::async_publish(const Topic& topic,
                                                            std::string_view payload) {
  const std::shared_ptr<Impl> impl = impl_;
  Impl::CoWaiter waiter(*impl);
  {
    impl->write_here_ = true;
    struct Reset {
      bool& flag;
      ~Reset() { flag = false; }
    } reset{impl->write_here_};
    impl->session_.Publish(TokenOf(&waiter), topic, payload, Clock::now());
  }
  // The writer was idle: this coroutine writes the packet itself, no hand-over to another.
  if (auto bytes = std::exchange(impl->write_for_caller_, std::nullopt)) {
    const std::shared_ptr<Impl::Link> link = impl->link_;
    std::error_code ec;
    std::optional<std::string> fault;  // an exception's text
    try {
      co_await link->stream->WriteAll(asio::buffer(bytes->data(), bytes->size()), ec);
    } catch (const std::exception& e) {
      fault = e.what();
    }
    impl->AfterWrite(link, ec, fault);
  }
  while (!waiter.done()) co_await waiter.Wait();
  co_return waiter.text();
}

awaitable<void> Client::async_disconnect(milliseconds quiesce) {
  auto impl = impl_;
  co_await impl->AsyncDisconnect(quiesce);
}

}  // namespace mqtt
