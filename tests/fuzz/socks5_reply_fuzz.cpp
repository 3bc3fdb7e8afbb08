// The decoder of a SOCKS5 proxy's reply to CONNECT, fed arbitrary bytes. Its decision must agree
// with a reading of RFC 1928's reply format written here on its own, also when it is fed the way
// Socks5Connect feeds it (only as many bytes as it asked for, piece by piece); it must never read
// past the bytes given, nor ask for more than the longest reply.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "fuzz_check.h"
#include "mqtt/socks5.h"

namespace {

using mqtt::Socks5Reply;
using Kind = Socks5Reply::Kind;

// RFC 1928, section 6:
//   +----+-----+-------+------+----------+----------+
//   |VER | REP |  RSV  | ATYP | BND.ADDR | BND.PORT |
//   | 1  |  1  | X'00' |  1   | Variable |    2     |
// VER is 5; REP 0 is success, anything else a refusal; ATYP 1 is an IPv4 address of 4 bytes,
// 3 a name whose first byte is its length, 4 an IPv6 address of 16 bytes. The fields are judged
// in that order, each as soon as its bytes are there (the first four come together).
Socks5Reply Rfc1928(const std::vector<std::uint8_t>& r) {
  enum { VER, REP, RSV, ATYP, ADDR };
  if (r.size() <= ATYP) return {.kind = Kind::kIncomplete, .size = ATYP + 1};
  if (r[VER] != 0x05) return {.kind = Kind::kBadVersion, .code = r[VER]};
  if (r[REP] != 0x00) return {.kind = Kind::kRefused, .code = r[REP]};
  std::size_t address_bytes;
  if (r[ATYP] == 0x01) {
    address_bytes = 4;
  } else if (r[ATYP] == 0x04) {
    address_bytes = 16;
  } else if (r[ATYP] == 0x03) {
    if (r.size() <= ADDR) return {.kind = Kind::kIncomplete, .size = ADDR + 1};
    address_bytes = 1 + std::size_t{r[ADDR]};
  } else {
    return {.kind = Kind::kBadAddressType, .code = r[ATYP]};
  }
  const std::size_t whole = ADDR + address_bytes + 2;
  if (r.size() < whole) return {.kind = Kind::kIncomplete, .size = whole};
  return {.kind = Kind::kSucceeded, .size = whole};
}

// The decoder on the first n bytes, from a copy of exactly that size: a read past its end is
// an AddressSanitizer error.
Socks5Reply Decode(const std::uint8_t* data, std::size_t n) {
  const std::vector<std::uint8_t> copy(data, data + n);
  return mqtt::DecodeSocks5Reply(copy);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::uint8_t> bytes(data, data + size);
  const Socks5Reply whole = Decode(data, size);
  FUZZ_CHECK(whole == Rfc1928(bytes));
  if (whole.kind == Kind::kIncomplete)
    FUZZ_CHECK(whole.size > size && whole.size <= mqtt::kSocks5MaxReply);
  if (whole.kind == Kind::kSucceeded) FUZZ_CHECK(whole.size <= size);
  if (whole.kind == Kind::kRefused)
    FUZZ_CHECK(whole.code != 0 && !mqtt::Socks5ReplyText(whole.code).empty());

  // As Socks5Connect reads: nothing, then exactly as far as the decoder asks, at most three
  // times (head, a name's length, the rest). The bytes after a decision are never looked at.
  std::size_t have = 0;
  for (int piece = 0;; ++piece) {
    const Socks5Reply r = Decode(data, have);
    if (r.kind != Kind::kIncomplete) {
      FUZZ_CHECK(r == whole);
      if (r.kind == Kind::kSucceeded) FUZZ_CHECK(r.size == have);
      break;
    }
    FUZZ_CHECK(piece < 3 && r.size > have && r.size <= mqtt::kSocks5MaxReply);
    if (r.size > size) {  // the reader would wait for bytes that never come
      FUZZ_CHECK(whole.kind == Kind::kIncomplete && whole.size == r.size);
      break;
    }
    have = r.size;
  }
  return 0;
}
