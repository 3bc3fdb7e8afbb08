// The SOCKS5 proxy the broker connection goes through, taken from the environment:
// "all_proxy" switches it on, "ALL_PROXY"/"all_proxy" name it, "NO_PROXY"/"no_proxy" list the
// hosts reached directly.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/ip/address.hpp>

namespace mqtt {

// A SOCKS5 proxy. The password is a secret: never print it.
struct ProxyServer {
  std::string host;  // name or address, without brackets
  std::uint16_t port = 1080;
  // Offered for user name/password authentication when set (the password may be empty).
  std::optional<std::string> user;
  std::string password;
};

// Hosts reached without the proxy: IP addresses, CIDR ranges, "*.domain" (the domain and every
// name below it) and host names. Names compare without regard to case or a final dot.
class ProxyBypass {
 public:
  ProxyBypass() = default;
  // A comma-separated list; blanks around entries are ignored, entries that fit no form are kept
  // as host names (so they can only match that exact name).
  static ProxyBypass Parse(std::string_view list);
  bool Matches(std::string_view host) const;

 private:
  struct Range {
    asio::ip::address network;
    unsigned prefix;
  };
  std::vector<asio::ip::address> addresses_;
  std::vector<Range> ranges_;
  std::vector<std::string> domains_;  // from "*.domain", lower case
  std::vector<std::string> names_;    // lower case
};

// What the environment says about the broker connection.
struct ProxyEnv {
  std::optional<ProxyServer> server;  // none: no proxy at all (direct connections)
  ProxyBypass bypass;

  // The proxy for a connection to host, or null when it goes direct.
  const ProxyServer* For(std::string_view host) const;
};

// "socks5://[user[:password]@]host[:port][/]" (scheme socks5 or socks5h, any case, user and
// password percent-decoded). None for anything else, including a port outside 1..65535.
std::optional<ProxyServer> ParseProxyUrl(std::string_view url);

// Reads the proxy variables through lookup, which returns "" for an unset variable.
ProxyEnv ReadProxyEnv(const std::function<std::string(const char* name)>& lookup);

// The process environment's settings, read at the first call and kept for the process.
const ProxyEnv& ProcessProxyEnv();

}  // namespace mqtt
