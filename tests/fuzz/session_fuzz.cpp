// The session core after its CONNECT, fed arbitrary broker bytes, write outcomes, timer events,
// publishes, disconnects and time, as the loops around it could deliver them. Whatever comes, it
// must not crash, must never ask for two writes at once or a write without a connection, and
// must give every publish exactly one outcome (none to one whose owner went away); after a final
// disconnect it must stop with no timer left.
#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <span>
#include <string>

#include "fuzz_check.h"
#include "mqtt/session.h"

namespace {

using namespace std::chrono_literals;
using mqtt::PublishToken;
using mqtt::SessionTimer;

class Fake final : public mqtt::SessionActions {
 public:
  void Dial() override {
    FUZZ_CHECK(!dialing && !open);  // one dial at a time, none while connected
    dialing = true;
  }
  void Write(std::span<const std::uint8_t> bytes) override {
    FUZZ_CHECK(!writing && open && !bytes.empty());  // one write at a time, on a connection
    writing = true;
  }
  void Close() override { dialing = open = writing = false; }
  void StartTimer(SessionTimer t, mqtt::SteadyTime at) override { timers[t] = at; }
  void StopTimer(SessionTimer t) override { timers.erase(t); }
  void PublishDone(PublishToken token, mqtt::Result<void>) override {
    FUZZ_CHECK(pending.erase(token) == 1);  // exactly once, never for an abandoned one
  }
  void ConnectDone(mqtt::Result<void>) override {}
  void Stopped() override { stopped = true; }
  void PhaseChanged(mqtt::Phase) override {}
  void Report(const mqtt::SessionEvent&) override {}

  bool dialing = false, open = false, writing = false, stopped = false;
  std::map<SessionTimer, mqtt::SteadyTime> timers;
  std::set<PublishToken> pending;
};

class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool empty() const { return at_ >= size_; }
  std::uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
  std::span<const std::uint8_t> Bytes(std::size_t n) {
    n = std::min(n, size_ - std::min(at_, size_));
    std::span<const std::uint8_t> out(data_ + at_, n);
    at_ += n;
    return out;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in(data, size);
  mqtt::SessionOptions o;
  o.host = "broker";
  o.port = 8883;
  o.client_id = "fuzz";
  o.seed = 1;
  Fake fake;
  mqtt::Session session(o, fake);
  mqtt::SteadyTime now{};
  PublishToken next_token = 1;
  const mqtt::Topic good("t/x");
  const mqtt::Topic bad("t/#");

  auto dialed = [&] {
    fake.dialing = false;
    fake.open = true;
    session.Dialed(now);
  };
  session.Connect(now);
  dialed();  // the CONNECT is being written

  while (!in.empty()) {
    switch (in.Byte() % 14) {
      case 0:
        if (fake.writing) {
          fake.writing = false;
          session.Written(now);
        }
        break;
      case 1:
        if (fake.writing) session.WriteFailed("broken pipe", now);
        break;
      case 2:
        if (fake.open) session.Received(in.Bytes(in.Byte() % 16 + 1), now);
        break;
      case 3:
        if (fake.open) session.ReadFailed(in.Byte() & 1, "connection reset by peer", now);
        break;
      case 4: {
        const auto t = static_cast<SessionTimer>(in.Byte() % mqtt::kSessionTimers);
        if (auto it = fake.timers.find(t); it != fake.timers.end()) {
          now = std::max(now, it->second);
          fake.timers.erase(it);
          session.TimerFired(t, now);
        }
        break;
      }
      case 5: {
        const PublishToken token = next_token++;
        fake.pending.insert(token);
        const std::uint8_t how = in.Byte();
        if (how & 2) {  // encoded by a caller on another thread
          mqtt::Bytes packet;
          (void)mqtt::EncodePublish(good, "[4,5]", packet);
          session.Publish(token, std::move(packet), now);
        } else {
          session.Publish(token, how & 1 ? good : bad, "[1,2,3]", now);
        }
        break;
      }
      case 6:
        if (fake.dialing) dialed();
        break;
      case 7:
        if (fake.dialing) {
          fake.dialing = false;
          session.DialFailed(mqtt::Error{"refused"}, now);
        }
        break;
      case 8:
        now += std::chrono::milliseconds(in.Byte()) * 100;
        break;
      case 9:
        session.Connect(now);
        break;
      case 10:
        session.Disconnect(std::chrono::milliseconds(in.Byte()) * 10, now);
        break;
      case 11:
        if (!fake.pending.empty()) {
          auto it = fake.pending.begin();
          std::advance(it, in.Byte() % fake.pending.size());
          const PublishToken token = *it;
          fake.pending.erase(it);
          session.Abandon(token);
        }
        break;
      case 12:
        session.Broken("fault", now);
        break;
      case 13:
        // A whole CONNACK or PINGRESP, as a broker that follows the protocol sends them.
        if (fake.open) {
          static const std::uint8_t connack[] = {0x20, 0x02, 0x00, 0x00};
          static const std::uint8_t pingresp[] = {0xD0, 0x00};
          if (in.Byte() & 1) {
            session.Received(connack, now);
          } else {
            session.Received(pingresp, now);
          }
        }
        break;
    }
  }

  // The end: a disconnect, with the writes and timers it waits for, must stop everything.
  session.Disconnect(0ms, now);
  // Every write drains one queued publish at most, so this ends within their number.
  for (PublishToken step = 0; step <= next_token + 4 && !fake.stopped; ++step) {
    if (fake.writing) {
      fake.writing = false;
      session.Written(now);
    } else if (auto it = fake.timers.find(SessionTimer::kQuiesce); it != fake.timers.end()) {
      now = std::max(now, it->second);
      fake.timers.erase(it);
      session.TimerFired(SessionTimer::kQuiesce, now);
    } else {
      FUZZ_CHECK(!"a disconnect that neither stopped nor waits for a write or its quiesce time");
    }
  }
  FUZZ_CHECK(fake.stopped);
  FUZZ_CHECK(fake.timers.empty());
  FUZZ_CHECK(fake.pending.empty());  // every publish has had its outcome
  FUZZ_CHECK(!fake.open && !fake.dialing && !fake.writing);
  return 0;
}
