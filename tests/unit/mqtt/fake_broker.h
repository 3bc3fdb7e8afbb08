// A scripted broker for what a real one cannot be made to do on demand: refuse a CONNECT, close
// on an unknown level, keep quiet on a PINGREQ, stop reading. Plain blocking sockets on one
// thread of its own; connections are served one after another, each by the script.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace mqtt_test {

using Clock = std::chrono::steady_clock;
using Packet = std::vector<std::uint8_t>;  // a whole packet: fixed header and body

// Byte strings of the packets a broker sends.
inline Packet Connack(std::uint8_t code) {
  return {0x20, 0x02, 0x00, code};
}
inline Packet Pingresp() {
  return {0xD0, 0x00};
}

// Polls pred every few milliseconds until it holds or timeout has passed.
inline bool Eventually(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (!pred()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

class FakeBroker;

// One accepted connection as the script sees it. Every wait returns early when the broker stops.
class BrokerConn {
 public:
  BrokerConn(int fd, int index, const std::atomic<bool>& stopping)
      : fd_(fd), index_(index), stopping_(stopping), accepted_(Clock::now()) {}
  ~BrokerConn() { Close(); }
  BrokerConn(const BrokerConn&) = delete;
  BrokerConn& operator=(const BrokerConn&) = delete;

  int index() const { return index_; }  // 0 for the first connection
  Clock::time_point accepted() const { return accepted_; }

  // The next whole packet; none on end of stream, error, time-out or stop.
  std::optional<Packet> ReadPacket(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto deadline = Clock::now() + timeout;
    Packet p;
    if (!ReadExact(p, 1, deadline)) return std::nullopt;
    std::uint32_t length = 0;
    for (int i = 0, shift = 0; i < 4; ++i, shift += 7) {
      if (!ReadExact(p, 1, deadline)) return std::nullopt;
      length |= static_cast<std::uint32_t>(p.back() & 0x7F) << shift;
      if ((p.back() & 0x80) == 0) break;
    }
    if (!ReadExact(p, length, deadline)) return std::nullopt;
    return p;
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

  // Reads packets until the client closes; true if it did within timeout. The packets read
  // meanwhile are appended to packets when given.
  bool WaitForClose(std::chrono::milliseconds timeout, std::vector<Packet>* packets = nullptr) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return false;
      auto packet = ReadPacket(left);
      if (!packet) return eof_;
      if (packets) packets->push_back(std::move(*packet));
    }
  }

  // Waits until the client has sent something (left unread); false on time-out or stop.
  bool WaitForData(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (!stopping_ && fd_ >= 0 && Clock::now() < deadline) {
      pollfd pfd{fd_, POLLIN, 0};
      if (::poll(&pfd, 1, 20) > 0) return true;
    }
    return false;
  }

  // Holds the connection without reading until the broker stops or timeout has passed.
  void Idle(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (!stopping_ && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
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

  bool closed_by_client() const { return eof_; }

 private:
  enum class Result { kOk, kEof, kTimeout };

  // Reads exactly n more bytes onto p.
  bool ReadExact(Packet& p, std::size_t n, Clock::time_point deadline) {
    return Read(p, n, deadline) == Result::kOk;
  }

  Result Read(Packet& p, std::size_t n, Clock::time_point deadline) {
    while (n > 0) {
      if (stopping_ || fd_ < 0) return Result::kTimeout;
      const auto left = deadline - Clock::now();
      if (left <= Clock::duration::zero()) return Result::kTimeout;
      pollfd pfd{fd_, POLLIN, 0};
      const int wait = static_cast<int>(std::min<long>(
          20, std::chrono::duration_cast<std::chrono::milliseconds>(left).count() + 1));
      if (::poll(&pfd, 1, wait) <= 0) continue;
      std::uint8_t buf[65536];
      const ssize_t got = ::recv(fd_, buf, std::min(n, sizeof buf), 0);
      if (got <= 0) {
        eof_ = true;
        return Result::kEof;
      }
      p.insert(p.end(), buf, buf + got);
      n -= static_cast<std::size_t>(got);
    }
    return Result::kOk;
  }

  int fd_;
  int index_;
  const std::atomic<bool>& stopping_;
  Clock::time_point accepted_;
  bool eof_ = false;  // the client closed its end
};

class FakeBroker {
 public:
  using Script = std::function<void(BrokerConn&)>;

  // Listens on a free 127.0.0.1 port and runs script for each connection in turn; the connection
  // is closed when the script returns. receive_buffer > 0 makes the accepted sockets' receive
  // buffers that small (a broker that stops reading then stalls the client sooner).
  explicit FakeBroker(Script script, int receive_buffer = 0) : script_(std::move(script)) {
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

  ~FakeBroker() {
    stopping_ = true;
    thread_.join();
    ::close(listen_fd_);
  }

  FakeBroker(const FakeBroker&) = delete;
  FakeBroker& operator=(const FakeBroker&) = delete;

  std::uint16_t port() const { return port_; }
  int connections() const { return connections_; }

 private:
  void Serve() {
    while (!stopping_) {
      pollfd pfd{listen_fd_, POLLIN, 0};
      if (::poll(&pfd, 1, 20) <= 0) continue;
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      BrokerConn conn(fd, connections_, stopping_);
      ++connections_;
      script_(conn);
    }
  }

  Script script_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::thread thread_;
};

// The fields of a CONNECT this client sends, read back from its bytes.
struct ConnectSeen {
  std::string protocol;  // "MQTT" or "MQIsdp"
  int level = -1;
  int flags = -1;
  int keep_alive = -1;
  std::string client_id;
  Clock::time_point at;
};

inline std::optional<ConnectSeen> ParseConnect(const Packet& p) {
  if (p.size() < 2 || p[0] != 0x10) return std::nullopt;
  std::size_t i = 1;
  while (i < p.size() && (p[i] & 0x80)) ++i;
  ++i;  // past the remaining length
  auto u16 = [&](std::size_t at) { return p.at(at) << 8 | p.at(at + 1); };
  try {
    ConnectSeen c;
    const int name_len = u16(i);
    c.protocol.assign(p.begin() + i + 2, p.begin() + i + 2 + name_len);
    i += 2 + name_len;
    c.level = p.at(i);
    c.flags = p.at(i + 1);
    c.keep_alive = u16(i + 2);
    const int id_len = u16(i + 4);
    c.client_id.assign(p.begin() + i + 6, p.begin() + i + 6 + id_len);
    if (i + 6 + id_len != p.size()) return std::nullopt;
    c.at = Clock::now();
    return c;
  } catch (const std::out_of_range&) {
    return std::nullopt;
  }
}

// Topic and payload of a QoS 0 PUBLISH.
inline std::optional<std::pair<std::string, std::string>> ParsePublish(const Packet& p) {
  if (p.size() < 2 || p[0] != 0x30) return std::nullopt;
  std::size_t i = 1;
  while (i < p.size() && (p[i] & 0x80)) ++i;
  ++i;
  if (i + 2 > p.size()) return std::nullopt;
  const std::size_t topic_len = p[i] << 8 | p[i + 1];
  if (i + 2 + topic_len > p.size()) return std::nullopt;
  std::string topic(p.begin() + i + 2, p.begin() + i + 2 + topic_len);
  std::string payload(p.begin() + i + 2 + topic_len, p.end());
  return std::make_pair(topic, payload);
}

}  // namespace mqtt_test
