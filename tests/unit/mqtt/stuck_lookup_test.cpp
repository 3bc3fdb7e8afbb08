// The client against a name server that never answers (tests/support/dead_name_server runs this
// test with one): its attempts go on at the back-off's pace, each ended by its limit or by the
// lookup's error, and the lookups they gave up on do not pile up: threads and memory stay flat.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/net.h"
#include "mqtt/client.h"
#include "support/resources.h"

namespace mqtt {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using testkit::kRssSlackKiB;
using testkit::RssKiB;
using testkit::Threads;

struct Attempt {
  Clock::time_point at;
  std::string cause;
  std::size_t lookups;  // in flight as it failed
  int threads;
  long rss_kib;
};

TEST(ClientStuckLookup, AttemptsGoOnAtTheBackoffsPaceWithThreadsAndMemoryFlat) {
  constexpr int kAttempts = 20;
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Attempt> attempts;

  Options o;
  o.host = "broker.stuck.test";
  o.client_id = "stuck-lookup";
  o.connect_timeout = 300ms;
  o.backoff_min = 100ms;
  o.backoff_max = 100ms;
  o.on_event = [&](const SessionEvent& e) {
    if (e.kind != SessionEvent::Kind::kAttemptFailed) return;
    std::lock_guard lock(mutex);
    attempts.push_back({Clock::now(), e.cause, base::LookupsInFlight(), Threads(), RssKiB()});
    changed.notify_all();
  };
  const auto start = Clock::now();
  {
    Client cli(o);
    cli.connect();
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 60s, [&] { return attempts.size() >= kAttempts; }))
        << attempts.size() << " attempts";
  }
  const auto took = Clock::now() - start;

  const std::string where = "broker.stuck.test:8883";
  const std::string limit = "network Error : no connection to " + where + " within 300 ms";
  const std::string lookup = "network Error : dial tcp " + where +
                             ": lookup broker.stuck.test: temporary failure in name resolution";
  int by_limit = 0, by_lookup = 0;
  for (std::size_t i = 0; i < kAttempts; ++i) {
    const Attempt& a = attempts[i];
    by_limit += a.cause == limit;
    by_lookup += a.cause == lookup;
    EXPECT_TRUE(a.cause == limit || a.cause == lookup) << "attempt " << i + 1 << ": " << a.cause;
    EXPECT_LE(a.lookups, 1u) << "attempt " << i + 1 << ": lookups pile up";
    if (i >= 2) {
      EXPECT_LE(a.threads, attempts[1].threads) << "attempt " << i + 1;
      EXPECT_LT(a.rss_kib - attempts[1].rss_kib, kRssSlackKiB) << "attempt " << i + 1;
    }
  }
  // The premise: the name server never answered, so most attempts ran into their limit, and the
  // lookups that it did end came back as their own error.
  EXPECT_GT(by_limit, kAttempts / 2);
  EXPECT_GE(by_lookup, 1);
  // At the back-off's pace: no attempt waited for a lookup that an earlier one gave up on.
  // Each takes at most its limit and a wait of at most 120 ms.
  EXPECT_LT(took, kAttempts * (300ms + 120ms) + 5s);
}

}  // namespace
}  // namespace mqtt
