// Feeds arbitrary reads to the frame stream and decodes every chunk, as the receive task does.
// Checks that
//  - no byte is lost, added or reordered: the chunks plus the kept bytes are exactly the bytes
//    that came in, and what is kept is less than one read;
//  - a chunk that begins with a well-formed frame is that frame alone (never merged with what
//    follows), by a second reading of the word rules (word_rules.h);
//  - every chunk decodes as the word rules say, and a heartbeat's answer is the frame they give.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz_check.h"
#include "protocol.h"
#include "word_rules.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FrameStream stream;
  std::vector<std::uint8_t> in, out;
  std::size_t at = 0;
  while (at < size) {
    // The first byte of each step picks the read's length (1 .. 16384, scaled).
    std::size_t len = 1 + (static_cast<std::size_t>(data[at]) * 67) % 16384;
    ++at;
    if (at >= size) break;
    if (len > size - at) len = size - at;
    std::vector<std::uint8_t> read(data + at, data + at + len);  // exact size: overreads trap
    at += len;
    in.insert(in.end(), read.begin(), read.end());
    for (auto chunk : stream.Take(read)) {
      const std::size_t frame = word_rules::FrameSize(chunk.data(), chunk.size());
      FUZZ_CHECK(frame == 0 || frame == chunk.size());

      const std::vector<std::uint8_t> copy(chunk.begin(), chunk.end());
      const Packet p = Parsing(copy.data(), copy.size());
      const word_rules::Reading r = word_rules::Read(copy.data(), copy.size());
      FUZZ_CHECK(p.Class == r.cls && p.Command == r.command && p.Data == r.values);
      if (p.Class == CLASS_HEART_BEAT) {
        FUZZ_CHECK(BuildPacket(p) == word_rules::Frame(r.cls, r.command, r.values));
      }
      out.insert(out.end(), chunk.begin(), chunk.end());
    }
    FUZZ_CHECK(stream.kept() < RECEIVE_BUFFER_LEN);
  }
  FUZZ_CHECK(out.size() + stream.kept() == in.size());
  FUZZ_CHECK(std::equal(out.begin(), out.end(), in.begin()));
  return 0;
}
