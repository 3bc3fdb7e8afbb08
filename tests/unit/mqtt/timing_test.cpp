// Back-off waits and keep-alive decisions, without a clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <vector>

#include "mqtt/backoff.h"
#include "mqtt/keep_alive.h"
#include "mqtt/transport_detail.h"

namespace mqtt {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Every wait lies within 20 % of its step and under the cap; the steps double from min to max.
TEST(Backoff, WaitsSpreadAroundDoublingStepsUpToTheCap) {
  const std::vector<long> steps = {1000,   2000,   4000,   8000,   16000,  32000, 64000,
                                   128000, 256000, 512000, 600000, 600000, 600000};
  for (std::uint64_t seed = 0; seed < 200; ++seed) {
    Backoff b(seconds(1), seconds(600), seed);
    for (std::size_t i = 0; i < steps.size(); ++i) {
      const long step = steps[i];
      ASSERT_EQ(b.step().count(), step) << "seed " << seed << " attempt " << i;
      const long wait = static_cast<long>(b.Next().count());
      EXPECT_GE(wait, step - step / 5) << "seed " << seed << " attempt " << i;
      EXPECT_LE(wait, std::min(step + step / 5, 600'000L)) << "seed " << seed << " attempt " << i;
    }
  }
}

// A fleet that lost the broker together does not come back together: the draws of many clients
// for one step cover the band rather than a few points.
TEST(Backoff, ClientsDrawDifferentWaitsAcrossTheBand) {
  std::set<long> firsts;
  long lo = 1'000'000, hi = 0;
  for (std::uint64_t seed = 0; seed < 500; ++seed) {
    Backoff b(seconds(8), seconds(600), seed * 7919 + 1);
    const long wait = static_cast<long>(b.Next().count());
    firsts.insert(wait);
    lo = std::min(lo, wait);
    hi = std::max(hi, wait);
  }
  EXPECT_GT(firsts.size(), 400u);
  EXPECT_LT(lo, 6'400 + 300);  // both ends of 6.4 s .. 9.6 s are reached
  EXPECT_GT(hi, 9'600 - 300);
}

TEST(Backoff, AfterALossWithinTheFirstStepThenDoublingAgain) {
  for (std::uint64_t seed = 0; seed < 100; ++seed) {
    Backoff b(seconds(1), seconds(600), seed);
    for (int i = 0; i < 5; ++i) (void)b.Next();
    const long first = static_cast<long>(b.AfterLoss().count());
    EXPECT_GE(first, 0);
    EXPECT_LE(first, 1000);
    EXPECT_EQ(b.step(), seconds(1));
    const long next = static_cast<long>(b.Next().count());
    EXPECT_GE(next, 800);
    EXPECT_LE(next, 1200);
    EXPECT_EQ(b.step(), seconds(2));
  }
}

TEST(Backoff, OddLimits) {
  Backoff odd(milliseconds(300), milliseconds(1000), 1);
  std::vector<long> steps;
  for (int i = 0; i < 4; ++i) {
    steps.push_back(static_cast<long>(odd.step().count()));
    (void)odd.Next();
  }
  EXPECT_EQ(steps, (std::vector<long>{300, 600, 1000, 1000}));
  Backoff inverted(milliseconds(500), milliseconds(100), 1);  // max below min: min wins
  EXPECT_EQ(inverted.step(), milliseconds(500));
  EXPECT_LE(inverted.Next(), milliseconds(500));
  EXPECT_EQ(inverted.step(), milliseconds(500));
  Backoff none(milliseconds(0), milliseconds(0), 1);  // no waits at all
  EXPECT_EQ(none.Next(), milliseconds(0));
  EXPECT_EQ(none.AfterLoss(), milliseconds(0));
}

TEST(KeepAlive, Decisions) {
  using T = KeepAliveState::TimePoint;
  const T t0{};
  const auto at = [&](long ms) { return t0 + milliseconds(ms); };
  const milliseconds ka(30'000);
  const milliseconds pt(10'000);
  struct Case {
    const char* name;
    long sent, received;
    std::optional<long> ping_due;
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
      {"ping due, in time", 30'000, 0, 30'000, 39'999, KeepAliveStep::kWait},
      {"ping due too long", 30'000, 0, 30'000, 40'000, KeepAliveStep::kLost},
      // Only one ping at a time: an outstanding one is waited for, not repeated.
      {"ping due, keep-alive passed again", 30'000, 0, 30'000, 61'000, KeepAliveStep::kLost},
      // Traffic after the ping does not hold off the time-out.
      {"ping due, packets since", 39'000, 39'500, 30'000, 40'000, KeepAliveStep::kLost},
  };
  for (const auto& c : cases) {
    KeepAliveState state{at(c.sent), at(c.received), std::nullopt, false};
    if (c.ping_due) state.ping_due = at(*c.ping_due);
    EXPECT_EQ(DecideKeepAlive(state, at(c.now), ka, pt), c.step) << c.name;
  }
}

TEST(KeepAlive, OnlyAPingrespAfterAWrittenPingAnswersIt) {
  const auto t0 = KeepAliveState::TimePoint{};
  auto state = KeepAliveState::Start(t0);
  state.ping_due = t0 + seconds(30);
  // Asked for but stuck behind a write: a PINGRESP now is the broker's own, not an answer.
  EXPECT_FALSE(state.Pingresp(t0 + seconds(31)));
  EXPECT_EQ(state.last_received, t0 + seconds(31));
  EXPECT_EQ(DecideKeepAlive(state, t0 + seconds(40), seconds(30), seconds(10)),
            KeepAliveStep::kLost);
  state.ping_written = true;  // written at 32 s
  state.last_sent = t0 + seconds(32);
  EXPECT_TRUE(state.Pingresp(t0 + seconds(35)));
  EXPECT_FALSE(state.ping_due);
  EXPECT_FALSE(state.ping_written);
  EXPECT_EQ(DecideKeepAlive(state, t0 + seconds(40), seconds(30), seconds(10)),
            KeepAliveStep::kWait);
}

TEST(KeepAlive, ZeroKeepAliveNeverPings) {
  KeepAliveState state{};
  EXPECT_EQ(DecideKeepAlive(state, state.last_sent + std::chrono::hours(1), milliseconds(0),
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
