// The device link: a connected TCP stream with blocking reads and writes.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "base/fd.h"

namespace base {

struct KeepAlive {
  int idle_s = 15;      // first probe after this long without traffic
  int interval_s = 15;  // then one probe every interval
};

class TcpLink {
 public:
  // Connects to host:port (a name or an address; each resolved address is tried in turn), with
  // no-delay and keep-alive on. On failure returns nullptr and sets error, e.g.
  // "dial tcp 10.0.0.7:5001: connect: connection refused".
  static std::unique_ptr<TcpLink> Connect(const std::string& host, std::int64_t port,
                                          KeepAlive keep_alive, std::string& error);

  // Writes all bytes; never raises SIGPIPE. On failure returns false and sets error.
  bool Write(std::span<const std::uint8_t> bytes, std::string& error);
  // One read of at most buffer.size() bytes. Returns the count; 0 with error "EOF" at end of
  // stream, or 0 with the read's error.
  std::size_t Read(std::span<std::uint8_t> buffer, std::string& error);
  // Ends both directions, so that a read blocked in another thread returns, then closes.
  // May be called from another thread than the reader's; the descriptor itself never changes.
  void Close();
  ~TcpLink() { Close(); }
  TcpLink(const TcpLink&) = delete;
  TcpLink& operator=(const TcpLink&) = delete;

  const std::string& peer() const { return peer_; }

 private:
  TcpLink(Fd fd, std::string peer) : fd_(fd.release()), peer_(std::move(peer)) {}
  const int fd_;
  std::atomic<bool> closed_{false};
  std::string peer_;
};

}  // namespace base
