// Helpers shared by the transport stages; not for callers of the mqtt library.
#pragma once

#include <cstdint>
#include <string>
#include <system_error>

namespace mqtt::detail {

// "host:port", with brackets around an IPv6 address: "[::1]:8883".
std::string HostPort(const std::string& host, std::uint16_t port);

// A short lower-case reason for a socket or resolver error: "connection refused", "no such host".
std::string ErrorText(const std::error_code& ec);

}  // namespace mqtt::detail
