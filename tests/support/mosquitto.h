// A real mosquitto broker on a free port of 127.0.0.1, plain or with a TLS listener that asks
// for client certificates, and mosquitto_sub as the subscriber that shows what the broker
// delivers. For tests and benchmarks (no test framework here: failures throw
// std::runtime_error).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/files.h"
#include "support/ports.h"
#include "support/process.h"

namespace testkit {

// Polls pred every few milliseconds until it holds or timeout has passed: for what a real
// broker or subscriber shows only in its own time (a log line).
inline bool Eventually(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

using namespace std::chrono_literals;

// The files of a TLS listener: clients must show a certificate issued under cafile, and the
// certificate's CN becomes their user name.
struct MosquittoTls {
  std::string cafile;
  std::string certfile;
  std::string keyfile;
};

struct MosquittoOptions {
  std::optional<MosquittoTls> tls;  // none: a plain listener that lets anyone in
  std::string extra_conf;           // lines appended to the configuration
  bool log_all = true;              // every packet in the log (tests read it); off, only errors

  MosquittoOptions& Tls(std::string cafile, std::string certfile, std::string keyfile) {
    tls = MosquittoTls{std::move(cafile), std::move(certfile), std::move(keyfile)};
    return *this;
  }
  MosquittoOptions& Conf(std::string lines) {
    extra_conf = std::move(lines);
    return *this;
  }
  MosquittoOptions& ErrorsOnly() {
    log_all = false;
    return *this;
  }
};

// mosquitto with a private configuration, log and port.
class Mosquitto {
 public:
  explicit Mosquitto(MosquittoOptions options = {}) : options_(std::move(options)) {
    // Another process may take the free port before mosquitto binds it: a few tries.
    for (int attempt = 0; attempt < 5; ++attempt) {
      port_ = FreePort();
      if (Launch()) return;
    }
    throw std::runtime_error("mosquitto did not start; log:\n" + Log());
  }

  std::uint16_t port() const { return port_; }
  const TempDir& dir() const { return dir_; }
  std::string Log() const { return ReadText(dir_ / "mosquitto.log"); }

  void Stop() { process_.Stop(); }
  // Again on the same port (a broker restart as the client sees it).
  void Restart() {
    process_.Stop();
    for (int i = 0; i < 50; ++i) {
      if (Launch()) return;
      std::this_thread::sleep_for(100ms);
    }
    throw std::runtime_error("mosquitto did not restart on port " + std::to_string(port_) +
                             "; log:\n" + Log());
  }

 private:
  bool Launch() {
    std::ostringstream conf;
    conf << "listener " << port_ << " 127.0.0.1\n"
         << "persistence false\n"
         << "log_dest file " << (dir_ / "mosquitto.log") << "\n"
         << "log_type " << (options_.log_all ? "all" : "error") << "\n";
    // As root, mosquitto would change to its own user and could not write the log here.
    if (::geteuid() == 0) conf << "user root\n";
    if (options_.tls) {
      // No-delay on its side: otherwise its CONNACK waits behind the TLS session tickets for
      // the client's delayed ACK (40 ms).
      conf << "cafile " << options_.tls->cafile << "\n"
           << "certfile " << options_.tls->certfile << "\n"
           << "keyfile " << options_.tls->keyfile << "\n"
           << "require_certificate true\n"
           << "use_identity_as_username true\n"
           << "set_tcp_nodelay true\n"
           << "connection_messages true\n";
    } else {
      conf << "allow_anonymous true\n";
    }
    conf << options_.extra_conf << "\n";
    WriteText(dir_ / "mosquitto.conf", conf.str());
    process_ = Process({"mosquitto", "-c", dir_ / "mosquitto.conf"}, dir_ / "mosquitto.out");
    if (process_.AwaitListening(port_)) return true;
    process_.Stop();
    return false;
  }

  MosquittoOptions options_;
  TempDir dir_;
  std::uint16_t port_ = 0;
  Process process_;
};

// mosquitto_sub on every topic; Lines() gives "topic payload" for each delivered message.
class Subscriber {
 public:
  explicit Subscriber(std::uint16_t port, std::vector<std::string> extra_args = {}) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    read_fd_ = fds[0];
    // Line-buffered: its stdout is a pipe, and each message must arrive when it is printed.
    std::vector<std::string> argv = {
        "stdbuf", "-oL", "mosquitto_sub", "-h", "127.0.0.1", "-p", std::to_string(port), "-t", "#",
        "-v",     "-d"};
    argv.insert(argv.end(), extra_args.begin(), extra_args.end());
    // The child gets the write end without close-on-exec through dup2.
    process_ = Process(argv, fds[1]);
    ::close(fds[1]);
    // Subscribed once the broker has acknowledged: messages published after this are seen.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      Pump(50ms);
      if (raw_.find("received SUBACK") != std::string::npos) return;
    }
    throw std::runtime_error("mosquitto_sub did not subscribe: " + raw_);
  }
  ~Subscriber() {
    process_.Stop();
    if (read_fd_ >= 0) ::close(read_fd_);
  }

  // The messages so far, waiting up to timeout for at least count of them.
  std::vector<std::string> Lines(std::size_t count, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto lines = Messages();
      if (lines.size() >= count || std::chrono::steady_clock::now() >= deadline) return lines;
      Pump(20ms);
    }
  }

 private:
  std::vector<std::string> Messages() const {
    std::vector<std::string> out;
    std::istringstream in(raw_);
    std::string line;
    while (std::getline(in, line)) {
      if (in.eof()) break;  // an unfinished line
      if (line.rfind("Client ", 0) == 0 || line.rfind("Subscribed ", 0) == 0) continue;
      out.push_back(line);
    }
    return out;
  }

  void Pump(std::chrono::milliseconds wait) {
    pollfd p{read_fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return;
    char buf[65536];
    const ssize_t n = ::read(read_fd_, buf, sizeof buf);
    if (n > 0) raw_.append(buf, static_cast<std::size_t>(n));
  }

  int read_fd_ = -1;
  Process process_;
  std::string raw_;
};

}  // namespace testkit
