// A real mosquitto broker on a free 127.0.0.1 port, and mosquitto_sub as the subscriber that
// shows what the broker delivers. For tests and benchmarks (no test framework here: failures
// throw std::runtime_error).
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace mqtt_test {

using namespace std::chrono_literals;

// A port that was free a moment ago (the kernel picks it).
inline std::uint16_t FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    throw std::runtime_error("bind to a free port failed");
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

inline bool PortAccepts(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// A child process; killed and reaped on destruction. stdout_fd receives its standard output
// (-1: inherit). The child dies with the test process.
class Child {
 public:
  Child() = default;
  Child(const std::vector<std::string>& argv, int stdout_fd) {
    // Everything that allocates happens before fork: other threads may hold the heap's lock.
    const std::string program = FindProgram(argv.at(0));
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (stdout_fd >= 0) {
        ::dup2(stdout_fd, STDOUT_FILENO);
        ::dup2(stdout_fd, STDERR_FILENO);
      }
      ::execv(program.c_str(), args.data());
      ::_exit(127);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  Child(Child&& other) noexcept : pid_(other.pid_) { other.pid_ = -1; }
  Child& operator=(Child&& other) noexcept {
    if (this != &other) {
      Stop();
      pid_ = other.pid_;
      other.pid_ = -1;
    }
    return *this;
  }
  ~Child() { Stop(); }

  static std::string FindProgram(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path ? path : "/usr/sbin:/usr/bin:/sbin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
      const std::string candidate = dir + "/" + name;
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    for (const char* dir : {"/usr/sbin", "/sbin"}) {  // mosquitto lives in sbin
      const std::string candidate = std::string(dir) + "/" + name;
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    throw std::runtime_error(name + " not found");
  }

  bool Running() {
    if (pid_ <= 0) return false;
    int status;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    return true;
  }

  // SIGTERM, then SIGKILL if it has not ended within a second.
  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 100; ++i) {
      int status;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(10ms);
    }
    ::kill(pid_, SIGKILL);
    int status;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

inline std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// mosquitto with a private configuration, log and port. extra_conf lines are appended to the
// configuration (for example "allow_anonymous false").
class Mosquitto {
 public:
  // log_all: every packet in the log (tests read it); off, only errors (benchmarks).
  explicit Mosquitto(std::string extra_conf = "", bool log_all = true)
      : extra_(std::move(extra_conf)), log_all_(log_all) {
    char tmpl[] = "/tmp/mqtt-test-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    for (int attempt = 0; attempt < 5; ++attempt) {
      port_ = FreePort();
      if (Launch()) return;
    }
    throw std::runtime_error("mosquitto did not start; log:\n" + Log());
  }
  ~Mosquitto() {
    child_.Stop();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  std::uint16_t port() const { return port_; }
  const std::string& dir() const { return dir_; }
  std::string Log() const { return ReadWholeFile(dir_ + "/mosquitto.log"); }

  void Stop() { child_.Stop(); }
  // Again on the same port (a broker restart as the client sees it).
  void Restart() {
    child_.Stop();
    for (int i = 0; i < 50; ++i) {
      if (Launch()) return;
      std::this_thread::sleep_for(100ms);
    }
    throw std::runtime_error("mosquitto did not restart on port " + std::to_string(port_));
  }

 private:
  bool Launch() {
    const std::string conf = dir_ + "/mosquitto.conf";
    {
      std::ofstream out(conf);
      out << "listener " << port_ << " 127.0.0.1\n"
          << "allow_anonymous true\n"
          << "persistence false\n"
          << "log_dest file " << dir_ << "/mosquitto.log\n"
          << "log_type " << (log_all_ ? "all" : "error") << "\n";
      // As root, mosquitto would change to its own user and could not write the log here.
      if (::geteuid() == 0) out << "user root\n";
      out << extra_ << "\n";
    }
    const int out =
        ::open((dir_ + "/stdout.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    child_ = Child({"mosquitto", "-c", conf}, out);
    if (out >= 0) ::close(out);
    for (int i = 0; i < 500; ++i) {
      if (PortAccepts(port_)) return true;
      if (!child_.Running()) return false;
      std::this_thread::sleep_for(10ms);
    }
    child_.Stop();
    return false;
  }

  std::string extra_;
  bool log_all_;
  std::string dir_;
  std::uint16_t port_ = 0;
  Child child_;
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
    child_ = Child(argv, fds[1]);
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
    child_.Stop();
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
  Child child_;
  std::string raw_;
};

}  // namespace mqtt_test
