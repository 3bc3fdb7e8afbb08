// Whole-file reading with error texts that name the operation and the path, and the escaping of
// file contents quoted in error texts.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace base {

// The system's message for an errno value, in lower case: "no such file or directory".
std::string SystemMessage(int error_number);

// The largest file ReadFile takes by default. Start-up files (settings, site identity, PEM
// certificates and keys) are a few KiB; anything near this size is not one of them.
constexpr std::size_t kMaxFileSize = 4 * 1024 * 1024;

// Reads the regular file at `path` whole and closes it. It never blocks in open (a FIFO or a
// device is refused, not waited on) and never reads more than `limit` bytes. On failure returns
// false, leaves `data` as it was and sets `error` to "open PATH: <message>" or
// "read PATH: <message>", e.g. "read ./config.json: not a regular file (a FIFO)" or
// "read ./config.json: file too large (over 4 MiB)".
bool ReadFile(const std::string& path, std::string& data, std::string& error,
              std::size_t limit = kMaxFileSize);

// What tells that a file changed without reading it: its device, inode, size, modification and
// change times, or the error that stat gave. A file replaced (renamed over), rewritten or
// touched gets another stamp.
struct FileStamp {
  unsigned long long device = 0, inode = 0;
  long long size = 0, mtime_ns = 0, ctime_ns = 0;
  int error = 0;  // errno of a failed stat; then the rest is 0
  bool operator==(const FileStamp&) const = default;
};
FileStamp StampOf(const std::string& path);

// The length of the printable UTF-8 character that `text` begins with, or 0 when its first byte
// has to be escaped: a control character (C0, DEL, C1) or a byte that starts no well-formed
// UTF-8 sequence (overlong forms, surrogates and code points beyond U+10FFFF are not).
std::size_t PrintableCharLength(std::string_view text);

// `text` with every byte that is not part of a printable UTF-8 character written as \xNN (lower
// case hex), so that an error text quoting a file shows its bytes and nothing else reaches a log.
std::string PrintableText(std::string_view text);

}  // namespace base
