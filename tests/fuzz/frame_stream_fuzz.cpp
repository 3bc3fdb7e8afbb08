// Feeds arbitrary reads to the frame stream and decodes every chunk. Checks that no byte is lost,
// added or reordered: the chunks plus the kept bytes are exactly the bytes that came in.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "protocol.h"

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
      Packet p = Parsing(chunk.data(), chunk.size());
      if (p.Class == CLASS_HEART_BEAT) (void)BuildPacket(p);
      out.insert(out.end(), chunk.begin(), chunk.end());
    }
  }
  if (out.size() + stream.kept() != in.size()) std::abort();
  if (!std::equal(out.begin(), out.end(), in.begin())) std::abort();
  return 0;
}
