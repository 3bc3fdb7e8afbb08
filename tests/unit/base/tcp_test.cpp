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
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd.get(), 4), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  base::Fd Accept() { return base::Fd(::accept(fd.get(), nullptr, nullptr)); }
};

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
  c.reset();
  EXPECT_TRUE(IsOpen(raw)) << "released: no longer owned";
  { base::Fd d(raw); }
  EXPECT_FALSE(IsOpen(raw));
}

int IntOption(int fd, int level, int name) {
  int v = -1;
  socklen_t len = sizeof v;
  ::getsockopt(fd, level, name, &v, &len);
  return v;
}

TEST(TcpLink, ConnectsWithNoDelayAndKeepAliveAndCarriesBytes) {
  Listener listener;
  std::string error;
  auto link = base::TcpLink::Connect("127.0.0.1", listener.port, {15, 15}, error);
  ASSERT_TRUE(link) << error;
  base::Fd peer = listener.Accept();
  ASSERT_GE(peer.get(), 0);

  std::vector<std::uint8_t> out{1, 2, 3, 4};
  ASSERT_TRUE(link->Write(out, error)) << error;
  std::uint8_t in[8];
  ASSERT_EQ(::recv(peer.get(), in, 4, MSG_WAITALL), 4);
  EXPECT_EQ(std::vector<std::uint8_t>(in, in + 4), out);
  ASSERT_EQ(::send(peer.get(), "xyz", 3, 0), 3);
  std::vector<std::uint8_t> buf(16);
  EXPECT_EQ(link->Read(buf, error), 3u);
  peer.reset();
  EXPECT_EQ(link->Read(buf, error), 0u);
  EXPECT_EQ(error, "EOF");
}

TEST(TcpLink, SocketOptions) {
  Listener listener;
  std::string error;
  auto link = base::TcpLink::Connect("localhost", listener.port, {15, 15}, error);
  ASSERT_TRUE(link) << error;
  // The descriptor is private; check through a second link made the same way is not possible,
  // so look at the process's newest socket: the one the link owns.
  int fd = -1;
  for (int i = 3; i < 1024; ++i) {
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    if (::getpeername(i, reinterpret_cast<sockaddr*>(&peer), &len) == 0 &&
        ntohs(peer.sin_port) == listener.port) {
      fd = i;
    }
  }
  ASSERT_GE(fd, 0);
  EXPECT_EQ(IntOption(fd, IPPROTO_TCP, TCP_NODELAY), 1);
  EXPECT_EQ(IntOption(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(IntOption(fd, IPPROTO_TCP, TCP_KEEPIDLE), 15);
  EXPECT_EQ(IntOption(fd, IPPROTO_TCP, TCP_KEEPINTVL), 15);
}

TEST(TcpLink, ConnectFailuresSayWhere) {
  int closed_port;
  {
    Listener l;
    closed_port = l.port;
  }
  struct Case {
    std::string host;
    std::int64_t port;
    std::string error;
  } cases[] = {
      {"127.0.0.1", closed_port,
       "dial tcp 127.0.0.1:" + std::to_string(closed_port) + ": connect: connection refused"},
      {"127.0.0.1", 70000, "dial tcp 127.0.0.1:70000: invalid port"},
      {"127.0.0.1", -1, "dial tcp 127.0.0.1:-1: invalid port"},
      {"no-such-host.invalid", 5001,
       "dial tcp no-such-host.invalid:5001: lookup no-such-host.invalid: "},
  };
  for (const auto& c : cases) {
    std::string error;
    EXPECT_FALSE(base::TcpLink::Connect(c.host, c.port, {15, 15}, error));
    EXPECT_EQ(error.substr(0, c.error.size()), c.error) << error;
  }
}

TEST(TcpLink, WriteToClosedPeerIsAnErrorNotSigpipe) {
  Listener listener;
  std::string error;
  auto link = base::TcpLink::Connect("127.0.0.1", listener.port, {15, 15}, error);
  ASSERT_TRUE(link);
  listener.Accept().reset();
  std::vector<std::uint8_t> frame(64, 7);
  bool failed = false;
  for (int i = 0; i < 50 && !failed; ++i) {
    failed = !link->Write(frame, error);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(failed);
  EXPECT_EQ(error.rfind("write to 127.0.0.1:" + std::to_string(listener.port) + ": ", 0), 0u)
      << error;
}

TEST(TcpLink, CloseWakesABlockedReader) {
  Listener listener;
  std::string error;
  auto link = base::TcpLink::Connect("127.0.0.1", listener.port, {15, 15}, error);
  ASSERT_TRUE(link);
  base::Fd peer = listener.Accept();
  std::size_t n = 99;
  std::thread reader([&] {
    std::vector<std::uint8_t> buf(16);
    std::string e;
    n = link->Read(buf, e);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  link->Close();
  reader.join();
  EXPECT_EQ(n, 0u);
}

}  // namespace
