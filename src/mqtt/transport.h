// The stages of a broker connection (a chain: TCP, then SOCKS5 when the proxy applies, then
// TLS): the TCP one and the plain dialer; the stream and dialer interfaces are in stream.h.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "mqtt/error.h"
#include "mqtt/stream.h"

namespace mqtt {

// TCP stage: base::ConnectTcp without keep-alive (the session's keep-alive watches the link). The
// error names host:port, the step and the reason: "dial tcp broker:8883: connect: connection
// refused".
asio::awaitable<Result<asio::ip::tcp::socket>> ConnectTcp(const std::string& host,
                                                          std::uint16_t port);
std::unique_ptr<Stream> MakeTcpStream(asio::ip::tcp::socket socket);
// Plain TCP, no proxy, no TLS: for tests and local brokers.
std::shared_ptr<Dialer> MakePlainDialer();

}  // namespace mqtt
