// Loading the site's PEM files: the root file (TlsConfig::AddRootsFromPem) and the client chain
// with its key (TlsConfig::UseClientKeyPair), fed arbitrary texts and texts built from real
// certificates and keys, whole, cut, changed and mixed with other blocks. Properties:
//   - no crash, and no OpenSSL error left behind for a later handshake to report;
//   - roots: at least every CERTIFICATE block that parses as a certificate in DER, and at most
//     every CERTIFICATE block, by a reading of the strict PEM form (RFC 7468) written here on its
//     own, for texts of that form; never more than the text has BEGIN CERTIFICATE lines, for any
//     text;
//   - chain and key: for texts of the strict form, the outcome is the one the blocks call for
//     (which certificate does not parse, no key, encrypted key, key of another certificate), and
//     on success the certificate offered is the chain's first;
//   - every error text is one of the loader's forms around the two file names: no key material,
//     no byte of the input;
//   - a failed load installs no client certificate.
// The certificates and keys are made at start from fixed Ed25519 seeds, so runs repeat.
#include <fuzzer/FuzzedDataProvider.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "mqtt/tls.h"

namespace {

const std::string kChain = "chain.pem", kKey = "key.pem";

// ---- fixtures: a root, a leaf under it, the leaf's key and a stranger's key ----

struct Fixtures {
  std::string root_der, leaf_der, leaf_key_der, stranger_key_der;
};
Fixtures g;

EVP_PKEY* Ed25519(std::uint8_t seed) {
  std::array<unsigned char, 32> secret{};
  secret.fill(seed);
  return EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, secret.data(), secret.size());
}

std::string Der(X509* cert) {
  unsigned char* out = nullptr;
  const int n = i2d_X509(cert, &out);
  std::string der(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
  OPENSSL_free(out);
  return der;
}

std::string KeyDer(EVP_PKEY* key) {
  unsigned char* out = nullptr;
  const int n = i2d_PrivateKey(key, &out);
  std::string der(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
  OPENSSL_free(out);
  return der;
}

X509* Certificate(const char* cn, long serial, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key) {
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  ASN1_TIME_set_string(X509_getm_notBefore(cert), "20240101000000Z");
  ASN1_TIME_set_string(X509_getm_notAfter(cert), "20340101000000Z");
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                             -1, -1, 0);
  X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name);
  X509_set_pubkey(cert, key);
  X509_sign(cert, issuer_key, nullptr);  // Ed25519 signs without a separate digest
  return cert;
}

// ---- the strict PEM form, read independently of OpenSSL ----

struct Block {
  std::string label;
  std::optional<std::string> der;  // none: the body is empty or not base64
};

struct Scan {
  bool strict = true;  // every line fits the strict form
  std::vector<Block> blocks;
};

bool IsBase64Char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

std::optional<std::string> Base64Decode(std::string_view s) {
  if (s.empty() || s.size() % 4 != 0) return std::nullopt;
  std::size_t pad = 0;
  while (pad < 2 && pad < s.size() && s[s.size() - 1 - pad] == '=') ++pad;
  std::string out;
  unsigned acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < s.size() - pad; ++i) {
    const char c = s[i];
    if (!IsBase64Char(c)) return std::nullopt;
    const unsigned v = c >= 'A' && c <= 'Z'   ? unsigned(c - 'A')
                       : c >= 'a' && c <= 'z' ? unsigned(c - 'a' + 26)
                       : c >= '0' && c <= '9' ? unsigned(c - '0' + 52)
                       : c == '+'             ? 62u
                                              : 63u;
    acc = (acc << 6) | v;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return out;
}

bool IsLabel(std::string_view s) {
  if (s.empty() || s.front() == ' ' || s.back() == ' ') return false;
  for (char c : s)
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ')) return false;
  return true;
}

// Lines end in LF or CRLF, hold printable ASCII only, end in no blank and are short; outside
// blocks, a line starting with "-----" is a BEGIN line; inside, every line is base64 (64
// characters at most, no blank line) up to the END line of the same label.
Scan ScanStrict(std::string_view text) {
  Scan scan;
  if (!text.empty() && text.back() != '\n') scan.strict = false;
  std::optional<std::string> label;
  std::string body;
  std::size_t pos = 0;
  while (scan.strict && pos < text.size()) {
    const std::size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl - pos);
    pos = nl + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    for (char c : line)
      if (c < 0x20 || c > 0x7E) scan.strict = false;
    if (line.size() > 200 || (!line.empty() && line.back() == ' ')) scan.strict = false;
    if (!scan.strict) break;
    if (!label) {
      if (!line.starts_with("-----")) continue;
      if (!line.starts_with("-----BEGIN ") || !line.ends_with("-----") || line.size() < 16 ||
          !IsLabel(line.substr(11, line.size() - 16))) {
        scan.strict = false;
        break;
      }
      label = std::string(line.substr(11, line.size() - 16));
      body.clear();
    } else if (line == "-----END " + *label + "-----") {
      // '=' only at the very end of the body.
      const std::size_t eq = body.find('=');
      if (eq != std::string::npos && body.find_first_not_of('=', eq) != std::string::npos)
        scan.strict = false;
      scan.blocks.push_back({*label, Base64Decode(body)});
      label.reset();
    } else {
      if (line.empty() || line.size() > 64 || line.starts_with("-----")) {
        scan.strict = false;
        break;
      }
      for (char c : line)
        if (!IsBase64Char(c) && c != '=') scan.strict = false;
      body += line;
    }
  }
  if (label) scan.strict = false;  // BEGIN without END
  return scan;
}

std::size_t Occurrences(std::string_view text, std::string_view what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1))
    ++n;
  return n;
}

// A DER that is one certificate and nothing else. OpenSSL 3 takes ~100 us to decode one, most
// of a run's time: the answers for the DERs seen last are kept.
struct Parsed {
  bool whole = false;  // one certificate and nothing else
  bool der = false;    // and in DER, as it encodes again (OpenSSL also reads some BER)
};
Parsed ParseCertificate(const std::string& der) {
  static std::map<std::string, Parsed> seen;
  if (auto it = seen.find(der); it != seen.end()) return it->second;
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  Parsed parsed;
  parsed.whole = cert && p == reinterpret_cast<const unsigned char*>(der.data()) + der.size();
  if (parsed.whole) {
    unsigned char* again = nullptr;
    const int n = i2d_X509(cert, &again);
    parsed.der = n >= 0 && std::string(reinterpret_cast<char*>(again), n) == der;
    OPENSSL_free(again);
  }
  X509_free(cert);
  ERR_clear_error();
  if (seen.size() >= 1024) seen.clear();
  seen.emplace(der, parsed);
  return parsed;
}
bool ParsesAsCertificate(const std::string& der) {
  return ParseCertificate(der).whole;
}

// ---- building texts from pieces ----

std::string Base64Encode(std::string_view in) {
  static const char* kDigits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < in.size(); i += 3) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    if (i + 1 < in.size()) v |= static_cast<unsigned char>(in[i + 1]) << 8;
    if (i + 2 < in.size()) v |= static_cast<unsigned char>(in[i + 2]);
    out += kDigits[(v >> 18) & 63];
    out += kDigits[(v >> 12) & 63];
    out += i + 1 < in.size() ? kDigits[(v >> 6) & 63] : '=';
    out += i + 2 < in.size() ? kDigits[v & 63] : '=';
  }
  return out;
}

class Builder {
 public:
  explicit Builder(FuzzedDataProvider& in)
      : in_(in), eol_(in.ConsumeBool() ? "\r\n" : "\n"), width_(in.ConsumeBool() ? 64 : 0) {}

  std::string Text() {
    std::string text;
    const int pieces = in_.ConsumeIntegralInRange(0, 6);
    for (int i = 0; i < pieces; ++i) text += Piece();
    return text;
  }

 private:
  std::string Pem(const std::string& label, const std::string& der) {
    const std::string b64 = Base64Encode(der);
    const std::size_t width = width_ ? width_ : in_.ConsumeIntegralInRange<std::size_t>(1, 64);
    std::string out = "-----BEGIN " + label + "-----" + eol_;
    for (std::size_t i = 0; i < b64.size(); i += width) out += b64.substr(i, width) + eol_;
    return out + "-----END " + label + "-----" + eol_;
  }

  std::string Changed(std::string der) {
    if (der.empty()) return der;
    switch (in_.ConsumeIntegralInRange(0, 2)) {
      case 0:
        der[in_.ConsumeIntegralInRange<std::size_t>(0, der.size() - 1)] ^=
            static_cast<char>(in_.ConsumeIntegralInRange(1, 255));
        break;
      case 1:
        der.resize(in_.ConsumeIntegralInRange<std::size_t>(0, der.size() - 1));
        break;
      default:
        der += in_.ConsumeRandomLengthString(8) + "x";
        break;
    }
    return der;
  }

  std::string Piece() {
    static const char* kKeyLabels[] = {"PRIVATE KEY", "EC PRIVATE KEY", "ENCRYPTED PRIVATE KEY",
                                       "RSA PRIVATE KEY"};
    static const char* kLabels[] = {"CERTIFICATE", "PRIVATE KEY", "TRUSTED CERTIFICATE", "X509 CRL",
                                    "EC PARAMETERS"};
    switch (in_.ConsumeIntegralInRange(0, 9)) {
      case 0:
        return Pem("CERTIFICATE", g.root_der);
      case 1:
        return Pem("CERTIFICATE", g.leaf_der);
      case 2:
        return Pem("CERTIFICATE", Changed(in_.ConsumeBool() ? g.root_der : g.leaf_der));
      case 3:
        return Pem(kKeyLabels[in_.ConsumeIntegralInRange(0, 3)], g.leaf_key_der);
      case 4:
        return Pem("PRIVATE KEY", in_.ConsumeBool() ? g.stranger_key_der : Changed(g.leaf_key_der));
      case 5:
        return Pem(kLabels[in_.ConsumeIntegralInRange(0, 4)], in_.ConsumeRandomLengthString(64));
      case 6: {  // a line of text
        std::string line = in_.ConsumeRandomLengthString(60);
        std::erase_if(line, [](char c) { return c < 0x21 || c > 0x7E; });
        if (line.starts_with("-")) line.insert(0, "x");
        return line + eol_;
      }
      case 7: {  // headers before the body: not of the strict form
        std::string pem = Pem("CERTIFICATE", g.root_der);
        return pem.insert(pem.find(eol_) + eol_.size(), "Proc-Type: 4,ENCRYPTED" + eol_ + eol_);
      }
      case 8: {  // a block cut short
        const std::string pem = Pem("CERTIFICATE", g.leaf_der);
        return pem.substr(0, in_.ConsumeIntegralInRange<std::size_t>(0, pem.size()));
      }
      default:  // any bytes at all
        return in_.ConsumeRandomLengthString(40);
    }
  }

  FuzzedDataProvider& in_;
  std::string eol_;
  std::size_t width_;
};

// ---- the properties ----

// Making a context costs OpenSSL thousands of allocations, which the sanitizer makes slow, so a
// context is kept while it stays as it was made: the root pool is replaced for every input, and a
// context in which a key pair was installed is made anew. Every input meets a context as new.
std::unique_ptr<mqtt::TlsConfig> g_roots_tls, g_pair_tls;

mqtt::TlsConfig& Pristine(std::unique_ptr<mqtt::TlsConfig>& tls) {
  if (!tls) tls = std::make_unique<mqtt::TlsConfig>();
  return *tls;
}

void Roots(const std::string& pem) {
  mqtt::TlsConfig& tls = Pristine(g_roots_tls);
  SSL_CTX_set_cert_store(tls.Context()->native_handle(), X509_STORE_new());
  const std::size_t added = tls.AddRootsFromPem(pem);
  FUZZ_CHECK(ERR_peek_error() == 0);
  FUZZ_CHECK(added <= Occurrences(pem, "-----BEGIN CERTIFICATE-----"));
  const Scan scan = ScanStrict(pem);
  if (!scan.strict) return;
  // Roots are taken by their outline and name, parsed whole only when a chain names them: every
  // certificate in DER is taken, and nothing that does not begin like one.
  std::size_t in_der = 0, blocks = 0;
  for (const Block& b : scan.blocks) {
    if (b.label != "CERTIFICATE" || !b.der) continue;
    ++blocks;
    if (ParseCertificate(*b.der).der) ++in_der;
  }
  FUZZ_CHECK(in_der <= added && added <= blocks);
}

bool IsKeyLabel(const std::string& label) {
  return label == "PRIVATE KEY" || label.ends_with(" PRIVATE KEY");
}

// One of the loader's error forms around the two names, and nothing else.
bool KnownForm(const std::string& text) {
  static const std::vector<std::string> kFixed = {
      "no CERTIFICATE block in " + kChain,
      "private key in " + kKey + " does not parse",
      "private key in " + kKey + " is encrypted; an unencrypted key is needed",
      "no PRIVATE KEY block in " + kKey,
      "private key " + kKey + " does not match the certificate in " + kChain,
  };
  for (const std::string& f : kFixed)
    if (text == f) return true;
  const std::string cert = "certificate ", tail = " in " + kChain + " does not parse";
  if (text.starts_with(cert) && text.ends_with(tail)) {
    const std::string n = text.substr(cert.size(), text.size() - cert.size() - tail.size());
    return !n.empty() && n.size() < 6 && n.find_first_not_of("0123456789") == std::string::npos &&
           n[0] != '0';
  }
  const std::string use = "use client certificate " + kChain + ": ";
  if (text.starts_with(use)) {
    const std::string reason = text.substr(use.size());
    return !reason.empty() && reason.size() < 80 &&
           reason.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789 ") == std::string::npos;
  }
  return false;
}

std::string Offered(const mqtt::TlsConfig& tls) {
  X509* cert = SSL_CTX_get0_certificate(tls.Context()->native_handle());
  return cert ? Der(cert) : std::string();
}

void KeyPair(const std::string& chain, const std::string& key) {
  mqtt::TlsConfig& tls = Pristine(g_pair_tls);
  const mqtt::Result<> loaded = tls.UseClientKeyPair(chain, kChain, key, kKey);
  FUZZ_CHECK(ERR_peek_error() == 0);
  const std::string offered = Offered(tls);
  const bool leaf_parses = tls.ParseLeaf().ok();
  if (loaded.ok()) g_pair_tls.reset();
  const std::optional<std::string> error = mqtt::ErrorOf(loaded);
  if (error) {
    FUZZ_CHECK(KnownForm(*error));
    FUZZ_CHECK(offered.empty());
    FUZZ_CHECK(!leaf_parses);
  } else {
    FUZZ_CHECK(!offered.empty());
    FUZZ_CHECK(leaf_parses);
  }

  const Scan chain_scan = ScanStrict(chain);
  if (!chain_scan.strict) return;
  // The chain's CERTIFICATE blocks, up to the first bad one. A block without a body may have
  // been a certificate, whatever its label: it fails the chain too.
  std::vector<std::string> certs;
  for (const Block& b : chain_scan.blocks) {
    if (b.der && b.label != "CERTIFICATE") continue;
    if (!b.der || !ParsesAsCertificate(*b.der)) {
      FUZZ_CHECK(error == "certificate " + std::to_string(certs.size() + 1) + " in " + kChain +
                              " does not parse");
      return;
    }
    certs.push_back(*b.der);
  }
  if (certs.empty()) {
    FUZZ_CHECK(error == "no CERTIFICATE block in " + kChain);
    return;
  }
  if (!error) FUZZ_CHECK(offered == certs.front());

  const Scan key_scan = ScanStrict(key);
  if (!key_scan.strict) return;
  for (const Block& b : key_scan.blocks) {
    if (b.der && !IsKeyLabel(b.label)) continue;
    if (b.der && b.label == "ENCRYPTED PRIVATE KEY") {
      FUZZ_CHECK(error == "private key in " + kKey + " is encrypted; an unencrypted key is needed");
      return;
    }
    const unsigned char* p =
        b.der ? reinterpret_cast<const unsigned char*>(b.der->data()) : nullptr;
    EVP_PKEY* pkey =
        b.der ? d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(b.der->size())) : nullptr;
    ERR_clear_error();
    if (!pkey) {
      FUZZ_CHECK(error == "private key in " + kKey + " does not parse");
      return;
    }
    const auto* leaf_p = reinterpret_cast<const unsigned char*>(certs.front().data());
    X509* leaf = d2i_X509(nullptr, &leaf_p, static_cast<long>(certs.front().size()));
    const bool pairs = X509_check_private_key(leaf, pkey) == 1;
    X509_free(leaf);
    EVP_PKEY_free(pkey);
    ERR_clear_error();
    if (!pairs)
      FUZZ_CHECK(error == "private key " + kKey + " does not match the certificate in " + kChain);
    else
      FUZZ_CHECK(!error || error->starts_with("use client certificate "));
    return;
  }
  FUZZ_CHECK(error == "no PRIVATE KEY block in " + kKey);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  EVP_PKEY* root_key = Ed25519(1);
  EVP_PKEY* leaf_key = Ed25519(2);
  EVP_PKEY* stranger_key = Ed25519(3);
  X509* root = Certificate("Fuzz Root", 1, root_key, nullptr, root_key);
  X509* leaf = Certificate("fuzz-leaf", 2, leaf_key, root, root_key);
  g.root_der = Der(root);
  g.leaf_der = Der(leaf);
  g.leaf_key_der = KeyDer(leaf_key);
  g.stranger_key_der = KeyDer(stranger_key);
  X509_free(leaf);
  X509_free(root);
  EVP_PKEY_free(stranger_key);
  EVP_PKEY_free(leaf_key);
  EVP_PKEY_free(root_key);
  // The fixtures themselves must be what the properties take them for.
  FUZZ_CHECK(ParsesAsCertificate(g.root_der) && ParsesAsCertificate(g.leaf_der));
  FUZZ_CHECK(!g.leaf_key_der.empty() && !g.stranger_key_der.empty());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  switch (in.ConsumeIntegralInRange(0, 3)) {
    case 0:  // a root file of any bytes
      Roots(in.ConsumeRemainingBytesAsString());
      break;
    case 1:  // a root file of pieces
      Roots(Builder(in).Text());
      break;
    case 2: {  // chain and key files of any bytes
      const std::string chain = in.ConsumeRandomLengthString(4096);
      KeyPair(chain, in.ConsumeRemainingBytesAsString());
      break;
    }
    default: {  // chain and key files of pieces
      Builder build(in);
      const std::string chain = build.Text();
      KeyPair(chain, build.Text());
      break;
    }
  }
  return 0;
}
