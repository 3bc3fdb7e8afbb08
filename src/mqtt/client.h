// A small MQTT 3.1.1/3.1 publisher client: connect, QoS 0 publish, keep-alive, reconnection.
// It runs on one executor (one thread): one it is given, or a loop on a thread of its own. It
// prints nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "mqtt/session.h"
#include "mqtt/stream.h"
#include "mqtt/topic.h"

namespace mqtt {

class LoopTime;
using std::chrono::milliseconds;

// The session's options (session.h: broker, CONNECT, time limits, back-off) and what only the
// loops need.
struct Options : SessionOptions {
  std::shared_ptr<Dialer> dialer;  // null: plain TCP
  std::shared_ptr<LoopTime> time;  // null: the steady clock (loop_time.h); tests move their own
  // Called on the client's executor as the session goes through an event; must not call back
  // into the client's blocking waits.
  std::function<void(const SessionEvent&)> on_event;
};

// The outcome of one operation. wait() blocks until it has completed and gives its error text,
// or none on success. Completes exactly once; copies share the outcome. Never wait() on the
// client's own executor: the operation completes there.
class Completion {
 public:
  struct State;
  Completion();  // nothing to wait for: complete, without error
  explicit Completion(std::shared_ptr<State> state);
  std::optional<std::string> wait() const;
  bool ready() const;

 private:
  std::shared_ptr<State> state_;
};

class Client {
 public:
  // Runs on executor, which must run on one thread at a time (an io_context run by one thread,
  // or a strand).
  Client(asio::any_io_executor executor, Options options);
  // Owns a loop on a thread of its own.
  explicit Client(Options options);
  // Ends the session at once (no quiesce) and fails what is pending. With a loop of its own, it
  // joins that loop's thread; on a given executor, what is left ends there afterwards.
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Thread-safe, from any thread.
  Completion connect();
  Completion publish(std::string topic, std::string payload);
  Completion disconnect(milliseconds quiesce);

  // On the client's executor only; the same outcomes and texts as the completions above (an
  // error text, or none).
  asio::awaitable<std::optional<std::string>> async_connect();
  asio::awaitable<std::optional<std::string>> async_publish(const Topic& topic,
                                                            std::string_view payload);
  asio::awaitable<void> async_disconnect(milliseconds quiesce);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace mqtt
