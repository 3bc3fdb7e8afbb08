// The measurement-device simulator: takes one gateway connection, checks the configuration
// sequence, then plays a schedule of heartbeat and data frames and checks the heartbeat replies.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include "base/fd.h"
#include "frame.h"
#include "options.h"
#include "schedule.h"

namespace devsim {
namespace {

// The codes also rank the outcomes: Fail keeps the largest one it is given, so 2 outweighs 1
// whatever the order of the calls.
constexpr int kExitOk = 0;
constexpr int kExitNotAsExpected = 1;
constexpr int kExitCannotRun = 2;
// Frames are generated only while less than this waits to be written, so a gateway that stops
// reading holds the schedule back instead of growing devsim's memory.
constexpr std::size_t kHighWater = 1 << 20;

using base::Fd;

// Writes the line unbuffered and loops over partial writes, so it goes out before the next step of
// the run. An error other than EINTR drops the rest of the line and the run goes on.
void Say(const std::string& text) {
  std::string line = "devsim: " + text + "\n";
  std::string_view rest = line;
  while (!rest.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Returns a copy, since a later strerror call may overwrite the text that this one points to.
std::string Errno(int e) {
  return std::strerror(e);
}

// Any family other than AF_INET is read as IPv6, whose address goes in brackets to keep its colons
// apart from the port's, as in [::1]:5000. The host stays "?" if inet_ntop cannot write it.
std::string AddressText(const sockaddr_storage& addr) {
  char host[INET6_ADDRSTRLEN] = "?";
  std::uint16_t port = 0;
  if (addr.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(addr);
    ::inet_ntop(AF_INET, &a.sin_addr, host, sizeof host);
    port = ntohs(a.sin_port);
    return std::string(host) + ":" + std::to_string(port);
  }
  const auto& a = reinterpret_cast<const sockaddr_in6&>(addr);
  ::inet_ntop(AF_INET6, &a.sin6_addr, host, sizeof host);
  port = ntohs(a.sin6_port);
  return "[" + std::string(host) + "]:" + std::to_string(port);
}

// Returns a listener on the first resolved address that can be bound, with the address really
// bound in address. The text in error is set before the first attempt and not cleared on success,
// so callers must test the returned Fd and not the text.
Fd Listen(const Options& o, std::string& address, std::string& error) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  std::string where = o.listen_host + ":" + std::to_string(o.listen_port);
  std::string port = std::to_string(o.listen_port);
  if (int rc = ::getaddrinfo(o.listen_host.c_str(), port.c_str(), &hints, &found); rc != 0) {
    error = "cannot resolve " + o.listen_host + ": " + ::gai_strerror(rc);
    return {};
  }
  error = "cannot listen on " + where + ": no usable address";
  for (addrinfo* ai = found; ai; ai = ai->ai_next) {
    Fd fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol));
    if (!fd) {
      error = "cannot listen on " + where + ": socket: " + Errno(errno);
      continue;
    }
    int one = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd.get(), ai->ai_addr, ai->ai_addrlen) != 0 || ::listen(fd.get(), 1) != 0) {
      error = "cannot listen on " + where + ": " + Errno(errno);
      continue;
    }
    // Asks the socket instead of repeating the options: with port 0 the kernel picks the port, and
    // only getsockname tells which.
    sockaddr_storage bound{};
    socklen_t len = sizeof bound;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&bound), &len);
    address = AddressText(bound);
    ::freeaddrinfo(found);
    return fd;
  }
  ::freeaddrinfo(found);
  return {};
}

// Only SIGINT and SIGTERM are in the signal set that Main builds, so whatever is not the first is
// the second.
const char* SignalName(int sig) {
  return sig == SIGINT ? "SIGINT" : "SIGTERM";
}

// How the link stands or ended. Play goes on only while it is kOpen, and Finish judges unanswered
// heartbeats and an unfinished schedule by the final value.
enum class LinkEnd {
  kNoGateway,
  kOpen,
  kClosedByDevsim,
  kClosedByGateway,
  kResetByGateway,
  kFailed
};

// One run with one gateway, on one thread: Accept, ReadConfig, Play, then Finish, which turns the
// collected state into the summary and the exit code. Each wait goes through WaitSignalOr, so
// stopping_ can change during any of them and the loops test it again afterwards.
class Session {
 public:
  // Keeps a reference to the options and the bare number of the signal descriptor, so the caller
  // must keep both alive until Run returns.
  Session(const Options& o, int sigfd) : o_(o), sigfd_(sigfd), schedule_(o) {}

  // Finish runs on every path, so a run stopped by a signal or without a gateway still gets its
  // summary.
  int Run(Fd listener) {
    if (!Accept(listener)) return Finish();
    listener.reset();  // one gateway per run
    ReadConfig();
    if (link_end_ == LinkEnd::kOpen && !stopping_) Play();
    return Finish();
  }

 private:
  // Waits for a signal or for events on fd, and handles the signal itself. False means poll
  // failed, with errno still set for the caller, EINTR included. True with revents 0 means a
  // time-out or only a signal, so callers must look at revents before they touch fd.
  bool WaitSignalOr(int fd, short events, int timeout_ms, short& revents) {
    pollfd p[2] = {{sigfd_, POLLIN, 0}, {fd, events, 0}};
    int n = ::poll(p, fd >= 0 ? 2 : 1, timeout_ms);
    revents = 0;
    if (n < 0) return false;
    if (p[0].revents & POLLIN) OnSignal();
    if (fd >= 0) revents = p[1].revents;
    return true;
  }

  // The first signal starts a drain: no new frames, and up to the reply time-out for the
  // heartbeats still waiting. Play then ends when the last reply is in or drain_deadline_ passes.
  void OnSignal() {
    signalfd_siginfo info{};
    if (::read(sigfd_, &info, sizeof info) != sizeof info) return;
    int sig = static_cast<int>(info.ssi_signo);
    Say(std::string(SignalName(sig)) + " received");
    if (stopping_) {
      give_up_ = true;  // a second signal ends at once
    }
    stopping_ = true;
    stop_signal_ = SignalName(sig);
    drain_deadline_ = Clock::now() + std::chrono::milliseconds(o_.reply_timeout_ms);
  }

  // Waits without a time limit. False means either a signal, which records no failure here because
  // Finish reports the missing configuration, or an error that was already passed to Fail.
  bool Accept(Fd& listener) {
    while (!stopping_) {
      short rev = 0;
      if (!WaitSignalOr(listener.get(), POLLIN, -1, rev)) {
        if (errno == EINTR) continue;
        Fail(kExitCannotRun, "poll: " + Errno(errno));
        return false;
      }
      if (!(rev & POLLIN)) continue;
      sockaddr_storage peer{};
      socklen_t len = sizeof peer;
      // The link must be non-blocking: ReadLink reads until EAGAIN, and on a blocking socket it
      // would hang after the last bytes and hold up the schedule.
      int fd = ::accept4(listener.get(), reinterpret_cast<sockaddr*>(&peer), &len,
                         SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
        Fail(kExitCannotRun, "accept: " + Errno(errno));
        return false;
      }
      link_ = Fd(fd);
      int one = 1;
      // Each write goes out as it was made, so the gateway sees the chunks devsim meant.
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      link_end_ = LinkEnd::kOpen;
      Say("gateway connected from " + AddressText(peer));
      return true;
    }
    return false;
  }

  // Reads what the gateway has sent; false once the link has ended.
  bool ReadLink() {
    std::uint8_t buf[65536];
    // Drains the socket into the splitter without looking at frames. ReadConfig or TakeReplies
    // takes them out later, depending on the phase of the run.
    for (;;) {
      ssize_t n = ::recv(link_.get(), buf, sizeof buf, 0);
      if (n > 0) {
        splitter_.Feed(buf, static_cast<std::size_t>(n));
        continue;
      }
      if (n == 0) {
        // Before config_done_ the waiting frames belong to the configuration. ReadConfig still
        // collects them after the link has ended, and TakeReplies would use them up as wrong
        // replies.
        if (config_done_) TakeReplies();  // replies first, so the log keeps their order
        EndLink("");
        return false;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
      EndLink(Errno(errno));
      return false;
    }
  }

  // An empty error stands for an orderly end of the stream. shut_wr_ is tested first: once devsim
  // has closed its side, any ending counts as its own, even a reset. A reset is known by its bare
  // error text, so a caller that adds a prefix, as Flush does with "send: ", gets kFailed.
  void EndLink(const std::string& error) {
    if (shut_wr_) {
      link_end_ = LinkEnd::kClosedByDevsim;
      Say(error.empty() ? "link closed" : "link ended after devsim closed it: " + error);
    } else if (error.empty()) {
      link_end_ = LinkEnd::kClosedByGateway;
      Say("link closed by the gateway");
    } else if (error == Errno(ECONNRESET)) {
      // A gateway that closes with frames still unread resets the link instead.
      link_end_ = LinkEnd::kResetByGateway;
      Say("link reset by the gateway");
    } else {
      link_end_ = LinkEnd::kFailed;
      Say("link failed: " + error);
    }
  }

  // Adds one to wrong for each report, however many bytes it covers: 12 stray bytes reported
  // together count once. While the configuration is short of frames, the text also becomes one of
  // its problems.
  void ReportSkipped() {
    std::string why;
    if (std::size_t n = splitter_.TakeSkipped(why); n > 0) {
      ++stats_.wrong;
      std::string text = std::to_string(n) + " bytes from the gateway are not a frame: " + why;
      Say(text);
      if (config_.size() < kConfigFrames) config_problems_.push_back(text);
    }
  }

  void ReadConfig() {
    // One deadline for the whole sequence: a frame that arrives does not extend it.
    auto deadline = Clock::now() + std::chrono::milliseconds(o_.config_timeout_ms);
    while (static_cast<int>(config_.size()) < kConfigFrames) {
      while (static_cast<int>(config_.size()) < kConfigFrames) {
        auto frame = splitter_.Next();
        // Must come before the frame is stored: stray bytes ahead of the last configuration frame
        // then still find config_ one short and count as a configuration problem.
        ReportSkipped();
        if (!frame) break;
        if (o_.log_config) {
          Say("config frame " + std::to_string(config_.size() + 1) + ": " + Hex(*frame));
        }
        config_.push_back(std::move(*frame));
      }
      // Tested only after the splitter is emptied, so frames that arrived together with the end of
      // the link still count.
      if (static_cast<int>(config_.size()) == kConfigFrames || link_end_ != LinkEnd::kOpen ||
          stopping_) {
        break;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      // The cast cuts to whole milliseconds, so 0.6 ms left becomes 0 and ends the wait here.
      if (left.count() <= 0) {
        Say("configuration incomplete after " + std::to_string(o_.config_timeout_ms) +
            " ms: " + std::to_string(config_.size()) + " of 7 frames");
        break;
      }
      short rev = 0;
      // A failed poll is simply tried again. The time left is worked out anew each turn, so
      // interruptions cannot stretch the deadline.
      if (!WaitSignalOr(link_.get(), POLLIN, static_cast<int>(left.count()), rev)) continue;
      if (rev) ReadLink();
    }
    // An incomplete sequence is checked too. Stray bytes noted on the way are put ahead of the
    // differences found here.
    check_ = CheckConfig(config_, o_.expect);
    check_.problems.insert(check_.problems.begin(), config_problems_.begin(),
                           config_problems_.end());
    // Means that the configuration phase is over, not that it succeeded; Finish tells the two
    // apart by config_.size(). From here on each frame from the gateway is taken as a heartbeat
    // reply, even a late configuration frame.
    config_done_ = true;
    Say("configuration received: " + DescribeSettings(check_.received));
    if (check_.problems.empty()) {
      Say("configuration as expected");
    } else {
      for (const auto& p : check_.problems) Say("configuration differs: " + p);
    }
  }

  // Pairs replies with heartbeats by order alone, and each reply uses up one expected entry
  // whether it matches or not. If A, B and C are expected, all different, and the gateway leaves
  // out A, then B is compared with A and C with B: two wrong, and one left unanswered.
  void TakeReplies() {
    while (auto frame = splitter_.Next()) {
      ReportSkipped();
      ++stats_.replies;
      std::string n = std::to_string(stats_.replies);
      if (expected_.empty()) {
        ++stats_.wrong;
        Say("reply " + n + " WRONG " + Hex(*frame) + ": no heartbeat waits for a reply");
        continue;
      }
      std::string diff = FirstDifference(*frame, expected_.front());
      expected_.pop_front();
      if (diff.empty()) {
        ++stats_.matched;
        if (o_.log_replies) Say("reply " + n + " ok " + Hex(*frame));
      } else {
        ++stats_.wrong;
        Say("reply " + n + " WRONG " + Hex(*frame) + ": " + diff);
      }
    }
    // Catches stray bytes with no whole frame after them, which the loop body never gets to
    // report.
    ReportSkipped();
  }

  // Writes as much of the waiting bytes as the link takes; false once the link has ended.
  bool Flush() {
    while (out_sent_ < out_.size()) {
      ssize_t n =
          ::send(link_.get(), out_.data() + out_sent_, out_.size() - out_sent_, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          // The written front part is otherwise left in place, so a partial write does not move
          // the whole buffer. With 2,000,000 bytes held and 1,100,000 of them sent, the erase
          // leaves 900,000 and the offset goes back to 0.
          if (out_sent_ >= kHighWater) {  // keep a steady flood from growing the buffer
            out_.erase(out_.begin(), out_.begin() + static_cast<std::ptrdiff_t>(out_sent_));
            out_sent_ = 0;
          }
          return true;
        }
        if (errno == EPIPE || errno == ECONNRESET) {
          int e = errno;
          ReadLink();  // pick up replies and the end of the stream that came before
          // Still open means that ReadLink found no end of its own, so the send error decides:
          // EPIPE counts as an orderly close, ECONNRESET as a reset.
          if (link_end_ == LinkEnd::kOpen) EndLink(e == EPIPE ? "" : Errno(e));
        } else {
          EndLink("send: " + Errno(errno));
        }
        return false;
      }
      out_sent_ += static_cast<std::size_t>(n);
      stats_.bytes += n;
    }
    // An empty out_ is the sign that everything is written. Play relies on it to stop asking for
    // POLLOUT, and CloseAfter to know that it may close.
    out_.clear();
    out_sent_ = 0;
    return true;
  }

  // Each turn adds the due frames, writes what the link takes, checks the two deadlines and only
  // then sleeps until the next event or wake-up time.
  void Play() {
    schedule_.Start(Clock::now());
    while (link_end_ == LinkEnd::kOpen && !give_up_) {
      auto now = Clock::now();
      if (!schedule_over_) Generate(now);
      if (!Flush() || !CloseAfter(now)) break;
      if (stopping_ && (expected_.empty() || now >= drain_deadline_)) break;
      // POLLOUT is asked for only while bytes wait. An idle socket is nearly always writable, so
      // poll would return at once and the loop would spin.
      short events = out_.empty() ? POLLIN : POLLIN | POLLOUT;
      short rev = 0;
      if (!WaitSignalOr(link_.get(), events, PollTimeout(NextWake()), rev)) continue;
      if (rev & (POLLIN | POLLHUP | POLLERR)) {
        bool open = ReadLink();
        // Runs even when the link has just ended, because ReadLink takes the replies itself only
        // on an orderly close, not on an error.
        TakeReplies();
        if (!open) break;
      }
    }
    // Flush may have read replies through ReadLink before it ended the loop. They must be matched
    // before Finish counts what is left in expected_ as unanswered.
    TakeReplies();
  }

  // Less than kHighWater waits to be written.
  bool HasRoom() const { return out_.size() - out_sent_ < kHighWater; }

  // Adds the frames that are due, until the schedule is over.
  void Generate(Clock::time_point now) {
    // A stop ends the schedule like its time limit does, but without the "schedule done" line.
    // Both are tested even when there is no room, so a gateway that does not read cannot keep the
    // schedule running past its end.
    if (stopping_ || schedule_.TimeIsUp(now)) {
      schedule_over_ = true;
    } else if (HasRoom()) {
      schedule_.AddDue(now, out_, expected_);
      schedule_over_ = schedule_.Done();
    }
    if (schedule_over_ && !stopping_) Say("schedule done");
  }

  // --close-after: closes devsim's side once the schedule is over and written, then gives the
  // gateway --reply-timeout-ms to answer and close its side. False once that time has run out.
  bool CloseAfter(Clock::time_point now) {
    // Waits for an empty out_ so that the last frames go out ahead of the end of the stream. Only
    // the writing side is shut, which leaves the replies readable.
    if (schedule_over_ && o_.close_after && !shut_wr_ && out_.empty() && !stopping_) {
      Say("closing the link");
      ::shutdown(link_.get(), SHUT_WR);
      shut_wr_ = true;
      close_deadline_ = now + std::chrono::milliseconds(o_.reply_timeout_ms);
    }
    if (shut_wr_ && now >= close_deadline_) {
      Say("the gateway kept the link open " + std::to_string(o_.reply_timeout_ms) +
          " ms after it was closed");
      // Running out of time records no failure by itself, but heartbeats still unanswered become
      // one in Finish.
      link_end_ = LinkEnd::kClosedByDevsim;
      return false;
    }
    return true;
  }

  // The next moment something is to be done without the link's help.
  Clock::time_point NextWake() const {
    Clock::time_point wake = Clock::time_point::max();
    if (!schedule_over_) {
      // Without room the next frame's time is left out: it may already be past, which would make
      // poll return at once, again and again. POLLOUT wakes the loop when the link takes more.
      if (HasRoom()) wake = std::min(wake, schedule_.NextFrame());
      wake = std::min(wake, schedule_.End());
    }
    if (shut_wr_) wake = std::min(wake, close_deadline_);
    if (stopping_) wake = std::min(wake, drain_deadline_);
    return wake;
  }

  // poll()'s time-out for wake: -1 for never, else the milliseconds left, rounded up.
  static int PollTimeout(Clock::time_point wake) {
    if (wake == Clock::time_point::max()) return -1;
    auto now = Clock::now();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(wake - now).count();
    // The cast cuts fractions off, so one is added while wake lies ahead: 0.6 ms left gives 0 + 1
    // = 1, where 0 would spin until the time came. A past wake gives 0. The cap of 1 << 30 ms,
    // about 12 days, keeps the value within int, and an early return only costs another turn.
    return static_cast<int>(std::clamp<std::int64_t>(ms + (wake > now), 0, 1 << 30));
  }

  // Keeps the worst code and all the reasons, in the order they were found.
  void Fail(int code, const std::string& why) {
    if (code > exit_) exit_ = code;
    failures_.push_back(why);
  }

  // Adds its own verdicts to those recorded during the run, prints the summary and returns the
  // exit code. It must run once only, as a second call would record the same failures again.
  int Finish() {
    std::string config_state;
    if (!config_done_) {
      config_state =
          link_end_ == LinkEnd::kNoGateway ? "not received (no gateway connected)" : "not received";
      Fail(kExitNotAsExpected, "configuration sequence not received");
    } else if (static_cast<int>(config_.size()) < kConfigFrames) {
      config_state = "incomplete (" + std::to_string(config_.size()) + " of 7 frames)";
      Fail(kExitNotAsExpected, "configuration sequence incomplete");
    } else if (!check_.problems.empty()) {
      config_state = "NOT as expected (" + std::to_string(check_.problems.size()) +
                     (check_.problems.size() == 1 ? " difference)" : " differences)");
      Fail(kExitNotAsExpected, "configuration sequence not as expected");
    } else {
      config_state = "as expected";
    }
    if (config_done_) config_state += ": " + DescribeSettings(check_.received);

    std::size_t unanswered = expected_.size();
    bool gateway_closed = link_end_ == LinkEnd::kClosedByGateway || link_end_ == LinkEnd::kFailed;
    if (stats_.wrong > 0) Fail(kExitNotAsExpected, std::to_string(stats_.wrong) + " wrong replies");
    // A heartbeat in flight when the gateway goes away is no fault of the replies.
    if (unanswered > 0 && !gateway_closed) {
      Fail(kExitNotAsExpected, std::to_string(unanswered) + " heartbeats unanswered");
    }
    // Raises the exit code to 2 even if an earlier check has already set it to 1.
    if (link_end_ == LinkEnd::kFailed) Fail(kExitCannotRun, "the link failed");
    if (gateway_closed && schedule_.Finite() && !schedule_over_ && !schedule_.Empty()) {
      Fail(kExitNotAsExpected, "the gateway ended the link before the schedule was done");
    }

    std::string link;
    switch (link_end_) {
      case LinkEnd::kNoGateway:
        link = "no gateway connected";
        break;
      case LinkEnd::kOpen:
        link = stop_signal_.empty() ? "open" : "open at " + stop_signal_;
        break;
      case LinkEnd::kClosedByDevsim:
        link = "closed by devsim";
        break;
      case LinkEnd::kClosedByGateway:
        link = "closed by the gateway";
        break;
      case LinkEnd::kResetByGateway:
        link = "reset by the gateway";
        break;
      case LinkEnd::kFailed:
        link = "failed";
        break;
    }
    Say("summary: configuration " + config_state);
    Say("summary: sent heartbeats=" + std::to_string(schedule_.heartbeats()) +
        " data=" + std::to_string(schedule_.data()) +
        " values=" + std::to_string(schedule_.values()) + " bytes=" + std::to_string(stats_.bytes));
    Say("summary: replies received=" + std::to_string(stats_.replies) +
        " matched=" + std::to_string(stats_.matched) + " wrong=" + std::to_string(stats_.wrong) +
        " unanswered=" + std::to_string(unanswered));
    Say("summary: link " + link);
    // No failures also means exit_ is still kExitOk, since Fail changes both together.
    if (failures_.empty()) {
      Say("summary: result ok");
    } else {
      std::string all;
      for (const auto& f : failures_) all += (all.empty() ? "" : "; ") + f;
      Say("summary: result FAILED: " + all);
    }
    return exit_;
  }

  struct Stats {
    std::int64_t bytes = 0;  // written to the link
    // wrong counts replies that differ, replies nobody waits for and reports of stray bytes, so it
    // can be more than replies minus matched.
    std::int64_t replies = 0, matched = 0, wrong = 0;
  };

  const Options& o_;
  int sigfd_;
  Fd link_;
  LinkEnd link_end_ = LinkEnd::kNoGateway;
  FrameSplitter splitter_;
  std::vector<Bytes> config_;
  std::vector<std::string> config_problems_;
  ConfigCheck check_;
  bool config_done_ = false;
  // The replies still awaited, oldest first: AddDue is handed the queue along with out_, and
  // TakeReplies removes from the front.
  std::deque<Bytes> expected_;
  // Bytes before out_sent_ are already written; those from there on still wait.
  Bytes out_;
  std::size_t out_sent_ = 0;
  Schedule schedule_;
  Stats stats_;
  bool schedule_over_ = false;
  bool shut_wr_ = false;
  Clock::time_point close_deadline_{};
  bool stopping_ = false;
  bool give_up_ = false;
  std::string stop_signal_;
  Clock::time_point drain_deadline_{};
  std::vector<std::string> failures_;
  int exit_ = kExitOk;
};

int Main(int argc, char** argv) {
  Options options;
  std::string error;
  switch (ParseOptions(std::vector<std::string>(argv + 1, argv + argc), options, error)) {
    case ParseResult::kHelp:
      std::cout << HelpText();
      return kExitOk;
    case ParseResult::kError:
      std::cerr << "devsim: " << error << "\n";
      return kExitUsage;
    case ParseResult::kRun:
      break;
  }
  // Signals arrive through a descriptor, so the summary is written from the main loop.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // The signals must be blocked before the descriptor is of use, or their default action would end
  // the process without a summary. One that comes while Listen is still resolving stays pending
  // until Accept reads it.
  if (::sigprocmask(SIG_BLOCK, &set, nullptr) != 0) {
    std::cerr << "devsim: sigprocmask: " << Errno(errno) << "\n";
    return kExitCannotRun;
  }
  Fd sigfd(::signalfd(-1, &set, SFD_CLOEXEC));
  if (!sigfd) {
    std::cerr << "devsim: signalfd: " << Errno(errno) << "\n";
    return kExitCannotRun;
  }
  std::string address;
  Fd listener = Listen(options, address, error);
  if (!listener) {
    std::cerr << "devsim: " << error << "\n";
    return kExitCannotRun;
  }
  // Printed only once the socket listens, so whoever waits for this line can connect straight
  // away.
  Say("listening on " + address);
  Session session(options, sigfd.get());
  return session.Run(std::move(listener));
}

}  // namespace
}  // namespace devsim

int main(int argc, char** argv) {
  return devsim::Main(argc, argv);
}
