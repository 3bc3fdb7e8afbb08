// The bridge for callers on other threads: completions they wait on, the client's loop on a
// thread of its own, and the thread-safe calls. Those answer at once what the phase decides
// (the session's rules, read through the phase it last reported) and meet the session itself
// only through handlers posted to the loop.
#include <utility>

#include "mqtt/client_impl.h"

namespace mqtt {

namespace detail {

void Finish(const StatePtr& state, std::optional<std::string> error) {
  {
    std::lock_guard lock(state->mu);
    if (state->done) return;
    state->done = true;
    state->error = std::move(error);
  }
  state->cv.notify_all();
}

}  // namespace detail

namespace {

using detail::Finish;
using detail::StatePtr;
using detail::TokenOf;

Completion Finished(std::optional<std::string> error) {
  auto state = std::make_shared<Completion::State>();
  Finish(state, std::move(error));
  return Completion(state);
}

}  // namespace

// ---- Completion ----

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

// ---- The loop of its own ----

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

void Client::Impl::ThreadWaiter::Done(const Result<void>& outcome) {
  Finish(state_, ErrorOf(outcome));
  impl_.thread_waiters_.erase(self_);  // last: this is gone after it
}

Client::Impl::ThreadWaiter& Client::Impl::AddThreadWaiter(StatePtr state) {
  auto& w = thread_waiters_.emplace_back(*this, std::move(state));
  w.self_ = std::prev(thread_waiters_.end());
  return w;
}

Completion Client::Impl::Connect() {
  if (stop_requested_) return Finished(kNotConnected);
  if (auto outcome = Session::ConnectOutcomeIn(phase_.load())) return Finished(ErrorOf(*outcome));
  auto state = std::make_shared<Completion::State>();
  const bool posted = Post([self = shared_from_this(), state] {
    self->connect_waiters_.push_back(&self->AddThreadWaiter(state));
    self->session()->Connect(self->time_->Now());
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
  if (auto outcome = Session::PublishOutcomeIn(phase_.load())) return Finished(ErrorOf(*outcome));
  auto state = std::make_shared<Completion::State>();
  // The hand-off time-out counts from now, when the caller handed it over.
  const bool posted = Post([self = shared_from_this(), state, packet = std::move(packet),
                            handed = time_->Now()]() mutable {
    self->session()->Publish(TokenOf(&self->AddThreadWaiter(state)), std::move(packet), handed);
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
    self->session()->Disconnect(quiesce, self->time_->Now());
  });
  return Completion(state);
}

// ---- Client ----

Client::Client(Options options) {
  auto own = std::make_unique<asio::io_context>(1);
  auto executor = own->get_executor();
  impl_ = std::make_shared<Impl>(executor, std::move(own), std::move(options));
  impl_->StartThread();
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

}  // namespace mqtt
