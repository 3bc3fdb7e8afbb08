// A scripted broker held in memory, for what a real one cannot be made to do on demand: refuse
// a CONNECT, close on an unknown level, keep quiet, stop reading, reset the connection, take
// long to be reached or never be reached at all. It is the client's dialer: each connection
// follows a BrokerScript (how the dial goes, then expect this packet, reply with that one, after
// this long), and it runs on the client's own loop with the client's own time (a ManualTime that
// the test moves), so that no case waits on the wall clock. Used from the loop's thread only;
// read what it saw from elsewhere once the loop has ended.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "mqtt/loop_time.h"
#include "mqtt/transport.h"
#include "support/broker_packets.h"

namespace testkit {

// The steps of one connection. A step waits for its delay (on the loop's clock) and then for what
// it expects; the connection ends (end of stream) after the last step unless that one is Record
// or StopReading.
class BrokerScript {
 public:
  using ms = std::chrono::milliseconds;

  // How the dial goes: it takes this long; it fails with error; it never ends until given up.
  BrokerScript& DialTakes(ms d) {
    dial_takes_ = d;
    return *this;
  }
  BrokerScript& DialFails(std::string error) {
    dial_error_ = std::move(error);
    return *this;
  }
  BrokerScript& DialNeverEnds() {
    dial_never_ = true;
    return *this;
  }

  // The next packet is of type (and of level, for a CONNECT, when given); else the script fails
  // and the connection ends.
  BrokerScript& Expect(Type type) { return Add(Step::kExpect, type); }
  BrokerScript& ExpectConnect(int level) { return Add(Step::kExpect, kConnect, level); }
  BrokerScript& Reply(Packet bytes, ms after = ms(0)) {
    return Add(Step::kReply, {}, -1, std::move(bytes), after);
  }
  // Ends the stream: the client reads its end.
  BrokerScript& Close(ms after = ms(0)) { return Add(Step::kClose, {}, -1, {}, after); }
  // Resets the connection: what the client reads or writes fails with "connection reset by peer".
  BrokerScript& Reset(ms after = ms(0)) { return Add(Step::kReset, {}, -1, {}, after); }
  // Takes nothing more: a write from then on waits until the connection ends. As the last step,
  // keeps the connection open.
  BrokerScript& StopReading() { return Add(Step::kStopReading); }
  // Takes every packet from then on and keeps the connection open.
  BrokerScript& Record() { return Add(Step::kRecord); }

 private:
  friend class ScriptedBroker;
  friend class ScriptedConn;
  struct Step {
    enum Kind { kExpect, kReply, kClose, kReset, kStopReading, kRecord } kind;
    Type type{};
    int level = -1;
    Packet bytes;
    ms after{0};
  };
  BrokerScript& Add(Step::Kind kind, Type type = {}, int level = -1, Packet bytes = {},
                    ms after = ms(0)) {
    steps_.push_back(Step{kind, type, level, std::move(bytes), after});
    return *this;
  }

  ms dial_takes_{0};
  std::optional<std::string> dial_error_;
  bool dial_never_ = false;
  std::vector<Step> steps_;
};

// One connection the broker took, as the test reads it back.
class ScriptedConn {
 public:
  ScriptedConn(int index, BrokerScript script, std::shared_ptr<mqtt::LoopTime> time,
               std::function<void(std::string)> fail)
      : index_(index), script_(std::move(script)), time_(std::move(time)), fail_(std::move(fail)) {}

  int index() const { return index_; }
  // Every whole packet the client sent on it, in order, the CONNECT first.
  const std::vector<Packet>& packets() const { return packets_; }
  // Those of one type.
  std::vector<Packet> packets(Type type) const {
    std::vector<Packet> out;
    for (const auto& p : packets_) {
      if (p[0] >> 4 == type) out.push_back(p);
    }
    return out;
  }
  std::vector<std::string> payloads() const {
    std::vector<std::string> out;
    for (const auto& p : packets(kPublish)) out.push_back(ParsePublish(p).value().second);
    return out;
  }
  std::optional<ConnectSeen> connect() const {
    return packets_.empty() ? std::nullopt : ParseConnect(packets_.front());
  }
  bool closed() const { return closed_; }  // by the client

 private:
  friend class ScriptedBroker;
  friend class ScriptedStream;
  using Step = BrokerScript::Step;

  // Plays the steps from the one reached until one has to wait.
  void Run() {
    while (!ended_ && !closed_ && step_ < script_.steps_.size()) {
      const Step& s = script_.steps_[step_];
      if (s.after.count() > 0 && !delay_due_) {
        if (!delay_armed_) {
          delay_armed_ = true;
          delay_->Wait(time_->Now() + s.after, [this] {
            delay_due_ = true;
            Run();
          });
        }
        return;
      }
      switch (s.kind) {
        case Step::kExpect: {
          if (taken_ == packets_.size()) return;
          const Packet& p = packets_[taken_++];
          const auto connect = ParseConnect(p);
          if (p[0] >> 4 != s.type) {
            return Fail("expected type " + std::to_string(s.type) + ", got type " +
                        std::to_string(p[0] >> 4));
          }
          if (s.level >= 0 && (!connect || connect->level != s.level)) {
            return Fail("CONNECT of level " + std::to_string(connect ? connect->level : -1) +
                        ", expected " + std::to_string(s.level));
          }
          break;
        }
        case Step::kReply:
          to_client_.push_back(s.bytes);
          Wake();
          break;
        case Step::kClose:
          End(false);
          break;
        case Step::kReset:
          End(true);
          break;
        case Step::kStopReading:
          reading_ = false;
          if (step_ + 1 == script_.steps_.size()) return;  // the last: stays open
          break;
        case Step::kRecord:
          taken_ = packets_.size();
          return;
      }
      ++step_;
      delay_armed_ = delay_due_ = false;
    }
    if (step_ == script_.steps_.size()) End(false);
  }

  void Fail(const std::string& why) {
    fail_("connection " + std::to_string(index_) + ": " + why);
    End(false);
  }
  void End(bool reset) {
    if (ended_) return;
    ended_ = true;
    reset_ = reset;
    Wake();
  }
  // Bytes the client wrote: whole packets are recorded and played against the steps.
  void Take(const std::uint8_t* p, std::size_t n) {
    partial_.insert(partial_.end(), p, p + n);
    for (;;) {
      std::uint32_t length = 0;
      std::size_t i = 1;
      for (int shift = 0;; shift += 7, ++i) {
        if (i >= partial_.size() || i > 4) return Run();
        length |= static_cast<std::uint32_t>(partial_[i] & 0x7F) << shift;
        if ((partial_[i] & 0x80) == 0) break;
      }
      const std::size_t total = i + 1 + length;
      if (partial_.size() < total) return Run();
      const auto end = partial_.begin() + static_cast<std::ptrdiff_t>(total);
      packets_.emplace_back(partial_.begin(), end);
      partial_.erase(partial_.begin(), end);
    }
  }
  // The writer first: a reset fails a write held up before the read that waits beside it.
  void Wake() {
    if (write_wake_) write_wake_->cancel();
    if (read_wake_) read_wake_->cancel();
  }

  const int index_;
  const BrokerScript script_;
  const std::shared_ptr<mqtt::LoopTime> time_;
  const std::function<void(std::string)> fail_;
  std::vector<Packet> packets_;
  Packet partial_;         // the start of a packet not yet whole
  std::size_t taken_ = 0;  // packets the steps have looked at
  std::size_t step_ = 0;
  bool delay_armed_ = false, delay_due_ = false;
  std::deque<Packet> to_client_;
  bool reading_ = true;
  bool ended_ = false, reset_ = false;  // by the broker: end of stream or reset
  bool closed_ = false;                 // by the client
  // The stream's: made on the client's loop and gone with the stream, before that loop.
  std::unique_ptr<mqtt::LoopTime::Timer> delay_;
  std::optional<asio::steady_timer> read_wake_, write_wake_;
};

// The client's end of a ScriptedConn.
class ScriptedStream final : public mqtt::Stream {
 public:
  ScriptedStream(std::shared_ptr<ScriptedConn> conn, const asio::any_io_executor& ex)
      : conn_(std::move(conn)) {
    conn_->delay_ = conn_->time_->MakeTimer(ex);
    conn_->read_wake_.emplace(ex);
    conn_->write_wake_.emplace(ex);
  }
  ~ScriptedStream() override {
    Close();
    conn_->delay_.reset();
    conn_->read_wake_.reset();
    conn_->write_wake_.reset();
  }

  asio::awaitable<std::size_t> ReadSome(asio::mutable_buffer buf, std::error_code& ec) override {
    for (;;) {
      if (conn_->closed_) {
        ec = asio::error::operation_aborted;
        co_return 0;
      }
      if (!conn_->to_client_.empty()) {
        auto& chunk = conn_->to_client_.front();
        const std::size_t n = std::min(buf.size(), chunk.size());
        std::memcpy(buf.data(), chunk.data(), n);
        chunk.erase(chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
        if (chunk.empty()) conn_->to_client_.pop_front();
        co_return n;
      }
      if (conn_->ended_) {
        if (conn_->reset_) {
          ec = asio::error::connection_reset;
        } else {
          ec = asio::error::eof;
        }
        co_return 0;
      }
      co_await Wait(*conn_->read_wake_);
    }
  }

  asio::awaitable<void> WriteAll(asio::const_buffer buf, std::error_code& ec) override {
    // A broker that stops reading holds the write up until the connection ends.
    while (!conn_->reading_ && !conn_->ended_ && !conn_->closed_) {
      co_await Wait(*conn_->write_wake_);
    }
    if (conn_->closed_) {
      ec = asio::error::operation_aborted;
    } else if (conn_->reset_) {
      ec = asio::error::connection_reset;
    } else if (conn_->ended_ && !conn_->reading_) {
      ec = asio::error::broken_pipe;
    } else {
      conn_->Take(static_cast<const std::uint8_t*>(buf.data()), buf.size());
    }
  }

  void Close() noexcept override {
    if (conn_->closed_) return;
    conn_->closed_ = true;
    if (conn_->delay_) conn_->delay_->Cancel();
    conn_->Wake();
  }

 private:
  static asio::awaitable<void> Wait(asio::steady_timer& wake) {
    wake.expires_at(asio::steady_timer::time_point::max());
    std::error_code ignored;
    co_await wake.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }

  std::shared_ptr<ScriptedConn> conn_;
};

class ScriptedBroker final : public mqtt::Dialer {
 public:
  using ScriptFor = std::function<BrokerScript(int index)>;

  // Plays script_for(i) on the i-th dial, with delays on time (the client's).
  ScriptedBroker(std::shared_ptr<mqtt::LoopTime> time, ScriptFor script_for)
      : time_(std::move(time)), script_for_(std::move(script_for)) {}
  // The same script for every dial.
  ScriptedBroker(std::shared_ptr<mqtt::LoopTime> time, BrokerScript script)
      : ScriptedBroker(std::move(time), [script](int) { return script; }) {}

  asio::awaitable<mqtt::DialResult> Dial(const std::string&, std::uint16_t) override {
    const int index = dials_++;
    BrokerScript script = script_for_(index);
    const auto ex = co_await asio::this_coro::executor;
    if (script.dial_never_ || script.dial_takes_.count() > 0) {
      asio::steady_timer wake(ex, asio::steady_timer::time_point::max());
      bool due = false;
      const auto timer = time_->MakeTimer(ex);
      if (!script.dial_never_) {
        timer->Wait(time_->Now() + script.dial_takes_, [&] {
          due = true;
          wake.cancel();
        });
      }
      std::error_code ec;
      co_await wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (!due) {  // given up by the client
        ++given_up_;
        co_return mqtt::Error{"dial given up"};
      }
    }
    if (script.dial_error_) co_return mqtt::Error{*script.dial_error_};
    auto conn = std::make_shared<ScriptedConn>(
        index, std::move(script), time_,
        [this](std::string why) { failures_.push_back(std::move(why)); });
    conns_.push_back(conn);
    auto stream = std::make_unique<ScriptedStream>(conn, ex);
    conn->Run();
    co_return std::unique_ptr<mqtt::Stream>(std::move(stream));
  }

  int dials() const { return dials_; }
  int given_up() const { return given_up_; }  // dials the client gave up before they ended
  // The connections made, in order.
  const std::vector<std::shared_ptr<ScriptedConn>>& conns() const { return conns_; }
  // The levels of their CONNECTs (-1: none).
  std::vector<int> levels() const {
    std::vector<int> out;
    for (const auto& c : conns_) out.push_back(c->connect() ? c->connect()->level : -1);
    return out;
  }
  // What the scripts saw that they did not expect.
  const std::vector<std::string>& failures() const { return failures_; }

 private:
  const std::shared_ptr<mqtt::LoopTime> time_;
  const ScriptFor script_for_;
  int dials_ = 0;
  int given_up_ = 0;
  std::vector<std::shared_ptr<ScriptedConn>> conns_;
  std::vector<std::string> failures_;
};

}  // namespace testkit
