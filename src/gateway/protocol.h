// The device's frame codec: frames of 32-bit little-endian words.
//
//   word 0  STX            word 4  class
//   word 1  L (bytes after this word, end marker included) = HEADER_LEN + 4 * values
//   word 2  DEVICE_ID      word 5  command
//   word 3  DEVICE_SERIAL  words 6 ..  values, then ETX
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

constexpr std::int64_t CLASS_DATA = 0x44;        // 'D': data frame from the device
constexpr std::int64_t CLASS_SET = 0x53;         // 'S': setting command to the device
constexpr std::int64_t CLASS_HEART_BEAT = 0x48;  // 'H': heartbeat

constexpr std::int64_t CMD_SYSTEM_RESET = 0x10;
constexpr std::int64_t CMD_AVG_ENABLE_DELAY = 0x30;
constexpr std::int64_t CMD_AVG_SAMPLE_RANGE = 0x31;
constexpr std::int64_t CMD_AVG_STEP = 0x32;
constexpr std::int64_t CMD_AVG_START = 0x33;
constexpr std::int64_t CMD_AVG_TIMER_TICK = 0x34;

constexpr std::uint32_t STX = 2;
constexpr std::uint32_t ETX = 3;
constexpr std::uint32_t HEADER_LEN = 20;
constexpr std::uint32_t DEVICE_ID = 5;
constexpr std::uint32_t DEVICE_SERIAL = 0;

// Class of a chunk too short to carry one (fewer than six words): matches no class constant.
constexpr std::int64_t CLASS_NONE = -1;

// Largest read of the device link, and so the largest frame: L + 8 <= 16384.
constexpr std::size_t RECEIVE_BUFFER_LEN = 16384;
constexpr std::uint32_t MAX_FRAME_L = RECEIVE_BUFFER_LEN - 8;

struct Packet {
  std::int64_t Class = 0;
  std::int64_t Command = 0;
  std::vector<std::int64_t> Data;  // empty when the frame carries no values
};

// The bytes of one frame. Every integer is stored as its low 32 bits (-1 as FF FF FF FF).
std::vector<std::uint8_t> BuildPacket(const Packet& packet);
// The same into `out`, which keeps its capacity from frame to frame.
void BuildPacket(const Packet& packet, std::vector<std::uint8_t>& out);

// Decodes a chunk of n bytes. Words are taken at offsets 0, 4, ... below n; a last partial word
// is completed with zero bytes, whatever the buffer holds beyond n: it is never read, so the
// buffer may be reused without being cleared. Class is word 4, command word 5; with command 0
// the values are words 6 up to but not including the last two words.
Packet Parsing(const std::uint8_t* buffer, std::size_t n);
// The same into `out`, whose Data keeps its capacity from frame to frame.
void Parsing(const std::uint8_t* buffer, std::size_t n, Packet& out);

// Takes frames from the device stream by their length word.
//
// When the bytes at hand begin with a well-formed frame (STX, an L that is a multiple of 4 between
// HEADER_LEN and MAX_FRAME_L, ETX at L + 4), that frame is a chunk of its own and the rest is
// looked at again. Bytes left after at least one such frame that begin like a frame but are not
// complete are kept and put in front of the next read; if the completed frame turns out not to be
// well-formed, the kept bytes are a chunk on their own and the new bytes are looked at afresh.
// Anything else is one chunk as it came.
class FrameStream {
 public:
  // The chunks to decode from one read, in order. They stay valid until the next call.
  const std::vector<std::span<const std::uint8_t>>& Take(std::span<const std::uint8_t> bytes);
  std::size_t kept() const { return kept_.size(); }

 private:
  void Split(std::span<const std::uint8_t> bytes, bool after_frame);

  std::vector<std::uint8_t> kept_;
  std::vector<std::uint8_t> joined_;
  std::vector<std::span<const std::uint8_t>> chunks_;
};
