// Line log on standard output and the fatal stop.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

namespace base {

// Writes one line (a newline is added) to standard output at once, in one write, so lines of
// different threads never mix. A closed stdout ends the process by SIGPIPE, as a shell expects.
void LogLine(std::string_view line);

// Items joined by one blank each: Items({"Error: ", "EOF"}) is "Error:  EOF".
std::string Items(std::initializer_list<std::string_view> items);

// Decimal values separated by single blanks inside square brackets: [1 2 3], [] when empty.
std::string IntList(std::span<const std::int64_t> values);
// The same with another separator: BracketList(values, ',') is the JSON array [1,2,3].
std::string BracketList(std::span<const std::int64_t> values, char separator);
std::string ByteList(std::span<const std::uint8_t> bytes);

// Ends the process after a failure it cannot go on from: prints log_line (unless empty, when the
// failure has printed its own line) on stdout, then on
// stderr "panic: " and the error, a blank line and a short trace (task and step), exit status 2.
[[noreturn]] void FatalStop(std::string_view log_line, std::string_view error,
                            std::string_view task, std::string_view step);

}  // namespace base
