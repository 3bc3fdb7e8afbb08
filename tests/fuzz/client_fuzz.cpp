// The whole client on its loop, against brokers held in memory: each connection's bytes from the
// broker (in chunks) and its end come from the input, and so do the caller's connects and
// publishes and the turns of the loop. Dials and reads complete at once or after a turn of the
// loop, as the input says, so that outcomes arrive inside the calls that asked for them as well
// as later. It checks, against its own reading of the bytes: connect() succeeds only when some
// connection's broker opened with a CONNACK that accepts on that connection's level; a
// connection whose broker did not accept carries its CONNECT and nothing else; every call ends
// with an outcome once the client has disconnected. The reading of the bytes is mqtt_rules.h.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "../support/memory_stream.h"
#include "fuzz_check.h"
#include "mqtt/client.h"
#include "mqtt_rules.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool empty() const { return at_ >= size_; }
  std::uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
  Bytes Take(std::size_t n) {
    Bytes out;
    while (out.size() < n && !empty()) out.push_back(Byte());
    return out;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

// Runs what is ready on the loop; one that ran out of work must be restarted first.
void Turn(asio::io_context& io) {
  io.restart();
  io.poll();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in(data, size);
  const std::uint8_t mode = in.Byte();
  auto dialer = std::make_shared<testkit::MemoryDialer>((mode & 1) != 0);
  const bool reads_suspend = (mode & 2) != 0;

  // Up to four connections: chunks (up to three, up to 31 bytes each), then the end of the
  // stream or silence.
  struct Played {
    Bytes sent;  // everything the broker sends on it
    std::shared_ptr<testkit::MemoryConn> conn;
  };
  std::vector<Played> played;
  const int connections = in.Byte() % 5;
  for (int c = 0; c < connections; ++c) {
    std::deque<Bytes> chunks;
    Bytes sent;
    const int n = in.Byte() % 4;
    for (int i = 0; i < n; ++i) {
      Bytes chunk = in.Take(in.Byte() % 32);
      if (chunk.empty()) continue;
      sent.insert(sent.end(), chunk.begin(), chunk.end());
      chunks.push_back(std::move(chunk));
    }
    const bool eof = in.Byte() & 1;
    played.push_back({sent, dialer->Add(std::move(chunks), eof, reads_suspend)});
  }

  asio::io_context io;
  mqtt::Options o;
  o.host = "broker";
  o.port = 8883;
  o.client_id = "fuzz";
  o.keep_alive = 0ms;  // no keep-alive timer: nothing but the input moves time
  o.connect_timeout = 24h;
  o.publish_timeout = 24h;
  o.backoff_min = 24h;
  o.backoff_max = 48h;
  o.seed = 1;
  o.dialer = dialer;
  std::optional<mqtt::Client> client(std::in_place, io.get_executor(), o);
  const mqtt::Topic topic("t/x");

  int calls = 0, ended = 0;
  bool connected = false;
  while (!in.empty()) {
    switch (in.Byte() % 3) {
      case 0:
        ++calls;
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
              const auto outcome = co_await client->async_connect();
              if (!outcome) connected = true;
              ++ended;
            },
            asio::detached);
        break;
      case 1:
        ++calls;
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
              (void)co_await client->async_publish(topic, "[1,2]");
              ++ended;
            },
            asio::detached);
        break;
      case 2:
        Turn(io);
        break;
    }
  }
  Turn(io);

  // The checks on the wire and on connect's outcome.
  bool any_accepted = false;
  for (const auto& p : played) {
    const Bytes& wrote = p.conn->from_client;
    if (wrote.empty()) continue;
    const auto connect = mqtt_rules::FirstConnect(wrote);
    FUZZ_CHECK(connect.has_value());  // a connection opens with the client's CONNECT
    FUZZ_CHECK(connect->level == 4 || connect->level == 3);
    const bool accepted = mqtt_rules::OpensWithAcceptingConnack(p.sent, connect->level);
    any_accepted = any_accepted || accepted;
    // Nothing but its CONNECT on a connection the broker did not accept.
    if (!accepted) FUZZ_CHECK(wrote.size() == connect->size);
  }
  if (connected) FUZZ_CHECK(any_accepted);

  // A disconnect ends everything; every call has had its outcome.
  bool stopped = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await client->async_disconnect(0ms);
        stopped = true;
      },
      asio::detached);
  io.restart();
  io.run();
  FUZZ_CHECK(stopped);
  FUZZ_CHECK(ended == calls);
  return 0;
}
