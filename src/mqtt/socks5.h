// SOCKS5 client handshake (RFC 1928) with user name/password authentication (RFC 1929).
#pragma once

#include <cstdint>
#include <string>

#include <asio.hpp>

#include "mqtt/proxy_env.h"

namespace mqtt {

// Over socket, already connected to proxy, asks the proxy for a connection to host:port.
// A host name goes to the proxy as a name (the proxy resolves it), an address as an address.
// Returns "" when the tunnel is open, else a cause naming the proxy, the target and the reply.
asio::awaitable<std::string> Socks5Connect(asio::ip::tcp::socket& socket, const ProxyServer& proxy,
                                           const std::string& host, std::uint16_t port);

// The RFC 1928 meaning of a CONNECT reply code: 2 is "connection not allowed by ruleset".
std::string Socks5ReplyText(unsigned code);

}  // namespace mqtt
