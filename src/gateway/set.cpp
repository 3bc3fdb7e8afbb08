/*
 * Turns the local settings into the device's setting frames and sends them. DecodeConfigParam
 * fills a ConfigParam from JSON, ConfigSequence builds the frames from it through SetMessage, and
 * SocketInit logs the settings before writing the frames in order over the link.
 */
#include "set.h"

#include "base/file.h"
#include "base/json_record.h"
#include "base/log.h"
#include "protocol.h"
#include "socket.h"

bool DecodeConfigParam(std::string_view text, const std::string& source, ConfigParam& param,
                       std::string& error) {
  base::json::Record record;
  record.Text("ip", &param.Ip)
      .Int("port", &param.Port)
      .Int("enableDelayVal", &param.EnableDelayVal)
      .Int("sampleRangeVal", &param.SampleRangeVal)
      .Int("avgStepVal", &param.AvgStepVal)
      .Int("channel", &param.Channel);
  return base::json::Decode(text, source, record, error);
}

std::vector<std::uint8_t> SetMessage(std::int64_t cls, std::int64_t command,
                                     std::vector<std::int64_t> data) {
  return BuildPacket(Packet{cls, command, std::move(data)});
}

std::vector<std::vector<std::uint8_t>> ConfigSequence(const ConfigParam& p) {
  // Wraps like the 32-bit word it becomes, instead of overflowing near the 64-bit limit.
  const auto enable_delay =
      static_cast<std::int64_t>(static_cast<std::uint64_t>(p.EnableDelayVal) + 10);
  // The order matters: the reset comes first, and CMD_AVG_START goes out with 0 before the three
  // settings and with 1 after them. An EnableDelayVal of 5 is sent as 15.
  return {
      SetMessage(CLASS_SET, CMD_SYSTEM_RESET, {1}),
      SetMessage(CLASS_SET, CMD_AVG_START, {p.Channel, 0}),
      SetMessage(CLASS_SET, CMD_AVG_ENABLE_DELAY, {0, enable_delay}),
      SetMessage(CLASS_SET, CMD_AVG_SAMPLE_RANGE, {0, p.SampleRangeVal}),
      SetMessage(CLASS_SET, CMD_AVG_STEP, {p.Channel, p.AvgStepVal}),
      SetMessage(CLASS_SET, CMD_AVG_START, {p.Channel, 1}),
      SetMessage(CLASS_SET, CMD_AVG_TIMER_TICK, {0, 100000000}),
  };
}

void SocketInit(base::TcpLink& link, const ConfigParam& p) {
  base::LogLine("[Config] {" + base::PrintableText(p.Ip) + " " + std::to_string(p.Port) + " " +
                std::to_string(p.EnableDelayVal) + " " + std::to_string(p.SampleRangeVal) + " " +
                std::to_string(p.AvgStepVal) + " " + std::to_string(p.Channel) + "}");
  // WriteToServer logs a failed write and returns nothing, so the remaining frames are still tried
  // and the caller does not learn of the failure.
  for (const auto& frame : ConfigSequence(p)) WriteToServer(link, frame);
}
