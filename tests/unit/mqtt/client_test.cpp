// The MQTT client against a real mosquitto, and against a scripted broker for the cases a real
// one cannot be made to show (refusals, silence, a broker that stops reading, drops on cue).
#include "mqtt/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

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

#include "support/dialers.h"
#include "support/fake_broker.h"
#include "support/manual_time.h"
#include "support/memory_stream.h"
#include "support/mosquitto.h"

namespace mqtt {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testkit::Clock;
using testkit::Connack;
using testkit::Cue;
using testkit::Eventually;
using testkit::FakeBroker;
using testkit::Packet;
using testkit::Script;

long Ms(Clock::duration d) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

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

// A connection that is accepted and then only recorded.
Script Accepting() {
  return Script().Expect(testkit::kConnect).Reply(Connack(0)).Record();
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
  OnManualTime() {
    Options o;
    o.host = "broker";
    o.client_id = "gw-time";
    o.dialer = dialer;
    o.time = time;
    o.on_event = events.Sink();
    client.emplace(io.get_executor(), o);
  }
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

  asio::io_context io;
  std::shared_ptr<testkit::MemoryDialer> dialer = std::make_shared<testkit::MemoryDialer>();
  std::shared_ptr<testkit::ManualTime> time = std::make_shared<testkit::ManualTime>();
  Events events;
  std::optional<Client> client;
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

Script Answering(int level, const Reply& r) {
  Script s;
  s.ExpectConnect(level);
  switch (r.kind) {
    case Reply::kCode:
      s.Reply(Connack(static_cast<std::uint8_t>(r.code)));
      if (r.code == 0) s.Record();
      break;
    case Reply::kBytes:
      s.Reply(r.bytes);
      break;
    case Reply::kClose:
      break;
  }
  return s;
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
  FakeBroker broker([](int i) { return i == 0 ? Answering(4, Code(1)) : Answering(3, Code(0)); });
  Client cli(ShortOptions(broker.port(), "gw-7"));
  ASSERT_EQ(cli.connect().wait(), std::nullopt);
  const auto bytes = broker.seen().connect_bytes();
  ASSERT_EQ(bytes.size(), 2u);
  // Clean session, keep-alive 30 s, no will, no user name, no password.
  EXPECT_EQ(bytes[0], Bytes({0x10, 16, 0, 4, 'M', 'Q', 'T', 'T', 4, 0x02, 0, 30, 0, 4}, "gw-7"));
  EXPECT_EQ(bytes[1],
            Bytes({0x10, 18, 0, 6, 'M', 'Q', 'I', 's', 'd', 'p', 3, 0x02, 0, 30, 0, 4}, "gw-7"));
}

TEST(ClientFallback, AcceptedLevelIsKeptForReconnections) {
  Cue drop;
  FakeBroker broker([&](int i) {
    switch (i) {
      case 0:  // closes on level 4: the 3.1 fall-back follows
        return Script().ExpectConnect(4);
      case 1:  // accepted, then dropped
        return Script().ExpectConnect(3).Reply(Connack(0)).RecordUntil(drop);
      default:
        return Script().ExpectConnect(3).Reply(Connack(0)).Record();
    }
  });
  Options o = ShortOptions(broker.port());
  o.backoff_min = 50ms;
  Client cli(o);
  ASSERT_EQ(cli.connect().wait(), std::nullopt);
  drop.Give();
  ASSERT_TRUE(broker.Await([&] { return broker.seen().connects().size() == 3; }, 5s));
  ASSERT_TRUE(broker.Await(
      [&] {
        cli.publish("t", "on 3.1").wait();
        return !broker.seen().payloads(2).empty();
      },
      5s));
  EXPECT_EQ(broker.seen().levels(), (std::vector<int>{4, 3, 3}));
  EXPECT_THAT(broker.failures(), IsEmpty());
}

TEST(ClientFallback, NoFallbackWhenTheConnectionCannotBeMade) {
  const std::uint16_t closed_port = testkit::FreePort();
  auto dialer = std::make_shared<testkit::TestDialer>();
  Options o = ShortOptions(closed_port);
  o.dialer = dialer;
  Client cli(o);
  EXPECT_EQ(cli.connect().wait(),
            "network Error : dial tcp " + Where(closed_port) + ": connect: connection refused");
  EXPECT_EQ(dialer->dials(), 1);
  std::this_thread::sleep_for(300ms);  // well inside the 10 s back-off: still one dial
  EXPECT_EQ(dialer->dials(), 1);
  EXPECT_EQ(cli.publish("t", "x").wait(), "not Connected");
}

TEST(ClientFallback, EmptyHostFailsTheAttempt) {
  auto dialer = std::make_shared<testkit::TestDialer>();
  Options o = ShortOptions(1883);
  o.host.clear();
  o.dialer = dialer;
  Client cli(o);
  EXPECT_EQ(cli.connect().wait(), "network Error : no broker host set");
  EXPECT_EQ(dialer->dials(), 0);
}

// ---- Connect time-out: the whole attempt ----

TEST(ClientConnectTimeout, DialAndExchangeShareOneLimit) {
  // Each part alone fits in the limit, both together do not.
  FakeBroker broker(Script().Expect(testkit::kConnect).Reply(Connack(0), 250ms).ExpectClose());
  Options o = ShortOptions(broker.port());
  o.connect_timeout = 400ms;
  o.dialer = std::make_shared<testkit::TestDialer>(250ms);
  Client cli(o);
  const auto start = Clock::now();
  EXPECT_EQ(cli.connect().wait(),
            "network Error : no CONNACK from " + Where(broker.port()) + " within 400 ms");
  EXPECT_GE(Ms(Clock::now() - start), 800);
}

TEST(ClientConnectTimeout, DialThatNeverEnds) {
  auto dialer = std::make_shared<testkit::TestDialer>(0ms, /*hang=*/true);
  Options o = ShortOptions(1883);
  o.connect_timeout = 200ms;
  o.dialer = dialer;
  Client cli(o);
  const auto start = Clock::now();
  EXPECT_EQ(cli.connect().wait(), "network Error : no connection to 127.0.0.1:1883 within 200 ms");
  const long took = Ms(Clock::now() - start);
  EXPECT_GE(took, 200);
  EXPECT_LT(took, 1500);
  EXPECT_EQ(dialer->dials(), 1);  // a dial that fails is not retried on 3.1
  EXPECT_TRUE(Eventually([&] { return dialer->cancelled() == 1; }, 5s));
}

// ---- Publish in each phase ----

TEST(ClientPublish, BeforeAnyConnection) {
  const std::uint16_t closed_port = testkit::FreePort();
  Client cli(ShortOptions(closed_port));
  auto before = cli.publish("t", "x");
  EXPECT_TRUE(before.ready());
  EXPECT_EQ(before.wait(), "not Connected");
  EXPECT_TRUE(cli.connect().wait().has_value());
  auto after = cli.publish("t", "x");
  EXPECT_TRUE(after.ready());
  EXPECT_EQ(after.wait(), "not Connected");
}

TEST(ClientPublish, WhileReconnectingIsDroppedAtOnce) {
  Cue drop, accept_again;
  FakeBroker broker([&](int i) {
    if (i == 0) {
      return Script().Expect(testkit::kConnect).Reply(Connack(0)).RecordUntil(drop);
    }
    return Script()
        .Expect(testkit::kConnect)
        .HoldUntil(accept_again)  // the client waits in CONNECT
        .Reply(Connack(0))
        .Record();
  });
  Options o = ShortOptions(broker.port());
  o.backoff_min = 50ms;
  Client cli(o);
  ASSERT_EQ(cli.connect().wait(), std::nullopt);
  EXPECT_EQ(cli.publish("t", "before").wait(), std::nullopt);
  const auto& seen = broker.seen();
  ASSERT_TRUE(broker.Await([&] { return seen.payloads(0).size() == 1; }, 5s));

  drop.Give();
  ASSERT_TRUE(broker.Await([&] { return seen.connects().size() == 2; }, 5s));
  auto during = cli.publish("t", "during");
  EXPECT_TRUE(during.ready());  // at once, not after the reconnection
  EXPECT_EQ(during.wait(), std::nullopt);

  accept_again.Give();
  ASSERT_TRUE(broker.Await(
      [&] {
        EXPECT_EQ(cli.publish("t", "after").wait(), std::nullopt);
        return !seen.payloads(1).empty();
      },
      5s));
  for (const auto& p : seen.payloads(1)) EXPECT_EQ(p, "after");
  EXPECT_EQ(seen.payloads(0), std::vector<std::string>{"before"});
}

TEST(ClientPublish, WriteErrorCompletesThePublishWithIt) {
  FakeBroker broker(
      [](int i) {
        if (i > 0) return Script().Expect(testkit::kConnect).ExpectClose();
        return Script()
            .Expect(testkit::kConnect)
            .Reply(Connack(0))
            .WaitForData()  // the PUBLISH has begun
            .Hold(300ms)
            .Reset();  // RST while the client's write is stuck
      },
      4096);
  Client cli(ShortOptions(broker.port()));
  ASSERT_EQ(cli.connect().wait(), std::nullopt);
  auto error = cli.publish("t", std::string(32 << 20, 'x')).wait();
  ASSERT_TRUE(error.has_value());
  EXPECT_THAT(*error, HasSubstr(Where(broker.port())));
  EXPECT_THAT(*error, HasSubstr("connection reset by peer"));
}

TEST(ClientPublish, TopicsTheProtocolForbidsFailAtOnce) {
  Client cli(ShortOptions(testkit::FreePort()));
  EXPECT_EQ(cli.publish("a/+/b", "x").wait(),
            "cannot publish: wildcard character in topic \"a/+/b\"");
  EXPECT_EQ(cli.publish("", "x").wait(), "cannot publish: empty topic");
}

// ---- Reconnection and back-off ----

// ---- Disconnect and destruction ----

TEST(ClientDisconnect, WritesWhatWasHandedOverThenDisconnect) {
  FakeBroker broker(
      Script().Expect(testkit::kConnect).Reply(Connack(0)).ExpectClose().Mark("closed"));
  Client cli(ShortOptions(broker.port()));
  ASSERT_EQ(cli.connect().wait(), std::nullopt);
  std::vector<Completion> pending;
  for (int i = 0; i < 50; ++i) pending.push_back(cli.publish("t", std::to_string(i)));
  EXPECT_EQ(cli.disconnect(2s).wait(), std::nullopt);
  for (auto& p : pending) {
    EXPECT_TRUE(p.ready());
    EXPECT_EQ(p.wait(), std::nullopt);
  }
  const auto& seen = broker.seen();
  ASSERT_TRUE(broker.Await([&] { return seen.mark("closed").has_value(); }, 5s));
  const auto packets = seen.packets(0);
  ASSERT_EQ(packets.size(), 51u);
  EXPECT_EQ(packets.back(), Bytes({0xE0, 0x00}));
  const auto payloads = seen.payloads(0);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(payloads.at(i), std::to_string(i));
}

TEST(ClientDisconnect, DuringBackoffSleepReturnsPromptly) {
  Options o = ShortOptions(testkit::FreePort());
  o.backoff_min = 60s;
  Client cli(o);
  EXPECT_TRUE(cli.connect().wait().has_value());
  std::this_thread::sleep_for(50ms);
  const auto start = Clock::now();
  EXPECT_EQ(cli.disconnect(250ms).wait(), std::nullopt);
  EXPECT_LT(Ms(Clock::now() - start), 1000);
  EXPECT_EQ(cli.disconnect(250ms).wait(), std::nullopt);  // again: nothing to do
  EXPECT_EQ(cli.connect().wait(), "not Connected");
}

TEST(ClientDisconnect, DuringTheConnectExchangeEndsTheAttempt) {
  FakeBroker broker(Script().Expect(testkit::kConnect).ExpectClose(30s));  // no CONNACK ever
  Client cli(ShortOptions(broker.port()));
  auto connecting = cli.connect();
  ASSERT_TRUE(broker.Await([&] { return broker.seen().connects().size() == 1; }, 5s));
  const auto start = Clock::now();
  EXPECT_EQ(cli.disconnect(250ms).wait(), std::nullopt);
  EXPECT_LT(Ms(Clock::now() - start), 1000);
  EXPECT_EQ(connecting.wait(), "network Error : connection attempt to " + Where(broker.port()) +
                                   " stopped by disconnect");
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(broker.connections(), 1);  // no 3.1 attempt after a stop
}

TEST(ClientDisconnect, DuringADialEndsTheAttempt) {
  auto dialer = std::make_shared<testkit::TestDialer>(0ms, /*hang=*/true);
  Options o = ShortOptions(1883);
  o.dialer = dialer;
  Client cli(o);
  auto connecting = cli.connect();
  ASSERT_TRUE(Eventually([&] { return dialer->dials() == 1; }, 5s));
  const auto start = Clock::now();
  EXPECT_EQ(cli.disconnect(250ms).wait(), std::nullopt);
  EXPECT_LT(Ms(Clock::now() - start), 1000);
  EXPECT_EQ(connecting.wait(),
            "network Error : connection attempt to 127.0.0.1:1883 stopped by disconnect");
  EXPECT_TRUE(Eventually([&] { return dialer->cancelled() == 1; }, 5s));
}

TEST(ClientDestruction, CleanAndPromptInEveryState) {
  FakeBroker quiet(Script().Expect(testkit::kConnect).Reply(Connack(0)).Hold(30s),
                   4096);  // accepts, then never reads
  struct Case {
    const char* name;
    std::function<std::vector<Completion>(Client&)> reach;
    std::function<Options()> options;
  };
  const Case cases[] = {
      {"never connected", [](Client&) { return std::vector<Completion>{}; },
       [] { return ShortOptions(1883); }},
      {"dialling", [](Client& cli) { return std::vector<Completion>{cli.connect()}; },
       [] {
         Options o = ShortOptions(1883);
         o.dialer = std::make_shared<testkit::TestDialer>(0ms, true);
         return o;
       }},
      {"in back-off",
       [](Client& cli) {
         cli.connect().wait();
         return std::vector<Completion>{};
       },
       [] { return ShortOptions(testkit::FreePort()); }},
      {"connected with a stuck write and a queued publish",
       [](Client& cli) {
         EXPECT_EQ(cli.connect().wait(), std::nullopt);
         std::vector<Completion> out;
         out.push_back(cli.publish("t", std::string(32 << 20, 'x')));
         out.push_back(cli.publish("t", "queued"));
         return out;
       },
       [&] { return ShortOptions(quiet.port()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Completion> pending;
    Clock::time_point start;
    {
      Client cli(c.options());
      pending = c.reach(cli);
      std::this_thread::sleep_for(50ms);
      start = Clock::now();
    }
    EXPECT_LT(Ms(Clock::now() - start), 1000);
    for (auto& p : pending) EXPECT_TRUE(p.ready());  // every completion has fired
  }
}

TEST(ClientConnect, AgainWhileConnectedCompletesAtOnce) {
  FakeBroker broker(Accepting());
  Client cli(ShortOptions(broker.port()));
  ASSERT_EQ(cli.connect().wait(), std::nullopt);
  auto again = cli.connect();
  EXPECT_TRUE(again.ready());
  EXPECT_EQ(again.wait(), std::nullopt);
  EXPECT_EQ(broker.connections(), 1);
}

// ---- On the caller's executor ----

// Runs body as a coroutine on io (with the client made on io) until it and the client are done.
void RunOn(asio::io_context& io, std::function<asio::awaitable<void>()> body) {
  bool done = false;
  asio::co_spawn(io, body(), [&](std::exception_ptr e) {
    done = true;
    if (e) std::rethrow_exception(e);
  });
  io.run();
  EXPECT_TRUE(done);
}

// Polls pred from a coroutine, without holding up the loop.
asio::awaitable<bool> WaitUntil(std::function<bool()> pred) {
  asio::steady_timer pause(co_await asio::this_coro::executor);
  const auto deadline = Clock::now() + 5s;
  while (!pred()) {
    if (Clock::now() > deadline) co_return false;
    pause.expires_after(5ms);
    co_await pause.async_wait(asio::use_awaitable);
  }
  co_return true;
}

// Each phase's rule, as the gateway's receive task sees it from a coroutine on the loop.
TEST(ClientOnALoop, PublishInEachPhase) {
  Cue drop, accept_again;
  FakeBroker broker([&](int i) {
    if (i == 0) return Script().Expect(testkit::kConnect).Reply(Connack(0)).RecordUntil(drop);
    return Script().Expect(testkit::kConnect).HoldUntil(accept_again).Reply(Connack(0)).Record();
  });
  asio::io_context io;
  Options o = ShortOptions(broker.port());
  o.backoff_min = 50ms;
  Client cli(io.get_executor(), o);
  const Topic topic("a/b");
  const auto& seen = broker.seen();
  auto wait_until = WaitUntil;
  RunOn(io, [&]() -> asio::awaitable<void> {
    EXPECT_EQ(co_await cli.async_publish(topic, "never"), "not Connected");
    EXPECT_EQ(co_await cli.async_connect(), std::nullopt);
    EXPECT_EQ(co_await cli.async_publish(topic, "connected"), std::nullopt);
    EXPECT_TRUE(co_await wait_until([&] { return seen.payloads(0).size() == 1; }));

    drop.Give();
    EXPECT_TRUE(co_await wait_until([&] { return seen.connects().size() == 2; }));
    EXPECT_EQ(co_await cli.async_publish(topic, "reconnecting"), std::nullopt);  // dropped
    accept_again.Give();
    EXPECT_EQ(co_await cli.async_connect(), std::nullopt);
    EXPECT_EQ(co_await cli.async_publish(topic, "again"), std::nullopt);
    EXPECT_TRUE(co_await wait_until([&] { return seen.payloads(1).size() == 1; }));
    co_await cli.async_disconnect(250ms);
    EXPECT_EQ(co_await cli.async_publish(topic, "stopped"), "not Connected");
  });
  EXPECT_EQ(seen.payloads(0), std::vector<std::string>{"connected"});
  EXPECT_EQ(seen.payloads(1), std::vector<std::string>{"again"});
  EXPECT_THAT(broker.failures(), IsEmpty());
}

// While one publish is being written (stuck), the next waits for the writer and is broken by
// the time-out; the thread-safe calls work on the same client from another thread.
TEST(ClientOnALoop, QueuedPublishTimesOutAndOtherThreadsMayCall) {
  FakeBroker broker(Script().Expect(testkit::kConnect).Reply(Connack(0)).Hold(30s), 4096);
  asio::io_context io;
  Options o = ShortOptions(broker.port());
  o.publish_timeout = 300ms;
  Client cli(io.get_executor(), o);
  const Topic topic("t");
  std::optional<std::string> stuck = "(not done)", queued = "(not done)";
  std::optional<std::string> from_thread = "(not done)";
  std::thread other;
  RunOn(io, [&]() -> asio::awaitable<void> {
    EXPECT_EQ(co_await cli.async_connect(), std::nullopt);
    const std::string big(32 << 20, 'x');
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { stuck = co_await cli.async_publish(topic, big); },
        asio::detached);
    asio::steady_timer let_it_start(io, 50ms);  // the big one takes the writer first
    co_await let_it_start.async_wait(asio::use_awaitable);
    const auto start = Clock::now();
    queued = co_await cli.async_publish(topic, "small");
    EXPECT_GE(Ms(Clock::now() - start), 290);
    other = std::thread([&] { from_thread = cli.publish("t", "from a thread").wait(); });
    asio::steady_timer pause(io, 400ms);  // the thread's publish is queued and times out too
    co_await pause.async_wait(asio::use_awaitable);
    co_await cli.async_disconnect(100ms);
  });
  other.join();
  EXPECT_EQ(queued, "publish was broken by timeout");
  EXPECT_EQ(from_thread, "publish was broken by timeout");
  EXPECT_EQ(stuck, "disconnected before the message was written to " + Where(broker.port()));
}

// The client on a loop that goes away with it: whatever is pending ends, nothing is left behind.
TEST(ClientOnALoop, DestroyedWithPublishesPending) {
  FakeBroker broker(Script().Expect(testkit::kConnect).Reply(Connack(0)).Hold(30s), 4096);
  asio::io_context io;
  std::optional<Client> cli(std::in_place, io.get_executor(), ShortOptions(broker.port()));
  const Topic topic("t");
  std::vector<std::optional<std::string>> outcomes;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        EXPECT_EQ(co_await cli->async_connect(), std::nullopt);
        for (int i = 0; i < 2; ++i) {
          asio::co_spawn(
              io,
              [&]() -> asio::awaitable<void> {
                outcomes.push_back(co_await cli->async_publish(topic, std::string(16 << 20, 'x')));
              },
              asio::detached);
        }
        asio::steady_timer pause(io, 100ms);
        co_await pause.async_wait(asio::use_awaitable);
        cli.reset();  // on the loop, with one write stuck and one publish queued
      },
      asio::detached);
  io.run();
  EXPECT_THAT(outcomes,
              ::testing::UnorderedElementsAre(
                  "disconnected before the message was written to " + Where(broker.port()),
                  "not Connected"));
}

}  // namespace
}  // namespace mqtt
