// Text formatting shared by the log lines and the payloads: items joined by blanks, lists of
// decimal values in square brackets.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

namespace base {

// Items joined by one blank each: Items({"Error: ", "EOF"}) is "Error:  EOF".
std::string Items(std::initializer_list<std::string_view> items);

// Appends the decimal values inside square brackets, separated by `separator`:
// [1 2 3] with a blank, the JSON array [1,2,3] with a comma, [] when there are none.
void AppendList(std::string& out, std::span<const std::int64_t> values, char separator = ' ');
void AppendList(std::string& out, std::span<const std::uint8_t> bytes, char separator = ' ');

// The same as a new string, with blanks.
std::string IntList(std::span<const std::int64_t> values);
std::string ByteList(std::span<const std::uint8_t> bytes);

// A system's or library's message as error texts quote it, with its first letter in lower case:
// "Connection refused" gives "connection refused". A leading acronym keeps its case ("EOF",
// "TLS handshake failed"), as does text that starts with no ASCII capital.
std::string LowerFirst(std::string text);

}  // namespace base
