// Helpers shared inside the mqtt library.
#include "mqtt/transport_detail.h"

#include <asio/error.hpp>

#include "base/file.h"
#include "base/text.h"

namespace mqtt::detail {

std::string HostPort(const std::string& host, std::uint16_t port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

std::string ErrorText(const std::error_code& ec) {
  if (ec == asio::error::host_not_found || ec == asio::error::no_data) return "no such host";
  if (ec == asio::error::host_not_found_try_again) return "temporary failure in name resolution";
  if (ec == asio::error::operation_aborted) return "operation canceled";
  if (ec == asio::error::eof) return "EOF";
  if (ec.category() == std::system_category()) return base::SystemMessage(ec.value());
  return base::LowerFirst(ec.message());
}

std::string DurationText(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " s";
  return std::to_string(d.count()) + " ms";
}

}  // namespace mqtt::detail
