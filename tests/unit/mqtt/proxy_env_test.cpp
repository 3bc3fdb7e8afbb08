// Which proxy, if any, the environment gives for a broker host.
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mqtt/proxy_env.h"

namespace mqtt {
namespace {

using Env = std::map<std::string, std::string>;

// "direct", or "host:port" with " user=U password=P" when credentials are offered.
std::string Route(const Env& env, const std::string& host) {
  ProxyEnv proxy = ReadProxyEnv([&](const char* name) {
    auto it = env.find(name);
    return it == env.end() ? std::string() : it->second;
  });
  const ProxyServer* server = proxy.For(host);
  if (!server) return "direct";
  std::string out = server->host + ":" + std::to_string(server->port);
  if (server->user) out += " user=" + *server->user + " password=" + server->password;
  return out;
}

struct Case {
  const char* what;
  Env env;
  std::string host;
  std::string want;
};

TEST(ProxyEnv, ChoosesProxyOrDirect) {
  const std::vector<Case> cases = {
      {"nothing set", {}, "broker.example", "direct"},
      {"only ALL_PROXY set",
       {{"ALL_PROXY", "socks5://p.example:1081"}},
       "broker.example",
       "direct"},
      {"all_proxy set",
       {{"all_proxy", "socks5://p.example:1081"}},
       "broker.example",
       "p.example:1081"},
      {"all_proxy empty",
       {{"all_proxy", ""}, {"ALL_PROXY", "socks5://p.example"}},
       "broker.example",
       "direct"},
      {"ALL_PROXY wins over all_proxy",
       {{"all_proxy", "socks5://low.example"}, {"ALL_PROXY", "socks5h://up.example:9050"}},
       "broker.example",
       "up.example:9050"},
      {"all_proxy is the URL when ALL_PROXY is empty",
       {{"all_proxy", "socks5://low.example:7"}, {"ALL_PROXY", ""}},
       "broker.example",
       "low.example:7"},
      {"default port", {{"all_proxy", "socks5://p.example"}}, "b", "p.example:1080"},
      {"empty port is the default", {{"all_proxy", "socks5://p.example:/"}}, "b", "p.example:1080"},
      {"scheme in any case", {{"all_proxy", "SOCKS5H://p.example:2"}}, "b", "p.example:2"},
      {"IPv6 proxy", {{"all_proxy", "socks5://[::1]:1085"}}, "b", "::1:1085"},
      {"IPv4-mapped IPv6 proxy",
       {{"all_proxy", "socks5://[::ffff:10.0.0.1]:1085"}},
       "b",
       "::ffff:10.0.0.1:1085"},
      {"IPv4 address in brackets", {{"all_proxy", "socks5://[10.0.0.1]:1085"}}, "b", "direct"},
      {"credentials",
       {{"all_proxy", "socks5://alice:s%3Acr%40t@p.example:1080"}},
       "b",
       "p.example:1080 user=alice password=s:cr@t"},
      {"unescaped @ stays in the password",
       {{"all_proxy", "socks5://alice:p@ss@p.example"}},
       "b",
       "p.example:1080 user=alice password=p@ss"},
      {"user without password",
       {{"all_proxy", "socks5://bob@p.example"}},
       "b",
       "p.example:1080 user=bob password="},
      {"other scheme", {{"all_proxy", "http://p.example:3128"}}, "b", "direct"},
      {"no scheme", {{"all_proxy", "p.example:1080"}}, "b", "direct"},
      {"port not a number", {{"all_proxy", "socks5://p.example:abc"}}, "b", "direct"},
      {"port too large", {{"all_proxy", "socks5://p.example:65536"}}, "b", "direct"},
      {"port zero", {{"all_proxy", "socks5://p.example:0"}}, "b", "direct"},
      {"no host", {{"all_proxy", "socks5://:1080"}}, "b", "direct"},
      {"unclosed bracket", {{"all_proxy", "socks5://[::1:1080"}}, "b", "direct"},
      {"blank in host", {{"all_proxy", "socks5://p example"}}, "b", "direct"},
      {"bad escape in password", {{"all_proxy", "socks5://u:%zz@p.example"}}, "b", "direct"},
  };
  for (const Case& c : cases) EXPECT_EQ(Route(c.env, c.host), c.want) << c.what;
}

TEST(ProxyEnv, NoProxyListSendsMatchingHostsDirect) {
  const std::string list =
      " broker.example ,10.0.0.0/8,\t*.corp.example , ::1,fd00::/8,,"
      "192.168.7.9, 10.0.0.0/33, *.";
  const Env on = {{"all_proxy", "socks5://p:1"}, {"NO_PROXY", list}};
  const std::vector<Case> cases = {
      {"listed name", on, "broker.example", "direct"},
      {"name in another case", on, "BROKER.Example", "direct"},
      {"absolute name", on, "broker.example.", "direct"},
      {"name below a plain name is not listed", on, "eu.broker.example", "p:1"},
      {"other name", on, "broker.example.net", "p:1"},
      {"address in CIDR range", on, "10.200.3.4", "direct"},
      {"address outside range", on, "11.0.0.1", "p:1"},
      {"IPv4-mapped IPv6 in range", on, "::ffff:10.0.0.1", "direct"},
      {"listed address", on, "192.168.7.9", "direct"},
      {"neighbour of listed address", on, "192.168.7.10", "p:1"},
      {"listed IPv6 address", on, "::1", "direct"},
      {"IPv6 address in range", on, "fd12:3456::1", "direct"},
      {"IPv6 address outside range", on, "fe80::1", "p:1"},
      {"domain of a *. entry", on, "corp.example", "direct"},
      {"name below a *. entry", on, "a.b.corp.example", "direct"},
      {"name that only ends like the domain", on, "xcorp.example", "p:1"},
      {"no_proxy when NO_PROXY unset",
       {{"all_proxy", "socks5://p:1"}, {"no_proxy", "broker.example"}},
       "broker.example",
       "direct"},
      {"no_proxy when NO_PROXY empty",
       {{"all_proxy", "socks5://p:1"}, {"NO_PROXY", ""}, {"no_proxy", "broker.example"}},
       "broker.example",
       "direct"},
      {"NO_PROXY wins over no_proxy",
       {{"all_proxy", "socks5://p:1"}, {"NO_PROXY", "other"}, {"no_proxy", "broker.example"}},
       "broker.example",
       "p:1"},
  };
  for (const Case& c : cases) EXPECT_EQ(Route(c.env, c.host), c.want) << c.what;
}

TEST(ProxyEnv, MalformedBypassEntriesMatchNothingElse) {
  // "10.0.0.0/33" and "*." are no usable entries; they must neither match nor disturb the rest.
  const Env on = {{"all_proxy", "socks5://p:1"}, {"NO_PROXY", "10.0.0.0/33,*.,x/y,keep.example"}};
  EXPECT_EQ(Route(on, "10.0.0.1"), "p:1");
  EXPECT_EQ(Route(on, "x"), "p:1");
  EXPECT_EQ(Route(on, "keep.example"), "direct");
}

}  // namespace
}  // namespace mqtt
