// A throwaway PKI for the TLS tests and benchmarks, made with the openssl tool in a private
// directory. Failures throw std::runtime_error with openssl's output.
#pragma once

#include <string>

#include "support/files.h"
#include "support/process.h"

namespace testkit {

// A throwaway PKI made with the openssl tool:
//   ca          root CA; inter is an intermediate below it
//   server      broker certificate, SAN DNS:broker.test and IP:127.0.0.1, issued by ca
//   wrongname   broker certificate with only DNS:other.test, issued by ca
//   client      client certificate "gateway-client" issued by inter; client-chain.pem is the leaf
//               followed by inter
//   otherca     an unrelated root; stranger is a client certificate issued by it
//   decoyca     a root with the name of ca and another key: it signs nothing
class Pki {
 public:
  Pki() {
    WriteText(dir_ / "x509.cnf", R"([req]
distinguished_name = dn
[dn]
[ca]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
[server]
basicConstraints = CA:FALSE
keyUsage = critical,digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = DNS:broker.test,IP:127.0.0.1
[wrongname]
basicConstraints = CA:FALSE
keyUsage = critical,digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = DNS:other.test
[client]
basicConstraints = CA:FALSE
keyUsage = critical,digitalSignature
extendedKeyUsage = clientAuth
)");
    Root("ca", "Test Root CA");
    Issue("inter", "Test Intermediate CA", "ca", "ca");
    Issue("server", "broker.test", "ca", "server");
    Issue("wrongname", "other.test", "ca", "wrongname");
    Issue("client", "gateway-client", "inter", "client");
    Root("otherca", "Other Root CA");
    Issue("stranger", "stranger-client", "otherca", "client");
    Root("decoyca", "Test Root CA");
    WriteText(dir_ / "client-chain.pem", ReadText(Pem("client")) + ReadText(Pem("inter")));
    WriteText(dir_ / "stranger-chain.pem", ReadText(Pem("stranger")));
  }

  std::string Pem(const std::string& name) const { return dir_ / (name + ".pem"); }
  std::string Key(const std::string& name) const { return dir_ / (name + ".key"); }
  std::string Path(const std::string& name) const { return dir_ / name; }
  std::string log() const { return dir_ / "openssl.log"; }

 private:
  void Root(const std::string& name, const std::string& cn) {
    Shell("cd '" + dir_.path().string() +
              "' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
              " -keyout " +
              name + ".key -out " + name + ".pem -subj '/CN=" + cn +
              "' -days 2 -config x509.cnf -extensions ca -set_serial " + Serial(),
          log());
  }
  void Issue(const std::string& name, const std::string& cn, const std::string& issuer,
             const std::string& profile) {
    Shell("cd '" + dir_.path().string() +
              "' && openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
              " -keyout " +
              name + ".key -out " + name + ".csr -subj '/CN=" + cn +
              "' -config x509.cnf && openssl x509 -req -in " + name + ".csr -CA " + issuer +
              ".pem -CAkey " + issuer + ".key -out " + name + ".pem -days 2 -extfile x509.cnf" +
              " -extensions " + profile + " -set_serial " + Serial(),
          log());
  }
  std::string Serial() { return std::to_string(++serial_); }

  TempDir dir_;
  int serial_ = 1000;
};

}  // namespace testkit
