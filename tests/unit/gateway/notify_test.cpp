#include "notify.h"

#include <stdlib.h>
#include <time.h>

#include <gtest/gtest.h>

namespace {

TEST(StatusLine, WhatAnOperatorAsksFirst) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  using Clock = RoadStatus::Clock;
  const Clock::time_point at = Clock::from_time_t(1'800'000'000);  // 2027-01-15 08:00:00 UTC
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
         s.last_publish = at + std::chrono::seconds(67);
       }),
       "device 10.0.0.7:5001 connected; broker broker.example.com:8883 connected since "
       "2027-01-15 08:00:00; published 1234, last 2027-01-15 08:01:07"},
      {"reconnecting: when next, and why", status([&](RoadStatus& s) {
         s.state = RoadStatus::Broker::kReconnecting;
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
         s.cert_expiry = "client certificate expires 2027-01-25 08:00:00 UTC (10 days)";
       }),
       "device 10.0.0.7:5001 connected; broker broker.example.com:8883 connected since "
       "2027-01-15 08:00:00; published 0; client certificate expires 2027-01-25 08:00:00 UTC "
       "(10 days)"},
  };
  for (const Case& c : cases) EXPECT_EQ(StatusLine(c.status), c.line) << c.name;
}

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
