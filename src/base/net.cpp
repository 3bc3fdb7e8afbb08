#include "base/net.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <memory>
#include <utility>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/error.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "base/fd.h"
#include "base/file.h"
#include "base/text.h"

namespace base {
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
        // No address_configured: with only loopback up, glibc would otherwise find no address,
        // and an IPv6 literal would not resolve on a host whose other addresses are all IPv4.
        // The C library's ordering already puts addresses that cannot be reached last.
        resolver->async_resolve(host, service, tcp::resolver::numeric_service,
                                [state, resolver, work = std::move(work)](
                                    std::error_code ec, tcp::resolver::results_type results) {
                                  state->Complete(ec, std::move(results));
                                });
      },
      token, host, service);
}

std::error_code SetOption(tcp::socket& socket, int level, int name, int value) {
  if (::setsockopt(socket.native_handle(), level, name, &value, sizeof value) == 0) return {};
  return {errno, std::system_category()};
}

std::error_code SetOptions(tcp::socket& socket, const TcpOptions& options) {
  std::error_code ec = SetOption(socket, IPPROTO_TCP, TCP_NODELAY, 1);
  if (ec || !options.keep_alive) return ec;
  const KeepAlive& k = *options.keep_alive;
  if ((ec = SetOption(socket, SOL_SOCKET, SO_KEEPALIVE, 1))) return ec;
  if ((ec = SetOption(socket, IPPROTO_TCP, TCP_KEEPIDLE, k.idle_s))) return ec;
  if ((ec = SetOption(socket, IPPROTO_TCP, TCP_KEEPINTVL, k.interval_s))) return ec;
  if (k.user_timeout_ms > 0)
    ec = SetOption(socket, IPPROTO_TCP, TCP_USER_TIMEOUT, k.user_timeout_ms);
  return ec;
}

// Opens the socket itself: Asio's own would be inherited by any program the process starts.
std::error_code Open(tcp::socket& socket, const tcp::endpoint& to) {
  Fd fd(::socket(to.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP));
  if (!fd) return {errno, std::system_category()};
  std::error_code ec;
  socket.assign(to.protocol(), fd.get(), ec);
  if (!ec) fd.release();
  return ec;
}

}  // namespace

std::string HostPort(const std::string& host, std::int64_t port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

std::string ErrorText(const std::error_code& ec) {
  if (ec == asio::error::host_not_found || ec == asio::error::no_data) return "no such host";
  if (ec == asio::error::host_not_found_try_again) return "temporary failure in name resolution";
  if (ec == asio::error::operation_aborted) return "operation canceled";
  if (ec == asio::error::eof) return "EOF";
  if (ec.category() == std::system_category()) return SystemMessage(ec.value());
  return LowerFirst(ec.message());
}

asio::awaitable<TcpConnection> ConnectTcp(std::string host, std::int64_t port, TcpOptions options) {
  const std::string where = "dial tcp " + HostPort(host, port);
  const std::string canceled = where + ": " + ErrorText(asio::error::operation_aborted);
  if (port < 0 || port > 65535) co_return TcpConnection{{}, where + ": invalid port"};
  auto executor = co_await asio::this_coro::executor;

  std::error_code ec;
  auto results = co_await AsyncResolve(executor, host, std::to_string(port),
                                       asio::redirect_error(asio::use_awaitable, ec));
  if (ec == asio::error::operation_aborted) co_return TcpConnection{{}, canceled};
  if (!ec && results.empty()) ec = asio::error::host_not_found;
  if (ec) co_return TcpConnection{{}, where + ": lookup " + host + ": " + ErrorText(ec)};

  std::error_code first;
  const char* first_step = "";
  for (const auto& entry : results) {
    tcp::socket socket(executor);
    const char* step = "socket";
    ec = Open(socket, entry.endpoint());
    if (!ec) {
      step = "connect";
      co_await socket.async_connect(entry.endpoint(),
                                    asio::redirect_error(asio::use_awaitable, ec));
    }
    if (ec == asio::error::operation_aborted) co_return TcpConnection{{}, canceled};
    // A reset answering the SYN reads "connection refused"; this one came after the handshake,
    // before the loop looked: the link was made and has ended, which its first read or write
    // tells, as it would have after a blocking connect.
    if (ec == asio::error::connection_reset) ec.clear();
    if (!ec) {
      step = "setsockopt";
      ec = SetOptions(socket, options);
    }
    if (!ec) co_return TcpConnection{std::move(socket), {}};
    if (!first) first = ec, first_step = step;
  }
  co_return TcpConnection{{}, where + ": " + first_step + ": " + ErrorText(first)};
}

}  // namespace base
