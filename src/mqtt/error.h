// The one shape of an outcome across the mqtt library: a value, or an Error that says what failed
// and where ("dial tcp broker:8883: connect: connection refused"). A text is made where the
// failure is known and passed on unchanged; success carries none.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace mqtt {

struct Error {
  std::string text;
};

// A T, or the Error that left none: `return value;` or `return Error{"..."};`.
template <typename T = void>
class [[nodiscard]] Result {
 public:
  // No outcome yet (an Error without text): for Asio's awaitables, which make results first.
  Result() : v_(std::in_place_index<1>) {}
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

// Success, or the Error: `return {};` or `return Error{"..."};`.
template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)) {}

  bool ok() const { return !error_; }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return *error_; }

 private:
  std::optional<Error> error_;
};

// The error's text, or none on success: how the client's completions report an outcome.
template <typename T>
std::optional<std::string> ErrorOf(const Result<T>& result) {
  if (result.ok()) return std::nullopt;
  return result.error().text;
}

}  // namespace mqtt
