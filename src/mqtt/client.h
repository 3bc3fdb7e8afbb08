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

#include "mqtt/topic.h"
#include "mqtt/transport.h"

namespace mqtt {

using std::chrono::milliseconds;

// What the session went through, for a status line or a log.
struct SessionEvent {
  enum class Kind {
    kConnected,      // a CONNACK accepted the session
    kLost,           // an accepted session ended (not by disconnect)
    kAttemptFailed,  // a connection attempt failed (on both levels when it fell back)
  } kind = Kind::kConnected;
  std::string cause;                                   // why lost / why the attempt failed
  std::chrono::system_clock::time_point next_attempt;  // kLost, kAttemptFailed
};

// MQTT over TLS: the port IANA assigned, where the gateway's brokers listen.
inline constexpr std::uint16_t kTlsPort = 8883;

struct Options {
  std::string host;  // broker host (name or address); sent to the dialer as given
  std::uint16_t port = kTlsPort;
  std::string client_id;
  bool clean_session = true;
  milliseconds keep_alive{30'000};       // sent in CONNECT; ping after this long without traffic
  milliseconds keep_alive_check{5'000};  // how often the keep-alive is checked
  milliseconds ping_timeout{10'000};     // no PINGRESP this long after a ping is due: lost
  milliseconds connect_timeout{30'000};  // whole attempt: dial, TLS, CONNECT/CONNACK
  milliseconds publish_timeout{30'000};  // writer must take a publish within this
  milliseconds backoff_min{1'000};       // first wait after a failed attempt; doubles each time
  milliseconds backoff_max{600'000};     // each wait is drawn within 20 % of its step
  milliseconds backoff_reset_after{60'000};  // a session up this long, when lost, is retried
                                             // within backoff_min and restarts the doubling;
                                             // one lost sooner counts as a failed attempt
  bool fallback_to_31 = true;                // MQTT 3.1 retry after a failed 3.1.1 exchange
  std::shared_ptr<Dialer> dialer;            // null: plain TCP
  // Called on the client's executor; must not call back into the client's blocking waits.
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
