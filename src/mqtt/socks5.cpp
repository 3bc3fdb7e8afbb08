#include "mqtt/socks5.h"

#include <array>
#include <vector>

#include "mqtt/transport_detail.h"

namespace mqtt {
namespace {

constexpr std::uint8_t kVersion = 5;
constexpr std::uint8_t kNoAuth = 0x00;
constexpr std::uint8_t kUserPassword = 0x02;
constexpr std::uint8_t kNoAcceptable = 0xFF;
constexpr std::uint8_t kUserPasswordVersion = 1;
constexpr std::uint8_t kConnect = 1;
constexpr std::uint8_t kAtypV4 = 1, kAtypName = 3, kAtypV6 = 4;

}  // namespace

std::string Socks5ReplyText(unsigned code) {
  switch (code) {
    case 0:
      return "succeeded";
    case 1:
      return "general SOCKS server failure";
    case 2:
      return "connection not allowed by ruleset";
    case 3:
      return "network unreachable";
    case 4:
      return "host unreachable";
    case 5:
      return "connection refused";
    case 6:
      return "TTL expired";
    case 7:
      return "command not supported";
    case 8:
      return "address type not supported";
    default:
      return "unassigned";
  }
}

asio::awaitable<std::string> Socks5Connect(asio::ip::tcp::socket& socket, const ProxyServer& proxy,
                                           const std::string& host, std::uint16_t port) {
  const std::string at = "proxy " + detail::HostPort(proxy.host, proxy.port);
  const std::string target = detail::HostPort(host, port);
  std::error_code ec;
  auto io_failure = [&](const char* step) {
    return at + ": " + step + ": " + detail::ErrorText(ec);
  };
  auto use = asio::redirect_error(asio::use_awaitable, ec);

  // Greeting: offer user name/password only when the URL carries credentials.
  std::vector<std::uint8_t> hello = {kVersion, 1, kNoAuth};
  if (proxy.user) hello = {kVersion, 2, kNoAuth, kUserPassword};
  co_await asio::async_write(socket, asio::buffer(hello), use);
  if (ec) co_return io_failure("greeting");
  std::array<std::uint8_t, 2> choice{};
  co_await asio::async_read(socket, asio::buffer(choice), use);
  if (ec) co_return io_failure("greeting");
  if (choice[0] != kVersion)
    co_return at + ": not a SOCKS5 proxy (version " + std::to_string(choice[0]) + " in reply)";

  if (choice[1] == kUserPassword && proxy.user) {
    const std::string& user = *proxy.user;
    if (user.empty() || user.size() > 255 || proxy.password.size() > 255)
      co_return at + ": user name must be 1 to 255 bytes and password at most 255 bytes";
    std::vector<std::uint8_t> auth;
    auth.reserve(3 + user.size() + proxy.password.size());
    auth.push_back(kUserPasswordVersion);
    auth.push_back(static_cast<std::uint8_t>(user.size()));
    auth.insert(auth.end(), user.begin(), user.end());
    auth.push_back(static_cast<std::uint8_t>(proxy.password.size()));
    auth.insert(auth.end(), proxy.password.begin(), proxy.password.end());
    co_await asio::async_write(socket, asio::buffer(auth), use);
    if (ec) co_return io_failure("authentication");
    std::array<std::uint8_t, 2> status{};
    co_await asio::async_read(socket, asio::buffer(status), use);
    if (ec) co_return io_failure("authentication");
    if (status[1] != 0)
      co_return at + ": proxy authentication failed for user \"" + user + "\": reply " +
          std::to_string(status[1]);
  } else if (choice[1] == kNoAcceptable) {
    co_return at + (proxy.user ? ": accepts no authentication method offered"
                               : ": requires authentication and the proxy URL has no user name");
  } else if (choice[1] != kNoAuth) {
    co_return at + ": chose authentication method " + std::to_string(choice[1]) +
        ", which was not offered";
  }

  std::vector<std::uint8_t> request = {kVersion, kConnect, 0};
  std::error_code not_address;
  const asio::ip::address address = asio::ip::make_address(host, not_address);
  if (!not_address && address.is_v4()) {
    request.push_back(kAtypV4);
    auto bytes = address.to_v4().to_bytes();
    request.insert(request.end(), bytes.begin(), bytes.end());
  } else if (!not_address && address.is_v6()) {
    request.push_back(kAtypV6);
    auto bytes = address.to_v6().to_bytes();
    request.insert(request.end(), bytes.begin(), bytes.end());
  } else {
    if (host.empty() || host.size() > 255)
      co_return at + ": host name \"" + host + "\" must be 1 to 255 bytes";
    request.push_back(kAtypName);
    request.push_back(static_cast<std::uint8_t>(host.size()));
    request.insert(request.end(), host.begin(), host.end());
  }
  request.push_back(static_cast<std::uint8_t>(port >> 8));
  request.push_back(static_cast<std::uint8_t>(port & 0xFF));
  co_await asio::async_write(socket, asio::buffer(request), use);
  if (ec) co_return io_failure("CONNECT");

  // Reply: VER REP RSV ATYP, then the bound address (its length depends on ATYP) and port.
  std::array<std::uint8_t, 4> head{};
  co_await asio::async_read(socket, asio::buffer(head), use);
  if (ec) co_return io_failure("CONNECT");
  if (head[0] != kVersion)
    co_return at + ": not a SOCKS5 reply to CONNECT (version " + std::to_string(head[0]) + ")";
  if (head[1] != 0)
    co_return at + " refused CONNECT to " + target + ": reply " + std::to_string(head[1]) + " (" +
        Socks5ReplyText(head[1]) + ")";
  std::size_t rest = 0;
  if (head[3] == kAtypV4) {
    rest = 4 + 2;
  } else if (head[3] == kAtypV6) {
    rest = 16 + 2;
  } else if (head[3] == kAtypName) {
    std::array<std::uint8_t, 1> length{};
    co_await asio::async_read(socket, asio::buffer(length), use);
    if (ec) co_return io_failure("CONNECT");
    rest = length[0] + 2u;
  } else {
    co_return at + ": unknown address type " + std::to_string(head[3]) + " in CONNECT reply";
  }
  std::vector<std::uint8_t> bound(rest);
  co_await asio::async_read(socket, asio::buffer(bound), use);
  if (ec) co_return io_failure("CONNECT");
  co_return std::string();
}

}  // namespace mqtt
