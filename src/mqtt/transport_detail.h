// Helpers shared inside the mqtt library; not for its callers.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <system_error>

namespace mqtt::detail {

// "host:port", with brackets around an IPv6 address: "[::1]:8883".
std::string HostPort(const std::string& host, std::uint16_t port);

// A short lower-case reason for a socket or resolver error: "connection refused", "no such host".
std::string ErrorText(const std::error_code& ec);

// A limit as error texts give it: "30 s" for whole seconds, else "250 ms".
std::string DurationText(std::chrono::milliseconds d);

}  // namespace mqtt::detail
