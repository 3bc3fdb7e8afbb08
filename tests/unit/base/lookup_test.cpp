// Connection attempts against a name server that never answers (tests/support/dead_name_server
// runs this test with one): each attempt ends at its limit, then with the lookup's error, and
// the lookups that attempts gave up on do not pile up: threads and memory stay flat.
#include <chrono>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "base/net.h"
#include "support/coroutine.h"
#include "support/resources.h"

namespace base {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

using testkit::kRssSlackKiB;
using testkit::RssKiB;
using testkit::Threads;

// A lookup left running stays pending on the loop, as it would on the gateway's, which never
// stops: the run ends once the attempt is done.
template <typename T>
T RunOn(asio::io_context& io, asio::awaitable<T> work) {
  return testkit::RunCoroutine(io, std::move(work), testkit::Pending::kLeft);
}

// One attempt as the broker session makes it: the connector within a limit, then a pause.
asio::awaitable<std::string> Attempt(std::string host, std::chrono::milliseconds limit,
                                     std::chrono::milliseconds backoff) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, limit);
  TcpOptions options;
  auto first = co_await (ConnectTcp(host, 8883, options) || timer.async_wait(asio::use_awaitable));
  std::string outcome = first.index() == 1 ? "limit" : std::get<0>(first).error;
  timer.expires_after(backoff);
  co_await timer.async_wait(asio::use_awaitable);
  co_return outcome;
}

TEST(StuckLookup, AttemptsEndAtTheirLimitAndLookupsDoNotPileUp) {
  asio::io_context io;
  const auto start = Clock::now();
  // The premise: the lookup does not answer within the first attempt's limit.
  ASSERT_EQ(RunOn(io, Attempt("broker.stuck.test", 100ms, 20ms)), "limit")
      << "names must be looked up from a name server that never answers";
  EXPECT_EQ(LookupsInFlight(), 1u);
  const int threads = Threads();
  const long rss = RssKiB();
  const std::string lookup_failed =
      "dial tcp broker.stuck.test:8883: lookup broker.stuck.test: temporary failure in name "
      "resolution";
  for (int i = 2; i <= 20; ++i) {
    const auto begun = Clock::now();
    // The limit, or (on a slow machine, once the name server's time is up) the lookup's error.
    const std::string outcome = RunOn(io, Attempt("broker.stuck.test", 100ms, 20ms));
    EXPECT_TRUE(outcome == "limit" || outcome == lookup_failed)
        << "attempt " << i << ": " << outcome;
    // At the limit's pace: an attempt is never held up behind a lookup given up before.
    EXPECT_LT(Clock::now() - begun, 2s) << "attempt " << i;
    EXPECT_LE(LookupsInFlight(), 1u) << "attempt " << i << " joins the lookup that runs";
  }
  EXPECT_LE(Threads(), threads);
  EXPECT_LT(RssKiB() - rss, kRssSlackKiB) << "KiB more after 19 attempts";

  // Another name has a lookup of its own.
  const std::size_t before = LookupsInFlight();
  EXPECT_EQ(RunOn(io, Attempt("proxy.stuck.test", 100ms, 0ms)), "limit");
  EXPECT_EQ(LookupsInFlight(), before + 1);

  // An attempt without a limit ends with the lookup's own error, when the name server's time is
  // up for the lookup that runs.
  TcpConnection c = RunOn(io, ConnectTcp("broker.stuck.test", 8883, {}));
  EXPECT_FALSE(c.socket);
  EXPECT_EQ(c.error, lookup_failed);
  EXPECT_LT(Clock::now() - start, 60s);
  c = RunOn(io, ConnectTcp("proxy.stuck.test", 8883, {}));
  EXPECT_EQ(LookupsInFlight(), 0u);
}

}  // namespace
}  // namespace base
