/*
 * Turns packets into the device's frames and back, and cuts each read into chunks for decoding.
 * Building and parsing go by word offset and keep no state, while Examine alone judges whether
 * bytes form a frame. FrameStream carries an unfinished frame from one read to the next. The
 * chunks it hands out are views into joined_ or the caller's buffer, so both must stay unchanged
 * until the chunks are decoded.
 */
#include "protocol.h"

namespace {

void PutWord(std::vector<std::uint8_t>& out, std::size_t offset, std::int64_t value) {
  auto v = static_cast<std::uint32_t>(value);  // low 32 bits
  out[offset] = static_cast<std::uint8_t>(v);
  out[offset + 1] = static_cast<std::uint8_t>(v >> 8);
  out[offset + 2] = static_cast<std::uint8_t>(v >> 16);
  out[offset + 3] = static_cast<std::uint8_t>(v >> 24);
}

// The little-endian word at `offset`; bytes at or beyond n count as zero.
std::uint32_t WordAt(const std::uint8_t* buffer, std::size_t n, std::size_t offset) {
  std::uint32_t word = 0;
  for (std::size_t i = 0; i < 4 && offset + i < n; ++i) {
    word |= static_cast<std::uint32_t>(buffer[offset + i]) << (8 * i);
  }
  return word;
}

enum class Shape { kFrame, kBeginning, kOther };

// How the bytes begin: a whole well-formed frame (size set), the beginning of one, or neither.
Shape Examine(std::span<const std::uint8_t> bytes, std::size_t& size) {
  const std::size_t n = bytes.size();
  // Compares only the bytes at hand, so a lone 02 already counts as a beginning.
  for (std::size_t i = 0; i < 4 && i < n; ++i) {
    if (bytes[i] != ((STX >> (8 * i)) & 0xFF)) return Shape::kOther;
  }
  if (n < 8) return Shape::kBeginning;
  const std::uint32_t l = WordAt(bytes.data(), n, 4);
  // The upper limit also keeps l + 8 below from overflowing and bounds what FrameStream can keep.
  if (l % 4 != 0 || l < HEADER_LEN || l > MAX_FRAME_L) return Shape::kOther;
  if (n < l + 8) return Shape::kBeginning;
  if (WordAt(bytes.data(), n, l + 4) != ETX) return Shape::kOther;
  size = l + 8;
  return Shape::kFrame;
}

}  // namespace

std::vector<std::uint8_t> BuildPacket(const Packet& packet) {
  std::vector<std::uint8_t> out;
  BuildPacket(packet, out);
  return out;
}

void BuildPacket(const Packet& packet, std::vector<std::uint8_t>& out) {
  const std::size_t l = HEADER_LEN + 4 * packet.Data.size();
  // The 8 covers words 0 and 1, which L leaves out: two values give L = 28, 36 bytes, with ETX at
  // offset 32.
  out.assign(l + 8, 0);
  PutWord(out, 0, STX);
  PutWord(out, 4, static_cast<std::int64_t>(l));
  PutWord(out, 8, DEVICE_ID);
  PutWord(out, 12, DEVICE_SERIAL);
  PutWord(out, 16, packet.Class);
  PutWord(out, 20, packet.Command);
  for (std::size_t i = 0; i < packet.Data.size(); ++i) PutWord(out, 24 + 4 * i, packet.Data[i]);
  PutWord(out, l + 4, ETX);
}

Packet Parsing(const std::uint8_t* buffer, std::size_t n) {
  Packet packet;
  Parsing(buffer, n, packet);
  return packet;
}

void Parsing(const std::uint8_t* buffer, std::size_t n, Packet& out) {
  const std::size_t words = (n + 3) / 4;
  out.Data.clear();
  if (words < 6) {
    out.Class = CLASS_NONE;
    out.Command = CLASS_NONE;
    return;
  }
  // The unsigned word is widened, so a received FF FF FF FF reads as 4294967295 and can't be
  // mistaken for CLASS_NONE.
  out.Class = WordAt(buffer, n, 16);
  out.Command = WordAt(buffer, n, 20);
  // Fewer than nine words leave no value to take, and words - 8 would wrap below eight. Ten words
  // give two values, words 6 and 7.
  if (out.Command != 0 || words < 9) return;
  out.Data.reserve(words - 8);
  for (std::size_t w = 6; w < words - 2; ++w) out.Data.push_back(WordAt(buffer, n, 4 * w));
}

const std::vector<std::span<const std::uint8_t>>& FrameStream::Take(
    std::span<const std::uint8_t> bytes) {
  chunks_.clear();
  if (kept_.empty()) {
    Split(bytes, false);
    return chunks_;
  }
  // A separate buffer is needed because Split may refill kept_ from a view of joined_.
  joined_.assign(kept_.begin(), kept_.end());
  joined_.insert(joined_.end(), bytes.begin(), bytes.end());
  const std::size_t kept_size = kept_.size();
  kept_.clear();
  std::size_t size = 0;
  switch (Examine(joined_, size)) {
    case Shape::kFrame:
      Split(joined_, true);
      break;
    case Shape::kBeginning:
      kept_.swap(joined_);  // still not complete
      break;
    case Shape::kOther:
      // Taken from joined_, as kept_ is already cleared and may be refilled by the Split that
      // follows.
      chunks_.push_back(std::span<const std::uint8_t>(joined_).first(kept_size));
      Split(bytes, false);
      break;
  }
  return chunks_;
}

void FrameStream::Split(std::span<const std::uint8_t> bytes, bool after_frame) {
  while (!bytes.empty()) {
    std::size_t size = 0;
    Shape shape = Examine(bytes, size);
    if (shape == Shape::kFrame) {
      chunks_.push_back(bytes.first(size));
      bytes = bytes.subspan(size);
      after_frame = true;
      continue;
    }
    // Without a frame before it, an incomplete beginning is handed out at once rather than held
    // back.
    if (shape == Shape::kBeginning && after_frame) {
      kept_.assign(bytes.begin(), bytes.end());
    } else {
      chunks_.push_back(bytes);
    }
    return;
  }
}
