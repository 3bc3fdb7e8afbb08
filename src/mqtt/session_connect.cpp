// The connection attempt: dial, CONNECT, CONNACK, the 3.1 fall-back and the connect time-out.
#include "mqtt/session.h"

#include <algorithm>
#include <string>

#include "mqtt/transport_detail.h"

namespace mqtt {

void Session::StartAttempt(ProtocolLevel level, SteadyTime now) {
  level_ = level;
  if (o_.host.empty()) {
    AttemptFailed(NetworkError("no broker host set"), false, now);
    return;
  }
  // The whole attempt, dial (with TLS inside the dialer) and CONNECT/CONNACK, ends within the
  // connect time-out of its start.
  link_ = LinkState::kDialing;
  act_.StartTimer(SessionTimer::kConnect, now + o_.connect_timeout);
  act_.Dial();
}

void Session::AttemptFailed(std::string text, bool connection_made, SteadyTime now) {
  act_.StopTimer(SessionTimer::kConnect);
  CloseLink();
  // Old brokers refuse level 4 or just close the socket: 3.1 once on a new connection, but only
  // when a connection could be made at all and no level has been accepted before.
  if (connection_made && o_.fallback_to_31 && !accepted_level_ && level_ == ProtocolLevel::k311) {
    StartAttempt(ProtocolLevel::k31, now);
    return;
  }
  act_.ConnectDone(Error{text});
  const auto wait = backoff_.Next();
  act_.Report({SessionEvent::Kind::kAttemptFailed, std::move(text), wait});
  act_.StartTimer(SessionTimer::kRetry, now + wait);
}

void Session::Dialed(SteadyTime now) {
  if (link_ != LinkState::kDialing) return;
  link_ = LinkState::kExchanging;
  partial_size_ = 0;
  out_.clear();
  const Result<void> encoded = EncodeConnect(
      {level_, o_.client_id, KeepAliveSeconds(o_.keep_alive), o_.clean_session}, out_);
  if (!encoded) {
    AttemptFailed(NetworkError(encoded.error().text), true, now);
    return;
  }
  StartWrite(Writing::kConnect, out_);
}

void Session::DialFailed(const Error& error, SteadyTime now) {
  if (link_ != LinkState::kDialing) return;
  link_ = LinkState::kNone;  // nothing to close
  AttemptFailed(NetworkError(error.text.empty() ? "cannot connect to " + where_ : error.text),
                false, now);
}

void Session::Accepted(SteadyTime now) {
  act_.StopTimer(SessionTimer::kConnect);
  link_ = LinkState::kOpen;
  accepted_level_ = level_;
  connected_at_ = now;
  keep_alive_ = KeepAliveState::Start(now);
  ping_wanted_ = false;
  SetPhase(Phase::kConnected);
  if (o_.keep_alive > std::chrono::milliseconds{0}) {
    act_.StartTimer(SessionTimer::kKeepAlive,
                    now + std::max(o_.keep_alive_check, std::chrono::milliseconds{1}));
  }
  act_.ConnectDone({});
  act_.Report({SessionEvent::Kind::kConnected, {}, {}});
}

void Session::Connack(std::uint8_t code, SteadyTime now) {
  if (code == 0) {
    Accepted(now);
    return;
  }
  const std::string_view refusal = ConnackRefusalText(code);
  AttemptFailed(!refusal.empty() ? std::string(refusal)
                                 : NetworkError("unknown CONNACK return code " +
                                                std::to_string(code) + " from " + where_),
                true, now);
}

void Session::ConnectTimedOut(SteadyTime now) {
  const std::string limit = " within " + detail::DurationText(o_.connect_timeout);
  if (link_ == LinkState::kDialing) {
    AttemptFailed(NetworkError("no connection to " + where_ + limit), false, now);
  } else if (link_ == LinkState::kExchanging) {
    AttemptFailed(NetworkError("no CONNACK from " + where_ + limit), true, now);
  }
}

}  // namespace mqtt
