// The broker dialer: TCP, then SOCKS5 when the proxy applies to the broker host, then TLS.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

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
  // Told what the broker made of a context (tls or one tls_source gave), so that a renewed set
  // that it refuses can give way to the one it took. tls_refused: a connection failed for a
  // certificate reason (the broker's chain did not verify against the context's roots, or the
  // broker refused the client certificate: in the handshake, or with TLS 1.3 in its first word
  // after it), with the reason; a context it gives is used at once for a new connection of the
  // same attempt (what was written on the refused one is written again), none leaves the failure
  // as it is. tls_accepted: the broker sent its first bytes on a connection with the context.
  using Context = std::shared_ptr<asio::ssl::context>;
  std::function<Context(const Context& refused, const std::string& reason)> tls_refused = {};
  std::function<void(const Context& accepted)> tls_accepted = {};
  // Unset: the process environment, read at the first dial. Tests give their own.
  std::optional<ProxyEnv> proxy;
  // TCP connect and TLS handshake together on a direct connection (no proxy configured).
  // Through the proxy, and when the bypass list sends a host direct, there is no such limit:
  // the session's limit on the whole attempt holds there.
  std::chrono::milliseconds direct_limit{30'000};
};

std::shared_ptr<Dialer> MakeBrokerDialer(BrokerDialerOptions options);

}  // namespace mqtt
