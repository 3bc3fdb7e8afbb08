#include "base/tcp.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "base/file.h"

namespace base {

namespace {

std::string HostPort(const std::string& host, std::int64_t port) {
  bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

std::string Lower(std::string text) {
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] + 32);
  return text;
}

bool SetOption(int fd, int level, int name, int value) {
  return ::setsockopt(fd, level, name, &value, sizeof value) == 0;
}

}  // namespace

std::unique_ptr<TcpLink> TcpLink::Connect(const std::string& host, std::int64_t port,
                                          KeepAlive keep_alive, std::string& error) {
  const std::string where = "dial tcp " + HostPort(host, port);
  if (port < 0 || port > 65535) {
    error = where + ": invalid port";
    return nullptr;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* found = nullptr;
  std::string service = std::to_string(port);
  int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &found);
  if (rc != 0) {
    error = where + ": lookup " + host + ": " +
            (rc == EAI_SYSTEM ? SystemMessage(errno) : Lower(::gai_strerror(rc)));
    return nullptr;
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, ::freeaddrinfo);
  int last_error = ECONNREFUSED;
  std::string last_step = "connect";
  for (addrinfo* ai = list.get(); ai; ai = ai->ai_next) {
    Fd fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol));
    if (fd.get() < 0) {
      last_error = errno;
      last_step = "socket";
      continue;
    }
    int r;
    do {
      r = ::connect(fd.get(), ai->ai_addr, ai->ai_addrlen);
    } while (r < 0 && errno == EINTR);
    if (r < 0) {
      last_error = errno;
      last_step = "connect";
      continue;
    }
    if (!SetOption(fd.get(), IPPROTO_TCP, TCP_NODELAY, 1) ||
        !SetOption(fd.get(), SOL_SOCKET, SO_KEEPALIVE, 1) ||
        !SetOption(fd.get(), IPPROTO_TCP, TCP_KEEPIDLE, keep_alive.idle_s) ||
        !SetOption(fd.get(), IPPROTO_TCP, TCP_KEEPINTVL, keep_alive.interval_s) ||
        (keep_alive.user_timeout_ms > 0 &&
         !SetOption(fd.get(), IPPROTO_TCP, TCP_USER_TIMEOUT, keep_alive.user_timeout_ms))) {
      last_error = errno;
      last_step = "setsockopt";
      continue;
    }
    return std::unique_ptr<TcpLink>(
        new TcpLink(std::move(fd), ai->ai_family, HostPort(host, port)));
  }
  error = where + ": " + last_step + ": " + SystemMessage(last_error);
  return nullptr;
}

bool TcpLink::Write(std::span<const std::uint8_t> bytes, std::string& error) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      error = "write to " + peer_ + ": " + SystemMessage(errno);
      return false;
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return true;
}

void TcpLink::Shutdown() {
  ::shutdown(fd_.get(), SHUT_RDWR);
}

}  // namespace base
