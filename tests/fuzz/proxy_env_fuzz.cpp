// The proxy variables and the NO_PROXY rules, fed arbitrary values and values built to a known
// meaning. Properties:
//   - whatever the variables hold: no crash; the proxy is on only when "all_proxy" is set, its
//     URL is ALL_PROXY's, else all_proxy's; a URL without "socks5://" or "socks5h://" (any case)
//     gives a direct connection; a host goes direct exactly when the bypass list matches it;
//   - a URL built from a scheme, credentials, a host and a port reads back as those parts; one
//     with another scheme, or a port that is no port, gives a direct connection;
//   - a host listed in NO_PROXY is always bypassed, whatever the other entries and the blanks;
//   - "*.d" alone covers d and every name below it and nothing else (no address, no other name);
//   - blanks around entries change nothing.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "mqtt/proxy_env.h"

namespace {

using mqtt::ProxyBypass;
using mqtt::ProxyEnv;
using mqtt::ProxyServer;

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  return out;
}

// Names compare without regard to case or one final dot.
std::string Norm(std::string_view s) {
  if (!s.empty() && s.back() == '.') s.remove_suffix(1);
  return Lower(s);
}

bool IsAddress(const std::string& s) {
  std::error_code ec;
  asio::ip::make_address(s, ec);
  return !ec;
}

bool IsBlank(char c) {
  return c == ' ' || c == '\t';
}

std::string Blanks(FuzzedDataProvider& in) {
  static const char* kBlanks[] = {"", " ", "\t", "  ", " \t "};
  return kBlanks[in.ConsumeIntegralInRange<std::size_t>(0, 4)];
}

// An entry of a list: no comma; for the properties below also without blanks at its ends.
std::string Entry(FuzzedDataProvider& in) {
  std::string e = in.ConsumeRandomLengthString(40);
  std::erase(e, ',');
  while (!e.empty() && IsBlank(e.front())) e.erase(e.begin());
  while (!e.empty() && IsBlank(e.back())) e.pop_back();
  return e;
}

bool SameServer(const std::optional<ProxyServer>& a, const std::optional<ProxyServer>& b) {
  if (a.has_value() != b.has_value()) return false;
  if (!a) return true;
  return a->host == b->host && a->port == b->port && a->user == b->user &&
         a->password == b->password;
}

// Every byte as %XX, or only those outside the unreserved set, by choice.
std::string PercentEncode(std::string_view s, bool all) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '.' || c == '_' || c == '~';
    if (plain && !all) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Arbitrary variables: the rules of precedence hold and nothing breaks.
void ArbitraryVariables(FuzzedDataProvider& in) {
  std::map<std::string, std::string> env;
  for (const char* name : {"all_proxy", "ALL_PROXY", "NO_PROXY", "no_proxy"})
    if (in.ConsumeBool()) env[name] = in.ConsumeRandomLengthString(120);
  const std::string host = in.ConsumeRandomLengthString(80);
  auto get = [&](const char* name) {
    auto it = env.find(name);
    return it == env.end() ? std::string() : it->second;
  };
  const ProxyEnv proxy = mqtt::ReadProxyEnv(get);
  if (get("all_proxy").empty()) {
    FUZZ_CHECK(!proxy.server);
    FUZZ_CHECK(proxy.For(host) == nullptr);
    return;
  }
  const std::string url = get("ALL_PROXY").empty() ? get("all_proxy") : get("ALL_PROXY");
  FUZZ_CHECK(SameServer(proxy.server, mqtt::ParseProxyUrl(url)));
  const std::size_t sep = url.find("://");
  const std::string scheme = Lower(url.substr(0, sep));
  if (sep == std::string::npos || (scheme != "socks5" && scheme != "socks5h"))
    FUZZ_CHECK(!proxy.server);
  if (!proxy.server) {
    FUZZ_CHECK(proxy.For(host) == nullptr);
    return;
  }
  FUZZ_CHECK(!proxy.server->host.empty() && proxy.server->port != 0);
  const std::string list = get("NO_PROXY").empty() ? get("no_proxy") : get("NO_PROXY");
  const bool bypassed = ProxyBypass::Parse(list).Matches(host);
  FUZZ_CHECK((proxy.For(host) == nullptr) == bypassed);
  if (!bypassed) FUZZ_CHECK(proxy.For(host) == &*proxy.server);
}

// A URL made of known parts reads back as them; a broken one gives none.
void BuiltUrl(FuzzedDataProvider& in) {
  static const char* kSchemes[] = {"socks5", "socks5h", "SOCKS5", "Socks5H"};
  static const char* kOther[] = {"http", "https", "socks4", "socks4a", "socks", "socks55", ""};
  const bool good_scheme = in.ConsumeBool();
  const std::string scheme = good_scheme ? kSchemes[in.ConsumeIntegralInRange<std::size_t>(0, 3)]
                                         : kOther[in.ConsumeIntegralInRange<std::size_t>(0, 6)];
  ProxyServer want;
  std::string authority;
  if (in.ConsumeBool()) {
    want.user = in.ConsumeRandomLengthString(20);
    authority += PercentEncode(*want.user, in.ConsumeBool());
    if (in.ConsumeBool()) {
      want.password = in.ConsumeRandomLengthString(20);
      authority += ":" + PercentEncode(want.password, in.ConsumeBool());
    }
    authority += "@";
  }
  switch (in.ConsumeIntegralInRange(0, 2)) {
    case 0: {  // a name
      std::string name = in.ConsumeRandomLengthString(30);
      std::erase_if(name, [](char c) {
        return !((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-');
      });
      want.host = name.empty() ? "proxy" : name;
      authority += want.host;
      break;
    }
    case 1: {
      const auto v4 = in.ConsumeBytes<std::uint8_t>(4);
      asio::ip::address_v4::bytes_type b{};
      std::copy(v4.begin(), v4.end(), b.begin());
      want.host = asio::ip::address_v4(b).to_string();
      authority += want.host;
      break;
    }
    default: {
      const auto v6 = in.ConsumeBytes<std::uint8_t>(16);
      asio::ip::address_v6::bytes_type b{};
      std::copy(v6.begin(), v6.end(), b.begin());
      want.host = asio::ip::address_v6(b).to_string();
      authority += "[" + want.host + "]";
      break;
    }
  }
  bool good_port = true;
  switch (in.ConsumeIntegralInRange(0, 4)) {
    case 0:  // none: the default
      break;
    case 1:
      authority += ":";  // empty: the default
      break;
    case 2:
      want.port = in.ConsumeIntegralInRange<std::uint16_t>(1, 65535);
      authority += ":" + std::to_string(want.port);
      break;
    case 3:
      authority +=
          ":" + std::to_string(in.ConsumeBool() ? 0u : in.ConsumeIntegralInRange(65536u, 99999u));
      good_port = false;
      break;
    default:
      authority += ":" + std::to_string(in.ConsumeIntegralInRange(0, 999)) + "x";
      good_port = false;
      break;
  }
  static const char* kTails[] = {"", "/", "/path", "?q", "#f"};
  const std::string url =
      scheme + "://" + authority + kTails[in.ConsumeIntegralInRange<std::size_t>(0, 4)];
  const std::optional<ProxyServer> got = mqtt::ParseProxyUrl(url);
  if (good_scheme && good_port) {
    FUZZ_CHECK(SameServer(got, want));
  } else {
    FUZZ_CHECK(!got);
  }
  // Switched on, the environment gives the same, and a direct connection without one.
  const ProxyEnv env = mqtt::ReadProxyEnv(
      [&](const char* name) { return std::string(name) == "all_proxy" ? url : ""; });
  FUZZ_CHECK(SameServer(env.server, got));
  FUZZ_CHECK((env.For("broker.example") != nullptr) == got.has_value());
}

// NO_PROXY lists: a listed host is bypassed; "*.d" means d and below; blanks mean nothing.
void BypassLists(FuzzedDataProvider& in) {
  std::vector<std::string> entries;
  const std::size_t count = in.ConsumeIntegralInRange<std::size_t>(0, 6);
  for (std::size_t i = 0; i < count; ++i) entries.push_back(Entry(in));
  std::string host = Entry(in);

  std::string tight, padded;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    tight += (i ? "," : "") + entries[i];
    padded += (i ? "," : "") + Blanks(in) + entries[i] + Blanks(in);
  }
  const ProxyBypass a = ProxyBypass::Parse(tight), b = ProxyBypass::Parse(padded);
  for (const std::string& h : entries) FUZZ_CHECK(a.Matches(h) == b.Matches(h));
  FUZZ_CHECK(a.Matches(host) == b.Matches(host));

  // The host listed among the others, blanks around it: always bypassed. An entry "*.x" is a
  // pattern and "x/n" a range, not a host, and an empty entry is none.
  if (!host.empty() && !host.starts_with("*.") && host.find('/') == std::string::npos) {
    const std::size_t at = in.ConsumeIntegralInRange<std::size_t>(0, entries.size());
    std::string list;
    for (std::size_t i = 0; i <= entries.size(); ++i) {
      if (i == at) list += Blanks(in) + host + Blanks(in) + ",";
      if (i < entries.size()) list += entries[i] + ",";
    }
    FUZZ_CHECK(ProxyBypass::Parse(list).Matches(host));
  }

  // "*.d" alone.
  std::string d = Entry(in);
  if (d.find('/') != std::string::npos) return;
  const ProxyBypass domain = ProxyBypass::Parse(Blanks(in) + "*." + d + Blanks(in));
  const std::string nd = Norm(d);
  auto covered = [&](const std::string& h) {
    if (nd.empty() || IsAddress(h)) return false;
    const std::string nh = Norm(h);
    return nh == nd ||
           (nh.size() > nd.size() && nh.ends_with(nd) && nh[nh.size() - nd.size() - 1] == '.');
  };
  FUZZ_CHECK(domain.Matches(host) == covered(host));
  for (const std::string& h : entries) FUZZ_CHECK(domain.Matches(h) == covered(h));
  if (!nd.empty() && !IsAddress(d)) {
    FUZZ_CHECK(domain.Matches(d));
    const std::string below = Entry(in) + "." + d;
    if (!IsAddress(below)) FUZZ_CHECK(domain.Matches(below));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  switch (in.ConsumeIntegralInRange(0, 2)) {
    case 0:
      ArbitraryVariables(in);
      break;
    case 1:
      BuiltUrl(in);
      break;
    default:
      BypassLists(in);
      break;
  }
  return 0;
}
