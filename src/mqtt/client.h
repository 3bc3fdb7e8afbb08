// A small MQTT 3.1.1/3.1 publisher client: connect, QoS 0 publish, keep-alive, reconnection.
// Contributors: read CONTRIBUTING.md (house rules) before changing this library.
// It runs one asio::io_context on a thread of its own and prints nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "mqtt/transport.h"

namespace mqtt {

using std::chrono::milliseconds;

struct Options {
  std::string host;          // broker host (name or address); sent to the dialer as given
  std::uint16_t port = 8883;
  std::string client_id;
  bool clean_session = true;
  milliseconds keep_alive{30'000};       // sent in CONNECT; ping after this long without traffic
  milliseconds ping_look{5'000};         // how often the keep-alive looks
  milliseconds ping_timeout{10'000};     // no PINGRESP this long after a ping: connection lost
  milliseconds connect_timeout{30'000};  // whole attempt: dial, TLS, CONNECT/CONNACK
  milliseconds publish_timeout{30'000};  // writer must take a publish within this
  milliseconds backoff_min{1'000};       // first wait after a failed attempt; doubles each time
  milliseconds backoff_max{600'000};
  bool fallback_to_31 = true;            // MQTT 3.1 retry after a failed 3.1.1 exchange
  std::shared_ptr<Dialer> dialer;        // null: plain TCP
};

// The outcome of one operation. wait() blocks until it has completed and gives its error text,
// or none on success. Completes exactly once; copies share the outcome.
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
  explicit Client(Options options);
  ~Client();  // disconnects at once if still running; joins the client's thread
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  Completion connect();
  Completion publish(std::string topic, std::string payload);
  Completion disconnect(milliseconds quiesce);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace mqtt
