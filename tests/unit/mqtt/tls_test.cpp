// TLS stage against a real mosquitto that requires a client certificate, with a PKI made for
// the test: which settings get a CONNACK, and what a refused attempt says.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <asio/experimental/awaitable_operators.hpp>

#include "base/file.h"
#include "mqtt/dialer.h"
#include "mqtt/tls.h"
#include "support/transport_fixtures.h"

namespace mqtt {
namespace {

using mqtt::testing::DialAndConnect;
using mqtt::testing::Pki;
using mqtt::testing::ReadText;
using mqtt::testing::RunCoroutine;
using mqtt::testing::TempDir;
using mqtt::testing::TlsBroker;
using mqtt::testing::WriteText;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace asio::experimental::awaitable_operators;

const char kAccepted[] = "20 02 00 00";

class TlsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pki_ = std::make_unique<Pki>();
    broker_ =
        std::make_unique<TlsBroker>(pki_->Pem("ca"), pki_->Pem("server"), pki_->Key("server"));
    wrong_name_broker_ = std::make_unique<TlsBroker>(pki_->Pem("ca"), pki_->Pem("wrongname"),
                                                     pki_->Key("wrongname"));
  }
  static void TearDownTestSuite() {
    wrong_name_broker_.reset();
    broker_.reset();
    pki_.reset();
  }

  // Dials host:port directly with the context and, once connected, exchanges CONNECT/CONNACK.
  // Gives the CONNACK bytes, or the dial cause, or the exchange's error.
  static std::string Attempt(const TlsConfig& tls, std::uint16_t port,
                             const std::string& host = "127.0.0.1") {
    return DialAndConnect(MakeBrokerDialer({.tls = tls.Context(), .proxy = ProxyEnv{}}), host, port,
                          "tls-test");
  }

  static std::unique_ptr<Pki> pki_;
  static std::unique_ptr<TlsBroker> broker_;
  static std::unique_ptr<TlsBroker> wrong_name_broker_;
};
std::unique_ptr<Pki> TlsTest::pki_;
std::unique_ptr<TlsBroker> TlsTest::broker_;
std::unique_ptr<TlsBroker> TlsTest::wrong_name_broker_;

TEST_F(TlsTest, RightChainIsAcceptedWithTheClientCertificate) {
  TlsConfig tls;
  EXPECT_EQ(tls.AddRootsFromPem(ReadText(pki_->Pem("ca"))), 1u);
  EXPECT_EQ(tls.LoadClientKeyPair(pki_->Path("client-chain.pem"), pki_->Key("client")),
            std::nullopt);
  EXPECT_EQ(tls.ParseLeaf(), std::nullopt);
  EXPECT_THAT(tls.LeafSubject(), HasSubstr("CN = gateway-client"));

  EXPECT_EQ(Attempt(tls, broker_->port()), kAccepted);
  // The broker took its user name from the certificate the chain's leaf carries.
  EXPECT_THAT(broker_->Log(), HasSubstr("u'gateway-client'"));
}

TEST_F(TlsTest, RootFileWithOtherBlocksBeforeTheCertificateStillWorks) {
  const std::string junk =
      "issued for the gateway\n" + ReadText(pki_->Key("otherca")) +
      "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydGlmaWNhdGU=\n-----END CERTIFICATE-----\n";
  TlsConfig tls;
  EXPECT_EQ(tls.AddRootsFromPem(junk + ReadText(pki_->Pem("ca"))), 1u);
  ASSERT_EQ(tls.LoadClientKeyPair(pki_->Path("client-chain.pem"), pki_->Key("client")),
            std::nullopt);
  EXPECT_EQ(Attempt(tls, broker_->port()), kAccepted);
}

TEST_F(TlsTest, RefusedAttemptsSayWhy) {
  struct Case {
    const char* what;
    std::function<void(TlsConfig&)> setup;
    bool wrong_name = false;
    std::string want;  // part of the result
  };
  const std::string at = "TLS handshake with 127.0.0.1:";
  auto client = [](TlsConfig& t) {
    ASSERT_EQ(t.LoadClientKeyPair(pki_->Path("client-chain.pem"), pki_->Key("client")),
              std::nullopt);
  };
  // mosquitto sends its chain up to the root, so an untrusted chain ends in a self-signed root.
  const std::vector<Case> cases = {
      {"broker certificate from an unknown CA",
       [&](TlsConfig& t) {
         t.AddRootsFromPem(ReadText(pki_->Pem("otherca")));
         client(t);
       },
       false, "failed: certificate verify failed (self-signed certificate in certificate chain)"},
      {"no roots (root file unreadable)", [&](TlsConfig& t) { client(t); }, false,
       "failed: certificate verify failed (self-signed certificate in certificate chain)"},
      {"broker certificate for another name",
       [&](TlsConfig& t) {
         t.AddRootsFromPem(ReadText(pki_->Pem("ca")));
         client(t);
       },
       true, "failed: certificate verify failed (IP address mismatch)"},
      {"client certificate from another CA",
       [&](TlsConfig& t) {
         t.AddRootsFromPem(ReadText(pki_->Pem("ca")));
         ASSERT_EQ(t.LoadClientKeyPair(pki_->Path("stranger-chain.pem"), pki_->Key("stranger")),
                   std::nullopt);
       },
       false, "unknown ca"},
      {"missing key file, so no client certificate",
       [&](TlsConfig& t) {
         t.AddRootsFromPem(ReadText(pki_->Pem("ca")));
         EXPECT_THAT(t.LoadClientKeyPair(pki_->Path("client-chain.pem"), pki_->Path("none.key")),
                     ::testing::Optional(HasSubstr("none.key: no such file or directory")));
       },
       false, "certificate required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TlsConfig tls;
    c.setup(tls);
    const auto& broker = c.wrong_name ? wrong_name_broker_ : broker_;
    const std::string got = Attempt(tls, broker->port());
    EXPECT_THAT(got, Not(HasSubstr(kAccepted)));
    EXPECT_THAT(got, HasSubstr(c.want));
    if (c.want.starts_with("failed:")) {
      EXPECT_EQ(got, at + std::to_string(broker->port()) + " " + c.want);
    }
  }
}

TEST(TlsConfig, AddRootsFromPemTakesOnlyCertificatesThatParse) {
  Pki pki;
  const std::string ca = ReadText(pki.Pem("ca")), other = ReadText(pki.Pem("otherca"));
  std::string broken = ca;
  broken.replace(broken.find('\n') + 5, 4, "!!!!");  // not base64
  std::string with_headers = ca;
  with_headers.insert(with_headers.find('\n') + 1, "Proc-Type: 4,ENCRYPTED\n\n");
  const std::string begin_only = "-----BEGIN CERTIFICATE-----\nMIIB\n";
  struct Case {
    const char* what;
    std::string pem;
    std::size_t added;
  };
  const std::vector<Case> cases = {
      {"empty", "", 0},
      {"text only", "no certificates here\n", 0},
      {"two roots", ca + other, 2},
      {"CRLF line ends",
       [&] {
         std::string crlf;
         for (char ch : ca) crlf += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
         return crlf;
       }(),
       1},
      {"bad base64, then a good one", broken + other, 1},
      {"block with headers is skipped", with_headers + other, 1},
      {"private key block", ReadText(pki.Key("ca")), 0},
      {"BEGIN without END", other + begin_only, 1},
      {"DER that is not a certificate",
       "-----BEGIN CERTIFICATE-----\naGVsbG8=\n-----END CERTIFICATE-----\n", 0},
  };
  for (const Case& c : cases) {
    TlsConfig tls;
    EXPECT_EQ(tls.AddRootsFromPem(c.pem), c.added) << c.what;
  }
}

TEST(TlsConfig, ClientKeyPairErrorsNameTheFileAndShowNoKey) {
  Pki pki;
  TempDir dir;
  const std::string key_text = ReadText(pki.Key("client"));
  WriteText(dir / "empty.pem", "nothing\n");
  WriteText(dir / "cert-only.key", ReadText(pki.Pem("client")));
  WriteText(dir / "garbled.key", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n");
  const std::string encrypted = dir / "encrypted.key";
  mqtt::testing::Shell("openssl pkey -in '" + pki.Key("client") +
                           "' -aes128 -passout pass:pw -out '" + encrypted + "'",
                       dir / "openssl.log");
  struct Case {
    std::string chain, key, want;
  };
  const std::string chain = pki.Path("client-chain.pem");
  const std::vector<Case> cases = {
      {dir / "none.pem", pki.Key("client"),
       "open " + (dir / "none.pem") + ": no such file or directory"},
      {chain, dir / "none.key", "open " + (dir / "none.key") + ": no such file or directory"},
      {dir / "empty.pem", pki.Key("client"), "no CERTIFICATE block in " + (dir / "empty.pem")},
      {chain, dir / "cert-only.key", "no PRIVATE KEY block in " + (dir / "cert-only.key")},
      {chain, dir / "garbled.key", "private key in " + (dir / "garbled.key") + " does not parse"},
      {chain, encrypted,
       "private key in " + encrypted + " is encrypted; an unencrypted key is needed"},
      {chain, pki.Key("server"),
       "private key " + pki.Key("server") + " does not match the certificate in " + chain},
  };
  for (const Case& c : cases) {
    TlsConfig tls;
    const auto error = tls.LoadClientKeyPair(c.chain, c.key);
    ASSERT_TRUE(error) << c.want;
    EXPECT_EQ(*error, c.want);
    EXPECT_THAT(*error, Not(HasSubstr(key_text.substr(28, 40))));
    // No chain was taken, so there is no leaf to parse.
    EXPECT_EQ(tls.ParseLeaf(), "no client certificate chain loaded");
    EXPECT_EQ(tls.LeafSubject(), "");
  }
}

// A listener that accepts TCP (the kernel completes it) and never answers the TLS handshake.
struct SilentPeer {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor{io, {asio::ip::make_address("127.0.0.1"), 0}};
  std::uint16_t port = acceptor.local_endpoint().port();
};

TEST(BrokerDialer, DirectConnectAndHandshakeHaveALimit) {
  SilentPeer peer;
  TlsConfig tls;
  auto dialer = MakeBrokerDialer(
      {.tls = tls.Context(), .proxy = ProxyEnv{}, .direct_limit = std::chrono::milliseconds(200)});
  DialResult r = RunCoroutine(peer.io, dialer->Dial("127.0.0.1", peer.port));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, "TCP connect and TLS handshake with 127.0.0.1:" +
                                std::to_string(peer.port) + " took longer than 200 ms");
}

// With a proxy configured, a host the bypass list sends direct has no limit of its own: only
// the caller's bound ends the attempt.
TEST(BrokerDialer, BypassedConnectionHasNoLimitOfItsOwnAndCancelsPromptly) {
  SilentPeer peer;
  TlsConfig tls;
  ProxyEnv proxy;
  proxy.server = ProxyServer{.host = "127.0.0.1", .port = 1, .user = {}, .password = {}};
  proxy.bypass = ProxyBypass::Parse("127.0.0.1");
  auto dialer = MakeBrokerDialer(
      {.tls = tls.Context(), .proxy = proxy, .direct_limit = std::chrono::milliseconds(50)});
  auto race = [&]() -> asio::awaitable<std::string> {
    asio::steady_timer bound(co_await asio::this_coro::executor, std::chrono::milliseconds(400));
    auto first =
        co_await (dialer->Dial("127.0.0.1", peer.port) || bound.async_wait(asio::use_awaitable));
    if (first.index() == 0) co_return "dial ended: " + ErrorText(std::get<0>(first)).value_or("");
    co_return "bound";
  };
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(RunCoroutine(peer.io, race()), "bound");
  // The pending handshake gave way to the bound at once (a stuck one would wait for ever).
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

}  // namespace
}  // namespace mqtt
