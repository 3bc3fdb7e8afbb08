#include "base/net.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <tuple>
#include <utility>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/error.hpp>
#include <asio/execution/context.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/query.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "base/fd.h"
#include "base/file.h"
#include "base/text.h"

namespace base {
namespace {

using asio::ip::tcp;
using Results = tcp::resolver::results_type;

// Name lookups shared by every attempt that wants the same name while one runs. getaddrinfo
// cannot be interrupted, and Asio runs the lookups of an execution context one after another on
// a thread of its own: without sharing, every attempt given up on a name server that does not
// answer would leave one more lookup queued behind the stuck one.
class LookupWaiter {
 public:
  virtual ~LookupWaiter() = default;
  // Called on the lookup's thread; the waiter takes the result over to its own executor.
  virtual void Deliver(std::error_code ec, Results results) = 0;
  // False once the waiter was answered or has given up.
  bool waiting() const { return waiting_.load(); }

 protected:
  std::atomic<bool> waiting_{true};
};

struct Lookup;

struct Lookups {
  using Key = std::tuple<const void*, std::string, std::string>;  // context, host, service
  std::mutex mutex;
  std::map<Key, std::weak_ptr<Lookup>> running;
  std::atomic<std::size_t> in_flight{0};
};

Lookups& SharedLookups() {
  static Lookups* lookups = new Lookups;  // never destroyed: a lookup may end during exit
  return *lookups;
}

// Lives as long as its resolver's handler: until the lookup ends, or until its execution
// context drops the handler unrun.
struct Lookup {
  Lookup() { ++SharedLookups().in_flight; }
  ~Lookup() { --SharedLookups().in_flight; }
  Lookup(const Lookup&) = delete;
  Lookup& operator=(const Lookup&) = delete;
  std::vector<std::shared_ptr<LookupWaiter>> waiters;  // guarded by Lookups::mutex
};

// Adds waiter to the lookup that runs for key, or starts one on executor.
void JoinLookup(const asio::any_io_executor& executor, const std::string& host,
                const std::string& service, std::shared_ptr<LookupWaiter> waiter) {
  Lookups& all = SharedLookups();
  const Lookups::Key key{&asio::query(executor, asio::execution::context), host, service};
  std::shared_ptr<Lookup> lookup;
  {
    std::lock_guard lock(all.mutex);
    // Lookups whose context went away before they ended (their handler was dropped).
    std::erase_if(all.running, [](const auto& entry) { return entry.second.expired(); });
    if (auto it = all.running.find(key); it != all.running.end()) {
      if ((lookup = it->second.lock())) {
        std::erase_if(lookup->waiters, [](const auto& w) { return !w->waiting(); });
        lookup->waiters.push_back(std::move(waiter));
        return;
      }
    }
    lookup = std::make_shared<Lookup>();
    lookup->waiters.push_back(std::move(waiter));
    all.running[key] = lookup;
  }
  // No address_configured: with only loopback up, glibc would otherwise find no address, and an
  // IPv6 literal would not resolve on a host whose other addresses are all IPv4. The C library's
  // ordering already puts addresses that cannot be reached last.
  auto resolver = std::make_shared<tcp::resolver>(executor);
  resolver->async_resolve(host, service, tcp::resolver::numeric_service,
                          [resolver, lookup, key](std::error_code ec, Results results) {
                            Lookups& all = SharedLookups();
                            std::vector<std::shared_ptr<LookupWaiter>> waiters;
                            {
                              std::lock_guard lock(all.mutex);
                              if (auto it = all.running.find(key);
                                  it != all.running.end() && it->second.lock() == lookup)
                                all.running.erase(it);
                              waiters.swap(lookup->waiters);
                            }
                            for (auto& waiter : waiters) waiter->Deliver(ec, results);
                          });
}

// One caller's wait for a shared lookup. A cancellation completes it at once with
// operation_aborted; the lookup goes on for whoever else waits for it.
template <typename Handler>
class ResolveWaiter final : public LookupWaiter,
                            public std::enable_shared_from_this<ResolveWaiter<Handler>> {
 public:
  ResolveWaiter(Handler handler, asio::any_io_executor io)
      : handler_(std::move(handler)),
        executor_(asio::get_associated_executor(*handler_, io)),
        work_(asio::make_work_guard(executor_)) {}

  void Listen() {
    auto slot = asio::get_associated_cancellation_slot(*handler_);
    if (!slot.is_connected()) return;
    slot_ = slot;
    slot.assign([weak = this->weak_from_this()](asio::cancellation_type) {
      // Not inline: completing clears the slot whose handler is running here.
      if (auto self = weak.lock())
        asio::post(self->executor_,
                   [self] { self->Complete(asio::error::operation_aborted, Results{}); });
    });
  }

  void Deliver(std::error_code ec, Results results) override {
    asio::post(executor_, [self = this->shared_from_this(), ec, results = std::move(results)] {
      self->Complete(ec, results);
    });
  }

 private:
  void Complete(std::error_code ec, Results results) {
    if (!handler_) return;
    waiting_.store(false);
    auto handler = std::move(*handler_);
    handler_.reset();
    slot_.clear();
    work_.reset();
    std::move(handler)(ec, std::move(results));
  }

  std::optional<Handler> handler_;
  asio::associated_executor_t<Handler, asio::any_io_executor> executor_;
  asio::executor_work_guard<decltype(executor_)> work_;
  asio::cancellation_slot slot_;
};

template <typename Token>
auto AsyncResolve(const asio::any_io_executor& executor, const std::string& host,
                  const std::string& service, Token&& token) {
  return asio::async_initiate<Token, void(std::error_code, Results)>(
      [executor](auto handler, const std::string& host, const std::string& service) {
        using Waiter = ResolveWaiter<decltype(handler)>;
        auto waiter = std::make_shared<Waiter>(std::move(handler), executor);
        waiter->Listen();
        JoinLookup(executor, host, service, std::move(waiter));
      },
      token, host, service);
}

std::error_code SetOption(tcp::socket& socket, int level, int name, int value) {
  if (::setsockopt(socket.native_handle(), level, name, &value, sizeof value) == 0) return {};
  return {errno, std::system_category()};
}

std::error_code SetOptions(tcp::socket& socket, const TcpOptions& options) {
  std::error_code ec = SetOption(socket, IPPROTO_TCP, TCP_NODELAY, 1);
  if (ec || !options.keep_alive) return ec;
  const KeepAlive& k = *options.keep_alive;
  if ((ec = SetOption(socket, SOL_SOCKET, SO_KEEPALIVE, 1))) return ec;
  if ((ec = SetOption(socket, IPPROTO_TCP, TCP_KEEPIDLE, k.idle_s))) return ec;
  if ((ec = SetOption(socket, IPPROTO_TCP, TCP_KEEPINTVL, k.interval_s))) return ec;
  if (k.user_timeout_ms > 0)
    ec = SetOption(socket, IPPROTO_TCP, TCP_USER_TIMEOUT, k.user_timeout_ms);
  return ec;
}

// Opens the socket itself: Asio's own would be inherited by any program the process starts.
std::error_code Open(tcp::socket& socket, const tcp::endpoint& to) {
  Fd fd(::socket(to.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP));
  if (!fd) return {errno, std::system_category()};
  std::error_code ec;
  socket.assign(to.protocol(), fd.get(), ec);
  if (!ec) fd.release();
  return ec;
}

// The race over a list of addresses. Every handler it gives out holds it alive, so a completion
// that comes after the outcome (a connect cancelled by the close) finds it whole, sees that it
// is over and does nothing. Runs on the caller's executor only.
template <typename Handler>
class Race final : public std::enable_shared_from_this<Race<Handler>> {
 public:
  Race(Handler handler, asio::any_io_executor io, std::vector<tcp::endpoint> endpoints,
       TcpOptions options)
      : handler_(std::move(handler)),
        executor_(asio::get_associated_executor(*handler_, io)),
        work_(asio::make_work_guard(executor_)),
        io_(std::move(io)),
        endpoints_(std::move(endpoints)),
        options_(std::move(options)),
        attempts_(endpoints_.size()),
        timer_(io_) {}

  void Start() {
    auto slot = asio::get_associated_cancellation_slot(*handler_);
    if (slot.is_connected()) {
      slot_ = slot;
      slot.assign([weak = this->weak_from_this()](asio::cancellation_type) {
        // Not inline: finishing clears the slot whose handler is running here.
        if (auto self = weak.lock()) asio::post(self->io_, [self] { self->Cancel(); });
      });
    }
    StartNext();
  }

 private:
  struct Attempt {
    std::optional<tcp::socket> socket;
    std::error_code error;  // its own reason, once it failed
    const char* step = "";
  };

  // Starts the next address that can be started; the ones whose socket cannot even be opened
  // fail at once and the one after them is started instead.
  void StartNext() {
    while (next_ < endpoints_.size()) {
      const std::size_t i = next_++;
      Attempt& a = attempts_[i];
      a.socket.emplace(io_);
      if (std::error_code ec = Open(*a.socket, endpoints_[i])) {
        Failed(a, "socket", ec);
        continue;
      }
      ++pending_;
      a.socket->async_connect(endpoints_[i], [self = this->shared_from_this(),
                                              i](std::error_code ec) { self->Connected(i, ec); });
      ArmStagger();
      return;
    }
    if (pending_ == 0) AllFailed();
  }

  void ArmStagger() {
    if (next_ >= endpoints_.size()) return;
    // A wait that has already fired cannot be taken back: its generation tells it is stale.
    const std::uint64_t generation = ++generation_;
    timer_.expires_after(options_.stagger);
    timer_.async_wait([self = this->shared_from_this(), generation](std::error_code ec) {
      if (!ec && !self->over_ && generation == self->generation_) self->StartNext();
    });
  }

  void Connected(std::size_t i, std::error_code ec) {
    --pending_;
    if (over_) return;
    Attempt& a = attempts_[i];
    // A reset answering the SYN reads "connection refused"; this one came after the handshake,
    // before the connect's completion ran: the link was made and has ended, which its first
    // read or write tells, as it would have after a blocking connect.
    if (ec == asio::error::connection_reset) ec.clear();
    const char* step = "connect";
    if (!ec) {
      step = "setsockopt";
      ec = SetOptions(*a.socket, options_);
    }
    if (!ec) {
      Won(i);
      return;
    }
    Failed(a, step, ec);
    StartNext();  // a failure does not wait for the stagger
  }

  void Failed(Attempt& a, const char* step, std::error_code ec) {
    if (ec != asio::error::operation_aborted) a.error = ec, a.step = step;
    std::error_code ignored;
    a.socket->close(ignored);
  }

  void Won(std::size_t i) {
    RaceOutcome outcome;
    outcome.socket = std::move(attempts_[i].socket);
    outcome.index = i;
    Finish(std::move(outcome));
  }

  void AllFailed() {
    RaceOutcome outcome;
    outcome.error = asio::error::operation_aborted;
    for (const Attempt& a : attempts_) {
      if (a.error) {
        outcome.error = a.error;
        outcome.step = a.step;
        break;
      }
    }
    if (endpoints_.empty()) outcome.error = asio::error::host_not_found;
    Finish(std::move(outcome));
  }

  void Cancel() {
    if (over_) return;
    RaceOutcome outcome;
    outcome.error = asio::error::operation_aborted;
    Finish(std::move(outcome));
  }

  // Closes every other attempt now (their pending connects complete as cancelled and find the
  // race over), then hands the outcome to the caller, never inline.
  void Finish(RaceOutcome outcome) {
    over_ = true;
    timer_.cancel();
    for (Attempt& a : attempts_) {
      std::error_code ignored;
      if (a.socket) a.socket->close(ignored);
    }
    asio::post(executor_,
               [self = this->shared_from_this(), outcome = std::move(outcome)]() mutable {
                 auto handler = std::move(*self->handler_);
                 self->handler_.reset();
                 self->slot_.clear();
                 self->work_.reset();
                 std::move(handler)(std::move(outcome));
               });
  }

  std::optional<Handler> handler_;
  asio::associated_executor_t<Handler, asio::any_io_executor> executor_;
  asio::executor_work_guard<decltype(executor_)> work_;
  asio::cancellation_slot slot_;
  asio::any_io_executor io_;
  const std::vector<tcp::endpoint> endpoints_;
  const TcpOptions options_;
  std::vector<Attempt> attempts_;
  asio::steady_timer timer_;
  std::size_t next_ = 0;
  std::size_t pending_ = 0;
  std::uint64_t generation_ = 0;
  bool over_ = false;
};

template <typename Token>
auto AsyncConnectFirst(const asio::any_io_executor& executor, std::vector<tcp::endpoint> endpoints,
                       TcpOptions options, Token&& token) {
  return asio::async_initiate<Token, void(RaceOutcome)>(
      [executor](auto handler, std::vector<tcp::endpoint> endpoints, TcpOptions options) {
        auto race = std::make_shared<Race<decltype(handler)>>(
            std::move(handler), executor, std::move(endpoints), std::move(options));
        race->Start();
      },
      token, std::move(endpoints), std::move(options));
}

}  // namespace

std::string HostPort(const std::string& host, std::int64_t port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

std::string ErrorText(const std::error_code& ec) {
  if (ec == asio::error::host_not_found || ec == asio::error::no_data) return "no such host";
  if (ec == asio::error::host_not_found_try_again) return "temporary failure in name resolution";
  if (ec == asio::error::operation_aborted) return "operation canceled";
  if (ec == asio::error::eof) return "EOF";
  if (ec.category() == std::system_category()) return SystemMessage(ec.value());
  return LowerFirst(ec.message());
}

std::vector<tcp::endpoint> RaceOrder(std::vector<tcp::endpoint> endpoints) {
  if (endpoints.empty()) return endpoints;
  const bool first_v6 = endpoints.front().address().is_v6();
  std::vector<tcp::endpoint> first, other;
  for (auto& e : endpoints) (e.address().is_v6() == first_v6 ? first : other).push_back(e);
  std::vector<tcp::endpoint> out;
  out.reserve(endpoints.size());
  for (std::size_t i = 0; i < first.size() || i < other.size(); ++i) {
    if (i < first.size()) out.push_back(first[i]);
    if (i < other.size()) out.push_back(other[i]);
  }
  return out;
}

asio::awaitable<RaceOutcome> ConnectFirst(std::vector<tcp::endpoint> endpoints,
                                          TcpOptions options) {
  auto executor = co_await asio::this_coro::executor;
  co_return co_await AsyncConnectFirst(executor, std::move(endpoints), std::move(options),
                                       asio::use_awaitable);
}

std::size_t LookupsInFlight() {
  return SharedLookups().in_flight.load();
}

asio::awaitable<TcpConnection> ConnectTcp(std::string host, std::int64_t port, TcpOptions options) {
  const std::string where = "dial tcp " + HostPort(host, port);
  const std::string canceled = where + ": " + ErrorText(asio::error::operation_aborted);
  if (port < 0 || port > 65535) co_return TcpConnection{{}, where + ": invalid port"};
  auto executor = co_await asio::this_coro::executor;

  std::error_code ec;
  auto results = co_await AsyncResolve(executor, host, std::to_string(port),
                                       asio::redirect_error(asio::use_awaitable, ec));
  if (ec == asio::error::operation_aborted) co_return TcpConnection{{}, canceled};
  if (!ec && results.empty()) ec = asio::error::host_not_found;
  if (ec) co_return TcpConnection{{}, where + ": lookup " + host + ": " + ErrorText(ec)};
  // A cancellation that came with the lookup's answer: starting the race now would throw.
  auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) co_return TcpConnection{{}, canceled};

  std::vector<tcp::endpoint> endpoints;
  for (const auto& entry : results) endpoints.push_back(entry.endpoint());
  std::vector<tcp::endpoint> ordered = RaceOrder(std::move(endpoints));
  RaceOutcome outcome = co_await AsyncConnectFirst(executor, std::move(ordered), std::move(options),
                                                   asio::use_awaitable);
  if (outcome.socket) co_return TcpConnection{std::move(outcome.socket), {}};
  if (outcome.error == asio::error::operation_aborted) co_return TcpConnection{{}, canceled};
  co_return TcpConnection{{}, where + ": " + outcome.step + ": " + ErrorText(outcome.error)};
}

}  // namespace base
