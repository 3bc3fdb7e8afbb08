/*
 * Checks a site's TLS files and writes the findings to a Report as Ok, Warn or Fail lines.
 * CheckCertificates first takes the verdict of the gateway's own loader, then reads the root file,
 * the chain and the key in that order: the key is matched against the chain's leaf, and the later
 * checks of path, dates and usage need the certificates parsed before. OpenSSL's error queue is
 * shared by all calls of a thread, so the code empties it after steps that may leave errors
 * behind.
 */
#include "certs.h"

#include <grp.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <pwd.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <vector>

#include "base/file.h"
#include "mqtt/openssl_ptr.h"
#include "mqtt/tls.h"
#include "notify.h"

namespace check {
namespace {

using Clock = std::chrono::system_clock;

using mqtt::KeyPtr;
using mqtt::StoreCtxPtr;
using mqtt::StorePtr;
using mqtt::X509Ptr;
using mqtt::X509StackPtr;

// Every certificate of a PEM text, in order; other blocks are passed over.
std::vector<X509Ptr> Certificates(const std::string& pem) {
  std::vector<X509Ptr> certs;
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  // The loop ends at the first read that gives no certificate, be it the end of the text or a
  // block that does not parse; those read before it are kept.
  while (bio) {
    X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!cert) break;
    certs.push_back(std::move(cert));
  }
  // Reading past the last certificate leaves an error in the queue, which a later call could take
  // for its own.
  ERR_clear_error();
  return certs;
}

// No pass phrase is ever asked for: an encrypted key is reported, never prompted for.
int NoPassphrase(char*, int, int, void*) {
  // With no callback at all, OpenSSL would ask on the terminal and the check would stand waiting.
  return 0;
}

KeyPtr PrivateKey(const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  KeyPtr key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, NoPassphrase, nullptr) : nullptr);
  ERR_clear_error();
  return key;
}

}  // namespace

std::string NameText(const X509_NAME* name) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  if (!bio || X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253) < 0) return "?";
  char* data = nullptr;
  // The data lies in the BIO's own memory without a terminating zero, so it is used with its
  // length and before bio is freed.
  const long n = BIO_get_mem_data(bio.get(), &data);
  return Shown(std::string_view(data, static_cast<std::size_t>(n)));
}

namespace {

std::optional<Clock::time_point> TimeOf(const ASN1_TIME* time) {
  tm when{};
  if (ASN1_TIME_to_tm(time, &when) != 1) return std::nullopt;
  // The broken-down time is in UTC; mktime would read it as local time and shift the date by the
  // zone's offset.
  return Clock::from_time_t(::timegm(&when));
}

std::string UtcText(Clock::time_point when) {
  const time_t t = Clock::to_time_t(when);
  tm utc{};
  ::gmtime_r(&t, &utc);
  char text[32];
  const std::size_t n = ::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &utc);
  return std::string(text, n);
}

std::string Count(std::size_t n, const char* one) {
  return std::to_string(n) + " " + one + (n == 1 ? "" : "s");
}

// Whether `user` (the service's account) may read a file of this owner, group and mode.
bool UserMayRead(const passwd& user, const struct stat& st) {
  // The first class that fits decides alone, as in the kernel: owner, then group, then others.
  // With mode 0604 a member of the file's group gets false, though others may read.
  if (user.pw_uid == st.st_uid) return (st.st_mode & S_IRUSR) != 0;
  bool in_group = user.pw_gid == st.st_gid;
  if (!in_group) {
    int count = 0;
    ::getgrouplist(user.pw_name, user.pw_gid, nullptr, &count);
    // The call above, with room for nothing, only sets count to the number of groups; the next one
    // fills the vector. If that fails, the primary group alone decides.
    std::vector<gid_t> groups(static_cast<std::size_t>(count > 0 ? count : 1));
    if (::getgrouplist(user.pw_name, user.pw_gid, groups.data(), &count) >= 0) {
      for (int i = 0; i < count; ++i) in_group |= groups[static_cast<std::size_t>(i)] == st.st_gid;
    }
  }
  if (in_group) return (st.st_mode & S_IRGRP) != 0;
  return (st.st_mode & S_IROTH) != 0;
}

// Judges the key file by owner, group and mode, without opening it, so the answer is about
// service_user even when another user runs the check.
void CheckKeyFile(Report& report, const std::string& path, const std::string& service_user) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return;  // the key's own line told why it cannot be read
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  const std::string what = "key file " + Shown(path);
  nlohmann::json figures = {{"mode", mode}};
  const passwd* user = ::getpwnam(service_user.c_str());
  // An account that does not exist here gives a null user: this test is then skipped, and the test
  // for world-readable files still runs, without the chgrp advice.
  if (user && !UserMayRead(*user, st)) {
    report.Fail("key-access", what,
                "the service's user " + service_user + " cannot read it (mode " + mode +
                    "); mend: chgrp " + service_user + " " + Shown(path) + " && chmod 640 " +
                    Shown(path),
                figures);
    return;
  }
  if (st.st_mode & S_IROTH) {
    report.Warn("key-access", what,
                std::string("readable by every user (mode ") + mode + "); mend: chmod 640 " +
                    Shown(path) + (user ? " and chgrp " + service_user : ""),
                figures);
    return;
  }
  report.Ok("key-access", what + ": mode " + mode + ", readable by its owner and group only",
            figures);
}

}  // namespace

// 36 hours left give 2 and 36 hours past give -1, but 12 hours past give 0, the same as the exact
// moment of expiry. So 0 does not tell on its own whether the certificate has expired;
// CheckCertificates compares the times themselves.
long DaysLeft(Clock::time_point not_after, Clock::time_point now) {
  using Days = std::chrono::duration<long, std::ratio<86400>>;
  // As the gateway's warning counts: a part of a day left is a day, a part of a day ago none.
  return not_after >= now ? std::chrono::ceil<Days>(not_after - now).count()
                          : -std::chrono::floor<Days>(now - not_after).count();
}

// A failed file does not stop the reading of the next, so one run can show several problems. The
// roots and chain vectors stay empty when their file gives nothing, which the later sections test
// before they use them.
void CheckCertificates(Report& report, const SiteIdentity& site, const std::string& service_user) {
  // What the gateway itself makes of the files: its own reader and its own error texts.
  const mqtt::TlsLoad load = mqtt::LoadTlsFiles({site.RootCa, site.FullCertChain, site.ClientKey});

  // The root file.
  std::vector<X509Ptr> roots;
  {
    const std::string what = "root file " + Shown(site.RootCa);
    std::string pem, error;
    if (!base::ReadFile(site.RootCa, pem, error)) {
      report.Fail("roots", what,
                  Shown(error) + "; mend: install the root CA of the broker's certificate there");
    } else if (load.roots == 0) {
      report.Fail("roots", what,
                  "holds no certificate; mend: install the root CA of the broker's certificate "
                  "(PEM, -----BEGIN CERTIFICATE-----)",
                  {{"certificates", 0}});
    } else {
      // Parsed here for the names and for the path check further down; the count in the line comes
      // from the gateway's loader.
      roots = Certificates(pem);
      std::string names;
      for (const auto& root : roots) {
        names += names.empty() ? "" : "; ";
        names += NameText(X509_get_subject_name(root.get()));
      }
      report.Ok("roots", what + ": " + Count(load.roots, "certificate") + " (" + names + ")",
                {{"certificates", load.roots}});
    }
  }

  // The chain.
  std::vector<X509Ptr> chain;
  {
    const std::string what = "certificate chain " + Shown(site.FullCertChain);
    std::string pem, error;
    if (!base::ReadFile(site.FullCertChain, pem, error)) {
      report.Fail("chain", what,
                  Shown(error) +
                      "; mend: install the client certificate (leaf first, then its "
                      "intermediates) under this name: its name comes from "
                      "\"projectcode\"");
    } else if ((chain = Certificates(pem)).empty()) {
      report.Fail("chain", what, "holds no certificate", {{"certificates", 0}});
    } else {
      X509* leaf = chain.front().get();
      report.Ok("chain",
                what + ": " + Count(chain.size(), "certificate") + ", leaf " +
                    NameText(X509_get_subject_name(leaf)) + ", issued by " +
                    NameText(X509_get_issuer_name(leaf)),
                {{"certificates", chain.size()}});
    }
  }

  // The key, and that it belongs to the leaf.
  {
    const std::string what = "private key " + Shown(site.ClientKey);
    std::string pem, error;
    if (!base::ReadFile(site.ClientKey, pem, error)) {
      // Only its owner and the service's group may read a key: a check run by another user
      // sees what the service does not.
      const bool denied = error.find("permission denied") != std::string::npos;
      report.Fail(
          "key", what,
          Shown(error) +
              (denied && ::geteuid() != 0 ? "; mend: run gateway-check as root (sudo)" : ""));
    } else if (KeyPtr key = PrivateKey(pem); !key) {
      // When the loader did accept a key pair there is no error text to quote, so a plain "does
      // not parse" takes its place.
      report.Fail("key", what,
                  load.key_pair ? "does not parse"
                                : Shown(load.key_pair.error().text) +
                                      "; mend: install the unencrypted PEM key of the certificate");
    } else {
      const char* name = EVP_PKEY_get0_type_name(key.get());
      const std::string type = std::string(name ? name : "unknown") + " " +
                               std::to_string(EVP_PKEY_get_bits(key.get())) + " bits";
      if (chain.empty()) {
        report.Ok("key", what + ": " + type + " (no leaf to match it with)");
      } else if (X509_check_private_key(chain.front().get(), key.get()) != 1) {
        ERR_clear_error();
        report.Fail("key", what,
                    type + ", does not match the leaf of " + Shown(site.FullCertChain) +
                        "; mend: install the key that was made with this certificate, or the "
                        "certificate of this key",
                    {{"type", type}});
      } else if (!load.key_pair) {
        // Readable, matching, and still refused by the gateway's loader: its own words.
        report.Fail("key", what, type + ": " + Shown(load.key_pair.error().text), {{"type", type}});
      } else {
        report.Ok("key", what + ": " + type + ", matches the leaf", {{"type", type}});
      }
    }
    // Runs whatever came of the parsing: stat needs no read permission on the file itself, so a
    // key that could not be opened can still get its access line.
    CheckKeyFile(report, site.ClientKey, service_user);
  }
  if (chain.empty()) return;
  X509* leaf = chain.front().get();
  const std::string leaf_name = "client certificate " + NameText(X509_get_subject_name(leaf));

  // The chain's path to a root of the root file. Dates are the next check's.
  if (!roots.empty()) {
    // With no roots there is no verify line, since the roots line has told the reason. The store
    // takes its own reference to each certificate added.
    StorePtr store(X509_STORE_new());
    for (const auto& root : roots) X509_STORE_add_cert(store.get(), root.get());
    X509_STORE_set_flags(store.get(), X509_V_FLAG_NO_CHECK_TIME);
    X509StackPtr untrusted(sk_X509_new_null());
    // Starts at 1 because the leaf is passed to X509_STORE_CTX_init on its own. The push takes no
    // reference, so chain must keep these certificates alive until verification is done.
    for (std::size_t i = 1; i < chain.size(); ++i) sk_X509_push(untrusted.get(), chain[i].get());
    StoreCtxPtr ctx(X509_STORE_CTX_new());
    const bool verified = ctx &&
                          X509_STORE_CTX_init(ctx.get(), store.get(), leaf, untrusted.get()) == 1 &&
                          X509_verify_cert(ctx.get()) == 1;
    if (verified) {
      report.Ok("verify", leaf_name + ": chain verifies to a root of " + Shown(site.RootCa));
    } else {
      const int code = ctx ? X509_STORE_CTX_get_error(ctx.get()) : X509_V_ERR_UNSPECIFIED;
      // OpenSSL counts depth from the leaf at 0, the text from 1: a problem at depth 1, the leaf's
      // issuer, is shown as certificate 2.
      const int depth = ctx ? X509_STORE_CTX_get_error_depth(ctx.get()) : 0;
      // A warning, not a failure: the root file is there to verify the broker, and a broker
      // may trust a client CA that it does not hold (AWS IoT's device certificates do not
      // chain to AmazonRootCA1). The MQTT step below shows whether this broker accepts it.
      report.Warn("verify", leaf_name,
                  std::string("chain does not verify to a root of ") + Shown(site.RootCa) + ": " +
                      X509_verify_cert_error_string(code) + " (at certificate " +
                      std::to_string(depth + 1) +
                      " of the chain); the broker must know its issuer (see the MQTT line); "
                      "mend if it refuses: the chain file must hold the leaf and its "
                      "intermediates, issued by a CA the broker trusts",
                  {{"depth", depth + 1}});
    }
    ERR_clear_error();
  }

  // Validity.
  {
    const auto now = Clock::now();
    const auto not_before = TimeOf(X509_get0_notBefore(leaf));
    const auto not_after = TimeOf(X509_get0_notAfter(leaf));
    if (!not_before || !not_after) {
      report.Fail("validity", leaf_name, "its validity dates do not read");
    } else if (now < *not_before) {
      report.Fail("validity", leaf_name,
                  "not valid before " + UtcText(*not_before) +
                      "; mend: check the clock (see the clock line), or wait for that time",
                  {{"not_before", UtcText(*not_before)}, {"not_after", UtcText(*not_after)}});
    } else {
      // Zero or negative once expired, hence the -days in the expired line: 3 days and 5 hours
      // past give -3 and read "3 days ago".
      const long days = DaysLeft(*not_after, now);
      nlohmann::json figures = {{"not_after", UtcText(*not_after)}, {"days_left", days}};
      const std::string expiry = CertificateExpiryText(*not_after, now);
      if (*not_after <= now) {
        report.Fail("validity", leaf_name,
                    "expired " + UtcText(*not_after) + " (" + std::to_string(-days) +
                        " days ago); mend: install a renewed certificate and key",
                    figures);
      } else if (!expiry.empty()) {
        // CertificateExpiryText alone decides whether a warning is due; its text is only tested
        // for being empty and is not printed here.
        report.Warn("validity", leaf_name,
                    "expires " + UtcText(*not_after) + " (" + std::to_string(days) +
                        (days == 1 ? " day" : " days") + "); mend: renew it before then",
                    figures);
      } else {
        report.Ok("validity",
                  leaf_name + ": valid until " + UtcText(*not_after) + " (" + std::to_string(days) +
                      " days left)",
                  figures);
      }
    }
  }

  // Use for client authentication, when the leaf limits its uses.
  if (X509_get_extension_flags(leaf) & EXFLAG_XKUSAGE) {
    // A bit mask, tested only when the extension is there: a leaf limited to server authentication
    // lacks the client bit and fails, one with both passes.
    if (X509_get_extended_key_usage(leaf) & XKU_SSL_CLIENT) {
      report.Ok("usage", leaf_name + ": may be used for client authentication");
    } else {
      report.Fail("usage", leaf_name,
                  "its extended key usage does not include client authentication "
                  "(clientAuth); the broker refuses it; mend: have it issued for client use");
    }
  } else {
    report.Ok("usage", leaf_name + ": no extended key usage, so client authentication is allowed");
  }
}

}  // namespace check
