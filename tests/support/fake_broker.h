// A scripted broker for what a real one cannot be made to do on demand: refuse a CONNECT, close
// on an unknown level, keep quiet on a PINGREQ, stop reading, answer pings nobody asked for.
// Each connection follows a Script, a list of steps (expect this packet, reply with that one,
// after this delay); every step is bounded in time and gives way when the broker stops, so a
// test that fails an assertion ends at once. A step that sees what it did not expect records
// the mismatch (failures()) and closes the connection.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/broker_packets.h"

namespace testkit {

using std::chrono::milliseconds;

// Polls pred every few milliseconds until it holds or timeout has passed.
inline bool Eventually(const std::function<bool()>& pred, milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (!pred()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(milliseconds(5));
  }
  return true;
}

// A signal from the test to a script that waits for it.
class Cue {
 public:
  void Give() { given_ = true; }
  bool given() const { return given_; }

 private:
  std::atomic<bool> given_{false};
};

// What the broker saw and did, shared between its thread and the test.
class Seen {
 public:
  struct Got {
    int conn;
    Packet bytes;
    Clock::time_point at;
  };

  void Add(int conn, Packet p) {
    std::lock_guard lock(mu_);
    const auto now = Clock::now();
    if (!p.empty() && p[0] >> 4 == kConnect) {
      ConnectSeen c = ParseConnect(p).value_or(ConnectSeen{});
      c.at = now;
      connects_.push_back(c);
      connect_bytes_.push_back(p);
    }
    packets_.push_back({conn, std::move(p), now});
  }
  void Mark(std::string what) {
    std::lock_guard lock(mu_);
    marks_.emplace_back(std::move(what), Clock::now());
  }

  std::vector<ConnectSeen> connects() const {
    std::lock_guard lock(mu_);
    return connects_;
  }
  std::vector<Packet> connect_bytes() const {
    std::lock_guard lock(mu_);
    return connect_bytes_;
  }
  std::vector<int> levels() const {
    std::vector<int> out;
    for (const auto& c : connects()) out.push_back(c.level);
    return out;
  }
  // Payloads of the PUBLISH packets seen on connection conn (-1: any).
  std::vector<std::string> payloads(int conn = -1) const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& p : packets_) {
      if (conn >= 0 && p.conn != conn) continue;
      if (auto pub = ParsePublish(p.bytes)) out.push_back(pub->second);
    }
    return out;
  }
  // When packets of type arrived on connection conn (-1: any).
  std::vector<Clock::time_point> times_of(std::uint8_t type, int conn = -1) const {
    std::lock_guard lock(mu_);
    std::vector<Clock::time_point> out;
    for (const auto& p : packets_) {
      if (conn >= 0 && p.conn != conn) continue;
      if (!p.bytes.empty() && p.bytes[0] >> 4 == type) out.push_back(p.at);
    }
    return out;
  }
  // Everything but the CONNECT seen on connection conn.
  std::vector<Packet> packets(int conn) const {
    std::lock_guard lock(mu_);
    std::vector<Packet> out;
    for (const auto& p : packets_) {
      if (p.conn == conn && !p.bytes.empty() && p.bytes[0] >> 4 != kConnect) {
        out.push_back(p.bytes);
      }
    }
    return out;
  }
  std::optional<Clock::time_point> mark(const std::string& what) const {
    std::lock_guard lock(mu_);
    for (const auto& m : marks_) {
      if (m.first == what) return m.second;
    }
    return std::nullopt;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Packet> connect_bytes_;
  std::vector<ConnectSeen> connects_;
  std::vector<Got> packets_;
  std::vector<std::pair<std::string, Clock::time_point>> marks_;
};

// One accepted connection as the steps see it. Every wait gives way when the broker stops.
class BrokerConn {
 public:
  BrokerConn(int fd, int index, const std::atomic<bool>& stopping)
      : fd_(fd), index_(index), stopping_(stopping) {}
  ~BrokerConn() { Close(); }
  BrokerConn(const BrokerConn&) = delete;
  BrokerConn& operator=(const BrokerConn&) = delete;

  int index() const { return index_; }
  bool stopping() const { return stopping_; }
  bool closed_by_client() const { return eof_; }

  // The next whole packet; none on end of stream, error, time-out or stop. A packet cut by the
  // time-out stays for the next call.
  std::optional<Packet> ReadPacket(Clock::time_point deadline) {
    for (;;) {
      if (auto p = TakeWhole()) return p;
      if (!Fill(deadline)) return std::nullopt;
    }
  }

  bool Write(const Packet& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }

  // Until the client has sent something (left unread); false on time-out or stop.
  bool WaitForData(Clock::time_point deadline) {
    while (!stopping_ && fd_ >= 0 && Clock::now() < deadline) {
      pollfd pfd{fd_, POLLIN, 0};
      if (::poll(&pfd, 1, 20) > 0) return true;
    }
    return false;
  }

  // Until deadline or stop; true when it was not cut short by the stop.
  bool Sleep(Clock::time_point deadline) {
    while (!stopping_ && Clock::now() < deadline) {
      std::this_thread::sleep_for(
          std::min<Clock::duration>(milliseconds(5), deadline - Clock::now()));
    }
    return !stopping_;
  }

  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // Closes with a TCP reset instead of an orderly end.
  void Reset() {
    if (fd_ >= 0) {
      linger l{1, 0};
      ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    }
    Close();
  }

 private:
  std::optional<Packet> TakeWhole() {
    std::uint32_t length = 0;
    std::size_t i = 1;
    for (int shift = 0;; shift += 7, ++i) {
      if (i >= in_.size() || i > 4) return std::nullopt;
      length |= static_cast<std::uint32_t>(in_[i] & 0x7F) << shift;
      if ((in_[i] & 0x80) == 0) break;
    }
    const std::size_t total = i + 1 + length;
    if (in_.size() < total) return std::nullopt;
    Packet p(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(total));
    in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(total));
    return p;
  }

  // Reads what has come, waiting until deadline; false on time-out, end of stream or stop.
  bool Fill(Clock::time_point deadline) {
    for (;;) {
      if (stopping_ || fd_ < 0 || eof_) return false;
      const auto left = deadline - Clock::now();
      if (left <= Clock::duration::zero()) return false;
      pollfd pfd{fd_, POLLIN, 0};
      const int wait = static_cast<int>(
          std::min<long>(20, std::chrono::duration_cast<milliseconds>(left).count() + 1));
      if (::poll(&pfd, 1, wait) <= 0) continue;
      std::uint8_t buf[65536];
      const ssize_t got = ::recv(fd_, buf, sizeof buf, 0);
      if (got <= 0) {
        eof_ = true;
        return false;
      }
      in_.insert(in_.end(), buf, buf + got);
      return true;
    }
  }

  Packet in_;  // received, not yet taken as packets
  int fd_;
  int index_;
  const std::atomic<bool>& stopping_;
  bool eof_ = false;  // the client closed its end
};

// The steps of one connection. Connections the broker was given no script for are closed at
// once; the connection is closed when its last step is done.
class Script {
 public:
  // The next packet is of type (and of level, for a CONNECT, when given). Without it, or with
  // another, the script fails.
  Script& Expect(Type type, milliseconds within = milliseconds(10'000)) {
    return Add([type, within](Run& r) {
      auto p = r.conn.ReadPacket(Clock::now() + within);
      if (!p)
        return r.Fail("no " + Name(type) + " within " + std::to_string(within.count()) + " ms");
      r.seen.Add(r.conn.index(), *p);
      if ((*p)[0] >> 4 != type)
        return r.Fail("expected " + Name(type) + ", got type " + std::to_string((*p)[0] >> 4));
      return true;
    });
  }
  Script& ExpectConnect(int level, milliseconds within = milliseconds(10'000)) {
    return Add([level, within](Run& r) {
      auto p = r.conn.ReadPacket(Clock::now() + within);
      if (!p) return r.Fail("no CONNECT");
      r.seen.Add(r.conn.index(), *p);
      auto c = ParseConnect(*p);
      if (!c) return r.Fail("expected a CONNECT");
      if (c->level != level)
        return r.Fail("CONNECT of level " + std::to_string(c->level) + ", expected " +
                      std::to_string(level));
      return true;
    });
  }
  // Writes bytes, after a delay.
  Script& Reply(Packet bytes, milliseconds after = milliseconds(0)) {
    return Add([bytes = std::move(bytes), after](Run& r) {
      if (after.count() > 0 && !r.conn.Sleep(Clock::now() + after)) return false;
      r.conn.Write(bytes);
      return true;
    });
  }
  // Sends bytes every period for a while without reading.
  Script& Repeat(Packet bytes, milliseconds every, milliseconds limit) {
    return Add([bytes = std::move(bytes), every, limit](Run& r) {
      const auto until = Clock::now() + limit;
      while (Clock::now() < until) {
        if (!r.conn.Write(bytes)) return true;
        if (!r.conn.Sleep(std::min(until, Clock::now() + every))) return false;
      }
      return true;
    });
  }
  Script& Mark(std::string what) {
    return Add([what = std::move(what)](Run& r) {
      r.seen.Mark(what);
      return true;
    });
  }
  // Reads and records every packet, for limit or until the client closes or the cue is given.
  // answer_pings: a PINGRESP for every PINGREQ.
  Script& Record(milliseconds limit = milliseconds(30'000), const Cue* until = nullptr,
                 bool answer_pings = false) {
    return Add([limit, until, answer_pings](Run& r) {
      const auto deadline = Clock::now() + limit;
      while (Clock::now() < deadline && !(until && until->given())) {
        auto p = r.conn.ReadPacket(std::min(deadline, Clock::now() + milliseconds(20)));
        if (!p) {
          if (r.conn.closed_by_client() || r.conn.stopping()) break;
          continue;
        }
        const bool ping = (*p)[0] >> 4 == kPingreq;
        r.seen.Add(r.conn.index(), std::move(*p));
        if (ping && answer_pings) r.conn.Write(Pingresp());
      }
      return !r.conn.stopping();
    });
  }
  Script& RecordUntil(const Cue& cue, milliseconds limit = milliseconds(10'000)) {
    return Record(limit, &cue);
  }
  Script& AnswerPings(milliseconds limit) { return Record(limit, nullptr, true); }
  // Neither reads nor writes, for limit or until the cue is given.
  Script& Hold(milliseconds limit, const Cue* until = nullptr) {
    return Add([limit, until](Run& r) {
      const auto deadline = Clock::now() + limit;
      while (Clock::now() < deadline && !(until && until->given())) {
        if (!r.conn.Sleep(std::min(deadline, Clock::now() + milliseconds(5)))) return false;
      }
      return true;
    });
  }
  Script& HoldUntil(const Cue& cue, milliseconds limit = milliseconds(10'000)) {
    return Hold(limit, &cue);
  }
  // Until the client has begun to send (left unread).
  Script& WaitForData(milliseconds limit = milliseconds(10'000)) {
    return Add([limit](Run& r) { return r.conn.WaitForData(Clock::now() + limit); });
  }
  // The client closes within limit (packets meanwhile are recorded); else the script fails.
  Script& ExpectClose(milliseconds limit = milliseconds(10'000)) {
    return Add([limit](Run& r) {
      const auto deadline = Clock::now() + limit;
      while (auto p = r.conn.ReadPacket(deadline)) r.seen.Add(r.conn.index(), std::move(*p));
      if (r.conn.stopping()) return false;
      if (!r.conn.closed_by_client()) return r.Fail("the client did not close");
      return true;
    });
  }
  // The client has not closed the connection (what it sent meanwhile is recorded).
  Script& ExpectOpen() {
    return Add([](Run& r) {
      while (auto p = r.conn.ReadPacket(Clock::now() + milliseconds(20))) {
        r.seen.Add(r.conn.index(), std::move(*p));
      }
      if (r.conn.closed_by_client()) return r.Fail("the client closed the connection");
      return !r.conn.stopping();
    });
  }
  // Ends the connection with a TCP reset.
  Script& Reset() {
    return Add([](Run& r) {
      r.conn.Reset();
      return false;
    });
  }

  struct Run {
    BrokerConn& conn;
    Seen& seen;
    std::function<void(std::string)> fail;
    bool Fail(std::string why) {
      fail("connection " + std::to_string(conn.index()) + ": " + why);
      return false;
    }
  };
  // Runs the steps in order until one says stop.
  void Play(Run& r) const {
    for (const auto& step : steps_) {
      if (!step(r)) return;
    }
  }

 private:
  static std::string Name(Type type) {
    switch (type) {
      case kConnect:
        return "CONNECT";
      case kPublish:
        return "PUBLISH";
      case kPingreq:
        return "PINGREQ";
      case kDisconnect:
        return "DISCONNECT";
    }
    return "type " + std::to_string(type);
  }
  Script& Add(std::function<bool(Run&)> step) {
    steps_.push_back(std::move(step));
    return *this;
  }
  std::vector<std::function<bool(Run&)>> steps_;
};

class FakeBroker {
 public:
  using ScriptFor = std::function<Script(int index)>;

  // Listens on a free 127.0.0.1 port and plays script_for(i) on the i-th connection, one
  // connection after another. receive_buffer > 0 makes the accepted sockets' receive buffers that
  // small (a broker that stops reading then stalls the client sooner).
  explicit FakeBroker(ScriptFor script_for, int receive_buffer = 0)
      : script_for_(std::move(script_for)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) throw std::runtime_error("socket failed");
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (receive_buffer > 0) {
      ::setsockopt(listen_fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_, 16) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ::close(listen_fd_);
      throw std::runtime_error("fake broker: bind/listen failed");
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  // The same script for every connection.
  explicit FakeBroker(Script script, int receive_buffer = 0)
      : FakeBroker([script](int) { return script; }, receive_buffer) {}

  ~FakeBroker() {
    stopping_ = true;
    thread_.join();
    ::close(listen_fd_);
  }

  FakeBroker(const FakeBroker&) = delete;
  FakeBroker& operator=(const FakeBroker&) = delete;

  std::uint16_t port() const { return port_; }
  int connections() const { return connections_; }
  const Seen& seen() const { return seen_; }
  std::vector<std::string> failures() const {
    std::lock_guard lock(mu_);
    return failures_;
  }
  // Eventually, but given up at once (and the script's failure shown) when a script has failed.
  bool Await(const std::function<bool()>& pred, milliseconds timeout) const {
    if (Eventually([&] { return pred() || failed_.load(); }, timeout) && !failed_.load()) {
      return true;
    }
    for (const auto& why : failures()) ADD_FAILURE() << "scripted broker: " << why;
    return false;
  }

 private:
  void Serve() {
    while (!stopping_) {
      pollfd pfd{listen_fd_, POLLIN, 0};
      if (::poll(&pfd, 1, 20) <= 0) continue;
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      const int index = connections_++;
      BrokerConn conn(fd, index, stopping_);
      const Script script = script_for_(index);
      Script::Run run{conn, seen_, [this](std::string why) {
                        std::lock_guard lock(mu_);
                        failures_.push_back(std::move(why));
                        failed_ = true;
                      }};
      script.Play(run);
    }
  }

  ScriptFor script_for_;
  Seen seen_;
  mutable std::mutex mu_;
  std::vector<std::string> failures_;
  std::atomic<bool> failed_{false};
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::thread thread_;
};

}  // namespace testkit
