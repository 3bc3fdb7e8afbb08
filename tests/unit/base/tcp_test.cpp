/*
 * Exercises an owning descriptor and a TCP link against real loopback sockets. A link test binds a
 * listener on a free port, connects to it, then judges the link from its raw descriptor, from the
 * accepted peer or from the error text. Connect reports failure as an empty result plus a message
 * in the caller's string, so tests assert the link before using it.
 */
#include "base/tcp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/fd.h"

#include <thread>
#include <vector>

namespace {

// A listening socket on a free loopback port.
struct Listener {
  base::Fd fd{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  int port = 0;
  Listener() {
    // Zeroing leaves the port at 0, which makes bind pick a free one; getsockname then overwrites
    // this address with the port chosen.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // With a backlog the kernel finishes the handshake itself, so a test can connect first and
    // call Accept afterwards on the same thread. Accept blocks, so the reverse order would hang.
    EXPECT_EQ(::listen(fd.get(), 4), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  base::Fd Accept() { return base::Fd(::accept(fd.get(), nullptr, nullptr)); }
};

// Tells only that the number is in use, not by what: open nothing between a close and this check,
// or the number may be taken again.
bool IsOpen(int fd) {
  return ::fcntl(fd, F_GETFD) >= 0;
}

TEST(Fd, ClosesOnceWhereverOwnershipEnds) {
  int raw = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(raw, 0);
  base::Fd a(raw);
  base::Fd b(std::move(a));
  EXPECT_FALSE(a);
  EXPECT_EQ(b.get(), raw);
  base::Fd c;
  c = std::move(b);
  EXPECT_TRUE(IsOpen(raw)) << "a move must not close";
  EXPECT_EQ(c.release(), raw);
  // After release c holds nothing, so this reset has nothing to close; d then takes the number
  // over and closes it at the end of its scope.
  c.reset();
  EXPECT_TRUE(IsOpen(raw)) << "released: no longer owned";
  { base::Fd d(raw); }
  EXPECT_FALSE(IsOpen(raw));
}

int IntOption(int fd, int level, int name) {
  // Stays -1 if getsockopt fails, a value no case expects.
  int v = -1;
  socklen_t len = sizeof v;
  ::getsockopt(fd, level, name, &v, &len);
  return v;
}

TEST(TcpLink, CarriesBytesBothWays) {
  Listener listener;
  std::string error;
  auto link = base::TcpLink::Connect("127.0.0.1", listener.port, {15, 15}, error);
  ASSERT_TRUE(link) << error;
  base::Fd peer = listener.Accept();
  ASSERT_GE(peer.get(), 0);
  EXPECT_EQ(link->family(), AF_INET);
  EXPECT_EQ(link->peer(), "127.0.0.1:" + std::to_string(listener.port));

  std::vector<std::uint8_t> out{1, 2, 3, 4};
  ASSERT_TRUE(link->Write(out, error)) << error;
  std::uint8_t in[8];
  // A stream may deliver the four bytes in pieces; MSG_WAITALL waits for all of them.
  ASSERT_EQ(::recv(peer.get(), in, 4, MSG_WAITALL), 4);
  EXPECT_EQ(std::vector<std::uint8_t>(in, in + 4), out);
  ASSERT_EQ(::send(peer.get(), "xyz", 3, 0), 3);
  EXPECT_EQ(::recv(link->fd(), in, 3, MSG_WAITALL), 3);
}

TEST(TcpLink, SocketOptions) {
  struct Case {
    const char* name;
    base::KeepAlive keep_alive;
    int user_timeout_ms;
  } cases[] = {
      {"keep-alive only: the system's dead link rule", {15, 15}, 0},
      {"with a dead link limit", {15, 15, 150'000}, 150'000},
      {"other times", {7, 3, 30'000}, 30'000},
  };
  for (const auto& c : cases) {
    Listener listener;
    std::string error;
    auto link = base::TcpLink::Connect("localhost", listener.port, c.keep_alive, error);
    ASSERT_TRUE(link) << error;
    const int fd = link->fd();
    EXPECT_EQ(IntOption(fd, IPPROTO_TCP, TCP_NODELAY), 1) << c.name;
    EXPECT_EQ(IntOption(fd, SOL_SOCKET, SO_KEEPALIVE), 1) << c.name;
    EXPECT_EQ(IntOption(fd, IPPROTO_TCP, TCP_KEEPIDLE), c.keep_alive.idle_s) << c.name;
    EXPECT_EQ(IntOption(fd, IPPROTO_TCP, TCP_KEEPINTVL), c.keep_alive.interval_s) << c.name;
    EXPECT_EQ(IntOption(fd, IPPROTO_TCP, TCP_USER_TIMEOUT), c.user_timeout_ms) << c.name;
    // Writes wait (the connect ran on a loop, which makes descriptors non-blocking); a program
    // the gateway might start does not inherit the link.
    EXPECT_EQ(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0) << c.name;
    EXPECT_EQ(::fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC) << c.name;
  }
}

// The failures the broker shares are in the mqtt tests' table; these are the device link's own.
TEST(TcpLink, ConnectFailuresSayWhere) {
  int closed_port;
  {
    Listener l;
    // Copied out before the brace closes the listener, which leaves a port that refuses
    // connections.
    closed_port = l.port;
  }
  struct Case {
    std::string host;
    // Wide enough to carry out-of-range ports unchanged: cut to 16 bits, 70000 would become 4464
    // and look valid.
    std::int64_t port;
    std::string error;
  } cases[] = {
      {"127.0.0.1", closed_port,
       "dial tcp 127.0.0.1:" + std::to_string(closed_port) + ": connect: connection refused"},
      {"127.0.0.1", 70000, "dial tcp 127.0.0.1:70000: invalid port"},
      {"127.0.0.1", -1, "dial tcp 127.0.0.1:-1: invalid port"},
      {"no-such-host.invalid", 5001,
       "dial tcp no-such-host.invalid:5001: lookup no-such-host.invalid: no such host"},
  };
  for (const auto& c : cases) {
    std::string error;
    EXPECT_FALSE(base::TcpLink::Connect(c.host, c.port, {15, 15}, error));
    EXPECT_EQ(error, c.error);
  }
}

// Writes until the peer's close has come back as an error (the first writes may still be taken).
bool WriteFails(base::TcpLink& link, std::string& error) {
  std::vector<std::uint8_t> frame(64, 7);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    if (!link.Write(frame, error)) return true;
    // Gives the peer's reset time to arrive: the local kernel can accept a write before it learns
    // that the other end is gone.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

TEST(TcpLink, WriteToClosedPeerIsAnErrorNotSigpipe) {
  Listener listener;
  std::string error;
  auto link = base::TcpLink::Connect("127.0.0.1", listener.port, {15, 15}, error);
  ASSERT_TRUE(link);
  listener.Accept().reset();
  ASSERT_TRUE(WriteFails(*link, error));
  // Compares the prefix only, since the reason after it can be a reset or a broken pipe.
  EXPECT_EQ(error.rfind("write to 127.0.0.1:" + std::to_string(listener.port) + ": ", 0), 0u)
      << error;
}

TEST(TcpLink, ShutdownEndsABlockedReadButKeepsTheDescriptor) {
  Listener listener;
  std::string error;
  auto link = base::TcpLink::Connect("127.0.0.1", listener.port, {15, 15}, error);
  ASSERT_TRUE(link);
  base::Fd peer = listener.Accept();
  // More than the 16-byte buffer could yield, so a 0 later must come from recv. It is read only
  // after the join, which keeps the two threads from racing.
  ssize_t n = 99;
  std::thread reader([&] {
    std::uint8_t buf[16];
    n = ::recv(link->fd(), buf, sizeof buf, 0);
  });
  // If the reader is late, its recv still returns 0 after the shutdown, so the result does not
  // depend on this pause.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // most likely blocked by now
  link->Shutdown();
  reader.join();
  EXPECT_EQ(n, 0) << "the read sees the end of the stream";
  // Still this link's socket, so no other file can take its number.
  EXPECT_TRUE(IsOpen(link->fd()));
  sockaddr_in name{};
  socklen_t len = sizeof name;
  // Stricter than IsOpen: it fails on a descriptor that is not a socket.
  EXPECT_EQ(::getsockname(link->fd(), reinterpret_cast<sockaddr*>(&name), &len), 0);
  EXPECT_FALSE(link->Write(std::vector<std::uint8_t>{1}, error));
  EXPECT_EQ(error, "write to 127.0.0.1:" + std::to_string(listener.port) + ": broken pipe");
  link->Shutdown();  // twice is harmless
  std::uint8_t byte;
  EXPECT_EQ(::recv(peer.get(), &byte, 1, 0), 0) << "the peer sees the end too";
}

}  // namespace
