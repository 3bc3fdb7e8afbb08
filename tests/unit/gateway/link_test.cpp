// The device link's options and the loop's stdout: what keeps the road alive when a peer or the
// reader of the log stops.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "base/fd.h"
#include "frame_bytes.h"
#include "notify.h"
#include "protocol.h"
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

// A listener on 127.0.0.1 whose connections take at most about `receive_buffer` bytes before
// their window closes.
struct DeviceListener {
  explicit DeviceListener(int receive_buffer) {
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd.get(), 1);
    socklen_t len = sizeof a;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  base::Fd fd{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  int port = 0;
};

void WriteAllTo(int fd, const std::vector<std::uint8_t>& bytes) {
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    ASSERT_GT(n, 0);
    done += static_cast<std::size_t>(n);
  }
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
    lines.push_back(text.substr(at, end - at));
  }
  return lines;
}

// The device's heartbeat k carries 500 values of k, and is answered with the first 499: replies
// of 2024 bytes, so that a device that reads nothing fills every buffer on the way soon.
std::vector<std::uint8_t> Heartbeat(std::uint32_t k) {
  return DeviceFrame(CLASS_HEART_BEAT, 0, std::vector<std::uint32_t>(500, k));
}
std::vector<std::uint8_t> Reply(std::uint32_t k) {
  return BuildPacket(Packet{CLASS_HEART_BEAT, 0, std::vector<std::int64_t>(499, k)});
}

// What the device got: the heartbeats whose replies came, each whole, in order, as far as the
// bytes go (the last may be cut where the link's buffers ended).
std::vector<std::uint32_t> RepliesIn(const std::vector<std::uint8_t>& got, std::uint32_t count) {
  std::vector<std::uint32_t> answered;
  std::size_t at = 0;
  for (std::uint32_t k = 0; k < count && at < got.size(); ++k) {
    const auto reply = Reply(k);
    const std::size_t n = std::min(reply.size(), got.size() - at);
    if (!std::equal(reply.begin(), reply.begin() + n, got.begin() + at)) continue;  // dropped
    answered.push_back(k);
    at += n;
  }
  EXPECT_EQ(at, got.size()) << "bytes that are not whole replies in order";
  return answered;
}

// A device that goes on sending heartbeats and data frames but stops reading: the gateway reads
// and publishes every frame, queues what the link does not take, drops what does not fit with
// one line, and says so in its status. Then either the device takes nothing for the verdict
// time, and the link ends with the verdict; or it reads again, and the road goes on.
TEST(ReceiveLoop, ADeviceThatStopsReadingIsReadOnAndJudged) {
  for (const bool reads_again : {false, true}) {
    SCOPED_TRACE(reads_again ? "the device reads again" : "the device never reads again");
    constexpr std::uint32_t kFrames = 60;
    const ReplyLimits limits{.backlog = 8192,
                             .verdict = std::chrono::milliseconds(3000),
                             .not_reading = std::chrono::milliseconds(300),
                             .look = std::chrono::milliseconds(50)};
    DeviceListener listener(4096);
    auto link = ConnectedSocekt("127.0.0.1", listener.port);
    ASSERT_TRUE(link);
    const int send_buffer = 4096;  // the gateway's system buffer: small, and no autotuning
    ::setsockopt(link->fd(), SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer);
    base::Fd device(::accept4(listener.fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_TRUE(device);

    asio::io_context loop(1);
    mqtt::Options options;  // never connected: every publish fails at once, "not Connected"
    options.host = "127.0.0.1";
    options.port = 1;
    cli = std::make_unique<mqtt::Client>(loop.get_executor(), options);
    auto notifier =
        std::make_shared<ServiceNotifier>(loop.get_executor(), link->peer(), "broker.test:8883");
    std::atomic<bool> not_reading_seen{false}, reading_again{false}, ended{false};
    std::vector<std::uint8_t> got;  // what the device read
    std::thread dev([&] {
      for (std::uint32_t k = 0; k < kFrames; ++k) {
        WriteAllTo(device.get(), Heartbeat(k));
        WriteAllTo(device.get(), DeviceFrame(CLASS_DATA, 0, {k, 0}));
      }
      if (!reads_again) return;
      while (!not_reading_seen) std::this_thread::yield();
      // Reads everything, until the gateway has seen it take all, then ends the link.
      std::uint8_t buf[4096];
      while (!reading_again || ::recv(device.get(), buf, 1, MSG_PEEK | MSG_DONTWAIT) > 0) {
        const ssize_t n = ::recv(device.get(), buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) got.insert(got.end(), buf, buf + n);
        if (n <= 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      ::shutdown(device.get(), SHUT_WR);
    });
    testing::internal::CaptureStdout();
    const auto started = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point finished;
    asio::co_spawn(
        loop,
        [&]() -> asio::awaitable<void> {
          co_await ReceiveLoop(*link, "svc/P100/A-17/app/app-9/data", notifier, limits);
          finished = std::chrono::steady_clock::now();
          ended = true;
        },
        asio::detached);
    asio::co_spawn(
        loop,
        [&]() -> asio::awaitable<void> {
          asio::steady_timer timer(co_await asio::this_coro::executor);
          while (!ended) {
            if (notifier->status().not_reading) not_reading_seen = true;
            if (not_reading_seen && !notifier->status().not_reading) reading_again = true;
            timer.expires_after(std::chrono::milliseconds(5));
            co_await timer.async_wait(asio::use_awaitable);
          }
        },
        asio::detached);
    // A receive loop that never ends on its own fails here instead of hanging the test.
    loop.run_for(std::chrono::seconds(60));
    const std::string printed = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(ended) << printed;
    dev.join();
    cli.reset();
    const auto lines = Lines(printed);

    // Every frame read and published, in order, whatever became of the replies.
    std::vector<std::string> data, want_data;
    for (const auto& l : lines) {
      if (l.rfind("[DATA] ", 0) == 0) data.push_back(l);
    }
    for (std::uint32_t k = 0; k < kFrames; ++k)
      want_data.push_back("[DATA] [" + std::to_string(k) + "]");
    EXPECT_EQ(data, want_data) << printed;
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "[HEARTBEAT] Send heartbeat to ZVK's server."),
              kFrames);
    // One line for the whole episode of dropped replies.
    const std::string dropped = "[Send] Erorr:  write to " + link->peer() +
                                ": the device is not reading; heartbeat replies are dropped";
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.rfind("[Send] ", 0) == 0; }),
              1)
        << printed;
    EXPECT_EQ(std::count(lines.begin(), lines.end(), dropped), 1) << printed;
    EXPECT_TRUE(not_reading_seen);
    ASSERT_FALSE(lines.empty());
    if (reads_again) {
      EXPECT_EQ(lines.back(), "Error:  EOF");
      EXPECT_TRUE(reading_again) << "the status says the device reads again";
      // What the device got: whole replies in order, the dropped ones left out.
      const auto answered = RepliesIn(got, kFrames);
      EXPECT_GT(answered.size(), 2u);
      EXPECT_LT(answered.size(), kFrames);
      EXPECT_EQ(answered.front(), 0u);
    } else {
      const std::string verdict =
          "write to " + link->peer() + ": the device has taken nothing for 3 s";
      EXPECT_EQ(lines.back(), "Error:  " + verdict);
      EXPECT_EQ(notifier->status().link_error, verdict);
      EXPECT_GE(finished - started, limits.verdict);
      // What the device can still read is whole replies in order, cut at most at the end.
      std::uint8_t buf[4096];
      for (ssize_t n; (n = ::recv(device.get(), buf, sizeof buf, MSG_DONTWAIT)) > 0;) {
        got.insert(got.end(), buf, buf + n);
      }
      const auto answered = RepliesIn(got, kFrames);
      EXPECT_FALSE(answered.empty());
    }
  }
}

// Whether this program can start itself again. Under a user-mode emulator (qemu-user without
// a binfmt entry) it cannot: the kernel does not know the program's architecture.
bool CanRunItselfAgain() {
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDOUT_FILENO);
    ::dup2(null, STDERR_FILENO);
    char self[] = "/proc/self/exe";
    char list[] = "--gtest_list_tests";
    char* argv[] = {self, list, nullptr};
    ::execv(self, argv);
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(PrintOnLoop, AStdoutThatIsNotReadHoldsUpOnlyThePrintingTask) {
  // A child of its own, run afresh where it can be: the log looks at stdout once, and another
  // test of this binary may have made it look at a captured stdout already. Where it cannot
  // (under an emulator), a forked child, as ctest runs each case alone.
  if (CanRunItselfAgain()) GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(StalledStdoutScenario(), testing::ExitedWithCode(0), "^$");
}

}  // namespace
