/*
 * Works out which SOCKS5 proxy, if any, a connection to a given host uses. ReadProxyEnv fetches
 * the variables through a lookup function, hands the URL to ParseProxyUrl and the exception list
 * to ProxyBypass::Parse, and For then combines the two answers for each host. Bad settings are not
 * reported: a URL that cannot be parsed leaves no server, so connections go direct. The same
 * helpers normalise addresses and names when the list is parsed and when a host is matched, so
 * both sides compare alike.
 */
#include "mqtt/proxy_env.h"

#include <array>
#include <cstdlib>
#include <cstring>

namespace mqtt {
namespace {

// Changes ASCII letters only, so the result does not depend on the locale.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Lower case, without the final dot of an absolute name.
std::string NormalName(std::string_view s) {
  if (!s.empty() && s.back() == '.') s.remove_suffix(1);
  return Lower(s);
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::optional<asio::ip::address> ParseAddress(std::string_view s) {
  std::error_code ec;
  asio::ip::address a = asio::ip::make_address(std::string(s), ec);
  if (ec) return std::nullopt;
  // An IPv4 address written as IPv6 (::ffff:a.b.c.d) is the same host.
  if (a.is_v6() && a.to_v6().is_v4_mapped())
    return asio::ip::address(asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()));
  return a;
}

std::optional<unsigned> ParseDecimal(std::string_view s, unsigned max) {
  // At most five digits keep value under 100000, so it cannot overflow before it is compared with
  // max.
  if (s.empty() || s.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > max) return std::nullopt;
  return value;
}

bool InRange(const asio::ip::address& host, const asio::ip::address& network, unsigned prefix) {
  if (host.is_v4() != network.is_v4()) return false;
  std::array<unsigned char, 16> a{}, b{};
  std::size_t size = 0;
  if (host.is_v4()) {
    auto x = host.to_v4().to_bytes(), y = network.to_v4().to_bytes();
    std::copy(x.begin(), x.end(), a.begin());
    std::copy(y.begin(), y.end(), b.begin());
    size = 4;
  } else {
    auto x = host.to_v6().to_bytes(), y = network.to_v6().to_bytes();
    std::copy(x.begin(), x.end(), a.begin());
    std::copy(y.begin(), y.end(), b.begin());
    size = 16;
  }
  for (std::size_t i = 0; i < size && prefix > 0; ++i) {
    const unsigned bits = prefix >= 8 ? 8 : prefix;
    const unsigned mask = (0xFFu << (8 - bits)) & 0xFFu;
    if ((a[i] & mask) != (b[i] & mask)) return false;
    prefix -= bits;
  }
  return true;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> PercentDecode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // Both digits must be there: "a%4" is refused, "a%40" gives "a@".
    if (i + 2 >= s.size()) return std::nullopt;
    const int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

bool ValidUserInfo(std::string_view s) {
  for (char c : s) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    std::strchr("-._~!$&'()*+,;=:%@", c) != nullptr;
    // strchr also finds the NUL that ends its list, so a NUL character needs this test of its own
    // to be refused.
    if (!ok || c == '\0') return false;
  }
  return true;
}

// ':' is not accepted, so an IPv6 address written without brackets is refused: splitting at its
// last colon still leaves a colon in the host.
bool ValidHostName(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    std::strchr("-._~!$&'()*+,;=", c) != nullptr;
    if (!ok || c == '\0') return false;
  }
  return true;
}

}  // namespace

ProxyBypass ProxyBypass::Parse(std::string_view list) {
  ProxyBypass bypass;
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    std::string_view entry = Trim(list.substr(0, comma));
    // The entry is taken off before any continue, so each round shortens the list and the loop
    // ends.
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (entry.empty()) continue;

    if (const std::size_t slash = entry.find('/'); slash != std::string_view::npos) {
      auto network = ParseAddress(entry.substr(0, slash));
      if (!network) continue;
      auto prefix = ParseDecimal(entry.substr(slash + 1), network->is_v4() ? 32 : 128);
      if (prefix) bypass.ranges_.push_back({*network, *prefix});
      continue;
    }
    // Tried before the name forms, because Matches compares a host that is an address only with
    // addresses_ and ranges_.
    if (auto address = ParseAddress(entry)) {
      bypass.addresses_.push_back(*address);
      continue;
    }
    if (entry.starts_with("*.")) {
      std::string domain = NormalName(entry.substr(2));
      if (!domain.empty()) bypass.domains_.push_back(std::move(domain));
      continue;
    }
    bypass.names_.push_back(NormalName(entry));
  }
  return bypass;
}

bool ProxyBypass::Matches(std::string_view host) const {
  if (auto address = ParseAddress(host)) {
    for (const auto& a : addresses_)
      if (a == *address) return true;
    for (const auto& r : ranges_)
      if (InRange(*address, r.network, r.prefix)) return true;
    return false;
  }
  const std::string name = NormalName(host);
  for (const auto& n : names_)
    if (n == name) return true;
  for (const auto& d : domains_) {
    if (name == d) return true;
    // The dot before the suffix keeps the match to whole labels: with example.com listed,
    // a.example.com matches and badexample.com does not.
    if (name.size() > d.size() && name.ends_with(d) && name[name.size() - d.size() - 1] == '.')
      return true;
  }
  return false;
}

const ProxyServer* ProxyEnv::For(std::string_view host) const {
  if (!server || bypass.Matches(host)) return nullptr;
  // Points into this ProxyEnv, so the pointer must not outlive it.
  return &*server;
}

std::optional<ProxyServer> ParseProxyUrl(std::string_view url) {
  const std::size_t sep = url.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  const std::string scheme = Lower(url.substr(0, sep));
  if (scheme != "socks5" && scheme != "socks5h") return std::nullopt;

  std::string_view rest = url.substr(sep + 3);
  // A path, query or fragment is cut off and ignored; without one, find_first_of gives npos and
  // substr takes all the rest.
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));

  ProxyServer server;
  // The last '@' ends the user information: an unescaped '@' in a password stays in it.
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view info = authority.substr(0, at);
    authority = authority.substr(at + 1);
    if (!ValidUserInfo(info)) return std::nullopt;
    // Split at the first ':' and before decoding, so a password may contain ':' and an escaped one
    // in the user name is not taken for the separator: "a%3Ab:c:d" gives user "a:b" and password
    // "c:d".
    const std::size_t colon = info.find(':');
    auto user = PercentDecode(info.substr(0, colon));
    if (!user) return std::nullopt;
    server.user = std::move(*user);
    if (colon != std::string_view::npos) {
      auto password = PercentDecode(info.substr(colon + 1));
      if (!password) return std::nullopt;
      server.password = std::move(*password);
    }
  }

  std::string_view port;
  if (authority.starts_with("[")) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    // Any IPv6 address, an IPv4-mapped one too (ParseAddress would make that IPv4).
    std::error_code not_v6;
    asio::ip::make_address_v6(std::string(authority.substr(1, close - 1)), not_v6);
    if (not_v6) return std::nullopt;
    server.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port = after.substr(1);
    }
  } else {
    const std::size_t colon = authority.rfind(':');
    server.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
    if (!ValidHostName(server.host)) return std::nullopt;
  }
  // An empty port, as in "host:", keeps the default 1080.
  if (!port.empty()) {
    auto number = ParseDecimal(port, 65535);
    if (!number || *number == 0) return std::nullopt;
    server.port = static_cast<std::uint16_t>(*number);
  }
  return server;
}

ProxyEnv ReadProxyEnv(const std::function<std::string(const char* name)>& lookup) {
  ProxyEnv env;
  // Only the lower-case switch turns the proxy on; the upper-case URL wins when both are set.
  const std::string on = lookup("all_proxy");
  if (on.empty()) return env;
  std::string url = lookup("ALL_PROXY");
  if (url.empty()) url = on;
  env.server = ParseProxyUrl(url);
  if (!env.server) return env;
  std::string list = lookup("NO_PROXY");
  if (list.empty()) list = lookup("no_proxy");
  env.bypass = ProxyBypass::Parse(list);
  return env;
}

const ProxyEnv& ProcessProxyEnv() {
  static const ProxyEnv env = ReadProxyEnv([](const char* name) {
    // getenv gives null for an unset variable, and a std::string must not be built from null.
    const char* value = std::getenv(name);
    return std::string(value ? value : "");
  });
  return env;
}

}  // namespace mqtt
