// The connector's race over a host's addresses: their order, the stagger, a failure that starts
// the next attempt at once, the losers closed, the caller's limit ending every attempt.
#include "base/net.h"

#include <dirent.h>

#include <chrono>
#include <exception>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "support/coroutine.h"

namespace base {
namespace {

using asio::ip::tcp;
using testkit::RunCoroutine;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

tcp::endpoint At(const std::string& address, std::uint16_t port) {
  return {asio::ip::make_address(address), port};
}

// A port on address that nobody listens on: bound once, then released.
tcp::endpoint Refusing(const std::string& address) {
  asio::io_context io;
  tcp::acceptor acceptor(io, At(address, 0));
  return acceptor.local_endpoint();
}

// A listener whose accept queue is full: it drops further SYNs, so a connect to it stays
// pending as one to a black-holed address does.
struct Unanswered {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  tcp::socket filler{io};
  tcp::endpoint endpoint;
  explicit Unanswered(const std::string& address = "127.0.0.1", std::uint16_t port = 0) {
    const tcp::endpoint where = At(address, port);
    acceptor.open(where.protocol());
    if (where.address().is_v6()) acceptor.set_option(asio::ip::v6_only(true));
    acceptor.bind(where);
    acceptor.listen(0);
    endpoint = acceptor.local_endpoint();
    filler.connect(endpoint);
  }
};

struct Listening {
  asio::io_context io;
  tcp::acceptor acceptor;
  tcp::endpoint endpoint;
  explicit Listening(const std::string& address = "127.0.0.1", std::uint16_t port = 0)
      : acceptor(io) {
    const tcp::endpoint where = At(address, port);
    acceptor.open(where.protocol());
    if (where.address().is_v6()) acceptor.set_option(asio::ip::v6_only(true));
    acceptor.bind(where);
    acceptor.listen();
    endpoint = acceptor.local_endpoint();
  }
};

int OpenDescriptors() {
  int n = 0;
  DIR* dir = ::opendir("/proc/self/fd");
  while (dirent* entry = ::readdir(dir)) n += entry->d_name[0] != '.';
  ::closedir(dir);
  return n - 1;  // the directory's own
}

// Sockets of this network namespace that are still trying to reach port (SYN sent).
int Connecting(std::uint16_t port) {
  int n = 0;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream row(line);
      std::string slot, local, remote, state;
      row >> slot >> local >> remote >> state;
      const auto colon = remote.rfind(':');
      if (state == "02" && std::stoi(remote.substr(colon + 1), nullptr, 16) == port) ++n;
    }
  }
  return n;
}

// A loop with its own descriptors (epoll, its wake-ups) already made: they come with its first
// socket or timer and are not the race's.
struct Loop {
  asio::io_context io;
  asio::steady_timer first{io};
};

struct Raced {
  RaceOutcome outcome;
  Clock::duration took;
};

std::string Text(const std::vector<tcp::endpoint>& endpoints) {
  std::string out;
  for (const auto& e : endpoints) out += (out.empty() ? "" : " ") + e.address().to_string();
  return out;
}

TEST(RaceOrder, FirstFamilyFirstThenInTurn) {
  struct Case {
    std::vector<std::string> resolved;
    std::string tried;
  } cases[] = {
      {{}, ""},
      {{"2001:db8::1"}, "2001:db8::1"},
      {{"2001:db8::1", "2001:db8::2", "2001:db8::3", "10.0.0.1", "10.0.0.2"},
       "2001:db8::1 10.0.0.1 2001:db8::2 10.0.0.2 2001:db8::3"},
      {{"10.0.0.1", "10.0.0.2", "2001:db8::1"}, "10.0.0.1 2001:db8::1 10.0.0.2"},
      {{"10.0.0.1", "2001:db8::1", "10.0.0.2", "2001:db8::2"},
       "10.0.0.1 2001:db8::1 10.0.0.2 2001:db8::2"},
      {{"10.0.0.3", "10.0.0.1", "10.0.0.2"}, "10.0.0.3 10.0.0.1 10.0.0.2"},  // the resolver's
  };
  for (const Case& c : cases) {
    std::vector<tcp::endpoint> resolved;
    for (const auto& a : c.resolved) resolved.push_back(At(a, 8883));
    EXPECT_EQ(Text(RaceOrder(resolved)), c.tried);
  }
}

// The winner lives on io, which must outlive it.
Raced Race(asio::io_context& io, std::vector<tcp::endpoint> endpoints,
           std::chrono::milliseconds stagger) {
  const auto start = Clock::now();
  TcpOptions options;
  options.stagger = stagger;
  RaceOutcome outcome = RunCoroutine(io, ConnectFirst(std::move(endpoints), options));
  return {std::move(outcome), Clock::now() - start};
}

TEST(ConnectFirst, NextAddressAfterTheStaggerAndTheLoserClosed) {
  Unanswered black_hole;
  Listening open;
  Loop loop;
  const int before = OpenDescriptors();
  Raced r = Race(loop.io, {black_hole.endpoint, open.endpoint}, 400ms);
  ASSERT_TRUE(r.outcome.socket) << r.outcome.step << ": " << r.outcome.error.message();
  EXPECT_EQ(r.outcome.index, 1u);
  EXPECT_EQ(r.outcome.socket->remote_endpoint(), open.endpoint);
  EXPECT_GE(r.took, 400ms) << "the second attempt waits for the stagger";
  EXPECT_LT(r.took, 5s) << "and no longer";
  EXPECT_EQ(Connecting(black_hole.endpoint.port()), 0) << "the loser is not left trying";
  EXPECT_EQ(OpenDescriptors(), before + 1) << "the winner's descriptor only";
}

TEST(ConnectFirst, AFailureStartsTheNextAtOnce) {
  struct Case {
    std::string name;
    std::vector<tcp::endpoint> endpoints;
    std::size_t winner;
    std::chrono::milliseconds at_least, less_than;
  };
  Unanswered black_hole;
  Listening open4, open6("::1");
  const Case cases[] = {
      {"refused, then the next", {Refusing("127.0.0.1"), open4.endpoint}, 1, 0ms, 3000ms},
      {"unreachable, then the next", {At("224.0.0.1", 5001), open6.endpoint}, 1, 0ms, 3000ms},
      {"three refused, then the next",
       {Refusing("::1"), Refusing("127.0.0.1"), Refusing("::1"), open4.endpoint},
       3,
       0ms,
       3000ms},
      // The second starts after the stagger and fails: the third does not wait a second one.
      {"pending, refused, then the next",
       {black_hole.endpoint, Refusing("127.0.0.1"), open4.endpoint},
       2,
       1500ms,
       2900ms},
  };
  for (const Case& c : cases) {
    asio::io_context io;
    Raced r = Race(io, c.endpoints, c.name.starts_with("pending") ? 1500ms : 10000ms);
    ASSERT_TRUE(r.outcome.socket) << c.name << ": " << r.outcome.error.message();
    EXPECT_EQ(r.outcome.index, c.winner) << c.name;
    EXPECT_GE(r.took, c.at_least) << c.name;
    EXPECT_LT(r.took, c.less_than) << c.name;
  }
}

TEST(ConnectFirst, OfTwoThatConnectTheLoserIsClosedAtOnce) {
  Listening a, b;
  asio::io_context io;
  Raced r = Race(io, {a.endpoint, b.endpoint}, 0ms);
  ASSERT_TRUE(r.outcome.socket);
  // Whichever other connection the listeners took has been closed: its peer reads the end.
  for (Listening* l : {&a, &b}) {
    l->acceptor.non_blocking(true);
    std::error_code ec;
    tcp::socket peer = l->acceptor.accept(ec);
    if (ec) continue;  // never connected
    if (peer.remote_endpoint() == r.outcome.socket->local_endpoint()) continue;
    char byte;
    peer.read_some(asio::buffer(&byte, 1), ec);
    EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
  }
}

TEST(ConnectFirst, EveryAddressFailsWithTheFirstOnesReason) {
  struct Case {
    std::string name;
    std::vector<tcp::endpoint> endpoints;
    std::string step;
    std::string reason;
  };
  const Case cases[] = {
      {"none", {}, "", "no such host"},
      {"refused", {Refusing("127.0.0.1")}, "connect", "connection refused"},
      {"unreachable, then refused",
       {At("224.0.0.1", 5001), Refusing("::1")},
       "connect",
       "network is unreachable"},
      {"refused, then unreachable",
       {Refusing("::1"), At("224.0.0.1", 5001)},
       "connect",
       "connection refused"},
  };
  for (const Case& c : cases) {
    Loop loop;
    const int before = OpenDescriptors();
    Raced r = Race(loop.io, c.endpoints, 10000ms);
    EXPECT_FALSE(r.outcome.socket) << c.name;
    EXPECT_EQ(r.outcome.step, c.step) << c.name;
    EXPECT_EQ(ErrorText(r.outcome.error), c.reason) << c.name;
    EXPECT_LT(r.took, 3s) << c.name << ": failures do not wait for the stagger";
    EXPECT_EQ(OpenDescriptors(), before) << c.name;
  }
}

TEST(ConnectFirst, TheCallersLimitEndsEveryAttempt) {
  Unanswered a, b("::1"), c;
  Loop loop;
  asio::io_context& io = loop.io;
  TcpOptions options;
  options.stagger = 50ms;
  const int before = OpenDescriptors();
  auto bounded = [&]() -> asio::awaitable<std::size_t> {
    asio::steady_timer limit(co_await asio::this_coro::executor, 500ms);
    std::vector<tcp::endpoint> all{a.endpoint, b.endpoint, c.endpoint};
    auto first =
        co_await (ConnectFirst(std::move(all), options) || limit.async_wait(asio::use_awaitable));
    co_return first.index();
  };
  // All three were started well before the limit, and none is left once it has struck.
  EXPECT_EQ(RunCoroutine(io, bounded()), 1u);
  for (const Unanswered* u : {&a, &b, &c}) EXPECT_EQ(Connecting(u->endpoint.port()), 0);
  EXPECT_EQ(OpenDescriptors(), before);
}

TEST(ConnectFirst, CancelledItSaysSo) {
  Unanswered a, b;
  asio::io_context io;
  asio::cancellation_signal signal;
  std::optional<RaceOutcome> got;
  asio::co_spawn(
      io, ConnectFirst({a.endpoint, b.endpoint}, {}),
      asio::bind_cancellation_slot(signal.slot(),
                                   [&](std::exception_ptr, RaceOutcome o) { got = std::move(o); }));
  asio::steady_timer timer(io, 300ms);  // after the second attempt started
  timer.async_wait([&](std::error_code) { signal.emit(asio::cancellation_type::terminal); });
  io.run();
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->socket);
  EXPECT_EQ(got->error, asio::error::operation_aborted);
  EXPECT_EQ(Connecting(a.endpoint.port()) + Connecting(b.endpoint.port()), 0);
}

// The caller gives up just as the lookup's answer is on its way back: the attempt ends as
// cancelled, and no race is started (it would throw).
TEST(ConnectTcp, CancelledAsTheLookupAnswers) {
  Listening open;
  asio::io_context io;
  asio::cancellation_signal signal;
  std::optional<TcpConnection> got;
  std::exception_ptr fault;
  asio::co_spawn(
      io, ConnectTcp("127.0.0.1", open.endpoint.port(), {}),
      asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e, TcpConnection c) {
        fault = e;
        got = std::move(c);
      }));
  io.run_one();                                 // the coroutine starts the lookup
  while (LookupsInFlight() != 0) io.run_one();  // its answer is handed to the waiter
  signal.emit(asio::cancellation_type::terminal);
  io.run();
  EXPECT_FALSE(fault);
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->socket);
  EXPECT_EQ(got->error,
            "dial tcp 127.0.0.1:" + std::to_string(open.endpoint.port()) + ": operation canceled");
}

// two-addresses.test is ::1, then 127.0.0.1 (tests/support/hosts): a name whose first address
// never answers is reached on its second after the stagger, not after the system's SYN retries.
TEST(ConnectTcp, ANameRacesItsAddresses) {
  Unanswered v6("::1");
  Listening v4("127.0.0.1", v6.endpoint.port());
  asio::io_context io;
  const auto start = Clock::now();
  TcpConnection c = RunCoroutine(io, ConnectTcp("two-addresses.test", v6.endpoint.port(), {}));
  ASSERT_TRUE(c.socket) << c.error;
  EXPECT_EQ(c.socket->remote_endpoint(), v4.endpoint);
  EXPECT_GE(Clock::now() - start, kConnectStagger);
  EXPECT_EQ(Connecting(v6.endpoint.port()), 0);
}

}  // namespace
}  // namespace base
