#include "mqtt/dialer.h"

#include <exception>
#include <utility>
#include <variant>

#include <asio/experimental/awaitable_operators.hpp>

#include "mqtt/socks5.h"
#include "mqtt/tls.h"
#include "mqtt/transport_detail.h"

namespace mqtt {
namespace {

using namespace asio::experimental::awaitable_operators;

class BrokerDialer final : public Dialer {
 public:
  explicit BrokerDialer(BrokerDialerOptions options) : options_(std::move(options)) {}

  asio::awaitable<DialResult> Dial(const std::string& host, std::uint16_t port) override {
    std::string fault;
    try {
      std::shared_ptr<asio::ssl::context> tls = options_.tls;
      if (options_.tls_source && !(tls = options_.tls_source()))
        co_return Error{"connect to " + detail::HostPort(host, port) + ": no TLS settings"};
      const ProxyEnv& env = options_.proxy ? *options_.proxy : ProcessProxyEnv();
      if (!env.server) co_return co_await DirectWithinLimit(tls, host, port);
      if (const ProxyServer* proxy = env.For(host))
        co_return co_await ThroughProxy(tls, *proxy, host, port);
      co_return co_await Direct(tls, host, port);
    } catch (const std::exception& e) {
      // Cancellation by the session surfaces here as operation_aborted.
      fault = e.what();
    }
    co_return Error{"connect to " + detail::HostPort(host, port) + ": " + fault};
  }

 private:
  using Context = std::shared_ptr<asio::ssl::context>;

  asio::awaitable<DialResult> Secure(Context tls, asio::ip::tcp::socket socket,
                                     const std::string& host, std::uint16_t port) {
    if (!tls) co_return MakeTcpStream(std::move(socket));
    co_return co_await TlsHandshake(std::move(tls), std::move(socket), host, port);
  }

  asio::awaitable<DialResult> Direct(Context tls, const std::string& host, std::uint16_t port) {
    auto socket = co_await ConnectTcp(host, port);
    if (!socket) co_return socket.error();
    co_return co_await Secure(std::move(tls), std::move(*socket), host, port);
  }

  asio::awaitable<DialResult> DirectWithinLimit(Context tls, const std::string& host,
                                                std::uint16_t port) {
    asio::steady_timer timer(co_await asio::this_coro::executor, options_.direct_limit);
    auto first =
        co_await (Direct(std::move(tls), host, port) || timer.async_wait(asio::use_awaitable));
    if (auto* done = std::get_if<0>(&first)) co_return std::move(*done);
    co_return Error{"TCP connect and TLS handshake with " + detail::HostPort(host, port) +
                    " took longer than " + detail::DurationText(options_.direct_limit)};
  }

  asio::awaitable<DialResult> ThroughProxy(Context tls, const ProxyServer& proxy,
                                           const std::string& host, std::uint16_t port) {
    const std::string via = "SOCKS5 proxy for " + detail::HostPort(host, port) + ": ";
    auto socket = co_await ConnectTcp(proxy.host, proxy.port);
    if (!socket) co_return Error{via + socket.error().text};
    if (auto tunnel = co_await Socks5Connect(*socket, proxy, host, port); !tunnel) {
      std::error_code ignored;
      socket->close(ignored);
      co_return tunnel.error();
    }
    // TLS only now, over the tunnel, and for the broker's name, not the proxy's.
    co_return co_await Secure(std::move(tls), std::move(*socket), host, port);
  }

  BrokerDialerOptions options_;
};

}  // namespace

std::shared_ptr<Dialer> MakeBrokerDialer(BrokerDialerOptions options) {
  return std::make_shared<BrokerDialer>(std::move(options));
}

}  // namespace mqtt
