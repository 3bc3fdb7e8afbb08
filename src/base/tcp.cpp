/*
 * Opens a blocking TCP stream and writes to it. Connect drives the asynchronous ConnectTcp to its
 * end on a private event loop, takes the descriptor out of the asio socket, makes it blocking and
 * hands it to the new link, which owns it from then on. Writes and queries then work on the plain
 * descriptor, with the peer's name kept for error texts.
 */
#include "base/tcp.h"

#include <fcntl.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>
#include <exception>

#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <asio/io_context.hpp>

#include "base/net.h"

namespace base {

std::unique_ptr<TcpLink> TcpLink::Connect(const std::string& host, std::int64_t port,
                                          KeepAlive keep_alive, std::string& error) {
  // ConnectTcp, run to its end on a loop of its own: the caller waits for the link anyway.
  asio::io_context io;
  // Declared after io so that it is destroyed first: its socket must not outlive the context it
  // belongs to.
  TcpConnection connection;
  asio::co_spawn(io, ConnectTcp(host, port, TcpOptions{keep_alive}),
                 [&](std::exception_ptr fault, TcpConnection c) {
                   if (fault) std::rethrow_exception(fault);
                   connection = std::move(c);
                 });
  io.run();
  if (!connection.socket) {
    error = std::move(connection.error);
    return nullptr;
  }
  std::error_code ec;
  const int family = connection.socket->local_endpoint(ec).protocol().family();
  // release() gives up asio's ownership without closing, so from here fd closes the descriptor on
  // a failing path. If the family could not be read, the socket keeps the descriptor and closes
  // it.
  Fd fd(ec ? -1 : connection.socket->release(ec));
  // The loop that connected left the descriptor non-blocking; writes here wait.
  const int flags = ec ? -1 : ::fcntl(fd.get(), F_GETFL);
  if (!ec && (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) < 0))
    ec.assign(errno, std::system_category());
  if (ec) {
    error = "dial tcp " + HostPort(host, port) + ": " + ErrorText(ec);
    return nullptr;
  }
  return std::unique_ptr<TcpLink>(new TcpLink(std::move(fd), family, HostPort(host, port)));
}

bool TcpLink::Write(std::span<const std::uint8_t> bytes, std::string& error) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      error = FailureText("write to", std::error_code(errno, std::system_category()));
      return false;
    }
    // send() may take only a part: of 1000 bytes with 600 taken, the last 400 go into the next
    // round.
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return true;
}

std::string TcpLink::FailureText(std::string_view step, const std::error_code& ec) const {
  if (ec == asio::error::eof) return ErrorText(ec);
  return std::string(step) + " " + peer_ + ": " + ErrorText(ec);
}

std::optional<std::size_t> TcpLink::Unacknowledged() const {
  int queued = 0;
  if (::ioctl(fd_.get(), SIOCOUTQ, &queued) != 0 || queued < 0) return std::nullopt;
  return static_cast<std::size_t>(queued);
}

void TcpLink::Shutdown() {
  ::shutdown(fd_.get(), SHUT_RDWR);
}

}  // namespace base
