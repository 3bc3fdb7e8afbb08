// The frame codec held against a second reading of the word rules (word_rules.h):
//  - Parsing of the input as one chunk gives the reference's class, command and values, and reads
//    nothing beyond the chunk (an exact-size copy, so ASan sees any overread);
//  - BuildPacket of a packet made from the input gives the reference frame, byte for byte, for
//    any 64-bit class, command and values (each cut to its low 32 bits);
//  - that frame decodes back to the packet's low 32 bits without the last value, the heartbeat
//    answer made of it is the reference frame again, and the frame stream takes it whole.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz_check.h"
#include "protocol.h"
#include "word_rules.h"

namespace {

std::int64_t Low32(std::int64_t v) {
  return static_cast<std::uint32_t>(v);
}

void CheckParsing(const std::vector<std::uint8_t>& chunk) {
  const Packet p = Parsing(chunk.data(), chunk.size());
  const word_rules::Reading r = word_rules::Read(chunk.data(), chunk.size());
  FUZZ_CHECK(p.Class == r.cls);
  FUZZ_CHECK(p.Command == r.command);
  FUZZ_CHECK(p.Data == r.values);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  CheckParsing(std::vector<std::uint8_t>(data, data + size));

  // A packet: class and command from the input (command 0, the case with values, half of the
  // time), a count of values, and the values, any 64-bit integers, taken from the rest of the
  // input over and over.
  FuzzedDataProvider in(data, size);
  Packet packet;
  packet.Class = in.ConsumeIntegral<std::int64_t>();
  packet.Command = in.ConsumeBool() ? 0 : in.ConsumeIntegral<std::int64_t>();
  // Up to 64 values: the codec has no other size limit than a read's (4089 values), which the
  // frame stream target covers.
  const std::size_t count = in.ConsumeIntegralInRange<std::size_t>(0, 64);
  std::vector<std::int64_t> pool;
  while (in.remaining_bytes() > 0) pool.push_back(in.ConsumeIntegral<std::int64_t>());
  for (std::size_t i = 0; i < count; ++i) {
    packet.Data.push_back(pool.empty() ? static_cast<std::int64_t>(i) : pool[i % pool.size()]);
  }

  const std::vector<std::uint8_t> frame = BuildPacket(packet);
  FUZZ_CHECK(frame == word_rules::Frame(packet.Class, packet.Command, packet.Data));
  CheckParsing(frame);

  // Decoded again, the frame gives back what it was made of, as 32-bit words; the values but
  // the last, which stands where a device frame has the word before ETX.
  const Packet back = Parsing(frame.data(), frame.size());
  FUZZ_CHECK(back.Class == Low32(packet.Class));
  FUZZ_CHECK(back.Command == Low32(packet.Command));
  std::vector<std::int64_t> shown;
  if (back.Command == 0) {
    for (std::size_t i = 0; i + 1 < packet.Data.size(); ++i) shown.push_back(Low32(packet.Data[i]));
  }
  FUZZ_CHECK(back.Data == shown);
  // The heartbeat answer to it.
  FUZZ_CHECK(BuildPacket(back) == word_rules::Frame(back.Class, back.Command, shown));

  // It is well-formed and comes out of the frame stream whole, as one chunk.
  FUZZ_CHECK(word_rules::FrameSize(frame.data(), frame.size()) == frame.size());
  FrameStream stream;
  const auto& chunks = stream.Take(frame);
  FUZZ_CHECK(chunks.size() == 1 && stream.kept() == 0);
  FUZZ_CHECK(std::equal(chunks[0].begin(), chunks[0].end(), frame.begin(), frame.end()));
  return 0;
}
