#include "mqtt/tls.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <utility>

#include "base/file.h"
#include "mqtt/transport_detail.h"

namespace mqtt {
namespace {

struct PemBlock {
  std::string type;
  bool has_headers = false;
  std::optional<std::string> der;  // none: the body is not valid base64
};

std::optional<std::string> DecodeBase64(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  unsigned buffer = 0;
  int bits = 0;
  std::size_t padding = 0;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    if (c == '=') {
      ++padding;
      continue;
    }
    const int v = value(c);
    if (v < 0 || padding > 0) return std::nullopt;  // data after padding is not base64
    buffer = (buffer << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((buffer >> bits) & 0xFF);
    }
  }
  if (padding > 2 || bits >= 6) return std::nullopt;
  return out;
}

// Every complete "-----BEGIN TYPE----- ... -----END TYPE-----" block, in order. Text between
// blocks is ignored, as is a BEGIN line without its END line.
std::vector<PemBlock> PemBlocks(std::string_view data) {
  std::vector<PemBlock> blocks;
  constexpr std::string_view kBegin = "-----BEGIN ";
  std::size_t pos = 0;
  while ((pos = data.find(kBegin, pos)) != std::string_view::npos) {
    if (pos > 0 && data[pos - 1] != '\n') {
      pos += kBegin.size();
      continue;
    }
    std::size_t line_end = data.find('\n', pos);
    if (line_end == std::string_view::npos) break;
    std::string_view line = data.substr(pos + kBegin.size(), line_end - pos - kBegin.size());
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    pos = line_end + 1;
    if (!line.ends_with("-----")) continue;
    PemBlock block;
    block.type = std::string(line.substr(0, line.size() - 5));
    const std::string end_line = "-----END " + block.type + "-----";
    const std::size_t end = data.find(end_line, pos);
    if (end == std::string_view::npos) continue;
    std::string_view body = data.substr(pos, end - pos);
    // RFC 1421 headers ("Proc-Type: 4,ENCRYPTED"), then a blank line, then the base64 text.
    if (std::size_t first_nl = body.find('\n');
        body.substr(0, first_nl).find(':') != std::string_view::npos) {
      block.has_headers = true;
      std::size_t blank = body.find("\n\n");
      if (blank == std::string_view::npos) blank = body.find("\n\r\n");
      body = blank == std::string_view::npos ? std::string_view() : body.substr(blank + 2);
    }
    block.der = DecodeBase64(body);
    blocks.push_back(std::move(block));
    pos = end + end_line.size();
  }
  return blocks;
}

struct X509Deleter {
  void operator()(X509* p) const { X509_free(p); }
};
using X509Ptr = std::unique_ptr<X509, X509Deleter>;
struct KeyDeleter {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyDeleter>;

// The DER must be one certificate and nothing else.
X509Ptr ParseCertificate(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (cert && p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) cert.reset();
  ERR_clear_error();  // a failed parse must not show up as the cause of a later TLS error
  return cert;
}

std::string ReasonText(const std::error_code& ec) {
  if (ec == asio::ssl::error::stream_truncated) return "connection closed by the peer";
  if (ec.category() == asio::error::get_ssl_category()) {
    if (const char* reason = ERR_reason_error_string(static_cast<unsigned long>(ec.value())))
      return reason;
  }
  return detail::ErrorText(ec);
}

// The broker's name check, asio's host_name_verification, recording a failed match as the
// verify error so that the cause can say "hostname mismatch" rather than a vague error.
struct BrokerNameCheck {
  asio::ssl::host_name_verification check;
  bool is_address;
  bool operator()(bool preverified, asio::ssl::verify_context& ctx) {
    const bool ok = check(preverified, ctx);
    if (preverified && !ok)
      X509_STORE_CTX_set_error(ctx.native_handle(), is_address ? X509_V_ERR_IP_ADDRESS_MISMATCH
                                                               : X509_V_ERR_HOSTNAME_MISMATCH);
    return ok;
  }
};

class TlsStream final : public Stream {
 public:
  TlsStream(std::shared_ptr<asio::ssl::context> context, asio::ip::tcp::socket socket)
      : context_(std::move(context)), stream_(std::move(socket), *context_) {}

  asio::ssl::stream<asio::ip::tcp::socket>& Ssl() { return stream_; }

  asio::awaitable<std::size_t> ReadSome(asio::mutable_buffer buf, std::error_code& ec) override {
    ec.clear();
    if (probing_) {  // WriteAll is reading the alert of a connection that is already gone
      ec = asio::error::connection_reset;
      co_return 0;
    }
    reading_ = true;
    std::size_t n =
        co_await stream_.async_read_some(buf, asio::redirect_error(asio::use_awaitable, ec));
    reading_ = false;
    co_return ec ? 0 : n;
  }

  asio::awaitable<void> WriteAll(asio::const_buffer buf, std::error_code& ec) override {
    ec.clear();
    co_await asio::async_write(stream_, buf, asio::redirect_error(asio::use_awaitable, ec));
    // With TLS 1.3 a broker judges the client certificate after our handshake is done, then
    // sends an alert and resets the connection. The alert ("certificate required", "unknown
    // ca") says what is wrong, the reset does not: read it when it is waiting. A reset socket
    // gives its queued bytes or the error at once, so this never waits.
    if ((ec == asio::error::connection_reset || ec == asio::error::broken_pipe) && !reading_) {
      char byte;
      std::error_code alert;
      probing_ = true;
      co_await stream_.async_read_some(asio::buffer(&byte, 1),
                                       asio::redirect_error(asio::use_awaitable, alert));
      probing_ = false;
      if (alert.category() == asio::error::get_ssl_category()) ec = alert;
    }
  }

  void Close() noexcept override {
    std::error_code ignored;
    stream_.lowest_layer().close(ignored);
  }

 private:
  std::shared_ptr<asio::ssl::context> context_;  // outlives stream_
  asio::ssl::stream<asio::ip::tcp::socket> stream_;
  // The stream allows one read at a time: a caller's read, or WriteAll's look for an alert.
  bool reading_ = false;
  bool probing_ = false;
};

}  // namespace

TlsConfig::TlsConfig()
    : context_(std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client)) {
  context_->set_verify_mode(asio::ssl::verify_peer);
}

std::size_t TlsConfig::AddRootsFromPem(std::string_view pem) {
  X509_STORE* store = SSL_CTX_get_cert_store(context_->native_handle());
  std::size_t added = 0;
  for (const PemBlock& block : PemBlocks(pem)) {
    if (block.type != "CERTIFICATE" || block.has_headers || !block.der) continue;
    X509Ptr cert = ParseCertificate(*block.der);
    if (!cert) continue;
    if (X509_STORE_add_cert(store, cert.get()) == 1) ++added;
    ERR_clear_error();
  }
  return added;
}

std::optional<std::string> TlsConfig::LoadClientKeyPair(const std::string& chain_path,
                                                        const std::string& key_path) {
  std::string data, error;
  if (!base::ReadFile(chain_path, data, error)) return error;
  std::vector<std::string> ders;
  std::vector<X509Ptr> certs;
  for (const PemBlock& block : PemBlocks(data)) {
    if (block.type != "CERTIFICATE") continue;
    X509Ptr cert = block.der ? ParseCertificate(*block.der) : nullptr;
    if (!cert)
      return "certificate " + std::to_string(certs.size() + 1) + " in " + chain_path +
             " does not parse";
    ders.push_back(*block.der);
    certs.push_back(std::move(cert));
  }
  if (certs.empty()) return "no CERTIFICATE block in " + chain_path;

  if (!base::ReadFile(key_path, data, error)) return error;
  KeyPtr key;
  bool found = false;
  for (const PemBlock& block : PemBlocks(data)) {
    if (block.type != "PRIVATE KEY" && !block.type.ends_with(" PRIVATE KEY")) continue;
    found = true;
    if (block.type == "ENCRYPTED PRIVATE KEY" || block.has_headers)
      return "private key in " + key_path + " is encrypted; an unencrypted key is needed";
    if (block.der) {
      const auto* p = reinterpret_cast<const unsigned char*>(block.der->data());
      key.reset(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(block.der->size())));
      ERR_clear_error();
    }
    if (!key) return "private key in " + key_path + " does not parse";
    break;
  }
  if (!found) return "no PRIVATE KEY block in " + key_path;

  if (X509_check_private_key(certs.front().get(), key.get()) != 1) {
    ERR_clear_error();
    return "private key " + key_path + " does not match the certificate in " + chain_path;
  }
  STACK_OF(X509)* extra = sk_X509_new_null();
  for (std::size_t i = 1; i < certs.size(); ++i) sk_X509_push(extra, certs[i].get());
  const int used =
      SSL_CTX_use_cert_and_key(context_->native_handle(), certs.front().get(), key.get(), extra, 1);
  sk_X509_free(extra);  // the context took its own references
  if (used != 1) {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    const char* reason = ERR_reason_error_string(code);
    return "use client certificate " + chain_path + ": " + (reason ? reason : "rejected");
  }
  chain_der_ = std::move(ders);
  leaf_.reset();
  return std::nullopt;
}

std::optional<std::string> TlsConfig::ParseLeaf() {
  if (chain_der_.empty()) return std::string("no client certificate chain loaded");
  X509Ptr leaf = ParseCertificate(chain_der_.front());
  if (!leaf) return std::string("the first certificate of the client chain does not parse");
  leaf_.reset(leaf.release());
  return std::nullopt;
}

std::string TlsConfig::LeafSubject() const {
  if (!leaf_) return "";
  BIO* bio = BIO_new(BIO_s_mem());
  X509_NAME_print_ex(bio, X509_get_subject_name(leaf_.get()), 0,
                     XN_FLAG_ONELINE & ~ASN1_STRFLGS_ESC_MSB);
  char* text = nullptr;
  const long size = BIO_get_mem_data(bio, &text);
  std::string subject(text, static_cast<std::size_t>(size));
  BIO_free(bio);
  return subject;
}

asio::awaitable<DialResult> TlsHandshake(std::shared_ptr<asio::ssl::context> context,
                                         asio::ip::tcp::socket socket, const std::string& host,
                                         std::uint16_t port) {
  auto stream = std::make_unique<TlsStream>(std::move(context), std::move(socket));
  SSL* ssl = stream->Ssl().native_handle();

  std::error_code not_address;
  asio::ip::make_address(host, not_address);
  const bool is_address = !not_address;
  // Server names are DNS names only: an address is never sent as SNI.
  if (!is_address && SSL_set_tlsext_host_name(ssl, host.c_str()) != 1) {
    ERR_clear_error();
    co_return Error{"TLS handshake with " + detail::HostPort(host, port) +
                    " failed: cannot send server name \"" + host + "\""};
  }
  stream->Ssl().set_verify_mode(asio::ssl::verify_peer);
  stream->Ssl().set_verify_callback(
      BrokerNameCheck{asio::ssl::host_name_verification(host), is_address});

  std::error_code ec;
  co_await stream->Ssl().async_handshake(asio::ssl::stream_base::client,
                                         asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    const long verify = SSL_get_verify_result(ssl);
    std::string why = verify != X509_V_OK ? std::string("certificate verify failed (") +
                                                X509_verify_cert_error_string(verify) + ")"
                                          : ReasonText(ec);
    ERR_clear_error();
    stream->Close();
    co_return Error{"TLS handshake with " + detail::HostPort(host, port) + " failed: " + why};
  }
  co_return std::unique_ptr<Stream>(std::move(stream));
}

}  // namespace mqtt
