#include "notify.h"

#include <stdlib.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <limits>
#include <system_error>
#include <utility>

#include "base/file.h"

namespace {

// Local time to the second: what an operator compares with the clock on the wall.
std::string LocalTime(RoadStatus::Clock::time_point when) {
  const time_t t = RoadStatus::Clock::to_time_t(when);
  tm local{};
  ::localtime_r(&t, &local);
  char text[32];
  const std::size_t n = ::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return std::string(text, n);
}

constexpr std::chrono::seconds kStatusPeriod{1};
// Bounds of the watchdog's time: below, pings would crowd the loop; above, nothing is gained and
// the clock's range is never approached.
constexpr std::chrono::microseconds kWatchdogMin = std::chrono::milliseconds(100);
constexpr std::chrono::microseconds kWatchdogMax = std::chrono::hours(2);

constexpr std::string_view kWatchdogPing = "WATCHDOG=1";

// A decimal number without sign, space or overflow.
std::optional<std::uint64_t> Decimal(const char* text) {
  if (text == nullptr || *text == '\0') return std::nullopt;
  std::uint64_t value = 0;
  for (const char* c = text; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(*c - '0');
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

NotifySocket::NotifySocket(const char* address) {
  if (address == nullptr) return;
  const std::size_t n = std::strlen(address);
  // sun_path holds a path with its terminating NUL; an abstract name ("@" for the leading NUL)
  // may fill it all.
  if (n < 2 || (address[0] != '/' && address[0] != '@') ||
      n > sizeof address_.sun_path - (address[0] == '/' ? 1 : 0)) {
    return;
  }
  address_.sun_family = AF_UNIX;
  std::memcpy(address_.sun_path, address, n);
  if (address[0] == '@') address_.sun_path[0] = '\0';
  length_ =
      static_cast<::socklen_t>(offsetof(::sockaddr_un, sun_path) + n + (address[0] == '/' ? 1 : 0));
  fd_ = base::Fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
}

bool NotifySocket::Send(std::string_view message) const {
  if (!*this) return false;
  const ::ssize_t n =
      ::sendto(fd_.get(), message.data(), message.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
               reinterpret_cast<const ::sockaddr*>(&address_), length_);
  return n == static_cast<::ssize_t>(message.size());
}

std::optional<std::chrono::microseconds> WatchdogPing(const char* watchdog_usec,
                                                      const char* watchdog_pid, ::pid_t pid) {
  const std::optional<std::uint64_t> usec = Decimal(watchdog_usec);
  if (!usec || *usec == 0 || *usec == std::numeric_limits<std::uint64_t>::max()) {
    return std::nullopt;
  }
  if (watchdog_pid != nullptr) {
    const std::optional<std::uint64_t> for_pid = Decimal(watchdog_pid);
    if (!for_pid || *for_pid == 0 || *for_pid != static_cast<std::uint64_t>(pid)) {
      return std::nullopt;
    }
  }
  const auto max = static_cast<std::uint64_t>(kWatchdogMax.count());
  const auto time = std::chrono::microseconds(std::min(*usec, max));
  return std::max(time, kWatchdogMin) / 2;
}

std::string CertificateExpiryText(RoadStatus::Clock::time_point not_after,
                                  RoadStatus::Clock::time_point now) {
  using Days = std::chrono::duration<std::int64_t, std::ratio<86400>>;
  const time_t t = RoadStatus::Clock::to_time_t(not_after);
  tm utc{};
  ::gmtime_r(&t, &utc);
  char date[32];
  const std::size_t n = ::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S UTC", &utc);
  const std::string when(date, n);
  if (not_after <= now) {
    const auto ago = std::chrono::duration_cast<Days>(now - not_after).count();
    return "client certificate expired " + when + " (" + std::to_string(ago) +
           (ago == 1 ? " day ago)" : " days ago)");
  }
  if (not_after - now >= Days(CERT_EXPIRY_WARN_DAYS)) return "";
  // Part of a day counts as one: a certificate that ends in an hour "expires (1 day)".
  const auto left = std::chrono::ceil<Days>(not_after - now).count();
  return "client certificate expires " + when + " (" + std::to_string(left) +
         (left == 1 ? " day)" : " days)");
}

// The texts come from the site's files (the device's address, the broker's name) and from errors
// that quote them. STATUS is one line in "systemctl status", and a newline inside it would start
// another assignment of the notify protocol (WATCHDOG=trigger, MAINPID=1): every byte that is not
// printable is shown as \xNN.
std::string StatusLine(const RoadStatus& s) {
  using base::PrintableText;
  std::string line = "device " + PrintableText(s.device);
  if (!s.link_error.empty()) {
    line += " failed: " + PrintableText(s.link_error);
  } else if (s.not_reading) {
    line += " connected, not reading since " + LocalTime(s.not_reading_since);
  } else {
    line += " connected";
  }
  line += "; broker " + PrintableText(s.broker);
  switch (s.state) {
    case RoadStatus::Broker::kConnecting:
      line += " connecting";
      break;
    case RoadStatus::Broker::kConnected:
      line += " connected since " + LocalTime(s.since);
      break;
    case RoadStatus::Broker::kReconnecting:
      line += " reconnecting, next attempt " + LocalTime(s.next_attempt) +
              ", last cause: " + PrintableText(s.cause);
      break;
  }
  line += "; published " + std::to_string(s.published);
  if (s.published != 0) line += ", last " + LocalTime(s.last_publish);
  if (s.tls_kept) line += "; certificate files broken, last good set in use";
  if (!s.cert_expiry.empty()) line += "; " + s.cert_expiry;
  return line;
}

ServiceNotifier::ServiceNotifier(asio::any_io_executor loop, std::string device, std::string broker)
    : socket_(::getenv("NOTIFY_SOCKET")), watchdog_(loop), status_timer_(loop) {
  status_.device = std::move(device);
  status_.broker = std::move(broker);
}

void ServiceNotifier::StartWatchdog() {
  // Nobody to ping: no timer either.
  if (!socket_) return;
  const auto ping = WatchdogPing(::getenv("WATCHDOG_USEC"), ::getenv("WATCHDOG_PID"), ::getpid());
  if (!ping) return;
  watchdog_period_ = *ping;
  socket_.Send(kWatchdogPing);
  ArmWatchdog();
}

void ServiceNotifier::ArmWatchdog() {
  watchdog_.expires_after(watchdog_period_);
  watchdog_.async_wait([self = shared_from_this()](std::error_code ec) {
    if (ec || self->stopped_) return;
    // A ping that does not fit is dropped; the next one is half a period away.
    self->socket_.Send(kWatchdogPing);
    self->ArmWatchdog();
  });
}

void ServiceNotifier::Ready(const std::uint64_t* published) {
  if (stopped_) return;
  published_ = published;
  SendStatus(true);
}

void ServiceNotifier::OnSession(const mqtt::SessionEvent& event) {
  switch (event.kind) {
    case mqtt::SessionEvent::Kind::kConnected:
      status_.state = RoadStatus::Broker::kConnected;
      status_.since = RoadStatus::Clock::now();
      connected_ = true;
      break;
    case mqtt::SessionEvent::Kind::kLost:
    case mqtt::SessionEvent::Kind::kAttemptFailed:
      status_.state = RoadStatus::Broker::kReconnecting;
      status_.next_attempt = RoadStatus::Clock::now() + event.next_attempt_in;
      status_.cause = event.cause;
      connected_ = false;
      break;
  }
  // Sent by the next tick of the status timer, within a second.
}

void ServiceNotifier::LinkFailed(const std::string& error) {
  status_.link_error = error;
  if (ready_ && !stopped_) SendStatus(false);
}

void ServiceNotifier::DeviceNotReading(RoadStatus::Clock::time_point since) {
  status_.not_reading = true;
  status_.not_reading_since = since;
}

void ServiceNotifier::DeviceReading() {
  status_.not_reading = false;
}

void ServiceNotifier::Stop() {
  stopped_ = true;
  watchdog_.cancel();
  status_timer_.cancel();
}

void ServiceNotifier::SendStatus(bool ready) {
  if (published_ && *published_ != status_.published) {
    // The time the tick saw the count grow: exact to the status period, at no cost per message.
    status_.published = *published_;
    status_.last_publish = RoadStatus::Clock::now();
  }
  if (tls_kept_) status_.tls_kept = tls_kept_();
  if (cert_not_after_) {
    const auto not_after = cert_not_after_();
    status_.cert_expiry =
        not_after ? CertificateExpiryText(*not_after, RoadStatus::Clock::now()) : "";
  }
  std::string line = StatusLine(status_);
  if (ready) {
    // Without NOTIFY_SOCKET nobody listens, so no timer is kept either.
    if (!socket_) return;
    ready_ = true;
    SendReady(line);
    sent_ = std::move(line);
    ArmStatus();
    return;
  }
  if (!ready_sent_) {
    // READY did not fit: the manager would give up on the start. Sent again with each tick
    // until it is taken.
    SendReady(line);
    sent_ = std::move(line);
    return;
  }
  if (line == sent_) return;
  // A line that did not fit goes again with the next tick.
  if (socket_.Send("STATUS=" + line)) sent_ = std::move(line);
}

void ServiceNotifier::SendReady(const std::string& line) {
  ready_sent_ = socket_.Send("READY=1\nSTATUS=" + line);
}

void ServiceNotifier::ArmStatus() {
  status_timer_.expires_after(kStatusPeriod);
  status_timer_.async_wait([self = shared_from_this()](std::error_code ec) {
    if (ec || self->stopped_) return;
    self->SendStatus(false);
    self->ArmStatus();
  });
}
