// TCP stage: connecting, the plain stream, failure causes and cancellation of a pending connect.
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <asio/experimental/awaitable_operators.hpp>

#include "mqtt/transport.h"
#include "support/transport_fixtures.h"

namespace mqtt {
namespace {

using asio::ip::tcp;
using mqtt::testing::RunCoroutine;
using namespace asio::experimental::awaitable_operators;

struct Connected {
  bool open = false;
  bool no_delay = false;
  std::string cause;
};

asio::awaitable<Connected> Connect(std::string host, std::uint16_t port) {
  Connected out;
  auto socket = co_await ConnectTcp(host, port);
  if (!socket) {
    out.cause = socket.error().text;
    co_return out;
  }
  out.open = socket->is_open();
  tcp::no_delay option;
  socket->get_option(option);
  out.no_delay = option.value();
  co_return out;
}

// A port on 127.0.0.1 (or ::1) that nobody listens on: bound once, then released.
std::uint16_t ClosedPort(const tcp::endpoint& where) {
  asio::io_context io;
  tcp::acceptor acceptor(io, where);
  return acceptor.local_endpoint().port();
}

TEST(ConnectTcp, ConnectsWithNoDelayAndCarriesBytesBothWays) {
  asio::io_context io;
  tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  const std::uint16_t port = acceptor.local_endpoint().port();

  Connected c = RunCoroutine(io, Connect("127.0.0.1", port));
  EXPECT_TRUE(c.open);
  EXPECT_TRUE(c.no_delay);
  EXPECT_EQ(c.cause, "");

  DialResult dialed = RunCoroutine(io, MakePlainDialer()->Dial("localhost", port));
  ASSERT_TRUE(dialed.ok()) << dialed.error().text;
  Stream& stream = **dialed;
  tcp::socket peer(io);
  acceptor.accept();  // the first connection above
  peer = acceptor.accept();

  std::string received;
  auto exchange = [&]() -> asio::awaitable<bool> {
    std::error_code ec;
    const std::string hello("\x10\x00hello", 7);
    co_await stream.WriteAll(asio::buffer(hello), ec);
    if (ec) co_return false;
    std::vector<char> at_peer(hello.size());
    co_await asio::async_read(peer, asio::buffer(at_peer), asio::use_awaitable);
    received.assign(at_peer.begin(), at_peer.end());
    co_await asio::async_write(peer, asio::buffer(std::string("back")), asio::use_awaitable);
    char buf[16];
    std::size_t n = co_await stream.ReadSome(asio::buffer(buf), ec);
    if (ec || std::string(buf, n) != "back") co_return false;
    peer.close();
    n = co_await stream.ReadSome(asio::buffer(buf), ec);
    co_return n == 0 && ec == asio::error::eof;
  };
  EXPECT_TRUE(RunCoroutine(io, exchange()));
  EXPECT_EQ(received, std::string("\x10\x00hello", 7));
}

TEST(ConnectTcp, FailureCausesNameHostPortAndReason) {
  const std::uint16_t closed4 = ClosedPort({asio::ip::make_address("127.0.0.1"), 0});
  const std::uint16_t closed6 = ClosedPort({asio::ip::make_address("::1"), 0});
  struct Case {
    std::string host;
    std::uint16_t port;
    std::string cause;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1", closed4,
       "dial tcp 127.0.0.1:" + std::to_string(closed4) + ": connection refused"},
      {"::1", closed6, "dial tcp [::1]:" + std::to_string(closed6) + ": connection refused"},
      {"broker.invalid", 8883, "dial tcp broker.invalid:8883: no such host"},
  };
  for (const Case& c : cases) {
    asio::io_context io;
    Connected got = RunCoroutine(io, Connect(c.host, c.port));
    EXPECT_FALSE(got.open) << c.host;
    EXPECT_EQ(got.cause, c.cause);

    DialResult dialed = RunCoroutine(io, MakePlainDialer()->Dial(c.host, c.port));
    ASSERT_FALSE(dialed.ok()) << c.host;
    EXPECT_EQ(dialed.error().text, c.cause);
  }
}

// A listener whose accept queue is full drops further SYNs, so a connect to it stays pending.
struct Unanswered {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  tcp::socket filler{io};
  std::uint16_t port = 0;
  Unanswered() {
    tcp::endpoint where(asio::ip::make_address("127.0.0.1"), 0);
    acceptor.open(where.protocol());
    acceptor.bind(where);
    acceptor.listen(0);
    port = acceptor.local_endpoint().port();
    filler.connect({where.address(), port});
  }
};

TEST(ConnectTcp, CancellationAbortsPendingConnect) {
  Unanswered peer;
  asio::cancellation_signal signal;
  std::optional<Connected> got;
  asio::co_spawn(peer.io, Connect("127.0.0.1", peer.port),
                 asio::bind_cancellation_slot(
                     signal.slot(), [&](std::exception_ptr, Connected c) { got = std::move(c); }));
  asio::steady_timer timer(peer.io, std::chrono::milliseconds(100));
  timer.async_wait([&](std::error_code) { signal.emit(asio::cancellation_type::terminal); });
  peer.io.run();
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->open);
  EXPECT_EQ(got->cause, "dial tcp 127.0.0.1:" + std::to_string(peer.port) + ": operation canceled");
}

TEST(PlainDialer, TimerWinsOverPendingConnectAsTheSessionBoundsIt) {
  Unanswered peer;
  auto dialer = MakePlainDialer();
  auto race = [&]() -> asio::awaitable<int> {
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(100));
    auto winner =
        co_await (dialer->Dial("127.0.0.1", peer.port) || timer.async_wait(asio::use_awaitable));
    co_return static_cast<int>(winner.index());
  };
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(RunCoroutine(peer.io, race()), 1);
  // Without cancellation the connect would wait for SYN retries (minutes), not return.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

}  // namespace
}  // namespace mqtt
