// The broker reached through a real SOCKS5 proxy (microsocks, dante). The broker's name,
// broker.test, resolves only inside the proxies' mount namespace, so every accepted attempt here
// went through the tunnel, and the TLS check ran against the broker's name. Replies no real proxy
// sends come from a scripted one, and the reply's decoding is tested on its own.
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "mqtt/dialer.h"
#include "mqtt/socks5.h"
#include "mqtt/tls.h"
#include "support/dial.h"
#include "support/files.h"
#include "support/mosquitto.h"
#include "support/pki.h"
#include "support/ports.h"
#include "support/process.h"
#include "support/proxies.h"

namespace mqtt {
namespace {

using ::testing::HasSubstr;
using testkit::ConnectExchange;
using testkit::Dante;
using testkit::DialAndConnect;
using testkit::FreePort;
using testkit::Microsocks;
using testkit::Mosquitto;
using testkit::MosquittoOptions;
using testkit::Pki;
using testkit::ProxyHosts;
using testkit::ReadText;
using testkit::RunCoroutine;

const char kAccepted[] = "20 02 00 00";
const char kPassword[] = "s3cret-pw";

class Socks5Test : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pki_ = std::make_unique<Pki>();
    broker_ = std::make_unique<Mosquitto>(
        MosquittoOptions().Tls(pki_->Pem("ca"), pki_->Pem("server"), pki_->Key("server")));
    hosts_ = std::make_unique<ProxyHosts>(std::vector<std::string>{"broker.test", "wrong.test"});
    open_proxy_ = std::make_unique<Microsocks>(*hosts_);
    auth_proxy_ = std::make_unique<Microsocks>(*hosts_, "alice", kPassword);
    tls_ = std::make_unique<TlsConfig>();
    tls_->AddRootsFromPem(ReadText(pki_->Pem("ca")));
    ASSERT_TRUE(tls_->LoadClientKeyPair(pki_->Path("client-chain.pem"), pki_->Key("client")).ok());
  }
  static void TearDownTestSuite() {
    tls_.reset();
    auth_proxy_.reset();
    open_proxy_.reset();
    hosts_.reset();
    broker_.reset();
    pki_.reset();
  }

  static ProxyEnv Via(std::uint16_t proxy_port, std::optional<std::string> user = std::nullopt,
                      std::string password = "") {
    ProxyEnv env;
    env.server = ProxyServer{.host = "127.0.0.1",
                             .port = proxy_port,
                             .user = std::move(user),
                             .password = std::move(password)};
    return env;
  }

  // Dials host:port with proxy and exchanges CONNECT/CONNACK; the CONNACK bytes or the cause.
  static std::string Attempt(const ProxyEnv& proxy, const std::string& host, std::uint16_t port,
                             bool tls = true) {
    return DialAndConnect(
        MakeBrokerDialer({.tls = tls ? tls_->Context() : nullptr, .proxy = proxy}), host, port,
        "socks-test");
  }

  static std::unique_ptr<Pki> pki_;
  static std::unique_ptr<Mosquitto> broker_;
  static std::unique_ptr<ProxyHosts> hosts_;
  static std::unique_ptr<Microsocks> open_proxy_;
  static std::unique_ptr<Microsocks> auth_proxy_;
  static std::unique_ptr<TlsConfig> tls_;
};
std::unique_ptr<Pki> Socks5Test::pki_;
std::unique_ptr<Mosquitto> Socks5Test::broker_;
std::unique_ptr<ProxyHosts> Socks5Test::hosts_;
std::unique_ptr<Microsocks> Socks5Test::open_proxy_;
std::unique_ptr<Microsocks> Socks5Test::auth_proxy_;
std::unique_ptr<TlsConfig> Socks5Test::tls_;

TEST_F(Socks5Test, BrokerNameIsReachableOnlyThroughTheProxy) {
  // The premise of this file: without the proxy the name does not resolve.
  const std::string direct = Attempt(ProxyEnv{}, "broker.test", broker_->port());
  EXPECT_EQ(direct, "dial tcp broker.test:" + std::to_string(broker_->port()) +
                        ": lookup broker.test: no such host");
}

TEST_F(Socks5Test, TlsOverTheTunnelIsAccepted) {
  struct Case {
    const char* what;
    ProxyEnv proxy;
  };
  const std::vector<Case> cases = {
      {"no authentication", Via(open_proxy_->port())},
      {"user name and password", Via(auth_proxy_->port(), "alice", kPassword)},
      // Credentials offered to a proxy that wants none: it picks "no authentication".
      {"credentials not needed", Via(open_proxy_->port(), "alice", kPassword)},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Attempt(c.proxy, "broker.test", broker_->port()), kAccepted) << c.what;
  EXPECT_THAT(broker_->Log(), HasSubstr("u'gateway-client'"));
}

TEST_F(Socks5Test, HostNameCheckUsesTheBrokerNameNotTheProxy) {
  // The broker's certificate names broker.test and 127.0.0.1 (the proxy's address). Reached as
  // wrong.test, the check must fail although the proxy's address is in the certificate.
  const std::string port = std::to_string(broker_->port());
  EXPECT_EQ(Attempt(Via(open_proxy_->port()), "wrong.test", broker_->port()),
            "TLS handshake with wrong.test:" + port +
                " failed: certificate verify failed (hostname mismatch)");
}

TEST_F(Socks5Test, FailuresNameTheProxyAndItsReply) {
  const std::uint16_t closed = FreePort();
  const std::string proxy = "proxy 127.0.0.1:" + std::to_string(auth_proxy_->port());
  const std::string broker = "broker.test:" + std::to_string(broker_->port());
  struct Case {
    const char* what;
    ProxyEnv proxy;
    std::string host;
    std::uint16_t port;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"wrong password", Via(auth_proxy_->port(), "alice", "not-the-password"), "broker.test",
       broker_->port(), proxy + ": proxy authentication failed for user \"alice\": reply 2"},
      {"no credentials for a proxy that wants them", Via(auth_proxy_->port()), "broker.test",
       broker_->port(), proxy + ": requires authentication and the proxy URL has no user name"},
      {"nothing listens at the target", Via(open_proxy_->port()), "127.0.0.1", closed,
       "proxy 127.0.0.1:" + std::to_string(open_proxy_->port()) + " refused CONNECT to 127.0.0.1:" +
           std::to_string(closed) + ": reply 5 (connection refused)"},
      {"proxy not running", Via(closed), "broker.test", broker_->port(),
       "SOCKS5 proxy for " + broker + ": dial tcp 127.0.0.1:" + std::to_string(closed) +
           ": connect: connection refused"},
  };
  for (const Case& c : cases) {
    const std::string got = Attempt(c.proxy, c.host, c.port);
    EXPECT_EQ(got, c.want) << c.what;
    EXPECT_THAT(got, ::testing::Not(HasSubstr("not-the-password"))) << c.what;
  }
}

// openssl s_server shows its default certificate (only DNS:other.test, which fails the name
// check) unless the client's server name is broker.test: the handshake passes only when SNI
// carries the broker's name.
TEST_F(Socks5Test, ServerNameSentThroughTheTunnelIsTheBrokerName) {
  testkit::TempDir dir;
  const std::uint16_t port = FreePort();
  testkit::Process server(
      {"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-cert",
       pki_->Pem("wrongname"), "-key", pki_->Key("wrongname"), "-servername", "broker.test",
       "-cert2", pki_->Pem("server"), "-key2", pki_->Key("server"), "-www"},
      dir / "s_server.log");
  server.WaitLog("ACCEPT");  // a probe connection would end s_server
  asio::io_context io;
  auto dialer = MakeBrokerDialer({.tls = tls_->Context(), .proxy = Via(open_proxy_->port())});
  DialResult r = RunCoroutine(io, dialer->Dial("broker.test", port));
  EXPECT_TRUE(r.ok()) << r.error().text;
}

// The one test that uses the process environment (the others give the dialer their settings).
// It is read at the first dial, not when the dialer is made, and then kept for the process.
TEST_F(Socks5Test, ProcessEnvironmentIsReadOnceAtTheFirstDial) {
  auto dialer = MakeBrokerDialer({.tls = tls_->Context(), .proxy = std::nullopt});
  const std::string url = "socks5://127.0.0.1:" + std::to_string(open_proxy_->port());
  ASSERT_EQ(setenv("all_proxy", url.c_str(), 1), 0);
  ASSERT_EQ(setenv("NO_PROXY", "wrong.test", 1), 0);
  auto attempt = [&] {
    asio::io_context io;
    auto work = [&]() -> asio::awaitable<std::string> {
      DialResult r = co_await dialer->Dial("broker.test", broker_->port());
      if (!r) co_return r.error().text;
      co_return co_await ConnectExchange(**r, "env-test");
    };
    return RunCoroutine(io, work());
  };
  EXPECT_EQ(attempt(), kAccepted);
  ASSERT_EQ(setenv("all_proxy", "socks5://127.0.0.1:1", 1), 0);
  ASSERT_EQ(setenv("NO_PROXY", "broker.test", 1), 0);
  EXPECT_EQ(attempt(), kAccepted);
  unsetenv("all_proxy");
  unsetenv("NO_PROXY");
}

// dante refuses by its rules with reply 2, and passes what its rules allow.
TEST_F(Socks5Test, DanteRulesetRefusalShowsReplyCode) {
  const std::uint16_t blocked = FreePort();
  Dante dante(*hosts_, blocked);
  const std::string at = "proxy 127.0.0.1:" + std::to_string(dante.port());
  EXPECT_EQ(Attempt(Via(dante.port()), "127.0.0.1", blocked, false),
            at + " refused CONNECT to 127.0.0.1:" + std::to_string(blocked) +
                ": reply 2 (connection not allowed by ruleset)");
  EXPECT_EQ(Attempt(Via(dante.port()), "broker.test", broker_->port()), kAccepted);
}

using Kind = Socks5Reply::Kind;
using Bytes = std::vector<std::uint8_t>;

Bytes Concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(Socks5Reply, DecodesEachKindFromTheBytesAtHand) {
  const Bytes v4 = {5, 0, 0, 1, 10, 0, 0, 1, 0x1F, 0x90};
  const Bytes v6 = Concat({5, 0, 0, 4}, Bytes(18, 7));
  const Bytes name = {5, 0, 0, 3, 3, 'p', 'x', 'y', 0, 80};
  struct Case {
    const char* what;
    Bytes bytes;
    Socks5Reply want;
  };
  const std::vector<Case> cases = {
      {"nothing yet", {}, {.kind = Kind::kIncomplete, .size = 4}},
      {"three bytes", {5, 0, 0}, {.kind = Kind::kIncomplete, .size = 4}},
      {"IPv4 head", {5, 0, 0, 1}, {.kind = Kind::kIncomplete, .size = 10}},
      {"IPv4 without its last byte",
       Bytes(v4.begin(), v4.end() - 1),
       {.kind = Kind::kIncomplete, .size = 10}},
      {"IPv4", v4, {.kind = Kind::kSucceeded, .size = 10}},
      {"IPv4, then the tunnel's first bytes",
       Concat(v4, {0x16, 3, 1}),
       {.kind = Kind::kSucceeded, .size = 10}},
      {"IPv6 head", {5, 0, 0, 4}, {.kind = Kind::kIncomplete, .size = 22}},
      {"IPv6", v6, {.kind = Kind::kSucceeded, .size = 22}},
      {"name head, length unknown", {5, 0, 0, 3}, {.kind = Kind::kIncomplete, .size = 5}},
      {"name of 3 bytes", name, {.kind = Kind::kSucceeded, .size = 10}},
      {"empty name", {5, 0, 0, 3, 0, 0, 80}, {.kind = Kind::kSucceeded, .size = 7}},
      {"longest name, not there yet",
       {5, 0, 0, 3, 255},
       {.kind = Kind::kIncomplete, .size = kSocks5MaxReply}},
      {"refused", {5, 2, 0, 1}, {.kind = Kind::kRefused, .code = 2}},
      {"refused with an unknown address type",
       {5, 255, 0, 9},
       {.kind = Kind::kRefused, .code = 255}},
      {"another version, looked at first", {4, 5, 0, 1}, {.kind = Kind::kBadVersion, .code = 4}},
      {"unknown address type", {5, 0, 0, 2}, {.kind = Kind::kBadAddressType, .code = 2}},
      {"address type 0", {5, 0, 0, 0}, {.kind = Kind::kBadAddressType, .code = 0}},
  };
  for (const Case& c : cases) {
    // An exact-size copy: a read past its end is a sanitizer error.
    const auto bytes = std::make_unique<std::uint8_t[]>(c.bytes.size() + 1);
    std::copy(c.bytes.begin(), c.bytes.end(), bytes.get());
    EXPECT_EQ(DecodeSocks5Reply({bytes.get(), c.bytes.size()}), c.want) << c.what;
  }
}

// A proxy that answers the greeting with choice and, if that accepts no authentication, the
// CONNECT request with reply, in one write, then closes. Gives Socks5Connect's error, or
// "open: " and what the tunnel carried after the reply.
std::string ThroughScriptedProxy(const Bytes& choice, const Bytes& reply) {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  auto proxy = [&]() -> asio::awaitable<void> {
    auto peer = co_await acceptor.async_accept(asio::use_awaitable);
    std::array<std::uint8_t, 3> hello{};
    co_await asio::async_read(peer, asio::buffer(hello), asio::use_awaitable);
    co_await asio::async_write(peer, asio::buffer(choice), asio::use_awaitable);
    if (choice != Bytes{5, 0}) co_return;
    std::array<std::uint8_t, 4 + 1 + 11 + 2> request{};  // the name broker.test, a port
    co_await asio::async_read(peer, asio::buffer(request), asio::use_awaitable);
    co_await asio::async_write(peer, asio::buffer(reply), asio::use_awaitable);
  };
  asio::co_spawn(io, proxy(), [](std::exception_ptr) {});  // the client's result tells
  auto client = [&]() -> asio::awaitable<std::string> {
    asio::ip::tcp::socket socket(io);
    co_await socket.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
    // Named, not temporaries: g++ 12 destroys a temporary in a co_await expression twice.
    const ProxyServer server{.host = "127.0.0.1", .port = 1080, .user = {}, .password = {}};
    const std::string host = "broker.test";
    const Result<> tunnel = co_await Socks5Connect(socket, server, host, 8883);
    if (!tunnel) co_return tunnel.error().text;
    std::string rest(64, '\0');
    std::error_code ec;
    const std::size_t n = co_await asio::async_read(socket, asio::buffer(rest),
                                                    asio::redirect_error(asio::use_awaitable, ec));
    co_return "open: " + rest.substr(0, n);
  };
  return RunCoroutine(io, client());
}

TEST(Socks5Connect, ScriptedRepliesNoRealProxySends) {
  const Bytes no_auth = {5, 0};
  const Bytes tunnel = {'T', 'L', 'S'};
  const std::string at = "proxy 127.0.0.1:1080";
  struct Case {
    const char* what;
    Bytes choice, reply;
    std::string want;
  };
  const std::vector<Case> cases = {
      // The reply is read to its end and no further: the next bytes are the broker's.
      {"bound name", no_auth, Concat({5, 0, 0, 3, 4, 'p', 'r', 'x', 'y', 0x04, 0x38}, tunnel),
       "open: TLS"},
      {"bound IPv6 address", no_auth, Concat(Concat({5, 0, 0, 4}, Bytes(18, 0)), tunnel),
       "open: TLS"},
      {"bound IPv4 address", no_auth, Concat({5, 0, 0, 1, 0, 0, 0, 0, 0, 0}, tunnel), "open: TLS"},
      {"greeting answered by SOCKS4", {4, 0}, {}, at + ": not a SOCKS5 proxy (version 4 in reply)"},
      {"method that was not offered",
       {5, 1},
       {},
       at + ": chose authentication method 1, which was not offered"},
      {"user name/password asked of a URL without user",
       {5, 2},
       {},
       at + ": chose authentication method 2, which was not offered"},
      {"no method acceptable",
       {5, 0xFF},
       {},
       at + ": requires authentication and the proxy URL has no user name"},
      {"reply of another version",
       no_auth,
       {4, 0, 0, 1},
       at + ": not a SOCKS5 reply to CONNECT (version 4)"},
      {"unknown address type",
       no_auth,
       {5, 0, 0, 7},
       at + ": unknown address type 7 in CONNECT reply"},
      {"unassigned reply code",
       no_auth,
       {5, 9, 0, 1},
       at + " refused CONNECT to broker.test:8883: reply 9 (unassigned)"},
      {"reply cut short", no_auth, {5, 0, 0, 1, 10, 0}, at + ": CONNECT: EOF"},
      {"name cut short", no_auth, {5, 0, 0, 3, 200, 'a'}, at + ": CONNECT: EOF"},
      {"closed after the greeting", no_auth, {}, at + ": CONNECT: EOF"},
  };
  for (const Case& c : cases) EXPECT_EQ(ThroughScriptedProxy(c.choice, c.reply), c.want) << c.what;
}

}  // namespace
}  // namespace mqtt
