#include "notify.h"

#include <systemd/sd-daemon.h>
#include <time.h>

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

}  // namespace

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
    : watchdog_(loop), status_timer_(loop) {
  status_.device = std::move(device);
  status_.broker = std::move(broker);
}

void ServiceNotifier::StartWatchdog() {
  std::uint64_t usec = 0;
  if (::sd_watchdog_enabled(0, &usec) <= 0 || usec == 0) return;
  watchdog_period_ = std::chrono::microseconds(usec / 2);
  ::sd_notify(0, "WATCHDOG=1");
  ArmWatchdog();
}

void ServiceNotifier::ArmWatchdog() {
  watchdog_.expires_after(watchdog_period_);
  watchdog_.async_wait([self = shared_from_this()](std::error_code ec) {
    if (ec || self->stopped_) return;
    ::sd_notify(0, "WATCHDOG=1");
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
      status_.next_attempt = event.next_attempt;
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
    // Without NOTIFY_SOCKET sd_notify gives 0: nobody listens, so no timer is kept either.
    if (::sd_notify(0, ("READY=1\nSTATUS=" + line).c_str()) <= 0) return;
    ready_ = true;
    sent_ = std::move(line);
    ArmStatus();
    return;
  }
  if (line == sent_) return;
  ::sd_notify(0, ("STATUS=" + line).c_str());
  sent_ = std::move(line);
}

void ServiceNotifier::ArmStatus() {
  status_timer_.expires_after(kStatusPeriod);
  status_timer_.async_wait([self = shared_from_this()](std::error_code ec) {
    if (ec || self->stopped_) return;
    self->SendStatus(false);
    self->ArmStatus();
  });
}
