// Child processes of the tests (peers such as mosquitto, the proxies, openssl): started from an
// argument vector, stopped and reaped by their owner, killed with the test process if it dies
// first. Failures throw std::runtime_error (no test framework here: the benchmarks use it too).
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/files.h"
#include "support/ports.h"

namespace testkit {

class Process {
 public:
  Process() = default;
  // argv[0] is looked up in PATH, then in /usr/sbin and /sbin (where mosquitto and danted
  // live); its standard output and error are appended to the file log.
  Process(const std::vector<std::string>& argv, const std::string& log) : log_(log) {
    const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error("open " + log + " failed");
    try {
      Start(argv, fd, -1);
    } catch (...) {
      ::close(fd);
      throw;
    }
    ::close(fd);
  }
  // The same with standard output and error on output_fd and standard input from input_fd
  // (-1: this process's own); the caller keeps both.
  Process(const std::vector<std::string>& argv, int output_fd, int input_fd = -1) {
    Start(argv, output_fd, input_fd);
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  Process(Process&& other) noexcept : pid_(other.pid_), log_(std::move(other.log_)) {
    other.pid_ = -1;
  }
  Process& operator=(Process&& other) noexcept {
    if (this != &other) {
      Stop();
      pid_ = other.pid_;
      log_ = std::move(other.log_);
      other.pid_ = -1;
    }
    return *this;
  }
  ~Process() { Stop(); }

  static std::string FindProgram(const std::string& name) {
    if (name.find('/') != std::string::npos) return name;
    const char* path = std::getenv("PATH");
    std::istringstream dirs(std::string(path ? path : "/usr/bin:/bin") + ":/usr/sbin:/sbin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
      const std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    throw std::runtime_error(name + " not found (PATH, /usr/sbin, /sbin)");
  }

  // Whether it still runs; reaps it once it has ended.
  bool Running() {
    if (pid_ <= 0) return false;
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    return true;
  }

  // Waits for it to end by itself: its exit status, or -1 when a signal ended it (or it was
  // not running).
  int Wait() {
    if (pid_ <= 0) return -1;
    int status = 0;
    const pid_t reaped = ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return reaped > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // SIGTERM, then SIGKILL if it has not ended within two seconds; reaped either way.
  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 200; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  // What it has written so far (empty when its output went to a descriptor).
  std::string Log() const { return log_.empty() ? std::string() : ReadText(log_); }

  // Waits until something accepts TCP connections on 127.0.0.1:port: false once the process
  // has ended without, or after limit.
  bool AwaitListening(std::uint16_t port,
                      std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return Await([&] { return PortAccepts(port); }, limit);
  }
  // The same, and an error with the process's log when nothing listens.
  void WaitListening(std::uint16_t port,
                     std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    if (!AwaitListening(port, limit))
      throw std::runtime_error("no listener on port " + std::to_string(port) + "; log:\n" + Log());
  }

  // Waits until its log contains text; an error with the log when it ends or limit passes.
  void WaitLog(const std::string& text,
               std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    if (!Await([&] { return Log().find(text) != std::string::npos; }, limit))
      throw std::runtime_error("\"" + text + "\" not logged; log:\n" + Log());
  }

 private:
  void Start(const std::vector<std::string>& argv, int output_fd, int input_fd) {
    // Everything that allocates happens before fork: another thread may hold the heap's lock.
    const std::string program = FindProgram(argv.at(0));
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork for " + argv[0] + " failed");
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (input_fd >= 0) ::dup2(input_fd, STDIN_FILENO);
      if (output_fd >= 0) {
        ::dup2(output_fd, STDOUT_FILENO);
        ::dup2(output_fd, STDERR_FILENO);
      }
      ::execv(program.c_str(), args.data());
      ::_exit(127);
    }
  }

  template <typename Pred>
  bool Await(Pred pred, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
      if (!Running() || std::chrono::steady_clock::now() >= deadline) return pred();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

  pid_t pid_ = -1;
  std::string log_;
};

// Runs a shell command line made of the test's own fixed words and temporary paths, its output
// appended to log; an error with that log when it fails.
inline void Shell(const std::string& command, const std::string& log) {
  const std::string line = "(" + command + ") >>'" + log + "' 2>&1";
  if (std::system(line.c_str()) != 0)
    throw std::runtime_error("failed: " + command + "\n" + ReadText(log));
}

}  // namespace testkit
