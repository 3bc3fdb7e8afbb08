// The loop driver: on the client's executor it dials, reads, writes and keeps the timers the
// session asks for (session.h), and hands the session what happened, never from inside one of
// its calls. A publish made on the executor while the writer is idle is written by the
// publishing coroutine itself: no queue, no wake-up, no post.
#include <exception>
#include <random>
#include <utility>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "mqtt/client_impl.h"
#include "mqtt/transport.h"
#include "mqtt/transport_detail.h"

namespace mqtt {

namespace {

using asio::awaitable;
using detail::TokenOf;
using detail::Waiter;
using detail::WaiterOf;

// The session's options, with a random spread of the back-off unless one was given.
SessionOptions Seeded(SessionOptions o) {
  if (o.seed == 0) {
    std::random_device entropy;
    o.seed = std::uint64_t{entropy()} << 32 | entropy();
  }
  return o;
}

}  // namespace

Client::Impl::Impl(asio::any_io_executor executor, std::unique_ptr<asio::io_context> own,
                   Options options)
    : opts_(std::move(options)),
      dialer_(opts_.dialer ? opts_.dialer : MakePlainDialer()),
      time_(opts_.time ? opts_.time : SteadyLoopTime()),
      where_(detail::HostPort(opts_.host, opts_.port)),
      own_io_(std::move(own)),
      ex_(std::move(executor)),
      session_(Seeded(opts_), *this) {
  if (own_io_) work_.emplace(own_io_->get_executor());
  timers_.reserve(kSessionTimers);
  for (std::size_t i = 0; i < kSessionTimers; ++i) timers_.push_back(time_->MakeTimer(ex_));
}

void Client::Impl::Forget(CoWaiter& w) {
  std::erase(connect_waiters_, &w);
  std::erase(disconnect_waiters_, &w);
  session_.Abandon(TokenOf(&w));  // no actions: safe inside a session call too
}

awaitable<void> Client::Impl::LeaveSessionCall() {
  if (in_session_) co_await asio::post(ex_, asio::use_awaitable);
}

// ---- Calls on the executor ----

awaitable<std::optional<std::string>> Client::Impl::AsyncConnect() {
  CoWaiter waiter(*this);
  connect_waiters_.push_back(&waiter);
  co_await LeaveSessionCall();
  session()->Connect(time_->Now());
  while (!waiter.done()) co_await waiter.Wait();
  co_return waiter.text();
}

awaitable<void> Client::Impl::AsyncDisconnect(milliseconds quiesce) {
  stop_requested_ = true;
  CoWaiter waiter(*this);
  disconnect_waiters_.push_back(&waiter);
  co_await LeaveSessionCall();
  session()->Disconnect(quiesce, time_->Now());
  while (!waiter.done()) co_await waiter.Wait();
}

// ---- What the session asks for ----

void Client::Impl::Dial() {
  const std::uint64_t attempt = ++dial_attempt_;
  auto cancel = std::make_shared<asio::cancellation_signal>();
  dial_cancel_ = cancel;
  // From a handler of its own: a dial that completes without suspending answers the session
  // after the call that asked for it has returned.
  asio::post(ex_, [self = shared_from_this(), attempt, cancel = std::move(cancel)]() mutable {
    if (attempt != self->dial_attempt_) return;  // given up before it started
    auto slot = cancel->slot();
    asio::co_spawn(self->ex_, self->DialOp(self, attempt, std::move(cancel)),
                   asio::bind_cancellation_slot(slot, asio::detached));
  });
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
    session()->DialFailed(dialed.error(), time_->Now());
    co_return;
  }
  const auto link = std::make_shared<Link>(std::move(*dialed));
  link_ = link;
  // Reading starts once the session knows of the connection: bytes that are there at once are
  // then this connection's.
  session()->Dialed(time_->Now());
  if (link == link_) asio::co_spawn(ex_, ReadOp(self, link), asio::detached);
}

awaitable<void> Client::Impl::ReadOp(std::shared_ptr<Impl> /*self*/, std::shared_ptr<Link> link) {
  std::optional<std::string> fault;  // an exception's text
  try {
    for (;;) {
      std::error_code ec;
      const std::size_t n = co_await link->stream->ReadSome(asio::buffer(link->in), ec);
      if (link != link_) co_return;
      if (ec) {
        session()->ReadFailed(ec == asio::error::eof, base::ErrorText(ec), time_->Now());
        co_return;
      }
      session()->Received(std::span<const std::uint8_t>(link->in.data(), n), time_->Now());
      if (link != link_) co_return;
    }
  } catch (const std::exception& e) {
    fault = e.what();
  }
  if (link == link_) session()->Broken("MQTT session fault: " + *fault, time_->Now());
}

void Client::Impl::Write(std::span<const std::uint8_t> bytes) {
  if (write_here_) {
    write_for_caller_ = bytes;
    return;
  }
  // From a handler of its own, as a dial.
  asio::post(ex_, [self = shared_from_this(), link = link_, bytes] {
    if (link != self->link_) return;  // closed before it started
    asio::co_spawn(self->ex_, self->WriteOp(self, link, bytes), asio::detached);
  });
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
    session()->Broken("MQTT session fault: " + *fault, time_->Now());
  } else if (ec) {
    session()->WriteFailed(base::ErrorText(ec), time_->Now());
  } else {
    session()->Written(time_->Now());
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
  timers_[i]->Wait(at, [self = shared_from_this(), timer, i, arm] {
    if (self->timer_arms_[i] == arm) self->session()->TimerFired(timer, self->time_->Now());
  });
}

void Client::Impl::StopTimer(SessionTimer timer) {
  const auto i = static_cast<std::size_t>(timer);
  ++timer_arms_[i];
  timers_[i]->Cancel();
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

void Client::Impl::Report(const SessionEvent& event) {
  if (!opts_.on_event || detached_) return;
  try {
    opts_.on_event(event);
  } catch (...) {
    // A status line that fails must not take the session with it.
  }
}

// ---- Client ----

Client::Client(asio::any_io_executor executor, Options options)
    : impl_(std::make_shared<Impl>(std::move(executor), nullptr, std::move(options))) {}

Client::~Client() {
  impl_->Detach();
}

awaitable<std::optional<std::string>> Client::async_connect() {
  auto impl = impl_;  // the session outlives this call even if the Client does not
  co_return co_await impl->AsyncConnect();
}
awaitable<std::optional<std::string>> Client::async_publish(const Topic& topic,
                                                            std::string_view payload) {
  const std::shared_ptr<Impl> impl = impl_;
  if (impl->in_session_)
    co_await asio::post(impl->ex_, asio::use_awaitable);  // as LeaveSessionCall
  Impl::CoWaiter waiter(*impl);
  {
    impl->write_here_ = true;
    struct Reset {
      bool& flag;
      ~Reset() { flag = false; }
    } reset{impl->write_here_};
    impl->session()->Publish(TokenOf(&waiter), topic, payload, impl->time_->Now());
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
