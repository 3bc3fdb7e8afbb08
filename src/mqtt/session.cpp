// The session's phases and the client's calls: publishes and the one writer, the keep-alive
// check, losing a connection, disconnect and the timers.
#include "mqtt/session.h"

#include <algorithm>
#include <utility>

#include "mqtt/transport_detail.h"

namespace mqtt {
namespace {

constexpr const char* kPublishTimedOut = "publish was broken by timeout";

}  // namespace

Session::Session(SessionOptions options, SessionActions& actions)
    : o_(std::move(options)),
      where_(detail::HostPort(o_.host, o_.port)),
      act_(actions),
      backoff_(o_.backoff_min, o_.backoff_max, o_.seed) {}

std::string Session::StoppedText() const {
  return NetworkError("connection attempt to " + where_ + " stopped by disconnect");
}

void Session::SetPhase(Phase phase) {
  if (phase_ == phase) return;
  phase_ = phase;
  act_.PhaseChanged(phase);
}

// ---- Calls of the client ----

void Session::Connect(SteadyTime now) {
  switch (phase_) {
    case Phase::kIdle:
      SetPhase(Phase::kConnecting);
      StartAttempt(ProtocolLevel::k311, now);
      return;
    case Phase::kConnecting:
    case Phase::kReconnecting:
      // Completes with the attempt under way, or with one that starts now instead of after the
      // back-off.
      if (link_ == LinkState::kNone) {
        act_.StopTimer(SessionTimer::kRetry);
        StartAttempt(accepted_level_.value_or(ProtocolLevel::k311), now);
      }
      return;
    case Phase::kConnected:
    case Phase::kStopping:
    case Phase::kStopped:
      act_.ConnectDone(*ConnectOutcomeIn(phase_));
      return;
  }
}

std::optional<Result<void>> Session::ConnectOutcomeIn(Phase phase) {
  switch (phase) {
    case Phase::kConnected:
      return Result<void>{};
    case Phase::kStopping:
    case Phase::kStopped:
      return Result<void>{Error{kNotConnected}};
    default:
      return std::nullopt;  // with the attempt under way, or one that starts now
  }
}

std::optional<Result<void>> Session::PublishOutcomeIn(Phase phase) {
  switch (phase) {
    case Phase::kConnected:
      return std::nullopt;
    case Phase::kReconnecting:
      return Result<void>{};  // QoS 0 while the link is down: dropped
    default:
      return Result<void>{Error{kNotConnected}};
  }
}

bool Session::PublishAllowed(PublishToken token) {
  if (auto outcome = PublishOutcomeIn(phase_)) {
    act_.PublishDone(token, std::move(*outcome));
    return false;
  }
  return true;
}

void Session::Publish(PublishToken token, const Topic& topic, std::string_view payload,
                      SteadyTime now) {
  if (auto checked = CheckPublish(topic, payload); !checked) {
    act_.PublishDone(token, Error{"cannot publish: " + checked.error().text});
    return;
  }
  if (!PublishAllowed(token)) return;
  if (writing_ == Writing::kNothing) {
    // The writer is idle: written at once from the one reused buffer.
    out_.clear();
    (void)EncodePublish(topic, payload, out_);
    writing_token_ = token;
    StartWrite(Writing::kPublish, out_);
    return;
  }
  Queued q{token, {}, now + o_.publish_timeout};
  (void)EncodePublish(topic, payload, q.packet);
  Enqueue(std::move(q));
}

void Session::Publish(PublishToken token, Bytes packet, SteadyTime handed_over) {
  if (!PublishAllowed(token)) return;
  if (writing_ == Writing::kNothing) {
    out_.swap(packet);
    writing_token_ = token;
    StartWrite(Writing::kPublish, out_);
    return;
  }
  Enqueue({token, std::move(packet), handed_over + o_.publish_timeout});
}

void Session::Enqueue(Queued q) {
  queue_.push_back(std::move(q));
  if (queue_.size() == 1) ArmPublishTimeout();
}

void Session::Disconnect(std::chrono::milliseconds quiesce, SteadyTime now) {
  switch (phase_) {
    case Phase::kIdle:
    case Phase::kConnecting:
    case Phase::kReconnecting:
      // An attempt under way, or the wait for the next one, ends here.
      CloseLink();
      act_.ConnectDone(Error{StoppedText()});
      FinishStop();
      return;
    case Phase::kConnected:
      // What was handed over is written, then DISCONNECT; at the end of the quiesce time the
      // connection is closed whatever is still pending.
      SetPhase(Phase::kStopping);
      act_.StartTimer(SessionTimer::kQuiesce,
                      now + std::max(quiesce, std::chrono::milliseconds{0}));
      WriteNext();
      return;
    case Phase::kStopping:
      return;
    case Phase::kStopped:
      act_.Stopped();
      return;
  }
}

void Session::Abandon(PublishToken token) {
  if (writing_ == Writing::kPublish && writing_token_ == token) writing_token_ = 0;
  std::erase_if(queue_, [token](const Queued& q) { return q.token == token; });
}

// ---- The open connection ----

void Session::Lost(const std::string& cause, SteadyTime now) {
  act_.StopTimer(SessionTimer::kKeepAlive);
  act_.StopTimer(SessionTimer::kPublishTimeout);
  if (writing_ == Writing::kPublish && writing_token_ != 0) {
    act_.PublishDone(writing_token_, Error{cause});
  }
  CloseLink();
  if (phase_ == Phase::kStopping) {
    FinishStop();
    return;
  }
  // Not yet taken by the writer: dropped, as while reconnecting.
  DropQueue({});
  SetPhase(Phase::kReconnecting);
  // Only a session that stayed up a while restarts the back-off: one lost sooner (a broker that
  // drops every session, two gateways with one client id) counts as a failed attempt.
  const auto wait =
      now - connected_at_ >= o_.backoff_reset_after ? backoff_.AfterLoss() : backoff_.Next();
  act_.Report({SessionEvent::Kind::kLost, cause, wait});
  act_.StartTimer(SessionTimer::kRetry, now + wait);
}

void Session::FinishStop() {
  for (std::size_t t = 0; t < kSessionTimers; ++t) act_.StopTimer(static_cast<SessionTimer>(t));
  CloseLink();
  DropQueue(Error{kNotConnected});
  SetPhase(Phase::kStopped);
  act_.Stopped();
}

void Session::CloseLink() {
  if (link_ != LinkState::kNone) {
    act_.Close();
    ++connection_;
  }
  link_ = LinkState::kNone;
  writing_ = Writing::kNothing;
  writing_token_ = 0;
  ping_wanted_ = false;
  partial_size_ = 0;
}

void Session::DropQueue(const Result<void>& outcome) {
  std::deque<Queued> dropped;
  dropped.swap(queue_);
  for (auto& q : dropped) act_.PublishDone(q.token, outcome);
}

void Session::ArmPublishTimeout() {
  if (queue_.empty()) {
    act_.StopTimer(SessionTimer::kPublishTimeout);
  } else {
    act_.StartTimer(SessionTimer::kPublishTimeout, queue_.front().deadline);
  }
}

void Session::StartWrite(Writing what, std::span<const std::uint8_t> bytes) {
  writing_ = what;
  act_.Write(bytes);
}

void Session::WriteNext() {
  if (link_ != LinkState::kOpen || writing_ != Writing::kNothing) return;
  if (ping_wanted_) {
    ping_wanted_ = false;
    StartWrite(Writing::kPingreq, EncodePingreq());
  } else if (!queue_.empty()) {
    Queued next = std::move(queue_.front());
    queue_.pop_front();
    ArmPublishTimeout();
    out_.swap(next.packet);
    writing_token_ = next.token;
    StartWrite(Writing::kPublish, out_);
  } else if (phase_ == Phase::kStopping) {
    StartWrite(Writing::kDisconnect, EncodeDisconnect());
  }
}

void Session::Written(SteadyTime now) {
  if (link_ != LinkState::kExchanging && link_ != LinkState::kOpen) return;
  const Writing what = std::exchange(writing_, Writing::kNothing);
  keep_alive_.last_sent = now;
  switch (what) {
    case Writing::kNothing:
    case Writing::kConnect:
      break;
    case Writing::kPublish:
      if (const PublishToken token = std::exchange(writing_token_, 0); token != 0) {
        act_.PublishDone(token, {});
      }
      break;
    case Writing::kPingreq:
      keep_alive_.ping_written = true;
      break;
    case Writing::kDisconnect:
      FinishStop();
      return;
  }
  WriteNext();
}

void Session::WriteFailed(std::string_view reason, SteadyTime now) {
  const std::string cause = "write to " + where_ + ": " + std::string(reason);
  if (link_ == LinkState::kExchanging) {
    AttemptFailed(NetworkError(cause), true, now);
  } else if (link_ == LinkState::kOpen) {
    Lost(cause, now);
  }
}

void Session::Broken(std::string_view cause, SteadyTime now) {
  switch (link_) {
    case LinkState::kNone:
      return;
    case LinkState::kDialing:
      AttemptFailed(NetworkError(std::string(cause)), false, now);  // gives the dial up
      return;
    case LinkState::kExchanging:
      AttemptFailed(NetworkError(std::string(cause)), true, now);
      return;
    case LinkState::kOpen:
      Lost(std::string(cause), now);
      return;
  }
}

// ---- Timers ----

void Session::TimerFired(SessionTimer timer, SteadyTime now) {
  switch (timer) {
    case SessionTimer::kConnect:
      ConnectTimedOut(now);
      return;
    case SessionTimer::kRetry:
      if ((phase_ == Phase::kConnecting || phase_ == Phase::kReconnecting) &&
          link_ == LinkState::kNone) {
        StartAttempt(accepted_level_.value_or(ProtocolLevel::k311), now);
      }
      return;
    case SessionTimer::kKeepAlive:
      KeepAliveCheck(now);
      return;
    case SessionTimer::kPublishTimeout:
      // The queue is in hand-over order, so its front always has the earliest deadline.
      while (!queue_.empty() && queue_.front().deadline <= now) {
        const PublishToken token = queue_.front().token;
        queue_.pop_front();
        act_.PublishDone(token, Error{kPublishTimedOut});
      }
      ArmPublishTimeout();
      return;
    case SessionTimer::kQuiesce:
      if (phase_ != Phase::kStopping) return;
      if (writing_ == Writing::kPublish && writing_token_ != 0) {
        act_.PublishDone(writing_token_,
                         Error{"disconnected before the message was written to " + where_});
      }
      writing_ = Writing::kNothing;
      FinishStop();
      return;
  }
}

void Session::KeepAliveCheck(SteadyTime now) {
  if (link_ != LinkState::kOpen) return;
  switch (DecideKeepAlive(keep_alive_, now, o_.keep_alive, o_.ping_timeout)) {
    case KeepAliveStep::kWait:
      break;
    case KeepAliveStep::kPing:
      // Timed from now, so a writer stuck on a dead link still ends in a lost connection rather
      // than a publish that never completes.
      keep_alive_.ping_due = now;
      keep_alive_.ping_written = false;
      if (writing_ == Writing::kNothing) {
        StartWrite(Writing::kPingreq, EncodePingreq());
      } else {
        ping_wanted_ = true;
      }
      break;
    case KeepAliveStep::kLost:
      Lost("no PINGRESP from " + where_ + " within " + detail::DurationText(o_.ping_timeout), now);
      return;
  }
  act_.StartTimer(SessionTimer::kKeepAlive,
                  now + std::max(o_.keep_alive_check, std::chrono::milliseconds{1}));
}

}  // namespace mqtt
