// A publish on the client's own loop, with the writer idle, allocates nothing once warmed up:
// the topic is encoded once, the packet goes into one reused buffer, and the coroutine frames
// and handlers come from Asio's per-thread caches. Counted on this thread only.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "mqtt/client.h"
#include "support/mosquitto.h"

namespace {
thread_local bool counting = false;
thread_local long allocations = 0;
}  // namespace

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ALLOCATIONS_COUNTED 0  // the sanitizers bring their own allocator
#else
#define ALLOCATIONS_COUNTED 1

// Every heap allocation of the process passes here (operator new and Asio's aligned blocks
// included); glibc's own entry points do the work.
extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);
void __libc_free(void*);
}

namespace {
void Count() {
  if (counting) ++allocations;
}
}  // namespace

extern "C" {
void* malloc(std::size_t n) {
  Count();
  return __libc_malloc(n);
}
void* calloc(std::size_t n, std::size_t size) {
  Count();
  return __libc_calloc(n, size);
}
void* realloc(void* p, std::size_t n) {
  Count();
  return __libc_realloc(p, n);
}
void* aligned_alloc(std::size_t align, std::size_t n) {
  Count();
  return __libc_memalign(align, n);
}
void* memalign(std::size_t align, std::size_t n) {
  Count();
  return __libc_memalign(align, n);
}
int posix_memalign(void** out, std::size_t align, std::size_t n) {
  Count();
  *out = __libc_memalign(align, n);
  return *out ? 0 : ENOMEM;
}
void free(void* p) {
  __libc_free(p);
}
}
#endif

namespace mqtt {
namespace {

using namespace std::chrono_literals;

// Publishes of one data frame each, from a coroutine per frame as the gateway's receive task
// makes them; how many heap allocations 1000 of them take on this thread, after a warm-up.
long AllocationsPer1000(Options o) {
  asio::io_context io;
  Client cli(io.get_executor(), std::move(o));
  const Topic topic("svc/P100/A-17/app/app-9/data");
  const std::string payload = "[205,198,233]";
  long counted = -1;
  std::optional<std::string> failed;
  auto frame = [&]() -> asio::awaitable<std::optional<std::string>> {
    co_return co_await cli.async_publish(topic, payload);
  };
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        if ((failed = co_await cli.async_connect())) co_return;
        for (int i = 0; i < 100; ++i) {
          if ((failed = co_await frame())) co_return;
        }
        allocations = 0;
        counting = true;
        for (int i = 0; i < 1000; ++i) {
          if ((failed = co_await frame())) break;
        }
        counting = false;
        counted = allocations;
        co_await cli.async_disconnect(250ms);
      },
      asio::detached);
  io.run();
  EXPECT_EQ(failed, std::nullopt);
  return counted;
}

TEST(ClientAllocations, NonePerPublishOnTheLoop) {
  if (!ALLOCATIONS_COUNTED) GTEST_SKIP() << "allocations are not counted under a sanitizer";
  testkit::Mosquitto broker(testkit::MosquittoOptions().ErrorsOnly());
  Options o;
  o.host = "127.0.0.1";
  o.port = broker.port();
  o.client_id = "gw-alloc";
  EXPECT_EQ(AllocationsPer1000(o), 0);
}

}  // namespace
}  // namespace mqtt
