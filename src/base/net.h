// TCP client connections, for the device link and the broker alike: one rule for resolving a
// name, one race over its addresses, one form of error text.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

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

// How long a connection attempt to one address has to itself before the next address is tried
// beside it (RFC 8305 calls it the connection attempt delay and recommends 250 ms).
inline constexpr std::chrono::milliseconds kConnectStagger{250};

// Options of a connected stream. No-delay is always on: every message goes out when written.
struct TcpOptions {
  std::optional<KeepAlive> keep_alive;  // none: no probes
  std::chrono::milliseconds stagger = kConnectStagger;
};

struct TcpConnection {
  std::optional<asio::ip::tcp::socket> socket;  // connected, with the options set; or none
  std::string error;                            // why there is none
};

// Resolves host (a name or an address literal, both families) and races its addresses as
// RFC 8305 ("Happy Eyeballs") does: in RaceOrder, the first attempt at once, each further one
// `stagger` after the one before it started, or at once when an attempt fails. The first connection
// made (with the options set) wins; the other attempts are cancelled and their sockets closed
// before this returns. There is no limit of its own: an address that never answers is given up by
// the system's SYN retries or by the caller, whose cancellation (through the coroutine's slot) ends
// the lookup or every attempt at once.
//
// Runs on the executor of the calling coroutine, which must not run handlers side by side (one
// thread or a strand). A lookup that is still running for the same host and port on the same
// execution context is joined instead of started again: the C library's lookup cannot be
// stopped, and lookups that hang on a dead name server must not pile up.
//
// The error names host:port, the step and the reason; when every address failed, the reason of
// the first address in RaceOrder, as later ones tend to be consequences (an IPv6 address on a
// host without IPv6):
//   "dial tcp 10.0.0.7:5001: connect: connection refused"
//   "dial tcp broker.invalid:8883: lookup broker.invalid: no such host"
//   "dial tcp 10.0.0.7:70000: invalid port"
//   "dial tcp broker:8883: operation canceled"
// The descriptor is close-on-exec.
asio::awaitable<TcpConnection> ConnectTcp(std::string host, std::int64_t port, TcpOptions options);

// The order in which a host's addresses are tried (RFC 8305 section 4): the resolver's order
// within each family, the family of the resolver's first address first, then the families in
// turn: 6a 6b 6c 4a 4b becomes 6a 4a 6b 4b 6c.
std::vector<asio::ip::tcp::endpoint> RaceOrder(std::vector<asio::ip::tcp::endpoint> endpoints);

// The race of ConnectTcp over addresses already resolved, tried in the order given. On failure
// `error` is the first address's own reason (never a cancellation, unless the caller cancelled)
// and `step` where it came ("socket", "connect" or "setsockopt").
struct RaceOutcome {
  std::optional<asio::ip::tcp::socket> socket;
  std::size_t index = 0;  // which address won
  std::error_code error;
  std::string step;
};
asio::awaitable<RaceOutcome> ConnectFirst(std::vector<asio::ip::tcp::endpoint> endpoints,
                                          TcpOptions options);

// Name lookups running now, in this process: one at most for each host and port being
// connected to, however many attempts have given up on it.
std::size_t LookupsInFlight();

}  // namespace base
