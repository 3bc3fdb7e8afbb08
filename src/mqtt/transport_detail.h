// Helpers shared inside the mqtt library; not for its callers.
#pragma once

#include <chrono>
#include <string>

#include "base/net.h"

namespace mqtt::detail {

// "host:port" as every TCP client here words it.
using base::HostPort;

// A limit as error texts give it: "30 s" for whole seconds, else "250 ms".
std::string DurationText(std::chrono::milliseconds d);

}  // namespace mqtt::detail
