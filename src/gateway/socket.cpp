#include "socket.h"

#include <time.h>
#include <unistd.h>

#include <chrono>
#include <system_error>
#include <utility>

#include <asio/buffer.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "base/file.h"
#include "base/json_record.h"
#include "base/log.h"
#include "base/net.h"
#include "base/text.h"
#include "base/yaml_record.h"
#include "mqtt/client.h"
#include "mqtt/dialer.h"
#include "mqtt/tls.h"
#include "notify.h"
#include "protocol.h"

std::unique_ptr<mqtt::Client> cli;

std::string ClientId(const std::string& assetCode) {
  return "marloquin-client-quennelbrastow-" + assetCode;
}

std::string BrokerHostOf(const ConfigInfo& info, std::string_view built_in) {
  return info.BrokerHost.empty() ? std::string(built_in) : info.BrokerHost;
}

SiteTls::SiteTls(std::string rootCa, std::string fullCertChain, std::string clientKey,
                 std::chrono::milliseconds retry_refused)
    : root_ca_(std::move(rootCa)),
      chain_(std::move(fullCertChain)),
      key_(std::move(clientKey)),
      retry_refused_(retry_refused) {}

std::shared_ptr<asio::ssl::context> SiteTls::Load(std::string& lines) {
  lines.clear();
  // Looked at before reading: a file that changes while it is read changes its stamp again.
  const std::array<base::FileStamp, 3> now = {base::StampOf(root_ca_), base::StampOf(chain_),
                                              base::StampOf(key_)};
  if (read_ && *read_ == now) return Pick();
  read_ = now;
  given_ = Read(lines);
  given_keeps_ = keeps_last_good_;
  given_not_after_ = leaf_not_after_;
  return Pick();
}

std::shared_ptr<asio::ssl::context> SiteTls::Pick() {
  if (refused_ && refused_ == given_ && accepted_) {
    if (Clock::now() - refused_at_ < retry_refused_) {
      keeps_last_good_ = true;
      leaf_not_after_ = accepted_not_after_;
      return accepted_;
    }
    refused_.reset();  // its time is over: tried again
  }
  keeps_last_good_ = given_keeps_;
  leaf_not_after_ = given_not_after_;
  return given_;
}

std::shared_ptr<asio::ssl::context> SiteTls::Refused(
    const std::shared_ptr<asio::ssl::context>& context, const std::string& reason,
    std::string& lines) {
  lines.clear();
  if (!accepted_ || !context || context == accepted_ || context != given_) return nullptr;
  refused_ = context;
  refused_at_ = Clock::now();
  lines = "[MQTT] Warning: renewed certificates refused (" + base::PrintableText(reason) +
          "), using the previous set\n";
  keeps_last_good_ = true;
  leaf_not_after_ = accepted_not_after_;
  return accepted_;
}

void SiteTls::Accepted(const std::shared_ptr<asio::ssl::context>& context) {
  if (!context || context == accepted_) return;
  if (context == given_) accepted_not_after_ = given_not_after_;
  accepted_ = context;
  if (refused_ == context) refused_.reset();
}

std::shared_ptr<asio::ssl::context> SiteTls::Read(std::string& lines) {
  const mqtt::TlsLoad tls = mqtt::LoadTlsFiles({root_ca_, chain_, key_});
  // The texts name the files, whose paths hold the site's project code.
  std::string failures;
  if (!tls.root_ca) {
    failures +=
        "Error reading CA certificate file: " + base::PrintableText(tls.root_ca.error().text) +
        "\n";
  }
  if (!tls.key_pair) {
    failures +=
        "Error reading client key file: " + base::PrintableText(tls.key_pair.error().text) + "\n";
  }
  if (!tls.leaf)
    failures += "Error Parse Certificate: " + base::PrintableText(tls.leaf.error().text) + "\n";
  if (!told_ || *told_ != failures) lines = failures;
  told_ = std::move(failures);
  // A root file without a certificate verifies no broker: a file caught half written, most
  // likely, so the last good set stays.
  if (tls.ok() && tls.roots > 0) {
    good_ = tls.context;
    good_not_after_ = leaf_not_after_ = tls.leaf_not_after;
    keeps_last_good_ = false;
    return good_;
  }
  keeps_last_good_ = good_ != nullptr;
  leaf_not_after_ = good_ ? good_not_after_ : tls.leaf_not_after;
  // Each failure leaves the context without that part: no roots, nothing verifies; no client
  // certificate, the broker refuses the connection.
  return good_ ? good_ : tls.context;
}

namespace {

// Once LogTry has kept a rest: writes it as stdout takes it. Waits on a timer rather than for
// stdout itself: asking the loop to watch stdout would make it non-blocking for every process
// that shares it. A stalled stdout is rare; looking every 10 ms costs nothing measurable
// meanwhile.
asio::awaitable<void> ResumeLog() {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  do {
    timer.expires_after(std::chrono::milliseconds(10));
    co_await timer.async_wait(asio::use_awaitable);
  } while (!base::LogResume());
}

// Writes the lines from the loop without waiting for stdout: what stdout does not take now is
// written by a coroutine of its own, in order before anything else the loop prints.
void PrintFromCallback(const asio::any_io_executor& loop, const std::string& lines) {
  if (lines.empty()) return;
  if (!loop) {
    base::LogText(lines);
    return;
  }
  if (!base::LogTry(lines)) asio::co_spawn(loop, ResumeLog(), asio::detached);
}

}  // namespace

mqtt::Options createAwsClientOptions(const std::string& rootCa, const std::string& fullCertChain,
                                     const std::string& clientKey, const std::string& assetCode,
                                     const std::string& brokerHost, std::shared_ptr<SiteTls> tls,
                                     asio::any_io_executor loop) {
  if (!tls) tls = std::make_shared<SiteTls>(rootCa, fullCertChain, clientKey);
  std::string lines;
  std::shared_ptr<asio::ssl::context> first = tls->Load(lines);
  if (!lines.empty()) base::LogText(lines);  // at start, before anything else of the receive task

  mqtt::Options options;  // keep-alive, time-outs, back-off and fall-back: the client's defaults
  options.host = brokerHost;
  options.port = mqtt::kTlsPort;
  options.client_id = ClientId(assetCode);
  options.clean_session = true;
  mqtt::BrokerDialerOptions dial;
  // The first connection uses what was just read; every later one reads the files again.
  dial.tls_refused = [tls, loop](const std::shared_ptr<asio::ssl::context>& refused,
                                 const std::string& reason) {
    std::string lines;
    auto instead = tls->Refused(refused, reason, lines);
    PrintFromCallback(loop, lines);
    return instead;
  };
  dial.tls_accepted = [tls](const std::shared_ptr<asio::ssl::context>& accepted) {
    tls->Accepted(accepted);
  };
  dial.tls_source = [tls = std::move(tls), first = std::move(first),
                     loop = std::move(loop)]() mutable {
    if (first) return std::exchange(first, nullptr);
    std::string lines;
    auto context = tls->Load(lines);
    PrintFromCallback(loop, lines);
    return context;
  };
  options.dialer = mqtt::MakeBrokerDialer(std::move(dial));
  return options;
}

std::string DataTopic(const ConfigInfo& info, const std::string& app_id) {
  return info.ServiceCode + "/" + info.ProjectCode + "/" + info.AssetCode + "/app/" + app_id +
         "/data";
}

void AppendDataPayload(std::string& out, std::span<const std::int64_t> values) {
  if (values.empty()) {
    out += "null";
  } else {
    base::AppendList(out, values, ',');
  }
}

std::string DataPayload(std::span<const std::int64_t> values) {
  std::string out;
  AppendDataPayload(out, values);
  return out;
}

asio::awaitable<void> PrintOnLoop(std::string_view text) {
  if (!base::LogTry(text)) co_await ResumeLog();
}

asio::awaitable<void> sendDataEdgeMqtt(std::span<const std::int64_t> values, Uplink& uplink) {
  uplink.lines += uplink.topic_line;
  co_await PrintOnLoop(uplink.lines);
  uplink.payload.clear();
  AppendDataPayload(uplink.payload, values);
  if (auto error = co_await cli->async_publish(uplink.topic, uplink.payload)) {
    uplink.lines.assign("[MQTT] Error: ");
    uplink.lines += base::PrintableText(*error);  // may quote the topic or the broker's name
    uplink.lines += '\n';
    co_await PrintOnLoop(uplink.lines);
  } else if (uplink.broker_connected && *uplink.broker_connected) {
    ++uplink.published;
  }
}

bool DecodeConfigInfo(std::string_view text, const std::string& source, ConfigInfo& info,
                      std::string& error) {
  base::json::Record record;
  record.Text("assetcode", &info.AssetCode)
      .Text("projectcode", &info.ProjectCode)
      .Text("organzation", &info.Organzation)
      .Text("devicetype", &info.DeviceType)
      .Text("servicecode", &info.ServiceCode)
      .Text("brokerhost", &info.BrokerHost);
  return base::json::Decode(text, source, record, error);
}

bool DecodeFramework(std::string_view text, const std::string& source, Framework& framework,
                     std::string& error) {
  base::yaml::Record spec;
  spec.Text("appName", &framework.Spec.AppName);
  base::yaml::Record top;
  top.Nested("spec", std::move(spec));
  return base::yaml::Decode(text, source, top, error);
}

namespace {
void DescribeAppInfo(base::json::Record& r, AppInfo& app) {
  r.Text("AppName", &app.AppName).Text("AppId", &app.AppId).Text("AppVenv", &app.AppVenv);
}
}  // namespace

bool DecodeAppConfig(std::string_view text, const std::string& source, AppConfig& apps,
                     std::string& error) {
  base::json::Record record;
  record.List("AppInfoList", &apps.AppInfoList, DescribeAppInfo);
  return base::json::Decode(text, source, record, error);
}

std::string FindAppId(const AppConfig& apps, const std::string& app_name) {
  for (const AppInfo& app : apps.AppInfoList) {
    if (app.AppName == app_name) return app.AppId;
  }
  return "";
}

std::string LocalTimeNow() {
  time_t now = ::time(nullptr);
  tm local{};
  ::tzset();
  ::localtime_r(&now, &local);
  char text[64];
  std::size_t n = ::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S %z %Z", &local);
  return std::string(text, n);
}

namespace {

// Reads a start-up file of the receive task whole, or stops the process.
std::string ReadSiteFile(const std::string& path) {
  std::string text, error;
  if (!base::ReadFile(path, text, error)) {
    base::FatalStop("[MAIN] " + LocalTimeNow() + " Not found file Error: " + error, error,
                    "receive", "reading " + path);
  }
  return text;
}

template <typename Record>
void DecodeSiteFile(bool (*decode)(std::string_view, const std::string&, Record&, std::string&),
                    const std::string& path, Record& record) {
  std::string text = ReadSiteFile(path), error;
  if (!decode(text, path, record, error)) {
    base::FatalStop("[MAIN] Unmarshal Error: " + error, error, "receive", "decoding " + path);
  }
}

}  // namespace

SiteIdentity LoadSiteIdentity(const std::string& root) {
  SiteIdentity site;
  DecodeSiteFile(DecodeConfigInfo, root + "/device.config/config.json", site.Info);
  Framework framework;
  DecodeSiteFile(DecodeFramework, FRAMEWORK_FILE, framework);
  AppConfig apps;
  DecodeSiteFile(DecodeAppConfig, root + "/device.config/app.json", apps);
  site.AppId = FindAppId(apps, framework.Spec.AppName);
  site.RootCa = root + "/cert/AmazonRootCA1.pem";
  site.ClientKey = root + "/cert/" + site.Info.ProjectCode + "-private.pem";
  site.FullCertChain = root + "/cert/" + site.Info.ProjectCode + "-certificate.pem";
  return site;
}

std::unique_ptr<base::TcpLink> ConnectedSocekt(const std::string& host, std::int64_t port,
                                               std::string* error) {
  std::string failure;
  // Keep-alive notices a dead link after 15 s + 9 probes (the system's count) x 15 s = 150 s, but
  // only while nothing written is unacknowledged: a heartbeat reply written into a dead link
  // stops the probes, and retransmission alone would take some 15 minutes to give up. The user
  // timeout makes both cases end after the same 150 s.
  auto link = base::TcpLink::Connect(host, port,
                                     base::KeepAlive{15, 15, DEVICE_LINK_USER_TIMEOUT_MS}, failure);
  if (!link) {
    // The text names the device as the settings file gives it.
    failure = base::PrintableText(failure);
    base::LogLine(base::Items({"Error connecting:", failure}));
    if (error) *error = std::move(failure);
  }
  return link;
}

void WriteToServer(base::TcpLink& link, std::span<const std::uint8_t> frame) {
  base::LogLine(base::Items({"DATA: ", base::ByteList(frame)}));
  std::string error;
  if (!link.Write(frame, error)) {
    base::LogLine(base::Items({"[Reset] Erorr: ", base::PrintableText(error)}));
  }
  base::LogLine("[VALUE] Send!! ");
}

namespace {

using asio::ip::tcp;

constexpr std::string_view HEARTBEAT_LINE = "[HEARTBEAT] Send heartbeat to ZVK's server.\n";

// The device link's descriptor, lent to the loop for the life of the receive task. The loop
// never closes it: only the link does, at the very end, so the main task may shut it down at any
// time without meeting a closed or reused descriptor.
class LoopSocket {
 public:
  LoopSocket(const asio::any_io_executor& executor, const base::TcpLink& link)
      : socket_(executor, link.family() == AF_INET6 ? tcp::v6() : tcp::v4(), link.fd()) {}
  ~LoopSocket() {
    std::error_code ignored;
    socket_.release(ignored);
  }
  LoopSocket(const LoopSocket&) = delete;
  LoopSocket& operator=(const LoopSocket&) = delete;
  tcp::socket& get() { return socket_; }

 private:
  tcp::socket socket_;
};

// A limit as the verdict's text gives it: "150 s", or "300 ms" when not whole seconds.
std::string DurationText(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " s";
  return std::to_string(d.count()) + " ms";
}

// What the receive task keeps for the life of its loop: one receive buffer, the frame stream, a
// packet, a reply and the log text reused for every chunk, and the heartbeat replies that wait
// for the device.
//
// A reply goes out at once when the link takes it. What the link does not take waits in the
// backlog, whole replies in order, written by a coroutine of its own as the link takes it; a
// reply that does not fit is dropped. So the device's frames are read and published whatever it
// does with the replies. While something written waits to be taken, a timer looks at how much
// the device has acknowledged; after limits.verdict without any, the link ends.
class Receiver {
 public:
  Receiver(const asio::any_io_executor& executor, base::TcpLink& link, const std::string& topic,
           ServiceNotifier& notifier, ReplyLimits limits)
      : link_(link),
        notifier_(notifier),
        limits_(limits),
        look_(executor),
        socket_(executor, link),
        buffer_(RECEIVE_BUFFER_LEN),
        uplink_(topic),
        unacknowledged_at_start_(link.Unacknowledged().value_or(0)) {
    uplink_.broker_connected = notifier.broker_connected();
    // Replies are tried without waiting; what the link does not take waits in the backlog.
    std::error_code ignored;
    socket_.get().non_blocking(true, ignored);
  }

  // Messages published so far; counted on the road, read by the service manager's status.
  const std::uint64_t* published() const { return &uplink_.published; }

  // Reads until the link fails, or until the device has taken nothing for the verdict time;
  // prints the failure.
  asio::awaitable<void> Run() {
    for (;;) {
      std::error_code ec;
      std::size_t n = 0;
      if (!verdict_) {
        n = co_await socket_.get().async_read_some(asio::buffer(buffer_),
                                                   asio::redirect_error(asio::use_awaitable, ec));
      }
      if (verdict_ || ec) {
        // The verdict cancels the read; a read that failed by itself says why.
        const std::string error =
            verdict_ ? *verdict_ : base::PrintableText(link_.FailureText("read from", ec));
        uplink_.lines.assign("Error:  ");
        uplink_.lines += error;
        uplink_.lines += '\n';
        co_await PrintOnLoop(uplink_.lines);
        notifier_.LinkFailed(error);
        co_return;
      }
      for (auto chunk : stream_.Take(std::span<const std::uint8_t>(buffer_).first(n))) {
        co_await HandleChunk(chunk);
      }
    }
  }

 private:
  using Clock = std::chrono::steady_clock;

  asio::awaitable<void> HandleChunk(std::span<const std::uint8_t> chunk) {
    Parsing(chunk.data(), chunk.size(), packet_);
    std::string& lines = uplink_.lines;
    if (packet_.Class == CLASS_HEART_BEAT) {
      BuildPacket(packet_, reply_);
      lines.clear();
      SendReply(reply_, lines);
      lines += HEARTBEAT_LINE;
      co_await PrintOnLoop(lines);
    } else if (packet_.Class == CLASS_DATA) {
      lines.assign("[DATA] ");
      base::AppendList(lines, packet_.Data);
      lines += '\n';
      co_await sendDataEdgeMqtt(packet_.Data, uplink_);
    }
  }

  // Writes the reply, or what the link does not take of it into the backlog; adds the line of a
  // failed write, or of the first reply dropped while the device does not read.
  void SendReply(std::span<const std::uint8_t> reply, std::string& lines) {
    if (backlog_.empty()) {
      std::error_code ec;
      const std::size_t n = socket_.get().write_some(asio::buffer(reply.data(), reply.size()), ec);
      if (ec && ec != asio::error::would_block) {
        lines += "[Send] Erorr:  ";
        lines += base::PrintableText(link_.FailureText("write to", ec));
        lines += '\n';
        return;
      }
      written_ += n;
      Look();
      if (n == reply.size()) return;
      reply = reply.subspan(n);  // the rest goes first once the link takes more
    } else if (backlog_.size() + reply.size() > limits_.backlog) {
      if (!told_dropped_) {
        lines += "[Send] Erorr:  write to " + base::PrintableText(link_.peer()) +
                 ": the device is not reading; heartbeat replies are dropped\n";
        told_dropped_ = true;
      }
      NotReading(taken_at_);  // a backlog is looked at: taken_at_ is when the device last took
      return;
    }
    // Reserved once: the writer's buffer stays where it is while replies are added behind it.
    if (backlog_.capacity() < limits_.backlog) backlog_.reserve(limits_.backlog);
    const bool idle = backlog_.empty();
    backlog_.insert(backlog_.end(), reply.begin(), reply.end());
    if (idle) asio::co_spawn(socket_.get().get_executor(), WriteBacklog(alive_), asio::detached);
  }

  // Writes the backlog as the link takes it; runs while the backlog holds anything. Ends when
  // this receiver is gone (alive expired), whatever the write's outcome.
  asio::awaitable<void> WriteBacklog(std::weak_ptr<const bool> alive) {
    while (!alive.expired() && !backlog_.empty()) {
      std::error_code ec;
      const std::size_t n = co_await socket_.get().async_write_some(
          asio::buffer(backlog_), asio::redirect_error(asio::use_awaitable, ec));
      // Cancelled: the link ends.
      if (alive.expired() || ec == asio::error::operation_aborted) co_return;
      if (ec) {
        backlog_.clear();
        const std::string line =
            "[Send] Erorr:  " + base::PrintableText(link_.FailureText("write to", ec)) + "\n";
        co_await PrintOnLoop(line);
        co_return;
      }
      written_ += n;
      backlog_.erase(backlog_.begin(), backlog_.begin() + static_cast<std::ptrdiff_t>(n));
    }
  }

  // Starts looking at what the device takes, unless a look is due already.
  void Look() {
    if (looking_) return;
    looking_ = true;
    taken_ = Taken(link_.Unacknowledged().value_or(0));
    taken_at_ = Clock::now();
    ArmLook();
  }

  void ArmLook() {
    look_.expires_after(limits_.look);
    look_.async_wait([this, alive = std::weak_ptr<const bool>(alive_)](std::error_code ec) {
      if (!ec && !alive.expired()) Looked();
    });
  }

  // Bytes the device has taken (acknowledged) since the receive task started, given those
  // written and not acknowledged yet. Where the system does not tell, all written counts.
  std::uint64_t Taken(std::size_t unacknowledged) const {
    const std::uint64_t sent = written_ + unacknowledged_at_start_;
    return unacknowledged < sent ? sent - unacknowledged : 0;
  }

  void Looked() {
    const auto now = Clock::now();
    const std::size_t unacknowledged = link_.Unacknowledged().value_or(0);
    if (const std::uint64_t taken = Taken(unacknowledged); taken != taken_) {
      taken_ = taken;
      taken_at_ = now;
    }
    if (backlog_.empty() && unacknowledged == 0) {
      // All taken: the device reads.
      looking_ = false;
      if (not_reading_) {
        not_reading_ = false;
        told_dropped_ = false;
        notifier_.DeviceReading();
      }
      return;
    }
    if (now - taken_at_ >= limits_.verdict) {
      looking_ = false;
      verdict_ = "write to " + base::PrintableText(link_.peer()) +
                 ": the device has taken nothing for " + DurationText(limits_.verdict);
      std::error_code ignored;
      socket_.get().cancel(ignored);  // the read ends, and Run with it
      return;
    }
    if (now - taken_at_ >= limits_.not_reading) NotReading(taken_at_);
    ArmLook();
  }

  // The device does not read, since `since`: the service manager's status says so.
  void NotReading(Clock::time_point since) {
    if (not_reading_) return;
    not_reading_ = true;
    notifier_.DeviceNotReading(
        RoadStatus::Clock::now() -
        std::chrono::duration_cast<RoadStatus::Clock::duration>(Clock::now() - since));
  }

  base::TcpLink& link_;
  ServiceNotifier& notifier_;
  const ReplyLimits limits_;
  asio::steady_timer look_;
  // Before socket_, so that it is freed only after socket_ has cancelled a write from it.
  std::vector<std::uint8_t> backlog_;
  LoopSocket socket_;
  std::vector<std::uint8_t> buffer_;  // not cleared between reads: Parsing reads only the chunk
  FrameStream stream_;
  Packet packet_;
  std::vector<std::uint8_t> reply_;
  Uplink uplink_;
  const std::size_t unacknowledged_at_start_;  // of the configuration sequence
  std::uint64_t written_ = 0;                  // by the receive task
  std::uint64_t taken_ = 0;                    // acknowledged at taken_at_
  Clock::time_point taken_at_;
  bool looking_ = false;
  bool not_reading_ = false;
  bool told_dropped_ = false;  // the line of this episode's dropped replies is out
  std::optional<std::string> verdict_;
  // Expires with this receiver: a write or a look that completed before it went, and resumes
  // after, touches nothing of it.
  const std::shared_ptr<const bool> alive_ = std::make_shared<const bool>(true);
};

// "[MQTT] Warning: client certificate expires ..." while the certificate in use ends within
// CERT_EXPIRY_WARN_DAYS (or has ended), else empty.
std::string ExpiryWarning(const SiteTls& tls) {
  const auto not_after = tls.leaf_not_after();
  if (!not_after) return "";
  std::string text = CertificateExpiryText(*not_after, std::chrono::system_clock::now());
  return text.empty() ? text : "[MQTT] Warning: " + text + "\n";
}

// The warning once a day, of the certificate in use then (a renewal is taken up with the next
// connection). Ends with the loop.
asio::awaitable<void> WarnOfExpiryDaily(std::shared_ptr<SiteTls> tls) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(std::chrono::hours(24));
    co_await timer.async_wait(asio::use_awaitable);
    const std::string warning = ExpiryWarning(*tls);
    if (!warning.empty()) co_await PrintOnLoop(warning);
  }
}

// Creates `cli` on the loop and connects it; prints a failed first connection (the client goes
// on trying by itself). The session's events go to the service manager's status.
asio::awaitable<void> ConnectUplink(const asio::any_io_executor& executor, const SiteIdentity& site,
                                    const std::shared_ptr<ServiceNotifier>& notifier) {
  auto tls = std::make_shared<SiteTls>(site.RootCa, site.FullCertChain, site.ClientKey);
  mqtt::Options options =
      createAwsClientOptions(site.RootCa, site.FullCertChain, site.ClientKey, site.Info.AssetCode,
                             BrokerHostOf(site.Info), tls, executor);
  options.on_event =
      [weak = std::weak_ptr<ServiceNotifier>(notifier)](const mqtt::SessionEvent& event) {
        if (auto notifier = weak.lock()) notifier->OnSession(event);
      };
  notifier->SetTlsKept([tls] { return tls->keeps_last_good(); });
  notifier->SetCertNotAfter([tls] { return tls->leaf_not_after(); });
  // At start, after the certificate lines; then once a day.
  if (std::string warning = ExpiryWarning(*tls); !warning.empty()) base::LogText(warning);
  asio::co_spawn(executor, WarnOfExpiryDaily(tls), asio::detached);
  cli = std::make_unique<mqtt::Client>(executor, std::move(options));
  if (auto error = co_await cli->async_connect()) {
    // The text names the broker as the site file gives it.
    const std::string line =
        "Failed to connect to MQTT broker: " + base::PrintableText(*error) + "\n";
    co_await PrintOnLoop(line);
  }
}

}  // namespace

namespace {

// Stops the notifier's timers however the receive task ends.
struct NotifierStop {
  std::shared_ptr<ServiceNotifier> notifier;
  ~NotifierStop() { notifier->Stop(); }
};

}  // namespace

asio::awaitable<void> ReceiveLoop(base::TcpLink& link, const std::string& topic,
                                  std::shared_ptr<ServiceNotifier> notifier, ReplyLimits limits) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  // Stopped at the end, since it reads the receiver's count of messages.
  const NotifierStop stop{notifier};
  // On the heap, which keeps this coroutine's frame small: with a larger one g++ 12 warns
  // falsely about Asio's frame allocator (-Wmismatched-new-delete).
  const auto receiver = std::make_unique<Receiver>(executor, link, topic, *notifier, limits);
  // Runs once the receive loop waits for its first read: start-up is over.
  asio::post(executor,
             [notifier, published = receiver->published()] { notifier->Ready(published); });
  co_await receiver->Run();
}

asio::awaitable<void> ReadFromServer(base::TcpLink& link) {
  const SiteIdentity site = LoadSiteIdentity(CONFIG_ROOT);
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  // Brackets around an IPv6 address: "[2001:db8::5]:8883", as in the connection's own errors.
  auto notifier = std::make_shared<ServiceNotifier>(
      executor, link.peer(), base::HostPort(BrokerHostOf(site.Info), mqtt::kTlsPort));
  // The pings come from this loop from its start: a first connection may take a minute.
  notifier->StartWatchdog();
  co_await ConnectUplink(executor, site, notifier);
  co_await ReceiveLoop(link, DataTopic(site.Info, site.AppId), notifier);
  // The link failed: the client gets 250 ms for outstanding publishes.
  co_await cli->async_disconnect(std::chrono::milliseconds(250));
}
