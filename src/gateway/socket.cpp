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

// What the receive task keeps for the life of its loop: one receive buffer, the frame stream, and
// a packet, a reply and the log text reused for every chunk.
class Receiver {
 public:
  Receiver(const asio::any_io_executor& executor, base::TcpLink& link, const SiteIdentity& site,
           ServiceNotifier& notifier)
      : link_(link),
        notifier_(notifier),
        socket_(executor, link),
        buffer_(RECEIVE_BUFFER_LEN),
        uplink_(DataTopic(site.Info, site.AppId)) {
    uplink_.broker_connected = notifier.broker_connected();
  }

  // Messages published so far; counted on the road, read by the service manager's status.
  const std::uint64_t* published() const { return &uplink_.published; }

  // Reads until the link fails; prints the failure.
  asio::awaitable<void> Run() {
    for (;;) {
      std::error_code ec;
      std::size_t n = co_await socket_.get().async_read_some(
          asio::buffer(buffer_), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        const std::string error = base::PrintableText(link_.FailureText("read from", ec));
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
  asio::awaitable<void> HandleChunk(std::span<const std::uint8_t> chunk) {
    Parsing(chunk.data(), chunk.size(), packet_);
    std::string& lines = uplink_.lines;
    if (packet_.Class == CLASS_HEART_BEAT) {
      BuildPacket(packet_, reply_);
      // Written on the loop: a device that stops reading holds up this task only.
      std::error_code ec;
      co_await asio::async_write(socket_.get(), asio::buffer(reply_),
                                 asio::redirect_error(asio::use_awaitable, ec));
      lines.clear();
      if (ec) {
        lines += "[Send] Erorr:  ";
        lines += base::PrintableText(link_.FailureText("write to", ec));
        lines += '\n';
      }
      lines += HEARTBEAT_LINE;
      co_await PrintOnLoop(lines);
    } else if (packet_.Class == CLASS_DATA) {
      lines.assign("[DATA] ");
      base::AppendList(lines, packet_.Data);
      lines += '\n';
      co_await sendDataEdgeMqtt(packet_.Data, uplink_);
    }
  }

  base::TcpLink& link_;
  ServiceNotifier& notifier_;
  LoopSocket socket_;
  std::vector<std::uint8_t> buffer_;  // not cleared between reads: Parsing reads only the chunk
  FrameStream stream_;
  Packet packet_;
  std::vector<std::uint8_t> reply_;
  Uplink uplink_;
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

asio::awaitable<void> ReadFromServer(base::TcpLink& link) {
  const SiteIdentity site = LoadSiteIdentity(CONFIG_ROOT);
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  // Brackets around an IPv6 address: "[2001:db8::5]:8883", as in the connection's own errors.
  auto notifier = std::make_shared<ServiceNotifier>(
      executor, link.peer(), base::HostPort(BrokerHostOf(site.Info), mqtt::kTlsPort));
  const NotifierStop stop{notifier};
  // The pings come from this loop from its start: a first connection may take a minute.
  notifier->StartWatchdog();
  co_await ConnectUplink(executor, site, notifier);
  // On the heap, which keeps this coroutine's frame small: with a larger one g++ 12 warns
  // falsely about Asio's frame allocator (-Wmismatched-new-delete).
  const auto receiver = std::make_unique<Receiver>(executor, link, site, *notifier);
  // Runs once the receive loop waits for its first read: start-up is over.
  asio::post(executor,
             [notifier, published = receiver->published()] { notifier->Ready(published); });
  co_await receiver->Run();
  // The link failed: the client gets 250 ms for outstanding publishes.
  co_await cli->async_disconnect(std::chrono::milliseconds(250));
}
