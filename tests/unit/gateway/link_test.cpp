// The device link's options and the loop's stdout: what keeps the road alive when a peer or the
// reader of the log stops.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "base/fd.h"
#include "socket.h"

namespace {

using namespace std::chrono_literals;

int IntOption(int fd, int level, int name) {
  int v = -1;
  socklen_t len = sizeof v;
  ::getsockopt(fd, level, name, &v, &len);
  return v;
}

TEST(ConnectedSocekt, NoDelayKeepAliveAndTheDeadLinkLimit) {
  base::Fd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(listener.get(), 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&a), &len);

  auto link = ConnectedSocekt("127.0.0.1", ntohs(a.sin_port));
  ASSERT_TRUE(link);
  EXPECT_EQ(IntOption(link->fd(), IPPROTO_TCP, TCP_NODELAY), 1);
  EXPECT_EQ(IntOption(link->fd(), SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(IntOption(link->fd(), IPPROTO_TCP, TCP_KEEPIDLE), 15);
  EXPECT_EQ(IntOption(link->fd(), IPPROTO_TCP, TCP_KEEPINTVL), 15);
  // The keep-alive's own verdict on an idle dead link: 15 s + 9 probes x 15 s.
  EXPECT_EQ(IntOption(link->fd(), IPPROTO_TCP, TCP_USER_TIMEOUT), 150'000);
}

TEST(ConnectedSocekt, AFailurePrintsTheLineAndGivesNoLink) {
  struct Case {
    std::string host;
    std::string error;  // also what the fatal stop shows on stderr
  } cases[] = {
      {"127.0.0.1", "dial tcp 127.0.0.1:70000: invalid port"},
      // The host as the settings file gives it: a newline must not forge a line.
      {"dev\n[MAIN] Interrupt, exit.\x1b",
       "dial tcp dev\\x0a[MAIN] Interrupt, exit.\\x1b:70000: invalid port"},
  };
  for (const Case& c : cases) {
    testing::internal::CaptureStdout();
    std::string error;
    auto link = ConnectedSocekt(c.host, 70000, &error);
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_FALSE(link);
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(printed, "Error connecting: " + c.error + "\n");
  }
}

// In a death test's child: ends it with status 1 and the reason when a check fails.
void Require(bool ok, const std::string& what) {
  if (ok) return;
  std::string text = "check failed: " + what + "\n";
  (void)!::write(STDERR_FILENO, text.data(), text.size());
  ::_exit(1);
}

std::string Drain(int fd) {
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, n);
  return out;
}

// stdout is a pipe of one page; the loop prints three pages while another task on the same loop
// (a timer, as the MQTT client's keep-alive is) must go on running, then reads the pipe. Runs in a
// child process, since the log looks at stdout once; exits 0 when every check holds.
void StalledStdoutScenario() {
  ::alarm(30);  // a write that blocks after all ends the child instead of hanging the test
  int p[2];
  Require(::pipe2(p, O_CLOEXEC) == 0, "pipe");
  Require(::fcntl(p[1], F_SETPIPE_SZ, 4096) > 0, "pipe size");
  ::dup2(p[1], STDOUT_FILENO);
  ::close(p[1]);
  ::fcntl(p[0], F_SETFL, O_NONBLOCK);
  std::string text;
  for (int i = 0; text.size() < 3 * 4096; ++i) text += "[DATA] [" + std::to_string(i) + "]\n";

  asio::io_context loop(1);
  bool printed = false;
  int ticks_while_stalled = 0;
  std::string got;
  asio::co_spawn(
      loop,
      [&]() -> asio::awaitable<void> {
        co_await PrintOnLoop(text);
        printed = true;
      },
      asio::detached);
  asio::co_spawn(
      loop,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer timer(loop);
        for (int i = 0; i < 5; ++i) {
          timer.expires_after(5ms);
          co_await timer.async_wait(asio::use_awaitable);
          if (!printed) ++ticks_while_stalled;
        }
        // The reader comes back.
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (!printed && std::chrono::steady_clock::now() < deadline) {
          got += Drain(p[0]);
          timer.expires_after(1ms);
          co_await timer.async_wait(asio::use_awaitable);
        }
        got += Drain(p[0]);
      },
      asio::detached);
  loop.run();
  Require(ticks_while_stalled == 5, "the loop ran on while stdout was full");
  Require(printed, "the print ended once the pipe was read");
  Require(got == text, "the text whole and in order");
  ::_exit(0);
}

TEST(PrintOnLoop, AStdoutThatIsNotReadHoldsUpOnlyThePrintingTask) {
  EXPECT_EXIT(StalledStdoutScenario(), testing::ExitedWithCode(0), "^$");
}

}  // namespace
