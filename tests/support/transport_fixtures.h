// Shared pieces of the transport tests: running a coroutine to its end, a throwaway PKI, and the
// real peers (mosquitto with TLS, microsocks, dante) on free ports of 127.0.0.1.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <asio.hpp>

#include "mqtt/transport.h"

extern char** environ;

namespace mqtt::testing {

// Runs the awaitable on io until it completes and returns its value; rethrows its exception.
template <typename T>
T RunCoroutine(asio::io_context& io, asio::awaitable<T> work) {
  std::optional<T> value;
  std::exception_ptr error;
  asio::co_spawn(io, std::move(work), [&](std::exception_ptr e, T v) {
    error = e;
    if (!e) value.emplace(std::move(v));
  });
  io.restart();
  io.run();
  if (error) std::rethrow_exception(error);
  if (!value) throw std::runtime_error("coroutine did not complete");
  return std::move(*value);
}

inline std::string ReadText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void WriteText(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) throw std::runtime_error("write " + path.string());
}

// A private directory under /tmp, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "mqtt-transport-XXXXXX");
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// A port on 127.0.0.1 that was free a moment ago.
inline std::uint16_t FreePort() {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();
}

// A child process with its output in log; stopped (SIGTERM, then SIGKILL) and reaped on
// destruction.
class Process {
 public:
  Process(std::vector<std::string> argv, const std::string& log) : log_(log) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    const int rc = posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("spawn " + argv[0] + " failed");
  }
  ~Process() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    for (int i = 0; i < 200; ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  bool Running() const { return waitpid(pid_, nullptr, WNOHANG) == 0; }
  std::string Log() const { return ReadText(log_); }

  // Waits until something accepts TCP connections on 127.0.0.1:port.
  void WaitListening(std::uint16_t port) const {
    for (int i = 0; i < 500; ++i) {
      asio::io_context io;
      asio::ip::tcp::socket s(io);
      std::error_code ec;
      s.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
      if (!ec) return;
      if (!Running()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    throw std::runtime_error("no listener on port " + std::to_string(port) + "; log:\n" + Log());
  }

  // Waits until the log contains text.
  void WaitLog(const std::string& text) const {
    for (int i = 0; i < 500; ++i) {
      if (Log().find(text) != std::string::npos) return;
      if (!Running()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    throw std::runtime_error("\"" + text + "\" not logged; log:\n" + Log());
  }

 private:
  pid_t pid_ = -1;
  std::string log_;
};

// Runs a shell command line made of our own fixed words and temporary paths; throws on failure.
inline void Shell(const std::string& command, const std::string& log) {
  const std::string line = "(" + command + ") >>'" + log + "' 2>&1";
  if (std::system(line.c_str()) != 0)
    throw std::runtime_error("failed: " + command + "\n" + ReadText(log));
}

// A throwaway PKI made with the openssl tool:
//   ca          root CA; inter is an intermediate below it
//   server      broker certificate, SAN DNS:broker.test and IP:127.0.0.1, issued by ca
//   wrongname   broker certificate with only DNS:other.test, issued by ca
//   client      client certificate "gateway-client" issued by inter; client-chain.pem is the leaf
//               followed by inter
//   otherca     an unrelated root; stranger is a client certificate issued by it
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
    Root("decoyca", "Test Root CA");  // the name of "ca", another key: it signs nothing here
    Issue("stranger", "stranger-client", "otherca", "client");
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

// mosquitto with one TLS listener on 127.0.0.1 that requires a client certificate issued
// under the given CA file; the certificate's CN becomes the user name. No-delay on its side:
// otherwise its CONNACK waits behind the TLS session tickets for our delayed ACK (40 ms).
class TlsBroker {
 public:
  TlsBroker(const std::string& cafile, const std::string& certfile, const std::string& keyfile)
      : port_(FreePort()) {
    const std::string conf =
        "user root\n"
        "persistence false\n"
        "log_dest file " +
        (dir_ / "broker.log") +
        "\n"
        "log_type all\n"
        "connection_messages true\n"
        "listener " +
        std::to_string(port_) +
        " 127.0.0.1\n"
        "cafile " +
        cafile +
        "\n"
        "certfile " +
        certfile +
        "\n"
        "keyfile " +
        keyfile +
        "\n"
        "require_certificate true\n"
        "use_identity_as_username true\n"
        "set_tcp_nodelay true\n";
    WriteText(dir_ / "mosquitto.conf", conf);
    process_.emplace(std::vector<std::string>{"mosquitto", "-c", dir_ / "mosquitto.conf"},
                     dir_ / "mosquitto.out");
    process_->WaitListening(port_);
  }
  std::uint16_t port() const { return port_; }
  std::string Log() const { return ReadText(dir_ / "broker.log"); }

 private:
  TempDir dir_;
  std::uint16_t port_;
  std::optional<Process> process_;
};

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
    process_.emplace(hosts.Wrap(argv), hosts.dir() / ("microsocks-" + std::to_string(port_)));
    process_->WaitListening(port_);
  }
  std::uint16_t port() const { return port_; }

 private:
  std::uint16_t port_;
  std::optional<Process> process_;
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
    process_.emplace(
        hosts.Wrap({"danted", "-f", dir_ / "danted.conf", "-p", dir_ / "danted.pid", "-N", "1"}),
        dir_ / "danted.out");
    process_->WaitListening(port_);
  }
  std::uint16_t port() const { return port_; }

 private:
  TempDir dir_;
  std::uint16_t port_;
  std::optional<Process> process_;
};

// Sends an MQTT 3.1.1 CONNECT (clean session, keep-alive 30 s) over stream and returns the
// first four bytes of the answer as hex ("20 02 00 00" is an accepted CONNACK), or the error.
inline asio::awaitable<std::string> ConnectExchange(Stream& stream, std::string client_id) {
  std::string packet = {
      0x10, static_cast<char>(12 + client_id.size()), 0, 4, 'M', 'Q', 'T', 'T', 4, 0x02, 0, 30,
      0,    static_cast<char>(client_id.size())};
  packet += client_id;
  std::error_code ec;
  co_await stream.WriteAll(asio::buffer(packet), ec);
  if (ec) co_return "write: " + ec.message();
  std::string got;
  char buf[64];
  while (got.size() < 4) {
    std::size_t n = co_await stream.ReadSome(asio::buffer(buf), ec);
    if (ec) co_return "read: " + ec.message();
    got.append(buf, n);
  }
  std::string hex;
  for (std::size_t i = 0; i < 4; ++i) {
    static const char* digits = "0123456789abcdef";
    if (i) hex += ' ';
    hex += digits[(got[i] >> 4) & 0xF];
    hex += digits[got[i] & 0xF];
  }
  co_return hex;
}

// Dials host:port with dialer and exchanges CONNECT/CONNACK: the CONNACK bytes, the dial's cause,
// or the exchange's error.
inline std::string DialAndConnect(std::shared_ptr<Dialer> dialer, const std::string& host,
                                  std::uint16_t port, const std::string& client_id) {
  asio::io_context io;
  auto work = [&]() -> asio::awaitable<std::string> {
    DialResult r = co_await dialer->Dial(host, port);
    if (!r) co_return r.error().text;
    co_return co_await ConnectExchange(**r, client_id);
  };
  return RunCoroutine(io, work());
}

}  // namespace mqtt::testing
