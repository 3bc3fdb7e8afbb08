// A topic name checked and encoded once, for any number of publishes on it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace mqtt {

class Topic {
 public:
  explicit Topic(std::string name);

  const std::string& name() const { return name_; }
  // Why it cannot be the topic of a PUBLISH (empty, too long, wildcard, NUL, not UTF-8), or none.
  const std::optional<std::string>& error() const { return error_; }
  // The name as it stands in a PUBLISH: two length bytes, then the name. Empty when error().
  std::span<const std::uint8_t> encoded() const { return encoded_; }

 private:
  std::string name_;
  std::optional<std::string> error_;
  std::vector<std::uint8_t> encoded_;
};

}  // namespace mqtt
