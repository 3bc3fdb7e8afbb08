// Objects handed into a co_await expression, counted: every construction must meet exactly one
// destruction. The shapes our coroutines use are balanced; the two that CONTRIBUTING.md forbids
// (a by-copy lambda capture and a brace-built temporary inside the expression) are not, with
// g++ 12, and the second test says so, so that the rule and its check stay while they are needed.
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

namespace {

// Counts what is made of it and what is destroyed; holds nothing that a destruction too many
// could corrupt.
struct Counted {
  static inline int made = 0;
  static inline int destroyed = 0;
  int value = 7;
  Counted() { ++made; }
  Counted(const Counted& other) : value(other.value) { ++made; }
  Counted(Counted&& other) noexcept : value(other.value) { ++made; }
  Counted& operator=(const Counted&) = default;
  Counted& operator=(Counted&&) = default;
  ~Counted() { ++destroyed; }
};

struct Options {
  Counted counted;
};

using Token = decltype(asio::use_awaitable);

asio::awaitable<int> Take(Counted c) {
  co_return c.value;
}
asio::awaitable<int> TakeOptions(int n, Options o) {
  co_return n + o.counted.value;
}

// Completes through the loop, as an asynchronous operation does: the handler runs later, from a
// posted function, after the initiating statement has suspended.
template <typename Init>
asio::awaitable<int> Initiate(Init init) {
  co_return co_await asio::async_initiate<Token, void(int)>(std::move(init), asio::use_awaitable);
}

// The shapes our code uses.
asio::awaitable<int> NamedClosureMovedIn(Counted c) {
  auto init = [c](auto handler) {
    asio::post([h = std::move(handler), v = c.value]() mutable { std::move(h)(v); });
  };
  co_return co_await asio::async_initiate<Token, void(int)>(std::move(init), asio::use_awaitable);
}
asio::awaitable<int> NamedAggregateMovedIn(Counted c) {
  Options options{c};
  co_return co_await TakeOptions(1, std::move(options));
}
asio::awaitable<int> NamedObjectMovedIn(Counted c) {
  co_return co_await Take(std::move(c));
}
asio::awaitable<int> PrvalueToParameter() {
  co_return co_await Take(Counted());
}
asio::awaitable<int> ClosureThroughAHelper(Counted c) {
  auto init = [c](auto handler) {
    asio::post([h = std::move(handler), v = c.value]() mutable { std::move(h)(v); });
  };
  co_return co_await Initiate(std::move(init));
}

// The shapes the rule forbids (scripts/check-co-await-shape finds them; this file is left out of
// its run by the marker below).
// check-co-await-shape: off
asio::awaitable<int> ClosureInsideTheExpression(Counted c) {
  co_return co_await asio::async_initiate<Token, void(int)>(
      [c](auto handler) {
        asio::post([h = std::move(handler), v = c.value]() mutable { std::move(h)(v); });
      },
      asio::use_awaitable);
}
asio::awaitable<int> BracedDefaultArgument() {
  co_return co_await TakeOptions(1, {});
}
asio::awaitable<int> BracedAggregateOfACopy(Counted c) {
  co_return co_await TakeOptions(1, Options{c});
}
// check-co-await-shape: on

struct Shape {
  const char* name;
  asio::awaitable<int> (*run)();
};

// Runs one coroutine on a loop of its own to its end; the balance of Counted once all is gone.
int Imbalance(const Shape& shape, int* result) {
  Counted::made = Counted::destroyed = 0;
  {
    asio::io_context io;
    asio::co_spawn(io, shape.run(), [result](std::exception_ptr, int r) { *result = r; });
    io.run();
  }
  return Counted::destroyed - Counted::made;
}

TEST(CoAwaitShape, OurShapesDestroyWhatTheyMakeOnce) {
  const Shape shapes[] = {
      {"a named closure moved into async_initiate", [] { return NamedClosureMovedIn(Counted()); }},
      {"a named aggregate moved in", [] { return NamedAggregateMovedIn(Counted()); }},
      {"a named object moved in", [] { return NamedObjectMovedIn(Counted()); }},
      {"a prvalue straight into a by-value parameter", [] { return PrvalueToParameter(); }},
      {"a named closure through a coroutine helper",
       [] { return ClosureThroughAHelper(Counted()); }},
  };
  for (const Shape& s : shapes) {
    int result = 0;
    EXPECT_EQ(Imbalance(s, &result), 0) << s.name;
    EXPECT_NE(result, 0) << s.name << ": the coroutine did not run to its end";
  }
}

TEST(CoAwaitShape, TheForbiddenShapesAreStillMiscompiled) {
  const Shape shapes[] = {
      {"a closure capturing by copy inside co_await",
       [] { return ClosureInsideTheExpression(Counted()); }},
      {"a {} argument inside co_await", [] { return BracedDefaultArgument(); }},
      {"a braced aggregate of a copy inside co_await",
       [] { return BracedAggregateOfACopy(Counted()); }},
  };
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ <= 12
  // One destruction too many: the frame's bitwise copy and the temporary are both destroyed.
  // Should this fail after a compiler upgrade, the fault is gone: the rule in CONTRIBUTING.md and
  // scripts/check-co-await-shape may go with it.
  const int expected = 1;
#else
  const int expected = 0;
#endif
  for (const Shape& s : shapes) {
    int result = 0;
    EXPECT_EQ(Imbalance(s, &result), expected) << s.name;
    EXPECT_NE(result, 0) << s.name << ": the coroutine did not run to its end";
  }
}

}  // namespace
