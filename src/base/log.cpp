#include "base/log.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>

namespace base {
namespace {

void WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nothing sensible is left to report a failed log write to
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

template <typename T>
std::string List(std::span<const T> values, char separator = ' ') {
  std::string out = "[";
  char digits[24];
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i) out += separator;
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, values[i]);
    out.append(digits, end);
  }
  out += ']';
  return out;
}

}  // namespace

void LogLine(std::string_view line) {
  std::string text;
  text.reserve(line.size() + 1);
  text.append(line);
  text += '\n';
  WriteAll(STDOUT_FILENO, text);
}

std::string Items(std::initializer_list<std::string_view> items) {
  std::string out;
  bool first = true;
  for (std::string_view item : items) {
    if (!first) out += ' ';
    out.append(item);
    first = false;
  }
  return out;
}

std::string IntList(std::span<const std::int64_t> values) {
  return List(values);
}
std::string BracketList(std::span<const std::int64_t> values, char separator) {
  return List(values, separator);
}
std::string ByteList(std::span<const std::uint8_t> bytes) {
  return List(bytes);
}

void FatalStop(std::string_view log_line, std::string_view error, std::string_view task,
               std::string_view step) {
  if (!log_line.empty()) LogLine(log_line);
  std::string trace = "panic: ";
  trace.append(error);
  trace += "\n\ntask ";
  trace.append(task);
  trace += ":\n\t";
  trace.append(step);
  trace += '\n';
  WriteAll(STDERR_FILENO, trace);
  ::_exit(2);
}

}  // namespace base
