// Back-off sequence and keep-alive decision, without a clock.
#include "mqtt/session_rules.h"
#include "mqtt/transport_detail.h"

#include <gtest/gtest.h>

#include <vector>

namespace mqtt {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

std::vector<long> Waits(Backoff& b, int n) {
  std::vector<long> out;
  for (int i = 0; i < n; ++i) out.push_back(static_cast<long>(b.Next().count()));
  return out;
}

TEST(Backoff, DoublesFromOneSecondUpToTenMinutes) {
  Backoff b(seconds(1), seconds(600));
  EXPECT_EQ(Waits(b, 12), (std::vector<long>{1000, 2000, 4000, 8000, 16000, 32000, 64000, 128000,
                                             256000, 512000, 600000, 600000}));
}

TEST(Backoff, ResetStartsAgainAtTheMinimum) {
  Backoff b(milliseconds(100), milliseconds(1000));
  EXPECT_EQ(Waits(b, 3), (std::vector<long>{100, 200, 400}));
  b.Reset();
  EXPECT_EQ(Waits(b, 6), (std::vector<long>{100, 200, 400, 800, 1000, 1000}));
}

TEST(Backoff, OddLimitsAndMaxBelowMin) {
  Backoff odd(milliseconds(300), milliseconds(1000));
  EXPECT_EQ(Waits(odd, 4), (std::vector<long>{300, 600, 1000, 1000}));
  Backoff inverted(milliseconds(500), milliseconds(100));  // max below min: min wins
  EXPECT_EQ(Waits(inverted, 2), (std::vector<long>{500, 500}));
}

TEST(KeepAlive, Decisions) {
  using T = LinkTimes::TimePoint;
  const T t0{};
  const auto at = [&](long ms) { return t0 + milliseconds(ms); };
  const milliseconds ka(30'000);
  const milliseconds pt(10'000);
  struct Case {
    const char* name;
    long sent, received;
    std::optional<long> ping;
    long now;
    KeepAliveStep step;
  };
  const Case cases[] = {
      {"fresh link", 0, 0, {}, 5'000, KeepAliveStep::kWait},
      {"just under keep-alive", 0, 0, {}, 29'999, KeepAliveStep::kWait},
      {"keep-alive passed", 0, 0, {}, 30'000, KeepAliveStep::kPing},
      // A publisher that keeps sending still pings when nothing has come back.
      {"sending, nothing received", 34'000, 0, {}, 35'000, KeepAliveStep::kPing},
      {"receiving, nothing sent", 0, 34'000, {}, 35'000, KeepAliveStep::kPing},
      {"both recent", 20'000, 25'000, {}, 35'000, KeepAliveStep::kWait},
      {"ping outstanding, in time", 30'000, 0, 30'000, 39'999, KeepAliveStep::kWait},
      {"ping outstanding too long", 30'000, 0, 30'000, 40'000, KeepAliveStep::kLost},
      // Only one ping at a time: an outstanding one is waited for, not repeated.
      {"ping outstanding, keep-alive passed again", 30'000, 0, 30'000, 61'000,
       KeepAliveStep::kLost},
  };
  for (const auto& c : cases) {
    LinkTimes times{at(c.sent), at(c.received), std::nullopt};
    if (c.ping) times.ping_asked = at(*c.ping);
    EXPECT_EQ(DecideKeepAlive(times, at(c.now), ka, pt), c.step) << c.name;
  }
}

TEST(KeepAlive, ZeroKeepAliveNeverPings) {
  LinkTimes times{};
  EXPECT_EQ(DecideKeepAlive(times, times.last_sent + std::chrono::hours(1), milliseconds(0),
                            milliseconds(10)),
            KeepAliveStep::kWait);
}

TEST(KeepAlive, SecondsSentInConnect) {
  EXPECT_EQ(KeepAliveSeconds(milliseconds(30'000)), 30);
  EXPECT_EQ(KeepAliveSeconds(milliseconds(200)), 1);  // never 0, which would turn it off
  EXPECT_EQ(KeepAliveSeconds(milliseconds(1'001)), 2);
  EXPECT_EQ(KeepAliveSeconds(milliseconds(0)), 0);
  EXPECT_EQ(KeepAliveSeconds(std::chrono::hours(100)), 65535);
}

TEST(DurationText, SecondsOrMilliseconds) {
  EXPECT_EQ(detail::DurationText(milliseconds(30'000)), "30 s");
  EXPECT_EQ(detail::DurationText(milliseconds(250)), "250 ms");
  EXPECT_EQ(detail::DurationText(milliseconds(1'500)), "1500 ms");
}

}  // namespace
}  // namespace mqtt
