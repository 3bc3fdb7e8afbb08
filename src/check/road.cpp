/*
 * Walks the way to the broker one stage at a time and reports each stage as it ends, so the first
 * failing line shows where the way breaks. Two blocking entry points each build a coroutine and
 * run it on an event loop of their own. For the broker, the proxy choice comes first because it
 * decides which host is looked up and connected to; lookup, a TCP probe of the addresses, a full
 * connection and the MQTT exchange follow, and a stage that fails has reported itself before the
 * walk stops. Network waits mostly go through one helper that turns a passed time limit into an
 * empty optional, which callers test before they look at the operation's own result. The device
 * check is a single TCP connect.
 */
#include "road.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/ssl.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "base/net.h"
#include "certs.h"
#include "mqtt/packet.h"
#include "mqtt/proxy_env.h"
#include "mqtt/socks5.h"
#include "mqtt/tls.h"
#include "mqtt/transport.h"

namespace check {
namespace {

using namespace asio::experimental::awaitable_operators;
using asio::ip::tcp;
using Steady = std::chrono::steady_clock;

double MsSince(Steady::time_point start) {
  // Counted on the steady clock, so a change of the system time during a step cannot bend the
  // figure.
  return std::chrono::duration<double, std::milli>(Steady::now() - start).count();
}

std::string MsText(double ms) {
  // One decimal is kept, so 12.34 becomes "12.3 ms"; snprintf cuts the text rather than running
  // past the buffer.
  char text[32];
  std::snprintf(text, sizeof text, "%.1f ms", ms);
  return text;
}

// op, or none when the step limit passes first (op is then cancelled).
template <typename T>
asio::awaitable<std::optional<T>> WithinLimit(asio::awaitable<T> op) {
  // An awaitable does not start until it is awaited, so op begins together with the timer's wait
  // on the next line. The variant's index tells which ended first: 0 is op and carries its value,
  // 1 is the timer and gives nullopt.
  asio::steady_timer timer(co_await asio::this_coro::executor, kStepLimit);
  auto first = co_await (std::move(op) || timer.async_wait(asio::use_awaitable));
  if (first.index() == 0) co_return std::move(std::get<0>(first));
  co_return std::nullopt;
}

const std::string kLimitText = "no answer within " + std::to_string(kStepLimit.count()) + " s";

std::string Peer(const std::string& host, std::uint16_t port) {
  return Shown(base::HostPort(host, port));
}

// The reason of a failed read or write on the broker's stream, as TLS or the socket word it.
std::string StreamError(const std::error_code& ec) {
  // The end of the stream is tested first to give it a short fixed word. OpenSSL has no reason
  // string for some codes and returns null, and those fall through to the general text below.
  if (ec == asio::error::eof) return "EOF";
  if (ec.category() == asio::error::get_ssl_category()) {
    if (const char* reason = ERR_reason_error_string(static_cast<unsigned long>(ec.value())))
      return reason;
  }
  return base::ErrorText(ec);
}

// What a person can do about the broker's refusal, from the words of TLS or of the CONNACK.
std::string MqttMend(const std::string& error) {
  // The match is on exact, case-sensitive pieces of the error text, so a change in that wording
  // silently loses the advice. No match gives an empty string, which lets callers append the
  // result without a test.
  if (error.find("certificate required") != std::string::npos ||
      error.find("unknown ca") != std::string::npos ||
      error.find("bad certificate") != std::string::npos ||
      error.find("certificate expired") != std::string::npos)
    return "; mend: the broker does not take the client certificate (see the certificate lines "
           "above: missing, expired, or not from a CA the broker trusts)";
  if (error.find("not Authorized") != std::string::npos)
    return "; mend: the broker's policy does not allow this certificate or client id";
  return "";
}

// What a person can do about a failed TLS handshake, from the handshake's own words. With TLS
// 1.2 the broker refuses a client certificate within the handshake.
std::string TlsMend(const std::string& error) {
  // Tested before the general verify failure, so an error that holds both phrases gets the advice
  // about the name, the more precise of the two.
  if (error.find("mismatch") != std::string::npos)
    return "; mend: \"brokerhost\" must be a name in the broker's certificate, as that "
           "certificate gives it (not an alias or an address)";
  if (error.find("certificate verify failed") != std::string::npos)
    return "; mend: AmazonRootCA1.pem must hold the root that the broker's certificate chains to";
  return MqttMend(error);
}

// One check of the way to the broker. Run sets proxy_ before anything else, and the later stages
// read it to pick the first hop and the wording of their advice.
class Road {
 public:
  Road(Report& report, const BrokerRoad& road) : report_(report), road_(road) {
    // The variables are read through the caller's function and not from this process's
    // environment, so the check sees the proxy settings that the service sees.
    env_ = mqtt::ReadProxyEnv(road.env);
  }

  asio::awaitable<void> Run() {
    proxy_ = env_.For(road_.host);
    ReportProxy();
    // The first hop: the proxy when the broker is reached through one, else the broker.
    const std::string hop = proxy_ ? proxy_->host : road_.host;
    const std::uint16_t hop_port = proxy_ ? proxy_->port : road_.port;
    // An empty list means that the lookup failed and has been reported, so Run just ends; the same
    // holds for the two tests that follow.
    const auto addresses = co_await Resolve(hop, hop_port);
    if (addresses.empty()) co_return;
    if (!co_await TryAddresses(hop, hop_port, addresses)) co_return;

    // TryAddresses only probes, so this makes a connection of its own and carries it on through
    // SOCKS5 and TLS.
    auto stream = co_await Open(true);
    if (!stream) co_return;
    // Tested only now, so that even with a running service the proxy, TCP and TLS stages are
    // checked in full and just the CONNECT is left out.
    if (!road_.skip_connect.empty()) {
      report_.Warn("mqtt", "MQTT CONNECT as " + Shown(road_.client_id),
                   "skipped: " + road_.skip_connect +
                       "; the broker would end the service's session, which uses the same client "
                       "id; --connect does it anyway");
      (*stream)->Close();
      co_return;
    }
    co_await Mqtt(std::move(*stream));
  }

 private:
  void ReportProxy() {
    const std::string broker = Peer(road_.host, road_.port);
    // No parsed proxy can mean two things: the variable is unset, or it is set to something that
    // cannot be used. The raw variable tells them apart, and the second case is a warning because
    // traffic then goes direct against the operator's wish.
    if (!env_.server) {
      if (!road_.env("all_proxy").empty()) {
        // Never the URL itself: it may hold a password.
        report_.Warn("proxy", "proxy",
                     "all_proxy is set, but the proxy URL (ALL_PROXY, else all_proxy) is not "
                     "socks5://[user:password@]host[:port] or socks5h://...; the gateway "
                     "connects to " +
                         broker + " directly",
                     {{"proxy", nullptr}});
      } else {
        report_.Ok("proxy", "proxy: none (all_proxy not set), direct to " + broker,
                   {{"proxy", nullptr}});
      }
      return;
    }
    const std::string proxy = Peer(env_.server->host, env_.server->port);
    // A proxy is configured, yet the choice for this host came out null: the host is exempt.
    if (!proxy_) {
      report_.Ok("proxy",
                 "proxy " + proxy + " not used: " + Shown(road_.host) +
                     " is in NO_PROXY, direct to " + broker,
                 {{"proxy", proxy}, {"bypass", true}});
      return;
    }
    // The user name is shown to help find a wrong login; the password is left out of the report.
    std::string user = proxy_->user ? " as user \"" + Shown(*proxy_->user) + "\"" : "";
    report_.Ok("proxy", "proxy SOCKS5 " + proxy + user + " for " + broker,
               {{"proxy", proxy}, {"bypass", false}});
  }

  asio::awaitable<std::vector<tcp::endpoint>> Resolve(const std::string& host, std::uint16_t port) {
    const std::string what = "addresses of " + Shown(host);
    tcp::resolver resolver(co_await asio::this_coro::executor);
    std::error_code ec;
    // The error goes into ec instead of being thrown, because the || in WithinLimit settles on the
    // first success: a throw would leave it waiting until the timer ends and hide the real reason.
    auto lookup = resolver.async_resolve(host, std::to_string(port),
                                         asio::redirect_error(asio::use_awaitable, ec));
    auto results = co_await WithinLimit(std::move(lookup));
    std::vector<tcp::endpoint> addresses;
    // The limit is tested before ec, since a cancelled lookup may leave its own error there, which
    // would hide that time ran out.
    if (!results) {
      report_.Fail("resolve", what, "lookup " + Shown(host) + ": " + kLimitText);
      co_return addresses;
    }
    if (ec) {
      report_.Fail("resolve", what,
                   "lookup " + Shown(host) + ": " + base::ErrorText(ec) +
                       "; mend: check the name, the DNS server and /etc/hosts");
      co_return addresses;
    }
    for (const auto& entry : *results) addresses.push_back(entry.endpoint());
    // In the order the gateway's connector tries them.
    addresses = base::RaceOrder(std::move(addresses));
    nlohmann::json list = nlohmann::json::array();
    std::string text;
    for (const auto& endpoint : addresses) {
      const std::string address = endpoint.address().to_string();
      list.push_back(address);
      text += text.empty() ? address : ", " + address;
    }
    report_.Ok("resolve", what + ": " + text, {{"addresses", list}});
    co_return addresses;
  }

  // TCP to each address in turn; true when one connected.
  asio::awaitable<bool> TryAddresses(const std::string& host, std::uint16_t port,
                                     const std::vector<tcp::endpoint>& addresses) {
    // Failures are held back until every address has been tried, because whether one is a warning
    // or an error depends on the others.
    struct Failure {
      std::string what, why;
      nlohmann::json figures;
    };
    std::vector<Failure> failures;
    bool any = false;
    for (const auto& endpoint : addresses) {
      const std::string address = endpoint.address().to_string();
      // The host is added in brackets only when it differs from the address, so a host given as a
      // literal address is not shown twice.
      const std::string what = "TCP " + base::HostPort(address, port) +
                               (address == host ? "" : " (" + Shown(host) + ")");
      const auto start = Steady::now();
      auto connect = base::ConnectTcp(address, port, base::TcpOptions{});
      // The limit holds for each address by itself: three addresses that stay silent take about 30
      // s in all.
      auto made = co_await WithinLimit(std::move(connect));
      const double ms = MsSince(start);
      nlohmann::json figures = {{"address", address}, {"ms", ms}};
      // Two layers can be empty: made when the limit passed, made->socket when the connect itself
      // failed and left its text in made->error.
      if (made && made->socket) {
        any = true;
        report_.Ok("tcp", what + ": connected in " + MsText(ms), figures);
      } else {
        failures.push_back({what, made ? made->error : kLimitText, figures});
      }
    }
    // The probed hop is the proxy when there is one, so the advice must name the proxy and not the
    // broker.
    const char* mend = proxy_ ? "; mend: is the proxy running, and may this machine reach it?"
                              : "; mend: is the broker up, and may this machine reach it "
                                "(firewall, route)?";
    for (const Failure& f : failures) {
      // The gateway tries every address: one that works carries the road.
      if (any) {
        report_.Warn("tcp", f.what, f.why + " (another address connected)", f.figures);
      } else {
        report_.Fail("tcp", f.what, f.why + mend, f.figures);
      }
    }
    co_return any;
  }

  // A connection as the gateway's dialer makes it, stage by stage, each stage reported when
  // `tell` (the first connection; the MQTT 3.1 retry's connection is told only when it fails).
  asio::awaitable<std::optional<std::unique_ptr<mqtt::Stream>>> Open(bool tell) {
    const std::string broker = Peer(road_.host, road_.port);
    const std::string hop = proxy_ ? proxy_->host : road_.host;
    const std::uint16_t hop_port = proxy_ ? proxy_->port : road_.port;
    // The connector is given the hop's name, not the list from Resolve, so it does not depend on
    // which address answered the probe.
    auto connect = mqtt::ConnectTcp(hop, hop_port);
    auto socket = co_await WithinLimit(std::move(connect));
    // The outer optional is empty when the limit passed; the inner result is false when the
    // connect failed and then holds the error. The SOCKS5 and TLS stages are tested in the same
    // way.
    if (!socket || !*socket) {
      report_.Fail("tcp", "TCP " + Peer(hop, hop_port),
                   socket ? (*socket).error().text : kLimitText);
      co_return std::nullopt;
    }
    // The tunnel has to be open before TLS starts, because the proxy speaks SOCKS5 on this same
    // socket first and only then passes bytes on to the broker.
    if (proxy_) {
      const std::string what = "SOCKS5 proxy " + Peer(hop, hop_port) + " to " + broker;
      const auto start = Steady::now();
      auto socks = mqtt::Socks5Connect(**socket, *proxy_, road_.host, road_.port);
      auto tunnel = co_await WithinLimit(std::move(socks));
      if (!tunnel || !*tunnel) {
        report_.Fail("socks5", what,
                     (tunnel ? (*tunnel).error().text : kLimitText) +
                         "; mend: the proxy must allow this machine (and its user) to reach " +
                         broker + ", or list the broker in NO_PROXY");
        co_return std::nullopt;
      }
      if (tell)
        report_.Ok("socks5", what + ": tunnel open in " + MsText(MsSince(start)),
                   {{"ms", MsSince(start)}});
    }
    const std::string what = "TLS " + broker;
    const auto start = Steady::now();
    // The socket is moved into the handshake and must not be used here afterwards. The host is the
    // broker's even behind a proxy, since the TLS peer is the broker at the far end of the tunnel.
    auto handshake = mqtt::TlsHandshake(road_.tls, std::move(**socket), road_.host, road_.port);
    auto tls = co_await WithinLimit(std::move(handshake));
    if (!tls || !*tls) {
      const std::string error = tls ? (*tls).error().text : kLimitText;
      // The advice is looked up in the raw error, while Shown is applied just to the text that is
      // printed.
      report_.Fail("tls", what, Shown(error) + TlsMend(error));
      co_return std::nullopt;
    }
    std::unique_ptr<mqtt::Stream> stream = std::move(**tls);
    if (tell) {
      const double ms = MsSince(start);
      SSL* ssl = mqtt::TlsNativeHandle(*stream);
      std::string peer = "?", issuer = "?";
      // The get0 call lends the certificate without adding a reference, so it must not be freed
      // here and is valid only while the stream lives. Without a handle or certificate the names
      // stay "?".
      if (X509* cert = ssl ? SSL_get0_peer_certificate(ssl) : nullptr) {
        peer = NameText(X509_get_subject_name(cert));
        issuer = NameText(X509_get_issuer_name(cert));
      }
      const std::string version = ssl ? SSL_get_version(ssl) : "?";
      const std::string cipher = ssl ? SSL_get_cipher_name(ssl) : "?";
      report_.Ok("tls",
                 what + ": " + version + " " + cipher + ", broker certificate " + peer +
                     " (issuer " + issuer + ") verified against the site's root file, name " +
                     Shown(road_.host) + " matches, in " + MsText(ms),
                 {{"protocol", version}, {"cipher", cipher}, {"ms", ms}});
    }
    co_return std::move(stream);
  }

  // One CONNECT/CONNACK exchange; none on acceptance, else the gateway's error text.
  asio::awaitable<std::optional<std::string>> Exchange(mqtt::Stream& stream,
                                                       mqtt::ProtocolLevel level) {
    mqtt::Bytes connect;
    mqtt::ConnectFields fields;
    fields.level = level;
    fields.client_id = road_.client_id;
    // The keep-alive is longer than the 10 s step limit, and DISCONNECT follows an acceptance
    // directly, so no ping is needed.
    fields.keep_alive_s = 30;
    // With a clean session the broker keeps no state for this client id once the connection ends.
    fields.clean_session = true;
    if (auto encoded = mqtt::EncodeConnect(fields, connect); !encoded)
      co_return encoded.error().text;
    std::error_code ec;
    co_await stream.WriteAll(asio::buffer(connect), ec);
    if (ec) co_return "network Error : " + StreamError(ec);
    std::vector<std::uint8_t> got;
    std::uint8_t buffer[256];
    for (;;) {
      // Parsing comes before reading, so the first pass, with nothing received, goes on to a read.
      // A four-byte CONNACK that arrives as two and two bytes needs two reads, and got keeps the
      // first half between them.
      const mqtt::ParseResult parsed = mqtt::ParseIncoming(got, level);
      if (parsed.status == mqtt::ParseStatus::kOk) {
        // MQTT requires CONNACK to be the first packet from the broker, so any other kind ends the
        // exchange.
        if (parsed.packet.kind != mqtt::Incoming::Kind::kConnack)
          co_return "network Error : " + mqtt::PacketTypeName(parsed.header.type) +
              " before CONNACK";
        const std::uint8_t code = parsed.packet.connack.return_code;
        // An empty result means accepted, the reverse of the usual reading of an optional. A
        // refusal code without known words is given as its number, for example "CONNACK return
        // code 200".
        if (code == 0) co_return std::nullopt;
        const std::string_view refusal = mqtt::ConnackRefusalText(code);
        co_return refusal.empty() ? "CONNACK return code " + std::to_string(code)
                                  : std::string(refusal);
      }
      if (parsed.status != mqtt::ParseStatus::kNeedMore)
        co_return "network Error : malformed or unexpected packet instead of CONNACK";
      auto read = stream.ReadSome(asio::buffer(buffer), ec);
      // The limit covers one read, not the whole exchange, and is tested before ec because the
      // cancelled read may set an error of its own.
      auto n = co_await WithinLimit(std::move(read));
      if (!n)
        co_return "network Error : no CONNACK within " + std::to_string(kStepLimit.count()) + " s";
      if (ec) co_return "network Error : " + StreamError(ec);
      // Only the first *n bytes are new; the rest of the buffer is left from earlier reads or was
      // never written.
      got.insert(got.end(), buffer, buffer + *n);
    }
  }

  asio::awaitable<void> Mqtt(std::unique_ptr<mqtt::Stream> stream) {
    const std::string what = "MQTT CONNECT as " + Shown(road_.client_id);
    // The clock is not restarted for the retry. If 3.1.1 stays silent for 10 s and 3.1 is then
    // accepted after 50 ms, the report shows about 10050 ms.
    const auto start = Steady::now();
    auto first = co_await Exchange(*stream, mqtt::ProtocolLevel::k311);
    std::string level = "3.1.1", note;
    if (first) {
      // As the gateway does: a made connection whose exchange failed is tried again with 3.1.
      stream->Close();
      // The old stream is gone before the new one is opened, so the two connections, which use the
      // same client id, are not held side by side.
      stream.reset();
      auto again = co_await Open(false);
      // Open reports its own failures even when told to be quiet, so there is nothing to add here.
      if (!again) co_return;
      stream = std::move(*again);
      auto second = co_await Exchange(*stream, mqtt::ProtocolLevel::k31);
      if (second) {
        stream->Close();
        // Both errors are shown and searched for advice together, because the telling words may
        // stand in either attempt.
        report_.Fail("mqtt", what,
                     "MQTT 3.1.1: " + Shown(*first) + "; MQTT 3.1: " + Shown(*second) +
                         MqttMend(*first + " " + *second),
                     {{"level", nullptr}});
        co_return;
      }
      level = "3.1";
      note = " after MQTT 3.1.1 gave \"" + Shown(*first) + "\" (the gateway falls back alike)";
    }
    const double ms = MsSince(start);
    std::error_code ec;
    const std::span<const std::uint8_t> disconnect = mqtt::EncodeDisconnect();
    // DISCONNECT has to be written before the close. A failed write changes only the wording of
    // the report: the CONNACK has already proved the road.
    co_await stream->WriteAll(asio::buffer(disconnect.data(), disconnect.size()), ec);
    stream->Close();
    report_.Ok("mqtt",
               what + ": CONNACK accepted (MQTT " + level + ")" + note + " in " + MsText(ms) +
                   ", DISCONNECT " + (ec ? "failed: " + StreamError(ec) : std::string("sent")),
               {{"level", level}, {"ms", ms}});
  }

  // This and road_ are references to the caller's objects, which must outlive Run.
  Report& report_;
  const BrokerRoad& road_;
  mqtt::ProxyEnv env_;
  // Null means a direct connection, either because no usable proxy is set or because the host is
  // exempt from it.
  const mqtt::ProxyServer* proxy_ = nullptr;
};

void RunOnLoop(asio::awaitable<void> task) {
  asio::io_context loop(1);
  // An exception that escapes the task is rethrown in this handler, leaves through loop.run() and
  // so reaches the caller of the check instead of being lost.
  asio::co_spawn(loop, std::move(task), [](std::exception_ptr error) {
    if (error) std::rethrow_exception(error);
  });
  // Blocks until the loop has no work left, so the task has ended when this returns.
  loop.run();
}

// The host is taken by value, so the coroutine holds its own copy across its waits.
asio::awaitable<void> Device(Report& report, std::string host, std::int64_t port) {
  const std::string what = "device " + Shown(base::HostPort(host, port));
  const auto start = Steady::now();
  auto connect = base::ConnectTcp(host, port, base::TcpOptions{});
  auto made = co_await WithinLimit(std::move(connect));
  const double ms = MsSince(start);
  if (made && made->socket) {
    std::error_code ignored;
    // An error on closing is of no interest: the connection was made, and that is all this check
    // asks.
    made->socket->close(ignored);
    report.Ok("device",
              what + ": TCP connected in " + MsText(ms) + ", closed at once, nothing sent",
              {{"ms", ms}});
  } else {
    report.Fail("device", what,
                Shown(made ? made->error : kLimitText) +
                    "; mend: check \"ip\" and \"port\" in ./config.json, and that the device is "
                    "on and reachable",
                {{"ms", ms}});
  }
}

}  // namespace

void CheckBroker(Report& report, const BrokerRoad& road) {
  // The object lives on this stack frame while the coroutine uses it; that holds because RunOnLoop
  // does not return before the loop is done.
  Road check(report, road);
  RunOnLoop(check.Run());
}

void CheckDevice(Report& report, const std::string& host, std::int64_t port) {
  RunOnLoop(Device(report, host, port));
}

}  // namespace check
