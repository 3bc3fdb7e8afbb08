#include "mqtt/tls.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <time.h>

#include <functional>
#include <limits>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include <asio/redirect_error.hpp>
#include <asio/ssl/host_name_verification.hpp>
#include <asio/ssl/stream.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "base/file.h"
#include "mqtt/openssl_ptr.h"
#include "mqtt/transport_detail.h"

namespace mqtt {
namespace {

void FreeBytes(void* p) {
  OPENSSL_free(p);
}
template <typename T>
using OpensslBytes = std::unique_ptr<T, OpensslFree<FreeBytes>>;

struct PemBlock {
  std::string type;          // "CERTIFICATE", "PRIVATE KEY", ...
  bool has_headers = false;  // RFC 1421 headers ("Proc-Type: 4,ENCRYPTED") before the body
  std::string der;
};

// The PEM blocks of a text in order, as OpenSSL's PEM reader finds them; text between blocks is
// skipped. A block it cannot read (a body that is not base64, a wrong or missing END line) is
// reported as such and the reading goes on after it.
class PemReader {
 public:
  enum class Status { kBlock, kUnreadable, kEnd };

  explicit PemReader(std::string_view text) {
    if (text.size() <= static_cast<std::size_t>(std::numeric_limits<int>::max()))
      bio_.reset(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  }

  Status Next(PemBlock& block) {
    if (!bio_) return Status::kEnd;
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long length = 0;
    const int before = BIO_pending(bio_.get());
    const int read = PEM_read_bio(bio_.get(), &name, &header, &data, &length);
    OpensslBytes<char> own_name(name), own_header(header);
    OpensslBytes<unsigned char> own_data(data);
    const unsigned long error = ERR_peek_last_error();
    // Nothing of a failed read may show up later as the cause of a TLS error.
    ERR_clear_error();
    if (read == 1) {
      block.type = name;
      block.has_headers = header != nullptr && header[0] != '\0';
      block.der.assign(reinterpret_cast<const char*>(data), static_cast<std::size_t>(length));
      return Status::kBlock;
    }
    // No further BEGIN line; or nothing was taken, so a retry would find the same.
    if ((ERR_GET_LIB(error) == ERR_LIB_PEM && ERR_GET_REASON(error) == PEM_R_NO_START_LINE) ||
        BIO_pending(bio_.get()) == before) {
      bio_.reset();
      return Status::kEnd;
    }
    return Status::kUnreadable;
  }

 private:
  BioPtr bio_;
};

// The DER must be one certificate and nothing else.
X509Ptr ParseCertificate(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (cert && p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) cert.reset();
  ERR_clear_error();
  return cert;
}

// One DER element (definite length, tag numbers below 31) taken from the front of `in`; `whole`
// is the element with its tag and length, `body` its contents.
struct DerElement {
  unsigned char tag = 0;
  std::string_view whole, body;
};

bool TakeElement(std::string_view& in, DerElement& out) {
  if (in.size() < 2 || (in[0] & 0x1f) == 0x1f) return false;
  std::size_t length = static_cast<unsigned char>(in[1]), header = 2;
  if (length & 0x80) {
    const std::size_t bytes = length & 0x7f;
    if (bytes == 0 || bytes > 4 || in.size() < 2 + bytes) return false;
    length = 0;
    for (std::size_t i = 0; i < bytes; ++i)
      length = length << 8 | static_cast<unsigned char>(in[2 + i]);
    header += bytes;
  }
  if (in.size() - header < length) return false;
  out.tag = static_cast<unsigned char>(in[0]);
  out.whole = in.substr(0, header + length);
  out.body = in.substr(header, length);
  in.remove_prefix(header + length);
  return true;
}

// The subject name of a certificate's DER, when the DER has a certificate's outline: a
// SEQUENCE of the signed part, the algorithm and the signature, and nothing after it; the
// signed part with its optional version, serial number, algorithm, issuer, validity, subject.
std::optional<std::string_view> SubjectOf(std::string_view der) {
  constexpr unsigned char kSequence = 0x30, kInteger = 0x02, kBitString = 0x03, kVersion = 0xa0;
  DerElement cert, tbs, algorithm, signature, e;
  if (!TakeElement(der, cert) || cert.tag != kSequence || !der.empty()) return std::nullopt;
  std::string_view parts = cert.body;
  if (!TakeElement(parts, tbs) || tbs.tag != kSequence || !TakeElement(parts, algorithm) ||
      algorithm.tag != kSequence || !TakeElement(parts, signature) || signature.tag != kBitString ||
      !parts.empty())
    return std::nullopt;
  std::string_view fields = tbs.body;
  if (!TakeElement(fields, e)) return std::nullopt;
  if (e.tag == kVersion && !TakeElement(fields, e)) return std::nullopt;
  if (e.tag != kInteger) return std::nullopt;
  for (int i = 0; i < 4; ++i)  // algorithm, issuer, validity, subject
    if (!TakeElement(fields, e) || e.tag != kSequence) return std::nullopt;
  return e.whole;
}

// The root file's certificates as DER, found by subject name when a chain is verified. An
// X509_STORE sorts all it holds at every addition, so adding thousands of roots one by one costs
// time that grows with the square of their number, and every parsed root costs kilobytes. Kept
// like this, a root is parsed and added to the store only once a chain names it.
class RootIndex {
 public:
  // Takes a block that has the shape of a certificate; false for one that has not. Only the
  // subject is parsed now: a full parse costs OpenSSL 3 some 100 us a certificate (its public
  // key goes through the decoder machinery), seconds for a file of thousands. A root whose rest
  // does not parse is skipped when a chain names it, as if it were not there.
  bool Add(std::string der) {
    const auto subject = SubjectOf(der);
    if (!subject) return false;
    const auto* p = reinterpret_cast<const unsigned char*>(subject->data());
    NamePtr name(d2i_X509_NAME(nullptr, &p, static_cast<long>(subject->size())));
    ERR_clear_error();
    if (!name || p != reinterpret_cast<const unsigned char*>(subject->data()) + subject->size())
      return false;
    auto& same_name = by_subject_[NameHash(name.get())];
    for (const std::string& known : same_name)
      if (known == der) return true;
    same_name.push_back(std::move(der));
    return true;
  }

  // The roots whose subject is `name` (and, rarely, others with the same hash).
  const std::vector<std::string>& Find(const X509_NAME* name) const {
    static const std::vector<std::string> none;
    auto it = by_subject_.find(NameHash(name));
    return it == by_subject_.end() ? none : it->second;
  }

 private:
  // The hash of the name's canonical form, the one X509_NAME_cmp compares: names that match
  // whatever their string types or letter case share it.
  static unsigned long NameHash(const X509_NAME* name) {
    int ok = 0;
    const unsigned long hash = X509_NAME_hash_ex(name, nullptr, nullptr, &ok);
    ERR_clear_error();
    return ok ? hash : 0;
  }

  std::unordered_map<unsigned long, std::vector<std::string>> by_subject_;
};

// The store's look-up of an issuer missing from its cache: the roots of that name are parsed and
// added to the store (all of them, since the store tries every cached one of a name), and the
// store's own copy of the first is handed back without a reference, as the store expects of a
// look-up that adds what it finds.
int LookUpRoot(X509_LOOKUP* lookup, X509_LOOKUP_TYPE type, const X509_NAME* name,
               X509_OBJECT* found) {
  const auto* index = static_cast<const RootIndex*>(X509_LOOKUP_get_method_data(lookup));
  X509_STORE* store = X509_LOOKUP_get_store(lookup);
  if (type != X509_LU_X509 || !index || !store || !name) return 0;
  bool added = false;
  for (const std::string& der : index->Find(name)) {
    X509Ptr cert = ParseCertificate(der);
    if (cert && X509_NAME_cmp(X509_get_subject_name(cert.get()), name) == 0 &&
        X509_STORE_add_cert(store, cert.get()) == 1)
      added = true;
  }
  ERR_clear_error();
  if (!added || X509_STORE_lock(store) != 1) return 0;
  X509_OBJECT* cached =
      X509_OBJECT_retrieve_by_subject(X509_STORE_get0_objects(store), X509_LU_X509, name);
  X509* cert = cached ? X509_OBJECT_get0_X509(cached) : nullptr;
  const bool set = cert && X509_OBJECT_set1_X509(found, cert) == 1;
  X509_STORE_unlock(store);
  if (!set) return 0;
  X509_free(cert);  // the store's reference is the one that keeps it
  return 1;
}

const X509_LOOKUP_METHOD* RootLookUpMethod() {
  static X509_LOOKUP_METHOD* const method = [] {
    X509_LOOKUP_METHOD* m = X509_LOOKUP_meth_new("root file index");
    X509_LOOKUP_meth_set_get_by_subject(m, LookUpRoot);
    X509_LOOKUP_meth_set_free(m, [](X509_LOOKUP* lookup) {
      delete static_cast<RootIndex*>(X509_LOOKUP_get_method_data(lookup));
    });
    return m;
  }();
  return method;
}

// The index of the store's roots, made with the store's look-up at the first use.
RootIndex* RootIndexOf(X509_STORE* store) {
  X509_LOOKUP* lookup =
      X509_STORE_add_lookup(store, const_cast<X509_LOOKUP_METHOD*>(RootLookUpMethod()));
  if (!lookup) return nullptr;
  auto* index = static_cast<RootIndex*>(X509_LOOKUP_get_method_data(lookup));
  if (!index) {
    index = new RootIndex;
    X509_LOOKUP_set_method_data(lookup, index);
  }
  return index;
}

struct Chain {
  std::vector<X509Ptr> certs;  // the leaf first
  std::string leaf_der;
};

// Every certificate of a chain file, in order. A block that is not a certificate is skipped;
// one that OpenSSL cannot read may have been one, so it fails the chain like a certificate that
// does not parse: a chain cut short must not pass as a shorter chain.
Result<Chain> ParseChain(std::string_view pem, const std::string& name) {
  Chain chain;
  auto& certs = chain.certs;
  PemReader reader(pem);
  PemBlock block;
  for (PemReader::Status status; (status = reader.Next(block)) != PemReader::Status::kEnd;) {
    if (status == PemReader::Status::kBlock && block.type != "CERTIFICATE") continue;
    X509Ptr cert = status == PemReader::Status::kBlock ? ParseCertificate(block.der) : nullptr;
    if (!cert)
      return Error{"certificate " + std::to_string(certs.size() + 1) + " in " + name +
                   " does not parse"};
    if (certs.empty()) chain.leaf_der = block.der;
    certs.push_back(std::move(cert));
  }
  if (certs.empty()) return Error{"no CERTIFICATE block in " + name};
  return chain;
}

// The first private key block of a key file ("PRIVATE KEY", "EC PRIVATE KEY", ...).
Result<KeyPtr> ParseKey(std::string_view pem, const std::string& name) {
  PemReader reader(pem);
  PemBlock block;
  for (PemReader::Status status; (status = reader.Next(block)) != PemReader::Status::kEnd;) {
    if (status == PemReader::Status::kUnreadable)
      return Error{"private key in " + name + " does not parse"};
    if (block.type != "PRIVATE KEY" && !block.type.ends_with(" PRIVATE KEY")) continue;
    if (block.type == "ENCRYPTED PRIVATE KEY" || block.has_headers)
      return Error{"private key in " + name + " is encrypted; an unencrypted key is needed"};
    const auto* p = reinterpret_cast<const unsigned char*>(block.der.data());
    KeyPtr key(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(block.der.size())));
    ERR_clear_error();
    if (!key) return Error{"private key in " + name + " does not parse"};
    return key;
  }
  return Error{"no PRIVATE KEY block in " + name};
}

// The chain's leaf with its key as the context's client certificate, the rest as its chain;
// gives the leaf's DER. The key's text is asked for only once the chain has parsed, so a broken
// chain is the error shown even when the key file cannot be read either.
Result<std::string> InstallKeyPair(SSL_CTX* context, std::string_view chain_pem,
                                   const std::string& chain_name,
                                   const std::function<Result<std::string>()>& key_pem,
                                   const std::string& key_name) {
  auto chain = ParseChain(chain_pem, chain_name);
  if (!chain) return chain.error();
  auto key_text = key_pem();
  if (!key_text) return key_text.error();
  auto key = ParseKey(*key_text, key_name);
  if (!key) return key.error();
  X509* leaf = chain->certs.front().get();
  if (X509_check_private_key(leaf, key->get()) != 1) {
    ERR_clear_error();
    return Error{"private key " + key_name + " does not match the certificate in " + chain_name};
  }
  STACK_OF(X509)* extra = sk_X509_new_null();
  for (std::size_t i = 1; i < chain->certs.size(); ++i) sk_X509_push(extra, chain->certs[i].get());
  const int used = SSL_CTX_use_cert_and_key(context, leaf, key->get(), extra, 1);
  sk_X509_free(extra);  // the context took its own references
  if (used != 1) {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    const char* reason = ERR_reason_error_string(code);
    return Error{"use client certificate " + chain_name + ": " + (reason ? reason : "rejected")};
  }
  return std::move(chain->leaf_der);
}

std::string ReasonText(const std::error_code& ec) {
  if (ec == asio::ssl::error::stream_truncated) return "connection closed by the peer";
  if (ec.category() == asio::error::get_ssl_category()) {
    if (const char* reason = ERR_reason_error_string(static_cast<unsigned long>(ec.value())))
      return reason;
  }
  return base::ErrorText(ec);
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
      : context_(std::move(context)), stream_(std::move(socket), *context_) {
    // Asio's engine has OpenSSL free its buffers whenever they are empty, which costs a ~17 KB
    // allocation and its release on every write; a session writes all the time.
    SSL_clear_mode(stream_.native_handle(), SSL_MODE_RELEASE_BUFFERS);
  }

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
  RootIndex* index = RootIndexOf(SSL_CTX_get_cert_store(context_->native_handle()));
  ERR_clear_error();
  if (!index) return 0;
  std::size_t added = 0;
  PemReader reader(pem);
  PemBlock block;
  for (PemReader::Status status; (status = reader.Next(block)) != PemReader::Status::kEnd;) {
    if (status != PemReader::Status::kBlock || block.type != "CERTIFICATE" || block.has_headers)
      continue;
    if (index->Add(std::move(block.der))) ++added;
  }
  return added;
}

Result<> TlsConfig::LoadClientKeyPair(const std::string& chain_path, const std::string& key_path) {
  std::string chain, error;
  if (!base::ReadFile(chain_path, chain, error)) return Error{error};
  return UseKeyPair(InstallKeyPair(
      context_->native_handle(), chain, chain_path,
      [&]() -> Result<std::string> {
        std::string key;
        if (!base::ReadFile(key_path, key, error)) return Error{error};
        return key;
      },
      key_path));
}

Result<> TlsConfig::UseClientKeyPair(std::string_view chain_pem, const std::string& chain_name,
                                     std::string_view key_pem, const std::string& key_name) {
  return UseKeyPair(InstallKeyPair(
      context_->native_handle(), chain_pem, chain_name,
      [&]() -> Result<std::string> { return std::string(key_pem); }, key_name));
}

Result<> TlsConfig::UseKeyPair(Result<std::string> leaf_der) {
  if (!leaf_der) return leaf_der.error();
  leaf_der_ = std::move(*leaf_der);
  return {};
}

Result<> TlsConfig::ParseLeaf() const {
  if (leaf_der_.empty()) return Error{"no client certificate chain loaded"};
  if (!ParseCertificate(leaf_der_))
    return Error{"the first certificate of the client chain does not parse"};
  return {};
}

std::optional<std::chrono::system_clock::time_point> TlsConfig::LeafNotAfter() const {
  X509Ptr leaf = leaf_der_.empty() ? nullptr : ParseCertificate(leaf_der_);
  if (!leaf) return std::nullopt;
  tm when{};
  const int read = ASN1_TIME_to_tm(X509_get0_notAfter(leaf.get()), &when);
  ERR_clear_error();
  if (read != 1) return std::nullopt;
  return std::chrono::system_clock::from_time_t(::timegm(&when));
}

TlsLoad LoadTlsFiles(const TlsFiles& files) {
  TlsLoad load;
  TlsConfig tls;
  std::string roots, error;
  if (base::ReadFile(files.root_ca, roots, error))
    load.roots = tls.AddRootsFromPem(roots);
  else
    load.root_ca = Error{error};
  load.key_pair = tls.LoadClientKeyPair(files.chain, files.key);
  if (load.key_pair) load.leaf = tls.ParseLeaf();
  if (load.leaf) load.leaf_not_after = tls.LeafNotAfter();
  load.context = tls.Context();
  return load;
}

std::optional<std::string> CertificateRefusal(const std::error_code& ec) {
  if (ec.category() != asio::error::get_ssl_category()) return std::nullopt;
  switch (ERR_GET_REASON(static_cast<unsigned long>(ec.value()))) {
    case SSL_R_SSLV3_ALERT_BAD_CERTIFICATE:
    case SSL_R_SSLV3_ALERT_CERTIFICATE_EXPIRED:
    case SSL_R_SSLV3_ALERT_CERTIFICATE_REVOKED:
    case SSL_R_SSLV3_ALERT_CERTIFICATE_UNKNOWN:
    case SSL_R_SSLV3_ALERT_UNSUPPORTED_CERTIFICATE:
    case SSL_R_TLSV1_ALERT_UNKNOWN_CA:
    case SSL_R_TLSV13_ALERT_CERTIFICATE_REQUIRED:
      return ReasonText(ec);
    default:
      return std::nullopt;
  }
}

asio::awaitable<DialResult> TlsHandshake(std::shared_ptr<asio::ssl::context> context,
                                         asio::ip::tcp::socket socket, const std::string& host,
                                         std::uint16_t port, std::string* refusal) {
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
    // The broker's chain against our roots, or the broker's word on our certificate; a name
    // that does not match is the broker's certificate, whatever our set.
    const bool name =
        verify == X509_V_ERR_HOSTNAME_MISMATCH || verify == X509_V_ERR_IP_ADDRESS_MISMATCH;
    if (refusal && verify != X509_V_OK && !name) *refusal = why;
    if (refusal && verify == X509_V_OK)
      if (auto alert = CertificateRefusal(ec)) *refusal = *alert;
    ERR_clear_error();
    stream->Close();
    co_return Error{"TLS handshake with " + detail::HostPort(host, port) + " failed: " + why};
  }
  co_return std::unique_ptr<Stream>(std::move(stream));
}

SSL* TlsNativeHandle(Stream& stream) {
  auto* tls = dynamic_cast<TlsStream*>(&stream);
  return tls ? tls->Ssl().native_handle() : nullptr;
}

}  // namespace mqtt
