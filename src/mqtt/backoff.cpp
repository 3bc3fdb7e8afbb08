/*
 * Turns a shared step into random waits: failures grow it, a lost session resets it.
 */
#include "mqtt/backoff.h"

#include <algorithm>

namespace mqtt {

using std::chrono::milliseconds;

// max_ and step_ are computed from the clamped min_, so min_ must stay declared before them.
Backoff::Backoff(milliseconds min, milliseconds max, std::uint64_t seed)
    : min_(std::max(min, milliseconds{0})), max_(std::max(max, min_)), step_(min_), random_(seed) {}

milliseconds Backoff::Draw(milliseconds lo, milliseconds hi) {
  std::uniform_int_distribution<milliseconds::rep> pick(lo.count(), hi.count());
  return milliseconds{pick(random_)};
}

milliseconds Backoff::Next() {
  const milliseconds step = step_;
  // Comparing with half of max_ keeps the doubling from overflowing; the 1 ms floor lets a zero
  // min grow. From 1000 with max 5000: 2000, 4000, 5000.
  step_ = step_ > max_ / 2 ? max_ : std::max(step_ * 2, milliseconds{1});
  // At step 5000 and max 5000 this draws from 4000 to 5000.
  return Draw(step - step / 5, std::min(step + step / 5, max_));
}

milliseconds Backoff::AfterLoss() {
  step_ = min_;
  return Draw(milliseconds{0}, min_);
}

}  // namespace mqtt
