// The MQTT client against a real mosquitto, and against a scripted broker for the cases a real
// one cannot be made to show (refusals, silence, a broker that stops reading, drops on cue, time
// limits): that one is the client's dialer, on the client's own loop, with time the test moves.
#include "mqtt/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "support/manual_time.h"
#include "support/memory_stream.h"
#include "support/mosquitto.h"
#include "support/scripted_broker.h"

namespace mqtt {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testkit::BrokerScript;
using testkit::Connack;
using testkit::Eventually;
using testkit::Packet;

// Short timings, and waits long enough that a test only meets the ones it is about.
Options ShortOptions(std::uint16_t port, std::string client_id = "gw-test") {
  Options o;
  o.host = "127.0.0.1";
  o.port = port;
  o.client_id = std::move(client_id);
  o.keep_alive = 30s;
  o.keep_alive_check = 50ms;
  o.ping_timeout = 10s;
  o.connect_timeout = 5s;
  o.publish_timeout = 5s;
  o.backoff_min = 10s;
  o.backoff_max = 20s;
  return o;
}

std::string Where(std::uint16_t port) {
  return "127.0.0.1:" + std::to_string(port);
}

Packet Bytes(std::initializer_list<int> values, const std::string& tail = "") {
  Packet out;
  for (int v : values) out.push_back(static_cast<std::uint8_t>(v));
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

// The session events a client reported, with the waits they announced.
class Events {
 public:
  std::function<void(const SessionEvent&)> Sink() {
    return [this](const SessionEvent& e) {
      std::lock_guard lock(mu_);
      const auto wait = static_cast<long>(e.next_attempt_in.count());
      seen_.push_back({e.kind, e.cause, wait});
    };
  }
  struct Seen {
    SessionEvent::Kind kind;
    std::string cause;
    long wait_ms;
  };
  std::vector<Seen> all() const {
    std::lock_guard lock(mu_);
    return seen_;
  }
  std::vector<Seen> of(SessionEvent::Kind kind) const {
    std::vector<Seen> out;
    for (const auto& e : all()) {
      if (e.kind == kind) out.push_back(e);
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Seen> seen_;
};

// How often what occurs in text (a broker's log).
std::size_t Occurrences(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// ---- Against mosquitto ----

TEST(ClientMosquitto, PublishesReachASubscriberAndDisconnectIsClean) {
  testkit::Mosquitto broker;
  testkit::Subscriber sub(broker.port());
  Client cli(ShortOptions(broker.port(), "gw-mosq"));
  ASSERT_EQ(cli.connect().wait(), std::nullopt);

  const std::string topic = "svc/P100/A-17/app/app-9/data";
  const std::string big(200'000, '7');  // several length bytes, several TCP segments
  EXPECT_EQ(cli.publish(topic, "[1,0,4294967295]").wait(), std::nullopt);
  EXPECT_EQ(cli.publish(topic, "null").wait(), std::nullopt);
  EXPECT_EQ(cli.publish("svc//A-17/app//data", big).wait(), std::nullopt);

  auto lines = sub.Lines(3, 10s);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], topic + " [1,0,4294967295]");
  EXPECT_EQ(lines[1], topic + " null");
  EXPECT_EQ(lines[2], "svc//A-17/app//data " + big);

  EXPECT_EQ(cli.disconnect(250ms).wait(), std::nullopt);
  ASSERT_TRUE(Eventually(
      [&] { return broker.Log().find("Client gw-mosq disconnected.") != std::string::npos; }, 5s));
  const std::string log = broker.Log();
  // Level 4 (mosquitto's "p2"), clean session, keep-alive 30 s; one connection; a DISCONNECT.
  EXPECT_THAT(log, HasSubstr("as gw-mosq (p2, c1, k30)"));
  EXPECT_THAT(log, HasSubstr("Received DISCONNECT from gw-mosq"));
  // Published with QoS 0 and retain clear.
  EXPECT_THAT(log, HasSubstr("Received PUBLISH from gw-mosq (d0, q0, r0, m0, '" + topic + "'"));
  // After disconnect nothing more goes out.
  EXPECT_EQ(cli.publish(topic, "late").wait(), "not Connected");
}

TEST(ClientMosquitto, KeepAlivePingsHoldAnIdleLinkOpen) {
  testkit::Mosquitto broker;
  testkit::Subscriber sub(broker.port());
  Options o = ShortOptions(broker.port(), "gw-idle");
  // mosquitto drops a client it hears nothing from for 1.5 keep-alives (1.5 s here).
  o.keep_alive = 1s;
  o.keep_alive_check = 100ms;
  o.ping_timeout = 700ms;
  Client cli(o);
  ASSERT_EQ(cli.connect().wait(), std::nullopt);
  std::this_thread::sleep_for(3500ms);
  EXPECT_EQ(cli.publish("idle/check", "still here").wait(), std::nullopt);
  auto lines = sub.Lines(1, 10s);
  EXPECT_EQ(lines, std::vector<std::string>{"idle/check still here"});

  const std::string log = broker.Log();
  EXPECT_GE(Occurrences(log, "Received PINGREQ from gw-idle"), 2u) << log;
  EXPECT_EQ(log.find("as gw-idle"), log.rfind("as gw-idle")) << "reconnected:\n" << log;
  EXPECT_EQ(log.find("gw-idle has exceeded timeout"), std::string::npos) << log;
}

TEST(ClientMosquitto, ReconnectsAfterTheBrokerRestarts) {
  testkit::Mosquitto broker;
  Options o = ShortOptions(broker.port(), "gw-restart");
  o.backoff_min = 100ms;
  o.backoff_max = 400ms;
  Client cli(o);
  ASSERT_EQ(cli.connect().wait(), std::nullopt);
  EXPECT_EQ(cli.publish("r/1", "before").wait(), std::nullopt);

  broker.Stop();
  std::this_thread::sleep_for(100ms);  // the client has seen the end of the stream
  // While the broker is away publishes complete without error (QoS 0: dropped).
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(cli.publish("r/1", "away").wait(), std::nullopt);
    std::this_thread::sleep_for(50ms);
  }
  broker.Restart();
  testkit::Subscriber sub(broker.port());
  // Back on the same level without fall-back, and data flows again.
  ASSERT_TRUE(Eventually(
      [&] {
        EXPECT_EQ(cli.publish("r/1", "after").wait(), std::nullopt);
        return !sub.Lines(1, 50ms).empty();
      },
      10s));
  EXPECT_EQ(sub.Lines(1, 0ms).front(), "r/1 after");
  EXPECT_THAT(broker.Log(), HasSubstr("as gw-restart (p2, c1, k30)"));
}

TEST(ClientMosquitto, RefusedOnBothLevelsGivesTheLastRefusal) {
  // An empty password file: every CONNECT without credentials is refused with code 5.
  testkit::Mosquitto broker(
      testkit::MosquittoOptions().Conf("allow_anonymous false\npassword_file /dev/null"));
  Client cli(ShortOptions(broker.port(), "gw-refused"));
  EXPECT_EQ(cli.connect().wait(), "not Authorized");
  const std::string log = broker.Log();
  std::size_t refusals = 0;
  for (auto at = log.find("(0, 5)"); at != std::string::npos; at = log.find("(0, 5)", at + 1)) {
    ++refusals;
  }
  EXPECT_EQ(refusals, 2u) << log;  // 3.1.1, then 3.1
  EXPECT_EQ(cli.publish("t", "x").wait(), "not Connected");
}

// Two sites with one client id: the broker closes the older session whenever the other one
// connects. Each loss soon after acceptance counts as a failed attempt, so the two back off
// instead of taking the session from each other without a pause.
TEST(ClientMosquitto, TwoClientsWithOneIdBackOffInsteadOfStorming) {
  testkit::Mosquitto broker;
  Options o = ShortOptions(broker.port(), "gw-twin");
  o.backoff_min = 100ms;
  o.backoff_max = 800ms;
  Events first_events, second_events;
  Options first_options = o, second_options = o;
  first_options.on_event = first_events.Sink();
  second_options.on_event = second_events.Sink();
  Client first(first_options);
  ASSERT_EQ(first.connect().wait(), std::nullopt);
  Client second(second_options);
  ASSERT_EQ(second.connect().wait(), std::nullopt);
  std::this_thread::sleep_for(3s);

  const std::string log = broker.Log();
  const std::size_t connects = Occurrences(log, " as gw-twin ");
  // 100, 200, 400, 800, 800 ms... for each: a few dozen at most in 3 s, not hundreds.
  EXPECT_GE(connects, 4u) << log;
  EXPECT_LE(connects, 30u) << log;
  // The waits each one announced after its losses grow from the first step to the cap.
  for (const Events* events : {&first_events, &second_events}) {
    const auto lost = events->of(SessionEvent::Kind::kLost);
    ASSERT_GE(lost.size(), 2u);
    EXPECT_LE(lost.front().wait_ms, 120 + 20);
    long longest = 0;
    for (const auto& e : lost) {
      EXPECT_THAT(e.cause, HasSubstr(Where(broker.port())));
      EXPECT_LE(e.wait_ms, 800 + 20);
      longest = std::max(longest, e.wait_ms);
    }
    EXPECT_GE(longest, 320 - 20);
  }
}

TEST(ClientMosquitto, OnTheCallersLoopWithAwaitablePublishes) {
  testkit::Mosquitto broker;
  testkit::Subscriber sub(broker.port());
  asio::io_context io;
  std::vector<SessionEvent::Kind> events;
  Options o = ShortOptions(broker.port(), "gw-loop");
  o.on_event = [&](const SessionEvent& e) { events.push_back(e.kind); };
  Client cli(io.get_executor(), o);
  const Topic topic("loop/t");
  const Topic bad("loop/#");
  std::vector<std::optional<std::string>> outcomes;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        outcomes.push_back(co_await cli.async_publish(topic, "before"));
        outcomes.push_back(co_await cli.async_connect());
        for (int i = 0; i < 100; ++i) {
          outcomes.push_back(co_await cli.async_publish(topic, std::to_string(i)));
        }
        outcomes.push_back(co_await cli.async_publish(bad, "x"));
        co_await cli.async_disconnect(250ms);
        outcomes.push_back(co_await cli.async_publish(topic, "late"));
      },
      asio::detached);
  io.run();  // returns once the client has nothing left to do on it

  ASSERT_EQ(outcomes.size(), 104u);
  EXPECT_EQ(outcomes[0], "not Connected");
  for (int i = 1; i <= 101; ++i) EXPECT_EQ(outcomes[i], std::nullopt) << i;
  EXPECT_EQ(outcomes[102], "cannot publish: wildcard character in topic \"loop/#\"");
  EXPECT_EQ(outcomes[103], "not Connected");
  EXPECT_EQ(bad.error(), "wildcard character in topic \"loop/#\"");
  EXPECT_EQ(events, std::vector<SessionEvent::Kind>{SessionEvent::Kind::kConnected});
  const auto lines = sub.Lines(100, 10s);
  ASSERT_EQ(lines.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(lines[i], "loop/t " + std::to_string(i));
}

// ---- A dialer and a stream that complete without suspending ----

// Each outcome comes inside the call that asked for it, so the client must not hand it to the
// session there. The first connection's CONNACK sets a reserved flag bit (malformed under
// 3.1.1); the fall-back connection ends at once: no connection was ever accepted. With reads
// that complete at once, and with reads that wait for the loop.
TEST(ClientAtOnce, MalformedConnackThenEndOfStreamFailsTheConnect) {
  for (const bool reads_suspend : {false, true}) {
    SCOPED_TRACE(reads_suspend ? "reads suspend" : "reads complete at once");
    auto dialer = std::make_shared<testkit::MemoryDialer>();
    const auto first = dialer->Add({{0x20, 0x02, 0x02, 0x00}}, false, reads_suspend);
    const auto fallback = dialer->Add({}, true, reads_suspend);
    asio::io_context io;
    Options o = ShortOptions(1883);
    o.dialer = dialer;
    Client cli(io.get_executor(), o);
    std::optional<std::string> connected = "(not done)", published = "(not done)";
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          connected = co_await cli.async_connect();
          published = co_await cli.async_publish(Topic("t"), "x");
          co_await cli.async_disconnect(0ms);
        },
        asio::detached);
    io.run();

    EXPECT_EQ(connected,
              "network Error : connection closed by " + Where(1883) + " before CONNACK (EOF)");
    EXPECT_EQ(published, "not Connected");
    // Each connection carried its CONNECT and nothing else.
    ASSERT_EQ(dialer->all().size(), 2u);
    for (const auto& conn : dialer->all()) {
      const auto& out = conn->from_client;
      ASSERT_GE(out.size(), 2u);
      EXPECT_EQ(out[0], 0x10);
      EXPECT_EQ(out.size(), 2u + out[1]);
      EXPECT_TRUE(conn->closed);
    }
    ASSERT_TRUE(testkit::ParseConnect(first->from_client) &&
                testkit::ParseConnect(fallback->from_client));
    EXPECT_EQ(testkit::ParseConnect(first->from_client)->level, 4);
    EXPECT_EQ(testkit::ParseConnect(fallback->from_client)->level, 3);
  }
}

// ---- The client's time limits, on a clock the test moves ----

// A client on io with brokers held in memory and time that only the test moves: the gateway's
// own timings (30 s keep-alive checked every 5 s, 10 s ping time-out, 30 s limits).
struct OnManualTime {
  OnManualTime() { Start(dialer); }
  // The client's disconnect at destruction runs on the loop and stops its timers, whose waits
  // the clock would otherwise keep.
  ~OnManualTime() {
    client.reset();
    testkit::ManualTime::Settle(io);
  }
  void Spawn(std::function<asio::awaitable<void>()> f) {
    asio::co_spawn(io, std::move(f), asio::detached);
    testkit::ManualTime::Settle(io);
  }
  void Advance(std::chrono::milliseconds d) { time->Advance(io, d); }
  void Settle() { testkit::ManualTime::Settle(io); }

  asio::io_context io;
  std::shared_ptr<testkit::MemoryDialer> dialer = std::make_shared<testkit::MemoryDialer>();
  std::shared_ptr<testkit::ManualTime> time = std::make_shared<testkit::ManualTime>();
  Events events;
  std::optional<Client> client;

 protected:
  struct Later {};
  explicit OnManualTime(Later) {}
  void Start(std::shared_ptr<mqtt::Dialer> d, const std::function<void(Options&)>& tweak = {}) {
    Options o;
    o.host = "broker";
    o.client_id = "gw-time";
    o.dialer = std::move(d);
    o.time = time;
    o.on_event = events.Sink();
    if (tweak) tweak(o);
    client.emplace(io.get_executor(), o);
  }
};

// The same, with the scripted broker as the client's dialer.
struct OnScriptedBroker : OnManualTime {
  explicit OnScriptedBroker(testkit::ScriptedBroker::ScriptFor scripts,
                            const std::function<void(Options&)>& tweak = {})
      : OnManualTime(Later{}),
        broker(std::make_shared<testkit::ScriptedBroker>(time, std::move(scripts))) {
    Start(broker, tweak);
  }
  // The same script for every dial.
  explicit OnScriptedBroker(const BrokerScript& script,
                            const std::function<void(Options&)>& tweak = {})
      : OnScriptedBroker([script](int) { return script; }, tweak) {}
  // The wait the client announced after its last loss or failed attempt.
  std::chrono::milliseconds NextAttemptIn() const {
    const auto all = events.all();
    return all.empty() ? 0ms : std::chrono::milliseconds(all.back().wait_ms);
  }

  std::shared_ptr<testkit::ScriptedBroker> broker;
};

TEST(ClientTime, ConnectTimeOutEndsEachLevelsAttempt) {
  OnManualTime t;
  const auto first = t.dialer->Add({}, false);  // both silent after the CONNECT
  const auto second = t.dialer->Add({}, false);
  std::optional<std::string> outcome = "(not done)";
  t.Spawn([&]() -> asio::awaitable<void> { outcome = co_await t.client->async_connect(); });
  t.Advance(29'999ms);
  EXPECT_EQ(outcome, "(not done)");
  EXPECT_TRUE(second->from_client.empty());
  t.Advance(1ms);  // the 3.1.1 attempt's limit: the 3.1 one starts at once
  EXPECT_TRUE(first->closed);
  ASSERT_TRUE(testkit::ParseConnect(second->from_client));
  EXPECT_EQ(testkit::ParseConnect(second->from_client)->level, 3);
  t.Advance(30s);
  EXPECT_EQ(outcome, "network Error : no CONNACK from broker:8883 within 30 s");
  EXPECT_TRUE(second->closed);
  const auto failed = t.events.of(SessionEvent::Kind::kAttemptFailed);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_GE(failed[0].wait_ms, 800);  // the first back-off step, 1 s +- 20 %
  EXPECT_LE(failed[0].wait_ms, 1200);
}

TEST(ClientTime, UnansweredPingLosesTheConnection) {
  OnManualTime t;
  const auto conn = t.dialer->Add({{0x20, 0x02, 0x00, 0x00}}, false);  // accepted, then silent
  std::optional<std::string> outcome = "(not done)";
  t.Spawn([&]() -> asio::awaitable<void> { outcome = co_await t.client->async_connect(); });
  ASSERT_EQ(outcome, std::nullopt);
  const std::size_t connect_size = conn->from_client.size();
  t.Advance(29s);
  EXPECT_EQ(conn->from_client.size(), connect_size);
  t.Advance(1s);  // 30 s without traffic: a PINGREQ
  EXPECT_EQ(Packet(conn->from_client.begin() + static_cast<std::ptrdiff_t>(connect_size),
                   conn->from_client.end()),
            Bytes({0xC0, 0x00}));
  t.Advance(9s);
  EXPECT_FALSE(conn->closed);
  t.Advance(1s);  // 10 s after the ping was due: lost
  EXPECT_TRUE(conn->closed);
  const auto lost = t.events.of(SessionEvent::Kind::kLost);
  ASSERT_EQ(lost.size(), 1u);
  EXPECT_EQ(lost[0].cause, "no PINGRESP from broker:8883 within 10 s");
}

// A broker that stops reading: the publish being written waits for the writer, the next one is
// broken by the hand-over time-out, and disconnect is bounded by its quiesce time.
TEST(ClientTime, PublishNotTakenInTimeAndDisconnectWithAWriteStuck) {
  OnManualTime t;
  const auto conn = t.dialer->Add({{0x20, 0x02, 0x00, 0x00}}, false);
  conn->reads_stop_after = 64;  // the CONNECT, and a little more
  std::optional<std::string> connected = "(not done)", stuck = "(not done)", queued = "(not done)";
  bool stopped = false;
  const Topic topic("t");
  t.Spawn([&]() -> asio::awaitable<void> { connected = co_await t.client->async_connect(); });
  ASSERT_EQ(connected, std::nullopt);
  t.Spawn([&]() -> asio::awaitable<void> {
    stuck = co_await t.client->async_publish(topic, std::string(1000, 'x'));
  });
  t.Spawn([&]() -> asio::awaitable<void> {
    queued = co_await t.client->async_publish(topic, "small");
  });
  t.Advance(29'999ms);
  EXPECT_EQ(queued, "(not done)");
  t.Advance(1ms);
  EXPECT_EQ(queued, "publish was broken by timeout");
  EXPECT_EQ(stuck, "(not done)");  // taken by the writer: waits for the write
  t.Spawn([&]() -> asio::awaitable<void> {
    co_await t.client->async_disconnect(200ms);
    stopped = true;
  });
  t.Advance(199ms);
  EXPECT_FALSE(stopped);
  t.Advance(1ms);
  EXPECT_TRUE(stopped);
  EXPECT_EQ(stuck, "disconnected before the message was written to broker:8883");
  EXPECT_TRUE(conn->closed);
}

// A first connect() that failed on both levels is retried in the background after the
// back-off (1 s, then 2 s, each +- 20 %), on 3.1.1 first each time.
TEST(ClientTime, FailedFirstConnectionIsRetriedInTheBackground) {
  OnManualTime t;
  std::vector<std::shared_ptr<testkit::MemoryConn>> conns;
  for (int i = 0; i < 4; ++i) conns.push_back(t.dialer->Add({{0x20, 0x02, 0x00, 0x05}}, false));
  conns.push_back(t.dialer->Add({{0x20, 0x02, 0x00, 0x00}}, false));
  std::optional<std::string> connected = "(not done)", early = "(not done)", late = "(not done)";
  const Topic topic("t");
  t.Spawn([&]() -> asio::awaitable<void> {
    connected = co_await t.client->async_connect();
    early = co_await t.client->async_publish(topic, "x");
  });
  EXPECT_EQ(connected, "not Authorized");
  EXPECT_EQ(early, "not Connected");
  t.Advance(799ms);
  EXPECT_TRUE(conns[2]->from_client.empty());
  t.Advance(401ms);  // the first wait has passed: both levels again
  EXPECT_TRUE(conns[3]->closed);
  t.Advance(1199ms);  // 1999 ms: the second wait is at least 1600 ms after the first's 800
  EXPECT_TRUE(conns[4]->from_client.empty());
  t.Advance(1601ms);  // 3600 ms: at the latest 1200 + 2400
  std::vector<int> levels;
  for (const auto& c : conns) {
    const auto connect = testkit::ParseConnect(c->from_client);
    levels.push_back(connect ? connect->level : -1);
  }
  EXPECT_EQ(levels, (std::vector<int>{4, 3, 4, 3, 4}));
  t.Spawn(
      [&]() -> asio::awaitable<void> { late = co_await t.client->async_publish(topic, "late"); });
  EXPECT_EQ(late, std::nullopt);
  EXPECT_EQ(conns[4]->from_client.back(), 'e');  // the PUBLISH went out on the accepted one
  EXPECT_EQ(t.events.of(SessionEvent::Kind::kConnected).size(), 1u);
}

// ---- Against a scripted broker: the first connection and the 3.1 fall-back ----

// What the scripted broker does with one CONNECT.
struct Reply {
  enum Kind { kCode, kClose, kBytes } kind;
  int code = 0;
  Packet bytes;
};
Reply Code(int c) {
  return {Reply::kCode, c, {}};
}
Reply CloseIt() {
  return {Reply::kClose, 0, {}};
}
Reply Send(Packet p) {
  return {Reply::kBytes, 0, std::move(p)};
}

TEST(ClientFallback, FirstAttemptOutcomes) {
  struct Case {
    const char* name;
    Reply level4;
    std::optional<Reply> level3;       // none: no 3.1 attempt expected
    std::optional<std::string> error;  // the broker is broker:8883
  };
  const Case cases[] = {
      {"accepted at once", Code(0), std::nullopt, std::nullopt},
      {"refused, then accepted on 3.1", Code(1), Code(0), std::nullopt},
      {"socket closed on the unknown level, then 3.1", CloseIt(), Code(0), std::nullopt},
      {"refused twice: the 3.1 refusal", Code(1), Code(5), "not Authorized"},
      {"refused, then identifier rejected", Code(3), Code(2), "identifier rejected"},
      {"closed, then bad user name", CloseIt(), Code(4), "bad user name or password"},
      {"refused, then closed", Code(5), CloseIt(),
       "network Error : connection closed by broker:8883 before CONNACK (EOF)"},
      {"unknown return code, then server unavailable", Code(7), Code(3), "server Unavailable"},
      {"refused, then unknown return code", Code(1), Code(9),
       "network Error : unknown CONNACK return code 9 from broker:8883"},
      {"refused, then a PINGRESP instead of CONNACK", Code(1), Send({0xD0, 0x00}),
       "network Error : unexpected PINGRESP packet from broker:8883 before CONNACK"},
      {"refused, then a malformed CONNACK", Code(1), Send({0x20, 0x03, 0x00, 0x00, 0x00}),
       "network Error : malformed packet from broker:8883 before CONNACK"},
      {"refused, then a PUBLISH", Code(1), Send({0x30, 0x80, 0x80, 0x01}),
       "network Error : unexpected PUBLISH packet from broker:8883 before CONNACK"},
  };
  // A broker connection held in memory that gives the reply to its CONNECT.
  auto add = [](testkit::MemoryDialer& dialer, const Reply& r) {
    switch (r.kind) {
      case Reply::kCode:
        return dialer.Add({Connack(static_cast<std::uint8_t>(r.code))}, false);
      case Reply::kBytes:
        return dialer.Add({r.bytes}, false);
      case Reply::kClose:
        break;
    }
    return dialer.Add({}, true);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OnManualTime t;
    std::vector<std::shared_ptr<testkit::MemoryConn>> conns{add(*t.dialer, c.level4)};
    if (c.level3) conns.push_back(add(*t.dialer, *c.level3));
    std::optional<std::string> connected = "(not done)", published = "(not done)";
    t.Spawn([&]() -> asio::awaitable<void> {
      connected = co_await t.client->async_connect();
      published = co_await t.client->async_publish(Topic("a/b"), "x");
    });
    EXPECT_EQ(connected, c.error);
    std::vector<int> levels;
    for (const auto& conn : conns) {
      // The CONNECT alone: a short one, with a one-byte length.
      const auto& out = conn->from_client;
      const auto connect =
          out.size() < 2
              ? std::nullopt
              : testkit::ParseConnect(Packet(
                    out.begin(), out.begin() + std::min<std::size_t>(out.size(), 2u + out[1])));
      levels.push_back(connect ? connect->level : -1);
    }
    EXPECT_EQ(levels, c.level3 ? (std::vector<int>{4, 3}) : std::vector<int>{4});
    if (c.error) {
      EXPECT_EQ(published, "not Connected");
      for (const auto& conn : conns) EXPECT_TRUE(conn->closed);
    } else {
      EXPECT_EQ(published, std::nullopt);
      EXPECT_EQ(conns.back()->from_client.back(), 'x');  // the PUBLISH, on the accepted one
    }
  }
}

TEST(ClientFallback, ConnectBytesOfBothLevels) {
  OnScriptedBroker t(
      [](int i) {
        return i == 0 ? BrokerScript().ExpectConnect(4).Reply(Connack(1))
                      : BrokerScript().ExpectConnect(3).Reply(Connack(0)).Record();
      },
      [](Options& o) { o.client_id = "gw-7"; });
  std::optional<std::string> connected = "(not done)";
  t.Spawn([&]() -> asio::awaitable<void> { connected = co_await t.client->async_connect(); });
  ASSERT_EQ(connected, std::nullopt);
  const auto& conns = t.broker->conns();
  ASSERT_EQ(conns.size(), 2u);
  // Clean session, keep-alive 30 s, no will, no user name, no password.
  EXPECT_EQ(conns[0]->packets().at(0),
            Bytes({0x10, 16, 0, 4, 'M', 'Q', 'T', 'T', 4, 0x02, 0, 30, 0, 4}, "gw-7"));
  EXPECT_EQ(conns[1]->packets().at(0),
            Bytes({0x10, 18, 0, 6, 'M', 'Q', 'I', 's', 'd', 'p', 3, 0x02, 0, 30, 0, 4}, "gw-7"));
  EXPECT_TRUE(conns[0]->closed());
  EXPECT_THAT(t.broker->failures(), IsEmpty());
}

// The level a broker accepted is the one of every later connection: no 3.1.1 attempt first,
// and no fall-back.
TEST(ClientFallback, AcceptedLevelIsKeptForReconnections) {
  OnScriptedBroker t([](int i) {
    switch (i) {
      case 0:  // closes on level 4: the 3.1 fall-back follows
        return BrokerScript().ExpectConnect(4);
      case 1:  // accepted, then closed after the first PUBLISH
        return BrokerScript().ExpectConnect(3).Reply(Connack(0)).Expect(testkit::kPublish);
      default:
        return BrokerScript().ExpectConnect(3).Reply(Connack(0)).Record();
    }
  });
  const Topic topic("t");
  std::optional<std::string> connected = "(not done)", first = "(not done)", later = "(not done)";
  t.Spawn([&]() -> asio::awaitable<void> {
    connected = co_await t.client->async_connect();
    first = co_await t.client->async_publish(topic, "first");
  });
  ASSERT_EQ(connected, std::nullopt);
  EXPECT_EQ(first, std::nullopt);
  ASSERT_EQ(t.events.of(SessionEvent::Kind::kLost).size(), 1u);
  t.Advance(t.NextAttemptIn());
  t.Spawn([&]() -> asio::awaitable<void> {
    later = co_await t.client->async_publish(topic, "on 3.1");
  });
  EXPECT_EQ(later, std::nullopt);
  EXPECT_EQ(t.broker->levels(), (std::vector<int>{4, 3, 3}));
  EXPECT_EQ(t.broker->conns().at(2)->payloads(), std::vector<std::string>{"on 3.1"});
  EXPECT_THAT(t.broker->failures(), IsEmpty());
}

// A dial that fails made no connection: no 3.1 attempt, the back-off, and the next attempt on
// 3.1.1 again once it has passed.
TEST(ClientFallback, NoFallbackWhenTheConnectionCannotBeMade) {
  OnScriptedBroker t(BrokerScript().DialFails("dial tcp broker:8883: connect: connection refused"));
  std::optional<std::string> connected = "(not done)", published = "(not done)";
  t.Spawn([&]() -> asio::awaitable<void> {
    connected = co_await t.client->async_connect();
    published = co_await t.client->async_publish(Topic("t"), "x");
  });
  EXPECT_EQ(connected, "network Error : dial tcp broker:8883: connect: connection refused");
  EXPECT_EQ(published, "not Connected");
  EXPECT_EQ(t.broker->dials(), 1);
  const auto wait = t.NextAttemptIn();
  t.Advance(wait - 1ms);
  EXPECT_EQ(t.broker->dials(), 1);
  t.Advance(1ms);
  EXPECT_EQ(t.broker->dials(), 2);
}

TEST(ClientFallback, EmptyHostFailsTheAttempt) {
  OnScriptedBroker t(BrokerScript().Record(), [](Options& o) { o.host.clear(); });
  std::optional<std::string> connected = "(not done)";
  t.Spawn([&]() -> asio::awaitable<void> { connected = co_await t.client->async_connect(); });
  EXPECT_EQ(connected, "network Error : no broker host set");
  EXPECT_EQ(t.broker->dials(), 0);
}

// ---- Connect time-out: the whole attempt ----

TEST(ClientConnectTimeout, DialAndExchangeShareOneLimit) {
  // Each part alone fits in the limit, both together do not; on each level.
  OnScriptedBroker t(
      BrokerScript().DialTakes(250ms).Expect(testkit::kConnect).Reply(Connack(0), 250ms).Record(),
      [](Options& o) { o.connect_timeout = 400ms; });
  std::optional<std::string> connected = "(not done)";
  t.Spawn([&]() -> asio::awaitable<void> { connected = co_await t.client->async_connect(); });
  t.Advance(399ms);
  ASSERT_EQ(t.broker->conns().size(), 1u);
  EXPECT_FALSE(t.broker->conns()[0]->closed());
  t.Advance(1ms);  // the 3.1.1 attempt's limit: the 3.1 one starts at once
  EXPECT_TRUE(t.broker->conns()[0]->closed());
  EXPECT_EQ(t.broker->dials(), 2);
  t.Advance(399ms);
  EXPECT_EQ(connected, "(not done)");
  t.Advance(1ms);
  EXPECT_EQ(connected, "network Error : no CONNACK from broker:8883 within 400 ms");
  EXPECT_EQ(t.broker->levels(), (std::vector<int>{4, 3}));
  EXPECT_TRUE(t.broker->conns()[1]->closed());
  EXPECT_THAT(t.broker->failures(), IsEmpty());
}

TEST(ClientConnectTimeout, DialThatNeverEnds) {
  OnScriptedBroker t(BrokerScript().DialNeverEnds(), [](Options& o) { o.connect_timeout = 200ms; });
  std::optional<std::string> connected = "(not done)";
  t.Spawn([&]() -> asio::awaitable<void> { connected = co_await t.client->async_connect(); });
  t.Advance(199ms);
  EXPECT_EQ(connected, "(not done)");
  EXPECT_EQ(t.broker->given_up(), 0);
  t.Advance(1ms);
  EXPECT_EQ(connected, "network Error : no connection to broker:8883 within 200 ms");
  EXPECT_EQ(t.broker->dials(), 1);  // a dial that fails is not retried on 3.1
  EXPECT_EQ(t.broker->given_up(), 1);
}

// ---- Publish in each phase, through the calls for other threads ----

TEST(ClientPublish, BeforeAnyConnection) {
  OnScriptedBroker t(BrokerScript().DialFails("dial tcp broker:8883: connect: connection refused"));
  auto before = t.client->publish("t", "x");
  EXPECT_TRUE(before.ready());
  EXPECT_EQ(before.wait(), "not Connected");
  auto connected = t.client->connect();
  t.Settle();
  ASSERT_TRUE(connected.ready());
  EXPECT_TRUE(connected.wait().has_value());
  auto after = t.client->publish("t", "x");
  EXPECT_TRUE(after.ready());
  EXPECT_EQ(after.wait(), "not Connected");
}

TEST(ClientPublish, WhileReconnectingIsDroppedAtOnce) {
  OnScriptedBroker t([](int i) {
    if (i == 0) {  // accepted, then closed after the first PUBLISH
      return BrokerScript().Expect(testkit::kConnect).Reply(Connack(0)).Expect(testkit::kPublish);
    }
    // The client waits in CONNECT for a while.
    return BrokerScript().Expect(testkit::kConnect).Reply(Connack(0), 5s).Record();
  });
  auto connected = t.client->connect();
  t.Settle();
  ASSERT_TRUE(connected.ready());
  ASSERT_EQ(connected.wait(), std::nullopt);
  auto before = t.client->publish("t", "before");
  t.Settle();
  ASSERT_TRUE(before.ready());
  EXPECT_EQ(before.wait(), std::nullopt);
  ASSERT_EQ(t.events.of(SessionEvent::Kind::kLost).size(), 1u);

  t.Advance(t.NextAttemptIn());
  ASSERT_EQ(t.broker->conns().size(), 2u);
  ASSERT_TRUE(t.broker->conns()[1]->connect());
  auto during = t.client->publish("t", "during");
  EXPECT_TRUE(during.ready());  // at once, not after the reconnection
  EXPECT_EQ(during.wait(), std::nullopt);

  t.Advance(5s);
  auto after = t.client->publish("t", "after");
  t.Settle();
  ASSERT_TRUE(after.ready());
  EXPECT_EQ(after.wait(), std::nullopt);
  EXPECT_EQ(t.broker->conns()[0]->payloads(), std::vector<std::string>{"before"});
  EXPECT_EQ(t.broker->conns()[1]->payloads(), std::vector<std::string>{"after"});
  EXPECT_THAT(t.broker->failures(), IsEmpty());
}

TEST(ClientPublish, WriteErrorCompletesThePublishWithIt) {
  OnScriptedBroker t([](int i) {
    if (i > 0) return BrokerScript().Expect(testkit::kConnect).Record();
    // Reset while the client's write is stuck.
    return BrokerScript().Expect(testkit::kConnect).Reply(Connack(0)).StopReading().Reset(300ms);
  });
  std::optional<std::string> connected = "(not done)", published = "(not done)";
  t.Spawn([&]() -> asio::awaitable<void> {
    connected = co_await t.client->async_connect();
    published = co_await t.client->async_publish(Topic("t"), std::string(100'000, 'x'));
  });
  ASSERT_EQ(connected, std::nullopt);
  t.Advance(299ms);
  EXPECT_EQ(published, "(not done)");
  t.Advance(1ms);
  EXPECT_EQ(published, "write to broker:8883: connection reset by peer");
  const auto lost = t.events.of(SessionEvent::Kind::kLost);
  ASSERT_EQ(lost.size(), 1u);
  EXPECT_EQ(lost[0].cause, "write to broker:8883: connection reset by peer");
}

TEST(ClientPublish, TopicsTheProtocolForbidsFailAtOnce) {
  OnScriptedBroker t(BrokerScript().Record());
  EXPECT_EQ(t.client->publish("a/+/b", "x").wait(),
            "cannot publish: wildcard character in topic \"a/+/b\"");
  EXPECT_EQ(t.client->publish("", "x").wait(), "cannot publish: empty topic");
  EXPECT_EQ(t.broker->dials(), 0);
}

// ---- Disconnect and destruction ----

// The script of a broker that accepts and then only records.
BrokerScript Accepting() {
  return BrokerScript().Expect(testkit::kConnect).Reply(Connack(0)).Record();
}

TEST(ClientDisconnect, WritesWhatWasHandedOverThenDisconnect) {
  OnScriptedBroker t(Accepting());
  auto connected = t.client->connect();
  t.Settle();
  ASSERT_EQ(connected.wait(), std::nullopt);
  std::vector<Completion> pending;
  for (int i = 0; i < 50; ++i) pending.push_back(t.client->publish("t", std::to_string(i)));
  auto disconnected = t.client->disconnect(2s);
  t.Settle();  // no time needed: the broker takes everything at once
  ASSERT_TRUE(disconnected.ready());
  EXPECT_EQ(disconnected.wait(), std::nullopt);
  for (auto& p : pending) {
    EXPECT_TRUE(p.ready());
    EXPECT_EQ(p.wait(), std::nullopt);
  }
  const auto& conn = *t.broker->conns().at(0);
  const auto& packets = conn.packets();
  ASSERT_EQ(packets.size(), 52u);  // CONNECT, 50 PUBLISH, DISCONNECT
  EXPECT_EQ(packets.back(), Bytes({0xE0, 0x00}));
  const auto payloads = conn.payloads();
  ASSERT_EQ(payloads.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(payloads[i], std::to_string(i));
  EXPECT_TRUE(conn.closed());
}

// Disconnect ends whatever the client waits on at once, without time passing, and no attempt
// follows: in the back-off, in the CONNECT exchange, in a dial.
TEST(ClientDisconnect, EndsTheWaitItFinds) {
  struct Case {
    const char* name;
    BrokerScript script;
    std::optional<std::string> connect_outcome;  // of the connect() under way
  };
  const std::string stopped =
      "network Error : connection attempt to broker:8883 stopped by disconnect";
  const Case cases[] = {
      {"back-off", BrokerScript().DialFails("dial tcp broker:8883: connect: connection refused"),
       "network Error : dial tcp broker:8883: connect: connection refused"},
      {"CONNECT exchange", BrokerScript().Expect(testkit::kConnect).Record(), stopped},
      {"dial", BrokerScript().DialNeverEnds(), stopped},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OnScriptedBroker t(c.script);
    auto connecting = t.client->connect();
    t.Settle();
    ASSERT_EQ(t.broker->dials(), 1);
    auto disconnected = t.client->disconnect(250ms);
    t.Settle();
    ASSERT_TRUE(disconnected.ready());
    EXPECT_EQ(disconnected.wait(), std::nullopt);
    ASSERT_TRUE(connecting.ready());
    EXPECT_EQ(connecting.wait(), c.connect_outcome);
    for (const auto& conn : t.broker->conns()) EXPECT_TRUE(conn->closed());
    EXPECT_EQ(t.broker->given_up(), c.name == std::string("dial") ? 1 : 0);
    EXPECT_EQ(t.time->waiting(), 0u);  // no timer left
    t.Advance(20min);
    EXPECT_EQ(t.broker->dials(), 1);  // no retry, no 3.1 attempt after a stop
    // Again: nothing to do; and nothing starts any more.
    EXPECT_EQ(t.client->disconnect(250ms).wait(), std::nullopt);
    EXPECT_EQ(t.client->connect().wait(), "not Connected");
  }
}

// Brings a client into some state, with until(c) run the loop until c has its outcome: the
// completions it has given meanwhile.
using Until = std::function<void(const Completion&)>;
using Reach = std::function<std::vector<Completion>(Client&, const Until&)>;

struct DestructionCase {
  const char* name;
  BrokerScript script;
  Reach reach;
  std::size_t under_way;  // of its completions, those still without an outcome once there
};

std::vector<DestructionCase> DestructionCases() {
  const Reach connect = [](Client& cli, const Until&) {
    return std::vector<Completion>{cli.connect()};
  };
  return {
      {"never connected", Accepting(),
       [](Client&, const Until&) { return std::vector<Completion>{}; }, 0},
      {"dialling", BrokerScript().DialNeverEnds(), connect, 1},
      {"in the CONNECT exchange", BrokerScript().Expect(testkit::kConnect).Record(), connect, 1},
      {"in back-off", BrokerScript().DialFails("refused"),
       [](Client& cli, const Until& until) {
         const std::vector<Completion> out{cli.connect()};
         until(out.back());
         return out;
       },
       0},
      {"connected with a stuck write and a queued publish",
       BrokerScript().Expect(testkit::kConnect).Reply(Connack(0)).StopReading(),
       [](Client& cli, const Until& until) {
         std::vector<Completion> out{cli.connect()};
         until(out.back());
         out.push_back(cli.publish("t", std::string(100'000, 'x')));
         out.push_back(cli.publish("t", "queued"));
         return out;
       },
       2},
  };
}

// On the test's loop: the state is reached with the loop run in between, and once the client is
// gone its end runs there without time passing: every completion has fired, nothing is left to
// run or waiting on the clock, every connection and dial has been closed or given up.
TEST(ClientDestruction, CleanAndPromptInEveryState) {
  for (const auto& c : DestructionCases()) {
    SCOPED_TRACE(c.name);
    OnScriptedBroker t(c.script);
    const auto pending = c.reach(*t.client, [&](const Completion& p) {
      t.Settle();
      ASSERT_TRUE(p.ready());
    });
    t.Settle();
    EXPECT_EQ(std::count_if(pending.begin(), pending.end(),
                            [](const Completion& p) { return !p.ready(); }),
              static_cast<std::ptrdiff_t>(c.under_way));
    t.client.reset();
    t.Settle();
    for (auto& p : pending) EXPECT_TRUE(p.ready());
    EXPECT_TRUE(t.io.stopped());  // no handler and no operation left
    EXPECT_EQ(t.time->waiting(), 0u);
    for (const auto& conn : t.broker->conns()) EXPECT_TRUE(conn->closed());
    if (c.name == std::string("dialling")) {
      EXPECT_EQ(t.broker->given_up(), 1);
    }
  }
}

// With a loop of its own: the destructor joins that loop's thread, which needs no time to pass
// either (the clock is never moved: a wait on it would never end).
TEST(ClientDestruction, CleanAndPromptOnALoopOfItsOwn) {
  for (const auto& c : DestructionCases()) {
    SCOPED_TRACE(c.name);
    const auto time = std::make_shared<testkit::ManualTime>();
    const auto broker = std::make_shared<testkit::ScriptedBroker>(time, c.script);
    Options o;
    o.host = "broker";
    o.client_id = "gw-own";
    o.dialer = broker;
    o.time = time;
    std::vector<Completion> pending;
    {
      Client cli(o);
      pending = c.reach(cli, [](const Completion& p) { p.wait(); });
    }
    for (auto& p : pending) EXPECT_TRUE(p.ready());
    // The loop's thread has ended: what it did is there to read.
    EXPECT_EQ(time->waiting(), 0u);
    for (const auto& conn : broker->conns()) EXPECT_TRUE(conn->closed());
  }
}

TEST(ClientConnect, AgainWhileConnectedCompletesAtOnce) {
  OnScriptedBroker t(Accepting());
  auto connected = t.client->connect();
  t.Settle();
  ASSERT_EQ(connected.wait(), std::nullopt);
  auto again = t.client->connect();
  EXPECT_TRUE(again.ready());
  EXPECT_EQ(again.wait(), std::nullopt);
  EXPECT_EQ(t.broker->dials(), 1);
}

// ---- On the caller's executor ----

// Each phase's rule, as the gateway's receive task sees it from a coroutine on the loop.
TEST(ClientOnALoop, PublishInEachPhase) {
  OnScriptedBroker t([](int i) {
    if (i == 0) {  // accepted, then closed after the first PUBLISH
      return BrokerScript().Expect(testkit::kConnect).Reply(Connack(0)).Expect(testkit::kPublish);
    }
    return BrokerScript().Expect(testkit::kConnect).Reply(Connack(0), 5s).Record();
  });
  const Topic topic("a/b");
  std::vector<std::optional<std::string>> outcomes;
  t.Spawn([&]() -> asio::awaitable<void> {
    outcomes.push_back(co_await t.client->async_publish(topic, "never"));
    outcomes.push_back(co_await t.client->async_connect());
    outcomes.push_back(co_await t.client->async_publish(topic, "connected"));
  });
  EXPECT_EQ(outcomes,
            (std::vector<std::optional<std::string>>{"not Connected", std::nullopt, std::nullopt}));
  ASSERT_EQ(t.events.of(SessionEvent::Kind::kLost).size(), 1u);
  t.Advance(t.NextAttemptIn());  // the new connection waits for its CONNACK
  ASSERT_TRUE(t.broker->conns().at(1)->connect());
  outcomes.clear();
  bool done = false;
  t.Spawn([&]() -> asio::awaitable<void> {
    outcomes.push_back(co_await t.client->async_publish(topic, "reconnecting"));  // dropped
    outcomes.push_back(co_await t.client->async_connect());  // the attempt's outcome
    outcomes.push_back(co_await t.client->async_publish(topic, "again"));
    co_await t.client->async_disconnect(250ms);
    outcomes.push_back(co_await t.client->async_publish(topic, "stopped"));
    done = true;
  });
  EXPECT_EQ(outcomes, std::vector<std::optional<std::string>>{std::nullopt});
  t.Advance(5s);
  EXPECT_TRUE(done);
  EXPECT_EQ(outcomes, (std::vector<std::optional<std::string>>{std::nullopt, std::nullopt,
                                                               std::nullopt, "not Connected"}));
  EXPECT_EQ(t.broker->conns()[0]->payloads(), std::vector<std::string>{"connected"});
  EXPECT_EQ(t.broker->conns()[1]->payloads(), std::vector<std::string>{"again"});
  EXPECT_EQ(t.broker->conns()[1]->packets().back(), Bytes({0xE0, 0x00}));
  EXPECT_THAT(t.broker->failures(), IsEmpty());
}

// While one publish is being written (stuck), the next waits for the writer and is broken by
// the time-out; the thread-safe calls work on the same client from another thread, whose
// publish the test's loop takes while that thread waits for it.
TEST(ClientOnALoop, QueuedPublishTimesOutAndOtherThreadsMayCall) {
  OnScriptedBroker t(BrokerScript().Expect(testkit::kConnect).Reply(Connack(0)).StopReading(),
                     [](Options& o) { o.publish_timeout = 300ms; });
  const Topic topic("t");
  std::optional<std::string> connected = "(not done)", stuck = "(not done)", queued = "(not done)";
  t.Spawn([&]() -> asio::awaitable<void> { connected = co_await t.client->async_connect(); });
  ASSERT_EQ(connected, std::nullopt);
  t.Spawn([&]() -> asio::awaitable<void> {
    stuck = co_await t.client->async_publish(topic, std::string(100'000, 'x'));
  });
  t.Spawn([&]() -> asio::awaitable<void> {
    queued = co_await t.client->async_publish(topic, "small");
  });
  t.Advance(299ms);
  EXPECT_EQ(queued, "(not done)");
  t.Advance(1ms);
  EXPECT_EQ(queued, "publish was broken by timeout");

  std::optional<std::string> from_thread = "(not done)";
  {
    auto work = asio::make_work_guard(t.io);
    std::thread other([&] { from_thread = t.client->publish("t", "from a thread").wait(); });
    t.io.restart();
    // The thread's publish reaches the loop (a generous limit: it comes at once).
    const bool taken = t.io.run_one_for(std::chrono::seconds(30)) == 1;
    work.reset();
    if (taken) t.Advance(300ms);  // queued behind the stuck one, and timed out too
    other.join();
    ASSERT_TRUE(taken);
  }
  EXPECT_EQ(from_thread, "publish was broken by timeout");
  bool stopped = false;
  t.Spawn([&]() -> asio::awaitable<void> {
    co_await t.client->async_disconnect(100ms);
    stopped = true;
  });
  t.Advance(100ms);
  EXPECT_TRUE(stopped);
  EXPECT_EQ(stuck, "disconnected before the message was written to broker:8883");
}

// The client on a loop that goes away with it: whatever is pending ends, nothing is left behind.
TEST(ClientOnALoop, DestroyedWithPublishesPending) {
  OnScriptedBroker t(BrokerScript().Expect(testkit::kConnect).Reply(Connack(0)).StopReading());
  const Topic topic("t");
  std::vector<std::optional<std::string>> outcomes;
  t.Spawn([&]() -> asio::awaitable<void> {
    EXPECT_EQ(co_await t.client->async_connect(), std::nullopt);
  });
  for (int i = 0; i < 2; ++i) {
    t.Spawn([&]() -> asio::awaitable<void> {
      outcomes.push_back(co_await t.client->async_publish(topic, std::string(100'000, 'x')));
    });
  }
  EXPECT_THAT(outcomes, IsEmpty());
  // On the loop, with one write stuck and one publish queued.
  t.Spawn([&]() -> asio::awaitable<void> {
    t.client.reset();
    co_return;
  });
  EXPECT_THAT(outcomes,
              ::testing::UnorderedElementsAre(
                  "disconnected before the message was written to broker:8883", "not Connected"));
  EXPECT_TRUE(t.broker->conns().at(0)->closed());
  EXPECT_TRUE(t.io.stopped());
}

}  // namespace
}  // namespace mqtt
