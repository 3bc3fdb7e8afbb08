/*
 * Checks what the gateway tells a service manager: the text of the status line and of the
 * certificate notice, the watchdog interval, and the datagrams that reach a socket. The first
 * tests call plain functions with fixed times. The later ones bind a Listener, put its address
 * into the environment, create a ServiceNotifier and drive its timers by running the io_context
 * for a set span, all on one thread. The replaced operator new at the top serves the last test,
 * which counts allocations during watchdog ticks.
 */
#include "notify.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <asio/io_context.hpp>

#include "base/fd.h"

// Every allocation of the process, counted where a test asks for it.
namespace {
// Off except around the ticks being measured, so that allocations by the test framework and the
// listener do not count.
std::atomic<bool> counting{false};
std::atomic<long> allocations{0};
}  // namespace

void* operator new(std::size_t n) {
  if (counting) ++allocations;
  // malloc may return null for zero bytes, while operator new must give a real pointer, so zero is
  // asked for as one.
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
// Memory from the operator new above, which takes it from malloc; where g++ inlines delete, it
// sees only free() given what an operator new returned.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept {
  std::free(p);
}
// A delete expression may call this sized form, so it too must hand the memory back to free.
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
#pragma GCC diagnostic pop

namespace {

// The zone is pinned to UTC before any line is built, so that times written as local time read the
// same on any machine.
TEST(StatusLine, WhatAnOperatorAsksFirst) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  using Clock = RoadStatus::Clock;
  const Clock::time_point at = Clock::from_time_t(1'800'000'000);  // 2027-01-15 08:00:00 UTC
  // Starts from a default status with both addresses filled in and applies the row's change, so a
  // row states just what differs. With no change the broker counts as connecting and nothing as
  // published.
  auto status = [&](auto change) {
    RoadStatus s;
    s.device = "10.0.0.7:5001";
    s.broker = "broker.example.com:8883";
    change(s);
    return s;
  };
  struct Case {
    const char* name;
    RoadStatus status;
    std::string line;
  } cases[] = {
      {"connecting, nothing published", status([](RoadStatus&) {}),
       "device 10.0.0.7:5001 connected; broker broker.example.com:8883 connecting; published 0"},
      {"connected, messages published", status([&](RoadStatus& s) {
         s.state = RoadStatus::Broker::kConnected;
         s.since = at;
         s.published = 1234;
         // 67 seconds after 08:00:00 gives 08:01:07. In rows that leave the count at 0, the "last"
         // part is absent.
         s.last_publish = at + std::chrono::seconds(67);
       }),
       "device 10.0.0.7:5001 connected; broker broker.example.com:8883 connected since "
       "2027-01-15 08:00:00; published 1234, last 2027-01-15 08:01:07"},
      {"reconnecting: when next, and why", status([&](RoadStatus& s) {
         s.state = RoadStatus::Broker::kReconnecting;
         // The next attempt and the cause are shown while reconnecting; the time of connection
         // belongs to the connected state.
         s.next_attempt = at + std::chrono::seconds(600);
         s.cause = "network Error : dial tcp broker.example.com:8883: connection refused";
         s.published = 7;
         s.last_publish = at;
       }),
       "device 10.0.0.7:5001 connected; broker broker.example.com:8883 reconnecting, next "
       "attempt 2027-01-15 08:10:00, last cause: network Error : dial tcp "
       "broker.example.com:8883: connection refused; published 7, last 2027-01-15 08:00:00"},
      {"a cause of several lines stays on one", status([&](RoadStatus& s) {
         s.state = RoadStatus::Broker::kReconnecting;
         s.next_attempt = at;
         // Each control byte becomes \x and two hex digits, so the newline turns into \x0a and the
         // line cannot break in two.
         s.cause = "first\nsecond\r";
       }),
       "device 10.0.0.7:5001 connected; broker broker.example.com:8883 reconnecting, next "
       "attempt 2027-01-15 08:00:00, last cause: first\\x0asecond\\x0d; published 0"},
      // Site files name the device and the broker, and errors quote them: a newline would start
      // another assignment of the notify protocol.
      {"control characters from the site files are shown escaped", status([&](RoadStatus& s) {
         s.device = "dev\x1b[2Jice:5001";
         s.broker = "broker.test\nWATCHDOG=trigger\nMAINPID=1\nSTATUS=all fine:8883";
         s.state = RoadStatus::Broker::kReconnecting;
         s.next_attempt = at;
         // 0x7f is DEL, and the bytes c2 85 are the UTF-8 form of the control character U+0085,
         // which is escaped byte by byte. The ø of a later row is also two bytes but printable, so
         // it stays.
         s.cause = "network Error : dial tcp broker.test\nWATCHDOG=trigger:8883: \x7f\xc2\x85";
         s.link_error = "read from dev\x1b[2Jice:5001: connection reset by peer";
       }),
       "device dev\\x1b[2Jice:5001 failed: read from dev\\x1b[2Jice:5001: connection reset by "
       "peer; broker broker.test\\x0aWATCHDOG=trigger\\x0aMAINPID=1\\x0aSTATUS=all fine:8883 "
       "reconnecting, next attempt 2027-01-15 08:00:00, last cause: network Error : dial tcp "
       "broker.test\\x0aWATCHDOG=trigger:8883: \\x7f\\xc2\\x85; published 0"},
      {"text that is printable UTF-8 is kept",
       status([&](RoadStatus& s) { s.broker = "brøker.example.com:8883"; }),
       "device 10.0.0.7:5001 connected; broker brøker.example.com:8883 connecting; published 0"},
      {"the device link failed", status([&](RoadStatus& s) {
         // A non-empty link error turns "connected" into "failed" with the reason. The broker part
         // is built independently and can still say connected.
         s.link_error = "EOF";
         s.state = RoadStatus::Broker::kConnected;
         s.since = at;
       }),
       "device 10.0.0.7:5001 failed: EOF; broker broker.example.com:8883 connected since "
       "2027-01-15 08:00:00; published 0"},
      {"a broken renewal keeps the last good certificates", status([&](RoadStatus& s) {
         s.state = RoadStatus::Broker::kConnected;
         s.since = at;
         s.tls_kept = true;
       }),
       "device 10.0.0.7:5001 connected; broker broker.example.com:8883 connected since "
       "2027-01-15 08:00:00; published 0; certificate files broken, last good set in use"},
      {"a client certificate near its end", status([&](RoadStatus& s) {
         s.state = RoadStatus::Broker::kConnected;
         s.since = at;
         // Appended as given after the publish count; working out the date and the days is the job
         // of CertificateExpiryText.
         s.cert_expiry = "client certificate expires 2027-01-25 08:00:00 UTC (10 days)";
       }),
       "device 10.0.0.7:5001 connected; broker broker.example.com:8883 connected since "
       "2027-01-15 08:00:00; published 0; client certificate expires 2027-01-25 08:00:00 UTC "
       "(10 days)"},
  };
  for (const Case& c : cases) EXPECT_EQ(StatusLine(c.status), c.line) << c.name;
}

// The current time is passed in, so the boundaries can be hit exactly. The notice begins strictly
// below 30 days, and a started day counts as a whole one: 29 days 23:59:59 reads as 30 days, one
// hour as 1 day. An end equal to now already counts as expired.
TEST(CertificateExpiryText, TellsTheLastThirtyDaysAndAnEnd) {
  using Clock = RoadStatus::Clock;
  using std::chrono::days;
  using std::chrono::seconds;
  const Clock::time_point now = Clock::from_time_t(1'800'000'000);  // 2027-01-15 08:00:00 UTC
  struct Case {
    const char* name;
    Clock::time_point not_after;
    std::string text;
  } cases[] = {
      {"a year left: nothing", now + days(365), ""},
      {"exactly 30 days left: nothing yet", now + days(30), ""},
      {"a second under 30 days", now + days(30) - seconds(1),
       "client certificate expires 2027-02-14 07:59:59 UTC (30 days)"},
      {"ten days", now + days(10), "client certificate expires 2027-01-25 08:00:00 UTC (10 days)"},
      {"an hour: part of a day is one", now + std::chrono::hours(1),
       "client certificate expires 2027-01-15 09:00:00 UTC (1 day)"},
      {"ended now", now, "client certificate expired 2027-01-15 08:00:00 UTC (0 days ago)"},
      {"ended two days ago", now - days(2),
       "client certificate expired 2027-01-13 08:00:00 UTC (2 days ago)"},
  };
  for (const Case& c : cases) EXPECT_EQ(CertificateExpiryText(c.not_after, now), c.text) << c.name;
}

}  // namespace

namespace {

using std::chrono::milliseconds;

// What a service manager listens on: a unix datagram socket at a path of its own or under an
// abstract name. It reads only when asked.
class Listener {
 public:
  explicit Listener(bool abstract = false) {
    ::sockaddr_un a{};
    a.sun_family = AF_UNIX;
    if (abstract) {
      // Abstract names have no file and are shared beyond this process, so the process id and a
      // counter keep each name unique.
      address_ = "@notify-test-" + std::to_string(::getpid()) + "-" + std::to_string(++made_);
    } else {
      // mkdtemp overwrites the X's in place, so this must be a writable array. A new directory
      // also guarantees that the path is free, since bind fails on one that exists.
      char dir[] = "/tmp/notify-test-XXXXXX";
      EXPECT_NE(::mkdtemp(dir), nullptr);
      dir_ = dir;
      address_ = dir_ + "/notify";
    }
    // Copied without a terminator; the zeroed structure supplies it for a path.
    std::memcpy(a.sun_path, address_.data(), address_.size());
    // The @ is how an abstract address is written in the environment; the kernel wants a zero byte
    // in its place.
    if (abstract) a.sun_path[0] = '\0';
    // Every byte within the length belongs to an abstract name, so a counted trailing zero would
    // make it a different address. A path is counted with its terminator.
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address_.size() +
                                               (abstract ? 0 : 1));
    fd_ = base::Fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), length), 0) << address_;
  }
  // Closing the socket does not remove its file, so path and directory are deleted here. An
  // abstract name disappears with the socket, which is why an empty dir_ skips this.
  ~Listener() {
    fd_.reset();
    if (!dir_.empty()) {
      ::unlink(address_.c_str());
      ::rmdir(dir_.c_str());
    }
  }
  const std::string& address() const { return address_; }

  // The next message, waiting up to `wait`; none when nothing came.
  std::optional<std::string> Next(milliseconds wait = milliseconds(10'000)) {
    // Anything but one ready descriptor gives no message, be it a timeout or a poll error. A wait
    // of zero makes this a plain look at the queue.
    pollfd p{fd_.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) != 1) return std::nullopt;
    char data[4096];
    // One recv takes one whole datagram, so messages that were sent separately are never merged.
    // One longer than the buffer would be cut.
    const ssize_t n = ::recv(fd_.get(), data, sizeof data, MSG_DONTWAIT);
    if (n < 0) return std::nullopt;
    return std::string(data, static_cast<std::size_t>(n));
  }
  // Everything that waits now.
  std::vector<std::string> Drain() {
    // Ends at the first look that finds nothing, so messages sent later are left for the next
    // call.
    std::vector<std::string> all;
    while (auto m = Next(milliseconds(0))) all.push_back(*m);
    return all;
  }

 private:
  static inline int made_ = 0;
  std::string dir_;
  std::string address_;
  base::Fd fd_;
};

// The environment of a service, set for one test and cleared after it.
class NotifyTest : public ::testing::Test {
 protected:
  // Cleared beforehand as well, because the test program may itself run under a service manager
  // and inherit these variables.
  void SetUp() override { Clear(); }
  void TearDown() override { Clear(); }
  static void Clear() {
    for (const char* name : {"NOTIFY_SOCKET", "WATCHDOG_USEC", "WATCHDOG_PID"}) ::unsetenv(name);
  }
  static void Set(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }
  // Call this after Set: the notifier takes its socket and watchdog time from the environment.
  std::shared_ptr<ServiceNotifier> Notifier() {
    return std::make_shared<ServiceNotifier>(io_.get_executor(), "10.0.0.7:5001",
                                             "broker.example.com:8883");
  }

  asio::io_context io_;
  // Handed to Ready by address and left at 0, so an idle road has no reason for a new status line.
  std::uint64_t published_ = 0;
};

// Half of 30000000 is 15 s and half of 400000 is 200 ms, both used as they are. Half of 99999 is
// just under 50 ms and is raised to 50 ms; half of 18446744073709551614 is far over an hour and is
// cut to one hour. One more than that number already means infinity, so no ping at all.
TEST(WatchdogPing, HalfTheTimeTheManagerGivesBoundedEitherWay) {
  const ::pid_t self = ::getpid();
  const std::string own = std::to_string(self);
  using std::chrono::microseconds;
  struct Case {
    const char* usec;
    // Null stands for an unset variable and puts no limit on the process. An empty text is not the
    // same: like any value that does not match, it turns the watchdog off.
    const char* pid;
    std::optional<microseconds> ping;
  } cases[] = {
      {"30000000", nullptr, microseconds(15'000'000)},
      {"400000", nullptr, microseconds(200'000)},
      {"30000000", own.c_str(), microseconds(15'000'000)},
      // Far too short to keep: pings would fill the loop.
      {"1", nullptr, milliseconds(50)},
      {"2", nullptr, milliseconds(50)},
      {"99999", nullptr, milliseconds(50)},
      // Beyond any clock's reach once in nanoseconds: bounded, not wrapped around.
      {"18447000000000000", nullptr, std::chrono::hours(1)},
      {"18446744073709551614", nullptr, std::chrono::hours(1)},
      // Not a watchdog: unset, zero, infinity, not a number, overflowing, another process's.
      {nullptr, nullptr, std::nullopt},
      {"", nullptr, std::nullopt},
      {"0", nullptr, std::nullopt},
      {"18446744073709551615", nullptr, std::nullopt},
      {"18446744073709551616", nullptr, std::nullopt},
      {"99999999999999999999999", nullptr, std::nullopt},
      {"-1", nullptr, std::nullopt},
      {"30s", nullptr, std::nullopt},
      {" 30000000", nullptr, std::nullopt},
      {"30000000", "1", std::nullopt},
      {"30000000", "", std::nullopt},
      {"30000000", "0", std::nullopt},
      {"30000000", "pid", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto ping = WatchdogPing(c.usec, c.pid, self == 1 ? 2 : self);
    EXPECT_EQ(ping, c.ping) << (c.usec ? c.usec : "(unset)") << " pid "
                            << (c.pid ? c.pid : "(unset)");
  }
}

// The address is judged when the socket is made: it needs a leading / or @ and something after it.
// Relative paths, a lone / or @, and names that do not fit are refused instead of being shortened
// to another address.
TEST(NotifySocket, APathOrAnAbstractNameElseNone) {
  Listener path;
  Listener abstract(true);
  for (const Listener* l : {&path, &abstract}) {
    NotifySocket socket(l->address().c_str());
    ASSERT_TRUE(socket) << l->address();
    EXPECT_TRUE(socket.Send("READY=1"));
    EXPECT_EQ(const_cast<Listener*>(l)->Next(), "READY=1") << l->address();
  }
  // One character longer than the whole sun_path field, so it cannot fit even without a
  // terminator.
  const std::string too_long = "/" + std::string(sizeof(sockaddr_un{}.sun_path), 'x');
  for (const char* address :
       {static_cast<const char*>(nullptr), "", "@", "/", "notify", "./notify", too_long.c_str()}) {
    EXPECT_FALSE(NotifySocket(address)) << (address ? address : "(unset)");
  }
  // A socket that nobody listens on any more: the message is lost, the sender goes on.
  NotifySocket gone("/nonexistent/notify");
  // A well-formed address is enough here; that nobody is there shows when Send returns false.
  ASSERT_TRUE(gone);
  EXPECT_FALSE(gone.Send("STATUS=x"));
}

TEST(NotifySocket, ItsDescriptorIsNotInherited) {
  auto open_fds = [] {
    std::vector<int> fds;
    // F_GETFD fails on numbers that are not open, which makes it a test for open descriptors that
    // changes nothing.
    for (int fd = 0; fd < 1024; ++fd) {
      if (::fcntl(fd, F_GETFD) >= 0) fds.push_back(fd);
    }
    return fds;
  };
  Listener l;
  // Taken after the listener exists, so that its own descriptor is not mistaken for the
  // notifier's.
  const std::vector<int> before = open_fds();
  NotifySocket socket(l.address().c_str());
  ASSERT_TRUE(socket);
  std::vector<int> opened;
  for (int fd : open_fds()) {
    if (std::find(before.begin(), before.end(), fd) == before.end()) opened.push_back(fd);
  }
  ASSERT_EQ(opened.size(), 1u);
  // Close-on-exec keeps the descriptor out of programs that the process starts.
  EXPECT_NE(::fcntl(opened[0], F_GETFD) & FD_CLOEXEC, 0);
}

TEST_F(NotifyTest, ReadyWithItsStatusThenNewStatusOnlyWhenItChanged) {
  for (const bool abstract : {false, true}) {
    SCOPED_TRACE(abstract ? "abstract socket" : "socket at a path");
    Listener l(abstract);
    Set("NOTIFY_SOCKET", l.address());
    auto n = Notifier();
    n->Ready(&published_);
    // The loop has not run yet, so this arrives only if Ready itself sends. The same holds for
    // LinkFailed below. READY and STATUS share one datagram.
    EXPECT_EQ(l.Next(),
              "READY=1\nSTATUS=device 10.0.0.7:5001 connected; broker broker.example.com:8883 "
              "connecting; published 0");
    // Unchanged: the next ticks send nothing.
    io_.run_for(milliseconds(1500));
    EXPECT_EQ(l.Drain(), std::vector<std::string>{});
    n->LinkFailed("EOF");
    EXPECT_EQ(l.Next(),
              "STATUS=device 10.0.0.7:5001 failed: EOF; broker broker.example.com:8883 "
              "connecting; published 0");
    n->Stop();
    // An io_context that ran out of work stays stopped, and another run would return at once
    // without this. It is needed here and before the second pass, which uses the same loop.
    io_.restart();
    // The cancelled timers end; nothing more is sent.
    n->LinkFailed("EOF again");
    io_.run_for(milliseconds(1200));
    EXPECT_EQ(l.Drain(), std::vector<std::string>{}) << "sent after Stop";
    io_.restart();
  }
}

TEST_F(NotifyTest, WithoutNotifySocketNothingIsSentAndNoTimerKept) {
  // Even a watchdog time that would spin: without a manager there is nobody to ping.
  Set("WATCHDOG_USEC", "1");
  auto n = Notifier();
  n->StartWatchdog();
  n->Ready(&published_);
  n->LinkFailed("EOF");
  // run_for returns how many handlers ran. A watchdog bounded to 50 ms would have ticked several
  // times in 300 ms, so zero shows that no timer was started.
  EXPECT_EQ(io_.run_for(milliseconds(300)), 0u) << "a timer ran";
}

TEST_F(NotifyTest, WatchdogTimesThatWouldSpinAreBounded) {
  // Side by side on one loop, for one span of time.
  struct Row {
    const char* usec;
    std::size_t most;  // pings in the span, at most
    std::unique_ptr<Listener> listener;
    std::shared_ptr<ServiceNotifier> notifier;
  } rows[] = {
      {"1", 0, nullptr, nullptr},
      {"2", 0, nullptr, nullptr},
      {"18447000000000000", 1, nullptr, nullptr},
      {"18446744073709551614", 1, nullptr, nullptr},
  };
  const milliseconds span(600);
  for (Row& r : rows) {
    // 0 marks the rows bounded to 50 ms: 600 / 50 gives 12 ticks, plus the ping at start and one
    // to spare, so 14. The other rows would ping again after an hour, which leaves just the first.
    if (r.most == 0) r.most = span / milliseconds(50) + 2;
    r.listener = std::make_unique<Listener>();
    // Overwritten by the next row while the earlier notifiers live on, so each must have read its
    // settings by the end of StartWatchdog.
    Set("NOTIFY_SOCKET", r.listener->address());
    Set("WATCHDOG_USEC", r.usec);
    r.notifier = Notifier();
    r.notifier->StartWatchdog();
  }
  io_.run_for(span);
  for (Row& r : rows) {
    const auto pings = r.listener->Drain();
    EXPECT_GE(pings.size(), 1u) << r.usec << ": the first ping goes at start";
    EXPECT_LE(pings.size(), r.most) << r.usec;
    for (const auto& p : pings) EXPECT_EQ(p, "WATCHDOG=1");
    r.notifier->Stop();
  }
}

TEST_F(NotifyTest, AnUnreadSocketNeverHoldsTheLoop) {
  Listener l;
  Set("NOTIFY_SOCKET", l.address());
  Set("WATCHDOG_USEC", "100000");
  // Fill the manager's queue, as a manager that stopped reading would let it fill.
  NotifySocket filler(l.address().c_str());
  // Ends when the queue is full and Send returns false. If Send blocked, the test would hang here.
  while (filler.Send("WATCHDOG=1")) {
  }
  auto n = Notifier();
  n->StartWatchdog();
  n->Ready(&published_);
  // A blocking send would hang here; the loop goes on with its ticks instead.
  const std::size_t ticks = io_.run_for(milliseconds(700));
  // Pings are due every 50 ms, about 14 in this span; asking for 3 leaves room for a slow machine.
  EXPECT_GE(ticks, 3u);
  // Once the manager reads again, what was dropped is made up: READY (with the line of now)
  // comes with the next status tick, and the pings go on.
  l.Drain();
  io_.restart();
  // Long enough for the next status tick, which has to send READY again because the first one was
  // lost.
  io_.run_for(milliseconds(1200));
  const auto after = l.Drain();
  // Searched for anywhere, since pings and the status arrive mixed on the same socket.
  EXPECT_NE(std::find(after.begin(), after.end(),
                      "READY=1\nSTATUS=device 10.0.0.7:5001 connected; broker "
                      "broker.example.com:8883 connecting; published 0"),
            after.end());
  EXPECT_NE(std::find(after.begin(), after.end(), "WATCHDOG=1"), after.end());
  n->Stop();
}

TEST_F(NotifyTest, WatchdogPingsAllocateNothing) {
  Listener l;
  Set("NOTIFY_SOCKET", l.address());
  Set("WATCHDOG_USEC", "100000");
  auto n = Notifier();
  n->StartWatchdog();
  // Sent by StartWatchdog itself, before the loop runs. Ready is not called in this test, so the
  // ping timer is the loop's only work.
  ASSERT_EQ(l.Next(), "WATCHDOG=1");
  // The first tick fills the loop's caches; the ticks after it must not allocate.
  ASSERT_EQ(io_.run_one(), 1u);
  ASSERT_EQ(l.Next(), "WATCHDOG=1");
  // Reset before counting goes on, and after the reads above, whose strings may allocate.
  allocations = 0;
  counting = true;
  // Each run_one waits for the next tick and returns after it, so this takes about five times 50
  // ms.
  for (int i = 0; i < 5; ++i) io_.run_one();
  counting = false;
  EXPECT_EQ(allocations, 0);
  // Five messages show that the measured ticks really sent their pings; without this, ticks that
  // did nothing would also pass as free of allocations.
  EXPECT_EQ(l.Drain().size(), 5u);
  n->Stop();
}

}  // namespace
