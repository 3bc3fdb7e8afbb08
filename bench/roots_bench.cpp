// What a large root file costs: the time to take its certificates into a TLS context, the memory
// the context then holds, and the time to verify a chain against it, for root files of a few
// hundred to several thousand certificates. "store" is the same done the plain way, every root
// added to the context's X509_STORE, for comparison. Each case runs in a child process of its own,
// so that its memory is its own.
//
//   build/release/bench/roots_bench [--counts 146,1001,3001,8663] [--repeat 3]
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "mqtt/openssl_ptr.h"
#include "mqtt/tls.h"

namespace {

using Clock = std::chrono::steady_clock;

using mqtt::BioPtr;
using mqtt::KeyPtr;
using mqtt::X509Ptr;

void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(what);
}

// A certificate for the name, signed by the issuer's key (self-signed when issuer is null).
X509Ptr MakeCert(const std::string& cn, EVP_PKEY* key, EVP_PKEY* signer, X509* issuer, long serial,
                 bool ca) {
  X509Ptr cert(X509_new());
  Check(cert && X509_set_version(cert.get(), 2) == 1, "X509_new");
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("roots bench"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
  if (ca) {
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, issuer ? issuer : cert.get(), cert.get(), nullptr, nullptr, 0);
    X509_EXTENSION* ext =
        X509V3_EXT_conf_nid(nullptr, &v3, NID_basic_constraints, "critical,CA:TRUE");
    X509_add_ext(cert.get(), ext, -1);
    X509_EXTENSION_free(ext);
  }
  Check(X509_sign(cert.get(), signer, EVP_sha256()) > 0, "X509_sign");
  return cert;
}

std::string Pem(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), cert);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

// A root file of `count` distinct self-signed roots, and a leaf issued by the last of them.
struct Roots {
  std::string pem;
  X509Ptr leaf;
};

Roots MakeRoots(int count) {
  KeyPtr key(EVP_EC_gen("P-256"));
  Check(key != nullptr, "EVP_EC_gen");
  Roots roots;
  X509Ptr last;
  for (int i = 0; i < count; ++i) {
    last = MakeCert("bench root " + std::to_string(i), key.get(), key.get(), nullptr, i + 1, true);
    roots.pem += Pem(last.get());
  }
  roots.leaf = MakeCert("bench leaf", key.get(), key.get(), last.get(), 1'000'000, false);
  return roots;
}

long StatusKiB(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(field, 0) == 0)
      return std::strtol(line.c_str() + std::strlen(field), nullptr, 10);
  return -1;
}

double Ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// How long a verification of the leaf against the context's store takes, and whether it passes.
double VerifyMs(SSL_CTX* context, X509* leaf, bool& ok) {
  const auto start = Clock::now();
  X509_STORE_CTX* verify = X509_STORE_CTX_new();
  X509_STORE_CTX_init(verify, SSL_CTX_get_cert_store(context), leaf, nullptr);
  ok = X509_verify_cert(verify) == 1;
  X509_STORE_CTX_free(verify);
  return Ms(Clock::now() - start);
}

struct Figures {
  double load_ms = 0, first_verify_ms = 0, next_verify_ms = 0;
  long rss_kib = 0, file_kib = 0;
  std::size_t roots = 0;
  bool verified = false;
};

Figures Run(int count, bool plain_store) {
  Roots roots = MakeRoots(count);
  Figures f;
  f.file_kib = static_cast<long>(roots.pem.size() / 1024);
  const long before = StatusKiB("VmRSS:");
  mqtt::TlsConfig tls;
  SSL_CTX* context = tls.Context()->native_handle();
  const auto start = Clock::now();
  if (plain_store) {
    BioPtr bio(BIO_new_mem_buf(roots.pem.data(), static_cast<int>(roots.pem.size())));
    X509_STORE* store = SSL_CTX_get_cert_store(context);
    while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
      f.roots += X509_STORE_add_cert(store, cert) == 1;
      X509_free(cert);
    }
  } else {
    f.roots = tls.AddRootsFromPem(roots.pem);
  }
  f.load_ms = Ms(Clock::now() - start);
  roots.pem = {};
  bool ok = false;
  f.first_verify_ms = VerifyMs(context, roots.leaf.get(), ok);
  f.next_verify_ms = VerifyMs(context, roots.leaf.get(), f.verified);
  f.verified = f.verified && ok;
  f.rss_kib = StatusKiB("VmRSS:") - before;
  return f;
}

// Runs the case in a child and reads its figures back.
Figures RunApart(int count, bool plain_store) {
  int fds[2];
  Check(pipe(fds) == 0, "pipe");
  const pid_t pid = fork();
  Check(pid >= 0, "fork");
  if (pid == 0) {
    close(fds[0]);
    Figures f = Run(count, plain_store);
    ssize_t written = write(fds[1], &f, sizeof f);
    _exit(written == sizeof f ? 0 : 1);
  }
  close(fds[1]);
  Figures f;
  const ssize_t n = read(fds[0], &f, sizeof f);
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  Check(n == sizeof f && WIFEXITED(status) && WEXITSTATUS(status) == 0, "the case failed");
  return f;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> counts = {146, 1001, 3001, 8663};
  int repeat = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    if (option == "--counts") {
      counts.clear();
      std::stringstream list(argv[i + 1]);
      for (std::string item; std::getline(list, item, ',');) counts.push_back(std::stoi(item));
    } else if (option == "--repeat") {
      repeat = std::max(1, std::atoi(argv[i + 1]));
    } else {
      std::fprintf(stderr, "usage: %s [--counts N,N,...] [--repeat N]\n", argv[0]);
      return 64;
    }
  }
  std::printf("%-6s %6s %8s %9s %12s %12s %9s  %s\n", "way", "roots", "file KiB", "load ms",
              "1st verify", "next verify", "RSS KiB", "verified");
  bool all_verified = true;
  for (const bool plain : {false, true}) {
    for (const int count : counts) {
      std::vector<double> load, first, next, rss;
      Figures f;
      for (int r = 0; r < repeat; ++r) {
        f = RunApart(count, plain);
        load.push_back(f.load_ms);
        first.push_back(f.first_verify_ms);
        next.push_back(f.next_verify_ms);
        rss.push_back(static_cast<double>(f.rss_kib));
        all_verified = all_verified && f.verified;
      }
      std::printf("%-6s %6zu %8ld %9.1f %9.3f ms %9.3f ms %9.0f  %s\n", plain ? "store" : "index",
                  f.roots, f.file_kib, Median(load), Median(first), Median(next), Median(rss),
                  f.verified ? "yes" : "NO");
      std::fflush(stdout);
    }
  }
  return all_verified ? 0 : 1;
}
