// TCP client connections, for the device link and the broker alike: one rule for resolving a
// name, one connect loop over its addresses, one form of error text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <system_error>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

namespace base {

// "host:port", with brackets around an IPv6 address: "[::1]:8883".
std::string HostPort(const std::string& host, std::int64_t port);

// A short lower-case reason for a socket or resolver error: "connection refused", "no such host".
std::string ErrorText(const std::error_code& ec);

struct KeepAlive {
  int idle_s = 15;      // first probe after this long without traffic
  int interval_s = 15;  // then one probe every interval
  // TCP_USER_TIMEOUT: how long written data may stay unacknowledged before the link is given
  // up; also the limit for unanswered probes. 0 leaves the system's rule.
  int user_timeout_ms = 0;
};

// Options of a connected stream. No-delay is always on: every message goes out when written.
struct TcpOptions {
  std::optional<KeepAlive> keep_alive;  // none: no probes
};

struct TcpConnection {
  std::optional<asio::ip::tcp::socket> socket;  // connected, with the options set; or none
  std::string error;                            // why there is none
};

// Resolves host (a name or an address literal) and tries each of its addresses in turn until one
// connects and takes the options. Runs on the executor of the calling coroutine; cancellation
// through its slot ends a pending lookup or connect at once. The error names host:port, the step
// and the reason; of several failed addresses the first, as later ones tend to be consequences
// (an IPv6 address on a host without IPv6):
//   "dial tcp 10.0.0.7:5001: connect: connection refused"
//   "dial tcp broker.invalid:8883: lookup broker.invalid: no such host"
//   "dial tcp 10.0.0.7:70000: invalid port"
//   "dial tcp broker:8883: operation canceled"
// The descriptor is close-on-exec.
asio::awaitable<TcpConnection> ConnectTcp(std::string host, std::int64_t port, TcpOptions options);

}  // namespace base
