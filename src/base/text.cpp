/*
 * Builds strings from items, numbers and messages. Both AppendList overloads go through one
 * template, and IntList and ByteList call them on an empty string with the default separator;
 * nothing here keeps state between calls.
 */
#include "base/text.h"

#include <charconv>

namespace base {
namespace {

template <typename T>
void Append(std::string& out, std::span<const T> values, char separator) {
  out += '[';
  char digits[24];  // the longest 64-bit value with its sign is 20 characters
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i) out += separator;
    // to_chars writes no terminating zero, so the length comes from result.ptr. A byte is
    // formatted as a number: 65 gives "65", not "A".
    auto result = std::to_chars(digits, digits + sizeof digits, values[i]);
    out.append(digits, result.ptr);
  }
  out += ']';
}

}  // namespace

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

void AppendList(std::string& out, std::span<const std::int64_t> values, char separator) {
  Append(out, values, separator);
}

void AppendList(std::string& out, std::span<const std::uint8_t> bytes, char separator) {
  Append(out, bytes, separator);
}

std::string IntList(std::span<const std::int64_t> values) {
  std::string out;
  AppendList(out, values);
  return out;
}

std::string ByteList(std::span<const std::uint8_t> bytes) {
  std::string out;
  AppendList(out, bytes);
  return out;
}

std::string LowerFirst(std::string text) {
  const auto upper = [&](std::size_t i) { return text[i] >= 'A' && text[i] <= 'Z'; };
  // Two capitals at the start count as an acronym, so "EOF" stays as it is; a lone "A" becomes
  // "a".
  if (!text.empty() && upper(0) && !(text.size() > 1 && upper(1))) text[0] += 'a' - 'A';
  return text;
}

}  // namespace base
