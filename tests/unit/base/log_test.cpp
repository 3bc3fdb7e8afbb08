#include "base/log.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

using ::testing::ExitedWithCode;

// In a death test's child: stdout goes where stderr goes, so that one pattern sees both streams
// in the order they were written.
void StdoutToStderr() {
  ::dup2(STDERR_FILENO, STDOUT_FILENO);
}

// In a death test's child: ends it with status 1 and the reason when a check fails.
void Require(bool ok, const std::string& what) {
  if (ok) return;
  std::string text = "check failed: " + what + "\n";
  (void)!::write(STDERR_FILENO, text.data(), text.size());
  ::_exit(1);
}

TEST(FatalStop, PrintsTheLineOnStdoutThenThePanicTraceAndExitsTwo) {
  EXPECT_EXIT(
      {
        StdoutToStderr();
        base::FatalStop("[MAIN] Not found file Error: boom", "boom", "main", "reading x");
      },
      ExitedWithCode(2),
      "^\\[MAIN\\] Not found file Error: boom\npanic: boom\n\ntask main:\n\treading x\n$");
  // An empty line: the failure printed its own, nothing more goes to stdout.
  EXPECT_EXIT(
      {
        StdoutToStderr();
        base::FatalStop("", "dial tcp x:1: refused", "main", "opening the device link");
      },
      ExitedWithCode(2),
      "^panic: dial tcp x:1: refused\n\ntask main:\n\topening the device link\n$");
}

TEST(CloseLog, NothingIsPrintedAfterTheLastLineAndTheCloserChoosesTheStatus) {
  EXPECT_EXIT(
      {
        StdoutToStderr();
        base::LogLine("before");
        base::CloseLog("[MAIN] Interrupt, exit.");
        base::LogLine("after");
        base::LogText("after\n");
        Require(base::LogTry("after\n"), "LogTry on a closed log");
        // Another thread that would end the process, with its own line, waits instead.
        std::atomic<int> started{0};
        std::thread([&] {
          ++started;
          base::FatalStop("fatal line", "boom", "receive", "x");
        }).detach();
        std::thread([&] {
          ++started;
          base::Exit(1);
        }).detach();
        while (started.load() < 2) std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        base::CloseLog("closed twice");
        ::_exit(0);
      },
      ExitedWithCode(0), "^before\n\\[MAIN\\] Interrupt, exit.\n$");
}

TEST(Exit, EndsWithTheStatusWhileTheLogIsOpen) {
  EXPECT_EXIT(
      {
        StdoutToStderr();
        base::LogLine("Error:  EOF");
        base::Exit(1);
      },
      ExitedWithCode(1), "^Error:  EOF\n$");
}

// Reads what the pipe holds now (the read end is non-blocking).
std::string Drain(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

// stdout is a pipe of one page that nobody reads, until the test reads it. Runs in a child
// process (the log looks at stdout once); ends it with status 0 when every check holds.
void FullPipeScenario() {
  ::alarm(30);  // a write that blocks after all ends the child instead of hanging the test
  int p[2];
  Require(::pipe2(p, O_CLOEXEC) == 0, "pipe");
  const int pipe_size = ::fcntl(p[1], F_SETPIPE_SZ, 4096);
  Require(pipe_size > 0, "pipe size");
  ::dup2(p[1], STDOUT_FILENO);
  ::close(p[1]);
  ::fcntl(p[0], F_SETFL, O_NONBLOCK);

  Require(base::LogTry("first\nsecond\n"), "a short text that fits");
  Require(Drain(p[0]) == "first\nsecond\n", "the short text");

  std::string text;
  for (int i = 0; text.size() < 3u * static_cast<unsigned>(pipe_size); ++i) {
    text += "line " + std::to_string(i) + "\n";
  }
  Require(!base::LogTry(text), "a text larger than the pipe must not be taken whole");
  Require(!base::LogResume(), "nobody read: still blocked");
  // stdout itself stays blocking: only the log's own descriptor of the pipe is not.
  Require((::fcntl(STDOUT_FILENO, F_GETFL) & O_NONBLOCK) == 0, "stdout left blocking");

  std::string got = Drain(p[0]);
  while (!base::LogResume()) got += Drain(p[0]);
  got += Drain(p[0]);
  Require(got == text, "the text whole and in order");

  // A line of another thread waits behind a kept rest and never splits it.
  Require(!base::LogTry(text), "blocked again");
  std::thread other([] { base::LogLine("[MAIN] Interrupt, exit."); });
  got.clear();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (got.size() < text.size() + 24) {
    Require(std::chrono::steady_clock::now() < deadline, "the other line within 30 s");
    pollfd in{p[0], POLLIN, 0};
    ::poll(&in, 1, 1000);
    got += Drain(p[0]);
  }
  other.join();
  Require(got == text + "[MAIN] Interrupt, exit.\n", "the rest first, then the other line");
  Require(base::LogResume(), "the other thread wrote the rest");
  ::_exit(0);
}

TEST(LogTry, AFullPipeKeepsTheRestAndNeverBlocks) {
  EXPECT_EXIT(FullPipeScenario(), ExitedWithCode(0), "^$");
}

TEST(StopOnException, SaysWhatHappenedAndExitsTwo) {
  struct Case {
    const char* name;
    std::exception_ptr error;
    std::string text;
  } cases[] = {
      {"a standard exception", std::make_exception_ptr(std::runtime_error("boom")), "boom"},
      {"allocation failure", std::make_exception_ptr(std::bad_alloc()),
       "out of memory \\(std::bad_alloc\\)"},
      {"not an exception class", std::make_exception_ptr(42), "an exception of unknown type"},
      {"no exception", nullptr, "std::terminate called without an exception"},
  };
  for (const auto& c : cases) {
    EXPECT_EXIT(
        {
          StdoutToStderr();
          base::SetTaskName("receive");
          base::StopOnException(c.error, "running the event loop");
        },
        ExitedWithCode(2),
        "^Fatal error: unexpected exception: " + c.text + "\npanic: unexpected exception: " +
            c.text + "\n\ntask receive:\n\trunning the event loop\n$")
        << c.name;
  }
}

TEST(StopOnTerminate, AnExceptionThatLeavesAThreadIsAFatalStop) {
  base::StopOnTerminate();
  EXPECT_EXIT(
      {
        StdoutToStderr();
        std::thread([] {
          base::SetTaskName("receive");
          throw std::bad_alloc();
        }).join();
      },
      ExitedWithCode(2),
      "^Fatal error: unexpected exception: out of memory \\(std::bad_alloc\\)\npanic: unexpected "
      "exception: out of memory \\(std::bad_alloc\\)\n\ntask receive:\n\tan exception that "
      "nobody caught\n$");
  EXPECT_EXIT(
      {
        StdoutToStderr();
        base::SetTaskName("main");
        try {
          throw std::logic_error("broken rule");
        } catch (...) {
          std::terminate();  // what a noexcept function or a destructor does with it
        }
      },
      ExitedWithCode(2),
      "^Fatal error: unexpected exception: broken rule\npanic: unexpected exception: broken "
      "rule\n\ntask main:\n\tan exception that nobody caught\n$");
}

}  // namespace
