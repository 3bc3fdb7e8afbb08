// Command line of the device simulator.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "frame.h"

namespace devsim {

enum class PatternKind { kCounter, kRamp, kFixed, kRandom };

struct Pattern {
  PatternKind kind = PatternKind::kCounter;
  std::uint32_t param = 0;  // the value of fixed:V, the seed of random:SEED
};

struct Options {
  std::string listen_host = "127.0.0.1";
  std::uint16_t listen_port = 5001;

  bool has_expect = false;
  Settings expect;

  std::int64_t heartbeat_ms = 1000;  // 0: no heartbeats
  std::int64_t heartbeats = -1;      // -1: no limit
  std::uint32_t heartbeat_command = 0;
  std::size_t heartbeat_values = 0;

  std::int64_t data_ms = 1000;  // 0: back to back
  std::int64_t count = -1;      // data frames; -1: no limit
  std::size_t values = 4;
  std::uint32_t data_command = 0;
  Pattern pattern;
  std::int64_t burst = 1;

  std::int64_t duration_ms = -1;  // -1: no limit
  bool close_after = false;

  std::uint32_t device_id = 1;
  std::uint32_t serial = 1;

  std::int64_t config_timeout_ms = 5000;
  std::int64_t reply_timeout_ms = 1000;

  bool log_config = false;
  bool log_replies = false;
};

// Exit status for a bad command line.
inline constexpr int kExitUsage = 64;

enum class ParseResult { kRun, kHelp, kError };

// Fills options from argv. On kError, error names the flag and the bad value.
ParseResult ParseOptions(const std::vector<std::string>& args, Options& options,
                         std::string& error);

std::string HelpText();

}  // namespace devsim
