// The byte stream an MQTT session runs on, and what opens it: all the client needs of its
// transport. transport.h has the stages that make one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <system_error>

#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>

#include "mqtt/error.h"

namespace mqtt {

// A connected byte stream to the broker (plain TCP, TLS over TCP, or TLS over a SOCKS5 tunnel).
// Used from one coroutine strand at a time; at most one read and one write outstanding.
class Stream {
 public:
  virtual ~Stream() = default;
  // Reads at least one byte. On failure returns 0 and sets ec (asio::error::eof at end of stream).
  virtual asio::awaitable<std::size_t> ReadSome(asio::mutable_buffer buf, std::error_code& ec) = 0;
  // Writes the whole buffer, or fails with ec.
  virtual asio::awaitable<void> WriteAll(asio::const_buffer buf, std::error_code& ec) = 0;
  // Closes at once without any closing handshake; pending operations complete with an error.
  virtual void Close() noexcept = 0;
};

// Result of opening a stream: the stream, or an error a person can act on (which host, refused
// or unreachable, proxy reply, certificate not trusted, name mismatch).
using DialResult = Result<std::unique_ptr<Stream>>;

// Opens streams to the broker. Runs on the executor of the calling coroutine.
// Cancellation (through the coroutine's cancellation slot, e.g. awaitable operators) aborts it.
class Dialer {
 public:
  virtual ~Dialer() = default;
  virtual asio::awaitable<DialResult> Dial(const std::string& host, std::uint16_t port) = 0;
};

}  // namespace mqtt
