/*
 * Opens a tunnel through a SOCKS5 proxy, over a socket already connected to it, to a given host
 * and port. Four steps run in a fixed order on that socket: offer authentication methods, log in
 * if the proxy chose that, send the CONNECT request, read its reply. The first step that fails
 * ends the handshake with an error naming the proxy. The reply decoder does no I/O; it tells the
 * reading loop how many bytes the reply needs in total, so that no byte of the tunnelled stream is
 * consumed.
 */
#include "mqtt/socks5.h"

#include <array>
#include <vector>

#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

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

using Bytes = std::vector<std::uint8_t>;

// One handshake over a connected socket; each step reads exactly the proxy's answer to it.
class Handshake {
 public:
  Handshake(asio::ip::tcp::socket& socket, const ProxyServer& proxy, const std::string& host,
            std::uint16_t port)
      : socket_(socket),
        proxy_(proxy),
        host_(host),
        port_(port),
        at_("proxy " + detail::HostPort(proxy.host, proxy.port)) {}

  // Offers user name/password only when the URL carries credentials; gives the chosen method.
  asio::awaitable<Result<std::uint8_t>> Greet() {
    // The second byte counts the methods after it: 2 with credentials, 1 without.
    const Bytes hello =
        proxy_.user ? Bytes{kVersion, 2, kNoAuth, kUserPassword} : Bytes{kVersion, 1, kNoAuth};
    std::array<std::uint8_t, 2> choice{};
    if (auto sent = co_await Exchange(hello, choice, "greeting"); !sent) co_return sent.error();
    if (choice[0] != kVersion)
      co_return Error{at_ + ": not a SOCKS5 proxy (version " + std::to_string(choice[0]) +
                      " in reply)"};
    if (choice[1] == kNoAcceptable)
      co_return Error{at_ + (proxy_.user
                                 ? ": accepts no authentication method offered"
                                 : ": requires authentication and the proxy URL has no user name")};
    // Letting user name/password through only when proxy_.user is set is what allows Authenticate
    // to dereference it without a test.
    if (choice[1] != kNoAuth && !(choice[1] == kUserPassword && proxy_.user))
      co_return Error{at_ + ": chose authentication method " + std::to_string(choice[1]) +
                      ", which was not offered"};
    co_return choice[1];
  }

  // RFC 1929 user name/password, when the proxy chose it.
  asio::awaitable<Result<>> Authenticate(std::uint8_t method) {
    if (method != kUserPassword) co_return Result<>{};
    const std::string& user = *proxy_.user;
    // Each length travels in a single byte, so a 300-byte name would be announced as 44 and the
    // rest misread. This is tested only after the proxy chose the method; otherwise the
    // credentials are not sent at all.
    if (user.empty() || user.size() > 255 || proxy_.password.size() > 255)
      co_return Error{at_ + ": user name must be 1 to 255 bytes and password at most 255 bytes"};
    Bytes auth;
    // The 3 covers the version byte and the two length bytes.
    auth.reserve(3 + user.size() + proxy_.password.size());
    auth.push_back(kUserPasswordVersion);
    auth.push_back(static_cast<std::uint8_t>(user.size()));
    auth.insert(auth.end(), user.begin(), user.end());
    auth.push_back(static_cast<std::uint8_t>(proxy_.password.size()));
    auth.insert(auth.end(), proxy_.password.begin(), proxy_.password.end());
    std::array<std::uint8_t, 2> status{};
    if (auto sent = co_await Exchange(auth, status, "authentication"); !sent)
      co_return sent.error();
    if (status[1] != 0)
      co_return Error{at_ + ": proxy authentication failed for user \"" + user + "\": reply " +
                      std::to_string(status[1])};
    co_return Result<>{};
  }

  // Only sends; Reply() reads the answer. A literal address goes out as raw bytes, while a name is
  // passed on unresolved, which leaves the lookup to the proxy.
  asio::awaitable<Result<>> Request() {
    Bytes request = {kVersion, kConnect, 0};
    std::error_code not_address;
    // This parses text and does no lookup. Failure is the ordinary sign of a host name, hence the
    // overload that fills an error code instead of throwing.
    const asio::ip::address address = asio::ip::make_address(host_, not_address);
    if (!not_address && address.is_v4()) {
      request.push_back(kAtypV4);
      const auto bytes = address.to_v4().to_bytes();
      request.insert(request.end(), bytes.begin(), bytes.end());
    } else if (!not_address && address.is_v6()) {
      request.push_back(kAtypV6);
      const auto bytes = address.to_v6().to_bytes();
      request.insert(request.end(), bytes.begin(), bytes.end());
    } else {
      if (host_.empty() || host_.size() > 255)
        co_return Error{at_ + ": host name \"" + host_ + "\" must be 1 to 255 bytes"};
      request.push_back(kAtypName);
      request.push_back(static_cast<std::uint8_t>(host_.size()));
      request.insert(request.end(), host_.begin(), host_.end());
    }
    // The port goes high byte first: 8883 is sent as 0x22, 0xB3.
    request.push_back(static_cast<std::uint8_t>(port_ >> 8));
    request.push_back(static_cast<std::uint8_t>(port_ & 0xFF));
    std::error_code ec;
    co_await asio::async_write(socket_, asio::buffer(request),
                               asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return IoFailure("CONNECT", ec);
    co_return Result<>{};
  }

  // Reads the reply piece by piece, as far as DecodeSocks5Reply asks: the bytes after it are
  // the tunnel's and belong to the next stage.
  asio::awaitable<Result<>> Reply() {
    // Must hold the longest reply the decoder can ask for: 4 + 1 + 255 + 2 = 262 bytes, for a
    // bound name of full length.
    std::array<std::uint8_t, kSocks5MaxReply> reply{};
    std::size_t have = 0;
    for (;;) {
      // With nothing read yet this asks for the 4-byte head. An IPv4 reply then takes one more
      // read of 6 bytes; a 9-byte name takes reads of 1 and 11.
      const Socks5Reply r = DecodeSocks5Reply(std::span(reply.data(), have));
      switch (r.kind) {
        case Socks5Reply::Kind::kSucceeded:
          co_return Result<>{};
        case Socks5Reply::Kind::kRefused:
          co_return Error{at_ + " refused CONNECT to " + detail::HostPort(host_, port_) +
                          ": reply " + std::to_string(r.code) + " (" + Socks5ReplyText(r.code) +
                          ")"};
        case Socks5Reply::Kind::kBadVersion:
          co_return Error{at_ + ": not a SOCKS5 reply to CONNECT (version " +
                          std::to_string(r.code) + ")"};
        case Socks5Reply::Kind::kBadAddressType:
          co_return Error{at_ + ": unknown address type " + std::to_string(r.code) +
                          " in CONNECT reply"};
        case Socks5Reply::Kind::kIncomplete:
          // Leaves the switch, not the loop, and goes on to the read below.
          break;
      }
      std::error_code ec;
      // r.size is the total wanted and exceeds have whenever the reply is incomplete, so each pass
      // reads at least one byte and the loop advances.
      co_await asio::async_read(socket_, asio::buffer(reply.data() + have, r.size - have),
                                asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return IoFailure("CONNECT", ec);
      have = r.size;
    }
  }

 private:
  // Writes out and reads exactly in.size() bytes of answer.
  template <std::size_t N>
  asio::awaitable<Result<>> Exchange(const Bytes& out, std::array<std::uint8_t, N>& in,
                                     const char* step) {
    std::error_code ec;
    // Failures land in ec rather than being thrown from co_await, so they can be returned with the
    // step's name.
    auto use = asio::redirect_error(asio::use_awaitable, ec);
    co_await asio::async_write(socket_, asio::buffer(out), use);
    // A failed write skips the read, which keeps the write's error in ec.
    if (!ec) co_await asio::async_read(socket_, asio::buffer(in), use);
    if (ec) co_return IoFailure(step, ec);
    co_return Result<>{};
  }

  Error IoFailure(const char* step, const std::error_code& ec) const {
    return Error{at_ + ": " + step + ": " + base::ErrorText(ec)};
  }

  // The socket, proxy and host are borrowed: they must outlive the handshake, including the time
  // it is suspended.
  asio::ip::tcp::socket& socket_;
  const ProxyServer& proxy_;
  const std::string& host_;
  std::uint16_t port_;
  std::string at_;
};

}  // namespace

// Decodes from the start on every call and keeps no state. For an incomplete reply, size is the
// total length needed to decide further, not the number of missing bytes.
Socks5Reply DecodeSocks5Reply(std::span<const std::uint8_t> bytes) {
  using Kind = Socks5Reply::Kind;
  constexpr std::size_t kHead = 4, kPort = 2;
  if (bytes.size() < kHead) return {.kind = Kind::kIncomplete, .size = kHead};
  if (bytes[0] != kVersion) return {.kind = Kind::kBadVersion, .code = bytes[0]};
  // A refusal is final whatever follows; its bound address means nothing.
  if (bytes[1] != 0) return {.kind = Kind::kRefused, .code = bytes[1]};
  std::size_t size = 0;
  switch (bytes[3]) {
    case kAtypV4:
      size = kHead + 4 + kPort;
      break;
    case kAtypV6:
      size = kHead + 16 + kPort;
      break;
    case kAtypName:
      // A name's length stands in the byte after the head, so that byte is needed before the full
      // size can be worked out.
      if (bytes.size() < kHead + 1) return {.kind = Kind::kIncomplete, .size = kHead + 1};
      size = kHead + 1 + bytes[kHead] + kPort;
      break;
    default:
      return {.kind = Kind::kBadAddressType, .code = bytes[3]};
  }
  // Success waits for the bound address and port although they are not used; left unread, they
  // would appear as the first bytes of the tunnel.
  if (bytes.size() < size) return {.kind = Kind::kIncomplete, .size = size};
  return {.kind = Kind::kSucceeded, .size = size};
}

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

// The caller keeps all the references valid until the coroutine finishes. On success the next byte
// read from the socket belongs to the tunnel; on failure the socket is left open for the caller to
// deal with.
asio::awaitable<Result<>> Socks5Connect(asio::ip::tcp::socket& socket, const ProxyServer& proxy,
                                        const std::string& host, std::uint16_t port) {
  Handshake handshake(socket, proxy, host, port);
  auto method = co_await handshake.Greet();
  if (!method) co_return method.error();
  if (auto authenticated = co_await handshake.Authenticate(*method); !authenticated)
    co_return authenticated;
  if (auto requested = co_await handshake.Request(); !requested) co_return requested;
  co_return co_await handshake.Reply();
}

}  // namespace mqtt
