// The broker dialer: TCP, then SOCKS5 when the proxy applies to the broker host, then TLS.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include <asio/ssl/context.hpp>

#include "mqtt/proxy_env.h"
#include "mqtt/transport.h"

namespace mqtt {

struct BrokerDialerOptions {
  std::shared_ptr<asio::ssl::context> tls;  // null: no TLS (plain MQTT)
  // When set, asked at every dial for the context of that connection, instead of tls: so that
  // renewed certificates are taken up by the next connection. It must give a context; null, or
  // an exception, fails that dial.
  std::function<std::shared_ptr<asio::ssl::context>()> tls_source = {};
  // Unset: the process environment, read at the first dial. Tests give their own.
  std::optional<ProxyEnv> proxy;
  // TCP connect and TLS handshake together on a direct connection (no proxy configured).
  // Through the proxy, and when the bypass list sends a host direct, there is no such limit:
  // the session's limit on the whole attempt holds there.
  std::chrono::milliseconds direct_limit{30'000};
};

std::shared_ptr<Dialer> MakeBrokerDialer(BrokerDialerOptions options);

}  // namespace mqtt
