// Line log on standard output, and the ways the process ends: the fatal stop, the stop on an
// unexpected exception, the exit that yields to a shutdown in progress.
#pragma once

#include <exception>
#include <string_view>

namespace base {

// Writes one line (a newline is added) to standard output at once. Waits while stdout is not
// being read, also when the parent made stdout non-blocking. A closed stdout ends the process by
// SIGPIPE, as a shell expects.
void LogLine(std::string_view line);
// The same for text made of whole lines, each ending with a newline, in one write.
void LogText(std::string_view text);

// For a thread that must never wait for stdout (an event loop). Writes the text of whole lines
// at once, as far as stdout takes it now; returns true when all of it is out. On false stdout is
// full: the rest is kept, and LogResume() must be called (later, again until it returns true)
// before this thread logs anything else; lines of other threads wait behind the rest. Where
// stdout cannot be written without waiting (a regular file, for one), it waits and returns true.
bool LogTry(std::string_view text);
bool LogResume();

// Writes last_line and closes the log for good: every later line of any thread is dropped, and
// Exit and the fatal stops of other threads wait for the process to end instead. The caller then
// ends the process.
void CloseLog(std::string_view last_line);

// Ends the process with `status` at once. After CloseLog the process is already being ended by
// the thread that closed the log, with its own status: then this waits for that.
[[noreturn]] void Exit(int status);

// Ends the process after a failure it cannot go on from: prints log_line (unless empty, when the
// failure has printed its own line) on stdout, then on stderr "panic: " and the error, a blank
// line and a short trace (task and step), exit status 2. Allocates nothing.
[[noreturn]] void FatalStop(std::string_view log_line, std::string_view error,
                            std::string_view task, std::string_view step);

// The task this thread runs, for the trace of a fatal stop: "main", "receive". A string literal.
void SetTaskName(const char* task);
// The fatal stop for an exception that nobody expected (allocation failure included), with its
// text: "Fatal error: unexpected exception: out of memory (std::bad_alloc)" on stdout, then the
// trace of the fatal stop with the task of the thread; status 2.
[[noreturn]] void StopOnException(std::exception_ptr error, std::string_view step);
// Makes std::terminate, in any thread (an exception that leaves a thread, a noexcept function or
// a destructor), that fatal stop instead of an abort.
void StopOnTerminate();

}  // namespace base
