// The device link: a connected TCP stream, opened and first written with blocking calls; an
// event loop may take the descriptor over for the rest of the link's life.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "base/fd.h"
#include "base/net.h"

namespace base {

class TcpLink {
 public:
  // Connects to host:port as ConnectTcp does (a name or an address; the resolved addresses race,
  // 250 ms apart), with no-delay and keep-alive on, and waits as long as that takes. On failure
  // returns nullptr and sets error, e.g. "dial tcp 10.0.0.7:5001: connect: connection refused".
  static std::unique_ptr<TcpLink> Connect(const std::string& host, std::int64_t port,
                                          KeepAlive keep_alive, std::string& error);

  // Writes all bytes, waiting as long as it takes; never raises SIGPIPE. On failure returns
  // false and sets error, e.g. "write to 10.0.0.7:5001: broken pipe".
  bool Write(std::span<const std::uint8_t> bytes, std::string& error);
  // The text of a failed read or write on the link, for whoever does it (an event loop that
  // took the descriptor over, too): "EOF" for the end of the stream, else the step, the peer
  // and the reason, "read from 10.0.0.7:5001: connection reset by peer".
  std::string FailureText(std::string_view step, const std::error_code& ec) const;
  // Bytes written to the link that the peer has not acknowledged yet (sent or not): what a peer
  // that stops reading leaves behind. None where the system does not tell.
  std::optional<std::size_t> Unacknowledged() const;
  // Ends both directions, from any thread: a pending read sees the end of the stream, a write
  // fails. The descriptor stays open (it is closed only with the link), so its number cannot be
  // given to another file while another thread may still use it.
  void Shutdown();

  int fd() const { return fd_.get(); }
  int family() const { return family_; }             // AF_INET or AF_INET6
  const std::string& peer() const { return peer_; }  // "host:port" for error texts

  TcpLink(const TcpLink&) = delete;
  TcpLink& operator=(const TcpLink&) = delete;

 private:
  TcpLink(Fd fd, int family, std::string peer)
      : fd_(std::move(fd)), family_(family), peer_(std::move(peer)) {}
  const Fd fd_;
  const int family_;
  const std::string peer_;
};

}  // namespace base
