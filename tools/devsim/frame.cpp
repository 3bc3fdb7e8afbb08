/*
 * Builds frames out of little-endian words, cuts a received byte stream back into frames, and
 * reports in text where frames differ from what they should be. Bytes enter through
 * FrameSplitter::Feed and leave as whole frames from Next; CheckConfig holds a list of frames
 * against the kSequence table, and FirstDifference sets one frame beside another, such as one
 * built by ExpectedReply. Words are written by PutWord and read by WordAt, so these two must agree
 * on the byte order. Only the splitter keeps state between calls: its buffer, a read position and
 * a tally of skipped bytes.
 */
#include "frame.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>

namespace devsim {
namespace {

// A frame longer than this is taken as a sign that the stream is out of step.
constexpr std::uint32_t kMaxLength = 1u << 20;

// Shifting instead of copying memory makes the byte order independent of the host: 0x44 goes out
// as 44 00 00 00.
void PutWord(Bytes& out, std::uint32_t w) {
  out.push_back(static_cast<std::uint8_t>(w));
  out.push_back(static_cast<std::uint8_t>(w >> 8));
  out.push_back(static_cast<std::uint8_t>(w >> 16));
  out.push_back(static_cast<std::uint8_t>(w >> 24));
}

std::string WordText(std::uint32_t v) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%u (0x%08x)", v, v);
  return buf;
}

// Values above the signed range were most likely negative settings: show both readings.
std::string SettingText(std::uint32_t v) {
  std::string out = std::to_string(v);
  // From 0x80000000 up the cast gives a negative number: 4294967295 prints as "4294967295 (-1)".
  if (v >= 0x80000000u) out += " (" + std::to_string(static_cast<std::int32_t>(v)) + ")";
  return out;
}

// Where a value of the sequence comes from.
enum class Source { kFixed, kChannel, kDelaySent, kRange, kStep };

// One expected value of a configuration frame. fixed counts only for Source::kFixed; for the other
// sources CheckConfig takes the number from the settings and the 0 in the table is filler.
struct ValueSlot {
  Source source;
  std::uint32_t fixed;
  const char* role;
};

struct ConfigFrame {
  std::uint32_t command;
  const char* name;
  std::array<ValueSlot, 2> values;
  // How many entries of values are in use. The reset frame uses one and its second slot has a null
  // role, so a loop over values must stop here.
  int count;
};

// Entry i is matched with received frame i, and CheckConfig also reads the settings from fixed
// positions (channel from index 1, delay 2, range 3, step 4), so moving an entry means changing
// those indices too. Command 0x33 occurs twice, with start flag 0 and then 1, so a command does
// not identify an entry.
constexpr std::array<ConfigFrame, kConfigFrames> kSequence{{
    {0x10, "system reset 0x10", {{{Source::kFixed, 1, "reset flag"}, {}}}, 1},
    {0x33,
     "averaging start 0x33",
     {{{Source::kChannel, 0, "channel"}, {Source::kFixed, 0, "start flag"}}},
     2},
    {0x30,
     "averaging enable delay 0x30",
     {{{Source::kFixed, 0, "first value"}, {Source::kDelaySent, 0, "enable delay + 10"}}},
     2},
    {0x31,
     "averaging sample range 0x31",
     {{{Source::kFixed, 0, "first value"}, {Source::kRange, 0, "sample range"}}},
     2},
    {0x32,
     "averaging step 0x32",
     {{{Source::kChannel, 0, "channel"}, {Source::kStep, 0, "step"}}},
     2},
    {0x33,
     "averaging start 0x33",
     {{{Source::kChannel, 0, "channel"}, {Source::kFixed, 1, "start flag"}}},
     2},
    {0x34,
     "averaging timer tick 0x34",
     {{{Source::kFixed, 0, "first value"}, {Source::kFixed, 100000000, "tick"}}},
     2},
}};

std::string WordRole(std::size_t word, std::size_t words) {
  static constexpr std::array<const char*, 6> kHeader{"STX",    "length", "device id",
                                                      "serial", "class",  "command"};
  if (word < kHeader.size()) return kHeader[word];
  if (word + 1 == words) return "ETX";
  // Values are numbered from 1: word 6, the first after the header, is "value 1".
  return "value " + std::to_string(word - 5);
}

}  // namespace

void Encode(const Frame& frame, Bytes& out) {
  PutWord(out, kStx);
  // The length leaves out STX and itself: three values give 20 + 12 = 32 in a frame of 40 bytes.
  PutWord(out, kHeaderLen + 4 * static_cast<std::uint32_t>(frame.values.size()));
  PutWord(out, frame.device_id);
  PutWord(out, frame.serial);
  PutWord(out, frame.cls);
  PutWord(out, frame.command);
  for (std::uint32_t v : frame.values) PutWord(out, v);
  PutWord(out, kEtx);
}

Bytes Encode(const Frame& frame) {
  Bytes out;
  out.reserve(28 + 4 * frame.values.size());
  Encode(frame, out);
  return out;
}

std::uint32_t WordAt(const Bytes& bytes, std::size_t offset) {
  std::uint32_t w = 0;
  // Bytes past the end read as zero, so a short buffer gives a partial word or 0. CheckConfig
  // relies on this when a frame is shorter than its header.
  for (std::size_t i = 0; i < 4 && offset + i < bytes.size(); ++i) {
    w |= static_cast<std::uint32_t>(bytes[offset + i]) << (8 * i);
  }
  return w;
}

std::string Hex(const std::uint8_t* data, std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * size);
  for (std::size_t i = 0; i < size; ++i) {
    out += kDigits[data[i] >> 4];
    out += kDigits[data[i] & 15];
  }
  return out;
}

void FrameSplitter::Feed(const std::uint8_t* data, std::size_t size) {
  // Next only advances start_; consumed bytes are dropped here. Waiting until they fill more than
  // half of the buffer means an erase moves fewer bytes than it frees.
  if (start_ > 65536 && start_ * 2 > buffer_.size()) {
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(start_));
    start_ = 0;
  }
  buffer_.insert(buffer_.end(), data, data + size);
}

std::optional<Bytes> FrameSplitter::Next() {
  while (Pending() >= 4) {
    std::uint32_t stx = WordAt(buffer_, start_);
    std::string why;
    if (stx != kStx) {
      why = "word 0 is " + WordText(stx) + ", not STX 2";
    } else if (Pending() < 8) {
      // start_ stays put, so the same STX is looked at again once Feed has brought more bytes.
      return std::nullopt;
    } else {
      std::uint32_t len = WordAt(buffer_, start_ + 4);
      // A frame without values has length 20, the least possible. The upper limit also keeps len +
      // 8 from wrapping and keeps a corrupt length from holding up the stream.
      if (len % 4 != 0 || len < kHeaderLen || len > kMaxLength) {
        why = "length word " + WordText(len) + " is impossible";
      } else {
        if (Pending() < len + 8) return std::nullopt;
        auto first = buffer_.begin() + static_cast<std::ptrdiff_t>(start_);
        Bytes frame(first, first + len + 8);
        start_ += len + 8;
        return frame;
      }
    }
    // A zero count marks the first skip since TakeSkipped; later ones add to the count but leave
    // the reason alone, even across several calls of Next.
    if (skipped_ == 0) skip_reason_ = why;
    skipped_ += 4;
    start_ += 4;
  }
  return std::nullopt;
}

std::size_t FrameSplitter::TakeSkipped(std::string& why) {
  std::size_t n = skipped_;
  why = skip_reason_;
  skipped_ = 0;
  skip_reason_.clear();
  return n;
}

std::string ParseExpect(const std::string& text, Settings& out) {
  out = Settings{};
  std::size_t pos = 0;
  if (text.empty()) return "empty list of settings";
  // With <=, a trailing comma yields one last empty item, which is refused: "step=2," reaches pos
  // 7, equal to its size. Without the comma pos ends at size + 1 and the loop stops.
  while (pos <= text.size()) {
    std::size_t end = text.find(',', pos);
    if (end == std::string::npos) end = text.size();
    std::string item = text.substr(pos, end - pos);
    std::size_t eq = item.find('=');
    if (eq == std::string::npos) return "'" + item + "' is not KEY=VALUE";
    std::string key = item.substr(0, eq);
    std::string value = item.substr(eq + 1);
    std::int64_t v = 0;
    auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
    if (ec != std::errc() || ptr != value.data() + value.size() || value.empty()) {
      return "'" + value + "' for " + key + " is not an integer";
    }
    // Keeps the low 32 bits, so -1 becomes 0xffffffff. A key given twice keeps its later value.
    auto wire = static_cast<std::uint32_t>(v);
    if (key == "channel") {
      out.channel = wire;
    } else if (key == "delay") {
      out.delay = wire;
    } else if (key == "range") {
      out.range = wire;
    } else if (key == "step") {
      out.step = wire;
    } else {
      return "unknown key '" + key + "' (channel, delay, range, step)";
    }
    pos = end + 1;
  }
  return {};
}

// Carries on after a mismatch, so problems collects the findings of all seven frames in order.
// Frames beyond the seventh are not looked at.
ConfigCheck CheckConfig(const std::vector<Bytes>& frames, const Settings& expect) {
  ConfigCheck check;
  auto value = [&](std::size_t frame, std::size_t index) -> std::optional<std::uint32_t> {
    if (frame >= frames.size()) return std::nullopt;
    const Bytes& f = frames[frame];
    std::size_t words = f.size() / 4;
    if (words < 8 + index) return std::nullopt;  // header, the value, ETX
    return WordAt(f, 24 + 4 * index);
  };
  check.received.channel = value(1, 0);
  // Unsigned arithmetic wraps here and in the + 10 below, so negative delays survive the round
  // trip: -20 is sent as -10 and read back as -20.
  if (auto d = value(2, 1)) check.received.delay = *d - 10;
  check.received.range = value(3, 1);
  check.received.step = value(4, 1);

  // The settings each frame must carry: what was asked for, else what frame 2 said.
  std::optional<std::uint32_t> channel = expect.channel ? expect.channel : check.received.channel;
  // Without an expected delay this is the very word it is later compared with, so that comparison
  // cannot fail; range and step behave alike.
  std::optional<std::uint32_t> delay_sent =
      expect.delay ? std::optional<std::uint32_t>(*expect.delay + 10) : value(2, 1);
  std::optional<std::uint32_t> range = expect.range ? expect.range : check.received.range;
  std::optional<std::uint32_t> step = expect.step ? expect.step : check.received.step;

  for (std::size_t i = 0; i < kSequence.size(); ++i) {
    const ConfigFrame& want = kSequence[i];
    std::string where = "frame " + std::to_string(i + 1) + " (" + want.name + ")";
    if (i >= frames.size()) {
      check.problems.push_back(where + ": not received");
      continue;
    }
    const Bytes& f = frames[i];
    std::size_t words = f.size() / 4;
    std::size_t want_words = 7 + static_cast<std::size_t>(want.count);
    if (words != want_words) {
      check.problems.push_back(where + ": " + std::to_string(f.size()) + " bytes, expected " +
                               std::to_string(want_words * 4));
    }
    auto compare = [&](std::size_t word, std::uint32_t expected, const std::string& role) {
      std::uint32_t got = WordAt(f, 4 * word);
      if (got != expected) {
        check.problems.push_back(where + " word " + std::to_string(word) + " (" + role + "): got " +
                                 WordText(got) + ", expected " + WordText(expected));
      }
    };
    compare(0, kStx, "STX");
    compare(1, kHeaderLen + 4 * static_cast<std::uint32_t>(want.count), "length");
    compare(2, kGatewayId, "device id");
    compare(3, kGatewaySerial, "serial");
    compare(4, kClassSet, "class");
    compare(5, want.command, "command");
    // Values missing from a short frame are not reported singly, as the size problem already
    // covers them.
    std::size_t present = words >= 7 ? words - 7 : 0;
    for (int v = 0; v < want.count && static_cast<std::size_t>(v) < present; ++v) {
      const ValueSlot& slot = want.values[static_cast<std::size_t>(v)];
      std::optional<std::uint32_t> expected;
      switch (slot.source) {
        case Source::kFixed:
          expected = slot.fixed;
          break;
        case Source::kChannel:
          expected = channel;
          break;
        case Source::kDelaySent:
          expected = delay_sent;
          break;
        case Source::kRange:
          expected = range;
          break;
        case Source::kStep:
          expected = step;
          break;
      }
      // No expectation exists when a setting was neither asked for nor readable from its frame;
      // the word then goes unchecked.
      if (expected) compare(6 + static_cast<std::size_t>(v), *expected, slot.role);
    }
    // ETX is looked for in the last word received, not at its planned place, so a frame of the
    // wrong size can still end correctly.
    if (words >= 7) compare(words - 1, kEtx, "ETX");
  }
  return check;
}

std::string DescribeSettings(const Settings& s) {
  auto show = [](const std::optional<std::uint32_t>& v) {
    return v ? SettingText(*v) : std::string("?");
  };
  std::string out = "channel " + show(s.channel) + ", enable delay " + show(s.delay);
  if (s.delay) out += " (sent " + SettingText(*s.delay + 10) + ")";
  out += ", sample range " + show(s.range) + ", step " + show(s.step);
  return out;
}

Bytes ExpectedReply(const Frame& heartbeat) {
  Frame reply{kGatewayId, kGatewaySerial, heartbeat.cls, heartbeat.command, {}};
  // The gateway takes values up to the last two words, so the word before ETX is not echoed.
  if (heartbeat.command == 0 && !heartbeat.values.empty()) {
    // Values 7, 8, 9 give a reply with 7, 8 and length 28. The emptiness test above keeps end() -
    // 1 valid.
    reply.values.assign(heartbeat.values.begin(), heartbeat.values.end() - 1);
  }
  return Encode(reply);
}

std::string FirstDifference(const Bytes& got, const Bytes& expected) {
  std::string out;
  if (got.size() != expected.size()) {
    out = std::to_string(got.size()) + " bytes, expected " + std::to_string(expected.size());
  }
  // Only words present in both are compared. A frame with one value too many, 36 bytes against 32,
  // usually shows in the length word as well: got 28, expected 24.
  std::size_t words = std::min(got.size(), expected.size()) / 4;
  for (std::size_t w = 0; w < words; ++w) {
    std::uint32_t a = WordAt(got, 4 * w);
    std::uint32_t b = WordAt(expected, 4 * w);
    if (a != b) {
      if (!out.empty()) out += "; ";
      out += "word " + std::to_string(w) + " (" + WordRole(w, expected.size() / 4) + "): got " +
             WordText(a) + ", expected " + WordText(b);
      break;
    }
  }
  return out;
}

}  // namespace devsim
