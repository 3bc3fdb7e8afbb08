// TLS stage of a broker connection: the client context made from the site's PEM files, and the
// handshake that checks the broker's chain and name.
#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl/context.hpp>

#include "mqtt/error.h"
#include "mqtt/transport.h"

namespace mqtt {

// TLS client settings. Trusts only the roots added here, never the system's; the library's default
// protocol versions and ciphers; no ALPN. Error texts name the file and never show key material
// nor the files' bytes.
class TlsConfig {
 public:
  TlsConfig();
  TlsConfig(const TlsConfig&) = delete;
  TlsConfig& operator=(const TlsConfig&) = delete;

  // Adds every PEM "CERTIFICATE" block of pem to the root pool; blocks of other types, blocks
  // with headers and blocks that are not a certificate's DER are skipped. Returns how many were
  // added. Only a root's outline and subject are read here; the rest is parsed when a chain
  // names it (a root that does not parse then is passed over), so that the cost of a file of
  // thousands of roots grows with its size, once.
  std::size_t AddRootsFromPem(std::string_view pem);

  // Loads the client certificate chain (leaf first) and its private key. On failure nothing is
  // installed (a new context then has no client certificate) and the error says why, e.g.
  // "open PATH: no such file or directory", "private key KEY does not match the certificate in
  // CHAIN".
  Result<> LoadClientKeyPair(const std::string& chain_path, const std::string& key_path);
  // The same from the files' contents; the names stand for the files in error texts.
  Result<> UseClientKeyPair(std::string_view chain_pem, const std::string& chain_name,
                            std::string_view key_pem, const std::string& key_name);

  // Parses the first certificate of the loaded chain as the leaf; an error when no chain is
  // loaded (never reads past an empty chain).
  Result<> ParseLeaf() const;
  // The end of the leaf's validity (its notAfter), when a leaf is loaded and its date reads.
  std::optional<std::chrono::system_clock::time_point> LeafNotAfter() const;

  std::shared_ptr<asio::ssl::context> Context() const { return context_; }

 private:
  Result<> UseKeyPair(Result<std::string> leaf_der);

  std::shared_ptr<asio::ssl::context> context_;
  std::string leaf_der_;  // empty until a key pair is installed
};

// The site's three PEM files.
struct TlsFiles {
  std::string root_ca;  // every certificate in it is a trusted root
  std::string chain;    // the client certificate first, then its intermediates
  std::string key;      // the client certificate's private key, unencrypted
};

// A fresh context made from the files as they are now, and what failed on the way. Each step
// goes on after a failure, as at start-up: an unreadable root file leaves no trusted root, a
// key pair that cannot be loaded leaves no client certificate. A caller that reads the files
// again for every connection keeps its last good context when ok() is false.
struct TlsLoad {
  std::shared_ptr<asio::ssl::context> context;
  Result<> root_ca;       // reading the root file: "open PATH: no such file or directory"
  std::size_t roots = 0;  // certificates taken from the root file
  Result<> key_pair;      // loading chain and key (LoadClientKeyPair's errors)
  Result<> leaf;          // parsing the leaf; checked only once the key pair is loaded
  std::optional<std::chrono::system_clock::time_point> leaf_not_after;  // when the leaf parsed
  bool ok() const { return root_ca.ok() && key_pair.ok() && leaf.ok(); }
};
TlsLoad LoadTlsFiles(const TlsFiles& files);

// Client handshake over a connected socket: SNI and the certificate check use host (the broker,
// whatever path the socket took). Without success the socket is closed and the error says why,
// "TLS handshake with HOST:PORT failed: certificate verify failed (...)".
// When the failure is a certificate's, *refusal (when given) receives its reason, as
// CertificateRefusal gives it or as the check of the broker's chain words it.
asio::awaitable<DialResult> TlsHandshake(std::shared_ptr<asio::ssl::context> context,
                                         asio::ip::tcp::socket socket, const std::string& host,
                                         std::uint16_t port, std::string* refusal = nullptr);

// The reason, when an error of a TLS stream is the broker's refusal of the client certificate
// (its alert: "tlsv13 alert certificate required", "sslv3 alert certificate expired", "tlsv1
// alert unknown ca", ...); none for any other error.
std::optional<std::string> CertificateRefusal(const std::error_code& ec);

// The OpenSSL connection under a stream that TlsHandshake gave, for a look at its state; null for
// any other stream.
SSL* TlsNativeHandle(Stream& stream);

}  // namespace mqtt
