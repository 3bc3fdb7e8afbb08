// TCP stage: connecting, the plain stream, failure causes (the same for the device link) and
// cancellation of a pending connect.
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "base/tcp.h"
#include "mqtt/transport.h"
#include "support/dial.h"

namespace mqtt {
namespace {

using asio::ip::tcp;
using testkit::RunCoroutine;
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

// What each caller of the one connector gives for host:port: the device link (blocking, at
// start-up), the broker's TCP stage and the plain dialer over it. Empty when it connected.
std::vector<std::string> EachCaller(const std::string& host, std::uint16_t port) {
  std::vector<std::string> got;
  std::string error;
  auto link = base::TcpLink::Connect(host, port, {15, 15}, error);
  got.push_back(link ? "" : error);
  asio::io_context io;
  got.push_back(RunCoroutine(io, Connect(host, port)).cause);
  DialResult dialed = RunCoroutine(io, MakePlainDialer()->Dial(host, port));
  got.push_back(dialed.ok() ? "" : dialed.error().text);
  return got;
}

// two-addresses.test is ::1 and 127.0.0.1 (tests/support/hosts); the C library tries ::1 first.
TEST(TcpClients, DeviceLinkAndBrokerFailAlike) {
  const std::uint16_t closed4 = ClosedPort({asio::ip::make_address("127.0.0.1"), 0});
  const std::uint16_t closed6 = ClosedPort({asio::ip::make_address("::1"), 0});
  const std::string p4 = std::to_string(closed4), p6 = std::to_string(closed6);
  struct Case {
    std::string name;
    std::string host;
    std::uint16_t port;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"refused", "127.0.0.1", closed4,
       "dial tcp 127.0.0.1:" + p4 + ": connect: connection refused"},
      {"an IPv6 literal", "::1", closed6, "dial tcp [::1]:" + p6 + ": connect: connection refused"},
      {"no such host", "no-such-host.invalid", 5001,
       "dial tcp no-such-host.invalid:5001: lookup no-such-host.invalid: no such host"},
      // TCP to a multicast address is refused by the stack itself, on any network.
      {"unreachable", "224.0.0.1", 5001,
       "dial tcp 224.0.0.1:5001: connect: network is unreachable"},
      {"several addresses, all refuse: the first one's reason", "two-addresses.test", closed4,
       "dial tcp two-addresses.test:" + p4 + ": connect: connection refused"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EachCaller(c.host, c.port), std::vector<std::string>(3, c.error)) << c.name;
  }
}

TEST(TcpClients, DeviceLinkAndBrokerTryEveryAddress) {
  struct Case {
    std::string name;
    std::string host;
    std::string listen;
  } cases[] = {
      {"several addresses, the first refuses", "two-addresses.test", "127.0.0.1"},
      {"an IPv6 literal", "::1", "::1"},
  };
  for (const Case& c : cases) {
    asio::io_context io;
    tcp::acceptor acceptor(io, {asio::ip::make_address(c.listen), 0});
    const std::uint16_t port = acceptor.local_endpoint().port();
    if (c.listen == "127.0.0.1") {
      // The premise: the first address refuses this port.
      tcp::socket probe(io);
      std::error_code ec;
      probe.connect({asio::ip::make_address("::1"), port}, ec);
      ASSERT_TRUE(ec) << "::1 port " << port << " is taken";
    }
    EXPECT_EQ(EachCaller(c.host, port), std::vector<std::string>(3, "")) << c.name;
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
