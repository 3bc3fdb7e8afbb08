// The device's side of the frame protocol: 32-bit little-endian words, STX, length, device id,
// serial, class, command, values, ETX. Kept apart from the gateway's codec on purpose, so that a
// fault in one is caught by the other.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace devsim {

inline constexpr std::uint32_t kStx = 2;
inline constexpr std::uint32_t kEtx = 3;
inline constexpr std::uint32_t kHeaderLen = 20;  // bytes after the length word, without values
inline constexpr std::uint32_t kGatewayId = 5;   // what the gateway puts in words 2 and 3
inline constexpr std::uint32_t kGatewaySerial = 0;
inline constexpr std::uint32_t kClassData = 0x44;
inline constexpr std::uint32_t kClassSet = 0x53;
inline constexpr std::uint32_t kClassHeartbeat = 0x48;
// Largest frame whose whole length still fits one 16384-byte read of the gateway.
inline constexpr std::size_t kMaxValues = (16376 - kHeaderLen) / 4;

using Bytes = std::vector<std::uint8_t>;

struct Frame {
  std::uint32_t device_id = 0;
  std::uint32_t serial = 0;
  std::uint32_t cls = 0;
  std::uint32_t command = 0;
  std::vector<std::uint32_t> values;
};

// Appends the frame's bytes to out.
void Encode(const Frame& frame, Bytes& out);
Bytes Encode(const Frame& frame);

std::uint32_t WordAt(const Bytes& bytes, std::size_t offset);
std::string Hex(const std::uint8_t* data, std::size_t size);
inline std::string Hex(const Bytes& bytes) {
  return Hex(bytes.data(), bytes.size());
}

// Takes whole frames out of a byte stream by their length word. Bytes that cannot start a frame
// (no STX, impossible length) are skipped a word at a time and counted, so one bad frame does
// not put every later one out of step.
class FrameSplitter {
 public:
  void Feed(const std::uint8_t* data, std::size_t size);
  // The next whole frame's bytes, if one is complete.
  std::optional<Bytes> Next();
  // Bytes skipped since the last call, with a description of the first skip.
  std::size_t TakeSkipped(std::string& why);
  std::size_t Pending() const { return buffer_.size() - start_; }

 private:
  Bytes buffer_;
  std::size_t start_ = 0;
  std::size_t skipped_ = 0;
  std::string skip_reason_;
};

// Settings found in, or expected of, the configuration sequence. Values are as sent on the wire
// (low 32 bits); delay is the configured enable delay, the wire carries delay + 10.
struct Settings {
  std::optional<std::uint32_t> channel, delay, range, step;
};

// Parses "channel=1,delay=5,range=100,step=2" (any subset, in any order). Returns an error text
// or an empty string.
std::string ParseExpect(const std::string& text, Settings& out);

struct ConfigCheck {
  Settings received;
  std::vector<std::string> problems;  // each names the frame and the word
};

inline constexpr int kConfigFrames = 7;

// Checks the configuration sequence frame by frame: fixed words always, the settings against
// expect where it gives them (else the channel of frame 2 must recur in frames 5 and 6).
ConfigCheck CheckConfig(const std::vector<Bytes>& frames, const Settings& expect);

// "channel 1, enable delay 5 (sent 15), sample range 100, step 2"
std::string DescribeSettings(const Settings& s);

// What the gateway must send back for a heartbeat: the same class and command, its own device id
// and serial, and, when the command is 0, the values but the last (it decodes the words from 6
// up to the last two, and none for a non-zero command).
Bytes ExpectedReply(const Frame& heartbeat);

// First difference between two frames, by word, or an empty string when they are equal.
std::string FirstDifference(const Bytes& got, const Bytes& expected);

}  // namespace devsim
