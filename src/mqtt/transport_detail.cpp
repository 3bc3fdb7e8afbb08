// Helpers shared inside the mqtt library.
#include "mqtt/transport_detail.h"

namespace mqtt::detail {

std::string DurationText(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " s";
  return std::to_string(d.count()) + " ms";
}

}  // namespace mqtt::detail
