// A broker connection held in memory: what the broker sends is given before the dial and comes
// once the client has written (its CONNECT); what the client writes is kept. Reads and writes
// complete without suspending while there is something to give, and the dialer hands over its
// next connection at once, so a client driven by it meets outcomes inside the call that asked.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "mqtt/transport.h"

namespace testkit {

// One connection as the broker plays it: chunks to send, then the end of the stream or silence.
struct MemoryConn {
  std::deque<std::vector<std::uint8_t>> to_client;
  bool eof_after = false;                 // else: silent until closed
  bool reads_suspend = false;             // each read waits for one turn of the loop first
  std::vector<std::uint8_t> from_client;  // everything the client wrote
  bool closed = false;
  // A broker that stops reading once it has taken this many bytes: a write beyond them waits
  // until the connection is closed.
  std::optional<std::size_t> reads_stop_after;
};

class MemoryStream final : public mqtt::Stream {
 public:
  explicit MemoryStream(std::shared_ptr<MemoryConn> conn) : conn_(std::move(conn)) {}

  asio::awaitable<std::size_t> ReadSome(asio::mutable_buffer buf, std::error_code& ec) override {
    if (conn_->reads_suspend) {
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    }
    // The broker answers: nothing comes before the client's first write (its CONNECT).
    while (!conn_->closed && conn_->from_client.empty()) co_await Wait(wake_);
    if (!conn_->closed && !conn_->to_client.empty()) {
      auto& chunk = conn_->to_client.front();
      const std::size_t n = std::min(buf.size(), chunk.size());
      std::memcpy(buf.data(), chunk.data(), n);
      chunk.erase(chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
      if (chunk.empty()) conn_->to_client.pop_front();
      co_return n;
    }
    if (!conn_->closed && conn_->eof_after) {
      ec = asio::error::eof;
      co_return 0;
    }
    while (!conn_->closed) co_await Wait(wake_);  // silent until closed
    ec = asio::error::operation_aborted;
    co_return 0;
  }

  asio::awaitable<void> WriteAll(asio::const_buffer buf, std::error_code& ec) override {
    if (conn_->closed) {
      ec = asio::error::broken_pipe;
      co_return;
    }
    const auto* p = static_cast<const std::uint8_t*>(buf.data());
    std::size_t n = buf.size();
    if (conn_->reads_stop_after) {
      n = std::min(n, *conn_->reads_stop_after -
                          std::min(*conn_->reads_stop_after, conn_->from_client.size()));
    }
    conn_->from_client.insert(conn_->from_client.end(), p, p + n);
    if (wake_) wake_->cancel();
    if (n < buf.size()) {
      while (!conn_->closed) co_await Wait(write_wake_);  // stuck until closed
      ec = asio::error::broken_pipe;
    }
    co_return;
  }

  void Close() noexcept override {
    conn_->closed = true;
    if (wake_) wake_->cancel();
    if (write_wake_) write_wake_->cancel();
  }

 private:
  // Until a write (the reader's) or the close (either's).
  static asio::awaitable<void> Wait(std::optional<asio::steady_timer>& wake) {
    if (!wake) wake.emplace(co_await asio::this_coro::executor);
    wake->expires_at(asio::steady_timer::time_point::max());
    std::error_code ignored;
    co_await wake->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }

  std::shared_ptr<MemoryConn> conn_;
  std::optional<asio::steady_timer> wake_;        // a read waiting
  std::optional<asio::steady_timer> write_wake_;  // a write waiting
};

// Hands out the given connections in order, at once (or after one turn of the loop when
// dials_suspend); fails a dial when none is left.
class MemoryDialer final : public mqtt::Dialer {
 public:
  explicit MemoryDialer(bool dials_suspend = false) : dials_suspend_(dials_suspend) {}

  std::shared_ptr<MemoryConn> Add(std::deque<std::vector<std::uint8_t>> to_client, bool eof_after,
                                  bool reads_suspend = false) {
    auto conn = std::make_shared<MemoryConn>();
    conn->to_client = std::move(to_client);
    conn->eof_after = eof_after;
    conn->reads_suspend = reads_suspend;
    pending_.push_back(conn);
    all_.push_back(conn);
    return conn;
  }

  asio::awaitable<mqtt::DialResult> Dial(const std::string& host, std::uint16_t port) override {
    if (dials_suspend_) {
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    }
    if (pending_.empty()) {
      co_return mqtt::Error{"dial tcp " + host + ":" + std::to_string(port) + ": no more"};
    }
    auto conn = std::move(pending_.front());
    pending_.pop_front();
    co_return std::unique_ptr<mqtt::Stream>(std::make_unique<MemoryStream>(std::move(conn)));
  }

  const std::vector<std::shared_ptr<MemoryConn>>& all() const { return all_; }

 private:
  bool dials_suspend_;
  std::deque<std::shared_ptr<MemoryConn>> pending_;
  std::vector<std::shared_ptr<MemoryConn>> all_;
};

}  // namespace testkit
