// The roads the gateway takes: to the broker (proxy, addresses, TCP, SOCKS5, TLS, MQTT) and to
// the device, tried with the gateway's own connectors.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <asio/ssl/context.hpp>

#include "report.h"

namespace check {

// How long any one step may take before it counts as failed.
constexpr std::chrono::seconds kStepLimit{10};

struct BrokerRoad {
  std::string host;
  std::uint16_t port = 0;
  std::string client_id;
  std::shared_ptr<asio::ssl::context> tls;  // the site's roots and client certificate
  // The proxy variables as the service sees them ("" for an unset one).
  std::function<std::string(const char*)> env;
  // Empty: CONNECT. Else why it is skipped (a running service would lose its session).
  std::string skip_connect;
};

void CheckBroker(Report& report, const BrokerRoad& road);

// A TCP connection to the device, closed at once; nothing is sent.
void CheckDevice(Report& report, const std::string& host, std::int64_t port);

}  // namespace check
