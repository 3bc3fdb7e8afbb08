// The MQTT session without I/O: phases, what a publish does in each phase, connection attempts
// with the 3.1 fall-back, CONNACK, keep-alive, the publish and connect time-outs, back-off and
// disconnect. The loops around it (client.cpp) feed it what happened (a dial's outcome, bytes
// read, a write done, a timer due) and carry out what it asks through SessionActions. It keeps
// no clock and does no I/O, so tables of events can drive it. session_connect.cpp holds the
// connection attempt, session_receive.cpp what the broker sends, session.cpp the rest.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "mqtt/backoff.h"
#include "mqtt/error.h"
#include "mqtt/keep_alive.h"
#include "mqtt/packet.h"
#include "mqtt/topic.h"

namespace mqtt {

using SteadyTime = std::chrono::steady_clock::time_point;

// MQTT over TLS: the port IANA assigned, where the gateway's brokers listen.
inline constexpr std::uint16_t kTlsPort = 8883;

// The session's options: the broker, the CONNECT, the time limits and the back-off. The client's
// Options are these and what only the loops need (the dialer, the event callback).
struct SessionOptions {
  std::string host;  // broker host (name or address); sent to the dialer as given
  std::uint16_t port = kTlsPort;
  std::string client_id;
  bool clean_session = true;
  std::chrono::milliseconds keep_alive{30'000};       // sent in CONNECT; ping after this long
                                                      // without traffic
  std::chrono::milliseconds keep_alive_check{5'000};  // how often the keep-alive is checked
  std::chrono::milliseconds ping_timeout{10'000};     // no PINGRESP this long after a ping is
                                                      // due: lost
  std::chrono::milliseconds connect_timeout{30'000};  // whole attempt: dial, TLS, CONNECT/CONNACK
  std::chrono::milliseconds publish_timeout{30'000};  // writer must take a publish within this
  std::chrono::milliseconds backoff_min{1'000};       // first wait after a failed attempt;
                                                      // doubles each time
  std::chrono::milliseconds backoff_max{600'000};     // each wait is drawn within 20 % of its step
  std::chrono::milliseconds backoff_reset_after{60'000};  // a session up this long, when lost,
                                                          // is retried within backoff_min and
                                                          // restarts the doubling; one lost
                                                          // sooner counts as a failed attempt
  bool fallback_to_31 = true;  // MQTT 3.1 retry after a failed 3.1.1 exchange
  std::uint64_t seed = 0;      // of the back-off's random spread; the client draws one for 0
};

// What the session went through, for a status line or a log.
struct SessionEvent {
  enum class Kind {
    kConnected,      // a CONNACK accepted the session
    kLost,           // an accepted session ended (not by disconnect)
    kAttemptFailed,  // a connection attempt failed (on both levels when it fell back)
  } kind = Kind::kConnected;
  std::string cause;                            // why lost / why the attempt failed
  std::chrono::milliseconds next_attempt_in{};  // from the event on; kLost, kAttemptFailed
};

// The outcome of a call made while nothing can go out, and of calls into a client that has
// stopped.
inline constexpr const char* kNotConnected = "not Connected";

enum class Phase {
  kIdle,          // Connect() not called yet
  kConnecting,    // no CONNACK accepted yet: the first attempt and the retries after it
  kConnected,     // publishes go to the broker
  kReconnecting,  // a session that had been accepted was lost (from the moment it is noticed)
  kStopping,      // Disconnect() while connected: draining, then DISCONNECT
  kStopped,       // nothing more goes out
};

enum class SessionTimer : std::size_t {
  kConnect,         // the connect time-out of the attempt under way
  kRetry,           // the back-off wait before the next attempt
  kKeepAlive,       // the next keep-alive check
  kPublishTimeout,  // the earliest hand-off deadline of a queued publish
  kQuiesce,         // the end of the quiesce time of a disconnect
};
inline constexpr std::size_t kSessionTimers = 5;

// A publish waiting for its outcome: a number the loops choose (the session only hands it back).
using PublishToken = std::uintptr_t;

// What the session asks of the loops. None of these may call back into the session before it
// returns; their answers come later as calls of the Session's event functions.
class SessionActions {
 public:
  virtual ~SessionActions() = default;
  // Open a connection to the broker; answer Dialed() or DialFailed().
  virtual void Dial() = 0;
  // Write all of bytes (valid until answered); answer Written() or WriteFailed(). At most one
  // write at a time; from Dialed() on, also read and answer Received() / ReadFailed(). A
  // Publish() that finds the writer idle asks for its write before it returns (see Publish).
  virtual void Write(std::span<const std::uint8_t> bytes) = 0;
  // Drop the connection, or give up the dial, at once; nothing from it is answered any more.
  virtual void Close() = 0;
  // Answer TimerFired(timer) at `at`; a timer started again replaces its earlier time.
  virtual void StartTimer(SessionTimer timer, SteadyTime at) = 0;
  virtual void StopTimer(SessionTimer timer) = 0;
  // The outcome of a publish: exactly once for every token given to Publish().
  virtual void PublishDone(PublishToken token, Result<void> outcome) = 0;
  // The outcome of the connection attempt under way (after its fall-back), for whoever waits in
  // connect(); also given at once when Connect() finds the session connected or stopped.
  virtual void ConnectDone(Result<void> outcome) = 0;
  // Disconnect() has ended: nothing is pending, no timer runs, nothing more goes out.
  virtual void Stopped() = 0;
  virtual void PhaseChanged(Phase phase) = 0;
  virtual void Report(const SessionEvent& event) = 0;
};

class Session {
 public:
  Session(SessionOptions options, SessionActions& actions);
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  Phase phase() const { return phase_; }

  // What a connect() or a publish gets in phase without asking the session, for callers that
  // only see the phase (another thread): an outcome, or none when it must go to the session.
  // Connect() and Publish() follow the same rules.
  static std::optional<Result<void>> ConnectOutcomeIn(Phase phase);
  static std::optional<Result<void>> PublishOutcomeIn(Phase phase);

  // Calls of the client.
  void Connect(SteadyTime now);
  // Connected with the writer idle, a publish is written at once: Write() is called before
  // Publish() returns, with the packet in the session's own buffer, so that the caller may do
  // the write itself (no queue, no hand-over). Otherwise it is queued, or completed at once
  // (PublishDone) by the phase's rule or a topic the protocol forbids.
  void Publish(PublishToken token, const Topic& topic, std::string_view payload, SteadyTime now);
  // A PUBLISH the caller has encoded already (EncodePublish), handed over at handed_over.
  void Publish(PublishToken token, Bytes packet, SteadyTime handed_over);
  void Disconnect(std::chrono::milliseconds quiesce, SteadyTime now);
  // The token's owner is gone: its outcome is not wanted any more.
  void Abandon(PublishToken token);

  // Answers of the loops.
  void Dialed(SteadyTime now);
  void DialFailed(const Error& error, SteadyTime now);
  void Written(SteadyTime now);
  void WriteFailed(std::string_view reason, SteadyTime now);  // reason: "broken pipe"
  // Bytes read on the connection that Dialed() opened; those after a packet that ended it are
  // dropped.
  void Received(std::span<const std::uint8_t> bytes, SteadyTime now);
  void ReadFailed(bool end_of_stream, std::string_view reason, SteadyTime now);
  // The loops themselves failed on this connection (an exception): it ends with cause.
  void Broken(std::string_view cause, SteadyTime now);
  void TimerFired(SessionTimer timer, SteadyTime now);

 private:
  enum class LinkState { kNone, kDialing, kExchanging, kOpen };
  enum class Writing { kNothing, kConnect, kPublish, kPingreq, kDisconnect };
  struct Queued {
    PublishToken token;
    Bytes packet;
    SteadyTime deadline;  // the writer must take it by then
  };

  void SetPhase(Phase phase);
  bool PublishAllowed(PublishToken token);  // else completed by the phase's rule
  void Enqueue(Queued q);
  void StartAttempt(ProtocolLevel level, SteadyTime now);
  void AttemptFailed(std::string text, bool connection_made, SteadyTime now);
  void Connack(std::uint8_t return_code, SteadyTime now);
  void ConnectTimedOut(SteadyTime now);
  void Accepted(SteadyTime now);
  void Lost(const std::string& cause, SteadyTime now);
  void FinishStop();
  void CloseLink();
  void StartWrite(Writing what, std::span<const std::uint8_t> bytes);
  void WriteNext();
  void DropQueue(const Result<void>& outcome);
  void ArmPublishTimeout();
  void OnPacket(const ParseResult& packet, SteadyTime now);
  void KeepAliveCheck(SteadyTime now);

  static std::string NetworkError(const std::string& cause) { return "network Error : " + cause; }
  std::string StoppedText() const;

  const SessionOptions o_;
  const std::string where_;  // "host:port" of the broker, for error texts
  SessionActions& act_;
  Phase phase_ = Phase::kIdle;
  LinkState link_ = LinkState::kNone;
  std::uint64_t connection_ = 0;               // counts the connections closed
  ProtocolLevel level_ = ProtocolLevel::k311;  // of the attempt under way or the connection
  std::optional<ProtocolLevel> accepted_level_;
  SteadyTime connected_at_{};
  Backoff backoff_;
  KeepAliveState keep_alive_;
  bool ping_wanted_ = false;  // due while the writer was busy: next in line

  Writing writing_ = Writing::kNothing;
  PublishToken writing_token_ = 0;  // when writing_ is kPublish (0: abandoned)
  Bytes out_;                       // the packet being written; reused
  std::deque<Queued> queue_;        // publishes waiting for the writer, in order

  // An incoming packet cut by the end of a read: never more than the 5 bytes that decide it.
  std::array<std::uint8_t, 8> partial_{};
  std::size_t partial_size_ = 0;
};

}  // namespace mqtt
