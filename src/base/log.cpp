#include "base/log.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

namespace base {
namespace {

// How LogTry writes without waiting.
enum class Mode {
  kUnknown,  // not looked at yet
  kWaiting,  // no way to write without waiting: plain writes to stdout
  kSocket,   // stdout is a socket: send with MSG_DONTWAIT
  kOwnFile,  // a pipe or a terminal, opened again without blocking
};

struct Output {
  // Recursive: a fatal stop may come from inside a log call of the same thread.
  std::recursive_mutex mu;
  bool closed = false;
  Mode mode = Mode::kUnknown;
  // A descriptor of our own for stdout's pipe or terminal, non-blocking. Its own open file
  // description: setting O_NONBLOCK on stdout itself would change it for every process that
  // shares it (the shell, stderr redirected to the same pipe).
  int own_fd = -1;
  std::string rest;  // taken by LogTry, not written yet
};

Output& Out() {
  static Output* out = new Output;  // never destroyed: threads may log while the process ends
  return *out;
}

thread_local const char* t_task = "thread";

// After a write failed with errno: whether to write again, having waited for room when the
// descriptor is full. stdout's file description is shared with the parent, which may have made
// it non-blocking: a full pipe then gives EAGAIN instead of waiting, and the text must not be
// lost for that. Any other failure drops the text, since nothing sensible is left to report a
// failed log write to.
bool RetryAfter(int fd, int error) {
  if (error == EINTR) return true;
  if (error != EAGAIN && error != EWOULDBLOCK) return false;
  pollfd p{fd, POLLOUT, 0};
  while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
  }
  return true;  // a reader that went away makes the next write fail (or raise SIGPIPE)
}

// Writes everything, waiting as long as it takes.
void WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (RetryAfter(fd, errno)) continue;
      return;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

void WriteAllV(int fd, iovec* iov, int count) {
  while (count > 0) {
    ssize_t n = ::writev(fd, iov, count);
    if (n < 0) {
      if (RetryAfter(fd, errno)) continue;
      return;
    }
    auto done = static_cast<std::size_t>(n);
    while (count > 0 && done >= iov->iov_len) {
      done -= iov->iov_len;
      ++iov;
      --count;
    }
    if (count > 0) {
      iov->iov_base = static_cast<char*>(iov->iov_base) + done;
      iov->iov_len -= done;
    }
  }
}

iovec Piece(std::string_view text) {
  return {const_cast<char*>(text.data()), text.size()};
}

void FindMode(Output& out) {
  out.mode = Mode::kWaiting;
  struct stat st {};
  if (::fstat(STDOUT_FILENO, &st) != 0) return;
  if (S_ISSOCK(st.st_mode)) {
    out.mode = Mode::kSocket;
    return;
  }
  if (!S_ISFIFO(st.st_mode) && !(S_ISCHR(st.st_mode) && ::isatty(STDOUT_FILENO))) return;
  int fd = ::open("/proc/self/fd/1", O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return;
  struct stat own {};
  if (::fstat(fd, &own) != 0 || own.st_dev != st.st_dev || own.st_ino != st.st_ino) {
    ::close(fd);
    return;
  }
  out.own_fd = fd;
  out.mode = Mode::kOwnFile;
}

// Writes as much as stdout takes now; returns the count written. A failure other than a full
// stdout drops the text (counts it as written), as WriteAll does.
std::size_t WriteNow(Output& out, std::string_view text) {
  if (out.mode == Mode::kUnknown) FindMode(out);
  std::size_t done = 0;
  while (done < text.size()) {
    const char* rest = text.data() + done;
    const std::size_t size = text.size() - done;
    // kWaiting blocks as stdout does, unless its parent made it non-blocking: then a full stdout
    // is left to the caller, as with a descriptor of our own.
    ssize_t n = out.mode == Mode::kSocket    ? ::send(STDOUT_FILENO, rest, size, MSG_DONTWAIT)
                : out.mode == Mode::kOwnFile ? ::write(out.own_fd, rest, size)
                                             : ::write(STDOUT_FILENO, rest, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return done;
      return text.size();
    }
    done += static_cast<std::size_t>(n);
  }
  return done;
}

// With the lock held: what an earlier LogTry left goes out first, so that lines never mix.
void FlushRest(Output& out) {
  if (out.rest.empty()) return;
  WriteAll(STDOUT_FILENO, out.rest);
  out.rest.clear();
}

[[noreturn]] void WaitForTheEnd() {
  for (;;) ::pause();
}

}  // namespace

void LogText(std::string_view text) {
  Output& out = Out();
  std::lock_guard lock(out.mu);
  if (out.closed) return;
  FlushRest(out);
  WriteAll(STDOUT_FILENO, text);
}

void LogLine(std::string_view line) {
  Output& out = Out();
  std::lock_guard lock(out.mu);
  if (out.closed) return;
  FlushRest(out);
  iovec pieces[] = {Piece(line), Piece("\n")};
  WriteAllV(STDOUT_FILENO, pieces, 2);
}

bool LogTry(std::string_view text) {
  Output& out = Out();
  std::lock_guard lock(out.mu);
  if (out.closed) return true;
  if (!out.rest.empty()) {
    out.rest.append(text);
    return false;
  }
  std::size_t done = WriteNow(out, text);
  if (done == text.size()) return true;
  out.rest.assign(text.substr(done));
  return false;
}

bool LogResume() {
  Output& out = Out();
  std::lock_guard lock(out.mu);
  if (out.closed) {
    out.rest.clear();
    return true;
  }
  if (out.rest.empty()) return true;
  out.rest.erase(0, WriteNow(out, out.rest));
  return out.rest.empty();
}

void CloseLog(std::string_view last_line) {
  Output& out = Out();
  std::lock_guard lock(out.mu);
  if (out.closed) return;
  FlushRest(out);
  iovec pieces[] = {Piece(last_line), Piece("\n")};
  WriteAllV(STDOUT_FILENO, pieces, 2);
  out.closed = true;
}

void Exit(int status) {
  Output& out = Out();
  out.mu.lock();  // held until the process has ended: nobody closes the log meanwhile
  if (out.closed) {
    out.mu.unlock();
    WaitForTheEnd();
  }
  ::_exit(status);
}

void FatalStop(std::string_view log_line, std::string_view error, std::string_view task,
               std::string_view step) {
  Output& out = Out();
  out.mu.lock();
  if (out.closed) {
    out.mu.unlock();
    WaitForTheEnd();
  }
  FlushRest(out);
  if (!log_line.empty()) {
    iovec line[] = {Piece(log_line), Piece("\n")};
    WriteAllV(STDOUT_FILENO, line, 2);
  }
  iovec trace[] = {Piece("panic: "), Piece(error), Piece("\n\ntask "), Piece(task),
                   Piece(":\n\t"),   Piece(step),  Piece("\n")};
  WriteAllV(STDERR_FILENO, trace, 7);
  ::_exit(2);
}

void SetTaskName(const char* task) {
  t_task = task;
}

void StopOnException(std::exception_ptr error, std::string_view step) {
  // No allocation from here on: the exception may be an allocation failure.
  const char* what = "std::terminate called without an exception";
  if (error) {
    try {
      std::rethrow_exception(error);
    } catch (const std::bad_alloc&) {
      what = "out of memory (std::bad_alloc)";
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
      what = "an exception of unknown type";
    }
  }
  static constexpr std::string_view kPrefix = "unexpected exception: ";
  char text[512];
  std::size_t n = kPrefix.copy(text, sizeof text);
  std::size_t what_len = std::min(std::strlen(what), sizeof text - n);
  std::memcpy(text + n, what, what_len);
  const std::string_view description(text, n + what_len);
  static constexpr std::string_view kLinePrefix = "Fatal error: ";
  char line[sizeof text + kLinePrefix.size()];
  kLinePrefix.copy(line, kLinePrefix.size());
  std::memcpy(line + kLinePrefix.size(), text, description.size());
  FatalStop(std::string_view(line, kLinePrefix.size() + description.size()), description, t_task,
            step);
}

void StopOnTerminate() {
  std::set_terminate(
      [] { StopOnException(std::current_exception(), "an exception that nobody caught"); });
}

}  // namespace base
