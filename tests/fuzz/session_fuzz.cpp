// The session core after its CONNECT, fed arbitrary broker bytes, write outcomes, publishes,
// disconnects and time, as the loops around it could deliver them; its timers fire in time order
// as time moves. Whatever comes, it must not crash, must never ask for two writes at once or a
// write without a connection, and must give every publish exactly one outcome (none to one whose
// owner went away); after a final disconnect it must stop with no timer left. Against the reading
// of the bytes in mqtt_rules.h: a connection opens with its CONNECT, and nothing else goes out on
// it, nor does connect succeed, before the broker's bytes on it opened with an accepting CONNACK.
#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "mqtt/session.h"
#include "mqtt_rules.h"

namespace {

using namespace std::chrono_literals;
using mqtt::PublishToken;
using mqtt::SessionTimer;

class Fake final : public mqtt::SessionActions {
 public:
  void Dial() override {
    FUZZ_CHECK(!dialing && !open);  // one dial at a time, none while connected
    dialing = true;
    wrote.clear();
    received.clear();
  }
  void Write(std::span<const std::uint8_t> bytes) override {
    FUZZ_CHECK(!writing && open && !bytes.empty());  // one write at a time, on a connection
    writing = true;
    if (wrote.empty()) {
      const auto connect = mqtt_rules::FirstConnect(bytes);
      FUZZ_CHECK(connect && connect->size == bytes.size());  // a connection opens with CONNECT
      level = connect->level;
    } else {
      FUZZ_CHECK(Accepted());  // nothing more before the broker accepted the connection
    }
    wrote.insert(wrote.end(), bytes.begin(), bytes.end());
  }
  // What the broker sent on the connection at hand, as the loops hand it over.
  void Receive(mqtt::Session& session, std::span<const std::uint8_t> bytes, mqtt::SteadyTime now) {
    received.insert(received.end(), bytes.begin(), bytes.end());
    session.Received(bytes, now);
  }
  bool Accepted() const { return mqtt_rules::OpensWithAcceptingConnack(received, level); }
  void Close() override { dialing = open = writing = false; }
  void StartTimer(SessionTimer t, mqtt::SteadyTime at) override { timers[t] = at; }
  void StopTimer(SessionTimer t) override { timers.erase(t); }
  void PublishDone(PublishToken token, mqtt::Result<void>) override {
    FUZZ_CHECK(pending.erase(token) == 1);  // exactly once, never for an abandoned one
  }
  void ConnectDone(mqtt::Result<void> outcome) override {
    if (outcome) FUZZ_CHECK(open && Accepted());
  }
  void Stopped() override { stopped = true; }
  void PhaseChanged(mqtt::Phase) override {}
  void Report(const mqtt::SessionEvent&) override {}

  bool dialing = false, open = false, writing = false, stopped = false;
  std::vector<std::uint8_t> wrote, received;  // on the connection at hand
  int level = -1;                             // of its CONNECT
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
  // Time moves as on a loop: the timers due meanwhile fire in the order of their times, each
  // at its own time.
  auto fire_next = [&] {
    auto next = fake.timers.begin();
    for (auto it = fake.timers.begin(); it != fake.timers.end(); ++it) {
      if (it->second < next->second) next = it;
    }
    const SessionTimer t = next->first;
    now = std::max(now, next->second);
    fake.timers.erase(next);
    session.TimerFired(t, now);
  };
  auto advance = [&](std::chrono::milliseconds by) {
    const mqtt::SteadyTime until = now + by;
    for (;;) {
      bool due = false;
      for (const auto& [t, at] : fake.timers) due = due || at <= until;
      if (!due) break;
      fire_next();
    }
    now = until;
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
        if (fake.open) fake.Receive(session, in.Bytes(in.Byte() % 16 + 1), now);
        break;
      case 3:
        if (fake.open) session.ReadFailed(in.Byte() & 1, "connection reset by peer", now);
        break;
      case 4:
        // The next timer due, whenever that is.
        if (!fake.timers.empty()) fire_next();
        break;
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
        advance(std::chrono::milliseconds(in.Byte()) * 100);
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
            fake.Receive(session, connack, now);
          } else {
            fake.Receive(session, pingresp, now);
          }
        }
        break;
    }
  }

  // The end: a disconnect, with the writes and timers it waits for, must stop everything.
  session.Disconnect(0ms, now);
  // Every write drains one queued publish at most, so this ends within their number (and a
  // few timers due before the quiesce time).
  for (PublishToken step = 0; step <= next_token + 16 && !fake.stopped; ++step) {
    if (fake.writing) {
      fake.writing = false;
      session.Written(now);
    } else if (fake.timers.contains(SessionTimer::kQuiesce)) {
      fire_next();  // the quiesce time, or a timer due before it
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
