// A coroutine of a test run to its end on an io_context of the test's own.
#pragma once

#include <exception>
#include <optional>
#include <stdexcept>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

namespace testkit {

// What becomes of work still pending on io when the coroutine has completed.
enum class Pending {
  kRun,   // run to its end too: io.run() returns once nothing is left
  kLeft,  // left pending on io (a lookup that never ends): the run stops at the completion
};

// Runs the awaitable on io until it completes and returns its value; rethrows its exception.
template <typename T>
T RunCoroutine(asio::io_context& io, asio::awaitable<T> work, Pending pending = Pending::kRun) {
  std::optional<T> value;
  std::exception_ptr error;
  asio::co_spawn(io, std::move(work), [&](std::exception_ptr e, T v) {
    error = e;
    if (!e) value.emplace(std::move(v));
    if (pending == Pending::kLeft) io.stop();
  });
  io.restart();
  io.run();
  if (error) std::rethrow_exception(error);
  if (!value) throw std::runtime_error("coroutine did not complete");
  return std::move(*value);
}

}  // namespace testkit
