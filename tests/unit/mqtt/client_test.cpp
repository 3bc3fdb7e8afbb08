// The MQTT session against a real mosquitto, and against a scripted broker for the cases a real
// one cannot be made to show (refusals, silence, a broker that stops reading, drops on cue).
#include "mqtt/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "fake_broker.h"
#include "support/mosquitto.h"
#include "test_dialers.h"

namespace mqtt {
namespace {

using namespace std::chrono_literals;
using mqtt_test::BrokerConn;
using mqtt_test::Clock;
using mqtt_test::Connack;
using mqtt_test::ConnectSeen;
using mqtt_test::Eventually;
using mqtt_test::FakeBroker;
using mqtt_test::Packet;
using ::testing::HasSubstr;
using ::testing::StartsWith;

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
  o.ping_look = 50ms;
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

// What the scripted broker saw, shared between its thread and the test.
class Seen {
 public:
  void Connect(int conn, const Packet& p) {
    std::lock_guard lock(mu_);
    connect_bytes_.push_back(p);
    auto c = mqtt_test::ParseConnect(p);
    connects_.push_back(c.value_or(ConnectSeen{}));
    connects_.back().at = Clock::now();
    conn_of_connect_.push_back(conn);
  }
  void Got(int conn, Packet p) {
    std::lock_guard lock(mu_);
    packets_.push_back({conn, std::move(p), Clock::now()});
  }
  void Mark(const std::string& what) {
    std::lock_guard lock(mu_);
    marks_.push_back({what, Clock::now()});
  }

  std::vector<ConnectSeen> connects() const {
    std::lock_guard lock(mu_);
    return connects_;
  }
  std::vector<Packet> connect_bytes() const {
    std::lock_guard lock(mu_);
    return connect_bytes_;
  }
  std::vector<int> levels() const {
    std::vector<int> out;
    for (const auto& c : connects()) out.push_back(c.level);
    return out;
  }
  // Payloads of the PUBLISH packets seen on connection conn (-1: any).
  std::vector<std::string> payloads(int conn = -1) const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& p : packets_) {
      if (conn >= 0 && p.conn != conn) continue;
      if (auto pub = mqtt_test::ParsePublish(p.bytes)) out.push_back(pub->second);
    }
    return out;
  }
  std::vector<Clock::time_point> times_of(std::uint8_t first_byte) const {
    std::lock_guard lock(mu_);
    std::vector<Clock::time_point> out;
    for (const auto& p : packets_) {
      if (!p.bytes.empty() && p.bytes[0] == first_byte) out.push_back(p.at);
    }
    return out;
  }
  std::vector<Packet> packets(int conn) const {
    std::lock_guard lock(mu_);
    std::vector<Packet> out;
    for (const auto& p : packets_) {
      if (p.conn == conn) out.push_back(p.bytes);
    }
    return out;
  }
  std::optional<Clock::time_point> mark(const std::string& what) const {
    std::lock_guard lock(mu_);
    for (const auto& m : marks_) {
      if (m.first == what) return m.second;
    }
    return std::nullopt;
  }

 private:
  struct Got_ {
    int conn;
    Packet bytes;
    Clock::time_point at;
  };
  mutable std::mutex mu_;
  std::vector<Packet> connect_bytes_;
  std::vector<ConnectSeen> connects_;
  std::vector<int> conn_of_connect_;
  std::vector<Got_> packets_;
  std::vector<std::pair<std::string, Clock::time_point>> marks_;
};

// Reads the CONNECT of conn into seen; false if none came.
bool TakeConnect(BrokerConn& conn, Seen& seen) {
  auto p = conn.ReadPacket(5s);
  if (!p) return false;
  seen.Connect(conn.index(), *p);
  return true;
}

// Records every packet until the client closes or the broker stops.
void RecordUntilClosed(BrokerConn& conn, Seen& seen, std::chrono::milliseconds limit = 30s) {
  std::vector<Packet> packets;
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    auto p = conn.ReadPacket(std::chrono::duration_cast<std::chrono::milliseconds>(
        std::max(deadline - Clock::now(), Clock::duration::zero())));
    if (!p) break;
    seen.Got(conn.index(), std::move(*p));
  }
}

// ---- Against mosquitto ----

TEST(ClientMosquitto, PublishesReachASubscriberAndDisconnectIsClean) {
  mqtt_test::Mosquitto broker;
  mqtt_test::Subscriber sub(broker.port());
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
  mqtt_test::Mosquitto broker;
  mqtt_test::Subscriber sub(broker.port());
  Options o = ShortOptions(broker.port(), "gw-idle");
  // mosquitto drops a client it hears nothing from for 1.5 keep-alives (1.5 s here).
  o.keep_alive = 1s;
  o.ping_look = 100ms;
  o.ping_timeout = 700ms;
  Client cli(o);
  ASSERT_EQ(cli.connect().wait(), std::nullopt);
  std::this_thread::sleep_for(3500ms);
  EXPECT_EQ(cli.publish("idle/check", "still here").wait(), std::nullopt);
  auto lines = sub.Lines(1, 10s);
  EXPECT_EQ(lines, std::vector<std::string>{"idle/check still here"});

  const std::string log = broker.Log();
  std::size_t pings = 0;
  for (auto at = log.find("Received PINGREQ from gw-idle"); at != std::string::npos;
       at = log.find("Received PINGREQ from gw-idle", at + 1)) {
    ++pings;
  }
  EXPECT_GE(pings, 2u) << log;
  EXPECT_EQ(log.find("as gw-idle"), log.rfind("as gw-idle")) << "reconnected:\n" << log;
  EXPECT_EQ(log.find("gw-idle has exceeded timeout"), std::string::npos) << log;
}

TEST(ClientMosquitto, ReconnectsAfterTheBrokerRestarts) {
  mqtt_test::Mosquitto broker;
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
  mqtt_test::Subscriber sub(broker.port());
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
  mqtt_test::Mosquitto broker("allow_anonymous false\npassword_file /dev/null");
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

TEST(ClientMosquitto, OnTheCallersLoopWithAwaitablePublishes) {
  mqtt_test::Mosquitto broker;
  mqtt_test::Subscriber sub(broker.port());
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

  ASSERT_EQ(outcomes.size(), 103u);
  for (int i = 0; i <= 100; ++i) EXPECT_EQ(outcomes[i], std::nullopt) << i;
  EXPECT_EQ(outcomes[101], "cannot publish: wildcard character in topic \"loop/#\"");
  EXPECT_EQ(outcomes[102], "not Connected");
  EXPECT_EQ(bad.error(), "wildcard character in topic \"loop/#\"");
  EXPECT_EQ(events, std::vector<SessionEvent::Kind>{SessionEvent::Kind::kConnected});
  const auto lines = sub.Lines(100, 10s);
  ASSERT_EQ(lines.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(lines[i], "loop/t " + std::to_string(i));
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

void Answer(BrokerConn& conn, const Reply& r) {
  switch (r.kind) {
    case Reply::kCode:
      conn.Write(Connack(static_cast<std::uint8_t>(r.code)));
      break;
    case Reply::kBytes:
      conn.Write(r.bytes);
      break;
    case Reply::kClose:
      break;
  }
}

TEST(ClientFallback, FirstAttemptOutcomes) {
  struct Case {
    const char* name;
    Reply level4;
    std::optional<Reply> level3;       // none: no 3.1 attempt expected
    std::optional<std::string> error;  // "%P" stands for the broker's host:port
  };
  const Case cases[] = {
      {"accepted at once", Code(0), std::nullopt, std::nullopt},
      {"refused, then accepted on 3.1", Code(1), Code(0), std::nullopt},
      {"socket closed on the unknown level, then 3.1", CloseIt(), Code(0), std::nullopt},
      {"refused twice: the 3.1 refusal", Code(1), Code(5), "not Authorized"},
      {"refused, then identifier rejected", Code(3), Code(2), "identifier rejected"},
      {"closed, then bad user name", CloseIt(), Code(4), "bad user name or password"},
      {"refused, then closed", Code(5), CloseIt(),
       "network Error : connection closed by %P before CONNACK (EOF)"},
      {"unknown return code, then server unavailable", Code(7), Code(3), "server Unavailable"},
      {"refused, then unknown return code", Code(1), Code(9),
       "network Error : unknown CONNACK return code 9 from %P"},
      {"refused, then a PINGRESP instead of CONNACK", Code(1), Send({0xD0, 0x00}),
       "network Error : unexpected PINGRESP packet from %P before CONNACK"},
      {"refused, then a malformed CONNACK", Code(1), Send({0x20, 0x03, 0x00, 0x00, 0x00}),
       "network Error : malformed packet from %P before CONNACK"},
      {"refused, then a PUBLISH", Code(1), Send({0x30, 0x80, 0x80, 0x01}),
       "network Error : unexpected PUBLISH packet from %P before CONNACK"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Seen seen;
    FakeBroker broker([&](BrokerConn& conn) {
      if (!TakeConnect(conn, seen)) return;
      const Reply& r = conn.index() == 0 ? c.level4 : c.level3.value_or(Code(0));
      Answer(conn, r);
      if (r.kind == Reply::kCode && r.code == 0) RecordUntilClosed(conn, seen);
    });
    std::optional<std::string> expected = c.error;
    if (expected) {
      auto at = expected->find("%P");
      if (at != std::string::npos) expected->replace(at, 2, Where(broker.port()));
    }
    Client cli(ShortOptions(broker.port()));
    EXPECT_EQ(cli.connect().wait(), expected);

    const auto levels = seen.levels();
    EXPECT_EQ(levels, c.level3 ? (std::vector<int>{4, 3}) : std::vector<int>{4});
    if (expected) {
      EXPECT_EQ(cli.publish("t", "x").wait(), "not Connected");
    } else {
      EXPECT_EQ(cli.publish("a/b", "x").wait(), std::nullopt);
      ASSERT_TRUE(Eventually([&] { return seen.payloads().size() == 1; }, 5s));
    }
    EXPECT_EQ(cli.disconnect(250ms).wait(), std::nullopt);
  }
}

TEST(ClientFallback, ConnectBytesOfBothLevels) {
  Seen seen;
  FakeBroker broker([&](BrokerConn& conn) {
    if (!TakeConnect(conn, seen)) return;
    Answer(conn, conn.index() == 0 ? Code(1) : Code(0));
    if (conn.index() > 0) RecordUntilClosed(conn, seen);
  });
  Options o = ShortOptions(broker.port(), "gw-7");
  Client cli(o);
  ASSERT_EQ(cli.connect().wait(), std::nullopt);
  const auto bytes = seen.connect_bytes();
  ASSERT_EQ(bytes.size(), 2u);
  // Clean session, keep-alive 30 s, no will, no user name, no password.
  EXPECT_EQ(bytes[0], Bytes({0x10, 16, 0, 4, 'M', 'Q', 'T', 'T', 4, 0x02, 0, 30, 0, 4}, "gw-7"));
  EXPECT_EQ(bytes[1],
            Bytes({0x10, 18, 0, 6, 'M', 'Q', 'I', 's', 'd', 'p', 3, 0x02, 0, 30, 0, 4}, "gw-7"));
}

TEST(ClientFallback, AcceptedLevelIsKeptForReconnections) {
  Seen seen;
  std::atomic<bool> drop{false};
  FakeBroker broker([&](BrokerConn& conn) {
    if (!TakeConnect(conn, seen)) return;
    if (conn.index() == 0) return;  // closes on level 4: the 3.1 fall-back follows
    conn.Write(Connack(0));
    if (conn.index() == 1) {
      Eventually([&] { return drop.load(); }, 10s);
      return;  // dropped after acceptance
    }
    RecordUntilClosed(conn, seen);
  });
  Options o = ShortOptions(broker.port());
  o.backoff_min = 50ms;
  Client cli(o);
  ASSERT_EQ(cli.connect().wait(), std::nullopt);
  drop = true;
  ASSERT_TRUE(Eventually([&] { return seen.connects().size() == 3; }, 5s));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(seen.levels(), (std::vector<int>{4, 3, 3}));
  ASSERT_TRUE(Eventually(
      [&] {
        cli.publish("t", "on 3.1").wait();
        return !seen.payloads(2).empty();
      },
      5s));
}

TEST(ClientFallback, NoFallbackWhenTheConnectionCannotBeMade) {
  const std::uint16_t closed_port = mqtt_test::FreePort();
  auto dialer = std::make_shared<mqtt_test::TestDialer>();
  Options o = ShortOptions(closed_port);
  o.dialer = dialer;
  Client cli(o);
  EXPECT_EQ(cli.connect().wait(),
            "network Error : dial tcp " + Where(closed_port) + ": connection refused");
  EXPECT_EQ(dialer->dials(), 1);
  std::this_thread::sleep_for(300ms);  // well inside the 10 s back-off: still one dial
  EXPECT_EQ(dialer->dials(), 1);
  EXPECT_EQ(cli.publish("t", "x").wait(), "not Connected");
}

TEST(ClientFallback, EmptyHostFailsTheAttempt) {
  auto dialer = std::make_shared<mqtt_test::TestDialer>();
  Options o = ShortOptions(1883);
  o.host.clear();
  o.dialer = dialer;
  Client cli(o);
  EXPECT_EQ(cli.connect().wait(), "network Error : no broker host set");
  EXPECT_EQ(dialer->dials(), 0);
}

// ---- Connect time-out: the whole attempt ----

TEST(ClientConnectTimeout, NoConnackOnEitherLevel) {
  Seen seen;
  FakeBroker broker([&](BrokerConn& conn) {
    if (!TakeConnect(conn, seen)) return;
    conn.WaitForClose(10s);  // never answers
    seen.Mark("closed " + std::to_string(conn.index()));
  });
  Options o = ShortOptions(broker.port());
  o.connect_timeout = 300ms;
  Client cli(o);
  const auto start = Clock::now();
  EXPECT_EQ(cli.connect().wait(),
            "network Error : no CONNACK from " + Where(broker.port()) + " within 300 ms");
  const long took = Ms(Clock::now() - start);
  EXPECT_GE(took, 600);  // two attempts of 300 ms each
  EXPECT_LT(took, 600 + 1500);
  EXPECT_EQ(seen.levels(), (std::vector<int>{4, 3}));
}

TEST(ClientConnectTimeout, DialAndExchangeShareOneLimit) {
  // Each part alone fits in the limit, both together do not.
  Seen seen;
  FakeBroker broker([&](BrokerConn& conn) {
    if (!TakeConnect(conn, seen)) return;
    std::this_thread::sleep_for(250ms);
    conn.Write(Connack(0));
    conn.WaitForClose(5s);
  });
  Options o = ShortOptions(broker.port());
  o.connect_timeout = 400ms;
  o.dialer = std::make_shared<mqtt_test::TestDialer>(250ms);
  Client cli(o);
  const auto start = Clock::now();
  EXPECT_EQ(cli.connect().wait(),
            "network Error : no CONNACK from " + Where(broker.port()) + " within 400 ms");
  EXPECT_GE(Ms(Clock::now() - start), 800);
}

TEST(ClientConnectTimeout, DialThatNeverEnds) {
  auto dialer = std::make_shared<mqtt_test::TestDialer>(0ms, /*hang=*/true);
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
  EXPECT_EQ(dialer->cancelled(), 1);
}

// ---- Keep-alive ----

TEST(ClientKeepAlive, NoPingrespIsALostConnection) {
  Seen seen;
  FakeBroker broker([&](BrokerConn& conn) {
    if (!TakeConnect(conn, seen)) return;
    conn.Write(Connack(0));
    seen.Mark("connack " + std::to_string(conn.index()));
    if (conn.index() == 0) {
      // Takes the ping, never answers.
      auto p = conn.ReadPacket(5s);
      if (p) seen.Got(0, *p);
      conn.WaitForClose(5s);
      seen.Mark("closed 0");
      return;
    }
    // The next connection answers every ping and must stay up.
    const auto until = Clock::now() + 1500ms;
    while (Clock::now() < until) {
      auto p = conn.ReadPacket(std::chrono::duration_cast<std::chrono::milliseconds>(
          std::max(until - Clock::now(), Clock::duration::zero())));
      if (!p) break;
      seen.Got(conn.index(), *p);
      if ((*p)[0] == 0xC0) conn.Write(mqtt_test::Pingresp());
    }
    seen.Mark(conn.closed_by_client() ? "closed early" : "still open");
    conn.WaitForClose(10s);
  });
  Options o = ShortOptions(broker.port());
  o.keep_alive = 200ms;
  o.ping_look = 50ms;
  o.ping_timeout = 300ms;
  o.backoff_min = 50ms;
  Client cli(o);
  ASSERT_EQ(cli.connect().wait(), std::nullopt);

  ASSERT_TRUE(Eventually([&] { return seen.mark("closed 0").has_value(); }, 5s));
  const auto first = seen.packets(0);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0], Bytes({0xC0, 0x00}));
  const auto ping_at = seen.times_of(0xC0).at(0);
  const long ping_after = Ms(ping_at - *seen.mark("connack 0"));
  EXPECT_GE(ping_after, 190);  // keep-alive passed (the client's clock starts a bit earlier)
  EXPECT_LT(ping_after, 200 + 50 + 700);
  const long lost_after = Ms(*seen.mark("closed 0") - ping_at);
  EXPECT_GE(lost_after, 280);  // the ping time-out, seen at a look
  EXPECT_LT(lost_after, 300 + 50 + 700);

  // Reconnected at once with fresh ping state: the answered pings keep it up.
  ASSERT_TRUE(Eventually([&] { return seen.mark("still open") || seen.mark("closed early"); }, 5s));
  EXPECT_TRUE(seen.mark("still open").has_value());
  EXPECT_EQ(broker.connections(), 2);
  int pings_on_second = 0;
  for (const auto& p : seen.packets(1)) pings_on_second += p == Bytes({0xC0, 0x00});
  EXPECT_GE(pings_on_second, 3);
}

TEST(ClientKeepAlive, PingsWhenNothingComesBackEvenWhileSending) {
  Seen seen;
  FakeBroker broker([&](BrokerConn& conn) {
    if (!TakeConnect(conn, seen)) return;
    conn.Write(Connack(0));
    seen.Mark("connack");
    RecordUntilClosed(conn, seen);  // reads everything, sends nothing
  });
  Options o = ShortOptions(broker.port());
  o.keep_alive = 300ms;
  o.ping_look = 50ms;
  o.ping_timeout = 5s;
  Client cli(o);
  ASSERT_EQ(cli.connect().wait(), std::nullopt);
  const auto start = Clock::now();
  while (Clock::now() - start < 1200ms) {
    ASSERT_EQ(cli.publish("t", "tick").wait(), std::nullopt);
    std::this_thread::sleep_for(40ms);
  }
  const auto pings = seen.times_of(0xC0);
  ASSERT_FALSE(pings.empty());
  EXPECT_LT(Ms(pings[0] - *seen.mark("connack")), 300 + 50 + 700);
  EXPECT_EQ(pings.size(), 1u);  // one outstanding ping is waited for, not repeated
  EXPECT_GT(seen.payloads().size(), 10u);
}

// ---- Publish in each state ----

TEST(ClientPublish, BeforeAnyConnection) {
  const std::uint16_t closed_port = mqtt_test::FreePort();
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
  Seen seen;
  std::atomic<bool> drop{false};
  std::atomic<bool> accept_again{false};
  FakeBroker broker([&](BrokerConn& conn) {
    if (!TakeConnect(conn, seen)) return;
    if (conn.index() == 0) {
      conn.Write(Connack(0));
      while (!drop) {
        auto p = conn.ReadPacket(20ms);
        if (p) seen.Got(0, *p);
      }
      return;
    }
    Eventually([&] { return accept_again.load(); }, 10s);  // the client waits in CONNECT
    conn.Write(Connack(0));
    RecordUntilClosed(conn, seen);
  });
  Options o = ShortOptions(broker.port());
  Client cli(o);
  ASSERT_EQ(cli.connect().wait(), std::nullopt);
  EXPECT_EQ(cli.publish("t", "before").wait(), std::nullopt);
  ASSERT_TRUE(Eventually([&] { return seen.payloads(0).size() == 1; }, 5s));

  drop = true;
  ASSERT_TRUE(Eventually([&] { return seen.connects().size() == 2; }, 5s));
  auto during = cli.publish("t", "during");
  EXPECT_TRUE(during.ready());  // at once, not after the reconnection
  EXPECT_EQ(during.wait(), std::nullopt);

  accept_again = true;
  ASSERT_TRUE(Eventually(
      [&] {
        EXPECT_EQ(cli.publish("t", "after").wait(), std::nullopt);
        return !seen.payloads(1).empty();
      },
      5s));
  for (const auto& p : seen.payloads(1)) EXPECT_EQ(p, "after");
  EXPECT_EQ(seen.payloads(0), std::vector<std::string>{"before"});
}

TEST(ClientPublish, BrokerThatStopsReadingBreaksThePublishByTimeout) {
  Seen seen;
  FakeBroker broker(
      [&](BrokerConn& conn) {
        if (!TakeConnect(conn, seen)) return;
        conn.Write(Connack(0));
        conn.Idle(30s);  // never reads again
      },
      /*receive_buffer=*/4096);
  Options o = ShortOptions(broker.port());
  o.publish_timeout = 300ms;
  Client cli(o);
  ASSERT_EQ(cli.connect().wait(), std::nullopt);

  // Far more than the socket buffers hold: the writer is stuck on it.
  auto stuck = cli.publish("t", std::string(32 << 20, 'x'));
  const auto start = Clock::now();
  EXPECT_EQ(cli.publish("t", "small").wait(), "publish was broken by timeout");
  const long took = Ms(Clock::now() - start);
  EXPECT_GE(took, 290);
  EXPECT_LT(took, 300 + 1500);
  EXPECT_FALSE(stuck.ready());  // taken by the writer: waits for the write

  // Disconnect is bounded by its quiesce time even with the write stuck.
  const auto stop = Clock::now();
  EXPECT_EQ(cli.disconnect(200ms).wait(), std::nullopt);
  EXPECT_LT(Ms(Clock::now() - stop), 1500);
  EXPECT_EQ(stuck.wait(), "disconnected before the message was written to " + Where(broker.port()));
}

TEST(ClientPublish, WriteErrorCompletesThePublishWithIt) {
  Seen seen;
  FakeBroker broker(
      [&](BrokerConn& conn) {
        if (!TakeConnect(conn, seen)) return;
        if (conn.index() > 0) {
          conn.WaitForClose(10s);
          return;
        }
        conn.Write(Connack(0));
        conn.WaitForData(10s);  // the PUBLISH has begun
        conn.Idle(300ms);
        conn.Reset();  // RST while the client's write is stuck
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
  Client cli(ShortOptions(mqtt_test::FreePort()));
  EXPECT_EQ(cli.publish("a/+/b", "x").wait(),
            "cannot publish: wildcard character in topic \"a/+/b\"");
  EXPECT_EQ(cli.publish("", "x").wait(), "cannot publish: empty topic");
}

// ---- Reconnection and back-off ----

TEST(ClientReconnect, BackoffDoublesAndRestartsOnlyAfterAcceptance) {
  // Connections: 0 accepted then dropped; 1-3 refused; 4 accepted then dropped; 5 refused;
  // 6 accepted and kept.
  Seen seen;
  FakeBroker broker([&](BrokerConn& conn) {
    if (!TakeConnect(conn, seen)) return;
    const int i = conn.index();
    if (i == 0 || i == 4) {
      conn.Write(Connack(0));
      std::this_thread::sleep_for(50ms);
      seen.Mark("dropped " + std::to_string(i));
      return;
    }
    if (i == 6) {
      conn.Write(Connack(0));
      conn.WaitForClose(30s);
      return;
    }
    conn.Write(Connack(3));
  });
  Options o = ShortOptions(broker.port());
  o.backoff_min = 300ms;
  o.backoff_max = 5s;
  Client cli(o);
  ASSERT_EQ(cli.connect().wait(), std::nullopt);
  ASSERT_TRUE(Eventually([&] { return seen.connects().size() == 7; }, 15s));

  const auto c = seen.connects();
  std::vector<long> gaps;
  for (std::size_t i = 1; i < c.size(); ++i) gaps.push_back(Ms(c[i].at - c[i - 1].at));
  SCOPED_TRACE(::testing::PrintToString(gaps));
  // The first attempt after a loss is at once.
  EXPECT_LT(Ms(c[1].at - *seen.mark("dropped 0")), 250);
  EXPECT_LT(Ms(c[5].at - *seen.mark("dropped 4")), 250);
  // Then 1, 2, 4 times the minimum (refused CONNECTs on made connections still double it).
  EXPECT_GE(gaps[1], 300);
  EXPECT_LT(gaps[1], 600);
  EXPECT_GE(gaps[2], 600);
  EXPECT_LT(gaps[2], 1200);
  EXPECT_GE(gaps[3], 1200);
  EXPECT_LT(gaps[3], 2400);
  // After the accepted reconnection (4) it is back at the minimum.
  EXPECT_GE(gaps[5], 300);
  EXPECT_LT(gaps[5], 600);
  // An accepted level is never fallen back from.
  EXPECT_EQ(seen.levels(), std::vector<int>(7, 4));
}

TEST(ClientReconnect, FailedFirstConnectionIsRetriedInTheBackground) {
  // Both levels refused twice, then accepted on 3.1.1.
  Seen seen;
  FakeBroker broker([&](BrokerConn& conn) {
    if (!TakeConnect(conn, seen)) return;
    if (conn.index() < 4) {
      conn.Write(Connack(5));
      return;
    }
    conn.Write(Connack(0));
    RecordUntilClosed(conn, seen);
  });
  Options o = ShortOptions(broker.port());
  o.backoff_min = 200ms;
  o.backoff_max = 5s;
  Client cli(o);
  EXPECT_EQ(cli.connect().wait(), "not Authorized");
  EXPECT_EQ(cli.publish("t", "x").wait(), "not Connected");

  ASSERT_TRUE(Eventually(
      [&] {
        auto e = cli.publish("t", "late");
        return !e.wait().has_value() && !seen.payloads(4).empty();
      },
      10s));
  const auto c = seen.connects();
  ASSERT_EQ(c.size(), 5u);
  EXPECT_EQ(seen.levels(), (std::vector<int>{4, 3, 4, 3, 4}));
  EXPECT_GE(Ms(c[2].at - c[1].at), 200);
  EXPECT_GE(Ms(c[4].at - c[3].at), 400);
  EXPECT_LT(Ms(c[4].at - c[3].at), 800);
}

// ---- Disconnect and destruction ----

TEST(ClientDisconnect, WritesWhatWasHandedOverThenDisconnect) {
  Seen seen;
  FakeBroker broker([&](BrokerConn& conn) {
    if (!TakeConnect(conn, seen)) return;
    conn.Write(Connack(0));
    RecordUntilClosed(conn, seen);
    seen.Mark("closed");
  });
  Client cli(ShortOptions(broker.port()));
  ASSERT_EQ(cli.connect().wait(), std::nullopt);
  std::vector<Completion> pending;
  for (int i = 0; i < 50; ++i) pending.push_back(cli.publish("t", std::to_string(i)));
  EXPECT_EQ(cli.disconnect(2s).wait(), std::nullopt);
  for (auto& p : pending) {
    EXPECT_TRUE(p.ready());
    EXPECT_EQ(p.wait(), std::nullopt);
  }
  ASSERT_TRUE(Eventually([&] { return seen.mark("closed").has_value(); }, 5s));
  const auto packets = seen.packets(0);
  ASSERT_EQ(packets.size(), 51u);
  EXPECT_EQ(packets.back(), Bytes({0xE0, 0x00}));
  const auto payloads = seen.payloads(0);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(payloads.at(i), std::to_string(i));
}

TEST(ClientDisconnect, DuringBackoffSleepReturnsPromptly) {
  Options o = ShortOptions(mqtt_test::FreePort());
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
  FakeBroker broker([&](BrokerConn& conn) { conn.WaitForClose(30s); });  // no CONNACK ever
  Client cli(ShortOptions(broker.port()));
  auto connecting = cli.connect();
  ASSERT_TRUE(Eventually([&] { return broker.connections() == 1; }, 5s));
  std::this_thread::sleep_for(50ms);
  const auto start = Clock::now();
  EXPECT_EQ(cli.disconnect(250ms).wait(), std::nullopt);
  EXPECT_LT(Ms(Clock::now() - start), 1000);
  EXPECT_EQ(connecting.wait(), "network Error : connection attempt to " + Where(broker.port()) +
                                   " stopped by disconnect");
  EXPECT_EQ(broker.connections(), 1);  // no 3.1 attempt after a stop
}

TEST(ClientDisconnect, DuringADialEndsTheAttempt) {
  auto dialer = std::make_shared<mqtt_test::TestDialer>(0ms, /*hang=*/true);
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
  EXPECT_EQ(dialer->cancelled(), 1);
}

TEST(ClientDestruction, CleanAndPromptInEveryState) {
  Seen seen;
  FakeBroker quiet(
      [&](BrokerConn& conn) {
        if (!TakeConnect(conn, seen)) return;
        conn.Write(Connack(0));
        conn.Idle(30s);  // accepts, then never reads
      },
      4096);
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
         o.dialer = std::make_shared<mqtt_test::TestDialer>(0ms, true);
         return o;
       }},
      {"in back-off",
       [](Client& cli) {
         cli.connect().wait();
         return std::vector<Completion>{};
       },
       [] { return ShortOptions(mqtt_test::FreePort()); }},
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
  Seen seen;
  FakeBroker broker([&](BrokerConn& conn) {
    if (!TakeConnect(conn, seen)) return;
    conn.Write(Connack(0));
    RecordUntilClosed(conn, seen);
  });
  Client cli(ShortOptions(broker.port()));
  ASSERT_EQ(cli.connect().wait(), std::nullopt);
  auto again = cli.connect();
  EXPECT_TRUE(again.ready());
  EXPECT_EQ(again.wait(), std::nullopt);
  EXPECT_EQ(broker.connections(), 1);
}

}  // namespace
}  // namespace mqtt
