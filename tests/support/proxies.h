// The SOCKS5 proxies of the tests, microsocks and dante, on free ports of 127.0.0.1, each in a
// mount namespace of its own where the test's host names resolve (needs root). Failures throw
// std::runtime_error with the proxy's log.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/ports.h"
#include "support/process.h"

namespace testkit {

// A SOCKS5 proxy run in a mount namespace of its own whose /etc/hosts names the test hosts
// (broker.test and others, all 127.0.0.1): those names resolve for the proxy only, so a
// connection that reaches the broker by such a name went through the proxy.
class ProxyHosts {
 public:
  explicit ProxyHosts(const std::vector<std::string>& names) {
    std::string hosts = "127.0.0.1 localhost\n";
    for (const auto& n : names) hosts += "127.0.0.1 " + n + "\n";
    WriteText(dir_ / "hosts", hosts);
  }
  // argv run with the private hosts file in place.
  std::vector<std::string> Wrap(const std::vector<std::string>& argv) const {
    std::string command = "mount --bind '" + (dir_ / "hosts") + "' /etc/hosts && exec";
    for (const auto& a : argv) command += " '" + a + "'";
    return {"unshare", "--mount", "sh", "-c", command};
  }
  const TempDir& dir() const { return dir_; }

 private:
  TempDir dir_;
};

class Microsocks {
 public:
  // With user set, the proxy asks for user name/password authentication.
  Microsocks(const ProxyHosts& hosts, const std::string& user = "",
             const std::string& password = "")
      : port_(FreePort()) {
    std::vector<std::string> argv = {"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port_)};
    if (!user.empty()) argv.insert(argv.end(), {"-u", user, "-P", password});
    process_ = Process(hosts.Wrap(argv), hosts.dir() / ("microsocks-" + std::to_string(port_)));
    process_.WaitListening(port_);
  }
  std::uint16_t port() const { return port_; }

 private:
  std::uint16_t port_;
  Process process_;
};

// dante without authentication; connections to 127.0.0.1:blocked_port are refused by its rules.
class Dante {
 public:
  Dante(const ProxyHosts& hosts, std::uint16_t blocked_port) : port_(FreePort()) {
    WriteText(dir_ / "danted.conf",
              "logoutput: " + (dir_ / "danted.log") +
                  "\n"
                  "internal: 127.0.0.1 port = " +
                  std::to_string(port_) +
                  "\n"
                  "external: 127.0.0.1\n"
                  "clientmethod: none\n"
                  "socksmethod: none\n"
                  "user.privileged: root\n"
                  "user.unprivileged: root\n"
                  "client pass { from: 127.0.0.1/32 to: 0.0.0.0/0 }\n"
                  "socks block { from: 0.0.0.0/0 to: 127.0.0.1/32 port = " +
                  std::to_string(blocked_port) +
                  " log: connect error }\n"
                  "socks pass { from: 0.0.0.0/0 to: 0.0.0.0/0 command: connect }\n");
    process_ = Process(
        hosts.Wrap({"danted", "-f", dir_ / "danted.conf", "-p", dir_ / "danted.pid", "-N", "1"}),
        dir_ / "danted.out");
    process_.WaitListening(port_);
  }
  std::uint16_t port() const { return port_; }

 private:
  TempDir dir_;
  std::uint16_t port_;
  Process process_;
};

}  // namespace testkit
