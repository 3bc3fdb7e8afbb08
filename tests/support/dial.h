// A dialer's connection tried out from a test: an MQTT CONNECT/CONNACK exchange over the stream
// a dial gives.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <system_error>

#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <asio/io_context.hpp>

#include "mqtt/transport.h"
#include "support/coroutine.h"

namespace testkit {

// Sends an MQTT 3.1.1 CONNECT (clean session, keep-alive 30 s) over stream and returns the
// first four bytes of the answer as hex ("20 02 00 00" is an accepted CONNACK), or the error.
inline asio::awaitable<std::string> ConnectExchange(mqtt::Stream& stream, std::string client_id) {
  std::string packet = {
      0x10, static_cast<char>(12 + client_id.size()), 0, 4, 'M', 'Q', 'T', 'T', 4, 0x02, 0, 30,
      0,    static_cast<char>(client_id.size())};
  packet += client_id;
  std::error_code ec;
  co_await stream.WriteAll(asio::buffer(packet), ec);
  if (ec) co_return "write: " + ec.message();
  std::string got;
  char buf[64];
  while (got.size() < 4) {
    std::size_t n = co_await stream.ReadSome(asio::buffer(buf), ec);
    if (ec) co_return "read: " + ec.message();
    got.append(buf, n);
  }
  std::string hex;
  for (std::size_t i = 0; i < 4; ++i) {
    static const char* digits = "0123456789abcdef";
    if (i) hex += ' ';
    hex += digits[(got[i] >> 4) & 0xF];
    hex += digits[got[i] & 0xF];
  }
  co_return hex;
}

// Dials host:port with dialer and exchanges CONNECT/CONNACK: the CONNACK bytes, the dial's cause,
// or the exchange's error.
inline std::string DialAndConnect(std::shared_ptr<mqtt::Dialer> dialer, const std::string& host,
                                  std::uint16_t port, const std::string& client_id) {
  asio::io_context io;
  auto work = [&]() -> asio::awaitable<std::string> {
    mqtt::DialResult r = co_await dialer->Dial(host, port);
    if (!r) co_return r.error().text;
    co_return co_await ConnectExchange(**r, client_id);
  };
  return RunCoroutine(io, work());
}

}  // namespace testkit
