// TLS stage against a real mosquitto that requires a client certificate, with a PKI made for
// the test: which settings get a CONNACK, and what a refused attempt says.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <asio/experimental/awaitable_operators.hpp>

#include "base/file.h"
#include "mqtt/dialer.h"
#include "mqtt/tls.h"
#include "support/dial.h"
#include "support/files.h"
#include "support/mosquitto.h"
#include "support/pki.h"

namespace mqtt {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testkit::DialAndConnect;
using testkit::Mosquitto;
using testkit::MosquittoOptions;
using testkit::Pki;
using testkit::ReadText;
using testkit::RunCoroutine;
using testkit::TempDir;
using testkit::WriteText;
using namespace asio::experimental::awaitable_operators;

const char kAccepted[] = "20 02 00 00";

std::string Crlf(const std::string& text) {
  std::string crlf;
  for (char ch : text) crlf += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
  return crlf;
}

// A PEM block of type around der, in lines of 64 characters.
std::string PemOf(const std::string& type, const std::string& der) {
  std::string b64(4 * ((der.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()),
                                reinterpret_cast<const unsigned char*>(der.data()),
                                static_cast<int>(der.size()));
  b64.resize(static_cast<std::size_t>(n));
  std::string pem = "-----BEGIN " + type + "-----\n";
  for (std::size_t i = 0; i < b64.size(); i += 64) pem += b64.substr(i, 64) + "\n";
  return pem + "-----END " + type + "-----\n";
}

std::string DerOf(X509& cert) {
  unsigned char* der = nullptr;
  const int size = i2d_X509(&cert, &der);
  std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(size > 0 ? size : 0));
  OPENSSL_free(der);
  return out;
}

// The DER of the first certificate in pem.
std::string DerOf(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (!cert) throw std::runtime_error("no certificate in test PEM");
  std::string der = DerOf(*cert);
  X509_free(cert);
  return der;
}

class TlsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pki_ = std::make_unique<Pki>();
    broker_ = std::make_unique<Mosquitto>(
        MosquittoOptions().Tls(pki_->Pem("ca"), pki_->Pem("server"), pki_->Key("server")));
    wrong_name_broker_ = std::make_unique<Mosquitto>(
        MosquittoOptions().Tls(pki_->Pem("ca"), pki_->Pem("wrongname"), pki_->Key("wrongname")));
  }
  static void TearDownTestSuite() {
    wrong_name_broker_.reset();
    broker_.reset();
    pki_.reset();
  }

  // Dials host:port directly with the context and, once connected, exchanges CONNECT/CONNACK.
  // Gives the CONNACK bytes, or the dial cause, or the exchange's error.
  static std::string Attempt(const TlsConfig& tls, std::uint16_t port,
                             const std::string& host = "127.0.0.1",
                             const std::string& client_id = "tls-test") {
    return DialAndConnect(MakeBrokerDialer({.tls = tls.Context(), .proxy = ProxyEnv{}}), host, port,
                          client_id);
  }

  // The user name the broker took from the client certificate of client_id's connection.
  static std::string UserOf(const std::string& client_id) {
    const std::string log = broker_->Log();
    const std::size_t line = log.find(" as " + client_id + " (");
    if (line == std::string::npos) return "(" + client_id + " not connected)";
    const std::size_t start = log.find("u'", line), end = log.find('\'', start + 2);
    if (start == std::string::npos || end == std::string::npos) return "(no user name)";
    return log.substr(start + 2, end - start - 2);
  }

  static std::unique_ptr<Pki> pki_;
  static std::unique_ptr<Mosquitto> broker_;
  static std::unique_ptr<Mosquitto> wrong_name_broker_;
};
std::unique_ptr<Pki> TlsTest::pki_;
std::unique_ptr<Mosquitto> TlsTest::broker_;
std::unique_ptr<Mosquitto> TlsTest::wrong_name_broker_;

TEST_F(TlsTest, RightChainIsAcceptedWithTheClientCertificate) {
  TlsConfig tls;
  EXPECT_EQ(tls.AddRootsFromPem(ReadText(pki_->Pem("ca"))), 1u);
  const Result<> loaded =
      tls.LoadClientKeyPair(pki_->Path("client-chain.pem"), pki_->Key("client"));
  ASSERT_TRUE(loaded.ok()) << loaded.error().text;
  EXPECT_TRUE(tls.ParseLeaf().ok());

  EXPECT_EQ(Attempt(tls, broker_->port(), "127.0.0.1", "right-chain"), kAccepted);
  // The broker took its user name from the certificate the chain's leaf carries.
  EXPECT_EQ(UserOf("right-chain"), "gateway-client");
}

// Asio has OpenSSL release its buffers whenever they are empty: an allocation of ~17 KB and its
// release for every publish. The stream a handshake gives keeps them, and keeps Asio's own modes.
TEST_F(TlsTest, HandshakeGivesAStreamThatKeepsItsBuffers) {
  TlsConfig tls;
  tls.AddRootsFromPem(ReadText(pki_->Pem("ca")));
  ASSERT_TRUE(tls.LoadClientKeyPair(pki_->Path("client-chain.pem"), pki_->Key("client")).ok());
  asio::io_context io;
  auto dialer = MakeBrokerDialer({.tls = tls.Context(), .proxy = ProxyEnv{}});
  DialResult r = RunCoroutine(io, dialer->Dial("127.0.0.1", broker_->port()));
  ASSERT_TRUE(r.ok()) << r.error().text;
  SSL* ssl = TlsNativeHandle(**r);
  ASSERT_NE(ssl, nullptr);
  EXPECT_EQ(SSL_get_mode(ssl) & SSL_MODE_RELEASE_BUFFERS, 0u);
  EXPECT_NE(SSL_get_mode(ssl) & SSL_MODE_ENABLE_PARTIAL_WRITE, 0u);
  (*r)->Close();

  auto plain = RunCoroutine(io, MakePlainDialer()->Dial("127.0.0.1", broker_->port()));
  ASSERT_TRUE(plain.ok()) << plain.error().text;
  EXPECT_EQ(TlsNativeHandle(**plain), nullptr);
}

TEST_F(TlsTest, RootFileWithOtherBlocksBeforeTheCertificateStillWorks) {
  const std::string junk =
      "issued for the gateway\n" + ReadText(pki_->Key("otherca")) +
      "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydGlmaWNhdGU=\n-----END CERTIFICATE-----\n";
  TlsConfig tls;
  EXPECT_EQ(tls.AddRootsFromPem(junk + ReadText(pki_->Pem("ca"))), 1u);
  ASSERT_TRUE(tls.LoadClientKeyPair(pki_->Path("client-chain.pem"), pki_->Key("client")).ok());
  EXPECT_EQ(Attempt(tls, broker_->port()), kAccepted);
}

// Roots are looked up by the name a chain gives; of several roots with that name, the one whose
// key signed the chain is the one that verifies it, wherever it stands in the file.
TEST_F(TlsTest, RootsAreFoundByNameAmongOthers) {
  const std::string ca = ReadText(pki_->Pem("ca")), other = ReadText(pki_->Pem("otherca")),
                    decoy = ReadText(pki_->Pem("decoyca"));
  struct Case {
    const char* what;
    std::string roots;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"the root among others", other + ca + other, true},
      {"a root of the same name before and after it", decoy + ca + decoy, true},
      {"the root twice", ca + ca, true},
      {"only a root of the same name", decoy + other, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TlsConfig tls;
    tls.AddRootsFromPem(c.roots);
    ASSERT_TRUE(tls.LoadClientKeyPair(pki_->Path("client-chain.pem"), pki_->Key("client")).ok());
    // Twice on the same context: the second finds what the first added to the store.
    for (int i = 0; i < 2; ++i) {
      const std::string got = Attempt(tls, broker_->port());
      if (c.accepted)
        EXPECT_EQ(got, kAccepted);
      else
        EXPECT_THAT(got, HasSubstr("certificate verify failed"));
    }
  }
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
    ASSERT_TRUE(t.LoadClientKeyPair(pki_->Path("client-chain.pem"), pki_->Key("client")).ok());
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
         ASSERT_TRUE(
             t.LoadClientKeyPair(pki_->Path("stranger-chain.pem"), pki_->Key("stranger")).ok());
       },
       false, "unknown ca"},
      {"missing key file, so no client certificate",
       [&](TlsConfig& t) {
         t.AddRootsFromPem(ReadText(pki_->Pem("ca")));
         EXPECT_THAT(
             ErrorOf(t.LoadClientKeyPair(pki_->Path("client-chain.pem"), pki_->Path("none.key"))),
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
  std::string wrong_end = ca;
  wrong_end.replace(wrong_end.find("-----END CERTIFICATE"), 20, "-----END X509 CRL");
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
      {"the same root twice", ca + ca, 2},
      {"CRLF line ends", Crlf(ca), 1},
      {"no newline after the last line", ca.substr(0, ca.size() - 1), 1},
      {"bad base64, then a good one", broken + other, 1},
      {"END line of another type, then a good one", wrong_end + other, 1},
      {"block with headers is skipped", with_headers + other, 1},
      {"private key block", ReadText(pki.Key("ca")), 0},
      {"BEGIN without END", other + begin_only, 1},
      {"DER that is not a certificate",
       "-----BEGIN CERTIFICATE-----\naGVsbG8=\n-----END CERTIFICATE-----\n", 0},
      {"a certificate with bytes after its DER", PemOf("CERTIFICATE", DerOf(ca) + "x"), 0},
      {"a certificate in a block of another type", PemOf("TRUSTED CERTIFICATE", DerOf(ca)), 0},
  };
  for (const Case& c : cases) {
    TlsConfig tls;
    EXPECT_EQ(tls.AddRootsFromPem(c.pem), c.added) << c.what;
    EXPECT_EQ(ERR_peek_error(), 0u) << c.what;  // nothing left to blame a later handshake on
  }
}

TEST(TlsConfig, ClientKeyPairErrorsNameTheFileAndShowNoKey) {
  Pki pki;
  TempDir dir;
  const std::string key_text = ReadText(pki.Key("client"));
  const std::string leaf = ReadText(pki.Pem("client")), inter = ReadText(pki.Pem("inter"));
  WriteText(dir / "empty.pem", "nothing\n");
  WriteText(dir / "cert-only.key", leaf);
  WriteText(dir / "garbled.key", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n");
  WriteText(dir / "not-base64.key",
            "-----BEGIN PRIVATE KEY-----\n!!!!\n-----END PRIVATE KEY-----\n");
  // The leaf is the chain's first certificate: with the intermediate first, the key is the
  // wrong one for it.
  WriteText(dir / "reversed.pem", inter + leaf);
  // A renewal caught half-written: the intermediate cut short must not pass as a shorter chain.
  WriteText(dir / "cut.pem", leaf + inter.substr(0, inter.size() / 2));
  WriteText(dir / "bad-second.pem", leaf + PemOf("CERTIFICATE", "not a certificate"));
  const std::string encrypted = dir / "encrypted.key";
  testkit::Shell("openssl pkey -in '" + pki.Key("client") + "' -aes128 -passout pass:pw -out '" +
                     encrypted + "'",
                 dir / "openssl.log");
  struct Case {
    std::string chain, key, want;
  };
  const std::string chain = pki.Path("client-chain.pem");
  const std::vector<Case> cases = {
      {dir / "none.pem", pki.Key("client"),
       "open " + (dir / "none.pem") + ": no such file or directory"},
      // The chain is judged first, also when the key file is missing too.
      {dir / "empty.pem", dir / "none.key", "no CERTIFICATE block in " + (dir / "empty.pem")},
      {chain, dir / "none.key", "open " + (dir / "none.key") + ": no such file or directory"},
      {dir / "empty.pem", pki.Key("client"), "no CERTIFICATE block in " + (dir / "empty.pem")},
      {dir / "cut.pem", pki.Key("client"),
       "certificate 2 in " + (dir / "cut.pem") + " does not parse"},
      {dir / "bad-second.pem", pki.Key("client"),
       "certificate 2 in " + (dir / "bad-second.pem") + " does not parse"},
      {chain, dir / "cert-only.key", "no PRIVATE KEY block in " + (dir / "cert-only.key")},
      {chain, dir / "garbled.key", "private key in " + (dir / "garbled.key") + " does not parse"},
      {chain, dir / "not-base64.key",
       "private key in " + (dir / "not-base64.key") + " does not parse"},
      {chain, encrypted,
       "private key in " + encrypted + " is encrypted; an unencrypted key is needed"},
      {chain, pki.Key("server"),
       "private key " + pki.Key("server") + " does not match the certificate in " + chain},
      {dir / "reversed.pem", pki.Key("client"),
       "private key " + pki.Key("client") + " does not match the certificate in " +
           (dir / "reversed.pem")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    TlsConfig tls;
    const Result<> loaded = tls.LoadClientKeyPair(c.chain, c.key);
    ASSERT_FALSE(loaded.ok());
    EXPECT_EQ(loaded.error().text, c.want);
    EXPECT_THAT(loaded.error().text, Not(HasSubstr(key_text.substr(28, 40))));
    // No chain was taken, so there is no leaf to parse, and no certificate to offer.
    EXPECT_EQ(ErrorOf(tls.ParseLeaf()), "no client certificate chain loaded");
    EXPECT_EQ(SSL_CTX_get0_certificate(tls.Context()->native_handle()), nullptr);
    EXPECT_EQ(ERR_peek_error(), 0u);
    // The same from the files' texts, with their names standing in for them.
    if (std::filesystem::exists(c.chain) && std::filesystem::exists(c.key)) {
      TlsConfig texts;
      EXPECT_EQ(ErrorOf(texts.UseClientKeyPair(ReadText(c.chain), c.chain, ReadText(c.key), c.key)),
                c.want);
    }
  }
}

TEST(TlsConfig, ClientKeyPairInTheFormsOpensslWrites) {
  Pki pki;
  TempDir dir;
  const std::string leaf = ReadText(pki.Pem("client")), inter = ReadText(pki.Pem("inter"));
  // "openssl ecparam -genkey" writes the curve's parameters before a key of the traditional form.
  testkit::Shell("openssl ecparam -name prime256v1 -out '" + (dir / "traditional.key") +
                     "' && openssl ec -in '" + pki.Key("client") + "' >>'" +
                     (dir / "traditional.key") + "'",
                 dir / "openssl.log");
  WriteText(dir / "crlf.pem", Crlf(leaf + inter));
  WriteText(dir / "leaf-only.pem", leaf);
  WriteText(dir / "with-text.pem",
            "subject=CN = gateway-client\n" + leaf + "\n\ntrailer\n" + inter);
  WriteText(dir / "crlf.key", Crlf(ReadText(pki.Key("client"))));
  struct Case {
    std::string chain, key;
  };
  const std::vector<Case> cases = {
      {pki.Path("client-chain.pem"), dir / "traditional.key"},
      {dir / "crlf.pem", dir / "crlf.key"},
      {dir / "leaf-only.pem", pki.Key("client")},
      {dir / "with-text.pem", pki.Key("client")},
  };
  for (const Case& c : cases) {
    TlsConfig tls;
    const Result<> loaded = tls.LoadClientKeyPair(c.chain, c.key);
    EXPECT_TRUE(loaded.ok()) << c.chain << " " << c.key << ": " << loaded.error().text;
    EXPECT_TRUE(tls.ParseLeaf().ok()) << c.chain;
    // The certificate offered is the leaf, not the intermediate.
    X509* offered = SSL_CTX_get0_certificate(tls.Context()->native_handle());
    ASSERT_NE(offered, nullptr);
    EXPECT_EQ(DerOf(leaf), DerOf(*offered)) << c.chain;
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
    if (first.index() == 0) co_return "dial ended: " + ErrorOf(std::get<0>(first)).value_or("");
    co_return "bound";
  };
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(RunCoroutine(peer.io, race()), "bound");
  // The pending handshake gave way to the bound at once (a stuck one would wait for ever).
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

// A dialer that asks for its context at every dial, fed from the site's files as they are at
// that moment, keeping the last good set when a renewal is broken: a renewed client certificate
// is the one the next connection shows.
TEST_F(TlsTest, ContextSourceTakesUpARenewedCertificateAtTheNextDial) {
  TempDir site;
  const TlsFiles files{site / "root.pem", site / "chain.pem", site / "key.pem"};
  WriteText(files.root_ca, ReadText(pki_->Pem("ca")));
  WriteText(files.chain, ReadText(pki_->Path("client-chain.pem")));
  WriteText(files.key, ReadText(pki_->Key("client")));

  std::vector<TlsLoad> loads;
  std::shared_ptr<asio::ssl::context> last_good;
  auto dialer = MakeBrokerDialer({.tls = nullptr,
                                  .tls_source =
                                      [&] {
                                        loads.push_back(LoadTlsFiles(files));
                                        if (loads.back().ok()) last_good = loads.back().context;
                                        return last_good;
                                      },
                                  .proxy = ProxyEnv{}});
  auto attempt = [&](const std::string& id) {
    return DialAndConnect(dialer, "127.0.0.1", broker_->port(), id);
  };

  EXPECT_EQ(attempt("before-renewal"), kAccepted);
  EXPECT_EQ(UserOf("before-renewal"), "gateway-client");

  // The certificate renewed: a new one, with a key of its own, under the same intermediate.
  testkit::Shell("cd '" + site.path().string() +
                     "' && openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
                     " -keyout key.pem -out renewed.csr -subj '/CN=renewed-client' -config '" +
                     pki_->Path("x509.cnf") + "' && openssl x509 -req -in renewed.csr -CA '" +
                     pki_->Pem("inter") + "' -CAkey '" + pki_->Key("inter") +
                     "' -out renewed.pem -days 2 -extfile '" + pki_->Path("x509.cnf") +
                     "' -extensions client -set_serial 77 && cat renewed.pem '" +
                     pki_->Pem("inter") + "' >chain.pem",
                 site / "openssl.log");
  EXPECT_EQ(attempt("after-renewal"), kAccepted);
  EXPECT_EQ(UserOf("after-renewal"), "renewed-client");

  // A broken renewal (a key that belongs to another certificate) says what failed, and the
  // connection goes on with the last good set.
  WriteText(files.key, ReadText(pki_->Key("client")));
  EXPECT_EQ(attempt("broken-renewal"), kAccepted);
  EXPECT_EQ(UserOf("broken-renewal"), "renewed-client");

  ASSERT_EQ(loads.size(), 3u);  // one look at the files per dial
  EXPECT_TRUE(loads[0].ok() && loads[1].ok());
  EXPECT_EQ(ErrorOf(loads[2].key_pair),
            "private key " + files.key + " does not match the certificate in " + files.chain);
}

TEST(LoadTlsFiles, SaysWhichFileFailedAndGoesOn) {
  Pki pki;
  TempDir dir;
  const std::string none = dir / "none.pem";
  const std::string missing = ": no such file or directory";
  const TlsFiles good{pki.Pem("ca"), pki.Path("client-chain.pem"), pki.Key("client")};
  const std::string leaf_der = DerOf(ReadText(pki.Pem("client")));
  struct Case {
    const char* what;
    TlsFiles files;
    std::optional<std::string> root_ca, key_pair;
    std::size_t roots;
  };
  const std::vector<Case> cases = {
      {"all three good", good, std::nullopt, std::nullopt, 1},
      {"no root file", {none, good.chain, good.key}, "open " + none + missing, std::nullopt, 0},
      {"no certificate in the root file",
       {good.key, good.chain, good.key},
       std::nullopt,
       std::nullopt,
       0},
      {"no chain file", {good.root_ca, none, good.key}, std::nullopt, "open " + none + missing, 1},
      {"no key file", {good.root_ca, good.chain, none}, std::nullopt, "open " + none + missing, 1},
      {"nothing", {none, none, none}, "open " + none + missing, "open " + none + missing, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const TlsLoad load = LoadTlsFiles(c.files);
    ASSERT_NE(load.context, nullptr);
    EXPECT_EQ(ErrorOf(load.root_ca), c.root_ca);
    EXPECT_EQ(ErrorOf(load.key_pair), c.key_pair);
    EXPECT_EQ(load.roots, c.roots);
    EXPECT_EQ(load.ok(), !c.root_ca && !c.key_pair);
    // The certificate offered is the chain's leaf (not its intermediate), or none at all.
    X509* offered = SSL_CTX_get0_certificate(load.context->native_handle());
    EXPECT_EQ(offered ? DerOf(*offered) : "", c.key_pair ? "" : leaf_der);
  }
}

TEST(BrokerDialer, ContextSourceThatGivesNoneFailsTheDial) {
  SilentPeer peer;
  struct Case {
    const char* what;
    std::function<std::shared_ptr<asio::ssl::context>()> source;
    std::string want;
  };
  const std::string at = "connect to 127.0.0.1:" + std::to_string(peer.port) + ": ";
  const std::vector<Case> cases = {
      // Never a plain connection because the settings are missing.
      {"null", [] { return nullptr; }, at + "no TLS settings"},
      {"exception",
       []() -> std::shared_ptr<asio::ssl::context> {
         throw std::runtime_error("CA file changed while read");
       },
       at + "CA file changed while read"},
  };
  for (const Case& c : cases) {
    auto dialer = MakeBrokerDialer({.tls = nullptr, .tls_source = c.source, .proxy = ProxyEnv{}});
    DialResult r = RunCoroutine(peer.io, dialer->Dial("127.0.0.1", peer.port));
    EXPECT_EQ(ErrorOf(r), c.want) << c.what;
  }
}

}  // namespace
}  // namespace mqtt
