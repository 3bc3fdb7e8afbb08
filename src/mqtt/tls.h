// TLS stage of a broker connection: the client context made from the site's PEM files, and the
// handshake that checks the broker's chain and name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio.hpp>
#include <asio/ssl.hpp>

#include "mqtt/transport.h"

namespace mqtt {

// TLS client settings. Trusts only the roots added here, never the system's; the library's default
// protocol versions and ciphers; no ALPN. Error texts name the file and never show key material.
class TlsConfig {
 public:
  TlsConfig();
  TlsConfig(const TlsConfig&) = delete;
  TlsConfig& operator=(const TlsConfig&) = delete;

  // Adds every PEM "CERTIFICATE" block of pem to the root pool; other blocks and certificates
  // that do not parse are skipped. Returns how many certificates were added.
  std::size_t AddRootsFromPem(std::string_view pem);

  // Loads the client certificate chain (leaf first) and its private key. On failure nothing is
  // installed (a new context then has no client certificate) and the error is returned, e.g.
  // "open PATH: no such file or directory", "private key KEY does not match the certificate in
  // CHAIN".
  std::optional<std::string> LoadClientKeyPair(const std::string& chain_path,
                                               const std::string& key_path);

  // Parses the first certificate of the loaded chain as the leaf; an error when no chain is
  // loaded (never reads past an empty chain).
  std::optional<std::string> ParseLeaf();
  // The leaf's subject ("CN=..., O=..."), after a successful ParseLeaf; "" before.
  std::string LeafSubject() const;

  std::shared_ptr<asio::ssl::context> Context() const { return context_; }

 private:
  struct X509Free {
    void operator()(X509* p) const { X509_free(p); }
  };
  std::shared_ptr<asio::ssl::context> context_;
  std::vector<std::string> chain_der_;
  std::unique_ptr<X509, X509Free> leaf_;
};

// Client handshake over a connected socket: SNI and the certificate check use host (the broker,
// whatever path the socket took). Without success the socket is closed and the error says why,
// "TLS handshake with HOST:PORT failed: certificate verify failed (...)".
asio::awaitable<DialResult> TlsHandshake(std::shared_ptr<asio::ssl::context> context,
                                         asio::ip::tcp::socket socket, const std::string& host,
                                         std::uint16_t port);

}  // namespace mqtt
