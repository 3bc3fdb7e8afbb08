// TCP stage of a broker connection: name resolution, connect, and the plain stream.
#include <exception>
#include <utility>

#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "base/net.h"
#include "mqtt/transport.h"
#include "mqtt/transport_detail.h"

namespace mqtt {
namespace {

using asio::ip::tcp;

// Plain TCP stage: bytes pass through unchanged. It owns the socket, so destroying the stream
// closes the connection too.
class TcpStream final : public Stream {
 public:
  explicit TcpStream(tcp::socket socket) : socket_(std::move(socket)) {}

  asio::awaitable<std::size_t> ReadSome(asio::mutable_buffer buf, std::error_code& ec) override {
    ec.clear();
    // redirect_error puts a failure into ec; with bare use_awaitable it would be thrown past the
    // caller's ec check.
    std::size_t n =
        co_await socket_.async_read_some(buf, asio::redirect_error(asio::use_awaitable, ec));
    co_return ec ? 0 : n;
  }

  asio::awaitable<void> WriteAll(asio::const_buffer buf, std::error_code& ec) override {
    ec.clear();
    // async_write repeats partial sends until the buffer is empty or one fails. The count sent is
    // dropped, so after an error the caller cannot tell how much went out.
    co_await asio::async_write(socket_, buf, asio::redirect_error(asio::use_awaitable, ec));
  }

  void Close() noexcept override {
    std::error_code ignored;
    // The overload taking an error code does not throw; an exception leaving this noexcept method
    // would end the process.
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
      // A failed connect is a returned value, passed on with its text unchanged; only an exception
      // gets the "dial tcp host:port: " prefix below.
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
  // A named local moved in: g++ 12 destroys a brace-built argument of a co_await once too often.
  base::TcpOptions options;  // no keep-alive: the session's own watches the link
  base::TcpConnection connection = co_await base::ConnectTcp(host, port, std::move(options));
  // An empty socket marks failure, and it must be tested before the dereference below.
  if (!connection.socket) co_return Error{std::move(connection.error)};
  co_return std::move(*connection.socket);
}

std::unique_ptr<Stream> MakeTcpStream(tcp::socket socket) {
  return std::make_unique<TcpStream>(std::move(socket));
}

std::shared_ptr<Dialer> MakePlainDialer() {
  return std::make_shared<PlainDialer>();
}

}  // namespace mqtt
