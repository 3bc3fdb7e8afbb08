// The local settings and the configuration sequence that puts the device's averaging in place.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/tcp.h"

// The record of the local settings file "./config.json".
struct ConfigParam {
  std::string Ip;
  std::int64_t Port = 0;
  std::int64_t EnableDelayVal = 0;  // sent to the device increased by 10
  std::int64_t SampleRangeVal = 0;
  std::int64_t AvgStepVal = 0;
  std::int64_t Channel = 0;
};

constexpr const char* CONFIG_PARAM_FILE = "./config.json";

// Decodes the settings file; on failure sets error (naming `source` and the key).
bool DecodeConfigParam(std::string_view text, const std::string& source, ConfigParam& param,
                       std::string& error);

// The bytes of the frame {class, command, data}.
std::vector<std::uint8_t> SetMessage(std::int64_t cls, std::int64_t command,
                                     std::vector<std::int64_t> data);

// The seven setting frames, in the order they are sent.
std::vector<std::vector<std::uint8_t>> ConfigSequence(const ConfigParam& param);

// Prints the settings and writes the configuration sequence, frame by frame.
void SocketInit(base::TcpLink& link, const ConfigParam& param);
