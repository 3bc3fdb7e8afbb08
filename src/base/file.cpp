#include "base/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "base/fd.h"
#include "base/text.h"

namespace base {
namespace {

std::string SizeText(std::size_t bytes) {
  constexpr std::size_t kKiB = 1024, kMiB = 1024 * 1024;
  if (bytes >= kMiB && bytes % kMiB == 0) return std::to_string(bytes / kMiB) + " MiB";
  if (bytes >= kKiB && bytes % kKiB == 0) return std::to_string(bytes / kKiB) + " KiB";
  return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
}

const char* KindOf(mode_t mode) {
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "of an unknown kind";
}

}  // namespace

std::string SystemMessage(int error_number) {
  return LowerFirst(std::strerror(error_number));
}

FileStamp StampOf(const std::string& path) {
  FileStamp stamp;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    stamp.error = errno;
    return stamp;
  }
  auto ns = [](const timespec& t) {
    return static_cast<long long>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
  };
  stamp.device = st.st_dev;
  stamp.inode = st.st_ino;
  stamp.size = st.st_size;
  stamp.mtime_ns = ns(st.st_mtim);
  stamp.ctime_ns = ns(st.st_ctim);
  return stamp;
}

bool ReadFile(const std::string& path, std::string& data, std::string& error, std::size_t limit) {
  // The path may carry text from a file (a project code names the certificate files).
  const std::string shown = PrintableText(path);
  auto fail = [&](const char* operation, const std::string& what) {
    error = std::string(operation) + " " + shown + ": " + what;
    return false;
  };

  // O_NONBLOCK: opening a FIFO would otherwise wait for a writer, for ever and deaf to SIGINT.
  int raw;
  do {
    raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return fail("open", SystemMessage(errno));
  Fd fd(raw);

  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail("read", SystemMessage(errno));
  if (S_ISDIR(st.st_mode)) return fail("read", SystemMessage(EISDIR));
  // A device such as /dev/zero never ends; a FIFO may never deliver.
  if (!S_ISREG(st.st_mode))
    return fail("read", std::string("not a regular file (") + KindOf(st.st_mode) + ")");
  const std::string too_large = "file too large (over " + SizeText(limit) + ")";
  if (static_cast<std::uintmax_t>(st.st_size) > limit) return fail("read", too_large);
  // Reads of a regular file do not wait anyway; a file system that honoured the flag would
  // report EAGAIN instead of data.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);

  std::string content;
  content.reserve(static_cast<std::size_t>(st.st_size));
  char chunk[65536];
  for (;;) {
    // The size seen by fstat is no promise (a file that grows, /proc files of size 0): the
    // limit holds for what is actually read.
    // One byte more than the limit allows tells a file that is too large.
    const std::size_t left = limit - content.size();
    const ssize_t n =
        ::read(fd.get(), chunk, (left < sizeof chunk - 1 ? left : sizeof chunk - 1) + 1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("read", SystemMessage(errno));
    }
    if (n == 0) break;
    content.append(chunk, static_cast<std::size_t>(n));
    if (content.size() > limit) return fail("read", too_large);
  }
  data = std::move(content);
  return true;
}

std::size_t PrintableCharLength(std::string_view text) {
  if (text.empty()) return 0;
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return lead >= 0x20 && lead != 0x7F ? 1 : 0;
  std::size_t length;
  std::uint32_t code;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, code = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, code = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, code = lead & 0x07;
  } else {
    return 0;  // a continuation byte, or a lead byte only overlong or too large forms use
  }
  if (text.size() < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
    code = (code << 6) | (byte(i) & 0x3F);
  }
  static constexpr std::uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (code < kSmallest[length] || code > 0x10FFFF) return 0;  // overlong, or beyond Unicode
  if (code >= 0xD800 && code <= 0xDFFF) return 0;             // a surrogate
  if (code <= 0x9F) return 0;                                 // a C1 control character
  return length;
}

std::string PrintableText(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    std::size_t n = 0;  // a run of printable characters, appended at once
    while (n < text.size()) {
      const std::size_t c = PrintableCharLength(text.substr(n));
      if (c == 0) break;
      n += c;
    }
    if (n > 0) {
      out.append(text.substr(0, n));
    } else {
      const auto c = static_cast<unsigned char>(text[0]);
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
      n = 1;
    }
    text.remove_prefix(n);
  }
  return out;
}

}  // namespace base
