// TCP stage of a broker connection: name resolution, connect, and the plain stream.
#include <exception>
#include <optional>
#include <utility>

#include "mqtt/transport.h"
#include "mqtt/transport_detail.h"

namespace mqtt {
namespace {

using asio::ip::tcp;

// Runs the resolver and completes at once when the caller cancels: getaddrinfo itself cannot be
// interrupted, so a slow name server must not hold up a connect attempt that was given up.
template <typename Handler>
struct ResolveState {
  explicit ResolveState(Handler h) : handler(std::move(h)) {}
  void Complete(std::error_code ec, tcp::resolver::results_type results) {
    if (!handler) return;
    auto h = std::move(*handler);
    handler.reset();
    slot.clear();
    std::move(h)(ec, std::move(results));
  }
  std::optional<Handler> handler;
  asio::cancellation_slot slot;
};

template <typename Token>
auto AsyncResolve(const asio::any_io_executor& executor, const std::string& host,
                  const std::string& service, Token&& token) {
  return asio::async_initiate<Token, void(std::error_code, tcp::resolver::results_type)>(
      [executor](auto handler, const std::string& host, const std::string& service) {
        using Handler = decltype(handler);
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto work = asio::make_work_guard(asio::get_associated_executor(handler, executor));
        auto state = std::make_shared<ResolveState<Handler>>(std::move(handler));
        auto resolver = std::make_shared<tcp::resolver>(executor);
        if (slot.is_connected()) {
          state->slot = slot;
          slot.assign([state, resolver, executor](asio::cancellation_type) {
            resolver->cancel();
            // Not inline: completing clears the slot whose handler is running here.
            asio::post(executor, [state] { state->Complete(asio::error::operation_aborted, {}); });
          });
        }
        // No address_configured: with only loopback up, glibc would otherwise find no address.
        resolver->async_resolve(host, service, tcp::resolver::numeric_service,
                                [state, resolver, work = std::move(work)](
                                    std::error_code ec, tcp::resolver::results_type results) {
                                  state->Complete(ec, std::move(results));
                                });
      },
      token, host, service);
}

class TcpStream final : public Stream {
 public:
  explicit TcpStream(tcp::socket socket) : socket_(std::move(socket)) {}

  asio::awaitable<std::size_t> ReadSome(asio::mutable_buffer buf, std::error_code& ec) override {
    ec.clear();
    std::size_t n =
        co_await socket_.async_read_some(buf, asio::redirect_error(asio::use_awaitable, ec));
    co_return ec ? 0 : n;
  }

  asio::awaitable<void> WriteAll(asio::const_buffer buf, std::error_code& ec) override {
    ec.clear();
    co_await asio::async_write(socket_, buf, asio::redirect_error(asio::use_awaitable, ec));
  }

  void Close() noexcept override {
    std::error_code ignored;
    socket_.close(ignored);
  }

 private:
  tcp::socket socket_;
};

class PlainDialer final : public Dialer {
 public:
  asio::awaitable<DialResult> Dial(const std::string& host, std::uint16_t port) override {
    std::string fault;
    try {
      auto socket = co_await ConnectTcp(host, port);
      if (!socket) co_return socket.error();
      co_return MakeTcpStream(std::move(*socket));
    } catch (const std::exception& e) {
      fault = e.what();
    }
    co_return Error{"dial tcp " + detail::HostPort(host, port) + ": " + fault};
  }
};

}  // namespace

asio::awaitable<Result<tcp::socket>> ConnectTcp(const std::string& host, std::uint16_t port) {
  auto executor = co_await asio::this_coro::executor;
  tcp::socket socket(executor);
  const std::string where = "dial tcp " + detail::HostPort(host, port);

  std::error_code ec;
  auto results = co_await AsyncResolve(executor, host, std::to_string(port),
                                       asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return Error{where + ": " + detail::ErrorText(ec)};
  if (results.empty()) co_return Error{where + ": no such host"};

  // Every address in turn; the first failure is the one reported, as later ones tend to be
  // consequences (an IPv6 address on a host without IPv6).
  std::error_code first;
  for (const auto& entry : results) {
    std::error_code ignored;
    socket.close(ignored);
    ec.clear();
    co_await socket.async_connect(entry.endpoint(), asio::redirect_error(asio::use_awaitable, ec));
    if (!ec) {
      socket.set_option(tcp::no_delay(true), ignored);
      co_return socket;
    }
    if (!first) first = ec;
    if (ec == asio::error::operation_aborted) break;
  }
  socket.close(ec);
  co_return Error{where + ": " + detail::ErrorText(first)};
}

std::unique_ptr<Stream> MakeTcpStream(tcp::socket socket) {
  return std::make_unique<TcpStream>(std::move(socket));
}

std::shared_ptr<Dialer> MakePlainDialer() {
  return std::make_shared<PlainDialer>();
}

}  // namespace mqtt
