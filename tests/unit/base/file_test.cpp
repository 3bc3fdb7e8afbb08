/*
 * Runs base::ReadFile on real filesystem objects made in a private temporary directory, then
 * checks the text helpers PrintableText and SystemMessage on plain values. Each table row pairs an
 * input with the exact message or text expected, so a change of wording in the library shows up
 * here. ReadFile reports through its return value and two output strings, and the tests check
 * these together: success leaves the error empty, and failure gives a reason.
 */
#include "base/file.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/fd.h"
#include "support/files.h"

namespace {

namespace fs = std::filesystem;

// A fresh directory of its own per test, so that ctest -j runs never share a path.
class ReadFileTest : public ::testing::Test {
 protected:
  // Only builds the name and creates nothing, which lets a test ask for a path that does not
  // exist.
  std::string Path(const std::string& name) const { return dir_ / name; }
  // The unnamed stream dies at the end of its statement, so the bytes are flushed and the file
  // closed before the path is handed to ReadFile.
  std::string Write(const std::string& name, const std::string& content) const {
    std::ofstream(Path(name), std::ios::binary) << content;
    return Path(name);
  }

  testkit::TempDir dir_;
};

TEST_F(ReadFileTest, ReadsWholeFileWithNulBytes) {
  // The length is given because a constructor from a plain literal would stop at the NUL and leave
  // only "a".
  const std::string content("a\0b\nc", 5);
  std::string data, error;
  ASSERT_TRUE(base::ReadFile(Write("whole.bin", content), data, error)) << error;
  EXPECT_EQ(data, content);
}

TEST_F(ReadFileTest, RefusesWhatIsNotARegularFileWithoutWaiting) {
  // A FIFO without a writer would block a plain open for ever; /dev/zero would be read without
  // end. Each comes back at once with the reason.
  const std::string fifo = Path("config.json");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // ReadFile is expected to follow the link: the message names the link but describes the device
  // behind it.
  const std::string link = Path("zero.json");
  fs::create_symlink("/dev/zero", link);
  const std::string socket_path = Path("sock");
  // Binding creates the socket's file. Unlike the FIFO and the devices, a socket already fails in
  // open, so its expected message starts with "open", not "read".
  base::Fd listener(::socket(AF_UNIX, SOCK_STREAM, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Strictly less, because copy writes no terminator: the zeroed structure must keep at least one
  // NUL after the path.
  ASSERT_LT(socket_path.size(), sizeof address.sun_path);
  socket_path.copy(address.sun_path, socket_path.size());
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

  struct Case {
    std::string path;
    std::string error;
  } cases[] = {
      {Path("missing.json"), "open " + Path("missing.json") + ": no such file or directory"},
      {"/", "read /: is a directory"},
      {fifo, "read " + fifo + ": not a regular file (a FIFO)"},
      {"/dev/zero", "read /dev/zero: not a regular file (a character device)"},
      {link, "read " + link + ": not a regular file (a character device)"},
      {socket_path, "open " + socket_path + ": no such device or address"},
  };
  for (const auto& c : cases) {
    // The marker shows that a refused read leaves the caller's data as it was.
    std::string data = "untouched", error;
    EXPECT_FALSE(base::ReadFile(c.path, data, error)) << c.path;
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(data, "untouched") << c.path;
  }
}

TEST_F(ReadFileTest, FilesOverTheLimitAreRefused) {
  const std::string ten = Write("ten", "0123456789");
  // This file and the next differ by one byte, which pins the limit as inclusive: exactly
  // kMaxFileSize is read, one more is refused.
  const std::string at_limit = Write("at-limit", std::string(base::kMaxFileSize, ' '));
  const std::string over = Write("over", std::string(base::kMaxFileSize + 1, ' '));
  // Sparse: refused by its size, without reading 200 MB.
  const std::string huge = Path("huge");
  // resize_file needs an existing file, so an empty one is created first.
  std::ofstream(huge).close();
  fs::resize_file(huge, 200'000'000);

  struct Case {
    std::string path;
    std::size_t limit;
    std::string error;  // empty: read
  } cases[] = {
      {ten, 10, ""},
      {ten, 9, "read " + ten + ": file too large (over 9 bytes)"},
      {ten, 1, "read " + ten + ": file too large (over 1 byte)"},
      {at_limit, base::kMaxFileSize, ""},
      {over, base::kMaxFileSize, "read " + over + ": file too large (over 4 MiB)"},
      {huge, base::kMaxFileSize, "read " + huge + ": file too large (over 4 MiB)"},
      {huge, 2048, "read " + huge + ": file too large (over 2 KiB)"},
      // fstat gives 0 for this one; the limit holds for the bytes read.
      {"/proc/self/maps", 16, "read /proc/self/maps: file too large (over 16 bytes)"},
  };
  for (const auto& c : cases) {
    std::string data, error;
    const bool ok = base::ReadFile(c.path, data, error, c.limit);
    // An empty expected error stands for success, so the result has to agree with it in both
    // directions.
    EXPECT_EQ(ok, c.error.empty()) << c.path << " " << c.limit << ": " << error;
    EXPECT_EQ(error, c.error);
    if (ok) {
      EXPECT_EQ(data.size(), fs::file_size(c.path));
    }
  }
}

TEST_F(ReadFileTest, ErrorsShowThePathsBytesEscaped) {
  // A project code from a site file becomes part of a certificate's path.
  const std::string path = Path("P\n1\xff-private.pem");
  std::string data, error;
  EXPECT_FALSE(base::ReadFile(path, data, error));
  EXPECT_EQ(error, "open " + Path("P\\x0a1\\xff-private.pem") + ": no such file or directory");
}

// In a broken sequence each byte is escaped by itself: E2 82 followed by z gives \xe2\x82z, and
// the z survives. Valid encoding is not enough, as U+0085 is escaped while U+00A0 is kept. A
// backslash passes unchanged, so the result is for reading and cannot be decoded back reliably.
TEST(PrintableText, EscapesEveryByteThatIsNotPrintableUtf8) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  } cases[] = {
      {"ASCII, backslash and quotes kept", R"(a "b" \x c)", R"(a "b" \x c)"},
      {"two, three and four byte characters kept", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
       "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"no-break space and U+10FFFF kept", "\xC2\xA0\xF4\x8F\xBF\xBF", "\xC2\xA0\xF4\x8F\xBF\xBF"},
      {"invalid byte", "\"127.0.0.1\xFF", "\"127.0.0.1\\xff"},
      {"control characters", std::string("a\nb\tc\rd\0e\x7F", 10),
       "a\\x0ab\\x09c\\x0dd\\x00e\\x7f"},
      {"C1 control character", "a\xC2\x85z", "a\\xc2\\x85z"},
      {"lone continuation byte", "\x80", "\\x80"},
      {"sequence cut short", "\xE2\x82", "\\xe2\\x82"},
      {"sequence cut by ASCII", "\xE2\x82z", "\\xe2\\x82z"},
      {"overlong slash", "\xC0\xAF\xE0\x80\xAF", "\\xc0\\xaf\\xe0\\x80\\xaf"},
      {"surrogate", "\xED\xA0\x80", "\\xed\\xa0\\x80"},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80\xF5", "\\xf4\\x90\\x80\\x80\\xf5"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::PrintableText(c.in), c.out) << c.name;
  }
}

// The C library's English texts start with a capital; lower case lets them follow a prefix such as
// "open <path>: ".
TEST(SystemMessage, LowerCaseFirstLetter) {
  EXPECT_EQ(base::SystemMessage(ECONNREFUSED), "connection refused");
  EXPECT_EQ(base::SystemMessage(EPIPE), "broken pipe");
}

}  // namespace
