// The MQTT session: one coroutine owns the connection (dial, CONNECT/CONNACK, then reader, writer,
// keep-alive, publish hand-off watch and disconnect side by side until the connection ends, then
// back-off and again). Everything below runs on the client's executor except the three
// thread-safe calls, which meet the session only through mu_ and posted handlers.
#include "mqtt/client.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include <asio/experimental/awaitable_operators.hpp>

#include "mqtt/packet.h"
#include "mqtt/session_rules.h"
#include "mqtt/transport_detail.h"

namespace mqtt {

struct Completion::State {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::optional<std::string> error;
  std::function<void()> on_done;  // an awaiting coroutine, resumed on its executor
};

namespace {

using asio::awaitable;
using asio::redirect_error;
using asio::use_awaitable;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;
using StatePtr = std::shared_ptr<Completion::State>;

constexpr const char* kNotConnected = "not Connected";
constexpr const char* kPublishTimedOut = "publish was broken by timeout";

StatePtr NewState() {
  return std::make_shared<Completion::State>();
}

// The first outcome wins and later ones are ignored: a completion that several paths may end
// (writer, time-out, shutdown) still completes exactly once.
void Finish(const StatePtr& state, std::optional<std::string> error) {
  std::function<void()> on_done;
  {
    std::lock_guard lock(state->mu);
    if (state->done) return;
    state->done = true;
    state->error = std::move(error);
    on_done.swap(state->on_done);
  }
  state->cv.notify_all();
  if (on_done) on_done();
}

// Completes with the outcome of state, on the awaiting coroutine's executor.
awaitable<std::optional<std::string>> Await(StatePtr state) {
  co_return co_await asio::async_initiate<decltype(use_awaitable),
                                          void(std::optional<std::string>)>(
      [state](auto handler) {
        auto executor = asio::get_associated_executor(handler);
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        auto resume = [state, shared, executor] {
          asio::post(executor, [state, shared] { (*shared)(state->error); });
        };
        std::unique_lock lock(state->mu);
        if (state->done) {
          lock.unlock();
          resume();
          return;
        }
        state->on_done = resume;
      },
      use_awaitable);
}

Completion Finished(std::optional<std::string> error) {
  auto state = NewState();
  Finish(state, std::move(error));
  return Completion(state);
}

std::string NetworkError(const std::string& cause) {
  return "network Error : " + cause;
}

// What the public calls see of the session.
enum class Phase {
  kIdle,          // connect() not called yet
  kConnecting,    // no CONNACK accepted yet: the first attempt and the retries after it
  kConnected,     // publishes go to the writer
  kReconnecting,  // a connection that had been accepted was lost (from the moment it is noticed)
  kStopping,      // disconnect() called
};

struct Outgoing {
  Bytes bytes;
  StatePtr done;
  Clock::time_point queued;
};

// One broker connection, from the dial to its close. Its times and ping state are its own, so
// every connection starts fresh.
struct Connection {
  Connection(std::unique_ptr<Stream> s, ProtocolLevel l) : stream(std::move(s)), level(l) {}

  // Ends the connection: pending reads and writes fail, so every loop on it returns.
  void Close(std::string why) {
    if (closed) return;
    closed = true;
    reason = std::move(why);
    stream->Close();
  }

  std::unique_ptr<Stream> stream;
  ProtocolLevel level;
  bool closed = false;
  std::string reason;
  LinkTimes times;
  bool ping_wanted = false;
  Bytes inbox;  // received, not yet parsed
};

}  // namespace

Completion::Completion() : state_(NewState()) {
  Finish(state_, std::nullopt);
}

Completion::Completion(std::shared_ptr<State> state) : state_(std::move(state)) {
  if (!state_) *this = Completion();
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

struct Client::Impl : std::enable_shared_from_this<Client::Impl> {
  Impl(asio::any_io_executor executor, std::unique_ptr<asio::io_context> own, Options options)
      : opts_(std::move(options)),
        where_(detail::HostPort(opts_.host, opts_.port)),
        dialer_(opts_.dialer ? opts_.dialer : MakePlainDialer()),
        own_io_(std::move(own)),
        ex_(std::move(executor)),
        wake_(ex_, Clock::time_point::max()),
        stop_event_(ex_, Clock::time_point::max()),
        backoff_timer_(ex_) {
    if (own_io_) work_.emplace(own_io_->get_executor());
  }

  void StartThread() {
    thread_ = std::thread([this] {
      own_io_->run();
      FinishEverything();
    });
  }

  // The Client is gone: nothing more is reported, everything ends at once.
  void Detach() {
    detached_ = true;
    Disconnect(milliseconds{0});
    if (thread_.joinable()) thread_.join();
  }

  Completion Connect();
  Completion Publish(std::string topic, std::string payload);
  Completion Disconnect(milliseconds quiesce);

 private:
  void Report(SessionEvent event) {
    if (opts_.on_event && !detached_) opts_.on_event(event);
  }
  void Ended();
  void StartRun();
  void OnRunEnded(std::exception_ptr error);
  void OnStop(Clock::time_point quiesce_deadline);
  void FinishEverything();
  void FinishConnectWaiters(const std::optional<std::string>& error);
  void Lose(Connection& c, std::string reason);
  bool TakeNext();
  std::string StoppedCause() const {
    return "connection attempt to " + where_ + " stopped by disconnect";
  }
  std::string StoppedText() const { return NetworkError(StoppedCause()); }

  awaitable<void> Run();
  awaitable<std::shared_ptr<Connection>> AttemptWithFallback(std::string& error);
  awaitable<std::shared_ptr<Connection>> Attempt(ProtocolLevel level, std::string& error,
                                                 bool& made);
  awaitable<DialResult> Dial();
  awaitable<std::optional<Connack>> Exchange(Connection& c, std::string& error);
  awaitable<void> WaitUntil(asio::steady_timer& timer);
  awaitable<void> WaitForStop();
  awaitable<void> RunConnection(std::shared_ptr<Connection> c);
  awaitable<void> Guard(awaitable<void> loop, std::shared_ptr<Connection> c);
  awaitable<void> ReadLoop(std::shared_ptr<Connection> c);
  awaitable<void> WriteLoop(std::shared_ptr<Connection> c);
  awaitable<void> KeepAliveLoop(std::shared_ptr<Connection> c);
  awaitable<void> HandOffLoop(std::shared_ptr<Connection> c);
  awaitable<void> StopLoop(std::shared_ptr<Connection> c);

  const Options opts_;
  const std::string where_;  // "host:port" for error texts
  const std::shared_ptr<Dialer> dialer_;

  // Shared with the calling threads.
  std::mutex mu_;
  Phase phase_ = Phase::kIdle;
  std::deque<Outgoing> queue_;  // handed over, not yet taken by the writer
  std::vector<StatePtr> connect_waiters_;
  StatePtr disconnect_done_;
  bool io_finished_ = false;

  // The client's thread only.
  bool run_active_ = false;
  bool stop_requested_ = false;
  Clock::time_point quiesce_deadline_;
  std::optional<ProtocolLevel> accepted_level_;
  std::optional<Outgoing> in_flight_;       // taken by the writer, being written
  std::shared_ptr<Connection> exchanging_;  // during CONNECT/CONNACK, so a stop can close it

  std::atomic<bool> detached_{false};

  // Declared after the state above: handlers still queued at destruction may refer to it.
  std::unique_ptr<asio::io_context> own_io_;  // the loop of its own, when not given an executor
  asio::any_io_executor ex_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  asio::steady_timer wake_;        // cancel(): writer, look again
  asio::steady_timer stop_event_;  // cancel(): disconnect asked
  asio::steady_timer backoff_timer_;
  std::thread thread_;
};

// ---- Calling threads ----

Completion Client::Impl::Connect() {
  std::unique_lock lock(mu_);
  switch (phase_) {
    case Phase::kStopping:
      return Finished(kNotConnected);
    case Phase::kConnected:
      return Finished(std::nullopt);
    case Phase::kIdle: {
      auto state = NewState();
      connect_waiters_.push_back(state);
      phase_ = Phase::kConnecting;
      lock.unlock();
      asio::post(ex_, [self = shared_from_this()] { self->StartRun(); });
      return Completion(state);
    }
    case Phase::kConnecting:
    case Phase::kReconnecting: {
      // Completes with the next attempt, which starts now rather than after the back-off.
      auto state = NewState();
      connect_waiters_.push_back(state);
      lock.unlock();
      asio::post(ex_, [self = shared_from_this()] { self->backoff_timer_.cancel(); });
      return Completion(state);
    }
  }
  return Finished(kNotConnected);
}

Completion Client::Impl::Publish(std::string topic, std::string payload) {
  Bytes bytes;
  const Result<void> encoded = EncodePublish(Topic(std::move(topic)), payload, bytes);
  if (!encoded) return Finished("cannot publish: " + encoded.error().text);
  std::unique_lock lock(mu_);
  switch (phase_) {
    case Phase::kConnected: {
      auto state = NewState();
      queue_.push_back({std::move(bytes), state, Clock::now()});
      lock.unlock();
      asio::post(ex_, [self = shared_from_this()] { self->wake_.cancel(); });
      return Completion(state);
    }
    case Phase::kReconnecting:
      return Finished(std::nullopt);  // QoS 0 while the link is down: dropped
    default:
      return Finished(kNotConnected);
  }
}

Completion Client::Impl::Disconnect(milliseconds quiesce) {
  std::unique_lock lock(mu_);
  if (disconnect_done_) return Completion(disconnect_done_);
  disconnect_done_ = NewState();
  auto state = disconnect_done_;
  if (io_finished_) {
    Finish(state, std::nullopt);
    return Completion(state);
  }
  phase_ = Phase::kStopping;
  lock.unlock();
  const auto deadline = Clock::now() + std::max(quiesce, milliseconds{0});
  asio::post(ex_, [self = shared_from_this(), deadline] { self->OnStop(deadline); });
  return Completion(state);
}

// ---- The client's thread ----

void Client::Impl::StartRun() {
  if (stop_requested_ || run_active_) return;
  run_active_ = true;
  asio::co_spawn(ex_, Run(), [self = shared_from_this()](std::exception_ptr error) {
    self->OnRunEnded(error);
  });
}

void Client::Impl::OnRunEnded(std::exception_ptr error) {
  run_active_ = false;
  exchanging_.reset();
  if (error) {
    // A fault of the session itself: fail what is pending rather than leave callers waiting.
    std::string what = "unknown error";
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    const std::string text = "MQTT session stopped: " + what;
    std::deque<Outgoing> queued;
    std::vector<StatePtr> waiters;
    {
      std::lock_guard lock(mu_);
      phase_ = Phase::kStopping;
      queued.swap(queue_);
      waiters.swap(connect_waiters_);
    }
    for (auto& o : queued) Finish(o.done, text);
    if (in_flight_) Finish(in_flight_->done, text);
    in_flight_.reset();
    for (auto& w : waiters) Finish(w, NetworkError(text));
  }
  if (stop_requested_) Ended();
}

void Client::Impl::Ended() {
  work_.reset();
  if (!own_io_) FinishEverything();  // a loop of its own finishes once run() has returned
}

void Client::Impl::OnStop(Clock::time_point quiesce_deadline) {
  stop_requested_ = true;
  quiesce_deadline_ = quiesce_deadline;
  stop_event_.cancel();
  backoff_timer_.cancel();
  wake_.cancel();
  if (exchanging_) exchanging_->Close(StoppedCause());
  if (!run_active_) Ended();
}

void Client::Impl::FinishEverything() {
  std::deque<Outgoing> queued;
  std::vector<StatePtr> waiters;
  StatePtr disconnected;
  {
    std::lock_guard lock(mu_);
    io_finished_ = true;
    phase_ = Phase::kStopping;
    queued.swap(queue_);
    waiters.swap(connect_waiters_);
    disconnected = disconnect_done_;
  }
  for (auto& o : queued) Finish(o.done, kNotConnected);
  if (in_flight_) Finish(in_flight_->done, kNotConnected);
  in_flight_.reset();
  for (auto& w : waiters) Finish(w, StoppedText());
  if (disconnected) Finish(disconnected, std::nullopt);
}

void Client::Impl::FinishConnectWaiters(const std::optional<std::string>& error) {
  std::vector<StatePtr> waiters;
  {
    std::lock_guard lock(mu_);
    waiters.swap(connect_waiters_);
  }
  for (auto& w : waiters) Finish(w, error);
}

awaitable<void> Client::Impl::Run() {
  Backoff backoff(opts_.backoff_min, opts_.backoff_max);
  while (!stop_requested_) {
    std::string error;
    std::shared_ptr<Connection> conn = co_await AttemptWithFallback(error);
    if (conn) {
      // Only an accepted CONNACK restarts the back-off: a broker that takes the TCP connection
      // and refuses every CONNECT is still backed off.
      backoff.Reset();
      accepted_level_ = conn->level;
      {
        std::lock_guard lock(mu_);
        if (phase_ != Phase::kStopping) phase_ = Phase::kConnected;
      }
      FinishConnectWaiters(std::nullopt);
      Report({SessionEvent::Kind::kConnected, {}, {}});
      co_await RunConnection(conn);
      if (!stop_requested_) {
        Report({SessionEvent::Kind::kLost, conn->reason, std::chrono::system_clock::now()});
      }
      continue;  // the first attempt after a loss is at once
    }
    FinishConnectWaiters(error);
    if (stop_requested_) break;
    const milliseconds wait = backoff.Next();
    Report({SessionEvent::Kind::kAttemptFailed, error, std::chrono::system_clock::now() + wait});
    backoff_timer_.expires_after(wait);
    std::error_code ec;
    co_await backoff_timer_.async_wait(redirect_error(use_awaitable, ec));
  }
  FinishConnectWaiters(StoppedText());
}

awaitable<std::shared_ptr<Connection>> Client::Impl::AttemptWithFallback(std::string& error) {
  const ProtocolLevel level = accepted_level_.value_or(ProtocolLevel::k311);
  bool made = false;
  auto conn = co_await Attempt(level, error, made);
  // Old brokers refuse level 4 or just close the socket: try 3.1 once on a new connection, but
  // only if a connection could be made at all and no level has been accepted before.
  if (!conn && made && !accepted_level_ && opts_.fallback_to_31 && level == ProtocolLevel::k311 &&
      !stop_requested_) {
    conn = co_await Attempt(ProtocolLevel::k31, error, made);
  }
  co_return conn;
}

awaitable<void> Client::Impl::WaitUntil(asio::steady_timer& timer) {
  std::error_code ec;
  co_await timer.async_wait(redirect_error(use_awaitable, ec));
}

awaitable<void> Client::Impl::WaitForStop() {
  if (stop_requested_) co_return;
  std::error_code ec;
  co_await stop_event_.async_wait(redirect_error(use_awaitable, ec));
}

awaitable<DialResult> Client::Impl::Dial() {
  std::string fault;
  try {
    co_return co_await dialer_->Dial(opts_.host, opts_.port);
  } catch (const std::exception& e) {
    fault = e.what();
  }
  co_return Error{"dial " + where_ + ": " + fault};
}

awaitable<std::shared_ptr<Connection>> Client::Impl::Attempt(ProtocolLevel level,
                                                             std::string& error, bool& made) {
  made = false;
  if (opts_.host.empty()) {
    error = NetworkError("no broker host set");
    co_return nullptr;
  }
  // The whole attempt, dial (with TLS inside the dialer) and CONNECT/CONNACK, ends within the
  // connect time-out of its start.
  const auto deadline = Clock::now() + opts_.connect_timeout;
  const std::string timeout_text = detail::DurationText(opts_.connect_timeout);
  asio::steady_timer timer(ex_, deadline);

  auto dialed = co_await (Dial() || WaitUntil(timer) || WaitForStop());
  if (dialed.index() == 1) {
    error = NetworkError("no connection to " + where_ + " within " + timeout_text);
    co_return nullptr;
  }
  if (dialed.index() == 2) {
    error = StoppedText();
    co_return nullptr;
  }
  DialResult result = std::move(std::get<0>(dialed));
  if (!result) {
    const std::string& cause = result.error().text;
    error = NetworkError(cause.empty() ? "cannot connect to " + where_ : cause);
    co_return nullptr;
  }
  made = true;
  auto conn = std::make_shared<Connection>(std::move(*result), level);
  if (stop_requested_) {
    conn->Close("stopped");
    error = StoppedText();
    co_return nullptr;
  }

  // Stream operations are bounded by closing the stream, which every stream supports.
  exchanging_ = conn;
  auto armed = std::make_shared<bool>(true);
  timer.expires_at(deadline);
  timer.async_wait(
      [armed, weak = std::weak_ptr<Connection>(conn),
       reason = "no CONNACK from " + where_ + " within " + timeout_text](std::error_code ec) {
        if (ec || !*armed) return;
        if (auto c = weak.lock()) c->Close(reason);
      });
  std::optional<Connack> ack = co_await Exchange(*conn, error);
  *armed = false;
  exchanging_.reset();
  timer.cancel();

  if (!ack || conn->closed) {
    if (error.empty()) error = NetworkError(conn->reason);
    conn->Close(error);
    co_return nullptr;
  }
  if (ack->return_code != 0) {
    const std::string_view refusal = ConnackRefusalText(ack->return_code);
    error = !refusal.empty() ? std::string(refusal)
                             : NetworkError("unknown CONNACK return code " +
                                            std::to_string(ack->return_code) + " from " + where_);
    conn->Close(error);
    co_return nullptr;
  }
  co_return conn;
}

awaitable<std::optional<Connack>> Client::Impl::Exchange(Connection& c, std::string& error) {
  Bytes connect;
  const Result<void> encoded = EncodeConnect(
      {c.level, opts_.client_id, KeepAliveSeconds(opts_.keep_alive), opts_.clean_session}, connect);
  if (!encoded) {
    error = NetworkError(encoded.error().text);
    co_return std::nullopt;
  }
  std::error_code ec;
  co_await c.stream->WriteAll(asio::buffer(connect), ec);
  if (c.closed) {
    error = NetworkError(c.reason);
    co_return std::nullopt;
  }
  if (ec) {
    error = NetworkError("write to " + where_ + ": " + detail::ErrorText(ec));
    co_return std::nullopt;
  }
  std::array<std::uint8_t, 512> buf;
  for (;;) {
    const ParseResult r = ParseIncoming(c.inbox, c.level);
    if (r.status == ParseStatus::kOk && r.packet.kind == Incoming::Kind::kConnack) {
      // Anything after the CONNACK stays for the reader.
      c.inbox.erase(c.inbox.begin(), c.inbox.begin() + static_cast<std::ptrdiff_t>(r.consumed));
      co_return r.packet.connack;
    }
    if (r.status == ParseStatus::kMalformed) {
      error = NetworkError("malformed packet from " + where_ + " before CONNACK");
      co_return std::nullopt;
    }
    if (r.status != ParseStatus::kNeedMore) {
      error = NetworkError("unexpected " + PacketTypeName(r.header.type) + " packet from " +
                           where_ + " before CONNACK");
      co_return std::nullopt;
    }
    const std::size_t n = co_await c.stream->ReadSome(asio::buffer(buf), ec);
    if (c.closed) {
      error = NetworkError(c.reason);
      co_return std::nullopt;
    }
    if (ec) {
      error =
          NetworkError(ec == asio::error::eof
                           ? "connection closed by " + where_ + " before CONNACK (EOF)"
                           : "read from " + where_ + " before CONNACK: " + detail::ErrorText(ec));
      co_return std::nullopt;
    }
    c.inbox.insert(c.inbox.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
  }
}

void Client::Impl::Lose(Connection& c, std::string reason) {
  if (c.closed) return;
  c.Close(std::move(reason));
  std::deque<Outgoing> dropped;
  bool stopping;
  {
    std::lock_guard lock(mu_);
    stopping = phase_ == Phase::kStopping;
    if (!stopping) phase_ = Phase::kReconnecting;
    dropped.swap(queue_);
  }
  // Not yet taken by the writer: dropped as while reconnecting; after disconnect(), not sent.
  for (auto& o : dropped) {
    Finish(o.done, stopping ? std::optional<std::string>(kNotConnected) : std::nullopt);
  }
  wake_.cancel();
}

bool Client::Impl::TakeNext() {
  std::lock_guard lock(mu_);
  if (queue_.empty()) return false;
  in_flight_ = std::move(queue_.front());
  queue_.pop_front();
  return true;
}

awaitable<void> Client::Impl::RunConnection(std::shared_ptr<Connection> c) {
  const auto now = Clock::now();
  c->times = LinkTimes{now, now, std::nullopt};
  c->ping_wanted = false;
  co_await (Guard(ReadLoop(c), c) || Guard(WriteLoop(c), c) || Guard(KeepAliveLoop(c), c) ||
            Guard(HandOffLoop(c), c) || Guard(StopLoop(c), c));
  Lose(*c, "connection ended");
  if (in_flight_) Finish(in_flight_->done, c->reason);
  in_flight_.reset();
}

// Whichever loop ends first ends the connection: it is closed before the loop's end cancels the
// other loops, so none of them is left waiting on a stream that stays open.
awaitable<void> Client::Impl::Guard(awaitable<void> loop, std::shared_ptr<Connection> c) {
  try {
    co_await std::move(loop);
  } catch (const std::exception& e) {
    Lose(*c, std::string("MQTT session fault: ") + e.what());
  }
  Lose(*c, "connection ended");
}

awaitable<void> Client::Impl::ReadLoop(std::shared_ptr<Connection> c) {
  std::array<std::uint8_t, 4096> buf;
  for (;;) {
    for (;;) {
      const ParseResult r = ParseIncoming(c->inbox, c->level);
      if (r.status == ParseStatus::kNeedMore) break;
      if (r.status == ParseStatus::kOk && r.packet.kind == Incoming::Kind::kPingresp) {
        c->times.last_received = Clock::now();
        c->times.ping_asked.reset();
        c->inbox.erase(c->inbox.begin(),
                       c->inbox.begin() + static_cast<std::ptrdiff_t>(r.consumed));
        continue;
      }
      Lose(*c, r.status == ParseStatus::kMalformed
                   ? "malformed packet from " + where_
                   : "unexpected " + PacketTypeName(r.header.type) + " packet from " + where_);
      co_return;
    }
    if (c->closed) co_return;
    std::error_code ec;
    const std::size_t n = co_await c->stream->ReadSome(asio::buffer(buf), ec);
    if (c->closed) co_return;
    if (ec) {
      Lose(*c, ec == asio::error::eof ? "connection closed by " + where_ + " (EOF)"
                                      : "read from " + where_ + ": " + detail::ErrorText(ec));
      co_return;
    }
    c->inbox.insert(c->inbox.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
  }
}

awaitable<void> Client::Impl::WriteLoop(std::shared_ptr<Connection> c) {
  const auto pingreq = EncodePingreq();
  const auto disconnect = EncodeDisconnect();
  for (;;) {
    if (c->closed) co_return;
    std::span<const std::uint8_t> out;
    bool last = false;
    if (c->ping_wanted) {
      c->ping_wanted = false;
      out = pingreq;
    } else if (TakeNext()) {
      out = in_flight_->bytes;
    } else if (stop_requested_) {
      out = disconnect;  // everything handed over has been written
      last = true;
    } else {
      std::error_code ec;
      co_await wake_.async_wait(redirect_error(use_awaitable, ec));
      continue;
    }
    std::error_code ec;
    co_await c->stream->WriteAll(asio::buffer(out.data(), out.size()), ec);
    if (ec) {
      const std::string reason =
          c->closed ? c->reason : "write to " + where_ + ": " + detail::ErrorText(ec);
      if (in_flight_) Finish(in_flight_->done, reason);
      in_flight_.reset();
      Lose(*c, reason);
      co_return;
    }
    c->times.last_sent = Clock::now();
    if (in_flight_) Finish(in_flight_->done, std::nullopt);
    in_flight_.reset();
    if (last) {
      Lose(*c, "disconnected");
      co_return;
    }
  }
}

awaitable<void> Client::Impl::KeepAliveLoop(std::shared_ptr<Connection> c) {
  const bool enabled = opts_.keep_alive > milliseconds{0};
  const auto look = enabled ? std::max(opts_.ping_look, milliseconds{1}) : std::chrono::hours{24};
  asio::steady_timer timer(ex_);
  for (;;) {
    timer.expires_after(look);
    std::error_code ec;
    co_await timer.async_wait(redirect_error(use_awaitable, ec));
    if (c->closed) co_return;
    const auto now = Clock::now();
    switch (DecideKeepAlive(c->times, now, opts_.keep_alive, opts_.ping_timeout)) {
      case KeepAliveStep::kWait:
        break;
      case KeepAliveStep::kPing:
        // Timed from the asking, so a writer stuck on a dead link still ends in a lost
        // connection rather than a publish that never completes.
        c->times.ping_asked = now;
        c->ping_wanted = true;
        wake_.cancel();
        break;
      case KeepAliveStep::kLost:
        Lose(*c,
             "no PINGRESP from " + where_ + " within " + detail::DurationText(opts_.ping_timeout));
        co_return;
    }
  }
}

awaitable<void> Client::Impl::HandOffLoop(std::shared_ptr<Connection> c) {
  // Publishes the writer has not taken within the publish time-out fail. The queue is in hand-over
  // order, so its front always has the earliest deadline.
  const auto limit = opts_.publish_timeout;
  asio::steady_timer timer(ex_);
  for (;;) {
    const auto now = Clock::now();
    auto next = now + std::max(limit, milliseconds{1});
    std::vector<Outgoing> expired;
    {
      std::lock_guard lock(mu_);
      while (!queue_.empty() && queue_.front().queued + limit <= now) {
        expired.push_back(std::move(queue_.front()));
        queue_.pop_front();
      }
      if (!queue_.empty()) next = queue_.front().queued + limit;
    }
    for (auto& o : expired) Finish(o.done, kPublishTimedOut);
    timer.expires_at(next);
    std::error_code ec;
    co_await timer.async_wait(redirect_error(use_awaitable, ec));
    if (c->closed) co_return;
  }
}

awaitable<void> Client::Impl::StopLoop(std::shared_ptr<Connection> c) {
  co_await WaitForStop();
  if (c->closed || !stop_requested_) co_return;
  // The writer drains what was handed over, then sends DISCONNECT and closes; at the end of the
  // quiesce time the connection is closed whatever is still pending.
  wake_.cancel();
  asio::steady_timer timer(ex_, quiesce_deadline_);
  std::error_code ec;
  co_await timer.async_wait(redirect_error(use_awaitable, ec));
  Lose(*c, "disconnected before the message was written to " + where_);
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
  co_return co_await Await(impl_->Connect().state_);
}

awaitable<std::optional<std::string>> Client::async_publish(const Topic& topic,
                                                            std::string_view payload) {
  if (topic.error()) co_return "cannot publish: " + *topic.error();
  co_return co_await Await(impl_->Publish(topic.name(), std::string(payload)).state_);
}

awaitable<void> Client::async_disconnect(milliseconds quiesce) {
  co_await Await(impl_->Disconnect(quiesce).state_);
}

}  // namespace mqtt
