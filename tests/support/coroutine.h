// A coroutine of a test run to its end on an io_context of the test's own.
#pragma once

#include <exception>
#include <optional>
#include <stdexcept>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

namespace testkit {

// Runs the awaitable on io until it completes and returns its value; rethrows its exception.
template <typename T>
T RunCoroutine(asio::io_context& io, asio::awaitable<T> work) {
  std::optional<T> value;
  std::exception_ptr error;
  asio::co_spawn(io, std::move(work), [&](std::exception_ptr e, T v) {
    error = e;
    if (!e) value.emplace(std::move(v));
  });
  io.restart();
  io.run();
  if (error) std::rethrow_exception(error);
  if (!value) throw std::runtime_error("coroutine did not complete");
  return std::move(*value);
}

}  // namespace testkit
