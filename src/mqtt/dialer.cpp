#include "mqtt/dialer.h"

#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <utility>
#include <variant>

#include <asio/experimental/awaitable_operators.hpp>

#include "mqtt/socks5.h"
#include "mqtt/tls.h"
#include "mqtt/transport_detail.h"

namespace mqtt {
namespace {

using namespace asio::experimental::awaitable_operators;

class BrokerDialer;

// A connection whose context the source wants judged: tells it when the broker first sends
// something (it took the client certificate), and when the broker's first word is its refusal of
// the certificate (with TLS 1.3 it judges it after the handshake, so that comes as the first read's
// error), connects again at once with the context the source gives instead, writes what was
// written so far (the CONNECT) again and reads on there: the session sees one connection.
class JudgedStream final : public Stream {
 public:
  JudgedStream(std::shared_ptr<BrokerDialer> dialer, std::unique_ptr<Stream> stream,
               std::shared_ptr<asio::ssl::context> context, std::string host, std::uint16_t port)
      : dialer_(std::move(dialer)),
        stream_(std::move(stream)),
        context_(std::move(context)),
        host_(std::move(host)),
        port_(port) {}

  asio::awaitable<std::size_t> ReadSome(asio::mutable_buffer buf, std::error_code& ec) override;

  asio::awaitable<void> WriteAll(asio::const_buffer buf, std::error_code& ec) override {
    ec.clear();
    if (!judged_) written_.append(static_cast<const char*>(buf.data()), buf.size());
    if (redialing_) co_return;  // written on the new connection once it is there
    if (!stream_) {
      ec = asio::error::not_connected;
      co_return;
    }
    const std::uint64_t generation = generation_;
    co_await stream_->WriteAll(buf, ec);
    // The connection it went to was given up for a new one, which gets these bytes too.
    if (ec && (redialing_ || generation != generation_)) ec.clear();
  }

  void Close() noexcept override {
    closed_ = true;
    if (stream_) stream_->Close();
    if (retired_) retired_->Close();
  }

 private:
  // The source's verdict and the new connection; false when there is none to read on.
  asio::awaitable<bool> Redial(const std::string& reason, std::error_code& ec);

  std::shared_ptr<BrokerDialer> dialer_;
  std::unique_ptr<Stream> stream_;
  std::unique_ptr<Stream> retired_;  // the refused connection
  std::shared_ptr<asio::ssl::context> context_;
  std::string host_;
  std::uint16_t port_;
  std::string written_;     // everything written until the broker first answered
  bool judged_ = false;     // the broker answered, or refused and was given the verdict
  bool redialing_ = false;  // connecting again; writes wait in written_
  bool closed_ = false;
  std::uint64_t generation_ = 0;  // which connection stream_ is
};

class BrokerDialer final : public Dialer, public std::enable_shared_from_this<BrokerDialer> {
 public:
  explicit BrokerDialer(BrokerDialerOptions options) : options_(std::move(options)) {}

  asio::awaitable<DialResult> Dial(const std::string& host, std::uint16_t port) override {
    std::string fault;
    try {
      std::shared_ptr<asio::ssl::context> tls = options_.tls;
      if (options_.tls_source && !(tls = options_.tls_source()))
        co_return Error{"connect to " + detail::HostPort(host, port) + ": no TLS settings"};
      std::string refusal;
      DialResult dialed = co_await Route(tls, host, port, refusal);
      if (!dialed && !refusal.empty() && options_.tls_refused) {
        if (auto instead = options_.tls_refused(tls, refusal)) {
          tls = std::move(instead);
          refusal.clear();
          dialed = co_await Route(tls, host, port, refusal);
        }
      }
      if (dialed && tls && (options_.tls_refused || options_.tls_accepted)) {
        auto judged = std::make_unique<JudgedStream>(shared_from_this(), std::move(*dialed),
                                                     std::move(tls), host, port);
        co_return std::unique_ptr<Stream>(std::move(judged));
      }
      co_return dialed;
    } catch (const std::exception& e) {
      // Cancellation by the session surfaces here as operation_aborted.
      fault = e.what();
    }
    co_return Error{"connect to " + detail::HostPort(host, port) + ": " + fault};
  }

  // One connection with this context, by the way the proxy settings give; `refusal` receives the
  // reason when it failed for a certificate.
  asio::awaitable<DialResult> Route(std::shared_ptr<asio::ssl::context> tls,
                                    const std::string& host, std::uint16_t port,
                                    std::string& refusal) {
    const ProxyEnv& env = options_.proxy ? *options_.proxy : ProcessProxyEnv();
    if (!env.server) co_return co_await DirectWithinLimit(std::move(tls), host, port, refusal);
    if (const ProxyServer* proxy = env.For(host))
      co_return co_await ThroughProxy(std::move(tls), *proxy, host, port, refusal);
    co_return co_await Direct(std::move(tls), host, port, refusal);
  }

  const BrokerDialerOptions& options() const { return options_; }

 private:
  using Context = std::shared_ptr<asio::ssl::context>;

  asio::awaitable<DialResult> Secure(Context tls, asio::ip::tcp::socket socket,
                                     const std::string& host, std::uint16_t port,
                                     std::string& refusal) {
    if (!tls) co_return MakeTcpStream(std::move(socket));
    co_return co_await TlsHandshake(std::move(tls), std::move(socket), host, port, &refusal);
  }

  asio::awaitable<DialResult> Direct(Context tls, const std::string& host, std::uint16_t port,
                                     std::string& refusal) {
    auto socket = co_await ConnectTcp(host, port);
    if (!socket) co_return socket.error();
    co_return co_await Secure(std::move(tls), std::move(*socket), host, port, refusal);
  }

  asio::awaitable<DialResult> DirectWithinLimit(Context tls, const std::string& host,
                                                std::uint16_t port, std::string& refusal) {
    asio::steady_timer timer(co_await asio::this_coro::executor, options_.direct_limit);
    auto first = co_await (Direct(std::move(tls), host, port, refusal) ||
                           timer.async_wait(asio::use_awaitable));
    if (auto* done = std::get_if<0>(&first)) co_return std::move(*done);
    co_return Error{"TCP connect and TLS handshake with " + detail::HostPort(host, port) +
                    " took longer than " + detail::DurationText(options_.direct_limit)};
  }

  asio::awaitable<DialResult> ThroughProxy(Context tls, const ProxyServer& proxy,
                                           const std::string& host, std::uint16_t port,
                                           std::string& refusal) {
    const std::string via = "SOCKS5 proxy for " + detail::HostPort(host, port) + ": ";
    auto socket = co_await ConnectTcp(proxy.host, proxy.port);
    if (!socket) co_return Error{via + socket.error().text};
    if (auto tunnel = co_await Socks5Connect(*socket, proxy, host, port); !tunnel) {
      std::error_code ignored;
      socket->close(ignored);
      co_return tunnel.error();
    }
    // TLS only now, over the tunnel, and for the broker's name, not the proxy's.
    co_return co_await Secure(std::move(tls), std::move(*socket), host, port, refusal);
  }

  BrokerDialerOptions options_;
};

asio::awaitable<std::size_t> JudgedStream::ReadSome(asio::mutable_buffer buf, std::error_code& ec) {
  for (;;) {
    ec.clear();
    if (!stream_) {
      ec = asio::error::not_connected;
      co_return 0;
    }
    const std::size_t n = co_await stream_->ReadSome(buf, ec);
    if (judged_) co_return n;
    if (!ec) {
      judged_ = true;
      written_.clear();
      if (dialer_->options().tls_accepted) dialer_->options().tls_accepted(context_);
      co_return n;
    }
    judged_ = true;
    const auto reason = CertificateRefusal(ec);
    if (!reason || closed_) co_return 0;
    const bool again = co_await Redial(*reason, ec);
    if (!again) co_return 0;
  }
}

asio::awaitable<bool> JudgedStream::Redial(const std::string& reason, std::error_code& ec) {
  const auto& refused = dialer_->options().tls_refused;
  std::shared_ptr<asio::ssl::context> instead = refused ? refused(context_, reason) : nullptr;
  if (!instead) co_return false;
  const std::error_code refusal = ec;
  judged_ = false;  // the broker's first word on the new connection is awaited again
  redialing_ = true;
  ++generation_;
  // Closed, but kept: a write of the session's may still be on its way out of it.
  stream_->Close();
  retired_ = std::move(stream_);
  std::string ignored;
  DialResult dialed = co_await dialer_->Route(instead, host_, port_, ignored);
  if (!dialed || closed_) {
    redialing_ = false;
    if (dialed) (*dialed)->Close();
    ec = closed_ ? asio::error::operation_aborted : refusal;
    co_return false;
  }
  stream_ = std::move(*dialed);
  context_ = std::move(instead);
  // What was written before, and what is written meanwhile, in order; writes wait until then.
  for (std::size_t sent = 0; sent < written_.size() && !closed_;) {
    const std::string part = written_.substr(sent);
    co_await stream_->WriteAll(asio::buffer(part), ec);
    if (ec) break;
    sent += part.size();
  }
  redialing_ = false;
  co_return !ec && !closed_;
}

}  // namespace

std::shared_ptr<Dialer> MakeBrokerDialer(BrokerDialerOptions options) {
  return std::make_shared<BrokerDialer>(std::move(options));
}

}  // namespace mqtt
