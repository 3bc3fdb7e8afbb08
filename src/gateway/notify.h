// What the gateway tells its service manager (systemd with Type=notify): READY=1 once the road
// runs, a STATUS= line that "systemctl status" shows, and WATCHDOG=1 from the loop that carries
// the road. Each is one datagram to the unix socket that NOTIFY_SOCKET names (sd_notify(3)'s
// protocol, spoken here without libsystemd); without NOTIFY_SOCKET nothing is sent. Nothing of it
// reaches stdout.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>

#include <asio/any_io_executor.hpp>
#include <asio/steady_timer.hpp>

#include "base/fd.h"
#include "mqtt/client.h"

// The facts of the status line.
struct RoadStatus {
  using Clock = std::chrono::system_clock;

  std::string device;      // "10.0.0.7:5001"
  std::string link_error;  // empty while the device link works
  // The device has stopped taking what the gateway writes to it (its heartbeat replies), since
  // not_reading_since.
  bool not_reading = false;
  Clock::time_point not_reading_since;
  std::string broker;  // "broker.example.com:8883"
  enum class Broker { kConnecting, kConnected, kReconnecting } state = Broker::kConnecting;
  Clock::time_point since;         // kConnected: when the broker accepted the session
  Clock::time_point next_attempt;  // kReconnecting
  std::string cause;               // kReconnecting: why the session was lost or the attempt failed
  std::uint64_t published = 0;     // messages the broker connection took
  Clock::time_point last_publish;  // when `published` last grew; only when it is not 0
  bool tls_kept = false;           // the certificate files failed; the last good set is in use
  std::string cert_expiry;         // CertificateExpiryText of the client certificate in use
};

// Days before its end from which the client certificate's lifetime is told.
constexpr int CERT_EXPIRY_WARN_DAYS = 30;

// "client certificate expires 2027-01-05 09:30:00 UTC (10 days)" while not_after lies within
// CERT_EXPIRY_WARN_DAYS of now, "client certificate expired 2026-12-01 00:00:00 UTC (20 days
// ago)" once it has passed, empty before. The date in UTC, as certificates and openssl give it;
// whole days, counted down.
std::string CertificateExpiryText(RoadStatus::Clock::time_point not_after,
                                  RoadStatus::Clock::time_point now);

// The status line, e.g. "device 10.0.0.7:5001 connected; broker broker.example.com:8883
// connected since 2026-05-04 09:30:00; published 120, last 2026-05-04 09:41:07". Times are local.
std::string StatusLine(const RoadStatus& status);

// Where the service manager listens: NOTIFY_SOCKET's value, an absolute path or "@name" for an
// abstract socket. Empty, relative or too long for a unix address: none.
class NotifySocket {
 public:
  explicit NotifySocket(const char* address);
  explicit operator bool() const { return fd_.get() >= 0; }
  // One datagram; never waits. What the socket cannot take at once (a manager that does not
  // read, a socket gone) is dropped: a lost STATUS or ping must not hold up the road. Returns
  // whether it was sent.
  bool Send(std::string_view message) const;

 private:
  base::Fd fd_;
  ::sockaddr_un address_{};
  ::socklen_t length_ = 0;
};

// The ping period for the watchdog that WATCHDOG_USEC and WATCHDOG_PID ask for (sd_watchdog_enabled
// rules: a decimal count of microseconds, neither 0 nor the "infinity" of all ones; when
// WATCHDOG_PID is set it must be this process's `pid`), or none. Half the watchdog's time, with
// the time taken as at least 100 ms and at most two hours, so that no value makes the pings spin
// or overflow the clock.
std::optional<std::chrono::microseconds> WatchdogPing(const char* watchdog_usec,
                                                      const char* watchdog_pid, ::pid_t pid);

// Tells the service manager how the road is doing. Everything runs on the loop; STATUS is sent
// at most once a second and only when the line has changed, so a busy road costs one counter
// increment per message, never a datagram. Without NOTIFY_SOCKET it sends nothing and keeps no
// timer.
class ServiceNotifier : public std::enable_shared_from_this<ServiceNotifier> {
 public:
  ServiceNotifier(asio::any_io_executor loop, std::string device, std::string broker);

  // WATCHDOG=1 at half the period that WATCHDOG_USEC gives, when the service manager asks for it.
  // A loop that hangs stops the pings, and the service manager restarts the gateway.
  void StartWatchdog();
  // READY=1 with the first STATUS, then STATUS once a second when it has changed. `published`
  // counts the messages published; it is read on the loop, once a second.
  void Ready(const std::uint64_t* published);
  // The broker session's events, from the MQTT client's on_event.
  void OnSession(const mqtt::SessionEvent& event);
  // Whether the broker session is up now. While it is down the client drops QoS 0 messages and
  // reports them as done: those are not counted as published.
  const bool* broker_connected() const { return &connected_; }
  // The certificate files: whether the last good set is in use instead of the files' own.
  void SetTlsKept(std::function<bool()> tls_kept) { tls_kept_ = std::move(tls_kept); }
  // When the client certificate in use ends, asked at every status tick: a renewal shows at once.
  void SetCertNotAfter(std::function<std::optional<RoadStatus::Clock::time_point>()> not_after) {
    cert_not_after_ = std::move(not_after);
  }
  // The device link failed: STATUS says so at once (the gateway ends next).
  void LinkFailed(const std::string& error);
  // The device has taken nothing since `since` (DeviceNotReading), or takes again what it is
  // sent (DeviceReading). Sent with the next tick of the status timer.
  void DeviceNotReading(RoadStatus::Clock::time_point since);
  void DeviceReading();
  // What the next STATUS is made of, for tests.
  const RoadStatus& status() const { return status_; }
  // Stops the timers; nothing is sent afterwards.
  void Stop();

 private:
  void ArmWatchdog();
  void ArmStatus();
  void SendStatus(bool ready);
  void SendReady(const std::string& line);

  NotifySocket socket_;
  RoadStatus status_;
  const std::uint64_t* published_ = nullptr;
  std::function<bool()> tls_kept_;
  std::function<std::optional<RoadStatus::Clock::time_point>()> cert_not_after_;
  std::string sent_;  // the STATUS line last sent
  bool connected_ = false;
  bool ready_ = false;       // READY is due: the status timer runs
  bool ready_sent_ = false;  // the service manager took READY=1
  bool stopped_ = false;
  asio::steady_timer watchdog_;
  std::chrono::microseconds watchdog_period_{0};
  asio::steady_timer status_timer_;
};
