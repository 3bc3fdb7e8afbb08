// SOCKS5 client handshake (RFC 1928) with user name/password authentication (RFC 1929).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "mqtt/error.h"
#include "mqtt/proxy_env.h"

namespace mqtt {

// Over socket, already connected to proxy, asks the proxy for a connection to host:port, in four
// steps: greeting, authentication (when the proxy asks for it), request, reply. A host name goes
// to the proxy as a name (the proxy resolves it), an address as an address. Success once the
// tunnel is open, with the reply read to its last byte and nothing after it; else a cause naming
// the proxy, the target and the reply. The password never appears in it.
asio::awaitable<Result<>> Socks5Connect(asio::ip::tcp::socket& socket, const ProxyServer& proxy,
                                        const std::string& host, std::uint16_t port);

// What the proxy's reply to CONNECT says, judged from the bytes received so far. The reply is
// VER REP RSV ATYP BND.ADDR BND.PORT; its length depends on ATYP (and, for a name, on the
// name's length byte), so it is read in up to three pieces, each as long as this asks for.
struct Socks5Reply {
  enum class Kind {
    kIncomplete,      // not enough bytes to judge: size bytes in all are needed
    kSucceeded,       // the tunnel is open; the reply is size bytes long
    kRefused,         // the proxy refused: code is its reply code (1..255)
    kBadVersion,      // not a SOCKS5 reply: code is the version byte
    kBadAddressType,  // accepted, but the bound address has an unknown type, code: where the
                      // reply ends is unknown
  };
  Kind kind = Kind::kIncomplete;
  std::size_t size = 0;  // kIncomplete, kSucceeded
  unsigned code = 0;     // kRefused, kBadVersion, kBadAddressType
  bool operator==(const Socks5Reply&) const = default;
};

// The longest reply: a bound name of 255 bytes. kIncomplete never asks for more.
inline constexpr std::size_t kSocks5MaxReply = 4 + 1 + 255 + 2;

// Pure: reads no byte beyond bytes.
Socks5Reply DecodeSocks5Reply(std::span<const std::uint8_t> bytes);

// The RFC 1928 meaning of a CONNECT reply code: 2 is "connection not allowed by ruleset".
std::string Socks5ReplyText(unsigned code);

}  // namespace mqtt
