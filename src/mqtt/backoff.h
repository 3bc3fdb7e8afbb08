// The waits between connection attempts: a step that starts at min and doubles after every
// failed attempt up to max, each wait drawn at random around its step so that a fleet of
// gateways that lost the broker together does not come back in waves.
#pragma once

#include <chrono>
#include <cstdint>
#include <random>

namespace mqtt {

class Backoff {
 public:
  Backoff(std::chrono::milliseconds min, std::chrono::milliseconds max, std::uint64_t seed);

  // The wait after a failed attempt: within 20 % of the current step either way, never above max.
  // The next failure's step is twice this one's (at most max).
  std::chrono::milliseconds Next();

  // The wait before the first attempt after a session that had lasted was lost: anywhere up to
  // min. The steps start again at min.
  std::chrono::milliseconds AfterLoss();

  std::chrono::milliseconds step() const { return step_; }

 private:
  std::chrono::milliseconds Draw(std::chrono::milliseconds lo, std::chrono::milliseconds hi);

  std::chrono::milliseconds min_;
  std::chrono::milliseconds max_;
  std::chrono::milliseconds step_;
  std::mt19937_64 random_;
};

}  // namespace mqtt
