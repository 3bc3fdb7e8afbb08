// The session core without I/O: tables of phase x event -> the actions it asks for and the
// completion texts it gives.
#include "mqtt/session.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace mqtt {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using B = std::vector<std::uint8_t>;

const B kConnackOk = {0x20, 0x02, 0x00, 0x00};
const B kPingresp = {0xD0, 0x00};

std::string TimerName(SessionTimer t) {
  switch (t) {
    case SessionTimer::kConnect:
      return "connect";
    case SessionTimer::kRetry:
      return "retry";
    case SessionTimer::kKeepAlive:
      return "keep-alive";
    case SessionTimer::kPublishTimeout:
      return "publish-timeout";
    case SessionTimer::kQuiesce:
      return "quiesce";
  }
  return "?";
}

std::string PhaseName(Phase p) {
  switch (p) {
    case Phase::kIdle:
      return "idle";
    case Phase::kConnecting:
      return "connecting";
    case Phase::kConnected:
      return "connected";
    case Phase::kReconnecting:
      return "reconnecting";
    case Phase::kStopping:
      return "stopping";
    case Phase::kStopped:
      return "stopped";
  }
  return "?";
}

// What a packet the session writes is, in a word or two.
std::string Describe(std::span<const std::uint8_t> b) {
  if (b.empty()) return "(nothing)";
  switch (b[0] >> 4) {
    case 1:
      return "CONNECT " + std::to_string(b[b[3] == 4 ? 8 : 10]);
    case 3: {
      std::size_t i = 1;
      while (b[i] & 0x80) ++i;
      ++i;
      const std::size_t n = b[i] << 8 | b[i + 1];
      return "PUBLISH " + std::string(b.begin() + i + 2, b.begin() + i + 2 + n);
    }
    case 12:
      return "PINGREQ";
    case 14:
      return "DISCONNECT";
  }
  return "type " + std::to_string(b[0] >> 4);
}

// Records what the session asks for, with times relative to the driver's clock.
class Driver final : public SessionActions {
 public:
  explicit Driver(SessionOptions o = Defaults()) : session(std::move(o), *this) {}

  static SessionOptions Defaults() {
    SessionOptions o;
    o.host = "broker";
    o.port = 8883;
    o.client_id = "gw";
    return o;  // the gateway's timings: 30 s keep-alive, checked every 5 s, and so on
  }

  // ---- SessionActions ----
  void Dial() override { Log("dial"); }
  void Write(std::span<const std::uint8_t> bytes) override {
    EXPECT_FALSE(writing) << "a second write while one is under way";
    writing = true;
    Log("write " + Describe(bytes));
  }
  void Close() override {
    writing = false;
    Log("close");
  }
  void StartTimer(SessionTimer t, SteadyTime at) override {
    timers[t] = at;
    // The back-off waits are drawn at random: their bounds are checked on their own.
    if (t == SessionTimer::kRetry) {
      Log("timer retry");
    } else {
      Log("timer " + TimerName(t) + " +" + std::to_string((at - now) / 1ms));
    }
  }
  void StopTimer(SessionTimer t) override { timers.erase(t); }
  void PublishDone(PublishToken token, Result<void> outcome) override {
    ++done[token];
    Log("publish " + std::to_string(token) + ": " + (outcome ? "ok" : outcome.error().text));
  }
  void ConnectDone(Result<void> outcome) override {
    Log("connect: " + (outcome ? std::string("ok") : outcome.error().text));
  }
  void Stopped() override { Log("stopped"); }
  void PhaseChanged(Phase p) override { Log("phase " + PhaseName(p)); }
  void Report(const SessionEvent& r) override {
    const char* kinds[] = {"connected", "lost", "attempt failed"};
    Log(std::string("report ") + kinds[static_cast<int>(r.kind)] +
        (r.cause.empty() ? "" : ": " + r.cause));
    reports.push_back(r);
  }

  // ---- Events, at the driver's clock ----
  void Advance(std::chrono::milliseconds d) { now += d; }
  void Fire(SessionTimer t) {
    auto it = timers.find(t);
    ASSERT_NE(it, timers.end()) << TimerName(t) << " is not running";
    if (it->second > now) now = it->second;
    timers.erase(it);
    session.TimerFired(t, now);
  }
  void Written() {
    ASSERT_TRUE(writing);
    writing = false;
    session.Written(now);
  }
  void Receive(const B& bytes) { session.Received(bytes, now); }

  // ---- Phases reached the usual way ----
  void Connected() {
    session.Connect(now);
    session.Dialed(now);
    Written();
    Receive(kConnackOk);
    log.clear();
  }

  // What was asked for since the last look.
  std::vector<std::string> Take() { return std::exchange(log, {}); }

  SteadyTime now{std::chrono::hours(1)};
  Session session;
  std::vector<std::string> log;
  std::map<SessionTimer, SteadyTime> timers;
  std::map<PublishToken, int> done;
  std::vector<SessionEvent> reports;
  bool writing = false;

 private:
  void Log(std::string what) { log.push_back(std::move(what)); }
};

// ---- Publish in each phase ----

TEST(SessionPublish, OutcomeInEachPhase) {
  struct Case {
    const char* phase;
    std::function<void(Driver&)> reach;
    std::vector<std::string> then;  // what one publish of token 9 on "a/b" asks for
  };
  const Case cases[] = {
      {"idle", [](Driver&) {}, {"publish 9: not Connected"}},
      {"connecting, dialling",
       [](Driver& d) { d.session.Connect(d.now); },
       {"publish 9: not Connected"}},
      {"connecting, CONNECT sent",
       [](Driver& d) {
         d.session.Connect(d.now);
         d.session.Dialed(d.now);
         d.Written();
       },
       {"publish 9: not Connected"}},
      {"connected, writer idle: written at once",
       [](Driver& d) { d.Connected(); },
       {"write PUBLISH a/b"}},
      {"connected, writer busy: waits, with its hand-off time-out",
       [](Driver& d) {
         d.Connected();
         d.session.Publish(1, Topic("first"), "x", d.now);
       },
       {"timer publish-timeout +30000"}},
      {"reconnecting: dropped at once",
       [](Driver& d) {
         d.Connected();
         d.session.ReadFailed(true, "EOF", d.now);
       },
       {"publish 9: ok"}},
      {"stopping",
       [](Driver& d) {
         d.Connected();
         d.session.Publish(1, Topic("first"), "x", d.now);
         d.session.Disconnect(250ms, d.now);
       },
       {"publish 9: not Connected"}},
      {"stopped",
       [](Driver& d) { d.session.Disconnect(250ms, d.now); },
       {"publish 9: not Connected"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.phase);
    Driver d;
    c.reach(d);
    d.Take();
    d.session.Publish(9, Topic("a/b"), "[1,2]", d.now);
    EXPECT_EQ(d.Take(), c.then);
    // A topic the protocol forbids fails at once in every phase.
    d.session.Publish(10, Topic("a/#"), "x", d.now);
    EXPECT_EQ(d.Take(), std::vector<std::string>{
                            "publish 10: cannot publish: wildcard character in topic \"a/#\""});
  }
}

TEST(SessionPublish, WrittenCompletesAndTheQueueFollowsInOrder) {
  Driver d;
  d.Connected();
  d.session.Publish(1, Topic("t/1"), "a", d.now);
  d.session.Publish(2, Topic("t/2"), "b", d.now);
  d.session.Publish(3, Topic("t/3"), "c", d.now);
  EXPECT_THAT(d.Take(), ElementsAre("write PUBLISH t/1", "timer publish-timeout +30000"));
  d.Written();
  EXPECT_THAT(d.Take(),
              ElementsAre("publish 1: ok", "timer publish-timeout +30000", "write PUBLISH t/2"));
  d.Written();
  EXPECT_THAT(d.Take(), ElementsAre("publish 2: ok", "write PUBLISH t/3"));
  d.Written();
  EXPECT_THAT(d.Take(), ElementsAre("publish 3: ok"));
}

TEST(SessionPublish, NotTakenWithinTheTimeOutIsBroken) {
  Driver d;
  d.Connected();
  d.session.Publish(1, Topic("t"), "stuck", d.now);
  d.session.Publish(2, Topic("t"), "a", d.now);
  d.Advance(10s);
  d.session.Publish(3, Topic("t"), "b", d.now);
  d.Take();
  d.Fire(SessionTimer::kPublishTimeout);  // at 30 s: only the first one's deadline
  EXPECT_THAT(d.Take(), ElementsAre("publish 2: publish was broken by timeout",
                                    "timer publish-timeout +10000"));
  d.Fire(SessionTimer::kPublishTimeout);
  EXPECT_THAT(d.Take(), ElementsAre("publish 3: publish was broken by timeout"));
  // The one being written waits for its write, however long.
  d.Advance(5min);
  d.Written();
  EXPECT_THAT(d.Take(), ElementsAre("publish 1: ok"));
}

// ---- The first connection: CONNACK and the 3.1 fall-back ----

// What ends an exchange, and what follows: the 3.1 attempt (level 4) or the final outcome.
TEST(SessionConnect, ExchangeOutcomesAndFallback) {
  struct Case {
    const char* name;
    std::function<void(Driver&)> event;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {"accepted", [](Driver& d) { d.Receive(kConnackOk); }, ""},
      {"refused 1",
       [](Driver& d) {
         d.Receive({0x20, 0x02, 0x00, 0x01});
       },
       "unacceptable protocol version"},
      {"refused 5",
       [](Driver& d) {
         d.Receive({0x20, 0x02, 0x00, 0x05});
       },
       "not Authorized"},
      {"unknown code",
       [](Driver& d) {
         d.Receive({0x20, 0x02, 0x00, 0x09});
       },
       "network Error : unknown CONNACK return code 9 from broker:8883"},
      {"PINGRESP first", [](Driver& d) { d.Receive(kPingresp); },
       "network Error : unexpected PINGRESP packet from broker:8883 before CONNACK"},
      {"PUBLISH first",
       [](Driver& d) {
         d.Receive({0x30, 0x80, 0x80, 0x01});
       },
       "network Error : unexpected PUBLISH packet from broker:8883 before CONNACK"},
      {"malformed CONNACK",
       [](Driver& d) {
         d.Receive({0x20, 0x03, 0, 0, 0});
       },
       "network Error : malformed packet from broker:8883 before CONNACK"},
      {"closed", [](Driver& d) { d.session.ReadFailed(true, "EOF", d.now); },
       "network Error : connection closed by broker:8883 before CONNACK (EOF)"},
      {"read error",
       [](Driver& d) { d.session.ReadFailed(false, "connection reset by peer", d.now); },
       "network Error : read from broker:8883 before CONNACK: connection reset by peer"},
      {"write error", [](Driver& d) { d.session.WriteFailed("broken pipe", d.now); },
       "network Error : write to broker:8883: broken pipe"},
      {"no CONNACK in time", [](Driver& d) { d.Fire(SessionTimer::kConnect); },
       "network Error : no CONNACK from broker:8883 within 30 s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Driver d;
    d.session.Connect(d.now);
    EXPECT_THAT(d.Take(), ElementsAre("phase connecting", "timer connect +30000", "dial"));
    d.session.Dialed(d.now);
    EXPECT_THAT(d.Take(), ElementsAre("write CONNECT 4"));
    if (c.name != std::string("write error")) d.Written();
    c.event(d);
    if (c.error.empty()) {
      EXPECT_THAT(d.Take(), ElementsAre("phase connected", "timer keep-alive +5000", "connect: ok",
                                        "report connected"));
      continue;
    }
    // A made connection that did not end in acceptance: once more on 3.1, on a new connection.
    EXPECT_THAT(d.Take(), ElementsAre("close", "timer connect +30000", "dial"));
    d.session.Dialed(d.now);
    EXPECT_THAT(d.Take(), ElementsAre("write CONNECT 3"));
    if (c.name != std::string("write error")) d.Written();
    c.event(d);
    EXPECT_THAT(d.Take(), ElementsAre("close", "connect: " + c.error,
                                      "report attempt failed: " + c.error, "timer retry"));
    EXPECT_EQ(d.session.phase(), Phase::kConnecting);
  }
}

TEST(SessionConnect, NoFallbackWithoutAConnection) {
  struct Case {
    const char* name;
    std::function<void(Driver&)> event;
    std::string error;
  };
  const Case cases[] = {
      {"dial failed",
       [](Driver& d) {
         d.session.DialFailed(Error{"dial tcp broker:8883: connection refused"}, d.now);
       },
       "network Error : dial tcp broker:8883: connection refused"},
      {"dial failed without a cause", [](Driver& d) { d.session.DialFailed(Error{}, d.now); },
       "network Error : cannot connect to broker:8883"},
      {"dial too slow", [](Driver& d) { d.Fire(SessionTimer::kConnect); },
       "network Error : no connection to broker:8883 within 30 s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Driver d;
    d.session.Connect(d.now);
    d.Take();
    c.event(d);
    std::vector<std::string> expected;
    if (c.name == std::string("dial too slow")) expected.push_back("close");  // gives the dial up
    for (std::string s :
         {"connect: " + c.error, "report attempt failed: " + c.error, std::string("timer retry")}) {
      expected.push_back(s);
    }
    EXPECT_EQ(d.Take(), expected);
  }
}

TEST(SessionConnect, NoHostFailsWithoutADial) {
  SessionOptions o = Driver::Defaults();
  o.host.clear();
  Driver d(o);
  d.session.Connect(d.now);
  EXPECT_THAT(
      d.Take(),
      ElementsAre("phase connecting", "connect: network Error : no broker host set",
                  "report attempt failed: network Error : no broker host set", "timer retry"));
}

TEST(SessionConnect, AcceptedLevelIsKeptWithoutFallback) {
  Driver d;
  // 3.1.1 closed, 3.1 accepted.
  d.session.Connect(d.now);
  d.session.Dialed(d.now);
  d.Written();
  d.session.ReadFailed(true, "EOF", d.now);
  d.session.Dialed(d.now);
  d.Written();
  d.Receive(kConnackOk);
  d.Advance(2min);
  d.session.ReadFailed(true, "EOF", d.now);
  d.Take();
  d.Fire(SessionTimer::kRetry);
  d.session.Dialed(d.now);
  EXPECT_THAT(d.Take(), ElementsAre("timer connect +30000", "dial", "write CONNECT 3"));
  d.Written();
  d.Receive({0x20, 0x02, 0x00, 0x03});  // refused: no fall-back, back-off
  EXPECT_THAT(d.Take(), ElementsAre("close", "connect: server Unavailable",
                                    "report attempt failed: server Unavailable", "timer retry"));
}

TEST(SessionConnect, AgainInEachPhase) {
  Driver d;
  d.session.Connect(d.now);
  d.session.DialFailed(Error{"refused"}, d.now);
  d.Take();
  // Waiting out the back-off: the next attempt starts now.
  d.session.Connect(d.now);
  EXPECT_THAT(d.Take(), ElementsAre("timer connect +30000", "dial"));
  EXPECT_FALSE(d.timers.contains(SessionTimer::kRetry));
  // An attempt under way: its outcome is the answer.
  d.session.Connect(d.now);
  EXPECT_THAT(d.Take(), IsEmpty());
  d.session.Dialed(d.now);
  d.Written();
  d.Receive(kConnackOk);
  d.Take();
  d.session.Connect(d.now);
  EXPECT_THAT(d.Take(), ElementsAre("connect: ok"));
  d.session.Disconnect(0ms, d.now);
  d.Take();
  d.session.Connect(d.now);
  EXPECT_THAT(d.Take(), ElementsAre("connect: not Connected"));
}

// Bytes as they come: a CONNACK cut anywhere, a PINGRESP and a CONNACK in one read.
TEST(SessionConnect, PacketsCutAcrossReads) {
  for (std::size_t cut = 1; cut < kConnackOk.size(); ++cut) {
    SCOPED_TRACE(cut);
    Driver d;
    d.session.Connect(d.now);
    d.session.Dialed(d.now);
    d.Written();
    d.Take();
    d.Receive(B(kConnackOk.begin(), kConnackOk.begin() + cut));
    EXPECT_THAT(d.Take(), IsEmpty());
    d.Receive(B(kConnackOk.begin() + cut, kConnackOk.end()));
    EXPECT_EQ(d.session.phase(), Phase::kConnected);
  }
  Driver d;
  d.session.Connect(d.now);
  d.session.Dialed(d.now);
  d.Written();
  d.Receive({0x20, 0x02, 0x00, 0x00, 0xD0, 0x00, 0x20});  // CONNACK, PINGRESP, a CONNACK begun
  EXPECT_EQ(d.session.phase(), Phase::kConnected);
  d.Take();
  d.Receive({0x02, 0x00, 0x00});
  EXPECT_THAT(d.Take(), ElementsAre("close", "phase reconnecting",
                                    "report lost: unexpected CONNACK packet from broker:8883",
                                    "timer retry"));
}

// ---- Keep-alive ----

TEST(SessionKeepAlive, PingWhenDueLostWhenUnanswered) {
  Driver d;
  d.Connected();
  for (int i = 0; i < 5; ++i) d.Fire(SessionTimer::kKeepAlive);  // 25 s: nothing due
  EXPECT_THAT(d.Take(), ElementsAre("timer keep-alive +5000", "timer keep-alive +5000",
                                    "timer keep-alive +5000", "timer keep-alive +5000",
                                    "timer keep-alive +5000"));
  d.Fire(SessionTimer::kKeepAlive);  // 30 s
  EXPECT_THAT(d.Take(), ElementsAre("write PINGREQ", "timer keep-alive +5000"));
  d.Written();
  d.Fire(SessionTimer::kKeepAlive);  // 35 s
  EXPECT_THAT(d.Take(), ElementsAre("timer keep-alive +5000"));
  d.Fire(SessionTimer::kKeepAlive);  // 40 s: 10 s since the ping was due
  EXPECT_THAT(d.Take(),
              ElementsAre("close", "phase reconnecting",
                          "report lost: no PINGRESP from broker:8883 within 10 s", "timer retry"));
}

TEST(SessionKeepAlive, AnsweredPingKeepsTheLinkAndPingsAgainLater) {
  Driver d;
  d.Connected();
  for (int i = 0; i < 6; ++i) d.Fire(SessionTimer::kKeepAlive);
  d.Written();
  d.Advance(1s);
  d.Receive(kPingresp);
  d.Take();
  for (int i = 0; i < 5; ++i) d.Fire(SessionTimer::kKeepAlive);  // 55 s
  EXPECT_EQ(d.session.phase(), Phase::kConnected);
  d.Fire(SessionTimer::kKeepAlive);  // 60 s: 30 s since the ping was written
  EXPECT_THAT(d.Take(), ::testing::Contains("write PINGREQ"));
}

// A PINGRESP answers only a PINGREQ that was written: with the writer stuck behind a publish,
// PINGRESPs the broker sends anyway do not hold the link open, and the time-out counts from
// when the ping was due.
TEST(SessionKeepAlive, PingrespsBeforeThePingIsWrittenAnswerNothing) {
  Driver d;
  d.Connected();
  d.session.Publish(1, Topic("t"), "stuck", d.now);
  for (int i = 0; i < 6; ++i) d.Fire(SessionTimer::kKeepAlive);  // 30 s: due, writer busy
  d.Take();
  for (int i = 0; i < 8; ++i) {
    d.Advance(500ms);
    d.Receive(kPingresp);
  }
  EXPECT_THAT(d.Take(), IsEmpty());
  d.Fire(SessionTimer::kKeepAlive);  // 35 s
  EXPECT_THAT(d.Take(), ElementsAre("timer keep-alive +5000"));
  d.Fire(SessionTimer::kKeepAlive);  // 40 s
  EXPECT_THAT(d.Take(),
              ElementsAre("publish 1: no PINGRESP from broker:8883 within 10 s", "close",
                          "phase reconnecting",
                          "report lost: no PINGRESP from broker:8883 within 10 s", "timer retry"));
}

TEST(SessionKeepAlive, APingDueWhileWritingGoesNextInLine) {
  Driver d;
  d.Connected();
  d.session.Publish(1, Topic("t"), "a", d.now);
  d.session.Publish(2, Topic("t"), "b", d.now);
  for (int i = 0; i < 6; ++i) d.Fire(SessionTimer::kKeepAlive);
  d.Take();
  d.Written();
  EXPECT_THAT(d.Take(), ElementsAre("publish 1: ok", "write PINGREQ"));
  d.Written();
  EXPECT_THAT(d.Take(), ElementsAre("write PUBLISH t"));
}

// A connection accepted after a loss starts its keep-alive afresh: the unanswered ping of the
// lost one counts for nothing, and answered pings keep the new one up.
TEST(SessionKeepAlive, AfreshOnEachConnection) {
  Driver d;
  d.Connected();
  for (int i = 0; i < 6; ++i) d.Fire(SessionTimer::kKeepAlive);  // 30 s: ping due
  d.Written();
  d.Fire(SessionTimer::kKeepAlive);  // 35 s: unanswered, 5 s short of lost
  d.session.ReadFailed(true, "EOF", d.now);
  d.Fire(SessionTimer::kRetry);
  d.session.Dialed(d.now);
  d.Written();
  d.Receive(kConnackOk);
  d.Take();
  d.Fire(SessionTimer::kKeepAlive);  // 5 s into the new connection: nothing due
  EXPECT_THAT(d.Take(), ElementsAre("timer keep-alive +5000"));
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 5; ++i) d.Fire(SessionTimer::kKeepAlive);
    EXPECT_THAT(d.Take(), ::testing::Contains("write PINGREQ")) << round;
    d.Written();
    d.Receive(kPingresp);
    d.Fire(SessionTimer::kKeepAlive);
  }
  EXPECT_EQ(d.session.phase(), Phase::kConnected);
}

TEST(SessionKeepAlive, PingrespFloodInAnySlicing) {
  B flood;
  for (int i = 0; i < 1000; ++i) flood.insert(flood.end(), kPingresp.begin(), kPingresp.end());
  for (std::size_t slice : {1u, 3u, 7u, 4096u}) {
    SCOPED_TRACE(slice);
    Driver d;
    d.Connected();
    for (std::size_t at = 0; at < flood.size(); at += slice) {
      d.Receive(B(flood.begin() + at, flood.begin() + std::min(flood.size(), at + slice)));
    }
    EXPECT_THAT(d.Take(), IsEmpty());
    d.Receive({0x90});  // and a packet a client never gets, cut after its first byte
    d.Receive({0x03});
    EXPECT_THAT(d.Take(), ElementsAre("close", "phase reconnecting",
                                      "report lost: unexpected SUBACK packet from broker:8883",
                                      "timer retry"));
  }
}

// ---- Losing an accepted session ----

TEST(SessionLost, CausesAndWhatIsPendingMeanwhile) {
  struct Case {
    const char* name;
    std::function<void(Driver&)> event;
    std::string cause;
  };
  const Case cases[] = {
      {"closed by the broker", [](Driver& d) { d.session.ReadFailed(true, "EOF", d.now); },
       "connection closed by broker:8883 (EOF)"},
      {"read error",
       [](Driver& d) { d.session.ReadFailed(false, "connection reset by peer", d.now); },
       "read from broker:8883: connection reset by peer"},
      {"write error", [](Driver& d) { d.session.WriteFailed("broken pipe", d.now); },
       "write to broker:8883: broken pipe"},
      {"malformed",
       [](Driver& d) {
         d.Receive({0xD0, 0x01, 0x00});
       },
       "malformed packet from broker:8883"},
      {"unexpected",
       [](Driver& d) {
         d.Receive({0x30, 0x00});
       },
       "unexpected PUBLISH packet from broker:8883"},
      {"the loops broke", [](Driver& d) { d.session.Broken("MQTT session fault: oops", d.now); },
       "MQTT session fault: oops"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Driver d;
    d.Connected();
    d.session.Publish(1, Topic("t"), "being written", d.now);
    d.session.Publish(2, Topic("t"), "waiting", d.now);
    d.Take();
    c.event(d);
    // The one being written fails with the cause; the one waiting is dropped, as while
    // reconnecting.
    EXPECT_THAT(d.Take(),
                ElementsAre("publish 1: " + c.cause, "close", "publish 2: ok", "phase reconnecting",
                            "report lost: " + c.cause, "timer retry"));
    EXPECT_EQ(d.session.phase(), Phase::kReconnecting);
    EXPECT_FALSE(d.timers.contains(SessionTimer::kKeepAlive));
    EXPECT_FALSE(d.timers.contains(SessionTimer::kPublishTimeout));
  }
}

// The wait before the next attempt after a loss: within the first step when the session had
// lasted, else the next step of the back-off (a session lost soon is a failed attempt).
TEST(SessionLost, WaitDependsOnHowLongTheSessionLasted) {
  for (std::uint64_t seed = 0; seed < 50; ++seed) {
    SessionOptions o = Driver::Defaults();
    o.seed = seed;
    Driver d(o);
    // Two failed attempts first: the steps are at 4 s.
    d.session.Connect(d.now);
    d.session.DialFailed(Error{"x"}, d.now);
    d.Fire(SessionTimer::kRetry);
    d.session.DialFailed(Error{"x"}, d.now);
    d.Fire(SessionTimer::kRetry);
    d.session.Dialed(d.now);
    d.Written();
    d.Receive(kConnackOk);
    d.Advance(59s);  // lost before it has lasted 60 s: the next step, 4 s
    d.session.ReadFailed(true, "EOF", d.now);
    ASSERT_EQ(d.reports.back().kind, SessionEvent::Kind::kLost);
    EXPECT_GE(d.reports.back().next_attempt_in, 3200ms);
    EXPECT_LE(d.reports.back().next_attempt_in, 4800ms);
    d.Fire(SessionTimer::kRetry);
    d.session.Dialed(d.now);
    d.Written();
    d.Receive(kConnackOk);
    d.Advance(60s);  // lasted: within the first second, and the steps start again
    d.session.ReadFailed(true, "EOF", d.now);
    EXPECT_LE(d.reports.back().next_attempt_in, 1000ms);
    d.Fire(SessionTimer::kRetry);
    d.session.DialFailed(Error{"x"}, d.now);
    EXPECT_GE(d.reports.back().next_attempt_in, 800ms);
    EXPECT_LE(d.reports.back().next_attempt_in, 1200ms);
  }
}

// ---- Disconnect ----

TEST(SessionDisconnect, InEachPhase) {
  struct Case {
    const char* phase;
    std::function<void(Driver&)> reach;
    std::vector<std::string> then;
  };
  const std::string stopped =
      "connect: network Error : connection attempt to broker:8883 "
      "stopped by disconnect";
  const Case cases[] = {
      {"idle", [](Driver&) {}, {stopped, "phase stopped", "stopped"}},
      {"dialling",
       [](Driver& d) { d.session.Connect(d.now); },
       {"close", stopped, "phase stopped", "stopped"}},
      {"exchanging",
       [](Driver& d) {
         d.session.Connect(d.now);
         d.session.Dialed(d.now);
       },
       {"close", stopped, "phase stopped", "stopped"}},
      {"in back-off",
       [](Driver& d) {
         d.session.Connect(d.now);
         d.session.DialFailed(Error{"x"}, d.now);
       },
       {stopped, "phase stopped", "stopped"}},
      {"connected, writer idle: DISCONNECT at once",
       [](Driver& d) { d.Connected(); },
       {"phase stopping", "timer quiesce +250", "write DISCONNECT"}},
      {"connected, writing: drained first",
       [](Driver& d) {
         d.Connected();
         d.session.Publish(1, Topic("t"), "x", d.now);
       },
       {"phase stopping", "timer quiesce +250"}},
      {"reconnecting",
       [](Driver& d) {
         d.Connected();
         d.session.ReadFailed(true, "EOF", d.now);
       },
       {stopped, "phase stopped", "stopped"}},
      {"stopped", [](Driver& d) { d.session.Disconnect(0ms, d.now); }, {"stopped"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.phase);
    Driver d;
    c.reach(d);
    d.Take();
    d.session.Disconnect(250ms, d.now);
    EXPECT_EQ(d.Take(), c.then);
    if (d.session.phase() == Phase::kStopped) {
      EXPECT_TRUE(d.timers.empty());
    }
  }
}

TEST(SessionDisconnect, DrainsThenDisconnectsOrClosesAtTheQuiesceEnd) {
  Driver d;
  d.Connected();
  d.session.Publish(1, Topic("t"), "a", d.now);
  d.session.Publish(2, Topic("t"), "b", d.now);
  d.session.Disconnect(250ms, d.now);
  d.Take();
  d.Written();
  EXPECT_THAT(d.Take(), ElementsAre("publish 1: ok", "write PUBLISH t"));
  d.Written();
  EXPECT_THAT(d.Take(), ElementsAre("publish 2: ok", "write DISCONNECT"));
  d.Written();
  EXPECT_THAT(d.Take(), ElementsAre("close", "phase stopped", "stopped"));
  EXPECT_TRUE(d.timers.empty());

  // A write that does not end within the quiesce time: closed, what waits is not sent.
  Driver stuck;
  stuck.Connected();
  stuck.session.Publish(1, Topic("t"), "a", stuck.now);
  stuck.session.Publish(2, Topic("t"), "b", stuck.now);
  stuck.session.Disconnect(250ms, stuck.now);
  stuck.Take();
  stuck.Fire(SessionTimer::kQuiesce);
  EXPECT_THAT(stuck.Take(),
              ElementsAre("publish 1: disconnected before the message was written to broker:8883",
                          "close", "publish 2: not Connected", "phase stopped", "stopped"));
}

// Every publish gets exactly one outcome, also one whose owner went away meanwhile (abandoned:
// none at all).
TEST(SessionPublish, AbandonedTokensAreNeverCompleted) {
  Driver d;
  d.Connected();
  d.session.Publish(1, Topic("t"), "a", d.now);
  d.session.Publish(2, Topic("t"), "b", d.now);
  d.session.Publish(3, Topic("t"), "c", d.now);
  d.session.Abandon(1);
  d.session.Abandon(2);
  d.Take();
  d.Written();
  EXPECT_THAT(d.Take(), ElementsAre("write PUBLISH t"));
  d.session.ReadFailed(true, "EOF", d.now);
  EXPECT_EQ(d.done, (std::map<PublishToken, int>{{3, 1}}));
}

}  // namespace
}  // namespace mqtt
